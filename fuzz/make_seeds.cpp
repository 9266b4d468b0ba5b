// Writes the fuzzer's seed corpus into a folder: whole cabinets with every feature, truncated ones,
// cabinets inside other bytes, a linked set and hostile layouts. Usage: make_seeds FOLDER
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cabinet_builder.h"

namespace {

int written = 0;

void seed(const std::string& folder, const std::string& name, const bytes& data) {
    const std::string path = folder + "/" + name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr || std::fwrite(data.data(), 1, data.size(), out) != data.size() || std::fclose(out) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ++written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argc > 0 ? argv[0] : "make_seeds");
        return 2;
    }
    const std::string folder = argv[1];
    const bytes sample = build(sample_cabinet());
    seed(folder, "sample.cab", sample);
    seed(folder, "small.cab", build(small_cabinet()));
    for (const std::size_t cut : {20, 36, 40, 60, 100, 130, 200, 250, 400})
        seed(folder, "sample-cut-" + std::to_string(cut) + ".cab", bytes(sample.begin(), sample.begin() + cut));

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
    bytes overlap;
    for (int k = 0; k < 20; ++k) {
        bytes header = build(small_cabinet());
        put_u32(header, 8, 40);
        put_u32(header, 16, 36);
        put_u16(header, 26, 300);
        header.resize(40);
        append(overlap, header);
    }
    seed(folder, "overlapping.bin", overlap);

    bytes packed;
    for (int k = 0; k < 20; ++k) {
        bytes header = build(small_cabinet());
        put_u32(header, 8, 36);
        put_u32(header, 16, 0);
        header.resize(36);
        append(packed, header);
    }
    seed(folder, "packed.bin", packed);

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

    std::printf("%d seeds written to %s\n", written, folder.c_str());
    return 0;
}
