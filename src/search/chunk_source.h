// The search's chunks in the order it asks for them: handed over by reader threads where they have
// them ready, otherwise got on the search's own thread. The scan loop sees held chunks: a pointer,
// a length and what is known of the bytes ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "input/run_context.h"
#include "platform/pages.h"
#include "search/chunk_getter.h"
#include "search/chunk_job.h"
#include "search/read_ahead.h"
#include "search/scanner.h"
#include "search/signature.h"

// A chunk the search holds: bytes[0, end) of the file from position `start`, of which those from
// result->from on are the file's, with what is known of them ahead.
struct held_chunk {
    const unsigned char* bytes = nullptr;
    std::int64_t start = 0;
    std::size_t end = 0;
    const chunk_result* result = nullptr;
    bool mapped = false;  // the bytes lie in a mapping of the file: see chunk_source::faulted
};

class chunk_source {
public:
    // Chooses how one search of the run's input gets its chunks: their size, a mapping or reads,
    // and the readers. Nothing is allocated or started yet.
    chunk_source(run_context& run, const search_settings& settings, const search_knobs& knobs);
    // Stops the readers, and fills in the knobs' report.
    ~chunk_source();
    chunk_source(const chunk_source&) = delete;
    chunk_source& operator=(const chunk_source&) = delete;

    // Takes the memory the search needs. False when it could not be had (not reported here).
    [[nodiscard]] bool start();

    std::size_t chunk_size() const;

    // The chunk holding `offset` (less than the file's length), with the bytes from there to its
    // end. False when reading it failed, reported as every read of the input is.
    [[nodiscard]] bool fetch(std::int64_t offset, held_chunk& c);

    // Whether mapped bytes have faulted since the mapping was made: whatever was learnt from them
    // since, and not yet checked, may come from zeros the file never held.
    bool faulted() const;
    // The chunk holding `offset` read through the input, after its mapped bytes faulted.
    [[nodiscard]] bool fetch_again(std::int64_t offset, held_chunk& c);

private:
    std::int64_t place(std::int64_t offset, held_chunk& c) const;
    bool get_own(std::int64_t offset, held_chunk& c);
    static bool holds(const held_chunk& kept, const held_chunk& c, std::size_t at);
    static void work_on_chunk(void* context, int slot, const unsigned char* bytes, std::size_t size,
                              std::int64_t start);

    run_context& run_;
    search_knobs knobs_;
    std::int64_t length_;
    // Declared before the readers, so that they stop before the results and the mapping go.
    std::unique_ptr<chunk_getter> getter_;
    std::size_t chunk_size_ = 0;
    int reader_count_ = 0;  // chosen
    page_buffer own_buffer_;  // for what the search reads itself
    // The result about the search's own chunk, then one for each slot of the ring.
    std::unique_ptr<chunk_result[]> results_;
    held_chunk own_;        // the last chunk the search got itself
    held_chunk from_ring_;  // the last chunk taken from the readers
    std::int64_t taken_ = -1;  // its number
    std::optional<read_ahead> ahead_;
    search_report counts_;
};

// The search in a held chunk (search_chunk) from bytes[index] on. False when the bytes were mapped
// and the mapping faulted meanwhile: the matcher is then as it was, and `last` means nothing.
[[nodiscard]] bool search_held(const chunk_source& source, signature_matcher& matcher, const held_chunk& c,
                               std::int64_t length, std::size_t index, std::size_t& last);
