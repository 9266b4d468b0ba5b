// Where the bytes of the search's chunks come from: read from the file, or found where they lie in
// a mapping of it. The choice is made once for a search, and both the reader threads and the
// search's own thread get their chunks through what was chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "input/run_context.h"
#include "search/scanner.h"

class chunk_getter {
public:
    virtual ~chunk_getter() = default;

    // For the reader threads, from several at once: up to `count` bytes at file position `at`,
    // read into `buffer` or found where they lie. Returns where they are; `got` is how many there
    // are (fewer when a read failed or the file ended first). Nothing is reported: a chunk that
    // came short is the search's own to get, and to report.
    virtual const unsigned char* get_shared(std::int64_t at, unsigned char* buffer, std::size_t count,
                                            std::size_t& got) = 0;

    // For the search's own thread: bytes [from, end) of the chunk that starts at `start`, read
    // through the run's input into `buffer` (at the same places) or found where they lie. Returns
    // where the chunk's first byte is, or would be; null when a read failed (reported).
    // `in_mapping` says which it was.
    virtual const unsigned char* get_own(run_context& run, std::int64_t start, std::size_t from, std::size_t end,
                                         unsigned char* buffer, bool& in_mapping) = 0;

    // Whether the bytes are found in a mapping of the file: get_shared then copies nothing.
    virtual bool mapped() const = 0;

    // Whether bytes found in the mapping may be zeros the file never held: true once a page of it
    // has faulted, on any thread. From then on get_own reads through the input.
    virtual bool faulted() const = 0;

    // The search has got to `position`: what lies well behind it is given back to the system.
    virtual void release_before(std::int64_t position) = 0;
};

// Maps the input when `mapping` asks for it or, left to the search, when the file is long and
// mostly in the system's cache; otherwise the chunks are read. Null when there was no memory.
std::unique_ptr<chunk_getter> choose_chunk_getter(run_context& run, search_mapping mapping);
