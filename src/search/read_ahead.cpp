// Reads the input for the search. Without read-ahead, each chunk is read on the search's thread
// when it is asked for. With it, reader threads fill a ring of blocks ahead of the search with
// positioned reads, so that the system's copies from its cache run on several CPUs at once. Each
// reader also lists where signatures could start in its block and runs the search's own walk over
// it from the block's first byte: the search takes that walk's result where it applies and looks
// only at the listed places otherwise, so it seldom touches a block's bytes itself.
//
// Tickets order the work: ticket t is the t-th block the readers are to read. It goes to ring slot
// t % ring_size, and the slot belongs to reader t % readers, so each slot has one writer. Tickets
// map to blocks through a plan (from first_ticket on, blocks from first_block on) that the search
// replaces when it jumps further than the ring reaches. A reader may fill ticket t once the search
// has released ticket t - ring_size, and publishes the ticket in the slot when the bytes are there.
// Sleeps are rare and each wakes one thread: the search sleeps until several blocks are ready, and
// a reader that has run a whole ring ahead sleeps until the search has released the slot it needs.
#include "search/read_ahead.h"

#include <algorithm>
#include <limits>

#include "driver/input_file.h"
#include "driver/platform.h"

#ifdef CABDUMP_READ_AHEAD
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

search_settings search_tuning;

namespace {

constexpr std::int64_t NONE = -1;

// The search's own buffer: every chunk without read-ahead, and with it the rare re-read of the end
// of the block before the one it holds (a cabinet that began there and ends there).
alignas(4096) unsigned char search_buffer[SEARCH_CHUNK_SIZE];

// Fixed for one search.
struct read_setup {
    std::size_t block_size = SEARCH_CHUNK_SIZE;
    std::int64_t length = 0;
    std::int64_t block_count = 0;
    int descriptor = -1;
    int readers = 0;
    int ring_size = 0;
    std::int64_t span = 1;  // how many tickets past the one it needs the search sleeps for
    bool serial = false;
};
read_setup setup;

// The search's side, touched by its thread only.
struct search_side {
    bool reading_ahead = false;
    std::int64_t held_block = NONE;  // the ring block the search holds
};
search_side side;

// Reads block[from, end) of the block at `start` into `block` through the input, as the search
// without threads does, failure report included.
bool read_chunk(unsigned char* block, std::int64_t start, std::size_t from, std::size_t end) {
    return seek_input(start + static_cast<std::int64_t>(from), seek_origin::from_start) &&
           read_record(block + from, end - from);
}

#ifdef CABDUMP_READ_AHEAD

constexpr std::size_t RING_BYTES = std::size_t(4) << 20;
constexpr int MAX_RING_SLOTS = 64;
constexpr std::size_t HIT_CAPACITY = 1024;  // more hits than this in a block: the search filters it itself
constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t ANY_CHANGE = NEVER - 1;  // a sleeping reader that only a new plan, its turn or the stop wakes

// The ring's blocks, ring_size slots of block_size bytes each.
alignas(4096) unsigned char ring_bytes[RING_BYTES];
std::uint32_t ring_hits[MAX_RING_SLOTS][HIT_CAPACITY];

struct alignas(64) ring_slot {
    std::atomic<std::int64_t> ticket{NONE};  // published by the slot's reader once the fields below are set
    std::size_t size = 0;                    // bytes read
    std::size_t hit_count = 0;               // list_candidates of the bytes, when the block was read whole
    std::size_t searched_end = 0;            // and find_cabinet over them from a fresh matcher
    signature_matcher searched_matcher;
    std::uint64_t searched_entries = 0;
};
ring_slot slots[MAX_RING_SLOTS];

// Where a thread sleeps. `want` says what wakes it: for a reader, the value of `released` it waits
// for (NEVER while it is awake); for the search, the ticket it waits for (NONE while awake).
struct alignas(64) sleeper {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<std::int64_t> want{NEVER};
};
sleeper reader_sleepers[MAX_READERS];
sleeper search_sleeper;

// Wakes a thread whose sleep condition has just been made true. The lock orders the wake-up after
// the sleeper's last look at its condition.
void wake(sleeper& s) {
    { std::lock_guard<std::mutex> hold(s.lock); }
    s.wake.notify_one();
}

// Sleeps on `s` until `ready()` holds, saying what it waits for in `want`. The waker changes what
// `ready` looks at first and reads `want` after, so one of the two sees the other.
template <typename condition>
void sleep_until(sleeper& s, std::int64_t want, std::int64_t awake, condition ready) {
    std::unique_lock<std::mutex> hold(s.lock);
    s.want.store(want);
    while (!ready())
        s.wake.wait(hold);
    s.want.store(awake);
}

struct read_plan {
    std::int64_t first_ticket = 0;
    std::int64_t first_block = 0;
};

// What the search and the readers share, each counter on its own cache line.
struct shared_state {
    alignas(64) std::atomic<std::int64_t> released{0};  // the search is done with every ticket below this
    alignas(64) std::atomic<std::uint32_t> plan_version{0};
    std::mutex plan_lock;
    read_plan plan;  // under plan_lock
    alignas(64) std::atomic<std::int64_t> turn{0};  // serial reading: the only ticket that may be read now
    alignas(64) std::atomic<bool> stopping{false};
};
shared_state shared;

// The search's side of the ring, touched by its thread only.
struct ring_side {
    read_plan plan;
    std::int64_t released = 0;
    std::int64_t held_ticket = NONE;
    std::size_t held_from = 0;  // the held slot's bytes are valid from here to the block's end (past it: none)
    const std::uint32_t* held_hits = nullptr;
    std::size_t held_hit_count = 0;
    bool held_searched = false;  // the reader's find_cabinet result in the slot holds
};
ring_side ahead;

std::thread reader_threads[MAX_READERS];

unsigned char* slot_bytes(std::int64_t ticket) {
    return ring_bytes + static_cast<std::size_t>(ticket % setup.ring_size) * setup.block_size;
}

// Wakes every sleeping reader: the plan, the turn or the stop changed.
void wake_all_readers() {
    for (int r = 0; r < setup.readers; ++r)
        if (reader_sleepers[r].want.load() != NEVER)
            wake(reader_sleepers[r]);
}

void reader_main(int reader) {
    const std::int64_t ring = setup.ring_size;
    sleeper& me = reader_sleepers[reader];
    std::uint32_t version = ~0u;
    read_plan plan;
    std::int64_t ticket = 0;
    while (!shared.stopping.load()) {
        if (shared.plan_version.load() != version) {
            std::lock_guard<std::mutex> hold(shared.plan_lock);
            version = shared.plan_version.load();
            plan = shared.plan;
            // This reader's first ticket of the plan.
            ticket = plan.first_ticket + ((reader - plan.first_ticket) % setup.readers + setup.readers) % setup.readers;
        }
        const auto replanned = [&] { return shared.stopping.load() || shared.plan_version.load() != version; };
        const std::int64_t block = plan.first_block + (ticket - plan.first_ticket);
        if (block >= setup.block_count) {
            sleep_until(me, ANY_CHANGE, NEVER, replanned);  // nothing left to read in this plan
            continue;
        }
        if (shared.released.load() <= ticket - ring) {
            sleep_until(me, ticket - ring + 1, NEVER, [&] { return replanned() || shared.released.load() > ticket - ring; });
            continue;  // looks at the plan again: the search may have jumped meanwhile
        }
        if (setup.serial && shared.turn.load() != ticket) {
            sleep_until(me, ANY_CHANGE, NEVER, [&] { return replanned() || shared.turn.load() == ticket; });
            continue;
        }
        // The slot is free, and the plan seen here is the one the search released it under: a jump
        // changes the plan before it releases anything.
        if (replanned())
            continue;
        ring_slot& slot = slots[ticket % ring];
        unsigned char* bytes = slot_bytes(ticket);
        const std::int64_t start = block * static_cast<std::int64_t>(setup.block_size);
        const std::size_t wanted = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(setup.block_size), setup.length - start));
        int error = 0;
        // A short or failed read is not reported here: the search reads that block again itself.
        slot.size = read_file_at(setup.descriptor, start, bytes, wanted, error);
        if (slot.size == wanted) {
            // The search's own work on the block, done here, where the bytes are still in this CPU's cache.
            std::uint32_t* hits = ring_hits[ticket % ring];
            slot.hit_count = list_candidates(bytes, wanted, hits, HIT_CAPACITY);
            const bool listed = slot.hit_count <= HIT_CAPACITY;
            slot.searched_matcher = signature_matcher{};
            const chunk_place place{start, setup.length};
            slot.searched_end = find_cabinet(slot.searched_matcher, bytes, 0, wanted, place,
                                             listed ? hits : nullptr, listed ? slot.hit_count : 0);
            slot.searched_entries = state_zero_entries(bytes, wanted, place);
        }
        slot.ticket.store(ticket);
        if (search_sleeper.want.load() == ticket)
            wake(search_sleeper);
        if (setup.serial) {
            // Unless the search has jumped meanwhile and given the turn to its new plan.
            std::int64_t expected = ticket;
            shared.turn.compare_exchange_strong(expected, ticket + 1);
            wake_all_readers();
        }
        ticket += setup.readers;
    }
}

void stop_readers() {
    shared.stopping.store(true);
    for (int r = 0; r < MAX_READERS; ++r)
        wake(reader_sleepers[r]);
    for (std::thread& thread : reader_threads)
        if (thread.joinable())
            thread.join();
}

// Sets the value of `released`, waking a reader that waits for it.
void release_to(std::int64_t ticket) {
    ahead.released = ticket;
    shared.released.store(ticket);
    for (int r = 0; r < setup.readers; ++r)
        if (reader_sleepers[r].want.load() <= ticket)
            wake(reader_sleepers[r]);
}

std::int64_t last_ticket_of_plan() {
    return ahead.plan.first_ticket + (setup.block_count - 1 - ahead.plan.first_block);
}

bool holds(std::int64_t ticket) {
    return slots[ticket % setup.ring_size].ticket.load() == ticket;
}

// Waits until the slot of `ticket` holds it.
void wait_for(std::int64_t ticket) {
    if (holds(ticket))
        return;
    // Wait for several blocks at once rather than be woken for each.
    const std::int64_t target = std::min(ticket + setup.span, last_ticket_of_plan());
    sleep_until(search_sleeper, target, NONE, [&] { return holds(target); });
    if (!holds(ticket))
        sleep_until(search_sleeper, ticket, NONE, [&] { return holds(ticket); });
}

// Moves the search to `block` (of `size` bytes), ahead of the block it holds, and waits for its bytes.
void take_block(std::int64_t block, std::size_t size) {
    const std::int64_t ring = setup.ring_size;
    std::int64_t ticket = ahead.plan.first_ticket + (block - ahead.plan.first_block);
    if (ticket < ahead.released + ring) {
        // Readers may have read it already; the blocks skipped on the way were read in vain.
        release_to(ticket);
    } else {
        // Far ahead: the readers start over there rather than read what the search skips. Tickets
        // already handed out are never reused, so nothing a reader finishes late can be taken for
        // the new plan's blocks.
        ticket = ahead.released + ring;
        ahead.plan = read_plan{ticket, block};
        {
            std::lock_guard<std::mutex> hold(shared.plan_lock);
            shared.plan = ahead.plan;
            shared.plan_version.fetch_add(1);
        }
        shared.turn.store(ticket);
        release_to(ticket);
        wake_all_readers();
    }
    ahead.held_ticket = ticket;
    side.held_block = block;
    wait_for(ticket);
    const ring_slot& slot = slots[ticket % ring];
    const bool whole = slot.size == size;
    ahead.held_from = whole ? 0 : size + 1;
    const bool listed = whole && slot.hit_count <= HIT_CAPACITY;
    ahead.held_hits = listed ? ring_hits[ticket % ring] : nullptr;
    ahead.held_hit_count = listed ? slot.hit_count : 0;
    ahead.held_searched = whole;
}

bool start_readers(int readers) {
    setup.descriptor = stream_descriptor(input.stream);
    setup.readers = readers;
    // A multiple of the readers, so that each slot has one writer.
    int slot_count = static_cast<int>(std::min<std::size_t>(MAX_RING_SLOTS, RING_BYTES / setup.block_size));
    if (search_tuning.ring_slots > 0)
        slot_count = std::clamp(search_tuning.ring_slots, readers, slot_count);
    setup.ring_size = slot_count / readers * readers;
    // The search sleeps until half the ring is ready, or more with few readers, so that readers
    // rarely find the ring full before it wakes.
    setup.span = std::max(setup.ring_size / 2, setup.ring_size - 2 * readers);
    setup.serial = search_tuning.serial;
    ahead = ring_side{};
    shared.released.store(0);
    shared.plan = read_plan{};
    shared.plan_version.fetch_add(1);
    shared.turn.store(0);
    shared.stopping.store(false);
    for (ring_slot& slot : slots)
        slot.ticket.store(NONE);
    try {
        for (int k = 0; k < readers; ++k)
            reader_threads[k] = std::thread(reader_main, k);
    } catch (...) {
        // No threads to be had: the search reads on its own, exactly as it would have anyway.
        stop_readers();
        return false;
    }
    return true;
}

// The chunk from the ring, for a block at or after the one the search holds.
bool fetch_from_ring(std::int64_t block, search_chunk& chunk) {
    if (block != side.held_block)
        take_block(block, chunk.end);
    unsigned char* bytes = slot_bytes(ahead.held_ticket);
    chunk.block = bytes;
    if (chunk.from < ahead.held_from) {
        // The reader's read came short (the file shrank, or a read failed): the search reads the
        // chunk itself, so that what fails, and the report, are what they would be without threads.
        if (!read_chunk(bytes, chunk.block_start, chunk.from, chunk.end))
            return false;
        ahead.held_from = chunk.from;
        ahead.held_hits = nullptr;
        ahead.held_hit_count = 0;
        ahead.held_searched = false;
    }
    chunk.hits = ahead.held_hits;
    chunk.hit_count = ahead.held_hit_count;
    if (ahead.held_searched) {
        const ring_slot& slot = slots[ahead.held_ticket % setup.ring_size];
        chunk.searched = true;
        chunk.searched_end = slot.searched_end;
        chunk.searched_matcher = slot.searched_matcher;
        chunk.searched_entries = slot.searched_entries;
    }
    return true;
}

#endif  // CABDUMP_READ_AHEAD

}  // namespace

void begin_search_reading() {
    setup = read_setup{};
    side = search_side{};
    setup.block_size = std::clamp(search_tuning.block_size, MIN_SEARCH_BLOCK, SEARCH_CHUNK_SIZE);
    setup.length = input.length;
    setup.block_count = (input.length + static_cast<std::int64_t>(setup.block_size) - 1) /
                        static_cast<std::int64_t>(setup.block_size);
#ifdef CABDUMP_READ_AHEAD
    int readers = search_tuning.readers;
    if (readers < 0 && input.length >= search_tuning.threshold) {  // short files have none: no need to count
        // The search's own thread sleeps most of the time, but it needs a CPU when it wakes: with
        // three CPUs or more, one is left to it (measured faster); with two, both read.
        const int cpus = available_cpus();
        readers = cpus <= 1 ? 0 : cpus == 2 ? 2 : std::min(cpus - 1, MAX_READERS);
    }
    readers = std::min(readers, MAX_READERS);
    if (readers > 0 && input.length >= search_tuning.threshold)
        side.reading_ahead = start_readers(readers);
#endif
}

void end_search_reading() {
#ifdef CABDUMP_READ_AHEAD
    if (side.reading_ahead)
        stop_readers();
#endif
    side.reading_ahead = false;
}

bool fetch_chunk(std::int64_t offset, search_chunk& chunk) {
    const std::int64_t size = static_cast<std::int64_t>(setup.block_size);
    const std::int64_t block = offset / size;
    chunk.block_start = block * size;
    chunk.from = static_cast<std::size_t>(offset - chunk.block_start);
    chunk.end = static_cast<std::size_t>(std::min(size, setup.length - chunk.block_start));
    chunk.hits = nullptr;
    chunk.hit_count = 0;
    chunk.searched = false;
#ifdef CABDUMP_READ_AHEAD
    if (side.reading_ahead && (side.held_block == NONE || block >= side.held_block))
        return fetch_from_ring(block, chunk);
#endif
    chunk.block = search_buffer;
    return read_chunk(search_buffer, chunk.block_start, chunk.from, chunk.end);
}
