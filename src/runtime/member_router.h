// The member-call router: every `value->member(...)` call, its stages in order, and the
// built-in member tables per value kind that end it.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"
#include "value.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

// One built-in member call as a family row sees it: the call context of every built-in plus the
// receiver. Lives on the router's stack for the duration of the call; the receiver, the
// arguments and the block belong to the router, and a row may move any of them out.
class MemberCall : public CallContext {
public:
    MemberCall(Runtime& runtime, Value& receiver, std::string_view normalized, std::string_view written,
        std::vector<EvaluatedArg>& args, std::optional<Value>& block)
        : CallContext(runtime, written, normalized, args, block)
        , receiver(receiver)
    {
    }

    Value& receiver;
};

using MemberFn = Result<Value> (*)(MemberCall&);

// "<label> is not defined for <kind>", the kind as `Value::type_name` gives it.
TanvoError member_not_defined(std::string_view label, Value const& receiver);

// The receiver kinds a row is entered for, one bit per kind.
using KindSet = uint32_t;
constexpr KindSet kind_bit(ValueKind kind) { return KindSet(1) << unsigned(kind); }
inline constexpr KindSet ANY_KIND = (KindSet(1) << (unsigned(ValueKind::EachHandler) + 1)) - 1;
inline constexpr KindSet TEXT_KINDS = kind_bit(ValueKind::String) | kind_bit(ValueKind::Tag);

// What a member does to its receiver, beyond answering. Assignment asks it before the call, by
// name: a member that changes its receiver is run on the variable where it lies, and one that
// answers its updated receiver has that answer stored back into an assignable receiver.
enum class MemberEffect : uint8_t {
    None = 0,
    InPlace = 1,         // changes a collection receiver where it lies
    AnswersUpdated = 2,  // answers the changed receiver, which is written back
    Both = 3,
};
constexpr bool has_effect(MemberEffect set, MemberEffect effect) { return (uint8_t(set) & uint8_t(effect)) != 0; }
constexpr MemberEffect operator|(MemberEffect a, MemberEffect b) { return MemberEffect(uint8_t(a) | uint8_t(b)); }

// One row of a member family. A row serving more kinds than it answers refuses the others
// itself, with "<member> is not defined for <kind>".
struct MemberRow {
    std::string_view name;  // normalised
    MemberFn fn;
    KindSet kinds = ANY_KIND;
    MemberEffect effect = MemberEffect::None;
    KindSet effect_kinds = ANY_KIND;  // the receivers the effect holds for
};

template<size_t N>
consteval bool all_normalised(MemberRow const (&rows)[N])
{
    for (auto const& row : rows) {
        if (!is_normalised_name(row.name) || !row.fn || row.kinds == 0)
            return false;
    }
    return true;
}

// For a family searched by name: strictly ascending names.
template<size_t N>
consteval bool sorted_and_unique(MemberRow const (&rows)[N])
{
    for (size_t i = 1; i < N; ++i) {
        if (!(rows[i - 1].name < rows[i].name))
            return false;
    }
    return true;
}

// ==== The families ====
//
// Asked in this order; for one kind and name the first family with a row for that kind wins.
// The list is TANVO_ENUMERATE_MEMBER_FAMILIES in member_router.cpp, one line per family; each
// family file defines its accessor and ends with its rows.
std::span<MemberRow const> date_member_family();
std::span<MemberRow const> bytes_member_family();
std::span<MemberRow const> text_member_family();
std::span<MemberRow const> invocation_member_family();   // captures and continuations
std::span<MemberRow const> collection_member_family();   // arrays, maps, objects as field tables
std::span<MemberRow const> conversion_member_family();   // asstring, copy, size, from, ...
std::span<MemberRow const> bit_member_family();          // integer bits
std::span<MemberRow const> reflection_member_family();   // type, isa, methods, ...
std::span<MemberRow const> text_generic_member_family(); // contains, upper, eachcharacter, ...
std::span<MemberRow const> iteration_member_family();    // forEach and its text forms
std::span<MemberRow const> web_compat_member_family();   // request data on any receiver

// A family's own row for a receiver and a name, searched in the family's rows alone; for the
// by-name entries of single families.
MemberRow const* find_family_row(std::span<MemberRow const>, ValueKind, std::string_view name);
// Calls one row over borrowed arguments, without a block; the receiver is the call's own.
Result<Value> call_member_row(MemberRow const&, Runtime&, Value receiver, std::string_view name,
    std::string_view written, EvaluatedArgs);

// ==== The router ====

// The evaluator's entry and the router for every other caller. The name is as written.
// `self_type` is the calling method's type for a call on `self`, which may reach private members.
Result<Value> call_member_with_block(Runtime&, Value receiver, std::string_view name, std::vector<EvaluatedArg> args,
    std::optional<Value> block = std::nullopt, std::optional<std::string_view> self_type = std::nullopt);

// The evaluator's entry for a member call node. A quoted member name ('name' on self) without
// arguments or block reads a declared data member directly, before any script method.
Result<Value> call_member_access(Runtime&, Value receiver, std::string_view name, std::vector<EvaluatedArg> args,
    std::optional<Value> block, bool quoted, std::optional<std::string_view> self_type = std::nullopt);
// Both given the name lower-cased (`name`) and as written, for a call site that folded it once.
Result<Value> call_member_access_folded(Runtime&, Value receiver, std::string_view name, std::string_view written,
    std::vector<EvaluatedArg> args, std::optional<Value> block, bool quoted,
    std::optional<std::string_view> self_type = std::nullopt);
Result<Value> call_member_folded(Runtime&, Value receiver, std::string_view name, std::string_view written,
    std::vector<EvaluatedArg> args, std::optional<Value> block, std::optional<std::string_view> self_type);

// The last stage: the built-in member of the receiver's kind, else the map entry, the object
// field or its unknown-member method, else "unknown member method `name`". Never declines.
Result<Value> call_builtin_member(MemberCall&);

// The built-in row for a kind and a normalised name, or nullptr: one hash lookup. Rows live for
// the whole process, so a call site may keep the pointer.
MemberRow const* find_builtin_member(ValueKind, std::string_view name);
// The effects of the rows of this name for any kind, joined: what assignment asks before it
// knows the receiver.
MemberEffect member_name_effect(std::string_view name);
// The effect of the row the router reaches for this kind and name, where it holds for the kind.
MemberEffect member_effect(ValueKind, std::string_view name);

// Whether no script-defined member method of the kind's name replaces the built-in `run` and
// `invoke` of captures, continuations and each-handlers.
bool direct_builtin_member_is_unshadowed(Runtime const&, ValueKind, std::string_view name);

// The loop runner of the forEach members: the block once per value, with the value and its
// 1-based position; the rendered results joined, or whatever ended the walk early.
Result<Value> invoke_capture_for_values(Runtime&, uint64_t capture_id, ValueList values);


// ==== Stages of later subsystems ====
//
// Each answers a value or an error, or declines with an empty optional for a receiver or name it
// does not serve. They live in member_stages.cpp; a subsystem fills its own stage in place.

// The object system's stages, in order: the own-name data read inside a method, the memberstream
// object, the script-defined member methods (never for type, isa and isnota), the setter method
// "name=", the generated data accessors, and "no accessible overload" when methods exist but
// none answered.
std::optional<Result<Value>> call_object_system_member(Runtime&, Value& receiver, std::string_view name,
    std::string_view written, std::vector<EvaluatedArg>& args, std::optional<Value>& block,
    std::optional<std::string_view> self_type);
// The generated getter and setter of a declared data member of an object's type.
std::optional<Result<Value>> call_generated_data_member(Runtime&, Value const& receiver, std::string_view written,
    std::vector<EvaluatedArg> const& args);
// The same given the name lower-cased too.
std::optional<Result<Value>> call_generated_data_member_folded(Runtime&, Value const& receiver, std::string_view name,
    std::string_view written, std::vector<EvaluatedArg> const& args);
// Collection objects (array, list, set, queue, stack, staticarray objects) and then the sequence
// objects (sequence, query_result).
std::optional<Result<Value>> call_collection_object_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);
// The runtime objects (files, sockets, web objects, ...) and the maps that stand for files and
// directories. Reached after the module gate.
std::optional<Result<Value>> call_runtime_object_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);
// The assignment `#object->member(args) = value` that a runtime object answers itself (the
// registry's userpassword and its kin); declines for every other object and member.
std::optional<Result<void>> assign_runtime_object_member(Runtime&, ObjectValue const& object, std::string_view member,
    EvaluatedArgs args, Value value);
// The forward of an object's member to its parent array.
std::optional<Result<Value>> call_parent_array_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args);
// An object's field for a member call (through the access rules of declared data members).
Result<std::optional<Value>> read_object_field(Runtime&, ObjectValue const& object, std::string_view name);
// The descriptors of a type's data members, inherited ones included, as `dataFields` lists them.
Result<Value> type_data_field_values(Runtime&, std::string_view type_name);

}
