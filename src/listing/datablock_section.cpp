// Walks the data block headers one after another from where the file entries end. The folders'
// data offsets are only printed; the walk does not follow them.
#include <cinttypes>
#include <cstdio>

#include "input/input_file.h"
#include "listing/cabinet_records.h"
#include "listing/listing.h"

bool list_data_blocks(run_context& run, const listing_state& state, unsigned char* record) {
    std::FILE* out = run.output.stream;
    std::fprintf(out, "\n*** DATABLOCKS SECTION ***\n");
    std::fprintf(out, "*** Note: offset is BLOCK offset. Add 8 for DATA offset! ***\n\n");
    entry_walk walk;
    for (std::uint64_t block = 0; block < state.block_total; ++block) {
        std::int64_t position = 0;
        if (!begin_entry(run, walk, record, DATA_BLOCK_HEADER_SIZE, position))
            return false;
        const std::uint32_t checksum = get_u32(record, BLOCK_CHECKSUM);
        const std::uint16_t compressed = get_u16(record, BLOCK_COMPRESSED_SIZE);
        const std::uint16_t uncompressed = get_u16(record, BLOCK_UNCOMPRESSED_SIZE);
        const bool invalid = compressed > MAX_COMPRESSED_BLOCK || uncompressed > MAX_UNCOMPRESSED_BLOCK;
        std::fprintf(out, "Block %6" PRIu64 ": offset %12" PRId64 " / csum %08x / c=%5u / u=%5u%s\n", block, position,
                    unsigned(checksum), unsigned(compressed), unsigned(uncompressed), invalid ? " INVALID" : "");
        const std::int64_t step = std::int64_t(state.datablock_reserve) + compressed;  // reserve and data
        if (!seek_input(run, step, seek_origin::from_current))
            return false;
        // A header read at the very end of the file and a step of 0: the walk would print the same
        // line for every block left (up to 65535 x 65535).
        end_entry(run, walk, position, step);
    }
    return true;
}
