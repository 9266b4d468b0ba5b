// cabdump-json's records turned back into cabdump's text listing, written from the text formats
// and the records alone (never from the tool's own code), and the records checked against the file
// they describe.
#pragma once

#include <string>
#include <vector>

#include "json_parse.h"

struct rendered_text {
    std::string out;  // standard output of cabdump
    std::string err;  // standard error: the report records' lines
};

// Renders JSON Lines records, each line parsed strictly. False, with why in `error`, when a line is
// not a JSON object, could act at a terminal, or lacks what its record type must have.
bool render_text(const std::string& records, rendered_text& result, std::string& error);

// Checks every object in the records against the file's bytes: where `at` is an integer and `size`
// is 1, 2, 4 or 8, the bytes at `at` give `raw` (little-endian) and, where `hex` is given, are
// exactly those bytes. False, with the first difference in `error`. `checked` counts the objects.
bool check_positions(const std::string& records, const std::vector<unsigned char>& file, std::string& error,
                     std::size_t* checked = nullptr);

// The bytes two lower-case hex digits each stand for; false for anything else.
bool from_hex(const std::string& hex, std::string& bytes);
