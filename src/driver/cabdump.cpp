// The command-line driver: prints the banner, opens and measures the input, runs the search and
// decides the exit status.
#include "driver/cabdump.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "input/input_file.h"
#include "output/json_listing.h"
#include "output/output.h"
#include "output/progress.h"
#include "output/text_listing.h"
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

// Binds the run's output streams and its form.
void begin_run(run_context& run, const run_seams& seams, listing_sink& sink) {
    run.output.stream = seams.output;
    run.errors.stream = seams.errors;
    begin_output(run.output);
    run.output.terminal = is_terminal(run.output.stream);
    run.errors.terminal = is_terminal(run.errors.stream);
    run.sink = &sink;
    sink.begin_run(run.output);
}

// Opens, measures, searches and lists one input; returns its status.
int examine(run_context& run, const char* path, const run_settings& settings, const run_seams& seams,
            system_file& file) {
    listing_sink& sink = *run.sink;
    input_file& input = run.input;
    input.path = path;
    sink.begin_input(path);
    int error = 0;
    if (!file.open(input.path, error)) {
        // No memory for the stream (fdopen's) is the run's failure, not the file's: reported as
        // every other lack of memory is.
        if (error == ENOMEM)
            report_out_of_memory(run);
        else
            report_io_failure(run, error);
        sink.end_input(1);
        return 1;
    }
    input.source = &file;
    if (seams.reads != nullptr) {
        seams.reads->put_in_front_of(file);
        input.source = seams.reads;
    }
    input.identity = input.source->identity();
    if (!seek_input(run, 0, seek_origin::from_end)) {
        sink.end_input(1);
        return 1;
    }
    input.length = input_position(run);
    if (!seek_input(run, 0, seek_origin::from_start)) {
        sink.end_input(1);
        return 1;
    }
    sink.examining(input.path, input.length);

    // A search that stops at a failed read or seek has left part of the file unexamined. Failures
    // inside a listing (a truncated cabinet) are the file's, not the run's, and keep status 0.
    // A long search shows how far it has got while standard error is a terminal; the line is gone
    // again when the search ends.
    start_progress(run.progress, run.output, run.errors.stream, run.errors.terminal, input.length,
                   seams.progress_delay_ms);
    const bool searched = seams.search_file(run, settings.search, seams.search);
    stop_progress(run.progress);
    const int status = searched ? 0 : 1;
    sink.end_input(status);
    return status;
}

int run_with(run_context& run, int argc, char** argv, listing_sink& sink, const run_settings& settings,
             const run_seams& seams, system_file& file) {
    begin_run(run, seams, sink);
    sink.banner();
    if (argc < 2) {
        // With no invocation name at all (an empty argument vector, which some systems turn into
        // one empty name), the tool calls itself by its own name.
        const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
        sink.usage(named ? argv[0] : "cabdump");
        return finish(run, 1);
    }
    // There are no options: the first argument is the path, even "-" or "--help".
    return finish(run, examine(run, argv[1], settings, seams, file));
}

}  // namespace

int run_with_sink(int argc, char** argv, listing_sink& sink, const run_settings& settings, const run_seams& seams) {
    // The run's context and its file, both closed when the run ends, on every path.
    run_context run;
    system_file file;
    const int status = run_with(run, argc, argv, sink, settings, seams, file);
    file.close();
    return status;
}

int run_cabdump(int argc, char** argv, const run_settings& settings, const run_seams& seams) {
    text_listing text;
    return run_with_sink(argc, argv, text, settings, seams);
}

int run_cabdump_json(int argc, char** argv, const run_settings& settings, const run_seams& seams) {
    if (argc < 2) {
        const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
        std::fprintf(seams.errors, "Usage: %s FILE...\n", named ? argv[0] : "cabdump-json");
        return 1;
    }
    json_listing records;
    int status = 0;
    // One run for each path, each with a context and a file of its own, as if each were given alone.
    for (int k = 1; k < argc; ++k) {
        run_context run;
        system_file file;
        begin_run(run, seams, records);
        const int input_status = finish(run, examine(run, argv[k], settings, seams, file));
        file.close();
        status = std::max(status, input_status);
        if (output_failed(run.output))
            break;  // reported: nothing written for the paths left could arrive
    }
    return status;
}
