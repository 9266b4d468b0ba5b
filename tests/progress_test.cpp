// The progress line: its text for each width, and at a terminal that it is drawn during a search,
// erased before anything else is written and at the end, and never seen through pipes.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "faulty_reads.h"
#include "input/input_file.h"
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
        EXPECT_EQ(format_progress(c.position, c.length, c.rate, c.left, c.width), c.text);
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
        output_capture err(STDERR_FILENO);
        start_progress(100 * MIB, true, delay_ms);
        for (std::int64_t position = 0; position < 100 * MIB; position += MIB)
            note_progress(position);
        stop_progress();
        const std::string drawn = err.finish();
        if (delay_ms > 0)
            EXPECT_EQ(drawn, "");
        else
            EXPECT_TRUE(drawn.starts_with("\rcabdump: ") && drawn.ends_with(ERASE + "\r" + ERASE)) << drawn;
    }
}

TEST(Progress, ReadFailureReportedOnACleanLine) {
    // In this process, with standard error a pipe that the line is told is a terminal.
    const bytes file = filler(std::size_t(2 * MIB), 4);
    opened_input opened(file);
    read_fault fault{MIB, EIO};
    input.reads = with_fault(run_settings{}, fault).reads;
    output_capture out(STDOUT_FILENO), err(STDERR_FILENO);
    start_progress(input.length, true, 0);
    const bool searched = scan_for_cabinets();
    stop_progress();
    const std::string errors = err.finish();
    out.finish();
    EXPECT_FALSE(searched);
    const std::string report = opened.path + ": " + std::strerror(EIO) + "\n";
    EXPECT_TRUE(errors.starts_with("\rcabdump: ")) << errors;
    EXPECT_TRUE(errors.ends_with(ERASE + "\r" + ERASE + report)) << errors;
    EXPECT_EQ(rebuild(errors).text, report);
}
