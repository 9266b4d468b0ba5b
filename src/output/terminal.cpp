// Control characters shown as '?' on a terminal.
#include "output/terminal.h"

#include "platform/platform.h"

terminal_streams terminals;

terminal_streams find_terminals() {
    return {is_terminal(stdout), is_terminal(stderr)};
}

namespace {

bool is_control(unsigned char c) {
    return (c >= 0x01 && c <= 0x1F) || c == 0x7F;
}

// A C1 control in UTF-8: C2 followed by 80 to 9F. Terminals of the xterm family act on these as
// they do on ESC and a letter.
bool is_c1_control(const char* at) {
    const unsigned char second = static_cast<unsigned char>(at[1]);
    return static_cast<unsigned char>(at[0]) == 0xC2 && second >= 0x80 && second <= 0x9F;
}

}  // namespace

void replace_controls(char* text) {
    // The replacement is never longer than what it replaces, so the text shrinks in place.
    const char* in = text;
    char* out = text;
    for (; *in != '\0'; ++in, ++out) {
        if (is_c1_control(in)) {
            *out = '?';
            ++in;
        } else {
            *out = is_control(static_cast<unsigned char>(*in)) ? '?' : *in;
        }
    }
    *out = '\0';
}

void write_shown(std::FILE* stream, const char* text, bool terminal) {
    if (!terminal) {
        std::fputs(text, stream);
        return;
    }
    for (; *text != '\0'; ++text) {
        if (is_c1_control(text)) {
            std::fputc('?', stream);
            ++text;
        } else {
            std::fputc(is_control(static_cast<unsigned char>(*text)) ? '?' : *text, stream);
        }
    }
}
