// Compound assignment where the variable's value lies: string append and integer arithmetic
// without copying the value, and the variable search the in-place paths share.
#include "runtime/variables/assignment.h"
#include "runtime/variables/assignment_detail.h"

#include "ast.h"
#include "eval.h"
#include "runtime/control/error_map.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/hot_checks.h"
#include "runtime/state.h"
#include "runtime/web/session_state.h"

#include <fmt/format.h>

namespace tanvo {

using namespace ast;

namespace assignment_detail {

namespace {

// The frame search of a plain read, answering with the name as the frame holds it.
std::optional<VariablePlace> search_frames(Runtime& rt, Variable const& variable, NormalizedName const& name)
{
    for (auto it = rt.scopes.rbegin(); it != rt.scopes.rend(); ++it) {
        ScopeFrame& frame = **it;
        if (auto index = name.positional_index(); index && *index < frame.positional().size()) {
            // Digits have no case, so the written name is the normalised one.
            return VariablePlace { frame.get_normalized_mut(name), false, variable.scope == VarScope::Local, variable.name };
        }
        if (auto position = frame.named_slot(name.text())) {
            NamedSlot& slot = *frame.slot_at(*position);
            return VariablePlace { &slot.value, false, variable.scope == VarScope::Local, slot.name };
        }
    }
    return std::nullopt;
}

}

Variable const* target_variable(Expr const& target) { return target.unwrapped().get_if<Variable>(); }

Value const* local_target_in_place(Runtime const& rt, Expr const& target)
{
    auto const* variable = target_variable(target);
    return variable && variable->scope == VarScope::Local ? read_variable_in_place(rt, *variable) : nullptr;
}

std::optional<VariablePlace> find_variable_place(Runtime& rt, Variable const& variable)
{
    if (variable.scope == VarScope::Local) {
        // A slot answers only to the name as written, so a name with capitals searches.
        if (NamedSlot* slot = innermost_numbered_slot(rt, variable))
            return VariablePlace { &slot->value, false, true, slot->name };
    } else if (fast_paths_on(rt)) {
        if (auto* entry = rt.thread_vars.find_at(&variable, variable.key.get(variable.name)))
            return VariablePlace { &entry->second, true, false, entry->first };
    }
    return find_variable_place_past_innermost(rt, variable);
}

std::optional<VariablePlace> find_variable_place_past_innermost(Runtime& rt, Variable const& variable)
{
    std::string_view folded = variable.key.get(variable.name);
    if (variable.scope != VarScope::Thread && (variable.local_slot || variable.outer_slot != Variable::NO_OUTER_SLOT)
        && fast_paths_on(rt)) {
        // A numbered name is no positional one: the search by slots finds what the search by name would.
        NamedSlot* slot = find_numbered_slot(rt.scopes, folded, variable.local_slot.value_or(UINT64_MAX), variable.outer_slot);
        if (!slot)
            return std::nullopt;
        return VariablePlace { &slot->value, false, true, slot->name };
    }
    if (variable.scope == VarScope::Thread) {
        auto* entry = fast_paths_on(rt) ? rt.thread_vars.find_at(&variable, folded) : rt.thread_vars.find_entry(folded);
        if (entry)
            return VariablePlace { &entry->second, true, false, entry->first };
    }
    return search_frames(rt, variable, NormalizedName(folded, NormalizedName::Folded {}));
}

std::string_view ambient_thread_global_name(std::string_view normalized)
{
    if (!may_name_ambient_global(normalized))
        return {};
    if (normalized == "web_request" || normalized == "webrequest")
        return "web_request";
    if (normalized == "web_response" || normalized == "webresponse")
        return "web_response";
    return {};
}

// The error map owns the rule: the current error and the error being handled both change.
bool assign_error_global(Runtime& rt, std::string_view name, Value const& value)
{
    return ::tanvo::assign_error_global(rt, name, value);
}

void mirror_variable_change(Runtime& rt, VariablePlace const& place)
{
    if (place.in_thread_table) {
        sync_session_thread_var(rt, place.name, *place.value);
        return;
    }
    if (!place.local)
        return;
    if (auto canonical = ambient_thread_global_name(place.name); !canonical.empty())
        rt.thread_vars.insert_or_assign(std::string(canonical), *place.value);
}

}

using namespace assignment_detail;

namespace {

TanvoError divide_by_zero(BinaryOperator op)
{
    return TanvoError(fmt::format("operator `{}` cannot divide by zero", binary_operator_text(op)));
}

bool has_member_method(Runtime const& rt, std::string_view type, std::string_view op)
{
    return !rt.methods.members.empty() && rt.methods.members.contains(names::member_method_key_from_normalized(type, op));
}

}

void sync_session_thread_var(Runtime& rt, std::string_view normalized_name, Value const& value)
{
    auto* session = rt.topic_if_made<SessionState>();
    if (!session || !session->var_names.contains(normalized_name))
        return;
    for (auto& [key, stored] : session->values) {
        if (names::normalized_eq(key, normalized_name)) {
            stored = value;
            session->dirty = true;
            return;
        }
    }
}

bool integer_assignment_operator_unshadowed(Runtime const& rt, BinaryOperator op)
{
    if (!is_arithmetic(op))
        return false;
    // Until a script defines an operator member, none can exist under these keys.
    return !rt.registry.has_operator_members || !has_member_method(rt, "integer", binary_operator_text(op));
}

Result<std::optional<i128>> update_integer_value(Value& stored, BinaryOperator op, i128 operand)
{
    if (!stored.is(ValueKind::SmallInteger) || !is_arithmetic(op))
        return std::optional<i128> {};
    if ((op == BinaryOperator::Divide || op == BinaryOperator::Remainder) && operand == 0)
        return divide_by_zero(op);
    auto result = integer_arithmetic(op, stored.small_integer(), operand);
    if (result)
        stored = Value::small_integer(*result);
    return result;
}

bool string_plus_assign_rhs_is_safe(Expr const& target, Expr const& value)
{
    if (!target_variable(target))
        return false;
    Expr const& node = value.unwrapped();
    return node.is<Literal>() || node.is<Variable>();
}

bool variable_string_plus_candidate(Runtime& rt, Expr const& target)
{
    if (has_member_method(rt, "string", "+") || has_member_method(rt, "tag", "+"))
        return false;
    auto const* variable = target_variable(target);
    if (!variable)
        return false;
    auto place = find_variable_place(rt, *variable);
    return place && place->value->is_text();
}

// A text joined past the size bound is left to the general operator, which refuses it.
bool join_too_large(Value const& left, Value const& right)
{
    return left.is_text() && right.is_text() && left.text().size() + right.text().size() > MAX_RESULT_BYTES;
}

InPlace assign_string_plus_in_place(Runtime& rt, Expr const& target, Value const& right)
{
    auto const* variable = target_variable(target);
    if (!variable)
        return InPlace::NotHandled;
    auto place = find_variable_place(rt, *variable);
    if (!place)
        return InPlace::NotHandled;
    Value& stored = *place->value;
    if (join_too_large(stored, right)) [[unlikely]]
        return InPlace::NotHandled;
    if (stored.is(ValueKind::String)) {
        // `right` may share the stored box (`#s += #s`): text_mut copies it first then.
        render_into(stored.text_mut(), right);
    } else if (stored.is(ValueKind::Tag)) {
        std::string text = stored.text();
        render_into(text, right);
        stored = Value::string(std::move(text));
    } else {
        return InPlace::NotHandled;
    }
    mirror_variable_change(rt, *place);
    return InPlace::Handled;
}

InPlace append_string_after_read(Runtime& rt, Expr const& target, Value& left, Value const& right)
{
    if (!left.is(ValueKind::String) || join_too_large(left, right))
        return InPlace::NotHandled;
    auto const* variable = target_variable(target);
    if (!variable)
        return InPlace::NotHandled;
    auto place = find_variable_place(rt, *variable);
    // The right side may have stored another value there; then the general path decides.
    if (!place || !place->value->is(ValueKind::String) || place->value->text().data() != left.text().data())
        return InPlace::NotHandled;
    left = Value();
    // `right` may still share the box; text_mut copies it first then.
    render_into(place->value->text_mut(), right);
    mirror_variable_change(rt, *place);
    return InPlace::Handled;
}

}
