// CGI variables of a request and the proxy headers that may stand for the client.
#include "service/cgi_vars.h"
#include "service/request_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tanvo;
using namespace tanvo::service;

namespace {

// Checks how request headers, the connecting peer and a trust switch become CGI variables. Headers
// and a PeerInfo go through request_for, which derives the request facts and fills a CgiRequest;
// cgi_server_vars turns that into a map, and var reads it by name. The other tests call the
// helpers beneath directly: the address list match, the header splitters and the port reader. The
// last test holds add_missing_cgi_server_vars to the result of laying given variables over the
// derived ones.
std::vector<std::string> const LOOPBACK { "127.0.0.1", "::1" };

PeerInfo peer(char const* address, char const* port = "50000")
{
    PeerInfo p;
    p.address = address;
    p.port = port;
    return p;
}

// The request keeps a pointer to headers, so the caller's map must outlive the returned request.
// The facts are derived against LOOPBACK, so with trust on only a loopback peer's proxy headers
// count.
CgiRequest request_for(TextMap const& headers, PeerInfo const& from, bool trust)
{
    CgiRequest request;
    request.method = "GET";
    // The target, path and query stay percent-encoded here while resolved_file holds the decoded
    // name, so a test can tell which form a variable was built from.
    request.raw_target = "/a%20b?x=1";
    request.raw_path = "/a%20b";
    request.raw_query = "x=1";
    request.headers = &headers;
    request.facts = derive_request_facts(headers, from, trust, LOOPBACK);
    request.document_root = "/srv/www";
    request.resolved_file = "/srv/www/a b";
    return request;
}

TextMap vars_for(TextMap const& headers, PeerInfo const& from, bool trust)
{
    return cgi_server_vars(request_for(headers, from, trust));
}

// A missing variable reads as "(absent)", which keeps it apart from one that is present but empty.
std::string var(TextMap const& vars, char const* name)
{
    auto found = vars.find(name);
    return found == vars.end() ? "(absent)" : found->second;
}

}

TEST(CgiVars, ForwardedFromATrustedProxy)
{
    // The quotes are part of the header value. The brackets split address from port: REMOTE_ADDR
    // gets 2001:db8::1 without brackets and REMOTE_PORT gets 4711. The host names no port, so
    // SERVER_PORT follows from https as 443.
    TextMap headers { { "forwarded", "for=\"[2001:db8::1]:4711\";proto=https" }, { "host", "example.org" } };
    auto vars = vars_for(headers, peer("127.0.0.1"), true);
    EXPECT_EQ(var(vars, "REMOTE_ADDR"), "2001:db8::1");
    EXPECT_EQ(var(vars, "REMOTE_HOST"), "2001:db8::1");
    EXPECT_EQ(var(vars, "REMOTE_PORT"), "4711");
    EXPECT_EQ(var(vars, "HTTPS"), "on");
    EXPECT_EQ(var(vars, "REQUEST_SCHEME"), "https");
    EXPECT_EQ(var(vars, "SERVER_PORT"), "443");
    EXPECT_EQ(var(vars, "SERVER_NAME"), "example.org");

    // The same headers from a client that is no listed proxy say nothing.
    auto direct = vars_for(headers, peer("192.0.2.9", "4000"), true);
    EXPECT_EQ(var(direct, "REMOTE_ADDR"), "192.0.2.9");
    EXPECT_EQ(var(direct, "REMOTE_PORT"), "4000");
    EXPECT_EQ(var(direct, "HTTPS"), "(absent)");
    EXPECT_EQ(var(direct, "SERVER_PORT"), "80");

    // And trust off ignores them from any peer.
    auto off = vars_for(headers, peer("127.0.0.1", "4000"), false);
    EXPECT_EQ(var(off, "REMOTE_ADDR"), "127.0.0.1");
    EXPECT_EQ(var(off, "REQUEST_SCHEME"), "http");
}

TEST(CgiVars, ClientFactsFromEachProxyHeader)
{
    struct Case {
        TextMap headers;
        char const* address;
        // "(absent)" is expected where a header gives the client's address but no port, because
        // the peer's own port belongs to another address.
        char const* port;
        char const* scheme;
        char const* server_name;
        char const* server_port;
    };
    Case const cases[] = {
        { { { "x-forwarded-for", " 198.51.100.7:80 , 10.0.0.1" }, { "host", "h" } }, "198.51.100.7:80", "(absent)",
            "http", "h", "80" },
        { { { "forwarded", "for=unknown;for=203.0.113.5:99, for=1.1.1.1" }, { "x-forwarded-for", "9.9.9.9" } },
            "203.0.113.5", "99", "http", "(absent)", "(absent)" },
        { { { "forwarded", "for=\"\"" }, { "x-real-ip", "203.0.113.6" } }, "203.0.113.6", "(absent)", "http",
            "(absent)", "(absent)" },
        { { { "cf-connecting-ip", "203.0.113.8" }, { "x-forwarded-ssl", "ON" }, { "host", "h:8080" } },
            "203.0.113.8", "(absent)", "https", "h", "8080" },
        { { { "x-forwarded-scheme", "HTTPS" }, { "x-forwarded-host", "a.example, b" }, { "x-forwarded-port", "+0443" } },
            "::1", "50000", "HTTPS", "a.example", "443" },
        { { { "forwarded", "host=\"[::1]:81\";proto=http" }, { "x-forwarded-proto", "https" } }, "::1", "50000",
            "http", "[::1]", "81" },
        { { { "forwarded", "for=a:b:c" }, { "host", "h:99999" } }, "a:b:c", "(absent)", "http", "h", "80" },
    };
    for (auto const& c : cases) {
        // The peer is loopback with the default port 50000, so rows without a client address
        // header expect ::1 and 50000.
        auto vars = vars_for(c.headers, peer("::1"), true);
        // The label reads the first header, so a row must have at least one.
        auto label = c.headers.begin()->first + ": " + c.headers.begin()->second;
        EXPECT_EQ(var(vars, "REMOTE_ADDR"), c.address) << label;
        EXPECT_EQ(var(vars, "REMOTE_PORT"), c.port) << label;
        EXPECT_EQ(var(vars, "REQUEST_SCHEME"), c.scheme) << label;
        EXPECT_EQ(var(vars, "SERVER_NAME"), c.server_name) << label;
        EXPECT_EQ(var(vars, "SERVER_PORT"), c.server_port) << label;
    }
}

TEST(CgiVars, TrustedProxyLists)
{
    struct Case {
        char const* address;
        std::vector<std::string> list;
        bool trusted;
    };
    // An IPv4-mapped IPv6 address matches its plain IPv4 entry. With /25 only the top bit of the
    // last byte is still compared: 200 has it set like 128, 100 does not. A /0 compares no bits
    // and so takes 1.2.3.4. Entries with a prefix over 32, no address or an empty prefix match
    // nothing.
    Case const cases[] = {
        { "127.0.0.1", LOOPBACK, true },
        { "::1", LOOPBACK, true },
        { "::ffff:127.0.0.1", LOOPBACK, true },
        { "127.0.0.2", LOOPBACK, false },
        { "10.1.2.3", { "10.0.0.0/8" }, true },
        { "11.1.2.3", { "10.0.0.0/8" }, false },
        { "192.168.1.200", { "192.168.1.128/25" }, true },
        { "192.168.1.100", { "192.168.1.128/25" }, false },
        { "2001:db8::5", { "2001:db8::/32" }, true },
        { "2001:db9::5", { "2001:db8::/32" }, false },
        { "1.2.3.4", { "0.0.0.0/0" }, true },
        { "1.2.3.4", { "1.2.3.4/33", "garbage", "1.2.3.4/" }, false },
        { "not an address", LOOPBACK, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(address_in_list(c.address, c.list), c.trusted) << c.address;

    TextMap headers { { "x-forwarded-for", "203.0.113.1" } };
    // A local socket peer has no address to look up, so its headers count even with an empty list,
    // but still only while trust is on.
    PeerInfo local;
    local.local_socket = true;
    EXPECT_EQ(derive_request_facts(headers, local, true, {}).client_address, "203.0.113.1");
    EXPECT_EQ(derive_request_facts(headers, local, false, {}).client_address, std::nullopt);
}

TEST(CgiVars, FixedVariablesAndHeaderNames)
{
    // Many programs read HTTP_PROXY as their own proxy setting, so the "proxy" header must not
    // produce it. The header named http_host gains another prefix and becomes HTTP_HTTP_HOST, so
    // it can't replace HTTP_HOST.
    TextMap headers { { "host", "example.org:8443" }, { "content-type", "text/plain" }, { "proxy", "http://evil" },
        { "x-my-header", "v" }, { "http_host", "x" } };
    auto vars = vars_for(headers, peer("192.0.2.1"), false);
    EXPECT_EQ(var(vars, "REQUEST_METHOD"), "GET");
    EXPECT_EQ(var(vars, "REQUEST_URI"), "/a%20b?x=1");
    EXPECT_EQ(var(vars, "SCRIPT_NAME"), "/a b");
    EXPECT_EQ(var(vars, "PATH_INFO"), "/a b");
    EXPECT_EQ(var(vars, "SCRIPT_FILENAME"), "/srv/www/a b");
    EXPECT_EQ(var(vars, "DOCUMENT_ROOT"), "/srv/www");
    EXPECT_EQ(var(vars, "QUERY_STRING"), "x=1");
    EXPECT_EQ(var(vars, "CONTENT_TYPE"), "text/plain");
    // No content-length header was sent, and the variable is still present as 0.
    EXPECT_EQ(var(vars, "CONTENT_LENGTH"), "0");
    EXPECT_EQ(var(vars, "SERVER_SOFTWARE"), "Tanvo/0.1");
    EXPECT_EQ(var(vars, "GATEWAY_INTERFACE"), "CGI/1.1");
    EXPECT_EQ(var(vars, "SERVER_PORT"), "8443");
    EXPECT_EQ(var(vars, "HTTP_HOST"), "example.org:8443");
    EXPECT_EQ(var(vars, "HTTP_X_MY_HEADER"), "v");
    EXPECT_EQ(var(vars, "HTTP_PROXY"), "(absent)");
    EXPECT_EQ(var(vars, "HTTP_CONTENT_TYPE"), "text/plain");
    EXPECT_EQ(var(vars, "HTTP_HTTP_HOST"), "x");

    // A forwarded host leaves HTTP_HOST at the derived host, not the raw header.
    TextMap proxied { { "host", "inner:1" }, { "x-forwarded-host", "outer" } };
    EXPECT_EQ(var(vars_for(proxied, peer("127.0.0.1"), true), "HTTP_HOST"), "outer");
}

TEST(CgiVars, PieceReaders)
{
    // A comma inside quotes does not split, pieces are trimmed, and the trailing comma leaves an
    // empty last piece.
    EXPECT_EQ(split_forwarded_value(R"(a="x,y", b ,)", ','), (std::vector<std::string> { R"(a="x,y")", "b", "" }));
    // The escaped quote does not close the quoted text, so the semicolon after it does not split
    // either.
    EXPECT_EQ(split_forwarded_value(R"(a="q\",;"; b)", ';'), (std::vector<std::string> { R"(a="q\",;")", "b" }));
    EXPECT_EQ(unquote_forwarded_value(R"("a\"b\\c")"), R"(a"b\c)");
    // A lone quote has no partner and is returned unchanged.
    EXPECT_EQ(unquote_forwarded_value("\""), "\"");
    EXPECT_EQ(unquote_forwarded_value("plain"), "plain");
    EXPECT_EQ(split_host_port("[::1]:80"), (std::pair<std::string, std::optional<std::string>> { "[::1]", "80" }));
    EXPECT_EQ(split_host_port("[::1]"), (std::pair<std::string, std::optional<std::string>> { "[::1]", std::nullopt }));
    // More than one colon without brackets is taken as a bare IPv6 address, so no port is split
    // off.
    EXPECT_EQ(split_host_port("::1"), (std::pair<std::string, std::optional<std::string>> { "::1", std::nullopt }));
    // A trailing colon gives an empty port, which is distinct from no port at all.
    EXPECT_EQ(split_host_port("h:"), (std::pair<std::string, std::optional<std::string>> { "h", "" }));
    EXPECT_EQ(read_port("+007"), "7");
    EXPECT_EQ(read_port("65535"), "65535");
    EXPECT_EQ(read_port("65536"), std::nullopt);
    EXPECT_EQ(read_port("-1"), std::nullopt);
    EXPECT_EQ(read_port(""), std::nullopt);
    EXPECT_TRUE(is_blocked_cgi_http_var("Http_Proxy"));
    EXPECT_FALSE(is_blocked_cgi_http_var("HTTP_PROXY_X"));
    EXPECT_TRUE(cgi_filesystem_path("rel/x").ends_with("/rel/x"));
    EXPECT_TRUE(cgi_filesystem_path("rel/x").starts_with("/"));
    // The byte FF can't occur in UTF-8 and is replaced by U+FFFD, written here as its three bytes.
    EXPECT_EQ(cgi_filesystem_path("/a/\xFF"), "/a/\xEF\xBF\xBD");
}

TEST(CgiVars, MissingOnesAddedUnderGivenOnesAsIfLaidOver)
{
    // What a web server gives goes over what the server works out, whichever way it is built.
    TextMap headers { { "host", "example.org:8443" }, { "content-type", "text/plain" }, { "x-a", "1" },
        { "content-length", " 7 " } };
    // A given value wins even when empty, as CONTENT_LENGTH shows, and SERVER_PORT 81 beats the
    // 8443 taken from the host header.
    std::vector<TextMap> const given {
        {},
        { { "SCRIPT_NAME", "/given" }, { "SERVER_PORT", "81" }, { "HTTP_X_A", "mine" }, { "EXTRA", "e" } },
        { { "REQUEST_METHOD", "POST" }, { "DOCUMENT_ROOT", "/other" }, { "HTTP_HOST", "h" }, { "HTTPS", "off" },
            { "CONTENT_LENGTH", "" }, { "REMOTE_ADDR", "10.0.0.1" }, { "PATH_INFO", "/p" } },
        // Names before the first worked-out one, between them, the last one and after it.
        { { "AUTH_TYPE", "Basic" }, { "HTTP_X_A", "mine" }, { "QUERY_STRING", "q=1" }, { "REMOTE_PORT", "9" },
            { "SERVER_SOFTWARE", "nginx" }, { "ZZ", "z" } },
    };
    for (bool trusted : { false, true }) {
        for (auto const& over : given) {
            CgiRequest request = request_for(headers, peer("127.0.0.1"), trusted);
            // This is the plain way to the answer: derive everything, then overwrite with the
            // given names. The function under test starts from the given map instead and may fill
            // only the gaps.
            TextMap laid = cgi_server_vars(request);
            for (auto const& [name, value] : over)
                laid.insert_or_assign(name, value);
            TextMap added = over;
            add_missing_cgi_server_vars(request, added);
            EXPECT_EQ(added, laid) << over.size() << (trusted ? " trusted" : "");
        }
    }
}
