// Any bytes as a template page rendered through the evaluator, under the same step bound as the
// eval target; the scanner and plan alone have their own, stricter target (template_fuzz.cpp).
#include "runtime/state.h"
#include "script_sandbox.h"
#include "template/plan.h"
#include "template/render.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;

namespace {

constexpr uint64_t STEP_BUDGET = 100000;

// Tags lie inside the text in increasing order, never overlap, and hold their content.
void check_plan(templates::TemplateSource const& source)
{
    uint64_t previous_end = 0;
    for (auto const& tag : source.plan.tags()) {
        if (tag.start < previous_end || tag.content_start < tag.start || tag.content_end < tag.content_start
            || tag.end < tag.content_end || tag.end > source.text.size())
            std::abort();
        previous_end = tag.end;
    }
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return fuzz_sandbox::enter() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 4096)
        return 0;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    check_plan(*templates::make_template_source(std::string(text)));
    Runtime runtime(fuzz_sandbox::modules());
    runtime.step_budget = STEP_BUDGET;
    auto rendered = templates::render(text, runtime);
    (void)rendered;
    return 0;
}
