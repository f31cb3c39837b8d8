/*
 * Builds a whole reply as one string: the first line, the fixed headers, the response's own
 * headers, the extra headers, the cookies, a blank line and the body. The HTTP and CGI forms
 * differ in the first line and in which headers they filter, and share one helper for everything
 * after the fixed lines. The content type is picked from the response's headers before those are
 * written, and the same entry is then filtered out so that it does not appear twice. Header text
 * passes through a cleaning step on its way into the reply, so one entry stays on one line.
 */
#include "service/http_writer.h"

#include "service/ascii.h"

namespace tanvo::service {

namespace {

// No record content may end a line or cut one short.
std::string line_safe(std::string_view text)
{
    // Dropping the bytes rather than refusing the text joins what was around them: "a\r\nX: b"
    // becomes the single line "aX: b".
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

// Attribute texts lose what could end the attribute or the line.
std::string attribute_safe(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // The unsigned cast matters: where char is signed, bytes from 0x80 up would be negative,
        // compare below 0x20 and be lost, which would break UTF-8 text.
        auto byte = static_cast<unsigned char>(c);
        if (c != ';' && byte >= 0x20 && byte != 0x7F)
            out += c;
    }
    return out;
}

// Picks the headers the writer sets itself, whatever their case. Content-Type is a separate choice
// because only the response's own headers have theirs moved to the fixed line.
bool skipped_header(std::string_view name, bool content_type_too)
{
    return ascii_iequal(name, "server") || ascii_iequal(name, "connection") || ascii_iequal(name, "content-length")
        || (content_type_too && ascii_iequal(name, "content-type"));
}

// Name and value are cleaned separately, so the only line break in the result is the one added at
// the end.
void append_line(std::string& reply, std::string_view name, std::string_view value)
{
    reply += line_safe(name);
    reply += ": ";
    reply += line_safe(value);
    reply += "\r\n";
}

}

// The views point at string literals, so they stay valid for the whole run. A code outside the
// table, such as 299, gives an empty phrase, not an error.
std::string_view registered_reason(uint16_t status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
    }
}

std::string response_reason(uint16_t status, std::optional<std::string> const& override_reason)
{
    if (override_reason) {
        // The emptiness test comes after cleaning, so an override of just "\r\n" counts as no
        // override and the registered phrase is used.
        auto cleaned = line_safe(*override_reason);
        if (!cleaned.empty())
            return cleaned;
    }
    return std::string(registered_reason(status));
}

// An empty name is not a token. The ranges are spelled out instead of using isalnum, so the locale
// cannot change which names pass.
bool is_http_token(std::string_view name)
{
    if (name.empty())
        return false;
    static constexpr std::string_view EXTRA = "!#$%&'*+-.^_`|~";
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || EXTRA.find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

std::string encode_cookie_value(std::string_view value)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        // The gaps between the ranges are the quote 0x22, comma 0x2C, semicolon 0x3B and backslash
        // 0x5C. Space, control bytes, 0x7F and everything above it fall outside too.
        bool octet = byte == 0x21 || (byte >= 0x23 && byte <= 0x2B) || (byte >= 0x2D && byte <= 0x3A)
            || (byte >= 0x3C && byte <= 0x5B) || (byte >= 0x5D && byte <= 0x7E);
        // A literal percent sign must be escaped or it would read as the start of an escape; plus
        // is escaped because form-style decoders turn it into a space.
        if (octet && c != '%' && c != '+') {
            out += c;
        } else {
            out += '%';
            // High half first, then low half: a space, 0x20, gives "%20", and "a b%" comes out as
            // "a%20b%25".
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        }
    }
    return out;
}

// For name "sid", value "a b", path "/" and a max age of 60 the line starts "Set-Cookie:
// sid=a%20b; Path=/; Max-Age=60". The value is percent-encoded, while attribute texts only lose
// bytes, since an encoded path or date would no longer mean the same.
std::string set_cookie_line(std::string_view name, ResponseCookie const& cookie)
{
    // An empty result lets the caller append it without a check; the cookie is then simply absent
    // from the reply.
    if (!is_http_token(name))
        return {};
    std::string line = "Set-Cookie: ";
    line += name;
    line += '=';
    line += encode_cookie_value(cookie.value);
    if (cookie.path)
        line += "; Path=" + attribute_safe(*cookie.path);
    if (cookie.domain)
        line += "; Domain=" + attribute_safe(*cookie.domain);
    if (cookie.expires)
        line += "; Expires=" + attribute_safe(*cookie.expires);
    if (cookie.max_age)
        line += "; Max-Age=" + std::to_string(*cookie.max_age);
    if (cookie.http_only)
        line += "; HttpOnly";
    if (cookie.secure)
        line += "; Secure";
    if (cookie.same_site)
        line += "; SameSite=" + attribute_safe(*cookie.same_site);
    line += "\r\n";
    return line;
}

// Entries keep their order and repeats, since they come as a list. Passing false lets a
// content-type entry through; server, connection and content-length entries are dropped for both
// kinds of reply.
void append_extra_headers(std::string& reply, std::vector<std::pair<std::string, std::string>> const& extra)
{
    for (auto const& [name, value] : extra)
        if (!skipped_header(name, false))
            append_line(reply, name, value);
}

namespace {

// The first match in map order wins. The result is a view into the map or into the fallback, so
// both must outlive its use.
std::string_view chosen_content_type(TextMap const& headers, std::string_view fallback)
{
    for (auto const& [name, value] : headers)
        if (ascii_iequal(name, "content-type"))
            return value;
    return fallback;
}

// Everything after the fixed lines; `skipped` names the response's own headers those lines replace.
template<typename Skipped>
void append_headers_and_body(std::string& reply, TextMap const& headers, Skipped skipped,
    std::vector<std::pair<std::string, std::string>> const& extra,
    std::map<std::string, ResponseCookie, std::less<>> const& cookies, std::string_view body)
{
    for (auto const& [name, value] : headers)
        if (!skipped(name))
            append_line(reply, name, value);
    append_extra_headers(reply, extra);
    for (auto const& [name, cookie] : cookies)
        reply += set_cookie_line(name, cookie);
    // This empty line ends the headers; a header appended after it would be read as part of the
    // body.
    reply += "\r\n";
    reply += body;
}

}

std::string http_response(uint16_t status, std::optional<std::string> const& override_reason,
    std::string_view default_content_type, std::string body, TextMap const& headers,
    std::vector<std::pair<std::string, std::string>> const& extra,
    std::map<std::string, ResponseCookie, std::less<>> const& cookies)
{
    // Chosen before the headers are written, because the filter passed below removes the same
    // entry from them.
    std::string_view content_type = chosen_content_type(headers, default_content_type);
    // The space after the code stays even when the phrase is empty, as the status line's format
    // requires it.
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + response_reason(status, override_reason);
    reply += "\r\nContent-Type: " + line_safe(content_type);
    // Counted in bytes from the same string that is appended last, so the length and the body
    // agree.
    reply += "\r\nContent-Length: " + std::to_string(body.size());
    reply += "\r\nConnection: close\r\nServer: Tanvo/0.1\r\n";
    append_headers_and_body(
        reply, headers, [](std::string_view name) { return skipped_header(name, true); }, extra, cookies, body);
    return reply;
}

std::string http_response(ResponseContext const& response, std::string_view default_content_type, std::string body)
{
    // A body that is set but empty still wins over the rendered one.
    return http_response(response.status, response.status_message, default_content_type,
        response.body ? *response.body : std::move(body), response.headers, response.extra_headers, response.cookies);
}

std::string cgi_response(uint16_t status, std::optional<std::string> const& override_reason,
    std::string_view default_content_type, std::string_view body, TextMap const& headers,
    std::vector<std::pair<std::string, std::string>> const& extra,
    std::map<std::string, ResponseCookie, std::less<>> const& cookies)
{
    std::string_view content_type = chosen_content_type(headers, default_content_type);
    std::string reply;
    // The body is usually the largest piece and its size is known, so room for it is taken once
    // instead of by repeated growth.
    reply.reserve(160 + body.size());
    reply += "Status: " + std::to_string(status) + " " + response_reason(status, override_reason);
    reply += "\r\nContent-Type: " + line_safe(content_type);
    reply += "\r\nContent-Length: " + std::to_string(body.size());
    reply += "\r\nServer: Tanvo/0.1\r\n";
    // This filter differs from the HTTP one in leaving out "connection". It covers the response's
    // own headers only; the extras go through their own filter, which still drops that name.
    auto skipped = [](std::string_view name) {
        return ascii_iequal(name, "server") || ascii_iequal(name, "content-type") || ascii_iequal(name, "content-length");
    };
    append_headers_and_body(reply, headers, skipped, extra, cookies, body);
    return reply;
}

std::string cgi_response(ResponseContext const& response, std::string_view default_content_type, std::string_view body)
{
    // Wrapping the record's body in a view avoids copying it; it is copied once, into the reply.
    return cgi_response(response.status, response.status_message, default_content_type,
        response.body ? std::string_view(*response.body) : body, response.headers, response.extra_headers,
        response.cookies);
}

}
