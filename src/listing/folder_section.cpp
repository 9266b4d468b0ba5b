// Lists the folder entries of one cabinet and counts the data blocks they hold.
#include <cinttypes>
#include <cstdio>

#include "input/input_file.h"
#include "output/output.h"
#include "listing/cabinet_records.h"
#include "listing/listing.h"

bool list_folders(listing_state& state, unsigned char* record) {
    std::printf("\n*** FOLDERS SECTION ***\n");
    bool stalled = false;
    for (unsigned folder = 0; folder < state.folder_count; ++folder) {
        // An entry read at the very end of the file reads nothing, and with no reserved bytes to
        // step over the stream stays there: stop, or the same entry would be printed for every
        // folder left (65535 of them from a 36-byte file).
        if (stalled) {
            report_io_failure(0);
            return false;
        }
        // A write that failed ends the listing: 65535 entries printed into a full disk or a closed
        // pipe would only delay the write error report.
        if (output_failed())
            return false;
        const std::int64_t position = input_position();
        if (!read_record(record, FOLDER_ENTRY_SIZE))
            return false;
        const std::int32_t data_offset = get_s32(record, FOLDER_DATA_OFFSET);
        const std::uint16_t block_count = get_u16(record, FOLDER_BLOCK_COUNT);
        const std::uint16_t compression = get_u16(record, FOLDER_COMPRESSION);
        std::printf("\n[New folder at offset %" PRId64 "]\n"
                    "Offset of folder       = %" PRId64 "\n"
                    "Num. blocks in folder  = %u\n"
                    "Compression type       = 0x%04x [%s]\n",
                    position, state.base + data_offset, unsigned(block_count), unsigned(compression),
                    compression_name(compression));
        state.block_total += block_count;
        if (state.folder_reserve != 0) {
            std::printf("[Reserved folder: offset %" PRId64 ", size %u]\n", input_position(),
                        unsigned(state.folder_reserve));
            if (!seek_input(state.folder_reserve, seek_origin::from_current))
                return false;
        }
        stalled = position == input.length && state.folder_reserve == 0;
    }
    return true;
}
