// The HTTP road of one request, apart from the sockets.
#include "service/http_request.h"

#include "service/form_body.h"
#include "service/http_writer.h"
#include "service/page_runner.h"
#include "service/paths.h"
#include "service/request_text.h"
#include "service/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace tanvo::service {

namespace {

// A read may run past the end of the head; handle_request passes those extra bytes on as the start
// of the body.
constexpr size_t HEAD_CHUNK = 8192;

// Takes the error's own code only from 100 to 599. Anything else gets the fallback, which
// answer_request sets to 400 while building the request and 404 for the page.
uint16_t status_of(TanvoError const& error, uint16_t fallback)
{
    auto code = error.code();
    return code && *code >= 100 && *code <= 599 ? uint16_t(*code) : fallback;
}

// The body bytes that came with the head, then the connection, never past the declared length.
class BoundedBodyReader final : public ByteReader {
public:
    // The remaining count covers only what must still come from the connection, not the received
    // bytes. Those are held as a view, so the buffer behind them must outlive the reader.
    BoundedBodyReader(std::string_view received, ByteReader& connection, uint64_t remaining)
        : m_received(received)
        , m_connection(connection)
        , m_remaining(remaining)
    {
    }

    Result<size_t> read(std::span<char> buffer) override
    {
        // One call never mixes the two sources. With 30 bytes received and a buffer of 100, the
        // first call returns 30 and the next one turns to the connection.
        if (!m_received.empty()) {
            size_t count = std::min(buffer.size(), m_received.size());
            std::memcpy(buffer.data(), m_received.data(), count);
            m_received.remove_prefix(count);
            return count;
        }
        // Reporting the end without asking the connection matters: a client waiting for its reply
        // sends nothing more, and a further read could wait on it.
        if (m_remaining == 0 || buffer.empty())
            return size_t(0);
        size_t want = size_t(std::min<uint64_t>(buffer.size(), m_remaining));
        size_t count = TRY(m_connection.read(buffer.first(want)));
        m_remaining -= std::min<uint64_t>(count, m_remaining);
        // The peer stopped before the declared length. Clearing the count makes every later call
        // report the end at once.
        if (count == 0)
            m_remaining = 0;
        return count;
    }

private:
    std::string_view m_received;
    ByteReader& m_connection;
    uint64_t m_remaining;
};

// Without a newline the search gives npos, and substr then takes the whole head as the line.
std::string_view first_line(std::string_view head)
{
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

std::string_view rest_lines(std::string_view head)
{
    size_t end = head.find('\n');
    return end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Splits on runs of blanks and stops after three words, so extra words are ignored. check_head
// uses the first two, the method and the target.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size() && out.size() < 3) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

}

std::optional<size_t> HeadScanner::scan(std::string_view buffer)
{
    // Back up over what could be the start of a terminator split between two reads.
    size_t from = m_searched > 3 ? m_searched - 3 : 0;
    // Example: "GET /" and CR LF CR make 8 bytes without a match. When the last LF arrives the
    // search starts at 5, finds the terminator there and returns 5 + 4 = 9.
    std::string_view fresh = buffer.substr(from);
    size_t crlf = fresh.find("\r\n\r\n");
    if (crlf != std::string_view::npos)
        return from + crlf + 4;
    // An LF pair can be split after its first byte only, so backing up by one is enough.
    size_t lf_from = m_searched > 1 ? m_searched - 1 : 0;
    size_t lf = buffer.substr(lf_from).find("\n\n");
    if (lf != std::string_view::npos)
        return lf_from + lf + 2;
    m_searched = buffer.size();
    return std::nullopt;
}

// Walks the header lines itself, since check_head needs the length before it calls parse_headers.
// Lines without a colon are skipped, a blank line ends the walk, and of several matching lines the
// last one counts.
uint64_t declared_body_length(std::string_view head)
{
    std::optional<std::string_view> value;
    std::string_view rest = rest_lines(head);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        line = trim_white_space(line);
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = trim_white_space(line.substr(0, colon));
        // The name is 14 characters long, and testing the size first keeps std::equal from running
        // past the literal. Only the header's side is lowered, as the literal is already lower
        // case.
        if (name.size() == 14 && std::equal(name.begin(), name.end(), "content-length", [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
            }))
            value = trim_white_space(line.substr(colon + 1));
    }
    if (!value)
        return 0;
    std::string_view digits = *value;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return 0;
    uint64_t number = 0;
    for (char c : digits) {
        // The bound is tested before multiplying, so the sum cannot wrap. For 18446744073709551616
        // the number stands at 1844674407370955161 when the last 6 comes; the bound is
        // 1844674407370955160, so the result is 0.
        if (c < '0' || c > '9' || number > (UINT64_MAX - uint64_t(c - '0')) / 10)
            return 0;
        number = number * 10 + uint64_t(c - '0');
    }
    return number;
}

std::string plain_reply(uint16_t status, std::string_view text)
{
    return http_response(status, std::nullopt, "text/plain", std::string(text), {}, {}, {});
}

std::variant<RequestHead, std::string> check_head(std::string_view head_bytes, std::string const& root,
    ServiceSettings const& settings, HeadEnd end)
{
    // The limit holds for the head itself, wherever the reads happened to end.
    if (head_bytes.size() > settings.max_header_bytes)
        return plain_reply(431, "request headers exceed configured limit");
    // From here on the checks work on this local text. The request line's words are views into it,
    // which is why method and target are copied into the result.
    std::string head = is_valid_utf8(head_bytes) ? std::string(head_bytes) : utf8_lossy(head_bytes);
    RequestHead checked;
    checked.body_length = end == HeadEnd::EndOfData ? 0 : declared_body_length(head);
    // Answering here refuses a body that is too large before any more of it is read.
    if (checked.body_length > settings.max_request_body)
        return plain_reply(413,
            fmt::format("request body exceeds configured limit of {} bytes", settings.max_request_body));
    if (head.empty())
        return plain_reply(400, "empty request");
    auto request_line = words(first_line(head));
    if (request_line.size() < 2)
        return plain_reply(400, "bad request line");
    checked.method = std::string(request_line[0]);
    checked.target = std::string(request_line[1]);
    if (checked.method != "GET" && checked.method != "HEAD" && checked.method != "POST")
        return plain_reply(405, "Tanvo 0.1 only implements GET, HEAD, and simple POST in this service pass");
    checked.headers = parse_headers(rest_lines(head));
    // A path that resolve_path rejects ends the request as 403 with its error text; otherwise the
    // resolved file is kept for the server variables and the page.
    auto resolved = resolve_path(root, checked.target);
    if (resolved.is_error())
        return plain_reply(403, resolved.error().text());
    checked.resolved = resolved.release_value();
    return checked;
}

namespace {

// Shared by both overloads. The headers come by value, so the caller decides between copying and
// moving, while the rest of the head is only read.
Result<RequestContext> build(RequestHead const& head, TextMap headers, ByteReader& body, PeerInfo const& peer,
    std::string const& root, ServiceSettings const& settings)
{
    RequestContext request;
    request.method = head.method;
    apply_request_target(request, head.target);
    apply_request_headers(request, std::move(headers));
    // Derived after the headers are in the record and before the body is read. The address, host
    // and scheme found here go into both the server variables and the record itself.
    auto facts = derive_request_facts(request.headers, peer, settings.trust_proxy, settings.trusted_proxies);
    TRY(apply_request_body(request, body, settings.uploads));
    auto target = split_target(head.target);
    CgiRequest cgi;
    cgi.method = request.method;
    // The server variables get target, path and query as the client sent them, whereas
    // request.path has been percent-decoded.
    cgi.raw_target = head.target;
    cgi.raw_path = target.path;
    cgi.raw_query = target.query;
    cgi.body_length = request.body.size();
    // This points into the record being built, so the headers must not be moved away before
    // cgi_server_vars has run.
    cgi.headers = &request.headers;
    cgi.facts = facts;
    cgi.document_root = root;
    cgi.resolved_file = head.resolved;
    request.server_vars = cgi_server_vars(cgi);
    request.remote_addr = facts.client_address;
    request.client_ip = facts.client_address;
    request.host = facts.host;
    request.scheme = facts.scheme;
    return request;
}

}

Result<RequestContext> build_request(RequestHead const& head, ByteReader& body, PeerInfo const& peer,
    std::string const& root, ServiceSettings const& settings)
{
    return build(head, head.headers, body, peer, root, settings);
}

Result<RequestContext> build_request(RequestHead&& head, ByteReader& body, PeerInfo const& peer,
    std::string const& root, ServiceSettings const& settings)
{
    // Only the headers are moved out. The method and the resolved path stay intact, and
    // answer_request relies on that when it reads them afterwards.
    return build(head, std::move(head.headers), body, peer, root, settings);
}

std::string answer_request(RequestHead&& head, ByteReader& body, PeerInfo const& peer, std::string const& root,
    ServiceSettings const& settings)
{
    auto built = build_request(std::move(head), body, peer, root, settings);
    if (built.is_error())
        return plain_reply(status_of(built.error(), 400), built.error().text());
    RequestContext request = built.release_value();
    auto startup = run_rorarstartup_atbegin(root, request);
    if (startup.is_error()) {
        // The page must not run without what the startup files set up; the client learns why.
        log_request_failure(startup.error());
        return plain_reply(500, startup.error().text());
    }
    RenderedResponse rendered;
    // A startup stage that already produced a response replaces the page, which then does not run.
    if (auto answered = startup.release_value()) {
        rendered = std::move(*answered);
    } else {
        auto page = render_or_read(head.resolved, root, std::move(request));
        if (page.is_error())
            return plain_reply(status_of(page.error(), 404), page.error().text());
        rendered = page.release_value();
    }
    // HEAD goes through the same stages as GET, and the content is dropped only here, so status
    // and headers are still those the page chose.
    if (head.method == "HEAD") {
        rendered.response.body.reset();
        rendered.body.clear();
    }
    return http_response(rendered.response, rendered.content_type, std::move(rendered.body));
}

// The buffer must live until the reply is built, because the body reader holds a view of the bytes
// that follow the head in it.
Result<std::string> handle_request(ByteReader& connection, std::string const& root, PeerInfo const& peer)
{
    ServiceSettings settings = read_service_settings();
    std::string buffer;
    HeadScanner scanner;
    size_t head_length = 0;
    bool ended = false;
    while (true) {
        size_t used = buffer.size();
        buffer.resize(used + HEAD_CHUNK);
        size_t count = TRY(connection.read(std::span<char>(buffer.data() + used, HEAD_CHUNK)));
        buffer.resize(used + count);
        if (count == 0) {
            ended = true;
            head_length = buffer.size();
            break;
        }
        // The scan comes before the size test: a read that completes the head may also bring body
        // bytes, and those must not count against the header limit. check_head measures the head
        // alone.
        if (auto end = scanner.scan(buffer)) {
            head_length = *end;
            break;
        }
        if (buffer.size() > settings.max_header_bytes)
            return plain_reply(431, "request headers exceed configured limit");
    }
    std::string_view head_bytes = std::string_view(buffer).substr(0, head_length);
    auto checked = check_head(head_bytes, root, settings, ended ? HeadEnd::EndOfData : HeadEnd::BlankLine);
    if (auto* reply = std::get_if<std::string>(&checked))
        return std::move(*reply);
    auto& head = std::get<RequestHead>(checked);
    std::string_view received = std::string_view(buffer).substr(head_length);
    // Bytes beyond the declared length are cut off. With 100 declared and 30 already here, the
    // reader gets those 30 and may take 70 more from the connection.
    received = received.substr(0, size_t(std::min<uint64_t>(received.size(), head.body_length)));
    BoundedBodyReader body(received, connection, head.body_length - received.size());
    return answer_request(std::move(head), body, peer, root, settings);
}

void log_request_failure(TanvoError const& error)
{
    // The line is put together first and written with a single call, then flushed so that it shows
    // at once.
    std::string line = "request failed: " + error.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}
