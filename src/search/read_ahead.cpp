// Reader threads fill a ring of chunks ahead of the taker with positioned reads, so that the
// system's copies from its cache run on several CPUs at once, and run the work they were handed on
// each chunk while its bytes are still in that CPU's cache.
//
// Claims: one writer for each slot. Chunk k goes to ring slot k % ring_size. A slot's state is one
// atomic word naming the chunk it last took in and how far that went: claimed (one thread is
// filling the slot), ready (the chunk's bytes and the work's result are there) or dropped (nothing
// there is of use). Any reader may fill any chunk the taker lets it: it claims the chunk by turning
// its slot's state from that of an earlier chunk, not claimed, to claimed for this one, in one
// compare-and-exchange. Of two threads after the same slot one wins, and nobody else can claim the
// slot until the winner publishes it ready or dropped: the store of that state releases what the
// winner wrote into the slot (and the work's result for it) to whoever reads the state after.
//
// Hand-over. The taker takes a chunk only from a slot whose state names that chunk ready. The
// chunks it asks for only ever increase, so a result published late (for a chunk the taker has
// gone past, or got itself) can never be taken for another chunk's: its state names its own
// chunk, which is never asked for again.
//
// Reach. Readers claim chunks from `passed` (below it the taker looks at nothing) up to `reach`,
// which the taker sets, at each take, to the chunk taken plus one plus the lead, the lead being at
// most the ring's size less one. Every reach ever set is thus at most the chunk the taker holds
// plus the ring's size, and a claim of a slot whose state names that chunk or a later one fails: no
// reader can take over the slot whose bytes the taker may still be reading.
//
// Never waiting for a reader that is not running. A taker that finds its chunk unclaimed marks it
// dropped (so that no reader starts it now) and gets it itself, as it would without readers. One
// that finds it claimed but not ready waits for it once, twice as long as a chunk takes the
// readers now (the median of their last timings, which a stopped reader moves little), and then
// gets it itself too. So a reader that the system has stopped (a busy machine) costs the search
// that wait at most; its result, when it comes, is dropped. What the search finds never depends
// on which thread read a chunk. Nor does the taker wake readers as it goes: readers with nothing
// to claim look again after a nap (see reader_main).
//
// How far ahead. The taker's credit grows by one chunk for each chunk taken right after the one
// before, up to the ring's size less one; a jump over chunks takes from it the chunks jumped over,
// which the readers may have read in vain; the search starts with none. The lead is the credit
// once it reaches LEAST_LEAD, and none before. So the readers never read in vain more chunks than
// the search has taken in order: where cabinets send the search far ahead, they read nothing it
// does not use, and the search reads short runs between two jumps itself. The threads start when
// the lead first does. A chunk the taker has gone past while a reader read it is not worked on: a
// jump costs the readers no more than the chunks they had in hand.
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
constexpr int TIMINGS = 16;
// A wait this short is cheaper spent looking than asleep: going to sleep and being woken costs
// about as much, and on a busy machine a woken thread may wait a time slice for a CPU.
constexpr auto SPIN = std::chrono::microseconds(50);
// How long a reader with nothing to claim naps before it looks again: half a chunk's time, within
// these bounds (before any reader has timed a chunk, NAP_FIRST), or eight chunks' time while the
// taker lets readers nothing.
constexpr std::int64_t NAP_LEAST = 20'000, NAP_MOST = 2'000'000, NAP_FIRST = 100'000;  // nanoseconds

// A slot's state: the chunk it last took in and how far that went, in one word, so that a claim
// is one compare-and-exchange. Before its first chunk a slot holds chunk NONE, dropped.
enum class phase : std::int64_t { claimed = 0, ready = 1, dropped = 2 };
constexpr std::int64_t state_of(std::int64_t chunk, phase p) {
    return (chunk + 1) * 4 + static_cast<std::int64_t>(p);
}
constexpr std::int64_t chunk_of(std::int64_t state) {
    return state / 4 - 1;
}
constexpr phase phase_of(std::int64_t state) {
    return static_cast<phase>(state % 4);
}
// Whether `chunk` may be claimed in a slot whose state is `state`: the slot last took in an earlier
// chunk, and is not claimed for it. A slot still claimed for an earlier chunk belongs to a reader
// that is late with it: the chunk is left to the taker.
constexpr bool claimable(std::int64_t state, std::int64_t chunk) {
    return chunk_of(state) < chunk && phase_of(state) != phase::claimed;
}

struct alignas(64) ring_slot {
    std::atomic<std::int64_t> state{state_of(NONE, phase::dropped)};
    // Written by the thread whose claim holds the slot, read by the taker once the state says ready.
    const unsigned char* bytes = nullptr;  // where the chunk's bytes are
    std::size_t size = 0;                  // how many
};

// Where the taker sleeps. `want` is the chunk it waits for (NONE while it is awake).
struct alignas(64) sleeper {
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<std::int64_t> want{NONE};
};

// Wakes the taker, whose sleep condition has just been made true. The lock orders the wake-up
// after its last look at its condition.
void wake(sleeper& s) {
    { std::lock_guard<std::mutex> hold(s.lock); }
    s.wake.notify_one();
}

// Sleeps on `s` until `ready()` holds, but no later than `deadline`, saying what it waits for in
// `want`. The waker changes what `ready` looks at first and reads `want` after, so one of the two
// sees the other.
template <typename condition>
void sleep_until(sleeper& s, std::int64_t want, clock::time_point deadline, condition ready) {
    std::unique_lock<std::mutex> hold(s.lock);
    s.want.store(want);
    while (!ready() && s.wake.wait_until(hold, deadline) == std::cv_status::no_timeout) {
    }
    s.want.store(NONE);
}


}  // namespace

struct read_ahead::shared {
    // Fixed for the search.
    read_ahead_settings settings;
    std::int64_t length = 0;
    std::int64_t chunk_count = 0;
    chunk_read read;
    chunk_work work;
    int ring_size = 0;
    page_buffer bytes;  // ring_size chunks (when read copies)

    ring_slot slots[MAX_RING_SLOTS];
    sleeper taker_sleeper;
    // What the taker and the readers share, each on its own cache line.
    alignas(64) std::atomic<std::int64_t> passed{0};  // readers claim no chunk below this, nor work on one
    alignas(64) std::atomic<std::int64_t> reach{0};   // nor claim one from this on
    // How long readers took over their last whole chunks, in nanoseconds: timings[k % TIMINGS]
    // for the k-th, `timed` of them so far.
    alignas(64) std::atomic<std::uint64_t> timed{0};
    std::atomic<std::int64_t> timings[TIMINGS];
    alignas(64) std::atomic<bool> working{false};  // serial reading: a reader holds a claim
    alignas(64) std::atomic<bool> stopping{false};
    alignas(64) std::atomic<std::int64_t> lead{0};  // chunks past the one taken that readers may claim
    std::mutex nap_lock;  // napping readers wait on `napping` for the stop
    std::condition_variable napping;
    std::thread threads[MAX_READERS];  // started when the taker first lets readers a chunk

    // The taker's side, touched by its thread only.
    alignas(64) std::int64_t last_taken = NONE;
    std::int64_t credit = 0;  // chunks taken in order that readers have not spent in vain (see take)
    bool started = false;     // the readers' threads
    // When the taker last set out to get a chunk itself, and how long it took over the last one it
    // got itself and then went on from in order, in nanoseconds.
    clock::time_point own_since;
    std::int64_t own_took = NONE;

    unsigned char* slot_bytes(int slot) const {
        return bytes ? bytes.get() + static_cast<std::size_t>(slot) * settings.chunk_size : nullptr;
    }
    std::size_t chunk_length(std::int64_t chunk) const {
        const std::int64_t start = chunk * static_cast<std::int64_t>(settings.chunk_size);
        return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(settings.chunk_size), length - start));
    }

    void reader_main();
    std::int64_t claim(std::int64_t seen_reach);
    void start_readers();
    void fill(std::int64_t chunk);
    taken_chunk hand_over(std::int64_t chunk);
    std::int64_t usual_timing() const;
    void stop();
};

// A reader claims and fills chunks while there are any to claim. With none, it naps and looks
// again, rather than be woken when the taker lets it further: that wake-up would cost the taker's
// own thread, which the search waits on, a system call at nearly every chunk it takes, or at each
// cabinet of a file whose cabinets make it read a few chunks and jump. The nap is half a chunk's
// time while the taker lets readers chunks ahead, and longer while it lets them none (after a
// jump), so that readers looking in vain cost little: on a mapped file the system must tell every
// CPU a reader runs on of each page the search drops. Once the reach covers the file nothing more
// will be left to claim (the chunks not yet claimed are the taker's), and the reader is done.
void read_ahead::shared::reader_main() {
    int empty_looks = 0;  // looks in a row that found nothing to claim
    while (!stopping.load()) {
        const std::int64_t seen = reach.load();
        const std::int64_t chunk = claim(seen);
        if (chunk != NONE) {
            fill(chunk);
            empty_looks = 0;
            continue;
        }
        if (seen >= chunk_count)
            return;
        const std::int64_t usual = usual_timing();
        const std::int64_t base = usual == NONE ? NAP_FIRST
                                  : lead.load() == 0 ? std::clamp(8 * usual, NAP_FIRST, NAP_MOST)
                                                     : std::clamp(usual / 2, NAP_LEAST, NAP_MOST);
        // Each look in vain doubles the nap: while the search is held up elsewhere (listing a long
        // run of cabinets) the readers, who have the ring filled, cost it next to nothing.
        const std::int64_t nap = std::min(base << std::min(empty_looks, 16), NAP_MOST);
        empty_looks = std::min(empty_looks + 1, 16);
        std::unique_lock<std::mutex> hold(nap_lock);
        napping.wait_for(hold, std::chrono::nanoseconds(nap), [&] { return stopping.load(); });
    }
}

// Starts the readers, when the taker first lets them a chunk and at least `least_left` bytes of the
// file are left: a search that jumps from cabinet to cabinet never starts them, nor one that goes
// on in order only near the end. Without threads to be had, the taker reads alone.
void read_ahead::shared::start_readers() {
    started = true;
    try {
        for (int k = 0; k < settings.readers; ++k)
            threads[k] = std::thread([this] { reader_main(); });
    } catch (const std::system_error&) {
        // No more threads to be had: those started read on; with none, every chunk is the taker's own.
    } catch (const std::bad_alloc&) {
        // Nor the memory for a thread's start: the same.
    }
}

// Claims the first chunk from `passed` on, below the reach seen, that may be claimed. Returns NONE
// when there is none.
std::int64_t read_ahead::shared::claim(std::int64_t seen_reach) {
    // The reach is read before `passed`, which is then the newer: chunks between them that the
    // taker went past meanwhile would only be read in vain, never taken.
    const std::int64_t to = std::min(seen_reach, chunk_count);
    // Reading one chunk at a time: one claim at a time, and always the first chunk left.
    if (settings.serial && working.exchange(true))
        return NONE;
    for (std::int64_t chunk = passed.load(); chunk < to; ++chunk) {
        ring_slot& slot = slots[chunk % ring_size];
        std::int64_t state = slot.state.load();
        while (claimable(state, chunk)) {
            if (slot.state.compare_exchange_weak(state, state_of(chunk, phase::claimed)))
                return chunk;
        }
    }
    if (settings.serial)
        working.store(false);
    return NONE;
}

// Reads a claimed chunk into its slot, runs the work on it, and publishes it.
void read_ahead::shared::fill(std::int64_t chunk) {
    const clock::time_point began = clock::now();
    const int index = static_cast<int>(chunk % ring_size);
    ring_slot& slot = slots[index];
    const std::int64_t start = chunk * static_cast<std::int64_t>(settings.chunk_size);
    const std::size_t wanted = chunk_length(chunk);
    // A short or failed read is only recorded: the taker reads that chunk again itself.
    slot.bytes = read.read(read.context, start, slot_bytes(index), wanted, slot.size);
    phase done = phase::ready;
    if (slot.size == wanted && chunk < passed.load()) {
        done = phase::dropped;  // the taker has gone past it, or is getting it itself
    } else if (slot.size == wanted) {
        work.run(work.context, index, slot.bytes, wanted, start);
        if (wanted == settings.chunk_size) {
            const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - began);
            timings[timed.fetch_add(1, std::memory_order_relaxed) % TIMINGS].store(took.count(), std::memory_order_relaxed);
        }
    }
    slot.state.store(state_of(chunk, done));
    if (taker_sleeper.want.load() == chunk)
        wake(taker_sleeper);
    if (settings.serial)
        working.store(false);
}

// The chunk from its slot when a reader has it ready, or in time; otherwise nothing, for the taker
// to get it itself.
taken_chunk read_ahead::shared::hand_over(std::int64_t chunk) {
    const int index = static_cast<int>(chunk % ring_size);
    ring_slot& slot = slots[index];
    const std::int64_t claimed = state_of(chunk, phase::claimed);
    std::int64_t state = slot.state.load();
    bool waited = false;
    while (state != state_of(chunk, phase::ready)) {
        if (state == claimed) {
            // A reader has it in hand. Wait for it once, twice as long as readers take over a
            // chunk now or, before any has shown how long that is, as the taker took over its own
            // last one; before either, not at all.
            const std::int64_t readers_took = usual_timing();
            const std::int64_t usual = readers_took != NONE ? readers_took : own_took;
            if (waited || usual == NONE)
                break;
            waited = true;
            const clock::time_point now = clock::now();
            const clock::time_point deadline = now + std::chrono::nanoseconds(2 * usual);
            const clock::time_point spun = std::min(deadline, now + SPIN);
            while (slot.state.load() == claimed && clock::now() < spun) {
            }
            sleep_until(taker_sleeper, chunk, deadline, [&] { return slot.state.load() != claimed; });
            state = slot.state.load();
            continue;
        }
        // Nobody has it, and no reader may start it now: the taker's own.
        if (claimable(state, chunk) && !slot.state.compare_exchange_weak(state, state_of(chunk, phase::dropped)))
            continue;
        // Else the slot is still claimed for an earlier chunk, by a reader late with it.
        break;
    }
    if (state == state_of(chunk, phase::ready))
        return {slot.bytes, slot.size, index};
    // A reader still filling it drops it unworked.
    passed.store(chunk + 1);
    own_since = clock::now();
    return {};
}

// The median of the readers' last timings, or NONE before the first: the time a chunk takes a
// running reader now. A reader the system stopped while it held a chunk, which took far longer,
// moves it little.
std::int64_t read_ahead::shared::usual_timing() const {
    const int count = static_cast<int>(std::min<std::uint64_t>(timed.load(std::memory_order_relaxed), TIMINGS));
    if (count == 0)
        return NONE;
    std::int64_t last[TIMINGS];
    for (int k = 0; k < count; ++k)
        last[k] = timings[k].load(std::memory_order_relaxed);
    std::nth_element(last, last + count / 2, last + count);
    return last[count / 2];
}

void read_ahead::shared::stop() {
    stopping.store(true);
    { std::lock_guard<std::mutex> hold(nap_lock); }
    napping.notify_all();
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
    // Without copies, each reader then has chunks to go on with while the search is yet to take
    // its last one.
    const std::size_t reach_bytes = read.copies ? RING_BYTES : 4 * RING_BYTES;
    int slot_count = static_cast<int>(std::min<std::size_t>(MAX_RING_SLOTS, reach_bytes / settings.chunk_size));
    if (settings.ring_slots > 0)
        slot_count = std::min(slot_count, settings.ring_slots);
    // A slot for each reader's chunk in hand, one of them the taker's; and one past the taker's.
    s.ring_size = std::clamp(slot_count, std::max(readers, 2), MAX_RING_SLOTS);
    if (read.copies) {
        const std::size_t total = static_cast<std::size_t>(s.ring_size) * settings.chunk_size;
        s.bytes = allocate_pages(total);
        if (!s.bytes) {
            state_.reset();
            return;
        }
    }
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
    state_->work = work;
    return true;
}

taken_chunk read_ahead::take(std::int64_t chunk) {
    shared& s = *state_;
    const bool in_order = s.last_taken != NONE && chunk == s.last_taken + 1;
    if (in_order && s.own_since != clock::time_point{})
        s.own_took = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - s.own_since).count();
    s.own_since = clock::time_point{};
    if (in_order)
        s.credit = std::min<std::int64_t>(s.credit + 1, s.ring_size - 1);
    else if (s.last_taken != NONE)
        s.credit -= std::min(chunk - s.last_taken - 1, s.credit);
    s.last_taken = chunk;
    const std::int64_t lead = s.credit >= LEAST_LEAD ? s.credit : 0;
    s.passed.store(chunk);
    s.reach.store(chunk + 1 + lead);
    s.lead.store(lead);
    if (lead > 0 && !s.started && s.length - (chunk + 1) * static_cast<std::int64_t>(s.settings.chunk_size) >= s.settings.least_left)
        s.start_readers();
    return s.hand_over(chunk);
}

#endif  // CABDUMP_NO_THREADS
