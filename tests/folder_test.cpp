// The folder section: entries, methods, signed offsets, reserved areas and cut-off entries.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "run_tool.h"

TEST(FolderSection, CompressionMethods) {
    const struct {
        std::uint16_t compression;
        const char* line;
    } cases[] = {
        {0x0000, "Compression type       = 0x0000 [stored]"},
        {0x0001, "Compression type       = 0x0001 [MSZIP]"},
        {0x0002, "Compression type       = 0x0002 [Quantum]"},
        {0x0003, "Compression type       = 0x0003 [LZX]"},
        {0x1503, "Compression type       = 0x1503 [LZX]"},  // parameters in the high byte
        {0x0004, "Compression type       = 0x0004 [unknown]"},
        {0x000F, "Compression type       = 0x000f [unknown]"},
        {0xFF00, "Compression type       = 0xff00 [stored]"},
        {0x7F12, "Compression type       = 0x7f12 [Quantum]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test_cabinet cabinet = small_cabinet();
        cabinet.folders[0].compression = c.compression;
        const tool_result run = run_tool(build(cabinet));
        EXPECT_TRUE(has_line(run.out, c.line)) << run.out;
    }
}

TEST(FolderSection, DataOffsetIsSigned) {
    bytes data = bytes(100, 0);
    bytes cabinet = build(small_cabinet());
    put_u32(cabinet, 36, 0x80000010u);
    append(data, cabinet);
    const tool_result run = run_tool(data);
    EXPECT_TRUE(has_line(run.out, "Offset of folder       = " + std::to_string(100LL - 2147483632LL))) << run.out;
    // Only printed: the data block walk still starts behind the file entries.
    EXPECT_TRUE(has_line(run.out, "Block      0: offset          170 / csum 12345678 / c=    5 / u=    5"));
}

TEST(FolderSection, FilesOffsetIsSignedWhenAddedToTheBase) {
    // A files offset of 2^31 or more needs a declared size, and so a file, larger than 2 GiB; the
    // file is sparse. Added to the base as a signed value it points before the file: the seek there
    // fails and the listing ends with that one report.
    const std::string path = temp_path("two-gib.bin");
    bytes cabinet = build(small_cabinet());
    put_u32(cabinet, 8, 0x80000100u);
    put_u32(cabinet, 16, 0x80000010u);
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, cabinet.data(), cabinet.size()), static_cast<ssize_t>(cabinet.size()));
        ASSERT_EQ(ftruncate(fd, 0x80000100LL), 0);
        close(fd);
    }
    const tool_result run = run_tool_args({path});
    std::filesystem::remove(path);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(has_line(run.out, "Offset of files        = -2147483632")) << run.out;
    EXPECT_NE(run.out.find("\n*** FILES SECTION ***\nWARNING: weird file offset in header\n"), std::string::npos);
    EXPECT_EQ(run.err, path + ": Invalid argument\n");
}

TEST(FolderSection, ReservedFolderAreas) {
    test_cabinet cabinet = small_cabinet();
    cabinet.flags = FLAG_RESERVE_PRESENT;
    cabinet.folder_reserve = 4;
    cabinet.folders.push_back(cabinet.folders[0]);
    const tool_result run = run_tool(build(cabinet));
    EXPECT_NE(run.out.find("[New folder at offset 40]\nOffset of folder       = 90\n"
                           "Num. blocks in folder  = 1\nCompression type       = 0x0000 [stored]\n"
                           "[Reserved folder: offset 48, size 4]\n\n"
                           "[New folder at offset 52]\nOffset of folder       = 103\n"
                           "Num. blocks in folder  = 1\nCompression type       = 0x0000 [stored]\n"
                           "[Reserved folder: offset 60, size 4]\n\n*** FILES SECTION ***\n\n[New file at offset 64]"),
              std::string::npos)
        << run.out;
}

TEST(FolderSection, EntriesCutOffByTheEndOfTheFile) {
    const struct {
        const char* what;
        bytes data;
        std::string tail;  // the end of standard output
    } cases[] = {
        {"an entry cut after 5 bytes", cut_cabinet(build(small_cabinet()), 41),
         "\n[New folder at offset 36]\nOffset of folder       = 70\nNum. blocks in folder  = 1\n"
         "Compression type       = 0x0000 [stored]\n\n*** FILES SECTION ***\nWARNING: weird file offset in header\n"},
        // No folder bytes at all: the entry at the end of the file shows the header's first bytes,
        // then the next entry read counts as one past the end.
        {"no folder bytes, no folder reserve", [] { bytes b = cut_cabinet(build(small_cabinet()), 36); put_u16(b, 26, 3); return b; }(),
         "\n*** FOLDERS SECTION ***\n\n[New folder at offset 36]\nOffset of folder       = 1178817357\n"
         "Num. blocks in folder  = 0\nCompression type       = 0x0000 [stored]\n"},
        {"no folder bytes, folder reserve 4",
         [] {
             test_cabinet c = small_cabinet();
             c.flags = FLAG_RESERVE_PRESENT;
             c.folder_reserve = 4;
             bytes b = cut_cabinet(build(c), 40);
             put_u16(b, 26, 2);
             return b;
         }(),
         "\n*** FOLDERS SECTION ***\n\n[New folder at offset 40]\nOffset of folder       = 262144\n"
         "Num. blocks in folder  = 0\nCompression type       = 0x0000 [stored]\n[Reserved folder: offset 40, size 4]\n"},
        // The seek over a reserved header area that runs past the end succeeds; the next read fails.
        {"header reserve past the end",
         [] {
             test_cabinet c = small_cabinet();
             c.flags = FLAG_RESERVE_PRESENT;
             c.header_reserve = 1000;
             bytes b = cut_cabinet(build(c), 50);
             put_u32(b, 16, 60);  // the files offset too must lie before the declared end
             return b;
         }(),
         "Reserved datablk space = 0\n[Reserved header: offset 40, size 1000]\n\n*** FOLDERS SECTION ***\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = temp_path("cut-folder.bin");
        write_file(path, c.data);
        const tool_result run = run_tool_args({path});
        EXPECT_EQ(run.status, 0);
        ASSERT_GE(run.out.size(), c.tail.size()) << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - c.tail.size()), c.tail) << run.out;
        EXPECT_EQ(run.err, path + ": unexpected end of file\n");
    }
}

TEST(FolderSection, ManyFoldersDeclaredInATinyFile) {
    // 65535 folders declared in a 36-byte file: one entry, one report, not 65535 entries.
    bytes data = cut_cabinet(build(small_cabinet()), 36);
    put_u16(data, 26, 65535);
    const tool_result run = run_tool(data);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(count_of(run.out, "[New folder at offset"), 1u);
    EXPECT_EQ(count_of(run.err, "unexpected end of file"), 1u);
}
