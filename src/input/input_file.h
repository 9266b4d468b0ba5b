// The run's input, and the operations through which the search and the listing touch it: a read
// clamped to the end of the file, a seek, a NUL-terminated string field read, and the failure
// report. Each operation reports its own failure, so a caller that sees false only stops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/byte_source.h"
#include "platform/platform.h"

// Small reads are served from the read window, refilled a window at a time.
constexpr std::size_t READ_WINDOW_SIZE = 65536;

// The one open input.
struct input_file {
    const char* path = nullptr;     // as given on the command line; shown in every report
    byte_source* source = nullptr;  // the open file, or a stand-in in front of it
    std::int64_t length = 0;        // measured once, before the search starts
    // The file's length and modification time when it was measured: a change in either while the
    // file is examined means the listing may show bytes that are no longer there.
    file_identity identity;
    // A read found the file shorter than it measured; the report has been written.
    bool cut_short = false;
    // Reads of the file made through its source's `read` so far.
    std::uint64_t read_count = 0;
    // Where the next read starts. Seeks only move it; the file is read when a read needs bytes
    // that the window does not hold.
    std::int64_t position = 0;
    // File bytes [window_start, window_start + window_size) are held in `window`, so that small
    // records, names read ahead and seeks back over them cost no system call.
    std::int64_t window_start = 0;
    std::size_t window_size = 0;
    // File bytes [nul_free_start, nul_free_end) hold no NUL: the last search for the end of a long
    // name ended there, and the next one that starts among them goes on from its end.
    std::int64_t nul_free_start = 0;
    std::int64_t nul_free_end = 0;
    alignas(64) unsigned char window[READ_WINDOW_SIZE];
};

struct run_context;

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

// input_position(run), the position the next read starts at, is inline in run_context.h, beside
// the run's record that it reads.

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
