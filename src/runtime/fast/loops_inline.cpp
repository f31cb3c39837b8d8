// The inline `loop` and `while`: the loop's bookkeeping done in place over the block's own
// statements, with the values, output, errors and signals of the general loops.
#include "runtime/fast/loops_inline.h"

#include "ast.h"
#include "runtime/variables/assignment.h"
#include "runtime/variables/assignment_detail.h"
#include "runtime/control/captures.h"
#include "runtime/fast/concatenation.h"
#include "runtime/evaluator.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/hot_checks.h"
#include "runtime/control/loops.h"
#include "runtime/fast/member_hot.h"
#include "runtime/names.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/state.h"
#include "stack_guard.h"
#include "value_items.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace tanvo {

using namespace ast;

namespace {

// Deeper bodies take the general path, which guards the machine stack.
constexpr int DEPTH_LIMIT = 200;

enum class LoopKind : uint8_t { None, Loop, While };

LoopKind loop_kind(Call const& call)
{
    switch (call.call_hint) {
    case CallHint::Loop:
        return LoopKind::Loop;
    case CallHint::While:
    case CallHint::WhileLoop:
        return LoopKind::While;
    case CallHint::None:
        break;
    default:
        return LoopKind::None;
    }
    std::string storage;
    std::string_view name = names::normalize_cow(call.name, storage);
    if (name == "loop")
        return LoopKind::Loop;
    if (name == "while" || name == "whileloop" || name == "while_loop")
        return LoopKind::While;
    return LoopKind::None;
}

// Calls that look at the running capture, or at the statements of a running match, see the
// capture that the general path makes.
bool call_needs_capture(Call const& call)
{
    if (call.call_hint == CallHint::CurrentCapture)
        return true;
    if (call.call_hint != CallHint::None)
        return false;
    std::string storage;
    std::string_view name = names::normalize_cow(call.name, storage);
    return name == "current_capture" || name == "currentcapture" || name == "current_continuation"
        || name == "currentcontinuation" || name == "case";
}

bool is_positional_name(std::string_view name) { return names::positional_arg_index(name).has_value(); }

// ==== Which statements may run inline ====

bool safe(Expr const& expr, int depth)
{
    if (++depth > DEPTH_LIMIT)
        return false;
    Expr const& node = expr.unwrapped();
    auto children_safe = [&] { return all_children(node, [depth](Expr const& child) { return safe(child, depth); }); };
    switch (node.kind()) {
    case ExprKind::Call:
        return !call_needs_capture(node.as<Call>()) && children_safe();
    case ExprKind::Spanned:
    case ExprKind::Literal:
    case ExprKind::Variable:
    case ExprKind::LocalDecl:
    case ExprKind::ThreadDecl:
    case ExprKind::Assign:
    case ExprKind::AssignProduce:
    case ExprKind::AssignOp:
    case ExprKind::PostfixOp:
    case ExprKind::Unary:
    case ExprKind::Binary:
    case ExprKind::Conditional:
    case ExprKind::Invoke:
    case ExprKind::TargetCall:
    case ExprKind::Associate:
    case ExprKind::Capture:
    case ExprKind::Block:
    case ExprKind::If:
    case ExprKind::Return:
    case ExprKind::Query:
        return children_safe();
    default:
        return false;
    }
}

bool all_safe(std::span<Expr const> list, int depth)
{
    return std::ranges::all_of(list, [depth](Expr const& expr) { return safe(expr, depth); });
}

// ==== Whether a `loop` body needs a scope of its own ====

// Only called on bodies that passed `safe`, so the depth is bounded already.
bool needs_scope(Expr const& expr)
{
    Expr const& node = expr.unwrapped();
    auto any_needs = [](Expr const& child) { return needs_scope(child); };
    switch (node.kind()) {
    case ExprKind::Variable:
        return is_positional_name(node.as<Variable>().name);
    case ExprKind::LocalDecl:
    case ExprKind::ThreadDecl:
        return true;
    case ExprKind::Invoke:
        return std::ranges::any_of(node.as<Invoke>().args, [](Argument const& arg) { return needs_scope(arg.value); });
    case ExprKind::Assign:
    case ExprKind::AssignProduce:
    case ExprKind::AssignOp:
    case ExprKind::PostfixOp:
    case ExprKind::Unary:
    case ExprKind::Binary:
    case ExprKind::Conditional:
    case ExprKind::Call:
    case ExprKind::TargetCall:
    case ExprKind::Associate:
    case ExprKind::Capture:
    case ExprKind::Block:
    case ExprKind::If:
    case ExprKind::Return:
    case ExprKind::Query:
        return any_child(node, any_needs);
    default:
        return false;
    }
}

bool any_needs_scope(std::span<Expr const> list)
{
    return std::ranges::any_of(list, [](Expr const& expr) { return needs_scope(expr); });
}

// ==== Whether a `while` condition or body may run in the current scope ====

bool target_exists(Runtime const& rt, Expr const& target)
{
    auto const* variable = target.unwrapped().get_if<Variable>();
    return variable && read_variable_in_place(rt, *variable) != nullptr;
}

bool can_skip(Runtime const& rt, Expr const& expr)
{
    // A body too deep to walk keeps its scope.
    if (stack_nearly_exhausted()) [[unlikely]]
        return false;
    Expr const& node = expr.unwrapped();
    auto skips = [&rt](Expr const& child) { return can_skip(rt, child); };
    switch (node.kind()) {
    case ExprKind::Literal:
        return true;
    case ExprKind::Variable:
        return !is_positional_name(node.as<Variable>().name);
    case ExprKind::Assign:
        return target_exists(rt, *node.as<Assign>().target) && can_skip(rt, *node.as<Assign>().value);
    case ExprKind::AssignProduce:
        return target_exists(rt, *node.as<AssignProduce>().target) && can_skip(rt, *node.as<AssignProduce>().value);
    case ExprKind::AssignOp:
        return target_exists(rt, *node.as<AssignOp>().target) && can_skip(rt, *node.as<AssignOp>().value);
    case ExprKind::PostfixOp:
        return target_exists(rt, *node.as<PostfixOp>().target);
    case ExprKind::Invoke:
        return std::ranges::all_of(node.as<Invoke>().args, [&](Argument const& arg) { return can_skip(rt, arg.value); });
    case ExprKind::Unary:
    case ExprKind::Binary:
    case ExprKind::Conditional:
    case ExprKind::Call:
    case ExprKind::TargetCall:
    case ExprKind::Associate:
    case ExprKind::Block:
    case ExprKind::If:
    case ExprKind::Return:
        return all_children(node, skips);
    default:
        return false;
    }
}

bool all_can_skip(Runtime const& rt, std::span<Expr const> list)
{
    return std::ranges::all_of(list, [&rt](Expr const& expr) { return can_skip(rt, expr); });
}

// ==== Running ====

using Statements = std::span<Expr const>;

// The statements as a capture body runs them: every value is kept (no output is taken, as a
// page's statement driver would), and a return left pending by a call ends the body.
// `unread`: the loop throws the round's value away, so the last statement's goes too, as the
// general list drops it while a value is discarded.
Result<Flow> run_statements(Runtime& rt, Statements body, bool unread)
{
    Value last;
    for (Expr const& statement : body) {
        // Only the last value is kept; letting the one before go first spares a collection
        // that this statement changes a copy (an append to a text the last value shares would
        // copy the whole text each time).
        last = Value();
        if (assign_op_statement_in_place(rt, statement)) {
            // An integer compound assignment answers void, as the evaluator's does.
            last = Value();
        } else {
            bool drop = statement_value_can_be_discarded(statement) && (&statement != &body.back() || unread);
            Flow flow = TRY(drop ? rt.eval_expr_discarding_value(statement) : rt.eval_expr(statement));
            if (flow.is_signal())
                return flow;
            last = flow.release_value();
        }
        if (rt.aborted)
            break;
        if (auto pending = take_pending_return(rt))
            return std::move(*pending);
    }
    return Flow::normal(std::move(last));
}

// One run of a body, in an iteration scope whose one positional value is `counter`, or in
// the current scope. `spare` keeps the scope for the next run where nobody else holds it.
Result<Flow> eval_body(Runtime& rt, Statements body, bool scoped, i128 counter, ScopeRef& spare, bool unread = false)
{
    auto run = [&] { return run_statements(rt, body, unread); };
    if (!scoped) {
        auto outcome = run();
        // Between iterations nothing is held by pointer alone: the place for a collection.
        cycles::collect_if_due();
        return outcome;
    }
    ScopeRef frame = spare ? std::move(spare) : ScopeFrame::new_scope();
    frame->bind_one_positional(Value::small_integer(counter));
    rt.scopes.push_back(std::move(frame));
    auto outcome = run();
    ScopeRef done = std::move(rt.scopes.back());
    rt.scopes.pop_back();
    if (done->empty_for_reuse())
        spare = std::move(done);
    // Between iterations nothing is held by pointer alone: the place for a collection.
    cycles::collect_if_due();
    return outcome;
}

enum class Step : uint8_t { Next, End, EndWithValue };

// What the general loops make of one body outcome: a return fills the pending slot that the
// evaluator turns into the return signal after the call.
Step dispatch(Runtime& rt, Flow& flow, DiscardMarkSuspension const& suspension, std::string& text, bool& appended)
{
    switch (flow.kind()) {
    case FlowKind::Normal:
        break;
    case FlowKind::Return:
        rt.pending_return = flow.value();
        return Step::EndWithValue;
    case FlowKind::Yield:
    case FlowKind::CallYield:
    case FlowKind::YieldHome:
        rt.pending_yield = flow.value();
        return Step::EndWithValue;
    case FlowKind::ReturnHome:
        return Step::EndWithValue;
    case FlowKind::LoopAbort:
        return Step::End;
    case FlowKind::LoopContinue:
        return Step::Next;
    }
    if (rt.pending_return)
        return Step::EndWithValue;
    if (!suspension.discarding())
        appended |= collect_loop_text(text, flow.value());
    if (rt.aborted || loop_signal_ends(rt))
        return Step::End;
    return Step::Next;
}

// One iteration of a loop body inside its loop frame; `flow` keeps the body's outcome.
Result<Step> run_iteration(Runtime& rt, Statements body, bool scoped, i128 count,
    DiscardMarkSuspension const& suspension, std::string& text, bool& appended, Flow& flow, ScopeRef& spare)
{
    push_loop_frame(rt, count, Value(), Value());
    auto outcome = eval_body(rt, body, scoped, count, spare, suspension.discarding());
    pop_loop_count(rt);
    flow = TRY(std::move(outcome));
    return dispatch(rt, flow, suspension, text, appended);
}

// The loop after its bounds.
Result<std::optional<Value>> loop_within_bounds(Runtime& rt, LoopBounds const& bounds, Capture const& capture)
{
    std::span<Expr const> statements = capture.body;
    DiscardMarkSuspension suspension(rt);
    std::span<Expr const> body = suspension.discarding() ? trim_trailing_void_literals(statements) : statements;
    auto running = [&](i128 counter) { return bounds.by > 0 ? counter <= bounds.to : counter >= bounds.to; };
    if (!running(bounds.from))
        return std::optional<Value>(Value());
    bool scoped = capture.round_frame || any_needs_scope(body);
    std::string text;
    bool appended = false;
    // Iterations share one loop frame: its value and key stay void, and only the count moves.
    LoopFrameScope frame(rt, bounds.from);
    size_t frame_index = rt.loops.counts.size() - 1;
    ScopeRef spare;
    for (i128 counter = bounds.from; running(counter);) {
        rt.loops.counts[frame_index] = counter;
        Flow flow = TRY(eval_body(rt, body, scoped, counter, spare, suspension.discarding()));
        Step step = dispatch(rt, flow, suspension, text, appended);
        if (step == Step::EndWithValue)
            return std::optional<Value>(flow.release_value());
        // A counter that would pass the 128-bit range ends the loop.
        if (step == Step::End || __builtin_add_overflow(counter, bounds.by, &counter))
            break;
    }
    if (!appended)
        return std::optional<Value>(Value());
    return std::optional<Value>(Value::string(std::move(text)));
}

// An error leaving a loop's body, at its block's position first, as the capture the general loop
// invokes fails.
TanvoError body_error(TanvoError error, std::span<Expr const> body)
{
    auto position = body_position(body);
    return position ? attach_expr_span(std::move(error), *position) : std::move(error);
}

Result<Value> call_loop_inline(Runtime& rt, std::span<Argument const> arguments, Capture const& capture)
{
    auto args = TRY(eval_args(rt, arguments));
    LoopBounds bounds = loop_bounds_from_args(args);
    if (bounds.by == 0)
        return TanvoError("loop -by cannot be zero");
    auto ran = loop_within_bounds(rt, bounds, capture);
    if (ran.is_error())
        return body_error(ran.release_error(), capture.body);
    return std::move(*ran.value());
}

struct WhileParts {
    std::span<Expr const> condition;
    // The condition as one expression, as the general path makes a capture of it.
    Expr const* written_condition = nullptr;
    std::optional<size_t> condition_index;
};

bool is_condition_name(std::string_view name) { return name == "cond" || name == "while" || name == "condition"; }

// The argument that the general path takes for the condition: the first that is unnamed or
// named as a condition.
std::optional<WhileParts> while_parts(std::span<Argument const> args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        auto const& arg = args[i];
        if (arg.name && !is_condition_name(names::normalize(*arg.name)))
            continue;
        Expr const& value = arg.value.unwrapped();
        if (auto const* capture = value.get_if<Capture>()) {
            if (capture->auto_collect || !all_safe(capture->body, 0))
                return std::nullopt;
            return WhileParts { capture->body, nullptr, i };
        }
        if (!safe(arg.value, 0))
            return std::nullopt;
        return WhileParts { { &arg.value, 1 }, &arg.value, i };
    }
    return std::nullopt;
}

// The other arguments are evaluated in order, as the general path does; the limit is the first
// named limit or max.
Result<i128> while_limit_from_args(Runtime& rt, std::span<Argument const> args, size_t condition)
{
    std::optional<i128> limit;
    for (size_t i = 0; i < args.size(); ++i) {
        // Further conditions become captures in the general path, which evaluates none of them.
        if (i == condition || (args[i].name && is_condition_name(names::normalize(*args[i].name))))
            continue;
        auto flow = TRY(rt.eval_expr(args[i].value));
        if (flow.is_signal())
            return TanvoError("return cannot be used as a method argument");
        if (limit || !args[i].name)
            continue;
        std::string name = names::normalize(*args[i].name);
        if (name == "limit" || name == "max")
            limit = as_integer(flow.value()).value_or(DEFAULT_WHILE_LIMIT);
    }
    return limit.value_or(DEFAULT_WHILE_LIMIT);
}

Result<Flow> eval_condition(Runtime& rt, WhileParts const& parts, bool scoped, i128 round, ScopeRef& spare)
{
    if (!scoped && parts.condition.size() == 1) {
        if (auto answer = TRY(eval_hot_truthy_expr(rt, parts.condition[0])))
            return Flow::normal(Value::boolean(*answer));
    }
    auto outcome = eval_body(rt, parts.condition, scoped, round, spare);
    // The general path runs a written condition as a capture registered at its position.
    if (outcome.is_error() && parts.written_condition) {
        if (auto span = parts.written_condition->span())
            return std::move(outcome.release_error()).attach_span(*span);
    }
    return outcome;
}

// The loop after its limit.
Result<std::optional<Value>> while_within_limit(Runtime& rt, WhileParts const& parts, std::span<Expr const> statements,
    i128 limit)
{
    DiscardMarkSuspension suspension(rt);
    std::span<Expr const> body = suspension.discarding() ? trim_trailing_void_literals(statements) : statements;
    bool condition_scoped = !all_can_skip(rt, parts.condition);
    bool body_scoped = !all_can_skip(rt, body);
    std::string text;
    bool appended = false;
    ScopeRef spare;
    for (i128 round = 1; round <= limit; ++round) {
        Flow test = TRY(eval_condition(rt, parts, condition_scoped, round, spare));
        if (test.is_signal()) {
            Step step = dispatch(rt, test, suspension, text, appended);
            if (step == Step::EndWithValue)
                return std::optional<Value>(test.release_value());
            if (step == Step::End)
                break;
            continue;
        }
        if (!test.value().is_truthy())
            break;
        Flow flow;
        Step step = TRY(run_iteration(rt, body, body_scoped, round, suspension, text, appended, flow, spare));
        if (step == Step::EndWithValue)
            return std::optional<Value>(flow.release_value());
        if (step == Step::End)
            break;
    }
    if (suspension.discarding())
        return std::optional<Value>(Value());
    return std::optional<Value>(Value::string(std::move(text)));
}

Result<Value> call_while_inline(Runtime& rt, std::span<Argument const> args, WhileParts const& parts,
    std::span<Expr const> statements)
{
    i128 limit = TRY(while_limit_from_args(rt, args, *parts.condition_index));
    auto ran = while_within_limit(rt, parts, statements, limit);
    if (ran.is_error())
        return body_error(ran.release_error(), statements);
    return std::move(*ran.value());
}

}

std::optional<InlineWhile> inline_while_parts(Associate const& node)
{
    auto const* call = node.target->unwrapped().get_if<Call>();
    auto const* capture = node.capture->unwrapped().get_if<Capture>();
    if (!call || !capture || capture->auto_collect || loop_kind(*call) != LoopKind::While || !all_safe(capture->body, 0))
        return std::nullopt;
    auto parts = while_parts(call->args);
    if (!parts)
        return std::nullopt;
    return InlineWhile { parts->condition, parts->written_condition, *parts->condition_index };
}

Result<i128> inline_while_limit(Runtime& rt, std::span<Argument const> args, size_t condition_index)
{
    return while_limit_from_args(rt, args, condition_index);
}

bool inline_loop_expr_safe(Expr const& expr) { return safe(expr, 0); }

bool inline_loop_expr_needs_iteration_scope(Expr const& expr) { return needs_scope(expr); }

bool inline_loop_expr_can_skip_iteration_scope(Runtime const& rt, Expr const& expr) { return can_skip(rt, expr); }

std::optional<Result<Value>> eval_inline_association(Runtime& rt, Associate const& node)
{
    if (!fast_paths_on(rt) || rt.aborted || !rt.frames.matches.empty())
        return std::nullopt;
    auto const* call = node.target->unwrapped().get_if<Call>();
    auto const* capture = node.capture->unwrapped().get_if<Capture>();
    if (!call || !capture || capture->auto_collect)
        return std::nullopt;
    LoopKind kind = loop_kind(*call);
    if (kind == LoopKind::None || !all_safe(capture->body, 0))
        return std::nullopt;
    if (kind == LoopKind::Loop)
        return call_loop_inline(rt, call->args, *capture);
    auto parts = while_parts(call->args);
    if (!parts)
        return std::nullopt;
    return call_while_inline(rt, call->args, *parts, capture->body);
}

}
