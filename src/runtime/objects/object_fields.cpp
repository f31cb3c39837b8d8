// Reading, testing and writing an object's fields through the access rule and type constraint
// of its type's declared data members.
#include "runtime/objects/object_fields.h"

#include "ast.h"
#include "runtime/member_router.h"
#include "runtime/methods/user_methods.h"
#include "runtime/state.h"

#include <fmt/format.h>

namespace tanvo {

namespace {

// The stored field of a declared member: the normalised name first, then the name as asked.
std::optional<Value> stored_declared(ObjectValue const& object, DataDef const& field, std::string_view requested)
{
    // The value is copied out of the callback, so the answer does not depend on the object's
    // storage afterwards.
    return object.with_data([&](ObjectData const& data) -> std::optional<Value> {
        if (auto it = data.fields.find(field.name); it != data.fields.end())
            return it->second;
        if (auto it = data.fields.find(requested); it != data.fields.end())
            return it->second;
        return std::nullopt;
    });
}

}

ReceiverFactsHandle object_type_facts(Runtime& rt, ObjectValue const& object)
{
    // With no types registered there is nothing to look up, so the type name is not even read.
    if (rt.registry.types.empty())
        return nullptr;
    return object.with_type_name([&](std::string_view type) -> ReceiverFactsHandle {
        return type.empty() ? nullptr : receiver_facts_for_type(rt, type);
    });
}

DeclaredField declared_data_field_for_object(Runtime& rt, ObjectValue const& object, std::string_view name)
{
    auto facts = object_type_facts(rt, object);
    if (!facts)
        return {};
    DataDef const* field = facts->data_field(name);
    // `field` points into the facts. Moving the handle into the answer leaves the facts where they
    // are, so the pointer stays good for as long as the answer is held.
    return field ? DeclaredField { std::move(facts), field } : DeclaredField {};
}

// Expects a name that is already normalised and does not normalise it itself.
DeclaredField declared_data_field_folded(Runtime& rt, ObjectValue const& object, std::string_view normalised_name)
{
    auto facts = object_type_facts(rt, object);
    if (!facts)
        return {};
    DataDef const* field = facts->data_field_folded(normalised_name);
    return field ? DeclaredField { std::move(facts), field } : DeclaredField {};
}

Result<std::optional<Value>> read_object_data_field(Runtime& rt, ObjectValue const& object, DataDef const& field,
    std::string_view requested)
{
    // Access is checked before the look-up, so a member out of reach gives the access error even
    // when the object has no such field stored.
    TRY(ensure_data_slot_accessible(rt, field));
    return stored_declared(object, field, requested);
}

Result<std::optional<Value>> read_object_field(Runtime& rt, ObjectValue const& object, std::string_view name)
{
    if (auto declared = declared_data_field_for_object(rt, object, name))
        return read_object_data_field(rt, object, *declared, name);
    // An empty optional means there is no such field, which is not an error.
    return object.get_field(name);
}

Result<bool> object_contains_field(Runtime& rt, ObjectValue const& object, std::string_view name)
{
    auto declared = declared_data_field_for_object(rt, object, name);
    if (!declared)
        return object.contains_field(name);
    // A declared member out of reach is an error here and not a plain false.
    TRY(ensure_data_slot_accessible(rt, *declared));
    return stored_declared(object, *declared, name).has_value();
}

// Access comes first, then the type constraint, then the store, so a refused write leaves the
// object unchanged. The value goes under the declared name whatever spelling was asked for, which
// is the name reads try first.
Result<void> write_object_data_field(Runtime& rt, ObjectValue const& object, DataDef const& field, Value value)
{
    TRY(ensure_data_slot_accessible(rt, field));
    if (field.type_constraint && !value_type_match_score(rt, value, *field.type_constraint))
        return TanvoError(fmt::format("data `{}` must be {}", field.name, *field.type_constraint));
    object.insert_field(field.name, std::move(value));
    return {};
}

Result<void> write_object_field(Runtime& rt, ObjectValue const& object, std::string_view name, Value value)
{
    if (auto declared = declared_data_field_for_object(rt, object, name))
        return write_object_data_field(rt, object, *declared, std::move(value));
    object.insert_field(std::string(name), std::move(value));
    return {};
}

Result<void> write_object_field_folded(Runtime& rt, ObjectValue const& object, std::string_view normalised_name,
    Value value)
{
    if (auto declared = declared_data_field_folded(rt, object, normalised_name))
        return write_object_data_field(rt, object, *declared, std::move(value));
    // An undeclared field is stored under the normalised name, whereas write_object_field keeps
    // the name as it was given.
    object.insert_field(std::string(normalised_name), std::move(value));
    return {};
}

// Returns without a change when anything differs, and the fields then work without the shared
// layout.
void adopt_field_layout(ObjectData& data, ReceiverFacts const& facts)
{
    auto& fields = data.fields;
    auto listed = fields.listed();
    if (!facts.layout || listed.size() != facts.data.size() || data.traits != facts.traits)
        return;
    // Names have to agree position by position: fields listed as a, b do not take the layout of
    // members declared as b, a.
    for (size_t i = 0; i < listed.size(); ++i) {
        if (listed[i].first != facts.data[i].name)
            return;
    }
    fields.set_layout(facts.layout);
}

// Answers with a boolean where reading would fail, so a listing can leave a member out and go on.
// Without facts, or for an undeclared name, the field is listed.
bool object_field_listed(Runtime& rt, ReceiverFacts const* facts, std::string_view name)
{
    DataDef const* field = facts ? facts->data_field(name) : nullptr;
    return !field || data_slot_accessible(rt, *field);
}

}
