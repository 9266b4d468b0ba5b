// How the search gets the bytes of the input: chunk by chunk, in file order. Either each chunk is
// read when the search asks for it, or a few reader threads read blocks ahead of the search with
// positioned reads and list where signatures could start in them. The search sees the same chunks
// either way; everything it prints stays on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "search/scanner.h"

// Files shorter than this are read without threads: starting them would cost more than it saves.
constexpr std::int64_t READ_AHEAD_THRESHOLD = std::int64_t(16) << 20;
constexpr int MAX_READERS = 8;
constexpr std::size_t MIN_SEARCH_BLOCK = 64;

// How the search reads. The defaults are the tool's; tests and fuzzing change them to make block
// boundaries dense and to run the read-ahead on small files.
struct search_settings {
    std::size_t block_size = SEARCH_CHUNK_SIZE;  // MIN_SEARCH_BLOCK to SEARCH_CHUNK_SIZE
    int readers = -1;  // reader threads; -1: chosen from the CPUs the process may use (none with one)
    std::int64_t threshold = READ_AHEAD_THRESHOLD;  // read-ahead for files at least this long
    bool serial = false;  // readers read one block at a time, in file order (to replay a finding)
    int ring_slots = 0;   // at most this many blocks in the ring (at least the readers); 0: as many as fit
};
extern search_settings search_tuning;

// The chunk of the file at a given offset: the bytes from there to the end of the block holding it.
// Blocks are block_size bytes from the start of the file; the last one ends with the file.
struct search_chunk {
    const unsigned char* block = nullptr;  // the block's bytes, from its first byte
    std::int64_t block_start = 0;          // file position of block[0]
    std::size_t from = 0;                  // the chunk is block[from, end)
    std::size_t end = 0;
    const std::uint32_t* hits = nullptr;   // list_candidates of block[0, end) when a reader made it
    std::size_t hit_count = 0;
    // What find_cabinet gives for block[0, end) from a fresh matcher, when a reader ran it, and the
    // state_zero_entries of that walk: the search takes the result in place of its own run when it
    // stands in state 0 at one of those entries.
    bool searched = false;
    std::size_t searched_end = 0;
    signature_matcher searched_matcher;
    std::uint64_t searched_entries = 0;
};

// Sets up the reading for one search of the input, starting reader threads where the settings, the
// file's length and the system allow. Ended by end_search_reading on every path.
void begin_search_reading();
void end_search_reading();

// Makes the chunk at `offset` (less than the input's length) available until the next call. Returns
// false when reading it failed, reported exactly as the search without threads reports it.
[[nodiscard]] bool fetch_chunk(std::int64_t offset, search_chunk& chunk);

// Begins the reading on construction and ends it on destruction.
struct search_reading {
    search_reading() { begin_search_reading(); }
    ~search_reading() { end_search_reading(); }
    search_reading(const search_reading&) = delete;
    search_reading& operator=(const search_reading&) = delete;
};
