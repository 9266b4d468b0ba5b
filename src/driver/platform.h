// The few calls that differ between POSIX systems and Windows: 64-bit seeks and the checks and
// open of the input path (a UTF-8 path is opened as wide characters on Windows).
#pragma once

#include <cstdint>
#include <cstdio>

int seek_stream(std::FILE* stream, std::int64_t offset, int whence);
std::int64_t tell_stream(std::FILE* stream);

// Looks at the path before it is opened. Returns 0 when it may be opened, otherwise the errno
// value to report: the failed look-up's own, EISDIR for a directory (which opens on some systems
// and then shows a meaningless length), ESPIPE for a named pipe (opening one with no writer blocks
// for ever, and it could not be measured anyway).
int check_input_path(const char* path);

// Opens the path for reading in binary mode, unbuffered; nullptr with errno set on failure.
std::FILE* open_input(const char* path);
