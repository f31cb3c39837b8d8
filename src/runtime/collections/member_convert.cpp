// The conversion, copy and shape members that every value answers.
#include "runtime/member_router.h"

#include "eval.h"
#include "runtime/objects/object_copies.h"
#include "runtime/text/text_index.h"
#include "value_items.h"


namespace tanvo {

namespace {

// ==== Items ====

ValueList map_pairs(ValueMap const& entries)
{
    // Serves the shapes that keep keys. The entries are copied into new pairs, so the map is
    // untouched.
    ValueList items;
    items.reserve(entries.size());
    for (auto const& [key, entry] : entries)
        items.push_back(pair_value(Value::string(key), entry));
    return items;
}

// Selects how `items_of` treats a value. Array gives the bare values of maps and objects, while
// the other two give key and value pairs. StaticArray also keeps a text, bytes or another single
// value whole as one item, where the others split it or have no items for it.
enum class Shape : uint8_t { Sequence, Array, StaticArray };

ValueList object_items(Runtime& rt, ObjectValue const& object, Shape shape)
{
    // The pairs are a local list, so names and fields can be moved out of it. Only the fields this
    // call hands back take part in the conversion.
    auto pairs = accessible_object_field_pairs(rt, object);
    ValueList items;
    items.reserve(pairs.size());
    for (auto& [name, field] : pairs) {
        if (shape == Shape::Array)
            items.push_back(std::move(field));
        else
            items.push_back(pair_value(Value::string(std::move(name)), std::move(field)));
    }
    return items;
}

// The items of a value in the shape a conversion asks for; none when it has none.
std::optional<ValueList> items_of(Runtime& rt, Value const& value, Shape shape)
{
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        // Null and void become an empty static array; for the other shapes they have no items,
        // which the caller turns into a refusal.
        if (shape == Shape::StaticArray)
            return ValueList {};
        return std::nullopt;
    case ValueKind::String:
    case ValueKind::Tag:
        if (shape == Shape::StaticArray)
            return ValueList { value };
        return text::character_values(value.text());
    case ValueKind::Bytes: {
        if (shape == Shape::StaticArray)
            return ValueList { value };
        ValueList items;
        // The loop variable is unsigned on purpose: byte 0xFF must give 255, and a signed char
        // would give -1.
        for (unsigned char byte : value.text())
            items.push_back(Value::small_integer(byte));
        return items;
    }
    case ValueKind::Array:
        // An array already has its items, so they are copied as they are for each shape, pairs
        // included.
        return value.array_items();
    case ValueKind::Map: {
        // Sequence and StaticArray keep the keys; Array falls through to the bare values below.
        if (shape != Shape::Array)
            return map_pairs(value.map_entries());
        ValueList items;
        for (auto const& [key, entry] : value.map_entries())
            items.push_back(entry);
        return items;
    }
    case ValueKind::Object:
        return object_items(rt, value.object(), shape);
    default:
        if (shape == Shape::StaticArray)
            return ValueList { value };
        return std::nullopt;
    }
}

// ==== The members ====

Result<Value> as_string(MemberCall& call)
{
    auto const& value = call.receiver;
    if (value.is_text())
        return Value::string(value.text());
    // Bytes need not be valid UTF-8, so they pass through `utf8_lossy` before they become a
    // string, and are not rendered like the remaining kinds.
    if (value.is(ValueKind::Bytes))
        return Value::string(utf8_lossy(value.text()));
    return Value::string(render(value));
}

Result<Value> as_integer_member(MemberCall& call)
{
    // A value without an integer reading gives 0 and no error, so callers cannot tell it from a
    // real 0. `as_decimal_member` does the same with 0.0.
    if (auto number = as_bigint(call.receiver))
        return Value::integer(std::move(*number));
    return Value::small_integer(0);
}

Result<Value> as_decimal_member(MemberCall& call) { return Value::decimal(as_decimal(call.receiver).value_or(0.0)); }

Result<Value> as_boolean(MemberCall& call) { return Value::boolean(call.receiver.is_truthy()); }

Result<Value> copy(MemberCall& call)
{
    // The record starts empty for each call, so two copies of the same value share nothing through
    // it.
    CopiedObjects copied;
    return deep_copy_value(call.receiver, copied);
}

Result<Value> as_map(MemberCall& call)
{
    // A map is moved into the result without a copy, so the receiver must not be read afterwards.
    if (call.receiver.is(ValueKind::Map))
        return std::move(call.receiver);
    if (!call.receiver.is(ValueKind::Object))
        return member_not_defined("asMap", call.receiver);
    return object_as_map(call.runtime(), call.receiver.object());
}

// A text gives one item per character and bytes one per byte, so the bound is asked before
// they are built; the byte size alone settles it for all but the longest texts.
Result<void> check_items_size(Value const& value, std::string_view label)
{
    bool too_large = false;
    if (value.is_text()) {
        std::string_view text = value.text();
        // A character takes at least one byte, so the byte size is never below the character
        // count. When the bytes already fit, the `&&` stops there and the walk that counts
        // characters is saved.
        too_large = list_result_too_large(text.size(), TEXT_ITEM_BYTES)
            && list_result_too_large(text::char_count(text), TEXT_ITEM_BYTES);
    } else if (value.is(ValueKind::Bytes)) {
        too_large = list_result_too_large(value.text().size());
    }
    if (too_large)
        return TanvoError(std::string(label) + " result is too large");
    return {};
}

Result<Value> items_or_refusal(MemberCall& call, std::string_view label, Shape shape)
{
    // A static array keeps a text or bytes as one item, so there is no long list to bound for it.
    if (shape != Shape::StaticArray)
        TRY(check_items_size(call.receiver, label));
    if (auto items = items_of(call.runtime(), call.receiver, shape))
        return Value::array(std::move(*items));
    return member_not_defined(label, call.receiver);
}

Result<Value> as_array(MemberCall& call) { return items_or_refusal(call, "asArray", Shape::Array); }
Result<Value> as_sequence(MemberCall& call) { return items_or_refusal(call, "asSequence", Shape::Sequence); }

Result<Value> as_static_array(MemberCall& call)
{
    // Each branch of `items_of` yields a list for StaticArray, so this conversion refuses no
    // receiver. The empty fallback only satisfies the optional.
    auto items = items_of(call.runtime(), call.receiver, Shape::StaticArray);
    return collection_object("staticarray", std::move(items).value_or(ValueList {}));
}

// `counting` matters for arrays alone. With five items of which two match the argument, count
// gives 2 and size gives 5. Without an argument both give the number of items, and for other kinds
// the argument is ignored.
Result<Value> size_of(MemberCall& call, bool counting)
{
    auto const& value = call.receiver;
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return Value::small_integer(0);
    case ValueKind::String:
    case ValueKind::Tag:
        // Texts are measured in characters but bytes in bytes, so the same content can have two
        // sizes.
        return Value::small_integer(i128(text::value_char_count(value)));
    case ValueKind::Bytes:
        return Value::small_integer(i128(value.text().size()));
    case ValueKind::Array: {
        auto const& items = value.array_items();
        Value const* probe = counting ? call.arg(0) : nullptr;
        if (!probe)
            return Value::small_integer(i128(items.size()));
        i128 matches = 0;
        for (auto const& item : items)
            matches += array_value_matches(item, *probe) ? 1 : 0;
        return Value::small_integer(matches);
    }
    case ValueKind::Map:
        return Value::small_integer(i128(value.map_entries().size()));
    case ValueKind::Object:
        return Value::small_integer(i128(value.object().fields_len()));
    default:
        return member_not_defined("size", value);
    }
}

Result<Value> size(MemberCall& call) { return size_of(call, false); }
Result<Value> count(MemberCall& call) { return size_of(call, true); }

Result<Value> from(MemberCall& call)
{
    if (!call.receiver.is(ValueKind::Array))
        return member_not_defined("from", call.receiver);
    auto const& items = call.receiver.array_items();
    // An empty array gives a default Value and no error, and `to` does the same for the last item.
    return items.empty() ? Value() : items.front();
}

Result<Value> to(MemberCall& call)
{
    if (!call.receiver.is(ValueKind::Array))
        return member_not_defined("to", call.receiver);
    auto const& items = call.receiver.array_items();
    return items.empty() ? Value() : items.back();
}

Result<Value> by(MemberCall& call)
{
    if (!call.receiver.is(ValueKind::Array))
        return member_not_defined("by", call.receiver);
    auto const& items = call.receiver.array_items();
    // The step is read from the first two items only: [10, 7, 0] gives -3. With fewer than two
    // items, or when either of them has no integer reading, it is 1.
    if (items.size() < 2)
        return Value::small_integer(1);
    auto first = as_integer(items[0]);
    auto second = as_integer(items[1]);
    if (!first || !second)
        return Value::small_integer(1);
    // Wraps around in 128 bits rather than overflowing.
    return Value::small_integer(i128(u128(*second) - u128(*first)));
}

// Names are listed in lower case, and several share one function. Error messages carry the label
// fixed in that function, so a refusal through `to_array` speaks of `asArray`.
constexpr MemberRow CONVERSION_MEMBERS[] = {
    { "asstring", as_string },
    { "asinteger", as_integer_member },
    { "asdecimal", as_decimal_member },
    { "asboolean", as_boolean },
    { "copy", copy },
    { "clone", copy },
    { "ascopy", copy },
    { "as_copy", copy },
    { "asmap", as_map },
    { "as_map", as_map },
    { "tomap", as_map },
    { "to_map", as_map },
    { "assequence", as_sequence },
    { "as_sequence", as_sequence },
    { "tosequence", as_sequence },
    { "to_sequence", as_sequence },
    { "asarray", as_array },
    { "as_array", as_array },
    { "toarray", as_array },
    { "to_array", as_array },
    { "asstaticarray", as_static_array },
    { "as_static_array", as_static_array },
    { "tostaticarray", as_static_array },
    { "to_static_array", as_static_array },
    { "size", size },
    { "length", size },
    { "count", count },
    { "from", from },
    { "to", to },
    { "by", by },
};

}

// The span points into a table with static storage, so it stays valid for the whole run.
std::span<MemberRow const> conversion_member_family() { return CONVERSION_MEMBERS; }

}
