// Lists the folder entries of one cabinet and counts the data blocks they hold.
#include <cinttypes>
#include <cstdio>

#include "input/input_file.h"
#include "listing/cabinet_records.h"
#include "listing/listing.h"

bool list_folders(run_context& run, listing_state& state, unsigned char* record) {
    std::FILE* out = run.output.stream;
    std::fprintf(out, "\n*** FOLDERS SECTION ***\n");
    entry_walk walk;
    for (unsigned folder = 0; folder < state.folder_count; ++folder) {
        std::int64_t position = 0;
        if (!begin_entry(run, walk, record, FOLDER_ENTRY_SIZE, position))
            return false;
        const std::int32_t data_offset = get_s32(record, FOLDER_DATA_OFFSET);
        const std::uint16_t block_count = get_u16(record, FOLDER_BLOCK_COUNT);
        const std::uint16_t compression = get_u16(record, FOLDER_COMPRESSION);
        std::fprintf(out, "\n[New folder at offset %" PRId64 "]\n"
                    "Offset of folder       = %" PRId64 "\n"
                    "Num. blocks in folder  = %u\n"
                    "Compression type       = 0x%04x [%s]\n",
                    position, state.base + data_offset, unsigned(block_count), unsigned(compression),
                    compression_name(compression));
        state.block_total += block_count;
        if (state.folder_reserve != 0) {
            std::fprintf(out, "[Reserved folder: offset %" PRId64 ", size %u]\n", input_position(run),
                         unsigned(state.folder_reserve));
            if (!seek_input(run, state.folder_reserve, seek_origin::from_current))
                return false;
        }
        // With no reserved bytes, an entry read at the very end of the file leaves the input there:
        // the same entry would be printed for every folder left (65535 of them from a 36-byte file).
        end_entry(run, walk, position, state.folder_reserve);
    }
    return true;
}
