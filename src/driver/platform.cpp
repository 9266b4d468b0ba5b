// POSIX and Windows versions of the platform calls.

// File positions are 64-bit on every system: on 32-bit ones, off_t and the calls that take it
// (fseeko, ftello, pread) are the 64-bit ones only if this comes before the first system header.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include "driver/platform.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>

#include <thread>

read_fault simulated_read_fault;

namespace {

// The part of a read of `count` bytes at `at` that lies before a simulated fault.
std::size_t before_fault(std::int64_t at, std::size_t count) {
    const std::int64_t fault = simulated_read_fault.at;
    if (fault < 0 || at + static_cast<std::int64_t>(count) <= fault)
        return count;
    return at >= fault ? 0 : static_cast<std::size_t>(fault - at);
}

}  // namespace

std::size_t read_stream(std::FILE* stream, std::int64_t at, unsigned char* buffer, std::size_t count, int& error) {
    const std::size_t allowed = simulated_read_fault.positioned_only ? count : before_fault(at, count);
    const std::size_t got = allowed == 0 ? 0 : std::fread(buffer, 1, allowed, stream);
    error = 0;
    if (got < allowed)
        error = std::ferror(stream) ? errno : 0;
    else if (got < count)
        error = simulated_read_fault.error;
    return got;
}

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <string>

namespace {

const char* kept_path = nullptr;
const wchar_t* kept_wide = nullptr;

// Command-line paths travel through the tool as UTF-8 and are opened in UTF-16: as they arrived
// when main kept them, else converted back. Returns an empty string when the path is not valid UTF-8.
std::wstring widen(const char* path) {
    if (path == kept_path && kept_wide != nullptr)
        return kept_wide;
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (size <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), size);
    wide.resize(static_cast<std::size_t>(size - 1));
    return wide;
}

}  // namespace

void keep_wide_path(const char* path, const wchar_t* wide) {
    kept_path = path;
    kept_wide = wide;
}

int seek_stream(std::FILE* stream, std::int64_t offset, int whence) {
    return _fseeki64(stream, offset, whence);
}

std::int64_t tell_stream(std::FILE* stream) {
    return _ftelli64(stream);
}

int check_input_path(const char* path) {
    const std::wstring wide = widen(path);
    if (wide.empty())
        return ENOENT;
    struct _stat64 info;
    if (_wstat64(wide.c_str(), &info) != 0)
        return errno;
    if ((info.st_mode & _S_IFMT) == _S_IFDIR)
        return EISDIR;
    return 0;
}

int available_cpus() {
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? static_cast<int>(count) : 1;
}

bool is_terminal(std::FILE* stream) {
    DWORD mode = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

std::FILE* open_input(const char* path) {
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    std::FILE* stream = _wfopen(wide.c_str(), L"rb");
    if (stream != nullptr)
        std::setvbuf(stream, nullptr, _IONBF, 0);  // the input keeps its own read window
    return stream;
}

#else

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

static_assert(sizeof(off_t) == 8, "files of 2 GiB and more need a 64-bit off_t");

int seek_stream(std::FILE* stream, std::int64_t offset, int whence) {
    return fseeko(stream, static_cast<off_t>(offset), whence);
}

std::int64_t tell_stream(std::FILE* stream) {
    return static_cast<std::int64_t>(ftello(stream));
}

int check_input_path(const char* path) {
    struct stat info {};
    if (stat(path, &info) != 0)
        return errno;
    if (S_ISDIR(info.st_mode))
        return EISDIR;
    if (S_ISFIFO(info.st_mode))
        return ESPIPE;
    return 0;
}

std::FILE* open_input(const char* path) {
    std::FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr)
        return nullptr;
    std::setvbuf(stream, nullptr, _IONBF, 0);  // the input keeps its own read window
#if defined(POSIX_FADV_SEQUENTIAL)
    // A larger read-ahead by the system; only advice, so a refusal changes nothing.
    (void)posix_fadvise(fileno(stream), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return stream;
}

int stream_descriptor(std::FILE* stream) {
    return fileno(stream);
}

std::size_t read_file_at(int descriptor, std::int64_t at, unsigned char* buffer, std::size_t count, int& error) {
    const std::size_t allowed = before_fault(at, count);
    std::size_t got = 0;
    error = 0;
    while (got < allowed) {
        const ssize_t part = pread(descriptor, buffer + got, allowed - got, static_cast<off_t>(at) + static_cast<off_t>(got));
        if (part < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return got;
        }
        if (part == 0)
            return got;  // the file ended early
        got += static_cast<std::size_t>(part);
    }
    if (got < count)
        error = simulated_read_fault.error;
    return got;
}

bool is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

int available_cpus() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? static_cast<int>(count) : 1;
}

#endif

// ---- Terminal width, for the progress line ----

#ifdef _WIN32

int terminal_columns(std::FILE* stream) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (handle == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(handle, &info) == 0)
        return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : 0;
}

#else

#include <sys/ioctl.h>

int terminal_columns(std::FILE* stream) {
    struct winsize size {};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

#endif
