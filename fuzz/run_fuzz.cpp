// A script file as `tanvo run` takes it: any bytes, NULs included, evaluated with the file's
// own path and argument list, under a step bound. The memory bound is libFuzzer's
// (fuzz/run.options); the sandbox is fuzz/script_sandbox.h.
#include "runtime/state.h"
#include "script_sandbox.h"
#include "value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint64_t STEP_BUDGET = 100000;
constexpr size_t INPUT_LIMIT = 4096;

std::string g_script_path;

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!fuzz_sandbox::enter())
        return 1;
    g_script_path = fuzz_sandbox::folder() + "/input.rorar";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > INPUT_LIMIT)
        return 0;
    std::string_view source(reinterpret_cast<char const*>(data), size);
    tanvo::Runtime runtime(fuzz_sandbox::modules());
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
