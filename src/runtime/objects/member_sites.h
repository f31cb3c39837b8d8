// Field reads and writes straight from a member site: `#o->x` and `#o->x = v` on a script
// object, where the site has seen the receiver's type before and found that the general member
// path would end in the declared data member anyway.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "operators.h"
#include "runtime/flow.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tanvo {

namespace ast {
struct Argument;
struct Assign;
class CompiledSlot;
struct MethodDef;
struct TargetCall;
struct Variable;
class Expr;
}
class ReceiverFacts;
struct PositionalBinding;

// The receiver's field, or nothing when the site does not know the answer for it (the general
// path then takes the call, and gives any error).
std::optional<Value> read_field_at_site(Runtime&, ast::TargetCall const& call);
// Whether the value was stored; when not, nothing was done.
bool write_field_at_site(Runtime&, ast::TargetCall const& call, Value const& value);

// The hits of those sites for compiled code, where the receiver is a local holding an object at
// its type's layout, the site's entry for that type answers and the member is public; when they
// decline, nothing was done and the calls above take over. The update takes
// integers that fit in 64 bits and a result that does, and no type-constrained member; the write
// takes no type-constrained member. A read stores the field into `dst`. A write moves `value` in,
// leaving it where it declines.
bool read_field_hit(Runtime&, ast::TargetCall const& call, Value& dst);
bool write_field_hit(Runtime&, ast::TargetCall const& call, Value& value);
// `receiver` is the variable the call's target reads, if it reads one; `operand` is a literal or
// a variable. No script operator member may take the integers.
bool update_field_hit(Runtime&, ast::TargetCall const& call, ast::Variable const* receiver, BinaryOperator op,
    ast::Expr const& operand);
// The same hits given the receiver's value (and the operand's) where the plain read of that local
// would find it, for a caller that found it without the search.
bool read_field_hit_on(Runtime&, ast::TargetCall const& call, Value const& receiver, Value& dst);
bool write_field_hit_on(Runtime&, ast::TargetCall const& call, Value const& receiver, Value& value);
bool update_field_hit_on(Runtime&, ast::TargetCall const& call, Value const& receiver, BinaryOperator op,
    Value const& operand);

// Member and inherited call sites take at most this many arguments, evaluated into a fixed array.
constexpr size_t MOST_SITE_ARGS = 4;

// A call's arguments moved out of the values that held them; only as many are made as the call has.
class SiteArguments {
public:
    SiteArguments(Value* values, size_t count) : m_count(uint16_t(count))
    {
        for (uint16_t i = 0; i < m_count; ++i)
            new (&slot(i)) EvaluatedArg { std::move(values[i]), std::nullopt };
    }
    ~SiteArguments()
    {
        for (uint16_t i = 0; i < m_count; ++i)
            slot(i).~EvaluatedArg();
    }
    SiteArguments(SiteArguments const&) = delete;
    SiteArguments& operator=(SiteArguments const&) = delete;
    std::span<EvaluatedArg> span() { return { &slot(0), m_count }; }

private:
    EvaluatedArg& slot(uint16_t i)
    {
        return *std::launder(reinterpret_cast<EvaluatedArg*>(m_storage + i * sizeof(EvaluatedArg)));
    }
    alignas(EvaluatedArg) unsigned char m_storage[MOST_SITE_ARGS * sizeof(EvaluatedArg)];
    uint16_t m_count;
};
// Evaluates a site's arguments in order into `out`, one slot each; the first failure ends it.
Result<void> eval_site_arguments(Runtime&, std::span<ast::Argument const> args, std::span<EvaluatedArg> out);

// The facts of a type under the registry's current generations, held by the look-up cache
// until it next changes; null when no types are defined.
ReceiverFacts const* current_type_facts(Runtime&, std::string_view type);

// The facts of the object's type as member sites key their entries on them; null when the
// object carries traits its type does not give it (it is looked up apart) or has no type.
// `object` holds an object.
ReceiverFacts const* current_object_facts(Runtime&, Value const& object);

// Whether a runtime object family (files, sockets, ...) owns objects of the type name.
bool runtime_object_type_owned(std::string_view type);

// `#o->x op= n` (or `#o->x = #o->x op n`) on a field holding an integer, with n an integer
// read without side effects: the field is updated where it lies, under one lock. Whether it
// was; when not, nothing was done and the general path takes the assignment.
bool update_field_at_site(Runtime&, ast::TargetCall const& call, BinaryOperator op, i128 operand);
// Whether `value` reads the field that `target` writes: the same member of the same local.
bool reads_same_field(ast::TargetCall const& target, ast::Expr const& value);

// Whether the assignment has the form `#o->x = #o->x op n`, n a literal or a variable.
bool is_field_update(ast::Assign const&);

// `#o->m(args)` on a script object, through the script method the site resolved for the
// object's type and the call's shape before; nothing, with nothing evaluated, when the site does
// not take calls of this form. Once it takes one it answers as the general path does.
std::optional<Result<Flow>> call_method_at_site(Runtime&, ast::TargetCall const& call);
// The same in steps, for code that evaluates the arguments itself: the receiver where it lies, to
// be copied before any argument runs, or null when the site does not take the call (nothing
// evaluated then); then the call of the evaluated arguments, which may move the receiver out.
// Without arguments the second step may decline.
Value const* method_site_receiver(Runtime&, ast::TargetCall const& call);
// The same for a call on a `with` item, whose slot the `with` marked `declared` (never 0), `bit`
// its name's bit: that slot where the search would find the name first (marked_item_slot), else
// method_site_receiver's answer.
Value const* method_site_item_receiver(Runtime&, ast::TargetCall const& call, uint32_t declared, uint64_t bit);
std::optional<Result<Flow>> call_method_at_site_with(Runtime&, ast::TargetCall const& call, Value&& receiver,
    std::span<EvaluatedArg> args);
// The same for a call with arguments, whose value, where it leaves no signal, goes into `out`: the
// answer is then nothing.
// The arguments are where the caller's registers hold them: a method the site's entry binds by
// position takes them straight into its frame, leaving void; any other call moves them into
// evaluated arguments first.
std::optional<Result<Flow>> call_method_at_site_into(Runtime&, ast::TargetCall const& call, Value&& receiver,
    std::span<Value> args, Value& out);
// What a caller that runs a method's compiled body itself needs of a site's entry whose method
// binds the arguments whole by position into a frame kept for the binding, which the body's own
// table numbers from `self`: the method, that binding and where the body's code is published.
struct BoundMethodHit {
    ast::MethodDef const* method = nullptr;
    PositionalBinding const* binding = nullptr;
    ast::CompiledSlot const* code = nullptr;
};
// The entry call_member_of_value_into would take for these values, where it is such an entry;
// else null, and the call is call_member_of_value_into's. A site's local receiver asks
// method_sites::bound_hit (method_site_entries.h) inline.
BoundMethodHit const* bound_method_hit_of_value(Runtime&, ast::TargetCall const& call, Value const& receiver,
    std::span<Value const> args);
// `(expr)->m(args)` past the evaluation of a receiver that is no variable and of the arguments:
// the site for an object as above, else the rest of the general path; never for a member that
// takes an argument before its receiver there (insert, append, push, set, with) nor an invocation.
Result<Flow> call_member_of_value(Runtime&, ast::TargetCall const& call, Value receiver, std::span<EvaluatedArg> args);
// The same, the value of a call the site answers going into `out` as call_method_at_site_into puts it.
std::optional<Result<Flow>> call_member_of_value_into(Runtime&, ast::TargetCall const& call, Value&& receiver,
    std::span<Value> args, Value& out);
// `#o->x` without arguments as the general member call starts it: the method the site
// resolved, else the field read straight; nothing, with nothing evaluated, otherwise.
// Where `out` is given, a method's value that leaves no signal goes there, `*stored` is set and
// the answer is nothing.
std::optional<Result<Flow>> read_member_at_site(Runtime&, ast::TargetCall const& call, Value* out = nullptr,
    bool* stored = nullptr);

// The start of read_member_at_site where the site's method entries answer for the receiver, for
// a caller that asked read_field_hit first: `taken` says whether it called the method, whose
// value, where it leaves no signal, is in `out` (the answer is then nothing).
std::optional<Result<Flow>> bare_method_hit(Runtime&, ast::TargetCall const& call, Value& out, bool& taken);
// The entry bare_method_hit would run where a caller may run it itself (as bound_method_hit_of_value's),
// the receiver where it lies in `receiver`; else null, and the call is bare_method_hit's.
BoundMethodHit const* bare_bound_hit(Runtime&, ast::TargetCall const& call, Value const*& receiver);
// The same for the value the receiver's variable holds, already found where it lies.
BoundMethodHit const* bare_bound_hit_on(Runtime&, ast::TargetCall const& call, Value const& receiver);

// Entries made by member sites on this thread, for tests that check a site resolves once.
uint64_t member_site_entries_made();
// Field reads and writes at sites that found the field at its slot, on this thread.
uint64_t member_site_slot_accesses();

}
