// Assignment: storing into the places that targets name, compound assignment in place, member
// assignment, and the write-back of collections that member calls change.
#pragma once

#include "error.h"
#include "operators.h"
#include "runtime/flow.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

namespace ast {
class Expr;
struct Assign;
struct AssignProduce;
struct AssignOp;
struct PostfixOp;
struct TargetCall;
struct Argument;
}

// ==== Targets (assignment.cpp) ====

// Stores the value into the place the target names and answers it.
Result<Value> assign_target(Runtime&, ast::Expr const& target, Value value);
Result<void> assign_target_discard(Runtime&, ast::Expr const& target, Value value);

// A member target whose receiver chain starts at a variable or a one-name declaration.
bool is_assignable_member_target(ast::Expr const&);

// The four assignment forms of the evaluator.
Result<Flow> eval_assign(Runtime&, ast::Assign const&);
Result<Flow> eval_assign_produce(Runtime&, ast::AssignProduce const&);
Result<Flow> eval_assign_op(Runtime&, ast::AssignOp const&);
// The first step each of the two takes for a field target (`#o->x = #o->x op n`, `#o->x op= n`):
// whether the field was updated where it lies; when not, nothing was done.
bool update_field_in_place(Runtime&, ast::Assign const&);
bool update_field_in_place(Runtime&, ast::AssignOp const&);
// The first of them for an assignment known to have that form (is_field_update holds).
bool update_field_update_in_place(Runtime&, ast::Assign const&);
Result<Flow> eval_postfix(Runtime&, ast::PostfixOp const&);
// What `eval_assign_op` answers for `#x op= #v->member` with a member other than a size, when
// its hot member path takes it; nothing, with nothing run, when that path would decline.
std::optional<Result<Flow>> assign_op_from_hot_member(Runtime&, ast::AssignOp const&);
// Whether `eval_assign_op` tries its integer paths on the assignment first.
bool integer_assign_op_may_take_fast_path(Runtime const&, ast::AssignOp const&);
// The end of such an assignment, with both operands read (the right one by a member call
// answered where its receiver lies): the operator applied and the result stored.
Result<Flow> assign_op_with_operands(Runtime&, ast::AssignOp const&, Value left, Value right);
// The same as `eval_assign_op` ends once it has read the target and then the right side the
// general way (a right side that is neither a literal, a variable nor a bare member call), for
// a target that names no error global; `integer_fast` as `integer_assign_op_may_take_fast_path`.
Result<Flow> assign_op_combine(Runtime&, ast::AssignOp const&, bool integer_fast, Value left, Value right);

// ==== Member writes (assignment_member.cpp) ====

// Writes one member of the target value (an element, an entry or a field), changing it in place.
Result<void> assign_value_member(Runtime&, Value& target, std::string_view member, EvaluatedArgs args, Value value);
// The same given the member lower-cased (`member`) and as written.
Result<void> assign_value_member_folded(Runtime&, Value& target, std::string_view member, std::string_view written,
    EvaluatedArgs args, Value value);

// The receiver of a member target that is no variable: member calls are evaluated once and
// remember their owner, so a changed temporary can be written back.
struct TemporaryMemberTarget;
Result<void> assign_through_temporary_chain(Runtime&, ast::TargetCall const& target, EvaluatedArgs args, Value value);

// ==== Write-back of member calls (assignment_writeback.cpp) ====

bool collection_mutator_writeback_candidate(std::string_view normalized_member);
bool member_returns_updated_receiver_normalized(std::string_view normalized_member);

// A member call whose receiver it may change in place or write back; runs the member through
// the member router otherwise.
Result<Flow> eval_member_call_with_writeback(Runtime&, ast::TargetCall const& call);
// `#v->get(i)` or `#v->at(i)` on a local or thread variable, answered as the member call first
// tries to answer it (the element where it lies, the index read without side effects); nothing,
// with nothing evaluated, when that does not answer.
std::optional<Value> local_element_call_hit(Runtime&, ast::TargetCall const& call);
// The same past the evaluation of a receiver that is no variable and of the arguments, for a
// member the general path takes with no argument evaluated before the receiver.
Result<Flow> call_member_of_evaluated(Runtime&, ast::TargetCall const& call, Value receiver,
    std::vector<EvaluatedArg> args);

// `#m->find(k)`, `get`, `at` or `contains` of one positional key: the map a variable holds where
// it lies, to be taken before the key is evaluated as the general path takes it (or read there,
// for a key that reading can change nothing of); null for any other call, and nothing has been
// evaluated then.
Value const* map_key_read_place(Runtime&, ast::TargetCall const& call);
// The call's answer on that map, where its key is one that reading can change nothing of (a
// literal, a local, a text literal joined with one), read or joined in place; nothing where the
// key must be evaluated or the hot look-up does not answer. `joined` tells whether `key` got the
// joined text, which the key's evaluation would give.
std::optional<Value> quiet_map_key_read(Runtime&, ast::TargetCall const& call, std::string_view member,
    Value const& map, std::string& key, bool& joined);
// The call answered with that map and the evaluated key.
Result<Flow> map_key_read_with(Runtime&, ast::TargetCall const& call, Value receiver, Value key);

// How the general path would run `#v->insert(x)` (`append`, `push`) on a variable: its value
// evaluated and then put in where the variable's value lies (`Value`), or for x a `pair(k, v)`
// of the built-in its two parts put in a map (`Pair`); `#v->insert(k, v)` of two positional
// values is `Entry`; `None` for any other call.
enum class InsertForm : uint8_t { None, Value, Pair, Entry };
InsertForm insert_site_form(Runtime&, ast::TargetCall const& call);
// insert_value_site_open and insert_pair_site_open: assignment_detail.h.
// The call finished from its evaluated value, or the two parts of its pair.
Result<Flow> insert_value_at(Runtime&, ast::TargetCall const& call, Value value);
Result<Flow> insert_pair_at(Runtime&, ast::TargetCall const& call, Value first, Value second);
// An `Entry` call finished from its two evaluated values, as the general member call goes on.
Result<Flow> insert_entry_at(Runtime&, ast::TargetCall const& call, Value key, Value item);
// The two parts of a pair put into the map `map` as those calls put them in: a shared text key
// under the hash its box keeps, any other key by its text.
void map_insert_parts(Value& map, Value first, Value second);
// The same of two registers, which it lets go of, but for a short text key held alone.
void map_insert_registers(Value& map, Value& first, Value& second);
// An item put into the array or collection object `stored` as those calls put it in; false,
// with nothing changed, for any other value or an object that takes no items so.
bool collection_object_insert_one(Value const& holder, Value& item);  // value_items.h
// Inline: the compiled insert asks it on every round.
inline bool collection_insert_item(Value& stored, Value& item)
{
    if (stored.is(ValueKind::Array)) {
        stored.array_items_mut().push_back(std::move(item));
        return true;
    }
    return collection_object_insert_one(stored, item);
}

// The sole entry to the member router used by assignment: evaluates one member call.
Result<Value> call_member_value(Runtime&, Value const& receiver, std::string_view method,
    std::vector<EvaluatedArg> args, std::optional<Value> block, bool quoted = false,
    std::optional<std::string_view> self_type = std::nullopt);

// ==== Compound assignment in place (assignment_inplace.cpp) ====

enum class InPlace : uint8_t { NotHandled, Handled };

bool string_plus_assign_rhs_is_safe(ast::Expr const& target, ast::Expr const& value);
bool variable_string_plus_candidate(Runtime&, ast::Expr const& target);
InPlace assign_string_plus_in_place(Runtime&, ast::Expr const& target, Value const& right);
// `left` was read from the target before `right` was evaluated. While the variable still holds
// that same text, the read copy is dropped and the text grows where it lies, so a long text is
// never copied whole for one append.
InPlace append_string_after_read(Runtime&, ast::Expr const& target, Value& left, Value const& right);
// `#t = #t + s` with s a literal or a local: the form eval_assign may append in place.
bool assigns_text_plus_to_itself(ast::Assign const&);
// That assignment done where the text lies; false, with nothing changed, where the general
// assignment has to run it.
bool append_text_to_itself(Runtime&, ast::Assign const&);
bool integer_assignment_operator_unshadowed(Runtime const&, BinaryOperator op);
// A statement that is an integer compound assignment, done in place; false, with nothing
// changed, whenever the evaluator has to run it (any other form, a fast path off or declining,
// an error the evaluator reports with its position).
bool assign_op_statement_in_place(Runtime&, ast::Expr const& statement);

// Applies + - * / % to a stored small integer; nothing when the operation leaves 128 bits or
// the operator is another.
Result<std::optional<i128>> update_integer_value(Value& stored, BinaryOperator op, i128 operand);

// Reports a thread variable's new value to the session that tracks it.
void sync_session_thread_var(Runtime&, std::string_view normalized_name, Value const& value);

// One binding of `var(...)`: the thread variable of the folded name takes the value, the session
// told nothing. `site` is the binding's node, where the thread table remembers what it found.
void declare_thread_var(Runtime&, void const* site, std::string_view folded, Value value);

}
