// Assignment targets and the assignment forms of the evaluator: variables, declarations and
// their destructuring, the special global names, and member targets.
#include "runtime/variables/assignment.h"
#include "runtime/variables/assignment_detail.h"

#include "ast.h"
#include "eval.h"
#include "runtime/args.h"
#include "runtime/evaluator.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/host.h"
#include "runtime/fast/member_hot.h"
#include "runtime/objects/member_sites.h"
#include "runtime/objects/reflection.h"
#include "runtime/state.h"
#include "runtime/variables/slot_lowering.h"
#include "stack_guard.h"

#include <algorithm>
#include <fmt/format.h>

namespace tanvo {

using namespace ast;
using namespace assignment_detail;

namespace {

// Evaluates the assignment forms and stores their results in variables, declarations, special
// global names and member chains. The evaluators try in-place updates where they have them, then
// compute the value the general way and store it through assign_target or assign_target_discard;
// assign_into picks the store by the target's form. A member target may change a value that was
// read out and assign it back one link up, which recurses until it meets a variable. A shortcut
// that declines must have run nothing, or hand on what it has read, because the general path
// follows it. Control flow on a right side is passed on; inside a target it is an error.
TanvoError not_assignable() { return TanvoError("left side of assignment is not assignable"); }
TanvoError control_flow_in_target() { return TanvoError("member assignment target cannot produce control flow"); }

// A name expression is evaluated; a signal cannot name a variable.
Result<std::string> binding_name_for_assignment(Runtime& rt, Binding const& binding)
{
    if (!binding.name_expr)
        return binding.name;
    auto flow = TRY(eval_value_or_flow(rt, *binding.name_expr));
    if (flow.is_signal())
        return TanvoError("declaration name cannot produce control flow");
    return render(flow.value());
}

// What the i-th name of a destructuring declaration receives.
Value destructure_assignment_value(Value const& value, size_t index)
{
    if (value.is(ValueKind::Array)) {
        auto const& items = value.array_items();
        // An array shorter than the list of names leaves the rest null; surplus items are ignored.
        return index < items.size() ? items[index] : Value::null();
    }
    if (value.is(ValueKind::Map)) {
        auto const& entries = value.map_entries();
        // The second key is tried only when the first is absent, so a null stored under the first
        // still wins.
        auto pick = [&](std::string_view first, std::string_view second) {
            if (auto it = entries.find(first); it != entries.end())
                return it->second;
            if (auto it = entries.find(second); it != entries.end())
                return it->second;
            return Value::null();
        };
        if (index == 0)
            return pick("first", "name");
        // A map with first = 1 and value = 2 gives 1 to the first name and 2 to the second;
        // further names get null.
        if (index == 1)
            return pick("second", "value");
        return Value::null();
    }
    // A single value goes to the first name alone.
    return index == 0 ? value : Value::null();
}

Result<void> assign_local_decl(Runtime& rt, LocalDecl const& declaration, Value const& value)
{
    auto const& bindings = declaration.bindings;
    // One name takes the whole value: an array of 1 and 2 stays an array here, while two names
    // would receive 1 and 2.
    if (bindings.size() == 1) {
        rt.set_local(TRY(binding_name_for_assignment(rt, bindings[0])), value);
        return {};
    }
    for (size_t i = 0; i < bindings.size(); ++i) {
        // Each name is worked out just before its store, so an error in a later name leaves the
        // earlier variables set.
        std::string name = TRY(binding_name_for_assignment(rt, bindings[i]));
        rt.set_local(name, destructure_assignment_value(value, i));
    }
    return {};
}

void store_thread_var(Runtime& rt, std::string name, Value value)
{
    // Must come before the next line, which moves the name and the value away.
    sync_session_thread_var(rt, name, value);
    rt.thread_vars.insert_or_assign(std::move(name), std::move(value));
}

Result<void> assign_thread_decl(Runtime& rt, ThreadDecl const& declaration, Value const& value)
{
    auto const& bindings = declaration.bindings;
    if (bindings.size() == 1) {
        // Thread variables are stored under normalized names, unlike the locals, whose names go to
        // set_local as written.
        std::string name = names::normalize(TRY(binding_name_for_assignment(rt, bindings[0])));
        if (args::is_content_body_name(name))
            set_response_raw_value(rt, value);
        store_thread_var(rt, std::move(name), value);
        return {};
    }
    for (size_t i = 0; i < bindings.size(); ++i) {
        std::string name = names::normalize(TRY(binding_name_for_assignment(rt, bindings[i])));
        store_thread_var(rt, std::move(name), destructure_assignment_value(value, i));
    }
    return {};
}

Result<void> assign_special_name(Runtime& rt, Call const& call, Value const& value)
{
    // With arguments it is a real call, and its result is no place to store into.
    if (!call.args.empty())
        return not_assignable();
    // The name below may be a view into this string, so it has to live as long as the name does.
    std::string storage;
    std::string_view name = names::normalize_cow(call.name, storage);
    if (name == "content_body" || name == "contentbody") {
        rt.thread_vars.insert_or_assign("content_body", value);
        return {};
    }
    if (name == "fileforceroot" || name == "file_forceroot") {
        rt.thread_vars.insert_or_assign("_file_forceroot_", value);
        return {};
    }
    if (assign_error_global(rt, name, value))
        return {};
    // An empty answer means that the name is not an ambient global either, and the assignment is
    // refused.
    if (auto canonical = ambient_thread_global_name(name); !canonical.empty()) {
        rt.thread_vars.insert_or_assign(std::string(canonical), value);
        return {};
    }
    return not_assignable();
}

// The form where a receiver chain ends, looked at through span wrappers and member calls.
Expr const& chain_root(Expr const& expr)
{
    // For `#a->b->c` the loop steps from c's call to b's and stops at `#a`.
    Expr const* node = &expr.unwrapped();
    while (auto const* call = node->get_if<TargetCall>())
        node = &call->target->unwrapped();
    return *node;
}

Result<Value> evaluate_receiver(Runtime& rt, Expr const& receiver)
{
    auto flow = TRY(eval_value_or_flow(rt, receiver));
    if (flow.is_signal())
        return control_flow_in_target();
    return flow.release_value();
}

bool is_collection_value(Value const& value)
{
    return value.is(ValueKind::Array) || value.is(ValueKind::Map) || value.is(ValueKind::Object);
}

// A plain array or map held in a variable is changed where it lies: reading it first would
// share its box and make the write copy the whole collection.
Result<bool> assign_member_where_it_lies(Runtime& rt, Expr const& receiver, std::string_view member,
    std::string_view written, EvaluatedArgs args, Value const& value)
{
    auto const* variable = target_variable(receiver);
    if (!variable)
        return false;
    auto place = find_variable_place(rt, *variable);
    // A missing variable, an object or a single value is left to the caller, with nothing changed
    // so far.
    if (!place || !(place->value->is(ValueKind::Array) || place->value->is(ValueKind::Map)))
        return false;
    TRY(assign_value_member_folded(rt, *place->value, member, written, args, value));
    // The write went through a pointer and not through assign_variable_value_with_slot, so this
    // call has to follow it, as it does after the other writes into a found place.
    mirror_variable_change(rt, *place);
    return true;
}

// Tries the cheap stores first: a direct field write, then a change inside the variable's own
// collection. Failing these, a chain rooted in a variable or a single-name declaration is read,
// changed and written back link by link. A chain with no such root is changed through its
// temporary values, which matters for objects that something else also holds.
Result<void> assign_member_target(Runtime& rt, TargetCall const& target, Value const& value)
{
    // Each link written back comes through here again, so a long chain could otherwise use up the
    // stack.
    if (stack_nearly_exhausted()) [[unlikely]]
        return nesting_too_deep_error();
    // Tried before the arguments and the receiver are evaluated, since the steps below evaluate
    // them themselves.
    if (write_field_at_site(rt, target, value))
        return {};
    bool rooted = is_assignable_member_target(*target.target);
    auto args = TRY(eval_args(rt, target.args));
    std::string_view member = member_call_name(target);
    if (member == "doc_comment" || member == "doccomment") {
        Value receiver = TRY(evaluate_receiver(rt, *target.target));
        // A receiver that is no reflection goes on to the ordinary member store if it is rooted;
        // otherwise the assignment ends here without an error.
        if (assign_reflection_doc_comment(rt, receiver, value) || !rooted)
            return {};
    }
    if (rooted && TRY(assign_member_where_it_lies(rt, *target.target, member, target.method, args, value)))
        return {};
    if (rooted) {
        // For `#a->b->c = 1` the receiver is the value of `#a->b`. Its member c is set, then the
        // changed value is assigned to `#a->b`, which comes back to this function with `#a` as the
        // receiver. Without the second store the change would stay in the value read out whenever
        // that is a copy.
        Value receiver = TRY(evaluate_receiver(rt, *target.target));
        TRY(assign_value_member_folded(rt, receiver, member, target.method, args, value));
        TRY(assign_target(rt, *target.target, std::move(receiver)));
        return {};
    }
    // The receiver is itself a member call but ends in no variable, so there is nothing to write
    // back to.
    if (target.target->unwrapped().is<TargetCall>())
        return assign_through_temporary_chain(rt, target, args, value);
    Value receiver = TRY(evaluate_receiver(rt, *target.target));
    // Other kinds are refused with an error, as a change to a temporary number or text could reach
    // nobody.
    if (!is_collection_value(receiver))
        return TanvoError("member assignment currently requires an assignable variable-rooted target");
    // A plain array or map made here has no owner: the change goes with it.
    return assign_value_member_folded(rt, receiver, member, target.method, args, value);
}

Result<void> assign_into(Runtime& rt, Expr const& target, Value const& value)
{
    Expr const& node = target.unwrapped();
    switch (node.kind()) {
    case ExprKind::Variable: {
        auto const& variable = node.as<Variable>();
        std::optional<size_t> slot;
        if (variable.local_slot)
            slot = size_t(*variable.local_slot);
        // The Folded tag says that the key is normalized already, so it is not folded again on
        // each store.
        rt.assign_variable_value_with_slot(variable.scope, NormalizedName(variable.key.get(variable.name), NormalizedName::Folded {}), slot, value, variable.outer_slot);
        return {};
    }
    case ExprKind::LocalDecl:
        return assign_local_decl(rt, node.as<LocalDecl>(), value);
    case ExprKind::ThreadDecl:
        return assign_thread_decl(rt, node.as<ThreadDecl>(), value);
    case ExprKind::Call:
        return assign_special_name(rt, node.as<Call>(), value);
    case ExprKind::TargetCall:
        return assign_member_target(rt, node.as<TargetCall>(), value);
    default:
        return not_assignable();
    }
}

bool can_use_builtin_string_plus(Runtime const& rt, Value const& left, BinaryOperator op)
{
    // Only the left operand decides, because an operator method belongs to its type.
    if (op != BinaryOperator::Add || !left.is_text())
        return false;
    std::string_view type = left.is(ValueKind::String) ? "string" : "tag";
    // The empty test comes first so that the usual case, with no script-defined methods, builds no
    // key.
    return rt.methods.members.empty() || !rt.methods.members.contains(names::member_method_key_from_normalized(type, "+"));
}

// `a || b := v` stores into b only when a is falsy; `a && b := v` only when a is truthy.
std::optional<Binary const*> logical_target(Expr const& target)
{
    auto const* binary = target.unwrapped().get_if<Binary>();
    if (!binary || (binary->op != BinaryOperator::Or && binary->op != BinaryOperator::And))
        return std::nullopt;
    return binary;
}

// The left operand is read once and decides whether the right side runs at all. With a false, `a
// || b := 5` evaluates 5, stores it in b and gives 5; the word form stores the same but gives a
// boolean. With a true, b and the right side are left untouched.
Result<Flow> eval_logical_assign_produce(Runtime& rt, Binary const& target, AssignProduce const& node)
{
    auto left = TRY(eval_value_or_flow(rt, *target.left));
    if (left.is_signal())
        return left;
    bool truthy = left.value().is_truthy();
    bool either = target.op == BinaryOperator::Or;
    // Only the symbol gives back an operand; the words give booleans.
    bool symbol_or = either && target.spelling == OperatorSpelling::Symbol;
    if (either && truthy)
        return Flow::normal(symbol_or ? left.release_value() : Value::boolean(true));
    // A falsy left side settles `&&` in both spellings, and the result is false, not the operand.
    if (!either && !truthy)
        return Flow::normal(Value::boolean(false));
    auto value = TRY(eval_value_or_flow(rt, *node.value));
    if (value.is_signal())
        return value;
    auto stored = assign_target(rt, *target.right, value.value());
    if (stored.is_error())
        return attach_expr_span(stored.release_error(), node.target_span);
    if (symbol_or)
        return Flow::normal(stored.release_value());
    // Reached by the word `or` and by both forms of `and`: the result says whether the stored
    // value is truthy.
    return Flow::normal(Value::boolean(stored.value().is_truthy()));
}

}

bool is_assignable_member_target(Expr const& expr)
{
    Expr const& root = chain_root(expr);
    if (root.is<Variable>())
        return true;
    // A declaration with several names has no one variable that a changed receiver could be
    // written back to.
    if (auto const* local = root.get_if<LocalDecl>())
        return local->bindings.size() == 1;
    if (auto const* thread = root.get_if<ThreadDecl>())
        return thread->bindings.size() == 1;
    return false;
}

// The store only borrows the value, so the same value can be handed back as the result of the
// assignment.
Result<Value> assign_target(Runtime& rt, Expr const& target, Value value)
{
    TRY(assign_into(rt, target, value));
    return value;
}

bool assignment_detail::names_error_global(Expr const& target)
{
    auto const* variable = target_variable(target);
    if (!variable)
        return false;
    // Every in-place store asks, so most names are turned away by their length and first letter.
    std::string_view name = variable->name;
    // The four names are 8 to 10 bytes long, from "errormsg" to "error_code". Setting bit 0x20
    // lowers an ASCII capital, so 'E' passes as well as 'e'.
    if (name.size() < 8 || name.size() > 10 || (name[0] | 0x20) != 'e')
        return false;
    constexpr std::string_view GLOBALS[] = { "error_code", "errorcode", "error_msg", "errormsg" };
    return std::ranges::any_of(GLOBALS, [&](std::string_view global) { return names::normalized_eq(name, global); });
}

Result<void> assign_target_discard(Runtime& rt, Expr const& target, Value value)
{
    // A variable takes the value by move, which spares a copy that assign_into, holding only a
    // reference, would have to make. Other forms gain nothing from it and go the common way.
    if (auto const* variable = target_variable(target)) {
        std::optional<size_t> slot;
        if (variable->local_slot)
            slot = size_t(*variable->local_slot);
        rt.assign_variable_value_with_slot(variable->scope, NormalizedName(variable->key.get(variable->name), NormalizedName::Folded {}), slot, std::move(value), variable->outer_slot);
        return {};
    }
    return assign_into(rt, target, value);
}

// ==== The assignment forms ====

namespace {

// An integer operand that reading cannot change anything for: a literal or a variable.
std::optional<i128> plain_operand(Runtime const& rt, Expr const& operand)
{
    Expr const& node = operand.unwrapped();
    // Member calls and compound expressions are turned away before the integer evaluator is asked.
    if (!node.is<Literal>() && !node.is<Variable>())
        return std::nullopt;
    return eval_plain_i128_expr(rt, node);
}

}

// Looks only at the shape of the statement and reads no value. Both names must be locals with the
// same bytes, so `#t = #T + #s` does not match and takes the general path. The text must be the
// left operand, since the append adds at the end.
bool assigns_text_plus_to_itself(Assign const& node)
{
    auto const* binary = node.value->unwrapped().get_if<Binary>();
    if (!binary || binary->op != BinaryOperator::Add)
        return false;
    auto const* target = target_variable(*node.target);
    auto const* read = binary->left->unwrapped().get_if<Variable>();
    Expr const& operand = binary->right->unwrapped();
    return target && read && target->scope == VarScope::Local && read->scope == VarScope::Local
        && names::same_bytes(target->name, read->name)
        && (operand.is<Literal>() || operand.is<Variable>());
}

// `#t = #t + s` with texts on both sides grows #t where it lies, as `+=` does: a new text each
// time made a loop that builds a text quadratic. Reading a literal or a local runs nothing, so
// declining leaves the general path a clean start.
bool append_text_to_itself(Runtime& rt, Assign const& node)
{
    if (!assigns_text_plus_to_itself(node) || !fast_paths_on(rt)
        || names_error_global(*node.target))
        return false;
    auto const& binary = node.value->unwrapped().as<Binary>();
    Expr const& operand = binary.right->unwrapped();
    Value right;
    // The operand is held as a value of its own, because in `#t = #t + #t` it is the very text
    // that is about to grow.
    if (auto const* literal = operand.get_if<Literal>())
        right = literal->value;
    else if (Value const* value = local_target_in_place(rt, operand))
        right = *value;
    Value const* current = local_target_in_place(rt, *binary.left);
    if (!current || !current->is(ValueKind::String) || !right.is(ValueKind::String))
        return false;
    Value left = *current;
    // The order matters: a script-defined `+` for strings has to be ruled out before the append
    // changes the variable.
    return can_use_builtin_string_plus(rt, left, BinaryOperator::Add)
        && append_string_after_read(rt, *node.target, left, right) == InPlace::Handled;
}

// Matches `#o->n = #o->n + 1`, where the left operand reads the field being written. `#o->n = 1 +
// #o->n` does not match and is evaluated in full.
bool update_field_in_place(Runtime& rt, Assign const& node)
{
    auto const* field = node.target->unwrapped().get_if<TargetCall>();
    if (!field)
        return false;
    auto const* binary = node.value->unwrapped().get_if<Binary>();
    if (!binary || !reads_same_field(*field, *binary->left))
        return false;
    return update_field_update_in_place(rt, node);
}

// The caller must have checked the shape: the value has to be a binary expression whose left side
// reads the target field, and the target a member call. Nothing here tests that again.
bool update_field_update_in_place(Runtime& rt, Assign const& node)
{
    auto const& binary = node.value->unwrapped().as<Binary>();
    // An operator that a script has redefined must run its method, so the built-in arithmetic
    // steps aside.
    if (!fast_paths_on(rt) || !integer_binary_operator_unshadowed(rt, binary.op))
        return false;
    auto operand = plain_operand(rt, *binary.right);
    return operand && update_field_at_site(rt, node.target->unwrapped().as<TargetCall>(), binary.op, *operand);
}

bool update_field_in_place(Runtime& rt, AssignOp const& node)
{
    auto const* field = node.target->unwrapped().get_if<TargetCall>();
    // `+=` names its field once, so no comparison of two fields is needed, only a member call as
    // the target.
    if (!field || !integer_assign_op_may_take_fast_path(rt, node))
        return false;
    auto operand = plain_operand(rt, *node.value);
    return operand && update_field_at_site(rt, *field, node.op, *operand);
}

Result<Flow> eval_assign(Runtime& rt, Assign const& node)
{
    // Both shortcuts return false with nothing run or stored, so the right side below is evaluated
    // for the first time.
    if (append_text_to_itself(rt, node) || update_field_in_place(rt, node))
        return Flow::normal();
    auto value = TRY(eval_value_or_flow(rt, *node.value));
    // Control flow on the right side ends the statement before the target is touched.
    if (value.is_signal())
        return value;
    auto stored = assign_target_discard(rt, *node.target, value.release_value());
    if (stored.is_error())
        return attach_expr_span(stored.release_error(), node.target_span);
    return Flow::normal();
}

Result<Flow> eval_assign_produce(Runtime& rt, AssignProduce const& node)
{
    // Must be asked first: otherwise a target such as `a || b` would reach assign_into, which
    // refuses it.
    if (auto logical = logical_target(*node.target))
        return eval_logical_assign_produce(rt, **logical, node);
    auto value = TRY(eval_value_or_flow(rt, *node.value));
    if (value.is_signal())
        return value;
    auto stored = assign_target(rt, *node.target, value.release_value());
    if (stored.is_error())
        return attach_expr_span(stored.release_error(), node.target_span);
    return Flow::normal(stored.release_value());
}

namespace {

// The right side comes from the integer evaluator, which reads without side effects, so
// declining after it leaves the general path a clean start.
Result<InPlace> assign_integer_expr_in_place(Runtime& rt, AssignOp const& node)
{
    auto const* variable = target_variable(*node.target);
    if (!variable)
        return InPlace::NotHandled;
    // Read as a number before the place is changed, so `#n += #n` with 3 adds the old 3 and stores
    // 6.
    auto operand = eval_plain_i128_expr(rt, *node.value);
    if (!operand)
        return InPlace::NotHandled;
    auto place = find_variable_place(rt, *variable);
    // An error is passed on to the caller, while false means that the update was declined.
    if (!place || !TRY(update_integer_value(*place->value, node.op, *operand)))
        return InPlace::NotHandled;
    mirror_variable_change(rt, *place);
    return InPlace::Handled;
}

}

// Two operators have to be free of script definitions, the assignment operator and the plain one
// behind it, as `+=` and `+`. Error globals are excluded because a write into a variable's place
// would go past their own handling.
bool integer_assign_op_may_take_fast_path(Runtime const& rt, AssignOp const& node)
{
    return fast_paths_on(rt) && integer_assignment_operator_unshadowed(rt, node.op)
        && integer_binary_operator_unshadowed(rt, node.op) && !names_error_global(*node.target);
}

namespace {

// With both operands read the general way (the right side may be any call), an integer result
// goes into the variable where it lies, as the in-place path stores it. A division by zero is
// left to the general path's error.
[[gnu::always_inline]] inline InPlace store_integer_result_in_place(Runtime& rt, AssignOp const& node, Value const& left, Value const& right)
{
    auto const* variable = target_variable(*node.target);
    // Both sides must be small integers; mixed or wider numbers go to the general operator.
    if (!variable || !left.is(ValueKind::SmallInteger) || !right.is(ValueKind::SmallInteger))
        return InPlace::NotHandled;
    i128 operand = right.small_integer();
    if (operand == 0 && (node.op == BinaryOperator::Divide || node.op == BinaryOperator::Remainder))
        return InPlace::NotHandled;
    // Looked up only now, after both operands are read, because the right side may have been a
    // call that changed the variables.
    auto place = find_variable_place(rt, *variable);
    if (!place)
        return InPlace::NotHandled;
    // Works on a copy, so declining leaves the variable as it was. It starts from the value read
    // before the right side ran: if #n is 1 and the call on the right sets it to 10 and returns 2,
    // the result is 3.
    Value result = left;
    auto updated = update_integer_value(result, node.op, operand);
    if (updated.is_error() || !updated.value())
        return InPlace::NotHandled;
    *place->value = std::move(result);
    mirror_variable_change(rt, *place);
    return InPlace::Handled;
}

// Both operands read: the operator applied and the result stored.
[[gnu::always_inline]] inline Result<Flow> combine_and_store(Runtime& rt, AssignOp const& node, bool integer_fast,
    bool error_global, Value left, Value right)
{
    if (integer_fast && store_integer_result_in_place(rt, node, left, right) == InPlace::Handled)
        return Flow::normal();
    Result<Value> result = Value();
    if (can_use_builtin_string_plus(rt, left, node.op)) {
        // The append needs fast paths to be on and a target that is no error global; otherwise the
        // joined text is built and stored like other results.
        if (fast_paths_on(rt) && !error_global && append_string_after_read(rt, *node.target, left, right) == InPlace::Handled)
            return Flow::normal();
        // No script-defined `+` exists for this type, so the built-in operator can be called
        // directly.
        result = binary_op(node.op, std::move(left), std::move(right));
        if (result.is_error())
            return attach_expr_span(result.release_error(), node.op_span);
    } else {
        // The evaluator's operator entry offers script-defined operator methods first.
        result = eval_binary_op_value(rt, node.op, node.op_span, std::move(left), std::move(right));
        // The operator's span went in with the call, so it is not attached again here.
        if (result.is_error())
            return result.release_error();
    }
    auto stored = assign_target_discard(rt, *node.target, result.release_value());
    if (stored.is_error())
        return attach_expr_span(stored.release_error(), node.target_span);
    return Flow::normal();
}

// `#n += #q->get` on an integer: the target is read before the member runs, as the general
// order has it, and the answer goes on as the evaluated right side would. Nothing, with nothing
// run, when the member is not answered where its receiver lies. Kept apart so that the
// assignments that never take it stay short.
[[gnu::noinline]] std::optional<Result<Flow>> assign_from_hot_member(Runtime& rt, AssignOp const& node)
{
    Value const* stored = local_target_in_place(rt, *node.target);
    if (!stored || !stored->is(ValueKind::SmallInteger))
        return std::nullopt;
    // Copied, because the member call below may change the variable that the pointer looks into.
    Value left = *stored;
    auto answer = eval_hot_bare_member_operand(rt, *node.value);
    if (!answer)
        return std::nullopt;
    Flow flow = flow_after_call(rt, std::move(*answer));
    // Control flow out of the member call ends the assignment with nothing stored.
    if (flow.is_signal())
        return Result<Flow>(std::move(flow));
    // The fast integer path is only tried on targets that name no error global.
    return combine_and_store(rt, node, true, false, std::move(left), flow.release_value());
}

}

// Call it only when integer_assign_op_may_take_fast_path holds for the node: the two flags are
// fixed on that ground. The left value must have been read before the right one was evaluated.
Result<Flow> assign_op_with_operands(Runtime& rt, AssignOp const& node, Value left, Value right)
{
    return combine_and_store(rt, node, true, false, std::move(left), std::move(right));
}

// Here the caller says whether the integer path may be tried, but the target must still not name
// an error global, since that flag is fixed at false.
Result<Flow> assign_op_combine(Runtime& rt, AssignOp const& node, bool integer_fast, Value left, Value right)
{
    return combine_and_store(rt, node, integer_fast, false, std::move(left), std::move(right));
}

std::optional<Result<Flow>> assign_op_from_hot_member(Runtime& rt, AssignOp const& node)
{
    // The in-place integer path reads no member call but a size, so it would decline first.
    auto const* call = node.value->unwrapped().get_if<TargetCall>();
    // Sizes are recognised by the hint and also by their three names. A call with arguments is no
    // bare member and is left out too.
    if (!call || !call->args.empty() || call->method_hint == MemberHint::Size
        || names::normalized_eq(call->method, "size") || names::normalized_eq(call->method, "length")
        || names::normalized_eq(call->method, "count") || !integer_assign_op_may_take_fast_path(rt, node))
        return std::nullopt;
    return assign_from_hot_member(rt, node);
}

// False asks the caller to evaluate the statement in full. An error counts as false as well, so
// that the full evaluation can report it with its position in the source.
bool assign_op_statement_in_place(Runtime& rt, Expr const& statement)
{
    auto const* node = statement.unwrapped().get_if<AssignOp>();
    if (!node || !integer_assign_op_may_take_fast_path(rt, *node))
        return false;
    auto handled = assign_integer_expr_in_place(rt, *node);
    return !handled.is_error() && handled.value() == InPlace::Handled;
}

// Goes from the cheapest way to the most general: an integer variable, an integer field, an
// integer plus a bare member, a text that grows where it lies, and last the operator on two values
// that have been read. A later step may run only if the earlier ones declined with nothing run,
// except for the text step, which keeps its evaluated right side.
Result<Flow> eval_assign_op(Runtime& rt, AssignOp const& node)
{
    bool integer_fast = integer_assign_op_may_take_fast_path(rt, node);
    if (integer_fast) {
        auto handled = assign_integer_expr_in_place(rt, node);
        // The error is final here, and the operator's position is added to it.
        if (handled.is_error())
            return attach_expr_span(handled.release_error(), node.op_span);
        if (handled.value() == InPlace::Handled)
            return Flow::normal();
        if (update_field_in_place(rt, node))
            return Flow::normal();
        auto const* member_call = node.value->unwrapped().get_if<TargetCall>();
        if (member_call && member_call->args.empty()) {
            if (auto assigned = assign_from_hot_member(rt, node))
                return std::move(*assigned);
        }
    }
    // Filled early when the text path has evaluated the right side but could not append. Without
    // it the expression would run twice, along with its side effects.
    std::optional<Value> right;
    bool error_global = names_error_global(*node.target);
    // This path runs the right side before the target is read, the reverse of the general order,
    // so string_plus_assign_rhs_is_safe has to agree first. The target must also be a candidate
    // before anything is evaluated.
    if (node.op == BinaryOperator::Add && !error_global && string_plus_assign_rhs_is_safe(*node.target, *node.value)
        && variable_string_plus_candidate(rt, *node.target)) {
        auto flow = TRY(eval_value_or_flow(rt, *node.value));
        if (flow.is_signal())
            return flow;
        if (assign_string_plus_in_place(rt, *node.target, flow.value()) == InPlace::Handled)
            return Flow::normal();
        right = flow.release_value();
    }
    // The target is read before a right side that is still to run, so changes which that side
    // makes to the variable do not alter the left operand.
    auto current = TRY(eval_fast_operand(rt, *node.target));
    if (current.is_signal())
        return current;
    if (!right) {
        auto flow = TRY(eval_value_or_flow(rt, *node.value));
        if (flow.is_signal())
            return flow;
        right = flow.release_value();
    }
    // error_global may be true here; it then keeps the text append from going past the error
    // global's own store.
    return combine_and_store(rt, node, integer_fast, error_global, current.release_value(), std::move(*right));
}

// Gives the old value and stores the new one: `#i++` with 5 stores 6 and yields 5. The target is
// evaluated once to read it and is then assigned to, so a member target goes through its chain a
// second time for the store.
Result<Flow> eval_postfix(Runtime& rt, PostfixOp const& node)
{
    auto old = TRY(eval_value_or_flow(rt, *node.target));
    if (old.is_signal())
        return old;
    auto step = node.op == PostfixOperator::Increment ? BinaryOperator::Add : BinaryOperator::Subtract;
    auto result = binary_op(step, old.value(), Value::small_integer(1));
    if (result.is_error())
        return attach_expr_span(result.release_error(), node.op_span);
    auto stored = assign_target_discard(rt, *node.target, result.release_value());
    if (stored.is_error())
        return attach_expr_span(stored.release_error(), node.target_span);
    // Returned only after the store has succeeded; a failed store gives its error in place of the
    // old value.
    return old;
}

}
