// The data block section: the linear walk, the block line, the INVALID mark and walks that run
// off the end of the file.
#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "run_tool.h"

namespace {

const std::string TITLE = "\n*** DATABLOCKS SECTION ***\n*** Note: offset is BLOCK offset. Add 8 for DATA offset! ***\n\n";

// Standard output from the data block section's title on.
std::string blocks_part(const std::string& out) {
    const std::size_t at = out.find(TITLE);
    return at == std::string::npos ? "(no data block section)\n" + out : out.substr(at);
}

test_cabinet one_folder(std::vector<test_block> blocks) {
    test_cabinet cabinet = small_cabinet();
    cabinet.files[0].name = std::string(1, 'f');  // 16 + 2 bytes: the blocks start at 62
    cabinet.folders[0].blocks = std::move(blocks);
    return cabinet;
}

}  // namespace

TEST(DataBlockSection, NoBlocks) {
    const tool_result run = run_tool(build(one_folder({})));
    EXPECT_EQ(blocks_part(run.out), TITLE);
}

TEST(DataBlockSection, LineFieldsAndLimits) {
    const tool_result run = run_tool(build(one_folder({
        test_block{0, bytes(100, 1), 200},
        test_block{0xDEADBEEF, bytes(38912, 2), 32768},  // both at their limits: no mark
        test_block{1, bytes(38913, 3), 32768},           // one past each: INVALID
        test_block{2, bytes(5, 4), 32769},
        test_block{3, bytes(0), 0},
    })));
    EXPECT_EQ(blocks_part(run.out), TITLE +
                                        "Block      0: offset           62 / csum 00000000 / c=  100 / u=  200\n"
                                        "Block      1: offset          170 / csum deadbeef / c=38912 / u=32768\n"
                                        "Block      2: offset        39090 / csum 00000001 / c=38913 / u=32768 INVALID\n"
                                        "Block      3: offset        78011 / csum 00000002 / c=    5 / u=32769 INVALID\n"
                                        "Block      4: offset        78024 / csum 00000003 / c=    0 / u=    0\n");
    EXPECT_EQ(run.err, "");
}

TEST(DataBlockSection, ReservedBytesAreSteppedOver) {
    test_cabinet cabinet = one_folder({test_block{7, bytes(10, 1), 10}, test_block{8, bytes(3, 1), 3}});
    cabinet.flags = FLAG_RESERVE_PRESENT;
    cabinet.datablock_reserve = 8;
    const tool_result run = run_tool(build(cabinet));
    // Header and reserve sizes 40, folder 8, file entry 18: the first block at 66, the next
    // 8 + 8 + 10 bytes on.
    EXPECT_EQ(blocks_part(run.out), TITLE +
                                        "Block      0: offset           66 / csum 00000007 / c=   10 / u=   10\n"
                                        "Block      1: offset           92 / csum 00000008 / c=    3 / u=    3\n");
}

TEST(DataBlockSection, BlocksOfAllFoldersInOneWalk) {
    // Folders of 5, 0 and 7 blocks: 12 block lines numbered across the folders, whatever the
    // folders' own data offsets say.
    test_cabinet cabinet = small_cabinet();
    cabinet.files[0].name = std::string(1, 'f');
    cabinet.folders.assign(3, test_folder{});
    for (int k = 0; k < 5; ++k)
        cabinet.folders[0].blocks.push_back(test_block{std::uint32_t(k), bytes(1, 0), 1});
    for (int k = 0; k < 7; ++k)
        cabinet.folders[2].blocks.push_back(test_block{std::uint32_t(100 + k), bytes(2, 0), 2});
    bytes data = build(cabinet);
    put_u32(data, 36, 0);       // folder data offsets pointing elsewhere change nothing
    put_u32(data, 52, 999999);
    const tool_result run = run_tool(data);
    const std::string part = blocks_part(run.out);
    EXPECT_EQ(count_of(part, "Block "), 12u);
    // Header 36, folders 24, file entry 18: blocks from 78, 9 bytes apart, then 10.
    EXPECT_TRUE(has_line(part, "Block      4: offset          114 / csum 00000004 / c=    1 / u=    1"));
    EXPECT_TRUE(has_line(part, "Block      5: offset          123 / csum 00000064 / c=    2 / u=    2"));
    EXPECT_TRUE(has_line(part, "Block     11: offset          183 / csum 0000006a / c=    2 / u=    2"));
}

TEST(DataBlockSection, WalksThatRunOffTheEnd) {
    const bytes three = build(one_folder({test_block{1, bytes(10, 1), 10}, test_block{2, bytes(10, 1), 10},
                                          test_block{3, bytes(10, 1), 10}}));  // blocks at 62, 80, 98; 116 bytes
    const auto cut_four = [&](std::size_t length) {  // four blocks declared, so a fourth read is due
        bytes b = cut_cabinet(three, length);
        put_u16(b, 40, 4);
        return b;
    };
    const struct {
        const char* what;
        bytes data;
        std::string blocks;
    } cases[] = {
        {"third block's data cut short", cut_four(110),
         "Block      0: offset           62 / csum 00000001 / c=   10 / u=   10\n"
         "Block      1: offset           80 / csum 00000002 / c=   10 / u=   10\n"
         "Block      2: offset           98 / csum 00000003 / c=   10 / u=   10\n"},
        // A partial header at the end is listed with the rest of the buffer from the header before.
        {"third header cut after 6 bytes", cut_four(104),
         "Block      0: offset           62 / csum 00000001 / c=   10 / u=   10\n"
         "Block      1: offset           80 / csum 00000002 / c=   10 / u=   10\n"
         "Block      2: offset           98 / csum 00000003 / c=   10 / u=   10\n"},
        // No block bytes at all: the header read at the end shows the file entry's first bytes
        // (size 5, folder offset 0), and with a step of 0 the next read counts as one past the end.
        {"no block bytes, step 0", cut_cabinet(three, 62),
         "Block      0: offset           62 / csum 00000005 / c=    0 / u=    0\n"},
        {"no block bytes, step from the file entry", [&] { bytes b = cut_cabinet(three, 62); put_u32(b, 48, 0x00070009); return b; }(),
         "Block      0: offset           62 / csum 00000005 / c=    9 / u=    7\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = temp_path("cut-blocks.bin");
        write_file(path, c.data);
        const tool_result run = run_tool_args({path});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(blocks_part(run.out), TITLE + c.blocks);
        EXPECT_EQ(run.err, path + ": unexpected end of file\n");
    }
}

TEST(DataBlockSection, BlockTotalBeyondThe32BitRange) {
    // 32769 folders of 65535 blocks each: 2147516415 blocks declared, more than a signed 32-bit
    // count holds. Three block headers follow, the third one's data running past the end.
    test_cabinet cabinet = small_cabinet();
    cabinet.files[0].name = std::string(1, 'f');
    cabinet.folders.assign(32769, test_folder{});
    cabinet.folders[0].blocks = {test_block{1, bytes(4, 0), 4}, test_block{2, bytes(4, 0), 4},
                                 test_block{3, bytes(40, 0), 40}};
    bytes data = build(cabinet);
    for (std::size_t k = 0; k < 32769; ++k)
        put_u16(data, 36 + 8 * k + 4, 65535);
    const std::size_t first_block = 36 + 8 * 32769 + 18;
    data = cut_cabinet(data, first_block + 12 + 12 + 8 + 20);
    const tool_result run = run_tool(data);
    EXPECT_EQ(run.status, 0);
    const std::string part = blocks_part(run.out);
    EXPECT_EQ(count_of(part, "Block "), 3u) << part;
    EXPECT_TRUE(has_line(part, "Block      2: offset" + std::string(7, ' ') + std::to_string(first_block + 24) +
                                   " / csum 00000003 / c=   40 / u=   40"));
    EXPECT_EQ(count_of(run.err, "unexpected end of file"), 1u);
}
