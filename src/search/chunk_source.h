// Where the search's chunks come from: reader threads ahead of the search, or the search's own
// thread, reading the file or scanning a mapping of it in place. The scan loop sees held chunks: a
// pointer, a length and what is known of the bytes ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "input/run_context.h"
#include "platform/mapping.h"
#include "platform/pages.h"
#include "search/chunk_job.h"
#include "search/read_ahead.h"
#include "search/scanner.h"
#include "search/signature.h"

// A chunk the search holds: bytes[0, end) of the file from position `start`, of which those from
// result->scanned_from on are the file's, with what is known of them ahead.
struct held_chunk {
    const unsigned char* bytes = nullptr;
    std::int64_t start = 0;
    std::size_t end = 0;
    const chunk_result* result = nullptr;
    bool mapped = false;  // the bytes lie in a mapping of the file: see mapping_faulted
};

class chunk_source {
public:
    // Chooses how one search of the run's input reads: the chunk size, and readers and a mapping
    // where the settings and the system allow. Nothing is allocated or started yet.
    chunk_source(run_context& run, const search_settings& settings, const search_knobs& knobs);
    ~chunk_source();
    chunk_source(const chunk_source&) = delete;
    chunk_source& operator=(const chunk_source&) = delete;

    // Takes the memory the search needs, all of it at once, and starts the readers. False when the
    // memory could not be had (not reported here).
    [[nodiscard]] bool start();

    std::size_t chunk_size() const;
    int readers() const;  // reader threads running
    bool mapped() const;  // the file is scanned in a mapping

    // The chunk holding `offset` (less than the file's length), with the bytes from there to its
    // end. False when reading it failed, reported as every read of the input is.
    [[nodiscard]] bool fetch(std::int64_t offset, held_chunk& c);

    // Whether mapped bytes have faulted since the mapping was made: whatever was learnt from them
    // since, and not yet checked, may come from zeros the file never held.
    bool faulted() const;
    // The chunk holding `offset` read through the input, after its mapped bytes faulted.
    [[nodiscard]] bool fetch_again(std::int64_t offset, held_chunk& c);

private:
    // A chunk the search may use again: its number, its bytes and the result about them.
    struct kept_chunk {
        std::int64_t number = -1;
        const unsigned char* bytes = nullptr;
        const chunk_result* result = nullptr;
        bool mapped = false;
    };

    std::int64_t place(std::int64_t offset, held_chunk& c) const;
    bool read_own(std::int64_t offset, std::int64_t number, held_chunk& c);
    static bool holds(const kept_chunk& kept, std::int64_t number, std::size_t at);
    static bool use(const kept_chunk& kept, held_chunk& c);
    void choose_mapping(search_mapping mapping);
    int choose_readers(int readers) const;
    void passed(std::int64_t position);
    static const unsigned char* read_chunk(void* context, std::int64_t at, unsigned char* buffer, std::size_t count,
                                           std::size_t& got);
    static const unsigned char* map_chunk(void* context, std::int64_t at, unsigned char* buffer, std::size_t count,
                                          std::size_t& got);
    static void work_on_chunk(void* context, int slot, const unsigned char* bytes, std::size_t size,
                              std::int64_t start);

    run_context& run_;
    search_knobs knobs_;
    std::int64_t length_;
    std::size_t chunk_size_ = 0;
    int reader_count_ = 0;  // chosen; running once started
    bool faulted_ = false;  // mapped bytes faulted: the search reads from then on
    page_buffer own_;       // the search's own chunk, for what it reads itself
    // The result about the search's own chunk, then one for each slot of the ring and the ring's
    // own chunk.
    std::unique_ptr<chunk_result[]> results_;
    kept_chunk own_chunk_;
    kept_chunk from_ring_;
    std::int64_t taken_ = -1;  // the last chunk taken from the readers
#ifdef CABDUMP_MAPPING
    // Declared before the readers, so that they stop before the results and the mapping go.
    file_mapping mapping_;
    std::int64_t dropped_ = 0;  // the mapped pages before this are given back
#endif
    std::optional<read_ahead> ahead_;
    bool reading_ahead_ = false;  // the readers run
};

// The search in a held chunk (search_chunk) from bytes[index] on. False when the bytes were mapped
// and the mapping faulted meanwhile: the matcher is then as it was, and `last` means nothing.
[[nodiscard]] bool search_held(const chunk_source& source, signature_matcher& matcher, const held_chunk& c,
                               std::int64_t length, std::size_t index, std::size_t& last);
