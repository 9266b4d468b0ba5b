// The ring of chunks between the readers and the search, under one lock. Chunk k goes to slot
// k % ring size; readers get chunks in file order, each into a slot the search is done with, and
// nap while there is none; the search waits for a chunk a reader has in hand at most twice as long
// as chunks take, then gets it itself, and no reader starts a chunk the search has got to. Two
// words are also read without the lock: a slot's ready mark, which the search watches a moment
// before it sleeps, and where the search is, which a reader looks at before it gets or works on a
// chunk.
#include "search/read_ahead.h"

#include <algorithm>

#include "platform/platform.h"

int choose_readers(int asked, bool mapped) {
    if (asked >= 0)
        return std::min(asked, MAX_READERS);
    // The search's own thread needs a CPU when it wakes: with three CPUs or more, one is left to it
    // when the readers copy; with two, both read. Readers of a mapping copy nothing and leave the
    // search less to wait for: one on every CPU.
    const int cpus = available_cpus();
    if (cpus <= 1)
        return 0;
    if (mapped)
        return std::min(cpus, MAX_READERS);
    return cpus == 2 ? 2 : std::min(cpus - 1, MAX_COPYING_READERS);
}

#if defined(CABDUMP_NO_THREADS)

// Built without threads (Windows, the browser): no reader ever starts, and the search reads alone.
struct read_ahead::shared {};
read_ahead::read_ahead(const read_ahead_settings&, std::int64_t, chunk_getter&, chunk_work, void*) {}
read_ahead::~read_ahead() = default;
bool read_ahead::ready() const {
    return false;
}
int read_ahead::slots() const {
    return 0;
}
taken_chunk read_ahead::take(std::int64_t) {
    return {};
}
void read_ahead::stop() {}
int read_ahead::threads() const {
    return 0;
}
std::uint64_t read_ahead::bytes_read() const {
    return 0;
}

#else

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/pages.h"

namespace {

using clock = std::chrono::steady_clock;

constexpr std::int64_t NONE = -1;
constexpr int TIMINGS = 8;
// A wait this short is cheaper spent looking than asleep: going to sleep and being woken costs
// about as much, and on a busy machine a woken thread may wait a time slice for a CPU.
constexpr auto SPIN = std::chrono::microseconds(50);
// How long a reader with nothing to get naps before it looks again, in nanoseconds: half a chunk's
// time within these bounds, or NAP_FIRST before any chunk was timed.
constexpr std::int64_t NAP_LEAST = 20'000, NAP_MOST = 2'000'000, NAP_FIRST = 100'000;

enum class slot_state { free, reading, ready };

struct ring_slot {
    std::int64_t chunk = NONE;
    slot_state state = slot_state::free;
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    clock::time_point began;  // when its reader began it
    // The chunk, once it is ready: the search looks at this without the lock while it waits a
    // little before it goes to sleep.
    std::atomic<std::int64_t> ready_chunk{NONE};
};

// Takes the lock, trying a while first when another thread holds it: it is held for a few dozen
// instructions at a time, and sleeping on it would cost both threads a system call.
void take_lock(std::unique_lock<std::mutex>& hold) {
    for (int tries = 0; tries < 1000; ++tries)
        if (hold.try_lock())
            return;
    hold.lock();
}

}  // namespace

struct read_ahead::shared {
    // Fixed for the search.
    read_ahead_settings settings;
    std::int64_t length = 0;
    std::int64_t chunk_count = 0;
    chunk_getter* getter = nullptr;
    chunk_work work = nullptr;
    void* context = nullptr;
    int ring_size = 0;
    page_buffer bytes;  // ring_size chunks, when the readers copy

    std::mutex lock;
    std::condition_variable room;     // readers nap here while there is no chunk they may get
    std::condition_variable arrived;  // the search waits here for a chunk in a reader's hands
    // Under the lock.
    ring_slot slots[MAX_RING_SLOTS];
    std::int64_t next = 0;          // the next chunk a reader gets
    std::int64_t reach = 0;         // readers get no chunk from here on
    std::int64_t taken = NONE;      // the chunk the search holds; the slots of those before are free
    std::int64_t waited_for = NONE;  // the chunk the search waits for
    int reading = 0;                // readers getting a chunk
    bool stopping = false;
    // The first chunk still of use to the search: it has gone past those before, or is getting
    // them itself. Set under the lock; readers look at it without.
    std::atomic<std::int64_t> of_use_from{0};
    // How long the readers took to get and work on their last chunks, in nanoseconds:
    // timings[k % TIMINGS] for the k-th, `timed` of them so far; and the search over its own
    // last chunk (NONE before one).
    std::int64_t timings[TIMINGS] = {};
    std::uint64_t timed = 0;
    std::int64_t own_took = NONE;
    std::uint64_t read_bytes = 0;

    // The search's side, touched by its thread only.
    std::int64_t credit = 0;  // chunks taken in order, less those jumped over (see take)
    clock::time_point own_since;  // when it set out to get a chunk itself
    int started = 0;              // threads
    bool starting = false;        // the threads have been started
    std::thread threads[MAX_READERS];

    ring_slot& slot_of(std::int64_t chunk) { return slots[chunk % ring_size]; }
    unsigned char* buffer_of(std::int64_t chunk) const {
        return bytes ? bytes.get() + static_cast<std::size_t>(chunk % ring_size) * settings.chunk_size : nullptr;
    }
    std::size_t chunk_length(std::int64_t chunk) const {
        const std::int64_t size = static_cast<std::int64_t>(settings.chunk_size);
        return static_cast<std::size_t>(std::min(size, length - chunk * size));
    }
    // Whether a reader may get chunk `next` now.
    bool may_get() const {
        const ring_slot& slot = slots[next % ring_size];
        return next < reach && slot.state != slot_state::reading && slot.chunk < taken &&
               !(settings.serial && reading > 0);
    }
    void note_timing(clock::duration took) {
        timings[timed++ % TIMINGS] = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    }
    // The median of the readers' last timings: how long a chunk takes them now. A reader the
    // system stopped while it held a chunk moves it little. Before the first, how long the search
    // took over its own last chunk.
    std::int64_t usual_timing() const {
        const int count = static_cast<int>(std::min<std::uint64_t>(timed, TIMINGS));
        if (count == 0)
            return own_took;
        std::int64_t last[TIMINGS];
        std::copy(timings, timings + count, last);
        std::nth_element(last, last + count / 2, last + count);
        return last[count / 2];
    }

    void reader_main();
    void start_readers();
    taken_chunk take(std::int64_t chunk);
};

void read_ahead::shared::reader_main() {
    std::unique_lock<std::mutex> hold(lock);
    while (true) {
        for (int looks = 0;; ++looks) {
            if (stopping || next >= chunk_count)
                return;  // every chunk is got, or the search's
            if (may_get())
                break;
            // Readers with nothing to get look again after a nap, rather than be woken when the
            // search lets them further: waking them would cost the search's own thread a system
            // call at nearly every chunk, and on a busy machine its CPU, to the reader it woke.
            // Half a chunk's time, doubled at each look in vain: while the search is held up
            // (listing a long run of cabinets), readers that have filled the ring cost it next to
            // nothing.
            const std::int64_t usual = usual_timing();
            const std::int64_t base = usual == NONE ? NAP_FIRST : std::clamp(usual / 2, NAP_LEAST, NAP_MOST);
            room.wait_for(hold, std::chrono::nanoseconds(std::min(base << std::min(looks, 16), NAP_MOST)));
        }
        const std::int64_t chunk = next++;
        ring_slot& slot = slot_of(chunk);
        slot.chunk = chunk;
        slot.state = slot_state::reading;
        slot.began = clock::now();
        ++reading;
        hold.unlock();

        // A chunk the search has got itself meanwhile is neither got nor worked on: on a busy
        // machine, readers left behind catch up at once. A short read is only recorded: the search
        // gets that chunk again itself.
        const std::int64_t start = chunk * static_cast<std::int64_t>(settings.chunk_size);
        const std::size_t wanted = chunk_length(chunk);
        std::size_t got = 0;
        const unsigned char* got_bytes = nullptr;
        if (chunk >= of_use_from.load())
            got_bytes = getter->get_shared(start, buffer_of(chunk), wanted, got);
        const bool whole = got == wanted && chunk >= of_use_from.load();
        if (whole)
            work(context, static_cast<int>(chunk % ring_size), got_bytes, wanted, start);
        const clock::time_point done = clock::now();

        take_lock(hold);
        --reading;
        slot.bytes = got_bytes;
        slot.size = got;
        slot.state = slot_state::ready;
        slot.ready_chunk.store(chunk, std::memory_order_release);
        if (!getter->mapped())
            read_bytes += got;
        // Only chunks still of use are timed: one the search got itself was late, and counting
        // it would only make the search wait longer for the next.
        if (whole && wanted == settings.chunk_size && chunk >= of_use_from.load())
            note_timing(done - slot.began);
        if (waited_for == chunk)
            arrived.notify_one();
    }
}

void read_ahead::shared::start_readers() {
    starting = true;
    try {
        for (; started < settings.readers; ++started)
            threads[started] = std::thread([this] { reader_main(); });
    } catch (const std::system_error&) {
        // No more threads to be had: those started read on; with none, every chunk is the search's own.
    } catch (const std::bad_alloc&) {
        // Nor the memory for a thread's start: the same.
    }
}

taken_chunk read_ahead::shared::take(std::int64_t chunk) {
    const clock::time_point now = clock::now();
    const bool in_order = taken != NONE && chunk == taken + 1;
    // The credit grows by one for each chunk taken right after the one before, up to the ring's
    // size less one; a jump takes from it the chunks jumped over, which the readers may have got
    // in vain. So they never get in vain more chunks than the search has taken in order.
    if (in_order)
        credit = std::min<std::int64_t>(credit + 1, ring_size - 1);
    else if (taken != NONE)
        credit -= std::min(chunk - taken - 1, credit);
    const std::int64_t lead = credit >= LEAST_LEAD ? credit : 0;

    std::unique_lock<std::mutex> hold(lock, std::defer_lock);
    take_lock(hold);
    // How long the search took over a chunk it got itself and went on from in order.
    if (in_order && own_since != clock::time_point{})
        own_took = std::chrono::duration_cast<std::chrono::nanoseconds>(now - own_since).count();
    own_since = clock::time_point{};
    taken = chunk;
    of_use_from.store(chunk);
    next = std::max(next, chunk);  // chunks jumped over are never got
    reach = std::min(chunk + 1 + lead, chunk_count);
    const std::int64_t left = length - (chunk + 1) * static_cast<std::int64_t>(settings.chunk_size);
    if (lead > 0 && !starting && left > 0 && left >= settings.least_left)
        start_readers();
    ring_slot& slot = slot_of(chunk);
    const auto in_hand = [&] { return slot.chunk == chunk && slot.state == slot_state::reading; };
    const auto on_its_way = [&] { return in_hand() || (next <= chunk && started > 0); };
    if (settings.patient) {
        waited_for = chunk;
        arrived.wait(hold, [&] { return !on_its_way(); });
    } else if (in_hand()) {
        // Twice as long as a chunk takes now: a reader the system has stopped costs the search
        // that wait at most.
        const std::int64_t usual = usual_timing();
        if (usual != NONE) {
            const clock::time_point deadline = clock::now() + std::chrono::nanoseconds(2 * usual);
            const clock::time_point spun = std::min(deadline, clock::now() + SPIN);
            hold.unlock();
            while (slot.ready_chunk.load(std::memory_order_acquire) != chunk && clock::now() < spun) {
            }
            take_lock(hold);
            waited_for = chunk;
            arrived.wait_until(hold, deadline, [&] { return !in_hand(); });
        }
    }
    waited_for = NONE;
    if (slot.chunk == chunk && slot.state == slot_state::ready)
        return {slot.bytes, slot.size, static_cast<int>(chunk % ring_size)};
    // The search's own: no reader starts it now, and one still at it is too late.
    next = std::max(next, chunk + 1);
    of_use_from.store(chunk + 1);
    own_since = clock::now();
    return {};
}

read_ahead::read_ahead(const read_ahead_settings& settings, std::int64_t length, chunk_getter& getter,
                       chunk_work work, void* context)
    : state_(new (std::nothrow) shared) {
    if (!state_)
        return;
    shared& s = *state_;
    s.settings = settings;
    s.settings.readers = std::clamp(settings.readers, 1, MAX_READERS);
    s.length = length;
    const std::int64_t size = static_cast<std::int64_t>(settings.chunk_size);
    s.chunk_count = (length + size - 1) / size;
    s.getter = &getter;
    s.work = work;
    s.context = context;
    const std::size_t reach_bytes = getter.mapped() ? 4 * RING_BYTES : RING_BYTES;
    int slot_count = static_cast<int>(std::min<std::size_t>(MAX_RING_SLOTS, reach_bytes / settings.chunk_size));
    if (settings.ring_slots > 0)
        slot_count = std::min(slot_count, settings.ring_slots);
    // A slot for each reader's chunk in hand, one of them the search's; and one past the search's.
    s.ring_size = std::clamp(slot_count, std::max(s.settings.readers, 2), MAX_RING_SLOTS);
    if (!getter.mapped()) {
        s.bytes = allocate_pages(static_cast<std::size_t>(s.ring_size) * settings.chunk_size);
        if (!s.bytes)
            state_.reset();
    }
}

read_ahead::~read_ahead() {
    stop();
}

bool read_ahead::ready() const {
    return state_ != nullptr;
}

int read_ahead::slots() const {
    return state_->ring_size;
}

taken_chunk read_ahead::take(std::int64_t chunk) {
    return state_->take(chunk);
}

void read_ahead::stop() {
    if (!state_)
        return;
    shared& s = *state_;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        s.stopping = true;
    }
    s.room.notify_all();
    for (int k = 0; k < s.started; ++k)
        if (s.threads[k].joinable())
            s.threads[k].join();
}

int read_ahead::threads() const {
    return state_ ? state_->started : 0;
}

std::uint64_t read_ahead::bytes_read() const {
    if (!state_)
        return 0;
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->read_bytes;
}

#endif  // CABDUMP_NO_THREADS
