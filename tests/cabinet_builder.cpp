// Lays out cabinets from a plain description.
#include "cabinet_builder.h"

void put_u8(bytes& data, std::size_t offset, std::uint8_t value) {
    data.at(offset) = value;
}

// Low byte first: 0x1234 is stored as 34 12. at() throws when the offset is past the end, so the
// bytes must already exist; the put functions overwrite and don't extend.
void put_u16(bytes& data, std::size_t offset, std::uint16_t value) {
    data.at(offset) = static_cast<std::uint8_t>(value);
    data.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(bytes& data, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i)
        data.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

bytes cut_cabinet(bytes data, std::size_t length) {
    // A length beyond the current size pads with zeros. Below 12 there is no room for the size
    // field and put_u32 throws. A cut to 62 declares 93.
    data.resize(length);
    put_u32(data, 8, static_cast<std::uint32_t>(length + 31));
    return data;
}

// The two arguments must be different vectors, since insert may not take a range from the vector
// it grows.
void append(bytes& data, const bytes& more) {
    data.insert(data.end(), more.begin(), more.end());
}

bytes pattern(std::size_t size, std::uint32_t seed) {
    bytes out(size);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (auto& byte : out) {
        state = state * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of a generator modulo 2^32 repeat after
        // short cycles. The same seed at a smaller size gives a prefix of the longer run.
        byte = static_cast<std::uint8_t>(state >> 16);
    }
    return out;
}

namespace {

void append_string(bytes& data, const std::string& text) {
    data.insert(data.end(), text.begin(), text.end());
    // An empty string still adds this one zero byte.
    data.push_back(0);
}

}  // namespace

// Works front to back, growing the vector. Values not known yet stay zero and are patched in once
// the parts they point to have a position. Checksums and uncompressed sizes are copied as given,
// not worked out.
bytes build(const test_cabinet& cabinet) {
    const bool reserve = (cabinet.flags & FLAG_RESERVE_PRESENT) != 0;
    // Without the flag the reserve sizes count as 0 even if set, so entries keep their plain
    // 8-byte length.
    const std::size_t folder_reserve = reserve ? cabinet.folder_reserve : 0;
    const std::size_t block_reserve = reserve ? cabinet.datablock_reserve : 0;

    bytes out(36, 0);
    out[0] = 'M', out[1] = 'S', out[2] = 'C', out[3] = 'F';
    put_u8(out, 24, cabinet.version_minor);
    put_u8(out, 25, cabinet.version_major);
    put_u16(out, 26, static_cast<std::uint16_t>(cabinet.folders.size()));
    put_u16(out, 28, static_cast<std::uint16_t>(cabinet.files.size()));
    put_u16(out, 30, cabinet.flags);
    put_u16(out, 32, cabinet.set_id);
    put_u16(out, 34, cabinet.set_index);

    if (reserve) {
        out.resize(40);
        put_u16(out, 36, cabinet.header_reserve);
        put_u8(out, 38, cabinet.folder_reserve);
        put_u8(out, 39, cabinet.datablock_reserve);
        append(out, pattern(cabinet.header_reserve, 1));
    }
    if ((cabinet.flags & FLAG_PREV_CABINET) != 0) {
        append_string(out, cabinet.prev_cabinet);
        append_string(out, cabinet.prev_disk);
    }
    if ((cabinet.flags & FLAG_NEXT_CABINET) != 0) {
        append_string(out, cabinet.next_cabinet);
        append_string(out, cabinet.next_disk);
    }

    // Kept as an index, not a pointer, because later growth may move the buffer.
    const std::size_t folders = out.size();
    out.resize(out.size() + cabinet.folders.size() * (8 + folder_reserve), 0);
    for (std::size_t i = 0; i < cabinet.folders.size(); ++i) {
        const std::size_t entry = folders + i * (8 + folder_reserve);
        for (std::size_t k = 0; k < folder_reserve; ++k)
            out[entry + 8 + k] = static_cast<std::uint8_t>(0xF0 + k);
    }
    out.resize(out.size() + cabinet.gap_before_files, 0xEE);

    // Taken after the gap, so it points at the first file entry: 36 + 8 = 44 for small_cabinet().
    put_u32(out, 16, static_cast<std::uint32_t>(out.size()));
    for (const test_file& file : cabinet.files) {
        const std::size_t entry = out.size();
        out.resize(entry + 16, 0);
        put_u32(out, entry + 0, file.size);
        put_u32(out, entry + 4, file.folder_offset);
        put_u16(out, entry + 8, file.folder_index);
        put_u16(out, entry + 10, file.date);
        put_u16(out, entry + 12, file.time);
        put_u16(out, entry + 14, file.attributes);
        append_string(out, file.name);
    }

    for (std::size_t i = 0; i < cabinet.folders.size(); ++i) {
        const test_folder& folder = cabinet.folders[i];
        const std::size_t entry = folders + i * (8 + folder_reserve);
        // Must be read before this folder's blocks are appended. A folder without blocks gets the
        // position where the next one's data would start.
        put_u32(out, entry + 0, static_cast<std::uint32_t>(out.size()));
        put_u16(out, entry + 4, static_cast<std::uint16_t>(folder.blocks.size()));
        put_u16(out, entry + 6, folder.compression);
        for (const test_block& block : folder.blocks) {
            const std::size_t header = out.size();
            out.resize(header + 8 + block_reserve, 0);
            put_u32(out, header + 0, block.checksum);
            // The field holds 16 bits, so data of 65536 bytes would be recorded as 0 though all of
            // it is appended.
            put_u16(out, header + 4, static_cast<std::uint16_t>(block.data.size()));
            put_u16(out, header + 6, block.uncompressed_size);
            for (std::size_t k = 0; k < block_reserve; ++k)
                out[header + 8 + k] = static_cast<std::uint8_t>(0xA0 + k);
            append(out, block.data);
        }
    }
    // Last, when nothing more is added. small_cabinet() gives 44 + 26 for the file entry + 8 + 5 =
    // 83.
    put_u32(out, 8, static_cast<std::uint32_t>(out.size()));
    return out;
}

test_cabinet small_cabinet() {
    test_cabinet cabinet;
    test_folder folder;
    // The 5 here, the length of the data and file.size below describe the same five bytes and must
    // change together.
    folder.blocks.push_back(test_block{0x12345678, bytes{'h', 'e', 'l', 'l', 'o'}, 5});
    cabinet.folders.push_back(folder);
    test_file file;
    file.name = "hello.txt";
    file.size = 5;
    cabinet.files.push_back(file);
    return cabinet;
}

test_cabinet sample_cabinet() {
    test_cabinet cabinet;
    // build() skips the names and reserve sizes set below unless these flags are present.
    cabinet.flags = FLAG_PREV_CABINET | FLAG_NEXT_CABINET | FLAG_RESERVE_PRESENT;
    cabinet.set_id = 0x1234;
    cabinet.set_index = 1;
    cabinet.header_reserve = 20;
    cabinet.folder_reserve = 4;
    cabinet.datablock_reserve = 8;
    cabinet.prev_cabinet = "disk1.cab";
    cabinet.prev_disk = "Sample Disk 1";
    cabinet.next_cabinet = "disk3.cab";
    cabinet.next_disk = "Sample Disk 3";

    const std::string readme = "cabdump sample cabinet.\nEvery section of the listing shows in it.\n";
    test_folder stored;  // folder 0: stored data, one block of plain text
    stored.compression = 0x0000;
    stored.blocks.push_back(test_block{0, bytes(readme.begin(), readme.end()), static_cast<std::uint16_t>(readme.size())});
    test_folder packed;  // folder 1: as an MSZIP writer would label it; the bytes are filler
    packed.compression = 0x0001;
    packed.blocks.push_back(test_block{0x5A17C0DE, pattern(1200, 7), 32768});
    // The uncompressed sizes add up to 32768 + 2500 = 35268, which the files below share out:
    // 20000 from 0, then 15268 from 20000. The empty setup.ini sits at the end.
    packed.blocks.push_back(test_block{0x0BADF00D, pattern(900, 8), 2500});
    cabinet.folders = {stored, packed};

    const std::uint16_t date = (2026 - 1980) << 9 | 12 << 5 | 22;  // 22/12/2026
    // Seconds are stored halved, so 15 means 30.
    const std::uint16_t time = 9 << 11 | 30 << 5 | 15;             // 09:30:30
    cabinet.files = {
        test_file{"README.TXT", static_cast<std::uint32_t>(readme.size()), 0, 0, date, time, 0x0020},
        test_file{"bin\\tool.exe", 20000, 0, 1, date, time, 0x0061},
        test_file{"caf\xC3\xA9 \xE2\x82\xAC.txt", 15268, 20000, 1, date, time, 0x00A1},
        test_file{"setup.ini", 0, 35268, 0xFFFE, date, time, 0x0007},
    };
    return cabinet;
}

// Replacing bytes in place keeps the length and leaves the rest equal to pattern() for the same
// seed.
bytes filler(std::size_t size, std::uint32_t seed) {
    bytes data = pattern(size, seed);
    for (auto& byte : data)
        if (byte == 'M')
            byte = 'm';
    return data;
}

bytes header_run(int count, std::size_t length, std::uint32_t declared, std::uint32_t files_offset,
                 std::uint16_t folders) {
    bytes run;
    for (int k = 0; k < count; ++k) {
        bytes header = build(small_cabinet());
        put_u32(header, 8, declared);
        put_u32(header, 16, files_offset);
        put_u16(header, 26, folders);
        // Cut after patching, so the fields are in range whatever the length. At 40 bytes, the
        // first 4 bytes of the folder entry remain; above 83, zeros follow.
        header.resize(length);
        append(run, header);
    }
    return run;
}

bytes cabinet_reading_past_its_end() {
    bytes data = build(small_cabinet());
    put_u16(data, 36 + 4, 2);      // two blocks in the folder,
    // 70 is 36 + 8 + 26, where 26 is the 16-byte file entry plus "hello.txt" and its zero.
    // Renaming that file in small_cabinet() to another length moves this block header.
    put_u16(data, 70 + 4, 60000);  // the first claiming data far past the end of the file
    return data;
}
