// What the search learns from one block's bytes, whichever thread does the work: where signatures
// could start in it, and the search's own walk from its first byte. A reader thread runs the job on
// the block it has just read, while the bytes are still in its CPU's cache; without readers the
// search runs it on its own thread. Either way the search then uses the block in one way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/signature.h"

// Hits listed at most in a block; past the last, the walk filters the bytes itself.
constexpr std::size_t HIT_CAPACITY = 1024;

struct block_result {
    std::size_t from = 0;  // the job looked at block[from, end)
    std::size_t end = 0;
    // Places in [from, end) where a signature could start (see hit_list). None are listed in a
    // block whose first candidates are packed back to back: the walk takes those without a filter.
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

// Runs the job over block[from, end) of a block at `place`.
void run_block_job(const unsigned char* block, std::size_t from, std::size_t end, chunk_place place,
                   block_result& result);

// The search in a block: from block[at] with the matcher's state, up to the first accepted candidate
// (its twentieth byte's index is returned and the matcher holds its fields) or the end of what the
// job looked at (result.end is returned). `at` lies in [result.from, result.end].
std::size_t search_block(signature_matcher& matcher, const unsigned char* block, std::size_t at, chunk_place place,
                         const block_result& result);
