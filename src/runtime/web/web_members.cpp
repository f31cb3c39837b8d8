// Members that any value answers with request data, for pages that ask through a member call.
#include "runtime/member_router.h"
#include "runtime/state.h"
#include "runtime/web/context.h"
#include "runtime/web/web_objects.h"
#include "value_items.h"

#include <algorithm>

namespace tanvo {

namespace {

// Finds an entry by the rendered text of the key, so a key that is not a string still matches the
// name it renders to. A missing argument and an unknown name both give null.
Value rendered_key(ValueMap const& map, Value const* key)
{
    if (!key)
        return Value::null();
    if (auto it = map.find(render(*key)); it != map.end())
        return it->second;
    return Value::null();
}

// A variable present and not empty, by its exact name.
std::optional<std::string> exact_var(Runtime const& rt, std::string_view name)
{
    auto const& vars = rt.request.server_vars;
    if (auto it = vars.find(name); it != vars.end() && !it->second.empty())
        return it->second;
    return std::nullopt;
}

// A map receiver that has an entry under the called name answers with that entry, so request data
// does not hide a script's own "params" key. Any other receiver gets the request's parameters as a
// map.
Result<Value> m_params(MemberCall& call)
{
    if (call.receiver.is(ValueKind::Map)) {
        auto const& map = call.receiver.map_entries();
        std::string_view name = call.normalized_name();
        if (auto it = map.find(name); it != map.end())
            return it->second;
    }
    return Value::map(call.runtime().request.params);
}

// These two answer with the pairs that pairs_from_map builds, whereas m_params hands out a map.
Result<Value> m_postparams(MemberCall& call) { return pairs_from_map(call.runtime().request.form_params); }
Result<Value> m_queryparams(MemberCall& call) { return pairs_from_map(call.runtime().request.query_params); }

// The second argument is the answer for an unknown name. A parameter that is present wins over it
// even when its value is empty, and without a second argument the answer is null.
Result<Value> m_param(MemberCall& call)
{
    auto const& params = call.runtime().request.params;
    Value const* key = call.arg(0);
    if (!key)
        return Value::null();
    if (auto it = params.find(render(*key)); it != params.end())
        return it->second;
    Value const* fallback = call.arg(1);
    return fallback ? *fallback : Value::null();
}

// Neither of these two reads a second argument, so a default passed by the page has no effect,
// unlike in m_param.
Result<Value> m_getparam(MemberCall& call) { return rendered_key(call.runtime().request.query_params, call.arg(0)); }
Result<Value> m_postparam(MemberCall& call) { return rendered_key(call.runtime().request.form_params, call.arg(0)); }
Result<Value> m_method(MemberCall& call) { return Value::string(call.runtime().request.method); }
Result<Value> m_request_uri(MemberCall& call) { return Value::string(web::request_uri(call.runtime())); }
Result<Value> m_script_url(MemberCall& call) { return Value::string(web::request_script_url(call.runtime())); }

// The host of the record comes first, then a non-empty HTTP_HOST variable. With neither, the
// answer is the empty string and not null.
Result<Value> m_http_host(MemberCall& call)
{
    auto const& rt = call.runtime();
    if (rt.request.host)
        return Value::string(*rt.request.host);
    return Value::string(exact_var(rt, "HTTP_HOST").value_or(std::string()));
}

Result<Value> m_is_https(MemberCall& call)
{
    auto const& rt = call.runtime();
    auto const& scheme = rt.request.scheme;
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'H' is 0x48 and becomes 0x68,
    // 'h'. So "HTTPS" and "https" both match.
    if (scheme && scheme->size() == 5
        && std::ranges::equal(*scheme, std::string_view("https"), [](char a, char b) { return (a | 0x20) == b; }))
        return Value::boolean(true);
    // The variable is compared as it stands: "1" and "on" count, "ON" and "true" do not. It is
    // reached when the scheme is unset or something other than https.
    auto https = request_server_var(rt.request, "HTTPS");
    return Value::boolean(https && (*https == "1" || *https == "on"));
}

Result<Value> m_file_uploads(MemberCall& call) { return Value::map(call.runtime().request.files); }

// Gives the server variables under the key "requestparams", the nesting that pages read from a
// FastCGI request.
Result<Value> m_fcgi_req(MemberCall& call)
{
    auto const& rt = call.runtime();
    ValueMap vars;
    for (auto const& [name, value] : rt.request.server_vars)
        vars.emplace(name, Value::string(value));
    std::string uri = web::request_uri(rt), url = web::request_script_url(rt);
    // try_emplace keeps what the server sent, and the computed text fills in only where the key is
    // absent. The small-letter keys serve pages that index the map with that spelling.
    vars.try_emplace("REQUEST_URI", Value::string(uri));
    vars.try_emplace("request_uri", Value::string(uri));
    vars.try_emplace("SCRIPT_URL", Value::string(url));
    vars.try_emplace("script_url", Value::string(url));
    return Value::map({ { "requestparams", Value::map(std::move(vars)) } });
}

// The first header found answers even when its value is empty; the CGI variable is asked only when
// neither spelling is among the headers.
Result<Value> m_accept_language(MemberCall& call)
{
    auto const& rt = call.runtime();
    for (std::string_view key : { "accept-language", "Accept-Language" }) {
        if (auto it = rt.request.headers.find(key); it != rt.request.headers.end())
            return Value::string(it->second);
    }
    return Value::string(exact_var(rt, "HTTP_ACCEPT_LANGUAGE").value_or(std::string()));
}

Result<Value> m_database_host(MemberCall&) { return Value::string(""); }

// A name with an underscore has a second row without it, since normalising a call keeps the two
// spellings apart. Both rows must name the same function.
constexpr MemberRow WEB_COMPAT_MEMBERS[] = {
    { "params", m_params },
    { "request_params", m_params },
    { "requestparams", m_params },
    { "postparams", m_postparams },
    { "post_params", m_postparams },
    { "queryparams", m_queryparams },
    { "query_params", m_queryparams },
    { "param", m_param },
    { "request_param", m_param },
    { "requestparam", m_param },
    { "get_param", m_getparam },
    { "getparam", m_getparam },
    { "query_param", m_getparam },
    { "queryparam", m_getparam },
    { "post_param", m_postparam },
    { "postparam", m_postparam },
    { "form_param", m_postparam },
    { "formparam", m_postparam },
    { "request_method", m_method },
    { "requestmethod", m_method },
    { "request_uri", m_request_uri },
    { "requesturi", m_request_uri },
    { "script_url", m_script_url },
    { "scripturl", m_script_url },
    { "http_host", m_http_host },
    { "httphost", m_http_host },
    { "is_https", m_is_https },
    { "ishttps", m_is_https },
    { "file_uploads", m_file_uploads },
    { "fileuploads", m_file_uploads },
    { "fcgi_req", m_fcgi_req },
    { "fcgireq", m_fcgi_req },
    { "http_accept_language", m_accept_language },
    { "httpacceptlanguage", m_accept_language },
    { "get_database_host", m_database_host },
    { "getdatabasehost", m_database_host },
};
// Stops the build when a row's name is not in normalised spelling.
static_assert(all_normalised(WEB_COMPAT_MEMBERS));

}

// The span views a constant array with static storage, so it stays valid for the life of the
// process.
std::span<MemberRow const> web_compat_member_family() { return WEB_COMPAT_MEMBERS; }

}
