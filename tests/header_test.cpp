// The header section: the header block, its findings, the reserve sizes and the linked cabinets.
#include <unistd.h>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "listing/listing.h"
#include "run_tool.h"

namespace {

// Has every optional header part, so each one shifts what follows. From the cabinet's start: 36
// bytes of header and 4 of reserve sizes, 20 reserved bytes to 60, then the four names with their
// NULs (9 + 7 + 9 + 7) to 92, where the folder entries begin. A change to any of these moves the
// offsets in the golden listing.
test_cabinet golden_cabinet() {
    test_cabinet cabinet;
    cabinet.flags = FLAG_PREV_CABINET | FLAG_NEXT_CABINET | FLAG_RESERVE_PRESENT;
    cabinet.set_id = 7;
    cabinet.set_index = 2;
    cabinet.header_reserve = 20;
    // Makes each folder entry 8 + 4 = 12 bytes long: the two stand at 92 and 104, and the file
    // entry at 116.
    cabinet.folder_reserve = 4;
    cabinet.prev_cabinet = "prev.cab";
    cabinet.prev_disk = "Disk A";
    cabinet.next_cabinet = "next.cab";
    cabinet.next_disk = "Disk C";
    test_folder zip;
    zip.compression = 0x0001;
    // Each block holds its checksum, its stored bytes and its unpacked size. The checksums 1, 2
    // and 3 only tell the blocks apart in the listing.
    zip.blocks = {test_block{1, bytes(10, 'a'), 10}, test_block{2, bytes(20, 'b'), 20}};
    test_folder lzx;
    // The low byte 03 selects LZX; the high byte 15 holds parameters and must not change the
    // method shown.
    lzx.compression = 0x1503;
    lzx.blocks = {test_block{3, bytes(5, 'c'), 5}};
    cabinet.folders = {zip, lzx};
    test_file file;
    file.name = "a.txt";
    file.size = 10;
    cabinet.files = {file};
    return cabinet;
}

// Lists `data` through dump_cabinet over the bytes in memory, with the input at `position`.
std::string dump_in_process(const bytes& data, std::int64_t position) {
    // Calls the listing without the search for a signature, so a test can pass bytes at which the
    // search would not stop.
    memory_run file(data, position);
    dump_cabinet(file.context());
    return file.out();
}

}  // namespace

TEST(HeaderSection, GoldenListingOfALinkedCabinetWithReserves) {
    // Stored offsets count from the cabinet's start and the listing adds the base: the files
    // offset 116 must show as 1116. The cabinet size is no offset and stays 197.
    bytes data = bytes(1000, 0);  // the cabinet 1000 bytes into the file
    append(data, build(golden_cabinet()));
    const std::string path = temp_path("golden.bin");
    write_file(path, data);
    const tool_result run = run_tool_args({path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The expected text starts at the examining line, without the banner. Block offsets follow
    // from the 8-byte block headers: 1138 + 8 + 10 = 1156, then 1156 + 8 + 20 = 1184. Block
    // numbers run on across folders, so the second folder starts with block 2. The space at the
    // end of the attributes line belongs to the text; an editor that strips trailing spaces would
    // break the test.
    EXPECT_EQ(body(run.out), "Examining file \"" + path + R"(" (1197 bytes)...
Found cabinet header at offset 1000

*** HEADER SECTION ***

Cabinet signature      = 'MSCF'
Cabinet size           = 197 bytes
Offset of files        = 1116
Cabinet format version = 1.3
Number of folders      = 2
Number of files        = 1
Header flags           = 0x0007 PREV_CABINET NEXT_CABINET RESERVE_PRESENT
Set ID                 = 7
Cabinet set index      = 2
Reserved header space  = 20
Reserved folder space  = 4
Reserved datablk space = 0
[Reserved header: offset 1040, size 20]
Previous cabinet file  = prev.cab
Previous disk name     = Disk A
Next cabinet file      = next.cab
Next disk name         = Disk C

*** FOLDERS SECTION ***

[New folder at offset 1092]
Offset of folder       = 1138
Num. blocks in folder  = 2
Compression type       = 0x0001 [MSZIP]
[Reserved folder: offset 1100, size 4]

[New folder at offset 1104]
Offset of folder       = 1184
Num. blocks in folder  = 1
Compression type       = 0x1503 [LZX]
[Reserved folder: offset 1112, size 4]

*** FILES SECTION ***

[New file at offset 1116]
File name              = a.txt
File size              = 10 bytes
Offset within folder   = 0
Folder index           = 0x0000 [normal folder]
Date / time            = 00/00/1980 00:00:00
File attributes        = 0x00 

*** DATABLOCKS SECTION ***
*** Note: offset is BLOCK offset. Add 8 for DATA offset! ***

Block      0: offset         1138 / csum 00000001 / c=   10 / u=   10
Block      1: offset         1156 / csum 00000002 / c=   20 / u=   20
Block      2: offset         1184 / csum 00000003 / c=    5 / u=    5
)");
}

// Only the three lowest bits have names. 0xFFFA has bit 1 set and bits 0 and 2 clear, so
// NEXT_CABINET alone is named while the number still shows all bits.
TEST(HeaderSection, FlagsLine) {
    const struct {
        std::uint16_t flags;
        const char* line;
    } cases[] = {
        {0x0000, "Header flags           = 0x0000"},
        {0x0001, "Header flags           = 0x0001 PREV_CABINET"},
        {0x0002, "Header flags           = 0x0002 NEXT_CABINET"},
        {0x0004, "Header flags           = 0x0004 RESERVE_PRESENT"},
        {0x0007, "Header flags           = 0x0007 PREV_CABINET NEXT_CABINET RESERVE_PRESENT"},
        {0x0018, "Header flags           = 0x0018"},  // bits without a name
        {0xFFFA, "Header flags           = 0xfffa NEXT_CABINET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        test_cabinet cabinet = small_cabinet();
        cabinet.flags = c.flags;
        const tool_result run = run_tool(build(cabinet));
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(has_line(run.out, c.line)) << run.out;
        // No report of a read past the end, also where the flags call for linked names or reserve
        // sizes.
        EXPECT_EQ(run.err, "");
        // Without the reserve flag the three sizes are still printed, as 0, and neither a reserved
        // area nor a linked name comes before the folders title.
        if (c.flags == 0) {
            EXPECT_NE(run.out.find("Reserved header space  = 0\nReserved folder space  = 0\n"
                                   "Reserved datablk space = 0\n\n*** FOLDERS SECTION ***\n"),
                      std::string::npos);
        }
    }
}

// The cases fit a test of each number by itself, major above 1 or minor above 3: 0.4 brings the
// warning, 0.0 does not.
TEST(HeaderSection, VersionWarning) {
    const struct {
        std::uint8_t major, minor;
        bool warned;
    } cases[] = {{1, 3, false}, {1, 4, true}, {2, 0, true}, {0, 4, true}, {0, 0, false}};
    for (const auto& c : cases) {
        // std::to_string takes the uint8_t as an int, so 1 gives the digit and not the character
        // with code 1.
        const std::string version = std::to_string(c.major) + "." + std::to_string(c.minor);
        SCOPED_TRACE(version);
        test_cabinet cabinet = small_cabinet();
        cabinet.version_major = c.major;
        cabinet.version_minor = c.minor;
        const tool_result run = run_tool(build(cabinet));
        EXPECT_TRUE(has_line(run.out, "Cabinet format version = " + version));
        // Compares both ways: the warning must be there when expected and absent when not.
        EXPECT_EQ(has_line(run.out, "WARNING: format version > 1.3"), c.warned);
        // The warning stands between the header block and the reserve lines.
        if (c.warned) {
            EXPECT_NE(run.out.find("Cabinet set index      = 0\nWARNING: format version > 1.3\nReserved header space"),
                      std::string::npos);
        }
    }
}

// 60000 is the largest size without a warning. A larger area is still listed and skipped in full:
// with 60001 bytes the first folder entry is at 40 + 60001 = 60041.
TEST(HeaderSection, HeaderReserveWarning) {
    for (const std::uint16_t size : {std::uint16_t{60000}, std::uint16_t{60001}}) {
        SCOPED_TRACE(size);
        test_cabinet cabinet = small_cabinet();
        cabinet.flags = FLAG_RESERVE_PRESENT;
        cabinet.header_reserve = size;
        const tool_result run = run_tool(build(cabinet));
        const std::string line = "[Reserved header: offset 40, size " + std::to_string(size) + "]\n";
        EXPECT_NE(run.out.find("Reserved datablk space = 0\n" +
                               std::string(size > 60000 ? "WARNING: header reserved space > 60000\n" : "") + line +
                               "\n*** FOLDERS SECTION ***\n\n[New folder at offset " + std::to_string(40 + size) + "]"),
                  std::string::npos)
            << run.out;
    }
}

// The limit lies between 256 and 257 bytes. A longer name is still printed whole, and its warning
// comes after the name's line, once for each long name.
TEST(HeaderSection, LinkedCabinetNameLengths) {
    const std::string n256(256, 'x'), n257(257, 'y');
    test_cabinet cabinet = small_cabinet();
    cabinet.flags = FLAG_PREV_CABINET | FLAG_NEXT_CABINET;
    cabinet.prev_cabinet = n256;
    cabinet.prev_disk = n257;
    cabinet.next_cabinet = n257;
    // An empty name still gets its line, with nothing behind the label's space.
    cabinet.next_disk = "";
    const tool_result run = run_tool(build(cabinet));
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("Reserved datablk space = 0\n"
                           "Previous cabinet file  = " + n256 + "\n"
                           "Previous disk name     = " + n257 + "\n"
                           "WARNING: name length > 256\n"
                           "Next cabinet file      = " + n257 + "\n"
                           "WARNING: name length > 256\n"
                           "Next disk name         = \n"
                           "\n*** FOLDERS SECTION ***\n"),
              std::string::npos)
        << run.out;
}

TEST(HeaderSection, LinkedCabinetNameCutOffByTheEndOfTheFile) {
    // The file ends three bytes into one of the four names: that name shows what there is of it,
    // the read of the field behind it fails, and nothing more is printed for the cabinet.
    test_cabinet cabinet = small_cabinet();
    cabinet.flags = FLAG_PREV_CABINET | FLAG_NEXT_CABINET;
    // With the 36-byte header and a NUL after each name, the names start at 36, 36 + 10 = 46, 46 +
    // 9 = 55 and 55 + 10 = 65, the bases of the cuts below.
    cabinet.prev_cabinet = "disk1.cab";
    cabinet.prev_disk = "Disk One";
    cabinet.next_cabinet = "disk3.cab";
    cabinet.next_disk = "Disk Three";
    const struct {
        std::size_t cut;  // the file's length
        std::string end;  // how standard output ends
    } cases[] = {
        {36 + 3, "Reserved datablk space = 0\nPrevious cabinet file  = dis\n"},
        {46 + 3, "Previous cabinet file  = disk1.cab\nPrevious disk name     = Dis\n"},
        {55 + 3, "Previous disk name     = Disk One\nNext cabinet file      = dis\n"},
        {65 + 3, "Next cabinet file      = disk3.cab\nNext disk name         = Dis\n\n*** FOLDERS SECTION ***\n"},
    };
    // A name cut off by the end still counts as read and leaves the position one byte past the
    // end: with a cut at 39 the name starts at 36 and the next read would start at 40. That read
    // fails. After the last name it is the read of the first folder entry, so the folders title is
    // already printed in that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        bytes data = cut_cabinet(build(cabinet), c.cut);
        put_u32(data, 16, 36);  // a files offset the cut file can hold, so that the header is accepted
        const std::string path = temp_path("cut-name.bin");
        write_file(path, data);
        const tool_result run = run_tool_args({path});
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out.ends_with(c.end)) << run.out;
        EXPECT_EQ(run.err, path + ": unexpected end of file\n");
    }
}

// Folders are checked before files, so a cabinet with neither reports only the missing folders.
TEST(HeaderSection, NoFoldersOrNoFilesEndTheListing) {
    const struct {
        std::uint16_t folders, files;
        const char* error;
    } cases[] = {{0, 1, "ERROR: no folders\n"}, {1, 0, "ERROR: no files\n"}, {0, 0, "ERROR: no folders\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        test_cabinet cabinet = small_cabinet();
        cabinet.version_major = 2;  // warnings come after the errors, so none is printed
        bytes data = build(cabinet);
        // The counts are overwritten in the built bytes, so the layout stays at 83 bytes and the
        // appended cabinet is found at offset 83.
        put_u16(data, 26, c.folders);
        put_u16(data, 28, c.files);
        append(data, build(small_cabinet()));  // the search goes on behind the cabinet
        const tool_result run = run_tool(data);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("Cabinet set index      = 0\n" + std::string(c.error) + "Found cabinet header at offset 83\n"),
                  std::string::npos)
            << run.out;
        // The second cabinet is listed in full, so these counts also cover it: it must add neither
        // an error nor a version warning.
        EXPECT_EQ(count_of(run.out, "ERROR: "), 1u);
        EXPECT_EQ(count_of(run.out, "WARNING: format version"), 0u);
    }
}

TEST(HeaderSection, SignatureTestedAgainWhenListing) {
    // The search matched the signature; the listing reads the header again and says so if the
    // bytes are not the signature (the file changed underneath). "%4.4s" stops at a NUL and pads
    // what it printed to four columns.
    bytes data = build(small_cabinet());
    data[2] = 0;
    const std::string out = dump_in_process(data, 0);
    EXPECT_NE(out.find("\n*** HEADER SECTION ***\n\nCabinet signature      = '  MS'\n"), std::string::npos) << out;
    // The mismatch is only a warning: the listing goes on with the reserve lines.
    EXPECT_NE(out.find("Cabinet set index      = 0\nWARNING: cabinet doesn't start with MSCF signature\n"
                       "Reserved header space  = 0\n"),
              std::string::npos)
        << out;

    // Only the four signature bytes count: the reserved bytes behind them may hold anything.
    bytes reserved = build(small_cabinet());
    // Offset 4 is the first byte behind the signature, so a comparison of more than four bytes
    // would warn here.
    put_u32(reserved, 4, 0xFFFFFFFF);
    const std::string good = dump_in_process(reserved, 0);
    EXPECT_NE(good.find("Cabinet signature      = 'MSCF'\n"), std::string::npos) << good;
    EXPECT_EQ(good.find("WARNING: cabinet doesn't start"), std::string::npos) << good;
}

TEST(HeaderSection, HeaderCutOffByTheEndOfTheFile) {
    // 34 bytes of header: the set index was not read and shows the buffer's zero fill. The folder
    // entry read at the end reads nothing and shows the header's first bytes left in the buffer.
    bytes data = build(small_cabinet());
    // The set ID at offset 32 is the last field inside the 34 bytes and shows as 0x0102 = 258. The
    // set index at 34 gets a value other than zero, so that the 0 in the listing proves it was not
    // read.
    put_u16(data, 32, 0x0102);
    put_u16(data, 34, 0x0304);
    // The declared size lies above the files offset 44 and is printed as it stands, although the
    // file ends at 34.
    put_u32(data, 8, 60);
    data.resize(34);
    const std::string path = temp_path("cut-header.bin");
    write_file(path, data);
    const tool_result run = run_tool_args({path});
    EXPECT_EQ(run.status, 0);
    // The folder entry is read at 34, where the short header read stopped, not at 36. The bytes
    // 'MSCF' taken as a little-endian number are 0x4643534D = 1178817357, and the zero bytes
    // behind them give no blocks and the stored method. The position 34 then differs from the
    // files offset 44, hence the warning.
    EXPECT_EQ(body(run.out), "Examining file \"" + path + R"(" (34 bytes)...
Found cabinet header at offset 0

*** HEADER SECTION ***

Cabinet signature      = 'MSCF'
Cabinet size           = 60 bytes
Offset of files        = 44
Cabinet format version = 1.3
Number of folders      = 1
Number of files        = 1
Header flags           = 0x0000
Set ID                 = 258
Cabinet set index      = 0
Reserved header space  = 0
Reserved folder space  = 0
Reserved datablk space = 0

*** FOLDERS SECTION ***

[New folder at offset 34]
Offset of folder       = 1178817357
Num. blocks in folder  = 0
Compression type       = 0x0000 [stored]

*** FILES SECTION ***
WARNING: weird file offset in header
)");
    // A read exactly at the end succeeds with nothing read, so the folder entry brings no report.
    // The one report comes from the file entry, read at 44, past the end.
    EXPECT_EQ(run.err, path + ": unexpected end of file\n");
}
