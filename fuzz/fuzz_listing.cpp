// libFuzzer target: runs the whole tool (driver, search and listing) on the fuzz input as its input
// file, and cabdump-json on it too. The input is written to an in-memory file and opened by path, so
// every call is the real one. Every record line must be strict JSON that cannot act at a terminal,
// render back into the text listing and the reports byte for byte, and give the file's bytes at
// each field's position; a difference aborts. The text's size is counted, to report the largest
// output-to-input ratio.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "driver/cabdump.h"
#include "render_text.h"

namespace {

std::uint64_t written = 0;
double largest_ratio = 0;
std::size_t largest_ratio_input = 0;

std::FILE* real_error = nullptr;

void report_ratio() {
    std::fprintf(real_error, "cabdump fuzz: largest output/input ratio %.1f (input of %zu bytes)\n", largest_ratio,
                 largest_ratio_input);
}

int input_fd = -1;

// One run's two output streams, kept in memory.
struct captured {
    char* out = nullptr;
    std::size_t out_size = 0;
    char* err = nullptr;
    std::size_t err_size = 0;
    run_seams seams;
    captured() {
        seams.output = open_memstream(&out, &out_size);
        seams.errors = open_memstream(&err, &err_size);
        if (seams.output == nullptr || seams.errors == nullptr)
            std::abort();
        setvbuf(seams.output, nullptr, _IOFBF, 1 << 16);
    }
    ~captured() {
        std::free(out);
        std::free(err);
    }
    captured(const captured&) = delete;
    captured& operator=(const captured&) = delete;
    // Closes the streams; their texts stay.
    void finish() {
        std::fclose(seams.output);
        std::fclose(seams.errors);
    }
};

[[noreturn]] void differs(const char* what, const std::string& detail) {
    std::fprintf(real_error, "cabdump fuzz: %s\n%s\n", what, detail.substr(0, 4000).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Both runs write into memory; this target's own lines go to what stderr was.
    real_error = fdopen(dup(STDERR_FILENO), "w");
    if (real_error == nullptr)
        std::abort();
    input_fd = memfd_create("cabdump-fuzz-input", 0);
    if (input_fd < 0)
        std::abort();
    std::atexit(report_ratio);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (input_fd < 0)
        LLVMFuzzerInitialize(nullptr, nullptr);
    if (ftruncate(input_fd, 0) != 0 || (size > 0 && pwrite(input_fd, data, size, 0) != static_cast<ssize_t>(size)))
        std::abort();
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", input_fd);
    char name[] = "cabdump";
    char* argv[] = {name, path, nullptr};
    captured text, records;
    const int text_status = run_cabdump(2, argv, run_settings{}, text.seams);
    const int json_status = run_cabdump_json(2, argv, run_settings{}, records.seams);
    text.finish();
    records.finish();
    written = text.out_size;
    const std::string text_out(text.out, text.out_size), text_err(text.err, text.err_size);
    const std::string json_out(records.out, records.out_size), json_err(records.err, records.err_size);
    if (text_status != json_status)
        differs("the statuses differ", text_err);
    if (json_err != text_err)
        differs("the reports on standard error differ", json_err + "\n----\n" + text_err);
    rendered_text rendered;
    std::string error;
    if (!render_text(json_out, rendered, error))
        differs("a record does not render", error);
    if (rendered.out != text_out)
        differs("the records render into another listing", rendered.out);
    if (rendered.err != text_err)
        differs("the report records render into other reports", rendered.err);
    if (!check_positions(json_out, std::vector<unsigned char>(data, data + size), error))
        differs("a field's bytes differ from the file's", error);
    const double ratio = static_cast<double>(written) / static_cast<double>(size > 0 ? size : 1);
    if (ratio > largest_ratio) {
        largest_ratio = ratio;
        largest_ratio_input = size;
    }
    return 0;
}
