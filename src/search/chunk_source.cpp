// The search's chunks: read by reader threads or on the search's own thread, or scanned in a
// mapping of the file, with the chunk job run by the readers where the bytes are.
#include "search/chunk_source.h"

#include <algorithm>
#include <new>

#include "input/input_file.h"
#include "platform/platform.h"

chunk_source::chunk_source(run_context& run, const search_settings& settings, const search_knobs& knobs)
    : run_(run), knobs_(knobs), length_(run.input.length) {
    choose_mapping(settings.mapping);
    const std::size_t largest = mapped() ? MAPPED_CHUNK_SIZE : SEARCH_CHUNK_SIZE;
    chunk_size_ = settings.chunk_size == 0 ? largest : std::clamp(settings.chunk_size, MIN_CHUNK_SIZE, largest);
    reader_count_ = choose_readers(settings.readers);
}

chunk_source::~chunk_source() {
    // The readers stop before the mapping they may be scanning goes.
    ahead_.reset();
#ifdef CABDUMP_MAPPING
    unmap_file(mapping_);
#endif
}

// Maps the input when the settings ask for it or, left to the search, when the file is long and
// mostly in the system's cache: a mapping costs no copy of the bytes, but pages that must come from
// the disk arrive faster through positioned reads from several threads, so a file mostly out of the
// cache is read. A stand-in's reads are kept: a mapping would not go through them.
void chunk_source::choose_mapping(search_mapping mapping) {
#ifdef CABDUMP_MAPPING
    const int descriptor = run_.input.source->mappable_descriptor();
    if (mapping == search_mapping::never || descriptor < 0)
        return;
    const bool automatic = mapping == search_mapping::automatic;
    if (automatic && length_ < MAPPING_THRESHOLD)
        return;
    if (map_file(descriptor, length_, mapping_) && automatic && !mostly_cached(mapping_))
        unmap_file(mapping_);
#else
    (void)mapping;
#endif
}

int chunk_source::choose_readers(int readers) const {
#ifdef CABDUMP_READ_AHEAD
    if (length_ < knobs_.readers_from || !run_.input.source->parallel_reads())
        return 0;
    if (readers < 0) {
        // The search's own thread needs a CPU when it wakes: with three CPUs or more, one is left to
        // it when the readers copy; with two, both read. Readers of a mapping copy nothing and leave
        // the search less to wait for: one on every CPU. Looked up only for files long enough for
        // readers: it costs a few files read.
        const int cpus = available_cpus();
        if (mapped())
            readers = cpus <= 1 ? 0 : std::min(cpus, MAX_READERS);
        else
            readers = cpus <= 1 ? 0 : cpus == 2 ? 2 : std::min(cpus - 1, MAX_COPYING_READERS);
    }
    return std::clamp(readers, 0, MAX_READERS);
#else
    (void)readers;
    return 0;
#endif
}

bool chunk_source::start() {
    if (reader_count_ > 0) {
        const read_ahead_settings reading{.chunk_size = chunk_size_,
                                          .readers = reader_count_,
                                          .ring_slots = knobs_.ring_slots,
                                          .serial = knobs_.serial,
                                          .least_left = knobs_.readers_from};
        ahead_.emplace(reading, length_, chunk_read{mapped() ? map_chunk : read_chunk, this, !mapped()});
        if (!ahead_->ready())
            return false;
    }
    const std::size_t result_count = 1 + (ahead_ ? static_cast<std::size_t>(ahead_->slots()) : 0);
    own_ = allocate_pages(chunk_size_);
    results_.reset(new (std::nothrow) chunk_result[result_count]);
    if (!own_ || !results_)
        return false;
    // The readers' threads start when the search first goes on in order; without a thread to be
    // had, the search reads on its own: the same output.
    reading_ahead_ = ahead_ && ahead_->start({work_on_chunk, this});
    if (!reading_ahead_)
        ahead_.reset();
    return true;
}

std::size_t chunk_source::chunk_size() const {
    return chunk_size_;
}

int chunk_source::readers() const {
    return reading_ahead_ ? reader_count_ : 0;
}

bool chunk_source::mapped() const {
#ifdef CABDUMP_MAPPING
    return mapping_.bytes != nullptr;
#else
    return false;
#endif
}

bool chunk_source::faulted() const {
#ifdef CABDUMP_MAPPING
    return mapping_faulted(mapping_);
#else
    return false;
#endif
}

bool chunk_source::fetch(std::int64_t offset, held_chunk& c) {
    const std::int64_t number = place(offset, c);
    const std::size_t at = static_cast<std::size_t>(offset - c.start);
    // A chunk held already, with the bytes from `at` on.
    if (holds(from_ring_, number, at))
        return use(from_ring_, c);
    if (holds(own_chunk_, number, at))
        return use(own_chunk_, c);
    passed(c.start);
    if (reading_ahead_ && number > taken_) {
        // The chunk the search held from the ring is released by this.
        from_ring_ = kept_chunk{};
        taken_ = number;
        const taken_chunk t = ahead_->take(number);
        if (t.bytes != nullptr) {
            const chunk_result& result = results_[1 + static_cast<std::size_t>(t.slot)];
            // A reader's read that came short (the file shrank, or a read failed) or its scan of
            // mapped bytes that faulted is of no use: the search reads the chunk itself, so that
            // what fails, and the report, are what they would be without readers.
            if (t.size == c.end && !faulted()) {  // cppcheck-suppress knownConditionTrueFalse ; only mappings fault
                from_ring_ = kept_chunk{number, t.bytes, &result, mapped()};
                return use(from_ring_, c);
            }
            return read_own(offset, number, c);
        }
        // No reader has it ready: the search gets it as it does without them.
    }
    if (mapped() && !faulted_) {
#ifdef CABDUMP_MAPPING
        // Nothing is learnt ahead on the search's own thread: the walk from `at` touches no more of
        // the chunk than it must.
        leave_unscanned(at, c.end, results_[0]);
        own_chunk_ = kept_chunk{number, mapping_.bytes + c.start, &results_[0], true};
        return use(own_chunk_, c);
#endif
    }
    return read_own(offset, number, c);
}

bool chunk_source::fetch_again(std::int64_t offset, held_chunk& c) {
    faulted_ = true;
    from_ring_ = kept_chunk{};
    return read_own(offset, place(offset, c), c);
}

std::int64_t chunk_source::place(std::int64_t offset, held_chunk& c) const {
    const std::int64_t size = static_cast<std::int64_t>(chunk_size_);
    const std::int64_t number = offset / size;
    c.start = number * size;
    c.end = static_cast<std::size_t>(std::min(size, length_ - c.start));
    return number;
}

bool chunk_source::read_own(std::int64_t offset, std::int64_t number, held_chunk& c) {
    own_chunk_ = kept_chunk{};
    const std::size_t at = static_cast<std::size_t>(offset - c.start);
    if (!seek_input(run_, offset, seek_origin::from_start) || !read_record(run_, own_.get() + at, c.end - at))
        return false;
    leave_unscanned(at, c.end, results_[0]);
    own_chunk_ = kept_chunk{number, own_.get(), &results_[0], false};
    return use(own_chunk_, c);
}

bool chunk_source::holds(const kept_chunk& kept, std::int64_t number, std::size_t at) {
    return kept.number == number && kept.result->scanned_from <= at && at < kept.result->scanned_end;
}

bool chunk_source::use(const kept_chunk& kept, held_chunk& c) {
    c.bytes = kept.bytes;
    c.result = kept.result;
    c.mapped = kept.mapped;
    c.end = kept.result->scanned_end;
    return true;
}

// The search has reached `position`: the mapped pages well behind it are given back.
void chunk_source::passed(std::int64_t position) {
#ifdef CABDUMP_MAPPING
    constexpr std::int64_t DROP_STEP = std::int64_t(8) << 20;
    if (mapped() && position - dropped_ >= DROP_STEP) {
        const std::int64_t to = position - DROP_STEP / 4;
        drop_mapped_pages(mapping_, dropped_, to);
        dropped_ = to;
    }
#else
    (void)position;
#endif
}

const unsigned char* chunk_source::read_chunk(void* context, std::int64_t at, unsigned char* buffer,
                                              std::size_t count, std::size_t& got) {
    const auto& source = *static_cast<const chunk_source*>(context);
    int error = 0;
    got = source.run_.input.source->read_at(at, buffer, count, error);
    return buffer;
}

const unsigned char* chunk_source::map_chunk(void* context, std::int64_t at, unsigned char*, std::size_t count,
                                             std::size_t& got) {
    got = count;
#ifdef CABDUMP_MAPPING
    return static_cast<const chunk_source*>(context)->mapping_.bytes + at;
#else
    (void)context, (void)at;
    return nullptr;
#endif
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
