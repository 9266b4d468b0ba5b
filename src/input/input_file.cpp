// Reads, seeks and failure reports on the run's input.
#include "input/input_file.h"

#include <cerrno>
#include <cstring>

#include "output/terminal.h"

void report(run_context& run, const char* subject, const char* reason, const char* detail, std::int64_t at) {
    hide_progress(run.progress);
    // The form's record of it comes first, and flushing then keeps the report right behind the lines
    // that led to it when both streams share a terminal or a file. Callers take errno before this
    // flush, which may fail and change it (standard output on a full disk).
    if (run.sink != nullptr)
        run.sink->report({.at = at, .subject = subject, .reason = reason, .detail = detail});
    flush_output(run.output);
    write_shown(run.errors.stream, subject, run.errors.terminal);
    std::fprintf(run.errors.stream, ": %s%s\n", reason, detail);
}

void report_out_of_memory(run_context& run) {
    report(run, "cabdump", "out of memory");
}

void report_io_failure(run_context& run, int error) {
    // A read that runs out of file sets no errno; a stale one, or "Success", would mislead.
    report(run, run.input.path, error != 0 ? std::strerror(error) : "unexpected end of file", "",
           run.input.source != nullptr ? run.input.position : -1);
}

void report_read_failure(run_context& run, int error) {
    // A read that ends early without an error found the file shorter than it was measured.
    if (error == 0)
        run.input.cut_short = true;
    report_io_failure(run, error);
}

bool input_next_data(run_context& run, std::int64_t at, std::int64_t& data, std::int64_t& hole) {
    return run.input.source->next_data(at, run.input.length, data, hole);
}

bool input_unchanged(run_context& run) {
    input_file& input = run.input;
    if (input.cut_short)
        return false;  // already reported as an unexpected end of file
    if (input.source->identity() == input.identity)
        return true;
    report(run, input.path, "file changed while it was examined");
    return false;
}

namespace {

// Reads `count` bytes of the file at `at` into `out`. Returns the number of bytes read; `error`
// is the errno of a failed read, or 0 for a read that found the end of the file early.
std::size_t read_at(input_file& input, std::int64_t at, unsigned char* out, std::size_t count, int& error) {
    ++input.read_count;
    return input.source->read_on(at, out, count, error);
}

}  // namespace

bool seek_input(run_context& run, std::int64_t offset, seek_origin origin) {
    input_file& input = run.input;
    if (origin == seek_origin::from_end) {
        int error = 0;
        std::int64_t end = 0;
        if (!input.source->measure(end, error)) {
            report_io_failure(run, error);
            return false;
        }
        input.position = end + offset;
        return true;
    }
    const std::int64_t target = origin == seek_origin::from_start ? offset : input.position + offset;
    // The file is moved by the next read that needs it; a position before the start of the file
    // is refused here, as the system's seek would refuse it.
    if (target < 0) {
        report_io_failure(run, EINVAL);
        return false;
    }
    input.position = target;
    return true;
}

bool read_record(run_context& run, unsigned char* buffer, std::size_t n) {
    input_file& input = run.input;
    const std::int64_t remaining = input.length - input.position;
    if (remaining < 0) {
        report_io_failure(run, 0);
        return false;
    }
    const std::size_t count = static_cast<std::uint64_t>(remaining) < n ? static_cast<std::size_t>(remaining) : n;
    if (count == 0)
        return true;
    const std::int64_t at = input.position;
    int error = 0;
    if (at >= input.window_start &&
        at + static_cast<std::int64_t>(count) <= input.window_start + static_cast<std::int64_t>(input.window_size)) {
        std::memcpy(buffer, input.window + (at - input.window_start), count);
    } else if (count >= READ_WINDOW_SIZE / 2) {
        // Large reads (the search's chunks) go straight into the caller's buffer.
        if (read_at(input, at, buffer, count, error) != count) {
            report_read_failure(run, error);
            return false;
        }
    } else {
        const std::int64_t left = input.length - at;
        const std::size_t fill =
            left < static_cast<std::int64_t>(READ_WINDOW_SIZE) ? static_cast<std::size_t>(left) : READ_WINDOW_SIZE;
        input.window_start = at;
        input.window_size = read_at(input, at, input.window, fill, error);
        if (input.window_size < count) {
            // The file ended early (it shrank after it was measured) or could not be read.
            report_read_failure(run, error);
            return false;
        }
        std::memcpy(buffer, input.window, count);
    }
    input.position = at + static_cast<std::int64_t>(count);
    return true;
}

bool read_name_field(run_context& run, unsigned char* buffer, std::size_t& length) {
    const std::int64_t start = run.input.position;
    const std::int64_t before = run.input.length - start;
    if (!read_record(run, buffer, NAME_BUFFER_SIZE))
        return false;
    // Only the bytes just read count: with no NUL among them (a name of 1024 bytes or more, or a
    // field cut off by the end of the file), the text stops after them and never shows bytes that
    // an earlier, longer field left in the buffer.
    const std::size_t got =
        static_cast<std::uint64_t>(before) < NAME_BUFFER_SIZE ? static_cast<std::size_t>(before) : NAME_BUFFER_SIZE;
    const void* nul = std::memchr(buffer, 0, got);
    length = nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - buffer)
                            : (got < NAME_BUFFER_SIZE ? got : NAME_BUFFER_SIZE - 1);
    buffer[length] = 0;
    // The next field starts behind this one's NUL; for a field cut off by the end of the file
    // that is one byte past the end, so the next read there fails and is reported.
    return seek_input(run, start + static_cast<std::int64_t>(length) + 1, seek_origin::from_start);
}
