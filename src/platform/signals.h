// The end of the tool by SIGINT, SIGTERM or SIGHUP (Ctrl-C, kill, a closed terminal) while the
// progress line may be on the screen: the line is erased first, then the tool ends by that same
// signal as it would have without it, so that its status is the signal's. Nothing on Windows.
#pragma once

#include <cstddef>
#include <cstdio>

// From here until release_interrupts(), each of the three signals first writes the `size` bytes of
// `erase` (which must outlive the run) to the stream's descriptor when the line was last marked as
// shown, then ends the tool by the action the signal had before. A signal that was ignored stays
// ignored: nothing is installed for it.
void catch_interrupts(std::FILE* stream, const char* erase, std::size_t size);

// Whether the line is on the screen: set before it is drawn, cleared once it is erased.
void mark_line_shown(bool shown);

// The signals' actions from before catch_interrupts(), back again.
void release_interrupts();
