// Sequences: plain iteration, sequence and query-result objects, integer series and queries.
#include "runtime/collections/sequences.h"

#include "eval.h"
#include "runtime/args.h"
#include "runtime/builtin.h"
#include "runtime/control/captures.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/text/text_index.h"
#include "runtime/methods/user_methods.h"
#include "value_items.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tanvo {

namespace {

// An adapter may answer with another object that has an adapter, one level deeper. `adapted_items`
// lets depths 0 to 8 through and fails at 9, which ends an object that keeps answering with
// itself.
constexpr int ADAPTER_DEPTH_LIMIT = 9;
// One call builds at most this many items, so that a careless bound fails instead of
// exhausting memory.
constexpr u128 SERIES_LIMIT = u128(1) << 31;

// A lazy object keeps its whole configuration in these fields: `lazy_sequence_fields` writes them
// and `lazy_sequence_object_config` reads them back, so both must use the same names.
constexpr std::string_view LAZY_FIELD = "__lazy";
constexpr std::string_view SOURCE_FIELD = "__source";
constexpr std::string_view SKIP_FIELD = "__skip";
constexpr std::string_view TAKE_FIELD = "__take";
constexpr std::string_view WHERE_FIELD = "__where";
constexpr std::string_view SELECT_FIELD = "__select";

bool is_sequence_type(std::string_view type)
{
    return names::normalized_eq(type, "sequence") || names::normalized_eq(type, "query_result")
        || names::normalized_eq(type, "queryresult");
}

// The kinds whose `number()` is used as the id passed to `invoke_capture_two`.
bool is_capture_kind(Value const& value)
{
    return value.is(ValueKind::Capture) || value.is(ValueKind::Continuation);
}

// The end of the character that starts at `at`: its continuation bytes go with it.
size_t character_end(std::string_view text, size_t at)
{
    // Moves on by at least one byte, even from a stray continuation byte, so loops built on it
    // end. For the bytes C3 A9 starting at 0, A9 & C0 is 80, so the end is 2.
    size_t next = at + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
        ++next;
    return next;
}

ValueList string_characters(std::string_view text)
{
    ValueList characters;
    // The byte count is an upper bound for the number of characters.
    characters.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t next = character_end(text, i);
        characters.push_back(text::char_value(text.substr(i, next - i)));
        i = next;
    }
    return characters;
}

// A collection object gives its items; any other object gives one name and value pair per field.
ValueList object_items(ObjectValue const& object)
{
    return object.with_data([](ObjectData const& data) {
        ValueList items;
        if (is_collection_object_type(data.type_name)) {
            auto it = data.fields.find(COLLECTION_ITEMS_FIELD);
            if (it != data.fields.end() && it->second.is(ValueKind::Array)) {
                auto view = it->second.array_view();
                items.assign(view.begin(), view.end());
            }
            // A collection without an items array counts as empty; its fields are not shown as
            // pairs.
            return items;
        }
        items.reserve(data.fields.size());
        for (auto const& [name, value] : data.fields)
            items.push_back(pair_value(Value::string(name), value));
        return items;
    });
}

// A non-negative count from an optional argument: none when absent or not an integer.
std::optional<i128> count_reading(Value const* value)
{
    if (!value)
        return std::nullopt;
    auto number = as_integer(*value);
    if (!number)
        return std::nullopt;
    // A negative count becomes 0, not none: the difference matters for a take, where -4 keeps
    // nothing and none means no limit.
    return std::max<i128>(*number, 0);
}

// Skip is applied first and take counts what is left: 1 to 5 with skip 1 and take 2 gives 2, 3.
ValueList skip_and_take(ValueList items, i128 skip, std::optional<i128> take)
{
    if (skip > 0) {
        // Compared in 128 bits before narrowing, so a skip larger than `size_t` drops everything
        // instead of being cut to a small number.
        size_t dropped = static_cast<u128>(skip) >= items.size() ? items.size() : static_cast<size_t>(skip);
        items.erase(items.begin(), items.begin() + static_cast<ptrdiff_t>(dropped));
    }
    // The cast relies on `count_reading` having clamped the take: a negative one would turn into a
    // huge number and limit nothing.
    if (take && static_cast<u128>(*take) < items.size())
        items.resize(static_cast<size_t>(*take));
    return items;
}

// Where and select run on every source item, numbered from 1 over all of them.
Result<ValueList> filter_and_map(Runtime& rt, ValueList items, std::optional<uint64_t> where,
    std::optional<uint64_t> select)
{
    // With neither function the list goes back as it came, without a second list.
    if (!where && !select)
        return items;
    ValueList kept;
    kept.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // Numbered by place in the source, so a dropped item leaves a gap: if `where` drops b from
        // a, b, c, `select` gets c with 3.
        Value number = Value::small_integer(static_cast<i128>(i + 1));
        if (where) {
            // Gets a copy, because the item is still needed below once it is kept; from there on
            // it is moved.
            Value keep = TRY(invoke_capture_two(rt, *where, items[i], number, false));
            if (!keep.is_truthy())
                continue;
        }
        if (select)
            kept.push_back(TRY(invoke_capture_two(rt, *select, std::move(items[i]), number, false)));
        else
            kept.push_back(std::move(items[i]));
    }
    return kept;
}

Value const* source_arg(CallContext const& cx)
{
    return cx.keyword({ "items", "sequence", "values", "source" });
}

// ==== Sequence members ====

Value item_at(ValueList const& items, EvaluatedArgs args)
{
    // Positions count from 1, and anything lower reads as 1: -2, 0 and 1 give the first item, 3
    // gives the third. A position past the end or without an integer reading gives null.
    auto position = args.empty() ? std::nullopt : as_integer(args[0].value);
    if (!position)
        return Value::null();
    u128 index = *position <= 1 ? 0 : static_cast<u128>(*position - 1);
    return index < items.size() ? items[static_cast<size_t>(index)] : Value::null();
}

Result<Value> each_item(Runtime& rt, ValueList const& items, EvaluatedArgs args, Value const* block)
{
    // The block wins over arguments; without one, the first unnamed argument is the handler.
    Value const* handler = block;
    for (size_t i = 0; !handler && i < args.size(); ++i) {
        if (!args[i].name)
            handler = &args[i].value;
    }
    if (!handler)
        return TanvoError("each requires a handler");
    // An each handler is called directly with the item and its number. It gets no loop frame, so
    // an error can leave at once with nothing to undo.
    if (handler->is(ValueKind::EachHandler)) {
        for (size_t i = 0; i < items.size(); ++i)
            TRY(invoke_runtime_callback(rt, *handler, { items[i], Value::small_integer(i128(i + 1)) }));
        return Value();
    }
    if (!is_capture_kind(*handler))
        return TanvoError(fmt::format("each requires an invokable handler, got {}", handler->type_name()));
    // Not the forEach walk: `each` answers nothing, shows no pair keys and keeps one loop
    // frame for the whole walk.
    uint64_t id = handler->number();
    // Counts and values are parallel stacks: they are pushed together here and must be popped
    // together at the end, or an enclosing loop would read the wrong frame.
    rt.loops.counts.push_back(0);
    rt.loops.values.push_back(Value());
    // Errors are kept here and the loop is left by `break`, since an early return would skip the
    // two pops below.
    Result<Value> outcome = Value();
    for (size_t i = 0; i < items.size(); ++i) {
        rt.loops.counts.back() = static_cast<i128>(i + 1);
        rt.loops.values.back() = items[i];
        auto round = invoke_capture_two(rt, id, items[i], Value::small_integer(i128(i + 1)), true);
        if (round.is_error()) {
            outcome = round.release_error();
            break;
        }
        // The flag is cleared as it is read, so a request to go on to the next item is used up by
        // this loop and does not reach an outer one.
        if (std::exchange(rt.loops.next, false))
            continue;
        // An abort is cleared in the same way, but a pending return is only looked at: it has to
        // stay set for the code further out.
        if (std::exchange(rt.loops.abort, false) || rt.pending_return)
            break;
    }
    rt.loops.counts.pop_back();
    rt.loops.values.pop_back();
    return outcome;
}

constexpr std::string_view AS_ARRAY_NAMES[] = { "asarray", "toarray", "as_array", "to_array", "assequence",
    "tosequence", "as_sequence", "to_sequence" };

bool is_as_array_name(std::string_view member)
{
    return std::ranges::find(AS_ARRAY_NAMES, member) != std::end(AS_ARRAY_NAMES);
}

// Keep this list in step with the branches of `call_sequence_object_member`. A name let in here
// without a branch there falls through to the last return and answers the items as an array.
bool serves_sequence_member(std::string_view member)
{
    constexpr std::string_view NAMES[] = { "at", "get", "find", "size", "count", "first", "last", "join", "each",
        "foreach" };
    return std::ranges::find(NAMES, member) != std::end(NAMES) || is_as_array_name(member);
}

// ==== Globals ====

Result<Value> call_sequence_object(CallContext& cx, std::string type)
{
    // A named source is preferred to the first positional argument; `query` below looks the other
    // way round.
    Value const* source = source_arg(cx);
    if (!source)
        source = cx.positional(0);
    auto take = count_reading(cx.keyword({ "max", "take", "limit", "max_size" }));
    i128 skip = count_reading(cx.keyword({ "skip", "offset" })).value_or(0);
    // The source is stored unread, so nothing is iterated until someone asks for items. Without a
    // source there is nothing to defer, and an empty object is built below.
    if (source && cx.keyword_truthy({ "lazy" })) {
        LazySequenceConfig config { *source, skip, take, {}, {} };
        // Only a query result takes `where` and `select` functions; a lazy `sequence` has skip and
        // take alone.
        if (type == "query_result") {
            config.where = TRY(capture_arg(cx.args(), { "where", "filter" }));
            config.select = TRY(capture_arg(cx.args(), { "select", "map" }));
        }
        return lazy_sequence_object(cx.runtime(), std::move(type), config);
    }
    ValueList items = source ? TRY(sequence_items(cx.runtime(), *source)) : ValueList();
    return sequence_object(std::move(type), skip_and_take(std::move(items), skip, take));
}

Result<Value> make_sequence(CallContext& cx) { return call_sequence_object(cx, "sequence"); }

Result<Value> make_query_result(CallContext& cx) { return call_sequence_object(cx, "query_result"); }

Result<Value> generate_series(CallContext& cx)
{
    auto bounds = TRY(generate_series_bounds(cx.args()));
    return Value::array(TRY(series_values(bounds)));
}

Result<Value> query(CallContext& cx)
{
    Value const* source = cx.positional(0);
    if (!source)
        source = source_arg(cx);
    if (!source)
        return TanvoError("query requires a source collection");
    // The function arguments are read before the source is iterated, so a failure in them comes
    // before any item is touched.
    auto where = TRY(capture_arg(cx.args(), { "where", "filter" }));
    auto select = TRY(capture_arg(cx.args(), { "select", "map" }));
    i128 skip = count_reading(cx.keyword({ "skip", "offset" })).value_or(0);
    auto take = count_reading(cx.keyword({ "take", "limit" }));
    ValueList items = TRY(sequence_items(cx.runtime(), *source));
    // Filtering and mapping run over the whole source, and skip and take then count the survivors:
    // 1 to 6 with an even filter, skip 1 and take 1 gives 4.
    items = TRY(filter_and_map(cx.runtime(), std::move(items), where, select));
    return Value::array(skip_and_take(std::move(items), skip, take));
}

// Several spellings share one function. The three series names are also listed in `is_series_call`
// in query.cpp, which reads such a source as a range.
constexpr Builtin SEQUENCE_GLOBALS[] = {
    { "sequence", make_sequence, 0, ANY_ARGS, {}, {}, GlobalStep::PrecedesUserType },
    { "query_result", make_query_result, 0, ANY_ARGS, {}, {}, GlobalStep::PrecedesUserType },
    { "queryresult", make_query_result, 0, ANY_ARGS, {}, {}, GlobalStep::PrecedesUserType },
    { "generate_series", generate_series, 0, ANY_ARGS, {}, {}, GlobalStep::PrecedesUserType },
    { "generateseries", generate_series, 0, ANY_ARGS, {}, {}, GlobalStep::PrecedesUserType },
    { "series", generate_series, 0, ANY_ARGS, {}, {}, GlobalStep::PrecedesUserType },
    { "query", query },
    { "query_expression", query },
    { "queryexpression", query },
};
static_assert(all_normalised(SEQUENCE_GLOBALS));

}

// ==== Plain iteration ====

Result<ValueList> builtin_iterable_items(Value value)
{
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        // Nothing to iterate is an empty list here, not an error.
        return ValueList();
    case ValueKind::String:
    case ValueKind::Tag:
        return string_characters(value.text());
    case ValueKind::Bytes: {
        ValueList bytes;
        bytes.reserve(value.text().size());
        // Read as unsigned so that byte FF comes out as 255 and not as -1.
        for (unsigned char byte : value.text())
            bytes.push_back(Value::small_integer(byte));
        return bytes;
    }
    case ValueKind::Array:
        // Taken over without a copy when this is the last holder.
        if (!value.is_shared())
            return std::move(value.array_items_mut());
        // Other holders still see this array, so its items are copied and not moved.
        return value.array_items();
    case ValueKind::Map:
        return pairs_from_map(value.map_entries()).array_items();
    case ValueKind::Object:
        return object_items(value.object());
    default:
        return TanvoError(fmt::format("{} is not iterable", value.type_name()));
    }
}

namespace {

// The object's each method, called with a handler that collects every value it is given; none
// when the object has no such method.
Result<std::optional<ValueList>> items_from_each_protocol(Runtime& rt, Value const& object)
{
    if (!has_member_method_folded(rt, object, "each"))
        return std::optional<ValueList>();
    Value handler = make_each_handler(rt);
    std::vector<EvaluatedArg> args;
    // The method gets a copy of the handler; the one kept here is needed to close it and fetch
    // what it collected.
    args.push_back({ handler, std::nullopt });
    auto answer = call_user_member_method(rt, object, "each", std::move(args));
    // Closed before the answer is checked, so that it also happens when the method failed; the
    // values collected up to then are dropped with the error.
    std::vector<Value> collected = close_each_handler(handler);
    if (answer.is_error())
        return answer.release_error();
    if (!answer.value())
        return std::optional<ValueList>();
    return std::optional(std::move(collected));
}

}

SequenceCursor SequenceCursor::characters(Value text)
{
    SequenceCursor cursor;
    cursor.m_text = std::move(text);
    // Measured in bytes, not characters; `next_character` moves `m_next` by a whole character at a
    // time until it gets here.
    cursor.m_end = cursor.m_text.text().size();
    cursor.m_walks_text = true;
    return cursor;
}

// Must not be called at the end: `character_end` steps at least one byte and would move past the
// text.
Value SequenceCursor::next_character()
{
    std::string_view text = m_text.text();
    size_t at = m_next;
    m_next = character_end(text, at);
    return text::char_value(text.substr(at, m_next - at));
}

SequenceCursor SequenceCursor::shared(Value array)
{
    SequenceCursor cursor;
    auto view = array.array_view();
    // The pointer and length are read before the array is moved. `m_text`, otherwise the text
    // being walked, then holds the array so the pointer does not outlive its items.
    cursor.m_shared_items = view.data();
    cursor.m_end = view.size();
    cursor.m_text = std::move(array);
    return cursor;
}

namespace {

// The items field of a collection object, shared; none for any other object.
std::optional<Value> collection_items_value(ObjectValue const& object)
{
    return object.with_data([](ObjectData const& data) -> std::optional<Value> {
        if (!is_collection_object_type(data.type_name))
            return std::nullopt;
        auto it = data.fields.find(COLLECTION_ITEMS_FIELD);
        // Still an answer, an empty one: none would send the caller on to treat the object as
        // something other than a collection.
        if (it == data.fields.end() || !it->second.is(ValueKind::Array))
            return Value::array({});
        return it->second;
    });
}

// The items an object gives through its own members or as a sequence object; none where
// builtin_iterable_items decides.
Result<std::optional<ValueList>> adapted_items(Runtime& rt, Value const& value, int depth);

}

namespace {

// The items of an `array` object whose only field is its items array: such an object is no
// sequence object and has no lazy source, so it gives those items unless a script adapter
// member answers for it. None for any other object.
std::optional<Value> plain_array_object_items(Value const& value)
{
    return value.object().with_data([](ObjectData const& data) -> std::optional<Value> {
        // One field is enough to rule out a lazy object, which has at least its lazy mark and its
        // source.
        if (data.collection_tag != ARRAY_COLLECTION_TAG || data.fields.size() != 1)
            return std::nullopt;
        Value const* items = collection_data_items(data);
        if (!items || !items->is(ValueKind::Array))
            return std::nullopt;
        return *items;
    });
}

}

// Goes from the cheapest road to the most general: text, shared arrays, other plain values, simple
// array objects, then objects with adapters or a lazy source, collections, and last an object's
// fields as pairs.
Result<SequenceCursor> sequence_cursor(Runtime& rt, Value value)
{
    if (value.is_text())
        return SequenceCursor::characters(std::move(value));
    // A shared array is walked where it lies rather than copied; one held alone is taken over.
    if (value.is(ValueKind::Array) && value.is_shared())
        return SequenceCursor::shared(std::move(value));
    if (!value.is(ValueKind::Object))
        return SequenceCursor(TRY(builtin_iterable_items(std::move(value))));
    // The member lookup comes second, so it is made only for objects that could take the short
    // road. A script's own adapter still has to win over the stored items.
    if (auto items = plain_array_object_items(value); items && !has_sequence_adapter_member(rt, value))
        return SequenceCursor::shared(std::move(*items));
    // Must precede the collection case: a lazy object may have a collection type, and its items
    // come from its source, not from an items field.
    if (auto items = TRY(adapted_items(rt, value, 0)))
        return SequenceCursor(std::move(*items));
    // The general call below would give the same items, but as a copy.
    if (auto items = collection_items_value(value.object()))
        return SequenceCursor::shared(std::move(*items));
    return SequenceCursor(TRY(builtin_iterable_items(std::move(value))));
}

// Leaves the caller's value as it was: passing it on by value makes a second holder, so an array's
// items are copied and not taken.
Result<ValueList> sequence_items(Runtime& rt, Value const& value, int depth)
{
    if (auto items = TRY(adapted_items(rt, value, depth)))
        return std::move(*items);
    return builtin_iterable_items(value);
}

namespace {

Result<std::optional<ValueList>> adapted_items(Runtime& rt, Value const& value, int depth)
{
    // Checked before any script method is called, so a chain of adapters ends in an error and not
    // in endless recursion.
    if (depth >= ADAPTER_DEPTH_LIMIT)
        return TanvoError("sequence adapter protocol exceeded bounded depth");
    if (!value.is(ValueKind::Object))
        return std::optional<ValueList>();
    // Comes before the adapter members, so a sequence object is read from its own fields even if
    // it has such a method.
    if (auto items = TRY(sequence_from_sequence_object(rt, value)))
        return items;
    // Every loop over an object asks these, so they are written folded; most objects have none
    // of them, which one look at the receiver's members tells.
    static constexpr std::pair<std::string_view, std::string_view> ADAPTERS[] = {
        { "asSequence", "assequence" }, { "asArray", "asarray" }, { "each", "each" }
    };
    if (!has_sequence_adapter_member(rt, value))
        return std::optional<ValueList>();
    // The first method that can be called without arguments decides, in the order of the table.
    // One that needs arguments is passed over.
    for (auto [method, folded] : ADAPTERS) {
        if (!has_zero_arg_member_method_folded(rt, value, folded))
            continue;
        std::vector<EvaluatedArg> none;
        std::optional<Value> block;
        auto invocation = TRY(call_user_member_method_with_access(rt, value, method, none, true, std::nullopt, block));
        if (!invocation)
            return TanvoError(fmt::format("{} is not available as a sequence adapter", method));
        // The answer goes through the full reading again, one level deeper, so an adapter may
        // return an array, a text or another object with an adapter.
        return std::optional(TRY(sequence_items(rt, invocation->value, depth + 1)));
    }
    // Left for an `each` that wants a handler: it is run with a collecting one. Its form without
    // arguments was tried above, where the answer itself is the sequence.
    return items_from_each_protocol(rt, value);
}

}

namespace {

// A spread array is taken over rather than copied when nobody else holds it. Only collections
// spread into their items; any other value, a text included, is one argument.
Result<ValueList> spread_items(Runtime& rt, Value value)
{
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return ValueList();
    case ValueKind::Object:
        // Any object is spread, not only collections: one without items or adapters gives its
        // fields as pairs, which may then name arguments.
        return sequence_items(rt, value);
    case ValueKind::Array:
    case ValueKind::Map:
        return builtin_iterable_items(std::move(value));
    // Here spreading differs from iterating: the text "ab" is one argument, though a loop over it
    // sees two characters.
    default: {
        ValueList one;
        one.push_back(std::move(value));
        return one;
    }
    }
}

}

Result<void> spread_into_args(Runtime& rt, Value value, args::ArgValues& args)
{
    ValueList items = TRY(spread_items(rt, std::move(value)));
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is(ValueKind::Map))
            continue;  // only a pair can name an argument
        // Names go in before the items, because `args.size()` must still be the old count: with 2
        // arguments present, item 0 will be argument 2. After `add_spread` the sum would point too
        // far.
        if (auto name = take_spread_keyword(items[i]))
            args.add_name(args.size() + i, std::move(*name));
    }
    args.add_spread(std::move(items));
    return {};
}

// ==== Sequence objects ====

Value sequence_object(std::string type_name, ValueList items)
{
    // The single items field is what `sequence_object_values` looks for, and what marks the object
    // as already read, unlike a lazy one.
    ValueMap fields;
    fields.emplace(std::string(COLLECTION_ITEMS_FIELD), Value::array(std::move(items)));
    return Value::object(ObjectValue::make(std::move(type_name), {}, {}, std::move(fields)));
}

// None for a lazy sequence object, which is built without an items field;
// `sequence_from_sequence_object` then goes on to read its configuration. The items returned are a
// copy.
std::optional<ValueList> sequence_object_values(Value const& value)
{
    if (!value.is(ValueKind::Object))
        return std::nullopt;
    return value.object().with_data([](ObjectData const& data) -> std::optional<ValueList> {
        if (!is_sequence_type(data.type_name))
            return std::nullopt;
        auto it = data.fields.find(COLLECTION_ITEMS_FIELD);
        if (it == data.fields.end() || !it->second.is(ValueKind::Array))
            return std::nullopt;
        return it->second.array_items();
    });
}

namespace {

// `where` and `select` are used only if the configuration has the matching id, so callers pass an
// empty value for a missing one. A missing take is stored as null, whereas a missing function
// leaves no field.
Value lazy_sequence_fields(std::string type_name, LazySequenceConfig const& config, Value where, Value select)
{
    ValueMap fields;
    fields.emplace(LAZY_FIELD, Value::boolean(true));
    fields.emplace(SOURCE_FIELD, config.source);
    fields.emplace(SKIP_FIELD, Value::small_integer(config.skip));
    fields.emplace(TAKE_FIELD, config.take ? Value::small_integer(*config.take) : Value::null());
    if (config.where)
        fields.emplace(WHERE_FIELD, std::move(where));
    if (config.select)
        fields.emplace(SELECT_FIELD, std::move(select));
    return Value::object(ObjectValue::make(std::move(type_name), {}, {}, std::move(fields)));
}

}

Value lazy_sequence_object(Runtime const& rt, std::string type_name, LazySequenceConfig const& config)
{
    return lazy_sequence_fields(std::move(type_name), config, config.where ? capture_value(rt, *config.where) : Value(),
        config.select ? capture_value(rt, *config.select) : Value());
}

// For callers without a runtime: the function values are made from their ids alone.
Value lazy_sequence_object(std::string type_name, LazySequenceConfig const& config)
{
    return lazy_sequence_fields(std::move(type_name), config, config.where ? Value::capture(*config.where) : Value(),
        config.select ? Value::capture(*config.select) : Value());
}

std::optional<LazySequenceConfig> lazy_sequence_object_config(Value const& value)
{
    if (!value.is(ValueKind::Object))
        return std::nullopt;
    return value.object().with_data([](ObjectData const& data) -> std::optional<LazySequenceConfig> {
        // Collection types are accepted as well, so a collection object that carries the lazy
        // fields is read from its source.
        if (!is_sequence_type(data.type_name) && !is_collection_object_type(data.type_name))
            return std::nullopt;
        auto field = [&](std::string_view name) -> Value const* {
            auto it = data.fields.find(name);
            return it == data.fields.end() ? nullptr : &it->second;
        };
        // Most objects asked are not lazy: their source is not looked for.
        Value const* lazy = field(LAZY_FIELD);
        if (!lazy || !lazy->is_truthy())
            return std::nullopt;
        Value const* source = field(SOURCE_FIELD);
        if (!source)
            return std::nullopt;
        LazySequenceConfig config { *source, 0, {}, {}, {} };
        if (Value const* skip = field(SKIP_FIELD)) {
            auto number = as_integer(*skip);
            // Read as leniently as an argument: a negative or non-integer skip counts as 0.
            config.skip = number && *number > 0 ? *number : 0;
        }
        config.take = count_reading(field(TAKE_FIELD));
        for (auto [name, target] : { std::pair { WHERE_FIELD, &config.where }, { SELECT_FIELD, &config.select } }) {
            Value const* capture = field(name);
            // A field that holds anything other than a function is ignored, and the sequence is
            // read as if it had none.
            if (capture && is_capture_kind(*capture))
                *target = capture->number();
        }
        return config;
    });
}

// Tries the stored items first, then a lazy configuration; none means the value is no sequence
// object.
Result<std::optional<ValueList>> sequence_from_sequence_object(Runtime& rt, Value const& value)
{
    if (auto items = sequence_object_values(value))
        return items;
    auto config = lazy_sequence_object_config(value);
    if (!config)
        return std::optional<ValueList>();
    // Nothing is written back to the object, so each reading of a lazy sequence walks its source
    // and runs its functions again.
    ValueList items = TRY(sequence_items(rt, config->source));
    items = TRY(filter_and_map(rt, std::move(items), config->where, config->select));
    return std::optional(skip_and_take(std::move(items), config->skip, config->take));
}

std::optional<Result<Value>> call_sequence_object_member(Runtime& rt, Value const& receiver, std::string_view member,
    EvaluatedArgs args, Value const* block)
{
    // The name is checked before the items are read, because reading a lazy sequence can run
    // script functions. None tells the caller that this member is not answered here.
    if (!serves_sequence_member(member))
        return std::nullopt;
    // The whole sequence is read whichever member is asked for: `first` or `count` on a lazy one
    // still goes through its full source.
    auto read = sequence_from_sequence_object(rt, receiver);
    if (read.is_error())
        return Result<Value>(read.release_error());
    if (!read.value())
        return std::nullopt;
    ValueList items = std::move(*read.release_value());
    if (member == "at" || member == "get" || member == "find")
        return Result<Value>(item_at(items, args));
    if (member == "size" || member == "count")
        return Result<Value>(Value::small_integer(static_cast<i128>(items.size())));
    if (member == "first" || member == "last") {
        if (items.empty())
            return Result<Value>(Value::null());
        return Result<Value>(member == "first" ? items.front() : items.back());
    }
    if (member == "join")
        return Result<Value>(Value::string(render_values_join(items, args.empty() ? "" : render(args[0].value))));
    if (member == "each" || member == "foreach")
        return each_item(rt, items, args, block);
    // What is left are the array and sequence conversion names, which all answer a plain array.
    return Result<Value>(Value::array(std::move(items)));
}

// ==== Series ====

Result<SeriesBounds> generate_series_bounds(EvaluatedArgs args)
{
    // Slots for start, end and step, filled by unnamed arguments in order; a fourth is ignored. A
    // keyword wins over its slot but does not shift the others: a named start with one unnamed
    // value leaves the end missing, which is an error.
    Value const* positional[3] = {};
    size_t positional_count = 0;
    auto keyword = [&](std::string_view a, std::string_view b) -> Value const* {
        for (auto const& arg : args) {
            if (arg.name && (*arg.name == a || *arg.name == b))
                return &arg.value;
        }
        return nullptr;
    };
    for (auto const& arg : args) {
        if (!arg.name && positional_count < 3)
            positional[positional_count++] = &arg.value;
    }
    auto reading = [](Value const* value) { return value ? as_integer(*value) : std::nullopt; };
    Value const* start_arg = keyword("start", "from");
    Value const* end_arg = keyword("end", "to");
    Value const* step_arg = keyword("step", "by");
    // A start that is absent or has no integer reading is 1; the end has no such fallback.
    i128 start = reading(start_arg ? start_arg : positional[0]).value_or(1);
    auto end = reading(end_arg ? end_arg : positional[1]);
    if (!end)
        return TanvoError("generate_series requires an end value");
    // Without a step the walk goes towards the end: 1 to 5 uses 1, 5 to 1 uses -1.
    auto step = reading(step_arg ? step_arg : positional[2]).value_or(*end < start ? -1 : 1);
    if (step == 0)
        return TanvoError("generate_series -by cannot be zero");
    // The sign follows the direction; the minimum 128-bit step has no positive counterpart.
    i128 magnitude = step == std::numeric_limits<i128>::min() ? std::numeric_limits<i128>::max() : (step < 0 ? -step : step);
    // 1 to 10 by -3 becomes a step of 3, and 10 to 1 by 3 becomes -3. With equal ends the sign
    // stays as given, and either way the series has one value.
    if (start < *end && step < 0)
        step = magnitude;
    else if (*end < start)
        step = step > 0 ? -step : step;
    return SeriesBounds { start, *end, step };
}

Result<ValueList> series_values(SeriesBounds const& bounds)
{
    auto [start, end, step] = bounds;
    // Subtracted as unsigned, since the distance between two 128-bit integers may not fit the
    // signed type: from the minimum to the maximum it is 2^128 - 1.
    u128 span = step > 0 ? (end >= start ? static_cast<u128>(end) - static_cast<u128>(start) : 0)
                         : (start >= end ? static_cast<u128>(start) - static_cast<u128>(end) : 0);
    bool empty = step > 0 ? start > end : start < end;
    // Negated as unsigned for the same reason: the minimum step has no positive signed form.
    u128 magnitude = step > 0 ? static_cast<u128>(step) : u128(0) - static_cast<u128>(step);
    // The division rounds down and the start adds one: 1 to 10 by 3 is 9 / 3 + 1 = 4 values (1, 4,
    // 7, 10), and 1 to 9 by 3 is 8 / 3 + 1 = 3 (1, 4, 7).
    u128 count = empty ? 0 : span / magnitude + 1;
    // The limit is tested first, so the count is small enough to be narrowed to 64 bits for the
    // second test. Both come before the list is allocated.
    if (count > SERIES_LIMIT || list_result_too_large(uint64_t(count)))
        return TanvoError("generate_series result is too large");
    ValueList values(static_cast<size_t>(count));
    i128 current = start;
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = Value::small_integer(current);
        // No step after the last value, since an end near the edge of the integer range would make
        // it overflow.
        if (i + 1 < values.size())
            current += step;  // stays within [start, end], so it cannot overflow
    }
    return values;
}

std::span<Builtin const> sequence_globals() { return SEQUENCE_GLOBALS; }

}
