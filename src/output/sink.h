// Where one run's findings go: the driver, the search, the listing and the input's failure reports
// say what they found, as plain records of decoded values with their file positions and bytes, and
// a form (the text listing, JSON Lines records) lays them out. No form reads the file, and nothing
// that finds something prints past this interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "output/output.h"

// A value read from the file: where its bytes lie, how many there are, and their little-endian
// value. `at` is -1 when the bytes do not lie wholly within the file: a record cut short by the
// end of the file shows whatever its buffer held there.
struct field {
    std::int64_t at = -1;
    std::uint8_t size = 0;
    std::uint64_t raw = 0;
};

// A NUL-terminated name from the file: the bytes the listing holds of it (at most 1023, no NUL)
// and the text it shows for them (after the folding of UTF-8 names, before any terminal filter).
struct name_field {
    std::int64_t at = 0;
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    const char* shown = "";         // NUL-terminated
    std::int64_t field_size = 0;    // bytes from `at` to where the next field starts
};

struct header_record {
    std::int64_t base = 0;                   // the header's position
    const unsigned char* signature = nullptr;  // its first 4 bytes
    std::int64_t signature_at = -1;          // -1 when they do not lie wholly within the file
    field cabinet_size, files_offset, version_minor, version_major, folder_count, file_count, flags, set_id,
        set_index;
    std::int64_t files_position = 0;  // base + files_offset, taken as signed
};

// What the listing found wrong, in the words it uses for it.
enum class finding {
    no_folders,        // ERROR: ends the cabinet's listing
    no_files,          // ERROR: ends the cabinet's listing
    bad_signature,
    version,
    header_reserve,
    name_length,
    file_offset,
    invalid_utf8,      // printed with no line end of its own: the next entry's leading one ends it
};

// The line the text listing prints for a finding; its message is what follows "ERROR: " or
// "WARNING: ", up to the line end.
inline const char* finding_line(finding kind) {
    static const char* const lines[] = {
        "ERROR: no folders\n",
        "ERROR: no files\n",
        "WARNING: cabinet doesn't start with MSCF signature\n",
        "WARNING: format version > 1.3\n",
        "WARNING: header reserved space > 60000\n",
        "WARNING: name length > 256\n",
        "WARNING: weird file offset in header\n",
        "WARNING: invalid UTF filename",
    };
    return lines[static_cast<int>(kind)];
}

inline bool is_error(finding kind) {
    return kind == finding::no_folders || kind == finding::no_files;
}

// The names of the header's flags and of a file's attributes, in the order the listing shows them.
struct bit_name {
    unsigned bit;
    const char* name;
};
inline constexpr bit_name FLAG_NAMES[] = {{0x0001, "PREV_CABINET"}, {0x0002, "NEXT_CABINET"}, {0x0004, "RESERVE_PRESENT"}};
inline constexpr bit_name ATTRIBUTE_NAMES[] = {{0x0001, "RDONLY"}, {0x0002, "HIDDEN"}, {0x0004, "SYSTEM"},
                                               {0x0020, "ARCH"},   {0x0040, "EXEC"},   {0x0080, "UTF-8"}};

struct reserve_record {
    bool present = false;  // RESERVE_PRESENT: the sizes were read; else they are 0 and `at` is -1
    field header_reserve, folder_reserve, datablock_reserve;
};

enum class area_kind { header, folder };

struct reserved_area_record {
    area_kind kind = area_kind::header;
    std::int64_t at = 0;
    unsigned size = 0;
    unsigned folder = 0;  // the folder entry's index, for a folder's area
};

enum class link_kind { previous_cabinet, previous_disk, next_cabinet, next_disk };

enum class section_kind { folders, files, blocks };

struct folder_record {
    std::int64_t offset = 0;  // the entry's position
    unsigned index = 0;
    field data_offset, block_count, compression;
    std::int64_t data_position = 0;  // base + data_offset, taken as signed
    const char* method = "";         // the compression method's name
};

struct file_record {
    std::int64_t offset = 0;  // the entry's position
    unsigned index = 0;
    field file_size, folder_offset, folder_index, date, time, attributes;
    const char* folder_meaning = "";  // "normal folder", or how the file is continued across cabinets
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;  // as stored: no range checks
    name_field name;
};

struct block_record {
    std::int64_t offset = 0;  // the header's position
    std::uint64_t index = 0;  // counted across the cabinet's folders
    field checksum, compressed_size, uncompressed_size;
    bool invalid = false;  // a size beyond what the format allows
};

// A failure report: "SUBJECT: REASON DETAIL" on standard error. `at` is the input's position for a
// failed read or seek, else -1.
struct report_record {
    std::int64_t at = -1;
    const char* subject = "";
    const char* reason = "";
    const char* detail = "";
};

class listing_sink {
public:
    virtual ~listing_sink() = default;

    // The run starts, writing to `output` (standard output, its terminal flag set) unless the form
    // was given a stream of its own.
    virtual void begin_run(output_state& output) = 0;
    // The driver: the tool's banner line, its usage line (no path given), an input about to be
    // opened, that input measured, and the end of that input with the status the run gives it.
    virtual void banner() = 0;
    virtual void usage(const char* name) = 0;
    virtual void begin_input(const char* path) = 0;
    virtual void examining(const char* path, std::int64_t length) = 0;
    virtual void end_input(int status) = 0;
    // The search: a header accepted at `position`, whose listing follows.
    virtual void found(std::int64_t position) = 0;
    // The listing, in the order the text shows it.
    virtual void header(const header_record& r) = 0;
    virtual void listing_finding(finding kind, std::int64_t at) = 0;
    virtual void reserve(const reserve_record& r) = 0;
    virtual void reserved_area(const reserved_area_record& r) = 0;
    virtual void link(link_kind kind, const name_field& name) = 0;
    virtual void section(section_kind kind, std::int64_t at) = 0;
    virtual void folder(const folder_record& r) = 0;
    virtual void file(const file_record& r) = 0;
    virtual void block(const block_record& r) = 0;
    // The input's failure reports, written on standard error by the input layer itself.
    virtual void report(const report_record& r) = 0;
};

// Two forms fed by one run, each call going to the first, then to the second.
class sink_pair final : public listing_sink {
public:
    sink_pair(listing_sink& first, listing_sink& second) : first_(first), second_(second) {}
    void begin_run(output_state& output) override { first_.begin_run(output), second_.begin_run(output); }
    void banner() override { first_.banner(), second_.banner(); }
    void usage(const char* name) override { first_.usage(name), second_.usage(name); }
    void begin_input(const char* path) override { first_.begin_input(path), second_.begin_input(path); }
    void examining(const char* path, std::int64_t length) override {
        first_.examining(path, length), second_.examining(path, length);
    }
    void end_input(int status) override { first_.end_input(status), second_.end_input(status); }
    void found(std::int64_t position) override { first_.found(position), second_.found(position); }
    void header(const header_record& r) override { first_.header(r), second_.header(r); }
    void listing_finding(finding kind, std::int64_t at) override {
        first_.listing_finding(kind, at), second_.listing_finding(kind, at);
    }
    void reserve(const reserve_record& r) override { first_.reserve(r), second_.reserve(r); }
    void reserved_area(const reserved_area_record& r) override { first_.reserved_area(r), second_.reserved_area(r); }
    void link(link_kind kind, const name_field& name) override { first_.link(kind, name), second_.link(kind, name); }
    void section(section_kind kind, std::int64_t at) override { first_.section(kind, at), second_.section(kind, at); }
    void folder(const folder_record& r) override { first_.folder(r), second_.folder(r); }
    void file(const file_record& r) override { first_.file(r), second_.file(r); }
    void block(const block_record& r) override { first_.block(r), second_.block(r); }
    void report(const report_record& r) override { first_.report(r), second_.report(r); }

private:
    listing_sink& first_;
    listing_sink& second_;
};
