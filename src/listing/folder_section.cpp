// Lists the folder entries of one cabinet and counts the data blocks they hold.
#include "input/input_file.h"
#include "listing/cabinet_records.h"
#include "listing/listing.h"

bool list_folders(run_context& run, listing_state& state, unsigned char* record) {
    run.sink->section(section_kind::folders, input_position(run));
    entry_walk walk;
    for (unsigned folder = 0; folder < state.folder_count; ++folder) {
        folder_record entry;
        if (!begin_entry(run, walk, record, FOLDER_ENTRY_SIZE, entry.offset))
            return false;
        entry.index = folder;
        entry.data_offset = field_of(run, entry.offset, record, FOLDER_DATA_OFFSET, 4);
        entry.block_count = field_of(run, entry.offset, record, FOLDER_BLOCK_COUNT, 2);
        entry.compression = field_of(run, entry.offset, record, FOLDER_COMPRESSION, 2);
        const std::uint16_t block_count = get_u16(record, FOLDER_BLOCK_COUNT);
        const std::uint16_t compression = get_u16(record, FOLDER_COMPRESSION);
        entry.data_position = state.base + get_s32(record, FOLDER_DATA_OFFSET);
        entry.method = compression_name(compression);
        run.sink->folder(entry);
        state.block_total += block_count;
        if (state.folder_reserve != 0) {
            run.sink->reserved_area(
                {.kind = area_kind::folder, .at = input_position(run), .size = state.folder_reserve, .folder = folder});
            if (!seek_input(run, state.folder_reserve, seek_origin::from_current))
                return false;
        }
        // With no reserved bytes, an entry read at the very end of the file leaves the input there:
        // the same entry would be printed for every folder left (65535 of them from a 36-byte file).
        end_entry(run, walk, entry.offset, state.folder_reserve);
    }
    return true;
}
