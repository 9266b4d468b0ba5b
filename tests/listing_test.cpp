// Whole listings: the shipped sample cabinet, and the real cabinets of the shared corpus.
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "run_tool.h"

TEST(Listing, SampleIsWhatTheGeneratorWrites) {
    const std::string shipped = read_text_file(CABDUMP_SAMPLE);
    const bytes built = build(sample_cabinet());
    EXPECT_EQ(shipped, std::string(built.begin(), built.end()))
        << "examples/sample.cab is stale: remake it with make_sample";
}

TEST(Listing, GoldenListingOfTheSample) {
    const bytes data = build(sample_cabinet());
    const std::string path = temp_path("sample.cab");
    write_file(path, data);
    const tool_result run = run_tool_args({path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(body(run.out), "Examining file \"" + path + R"(" (2458 bytes)...
Found cabinet header at offset 0

*** HEADER SECTION ***

Cabinet signature      = 'MSCF'
Cabinet size           = 2458 bytes
Offset of files        = 132
Cabinet format version = 1.3
Number of folders      = 2
Number of files        = 4
Header flags           = 0x0007 PREV_CABINET NEXT_CABINET RESERVE_PRESENT
Set ID                 = 4660
Cabinet set index      = 1
Reserved header space  = 20
Reserved folder space  = 4
Reserved datablk space = 8
[Reserved header: offset 40, size 20]
Previous cabinet file  = disk1.cab
Previous disk name     = Sample Disk 1
Next cabinet file      = disk3.cab
Next disk name         = Sample Disk 3

*** FOLDERS SECTION ***

[New folder at offset 108]
Offset of folder       = 244
Num. blocks in folder  = 1
Compression type       = 0x0000 [stored]
[Reserved folder: offset 116, size 4]

[New folder at offset 120]
Offset of folder       = 326
Num. blocks in folder  = 2
Compression type       = 0x0001 [MSZIP]
[Reserved folder: offset 128, size 4]

*** FILES SECTION ***

[New file at offset 132]
File name              = README.TXT
File size              = 66 bytes
Offset within folder   = 0
Folder index           = 0x0000 [normal folder]
Date / time            = 22/12/2026 09:30:30
File attributes        = 0x20 ARCH 

[New file at offset 159]
File name              = bin\tool.exe
File size              = 20000 bytes
Offset within folder   = 0
Folder index           = 0x0001 [normal folder]
Date / time            = 22/12/2026 09:30:30
File attributes        = 0x61 RDONLY ARCH EXEC 

[New file at offset 188]
File name              = caf_ _.txt
File size              = 15268 bytes
Offset within folder   = 20000
Folder index           = 0x0001 [normal folder]
Date / time            = 22/12/2026 09:30:30
File attributes        = 0xa1 RDONLY ARCH UTF-8

[New file at offset 218]
File name              = setup.ini
File size              = 0 bytes
Offset within folder   = 35268
Folder index           = 0xfffe [continued to next cabinet]
Date / time            = 22/12/2026 09:30:30
File attributes        = 0x07 RDONLY HIDDEN SYSTEM 

*** DATABLOCKS SECTION ***
*** Note: offset is BLOCK offset. Add 8 for DATA offset! ***

Block      0: offset          244 / csum 00000000 / c=   66 / u=   66
Block      1: offset          326 / csum 5a17c0de / c= 1200 / u=32768
Block      2: offset         1542 / csum 0badf00d / c=  900 / u= 2500
)");
}

namespace {

// The contents of the fenced blocks of `text` that open with a bare ``` line (not ```sh), each
// without the indentation of its fence (blocks inside list items are indented).
std::vector<std::string> plain_fenced_blocks(const std::string& text) {
    std::vector<std::string> blocks;
    bool inside = false, plain = false;
    std::size_t indent = 0;
    std::string block;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t first = line.find_first_not_of(' ');
        const bool fence = first != std::string::npos && line.compare(first, 3, "```") == 0;
        if (!inside && fence) {
            inside = true, plain = line.size() == first + 3, indent = first, block.clear();
        } else if (inside && fence) {
            inside = false;
            if (plain)
                blocks.push_back(block);
        } else if (inside) {
            block += (line.size() >= indent ? line.substr(indent) : std::string()) + "\n";
        }
    }
    return blocks;
}

// A README excerpt made into the bytes it stands for: `\xHH` is that byte and `cccc…(N bytes)…cccc`
// is N times c. The pieces between lines of "..." (where the README leaves lines out) are returned.
std::vector<std::string> excerpt_pieces(const std::string& block) {
    std::string text;
    const std::string ellipsis = "\xE2\x80\xA6";
    for (std::size_t i = 0; i < block.size();) {
        if (block.compare(i, 2, "\\x") == 0 && i + 4 <= block.size()) {
            text += static_cast<char>(std::stoi(block.substr(i + 2, 2), nullptr, 16));
            i += 4;
        } else if (block.compare(i, ellipsis.size() + 1, ellipsis + "(") == 0) {
            // The four copies written before the ellipsis are part of the count.
            const std::size_t number = i + ellipsis.size() + 1;
            const std::size_t close = block.find(" bytes)" + ellipsis, number);
            EXPECT_NE(close, std::string::npos) << block;
            EXPECT_GE(text.size(), 4u) << block;
            if (close == std::string::npos || text.size() < 4)
                return {};
            const char repeated = text.back();
            text.append(std::stoul(block.substr(number, close - number)) - 8, repeated);
            i = close + 7 + ellipsis.size();  // then the four copies written after it
        } else {
            text += block[i++];
        }
    }
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t cut = text.find("...\n"); cut != std::string::npos; cut = text.find("...\n", cut + 4)) {
        if (cut == 0 || text[cut - 1] == '\n') {
            pieces.push_back(text.substr(start, cut - start));
            start = cut + 4;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// The document's one plain fenced block holding `line`, as excerpt pieces; each piece must be in
// the tool's output `run`, whole and in that order.
void expect_excerpt_of_run(const std::string& document, const std::string& line, const tool_result& run) {
    SCOPED_TRACE(line);
    std::vector<std::string> found;
    for (const std::string& block : plain_fenced_blocks(document))
        if (block.find(line + "\n") != std::string::npos)
            found.push_back(block);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(run.status, 0);
    std::size_t at = 0;
    for (const std::string& piece : excerpt_pieces(found[0])) {
        const std::size_t where = run.out.find(piece, at);
        ASSERT_NE(where, std::string::npos) << "not printed (after byte " << at << "):\n" << piece << "\nin:\n"
                                            << run.out;
        at = where + piece.size();
    }
}

// The same for what the tool prints for `cabinet`.
void expect_readme_excerpt(const std::string& document, const std::string& line, const bytes& cabinet) {
    expect_excerpt_of_run(document, line, run_tool(cabinet));
}

}  // namespace

TEST(Listing, ReadmeShowsWhatTheToolPrints) {
    // The tour of the listing (docs/listing.md) quotes the sample's listing in pieces: its fenced
    // blocks that begin with the banner or a section title, put together, are what the tool prints
    // for the sample, but for the version in the banner and the path in the examining line.
    const std::string listing = read_text_file(CABDUMP_LISTING_DOC);
    const std::size_t tour = listing.find("# Reading the listing\n");
    ASSERT_EQ(tour, 0u);
    const std::size_t tour_end = listing.find("\n## ", tour + 1);
    std::string quoted;
    for (std::size_t at = listing.find("\n```\n", tour); at != std::string::npos && at < tour_end;) {
        const std::size_t start = at + 5;
        const std::size_t end = listing.find("\n```\n", start);
        ASSERT_NE(end, std::string::npos);
        const std::string block = listing.substr(start, end + 1 - start);
        if (block.starts_with("cabdump ") || block.starts_with("*** "))
            quoted += block;
        at = listing.find("\n```\n", end + 5);
    }
    const std::string banner_end = " - Microsoft Cabinet structure lister\n";
    ASSERT_TRUE(quoted.starts_with("cabdump ")) << quoted;
    quoted.replace(0, quoted.find(banner_end), "cabdump " CABDUMP_VERSION);
    const std::string shown_path = "\"examples/sample.cab\"";
    ASSERT_NE(quoted.find(shown_path), std::string::npos);
    quoted.replace(quoted.find(shown_path), shown_path.size(), "\"" CABDUMP_SAMPLE "\"");

    const tool_result run = run_tool_args({CABDUMP_SAMPLE});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(quoted, run.out);

    // The README's example: excerpts of the same listing.
    expect_excerpt_of_run(read_text_file(CABDUMP_README), "Found cabinet header at offset 0", run);

    // The excerpts elsewhere, from the cabinets the documents describe around them.
    const std::string limits = read_text_file(CABDUMP_LIMITS_DOC);
    {
        // Where the warnings stand: names of 257 bytes, and a UTF-8 name that is not valid.
        test_cabinet cabinet = small_cabinet();
        cabinet.flags = FLAG_PREV_CABINET;
        cabinet.prev_cabinet = std::string(257, 'p');
        cabinet.prev_disk = "Disk 1";
        cabinet.files[0].name = "README.TXT";
        cabinet.files[0].attributes = 0x20;
        test_file invalid = cabinet.files[0];
        invalid.name = "a\xC3\xA9" "b\xFF";
        invalid.attributes = 0xA0;
        test_file long_name = cabinet.files[0];
        long_name.name = std::string(257, 'n');
        cabinet.files.push_back(invalid);
        cabinet.files.push_back(long_name);
        expect_readme_excerpt(listing, "File name              = a_bb\\xFF", build(cabinet));
    }
    {
        // A first file name of 70,000 bytes, with no NUL within 65,536 bytes of its field's start:
        // the second entry is read from inside it.
        test_cabinet cabinet = small_cabinet();
        cabinet.files[0].name = std::string(70000, 'n');
        cabinet.files.push_back(cabinet.files[0]);
        cabinet.files[1].name = "second.txt";
        expect_readme_excerpt(limits, "[New file at offset 1084]", build(cabinet));
        // One of 2,000 bytes hides nothing: the second entry stands behind its NUL.
        cabinet.files[0].name = std::string(2000, 'n');
        const tool_result shorter = run_tool(build(cabinet));
        EXPECT_NE(shorter.out.find("\n[New file at offset 2061]\nFile name              = second.txt\n"),
                  std::string::npos)
            << shorter.out;
    }
    {
        // The folder's data starts 16 bytes of FF behind the one file entry, which ends at 66.
        test_cabinet cabinet = small_cabinet();
        cabinet.files[0].name = "a.txt";
        bytes data = build(cabinet);
        ASSERT_EQ(data[36], 66);
        data.insert(data.begin() + 66, 16, 0xFF);
        put_u32(data, 36, 82);
        put_u32(data, 8, static_cast<std::uint32_t>(data.size()));
        expect_readme_excerpt(limits, "Offset of folder       = 82", data);
    }
}

TEST(Listing, RealCabinetsFromOtherTools) {
    // Optional: the shared corpus of cabinets written by other tools, when it is present. Every run
    // ends with status 0, and a cabinet whose listing ran to its end lists as many file entries
    // as its header declares.
    const std::filesystem::path corpus = CABDUMP_CORPUS;
    if (!std::filesystem::is_directory(corpus))
        GTEST_SKIP() << "no corpus folder beside the project";
    int files = 0, complete = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".cab")
            continue;
        ++files;
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        run_options options;
        options.merge_streams = true;
        const tool_result run = run_tool_args({path}, options);
        EXPECT_EQ(run.status, 0);
        // Each cabinet's part of the output, from its found line to the next one.
        const std::string found = "Found cabinet header at offset ";
        for (std::size_t at = run.out.find(found); at != std::string::npos;) {
            const std::size_t next = run.out.find(found, at + 1);
            const std::string part = run.out.substr(at, next == std::string::npos ? std::string::npos : next - at);
            at = next;
            if (part.find("\n" + path + ": ") != std::string::npos || part.find("\nERROR: ") != std::string::npos)
                continue;
            const std::string label = "\nNumber of files        = ";
            const std::size_t number = part.find(label);
            ASSERT_NE(number, std::string::npos) << part;
            EXPECT_EQ(count_of(part, "\n[New file at offset "), std::stoul(part.substr(number + label.size()))) << part;
            ++complete;
        }
    }
    EXPECT_GT(files, 0);
    RecordProperty("complete_listings", complete);
}
