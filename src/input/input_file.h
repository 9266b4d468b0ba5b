// The operations through which the search and the listing touch the run's input: a read clamped
// to the end of the file, a seek, a NUL-terminated string field read, and the failure report. Each
// operation reports its own failure, so a caller that sees false only stops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/run_context.h"

// Bytes read for one string field, and the size of the buffer that receives it.
constexpr std::size_t NAME_BUFFER_SIZE = 1024;

enum class seek_origin { from_start, from_current, from_end };

// Writes "PATH: REASON" on standard error (see report), the reason being the system's text for
// `error`, or "unexpected end of file" for 0: a read that ran out of file has no system error.
void report_io_failure(run_context& run, int error);
// The same for a read that failed or came back short; a short one without an error marks the
// input as cut short.
void report_read_failure(run_context& run, int error);

// Where the next data of the file begins at or after `at` (at itself when `at` lies in data), on
// file systems that can tell where their holes are; `hole` is where the hole after that data
// begins. Holes read as zeros. False where the system cannot tell: then every byte is data.
bool input_next_data(run_context& run, std::int64_t at, std::int64_t& data, std::int64_t& hole);

// Whether the file still has the length and modification time it was measured with. If not, and
// no read has reported the file cut short already, writes "PATH: file changed while it was
// examined" and returns false.
[[nodiscard]] bool input_unchanged(run_context& run);

// The position the next read starts at (the input's, which may differ from where the file's own
// offset stands), without a test for failure.
inline std::int64_t input_position(const run_context& run) {
    return run.input.position;
}

[[nodiscard]] bool seek_input(run_context& run, std::int64_t offset, seek_origin origin);

// Reads n bytes, or only as many as are left before the end of the file. A read that starts
// exactly at the end reads nothing and succeeds; one that starts beyond it fails. Bytes of
// `buffer` beyond what was read keep their earlier contents.
[[nodiscard]] bool read_record(run_context& run, unsigned char* buffer, std::size_t n);

// Reads a NUL-terminated field into a buffer of NAME_BUFFER_SIZE bytes and leaves the input just
// behind the field's NUL. The text is at most NAME_BUFFER_SIZE - 1 bytes and always terminated.
// `length` receives the text's length in bytes. A field whose NUL is not among the bytes read is
// skipped to its NUL when that lies within 65,536 bytes of the field's start; with none there,
// the input is left NAME_BUFFER_SIZE bytes on.
[[nodiscard]] bool read_name_field(run_context& run, unsigned char* buffer, std::size_t& length);
