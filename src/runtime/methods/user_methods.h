// Script-defined methods: overload selection, access rules, and running global and member
// methods.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/flow.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo {

namespace ast {
class Expr;
struct Argument;
struct Call;
struct MethodDef;
}
struct DataDef;

using MethodHandle = std::shared_ptr<ast::MethodDef const>;
using MethodList = std::vector<MethodHandle>;

// ==== Access ====

bool member_accessible(Runtime&, ast::MethodDef const&);
bool data_slot_accessible(Runtime&, DataDef const&);
Result<void> ensure_data_slot_accessible(Runtime&, DataDef const&);

// ==== Selection ====

// The best definition of a global name for the arguments; none when nothing matches.
Result<MethodHandle> select_global_method(Runtime&, MethodList const&, EvaluatedArgs);
// The definition that selection picks among the name's whenever any matches, and matches exactly
// where it does alone: the only one, or the last of several of one signature. Null otherwise.
MethodHandle const* sole_of_several_global_definitions(MethodList const&);
inline MethodHandle const* sole_global_definition(MethodList const& methods)
{
    return methods.size() == 1 ? &methods[0] : sole_of_several_global_definitions(methods);
}

struct MemberSelection {
    bool had_candidates = false;
    MethodHandle selected;
};

Result<MemberSelection> select_user_member_method_with_receiver_context(Runtime&, Value const& receiver,
    std::string_view method, EvaluatedArgs, bool access_check, std::optional<std::string_view> context);
// The same for a name already lower-cased.
Result<MemberSelection> select_user_member_method_folded(Runtime&, Value const& receiver,
    std::string_view normalised_method, EvaluatedArgs, bool access_check, std::optional<std::string_view> context);

// How many member and inherited selections ran on this thread: a test hook for the call sites
// that keep theirs.
uint64_t member_selections_made();

// Among the methods of the type's ancestors (not its traits), nearest ancestor first.
Result<MemberSelection> select_inherited_member_method(Runtime&, std::string_view current_type,
    std::string_view method, EvaluatedArgs);

// ==== Global calls ====

// Declines when the script defines no global method of that name.
std::optional<Result<Value>> call_user_method(Runtime&, std::string_view written, std::string_view normalised,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);

// The one-argument fast path: a call with one unnamed argument of a name whose sole definition
// (sole_global_definition) has one plain parameter. A decline after the argument was evaluated hands its value back in
// `evaluated`, so the general call does not evaluate it twice; a value already there is used
// instead of evaluating the argument.
std::optional<Result<Flow>> eval_simple_user_call_one_arg(Runtime&, ast::Call const&, std::string_view normalised,
    std::optional<Value>& evaluated);
// A call with two or more unnamed arguments of a name that only script methods answer; the
// arguments are evaluated as the general call evaluates them.
std::optional<Result<Flow>> eval_user_call_positional(Runtime&, ast::Call const&, std::string_view normalised);
// The same with the arguments evaluated already, as the compiled engine calls; declines,
// leaving `args`, where neither that path nor the resolved site below would take the call.
std::optional<Result<Flow>> call_user_positional_values(Runtime&, ast::Call const&, std::string_view normalised,
    std::vector<EvaluatedArg>& args);
// The same through what the site resolved before; declines with no effect when that no longer
// holds.
std::optional<Result<Flow>> eval_user_call_at_resolved_site(Runtime&, ast::Call const&, std::optional<Value>& evaluated);
// The same once the one plain argument is evaluated (the compiled engine's call): nothing, with
// `evaluated` kept, when the site holds no method or the argument does not fit it.
std::optional<Result<Flow>> call_user_one_value_at_resolved_site(Runtime&, ast::Call const&, std::optional<Value>& evaluated);

// ==== Member calls ====

struct MemberInvocation {
    Value value;
    Value receiver;  // the method's `self` when it ended
    bool explicit_return = false;
    bool call_body = false;
};

Result<MemberInvocation> invoke_member_method(Runtime&, Value const& receiver, ast::MethodDef const&,
    std::vector<EvaluatedArg> args, std::optional<Value> block);
// Whether a call with this many unnamed arguments and no block can bind them straight into
// the frame's slots after `self`, as the general binding would leave them.
bool binds_by_position(ast::MethodDef const&, size_t count);
// What binding such a call by position makes of a definition, the same for every call of it
// with that many arguments: a site that chose the definition keeps it. The names point into the
// definition.
struct PositionalBinding {
    static constexpr size_t MOST_WHOLE_SLOTS = 6;
    std::array<std::string_view, MOST_WHOLE_SLOTS> names {};  // `self`, then the parameters
    size_t count = 0;  // the arguments
    bool whole = false;  // few untyped parameters: the frame comes whole, names and all, from the pool
    uint64_t name_bits = 0;  // ScopeFrame::name_bit of each name, or-ed, for a whole frame
    uint64_t shape = 0;  // ScopeFrame::new_shape of a whole binding kept past its call, else 0
};
PositionalBinding positional_binding(ast::MethodDef const&, size_t count);
// The same for a binding kept for many calls, whose frames then skip the comparison of names.
PositionalBinding kept_positional_binding(ast::MethodDef const&, size_t count);
// invoke_member_method's answer for such a call, without building the invocation record, with
// the definition's binding made before for as many arguments as `args` holds: the arguments are
// moved out, the receiver straight into the frame as `self`, and `explicit_return` says whether
// the body returned as MemberInvocation's does.
Result<Value> invoke_member_method_by_position(Runtime&, Value&& receiver, ast::MethodDef const&,
    PositionalBinding const&, std::span<EvaluatedArg> args, bool& explicit_return);
// The same for arguments held as values, as compiled code's registers hold them.
Result<Value> invoke_member_method_by_position(Runtime&, Value&& receiver, ast::MethodDef const&,
    PositionalBinding const&, std::span<Value> args, bool& explicit_return);
// Declines when the value has no script method of that name; the arguments and the block are
// moved out only when a method runs.
Result<std::optional<MemberInvocation>> call_user_member_method_with_access(Runtime&, Value const& receiver,
    std::string_view method, std::vector<EvaluatedArg>& args, bool access_check,
    std::optional<std::string_view> context, std::optional<Value>& block);
Result<std::optional<Value>> call_user_member_method(Runtime&, Value const& receiver, std::string_view method,
    std::vector<EvaluatedArg> args);
// Runs the accessible overload of `method` that accepts the arguments; declines when none does
// (where call_user_member_method fails once candidates exist).
std::optional<Result<Value>> call_user_member_method_if_accessible_match(Runtime&, Value const& receiver,
    std::string_view method, std::vector<EvaluatedArg> args);
bool has_member_method(Runtime&, Value const&, std::string_view method);
// `name` already normalised, as a syntax node holds it.
bool has_member_method_folded(Runtime&, Value const&, std::string_view name);
bool has_accessible_member_method(Runtime&, Value const&, std::string_view method);
bool has_zero_arg_member_method(Runtime&, Value const&, std::string_view method);
bool has_zero_arg_member_method_folded(Runtime&, Value const&, std::string_view name);
// The script's `_unknowntag` (then `getstring`) for a member that nothing else answered.
Result<std::optional<Value>> call_unknown_member_method(Runtime&, Value const& receiver, std::string_view method);

// The caller's type for a member call on `self` inside a member method; none for any other
// receiver expression.
std::optional<std::string_view> member_call_self_type(Runtime&, ast::Expr const& target);

// The prefix naming the method and its file, added once to an error that has a position.
TanvoError annotate_method_source_error(TanvoError error, ast::MethodDef const&);

}
