// POSIX and Windows versions of the platform calls.
#include "driver/platform.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <windows.h>

#include <string>

namespace {

// Command-line paths travel through the tool as UTF-8 and are turned back into UTF-16 to open.
// Returns an empty string when the path is not valid UTF-8.
std::wstring widen(const char* path) {
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (size <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), size);
    wide.resize(static_cast<std::size_t>(size - 1));
    return wide;
}

}  // namespace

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
    if (stream != nullptr)
        std::setvbuf(stream, nullptr, _IONBF, 0);  // the input keeps its own read window
    return stream;
}

#endif
