// A source run in a state, as the unit tests compare it: the rendered value, or "error: " and
// the message; and a row of a table of such cases (`EvalCase`: the parser tests have a `Case`).
#pragma once

#include "runtime/state.h"

#include <string>
#include <string_view>

namespace tanvo::testing_support {

inline std::string eval_text(Runtime& rt, std::string_view source)
{
    auto result = rt.eval_source(source);
    if (result.is_error())
        return "error: " + std::string(result.error().message());
    return render(result.value());
}

struct EvalCase {
    std::string_view source;
    std::string_view expected;
};

}
