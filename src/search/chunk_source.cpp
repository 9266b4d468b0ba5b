// The search's chunks: read by reader threads or on the search's own thread, or scanned in a
// mapping of the file, with the chunk job run where the bytes are.
#include "search/chunk_source.h"

#include <algorithm>
#include <new>

#include "input/input_file.h"
#include "platform/mapping.h"
#include "platform/platform.h"
#include "search/read_ahead.h"

namespace {


// The search's own chunk buffer, on a page boundary: the system copies into it several times faster
// than into one a few bytes off.
constexpr std::size_t PAGE = 4096;
struct free_pages {
    void operator()(unsigned char* bytes) const { ::operator delete(bytes, std::align_val_t(PAGE)); }
};

// A chunk the search may use again: its number, its bytes and the job's result over them.
struct kept_chunk {
    std::int64_t number = -1;
    const unsigned char* bytes = nullptr;
    const chunk_result* result = nullptr;
    bool mapped = false;  // the bytes lie in the mapping of the file
};

// The chunk job over chunk[from, end), run under the bus error guard: mapped bytes of a file cut
// short under the mapping fault when touched.
struct job_call {
    const unsigned char* chunk;
    std::size_t from, end;
    chunk_place place;
    chunk_result* result;
};

bool run_job_guarded(const job_call& call) {
    const bool done = run_guarded([](void* context) {
        const auto& c = *static_cast<const job_call*>(context);
        run_chunk_job(c.chunk, c.from, c.end, c.place, *c.result);
    }, const_cast<job_call*>(&call));
    call.result->faulted = !done;
    return done;
}

// The whole input mapped, where the search scans it in place; unmapped when the search ends, after
// the readers have stopped.
class mapped_input {
public:
    mapped_input() = default;
    mapped_input(const mapped_input&) = delete;
    mapped_input& operator=(const mapped_input&) = delete;
    ~mapped_input() {
#ifdef CABDUMP_MAPPING
        unmap_file(mapping_);
#endif
    }

    // Maps the input when the settings ask for it or, left to the search, when the file is long and
    // mostly in the system's cache. A cached 1 GiB file is searched in 0.75 to 1.00 of the time of
    // `cat` on one CPU through a mapping (the less when its pages came from the disk, in larger
    // pieces) against 1.18 through reads, which copy every byte; but pages that must come from the
    // disk arrive faster through positioned reads from several threads (1.21 against 0.89 of
    // `cat`), so a file mostly out of the cache is read. A caller's own reads (a test's failing
    // ones) are kept: a mapping would not go through them.
    void choose(const search_settings& settings) {
#ifdef CABDUMP_MAPPING
        if (settings.mapping == search_mapping::never)
            return;
        const bool automatic = settings.mapping == search_mapping::automatic;
        if (automatic && (input.length < MAPPING_THRESHOLD || !uses_system_reads(input.reads)))
            return;
        if (map_file(stream_descriptor(input.stream), input.length, mapping_) && automatic && !mostly_cached(mapping_))
            unmap_file(mapping_);
#else
        (void)settings;
#endif
    }

    const unsigned char* bytes() const { return mapping_.bytes; }

    // The search has reached `position`: the pages well behind it are given back.
    void passed(std::int64_t position) {
#ifdef CABDUMP_MAPPING
        if (mapping_.bytes != nullptr && position - dropped_ >= DROP_STEP) {
            const std::int64_t to = position - DROP_STEP / 4;
            drop_mapped_pages(mapping_, dropped_, to);
            dropped_ = to;
        }
#else
        (void)position;
#endif
    }

private:
    file_mapping mapping_;
#ifdef CABDUMP_MAPPING
    static constexpr std::int64_t DROP_STEP = std::int64_t(8) << 20;
    std::int64_t dropped_ = 0;
#endif
};

}  // namespace

// Where the search's chunks come from: the mapped file, scanned in place, or reads; either by
// reader threads ahead of the search, or on the search's own thread, with the chunk job run there
// too. A chunk that cannot be had so (a short read, a fault in mapped bytes) is read again through
// the input, whose reads report their failures.
struct chunk_source::parts {
public:
    explicit parts(const search_settings& settings) : length_(input.length) {
        mapped_.choose(settings);
        const std::size_t largest = mapped() ? MAPPED_CHUNK_SIZE : SEARCH_CHUNK_SIZE;
        chunk_size_ = settings.chunk_size == 0 ? largest : std::clamp(settings.chunk_size, MIN_CHUNK_SIZE, largest);
        own_.reset(static_cast<unsigned char*>(::operator new(chunk_size_, std::align_val_t(PAGE), std::nothrow)));
        own_result_.reset(new (std::nothrow) chunk_result);
        if (!own_ || !own_result_)
            return;
        ready_ = true;
        start_readers(settings);
    }

    bool ready() const { return ready_; }
    std::size_t chunk_size() const { return chunk_size_; }
    int readers() const { return ahead_ ? reader_count_ : 0; }
    bool mapped() const { return mapped_.bytes() != nullptr; }

    // The chunk at `offset` (less than the file's length): the bytes from there to the end of the
    // chunk holding it (or of a stretch of it, see use()). False when reading it failed, reported
    // as every read of the input is.
    bool fetch(std::int64_t offset, chunk& c) {
        const std::int64_t number = place_chunk(offset, c);
        // A chunk held already, with the bytes from c.from on.
        if (holds(from_ring_, number, c))
            return use(from_ring_, c);
        if (holds(own_chunk_, number, c))
            return use(own_chunk_, c);
        mapped_.passed(c.chunk_start);
        if (ahead_ && number > taken_) {
            // The chunk the search held from the ring is released by this.
            from_ring_ = kept_chunk{};
            taken_ = number;
            const taken_chunk t = ahead_->take(number);
            if (t.bytes != nullptr) {
                const chunk_result& result = results_[static_cast<std::size_t>(t.slot)];
                if (t.size == c.end && !result.faulted) {
                    from_ring_ = kept_chunk{number, t.bytes, &result, mapped()};
                    return use(from_ring_, c);
                }
                // The reader's read came short (the file shrank, or a read failed): the search reads
                // the chunk itself, so that what fails, and the report, are what they would be
                // without readers.
                return read_own(offset, number, c);
            }
            // The readers do not have it ready: the search gets it as it does without them.
        }
        if (mapped() && !faulted_) {
            // On its own thread the search scans a mapped chunk a read chunk's length at a time:
            // after a jump into a chunk it touches no more of it than a read would have copied.
            const std::size_t end = std::min(c.end, (c.from / SEARCH_CHUNK_SIZE + 1) * SEARCH_CHUNK_SIZE);
            const unsigned char* bytes = mapped_.bytes() + c.chunk_start;
            if (run_job_guarded({bytes, c.from, end, {c.chunk_start, length_}, own_result_.get()})) {
                own_chunk_ = kept_chunk{number, bytes, own_result_.get(), true};
                return use(own_chunk_, c);
            }
            faulted_ = true;
        }
        return read_own(offset, number, c);
    }

    // The same chunk read through the input, after its bytes faulted in the mapping.
    bool fetch_again(std::int64_t offset, chunk& c) {
        faulted_ = true;
        from_ring_ = kept_chunk{};
        return read_own(offset, place_chunk(offset, c), c);
    }

private:
    std::int64_t place_chunk(std::int64_t offset, chunk& c) const {
        const std::int64_t size = static_cast<std::int64_t>(chunk_size_);
        const std::int64_t number = offset / size;
        c.chunk_start = number * size;
        c.from = static_cast<std::size_t>(offset - c.chunk_start);
        c.end = static_cast<std::size_t>(std::min(size, length_ - c.chunk_start));
        return number;
    }

    bool read_own(std::int64_t offset, std::int64_t number, chunk& c) {
        own_chunk_ = kept_chunk{};
        if (!seek_input(offset, seek_origin::from_start) || !read_record(own_.get() + c.from, c.end - c.from))
            return false;
        run_chunk_job(own_.get(), c.from, c.end, {c.chunk_start, length_}, *own_result_);
        own_result_->faulted = false;
        own_chunk_ = kept_chunk{number, own_.get(), own_result_.get(), false};
        return use(own_chunk_, c);
    }

    static bool holds(const kept_chunk& kept, std::int64_t number, const chunk& c) {
        return kept.number == number && kept.result->from <= c.from && c.from < kept.result->end;
    }

    // The chunk is the bytes the job looked at from c.from on: to the chunk's end, or short of it
    // in a mapped chunk scanned on the search's own thread.
    static bool use(const kept_chunk& kept, chunk& c) {
        c.chunk = kept.bytes;
        c.result = kept.result;
        c.mapped = kept.mapped;
        c.end = kept.result->end;
        return true;
    }

    void start_readers(const search_settings& settings) {
#ifdef CABDUMP_READ_AHEAD
        if (length_ < settings.threshold || input.reads.positioned == nullptr)
            return;
        int count = settings.readers;
        if (count < 0) {
            // The search's own thread sleeps most of the time, but it needs a CPU when it wakes: with
            // three CPUs or more, one is left to it when the readers copy (measured faster); with
            // two, both read. Copying readers were measured slower past eight. Readers of a mapping
            // copy nothing and leave the search less to wait for: one on every CPU (4 CPUs, 1 GiB:
            // 0.42 of the time of `cat` with four, 0.47 with three). Looked up only for files long
            // enough for readers: it costs a few files read.
            const int cpus = available_cpus();
            if (mapped())
                count = cpus <= 1 ? 0 : std::min(cpus, MAX_READERS);
            else
                count = cpus <= 1 ? 0 : cpus == 2 ? 2 : std::min(cpus - 1, MAX_COPYING_READERS);
        }
        count = std::min(count, MAX_READERS);
        if (count <= 0)
            return;
        descriptor_ = stream_descriptor(input.stream);
        read_ahead_settings reading{chunk_size_, count, settings.ring_slots, settings.serial, settings.threshold};
        auto ahead = std::unique_ptr<read_ahead>(
            new (std::nothrow) read_ahead(reading, length_, {mapped() ? map_chunk : read_chunk, this, !mapped()}));
        // Without the memory for the ring or its results, the search reads on its own: the same output.
        if (!ahead || !ahead->ready())
            return;
        results_.reset(new (std::nothrow) chunk_result[static_cast<std::size_t>(ahead->slots())]);
        if (!results_ || !ahead->start({work_on_chunk, this}))
            return;
        reader_count_ = count;
        ahead_ = std::move(ahead);
#else
        (void)settings;
#endif
    }

#ifdef CABDUMP_READ_AHEAD
    static const unsigned char* read_chunk(void* context, std::int64_t at, unsigned char* buffer, std::size_t count,
                                           std::size_t& got) {
        const auto& source = *static_cast<const parts*>(context);
        int error = 0;
        got = input.reads.positioned(input.reads.context, source.descriptor_, at, buffer, count, error);
        return buffer;
    }

    static const unsigned char* map_chunk(void* context, std::int64_t at, unsigned char*, std::size_t count,
                                          std::size_t& got) {
        const auto& source = *static_cast<const parts*>(context);
        got = count;
        return source.mapped_.bytes() + at;
    }

    static void work_on_chunk(void* context, int slot, const unsigned char* bytes, std::size_t size,
                              std::int64_t start) {
        auto& source = *static_cast<parts*>(context);
        run_job_guarded({bytes, 0, size, {start, source.length_}, &source.results_[static_cast<std::size_t>(slot)]});
    }
#endif


    std::int64_t length_;
    std::size_t chunk_size_ = 0;
    bool ready_ = false;
    bool faulted_ = false;  // mapped bytes faulted: the search reads from then on
    std::unique_ptr<unsigned char, free_pages> own_;
    std::unique_ptr<chunk_result> own_result_;
    kept_chunk own_chunk_;
    // Declared before the readers, so that they stop before the results and the mapping go.
    mapped_input mapped_;
    std::unique_ptr<chunk_result[]> results_;  // one for each slot of the ring
    std::unique_ptr<read_ahead> ahead_;
#ifdef CABDUMP_READ_AHEAD
    int descriptor_ = -1;
#endif
    int reader_count_ = 0;
    std::int64_t taken_ = -1;  // the last chunk taken from the readers
    kept_chunk from_ring_;
};

chunk_source::chunk_source(const search_settings& settings) : parts_(new (std::nothrow) parts(settings)) {}

chunk_source::~chunk_source() = default;

bool chunk_source::ready() const {
    return parts_ != nullptr && parts_->ready();
}

std::size_t chunk_source::chunk_size() const {
    return parts_->chunk_size();
}

int chunk_source::readers() const {
    return parts_->readers();
}

bool chunk_source::mapped() const {
    return parts_->mapped();
}

bool chunk_source::fetch(std::int64_t offset, chunk& c) {
    return parts_->fetch(offset, c);
}

bool chunk_source::fetch_again(std::int64_t offset, chunk& c) {
    return parts_->fetch_again(offset, c);
}

bool search_guarded(signature_matcher& matcher, const chunk& c, std::size_t index, std::size_t& last) {
    const chunk_place place{c.chunk_start, input.length};
    if (!c.mapped) {
        // Bytes read into memory cannot fault: no guard (a resume per cabinet comes through here).
        last = search_chunk(matcher, c.chunk, index, place, *c.result);
        return true;
    }
    struct call {
        signature_matcher& matcher;
        const chunk& c;
        std::size_t index;
        std::size_t last;
    } args{matcher, c, index, 0};
    const signature_matcher before = matcher;
    const bool done = run_guarded([](void* context) {
        auto& a = *static_cast<call*>(context);
        a.last = search_chunk(a.matcher, a.c.chunk, a.index, {a.c.chunk_start, input.length}, *a.c.result);
    }, &args);
    if (!done)
        matcher = before;
    last = args.last;
    return done;
}

