// The loop forms (if, loop, while, iterate and the legacy iterate) and the loop frames.
#include "runtime/control/loops.h"

#include "ast.h"
#include "runtime/control/captures.h"
#include "runtime/evaluator.h"
#include "runtime/host.h"
#include "runtime/member_router.h"
#include "runtime/collections/sequences.h"
#include "runtime/state.h"

#include <fmt/format.h>
#include <limits>

namespace tanvo {

namespace {

// Runs the loop forms and keeps the frames that the loop readers consult. In loop and while, each
// round pushes a frame, invokes the body capture, pops the frame, and then checks for a pending
// return and the loop signals around collecting the text. The frames are three parallel stacks in
// the runtime, pushed and popped together. A while whose body yields stops midway and leaves its
// counter, limit and captures in the record of the running capture. The other helpers work out
// bounds and round counts and prepare the arguments of a while.
bool is_capture_value(Value const* value)
{
    return value && (value->is(ValueKind::Capture) || value->is(ValueKind::Continuation));
}

}

// The continue flag is tested first, then the abort flag; each is cleared when tested.
bool loop_signal_ends(Runtime& rt)
{
    if (rt.loops.next) {
        rt.loops.next = false;
        // An abort flag raised in the same round stays set here and ends the loop at the next
        // test.
        return false;
    }
    if (rt.loops.abort) {
        rt.loops.abort = false;
        return true;
    }
    return false;
}

DiscardMarkSuspension::DiscardMarkSuspension(Runtime& rt)
    : m_rt(rt)
    , m_saved(rt.out.discard_depth)
{
    rt.out.discard_depth = 0;
}

// Runs on early exits through TRY as well, so a failing loop still gives the enclosing statement
// its discard depth back.
DiscardMarkSuspension::~DiscardMarkSuspension() { m_rt.out.discard_depth = m_saved; }

bool collect_loop_text(std::string& text, Value const& value)
{
    if (value.is_void_or_null())
        return false;
    render_into(text, value);
    return true;
}

namespace {

// ==== if ====

Result<Value> call_if(CallContext& cx)
{
    Value const* condition = cx.positional(0);
    // A missing or false condition gives void before the block is looked at, so a bad block is
    // reported only when the condition holds.
    if (!condition || !condition->is_truthy())
        return Value();
    uint64_t id = TRY(capture_id(cx.take_block(), "if"));
    return invoke_capture(cx.runtime(), id, {}, PROPAGATE_RETURN);
}

// ==== loop ====

bool step_counter(i128& counter, i128 by)
{
    // False on overflow, which ends the loop. With an upper bound at the i128 maximum, `counter <=
    // to` holds for every counter, so the comparison alone could not stop it.
    return !__builtin_add_overflow(counter, by, &counter);
}

Result<Value> call_loop(CallContext& cx)
{
    uint64_t id = TRY(capture_id(cx.take_block(), "loop"));
    LoopBounds bounds = loop_bounds_from_args(cx.args());
    // A zero step would never move the counter towards its bound.
    if (bounds.by == 0)
        return TanvoError("loop -by cannot be zero");
    Runtime& rt = cx.runtime();
    DiscardMarkSuspension suspension(rt);
    // The sign of the step picks the comparison: 5 to 1 by -2 runs 5, 3, 1, while 5 to 1 by 1 runs
    // no round.
    auto running = [&](i128 counter) { return bounds.by > 0 ? counter <= bounds.to : counter >= bounds.to; };
    std::string text;
    // Kept apart from text.empty(): a body that gives an empty string makes the result "", while
    // one that gives only void or null makes it void.
    bool appended = false;
    for (i128 counter = bounds.from; running(counter);) {
        Value value;
        {
            // The inner block pops the frame before the checks below, and also when TRY leaves
            // with an error.
            LoopFrameScope frame(rt, counter);
            value = TRY(invoke_capture_one(rt, id, Value::small_integer(counter), true));
        }
        // A pending return leaves with this round's value and drops the text collected so far.
        if (rt.pending_return)
            return value;
        if (!suspension.discarding())
            appended |= collect_loop_text(text, value);
        // The order matters: when the runtime is aborted the loop flags are left untouched, and
        // the counter moves only if another round may follow.
        if (rt.aborted || loop_signal_ends(rt) || !step_counter(counter, bounds.by))
            break;
    }
    if (!appended)
        return Value();
    return Value::string(std::move(text));
}

// ==== while ====

Value const* while_condition(CallContext& cx)
{
    for (auto const& arg : cx.args()) {
        if (arg.name && (*arg.name == "cond" || *arg.name == "while" || *arg.name == "condition"))
            return &arg.value;
    }
    // A named condition wins wherever it stands; the first positional argument is the fallback.
    return cx.positional(0);
}

i128 while_limit(CallContext& cx)
{
    for (auto const& arg : cx.args()) {
        // The first argument named limit or max decides; if it has no integer reading the default
        // of 100000 applies, and a later one is not tried.
        if (arg.name && (*arg.name == "limit" || *arg.name == "max"))
            return as_integer(arg.value).value_or(DEFAULT_WHILE_LIMIT);
    }
    return DEFAULT_WHILE_LIMIT;
}

// A nonzero resume index marks a body that stopped partway through. A capture that is not found
// counts as not suspended.
bool body_suspended(Runtime const& rt, uint64_t body)
{
    auto* record = find_capture(rt, body);
    return record && record->resume_index != 0;
}

Result<Value> call_while(CallContext& cx)
{
    Value const* condition_value = while_condition(cx);
    // The condition is invoked again before each round, so a plain value, which could never
    // change, is refused.
    if (!is_capture_value(condition_value))
        return TanvoError("while requires a condition capture");
    uint64_t condition = condition_value->number();
    uint64_t body = TRY(capture_id(cx.take_block(), "while"));
    i128 limit = while_limit(cx);
    Runtime& rt = cx.runtime();
    DiscardMarkSuspension suspension(rt);
    std::string text;
    // Limit 3 allows rounds 1, 2 and 3 and then ends without an error; a limit of 0 or less runs
    // neither condition nor body.
    for (i128 n = 1; n <= limit; ++n) {
        // Evaluated before this round's frame is pushed, so loop_count inside the condition reads
        // the enclosing loop's frame, or 0 without one. The round number arrives as the capture's
        // argument instead.
        Value test = TRY(invoke_capture_one(rt, condition, Value::small_integer(n), true));
        if (!test.is_truthy())
            break;
        Value value;
        {
            LoopFrameScope frame(rt, n);
            value = TRY(invoke_capture_one(rt, body, Value::small_integer(n), true));
        }
        if (rt.pending_return)
            return value;
        // Checked before the text is collected, because the value of a suspended body is the
        // yielded value, which becomes the result of the whole loop for now.
        if (body_suspended(rt, body)) {
            suspend_current_while_expression(rt, condition, body, n, limit, value);
            return value;
        }
        if (!suspension.discarding())
            collect_loop_text(text, value);
        if (rt.aborted || loop_signal_ends(rt))
            break;
    }
    // Unlike loop, a while that collected nothing gives an empty string; void is for discarded
    // loops only.
    if (suspension.discarding())
        return Value();
    return Value::string(std::move(text));
}

// ==== iterate ====

Result<Value> call_iterate(CallContext& cx)
{
    Value const* collection = cx.positional(0);
    if (!collection)
        return TanvoError("iterate requires a collection");
    return call_member_with_block(cx.runtime(), *collection, "forEach", {}, cx.take_block());
}

struct IterationVariable {
    std::string name;
    bool thread = false;
};

std::optional<IterationVariable> iteration_variable(CallContext& cx)
{
    Value const* name = cx.keyword("__tanvo_iterate_var");
    if (!name)
        return std::nullopt;
    IterationVariable variable { render(*name) };
    if (Value const* scope = cx.keyword("__tanvo_iterate_scope"))
        variable.thread = names::normalized_eq(render(*scope), "thread");
    // Thread variables are stored under the normalized name, while a local keeps the name as it
    // was rendered.
    if (variable.thread)
        names::normalize_in_place(variable.name);
    return variable;
}

// The item is the block's positional argument in every case. A thread variable is written to the
// runtime before the call, and a local is handed over as a span on a stack object, which is why
// that call sits inside the branch where the object lives.
Result<Value> invoke_legacy_round(Runtime& rt, uint64_t id, std::optional<IterationVariable> const& variable,
    Value const& item)
{
    std::vector<Value> positional { item };
    if (variable && variable->thread) {
        rt.thread_vars.insert_or_assign(variable->name, item);
    } else if (variable) {
        NamedLocal local { variable->name, item };
        return invoke_capture(rt, id, std::move(positional), CONTAIN_RETURN, { &local, 1 });
    }
    return invoke_capture(rt, id, std::move(positional), CONTAIN_RETURN);
}

Result<Value> call_legacy_iterate(CallContext& cx)
{
    Value const* collection = cx.positional(0);
    if (!collection)
        return TanvoError("iterate requires a collection");
    Value items_of = *collection;
    uint64_t id = TRY(capture_id(cx.take_block(), "iterate"));
    Runtime& rt = cx.runtime();
    auto items = sequence_items(rt, items_of);
    // Whatever error sequence_items gave is replaced by one that names the type of the collection.
    if (items.is_error())
        return TanvoError(fmt::format("forEach is not defined for {}", items_of.type_name()));
    auto variable = iteration_variable(cx);
    std::optional<Value> kept;
    if (variable && variable->thread)
        kept = replace_template_thread_var(rt, variable->name, Value());
    std::string text;
    i128 k = 1;
    for (Value const& item : items.value()) {
        Value value;
        {
            LoopFrameScope frame(rt, k++);
            value = TRY(invoke_legacy_round(rt, id, variable, item));
        }
        collect_loop_text(text, value);
        if (loop_signal_ends(rt))
            break;
        if (rt.pending_return)
            return value;
    }
    if (variable && variable->thread)
        restore_template_thread_var(rt, variable->name, std::move(kept));
    return Value::string(std::move(text));
}

// ==== Loop frames ====

Result<Value> loop_count(CallContext& cx)
{
    auto const& counts = cx.runtime().loops.counts;
    // Rounds count from 1 in while and the legacy iterate, so 0 there means no frame. In loop the
    // count is the counter itself and can be 0 or negative.
    return Value::small_integer(counts.empty() ? 0 : counts.back());
}

Result<Value> loop_value(CallContext& cx)
{
    auto const& values = cx.runtime().loops.values;
    // A frame made with only a count holds void here, so an inner loop hides the outer loop's
    // value.
    return values.empty() ? Value() : values.back();
}

Result<Value> loop_key(CallContext& cx)
{
    auto const& keys = cx.runtime().loops.keys;
    return keys.empty() ? Value() : keys.back();
}

constexpr Builtin LOOP_GLOBALS[] = {
    { "if", call_if },
    { "loop", call_loop },
    { "while", call_while },
    { "while_loop", call_while },
    { "whileloop", call_while },
    { "iterate", call_iterate },
    { "__tanvo_legacy_iterate", call_legacy_iterate },
    { "loop_count", loop_count },
    { "loop_value", loop_value },
    { "loopvalue", loop_value },
    { "loop_key", loop_key },
    { "loopkey", loop_key },
};
static_assert(all_normalised(LOOP_GLOBALS));

}

// The entries at the same depth of the three stacks form one frame, so a push must reach all
// three.
void push_loop_frame(Runtime& rt, i128 count, Value value, Value key)
{
    rt.loops.counts.push_back(count);
    rt.loops.values.push_back(std::move(value));
    rt.loops.keys.push_back(std::move(key));
}

void push_loop_count_frame(Runtime& rt, i128 count)
{
    rt.loops.counts.push_back(count);
    rt.loops.values.emplace_back();
    rt.loops.keys.emplace_back();
}

void pop_loop_count(Runtime& rt)
{
    // Each stack is tested by itself, since pop_back on an empty vector is undefined.
    if (!rt.loops.counts.empty())
        rt.loops.counts.pop_back();
    if (!rt.loops.values.empty())
        rt.loops.values.pop_back();
    if (!rt.loops.keys.empty())
        rt.loops.keys.pop_back();
}

LoopBounds loop_bounds_from_args(EvaluatedArgs args)
{
    // The outer optional says that the argument was seen, the inner one that it reads as an
    // integer. The first -from therefore decides even when unreadable, and the default then
    // applies. Positional arguments differ: the search goes on until one has an integer reading.
    std::optional<std::optional<i128>> from, to, by;
    std::optional<i128> positional;
    for (auto const& arg : args) {
        if (!arg.name) {
            if (!positional)
                positional = as_integer(arg.value);
        } else if (*arg.name == "from") {
            if (!from)
                from = as_integer(arg.value);
        } else if (*arg.name == "to") {
            if (!to)
                to = as_integer(arg.value);
        } else if (*arg.name == "by") {
            if (!by)
                by = as_integer(arg.value);
        }
    }
    LoopBounds bounds;
    bounds.from = from && *from ? **from : 1;
    // A single argument 5 gives 1 to 5 by 1. An unreadable -to also falls back to the positional
    // bound, and with neither the bound is 0, so a loop from 1 upwards runs no round.
    bounds.to = to && *to ? **to : positional.value_or(0);
    bounds.by = by && *by ? **by : 1;
    return bounds;
}

// Divides the distance by the step's size and adds the first round: 1 to 10 by 4 gives 9 / 4 = 2,
// plus 1 = 3, for the counters 1, 5 and 9. Bounds that lie against the direction of the step give
// 0.
std::optional<uint64_t> loop_iteration_count(i128 from, i128 to, i128 by)
{
    if (by == 0)
        return 0;
    i128 difference = 0;
    i128 step = by;
    if (by > 0) {
        if (to < from)
            return 0;
        if (__builtin_sub_overflow(to, from, &difference))
            return std::nullopt;
    } else {
        if (from < to)
            return 0;
        if (__builtin_sub_overflow(from, to, &difference))
            return std::nullopt;
        // The smallest i128 has no positive counterpart, so negating it below would overflow.
        if (by == std::numeric_limits<i128>::min())
            return std::nullopt;
        step = -by;
    }
    i128 count = difference / step;
    // The comparison is made in 128 bits, before the cast could drop the high ones.
    if (__builtin_add_overflow(count, 1, &count) || count > i128(UINT64_MAX))
        return std::nullopt;
    return uint64_t(count);
}

// Walks back from the end and stops at the first other statement: for `a, null, b, void, null` it
// keeps `a, null, b`. The result is a view of the caller's statements, not a copy.
std::span<ast::Expr const> trim_trailing_void_literals(std::span<ast::Expr const> statements)
{
    size_t end = statements.size();
    while (end > 0) {
        auto const* literal = statements[end - 1].unwrapped().get_if<ast::Literal>();
        if (!literal || !literal->value.is_void_or_null())
            break;
        --end;
    }
    return statements.first(end);
}

void suspend_current_while_expression(Runtime& rt, uint64_t condition, uint64_t body, i128 counter, i128 limit,
    Value value)
{
    // With no capture body running there is nowhere to record the loop, and the yield slot stays
    // as it was.
    if (rt.capture_body_stack.empty())
        return;
    auto [id, statement] = rt.capture_body_stack.back();
    if (auto* record = find_capture(rt, id))
        record->suspended_loop = SuspendedLoop { size_t(statement), counter, limit, hold_capture(rt, condition),
            hold_capture(rt, body) };
    rt.pending_yield = std::move(value);
}

// These are the same spellings that LOOP_GLOBALS binds to call_while, so the two lists must change
// together.
bool is_while_association_name(std::string_view name)
{
    return name == "while" || name == "while_loop" || name == "whileloop";
}

Result<std::vector<EvaluatedArg>> eval_while_association_args(Runtime& rt, std::span<ast::Argument const> args)
{
    std::vector<EvaluatedArg> evaluated;
    evaluated.reserve(args.size());
    bool condition_taken = false;
    for (auto const& arg : args) {
        std::optional<std::string> name;
        if (arg.name)
            name = names::normalize(*arg.name);
        // Only the first unnamed argument can be the condition; in `(x, 5)` x becomes a capture
        // and 5 is evaluated here once. A named argument counts as a condition only under one of
        // the three names that while_condition looks for.
        bool condition = name ? (*name == "cond" || *name == "while" || *name == "condition") : !condition_taken;
        if (!condition) {
            auto flow = TRY(rt.eval_expr(arg.value));
            if (flow.is_signal())
                return TanvoError("return cannot be used as a method argument");
            evaluated.push_back({ flow.release_value(), std::move(name) });
            continue;
        }
        condition_taken = true;
        Value capture;
        if (arg.value.unwrapped().is<ast::Capture>()) {
            auto flow = TRY(rt.eval_expr(arg.value));
            if (flow.is_signal())
                return TanvoError("return cannot be used as a while condition");
            Value const& value = flow.value();
            if (!value.is(ValueKind::Capture) && !value.is(ValueKind::Continuation))
                return TanvoError(fmt::format("while condition capture evaluated to {}", value.type_name()));
            // A continuation is relabelled as a capture, so the result has one kind either way.
            capture = value.with_kind(ValueKind::Capture);
        } else {
            // The expression is stored unevaluated as a body of one statement. The span points
            // into the syntax tree, which is why the tree's owner goes along with it.
            capture = rt.store_capture(rt.includes.tree_owner, { &arg.value, 1 }, false, arg.value.span());
        }
        // An unnamed condition gets a name, so while_condition finds it by name and does not
        // depend on its position.
        evaluated.push_back({ std::move(capture), name ? std::move(name) : std::optional<std::string>("condition") });
    }
    return evaluated;
}

std::span<Builtin const> loop_globals() { return LOOP_GLOBALS; }

}
