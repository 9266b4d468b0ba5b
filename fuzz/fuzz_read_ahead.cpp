// libFuzzer target: the tool's search, with reader threads and without them, against a plain
// reference: chunks read in order and fed byte by byte to the signature state machine, with no
// filter and no chunk job. Each input is four bytes of settings and then the file. The whole tool
// runs on the file three or four times in this process: with the reference search, with its own search
// reading on its own, and with two or three readers and small chunks (the reader threads forced on
// whatever the file's length), and, without
// a read fault, scanning a mapping of the file with those readers; what they print
// on standard output and standard error, and their status, must be the same, byte for byte. A
// difference aborts with the outputs.
//
// Settings: byte 0 sets the chunk size, 64 + 8 * b (64 to 2104 bytes); byte 1, bit 0: three
// readers instead of two; bit 1: readers read one chunk at a time, in file order; bit 2: reads fail
// at or beyond the position in the low 15 bits of bytes 2 and 3 (little-endian), as if the file
// had been cut there after it was measured, or, with bit 3, with an I/O error; the top bit of byte
// 3 makes the fault the readers' alone (gone when the search reads the chunk again, which must
// then list what it lists with no fault at all); byte 1, bits 4 to 7, when not 0: a ring of
// four times that many chunks (rounded down to a multiple of the readers), so that small inputs
// make the search jump past what the ring holds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/cabdump.h"
#include "faulty_reads.h"
#include "input/input_file.h"
#include "search/scanner.h"
#include "search/signature.h"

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

// The search as the state machine defines it: each chunk read whole through the input, every byte
// fed to the plain machine.
bool reference_search(run_context& run, const search_settings& settings, const search_knobs&) {
    std::vector<unsigned char> chunk(SEARCH_CHUNK_SIZE);
    const std::int64_t size = static_cast<std::int64_t>(std::clamp(settings.chunk_size, MIN_CHUNK_SIZE, SEARCH_CHUNK_SIZE));
    const std::int64_t length = run.input.length;
    signature_matcher matcher;
    change_watch watch;
    std::int64_t offset = 0;
    while (offset < length) {
        const std::int64_t start = offset / size * size;
        const std::size_t from = static_cast<std::size_t>(offset - start);
        const std::size_t end = static_cast<std::size_t>(std::min(size, length - start));
        if (!seek_input(run, offset, seek_origin::from_start) || !read_record(run, chunk.data() + from, end - from))
            return false;
        watch.fetched();
        const chunk_place place{start, length};
        std::size_t index = from;
        while (true) {
            const std::size_t last = find_cabinet_plain(matcher, chunk.data(), index, end, place);
            if (last == end) {
                offset = start + static_cast<std::int64_t>(end);
                break;
            }
            const std::int64_t position = header_position(place, last);
            if (!list_found_cabinet(run, position, watch))
                return false;
            const std::int64_t resume = position + static_cast<std::int64_t>(matcher.cabinet_size);
            matcher = signature_matcher{};
            if (resume >= start + static_cast<std::int64_t>(from) && resume < start + static_cast<std::int64_t>(end)) {
                index = static_cast<std::size_t>(resume - start);
            } else {
                offset = resume;
                break;
            }
        }
    }
    return input_unchanged(run);
}

// One way of searching: the settings and seams of a run, and the reads that meet a fault.
struct search_way {
    run_settings settings;
    run_seams seams;
};

run_result run(const search_way& way) {
    output_sink = sink{};
    error_sink = sink{};
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", input_fd);
    char name[] = "cabdump";
    char* argv[] = {name, path, nullptr};
    run_result result;
    result.status = run_cabdump(2, argv, way.settings, way.seams);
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

    const std::size_t chunk_size = MIN_CHUNK_SIZE + 8 * std::size_t(settings[0]);
    const int readers = (settings[1] & 1) != 0 ? 3 : 2;
    const bool serial = (settings[1] & 2) != 0;
    read_fault fault;
    if ((settings[1] & 4) != 0)
        fault = read_fault{.at = (settings[2] | settings[3] << 8) & 0x7FFF,
                           .error = (settings[1] & 8) != 0 ? EIO : 0,
                           .positioned_only = (settings[3] & 0x80) != 0};

    // Reader threads whatever the file's length.
    const search_knobs knobs{.least_left = 0, .serial = serial, .ring_slots = 4 * (settings[1] >> 4)};
    faulty_reads reads(fault);
    read_stand_in* const stand_in = fault.at >= 0 ? &reads : nullptr;
    search_way plain{{.search = {.chunk_size = chunk_size, .readers = 0}}, {.reads = stand_in, .search = knobs}};
    plain.seams.search_file = reference_search;
    const search_way alone{{.search = {.chunk_size = chunk_size, .readers = 0}}, {.reads = stand_in, .search = knobs}};
    const search_way ahead{{.search = {.chunk_size = chunk_size, .readers = readers}},
                           {.reads = stand_in, .search = knobs}};
    // The file scanned in a mapping, with readers: its bytes come from no read, so only without a
    // read fault.
    search_way mapped = ahead;
    mapped.settings.search.mapping = search_mapping::always;
    const run_result reference = run(plain);
    const struct {
        const char* name;
        run_result result;
    } searches[] = {{"without readers", run(alone)},
                    {"with readers", run(ahead)},
                    {"mapped, with readers", fault.at < 0 ? run(mapped) : reference}};
    for (const auto& search : searches) {
        const run_result& r = search.result;
        if (r.status == reference.status && same(r.out, reference.out) && same(r.err, reference.err))
            continue;
        std::fprintf(real_error,
                     "cabdump fuzz: the search %s (%d readers%s, chunks of %zu bytes, a ring of %d) differs from "
                     "the plain search (fault at %lld)\n"
                     "--- plain: status %d, %llu bytes out, %llu bytes err\n%s\n--- err:\n%s\n"
                     "--- %s: status %d, %llu bytes out, %llu bytes err\n%s\n--- err:\n%s\n",
                     search.name, readers, serial ? " one at a time" : "", chunk_size, 4 * (settings[1] >> 4),
                     static_cast<long long>(fault.at), reference.status,
                     static_cast<unsigned long long>(reference.out.total),
                     static_cast<unsigned long long>(reference.err.total), reference.out.text.c_str(),
                     reference.err.text.c_str(), search.name, r.status, static_cast<unsigned long long>(r.out.total),
                     static_cast<unsigned long long>(r.err.total), r.out.text.c_str(), r.err.text.c_str());
        std::fflush(real_error);
        std::abort();
    }
    return 0;
}
