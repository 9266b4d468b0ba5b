// Standard output as one run writes it: the listing is buffered, and the first error of a write is
// kept, so that the run can stop at once and report it at the end.
#pragma once

#include <cstdio>

struct output_state {
    std::FILE* stream = stdout;
    bool terminal = false;  // a terminal: control characters in names are shown as '?'
    int first_error = 0;    // the errno of the first write that failed
};

// Forgets the write errors of an earlier run in this process.
void begin_output(output_state& output);

// Flushes the stream. The errno of the first flush that failed is kept for the write error report
// at exit, since a later flush of an emptied buffer may succeed.
void flush_output(output_state& output);

// Whether a write to the stream has failed (a full disk, or a closed pipe when SIGPIPE is
// ignored): nothing more that is printed can arrive.
[[nodiscard]] bool output_failed(output_state& output);
