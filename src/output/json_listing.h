// The listing as JSON Lines: one JSON object per line (RFC 8259), in the order the text listing
// shows what it stands for, each value read from the file an object with its position, its size,
// its raw little-endian value and its meaning. docs/json.md describes the records.
#pragma once

#include <cstddef>
#include <cstdio>

#include "output/sink.h"

// The records' schema version: keys added keep it, a key removed or renamed or a meaning changed
// raises it.
constexpr int JSON_SCHEMA_VERSION = 1;

class json_listing final : public listing_sink {
public:
    // Writes to the run's standard output, or to `stream` when one is given.
    explicit json_listing(std::FILE* stream = nullptr) : stream_(stream) {}

    void begin_run(output_state& output) override;
    void banner() override {}
    void usage(const char*) override {}
    void begin_input(const char* path) override;
    void examining(const char* path, std::int64_t length) override;
    void end_input(int status) override;
    void found(std::int64_t position) override;
    void header(const header_record& r) override;
    void listing_finding(finding kind, std::int64_t at) override;
    void reserve(const reserve_record& r) override;
    void reserved_area(const reserved_area_record& r) override;
    void link(link_kind kind, const name_field& name) override;
    void section(section_kind kind, std::int64_t at) override;
    void folder(const folder_record& r) override;
    void file(const file_record& r) override;
    void block(const block_record& r) override;
    void report(const report_record& r) override;

    // Records are gathered and written out once PUSH_SIZE bytes are held, in one write that the
    // stream passes straight on; PUSH_SIZE more is room for the largest record but those with a
    // path (written in pieces): a file entry with a name of 1023 bytes, each of them a control
    // byte escaped in both of its texts.
    static constexpr std::size_t PUSH_SIZE = 65536;
    static constexpr std::size_t BUFFER_SIZE = 2 * PUSH_SIZE;

private:
    void input_record(std::int64_t length);  // the first record of an input; length -1: unknown
    void end_record();                       // the line end; the records written out when due
    void push();                             // the records held, written to the stream
    void make_room(std::size_t n);
    void put_literal(const char* text);
    void put_string(const unsigned char* bytes, std::size_t size);  // a JSON string, any length
    void put_hex_string(const unsigned char* bytes, std::size_t size);
    std::FILE* stream_;
    output_state own_;  // for a stream of its own
    output_state* output_ = nullptr;
    const char* path_ = "";
    bool input_written_ = false;
    bool at_terminal_ = false;  // every record written out at its line end
    char* out_ = buffer_;
    char buffer_[BUFFER_SIZE] = {};
};

// Writes `bytes` as the inside of a JSON string to `out` (room for 6 bytes each): valid UTF-8 as it
// is, each byte of what is not valid UTF-8 as U+FFFD; '"', '\\', the controls (below 0x20, 0x7F,
// U+0080 to U+009F) and U+2028 and U+2029 escaped, so that nothing in it can act at a terminal.
// Sets `lossy` when a byte was replaced. Returns the end.
char* put_json_text(char* out, const unsigned char* bytes, std::size_t size, bool& lossy);
