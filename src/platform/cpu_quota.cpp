// Control group CPU quotas, read from the files Linux shows them in. Every file may be missing,
// unreadable or hold anything at all: what does not read as a limit is no limit.
#include "platform/cpu_quota.h"

#if defined(__linux__)

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

// No file read here is anywhere near this long; a longer one is not what it should be.
constexpr std::size_t MAX_FILE_SIZE = std::size_t(4) << 20;

// The file's contents, or false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    text.clear();
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < MAX_FILE_SIZE)
        text.append(buffer, got);
    const bool failed = std::ferror(file) != 0 || text.size() >= MAX_FILE_SIZE;
    std::fclose(file);
    return !failed;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The words of `text`, split at white space.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> found;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at]))
            ++at;
        const std::size_t start = at;
        while (at < text.size() && !is_space(text[at]))
            ++at;
        if (at > start)
            found.push_back(text.substr(start, at - start));
    }
    return found;
}

// The lines of `text`, without their line ends.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> found;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        found.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return found;
}

// A number of decimal digits only, without sign, that fits in 64 bits.
bool parse_count(std::string_view word, std::uint64_t& value) {
    const char* const end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    return !word.empty() && error == std::errc() && stop == end;
}

// Whether `item` is one of the comma-separated items of `list`.
bool has_item(std::string_view list, std::string_view item) {
    while (true) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == item)
            return true;
        if (comma == std::string_view::npos)
            return false;
        list = list.substr(comma + 1);
    }
}

// The CPUs that `quota` microseconds of every `period` amount to, rounded up; 0 for values no
// limit can have.
int cpus_for(std::uint64_t quota, std::uint64_t period) {
    if (quota == 0 || period == 0)
        return 0;
    const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return cpus > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(cpus);
}

int folder_quota(const std::string& folder) {
    std::string text;
    std::uint64_t quota = 0;
    std::uint64_t period = 0;
    if (read_file(folder + "/cpu.max", text)) {  // cgroup v2
        const std::vector<std::string_view> fields = words(text);
        if (fields.size() != 2 || !parse_count(fields[0], quota) || !parse_count(fields[1], period))
            return 0;  // "max" too: no limit
        return cpus_for(quota, period);
    }
    std::string period_text;  // cgroup v1
    if (!read_file(folder + "/cpu.cfs_quota_us", text) || !read_file(folder + "/cpu.cfs_period_us", period_text))
        return 0;
    const std::vector<std::string_view> quota_fields = words(text);
    const std::vector<std::string_view> period_fields = words(period_text);
    if (quota_fields.size() != 1 || period_fields.size() != 1 || !parse_count(quota_fields[0], quota) ||
        !parse_count(period_fields[0], period))
        return 0;  // -1 too: no limit
    return cpus_for(quota, period);
}

// The process's group in a hierarchy: cgroup v2's, or that of the v1 hierarchy with the cpu
// controller.
struct control_group {
    bool v2 = false;
    std::string path;  // from the hierarchy's root (as this process sees it), starting with '/'
};

// From proc/self/cgroup: "0::/path" for v2, "N:cpu,cpuacct:/path" for v1.
std::vector<control_group> process_groups(std::string_view text) {
    std::vector<control_group> groups;
    for (const std::string_view line : lines(text)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);  // may hold colons itself
        if (path.empty() || path.front() != '/')
            continue;
        if (id == "0" && controllers.empty())
            groups.push_back({true, std::string(path)});
        else if (has_item(controllers, "cpu"))
            groups.push_back({false, std::string(path)});
    }
    return groups;
}

// A mountinfo field with its octal escapes ("\040" for a space) decoded.
std::string unescape(std::string_view field) {
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && field.size() - at > 3) {
            const char a = field[at + 1];
            const char b = field[at + 2];
            const char c = field[at + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                text.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                at += 3;
                continue;
            }
        }
        text.push_back(field[at]);
    }
    return text;
}

struct cgroup_mount {
    bool v2 = false;
    std::string root;   // the hierarchy's folder that is mounted, as this process sees it
    std::string point;  // where
};

// From proc/self/mountinfo: "id parent major:minor root point options [optional...] - type source
// super-options", the cgroup2 mounts and the cgroup (v1) mounts with the cpu controller.
std::vector<cgroup_mount> cgroup_mounts(std::string_view text) {
    std::vector<cgroup_mount> mounts;
    for (const std::string_view line : lines(text)) {
        const std::vector<std::string_view> fields = words(line);
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (dash + 3 >= fields.size())
            continue;
        const std::string_view type = fields[dash + 1];
        const bool v2 = type == "cgroup2";
        if (!v2 && !(type == "cgroup" && has_item(fields[dash + 3], "cpu")))
            continue;
        cgroup_mount mount{v2, unescape(fields[3]), unescape(fields[4])};
        if (mount.root.empty() || mount.root.front() != '/' || mount.point.empty() || mount.point.front() != '/')
            continue;
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

// The group's folder as a path from the mount point ("" for the mount point itself), or false
// when the mount does not show it or the path steps outside with "..".
bool path_below(std::string_view group, std::string_view mount_root, std::string& relative) {
    while (mount_root.size() > 1 && mount_root.back() == '/')
        mount_root.remove_suffix(1);
    if (mount_root != "/") {
        if (group.substr(0, mount_root.size()) != mount_root ||
            (group.size() > mount_root.size() && group[mount_root.size()] != '/'))
            return false;
        group.remove_prefix(mount_root.size());
    }
    relative.clear();
    std::string_view rest = group;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return false;
        if (!relative.empty())
            relative += '/';
        relative += part;
    }
    return true;
}

// The smallest limit of the folders from the mount point's `relative` folder up to the mount point.
int smallest_on_way_up(const std::string& mount_point, std::string relative) {
    int smallest = 0;
    while (true) {
        std::string folder = mount_point;
        if (!relative.empty())
            folder.append("/").append(relative);
        const int quota = folder_quota(folder);
        if (quota > 0 && (smallest == 0 || quota < smallest))
            smallest = quota;
        if (relative.empty())
            return smallest;
        const std::size_t slash = relative.rfind('/');
        relative.resize(slash == std::string::npos ? 0 : slash);
    }
}

int find_process_quota(std::string root) {
    while (!root.empty() && root.back() == '/')
        root.pop_back();  // "/" becomes "", to put in front of absolute paths
    std::string text;
    if (!read_file(root + "/proc/self/cgroup", text))
        return 0;
    const std::vector<control_group> groups = process_groups(text);
    if (groups.empty() || !read_file(root + "/proc/self/mountinfo", text))
        return 0;
    const std::vector<cgroup_mount> mounts = cgroup_mounts(text);
    int smallest = 0;
    const auto take = [&smallest](int quota) {
        if (quota > 0 && (smallest == 0 || quota < smallest))
            smallest = quota;
    };
    for (const control_group& group : groups) {
        bool shown = false;
        std::string relative;
        for (const cgroup_mount& mount : mounts) {
            if (mount.v2 == group.v2 && path_below(group.path, mount.root, relative)) {
                take(smallest_on_way_up(root + mount.point, relative));
                shown = true;
            }
        }
        if (shown || group.path != "/")
            continue;
        // In a container the process's group can read "/" (the root of its own cgroup namespace)
        // while the mount's root names the container's group from outside: the mount point is
        // then the process's own folder.
        const auto own = std::find_if(mounts.begin(), mounts.end(),
                                      [&](const cgroup_mount& mount) { return mount.v2 == group.v2; });
        if (own != mounts.end())
            take(folder_quota(root + own->point));
    }
    return smallest;
}

}  // namespace

int cgroup_folder_cpu_quota(const std::string& folder) {
    try {
        return folder_quota(folder);
    } catch (...) {
        return 0;  // out of memory: no limit known
    }
}

int process_cpu_quota(const std::string& root) {
    try {
        return find_process_quota(root);
    } catch (...) {
        return 0;
    }
}

#else

int cgroup_folder_cpu_quota(const std::string&) {
    return 0;
}

int process_cpu_quota(const std::string&) {
    return 0;
}

#endif
