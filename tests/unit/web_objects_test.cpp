/*
 * Runs short scripts against a Runtime whose request record is filled in by hand, and compares the
 * text each script yields with the expected text. The request tests check where a member looks for
 * its answer when headers, server variables and the record could all supply it. The response tests
 * check the status, headers, cookies and body that scripts leave in the Runtime. A table runs from
 * top to bottom on one Runtime, so what one script changes is still there for the next. In the
 * response tables the order of the cases is therefore part of the test.
 */
#include "eval_test_support.h"
#include "runtime/state.h"
#include "runtime/web/context.h"
#include "value_items.h"

#include <gtest/gtest.h>

namespace tanvo {

namespace {

using testing_support::eval_text;
using Case = testing_support::EvalCase;

// A GET for /a.rorar?x=1&a=q with a urlencoded body a=x, as the front end would record it.
RequestContext sample_request()
{
    RequestContext req;
    req.method = "POST";
    req.path = "/a.rorar";
    req.query_string = "x=1&a=q";
    req.body = "a=x";
    // The name a has one value in the query and another in the body, so the answer shows which
    // source was read.
    req.query_params = { { "a", Value::string("q") }, { "x", Value::string("1") } };
    req.form_params = { { "a", Value::string("x") } };
    // The ajax header is in capitals because its value has to match without regard to case.
    req.headers = { { "content-type", "application/x-www-form-urlencoded" }, { "user-agent", "UA/1" },
        { "x-requested-with", "XMLHTTPREQUEST" }, { "x-request-id", "hdr-id" } };
    req.cookies = { { "session", "s1" } };
    // The blanks around the port and the capitals in ON are deliberate: the cases below expect
    // 8080 and a secure request all the same.
    req.server_vars = { { "HTTP_USER_AGENT", "UA/1" }, { "REMOTE_PORT", " 8080 " }, { "HTTPS", "ON" } };
    req.host = "example.test";
    // The two addresses differ so that the remote_addr case can tell them apart; it expects the
    // client's, 10.0.0.2.
    req.client_ip = "10.0.0.2";
    req.remote_addr = "10.0.0.1";
    return req;
}

// Uses the caller's Runtime for every case and does not reset it in between. The script's source
// goes into the failure message, as the cases have no other label.
void run_cases(Runtime& rt, std::span<Case const> cases)
{
    for (auto const& c : cases)
        EXPECT_EQ(eval_text(rt, c.source), c.expected) << c.source;
}

}

TEST(WebRequest, ParametersHeadersAndCookies)
{
    Runtime rt;
    rt.request = sample_request();
    // A form parameter wins over a query parameter of the same name, so param, getparam and
    // postparam give x, q and x. Header lookup ignores case, treats underscores as dashes and
    // accepts an HTTP_ prefix, while rawheader keeps the variable's own name. Cookie names do
    // respect case, and a missing cookie is void where a missing parameter is null.
    constexpr Case cases[] = {
        { "web_request->param('a') + web_request->getparam('a') + web_request->postparam('a')", "xqx" },
        { "web_request->param('none', 5)", "5" },
        { "web_request->param('none') === null", "true" },
        { "web_request->getparam === null", "true" },
        { "local(p = web_request->params); #p->first->first + #p->first->second + #p->last->first + #p->last->second",
            "axx1" },
        { "web_request->header('user-agent')->first", "USER-AGENT" },
        { "web_request->header('User_Agent')->second", "UA/1" },
        { "web_request->header('HTTP_USER_AGENT')->first", "USER-AGENT" },
        // The record's four headers, then the six variables that name headers, under their own names.
        { "web_request->rawheaders->size", "10" },
        { "web_request->rawheader('HTTP_USER_AGENT')->first", "HTTP_USER_AGENT" },
        { "web_request->isajax", "true" },
        { "web_request->issecure", "true" },
        { "web_request->is_https", "true" },
        { "web_request->remote_port", "8080" },
        { "web_request->remote_addr", "10.0.0.2" },
        { "web_request->requestid", "hdr-id" },
        { "web_request->cookie('session')", "s1" },
        { "web_request->cookie('Session')->type", "void" },
        { "web_request->method + web_request->ispost", "POSTtrue" },
        { "web_request->requestpath", "/a.rorar" },
        { "web_request->querystring", "x=1&a=q" },
        { "web_request->nosuchmember === null", "true" },
    };
    run_cases(rt, cases);
}

TEST(WebRequest, ServerVariablesAndTheRecordMap)
{
    Runtime rt;
    rt.request.method = "GET";
    rt.request.path = "/a.rorar";
    rt.request.query_string = "x=1";
    // The second header already starts with http_, and it has to appear as HTTP_REMOTE_USER,
    // without the prefix being doubled.
    rt.request.headers = { { "content-length", "7" }, { "http_remote_user", "u" } };
    // SCRIPT_NAME differs from the request path to show that a server variable wins over the value
    // derived from the record. PATH_INFO has no variable and falls back to the path. The empty
    // REQUEST_ID has to come back as an empty text, not as null.
    rt.request.server_vars = { { "SCRIPT_NAME", "/other.rorar" }, { "Content_Type", "text/x" }, { "REQUEST_ID", "" } };
    // The scheme alone is enough for the HTTPS parameter to read "on", while request_protocol
    // returns it as it was stored.
    rt.request.scheme = "HTTPS";
    constexpr Case cases[] = {
        { "web_request->requestparams->find('REQUEST_METHOD')", "GET" },
        { "web_request->requestparams->find('SCRIPT_NAME')", "/other.rorar" },
        { "web_request->requestparams->find('PATH_INFO')", "/a.rorar" },
        { "web_request->requestparams->find('CONTENT_LENGTH')", "7" },
        { "web_request->requestparams->find('HTTP_REMOTE_USER')", "u" },
        { "web_request->requestparams->find('HTTPS')", "on" },
        { "web_request->content_type", "text/x" },
        { "web_request->requestid === ''", "true" },
        { "web_request->remote_port", "0" },
        { "request->keys->join(',')", "body,cookies,files,form_params,headers,method,params,path,query_params,query_string,scheme,server_vars" },
        { "server_var('script_name')", "/other.rorar" },
        { "request_protocol", "HTTPS" },
        { "request_host === null", "true" },
        { "server_name === ''", "true" },
    };
    run_cases(rt, cases);
}

TEST(WebRequest, MultipartFormAndPlainHttps)
{
    Runtime rt;
    rt.request.method = "POST";
    rt.request.path = "/m.rorar";
    // The body is left empty, so poststring has to be rebuilt from the parameters. They are given
    // as b, a and come out in key order.
    rt.request.form_params = { { "b", Value::string("2") }, { "a", Value::string("1") } };
    // "yes" does not count as a secure connection, unlike the "ON" in sample_request.
    rt.request.server_vars = { { "HTTPS", "yes" } };
    constexpr Case cases[] = {
        { "web_request->poststring", "a=1&b=2" },
        { "web_request->issecure", "false" },
        { "web_request->stdin === ''", "true" },
    };
    run_cases(rt, cases);
}

TEST(WebRequest, ConnectionObjectFeedsTheRequest)
{
    Runtime rt;
    rt.request.body = "from-record";
    // The connection reads its body from the same request record. A value inserted through
    // pull_request can be read back as a member of the connection, so pull_request must hand out
    // the connection's own map.
    constexpr Case cases[] = {
        { "http_server_web_connection('a', 'b')", "transport=a" },
        { "http_server_web_connection->stdin", "from-record" },
        { "local(c = http_server_web_connection); #c->pull_request->insert('x' = 1); #c->x", "1" },
        { "web_request_impl(http_server_web_connection)->stdin", "from-record" },
    };
    run_cases(rt, cases);
}

TEST(WebRequest, UploadViews)
{
    Runtime rt;
    rt.request.method = "POST";
    rt.request.path = "/u.rorar";
    // The map has five entries but a stored size of 3, so an answer that counted its entries would
    // stand out.
    rt.request.files = { { "f", Value::map({ { "filename", Value::string("x.txt") }, { "content_type", Value::null() },
                                  { "size", Value::small_integer(3) }, { "tmp_path", Value::string("/tmp/s") },
                                  { "content", Value::string("abc") } }) } };
    constexpr Case cases[] = {
        { "web_request->fileparam('f')->size", "3" },
        // The size hot paths of maps, on a value and through a variable, leave tagged maps alone.
        { "local(f = web_request->fileparam('f')); #f->size + #f->filesize", "6" },
        { "local(n = 0, f = web_request->fileparam('f')); loop(2) => { #n += #f->size }; #n", "6" },
        { "web_request->fileparam('f')->path + web_request->fileparam('f')->tmp_path", "/tmp/s/tmp/s" },
        { "web_request->fileparam('f')->content", "abc" },
        { "web_request->fileparam('f')->fieldname === null", "true" },
        { "web_request->fileparam('f')->contains('mimetype')", "false" },
        { "web_request->fileparam('F')->type", "void" },
        { "web_request->fileuploads->first->second->second === null", "true" },
        { "web_request->fileuploads->first->first->second", "f" },
    };
    run_cases(rt, cases);
}

TEST(WebRequest, CompatibilityMembersOnAnyValue)
{
    Runtime rt;
    // The key is the text "1", while the first case asks for the integer 1; the argument is turned
    // into text before the lookup.
    rt.request.params = { { "1", Value::string("one") }, { "a", Value::string("x") } };
    rt.request.query_params = { { "q", Value::string("Q") } };
    rt.request.server_vars = { { "HTTPS", "ON" } };
    // A map's own key comes before the compatibility member: with a params key the answer is 3,
    // without one it is the request's parameters. The is_https member of a plain value compares
    // the variable exactly, so "ON" gives false here.
    constexpr Case cases[] = {
        { "5->param(1)", "one" },
        { "'t'->param('none', 7)", "7" },
        { "'t'->param === null", "true" },
        { "map('params' = 3)->params", "3" },
        { "map('k' = 3)->params->find('a')", "x" },
        { "1->getparam('q')", "Q" },
        { "1->is_https", "false" },
        { "1->get_database_host === ''", "true" },
    };
    run_cases(rt, cases);
    rt.request.server_vars = { { "HTTPS", "on" } };
    EXPECT_EQ(eval_text(rt, "1->is_https"), "true");
    // With the variables gone the scheme decides, and there capitals are accepted.
    rt.request.server_vars.clear();
    rt.request.scheme = "HTTPS";
    EXPECT_EQ(eval_text(rt, "1->ishttps"), "true");
}

TEST(WebResponse, StatusHeadersAndCookies)
{
    Runtime rt;
    // Statuses are clamped to 100 through 599, and text that is not a number ends at 599 too. A
    // redirect is held to at most 399 and defaults to 302. The Location header in the joined list
    // is left over from the redirect to /y, and setheader('x-a') replaces both X-A headers because
    // names ignore case. Line breaks are refused in values since they would begin a new header
    // line. After the failed setheaders call no headers remain, which the size of 0 confirms.
    constexpr Case cases[] = {
        { "array(web_response->setstatus(42), web_response->setstatus(1000), web_response->setstatus('abc'))",
            "100, 599, 599" },
        { "web_response->setstatus(404, 'Gone'); web_response->setstatus(404); web_response->getstatus->second",
            "Not Found" },
        { "response_redirect('/x', 500); array(response_status(), response_header('Location'))", "399, /x" },
        { "response_redirect('/y', 301); response_status()", "301" },
        { "response_redirect('/y'); response_status()", "302" },
        { "web_response->addheader('X-A', 1); web_response->addheader('X-A', 2); web_response->setheader('x-a', 3); "
          "web_response->headers->join(';')",
            "first=Location, name=Location, second=/y, value=/y;first=x-a, name=x-a, second=3, value=3" },
        { "web_response->setheader('X-A', 'a' + \"\\n\" + 'B: c')", "error: header `X-A` has a line break in its value" },
        { "web_response->addheader('X-B', \"a\\rb\")", "error: header `X-B` has a line break in its value" },
        { "web_response->setheader('X A', 1)", "error: invalid header name `X A`" },
        { "response_header('Bad:', 'v')", "error: invalid header name `Bad:`" },
        { "response_redirect(\"/z\\r\\nSet-Cookie: a=b\")", "error: header `Location` has a line break in its value" },
        { "response_content_type(\"text/html\\n\")", "error: header `Content-Type` has a line break in its value" },
        { "web_response->setheaders(array(1, 2))", "error: web_response->setHeaders requires header pairs" },
        { "web_response->headers->size", "0" },
        { "web_response->setcookie('a', 1, -httponly); web_response->cookies->first->find('httpOnly')", "true" },
        { "web_response->setcookie('a b', 1)", "error: invalid cookie name `a b`" },
        { "response_cookie('x;y', 1)", "error: invalid cookie name `x;y`" },
        { "response_expire_cookie('old'); web_response->cookies->last->find('path')", "/" },
    };
    run_cases(rt, cases);
    // Checked with ASSERT because at() throws when the name is missing.
    ASSERT_TRUE(rt.response.cookies.contains("old"));
    // A Max-Age of 0 tells the browser to drop the cookie at once.
    EXPECT_EQ(rt.response.cookies.at("old").max_age, 0);
}

TEST(WebResponse, SendFileMakesTheWholeReply)
{
    Runtime rt;
    // -noabort lets the script go on after the call, so it can read back the headers. The content
    // type comes from the first bytes, not from the file name: GIF89a gives image/gif although the
    // name ends in .pdf, and unknown data gives application/octet-stream. In the file name a quote
    // is escaped and line breaks are dropped. The length of 8 counts the bytes of "GIF89a..".
    constexpr Case cases[] = {
        { "web_response->sendfile(bytes('GIF89a..'), 'a\"b.pdf', -noabort); web_response->header('content-type')",
            "image/gif" },
        { "web_response->header('Content-Disposition')", "attachment; filename=\"a\\\"b.pdf\"" },
        { "web_response->header('Content-Length')", "8" },
        { "web_response->sendfile('ab', \"x\\r\\ny.txt\", -noabort); web_response->header('Content-Disposition')",
            "attachment; filename=\"xy.txt\"" },
        { "web_response->header('Content-Type')", "application/octet-stream" },
        { "web_response->sendfile('%PDF-1.4', 'd.pdf', -disposition = 'inline', -noabort); "
          "web_response->header('Content-Disposition') + ' ' + web_response->header('Content-Type')",
            "inline; filename=\"d.pdf\" application/pdf" },
        { "web_response->sendfile", "error: web_response->sendFile requires data" },
    };
    run_cases(rt, cases);
    // Has to be read before the next call, which sets the flag.
    EXPECT_FALSE(rt.aborted);
    // Without -noabort the script ends inside sendfile: 'after' is not reached and the script
    // yields no text.
    EXPECT_EQ(eval_text(rt, "web_response->sendfile('z'); 'after'"), "");
    EXPECT_TRUE(rt.aborted);
    // The body is z alone, so each sendfile replaces what earlier calls had put there.
    EXPECT_EQ(rt.response.body, "z");
}

}
