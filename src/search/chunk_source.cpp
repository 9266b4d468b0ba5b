// The search's chunks in its order: from the readers when they have them, else got by the search
// itself, and held for the search to use again after a resume among their bytes.
#include "search/chunk_source.h"

#include <algorithm>
#include <new>

chunk_source::chunk_source(run_context& run, const search_settings& settings, const search_knobs& knobs)
    : run_(run), knobs_(knobs), length_(run.input.length), getter_(choose_chunk_getter(run, settings.mapping)) {
    const bool mapped = getter_ && getter_->mapped();
    const std::size_t largest = mapped ? MAPPED_CHUNK_SIZE : SEARCH_CHUNK_SIZE;
    chunk_size_ = settings.chunk_size == 0 ? largest : std::clamp(settings.chunk_size, MIN_CHUNK_SIZE, largest);
    // Readers only for files long enough for them, which they can get at: looking up the CPUs
    // costs a few files read.
    if (length_ >= knobs.least_left && (mapped || run.input.source->positioned_reads()))
        reader_count_ = choose_readers(settings.readers, mapped);
    counts_.mapped = mapped;
}

chunk_source::~chunk_source() {
    if (ahead_) {
        ahead_->stop();
        counts_.threads = ahead_->threads();
        counts_.bytes_read += ahead_->bytes_read();
    }
    ahead_.reset();
    if (knobs_.report != nullptr) {
        const std::uint64_t listed = knobs_.report->listed;
        *knobs_.report = counts_;
        knobs_.report->listed = listed;
    }
}

bool chunk_source::start() {
    if (!getter_)
        return false;
    if (reader_count_ > 0) {
        const read_ahead_settings reading{.chunk_size = chunk_size_,
                                          .readers = reader_count_,
                                          .ring_slots = knobs_.ring_slots,
                                          .serial = knobs_.serial,
                                          .patient = knobs_.patient,
                                          .least_left = knobs_.least_left};
        ahead_.emplace(reading, length_, *getter_, work_on_chunk, this);
        // Without the memory for a ring, the search reads alone: the same output.
        if (!ahead_->ready())
            ahead_.reset();
    }
    const std::size_t result_count = 1 + (ahead_ ? static_cast<std::size_t>(ahead_->slots()) : 0);
    own_buffer_ = allocate_pages(chunk_size_);
    results_.reset(new (std::nothrow) chunk_result[result_count]);
    return own_buffer_ && results_;
}

std::size_t chunk_source::chunk_size() const {
    return chunk_size_;
}

bool chunk_source::faulted() const {
    return getter_->faulted();
}

bool chunk_source::fetch(std::int64_t offset, held_chunk& c) {
    const std::int64_t number = place(offset, c);
    const std::size_t at = static_cast<std::size_t>(offset - c.start);
    // A chunk held already, with the bytes from `at` on.
    if (holds(from_ring_, c, at)) {
        c = from_ring_;
        return true;
    }
    if (holds(own_, c, at)) {
        c = own_;
        return true;
    }
    getter_->release_before(c.start);
    // After a fault nothing the readers scanned in the mapping is of use.
    if (ahead_ && number > taken_ && !faulted()) {
        // The chunk the search held from the ring is released by this.
        from_ring_ = held_chunk{};
        taken_ = number;
        const taken_chunk t = ahead_->take(number);
        if (t.bytes != nullptr) {
            // A reader's read that came short (the file shrank, or a read failed) or its scan of
            // mapped bytes that faulted is of no use: the search gets the chunk itself, so that what
            // fails, and the report, are what they would be without readers.
            if (t.size == c.end && !faulted()) {
                ++counts_.handed_over;
                from_ring_ = held_chunk{t.bytes, c.start, c.end, &results_[1 + static_cast<std::size_t>(t.slot)],
                                        getter_->mapped()};
                c = from_ring_;
                return true;
            }
            ++counts_.faults;
        }
    }
    return get_own(offset, c);
}

bool chunk_source::fetch_again(std::int64_t offset, held_chunk& c) {
    ++counts_.faults;
    from_ring_ = held_chunk{};
    place(offset, c);
    return get_own(offset, c);
}

std::int64_t chunk_source::place(std::int64_t offset, held_chunk& c) const {
    const std::int64_t size = static_cast<std::int64_t>(chunk_size_);
    const std::int64_t number = offset / size;
    c.start = number * size;
    c.end = static_cast<std::size_t>(std::min(size, length_ - c.start));
    return number;
}

// The chunk from `offset` to its end, got on the search's own thread. Nothing is learnt ahead: the
// walk from `offset` looks at no more of the chunk than it must.
bool chunk_source::get_own(std::int64_t offset, held_chunk& c) {
    own_ = held_chunk{};
    const std::size_t at = static_cast<std::size_t>(offset - c.start);
    bool mapped = false;
    const unsigned char* bytes = getter_->get_own(run_, c.start, at, c.end, own_buffer_.get(), mapped);
    if (bytes == nullptr)
        return false;
    ++counts_.got_itself;
    if (!mapped)
        counts_.bytes_read += c.end - at;
    clear_result(at, c.end, results_[0]);
    own_ = held_chunk{bytes, c.start, c.end, &results_[0], mapped};
    c = own_;
    return true;
}

bool chunk_source::holds(const held_chunk& kept, const held_chunk& c, std::size_t at) {
    return kept.bytes != nullptr && kept.start == c.start && kept.result->from <= at && at < kept.end;
}

void chunk_source::work_on_chunk(void* context, int slot, const unsigned char* bytes, std::size_t size,
                                 std::int64_t start) {
    auto& source = *static_cast<chunk_source*>(context);
    run_chunk_job(bytes, 0, size, {start, source.length_}, source.results_[1 + static_cast<std::size_t>(slot)]);
}

bool search_held(const chunk_source& source, signature_matcher& matcher, const held_chunk& c, std::int64_t length,
                 std::size_t index, std::size_t& last) {
    const signature_matcher before = matcher;
    last = search_chunk(matcher, c.bytes, index, {c.start, length}, *c.result);
    // Mapped bytes are checked after they were used: a fault anywhere in the mapping, on any thread,
    // may have put zeros where the file's bytes were, in this chunk too.
    if (c.mapped && source.faulted()) {
        matcher = before;
        return false;
    }
    return true;
}
