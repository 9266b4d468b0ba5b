// Lists one cabinet: the header section here, then the folder, file and data block sections.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "input/input_file.h"
#include "output/output.h"
#include "output/terminal.h"
#include "listing/cabinet_records.h"
#include "listing/listing.h"

namespace {

// Reads one linked-cabinet name and prints it with its label; a long name is warned about after it.
bool list_name(run_context& run, const char* format_label, unsigned char* name) {
    std::size_t length = 0;
    // Each call leaves the input just behind the field's NUL, so calling this twice in a row reads
    // two neighbouring names.
    if (!read_name_field(run, name, length))
        return false;
    // Done after the length was taken and only for a terminal; redirected output gets the name's
    // bytes as stored.
    if (run.output.terminal)
        replace_controls(reinterpret_cast<char*>(name));
    std::fprintf(run.output.stream, "%s = %s\n", format_label, reinterpret_cast<const char*>(name));
    // The length excludes the NUL: a name of 256 bytes passes, one of 257 is warned about.
    if (length > NAME_WARN_LENGTH)
        std::fprintf(run.output.stream, "WARNING: name length > 256\n");
    return true;
}

}  // namespace

bool begin_entry(run_context& run, const entry_walk& walk, unsigned char* record, std::size_t size, std::int64_t& position) {
    // Set by end_entry for the entry before this one, so a stalled entry is printed once and the
    // walk ends here, before the next read. The error 0 selects the "unexpected end of file" text.
    if (walk.stalled) {
        report_io_failure(run, 0);
        return false;
    }
    if (output_failed(run.output))
        return false;
    // Taken before the read moves the input: the sections print it as the entry's offset and the
    // folder and data block walks hand it back to end_entry.
    position = input_position(run);
    return read_record(run, record, size);
}

void end_entry(const run_context& run, entry_walk& walk, std::int64_t position, std::int64_t step) {
    // In a file of 36 bytes, an entry at 36 with a step of 0 stalls. With a step of 4 the input
    // moves to 40, and the next read fails by itself because it starts beyond the end. An entry
    // that starts before the end has moved the input by what it read.
    walk.stalled = position == run.input.length && step == 0;
}

void dump_cabinet(run_context& run) {
    std::FILE* out = run.output.stream;
    // Zero-filled for each cabinet, then reused without clearing: a record cut short by the end of
    // the file shows zeros on the buffer's first use and the previous record's bytes after that,
    // the same on every run and every machine.
    unsigned char record[HEADER_SIZE] = {};
    unsigned char name[NAME_BUFFER_SIZE] = {};

    listing_state state;
    // Offsets stored in the cabinet count from here, not from the start of the file: with a base
    // of 1000, a files_offset of 44 is printed as 1044.
    state.base = input_position(run);
    if (!read_record(run, record, HEADER_SIZE))
        return;
    // Every header field is copied out now, because the reserve sizes and the later sections read
    // into the same record buffer.
    const std::uint32_t cabinet_size = get_u32(record, HEADER_CABINET_SIZE);
    state.files_offset = get_s32(record, HEADER_FILES_OFFSET);
    const unsigned version_minor = get_u8(record, HEADER_VERSION_MINOR);
    const unsigned version_major = get_u8(record, HEADER_VERSION_MAJOR);
    state.folder_count = get_u16(record, HEADER_FOLDER_COUNT);
    state.file_count = get_u16(record, HEADER_FILE_COUNT);
    state.flags = get_u16(record, HEADER_FLAGS);
    const unsigned set_id = get_u16(record, HEADER_SET_ID);
    const unsigned set_index = get_u16(record, HEADER_SET_INDEX);
    const bool signature_ok = std::memcmp(record + HEADER_SIGNATURE, "MSCF", 4) == 0;

    std::fprintf(out, "\n*** HEADER SECTION ***\n"
                "\n"
                "Cabinet signature      = '%4.4s'\n"
                "Cabinet size           = %u bytes\n"
                "Offset of files        = %" PRId64 "\n"
                "Cabinet format version = %u.%u\n"
                "Number of folders      = %u\n"
                "Number of files        = %u\n"
                "Header flags           = 0x%04x%s%s%s\n"
                "Set ID                 = %u\n"
                "Cabinet set index      = %u\n",
                reinterpret_cast<const char*>(record + HEADER_SIGNATURE), unsigned(cabinet_size),
                state.base + state.files_offset, version_major, version_minor, unsigned(state.folder_count),
                unsigned(state.file_count), unsigned(state.flags), if_set(state.flags, PREV_CABINET, " PREV_CABINET"),
                if_set(state.flags, NEXT_CABINET, " NEXT_CABINET"),
                if_set(state.flags, RESERVE_PRESENT, " RESERVE_PRESENT"), set_id, set_index);

    // An empty cabinet ends here, ahead of the signature and version warnings, which are therefore
    // not printed for it.
    if (state.folder_count == 0) {
        std::fprintf(out, "ERROR: no folders\n");
        return;
    }
    if (state.file_count == 0) {
        std::fprintf(out, "ERROR: no files\n");
        return;
    }
    if (!signature_ok)
        std::fprintf(out, "WARNING: cabinet doesn't start with MSCF signature\n");
    if (version_major > HIGHEST_VERSION_MAJOR || version_minor > HIGHEST_VERSION_MINOR)
        std::fprintf(out, "WARNING: format version > 1.3\n");

    // Without the flag these four bytes are not in the file, and the three sizes keep their
    // initial 0, so nothing is skipped for them later.
    if ((state.flags & RESERVE_PRESENT) != 0) {
        if (!read_record(run, record, RESERVE_SIZES_SIZE))
            return;
        state.header_reserve = get_u16(record, RESERVE_HEADER);
        state.folder_reserve = get_u8(record, RESERVE_FOLDER);
        state.datablock_reserve = get_u8(record, RESERVE_DATABLOCK);
    }
    std::fprintf(out, "Reserved header space  = %u\n"
                "Reserved folder space  = %u\n"
                "Reserved datablk space = %u\n",
                unsigned(state.header_reserve), unsigned(state.folder_reserve), unsigned(state.datablock_reserve));
    if (state.header_reserve > HEADER_RESERVE_WARN)
        std::fprintf(out, "WARNING: header reserved space > 60000\n");
    if (state.header_reserve != 0) {
        std::fprintf(out, "[Reserved header: offset %" PRId64 ", size %u]\n", input_position(run),
                    unsigned(state.header_reserve));
        if (!seek_input(run, state.header_reserve, seek_origin::from_current))
            return;
    }

    // The names must be read even though they are only printed, since the folder entries start
    // right behind the last one. The || keeps the stored order, file name before disk name.
    if ((state.flags & PREV_CABINET) != 0) {
        if (!list_name(run, "Previous cabinet file ", name) || !list_name(run, "Previous disk name    ", name))
            return;
    }
    if ((state.flags & NEXT_CABINET) != 0) {
        if (!list_name(run, "Next cabinet file     ", name) || !list_name(run, "Next disk name        ", name))
            return;
    }

    // The order matters: list_folders adds up the block_total that list_data_blocks counts to, and
    // the data block walk starts where list_files leaves the input.
    if (!list_folders(run, state, record) || !list_files(run, state, record, name))
        return;
    (void)list_data_blocks(run, state, record);
}
