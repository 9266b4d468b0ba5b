// Runs the tool (run_cabdump, as main() does) with its readers and its mapping forced from this
// program's command line, so that the benchmark can time each path the search can take, and prints
// on standard error what the search did ("threads 4, handed over 310, got itself 2, read 1073741824
// bytes, faults 0"). The tool itself has no options: this is the tests' way of forcing a path, in a
// program of its own.
// Usage: forced_run [--readers N] [--map | --read] [--bytes-read] FILE
//   --readers N   N reader threads (0: none); by default the tool's own choice
//   --map         scan the file in a mapping of it; --read: read it; by default the tool's choice
//   --bytes-read  print on standard error, on a line after the search's, the bytes the run read
//                 through system calls, every thread's (what a mapping's pages cost shows nowhere
//                 there: the system maps a whole large page of its cache at one fault, however
//                 little of it is touched)
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/cabdump.h"

namespace {

// The bytes this process has read through system calls, on every thread.
std::uint64_t bytes_read() {
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (io == nullptr)
        return 0;
    char line[128];
    std::uint64_t read = 0;
    while (std::fgets(line, sizeof line, io) != nullptr)
        if (std::strncmp(line, "rchar:", 6) == 0)
            read = std::strtoull(line + 6, nullptr, 10);
    std::fclose(io);
    return read;
}

int usage(const char* name) {
    std::fprintf(stderr, "usage: %s [--readers N] [--map | --read] [--bytes-read] FILE\n", name);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    run_settings settings;
    bool count_reads = false;
    int at = 1;
    for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
        const std::string option = argv[at];
        if (option == "--readers" && at + 1 < argc)
            settings.search.readers = std::atoi(argv[++at]);
        else if (option == "--map")
            settings.search.mapping = search_mapping::always;
        else if (option == "--read")
            settings.search.mapping = search_mapping::never;
        else if (option == "--bytes-read")
            count_reads = true;
        else
            return usage(argv[0]);
    }
    if (at + 1 != argc)
        return usage(argv[0]);
    // As main() buffers it: a listing to a file or a pipe costs few writes.
    if (!isatty(STDOUT_FILENO)) {
        static char output_buffer[1 << 16];
        std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    }
    const std::uint64_t before = bytes_read();
    char name[] = "cabdump";
    char* arguments[] = {name, argv[at], nullptr};
    search_report searched;
    run_seams seams;
    seams.search.report = &searched;
    const int status = run_cabdump(2, arguments, settings, seams);
    std::fflush(stdout);
    std::fprintf(stderr, "threads %d, handed over %llu, got itself %llu, read %llu bytes, faults %llu\n", searched.threads,
                 static_cast<unsigned long long>(searched.handed_over), static_cast<unsigned long long>(searched.got_itself),
                 static_cast<unsigned long long>(searched.bytes_read), static_cast<unsigned long long>(searched.faults));
    if (count_reads)
        std::fprintf(stderr, "%llu\n", static_cast<unsigned long long>(bytes_read() - before));
    return status;
}
