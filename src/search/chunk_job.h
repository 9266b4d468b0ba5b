// What the search learns from one chunk's bytes, whichever thread does the work: where signatures
// could start in it, and the search's own walk from its first byte. A reader thread runs the job on
// the chunk it has just read, while the bytes are still in its CPU's cache; without readers the
// search runs it on its own thread. Either way the search then uses the chunk in one way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/signature.h"

// Hits listed at most in a chunk; past the last, the walk filters the bytes itself.
constexpr std::size_t HIT_CAPACITY = 1024;

struct chunk_result {
    std::size_t from = 0;  // the job looked at chunk[from, end)
    std::size_t end = 0;
    // Places in [from, end) where a signature could start (see hit_list). None are listed in a
    // chunk whose first candidates are packed back to back: the walk takes those without a filter.
    std::size_t hit_count = 0;
    bool complete = false;
    listed_hit hits[HIT_CAPACITY];
    // find_cabinet over [from, end) from a fresh matcher, and where that walk stood in state 0.
    std::size_t walk_end = 0;
    signature_matcher walk_matcher;
    std::uint64_t walk_entries = 0;
    // The job could not finish: its bytes were mapped, and faulted (the file was cut short under
    // the mapping, or a page could not be read).
    bool faulted = false;
};

// Runs the job over chunk[from, end) of a chunk at `place`.
void run_chunk_job(const unsigned char* chunk, std::size_t from, std::size_t end, chunk_place place,
                   chunk_result& result);

// The search in a chunk: from chunk[at] with the matcher's state, up to the first accepted candidate
// (its twentieth byte's index is returned and the matcher holds its fields) or the end of what the
// job looked at (result.end is returned). `at` lies in [result.from, result.end].
std::size_t search_chunk(signature_matcher& matcher, const unsigned char* chunk, std::size_t at, chunk_place place,
                         const chunk_result& result);
