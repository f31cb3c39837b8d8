// The fuzz targets the replay program knows, each entry point under a name of its own.
#pragma once

#include <cstddef>
#include <cstdint>

struct ReplayTarget {
    char const* name;
    int (*run)(uint8_t const* data, size_t size);
    // Null where the target has no initialisation, as libFuzzer allows.
    int (*initialize)(int* argc, char*** argv);
};

extern ReplayTarget const replay_targets[];
extern size_t const replay_target_count;
