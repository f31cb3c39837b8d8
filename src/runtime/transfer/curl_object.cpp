// The members of curl objects: settings, the request and its result in several shapes,
// downloads into the sandbox and uploads; and the transfer globals.
#include "runtime/args.h"
#include "runtime/files/files.h"
#include "runtime/files/objects.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/text/bytes.h"
#include "runtime/transfer/curl.h"
#include "runtime/transfer/ftp.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace tanvo::transfer {

namespace {

using Args = std::vector<EvaluatedArg>;

// Compares exactly, so a member that scripts may write with or without an underscore needs both
// spellings in the list.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::ranges::find(names, name) != names.end();
}

// The fallback stands in only for a field that is absent: a field holding null is answered as
// null.
Value field_or(ObjectValue const& object, std::string_view name, Value fallback)
{
    return object.get_field(name).value_or(std::move(fallback));
}

// The conversion is lossy, so binary content should be taken as bytes instead, through `asbytes`
// or `result`.
Value body_as_string(Value const& body) { return Value::string(utf8_lossy(body.text())); }

// Writes the response fields and answers the body, which the object shares: the bytes read
// from the socket are never copied.
Result<Value> perform(ObjectValue const& object)
{
    // The callback gets a null pointer when the field is absent, so a missing URL and an empty one
    // both end in the error below.
    std::string url = object.with_field("url", [](Value const* v) { return v ? render(*v) : std::string(); });
    if (url.empty())
        return TanvoError("curl requires a URL");
    CurlRequestOptions options = options_from_object(object);
    // A failed transfer returns here, before any field is written, so the object still holds the
    // response of an earlier request if there was one.
    CurlHttpResponse response = TRY(is_ftp_url(url) ? fetch_ftp_url(url, options) : fetch_http_url(url, options, 0));
    ValueMap headers;
    // The values are moved out because `response` is local and not read for its headers again. The
    // end hint makes insertion cheap when the names arrive in ascending order.
    for (auto& [name, value] : response.headers)
        headers.emplace_hint(headers.end(), name, Value::string(std::move(value)));
    Value body = Value::bytes(std::move(response.body));
    object.insert_field("statusCode", Value::small_integer(response.status));
    object.insert_field("responseHeaders", Value::map(std::move(headers)));
    object.insert_field("responseHeaderBytes", Value::bytes(std::move(response.header_bytes)));
    object.insert_field("body", body);
    // A new body has to be read from its start; without this, `read_some_bytes` would carry on at
    // the position reached in the previous one.
    object.insert_field("readOffset", Value::small_integer(0));
    return body;
}

// The presence of `body` marks a request as done. Changing the URL or an option does not remove
// it, so the readers go on answering the stored response until a member that calls `perform` runs
// again or `reset` clears the fields.
Result<void> ensure_response(ObjectValue const& object)
{
    if (!object.contains_field("body"))
        TRY(perform(object));
    return {};
}

// Answers void both when no header map is stored and when no name matches. The scan is linear
// because the names are compared in normalised form, which a direct map lookup could not do.
Value first_header(ObjectValue const& object, std::string_view name)
{
    return object.with_field("responseHeaders", [&](Value const* headers) {
        if (!headers || !headers->is(ValueKind::Map))
            return Value::void_value();
        for (auto const& [key, value] : headers->map_entries()) {
            // The length test cheaply rejects most names before the normalised comparison, and it
            // also means that names of different lengths never match.
            if (key.size() == name.size() && names::normalized_eq(key, name))
                return value;
        }
        return Value::void_value();
    });
}

Value result_map(ObjectValue const& object)
{
    ValueMap map;
    map.emplace("body", field_or(object, "body", Value::bytes("")));
    map.emplace("headers", field_or(object, "responseHeaders", Value::map()));
    map.emplace("statusCode", field_or(object, "statusCode", Value::null()));
    return Value::map(std::move(map));
}

// The caller must have made sure of a response first. Because normalising drops "-" and "_" and
// lowers the case, `http_code` and `HTTP-Code` both reach the status branch as `httpcode`.
Value info_value(ObjectValue const& object, Value const& key_value)
{
    std::string key = normalize_curl_option_key(names::normalize(render(key_value)));
    if (key == "body" || key == "result")
        return field_or(object, "body", Value::bytes(""));
    if (key == "header" || key == "headerout")
        return field_or(object, "responseHeaderBytes", Value::bytes(""));
    if (key == "httpcode" || key == "statuscode" || key == "responsecode")
        return field_or(object, "statusCode", Value::small_integer(0));
    if (key == "contenttype")
        return first_header(object, "content-type");
    // An unrecognised key is not an error: it gets the whole result as a map of body, headers and
    // status code.
    return result_map(object);
}

// The positions are fixed: true, then the raw header bytes, then the body.
Value raw_value(ObjectValue const& object)
{
    return Value::array({ Value::boolean(true), field_or(object, "responseHeaderBytes", Value::bytes("")),
        field_or(object, "body", Value::bytes("")) });
}

Result<Value> header_lookup(ObjectValue const& object, Args const& args)
{
    auto name = args::rendered_arg_by_name_or_pos(args, { "name" }, 0);
    if (!name)
        return TanvoError("curl->header requires a name");
    return first_header(object, *name);
}

// Answers the fallback for a missing value, a non-integer, a negative number or one above 2^64 -
// 1. With `zero_ok` false, zero falls back too, so a requested size of 0 reads the default 1024
// bytes. The range is checked in 128 bits, before the value is narrowed.
uint64_t unsigned_or(Value const* value, uint64_t fallback, bool zero_ok)
{
    auto n = value ? as_integer(*value) : std::nullopt;
    if (!n || *n < (zero_ok ? 0 : 1) || *n > i128(UINT64_MAX))
        return fallback;
    return uint64_t(*n);
}

// Copies only the slice it answers; the stored body stays shared.
Value read_some_bytes(ObjectValue const& object, Args const& args)
{
    Value source = object.get_field("body").value_or(Value::void_value());
    uint64_t offset = object.with_field("readOffset", [](Value const* v) { return unsigned_or(v, 0, true); });
    uint64_t count = unsigned_or(args::value_arg_by_name_or_pos(args, { "size", "length", "count" }, 0), 1024, false);
    // `bytes` may point into this text, so it is declared outside the branch and lives until the
    // slice has been copied.
    std::string rendered;
    std::string_view bytes;
    if (source.is(ValueKind::Bytes)) {
        bytes = source.text();
    } else if (!source.is_void()) {
        rendered = render(source);
        bytes = rendered;
    }
    // The sum is saturated so that a huge count cannot wrap round, then cut to the body's length.
    // With 3000 bytes and the default count, successive calls end at 1024, 2048 and 3000, and the
    // next one answers empty bytes.
    uint64_t end = std::min<uint64_t>(offset > UINT64_MAX - count ? UINT64_MAX : offset + count, bytes.size());
    // Stored before the check for the end, so an offset beyond the body is pulled back to its
    // length.
    object.insert_field("readOffset", Value::small_integer(end));
    if (offset >= bytes.size())
        return Value::bytes("");
    return Value::bytes(std::string(bytes.substr(size_t(offset), size_t(end - offset))));
}

// Takes the last non-empty segment of the URL's path: `/files/a/report.pdf` gives `report.pdf`,
// and `/files/a/` gives `a`. There is no name when the URL is missing or does not parse, or when
// the path holds nothing but slashes.
std::optional<std::string> download_filename(ObjectValue const& object)
{
    auto url = object.get_field("url");
    if (!url)
        return std::nullopt;
    auto parsed = parse_http_url(render(*url));
    if (parsed.is_error())
        return std::nullopt;
    std::string_view path = parsed.value().path;
    std::optional<std::string> last;
    while (!path.empty()) {
        size_t slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        if (!segment.empty())
            last = std::string(segment);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return last;
}

Result<void> write_download(std::string const& name, std::string_view body)
{
    // The name is resolved in the sandbox first, so an error there returns before any directory is
    // made or file opened. The parent must then exist before the open below, since O_CREAT makes
    // only the file itself.
    auto mapped = TRY(files::runtime_sandboxed_path(name));
    TRY(files::ensure_runtime_file_parent(name));
    auto failed = [&](std::string_view reason) {
        return TanvoError(fmt::format("curl->download failed for `{}`: {}", name, reason));
    };
    // O_TRUNC empties an existing file, so a shorter download leaves no tail of the old content.
    // O_CLOEXEC keeps the descriptor from programs started meanwhile.
    auto fd = mapped.open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd.is_error())
        return failed(fd.error().message());
    // One write may take only part of the data, so the loop drops what was accepted and offers the
    // rest. EINTR means that nothing was written, and the same piece is tried again.
    while (!body.empty()) {
        ssize_t written = ::write(fd.value().get(), body.data(), body.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return failed(std::strerror(errno));
        }
        body.remove_prefix(size_t(written));
    }
    return {};
}

Result<Value> download(ObjectValue const& object, Args const& args)
{
    // The request is made afresh even when a response is already stored.
    Value body = TRY(perform(object));
    if (args::normalized_arg_truthy(args, { "asbytes", "as_bytes" }))
        return body;
    auto name = args::rendered_arg_by_name_or_pos(args, { "file", "path" }, 0);
    // An empty name counts as not given, and the URL then supplies one. If it has none either, no
    // file is written and the caller gets the body instead of true.
    if (!name || name->empty())
        name = download_filename(object);
    if (!name)
        return body;
    TRY(write_download(*name, body.text()));
    return Value::boolean(true);
}

// A value that stands for a runtime file sends that file's content, and other values send their
// own raw bytes. A file read that yields no content becomes an empty upload.
Result<std::string> upload_bytes(Value const& value)
{
    if (auto path = files::runtime_file_path_from_value(value)) {
        auto content = TRY(files::read_runtime_file_bytes_at(*path, 0, std::nullopt));
        return content ? std::move(content->first) : std::string();
    }
    return runtime::bytes::raw_bytes_from_value(value);
}

Result<Value> upload(ObjectValue const& object, Args const& args)
{
    // The data is read before any field changes, so a failed read leaves the object's settings as
    // they were. Afterwards PUT and the data stay on the object and also shape later requests,
    // until they are set again or reset.
    std::string data = args.empty() ? std::string() : TRY(upload_bytes(args[0].value));
    object.insert_field("postFields", Value::bytes(std::move(data)));
    object.insert_field("method", Value::string("PUT"));
    return perform(object);
}

Result<Value> g_curl(CallContext& cx) { return curl_object(cx.args()); }

Result<Value> g_include_url(CallContext& cx)
{
    auto url = args::rendered_arg_by_name_or_pos(cx.args(), { "url" }, 0);
    if (!url)
        return TanvoError("include_url requires a URL");
    return include_url_request(cx.runtime(), *url, cx.args());
}

constexpr auto WEB = RuntimeModule::Web;

// The minimum of 0 arguments lets a call without a URL reach the handler, which reports it with
// its own message.
constexpr Builtin TRANSFER_GLOBALS[] = {
    { "curl", g_curl, 0, ANY_ARGS, WEB },
    { "include_url", g_include_url, 0, ANY_ARGS, WEB },
    { "includeurl", g_include_url, 0, ANY_ARGS, WEB },
};
static_assert(all_normalised(TRANSFER_GLOBALS));
// Entries must stay in ascending order of name, or the build stops here; "_" sorts before "u",
// which puts `include_url` ahead of `includeurl`.
static_assert(std::ranges::is_sorted(TRANSFER_GLOBALS, {}, &Builtin::name));

}

// An empty optional means that the receiver or the name is not served here, while an error inside
// the result means that the member was found and failed. Setters answer the receiver, so calls can
// be chained.
std::optional<Result<Value>> call_curl_object_member(Runtime&, Value& receiver, std::string_view n,
    std::vector<EvaluatedArg>& args, std::optional<Value>&)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    auto first_rendered = [&] { return args.empty() ? std::string() : render(args[0].value); };
    // Runs `answer` only once a response is stored, so several readers in a row share one request.
    auto ensured = [&](auto answer) -> Result<Value> {
        TRY(ensure_response(object));
        return answer();
    };
    if (n == "type")
        return Value::string("curl");
    if (n == "version")
        return Value::string("Tanvo curl/OpenSSL HTTP client");
    if (n == "url")
        return field_or(object, "url", Value::string(""));
    if (n == "url=") {
        object.insert_field("url", Value::string(first_rendered()));
        return receiver;
    }
    if (one_of(n, { "postfields", "post_fields" }))
        return field_or(object, "postFields", Value::string(""));
    if (one_of(n, { "postfields=", "post_fields=" })) {
        object.insert_field("postFields", args.empty() ? Value::null() : args[0].value);
        object.insert_field("method", Value::string("POST"));
        return receiver;
    }
    if (one_of(n, { "contenttype", "content_type" }))
        return field_or(object, "contentType", Value::string(""));
    if (one_of(n, { "contenttype=", "content_type=" })) {
        object.insert_field("contentType", Value::string(first_rendered()));
        return receiver;
    }
    if (n == "set") {
        TRY(curl_set_option(object, args));
        return receiver;
    }
    if (n == "reset") {
        reset_curl_object(object);
        return receiver;
    }
    if (n == "close")
        return receiver;
    // Must come before the bare `get` below: with an argument it reads from the stored response,
    // without one it performs a new request.
    if (n == "get" && !args.empty())
        return ensured([&] { return info_value(object, args[0].value); });
    if (one_of(n, { "get", "asstring", "as_string" })) {
        Value body = TRY(perform(object));
        return body_as_string(body);
    }
    if (one_of(n, { "asbytes", "as_bytes" }))
        return perform(object);
    // Performs the request and answers only true; the response stays in the fields for the
    // readers.
    if (n == "done") {
        TRY(perform(object));
        return Value::boolean(true);
    }
    if (n == "result")
        return ensured([&] { return field_or(object, "body", Value::bytes("")); });
    if (n == "raw")
        return ensured([&] { return raw_value(object); });
    if (one_of(n, { "statuscode", "status_code" }))
        return ensured([&] { return field_or(object, "statusCode", Value::null()); });
    if (n == "headers")
        return ensured([&] { return field_or(object, "responseHeaders", Value::map()); });
    // The two branches return different types, which a lambda with a deduced return type cannot
    // do, so the steps of `ensured` are written out.
    if (n == "header") {
        TRY(ensure_response(object));
        if (args.empty())
            return field_or(object, "responseHeaderBytes", Value::bytes(""));
        return header_lookup(object, args);
    }
    if (one_of(n, { "readsomebytes", "read_some_bytes" }))
        return ensured([&] { return read_some_bytes(object, args); });
    if (n == "download")
        return download(object, args);
    if (n == "upload")
        return upload(object, args);
    if (one_of(n, { "ftpdeletefile", "ftp_delete_file" }))
        return curl_ftp_delete_file(object, args);
    if (one_of(n, { "ftpgetlisting", "ftp_get_listing" }))
        return curl_ftp_get_listing(object, args);
    return std::nullopt;
}

std::span<Builtin const> transfer_globals() { return TRANSFER_GLOBALS; }

}
