// Lists one cabinet: the header section here, then the folder, file and data block sections.
#include <cstring>

#include "input/input_file.h"
#include "output/output.h"
#include "output/progress.h"
#include "listing/cabinet_records.h"
#include "listing/listing.h"

namespace {

// Reads one linked-cabinet name and hands it on; a long name is warned about after it.
bool list_name(run_context& run, link_kind kind, unsigned char* name) {
    // The field's pointers lead into `name`, which the next call reuses, so the sink must be done
    // with the text, or have copied it, when `link` returns.
    name_field field;
    if (!read_name(run, name, field))
        return false;
    run.sink->link(kind, field);
    // The size leaves out the NUL: a name of 256 bytes passes, one of 257 gets the finding.
    if (field.size > NAME_WARN_LENGTH)
        run.sink->listing_finding(finding::name_length, field.at);
    return true;
}

}  // namespace

bool read_name(run_context& run, unsigned char* buffer, name_field& field) {
    field.at = input_position(run);
    if (!read_name_field(run, buffer, field.size))
        return false;
    field.bytes = buffer;
    field.shown = reinterpret_cast<const char*>(buffer);
    // Taken from how far the input moved, so the NUL counts: "abc" gives a size of 3 and a
    // field_size of 4.
    field.field_size = input_position(run) - field.at;  // the next field starts there
    return true;
}

// Called before each entry of a walk. The position is taken ahead of the read, which moves it. An
// entry cut short by the end of the file still succeeds, because read_record clamps to the bytes
// that are left.
bool begin_entry(run_context& run, const entry_walk& walk, unsigned char* record, std::size_t size, std::int64_t& position) {
    // A read exactly at the end succeeds with no bytes, so read_record alone would not stop a walk
    // that no longer moves. The error of 0 makes the report say "unexpected end of file".
    if (walk.stalled) {
        report_io_failure(run, 0);
        return false;
    }
    if (output_failed(run.output))
        return false;
    note_listing(run.progress);
    position = input_position(run);
    return read_record(run, record, size);
}

void end_entry(const run_context& run, entry_walk& walk, std::int64_t position, std::int64_t step) {
    // In a file of 1000 bytes, an entry at 1000 with a step of 0 stalls the walk. With a step of 8
    // the next read starts at 1008, beyond the end, and fails by itself.
    walk.stalled = position == run.input.length && step == 0;
}

void dump_cabinet(run_context& run) {
    listing_sink& sink = *run.sink;
    // Zero-filled for each cabinet, then reused without clearing: a record cut short by the end of
    // the file shows zeros on the buffer's first use and the previous record's bytes after that,
    // the same on every run and every machine.
    unsigned char record[HEADER_SIZE] = {};
    unsigned char name[NAME_BUFFER_SIZE] = {};
    unsigned char shown[NAME_BUFFER_SIZE];

    listing_state state;
    state.base = input_position(run);
    if (!read_record(run, record, HEADER_SIZE))
        return;
    header_record header;
    header.base = state.base;
    header.signature = record + HEADER_SIGNATURE;
    // Set only when all four bytes lie in the file: with a length of 1000, a base of 996 is kept
    // and 997 gives -1.
    header.signature_at = state.base + 4 <= run.input.length ? state.base : -1;
    header.cabinet_size = field_of(run, state.base, record, HEADER_CABINET_SIZE, 4);
    header.files_offset = field_of(run, state.base, record, HEADER_FILES_OFFSET, 4);
    header.version_minor = field_of(run, state.base, record, HEADER_VERSION_MINOR, 1);
    header.version_major = field_of(run, state.base, record, HEADER_VERSION_MAJOR, 1);
    header.folder_count = field_of(run, state.base, record, HEADER_FOLDER_COUNT, 2);
    header.file_count = field_of(run, state.base, record, HEADER_FILE_COUNT, 2);
    header.flags = field_of(run, state.base, record, HEADER_FLAGS, 2);
    header.set_id = field_of(run, state.base, record, HEADER_SET_ID, 2);
    header.set_index = field_of(run, state.base, record, HEADER_SET_INDEX, 2);
    // Signed, so a stored 0xFFFFFFF0 counts as -16 and puts files_position 16 bytes before the
    // base.
    state.files_offset = get_s32(record, HEADER_FILES_OFFSET);
    header.files_position = state.base + state.files_offset;
    state.folder_count = get_u16(record, HEADER_FOLDER_COUNT);
    state.file_count = get_u16(record, HEADER_FILE_COUNT);
    state.flags = get_u16(record, HEADER_FLAGS);
    const unsigned version_minor = get_u8(record, HEADER_VERSION_MINOR);
    const unsigned version_major = get_u8(record, HEADER_VERSION_MAJOR);
    const bool signature_ok = std::memcmp(record + HEADER_SIGNATURE, "MSCF", 4) == 0;
    // The signature pointer leads into `record`, which the reserve sizes and later sections
    // overwrite, so the header goes out before any further read.
    sink.header(header);

    // An empty cabinet ends here, ahead of the signature and version checks; with both counts at 0
    // only the missing folders are named.
    if (state.folder_count == 0) {
        sink.listing_finding(finding::no_folders, header.folder_count.at);
        return;
    }
    if (state.file_count == 0) {
        sink.listing_finding(finding::no_files, header.file_count.at);
        return;
    }
    // A wrong signature or version is only noted, and the listing goes on.
    if (!signature_ok)
        sink.listing_finding(finding::bad_signature, state.base);
    if (version_major > HIGHEST_VERSION_MAJOR || version_minor > HIGHEST_VERSION_MINOR)
        sink.listing_finding(finding::version, state.base + std::int64_t(HEADER_VERSION_MINOR));

    reserve_record reserve;
    // The sink gets this record even with RESERVE_PRESENT clear, when field_of does not fill in
    // the widths.
    reserve.header_reserve.size = 2;
    reserve.folder_reserve.size = reserve.datablock_reserve.size = 1;
    if ((state.flags & RESERVE_PRESENT) != 0) {
        const std::int64_t at = input_position(run);
        if (!read_record(run, record, RESERVE_SIZES_SIZE))
            return;
        reserve.present = true;
        reserve.header_reserve = field_of(run, at, record, RESERVE_HEADER, 2);
        reserve.folder_reserve = field_of(run, at, record, RESERVE_FOLDER, 1);
        reserve.datablock_reserve = field_of(run, at, record, RESERVE_DATABLOCK, 1);
        state.header_reserve = get_u16(record, RESERVE_HEADER);
        state.folder_reserve = get_u8(record, RESERVE_FOLDER);
        state.datablock_reserve = get_u8(record, RESERVE_DATABLOCK);
    }
    sink.reserve(reserve);
    if (state.header_reserve > HEADER_RESERVE_WARN)
        sink.listing_finding(finding::header_reserve, reserve.header_reserve.at);
    if (state.header_reserve != 0) {
        sink.reserved_area({.kind = area_kind::header, .at = input_position(run), .size = state.header_reserve});
        // The seek does not compare the target with the file's length; an area running past the
        // end shows up as a failure at the next read.
        if (!seek_input(run, state.header_reserve, seek_origin::from_current))
            return;
    }

    if ((state.flags & PREV_CABINET) != 0) {
        if (!list_name(run, link_kind::previous_cabinet, name) || !list_name(run, link_kind::previous_disk, name))
            return;
    }
    if ((state.flags & NEXT_CABINET) != 0) {
        if (!list_name(run, link_kind::next_cabinet, name) || !list_name(run, link_kind::next_disk, name))
            return;
    }

    // The order is fixed: each section reads on from the input's position, and the data block walk
    // begins where the file entries end.
    if (!list_folders(run, state, record) || !list_files(run, state, record, name, shown))
        return;
    (void)list_data_blocks(run, state, record);
}
