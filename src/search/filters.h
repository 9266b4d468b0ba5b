// Where a cabinet signature could start: fast scans over a block's bytes for an 'M' with an 'F'
// three bytes on, in the widest vectors the processor has, and the hit list built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// A filter: the first j at or after `from` in data[0, n) where a signature could start (an 'M' with
// an 'F' three bytes on, or an 'M' in the last three bytes), or n. The search uses the fastest this
// processor runs; the others are there for tests, which hold each against that definition.
struct candidate_filter {
    const char* name;
    std::size_t (*find)(const unsigned char* data, std::size_t from, std::size_t n);
};
std::span<const candidate_filter> candidate_filters();

// The fastest filter this processor runs.
std::size_t find_candidate(const unsigned char* data, std::size_t from, std::size_t n);

// Lists, in increasing order, every index of data[from, n) where a signature could start. Returns
// how many there are, or capacity + 1 when there are more than `capacity` (the list is then
// incomplete, and of no use).
std::size_t list_candidates(const unsigned char* data, std::size_t from, std::size_t n, std::uint32_t* out,
                            std::size_t capacity);

// The first index at or after `from` whose byte is not 'M', or n.
std::size_t end_of_m_run(const unsigned char* data, std::size_t from, std::size_t n);
