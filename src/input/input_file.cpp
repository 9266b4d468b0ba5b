// Reads, seeks and failure reports on the one input file.
#include "input/input_file.h"

#include <cerrno>
#include <cstring>

#include "output/output.h"
#include "output/progress.h"
#include "output/terminal.h"

input_file input;

namespace {

std::size_t read_stream_of(void*, std::FILE* stream, std::int64_t, unsigned char* buffer, std::size_t count,
                           int& error) {
    return read_stream(stream, buffer, count, error);
}

#ifdef CABDUMP_READ_AHEAD
std::size_t read_file_at_of(void*, int descriptor, std::int64_t at, unsigned char* buffer, std::size_t count,
                            int& error) {
    return read_file_at(descriptor, at, buffer, count, error);
}
#endif

// The read window: small reads are served from it, refilled a window at a time.
constexpr std::size_t WINDOW_SIZE = 65536;
alignas(64) unsigned char window[WINDOW_SIZE];

}  // namespace

file_reads system_reads() noexcept {
    file_reads reads{};
    reads.from_stream = read_stream_of;
#ifdef CABDUMP_READ_AHEAD
    reads.positioned = read_file_at_of;
#endif
    return reads;
}

bool uses_system_reads(const file_reads& reads) noexcept {
    return reads.from_stream == read_stream_of
#ifdef CABDUMP_READ_AHEAD
           && reads.positioned == read_file_at_of
#endif
        ;
}

void report_io_failure(int error) {
    hide_progress();
    // Flushing first keeps the report right behind the lines that led to it when both streams
    // share a terminal or a file. The caller took errno before this flush, which may fail and
    // change it (standard output on a full disk).
    flush_output();
    // A read that runs out of file sets no errno; a stale one, or "Success", would mislead.
    const char* reason = error != 0 ? std::strerror(error) : "unexpected end of file";
    write_shown(stderr, input.path, terminals.errors);
    std::fprintf(stderr, ": %s\n", reason);
}

bool input_next_data(std::int64_t at, std::int64_t& data, std::int64_t& hole) {
    // The look-up moves the descriptor's offset behind the stream: the next read seeks again.
    input.stream_position = -1;
    return find_data(input.stream, at, input.length, data, hole);
}

bool input_unchanged() {
    if (input.cut_short)
        return false;  // already reported as an unexpected end of file
    if (identify_file(input.stream) == input.identity)
        return true;
    hide_progress();
    flush_output();
    write_shown(stderr, input.path, terminals.errors);
    std::fprintf(stderr, ": file changed while it was examined\n");
    return false;
}

std::int64_t input_position() {
    return input.position;
}

namespace {

// Reads `count` bytes of the file at `at` into `out`, moving the stream there first if it is not
// there already. Returns the number of bytes read; `error` is the errno of a failed seek or read,
// or 0 for a read that found the end of the file early.
std::size_t read_at(std::int64_t at, unsigned char* out, std::size_t count, int& error) {
    error = 0;
    if (input.stream_position != at) {
        if (seek_stream(input.stream, at, SEEK_SET) != 0) {
            error = errno;
            input.stream_position = -1;
            return 0;
        }
        input.stream_position = at;
    }
    const std::size_t got = input.reads.from_stream(input.reads.context, input.stream, at, out, count, error);
    ++input.read_count;
    input.stream_position += static_cast<std::int64_t>(got);
    if (got != count) {
        std::clearerr(input.stream);
        input.stream_position = -1;
    }
    return got;
}

}  // namespace

void report_read_failure(int error) {
    // A read that ends early without an error found the file shorter than it was measured.
    if (error == 0)
        input.cut_short = true;
    report_io_failure(error);
}

bool seek_input(std::int64_t offset, seek_origin origin) {
    if (origin == seek_origin::from_end) {
        if (seek_stream(input.stream, offset, SEEK_END) != 0) {
            const int error = errno;
            input.stream_position = -1;
            report_io_failure(error);
            return false;
        }
        input.stream_position = tell_stream(input.stream);
        input.position = input.stream_position;
        return true;
    }
    const std::int64_t target = origin == seek_origin::from_start ? offset : input.position + offset;
    // The stream is moved by the next read that needs it; a position before the start of the file
    // is refused here, as the system's seek would refuse it.
    if (target < 0) {
        report_io_failure(EINVAL);
        return false;
    }
    input.position = target;
    return true;
}

bool read_record(unsigned char* buffer, std::size_t n) {
    const std::int64_t remaining = input.length - input.position;
    if (remaining < 0) {
        report_io_failure(0);
        return false;
    }
    const std::size_t count = static_cast<std::uint64_t>(remaining) < n ? static_cast<std::size_t>(remaining) : n;
    if (count == 0)
        return true;
    const std::int64_t at = input.position;
    int error = 0;
    if (at >= input.window_start && at + static_cast<std::int64_t>(count) <=
                                        input.window_start + static_cast<std::int64_t>(input.window_size)) {
        std::memcpy(buffer, window + (at - input.window_start), count);
    } else if (count >= WINDOW_SIZE / 2) {
        // Large reads (the search's chunks) go straight into the caller's buffer.
        if (read_at(at, buffer, count, error) != count) {
            report_read_failure(error);
            return false;
        }
    } else {
        const std::int64_t left = input.length - at;
        const std::size_t fill = left < std::int64_t(WINDOW_SIZE) ? static_cast<std::size_t>(left) : WINDOW_SIZE;
        input.window_start = at;
        input.window_size = read_at(at, window, fill, error);
        if (input.window_size < count) {
            // The file ended early (it shrank after it was measured) or could not be read.
            report_read_failure(error);
            return false;
        }
        std::memcpy(buffer, window, count);
    }
    input.position = at + static_cast<std::int64_t>(count);
    return true;
}

bool read_name_field(unsigned char* buffer, std::size_t& length) {
    const std::int64_t start = input.position;
    const std::int64_t before = input.length - start;
    if (!read_record(buffer, NAME_BUFFER_SIZE))
        return false;
    // Only the bytes just read count: with no NUL among them (a name of 1024 bytes or more, or a
    // field cut off by the end of the file), the text stops after them and never shows bytes that
    // an earlier, longer field left in the buffer.
    const std::size_t got = static_cast<std::uint64_t>(before) < NAME_BUFFER_SIZE
                                ? static_cast<std::size_t>(before) : NAME_BUFFER_SIZE;
    const void* nul = std::memchr(buffer, 0, got);
    length = nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - buffer)
                            : (got < NAME_BUFFER_SIZE ? got : NAME_BUFFER_SIZE - 1);
    buffer[length] = 0;
    // The next field starts behind this one's NUL; for a field cut off by the end of the file
    // that is one byte past the end, so the next read there fails and is reported.
    return seek_input(start + static_cast<std::int64_t>(length) + 1, seek_origin::from_start);
}
