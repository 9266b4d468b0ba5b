// Writes examples/sample.cab: a small cabinet that shows every section and feature of the listing.
// Usage: make_sample OUTPUT
#include <cstdio>

#include "cabinet_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argc > 0 ? argv[0] : "make_sample");
        return 2;
    }
    const bytes cabinet = build(sample_cabinet());
    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(cabinet.data(), 1, cabinet.size(), out) != cabinet.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
