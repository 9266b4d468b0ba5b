// Runs a fuzz target over saved inputs without libFuzzer: each argument is a file or a folder of
// files; -repeat=N runs each input N times (a finding that depends on timing must come back on
// replay, and often). Used by the test suite to replay the seed corpus and past findings.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    // A target may take the standard streams for itself: the count goes to what stderr was.
    std::FILE* report = fdopen(dup(2), "w");
    LLVMFuzzerInitialize(&argc, &argv);
    std::size_t count = 0;
    long repeat = 1;
    for (int k = 1; k < argc; ++k) {
        if (std::strncmp(argv[k], "-repeat=", 8) == 0) {
            repeat = std::strtol(argv[k] + 8, nullptr, 10);
            continue;
        }
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[k])) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[k]))
                if (entry.is_regular_file() && entry.path().filename() != "README.txt")
                    files.push_back(entry.path());
        } else {
            files.emplace_back(argv[k]);
        }
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (long r = 0; r < repeat; ++r)
                LLVMFuzzerTestOneInput(data.data(), data.size());
            ++count;
        }
    }
    std::fprintf(report != nullptr ? report : stderr, "replayed %zu inputs, %ld times each\n", count, repeat);
    return count > 0 ? 0 : 1;
}
