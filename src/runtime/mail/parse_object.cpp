/*
 * Answers member calls on an email_parse object by parsing its message text afresh for each call.
 * The object's one field, `data`, holds that text, and nothing parsed is written back to it.
 * call_parse_member fetches the text once, compares the member name exactly, in lower case, and
 * hands the work to the header, body or part helpers. A parse failure comes back as an error
 * inside the Result, while an unknown member name gives nullopt.
 */
#include "runtime/mail/parse_object.h"

#include "runtime/args.h"
#include "runtime/mail/address.h"
#include "runtime/mail/mime_parse.h"
#include "runtime/mail/smtp_command.h"
#include "runtime/names.h"
#include "value_items.h"

#include <fmt/format.h>

namespace tanvo::mail {

namespace {

// An option passed with a false value counts as not given. Positional arguments have no name and
// are skipped.
bool named_truthy(EvaluatedArgs args, args::Names names)
{
    for (auto const& arg : args) {
        if (arg.name && args::arg_name_matches_any(*arg.name, names) && arg.value.is_truthy())
            return true;
    }
    return false;
}

Value text_array(std::vector<std::string> texts)
{
    ValueList items;
    items.reserve(texts.size());
    for (auto& text : texts)
        items.push_back(Value::string(std::move(text)));
    return Value::array(std::move(items));
}

Value static_texts(std::vector<std::string> texts)
{
    ValueList items;
    items.reserve(texts.size());
    for (auto& text : texts)
        items.push_back(Value::string(std::move(text)));
    return collection_object("staticarray", std::move(items));
}

// The message as text: a text field is read where it lies (every member reads the whole message),
// anything else is rendered into `rendered`.
std::string_view message_text(std::optional<Value> const& data, std::string& rendered)
{
    // The result is a view into `data` or into `rendered`, so the caller must keep both alive and
    // unchanged while it is in use. With no data the view covers `rendered` as the caller passed
    // it.
    if (data && data->is(ValueKind::String))
        return data->text();
    if (data)
        rendered = render(*data);
    return rendered;
}

std::string first_or_empty(std::string_view text, std::string_view name)
{
    return header_first(text, name).value_or(std::string());
}

// Changes A to Z alone and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Finds the text between the blank line after the headers and the first boundary marker. If the
// content type names no boundary, or the marker does not occur, the whole body is returned.
std::string preamble_of(std::string_view text)
{
    std::string_view block = raw_header_block(text);
    // The header block is taken to begin at the first byte of `text`, so its length is also the
    // offset of the blank line. If neither form of blank line follows, `body` stays empty.
    std::string_view rest = text.substr(block.size());
    std::string_view body;
    if (rest.starts_with("\r\n\r\n"))
        body = rest.substr(4);
    else if (rest.starts_with("\n\n"))
        body = rest.substr(2);
    std::string boundary = content_type_param(first_or_empty(text, "content-type"), "boundary");
    if (!boundary.empty()) {
        // The marker is two dashes and the boundary value: a boundary of `b1` is looked up as
        // `--b1`.
        size_t at = body.find("--" + boundary);
        if (at != std::string_view::npos)
            body = body.substr(0, at);
    }
    // Line breaks are trimmed at both ends, but spaces and tabs stay. The loops also cope with a
    // body made of nothing but line breaks.
    while (!body.empty() && (body.front() == '\r' || body.front() == '\n'))
        body.remove_prefix(1);
    while (!body.empty() && (body.back() == '\r' || body.back() == '\n'))
        body.remove_suffix(1);
    return std::string(body);
}

Result<Value> part_object(std::string_view text, EvaluatedArgs args)
{
    // Parts are numbered from 1. A missing or non-integer argument, zero and negative numbers all
    // select the first part.
    i128 wanted = 1;
    if (!args.empty()) {
        if (auto n = as_integer(args.front().value); n && *n > 1)
            wanted = *n;
    }
    auto parts = parse_message(text);
    if (parts.is_error())
        return parts.release_error();
    auto const& list = parts.value();
    // The comparison is done in i128 before the cast to size_t, so a huge number is refused
    // instead of wrapping to a valid index. With 3 parts, 4 is an error and 3 reads index 2. An
    // empty list fails here too, since `wanted` is at least 1.
    if (wanted > static_cast<i128>(list.size()))
        return TanvoError(fmt::format("email_parse->get part {} does not exist", wanted));
    ParsedPart const& part = list[static_cast<size_t>(wanted - 1)];
    std::string piece;
    // Together the two tests keep `start` within the text, where substr would otherwise throw. A
    // part whose offsets fail them becomes an object over empty text.
    if (part.end >= part.start && part.end <= text.size())
        piece = utf8_lossy(text.substr(part.start, part.end - part.start));
    // The part is wrapped as an email_parse object itself, so the same members work on it,
    // including a further `get`.
    return parse_object(Value::string(std::move(piece)));
}

}

Value parse_object(Value text)
{
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("data", std::move(text));
    return Value::object(ObjectValue::make("email_parse", {}, {}, std::move(fields)));
}

bool is_parse_object(ObjectValue const& object)
{
    return object.type_name_eq_ignore_ascii_case("email_parse") || object.type_name_eq_ignore_ascii_case("emailparse");
}

// Shapes the values in a fixed order: first comment or extract, then safe email, then join.
Value header_result(std::string_view text, std::string_view name, EvaluatedArgs args)
{
    std::vector<std::string> values = header_all(text, name);
    // When both options are given, `comment` wins and `extract` is not looked at.
    if (named_truthy(args, { "comment" })) {
        for (auto& value : values)
            value = extract_value(value, true);
    } else if (named_truthy(args, { "extract" })) {
        for (auto& value : values)
            value = extract_value(value, false);
    }
    // Works on the already extracted values, so it can be combined with either option above.
    if (named_truthy(args, { "safeemail", "safe_email" })) {
        for (auto& value : values)
            value = safe_email(value);
    }
    if (Value const* join = named_value(args, { "join" })) {
        // A null join asks for an array whatever the count, so a caller gets the same type for
        // zero, one or many headers.
        if (join->is_void_or_null())
            return text_array(std::move(values));
        std::string separator = render(*join);
        std::string joined;
        // The separator goes before each value but the first: `a` and `b` joined with `, ` give
        // `a, b`. No values give an empty string.
        for (size_t i = 0; i < values.size(); ++i) {
            if (i)
                joined += separator;
            joined += values[i];
        }
        return Value::string(std::move(joined));
    }
    // Without `join` the type follows the count: an empty string for no header, a string for one
    // and an array for several.
    if (values.empty())
        return Value::string("");
    if (values.size() == 1)
        return Value::string(std::move(values.front()));
    return text_array(std::move(values));
}

Result<Value> body_value(std::string_view text, EvaluatedArgs args)
{
    bool as_array = named_value(args, { "array" }) != nullptr;
    // Handled before parse_message, so the preamble can be read even from a message whose MIME
    // structure fails to parse.
    if (named_value(args, { "preamble" })) {
        std::string preamble = preamble_of(text);
        if (as_array)
            return static_texts({ std::move(preamble) });
        return Value::string(std::move(preamble));
    }
    auto parts = parse_message(text);
    if (parts.is_error())
        return parts.release_error();
    std::string wanted;
    if (Value const* type = named_value(args, { "type" }))
        wanted = lower(render(*type));
    else {
        // Without a `type` option the first unnamed argument names the type. Later unnamed ones
        // are ignored.
        for (auto const& arg : args) {
            if (!arg.name) {
                wanted = lower(render(arg.value));
                break;
            }
        }
    }
    // An empty request means plain text. A type outside the two lists leaves `kind` unset, so
    // nothing is found and the result is an empty string or an empty array, not an error.
    std::optional<PartKind> kind;
    if (wanted.empty() || wanted == "text" || wanted == "textplain" || wanted == "text/plain")
        kind = PartKind::PlainText;
    else if (wanted == "html" || wanted == "texthtml" || wanted == "text/html")
        kind = PartKind::Html;
    std::vector<std::string> found;
    if (kind) {
        for (auto& part : parts.value()) {
            if (part.kind == *kind) {
                // The text can be moved out because `parts` is local to this call. Unless an array
                // was asked for, the search ends at the first match.
                found.push_back(std::move(part.text));
                if (!as_array)
                    break;
            }
        }
    }
    if (as_array)
        return static_texts(std::move(found));
    return Value::string(found.empty() ? std::string() : std::move(found.front()));
}

std::optional<Result<Value>> call_parse_member(ObjectValue const& object, std::string_view name, EvaluatedArgs args)
{
    auto text_result = [](std::string text) { return Result<Value>(Value::string(std::move(text))); };
    // `data` and `rendered` stay in scope for the whole call because `text` may point into either
    // of them.
    std::optional<Value> const data = object.get_field("data");
    std::string rendered;
    std::string_view text = message_text(data, rendered);
    if (name == "type")
        return text_result("email_parse");
    if (name == "data" || name == "asstring" || name == "as_string")
        return text_result(std::string(text));
    // The member name doubles as the header name to look up.
    if (name == "to" || name == "cc" || name == "bcc" || name == "from")
        return Result<Value>(header_result(text, name, args));
    if (name == "header") {
        if (args.empty())
            return Result<Value>(TanvoError("email_parse->header requires a name"));
        // The first argument is the header name, and the full argument list is passed on so that
        // the shaping options still apply.
        return Result<Value>(header_result(text, render(args.front().value), args));
    }
    if (name == "headers") {
        ValueList items;
        for (auto& [key, value] : parse_raw_headers(text))
            items.push_back(pair_value(Value::string(std::move(key)), Value::string(std::move(value))));
        return Result<Value>(collection_object("staticarray", std::move(items)));
    }
    if (name == "rawheaders" || name == "raw_headers")
        return text_result(std::string(raw_header_block(text)));
    if (name == "date")
        return text_result(first_or_empty(text, "date"));
    if (name == "subject")
        return text_result(first_or_empty(text, "subject"));
    if (name == "contentdisposition" || name == "content_disposition")
        return text_result(first_or_empty(text, "content-disposition"));
    if (name == "contenttransferencoding" || name == "content_transfer_encoding")
        return text_result(first_or_empty(text, "content-transfer-encoding"));
    if (name == "contenttype" || name == "content_type")
        return text_result(content_type_base(first_or_empty(text, "content-type")));
    if (name == "mode") {
        std::string base = content_type_base(first_or_empty(text, "content-type"));
        size_t slash = base.find('/');
        // Takes the part before the slash, so `multipart/mixed` gives `multipart`. A base without
        // a slash counts as `text`.
        return text_result(slash == std::string::npos ? std::string("text") : base.substr(0, slash));
    }
    if (name == "charset")
        return text_result(content_type_param(first_or_empty(text, "content-type"), "charset"));
    if (name == "boundary")
        return text_result(content_type_param(first_or_empty(text, "content-type"), "boundary"));
    if (name == "recipients") {
        std::vector<std::string> found;
        // Addresses come out in the order To, Cc, Bcc. One that occurs in two headers is listed
        // twice.
        for (std::string_view header : { "to", "cc", "bcc" }) {
            for (auto const& value : header_all(text, header)) {
                for (auto& address : find_emails(value))
                    found.push_back(std::move(address));
            }
        }
        return Result<Value>(static_texts(std::move(found)));
    }
    if (name == "body")
        return body_value(text, args);
    // Counts the parsed parts, not bytes, which makes it the highest number `get` accepts.
    if (name == "size") {
        auto parts = parse_message(text);
        if (parts.is_error())
            return Result<Value>(parts.release_error());
        return Result<Value>(Value::small_integer(static_cast<i128>(parts.value().size())));
    }
    if (name == "get")
        return part_object(text, args);
    // Tells the caller that the name is no member of this object, as distinct from a member that
    // failed.
    return std::nullopt;
}

}
