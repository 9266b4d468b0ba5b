// Finds cabinet headers anywhere in the input and hands each plausible one to the listing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/run_context.h"

// The search reads the file in chunks of this many bytes, counted from the start of the file: large
// reads cost few system calls. After a jump to a cabinet's end it reads the rest of that chunk.
constexpr std::size_t SEARCH_CHUNK_SIZE = std::size_t(256) << 10;
// A file scanned in a mapping is taken in larger chunks: a chunk costs no copy there, but each one
// a reader hands to the search costs a hand-over.
constexpr std::size_t MAPPED_CHUNK_SIZE = std::size_t(2) << 20;
// The smallest chunk size a test may choose.
constexpr std::size_t MIN_CHUNK_SIZE = 64;
// Files shorter than this are searched without reader threads: starting them would cost more than
// it saves.
constexpr std::int64_t READ_AHEAD_THRESHOLD = std::int64_t(16) << 20;
// Files at least this long, and mostly in the system's cache, are scanned in a mapping of the file
// rather than read (on 64-bit POSIX systems); shorter ones cost little either way.
constexpr std::int64_t MAPPING_THRESHOLD = std::int64_t(16) << 20;

// Whether the search scans the file in a mapping of it: as it sees fit (files of MAPPING_THRESHOLD
// or more, mostly in the system's cache, whose bytes may be mapped), always where the system can
// map the file, or never.
enum class search_mapping { automatic, always, never };

// How the search reads. The tool leaves every field at its default, chosen from the file and the
// machine; tests and the benchmarks choose the path they exercise.
struct search_settings {
    std::size_t chunk_size = 0;  // MIN_CHUNK_SIZE up to SEARCH_CHUNK_SIZE (MAPPED_CHUNK_SIZE mapped); 0: the largest
    int readers = -1;            // reader threads; -1: from the CPUs the process may use (none with one)
    search_mapping mapping = search_mapping::automatic;
};

// What a search did, for tests and the benchmarks.
struct search_report {
    int threads = 0;                // reader threads started
    std::uint64_t handed_over = 0;  // chunks the readers handed over, and the search used
    std::uint64_t got_itself = 0;   // chunks the search got itself (read, or found in the mapping)
    std::uint64_t bytes_read = 0;   // bytes of chunks read from the file, by either (not the listing's)
    // Chunks of no use as they were got: a reader's read that came short, or mapped bytes that
    // faulted (the search got them again).
    std::uint64_t faults = 0;
    bool mapped = false;       // the file was scanned in a mapping
    std::uint64_t listed = 0;  // cabinets whose found line was printed
};

// Told what the search is about to do, for tests that change the file at a chosen place.
class search_observer {
public:
    virtual ~search_observer() = default;
    // The search is about to fetch the chunk holding file position `offset`.
    virtual void before_fetch(std::int64_t offset) = 0;
};

// What only tests and fuzzing turn, to make the readers' edge cases common on small files. The
// tool never sets any of them.
struct search_knobs {
    // Reader threads only while at least this many bytes of the file are left (and so only for
    // files at least this long).
    std::int64_t least_left = READ_AHEAD_THRESHOLD;
    bool serial = false;           // readers read one chunk at a time, in file order (to replay a finding)
    int ring_slots = 0;            // at most this many chunks in the ring (at least the readers); 0: as many as fit
    // The search waits for every chunk a reader may still get, however long: what the readers do
    // is then the same on every run, for tests to count.
    bool patient = false;
    search_observer* observer = nullptr;
    search_report* report = nullptr;  // filled in when given
};

// Searches the whole input, printing a line and listing the cabinet for each accepted candidate.
// Returns false if the search stopped before the end of the file: at a failed seek or read, when
// the file changed while it was examined (each already reported), when no memory could be had for
// it ("cabdump: out of memory"), or when standard output could no longer be written.
[[nodiscard]] bool scan_for_cabinets(run_context& run, const search_settings& settings = {},
                                     const search_knobs& knobs = {});

// Looks at the file's length and modification time, unless nothing has been read from it since they
// were last found unchanged: the bytes held then were the file's as it last was seen.
class change_watch {
public:
    // Chunks were fetched: their bytes may have been read since.
    void fetched() { looked_ = false; }
    // False when the file changed (reported).
    [[nodiscard]] bool unchanged(run_context& run);

private:
    bool looked_ = false;
    std::uint64_t reads_ = 0;  // the input's reads when it was last looked at
};

// Prints the found line for the header at `position` and lists its cabinet. Returns false when the
// search must stop: the file changed (reported), or standard output failed. The file is looked at
// before the found line and after the listing.
[[nodiscard]] bool list_found_cabinet(run_context& run, std::int64_t position, change_watch& watch,
                                      search_report* report = nullptr);
