// The strict JSON parser of the tests.
#include "json_parse.h"

#include <algorithm>
#include <charconv>

namespace {

// Recursive descent over one text. Each reading method starts at at_ and leaves it behind what it
// took. A failure returns false through all callers with nothing tried again, so at_ stays where
// reading stopped. parse chooses by the first byte, and object and array call it again one level
// deeper.
class parser {
public:
    explicit parser(const std::string& text) : text_(text) {}

    std::optional<json_value> document(std::string& error) {
        json_value value;
        blanks();
        // The comma expression skips blanks behind the value before the end is compared, so "1 "
        // passes and "1 2" fails at byte 2. A false from parse has always set error_, so an empty
        // error_ below can only mean leftover text.
        if (!parse(value, 0) || (blanks(), at_ != text_.size())) {
            if (error_.empty())
                error_ = "text after the value";
            // The position is where reading stopped, not where the faulty item began:
            // {"a":1,"a":2} reports its duplicate key at byte 10, behind the second key's closing
            // quote.
            error = error_ + " at byte " + std::to_string(at_);
            return std::nullopt;
        }
        return value;
    }

private:
    // Keeps the first reason given, and returns false so that a caller can report and leave in one
    // statement.
    bool fail(const char* why) {
        if (error_.empty())
            error_ = why;
        return false;
    }

    void blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    bool literal(const char* word) {
        const std::string w = word;
        // compare shortens the range at the end of the text, so "tru" is simply unequal. What
        // follows the word is left to the caller: "truex" passes here and fails in document as
        // text after the value.
        if (text_.compare(at_, w.size(), w) != 0)
            return fail("unknown literal");
        at_ += w.size();
        return true;
    }

    bool parse(json_value& value, int depth) {
        // Bounds the recursion, so a long run of '[' cannot use up the stack. The outermost value
        // has depth 0: a number inside 64 arrays is accepted, inside 65 it is not.
        if (depth > 64)
            return fail("nested too deep");
        if (at_ >= text_.size())
            return fail("end of text where a value should be");
        const char c = text_[at_];
        if (c == '{')
            return object(value, depth);
        if (c == '[')
            return array(value, depth);
        if (c == '"') {
            value.type = json_value::kind::string;
            return string(value.text);
        }
        if (c == 't' || c == 'f') {
            value.type = json_value::kind::boolean;
            value.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            value.type = json_value::kind::null;
            return literal("null");
        }
        // Any other first byte lands here, so the ']' in "[1,]" is refused by number as "not a
        // value"; that is how a trailing comma fails.
        value.type = json_value::kind::number;
        return number(value.text);
    }

    bool object(json_value& value, int depth) {
        value.type = json_value::kind::object;
        ++at_;
        blanks();
        // The empty object is taken before the loop, because inside it a key must follow: '}'
        // right after a comma is an error.
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return true;
        }
        while (true) {
            blanks();
            if (at_ >= text_.size() || text_[at_] != '"')
                return fail("a key must be a string");
            std::string key;
            if (!string(key))
                return false;
            if (std::any_of(value.members.begin(), value.members.end(), [&](const auto& m) { return m.first == key; }))
                return fail("duplicate key");
            blanks();
            if (at_ >= text_.size() || text_[at_] != ':')
                return fail("':' expected");
            ++at_;
            blanks();
            json_value member;
            if (!parse(member, depth + 1))
                return false;
            value.members.push_back(json_member{std::move(key), std::move(member)});
            blanks();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == '}') {
                ++at_;
                return true;
            }
            return fail("',' or '}' expected");
        }
    }

    bool array(json_value& value, int depth) {
        value.type = json_value::kind::array;
        ++at_;
        blanks();
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return true;
        }
        while (true) {
            blanks();
            json_value item;
            if (!parse(item, depth + 1))
                return false;
            value.items.push_back(std::move(item));
            blanks();
            if (at_ < text_.size() && text_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < text_.size() && text_[at_] == ']') {
                ++at_;
                return true;
            }
            return fail("',' or ']' expected");
        }
    }

    bool digits() {
        const std::size_t from = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
            ++at_;
        return at_ > from;
    }

    // Checks the grammar only and keeps the number as written, so no precision is lost here;
    // whole_number converts it on request. The caller must have made sure that at_ is inside the
    // text.
    bool number(std::string& out) {
        const std::size_t from = at_;
        if (text_[at_] == '-')
            ++at_;
        if (at_ < text_.size() && text_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return fail("not a value");
        }
        if (at_ < text_.size() && text_[at_] == '.') {
            ++at_;
            if (!digits())
                return fail("digits expected after '.'");
        }
        if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
            ++at_;
            if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-'))
                ++at_;
            if (!digits())
                return fail("digits expected in the exponent");
        }
        // digits takes every digit it can, so one can only be left here after a lone zero, as in
        // "01" or "-012".
        if (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9')
            return fail("leading zero");
        out = text_.substr(from, at_ - from);
        return true;
    }

    static void encode(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | code >> 6);
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | code >> 12);
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | code >> 18);
            out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool hex4(std::uint32_t& code) {
        // Checked once for all four digits, so the loop can index without a test of its own.
        if (at_ + 4 > text_.size())
            return fail("short \\u escape");
        code = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[at_++];
            const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (v < 0)
                return fail("bad hex digit in \\u escape");
            code = code << 4 | static_cast<std::uint32_t>(v);
        }
        return true;
    }

    // A valid UTF-8 sequence at at_ (RFC 3629), copied to `out`.
    bool utf8(std::string& out) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text_[k]); };
        const unsigned char c = byte(at_);
        std::size_t n = 0;
        // Bounds for the second byte only; later ones range over 80 to BF. The narrower bounds
        // refuse overlong forms (after E0 and F0), surrogates (after ED) and code points above
        // 10FFFF (after F4). C0 and C1 could only start overlong forms, so they are not accepted
        // as first bytes.
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF)
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        else
            return fail("invalid UTF-8 in a string");
        if (at_ + n > text_.size())
            return fail("UTF-8 sequence cut short");
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char b = byte(at_ + k);
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF))
                return fail("invalid UTF-8 in a string");
        }
        out.append(text_, at_, n);
        at_ += n;
        return true;
    }

    // Appends the decoded text to out, so the caller passes an empty string. at_ must be on the
    // opening quote, and ends behind the closing one.
    bool string(std::string& out) {
        ++at_;  // the opening quote
        while (true) {
            if (at_ >= text_.size())
                return fail("string not closed");
            // Unsigned, because where char is signed a byte of 80 or above would be negative and
            // be taken for a control character.
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20)
                return fail("control character in a string");
            if (c >= 0x80) {
                if (!utf8(out))
                    return false;
                continue;
            }
            if (c != '\\') {
                out += static_cast<char>(c);
                ++at_;
                continue;
            }
            if (++at_ >= text_.size())
                return fail("escape cut short");
            const char e = text_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint32_t code = 0;
                if (!hex4(code))
                    return false;
                // A valid pair takes its low half further down, so a low surrogate met here has no
                // high one before it.
                if (code >= 0xDC00 && code <= 0xDFFF)
                    return fail("lone low surrogate");
                if (code >= 0xD800 && code <= 0xDBFF) {
                    std::uint32_t low = 0;
                    // hex4 leaves at_ at most at the end of the text, where compare sees an empty
                    // range and reports a difference rather than throwing.
                    if (text_.compare(at_, 2, "\\u") != 0)
                        return fail("lone high surrogate");
                    at_ += 2;
                    if (!hex4(low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail("high surrogate without its low one");
                    // Each half carries 10 bits: D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600,
                    // all in hex. The largest pair gives 10FFFF, which still fits the four-byte
                    // form.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                encode(out, code);
                break;
            }
            default: return fail("unknown escape");
            }
        }
    }

    // A reference, not a copy: the text must outlive the parser. In parse_json the parser is a
    // temporary that is gone before the call returns.
    const std::string& text_;
    std::size_t at_ = 0;
    std::string error_;
};

}  // namespace

// Null when the key is absent, and also for parsed values that are not objects, as only object
// fills members. The pointer goes into members, so it ends with this value or a change to that
// list.
const json_value* json_value::get(const std::string& key) const {
    for (const auto& member : members)
        if (member.first == key)
            return &member.second;
    return nullptr;
}

namespace {

// A number written as an integer of type T, all of its text read.
template <typename T>
std::optional<T> whole_number(const json_value& value) {
    T number = 0;
    if (value.type != json_value::kind::number)
        return std::nullopt;
    const char* end = value.text.data() + value.text.size();
    // from_chars stops at the first character that is not part of an integer, so "1.0" and "1e3"
    // fail the end check although their values are whole. Out-of-range numbers set error, and so
    // does a minus sign when T is unsigned, even in "-0".
    const auto [stop, error] = std::from_chars(value.text.data(), end, number);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return number;
}

}  // namespace

std::optional<std::int64_t> json_value::integer() const {
    return whole_number<std::int64_t>(*this);
}

// Covers the upper half that integer cannot: 9223372036854775808 is a value here and nothing
// there.
std::optional<std::uint64_t> json_value::unsigned_integer() const {
    return whole_number<std::uint64_t>(*this);
}

// error is written only on failure; after a success it still holds what the caller had in it.
std::optional<json_value> parse_json(const std::string& text, std::string& error) {
    return parser(text).document(error);
}

// Looks for control characters: those below 0x20, DEL, U+0080 to U+009F as C2 80 to C2 9F, and the
// line and paragraph separators U+2028 and U+2029 as E2 80 A8 and E2 80 A9. Tab and newline count
// too, so the line must come without its line end.
bool acts_at_terminal(const std::string& line) {
    for (std::size_t k = 0; k < line.size(); ++k) {
        const unsigned char c = static_cast<unsigned char>(line[k]);
        // Past the end the byte reads as 0, which lies outside the ranges tested for it, so a
        // sequence cut off by the end of the line does not match.
        const unsigned char next = k + 1 < line.size() ? static_cast<unsigned char>(line[k + 1]) : 0;
        const unsigned char third = k + 2 < line.size() ? static_cast<unsigned char>(line[k + 2]) : 0;
        if (c < 0x20 || c == 0x7F || (c == 0xC2 && next >= 0x80 && next <= 0x9F) ||
            (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)))
            return true;
    }
    return false;
}
