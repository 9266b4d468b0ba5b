// What one run of the tool has: the input with its read window, standard output and its first
// error, standard error, the progress line, and the form its findings take. The driver makes one
// for each run and hands it down to the search and the listing; nothing below the driver holds any
// of it elsewhere, so two runs in one process (tests, fuzzing) never meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "input/byte_source.h"
#include "output/output.h"
#include "output/progress.h"
#include "output/sink.h"
#include "platform/platform.h"

// Small reads are served from the read window, refilled a window at a time.
constexpr std::size_t READ_WINDOW_SIZE = 65536;

// The one open input.
struct input_file {
    const char* path = nullptr;     // as given on the command line; shown in every report
    byte_source* source = nullptr;  // the open file, or a stand-in in front of it
    std::int64_t length = 0;        // measured once, before the search starts
    // The file's length and modification time when it was measured: a change in either while the
    // file is examined means the listing may show bytes that are no longer there.
    file_identity identity;
    // A read found the file shorter than it measured; the report has been written.
    bool cut_short = false;
    // Reads of the file made through read_on so far.
    std::uint64_t read_count = 0;
    // Where the next read starts. Seeks only move it; the file is read when a read needs bytes
    // that the window does not hold.
    std::int64_t position = 0;
    // File bytes [window_start, window_start + window_size) are held in `window`, so that small
    // records, names read ahead and seeks back over them cost no system call.
    std::int64_t window_start = 0;
    std::size_t window_size = 0;
    alignas(64) unsigned char window[READ_WINDOW_SIZE];
};

struct error_stream {
    std::FILE* stream = stderr;
    bool terminal = false;  // a terminal: control characters in the path are shown as '?'
};

struct run_context {
    input_file input;
    output_state output;
    error_stream errors;
    progress_line progress;
    listing_sink* sink = nullptr;  // where the run's findings go: the text listing, or its records
};

// Writes one report on standard error, "SUBJECT: REASON DETAIL" and a line end, with the subject
// shown as names are (see write_shown). The progress line is erased and standard output flushed
// first, so that the report stands on a line of its own right behind the lines that led to it.
// Every failure the tool reports goes through here, once.
// The run's form gets the report as a record first; `at` is the input's position for a failed read
// or seek, else -1.
void report(run_context& run, const char* subject, const char* reason, const char* detail = "",
            std::int64_t at = -1);

// "cabdump: out of memory": the run had no memory for what it needed.
void report_out_of_memory(run_context& run);
