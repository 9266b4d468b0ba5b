// The cgroup v2 CPU quota, read from made-up trees: proc/self/cgroup and the groups' cpu.max files
// under a temporary folder that stands for "/".
#include <climits>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include <gtest/gtest.h>

#include "platform/cpu_quota.h"
#include "platform/platform.h"
#include "run_tool.h"

namespace {

using tree = std::vector<std::pair<std::string, std::string>>;  // file path from the root, contents

// Writes the files into a fresh folder and returns it.
std::string make_tree(const std::string& name, const tree& files) {
    const std::filesystem::path root = temp_path("cpu-quota-" + name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const auto& [path, contents] : files) {
        const std::filesystem::path file = root / path;
        std::filesystem::create_directories(file.parent_path());
        write_file(file.string(), bytes(contents.begin(), contents.end()));
    }
    return root.string();
}

// The kernel takes paths of up to 4095 bytes (PATH_MAX with its closing zero), and the quota's
// files are read into buffers of that size.
constexpr std::size_t LONGEST = 4095;

// A group path of `length` bytes, "/" and then names of at most 201 bytes each (NAME_MAX is 255).
std::string group_of_length(std::size_t length) {
    std::string group;
    while (group.size() + 202 < length)
        group += "/" + std::string(200, 'd');
    return group + "/" + std::string(length - group.size() - 1, 'e');
}

}  // namespace

TEST(CpuQuota, CpuMaxTexts) {
#if !defined(__linux__)
    GTEST_SKIP() << "control groups are Linux's";
#endif
    const struct {
        const char* what;
        std::string cpu_max;
        int cpus;
    } cases[] = {
        {"no limit", "max 100000\n", 0},
        {"one CPU", "100000 100000\n", 1},
        {"1.5 CPUs round up", "150000 100000\n", 2},
        {"just over two CPUs", "200001 100000\n", 3},
        {"below one period", "1000 100000\n", 1},
        {"another period", "50000 10000\n", 5},
        {"no line end", "400000 100000", 4},
        {"huge but within 64 bits", "18446744073709551615 1\n", INT_MAX},
        {"zero quota", "0 100000\n", 0},
        {"zero period", "100000 0\n", 0},
        {"negative quota", "-100000 100000\n", 0},
        {"plus sign", "+100000 100000\n", 0},
        {"quota beyond 64 bits", "99999999999999999999999 100000\n", 0},
        {"period beyond 64 bits", "100000 99999999999999999999999\n", 0},
        {"empty file", "", 0},
        {"max alone", "max\n", 0},
        {"one number", "100000\n", 0},
        {"one number, no line end", "100000", 0},
        {"no space between", "100000/100000\n", 0},
        {"three fields", "100000 100000 1\n", 0},
        {"a second line", "100000 100000\n100000 100000\n", 0},
        {"not numbers", "lots often\n", 0},
        {"number then letters", "100000x 100000\n", 0},
        {"period then letters", "100000 100000x\n", 0},
        {"space in front", " 100000 100000\n", 0},
        {"binary junk", std::string("\0\xff\x01 \x80", 5), 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = make_tree("max-" + std::to_string(index++),
                                           {{"proc/self/cgroup", "0::/job\n"}, {"sys/fs/cgroup/job/cpu.max", c.cpu_max}});
        EXPECT_EQ(process_cpu_quota(root), c.cpus);
    }
}

TEST(CpuQuota, ProcessGroup) {
#if !defined(__linux__)
    GTEST_SKIP() << "control groups are Linux's";
#endif
    // A decoy limit of one CPU where a wrong reading of proc/self/cgroup would look.
    const std::pair<std::string, std::string> decoy_root = {"sys/fs/cgroup/cpu.max", "100000 100000\n"};
    const std::pair<std::string, std::string> decoy_v1 = {"sys/fs/cgroup/a/cpu.max", "100000 100000\n"};
    const std::pair<std::string, std::string> job = {"sys/fs/cgroup/job/cpu.max", "150000 100000\n"};
    const struct {
        const char* what;
        tree files;  // from the root
        int cpus;
    } cases[] = {
        {"the v2 line among v1 lines",
         {{"proc/self/cgroup", "12:cpu,cpuacct:/a\n5:memory:/a\n0::/job\n1:name=systemd:/a\n"}, job, decoy_v1},
         2},
        {"the v2 line last, without a line end", {{"proc/self/cgroup", "1:name=systemd:/a\n0::/job"}, job, decoy_v1}, 2},
        {"blank lines first", {{"proc/self/cgroup", "\n\n0::/job\n"}, job}, 2},
        {"only v1 lines", {{"proc/self/cgroup", "12:cpu,cpuacct:/a\n1:name=systemd:/a\n"}, decoy_v1}, 0},
        {"a line that merely ends in 0::/ is not the v2 line", {{"proc/self/cgroup", "10::/a\n"}, decoy_v1}, 0},
        {"no proc/self/cgroup", {decoy_root}, 0},
        {"empty proc/self/cgroup", {{"proc/self/cgroup", ""}, decoy_root}, 0},
        {"a container's own namespace: the group reads /",
         {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "250000 100000\n"}},
         3},
        {"a container's own namespace without a limit",
         {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/cpu.max", "max 100000\n"}},
         0},
        {"the host's root group has no cpu.max", {{"proc/self/cgroup", "0::/\n"}}, 0},
        {"a group with colons in its path",
         {{"proc/self/cgroup", "3:cpu:/x:y\n0::/a:b:c\n"}, {"sys/fs/cgroup/a:b:c/cpu.max", "300000 100000\n"}},
         3},
        {"a deep group",
         {{"proc/self/cgroup", "0::/user.slice/user-1000.slice/session-2.scope\n"},
          {"sys/fs/cgroup/user.slice/user-1000.slice/session-2.scope/cpu.max", "200000 100000\n"}},
         2},
        {"no cpu.max in the group", {{"proc/self/cgroup", "0::/job\n"}, {"sys/fs/cgroup/job/cpu.weight", "100\n"}}, 0},
        {"the v2 line without a path", {{"proc/self/cgroup", "0::\n"}, decoy_root}, 0},
        {"the v2 line with a path not from the root", {{"proc/self/cgroup", "0::job\n"}, decoy_root, job}, 0},
        {"garbage", {{"proc/self/cgroup", "::::\n0:\n:\n\n0::\nx\n0:/\n"}, decoy_root}, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = make_tree("group-" + std::to_string(index++), c.files);
        EXPECT_EQ(process_cpu_quota(root), c.cpus);
        EXPECT_EQ(process_cpu_quota(root + "/"), c.cpus);
    }
}

// A file that fills the buffer, or a path too long for it, is no limit: never what a part of it says.
TEST(CpuQuota, LongFilesAndPaths) {
#if !defined(__linux__)
    GTEST_SKIP() << "control groups are Linux's";
#endif
    const std::string start = "0::/job\n";
    const std::string padding = "1:name=pad:/";  // a v1 line after the v2 line, of any length
    for (const std::size_t size : {LONGEST, LONGEST + 1, LONGEST + 1000}) {
        SCOPED_TRACE("proc/self/cgroup of " + std::to_string(size) + " bytes");
        const std::string cgroup = start + padding + std::string(size - start.size() - padding.size(), 'p');
        ASSERT_EQ(cgroup.size(), size);
        const std::string root = make_tree("long-file-" + std::to_string(size),
                                           {{"proc/self/cgroup", cgroup}, {"sys/fs/cgroup/job/cpu.max", "100000 100000\n"}});
        EXPECT_EQ(process_cpu_quota(root), size <= LONGEST ? 1 : 0);
    }
    // The whole path of cpu.max at the longest the kernel takes, and one byte longer: cut to the
    // longest, that path would name the decoy cpu.ma.
    for (const std::size_t length : {LONGEST, LONGEST + 1}) {
        SCOPED_TRACE("a path of " + std::to_string(length) + " bytes");
        const std::string root = temp_path("cpu-quota-long-path-" + std::to_string(length));
        const std::string group = group_of_length(length - root.size() - std::string("/sys/fs/cgroup/cpu.max").size());
        const std::string folder = "sys/fs/cgroup" + group;
        tree files = {{"proc/self/cgroup", "0::" + group + "\n"}};
        if (length <= LONGEST)
            files.push_back({folder + "/cpu.max", "200000 100000\n"});
        else
            files.push_back({folder + "/cpu.ma", "100000 100000\n"});
        ASSERT_EQ(make_tree("long-path-" + std::to_string(length), files), root);
        ASSERT_EQ((root + "/" + folder + "/cpu.max").size(), length);
        EXPECT_EQ(process_cpu_quota(root), length <= LONGEST ? 2 : 0);
    }
}

TEST(AvailableCpus, AtLeastOneAndWithinTheAffinityMask) {
    const int cpus = available_cpus();
    EXPECT_GE(cpus, 1);
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_LE(cpus, CPU_COUNT(&set));
#endif
}
