// Writes the benchmark inputs into a folder, deterministically (a fixed-seed generator).
// Usage: make_inputs FOLDER
//   random_1g.bin    1 GiB of random bytes with 3 small cabinets at known offsets
//   m_256m.bin       256 MiB of the byte 'M'
//   mscf_256m.bin    256 MiB of "MSCF" followed by 16 bytes that fail the candidate test, repeated
//   files_65535.cab  one cabinet of 65535 files in one folder and 2000 data blocks
//   names_65535.cab  one cabinet of 65535 files whose entries hold no NUL at all (every byte of
//                    them 'n'): every name is read as 1023 bytes and its NUL looked for ahead
//   small_1k.bin     1 KiB: a small cabinet and filler
//   packed_36.bin    16 MiB of back-to-back 36-byte cabinets
//   overlap_32k.bin  32 KiB of 40-byte cabinets whose listings run on to the end of the file
//   sparse_8g.img    8 GiB, sparse: 8 extents of 64 MiB of random bytes with no 'M' in them, each
//                    holding a cabinet; one cabinet's entries lie in the hole after its extent and
//                    a header is cut by an extent's end; holes everywhere else
//   extents_512m.bin the same 8 extents back to back, without the holes
//   jumps_200m.bin   200 MiB of random bytes holding 44 copies of the sample cabinet, each declaring
//                    4.5 MiB + 1000 bytes and the next one lying where it ends: every cabinet sends
//                    the search far ahead, past what the readers read ahead
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cabinet_builder.h"

namespace {

struct splitmix64 {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

bool write_all(std::FILE* out, const bytes& data) {
    return std::fwrite(data.data(), 1, data.size(), out) == data.size();
}

bool write_random(const std::string& path) {
    constexpr std::uint64_t size = 1ull << 30;
    const bytes cabinet = build(small_cabinet());
    const std::uint64_t at[] = {4096, size / 2 + 12345, size - 8192};
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    splitmix64 random{20261222};
    bytes chunk(1 << 20);
    std::uint64_t written = 0;
    while (written < size) {
        for (std::size_t k = 0; k < chunk.size(); k += 8) {
            const std::uint64_t word = random.next();
            for (std::size_t b = 0; b < 8; ++b)
                chunk[k + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
        for (const std::uint64_t where : at)
            if (where >= written && where < written + chunk.size())
                for (std::size_t k = 0; k < cabinet.size(); ++k)
                    chunk[where - written + k] = cabinet[k];
        if (!write_all(out, chunk))
            return false;
        written += chunk.size();
    }
    return std::fclose(out) == 0;
}

// The extents of the sparse image: random bytes in which no signature can start, a cabinet in
// each, the first extent's last 40 bytes the start of a cabinet whose entries lie in the hole, the
// second extent's last 12 bytes a header whose files offset is read from the hole.
constexpr std::uint64_t EXTENT = 64ull << 20, IMAGE = 8ull << 30, EXTENTS = 8;
bytes extent(int k) {
    splitmix64 random{1000u + static_cast<std::uint64_t>(k)};
    bytes data(EXTENT);
    for (std::size_t at = 0; at < data.size(); at += 8) {
        const std::uint64_t word = random.next();
        for (std::size_t b = 0; b < 8; ++b) {
            const auto byte = static_cast<std::uint8_t>(word >> (8 * b));
            data[at + b] = byte == 'M' ? 'm' : byte;
        }
    }
    const bytes cabinet = build(small_cabinet());
    std::copy(cabinet.begin(), cabinet.end(), data.begin() + 100000);
    if (k == 0) {
        bytes into_hole = cabinet;
        put_u32(into_hole, 8, 1u << 20);
        std::copy(into_hole.begin(), into_hole.begin() + 40, data.end() - 40);
    } else if (k == 1) {
        const bytes cut = {'M', 'S', 'C', 'F', 0, 0, 0, 0, 60, 0, 0, 0};
        std::copy(cut.begin(), cut.end(), data.end() - static_cast<std::ptrdiff_t>(cut.size()));
    }
    return data;
}

bool write_sparse(const std::string& image, const std::string& dense) {
    const int out = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::FILE* packed = std::fopen(dense.c_str(), "wb");
    bool ok = out >= 0 && packed != nullptr;
    for (std::uint64_t k = 0; ok && k < EXTENTS; ++k) {
        const bytes data = extent(static_cast<int>(k));
        const off_t at = static_cast<off_t>(k * (IMAGE / EXTENTS) + (IMAGE / EXTENTS - EXTENT) / 2);
        ok = pwrite(out, data.data(), data.size(), at) == static_cast<ssize_t>(data.size()) && write_all(packed, data);
    }
    ok = ok && ftruncate(out, static_cast<off_t>(IMAGE)) == 0;
    if (out >= 0)
        ok = close(out) == 0 && ok;
    if (packed != nullptr)
        ok = std::fclose(packed) == 0 && ok;
    return ok;
}

bool write_jumps(const std::string& path) {
    constexpr std::uint64_t size = 200ull << 20, declared = (9ull << 20) / 2 + 1000, copies = 44;
    bytes cabinet = build(sample_cabinet());
    put_u32(cabinet, 8, static_cast<std::uint32_t>(declared));
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    splitmix64 random{20261223};
    bytes piece(1 << 20);
    for (std::uint64_t written = 0; written < size; written += piece.size()) {
        for (std::size_t k = 0; k < piece.size(); k += 8) {
            const std::uint64_t word = random.next();
            for (std::size_t b = 0; b < 8; ++b)
                piece[k + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
        for (std::uint64_t c = 0; c < copies; ++c)
            for (std::size_t k = 0; k < cabinet.size(); ++k)
                if (const std::uint64_t at = c * declared + k; at >= written && at < written + piece.size())
                    piece[at - written] = cabinet[k];
        if (!write_all(out, piece))
            return false;
    }
    return std::fclose(out) == 0;
}

bool write_repeated(const std::string& path, const bytes& unit, std::uint64_t size) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    bytes chunk;
    while (chunk.size() < (1u << 20))
        append(chunk, unit);
    std::uint64_t written = 0;
    while (written < size) {
        bytes piece = chunk;
        if (size - written < piece.size())
            piece.resize(static_cast<std::size_t>(size - written));
        if (!write_all(out, piece))
            return false;
        written += piece.size();
    }
    return std::fclose(out) == 0;
}

bool write_bytes(const std::string& path, const bytes& data) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    return out != nullptr && write_all(out, data) && std::fclose(out) == 0;
}

bytes many_files() {
    test_cabinet cabinet;
    test_folder folder;
    folder.compression = 0x1503;
    for (int k = 0; k < 2000; ++k)
        folder.blocks.push_back(test_block{std::uint32_t(k) * 2654435761u, pattern(600, std::uint32_t(k)), 32768});
    cabinet.folders.push_back(folder);
    for (int k = 0; k < 65535; ++k) {
        test_file file;
        char name[32];
        std::snprintf(name, sizeof name, "dir%03d\\file%06d.dat", k % 1000, k);  // 21 bytes
        file.name = name;
        file.size = 1000 + std::uint32_t(k);
        file.folder_offset = std::uint32_t(k) * 1000u;
        file.date = (2024 - 1980) << 9 | 5 << 5 | 17;
        file.time = 13 << 11 | 45 << 5 | 10;
        file.attributes = 0x0020;
        cabinet.files.push_back(file);
    }
    return build(cabinet);
}

bytes long_names() {
    test_cabinet cabinet = small_cabinet();
    test_file file = cabinet.files[0];
    file.name = std::string(1024, 'n');
    cabinet.files.assign(65535, file);
    bytes data = build(cabinet);
    const std::size_t files_start = data[16] | std::size_t(data[17]) << 8;
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(files_start),
              data.begin() + static_cast<std::ptrdiff_t>(files_start + 65535 * (16 + 1025)), 'n');
    return data;
}

bytes tiny_header(std::uint32_t cabinet_size, std::uint32_t files_offset, std::uint16_t folders, std::uint16_t files) {
    bytes header(36, 0);
    header[0] = 'M', header[1] = 'S', header[2] = 'C', header[3] = 'F';
    put_u32(header, 8, cabinet_size);
    put_u32(header, 16, files_offset);
    header[24] = 3, header[25] = 1;
    put_u16(header, 26, folders);
    put_u16(header, 28, files);
    return header;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argc > 0 ? argv[0] : "make_inputs");
        return 2;
    }
    const std::string folder = argv[1];
    bytes failing = {'M', 'S', 'C', 'F'};
    append(failing, bytes(16, 0));  // cabinet_size 0: rejected
    bytes small = build(small_cabinet());
    append(small, pattern(1024 - small.size(), 5));
    bytes overlap;
    while (overlap.size() < 32768) {
        // Declares 40 bytes but 65535 folders: each listing walks on to the end of the file.
        bytes header = tiny_header(40, 36, 65535, 1);
        header.resize(40, 0);
        append(overlap, header);
    }
    const bool ok = write_random(folder + "/random_1g.bin") &&
                    write_repeated(folder + "/m_256m.bin", bytes(1, 'M'), 256ull << 20) &&
                    write_repeated(folder + "/mscf_256m.bin", failing, 256ull << 20) &&
                    write_bytes(folder + "/files_65535.cab", many_files()) &&
                    write_bytes(folder + "/names_65535.cab", long_names()) &&
                    write_bytes(folder + "/small_1k.bin", small) &&
                    write_repeated(folder + "/packed_36.bin", tiny_header(36, 0, 0, 0), 16ull << 20) &&
                    write_bytes(folder + "/overlap_32k.bin", overlap) &&
                    write_sparse(folder + "/sparse_8g.img", folder + "/extents_512m.bin") &&
                    write_jumps(folder + "/jumps_200m.bin");
    if (!ok) {
        std::perror(folder.c_str());
        return 1;
    }
    return 0;
}
