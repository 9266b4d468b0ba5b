// Writes a fuzz target's seed corpus into a folder: whole cabinets with every feature, truncated
// ones, cabinets inside other bytes, a linked set, hostile layouts, and cabinets laid across the
// read-ahead's small chunks with declared sizes that send the search back and far ahead.
// Usage: make_seeds [--read-ahead] FOLDER
// With --read-ahead, each seed is written several times behind the read-ahead target's four bytes
// of settings (chunk size, readers, serial reading, a read fault, the ring's size).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cabinet_builder.h"

namespace {

int written = 0;
bool read_ahead = false;

void write_seed(const std::string& path, const bytes& data) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr || std::fwrite(data.data(), 1, data.size(), out) != data.size() || std::fclose(out) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ++written;
}

void seed(const std::string& folder, const std::string& name, const bytes& data) {
    if (!read_ahead) {
        write_seed(folder + "/" + name, data);
        return;
    }
    // Chunks of 64, 72 and 200 bytes; two or three readers, one at a time or not; rings of 4, 8 and
    // 64 chunks; reads that fail 300 bytes in, for everyone or for the readers alone.
    const bytes settings[] = {{0, 0x10, 0, 0}, {1, 0x23, 0, 0}, {17, 0x01, 0, 0}, {0, 0x15, 44, 1}, {0, 0x20, 0, 0},
                              {0, 0x1D, 44, 0x81}};
    int k = 0;
    for (const bytes& prefix : settings) {
        bytes input = prefix;
        append(input, data);
        write_seed(folder + "/" + name + "-" + std::to_string(k++), input);
    }
}

// Small cabinets declaring `declared` bytes, planted in filler without an 'M' at each position.
bytes planted(std::size_t length, const std::vector<std::pair<std::size_t, std::uint32_t>>& cabinets) {
    bytes data = filler(length, 77);
    for (const auto& [at, declared] : cabinets) {
        bytes cabinet = build(small_cabinet());
        put_u32(cabinet, 8, declared);
        for (std::size_t k = 0; k < cabinet.size() && at + k < data.size(); ++k)
            data[at + k] = cabinet[k];
    }
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--read-ahead") == 0) {
        read_ahead = true;
    } else if (argc != 2) {
        std::fprintf(stderr, "usage: %s [--read-ahead] FOLDER\n", argc > 0 ? argv[0] : "make_seeds");
        return 2;
    }
    const std::string folder = argv[argc - 1];
    std::filesystem::create_directories(folder);
    const bytes sample = build(sample_cabinet());
    seed(folder, "sample.cab", sample);
    seed(folder, "small.cab", build(small_cabinet()));
    for (const std::size_t cut : {20u, 36u, 40u, 60u, 100u, 130u, 200u, 250u, 400u})
        seed(folder, "sample-cut-" + std::to_string(cut) + ".cab", bytes(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(cut)));

    bytes embedded = pattern(700, 1);
    append(embedded, build(small_cabinet()));
    append(embedded, pattern(300, 2));
    append(embedded, sample);
    seed(folder, "embedded.bin", embedded);

    test_cabinet first = small_cabinet(), second = small_cabinet();
    first.flags = FLAG_NEXT_CABINET;
    first.next_cabinet = "part2.cab";
    first.next_disk = "Disk 2";
    first.files[0].folder_index = 0xFFFE;
    second.flags = FLAG_PREV_CABINET;
    second.prev_cabinet = "part1.cab";
    second.prev_disk = "Disk 1";
    second.files[0].folder_index = 0xFFFD;
    bytes linked = build(first);
    append(linked, build(second));
    seed(folder, "linked-set.bin", linked);

    test_cabinet utf = small_cabinet();
    utf.files.push_back(test_file{"\xC3\xA9t\xC3\xA9.txt", 1, 0, 0, 0xFFFF, 0xFFFF, 0x00FF});
    utf.files.push_back(test_file{"bad\xC3\xFF", 1, 0, 0xFFFF, 0, 0, 0x0080});
    utf.files.push_back(test_file{std::string(300, 'n'), 1, 0, 3, 0, 0, 0x0100});
    seed(folder, "names.cab", build(utf));

    // Declared sizes smaller than the listings: cabinets whose listings overlap the next ones.
    seed(folder, "overlapping.bin", header_run(20, 40, 40, 36, 300));
    seed(folder, "packed.bin", header_run(20, 36, 36, 0, 1));

    test_cabinet reserved = small_cabinet();
    reserved.flags = FLAG_RESERVE_PRESENT;
    reserved.header_reserve = 100;
    reserved.folder_reserve = 255;
    reserved.datablock_reserve = 255;
    reserved.gap_before_files = 3;
    seed(folder, "reserves.cab", build(reserved));

    bytes many_blocks = build(small_cabinet());
    put_u16(many_blocks, 40, 65535);
    seed(folder, "many-blocks.cab", many_blocks);

    // Headers across 64-byte chunk boundaries at several splits; a header 8 bytes before a boundary
    // that declares 4 bytes (the search goes back into the chunk before); declared sizes reaching
    // a few chunks on, and past what a small ring holds.
    seed(folder, "across-blocks.bin", planted(1200, {{63, 83}, {190, 83}, {310, 83}, {500, 83}, {700, 83}}));
    {
        bytes back = planted(700, {{632, 4}, {636, 83}});
        put_u32(back, 640, 4);
        put_u32(back, 648, 0);
        seed(folder, "resume-back.bin", back);
    }
    seed(folder, "resume-ahead.bin", planted(3000, {{64, 64 * 5}, {384, 83}, {467, 900}, {1367, 83}}));
    seed(folder, "resume-far.bin", planted(4000, {{10, 3500}, {3510, 83}, {3593, 83}}));

    std::printf("%d seeds written to %s\n", written, folder.c_str());
    return 0;
}
