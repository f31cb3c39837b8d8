// The HTTP/1.1 client of the curl object and include_url: one request per connection, the
// answer read to the end, split, chunk-decoded and, when asked, its redirects followed.
#pragma once

#include "error.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::transfer {

struct CurlRequestOptions {
    std::string method = "GET";
    std::vector<std::string> headers;
    std::optional<std::string> post_fields;
    std::optional<std::string> content_type;
    std::optional<std::string> userpwd;
    uint64_t timeout_ms = 30000;
    bool follow_location = false;
    bool verify_peer = true;
};

struct ParsedUrl {
    std::string scheme;
    std::string host;
    uint16_t port = 0;
    std::string path;
    // "user:password" from the authority, percent-decoded; kept out of the host, so it never
    // reaches the Host line, the resolver or a message.
    std::optional<std::string> userinfo;
};

struct CurlHttpResponse {
    uint16_t status = 0;
    std::string header_bytes;
    std::map<std::string, std::string, std::less<>> headers;
    std::string body;
};

Result<ParsedUrl> parse_http_url(std::string_view url);
// base scheme://host:port followed by the location resolved against the base path's folder.
std::string absolutize_url(ParsedUrl const& base, std::string_view location);

bool is_chunked_response(std::map<std::string, std::string, std::less<>> const& headers);
// Decodes in place: the output never runs ahead of the input, so one buffer serves both.
Result<void> decode_http_chunked_body(std::string& body);

// The whole answer as received: head split off, status and headers read, chunks decoded.
Result<CurlHttpResponse> parse_http_response(std::string raw);
// The same for an answer whose head ended before `head_end` (the CR LF CR LF's offset) and whose
// body bytes are already apart, so that they are not copied again.
Result<CurlHttpResponse> parse_http_head_and_body(std::string_view head, std::string body);

// Refuses what would let a script value reach the wire as more than one request line or header.
Result<void> check_request_text(ParsedUrl const& url, CurlRequestOptions const& options);
// The request bytes: request line, the fixed lines, the script's lines, the body.
std::string build_http_request(ParsedUrl const& url, CurlRequestOptions const& options, bool send_credentials);

// Unicode white space off both ends.
std::string_view trim_white_space(std::string_view text);

// TANVO_MAX_TRANSFER_BYTES, 1 GiB by default: the most one answer may hold.
uint64_t max_transfer_bytes();

Result<CurlHttpResponse> fetch_http_url(std::string_view url, CurlRequestOptions const& options, unsigned depth = 0);

}
