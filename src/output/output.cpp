// The state of standard output for one run.
#include "output/output.h"

#include <cerrno>

#include "platform/platform.h"

namespace {

// The errno kept for a write that failed with `error`. On Windows a write to a pipe whose reader
// has gone fails with EINVAL (the system's "the pipe is being closed" has no errno of its own):
// it is the closed pipe that POSIX systems report as EPIPE, and is reported as such.
int write_error(const output_state& output, int error) {
#ifdef _WIN32
    if (error == EINVAL && is_pipe(output.stream))
        return EPIPE;
#else
    (void)output;
#endif
    return error;
}

}  // namespace

void begin_output(output_state& output) {
    output.first_error = 0;
    std::clearerr(output.stream);
}

void flush_output(output_state& output) {
    if (std::fflush(output.stream) != 0 && output.first_error == 0)
        output.first_error = write_error(output, errno);
}

bool output_failed(output_state& output) {
    if (std::ferror(output.stream) == 0)
        return false;
    // Asked right after the print that failed, errno still holds that write's reason.
    if (output.first_error == 0)
        output.first_error = write_error(output, errno);
    return true;
}
