// The cabinet signature matcher: a byte-at-a-time state machine that recognises "MSCF" and collects
// the header's declared size and files offset, the test of whether such a header can be a cabinet in
// this file, and the fast walk that gives the same answers while looking only where the filter says a
// signature could start. Pure functions over bytes: no reading, no threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/filters.h"

// A candidate may claim to reach up to this many bytes past the end of the file, less one.
constexpr std::int64_t VALIDATION_SLACK = 32;
// Bytes of a header the search looks at: the signature up to the files offset.
constexpr int CANDIDATE_SIZE = 20;

// The matcher's state, carried from one chunk to the next. `state` counts the bytes of the current
// candidate consumed so far (0 to 19).
struct signature_matcher {
    int state = 0;
    std::uint32_t cabinet_size = 0;
    std::uint32_t files_offset = 0;
};

// Where a chunk lies: the file position of its first byte, and the file's length.
struct chunk_place {
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

// The position of the header whose twentieth byte is data[at] of a chunk at `place`.
inline std::int64_t header_position(chunk_place place, std::size_t at) {
    return place.offset + static_cast<std::int64_t>(at) + 1 - CANDIDATE_SIZE;
}

// Whether a candidate at `position` in a file of `length` bytes can be a cabinet: its files offset
// lies before its declared end, and both lie less than VALIDATION_SLACK bytes past the end of the
// file. Exact for every length up to the largest 64-bit value. Expects 0 <= position <= length.
bool candidate_fits(std::uint32_t cabinet_size, std::uint32_t files_offset, std::int64_t position, std::int64_t length);

// Feeds data[from, n) to the matcher one byte at a time, testing each complete candidate header.
// Returns the index of the twentieth byte of the first candidate that passes (the matcher is then in
// state 0 and holds that candidate's two fields), or n when the bytes ran out first. Rejected
// candidates are dropped, and matching goes on with the byte after their twentieth. The reference
// that the fast walk must agree with on every input.
std::size_t find_cabinet_plain(signature_matcher& matcher, const unsigned char* data, std::size_t from,
                               std::size_t n, chunk_place place);

// Finishes a candidate carried over from the previous chunk (matcher.state > 0), byte by byte from
// data[at]. Returns true when it is accepted, with `at` the index of its twentieth byte; otherwise
// false, with `at` the index where the machine is back in state 0, or n.
bool finish_candidate(signature_matcher& matcher, const unsigned char* data, std::size_t& at, std::size_t n,
                      chunk_place place);

// The filter's hits listed beforehand (list_candidates over the chunk from a place at or before the
// walk's start): every place where a signature could start when `complete`, otherwise every one up
// to the last listed, and past it the walk uses the filter.
struct hit_list {
    const listed_hit* hits = nullptr;
    std::size_t count = 0;
    bool complete = false;
};

// The same answer as find_cabinet_plain, found by looking only where the filter (or `list`, when
// given) says a signature could start.
std::size_t find_cabinet(signature_matcher& matcher, const unsigned char* data, std::size_t from, std::size_t n,
                         chunk_place place, const hit_list* list = nullptr);

// Where the machine, started in state 0 at data[from], stands in state 0: bit i (i < 64) is set when
// it is in state 0 just before byte from + i and has accepted no candidate yet. Started in state 0
// at such a byte instead, find_cabinet gives the same result as started at `from`.
std::uint64_t state_zero_entries(const unsigned char* data, std::size_t from, std::size_t n, chunk_place place);
