// The request as the servers parsed it, carried by each interpreter state.
#pragma once

#include "value.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// A CGI variable by its exact name, else by the first name equal to it ignoring ASCII case.
std::optional<std::string_view> request_server_var(RequestContext const&, std::string_view name);

}
