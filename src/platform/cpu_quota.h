// The CPU quota that Linux control groups put on a process: a container limited to one CPU may
// still see every CPU of its host in its affinity mask. Elsewhere there is no quota (0).
#pragma once

#include <string>

// The limit set in one control group folder: cgroup v2's cpu.max ("max 100000" for none,
// "150000 100000" for 1.5 CPUs), else cgroup v1's cpu.cfs_quota_us (-1 for none) over
// cpu.cfs_period_us. Returns the number of CPUs rounded up (a quota below one period gives 1), or
// 0 when there is no limit or the files are missing, unreadable or malformed. Never throws.
int cgroup_folder_cpu_quota(const std::string& folder);

// The limit on this process: its control groups from proc/self/cgroup (the v2 group and the v1
// group of the cpu controller), where they are mounted from proc/self/mountinfo, and the smallest
// limit of the folders from the process's group up to the mount's root, since a parent's limit
// binds its children. `root` stands for "/" (tests give a folder with a made-up tree). Returns 0
// when there is no limit or it cannot be found. Never throws.
int process_cpu_quota(const std::string& root = "/");
