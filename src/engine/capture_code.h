// The code of a capture's body, asked at every invocation: inline, as a call costs the run more
// than the checks.
#pragma once

#include "engine/code.h"
#include "engine/engine.h"
#include "runtime/state.h"
#include "stack_guard.h"

namespace tanvo::engine {

// The code for a run from the first statement, compiled once into the slot; null where the fast
// paths are off, the body does not compile or the walker has to run it. The state it looks at is
// the same inside the frames the invocation puts in place.
[[gnu::always_inline]] inline Code const* capture_code(Runtime const& rt, ast::CompiledSlot const& slot,
    std::span<ast::Expr const> body)
{
    if (!fast_paths_on(rt) || rt.out.collect_depth != 0 || !rt.frames.matches.empty() || stack_nearly_exhausted())
        return nullptr;
    Code const* code = slot.load();
    if (!code) [[unlikely]]
        return compiled_capture_code(slot, body);
    return code == declined() ? nullptr : code;
}

}
