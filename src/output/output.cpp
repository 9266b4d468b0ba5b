// The state of standard output for one run.
#include "output/output.h"

#include <cerrno>

void begin_output(output_state& output) {
    output.first_error = 0;
    std::clearerr(output.stream);
}

void flush_output(output_state& output) {
    if (std::fflush(output.stream) != 0 && output.first_error == 0)
        output.first_error = errno;
}

bool output_failed(output_state& output) {
    if (std::ferror(output.stream) == 0)
        return false;
    // Asked right after the print that failed, errno still holds that write's reason.
    if (output.first_error == 0)
        output.first_error = errno;
    return true;
}
