// An object's fields as its type's declared data members allow them to be seen: the one access
// decision for reading, testing, writing and listing fields, which every path (router stages,
// collection members, assignment, fast paths) goes through.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/objects/type_system.h"
#include "value.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo {

// A declared data member of an object's type; the handle keeps the definition alive while the
// caller uses it.
struct DeclaredField {
    ReceiverFactsHandle facts;
    DataDef const* field = nullptr;
    explicit operator bool() const { return field != nullptr; }
    DataDef const& operator*() const { return *field; }
    DataDef const* operator->() const { return field; }
};

// The facts of the object's type; null when it has none (no type name, or no types registered).
ReceiverFactsHandle object_type_facts(Runtime&, ObjectValue const&);
DeclaredField declared_data_field_for_object(Runtime&, ObjectValue const&, std::string_view name);
DeclaredField declared_data_field_folded(Runtime&, ObjectValue const&, std::string_view normalised_name);

// Declared members read, test and write under their normalised name (or, when that is absent, the
// name as requested); undeclared fields under the exact name. A declared member the current
// context may not reach fails with "data `x` is private" (or protected).
Result<std::optional<Value>> read_object_data_field(Runtime&, ObjectValue const&, DataDef const&,
    std::string_view requested);
Result<bool> object_contains_field(Runtime&, ObjectValue const&, std::string_view name);
Result<void> write_object_field(Runtime&, ObjectValue const&, std::string_view name, Value value);
Result<void> write_object_field_folded(Runtime&, ObjectValue const&, std::string_view normalised_name, Value value);
// Also checks the member's type constraint: "data `x` must be integer".
Result<void> write_object_data_field(Runtime&, ObjectValue const&, DataDef const&, Value value);

// Gives the object's fields its type's field layout when they are exactly its declared members
// and it carries the type's traits.
void adopt_field_layout(ObjectData&, ReceiverFacts const&);

// Whether listing shows a field: not when a declared member of that name is out of reach.
bool object_field_listed(Runtime&, ReceiverFacts const*, std::string_view name);

}
