// Finds cabinet headers anywhere in the input and hands each plausible one to the listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The search reads the file in blocks of this many bytes, counted from the start of the file: large
// reads cost few system calls. After a jump to a cabinet's end it reads the rest of that block.
constexpr std::size_t SEARCH_CHUNK_SIZE = std::size_t(256) << 10;
// A candidate may claim to reach up to this many bytes past the end of the file, less one.
constexpr std::int64_t VALIDATION_SLACK = 32;
// Bytes of a header the search looks at: the signature up to the files offset.
constexpr int CANDIDATE_SIZE = 20;

// The signature matcher's state, carried from one chunk to the next. `state` counts the bytes of
// the current candidate consumed so far (0 to 19).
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

// Feeds data[from, n) to the matcher, testing each complete candidate header with candidate_fits.
// Returns the index of the twentieth byte of the first candidate that passes (the matcher is then
// in state 0 and holds that candidate's two fields), or n when the bytes ran out first. Rejected
// candidates are dropped, and matching goes on with the byte after their twentieth.
// `hits`, when given, is what list_candidates found in data[0, n): the search then looks only there
// instead of filtering the bytes again.
std::size_t find_cabinet(signature_matcher& matcher, const unsigned char* data, std::size_t from, std::size_t n,
                         chunk_place place, const std::uint32_t* hits = nullptr, std::size_t hit_count = 0);

// Finishes a candidate carried over from the previous chunk (matcher.state > 0), byte by byte from
// data[at]. Returns true when it is accepted, with `at` the index of its twentieth byte; otherwise
// false, with `at` the index where the machine is back in state 0, or n.
bool finish_candidate(signature_matcher& matcher, const unsigned char* data, std::size_t& at, std::size_t n,
                      chunk_place place);

// Where the machine, started in state 0 at data[0], stands in state 0: bit i (i < 64) is set when it
// is in state 0 just before byte i and has accepted no candidate yet. Started in state 0 at such an
// i instead, find_cabinet gives the same result as started at 0.
std::uint64_t state_zero_entries(const unsigned char* data, std::size_t n, chunk_place place);

// A filter: the first j at or after `from` in data[0, n) where a signature could start (an 'M' with
// an 'F' three bytes on, or an 'M' in the last three bytes), or n. The search uses the fastest this
// processor runs; the others are there for tests, which hold each against that definition.
struct candidate_filter {
    const char* name;
    std::size_t (*find)(const unsigned char* data, std::size_t from, std::size_t n);
};
std::span<const candidate_filter> candidate_filters();

// Lists, in increasing order, every index of data[0, n) where a signature could start: an 'M' with
// an 'F' three bytes on, or an 'M' in the last three bytes. Returns how many there are, or
// capacity + 1 when there are more than `capacity` (the list is then of no use).
std::size_t list_candidates(const unsigned char* data, std::size_t n, std::uint32_t* out, std::size_t capacity);

// The same, one byte at a time through the state machine: the reference the fast version must
// agree with on every input.
std::size_t find_cabinet_plain(signature_matcher& matcher, const unsigned char* data, std::size_t from,
                               std::size_t n, chunk_place place);

// Whether a candidate at `position` in a file of `length` bytes can be a cabinet: its files offset
// lies before its declared end, and both lie less than VALIDATION_SLACK bytes past the end of the
// file. Exact for every length up to the largest 64-bit value. Expects 0 <= position <= length.
bool candidate_fits(std::uint32_t cabinet_size, std::uint32_t files_offset, std::int64_t position, std::int64_t length);

// Searches the whole input, printing a line and listing the cabinet for each accepted candidate.
// Returns false if the search itself stopped at a failed seek or read (already reported), leaving
// the rest of the file unexamined.
[[nodiscard]] bool scan_for_cabinets();
