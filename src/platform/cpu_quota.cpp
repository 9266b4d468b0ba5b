// Reads the cgroup v2 CPU quota of this process's own group into fixed buffers. What does not read
// as a limit (a file missing, unreadable, malformed or too long) is no limit: a wrong limit would
// cost the search its reader threads.
#include "platform/cpu_quota.h"

#if !defined(__linux__)
int process_cpu_quota(std::string_view) {
    return 0;  // control groups are Linux's
}
#else

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>

namespace {

// The longest path the kernel takes (PATH_MAX, with its closing zero), and far more than either
// file holds. A longer file or path is no limit, since part of one could name another group.
constexpr std::size_t BUFFER_SIZE = 4096;

// The bytes of the file `root` + `folder` + `group` + `name` in `text`; empty when the path does not
// fit, the file cannot be read or it fills the buffer. One read takes all: the kernel gives such
// files whole, and signals do not cut reads of files short.
std::string_view read_small_file(std::string_view root, const char* folder, std::string_view group, const char* name,
                                 char (&text)[BUFFER_SIZE]) {
    const auto length = [](std::string_view part) { return static_cast<int>(std::min(part.size(), BUFFER_SIZE)); };
    char path[BUFFER_SIZE];  // `group` may be in `text`: it is copied here before the read
    const int size = std::snprintf(path, sizeof path, "%.*s%s%.*s%s", length(root), root.data(), folder,
                                   length(group), group.data(), name);
    const int file = size >= 0 && size < int{BUFFER_SIZE} ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (file < 0)
        return {};
    const ssize_t got = read(file, text, BUFFER_SIZE);
    close(file);
    return std::string_view(text, got > 0 && got < ssize_t{BUFFER_SIZE} ? static_cast<std::size_t>(got) : 0);
}

// "quota period\n" in microseconds ("max period\n": no limit); a part of a CPU is a thread more.
int cpus_of(std::string_view cpu_max) {
    const char* const end = cpu_max.data() + cpu_max.size();
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    const auto first = std::from_chars(cpu_max.data(), end, quota);  // digits only, no sign
    if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ')
        return 0;
    const auto [stop, error] = std::from_chars(first.ptr + 1, end, period);
    if (error != std::errc() || !(stop == end || (*stop == '\n' && stop + 1 == end)) || quota == 0 || period == 0)
        return 0;
    return static_cast<int>(std::min<std::uint64_t>((quota - 1) / period + 1, INT_MAX));
}

}  // namespace

int process_cpu_quota(std::string_view root) {
    while (!root.empty() && root.back() == '/')
        root.remove_suffix(1);  // "/" becomes "", to put before absolute paths
    char text[BUFFER_SIZE];
    // The group is the path of the "0::/path" line, which may hold colons itself (v1 lines name
    // controllers between the colons). In a container with its own cgroup namespace it reads "/",
    // and the mount at sys/fs/cgroup shows the container's group: the same path finds its quota.
    std::string_view rest = read_small_file(root, "/proc/self/cgroup", "", "", text);
    while (!rest.empty() && !rest.starts_with("0::/"))
        rest.remove_prefix(std::min(rest.find('\n'), rest.size() - 1) + 1);  // the line and its end
    if (rest.empty())
        return 0;
    const std::string_view group = rest.substr(3, rest.find('\n') - 3);  // no line end: to the end
    return cpus_of(read_small_file(root, "/sys/fs/cgroup", group, "/cpu.max", text));
}

#endif
