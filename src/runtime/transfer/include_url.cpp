// include_url: one fetch in one call, its options given as arguments.
#include "runtime/args.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/text/bytes.h"
#include "runtime/transfer/curl.h"
#include "runtime/transfer/ftp.h"

#include <limits>

namespace tanvo::transfer {

namespace {

using runtime::bytes::encode_url_bytes;
using runtime::bytes::encode_url_value;
using runtime::bytes::UrlMode;

// Builds a URL and request options from the call's arguments, runs one HTTP or FTP fetch and turns
// the answer into a script value. Query parameters join the URL first. The options start from
// options_from_args, the named arguments then overwrite single fields, and the options argument is
// applied last, on top of them. A failed fetch leaves before anything is stored. The received
// header bytes go into a thread variable before the kind of result is chosen, so they are kept
// even when the call gives back void.
Value const* keyword(EvaluatedArgs args, args::Names names) { return args::value_arg_by_name_or_pos(args, names, SIZE_MAX); }

}

std::string query_string_from_value(Value const& value)
{
    if (value.is_void_or_null())
        return {};
    std::string query;
    // An entry adds at least its '=', so a query that is not empty means an entry came before.
    auto separate = [&] {
        if (!query.empty())
            query += '&';
    };
    if (value.is(ValueKind::Map)) {
        for (auto const& [key, item] : value.map_entries()) {
            separate();
            query += encode_url_bytes(key, UrlMode::Lenient);
            query += '=';
            query += encode_url_value(&item);
        }
        return query;
    }
    if (value.is(ValueKind::Array)) {
        // Counts from 1 as seen by encode_query_item, because it is raised before the item is
        // encoded. The '&' depends on the count and not on the text, so a first item that encodes
        // to nothing still gets its separator.
        size_t position = 0;
        for (auto const& item : value.array_items()) {
            if (position++ > 0)
                query += '&';
            query += runtime::bytes::encode_query_item(item, position);
        }
        return query;
    }
    return render(value);
}

std::string append_include_url_get_params(std::string url, EvaluatedArgs args)
{
    Value const* params = keyword(args, { "getparams", "get_params" });
    if (!params)
        return url;
    std::string query = query_string_from_value(*params);
    if (query.empty())
        return url;
    // "/a" with y=2 becomes "/a?y=2", and "/a?x=1" becomes "/a?x=1&y=2".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += query;
    return url;
}

Result<Value> include_url_request(Runtime& rt, std::string const& written_url, EvaluatedArgs args)
{
    std::string url = append_include_url_get_params(written_url, args);
    CurlRequestOptions options = options_from_args(args);
    if (Value const* post = keyword(args, { "postparams", "post_params" })) {
        // A text or bytes value is the body as it stands; other kinds are encoded like a query
        // string.
        options.post_fields = post->is(ValueKind::String) || post->is(ValueKind::Bytes)
            ? runtime::bytes::raw_bytes_from_value(*post)
            : query_string_from_value(*post);
        options.method = "POST";
    }
    if (Value const* headers = keyword(args, { "sendmimeheaders", "send_mime_headers", "headers" })) {
        for (auto& line : headers_value_to_lines(*headers))
            options.headers.push_back(std::move(line));
    }
    if (auto user = args::rendered_arg_by_normalized_name(args, { "username" }))
        options.userpwd = *user + ":" + args::rendered_arg_by_normalized_name(args, { "password" }).value_or("");
    if (Value const* verify = keyword(args, { "verifypeer", "verify_peer" }))
        options.verify_peer = verify->is_truthy();
    if (Value const* connect = keyword(args, { "connecttimeout", "connect_timeout" })) {
        constexpr i128 LIMIT = i128(std::numeric_limits<uint64_t>::max());
        if (auto n = as_integer(*connect); n && *n <= LIMIT) {
            // Seconds become milliseconds: 5 gives 5000 and a negative number gives 0. Above LIMIT
            // / 1000 the product would not fit uint64_t, so it is held at LIMIT.
            i128 ms = *n < 0 ? 0 : (*n > LIMIT / 1000 ? LIMIT : *n * 1000);
            options.timeout_ms = uint64_t(ms);
        }
    }
    if (Value const* extra = keyword(args, { "options" }))
        TRY(apply_curl_options_value(options, *extra));

    CurlHttpResponse response = TRY(is_ftp_url(url) ? fetch_ftp_url(url, options) : fetch_http_url(url, options, 0));
    if (auto name = args::rendered_arg_by_normalized_name(args, { "retrievemimeheaders", "retrieve_mime_headers" }))
        rt.thread_vars.insert_or_assign(names::normalize(*name), Value::string(utf8_lossy(response.header_bytes)));
    if (args::normalized_arg_truthy(args, { "nodata", "no_data" }))
        return Value::void_value();
    if (args::normalized_arg_present(args, { "string" })) {
        // A valid body is moved without a copy; only an invalid one pays for the lossy conversion.
        if (is_valid_utf8(response.body))
            return Value::string(std::move(response.body));
        return Value::string(utf8_lossy(response.body));
    }
    return Value::bytes(std::move(response.body));
}

}
