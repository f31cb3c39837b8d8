// The curl object's settings: its fields and their defaults, the option keys of `set` and of
// include_url's `options`, and the request record built from either.
#include "runtime/args.h"
#include "runtime/names.h"
#include "runtime/text/bytes.h"
#include "runtime/text/text.h"
#include "runtime/transfer/curl.h"
#include "value_items.h"

#include <fmt/format.h>
#include <limits>

namespace tanvo::transfer {

namespace {

// Both limits are 128 bits wide, so range checks and the conversion to milliseconds happen before
// anything is narrowed to 64 bits.
constexpr i128 U64_LIMIT = i128(std::numeric_limits<uint64_t>::max());
constexpr i128 I128_MAX = i128(~u128(0) >> 1);

// Shared by creation and reset. It does not touch `postFields`, `contentType` or the login, so a
// caller that wants a fresh object must clear the fields first.
void set_defaults(ObjectValue const& object)
{
    object.insert_field("method", Value::string("GET"));
    object.insert_field("headers", Value::array());
    object.insert_field("followLocation", Value::boolean(false));
    object.insert_field("sslVerifyPeer", Value::boolean(true));
    // The field is in milliseconds, so this is 30 seconds.
    object.insert_field("timeout", Value::small_integer(30000));
}

// An absent field reads as empty text, which lets callers treat absent and empty alike.
std::string field_rendered(ObjectValue const& object, std::string_view name)
{
    return object.with_field(name, [](Value const* value) { return value ? render(*value) : std::string(); });
}

// Saturates only upwards; both callers deal with negative numbers before they come here.
i128 times_thousand(i128 n) { return n > I128_MAX / 1000 ? I128_MAX : n * 1000; }

// Seconds as milliseconds for the record: saturating at 2^64 - 1; none when the value is not an
// integer below 2^64.
std::optional<uint64_t> record_milliseconds(Value const& value, bool seconds)
{
    auto n = as_integer(value);
    if (!n || *n >= U64_LIMIT + 1)
        return std::nullopt;
    // A negative time is usable and means 0, unlike a non-integer, which gives no value and leaves
    // the choice to the caller.
    if (*n < 0)
        return 0;
    i128 ms = seconds ? times_thousand(*n) : *n;
    return uint64_t(std::min(ms, U64_LIMIT));
}

// Splits at line feeds, trims each piece and drops blank ones: "A: 1\r\n\r\nB: 2" gives the two
// lines "A: 1" and "B: 2".
void append_text_lines(std::vector<std::string>& lines, std::string_view text)
{
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view piece = trim_white_space(text.substr(0, end));
        if (!piece.empty())
            lines.emplace_back(piece);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
}

// Reads the object's `headers` field more plainly than `headers_value_to_lines` does: each array
// item becomes one line as rendered, with no splitting of text and no special treatment of pairs.
std::vector<std::string> object_header_lines(Value const* value)
{
    std::vector<std::string> lines;
    if (!value || value->is_void_or_null())
        return lines;
    if (value->is(ValueKind::Array)) {
        for (auto const& item : value->array_items())
            lines.push_back(render(item));
    } else if (value->is(ValueKind::Map)) {
        for (auto const& [key, item] : value->map_entries())
            lines.push_back(key + ": " + render(item));
    } else {
        lines.push_back(render(*value));
    }
    return lines;
}

// Callers pass the normalised key, so the message for `CURLOPT_FOO_BAR` names `foobar`.
TanvoError unsupported(std::string_view key) { return TanvoError(fmt::format("unsupported curl option `{}`", key)); }

}

void store_userpwd(ObjectValue const& object, std::string_view userpwd)
{
    // The first colon divides the text, so a password may contain colons: "user:a:b" is stored as
    // "user:" and "a:b". The visible part keeps its colon, which lets `options_from_object`
    // rebuild the login by simply joining the two.
    size_t colon = userpwd.find(':');
    if (colon == std::string_view::npos) {
        object.insert_field("userpwd", Value::string(userpwd));
        // A password left from an earlier login would otherwise be appended to the new name when
        // the request is built.
        object.remove_field(PASSWORD_FIELD);
        return;
    }
    object.insert_field("userpwd", Value::string(userpwd.substr(0, colon + 1)));
    object.insert_field(std::string(PASSWORD_FIELD), Value::string(userpwd.substr(colon + 1)));
}

Value curl_object(EvaluatedArgs args)
{
    ObjectValue object = ObjectValue::make("curl");
    // A missing URL is stored as empty text and is reported only when a request is made.
    object.insert_field("url", Value::string(args::rendered_arg_by_name_or_pos(args, { "url" }, 0).value_or("")));
    set_defaults(object);
    // A password given without a user name is ignored. A user name alone is stored with its colon
    // and an empty password.
    if (auto user = args::rendered_arg_by_normalized_name(args, { "username" })) {
        auto password = args::rendered_arg_by_normalized_name(args, { "password" });
        store_userpwd(object, *user + ":" + password.value_or(""));
    }
    return Value::object(std::move(object));
}

std::string normalize_curl_option_key(std::string_view key)
{
    key = trim_white_space(key);
    // The dashes go before the prefixes, since a leading one would keep the prefix from matching.
    // `-CURLOPT_SSL_VERIFYPEER` thus becomes `sslverifypeer`. The prefix is recognised only wholly
    // in upper or wholly in lower case.
    while (key.starts_with('-'))
        key.remove_prefix(1);
    while (key.starts_with("CURLOPT_"))
        key.remove_prefix(8);
    while (key.starts_with("curlopt_"))
        key.remove_prefix(8);
    std::string kept;
    kept.reserve(key.size());
    size_t i = 0;
    // Goes by code point, so that blanks of more than one byte are dropped whole. Bytes that are
    // not valid UTF-8 are kept as they are.
    while (i < key.size()) {
        auto c = decode_utf8(key, i);
        bool drop = c.valid && (c.code_point == '-' || c.code_point == '_' || trim_white_space(key.substr(i, c.length)).empty());
        if (!drop)
            kept.append(key.substr(i, c.length));
        i += c.length;
    }
    return text::to_lower(kept);
}

// An empty method or content type leaves the record's own default in place.
CurlRequestOptions options_from_object(ObjectValue const& object)
{
    CurlRequestOptions options;
    if (std::string method = field_rendered(object, "method"); !method.empty())
        options.method = std::move(method);
    options.headers = object.with_field("headers", [](Value const* value) { return object_header_lines(value); });
    if (std::string type = field_rendered(object, "contentType"); !type.empty())
        options.content_type = std::move(type);
    // It is the field's presence that gives the request a body, even if its content is empty. A
    // body turns GET into POST, but another method stands, which is what keeps the PUT set by
    // `upload`.
    if (auto body = object.get_field("postFields")) {
        options.post_fields = runtime::bytes::raw_bytes_from_value(*body);
        if (names::normalized_eq(options.method, "get"))
            options.method = "POST";
    }
    options.follow_location = object.with_field("followLocation", [](Value const* v) { return v && v->is_truthy(); });
    // The field already holds milliseconds, so nothing is scaled here. A missing, non-integer or
    // too large value gives 30000, and a negative one gives 0.
    options.timeout_ms = object.with_field("timeout", [](Value const* value) -> uint64_t {
        auto n = value ? as_integer(*value) : std::nullopt;
        if (!n || *n > U64_LIMIT)
            return 30000;
        return *n < 0 ? 0 : uint64_t(*n);
    });
    if (std::string user = field_rendered(object, "userpwd"); !user.empty())
        options.userpwd = user + field_rendered(object, PASSWORD_FIELD);
    // A missing field counts as on here, whereas a missing `followLocation` counts as off.
    options.verify_peer = object.with_field("sslVerifyPeer", [](Value const* v) { return !v || v->is_truthy(); });
    return options;
}

CurlRequestOptions options_from_args(EvaluatedArgs args)
{
    CurlRequestOptions options;
    options.content_type = args::rendered_arg_by_normalized_name(args, { "contenttype", "content_type" });
    // No argument list reaches position SIZE_MAX, so the timeout is found only by its name. It is
    // given in seconds, and an unusable value leaves the record's default.
    if (Value const* timeout = args::value_arg_by_name_or_pos(args, { "timeout" }, SIZE_MAX)) {
        if (auto ms = record_milliseconds(*timeout, true))
            options.timeout_ms = *ms;
    }
    return options;
}

Result<void> curl_set_option(ObjectValue const& object, EvaluatedArgs args)
{
    if (args.empty())
        return TanvoError("curl->set requires an option");
    std::string key = normalize_curl_option_key(render(args[0].value));
    // An option without a value is switched on, so setting `post` alone selects POST.
    Value value = args.size() > 1 ? args[1].value : Value::boolean(true);
    // Non-integers and negative numbers become 0. A `timeout` of 5 is stored as 5000, a
    // `timeoutms` of 5 as 5.
    auto integer_or_zero = [&](bool seconds) {
        auto n = as_integer(value);
        if (!n || *n < 0)
            return Value::small_integer(0);
        return Value::small_integer(seconds ? times_thousand(*n) : *n);
    };
    if (key == "url")
        object.insert_field("url", Value::string(render(value)));
    else if (key == "post") {
        // A false value leaves the method as it is and does not go back to GET.
        if (value.is_truthy())
            object.insert_field("method", Value::string("POST"));
    } else if (key == "timeout")
        object.insert_field("timeout", integer_or_zero(true));
    else if (key == "timeoutms")
        object.insert_field("timeout", integer_or_zero(false));
    else if (key == "userpwd")
        store_userpwd(object, render(value));
    else if (key == "postfields") {
        // The value is stored as given and turned into bytes only when a request is built. Since
        // the method becomes POST here, a `customrequest` must be set after the post fields to
        // take effect.
        object.insert_field("postFields", value);
        object.insert_field("method", Value::string("POST"));
    } else if (key == "httpheader")
        object.insert_field("headers", value);
    else if (key == "sslverifypeer")
        object.insert_field("sslVerifyPeer", Value::boolean(value.is_truthy()));
    else if (key == "customrequest")
        object.insert_field("method", Value::string(render(value)));
    else if (key == "followlocation")
        object.insert_field("followLocation", Value::boolean(value.is_truthy()));
    else
        return unsupported(key);
    return {};
}

// Works on the request record with the keys of `curl_set_option` except `url`, which is
// unsupported here. The login is kept in one piece, as the record is not an object that scripts
// can see.
Result<void> apply_curl_option_pair(CurlRequestOptions& options, std::string_view written, Value const& value)
{
    std::string key = normalize_curl_option_key(written);
    if (key == "post") {
        if (value.is_truthy())
            options.method = "POST";
    } else if (key == "timeout" || key == "timeoutms")
        options.timeout_ms = record_milliseconds(value, key == "timeout").value_or(0);
    else if (key == "userpwd")
        options.userpwd = render(value);
    else if (key == "postfields") {
        options.post_fields = runtime::bytes::raw_bytes_from_value(value);
        options.method = "POST";
    } else if (key == "httpheader") {
        // Lines are added to those already in the record, so repeated header options accumulate;
        // on a curl object the new value replaces the old.
        for (auto& line : headers_value_to_lines(value))
            options.headers.push_back(std::move(line));
    } else if (key == "sslverifypeer")
        options.verify_peer = value.is_truthy();
    else if (key == "customrequest")
        options.method = render(value);
    else if (key == "followlocation")
        options.follow_location = value.is_truthy();
    else
        return unsupported(key);
    return {};
}

// Array items that are not pairs are skipped, and a value that is neither array nor map changes
// nothing. Pairs apply in turn, so a later one overrides an earlier one, and the first unsupported
// key stops the run with the earlier ones already applied.
Result<void> apply_curl_options_value(CurlRequestOptions& options, Value const& value)
{
    if (value.is(ValueKind::Array)) {
        for (auto const& item : value.array_items()) {
            if (auto pair = pair_entry(item))
                TRY(apply_curl_option_pair(options, pair->first, pair->second));
        }
    } else if (value.is(ValueKind::Map)) {
        for (auto const& [key, item] : value.map_entries())
            TRY(apply_curl_option_pair(options, key, item));
    }
    return {};
}

void reset_curl_object(ObjectValue const& object)
{
    // The URL is the one field that survives, so it is taken out before the clearing. The login,
    // the post fields and the stored response all go, and the next reader therefore makes a new
    // request.
    Value url = object.get_field("url").value_or(Value::string(""));
    object.clear_fields();
    object.insert_field("url", std::move(url));
    set_defaults(object);
}

// A pair such as `Accept` and `text/html` becomes "Accept: text/html", whether from a map or an
// array. Other array items and plain values are taken as text that may hold several lines.
std::vector<std::string> headers_value_to_lines(Value const& value)
{
    std::vector<std::string> lines;
    if (value.is_void_or_null())
        return lines;
    if (value.is(ValueKind::Map)) {
        for (auto const& [key, item] : value.map_entries())
            lines.push_back(key + ": " + render(item));
    } else if (value.is(ValueKind::Array)) {
        for (auto const& item : value.array_items()) {
            if (auto pair = pair_entry(item))
                lines.push_back(pair->first + ": " + render(pair->second));
            else
                append_text_lines(lines, render(item));
        }
    } else {
        append_text_lines(lines, render(value));
    }
    return lines;
}

}
