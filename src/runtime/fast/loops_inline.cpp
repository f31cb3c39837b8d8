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

// ==== Statements prepared once per loop ====

// `#x op= e` and `#x = e` over integers with `e` flattened and the target's slot found once. It
// changes what the evaluator's assignment changes, or declines having changed nothing.
class IntegerAssignment {
public:
    // `top` is false in a branch body, whose own frame would take a new name a plain store makes.
    static std::optional<IntegerAssignment> prepare(Runtime& rt, Expr const& statement, ScopeFrame* frame, bool top)
    {
        Expr const& node = statement.unwrapped();
        BinaryOperator op = BinaryOperator::Add;  // unused by a plain store
        Expr const* target_expr = nullptr;
        Expr const* value_expr = nullptr;
        if (auto const* compound = node.get_if<AssignOp>()) {
            if (!integer_assignment_operator_unshadowed(rt, compound->op)
                || !integer_binary_operator_unshadowed(rt, compound->op))
                return std::nullopt;
            op = compound->op;
            target_expr = compound->target.get();
            value_expr = compound->value.get();
        } else if (auto const* plain = node.get_if<Assign>(); plain && top) {
            target_expr = plain->target.get();
            value_expr = plain->value.get();
        } else {
            return std::nullopt;
        }
        // A store to an error global's name sets the current error, which only the general store does.
        auto const* target = assignment_detail::target_variable(*target_expr);
        if (!target || assignment_detail::names_error_global(*target_expr))
            return std::nullopt;
        auto value = IntegerProgram::compile(rt, *value_expr, frame);
        if (!value)
            return std::nullopt;
        IntegerAssignment prepared { node.get_if<AssignOp>(), target, std::move(*value), frame, std::nullopt, op };
        // A local with an ambient name is mirrored after each change, which the general search
        // and store do.
        if (frame && target->scope == VarScope::Local && target->local_slot) {
            NamedSlot* slot = frame->get_named_slot_mut(size_t(*target->local_slot), target->name);
            if (slot && assignment_detail::ambient_thread_global_name(slot->name).empty())
                prepared.m_slot = uint32_t(*target->local_slot);
        }
        return prepared;
    }

    // False when the general evaluator has to run the statement. Inlined: the tightest loops
    // are made of nothing else.
    [[gnu::always_inline]] bool run(Runtime& rt) const
    {
        auto operand = m_value.run(rt);
        if (!operand)
            return false;
        if (m_slot && rt.scopes.back().get() == m_frame) {
            Value& stored = m_frame->slot_at(*m_slot)->value;
            if (!m_node) {
                stored = Value::small_integer(*operand);
                return true;
            }
            return update_stored(stored, *operand);
        }
        if (!m_node)
            return store_by_name(rt, *operand);
        return update_at_place(rt, *operand);
    }

private:
    IntegerAssignment(AssignOp const* node, Variable const* target, IntegerProgram value, ScopeFrame* frame,
        std::optional<uint32_t> slot, BinaryOperator op)
        : m_node(node), m_target(target), m_value(std::move(value)), m_frame(frame), m_slot(slot), m_op(op)
    {
    }

    // update_integer_value where it answers without an error: a zero divisor is the general
    // assignment's to report, with its position.
    [[gnu::always_inline]] bool update_stored(Value& stored, i128 operand) const
    {
        if (!stored.is(ValueKind::SmallInteger)
            || (operand == 0 && (m_op == BinaryOperator::Divide || m_op == BinaryOperator::Remainder)))
            return false;
        auto result = integer_arithmetic(m_op, stored.small_integer(), operand);
        if (!result)
            return false;
        stored = Value::small_integer(*result);
        return true;
    }

    // Out of line, so the slot's path above keeps its registers.
    [[gnu::noinline]] bool update_at_place(Runtime& rt, i128 operand) const
    {
        auto place = variable_place_inline(rt, *m_target);
        if (!place || !update_stored(*place->value, operand))
            return false;
        assignment_detail::mirror_variable_change_inline(rt, *place);
        return true;
    }

    [[gnu::noinline]] bool store_by_name(Runtime& rt, i128 result) const
    {
        std::optional<size_t> slot;
        if (m_target->local_slot)
            slot = size_t(*m_target->local_slot);
        rt.assign_variable_value_with_slot(m_target->scope, NormalizedName(m_target->key.get(m_target->name), NormalizedName::Folded {}),
            slot, Value::small_integer(result), m_target->outer_slot);
        return true;
    }

    AssignOp const* m_node; // null for a plain store
    Variable const* m_target;
    IntegerProgram m_value;
    ScopeFrame* m_frame;
    std::optional<uint32_t> m_slot;
    BinaryOperator m_op;
};

// What a prepared statement did: nothing (the general path runs it), or ran to this outcome.
using Ran = std::optional<Result<Flow>>;

// Arithmetic over integers, or `loop_count`: what the evaluator answers with the integer
// evaluator's value, built as a small integer, whenever a flattened program answers it.
bool integer_expression(Expr const& node)
{
    if (auto const* call = node.get_if<Call>())
        return call->args.empty();
    auto const* binary = node.get_if<Binary>();
    if (!binary || !is_arithmetic(binary->op))
        return false;
    auto const* literal = binary->left->unwrapped().get_if<Literal>();
    auto const* call = binary->left->unwrapped().get_if<Call>();
    return (!literal || literal->value.is_integer()) && (!call || call->args.empty());
}

// `#v->insert(x)` (or append, push) of one item onto an array or a collection object held in a
// local of the loop's frame, with x a literal, a local, `loop_count` or integer arithmetic. It
// leaves what the member call's in-place insertion leaves, or declines having changed nothing.
class ItemInsertion {
public:
    static std::optional<ItemInsertion> prepare(Runtime& rt, Expr const& statement, ScopeFrame* frame)
    {
        auto const* call = statement.unwrapped().get_if<TargetCall>();
        if (!call || !frame || call->method_quoted || call->args.size() != 1 || call->args[0].name)
            return std::nullopt;
        std::string storage;
        std::string_view member = member_call_name(*call, storage);
        std::string_view canonical;
        for (std::string_view name : { "insert", "append", "push" }) {
            if (member == name)
                canonical = name;
        }
        auto const* target = assignment_detail::target_variable(*call->target);
        // `self` may name the receiver of a running method, which the member call treats apart.
        if (canonical.empty() || !target || target->scope != VarScope::Local || !target->local_slot
            || names::normalized_eq(target->name, "self") || assignment_detail::names_error_global(*call->target))
            return std::nullopt;
        NamedSlot* slot = frame->get_named_slot_mut(size_t(*target->local_slot), target->name);
        if (!slot || !assignment_detail::ambient_thread_global_name(slot->name).empty())
            return std::nullopt;
        ItemInsertion prepared(frame, uint32_t(*target->local_slot), canonical);
        Expr const& operand = call->args[0].value.unwrapped();
        // A local that holds what the form never takes (text, a number) would decline every round,
        // each decline paid on top of the general run: the loop goes without the form. One not
        // set yet may be by the time the statement runs.
        Value const& held = slot->value;
        bool unset = held.is_void_or_null();
        // `pair(k, v)` with k joined from a string literal, for a map: the general insertion
        // puts the two parts in without the pair between.
        if (auto const* pair = operand.get_if<Call>(); pair && pair->args.size() == 2) {
            auto const* key = pair->args[0].value.unwrapped().get_if<Binary>();
            if (!(unset || held.is(ValueKind::Map)) || !key || !concatenation_prefix(*key)
                || !prepared.prepare_item(rt, pair->args[1].value, frame))
                return std::nullopt;
            prepared.m_pair = pair;
            return prepared;
        }
        if (!(unset || held.is(ValueKind::Array) || held.is(ValueKind::Object)) || !prepared.prepare_item(rt, operand, frame))
            return std::nullopt;
        return prepared;
    }

    // False when the general evaluator has to run the statement. `answer` gets what the call
    // answers when it is wanted.
    [[gnu::flatten]] bool run(Runtime& rt, Value* answer) const
    {
        return m_pair ? insert_pair(rt, answer) : insert_item(rt, answer);
    }

private:
    [[gnu::always_inline]] bool insert_item(Runtime& rt, Value* answer) const
    {
        if (!fast_paths_on(rt) || rt.scopes.back().get() != m_frame)
            return false;
        Value& stored = m_frame->slot_at(m_slot)->value;
        if (!stored.is(ValueKind::Array) && !stored.is(ValueKind::Object))
            return false;
        if (!hot_builtin_member_unshadowed(rt, stored, m_member))
            return false;
        Value item;
        if (!read_item(rt, item))
            return false;
        if (stored.is(ValueKind::Array))
            stored.array_items_mut().push_back(std::move(item));
        else if (!collection_object_insert_one(stored, item))
            return false;
        if (answer && rt.out.discard_depth == 0)
            *answer = stored;
        return true;
    }

    ItemInsertion(ScopeFrame* frame, uint32_t slot, std::string_view member)
        : m_frame(frame), m_slot(slot), m_member(member)
    {
    }

    bool prepare_item(Runtime& rt, Expr const& expr, ScopeFrame* frame)
    {
        Expr const& operand = expr.unwrapped();
        if (auto const* literal = operand.get_if<Literal>()) {
            m_literal = &literal->value;
        } else if (auto const* variable = operand.get_if<Variable>()) {
            if (variable->scope != VarScope::Local)
                return false;
            m_variable = variable;
        } else if (auto const* count = operand.get_if<Call>(); count && is_loop_count_word(*count)) {
            m_loop_count = true;
        } else if (integer_expression(operand)) {
            m_integer = IntegerProgram::compile(rt, operand, frame);
            if (!m_integer)
                return false;
        } else {
            return false;
        }
        return true;
    }

    // Reading the item has no effect, so a decline after it leaves nothing changed.
    bool read_item(Runtime& rt, Value& item) const
    {
        if (m_literal) {
            item = *m_literal;
        } else if (m_loop_count) {
            // What a bare `loop_count` reads while no script method takes the name.
            if (loop_count_defined_by_script(rt))
                return false;
            item = Value::small_integer(rt.loops.counts.empty() ? 0 : rt.loops.counts.back());
        } else if (m_variable) {
            Value const* value = read_variable_in_place(rt, *m_variable);
            if (!value)
                return false;
            item = *value;
        } else {
            auto value = m_integer->run(rt);
            if (!value)
                return false;
            item = Value::small_integer(*value);
        }
        return true;
    }

    // Only a map held by the local takes the parts; any other receiver gets the pair the
    // general call builds.
    [[gnu::noinline]] bool insert_pair(Runtime& rt, Value* answer) const
    {
        if (!fast_paths_on(rt) || rt.scopes.back().get() != m_frame)
            return false;
        Value& stored = m_frame->slot_at(m_slot)->value;
        if (!stored.is(ValueKind::Map) || rt.pending_return || rt.pending_yield || !is_builtin_pair_call(rt, *m_pair)
            || stack_nearly_exhausted() || !hot_builtin_member_unshadowed(rt, stored, m_member))
            return false;
        std::string key;
        Value item;
        if (!eval_quick_concatenation_text(rt, m_pair->args[0].value, key) || !read_item(rt, item))
            return false;
        stored.map_insert_or_assign(std::move(key), std::move(item));
        if (answer && rt.out.discard_depth == 0)
            *answer = stored;
        return true;
    }

    ScopeFrame* m_frame;
    uint32_t m_slot;
    std::string_view m_member;
    Value const* m_literal = nullptr;
    Variable const* m_variable = nullptr;
    bool m_loop_count = false;
    std::optional<IntegerProgram> m_integer;
    Call const* m_pair = nullptr;
};

// A condition answered as the `if` answers it: a comparison of two flattened integer
// expressions, else the truth evaluator, else nothing and the general `if` runs.
class BranchCondition {
public:
    static BranchCondition prepare(Runtime& rt, Expr const& condition, ScopeFrame* frame)
    {
        BranchCondition prepared;
        prepared.m_expr = &condition;
        auto const* binary = condition.unwrapped().get_if<Binary>();
        // The strict comparisons take the general `if`.
        if (!binary || !is_ordering_or_equality(binary->op) || !integer_binary_operator_unshadowed(rt, binary->op))
            return prepared;
        BinaryOperator op = binary->op;
        auto left = IntegerProgram::compile(rt, *binary->left, frame);
        if (!left)
            return prepared;
        // A literal that fits 64 bits is what the flattened program would push.
        auto const* literal = binary->right->unwrapped().get_if<Literal>();
        if (literal && literal->value.is(ValueKind::SmallInteger)
            && fits_64(literal->value.small_integer())) {
            prepared.m_constant = literal->value.small_integer();
        } else {
            prepared.m_right = IntegerProgram::compile(rt, *binary->right, frame);
            if (!prepared.m_right)
                return prepared;
        }
        prepared.m_left = std::move(left);
        prepared.m_op = op;
        prepared.prepare_size(*binary->left, frame);
        return prepared;
    }

    Result<std::optional<bool>> truth(Runtime& rt) const
    {
        // The comparison is the integers' own while no script operator member exists.
        if (m_left && !rt.registry.has_operator_members && fast_paths_on(rt)) {
            std::optional<i128> left;
            if (m_size_frame && rt.scopes.back().get() == m_size_frame && rt.methods.members.empty()
                && fast_paths_on(rt))
                left = hot_size_member_i128(m_size_frame->slot_at(m_size_slot)->value, m_size_member);
            if (!left)
                left = m_left->run(rt);
            auto right = !left ? std::nullopt : m_constant ? m_constant : m_right->run(rt);
            if (right)
                return std::optional(integer_comparison<i128>(m_op, *left, *right));
        }
        return eval_hot_truthy_expr(rt, *m_expr);
    }

private:
    // `#v->size` (or length, count) on the left, for a local of `frame` read by its slot: the
    // size is taken as the integer evaluator takes it, without the member's name to judge.
    void prepare_size(Expr const& left, ScopeFrame* frame)
    {
        auto const* call = left.unwrapped().get_if<TargetCall>();
        if (!frame || !call || !call->args.empty() || call->method_quoted)
            return;
        std::string_view member;
        if (call->method_hint == MemberHint::Size)
            member = "size";
        else if (call->method_hint == MemberHint::None && names::normalized_eq(call->method, "length"))
            member = "length";
        else if (call->method_hint == MemberHint::None && names::normalized_eq(call->method, "count"))
            member = "count";
        auto const* variable = call->target->unwrapped().get_if<Variable>();
        if (member.empty() || !variable || variable->scope == VarScope::Thread || !variable->local_slot
            || names::normalized_eq(variable->name, "self"))
            return;
        NamedSlot const* slot = frame->slot_at(size_t(*variable->local_slot));
        if (!slot || !names::same_bytes(slot->name, variable->name))
            return;
        m_size_frame = frame;
        m_size_slot = uint32_t(*variable->local_slot);
        m_size_member = member;
    }

    Expr const* m_expr = nullptr;
    std::optional<IntegerProgram> m_left;
    std::optional<IntegerProgram> m_right;
    std::optional<i128> m_constant;
    BinaryOperator m_op = BinaryOperator::Less;
    ScopeFrame* m_size_frame = nullptr;
    uint32_t m_size_slot = 0;
    std::string_view m_size_member;
};

// `#x op= #v->member` between locals, run straight by the compound assignment: the statement
// costs no trip through the dispatcher, and no frame of a branch around it. While no script
// member method exists the member runs no script, so no frame it could see changes; the
// target exists already, so the assignment declares nothing. `#n += #q->get` on locals of the
// loop's frame takes the item as the hot member path takes it, from the slots found once.
class MemberAssignment {
public:
    static std::optional<MemberAssignment> prepare(Expr const& statement, ScopeFrame* frame, bool wrapped)
    {
        Spanned const* wrapper = statement.get_if<Spanned>();
        Expr const& node = wrapper && wrapper->expr ? *wrapper->expr : statement;
        auto const* assignment = node.get_if<AssignOp>();
        if (!assignment)
            return std::nullopt;
        auto const* call = assignment->value->unwrapped().get_if<TargetCall>();
        auto const* target = assignment_detail::target_variable(*assignment->target);
        auto const* receiver = call ? call->target->unwrapped().get_if<Variable>() : nullptr;
        if (!call || !target || target->scope != VarScope::Local || !receiver)
            return std::nullopt;
        MemberAssignment prepared(assignment, wrapped ? wrapper : nullptr);
        if (!call->args.empty())
            return prepared.prepare_keyed(*call, *target, *receiver, frame) ? std::optional(std::move(prepared))
                                                                           : std::nullopt;
        bool taking = call->method_hint == MemberHint::Get || (call->method_hint == MemberHint::None
            && names::normalized_eq(call->method, "get"));
        auto target_slot = exact_slot(frame, *target);
        auto receiver_slot = exact_slot(frame, *receiver);
        if (taking && !call->method_quoted && target_slot && receiver_slot && receiver->scope == VarScope::Local
            && !names::normalized_eq(receiver->name, "self")) {
            prepared.m_frame = frame;
            prepared.m_target_slot = *target_slot;
            prepared.m_receiver_slot = *receiver_slot;
        }
        return prepared;
    }

    Ran run(Runtime& rt) const
    {
        if (!fast_paths_on(rt) || !rt.methods.members.empty() || stack_nearly_exhausted())
            return std::nullopt;
        if (m_key)
            return run_keyed(rt);
        if (m_frame && rt.scopes.back().get() == m_frame && fast_paths_on(rt)
            && integer_assign_op_may_take_fast_path(rt, *m_node)) {
            Value const& target = m_frame->slot_at(m_target_slot)->value;
            Value const& receiver = m_frame->slot_at(m_receiver_slot)->value;
            if (target.is(ValueKind::SmallInteger) && receiver.is(ValueKind::Object)) {
                if (auto item = collection_object_hot_member(receiver.object(), "get", {})) {
                    Value left = target;
                    Flow flow = flow_after_call(rt, std::move(*item));
                    if (flow.is_signal())
                        return Ran(std::move(flow));
                    if (store_integer(rt, left, flow.value()))
                        return Ran(Flow::normal());
                    return finish(assign_op_with_operands(rt, *m_node, std::move(left), flow.release_value()));
                }
            }
        }
        // It answers only on a target and a receiver that exist.
        if (auto answer = assign_op_from_hot_member(rt, *m_node))
            return finish(std::move(*answer));
        if (!assignment_detail::local_target_in_place(rt, *m_node->target)
            || !assignment_detail::local_target_in_place(rt, *m_node->value->unwrapped().as<TargetCall>().target))
            return std::nullopt;
        return finish(eval_assign_op(rt, *m_node));
    }

private:
    MemberAssignment(AssignOp const* node, Spanned const* wrapper) : m_node(node), m_wrapper(wrapper) {}

    // `#x op= #m->find(k)` (or get, at) with k joined from a string literal, the map and the
    // target in the loop's frame.
    bool prepare_keyed(TargetCall const& call, Variable const& target, Variable const& receiver, ScopeFrame* frame)
    {
        std::string storage;
        std::string_view member = member_call_name(call, storage);
        auto const* key = call.args.size() == 1 && !call.args[0].name ? call.args[0].value.unwrapped().get_if<Binary>()
                                                                     : nullptr;
        auto target_slot = exact_slot(frame, target);
        auto receiver_slot = exact_slot(frame, receiver);
        if (!key || !concatenation_prefix(*key) || call.method_quoted || !target_slot || !receiver_slot
            || names::normalized_eq(receiver.name, "self"))
            return false;
        for (std::string_view name : { "find", "get", "at" }) {
            if (member == name)
                m_member = name;
        }
        if (m_member.empty())
            return false;
        m_frame = frame;
        m_target_slot = *target_slot;
        m_receiver_slot = *receiver_slot;
        m_key = &call.args[0].value;
        return true;
    }

    // An integer found and combined with an integer target; anything else declines, and the
    // lookup it did changed nothing.
    [[gnu::noinline]] Ran run_keyed(Runtime& rt) const
    {
        if (rt.scopes.back().get() != m_frame || !fast_paths_on(rt) || rt.pending_return || rt.pending_yield
            || !integer_assign_op_may_take_fast_path(rt, *m_node))
            return std::nullopt;
        Value const& target = m_frame->slot_at(m_target_slot)->value;
        Value const& receiver = m_frame->slot_at(m_receiver_slot)->value;
        if (!target.is(ValueKind::SmallInteger) || !receiver.is(ValueKind::Map))
            return std::nullopt;
        std::string key;
        if (!eval_quick_concatenation_text(rt, *m_key, key))
            return std::nullopt;
        auto item = call_hot_map_lookup(rt, receiver, m_member, key);
        if (!item || !store_integer(rt, target, *item))
            return std::nullopt;
        return Ran(Flow::normal());
    }

    // Two integers combined and stored in the target's slot, as the assignment's in-place
    // integer store does; false, with nothing stored, where it would decline.
    bool store_integer(Runtime& rt, Value const& left, Value const& right) const
    {
        BinaryOperator op = m_node->op;
        if (!right.is(ValueKind::SmallInteger) || !is_arithmetic(op))
            return false;
        i128 operand = right.small_integer();
        if (operand == 0 && (op == BinaryOperator::Divide || op == BinaryOperator::Remainder))
            return false;
        auto result = integer_arithmetic(op, left.small_integer(), operand);
        if (!result || rt.scopes.back().get() != m_frame)
            return false;
        m_frame->slot_at(m_target_slot)->value = Value::small_integer(*result);
        return true;
    }

    // The slot that a plain read of the local finds first while `frame` is innermost.
    static std::optional<uint32_t> exact_slot(ScopeFrame* frame, Variable const& variable)
    {
        if (!frame || variable.scope != VarScope::Local || !variable.local_slot)
            return std::nullopt;
        NamedSlot const* slot = frame->slot_at(size_t(*variable.local_slot));
        if (!slot || !names::same_bytes(slot->name, variable.name)
            || !assignment_detail::ambient_thread_global_name(slot->name).empty())
            return std::nullopt;
        return uint32_t(*variable.local_slot);
    }

    Ran finish(Result<Flow> result) const
    {
        if (result.is_error() && m_wrapper && should_attach_runtime_span(*m_wrapper->expr))
            return Ran(attach_expr_span(result.release_error(), m_wrapper->span));
        return Ran(std::move(result));
    }

    AssignOp const* m_node;
    Spanned const* m_wrapper;
    ScopeFrame* m_frame = nullptr;
    uint32_t m_target_slot = 0;
    uint32_t m_receiver_slot = 0;
    Expr const* m_key = nullptr;
    std::string_view m_member;
};

class BranchStatement;

struct PreparedStatement {
    Expr const* statement;
    std::optional<IntegerAssignment> integer;
    std::optional<ItemInsertion> insertion;
    std::optional<MemberAssignment> member_assignment;
    std::unique_ptr<BranchStatement> branches;
    // The statement list the general path runs it in drops its value (all but the last, and
    // the last too while a value is being discarded).
    bool discardable = false;
    // Whether any of the forms above was prepared, and whether one that runs quietly was:
    // statements with none pay one test.
    bool any = false;
    bool quiet = false;
};

std::vector<PreparedStatement> prepare_statements(Runtime& rt, std::span<Expr const> body, ScopeFrame* frame,
    bool wrapped);

Ran run_prepared_statement(Runtime& rt, PreparedStatement const& prepared, bool keep_value);

// An `if` whose conditions are prepared and whose branch bodies are blocks of statements that
// run prepared as the branch runs them, in the frame of the loop: none of them can declare a
// name, so the frame that the general branch would push stays empty. Once a statement has run,
// a later one that declines is run, with the rest, as the general branch runs them.
class BranchStatement {
public:
    // `wrapped`: the general path runs the statement through the dispatcher, which gives an
    // error the statement's position.
    // Bodies passed `safe`, so the nesting is bounded already.
    static std::unique_ptr<BranchStatement> prepare(Runtime& rt, Expr const& statement, ScopeFrame* frame,
        bool wrapped)
    {
        Spanned const* wrapper = statement.get_if<Spanned>();
        Expr const& node = wrapper && wrapper->expr ? *wrapper->expr : statement;
        auto const* branches = node.get_if<If>();
        if (!frame || !branches)
            return nullptr;
        auto prepared = std::make_unique<BranchStatement>();
        prepared->m_wrapper = wrapped ? wrapper : nullptr;
        for (auto const& branch : branches->branches) {
            auto body = Branch::prepare(rt, branch.body, frame);
            if (!body)
                return nullptr;
            body->condition = BranchCondition::prepare(rt, branch.condition, frame);
            prepared->m_branches.push_back(std::move(*body));
        }
        if (branches->else_branch) {
            auto body = Branch::prepare(rt, *branches->else_branch, frame);
            if (!body)
                return nullptr;
            prepared->m_else = std::make_unique<Branch>(std::move(*body));
        }
        return prepared;
    }

    Ran run(Runtime& rt) const
    {
        // A branch collecting output keeps each statement's output, which the general list does.
        if (rt.out.collect_depth != 0 || !fast_paths_on(rt) || stack_nearly_exhausted())
            return std::nullopt;
        for (auto const& branch : m_branches) {
            auto truth = branch.condition.truth(rt);
            if (truth.is_error() || !truth.value())
                return std::nullopt;
            if (*truth.value())
                return finish(branch.run(rt));
        }
        if (m_else)
            return finish(m_else->run(rt));
        return Ran(Flow::normal());
    }

private:
    struct Branch {
        BranchCondition condition;
        std::vector<PreparedStatement> prepared;
        std::span<Expr const> statements;
        // The general branch runs a block of statements that touch no frame in the enclosing
        // frame; any other block in a frame of its own, merged back after it.
        bool in_place = false;
        Spanned const* wrapper = nullptr;

        static std::optional<Branch> prepare(Runtime& rt, Expr const& body, ScopeFrame* frame)
        {
            Branch branch;
            Expr const* node = &body;
            if (auto const* spanned = body.get_if<Spanned>()) {
                branch.wrapper = spanned;
                node = spanned->expr.get();
            }
            auto const* block = node ? node->get_if<Block>() : nullptr;
            if (!block || block->body.empty() || needs_scope(*node))
                return std::nullopt;
            branch.statements = block->body;
            branch.in_place = !branch.wrapper && std::ranges::all_of(block->body, frame_free);
            branch.prepared = prepare_statements(rt, block->body, frame, false);
            for (auto const& statement : branch.prepared) {
                if (!statement.integer && !statement.insertion && !statement.member_assignment && !statement.branches)
                    return std::nullopt;
            }
            return branch;
        }

        Ran run(Runtime& rt) const
        {
            size_t count = prepared.size();
            Value last;
            for (size_t i = 0; i < count; ++i) {
                PreparedStatement const& statement = prepared[i];
                bool keep = i + 1 == count && !(rt.out.discard_depth != 0 && statement.discardable);
                Ran ran = run_prepared_statement(rt, statement, keep);
                if (!ran) {
                    if (i == 0)
                        return std::nullopt;
                    return Ran(run_rest(rt, i));
                }
                if (ran->is_error() || ran->value().is_signal() || rt.aborted || i + 1 == count)
                    return ran;
            }
            return Ran(Flow::normal());
        }

        Result<Flow> run_rest(Runtime& rt, size_t from) const
        {
            auto rest = statements.subspan(from);
            if (in_place)
                return rt.eval_program_flow(rest);
            auto result = eval_in_block_frame(rt, rest);
            if (result.is_error() && wrapper && should_attach_runtime_span(*wrapper->expr))
                return attach_expr_span(result.release_error(), wrapper->span);
            return result;
        }
    };

    Ran finish(Ran ran) const
    {
        if (ran && ran->is_error() && m_wrapper && should_attach_runtime_span(*m_wrapper->expr))
            return Ran(attach_expr_span(ran->release_error(), m_wrapper->span));
        return ran;
    }

    std::vector<Branch> m_branches;
    std::unique_ptr<Branch> m_else;
    Spanned const* m_wrapper = nullptr;
};

Ran run_prepared_statement(Runtime& rt, PreparedStatement const& prepared, bool keep_value)
{
    if (prepared.integer) {
        if (!prepared.integer->run(rt))
            return std::nullopt;
        return Ran(Flow::normal());
    }
    if (prepared.insertion) {
        Value answer;
        if (!prepared.insertion->run(rt, keep_value ? &answer : nullptr))
            return std::nullopt;
        return Ran(Flow::normal(std::move(answer)));
    }
    if (prepared.member_assignment)
        return prepared.member_assignment->run(rt);
    if (prepared.branches)
        return prepared.branches->run(rt);
    return std::nullopt;
}

// `frame` is the frame the statements run in when they need no iteration scope, else null.
std::vector<PreparedStatement> prepare_statements(Runtime& rt, std::span<Expr const> body, ScopeFrame* frame,
    bool wrapped)
{
    std::vector<PreparedStatement> prepared;
    prepared.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        Expr const& statement = body[i];
        PreparedStatement entry { &statement, IntegerAssignment::prepare(rt, statement, frame, wrapped), std::nullopt,
            std::nullopt, nullptr, statement_value_can_be_discarded(statement) };
        if (!entry.integer)
            entry.insertion = ItemInsertion::prepare(rt, statement, frame);
        if (!entry.integer && !entry.insertion)
            // A branch's statement list runs it through the dispatcher too; only an `if` or a
            // `return` skips its wrapper there.
            entry.member_assignment = MemberAssignment::prepare(statement, frame, true);
        if (!entry.integer && !entry.insertion && !entry.member_assignment)
            entry.branches = BranchStatement::prepare(rt, statement, frame, wrapped);
        entry.quiet = bool(entry.insertion);
        entry.any = entry.integer || entry.quiet || entry.member_assignment || entry.branches;
        prepared.push_back(std::move(entry));
    }
    return prepared;
}

// The frame that statements without an iteration scope run in. The loop holds it while it runs,
// so that its address cannot come back from the frame pool as another frame's.
ScopeRef anchor_frame(Runtime& rt, bool scoped) { return scoped || rt.scopes.empty() ? ScopeRef() : rt.scopes.back(); }

// ==== Running ====

using Prepared = std::span<PreparedStatement const>;

// An insertion whose answer is not wanted; false when it declined or is none.
[[gnu::noinline]] bool run_quietly(Runtime& rt, PreparedStatement const& statement, bool value_wanted)
{
    return statement.insertion && !value_wanted && statement.insertion->run(rt, nullptr);
}

// How many of the leading statements ran prepared. These statements run nothing else, so they
// cannot abort, set a loop flag nor leave a return pending: they need no tests after them. An
// insertion answers a value, so it runs here only when the body's value is not wanted or it is
// not the last statement.
[[gnu::always_inline]] inline size_t run_prepared(Runtime& rt, Prepared body, bool value_wanted)
{
    if (rt.pending_return)
        return 0;
    size_t ran = 0;
    size_t count = body.size();
    while (true) {
        // Integer assignments come first: the tightest loops are made of nothing else.
        while (ran < count && body[ran].integer && body[ran].integer->run(rt))
            ++ran;
        if (ran == count || !body[ran].quiet || !run_quietly(rt, body[ran], value_wanted && ran + 1 == count))
            return ran;
        ++ran;
    }
}

// The statements as a capture body runs them: every value is kept (no output is taken, as a
// page's statement driver would), and a return left pending by a call ends the body.
// `unread`: the loop throws the round's value away, so the last statement's goes too, as the
// general list drops it while a value is discarded.
Result<Flow> run_statements(Runtime& rt, Prepared body, bool unread)
{
    size_t ran = run_prepared(rt, body, true);
    if (ran == body.size())
        return Flow::normal();
    Value last;
    for (auto const& prepared : body.subspan(ran)) {
        bool handled = false;
        // Only the last value is kept; letting the one before go first spares a collection
        // that this statement changes a copy (an append to a text the last value shares would
        // copy the whole text each time).
        last = Value();
        if (prepared.any) {
            if (Ran outcome = run_prepared_statement(rt, prepared, true)) {
                Flow flow = TRY(std::move(*outcome));
                if (flow.is_signal())
                    return flow;
                last = flow.release_value();
                handled = true;
            }
        }
        if (!handled && assign_op_statement_in_place(rt, *prepared.statement)) {
            // An integer compound assignment answers void, as the evaluator's does.
            last = Value();
        } else if (!handled) {
            bool drop = prepared.discardable && (&prepared != &body.back() || unread);
            Flow flow = TRY(drop ? rt.eval_expr_discarding_value(*prepared.statement) : rt.eval_expr(*prepared.statement));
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
Result<Flow> eval_body(Runtime& rt, Prepared body, bool scoped, i128 counter, ScopeRef& spare, bool unread = false)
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
Result<Step> run_iteration(Runtime& rt, Prepared body, bool scoped, i128 count,
    DiscardMarkSuspension const& suspension, std::string& text, bool& appended, Flow& flow, ScopeRef& spare)
{
    push_loop_frame(rt, count, Value(), Value());
    auto outcome = eval_body(rt, body, scoped, count, spare, suspension.discarding());
    pop_loop_count(rt);
    flow = TRY(std::move(outcome));
    return dispatch(rt, flow, suspension, text, appended);
}

// The loop after its bounds; nothing, with nothing run, when `only_prepared` and some statement
// has no prepared form.
Result<std::optional<Value>> loop_within_bounds(Runtime& rt, LoopBounds const& bounds, std::span<Expr const> statements,
    bool only_prepared)
{
    DiscardMarkSuspension suspension(rt);
    std::span<Expr const> body = suspension.discarding() ? trim_trailing_void_literals(statements) : statements;
    auto running = [&](i128 counter) { return bounds.by > 0 ? counter <= bounds.to : counter >= bounds.to; };
    if (!running(bounds.from))
        return std::optional<Value>(Value());
    bool scoped = any_needs_scope(body);
    ScopeRef anchor = anchor_frame(rt, scoped);
    auto prepared = prepare_statements(rt, body, anchor.get(), true);
    // The compiled rounds run an `if` faster than its prepared form, which goes through the
    // general branch test for every condition it does not flatten.
    if (only_prepared
        && !std::ranges::all_of(prepared, [](PreparedStatement const& entry) { return entry.any && !entry.branches; }))
        return std::optional<Value> {};
    std::string text;
    bool appended = false;
    // Iterations share one loop frame: its value and key stay void, and only the count moves.
    LoopFrameScope frame(rt, bounds.from);
    size_t frame_index = rt.loops.counts.size() - 1;
    ScopeRef spare;
    for (i128 counter = bounds.from; running(counter);) {
        rt.loops.counts[frame_index] = counter;
        size_t ran = scoped ? 0 : run_prepared(rt, prepared, !suspension.discarding());
        // A body that ran prepared throughout answers void, and leaves the loop nothing to do
        // unless a flag was set before it.
        bool quiet = ran == prepared.size() && !rt.pending_return && !rt.aborted && !rt.loops.abort && !rt.loops.next;
        Step step = Step::Next;
        if (!quiet) {
            Flow flow = ran == prepared.size() ? Flow::normal()
                                               : TRY(eval_body(rt, Prepared(prepared).subspan(ran), scoped, counter, spare,
                                                   suspension.discarding()));
            step = dispatch(rt, flow, suspension, text, appended);
            if (step == Step::EndWithValue)
                return std::optional<Value>(flow.release_value());
        }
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
    auto ran = loop_within_bounds(rt, bounds, capture.body, false);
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

Result<Flow> eval_condition(Runtime& rt, WhileParts const& parts, Prepared condition, BranchCondition const* test,
    bool scoped, i128 round, ScopeRef& spare)
{
    if (!scoped && parts.condition.size() == 1) {
        if (auto answer = TRY(test ? test->truth(rt) : eval_hot_truthy_expr(rt, parts.condition[0])))
            return Flow::normal(Value::boolean(*answer));
    }
    auto outcome = eval_body(rt, condition, scoped, round, spare);
    // The general path runs a written condition as a capture registered at its position.
    if (outcome.is_error() && parts.written_condition) {
        if (auto span = parts.written_condition->span())
            return std::move(outcome.release_error()).attach_span(*span);
    }
    return outcome;
}

bool all_prepared(Prepared statements)
{
    return std::ranges::all_of(statements, [](PreparedStatement const& entry) { return entry.any; });
}

// The loop after its limit; nothing, with nothing run, when `only_prepared` and the condition or
// some statement of the body has no prepared form, or every one is an integer assignment. One
// copy serves both callers.
[[gnu::noinline]] Result<std::optional<Value>> while_within_limit(Runtime& rt, WhileParts const& parts,
    std::span<Expr const> statements, i128 limit, bool only_prepared)
{
    DiscardMarkSuspension suspension(rt);
    std::span<Expr const> body = suspension.discarding() ? trim_trailing_void_literals(statements) : statements;
    bool condition_scoped = !all_can_skip(rt, parts.condition);
    bool body_scoped = !all_can_skip(rt, body);
    ScopeRef anchor = anchor_frame(rt, condition_scoped && body_scoped);
    auto condition = prepare_statements(rt, parts.condition, condition_scoped ? nullptr : anchor.get(), true);
    auto prepared = prepare_statements(rt, body, body_scoped ? nullptr : anchor.get(), true);
    std::optional<BranchCondition> prepared_test;
    if (!condition_scoped && parts.condition.size() == 1)
        prepared_test = BranchCondition::prepare(rt, parts.condition[0], anchor.get());
    // The compiled rounds run a body of integer assignments alone at least as fast.
    auto beyond_integers = [](PreparedStatement const& entry) { return entry.any && !entry.integer; };
    if (only_prepared
        && (!(prepared_test || all_prepared(condition)) || !all_prepared(prepared)
            || std::ranges::none_of(prepared, beyond_integers)))
        return std::optional<Value> {};
    std::string text;
    bool appended = false;
    ScopeRef spare;
    for (i128 round = 1; round <= limit; ++round) {
        BranchCondition const* quick = prepared_test ? &*prepared_test : nullptr;
        Flow test = TRY(eval_condition(rt, parts, condition, quick, condition_scoped, round, spare));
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
        Step step = TRY(run_iteration(rt, prepared, body_scoped, round, suspension, text, appended, flow, spare));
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
    auto ran = while_within_limit(rt, parts, statements, limit, false);
    if (ran.is_error())
        return body_error(ran.release_error(), statements);
    return std::move(*ran.value());
}

}

Result<std::optional<Value>> prepared_loop(Runtime& rt, LoopBounds const& bounds, std::span<Expr const> statements)
{
    return loop_within_bounds(rt, bounds, statements, true);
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

Result<std::optional<Value>> prepared_while(Runtime& rt, Associate const& node, i128 limit)
{
    auto const* call = node.target->unwrapped().get_if<Call>();
    auto parts = call ? while_parts(call->args) : std::nullopt;
    if (!parts)
        return std::optional<Value> {};
    return while_within_limit(rt, *parts, node.capture->unwrapped().as<Capture>().body, limit, true);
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
