// The one open input and the four operations through which the search and the listing touch it:
// a read clamped to the end of the file, a seek, a NUL-terminated string field read, and the
// failure report. Each operation reports its own failure, so a caller that sees false only stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

// Bytes read for one string field, and the size of the buffer that receives it.
constexpr std::size_t NAME_BUFFER_SIZE = 1024;

// How the bytes of the input are read: up to `count` bytes at file position `at`, through the
// stream (standing there already) or, for the search's reader threads, with a positioned read.
// Each returns the number of bytes read, with `error` the errno of a failed read, or 0 when the
// file ended first. The tool reads through the system; tests and fuzzing hand in reads that fail
// where they choose.
struct file_reads {
    std::size_t (*from_stream)(void* context, std::FILE* stream, std::int64_t at, unsigned char* buffer,
                               std::size_t count, int& error);
#ifdef CABDUMP_READ_AHEAD
    std::size_t (*positioned)(void* context, int descriptor, std::int64_t at, unsigned char* buffer,
                              std::size_t count, int& error);
#endif
    void* context = nullptr;
};
file_reads system_reads() noexcept;
// Whether `reads` are the system's own (not a caller's stand-in, such as a test's failing reads).
bool uses_system_reads(const file_reads& reads) noexcept;

struct input_file {
    const char* path = nullptr;     // as given on the command line; shown in every report
    std::FILE* stream = nullptr;    // opened for reading in binary mode, unbuffered
    std::int64_t length = 0;        // measured once, before the search starts
    file_reads reads = system_reads();
    // The file's length and modification time when it was measured: a change in either while the
    // file is examined means the listing may show bytes that are no longer there.
    file_identity identity;
    // A read found the file shorter than it measured; the report has been written.
    bool cut_short = false;
    // Reads of the file made through the stream so far.
    std::uint64_t read_count = 0;
    // The position the operations below have reached. Seeks only move it; the stream itself is
    // moved when a read needs bytes that are not in the read window already.
    std::int64_t position = 0;
    std::int64_t stream_position = -1;  // where the stream really stands; -1 when unknown
    // File bytes [window_start, window_start + window_size) are held in the read window, so that
    // small records, names read ahead and seeks back over them cost no system call.
    std::int64_t window_start = 0;
    std::size_t window_size = 0;
};

// The input of this run. The driver opens and closes it; everything else only reads through it.
extern input_file input;

enum class seek_origin { from_start, from_current, from_end };

// Writes "PATH: REASON" on standard error, after flushing standard output so that the report
// follows the listing lines printed before it. `error` is the errno of the call that failed,
// taken before that flush; 0 stands for a read that ran out of file without a system error.
void report_io_failure(int error);
// The same for a read that failed or came back short; a short one without an error marks the
// input as cut short.
void report_read_failure(int error);

// Where the next data of the file begins at or after `at` (at itself when `at` lies in data), on
// file systems that can tell where their holes are; `hole` is where the hole after that data
// begins. Holes read as zeros. False where the system cannot tell: then every byte is data.
bool input_next_data(std::int64_t at, std::int64_t& data, std::int64_t& hole);

// Whether the file still has the length and modification time it was measured with. If not, and
// no read has reported the file cut short already, writes "PATH: file changed while it was
// examined" and returns false.
[[nodiscard]] bool input_unchanged();

// The current position of the stream, without a test for failure.
std::int64_t input_position();

[[nodiscard]] bool seek_input(std::int64_t offset, seek_origin origin);

// Reads n bytes, or only as many as are left before the end of the file. A read that starts
// exactly at the end reads nothing and succeeds; one that starts beyond it fails. Bytes of
// `buffer` beyond what was read keep their earlier contents.
[[nodiscard]] bool read_record(unsigned char* buffer, std::size_t n);

// Reads a NUL-terminated field into a buffer of NAME_BUFFER_SIZE bytes and leaves the stream just
// behind the field's NUL. The text is at most NAME_BUFFER_SIZE - 1 bytes and always terminated.
// `length` receives the text's length in bytes.
[[nodiscard]] bool read_name_field(unsigned char* buffer, std::size_t& length);
