// Lists the file entries of one cabinet, starting where the header says they start.
#include <cstring>

#include "input/input_file.h"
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

bool list_files(run_context& run, const listing_state& state, unsigned char* record, unsigned char* name,
                unsigned char* shown) {
    listing_sink& sink = *run.sink;
    sink.section(section_kind::files, input_position(run));
    const std::int64_t files_start = state.base + state.files_offset;
    if (input_position(run) != files_start) {
        sink.listing_finding(finding::file_offset, state.base + std::int64_t(HEADER_FILES_OFFSET));
        if (!seek_input(run, files_start, seek_origin::from_start))
            return false;
    }
    // A name field always moves the input on, past the end of the file at the latest, so the walk
    // never stalls.
    entry_walk walk;
    for (unsigned file = 0; file < state.file_count; ++file) {
        file_record entry;
        if (!begin_entry(run, walk, record, FILE_ENTRY_SIZE, entry.offset))
            return false;
        entry.index = file;
        entry.file_size = field_of(run, entry.offset, record, FILE_SIZE, 4);
        entry.folder_offset = field_of(run, entry.offset, record, FILE_FOLDER_OFFSET, 4);
        entry.folder_index = field_of(run, entry.offset, record, FILE_FOLDER_INDEX, 2);
        entry.date = field_of(run, entry.offset, record, FILE_DATE, 2);
        entry.time = field_of(run, entry.offset, record, FILE_TIME, 2);
        entry.attributes = field_of(run, entry.offset, record, FILE_ATTRIBUTES, 2);
        entry.folder_meaning = folder_text(get_u16(record, FILE_FOLDER_INDEX));
        const dos_date date = decode_date(get_u16(record, FILE_DATE));
        const dos_time time = decode_time(get_u16(record, FILE_TIME));
        entry.day = date.day, entry.month = date.month, entry.year = date.year;
        entry.hour = time.hour, entry.minute = time.minute, entry.second = time.second;
        const unsigned attributes = get_u16(record, FILE_ATTRIBUTES);
        name_field& field = entry.name;
        if (!read_name(run, name, field))
            return false;
        if (field.size > NAME_WARN_LENGTH)
            sink.listing_finding(finding::name_length, field.at);
        if ((attributes & ATTRIBUTE_UTF8) != 0) {
            // Folded in a copy: the name's own bytes go with the entry too.
            std::memcpy(shown, name, field.size + 1);
            field.shown = reinterpret_cast<const char*>(shown);
            // The warning has no line end of its own: the entry's leading empty line ends it.
            if (!fold_utf8_name(shown))
                sink.listing_finding(finding::invalid_utf8, field.at);
        }
        sink.file(entry);
    }
    return true;
}
