// The command-line driver: banner, argument, open and measure, search, exit status.
#pragma once

#include "input/input_file.h"
#include "search/scanner.h"

// What a run may be given besides its arguments. The tool runs with the defaults; tests and fuzzing
// hand in reads that fail, search settings that make block boundaries dense, and another search to
// hold the tool's against.
struct run_settings {
    search_settings search;
    file_reads reads = system_reads();
    bool (*search_file)(const search_settings&) = scan_for_cabinets;
    int progress_delay_ms = 1000;  // a search's running time before its progress line is first drawn
};

// Runs the tool on argv[1] as main() would and returns the exit status. Paths are UTF-8 on
// Windows (main converts them); elsewhere they are passed through untouched.
int run_cabdump(int argc, char** argv, const run_settings& settings = run_settings{});
