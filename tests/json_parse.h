// A small strict JSON parser (RFC 8259) for checking cabdump-json's records: one value per text,
// strings of valid UTF-8 only, escapes checked (surrogates paired), no leading zeros, no trailing
// commas, no duplicate keys, nothing after the value but blanks. Numbers keep their text, so that
// integers of any size stay exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct json_member;

struct json_value {
    enum class kind { null, boolean, number, string, array, object };
    kind type = kind::null;
    bool boolean = false;
    std::string text;  // a number's literal, or a string's value in UTF-8
    std::vector<json_value> items;
    std::vector<json_member> members;  // in the order written

    // The member `key` of an object, or nullptr.
    const json_value* get(const std::string& key) const;
    // A number written as an integer, within the range of the type asked for.
    std::optional<std::int64_t> integer() const;
    std::optional<std::uint64_t> unsigned_integer() const;
    bool is_null() const { return type == kind::null; }
};

struct json_member {
    std::string first;  // the key
    json_value second;
};

// Parses `text` as one JSON value. On failure returns nothing and says why in `error`.
std::optional<json_value> parse_json(const std::string& text, std::string& error);

// Whether a line of JSON text could act at a terminal: it holds a control byte (below 0x20, 0x7F),
// a C1 control in UTF-8 (C2 80 to C2 9F) or U+2028 or U+2029 as they are.
bool acts_at_terminal(const std::string& line);
