// libFuzzer target: the search with reader threads against the search without them. Each input is
// four bytes of settings and then the file. The whole tool runs on the file twice in this process,
// once reading on its own and once with two or three readers and small blocks (the read-ahead
// forced on whatever the file's length); what the two print on standard output and standard error,
// and their status, must be the same, byte for byte. A difference aborts with both outputs.
//
// Settings: byte 0 sets the block size, 64 + 8 * b (64 to 2104 bytes); byte 1, bit 0: three
// readers instead of two; bit 1: readers read one block at a time, in file order; bit 2: reads fail
// at or beyond the position in the low 15 bits of bytes 2 and 3 (little-endian), as if the file
// had been cut there after it was measured, or, with bit 3, with an I/O error; the top bit of byte
// 3 makes the fault the readers' alone (gone when the search reads the block again, which must
// then list what it lists with no fault at all); byte 1, bits 4 to 7, when not 0: a ring of
// four times that many blocks (rounded down to a multiple of the readers), so that small inputs
// make the search jump past what the ring holds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/cabdump.h"
#include "driver/platform.h"
#include "search/read_ahead.h"

namespace {

constexpr std::size_t SETTINGS_SIZE = 4;
constexpr std::size_t KEPT = std::size_t(16) << 20;  // output kept of a run; the rest is counted

struct sink {
    std::string text;
    std::uint64_t total = 0;
};
sink output_sink, error_sink;

ssize_t collect(void* cookie, const char* bytes, size_t size) {
    sink& s = *static_cast<sink*>(cookie);
    s.total += size;
    if (s.text.size() < KEPT)
        s.text.append(bytes, std::min(size, KEPT - s.text.size()));
    return static_cast<ssize_t>(size);
}

std::FILE* real_error = nullptr;
int input_fd = -1;

struct run_result {
    int status = 0;
    sink out, err;
};

run_result run(const search_settings& settings) {
    search_tuning = settings;
    output_sink = sink{};
    error_sink = sink{};
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", input_fd);
    char name[] = "cabdump";
    char* argv[] = {name, path, nullptr};
    run_result result;
    result.status = run_cabdump(2, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    result.out = output_sink;
    result.err = error_sink;
    return result;
}

bool same(const sink& a, const sink& b) {
    return a.total == b.total && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Both output streams become memory sinks (the C library lets them be assigned), fully
    // buffered as they would be on a file or a pipe; failures of this target go to the real stderr.
    static cookie_io_functions_t functions = {nullptr, collect, nullptr, nullptr};
    real_error = fdopen(dup(STDERR_FILENO), "w");
    std::FILE* out = fopencookie(&output_sink, "w", functions);
    std::FILE* err = fopencookie(&error_sink, "w", functions);
    if (real_error == nullptr || out == nullptr || err == nullptr)
        std::abort();
    setvbuf(out, nullptr, _IOFBF, 1 << 16);
    setvbuf(err, nullptr, _IOFBF, 1 << 12);
    stdout = out;
    stderr = err;
    input_fd = memfd_create("cabdump-fuzz-input", 0);
    if (input_fd < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (input_fd < 0)
        LLVMFuzzerInitialize(nullptr, nullptr);
    std::uint8_t settings[SETTINGS_SIZE] = {};
    const std::size_t taken = size < SETTINGS_SIZE ? size : SETTINGS_SIZE;
    std::copy(data, data + taken, settings);
    const std::uint8_t* file = data + taken;
    const std::size_t length = size - taken;
    if (ftruncate(input_fd, 0) != 0 || (length > 0 && pwrite(input_fd, file, length, 0) != static_cast<ssize_t>(length)))
        std::abort();

    const std::size_t block_size = MIN_SEARCH_BLOCK + 8 * std::size_t(settings[0]);
    const int readers = (settings[1] & 1) != 0 ? 3 : 2;
    const bool serial = (settings[1] & 2) != 0;
    read_fault fault;
    if ((settings[1] & 4) != 0)
        fault = read_fault{(settings[2] | settings[3] << 8) & 0x7FFF, (settings[1] & 8) != 0 ? EIO : 0,
                           (settings[3] & 0x80) != 0};

    simulated_read_fault = fault;
    const run_result alone = run(search_settings{block_size, 0, 0, false});
    const run_result ahead = run(search_settings{block_size, readers, 0, serial, 4 * (settings[1] >> 4)});
    simulated_read_fault = read_fault{};
    search_tuning = search_settings{};
    if (alone.status != ahead.status || !same(alone.out, ahead.out) || !same(alone.err, ahead.err)) {
        std::fprintf(real_error,
                     "cabdump fuzz: the search with %d readers%s, blocks of %zu bytes and a ring of %d differs from "
                     "the search without them (fault at %lld)\n"
                     "--- without readers: status %d, %llu bytes out, %llu bytes err\n%s\n--- err:\n%s\n"
                     "--- with readers: status %d, %llu bytes out, %llu bytes err\n%s\n--- err:\n%s\n",
                     readers, serial ? " one at a time" : "", block_size, 4 * (settings[1] >> 4), static_cast<long long>(fault.at),
                     alone.status, static_cast<unsigned long long>(alone.out.total),
                     static_cast<unsigned long long>(alone.err.total), alone.out.text.c_str(), alone.err.text.c_str(),
                     ahead.status, static_cast<unsigned long long>(ahead.out.total),
                     static_cast<unsigned long long>(ahead.err.total), ahead.out.text.c_str(), ahead.err.text.c_str());
        std::fflush(real_error);
        std::abort();
    }
    return 0;
}
