// The integer and truth fast evaluators. They read variables where they lie, build no value for
// an intermediate result, and decline on anything the general operators could decide otherwise:
// overflow, a zero divisor, an unusual kind, a name a script redefined.
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/hot_checks.h"

#include "ast.h"
#include "runtime/fast/member_hot.h"
#include "runtime/names.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/state.h"

#include <cstdlib>
#include <cstring>

namespace tanvo {

using namespace ast;

namespace {

// Deeper expressions are left to the general evaluator, which guards the machine stack.
constexpr int DEPTH_LIMIT = 64;
constexpr i128 SMALLEST = i128(1) << 127;

// A slot's name and the name on the node that reads it are nearly always spelled alike and
// short, so the bytes are compared inline; a first difference leaves the rest to the
// case-insensitive comparison.
[[gnu::always_inline]] inline bool same_name(std::string_view slot, std::string_view written)
{
    size_t size = slot.size();
    if (size != written.size())
        return false;
    for (size_t i = 0; i < size; ++i) {
        if (slot[i] != written[i])
            return names::normalized_eq_from(slot, written, i);
    }
    return true;
}


std::optional<i128> integer_of(Value const& value)
{
    if (value.is(ValueKind::SmallInteger))
        return value.small_integer();
    if (value.is(ValueKind::Integer) && value.big_integer().fits_i128())
        return value.big_integer().to_i128();
    return std::nullopt;
}


// Definitions are never taken back, so the answer only has to be renewed after a new one.
[[gnu::always_inline]] inline bool script_defines_loop_count(Runtime const& rt)
{
    auto& known = rt.loops.count_definition;
    if (known.generation != rt.registry.method_generation) {
        known.generation = rt.registry.method_generation;
        known.defined = rt.methods.unbound.contains("loop_count");
    }
    return known.defined;
}

bool is_loop_count_call(Runtime const& rt, Call const& call)
{
    return is_loop_count_word(call) && !script_defines_loop_count(rt);
}

i128 innermost_loop_count(Runtime const& rt) { return rt.loops.counts.empty() ? i128(0) : rt.loops.counts.back(); }

std::optional<i128> loop_count_answer(Runtime const& rt, Call const& call)
{
    if (!is_loop_count_call(rt, call))
        return std::nullopt;
    return innermost_loop_count(rt);
}

// The only members `variable_size_answer` takes; any other call is turned away before a read.
bool is_bare_size_call(TargetCall const& call)
{
    if (!call.args.empty() || call.method_quoted)
        return false;
    if (call.method_hint != MemberHint::None)
        return call.method_hint == MemberHint::Size;
    return same_name("length", call.method) || same_name("count", call.method);
}

// `#v->size` (or length, count) of a text or a collection held in a variable, as the member
// call's hot path answers it.
std::optional<i128> variable_size_answer(Runtime const& rt, TargetCall const& call)
{
    if (!is_bare_size_call(call))
        return std::nullopt;
    auto const* variable = call.target->unwrapped().get_if<Variable>();
    if (!variable)
        return std::nullopt;
    std::string storage;
    std::string_view member = member_call_name(call, storage);
    return call_variable_hot_size_i128(rt, *variable, member);
}

[[gnu::always_inline]] inline bool operator_unshadowed(Runtime const& rt, BinaryOperator op)
{
    return integer_operator_unshadowed_inline(rt, op);
}

std::optional<i128> i128_expr(Runtime const& rt, Expr const& expr, int depth)
{
    if (depth > DEPTH_LIMIT)
        return std::nullopt;
    Expr const& node = expr.unwrapped();
    switch (node.kind()) {
    case ExprKind::Literal:
        return integer_of(node.as<Literal>().value);
    case ExprKind::Variable: {
        Value const* value = read_variable_in_place(rt, node.as<Variable>());
        return value ? integer_of(*value) : std::nullopt;
    }
    case ExprKind::Unary: {
        auto const& unary = node.as<Unary>();
        if (unary.op == UnaryOperator::Not)
            return std::nullopt;
        auto operand = i128_expr(rt, *unary.expr, depth + 1);
        if (!operand || unary.op == UnaryOperator::Plus)
            return operand;
        if (*operand == SMALLEST)
            return std::nullopt;
        return -*operand;
    }
    case ExprKind::Binary: {
        auto const& binary = node.as<Binary>();
        BinaryOperator op = binary.op;
        if (!is_arithmetic(op) || !operator_unshadowed(rt, op))
            return std::nullopt;
        auto left = i128_expr(rt, *binary.left, depth + 1);
        if (!left)
            return std::nullopt;
        auto right = i128_expr(rt, *binary.right, depth + 1);
        if (!right)
            return std::nullopt;
        return integer_arithmetic(op, *left, *right);
    }
    case ExprKind::Call:
        return loop_count_answer(rt, node.as<Call>());
    case ExprKind::TargetCall:
        return variable_size_answer(rt, node.as<TargetCall>());
    default:
        return std::nullopt;
    }
}

// What the 64-bit pass makes of an expression: its answer, a refusal that `i128_expr` would
// give too, or a value or result past 64 bits, which `i128_expr` has to judge.
enum class Narrow : uint8_t { Answered, Declined, Wide };

[[gnu::always_inline]] inline Narrow narrow_value(Value const& value, int64_t& out)
{
    if (value.is(ValueKind::SmallInteger))
        return fits_64(value.small_integer(), out) ? Narrow::Answered : Narrow::Wide;
    return value.is(ValueKind::Integer) ? Narrow::Wide : Narrow::Declined;
}

// `i128_expr` without conversion for the common operands that fit in 64 bits: it meets the
// same nodes in the same order and refuses where that refuses, but builds no 128-bit optional
// per node.
Narrow narrow_node(Runtime const& rt, Expr const& node, int depth, int64_t& out);

// Literals and variables, the most frequent operands, without a call of their own.
[[gnu::always_inline]] inline Narrow narrow_expr(Runtime const& rt, Expr const& expr, int depth, int64_t& out)
{
    if (depth > DEPTH_LIMIT)
        return Narrow::Declined;
    Expr const& node = expr.unwrapped();
    switch (node.kind()) {
    case ExprKind::Literal:
        return narrow_value(node.as<Literal>().value, out);
    case ExprKind::Variable: {
        Value const* value = read_variable_in_place(rt, node.as<Variable>());
        return value ? narrow_value(*value, out) : Narrow::Declined;
    }
    default:
        return narrow_node(rt, node, depth, out);
    }
}

Narrow narrow_node(Runtime const& rt, Expr const& node, int depth, int64_t& out)
{
    switch (node.kind()) {
    case ExprKind::Unary: {
        auto const& unary = node.as<Unary>();
        if (unary.op == UnaryOperator::Not)
            return Narrow::Declined;
        Narrow operand = narrow_expr(rt, *unary.expr, depth + 1, out);
        if (operand != Narrow::Answered || unary.op == UnaryOperator::Plus)
            return operand;
        if (out == INT64_MIN)
            return Narrow::Wide;
        out = -out;
        return Narrow::Answered;
    }
    case ExprKind::Binary: {
        auto const& binary = node.as<Binary>();
        BinaryOperator op = binary.op;
        if (!is_arithmetic(op) || !operator_unshadowed(rt, op))
            return Narrow::Declined;
        int64_t left = 0, right = 0;
        if (Narrow answer = narrow_expr(rt, *binary.left, depth + 1, left); answer != Narrow::Answered)
            return answer;
        if (Narrow answer = narrow_expr(rt, *binary.right, depth + 1, right); answer != Narrow::Answered)
            return answer;
        // An overflow or a zero divisor: the 128-bit pass gives the answer or the refusal.
        return narrow_arithmetic(op, left, right, out) ? Narrow::Answered : Narrow::Wide;
    }
    case ExprKind::Call: {
        if (!is_loop_count_call(rt, node.as<Call>()))
            return Narrow::Declined;
        return fits_64(innermost_loop_count(rt), out) ? Narrow::Answered : Narrow::Wide;
    }
    case ExprKind::TargetCall: {
        auto size = variable_size_answer(rt, node.as<TargetCall>());
        if (!size)
            return Narrow::Declined;
        return fits_64(*size, out) ? Narrow::Answered : Narrow::Wide;
    }
    default:
        return Narrow::Declined;
    }
}

// Both operands of a top-level operator, left first; refused as soon as one is.
[[gnu::always_inline]] inline Narrow narrow_operands(Runtime const& rt, Expr const& left, Expr const& right,
    int64_t& left_value, int64_t& right_value)
{
    Narrow answer = narrow_expr(rt, left, 0, left_value);
    if (answer != Narrow::Answered)
        return answer;
    return narrow_expr(rt, right, 0, right_value);
}

std::optional<i128> plain_i128_expr(Runtime const& rt, Expr const& expr)
{
    int64_t answer = 0;
    switch (narrow_expr(rt, expr, 0, answer)) {
    case Narrow::Answered: return answer;
    case Narrow::Declined: return std::nullopt;
    case Narrow::Wide: break;
    }
    // Reading has no side effects, so evaluating again from the start changes nothing.
    return i128_expr(rt, expr, 0);
}


}

bool fast_paths_enabled_by_environment()
{
    static bool const enabled = [] {
        char const* setting = std::getenv("TANVO_FAST_PATHS");
        if (!setting)
            return true;
        for (char const* off : { "0", "off", "false", "no" }) {
            if (names::normalized_eq(setting, off))
                return false;
        }
        return true;
    }();
    return enabled;
}

namespace {

// Everything but a slot that answers at once: kept out of line so the common read saves no
// registers and builds no name.
[[gnu::noinline]] Value const* read_variable_by_name(Runtime const& rt, Variable const& variable)
{
    if (variable.scope == VarScope::Thread) {
        // The table is asked by the folded text; a name is built only for the frames.
        std::string_view folded = variable.key.get(variable.name);
        if (auto const* entry = rt.thread_vars.find_at(&variable, folded))
            return &entry->second;
        return rt.find_local(NormalizedName(folded, NormalizedName::Folded {}));
    }
    // `#1` to `#9`: the innermost frame's positional values are what the search asks first.
    if (std::string_view name = variable.name; name.size() == 1 && name[0] >= '1' && name[0] <= '9' && !rt.scopes.empty()) {
        auto const& positional = rt.scopes.back()->positional();
        if (size_t index = size_t(name[0] - '1'); index < positional.size())
            return &positional[index];
    }
    // A numbered name is looked for at its slots in every frame on the way out.
    if (variable.local_slot || variable.outer_slot != Variable::NO_OUTER_SLOT) {
        NamedSlot const* slot = find_numbered_slot(rt.scopes, variable.key.get(variable.name),
            variable.local_slot.value_or(UINT64_MAX), variable.outer_slot);
        return slot ? &slot->value : nullptr;
    }
    return rt.find_local(NormalizedName(variable.key.get(variable.name), NormalizedName::Folded {}));
}

}

// After a miss at the innermost frame's slots. A name lowering gave the bit to is neither a
// thread variable nor positional and is stored as written, so the search by slots gives the
// search's answer: an enclosing body's local read from a block, a `with` body or a loop round,
// and a name a round made by assignment at a slot of its own. Null where the search finds none.
NamedSlot* slot_under_innermost(Runtime const& rt, Variable const& variable)
{
    uint64_t bit = variable.under_bit;
    if (bit == 0 || variable.scope == VarScope::Thread)
        return nullptr;
    return find_numbered_slot_by_bit(rt.scopes, rt.scopes.size(), variable.name, bit, variable.local_slot.value_or(UINT64_MAX),
        variable.outer_slot);
}

NamedSlot* slot_scanned_from(Runtime const& rt, Variable const& variable, size_t depth)
{
    uint64_t slot = variable.local_slot.value_or(UINT64_MAX);
    if (!rt.scopes[depth]->may_hold(variable.under_bit))
        return find_numbered_slot_by_bit(rt.scopes, depth, variable.name, variable.under_bit, slot, variable.outer_slot);
    return find_numbered_slot_named(rt.scopes, depth, variable.name, variable.under_bit, slot, variable.outer_slot);
}

Value const* read_variable_in_place(Runtime const& rt, Variable const& variable)
{
    // A local read through its slot in the innermost frame, with the name spelled exactly as
    // stored, is the usual case; any other outcome goes the whole way.
    if (NamedSlot const* slot = slot_by_number(rt, variable))
        return &slot->value;
    return read_variable_by_name(rt, variable);
}

Value const* read_variable_past_innermost(Runtime const& rt, Variable const& variable)
{
    if (std::string_view name = variable.name; name.size() == 1 && unsigned(name[0] - '1') < 9 && variable.scope != VarScope::Thread
        && !rt.scopes.empty()) {
        auto const& positional = rt.scopes.back()->positional();
        if (size_t index = size_t(name[0] - '1'); index < positional.size())
            return &positional[index];
    }
    return read_variable_in_place(rt, variable);
}

std::optional<i128> wide_integer_arithmetic(BinaryOperator op, i128 left, i128 right)
{
    i128 result = 0;
    switch (op) {
    case BinaryOperator::Add:
        if (__builtin_add_overflow(left, right, &result))
            return std::nullopt;
        return result;
    case BinaryOperator::Subtract:
        if (__builtin_sub_overflow(left, right, &result))
            return std::nullopt;
        return result;
    case BinaryOperator::Multiply:
        if (__builtin_mul_overflow(left, right, &result))
            return std::nullopt;
        return result;
    case BinaryOperator::Divide:
    case BinaryOperator::Remainder:
        if (right == 0 || (left == SMALLEST && right == -1))
            return std::nullopt;
        // C++ truncates toward zero and gives the remainder the sign of the dividend.
        return op == BinaryOperator::Divide ? left / right : left % right;
    default: return std::nullopt;
    }
}

std::optional<i128> eval_plain_i128_expr(Runtime const& rt, Expr const& expr) { return plain_i128_expr(rt, expr); }

bool is_loop_count_word(Call const& call)
{
    // A tree that was never lowered carries no hints.
    return call.args.empty()
        && (call.call_hint == CallHint::LoopCount
            || (call.call_hint == CallHint::None && same_name("loop_count", call.name)));
}

std::optional<i128> eval_loop_count_call(Runtime const& rt, Call const& call) { return loop_count_answer(rt, call); }

bool loop_count_defined_by_script(Runtime const& rt) { return script_defines_loop_count(rt); }

std::optional<i128> eval_i128_expr(Runtime const& rt, Expr const& expr)
{
    // Only a value read directly is converted. An operator over other kinds answers what their
    // own operator gives ('12' + 1 joins texts, decimals add as decimals), which converting the
    // operands first would not.
    // A variable written bare is read without the call that unwraps it, an integer without the
    // conversion's call.
    auto const* variable = expr.get_if<Variable>();
    Expr const& node = variable ? expr : expr.unwrapped();
    if (auto const* literal = node.get_if<Literal>())
        return as_integer(literal->value);
    if (variable || (variable = node.get_if<Variable>())) {
        Value const* value = read_variable_in_place(rt, *variable);
        if (value && value->is(ValueKind::SmallInteger))
            return value->small_integer();
        return value ? as_integer(*value) : std::nullopt;
    }
    // The loop's counter as an element index: read at once, past the walk over operators.
    if (auto const* call = node.get_if<Call>(); call && call->call_hint == CallHint::LoopCount && call->args.empty()) {
        if (script_defines_loop_count(rt))
            return std::nullopt;
        return innermost_loop_count(rt);
    }
    return plain_i128_expr(rt, expr);
}

Result<std::optional<Value>> eval_plain_integer_binary_value(Runtime const& rt, BinaryOperator op,
    Expr const& left_expr, Expr const& right_expr)
{
    bool comparison = is_integer_comparison(op);
    if (!comparison && !is_arithmetic(op))
        return std::optional<Value> {};
    int64_t narrow_left = 0, narrow_right = 0, narrow_result = 0;
    switch (narrow_operands(rt, left_expr, right_expr, narrow_left, narrow_right)) {
    case Narrow::Answered:
        if (comparison)
            return std::optional<Value>(Value::boolean(integer_comparison<i128>(op, narrow_left, narrow_right)));
        if (narrow_arithmetic(op, narrow_left, narrow_right, narrow_result))
            return std::optional<Value>(Value::small_integer(narrow_result));
        break;  // an overflow or a zero divisor is judged below
    case Narrow::Declined:
        return std::optional<Value> {};
    case Narrow::Wide:
        break;
    }
    auto left = i128_expr(rt, left_expr, 0);
    if (!left)
        return std::optional<Value> {};
    auto right = i128_expr(rt, right_expr, 0);
    if (!right)
        return std::optional<Value> {};
    if (comparison)
        return std::optional<Value>(Value::boolean(integer_comparison<i128>(op, *left, *right)));
    if ((op == BinaryOperator::Divide || op == BinaryOperator::Remainder) && *right == 0)
        return TanvoError(op == BinaryOperator::Divide ? "operator `/` cannot divide by zero" : "operator `%` cannot divide by zero");
    auto result = integer_arithmetic(op, *left, *right);
    if (!result)
        return std::optional<Value> {};
    return std::optional<Value>(Value::small_integer(*result));
}

std::optional<bool> eval_plain_truthy_expr(Runtime const& rt, Expr const& expr)
{
    Expr const& node = expr.unwrapped();
    switch (node.kind()) {
    case ExprKind::Literal:
        return node.as<Literal>().value.is_truthy();
    case ExprKind::Variable: {
        Value const* value = read_variable_in_place(rt, node.as<Variable>());
        if (!value)
            return std::nullopt;
        switch (value->kind()) {
        case ValueKind::Void:
        case ValueKind::Null:
        case ValueKind::Bool:
        case ValueKind::SmallInteger:
        case ValueKind::Integer:
        case ValueKind::Decimal:
            return value->is_truthy();
        default:
            return std::nullopt;
        }
    }
    case ExprKind::Unary: {
        auto const& unary = node.as<Unary>();
        if (unary.op != UnaryOperator::Not)
            return std::nullopt;
        auto operand = eval_plain_truthy_expr(rt, *unary.expr);
        if (!operand)
            return std::nullopt;
        return !*operand;
    }
    case ExprKind::Binary: {
        auto const& binary = node.as<Binary>();
        BinaryOperator op = binary.op;
        if (!is_integer_comparison(op) || !operator_unshadowed(rt, op))
            return std::nullopt;
        int64_t narrow_left = 0, narrow_right = 0;
        switch (narrow_operands(rt, *binary.left, *binary.right, narrow_left, narrow_right)) {
        case Narrow::Answered: return integer_comparison<i128>(op, narrow_left, narrow_right);
        case Narrow::Declined: return std::nullopt;
        case Narrow::Wide: break;
        }
        auto left = i128_expr(rt, *binary.left, 0);
        if (!left)
            return std::nullopt;
        auto right = i128_expr(rt, *binary.right, 0);
        if (!right)
            return std::nullopt;
        return integer_comparison<i128>(op, *left, *right);
    }
    default:
        return std::nullopt;
    }
}

namespace {

bool is_element_call(TargetCall const& call)
{
    if (call.method_quoted || call.args.size() != 1 || call.args[0].name)
        return false;
    if (call.method_hint != MemberHint::None)
        return call.method_hint == MemberHint::Get || call.method_hint == MemberHint::At;
    return same_name("get", call.method) || same_name("at", call.method);
}

// `#v->get(i)` as a condition: the element is tested where it lies instead of being copied out.
std::optional<bool> element_truth(Runtime& rt, TargetCall const& call)
{
    if (!is_element_call(call))
        return std::nullopt;
    auto const* variable = call.target->unwrapped().get_if<Variable>();
    if (!variable || names::normalized_eq(variable->name, "self"))
        return std::nullopt;
    auto index = eval_i128_expr(rt, call.args[0].value);
    if (!index)
        return std::nullopt;
    Value const* value = read_variable_in_place(rt, *variable);
    return value ? hot_get_member_truthy(rt, *value, *index) : std::nullopt;
}

// What `eval_plain_truthy_expr` declined: negations and element tests.
std::optional<bool> hot_truthy_declined(Runtime& rt, Expr const& expr, int depth)
{
    if (depth > DEPTH_LIMIT)
        return std::nullopt;
    Expr const& node = expr.unwrapped();
    if (auto const* unary = node.get_if<Unary>()) {
        if (unary->op != UnaryOperator::Not)
            return std::nullopt;
        auto operand = eval_plain_truthy_expr(rt, *unary->expr);
        if (!operand)
            operand = hot_truthy_declined(rt, *unary->expr, depth + 1);
        if (!operand)
            return std::nullopt;
        return !*operand;
    }
    if (auto const* call = node.get_if<TargetCall>())
        return element_truth(rt, *call);
    return std::nullopt;
}

}

Result<std::optional<bool>> eval_truthy_past_plain(Runtime& rt, Expr const& expr)
{
    return hot_truthy_declined(rt, expr, 0);
}

bool integer_binary_operator_unshadowed(Runtime const& rt, BinaryOperator op) { return operator_unshadowed(rt, op); }

bool integer_identity_test_shadowed(Runtime const& rt, BinaryOperator op)
{
    return !rt.methods.members.empty()
        && rt.methods.members.contains(names::member_method_key_from_normalized("integer", binary_operator_text(op)));
}

namespace {

bool side_effect_free(Expr const& expr, int depth)
{
    if (depth > DEPTH_LIMIT)
        return false;
    Expr const& node = expr.unwrapped();
    switch (node.kind()) {
    case ExprKind::Literal:
    case ExprKind::Variable:
        return true;
    case ExprKind::Unary:
    case ExprKind::Binary:
    case ExprKind::Conditional:
        return all_children(node, [depth](Expr const& child) { return side_effect_free(child, depth + 1); });
    default:
        return false;
    }
}

}

bool hot_member_expr_side_effect_free(Expr const& expr) { return side_effect_free(expr, 0); }

}
