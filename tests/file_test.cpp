// The file section: entry fields, attributes, folder index texts, names and their warnings.
#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "run_tool.h"

namespace {

// The listing of a small cabinet whose one file entry is `file`.
tool_result list_file(const test_file& file, std::size_t gap = 0) {
    // The given entry replaces the small cabinet's own files, while its header and folder stay.
    // With a 36-byte header and one 8-byte folder entry the file entry starts at 36 + 8 = 44, the
    // offset most expectations below rely on.
    test_cabinet cabinet = small_cabinet();
    cabinet.files = {file};
    cabinet.gap_before_files = gap;
    return run_tool(build(cabinet));
}

// Fields not set here keep the defaults of test_file. With attributes left at 0 the UTF-8 bit 0x80
// is clear, so the name's bytes are not folded.
test_file named(const std::string& name, std::uint16_t attributes = 0) {
    test_file file;
    file.name = name;
    file.attributes = attributes;
    return file;
}

}  // namespace

// The number shows all 16 bits with at least two hex digits, but only six bits of the low byte
// have a text. 0xFF46 has 0x02, 0x04 and 0x40 set there, which gives HIDDEN SYSTEM EXEC. Each text
// but UTF-8 brings a space behind it, so the trailing spaces in the expected lines count.
TEST(FileSection, AttributesLine) {
    const struct {
        std::uint16_t attributes;
        const char* line;
    } cases[] = {
        {0x0021, "File attributes        = 0x21 RDONLY ARCH "},
        {0x0000, "File attributes        = 0x00 "},
        {0x0100, "File attributes        = 0x100 "},  // all bits shown; no text for unnamed ones
        {0x0018, "File attributes        = 0x18 "},
        {0x00A0, "File attributes        = 0xa0 ARCH UTF-8"},
        {0x00FF, "File attributes        = 0xff RDONLY HIDDEN SYSTEM ARCH EXEC UTF-8"},
        {0xFF46, "File attributes        = 0xff46 HIDDEN SYSTEM EXEC "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const tool_result run = list_file(named("plain.txt", c.attributes));
        EXPECT_TRUE(has_line(run.out, c.line)) << run.out;
    }
}

// Index 3 is a normal folder although the cabinet has just one: the index is not checked against
// the folder count. 0xFFFC is the last value below the three special ones.
TEST(FileSection, FolderIndexTexts) {
    const struct {
        std::uint16_t index;
        const char* line;
    } cases[] = {
        {3, "Folder index           = 0x0003 [normal folder]"},
        {0xFFFD, "Folder index           = 0xfffd [continued from previous cabinet]"},
        {0xFFFE, "Folder index           = 0xfffe [continued to next cabinet]"},
        {0xFFFF, "Folder index           = 0xffff [continued from previous and to next cabinet]"},
        {0xFFFC, "Folder index           = 0xfffc [normal folder]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test_file file = named("f");
        file.folder_index = c.index;
        EXPECT_TRUE(has_line(list_file(file).out, c.line));
    }
}

// Dates hold the year since 1980 from bit 9, the month from bit 5 and the day below; times hold
// hours from bit 11, minutes from bit 5 and seconds halved. So 29 in the low five bits shows as 58
// seconds, and all ones give 1980 + 127 = 2107 and 31 * 2 = 62 seconds.
TEST(FileSection, DatesAndTimes) {
    const struct {
        std::uint16_t date, time;
        const char* line;
    } cases[] = {
        {0, 0, "Date / time            = 00/00/1980 00:00:00"},
        {0xFFFF, 0xFFFF, "Date / time            = 31/15/2107 31:63:62"},  // no range checks
        {(2008 - 1980) << 9 | 6 << 5 | 17, 23 << 11 | 59 << 5 | 29, "Date / time            = 17/06/2008 23:59:58"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test_file file = named("f");
        file.date = c.date;
        file.time = c.time;
        EXPECT_TRUE(has_line(list_file(file).out, c.line));
    }
}

TEST(FileSection, WholeEntry) {
    test_file file = named("dir\\name.bin", 0x0001);
    // Above 2^31 - 1, so a size printed as a signed 32-bit number would show as -294967296.
    file.size = 4000000000u;
    file.folder_offset = 123456;
    file.folder_index = 0;
    file.date = (1999 - 1980) << 9 | 12 << 5 | 31;
    file.time = 8 << 11 | 5 << 5 | 3;
    const tool_result run = list_file(file);
    // One search for the whole text also fixes the order of the lines and that nothing stands
    // between the entry and the next section's title.
    EXPECT_NE(run.out.find("\n*** FILES SECTION ***\n"
                           "\n[New file at offset 44]\n"
                           "File name              = dir\\name.bin\n"
                           "File size              = 4000000000 bytes\n"
                           "Offset within folder   = 123456\n"
                           "Folder index           = 0x0000 [normal folder]\n"
                           "Date / time            = 31/12/1999 08:05:06\n"
                           "File attributes        = 0x01 RDONLY \n"
                           "\n*** DATABLOCKS SECTION ***\n"),
              std::string::npos)
        << run.out;
}

TEST(FileSection, Names) {
    // 130 characters of two bytes make 260 bytes, which fold to 130 underscores. The expected
    // warning shows that the length is measured before folding.
    std::string two_byte_130;
    for (int k = 0; k < 130; ++k)
        two_byte_130 += "\xC3\xA9";
    const struct {
        const char* what;
        test_file file;
        std::string expected;  // from the files section's title to the entry's name line
    } cases[] = {
        {"256 bytes", named(std::string(256, 'a')),
         "\n\n[New file at offset 44]\nFile name              = " + std::string(256, 'a') + "\n"},
        // Unlike a linked cabinet's name, the warning comes before the entry.
        {"257 bytes", named(std::string(257, 'b')),
         "\nWARNING: name length > 256\n\n[New file at offset 44]\nFile name              = " +
             std::string(257, 'b') + "\n"},
        {"UTF-8, folded", named("caf\xC3\xA9", 0x0080),
         "\n\n[New file at offset 44]\nFile name              = caf_\n"},
        {"UTF-8, three-byte character", named("\xE2\x82\xAC" "5", 0x0080),
         "\n\n[New file at offset 44]\nFile name              = _5\n"},
        // The warning has no line end of its own; the buffer shows the folded part, then the rest.
        {"UTF-8, invalid", named("\xC3\xA9\xFFx", 0x0080),
         "\nWARNING: invalid UTF filename\n[New file at offset 44]\nFile name              = _\xA9\xFFx\n"},
        {"UTF-8, the third byte of three not a continuation byte", named("ok\xE2\x82x", 0x0080),
         "\nWARNING: invalid UTF filename\n[New file at offset 44]\nFile name              = ok\xE2\x82x\n"},
        {"UTF-8, 130 two-byte characters", named(two_byte_130, 0x0080),
         "\nWARNING: name length > 256\n\n[New file at offset 44]\nFile name              = " +
             std::string(130, '_') + "\n"},
        {"high bytes without the UTF-8 attribute", named("\x82\xA0\xFF\xC3\xA9", 0x0020),
         "\n\n[New file at offset 44]\nFile name              = \x82\xA0\xFF\xC3\xA9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const tool_result run = list_file(c.file);
        // The expected text is joined directly to the title, so a missing, extra or misplaced
        // warning makes the search fail.
        EXPECT_NE(run.out.find("\n*** FILES SECTION ***" + c.expected), std::string::npos) << run.out;
        // Name warnings are part of the listing on standard output and leave standard error empty.
        EXPECT_EQ(run.err, "");
    }
    // An invalid name does not end the entry: its attributes line still follows and still shows
    // the UTF-8 bit.
    const tool_result invalid = list_file(named("\xC3\xA9\xFFx", 0x00A0));
    EXPECT_TRUE(has_line(invalid.out, "File attributes        = 0xa0 ARCH UTF-8"));
}

TEST(FileSection, NamesOfMoreThan1024BytesSkippedWhole) {
    // A stored cabinet of three files, names of 300 and 1,044 bytes, then short.txt, laid out as
    // one written by another tool (29 reserved header bytes: its entries start at 77). The long
    // name is shown as its first 1023 bytes, and the entries after it are read from behind its
    // NUL: short.txt and the data block stand where they are.
    test_cabinet cabinet = small_cabinet();
    cabinet.flags = FLAG_RESERVE_PRESENT;
    cabinet.header_reserve = 29;
    cabinet.files = {cabinet.files[0], cabinet.files[0], cabinet.files[0]};
    cabinet.files[0].name = std::string(300, 'a');
    cabinet.files[1].name = std::string(1044, 'b');
    cabinet.files[2].name = "short.txt";
    const bytes data = build(cabinet);
    const std::string text(data.begin(), data.end());
    const std::size_t short_entry = text.find("short.txt") - 16;
    ASSERT_EQ(short_entry, 1455u);
    ASSERT_EQ(short_entry + 16 + 10, 1481u);  // the first data block, right behind it
    const tool_result run = run_tool(data);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("WARNING: name length > 256\n\n[New file at offset 394]\nFile name              = " +
                           std::string(1023, 'b') + "\nFile size              = 5 bytes\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n[New file at offset 1455]\nFile name              = short.txt\n"), std::string::npos)
        << run.out;
    EXPECT_TRUE(has_line(run.out, "Block      0: offset         1481 / csum 12345678 / c=    5 / u=    5")) << run.out;
    EXPECT_EQ(count_of(run.out, "[New file at offset "), 3u);

    // The same for a linked cabinet's name: the disk's name after it is read from behind its NUL.
    test_cabinet linked = small_cabinet();
    linked.flags = FLAG_PREV_CABINET;
    linked.prev_cabinet = std::string(1044, 'p');
    linked.prev_disk = "Disk 1";
    const tool_result named_run = run_tool(build(linked));
    EXPECT_TRUE(has_line(named_run.out, "Previous cabinet file  = " + std::string(1023, 'p'))) << named_run.out;
    EXPECT_TRUE(has_line(named_run.out, "Previous disk name     = Disk 1")) << named_run.out;
    EXPECT_TRUE(has_line(named_run.out, "File name              = hello.txt")) << named_run.out;
}

TEST(FileSection, WeirdFileOffset) {
    // Five stray bytes between the folder and the file entries: the entries are read from where
    // the header says they start.
    const tool_result run = list_file(named("x.txt"), 5);
    // The entry is found at 36 + 8 + 5 = 49, and the warning comes once under the title, before
    // the first entry.
    EXPECT_NE(run.out.find("\n*** FILES SECTION ***\nWARNING: weird file offset in header\n\n[New file at offset 49]\n"
                           "File name              = x.txt\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(count_of(run.out, "WARNING: "), 1u);
}
