// Deep copies, the map view of objects and its cycle check, tie, and their global built-ins.
#include "runtime/objects/object_copies.h"
#include "runtime/objects/object_fields.h"

#include "runtime/builtin.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"
#include "runtime/methods/user_methods.h"
#include "value_items.h"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_set>

namespace tanvo {

namespace {

// Nesting counts arrays, maps and object fields alike, from 0 at the value first handed in: a
// value at depth 1000 is still copied, one at 1001 fails. The limit bounds the recursion of the
// two functions below. The error text in deep_copy spells the number out, so both have to change
// together.
constexpr size_t MAX_COPY_DEPTH = 1000;

// Declared ahead because the two copying functions call each other.
Result<Value> deep_copy(Value const& value, CopiedObjects& copied, size_t depth);

// Answers with the copy already recorded for this object, or makes an empty one and fills it field
// by field. When a field fails, the error goes up at once and the partly filled copy stays in
// `copied`, so the map is of no further use after a failure.
Result<ObjectValue> deep_copy_object(ObjectValue const& object, CopiedObjects& copied, size_t depth)
{
    if (auto it = copied.find(object.identity()); it != copied.end())
        return it->second;
    // The copy is registered before its fields, so a field that leads back here finds it.
    auto copy = ObjectValue::make(object.type_name(), object.traits(), object.parents());
    copied.emplace(object.identity(), copy);
    // Fields and layout are read in one with_data call, so they describe the same state of the
    // object. The recursion starts after that call has returned, working on the list taken here.
    auto taken = object.with_data([](ObjectData const& data) {
        return std::pair(std::vector<std::pair<std::string, Value>>(data.fields.begin(), data.fields.end()),
            data.fields.layout());
    });
    auto& pairs = taken.first;
    // Not a structured binding: clang 14 cannot capture one in the lambda below.
    auto layout = taken.second;
    size_t count = pairs.size();
    for (auto& [name, field] : pairs)
        copy.insert_field(std::move(name), TRY(deep_copy(field, copied, depth + 1)));
    // The copy has the names the layout was for, so it has the layout too.
    if (layout)
        copy.with_data_mut([&](ObjectData& data) {
            // A layout describes a fixed set of fields. If the copy holds another number of them
            // than was read from the original, it goes without one.
            if (data.fields.size() == count)
                data.fields.set_layout(layout);
        });
    return copy;
}

// Only objects are recorded in `copied`. An array held by two fields therefore becomes two
// separate arrays, while an object held by both stays one object. Kinds without a case of their
// own are returned as they are.
Result<Value> deep_copy(Value const& value, CopiedObjects& copied, size_t depth)
{
    if (depth > MAX_COPY_DEPTH)
        return TanvoError("copy nesting is deeper than 1000 levels");
    switch (value.kind()) {
    case ValueKind::Array: {
        ValueList items;
        items.reserve(value.array_items().size());
        for (auto const& item : value.array_items())
            items.push_back(TRY(deep_copy(item, copied, depth + 1)));
        return Value::array(std::move(items));
    }
    case ValueKind::Map: {
        ValueMap entries;
        // Entries arrive in the source's own order, so the end is offered as the place for the
        // next key.
        for (auto const& [key, entry] : value.map_entries())
            entries.emplace_hint(entries.end(), key, TRY(deep_copy(entry, copied, depth + 1)));
        return Value::map(std::move(entries));
    }
    case ValueKind::Object:
        // The depth is passed on unchanged, since the object sits at this level and its fields are
        // counted one deeper.
        return Value::object(TRY(deep_copy_object(value.object(), copied, depth)));
    default:
        return value;
    }
}

using Identities = std::unordered_set<void const*>;

// The values one step below a value, all fields of an object included.
ValueList values_below(Value const& value)
{
    // The answer is a list of its own, so the walk can keep its position in it without holding on
    // to the container it came from.
    switch (value.kind()) {
    case ValueKind::Array:
        return value.array_items();
    case ValueKind::Map: {
        ValueList values;
        values.reserve(value.map_entries().size());
        for (auto const& [key, entry] : value.map_entries())
            values.push_back(entry);
        return values;
    }
    case ValueKind::Object: {
        ValueList values;
        for (auto& [name, field] : value.object().field_pairs())
            values.push_back(std::move(field));
        return values;
    }
    default:
        return {};
    }
}

// Iterative, so a long chain of objects needs no machine stack. An object whose walk finished
// is known to lead to no cycle and is not walked again: a DAG costs one visit per object, where
// re-walking each path would cost one visit per path.
Result<void> ensure_acyclic(Value const& root, Identities& path, Identities& finished)
{
    // A value whose children are still being walked, with the index of the child to take next.
    struct Frame {
        void const* object;  // null for arrays and maps
        ValueList below;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    // Pushes a frame for a container and does nothing for a plain value or a finished object. With
    // a -> b -> a, the path holds a and b when a is entered again, the insert fails and the cycle
    // is reported. With a -> b -> d and a -> c -> d, d is finished by the second visit and is
    // skipped.
    auto enter = [&](Value const& value) -> Result<void> {
        void const* identity = nullptr;
        if (value.is(ValueKind::Object)) {
            identity = value.object().identity();
            if (finished.contains(identity))
                return {};
            if (!path.insert(identity).second)
                return TanvoError("object serialization encountered cyclic reference");
        } else if (!value.is(ValueKind::Array) && !value.is(ValueKind::Map)) {
            return {};
        }
        // Arrays and maps get a frame but no entry in the sets. One that is shared gets walked
        // again, though the finished objects inside it are not.
        stack.push_back({ identity, values_below(value) });
        return {};
    };
    TRY(enter(root));
    while (!stack.empty()) {
        Frame& top = stack.back();
        // Once the children are done the object leaves the path, so meeting it again through a
        // sibling is sharing and not a cycle.
        if (top.next == top.below.size()) {
            if (top.object) {
                path.erase(top.object);
                finished.insert(top.object);
            }
            stack.pop_back();
            continue;
        }
        // A copy: entering may grow the stack and move `top`.
        Value child = top.below[top.next++];
        // An error abandons the walk with the path still filled. A successful walk leaves the path
        // as the caller passed it in.
        TRY(enter(child));
    }
    return {};
}

void append_pairs(ValueList& out, std::vector<std::pair<std::string, Value>> pairs)
{
    for (auto& [name, value] : pairs)
        out.push_back(pair_value(Value::string(std::move(name)), std::move(value)));
}

// ==== Global built-ins ====

Result<Value> call_object_copy(CallContext& cx)
{
    if (cx.args().empty())
        return TanvoError("object_copy requires an object");
    Value value = TRY(cx.value_arg(0));
    if (!value.is(ValueKind::Object))
        return TanvoError(fmt::format("object_copy is not defined for {}", value.type_name()));
    // The record lasts for one call, so copying the same object twice gives two separate copies.
    CopiedObjects copied;
    return deep_copy_value(value, copied);
}

Result<Value> call_object_as_map(CallContext& cx)
{
    if (cx.args().empty())
        return TanvoError("object_as_map requires an object");
    Value value = TRY(cx.value_arg(0));
    // A map is already the wanted form and is handed back without a cycle check.
    if (value.is(ValueKind::Map))
        return value;
    if (!value.is(ValueKind::Object))
        return TanvoError(fmt::format("object_as_map is not defined for {}", value.type_name()));
    return object_as_map(cx.runtime(), value.object());
}

Result<Value> call_tie(CallContext& cx) { return tie_args_to_array(cx.runtime(), cx.args()); }

// Spellings with and without underscores lead to the same function. `tie` alone is marked as
// overridable here.
constexpr Builtin OBJECT_COPY_GLOBALS[] = {
    { "object_copy", call_object_copy },
    { "objectcopy", call_object_copy },
    { "object_clone", call_object_copy },
    { "objectclone", call_object_copy },
    { "object_as_map", call_object_as_map },
    { "objectasmap", call_object_as_map },
    { "object_to_map", call_object_as_map },
    { "objecttomap", call_object_as_map },
    { "tie", call_tie, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
};
static_assert(all_normalised(OBJECT_COPY_GLOBALS));

}

// A caller that passes the same `copied` to several calls keeps objects shared between those
// values shared in the copies too.
Result<Value> deep_copy_value(Value const& value, CopiedObjects& copied) { return deep_copy(value, copied, 0); }

std::vector<std::pair<std::string, Value>> accessible_object_field_pairs(Runtime& rt, ObjectValue const& object)
{
    std::vector<std::pair<std::string, Value>> pairs;
    // For a collection object the items stand in for the fields: two items give the pairs "1" and
    // "2", and the filters below are not applied.
    if (auto parts = collection_object_parts(Value::object(object))) {
        pairs.reserve(parts->items.size());
        for (size_t i = 0; i < parts->items.size(); ++i)
            pairs.emplace_back(std::to_string(i + 1), parts->items[i]);
        return pairs;
    }
    // The facts are looked up once for the whole listing. They may be null, and then the name
    // prefix is the only filter.
    ReceiverFactsHandle facts = object_type_facts(rt, object);
    for (auto& entry : object.field_pairs()) {
        std::string_view name = entry.first;
        // `name` is a view into the entry, so both tests have to come before the entry is moved
        // into the result.
        if (name.starts_with("__") || !object_field_listed(rt, facts.get(), name))
            continue;
        pairs.push_back(std::move(entry));
    }
    return pairs;
}

Result<Value> object_as_map(Runtime& rt, ObjectValue const& object)
{
    auto pairs = accessible_object_field_pairs(rt, object);
    // The object itself starts on the path, so a field leading back to it is a cycle. Below the
    // accessible fields the walk follows hidden and private ones too, and a cycle through those
    // also fails.
    Identities path { object.identity() };
    // Shared by the walks of all the fields, so an object reachable from two of them is walked
    // once.
    Identities finished;
    for (auto const& [name, value] : pairs)
        TRY(ensure_acyclic(value, path, finished));
    ValueMap entries;
    for (auto& [name, value] : pairs)
        entries.insert_or_assign(std::move(name), std::move(value));
    return Value::map(std::move(entries));
}

// The arguments array(1, array(2)), null and 3 give array(1, array(2), 3): the outer array is
// opened, the inner one is kept whole and null adds nothing.
Value tie_args_to_array(Runtime& rt, EvaluatedArgs args)
{
    ValueList out;
    for (EvaluatedArg const& arg : args) {
        Value const& value = arg.value;
        switch (value.kind()) {
        case ValueKind::Void:
        case ValueKind::Null:
            break;
        case ValueKind::Array: {
            auto const& items = value.array_items();
            out.insert(out.end(), items.begin(), items.end());
            break;
        }
        case ValueKind::Map:
            for (auto const& [key, entry] : value.map_entries())
                out.push_back(pair_value(Value::string(key), entry));
            break;
        case ValueKind::Object:
            append_pairs(out, accessible_object_field_pairs(rt, value.object()));
            break;
        default:
            out.push_back(value);
        }
    }
    return Value::array(std::move(out));
}

std::span<Builtin const> object_copy_globals() { return OBJECT_COPY_GLOBALS; }

}
