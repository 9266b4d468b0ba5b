// The progress line: its text for each width, and at a terminal that it is drawn during a search,
// erased before anything else is written and at the end, and never seen through pipes.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "faulty_reads.h"
#include "listing/listing.h"
#include "output/progress.h"
#include "run_tool.h"
#include "search/scanner.h"

namespace {

constexpr std::int64_t KIB = 1024, MIB = KIB << 10, GIB = MIB << 10, TIB = GIB << 10;

const std::string ERASE = "\x1b[K";

// What a terminal shows after `raw`, with \r and erase-to-end-of-line applied (and LF taken as a
// new line), and the texts of the progress lines drawn on the way ("\r" TEXT "\x1b[K").
struct screen {
    std::string text;
    std::vector<std::string> drawn;
    int unclean_found_lines = 0;  // "Found cabinet header" lines begun elsewhere than on a clean line
};

screen rebuild(const std::string& raw) {
    screen result;
    std::string line;
    std::size_t column = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw.compare(i, ERASE.size(), ERASE) == 0) {
            line.resize(std::min(column, line.size()));
            i += ERASE.size() - 1;
        } else if (raw[i] == '\r') {
            const std::size_t end = raw.find(ERASE, i + 1);
            const std::string text = end == std::string::npos ? std::string() : raw.substr(i + 1, end - i - 1);
            if (!text.empty() && text.find_first_of("\r\n") == std::string::npos)
                result.drawn.push_back(text);
            column = 0;
        } else if (raw[i] == '\n') {
            result.text += line + "\n";
            line.clear();
            column = 0;
        } else {
            if (raw.compare(i, 20, "Found cabinet header") == 0 && (column != 0 || !line.empty()))
                ++result.unclean_found_lines;
            if (column < line.size())
                line[column] = raw[i];
            else
                line += raw[i];
            ++column;
        }
    }
    result.text += line;
    return result;
}

// Why the tests at a pseudo-terminal cannot run here, or nullptr where they can. GTEST_SKIP() returns
// only from the function it is written in, so each test skips in its own body:
// `if (const char* why = why_no_terminals()) GTEST_SKIP() << why;`.
const char* why_no_terminals() {
    if (foreign_binary())
        return "a Windows build shows a console, not a pseudo-terminal";
    if (!have_pseudo_terminals())
        return "no pseudo-terminals here";
    return nullptr;
}

// A search of a few MiB: two cabinets late in it, and one cut off in a file name by the end of the
// file, whose listing reports the end of the file on standard error.
const std::string& long_search_path() {
    static const std::string path = [] {
        bytes file = filler(std::size_t(2 * MIB) + 123, 1);
        append(file, build(small_cabinet()));
        append(file, filler(std::size_t(MIB), 2));
        append(file, build(sample_cabinet()));
        append(file, filler(300 * KIB, 3));
        append(file, cut_cabinet(build(small_cabinet()), 64));
        const std::string name = temp_path("long-search.bin");
        write_file(name, file);
        return name;
    }();
    return path;
}

tool_result run_probe(const std::string& path, const run_options& options) {
    std::vector<std::string> command = probe_command();
    command.push_back(path);
    return run_command(command, options);
}

}  // namespace

TEST(ProgressText, Forms) {
    const struct {
        std::int64_t position, length;
        double rate, left;
        int width;
        std::string text;
    } cases[] = {
        {0, 0, -1, -1, 80, "cabdump: 0 of 0 B (100%)"},
        {512, 1000, 100, 4.88, 80, "cabdump: 512 of 1000 B (51%), 100 B/s, 5 s left"},
        {1536, 10 * KIB, 2 * KIB, 4.2, 80, "cabdump: 1.5 of 10.0 KiB (15%), 2.0 KiB/s, 5 s left"},
        {3 * MIB, 12 * MIB, 1.5 * MIB, 6, 80, "cabdump: 3.0 of 12.0 MiB (25%), 1.5 MiB/s, 6 s left"},
        {0, MIB - 1, -1, -1, 80, "cabdump: 0.0 of 1.0 MiB (0%)"},       // 1023.999 KiB shows as MiB
        {MIB - 1, MIB, 1000, 0.001, 80, "cabdump: 1.0 of 1.0 MiB (99%), 1000 B/s, 1 s left"},  // 100% only at the end
        {4 * MIB, 4 * MIB, 700 * KIB, 0, 80, "cabdump: 4.0 of 4.0 MiB (100%), 700.0 KiB/s, 0 s left"},
        {MIB, 4 * MIB, -1, -1, 80, "cabdump: 1.0 of 4.0 MiB (25%)"},    // rate not known yet
        {MIB, 4 * MIB, 1000, -1, 80, "cabdump: 1.0 of 4.0 MiB (25%), 1000 B/s"},
        {GIB, 4 * GIB, 1, 125, 80, "cabdump: 1.0 of 4.0 GiB (25%), 1 B/s, 2 min 5 s left"},
        {GIB, 4 * GIB, 1, 119, 80, "cabdump: 1.0 of 4.0 GiB (25%), 1 B/s, 1 min 59 s left"},
        {TIB, 3 * TIB, 512 * MIB, 4096, 80, "cabdump: 1.0 of 3.0 TiB (33%), 512.0 MiB/s, 1 h 8 min left"},
        {TIB, 4096 * TIB, -1, -1, 80, "cabdump: 1.0 of 4096.0 TiB (0%)"},
        // The example of a terminal at each width: the longest form shorter than the width.
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 80, "cabdump: 12.3 of 20.0 GiB (61%), 1.4 GiB/s, 6 s left"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 53, "cabdump: 12.3 of 20.0 GiB (61%), 1.4 GiB/s, 6 s left"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 52, "cabdump: 12.3 of 20.0 GiB (61%), 1.4 GiB/s"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 40, "cabdump: 12.3 of 20.0 GiB (61%)"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 20, "cabdump: 61%"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 10, "61%"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 3, ""},
        {GIB, 20 * GIB, 1.4 * GIB, 6, 3, "5%"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 0, "cabdump: 12.3 of 20.0 GiB (61%), 1.4 GiB/s, 6 s left"},  // unknown: 80
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " at width " + std::to_string(c.width));
        EXPECT_EQ(std::string(format_progress(c.position, c.length, c.rate, c.left, c.width).text), c.text);
    }
}

TEST(Progress, DrawnAtATerminalAndGoneFromTheScreen) {
    if (const char* why = why_no_terminals())
        GTEST_SKIP() << why;
    run_options merged;
    merged.merge_streams = true;
    const tool_result plain = run_tool_args({long_search_path()}, merged);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(count_of(plain.out, "Found cabinet header"), 3u);
    EXPECT_NE(plain.out.find(": unexpected end of file\n"), std::string::npos);

    // Widths: none reported (80), and narrow ones that take the shorter forms.
    for (const int columns : {0, 40, 12, 3}) {
        SCOPED_TRACE("columns " + std::to_string(columns));
        run_options at_terminal;
        at_terminal.terminal = true;
        at_terminal.columns = static_cast<unsigned short>(columns);
        const tool_result run = run_probe(long_search_path(), at_terminal);
        EXPECT_EQ(run.status, 0);
        const screen shown = rebuild(run.out);
        EXPECT_EQ(shown.text, plain.out);
        EXPECT_EQ(shown.unclean_found_lines, 0) << run.out;
        ASSERT_FALSE(shown.drawn.empty()) << run.out;
        for (const std::string& text : shown.drawn) {
            EXPECT_LT(text.size(), static_cast<std::size_t>(columns == 0 ? 80 : columns)) << text;
            EXPECT_NE(text.find('%'), std::string::npos) << text;
            if (columns == 0) {
                EXPECT_TRUE(text.starts_with("cabdump: ") && text.find(" of 3.3 MiB (") != std::string::npos) << text;
            }
        }
        // The line shown when the first cabinet is found is erased right before its line.
        const std::size_t found = run.out.find("Found cabinet header");
        EXPECT_TRUE(run.out.substr(0, found).ends_with(ERASE + "\r" + ERASE)) << run.out;
    }
}

TEST(Progress, NothingThroughPipes) {
    if (const char* why = why_no_terminals())
        GTEST_SKIP() << why;
    const tool_result plain = run_tool_args({long_search_path()});
    const tool_result piped = run_probe(long_search_path(), {});
    EXPECT_EQ(piped.status, plain.status);
    EXPECT_EQ(piped.out, plain.out);
    EXPECT_EQ(piped.err, plain.err);
    // Standard output at a terminal, standard error to a pipe: the terminal gets the listing alone.
    run_options output_at_terminal;
    output_at_terminal.terminal = true;
    output_at_terminal.errors_piped = true;
    const tool_result shown = run_probe(long_search_path(), output_at_terminal);
    EXPECT_EQ(shown.out, plain.out);
    EXPECT_EQ(shown.err, plain.err);
}

TEST(Progress, NotDrawnBeforeItsDelay) {
    // A search shorter than the delay draws nothing at a terminal, however often it notes how far
    // it has got; with no delay the first note the clock is read for draws the line.
    for (const int delay_ms : {60000, 0}) {
        SCOPED_TRACE("delay " + std::to_string(delay_ms) + " ms");
        memory_run file(bytes{});
        run_context& run = file.context();
        start_progress(run.progress, run.output, run.errors.stream, true, 100 * MIB, delay_ms);
        for (std::int64_t position = 0; position < 100 * MIB; position += MIB)
            note_progress(run.progress, position);
        stop_progress(run.progress);
        const std::string drawn = file.err();
        if (delay_ms > 0)
            EXPECT_EQ(drawn, "");
        else
            EXPECT_TRUE(drawn.starts_with("\rcabdump: ") && drawn.ends_with(ERASE + "\r" + ERASE)) << drawn;
    }
}

TEST(Progress, ReadFailureReportedOnACleanLine) {
    // Over bytes in memory, with standard error kept in memory and the line told it is a terminal.
    memory_run file(filler(std::size_t(2 * MIB), 4));
    run_context& run = file.context();
    faulty_reads reads(read_fault{.at = MIB, .error = EIO});
    reads.put_in_front_of(*run.input.source);
    run.input.source = &reads;
    start_progress(run.progress, run.output, run.errors.stream, true, run.input.length, 0);
    const bool searched = scan_for_cabinets(run);
    stop_progress(run.progress);
    const std::string errors = file.err();
    EXPECT_FALSE(searched);
    const std::string report = file.path() + ": " + std::strerror(EIO) + "\n";
    EXPECT_TRUE(errors.starts_with("\rcabdump: ")) << errors;
    EXPECT_TRUE(errors.ends_with(ERASE + "\r" + ERASE + report)) << errors;
    EXPECT_EQ(rebuild(errors).text, report);
}

TEST(Progress, OnlyWhereNoOtherProgramWritesAndNeverErasedForAListingElsewhere) {
    if (foreign_binary())
        GTEST_SKIP() << "a Windows build shows a console, not a pseudo-terminal";
    if (!have_pseudo_terminals())
        GTEST_SKIP() << "no pseudo-terminals here";
    const tool_result plain = run_tool_args({long_search_path()});
    // Standard output a pipe (`cabdump FILE | grep ...`): the program at its other end may write to
    // the same terminal, so not a byte of the line is drawn.
    run_options piped;
    piped.terminal = true;
    piped.output_off_terminal = true;
    const tool_result to_pipe = run_probe(long_search_path(), piped);
    EXPECT_EQ(to_pipe.out, plain.out);
    EXPECT_EQ(to_pipe.err, plain.err);
    // Standard output a file (`cabdump FILE > out`): the line is drawn, and erased only for the
    // report and at the end, never for the listing's lines, which go elsewhere.
    run_options to_file = piped;
    to_file.stdout_path = temp_path("progress-listing.txt");
    const tool_result filed = run_probe(long_search_path(), to_file);
    EXPECT_EQ(read_text_file(to_file.stdout_path), plain.out);
    const screen shown = rebuild(filed.err);
    EXPECT_EQ(shown.text, plain.err);
    EXPECT_FALSE(shown.drawn.empty()) << filed.err;
    EXPECT_LE(count_of(filed.err, "\r" + ERASE), 2u) << filed.err;
}

TEST(Progress, DrawnAgainOnlyAfterAQuietSpellWhileTheListingIsOnTheScreen) {
    // In this process, with both streams kept in memory and the line told standard error is a
    // terminal. The first note draws; a found line erases it where standard output shares the
    // screen, and the notes right after it draw nothing. Where standard output goes elsewhere the
    // line stays.
    for (const bool shares_screen : {true, false}) {
        SCOPED_TRACE(shares_screen ? "standard output on the terminal" : "standard output elsewhere");
        memory_run file(bytes{});
        run_context& run = file.context();
        run.output.terminal = shares_screen;
        start_progress(run.progress, run.output, run.errors.stream, true, 100 * MIB, 0);
        note_progress(run.progress, MIB);
        const std::string first = file.err();
        EXPECT_TRUE(first.starts_with("\rcabdump: ") && first.ends_with(ERASE)) << first;
        before_output(run.progress);
        for (std::int64_t position = 2 * MIB; position < 100 * MIB; position += MIB / 16)
            note_progress(run.progress, position);
        const std::string after = file.err().substr(first.size());
        EXPECT_EQ(after, shares_screen ? "\r" + ERASE : "") << after;
        stop_progress(run.progress);
    }
}

TEST(Progress, DrawnWhileAListingTakesTheTime) {
    // A listing runs within one chunk, between two of the search's notes: the line is drawn during
    // it as during the search (here the first draw, due at once).
    test_cabinet many = small_cabinet();
    many.files.resize(3000, many.files[0]);
    bytes data = filler(1000, 4);
    append(data, build(many));
    memory_run file(data, 1000);
    run_context& run = file.context();
    start_progress(run.progress, run.output, run.errors.stream, true, 100 * MIB, 0);
    dump_cabinet(run);
    const std::string during = file.err();
    stop_progress(run.progress);
    EXPECT_EQ(count_of(file.out(), "\n[New file at offset "), 3000u);
    EXPECT_NE(during.find("\rcabdump: "), std::string::npos) << during;
}
