// Where the search's blocks come from: reader threads ahead of the search, or the search's own
// thread, reading the file or scanning a mapping of it in place, with the block job run wherever the
// bytes are. The scan loop sees chunks: a pointer, a length and the job's result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "search/block_job.h"
#include "search/scanner.h"
#include "search/signature.h"

// A stretch of the file that the search holds: block[from, end) of the block at block_start, with
// the job's result over the bytes it has (from result->from on).
struct chunk {
    const unsigned char* block = nullptr;
    std::int64_t block_start = 0;
    std::size_t from = 0;
    std::size_t end = 0;
    const block_result* result = nullptr;
    bool mapped = false;  // the bytes lie in a mapping of the file, and may fault when touched
};

class block_source {
public:
    // Sets up the reading for one search of the input: its own block, and readers and a mapping
    // where the settings and the system allow. `ready()` is false when the memory for its own block
    // could not be had.
    explicit block_source(const search_settings& settings);
    ~block_source();
    block_source(const block_source&) = delete;
    block_source& operator=(const block_source&) = delete;

    bool ready() const;
    std::size_t block_size() const;  // the settings' block size, within its bounds
    int readers() const;  // reader threads running
    bool mapped() const;  // the file is scanned in a mapping

    // The chunk at `offset` (less than the file's length): the bytes from there to the end of the
    // block holding it. False when reading it failed, reported as every read of the input is.
    bool fetch(std::int64_t offset, chunk& c);
    // The same chunk read through the input, after its bytes faulted in the mapping.
    bool fetch_again(std::int64_t offset, chunk& c);

private:
    struct parts;
    std::unique_ptr<parts> parts_;
};

// The search in a chunk (search_block), under the bus error guard: its bytes may be mapped. False
// when they faulted; the matcher is then as it was.
bool search_guarded(signature_matcher& matcher, const chunk& c, std::size_t index, std::size_t& last);
