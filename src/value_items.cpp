// Collection object items: list helpers, read-only members and in-place mutators.
#include "value_items.h"

#include "eval.h"

#include <algorithm>
#include <iterator>

namespace tanvo {

namespace {

ValueList const EMPTY_ITEMS;

ValueList const& items_or_empty(Value const* items)
{
    return items && items->is(ValueKind::Array) ? items->array_items() : EMPTY_ITEMS;
}

// An element matches a value when the two are structurally equal, or when the element is a
// map whose name entry (else its first entry) renders to the value's text. The value's text
// is rendered once, on first need.
class ItemMatcher {
public:
    explicit ItemMatcher(Value const& value) : m_value(value) {}

    bool matches(Value const& item)
    {
        if (structurally_equal(item, m_value))
            return true;
        if (!item.is(ValueKind::Map))
            return false;
        auto const& entries = item.map_entries();
        auto name = entries.find("name");
        if (name == entries.end())
            name = entries.find("first");
        return name != entries.end() && render(name->second) == rendered();
    }

private:
    std::string const& rendered()
    {
        if (!m_rendered)
            m_rendered = render(m_value);
        return *m_rendered;
    }

    Value const& m_value;
    std::optional<std::string> m_rendered;
};

// A position argument: p of 2 or more is index p - 1; anything smaller, or no number, the first.
size_t index_from_position(std::optional<i128> position)
{
    if (!position || *position < 2)
        return 0;
    u128 index = static_cast<u128>(*position - 1);
    return index > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(index);
}

Value count_value(size_t n) { return Value::small_integer(static_cast<i128>(n)); }

// ==== Read-only members ====

Value read_at(ValueList const& items, EvaluatedArgs args)
{
    auto position = args.empty() ? std::nullopt : as_integer(args[0].value);
    if (!position)
        return Value::null();
    size_t index = index_from_position(position);
    return index < items.size() ? items[index] : Value::null();
}

Value read_size(ValueList const& items, EvaluatedArgs) { return count_value(items.size()); }

Value read_count(ValueList const& items, EvaluatedArgs args)
{
    if (args.empty())
        return count_value(items.size());
    ItemMatcher matcher(args[0].value);
    auto matches = [&](Value const& item) { return matcher.matches(item); };
    return count_value(std::count_if(items.begin(), items.end(), matches));
}

Value read_contains(ValueList const& items, EvaluatedArgs args)
{
    if (args.empty())
        return Value::boolean(false);
    ItemMatcher matcher(args[0].value);
    auto matches = [&](Value const& item) { return matcher.matches(item); };
    return Value::boolean(std::any_of(items.begin(), items.end(), matches));
}

Value read_find(ValueList const& items, EvaluatedArgs args)
{
    ValueList found;
    if (!args.empty()) {
        ItemMatcher matcher(args[0].value);
        std::copy_if(items.begin(), items.end(), std::back_inserter(found),
            [&](Value const& item) { return matcher.matches(item); });
    }
    return Value::array(std::move(found));
}

Value read_join(ValueList const& items, EvaluatedArgs args)
{
    return Value::string(render_values_join(items, args.empty() ? std::string() : render(args[0].value)));
}

Value read_position(ValueList const& items, EvaluatedArgs args)
{
    Value sought = args.empty() ? Value::null() : args[0].value;
    auto start = args.size() >= 2 ? as_integer(args[1].value) : std::nullopt;
    return count_value(array_find_position(items, sought, start && *start > 1 ? *start : 1));
}

struct ReadMember {
    std::string_view name;
    Value (*fn)(ValueList const& items, EvaluatedArgs args);
};

constexpr ReadMember READ_MEMBERS[] = {
    { "at", read_at },
    { "get", read_at },
    { "size", read_size },
    { "length", read_size },
    { "count", read_count },
    { "contains", read_contains },
    { "find", read_find },
    { "join", read_join },
    { "indexof", read_position },
    { "position", read_position },
    { "findposition", read_position },
};

// ==== Mutators ====

struct MutateCall {
    std::string_view type;
    EvaluatedArgs args;
    ObjectValue const& receiver;
};

Value take_last(ValueList& items)
{
    if (items.empty())
        return Value::null();
    Value last = std::move(items.back());
    items.pop_back();
    return last;
}

Value take_first(ValueList& items)
{
    if (items.empty())
        return Value::null();
    Value first = std::move(items.front());
    items.erase(items.begin());
    return first;
}

Result<Value> mutate_pop(ValueList& items, MutateCall const&) { return take_last(items); }

Result<Value> mutate_shift(ValueList& items, MutateCall const&) { return take_first(items); }

Result<Value> mutate_insert(ValueList& items, MutateCall const& call)
{
    if (call.type == "staticarray")
        return TanvoError("insert is not defined for staticarray");
    ValueList values;
    if (call.args.size() == 1 && !call.args[0].name)
        values.push_back(call.args[0].value);
    else
        values = collection_insert_values_from_args(call.args);
    if (call.type == "set") {
        for (auto& value : values)
            push_unique_value(items, std::move(value));
    } else {
        auto at = call.type == "stack" ? items.begin() : items.end();
        items.insert(at, std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    }
    return Value::object(call.receiver);
}

Result<Value> mutate_remove(ValueList& items, MutateCall const& call)
{
    if (call.type == "set") {
        if (call.args.empty())
            return Value::null();
        return remove_equal_value(items, call.args[0].value).value_or(Value::null());
    }
    if (call.args.empty() && call.type == "list")
        return take_last(items);
    if (call.args.empty() && (call.type == "queue" || call.type == "stack"))
        return take_first(items);
    return array_remove_range(items, call.args);
}

struct Mutator {
    std::string_view name;
    Result<Value> (*fn)(ValueList& items, MutateCall const& call);
};

constexpr Mutator MUTATORS[] = {
    { "pop", mutate_pop },
    { "removelast", mutate_pop },
    { "remove_last", mutate_pop },
    { "shift", mutate_shift },
    { "removefirst", mutate_shift },
    { "remove_first", mutate_shift },
    { "push", mutate_insert },
    { "insert", mutate_insert },
    { "append", mutate_insert },
    { "remove", mutate_remove },
    { "delete", mutate_remove },
};

}

// ==== List helpers ====

bool is_collection_object_type(std::string_view type_name)
{
    static constexpr std::string_view NAMES[] = { "set", "list", "array", "queue", "stack", "staticarray" };
    return std::any_of(std::begin(NAMES), std::end(NAMES), [&](std::string_view name) {
        return name.size() == type_name.size()
            && std::equal(name.begin(), name.end(), type_name.begin(), [](char lower, char c) {
                   return lower == (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
               });
    });
}

Value pair_value(Value first, Value second)
{
    ValueMap entries;
    entries.emplace("first", first);
    entries.emplace("name", std::move(first));
    entries.emplace("second", second);
    entries.emplace("value", std::move(second));
    return Value::map(std::move(entries));
}

ValueList collection_insert_values_from_args(EvaluatedArgs args)
{
    ValueList values;
    auto is_named = [](EvaluatedArg const& arg) { return arg.name.has_value(); };
    bool any_named = std::any_of(args.begin(), args.end(), is_named);
    if (any_named) {
        values.reserve(args.size());
        for (auto const& arg : args)
            values.push_back(arg.name ? pair_value(Value::string(*arg.name), arg.value) : arg.value);
    } else if (args.empty()) {
        values.push_back(Value::null());
    } else if (args.size() == 1) {
        values.push_back(args[0].value);
    } else {
        values.push_back(pair_value(args[0].value, args[1].value));
    }
    return values;
}

void push_unique_value(ValueList& items, Value value)
{
    for (auto const& item : items) {
        if (structurally_equal(item, value))
            return;
    }
    items.push_back(std::move(value));
}

std::optional<Value> remove_equal_value(ValueList& items, Value const& value)
{
    auto equal = [&](Value const& item) { return structurally_equal(item, value); };
    auto it = std::find_if(items.begin(), items.end(), equal);
    if (it == items.end())
        return std::nullopt;
    Value removed = std::move(*it);
    items.erase(it);
    return removed;
}

Value array_remove_range(ValueList& items, EvaluatedArgs args)
{
    size_t index = index_from_position(args.empty() ? std::nullopt : as_integer(args[0].value));
    auto count_arg = args.size() >= 2 ? as_integer(args[1].value) : std::nullopt;
    i128 count = count_arg ? std::max<i128>(*count_arg, 0) : 1;
    if (count == 0 || index >= items.size())
        return Value::null();
    size_t removed = static_cast<size_t>(std::min<i128>(count, static_cast<i128>(items.size() - index)));
    auto first = items.begin() + static_cast<ptrdiff_t>(index);
    auto last = first + static_cast<ptrdiff_t>(removed);
    if (removed == 1) {
        Value item = std::move(*first);
        items.erase(first);
        return item;
    }
    ValueList taken(std::make_move_iterator(first), std::make_move_iterator(last));
    items.erase(first, last);
    return Value::array(std::move(taken));
}

size_t array_find_position(ValueList const& items, Value const& value, i128 start)
{
    if (start < 1)
        start = 1;
    ItemMatcher matcher(value);
    for (u128 i = static_cast<u128>(start - 1); i < items.size(); ++i) {
        if (matcher.matches(items[static_cast<size_t>(i)]))
            return static_cast<size_t>(i) + 1;
    }
    return 0;
}

bool array_value_matches(Value const& item, Value const& value) { return ItemMatcher(value).matches(item); }

// ==== Functions run on the `__values` field ====

bool collection_item_truthy(Value const* items, size_t index)
{
    auto const& list = items_or_empty(items);
    return index < list.size() && list[index].is_truthy();
}

Value collection_item_value(Value const* items, size_t index)
{
    auto const& list = items_or_empty(items);
    return index < list.size() ? list[index] : Value::null();
}

size_t collection_item_count(Value const* items) { return items_or_empty(items).size(); }

std::optional<Value> collection_read_member(Value const* items, std::string_view member, EvaluatedArgs args)
{
    for (auto const& entry : READ_MEMBERS) {
        if (entry.name == member)
            return entry.fn(items_or_empty(items), args);
    }
    return std::nullopt;
}

Result<std::optional<Value>> collection_mutate(Value* items, std::string_view member, std::string_view type,
    EvaluatedArgs args, ObjectValue const& receiver)
{
    if (!items || !items->is(ValueKind::Array))
        return std::optional(Value::null());
    for (auto const& entry : MUTATORS) {
        if (entry.name == member)
            return std::optional(TRY(entry.fn(items->array_items_mut(), { type, args, receiver })));
    }
    return std::optional<Value>();
}

// ==== The same on the object ====

bool collection_object_item_truthy(ObjectValue const& object, size_t index)
{
    return object.with_field(COLLECTION_ITEMS_FIELD,
        [&](Value const* items) { return collection_item_truthy(items, index); });
}

Value collection_object_item_value(ObjectValue const& object, size_t index)
{
    return object.with_field(COLLECTION_ITEMS_FIELD,
        [&](Value const* items) { return collection_item_value(items, index); });
}

size_t collection_object_item_count(ObjectValue const& object)
{
    return object.with_field(COLLECTION_ITEMS_FIELD, [](Value const* items) { return collection_item_count(items); });
}

std::optional<Value> collection_object_read_member(ObjectValue const& object, std::string_view member,
    EvaluatedArgs args)
{
    return object.with_field(COLLECTION_ITEMS_FIELD,
        [&](Value const* items) { return collection_read_member(items, member, args); });
}

Result<std::optional<Value>> collection_object_mutate(ObjectValue const& object, std::string_view member,
    std::string_view type, EvaluatedArgs args, ResultUse use)
{
    auto answer = object.with_field_mut(COLLECTION_ITEMS_FIELD,
        [&](Value* items) { return collection_mutate(items, member, type, args, object); });
    // The lock is released here, so a removed item that held the last handle to an object
    // is destroyed outside it.
    if (use == ResultUse::Discard && !answer.is_error() && answer.value())
        return std::optional(Value());
    return answer;
}

}
