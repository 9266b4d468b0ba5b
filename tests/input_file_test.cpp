// The clamped record read and the string field read, through the tool's own input over bytes in
// memory.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "faulty_reads.h"
#include "input/input_file.h"
#include "run_tool.h"

TEST(ReadRecord, ClampsAtTheEndAndFailsPastIt) {
    const bytes data = pattern(100, 1);
    memory_run file(data, 90);
    run_context& run = file.context();
    unsigned char buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    EXPECT_TRUE(read_record(run, buffer, 16));  // 10 bytes left: those are read, the rest kept
    EXPECT_EQ(std::memcmp(buffer, data.data() + 90, 10), 0);
    EXPECT_EQ(buffer[10], 0xAA);
    EXPECT_EQ(input_position(run), 100);
    EXPECT_TRUE(read_record(run, buffer, 16));  // exactly at the end: nothing read, success
    EXPECT_TRUE(seek_input(run, 105, seek_origin::from_start));  // seeking past the end is allowed
    EXPECT_FALSE(read_record(run, buffer, 16));                  // reading there is not
    EXPECT_EQ(file.err(), file.path() + ": unexpected end of file\n");
}

TEST(ReadRecord, SmallReadsAcrossWindowRefills) {
    // Small reads are served from a read window, refilled from where a read starts when it does not
    // hold the bytes: after jumps forward and back, and reads that run past the window's end, every
    // byte read is the file's own.
    const bytes data = pattern(300000, 9);
    memory_run file(data, 0);
    run_context& run = file.context();
    for (const std::int64_t at : {0, 10, 65530, 65536, 65540, 200000, 199990, 100, 131070, 131090, 299990, 70000, 70016}) {
        SCOPED_TRACE(at);
        unsigned char buffer[16];
        ASSERT_TRUE(seek_input(run, at, seek_origin::from_start));
        ASSERT_TRUE(read_record(run, buffer, sizeof buffer));
        const std::size_t count = std::min<std::size_t>(sizeof buffer, data.size() - static_cast<std::size_t>(at));
        EXPECT_EQ(std::memcmp(buffer, data.data() + at, count), 0);
        EXPECT_EQ(input_position(run), at + static_cast<std::int64_t>(count));
    }
}

TEST(ReadNameField, Table) {
    const std::string long_name(300, 'n');
    const struct {
        const char* what;
        bytes field;         // bytes from the field's start to the end of the file
        std::uint8_t before;  // what the buffer held before the read
        std::string text;
        std::int64_t next;   // the stream's position afterwards, from the field's start
    } cases[] = {
        {"abc", {'a', 'b', 'c', 0, 'x'}, 0x55, "abc", 4},
        {"empty", {0, 'x', 'y'}, 0x55, "", 1},
        {"300 bytes", [&] { bytes b(long_name.begin(), long_name.end()); b.push_back(0); return b; }(), 0x55,
         long_name, 301},
        {"1023 bytes and its NUL", [] { bytes b(1023, 'q'); b.push_back(0); return b; }(), 0x55,
         std::string(1023, 'q'), 1024},
        // No NUL among the 1024 bytes read: the text stops at 1023 bytes, and the stream is set
        // behind the first NUL within 65,536 bytes of the field's start, or 1024 bytes on without one
        // (the field runs into the end of the file, or on past that reach).
        {"1024 bytes, no NUL", bytes(1024, 'r'), 0x55, std::string(1023, 'r'), 1024},
        {"1500 bytes, no NUL", bytes(1500, 's'), 0x55, std::string(1023, 's'), 1024},
        {"1024 bytes and its NUL", [] { bytes b(1024, 'r'); b.push_back(0); return b; }(), 0x55,
         std::string(1023, 'r'), 1025},
        {"1044 bytes and its NUL", [] { bytes b(1044, 'r'); b.push_back(0); append(b, {'x', 0}); return b; }(), 0x55,
         std::string(1023, 'r'), 1045},
        {"NUL at 65,535", [] { bytes b(65535, 'w'); b.push_back(0); b.push_back('x'); return b; }(), 0x55,
         std::string(1023, 'w'), 65536},
        {"NUL at 65,536", [] { bytes b(65536, 'w'); b.push_back(0); return b; }(), 0x55, std::string(1023, 'w'), 1024},
        {"70,000 bytes, no NUL", bytes(70000, 'e'), 0x55, std::string(1023, 'e'), 1024},
        // Cut off by the end of the file after a longer earlier field: the earlier bytes stay hidden.
        {"cut off", {'t', 'u', 'v'}, 'z', "tuv", 4},
        {"at the end", {}, 'z', "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes data(10, 0x11);
        append(data, c.field);
        memory_run file(data, 10);
        run_context& run = file.context();
        unsigned char buffer[NAME_BUFFER_SIZE];
        std::memset(buffer, c.before, sizeof buffer);
        std::size_t length = 12345;
        EXPECT_TRUE(read_name_field(run, buffer, length));
        EXPECT_EQ(length, c.text.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer)), c.text);
        EXPECT_EQ(input_position(run), 10 + c.next);
    }
}

TEST(ReadNameField, LongNamesSearchedOnceEach) {
    // Fields read one after another through bytes with few NULs, some starting inside bytes an
    // earlier search went through, some before them and some beyond: each stream position is the
    // one a search of its own from the field's start finds.
    bytes data(300000, 'a');
    for (const std::size_t nul : {70000u, 70001u, 140000u, 205535u, 271072u})
        data[nul] = 0;
    memory_run file(data, 0);
    run_context& run = file.context();
    std::uint32_t state = 12345;
    std::int64_t start = 0;
    for (int k = 0; k < 400; ++k) {
        SCOPED_TRACE(start);
        unsigned char buffer[NAME_BUFFER_SIZE];
        std::size_t length = 0;
        ASSERT_TRUE(seek_input(run, start, seek_origin::from_start));
        ASSERT_TRUE(read_name_field(run, buffer, length));
        // What a search of its own finds: the first NUL within 65,536 bytes of the start, else
        // the field runs into the end of the file, or the stream goes 1024 bytes on.
        const std::int64_t size = static_cast<std::int64_t>(data.size());
        const auto nul = std::find(data.begin() + start, data.begin() + std::min(start + 65536, size), 0);
        const std::int64_t at = nul - data.begin();
        const std::int64_t expected = at < std::min(start + 65536, size) ? at + 1 : size - start < 1024 ? size + 1 : start + 1024;
        EXPECT_EQ(length, static_cast<std::size_t>(std::min<std::int64_t>(at - start, 1023)));
        ASSERT_EQ(input_position(run), expected);
        // Mostly on from where the stream stands, as a listing's entries follow each other; now and
        // then a jump back or ahead.
        state = state * 1103515245u + 12345u;
        const std::uint32_t pick = state >> 16;
        start = pick % 8 == 0 ? static_cast<std::int64_t>(pick * 7u % 290000u) : input_position(run) + 16;
        if (start >= static_cast<std::int64_t>(data.size()))
            start = static_cast<std::int64_t>(pick % 1000u);
    }
}

TEST(ReadNameField, NamesWithoutANulCostAboutAReadPerWindow) {
    // A thousand fields one after another through a MiB without a NUL, as the entries of a cabinet
    // whose names hold none: each search goes on where the last one ended, so the file is read
    // about twice per 64 KiB window (once for the fields, once for the search ahead of them), not
    // at every field.
    memory_run file(bytes(std::size_t(1) << 20, 'n'), 0);
    run_context& run = file.context();
    for (int k = 0; k < 1000; ++k) {
        unsigned char buffer[NAME_BUFFER_SIZE];
        std::size_t length = 0;
        const std::int64_t start = input_position(run) + 16;  // behind an entry's fixed fields
        ASSERT_TRUE(seek_input(run, start, seek_origin::from_start));
        ASSERT_TRUE(read_name_field(run, buffer, length));
        ASSERT_EQ(input_position(run), start + 1024);
    }
    EXPECT_LE(run.input.read_count, 2u * (1040u * 1000u / READ_WINDOW_SIZE + 2u));
}

TEST(ReadNameField, FailedReadWhileLookingForTheNul) {
    // The search for a long name's NUL reads beyond the bytes read for the name: a read that fails
    // there is reported once, and the field is not read.
    bytes data(70000, 'n');
    data.push_back(0);
    memory_run file(data, 0);
    run_context& run = file.context();
    faulty_reads reads(read_fault{.at = 40000, .error = EIO});
    reads.put_in_front_of(*run.input.source);
    run.input.source = &reads;
    unsigned char buffer[NAME_BUFFER_SIZE];
    std::size_t length = 0;
    EXPECT_FALSE(read_name_field(run, buffer, length));
    EXPECT_EQ(file.err(), file.path() + ": " + std::strerror(EIO) + "\n");
}
