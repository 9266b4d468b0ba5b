// Lists the file entries of one cabinet, starting where the header says they start.
#include <cinttypes>
#include <cstdio>

#include "input/input_file.h"
#include "output/terminal.h"
#include "listing/cabinet_records.h"
#include "listing/listing.h"

namespace {

const char* folder_text(std::uint16_t folder_index) {
    switch (folder_index) {
    case FOLDER_CONTINUED_FROM_PREV: return "continued from previous cabinet";
    case FOLDER_CONTINUED_TO_NEXT: return "continued to next cabinet";
    case FOLDER_CONTINUED_PREV_AND_NEXT: return "continued from previous and to next cabinet";
    default: return "normal folder";
    }
}

}  // namespace

bool list_files(run_context& run, const listing_state& state, unsigned char* record, unsigned char* name) {
    std::FILE* out = run.output.stream;
    std::fprintf(out, "\n*** FILES SECTION ***\n");
    const std::int64_t files_start = state.base + state.files_offset;
    if (input_position(run) != files_start) {
        std::fprintf(out, "WARNING: weird file offset in header\n");
        if (!seek_input(run, files_start, seek_origin::from_start))
            return false;
    }
    // A name field always moves the input on, past the end of the file at the latest, so the walk
    // never stalls.
    entry_walk walk;
    for (unsigned file = 0; file < state.file_count; ++file) {
        std::int64_t position = 0;
        if (!begin_entry(run, walk, record, FILE_ENTRY_SIZE, position))
            return false;
        const std::uint32_t file_size = get_u32(record, FILE_SIZE);
        const std::uint32_t folder_offset = get_u32(record, FILE_FOLDER_OFFSET);
        const std::uint16_t folder_index = get_u16(record, FILE_FOLDER_INDEX);
        const dos_date date = decode_date(get_u16(record, FILE_DATE));
        const dos_time time = decode_time(get_u16(record, FILE_TIME));
        const unsigned attributes = get_u16(record, FILE_ATTRIBUTES);
        std::size_t length = 0;
        if (!read_name_field(run, name, length))
            return false;
        if (length > NAME_WARN_LENGTH)
            std::fprintf(out, "WARNING: name length > 256\n");
        // The warning has no line end of its own: the entry's leading empty line ends it.
        if ((attributes & ATTRIBUTE_UTF8) != 0 && !fold_utf8_name(name))
            std::fprintf(out, "WARNING: invalid UTF filename");
        // After folding, which keeps every byte below 0x80 and can even make one (C0 9B is ESC).
        if (run.output.terminal)
            replace_controls(reinterpret_cast<char*>(name));
        std::fprintf(out, "\n[New file at offset %" PRId64 "]\n"
                    "File name              = %s\n"
                    "File size              = %u bytes\n"
                    "Offset within folder   = %u\n"
                    "Folder index           = 0x%04x [%s]\n"
                    "Date / time            = %02d/%02d/%4d %02d:%02d:%02d\n"
                    "File attributes        = 0x%02x %s%s%s%s%s%s\n",
                    position, reinterpret_cast<const char*>(name), unsigned(file_size), unsigned(folder_offset),
                    unsigned(folder_index), folder_text(folder_index), date.day, date.month, date.year, time.hour,
                    time.minute, time.second, attributes, if_set(attributes, ATTRIBUTE_RDONLY, "RDONLY "),
                    if_set(attributes, ATTRIBUTE_HIDDEN, "HIDDEN "), if_set(attributes, ATTRIBUTE_SYSTEM, "SYSTEM "),
                    if_set(attributes, ATTRIBUTE_ARCH, "ARCH "), if_set(attributes, ATTRIBUTE_EXEC, "EXEC "),
                    if_set(attributes, ATTRIBUTE_UTF8, "UTF-8"));
    }
    return true;
}
