// Runs one fuzz target's entry point over saved inputs: `fuzz_replay <target> <input>...`, each
// input a file, or a folder whose files are all run. Crashes surface through the sanitizers or
// the entry point's own checks.
#include "replay_targets.h"
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void run_one(ReplayTarget const& target, fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    // A copy on the heap of exactly the input's size, so a read past its end is caught.
    std::vector<uint8_t> input(bytes.begin(), bytes.end());
    target.run(input.data(), input.size());
}

}

int main(int argc, char** argv)
{
    ReplayTarget const* target = nullptr;
    for (size_t i = 0; argc > 1 && i < replay_target_count; ++i)
        if (std::strcmp(replay_targets[i].name, argv[1]) == 0)
            target = &replay_targets[i];
    if (!target) {
        std::fprintf(stderr, "usage: fuzz_replay <target> <input>...; targets:");
        for (size_t i = 0; i < replay_target_count; ++i)
            std::fprintf(stderr, " %s", replay_targets[i].name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    // The entry point sees the program and the inputs, as under libFuzzer.
    argv[1] = argv[0];
    --argc;
    ++argv;
    if (target->initialize && target->initialize(&argc, &argv) != 0)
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
            run_one(*target, file);
            ++count;
        }
    }
    std::fprintf(stderr, "replay: %zu inputs ran\n", count);
    return 0;
}
