// Control characters shown as '?' on a terminal.
#include "output/terminal.h"

#include <cstring>

namespace {

bool is_control(unsigned char c) {
    return (c >= 0x01 && c <= 0x1F) || c == 0x7F;
}

// The character shown for the text at `at` (not its end), and how many bytes of the text it
// stands for: a C1 control in UTF-8 (C2 followed by 80 to 9F), which terminals of the xterm family
// act on as they do on ESC and a letter, is two.
int shown(const char* at, char& out) {
    const unsigned char first = static_cast<unsigned char>(at[0]);
    const unsigned char second = static_cast<unsigned char>(at[1]);
    if (first == 0xC2 && second >= 0x80 && second <= 0x9F) {
        out = '?';
        return 2;
    }
    out = is_control(first) ? '?' : at[0];
    return 1;
}

}  // namespace

void replace_controls(char* text) {
    // The replacement is never longer than what it replaces, so the text shrinks in place.
    char* out = text;
    for (const char* in = text; *in != '\0'; ++out)
        in += shown(in, *out);
    *out = '\0';
}

char* put_shown(char* out, const char* text, bool terminal) {
    if (!terminal) {
        const std::size_t size = std::strlen(text);
        std::memcpy(out, text, size);  // NOLINT(bugprone-not-null-terminated-result): a part of a line
        return out + size;
    }
    for (const char* in = text; *in != '\0'; ++out)
        in += shown(in, *out);
    return out;
}

void write_shown(std::FILE* stream, const char* text, bool terminal) {
    if (!terminal) {
        std::fputs(text, stream);
        return;
    }
    char c = 0;
    for (const char* in = text; *in != '\0'; std::fwrite(&c, 1, 1, stream))
        in += shown(in, c);
}
