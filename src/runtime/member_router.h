// The member-call router: every `value->member(...)` call, its stages in order, and the
// built-in member tables per value kind that end it.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

// One built-in member call as a family row sees it. Lives on the router's stack for the
// duration of the call; the receiver, the arguments and the block belong to the router, and a
// row may move any of them out.
struct MemberCall {
    Runtime& runtime;
    Value& receiver;
    std::string_view name;     // normalised: the key every table is searched with
    std::string_view written;  // as the script wrote it, for messages
    std::vector<EvaluatedArg>& args;
    std::optional<Value>& block;

    EvaluatedArgs arg_list() const { return args; }
    // The index-th argument, keyword or not.
    Value const* arg(size_t index) const { return index < args.size() ? &args[index].value : nullptr; }
    // The index-th argument without a keyword name.
    Value const* positional(size_t index) const;
};

using MemberFn = Result<Value> (*)(MemberCall&);

// "<label> is not defined for <kind>", the kind as `Value::type_name` gives it.
TanvoError member_not_defined(std::string_view label, Value const& receiver);

struct MemberRow {
    std::string_view name;  // normalised
    MemberFn fn;
};

// A family of built-in members. Without `applies` a row serves every receiver kind, and the
// row itself refuses the kinds it does not serve with "<member> is not defined for <kind>".
// With it, a row serves exactly the kinds for which `applies` accepts the row's name; the
// router asks it once per kind, when it builds its tables, with a sample value of that kind.
struct MemberFamily {
    std::span<MemberRow const> rows;
    bool (*applies)(Value const& receiver, std::string_view name) = nullptr;
};

// ==== The families ====
//
// Asked in this order; for one kind and name the first family that serves it wins. The list
// is TANVO_ENUMERATE_MEMBER_FAMILIES in member_router.cpp, one line per family. The collection
// members (arrays, maps, lists, sets, ...) belong after invocation_member_family: their file
// defines `MemberFamily collection_member_family()` and adds that one line.
MemberFamily date_member_family();
MemberFamily bytes_member_family();
MemberFamily text_member_family();
MemberFamily invocation_member_family();   // captures and continuations
MemberFamily collection_member_family();   // arrays, maps, objects as field tables
MemberFamily conversion_member_family();   // asstring, copy, size, from, ...
MemberFamily bit_member_family();          // integer bits
MemberFamily reflection_member_family();   // type, isa, methods, ...
MemberFamily text_generic_member_family(); // contains, upper, eachcharacter, ...
MemberFamily iteration_member_family();    // forEach and its text forms

// ==== The router ====

// The evaluator's entry and the router for every other caller. The name is as written.
// `self_type` is the calling method's type for a call on `self`, which may reach private members.
Result<Value> call_member_with_block(Runtime&, Value receiver, std::string_view name, std::vector<EvaluatedArg> args,
    std::optional<Value> block = std::nullopt, std::optional<std::string_view> self_type = std::nullopt);

// The evaluator's entry for a member call node. A quoted member name ('name' on self) without
// arguments or block reads a declared data member directly, before any script method.
Result<Value> call_member_access(Runtime&, Value receiver, std::string_view name, std::vector<EvaluatedArg> args,
    std::optional<Value> block, bool quoted, std::optional<std::string_view> self_type = std::nullopt);

// The last stage: the built-in member of the receiver's kind, else the map entry, the object
// field or its unknown-member method, else "unknown member method `name`". Never declines.
Result<Value> call_builtin_member(MemberCall&);

// The built-in row for a kind and a normalised name, or nullptr: one hash lookup.
MemberFn find_builtin_member(ValueKind, std::string_view name);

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
// Collection objects (array, list, set, queue, stack, staticarray objects) and then the sequence
// objects (sequence, query_result).
std::optional<Result<Value>> call_collection_object_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);
// The runtime objects (files, sockets, web objects, ...) and the maps that stand for files and
// directories. Reached after the module gate.
std::optional<Result<Value>> call_runtime_object_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);
// The forward of an object's member to its parent array.
std::optional<Result<Value>> call_parent_array_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args);
// An object's field for a member call (through the access rules of declared data members).
Result<std::optional<Value>> read_object_field(Runtime&, ObjectValue const& object, std::string_view name);
// The descriptors of a type's data members, inherited ones included, as `dataFields` lists them.
Result<Value> type_data_field_values(Runtime&, std::string_view type_name);

}
