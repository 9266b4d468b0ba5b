// Control group CPU quotas, read from made-up trees: proc/self/cgroup, proc/self/mountinfo and the
// cgroup folders under a temporary folder that stands for "/".
#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cpu_quota.h"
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

const std::string V2_MOUNT = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
const std::string V1_MOUNTS =
    "30 23 0:26 / /sys/fs/cgroup ro,nosuid,nodev,noexec shared:4 - tmpfs tmpfs ro,mode=755\n"
    "33 30 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid,nodev,noexec,relatime shared:8 - cgroup cgroup rw,cpu,cpuacct\n"
    "34 30 0:30 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:9 - cgroup cgroup rw,memory\n";

}  // namespace

TEST(CpuQuota, OneFolder) {
#if !defined(__linux__)
    GTEST_SKIP() << "control groups are Linux's";
#endif
    const struct {
        const char* what;
        tree files;  // in the folder
        int cpus;
    } cases[] = {
        {"v2, no limit", {{"cpu.max", "max 100000\n"}}, 0},
        {"v2, one CPU", {{"cpu.max", "100000 100000\n"}}, 1},
        {"v2, 1.5 CPUs round up", {{"cpu.max", "150000 100000\n"}}, 2},
        {"v2, below one period", {{"cpu.max", "1000 100000\n"}}, 1},
        {"v2, four CPUs", {{"cpu.max", "400000 100000"}}, 4},
        {"v2, zero period", {{"cpu.max", "100000 0\n"}}, 0},
        {"v2, zero quota", {{"cpu.max", "0 100000\n"}}, 0},
        {"v2, negative quota", {{"cpu.max", "-100000 100000\n"}}, 0},
        {"v2, empty file", {{"cpu.max", ""}}, 0},
        {"v2, one word", {{"cpu.max", "100000\n"}}, 0},
        {"v2, three words", {{"cpu.max", "100000 100000 1\n"}}, 0},
        {"v2, not numbers", {{"cpu.max", "lots often\n"}}, 0},
        {"v2, number then letters", {{"cpu.max", "100000x 100000\n"}}, 0},
        {"v2, plus sign", {{"cpu.max", "+100000 100000\n"}}, 0},
        {"v2, beyond 64 bits", {{"cpu.max", "99999999999999999999999 100000\n"}}, 0},
        {"v2, huge but within 64 bits", {{"cpu.max", "18446744073709551615 1\n"}}, 2147483647},
        {"v2, binary junk", {{"cpu.max", std::string("\0\xff\x01 \x80", 5)}}, 0},
        {"v1, no limit", {{"cpu.cfs_quota_us", "-1\n"}, {"cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1, two CPUs", {{"cpu.cfs_quota_us", "200000\n"}, {"cpu.cfs_period_us", "100000\n"}}, 2},
        {"v1, 2.1 CPUs round up", {{"cpu.cfs_quota_us", "210000\n"}, {"cpu.cfs_period_us", "100000\n"}}, 3},
        {"v1, other negative", {{"cpu.cfs_quota_us", "-5\n"}, {"cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1, zero period", {{"cpu.cfs_quota_us", "50000\n"}, {"cpu.cfs_period_us", "0\n"}}, 0},
        {"v1, no period file", {{"cpu.cfs_quota_us", "50000\n"}}, 0},
        {"v1, empty quota file", {{"cpu.cfs_quota_us", ""}, {"cpu.cfs_period_us", "100000\n"}}, 0},
        {"no files", {{"cpu.weight", "100\n"}}, 0},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = make_tree("folder-" + std::to_string(index++), c.files);
        EXPECT_EQ(cgroup_folder_cpu_quota(folder), c.cpus);
    }
    EXPECT_EQ(cgroup_folder_cpu_quota(temp_path("cpu-quota-no-such-folder")), 0);
}

TEST(CpuQuota, ThisProcess) {
#if !defined(__linux__)
    GTEST_SKIP() << "control groups are Linux's";
#endif
    const struct {
        const char* what;
        tree files;  // from the root
        int cpus;
    } cases[] = {
        {"v2, limited",
         {{"proc/self/cgroup", "0::/app.slice/job\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/app.slice/job/cpu.max", "150000 100000\n"}},
         2},
        {"v2, no limit anywhere",
         {{"proc/self/cgroup", "0::/app.slice/job\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/app.slice/job/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/app.slice/cpu.max", "max 100000\n"}},
         0},
        {"v2, a parent is stricter",
         {{"proc/self/cgroup", "0::/app.slice/job/step\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/app.slice/job/step/cpu.max", "800000 100000\n"},
          {"sys/fs/cgroup/app.slice/job/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/app.slice/cpu.max", "300000 100000\n"}},
         3},
        {"v2, the child is stricter",
         {{"proc/self/cgroup", "0::/app.slice/job\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/app.slice/job/cpu.max", "50000 100000\n"},
          {"sys/fs/cgroup/app.slice/cpu.max", "300000 100000\n"}},
         1},
        {"v2, a limit above the mount's root does not count",
         {{"proc/self/cgroup", "0::/job\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/job/cpu.max", "max 100000\n"},
          {"sys/fs/cpu.max", "100000 100000\n"}},
         0},
        {"v1, cpu,cpuacct",
         {{"proc/self/cgroup", "5:memory:/docker/abc\n3:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n"},
          {"proc/self/mountinfo", V1_MOUNTS},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1, unlimited",
         {{"proc/self/cgroup", "3:cpu,cpuacct:/docker/abc\n"},
          {"proc/self/mountinfo", V1_MOUNTS},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1, the controller's limit only",
         {{"proc/self/cgroup", "4:memory:/a\n3:cpu,cpuacct:/b\n"},
          {"proc/self/mountinfo", V1_MOUNTS},
          {"sys/fs/cgroup/memory/a/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/memory/a/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1, cpuacct alone is not cpu",
         {{"proc/self/cgroup", "3:cpuacct:/b\n"},
          {"proc/self/mountinfo", "33 30 0:29 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup rw,cpuacct\n"},
          {"sys/fs/cgroup/cpuacct/b/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpuacct/b/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 and v2 together, the smaller",
         {{"proc/self/cgroup", "3:cpu:/x\n0::/y\n"},
          {"proc/self/mountinfo",
           "33 30 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
           "34 30 0:30 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "400000\n"},
          {"sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/unified/y/cpu.max", "200000 100000\n"}},
         2},
        {"container: the group reads / and the mount's root is the container's group",
         {{"proc/self/cgroup", "0::/\n"},
          {"proc/self/mountinfo",
           "1200 1190 0:26 /kubepods/pod1/c1 /sys/fs/cgroup ro,nosuid - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         1},
        {"container, v1: the group and the mount's root both name the container's group",
         {{"proc/self/cgroup", "3:cpu,cpuacct:/docker/abc\n"},
          {"proc/self/mountinfo",
           "1201 1190 0:29 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         1},
        {"container, a group below the mount's root",
         {{"proc/self/cgroup", "0::/docker/abc/worker\n"},
          {"proc/self/mountinfo", "1200 1190 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/worker/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"a mount that shows another group",
         {{"proc/self/cgroup", "0::/mine\n"},
          {"proc/self/mountinfo", "1200 1190 0:26 /theirs /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
        {"a mount point with an escaped space",
         {{"proc/self/cgroup", "0::/job\n"},
          {"proc/self/mountinfo", "30 23 0:26 / /sys/fs/my\\040cgroups rw - cgroup2 cgroup2 rw\n"},
          {"sys/fs/my cgroups/job/cpu.max", "300000 100000\n"}},
         3},
        {"a group path that climbs out",
         {{"proc/self/cgroup", "0::/../outside\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/outside/cpu.max", "100000 100000\n"}},
         0},
        {"no proc/self/cgroup",
         {{"proc/self/mountinfo", V2_MOUNT}, {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
        {"no proc/self/mountinfo",
         {{"proc/self/cgroup", "0::/job\n"}, {"sys/fs/cgroup/job/cpu.max", "100000 100000\n"}},
         0},
        {"no cgroup mount",
         {{"proc/self/cgroup", "0::/job\n"},
          {"proc/self/mountinfo", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"},
          {"sys/fs/cgroup/job/cpu.max", "100000 100000\n"}},
         0},
        {"no cpu.max in the group",
         {{"proc/self/cgroup", "0::/job\n"}, {"proc/self/mountinfo", V2_MOUNT}, {"sys/fs/cgroup/job/cpu.weight", "100\n"}},
         0},
        {"garbage in both proc files",
         {{"proc/self/cgroup", "::::\n0:\n:\n\n0::\nx\n0::/\n"},
          {"proc/self/mountinfo", "- - - -\n1 2 3\n- cgroup2\n1 2 3 4 5 6 - cgroup2\n"},
          {"sys/fs/cgroup/cpu.max", "100000 100000\n"}},
         0},
        {"garbage in cpu.max, a sound limit above it",
         {{"proc/self/cgroup", "0::/a/b\n"},
          {"proc/self/mountinfo", V2_MOUNT},
          {"sys/fs/cgroup/a/b/cpu.max", "-1 -1\n"},
          {"sys/fs/cgroup/a/cpu.max", "120000 100000\n"}},
         2},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = make_tree("tree-" + std::to_string(index++), c.files);
        EXPECT_EQ(process_cpu_quota(root), c.cpus);
        EXPECT_EQ(process_cpu_quota(root + "/"), c.cpus);
    }
}
