// Reader threads fill a ring of chunks ahead of the taker with positioned reads, so that the
// system's copies from its cache run on several CPUs at once, and run the work they were handed on
// each chunk while its bytes are still in that CPU's cache.
//
// Tickets order the work: ticket t is the t-th chunk the readers are to read. It goes to ring slot
// t % ring_size, and the slot belongs to reader t % readers (the ring holds a multiple of the
// readers), so each slot has one writer in every plan. Tickets map to chunks through a plan (from
// first_ticket on, chunks from first_chunk on) that the taker replaces when it jumps further than
// the readers were to read. Readers may fill the tickets below `reach`, which never lies more than a
// ring past the ticket the taker holds; a reader publishes the ticket in its slot when the bytes and
// the work's result are there. Sleeps are rare and each wakes one thread.
//
// How far ahead the readers go grows while the taker takes chunks in order and shrinks to one chunk
// after a far jump, which the taker reads itself: a search that jumps from cabinet to cabinet then
// reads hardly more than it uses, and never waits for chunks beyond the one it needs.
#include "search/read_ahead.h"

#if defined(CABDUMP_NO_THREADS)

// Built without threads (Windows, the browser): no reader ever starts, and the search reads alone.
struct read_ahead::shared {};
read_ahead::read_ahead(const read_ahead_settings&, std::int64_t, chunk_read) {}
read_ahead::~read_ahead() = default;
bool read_ahead::ready() const {
    return false;
}
int read_ahead::slots() const {
    return 0;
}
bool read_ahead::start(chunk_work) {
    return false;
}
taken_chunk read_ahead::take(std::int64_t) {
    return {};
}

#else

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr std::int64_t NONE = -1;
constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t ANY_CHANGE = NEVER - 1;  // a sleeping reader that only a new plan, its turn or the stop wakes
constexpr std::size_t PAGE = 4096;

struct alignas(64) ring_slot {
    std::atomic<std::int64_t> ticket{NONE};  // published by the slot's reader once the fields and the work are done
    const unsigned char* bytes = nullptr;    // where the chunk's bytes are
    std::size_t size = 0;                    // how many
};

// Where a thread sleeps. `want` says what wakes it: for a reader, the `reach` it waits for (NEVER
// while it is awake); for the taker, the ticket it waits for (NONE while awake).
struct alignas(64) sleeper {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<std::int64_t> want{NEVER};
};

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
    std::int64_t first_chunk = 0;
};

struct free_pages {
    void operator()(unsigned char* bytes) const { ::operator delete(bytes, std::align_val_t(PAGE)); }
};

}  // namespace

struct read_ahead::shared {
    // Fixed for the search.
    read_ahead_settings settings;
    std::int64_t length = 0;
    std::int64_t chunk_count = 0;
    chunk_read read;
    chunk_work work;
    int ring_size = 0;
    std::int64_t span = 1;  // how many tickets past the one it needs the taker sleeps for
    std::unique_ptr<unsigned char, free_pages> bytes;  // ring_size chunks, then the taker's own (when read copies)

    ring_slot slots[MAX_RING_SLOTS];
    sleeper reader_sleepers[MAX_READERS];
    sleeper taker_sleeper;
    // What the taker and the readers share, each counter on its own cache line.
    alignas(64) std::atomic<std::int64_t> reach{0};  // readers may fill the tickets below this
    alignas(64) std::atomic<std::uint64_t> plan_version{0};
    std::mutex plan_lock;
    read_plan plan;  // under plan_lock
    alignas(64) std::atomic<std::int64_t> turn{0};  // serial reading: the only ticket that may be read now
    alignas(64) std::atomic<bool> stopping{false};
    std::thread threads[MAX_READERS];

    // The taker's side, touched by its thread only.
    alignas(64) read_plan taker_plan;
    std::int64_t released = 0;  // the taker is done with every ticket below this
    std::int64_t lead = 1;    // reach - released
    std::int64_t last_taken = NONE;

    unsigned char* slot_bytes(std::int64_t slot) const {
        return bytes ? bytes.get() + static_cast<std::size_t>(slot) * settings.chunk_size : nullptr;
    }
    std::size_t chunk_length(std::int64_t chunk) const {
        const std::int64_t start = chunk * static_cast<std::int64_t>(settings.chunk_size);
        return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(settings.chunk_size), length - start));
    }

    void reader_main(int reader);
    void wake_all_readers();
    void release_to(std::int64_t ticket);
    bool holds(std::int64_t ticket) const { return slots[ticket % ring_size].ticket.load() == ticket; }
    void wait_for(std::int64_t ticket);
    void stop();
};

void read_ahead::shared::reader_main(int reader) {
    const std::int64_t ring = ring_size;
    const int readers = settings.readers;
    sleeper& me = reader_sleepers[reader];
    // The plan is read on the first pass whatever the counter says, and after every change of it.
    bool have_plan = false;
    std::uint64_t version = 0;
    read_plan current;
    std::int64_t ticket = 0;
    while (!stopping.load()) {
        if (!have_plan || plan_version.load() != version) {
            std::lock_guard<std::mutex> hold(plan_lock);
            version = plan_version.load();
            current = plan;
            have_plan = true;
            // This reader's first ticket of the plan.
            ticket = current.first_ticket + ((reader - current.first_ticket) % readers + readers) % readers;
        }
        const auto replanned = [&] { return stopping.load() || plan_version.load() != version; };
        const std::int64_t chunk = current.first_chunk + (ticket - current.first_ticket);
        if (chunk >= chunk_count) {
            sleep_until(me, ANY_CHANGE, NEVER, replanned);  // nothing left to read in this plan
            continue;
        }
        if (reach.load() <= ticket) {
            sleep_until(me, ticket + 1, NEVER, [&] { return replanned() || reach.load() > ticket; });
            continue;  // looks at the plan again: the taker may have jumped meanwhile
        }
        if (settings.serial && turn.load() != ticket) {
            sleep_until(me, ANY_CHANGE, NEVER, [&] { return replanned() || turn.load() == ticket; });
            continue;
        }
        // The slot is free, and the plan seen here is the one the reach was given under: a jump
        // changes the plan before it moves the reach.
        if (replanned())
            continue;
        ring_slot& slot = slots[ticket % ring];
        unsigned char* into = slot_bytes(ticket % ring);
        const std::int64_t start = chunk * static_cast<std::int64_t>(settings.chunk_size);
        const std::size_t wanted = chunk_length(chunk);
        // A short or failed read is only recorded: the taker reads that chunk again itself.
        slot.bytes = read.read(read.context, start, into, wanted, slot.size);
        if (slot.size == wanted)
            work.run(work.context, static_cast<int>(ticket % ring), slot.bytes, wanted, start);
        slot.ticket.store(ticket);
        if (taker_sleeper.want.load() == ticket)
            wake(taker_sleeper);
        if (settings.serial) {
            // Unless the taker has jumped meanwhile and given the turn to its new plan.
            std::int64_t expected = ticket;
            turn.compare_exchange_strong(expected, ticket + 1);
            wake_all_readers();
        }
        ticket += readers;
    }
}

// Wakes every sleeping reader: the plan, the turn or the stop changed.
void read_ahead::shared::wake_all_readers() {
    for (int r = 0; r < settings.readers; ++r)
        if (reader_sleepers[r].want.load() != NEVER)
            wake(reader_sleepers[r]);
}

// The taker is done with every ticket below `ticket`; readers may fill up to `lead` past it.
void read_ahead::shared::release_to(std::int64_t ticket) {
    released = ticket;
    const std::int64_t new_reach = ticket + lead;
    reach.store(new_reach);
    for (int r = 0; r < settings.readers; ++r)
        if (reader_sleepers[r].want.load() <= new_reach)
            wake(reader_sleepers[r]);
}

// Waits until the slot of `ticket` holds it.
void read_ahead::shared::wait_for(std::int64_t ticket) {
    if (holds(ticket))
        return;
    // Wait for several chunks at once rather than be woken for each, but never for more than the
    // readers may read.
    const std::int64_t last_of_plan = taker_plan.first_ticket + (chunk_count - 1 - taker_plan.first_chunk);
    const std::int64_t target = std::max(ticket, std::min({ticket + span, released + lead - 1, last_of_plan}));
    sleep_until(taker_sleeper, target, NONE, [&] { return holds(target); });
    if (!holds(ticket))
        sleep_until(taker_sleeper, ticket, NONE, [&] { return holds(ticket); });
}

void read_ahead::shared::stop() {
    stopping.store(true);
    for (sleeper& s : reader_sleepers)
        wake(s);
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
}

read_ahead::read_ahead(const read_ahead_settings& settings, std::int64_t length, chunk_read read)
    : state_(new (std::nothrow) shared) {
    if (!state_)
        return;
    shared& s = *state_;
    s.settings = settings;
    s.settings.readers = std::clamp(settings.readers, 1, MAX_READERS);
    const int readers = s.settings.readers;
    s.length = length;
    const std::int64_t size = static_cast<std::int64_t>(settings.chunk_size);
    s.chunk_count = (length + size - 1) / size;
    s.read = read;
    // A multiple of the readers, so that each slot has one writer.
    // Without copies the ring holds only the work's results, and may reach further ahead: each
    // reader then has chunks to go on with while the search is yet to take its last one (4 readers
    // of a mapping, 1 GiB: 0.42 of the time of `cat` reaching 16 MiB ahead, 0.47 reaching 8 MiB).
    const std::size_t reach_bytes = read.copies ? RING_BYTES : 4 * RING_BYTES;
    int slot_count = static_cast<int>(std::min<std::size_t>(MAX_RING_SLOTS, reach_bytes / settings.chunk_size));
    if (settings.ring_slots > 0)
        slot_count = std::clamp(settings.ring_slots, readers, std::max(slot_count, readers));
    s.ring_size = std::max(slot_count / readers, 1) * readers;
    // The taker sleeps until half the ring is ready, or more with few readers, so that readers
    // rarely find the ring full before it wakes.
    s.span = std::max(s.ring_size / 2, s.ring_size - 2 * readers);
    if (read.copies) {
        const std::size_t total = (static_cast<std::size_t>(s.ring_size) + 1) * settings.chunk_size;
        s.bytes.reset(static_cast<unsigned char*>(::operator new(total, std::align_val_t(PAGE), std::nothrow)));
        if (!s.bytes) {
            state_.reset();
            return;
        }
    }
    s.plan_version.store(settings.first_plan);
    // The search starts at the front of the file and goes on in order: the readers may fill the
    // whole ring at once.
    s.lead = s.ring_size;
    s.reach.store(s.lead);
}

read_ahead::~read_ahead() {
    if (state_)
        state_->stop();
}

bool read_ahead::ready() const {
    return state_ != nullptr;
}

int read_ahead::slots() const {
    return state_->ring_size;
}

bool read_ahead::start(chunk_work work) {
    shared& s = *state_;
    s.work = work;
    try {
        for (int k = 0; k < s.settings.readers; ++k)
            s.threads[k] = std::thread([&s, k] { s.reader_main(k); });
    } catch (...) {
        // No threads to be had: the taker reads on its own.
        s.stop();
        return false;
    }
    return true;
}

taken_chunk read_ahead::take(std::int64_t chunk) {
    shared& s = *state_;
    const std::int64_t ring = s.ring_size;
    const bool in_order = s.last_taken != NONE && chunk == s.last_taken + 1;
    s.last_taken = chunk;
    const std::int64_t ticket = s.taker_plan.first_ticket + (chunk - s.taker_plan.first_chunk);
    if (in_order || ticket < s.released + s.lead) {
        // Readers may have read it already; chunks skipped on the way were read in vain. Taking
        // chunks in order lets the readers go further ahead again.
        if (in_order)
            s.lead = std::min(ring, 2 * s.lead);
        s.release_to(ticket);
        s.wait_for(ticket);
        const std::int64_t slot = ticket % ring;
        return {s.slots[slot].bytes, s.slots[slot].size, static_cast<int>(slot)};
    }
    // Far ahead: the readers start over behind it, reading one chunk at first, while this thread
    // reads the chunk it needs itself rather than wait for it. Tickets already handed out are never
    // reused, so nothing a reader finishes late can be taken for the new plan's chunks.
    const std::int64_t first = s.released + s.lead;
    s.taker_plan = read_plan{first, chunk + 1};
    {
        std::lock_guard<std::mutex> hold(s.plan_lock);
        s.plan = s.taker_plan;
        s.plan_version.fetch_add(1);
    }
    s.turn.store(first);
    s.lead = 1;
    s.release_to(first);
    s.wake_all_readers();
    const std::int64_t at = chunk * static_cast<std::int64_t>(s.settings.chunk_size);
    const std::size_t wanted = s.chunk_length(chunk);
    std::size_t size = 0;
    const unsigned char* bytes = s.read.read(s.read.context, at, s.slot_bytes(ring), wanted, size);
    if (size == wanted)
        s.work.run(s.work.context, static_cast<int>(ring), bytes, wanted, at);
    return {bytes, size, static_cast<int>(ring)};
}

#endif  // CABDUMP_NO_THREADS
