// Entry point of the web page's module (the wasm build only): one run, one search of the path
// given, that writes the text listing on standard output exactly as cabdump does and, when the
// page's worker has opened a third stream (descriptor 3) for it, the same findings as JSON Lines
// records there, exactly as cabdump-json writes them for that path. Without that stream it is
// cabdump.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "driver/entry.h"
#include "output/json_listing.h"
#include "output/sink.h"
#include "output/text_listing.h"

namespace {

constexpr int RECORDS_DESCRIPTOR = 3;

int run_page(int argc, char** argv, const run_settings& settings, const run_seams& seams) {
    text_listing text;
    std::FILE* records_stream =
        fcntl(RECORDS_DESCRIPTOR, F_GETFD) == -1 ? nullptr : fdopen(RECORDS_DESCRIPTOR, "w");
    if (records_stream == nullptr)
        return run_with_sink(argc, argv, text, settings, seams);
    // Buffered as standard output is: the worker flushes both whenever it posts what came.
    static char records_buffer[1 << 16];
    std::setvbuf(records_stream, records_buffer, _IOFBF, sizeof records_buffer);
    json_listing records(records_stream);
    sink_pair both(text, records);
    const int status = run_with_sink(argc, argv, both, settings, seams);
    std::fclose(records_stream);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return enter(argc, argv, run_page);
}
