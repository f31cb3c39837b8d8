// Script-defined operator methods, and the concatenation that "+" does on arrays and static
// arrays before the built-in operators run.
#include "runtime/methods/operator_members.h"

#include "runtime/collections/sequences.h"
#include "runtime/state.h"
#include "runtime/methods/user_methods.h"
#include "value_items.h"

#include <fmt/format.h>

namespace tanvo {

namespace {

Value entry_or_null(ValueMap const& map, std::string_view key, std::string_view fallback)
{
    if (auto it = map.find(key); it != map.end())
        return it->second;
    if (auto it = map.find(fallback); it != map.end())
        return it->second;
    return Value::null();
}

enum class Concatenation : uint8_t { Array, StaticArray };

// What the right operand adds to the left one's items; none declines the concatenation.
std::optional<ValueList> contribution(Runtime& rt, Value const& right, Concatenation into)
{
    if (auto parts = collection_object_parts(right))
        return std::move(parts->items);
    switch (right.kind()) {
    case ValueKind::Array:
        return right.array_items();
    case ValueKind::Map: {
        auto const& map = right.map_entries();
        if (is_pair_value(right))
            return ValueList { entry_or_null(map, "first", "name"), entry_or_null(map, "second", "value") };
        ValueList pairs;
        pairs.reserve(map.size());
        for (auto const& [key, value] : map)
            pairs.push_back(pair_value(Value::string(key), value));
        return pairs;
    }
    case ValueKind::Object: {
        auto items = sequence_items(rt, right, 0);
        if (!items.is_error())
            return items.release_value();
        if (into == Concatenation::StaticArray)
            return ValueList { right };
        return std::nullopt;
    }
    default:
        if (into == Concatenation::StaticArray)
            return ValueList { right };
        return std::nullopt;
    }
}

ValueList joined(ValueList items, ValueList extra)
{
    items.insert(items.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    return items;
}

// An array held in a variable is an array object; it concatenates as the array it stands for.
std::optional<Value> concatenation(Runtime& rt, Value const& left, Value const& right)
{
    if (left.is(ValueKind::Array)) {
        auto extra = contribution(rt, right, Concatenation::Array);
        if (!extra)
            return std::nullopt;
        return Value::array(joined(left.array_items(), std::move(*extra)));
    }
    auto parts = collection_object_parts(left);
    if (!parts || (parts->type != "array" && parts->type != "staticarray"))
        return std::nullopt;
    bool fixed = parts->type == "staticarray";
    auto extra = contribution(rt, right, fixed ? Concatenation::StaticArray : Concatenation::Array);
    if (!extra)
        return std::nullopt;
    ValueList items = joined(std::move(parts->items), std::move(*extra));
    return fixed ? collection_object("staticarray", std::move(items)) : Value::array(std::move(items));
}

}

bool is_operator_member_name(std::string_view name)
{
    // Not the identity tests: the integer fast paths look those up by name instead.
    auto op = binary_operator(name);
    return op && (is_arithmetic(*op) || is_integer_comparison(*op)) && *op != BinaryOperator::Identical
        && *op != BinaryOperator::NotIdentical;
}

std::optional<Result<Value>> call_operator_member(Runtime& rt, Value const& left, BinaryOperator code, Value& right)
{
    if (code == BinaryOperator::Add) {
        if (auto joined = concatenation(rt, left, right))
            return Result<Value>(std::move(*joined));
    }
    // A script method of an operator is named by its symbol.
    std::string_view op = binary_operator_text(code);
    if (!rt.registry.has_operator_members || !has_member_method(rt, left, op))
        return std::nullopt;
    std::vector<EvaluatedArg> args;
    args.push_back({ std::move(right), std::nullopt });
    std::optional<Value> block;
    auto invocation = call_user_member_method_with_access(rt, left, op, args, true, std::nullopt, block);
    if (invocation.is_error()) {
        TanvoError const& error = invocation.error();
        bool inaccessible = !error.has_position() && error.is(ErrorKind::NoAccessibleOverload, op);
        // Only the arithmetic and comparison operators fall back on the built-in answer.
        if (!inaccessible || !(is_arithmetic(code) || is_integer_comparison(code)))
            return Result<Value>(invocation.release_error());
        // Nothing ran, so the operand is still in the argument list.
        right = std::move(args[0].value);
        return std::nullopt;
    }
    if (!invocation.value()) {
        right = std::move(args[0].value);
        return std::nullopt;
    }
    return Result<Value>(std::move(invocation.value()->value));
}

}
