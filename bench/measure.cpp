// Runs a command with its standard output and standard error on /dev/null and prints its wall time in seconds, its
// peak resident memory in KiB and the processor time it used (user and system, every thread) in seconds:
// "SECONDS KIB CPU_SECONDS". Usage: measure [--drop FILE] COMMAND [ARGUMENTS...]
// With --drop, FILE's pages are first dropped from the page cache (a cold read); if most of them stay
// resident (a file system such as tmpfs, where dropping does nothing), it prints "cannot-drop" and
// exits with status 3 without running the command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// Drops the file's cached pages and returns the share of them still resident, or -1 on failure.
double drop_pages(const char* path) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_size == 0) {
        close(fd);
        return -1;
    }
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    const std::size_t size = static_cast<std::size_t>(info.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return -1;
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident((size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
    double share = -1;
    if (mincore(map, size, resident.data()) == 0) {
        const auto count = std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
        share = static_cast<double>(count) / static_cast<double>(resident.size());
    }
    munmap(map, size);
    return share;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--drop") == 0) {
        const double left = drop_pages(argv[2]);
        if (left < 0 || left > 0.1) {
            std::printf("cannot-drop\n");
            return 3;
        }
        first = 3;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [--drop FILE] COMMAND [ARGUMENTS...]\n", argc > 0 ? argv[0] : "measure");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[first], &actions, nullptr, argv + first, environ) != 0) {
        std::perror(argv[first]);
        return 1;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) {
        std::perror("wait4");
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto in_seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    std::printf("%.6f %ld %.6f\n", seconds, usage.ru_maxrss, in_seconds(usage.ru_utime) + in_seconds(usage.ru_stime));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
