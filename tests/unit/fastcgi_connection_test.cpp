// One FastCGI connection from fixed record bytes: refusals, management queries, limits,
// aborts, kept-open connections, and the CGI responses of real pages under a temporary root.
#include "service/fastcgi_connection.h"
#include "service/fastcgi_request.h"
#include "service/http_writer.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

using namespace tanvo;
using namespace tanvo::service;
using namespace tanvo::service::testing_support;

namespace {

std::string begin_record(uint16_t id, uint16_t role = 1, uint8_t flags = FASTCGI_KEEP_CONN)
{
    std::string body { char(role >> 8), char(role & 0xff), char(flags), 0, 0, 0, 0, 0 };
    std::string out;
    append_fastcgi_record(out, FastCgiType::BeginRequest, id, body);
    return out;
}

std::string params_record(uint16_t id, std::vector<std::pair<std::string, std::string>> const& pairs)
{
    std::string content;
    for (auto const& [name, value] : pairs)
        append_fastcgi_name_value(content, name, value);
    std::string out;
    append_fastcgi_record(out, FastCgiType::Params, id, content);
    return out;
}

std::string record(FastCgiType type, uint16_t id, std::string_view content = "")
{
    std::string out;
    append_fastcgi_record(out, type, id, content);
    return out;
}

// A whole request: BEGIN, its parameters, the end of PARAMS, the body and the end of STDIN.
std::string request(uint16_t id, std::vector<std::pair<std::string, std::string>> const& pairs,
    std::string_view body = "", uint8_t flags = FASTCGI_KEEP_CONN)
{
    std::string out = begin_record(id, 1, flags) + params_record(id, pairs) + record(FastCgiType::Params, id);
    append_fastcgi_stream(out, FastCgiType::Stdin, id, body);
    return out + record(FastCgiType::Stdin, id);
}

struct Seen {
    uint8_t type;
    uint16_t id;
    std::string content;
};

std::vector<Seen> records_of(std::string const& output)
{
    MemoryByteReader source(output);
    FastCgiRecordReader reader(source);
    std::vector<Seen> seen;
    while (true) {
        auto next = reader.next();
        EXPECT_FALSE(next.is_error());
        if (next.is_error() || !next.value())
            return seen;
        auto const& r = *next.value();
        seen.push_back({ r.header.type, r.header.request_id, std::string(r.content) });
    }
}

std::string end_body(uint32_t app, uint8_t protocol)
{
    return { char(app >> 24), char((app >> 16) & 0xff), char((app >> 8) & 0xff), char(app & 0xff), char(protocol), 0,
        0, 0 };
}

// Every STDOUT record's content of one request, joined.
std::string stdout_of(std::vector<Seen> const& seen, uint16_t id)
{
    std::string out;
    for (auto const& r : seen)
        if (r.type == uint8_t(FastCgiType::Stdout) && r.id == id)
            out += r.content;
    return out;
}

std::string status_line(std::string_view reply) { return std::string(reply.substr(0, reply.find("\r\n"))); }

std::string body_of(std::string_view reply)
{
    size_t end = reply.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(reply.substr(end + 4));
}

class FastCgiConnection : public testing::Test {
protected:
    FastCgiConnection() : m_root(m_folder / "site")
    {
        std::filesystem::create_directories(m_root + "/x");
        std::ofstream(m_root + "/a.rorar") << "var(x = 1)\n'page ' + $x\n";
        std::ofstream(m_root + "/x/index.rorar") << "var(x = 1)\n'in x'\n";
        std::ofstream(m_root + "/big.txt") << std::string(70000, 'b');
        m_options.docroot = m_root;
        m_options.max_children = 0;
    }

    struct Run {
        bool ok;
        std::string error;
        std::string output;
    };

    Run serve(std::string const& input, FastCgiProcessPool const* pool = nullptr)
    {
        MemoryFastCgiStream stream(input);
        auto served = handle_fastcgi_connection_with_config(stream, m_options, pool);
        return { !served.is_error(), served.is_error() ? served.error().text() : "", stream.output() };
    }

    // The CGI reply to one request on its own connection.
    std::string reply(std::vector<std::pair<std::string, std::string>> const& pairs, std::string_view body = "")
    {
        auto run = serve(request(1, pairs, body));
        EXPECT_TRUE(run.ok) << run.error;
        return stdout_of(records_of(run.output), 1);
    }

    TempFolder m_folder;
    std::string m_root;
    FastCgiOptions m_options;
};

TEST_F(FastCgiConnection, NothingSentEndsQuietly)
{
    auto run = serve("");
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.output, "");
}

TEST_F(FastCgiConnection, RefusedBeginsAnswerAndTheConnectionGoesOn)
{
    std::string two_bytes;
    append_fastcgi_record(two_bytes, FastCgiType::BeginRequest, 4, std::string("\0\1", 2));
    auto run = serve(two_bytes + begin_record(5, 2));
    ASSERT_TRUE(run.ok) << run.error;
    auto seen = records_of(run.output);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].type, uint8_t(FastCgiType::Stderr));
    EXPECT_EQ(seen[0].content, "malformed FastCGI begin request");
    EXPECT_EQ(seen[1].content, end_body(1, 0));
    EXPECT_EQ(seen[2].id, 5);
    EXPECT_EQ(seen[2].content, "Tanvo FastCGI only implements the responder role");
    EXPECT_EQ(seen[3].content, end_body(1, 0));
    // 31 content bytes take one padding byte, 48 take none.
    EXPECT_EQ(uint8_t(run.output[6]), 1);
    EXPECT_EQ(uint8_t(run.output[8 + 32 + 16 + 6]), 0);
}

TEST_F(FastCgiConnection, WithoutMultiplexingASecondIdIsRefusedAndTheFirstStillAnswered)
{
    m_options.multiplex = false;
    std::string input = begin_record(1) + begin_record(2) + params_record(1, { { "SCRIPT_NAME", "/a.rorar" } })
        + record(FastCgiType::Params, 1) + record(FastCgiType::Stdin, 1);
    auto run = serve(input);
    ASSERT_TRUE(run.ok) << run.error;
    auto seen = records_of(run.output);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, 2);
    EXPECT_EQ(seen[0].content, "FastCGI request multiplexing is disabled");
    EXPECT_EQ(seen[1].content, end_body(0, 1));
    EXPECT_EQ(status_line(stdout_of(seen, 1)), "Status: 200 OK");
    EXPECT_EQ(body_of(stdout_of(seen, 1)), "page 1");
}

TEST_F(FastCgiConnection, MultiplexedRequestsAnswerInTheOrderTheyComplete)
{
    std::string input = begin_record(1) + begin_record(2) + params_record(1, { { "SCRIPT_NAME", "/a.rorar" } })
        + params_record(2, { { "SCRIPT_NAME", "/x/" } }) + record(FastCgiType::Params, 2)
        + record(FastCgiType::Params, 1) + record(FastCgiType::Stdin, 2) + record(FastCgiType::Stdin, 1);
    auto run = serve(input);
    ASSERT_TRUE(run.ok) << run.error;
    auto seen = records_of(run.output);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().id, 2);
    EXPECT_EQ(body_of(stdout_of(seen, 2)), "in x");
    EXPECT_EQ(body_of(stdout_of(seen, 1)), "page 1");
}

TEST_F(FastCgiConnection, GetValuesAnswersKnownNamesInNameOrder)
{
    std::string query;
    for (auto name : { "FCGI_MPXS_CONNS", "FCGI_MAX_CONNS", "SOMETHING_ELSE" })
        append_fastcgi_name_value(query, name, "");
    auto run = serve(record(FastCgiType::GetValues, 0, query) + record(FastCgiType::GetValues, 3, query));
    ASSERT_TRUE(run.ok) << run.error;
    auto seen = records_of(run.output);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, uint8_t(FastCgiType::GetValuesResult));
    EXPECT_EQ(seen[0].id, 0);
    std::string expected;
    append_fastcgi_name_value(expected, "FCGI_MAX_CONNS", "1");
    append_fastcgi_name_value(expected, "FCGI_MPXS_CONNS", "1");
    EXPECT_EQ(seen[0].content, expected);

    auto unknown = serve(record(FastCgiType::GetValues, 0, std::string("\x05\x00NOPE!", 7)));
    auto none = records_of(unknown.output);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].content, "");
}

TEST_F(FastCgiConnection, PoolCountsAndRecycleCountdown)
{
    m_options.max_requests = 2;
    m_options.max_children = 3;
    auto pool = std::make_shared<FastCgiProcessPool>(3);
    auto permit = FastCgiProcessPool::acquire(pool);
    std::string query;
    for (auto name : { "TANVO_REQUESTS_UNTIL_RECYCLE", "TANVO_ACTIVE_CONNS", "TANVO_IDLE_CHILDREN" })
        append_fastcgi_name_value(query, name, "");
    std::string ask = record(FastCgiType::GetValues, 0, query);
    std::string page = request(1, { { "SCRIPT_NAME", "/a.rorar" } });
    // The connection ends after the second request: the third is never read.
    auto run = serve(ask + page + ask + page + ask + page, pool.get());
    ASSERT_TRUE(run.ok) << run.error;
    std::vector<TextMap> answers;
    size_t ends = 0;
    for (auto const& r : records_of(run.output)) {
        if (r.type == uint8_t(FastCgiType::GetValuesResult))
            answers.push_back(decode_fastcgi_name_values(r.content).value());
        if (r.type == uint8_t(FastCgiType::EndRequest))
            ++ends;
    }
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(ends, 2u);
    EXPECT_EQ(answers[0]["TANVO_REQUESTS_UNTIL_RECYCLE"], "2");
    EXPECT_EQ(answers[1]["TANVO_REQUESTS_UNTIL_RECYCLE"], "1");
    EXPECT_EQ(answers[0]["TANVO_ACTIVE_CONNS"], "1");
    EXPECT_EQ(answers[0]["TANVO_IDLE_CHILDREN"], "2");
}

TEST_F(FastCgiConnection, LongOutputIsSplitIntoLargestRecords)
{
    auto run = serve(request(1, { { "SCRIPT_NAME", "/big.txt" } }));
    ASSERT_TRUE(run.ok) << run.error;
    auto seen = records_of(run.output);
    ASSERT_EQ(seen.size(), 4u);
    std::string reply = seen[0].content + seen[1].content;
    EXPECT_EQ(seen[0].content.size(), 65535u);
    EXPECT_EQ(seen[1].content.size(), reply.size() - 65535);
    EXPECT_EQ(seen[2].type, uint8_t(FastCgiType::Stdout));
    EXPECT_EQ(seen[2].content, "");
    EXPECT_EQ(seen[3].type, uint8_t(FastCgiType::EndRequest));
    EXPECT_EQ(seen[3].content, end_body(0, 0));
    EXPECT_EQ(body_of(reply), std::string(70000, 'b'));
}

// Requests on a kept connection reuse the last one's parameters; each page must see only the
// variables its own request sent, on this connection and on the next.
TEST_F(FastCgiConnection, EachRequestSeesOnlyItsOwnParameters)
{
    std::ofstream(m_root + "/vars.rorar")
        << "var(x = 1)\n"
           "(server_var('A_ONE') == null ? 'none' | server_var('A_ONE')) + '|' + "
           "(server_var('B_TWO') == null ? 'none' | server_var('B_TWO')) + '|' + server_var('QUERY_STRING')\n";
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Pairs pairs;
        char const* body;
    };
    Case const cases[] = {
        { { { "SCRIPT_NAME", "/vars.rorar" }, { "A_ONE", "a1" }, { "B_TWO", "b1" }, { "QUERY_STRING", "q=1" } },
            "a1|b1|q=1" },
        { { { "SCRIPT_NAME", "/vars.rorar" }, { "B_TWO", "b2" } }, "none|b2|" },
        { { { "SCRIPT_NAME", "/vars.rorar" }, { "B_TWO", "b3" }, { "A_ONE", "a3" } }, "a3|b3|" },
        { { { "SCRIPT_NAME", "/vars.rorar" }, { "B_TWO", "" }, { "A_ONE", "a4" } }, "a4||" },
        { { { "SCRIPT_NAME", "/vars.rorar" } }, "none|none|" },
    };
    for (int connection = 0; connection < 2; ++connection) {
        std::string input;
        for (size_t i = 0; i < std::size(cases); ++i)
            input += request(uint16_t(i + 1), cases[i].pairs);
        auto run = serve(input);
        ASSERT_TRUE(run.ok) << run.error;
        auto seen = records_of(run.output);
        for (size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(body_of(stdout_of(seen, uint16_t(i + 1))), cases[i].body) << "connection " << connection << ", request " << i + 1;
    }
}

TEST_F(FastCgiConnection, WithoutKeepConnTheConnectionEndsWithOthersOpen)
{
    std::string input = begin_record(7) + request(1, { { "SCRIPT_NAME", "/a.rorar" } }, "", 0)
        + request(2, { { "SCRIPT_NAME", "/a.rorar" } });
    auto run = serve(input);
    ASSERT_TRUE(run.ok) << run.error;
    auto seen = records_of(run.output);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().type, uint8_t(FastCgiType::EndRequest));
    EXPECT_EQ(stdout_of(seen, 2), "");
}

TEST_F(FastCgiConnection, LimitsAnswerAtOnce)
{
    std::string big(65000, 'h');
    std::string input = begin_record(1) + params_record(1, { { "HTTP_A", big } })
        + params_record(1, { { "HTTP_B", std::string(600, 'h') } }) + record(FastCgiType::Params, 1)
        + record(FastCgiType::Stdin, 1);
    auto run = serve(input);
    ASSERT_TRUE(run.ok) << run.error;
    auto seen = records_of(run.output);
    std::string reply = stdout_of(seen, 1);
    EXPECT_EQ(status_line(reply), "Status: 431 Request Header Fields Too Large");
    EXPECT_EQ(body_of(reply), "request headers exceed configured limit");
    EXPECT_EQ(seen.back().content, end_body(0, 0));
    size_t ends = 0;
    for (auto const& r : seen)
        ends += r.type == uint8_t(FastCgiType::EndRequest);
    EXPECT_EQ(ends, 1u);

    ::setenv("TANVO_MAX_REQUEST_BODY", "10", 1);
    auto body = serve(request(1, { { "SCRIPT_NAME", "/a.rorar" } }, "01234567890"));
    ::unsetenv("TANVO_MAX_REQUEST_BODY");
    std::string body_reply = stdout_of(records_of(body.output), 1);
    EXPECT_EQ(status_line(body_reply), "Status: 413 Payload Too Large");
    EXPECT_EQ(body_of(body_reply), "request body exceeds configured limit of 10 bytes");
}

TEST_F(FastCgiConnection, AbortAnswersWithEndRequestAlone)
{
    m_options.max_requests = 1;
    auto run = serve(begin_record(3) + record(FastCgiType::AbortRequest, 3) + record(FastCgiType::AbortRequest, 9)
        + request(1, { { "SCRIPT_NAME", "/a.rorar" } }));
    ASSERT_TRUE(run.ok) << run.error;
    auto seen = records_of(run.output);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 3);
    EXPECT_EQ(seen[0].content, end_body(0, 0));
}

TEST_F(FastCgiConnection, BrokenStreamsEndWithTheirError)
{
    struct Case {
        std::string input;
        char const* error;
    };
    std::string version_two = record(FastCgiType::GetValues, 0);
    version_two[0] = 2;
    Case const cases[] = {
        { version_two, "unsupported FastCGI version" },
        { begin_record(1) + record(FastCgiType::Params, 1, std::string("\x01\x09N", 3)),
            "malformed FastCGI name/value params" },
        { begin_record(1).substr(0, 12), "FastCGI connection closed inside a record" },
    };
    for (auto const& c : cases) {
        auto run = serve(c.input);
        EXPECT_FALSE(run.ok);
        EXPECT_EQ(run.error, c.error);
        EXPECT_EQ(run.output, "");
    }
}

TEST_F(FastCgiConnection, MethodsRootsAndScriptFiles)
{
    struct Case {
        char const* what;
        std::vector<std::pair<std::string, std::string>> params;
        char const* status;
        std::string body;
    };
    std::string script = m_root + "/x/index.rorar";
    Case const cases[] = {
        { "lower-case delete", { { "REQUEST_METHOD", "delete" } }, "Status: 405 Method Not Allowed",
            "Tanvo 0.1 only implements GET, HEAD, and simple POST in this FastCGI pass" },
        { "script outside the root", { { "DOCUMENT_ROOT", m_root }, { "SCRIPT_FILENAME", "/etc/passwd" } },
            "Status: 403 Forbidden", "SCRIPT_FILENAME escapes document root" },
        { "root of the whole disk", { { "DOCUMENT_ROOT", "/" }, { "SCRIPT_FILENAME", "/etc/passwd" } },
            "Status: 403 Forbidden", "DOCUMENT_ROOT is outside the configured document root" },
        { "root beside the configured one", { { "DOCUMENT_ROOT", m_folder.path() } }, "Status: 403 Forbidden",
            "DOCUMENT_ROOT is outside the configured document root" },
        { "root below the configured one", { { "DOCUMENT_ROOT", m_root + "/x" }, { "SCRIPT_NAME", "/" } },
            "Status: 200 OK", "in x" },
        { "script by its file name", { { "SCRIPT_FILENAME", script } }, "Status: 200 OK", "in x" },
        { "script name and query", { { "SCRIPT_NAME", "/a.rorar" }, { "QUERY_STRING", "x=1" } }, "Status: 200 OK",
            "page 1" },
        { "missing page", { { "SCRIPT_NAME", "/nothing.rorar" } }, "Status: 404 Not Found", "" },
        { "climbing script name", { { "SCRIPT_FILENAME", m_root + "/../secret.rorar" } }, "Status: 403 Forbidden",
            "path traversal is not allowed" },
        { "head", { { "REQUEST_METHOD", "head" }, { "SCRIPT_NAME", "/a.rorar" } }, "Status: 200 OK", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = reply(c.params);
        EXPECT_EQ(status_line(out), c.status);
        if (c.body.empty() && std::string_view(c.status).ends_with("404 Not Found"))
            continue;
        EXPECT_EQ(body_of(out), c.body);
    }
    std::string head = reply({ { "REQUEST_METHOD", "HEAD" }, { "SCRIPT_NAME", "/a.rorar" } });
    EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
}

TEST_F(FastCgiConnection, ParametersBecomeTheRequestRecord)
{
    FastCgiRequestState state;
    state.params = { { "REQUEST_METHOD", "post" }, { "SCRIPT_FILENAME", m_root + "/x/index.rorar" },
        { "QUERY_STRING", "q=1&p=%41" }, { "PATH_INFO", "/x/i%20n" }, { "HTTP_X_THING", "t" },
        { "HTTP_COOKIE", "c=1" }, { "CONTENT_TYPE", "application/x-www-form-urlencoded" }, { "MY_VAR", "mine" },
        { "X-Custom", "no" }, { "SERVER_SOFTWARE", "given" }, { "HTTPS", "ON" }, { "REMOTE_ADDR", "10.1.2.3" },
        { "SERVER_NAME", "site" }, { "SERVER_PORT", "8080" } };
    state.stdin_bytes = "f=2&q=3";
    auto prepared = prepare_fastcgi_request(state, m_root, ServiceSettings {});
    ASSERT_FALSE(prepared.is_error()) << prepared.error().text();
    auto* ready = std::get_if<FastCgiPrepared>(&prepared.value());
    ASSERT_NE(ready, nullptr);
    auto const& request = ready->request;
    EXPECT_EQ(ready->file, m_root + "/x/index.rorar");
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/x/i n");
    EXPECT_EQ(request.query_string, "q=1&p=%41");
    EXPECT_EQ(request.params.at("q").text(), "3");
    EXPECT_EQ(request.params.at("p").text(), "A");
    EXPECT_EQ(request.form_params.at("f").text(), "2");
    EXPECT_EQ(request.headers.at("x-thing"), "t");
    EXPECT_EQ(request.headers.at("content-length"), "7");
    EXPECT_EQ(request.headers.at("host"), "site:8080");
    EXPECT_EQ(request.cookies.at("c"), "1");
    EXPECT_EQ(request.scheme, "https");
    EXPECT_EQ(request.host, "site:8080");
    EXPECT_EQ(request.remote_addr, "10.1.2.3");
    auto const& vars = request.server_vars;
    EXPECT_EQ(vars.at("SCRIPT_NAME"), "/x/index.rorar");
    EXPECT_EQ(vars.at("SCRIPT_FILENAME"), m_root + "/x/index.rorar");
    EXPECT_EQ(vars.at("REQUEST_FILENAME"), m_root + "/x/index.rorar");
    EXPECT_EQ(vars.at("MY_VAR"), "mine");
    EXPECT_EQ(vars.at("SERVER_SOFTWARE"), "given");
    EXPECT_EQ(vars.at("REQUEST_URI"), "/x/i%20n?q=1&p=%41");
    EXPECT_FALSE(vars.contains("X-Custom"));
}

TEST_F(FastCgiConnection, ForwardedSchemeCountsOnlyWithTrustedProxies)
{
    FastCgiRequestState state;
    state.params = { { "SCRIPT_NAME", "/a.rorar" }, { "HTTP_X_FORWARDED_PROTO", "https" }, { "HTTPS", "off" } };
    ServiceSettings settings;
    auto scheme = [&] {
        auto prepared = prepare_fastcgi_request(state, m_root, settings);
        return std::get<FastCgiPrepared>(prepared.value()).request.scheme;
    };
    EXPECT_FALSE(scheme().has_value());
    settings.trust_proxy = true;
    EXPECT_EQ(scheme(), "https");
    state.params["REQUEST_SCHEME"] = "http";
    EXPECT_EQ(scheme(), "http");
}

TEST(FastCgiRequest, HostFromParameters)
{
    EXPECT_EQ(fastcgi_host({ { "HTTP_HOST", "h:1" }, { "SERVER_NAME", "s" } }), "h:1");
    EXPECT_EQ(fastcgi_host({ { "SERVER_NAME", "s" }, { "SERVER_PORT", "8080" } }), "s:8080");
    EXPECT_EQ(fastcgi_host({ { "SERVER_NAME", "s" }, { "SERVER_PORT", "" } }), "s");
    EXPECT_FALSE(fastcgi_host({ { "HTTP_HOST", "" } }).has_value());
}

TEST(FastCgiRequest, CgiResponseLines)
{
    TextMap headers { { "Connection", "keep\r\n-alive" }, { "X-A", "1" }, { "content-type", "text/x" },
        { "Server", "no" } };
    std::vector<std::pair<std::string, std::string>> extra { { "Connection", "close" }, { "X-B", "2" } };
    std::map<std::string, ResponseCookie, std::less<>> cookies;
    ResponseCookie cookie { "v", "/", "d", "E", 60, true, true, "Lax" };
    cookies.emplace("n", cookie);
    std::string out = cgi_response(201, std::nullopt, "text/plain", "body", headers, extra, cookies);
    EXPECT_EQ(out,
        "Status: 201 Created\r\nContent-Type: text/x\r\nContent-Length: 4\r\nServer: Tanvo/0.1\r\n"
        "Connection: keep-alive\r\nX-A: 1\r\nX-B: 2\r\n"
        "Set-Cookie: n=v; Path=/; Domain=d; Expires=E; Max-Age=60; HttpOnly; Secure; SameSite=Lax\r\n\r\nbody");
}

}
