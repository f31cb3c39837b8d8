// Collection members that store, insert and merge, and those that remove.
#include "eval.h"
#include "runtime/collections/member_collection.h"
#include "runtime/collections/member_collection_internal.h"
#include "runtime/methods/user_methods.h"
#include "runtime/names.h"
#include "runtime/objects/object_fields.h"
#include "runtime/text/text.h"
#include "value_items.h"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>

namespace tanvo::runtime::collection {

namespace {

// With no argument 1 the value is null, so a call that gives only a key still stores an entry
// instead of failing.
Value stored_value(Call const& call) { return call.arg(1) ? *call.arg(1) : Value::null(); }

// Copies the items and leaves `more` as it was. The two must be different lists, because a range
// insert may not take its source from the container it grows.
void append_all(ValueList& items, ValueList const& more) { items.insert(items.end(), more.begin(), more.end()); }

// Declared data members are written with their access and type checks.
Result<void> write_field(Call const& call, Value const& object, std::string const& name, Value value)
{
    return write_object_field(call.runtime, object.object(), name, std::move(value));
}

// The declared data member of that name, once the current context may reach it; none when the
// name is no declared member.
Result<DeclaredField> accessible_declared_field(Call const& call, std::string_view name)
{
    // An undeclared name comes back as an empty result, not as an error. The callers then treat it
    // as a plain field name, while a declared member that may not be reached ends the call with
    // the access error.
    DeclaredField declared = declared_data_field_for_object(call.runtime, call.receiver.object(), name);
    if (declared)
        TRY(ensure_data_slot_accessible(call.runtime, *declared));
    return declared;
}

// Returns a Result although it has no failure of its own, so that it has the same form as
// `write_field` and either one can serve as the `store` of the entry templates below.
Result<void> store_entry(Value& map, std::string key, Value value)
{
    map.map_insert_or_assign(std::move(key), std::move(value));
    return {};
}

// ==== set ====

Result<Value> set(Call& call)
{
    // The receiver is changed in place and then moved into the result, so `call.receiver` must not
    // be read again once one of the moving returns has run.
    Value& receiver = call.receiver;
    if (receiver.is(ValueKind::Array)) {
        // A missing index and one without an integer reading both end up empty here and meet the
        // same error.
        auto position = call.arg(0) ? as_integer(*call.arg(0)) : std::nullopt;
        if (!position)
            return TanvoError("array set requires an integer index");
        TRY(array_set_element(receiver.array_items_mut(), *position, stored_value(call)));
        return std::move(receiver);
    }
    // The kind is tested before the key, so a receiver that has no such member is reported as that
    // even when the key is missing too.
    if (!receiver.is(ValueKind::Map) && !receiver.is(ValueKind::Object))
        return not_defined(call);
    if (!call.arg(0))
        return TanvoError("set requires a key");
    // Keys are rendered to text for both kinds. Two keys with the same rendering therefore name
    // the same entry or field.
    if (receiver.is(ValueKind::Map))
        TRY(store_entry(receiver, render(*call.arg(0)), stored_value(call)));
    else
        TRY(write_field(call, receiver, render(*call.arg(0)), stored_value(call)));
    return std::move(receiver);
}

// ==== insert, insertFirst ====

// Keyword arguments store under their names; otherwise argument 1 stores its entry, or its text
// names the key of argument 2.
template<typename Store>
Result<void> insert_entries(Call const& call, Store store)
{
    // One named argument switches the whole call to named storing, and positional arguments beside
    // it are skipped. A call with `a` named 1 and a bare 2 stores only `a`. A failing store ends
    // the loop, and nothing here undoes the stores before it.
    if (call.any_named()) {
        for (auto const& arg : call.args) {
            if (arg.name)
                TRY(store(*arg.name, arg.value));
        }
        return {};
    }
    // A call without arguments succeeds and stores nothing.
    if (!call.arg(0))
        return {};
    // Only a map receiver opens a pair into key and value. For an object receiver the pair is
    // rendered like any other argument and the result used as the field name.
    if (call.receiver.is(ValueKind::Map)) {
        if (auto entry = pair_entry(*call.arg(0)))
            return store(std::move(entry->first), std::move(entry->second));
    }
    // A single argument that was not opened as a pair becomes a key whose value is null, through
    // `stored_value`.
    return store(render(*call.arg(0)), stored_value(call));
}

Result<Value> insert(Call& call)
{
    Value& receiver = call.receiver;
    switch (receiver.kind()) {
    case ValueKind::String: {
        Value const* more = call.arg(0);
        // The sizes are added up before any text is copied, so a refused append builds nothing. A
        // sum of exactly MAX_RESULT_BYTES still passes.
        if (more && more->is_text() && receiver.text().size() + more->text().size() > MAX_RESULT_BYTES)
            return TanvoError("string append result is too large");
        // The text is copied and a new string returned, so the receiver keeps its old text. The
        // array, map and object cases change the receiver itself and return it.
        std::string text = receiver.text();
        if (more)
            render_into(text, *more);
        return Value::string(std::move(text));
    }
    case ValueKind::Array: {
        // The values are gathered into a list of their own first, which is why they can be moved
        // into the receiver's items afterwards.
        ValueList values = collection_insert_values_from_args(call.args);
        auto& items = receiver.array_items_mut();
        items.insert(items.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
        return std::move(receiver);
    }
    case ValueKind::Map:
        TRY(insert_entries(call, [&](std::string key, Value value) { return store_entry(receiver, std::move(key), std::move(value)); }));
        return std::move(receiver);
    case ValueKind::Object:
        // Fields are written one by one. When a write is refused, its error is returned and the
        // fields written before it stay written.
        TRY(insert_entries(call, [&](std::string key, Value value) { return write_field(call, receiver, key, std::move(value)); }));
        return std::move(receiver);
    default:
        return not_defined(call);
    }
}

Result<Value> insert_first(Call& call)
{
    if (!call.receiver.is(ValueKind::Array))
        return not_defined(call);
    // The gathered values go to the front as one block and keep their order: 1 and 2 put before
    // [3] give [1, 2, 3]. Inserting them singly at the front would give [2, 1, 3].
    ValueList values = collection_insert_values_from_args(call.args);
    auto& items = call.receiver.array_items_mut();
    items.insert(items.begin(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
    return std::move(call.receiver);
}

// ==== insertFrom, merge ====

bool is_collection_object(Value const& value)
{
    // The kind test has to come first, since the value is read as an object only after it has
    // passed.
    return value.is(ValueKind::Object)
        && value.object().with_type_name([](std::string_view type) { return is_collection_object_type(type); });
}

ValueList collection_object_items(Value const& value)
{
    // A collection object whose items field is missing or holds something other than an array
    // counts as empty, so it adds nothing and raises no error.
    auto items = value.object().get_field(COLLECTION_ITEMS_FIELD);
    return items && items->is(ValueKind::Array) ? items->array_items() : ValueList();
}

void insert_from_into_array(Call& call)
{
    // Collections are opened by one level only. Onto [0], an array argument [1, [2]] and a bare 3
    // give [0, 1, [2], 3].
    auto& items = call.receiver.array_items_mut();
    for (auto const& arg : call.args) {
        Value const& value = arg.value;
        if (value.is(ValueKind::Array)) {
            append_all(items, value.array_items());
        } else if (value.is(ValueKind::Map)) {
            // A map has no place for its keys in an array, so each entry is added as a pair that
            // keeps key and value together.
            for (auto const& [key, entry] : value.map_entries())
                items.push_back(pair_value(Value::string(key), entry));
        } else if (is_collection_object(value)) {
            append_all(items, collection_object_items(value));
        } else {
            // An object that is no collection is added here whole, as one item. A keyword name
            // survives only in this branch, as the key of a pair; on an array, map or collection
            // object it is dropped, because those branches are taken first.
            items.push_back(arg.name ? pair_value(Value::string(*arg.name), value) : value);
        }
    }
}

// Every entry an array's items, a map or a collection object carries goes through `store`;
// other values store under their keyword name, else their own entry. Objects that are no
// collection give their fields only to an object receiver (`object_fields`).
template<typename Store>
Result<void> insert_from_entries(Call const& call, Store store, bool object_fields)
{
    // Items that are not pairs carry no key and are passed over without an error. From an array
    // holding a pair and the number 5, only the pair is stored.
    auto store_items = [&](ValueList const& items) -> Result<void> {
        for (auto const& item : items) {
            if (auto entry = pair_entry(item))
                TRY(store(std::move(entry->first), std::move(entry->second)));
        }
        return {};
    };
    for (auto const& arg : call.args) {
        Value const& value = arg.value;
        if (value.is(ValueKind::Array)) {
            TRY(store_items(value.array_items()));
        } else if (value.is(ValueKind::Map)) {
            for (auto const& [key, entry] : value.map_entries())
                TRY(store(key, entry));
        } else if (!object_fields && is_collection_object(value)) {
            TRY(store_items(collection_object_items(value)));
        } else if (object_fields && value.is(ValueKind::Object)) {
            // With an object receiver this branch takes collection objects as well, so they give
            // their own fields here and not the items they hold.
            for (auto& [name, field] : value.object().fields())
                TRY(store(name, std::move(field)));
        } else if (arg.name) {
            // A name is looked at before the pair shape, so a named pair is stored whole under its
            // name. A value with neither a name nor a pair shape is skipped silently.
            TRY(store(*arg.name, value));
        } else if (auto entry = pair_entry(value)) {
            TRY(store(std::move(entry->first), std::move(entry->second)));
        }
    }
    return {};
}

Result<Value> insert_from(Call& call)
{
    Value& receiver = call.receiver;
    switch (receiver.kind()) {
    case ValueKind::Array:
        insert_from_into_array(call);
        break;
    case ValueKind::Map:
        // The last argument is false for a map receiver, so collection objects are opened into
        // their items, and other objects are stored only when they have a name.
        TRY(insert_from_entries(
            call, [&](std::string key, Value value) { return store_entry(receiver, std::move(key), std::move(value)); }, false));
        break;
    case ValueKind::Object:
        TRY(insert_from_entries(
            call, [&](std::string key, Value value) { return write_field(call, receiver, key, std::move(value)); }, true));
        break;
    default:
        return not_defined(call);
    }
    return std::move(receiver);
}

// Opens less than `insert_from_entries`: arrays, pairs and collection objects are not searched for
// entries. An unnamed array is skipped, and a named one is stored whole under its name. Arguments
// are stored in call order, so for a repeated key the later argument's store comes last.
template<typename Store>
Result<void> merge_entries(Call const& call, Store store, bool object_fields)
{
    for (auto const& arg : call.args) {
        Value const& value = arg.value;
        if (value.is(ValueKind::Map)) {
            for (auto const& [key, entry] : value.map_entries())
                TRY(store(key, entry));
        } else if (object_fields && value.is(ValueKind::Object)) {
            for (auto& [name, field] : value.object().fields())
                TRY(store(name, std::move(field)));
        } else if (arg.name) {
            TRY(store(*arg.name, value));
        }
    }
    return {};
}

Result<Value> merge(Call& call)
{
    Value& receiver = call.receiver;
    switch (receiver.kind()) {
    case ValueKind::String: {
        // Each argument is rendered onto a copy of the text, and keyword names play no part.
        std::string text = receiver.text();
        for (auto const& arg : call.args)
            render_into(text, arg.value);
        return Value::string(std::move(text));
    }
    case ValueKind::Array: {
        // Only arrays are opened. A map is appended as a single item, where insertFrom would split
        // it into pairs, and keyword names are dropped.
        auto& items = receiver.array_items_mut();
        for (auto const& arg : call.args) {
            if (arg.value.is(ValueKind::Array))
                append_all(items, arg.value.array_items());
            else
                items.push_back(arg.value);
        }
        break;
    }
    case ValueKind::Map:
        TRY(merge_entries(
            call, [&](std::string key, Value value) { return store_entry(receiver, std::move(key), std::move(value)); }, false));
        break;
    case ValueKind::Object:
        TRY(merge_entries(
            call, [&](std::string key, Value value) { return write_field(call, receiver, key, std::move(value)); }, true));
        break;
    default:
        return not_defined(call);
    }
    return std::move(receiver);
}

// ==== appendChar ====

Result<Value> append_char(Call& call)
{
    if (!call.receiver.is(ValueKind::String))
        return not_defined(call);
    auto code = call.arg(0) ? as_integer(*call.arg(0)) : std::nullopt;
    if (!code)
        return TanvoError("string appendChar requires an integer");
    // Surrogates, D800 to DFFF, are no characters of their own and have no UTF-8 form. The range
    // test must stay ahead of the cast to char32_t, which keeps only 32 bits: 0x100000041 would
    // otherwise arrive as 0x41 and append an "A".
    if (*code < 0 || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF))
        return TanvoError("string appendChar codepoint is outside Unicode range");
    std::string text = call.receiver.text();
    text::append_utf8(text, static_cast<char32_t>(*code));
    return Value::string(std::move(text));
}

// ==== remove ====

// A position or count argument: its integer reading, else the fallback.
i128 integer_or(Value const* value, i128 fallback)
{
    // A missing argument and one without an integer reading are treated alike, so neither is an
    // error for the caller.
    auto reading = value ? as_integer(*value) : std::nullopt;
    return reading ? *reading : fallback;
}

Value remove_from_string(Call const& call)
{
    // Positions and counts are in characters while the text is cut in bytes, so both are
    // translated through this view. It reads the receiver's text, which is left unchanged
    // throughout.
    text::Chars chars(call.receiver.text());
    size_t start = index_from_position(integer_or(call.arg(0), 1));
    // A negative count is raised to 0, which returns the receiver as it is. Without arguments, one
    // character is removed at position 1.
    i128 count = std::max<i128>(integer_or(call.arg(1), 1), 0);
    size_t total = chars.count();
    // This exit also guards the subtraction below: `total - start` is unsigned and would wrap to a
    // huge number if start lay past the end.
    if (start >= total || count == 0)
        return call.receiver;
    // The count is cut to what is left before it is narrowed to size_t. With 5 characters, start 3
    // and count 10, 2 are removed.
    size_t removed = static_cast<size_t>(std::min<i128>(count, static_cast<i128>(total - start)));
    std::string_view text = chars.text();
    // Both cuts fall on character boundaries. If the first character takes one byte and the second
    // two, start 1 and removed 1 keep byte 0 and everything from byte 3.
    std::string kept(text.substr(0, chars.byte_offset(start)));
    kept += text.substr(chars.byte_offset(start + removed));
    return Value::string(std::move(kept));
}

Result<Value> remove(Call& call)
{
    Value& receiver = call.receiver;
    switch (receiver.kind()) {
    case ValueKind::String:
        return remove_from_string(call);
    case ValueKind::Array:
        return array_remove_range(receiver.array_items_mut(), call.args);
    case ValueKind::Map: {
        auto& entries = receiver.map_entries_mut();
        // The key is looked up exactly as rendered. Unlike `remove_all`, there is no second try
        // with the normalized spelling, and a key that is not found gives null.
        auto it = entries.find(call.arg(0) ? render(*call.arg(0)) : std::string());
        if (it == entries.end())
            return Value::null();
        // The value must be moved out before the erase, which destroys the entry and makes the
        // iterator invalid.
        Value removed = std::move(it->second);
        entries.erase(it);
        return removed;
    }
    case ValueKind::Object: {
        std::string name = call.arg(0) ? render(*call.arg(0)) : std::string();
        // The access check runs before the removal, so a member out of reach stays in place. A
        // declared member is then removed under the name its declaration gives, not under the
        // caller's text.
        auto declared = TRY(accessible_declared_field(call, name));
        auto removed = receiver.object().remove_field(declared ? declared->name : name);
        return removed ? std::move(*removed) : Value::null();
    }
    default:
        return not_defined(call);
    }
}

// ==== removeAll, pop, shift ====

// An item goes when its key text (a pair's) or its rendering equals a text, both lower-cased.
bool remove_all_matches(Value const& item, std::vector<std::string> const& texts)
{
    // `texts` must already be normalized, as `remove_all` does, because only the item's side is
    // normalized here. For a pair the value takes no part in the comparison.
    auto entry = pair_entry(item);
    std::string text = names::normalize(entry ? entry->first : render(item));
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

Result<Value> remove_all(Call& call)
{
    Value& receiver = call.receiver;
    if (!receiver.is(ValueKind::Array) && !receiver.is(ValueKind::Map) && !receiver.is(ValueKind::Object))
        return not_defined(call);
    if (receiver.is(ValueKind::Array)) {
        auto& items = receiver.array_items_mut();
        if (call.args.empty()) {
            items.clear();
        } else {
            // The arguments are rendered and normalized once, ahead of the walk, and not again for
            // each item. Items that stay keep their order.
            std::vector<std::string> texts;
            for (auto const& arg : call.args)
                texts.push_back(names::normalize(render(arg.value)));
            std::erase_if(items, [&](Value const& item) { return remove_all_matches(item, texts); });
        }
        return std::move(receiver);
    }
    if (receiver.is(ValueKind::Map) && call.args.empty()) {
        receiver.map_entries_mut().clear();
        return std::move(receiver);
    }
    if (receiver.is(ValueKind::Object) && call.args.empty()) {
        // Every declared member is checked before anything goes.
        for (auto const& field : receiver.object().fields())
            TRY(accessible_declared_field(call, field.first));
        receiver.object().clear_fields();
        return std::move(receiver);
    }
    // With arguments, access is checked name by name as the loop goes. If the third name is
    // refused, the first two are already gone, unlike the call without arguments above.
    for (auto const& arg : call.args) {
        std::string text = render(arg.value);
        if (receiver.is(ValueKind::Map)) {
            auto& entries = receiver.map_entries_mut();
            // The text is tried as given and then normalized. "Name" removes the keys "Name" and
            // "name" but leaves "NAME". Erasing a key that is absent does nothing.
            entries.erase(text);
            entries.erase(names::normalize(text));
        } else if (auto declared = TRY(accessible_declared_field(call, text))) {
            receiver.object().remove_field(declared->name);
        } else {
            // An undeclared field is also tried under both spellings, while a declared one needs
            // only its declared name.
            receiver.object().remove_field(text);
            receiver.object().remove_field(names::normalize(text));
        }
    }
    return std::move(receiver);
}

Result<Value> pop_or_shift(Call& call, bool last)
{
    if (!call.receiver.is(ValueKind::Array))
        return not_defined(call);
    auto& items = call.receiver.array_items_mut();
    // An empty array gives null and no error. The test must come first, since an empty list has no
    // last or first item to point at.
    if (items.empty())
        return Value::null();
    auto at = last ? items.end() - 1 : items.begin();
    // Only the taken item is returned; the shortened list stays in the receiver. The item is moved
    // out before the erase, which makes `at` invalid.
    Value taken = std::move(*at);
    items.erase(at);
    return taken;
}

}

// Picks the member by `call.op` alone; the name serves only the message for an op that does not
// belong here. On success with an array, map or object, the changed receiver has been moved into
// the result. The string members return a new string instead.
Result<Value> call_storing(Call& call)
{
    switch (call.op) {
    case Op::Set: return set(call);
    case Op::Insert: return insert(call);
    case Op::InsertFirst: return insert_first(call);
    case Op::InsertFrom: return insert_from(call);
    case Op::Merge: return merge(call);
    case Op::AppendChar: return append_char(call);
    default: return TanvoError(fmt::format("internal: `{}` is not a storing member", call.name));
    }
}

// The outcome lies in different places. For maps, objects, pop and shift, the result is the
// removed value and the receiver keeps the rest. `remove_all` moves the receiver itself into the
// result, and removing from a string returns the remaining text.
Result<Value> call_removing(Call& call)
{
    switch (call.op) {
    case Op::Remove: return remove(call);
    case Op::RemoveAll: return remove_all(call);
    case Op::Pop: return pop_or_shift(call, true);
    case Op::Shift: return pop_or_shift(call, false);
    default: return TanvoError(fmt::format("internal: `{}` is not a removing member", call.name));
    }
}

}

namespace tanvo::runtime {

Result<void> array_set_element(ValueList& items, i128 position, Value value)
{
    size_t index = collection::index_from_position(position);
    // Filling with nulls up to any position would let one call take all memory.
    if (index >= MAX_RESULT_BYTES / sizeof(Value))
        return TanvoError("array set index is beyond the array size limit");
    // A write past the end first grows the list and fills the gap with nulls. Index 4 on a list of
    // 2 resizes it to 5, and indexes 2 and 3 become null. The growth must come before the
    // assignment, which needs the slot to exist.
    if (index >= items.size())
        items.resize(index + 1, Value::null());
    items[index] = std::move(value);
    return {};
}

}
