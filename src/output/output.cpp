// The state of standard output for one run.
#include "output/output.h"

#include "output/progress.h"

#include <cerrno>
#include <cstdio>

namespace {

int first_output_error = 0;

}  // namespace

void begin_output() {
    first_output_error = 0;
    std::clearerr(stdout);
}

void flush_output() {
    if (std::fflush(stdout) != 0 && first_output_error == 0)
        first_output_error = errno;
}

int output_error() {
    return first_output_error;
}

bool output_failed() {
    if (std::ferror(stdout) == 0)
        return false;
    // Asked right after the print that failed, errno still holds that write's reason.
    if (first_output_error == 0)
        first_output_error = errno;
    return true;
}

void report_out_of_memory() {
    hide_progress();
    flush_output();
    std::fprintf(stderr, "cabdump: out of memory\n");
}
