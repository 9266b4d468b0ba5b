// libFuzzer target: runs the whole tool (driver, search and listing) on the fuzz input as its input
// file. The input is written to an in-memory file and opened by path, so every call is the real
// one; standard output is thrown away but counted, to report the largest output-to-input ratio.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "driver/cabdump.h"

namespace {

std::uint64_t written = 0;
double largest_ratio = 0;
std::size_t largest_ratio_input = 0;

ssize_t count_write(void*, const char*, size_t size) {
    written += size;
    return static_cast<ssize_t>(size);
}

std::FILE* real_error = nullptr;

ssize_t drop_write(void*, const char*, size_t size) {
    return static_cast<ssize_t>(size);
}

void report_ratio() {
    std::fprintf(real_error, "cabdump fuzz: largest output/input ratio %.1f (input of %zu bytes)\n", largest_ratio,
                 largest_ratio_input);
}

int input_fd = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Standard output becomes a sink that counts what it is given (the C library lets stdout be
    // assigned), fully buffered as it would be on a file or pipe; the tool's reports on standard
    // error are dropped, and this target's own line at exit goes to what stderr was.
    static cookie_io_functions_t sink = {nullptr, count_write, nullptr, nullptr};
    static cookie_io_functions_t drop = {nullptr, drop_write, nullptr, nullptr};
    real_error = fdopen(dup(STDERR_FILENO), "w");
    FILE* counter = fopencookie(nullptr, "w", sink);
    FILE* dropped = fopencookie(nullptr, "w", drop);
    if (real_error == nullptr || counter == nullptr || dropped == nullptr)
        std::abort();
    setvbuf(counter, nullptr, _IOFBF, 1 << 16);
    stdout = counter;
    stderr = dropped;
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
    written = 0;
    run_cabdump(2, argv);
    std::fflush(stdout);
    const double ratio = static_cast<double>(written) / static_cast<double>(size > 0 ? size : 1);
    if (ratio > largest_ratio) {
        largest_ratio = ratio;
        largest_ratio_input = size;
    }
    return 0;
}
