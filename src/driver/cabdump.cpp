// The command-line driver: prints the banner, opens and measures the input, runs the search and
// decides the exit status.
#include "driver/cabdump.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "driver/input_file.h"
#include "driver/platform.h"
#include "driver/terminal.h"
#include "output/progress.h"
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

}  // namespace

int run_cabdump(int argc, char** argv, const run_settings& settings) {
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

    if (const int error = check_input_path(input.path); error != 0) {
        report_io_failure(error);
        return finish(1);
    }
    input.stream = open_input(input.path);
    if (input.stream == nullptr) {
        report_io_failure(errno);
        return finish(1);
    }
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

    // A long search shows how far it has got while standard error is a terminal; the line is gone
    // again when the search ends.
    start_progress(input.length, terminals.errors, settings.progress_delay_ms, flush_output);
    // A search that stops at a failed read or seek has left part of the file unexamined. Failures
    // inside a listing (a truncated cabinet) are the file's, not the run's, and keep status 0.
    const bool searched = scan_for_cabinets();
    stop_progress();
    close_input();
    return finish(searched ? 0 : 1);
}
