// The two ways of getting a chunk's bytes, read or mapped, and the choice between them.
#include "search/chunk_getter.h"

#include <new>

#include "input/input_file.h"
#include "platform/mapping.h"

namespace {

// Bytes [from, end) of the chunk at `start`, read through the run's input into the same places of
// `buffer`.
const unsigned char* read_through_input(run_context& run, std::int64_t start, std::size_t from, std::size_t end,
                                        unsigned char* buffer) {
    if (!seek_input(run, start + static_cast<std::int64_t>(from), seek_origin::from_start) ||
        !read_record(run, buffer + from, end - from))
        return nullptr;
    return buffer;
}

class read_chunks final : public chunk_getter {
public:
    explicit read_chunks(byte_source& source) : source_(source) {}

    const unsigned char* get_shared(std::int64_t at, unsigned char* buffer, std::size_t count,
                                    std::size_t& got) override {
        int error = 0;
        got = source_.read_positioned(at, buffer, count, error);
        return buffer;
    }
    const unsigned char* get_own(run_context& run, std::int64_t start, std::size_t from, std::size_t end,
                                 unsigned char* buffer, bool& in_mapping) override {
        in_mapping = false;
        return read_through_input(run, start, from, end, buffer);
    }
    bool mapped() const override { return false; }
    bool faulted() const override { return false; }
    void release_before(std::int64_t) override {}

private:
    byte_source& source_;
};

class mapped_chunks final : public chunk_getter {
public:
    explicit mapped_chunks(const file_mapping& mapping) : mapping_(mapping) {}
    ~mapped_chunks() override { unmap_file(mapping_); }
    mapped_chunks(const mapped_chunks&) = delete;
    mapped_chunks& operator=(const mapped_chunks&) = delete;

    const unsigned char* get_shared(std::int64_t at, unsigned char*, std::size_t count, std::size_t& got) override {
        got = count;
        return mapping_.bytes + at;
    }
    const unsigned char* get_own(run_context& run, std::int64_t start, std::size_t from, std::size_t end,
                                 unsigned char* buffer, bool& in_mapping) override {
        // After a fault the file is read: the reads report what the fault was about.
        in_mapping = !faulted();
        return in_mapping ? mapping_.bytes + start : read_through_input(run, start, from, end, buffer);
    }
    bool mapped() const override { return true; }
    bool faulted() const override { return mapping_faulted(mapping_); }
    // Every 8 MiB, the pages more than 2 MiB behind the search go: what it has passed no longer
    // counts to its resident memory (the pages stay in the file's cache).
    void release_before(std::int64_t position) override {
        constexpr std::int64_t STEP = std::int64_t(8) << 20;
        if (position - released_ >= STEP) {
            const std::int64_t to = position - STEP / 4;
            drop_mapped_pages(mapping_, released_, to);
            released_ = to;
        }
    }

private:
    file_mapping mapping_;
    std::int64_t released_ = 0;  // the pages before this are given back
};

}  // namespace

std::unique_ptr<chunk_getter> choose_chunk_getter(run_context& run, search_mapping mapping) {
    // A mapping costs no copy of the bytes, but pages that must come from the disk arrive faster
    // through positioned reads from several threads: left to the search, a file mostly out of the
    // cache is read. A stand-in's reads are kept (it has no descriptor to map): a mapping would not
    // go through them.
    const std::int64_t length = run.input.length;
    const int descriptor = run.input.source->mappable_descriptor();
    const bool automatic = mapping == search_mapping::automatic;
    file_mapping map;
    if (mapping != search_mapping::never && descriptor >= 0 && (!automatic || length >= MAPPING_THRESHOLD) &&
        map_file(descriptor, length, map)) {
        if (!automatic || mostly_cached(map)) {
            std::unique_ptr<chunk_getter> getter(new (std::nothrow) mapped_chunks(map));
            if (getter)
                return getter;
        }
        unmap_file(map);
    }
    return std::unique_ptr<chunk_getter>(new (std::nothrow) read_chunks(*run.input.source));
}
