// The tool as the tests need it to show its progress line: drawn from the search's first chunk on,
// instead of after a second, so that even a short search at a terminal draws it. Otherwise it is
// the tool's own main(): standard output fully buffered unless it is a terminal.
//
// With CABDUMP_PROBE_PAUSE_MS set, the search also reads the file in chunks of the smallest size
// and waits that many milliseconds before each, so that a search of a small file lasts as long as
// a test needs it to (one that sends a signal while the line is shown).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "driver/cabdump.h"

namespace {

class paused_fetches final : public search_observer {
public:
    explicit paused_fetches(int pause_ms) : pause_(pause_ms) {}
    void before_fetch(std::int64_t) override { std::this_thread::sleep_for(pause_); }

private:
    std::chrono::milliseconds pause_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!isatty(STDOUT_FILENO)) {
        static char output_buffer[1 << 16];
        std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    }
    run_settings settings;
    run_seams seams;
    seams.progress_delay_ms = 0;
    const char* pause = std::getenv("CABDUMP_PROBE_PAUSE_MS");
    paused_fetches paused(pause != nullptr ? std::atoi(pause) : 0);
    if (pause != nullptr) {
        settings.search.chunk_size = MIN_CHUNK_SIZE;
        seams.search.observer = &paused;
    }
    return run_cabdump(argc, argv, settings, seams);
}
