/*
 * Tests the curl client in layers, without needing a server: URL parsing, response and chunk
 * decoding, building the request text, reading options, and finally the curl object as scripts see
 * it. Options flow from script values or object fields into a CurlRequestOptions record, which
 * check_request_text vets and build_http_request turns into bytes. Many tests are tables of an
 * input and an expected string, with failures written as "error: " and the message so that both
 * outcomes fit one column.
 */
#include "eval_test_support.h"
#include "runtime/state.h"
#include "runtime/transfer/curl.h"
#include "runtime/transfer/http_client.h"
#include "value_items.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tanvo {

namespace {

using namespace transfer;

using testing_support::eval_text;
using Case = testing_support::EvalCase;

// The rows share one Runtime and run in order; the source is printed with a mismatch to identify
// its row.
void run_cases(std::span<Case const> cases)
{
    Runtime rt;
    for (auto const& c : cases)
        EXPECT_EQ(eval_text(rt, c.source), c.expected) << c.source;
}

// Flattens the parsed parts into one line, so that a single comparison covers them. The userinfo
// is added when present, which keeps an absent login distinct from an empty one.
std::string url_text(std::string_view url)
{
    auto parsed = parse_http_url(url);
    if (parsed.is_error())
        return "error: " + std::string(parsed.error().message());
    auto const& p = parsed.value();
    std::string text = fmt::format("{} {} {} {}", p.scheme, p.host, p.port, p.path);
    if (p.userinfo)
        text += " userinfo=" + *p.userinfo;
    return text;
}

EvaluatedArg named(std::string name, Value value) { return EvaluatedArg { std::move(value), std::move(name) }; }

}

TEST(CurlUrl, ParsesSchemeHostPortAndPath)
{
    // The scheme is lowered but the host keeps its case, and the port falls back to 80 or 443. A
    // port that cannot be read stays in the host: "h:99999" with port 80. The userinfo runs to the
    // last @ and is percent-decoded, where a plus sign and a broken escape such as %zz stay as
    // written. Brackets around an IPv6 address remain part of the host.
    constexpr Case cases[] = {
        { "HTTP://H", "http H 80 /" },
        { "https://h", "https h 443 /" },
        { "http://h:8080", "http h 8080 /" },
        { "http://h:", "http h: 80 /" },
        { "http://h:99999/", "http h:99999 80 /" },
        { "http://h:+81/", "http h 81 /" },
        { "http://h?x=1", "http h?x=1 80 /" },
        { "http://h/a?x#y", "http h 80 /a?x#y" },
        { "http://u:p@h:81/", "http h 81 / userinfo=u:p" },
        { "http://a%40b:p%3Aq+r%zz@h/", "http h 80 / userinfo=a@b:p:q+r%zz" },
        { "http://u@h@g/", "http g 80 / userinfo=u@h" },
        { "http://[::1]:81/x", "http [::1] 81 /x" },
        { "http://:8080/", "error: curl URL host is empty" },
        { "ftp://h/", "error: unsupported URL scheme `ftp`" },
        { "://h/", "error: unsupported URL scheme ``" },
        { "h/x", "error: curl URL must include http:// or https://" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(url_text(c.source), c.expected) << c.source;
}

TEST(CurlUrl, AbsolutizesLocations)
{
    struct Row {
        std::string_view base, location, expected;
    };
    // A location that is not a full URL is joined to the base, and the result spells out the port.
    // A relative one replaces what follows the last slash of the path, so "c" against /a/b gives
    // /a/c. Dot segments are kept as they are, and the test for a full URL is case-sensitive.
    constexpr Row rows[] = {
        { "https://h/a/b", "/login", "https://h:443/login" },
        { "http://h/a/b", "c", "http://h:80/a/c" },
        { "http://h/b", "c", "http://h:80/c" },
        { "http://h//x/y/z", "q", "http://h:80/x/y/q" },
        { "http://h/a/b", "?q=1", "http://h:80/a/?q=1" },
        { "http://h/a/b", "../up", "http://h:80/a/../up" },
        { "http://h/a", "https://other/x", "https://other/x" },
        { "http://h/a", "HTTP://other/x", "http://h:80/HTTP://other/x" },
    };
    for (auto const& row : rows) {
        auto base = parse_http_url(row.base);
        ASSERT_FALSE(base.is_error());
        EXPECT_EQ(absolutize_url(base.value(), row.location), row.expected) << row.base << " + " << row.location;
    }
}

TEST(CurlChunks, DecodesInOnePass)
{
    // Sizes are hex, so A means ten bytes; blanks around them and extensions after a semicolon are
    // dropped. Input that ends right after a chunk is accepted without the closing zero chunk. The
    // 17-digit size is 2^64 and does not parse, while sixteen f digits do parse and must then be
    // found longer than the data without the sum wrapping round.
    constexpr Case cases[] = {
        { "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n", "hello world" },
        { "5\r\nhello\r\n", "hello" },
        { " A \r\n0123456789\r\n0\r\ntrailer: x\r\n\r\n", "0123456789" },
        { "+3\r\nabc\r\n0\r\n\r\n", "abc" },
        { "3\r\nabcXY0\r\n\r\n", "abc" },  // the two bytes after the data are skipped unread
        { "", "" },
        { "5\r\nhel", "error: truncated chunked response" },
        { "zz\r\n", "error: invalid chunk size" },
        { "\r\n", "error: invalid chunk size" },
        { "-1\r\n", "error: invalid chunk size" },
        { "10000000000000000\r\n", "error: invalid chunk size" },
        { "5", "error: invalid chunked response" },
        { "5\r\nhello\r\nx", "error: invalid chunked response" },
        { "ffffffffffffffff\r\nab", "error: truncated chunked response" },
    };
    for (auto const& c : cases) {
        // Decoding works in place, so the body needs its own writable copy; the Result carries
        // nothing but a possible error.
        std::string body(c.source);
        auto done = decode_http_chunked_body(body);
        std::string got = done.is_error() ? "error: " + std::string(done.error().message()) : body;
        // PrintToString shows the CR and LF characters escaped, which keeps the failure message on
        // one line.
        EXPECT_EQ(got, c.expected) << testing::PrintToString(c.source);
    }
}

TEST(CurlResponse, SplitsStatusHeadersAndBody)
{
    auto ok = parse_http_response(std::string("HTTP/1.1 204 No Content\r\n\r\n"));
    ASSERT_FALSE(ok.is_error());
    EXPECT_EQ(ok.value().status, 204);
    // The header bytes stop before the blank line.
    EXPECT_EQ(ok.value().header_bytes, "HTTP/1.1 204 No Content");
    EXPECT_TRUE(ok.value().headers.empty());
    EXPECT_EQ(ok.value().body, "");

    // Repeated headers with the same spelling are joined with a comma, but X-A and x-a stay
    // separate keys. The line without a colon is skipped, which leaves three headers. Chunked is
    // recognised in mixed case and at the end of a list, so the body arrives decoded.
    auto merged = parse_http_response(std::string(
        "HTTP/1.0   302\r\nX-A: 1\r\nno colon here\r\nX-A:\t2 \r\nx-a: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
        "2\r\nok\r\n0\r\n\r\n"));
    ASSERT_FALSE(merged.is_error());
    auto const& response = merged.value();
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.headers.at("X-A"), "1, 2");
    EXPECT_EQ(response.headers.at("x-a"), "3");
    EXPECT_EQ(response.headers.size(), 3u);
    EXPECT_EQ(response.body, "ok");

    struct Row {
        std::string_view raw;
        std::string_view expected;
    };
    // The status is the second word of the first line, and it becomes 0 when absent, not a number
    // or too large; the first word is not checked. The no-break space row splits its literal
    // because the hex escape would otherwise swallow the digits of 200.
    constexpr Row rows[] = {
        { "HTTP/1.1 abc\r\n\r\n", "0" },
        { "HTTP/1.1\r\n\r\n", "0" },
        { "HTTP/1.1 70000 Big\r\n\r\n", "0" },
        { "x +201\r\n\r\n", "201" },
        { "HTTP/1.1\xC2\xA0" "200 OK\r\n\r\n", "200" },  // a no-break space splits too
        { "\r\n\r\nbody", "error: curl response status line is missing" },
        { "HTTP/1.1 200 OK\r\n", "error: curl response did not contain HTTP headers" },
        { "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "error: invalid chunk size" },
    };
    for (auto const& row : rows) {
        auto parsed = parse_http_response(std::string(row.raw));
        std::string got = parsed.is_error() ? "error: " + std::string(parsed.error().message())
                                            : std::to_string(parsed.value().status);
        EXPECT_EQ(got, row.expected) << testing::PrintToString(row.raw);
    }
}

TEST(CurlRequest, BuildsOneBuffer)
{
    auto url = parse_http_url("http://h:8080/p?q=1").release_value();
    CurlRequestOptions options;
    // With default options no Content-Length is written; the third argument states whether the
    // request still goes to the origin the credentials belong to.
    EXPECT_EQ(build_http_request(url, options, true),
        "GET /p?q=1 HTTP/1.1\r\nHost: h\r\nUser-Agent: Tanvo/0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n");

    // The method is raised to upper case in the request line, as the check for "POST" below shows.
    options.method = "post";
    options.headers = { "X-A: 1", "Cookie: c=1" };
    options.content_type = "text/plain";
    options.userpwd = "u:";
    std::string post = build_http_request(url, options, true);
    EXPECT_NE(post.find("POST /p?q=1 HTTP/1.1\r\n"), std::string::npos);
    // "dTo=" is the Base64 form of "u:", a login with an empty password. A POST without a body
    // still announces a length of 0.
    EXPECT_NE(post.find("X-A: 1\r\nCookie: c=1\r\nContent-Type: text/plain\r\nAuthorization: Basic dTo=\r\n"
                        "Content-Length: 0\r\n\r\n"),
        std::string::npos)
        << post;

    // Another origin hears neither the credentials nor the script's own credential lines.
    std::string away = build_http_request(url, options, false);
    EXPECT_EQ(away.find("Cookie"), std::string::npos);
    EXPECT_EQ(away.find("Authorization"), std::string::npos);
    EXPECT_NE(away.find("X-A: 1"), std::string::npos);

    options.method = "PUT";
    // Without a body a PUT gets no length line, unlike the POST above.
    EXPECT_EQ(build_http_request(url, options, true).find("Content-Length"), std::string::npos);

    // Credentials written in the URL are sent as a login, never in the Host line; the options'
    // own credentials win over them.
    auto with_login = parse_http_url("http://ann:s%40cret@h/").release_value();
    CurlRequestOptions plain;
    std::string login = build_http_request(with_login, plain, true);
    EXPECT_NE(login.find("Host: h\r\n"), std::string::npos) << login;
    // The Base64 text decodes to "ann:s@cret", so %40 was decoded before the login was encoded.
    EXPECT_NE(login.find("Authorization: Basic YW5uOnNAY3JldA==\r\n"), std::string::npos) << login;
    EXPECT_EQ(login.find("cret"), std::string::npos) << login;
    plain.userpwd = "u:";
    EXPECT_NE(build_http_request(with_login, plain, true).find("Authorization: Basic dTo=\r\n"), std::string::npos);
    // The method is still PUT here, so a body brings a Content-Length whatever the method. "a=1"
    // counts three bytes and follows the blank line directly.
    options.post_fields = "a=1";
    EXPECT_TRUE(build_http_request(url, options, true).ends_with("Content-Length: 3\r\n\r\na=1"));
}

TEST(CurlRequest, RefusesLineBreaksAndBlanksBeforeConnecting)
{
    struct Row {
        std::string_view url, method, header, content_type, expected;
    };
    // Line breaks are looked for before blanks: the URL that holds both CR LF and a space must
    // report the line break.
    constexpr std::string_view BREAK = "curl request header contains a line break";
    constexpr std::string_view BLANK = "curl URL contains a blank or control character";
    // An empty expected text means the request is accepted; empty header and content type columns
    // leave those options unset.
    constexpr Row rows[] = {
        { "http://h/x", "GET", "X-A: 1", "", "" },
        { "http://h/x", "GET", "X-A: 1\r\nX-B: 2", "", BREAK },
        { "http://h/x", "GET", "X-A: 1\n", "", BREAK },
        { "http://h/x", "GET\r\nX: y", "", "", BREAK },
        { "http://h/x", "GET", "", "text/plain\r\nX: y", BREAK },
        { "http://h/x\r\nX: y", "GET", "", "", BREAK },
        { "http://h\n/x", "GET", "", "", BREAK },
        { "http://h/x y", "GET", "", "", BLANK },
        { "http://h/x\t", "GET", "", "", BLANK },
        { "http://h h/", "GET", "", "", BLANK },
        { "http://h/\x7f", "GET", "", "", BLANK },
    };
    for (auto const& row : rows) {
        // Parsing lets these URLs through, so the refusal has to come from check_request_text.
        auto url = parse_http_url(row.url).release_value();
        CurlRequestOptions options;
        options.method = row.method;
        if (!row.header.empty())
            options.headers.emplace_back(row.header);
        if (!row.content_type.empty())
            options.content_type = std::string(row.content_type);
        auto checked = check_request_text(url, options);
        std::string got = checked.is_error() ? std::string(checked.error().message()) : "";
        EXPECT_EQ(got, row.expected) << testing::PrintToString(row.url) << " " << testing::PrintToString(row.header);
    }
    // The length of 6 keeps the trailing zero byte in the header, which must be refused like a
    // line break.
    std::string nul("X-A: \0", 6);
    CurlRequestOptions options;
    options.headers = { nul };
    EXPECT_TRUE(check_request_text(parse_http_url("http://h/").release_value(), options).is_error());
}

TEST(CurlOptions, NormalisesKeys)
{
    // Outer blanks go first, then repeated CURLOPT_ prefixes in upper case, then repeated ones in
    // lower case. Upper case is not tried again, so curlopt_CURLOPT_x ends as "curloptx", and a
    // mixed-case prefix is not removed at all. What remains is lowered and loses its hyphens,
    // underscores and blanks.
    constexpr Case cases[] = {
        { "CURLOPT_FOLLOWLOCATION", "followlocation" },
        { "followLocation", "followlocation" },
        { "-FOLLOW_LOCATION", "followlocation" },
        { " CURLOPT_CURLOPT_followlocation ", "followlocation" },
        { "curlopt_curlopt_Timeout_MS", "timeoutms" },
        { "CURLOPT_curlopt_x", "x" },
        { "curlopt_CURLOPT_x", "curloptx" },
        { "CurlOpt_FollowLocation", "curloptfollowlocation" },
        { "--ssl verify\tpeer", "sslverifypeer" },
        { "ÄBC", "äbc" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_curl_option_key(c.source), c.expected) << c.source;
}

TEST(CurlOptions, HeaderLinesFromValues)
{
    // The brackets make the borders of the lines visible, so a stray blank or an empty line would
    // show.
    auto lines = [](Value const& value) {
        std::string joined;
        for (auto const& line : headers_value_to_lines(value))
            joined += "[" + line + "]";
        return joined;
    };
    // Text is split at line breaks, then trimmed, and empty lines are dropped.
    EXPECT_EQ(lines(Value::string("X-A: 1\r\n\r\n X-B: 2 ")), "[X-A: 1][X-B: 2]");
    EXPECT_EQ(lines(Value::null()), "");
    // Map entries come out in key order, not in the order they were written.
    EXPECT_EQ(lines(Value::map({ { "X-B", Value::small_integer(2) }, { "X-A", Value::small_integer(1) } })),
        "[X-A: 1][X-B: 2]");
    // A pair becomes one "name: value" line, while a string in the array may hold several lines.
    EXPECT_EQ(lines(Value::array({ pair_value(Value::string("K"), Value::string("v")), Value::string("A: 1\nB: 2") })),
        "[K: v][A: 1][B: 2]");
}

TEST(CurlOptions, IncludeUrlRecord)
{
    std::vector<EvaluatedArg> args = { named("timeout", Value::small_integer(2)),
        named("content_type", Value::string("")) };
    auto options = options_from_args(args);
    // The timeout is given in seconds and stored in milliseconds. A negative one becomes 0, and
    // text that is no number leaves the default of 30000.
    EXPECT_EQ(options.timeout_ms, 2000u);
    // An empty content type is still a given one, distinct from an option that was not passed.
    ASSERT_TRUE(options.content_type.has_value());
    EXPECT_EQ(*options.content_type, "");
    EXPECT_EQ(options_from_args(std::vector { named("timeout", Value::small_integer(-4)) }).timeout_ms, 0u);
    EXPECT_EQ(options_from_args(std::vector { named("timeout", Value::string("x")) }).timeout_ms, 30000u);

    CurlRequestOptions record;
    // An array counts as a list of options through its pairs; the bare string at the end is passed
    // over without an error.
    auto pairs = Value::array({ pair_value(Value::string("followlocation"), Value::boolean(true)),
        pair_value(Value::string("timeout"), Value::small_integer(2)), Value::string("ignored") });
    ASSERT_FALSE(apply_curl_options_value(record, pairs).is_error());
    EXPECT_TRUE(record.follow_location);
    EXPECT_EQ(record.timeout_ms, 2000u);
    ASSERT_FALSE(apply_curl_options_value(record, Value::string("timeout")).is_error());

    // The option record holds no URL, so "url" is refused here although the object's own set
    // method accepts it.
    auto refused = apply_curl_options_value(record, Value::map({ { "url", Value::string("http://x/") } }));
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(), "unsupported curl option `url`");

    // The unknown key stands in the middle on purpose of order: the pair before it takes effect,
    // and the post pair after it is not reached.
    auto partly = Value::array({ pair_value(Value::string("customrequest"), Value::string("put")),
        pair_value(Value::string("bogus"), Value::boolean(true)),
        pair_value(Value::string("post"), Value::boolean(true)) });
    EXPECT_TRUE(apply_curl_options_value(record, partly).is_error());
    EXPECT_EQ(record.method, "put");  // pairs before the error stay applied

    // This is 2^64, one more than 64 bits can hold, and it is read as 0.
    ASSERT_FALSE(apply_curl_option_pair(record, "timeoutms", Value::string("18446744073709551616")).is_error());
    EXPECT_EQ(record.timeout_ms, 0u);
    // The largest 64-bit number of seconds would overflow when multiplied by 1000, so the result
    // stops at the maximum instead of wrapping.
    ASSERT_FALSE(apply_curl_option_pair(record, "timeout", Value::string("18446744073709551615")).is_error());
    EXPECT_EQ(record.timeout_ms, UINT64_MAX);
}

TEST(CurlOptions, QueryStrings)
{
    auto map = Value::map({ { "a", Value::small_integer(1) }, { "b", Value::string("x y") } });
    // A blank is written as %20, not as a plus sign.
    EXPECT_EQ(query_string_from_value(map), "a=1&b=x%20y");
    // Items without a name get their position as the name, counted from 1.
    EXPECT_EQ(query_string_from_value(Value::array({ Value::string("red"), Value::string("blue") })), "1=red&2=blue");
    // Bytes are escaped one by one, so FF becomes %FF without having to be valid text.
    EXPECT_EQ(query_string_from_value(Value::array({ pair_value(Value::string("k y"), Value::bytes("\xff")) })),
        "k%20y=%FF");
    // A string is taken as a finished query and is not escaped again.
    EXPECT_EQ(query_string_from_value(Value::string("q=1&r")), "q=1&r");
    EXPECT_EQ(query_string_from_value(Value::null()), "");

    std::vector<EvaluatedArg> args = { named("getparams", map) };
    EXPECT_EQ(append_include_url_get_params("http://h/p", args), "http://h/p?a=1&b=x%20y");
    // The parameters are joined with & when the URL has a query already, and with a question mark
    // otherwise.
    EXPECT_EQ(append_include_url_get_params("http://h/p?z=0", args), "http://h/p?z=0&a=1&b=x%20y");
    // With no parameters the URL stays unchanged, without a dangling question mark.
    std::vector<EvaluatedArg> empty = { named("get_params", Value::map()) };
    EXPECT_EQ(append_include_url_get_params("http://h/p", empty), "http://h/p");
}

TEST(CurlObject, FieldsAndSettings)
{
    // The rendering lists fields by name and shows the user but not the password, as in
    // "userpwd=u:"; a password without a user name is dropped. Calling set without a value turns
    // the option on. Timeouts show in milliseconds, so 5 seconds read 5000 while timeoutms takes 5
    // as it is. Post fields switch the method to POST, a later customrequest overrides that, and
    // reset keeps the URL alone.
    constexpr Case cases[] = {
        { "curl('http://h/x', -username='u', -password='p')",
            "followLocation=false, headers=, method=GET, sslVerifyPeer=true, timeout=30000, url=http://h/x, userpwd=u:" },
        { "curl", "followLocation=false, headers=, method=GET, sslVerifyPeer=true, timeout=30000, url=" },
        { "curl->asstring", "error: curl requires a URL" },
        { "curl(-url='')->statuscode", "error: curl requires a URL" },
        { "curl('http://h/', -password='p')", "followLocation=false, headers=, method=GET, sslVerifyPeer=true, timeout=30000, url=http://h/" },
        { "curl('http://h/', -username='u')", "followLocation=false, headers=, method=GET, sslVerifyPeer=true, timeout=30000, url=http://h/, userpwd=u:" },
        { "curl('x')->set('CurlOpt_FollowLocation')", "error: unsupported curl option `curloptfollowlocation`" },
        { "curl('x')->set", "error: curl->set requires an option" },
        { "local(c = curl('x')); #c->set('CURLOPT_FOLLOWLOCATION', true); #c->set(' CURLOPT_CURLOPT_followlocation ', false); #c->set('-FOLLOW_LOCATION')",
            "followLocation=true, headers=, method=GET, sslVerifyPeer=true, timeout=30000, url=x" },
        { "curl('x')->set('timeout', 5)->set('sslverifypeer', 0)",
            "followLocation=false, headers=, method=GET, sslVerifyPeer=false, timeout=5000, url=x" },
        { "curl('x')->set('timeoutms', 5)", "followLocation=false, headers=, method=GET, sslVerifyPeer=true, timeout=5, url=x" },
        { "curl('x')->set('timeout', -5)", "followLocation=false, headers=, method=GET, sslVerifyPeer=true, timeout=0, url=x" },
        { "curl('x')->set('postfields', 'a=1')->set('customrequest', 'put')",
            "followLocation=false, headers=, method=put, postFields=a=1, sslVerifyPeer=true, timeout=30000, url=x" },
        { "curl('x')->set('userpwd', 'ann:secret')->set('url', 'http://y/')",
            "followLocation=false, headers=, method=GET, sslVerifyPeer=true, timeout=30000, url=http://y/, userpwd=ann:" },
        { "local(c = curl('x', -username='u', -password='p')); #c->postfields = 'b'; #c->contenttype = 'text/plain'; #c->reset",
            "followLocation=false, headers=, method=GET, sslVerifyPeer=true, timeout=30000, url=x" },
        { "local(c = curl('x')); #c->url = 'http://z/'; #c->url + '|' + #c->postfields + '|' + #c->contenttype", "http://z/||" },
        // Assignment goes through the object's own setters, which keep the method in step.
        { "local(c = curl('x')); #c->postfields = 'a=1'; #c->contenttype = 5; #c->method + ' ' + #c->postfields + ' ' + #c->contenttype->type",
            "POST a=1 string" },
        { "local(c = curl('x')); #c->post_fields = 'a=1'; #c",
            "followLocation=false, headers=, method=POST, postFields=a=1, sslVerifyPeer=true, timeout=30000, url=x" },
        { "curl('x')->version", "Tanvo curl/OpenSSL HTTP client" },
        { "curl('x')->close->type", "curl" },
        { "curl->perform; 'no request'", "no request" },  // perform is left to the router
    };
    run_cases(cases);
}

TEST(CurlObject, PasswordStaysOutOfRenderingsAndGraphs)
{
    Runtime rt;
    auto object = rt.eval_source("curl('http://h/', -username='ann', -password='s3cret')").release_value();
    EXPECT_EQ(render(object).find("s3cret"), std::string::npos);
    // The password is hidden from output but not lost: the request record still has to carry the
    // full login so it can be sent.
    auto options = options_from_object(object.object());
    ASSERT_TRUE(options.userpwd.has_value());
    EXPECT_EQ(*options.userpwd, "ann:s3cret");
    // Three ways of serializing are tried, since a password could slip through any one of them.
    EXPECT_EQ(eval_text(rt, "json_serialize(curl('http://h/', -username='ann', -password='s3cret'))").find("s3cret"),
        std::string::npos);
    EXPECT_EQ(eval_text(rt, "curl('http://h/', -username='ann', -password='s3cret')->serialize").find("s3cret"),
        std::string::npos);
    EXPECT_EQ(eval_text(rt, "object_serialize(curl('http://h/', -username='ann', -password='s3cret'))").find("s3cret"),
        std::string::npos);
}

TEST(CurlObject, RequestRecordFromFields)
{
    Runtime rt;
    // The script has to end in a curl object; its fields are read back as the record that a
    // request would use.
    auto from = [&](std::string_view source) {
        return options_from_object(rt.eval_source(source).release_value().object());
    };
    // A GET that has a body goes out as POST, in whatever case it was written and even if set
    // again after the body. The PUT below is kept.
    auto post = from("local(c = curl('x')); #c->set('customrequest', 'Get'); #c->postfields = 'a=1'; #c->set('customrequest', 'Get'); #c");
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(*post.post_fields, "a=1");
    auto put = from("curl('x')->set('postfields', bytes('a'))->set('customrequest', 'PUT')");
    EXPECT_EQ(put.method, "PUT");
    auto headers = from("curl('x')->set('httpheader', map('X-B' = 2, 'X-A' = 1))");
    // Names from a script's map arrive in lower case and in key order, whereas header text in the
    // next case keeps its spelling.
    EXPECT_EQ(headers.headers, (std::vector<std::string> { "x-a: 1", "x-b: 2" }));
    auto text = from("curl('x')->set('httpheader', 'X-A: 1')->set('timeout', -1)");
    EXPECT_EQ(text.headers, (std::vector<std::string> { "X-A: 1" }));
    EXPECT_EQ(text.timeout_ms, 0u);
    auto fresh = from("curl('x')");
    EXPECT_EQ(fresh.method, "GET");
    EXPECT_TRUE(fresh.verify_peer);
    // Unset fields must stay absent in the record, because an empty but present body or login
    // would change the request.
    EXPECT_FALSE(fresh.post_fields.has_value());
    EXPECT_FALSE(fresh.userpwd.has_value());
}

}
