// The cabinet records as this tool reads them. Cabinet records are little-endian; fields are read
// from the record's bytes one by one, so the code is the same on every host and never looks
// outside the record.
//
//   header, 36 bytes, at the cabinet's base     offset  size
//     signature "MSCF"                               0     4
//     reserved                                       4     4
//     cabinet_size        bytes in the cabinet       8     4
//     reserved                                      12     4
//     files_offset        first file entry          16     4   from the base
//     reserved                                      20     4
//     version_minor, version_major                  24   1+1
//     folder_count, file_count                      26   2+2
//     flags, set_id, set_index                      30   2+2+2
//   reserve sizes, 4 bytes, when RESERVE_PRESENT is set
//     header_reserve                                 0     2
//     folder_reserve, datablock_reserve              2   1+1
//   then header_reserve bytes, then the previous cabinet's file and disk names (PREV_CABINET)
//   and the next cabinet's (NEXT_CABINET), each NUL-terminated
//   folder entry, 8 bytes, then folder_reserve bytes
//     data_offset         first data block (signed, from the base)   0   4
//     block_count, compression                                        4 2+2
//   file entry, 16 bytes, then the NUL-terminated name
//     file_size, folder_offset                       0   4+4
//     folder_index, date, time, attributes           8   2+2+2+2
//   data block header, 8 bytes, then datablock_reserve bytes and compressed_size bytes of data
//     checksum                                       0     4
//     compressed_size, uncompressed_size             4   2+2
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t HEADER_SIZE = 36;
constexpr std::size_t HEADER_SIGNATURE = 0;
constexpr std::size_t HEADER_CABINET_SIZE = 8;
constexpr std::size_t HEADER_FILES_OFFSET = 16;
constexpr std::size_t HEADER_VERSION_MINOR = 24;
constexpr std::size_t HEADER_VERSION_MAJOR = 25;
constexpr std::size_t HEADER_FOLDER_COUNT = 26;
constexpr std::size_t HEADER_FILE_COUNT = 28;
constexpr std::size_t HEADER_FLAGS = 30;
constexpr std::size_t HEADER_SET_ID = 32;
constexpr std::size_t HEADER_SET_INDEX = 34;

constexpr std::uint16_t PREV_CABINET = 0x0001;
constexpr std::uint16_t NEXT_CABINET = 0x0002;
constexpr std::uint16_t RESERVE_PRESENT = 0x0004;

constexpr std::size_t RESERVE_SIZES_SIZE = 4;
constexpr std::size_t RESERVE_HEADER = 0;
constexpr std::size_t RESERVE_FOLDER = 2;
constexpr std::size_t RESERVE_DATABLOCK = 3;

constexpr std::size_t FOLDER_ENTRY_SIZE = 8;
constexpr std::size_t FOLDER_DATA_OFFSET = 0;
constexpr std::size_t FOLDER_BLOCK_COUNT = 4;
constexpr std::size_t FOLDER_COMPRESSION = 6;

constexpr std::size_t FILE_ENTRY_SIZE = 16;
constexpr std::size_t FILE_SIZE = 0;
constexpr std::size_t FILE_FOLDER_OFFSET = 4;
constexpr std::size_t FILE_FOLDER_INDEX = 8;
constexpr std::size_t FILE_DATE = 10;
constexpr std::size_t FILE_TIME = 12;
constexpr std::size_t FILE_ATTRIBUTES = 14;

constexpr std::size_t DATA_BLOCK_HEADER_SIZE = 8;
constexpr std::size_t BLOCK_CHECKSUM = 0;
constexpr std::size_t BLOCK_COMPRESSED_SIZE = 4;
constexpr std::size_t BLOCK_UNCOMPRESSED_SIZE = 6;

// Folder indexes that mark a file continued across cabinets.
constexpr std::uint16_t FOLDER_CONTINUED_FROM_PREV = 0xFFFD;
constexpr std::uint16_t FOLDER_CONTINUED_TO_NEXT = 0xFFFE;
constexpr std::uint16_t FOLDER_CONTINUED_PREV_AND_NEXT = 0xFFFF;

constexpr std::uint16_t ATTRIBUTE_RDONLY = 0x0001;
constexpr std::uint16_t ATTRIBUTE_HIDDEN = 0x0002;
constexpr std::uint16_t ATTRIBUTE_SYSTEM = 0x0004;
constexpr std::uint16_t ATTRIBUTE_ARCH = 0x0020;
constexpr std::uint16_t ATTRIBUTE_EXEC = 0x0040;
constexpr std::uint16_t ATTRIBUTE_UTF8 = 0x0080;  // the name is UTF-8

// Limits the listing warns about.
constexpr std::size_t NAME_WARN_LENGTH = 256;
constexpr std::uint16_t HEADER_RESERVE_WARN = 60000;
constexpr std::uint16_t MAX_COMPRESSED_BLOCK = 0x9800;
constexpr std::uint16_t MAX_UNCOMPRESSED_BLOCK = 0x8000;
constexpr unsigned HIGHEST_VERSION_MAJOR = 1;
constexpr unsigned HIGHEST_VERSION_MINOR = 3;

inline std::uint8_t get_u8(const unsigned char* record, std::size_t offset) {
    return record[offset];
}

inline std::uint16_t get_u16(const unsigned char* record, std::size_t offset) {
    return static_cast<std::uint16_t>(record[offset] | record[offset + 1] << 8);
}

inline std::uint32_t get_u32(const unsigned char* record, std::size_t offset) {
    return std::uint32_t(record[offset]) | std::uint32_t(record[offset + 1]) << 8 |
           std::uint32_t(record[offset + 2]) << 16 | std::uint32_t(record[offset + 3]) << 24;
}

// Offsets that are added to a position are signed: two's complement, as C++20 defines the cast.
inline std::int32_t get_s32(const unsigned char* record, std::size_t offset) {
    return static_cast<std::int32_t>(get_u32(record, offset));
}

// Compression method names by the low four bits; the upper bits hold the method's parameters.
inline const char* compression_name(std::uint16_t compression) {
    static const char* const names[] = {"stored", "MSZIP", "Quantum", "LZX"};
    const unsigned method = compression & 0x000Fu;
    return method < 4 ? names[method] : "unknown";
}

struct dos_date {
    int day, month, year;
};

struct dos_time {
    int hour, minute, second;
};

// No range checks: a month of 0 or an hour of 31 is shown as stored.
inline dos_date decode_date(std::uint16_t date) {
    return {date & 0x1F, (date >> 5) & 0x0F, (date >> 9) + 1980};
}

inline dos_time decode_time(std::uint16_t time) {
    return {time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2};
}
