// The command-line driver: prints the banner, opens and measures the input, runs the search and
// decides the exit status.
#include "driver/cabdump.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "input/input_file.h"
#include "output/output.h"
#include "output/progress.h"
#include "output/terminal.h"
#include "platform/platform.h"
#include "search/scanner.h"

namespace {

// Output that could not be written must not look like success (standard output on a full disk, or
// a closed pipe when SIGPIPE is ignored).
int finish(int status) {
    flush_output();
    if (std::ferror(stdout)) {
        const int error = output_error();
        hide_progress();
        std::fprintf(stderr, "cabdump: write error: %s\n", error != 0 ? std::strerror(error) : "write failed");
        return 1;
    }
    return status;
}

void close_input() {
    std::fclose(input.stream);
    input.stream = nullptr;
}

int run(int argc, char** argv, const run_settings& settings) {
    begin_output();
    terminals = find_terminals();
    std::printf("cabdump " CABDUMP_VERSION " - Microsoft Cabinet structure lister\n");
    if (argc < 2) {
        // With no invocation name at all (an empty argument vector, which some systems turn into
        // one empty name), the tool calls itself by its own name.
        const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
        std::printf("Usage: %s <file.cab>\n", named ? argv[0] : "cabdump");
        return finish(1);
    }
    // There are no options: the first argument is the path, even "-" or "--help".
    input = input_file{};
    input.path = argv[1];
    input.reads = settings.reads;

    int error = 0;
    input.stream = open_input(input.path, error);
    if (input.stream == nullptr) {
        // No memory for the stream (fdopen's) is the run's failure, not the file's: reported as
        // every other lack of memory is.
        if (error == ENOMEM) {
            report_out_of_memory();
            return finish(1);
        }
        report_io_failure(error);
        return finish(1);
    }
    input.identity = identify_file(input.stream);
    if (!seek_input(0, seek_origin::from_end)) {
        close_input();
        return finish(1);
    }
    input.length = input.position;
    if (!seek_input(0, seek_origin::from_start)) {
        close_input();
        return finish(1);
    }
    std::printf("Examining file \"");
    write_shown(stdout, input.path, terminals.output);
    std::printf("\" (%" PRId64 " bytes)...\n", input.length);

    // A search that stops at a failed read or seek has left part of the file unexamined. Failures
    // inside a listing (a truncated cabinet) are the file's, not the run's, and keep status 0.
    // A long search shows how far it has got while standard error is a terminal; the line is gone
    // again when the search ends.
    start_progress(input.length, terminals.errors, settings.progress_delay_ms);
    const bool searched = settings.search_file(settings.search);
    stop_progress();
    close_input();
    return finish(searched ? 0 : 1);
}

}  // namespace

int run_cabdump(int argc, char** argv, const run_settings& settings) {
    try {
        return run(argc, argv, settings);
    } catch (const std::bad_alloc&) {
        // The search allocates what it needs up front and says so itself; this is the net under
        // the C++ runtime's own allocations (a thread's start, say).
        stop_progress();
        if (input.stream != nullptr)
            close_input();
        report_out_of_memory();
        return 1;
    }
}
