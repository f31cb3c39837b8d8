// The HTTP/1.1 client: URLs, the request bytes, the exchange over TCP (or TLS), and the answer
// taken apart.
#include "runtime/transfer/http_client.h"

#include "runtime/env_lock.h"
#include "runtime/names.h"
#include "runtime/text/bytes.h"
#include "runtime/transfer/transport.h"
#include "value.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

namespace tanvo::transfer {

namespace {

// 1 GiB, used when TANVO_MAX_TRANSFER_BYTES is absent or unusable.
constexpr uint64_t DEFAULT_MAX_TRANSFER = uint64_t(1) << 30;
// What one read asks for at least; a socket hands over what it holds, so large asks mean few calls.
constexpr size_t READ_BLOCK = 1024 * 1024;
// Five redirects are followed; the sixth is an error.
constexpr unsigned MAX_REDIRECTS = 5;

// The lengths must agree as well, so whatever normalized_eq treats as equal, texts of different
// length never match here.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && names::normalized_eq(a, b);
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

}

// Returns a part of the argument and copies nothing, so the result lives only as long as the text
// passed in. Text made up of white space alone gives an empty view.
std::string_view trim_white_space(std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        auto c = decode_utf8(text, start);
        if (!is_unicode_space(c.code_point))
            break;
        start += c.length;
    }
    size_t end = text.size();
    while (end > start) {
        size_t begin = end - 1;
        // Walking backwards, bytes of the form 10xxxxxx are continuation bytes, so this steps back
        // to the first byte of the last character. U+00A0 is stored as C2 A0: from A0 it moves to
        // C2 and decodes both bytes as one space. The walk does not go below start.
        while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        auto c = decode_utf8(text, begin);
        if (!is_unicode_space(c.code_point))
            break;
        end = begin;
    }
    return text.substr(start, end - start);
}

namespace {

// Strict parsing: the whole text must be digits of the base, after at most one "+". "+80" gives
// 80, while "", "++80", "-1" and "80x" give nothing. A value too large for T also gives nothing,
// such as 65536 for uint16_t.
template<typename T>
std::optional<T> parse_unsigned(std::string_view text, int base)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.starts_with('+') || text.starts_with('-'))
        return std::nullopt;
    T value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The first status-line word after the protocol, split at Unicode white space.
uint16_t status_of(std::string_view line)
{
    // piece counts the words seen. In "HTTP/1.1 200 OK" the protocol is piece 0 and "200" is piece
    // 1, which is parsed and returned. A missing or non-numeric second word gives status 0.
    size_t i = 0, piece = 0;
    while (i < line.size()) {
        while (i < line.size()) {
            auto c = decode_utf8(line, i);
            if (!is_unicode_space(c.code_point))
                break;
            i += c.length;
        }
        size_t start = i;
        while (i < line.size()) {
            auto c = decode_utf8(line, i);
            if (is_unicode_space(c.code_point))
                break;
            i += c.length;
        }
        // No word was found, only trailing white space, so the line is finished.
        if (start == i)
            break;
        if (piece++ == 1)
            return parse_unsigned<uint16_t>(line.substr(start, i - start), 10).value_or(0);
    }
    return 0;
}

// Accepts a full header line or just its name; without a colon the whole line counts as the name.
// Blanks on both sides are dropped, so " Cookie : a=b" still gives "Cookie".
std::string_view header_line_name(std::string_view line)
{
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
        name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    return name;
}

// Names the header lines that build_http_request leaves out when credentials must not be sent.
bool is_credential_line(std::string_view line)
{
    std::string_view name = header_line_name(line);
    return eq_ignore_ascii_case(name, "authorization") || eq_ignore_ascii_case(name, "proxy-authorization")
        || eq_ignore_ascii_case(name, "cookie");
}

// parse_http_url fills in the default port, so a URL without a port equals the same one with ":80"
// for http. A change of scheme alone already makes a different origin.
bool same_origin(ParsedUrl const& a, ParsedUrl const& b)
{
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// The declared length of the body, read only to size the buffer; the read still goes to the end.
std::optional<uint64_t> declared_length(std::string_view head)
{
    size_t at = 0;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? head.size() : end + 1;
        size_t colon = line.find(':');
        // The first Content-Length line decides. If its value is not a plain number the function
        // returns nothing, and the body buffer is sized without it.
        if (colon == std::string_view::npos || !eq_ignore_ascii_case(header_line_name(line.substr(0, colon)), "content-length"))
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        // The head is split at "\n" alone, so each line still carries its "\r", which has to go
        // before the number is parsed.
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.remove_suffix(1);
        return parse_unsigned<uint64_t>(value, 10);
    }
    return std::nullopt;
}

TanvoError too_large(uint64_t limit) { return TanvoError(fmt::format("curl response exceeds {} bytes", limit)); }

// The answer, read to the end of the stream: first the head into a small buffer, searched only in
// the bytes each read adds; then the body into a buffer of its own, sized once from Content-Length,
// so that the body is never copied after it arrived.
Result<CurlHttpResponse> read_response(Transport& link, uint64_t limit)
{
    std::string head(16 * 1024, '\0');
    size_t used = 0;
    size_t head_end = std::string::npos;
    bool ended = false;
    while (head_end == std::string::npos) {
        // A full buffer doubles, 16 KiB to 32 KiB and so on. This also keeps the read below from
        // asking for 0 bytes, whose result of 0 would look like the end of the stream.
        if (used == head.size())
            head.resize(head.size() * 2);
        size_t count = TRY(link.read(head.data() + used, head.size() - used));
        if (count == 0) {
            ended = true;
            break;
        }
        // The blank line "\r\n\r\n" may be split between two reads, with up to three of its four
        // bytes in the earlier one, so the search starts three bytes back.
        size_t from = used >= 3 ? used - 3 : 0;
        used += count;
        // Head and body share one limit. Because used never exceeds it past this point, the later
        // subtraction limit - tail_start cannot wrap below zero.
        if (used > limit)
            return too_large(limit);
        if (auto found = std::string_view(head.data(), used).find("\r\n\r\n", from); found != std::string_view::npos)
            head_end = found;
    }
    if (head_end == std::string::npos)
        return TanvoError("curl response did not contain HTTP headers");

    std::string_view head_view(head.data(), head_end);
    // The last read may have brought the start of the body along: tail is the number of bytes held
    // beyond the four of the blank line.
    size_t tail_start = head_end + 4;
    size_t tail = used - tail_start;
    auto declared = declared_length(head_view);
    // Refuses an oversized answer before any memory is reserved for it. The declared length is
    // only a hint, so the bytes that really arrive are counted again in the loop.
    if (declared && *declared > limit - tail_start)
        return too_large(limit);
    // Capacity once from the declared length (one byte more, so the end of the stream fits
    // without growing); the size follows the reads a block ahead, so the zero fill that resize
    // does touches memory just before recv writes it, while it is still in the cache.
    std::string body;
    // The check above also bounds the declared length, so adding 1 cannot overflow. Without a
    // declared length there is room for the tail and one read block.
    body.reserve(std::max<size_t>(declared ? size_t(*declared) + 1 : 0, tail + READ_BLOCK));
    body.assign(head.data() + tail_start, tail);
    size_t filled = tail;
    while (!ended) {
        // Of body.size() bytes only the first filled are real; the rest is space for the next
        // read. Either branch of the resize leaves at least one free byte, so a count of 0 from
        // read means the end of the stream and not a full buffer.
        if (body.size() - filled < READ_BLOCK / 4) {
            // Room left in the capacity is used first: the read that meets the end of a body of
            // the declared length must not move the whole body into a larger buffer.
            size_t room = body.capacity() - filled;
            body.resize(filled + (room > 0 ? std::min(room, READ_BLOCK) : READ_BLOCK));
        }
        size_t count = TRY(link.read(body.data() + filled, body.size() - filled));
        if (count == 0)
            break;
        filled += count;
        if (filled > limit - tail_start)
            return too_large(limit);
    }
    // Cuts off the zero-filled space that no read has used, and below, the blank line and body
    // bytes from head, so the parser gets exactly the two parts.
    body.resize(filled);
    head.resize(head_end);
    return parse_http_head_and_body(head, std::move(body));
}

// One request and one answer on a fresh connection. The text is checked before the connection is
// opened, so a malformed request never reaches the network. The request asks for "Connection:
// close", which lets read_response take the end of the stream as the end of the answer.
Result<CurlHttpResponse> exchange(ParsedUrl const& url, CurlRequestOptions const& options, bool send_credentials)
{
    TRY(check_request_text(url, options));
    Transport link = TRY(Transport::open(url, options));
    TRY(link.write_all(build_http_request(url, options, send_credentials)));
    return read_response(link, max_transfer_bytes());
}

}

namespace {

// "%" and two hex digits are a byte; everything else, "+" included, stays as written.
std::string percent_decoded(std::string_view text)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        // Setting bit 0x20 turns "A" to "F" into lower case, so one range test covers both.
        c = char(c | 0x20);
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be valid, otherwise the "%" is copied as it stands: "%41"
        // gives "A", since 4 * 16 + 1 = 65, while "%4" and "%zz" stay unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}

// Splits a URL into scheme, userinfo, host, port and path. With the authority "u:p%40q@h:8443" the
// userinfo becomes "u:p@q", the host "h" and the port 8443. The path keeps its query and is "/"
// when the URL has none; only the userinfo is percent-decoded.
Result<ParsedUrl> parse_http_url(std::string_view url)
{
    size_t marker = url.find("://");
    if (marker == std::string_view::npos)
        return TanvoError("curl URL must include http:// or https://");
    ParsedUrl parsed;
    parsed.scheme = names::normalize(url.substr(0, marker));
    if (parsed.scheme != "http" && parsed.scheme != "https")
        return TanvoError(fmt::format("unsupported URL scheme `{}`", parsed.scheme));
    std::string_view rest = url.substr(marker + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    parsed.path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    // The last "@" separates the userinfo, so one written unescaped in a password stays part of
    // it. It has to be removed before the search for a port, because the userinfo usually holds a
    // colon too.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parsed.userinfo = percent_decoded(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    uint16_t default_port = parsed.scheme == "http" ? 80 : 443;
    size_t colon = authority.rfind(':');
    std::optional<uint16_t> port;
    if (colon != std::string_view::npos)
        port = parse_unsigned<uint16_t>(authority.substr(colon + 1), 10);
    if (port) {
        parsed.host = authority.substr(0, colon);
        parsed.port = *port;
    } else {
        parsed.host = authority;
        parsed.port = default_port;
    }
    if (parsed.host.empty())
        return TanvoError("curl URL host is empty");
    return parsed;
}

// Resolves a Location value against the URL that sent it. A full URL is taken as it is, one
// starting with "/" replaces the whole path, and anything else replaces the part after the last
// slash: "d" seen from "/a/b/c" becomes "/a/b/d".
std::string absolutize_url(ParsedUrl const& base, std::string_view location)
{
    if (location.starts_with("http://") || location.starts_with("https://"))
        return std::string(location);
    std::string origin = fmt::format("{}://{}:{}", base.scheme, base.host, base.port);
    if (location.starts_with('/'))
        return origin + std::string(location);
    std::string_view folder = base.path;
    size_t last = folder.rfind('/');
    folder = last == std::string_view::npos ? std::string_view() : folder.substr(0, last);
    // Leading slashes go because the format below puts its own between origin and folder. For a
    // base such as "/c" the folder is empty and has a format of its own, so no double slash
    // appears.
    while (folder.starts_with('/'))
        folder.remove_prefix(1);
    if (folder.empty())
        return fmt::format("{}/{}", origin, location);
    return fmt::format("{}/{}/{}", origin, folder, location);
}

// The map's keys keep the case the server used, so a direct lookup could miss the header; hence
// the walk over all entries. "chunked" may be one of several codings in the value.
bool is_chunked_response(std::map<std::string, std::string, std::less<>> const& headers)
{
    for (auto const& [name, value] : headers) {
        if (eq_ignore_ascii_case(name, "transfer-encoding") && names::normalize(value).find("chunked") != std::string::npos)
            return true;
    }
    return false;
}

// Decodes in place: out never gets ahead of the data being read, so chunks only move towards the
// front. For "4\r\nWiki\r\n0\r\n\r\n" the data starts at 3, four bytes move to 0, in becomes 3 + 4
// + 2 = 9, and the zero chunk there ends the loop with a body of 4 bytes. On an error the body is
// left partly moved.
Result<void> decode_http_chunked_body(std::string& body)
{
    size_t in = 0, out = 0, end = body.size();
    while (in < end) {
        size_t line_end = end - in < 2 ? std::string::npos : body.find("\r\n", in);
        if (line_end == std::string::npos)
            return TanvoError("invalid chunked response");
        std::string line = utf8_lossy(std::string_view(body).substr(in, line_end - in));
        // A chunk extension after ";" is ignored; the size before it is hexadecimal, so "1a;x=y"
        // means 26 bytes.
        std::string_view size_text = std::string_view(line).substr(0, line.find(';'));
        auto size = parse_unsigned<uint64_t>(trim_white_space(size_text), 16);
        if (!size)
            return TanvoError("invalid chunk size");
        if (*size == 0)
            break;
        size_t data = line_end + 2;
        // Compared with the bytes left rather than by adding to data, since a huge size from the
        // server could overflow the sum. line_end + 2 is at most end, so the subtraction cannot
        // wrap.
        if (*size > end - data)
            return TanvoError("truncated chunked response");
        // Source and target may overlap, which memmove allows and memcpy does not.
        std::memmove(body.data() + out, body.data() + data, size_t(*size));
        out += size_t(*size);
        in = data + size_t(*size) + 2;
    }
    body.resize(out);
    return {};
}

// Takes the head without its closing blank line. header_bytes keeps the raw bytes, while status
// and headers are read from a copy with invalid UTF-8 replaced. A chunked body is decoded here, so
// callers get plain content although the transfer-encoding header remains in the map.
Result<CurlHttpResponse> parse_http_head_and_body(std::string_view head, std::string body)
{
    CurlHttpResponse response;
    response.header_bytes = std::string(head);
    std::string text = utf8_lossy(head);
    std::string_view rest = text;
    bool first = true;
    // The test of first forces one round even for an empty head, so that it is reported as an
    // error instead of passing with no status.
    while (!rest.empty() || first) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (first) {
            if (text.empty())
                return TanvoError("curl response status line is missing");
            response.status = status_of(line);
            first = false;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(trim_white_space(line.substr(0, colon)));
        std::string_view value = trim_white_space(line.substr(colon + 1));
        // Repeated headers are joined in order of arrival: "A: 1" and "A: 2" give "1, 2". This
        // holds only for names spelled alike, as the map tells upper and lower case apart.
        // try_emplace leaves an existing value untouched, so the old text is still there to append
        // to.
        auto [it, inserted] = response.headers.try_emplace(std::move(name), value);
        if (!inserted)
            it->second.append(", ").append(value);
    }
    response.body = std::move(body);
    if (is_chunked_response(response.headers))
        TRY(decode_http_chunked_body(response.body));
    return response;
}

// For an answer that is already complete in memory; it splits at the first blank line and leaves
// the rest to parse_http_head_and_body.
Result<CurlHttpResponse> parse_http_response(std::string raw)
{
    size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return TanvoError("curl response did not contain HTTP headers");
    std::string head = raw.substr(0, head_end);
    raw.erase(0, head_end + 4);
    return parse_http_head_and_body(head, std::move(raw));
}

Result<void> check_request_text(ParsedUrl const& url, CurlRequestOptions const& options)
{
    // The explicit length 3 is needed because a view made from the literal alone would end at the
    // NUL and not look for it. A line break in any of these texts would end its header line early
    // and turn the remainder into further lines of the request.
    auto breaks = [](std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
    bool broken = breaks(options.method) || breaks(url.host) || breaks(url.path)
        || (options.content_type && breaks(*options.content_type))
        || std::ranges::any_of(options.headers, breaks);
    if (broken)
        return TanvoError("curl request header contains a line break");
    auto blank_or_control = [](std::string_view text) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters. A blank has to be refused because it separates the words of the
        // request line: "/a b" would put "b" where the protocol belongs.
        return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
    };
    if (blank_or_control(url.host) || blank_or_control(url.path))
        return TanvoError("curl URL contains a blank or control character");
    return {};
}

// Expects texts that have passed check_request_text and does no checking itself. With
// send_credentials false, both the caller's credential header lines and the Basic login are left
// out, whether the login came from the options or the URL.
std::string build_http_request(ParsedUrl const& url, CurlRequestOptions const& options, bool send_credentials)
{
    std::string_view body = options.post_fields ? std::string_view(*options.post_fields) : std::string_view();
    std::string method = options.method;
    for (char& c : method)
        c = (c >= 'a' && c <= 'z') ? char(c - 0x20) : c;
    std::string request;
    // An estimate that spares most regrowth: 128 covers the fixed text, and 2 per header line its
    // "\r\n". Exceeding it costs only a reallocation.
    size_t size = 128 + method.size() + url.path.size() + url.host.size() + body.size();
    for (auto const& line : options.headers)
        size += line.size() + 2;
    request.reserve(size);
    request.append(method).append(" ").append(url.path).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(url.host).append("\r\n");
    request.append("User-Agent: Tanvo/0.1\r\nAccept: */*\r\nConnection: close\r\n");
    for (auto const& line : options.headers) {
        if (!send_credentials && is_credential_line(line))
            continue;
        request.append(line).append("\r\n");
    }
    if (options.content_type)
        request.append("Content-Type: ").append(*options.content_type).append("\r\n");
    // The options' credentials win over those written in the URL.
    std::optional<std::string> const& credentials = options.userpwd ? options.userpwd : url.userinfo;
    if (credentials && send_credentials)
        request.append("Authorization: Basic ").append(runtime::bytes::encode_base64(*credentials)).append("\r\n");
    // The length is sent only when there is a body, except that a POST without one states 0, so
    // the server does not wait for data.
    if (!body.empty())
        request.append(fmt::format("Content-Length: {}\r\n", body.size()));
    else if (method == "POST")
        request.append("Content-Length: 0\r\n");
    request.append("\r\n").append(body);
    return request;
}

// The limit shared by HTTP answers and SFTP downloads. Unset, unparsable and 0 all give the
// default, so 0 does not mean "no limit". The lock is held until the number is parsed, because
// text points into the environment itself.
uint64_t max_transfer_bytes()
{
    std::lock_guard guard(environment_lock());
    char const* text = std::getenv("TANVO_MAX_TRANSFER_BYTES");
    if (!text)
        return DEFAULT_MAX_TRANSFER;
    auto value = parse_unsigned<uint64_t>(text, 10);
    return value && *value > 0 ? *value : DEFAULT_MAX_TRANSFER;
}

// Follows redirects in a loop, with a new connection for each hop. depth counts the redirects
// already used: starting from 0 five can be followed, and a caller that passes more leaves fewer.
// With follow_location off, the redirect answer itself is returned.
Result<CurlHttpResponse> fetch_http_url(std::string_view url, CurlRequestOptions const& options, unsigned depth)
{
    if (depth > MAX_REDIRECTS)
        return TanvoError("curl redirect limit exceeded");
    ParsedUrl origin = TRY(parse_http_url(url));
    ParsedUrl current = origin;
    // A 303 turns the rest of the chain into body-less GETs; only then is the record copied.
    std::optional<CurlRequestOptions> see_other;
    for (;;) {
        // Bound anew in each round, so it switches to the changed record as soon as a 303 has
        // created one.
        CurlRequestOptions const& now = see_other ? *see_other : options;
        // Each hop is compared with the first URL, not with the one before it, so credentials are
        // held back on a foreign host and sent again if the chain comes back to the first origin.
        CurlHttpResponse response = TRY(exchange(current, now, same_origin(current, origin)));
        uint16_t status = response.status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!options.follow_location || !redirect)
            return response;
        // Searched without regard to case, since the map keeps the server's spelling. A redirect
        // without a Location header is not an error: the answer is returned as it is.
        auto location = std::ranges::find_if(response.headers, [](auto const& h) { return eq_ignore_ascii_case(h.first, "location"); });
        if (location == response.headers.end())
            return response;
        if (++depth > MAX_REDIRECTS)
            return TanvoError("curl redirect limit exceeded");
        // Resolved against the hop that answered rather than the first URL, as a relative Location
        // refers to the page that sent it.
        std::string next = absolutize_url(current, location->second);
        current = TRY(parse_http_url(next));
        // Other redirect codes repeat the method and the body unchanged. After the first 303 the
        // record is already a GET without a body, so a second one has nothing to change; the
        // caller's options are never modified.
        if (status == 303 && !see_other) {
            see_other = options;
            see_other->method = "GET";
            see_other->post_fields.reset();
            see_other->content_type.reset();
        }
    }
}

}
