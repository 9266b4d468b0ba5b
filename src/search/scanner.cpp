// The scan loop: blocks of the file in order, the signature search in each, a found line and a
// listing for each accepted header, and the resume behind the cabinet's declared end.
#include "search/scanner.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>

#include "input/input_file.h"
#include "listing/listing.h"
#include "output/output.h"
#include "output/progress.h"
#include "platform/mapping.h"
#include "platform/platform.h"
#include "search/block_job.h"
#include "search/read_ahead.h"
#include "search/signature.h"

namespace {

// A stretch of the file that the search holds: block[from, end) of the block at block_start, with
// the job's result over the bytes it has (from result->from on).
struct chunk {
    const unsigned char* block = nullptr;
    std::int64_t block_start = 0;
    std::size_t from = 0;
    std::size_t end = 0;
    const block_result* result = nullptr;
};

// The search's own block buffer, on a page boundary: the system copies into it several times faster
// than into one a few bytes off.
constexpr std::size_t PAGE = 4096;
struct free_pages {
    void operator()(unsigned char* bytes) const { ::operator delete(bytes, std::align_val_t(PAGE)); }
};

// A block the search may use again: its number, its bytes and the job's result over them.
struct kept_block {
    std::int64_t number = -1;
    const unsigned char* bytes = nullptr;
    const block_result* result = nullptr;
};

// The block job over block[from, end), run under the bus error guard: mapped bytes of a file cut
// short under the mapping fault when touched.
struct job_call {
    const unsigned char* block;
    std::size_t from, end;
    chunk_place place;
    block_result* result;
};

bool run_job_guarded(const job_call& call) {
    const bool done = run_guarded([](void* context) {
        const auto& c = *static_cast<const job_call*>(context);
        run_block_job(c.block, c.from, c.end, c.place, *c.result);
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

    // Maps the input when the settings ask for it. Left to itself the search reads instead: on a
    // 1 GiB file in the system's cache it took 1.37 times the time of cat through a mapping and 1.12
    // times through reads on one CPU, and twice the time of reads on 15 CPUs. The system's cost of
    // mapping each page and of unmapping it outweighs the copy it saves (and pages that must come
    // from the disk arrive faster still through positioned reads from several threads).
    void choose(const search_settings& settings) {
#ifdef CABDUMP_MAPPING
        if (settings.mapping == search_mapping::always)
            (void)map_file(stream_descriptor(input.stream), input.length, mapping_);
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
    static constexpr std::int64_t DROP_STEP = std::int64_t(16) << 20;
    std::int64_t dropped_ = 0;
#endif
};

// Where the search's blocks come from: the mapped file, scanned in place, or reads; either by
// reader threads ahead of the search, or on the search's own thread, with the block job run there
// too. A block that cannot be had so (a short read, a fault in mapped bytes) is read again through
// the input, whose reads report their failures.
class block_source {
public:
    explicit block_source(const search_settings& settings) : length_(input.length) {
        block_size_ = std::clamp(settings.block_size, MIN_SEARCH_BLOCK, SEARCH_CHUNK_SIZE);
        own_.reset(static_cast<unsigned char*>(::operator new(block_size_, std::align_val_t(PAGE), std::nothrow)));
        own_result_.reset(new (std::nothrow) block_result);
        if (!own_ || !own_result_)
            return;
        ready_ = true;
        mapped_.choose(settings);
        start_readers(settings);
    }

    bool ready() const { return ready_; }
    int readers() const { return ahead_ ? reader_count_ : 0; }
    bool mapped() const { return mapped_.bytes() != nullptr; }

    // The chunk at `offset` (less than the file's length): the bytes from there to the end of the
    // block holding it. False when reading it failed, reported as every read of the input is.
    bool fetch(std::int64_t offset, chunk& c) {
        const std::int64_t number = place_chunk(offset, c);
        // A block held already, with the bytes from c.from on.
        if (from_ring_.number == number && from_ring_.result->from <= c.from)
            return use(from_ring_, c);
        if (own_block_.number == number && own_block_.result->from <= c.from)
            return use(own_block_, c);
        mapped_.passed(c.block_start);
        if (ahead_ && number > taken_) {
            // The block the search held from the ring is released by this.
            from_ring_ = kept_block{};
            taken_ = number;
            const taken_block t = ahead_->take(number);
            const block_result& result = results_[static_cast<std::size_t>(t.slot)];
            if (t.size == c.end && !result.faulted) {
                from_ring_ = kept_block{number, t.bytes, &result};
                return use(from_ring_, c);
            }
            // The reader's read came short (the file shrank, or a read failed): the search reads the
            // chunk itself, so that what fails, and the report, are what they would be without
            // readers.
        } else if (!ahead_ && mapped() && !faulted_) {
            const unsigned char* bytes = mapped_.bytes() + c.block_start;
            if (run_job_guarded({bytes, c.from, c.end, {c.block_start, length_}, own_result_.get()})) {
                own_block_ = kept_block{number, bytes, own_result_.get()};
                return use(own_block_, c);
            }
            faulted_ = true;
        }
        return read_own(offset, number, c);
    }

    // The same chunk read through the input, after its bytes faulted in the mapping.
    bool fetch_again(std::int64_t offset, chunk& c) {
        faulted_ = true;
        from_ring_ = kept_block{};
        return read_own(offset, place_chunk(offset, c), c);
    }

private:
    std::int64_t place_chunk(std::int64_t offset, chunk& c) const {
        const std::int64_t size = static_cast<std::int64_t>(block_size_);
        const std::int64_t number = offset / size;
        c.block_start = number * size;
        c.from = static_cast<std::size_t>(offset - c.block_start);
        c.end = static_cast<std::size_t>(std::min(size, length_ - c.block_start));
        return number;
    }

    bool read_own(std::int64_t offset, std::int64_t number, chunk& c) {
        own_block_ = kept_block{};
        if (!seek_input(offset, seek_origin::from_start) || !read_record(own_.get() + c.from, c.end - c.from))
            return false;
        run_block_job(own_.get(), c.from, c.end, {c.block_start, length_}, *own_result_);
        own_result_->faulted = false;
        own_block_ = kept_block{number, own_.get(), own_result_.get()};
        return use(own_block_, c);
    }

    static bool use(const kept_block& kept, chunk& c) {
        c.block = kept.bytes;
        c.result = kept.result;
        return true;
    }

    void start_readers(const search_settings& settings) {
#ifdef CABDUMP_READ_AHEAD
        if (length_ < settings.threshold || input.reads.positioned == nullptr)
            return;
        int count = settings.readers;
        if (count < 0) {
            // The search's own thread sleeps most of the time, but it needs a CPU when it wakes: with
            // three CPUs or more, one is left to it (measured faster); with two, both read. Looked
            // up only for files long enough for readers: it costs a few files read. Copying readers
            // gain little past eight; readers of a mapping go on gaining up to the cap.
            const int cpus = available_cpus();
            const int most = mapped() ? MAX_READERS : MAX_COPYING_READERS;
            count = cpus <= 1 ? 0 : cpus == 2 ? 2 : std::min(cpus - 1, most);
        }
        count = std::min(count, MAX_READERS);
        if (count <= 0)
            return;
        descriptor_ = stream_descriptor(input.stream);
        read_ahead_settings reading{block_size_, count, settings.ring_slots, settings.serial, settings.first_plan};
        auto ahead = std::unique_ptr<read_ahead>(
            new (std::nothrow) read_ahead(reading, length_, {mapped() ? map_block : read_block, this, !mapped()}));
        // Without the memory for the ring or its results, the search reads on its own: the same output.
        if (!ahead || !ahead->ready())
            return;
        results_.reset(new (std::nothrow) block_result[static_cast<std::size_t>(ahead->slots()) + 1]);
        if (!results_ || !ahead->start({work_on_block, this}))
            return;
        reader_count_ = count;
        ahead_ = std::move(ahead);
#else
        (void)settings;
#endif
    }

#ifdef CABDUMP_READ_AHEAD
    static const unsigned char* read_block(void* context, std::int64_t at, unsigned char* buffer, std::size_t count,
                                           std::size_t& got) {
        const auto& source = *static_cast<const block_source*>(context);
        int error = 0;
        got = input.reads.positioned(input.reads.context, source.descriptor_, at, buffer, count, error);
        return buffer;
    }

    static const unsigned char* map_block(void* context, std::int64_t at, unsigned char*, std::size_t count,
                                          std::size_t& got) {
        const auto& source = *static_cast<const block_source*>(context);
        got = count;
        return source.mapped_.bytes() + at;
    }

    static void work_on_block(void* context, int slot, const unsigned char* bytes, std::size_t size,
                              std::int64_t start) {
        auto& source = *static_cast<block_source*>(context);
        run_job_guarded({bytes, 0, size, {start, source.length_}, &source.results_[static_cast<std::size_t>(slot)]});
    }
#endif


    std::int64_t length_;
    std::size_t block_size_ = SEARCH_CHUNK_SIZE;
    bool ready_ = false;
    bool faulted_ = false;  // mapped bytes faulted: the search reads from then on
    std::unique_ptr<unsigned char, free_pages> own_;
    std::unique_ptr<block_result> own_result_;
    kept_block own_block_;
    // Declared before the readers, so that they stop before the results and the mapping go.
    mapped_input mapped_;
    std::unique_ptr<block_result[]> results_;  // one for each slot of the ring, and the taker's own
    std::unique_ptr<read_ahead> ahead_;
#ifdef CABDUMP_READ_AHEAD
    int descriptor_ = -1;
#endif
    int reader_count_ = 0;
    std::int64_t taken_ = -1;  // the last block taken from the readers
    kept_block from_ring_;
};

// The search in a chunk, under the bus error guard (its bytes may be mapped). False when they
// faulted: the matcher is then as it was.
bool search_guarded(signature_matcher& matcher, const chunk& c, std::size_t index, std::size_t& last) {
    struct call {
        signature_matcher& matcher;
        const chunk& c;
        std::size_t index;
        std::size_t last;
    } args{matcher, c, index, 0};
    const signature_matcher before = matcher;
    const bool done = run_guarded([](void* context) {
        auto& a = *static_cast<call*>(context);
        a.last = search_block(a.matcher, a.c.block, a.index, {a.c.block_start, input.length}, *a.c.result);
    }, &args);
    if (!done)
        matcher = before;
    last = args.last;
    return done;
}

// Holes in the file, on file systems that say where they are: a hole reads as zeros, in which no
// signature starts, so a block that is hole from the search's place to its end is skipped unread.
// Only a candidate carried into the hole looks at its zeros.
class hole_skipper {
public:
    explicit hole_skipper(std::size_t block_size) : block_size_(static_cast<std::int64_t>(block_size)) {}

    // Where the search, about to read at `offset`, may go on instead: the next data when the rest of
    // the block at `offset` is hole, otherwise `offset` itself.
    std::int64_t next_read(std::int64_t offset) {
        if (!usable_ || (offset >= data_from_ && offset < data_until_))
            return offset;
        std::int64_t data = 0, hole = 0;
        if (!input_next_data(offset, data, hole)) {
            usable_ = false;  // the system cannot tell: every byte is read
            return offset;
        }
        data_from_ = data;
        data_until_ = hole;
        const std::int64_t block_end = std::min(input.length, (offset / block_size_ + 1) * block_size_);
        return data >= block_end ? data : offset;
    }

private:
    std::int64_t block_size_;
    bool usable_ = true;
    std::int64_t data_from_ = 0;  // the last data found: [data_from_, data_until_)
    std::int64_t data_until_ = 0;
};

}  // namespace

bool change_watch::unchanged() {
    // Packed cabinets list by the hundred thousand from bytes read once: a look for each would cost
    // more than the listings.
    if (looked_ && reads_ == input.read_count)
        return true;
    if (!input_unchanged())
        return false;
    looked_ = true;
    reads_ = input.read_count;
    return true;
}

bool list_found_cabinet(std::int64_t position, change_watch& watch, search_report* report) {
    // Bytes from a file that has changed since it was measured may lie past its end now.
    if (!watch.unchanged())
        return false;
    if (report != nullptr)
        ++report->listed;
    hide_progress();
    std::printf("Found cabinet header at offset %" PRId64 "\n", position);
    if (output_failed() || !seek_input(position, seek_origin::from_start))
        return false;
    dump_cabinet();
    // A write that failed ends the run at once: nothing printed after it can arrive.
    return !output_failed() && watch.unchanged();
}

bool scan_for_cabinets(const search_settings& settings) {
    block_source source(settings);
    if (!source.ready()) {
        hide_progress();
        flush_output();
        std::fprintf(stderr, "cabdump: out of memory\n");
        return false;
    }
    if (settings.report != nullptr) {
        settings.report->readers = source.readers();
        settings.report->mapped = source.mapped();
    }
    signature_matcher matcher;
    hole_skipper holes(std::clamp(settings.block_size, MIN_SEARCH_BLOCK, SEARCH_CHUNK_SIZE));
    change_watch watch;
    std::int64_t offset = 0;  // where the next chunk starts
    while (offset < input.length) {
        if (const std::int64_t data = holes.next_read(offset); data > offset) {
            // A hole from here: a candidate carried into it is finished on its zeros, exactly as if
            // they had been read; then the search goes on where the data begins.
            static constexpr unsigned char zeros[CANDIDATE_SIZE] = {};
            const chunk_place place{offset, input.length};
            std::size_t at = 0;
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(CANDIDATE_SIZE, data - offset));
            if (matcher.state != 0 && finish_candidate(matcher, zeros, at, n, place)) {
                const std::int64_t position = header_position(place, at);
                if (!list_found_cabinet(position, watch, settings.report))
                    return false;
                offset = position + static_cast<std::int64_t>(matcher.cabinet_size);
                matcher = signature_matcher{};
                continue;
            }
            offset = data;
            note_progress(offset);
            continue;
        }
        if (settings.before_fetch != nullptr)
            settings.before_fetch(settings.hook_context, offset);
        chunk c;
        if (!source.fetch(offset, c))
            return false;
        watch.fetched();
        const chunk_place place{c.block_start, input.length};
        std::size_t index = c.from;
        while (true) {
            std::size_t last = 0;
            if (!search_guarded(matcher, c, index, last)) {
                // Mapped bytes that faulted (the file was cut short under the mapping, or a page
                // could not be read) are read again, and a read that fails is reported.
                if (!source.fetch_again(c.block_start + static_cast<std::int64_t>(index), c))
                    return false;
                watch.fetched();
                continue;
            }
            if (last == c.end) {
                offset = c.block_start + static_cast<std::int64_t>(c.end);
                note_progress(offset);
                break;
            }
            const std::int64_t position = header_position(place, last);
            if (!list_found_cabinet(position, watch, settings.report))
                return false;
            // Go on behind the cabinet's declared end, which may lie before the current chunk (a
            // header that began in the previous one) or after it. When it lies among the bytes held,
            // they are used again rather than read again: the same bytes, the same results.
            const std::int64_t resume = position + static_cast<std::int64_t>(matcher.cabinet_size);
            matcher = signature_matcher{};
            if (resume >= c.block_start + static_cast<std::int64_t>(c.result->from) &&
                resume < c.block_start + static_cast<std::int64_t>(c.end)) {
                index = static_cast<std::size_t>(resume - c.block_start);
            } else {
                offset = resume;
                break;
            }
        }
    }
    // A file cut short after the last block was read must not pass for one searched whole.
    return input_unchanged();
}
