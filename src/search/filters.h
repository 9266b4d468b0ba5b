// Where a cabinet signature could start: fast scans over a chunk's bytes for an 'M' with an 'F'
// three bytes on, in the widest vectors the processor has, and the hit list built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A filter's answer over data[from, n). `at`: the first j at or after `from` where a signature could
// start (an 'M' with an 'F' three bytes on, or an 'M' in the last three bytes), or n. `run`: where
// the run of 'M's that ends at `at` begins, not before `from`: the least r in [from, at] with every
// byte of data[r, at) an 'M' (n when `at` is n). The filters keep it as they go, so that the search
// can tell the matcher's state at a hit behind a long run of 'M's without going over the run again.
struct candidate_hit {
    std::size_t at;
    std::size_t run;
    bool operator==(const candidate_hit&) const = default;
};

// A filter. The search uses the fastest this processor runs; the others are there for tests, which
// hold each against the definition above.
struct candidate_filter {
    const char* name;
    candidate_hit (*find)(const unsigned char* data, std::size_t from, std::size_t n);
};
std::span<const candidate_filter> candidate_filters();

// The fastest filter this processor runs.
candidate_hit find_candidate(const unsigned char* data, std::size_t from, std::size_t n);

// A hit in a list: a filter's answer, as offsets in the chunk.
struct listed_hit {
    std::uint32_t at;
    std::uint32_t run;
};

// Lists, in increasing order, the places of data[from, n) where a signature could start, each with
// the start of the run of 'M's before it (not before `from`), up to `capacity` of them, from `first`,
// the filter's answer over data[from, n). Returns how many were listed: fewer than `capacity` means
// every place is listed; `capacity` means the list holds the first ones, and says nothing past the
// last.
std::size_t list_candidates(const unsigned char* data, candidate_hit first, std::size_t n, listed_hit* out,
                            std::size_t capacity);

// The first index at or after `from` whose byte is not 'M', or n.
std::size_t end_of_m_run(const unsigned char* data, std::size_t from, std::size_t n);
