// Writes cabinets for the tests, the example, the fuzz seeds and the benchmarks. build() lays out a
// valid cabinet with every size and offset computed; put_u16/put_u32 and resizing the bytes break
// it on purpose. Field offsets are written out here on their own, not taken from the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<std::uint8_t>;

struct test_block {
    std::uint32_t checksum = 0;
    bytes data;                        // compressed_size is its length
    std::uint16_t uncompressed_size = 0;
};

struct test_folder {
    std::uint16_t compression = 0;
    std::vector<test_block> blocks;
};

struct test_file {
    std::string name = "file.txt";
    std::uint32_t size = 0;
    std::uint32_t folder_offset = 0;
    std::uint16_t folder_index = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint16_t attributes = 0;
};

struct test_cabinet {
    std::uint16_t flags = 0;           // build() writes what the flags announce
    std::uint8_t version_minor = 3;
    std::uint8_t version_major = 1;
    std::uint16_t set_id = 0;
    std::uint16_t set_index = 0;
    std::uint16_t header_reserve = 0;  // with RESERVE_PRESENT: sizes of the reserved areas
    std::uint8_t folder_reserve = 0;
    std::uint8_t datablock_reserve = 0;
    std::string prev_cabinet, prev_disk, next_cabinet, next_disk;
    std::vector<test_folder> folders;
    std::vector<test_file> files;
    std::size_t gap_before_files = 0;  // extra bytes between the folder and the file entries
};

constexpr std::uint16_t FLAG_PREV_CABINET = 0x0001;
constexpr std::uint16_t FLAG_NEXT_CABINET = 0x0002;
constexpr std::uint16_t FLAG_RESERVE_PRESENT = 0x0004;

bytes build(const test_cabinet& cabinet);

// One folder of one stored block, one file: the smallest complete cabinet.
test_cabinet small_cabinet();

// The cabinet of examples/sample.cab: every section and feature of the listing.
test_cabinet sample_cabinet();

// A cabinet cut to `length` bytes, its declared size set to the most the search accepts for a
// file that ends there (31 bytes past the end).
bytes cut_cabinet(bytes data, std::size_t length);

// `count` bare headers back to back, each `length` bytes long, declaring `declared` bytes in all,
// its files at `files_offset` and `folders` folders: packed rejected or accepted candidates (36
// bytes declaring 36), or cabinets whose listings run on over the ones after them (40 bytes
// declaring 40, with 300 folders).
bytes header_run(int count, std::size_t length, std::uint32_t declared, std::uint32_t files_offset,
                 std::uint16_t folders);

// The small cabinet with a second block, the first claiming 60000 bytes of data: its listing ends
// in a failed read past the end of the file (83 bytes, the first block header at 70).
bytes cabinet_reading_past_its_end();

void put_u8(bytes& data, std::size_t offset, std::uint8_t value);
void put_u16(bytes& data, std::size_t offset, std::uint16_t value);
void put_u32(bytes& data, std::size_t offset, std::uint32_t value);
void append(bytes& data, const bytes& more);

// Bytes of a deterministic pattern (a small linear congruential generator), for block data and
// filler; `seed` selects the sequence.
bytes pattern(std::size_t size, std::uint32_t seed);

// The same with every 'M' made an 'm': filler in which no signature can start.
bytes filler(std::size_t size, std::uint32_t seed);
