// The command-line driver: banner, argument, open and measure, search, exit status.
#pragma once

// What a run may be given besides its arguments. The tool always runs with the defaults; tests
// change them to see at once what a long run shows.
struct run_settings {
    int progress_delay_ms = 1000;  // a search's running time before its progress line is first drawn
};

// Runs the tool on argv[1] as main() would and returns the exit status. Paths are UTF-8 on
// Windows (main converts them); elsewhere they are passed through untouched.
int run_cabdump(int argc, char** argv, const run_settings& settings = run_settings{});
