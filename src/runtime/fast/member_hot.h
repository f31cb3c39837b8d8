// The frequent member calls answered without the member router. Each answers exactly what the
// router answers for the same call, or declines, and then the caller routes the same call.
// Each declines while the state's fast paths are off (fast_paths_on).
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "operators.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo {

struct NamedSlot;

namespace ast {
struct Argument;
class Expr;
struct TargetCall;
struct Variable;
}

// Whether no script-defined member method could take the call; `name` is normalised.
bool hot_builtin_member_unshadowed(Runtime&, Value const& receiver, std::string_view name);

// `name` is normalised and `written` as the script wrote it. A row may move out of the receiver
// or the arguments only when it answers.
std::optional<Result<Value>> call_hot_builtin_member(Runtime&, Value& receiver, std::string_view name,
    std::string_view written, std::vector<EvaluatedArg>& args);

// A call without arguments answered from the receiver where it lies, never moving out of it:
// sizes, elements, and a collection object's reads and `get`. Nothing for any other call.
std::optional<Value> call_hot_bare_member(Runtime&, Value const& receiver, std::string_view name);

// The number of characters, bytes, items or entries for size, length and count (a collection
// object's items under its read lock), without building a value; nothing for any other receiver
// or member. `name` is normalised.
std::optional<i128> hot_size_member_i128(Value const& receiver, std::string_view name);
// The same for the value a plain read of the variable finds, read where it lies. It answers only
// while the script defines no member method at all.
std::optional<i128> call_variable_hot_size_i128(Runtime const&, ast::Variable const&, std::string_view name);

// `get` or `at` with the position `index` on an array, an "array" object or a string, as the
// router answers it: positions up to 1 give the first item, positions past the end null (a
// string's item is its character). Nothing for any other receiver, or when a script member
// method could take the call.
std::optional<Value> hot_get_member_value(Runtime&, Value const& receiver, i128 index);
// The truth of that element, tested where it lies; false past the end.
std::optional<bool> hot_get_member_truthy(Runtime&, Value const& receiver, i128 index);
// `#v->get(i)` or `#v->at(i)` with one positional argument that the integer evaluator answers;
// nothing for any other call, and nothing has been evaluated then.
std::optional<Value> call_variable_hot_get_member(Runtime&, ast::Variable const&, std::string_view name,
    std::span<ast::Argument const> args);
// Compiled code's `#v->get(i)` or `#v->at(i)` on a variable, the call's shape checked when it
// was compiled: the element put straight into `dst` as call_variable_hot_get_member answers it,
// or false with nothing evaluated and `dst` untouched. A pending return or yield declines, as the
// general path turns the read into that signal.
bool element_read_hit(Runtime&, ast::TargetCall const& call, Value& dst);
// The same where the caller read the index already, as the call's one argument reads.
bool element_read_hit_at(Runtime&, ast::TargetCall const& call, i128 index, Value& dst);
// The receiver of an element read whose shape the hits above take (one argument, a variable not
// `self`), asked once when the read is compiled; else null.
ast::Variable const* element_read_receiver(ast::TargetCall const& call);
// element_read_hit_at of a call whose receiver element_read_receiver found.
bool element_read_hit_on(Runtime&, ast::Variable const& receiver, i128 index, Value& dst);
// element_read_hit_on of an index that is `loop_count` followed by integer literals (`literals`)
// by arithmetic operators (`ops`), worked in 64 bits as the integer evaluator's narrow pass
// works them; `index` the index evaluated where that pass would not answer.
bool element_read_hit_stepped(Runtime&, ast::Variable const& receiver, std::span<BinaryOperator const> ops,
    std::span<int64_t const> literals, ast::Expr const& index, Value& dst);
// element_read_hit_on where the caller found the receiver's slot as slot_by_number finds it
// (null for none: the search by name then asks on).
bool element_read_hit_in(Runtime&, ast::Variable const& receiver, NamedSlot const* slot, i128 index, Value& dst);
// The same of a receiver found where no slot holds it (a thread variable's entry), as the
// search by name would find it.
bool element_read_hit_found(Runtime&, Value const& receiver, i128 index, Value& dst);
// element_read_hit of such a call, `index` its one argument.
bool element_read_hit_on(Runtime&, ast::Variable const& receiver, ast::Expr const& index, Value& dst);

// `get`, `at` or `find` with one key on a map, answered from the map where it lies; nothing for
// any other receiver or member, or where a script member could take the call.
std::optional<Value> call_hot_map_lookup(Runtime&, Value const& receiver, std::string_view name, Value const& key);
std::optional<Value> call_hot_map_lookup(Runtime&, Value const& receiver, std::string_view name, std::string_view key);

// The entry of `key` in `map`, as those look it up; null where there is none.
Value const* map_key_lookup(Value const& map, Value const& key);

// The same, and `contains` with one key, answered as the router's row answers it.
std::optional<Value> call_hot_map_key_member(Runtime&, Value const& receiver, std::string_view name, Value const& key);

// `text->append(x)` on a string held in a variable, where it lies: the text grows by the
// rendering of x without a copy, exactly as the router's answer written back would leave it.
// False, with nothing changed, when the call is not one it may take.
bool append_to_text_in_place(Runtime&, Value& stored, std::string_view name, Value const& argument);

}
