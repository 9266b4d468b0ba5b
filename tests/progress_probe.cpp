// The tool as the tests need it to show its progress line: drawn from the search's first chunk on,
// instead of after a second, so that even a short search at a terminal draws it. Otherwise it is
// the tool's own main(): standard output fully buffered unless it is a terminal.
#include <unistd.h>

#include <cstdio>

#include "driver/cabdump.h"

int main(int argc, char** argv) {
    if (!isatty(STDOUT_FILENO)) {
        static char output_buffer[1 << 16];
        std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    }
    run_seams seams;
    seams.progress_delay_ms = 0;
    return run_cabdump(argc, argv, run_settings{}, seams);
}
