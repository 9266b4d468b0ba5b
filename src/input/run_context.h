// What one run of the tool has: the input with its read window, standard output and its first
// error, standard error, the progress line, and the form its findings take. The driver makes one
// for each run and hands it down to the search and the listing; nothing below the driver holds any
// of it elsewhere, so two runs in one process (tests, fuzzing) never meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "input/input_file.h"
#include "output/output.h"
#include "output/progress.h"
#include "output/report.h"
#include "output/sink.h"

struct run_context {
    input_file input;
    output_state output;
    error_stream errors;
    progress_line progress;
    listing_sink* sink = nullptr;  // where the run's findings go: the text listing, or its records
};

// The position the next read starts at (the input's, which may differ from where the file's own
// offset stands), without a test for failure.
inline std::int64_t input_position(const run_context& run) {
    return run.input.position;
}

// Writes one report on standard error, "SUBJECT: REASON DETAIL", through the run's streams and form
// (see write_report). Every failure the tool reports goes through here, once. `at` is the input's
// position for a failed read or seek, else -1.
void report(run_context& run, const char* subject, const char* reason, const char* detail = "",
            std::int64_t at = -1);

// "cabdump: out of memory": the run had no memory for what it needed.
void report_out_of_memory(run_context& run);
