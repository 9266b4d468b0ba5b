// Every message the tool can print is named in the manual page's DIAGNOSTICS. The messages are
// read from the string literals of the sources when the test runs, so a new message fails here
// until it is documented.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct literal {
    std::string text;     // escapes decoded, adjacent literals joined as the compiler joins them
    bool reports = false;  // in a statement that writes to standard error or uses the system's message
};

bool identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes the escapes of an ordinary literal's body.
std::string decode(const std::string& body) {
    std::string text;
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            text += body[i];
            continue;
        }
        const char c = body[++i];
        switch (c) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case 'a': text += '\a'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'v': text += '\v'; break;
        case 'x': {
            int value = 0;
            while (i + 1 < body.size() && hex_value(body[i + 1]) >= 0)
                value = value * 16 + hex_value(body[++i]);
            text += static_cast<char>(value);
            break;
        }
        default:
            if (c >= '0' && c <= '7') {
                int value = c - '0';
                for (int digits = 1; digits < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++digits)
                    value = value * 8 + (body[++i] - '0');
                text += static_cast<char>(value);
            } else {
                text += c;  // \\ \" \' \?
            }
        }
    }
    return text;
}

// The string literals of a C++ source, with comments, character literals and the names of
// included headers left out.
std::vector<literal> string_literals(const std::string& code) {
    std::vector<literal> found;
    std::size_t statement_start = 0;  // the first literal of the current statement
    bool statement_reports = false;
    bool after_literal = false;       // only blanks and comments since the last literal
    const auto end_statement = [&] {
        for (std::size_t k = statement_start; k < found.size(); ++k)
            found[k].reports = found[k].reports || statement_reports;
        statement_start = found.size();
        statement_reports = false;
    };
    const auto add = [&](std::string text) {
        if (after_literal)
            found.back().text += text;
        else
            found.push_back({std::move(text)});
        after_literal = true;
    };
    std::size_t i = 0;
    bool line_start = true;
    while (i < code.size()) {
        const char c = code[i];
        if (c == '\n') {
            line_start = true;
            ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            ++i;
            continue;
        }
        if (code.compare(i, 2, "//") == 0) {
            i = std::min(code.find('\n', i), code.size());
            continue;
        }
        if (code.compare(i, 2, "/*") == 0) {
            const std::size_t end = code.find("*/", i + 2);
            i = end == std::string::npos ? code.size() : end + 2;
            continue;
        }
        const bool at_line_start = line_start;
        line_start = false;
        if (c == '#' && at_line_start) {
            std::size_t word = i + 1;
            while (word < code.size() && (code[word] == ' ' || code[word] == '\t'))
                ++word;
            if (code.compare(word, 7, "include") == 0) {
                i = std::min(code.find('\n', i), code.size());
                continue;
            }
            ++i;
            after_literal = false;
            continue;
        }
        if (c == '"' || (identifier_char(c) && std::isdigit(static_cast<unsigned char>(c)) == 0)) {
            // An identifier, or the prefix of a literal (L, u8, R, u8R, ...).
            std::size_t end = i;
            while (end < code.size() && identifier_char(code[end]))
                ++end;
            const std::string word = code.substr(i, end - i);
            static const std::vector<std::string> prefixes = {"", "L", "u", "U", "u8", "R", "LR", "uR", "UR", "u8R"};
            if (end < code.size() && code[end] == '"' &&
                std::find(prefixes.begin(), prefixes.end(), word) != prefixes.end()) {
                if (!word.empty() && word.back() == 'R') {
                    const std::size_t open = code.find('(', end);
                    const std::string close = ")" + code.substr(end + 1, open - end - 1) + "\"";
                    const std::size_t stop = code.find(close, open);
                    add(code.substr(open + 1, stop - open - 1));
                    i = stop + close.size();
                } else {
                    std::size_t stop = end + 1;
                    while (stop < code.size() && code[stop] != '"')
                        stop += code[stop] == '\\' ? std::size_t(2) : std::size_t(1);
                    add(decode(code.substr(end + 1, stop - end - 1)));
                    i = stop + 1;
                }
                continue;
            }
            if (end < code.size() && code[end] == '\'' &&
                std::find(prefixes.begin(), prefixes.end(), word) != prefixes.end()) {
                i = end;  // a character literal with a prefix: read below
            } else {
                if (word == "stderr" || word == "strerror")
                    statement_reports = true;
                after_literal = false;
                i = end;
                continue;
            }
        }
        after_literal = false;
        if (code[i] == '\'') {
            std::size_t stop = i + 1;
            while (stop < code.size() && code[stop] != '\'')
                stop += code[stop] == '\\' ? std::size_t(2) : std::size_t(1);
            i = stop + 1;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(code[i])) != 0) {
            // A number, with its digit separators and exponent signs.
            ++i;
            while (i < code.size() &&
                   (identifier_char(code[i]) || code[i] == '.' ||
                    (code[i] == '\'' && i + 1 < code.size() && identifier_char(code[i + 1])) ||
                    ((code[i] == '+' || code[i] == '-') && std::strchr("eEpP", code[i - 1]) != nullptr)))
                ++i;
            continue;
        }
        if (code[i] == ';' || code[i] == '{' || code[i] == '}')
            end_statement();
        ++i;
    }
    end_statement();
    return found;
}

// A printf conversion, or a lone '%' at the end, where a <cinttypes> macro follows.
const std::regex& printf_conversion() {
    static const std::regex conversion("%[-+ #0]*(\\*|[0-9]+)?(\\.(\\*|[0-9]+))?(hh|h|ll|l|j|z|t|L)?[diouxXfFeEgGaAcsp]|%$");
    return conversion;
}

// A message is a literal of text (line ends only at its ends, no other control character) that
// either opens with a word and a colon as findings and reports do ("WARNING: ", "cabdump: ",
// "Usage: "), or stands in a statement that writes to standard error or offers a reason in place of
// the system's message. Returns the message without its line ends and without the ": " that
// follows a path printed before it, or "" for any other literal.
std::string message_of(const literal& found) {
    std::string text = found.text;
    while (!text.empty() && text.front() == '\n')
        text.erase(text.begin());
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (found.reports && text.starts_with(": "))
        text.erase(0, 2);
    const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    });
    const std::string words = std::regex_replace(text, printf_conversion(), "");
    const bool has_letter = std::any_of(words.begin(), words.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) != 0;
    });
    static const std::regex opening("^[A-Za-z]+: ");
    if (!printable || !has_letter || !(found.reports || std::regex_search(text, opening)))
        return "";
    return text;
}

// The plain text of one section of a manual page: requests and font changes dropped, the
// arguments of font requests kept, escapes turned into the characters they stand for, every run of
// blanks made one space.
std::string section_text(const std::string& manual, const std::string& name) {
    std::string raw;
    bool inside = false;
    std::size_t at = 0;
    while (at < manual.size()) {
        const std::size_t end = std::min(manual.find('\n', at), manual.size());
        std::string line = manual.substr(at, end - at);
        at = end + 1;
        if (line.starts_with(".SH")) {
            std::string title = line.substr(3);
            std::erase(title, '"');
            title.erase(0, title.find_first_not_of(' '));
            inside = title == name;
            continue;
        }
        if (!inside || line.starts_with(".\\\"") || line.starts_with("'\\\""))
            continue;
        if (const std::size_t comment = line.find("\\\""); comment != std::string::npos)
            line.erase(comment);
        if (line.starts_with(".")) {
            const std::size_t space = line.find(' ');
            const std::string request = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
            std::vector<std::string> arguments;
            for (std::size_t k = space; k != std::string::npos && k < line.size();) {
                k = line.find_first_not_of(' ', k);
                if (k == std::string::npos)
                    break;
                std::string argument;
                if (line[k] == '"') {
                    for (++k; k < line.size(); ++k) {
                        if (line[k] == '"' && k + 1 < line.size() && line[k + 1] == '"')
                            argument += line[++k];
                        else if (line[k] == '"')
                            break;
                        else
                            argument += line[k];
                    }
                    ++k;
                } else {
                    const std::size_t stop = std::min(line.find(' ', k), line.size());
                    argument = line.substr(k, stop - k);
                    k = stop;
                }
                arguments.push_back(argument);
            }
            std::string text;
            const bool alternating = request.size() == 2 && std::string("BIR").find(request[0]) != std::string::npos &&
                                     std::string("BIR").find(request[1]) != std::string::npos;
            if (request == "B" || request == "I" || request == "SS" || alternating)
                for (std::size_t k = 0; k < arguments.size(); ++k)
                    text += (k > 0 && !alternating ? " " : "") + arguments[k];
            line = text;
        }
        if (line.ends_with("\\c"))
            raw += line.substr(0, line.size() - 2);
        else
            raw += line + "\n";
    }
    static const std::vector<std::pair<std::string, std::string>> named = {
        {"aq", "'"}, {"dq", "\""}, {"cq", "'"}, {"oq", "'"}, {"lq", "\""}, {"rq", "\""},
        {"em", "-"}, {"en", "-"}, {"hy", "-"}, {"bu", "*"}, {"ti", "~"}, {"ha", "^"},
    };
    std::string text;
    for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] != '\\' || k + 1 == raw.size()) {
            text += std::isspace(static_cast<unsigned char>(raw[k])) != 0 ? ' ' : raw[k];
            continue;
        }
        const char c = raw[++k];
        if (c == '-' || c == '\\')
            text += c;
        else if (c == 'e')
            text += '\\';
        else if (c == ' ' || c == '~')
            text += ' ';
        else if (c == 'f')
            k += raw[k + 1] == '(' ? 3 : raw[k + 1] == '[' ? raw.find(']', k) - k : 1;
        else if (c == '(' || c == '[') {
            const std::size_t length = c == '(' ? 2 : raw.find(']', k) - k - 1;
            const std::string glyph = raw.substr(k + 1, length);
            const auto known = std::find_if(named.begin(), named.end(), [&](const auto& entry) { return entry.first == glyph; });
            text += known != named.end() ? known->second : "?";
            k += length + (c == '[' ? 1 : 0);
        }
        // Anything else (\& \| \^ \c and the like) prints nothing.
    }
    std::string collapsed;
    for (const char c : text)
        if (c != ' ' || (!collapsed.empty() && collapsed.back() != ' '))
            collapsed += c;
    while (!collapsed.empty() && collapsed.back() == ' ')
        collapsed.pop_back();
    return collapsed;
}

// Whether a message stands in the text: its fixed parts in order, each printf conversion in it
// standing for one word (the manual's placeholder, such as "reason"), each run of blanks for one.
bool documented(const std::string& printed, const std::string& text) {
    const std::regex& conversion = printf_conversion();
    // printf's "%%" prints one '%', and is no conversion (nor, at the end, a lone '%').
    std::string message;
    for (std::size_t k = 0; k < printed.size(); ++k) {
        const bool escaped = printed[k] == '%' && k + 1 < printed.size() && printed[k + 1] == '%';
        message += escaped ? '\x01' : printed[k];
        k += escaped ? 1 : 0;
    }
    std::string pattern;
    std::size_t from = 0;
    const auto fixed = [&pattern](const std::string& part) {
        for (char c : part) {
            if (c == '\x01')
                c = '%';
            if (c == ' ')
                pattern += "\\s+";
            else if (std::string("\\^$.|?*+()[]{}/").find(c) != std::string::npos)
                pattern += std::string("\\") + c;
            else
                pattern += c;
        }
    };
    for (std::sregex_iterator it(message.begin(), message.end(), conversion), end; it != end; ++it) {
        fixed(message.substr(from, static_cast<std::size_t>(it->position()) - from));
        pattern += "\\S+";
        from = static_cast<std::size_t>(it->position() + it->length());
    }
    fixed(message.substr(from));
    // Blanks at either end of the message come from its place in a line, not from its words.
    while (pattern.starts_with("\\s+"))
        pattern.erase(0, 3);
    while (pattern.ends_with("\\s+"))
        pattern.erase(pattern.size() - 3);
    return std::regex_search(text, std::regex(pattern));
}

const std::string source_dir = CABDUMP_SOURCE_DIR;

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(ManualCheck, LiteralsOfASource) {
    const struct {
        std::string code;
        std::vector<std::string> texts;
        std::vector<bool> reports;
    } cases[] = {
        {"#include \"a.h\"\nprintf(\"WARNING: x\\n\");", {"WARNING: x\n"}, {false}},
        {"// \"not this\"\n/* \"nor this\" */ f(\"this\");", {"this"}, {false}},
        {"f(\"joined \" /* gap */ \"here\", \"apart\");", {"joined here", "apart"}, {false, false}},
        {"c = '\"'; d = L'\\0'; n = 1'000; s = \"after\";", {"after"}, {false}},
        {"s = \"\\x41\\102\\t\\\"q\\\\\";", {"AB\t\"q\\"}, {false}},
        {"s = R\"x(raw \"quoted\")x\"; t = u8\"wide\";", {"raw \"quoted\"", "wide"}, {false, false}},
        {"std::fprintf(stderr,\n \"%s\", r);\nputs(\"out\");", {"%s", "out"}, {true, false}},
        {"const char* r = e ? std::strerror(e) : \"gone\"; x = \"y\";", {"gone", "y"}, {true, false}},
        {"#define NAME \"kept\"\n", {"kept"}, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::vector<literal> found = string_literals(c.code);
        ASSERT_EQ(found.size(), c.texts.size());
        for (std::size_t k = 0; k < found.size(); ++k) {
            EXPECT_EQ(found[k].text, c.texts[k]);
            EXPECT_EQ(found[k].reports, c.reports[k]) << found[k].text;
        }
    }
}

TEST(ManualCheck, WhichLiteralsAreMessages) {
    const struct {
        std::string text;
        bool reports;
        std::string message;
    } cases[] = {
        {"WARNING: name length > 256\n", false, "WARNING: name length > 256"},
        {"ERROR: no files\n", false, "ERROR: no files"},
        {"Usage: %s <file.cab>\n", false, "Usage: %s <file.cab>"},
        {": file changed while it was examined\n", true, "file changed while it was examined"},
        {": offset %12", false, ""},  // a listing's text after a number
        {"unexpected end of file", true, "unexpected end of file"},
        {"unexpected end of file", false, ""},  // a listing's words, printed to standard output
        {"Cabinet size = %u bytes\n", false, ""},
        {"\r\x1b[K", true, ""},  // terminal control, not words
        {"\n", true, ""},
        {": %s\n", true, ""},  // the system's message alone
        {"\n*** FILES SECTION ***\n", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(message_of(literal{.text = c.text, .reports = c.reports}), c.message);
    }
}

TEST(ManualCheck, TextOfASectionAndWhatItNames) {
    const std::string manual =
        ".SH DESCRIPTION\nnot here: ERROR: early\n"
        ".SH DIAGNOSTICS\n.\\\" a comment naming WARNING: hidden\n.TP\n.B WARNING: format version > 1.3\n"
        ".BI \"cabdump: write error: \" reason\n.IB path \": \" reason\nUsage:\n.I name\n.B <file.cab>\n"
        "split \\(aqquote\\(aq and\\-dash \\fBbold\\fP glued\\c\n.B on\n"
        ".SS \"A subsection\"\ntext\n.SH EXIT STATUS\nERROR: late\n";
    const std::string text = section_text(manual, "DIAGNOSTICS");
    EXPECT_EQ(text,
              "WARNING: format version > 1.3 cabdump: write error: reason path: reason Usage: name <file.cab> "
              "split 'quote' and-dash bold gluedon A subsection text");
    const struct {
        std::string message;
        bool found;
    } cases[] = {
        {"WARNING: format version > 1.3", true},
        {"cabdump: write error: %s", true},
        {": %s", true},
        {"Usage: %s <file.cab>", true},
        {"Usage: %s %s <file.cab>", false},  // a conversion is one word
        {"WARNING: format version > 1.4", false},
        {"WARNING: hidden", false},           // only in a comment
        {"ERROR: early", false},              // only in other sections
        {"ERROR: late", false},
        {"and-dash", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(documented(c.message, text), c.found);
    }
}

TEST(Manual, NamesEveryMessageInDiagnostics) {
    // The two programs share their messages but for cabdump-json's usage line: each is named in
    // one of the two pages at least.
    const std::string text_page = section_text(contents(source_dir + "/docs/cabdump.1"), "DIAGNOSTICS");
    const std::string json_page = section_text(contents(source_dir + "/docs/cabdump-json.1"), "DIAGNOSTICS");
    ASSERT_FALSE(text_page.empty()) << "no DIAGNOSTICS section in docs/cabdump.1";
    ASSERT_FALSE(json_page.empty()) << "no DIAGNOSTICS section in docs/cabdump-json.1";
    const std::string diagnostics = text_page + " " + json_page;
    std::vector<std::filesystem::path> sources;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(source_dir + "/src"))
        if (entry.is_regular_file() && (entry.path().extension() == ".cpp" || entry.path().extension() == ".h"))
            sources.push_back(entry.path());
    std::sort(sources.begin(), sources.end());
    std::vector<std::string> messages;
    for (const auto& path : sources)
        for (const literal& found : string_literals(contents(path))) {
            const std::string message = message_of(found);
            if (message.empty())
                continue;
            messages.push_back(message);
            if (!documented(message, diagnostics))
                ADD_FAILURE() << "\"" << message << "\" ("
                              << std::filesystem::relative(path, source_dir).generic_string()
                              << ") is not named in DIAGNOSTICS of docs/cabdump.1 or docs/cabdump-json.1";
        }
    // The sources were read: a wrong folder must not pass for a manual that names everything.
    EXPECT_FALSE(messages.empty()) << "no message found in " << source_dir << "/src";
}
