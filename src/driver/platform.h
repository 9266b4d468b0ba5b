// The few calls that differ between POSIX systems and Windows: 64-bit seeks and reads, the checks
// and open of the input path (a UTF-8 path is opened as wide characters on Windows), positioned
// reads and the number of CPUs for the search's read-ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

int seek_stream(std::FILE* stream, std::int64_t offset, int whence);
std::int64_t tell_stream(std::FILE* stream);

// Looks at the path before it is opened. Returns 0 when it may be opened, otherwise the errno
// value to report: the failed look-up's own, EISDIR for a directory (which opens on some systems
// and then shows a meaningless length), ESPIPE for a named pipe (opening one with no writer blocks
// for ever, and it could not be measured anyway).
int check_input_path(const char* path);

// Opens the path for reading in binary mode, unbuffered, and tells the system that it will be
// read front to back; nullptr with errno set on failure.
std::FILE* open_input(const char* path);

#ifdef _WIN32
// The command line's path as it arrived, in UTF-16, for its UTF-8 form `path` (the same pointer):
// it is looked up and opened as it arrived, since a name that is not valid UTF-16 (an unpaired
// surrogate, which NTFS allows) does not survive the trip to UTF-8 and back.
void keep_wide_path(const char* path, const wchar_t* wide);
#endif

// Reads up to `count` bytes from where the stream stands, which is file position `at`. Returns the
// number read; `error` is the errno of a failed read, or 0 when the file ended first.
std::size_t read_stream(std::FILE* stream, std::int64_t at, unsigned char* buffer, std::size_t count, int& error);

// Positioned reads, for the search's reader threads: up to `count` bytes at file position `at` of
// the stream's file, without moving the stream, from several threads at once. Returns the number
// read, with `error` as above. The Windows build reads without threads and has none.
#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#define CABDUMP_READ_AHEAD 1
int stream_descriptor(std::FILE* stream);
std::size_t read_file_at(int descriptor, std::int64_t at, unsigned char* buffer, std::size_t count, int& error);
#endif

// Whether the stream goes to a terminal. On Windows, a console (the NUL device is a character
// device too, but no console).
bool is_terminal(std::FILE* stream);

// The number of CPUs this process may run on (at least 1).
int available_cpus();

// For tests and fuzzing: every read of file bytes at or beyond `at` fails, as if the file had been
// cut there after it was measured (`error` 0) or the device had failed there (`error` set). Off
// while `at` is negative. Set before a run, never during one.
struct read_fault {
    std::int64_t at = -1;
    int error = 0;
    bool positioned_only = false;  // only positioned reads fail: a fault that is gone when read again
};
extern read_fault simulated_read_fault;
