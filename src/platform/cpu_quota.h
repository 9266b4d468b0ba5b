// The CPUs that Linux's cgroup v2 quota lets this process use: a container limited to one CPU may
// still see every CPU of its host in its affinity mask.
#pragma once

#include <string_view>

// The quota in sys/fs/cgroup/<path>/cpu.max ("max 100000" for none, "150000 100000" for 1.5 CPUs)
// of the process's group, the "0::/path" line of proc/self/cgroup, in CPUs rounded up; 0 for no
// limit, and always off Linux. `root` stands for "/" (tests give a made-up tree). Never allocates.
int process_cpu_quota(std::string_view root = "/");
