// The built-in HTTP server's replies, byte for byte, and the Set-Cookie line both servers write.
#pragma once

#include "runtime/web/context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::service {

// The override without CR, LF and NUL when anything is left, else the registered phrase.
std::string response_reason(uint16_t status, std::optional<std::string> const& override_reason);
// The registered phrase of a status; empty for an unregistered code, which HTTP allows.
std::string_view registered_reason(uint16_t status);

// "Set-Cookie: ...\r\n", or nothing for a name that is not an HTTP token.
std::string set_cookie_line(std::string_view name, ResponseCookie const&);
// Cookie octets stay, `%`, `+` and everything else become %XX.
std::string encode_cookie_value(std::string_view value);
bool is_http_token(std::string_view name);

void append_extra_headers(std::string& reply, std::vector<std::pair<std::string, std::string>> const& extra);

std::string http_response(uint16_t status, std::optional<std::string> const& override_reason,
    std::string_view default_content_type, std::string body, TextMap const& headers,
    std::vector<std::pair<std::string, std::string>> const& extra,
    std::map<std::string, ResponseCookie, std::less<>> const& cookies);

// The reply of a response record whose page rendered `body` (the record's own body wins).
std::string http_response(ResponseContext const&, std::string_view default_content_type, std::string body);

// The same reply as a CGI response for the FastCGI responder: a "Status:" line instead of the
// status line, and no Connection header of its own (the web server owns the connection), so
// a page's own "connection" header entry is passed on.
std::string cgi_response(uint16_t status, std::optional<std::string> const& override_reason,
    std::string_view default_content_type, std::string_view body, TextMap const& headers,
    std::vector<std::pair<std::string, std::string>> const& extra,
    std::map<std::string, ResponseCookie, std::less<>> const& cookies);
std::string cgi_response(ResponseContext const&, std::string_view default_content_type, std::string_view body);

}
