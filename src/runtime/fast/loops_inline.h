// `loop` and `while` run straight on their block's statements: no capture, no call frame, and
// no scope frame for a body that declares nothing and reads no positional argument.
#pragma once

#include "error.h"
#include "forward.h"
#include "value.h"

#include <optional>
#include <span>

namespace tanvo {

namespace ast {
class Expr;
struct Associate;
}

// Nothing when the association is not a loop that can run inline; the general path then runs
// it from the start, since nothing has been evaluated.
std::optional<Result<Value>> eval_inline_association(Runtime&, ast::Associate const&);

struct LoopBounds;

// A `loop` within its bounds as the inline loop runs it, where that is by its prepared forms
// alone (every statement has one, or the body is one repeated append); nothing, with nothing
// run, otherwise.
Result<std::optional<Value>> prepared_loop(Runtime&, LoopBounds const&, std::span<ast::Expr const> statements);

bool inline_loop_expr_safe(ast::Expr const&);
bool inline_loop_expr_needs_iteration_scope(ast::Expr const&);
bool inline_loop_expr_can_skip_iteration_scope(Runtime const&, ast::Expr const&);

}
