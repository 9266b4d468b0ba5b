// The progress line: while a long search runs with standard error at a terminal, one line on
// standard error says how far it has got, rewritten in place a few times a second, e.g.
//
//     cabdump: 12.3 of 20.0 GiB (61%), 1.4 GiB/s, 6 s left
//
// It is erased before anything else is written to the terminal while it is shown, and when the
// search ends, so that the screen ends exactly as it would without it. With standard error not a
// terminal, or standard output a pipe (another program may be writing to the same terminal, as
// grep or less does at the end of `cabdump FILE | grep ...`), nothing of it is ever written.
// Everything here runs on the search's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "output/output.h"

// Room for the longest text of the line and its terminating NUL.
constexpr std::size_t PROGRESS_TEXT_SIZE = 256;

struct progress_text {
    char text[PROGRESS_TEXT_SIZE];
};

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
progress_text format_progress(std::int64_t position, std::int64_t length, double bytes_per_second,
                              double seconds_left, int width);

struct progress_line {
    std::FILE* stream = stderr;
    output_state* output = nullptr;  // standard output
    bool active = false;             // drawn at all in this run
    bool shares_screen = false;      // standard output is the terminal too
    bool shown = false;
    bool written = false;  // standard output was written to the terminal since the clock was read
    std::int64_t length = 0;
    std::int64_t position = 0;
    unsigned notes = 0;
    unsigned entries = 0;  // listed since the clock was last read for them
    // Times since the clock's epoch: a time_point's constructor is not declared noexcept.
    std::chrono::steady_clock::duration started{};
    std::chrono::steady_clock::duration next_draw{};
    std::size_t drawn = 0;  // columns of the text on the screen
};

// Starts watching a search of `length` bytes. Nothing is ever drawn unless `errors_terminal`
// (standard error is a terminal) and standard output is no pipe; then the first draw comes with
// the first note at least `delay_ms` after this call. While standard output is the terminal too,
// the line is drawn again only after about a second in which nothing was written there, so that it
// never flickers between the lines of a listing.
void start_progress(progress_line& line, output_state& output, std::FILE* errors, bool errors_terminal,
                    std::int64_t length, int delay_ms);

// The search has examined the file up to `position`. Called once per chunk: it reads the clock
// only every few calls and draws at most a few times a second.
void note_progress(progress_line& line, std::int64_t position);

// The listing lists one more entry. A listing may take long (a chunk of packed cabinets whose
// listings run on over each other lists gigabytes): meanwhile the line is drawn as during the
// search, at the position noted last, the clock read every few hundred entries, so that it keeps
// to the time however long each entry takes to list.
void note_entries(progress_line& line);
inline void note_listing(progress_line& line) {
    if (line.active)
        note_entries(line);
}

// Standard output is about to be written: where that is the terminal, the line is erased first
// and standard output is flushed before it is drawn again.
void before_output(progress_line& line);

// Erases the line if it is shown; the next note that is due draws it again. Called before a
// report is written to standard error.
void hide_progress(progress_line& line);

// Erases the line if it is shown, and draws no more until the next start.
void stop_progress(progress_line& line);
