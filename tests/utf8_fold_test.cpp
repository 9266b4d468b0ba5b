// Folding UTF-8 names to ASCII, byte for byte.
#include <cstring>

#include <gtest/gtest.h>

#include "listing/listing.h"

// Runs fold_utf8_name over a table of names and compares the whole buffer afterwards, not just the
// string it now holds. The fold works in place, so a shortened name leaves stale bytes behind its
// new NUL, and the rows pin those down too. Each row gets a freshly filled buffer, so no row
// depends on another.
TEST(FoldUtf8Name, Table) {
    const struct {
        const char* what;
        std::string in;        // the name, without its NUL
        // Built with an explicit length because the bytes contain NULs. It must be one byte longer
        // than the input: the euro sign E2 82 AC 00 becomes '_', a new NUL, the untouched AC and
        // the original NUL, hence 4.
        std::string buffer;    // the buffer afterwards, up to and including the original NUL
        // False does not mean an unchanged buffer: in C3 A9 FF the first character is already
        // folded to '_' when FF is rejected, and no new NUL is written after it.
        bool valid;
    } cases[] = {
        {"plain ASCII", "readme.txt", std::string("readme.txt\0", 11), true},
        {"e acute", "caf\xC3\xA9", std::string("caf_\0\0", 6), true},
        {"euro sign", "\xE2\x82\xAC", std::string("_\0\xAC\0", 4), true},
        {"four-byte lead", "a\xF0\x9F\x98\x80", std::string("a\xF0\x9F\x98\x80\0", 6), false},
        {"lone continuation byte", "a\x80z", std::string("a\x80z\0", 4), false},
        {"two-byte lead before an ASCII letter", "\xC3z", std::string("\xC3z\0", 3), false},
        {"overlong A in two bytes", "\xC1\x81", std::string("A\0\0", 3), true},
        {"overlong A in three bytes", "\xE0\x81\x81", std::string("A\0\x81\0", 4), true},
        {"C0 80 decodes to NUL and ends the name", "\xC0\x80tail", std::string("\0\x80tail\0", 7), true},
        {"valid, then invalid", "\xC3\xA9\xFF", std::string("_\xA9\xFF\0", 4), false},
        {"NUL where a continuation byte is due", "\xE2\x82", std::string("\xE2\x82\0", 3), false},
        {"empty", "", std::string("\0", 1), true},
        // The edges of each byte range, as a lead byte and in each continuation place.
        {"lead 0x7F", "\x7F", std::string("\x7F\0", 2), true},
        {"lead 0x80", "\x80", std::string("\x80\0", 2), false},
        {"lead 0xBF", "\xBF", std::string("\xBF\0", 2), false},
        {"lead 0xBF before a continuation byte", "\xBF\x80", std::string("\xBF\x80\0", 3), false},
        {"lead 0xC0, continuation 0xBF", "\xC0\xBF", std::string("?\0\0", 3), true},
        {"lead 0xDF, continuation 0xBF", "\xDF\xBF", std::string("_\0\0", 3), true},
        {"lead 0xDF, continuation 0x80", "\xDF\x80", std::string("_\0\0", 3), true},
        {"two-byte, continuation 0x7F", "\xDF\x7F", std::string("\xDF\x7F\0", 3), false},
        {"two-byte, continuation 0xC0", "\xC2\xC0", std::string("\xC2\xC0\0", 3), false},
        {"lead 0xE0, continuations 0x80", "\xE0\x80\x80", std::string("\0\x80\x80\0", 4), true},
        {"lead 0xEF, continuations 0xBF", "\xEF\xBF\xBF", std::string("_\0\xBF\0", 4), true},
        {"three-byte, second 0x7F", "\xE0\x7F\x80", std::string("\xE0\x7F\x80\0", 4), false},
        {"three-byte, second 0xC0", "\xEF\xC0\x80", std::string("\xEF\xC0\x80\0", 4), false},
        {"three-byte, third 0x7F", "\xE0\x80\x7F", std::string("\xE0\x80\x7F\0", 4), false},
        {"three-byte, third 0xC0", "\xEF\xBF\xC0", std::string("\xEF\xBF\xC0\0", 4), false},
        {"lead 0xF0", "\xF0\x80\x80\x80", std::string("\xF0\x80\x80\x80\0", 5), false},
        {"lead 0xFF", "\xFF", std::string("\xFF\0", 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char name[64];
        // The filler is neither NUL nor a continuation byte, so a stray terminator written past
        // the name shows up.
        std::memset(name, 0x7E, sizeof name);
        std::memcpy(name, c.in.data(), c.in.size());
        // A row's name can have at most 62 bytes, since the byte after this NUL is read below.
        name[c.in.size()] = 0;
        EXPECT_EQ(fold_utf8_name(name), c.valid);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), c.buffer.size()), c.buffer);
        EXPECT_EQ(name[c.in.size() + 1], 0x7E);  // nothing written past the NUL
    }
}
