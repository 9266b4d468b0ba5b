// The progress line: while a long search runs with standard error at a terminal, one line on
// standard error says how far it has got, rewritten in place a few times a second, e.g.
//
//     cabdump: 12.3 of 20.0 GiB (61%), 1.4 GiB/s, 6 s left
//
// It is erased before anything else is written while it is shown, and when the search ends, so
// that the screen ends exactly as it would without it. With standard error not a terminal nothing
// of it is ever written. Everything here runs on the search's own thread.
#pragma once

#include <cstdint>
#include <string>

// The text of the line for a search at `position` of `length` bytes, `bytes_per_second` fast
// (negative: not known yet) with `seconds_left` to go (negative: not known), for a terminal of
// `width` columns. The text takes at most width - 1 columns, so that no terminal wraps it: the
// longest of these forms that fits, or an empty text when not even the percentage does:
//     cabdump: P of L UNIT (N%), RATE, T left
//     cabdump: P of L UNIT (N%), RATE
//     cabdump: P of L UNIT (N%)
//     cabdump: N%
//     N%
// The percentage is rounded down, so that 100% means done; a file of no bytes is 100% done.
std::string format_progress(std::int64_t position, std::int64_t length, double bytes_per_second,
                            double seconds_left, int width);

// Starts watching a search of `length` bytes. Nothing is ever drawn unless `terminal` (standard
// error is a terminal); then the first draw comes with the first note at least `delay_ms` after
// this call. Before each draw, standard output is flushed, so that its lines come first.
void start_progress(std::int64_t length, bool terminal, int delay_ms);

// The search has examined the file up to `position`. Called once per block: it reads the clock
// only every few calls and draws at most a few times a second.
void note_progress(std::int64_t position);

// Erases the line if it is shown; the next note that is due draws it again. Called before anything
// else is written to standard output or standard error.
void hide_progress();

// Erases the line if it is shown, and draws no more until the next start.
void stop_progress();
