// What the programs' entry points share: the arguments as the driver takes them (UTF-8 on Windows)
// and standard output buffered for a long listing.
#pragma once

#include "driver/cabdump.h"

using program_run = int (*)(int argc, char** argv, const run_settings& settings, const run_seams& seams);

#ifdef _WIN32
// The arguments arrive as UTF-16 and are handed on as UTF-8 (the first path is still opened as it
// arrived), and standard output and standard error are put in binary mode so that lines end in LF
// as everywhere else.
int enter(int argc, wchar_t** wargv, program_run run);
#else
// `buffered`: standard output fully buffered in large blocks when not on a terminal (the text
// listing writes an entry at a time); otherwise unbuffered, for a form that gathers its own large
// writes, which the stream then passes on without copying them.
int enter(int argc, char** argv, program_run run, bool buffered = true);
#endif
