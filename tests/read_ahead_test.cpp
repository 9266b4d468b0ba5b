// The search with reader threads against the search without them: on every file, with any number of
// readers and any chunk size, the same output, the same reports and the same status, byte for byte.
// Small chunks make chunk boundaries dense; the read-ahead is forced on below its size threshold.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "faulty_reads.h"
#include "platform/mapping.h"
#include "platform/platform.h"
#include "run_tool.h"
#include "search/chunk_job.h"
#include "search/read_ahead.h"

namespace {

// How one search reads: chunk size, readers (0: none), and the test-only ways of reading.
struct reading {
    std::size_t chunk_size = SEARCH_CHUNK_SIZE;
    int readers = 0;
    bool serial = false;
    int ring_slots = 0;
    read_fault fault;  // none unless `at` is set
    bool mapped = false;
};

reading chunks_of(std::size_t chunk_size, int readers = 0) {
    reading how;
    how.chunk_size = chunk_size;
    how.readers = readers;
    return how;
}

tool_result search(const std::string& path, reading how, search_report* report = nullptr) {
    const run_settings settings{.search = {.chunk_size = how.chunk_size,
                                           .readers = how.readers,
                                           .mapping = how.mapped ? search_mapping::always : search_mapping::automatic}};
    faulty_reads reads(how.fault);
    const run_seams seams{.reads = how.fault.at >= 0 ? &reads : nullptr,
                          .search = {.least_left = 0,
                                     .serial = how.serial,
                                     .ring_slots = how.ring_slots,
                                     .report = report}};
    return run_in_process(path, settings, seams);
}

const int READER_COUNTS[] = {1, 2, 3, 8};

// Runs the file through the search without threads and with 1, 2, 3 and 8 readers (each also
// reading one chunk at a time, and with a ring of one slot a reader: many jumps, and each slot
// holding the chunk before last), for each chunk size, and expects the same results every time;
// without a read fault, also scanning a mapping of the file, alone and with readers.
// Returns the run without threads at the first chunk size.
tool_result expect_same_searches(const bytes& file, const std::vector<std::size_t>& chunk_sizes,
                                 const read_fault& fault = read_fault{}) {
    const std::string path = temp_path("read-ahead.bin");
    write_file(path, file);
    tool_result first;
    for (const std::size_t chunk_size : chunk_sizes) {
        SCOPED_TRACE(testing::Message() << "chunks of " << chunk_size);
        const tool_result alone = search(path, {.chunk_size = chunk_size, .fault = fault});
        if (chunk_size == chunk_sizes.front()) {
            first = alone;
        } else if (fault.at < 0) {
            // Without a failed read the chunk size shows nowhere.
            EXPECT_EQ(alone.out, first.out);
            EXPECT_EQ(alone.err, first.err);
        }
        for (const int readers : READER_COUNTS) {
            for (const auto& [serial, ring_slots] : {std::pair{false, 0}, std::pair{true, 0}, std::pair{false, 1}}) {
                SCOPED_TRACE(testing::Message() << readers << " readers" << (serial ? ", one at a time" : "")
                                                << (ring_slots != 0 ? ", a small ring" : ""));
                const tool_result ahead = search(path, {.chunk_size = chunk_size,
                                                        .readers = readers,
                                                        .serial = serial,
                                                        .ring_slots = ring_slots,
                                                        .fault = fault});
                EXPECT_EQ(ahead.status, alone.status);
                EXPECT_EQ(ahead.err, alone.err);
                if (ahead.out != alone.out) {
                    ADD_FAILURE() << "outputs differ; without threads:\n" << alone.out << "\nwith:\n" << ahead.out;
                    return first;
                }
            }
        }
        if (fault.at >= 0 || file.empty())
            continue;  // the faults are those of reads; an empty file has nothing to map
        for (const int readers : {0, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "mapped, " << readers << " readers");
            reading how = chunks_of(chunk_size, readers);
            how.mapped = true;
            search_report report;
            const tool_result mapped = search(path, how, &report);
#ifdef CABDUMP_MAPPING
            EXPECT_TRUE(report.mapped);  // else these runs would only read again
#endif
            EXPECT_EQ(mapped.status, alone.status);
            EXPECT_EQ(mapped.err, alone.err);
            EXPECT_EQ(mapped.out, alone.out);
        }
    }
    return first;
}

void plant(bytes& file, std::size_t at, const bytes& what) {
    ASSERT_LE(at + what.size(), file.size());
    std::copy(what.begin(), what.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

bytes small_with_size(std::uint32_t declared) {
    bytes cabinet = build(small_cabinet());
    put_u32(cabinet, 8, declared);
    return cabinet;
}

}  // namespace

TEST(ReadAhead, HeadersAcrossChunkBoundariesAtEverySplit) {
    // With chunks of 64 bytes, header k starts k + 1 bytes before a chunk boundary, so every split of
    // its 20 bytes (the 'M' alone in the first chunk, up to all but one byte) is seen.
    const bytes cabinet = build(small_cabinet());  // 83 bytes
    bytes file = filler(64 * 3 * 21 + 200, 1);
    std::vector<std::int64_t> expected;
    for (std::size_t k = 0; k < 20; ++k) {
        const std::size_t at = 64 * 3 * (k + 1) - (k + 1);
        plant(file, at, cabinet);
        expected.push_back(static_cast<std::int64_t>(at));
    }
    const tool_result run = expect_same_searches(file, {64, 65, 100, SEARCH_CHUNK_SIZE});
    EXPECT_EQ(found_positions(run.out), expected);
    EXPECT_EQ(run.status, 0);
}

TEST(ReadAhead, ResumePositions) {
    // Each case: cabinets planted in filler, with declared sizes that send the search on to a place
    // in the current chunk, before it, a few chunks on (inside the ring) or far on (past the chunks
    // already read), with a cabinet waiting there.
    const struct {
        const char* what;
        std::size_t length;
        std::vector<std::pair<std::size_t, std::uint32_t>> cabinets;  // where, declared size
        std::vector<std::int64_t> found;
        std::vector<std::pair<std::size_t, std::uint32_t>> patches = {};  // 32-bit values written last
    } cases[] = {
        {"back to back", 2000, {{100, 83}, {183, 83}, {266, 83}}, {100, 183, 266}},
        {"resume inside the current chunk", 2000, {{10, 50}, {60, 83}}, {10, 60}},
        // A header 8 bytes before a boundary declares 4 bytes (its size and files offset are the
        // reserved fields of a second header 4 bytes on): the search goes back to the chunk before
        // the one it holds.
        {"resume before the current chunk", 2000, {{632, 4}, {636, 83}}, {632, 636}, {{640, 4}, {648, 0}}},
        {"a few chunks on", 4000, {{64, 64 * 5}, {64 * 6, 83}, {64 * 6 + 83, 83}}, {64, 384, 467}},
        {"to a chunk boundary", 4000, {{64, 64 * 9}, {640, 83}}, {64, 640}},
        {"to one byte before a boundary", 4000, {{64, 64 * 9 - 1}, {639, 83}}, {64, 639}},
        {"to one byte after a boundary", 4000, {{64, 64 * 9 + 1}, {641, 83}}, {64, 641}},
        {"far on, past what the ring holds", 20000, {{70, 15000}, {15070, 83}, {15153, 83}, {19000, 83}},
         {70, 15070, 15153, 19000}},
        {"one jump after another", 30000, {{0, 9000}, {9000, 9000}, {18000, 9000}, {27000, 83}},
         {0, 9000, 18000, 27000}},
        {"a cabinet inside another's extent is skipped", 9000, {{100, 5000}, {2000, 83}, {5100, 83}}, {100, 5100}},
        {"the last cabinet reaches past the end", 3000, {{100, 2000}, {2100, 900 + 31}}, {100, 2100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes file = filler(c.length, 7);
        for (const auto& [at, declared] : c.cabinets)
            plant(file, at, small_with_size(declared));
        for (const auto& [at, value] : c.patches)
            put_u32(file, at, value);
        const tool_result run = expect_same_searches(file, {64, 96, 1000});
        EXPECT_EQ(found_positions(run.out), c.found);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
    }
}

TEST(ReadAhead, ReadersWalkTakenOnlyWhereItHolds) {
    // A header begins five bytes before the end of chunk 1 and is rejected on its twentieth byte,
    // 15 bytes into chunk 2, where the search goes on in state 0. The chunk's reader, walking from
    // the chunk's first byte, took a signature at byte 2 instead, which passes the test: the search
    // must not take that walk for its own (it was not in state 0 at byte 15), whatever the slot held
    // before. So no cabinet is found.
    bytes file = filler(64 * 4, 12);
    const bytes outer = {'M', 'S', 'C', 'F', 'x'};
    std::copy(outer.begin(), outer.end(), file.begin() + 64 * 2 - 5);
    bytes inner = {'M', 'S', 'C', 'F', 0, 0, 0, 0};
    append(inner, bytes{30, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0});  // 30 bytes declared, files at 10
    std::copy(inner.begin(), inner.end(), file.begin() + 64 * 2 + 2);
    const tool_result run = expect_same_searches(file, {64});
    EXPECT_EQ(found_positions(run.out), std::vector<std::int64_t>{});
}

TEST(ReadAhead, FileShorterThanItsMeasuredLength) {
    // A file under /sys that measures a page and reads a few bytes: a reader's read meets the true
    // end of the file early, and the search reports it as it does without readers.
    const std::string path = "/sys/devices/system/cpu/online";
    const std::string text = read_text_file(path);
    if (text.empty() || text.size() >= 4096)
        GTEST_SKIP() << "no file here that reads shorter than it measures";
    const tool_result alone = search(path, chunks_of(64));
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.err, path + ": unexpected end of file\n");
    for (const int readers : READER_COUNTS) {
        const tool_result ahead = search(path, chunks_of(64, readers));
        EXPECT_EQ(ahead.status, alone.status);
        EXPECT_EQ(ahead.out, alone.out);
        EXPECT_EQ(ahead.err, alone.err);
    }
}

TEST(ReadAhead, SmallFilesAndFilesOfAboutOneChunk) {
    const bytes cabinet = build(small_cabinet());
    for (const std::size_t length : {0u, 1u, 19u, 20u, 21u, 63u, 64u, 65u, 83u, 127u, 128u, 129u, 191u, 192u, 193u}) {
        SCOPED_TRACE(length);
        // A cabinet at the start, cut to the length (its declared end 31 bytes past the end of the file).
        bytes file = length >= 20 ? cut_cabinet(cabinet, std::min<std::size_t>(length, cabinet.size())) : bytes();
        append(file, filler(length - file.size(), 3));
        expect_same_searches(file, {64, 128});
    }
}

TEST(ReadAhead, PackedAndOverlappingCabinets) {
    const tool_result run = expect_same_searches(header_run(150, 36, 36, 0, 1), {64, 100});
    EXPECT_EQ(found_positions(run.out).size(), 150u);
    // Declared 40 bytes, but 300 folders: each listing runs on over the cabinets after it.
    expect_same_searches(header_run(40, 40, 40, 36, 300), {64, 200});
}

TEST(ReadAhead, RandomFilesOfSignatureBytes) {
    // Bytes drawn mostly from "MSCF" with cabinets planted at random places and random declared
    // sizes: candidates everywhere, many rejected, resumes in every direction.
    std::mt19937 random(1222);
    const bytes cabinet = build(small_cabinet());
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        bytes file(500 + random() % 6000);
        for (auto& byte : file)
            byte = random() % 3 == 0 ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>("MSCF\0"[random() % 5]);
        for (int k = 0; k < 8; ++k) {
            const std::size_t at = random() % (file.size() - cabinet.size());
            bytes planted = cabinet;
            put_u32(planted, 8, static_cast<std::uint32_t>(40 + random() % 3000));
            std::copy(planted.begin(), planted.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
        }
        expect_same_searches(file, {64, 77, 512});
    }
}

TEST(ReadAhead, FullSizeChunksWithManyOrFewCandidates) {
    // At the tool's own chunk size: a run of bytes where every 20 hold a rejected candidate (more
    // than a reader lists, so the search filters those chunks itself), then random bytes with cabinets
    // across chunk boundaries.
    bytes file;
    while (file.size() < 3 * SEARCH_CHUNK_SIZE / 2) {
        append(file, bytes{'M', 'S', 'C', 'F'});
        append(file, bytes(16, 0));
    }
    append(file, pattern(3 * SEARCH_CHUNK_SIZE, 11));
    const bytes cabinet = build(small_cabinet());
    std::vector<std::int64_t> expected;
    for (const std::size_t at : {2 * SEARCH_CHUNK_SIZE - 7, 3 * SEARCH_CHUNK_SIZE - 1, 4 * SEARCH_CHUNK_SIZE - 60}) {
        plant(file, at, cabinet);
        expected.push_back(static_cast<std::int64_t>(at));
    }
    const tool_result run = expect_same_searches(file, {SEARCH_CHUNK_SIZE});
    for (const std::int64_t at : expected)
        EXPECT_TRUE(has_line(run.out, "Found cabinet header at offset " + std::to_string(at))) << at;
}

TEST(ReadAhead, HitsOverflowingTheListThenTwoCabinetsInOneChunk) {
    // More places where a signature could start than a chunk's list holds ("MabF" every 20 bytes),
    // then, in the same chunk, a cabinet declaring 100 bytes and a second one 100 bytes on, reached
    // only by a resume inside the chunk: the list is of no use, and both are found.
    bytes file = filler(3 * SEARCH_CHUNK_SIZE, 8);
    const std::size_t start = SEARCH_CHUNK_SIZE + 1000;
    for (std::size_t k = 0; k < 2000; ++k)
        plant(file, start + 20 * k, bytes{'M', 'a', 'b', 'F'});
    const std::size_t first = start + 20 * 2000 + 500;
    plant(file, first, small_with_size(100));
    plant(file, first + 100, build(small_cabinet()));
    const tool_result run = expect_same_searches(file, {SEARCH_CHUNK_SIZE});
    EXPECT_EQ(found_positions(run.out), (std::vector<std::int64_t>{static_cast<std::int64_t>(first),
                                                                    static_cast<std::int64_t>(first + 100)}));
}

TEST(ReadAhead, ReadThatFailsDuringTheSearch) {
    // Cabinets spread over 40 chunks of 64 bytes, and a read fault (the file cut short after it was
    // measured, or a device error) at places across them: the search stops at the same place with
    // the same report and status 1 with or without readers.
    const bytes cabinet = build(small_cabinet());
    bytes file = filler(64 * 40, 5);
    for (const std::size_t at : {100u, 700u, 1400u, 2000u})
        plant(file, at, cabinet);
    for (const int error : {0, EIO}) {
        for (const std::int64_t at : {0, 1, 63, 64, 65, 120, 640, 700, 750, 1500, 2559}) {
            SCOPED_TRACE(testing::Message() << "fault at " << at << ", error " << error);
            const tool_result run = expect_same_searches(file, {64, 100}, read_fault{.at = at, .error = error});
            EXPECT_EQ(run.status, 1);
            const std::string reason = error == 0 ? "unexpected end of file" : std::strerror(error);
            EXPECT_TRUE(run.err.ends_with(": " + reason + "\n")) << run.err;
        }
    }

    // A fault that only the readers meet (a transient error, or a file cut and grown back): the
    // search reads those chunks again itself, finds them whole, and lists what it would have listed
    // with no fault at all.
    const tool_result clean = expect_same_searches(file, {64});
    for (const std::int64_t at : {0, 70, 700, 1500}) {
        SCOPED_TRACE(testing::Message() << "readers' fault at " << at);
        for (const int readers : READER_COUNTS) {
            // The file just searched.
            const tool_result run = search(temp_path("read-ahead.bin"),
                                          {.chunk_size = 64,
                                           .readers = readers,
                                           .fault = {.at = at, .error = EIO, .positioned_only = true}});
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out, clean.out);
        }
    }

    // At the tool's own chunk size the search's reads are large ones, read straight into its
    // buffer: a fault in the third chunk stops the search after the cabinets of the first two.
    bytes large = filler(5 * SEARCH_CHUNK_SIZE, 6);
    for (const std::size_t at : {std::size_t(5000), 2 * SEARCH_CHUNK_SIZE - 30, 3 * SEARCH_CHUNK_SIZE})
        plant(large, at, cabinet);
    for (const int error : {0, EIO}) {
        SCOPED_TRACE(error);
        const read_fault fault{.at = std::int64_t(2 * SEARCH_CHUNK_SIZE + 1000), .error = error};
        const tool_result run = expect_same_searches(large, {SEARCH_CHUNK_SIZE}, fault);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(found_positions(run.out), (std::vector<std::int64_t>{5000, 2 * SEARCH_CHUNK_SIZE - 30}));
        const std::string reason = error == 0 ? "unexpected end of file" : std::strerror(error);
        EXPECT_TRUE(run.err.ends_with(": " + reason + "\n")) << run.err;
    }
}

TEST(ReadAhead, ToolOnALargeFile) {
    // Above the size threshold the tool reads ahead on its own wherever there are CPUs for it: the
    // same listing as the search without threads. Long enough that, mapped or read, the readers
    // start after the jump with more than the threshold left.
    bytes file = pattern(40u << 20, 21);
    const bytes cabinet = build(small_cabinet());
    for (const std::size_t at : {std::size_t(1000), SEARCH_CHUNK_SIZE - 5, 7 * SEARCH_CHUNK_SIZE + 3, std::size_t(20u << 20)})
        plant(file, at, cabinet);
    plant(file, 2u << 20, small_with_size(5u << 20));  // a jump of 5 MiB, past what the ring holds
    plant(file, 7u << 20, cabinet);
    const std::string path = temp_path("large.bin");
    write_file(path, file);
    const tool_result alone = search(path, chunks_of(SEARCH_CHUNK_SIZE));
    const tool_result tool = run_tool_args({path});
    EXPECT_EQ(tool.status, 0);
    EXPECT_EQ(tool.err, alone.err);
    EXPECT_EQ(tool.out, alone.out);
    // The tool's own choice, in this process: with two CPUs or more, a reader on every CPU when the
    // file is mapped; when it is read, both with two CPUs, else one fewer than the CPUs, at most
    // MAX_COPYING_READERS. With one CPU, none.
    const int cpus = available_cpus();
    for (const search_mapping mapping : {search_mapping::automatic, search_mapping::never}) {
        SCOPED_TRACE(mapping == search_mapping::never ? "read" : "the tool's choice");
        search_report report;
        const tool_result own = run_in_process(path, {.search = {.mapping = mapping}}, {.search = {.report = &report}});
        EXPECT_EQ(own.out, alone.out);
        const int expected = cpus <= 1      ? 0
                             : report.mapped ? std::min(cpus, MAX_READERS)
                             : cpus == 2     ? 2
                                             : std::min(cpus - 1, MAX_COPYING_READERS);
        EXPECT_EQ(report.threads, expected);
    }
    cpu_set_t before, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    CPU_ZERO(&one);
    for (std::size_t cpu = 0; cpu < static_cast<std::size_t>(CPU_SETSIZE); ++cpu) {
        if (CPU_ISSET(cpu, &before)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    search_report alone_report;
    const tool_result on_one = run_in_process(path, {}, {.search = {.report = &alone_report}});
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(on_one.out, alone.out);
    EXPECT_EQ(alone_report.threads, 0);
    EXPECT_TRUE(has_line(tool.out, "Found cabinet header at offset " + std::to_string(7u << 20)));
}

TEST(ReadAhead, LongFilesInTheCacheAreMapped) {
    // Left to itself the search maps a long file whose pages are mostly in the system's cache, and
    // reads a short one, one out of the cache, and one read through a caller's own reads (which a
    // mapping would not go through). The listing is the same every way, with cabinets across the
    // mapped search's larger chunks too.
#ifndef CABDUMP_MAPPING
    GTEST_SKIP() << "this build always reads";
#else
    // Cabinets across the boundaries of mapped chunks and of read ones, and one whose declared end
    // lands in the middle of a chunk, where the next one lies.
    bytes file = pattern(MAPPING_THRESHOLD + 4096, 23);
    constexpr std::int64_t MAPPED = MAPPED_CHUNK_SIZE, READ = SEARCH_CHUNK_SIZE, JUMP = (1 << 20) + 1000;
    const std::vector<std::int64_t> places = {MAPPED - 30, MAPPED + 3 * READ - 7, 3 << 20, 4 * MAPPED - 5,
                                              5 * MAPPED + 100, 5 * MAPPED + 100 + JUMP};
    for (const std::int64_t at : places)
        plant(file, static_cast<std::size_t>(at), build(small_cabinet()));
    plant(file, static_cast<std::size_t>(5 * MAPPED + 100), small_with_size(JUMP));
    const std::string path = temp_path("cached.bin");
    write_file(path, file);
    const tool_result expected = run_in_process(path, {.search = {.mapping = search_mapping::never}});
    ASSERT_EQ(found_positions(expected.out), places);

    const auto mapped_run = [&](const run_settings& settings, read_stand_in* stand_in = nullptr) {
        search_report report;
        const tool_result run = run_in_process(path, settings, {.reads = stand_in, .search = {.report = &report}});
        EXPECT_EQ(run.out, expected.out);
        EXPECT_EQ(run.err, expected.err);
        return report.mapped;
    };
    EXPECT_TRUE(mapped_run(run_settings{}));  // just written and read: in the cache
    EXPECT_TRUE(mapped_run({.search = {.readers = 0}}));
    forwarding_reads stand_in;
    EXPECT_FALSE(mapped_run(run_settings{}, &stand_in));

    // At the threshold, mapped; a byte short of it, read.
    for (const std::int64_t length : {MAPPING_THRESHOLD, MAPPING_THRESHOLD - 1}) {
        const std::string short_path = temp_path("short.bin");
        write_file(short_path, bytes(file.begin(), file.begin() + length));
        search_report report;
        EXPECT_EQ(run_in_process(short_path, {}, {.search = {.report = &report}}).status, 0);
        EXPECT_EQ(report.mapped, length == MAPPING_THRESHOLD) << length;
    }

    // Out of the cache, where the file system lets its pages go (tmpfs keeps them).
    const int descriptor = open(path.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(fdatasync(descriptor), 0);
    ASSERT_EQ(posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED), 0);
    // Counted here page by page, apart from the tool's sampling.
    void* pages = mmap(nullptr, file.size(), PROT_READ, MAP_SHARED, descriptor, 0);
    ASSERT_NE(pages, MAP_FAILED);
    std::vector<unsigned char> resident((file.size() + 4095) / 4096 + 16);
    ASSERT_EQ(mincore(pages, file.size(), resident.data()), 0);
    std::size_t cached = 0;
    for (const unsigned char page : resident)
        cached += page & 1;
    munmap(pages, file.size());
    close(descriptor);
    if (cached > 0)
        GTEST_SKIP() << "this file system keeps the file's pages in memory";
    EXPECT_FALSE(mapped_run(run_settings{}));
#endif
}

TEST(ReadAhead, HolesInSparseFiles) {
    // A sparse file, where the file system keeps holes, searched without reading them: a cabinet in
    // each extent, one whose listing runs into the hole after its extent, a header cut by an
    // extent's end (its size in the extent, its files offset read as zeros from the hole), and a
    // candidate carried into a hole that the zeros reject. The same bytes written out in full list
    // the same, with readers and without, at every chunk size.
    constexpr std::size_t EXTENT = 64 * 1024, HOLE = 256 * 1024;
    const bytes cabinet = build(small_cabinet());
    std::vector<bytes> extents;
    for (int k = 0; k < 4; ++k) {
        bytes extent = filler(EXTENT, static_cast<std::uint32_t>(30 + k));
        plant(extent, 1000, cabinet);
        extents.push_back(extent);
    }
    const bytes into_hole = small_with_size(5000);  // its folder and file entries lie in the hole
    plant(extents[0], EXTENT - 40, bytes(into_hole.begin(), into_hole.begin() + 40));
    const bytes cut = {'M', 'S', 'C', 'F', 0, 0, 0, 0, 60, 0, 0, 0};  // files offset 0 from the hole
    plant(extents[1], EXTENT - cut.size(), cut);
    const bytes rejected = {'M', 'S', 'C', 'F', 0, 0, 0, 0};  // cabinet size 0 from the hole
    plant(extents[2], EXTENT - rejected.size(), rejected);

    const std::string sparse = temp_path("sparse.bin"), dense = temp_path("dense.bin");
    bytes whole;
    {
        const int descriptor = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(descriptor, 0);
        for (std::size_t k = 0; k < extents.size(); ++k) {
            const std::size_t at = HOLE + k * (EXTENT + HOLE);
            ASSERT_EQ(pwrite(descriptor, extents[k].data(), EXTENT, static_cast<off_t>(at)), static_cast<ssize_t>(EXTENT));
            whole.resize(at);
            append(whole, extents[k]);
        }
        whole.resize(whole.size() + HOLE);
        ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(whole.size())), 0);
        close(descriptor);
    }
    write_file(dense, whole);
    const tool_result expected = search(dense, chunks_of(SEARCH_CHUNK_SIZE));
    EXPECT_EQ(found_positions(expected.out).size(), 6u) << expected.out;
    for (const std::size_t chunk_size : {std::size_t(64), std::size_t(4096), SEARCH_CHUNK_SIZE}) {
        for (const int readers : {0, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "chunks of " << chunk_size << ", " << readers << " readers");
            const tool_result run = search(sparse, chunks_of(chunk_size, readers));
            EXPECT_EQ(run.status, expected.status);
            EXPECT_EQ(run.err, expected.err);
            std::string out = run.out;
            out.replace(out.find(sparse), sparse.size(), dense);
            EXPECT_EQ(out, expected.out);
        }
    }
}

TEST(ReadAhead, FileChangedBeforeAHeaderFinishedInAHole) {
    // A header cut by its extent's end is finished on the hole's zeros without a read; the file
    // grows after the extent was fetched, so the cabinet must not be listed, and the search ends
    // with the change reported and status 1, as it does for a header found in bytes read.
    constexpr std::size_t EXTENT = 64 * 1024, HOLE = 256 * 1024;
    bytes extent = filler(EXTENT, 37);
    const bytes cut = {'M', 'S', 'C', 'F', 0, 0, 0, 0, 60, 0, 0, 0};  // files offset 0 from the hole
    plant(extent, EXTENT - cut.size(), cut);
    struct grow final : search_observer {
        std::string path;
        bool done = false;
        void before_fetch(std::int64_t offset) override {
            if (!done && offset >= static_cast<std::int64_t>(HOLE)) {
                done = true;
                const int descriptor = open(path.c_str(), O_WRONLY | O_APPEND);
                ASSERT_GE(descriptor, 0);
                ASSERT_EQ(write(descriptor, "x", 1), 1);
                close(descriptor);
            }
        }
    } plan;
    plan.path = temp_path("grows-in-a-hole.bin");
    {
        const int descriptor = open(plan.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(pwrite(descriptor, extent.data(), EXTENT, static_cast<off_t>(HOLE)), static_cast<ssize_t>(EXTENT));
        ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(HOLE + EXTENT + HOLE)), 0);
        close(descriptor);
    }
    // Chunks of the extent's size, so that the chunk after it is hole from its start.
    const run_settings settings{.search = {.chunk_size = EXTENT, .readers = 0}};
    const run_seams seams{.search = {.least_left = 0, .observer = &plan}};
    const tool_result run = run_in_process(plan.path, settings, seams);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, plan.path + ": file changed while it was examined\n");
    EXPECT_TRUE(found_positions(run.out).empty()) << run.out;
}

TEST(ReadAhead, FileCutShortUnderTheSearch) {
    // The file is cut to half its length when the search reaches a chosen place: in a mapping of
    // the file its lost pages fault when touched, on any thread; read, they come back short. Either
    // way one report, status 1, and no cabinet listed from bytes past the new end. Each mapped run
    // faults again on the threads of the runs before it, so later faults recover as the first; and
    // a run started with the bus error blocked recovers too.
    const bytes cabinet = build(small_cabinet());
    constexpr std::size_t CHUNK = 4096, LENGTH = 64 * CHUNK, KEPT = LENGTH / 2;
    bytes file = filler(LENGTH, 41);
    for (const std::size_t at : {std::size_t(100), KEPT - 30, KEPT + 5000, LENGTH - 1000})
        plant(file, at, cabinet);
    struct cut final : search_observer {
        std::string path;
        std::int64_t when = 0;
        bool done = false;
        void before_fetch(std::int64_t offset) override {
            if (!done && offset >= when) {
                done = true;
                ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(KEPT)), 0);
            }
        }
    };
#if defined(CABDUMP_DEFAULT_LAUNCHER)
    // An emulator running this test (qemu-user, for a cross build) passes on no bus error the
    // guest can recover from.
    const std::vector<bool> sources = {false};
#else
    const std::vector<bool> sources = {false, true};
#endif
    for (const std::int64_t when : {std::int64_t(0), std::int64_t(4 * CHUNK), std::int64_t(KEPT - 2 * CHUNK)}) {
        for (const bool mapped : sources) {
            for (const int readers : {0, 2, 3}) {
                for (const bool blocked : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "cut at " << when << (mapped ? ", mapped, " : ", read, ")
                                                    << readers << " readers" << (blocked ? ", bus error blocked" : ""));
                    cut plan;
                    plan.path = temp_path("cut-short.bin");
                    plan.when = when;
                    write_file(plan.path, file);
                    const run_settings settings{
                        .search = {.chunk_size = CHUNK,
                                   .readers = readers,
                                   .mapping = mapped ? search_mapping::always : search_mapping::automatic}};
                    const run_seams seams{.search = {.least_left = 0, .observer = &plan}};
                    sigset_t bus_error, before;
                    sigemptyset(&bus_error);
                    sigaddset(&bus_error, SIGBUS);
                    pthread_sigmask(blocked ? SIG_BLOCK : SIG_SETMASK, blocked ? &bus_error : nullptr, &before);
                    const tool_result run = run_in_process(plan.path, settings, seams);
                    pthread_sigmask(SIG_SETMASK, &before, nullptr);
                    EXPECT_EQ(run.status, 1);
                    EXPECT_EQ(count_of(run.err, "\n"), 1u) << run.err;
                    EXPECT_TRUE(run.err == plan.path + ": unexpected end of file\n" ||
                                run.err == plan.path + ": file changed while it was examined\n")
                        << run.err;
                    for (const std::int64_t found : found_positions(run.out))
                        EXPECT_LT(found, static_cast<std::int64_t>(KEPT));
                }
            }
        }
    }
}

namespace {

// Positioned reads that stall at one chunk, as a reader thread does that the system has stopped:
// the read of the chunk begins, and goes on only once the search has gone past the chunk (it fetches
// or reads through its stream at a later place). The search is held before it asks for the chunk
// until a reader has it in hand, so that the stall is always met; a search that waited for that
// reader would wait for ever, and the test would fail on its time limit.
struct stalled_chunk final : forwarding_reads, search_observer {
    std::int64_t start = 0;  // the chunk's bytes: [start, end)
    std::int64_t end = 0;
    std::mutex lock;
    std::condition_variable changed;
    bool in_hand = false;  // a reader's read of the chunk has begun
    bool gone_past = false;  // the search has gone past the chunk

    void pass_at(std::int64_t offset) {
        if (offset >= end) {
            std::lock_guard<std::mutex> hold(lock);
            gone_past = true;
            changed.notify_all();
        }
    }

    std::size_t read(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        pass_at(at);
        return file_->read(at, buffer, count, error);
    }
    std::size_t read_positioned(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        if (at == start) {
            std::unique_lock<std::mutex> hold(lock);
            in_hand = true;
            changed.notify_all();
            changed.wait(hold, [&] { return gone_past; });
        }
        return file_->read_positioned(at, buffer, count, error);
    }
    void before_fetch(std::int64_t offset) override {
        pass_at(offset);
        if (offset >= start && offset < end) {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return in_hand; });
        }
    }
};

}  // namespace

TEST(ReadAhead, SearchNeverWaitsForAStalledReader) {
    // Chunks of 64 bytes; the stalled chunk is the first a reader may read (the readers are let in
    // once the search has taken LEAST_LEAD chunks in order, from the next one on), or one well into
    // the file, after readers have shown how long a chunk takes them. A cabinet starts in each
    // stalled chunk and others lie before and after them: the search reads the chunk itself and
    // lists the same.
#ifndef CABDUMP_READ_AHEAD
    GTEST_SKIP() << "this build has no reader threads";
#else
    constexpr std::int64_t CHUNK = 64;
    const bytes cabinet = build(small_cabinet());
    bytes file = filler(64 * CHUNK, 17);
    constexpr std::int64_t FIRST = LEAST_LEAD + 1, LATER = 20;
    for (const std::size_t at : {std::size_t(3 * CHUNK + 5), std::size_t(FIRST * CHUNK + 10),
                                 std::size_t(LATER * CHUNK + 3), std::size_t(40 * CHUNK)})
        plant(file, at, cabinet);
    const std::string path = temp_path("stalled.bin");
    write_file(path, file);
    const tool_result alone = run_in_process(path, {.search = {.chunk_size = CHUNK, .readers = 0}});
    ASSERT_EQ(found_positions(alone.out).size(), 4u);
    for (const std::int64_t stalled : {FIRST, LATER}) {
        for (const int readers : {1, 2, 3}) {
            for (const bool serial : {false, true}) {
                SCOPED_TRACE(testing::Message() << "chunk " << stalled << " stalled, " << readers << " readers"
                                                << (serial ? ", one at a time" : ""));
                stalled_chunk stall;
                stall.start = stalled * CHUNK;
                stall.end = stall.start + CHUNK;
                const tool_result run = run_in_process(
                    path, {.search = {.chunk_size = CHUNK, .readers = readers}},
                    {.reads = &stall, .search = {.least_left = 0, .serial = serial, .observer = &stall}});
                EXPECT_TRUE(stall.in_hand && stall.gone_past);
                EXPECT_EQ(run.status, alone.status);
                EXPECT_EQ(run.err, alone.err);
                EXPECT_EQ(run.out, alone.out);
            }
        }
    }
#endif
}

TEST(ReadAhead, FarJumpsReadNothingInVain) {
    // Twenty cabinets, each declaring its end where the next one lies, further on than the readers
    // may read (64 chunks of 4 KiB): the search never takes a chunk right after the one before, so
    // the readers are let nothing and read nothing; it reads exactly what it reads without them.
#ifndef CABDUMP_READ_AHEAD
    GTEST_SKIP() << "this build has no reader threads";
#else
    constexpr std::size_t CHUNK = 4096, DECLARED = 300 * 1024 + 1000;
    constexpr int COPIES = 20;
    bytes file = filler(COPIES * DECLARED, 29);
    for (int k = 0; k < COPIES; ++k)
        plant(file, static_cast<std::size_t>(k) * DECLARED, small_with_size(static_cast<std::uint32_t>(DECLARED)));
    const std::string path = temp_path("far-jumps.bin");
    write_file(path, file);
    const auto counted = [&](int readers, bool serial, std::uint64_t& bytes_read) {
        counted_reads counter;
        search_report report;
        const tool_result run =
            run_in_process(path, {.search = {.chunk_size = CHUNK, .readers = readers}},
                           {.reads = &counter, .search = {.least_left = 0, .serial = serial, .report = &report}});
        bytes_read = counter.bytes.load();
        EXPECT_EQ(report.threads, 0);  // no thread is started
        EXPECT_EQ(report.got_itself, static_cast<std::uint64_t>(COPIES));  // the chunk each cabinet starts in
        return run;
    };
    std::uint64_t alone_bytes = 0;
    const tool_result alone = counted(0, false, alone_bytes);
    ASSERT_EQ(found_positions(alone.out).size(), static_cast<std::size_t>(COPIES));
    for (const int readers : {1, 2, 4, 8}) {
        for (const bool serial : {false, true}) {
            SCOPED_TRACE(testing::Message() << readers << " readers" << (serial ? ", one at a time" : ""));
            std::uint64_t ahead_bytes = 0;
            const tool_result ahead = counted(readers, serial, ahead_bytes);
            EXPECT_EQ(ahead.status, alone.status);
            EXPECT_EQ(ahead.err, alone.err);
            EXPECT_EQ(ahead.out, alone.out);
            EXPECT_EQ(ahead_bytes, alone_bytes);
        }
    }
#endif
}

// ---------------------------------------------------------------------------------------------
// What the readers did, as the search reports it.

namespace {

// Positioned reads that stall each chunk until the search's own reads have got to it: readers
// that the system never lets run. Without them the search would wait for ever, and the test would
// fail on its time limit.
struct stalled_readers final : forwarding_reads {
    std::mutex lock;
    std::condition_variable moved;
    std::int64_t own_end = 0;  // where the search's own reads have got to

    std::size_t read(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        const std::size_t got = file_->read(at, buffer, count, error);
        {
            std::lock_guard<std::mutex> hold(lock);
            own_end = std::max(own_end, at + static_cast<std::int64_t>(count));
        }
        moved.notify_all();
        return got;
    }
    std::size_t read_positioned(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        {
            std::unique_lock<std::mutex> hold(lock);
            moved.wait(hold, [&] { return own_end > at; });
        }
        return file_->read_positioned(at, buffer, count, error);
    }
};

}  // namespace

TEST(ReadAhead, ReportSaysWhoGotEachChunk) {
    // Forty chunks, a cabinet in the first and the last (whose listings read nothing the readers
    // wait for). Readers whose reads are met at once, and a search that waits for them however
    // long: it gets the first LEAST_LEAD chunks itself (the readers start at the next) and the
    // readers hand over every other. Readers that never get to run: the search gets every chunk
    // itself, after a wait for each that the timings bound.
#ifndef CABDUMP_READ_AHEAD
    GTEST_SKIP() << "this build has no reader threads";
#else
    constexpr std::size_t CHUNK = 32768, COUNT = 40;
    const std::size_t length = COUNT * CHUNK - 1000;  // the last chunk is short
    bytes file = filler(length, 31);
    for (const std::size_t at : {std::size_t(500), (COUNT - 1) * CHUNK + 100})
        plant(file, at, build(small_cabinet()));
    const std::string path = temp_path("reported.bin");
    write_file(path, file);
    const tool_result alone = search(path, chunks_of(CHUNK));
    ASSERT_EQ(found_positions(alone.out).size(), 2u);
    for (const int readers : {1, 2, 3}) {
        for (const bool serial : {false, true}) {
            SCOPED_TRACE(testing::Message() << readers << " readers" << (serial ? ", one at a time" : ""));
            const run_settings settings{.search = {.chunk_size = CHUNK, .readers = readers}};
            search_report met;
            forwarding_reads instant;
            const tool_result delivered = run_in_process(
                path, settings,
                {.reads = &instant, .search = {.least_left = 0, .serial = serial, .patient = true, .report = &met}});
            EXPECT_EQ(delivered.out, alone.out);
            EXPECT_EQ(met.threads, readers);
            EXPECT_EQ(met.got_itself, static_cast<std::uint64_t>(LEAST_LEAD));
            EXPECT_EQ(met.handed_over, COUNT - LEAST_LEAD);
            EXPECT_EQ(met.bytes_read, length);
            EXPECT_EQ(met.faults, 0u);
            EXPECT_EQ(met.listed, 2u);

            search_report stalled;
            stalled_readers stall;
            const tool_result got = run_in_process(
                path, settings, {.reads = &stall, .search = {.least_left = 0, .serial = serial, .report = &stalled}});
            EXPECT_EQ(got.out, alone.out);
            EXPECT_EQ(stalled.threads, readers);
            EXPECT_EQ(stalled.got_itself, COUNT);
            EXPECT_EQ(stalled.handed_over, 0u);
            EXPECT_EQ(stalled.faults, 0u);
        }
    }
    // A header 8 bytes before the start of a chunk handed over declares 4 bytes (its size and files
    // offset are the reserved fields of a second header 4 bytes on): the search goes back into the
    // chunk before, gets those 4 bytes itself, and goes on in the chunk it was handed.
    {
        constexpr std::size_t BOUNDARY = 10 * CHUNK;
        bytes back = filler(length, 33);
        plant(back, BOUNDARY - 8, small_with_size(4));
        plant(back, BOUNDARY - 4, build(small_cabinet()));
        put_u32(back, BOUNDARY, 4);
        put_u32(back, BOUNDARY + 8, 0);
        const std::string back_path = temp_path("resumed-back.bin");
        write_file(back_path, back);
        search_report resumed;
        const tool_result run = run_in_process(back_path, {.search = {.chunk_size = CHUNK, .readers = 2}},
                                               {.search = {.least_left = 0, .patient = true, .report = &resumed}});
        EXPECT_EQ(found_positions(run.out), (std::vector<std::int64_t>{BOUNDARY - 8, BOUNDARY - 4}));
        EXPECT_EQ(resumed.got_itself, static_cast<std::uint64_t>(LEAST_LEAD) + 1);
        EXPECT_EQ(resumed.handed_over, COUNT - LEAST_LEAD);
        EXPECT_EQ(resumed.bytes_read, length + 4);
    }
    // Reads that fail for the readers alone: each chunk they hand over is of no use, and the search
    // gets it again itself.
    search_report failed;
    const read_fault fault{.at = 0, .error = EIO, .positioned_only = true};
    faulty_reads reads(fault);
    const tool_result again = run_in_process(path, {.search = {.chunk_size = CHUNK, .readers = 2}},
                                             {.reads = &reads, .search = {.least_left = 0, .patient = true, .report = &failed}});
    EXPECT_EQ(again.out, alone.out);
    EXPECT_EQ(failed.handed_over, 0u);
    EXPECT_EQ(failed.faults, COUNT - LEAST_LEAD);
    EXPECT_EQ(failed.got_itself, COUNT);
#endif
}

TEST(ReadAhead, ReadersStartOnlyWithEnoughOfTheFileLeft) {
    // The readers start when the search takes its fifth chunk in order, if at least the least left
    // is left after it, and something is.
#ifndef CABDUMP_READ_AHEAD
    GTEST_SKIP() << "this build has no reader threads";
#else
    constexpr std::size_t CHUNK = 4096;
    const struct {
        std::size_t chunks;
        std::int64_t least_left;
        int threads;
    } cases[] = {{8, 3 * CHUNK, 2}, {8, 3 * CHUNK + 1, 0}, {6, 0, 2}, {5, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunks << " chunks, " << c.least_left << " left at least");
        bytes file = filler(c.chunks * CHUNK, 39);
        plant(file, 100, build(small_cabinet()));
        const std::string path = temp_path("left.bin");
        write_file(path, file);
        search_report report;
        const tool_result run = run_in_process(path, {.search = {.chunk_size = CHUNK, .readers = 2}},
                                               {.search = {.least_left = c.least_left, .report = &report}});
        EXPECT_EQ(found_positions(run.out), std::vector<std::int64_t>{100});
        EXPECT_EQ(report.threads, c.threads);
    }
#endif
}

TEST(ReadAhead, HitListsOfChunksReadAhead) {
    // A chunk the readers get, after the search's own first few: it holds more places where a
    // signature could start than a chunk's hit list ("MabF" back to back), or begins with rejected
    // candidates back to back, and then a real cabinet. The list is incomplete, or none is made:
    // the cabinet is found either way.
#ifndef CABDUMP_READ_AHEAD
    GTEST_SKIP() << "this build has no reader threads";
#else
    constexpr std::size_t CHUNK = 8192, AHEAD = 6 * CHUNK;
    bytes overflowing;
    while (overflowing.size() < (HIT_CAPACITY + 100) * 4)
        append(overflowing, bytes{'M', 'a', 'b', 'F'});
    bytes rejected = {'M', 'S', 'C', 'F'};  // declares 0 bytes
    append(rejected, bytes(16, 0));
    append(rejected, rejected);
    const struct {
        const char* what;
        const bytes& lead_in;
        std::size_t cabinet_at;
    } cases[] = {{"more hits than the list holds", overflowing, 5000}, {"rejected candidates back to back", rejected, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes file = filler(10 * CHUNK, 37);
        plant(file, AHEAD, c.lead_in);
        plant(file, AHEAD + c.cabinet_at, build(small_cabinet()));
        const std::string path = temp_path("hit-lists.bin");
        write_file(path, file);
        search_report report;
        const tool_result run = run_in_process(path, {.search = {.chunk_size = CHUNK, .readers = 2}},
                                               {.search = {.least_left = 0, .patient = true, .report = &report}});
        EXPECT_EQ(found_positions(run.out), std::vector<std::int64_t>{static_cast<std::int64_t>(AHEAD + c.cabinet_at)});
        EXPECT_EQ(report.handed_over, 10u - LEAST_LEAD);
    }
#endif
}
