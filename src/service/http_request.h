// One HTTP request from its bytes to its reply: the head checks that answer before any body
// byte is read, the request record built from head and body, then the startup stage and the page.
#pragma once

#include "error.h"
#include "runtime/web/context.h"
#include "service/byte_reader.h"
#include "service/cgi_vars.h"
#include "service/settings.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tanvo::service {

// Where the head ends. Only bytes after `searched` are looked at, so a head that arrives a
// byte at a time costs linear time; `searched` moves on past what has been examined.
class HeadScanner {
public:
    // The head's length, terminator included, when `buffer` now holds one. A CRLF pair wins
    // over an LF pair that arrived in the same bytes.
    std::optional<size_t> scan(std::string_view buffer);

private:
    size_t m_searched = 0;
};

// The declared Content-Length: unsigned decimal with an optional "+", else 0.
uint64_t declared_body_length(std::string_view head);

// What the checks of the head leave for the rest of the request.
struct RequestHead {
    std::string method;
    std::string target;
    TextMap headers;
    std::string resolved;
    uint64_t body_length = 0;
};

// A reply of the server's own: plain text, no headers of the page's.
std::string plain_reply(uint16_t status, std::string_view text);

// Head limit, body limit, request line, method, headers and the path, in that order: the head as read (bytes
// up to and including its blank line, or all that arrived before the end of data) to either
// the reply that ends the request or what the request goes on with.
// A head that the peer ended by closing its side declares no body.
enum class HeadEnd : uint8_t { BlankLine, EndOfData };
std::variant<RequestHead, std::string> check_head(std::string_view head_bytes, std::string const& document_root,
    ServiceSettings const&, HeadEnd = HeadEnd::BlankLine);

// The record of the request from its checked head and its body.
Result<RequestContext> build_request(RequestHead const&, ByteReader& body, PeerInfo const&,
    std::string const& document_root, ServiceSettings const&);
// The same, taking the head's headers instead of copying them.
Result<RequestContext> build_request(RequestHead&&, ByteReader& body, PeerInfo const&,
    std::string const& document_root, ServiceSettings const&);

// The reply to a checked head; the body is read from `body`. Never fails: a failure of the
// startup stage answers 500 and is logged as "request failed: ...". The head's headers are taken.
std::string answer_request(RequestHead&&, ByteReader& body, PeerInfo const&, std::string const& document_root,
    ServiceSettings const&);

// The whole road over one connection read as a plain byte stream (tests, the fuzz target).
Result<std::string> handle_request(ByteReader& connection, std::string const& document_root, PeerInfo const&);

// Standard error, one line.
void log_request_failure(TanvoError const&);

}
