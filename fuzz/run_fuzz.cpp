// A script file as `tanvo run` takes it: any bytes, NULs included, evaluated with the file's
// own path and argument list, under a step bound. The memory bound is libFuzzer's
// (fuzz/run.options). Files live beneath a fresh folder the sandbox is held to; processes,
// sleeping and databases are switched off, so an input cannot reach past that folder.
#include "modules.h"
#include "runtime/state.h"
#include "value.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>  // mkdtemp
#include <vector>

namespace {

constexpr uint64_t STEP_BUDGET = 100000;
constexpr size_t INPUT_LIMIT = 4096;

std::string g_folder;
std::string g_script_path;

void remove_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    char const* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/tanvo_run_fuzz_XXXXXX";
    // No chdir: libFuzzer reads its corpus folders, relative to where it started, after this.
    if (!mkdtemp(folder.data()))
        return 1;
    g_folder = folder;
    std::atexit(remove_folder);
    setenv("TANVO_FILE_ROOT", folder.c_str(), 1);
    setenv("TANVO_FILE_ROOT_REQUIRED", "1", 1);
    g_script_path = folder + "/input.rorar";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > INPUT_LIMIT)
        return 0;
    std::string_view source(reinterpret_cast<char const*>(data), size);
    tanvo::Runtime runtime(tanvo::RuntimeModuleSet::from_list("system, sleep, dbal"));
    runtime.step_budget = STEP_BUDGET;
    std::vector<std::string> args { g_script_path, "one", "" };
    runtime.set_cli_args(args);
    auto result = runtime.eval_source_with_path(source, g_script_path);
    if (!result.is_error()) {
        auto text = tanvo::render(result.value());
        (void)text;
    }
    return 0;
}
