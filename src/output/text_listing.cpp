// The text listing: each entry formatted by hand into a buffer and written in one call.
#include "output/text_listing.h"

#include "output/format.h"
#include "output/terminal.h"
#include "platform/platform.h"

namespace {

// Room for the longest entry: a file entry with a name of 1023 bytes, and every fixed text.
constexpr std::size_t ENTRY_TEXT_SIZE = 2048;

// Measures `text` at run time, for names reached through a pointer. The bytes go out unchanged, so
// text taken from the cabinet goes through put_shown instead.
char* put_name(char* out, const char* text) {
    return put_text(out, text, std::strlen(text));
}

// Returns `out` unmoved when the bit is clear, so calls can be chained with no gap left. It adds
// no separator: each text brings its own space.
char* put_if(char* out, std::uint64_t value, std::uint64_t bit, const char* text) {
    return (value & bit) != 0 ? put_name(out, text) : out;
}

}  // namespace

// Chooses where the other methods write, so it comes before them in a run. Without a stream of its
// own the listing keeps the address of `output`, not a copy, and that state must outlive the run's
// writes. With one, it fills own_ and leaves `output` unused.
void text_listing::begin_run(output_state& output) {
    if (stream_ == nullptr) {
        output_ = &output;
        return;
    }
    own_.stream = stream_;
    // Looked up once here; the entries then read the stored answer.
    own_.terminal = is_terminal(stream_);
    begin_output(own_);
    output_ = &own_;
}

// The length comes from the two pointers, so the callers build their text without a closing NUL.
void text_listing::write(const char* text, const char* end) {
    std::fwrite(text, 1, static_cast<std::size_t>(end - text), output_->stream);
}

void text_listing::banner() {
    std::fputs("cabdump " CABDUMP_VERSION " - Microsoft Cabinet structure lister\n", output_->stream);
}

void text_listing::usage(const char* name) {
    std::fprintf(output_->stream, "Usage: %s <file.cab>\n", name);
}

// The path can have any length, so it goes straight to the stream and not into the fixed buffer.
// The buffer only takes the rest: 3 characters, a number of at most 20 with its sign, and 11 more,
// 34 of 64.
void text_listing::examining(const char* path, std::int64_t length) {
    std::fputs("Examining file \"", output_->stream);
    write_shown(output_->stream, path, output_->terminal);
    char text[64];
    char* out = put(text, "\" (");
    out = put_signed(out, length);
    out = put(out, " bytes)...\n");
    write(text, out);
}

void text_listing::found(std::int64_t position) {
    char text[64];
    char* out = put(text, "Found cabinet header at offset ");
    out = put_signed(out, position);
    *out++ = '\n';
    write(text, out);
}

void text_listing::header(const header_record& r) {
    char text[ENTRY_TEXT_SIZE];
    // The signature as %4.4s shows it: up to its first NUL, right-aligned in four columns.
    char signature[5] = {};
    // The zero-filled fifth byte ends the text even when all four signature bytes are copied;
    // put_shown reads up to a NUL.
    int size = 0;
    while (size < 4 && r.signature[size] != 0) {
        signature[size] = static_cast<char>(r.signature[size]);
        ++size;
    }
    char* out = put(text, "\n*** HEADER SECTION ***\n\nCabinet signature      = '");
    // Bytes 'M', 'S', 0, 'F' give a size of 2, so two spaces come before "MS"; a full "MSCF" gets
    // none.
    for (int k = size; k < 4; ++k)
        *out++ = ' ';
    out = put_shown(out, signature, output_->terminal);
    out = put(out, "'\nCabinet size           = ");
    out = put_unsigned(out, r.cabinet_size.raw);
    out = put(out, " bytes\nOffset of files        = ");
    out = put_signed(out, r.files_position);
    out = put(out, "\nCabinet format version = ");
    out = put_unsigned(out, r.version_major.raw);
    *out++ = '.';
    out = put_unsigned(out, r.version_minor.raw);
    out = put(out, "\nNumber of folders      = ");
    out = put_unsigned(out, r.folder_count.raw);
    out = put(out, "\nNumber of files        = ");
    out = put_unsigned(out, r.file_count.raw);
    out = put(out, "\nHeader flags           = 0x");
    out = put_hex(out, r.flags.raw, 4);
    // Flags of 5 add " PREV_CABINET RESERVE_PRESENT". A set bit without a name here shows only in
    // the hexadecimal value.
    out = put_if(out, r.flags.raw, 0x0001, " PREV_CABINET");
    out = put_if(out, r.flags.raw, 0x0002, " NEXT_CABINET");
    out = put_if(out, r.flags.raw, 0x0004, " RESERVE_PRESENT");
    out = put(out, "\nSet ID                 = ");
    out = put_unsigned(out, r.set_id.raw);
    out = put(out, "\nCabinet set index      = ");
    out = put_unsigned(out, r.set_index.raw);
    *out++ = '\n';
    write(text, out);
}

// The position is not shown. fputs adds no line end, so the line has to bring its own.
void text_listing::listing_finding(finding kind, std::int64_t) {
    std::fputs(finding_line(kind), output_->stream);
}

// The fixed text takes 78 of the 128 bytes, which leaves 50 for the three numbers.
void text_listing::reserve(const reserve_record& r) {
    char text[128];
    char* out = put(text, "Reserved header space  = ");
    out = put_unsigned(out, r.header_reserve.raw);
    out = put(out, "\nReserved folder space  = ");
    out = put_unsigned(out, r.folder_reserve.raw);
    out = put(out, "\nReserved datablk space = ");
    out = put_unsigned(out, r.datablock_reserve.raw);
    *out++ = '\n';
    write(text, out);
}

// Any kind other than header gets the folder wording.
void text_listing::reserved_area(const reserved_area_record& r) {
    char text[96];
    char* out = r.kind == area_kind::header ? put(text, "[Reserved header: offset ") : put(text, "[Reserved folder: offset ");
    out = put_signed(out, r.at);
    out = put(out, ", size ");
    out = put_unsigned(out, r.size);
    out = put(out, "]\n");
    write(text, out);
}

// The kind's numeric value indexes the labels, so their order must follow that of link_kind; a new
// kind needs a label here, or the index runs past the array.
void text_listing::link(link_kind kind, const name_field& name) {
    static const char* const labels[] = {"Previous cabinet file  = ", "Previous disk name     = ",
                                         "Next cabinet file      = ", "Next disk name         = "};
    char text[ENTRY_TEXT_SIZE];
    char* out = put_name(text, labels[static_cast<int>(kind)]);
    // The name comes from the cabinet, so it is filtered. Replacing never lengthens it: a name of
    // 1023 bytes, the label's 25 and the line end fit the buffer.
    out = put_shown(out, name.shown, output_->terminal);
    *out++ = '\n';
    write(text, out);
}

// The position is not used in this listing.
void text_listing::section(section_kind kind, std::int64_t) {
    switch (kind) {
    case section_kind::folders: std::fputs("\n*** FOLDERS SECTION ***\n", output_->stream); break;
    case section_kind::files: std::fputs("\n*** FILES SECTION ***\n", output_->stream); break;
    case section_kind::blocks:
        // Ends with an empty line of its own because block entries are single lines that follow
        // each other directly, while folder and file entries each start with a line break.
        std::fputs("\n*** DATABLOCKS SECTION ***\n*** Note: offset is BLOCK offset. Add 8 for DATA offset! ***\n\n",
                   output_->stream);
        break;
    }
}

// The offset in brackets is that of the folder's entry; the line below it gives where the folder's
// data starts.
void text_listing::folder(const folder_record& r) {
    char text[256];
    char* out = put(text, "\n[New folder at offset ");
    out = put_signed(out, r.offset);
    out = put(out, "]\nOffset of folder       = ");
    out = put_signed(out, r.data_position);
    out = put(out, "\nNum. blocks in folder  = ");
    out = put_unsigned(out, r.block_count.raw);
    out = put(out, "\nCompression type       = 0x");
    out = put_hex(out, r.compression.raw, 4);
    out = put(out, " [");
    out = put_name(out, r.method);
    out = put(out, "]\n");
    write(text, out);
}

// The name is the one long part, and ENTRY_TEXT_SIZE is chosen for it. A higher limit on names, or
// more fixed text here, has to be checked against that size, since the put calls are not given the
// buffer's end.
void text_listing::file(const file_record& r) {
    char text[ENTRY_TEXT_SIZE];
    const std::uint64_t attributes = r.attributes.raw;
    char* out = put(text, "\n[New file at offset ");
    out = put_signed(out, r.offset);
    out = put(out, "]\nFile name              = ");
    out = put_shown(out, r.name.shown, output_->terminal);
    out = put(out, "\nFile size              = ");
    out = put_unsigned(out, r.file_size.raw);
    out = put(out, " bytes\nOffset within folder   = ");
    out = put_unsigned(out, r.folder_offset.raw);
    out = put(out, "\nFolder index           = 0x");
    out = put_hex(out, r.folder_index.raw, 4);
    out = put(out, " [");
    out = put_name(out, r.folder_meaning);
    out = put(out, "]\nDate / time            = ");
    // Day first, with zeros filling two columns: 3 February 2001, 04:05:06 reads "03/02/2001
    // 04:05:06".
    out = put_unsigned(out, unsigned(r.day), 2, '0');
    *out++ = '/';
    out = put_unsigned(out, unsigned(r.month), 2, '0');
    *out++ = '/';
    out = put_unsigned(out, unsigned(r.year), 4);
    *out++ = ' ';
    out = put_unsigned(out, unsigned(r.hour), 2, '0');
    *out++ = ':';
    out = put_unsigned(out, unsigned(r.minute), 2, '0');
    *out++ = ':';
    out = put_unsigned(out, unsigned(r.second), 2, '0');
    out = put(out, "\nFile attributes        = 0x");
    out = put_hex(out, attributes, 2);
    *out++ = ' ';
    // The space comes after each name here, unlike the header flags. Attributes of 0x21 give
    // "RDONLY ARCH " with the space left at the end; "UTF-8" comes last and has none.
    out = put_if(out, attributes, 0x0001, "RDONLY ");
    out = put_if(out, attributes, 0x0002, "HIDDEN ");
    out = put_if(out, attributes, 0x0004, "SYSTEM ");
    out = put_if(out, attributes, 0x0020, "ARCH ");
    out = put_if(out, attributes, 0x0040, "EXEC ");
    out = put_if(out, attributes, 0x0080, "UTF-8");
    *out++ = '\n';
    write(text, out);
}

// The numbers get minimum widths so that successive blocks line up in columns. Five columns hold
// 65535, the largest sixteen-bit size. With each number within its width, the longest line is 78
// characters of the 128.
void text_listing::block(const block_record& r) {
    char text[128];
    char* out = put(text, "Block ");
    out = put_unsigned(out, r.index, 6);
    out = put(out, ": offset ");
    out = put_signed(out, r.offset, 12);
    out = put(out, " / csum ");
    out = put_hex(out, r.checksum.raw, 8);
    out = put(out, " / c=");
    out = put_unsigned(out, r.compressed_size.raw, 5);
    out = put(out, " / u=");
    out = put_unsigned(out, r.uncompressed_size.raw, 5);
    // The mark goes after the last column, so it does not shift the numbers of an invalid block.
    if (r.invalid)
        out = put(out, " INVALID");
    *out++ = '\n';
    write(text, out);
}
