// The request as the servers parsed it, carried by each interpreter state.
#pragma once

#include "evaluated_arg.h"
#include "value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo {

// Keys unique, in byte order.
using TextMap = std::map<std::string, std::string, std::less<>>;

// Plain data: the front end fills it, moves it into the state that serves the page, and the
// request built-ins only read it. A default record is the one of a state that served nothing.
// The upload maps in `files` name spool files that the page runner removes after the page.
struct RequestContext {
    std::string method;
    std::string path;          // percent-decoded
    std::string query_string;  // as sent
    std::string body;          // empty for a multipart POST
    ValueMap params;           // query_params, then form_params over them
    ValueMap query_params;
    ValueMap form_params;
    ValueMap files;
    TextMap headers;           // lower-case names
    TextMap cookies;
    TextMap server_vars;
    std::optional<std::string> remote_addr;
    std::optional<std::string> client_ip;
    std::optional<std::string> host;
    std::optional<std::string> scheme;
};

// One cookie to set; its name is its key in ResponseContext::cookies.
struct ResponseCookie {
    std::string value;
    std::optional<std::string> path;
    std::optional<std::string> domain;
    std::optional<std::string> expires;  // already formatted
    std::optional<int64_t> max_age;
    bool http_only = false;
    bool secure = false;
    std::optional<std::string> same_site;
};

// The reply a page builds; the servers write it from a copy taken after the page has run.
struct ResponseContext {
    uint16_t status = 200;
    std::optional<std::string> status_message;
    TextMap headers;  // names as given, compared byte for byte
    std::vector<std::pair<std::string, std::string>> extra_headers;
    std::map<std::string, ResponseCookie, std::less<>> cookies;
    std::optional<std::string> body;  // sent instead of the rendered page when present
};

// status_message when present (even empty), else the phrase scripts have always seen.
std::string response_status_message(ResponseContext const&);
// headers in key order, then extra_headers in list order, names ignoring ASCII case.
std::optional<std::string> response_header_lookup_context(ResponseContext const&, std::string_view name);
// Keyword arguments path, domain, maxage, secure, httponly, samesite, expires; others are skipped.
ResponseCookie response_cookie_from_args(std::string_view value, EvaluatedArgs args);

// A CGI variable by its exact name, else by the first name equal to it ignoring ASCII case.
std::optional<std::string_view> request_server_var(RequestContext const&, std::string_view name);

}
