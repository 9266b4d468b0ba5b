// The command-line driver: banner, argument, open and measure, search, exit status.
#pragma once

#include "input/byte_source.h"
#include "input/run_context.h"
#include "output/sink.h"
#include "search/scanner.h"

// How the tool runs. The tool itself passes the defaults: it has no options, environment
// variables or settings files; the benchmarks force the search's path through these.
struct run_settings {
    search_settings search;
};

// A stand-in put in front of the opened file, through which the run reads it instead.
class read_stand_in : public byte_source {
public:
    // Called by the driver once the file is open, before the first read; `file` outlives the run.
    virtual void put_in_front_of(byte_source& file) = 0;
};

// What only tests and fuzzing hand in: reads that fail or change the file, the search's knobs, a
// reference search to hold the tool's against, the progress line's delay, and the streams the run
// writes to.
struct run_seams {
    read_stand_in* reads = nullptr;
    search_knobs search;
    bool (*search_file)(run_context& run, const search_settings& settings, const search_knobs& knobs) =
        scan_for_cabinets;
    int progress_delay_ms = 1000;  // a search's running time before its progress line is first drawn
    std::FILE* output = stdout;
    std::FILE* errors = stderr;
};

// Runs the tool on argv[1] as main() would and returns the exit status. Paths are UTF-8 on
// Windows (main converts them); elsewhere they are passed through untouched.
int run_cabdump(int argc, char** argv, const run_settings& settings = run_settings{},
                const run_seams& seams = run_seams{});

// The same run with its findings going to `sink` instead of the text listing: the banner, the usage
// line when no path is given, then argv[1] searched and listed, as `cabdump` does. A sink_pair
// (output/sink.h) makes one run write the text and the records at once.
int run_with_sink(int argc, char** argv, listing_sink& sink, const run_settings& settings = run_settings{},
                  const run_seams& seams = run_seams{});

// Runs cabdump-json on argv[1] and every path after it, in order, as JSON Lines records on standard
// output (output/json_listing.h). With no path, its usage line on standard error and status 1. The
// status is 1 if any input could not be opened, measured or searched to its end, or a write failed.
int run_cabdump_json(int argc, char** argv, const run_settings& settings = run_settings{},
                     const run_seams& seams = run_seams{});
