// CGI variables of a request, and who the client is when a proxy stands in front.
#pragma once

#include "runtime/web/context.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::service {

// The connection as the server saw it. A local (unix) socket has no address.
struct PeerInfo {
    std::optional<std::string> address;
    std::optional<std::string> port;
    bool local_socket = false;
    bool tls = false;
};

// Each may be absent.
struct RequestFacts {
    std::optional<std::string> client_address;
    std::optional<std::string> client_port;
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<std::string> forwarded_port;
};

struct CgiRequest {
    std::string_view method;
    std::string_view raw_target;
    std::string_view raw_path;
    std::string_view raw_query;
    size_t body_length = 0;
    TextMap const* headers = nullptr;
    RequestFacts facts;
    std::string_view document_root;
    std::string_view resolved_file;
};

TextMap cgi_server_vars(CgiRequest const&);
// The same variables, added only where vars has none of that name: what cgi_server_vars gives
// with vars laid over it, without working out the values vars replaces.
void add_missing_cgi_server_vars(CgiRequest const&, TextMap& vars);
std::string cgi_filesystem_path(std::string_view path);
std::pair<std::string, std::optional<std::string>> split_host_port(std::string_view text);
std::optional<std::string> proxy_forwarded_param(TextMap const& headers, std::string_view name);
std::vector<std::string> split_forwarded_value(std::string_view text, char separator);
std::string unquote_forwarded_value(std::string_view text);
std::optional<std::string> proxy_header_first(TextMap const& headers, std::vector<std::string_view> const& names);
std::optional<std::string> proxy_scheme(TextMap const& headers);
bool is_blocked_cgi_http_var(std::string_view name);

// Digits with an optional leading "+", at most 65535, rendered again in plain decimal.
std::optional<std::string> read_port(std::string_view text);

// Whether the address matches one of the entries: plain addresses or CIDR blocks, v4 or v6;
// a v4-mapped v6 address counts as its v4 address. Entries that do not parse match nothing.
bool address_in_list(std::string_view address, std::vector<std::string> const& entries);

// Proxy headers count only with trust on and a peer that is a listed proxy or a local socket;
// otherwise the peer itself is the client and the connection gives the scheme.
RequestFacts derive_request_facts(TextMap const& headers, PeerInfo const& peer, bool trust_proxy,
    std::vector<std::string> const& trusted_proxies);

}
