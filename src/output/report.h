// Failure reports: one line on standard error for each failure, in the words the tool uses for it.
#pragma once

#include <cstdio>

#include "output/output.h"
#include "output/progress.h"
#include "output/sink.h"

struct error_stream {
    std::FILE* stream = stderr;
    bool terminal = false;  // a terminal: control characters in the path are shown as '?'
};

// Writes "SUBJECT: REASON DETAIL" and a line end on standard error, with the subject shown as names
// are (see write_shown). The run's form (`sink`, when there is one) gets the report as a record
// first; the progress line is erased and standard output flushed before the line is written, so
// that it stands on a line of its own right behind the lines that led to it.
void write_report(progress_line& progress, output_state& output, const error_stream& errors, listing_sink* sink,
                  const report_record& record);
