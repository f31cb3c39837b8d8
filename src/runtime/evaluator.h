// The expression evaluator's shared operations: operands, operators, arguments, positions and
// the statement classifications of the program driver.
#pragma once

#include "error.h"
#include "operators.h"
#include "runtime/flow.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo {

namespace ast {
class Expr;
struct Argument;
struct Associate;
struct Call;
struct Capture;
}

// A capture literal's value, registered without a position of its own: the record takes it
// from the statements.
Value make_capture(Runtime&, ast::Capture const&);

// An operand: a plain value (a Normal flow), a signal, or an error.
Result<Flow> eval_value_or_flow(Runtime&, ast::Expr const&);
Result<Value> eval_binary_op_value(Runtime&, BinaryOperator op, SourceSpan const& op_span, Value left, Value right);
Result<std::vector<EvaluatedArg>> eval_args(Runtime&, std::span<ast::Argument const>);
// One argument's value as eval_args evaluates it, for a caller that takes its arguments one by one.
Result<Value> eval_argument_value(Runtime&, ast::Argument const&);
// Whether `call` is `pair(a, b)` with two plain positional arguments, as the built-in builds it:
// no script method of that name, and the fast paths on.
bool is_builtin_pair_call(Runtime const&, ast::Call const&);
// The part of that test the state decides: no script method named `pair`.
bool pair_builtin_unshadowed(Runtime const&);
// Likewise of `map`: no script method named `map` takes the built-in's calls.
bool map_builtin_unshadowed(Runtime const&);
// An operand that the fast paths answer in place (a local read, integer arithmetic), or
// nothing, leaving no trace, for the general evaluator to take.
std::optional<Value> eval_quick_operand(Runtime const&, ast::Expr const&);
// One statement of a list: what `Runtime::eval_expr` gives, with branches and returns taken
// straight past their position wrapper.
Result<Flow> eval_statement(Runtime&, ast::Expr const&);
// A global call once the site's resolved method has declined it, leaving an argument it
// evaluated in `evaluated`; with nothing there, the whole call as the evaluator runs it.
Result<Flow> eval_call_past_site(Runtime&, ast::Call const&, std::optional<Value>& evaluated);


// Whether a block of such statements may run in the enclosing frame: none of them can define a
// variable, make a capture or run a statement in the current frame.
bool frame_free(ast::Expr const& statement);
// Statements in a frame of their own, merged back into the enclosing one after them, as a block runs.
Result<Flow> eval_in_block_frame(Runtime&, std::span<ast::Expr const> statements);

// A return or yield raised inside a finished call becomes the call's flow.
Flow flow_after_call(Runtime&, Value value);
// `callee(args)` once the callee and the arguments are evaluated, as the walker goes on.
Result<Flow> invoke_evaluated(Runtime&, Value callee, std::vector<EvaluatedArg> args);

// The position rule: a byte range and a line and column are filled only where missing.
TanvoError attach_expr_span(TanvoError error, SourceSpan const& span);
bool should_attach_runtime_span(ast::Expr const&);
TanvoError attach_unknown_call_name_span(TanvoError error, std::string_view name, SourceSpan const& name_span);
// An association as the walker evaluates it, without the compiled loop.
Result<Flow> eval_associate_in_walker(Runtime&, ast::Associate const&);
// A call given a block fails where it is written, as the same call without a block does.
TanvoError attach_association_call_span(TanvoError error, ast::Expr const& left, ast::Call const& call);

bool statement_value_can_be_discarded(ast::Expr const&);
bool template_statement_suppresses_output(ast::Expr const&);
// For `return return x`: the inner return, else nothing.
ast::Expr const* legacy_bare_return_following_expr(ast::Expr const&);

// A new error for a variable that is not defined, at the span of its name.
TanvoError undefined_variable_error(std::string_view name, SourceSpan const& span);

// The error of an evaluation nested deeper than the thread's stack allows.
TanvoError nesting_too_deep_error();

}
