// One HTTP request from fixed bytes: where the head ends, the checks on it, the record built
// from head and body, and the reply.
#include "service/http_request.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tanvo;
using namespace tanvo::service;
using namespace tanvo::service::testing_support;

namespace {

// With no line break in the reply, find gives npos and the whole text comes back, so the "error:
// ..." string made by handle shows in full when a comparison fails.
std::string status_line(std::string_view reply) { return std::string(reply.substr(0, reply.find("\r\n"))); }

// A reply without a blank line gives the same empty string as a reply with an empty body, so an
// expected empty body means little unless the status is checked beside it.
std::string reply_body(std::string_view reply)
{
    size_t end = reply.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(reply.substr(end + 4));
}

class HttpRequest : public testing::Test {
protected:
    // m_root is built from m_folder, so m_folder must stay declared before it: members are
    // initialised in declaration order, whatever the initialiser list says.
    HttpRequest() : m_root(m_folder / "site")
    {
        std::filesystem::create_directories(m_root);
        // Both streams are temporaries that close at their semicolon, so the scripts are complete
        // on disk before a request is handled.
        std::ofstream(m_root + "/index.rorar9") << "var(x = 1)\n'hi'\n";
        std::ofstream(m_root + "/echo.rorar") << "var(x = 1)\n'[' + $x + ']'\n";
    }

    std::string handle(std::string bytes, size_t piece = 8192)
    {
        TrickleReader connection(bytes, piece);
        auto reply = handle_request(connection, m_root, PeerInfo { "127.0.0.1", "5000", false, false });
        // A failed result is turned into text rather than unwrapped, so the caller's comparison
        // fails with the reason in view.
        return reply.is_error() ? "error: " + reply.error().text() : reply.value();
    }

    TempFolder m_folder;
    std::string m_root;
};

}

TEST(HeadScanner, FindsTheEndInNewBytesOnly)
{
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\nbody";
    HeadScanner scanner;
    std::string buffer;
    std::optional<size_t> end;
    // One scanner sees the same buffer grow by a byte at a time. The end is the index just past
    // the blank line: 16 bytes of request line, 9 of Host and 2 of the empty line give 27, so the
    // loop stops before the b of "body" is added.
    for (char c : head) {
        buffer += c;
        end = scanner.scan(buffer);
        if (end)
            break;
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, head.find("body"));

    struct Case {
        std::vector<std::string_view> reads;
        std::optional<size_t> end;
    };
    Case const cases[] = {
        { { "a\n\nb\r\n\r\n" }, 8 },        // a CRLF pair in the same bytes wins
        { { "a\r\n", "\r\nrest" }, 5 },      // split between two reads
        { { "a\n", "\nb" }, 3 },
        { { "a\r\n\r", "x" }, std::nullopt },
        { { "ab", "cd" }, std::nullopt },
    };
    for (auto const& c : cases) {
        // A scanner serves one connection's bytes, so each row gets a new one. found is
        // overwritten at each read and the comparison judges the answer after the last.
        HeadScanner fresh;
        std::string bytes;
        std::optional<size_t> found;
        for (auto piece : c.reads) {
            bytes += piece;
            found = fresh.scan(bytes);
        }
        EXPECT_EQ(found, c.end) << testing::PrintToString(bytes);
    }
}

TEST(HeadChecks, DeclaredBodyLength)
{
    struct Case {
        std::string_view head;
        uint64_t length;
    };
    // A value that can't be read as a length counts as 0 instead of failing: letters, a lone plus,
    // a minus sign or a number too large for 64 bits. Blanks and a leading plus are accepted, a
    // repeated header takes its last value (1 then 3 gives 3), and lines after the blank line
    // don't count.
    Case const cases[] = {
        { "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 12 },
        { "POST / HTTP/1.1\r\ncontent-length:  +7 \r\n\r\n", 7 },
        { "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 3\r\n\r\n", 3 },
        { "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 0 },
        { "POST / HTTP/1.1\r\nContent-Length: +\r\n\r\n", 0 },
        { "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0 },
        { "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0 },
        { "Content-Length: 5\r\n\r\n", 0 },  // the request line is never a header
        { "POST / HTTP/1.1\r\n\r\nContent-Length: 5\r\n", 0 },
        { "POST / HTTP/1.1\nContent-Length: 4\n\n", 4 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(declared_body_length(c.head), c.length) << testing::PrintToString(c.head);
}

TEST_F(HttpRequest, RecordFromHeadAndBody)
{
    ServiceSettings settings;
    auto checked = check_head("POST /echo.rorar?a=1&b=2 HTTP/1.1\r\nHost: example.test\r\nCookie: c=3\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\n",
        m_root, settings);
    // check_head answers with one of several types, and std::get on the wrong one throws, so the
    // test stops here if the head was refused.
    ASSERT_TRUE(std::holds_alternative<RequestHead>(checked));
    auto const& head = std::get<RequestHead>(checked);
    EXPECT_EQ(head.resolved, m_root + "/echo.rorar");
    EXPECT_EQ(head.body_length, 7u);
    // These 7 bytes match the declared Content-Length. The body repeats b from the query: params
    // ends up with the body's value, its plus decoded to a space, while query_params keeps the 2
    // from the URL.
    MemoryByteReader body("b=x+y&z");
    auto built = build_request(head, body, PeerInfo { "10.0.0.9", "4000", false, false }, m_root, settings);
    ASSERT_FALSE(built.is_error()) << built.error().text();
    auto const& record = built.value();
    EXPECT_EQ(record.method, "POST");
    EXPECT_EQ(record.path, "/echo.rorar");
    EXPECT_EQ(record.query_string, "a=1&b=2");
    EXPECT_EQ(record.body, "b=x+y&z");
    EXPECT_EQ(record.params.at("a").text(), "1");
    EXPECT_EQ(record.params.at("b").text(), "x y");
    EXPECT_EQ(record.query_params.at("b").text(), "2");
    EXPECT_EQ(record.cookies.at("c"), "3");
    EXPECT_EQ(record.host, "example.test");
    EXPECT_EQ(record.remote_addr, "10.0.0.9");
    EXPECT_EQ(record.client_ip, "10.0.0.9");
    EXPECT_EQ(record.scheme, "http");
    EXPECT_EQ(record.server_vars.at("REQUEST_METHOD"), "POST");
    EXPECT_EQ(record.server_vars.at("CONTENT_LENGTH"), "7");
}

TEST_F(HttpRequest, RepliesByBytes)
{
    struct Case {
        std::string bytes;
        std::string_view status;
        std::string body;
    };
    // 70000 bytes of header value go over the head limit. Another row sends as many without a line
    // end, so the refusal can't wait for the end of the head.
    std::string const big_head = "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
    // The PUT row expects 413 rather than 405, so the size check comes before the method check.
    // Its 20000000 bytes are declared but not sent: the header alone must cause the refusal.
    Case const cases[] = {
        { "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "hi" },
        { "GET /echo.rorar\r\n\r\n", "HTTP/1.1 200 OK", "[1]" },
        { "HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "" },
        { "GET / HTTP/1.1\r\nHost: x", "HTTP/1.1 200 OK", "hi" },
        // Ended by the peer: no declared length, so no 413 either.
        { "POST / HTTP/1.1\r\nContent-Length: 20000000", "HTTP/1.1 200 OK", "hi" },
        { "", "HTTP/1.1 400 Bad Request", "empty request" },
        { "GET\r\n\r\n", "HTTP/1.1 400 Bad Request", "bad request line" },
        { "get / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
            "Tanvo 0.1 only implements GET, HEAD, and simple POST in this service pass" },
        { "PUT / HTTP/1.1\r\nContent-Length: 20000000\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
            "request body exceeds configured limit of 10485760 bytes" },
        { big_head, "HTTP/1.1 431 Request Header Fields Too Large", "request headers exceed configured limit" },
        { "GET " + std::string(70000, 'a'), "HTTP/1.1 431 Request Header Fields Too Large",
            "request headers exceed configured limit" },
        { "GET /a/../b HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "path traversal is not allowed" },
        { "GET /none.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found",
            "failed to read `" + m_root + "/none.txt`: No such file or directory" },
        { "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 5\r\n\r\nxxxxx",
            "HTTP/1.1 400 Bad Request", "" },
    };
    for (auto const& c : cases) {
        // The same bytes go through in large pieces and one at a time, because the reply must not
        // depend on where reads happen to split.
        for (size_t piece : { size_t(8192), size_t(1) }) {
            std::string reply = handle(c.bytes, piece);
            EXPECT_EQ(status_line(reply), c.status) << testing::PrintToString(c.bytes.substr(0, 80)) << piece;
            // An empty expected body is compared only for a 200, where HEAD must send nothing. For
            // the multipart row it means that the error text is left open.
            if (!c.body.empty() || c.status == "HTTP/1.1 200 OK") {
                EXPECT_EQ(reply_body(reply), c.body) << testing::PrintToString(c.bytes.substr(0, 80)) << piece;
            }
        }
    }
}

TEST_F(HttpRequest, HeadRequestSaysZeroLength)
{
    std::string reply = handle("HEAD / HTTP/1.1\r\n\r\n");
    // The line breaks on both sides pin a whole header line, so a length such as 05 or 01 can't
    // match. Ending on the blank line shows that no body follows, though GET on this path sends
    // "hi".
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << reply;
}
