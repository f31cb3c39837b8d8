// Shared between the assignment files: finding the place of a variable, and the mirroring that
// follows a change made where a value lies.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "runtime/evaluator.h"
#include "runtime/flow.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/topics.h"
#include "stack_guard.h"
#include "value.h"

#include <optional>
#include <span>
#include <string_view>

namespace tanvo {

namespace ast {
class Expr;
struct Variable;
struct TargetCall;
}

// Kept apart from the families that own pairs and collections, whose fuller helpers replace
// these once they land.
namespace assignment_detail {

// Where a variable's value lies. The pointer is valid until the frames or the thread table
// change, so nothing may be evaluated between finding and using it.
struct VariablePlace {
    Value* value = nullptr;
    bool in_thread_table = false;
    bool local = false;
    // The normalised name, held where the value is held (a slot, the thread table) or by the
    // variable itself, so it stays valid as long as `value`.
    std::string_view name;
};

// The first place an ordinary read of the variable would find; nothing when there is none.
// A local is never looked for in the thread table.
std::optional<VariablePlace> find_variable_place(Runtime&, ast::Variable const&);
// The same for a caller that found the variable at none of its slots in the innermost frame with names.
std::optional<VariablePlace> find_variable_place_past_innermost(Runtime&, ast::Variable const&);

// Whether a local of this normalised name may be one that ambient_thread_global_name mirrors:
// each begins `web` and is ten letters or more.
[[gnu::always_inline]] inline bool may_name_ambient_global(std::string_view normalized)
{
    return normalized.size() >= 10 && normalized[0] == 'w' && normalized[1] == 'e' && normalized[2] == 'b';
}

// After an in-place change: a thread variable reaches the session, a local with an ambient
// name is copied under the canonical thread name.
void mirror_variable_change(Runtime&, VariablePlace const&);
// The same for a caller on a hot path, with the common answer (nothing to mirror) given inline:
// no ambient name starts other than with `w` (ambient_thread_global_name holds the names), and
// no session tracks a thread variable before its state is made.
inline void mirror_variable_change_inline(Runtime& rt, VariablePlace const& place)
{
    if (place.in_thread_table ? rt.topic_made(Topic::Sessions) : place.local && !place.name.empty() && place.name[0] == 'w')
        mirror_variable_change(rt, place);
}

// The variable that a target names, looked at through span wrappers; nullptr for other forms.
ast::Variable const* target_variable(ast::Expr const&);

// Whether the call's receiver is `self` written as a local, which the general path calls on.
bool receiver_is_self(ast::TargetCall const& call);

// The value of a local that a target names, where it lies; nullptr for anything else.
Value const* local_target_in_place(Runtime const&, ast::Expr const&);

// The value of an expression, with a literal or a local read where it lies when no step
// budget counts the steps.
Result<Flow> eval_fast_operand(Runtime&, ast::Expr const&);

// `#x->member` without arguments on a local, answered where the receiver lies, as the member
// call's first fast step answers it; nothing, with nothing run, when that step would decline.
std::optional<Value> eval_hot_bare_member_operand(Runtime&, ast::Expr const&);

// "web_request" for the names of the ambient request, "web_response" likewise; else empty.
std::string_view ambient_thread_global_name(std::string_view normalized);

// The error globals: error_code and error_msg set the current and the newest caught error.
// False, and nothing changed, for any other name and for a code without an integer reading.
bool assign_error_global(Runtime&, std::string_view normalized_name, Value const& value);

// Whether the target is a variable with an error global's name, which takes a store as the
// current error's code or message: no in-place path may take it.
bool names_error_global(ast::Expr const& target);

// Padding an array up to a position never builds more than one call may hold.
constexpr size_t MAX_PADDED_ARRAY_LENGTH = (size_t(1) << 30) / sizeof(Value);

// Runs a collection mutator on the value where it lies (a plain array, a plain map or a
// collection object). Nothing when the member or the kind is not one it changes. With
// `discard` every handled call answers void.
Result<std::optional<Value>> collection_mutator_in_place(Runtime&, Value& target, std::string_view member,
    EvaluatedArgs args, bool discard);

}

// Whether the state lets an insert run so whose own parts make it `Value` (one positional
// argument that is no `pair(k, v)`, an insert name, a receiver naming no error global). Inline:
// the compiled insert asks on every round, and outside methods no receiver is self.
inline bool insert_value_site_open(Runtime& rt, ast::TargetCall const& call)
{
    return fast_paths_on(rt) && (rt.frames.members.empty() || !assignment_detail::receiver_is_self(call));
}

// The same for a call whose own parts make it `Pair` (its argument a `pair(k, v)` of two
// positional values).
inline bool insert_pair_site_open(Runtime& rt, ast::TargetCall const& call)
{
    return insert_value_site_open(rt, call) && pair_builtin_unshadowed(rt) && !stack_nearly_exhausted();
}

}
