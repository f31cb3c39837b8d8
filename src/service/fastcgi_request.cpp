// The FastCGI road of one request, apart from records and sockets.
#include "service/fastcgi_request.h"

#include "service/ascii.h"
#include "service/byte_reader.h"
#include "service/cgi_vars.h"
#include "service/form_body.h"
#include "service/http_writer.h"
#include "service/page_runner.h"
#include "service/paths.h"
#include "service/request_text.h"
#include "value.h"

namespace tanvo::service {

namespace {

using Prepared = std::variant<FastCgiPrepared, std::string>;

// Missing and empty parameters look the same here: both give an empty view. The view points into
// the map's own string, so it must not be used after that entry is changed or erased.
std::string_view param(TextMap const& params, std::string_view name)
{
    auto it = params.find(name);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// Unlike param, this tells an absent parameter from an empty one and returns a copy, so the result
// outlives the map.
std::optional<std::string> present(TextMap const& params, std::string_view name)
{
    auto it = params.find(name);
    if (it == params.end())
        return std::nullopt;
    return it->second;
}

uint16_t status_of(TanvoError const& error, uint16_t fallback)
{
    // The range is checked before the cast, so the narrowing cannot wrap. An error code of 2, for
    // example, is no HTTP status and gives the fallback.
    auto code = error.code();
    return code && *code >= 100 && *code <= 599 ? uint16_t(*code) : fallback;
}

std::string upper_ascii(std::string_view text)
{
    // Only a to z are changed, whatever the locale: "get" becomes "GET", and bytes above 127 stay
    // as they are.
    std::string out(text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return out;
}

// Names that can be a CGI variable: a web server's "X-Custom" never is.
bool is_cgi_var_name(std::string_view name)
{
    // The loop below would accept an empty name, as it has no character to refuse.
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// Compares text only and does not touch the disk. "/srv/www//" matches "/srv/www", while the size
// test keeps "/" from being trimmed to nothing. A relative path does not match even when both are
// equal, so the caller falls back to the full check.
bool same_root_text(std::string_view given, std::string_view configured)
{
    while (given.size() > 1 && given.ends_with('/'))
        given.remove_suffix(1);
    while (configured.size() > 1 && configured.ends_with('/'))
        configured.remove_suffix(1);
    return given == configured && given.starts_with('/');
}

std::string request_target(TextMap const& params, std::string_view root)
{
    // REQUEST_URI is returned whole, with any query it carries. Only the fallbacks below get
    // QUERY_STRING appended: PATH_INFO "/a" with "x=1" gives "/a?x=1".
    if (auto uri = param(params, "REQUEST_URI"); !uri.empty())
        return std::string(uri);
    std::string path;
    std::string_view script_filename = param(params, "SCRIPT_FILENAME");
    if (auto info = param(params, "PATH_INFO"); !info.empty())
        path = info;
    else if (auto name = param(params, "SCRIPT_NAME"); !name.empty())
        path = name;
    else if (auto below = script_filename.empty() ? std::nullopt : path_below(script_filename, root))
        path = "/" + utf8_lossy(*below);
    else
        path = "/";
    if (auto query = param(params, "QUERY_STRING"); !query.empty())
        return path + "?" + std::string(query);
    return path;
}

// An absent SCRIPT_FILENAME means the target picks the file, a relative one is resolved under the
// root, and an absolute one must lie below the root by path_below. Its remainder then goes through
// resolve_path like the others, so all three cases end in the same check.
Result<std::string> script_file(TextMap const& params, std::string const& root, std::string_view target)
{
    std::string_view named = param(params, "SCRIPT_FILENAME");
    if (named.empty())
        return resolve_path(root, target);
    if (!named.starts_with('/'))
        return resolve_path(root, named);
    auto below = path_below(named, root);
    if (!below)
        return TanvoError("SCRIPT_FILENAME escapes document root");
    return resolve_path(root, "/" + std::string(*below));
}

TextMap header_map(TextMap const& params, size_t body_bytes)
{
    TextMap headers;
    std::string header;
    // The map is ordered, so the names starting with "HTTP_" stand together: the loop begins at
    // the first and stops at the first name without the prefix.
    for (auto it = params.lower_bound(std::string_view("HTTP_")); it != params.end() && it->first.starts_with("HTTP_");
         ++it) {
        // Skips the five characters of "HTTP_" and reuses one buffer for all names:
        // HTTP_ACCEPT_LANGUAGE becomes "accept-language".
        header.assign(it->first, 5);
        for (auto& c : header)
            c = c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        assign_text(headers, header, it->second);
    }
    if (auto type = param(params, "CONTENT_TYPE"); !type.empty())
        assign_text(headers, "content-type", type);
    // Without a CONTENT_LENGTH the number of stdin bytes gathered stands in, so the headers carry
    // a length either way.
    auto length = param(params, "CONTENT_LENGTH");
    if (length.empty())
        assign_text(headers, "content-length", std::to_string(body_bytes));
    else
        assign_text(headers, "content-length", length);
    // With no HTTP_HOST parameter, the host is put together from SERVER_NAME and SERVER_PORT.
    if (!headers.contains("host"))
        if (auto host = fastcgi_host(params))
            assign_text(headers, "host", *host);
    return headers;
}

std::optional<std::string> request_scheme(TextMap const& params, TextMap const& headers, bool trust_proxy)
{
    if (auto scheme = param(params, "REQUEST_SCHEME"); !scheme.empty())
        return std::string(scheme);
    // HTTPS set to any other value, such as "off", does not mean "http": the scheme stays unknown
    // unless a trusted proxy header names it.
    auto https = param(params, "HTTPS");
    if (https == "1" || ascii_iequal(https, "on"))
        return std::string("https");
    // Clients can send these through the web server; they count only when proxies are trusted.
    if (trust_proxy)
        return proxy_scheme(headers);
    return std::nullopt;
}

std::optional<std::string> request_host(TextMap const& params, TextMap const& headers)
{
    if (auto host = fastcgi_host(params))
        return host;
    auto it = headers.find("host");
    if (it == headers.end())
        return std::nullopt;
    // Takes the first of a comma-separated list: "a.example, b.example" gives "a.example". With no
    // comma, find returns npos and substr keeps the whole value.
    std::string_view first = std::string_view(it->second).substr(0, it->second.find(','));
    first = trim_white_space(first);
    return std::string(first);
}

std::string script_name(std::string const& file, std::string const& root)
{
    auto below = path_below(file, root);
    // An empty remainder means the file is the root itself, which has no name below it and so
    // takes the fallback.
    if (below && !below->empty()) {
        std::string name = "/" + utf8_lossy(*below);
        for (auto& c : name)
            if (c == '\\')
                c = '/';
        return name;
    }
    // For a file not below the root, only the last path component is shown, and "/" when that is
    // empty or not valid UTF-8.
    std::string_view leaf = file;
    if (size_t slash = leaf.rfind('/'); slash != std::string_view::npos)
        leaf.remove_prefix(slash + 1);
    return !leaf.empty() && is_valid_utf8(leaf) ? "/" + std::string(leaf) : std::string("/");
}

}

std::string cgi_plain_reply(uint16_t status, std::string_view text)
{
    return cgi_response(status, std::nullopt, "text/plain", text, {}, {}, {});
}

std::optional<std::string> fastcgi_host(TextMap const& params)
{
    if (auto host = param(params, "HTTP_HOST"); !host.empty())
        return std::string(host);
    auto name = param(params, "SERVER_NAME");
    if (name.empty())
        return std::nullopt;
    // The port is added even when it is the scheme's default: "example.org" with "80" gives
    // "example.org:80".
    auto port = param(params, "SERVER_PORT");
    return port.empty() ? std::string(name) : std::string(name) + ":" + std::string(port);
}

namespace {

// `taken`, when given, is `state.params` itself, whose entries end in the CGI variables by
// move once nothing else reads them.
Result<Prepared> prepare(FastCgiRequestState const& state, TextMap* taken, FastCgiParamsDecoder* decoder,
    std::string const& configured_root, ServiceSettings const& settings)
{
    // When taken is given, this refers to the same map, so everything needed from params must be
    // read before the move into vars further down.
    auto const& params = state.params;
    std::string method = upper_ascii(param(params, "REQUEST_METHOD"));
    if (method.empty())
        method = "GET";
    if (method != "GET" && method != "HEAD" && method != "POST")
        return Prepared(cgi_plain_reply(405, "Tanvo 0.1 only implements GET, HEAD, and simple POST in this FastCGI pass"));

    std::string root = configured_root;
    if (auto given = param(params, "DOCUMENT_ROOT"); !given.empty()) {
        // The web server mostly sends the configured root itself, which needs no resolving.
        if (!same_root_text(given, configured_root) && !really_within(std::string(given), configured_root))
            return Prepared(cgi_plain_reply(403, "DOCUMENT_ROOT is outside the configured document root"));
        // From here on the root is the text the web server sent, and the file, the script name and
        // the CGI document root are all worked out against it.
        root = given;
    }

    std::string target = request_target(params, root);
    auto resolved = script_file(params, root, target);
    if (resolved.is_error())
        return Prepared(cgi_plain_reply(403, resolved.error().text()));
    std::string file = resolved.release_value();

    RequestContext request;
    request.method = method;
    apply_request_target(request, target);
    // The headers must be in place first, because the scheme and host below are read from them.
    apply_request_headers(request, header_map(params, state.stdin_bytes.size()));
    request.scheme = request_scheme(params, request.headers, settings.trust_proxy);
    request.host = request_host(params, request.headers);
    request.remote_addr = present(params, "REMOTE_ADDR");
    request.client_ip = request.remote_addr;
    MemoryByteReader body(state.stdin_bytes);
    // A failure here leaves as an error, while the refusals above are finished replies in a
    // successful result.
    TRY(apply_request_body(request, body, settings.uploads));

    auto split = split_target(target);
    CgiRequest cgi;
    cgi.method = request.method;
    cgi.raw_target = target;
    cgi.raw_path = split.path;
    cgi.raw_query = split.query;
    // Counts the body the request holds after apply_request_body, not the CONTENT_LENGTH the web
    // server claimed.
    cgi.body_length = request.body.size();
    // A pointer into request, so cgi must not be used after request is moved into the result.
    cgi.headers = &request.headers;
    cgi.facts.client_address = request.remote_addr;
    cgi.facts.client_port = present(params, "REMOTE_PORT");
    cgi.facts.scheme = request.scheme;
    cgi.facts.host = request.host;
    cgi.facts.forwarded_port = present(params, "SERVER_PORT");
    cgi.document_root = root;
    cgi.resolved_file = file;
    // Decided before the move, which takes the entries out of params. An empty SCRIPT_NAME counts
    // as not named and is replaced below.
    bool named_script = !param(params, "SCRIPT_NAME").empty();
    // The parameters that can be CGI variables come first, and the server's own only where
    // they name none: a web server sends most, so most are neither built nor copied.
    TextMap vars;
    if (taken) {
        vars = std::move(*taken);
        // The decoder keeps iterators to these entries, so an erased one must not stay in a lent
        // order. A single "X-Custom" makes dropped 1 and prevents lending. Lending also has to
        // precede the insertions below, since lend wants a map of parameters only.
        size_t dropped = std::erase_if(vars, [](auto const& entry) {
            return !is_cgi_var_name(entry.first) || is_blocked_cgi_http_var(entry.first);
        });
        // Parameters kept for the next request must be all of this one's.
        if (decoder && dropped == 0)
            decoder->lend(vars);
        else
            lend_parameter_order({}, {});
    } else {
        // Here the caller keeps its parameters, so the accepted ones are copied. They come in
        // sorted order, so each belongs at the end and the hint saves the search.
        for (auto const& [name, value] : params)
            if (is_cgi_var_name(name) && !is_blocked_cgi_http_var(name))
                vars.emplace_hint(vars.end(), name, value);
    }
    // These are laid over the parameters, so they go in first and are not worked out twice.
    std::string filesystem_path = cgi_filesystem_path(file);
    // Overwrites whatever the web server sent, so the page sees the file that was actually
    // resolved.
    vars.insert_or_assign("SCRIPT_FILENAME", filesystem_path);
    vars.insert_or_assign("REQUEST_FILENAME", std::move(filesystem_path));
    if (!named_script)
        vars.insert_or_assign("SCRIPT_NAME", script_name(file, root));
    // Has to run after the assignments above, as it fills in only names that are still absent.
    add_missing_cgi_server_vars(cgi, vars);
    request.server_vars = std::move(vars);
    return Prepared(FastCgiPrepared { std::move(request), std::move(file), std::move(root) });
}

}

Result<std::variant<FastCgiPrepared, std::string>> prepare_fastcgi_request(FastCgiRequestState const& state,
    std::string const& configured_root, ServiceSettings const& settings)
{
    // With no map to take and no decoder, state is left unchanged and can be used again.
    return prepare(state, nullptr, nullptr, configured_root, settings);
}

Result<std::variant<FastCgiPrepared, std::string>> prepare_fastcgi_request(FastCgiRequestState&& state,
    std::string const& configured_root, ServiceSettings const& settings)
{
    // Once the CGI variables are built, state.params has been moved from; on an earlier 405 or 403
    // it is still whole.
    return prepare(state, &state.params, &state.decoder, configured_root, settings);
}

Result<std::string> fastcgi_response(FastCgiRequestState&& state, std::string const& configured_root,
    ServiceSettings const& settings)
{
    auto prepared = TRY(prepare_fastcgi_request(std::move(state), configured_root, settings));
    // The string alternative is a complete reply, so no page is run.
    if (auto* reply = std::get_if<std::string>(&prepared))
        return std::move(*reply);
    auto& ready = std::get<FastCgiPrepared>(prepared);
    // Copied now because the request is moved into the runner on the next line, and the method is
    // needed afterwards.
    std::string method = ready.request.method;
    auto page = render_or_read(ready.file, ready.root, std::move(ready.request));
    // A page error that carries an HTTP status keeps it; any other is answered as 404.
    if (page.is_error())
        return cgi_plain_reply(status_of(page.error(), 404), page.error().text());
    auto rendered = page.release_value();
    // The page runs for HEAD as it does for GET, and its output is dropped only here. Both places
    // that can hold a body are emptied, while the status and headers remain.
    if (method == "HEAD") {
        rendered.response.body.reset();
        rendered.body.clear();
    }
    return cgi_response(rendered.response, rendered.content_type, rendered.body);
}

}
