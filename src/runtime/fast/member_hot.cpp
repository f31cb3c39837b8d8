// The frequent member calls answered without the member router: sizes and elements directly,
// the other frequent pairs by calling the router's own row for the kind.
#include "runtime/fast/member_hot.h"

#include "eval.h"

#include "ast.h"
#include "modules.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/hot_checks.h"
#include "runtime/collections/member_collection_internal.h"
#include "runtime/member_router.h"
#include "runtime/names.h"
#include "runtime/objects/type_system.h"
#include "runtime/state.h"
#include "runtime/text/text.h"
#include "runtime/text/text_index.h"
#include "runtime/methods/user_methods.h"
#include "value_items.h"
#include "value_text_hash.h"

#include <algorithm>

namespace tanvo {

namespace {


bool is_size_name(std::string_view name) { return name == "size" || name == "length" || name == "count"; }
bool is_element_name(std::string_view name) { return name == "get" || name == "at"; }

template<size_t N>
bool listed(std::string_view const (&list)[N], std::string_view name)
{
    return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The members whose rows the router reaches for these kinds with no earlier stage able to
// answer: none is a module-gated name, nor run or invoke.
constexpr std::string_view TEXT_ROWS[] = { "lower", "lowercase", "upper", "uppercase", "bytes", "asbytes", "as_bytes",
    "encodebytes", "find", "contains", "sub", "substring", "replace", "split", "at", "get" };
constexpr std::string_view BYTES_ROWS[] = { "asstring", "as_string" };
constexpr std::string_view ARRAY_ROWS[] = { "count", "find", "contains", "join", "position", "findposition",
    "indexof" };
constexpr std::string_view MAP_ROWS[] = { "contains" };
constexpr std::string_view COLLECTION_OBJECT_READS[] = { "size", "length", "count", "at", "get", "find", "contains",
    "join", "position", "findposition", "indexof" };

bool routes_to_row(ValueKind kind, std::string_view name)
{
    switch (kind) {
    case ValueKind::String:
    case ValueKind::Tag: return listed(TEXT_ROWS, name);
    case ValueKind::Bytes: return listed(BYTES_ROWS, name);
    case ValueKind::Array: return listed(ARRAY_ROWS, name);
    case ValueKind::Map: return listed(MAP_ROWS, name);
    default: return false;
    }
}


// The element members of arrays and maps, which the collection rows answer the same way.
std::optional<Value> hot_element(Value const& receiver, std::string_view name, EvaluatedArgs args)
{
    if (receiver.is(ValueKind::Array) && is_element_name(name)) {
        auto position = args.empty() ? std::nullopt : as_integer(args[0].value);
        if (!position)
            return Value::null();
        auto items = receiver.array_view();
        size_t index = runtime::collection::index_from_position(*position);
        return index < items.size() ? items[index] : Value::null();
    }
    if (receiver.is(ValueKind::Map) && (is_element_name(name) || name == "find")) {
        if (args.empty())
            return Value::null();
        Value const* found = map_key_lookup(receiver, args[0].value);
        return found ? *found : Value::null();
    }
    // The row a map's `contains` reaches asks for the rendered key.
    if (receiver.is(ValueKind::Map) && name == "contains" && !args.empty())
        return Value::boolean(text::map_has_rendered_key(receiver, args[0].value));
    return std::nullopt;
}

// A collection object reads its items where they lie, as the collection stage does; a queue or
// stack answers `get` without a position by taking its front.
std::optional<Result<Value>> call_hot_collection_object_member(Value const& receiver, std::string_view name,
    EvaluatedArgs args)
{
    if (!listed(COLLECTION_OBJECT_READS, name))
        return std::nullopt;
    auto answer = collection_object_hot_member(receiver.object(), name, args);
    if (!answer)
        return std::nullopt;
    return Result<Value>(std::move(*answer));
}

std::optional<i128> object_size_i128(ObjectValue const& object)
{
    auto size = ::tanvo::collection_object_size(object);
    return size ? std::optional<i128>(i128(*size)) : std::nullopt;
}

// The element rows: arrays, and collection objects whose items the router reads as an array's.
bool is_array_object(Value const& receiver)
{
    return receiver.is(ValueKind::Object) && receiver.with_object([](ObjectValue const& object) {
        return object.with_data([](ObjectData const& data) { return data.collection_tag == ARRAY_COLLECTION_TAG; });
    });
}

// The router answers `at` and `get` with one row, but a script may define either of them alone.
// Without any script member method there is nothing to look up: asked here, before the call.
bool element_unshadowed(Runtime& rt, Value const& receiver)
{
    return rt.methods.members.empty() || element_members_unshadowed(rt, receiver);
}

bool element_receiver(Runtime& rt, Value const& receiver)
{
    if (!fast_paths_on(rt))
        return false;
    if (!receiver.is(ValueKind::Array) && !is_array_object(receiver))
        return false;
    return element_unshadowed(rt, receiver);
}

// `self` may name the receiver of a running method, which the member call treats apart.
// Asked on every element read: most names part from "self" at their length or first letter.
bool plain_variable(ast::Variable const& variable)
{
    std::string_view name = variable.name;
    if (name.size() != 4 || (name[0] | 0x20) != 's')
        return true;
    return !names::normalized_eq(name, "self");
}

enum class Judged : uint8_t { Later, Declined, Read };

// The item at `at` of an `array` object local to its thread and carrying no traits, null past the
// end, while the look-up cache knows that no script member takes element reads of such objects:
// read where it lies without a guard, as nothing runs meanwhile. False for any other receiver,
// which is read the guarded way.
[[gnu::always_inline]] inline bool unguarded_array_item(Runtime& rt, Value const& receiver, size_t at,
    Value const*& item)
{
    if (!receiver.is(ValueKind::Object))
        return false;
    auto const& lookups = rt.registry.lookups;
    bool current = lookups.method_generation == rt.registry.method_generation
        && lookups.shape_generation == rt.registry.shape_generation;
    if (!rt.methods.members.empty() && (!current || lookups.element_shadowing[2] != 1))
        return false;
    ObjectData const* data = receiver.unguarded_object_data(false);
    if (!data || data->collection_tag != ARRAY_COLLECTION_TAG || !data->traits.empty())
        return false;
    Value const* items = collection_data_items(*data);
    auto view = items && items->is(ValueKind::Array) ? items->array_view() : std::span<Value const>();
    item = at < view.size() ? &view[at] : nullptr;
    return true;
}

// An element read of an `array` object carrying no traits, its kind, traits and items seen under
// one look at its data once the shadowing of such objects' element members is known: `read` of
// the items into `out`; Declined for another kind of object, as element_receiver judges it;
// Later where element_receiver's own steps judge.
template<typename Out, typename Read>
Judged read_plain_array_object(Runtime& rt, Value const& receiver, Out& out, Read&& read)
{
    uint8_t known = rt.methods.members.empty() ? 1 : array_object_element_shadowing(rt);
    if (!known)
        return Judged::Later;
    return receiver.with_object([&](ObjectValue const& object) {
        return object.with_data([&](ObjectData const& data) {
            if (data.collection_tag != ARRAY_COLLECTION_TAG)
                return Judged::Declined;
            if (!data.traits.empty())
                return Judged::Later;
            if (known != 1)
                return Judged::Declined;
            out = read(collection_data_items(data));
            return Judged::Read;
        });
    });
}

}

bool hot_builtin_member_unshadowed(Runtime& rt, Value const& receiver, std::string_view name)
{
    return rt.methods.members.empty() || !has_member_method_folded(rt, receiver, name);
}

std::optional<i128> hot_size_member_i128(Value const& receiver, std::string_view name)
{
    if (!is_size_name(name))
        return std::nullopt;
    switch (receiver.kind()) {
    case ValueKind::String:
    case ValueKind::Tag: return i128(text::value_char_count(receiver));
    case ValueKind::Bytes: return i128(receiver.text().size());
    case ValueKind::Array: return i128(receiver.array_size());
    // A tagged map (an upload, a file) may answer size itself: the general path asks its owner.
    case ValueKind::Map:
        if (receiver.map_find("__type"))
            return std::nullopt;
        return i128(map_entry_count(receiver));
    case ValueKind::Object: return object_size_i128(receiver.object());
    default: return std::nullopt;
    }
}

std::optional<i128> call_variable_hot_size_i128(Runtime const& rt, ast::Variable const& variable, std::string_view name)
{
    // Judging which script member method could take the call needs the general look-up.
    if (!rt.methods.members.empty() || !fast_paths_on(rt) || !plain_variable(variable))
        return std::nullopt;
    Value const* value = read_variable_in_place(rt, variable);
    return value ? hot_size_member_i128(*value, name) : std::nullopt;
}

std::optional<Value> hot_get_member_value(Runtime& rt, Value const& receiver, i128 index)
{
    if (receiver.is(ValueKind::String)) {
        if (!fast_paths_on(rt) || !element_unshadowed(rt, receiver))
            return std::nullopt;
        // The collection row's answer for a text: its character, null past either end.
        return text::char_value_at(receiver, runtime::collection::index_from_position(index));
    }
    size_t at = runtime::collection::index_from_position(index);
    if (receiver.is(ValueKind::Object) && fast_paths_on(rt)) {
        if (Value const* item = nullptr; unguarded_array_item(rt, receiver, at, item))
            return item ? *item : Value::null();
        Value out;
        switch (read_plain_array_object(rt, receiver, out, [&](Value const* items) { return collection_item_value(items, at); })) {
        case Judged::Read: return out;
        case Judged::Declined: return std::nullopt;
        case Judged::Later: break;
        }
    }
    if (!element_receiver(rt, receiver))
        return std::nullopt;
    if (receiver.is(ValueKind::Array)) {
        auto items = receiver.array_view();
        return at < items.size() ? items[at] : Value::null();
    }
    return collection_object_item_value(receiver.object(), at);
}

std::optional<bool> hot_get_member_truthy(Runtime& rt, Value const& receiver, i128 index)
{
    size_t at = runtime::collection::index_from_position(index);
    if (receiver.is(ValueKind::Object) && fast_paths_on(rt)) {
        bool out = false;
        switch (read_plain_array_object(rt, receiver, out, [&](Value const* items) { return collection_item_truthy(items, at); })) {
        case Judged::Read: return out;
        case Judged::Declined: return std::nullopt;
        case Judged::Later: break;
        }
    }
    if (!element_receiver(rt, receiver))
        return std::nullopt;
    if (receiver.is(ValueKind::Array)) {
        auto items = receiver.array_view();
        return at < items.size() && items[at].is_truthy();
    }
    return collection_object_item_truthy(receiver.object(), at);
}

std::optional<Value> call_variable_hot_get_member(Runtime& rt, ast::Variable const& variable, std::string_view name,
    std::span<ast::Argument const> args)
{
    if (!is_element_name(name) || args.size() != 1 || args[0].name || !plain_variable(variable))
        return std::nullopt;
    auto index = eval_i128_expr(rt, args[0].value);
    if (!index)
        return std::nullopt;
    Value const* value = read_variable_in_place(rt, variable);
    return value ? hot_get_member_value(rt, *value, *index) : std::nullopt;
}

namespace {

// The receiver's variable of an element read the hits take, else null.
[[gnu::always_inline]] inline ast::Variable const* element_read_variable(Runtime const& rt, ast::TargetCall const& call)
{
    if (!fast_paths_on(rt) || rt.pending_return || rt.pending_yield)
        return nullptr;
    // A receiver written bare, or under the one span the parser gives it, is found without the
    // call that unwraps it.
    auto const* variable = call.target->get_if<ast::Variable>();
    if (!variable) {
        auto const* spanned = call.target->get_if<ast::Spanned>();
        variable = spanned && spanned->expr ? spanned->expr->get_if<ast::Variable>() : nullptr;
        if (!variable)
            variable = call.target->unwrapped().get_if<ast::Variable>();
    }
    if (!variable || call.args.size() != 1 || !plain_variable(*variable))
        return nullptr;
    return variable;
}

// A receiver no slot holds: a thread variable at the entry the table remembers for the node, as
// its search by name asks first, else where that search finds it.
Value const* thread_or_named_receiver(Runtime& rt, ast::Variable const& variable)
{
    if (variable.scope == ast::VarScope::Thread) {
        if (auto const* entry = rt.thread_vars.find_at(&variable, variable.key.get(variable.name)))
            return &entry->second;
    }
    return read_variable_in_place(rt, variable);
}

// An element read of the receiver found; `unasked`: no slot held it, so unguarded_array_item
// was not asked of it yet.
[[gnu::always_inline]] inline bool element_read_found(Runtime& rt, Value const& found, bool unasked, i128 index, Value& dst)
{
    Value const* receiver = &found;
    size_t at = runtime::collection::index_from_position(index);
    if (unasked) {
        if (Value const* item = nullptr; unguarded_array_item(rt, *receiver, at, item)) {
            dst = item ? *item : Value::null();
            return true;
        }
    }
    // A text's character as hot_get_member_value reads it, put straight into `dst`; the fast
    // paths were asked on the way in.
    if (receiver->is(ValueKind::String)) {
        if (!element_unshadowed(rt, *receiver))
            return false;
        text::put_char_value_at(*receiver, at, dst);
        return true;
    }
    auto element = hot_get_member_value(rt, *receiver, index);
    if (!element)
        return false;
    dst = std::move(*element);
    return true;
}

// A read that unguarded_array_item declined, its receiver found already (null where the frames
// were asked and no slot held it); out of line, so that a hit saves few registers.
[[gnu::noinline]] bool element_read_rest(Runtime& rt, ast::Variable const& variable, NamedSlot const* slot, i128 index,
    Value& dst)
{
    Value const* receiver = slot ? &slot->value : thread_or_named_receiver(rt, variable);
    if (!receiver)
        return false;
    return element_read_found(rt, *receiver, !slot, index, dst);
}

// `slot`: where read_variable_in_place's steps found the receiver, the innermost frame asked once.
[[gnu::always_inline]] inline bool element_read_from(Runtime& rt, ast::Variable const& variable, NamedSlot const* slot,
    i128 index, Value& dst)
{
    if (slot) [[likely]] {
        size_t at = runtime::collection::index_from_position(index);
        if (Value const* item = nullptr; unguarded_array_item(rt, slot->value, at, item)) {
            // A register without a counted value has nothing to let go.
            if (!Value::is_heap_kind(dst.kind()))
                new (&dst) Value(item ? *item : Value::null());
            else
                dst = item ? *item : Value::null();
            return true;
        }
        // A text's character as hot_get_member_value reads it, put straight into `dst`; the fast
        // paths were asked on the way in.
        if (slot->value.is(ValueKind::String)) {
            if (!element_unshadowed(rt, slot->value))
                return false;
            text::put_char_value_at(slot->value, at, dst);
            return true;
        }
    }
    return element_read_rest(rt, variable, slot, index, dst);
}

[[gnu::always_inline]] inline bool element_read_of(Runtime& rt, ast::Variable const& variable, i128 index, Value& dst)
{
    return element_read_from(rt, variable, slot_by_number(rt, variable), index, dst);
}

}

[[gnu::flatten]] bool element_read_hit(Runtime& rt, ast::TargetCall const& call, Value& dst)
{
    auto const* variable = element_read_variable(rt, call);
    if (!variable)
        return false;
    auto index = eval_i128_expr(rt, call.args[0].value);
    return index && element_read_of(rt, *variable, *index, dst);
}

[[gnu::flatten]] bool element_read_hit_at(Runtime& rt, ast::TargetCall const& call, i128 index, Value& dst)
{
    auto const* variable = element_read_variable(rt, call);
    return variable && element_read_of(rt, *variable, index, dst);
}

ast::Variable const* element_read_receiver(ast::TargetCall const& call)
{
    auto const* variable = call.target->unwrapped().get_if<ast::Variable>();
    return variable && call.args.size() == 1 && plain_variable(*variable) ? variable : nullptr;
}

namespace {

[[gnu::noinline, gnu::flatten]] bool element_read_on_slots(Runtime& rt, ast::Variable const& receiver, i128 index,
    Value& dst)
{
    return element_read_of(rt, receiver, index, dst);
}

// A text receiver's character, as element_read_from reads it at a slot.
[[gnu::always_inline]] inline bool element_read_char(Runtime& rt, Value const& text, i128 index, Value& dst)
{
    if (!element_unshadowed(rt, text))
        return false;
    text::put_char_value_at(text, runtime::collection::index_from_position(index), dst);
    return true;
}

[[gnu::noinline, gnu::flatten]] bool element_read_at_slot(Runtime& rt, ast::Variable const& receiver, NamedSlot const& slot,
    i128 index, Value& dst)
{
    return element_read_from(rt, receiver, &slot, index, dst);
}

// The receiver's slot where slot_by_number finds it without a call: in the innermost frame, or,
// where that frame's bits rule the name out (a body's array read in a round that declared names
// of its own), at its slots in the first frame under it whose bits allow it, that frame not asked.
// Null where the full steps must decide; they ask again from the start.
[[gnu::always_inline]] inline NamedSlot const* element_receiver_near(Runtime const& rt, ast::Variable const& variable)
{
    size_t at = rt.scopes.size();
    uint64_t bit = at < 2 ? 0 : variable.under_bit;
    if (bit == 0 || variable.scope == ast::VarScope::Thread)
        return innermost_numbered_slot(rt, variable);
    // innermost_named_frame's choice; a frame whose bits rule the name out holds it at no slot.
    ScopeFrame* frame = rt.scopes[--at].get();
    if (frame->slot_count() == 0)
        frame = rt.scopes[--at].get();
    if (at == 0 || frame->may_hold(bit))
        return numbered_slot_in(*frame, variable);
    // slot_past_innermost's walk, without its search.
    do
        frame = rt.scopes[--at].get();
    while (!frame->may_hold(bit) && at != 0);
    if (!frame->may_hold(bit))
        return nullptr;
    if (variable.local_slot) {
        NamedSlot const* slot = frame->slot_at(*variable.local_slot);
        if (slot && names::same_bytes(slot->name, variable.name))
            return slot;
    }
    NamedSlot const* slot = frame->slot_at(variable.outer_slot);
    return slot && names::same_bytes(slot->name, variable.name) ? slot : nullptr;
}

}

// The frequent read, an `array` object's item at a slot found without a call, kept apart from
// the other steps, which run out of line, so that it saves few registers.
[[gnu::flatten]] bool element_read_hit_on(Runtime& rt, ast::Variable const& receiver, i128 index, Value& dst)
{
    if (!fast_paths_on(rt) || rt.pending_return || rt.pending_yield)
        return false;
    NamedSlot const* slot = element_receiver_near(rt, receiver);
    if (!slot)
        return element_read_on_slots(rt, receiver, index, dst);
    if (!slot->value.is(ValueKind::Object)) [[unlikely]] {
        if (slot->value.is(ValueKind::String))
            return element_read_char(rt, slot->value, index, dst);
        return element_read_at_slot(rt, receiver, *slot, index, dst);
    }
    if (Value::is_heap_kind(dst.kind()))
        return element_read_at_slot(rt, receiver, *slot, index, dst);
    auto const& lookups = rt.registry.lookups;
    bool current = lookups.method_generation == rt.registry.method_generation
        && lookups.shape_generation == rt.registry.shape_generation;
    if (!rt.methods.members.empty() && (!current || lookups.element_shadowing[2] != 1))
        return element_read_at_slot(rt, receiver, *slot, index, dst);
    ObjectData const* data = slot->value.unguarded_object_data(false);
    if (!data || data->collection_tag != ARRAY_COLLECTION_TAG || !data->traits.empty() || data->fields.empty())
        return element_read_at_slot(rt, receiver, *slot, index, dst);
    auto first = data->fields.begin();
    std::string const& name = first->first;
    Value const& items = first->second;
    if (name.size() != COLLECTION_ITEMS_FIELD.size()
        || std::memcmp(name.data(), COLLECTION_ITEMS_FIELD.data(), COLLECTION_ITEMS_FIELD.size()) != 0
        || !items.is(ValueKind::Array))
        return element_read_at_slot(rt, receiver, *slot, index, dst);
    auto view = items.array_view();
    size_t at = runtime::collection::index_from_position(index);
    new (&dst) Value(at < view.size() ? view[at] : Value::null());
    return true;
}

[[gnu::flatten]] bool element_read_hit_in(Runtime& rt, ast::Variable const& receiver, NamedSlot const* slot, i128 index,
    Value& dst)
{
    if (!fast_paths_on(rt) || rt.pending_return || rt.pending_yield)
        return false;
    return element_read_from(rt, receiver, slot, index, dst);
}

[[gnu::flatten]] bool element_read_hit_found(Runtime& rt, Value const& receiver, i128 index, Value& dst)
{
    if (!fast_paths_on(rt) || rt.pending_return || rt.pending_yield)
        return false;
    return element_read_found(rt, receiver, true, index, dst);
}

bool element_read_hit_stepped(Runtime& rt, ast::Variable const& receiver, std::span<BinaryOperator const> ops,
    std::span<int64_t const> literals, ast::Expr const& index, Value& dst)
{
    // The narrow pass declines under a script's `loop_count` or operator, and widens past 64 bits
    // or at a zero divisor: the evaluator then reads the index from its start, which changes nothing.
    auto const& known = rt.loops.count_definition;
    bool script_count = known.generation == rt.registry.method_generation ? known.defined : loop_count_defined_by_script(rt);
    int64_t position = 0;
    bool narrow = !script_count && !rt.registry.has_operator_members
        && fits_64(rt.loops.counts.empty() ? i128(0) : rt.loops.counts.back(), position);
    for (size_t i = 0; narrow && i < ops.size(); ++i)
        narrow = narrow_arithmetic(ops[i], position, literals[i], position);
    return narrow ? element_read_hit_on(rt, receiver, i128(position), dst) : element_read_hit_on(rt, receiver, index, dst);
}

[[gnu::flatten]] bool element_read_hit_on(Runtime& rt, ast::Variable const& receiver, ast::Expr const& index, Value& dst)
{
    if (!fast_paths_on(rt) || rt.pending_return || rt.pending_yield)
        return false;
    auto position = eval_i128_expr(rt, index);
    return position && element_read_of(rt, receiver, *position, dst);
}

std::optional<Value> call_hot_bare_member(Runtime& rt, Value const& receiver, std::string_view name)
{
    if (!fast_paths_on(rt))
        return std::nullopt;
    ValueKind kind = receiver.kind();
    if (kind < ValueKind::String || kind > ValueKind::Object || !hot_builtin_member_unshadowed(rt, receiver, name))
        return std::nullopt;
    if (kind == ValueKind::Object) {
        if (!listed(COLLECTION_OBJECT_READS, name))
            return std::nullopt;
        return collection_object_hot_member(receiver.object(), name, {});
    }
    if (auto size = hot_size_member_i128(receiver, name))
        return Value::small_integer(*size);
    return hot_element(receiver, name, {});
}

namespace {

bool map_lookup_taken(Runtime& rt, Value const& receiver, std::string_view name)
{
    return fast_paths_on(rt) && receiver.is(ValueKind::Map) && (is_element_name(name) || name == "find")
        && hot_builtin_member_unshadowed(rt, receiver, name);
}

}

Value const* map_key_lookup(Value const& map, Value const& key)
{
    return key.is_text() ? map_find_text(map, key) : map.map_find(runtime::collection::key_text(key));
}

std::optional<Value> call_hot_map_key_member(Runtime& rt, Value const& receiver, std::string_view name, Value const& key)
{
    if (name == "contains") {
        if (!fast_paths_on(rt) || !receiver.is(ValueKind::Map) || !hot_builtin_member_unshadowed(rt, receiver, name))
            return std::nullopt;
        return Value::boolean(text::map_has_rendered_key(receiver, key));
    }
    return call_hot_map_lookup(rt, receiver, name, key);
}

std::optional<Value> call_hot_map_lookup(Runtime& rt, Value const& receiver, std::string_view name, Value const& key)
{
    if (!map_lookup_taken(rt, receiver, name))
        return std::nullopt;
    Value const* found = map_key_lookup(receiver, key);
    return found ? *found : Value::null();
}

std::optional<Value> call_hot_map_lookup(Runtime& rt, Value const& receiver, std::string_view name, std::string_view key)
{
    if (!map_lookup_taken(rt, receiver, name))
        return std::nullopt;
    Value const* found = receiver.map_find(key);
    return found ? *found : Value::null();
}

std::optional<Result<Value>> call_hot_builtin_member(Runtime& rt, Value& receiver, std::string_view name,
    std::string_view written, std::vector<EvaluatedArg>& args)
{
    if (!fast_paths_on(rt))
        return std::nullopt;
    ValueKind kind = receiver.kind();
    if (kind < ValueKind::String || kind > ValueKind::Object)
        return std::nullopt;
    // Only collection objects have rows here, so other names need no shadowing test.
    if (kind == ValueKind::Object && !listed(COLLECTION_OBJECT_READS, name))
        return std::nullopt;
    if (!hot_builtin_member_unshadowed(rt, receiver, name))
        return std::nullopt;
    if (kind == ValueKind::Object)
        return call_hot_collection_object_member(receiver, name, args);
    if (args.empty()) {
        if (auto size = hot_size_member_i128(receiver, name))
            return Result<Value>(Value::small_integer(*size));
    }
    if (auto element = hot_element(receiver, name, args))
        return Result<Value>(std::move(*element));
    if (!routes_to_row(kind, name))
        return std::nullopt;
    MemberRow const* row = find_builtin_member(kind, name);
    if (!row)
        return std::nullopt;
    std::optional<Value> no_block;
    MemberCall call { rt, receiver, name, written, args, no_block };
    return row->fn(call);
}

bool append_to_text_in_place(Runtime& rt, Value& stored, std::string_view name, Value const& argument)
{
    if (!fast_paths_on(rt) || !stored.is(ValueKind::String))
        return false;
    if (name != "append" && name != "insert" && name != "push")
        return false;
    if (!hot_builtin_member_unshadowed(rt, stored, name))
        return false;
    // Past the size bound the member itself refuses it.
    if (argument.is_text() && stored.text().size() + argument.text().size() > MAX_RESULT_BYTES) [[unlikely]]
        return false;
    // `argument` may share the stored box (`#s->append(#s)`); text_mut copies it first then.
    std::string& text = stored.text_mut();
    if (argument.is_text())
        text += argument.text();
    else
        render_into(text, argument);
    return true;
}

}
