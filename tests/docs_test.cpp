// The documents' links: every relative link in README.md and docs/*.md names a file of the source
// tree, and an anchor in it names a heading of the file it points to.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_tool.h"

namespace {

// The targets of the Markdown links `[text](target)` in `text`, but for those in code (fenced
// blocks and `spans`) and in HTML comments, which are not links. A title after the target
// (`(target "title")`) is left out.
std::vector<std::string> link_targets(const std::string& text) {
    std::vector<std::string> targets;
    // The text outside fences, spans and comments, as one string, so that a link's text may run
    // across lines.
    std::string prose;
    bool fenced = false, in_span = false, in_comment = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool line_start = i == 0 || text[i - 1] == '\n';
        if (line_start && !in_comment) {
            const std::size_t first = text.find_first_not_of(' ', i);
            if (first != std::string::npos && text.compare(first, 3, "```") == 0) {
                fenced = !fenced;
                const std::size_t end = text.find('\n', first);
                i = end == std::string::npos ? text.size() : end;
                prose += '\n';
                continue;
            }
        }
        if (fenced)
            continue;
        if (in_comment) {
            if (text.compare(i, 3, "-->") == 0)
                in_comment = false, i += 2;
            continue;
        }
        if (!in_span && text.compare(i, 4, "<!--") == 0) {
            in_comment = true;
            i += 3;
            continue;
        }
        if (text[i] == '`') {
            in_span = !in_span;
            continue;
        }
        if (!in_span)
            prose += text[i];
    }
    for (std::size_t at = prose.find("]("); at != std::string::npos; at = prose.find("](", at + 2)) {
        const std::size_t start = at + 2;
        const std::size_t end = prose.find_first_of(") \n", start);
        if (end != std::string::npos)
            targets.push_back(prose.substr(start, end - start));
    }
    return targets;
}

// The anchor a heading gets: lower case, blanks made hyphens, punctuation but `-` and `_` dropped.
std::string heading_anchor(const std::string& heading) {
    std::string anchor;
    for (const char c : heading) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0)
            anchor += static_cast<char>(std::tolower(byte));
        else if (c == ' ' || c == '-')
            anchor += '-';
        else if (c == '_' || byte >= 0x80)
            anchor += c;
    }
    return anchor;
}

// The anchors of the headings (`#` to `######` at a line's start, outside fenced blocks) of `text`.
std::vector<std::string> heading_anchors(const std::string& text) {
    std::vector<std::string> anchors;
    bool fenced = false;
    for (std::size_t line_start = 0; line_start < text.size();) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string::npos)
            line_end = text.size();
        const std::string line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        const std::size_t first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, 3, "```") == 0)
            fenced = !fenced;
        const std::size_t hashes = line.find_first_not_of('#');
        if (!fenced && hashes != std::string::npos && hashes >= 1 && hashes <= 6 && line[hashes] == ' ')
            anchors.push_back(heading_anchor(line.substr(hashes + 1)));
    }
    return anchors;
}

bool is_external(const std::string& target) {
    return target.find("://") != std::string::npos || target.starts_with("mailto:");
}

// The documents whose links are checked: README.md and every docs/*.md.
std::vector<std::filesystem::path> documents() {
    const std::filesystem::path source = CABDUMP_SOURCE_DIR;
    std::vector<std::filesystem::path> found{source / "README.md"};
    for (const auto& entry : std::filesystem::directory_iterator(source / "docs"))
        if (entry.is_regular_file() && entry.path().extension() == ".md")
            found.push_back(entry.path());
    std::sort(found.begin() + 1, found.end());
    return found;
}

}  // namespace

TEST(DocsCheck, LinksAndAnchorsFound) {
    const struct {
        std::string text;
        std::vector<std::string> targets;
    } cases[] = {
        {"see [Usage](docs/usage.md) and [the\nlisting](docs/listing.md#reading-the-listing).",
         {"docs/usage.md", "docs/listing.md#reading-the-listing"}},
        {"[a](#exit-status) [b](web.md \"the page\") [c](https://example.invalid/x)",
         {"#exit-status", "web.md", "https://example.invalid/x"}},
        {"```\n[code](not/a/link.md)\n```\n`[span](nor/this.md)` [after](after.md)", {"after.md"}},
        {"  ```sh\n  x [indented](fence.md)\n  ```\n<!-- [hidden](json.md) -->\n", {}},
        {"no links [here] (or.md) nor here", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(link_targets(c.text), c.targets);
    }
    const struct {
        std::string heading;
        std::string anchor;
    } headings[] = {
        {"What cabdump does not find", "what-cabdump-does-not-find"},
        {"In a web page", "in-a-web-page"},
        {"Exit status: 0, 1 and 141", "exit-status-0-1-and-141"},
        {"`cabdump-json`, the JSON_Lines form", "cabdump-json-the-json_lines-form"},
    };
    for (const auto& h : headings)
        EXPECT_EQ(heading_anchor(h.heading), h.anchor) << h.heading;
    EXPECT_EQ(heading_anchors("# Title\ntext #not\n## Exit status\n```\n# comment in code\n```\n####### seven\n"),
              (std::vector<std::string>{"title", "exit-status"}));
}

TEST(Docs, RelativeLinksPointToFilesAndHeadings) {
    const std::filesystem::path source = CABDUMP_SOURCE_DIR;
    int checked = 0;
    for (const std::filesystem::path& document : documents()) {
        const std::string name = std::filesystem::relative(document, source).generic_string();
        const std::string text = read_text_file(document.string());
        for (const std::string& target : link_targets(text)) {
            if (is_external(target))
                continue;
            SCOPED_TRACE(name + ": " + target);
            ++checked;
            const std::size_t hash = target.find('#');
            const std::string file = target.substr(0, hash);
            const std::filesystem::path pointed = file.empty() ? document : document.parent_path() / file;
            const bool exists = std::filesystem::exists(pointed);
            EXPECT_TRUE(exists) << "no such file";
            if (!exists || hash == std::string::npos)
                continue;
            const std::vector<std::string> anchors = heading_anchors(read_text_file(pointed.string()));
            EXPECT_NE(std::find(anchors.begin(), anchors.end(), target.substr(hash + 1)), anchors.end())
                << "no such heading";
        }
    }
    // The files were read: a wrong folder must not pass for documents whose links all resolve.
    EXPECT_GT(checked, 0);
}

TEST(Docs, ReadmeLinksEveryDocument) {
    // Each page of docs/ is reached from the README's links.
    const std::filesystem::path source = CABDUMP_SOURCE_DIR;
    const std::vector<std::string> targets = link_targets(read_text_file((source / "README.md").string()));
    for (const std::filesystem::path& document : documents()) {
        const std::string name = std::filesystem::relative(document, source).generic_string();
        if (name == "README.md")
            continue;
        const bool linked = std::any_of(targets.begin(), targets.end(), [&](const std::string& target) {
            return target.substr(0, target.find('#')) == name;
        });
        EXPECT_TRUE(linked) << name << " is not linked from README.md";
    }
}
