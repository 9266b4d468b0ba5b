// Names and paths at a terminal: control characters shown as '?', everything else as stored; through
// a pipe, every byte as stored.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "listing/listing.h"
#include "output/terminal.h"
#include "run_tool.h"

namespace {

std::string replaced(std::string text) {
    replace_controls(text.data());
    return text.c_str();
}

// Replaces each occurrence of `from` in `text` by `to`.
std::string substitute(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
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

}  // namespace

TEST(TerminalText, ReplaceControls) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"\x1b[2J", "?[2J"},
        {"a\rb\bc\x7f" "d\te\nf\x01\x1f", "a?b?c?d?e?f??"},
        {" ~", " ~"},                                   // 0x20 and 0x7E are not controls
        {"\xC2\x9B" "31m \xC2\x80\xC2\x9F", "?31m ??"},  // C1 controls in UTF-8: one '?' each
        {"\xC2\xA0\xC2\x7F\xC3\x9B", "\xC2\xA0\xC2?\xC3\x9B"},  // no C1 control, and a DEL after C2
        {"\x9B\x80\xFF\xC3\xA9", "\x9B\x80\xFF\xC3\xA9"},  // other high bytes as they are
        {"\xC2", "\xC2"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(replaced(c.in), c.out);
    }
}

TEST(Terminal, NamesFromTheFileAtATerminal) {
    if (const char* why = why_no_terminals())
        GTEST_SKIP() << why;
    // Each name as stored, and as a terminal shows it.
    const struct {
        std::string stored, shown;
        std::uint16_t attributes = 0;
    } names[] = {
        {"clear\x1b[2J.txt", "clear?[2J.txt"},
        {"move\x1b[1;1HFound cabinet header at offset 0", "move?[1;1HFound cabinet header at offset 0"},
        {"\x1b]0;title\x07" "bell.txt", "?]0;title?bell.txt"},
        {"hidden\rshown", "hidden?shown"},
        {"back\b\b\bdel\x7f", "back???del?"},
        {"tab\there", "tab?here"},
        {"new\nline", "new?line"},
        {"c1\xC2\x9B" "2J", "c1?2J"},
        {"high\x80\xA0\xFF\xC3\xA9", "high\x80\xA0\xFF\xC3\xA9"},
        // Folding makes ESC of an overlong form; an invalid name keeps its remainder as stored.
        {"\xC0\x9B[2J", "?[2J", 0x0080},
        {"\xC3\xA9\xFF\x1b[1m", "_\xA9\xFF?[1m", 0x0080},
    };
    test_cabinet cabinet = small_cabinet();
    cabinet.flags = FLAG_PREV_CABINET | FLAG_NEXT_CABINET;
    cabinet.prev_cabinet = "prev\x1b[1A.cab";
    cabinet.prev_disk = "disk\x07";
    cabinet.next_cabinet = "next.cab";
    cabinet.next_disk = "\x1b[8mhidden";
    cabinet.files.clear();
    for (const auto& name : names) {
        test_file file;
        file.name = name.stored;
        file.attributes = name.attributes;
        cabinet.files.push_back(file);
    }
    const std::string path = temp_path("names.cab");
    write_file(path, build(cabinet));

    const tool_result piped = run_tool_args({path});
    run_options at_terminal;
    at_terminal.terminal = true;
    const tool_result shown = run_tool_args({path}, at_terminal);
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(shown.status, 0);

    // Through a pipe, byte for byte as stored (after folding, for the names that have the attribute).
    std::string expected = piped.out;
    EXPECT_NE(piped.out.find("Previous cabinet file  = prev\x1b[1A.cab\n"), std::string::npos);
    EXPECT_NE(piped.out.find("File name              = new\nline\n"), std::string::npos);
    EXPECT_NE(piped.out.find("File name              = \x1b[2J\n"), std::string::npos);
    // At the terminal, the same listing with each control shown as '?'.
    expected = substitute(expected, "= prev\x1b[1A.cab\n", "= prev?[1A.cab\n");
    expected = substitute(expected, "= disk\x07\n", "= disk?\n");
    expected = substitute(expected, "= \x1b[8mhidden\n", "= ?[8mhidden\n");
    expected = substitute(expected, "File name              = \x1b[2J\n", "File name              = ?[2J\n");
    expected = substitute(expected, "File name              = _\xA9\xFF\x1b[1m\n",
                          "File name              = _\xA9\xFF?[1m\n");
    for (const auto& name : names)
        if (name.attributes == 0)
            expected = substitute(expected, "File name              = " + name.stored + "\n",
                                  "File name              = " + name.shown + "\n");
    EXPECT_EQ(shown.out, expected);
    for (const auto& name : names)
        EXPECT_NE(shown.out.find("File name              = " + name.shown + "\n"), std::string::npos) << name.shown;
}

TEST(Terminal, PathWithAControlByte) {
    if (const char* why = why_no_terminals())
        GTEST_SKIP() << why;
    run_options at_terminal;
    at_terminal.terminal = true;
    // An escape, and a C1 control in UTF-8 (CSI, which xterm acts on as on ESC [).
    for (const auto& [name, shown_name] : {std::pair<std::string, std::string>{"evil\x1b[2Jname.cab", "evil?[2Jname.cab"},
                                          {"csi\xC2\x9B" "31mname.cab", "csi?31mname.cab"}}) {
        SCOPED_TRACE(shown_name);
        const std::string path = temp_path(name);
        write_file(path, build(small_cabinet()));
        const tool_result shown = run_tool_args({path}, at_terminal);
        EXPECT_EQ(shown.status, 0);
        EXPECT_NE(shown.out.find("\nExamining file \"" + temp_path(shown_name) + "\" (83 bytes)...\n"), std::string::npos)
            << shown.out;
        const tool_result piped = run_tool_args({path});
        EXPECT_NE(piped.out.find("\nExamining file \"" + path + "\" (83 bytes)...\n"), std::string::npos);
    }

    // A failure report on a terminal, and on a pipe.
    const std::string missing = temp_path("gone\x07.cab");
    const tool_result report = run_tool_args({missing}, at_terminal);
    EXPECT_EQ(report.status, 1);
    EXPECT_TRUE(report.out.ends_with("\n" + temp_path("gone?.cab") + ": " + std::strerror(ENOENT) + "\n")) << report.out;
    EXPECT_EQ(run_tool_args({missing}).err, missing + ": " + std::strerror(ENOENT) + "\n");
}

TEST(Terminal, SignatureFieldAtATerminal) {
    // The listing reads the header again after the search matched it: a writer may have put any
    // four bytes there meanwhile. At a terminal they are shown as names are; elsewhere as they are.
    const struct {
        std::string signature;
        std::string at_terminal, elsewhere;
    } cases[] = {
        {"MSCF", "'MSCF'", "'MSCF'"},
        {"\x1b[2J", "'?[2J'", "'\x1b[2J'"},                  // clears the screen
        {"\x1b]0;", "'?]0;'", "'\x1b]0;'"},                  // sets the title
        {"\xC2\x9B" "2J", "'?2J'", "'\xC2\x9B" "2J'"},       // CSI as a C1 control in UTF-8
        {"\x07\x08\x7f\r", "'" "????" "'", "'\x07\x08\x7f\r'"},
        {std::string("M\0SC", 4), "'   M'", "'   M'"},                      // as %4.4s: up to the NUL, right-aligned
        {"\x9b[2J", "'\x9b[2J'", "'\x9b[2J'"},               // a lone high byte is no control in UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elsewhere);
        bytes data = build(small_cabinet());
        for (std::size_t k = 0; k < 4; ++k)
            data[k] = static_cast<std::uint8_t>(c.signature[k]);
        for (const bool terminal : {true, false}) {
            memory_run file(data, 0);
            file.context().output.terminal = terminal;
            dump_cabinet(file.context());
            EXPECT_TRUE(has_line(file.out(), "Cabinet signature      = " + (terminal ? c.at_terminal : c.elsewhere)))
                << file.out();
        }
    }
}
