// The command-line driver: banner, argument, open and measure, search, exit status.
#pragma once

// Runs the tool on argv[1] as main() would and returns the exit status. Paths are UTF-8 on
// Windows (main converts them); elsewhere they are passed through untouched.
int run_cabdump(int argc, char** argv);
