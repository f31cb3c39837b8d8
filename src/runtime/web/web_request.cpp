// The request side: web_request objects, the connection object, upload views, CGI variables
// and the read-side web globals, all over the state's RequestContext.
#include "runtime/web/web_objects.h"

#include "runtime/dispatch.h"
#include "runtime/member_router.h"
#include "runtime/names.h"
#include "runtime/objects/object_copies.h"
#include "runtime/state.h"
#include "runtime/text/bytes.h"
#include "runtime/web/context.h"
#include "service/ascii.h"
#include "service/request_text.h"
#include "value_items.h"

#include <algorithm>
#include <initializer_list>

namespace tanvo {

namespace web {

namespace {

// The comparison is exact. Callers pass a name that went through names::normalize, so the lists
// hold small letters and spell out the form with and without underscores.
bool one_of(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::ranges::find(names, name) != names.end();
}

// Works on bytes and ignores the locale: bytes outside 'a' to 'z', those of multi-byte characters
// included, stay as they are.
std::string upper_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 0x20);
    }
    return out;
}

// The result is a view into the argument's characters, so it must not outlive them. Text made of
// blanks alone gives an empty view.
std::string_view trim(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A variable present and not empty; an empty one counts as absent.
std::optional<std::string> server_var(Runtime const& rt, std::string_view name)
{
    auto value = request_server_var(rt.request, name);
    if (value && !value->empty())
        return std::string(*value);
    return std::nullopt;
}

// Bytes and byte arrays as lossy UTF-8, void and null as nothing, the rest rendered.
std::string value_text(Value const& value)
{
    if (value.is(ValueKind::Void) || value.is(ValueKind::Null))
        return {};
    if (value.is(ValueKind::Bytes) || value.is(ValueKind::Array)) {
        auto decoded = runtime::bytes::bytes_decode_value(value);
        // A value that does not decode as bytes, such as an array of other things, falls through
        // to the plain rendering below, so the caller gets text in either case.
        if (!decoded.is_error())
            return render(decoded.value());
    }
    return render(value);
}

// Tries the wanted names in order of preference. For each one the exact key comes first and then
// any key that differs only in case, so "path_info" in the map still beats "SCRIPT_NAME" when
// PATH_INFO is wanted first. An entry that is present but empty ends the search with empty text;
// nullopt means that none of the names is there.
std::optional<std::string> var_lookup(ValueMap const& vars, std::initializer_list<std::string_view> wanted)
{
    for (std::string_view name : wanted) {
        if (auto it = vars.find(name); it != vars.end())
            return value_text(it->second);
        // A full pass over the map, made when the exact key is missing, because a connection
        // object may supply its variables in any case.
        for (auto const& [key, value] : vars) {
            if (service::ascii_iequal(key, name))
                return value_text(value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> var_lookup(ValueMap const& vars, std::string_view name)
{
    return var_lookup(vars, { name });
}

// Turns a header's spelling into a variable's: "Accept-Encoding" becomes "ACCEPT_ENCODING".
std::string converted(std::string_view text)
{
    std::string out = upper_ascii(text);
    std::ranges::replace(out, '-', '_');
    return out;
}

// Takes off one prefix, in these two spellings only. A mixed one such as "Http_" stays on, which
// is why header_name_to_cgi_var tests for the prefix again without regard to case.
std::string_view strip_http_prefix(std::string_view name)
{
    if (name.starts_with("HTTP_") || name.starts_with("http_"))
        name.remove_prefix(5);
    return name;
}

// Gives the CGI variable that carries a header: "X-Request-Id" becomes "HTTP_X_REQUEST_ID". A name
// that already is a variable keeps its meaning, so "HTTP_ACCEPT" comes back unchanged.
std::string header_name_to_cgi_var(std::string_view header)
{
    std::string_view name = trim(header);
    std::string rest = converted(strip_http_prefix(name));
    // CGI passes these two headers without the HTTP_ prefix. The test uses the name with its
    // prefix removed, so "HTTP_CONTENT_TYPE" also ends up as "CONTENT_TYPE".
    if (rest == "CONTENT_LENGTH" || rest == "CONTENT_TYPE")
        return rest;
    // Without this step a prefix in mixed case would be doubled: "Http_Accept" has to give
    // "HTTP_ACCEPT" and not "HTTP_HTTP_ACCEPT".
    if (name.size() >= 5 && service::ascii_iequal(name.substr(0, 5), "http_"))
        return "HTTP_" + converted(name.substr(5));
    return "HTTP_" + converted(name);
}

// The way back from header_name_to_cgi_var: "HTTP_USER_AGENT" gives "USER-AGENT". The result is in
// capitals, so it must be compared with header names without regard to case. A variable that
// carries no header, such as SERVER_PORT, gives nullopt.
std::optional<std::string> cgi_var_to_header_name(std::string_view variable)
{
    std::string name = upper_ascii(trim(variable));
    if (name == "CONTENT_LENGTH" || name == "CONTENT_TYPE") {
        std::ranges::replace(name, '_', '-');
        return name;
    }
    if (name.size() < 5 || !name.starts_with("HTTP_"))
        return std::nullopt;
    std::string rest = name.substr(5);
    std::ranges::replace(rest, '_', '-');
    return rest;
}

// Trim, one "HTTP_" or "http_" off, "_" to "-", upper case.
std::string normalised_header_name(std::string_view name)
{
    std::string out = upper_ascii(strip_http_prefix(trim(name)));
    std::ranges::replace(out, '_', '-');
    return out;
}

// The variables come first, as they may belong to the connection object; an empty one counts as
// absent. After that the headers of the state's record are searched without regard to case, and a
// header found there is returned even if it is empty.
std::optional<std::string> header_value(Runtime const& rt, ValueMap const& vars, std::string_view header)
{
    if (auto value = var_lookup(vars, header_name_to_cgi_var(header)); value && !value->empty())
        return value;
    for (auto const& [name, value] : rt.request.headers) {
        if (service::ascii_iequal(name, header))
            return value;
    }
    return std::nullopt;
}

std::string request_path_text(Runtime const& rt, ValueMap const& vars)
{
    // The lookup stops at the first name present, so an empty PATH_INFO leads on to the record's
    // path and not to SCRIPT_NAME.
    if (auto path = var_lookup(vars, { "PATH_INFO", "SCRIPT_NAME", "PATH" }); path && !path->empty())
        return *path;
    if (!rt.request.path.empty())
        return rt.request.path;
    std::string uri = request_uri(rt);
    // With no '?' in the text, find gives npos and substr keeps all of it.
    return uri.substr(0, uri.find('?'));
}

std::string request_method_text(Runtime const& rt, ValueMap const& vars)
{
    if (auto method = var_lookup(vars, "REQUEST_METHOD"); method && !method->empty())
        return *method;
    return rt.request.method;
}

// HTTPS can only say yes here: "1", "on" or "true" in any case settle it, while another value such
// as "off" leaves the decision to the record's scheme.
bool is_secure(Runtime const& rt, ValueMap const& vars)
{
    if (auto https = var_lookup(vars, "HTTPS")) {
        if (*https == "1" || service::ascii_iequal(*https, "on") || service::ascii_iequal(*https, "true"))
            return true;
    }
    return rt.request.scheme && service::ascii_iequal(*rt.request.scheme, "https");
}

// Gives the text of one CGI variable: a non-empty entry of `vars` first, then what the record
// offers for that name. The helpers used for the fallbacks do not call back into this function, so
// there is no recursion.
std::string cgi_string(Runtime const& rt, ValueMap const& vars, std::string_view name)
{
    auto found = var_lookup(vars, name);
    if (found && !found->empty())
        return *found;
    auto const& req = rt.request;
    std::optional<std::string> fallback;
    // An explicit case for each variable that the record can supply. The general HTTP_ case has to
    // stay last, or HTTP_HOST would be answered from a header instead of the record's host.
    if (name == "PATH" || name == "PATH_INFO" || name == "SCRIPT_NAME")
        fallback = request_path_text(rt, vars);
    else if (name == "SCRIPT_URL")
        fallback = request_script_url(rt);
    else if (name == "HTTP_HOST" || name == "SERVER_NAME")
        fallback = req.host;
    else if (name == "REMOTE_ADDR")
        fallback = req.client_ip ? req.client_ip : req.remote_addr;
    else if (name == "REQUEST_URI")
        fallback = request_uri(rt);
    else if (name == "CONTENT_TYPE")
        fallback = header_value(rt, vars, "Content-Type");
    else if (name == "HTTP_REFERER")
        fallback = header_value(rt, vars, "Referer");
    else if (name == "HTTP_USER_AGENT")
        fallback = header_value(rt, vars, "User-Agent");
    else if (name == "CONTENT_LENGTH")
        fallback = std::to_string(req.body.size());
    else if (name == "REQUEST_METHOD")
        fallback = request_method_text(rt, vars);
    else if (name.size() > 4 && name.starts_with("HTTP_")) {
        // Covers the remaining headers: "HTTP_ACCEPT_ENCODING" becomes "ACCEPT-ENCODING", which
        // header_value then looks for among the record's headers.
        if (auto header = cgi_var_to_header_name(name))
            fallback = header_value(rt, vars, *header);
    }
    if (fallback)
        return *fallback;
    // Nothing stood in for the name, so an absent variable and an empty one both end as the empty
    // string.
    return found.value_or(std::string());
}

// Decides how accessor_value turns a variable's text into a script value.
enum class AccessorKind : uint8_t { Text, Integer, Boolean };

// One member of web_request that is answered straight from a CGI variable.
struct Accessor {
    // In normalised spelling, since it is compared with the normalised member name.
    std::string_view name;
    // Read for Text and Integer rows. For a Boolean row accessor_value asks is_secure, which looks
    // at HTTPS and the scheme by itself.
    std::string_view variable;
    AccessorKind kind;
};

// The table is searched from front to back, so its order carries no meaning. It is asked before
// request_member, so a row added here hides a member of the same name there. Several names may
// share a variable: "path" and "path_info" both read PATH_INFO, and both spellings of referrer
// read HTTP_REFERER.
constexpr Accessor CGI_ACCESSORS[] = {
    { "content_length", "CONTENT_LENGTH", AccessorKind::Integer },
    { "contentlength", "CONTENT_LENGTH", AccessorKind::Integer },
    { "content_type", "CONTENT_TYPE", AccessorKind::Text },
    { "contenttype", "CONTENT_TYPE", AccessorKind::Text },
    { "gateway_interface", "GATEWAY_INTERFACE", AccessorKind::Text },
    { "gatewayinterface", "GATEWAY_INTERFACE", AccessorKind::Text },
    { "is_https", "HTTPS", AccessorKind::Boolean },
    { "ishttps", "HTTPS", AccessorKind::Boolean },
    { "http_accept", "HTTP_ACCEPT", AccessorKind::Text },
    { "httpaccept", "HTTP_ACCEPT", AccessorKind::Text },
    { "http_accept_encoding", "HTTP_ACCEPT_ENCODING", AccessorKind::Text },
    { "httpacceptencoding", "HTTP_ACCEPT_ENCODING", AccessorKind::Text },
    { "http_accept_language", "HTTP_ACCEPT_LANGUAGE", AccessorKind::Text },
    { "httpacceptlanguage", "HTTP_ACCEPT_LANGUAGE", AccessorKind::Text },
    { "accept_language", "HTTP_ACCEPT_LANGUAGE", AccessorKind::Text },
    { "acceptlanguage", "HTTP_ACCEPT_LANGUAGE", AccessorKind::Text },
    { "http_cache_control", "HTTP_CACHE_CONTROL", AccessorKind::Text },
    { "httpcachecontrol", "HTTP_CACHE_CONTROL", AccessorKind::Text },
    { "http_connection", "HTTP_CONNECTION", AccessorKind::Text },
    { "httpconnection", "HTTP_CONNECTION", AccessorKind::Text },
    { "http_cookie", "HTTP_COOKIE", AccessorKind::Text },
    { "httpcookie", "HTTP_COOKIE", AccessorKind::Text },
    { "http_host", "HTTP_HOST", AccessorKind::Text },
    { "httphost", "HTTP_HOST", AccessorKind::Text },
    { "http_referer", "HTTP_REFERER", AccessorKind::Text },
    { "httpreferer", "HTTP_REFERER", AccessorKind::Text },
    { "http_referrer", "HTTP_REFERER", AccessorKind::Text },
    { "httpreferrer", "HTTP_REFERER", AccessorKind::Text },
    { "referer", "HTTP_REFERER", AccessorKind::Text },
    { "referrer", "HTTP_REFERER", AccessorKind::Text },
    { "http_user_agent", "HTTP_USER_AGENT", AccessorKind::Text },
    { "httpuseragent", "HTTP_USER_AGENT", AccessorKind::Text },
    { "user_agent", "HTTP_USER_AGENT", AccessorKind::Text },
    { "useragent", "HTTP_USER_AGENT", AccessorKind::Text },
    { "path_info", "PATH_INFO", AccessorKind::Text },
    { "pathinfo", "PATH_INFO", AccessorKind::Text },
    { "path", "PATH_INFO", AccessorKind::Text },
    { "path_translated", "PATH_TRANSLATED", AccessorKind::Text },
    { "pathtranslated", "PATH_TRANSLATED", AccessorKind::Text },
    { "remote_addr", "REMOTE_ADDR", AccessorKind::Text },
    { "remoteaddr", "REMOTE_ADDR", AccessorKind::Text },
    { "remote_address", "REMOTE_ADDR", AccessorKind::Text },
    { "remoteaddress", "REMOTE_ADDR", AccessorKind::Text },
    { "remote_port", "REMOTE_PORT", AccessorKind::Integer },
    { "remoteport", "REMOTE_PORT", AccessorKind::Integer },
    { "request_method", "REQUEST_METHOD", AccessorKind::Text },
    { "requestmethod", "REQUEST_METHOD", AccessorKind::Text },
    { "request_uri", "REQUEST_URI", AccessorKind::Text },
    { "requesturi", "REQUEST_URI", AccessorKind::Text },
    { "script_filename", "SCRIPT_FILENAME", AccessorKind::Text },
    { "scriptfilename", "SCRIPT_FILENAME", AccessorKind::Text },
    { "script_name", "SCRIPT_NAME", AccessorKind::Text },
    { "scriptname", "SCRIPT_NAME", AccessorKind::Text },
    { "script_uri", "SCRIPT_URI", AccessorKind::Text },
    { "scripturi", "SCRIPT_URI", AccessorKind::Text },
    { "script_url", "SCRIPT_URL", AccessorKind::Text },
    { "scripturl", "SCRIPT_URL", AccessorKind::Text },
    { "server_addr", "SERVER_ADDR", AccessorKind::Text },
    { "serveraddr", "SERVER_ADDR", AccessorKind::Text },
    { "server_admin", "SERVER_ADMIN", AccessorKind::Text },
    { "serveradmin", "SERVER_ADMIN", AccessorKind::Text },
    { "server_name", "SERVER_NAME", AccessorKind::Text },
    { "servername", "SERVER_NAME", AccessorKind::Text },
    { "server_port", "SERVER_PORT", AccessorKind::Integer },
    { "serverport", "SERVER_PORT", AccessorKind::Integer },
    { "server_protocol", "SERVER_PROTOCOL", AccessorKind::Text },
    { "serverprotocol", "SERVER_PROTOCOL", AccessorKind::Text },
    { "server_signature", "SERVER_SIGNATURE", AccessorKind::Text },
    { "serversignature", "SERVER_SIGNATURE", AccessorKind::Text },
    { "server_software", "SERVER_SOFTWARE", AccessorKind::Text },
    { "serversoftware", "SERVER_SOFTWARE", AccessorKind::Text },
};

// "+" or "-" and digits only; anything else, the empty text included, is 0.
i128 integer_text(std::string_view text)
{
    text = trim(text);
    bool negative = false;
    // One sign is taken off at most: in "--5" the second '-' reaches the digit loop and makes the
    // result 0.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return 0;
    // Builds the magnitude first and applies the sign at the end: " -42 " runs through 4 and 42
    // and returns -42, while "80a" returns 0 on reaching the 'a'.
    i128 out = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        // A number too large for 128 signed bits gives 0 instead of a wrapped value. As the
        // magnitude is built as a positive number, the most negative i128 also counts as too
        // large.
        if (__builtin_mul_overflow(out, i128(10), &out) || __builtin_add_overflow(out, i128(c - '0'), &out))
            return 0;
    }
    return negative ? -out : out;
}

// A variable that nothing supplies is the empty string for Text and 0 for Integer, so a script
// sees no null from these members.
Value accessor_value(Runtime const& rt, ValueMap const& vars, Accessor const& accessor)
{
    switch (accessor.kind) {
    case AccessorKind::Boolean:
        return Value::boolean(is_secure(rt, vars));
    case AccessorKind::Integer:
        return Value::small_integer(integer_text(cgi_string(rt, vars, accessor.variable)));
    case AccessorKind::Text:
        break;
    }
    return Value::string(cgi_string(rt, vars, accessor.variable));
}

// What every member sees of the request: taken from the connection object when the receiver
// carries one, else from the state's record.
// The parameter maps point into the record when they come from it, so a lookup copies nothing.
struct Prepared {
    // Set when the receiver has a __connection field at all, whatever its kind. It keeps prepare
    // from using the parameter maps of the state's record.
    bool has_connection_field = false;
    ValueMap vars;
    // The text after the '?', without the mark itself.
    std::string query_string;
    // Set by prepare to parsed_query below or to the map in the record. A copy of this struct
    // would still point into the first one, so it is passed by reference, and the record must not
    // change while it is in use.
    ValueMap const* query = nullptr;
    std::string body;
    // Points to parsed_form or to the record's map, under the same rules as `query`.
    ValueMap const* form = nullptr;
    // Storage for parameters parsed here; it stays empty when the record's own map serves.
    ValueMap parsed_query;
    ValueMap parsed_form;
};

// Fills `p` in place: its pointers may point into itself.
Result<void> prepare(Runtime& rt, Value const& receiver, Prepared& p)
{
    std::optional<Value> connection = receiver.object().get_field("__connection");
    p.has_connection_field = connection.has_value();
    // A field that holds something other than an object cannot be asked for anything, so the
    // variables and the body then come from the state's record, while the parameters are still
    // parsed anew.
    bool via_connection = connection && connection->is(ValueKind::Object);
    bool vars_set = false;
    if (via_connection) {
        // This is an ordinary member call, so it can fail, and TRY hands the error to the caller.
        // The name is normalised on the way, so a built-in connection serves it as
        // "requestparams".
        auto vars = TRY(call_member_with_block(rt, *connection, "requestParams", {}));
        if (vars.is(ValueKind::Map)) {
            p.vars = vars.map_entries();
            vars_set = true;
        }
    }
    // Also reached when the connection answered with something that is not a map.
    if (!vars_set)
        p.vars = request_context_server_value_map(rt);
    // QUERY_STRING decides as soon as it is present, even when empty. Only without it is the query
    // cut from REQUEST_URI: "/a?x=1" gives "x=1", and a URI without '?' gives the empty string.
    if (auto query = var_lookup(p.vars, "QUERY_STRING"))
        p.query_string = *query;
    else if (auto uri = var_lookup(p.vars, "REQUEST_URI")) {
        size_t mark = uri->find('?');
        p.query_string = mark == std::string::npos ? std::string() : uri->substr(mark + 1);
    }
    // The record's parsed map describes the state's own request, so it may serve only when no
    // connection was given. An empty one is not relied on: the query text is parsed instead.
    if (!p.has_connection_field && !rt.request.query_params.empty())
        p.query = &rt.request.query_params;
    else {
        p.parsed_query = service::parse_query(p.query_string);
        p.query = &p.parsed_query;
    }
    if (via_connection)
        p.body = value_text(TRY(call_member_with_block(rt, *connection, "stdin", {})));
    else
        p.body = rt.request.body;
    // Set before the branches, so that the pointer is valid on each path; for a body that is not a
    // form it points to an empty map.
    p.form = &p.parsed_form;
    // Without a ready map, the body is parsed when its type begins with
    // "application/x-www-form-urlencoded". The prefix test lets a parameter such as ";
    // charset=UTF-8" follow.
    if (!p.has_connection_field && !rt.request.form_params.empty())
        p.form = &rt.request.form_params;
    else if (auto type = var_lookup(p.vars, "CONTENT_TYPE"))
        if (names::normalize(*type).starts_with("application/x-www-form-urlencoded"))
            p.parsed_form = service::parse_query(p.body);
    return {};
}

Value pairs_of(ValueMap const& map) { return pairs_from_map(map); }

// Gives cookies the same list of pairs that pairs_of gives for a ValueMap.
Value text_pairs(TextMap const& map)
{
    ValueList items;
    items.reserve(map.size());
    for (auto const& [name, value] : map)
        items.push_back(pair_value(Value::string(name), Value::string(value)));
    return Value::array(std::move(items));
}

// Reads the first argument only and takes no default: a missing argument and an unknown name both
// give null.
Value param_in(ValueMap const& map, MemberArgs const& args)
{
    if (args.empty())
        return Value::null();
    if (auto it = map.find(render(args[0].value)); it != map.end())
        return it->second;
    return Value::null();
}

// Merges the record's headers with those carried by CGI variables. With `raw` the names stay as
// stored, so "User-Agent" and "HTTP_USER_AGENT" are two entries; otherwise both become
// "USER-AGENT" and share one.
ValueMap header_map(Runtime const& rt, ValueMap const& vars, bool raw)
{
    ValueMap out;
    for (auto const& [name, value] : rt.request.headers)
        out.insert_or_assign(raw ? name : normalised_header_name(name), Value::string(value));
    for (auto const& [name, value] : vars) {
        auto header = cgi_var_to_header_name(name);
        if (!header)
            continue;
        // try_emplace lets a header of the record win over the variable with the same name.
        out.try_emplace(raw ? name : *header, Value::string(value_text(value)));
    }
    return out;
}

// Answers with a pair of name and value, the name spelled as in the map, or with void when there
// is no argument or no match.
Value header_match(ValueMap const& map, MemberArgs const& args)
{
    if (args.empty())
        return Value::void_value();
    std::string wanted = render(args[0].value);
    std::string wanted_normal = normalised_header_name(wanted);
    for (auto const& [name, value] : map) {
        // The second comparison lets the two spellings meet: a request for "user-agent" finds the
        // raw entry "HTTP_USER_AGENT", as both normalise to "USER-AGENT".
        if (service::ascii_iequal(name, wanted) || service::ascii_iequal(normalised_header_name(name), wanted_normal))
            return pair_value(Value::string(name), Value::string(value_text(value)));
    }
    return Value::void_value();
}

// ==== Uploads ====

Value const* lookup(ValueMap const& map, std::string_view key)
{
    // Returns a pointer into the map, which holds until that entry is removed. The normalised
    // spelling is tried second, and only for a key with capitals, because for other keys it would
    // repeat the same search.
    if (auto it = map.find(key); it != map.end())
        return &it->second;
    if (names::has_upper_ascii(key)) {
        if (auto it = map.find(names::normalize(key)); it != map.end())
            return &it->second;
    }
    return nullptr;
}

// The first key that is present decides, even if its value is null; later keys are tried only when
// the earlier ones are missing.
Value first_present(ValueMap const& map, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        if (Value const* value = lookup(map, key))
            return *value;
    }
    return Value::null();
}

// Void counts as absent along with null. An empty string or a zero is a value.
bool has_value(Value const& value) { return !value.is(ValueKind::Null) && !value.is(ValueKind::Void); }

// Describes each upload as an array of five pairs in a fixed order, so scripts may address the
// parts by position or by name.
Value file_uploads(ValueMap const& files)
{
    ValueList entries;
    for (auto const& [field, upload] : files) {
        // These defaults last only for an upload that is not a map. For a map each one is
        // overwritten, so a map without a size reports null and not 0.
        Value type = Value::null(), filename, tmp = Value::null(), size = Value::small_integer(0);
        if (upload.is(ValueKind::Map)) {
            auto const& map = upload.map_entries();
            type = first_present(map, { "content_type", "contenttype" });
            filename = first_present(map, { "filename" });
            tmp = first_present(map, { "tmp_path", "tmpfilename" });
            size = first_present(map, { "size", "filesize" });
        } else {
            // An upload that is not a map has a single piece of information, and its text is taken
            // as the file name.
            filename = Value::string(render(upload));
        }
        entries.push_back(Value::array({
            pair_value(Value::string("fieldname"), Value::string(field)),
            pair_value(Value::string("contenttype"), std::move(type)),
            pair_value(Value::string("filename"), std::move(filename)),
            pair_value(Value::string("tmpfilename"), std::move(tmp)),
            pair_value(Value::string("filesize"), std::move(size)),
        }));
    }
    return Value::array(std::move(entries));
}

// Prepares one upload for member calls: whichever spelling of a key the record uses, the common
// aliases are filled in beside it. An upload that is not a map is returned as it is, without the
// tag.
Value file_param(Value const& upload)
{
    if (!upload.is(ValueKind::Map))
        return upload;
    // Works on a copy of the entries, so the tag and the aliases do not appear in the request's
    // own file map.
    ValueMap map = upload.map_entries();
    // call_web_request_file_param_map_member recognises the map by this tag; without it the upload
    // would answer as an ordinary map.
    map.insert_or_assign("__type", Value::string("web_request_file_param"));
    if (Value type = first_present(map, { "content_type", "contenttype" }); has_value(type)) {
        map.insert_or_assign("contenttype", type);
        map.insert_or_assign("mimetype", type);
    }
    // tmp_path comes first, so when it is present it replaces an existing "path" entry too. With
    // no path at all, neither alias is added.
    if (Value path = first_present(map, { "tmp_path", "tmpfilename", "path" }); has_value(path)) {
        map.insert_or_assign("path", path);
        map.insert_or_assign("tmpfilename", path);
    }
    if (Value size = first_present(map, { "size", "filesize" }); has_value(size))
        map.insert_or_assign("filesize", size);
    return Value::map(std::move(map));
}

// ==== web_request members ====

std::optional<Result<Value>> request_member(Runtime& rt, Prepared const& p, std::string_view n, MemberArgs const& args)
{
    // Cookies and files are read from the state's record even when a connection object supplied
    // the variables and the body.
    auto const& req = rt.request;
    // A form parameter wins over a query parameter of the same name: with id=2 in the form and
    // id=1 in the query the answer is 2. The second argument answers only when both lack the name.
    if (one_of(n, { "param", "requestparam", "request_param" })) {
        if (args.empty())
            return Value::null();
        std::string name = render(args[0].value);
        if (auto it = p.form->find(name); it != p.form->end())
            return it->second;
        if (auto it = p.query->find(name); it != p.query->end())
            return it->second;
        return args.size() > 1 ? args[1].value : Value::null();
    }
    if (one_of(n, { "getparam", "get_param", "queryparam", "query_param" }))
        return param_in(*p.query, args);
    if (one_of(n, { "postparam", "post_param", "formparam", "form_param" }))
        return param_in(*p.form, args);
    if (one_of(n, { "params", "requestparamsarray" })) {
        // The form pairs go in before the query pairs, the same preference as in "param".
        EvaluatedArg form { pairs_of(*p.form), std::nullopt }, query { pairs_of(*p.query), std::nullopt };
        std::vector<EvaluatedArg> both { std::move(form), std::move(query) };
        return tie_args_to_array(rt, both);
    }
    if (one_of(n, { "postparams", "post_params" }))
        return pairs_of(*p.form);
    if (one_of(n, { "queryparams", "query_params" }))
        return pairs_of(*p.query);
    if (one_of(n, { "requestparams", "request_params" }))
        return Value::map(p.vars);
    if (one_of(n, { "fcgireq", "fcgi_req" }))
        return Value::map({ { "requestparams", Value::map(p.vars) } });
    if (one_of(n, { "querystring", "query_string" }))
        return Value::string(p.query_string);
    // The raw body is the answer when there is one. Otherwise the text is put together from the
    // form map in the map's order: a with 1 and b with 2 give "a=1&b=2".
    if (one_of(n, { "poststring", "post_string" })) {
        if (!p.body.empty())
            return Value::string(p.body);
        std::string out;
        for (auto const& [name, value] : *p.form) {
            if (!out.empty())
                out += '&';
            out += name + "=" + render(value);
        }
        return Value::string(std::move(out));
    }
    if (n == "stdin")
        return Value::string(p.body);
    if (n == "header")
        return header_match(header_map(rt, p.vars, false), args);
    if (one_of(n, { "rawheader", "raw_header" }))
        return header_match(header_map(rt, p.vars, true), args);
    if (n == "headers")
        return pairs_of(header_map(rt, p.vars, false));
    if (one_of(n, { "rawheaders", "raw_headers" }))
        return pairs_of(header_map(rt, p.vars, true));
    // The name has to match exactly. No argument and no such cookie both give void, where the
    // parameter members give null.
    if (n == "cookie") {
        if (args.empty())
            return Value::void_value();
        if (auto it = req.cookies.find(render(args[0].value)); it != req.cookies.end())
            return Value::string(it->second);
        return Value::void_value();
    }
    if (n == "cookies")
        return text_pairs(req.cookies);
    if (n == "method")
        return Value::string(request_method_text(rt, p.vars));
    if (one_of(n, { "isget", "is_get" }))
        return Value::boolean(service::ascii_iequal(request_method_text(rt, p.vars), "get"));
    if (one_of(n, { "ispost", "is_post" }))
        return Value::boolean(service::ascii_iequal(request_method_text(rt, p.vars), "post"));
    // Goes through header_value, so the mark is found as the header X-Requested-With or as the
    // variable HTTP_X_REQUESTED_WITH.
    if (one_of(n, { "isajax", "is_ajax", "isxmlhttprequest", "is_xml_http_request" })) {
        auto with = header_value(rt, p.vars, "X-Requested-With");
        return Value::boolean(with && service::ascii_iequal(*with, "xmlhttprequest"));
    }
    if (one_of(n, { "issecure", "is_secure" }))
        return Value::boolean(is_secure(rt, p.vars));
    if (one_of(n, { "requestid", "request_id" })) {
        // The first of these variables that is present answers, even with empty text; the order
        // puts ids given by the server before those sent as headers.
        if (auto id = var_lookup(p.vars, { "REQUEST_ID", "UNIQUE_ID", "HTTP_X_REQUEST_ID", "HTTP_X_CORRELATION_ID" }))
            return Value::string(*id);
        return Value::string(header_value(rt, p.vars, "X-Request-Id").value_or(std::string()));
    }
    if (one_of(n, { "requestpath", "request_path" }))
        return Value::string(request_path_text(rt, p.vars));
    // The answer, or the error, is that of the global function called here.
    if (n == "action")
        return call_with_block(rt, "rorar_current_action", {});
    // Returns the tagged map made by file_param, so that members such as "mimetype" work on the
    // result.
    if (one_of(n, { "fileparam", "file_param" })) {
        if (args.empty())
            return Value::void_value();
        if (auto it = req.files.find(render(args[0].value)); it != req.files.end())
            return file_param(it->second);
        return Value::void_value();
    }
    if (one_of(n, { "fileuploads", "file_uploads" }))
        return file_uploads(req.files);
    // The name is not served here; the empty optional lets the member router go on.
    return std::nullopt;
}

}

// ==== Shared ====

std::string request_uri(Runtime const& rt)
{
    // The server's own text is preferred. Without it the address is rebuilt from the record: path
    // "/a" and query "x=1" give "/a?x=1", and an empty query adds no '?'.
    if (auto uri = server_var(rt, "REQUEST_URI"))
        return *uri;
    if (rt.request.query_string.empty())
        return rt.request.path;
    return rt.request.path + "?" + rt.request.query_string;
}

// Goes from the most specific source to the least: SCRIPT_URL, SCRIPT_NAME, REQUEST_URI without
// its query, then the record's path. An empty variable counts as absent at each step.
std::string request_script_url(Runtime const& rt)
{
    if (auto url = server_var(rt, "SCRIPT_URL"))
        return *url;
    if (auto name = server_var(rt, "SCRIPT_NAME"))
        return *name;
    if (auto uri = server_var(rt, "REQUEST_URI"))
        return uri->substr(0, uri->find('?'));
    return rt.request.path;
}

// The order of the steps is the order of precedence: server variables, then headers, then defaults
// from the record. try_emplace leaves an existing entry alone, so even an empty variable from the
// server is kept, and moving a step up would change which source wins.
ValueMap request_context_server_value_map(Runtime const& rt)
{
    auto const& req = rt.request;
    ValueMap out;
    for (auto const& [name, value] : req.server_vars)
        out.emplace(name, Value::string(value));
    for (auto const& [name, value] : req.headers)
        out.try_emplace(header_name_to_cgi_var(name), Value::string(value));
    out.try_emplace("REQUEST_URI", Value::string(request_uri(rt)));
    out.try_emplace("QUERY_STRING", Value::string(req.query_string));
    out.try_emplace("REQUEST_METHOD", Value::string(req.method));
    out.try_emplace("SCRIPT_NAME", Value::string(req.path));
    out.try_emplace("PATH_INFO", Value::string(req.path));
    // The number of bytes in the body. It is used only when neither a variable nor a
    // Content-Length header gave a length.
    out.try_emplace("CONTENT_LENGTH", Value::string(std::to_string(req.body.size())));
    if (req.host) {
        out.try_emplace("HTTP_HOST", Value::string(*req.host));
        out.try_emplace("SERVER_NAME", Value::string(*req.host));
    }
    // For any other scheme the variable is left out instead of being set to "off", so its presence
    // alone already tells a script something.
    if (req.scheme && service::ascii_iequal(*req.scheme, "https"))
        out.try_emplace("HTTPS", Value::string("on"));
    auto type = req.headers.find(std::string_view("content-type"));
    if (type == req.headers.end())
        type = req.headers.find(std::string_view("Content-Type"));
    if (type != req.headers.end())
        out.try_emplace("CONTENT_TYPE", Value::string(type->second));
    // The client's address is preferred to that of the peer, the same choice that cgi_string and
    // g_client_ip make.
    if (auto address = req.client_ip ? req.client_ip : req.remote_addr)
        out.try_emplace("REMOTE_ADDR", Value::string(*address));
    return out;
}

Value request_context_value(Runtime const& rt)
{
    auto const& req = rt.request;
    // The text maps hold plain strings, so each entry has to be wrapped as a Value before a script
    // can read it.
    auto text_map = [](TextMap const& map) {
        ValueMap out;
        for (auto const& [name, value] : map)
            out.emplace(name, Value::string(value));
        return Value::map(std::move(out));
    };
    ValueMap out;
    out.emplace("method", Value::string(req.method));
    out.emplace("path", Value::string(req.path));
    out.emplace("body", Value::string(req.body));
    out.emplace("query_string", Value::string(req.query_string));
    out.emplace("params", Value::map(req.params));
    out.emplace("query_params", Value::map(req.query_params));
    out.emplace("form_params", Value::map(req.form_params));
    out.emplace("files", Value::map(req.files));
    out.emplace("headers", text_map(req.headers));
    out.emplace("cookies", text_map(req.cookies));
    out.emplace("server_vars", text_map(req.server_vars));
    // From here on the keys are optional: they are missing from the map when the record has no
    // value, while those above are there even when empty.
    if (req.remote_addr)
        out.emplace("remote_addr", Value::string(*req.remote_addr));
    if (req.client_ip)
        out.emplace("client_ip", Value::string(*req.client_ip));
    if (req.host)
        out.emplace("host", Value::string(*req.host));
    if (req.scheme)
        out.emplace("scheme", Value::string(*req.scheme));
    return Value::map(std::move(out));
}

std::optional<Result<Value>> call_web_request_object_member(Runtime& rt, Value& receiver, std::string_view name,
    MemberArgs& args, std::optional<Value>&)
{
    std::string n = names::normalize(name);
    Prepared p;
    // The request is prepared before the name is looked at, so a name that is declined later has
    // still called the connection's members. An error from them is the answer here and does not
    // count as declining.
    if (auto prepared = prepare(rt, receiver, p); prepared.is_error())
        return Result<Value>(prepared.release_error());
    // CGI accessors come before the other members; request_member sees only the names that this
    // table lacks.
    auto accessor = std::ranges::find(CGI_ACCESSORS, std::string_view(n), &Accessor::name);
    if (accessor != std::end(CGI_ACCESSORS))
        return Result<Value>(accessor_value(rt, p.vars, *accessor));
    return request_member(rt, p, n, args);
}

std::optional<Result<Value>> call_http_server_web_connection_member(Runtime& rt, Value& receiver, std::string_view name,
    MemberArgs&, std::optional<Value>&)
{
    std::string n = names::normalize(name);
    if (n == "stdin") {
        // A field of the object takes precedence, so a script can set up a connection with a body
        // of its own. Without the field the state's body is used.
        if (auto field = receiver.object().get_field("stdin"))
            return Result<Value>(std::move(*field));
        return Result<Value>(Value::string(rt.request.body));
    }
    // The body is already in the record by the time a page runs, so there is nothing to read, and
    // the connection returns itself for further calls.
    if (one_of(n, { "pullpost", "pull_post", "pullrequest", "pull_request" }))
        return Result<Value>(receiver);
    // prepare asks for this member to fill its variables, so a "requestparams" field on the object
    // replaces them for a web_request built on it.
    if (one_of(n, { "requestparams", "request_params" })) {
        if (auto field = receiver.object().get_field("requestparams"))
            return Result<Value>(std::move(*field));
        return Result<Value>(Value::map(request_context_server_value_map(rt)));
    }
    return std::nullopt;
}

std::optional<Result<Value>> call_web_request_file_param_map_member(Value const& receiver, std::string_view name)
{
    if (!receiver.is(ValueKind::Map))
        return std::nullopt;
    auto const& map = receiver.map_entries();
    // Without the tag set by file_param the map is an ordinary one, and its members are left to
    // the rest of the router.
    auto type = map.find(std::string_view("__type"));
    if (type == map.end())
        return std::nullopt;
    std::string tag = names::normalize(render(type->second));
    if (tag != "web_request_file_param" && tag != "webrequestfileparam")
        return std::nullopt;
    std::string n = names::normalize(name);
    // A served name whose keys are all missing gives null and is not declined, so it does not fall
    // through to the members of ordinary maps.
    auto keys = [&](std::initializer_list<std::string_view> list) { return Result<Value>(first_present(map, list)); };
    if (one_of(n, { "name", "filename" }))
        return keys({ "filename" });
    // Each member tries the key of its own name first and then the aliases, so this one and the
    // next may differ when a map holds both "path" and "tmpfilename" with different values.
    if (n == "path")
        return keys({ "path", "tmp_path", "tmpfilename" });
    if (one_of(n, { "tmp_path", "tmpfilename", "tmp_filename" }))
        return keys({ "tmpfilename", "tmp_path", "path" });
    if (one_of(n, { "size", "filesize", "file_size" }))
        return keys({ "size", "filesize" });
    if (n == "content")
        return keys({ "content" });
    if (one_of(n, { "fieldname", "field_name" }))
        return keys({ "fieldname" });
    if (one_of(n, { "mimetype", "mime_type" }))
        return keys({ "mimetype", "content_type", "contenttype" });
    if (one_of(n, { "contenttype", "content_type" }))
        return keys({ "contenttype", "content_type", "mimetype" });
    return std::nullopt;
}

}

// ==== Read-side globals ====

namespace {

using web::request_context_server_value_map;

// One filled field is enough. A state that serves no page has all three empty, and g_web_request
// then answers false.
bool has_request(Runtime const& rt)
{
    return !rt.request.method.empty() || !rt.request.path.empty() || !rt.request.server_vars.empty();
}

// Stores the argument under "__connection", the field that prepare reads. Without an argument the
// field is absent, and the object describes the state's own request.
Value first_positional_object(CallContext& cx)
{
    std::map<std::string, Value, std::less<>> fields;
    if (Value const* connection = cx.positional(0))
        fields.emplace("__connection", *connection);
    return Value::object(ObjectValue::make("web_request", {}, {}, std::move(fields)));
}

// Answers false outside a request, so a script can test the result before it uses it.
Result<Value> g_web_request(CallContext& cx)
{
    if (!has_request(cx.runtime()))
        return Value::boolean(false);
    return Value::object(ObjectValue::make("web_request"));
}

// Unlike g_web_request this does not ask for a running request, since the connection passed in may
// bring its own data.
Result<Value> g_web_request_impl(CallContext& cx) { return first_positional_object(cx); }

// The argument is kept as the field "transport". The body and the variables do not come from it:
// the connection's members read the fields "stdin" and "requestparams" or else the state's record.
Result<Value> g_connection(CallContext& cx)
{
    std::map<std::string, Value, std::less<>> fields;
    if (Value const* transport = cx.positional(0))
        fields.emplace("transport", *transport);
    return Value::object(ObjectValue::make("http_server_web_connection", {}, {}, std::move(fields)));
}

Result<Value> g_request(CallContext& cx) { return web::request_context_value(cx.runtime()); }

// Keeps "not known" apart from "empty": an unset field becomes null, and an empty one stays an
// empty string.
Value optional_text(std::optional<std::string> const& text)
{
    return text ? Value::string(*text) : Value::null();
}

Result<Value> g_method(CallContext& cx) { return Value::string(cx.runtime().request.method); }
Result<Value> g_path(CallContext& cx) { return Value::string(cx.runtime().request.path); }
Result<Value> g_query(CallContext& cx) { return Value::string(cx.runtime().request.query_string); }
Result<Value> g_body(CallContext& cx) { return Value::string(cx.runtime().request.body); }
Result<Value> g_host(CallContext& cx) { return optional_text(cx.runtime().request.host); }

// An unset scheme counts as plain "http", so the answer is text in either case.
Result<Value> g_protocol(CallContext& cx)
{
    return Value::string(cx.runtime().request.scheme.value_or("http"));
}

Result<Value> g_client_ip(CallContext& cx)
{
    auto const& req = cx.runtime().request;
    return optional_text(req.client_ip ? req.client_ip : req.remote_addr);
}

Result<Value> g_client_type(CallContext& cx)
{
    auto const& req = cx.runtime().request;
    // A header found under either spelling answers even when it is empty; the variable is asked
    // only when both are missing, and then it must not be empty.
    for (std::string_view key : { "user-agent", "User-Agent" }) {
        if (auto it = req.headers.find(key); it != req.headers.end())
            return Value::string(it->second);
    }
    if (auto it = req.server_vars.find(std::string_view("HTTP_USER_AGENT")); it != req.server_vars.end() && !it->second.empty())
        return Value::string(it->second);
    return Value::string("");
}

// Shared by the globals that take one key. The table lets them be called without arguments, so a
// missing key has to be handled here, and it gives null.
Value map_param(CallContext& cx, ValueMap const& map)
{
    Value const* key = cx.arg(0);
    if (!key)
        return Value::null();
    if (auto it = map.find(render(*key)); it != map.end())
        return it->second;
    return Value::null();
}

// The three lookups differ only in the map they search: the merged parameters, those of the query,
// or those of the form.
Result<Value> g_param(CallContext& cx) { return map_param(cx, cx.runtime().request.params); }
Result<Value> g_params(CallContext& cx) { return Value::map(cx.runtime().request.params); }
Result<Value> g_get_param(CallContext& cx) { return map_param(cx, cx.runtime().request.query_params); }
Result<Value> g_form_param(CallContext& cx) { return map_param(cx, cx.runtime().request.form_params); }
Result<Value> g_post_params(CallContext& cx) { return Value::map(cx.runtime().request.form_params); }
Result<Value> g_request_file(CallContext& cx) { return map_param(cx, cx.runtime().request.files); }
Result<Value> g_request_files(CallContext& cx) { return Value::map(cx.runtime().request.files); }
// The client_ globals answer with lists of pairs, while g_params and g_post_params give maps.
Result<Value> g_client_getparams(CallContext& cx) { return pairs_from_map(cx.runtime().request.query_params); }
Result<Value> g_client_postparams(CallContext& cx) { return pairs_from_map(cx.runtime().request.form_params); }

Result<Value> g_client_params(CallContext& cx)
{
    auto const& req = cx.runtime().request;
    // The query pairs go in before the form pairs, the reverse of the "params" member of
    // web_request.
    std::vector<EvaluatedArg> both { { pairs_from_map(req.query_params), std::nullopt },
        { pairs_from_map(req.form_params), std::nullopt } };
    return tie_args_to_array(cx.runtime(), both);
}

// Trims the name, lowers its ASCII letters and looks for exactly that key, so " User-Agent " finds
// the header stored as "user-agent". CGI variables are not searched.
Result<Value> g_header(CallContext& cx)
{
    Value const* key = cx.arg(0);
    if (!key)
        return Value::null();
    std::string name = render(*key);
    // Unicode white space around the name: the ASCII blanks and the common wide ones.
    std::string_view view = name;
    // Takes one blank off the chosen end and tells whether it did, so the loops below run until
    // none is left. The longer blanks are compared and removed as whole sequences, which leaves no
    // part of a character behind.
    auto strip = [&](bool front) {
        for (std::string_view blank : { " ", "\t", "\n", "\r", "\f", "\v", "\xC2\xA0", "\xE2\x80\x83", "\xE3\x80\x80" }) {
            if (front ? view.starts_with(blank) : view.ends_with(blank)) {
                front ? view.remove_prefix(blank.size()) : view.remove_suffix(blank.size());
                return true;
            }
        }
        return false;
    };
    // Ends for a name made of blanks alone too, since an empty view neither starts nor ends with a
    // blank.
    while (strip(true)) { }
    while (strip(false)) { }
    std::string lowered(view);
    for (char& c : lowered)
        c = names::lower_ascii(c);
    auto const& headers = cx.runtime().request.headers;
    if (auto it = headers.find(lowered); it != headers.end())
        return Value::string(it->second);
    return Value::null();
}

// Cookie names are case-sensitive, so the key is used as rendered. An unknown cookie gives null
// here, and void from the "cookie" member.
Result<Value> g_cookie(CallContext& cx)
{
    Value const* key = cx.arg(0);
    if (!key)
        return Value::null();
    auto const& cookies = cx.runtime().request.cookies;
    if (auto it = cookies.find(render(*key)); it != cookies.end())
        return Value::string(it->second);
    return Value::null();
}

Result<Value> g_server_var(CallContext& cx)
{
    Value const* key = cx.arg(0);
    if (!key)
        return Value::null();
    std::string name = render(*key);
    // Variable names are looked up in capitals, so "remote_addr" finds REMOTE_ADDR. There is no
    // fallback to the record's other fields, as cgi_string has.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z')
            c = char(c - 0x20);
    }
    auto const& vars = cx.runtime().request.server_vars;
    if (auto it = vars.find(name); it != vars.end())
        return Value::string(it->second);
    return Value::null();
}

// Hands out what the server sent and nothing more; the defaults that
// request_context_server_value_map adds are not included.
Result<Value> g_cgi_vars(CallContext& cx)
{
    ValueMap out;
    for (auto const& [name, value] : cx.runtime().request.server_vars)
        out.emplace(name, Value::string(value));
    return Value::map(std::move(out));
}

// Unlike var_lookup this passes over an empty variable and goes on to the next name, so the result
// is empty only when none of the names has text.
std::string first_var(Runtime const& rt, std::initializer_list<std::string_view> names)
{
    for (std::string_view name : names) {
        if (auto value = request_server_var(rt.request, name); value && !value->empty())
            return std::string(*value);
    }
    return {};
}

Result<Value> g_server_name(CallContext& cx)
{
    auto const& rt = cx.runtime();
    std::string name = first_var(rt, { "SERVER_NAME" });
    // The host of the record stands in when the server gave no name; with neither, the answer is
    // empty text.
    if (name.empty() && rt.request.host)
        name = *rt.request.host;
    return Value::string(std::move(name));
}

Result<Value> g_server_ip(CallContext& cx) { return Value::string(first_var(cx.runtime(), { "SERVER_ADDR" })); }

Result<Value> g_response_filepath(CallContext& cx)
{
    // RESPONSE_FILEPATH comes first here, and the script's file is preferred to the requested one;
    // g_response_localpath has those two the other way round.
    return Value::string(first_var(cx.runtime(), { "RESPONSE_FILEPATH", "SCRIPT_FILENAME", "REQUEST_FILENAME" }));
}

Result<Value> g_response_localpath(CallContext& cx)
{
    return Value::string(first_var(cx.runtime(), { "REQUEST_FILENAME", "SCRIPT_FILENAME" }));
}

Result<Value> g_response_path(CallContext& cx)
{
    std::string uri = first_var(cx.runtime(), { "REQUEST_URI" });
    // REQUEST_URI is returned with its query string if it has one, while the fallback is the path
    // alone.
    return Value::string(uri.empty() ? cx.runtime().request.path : uri);
}

constexpr auto WEB = RuntimeModule::Web;

// The rows must stay sorted by name in byte order, where '_' comes before the small letters:
// "client_ip" stands well ahead of "clientip". With 0 and ANY_ARGS no count of arguments is
// refused, so each function copes with missing ones itself. A name with an underscore has a second
// row without it, and the two should change together.
constexpr Builtin WEB_REQUEST_GLOBALS[] = {
    { "cgi_var", g_server_var, 0, ANY_ARGS, WEB },
    { "cgi_vars", g_cgi_vars, 0, ANY_ARGS, WEB },
    { "cgivar", g_server_var, 0, ANY_ARGS, WEB },
    { "cgivars", g_cgi_vars, 0, ANY_ARGS, WEB },
    { "client_getparams", g_client_getparams, 0, ANY_ARGS, WEB, {}, GlobalStep::Overridable },
    { "client_ip", g_client_ip, 0, ANY_ARGS, WEB },
    { "client_params", g_client_params, 0, ANY_ARGS, WEB, {}, GlobalStep::Overridable },
    { "client_postparams", g_client_postparams, 0, ANY_ARGS, WEB, {}, GlobalStep::Overridable },
    { "client_type", g_client_type, 0, ANY_ARGS, WEB },
    { "client_user_agent", g_client_type, 0, ANY_ARGS, WEB },
    { "clientgetparams", g_client_getparams, 0, ANY_ARGS, WEB, {}, GlobalStep::Overridable },
    { "clientip", g_client_ip, 0, ANY_ARGS, WEB },
    { "clientparams", g_client_params, 0, ANY_ARGS, WEB, {}, GlobalStep::Overridable },
    { "clientpostparams", g_client_postparams, 0, ANY_ARGS, WEB, {}, GlobalStep::Overridable },
    { "clienttype", g_client_type, 0, ANY_ARGS, WEB },
    { "clientuseragent", g_client_type, 0, ANY_ARGS, WEB },
    { "cookie", g_cookie, 0, ANY_ARGS, WEB },
    { "form_param", g_form_param, 0, ANY_ARGS, WEB },
    { "formparam", g_form_param, 0, ANY_ARGS, WEB },
    { "get_param", g_get_param, 0, ANY_ARGS, WEB },
    { "getparam", g_get_param, 0, ANY_ARGS, WEB },
    { "header", g_header, 0, ANY_ARGS, WEB },
    { "http_server_web_connection", g_connection, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
    { "httpserverwebconnection", g_connection, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
    { "param", g_param, 0, ANY_ARGS, WEB },
    { "params", g_params, 0, ANY_ARGS, WEB },
    { "post_param", g_form_param, 0, ANY_ARGS, WEB },
    { "post_params", g_post_params, 0, ANY_ARGS, WEB },
    { "postparam", g_form_param, 0, ANY_ARGS, WEB },
    { "postparams", g_post_params, 0, ANY_ARGS, WEB },
    { "remote_addr", g_client_ip, 0, ANY_ARGS, WEB },
    { "remoteaddr", g_client_ip, 0, ANY_ARGS, WEB },
    { "request", g_request, 0, ANY_ARGS, WEB },
    { "request_body", g_body, 0, ANY_ARGS, WEB },
    { "request_client_ip", g_client_ip, 0, ANY_ARGS, WEB },
    { "request_cookie", g_cookie, 0, ANY_ARGS, WEB },
    { "request_file", g_request_file, 0, ANY_ARGS, WEB },
    { "request_files", g_request_files, 0, ANY_ARGS, WEB },
    { "request_form", g_post_params, 0, ANY_ARGS, WEB },
    { "request_form_param", g_form_param, 0, ANY_ARGS, WEB },
    { "request_get_param", g_get_param, 0, ANY_ARGS, WEB },
    { "request_header", g_header, 0, ANY_ARGS, WEB },
    { "request_host", g_host, 0, ANY_ARGS, WEB },
    { "request_map", g_request, 0, ANY_ARGS, WEB },
    { "request_method", g_method, 0, ANY_ARGS, WEB },
    { "request_param", g_param, 0, ANY_ARGS, WEB },
    { "request_params", g_params, 0, ANY_ARGS, WEB },
    { "request_path", g_path, 0, ANY_ARGS, WEB },
    { "request_post_param", g_form_param, 0, ANY_ARGS, WEB },
    { "request_protocol", g_protocol, 0, ANY_ARGS, WEB },
    { "request_query", g_query, 0, ANY_ARGS, WEB },
    { "request_query_param", g_get_param, 0, ANY_ARGS, WEB },
    { "request_query_string", g_query, 0, ANY_ARGS, WEB },
    { "request_remote_addr", g_client_ip, 0, ANY_ARGS, WEB },
    { "request_scheme", g_protocol, 0, ANY_ARGS, WEB },
    { "request_server", g_cgi_vars, 0, ANY_ARGS, WEB },
    { "request_server_var", g_server_var, 0, ANY_ARGS, WEB },
    { "requestbody", g_body, 0, ANY_ARGS, WEB },
    { "requestclientip", g_client_ip, 0, ANY_ARGS, WEB },
    { "requestcookie", g_cookie, 0, ANY_ARGS, WEB },
    { "requestfile", g_request_file, 0, ANY_ARGS, WEB },
    { "requestfiles", g_request_files, 0, ANY_ARGS, WEB },
    { "requestform", g_post_params, 0, ANY_ARGS, WEB },
    { "requestformparam", g_form_param, 0, ANY_ARGS, WEB },
    { "requestgetparam", g_get_param, 0, ANY_ARGS, WEB },
    { "requestheader", g_header, 0, ANY_ARGS, WEB },
    { "requesthost", g_host, 0, ANY_ARGS, WEB },
    { "requestmap", g_request, 0, ANY_ARGS, WEB },
    { "requestmethod", g_method, 0, ANY_ARGS, WEB },
    { "requestparam", g_param, 0, ANY_ARGS, WEB },
    { "requestparams", g_params, 0, ANY_ARGS, WEB },
    { "requestpath", g_path, 0, ANY_ARGS, WEB },
    { "requestpostparam", g_form_param, 0, ANY_ARGS, WEB },
    { "requestprotocol", g_protocol, 0, ANY_ARGS, WEB },
    { "requestquery", g_query, 0, ANY_ARGS, WEB },
    { "requestqueryparam", g_get_param, 0, ANY_ARGS, WEB },
    { "requestquerystring", g_query, 0, ANY_ARGS, WEB },
    { "requestremoteaddr", g_client_ip, 0, ANY_ARGS, WEB },
    { "requestscheme", g_protocol, 0, ANY_ARGS, WEB },
    { "requestserver", g_cgi_vars, 0, ANY_ARGS, WEB },
    { "requestservervar", g_server_var, 0, ANY_ARGS, WEB },
    { "response_filepath", g_response_filepath, 0, ANY_ARGS, WEB },
    { "response_localpath", g_response_localpath, 0, ANY_ARGS, WEB },
    { "response_path", g_response_path, 0, ANY_ARGS, WEB },
    { "responsefilepath", g_response_filepath, 0, ANY_ARGS, WEB },
    { "responselocalpath", g_response_localpath, 0, ANY_ARGS, WEB },
    { "responsepath", g_response_path, 0, ANY_ARGS, WEB },
    { "server_ip", g_server_ip, 0, ANY_ARGS, {} },
    { "server_name", g_server_name, 0, ANY_ARGS, {} },
    { "server_var", g_server_var, 0, ANY_ARGS, WEB },
    { "serverip", g_server_ip, 0, ANY_ARGS, {} },
    { "servername", g_server_name, 0, ANY_ARGS, {} },
    { "servervar", g_server_var, 0, ANY_ARGS, WEB },
    { "web_request", g_web_request, 0, ANY_ARGS, WEB, {}, GlobalStep::Overridable },
    { "web_request_host", g_host, 0, ANY_ARGS, WEB },
    { "web_request_impl", g_web_request_impl, 0, ANY_ARGS, WEB, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
    { "web_request_method", g_method, 0, ANY_ARGS, WEB },
    { "web_request_path", g_path, 0, ANY_ARGS, WEB },
    { "webrequest", g_web_request, 0, ANY_ARGS, WEB, {}, GlobalStep::Overridable },
    { "webrequesthost", g_host, 0, ANY_ARGS, WEB },
    { "webrequestimpl", g_web_request_impl, 0, ANY_ARGS, WEB, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
    { "webrequestmethod", g_method, 0, ANY_ARGS, WEB },
    { "webrequestpath", g_path, 0, ANY_ARGS, WEB },
};
static_assert(all_normalised(WEB_REQUEST_GLOBALS));
// Stops the build when a new row is out of order. Two equal names side by side would still pass,
// so a duplicate has to be looked for by hand.
static_assert(std::ranges::is_sorted(WEB_REQUEST_GLOBALS, {}, &Builtin::name));

}

std::span<Builtin const> web_request_globals() { return WEB_REQUEST_GLOBALS; }

}
