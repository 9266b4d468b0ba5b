// The few calls that differ between POSIX systems and Windows: 64-bit seeks and reads, opening the
// input (a UTF-8 path is opened as wide characters on Windows), positioned reads, the file's
// identity, terminals and the number of CPUs for the search's reader threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

int seek_stream(std::FILE* stream, std::int64_t offset, int whence);
std::int64_t tell_stream(std::FILE* stream);

// Opens the path for reading in binary mode, unbuffered, and tells the system that it will be read
// front to back. What was opened is examined, not the path again, so nothing swapped in between can
// change the answer: a directory is refused with EISDIR (it opens on some systems and then shows a
// meaningless length), a named pipe or socket with ESPIPE (it could not be measured, and opening a
// pipe with no writer would block for ever: the open itself does not wait). Returns nullptr with
// the errno value to report in `error` on failure.
std::FILE* open_input(const char* path, int& error);

#ifdef _WIN32
// The command line's path as it arrived, in UTF-16, for its UTF-8 form `path` (the same pointer):
// it is opened as it arrived, since a name that is not valid UTF-16 (an unpaired surrogate, which
// NTFS allows) does not survive the trip to UTF-8 and back.
void keep_wide_path(const char* path, const wchar_t* wide);
#endif

// Reads up to `count` bytes from where the stream stands. Returns the number read; `error` is the
// errno of a failed read, or 0 when the file ended first.
std::size_t read_stream(std::FILE* stream, unsigned char* buffer, std::size_t count, int& error);

// Positioned reads, for the search's reader threads: up to `count` bytes at file position `at` of
// the file, without moving the stream, from several threads at once. Returns the number read, with
// `error` as above. The Windows build reads without threads, and so does the browser's.
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#define CABDUMP_READ_AHEAD 1
int stream_descriptor(std::FILE* stream);
std::size_t read_file_at(int descriptor, std::int64_t at, unsigned char* buffer, std::size_t count, int& error);
#endif

// Where the file's next bytes of data begin at or after `at`, on file systems that keep holes (runs
// of zeros with no storage): `data` is that place (the file's length when only a hole is left), and
// `hole` the start of the hole after it (the length when there is none). Moves the file offset of
// the stream's descriptor. False where the system cannot tell, or this kind of file has no holes.
bool find_data(std::FILE* stream, std::int64_t at, std::int64_t length, std::int64_t& data, std::int64_t& hole);

// What tells whether the file changed since it was last looked at: its length and the time of its
// last modification (not of its last change of status, which a chmod moves).
struct file_identity {
    std::int64_t size = -1;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    bool operator==(const file_identity&) const = default;
};
// The identity of the stream's file; `size` is -1 when it could not be had.
file_identity identify_file(std::FILE* stream);

// Whether the stream goes to a terminal. On Windows, a console (the NUL device is a character
// device too, but no console).
bool is_terminal(std::FILE* stream);

// Whether the stream goes to a pipe or a socket: to another program, which may be writing to the
// same terminal as this one.
bool is_pipe(std::FILE* stream);

// The number of columns of the terminal or console the stream goes to; 0 when it does not say (not
// a terminal, or one that reports no size).
int terminal_columns(std::FILE* stream);

// The number of CPUs this process may use (at least 1): those of its affinity mask, or fewer when a
// control group's CPU quota allows fewer.
int available_cpus();
