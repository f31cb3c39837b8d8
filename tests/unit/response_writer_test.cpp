// The response record, the cookie builder and the HTTP reply bytes.
#include "runtime/web/context.h"
#include "service/http_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tanvo;
using namespace tanvo::service;

namespace {

EvaluatedArg keyword(char const* name, Value value) { return { std::move(value), std::string(name) }; }

// Runs arguments through both steps, from argument list to cookie record to header line, under the
// fixed name "n".
std::string cookie_line(std::vector<EvaluatedArg> const& args, std::string_view value = "v")
{
    return set_cookie_line("n", response_cookie_from_args(value, args));
}

// Builds a record without going through the argument step, so no attribute is set unless a test
// sets it.
ResponseCookie cookie_of(std::string value)
{
    ResponseCookie cookie;
    cookie.value = std::move(value);
    return cookie;
}

// The timestamp counts seconds since 1970 in UTC: 1792567680 is 20747 full days and 26880 seconds,
// which is 07:28:00 in the expected cookie line.
Value date_at(int64_t timestamp)
{
    DateValue date;
    date.timestamp = timestamp;
    return Value::date(date);
}

}

// Content-Length, Connection and Server come from the writer, so the record's own entries for them
// are dropped whatever their case. CR and LF are cut out of header values, so "1\r\nInjected: yes"
// stays on one line. The header map and the cookies come out in name order, while the extra
// headers keep their own order and may repeat a name.
TEST(ResponseWriter, FullReplyByteForByte)
{
    ResponseContext response;
    response.status = 201;
    response.headers = { { "X-B", "2" }, { "content-TYPE", "text/plain" }, { "Server", "evil" },
        { "Connection", "keep-alive" }, { "CONTENT-LENGTH", "99" }, { "X-A", "1\r\nInjected: yes" } };
    response.extra_headers = { { "Link", "<a>" }, { "Link", "<b>" }, { "Content-Type", "x/y" }, { "server", "no" } };
    auto b = cookie_of("2");
    auto a = cookie_of("1\n");
    a.path = "/";
    response.cookies = { { "b", b }, { "a", a } };
    EXPECT_EQ(http_response(response, "text/html", "body"),
        "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n"
        "Server: Tanvo/0.1\r\nX-A: 1Injected: yes\r\nX-B: 2\r\nLink: <a>\r\nLink: <b>\r\nContent-Type: x/y\r\n"
        "Set-Cookie: a=1%0A; Path=/\r\nSet-Cookie: b=2\r\n\r\nbody");

    // An untouched record means status 200 and the caller's content type. The length is written
    // even when it is zero.
    ResponseContext empty;
    EXPECT_EQ(http_response(empty, "text/html; charset=utf-8", ""),
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n"
        "Server: Tanvo/0.1\r\n\r\n");

    // The record's own body wins over the rendered page.
    ResponseContext raw;
    // The explicit size keeps the zero byte and the x after it. Content-Length must then be 5, so
    // neither the length of "page" nor a count that stops at the zero byte passes.
    raw.body = std::string("raw\0x", 5);
    EXPECT_TRUE(http_response(raw, "a/b", "page").ends_with("Content-Length: 5\r\nConnection: close\r\nServer: Tanvo/0.1\r\n\r\n" + std::string("raw\0x", 5)));
}

// A custom message wins only if something is left once CR and LF are removed: "\r\n\r" becomes
// empty and falls back to "Not Found". A status without a known phrase, such as 299, gives an
// empty reason.
TEST(ResponseWriter, ReasonPhrases)
{
    struct Case {
        uint16_t status;
        std::optional<std::string> message;
        std::string reason;
    };
    Case const cases[] = {
        { 200, std::nullopt, "OK" },
        { 301, std::nullopt, "Moved Permanently" },
        { 408, std::nullopt, "Request Timeout" },
        { 500, std::nullopt, "Internal Server Error" },
        { 503, std::nullopt, "Service Unavailable" },
        { 431, std::nullopt, "Request Header Fields Too Large" },
        { 299, std::nullopt, "" },
        { 404, "Gone Fishing", "Gone Fishing" },
        { 404, "\r\n\r", "Not Found" },
        { 200, "A\r\nB", "AB" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(response_reason(c.status, c.message), c.reason) << c.status;

    // The record's own message table keeps its older phrases for scripts.
    ResponseContext response;
    // Unlike response_reason, this table answers "OK" for a status it does not know, such as 418,
    // and returns a message that was set to empty text as it is.
    EXPECT_EQ(response_status_message(response), "OK");
    response.status = 418;
    EXPECT_EQ(response_status_message(response), "OK");
    response.status = 500;
    EXPECT_EQ(response_status_message(response), "Internal Server Error");
    response.status_message = "";
    EXPECT_EQ(response_status_message(response), "");
}

TEST(ResponseWriter, CookieLines)
{
    // A maxage number is in seconds and goes out unchanged, unlike a number given for expires in
    // the cases below.
    auto full = cookie_line({ keyword("path", Value::string("/")), keyword("domain", Value::string("d")),
        keyword("expires", Value::string("E")), keyword("maxage", Value::small_integer(60)),
        keyword("httponly", Value::boolean(true)), keyword("secure", Value::boolean(true)),
        keyword("samesite", Value::string("Lax")) });
    EXPECT_EQ(full, "Set-Cookie: n=v; Path=/; Domain=d; Expires=E; Max-Age=60; HttpOnly; Secure; SameSite=Lax\r\n");

    struct Case {
        std::vector<EvaluatedArg> args;
        std::string line;
    };
    // A number for expires counts minutes and turns into Max-Age, so 30 gives 1800. Text, booleans
    // and dates become an Expires attribute, and null leaves it out. The later "maxage" text is
    // not a number and clears the 10 set before it. Arguments without a keyword or with an unknown
    // one are ignored. Semicolons and line ends are removed from the path, so it cannot start
    // another attribute.
    Case const cases[] = {
        { {}, "Set-Cookie: n=v\r\n" },
        { { keyword("expires", Value::small_integer(30)) }, "Set-Cookie: n=v; Max-Age=1800\r\n" },
        { { keyword("expiration", Value::small_integer(-1)) }, "Set-Cookie: n=v; Max-Age=-60\r\n" },
        { { keyword("expires", Value::string("Thu, 01 Jan 1970 00:00:00 GMT")) },
            "Set-Cookie: n=v; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n" },
        { { keyword("expires", Value::boolean(true)) }, "Set-Cookie: n=v; Expires=true\r\n" },
        { { keyword("expires", Value::null()) }, "Set-Cookie: n=v\r\n" },
        { { keyword("expires", date_at(1792567680)) },
            "Set-Cookie: n=v; Expires=Wed, 21 Oct 2026 07:28:00 GMT\r\n" },
        { { keyword("max_age", Value::small_integer(10)), keyword("maxage", Value::string("abc")) }, "Set-Cookie: n=v\r\n" },
        { { { Value::string("/x"), std::nullopt } }, "Set-Cookie: n=v\r\n" },
        { { keyword("path", Value::string("/a;Domain=evil\r\n")) }, "Set-Cookie: n=v; Path=/aDomain=evil\r\n" },
        { { keyword("unknown", Value::string("x")), keyword("http_only", Value::small_integer(1)) },
            "Set-Cookie: n=v; HttpOnly\r\n" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(cookie_line(c.args), c.line) << c.line;

    EXPECT_EQ(cookie_line({}, "a;b"), "Set-Cookie: n=a%3Bb\r\n");
    // A plus must be escaped because parse_cookies reads a bare one as a space. Non-ASCII text is
    // escaped byte by byte, while the equals sign and the slash pass through.
    EXPECT_EQ(cookie_line({}, "x y\"%+,\\\xC3\xA9=/"), "Set-Cookie: n=x%20y%22%25%2B%2C%5C%C3%A9=/\r\n");
    // Values are escaped, but a name with a space, a line end or no characters is refused, and the
    // result is empty text instead of a line.
    EXPECT_EQ(set_cookie_line("bad name", cookie_of("v")), "");
    EXPECT_EQ(set_cookie_line("a\r\nb", cookie_of("v")), "");
    EXPECT_EQ(set_cookie_line("", cookie_of("v")), "");
}

// Lookup ignores case in both collections. The map wins although the extra header was there first,
// and an unknown name gives no value, not empty text.
TEST(ResponseWriter, HeaderLookupSearchesHeadersFirst)
{
    ResponseContext response;
    response.extra_headers = { { "content-type", "extra" } };
    EXPECT_EQ(response_header_lookup_context(response, "CONTENT-type"), "extra");
    response.headers["Content-Type"] = "single";
    EXPECT_EQ(response_header_lookup_context(response, "content-type"), "single");
    EXPECT_EQ(response_header_lookup_context(response, "x"), std::nullopt);
}
