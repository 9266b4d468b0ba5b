// Renders cabdump-json's records as cabdump's text, with printf and the formats of the listing.
#include "render_text.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace {

// A record that lacks what it must have: the rendering stops with this.
struct bad_record : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A missing key throws, but a key whose value is JSON null is returned like any other value, so
// callers that allow null test for it themselves. The reference points into the parsed record and
// lasts no longer than it.
const json_value& member(const json_value& object, const char* key) {
    const json_value* value = object.get(key);
    if (value == nullptr)
        throw bad_record(std::string("no \"") + key + "\"");
    return *value;
}

// Fails with one message for a missing key, through member(), and with another for a value of the
// wrong kind, so the error tells which it was.
std::int64_t integer(const json_value& object, const char* key) {
    const auto value = member(object, key).integer();
    if (!value)
        throw bad_record(std::string("\"") + key + "\" is no integer");
    return *value;
}

// A field's raw value, after checking the field's shape.
std::uint64_t raw(const json_value& object, const char* key) {
    // A field must be an object with an integer "size" and an "at" that is an integer or null.
    // Leaving "at" out is an error too, since member() throws before is_null() is asked.
    const json_value& field = member(object, key);
    if (field.type != json_value::kind::object || !member(field, "size").integer() ||
        !(member(field, "at").is_null() || member(field, "at").integer()))
        throw bad_record(std::string("\"") + key + "\" is no field");
    // The number is returned unsigned to match the PRIu64 and PRIx64 conversions that render()
    // passes it to. Handing it to a PRId64 conversion would break the format check.
    const auto value = member(field, "raw").unsigned_integer();
    if (!value)
        throw bad_record(std::string("\"") + key + "\" has no raw value");
    return *value;
}

// Returns a reference into the record instead of a copy, so the record must outlive the use of the
// result.
const std::string& text(const json_value& object, const char* key) {
    const json_value& value = member(object, key);
    if (value.type != json_value::kind::string)
        throw bad_record(std::string("\"") + key + "\" is no string");
    return value.text;
}

// The result can hold any byte values, zero included, so it is a byte string and need not be
// readable text.
std::string hex_bytes(const json_value& object, const char* key) {
    std::string bytes;
    if (!from_hex(text(object, key), bytes))
        throw bad_record(std::string("\"") + key + "\" is no hex");
    return bytes;
}

// The bytes a name shows: its shown text, or their exact bytes where that is not valid UTF-8.
std::string shown(const json_value& name) {
    // The presence of "shown_hex" decides, not its value: if it is there but is no string, text()
    // throws and "shown" is not tried.
    return name.get("shown_hex") != nullptr ? hex_bytes(name, "shown_hex") : text(name, "shown");
}

// The attribute has the compiler check the arguments against the pattern: parameter 1 is the
// pattern and the values start at 2. It stands on a declaration of its own because GCC refuses it
// in this place on a definition.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char buffer[4096];
    va_list arguments;
    va_start(arguments, pattern);
    const int size = std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
    va_end(arguments);
    return std::string(buffer, static_cast<std::size_t>(size));
}

// Puts the separator before or after the names instead of strictly between them. With a space and
// the names A and B, `before` gives " A B" and otherwise the result is "A B ". No names give an
// empty string. The trailing form leaves the separator out after "UTF-8".
std::string names(const json_value& field, const char* between, bool before) {
    std::string out;
    for (const json_value& name : member(field, "names").items) {
        if (before)
            out += between;
        out += name.text;
        if (!before && name.text != "UTF-8")
            out += between;
    }
    return out;
}

// Picks the output by the record's type and appends it, so the records must come in the order of
// the listing. A bad_record can be thrown after part of a record has been appended, so `result` is
// not to be used as a full listing after a failure.
void render(const json_value& r, rendered_text& result) {
    const std::string& type = text(r, "type");
    std::string& out = result.out;
    if (type == "input") {
        out += "cabdump 0.1.0 - Microsoft Cabinet structure lister\n";
        // A null length leaves out the "Examining file" line, but the key itself must be present.
        if (!member(r, "length").is_null())
            out += "Examining file \"" + hex_bytes(r, "path_hex") + format("\" (%" PRId64 " bytes)...\n", integer(r, "length"));
    } else if (type == "cabinet") {
        out += format("Found cabinet header at offset %" PRId64 "\n", integer(r, "offset"));
    } else if (type == "header") {
        // The signature is printed with %4.4s, which shows at most four bytes and pads a shorter
        // string on the left. A zero byte ends it early, because it is passed as a C string.
        const std::string signature = hex_bytes(member(r, "signature"), "hex");
        // The record gives the version twice, as text and as two raw numbers, and both must agree:
        // major 1 and minor 3 require "1.3".
        if (text(r, "version") != format("%" PRIu64 ".%" PRIu64, raw(r, "version_major"), raw(r, "version_minor")))
            throw bad_record("the version differs from its bytes");
        // The flag names follow the number directly and bring their own leading spaces, so flags
        // of 4 with one name A print as "0x0004 A", and without names nothing follows the digits.
        // The offset of the files is the record's "position", not its raw value.
        out += format("\n*** HEADER SECTION ***\n\nCabinet signature      = '%4.4s'\nCabinet size           = %" PRIu64
                      " bytes\nOffset of files        = %" PRId64 "\nCabinet format version = %" PRIu64 ".%" PRIu64
                      "\nNumber of folders      = %" PRIu64 "\nNumber of files        = %" PRIu64
                      "\nHeader flags           = 0x%04" PRIx64 "%s\nSet ID                 = %" PRIu64
                      "\nCabinet set index      = %" PRIu64 "\n",
                      signature.c_str(), raw(r, "cabinet_size"), integer(member(r, "files_offset"), "position"),
                      raw(r, "version_major"), raw(r, "version_minor"), raw(r, "folder_count"), raw(r, "file_count"),
                      raw(r, "flags"), names(member(r, "flags"), " ", true).c_str(), raw(r, "set_id"),
                      raw(r, "set_index"));
    } else if (type == "error" || type == "warning") {
        const std::string& message = text(r, "message");
        out += (type == "error" ? "ERROR: " : "WARNING: ") + message;
        if (message != "invalid UTF filename")  // ended by the entry's leading empty line
            out += "\n";
    } else if (type == "reserve") {
        out += format("Reserved header space  = %" PRIu64 "\nReserved folder space  = %" PRIu64
                      "\nReserved datablk space = %" PRIu64 "\n",
                      raw(r, "header_reserve"), raw(r, "folder_reserve"), raw(r, "datablock_reserve"));
    } else if (type == "reserved_area") {
        out += format("[Reserved %s: offset %" PRId64 ", size %" PRId64 "]\n", text(r, "kind").c_str(), integer(r, "at"),
                      integer(r, "size"));
    } else if (type == "link") {
        const std::string& field = text(r, "field");
        const char* label = field == "previous_cabinet" ? "Previous cabinet file  = "
                          : field == "previous_disk"    ? "Previous disk name     = "
                          : field == "next_cabinet"     ? "Next cabinet file      = "
                          : field == "next_disk"        ? "Next disk name         = " : nullptr;
        // This test must come before the concatenation, since adding a null char pointer to a
        // std::string is undefined.
        if (label == nullptr)
            throw bad_record("unknown link field");
        out += label + shown(member(r, "name")) + "\n";
    } else if (type == "section") {
        // The folders and files headings end without an empty line because the folder and file
        // entries begin with one. Block lines do not, so the datablocks heading supplies it.
        const std::string& name = text(r, "name");
        if (name == "folders")
            out += "\n*** FOLDERS SECTION ***\n";
        else if (name == "files")
            out += "\n*** FILES SECTION ***\n";
        else if (name == "blocks")
            out += "\n*** DATABLOCKS SECTION ***\n*** Note: offset is BLOCK offset. Add 8 for DATA offset! ***\n\n";
        else
            throw bad_record("unknown section");
    } else if (type == "folder") {
        out += format("\n[New folder at offset %" PRId64 "]\nOffset of folder       = %" PRId64
                      "\nNum. blocks in folder  = %" PRIu64 "\nCompression type       = 0x%04" PRIx64 " [%s]\n",
                      integer(r, "offset"), integer(member(r, "data_offset"), "position"), raw(r, "block_count"),
                      raw(r, "compression"), text(member(r, "compression"), "method").c_str());
    } else if (type == "file") {
        const json_value& date = member(r, "date");
        const json_value& time = member(r, "time");
        // The ISO strings are rebuilt from the numeric parts with zero padding and compared: year
        // 1997, month 3, day 5 must read "1997-03-05". This runs before anything is appended, so a
        // mismatch leaves no half entry behind.
        if (text(date, "iso") != format("%04" PRId64 "-%02" PRId64 "-%02" PRId64, integer(date, "year"),
                                        integer(date, "month"), integer(date, "day")) ||
            text(time, "iso") != format("%02" PRId64 ":%02" PRId64 ":%02" PRId64, integer(time, "hour"),
                                        integer(time, "minute"), integer(time, "second")))
            throw bad_record("the ISO date or time differs from its parts");
        out += format("\n[New file at offset %" PRId64 "]\nFile name              = ", integer(r, "offset"));
        // The name is appended as a string and not passed through a %s, so a zero byte decoded
        // from "shown_hex" does not cut it short.
        out += shown(member(r, "name"));
        // The listing puts the day first and pads the year with spaces, unlike the ISO form
        // checked above. The space before the attribute names belongs to the format, so a file
        // without names still has a trailing space after the number.
        out += format("\nFile size              = %" PRIu64 " bytes\nOffset within folder   = %" PRIu64
                      "\nFolder index           = 0x%04" PRIx64 " [%s]\nDate / time            = %02" PRId64
                      "/%02" PRId64 "/%4" PRId64 " %02" PRId64 ":%02" PRId64 ":%02" PRId64
                      "\nFile attributes        = 0x%02" PRIx64 " %s\n",
                      raw(r, "file_size"), raw(r, "folder_offset"), raw(r, "folder_index"),
                      text(member(r, "folder_index"), "meaning").c_str(), integer(date, "day"), integer(date, "month"),
                      integer(date, "year"), integer(time, "hour"), integer(time, "minute"), integer(time, "second"),
                      raw(r, "attributes"), names(member(r, "attributes"), " ", false).c_str());
    } else if (type == "block") {
        // The fixed widths keep the columns aligned: index 0 prints as five spaces and a 0. Larger
        // numbers widen their column and are not cut.
        out += format("Block %6" PRId64 ": offset %12" PRId64 " / csum %08" PRIx64 " / c=%5" PRIu64 " / u=%5" PRIu64
                      "%s\n",
                      integer(r, "index"), integer(r, "offset"), raw(r, "checksum"), raw(r, "compressed_size"),
                      raw(r, "uncompressed_size"), member(r, "invalid").boolean ? " INVALID" : "");
    } else if (type == "report") {
        // Report records are the one kind that goes to the standard error text.
        result.err += text(r, "text") + "\n";
    } else if (type != "end") {
        // An "end" record is accepted and prints nothing. Any other unknown type is an error, so a
        // new record type cannot slip through without being rendered.
        throw bad_record("unknown record type \"" + type + "\"");
    }
}

// Calls `each` with every line of the records, parsed; false with the reason at the first failure.
template <typename F>
bool each_record(const std::string& records, std::string& error, F each) {
    std::size_t at = 0, line = 0;
    while (at < records.size()) {
        ++line;
        const std::size_t end = records.find('\n', at);
        // The last record needs its line end too, so output cut off in mid-line is reported. Empty
        // input has no lines and succeeds without calling `each`.
        if (end == std::string::npos) {
            error = "line " + std::to_string(line) + " has no line end";
            return false;
        }
        const std::string text = records.substr(at, end - at);
        at = end + 1;
        std::string why;
        const auto value = parse_json(text, why);
        if (!value || value->type != json_value::kind::object) {
            error = "line " + std::to_string(line) + ": " + (value ? "not an object" : why) + ": " + text;
            return false;
        }
        // The test is made on the line as written, not on decoded strings, and before `each` sees
        // the record.
        if (acts_at_terminal(text)) {
            error = "line " + std::to_string(line) + " could act at a terminal: " + text;
            return false;
        }
        try {
            // `each` leaves its reason in `error`, and the line number and the record's text are
            // then put around it. A bad_record takes the same form below, while other exceptions
            // pass through to the caller.
            if (!each(*value, error)) {
                error = "line " + std::to_string(line) + ": " + error + ": " + text;
                return false;
            }
        } catch (const bad_record& bad) {
            error = "line " + std::to_string(line) + ": " + bad.what() + ": " + text;
            return false;
        }
    }
    return true;
}

// Walks the value depth first and stops at the first difference. Numbers, strings and other plain
// values pass, since only objects can carry a position. `checked` goes up once per comparison
// made, so an object with both "raw" and "hex" adds two.
bool check_object(const json_value& value, const std::vector<unsigned char>& file, std::string& error,
                  std::size_t& checked) {
    if (value.type == json_value::kind::array) {
        for (const json_value& item : value.items)
            if (!check_object(item, file, error, checked))
                return false;
        return true;
    }
    if (value.type != json_value::kind::object)
        return true;
    const json_value* at = value.get("at");
    const json_value* size = value.get("size");
    // An object whose "at" is null has no place in the file and is not compared, but its members
    // are still visited below.
    if (at != nullptr && size != nullptr && at->integer() && size->integer()) {
        const std::int64_t from = *at->integer(), count = *size->integer();
        const json_value* raw_value = value.get("raw");
        const json_value* hex = value.get("hex");
        // Sizes other than these are not compared as numbers; such a field is compared through its
        // "hex" if it has one.
        if (raw_value != nullptr && (count == 1 || count == 2 || count == 4 || count == 8)) {
            if (from < 0 || from + count > static_cast<std::int64_t>(file.size())) {
                error = "a field at " + std::to_string(from) + " lies outside the file";
                return false;
            }
            std::uint64_t expected = 0;
            // Reads from the highest address down, which makes the value little-endian: for the
            // bytes 34 12, k = 1 gives 0x12 and k = 0 then gives 0x1234.
            for (std::int64_t k = count - 1; k >= 0; --k)
                expected = expected << 8 | file[static_cast<std::size_t>(from + k)];
            // A "raw" that is no unsigned integer yields no value, which also counts as a
            // difference.
            if (raw_value->unsigned_integer() != expected) {
                error = "the bytes at " + std::to_string(from) + " give " + std::to_string(expected) + ", not " +
                        raw_value->text;
                return false;
            }
            ++checked;
        }
        if (hex != nullptr) {
            std::string bytes;
            // The order matters: the length and range tests come first, so the comparison forms
            // its pointer only when the range lies inside the file.
            if (!from_hex(hex->text, bytes) || static_cast<std::int64_t>(bytes.size()) != count || from < 0 ||
                from + count > static_cast<std::int64_t>(file.size()) ||
                bytes.compare(0, bytes.size(), reinterpret_cast<const char*>(file.data()) + from,
                              static_cast<std::size_t>(count)) != 0) {
                error = "the bytes at " + std::to_string(from) + " are not " + hex->text;
                return false;
            }
            ++checked;
        }
    }
    // Fields nest, so the members are visited even when the object itself has just been compared.
    for (const auto& m : value.members)
        if (!check_object(m.second, file, error, checked))
            return false;
    return true;
}

}  // namespace

bool from_hex(const std::string& hex, std::string& bytes) {
    if (hex.size() % 2 != 0)
        return false;
    // An odd length returns before this and leaves `bytes` as it was, while a bad digit further on
    // leaves the bytes decoded so far.
    bytes.clear();
    for (std::size_t k = 0; k < hex.size(); k += 2) {
        int value = 0;
        for (std::size_t d = k; d < k + 2; ++d) {
            const char c = hex[d];
            // Upper-case digits give -1 and are refused. The pair "4d" gives 4 * 16 + 13 = 77.
            const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v < 0)
                return false;
            value = value * 16 + v;
        }
        bytes += static_cast<char>(value);
    }
    return true;
}

// The callback has no failure of its own to report: problems in a record arrive as bad_record and
// are caught in each_record(). Text is added to what `result` already holds.
bool render_text(const std::string& records, rendered_text& result, std::string& error) {
    return each_record(records, error, [&](const json_value& record, std::string&) {
        render(record, result);
        return true;
    });
}

bool check_positions(const std::string& records, const std::vector<unsigned char>& file, std::string& error,
                     std::size_t* checked) {
    std::size_t count = 0;
    const bool ok = each_record(records, error, [&](const json_value& record, std::string& why) {
        return check_object(record, file, why, count);
    });
    // The count is stored on failure as well, and then covers the comparisons that matched before
    // the first difference.
    if (checked != nullptr)
        *checked = count;
    return ok;
}
