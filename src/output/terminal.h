// Names and paths as the tool shows them: byte for byte, except on a terminal, where a control
// character in a name from the file or in the path would act on the terminal (clear it, move the
// cursor over earlier lines, set its title) and is shown as '?' instead.
#pragma once

#include <cstdio>

// Replaces, in place, each control character of a NUL-terminated text with one '?': the bytes 0x01
// to 0x1F and 0x7F, and the two-byte UTF-8 forms of the C1 controls (C2 80 to C2 9F). Other bytes
// stay as they are.
void replace_controls(char* text);

// Copies the NUL-terminated `text` to `out` (without its NUL), its control characters replaced when
// `terminal` is set, and returns the end of what it wrote: at most as many bytes as the text has.
char* put_shown(char* out, const char* text, bool terminal);

// Writes `text` to `stream`, its control characters replaced when `terminal` is set.
void write_shown(std::FILE* stream, const char* text, bool terminal);
