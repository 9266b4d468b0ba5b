// The search at its edges: a file that changes while it is examined, far jumps and the bytes they
// read, a small address space, and standard output that can no longer be written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "driver/cabdump.h"
#include "platform/platform.h"
#include "faulty_reads.h"
#include "run_tool.h"
#include "search/read_ahead.h"

namespace {

constexpr std::int64_t MiB = std::int64_t(1) << 20;

// A sparse file of `length` bytes (zeros) with `pieces` written at their places, its modification
// time set far in the past so that any write to it later moves it.
void write_sparse(const std::string& path, std::int64_t length, const std::vector<std::pair<std::int64_t, bytes>>& pieces) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, length), 0);
    for (const auto& [at, piece] : pieces)
        ASSERT_EQ(pwrite(fd, piece.data(), piece.size(), at), static_cast<ssize_t>(piece.size()));
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(futimens(fd, long_ago), 0);
    close(fd);
}

// Zeros with the pieces planted in them, written out in full: in a sparse file the search would
// step over the holes and jump to the first piece, after which the readers read only a chunk
// ahead of it, not the ring's length.
void write_zeros_with(const std::string& path, std::int64_t length, const std::vector<std::pair<std::int64_t, bytes>>& pieces) {
    bytes data(static_cast<std::size_t>(length), 0);
    for (const auto& [at, piece] : pieces)
        std::copy(piece.begin(), piece.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
    write_file(path, data);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(futimens(fd, long_ago), 0);
    close(fd);
}

run_settings reading(std::size_t chunk_size, int readers) {
    return {.search = {.chunk_size = chunk_size, .readers = readers}};
}

// Readers forced on whatever the file's length, what the search did reported, and the reads given.
run_seams watched(search_report& report, read_stand_in* reads = nullptr) {
    return {.reads = reads, .search = {.least_left = 0, .report = &report}};
}

// ---------------------------------------------------------------------------------------------
// A file that changes while it is examined: reads that change the real file the first time one
// reaches a chosen position, then read it as it is.

struct file_edit final : forwarding_reads {
    std::string path;
    std::int64_t trigger = 0;         // the first read of bytes at or past this makes the change
    bool listing_reads_only = false;  // only reads through the stream make it (with readers: the listing's)
    std::int64_t cut_to = -1;         // the file is cut to this length, or else
    std::int64_t zero_at = -1;        // these bytes are overwritten with zeros in place
    std::size_t zero_count = 0;
    // Before making the change, wait until the readers have read up to here (-1: no wait), so that
    // the bytes to change lie in the ring already.
    std::int64_t readers_past = -1;

    std::atomic<bool> fired{false};
    std::mutex lock;
    std::condition_variable read_more;
    std::int64_t positioned_end = 0;  // under `lock`

    void make_change(std::int64_t at, std::size_t count) {
        if (at + static_cast<std::int64_t>(count) <= trigger || fired.exchange(true))
            return;
        if (readers_past >= 0) {
            // The readers get there on their own while the search lists; the bound only keeps a
            // broken hand-over from holding the test for ever.
            std::unique_lock<std::mutex> hold(lock);
            read_more.wait_for(hold, std::chrono::seconds(60), [&] { return positioned_end >= readers_past; });
        }
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        if (cut_to >= 0) {
            EXPECT_EQ(ftruncate(fd, cut_to), 0);
        } else {
            const bytes zeros(zero_count, 0);
            EXPECT_EQ(pwrite(fd, zeros.data(), zeros.size(), zero_at), static_cast<ssize_t>(zeros.size()));
        }
        close(fd);
    }

    std::size_t read(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        make_change(at, count);
        return file_->read(at, buffer, count, error);
    }
    std::size_t read_positioned(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        if (!listing_reads_only)
            make_change(at, count);
        const std::size_t got = file_->read_positioned(at, buffer, count, error);
        {
            std::lock_guard<std::mutex> hold(lock);
            positioned_end = std::max(positioned_end, at + static_cast<std::int64_t>(got));
        }
        read_more.notify_all();
        return got;
    }
};

std::size_t line_count(const std::string& text) {
    return count_of(text, "\n");
}

}  // namespace

TEST(Edges, FileThatChangesWhileItIsExamined) {
    // A cabinet at 12 MiB declaring 50000 folders (its listing reads 400000 bytes on), the sample at
    // 14 MiB, zeros around them; the file is cut or overwritten while the first listing runs, or cut
    // while the search runs between the two. Each time: status 1, one report, and nothing listed
    // from bytes the file no longer holds.
    const std::int64_t first = 12 * MiB, second = 14 * MiB, length = 16 * MiB + 100000;
    const std::uint32_t folders = 50000;
    const std::uint32_t files_at = 36 + folders * 8;
    const bytes sample = build(sample_cabinet());
    const std::string changed = ": file changed while it was examined\n";
    const std::string cut_short = ": unexpected end of file\n";
    const struct {
        const char* what;
        std::int64_t trigger;
        bool listing_reads_only;
        std::int64_t cut_to;
        bool zero_second;
        std::vector<std::string> reports;  // the one report may be any of these
        bool first_listed;  // else it may be too: the readers may have met the change before the search got there
    } cases[] = {
        {"cut while the first listing runs", first + 300000, true, first + 600000, false, {changed, cut_short}, true},
        // Its reads come back short (or, in chunks of the tool's size, the search's own read of
        // the cabinet): the one report is theirs, and the look at the file after the listing says
        // nothing more.
        {"cut under the first listing's reads", first + 100000, true, first + 200000, false, {cut_short}, false},
        {"the second cabinet zeroed while the first listing runs", first + 300000, true, -1, true, {changed}, true},
        {"cut between the cabinets", 13 * MiB, false, 13 * MiB, false, {changed, cut_short}, false},
    };
    const struct {
        std::size_t chunk_size;
        int readers;
    } runs[] = {{4096, 0}, {4096, 2}, {4096, 3}, {SEARCH_CHUNK_SIZE, 0}, {SEARCH_CHUNK_SIZE, 2}};
    const std::string path = temp_path("changing.bin");
    for (const auto& c : cases) {
        for (const auto& r : runs) {
            SCOPED_TRACE(testing::Message() << c.what << ", chunks of " << r.chunk_size << ", " << r.readers << " readers");
            write_zeros_with(path, length, {{first, header_run(1, 36, files_at + 100, files_at, static_cast<std::uint16_t>(folders))},
                                        {second, sample}});
            file_edit edit;
            edit.path = path;
            edit.trigger = c.trigger;
            edit.listing_reads_only = c.listing_reads_only;
            edit.cut_to = c.cut_to;
            if (c.zero_second) {
                edit.zero_at = second;
                edit.zero_count = sample.size();
            }
            // At the tool's chunk size the ring holds the 4 MiB from the first cabinet on: the second
            // cabinet's bytes are read before the file changes under them.
            if (r.readers > 0 && r.chunk_size == SEARCH_CHUNK_SIZE && c.listing_reads_only)
                edit.readers_past = second + static_cast<std::int64_t>(sample.size());
            search_report report;
            const tool_result run = run_in_process(path, reading(r.chunk_size, r.readers), watched(report, &edit));
            EXPECT_TRUE(edit.fired.load());
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(line_count(run.err), 1u) << run.err;
            bool known = false;
            for (const std::string& reason : c.reports)
                known = known || run.err == path + reason;
            EXPECT_TRUE(known) << run.err;
            const std::vector<std::int64_t> found = found_positions(run.out);
            EXPECT_EQ(report.listed, found.size());
            if (c.first_listed || !found.empty()) {
                EXPECT_EQ(found, std::vector<std::int64_t>{first});
            }
            // Zeros in order from the start: the readers start at the fifth chunk.
            EXPECT_EQ(report.threads, r.readers);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Far jumps: the bytes the readers read beyond what the search uses.

TEST(Edges, FarJumpsReadLittleMoreWithReaders) {
    // Twenty copies of the sample, each declaring 4.5 MiB + 1000 bytes, past what the ring holds:
    // every cabinet is a far jump, after which the readers read one chunk ahead, not a ring.
    const std::int64_t declared = 9 * MiB / 2 + 1000;
    const int copies = 20;
    bytes sample = build(sample_cabinet());
    put_u32(sample, 8, static_cast<std::uint32_t>(declared));
    std::vector<std::pair<std::int64_t, bytes>> pieces;
    for (int k = 0; k < copies; ++k)
        pieces.emplace_back(k * declared, sample);
    const std::string path = temp_path("far-jumps.bin");
    write_sparse(path, copies * declared, pieces);

    const auto counted = [&](int readers, std::uint64_t& bytes_read) {
        counted_reads counter;
        search_report report;
        tool_result run = run_in_process(path, reading(SEARCH_CHUNK_SIZE, readers), watched(report, &counter));
        bytes_read = counter.bytes.load();
        // Never two chunks in a row: no reader thread is started.
        EXPECT_EQ(report.threads, 0);
        EXPECT_EQ(report.handed_over, 0u);
        EXPECT_EQ(report.listed, static_cast<std::uint64_t>(copies));
        return run;
    };
    std::uint64_t alone_bytes = 0;
    const tool_result alone = counted(0, alone_bytes);
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(found_positions(alone.out).size(), static_cast<std::size_t>(copies));
    for (const int readers : {2, 4, 6}) {
        SCOPED_TRACE(testing::Message() << readers << " readers");
        std::uint64_t ahead_bytes = 0;
        const tool_result ahead = counted(readers, ahead_bytes);
        EXPECT_EQ(ahead.status, alone.status);
        EXPECT_EQ(ahead.out, alone.out);
        EXPECT_EQ(ahead.err, alone.err);
        // Without readers a jump reads the rest of its chunk and the listing's window; with them
        // the whole chunk, the window, and at most one chunk more that the readers read in vain:
        // less than twice as much. The slack is the ring the readers fill at the start, before the
        // first jump shows them where the search goes (up to 15 chunks never used, here).
        const std::uint64_t ring = std::min<std::uint64_t>(RING_BYTES, MAX_RING_SLOTS * SEARCH_CHUNK_SIZE);
        EXPECT_LE(ahead_bytes, 2 * alone_bytes + ring) << "without readers " << alone_bytes;
    }
}

// ---------------------------------------------------------------------------------------------
// Standard output that can no longer be written: the first failed write ends the search.

namespace {

// Packed headers, each declaring 65535 folders: every listing would read on to the end of the
// file, over all the headers after it.
bytes packed_long_listings() {
    return header_run(128 * 1024 / 40, 40, 40, 36, 65535);
}

// Runs the tool in this process with standard output on /dev/full, standard error captured.
tool_result run_into_full_device(const std::string& path, const run_settings& settings, const run_seams& seams) {
    const int full = open("/dev/full", O_WRONLY);
    EXPECT_GE(full, 0);
    std::string name = "cabdump", argument = path;
    char* argv[] = {name.data(), argument.data(), nullptr};
    tool_result result;
    output_capture err(STDERR_FILENO);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(full, STDOUT_FILENO);
    close(full);
    result.status = run_cabdump(2, argv, settings, seams);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::clearerr(stdout);
    result.err = err.finish();
    return result;
}

}  // namespace

TEST(Edges, FullDeviceEndsTheSearchAtOnce) {
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    const bytes packed = packed_long_listings();
    const std::string small = temp_path("packed.bin");
    write_file(small, packed);
    const std::string large = temp_path("packed-large.bin");
    write_sparse(large, 17 * MiB, {{0, packed}});
    const struct {
        const std::string& path;
        int readers;
    } runs[] = {{small, 0}, {large, 0}, {large, 2}, {large, 3}};
    for (const auto& r : runs) {
        SCOPED_TRACE(testing::Message() << r.path << ", " << r.readers << " readers");
        search_report report;
        const tool_result run = run_into_full_device(r.path, reading(SEARCH_CHUNK_SIZE, r.readers), watched(report));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "cabdump: write error: " + std::string(std::strerror(ENOSPC)) + "\n");
        // Only the cabinets listed before the output buffer's first write failed.
        EXPECT_GE(report.listed, 1u);
        EXPECT_LE(report.listed, 2u);
        // It ends in its first chunk, before any reader is started.
        EXPECT_EQ(report.threads, 0);
    }
}

TEST(Edges, ClosedPipeWithSigpipeIgnoredEndsTheSearchAtOnce) {
    if (foreign_binary())
        GTEST_SKIP() << "POSIX pipeline";
    const std::string path = temp_path("packed-pipe.bin");
    write_file(path, packed_long_listings());
    const tool_result run =
        run_tool_in_shell("trap '' PIPE; { \"$@\"; echo \"status $?\" >&2; } | head -c 100 >/dev/null", {path});
    EXPECT_EQ(run.err, "cabdump: write error: " + std::string(std::strerror(EPIPE)) + "\nstatus 1\n");
}

// ---------------------------------------------------------------------------------------------
// A small address space: the tool lists as it would without the limit, or, only when the limit
// leaves it no room for its own chunk, says it is out of memory.

namespace {

// The tool run with its address space limited to `kib` KiB.
tool_result run_limited(long kib, const std::vector<std::string>& arguments) {
    return run_tool_in_shell("ulimit -v " + std::to_string(kib) + "; exec \"$@\"", arguments);
}

}  // namespace

TEST(Edges, SmallAddressSpace) {
    if (sanitized_build())
        GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
    if (tool_command().size() > 1 || foreign_binary())
        GTEST_SKIP() << "the limit would hold the emulator or launcher, not the tool";
    // The smallest limit (to 4 KiB) under which the tool loads and prints its usage.
    const long most = 200 * 1024;
    const auto loads = [](long kib) { return run_limited(kib, {}).out.find("Usage: ") != std::string::npos; };
    ASSERT_TRUE(loads(most));
    long low = 0, high = most;
    while (high - low > 4) {
        const long middle = (low + high) / 2;
        (loads(middle) ? high : low) = middle;
    }
    // From a little above it (a path on the command line takes room on the stack too) to 200 MiB.
    std::vector<long> limits;
    for (const long above : {64L, 128L, 256L, 512L, 1024L, 2048L, 4096L, 8192L})
        limits.push_back(high + above);
    for (const long kib : {16L * 1024, 32L * 1024, 64L * 1024, 128L * 1024, most})
        if (kib > limits.back())
            limits.push_back(kib);

    const std::string sample = temp_path("limited-sample.cab");
    write_file(sample, build(sample_cabinet()));
    const std::string large = temp_path("limited-large.bin");
    // Written in full, so that the search goes on in order, and would start its readers.
    write_zeros_with(large, 20 * MiB, {{1000, build(sample_cabinet())}, {18 * MiB, build(sample_cabinet())}});
    for (const std::string& path : {sample, large}) {
        const tool_result free_run = run_tool_args({path});
        ASSERT_EQ(free_run.status, 0);
        for (const long kib : limits) {
            SCOPED_TRACE(testing::Message() << path << " in " << kib << " KiB");
            const tool_result run = run_limited(kib, {path});
            // A MiB above the least is room for the search's own chunk and its result: what the
            // readers and a mapping need more is optional, and the search goes on without it.
            if (run.status == 0 || kib >= high + 1024) {
                EXPECT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(run.out, free_run.out);
                EXPECT_EQ(run.err, "");
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.err, "cabdump: out of memory\n");
            }
        }
    }
}
