// Where the search's chunks come from: reader threads ahead of the search, or the search's own
// thread, reading the file or scanning a mapping of it in place, with the chunk job run wherever the
// bytes are. The scan loop sees chunks: a pointer, a length and the job's result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "search/chunk_job.h"
#include "search/scanner.h"
#include "search/signature.h"

// A stretch of the file that the search holds: chunk[from, end) of the chunk at chunk_start, with
// the job's result over the bytes it has (from result->from on).
struct chunk {
    const unsigned char* chunk = nullptr;
    std::int64_t chunk_start = 0;
    std::size_t from = 0;
    std::size_t end = 0;
    const chunk_result* result = nullptr;
    bool mapped = false;  // the bytes lie in a mapping of the file, and may fault when touched
};

class chunk_source {
public:
    // Sets up the reading for one search of the input: its own chunk, and readers and a mapping
    // where the settings and the system allow. `ready()` is false when the memory for its own chunk
    // could not be had.
    explicit chunk_source(const search_settings& settings);
    ~chunk_source();
    chunk_source(const chunk_source&) = delete;
    chunk_source& operator=(const chunk_source&) = delete;

    bool ready() const;
    std::size_t chunk_size() const;  // the settings' chunk size, within its bounds
    int readers() const;  // reader threads running
    bool mapped() const;  // the file is scanned in a mapping

    // The chunk at `offset` (less than the file's length): the bytes from there to the end of the
    // chunk holding it. False when reading it failed, reported as every read of the input is.
    bool fetch(std::int64_t offset, chunk& c);
    // The same chunk read through the input, after its bytes faulted in the mapping.
    bool fetch_again(std::int64_t offset, chunk& c);

private:
    struct parts;
    std::unique_ptr<parts> parts_;
};

// The search in a chunk (search_chunk), under the bus error guard: its bytes may be mapped. False
// when they faulted; the matcher is then as it was.
bool search_guarded(signature_matcher& matcher, const chunk& c, std::size_t index, std::size_t& last);
