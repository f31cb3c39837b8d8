// The HTTP client, curl objects and include_url against one Python peer on loopback (plain,
// a second origin, TLS under a test CA, and a self-signed TLS port).
#include "../peer_fixture.h"
#include "runtime/transfer/http_client.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tanvo {

namespace {

using namespace transfer;
namespace peers = test_peers;
using peers::Case;
using peers::eval_text;

// Runs Tanvo scripts and direct client calls against one live peer and compares what comes back.
// FixtureEnvironment starts the peer before the first test and publishes its origins and the file
// root through g_fixture, which the helpers and tests then read. Most checks go through run(),
// which evaluates a script in its own Runtime and returns text, with failures showing up as text
// that starts with "error: ". The last two tests also call fetch_http_url directly, to look at
// large bodies and errors without the script layer. Expected requests are compared byte for byte,
// so a change in header order or error wording breaks tests here.
struct Fixture {
    peers::Peer peer;
    std::string plain, other, tls, self;
    std::filesystem::path root;
};

// Set in SetUp and deleted in TearDown. run() and the tests dereference it unchecked, so nothing
// may use it during static initialisation.
Fixture* g_fixture = nullptr;

// Googletest calls SetUp before the first test and TearDown after the last, so all tests share one
// peer process and one file root.
class FixtureEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        g_fixture = new Fixture;
        auto& f = *g_fixture;
        // Must come before the origins are built: base() reads the ports from f.peer.values, which
        // belongs to the peer started here.
        peers::start_scripts({ { &f.peer, "tests/integration/http/curl_fixture.py" } }, std::chrono::seconds(30));
        auto base = [&](char const* scheme, char const* key) {
            return fmt::format("{}://127.0.0.1:{}", scheme, peers::port_of(f.peer.values, key));
        };
        f.plain = base("http", "port");
        f.other = base("http", "other_port");
        f.tls = base("https", "tls_port");
        f.self = base("https", "self_port");
        // Read by the TLS client's context, which is made on the first https request.
        ::setenv("SSL_CERT_FILE", f.peer.values.at("ca").c_str(), 1);
        f.root = peers::make_file_root("tanvo-curl-root");
        // A fatal failure here makes googletest skip the tests. With an empty root, paths such as
        // root / "notes.txt" would be relative to the working directory.
        ASSERT_FALSE(f.root.empty());
    }
    void TearDown() override
    {
        // The peer is stopped while the fixture that holds it still exists; the delete comes last
        // because both lines before it read from the fixture.
        peers::stop(g_fixture->peer);
        std::filesystem::remove_all(g_fixture->root);
        delete g_fixture;
    }
};

// Registered during static initialisation, so it is in place before the tests run. Googletest
// takes ownership of the environment and deletes it, so this pointer must not be deleted.
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new FixtureEnvironment);

// Runs source with U bound to the plain origin and O to the other one.
std::string run(std::string const& source)
{
    // A new Runtime for each call keeps variables and curl objects of one script from reaching the
    // next.
    Runtime rt;
    // The prelude runs in the same script as the source, so a case can write $U + '/echo'. S is
    // the TLS origin under the test CA and T the self-signed one.
    std::string prelude = fmt::format("var(U = '{}', O = '{}', S = '{}', T = '{}'); ", g_fixture->plain,
        g_fixture->other, g_fixture->tls, g_fixture->self);
    return eval_text(rt, prelude + source);
}

bool contains(std::string const& text, std::string_view part) { return text.find(part) != std::string::npos; }

}

TEST(CurlPeer, IncludeUrlRequests)
{
    // The body of /echo is compared as if it were the request itself, so these checks pin the
    // request line and the header order. The blank in 'x y' must travel as %20.
    std::string echo = run("include_url($U + '/echo', -getparams=map(-a=1, -b='x y'), -string)");
    EXPECT_TRUE(echo.starts_with("GET /echo?a=1&b=x%20y HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << echo;
    EXPECT_TRUE(contains(echo, "User-Agent: Tanvo/0.1\r\nAccept: */*\r\nConnection: close\r\n")) << echo;

    // The query already in the URL stays there, while the post parameters become the body: a=1 is
    // three bytes, hence Content-Length: 3.
    std::string post = run("include_url($U + '/echo?z=0', -postparams=map(-a=1), -string)");
    EXPECT_TRUE(post.starts_with("POST /echo?z=0 HTTP/1.1\r\n")) << post;
    EXPECT_TRUE(post.ends_with("Content-Length: 3\r\n\r\na=1")) << post;
    // Null post parameters still announce a body, of length 0, and nothing follows the blank line.
    EXPECT_TRUE(run("include_url($U + '/echo', -postparams=null, -string)").ends_with("Content-Length: 0\r\n\r\n"));

    // One header string may hold several lines. The empty line is dropped and the blanks around
    // X-B are trimmed, since an empty line sent as it stands would end the request head early. A
    // user without a password is encoded as "u:", which is dTo= in Base64.
    std::string headers = run("include_url($U + '/echo', -headers='X-A: 1\\r\\n\\r\\n X-B: 2 ', -username='u', -string)");
    EXPECT_TRUE(contains(headers, "X-A: 1\r\nX-B: 2\r\nAuthorization: Basic dTo=\r\n")) << headers;

    // An error status is no script error: /missing yields its page. The latin case expects a byte
    // that is not valid UTF-8 to come back as U+FFFD. Five redirects are followed and the sixth is
    // an error; without followlocation the redirect's own body is returned. A line break in the
    // method, or a blank in the URL, is refused because it would change the request line or add
    // headers.
    constexpr Case cases[] = {
        { "include_url($U + '/chunked', -string)", "hello world" },
        { "include_url($U + '/missing', -string)", "no such page" },
        { "include_url($U + '/missing')->type", "bytes" },
        { "include_url($U + '/missing', -nodata=true)->type", "void" },
        { "include_url($U + '/latin', -string)", "caf\xEF\xBF\xBD" },
        { "include_url($U + '/chunked', -retrievemimeheaders='hdrs'); $hdrs",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked" },
        { "include_url($U + '/redirect/5', -options=map(-followlocation=true), -string)", "landed" },
        { "include_url($U + '/redirect/6', -options=map(-followlocation=true))", "error: curl redirect limit exceeded" },
        { "include_url($U + '/redirect/1', -string)", "moved" },
        { "include_url($U + '/echo', -options=map(-url='x'))", "error: unsupported curl option `url`" },
        { "include_url($U + '/echo', -headers='X: 1\\r\\nY: 2', -options=array(pair('httpheader', array('Z: a\\r\\nW: b'))), -string)->size > 0",
            "true" },
        { "include_url($U + '/no-head')", "error: curl response did not contain HTTP headers" },
        { "include_url($U + '/echo', -options=map(-customrequest='GET\\r\\nX: 1'))", "error: curl request header contains a line break" },
        { "include_url($U + '/echo x')", "error: curl URL contains a blank or control character" },
        { "include_url(-url=$U + '/echo', -nodata=true)->type", "void" },
    };
    peers::run_cases(cases, run);
}

// Checks what a followed redirect may carry along: method, body, credentials and other headers.
// The last check covers a 301 that has nowhere to go, which is returned as the answer, "stay" with
// status 301, even though following is on.
TEST(CurlPeer, RedirectsKeepTheirSafeForms)
{
    // After a 303 the POST becomes a GET. The headers that described the body must go with it,
    // even the content type the caller set explicitly.
    std::string see_other = run("include_url($U + '/see-other', -postparams='a=1', -contenttype='text/plain', "
                                "-options=map(-followlocation=true), -string)");
    EXPECT_TRUE(see_other.starts_with("GET /echo/after-303 HTTP/1.1\r\n")) << see_other;
    EXPECT_FALSE(contains(see_other, "Content-Length")) << see_other;
    EXPECT_FALSE(contains(see_other, "Content-Type")) << see_other;

    // A 307 keeps the method and sends the same body again, so the client must still hold a=1
    // after the first request.
    std::string temporary = run("include_url($U + '/temporary', -postparams='a=1', "
                                "-options=map(-followlocation=true), -string)");
    EXPECT_TRUE(temporary.starts_with("POST /echo/after-307 HTTP/1.1\r\n")) << temporary;
    EXPECT_TRUE(temporary.ends_with("\r\n\r\na=1")) << temporary;

    std::string relative = run("include_url($U + '/rel/start', -options=map(-followlocation=true), -string)");
    EXPECT_TRUE(relative.starts_with("GET /rel/next?x=1 HTTP/1.1\r\n")) << relative;

    // Carries credentials in every form the client accepts here: user and password, a cookie, and
    // authorization headers in mixed case. None may reach the other origin.
    std::string cross = run("include_url($U + '/cross', -username='u', -password='p', "
                            "-headers=array('Cookie: c=1', 'authorization: Bearer t', 'Proxy-Authorization: x', 'X-Keep: 1'), "
                            "-options=map(-followlocation=true), -string)");
    EXPECT_TRUE(cross.starts_with("GET /echo/cross HTTP/1.1\r\n")) << cross;
    // The first letter is left out so that one search finds Authorization, authorization and
    // Proxy-Authorization.
    for (std::string_view gone : { "Cookie", "uthorization" })
        EXPECT_FALSE(contains(cross, gone)) << cross;
    // Shows that the credentials were picked out, and that the client did not simply drop all
    // custom headers.
    EXPECT_TRUE(contains(cross, "X-Keep: 1")) << cross;

    std::string same = run("include_url($U + '/redirect/1', -username='u', -password='p', "
                           "-options=map(-followlocation=true), -string)");
    EXPECT_EQ(same, "landed");

    // Without following, the redirect itself is the answer.
    EXPECT_EQ(run("local(c = curl($U + '/no-location')); #c->set('followlocation', true); #c->asstring + #c->statuscode"),
        "stay301");
}

TEST(CurlPeer, CurlObjectMembers)
{
    // Repeated headers are joined ("1, 2") and looked up without regard to case, yet headers->keys
    // keeps both spellings. readsomebytes hands out 1024 bytes by default, so 2500 bytes come as
    // 1024, 1024, 452 and then 0; a size of 0 or -3 falls back to that default. Setting postfields
    // makes the request a POST, reset brings back GET, and a custom method is upper-cased. Headers
    // given as a map are sent in key order: x-a before x-b.
    constexpr Case cases[] = {
        { "local(c = curl($U + '/headers')); #c->statuscode + ' ' + #c->header('content-type') + ' ' + #c->header('X-A') + ' ' + #c->header('x-a')",
            "200 text/html 1, 2 1, 2" },
        { "local(c = curl($U + '/headers')); #c->get('Content-Type') + ' ' + #c->get('CURLOPT_RESPONSE_CODE') + #c->get('http_code') + #c->get('statusCode')",
            "text/html 200200200" },
        { "local(c = curl($U + '/chunked')); #c->get('content-type')->type + ' ' + #c->get('everything')->keys->asstring",
            "void body, headers, statusCode" },
        { "local(c = curl($U + '/missing')); #c->raw->get(1)->type + ' ' + #c->raw->get(3)->asstring + ' ' + #c->statuscode",
            "boolean no such page 404" },
        { "curl($U + '/headers')->headers->keys->asstring", "Content-Length, Content-Type, X-A, x-a" },
        { "local(c = curl($U + '/chunked')); #c->header->asstring", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked" },
        { "local(c = curl($U + '/bytes2500')); #c->readsomebytes->size + ' ' + #c->readsomebytes->size + ' ' + #c->readsomebytes->size + ' ' + #c->readsomebytes->size",
            "1024 1024 452 0" },
        { "local(c = curl($U + '/bytes2500')); #c->readsomebytes(0)->size + ' ' + #c->readsomebytes(-3)->size + ' ' + #c->read_some_bytes(-size=2000)->size + ' ' + #c->readsomebytes(9)->size",
            "1024 1024 452 0" },
        { "local(c = curl($U + '/bytes2500')); #c->readsomebytes(2); #c->done; #c->readsomebytes(3)->get(1)", "0" },
        { "local(c = curl($U + '/echo')); #c->set('postfields', 'a=1'); #c->asstring->beginswith('POST /echo HTTP/1.1')", "true" },
        { "local(c = curl($U + '/echo')); #c->postfields = 'a=1'; #c->reset; #c->asstring->beginswith('GET /echo HTTP/1.1')", "true" },
        { "local(c = curl($U + '/echo')); #c->set('postfields', 'a'); #c->set('customrequest', 'put'); #c->asstring->beginswith('PUT /echo')", "true" },
        { "local(c = curl($U + '/echo')); #c->set('httpheader', map('x-b' = 2, 'x-a' = 1)); #c->asstring->contains('x-a: 1\\r\\nx-b: 2\\r\\n')", "true" },
        { "local(c = curl($U + '/echo')); #c->set('httpheader', 'X-A: 1\\r\\nX-B: 2'); #c->asstring", "error: curl request header contains a line break" },
        { "curl($U + '/echo', -username='ann', -password='pw')->asstring->contains('Authorization: Basic YW5uOnB3')", "true" },
        { "local(c = curl($U + '/echo')); #c->upload(bytes('data'))->asstring->beginswith('PUT /echo') + ' ' + #c->method + ' ' + #c->postfields",
            "true PUT data" },
        { "local(c = curl($U + '/echo')); #c->upload('no-such-file.txt')->asstring->endswith('\\r\\n\\r\\n')", "true" },
        { "local(c = curl($U + '/missing')); #c->asbytes->type + #c->done", "bytestrue" },
        { "curl($U + '/redirect/2')->set('followlocation')->asstring", "landed" },
        { "curl($U + '/hold')->set('timeoutms', 300)->asstring", "error: curl response read failed: Connection timed out" },
        { "curl('http://127.0.0.1:1/')->asstring->size", "error: curl failed to connect to 127.0.0.1:1: Connection refused" },
        { "curl($U)->url", "" },
    };
    // This loop stands in for run_cases because one expected value, the plain origin, holds a port
    // that is known only at run time and cannot sit in a constexpr table.
    for (auto const& c : cases) {
        std::string expected(c.expected);
        if (c.source == "curl($U)->url")
            expected = g_fixture->plain;
        EXPECT_EQ(run(std::string(c.source)), expected) << c.source;
    }
}

TEST(CurlPeer, DownloadsIntoTheFileRoot)
{
    // Without a target the file is named after the last part of the URL, query included, so
    // /d/r.txt?x=1 is stored as "r.txt?x=1".
    EXPECT_EQ(run("curl($U + '/d/r.txt?x=1')->download"), "true");
    std::ifstream file(g_fixture->root / "r.txt?x=1");
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), "report body");

    // Neither sub nor sub/deeper exists beforehand, so the download has to create them.
    EXPECT_EQ(run("curl($U + '/d/r.txt')->download('sub/deeper/out.txt')"), "true");
    EXPECT_TRUE(std::filesystem::exists(g_fixture->root / "sub/deeper/out.txt"));
    // With -asbytes=true the body is returned and no file may appear under the name the URL would
    // have given.
    EXPECT_EQ(run("curl($U + '/d/nothing.txt')->download(-asbytes=true)->asstring"), "report body");
    EXPECT_FALSE(std::filesystem::exists(g_fixture->root / "nothing.txt"));
    // A URL that ends in a slash offers no file name, so the body itself is the result.
    EXPECT_EQ(run("curl($U + '/')->download->asstring"), "root");
    // The target is resolved against the file root, and a path that climbs out of it is an error.
    EXPECT_TRUE(run("curl($U + '/d/r.txt')->download('../out.txt')").starts_with("error: path `../out.txt` escapes"));

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload reads it.
    std::ofstream(g_fixture->root / "notes.txt") << "uploaded notes";
    EXPECT_TRUE(run("curl($U + '/echo')->upload('notes.txt')->asstring").ends_with("\r\n\r\nuploaded notes"));
    // A file object and a plain path must send the same body.
    EXPECT_TRUE(run("curl($U + '/echo')->upload(file('notes.txt'))->asstring").ends_with("\r\n\r\nuploaded notes"));
}

TEST(CurlPeer, Https)
{
    // The $S cases pass with verification on because SetUp pointed SSL_CERT_FILE at the test CA.
    // The $T cases need verification turned off, either with -verifypeer=false or with the
    // sslverifypeer option. Reading 2000 bytes and then the default chunk gives 2000 and 500 of
    // the 2500.
    constexpr Case cases[] = {
        { "include_url($S + '/chunked', -string)", "hello world" },
        { "include_url($S + '/redirect/3', -options=map(-followlocation=true), -string)", "landed" },
        { "include_url($T + '/chunked', -verifypeer=false, -string)", "hello world" },
        { "curl($T + '/chunked')->set('sslverifypeer', false)->asstring", "hello world" },
        { "local(c = curl($S + '/bytes2500')); #c->readsomebytes(2000)->size + ' ' + #c->readsomebytes->size", "2000 500" },
        { "curl($S + '/missing')->statuscode", "404" },
        { "curl($S + '/hold')->set('timeoutms', 300)->asstring", "error: curl response read failed: Connection timed out" },
    };
    peers::run_cases(cases, run);
    std::string refused = run("include_url($T + '/chunked')");
    EXPECT_TRUE(refused.starts_with("error: curl TLS handshake failed: ")) << refused;
    // Some detail must follow the prefix; its wording is left open.
    EXPECT_GT(refused.size(), std::string_view("error: curl TLS handshake failed: ").size());
    // The certificate names 127.0.0.1 and localhost; the plain port speaks no TLS at all.
    std::string plain = run("include_url('https://' + $U->removeleading('http://')& + '/echo', -timeout=1)");
    EXPECT_TRUE(plain.starts_with("error: curl TLS handshake failed: ")) << plain;

    CurlRequestOptions options;
    // A TLS record holds at most 16384 bytes of data, so this body spans at least 184 records and
    // the client has to keep reading across them.
    auto large = fetch_http_url(g_fixture->tls + "/large?n=3000000", options);
    ASSERT_FALSE(large.is_error()) << large.error().message();
    EXPECT_EQ(large.value().body.size(), 3000000u);
    std::string host = g_fixture->tls;
    host.replace(host.find("127.0.0.1"), 9, "localhost");
    auto by_name = fetch_http_url(host + "/d/x", options);
    ASSERT_FALSE(by_name.is_error()) << by_name.error().message();
    EXPECT_EQ(by_name.value().body, "report body");
}

TEST(CurlPeer, LargeAnswersAndTheTransferLimit)
{
    CurlRequestOptions options;
    // The routes must all deliver the same 3,000,000 bytes, whichever way the answer is framed.
    for (std::string path : { "/large?n=3000000", "/unsized?n=3000000", "/chunked-large?n=3000000" }) {
        auto response = fetch_http_url(g_fixture->plain + path, options);
        ASSERT_FALSE(response.is_error()) << path << ": " << response.error().message();
        auto const& body = response.value().body;
        ASSERT_EQ(body.size(), 3000000u) << path;
        bool pattern_kept = true;
        // Byte i of the body is expected to be i % 256. A step of 4099 moves that value by 3 each
        // time, so the 732 samples meet every byte value and a lost or doubled piece shifts the
        // pattern. The cast matters because a signed char would turn byte 200 into -56.
        for (size_t i = 0; i < body.size(); i += 4099)
            pattern_kept = pattern_kept && static_cast<unsigned char>(body[i]) == i % 256;
        EXPECT_TRUE(pattern_kept) << path;
    }
    ::setenv("TANVO_MAX_TRANSFER_BYTES", "100000", 1);
    // The same process has just fetched 3,000,000 bytes, so the new limit only works if the client
    // reads the variable again for later transfers. The variable is process-wide and is therefore
    // removed at the end.
    for (std::string path : { "/large?n=3000000", "/unsized?n=3000000", "/lying-length" }) {
        auto refused = fetch_http_url(g_fixture->plain + path, options);
        ASSERT_TRUE(refused.is_error()) << path;
        EXPECT_EQ(refused.error().message(), "curl response exceeds 100000 bytes") << path;
    }
    // 99,000 bytes stay under the limit of 100,000, so a limit that is set does not hinder smaller
    // answers.
    EXPECT_FALSE(fetch_http_url(g_fixture->plain + "/large?n=99000", options).is_error());
    ::unsetenv("TANVO_MAX_TRANSFER_BYTES");
}

}
