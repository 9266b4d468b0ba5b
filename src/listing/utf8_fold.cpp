// Folds UTF-8 file names to ASCII in place.
#include "listing/listing.h"

namespace {

bool is_continuation(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

}  // namespace

bool fold_utf8_name(unsigned char* name) {
    // Every character, of one, two or three bytes, is written back as one byte, so the write
    // position never gets ahead of the read position. A NUL where a continuation byte is due makes
    // the name invalid before anything past it is read.
    const unsigned char* in = name;
    unsigned char* out = name;
    while (true) {
        const unsigned char c = *in++;
        unsigned character = 0;
        if (c < 0x80) {
            character = c;
        } else if (c >= 0xC0 && c <= 0xDF) {
            if (!is_continuation(*in))
                return false;
            character = (c & 0x1Fu) << 6 | (*in++ & 0x3Fu);
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (!is_continuation(*in))
                return false;
            character = (c & 0x0Fu) << 12 | (*in++ & 0x3Fu) << 6;
            if (!is_continuation(*in))
                return false;
            character |= *in++ & 0x3Fu;
        } else {
            return false;  // a continuation byte where a character should start, or a lead of 4 bytes or more
        }
        // Overlong forms and surrogates are not rejected: they fold like any other character.
        *out++ = static_cast<unsigned char>(character >= 0x80 ? '_' : character);
        if (character == 0)
            return true;
    }
}
