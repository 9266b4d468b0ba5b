// The command-line driver: prints the banner, opens and measures the input, runs the search and
// decides the exit status.
#include "driver/cabdump.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "input/input_file.h"
#include "output/output.h"
#include "output/progress.h"
#include "output/terminal.h"
#include "platform/platform.h"

namespace {

// Output that could not be written must not look like success (standard output on a full disk, or
// a closed pipe when SIGPIPE is ignored).
int finish(run_context& run, int status) {
    flush_output(run.output);
    if (std::ferror(run.output.stream)) {
        const int error = run.output.first_error;
        report(run, "cabdump", "write error: ", error != 0 ? std::strerror(error) : "write failed");
        return 1;
    }
    return status;
}

int run_with(run_context& run, int argc, char** argv, const run_settings& settings, const run_seams& seams,
             system_file& file) {
    run.output.stream = seams.output;
    run.errors.stream = seams.errors;
    begin_output(run.output);
    run.output.terminal = is_terminal(run.output.stream);
    run.errors.terminal = is_terminal(run.errors.stream);
    std::FILE* out = run.output.stream;
    std::fprintf(out, "cabdump " CABDUMP_VERSION " - Microsoft Cabinet structure lister\n");
    if (argc < 2) {
        // With no invocation name at all (an empty argument vector, which some systems turn into
        // one empty name), the tool calls itself by its own name.
        const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
        std::fprintf(out, "Usage: %s <file.cab>\n", named ? argv[0] : "cabdump");
        return finish(run, 1);
    }
    // There are no options: the first argument is the path, even "-" or "--help".
    input_file& input = run.input;
    input.path = argv[1];
    int error = 0;
    if (!file.open(input.path, error)) {
        // No memory for the stream (fdopen's) is the run's failure, not the file's: reported as
        // every other lack of memory is.
        if (error == ENOMEM)
            report_out_of_memory(run);
        else
            report_io_failure(run, error);
        return finish(run, 1);
    }
    input.source = &file;
    if (seams.reads != nullptr) {
        seams.reads->put_in_front_of(file);
        input.source = seams.reads;
    }
    input.identity = input.source->identity();
    if (!seek_input(run, 0, seek_origin::from_end))
        return finish(run, 1);
    input.length = input_position(run);
    if (!seek_input(run, 0, seek_origin::from_start))
        return finish(run, 1);
    std::fprintf(out, "Examining file \"");
    write_shown(out, input.path, run.output.terminal);
    std::fprintf(out, "\" (%" PRId64 " bytes)...\n", input.length);

    // A search that stops at a failed read or seek has left part of the file unexamined. Failures
    // inside a listing (a truncated cabinet) are the file's, not the run's, and keep status 0.
    // A long search shows how far it has got while standard error is a terminal; the line is gone
    // again when the search ends.
    start_progress(run.progress, run.output, run.errors.stream, run.errors.terminal, input.length,
                   seams.progress_delay_ms);
    const bool searched = seams.search_file(run, settings.search, seams.search);
    stop_progress(run.progress);
    return finish(run, searched ? 0 : 1);
}

}  // namespace

int run_cabdump(int argc, char** argv, const run_settings& settings, const run_seams& seams) {
    // The run's context and its file, both closed when the run ends, on every path.
    run_context run;
    system_file file;
    const int status = run_with(run, argc, argv, settings, seams, file);
    file.close();
    return status;
}
