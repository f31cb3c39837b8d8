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
struct Argument;
struct Associate;
}

// Nothing when the association is not a loop that can run inline; the general path then runs
// it from the start, since nothing has been evaluated.
std::optional<Result<Value>> eval_inline_association(Runtime&, ast::Associate const&);

// A `while` association that the inline loop runs: the statements of its condition, the
// condition as written where it is one expression (whose position its errors take), and the
// index of its argument.
struct InlineWhile {
    std::span<ast::Expr const> condition;
    ast::Expr const* written_condition;
    size_t condition_index;
};
std::optional<InlineWhile> inline_while_parts(ast::Associate const&);
// The other arguments evaluated in order, as the inline loop evaluates them; the first -limit or -max.
Result<i128> inline_while_limit(Runtime&, std::span<ast::Argument const>, size_t condition_index);

bool inline_loop_expr_safe(ast::Expr const&);
bool inline_loop_expr_needs_iteration_scope(ast::Expr const&);
bool inline_loop_expr_can_skip_iteration_scope(Runtime const&, ast::Expr const&);

}
