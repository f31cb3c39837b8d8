// Short programs through the evaluator as `tanvo eval` runs them, under a step bound and the
// sandbox of fuzz/script_sandbox.h; the memory bound is libFuzzer's (fuzz/eval.options).
#include "runtime/state.h"
#include "script_sandbox.h"
#include "value.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Enough for any short program that ends; a loop that does not end stops here.
constexpr uint64_t STEP_BUDGET = 100000;

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Scripts print to standard output from a command-line state; keep the fuzzer's log readable.
    return fuzz_sandbox::enter() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    std::string_view source(reinterpret_cast<char const*>(data), size);
    // Command-line words cannot hold a NUL.
    if (size > 1024 || source.find('\0') != std::string_view::npos)
        return 0;
    tanvo::Runtime runtime(fuzz_sandbox::modules());
    runtime.step_budget = STEP_BUDGET;
    auto result = runtime.eval_source(source);
    if (!result.is_error()) {
        auto text = tanvo::render(result.value());
        (void)text;
    }
    return 0;
}
