// The JSON Lines records: each formatted by hand into one buffer and written out at its line end,
// so that a failure report on standard error stands behind the records that led to it.
#include "output/json_listing.h"

#include <cstring>

#include "output/format.h"

namespace {

constexpr char HEX[] = "0123456789abcdef";

// How many bytes the valid UTF-8 sequence at `bytes` takes (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when none starts there.
std::size_t sequence_length(const unsigned char* bytes, std::size_t left) {
    const unsigned char c = bytes[0];
    const auto continues = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return k < left && bytes[k] >= low && bytes[k] <= high;
    };
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return continues(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return continues(1, low, high) && continues(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

char* put_escape(char* out, unsigned code) {
    out = put(out, "\\u");
    return put_hex(out, code, 4);
}

const char* const LINK_FIELDS[] = {"previous_cabinet", "previous_disk", "next_cabinet", "next_disk"};
const char* const SECTION_NAMES[] = {"folders", "files", "blocks"};

}  // namespace

char* put_json_text(char* out, const unsigned char* bytes, std::size_t size, bool& lossy) {
    std::size_t k = 0;
    while (k < size) {
        const unsigned char c = bytes[k];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            *out++ = static_cast<char>(c);
            ++k;
            continue;
        }
        if (c == '"' || c == '\\') {
            *out++ = '\\';
            *out++ = static_cast<char>(c);
            ++k;
            continue;
        }
        if (c < 0x80) {  // the C0 controls and DEL
            out = put_escape(out, c);
            ++k;
            continue;
        }
        const std::size_t n = sequence_length(bytes + k, size - k);
        if (n == 0) {
            lossy = true;
            out = put(out, "\xEF\xBF\xBD");  // U+FFFD
            ++k;
            continue;
        }
        const unsigned second = bytes[k + 1];
        if (c == 0xC2 && second <= 0x9F) {  // the C1 controls
            out = put_escape(out, second);
        } else if (c == 0xE2 && second == 0x80 && (bytes[k + 2] == 0xA8 || bytes[k + 2] == 0xA9)) {
            out = put_escape(out, bytes[k + 2] == 0xA8 ? 0x2028 : 0x2029);  // line and paragraph separators
        } else {
            std::memcpy(out, bytes + k, n);
            out += n;
        }
        k += n;
    }
    return out;
}

void json_listing::begin_run(output_state& output) {
    if (stream_ == nullptr) {
        output_ = &output;
        return;
    }
    own_.stream = stream_;
    output_ = &own_;
}

void json_listing::make_room(std::size_t n) {
    if (static_cast<std::size_t>(buffer_ + BUFFER_SIZE - out_) >= n)
        return;
    std::fwrite(buffer_, 1, static_cast<std::size_t>(out_ - buffer_), output_->stream);
    out_ = buffer_;
}

void json_listing::end_record() {
    *out_++ = '\n';
    std::fwrite(buffer_, 1, static_cast<std::size_t>(out_ - buffer_), output_->stream);
    out_ = buffer_;
}

void json_listing::put_literal(const char* text) {
    const std::size_t size = std::strlen(text);
    make_room(size);
    out_ = put_text(out_, text, size);
}

void json_listing::put_string(const unsigned char* bytes, std::size_t size) {
    // In pieces of at most 1024 bytes, so that a path of any length fits; a piece ends only at a
    // character's end.
    make_room(1);
    *out_++ = '"';
    bool lossy = false;
    std::size_t k = 0;
    while (k < size) {
        std::size_t n = size - k < 1024 ? size - k : 1024;
        while (k + n < size && n > 1 && (bytes[k + n] & 0xC0) == 0x80)
            --n;
        make_room(6 * n + 1);
        out_ = put_json_text(out_, bytes + k, n, lossy);
        k += n;
    }
    make_room(1);
    *out_++ = '"';
}

void json_listing::put_hex_string(const unsigned char* bytes, std::size_t size) {
    make_room(1);
    *out_++ = '"';
    for (std::size_t k = 0; k < size; ++k) {
        make_room(2);
        *out_++ = HEX[bytes[k] >> 4];
        *out_++ = HEX[bytes[k] & 0xF];
    }
    make_room(1);
    *out_++ = '"';
}

void json_listing::put_field(const char* key, const field& f) {
    make_room(96);
    *out_++ = ',';
    *out_++ = '"';
    out_ = put_text(out_, key, std::strlen(key));
    out_ = put(out_, "\":{\"at\":");
    out_ = f.at < 0 ? put(out_, "null") : put_signed(out_, f.at);
    out_ = put(out_, ",\"size\":");
    out_ = put_unsigned(out_, f.size);
    out_ = put(out_, ",\"raw\":");
    out_ = put_unsigned(out_, f.raw);
}

void json_listing::put_name(const name_field& name) {
    make_room(64);
    out_ = put(out_, "{\"at\":");
    out_ = put_signed(out_, name.at);
    out_ = put(out_, ",\"size\":");
    out_ = put_unsigned(out_, name.size);
    out_ = put(out_, ",\"hex\":");
    put_hex_string(name.bytes, name.size);
    put_literal(",\"text\":");
    put_string(name.bytes, name.size);
    const std::size_t shown_size = std::strlen(name.shown);
    const auto* shown = reinterpret_cast<const unsigned char*>(name.shown);
    put_literal(",\"shown\":\"");
    make_room(6 * shown_size + 1);
    bool lossy = false;
    out_ = put_json_text(out_, shown, shown_size, lossy);
    *out_++ = '"';
    if (lossy) {
        // The shown text is not valid UTF-8 (a name of high bytes without the UTF-8 attribute, or
        // the rest of a name whose folding failed): its exact bytes too.
        put_literal(",\"shown_hex\":");
        put_hex_string(shown, shown_size);
    }
    make_room(48);
    out_ = put(out_, ",\"field_size\":");
    out_ = put_signed(out_, name.field_size);
    *out_++ = '}';
}

void json_listing::begin_input(const char* path) {
    path_ = path;
    input_written_ = false;
}

void json_listing::input_record(std::int64_t length) {
    input_written_ = true;
    make_room(128);
    out_ = put(out_, "{\"type\":\"input\",\"schema\":");
    out_ = put_unsigned(out_, JSON_SCHEMA_VERSION);
    out_ = put(out_, ",\"program\":\"cabdump-json " CABDUMP_VERSION "\",\"path\":");
    const auto* path = reinterpret_cast<const unsigned char*>(path_);
    put_string(path, std::strlen(path_));
    put_literal(",\"path_hex\":");
    put_hex_string(path, std::strlen(path_));
    make_room(48);
    out_ = put(out_, ",\"length\":");
    out_ = length < 0 ? put(out_, "null") : put_signed(out_, length);
    *out_++ = '}';
    end_record();
}

void json_listing::examining(const char*, std::int64_t length) {
    input_record(length);
}

void json_listing::end_input(int status) {
    if (!input_written_)
        input_record(-1);
    out_ = put(out_, "{\"type\":\"end\",\"status\":");
    out_ = put_unsigned(out_, unsigned(status));
    *out_++ = '}';
    end_record();
}

void json_listing::found(std::int64_t position) {
    out_ = put(out_, "{\"type\":\"cabinet\",\"offset\":");
    out_ = put_signed(out_, position);
    *out_++ = '}';
    end_record();
}

void json_listing::header(const header_record& r) {
    out_ = put(out_, "{\"type\":\"header\",\"offset\":");
    out_ = put_signed(out_, r.base);
    out_ = put(out_, ",\"at\":");
    out_ = put_signed(out_, r.base);
    out_ = put(out_, ",\"size\":36,\"signature\":{\"at\":");
    out_ = r.signature_at < 0 ? put(out_, "null") : put_signed(out_, r.signature_at);
    out_ = put(out_, ",\"size\":4,\"hex\":");
    put_hex_string(r.signature, 4);
    put_literal(",\"text\":");
    put_string(r.signature, 4);
    std::size_t shown = 0;  // as the text listing shows it: up to its first NUL
    while (shown < 4 && r.signature[shown] != 0)
        ++shown;
    put_literal(",\"shown\":");
    put_string(r.signature, shown);
    *out_++ = '}';
    put_field("cabinet_size", r.cabinet_size);
    *out_++ = '}';
    put_field("files_offset", r.files_offset);
    out_ = put(out_, ",\"position\":");
    out_ = put_signed(out_, r.files_position);
    *out_++ = '}';
    put_field("version_minor", r.version_minor);
    *out_++ = '}';
    put_field("version_major", r.version_major);
    *out_++ = '}';
    out_ = put(out_, ",\"version\":\"");
    out_ = put_unsigned(out_, r.version_major.raw);
    *out_++ = '.';
    out_ = put_unsigned(out_, r.version_minor.raw);
    *out_++ = '"';
    put_field("folder_count", r.folder_count);
    *out_++ = '}';
    put_field("file_count", r.file_count);
    *out_++ = '}';
    put_field("flags", r.flags);
    out_ = put(out_, ",\"names\":[");
    const char* comma = "";
    for (const bit_name& flag : FLAG_NAMES)
        if ((r.flags.raw & flag.bit) != 0) {
            out_ = put_text(out_, comma, std::strlen(comma));
            *out_++ = '"';
            out_ = put_text(out_, flag.name, std::strlen(flag.name));
            *out_++ = '"';
            comma = ",";
        }
    out_ = put(out_, "]}");
    put_field("set_id", r.set_id);
    *out_++ = '}';
    put_field("set_index", r.set_index);
    out_ = put(out_, "}}");
    end_record();
}

void json_listing::listing_finding(finding kind, std::int64_t at) {
    const char* line = finding_line(kind);
    const bool error = is_error(kind);
    const char* message = line + (error ? 7 : 9);  // behind "ERROR: " or "WARNING: "
    std::size_t size = std::strlen(message);
    if (size > 0 && message[size - 1] == '\n')
        --size;
    out_ = error ? put(out_, "{\"type\":\"error\",\"at\":") : put(out_, "{\"type\":\"warning\",\"at\":");
    out_ = at < 0 ? put(out_, "null") : put_signed(out_, at);
    out_ = put(out_, ",\"message\":\"");
    out_ = put_text(out_, message, size);
    out_ = put(out_, "\"}");
    end_record();
}

void json_listing::reserve(const reserve_record& r) {
    out_ = put(out_, "{\"type\":\"reserve\",\"present\":");
    out_ = r.present ? put(out_, "true") : put(out_, "false");
    put_field("header_reserve", r.header_reserve);
    *out_++ = '}';
    put_field("folder_reserve", r.folder_reserve);
    *out_++ = '}';
    put_field("datablock_reserve", r.datablock_reserve);
    out_ = put(out_, "}}");
    end_record();
}

void json_listing::reserved_area(const reserved_area_record& r) {
    out_ = r.kind == area_kind::header ? put(out_, "{\"type\":\"reserved_area\",\"kind\":\"header\",\"at\":")
                                       : put(out_, "{\"type\":\"reserved_area\",\"kind\":\"folder\",\"at\":");
    out_ = put_signed(out_, r.at);
    out_ = put(out_, ",\"size\":");
    out_ = put_unsigned(out_, r.size);
    if (r.kind == area_kind::folder) {
        out_ = put(out_, ",\"folder\":");
        out_ = put_unsigned(out_, r.folder);
    }
    *out_++ = '}';
    end_record();
}

void json_listing::link(link_kind kind, const name_field& name) {
    out_ = put(out_, "{\"type\":\"link\",\"field\":\"");
    const char* field_name = LINK_FIELDS[static_cast<int>(kind)];
    out_ = put_text(out_, field_name, std::strlen(field_name));
    out_ = put(out_, "\",\"name\":");
    put_name(name);
    make_room(2);
    *out_++ = '}';
    end_record();
}

void json_listing::section(section_kind kind, std::int64_t at) {
    out_ = put(out_, "{\"type\":\"section\",\"name\":\"");
    const char* name = SECTION_NAMES[static_cast<int>(kind)];
    out_ = put_text(out_, name, std::strlen(name));
    out_ = put(out_, "\",\"at\":");
    out_ = put_signed(out_, at);
    *out_++ = '}';
    end_record();
}

void json_listing::folder(const folder_record& r) {
    out_ = put(out_, "{\"type\":\"folder\",\"offset\":");
    out_ = put_signed(out_, r.offset);
    out_ = put(out_, ",\"index\":");
    out_ = put_unsigned(out_, r.index);
    out_ = put(out_, ",\"at\":");
    out_ = put_signed(out_, r.offset);
    out_ = put(out_, ",\"size\":8");
    put_field("data_offset", r.data_offset);
    out_ = put(out_, ",\"position\":");
    out_ = put_signed(out_, r.data_position);
    *out_++ = '}';
    put_field("block_count", r.block_count);
    *out_++ = '}';
    put_field("compression", r.compression);
    out_ = put(out_, ",\"method\":\"");
    out_ = put_text(out_, r.method, std::strlen(r.method));
    out_ = put(out_, "\"}}");
    end_record();
}

void json_listing::file(const file_record& r) {
    out_ = put(out_, "{\"type\":\"file\",\"offset\":");
    out_ = put_signed(out_, r.offset);
    out_ = put(out_, ",\"index\":");
    out_ = put_unsigned(out_, r.index);
    out_ = put(out_, ",\"at\":");
    out_ = put_signed(out_, r.offset);
    out_ = put(out_, ",\"size\":");
    out_ = put_signed(out_, 16 + r.name.field_size);
    put_field("file_size", r.file_size);
    *out_++ = '}';
    put_field("folder_offset", r.folder_offset);
    *out_++ = '}';
    put_field("folder_index", r.folder_index);
    out_ = put(out_, ",\"meaning\":\"");
    out_ = put_text(out_, r.folder_meaning, std::strlen(r.folder_meaning));
    out_ = put(out_, "\"}");
    put_field("date", r.date);
    out_ = put(out_, ",\"year\":");
    out_ = put_unsigned(out_, unsigned(r.year));
    out_ = put(out_, ",\"month\":");
    out_ = put_unsigned(out_, unsigned(r.month));
    out_ = put(out_, ",\"day\":");
    out_ = put_unsigned(out_, unsigned(r.day));
    out_ = put(out_, ",\"iso\":\"");
    out_ = put_unsigned(out_, unsigned(r.year), 4, '0');
    *out_++ = '-';
    out_ = put_unsigned(out_, unsigned(r.month), 2, '0');
    *out_++ = '-';
    out_ = put_unsigned(out_, unsigned(r.day), 2, '0');
    out_ = put(out_, "\"}");
    put_field("time", r.time);
    out_ = put(out_, ",\"hour\":");
    out_ = put_unsigned(out_, unsigned(r.hour));
    out_ = put(out_, ",\"minute\":");
    out_ = put_unsigned(out_, unsigned(r.minute));
    out_ = put(out_, ",\"second\":");
    out_ = put_unsigned(out_, unsigned(r.second));
    out_ = put(out_, ",\"iso\":\"");
    out_ = put_unsigned(out_, unsigned(r.hour), 2, '0');
    *out_++ = ':';
    out_ = put_unsigned(out_, unsigned(r.minute), 2, '0');
    *out_++ = ':';
    out_ = put_unsigned(out_, unsigned(r.second), 2, '0');
    out_ = put(out_, "\"}");
    put_field("attributes", r.attributes);
    out_ = put(out_, ",\"names\":[");
    const char* comma = "";
    for (const bit_name& attribute : ATTRIBUTE_NAMES)
        if ((r.attributes.raw & attribute.bit) != 0) {
            out_ = put_text(out_, comma, std::strlen(comma));
            *out_++ = '"';
            out_ = put_text(out_, attribute.name, std::strlen(attribute.name));
            *out_++ = '"';
            comma = ",";
        }
    out_ = put(out_, "]},\"name\":");
    put_name(r.name);
    make_room(2);
    *out_++ = '}';
    end_record();
}

void json_listing::block(const block_record& r) {
    out_ = put(out_, "{\"type\":\"block\",\"offset\":");
    out_ = put_signed(out_, r.offset);
    out_ = put(out_, ",\"index\":");
    out_ = put_unsigned(out_, r.index);
    out_ = put(out_, ",\"at\":");
    out_ = put_signed(out_, r.offset);
    out_ = put(out_, ",\"size\":8");
    put_field("checksum", r.checksum);
    *out_++ = '}';
    put_field("compressed_size", r.compressed_size);
    *out_++ = '}';
    put_field("uncompressed_size", r.uncompressed_size);
    out_ = put(out_, "},\"invalid\":");
    out_ = r.invalid ? put(out_, "true}") : put(out_, "false}");
    end_record();
}

void json_listing::report(const report_record& r) {
    if (!input_written_ && path_[0] != '\0')
        input_record(-1);
    make_room(64);
    out_ = put(out_, "{\"type\":\"report\",\"at\":");
    out_ = r.at < 0 ? put(out_, "null") : put_signed(out_, r.at);
    const auto* subject = reinterpret_cast<const unsigned char*>(r.subject);
    const auto* reason = reinterpret_cast<const unsigned char*>(r.reason);
    const auto* detail = reinterpret_cast<const unsigned char*>(r.detail);
    put_literal(",\"subject\":");
    put_string(subject, std::strlen(r.subject));
    // The message and the whole line as standard error shows it, each one string.
    put_literal(",\"message\":");
    put_string(reason, std::strlen(r.reason));
    --out_;
    make_room(6 * std::strlen(r.detail) + 1);
    bool lossy = false;
    out_ = put_json_text(out_, detail, std::strlen(r.detail), lossy);
    *out_++ = '"';
    put_literal(",\"text\":");
    put_string(subject, std::strlen(r.subject));
    --out_;
    put_literal(": ");
    make_room(6 * (std::strlen(r.reason) + std::strlen(r.detail)) + 3);
    out_ = put_json_text(out_, reason, std::strlen(r.reason), lossy);
    out_ = put_json_text(out_, detail, std::strlen(r.detail), lossy);
    out_ = put(out_, "\"}");
    end_record();
}
