// The sample cabinet cut at every length: the tool never fails, and reports at most once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "cabinet_builder.h"
#include "run_tool.h"

namespace {

// Where the sections of a built cabinet end and its next records begin, worked out from the
// cabinet's description as the format lays it out: the lengths at which a cut stops a section
// exactly at its end.
std::vector<std::size_t> section_ends(const test_cabinet& cabinet) {
    const bool reserve = (cabinet.flags & FLAG_RESERVE_PRESENT) != 0;
    std::vector<std::size_t> ends;
    std::size_t at = 36;  // the fixed header
    ends.push_back(at);
    if (reserve) {
        ends.push_back(at += 4);                       // the reserve sizes
        ends.push_back(at += cabinet.header_reserve);  // the header's reserved area
    }
    const auto name = [&](const std::string& text) { ends.push_back(at += text.size() + 1); };
    if ((cabinet.flags & FLAG_PREV_CABINET) != 0) {
        name(cabinet.prev_cabinet);
        name(cabinet.prev_disk);
    }
    if ((cabinet.flags & FLAG_NEXT_CABINET) != 0) {
        name(cabinet.next_cabinet);
        name(cabinet.next_disk);
    }
    const std::size_t folder_reserve = reserve ? cabinet.folder_reserve : 0;
    const std::size_t block_reserve = reserve ? cabinet.datablock_reserve : 0;
    for (std::size_t k = 0; k < cabinet.folders.size(); ++k) {
        ends.push_back(at += 8);               // a folder entry's fields
        ends.push_back(at += folder_reserve);  // and its reserved area
    }
    at += cabinet.gap_before_files;
    for (const test_file& file : cabinet.files) {
        ends.push_back(at += 16);  // a file entry's fields
        name(file.name);
    }
    for (const test_folder& folder : cabinet.folders) {
        for (const test_block& block : folder.blocks) {
            ends.push_back(at += 8);              // a data block header's fields
            ends.push_back(at += block_reserve);  // its reserved area
            ends.push_back(at += block.data.size());
        }
    }
    return ends;
}

}  // namespace

// The sample is written once and cut shorter one byte at a time (no rewrite of the file, which
// some file systems flush at every length), and the tool runs inside this process at every length.
// At each length where a section ends, and at 0, the built binary runs too and must print the same
// bytes and end with the same status.
TEST(Truncation, SampleCutAtEveryLength) {
    const test_cabinet cabinet = sample_cabinet();
    const bytes sample = build(cabinet);
    std::vector<std::size_t> spawned = section_ends(cabinet);
    ASSERT_EQ(spawned.back(), sample.size());  // the description's layout is the built one
    spawned.push_back(0);
    std::sort(spawned.begin(), spawned.end());
    spawned.erase(std::unique(spawned.begin(), spawned.end()), spawned.end());

    const std::string path = temp_path("truncated.cab");
    write_file(path, sample);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::size_t spawned_runs = 0;
    for (std::size_t length = sample.size() + 1; length-- > 0;) {
        SCOPED_TRACE(length);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
        const tool_result run = run_in_process(path);
        ASSERT_EQ(run.status, 0) << run.err;
        // One cabinet in the file: one failure report at most, and only a report.
        EXPECT_LE(count_of(run.err, "\n"), 1u) << run.err;
        if (!run.err.empty()) {
            EXPECT_EQ(run.err, path + ": unexpected end of file\n");
        }
        // The header is accepted once the declared end lies less than 32 bytes past the end.
        EXPECT_EQ(count_of(run.out, "Found cabinet header"), length + 31 >= sample.size() && length >= 20 ? 1u : 0u);
        if (std::binary_search(spawned.begin(), spawned.end(), length)) {
            ++spawned_runs;
            const tool_result binary = run_tool_args({path});
            EXPECT_EQ(binary.status, run.status);
            EXPECT_EQ(binary.out, run.out);
            EXPECT_EQ(binary.err, run.err);
        }
    }
    close(fd);
    EXPECT_EQ(spawned_runs, spawned.size());
}
