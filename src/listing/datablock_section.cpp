// Walks the data block headers one after another from where the file entries end. The folders'
// data offsets are only printed; the walk does not follow them.
#include "input/input_file.h"
#include "listing/cabinet_records.h"
#include "listing/listing.h"

bool list_data_blocks(run_context& run, const listing_state& state, unsigned char* record) {
    run.sink->section(section_kind::blocks, input_position(run));
    entry_walk walk;
    for (std::uint64_t block = 0; block < state.block_total; ++block) {
        block_record entry;
        if (!begin_entry(run, walk, record, DATA_BLOCK_HEADER_SIZE, entry.offset))
            return false;
        entry.index = block;
        entry.checksum = field_of(run, entry.offset, record, BLOCK_CHECKSUM, 4);
        entry.compressed_size = field_of(run, entry.offset, record, BLOCK_COMPRESSED_SIZE, 2);
        entry.uncompressed_size = field_of(run, entry.offset, record, BLOCK_UNCOMPRESSED_SIZE, 2);
        const std::uint16_t compressed = get_u16(record, BLOCK_COMPRESSED_SIZE);
        const std::uint16_t uncompressed = get_u16(record, BLOCK_UNCOMPRESSED_SIZE);
        entry.invalid = compressed > MAX_COMPRESSED_BLOCK || uncompressed > MAX_UNCOMPRESSED_BLOCK;
        run.sink->block(entry);
        const std::int64_t step = std::int64_t(state.datablock_reserve) + compressed;  // reserve and data
        if (!seek_input(run, step, seek_origin::from_current))
            return false;
        // A header read at the very end of the file and a step of 0: the walk would print the same
        // line for every block left (up to 65535 x 65535).
        end_entry(run, walk, entry.offset, step);
    }
    return true;
}
