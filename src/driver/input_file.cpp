// Reads, seeks and failure reports on the one input file.
#include "driver/input_file.h"

#include <cerrno>
#include <cstring>

#include "driver/platform.h"

input_file input;

namespace {
int first_output_error = 0;
}

void flush_output() {
    if (std::fflush(stdout) != 0 && first_output_error == 0)
        first_output_error = errno;
}

int output_error() {
    return first_output_error;
}

void report_io_failure(int error) {
    // Flushing first keeps the report right behind the lines that led to it when both streams
    // share a terminal or a file. The caller took errno before this flush, which may fail and
    // change it (standard output on a full disk).
    flush_output();
    // A read that runs out of file sets no errno; a stale one, or "Success", would mislead.
    const char* reason = error != 0 ? std::strerror(error) : "unexpected end of file";
    std::fprintf(stderr, "%s: %s\n", input.path, reason);
}

std::int64_t input_position() {
    return input.position;
}

bool seek_input(std::int64_t offset, seek_origin origin) {
    if (origin == seek_origin::from_end || (origin == seek_origin::from_current && !input.position_known)) {
        const int whence = origin == seek_origin::from_end ? SEEK_END : SEEK_CUR;
        if (seek_stream(input.stream, offset, whence) != 0) {
            const int error = errno;
            input.position_known = false;
            report_io_failure(error);
            return false;
        }
        input.position = tell_stream(input.stream);
        input.position_known = input.position >= 0;
        return true;
    }
    const std::int64_t target = origin == seek_origin::from_start ? offset : input.position + offset;
    // A seek that would not move the stream costs a system call and changes nothing.
    if (input.position_known && target == input.position)
        return true;
    if (seek_stream(input.stream, target, SEEK_SET) != 0) {
        const int error = errno;
        input.position_known = false;
        report_io_failure(error);
        return false;
    }
    input.position = target;
    input.position_known = true;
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
    const std::size_t got = std::fread(buffer, 1, count, input.stream);
    input.position += static_cast<std::int64_t>(got);
    if (got != count) {
        // A short read with the error flag clear means the file ended early (it shrank).
        const int error = std::ferror(input.stream) ? errno : 0;
        input.position_known = false;
        report_io_failure(error);
        return false;
    }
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
