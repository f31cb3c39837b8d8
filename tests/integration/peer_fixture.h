// What the script tests against Python peers share: starting the peer scripts of the source
// tree, a scratch file root for the scripts, and running a table of script cases (the unit
// tests' own evaluation and rows).
#pragma once

#include "../unit/eval_test_support.h"
#include "peer_process.h"
#include "runtime/state.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::test_peers {

// Starts each peer script (a path below the source tree) and waits until all are ready.
inline void start_scripts(std::vector<std::pair<Peer*, char const*>> const& scripts, std::chrono::seconds bound)
{
    std::vector<Peer*> started;
    for (auto const& [peer, script] : scripts) {
        *peer = spawn({ "/usr/bin/python3", std::string(TANVO_SOURCE_DIR "/") + script });
        started.push_back(peer);
    }
    wait_ready(started, bound);
}

// A new folder under /tmp that the scripts' file functions are confined to; empty when it
// cannot be made.
inline std::filesystem::path make_file_root(std::string_view prefix)
{
    std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    ::setenv("TANVO_FILE_ROOT", pattern.c_str(), 1);
    return pattern;
}

using Case = testing_support::EvalCase;
using testing_support::eval_text;

template <class Run>
void run_cases(std::span<Case const> cases, Run run)
{
    for (auto const& c : cases)
        EXPECT_EQ(run(std::string(c.source)), c.expected) << c.source;
}

}
