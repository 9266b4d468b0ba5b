// What the search learns from one chunk's bytes ahead of using them: where signatures could start
// in it, and the search's own walk from its first byte. A reader thread runs the job on the chunk
// it has just read, while the bytes are still in its CPU's cache. The search's own thread learns
// nothing ahead (an empty result): it walks from where it needs to, and a walk that stops at the
// first cabinet looks at no more of the chunk than it must. Either way the search then uses the
// chunk in one way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/signature.h"

// Hits listed at most in a chunk; past the last, the walk filters the bytes itself.
constexpr std::size_t HIT_CAPACITY = 1024;

struct chunk_result {
    std::size_t from = 0;  // the result is about chunk[from, end)
    std::size_t end = 0;
    // Places in [from, end) where a signature could start (see hit_list). None are listed in a
    // chunk whose first candidates are packed back to back: the walk takes those without a filter.
    std::size_t hit_count = 0;
    bool complete = false;
    listed_hit hits[HIT_CAPACITY];
    // find_cabinet over the bytes from a fresh matcher, and where that walk stood in state 0 (no
    // bit set: no walk was made).
    std::size_t walk_end = 0;
    signature_matcher walk_matcher;
    std::uint64_t walk_entries = 0;
};

// Runs the job over chunk[from, end) of a chunk at `place`.
void run_chunk_job(const unsigned char* chunk, std::size_t from, std::size_t end, chunk_place place,
                   chunk_result& result);

// A result that knows nothing of chunk[from, end) ahead: the search walks it from where it needs.
void clear_result(std::size_t from, std::size_t end, chunk_result& result);

// The search in a chunk: from chunk[at] with the matcher's state, up to the first accepted candidate
// (its twentieth byte's index is returned and the matcher holds its fields) or the end of what the
// result is about (result.end is returned). `at` lies in [result.from, result.end].
std::size_t search_chunk(signature_matcher& matcher, const unsigned char* chunk, std::size_t at, chunk_place place,
                         const chunk_result& result);
