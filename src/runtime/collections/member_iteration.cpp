// The forEach members: a block run once per element, character, line, word or match.
#include "runtime/member_router.h"

#include "eval.h"
#include "runtime/control/captures.h"
#include "runtime/text/regexp.h"
#include "runtime/state.h"
#include "runtime/text/text_index.h"
#include "value_items.h"

#include <fmt/format.h>

namespace tanvo {

namespace {

// A `return` in the block returns from the method around the walk.
constexpr ReturnPolicy LOOP_BODY = PROPAGATE_RETURN;

// A pair shows its value and its key to the loop; anything else is its own value.
std::pair<Value, Value> loop_value_and_key(Value const& element)
{
    // The key pointer leads into `element`, so key and value are both copied out here. The entry
    // "second" is preferred to "value", and a pair with neither shows an empty value beside its
    // key.
    if (Value const* key = pair_name_value(element)) {
        auto const& entries = element.map_entries();
        auto it = entries.find("second");
        if (it == entries.end())
            it = entries.find("value");
        return { it == entries.end() ? Value() : it->second, *key };
    }
    return { element, Value() };
}

Result<Value> block_id_for(MemberCall& call, std::string_view label, uint64_t& id)
{
    // The id goes out through the reference. The returned Value is only a placeholder, so callers
    // wrap the call in TRY for its error and ignore the rest.
    id = TRY(capture_id(call.owned_block(), label));
    return Value();
}

// ==== Element lists ====

std::optional<ValueList> iteration_items(Value const& receiver)
{
    // An empty list and no list mean different things: null and void run the block zero times,
    // while nullopt makes the caller refuse the receiver.
    switch (receiver.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return ValueList {};
    case ValueKind::Array:
        return receiver.array_items();
    case ValueKind::Map: {
        // The pairs are built in full before the block first runs, so the walk goes over this list
        // and not over the live map.
        ValueList items;
        for (auto const& [key, entry] : receiver.map_entries())
            items.push_back(pair_value(Value::string(key), entry));
        return items;
    }
    case ValueKind::Object: {
        auto object = receiver.object();
        if (!object.with_type_name([](std::string_view type) { return is_collection_object_type(type); }))
            return std::nullopt;
        auto values = object.get_field(COLLECTION_ITEMS_FIELD);
        if (values && values->is(ValueKind::Array))
            return values->array_items();
        return ValueList {};
    }
    default:
        return std::nullopt;
    }
}

// Lines end at a line feed, which takes a carriage return before it along; an empty last piece
// is no line.
ValueList lines(std::string_view text)
{
    // "a\r\nb\n" gives "a" and "b", and an empty line in the middle is kept: "a\n\nb" gives "a",
    // "" and "b". A last piece without a line feed keeps a trailing carriage return.
    ValueList items;
    while (!text.empty()) {
        size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        items.push_back(Value::string(line));
        if (feed == std::string_view::npos)
            break;
        text.remove_prefix(feed + 1);
    }
    return items;
}

ValueList words(std::string_view text)
{
    ValueList items;
    // npos marks that the walk is outside a word. For " ab c" the start is set to 1, the blank at
    // 3 closes "ab", and the start becomes 4.
    size_t word_start = std::string_view::npos;
    for (size_t offset = 0; offset < text.size();) {
        // Steps by whole characters, so white space of several bytes is recognised and no
        // character is cut.
        size_t next = text::next_char(text, offset);
        bool blank = is_white_space(text::decode_char(text, offset).code_point);
        if (blank && word_start != std::string_view::npos) {
            items.push_back(Value::string(text.substr(word_start, offset - word_start)));
            word_start = std::string_view::npos;
        } else if (!blank && word_start == std::string_view::npos) {
            word_start = offset;
        }
        offset = next;
    }
    // A word that reaches the end of the text has no blank to close it, so it is added here.
    if (word_start != std::string_view::npos)
        items.push_back(Value::string(text.substr(word_start)));
    return items;
}

// ==== The members ====

Result<Value> for_each(MemberCall& call)
{
    // The block is asked for before the receiver is looked at, so a call lacking both reports the
    // missing block.
    if (!call.block())
        return TanvoError(fmt::format("forEach requires a capture block for {}", call.receiver.type_name()));
    uint64_t id = 0;
    TRY(block_id_for(call, "forEach", id));
    if (call.receiver.is(ValueKind::String))
        return member_not_defined("forEach", call.receiver);
    auto items = iteration_items(call.receiver);
    if (!items)
        return member_not_defined("forEach", call.receiver);
    return invoke_capture_for_values(call.runtime(), id, std::move(*items));
}

using TextElements = ValueList (*)(std::string_view);

// The block is tested before the receiver.
Result<Value> for_each_text(MemberCall& call, std::string_view label, TextElements elements)
{
    uint64_t id = 0;
    TRY(block_id_for(call, label, id));
    if (!call.receiver.is(ValueKind::String))
        return member_not_defined(label, call.receiver);
    return invoke_capture_for_values(call.runtime(), id, elements(call.receiver.text()));
}

Result<Value> for_each_character(MemberCall& call) { return for_each_text(call, "forEachCharacter", text::character_values); }
Result<Value> for_each_line_break(MemberCall& call) { return for_each_text(call, "forEachLineBreak", lines); }
Result<Value> for_each_word(MemberCall& call) { return for_each_text(call, "forEachWord", words); }

Result<Value> for_each_match(MemberCall& call)
{
    uint64_t id = 0;
    TRY(block_id_for(call, "forEachMatch", id));
    auto matches = TRY(
        runtime::string_regexp_match_values(call.runtime().regexps, "forEachMatch", call.receiver, call.args()));
    // A result that is no array counts as no matches: the block does not run and the member
    // returns an empty text.
    ValueList items = matches.is(ValueKind::Array) ? matches.array_items() : ValueList {};
    return invoke_capture_for_values(call.runtime(), id, std::move(items));
}

// `foreachword` and `foreachwordbreak` share one walk and also its label, `forEachWord`, in
// errors.
constexpr MemberRow ITERATION_MEMBERS[] = {
    { "foreach", for_each },
    { "foreachcharacter", for_each_character },
    { "foreachlinebreak", for_each_line_break },
    { "foreachmatch", for_each_match },
    { "foreachword", for_each_word },
    { "foreachwordbreak", for_each_word },
};

}

// Runs the block for each value in order and joins the rendered results into one text. Two exits
// give something else: an error is passed on at once, and a pending return hands back the block's
// own value and drops the text collected so far.
Result<Value> invoke_capture_for_values(Runtime& rt, uint64_t id, ValueList values)
{
    std::string collected;
    i128 position = 0;
    for (auto& element : values) {
        // Raised before use, so the block sees 1 for the first element.
        ++position;
        auto [loop_value, loop_key] = loop_value_and_key(element);
        // The three stacks grow and shrink together, which lets a nested loop lay its own round on
        // top and uncover the outer one when it ends.
        rt.loops.counts.push_back(position);
        rt.loops.values.push_back(std::move(loop_value));
        rt.loops.keys.push_back(std::move(loop_key));
        std::vector<Value> arguments;
        arguments.reserve(2);
        // The element may be moved now, because its loop value and key were copied out above.
        arguments.push_back(std::move(element));
        arguments.push_back(Value::small_integer(position));
        auto outcome = invoke_capture(rt, id, std::move(arguments), LOOP_BODY);
        // The pops come before the error test, so a failing block leaves the stacks as deep as
        // they were.
        rt.loops.counts.pop_back();
        rt.loops.values.pop_back();
        rt.loops.keys.pop_back();
        if (outcome.is_error())
            return outcome.release_error();
        Value value = outcome.release_value();
        // The text is added before the flags are read, so a round that asks for the next one or
        // breaks off still contributes its result.
        if (!value.is_void_or_null())
            render_into(collected, value);
        // The flags are cleared here because this loop has answered them; left set, they would
        // also act on a later round or an enclosing loop.
        if (rt.loops.next) {
            rt.loops.next = false;
            continue;
        }
        if (rt.loops.abort) {
            rt.loops.abort = false;
            break;
        }
        // `pending_return` stays set, so the code around the walk can still see that a return is
        // under way.
        if (rt.pending_return)
            return value;
    }
    return Value::string(std::move(collected));
}

std::span<MemberRow const> iteration_member_family() { return ITERATION_MEMBERS; }

}
