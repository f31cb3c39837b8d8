// `givenblock->invoke(...)` and `#capture->run(...)` call the block without routing the
// member call, when nothing a script defined could answer instead.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/flow.h"

#include <optional>

namespace tanvo {

namespace ast {
struct TargetCall;
}

// Nothing when the call is not such an invocation; no argument has been evaluated then.
std::optional<Result<Flow>> eval_direct_invoke(Runtime&, ast::TargetCall const&);

}
