// POSIX and Windows versions of the platform calls.

// File positions are 64-bit on every system: on 32-bit ones, off_t and the calls that take it
// (fseeko, ftello, pread) are the 64-bit ones only if this comes before the first system header.
#if !defined(_WIN32) && !defined(_FILE_OFFSET_BITS)
#define _FILE_OFFSET_BITS 64
#endif

#include "platform/platform.h"

#include <algorithm>

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>

#include <thread>

std::size_t read_stream(std::FILE* stream, unsigned char* buffer, std::size_t count, int& error) {
    const std::size_t got = std::fread(buffer, 1, count, stream);
    error = got < count && std::ferror(stream) ? errno : 0;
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

int available_cpus() {
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? static_cast<int>(count) : 1;
}

bool is_terminal(std::FILE* stream) {
    DWORD mode = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool is_pipe(std::FILE* stream) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_PIPE;
}

std::FILE* open_input(const char* path, int& error) {
    const std::wstring wide = widen(path);
    if (wide.empty()) {
        error = ENOENT;
        return nullptr;
    }
    std::FILE* stream = _wfopen(wide.c_str(), L"rb");
    if (stream == nullptr) {
        error = errno;
        // A folder does not open at all (the C library says EACCES): name it as POSIX systems do.
        const DWORD attributes = error == EACCES ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            error = EISDIR;
        return nullptr;
    }
    struct _stat64 info;
    error = _fstat64(_fileno(stream), &info) != 0 ? errno : (info.st_mode & _S_IFMT) == _S_IFDIR ? EISDIR : 0;
    if (error != 0) {
        std::fclose(stream);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);  // the input keeps its own read window
    return stream;
}

bool find_data(std::FILE*, std::int64_t, std::int64_t, std::int64_t&, std::int64_t&) {
    return false;
}

file_identity identify_file(std::FILE* stream) {
    struct _stat64 info;
    if (_fstat64(_fileno(stream), &info) != 0)
        return {};
    return {static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtime), 0};
}

#else

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#endif

#include "platform/cpu_quota.h"

static_assert(sizeof(off_t) == 8, "files of 2 GiB and more need a 64-bit off_t");

int seek_stream(std::FILE* stream, std::int64_t offset, int whence) {
    return fseeko(stream, static_cast<off_t>(offset), whence);
}

std::int64_t tell_stream(std::FILE* stream) {
    return static_cast<std::int64_t>(ftello(stream));
}

std::FILE* open_input(const char* path, int& error) {
    // Without blocking: a named pipe swapped in for the file opens at once instead of waiting for a
    // writer, and is then refused for what it is.
    const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        error = errno;
        return nullptr;
    }
    struct stat info {};
    error = fstat(descriptor, &info) != 0       ? errno
            : S_ISDIR(info.st_mode)             ? EISDIR
            : S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ? ESPIPE
                                                 : 0;
    // Reads block as usual from here on (a terminal or other device waits for its bytes).
    if (error == 0 && fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    std::FILE* stream = error == 0 ? fdopen(descriptor, "rb") : nullptr;
    if (stream == nullptr) {
        if (error == 0)
            error = errno;
        close(descriptor);
        return nullptr;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);  // the input keeps its own read window
#if defined(POSIX_FADV_SEQUENTIAL)
    // A larger read-ahead by the system; only advice, so a refusal changes nothing.
    (void)posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    return stream;
}

bool find_data(std::FILE* stream, std::int64_t at, std::int64_t length, std::int64_t& data, std::int64_t& hole) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    const int descriptor = fileno(stream);
    const off_t found = lseek(descriptor, static_cast<off_t>(at), SEEK_DATA);
    if (found < 0) {
        if (errno != ENXIO)
            return false;  // not supported here
        data = hole = length;  // nothing but a hole from here to the end
        return true;
    }
    const off_t next_hole = lseek(descriptor, found, SEEK_HOLE);
    if (next_hole < 0)
        return false;
    data = std::min<std::int64_t>(found, length);
    hole = std::min<std::int64_t>(next_hole, length);
    return true;
#else
    (void)stream, (void)at, (void)length, (void)data, (void)hole;
    return false;
#endif
}

file_identity identify_file(std::FILE* stream) {
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0)
        return {};
#if defined(__APPLE__)
    const struct timespec modified = info.st_mtimespec;
#else
    const struct timespec modified = info.st_mtim;
#endif
    return {static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(modified.tv_sec),
            static_cast<std::int64_t>(modified.tv_nsec)};
}

int stream_descriptor(std::FILE* stream) {
    return fileno(stream);
}

std::size_t read_file_at(int descriptor, std::int64_t at, unsigned char* buffer, std::size_t count, int& error) {
    std::size_t got = 0;
    error = 0;
    while (got < count) {
        const ssize_t part = pread(descriptor, buffer + got, count - got, static_cast<off_t>(at) + static_cast<off_t>(got));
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
    return got;
}

bool is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

bool is_pipe(std::FILE* stream) {
    struct stat info {};
    return fstat(fileno(stream), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

int available_cpus() {
    int cpus = 0;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
#endif
    if (cpus <= 0) {  // cppcheck-suppress knownConditionTrueFalse ; set above on Linux only
        const unsigned count = std::thread::hardware_concurrency();
        cpus = count > 0 ? static_cast<int>(count) : 1;
    }
    // The quota of the process's own cgroup v2 group may allow fewer (0: no quota, as always off Linux).
    const int quota = process_cpu_quota();
    return quota > 0 ? std::min(cpus, quota) : cpus;
}

#endif

// The terminal's width, for the progress line.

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
