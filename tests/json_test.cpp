// cabdump-json end to end: its records rendered back give cabdump's listing and reports byte for
// byte, every field's bytes in the file give its raw value, hostile names stay valid JSON that
// cannot act at a terminal, and several paths, missing ones and no path at all end as they should.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "json_parse.h"
#include "listing/listing.h"
#include "output/json_listing.h"
#include "output/text_listing.h"
#include "render_text.h"
#include "run_tool.h"

namespace {

// Runs both programs on `path` and holds cabdump-json's records against cabdump's text and the
// file's bytes.
void expect_same_listing(const std::string& path) {
    SCOPED_TRACE(path);
    const tool_result text = run_tool_args({path});
    const tool_result records = run_json_args({path});
    EXPECT_EQ(records.status, text.status);
    EXPECT_EQ(records.err, text.err);
    rendered_text rendered;
    std::string error;
    ASSERT_TRUE(render_text(records.out, rendered, error)) << error;
    EXPECT_EQ(rendered.out, text.out);
    EXPECT_EQ(rendered.err, text.err);
    const std::string file = read_text_file(path);
    EXPECT_TRUE(check_positions(records.out, std::vector<unsigned char>(file.begin(), file.end()), error)) << error;
}

void expect_same_listing(const bytes& data) {
    static int counter = 0;
    const std::string path = temp_path("json-" + std::to_string(++counter) + ".bin");
    write_file(path, data);
    expect_same_listing(path);
    std::filesystem::remove(path);
}

test_cabinet with_name(const std::string& name, std::uint16_t attributes = 0) {
    test_cabinet cabinet = small_cabinet();
    cabinet.files[0].name = name;
    cabinet.files[0].attributes = attributes;
    return cabinet;
}

// The cabinet `data` behind `offset` bytes of filler.
bytes at_offset(const bytes& data, std::size_t offset) {
    bytes file = filler(offset, 7);
    append(file, data);
    return file;
}

// The records of a run, parsed; the test fails on a line that does not parse.
std::vector<json_value> parsed(const std::string& records) {
    std::vector<json_value> values;
    std::size_t at = 0;
    while (at < records.size()) {
        const std::size_t end = records.find('\n', at);
        std::string error;
        auto value = parse_json(records.substr(at, end - at), error);
        EXPECT_TRUE(value.has_value()) << error;
        if (value)
            values.push_back(std::move(*value));
        at = end == std::string::npos ? records.size() : end + 1;
    }
    return values;
}

std::vector<std::string> types(const std::vector<json_value>& records) {
    std::vector<std::string> out;
    for (const json_value& r : records)
        out.push_back(r.get("type") != nullptr ? r.get("type")->text : "?");
    return out;
}

}  // namespace

TEST(JsonRecords, RenderBackToTheListing) {
    expect_same_listing(CABDUMP_SAMPLE);
    test_cabinet reserves = small_cabinet();
    reserves.flags = FLAG_RESERVE_PRESENT;
    reserves.header_reserve = 60001, reserves.folder_reserve = 4, reserves.datablock_reserve = 8;
    test_cabinet linked = small_cabinet();
    linked.flags = FLAG_PREV_CABINET | FLAG_NEXT_CABINET;
    linked.prev_cabinet = std::string(300, 'p'), linked.prev_disk = "", linked.next_cabinet = "n\x1b[2J";
    linked.next_disk = "\xE9t\xE9";
    test_cabinet versions = small_cabinet();
    versions.version_minor = 4, versions.version_major = 2;
    test_cabinet gap = sample_cabinet();
    gap.gap_before_files = 3;
    test_cabinet no_folders = small_cabinet();
    no_folders.folders.clear();
    test_cabinet no_files = small_cabinet();
    no_files.files.clear();
    test_cabinet attributes = small_cabinet();
    attributes.files[0].attributes = 0x01E7, attributes.files[0].folder_index = 0xFFFE;
    attributes.files[0].date = 0xFFFF, attributes.files[0].time = 0xFFFF;
    test_cabinet methods = small_cabinet();
    methods.folders[0].compression = 0x1503;
    methods.folders[0].blocks[0].uncompressed_size = 40000;
    bytes data_before = filler(70000, 3);  // a found line in the second chunk, a file of a negative data offset
    append(data_before, build(small_cabinet()));
    put_u32(data_before, 70000 + 36, 0xFFFFFF00);
    const bytes cases[] = {
        build(small_cabinet()),
        build(reserves),
        build(linked),
        build(versions),
        build(gap),
        build(no_folders),
        build(no_files),
        build(attributes),
        build(methods),
        build(with_name("caf\xC3\xA9", 0x0080)),
        build(with_name("a\xC3\xA9" "b\xFF", 0x00A0)),   // invalid UTF-8: the warning without a line end
        build(with_name("\xF0\x9F\x98\x80.txt", 0x0080)),  // valid, but four bytes: the fold refuses it
        build(with_name(std::string(1100, 'L'))),           // no NUL in the 1024 bytes read
        header_run(5, 40, 40, 36, 300),                     // listings that run over the cabinets after them
        cabinet_reading_past_its_end(),                     // a failed read: a report
        cut_cabinet(build(sample_cabinet()), 200),
        at_offset(build(sample_cabinet()), 40),    // fields whose positions carry into the hundreds
        at_offset(build(sample_cabinet()), 9946),  // a file entry at 9990: its fields' positions gain a digit
        at_offset(build(small_cabinet()), 99946),
        cut_cabinet(build(sample_cabinet()), 2000),
        data_before,
        bytes(),
    };
    for (const bytes& data : cases)
        expect_same_listing(data);
}

TEST(JsonRecords, RandomCabinetsRenderBack) {
    // The sample with bytes changed at random (a fixed seed): every branch of the listing, cut
    // records, broken names and walks that run off the end.
    const bytes sample = build(sample_cabinet());
    std::uint32_t state = 20270103;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int round = 0; round < 120; ++round) {
        bytes data = sample;
        const int changes = 1 + static_cast<int>(next() % 6);
        for (int k = 0; k < changes; ++k)
            data[next() % data.size()] = static_cast<std::uint8_t>(next());
        if (next() % 4 == 0)
            data.resize(36 + next() % (data.size() - 36));
        SCOPED_TRACE(round);
        expect_same_listing(data);
    }
}

TEST(JsonRecords, CorpusRendersBack) {
    // Optional: the shared corpus of real cabinets, when it is present.
    const std::filesystem::path corpus = CABDUMP_CORPUS;
    if (!std::filesystem::is_directory(corpus))
        GTEST_SKIP() << "no corpus folder beside the project";
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus))
        if (entry.is_regular_file() && entry.path().extension() == ".cab") {
            ++files;
            expect_same_listing(entry.path().string());
        }
    EXPECT_GT(files, 0);
}

TEST(JsonRecords, HostileNames) {
    // Each name as the file holds it: exactly its bytes in hex, valid JSON text, and nothing that
    // could act at a terminal (the renderer's reading checks that of every line).
    const struct {
        std::string name;
        std::uint16_t attributes;
        std::string text, shown;  // as they stand in the record's line
        bool shown_hex;
    } cases[] = {
        {"a\"b\\c", 0, "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\"", false},
        {"\x1b[2J\x07\x7f", 0, "\"\\u001b[2J\\u0007\\u007f\"", "\"\\u001b[2J\\u0007\\u007f\"", false},
        {"\xC2\x9B" "31m\xC2\x85", 0, "\"\\u009b31m\\u0085\"", "\"\\u009b31m\\u0085\"", false},
        {"x\xE2\x80\xA8y\xE2\x80\xA9", 0, "\"x\\u2028y\\u2029\"", "\"x\\u2028y\\u2029\"", false},
        {"\xFF\xFE/", 0, "\"\xEF\xBF\xBD\xEF\xBF\xBD/\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD/\"", true},
        {"\xC1\x81\xED\xA0\x80", 0, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"", true},  // overlong, surrogate
        {"dir2\\\xE6\x97\xA5.txt", 0x0080, "\"dir2\\\\\xE6\x97\xA5.txt\"", "\"dir2\\\\_.txt\"", false},
        {"\xC0\x9B[1m", 0x0080, "\"\xEF\xBF\xBD\xEF\xBF\xBD[1m\"", "\"\\u001b[1m\"", false},  // folding makes ESC
        {"\xF0\x9F\x98\x80", 0x0080, "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\"", false},  // the fold stops at once
        {"\xF0\x9F\x98" "A b", 0, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "A b\"",
         "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "A b\"", true},  // four bytes begun, three there; a space as it is
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes data = build(with_name(c.name, c.attributes));
        const std::string path = temp_path("hostile.cab");
        write_file(path, data);
        const tool_result run = run_json_args({path});
        EXPECT_EQ(run.status, 0);
        const std::size_t line = run.out.find("{\"type\":\"file\"");
        ASSERT_NE(line, std::string::npos) << run.out;
        const std::string file_line = run.out.substr(line, run.out.find('\n', line) - line);
        std::string hex;
        for (const char byte : c.name) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[static_cast<unsigned char>(byte) >> 4];
            hex += digits[static_cast<unsigned char>(byte) & 0xF];
        }
        EXPECT_NE(file_line.find("\"hex\":\"" + hex + "\""), std::string::npos) << file_line;
        EXPECT_NE(file_line.find("\"text\":" + c.text + ","), std::string::npos) << file_line;
        EXPECT_NE(file_line.find("\"shown\":" + c.shown + ","), std::string::npos) << file_line;
        EXPECT_EQ(file_line.find("\"shown_hex\":") != std::string::npos, c.shown_hex) << file_line;
        expect_same_listing(path);
    }
    // 1024 bytes and more without a NUL: the listing holds the first 1023.
    const std::string long_name(1030, '\x1b');
    const std::string path = temp_path("long.cab");
    write_file(path, build(with_name(long_name)));
    const tool_result run = run_json_args({path});
    std::string hex, escaped;
    for (int k = 0; k < 1023; ++k)
        hex += "1b", escaped += "\\u001b";
    EXPECT_NE(run.out.find("\"size\":1023,\"hex\":\"" + hex + "\",\"text\":\"" + escaped + "\""), std::string::npos)
        << run.out.substr(0, 400);
    expect_same_listing(path);
}

TEST(JsonRecords, RecordsOfEachInputInOrder) {
    const std::string missing = temp_path("no-such-file.cab");
    const tool_result run = run_json_args({CABDUMP_SAMPLE, missing, CABDUMP_SAMPLE});
    EXPECT_EQ(run.status, 1);  // one input could not be opened
    EXPECT_EQ(run.err, missing + ": No such file or directory\n");
    const std::vector<json_value> records = parsed(run.out);
    std::vector<std::string> seen = types(records);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "input");
    // The missing path: its input record with no length, the report, its end with status 1.
    std::size_t second = 0;
    for (std::size_t k = 1; k < records.size(); ++k)
        if (seen[k] == "input") {
            second = k;
            break;
        }
    ASSERT_GT(second, 0u);
    ASSERT_GE(records.size(), second + 4);
    EXPECT_EQ(seen[second - 1], "end");
    EXPECT_EQ(records[second - 1].get("status")->text, "0");
    EXPECT_EQ(records[second].get("path")->text, missing);
    EXPECT_TRUE(records[second].get("length")->is_null());
    EXPECT_EQ(records[second].get("schema")->text, "1");
    EXPECT_EQ(seen[second + 1], "report");
    EXPECT_EQ(records[second + 1].get("text")->text, missing + ": No such file or directory");
    EXPECT_TRUE(records[second + 1].get("at")->is_null());
    EXPECT_EQ(seen[second + 2], "end");
    EXPECT_EQ(records[second + 2].get("status")->text, "1");
    EXPECT_EQ(seen[second + 3], "input");
    EXPECT_EQ(seen.back(), "end");
    // The two samples' records are the same.
    EXPECT_EQ(records.size(), 2 * second + 3);
}

TEST(JsonRecords, NoPathIsAUsageErrorOnStandardError) {
    const tool_result run = run_json_args({});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Usage: ") && run.err.ends_with(" FILE...\n")) << run.err;
}

TEST(JsonParser, StrictAboutWhatIsJson) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"{\"a\":1,\"b\":[true,false,null],\"c\":\"\\u00e9\\ud83d\\ude00\"}", true},
        {" {} ", true},
        {"{\"a\":01}", false},           // leading zero
        {"{\"a\":1,}", false},           // trailing comma
        {"{\"a\":1,\"a\":2}", false},    // duplicate key
        {"{\"a\":\"\x01\"}", false},     // raw control byte
        {"{\"a\":\"\xFF\"}", false},     // invalid UTF-8
        {"{\"a\":\"\xC0\x80\"}", false},  // overlong
        {"{\"a\":\"\\ud800\"}", false},  // lone surrogate
        {"{\"a\":\"\\x41\"}", false},    // unknown escape
        {"{\"a\":NaN}", false},
        {"{\"a\":1} {}", false},         // text after the value
        {"{\"a\":-0.5e+3}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_EQ(parse_json(c.text, error).has_value(), c.valid) << error;
    }
    EXPECT_TRUE(acts_at_terminal("a\xC2\x9B" "b"));
    EXPECT_TRUE(acts_at_terminal("\xE2\x80\xA9"));
    EXPECT_FALSE(acts_at_terminal("\xC2\xA0\xE2\x80\xA7 plain"));
}

TEST(JsonRecords, OneRunWritesBothForms) {
    // The text and the records from one pass over the file, as the web page runs them: each the
    // same bytes as its own program writes.
    const std::string path = CABDUMP_SAMPLE;
    char* text = nullptr;
    char* records = nullptr;
    std::size_t text_size = 0, records_size = 0;
    std::FILE* text_stream = open_memstream(&text, &text_size);
    std::FILE* records_stream = open_memstream(&records, &records_size);
    ASSERT_TRUE(text_stream != nullptr && records_stream != nullptr);
    int status = -1;
    {
        text_listing text_form;
        json_listing record_form(records_stream);
        sink_pair both(text_form, record_form);
        run_seams seams;
        seams.output = text_stream;
        std::string name = "cabdump";
        std::string argument = path;
        char* argv[] = {name.data(), argument.data(), nullptr};
        status = run_with_sink(2, argv, both, run_settings{}, seams);
    }
    std::fclose(text_stream);
    std::fclose(records_stream);
    const std::string text_out(text, text_size), records_out(records, records_size);
    std::free(text);
    std::free(records);
    EXPECT_EQ(status, 0);
    const tool_result cabdump = run_tool_args({path});
    const tool_result json = run_json_args({path});
    EXPECT_EQ(text_out, cabdump.out);
    EXPECT_EQ(records_out, json.out);
}

TEST(JsonRecords, WriteErrorEndsTheRun) {
    if (access("/dev/full", W_OK) != 0 || foreign_binary())
        GTEST_SKIP() << "no /dev/full";
    run_options options;
    options.stdout_path = "/dev/full";
    // The records of the sample fit in one write, made at the end of its input: the report comes
    // then, and the second path is not examined.
    const tool_result run = run_json_args({CABDUMP_SAMPLE, CABDUMP_SAMPLE}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "cabdump: write error: " + std::string(std::strerror(ENOSPC)) + "\n");
}

TEST(JsonRecords, PathOfAnyLength) {
    // A path far longer than the records' buffer, of characters of two bytes: written in pieces,
    // none of them cut inside a character.
    std::string path;
    for (int k = 0; k < 40000; ++k)  // 120,000 bytes: one argument may have up to 128 KiB
        path += "\xC3\xA9/";
    const tool_result run = run_json_args({path});
    EXPECT_EQ(run.status, 1);
    const std::vector<json_value> records = parsed(run.out);
    ASSERT_EQ(types(records), (std::vector<std::string>{"input", "report", "end"})) << run.out.substr(0, 300);
    EXPECT_EQ(records[0].get("path")->text, path);
    std::string path_bytes;
    ASSERT_TRUE(from_hex(records[0].get("path_hex")->text, path_bytes));
    EXPECT_EQ(path_bytes, path);
    EXPECT_TRUE(records[0].get("length")->is_null());
    EXPECT_EQ(records[1].get("text")->text + "\n", run.err);
}

TEST(JsonRecords, ReportOfAFailedWriteToTheTextWithTheRecordsElsewhere) {
    // Both forms in one run, the text to a full disk: the write error's report, with the system's
    // reason as its detail, stands in the records.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr || foreign_binary())
        GTEST_SKIP() << "no /dev/full";
    char* records = nullptr;
    std::size_t records_size = 0;
    std::FILE* records_stream = open_memstream(&records, &records_size);
    ASSERT_NE(records_stream, nullptr);
    int status = -1;
    {
        text_listing text_form;
        json_listing record_form(records_stream);
        sink_pair both(text_form, record_form);
        run_seams seams;
        seams.output = full;
        seams.errors = std::fopen("/dev/null", "w");
        std::string name = "cabdump", argument = CABDUMP_SAMPLE;
        char* argv[] = {name.data(), argument.data(), nullptr};
        status = run_with_sink(2, argv, both, run_settings{}, seams);
        std::fclose(seams.errors);
    }
    std::fclose(full);
    std::fclose(records_stream);
    const std::string out(records, records_size);
    std::free(records);
    EXPECT_EQ(status, 1);
    const std::string reason = std::strerror(ENOSPC);
    EXPECT_NE(out.find("{\"type\":\"report\",\"at\":null,\"subject\":\"cabdump\",\"message\":\"write error: " + reason +
                       "\",\"text\":\"cabdump: write error: " + reason + "\"}\n"),
              std::string::npos)
        << out;
}

TEST(JsonRecords, SignatureChangedUnderTheListing) {
    // The listing reads the header again: bytes put there since the search matched them are
    // described exactly, and the warning concerns the header, here at position 0. The reserved byte
    // after the signature is not shown with it, though no NUL ends the four.
    bytes data = build(small_cabinet());
    data[0] = 0x1b, data[1] = '[', data[2] = '2', data[3] = 'J', data[4] = 'x';
    memory_run file(data, 0);
    json_listing records;
    file.use(records);
    dump_cabinet(file.context());
    records.end_input(0);
    const std::string out = file.out();
    EXPECT_NE(out.find("\"signature\":{\"at\":0,\"size\":4,\"hex\":\"1b5b324a\",\"text\":\"\\u001b[2J\",\"shown\":\"\\u001b[2J\"}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("{\"type\":\"warning\",\"at\":0,\"message\":\"cabinet doesn't start with MSCF signature\"}\n"),
              std::string::npos)
        << out;
    std::string error;
    EXPECT_TRUE(check_positions(out, std::vector<unsigned char>(data.begin(), data.end()), error)) << error;
}

TEST(JsonRecords, EveryFieldOfACabinetWithinTheFileGivesItsPlace) {
    // A cabinet wholly within the file: every value read from it carries its position and its
    // field's width, none is left without them (the check of the bytes passes over a field with
    // no position, or of another width).
    const tool_result records = run_json_args({CABDUMP_SAMPLE});
    std::size_t fields = 0;
    const auto walk = [&](const auto& self, const json_value& value, const std::string& where) -> void {
        if (value.type == json_value::kind::object && value.get("raw") != nullptr) {
            ++fields;
            const json_value* at = value.get("at");
            const json_value* size = value.get("size");
            EXPECT_TRUE(at != nullptr && at->integer().has_value()) << where;
            // The width of its field in the record, whose bytes the check reads back.
            const std::int64_t width = size != nullptr ? size->integer().value_or(0) : 0;
            EXPECT_TRUE(width == 1 || width == 2 || width == 4) << where;
        }
        for (const auto& m : value.members)
            self(self, m.second, where + "." + m.first);
    };
    for (const json_value& record : parsed(records.out))
        walk(walk, record, record.get("type")->text);
    EXPECT_GT(fields, 0u);
}
