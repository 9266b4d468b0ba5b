// Lists the structure of one cabinet: header, folders, files and data block headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input/run_context.h"
#include "listing/cabinet_records.h"
#include "output/sink.h"

// What one cabinet's listing carries from section to section.
struct listing_state {
    std::int64_t base = 0;  // file position of the header
    std::uint16_t folder_count = 0;
    std::uint16_t file_count = 0;
    std::uint16_t flags = 0;
    std::int32_t files_offset = 0;
    std::uint16_t header_reserve = 0;
    std::uint8_t folder_reserve = 0;
    std::uint8_t datablock_reserve = 0;
    // 65535 folders of 65535 blocks each overflow 32 bits.
    std::uint64_t block_total = 0;
};

// The field of `size` bytes (1, 2 or 4) at `offset` in a record read at file position `position`.
inline field field_of(const run_context& run, std::int64_t position, const unsigned char* record,
                      std::size_t offset, std::uint8_t size) {
    field f;
    const std::int64_t at = position + static_cast<std::int64_t>(offset);
    f.at = at + size <= run.input.length ? at : -1;
    f.size = size;
    f.raw = size == 1 ? get_u8(record, offset) : size == 2 ? get_u16(record, offset) : get_u32(record, offset);
    return f;
}

// Reads the name field at the input's position into `buffer` (NAME_BUFFER_SIZE bytes) and describes
// it in `field`, shown as read. False when the read failed (reported).
[[nodiscard]] bool read_name(run_context& run, unsigned char* buffer, name_field& field);

// Lists the cabinet whose header is at the input's current position. Ends early, with the
// failure already reported, when a read or seek fails, and without a report when a write to
// standard output has failed; leaves the input wherever it stopped.
void dump_cabinet(run_context& run);

// The sections after the header, in order. Each returns false when a read or seek failed, or when
// standard output could no longer be written.
[[nodiscard]] bool list_folders(run_context& run, listing_state& state, unsigned char* record);
// `name` receives each name as read, `shown` the folded form of UTF-8 names; both NAME_BUFFER_SIZE.
[[nodiscard]] bool list_files(run_context& run, const listing_state& state, unsigned char* record, unsigned char* name,
                              unsigned char* shown);
[[nodiscard]] bool list_data_blocks(run_context& run, const listing_state& state, unsigned char* record);

// The walk over one section's entries, one after the other.
struct entry_walk {
    // The last entry was read at the very end of the file (nothing read) and stepped over by 0
    // bytes: the next would be the same entry again.
    bool stalled = false;
};

// Begins the next entry of a section: `position` is where it starts, and its record of `size`
// bytes is read. False, ending the section, when the walk has stalled (reported as an unexpected
// end of file), when standard output can no longer be written (65535 entries printed into a full
// disk or a closed pipe would only delay the write error report), or when the read failed.
[[nodiscard]] bool begin_entry(run_context& run, const entry_walk& walk, unsigned char* record, std::size_t size,
                               std::int64_t& position);

// Ends an entry at `position` whose bytes after its record were stepped over by `step` bytes.
void end_entry(const run_context& run, entry_walk& walk, std::int64_t position, std::int64_t step);

// Folds a NUL-terminated UTF-8 name to ASCII in place: every character of 128 or above becomes
// '_'. Returns false for a name that is not valid UTF-8 of at most three-byte sequences; the
// buffer then holds the folded part followed by the bytes from where folding stopped.
bool fold_utf8_name(unsigned char* name);
