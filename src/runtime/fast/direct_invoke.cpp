// Direct invocation of the given block and of a capture held in a variable: the capture is
// found where it lies and called with its arguments, as the member router's first stage would.
#include "runtime/fast/direct_invoke.h"

#include "ast.h"
#include "runtime/control/captures.h"
#include "runtime/evaluator.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/member_router.h"
#include "runtime/names.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/state.h"

namespace tanvo {

using namespace ast;

namespace {

bool is_callable(ValueKind kind)
{
    return kind == ValueKind::Capture || kind == ValueKind::Continuation || kind == ValueKind::EachHandler;
}

enum class GivenName : uint8_t { None, Plain, Snake };

// Which spelling of the given-block built-in the receiver calls; none for any other receiver.
GivenName given_block_call_name(Expr const& receiver)
{
    auto const* call = receiver.unwrapped().get_if<Call>();
    if (!call || !call->args.empty())
        return GivenName::None;
    switch (call->call_hint) {
    case CallHint::GivenBlock:
        return GivenName::Plain;
    case CallHint::GivenBlockSnake:
        return GivenName::Snake;
    case CallHint::None:
        break;
    default:
        return GivenName::None;
    }
    if (names::normalized_eq(call->name, "givenblock"))
        return GivenName::Plain;
    if (names::normalized_eq(call->name, "given_block"))
        return GivenName::Snake;
    return GivenName::None;
}

// Both spellings' answers, kept in the table until its next change.
[[gnu::noinline]] void learn_given_block_definition(MethodTables const& methods)
{
    auto& known = methods.given_block_definition;
    known.plain = methods.unbound.contains("givenblock");
    known.snake = methods.unbound.contains("given_block");
    known.known = true;
}

// Asked of the method table once after each change of it, not at every call: inline, as every
// invocation of the given block asks it.
[[gnu::always_inline]] inline bool script_defines_given_block(Runtime const& rt, GivenName name)
{
    auto const& methods = rt.methods;
    if (methods.unbound.empty())
        return false;
    auto& known = methods.given_block_definition;
    if (!known.known) [[unlikely]]
        learn_given_block_definition(methods);
    return name == GivenName::Plain ? known.plain : known.snake;
}

// direct_builtin_member_is_unshadowed for a callable kind, asked once per method generation.
bool invoke_member_unshadowed(Runtime const& rt, ValueKind kind, MemberHint member)
{
    auto const& methods = rt.methods;
    if (methods.members.empty())
        return true;
    auto& known = methods.direct_invoke_members;
    if (known.generation != rt.registry.method_generation) {
        known.generation = rt.registry.method_generation;
        known.asked = known.unshadowed = 0;
    }
    int kind_index = kind == ValueKind::Capture ? 0 : kind == ValueKind::Continuation ? 1 : 2;
    uint8_t bit = uint8_t(1u << (kind_index * 2 + (member == MemberHint::Run)));
    if (!(known.asked & bit)) {
        known.asked |= bit;
        if (direct_builtin_member_is_unshadowed(rt, kind, member == MemberHint::Run ? "run" : "invoke"))
            known.unshadowed |= bit;
    }
    return (known.unshadowed & bit) != 0;
}

Result<std::vector<Value>> eval_values(Runtime& rt, std::span<Argument const> arguments)
{
    std::vector<Value> values;
    auto args = TRY(eval_args(rt, arguments));
    values.reserve(args.size());
    for (auto& arg : args)
        values.push_back(std::move(arg.value));
    return values;
}

std::optional<Value const*> given_block_receiver(Runtime const& rt, TargetCall const& call, MemberHint member)
{
    GivenName name = given_block_call_name(*call.target);
    if (name == GivenName::None || script_defines_given_block(rt, name))
        return std::nullopt;
    Value const* top = rt.frames.given_block();
    if (!top || !is_callable(top->kind()) || !invoke_member_unshadowed(rt, top->kind(), member))
        return std::nullopt;
    return top;
}

// `loop_count` as written, where no script defines it: a read that changes nothing.
bool reads_builtin_loop_count(Runtime const& rt, Expr const& expr)
{
    auto const* call = expr.unwrapped().get_if<Call>();
    return call && call->args.empty() && call->name == "loop_count" && !loop_count_defined_by_script(rt);
}

std::optional<Value const*> variable_receiver(Runtime const& rt, TargetCall const& call, MemberHint member)
{
    auto const* variable = call.target->unwrapped().get_if<Variable>();
    if (!variable)
        return std::nullopt;
    for (auto const& arg : call.args) {
        if (!hot_member_expr_side_effect_free(arg.value) && !reads_builtin_loop_count(rt, arg.value))
            return std::nullopt;
    }
    Value const* value = read_variable_in_place(rt, *variable);
    if (!value || !is_callable(value->kind()) || !invoke_member_unshadowed(rt, value->kind(), member))
        return std::nullopt;
    return value;
}

}

namespace {

// The member a direct invocation calls, `invoke` or `run`; None for any other.
MemberHint direct_member(TargetCall const& call)
{
    switch (call.method_hint) {
    case MemberHint::Invoke:
    case MemberHint::Run:
        return call.method_hint;
    case MemberHint::None: {
        // Most member calls are turned away here: normalising keeps a name's length.
        if (call.method.size() != 3 && call.method.size() != 6)
            return MemberHint::None;
        std::string_view name = member_call_name(call);
        if (name == "invoke")
            return MemberHint::Invoke;
        if (name == "run")
            return MemberHint::Run;
        return MemberHint::None;
    }
    default:
        return MemberHint::None;
    }
}

// A direct_callee_form: the given block's spelling (a GivenName) or a variable, the member, and
// whether an argument is a `loop_count` call, the others reading nothing that can change.
constexpr uint8_t FORM_NAME = 3;
constexpr uint8_t FORM_RUN = 4;
constexpr uint8_t FORM_VARIABLE = 8;
constexpr uint8_t FORM_LOOP_COUNT = 16;
static_assert(direct_form_reads_loop_count(FORM_LOOP_COUNT) && !direct_form_reads_loop_count(FORM_VARIABLE | FORM_RUN | FORM_NAME));
static_assert(((FORM_NAME | FORM_RUN | FORM_VARIABLE | FORM_LOOP_COUNT) & DIRECT_FORM_KEPT) == 0 && DIRECT_FORM_KEPT > FORM_LOOP_COUNT);

bool loop_count_call(Expr const& expr)
{
    auto const* call = expr.unwrapped().get_if<Call>();
    return call && call->args.empty() && call->name == "loop_count";
}

}

uint8_t direct_callee_form(TargetCall const& call)
{
    MemberHint member = direct_member(call);
    if (member == MemberHint::None)
        return 0;
    uint8_t run = member == MemberHint::Run ? FORM_RUN : 0;
    if (GivenName name = given_block_call_name(*call.target); name != GivenName::None)
        return uint8_t(uint8_t(name) | run);
    if (!call.target->unwrapped().get_if<Variable>())
        return 0;
    uint8_t form = FORM_VARIABLE | run;
    for (auto const& arg : call.args) {
        if (hot_member_expr_side_effect_free(arg.value))
            continue;
        if (!loop_count_call(arg.value))
            return 0;
        form |= FORM_LOOP_COUNT;
    }
    return form;
}

namespace {

// direct_callee_of_form's answer for any form: out of line, as it asks out of line where it must.
[[gnu::noinline]] Value const* callee_of_form(Runtime const& rt, TargetCall const& call, uint8_t form)
{
    MemberHint member = (form & FORM_RUN) != 0 ? MemberHint::Run : MemberHint::Invoke;
    Value const* value = nullptr;
    if ((form & FORM_VARIABLE) == 0) {
        if (script_defines_given_block(rt, GivenName(form & FORM_NAME)))
            return nullptr;
        value = rt.frames.given_block();
    } else {
        if ((form & FORM_LOOP_COUNT) != 0 && loop_count_defined_by_script(rt))
            return nullptr;
        value = read_variable_in_place(rt, *call.target->unwrapped().get_if<Variable>());
    }
    if (!value || !is_callable(value->kind()) || !invoke_member_unshadowed(rt, value->kind(), member))
        return nullptr;
    return value;
}

}

Value const* direct_callee_of_form(Runtime const& rt, TargetCall const& call, uint8_t form)
{
    // The given block where the table answers at once that no script method takes its name or
    // shadows its member: on a way that calls nothing.
    if ((form & FORM_VARIABLE) == 0) {
        auto const& methods = rt.methods;
        auto const& known = methods.given_block_definition;
        Value const* value = rt.frames.given_block();
        if (value && is_callable(value->kind()) && methods.members.empty()
            && (methods.unbound.empty()
                || (known.known && !(GivenName(form & FORM_NAME) == GivenName::Plain ? known.plain : known.snake)))) [[likely]]
            return value;
    }
    return callee_of_form(rt, call, form);
}

Variable const* direct_callee_local(TargetCall const& call, uint8_t form)
{
    if ((form & FORM_VARIABLE) == 0)
        return nullptr;
    auto const* variable = call.target->unwrapped().get_if<Variable>();
    return variable && variable->scope == VarScope::Local ? variable : nullptr;
}

Value const* direct_callee_of_local(Runtime const& rt, uint8_t form, Value const& value)
{
    MemberHint member = (form & FORM_RUN) != 0 ? MemberHint::Run : MemberHint::Invoke;
    if ((form & FORM_LOOP_COUNT) != 0 && loop_count_defined_by_script(rt))
        return nullptr;
    if (!is_callable(value.kind()) || !invoke_member_unshadowed(rt, value.kind(), member))
        return nullptr;
    return &value;
}

Value const* direct_invoke_callee(Runtime const& rt, TargetCall const& call)
{
    if (!fast_paths_on(rt))
        return nullptr;
    MemberHint member = direct_member(call);
    if (member == MemberHint::None)
        return nullptr;
    auto receiver = given_block_receiver(rt, call, member);
    if (!receiver)
        receiver = variable_receiver(rt, call, member);
    if (!receiver)
        return nullptr;
    return *receiver;
}

Result<Flow> direct_invoke_values(Runtime& rt, TargetCall const& call, Value const& callee, std::span<Value> values)
{
    return direct_invoke_flow(rt, call, callee.kind() != ValueKind::EachHandler
            ? invoke_capture_held(rt, callee, values, CONTAIN_RETURN)
            : invoke_runtime_callback(rt, callee, std::vector<Value>(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()))));
}

Result<Flow> direct_invoke_flow(Runtime& rt, TargetCall const& call, Result<Value> result)
{
    if (result.is_error())
        return attach_expr_span(result.release_error(), call.method_span);
    return flow_after_call(rt, result.release_value());
}

std::optional<Result<Flow>> eval_direct_invoke(Runtime& rt, TargetCall const& call)
{
    // Copied out before anything runs: the arguments may change the frame the value lies in.
    Value const* found = direct_invoke_callee(rt, call);
    if (!found)
        return std::nullopt;
    std::optional<Value> held = *found;
    // A single positional value goes straight into the invocation, without an argument list.
    if (call.args.size() == 1 && !call.args[0].name) {
        auto flow = eval_value_or_flow(rt, call.args[0].value);
        if (flow.is_error())
            return Result<Flow>(flow.release_error());
        if (flow.value().is_signal())
            return Result<Flow>(TanvoError("return cannot be used as a method argument"));
        Value value = flow.release_value().release_value();
        return direct_invoke_values(rt, call, *held, { &value, 1 });
    }
    auto values = eval_values(rt, call.args);
    if (values.is_error())
        return Result<Flow>(values.release_error());
    return direct_invoke_values(rt, call, *held, values.value());
}

}
