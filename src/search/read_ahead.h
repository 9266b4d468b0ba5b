// An ordered chunk reader: reader threads read the chunks of a file ahead of the one thread that
// takes them, run on each chunk the work they were handed, and hand the chunks over in the order
// asked for. It knows nothing of what the work is or what the chunks hold; the taker sees a pointer
// and a length, and the slot whose work result belongs to the chunk. A chunk the readers have not
// got ready in time is the taker's own to get, as it would without readers: the readers may speed
// the search but never make it wait for one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Most reader threads a search starts, and most of those that copy the bytes they read.
constexpr int MAX_READERS = 16;
constexpr int MAX_COPYING_READERS = 8;
// The ring's bytes when the readers copy what they read: it holds as many chunks as fit, at most
// MAX_RING_SLOTS, and at least one for each reader (and two). Readers of a mapping copy nothing,
// and the ring reaches four times as far.
constexpr std::size_t RING_BYTES = std::size_t(4) << 20;
constexpr int MAX_RING_SLOTS = 64;
// Readers are let read ahead only once the search has taken this many chunks, each right after the
// one before, more than readers have read in vain: on a shorter run between two jumps their
// threads, their chunks read in vain and the taker's waits cost more than they save.
constexpr std::int64_t LEAST_LEAD = 4;

struct read_ahead_settings {
    std::size_t chunk_size = 0;  // when the readers copy, at most RING_BYTES / readers
    int readers = 1;             // 1 to MAX_READERS
    int ring_slots = 0;          // at most this many chunks in the ring (at least the readers); 0: as many as fit
    bool serial = false;         // readers read one chunk at a time, in file order (to replay a finding)
    // The readers' threads start only while at least this many bytes of the file are left: on less
    // they would cost more than they save.
    std::int64_t least_left = 0;
};

// How a chunk's bytes are had, called from several threads at once: up to `count` bytes at file
// position `at`, copied into `buffer` (a positioned read) or found where they already lie (a mapping
// of the file), `got` receiving how many there are (fewer when a read failed or the file ended
// first). Returns where the bytes are. When `copies` is false the ring holds no bytes of its own.
struct chunk_read {
    const unsigned char* (*read)(void* context, std::int64_t at, unsigned char* buffer, std::size_t count,
                                 std::size_t& got) = nullptr;
    void* context = nullptr;
    bool copies = true;
};

// The work run on a chunk read whole, by the thread that read it: `slot` says where its result goes.
struct chunk_work {
    void (*run)(void* context, int slot, const unsigned char* bytes, std::size_t size, std::int64_t start) = nullptr;
    void* context = nullptr;
};

// A chunk handed over: `bytes` is null when the readers do not have it ready, and the taker gets it
// itself (reads it, and runs the work on it) as it would without readers.
struct taken_chunk {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;  // bytes read: fewer than the chunk's when the read failed or met the end early
    int slot = 0;          // where the work put its result, when the chunk was read whole
};

class read_ahead {
public:
    // Sets up the ring for a file of `length` bytes. Nothing runs yet; `ready()` is false when the
    // memory for it could not be had.
    read_ahead(const read_ahead_settings& settings, std::int64_t length, chunk_read read);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    bool ready() const;
    // Slots the work's results go to: 0 to slots() - 1.
    int slots() const;
    // Starts the readers. False, with nothing running, when no thread could be started.
    bool start(chunk_work work);

    // Hands over chunk `chunk`, which lies after the last one taken (any chunk, first), or says that
    // the taker is to get it itself; the one taken before is released. The bytes stay valid until
    // the next call.
    taken_chunk take(std::int64_t chunk);

private:
    struct shared;
    std::unique_ptr<shared> state_;
};
