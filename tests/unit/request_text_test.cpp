// The request text parsers, the request record of a state and its document root.
#include "runtime/includes.h"
#include "runtime/state.h"
#include "runtime/web/context.h"
#include "service/request_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace tanvo;
using namespace tanvo::service;

namespace {

// name=value lines in key order, so that a whole map compares at once.
std::string listed(ValueMap const& map)
{
    std::string out;
    for (auto const& [name, value] : map)
        out += "[" + name + "]=[" + value.text() + "]\n";
    return out;
}

// Gives string maps the same form as parameter maps, so cookie and header tables can be written
// the same way.
std::string listed(TextMap const& map)
{
    std::string out;
    for (auto const& [name, value] : map)
        out += "[" + name + "]=[" + value + "]\n";
    return out;
}

// The UTF-8 bytes of U+FFFD, expected wherever decoded input is not valid UTF-8.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}

// A query is cut at each ampersand and empty pieces are dropped, then each piece is cut at its
// first equals sign. A piece without one gets an empty value, an empty name is kept, and a
// repeated name keeps its last value. In "%%41" the first percent sign has no two hex digits after
// it and stays, while "%41" becomes A, giving "%A".
TEST(RequestText, QueryStrings)
{
    struct Case {
        std::string_view query;
        std::string_view parameters;
    };
    Case const cases[] = {
        { "a=1&a=2&&b&c=", "[a]=[2]\n[b]=[]\n[c]=[]\n" },
        { "&&&", "" },
        { "", "" },
        { "x=%4", "[x]=[%4]\n" },
        { "x=%zz&y=%", "[x]=[%zz]\n[y]=[%]\n" },
        { "x=a+b&y=a%2Bb&z=%2b", "[x]=[a b]\n[y]=[a+b]\n[z]=[+]\n" },
        { "first+name=J%C3%B6rg", "[first name]=[J\xC3\xB6rg]\n" },
        { "=anonymous&k=v=w", "[]=[anonymous]\n[k]=[v=w]\n" },
        { "x=%FF", "[x]=[\xEF\xBF\xBD]\n" },
        { "x=%%41", "[x]=[%A]\n" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(listed(parse_query(c.query)), c.parameters) << c.query;
}

// percent_decode leaves a plus alone, which suits paths. form_decode also reads a plus as a space,
// but a plus that comes out of %2B must stay one.
TEST(RequestText, PercentDecodingLeavesPlusAndBrokenEscapes)
{
    struct Case {
        std::string_view text;
        std::string decoded;
    };
    // "%C3" decodes to a lead byte with nothing after it, hence the replacement character. The NUL
    // case is built by length, because a plain literal would end at the zero byte and expect an
    // empty string.
    Case const cases[] = {
        { "a+b%20c", "a+b c" },
        { "%41%62", "Ab" },
        { "100%", "100%" },
        { "%4", "%4" },
        { "%G1", "%G1" },
        { "%C3%A9", "\xC3\xA9" },
        { "%C3", std::string(REPLACEMENT) },
        { "raw\xFF", "raw" + std::string(REPLACEMENT) },
        { "%00", std::string(1, '\0') },
    };
    for (auto const& c : cases)
        EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
    EXPECT_EQ(form_decode("a+b%2B"), "a b+");
}

// Cookie values are form decoded but names are not, so "%41" stays a name as written. Unlike in a
// query, a piece with an empty name is dropped. Blanks around a whole piece go, yet those beside
// the equals sign stay: " name = v " gives the name "name " and the value " v".
TEST(RequestText, Cookies)
{
    struct Case {
        std::string_view header;
        std::string_view cookies;
    };
    Case const cases[] = {
        { "a=1; =x; a=2; b=c+d", "[a]=[2]\n[b]=[c d]\n" },
        { "flag; s=%41%2B", "[flag]=[]\n[s]=[A+]\n" },
        { " name = v ;;", "[name ]=[ v]\n" },
        { "k=a=b", "[k]=[a=b]\n" },
        { "", "" },
        { "%41=1", "[%41]=[1]\n" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(listed(parse_cookies(c.header)), c.cookies) << c.header;
}

// Names are lowercased, so "X-A" and "x-a" are one entry and the later line wins. Only the first
// colon splits, which keeps the port in the Host value. Reading stops at the first blank line,
// even one made of spaces, so B never gets in.
TEST(RequestText, HeaderLines)
{
    struct Case {
        std::string_view lines;
        std::string_view headers;
    };
    Case const cases[] = {
        { "X-A: 1\r\nx-a: 2\r\n", "[x-a]=[2]\n" },
        { "Host:example.com:8080\r\nno colon here\r\n  Accept :  */*  \r\n",
            "[accept]=[*/*]\n[host]=[example.com:8080]\n" },
        { "A: 1\r\n   \r\nB: 2\r\n", "[a]=[1]\n" },
        { "A: 1\n\nB: 2\n", "[a]=[1]\n" },
        { "Empty:\r\n", "[empty]=[]\n" },
        { "Last: no line end", "[last]=[no line end]\n" },
        { "X-Bin: \xFF\r\n", "[x-bin]=[\xEF\xBF\xBD]\n" },
        { "", "" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(listed(parse_headers(c.lines)), c.headers) << c.lines;
}

// The first question mark splits the target, and a later one belongs to the query. The path keeps
// its escapes, so decoding is left to a later step.
TEST(RequestText, Targets)
{
    struct Case {
        std::string_view target;
        std::string_view path;
        std::string_view query;
    };
    constexpr Case cases[] = {
        { "/a%20b?x=1?y", "/a%20b", "x=1?y" },
        { "/plain", "/plain", "" },
        { "?q", "", "q" },
        { "/p?", "/p", "" },
    };
    for (auto const& c : cases) {
        auto parts = split_target(c.target);
        EXPECT_EQ(parts.path, c.path) << c.target;
        EXPECT_EQ(parts.query, c.query) << c.target;
    }
    // Bytes that are not valid UTF-8 are replaced in both halves, although escapes are not decoded
    // here.
    EXPECT_EQ(split_target("/\xFF?\xFE").path, "/" + std::string(REPLACEMENT));
    EXPECT_EQ(split_target("/\xFF?\xFE").query, REPLACEMENT);
}

TEST(RequestText, ServerVariablesMatchExactlyFirstThenIgnoringCase)
{
    RequestContext request;
    request.server_vars = { { "Document_Root", "/loose" }, { "x", "1" } };
    EXPECT_EQ(request_server_var(request, "DOCUMENT_ROOT"), "/loose");
    EXPECT_EQ(request_server_var(request, "X"), "1");
    // An exact name wins over one that sorts before it.
    request.server_vars["DOCUMENT_ROOT"] = "/upper";
    EXPECT_EQ(request_server_var(request, "Document_Root"), "/loose");
    // No key has this exact spelling, so both entries match when case is ignored. The upper-case
    // key sorts first and wins.
    EXPECT_EQ(request_server_var(request, "document_root"), "/upper");
    EXPECT_EQ(request_server_var(request, "missing"), std::nullopt);
}

TEST(RequestText, StateRecordIsEmptyAfterResetAndGivesTheDocumentRoot)
{
    Runtime rt;
    EXPECT_EQ(template_document_root(rt), std::nullopt);
    rt.request.method = "POST";
    rt.request.server_vars["DOCUMENT_ROOT"] = "/srv/site";
    rt.request.files["f"] = Value::map();
    rt.request.client_ip = "127.0.0.1";
    EXPECT_EQ(template_document_root(rt), "/srv/site");
    // The last template root takes precedence over the server variable, which counts again once
    // the root is reset below.
    rt.host.last_template_root = "/templates";
    EXPECT_EQ(template_document_root(rt), "/templates");
    rt.host.last_template_root.reset();
    // An empty DOCUMENT_ROOT counts as no root, the same as a missing one.
    rt.request.server_vars["DOCUMENT_ROOT"] = "";
    EXPECT_EQ(template_document_root(rt), std::nullopt);

    rt.reset();
    // Method, server_vars, files and client_ip were filled above, so the checks below show that
    // reset drops them.
    RequestContext const& request = rt.request;
    EXPECT_TRUE(request.method.empty() && request.path.empty() && request.query_string.empty() && request.body.empty());
    EXPECT_TRUE(request.params.empty() && request.query_params.empty() && request.form_params.empty()
        && request.files.empty());
    EXPECT_TRUE(request.headers.empty() && request.cookies.empty() && request.server_vars.empty());
    // These fields are optional and must be unset, not merely hold empty text.
    EXPECT_FALSE(request.remote_addr || request.client_ip || request.host || request.scheme);
}
