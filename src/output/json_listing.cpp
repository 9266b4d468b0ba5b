// The JSON Lines records: each formatted by hand into one buffer and written out at its line end,
// so that a failure report on standard error stands behind the records that led to it.
#include "output/json_listing.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "output/format.h"
#include "platform/platform.h"

namespace {

// Turns the events of a listing into JSON objects, one to a line, gathered in a buffer that push
// hands to the stream. The free put_ functions write at a pointer and return the new end without
// checking for room, so space has to be ensured before they run. Members either rely on the room
// end_record leaves behind or ask make_room for it when a text can be of any length. begin_run has
// to come first because it picks the stream, then begin_input for each path, then the records,
// then end_input, which pushes out what is pending.
constexpr char HEX[] = "0123456789abcdef";

// How many bytes the valid UTF-8 sequence at `bytes` takes (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when none starts there.
std::size_t sequence_length(const unsigned char* bytes, std::size_t left) {
    const unsigned char c = bytes[0];
    // The test against left comes before the read, so a sequence cut off by the end of the text
    // counts as invalid and nothing behind the text is touched.
    const auto continues = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return k < left && bytes[k] >= low && bytes[k] <= high;
    };
    if (c < 0x80)
        return 1;
    // C0 and C1 are left out because they could only lead overlong forms of ASCII; they fall
    // through to the final 0.
    if (c >= 0xC2 && c <= 0xDF)
        return continues(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // Only the second byte needs a narrower range. After E0 a byte below A0 would be an
        // overlong form, and after ED a byte above 9F would be a surrogate: ED A0 80, which is
        // U+D800, gives 0.
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return continues(1, low, high) && continues(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // The same narrowing for four bytes: F0 needs at least 90 to be no overlong form, and F4
        // at most 8F, since F4 8F BF BF is U+10FFFF, the last code point.
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

// Takes six bytes for a code of up to four hex digits; the callers here pass nothing above 0x2029,
// so no surrogate pair is needed.
char* put_escape(char* out, unsigned code) {
    out = put(out, "\\u");
    return put_hex(out, code, 4);
}

// Indexed by the numeric value of link_kind, so the entries must stay in the order of its
// enumerators.
const char* const LINK_FIELDS[] = {"previous_cabinet", "previous_disk", "next_cabinet", "next_disk"};
// Indexed by the numeric value of section_kind in the same way.
const char* const SECTION_NAMES[] = {"folders", "files", "blocks"};

}  // namespace

namespace {

// The bytes that stand as they are in a JSON string: printable ASCII but '"' and '\\'.
struct plain_bytes {
    bool bytes[256];
    constexpr plain_bytes() : bytes() {
        // Controls, DEL and all bytes from 0x80 up keep the false they were initialized with, so
        // the fast loop in put_json_text stops at each of them.
        for (int c = 0x20; c < 0x7F; ++c)
            bytes[c] = c != '"' && c != '\\';
    }
};
constexpr plain_bytes PLAIN;

}  // namespace

char* put_json_text(char* out, const unsigned char* bytes, std::size_t size, bool& lossy) {
    std::size_t k = 0;
    while (k < size) {
        while (PLAIN.bytes[bytes[k]]) {  // a run of bytes that stand as they are
            *out++ = static_cast<char>(bytes[k]);
            // The table lookup has no bound of its own: k is below size on entry, and this test
            // returns before the byte behind the text could be read.
            if (++k == size)
                return out;
        }
        const unsigned char c = bytes[k];
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
            ++k;
            continue;
        }
        if (c < 0x80) {  // the C0 controls and DEL
            out = put_escape(out, c);
            ++k;
            continue;
        }
        const std::size_t n = sequence_length(bytes + k, size - k);
        if (n == 0) {
            lossy = true;
            out = put(out, "\xEF\xBF\xBD");  // U+FFFD
            // Only one byte is skipped, so reading picks up again at the next valid character: E2
            // 82 41 gives two replacement characters and then A.
            ++k;
            continue;
        }
        // There is a second byte here: ASCII was handled above, so a nonzero n is at least 2.
        const unsigned second = bytes[k + 1];
        if (c == 0xC2 && second <= 0x9F) {  // the C1 controls
            out = put_escape(out, second);
        } else if (c == 0xE2 && second == 0x80 && (bytes[k + 2] == 0xA8 || bytes[k + 2] == 0xA9)) {
            // JSON allows these two unescaped, but a reader that splits lines at Unicode
            // separators would cut the record in two.
            out = put_escape(out, bytes[k + 2] == 0xA8 ? 0x2028 : 0x2029);  // line and paragraph separators
        } else {
            std::memcpy(out, bytes + k, n);
            out += n;
        }
        k += n;
    }
    return out;
}

namespace {

// A record's position, written once in decimal: the positions of its fields, a few bytes after it,
// are written from its digits, the last of them counted up.
struct decimal_base {
    std::int64_t value = -1;
    // While this is 0, value and digits must not be used to build a position.
    int size = 0;  // 0: every position written in full
    char digits[20] = {};
};

// A negative position leaves size at 0, which sends put_position down its slow path. The largest
// 64-bit signed value has 19 digits, so the 20 bytes suffice.
decimal_base decimal_of(std::int64_t value) {
    decimal_base base;
    if (value < 0)
        return base;
    base.value = value;
    base.size = static_cast<int>(put_unsigned(base.digits, static_cast<std::uint64_t>(value)) - base.digits);
    return base;
}

// Every record is written into a buffer with far more room behind it than it takes, so these
// writes may run a few bytes past what they return.
char* put_position_counted(char* out, const decimal_base& base, std::int64_t at);

[[gnu::always_inline]] inline char* put_position(char* out, const decimal_base& base, std::int64_t at) {
    const std::int64_t step = at - base.value;
    // The size test also keeps out the empty base, whose value of -1 would otherwise give a
    // plausible small step.
    if (base.size >= 2 && step >= 0 && step < 100) {
        const char* last = base.digits + base.size - 2;
        // Adds the step to the last two digits alone. With base 1234 and at 1250 the step is 16,
        // 34 + 16 is 50, and the result is 1250; with base 1290 the sum is 106, and the carry is
        // left to put_position_counted.
        const unsigned two = static_cast<unsigned>(last[0] - '0') * 10 + static_cast<unsigned>(last[1] - '0') +
                             static_cast<unsigned>(step);
        if (two < 100) {  // no carry past the last two digits: nearly every field
            // Copies all 20 bytes whatever the number's length, as a copy of fixed size is cheap.
            // The bytes behind base.size are leftovers that the next write covers, which is why
            // the buffer needs spare room there.
            std::memcpy(out, base.digits, sizeof base.digits);
            std::memcpy(out + base.size - 2, DIGIT_PAIRS + std::size_t(2) * two, 2);
            return out + base.size;
        }
    }
    return put_position_counted(out, base, at);
}

char* put_position_counted(char* out, const decimal_base& base, std::int64_t at) {
    const std::int64_t step = at - base.value;
    // Anything but a small step forward from a known base is formatted from scratch, negative
    // positions included.
    if (base.size == 0 || step < 0 || step > 99)
        return put_signed(out, at);
    std::memcpy(out, base.digits, sizeof base.digits);
    unsigned carry = static_cast<unsigned>(step);
    // Adds from the last digit leftwards until nothing is carried. For 1290 and a step of 16, the
    // 0 becomes 6 with carry 1, the 9 becomes 0 with carry 1, the 2 becomes 3, giving 1306.
    for (int k = base.size - 1; carry != 0; --k) {
        // The carry has run out of digits, so the number is written anew from out, over the digits
        // already changed.
        if (k < 0)
            return put_signed(out, at);  // one digit more (999 + 1)
        const unsigned digit = static_cast<unsigned>(out[k] - '0') + carry;
        out[k] = static_cast<char>('0' + digit % 10);
        carry = digit / 10;
    }
    return out + base.size;
}

// A value below 100 (else in full), and one in two digits at least, as %02u shows it.
char* put_small(char* out, unsigned value) {
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100) {
        std::memcpy(out, DIGIT_PAIRS + std::size_t(2) * value, 2);
        return out + 2;
    }
    return put_unsigned(out, value);
}

// For the parts of the iso strings, where 5 has to appear as 05.
char* put_two_digits(char* out, unsigned value) {
    if (value < 100) {
        std::memcpy(out, DIGIT_PAIRS + std::size_t(2) * value, 2);
        return out + 2;
    }
    return put_unsigned(out, value);
}

// An entry's first keys: {"type":"T","offset":P,"index":I,"at":P,"size": (its size follows).
template <std::size_t N>
char* put_entry(char* out, const char (&opening)[N], const decimal_base& base, std::int64_t offset,
                std::uint64_t index) {
    // The opening must end right before the value of "offset". The same position is then written
    // again as "at", the key that fields and names use too.
    out = put(out, opening);
    out = put_position(out, base, offset);
    out = put(out, ",\"index\":");
    out = put_unsigned(out, index);
    out = put(out, ",\"at\":");
    out = put_position(out, base, offset);
    return put(out, ",\"size\":");
}

// ,"key":{"at":..,"size":..,"raw":.. (left open for the field's meaning)
template <std::size_t N>
char* put_field(char* out, const char (&key)[N], const field& f, const decimal_base& base) {
    out = put(out, ",\"");
    out = put(out, key);
    out = put(out, "\":{\"at\":");
    // field_of sets the position to -1 for a field that reaches past the end of the input; such a
    // field has no place to point to, though its raw value is still written.
    out = f.at < 0 ? put(out, "null") : put_position(out, base, f.at);
    out = put(out, ",\"size\":");
    *out++ = static_cast<char>('0' + f.size);  // 1, 2 or 4
    out = put(out, ",\"raw\":");
    // The object stays open so that callers can add keys such as "position" or "names"; each of
    // them must write the closing brace itself.
    return put_unsigned(out, f.raw);
}

// The two hex digits of each byte.
struct hex_pairs {
    char digits[512];
    constexpr hex_pairs() : digits() {
        for (int k = 0; k < 256; ++k) {
            digits[std::size_t(2) * std::size_t(k)] = HEX[k >> 4];
            digits[std::size_t(2) * std::size_t(k) + 1] = HEX[k & 0xF];
        }
    }
};
constexpr hex_pairs HEX_PAIRS;

char* put_hex_bytes(char* out, const unsigned char* bytes, std::size_t size) {
    *out++ = '"';
    for (std::size_t k = 0; k < size; ++k) {
        std::memcpy(out, HEX_PAIRS.digits + std::size_t(2) * bytes[k], 2);
        out += 2;
    }
    *out++ = '"';
    return out;
}

char* put_json_string(char* out, const unsigned char* bytes, std::size_t size, bool& lossy) {
    *out++ = '"';
    out = put_json_text(out, bytes, size, lossy);
    *out++ = '"';
    return out;
}

// Names of bits quoted for a JSON list, each with its comma, padded to 24 bytes to be copied whole.
template <std::size_t N>
struct quoted_names {
    // The comma and the two quotes leave 21 bytes for a name. The tables are built as constants,
    // so a longer name would stop the build instead of overrunning.
    unsigned bits[N];
    char text[N][24];
    std::size_t size[N];
    constexpr explicit quoted_names(const bit_name (&from)[N]) : bits(), text(), size() {
        for (std::size_t k = 0; k < N; ++k) {
            bits[k] = from[k].bit;
            std::size_t n = 0;
            text[k][n++] = ',';
            text[k][n++] = '"';
            for (const char* c = from[k].name; *c != '\0'; ++c)
                text[k][n++] = *c;
            text[k][n++] = '"';
            size[k] = n;
        }
    }
};
constexpr quoted_names<std::size(FLAG_NAMES)> FLAG_LIST(FLAG_NAMES);
constexpr quoted_names<std::size(ATTRIBUTE_NAMES)> ATTRIBUTE_LIST(ATTRIBUTE_NAMES);

// The names of the bits set in `value`, as a JSON list.
template <std::size_t N>
char* put_list(char* out, std::uint64_t value, const quoted_names<N>& names) {
    out = put(out, ",\"names\":[");
    char* const first = out;
    for (std::size_t k = 0; k < N; ++k)
        if ((value & names.bits[k]) != 0) {
            // Copies the full 24 bytes but moves on only by the used size; the next name or the
            // closing bracket overwrites the padding.
            std::memcpy(out, names.text[k], sizeof names.text[k]);
            out += names.size[k];
        }
    if (out != first) {  // the first name's comma goes
        // Moves the list one byte left over its leading comma: ,"a","b" becomes "a","b". The
        // ranges overlap, hence memmove. With no bit set nothing is moved and the list is [].
        std::memmove(first, first + 1, static_cast<std::size_t>(out - first - 1));
        --out;
    }
    *out++ = ']';
    return out;
}

// A name takes at most 64 + 2 * 1023 + 2 * 6 * 1023 + 2 * 1023 bytes: records with one name fit in
// the room every record starts with.
char* put_name(char* out, const name_field& name, const decimal_base& base = decimal_base{}) {
    out = put(out, "{\"at\":");
    out = put_position(out, base, name.at);
    out = put(out, ",\"size\":");
    out = put_unsigned(out, name.size);
    out = put(out, ",\"hex\":");
    out = put_hex_bytes(out, name.bytes, name.size);
    out = put(out, ",\"text\":");
    bool lossy = false;
    // Remembered so that the escaped text can be copied for "shown" when both are the same.
    const char* const text = out;
    out = put_json_string(out, name.bytes, name.size, lossy);
    const std::size_t text_size = static_cast<std::size_t>(out - text);
    const auto* shown = reinterpret_cast<const unsigned char*>(name.shown);
    // Compares pointers, not contents: read_name leaves shown on the name's own bytes, and
    // list_files points it at a second buffer only for names with the UTF-8 attribute. That buffer
    // must end in a NUL for strlen.
    const bool same = name.shown == reinterpret_cast<const char*>(name.bytes);  // no folding
    const std::size_t shown_size = same ? name.size : std::strlen(name.shown);
    out = put(out, ",\"shown\":");
    if (same) {
        std::memmove(out, text, text_size);  // the same bytes, the same text
        out += text_size;
    } else {
        // From here lossy speaks of the shown form alone. The name bytes C1 81 are invalid as text
        // but fold to A, so "shown_hex" is not written for them. In the branch above, the result
        // for the text holds for both and is kept.
        lossy = false;
        out = put_json_string(out, shown, shown_size, lossy);
    }
    if (lossy) {
        // The shown text is not valid UTF-8 (a name of high bytes without the UTF-8 attribute, or
        // the rest of a name whose folding failed): its exact bytes too.
        out = put(out, ",\"shown_hex\":");
        out = put_hex_bytes(out, shown, shown_size);
    }
    out = put(out, ",\"field_size\":");
    out = put_signed(out, name.field_size);
    *out++ = '}';
    return out;
}

}  // namespace

void json_listing::begin_run(output_state& output) {
    if (stream_ == nullptr) {
        // Shares the caller's state, so a write error recorded by push is seen there; with a
        // stream of its own the error stays in own_.
        output_ = &output;
    } else {
        own_.stream = stream_;
        own_.terminal = is_terminal(stream_);
        output_ = &own_;
    }
    at_terminal_ = output_->terminal;
}

void json_listing::push() {
    // Also called in the middle of a record by make_room, so a long record may reach the stream in
    // several pieces.
    const std::size_t size = static_cast<std::size_t>(out_ - buffer_);
    // An unbuffered stream fails in this very write: its reason is kept for the report at exit,
    // as a flush's would be.
    if (size != 0 && std::fwrite(buffer_, 1, size, output_->stream) != size && output_->first_error == 0)
        output_->first_error = errno;
    // The buffer is emptied even after a failed write; otherwise the following records would run
    // out of room.
    out_ = buffer_;
}

void json_listing::make_room(std::size_t n) {
    // Ensures n bytes only if n is at most BUFFER_SIZE, since emptying the buffer is all it can
    // do. It may reset out_, so a pointer copied from out_ before the call is no longer valid.
    if (static_cast<std::size_t>(buffer_ + BUFFER_SIZE - out_) < n)
        push();
}

void json_listing::end_record() {
    *out_++ = '\n';
    // On return fewer than PUSH_SIZE bytes are pending, which leaves the rest of the buffer for
    // the next record. The members that never call make_room depend on that. At a terminal each
    // record goes to the stream at once.
    if (at_terminal_ || static_cast<std::size_t>(out_ - buffer_) >= PUSH_SIZE)
        push();
}

void json_listing::put_literal(const char* text) {
    // The text goes out unescaped, so it must already be valid JSON.
    const std::size_t size = std::strlen(text);
    make_room(size);
    out_ = put_text(out_, text, size);
}

void json_listing::put_string(const unsigned char* bytes, std::size_t size) {
    // In pieces of at most 1024 bytes, so that a path of any length fits; a piece ends only at a
    // character's end.
    make_room(1);
    *out_++ = '"';
    // Needed by put_json_text but not passed on; for the path, "path_hex" carries the exact bytes.
    bool lossy = false;
    std::size_t k = 0;
    while (k < size) {
        std::size_t n = size - k < 1024 ? size - k : 1024;
        // Backs up while the next piece would start with a continuation byte. If bytes 1023 and
        // 1024 form one character, n drops from 1024 to 1023 and the pair opens the next piece.
        // The limit n > 1 keeps the loop advancing through a long run of stray continuation bytes.
        while (k + n < size && n > 1 && (bytes[k + n] & 0xC0) == 0x80)
            --n;
        // Six bytes for each input byte is the most put_json_text can write.
        make_room(6 * n + 1);
        out_ = put_json_text(out_, bytes + k, n, lossy);
        k += n;
    }
    make_room(1);
    *out_++ = '"';
}

void json_listing::put_hex_string(const unsigned char* bytes, std::size_t size) {
    make_room(1);
    *out_++ = '"';
    for (std::size_t k = 0; k < size;) {
        const std::size_t n = size - k < 4096 ? size - k : 4096;  // a path of any length in pieces
        make_room(2 * n + 1);
        // The end is fixed before the loop because k itself moves on, which is also what advances
        // the outer loop.
        for (const std::size_t end = k + n; k < end; ++k) {
            *out_++ = HEX[bytes[k] >> 4];
            *out_++ = HEX[bytes[k] & 0xF];
        }
    }
    make_room(1);
    *out_++ = '"';
}

void json_listing::begin_input(const char* path) {
    // Keeps the pointer, not a copy: the path must stay valid until end_input has returned.
    path_ = path;
    input_written_ = false;
}

void json_listing::input_record(std::int64_t length) {
    // Set here, whoever calls, so that the record appears once for each input even when report had
    // to write it early.
    input_written_ = true;
    make_room(128);
    out_ = put(out_, "{\"type\":\"input\",\"schema\":");
    out_ = put_unsigned(out_, JSON_SCHEMA_VERSION);
    out_ = put(out_, ",\"program\":\"cabdump-json " CABDUMP_VERSION "\",\"path\":");
    const auto* path = reinterpret_cast<const unsigned char*>(path_);
    put_string(path, std::strlen(path_));
    put_literal(",\"path_hex\":");
    put_hex_string(path, std::strlen(path_));
    // The two strings may have used up the room asked for above, so the tail asks again.
    make_room(48);
    out_ = put(out_, ",\"length\":");
    out_ = length < 0 ? put(out_, "null") : put_signed(out_, length);
    *out_++ = '}';
    end_record();
}

void json_listing::examining(const char*, std::int64_t length) {
    input_record(length);
}

void json_listing::end_input(int status) {
    // An input that was never examined still gets its opening record, with a null length, so that
    // the end record has one to belong to.
    if (!input_written_)
        input_record(-1);
    out_ = put(out_, "{\"type\":\"end\",\"status\":");
    out_ = put_unsigned(out_, unsigned(status));
    *out_++ = '}';
    end_record();
    // Leaves nothing pending when the input is finished, whatever PUSH_SIZE would still hold back.
    push();
}

void json_listing::found(std::int64_t position) {
    char* out = out_;
    out = put(out, "{\"type\":\"cabinet\",\"offset\":");
    out = put_signed(out, position);
    *out++ = '}';
    out_ = out;
    end_record();
}

void json_listing::header(const header_record& r) {
    char* out = out_;
    const decimal_base base = decimal_of(r.base);
    out = put(out, "{\"type\":\"header\",\"offset\":");
    out = put_signed(out, r.base);
    out = put(out, ",\"at\":");
    out = put_signed(out, r.base);
    out = put(out, ",\"size\":36,\"signature\":{\"at\":");
    out = r.signature_at < 0 ? put(out, "null") : put_signed(out, r.signature_at);
    out = put(out, ",\"size\":4,\"hex\":");
    bool lossy = false;
    out = put_hex_bytes(out, r.signature, 4);
    out = put(out, ",\"text\":");
    out = put_json_string(out, r.signature, 4, lossy);
    std::size_t shown = 0;  // as the text listing shows it: up to its first NUL
    while (shown < 4 && r.signature[shown] != 0)
        ++shown;
    out = put(out, ",\"shown\":");
    out = put_json_string(out, r.signature, shown, lossy);
    *out++ = '}';
    out = put_field(out, "cabinet_size", r.cabinet_size, base);
    *out++ = '}';
    out = put_field(out, "files_offset", r.files_offset, base);
    out = put(out, ",\"position\":");
    out = put_signed(out, r.files_position);
    *out++ = '}';
    out = put_field(out, "version_minor", r.version_minor, base);
    *out++ = '}';
    out = put_field(out, "version_major", r.version_major, base);
    *out++ = '}';
    // The two raw numbers joined with the major one first, though the minor field is written
    // before it.
    out = put(out, ",\"version\":\"");
    out = put_unsigned(out, r.version_major.raw);
    *out++ = '.';
    out = put_unsigned(out, r.version_minor.raw);
    *out++ = '"';
    out = put_field(out, "folder_count", r.folder_count, base);
    *out++ = '}';
    out = put_field(out, "file_count", r.file_count, base);
    *out++ = '}';
    out = put_field(out, "flags", r.flags, base);
    out = put_list(out, r.flags.raw, FLAG_LIST);
    out = put(out, "}");
    out = put_field(out, "set_id", r.set_id, base);
    *out++ = '}';
    out = put_field(out, "set_index", r.set_index, base);
    // One brace closes the last field, the other the record.
    out = put(out, "}}");
    out_ = out;
    end_record();
}

void json_listing::listing_finding(finding kind, std::int64_t at) {
    char* out = out_;
    const char* line = finding_line(kind);
    const bool error = is_error(kind);
    // The text of finding_line must start with exactly the prefix that is_error implies, since the
    // cut is by length and not by comparison.
    const char* message = line + (error ? 7 : 9);  // behind "ERROR: " or "WARNING: "
    std::size_t size = std::strlen(message);
    // The line end belongs to the text listing; inside a JSON string a raw one would be invalid.
    if (size > 0 && message[size - 1] == '\n')
        --size;
    out = error ? put(out, "{\"type\":\"error\",\"at\":") : put(out, "{\"type\":\"warning\",\"at\":");
    out = at < 0 ? put(out, "null") : put_signed(out, at);
    out = put(out, ",\"message\":\"");
    // Copied without escaping, so the finding texts must contain no quote, backslash or control
    // character.
    out = put_text(out, message, size);
    out = put(out, "\"}");
    out_ = out;
    end_record();
}

void json_listing::reserve(const reserve_record& r) {
    char* out = out_;
    // If this first field has no position, the base is empty and the others are written in full.
    const decimal_base base = decimal_of(r.header_reserve.at);
    out = put(out, "{\"type\":\"reserve\",\"present\":");
    out = r.present ? put(out, "true") : put(out, "false");
    out = put_field(out, "header_reserve", r.header_reserve, base);
    *out++ = '}';
    out = put_field(out, "folder_reserve", r.folder_reserve, base);
    *out++ = '}';
    out = put_field(out, "datablock_reserve", r.datablock_reserve, base);
    out = put(out, "}}");
    out_ = out;
    end_record();
}

void json_listing::reserved_area(const reserved_area_record& r) {
    char* out = out_;
    out = r.kind == area_kind::header ? put(out, "{\"type\":\"reserved_area\",\"kind\":\"header\",\"at\":")
                                       : put(out, "{\"type\":\"reserved_area\",\"kind\":\"folder\",\"at\":");
    out = put_signed(out, r.at);
    out = put(out, ",\"size\":");
    out = put_unsigned(out, r.size);
    // The index is meaningful only for a folder's area, where list_folders fills it in.
    if (r.kind == area_kind::folder) {
        out = put(out, ",\"folder\":");
        out = put_unsigned(out, r.folder);
    }
    *out++ = '}';
    out_ = out;
    end_record();
}

void json_listing::link(link_kind kind, const name_field& name) {
    char* out = out_;
    out = put(out, "{\"type\":\"link\",\"field\":\"");
    const char* field_name = LINK_FIELDS[static_cast<int>(kind)];
    out = put_text(out, field_name, std::strlen(field_name));
    out = put(out, "\",\"name\":");
    // No base is passed, so the position is written in full.
    out = put_name(out, name);
    *out++ = '}';
    out_ = out;
    end_record();
}

void json_listing::section(section_kind kind, std::int64_t at) {
    char* out = out_;
    out = put(out, "{\"type\":\"section\",\"name\":\"");
    const char* name = SECTION_NAMES[static_cast<int>(kind)];
    out = put_text(out, name, std::strlen(name));
    out = put(out, "\",\"at\":");
    out = put_signed(out, at);
    *out++ = '}';
    out_ = out;
    end_record();
}

void json_listing::folder(const folder_record& r) {
    char* out = out_;
    const decimal_base base = decimal_of(r.offset);
    out = put_entry(out, "{\"type\":\"folder\",\"offset\":", base, r.offset, r.index);
    *out++ = '8';
    out = put_field(out, "data_offset", r.data_offset, base);
    out = put(out, ",\"position\":");
    // Counted from the start of the input, while "raw" counts from the cabinet: offset 512 in a
    // cabinet at 1000 gives 1512. list_folders reads the offset as signed for this, so raw
    // 4294967295 gives the base minus 1, and the value may be negative.
    out = put_signed(out, r.data_position);
    *out++ = '}';
    out = put_field(out, "block_count", r.block_count, base);
    *out++ = '}';
    out = put_field(out, "compression", r.compression, base);
    out = put(out, ",\"method\":\"");
    out = put_text(out, r.method, std::strlen(r.method));
    out = put(out, "\"}}");
    out_ = out;
    end_record();
}

void json_listing::file(const file_record& r) {
    char* out = out_;
    const decimal_base base = decimal_of(r.offset);
    out = put_entry(out, "{\"type\":\"file\",\"offset\":", base, r.offset, r.index);
    // The fixed part takes 16 bytes and the name field the rest: a field_size of 6 gives 22.
    out = put_signed(out, 16 + r.name.field_size);
    out = put_field(out, "file_size", r.file_size, base);
    *out++ = '}';
    out = put_field(out, "folder_offset", r.folder_offset, base);
    *out++ = '}';
    out = put_field(out, "folder_index", r.folder_index, base);
    out = put(out, ",\"meaning\":\"");
    out = put_text(out, r.folder_meaning, std::strlen(r.folder_meaning));
    out = put(out, "\"}");
    out = put_field(out, "date", r.date, base);
    out = put(out, ",\"year\":");
    out = put_unsigned(out, unsigned(r.year));
    out = put(out, ",\"month\":");
    // Plain numbers here, two digits in the iso text below: month 3 is 3 and then 03.
    out = put_small(out, unsigned(r.month));
    out = put(out, ",\"day\":");
    out = put_small(out, unsigned(r.day));
    out = put(out, ",\"iso\":\"");
    // The parts are not checked against the calendar: a month and day of 0 appear as -00-00.
    out = put_unsigned(out, unsigned(r.year), 4, '0');
    *out++ = '-';
    out = put_two_digits(out, unsigned(r.month));
    *out++ = '-';
    out = put_two_digits(out, unsigned(r.day));
    out = put(out, "\"}");
    out = put_field(out, "time", r.time, base);
    out = put(out, ",\"hour\":");
    out = put_small(out, unsigned(r.hour));
    out = put(out, ",\"minute\":");
    out = put_small(out, unsigned(r.minute));
    out = put(out, ",\"second\":");
    out = put_small(out, unsigned(r.second));
    out = put(out, ",\"iso\":\"");
    out = put_two_digits(out, unsigned(r.hour));
    *out++ = ':';
    out = put_two_digits(out, unsigned(r.minute));
    *out++ = ':';
    out = put_two_digits(out, unsigned(r.second));
    out = put(out, "\"}");
    out = put_field(out, "attributes", r.attributes, base);
    out = put_list(out, r.attributes.raw, ATTRIBUTE_LIST);
    out = put(out, "},\"name\":");
    // The name follows the fixed part, so its position is usually a short step from the same base.
    out = put_name(out, r.name, base);
    *out++ = '}';
    out_ = out;
    end_record();
}

void json_listing::block(const block_record& r) {
    char* out = out_;
    const decimal_base base = decimal_of(r.offset);
    out = put_entry(out, "{\"type\":\"block\",\"offset\":", base, r.offset, r.index);
    *out++ = '8';
    out = put_field(out, "checksum", r.checksum, base);
    *out++ = '}';
    out = put_field(out, "compressed_size", r.compressed_size, base);
    *out++ = '}';
    out = put_field(out, "uncompressed_size", r.uncompressed_size, base);
    out = put(out, "},\"invalid\":");
    out = r.invalid ? put(out, "true}") : put(out, "false}");
    out_ = out;
    end_record();
}

void json_listing::report(const report_record& r) {
    // A failure before the input was examined would otherwise be reported ahead of the input it
    // concerns. With an empty path no input record is written.
    if (!input_written_ && path_[0] != '\0')
        input_record(-1);
    make_room(64);
    out_ = put(out_, "{\"type\":\"report\",\"at\":");
    out_ = r.at < 0 ? put(out_, "null") : put_signed(out_, r.at);
    const auto* subject = reinterpret_cast<const unsigned char*>(r.subject);
    const auto* reason = reinterpret_cast<const unsigned char*>(r.reason);
    const auto* detail = reinterpret_cast<const unsigned char*>(r.detail);
    put_literal(",\"subject\":");
    put_string(subject, std::strlen(r.subject));
    // The message and the whole line as standard error shows it, each one string.
    put_literal(",\"message\":");
    put_string(reason, std::strlen(r.reason));
    // Takes back the closing quote so that the detail continues the same string. put_string writes
    // that quote after its last make_room, so it is still in the buffer and out_ cannot fall below
    // its start.
    --out_;
    make_room(6 * std::strlen(r.detail) + 1);
    bool lossy = false;
    out_ = put_json_text(out_, detail, std::strlen(r.detail), lossy);
    *out_++ = '"';
    put_literal(",\"text\":");
    put_string(subject, std::strlen(r.subject));
    --out_;
    put_literal(": ");
    // Room for both texts at their longest, plus the closing quote, the brace and the line end
    // that end_record adds.
    make_room(6 * (std::strlen(r.reason) + std::strlen(r.detail)) + 3);
    out_ = put_json_text(out_, reason, std::strlen(r.reason), lossy);
    out_ = put_json_text(out_, detail, std::strlen(r.detail), lossy);
    out_ = put(out_, "\"}");
    end_record();
    push();  // ahead of the report's line on standard error
}
