// Standard output as the tool writes it: the listing is buffered, and the first error of a write
// is kept, so that the run can stop at once and report it at the end.
#pragma once

// Forgets the write errors of an earlier run in this process.
void begin_output();

// Flushes standard output. The errno of the first flush that failed is kept for the write error
// report at exit, since a later flush of an emptied buffer may succeed.
void flush_output();
int output_error();

// Whether a write to standard output has failed (a full disk, or a closed pipe when SIGPIPE is
// ignored): nothing more that is printed can arrive.
bool output_failed();

// Writes "cabdump: out of memory" on standard error, after what standard output holds: the run had
// no memory for what it needed (the search's buffers, the input's stream, the runtime's own).
void report_out_of_memory();
