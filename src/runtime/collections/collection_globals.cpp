// The value constructors (array, the collection objects, map, pair, string, numbers, tag) and
// the text, bytes and encoding conversions.
#include "runtime/builtin.h"

#include "runtime/args.h"
#include "runtime/text/bytes.h"
#include "runtime/collections/call_constructors.h"
#include "runtime/collections/sequences.h"
#include "runtime/objects/object_copies.h"
#include "runtime/text/text.h"
#include "runtime/text/text_index.h"
#include "value_items.h"

#include <string>

namespace tanvo {

namespace {

using namespace runtime::bytes;
using text::char_count;

// Holds the bodies and the table of the value constructors and the text, bytes and encoding
// conversions. Most bodies read the first argument, named or not, through first_value, while tag
// and string_replace follow the parameter rule of param(). Each row takes any number of arguments,
// so a body has to deal with an empty call itself: tag, bytes_decode and string_replace fail with
// a message, the others still give a value. The table joins names to bodies and marks how the
// router treats them.
Value const* first_value(CallContext const& cx) { return cx.has_args() ? &cx.args()[0].value : nullptr; }

// ==== Constructors ====

Result<Value> make_from_arg_values(CallContext& cx)
{
    // One body serves six rows, and the called name chooses the collection. Taking the arguments
    // over lets the values be moved; a borrowed context copies them first, so its caller's list
    // stays whole.
    return construct_from_arg_values(cx.normalized_name(), take_arg_values(cx.owned_args()));
}

Result<Value> make_map(CallContext& cx) { return args::args_to_map(std::move(cx.owned_args())); }

Result<Value> make_pair(CallContext& cx)
{
    auto args = cx.args();
    // Named arguments count by their place too, and a missing half is null: pair(1) gives 1 and
    // null.
    return pair_value(args.size() > 0 ? args[0].value : Value::null(), args.size() > 1 ? args[1].value : Value::null());
}

Result<Value> make_string(CallContext& cx)
{
    Value const* first = first_value(cx);
    // A string is handed back as it is, with no need to render it into a new one.
    if (first && first->is(ValueKind::String))
        return *first;
    return Value::string(first ? render(*first) : std::string());
}

Result<Value> make_integer(CallContext& cx)
{
    Value const* first = first_value(cx);
    if (first && first->is_integer())
        return *first;
    // Absent and unreadable input both end as 0, so this constructor never fails. The big-number
    // reading is reached only by values that are not integers already.
    auto reading = first ? as_bigint(*first) : std::nullopt;
    return reading ? integer_bigint(std::move(*reading)) : Value::small_integer(0);
}

Result<Value> make_decimal(CallContext& cx)
{
    Value const* first = first_value(cx);
    // As with integer, an absent or unreadable value is not an error but 0.0.
    auto reading = first ? as_decimal(*first) : std::nullopt;
    return Value::decimal(reading.value_or(0.0));
}

Result<Value> make_boolean(CallContext& cx)
{
    Value const* first = first_value(cx);
    // Goes by truthiness, and no argument at all is false.
    return Value::boolean(first && first->is_truthy());
}

Result<Value> make_string_or_null(CallContext& cx)
{
    Value const* first = first_value(cx);
    // Where string would render the value, this keeps the absence: no argument, void and null all
    // give null.
    if (!first || first->is_void_or_null())
        return Value::null();
    return Value::string(render(*first));
}

Result<Value> make_tag(CallContext& cx)
{
    // Takes the argument called name wherever it stands, else the first unnamed one. A call with
    // only other keywords therefore fails, although it has arguments.
    Value const* name = cx.param({ "name" });
    if (!name)
        return TanvoError("tag requires a name");
    return Value::tag(render(*name));
}

// ==== Conversions ====

Result<Value> bytes_encode(CallContext& cx)
{
    Value const* first = first_value(cx);
    // No argument encodes to empty bytes, while bytes_decode treats the same call as an error.
    return first ? bytes_encode_runtime_value(*first) : Value::bytes(std::string());
}

Result<Value> bytes_decode(CallContext& cx)
{
    Value const* first = first_value(cx);
    if (!first)
        return TanvoError("bytes_decode requires bytes or an array of bytes");
    return bytes_decode_value(*first);
}

Result<Value> byte_length(CallContext& cx)
{
    Value const* first = first_value(cx);
    return Value::small_integer(first ? static_cast<i128>(byte_length_value(*first)) : 0);
}

// The items of a sequence object, produced; an object's fields as the current context sees them
// (a collection object's items); every other value's size by its kind, as the text members count.
Result<Value> value_size(CallContext& cx)
{
    Value const* first = first_value(cx);
    if (!first)
        return Value::small_integer(0);
    // Values that are not objects are counted here, so the two steps below may rely on having an
    // object.
    if (!first->is(ValueKind::Object))
        return Value::small_integer(static_cast<i128>(text::value_size(*first)));
    // Sequences are tried first because they are objects too, and would otherwise be measured by
    // their fields. Producing the items can fail, and TRY then returns that error instead of a
    // size.
    if (auto items = TRY(sequence_from_sequence_object(cx.runtime(), *first)))
        return Value::small_integer(static_cast<i128>(items->size()));
    return Value::small_integer(static_cast<i128>(accessible_object_field_pairs(cx.runtime(), first->object()).size()));
}

Result<Value> html_encode(CallContext& cx)
{
    Value const* first = first_value(cx);
    std::string text = first ? render(*first) : std::string();
    return Value::string(text::encode_html_string(text, text::LineBreaks::Keep, text::Markup::Escape));
}

Result<Value> url_encode(CallContext& cx) { return Value::string(encode_url_value(first_value(cx))); }

Result<Value> strict_url_encode(CallContext& cx) { return Value::string(encode_strict_url_value(first_value(cx))); }

Result<Value> url_decode(CallContext& cx)
{
    Value const* first = first_value(cx);
    return Value::string(decode_url(first ? render(*first) : std::string()));
}

// Replaces matches from left to right without overlap, and does not search inserted text again:
// "aaa" with "aa" replaced by "b" gives "ba", and replacing "a" by "aa" still ends.
std::string replace_all(std::string_view input, std::string_view find, std::string_view replacement)
{
    std::string out;
    // An empty search text needs its own branch: the loop below would match at the same place
    // forever. For "ab" and "-" the result is "-a-b-", and 2 + 3 * 1 = 5 bytes are reserved.
    // Characters of several bytes need fewer replacements than reserved, and an empty input gives
    // the replacement once.
    if (find.empty()) {
        // Before every character and after the last.
        out.reserve(input.size() + (input.size() + 1) * replacement.size());
        out += replacement;
        for (size_t i = 0; i < input.size();) {
            size_t next = i + 1;
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so they stay with their lead
            // byte: C3 A9 is copied as one piece, with no replacement inside it. The bound stops
            // the walk when the input ends in mid-character.
            while (next < input.size() && (static_cast<unsigned char>(input[next]) & 0xC0) == 0x80)
                ++next;
            out += input.substr(i, next - i);
            out += replacement;
            i = next;
        }
        return out;
    }
    size_t from = 0;
    // After each match the search goes on just behind it; in "a-b" a match of "-" at 1 sets from
    // to 2.
    for (size_t at; (at = input.find(find, from)) != std::string_view::npos; from = at + find.size()) {
        out += input.substr(from, at - from);
        out += replacement;
    }
    // The rest behind the last match, or the whole input when nothing matched.
    out += input.substr(from);
    return out;
}

Result<Value> string_replace(CallContext& cx)
{
    Value const* input = cx.param({ "string", "input", "source", "value" }, 0);
    if (!input)
        return TanvoError("string_replace requires an input string");
    // An absent search text is an error, but an empty one is accepted and takes the first branch
    // of replace_all.
    Value const* find = cx.param({ "find", "search", "needle" }, 1);
    if (!find)
        return TanvoError("string_replace requires -find");
    Value const* replacement = cx.param({ "replace", "replacement", "with" }, 2);
    // Without a replacement the matches are removed: string_replace('a-b', '-') gives "ab". All
    // three parameters are rendered, so numbers work as well as text.
    return Value::string(replace_all(render(*input), render(*find), replacement ? render(*replacement) : std::string()));
}

// A value type: its constructor stands before the gate and above a script type of its name, and
// a script method of the name may still decline to it.
constexpr auto VALUE_TYPE = GlobalStep::BeforeGate | GlobalStep::Overridable | GlobalStep::PrecedesUserType;

// Normalising folds case but keeps underscores, so each spelling needs a row of its own. The rows
// that share make_from_arg_values must bear a name that construct_from_arg_values can build, since
// the body passes it on. The bytes and string_replace rows let a script method go first, but
// without the other two marks of a value type. Rows with no mark are handled in the router's usual
// order.
constexpr Builtin COLLECTION_GLOBALS[] = {
    { "array", make_from_arg_values, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "list", make_from_arg_values, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "queue", make_from_arg_values, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "set", make_from_arg_values, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "stack", make_from_arg_values, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "staticarray", make_from_arg_values, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "map", make_map, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "pair", make_pair, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "string", make_string, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "integer", make_integer, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "decimal", make_decimal, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "boolean", make_boolean, 0, ANY_ARGS, {}, {}, VALUE_TYPE },
    { "string_or_null", make_string_or_null },
    { "stringornull", make_string_or_null },
    { "tag", make_tag },
    { "bytes", bytes_encode, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "bytes_encode", bytes_encode },
    { "bytesencode", bytes_encode },
    { "encode_bytes", bytes_encode },
    { "encodebytes", bytes_encode },
    { "bytes_decode", bytes_decode },
    { "bytesdecode", bytes_decode },
    { "decode_bytes", bytes_decode },
    { "decodebytes", bytes_decode },
    { "byte_length", byte_length },
    { "bytelength", byte_length },
    { "bytes_length", byte_length },
    { "byteslength", byte_length },
    { "size", value_size },
    { "encode_html", html_encode },
    { "encodehtml", html_encode },
    { "html_encode", html_encode },
    { "htmlencode", html_encode },
    { "escape_html", html_encode },
    { "encode_url", url_encode },
    { "encodeurl", url_encode },
    { "url_encode", url_encode },
    { "urlencode", url_encode },
    { "encode_strict_url", strict_url_encode },
    { "encode_stricturl", strict_url_encode },
    { "encodestricturl", strict_url_encode },
    { "decode_url", url_decode },
    { "decodeurl", url_decode },
    { "url_decode", url_decode },
    { "urldecode", url_decode },
    { "string_replace", string_replace, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "stringreplace", string_replace, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
};
// Checks at compile time that names are lower case and not empty and that arities are in order. It
// does not compare rows with each other, so a repeated name would pass.
static_assert(all_normalised(COLLECTION_GLOBALS));

}

// The span views a constant with static lifetime, so callers may keep it.
std::span<Builtin const> collection_globals() { return COLLECTION_GLOBALS; }

}
