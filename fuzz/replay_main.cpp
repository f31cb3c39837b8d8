// Runs a fuzz entry point over saved inputs: each argument is a file, or a folder whose files
// are all run. Crashes surface through the sanitizers or the entry point's own checks.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size);
// Optional, as with libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

void run_one(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    // A copy on the heap of exactly the input's size, so a read past its end is caught.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

}

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize && LLVMFuzzerInitialize(&argc, &argv) != 0)
        return 2;
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        fs::path root = argv[i];
        std::error_code error;
        if (!fs::exists(root, error)) {
            std::fprintf(stderr, "replay: %s does not exist\n", argv[i]);
            return 2;
        }
        std::vector<fs::path> files;
        if (fs::is_directory(root)) {
            for (auto const& entry : fs::recursive_directory_iterator(root))
                if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
                    files.push_back(entry.path());
        } else {
            files.push_back(root);
        }
        std::sort(files.begin(), files.end());
        for (auto const& file : files) {
            std::fprintf(stderr, "replay: %s\n", file.c_str());
            run_one(file);
            ++count;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs ran\n", count);
    return 0;
}
