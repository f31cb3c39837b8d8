// What the targets that run scripts share: files held beneath a fresh folder (removed at exit),
// and no processes, sleeping or databases, so an input reaches nothing outside that folder.
// fuzz/run adds a private network namespace, where no address outside the process answers.
#pragma once

#include "modules.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>  // mkdtemp

namespace fuzz_sandbox {

inline std::string& folder()
{
    static std::string path;
    return path;
}

inline void remove_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
}

// No chdir: libFuzzer reads its corpus folders, relative to where it started, after this.
inline bool enter()
{
    if (!std::freopen("/dev/null", "w", stdout))
        return false;
    char const* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tanvo_fuzz_XXXXXX";
    if (!mkdtemp(path.data()))
        return false;
    folder() = path;
    std::atexit(remove_folder);
    setenv("TANVO_FILE_ROOT", path.c_str(), 1);
    setenv("TANVO_FILE_ROOT_REQUIRED", "1", 1);
    return true;
}

inline tanvo::RuntimeModuleSet modules() { return tanvo::RuntimeModuleSet::from_list("system, sleep, dbal"); }

}
