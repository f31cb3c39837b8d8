// The libFuzzer side of every target in one program: each <name>_fuzz is a link to it, and the
// name it was started by picks the entry point, so the build links one fuzzer instead of one a
// target. libFuzzer starts its forked and merging runs by the same name.
#include "replay_targets.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

ReplayTarget const* g_target = nullptr;

}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    std::string_view name = *argc > 0 ? (*argv)[0] : "";
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    std::string_view constexpr suffix = "_fuzz";
    if (name.ends_with(suffix))
        name.remove_suffix(suffix.size());
    for (size_t i = 0; i < replay_target_count; ++i)
        if (name == replay_targets[i].name)
            g_target = &replay_targets[i];
    if (!g_target) {
        std::fprintf(stderr, "fuzz: start a target by its name, <target>_fuzz; targets:");
        for (size_t i = 0; i < replay_target_count; ++i)
            std::fprintf(stderr, " %s", replay_targets[i].name);
        std::fprintf(stderr, "\n");
        std::exit(2);
    }
    return g_target->initialize ? g_target->initialize(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    return g_target->run(data, size);
}
