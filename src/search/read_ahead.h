// Reader threads that get the chunks of a file ahead of the search, run on each the work they were
// handed, and hand the chunks over in order. They know nothing of what the work is or what the
// chunks hold. A chunk not ready in time is the search's own to get, as without readers: the
// readers may speed the search but never make it wait for one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "search/chunk_getter.h"

// Most reader threads a search starts, and most of those that copy the bytes they read.
constexpr int MAX_READERS = 16;
constexpr int MAX_COPYING_READERS = 8;
// The ring's bytes when the readers copy what they read: as many chunks as fit, at most
// MAX_RING_SLOTS, and at least one for each reader (and two). Readers of a mapping copy nothing,
// and the ring reaches four times as far.
constexpr std::size_t RING_BYTES = std::size_t(4) << 20;
constexpr int MAX_RING_SLOTS = 64;
// The readers start, and read ahead, once the search has taken this many chunks in order (each
// right after the one before) more than it has jumped over: on shorter runs between two jumps the
// threads and the chunks read in vain would cost more than they save.
constexpr std::int64_t LEAST_LEAD = 4;

// The readers for a search that asks for `asked` (-1: as many as suit the CPUs this process may
// use, none with one), reading copies or scanning a mapping.
int choose_readers(int asked, bool mapped);

struct read_ahead_settings {
    std::size_t chunk_size = 0;  // when the readers copy, at most RING_BYTES / readers
    int readers = 1;             // 1 to MAX_READERS
    int ring_slots = 0;          // at most this many chunks in the ring (at least the readers); 0: as many as fit
    bool serial = false;         // readers read one chunk at a time, in file order (to replay a finding)
    // The search waits for every chunk a reader may still read, however long (tests: what the
    // readers do is then the same on every run).
    bool patient = false;
    // The threads start only while at least this many bytes of the file are left, and some are.
    std::int64_t least_left = 0;
};

// The work run on a chunk got whole, by the reader that got it: `slot` says where its result goes.
using chunk_work = void (*)(void* context, int slot, const unsigned char* bytes, std::size_t size,
                            std::int64_t start);

// A chunk handed over: `bytes` is null when the readers do not have it ready, and the search gets it
// itself as it would without readers.
struct taken_chunk {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;  // bytes got: fewer than the chunk's when a read failed or met the end early
    int slot = 0;          // where the work put its result, when the chunk was got whole
};

class read_ahead {
public:
    // Sets up the ring for a file of `length` bytes whose chunks come from `getter`. Nothing runs
    // yet; ready() is false when the memory for the ring could not be had.
    read_ahead(const read_ahead_settings& settings, std::int64_t length, chunk_getter& getter, chunk_work work,
               void* context);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    bool ready() const;
    // Slots the work's results go to: 0 to slots() - 1.
    int slots() const;

    // Hands over chunk `chunk`, which lies after the last one taken (any chunk, first), or says
    // that the search is to get it itself; the one taken before is released. The bytes stay valid
    // until the next call.
    taken_chunk take(std::int64_t chunk);

    // Stops the readers and waits for them to end.
    void stop();
    int threads() const;               // reader threads started
    std::uint64_t bytes_read() const;  // bytes the readers read from the file (after stop())

private:
    struct shared;
    std::unique_ptr<shared> state_;
};
