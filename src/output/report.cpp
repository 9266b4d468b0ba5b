// Failure reports on standard error.
#include "output/report.h"

#include "output/terminal.h"

void write_report(progress_line& progress, output_state& output, const error_stream& errors, listing_sink* sink,
                  const report_record& record) {
    hide_progress(progress);
    // The form's record of it comes first, and flushing then keeps the report right behind the lines
    // that led to it when both streams share a terminal or a file. Callers take errno before this
    // flush, which may fail and change it (standard output on a full disk).
    if (sink != nullptr)
        sink->report(record);
    flush_output(output);
    write_shown(errors.stream, record.subject, errors.terminal);
    std::fprintf(errors.stream, ": %s%s\n", record.reason, record.detail);
}
