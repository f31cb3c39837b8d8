// Serving resolved paths: static files, pages in pooled states, _init.inc and the startup stage.
#include "runtime/state.h"
#include "service/page_runner.h"
#include "service/paths.h"
#include "service/startup.h"
#include "service_test_support.h"
#include "template/tag_memo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>

using namespace tanvo;
using namespace tanvo::service;
using namespace tanvo::service::testing_support;

namespace {

// A file that exists is cut to the new text, which is how tests rewrite a page in place. The
// temporary stream closes at the end of its statement, so a test that sets the modification time
// afterwards is not overtaken by a late flush.
void touch(std::string const& path, std::string_view text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// Sets a variable for one test and puts back what was there.
class ScopedEnv {
public:
    // A null value unsets the variable for the scope. Only the pointer to the name is kept, so the
    // name has to outlive the object; the tests pass literals.
    ScopedEnv(char const* name, char const* value) : m_name(name)
    {
        // Copied into a string before the change below, because setenv may invalidate the pointer
        // that getenv returned.
        if (char const* old = ::getenv(name))
            m_old = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Nested objects for the same variable unwind in reverse order, so each one puts back what its
    // own constructor found.
    ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

private:
    char const* m_name;
    // Empty optional means the variable was not set, which the destructor restores by unsetting it
    // rather than by setting an empty string.
    std::optional<std::string> m_old;
};

// The root is a subfolder of the temporary folder, so a test can also place files beside or above
// the root, such as an outside page or the RorarStartup folder, and have them removed with the
// rest.
class PageRunner : public testing::Test {
protected:
    PageRunner() : m_root(m_folder / "site") { std::filesystem::create_directories(m_root); }

    void page(std::string_view name, std::string_view text) { touch(m_root + "/" + std::string(name), text); }

    // Joins the name to the root as it is, without resolving links or checking that the file
    // exists, so those cases reach render_or_read untouched.
    Result<RenderedResponse> serve(std::string_view name, RequestContext request = {})
    {
        return render_or_read(m_root + "/" + std::string(name), m_root, std::move(request));
    }

    // Folds success and failure into one string, so that a test can compare either with a single
    // expectation; a failure reads "error: " followed by the error's text.
    std::string body(std::string_view name)
    {
        auto result = serve(name);
        return result.is_error() ? "error: " + result.error().text() : result.value().body;
    }

    // Must stay declared before m_root, whose initializer builds its path from it.
    TempFolder m_folder;
    std::string m_root;
};

}

TEST(PageStyle, PlainSourceOrTemplate)
{
    struct Case {
        std::string_view text;
        bool source;
    };
    // The verdict rests on the first word after a byte order mark, white space (Unicode spaces
    // too) and closed comments. The word is matched whole and in any case: `IF(true)` counts,
    // `variable(1)` does not, although it begins with var. A closing tag such as `[/if]` or a
    // `<?rorar` mark later in the text makes it a template in spite of a fitting first word.
    Case const cases[] = {
        { "\xEF\xBB\xBF\n\n// note\nvar(x = 1)", true },
        { "  /* a */ /* b */ local(a = 1)", true },
        { "#!/usr/bin/tanvo\nanything", true },
        { "<html>[1]</html>", false },
        { "[x]", false },
        { "var(x = 1) [/if]", false },
        { "if(1) <?rorar 1 ?>", false },
        { "IF(true)", true },
        { "Define_AtBegin => {}", true },
        { "x = 1", false },
        { "", false },
        { "/* unclosed var(x)", false },
        { "\xC2\xA0\xE2\x80\x83return 1", true },
        { "variable(1)", false },
    };
    // PrintToString escapes the byte order marks and line breaks, which would garble a failure
    // message if printed raw.
    for (auto const& c : cases)
        EXPECT_EQ(is_source_style_rorar(c.text), c.source) << testing::PrintToString(c.text);
}

TEST(PageStyle, StaticContentTypes)
{
    struct Case {
        std::string_view path;
        std::string_view type;
    };
    // The extension is compared with its case, so `a.CSS` gets the same fallback type as a name
    // with no extension at all.
    Case const cases[] = {
        { "a.js", "application/javascript; charset=utf-8" },
        { "a.htm", "text/html; charset=utf-8" },
        { "a.css", "text/css; charset=utf-8" },
        { "a.json", "application/json; charset=utf-8" },
        { "a.jpeg", "image/jpeg" },
        { "a.svg", "image/svg+xml" },
        { "a.CSS", "application/octet-stream" },
        { "Makefile", "application/octet-stream" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(static_content_type(c.path), c.type) << c.path;
}

TEST_F(PageRunner, StaticFilesAndDirectories)
{
    page("a.css", "p {}");
    page("empty.txt", "");
    // An upper-case page extension is neither run nor sent as a static file. The file exists, yet
    // the expected answer below is "not found", so its source is not shown.
    page("x.RORAR", "var(x = 1)");
    std::filesystem::create_directories(m_root + "/dir");
    auto css = serve("a.css");
    ASSERT_FALSE(css.is_error());
    EXPECT_EQ(css.value().body, "p {}");
    EXPECT_EQ(css.value().content_type, "text/css; charset=utf-8");
    EXPECT_EQ(css.value().response.status, 200);
    EXPECT_EQ(body("empty.txt"), "");
    EXPECT_EQ(body("dir"), "error: directory has no index file");
    // The root itself, with no name after it, takes the same directory answer as a folder inside
    // it.
    EXPECT_EQ(render_or_read(m_root, m_root, {}).error().message(), "directory has no index file");
    EXPECT_EQ(body("x.RORAR"), "error: not found");
    // A missing static file and a missing page fail with the same wording, which carries the full
    // path and the system's own message.
    EXPECT_EQ(body("gone.css"), "error: failed to read `" + m_root + "/gone.css`: No such file or directory");
    EXPECT_EQ(body("gone.rorar"), "error: failed to read `" + m_root + "/gone.rorar`: No such file or directory");
}

TEST_F(PageRunner, PagesRunAsSourceOrTemplate)
{
    // The value of a bare expression becomes page text: $x is 2, the sum is 3, and joined to the
    // string it gives "sum 3".
    page("plain.rorar", "var(x = 2)\n'sum ' + ($x + 1)\n");
    page("tpl.lp", "<b>[2 * 3]</b>");
    page("fails.rorar", "var(x = 1)\nfail(-1, 'broken')\n");
    // The code given to fail has to reach the caller unchanged, so the test reads the code and not
    // only the text.
    page("coded.rorar", "var(x = 1)\nfail(503, 'later')\n");
    page("atend.rorar", "var(x = 1)\ndefine_atend => { stdout('+end') }\n'page'\n");
    // Setting content_body drops the text 'printed', but what the at-end block writes is still
    // added after the replacement.
    page("cb.rorar", "var(content_body = 'replaced')\ndefine_atend => { stdout('+buffer') }\n'printed'\n");
    auto plain = serve("plain.rorar");
    ASSERT_FALSE(plain.is_error()) << plain.error().text();
    EXPECT_EQ(plain.value().body, "sum 3");
    EXPECT_EQ(plain.value().content_type, PAGE_CONTENT_TYPE);
    EXPECT_EQ(body("tpl.lp"), "<b>6</b>");
    EXPECT_EQ(body("fails.rorar"), "error: broken");
    EXPECT_EQ(serve("coded.rorar").error().code(), 503);
    EXPECT_EQ(body("atend.rorar"), "page+end");
    EXPECT_EQ(body("cb.rorar"), "replaced+buffer");
}

TEST_F(PageRunner, AssignedContentBodyIsTheRawBody)
{
    // An assignment makes the value the raw body, sent as it is; the declaration form only sets
    // the variable, which replaces the page text and is followed by the at-end output.
    page("assigned.rorar", "var(content_body) = 'raw'\ndefine_atend => { stdout('+end') }\n'page'\n");
    // The assignment rule also holds for the `$` form and for a bytes value: the body is "b" with
    // no "+end" after it. The first line is there to make the file source, since the page would
    // otherwise open with a word that does not.
    page("variable.rorar", "var(x = 1)\n$content_body = bytes('b')\ndefine_atend => { stdout('+end') }\n");
    page("declared.rorar", "var(content_body = 'declared')\ndefine_atend => { stdout('+end') }\n'page'\n");
    EXPECT_EQ(body("assigned.rorar"), "raw");
    EXPECT_EQ(body("variable.rorar"), "b");
    EXPECT_EQ(body("declared.rorar"), "declared+end");
}

TEST_F(PageRunner, NearestInitFileRunsFirst)
{
    // This file lies one level above the root, so the search for an init file must stop before it.
    // The page at the top then finds no value for `who` and prints "[]".
    touch(m_folder / "_init.inc", "var(who = 'above the root')\n");
    page("top.rorar", "var(x = 1)\n'[' + var(who) + ']'\n");
    page("a/_init.inc", "var(who = 'a')\n");
    // There is no init file in a/b, so the search climbs one folder and finds the one in a.
    page("a/b/page.rorar", "var(x = 1)\n'[' + var(who) + ']'\n");
    // Here the brackets are tag marks and leave no trace in the output, whereas in the .rorar
    // pages they are characters inside string literals. Hence "a" for this page and "[a]" for the
    // other.
    page("a/page.lp", "[$who]");
    // An init file that sets content_body answers the request by itself. The page after it is not
    // run, so its fail has no effect, and it need not even exist, as the request for
    // c/missing.rorar shows.
    page("c/_init.inc", "var(content_body = 'from init')\n");
    page("c/page.rorar", "var(x = 1)\nfail(-1, 'never runs')\n");
    // Each run adds one letter to `runs`, so the body counts the runs: one gives "i", two would
    // give "ii".
    page("d/_init.inc", "var(x = 1)\nvar(runs = var(runs) + 'i')\n$runs\n");
    std::filesystem::create_symlink(m_root + "/d/_init.inc", m_root + "/d/self.rorar");
    EXPECT_EQ(body("top.rorar"), "[]");
    EXPECT_EQ(body("a/b/page.rorar"), "[a]");
    EXPECT_EQ(body("a/page.lp"), "a");
    EXPECT_EQ(body("c/page.rorar"), "from init");
    EXPECT_EQ(body("c/missing.rorar"), "from init");
    // A page that is its own _init.inc runs once.
    EXPECT_EQ(body("d/self.rorar"), "i");
}

TEST_F(PageRunner, PageLinkedOutOfTheRootIsNotRun)
{
    touch(m_folder / "outside.rorar", "var(x = 1)\n'outside'\n");
    // The link's own path is inside the root but its target is not; the answer is the plain "not
    // found", which does not tell that a target exists.
    std::filesystem::create_symlink(m_folder / "outside.rorar", m_root + "/in.rorar");
    EXPECT_EQ(body("in.rorar"), "error: not found");
    // A link that stays inside is followed, absolute or not.
    page("real.rorar", "var(x = 1)\n'inside'\n");
    std::filesystem::create_symlink(m_root + "/real.rorar", m_root + "/absolute.rorar");
    // A relative target is resolved from the folder of the link, here the root itself.
    std::filesystem::create_symlink("real.rorar", m_root + "/relative.rorar");
    EXPECT_EQ(body("absolute.rorar"), "inside");
    EXPECT_EQ(body("relative.rorar"), "inside");
    // A folder whose name ends like a page is still handled as a folder and is not opened as
    // source.
    std::filesystem::create_directories(m_root + "/folder.rorar");
    EXPECT_EQ(body("folder.rorar"), "error: directory has no index file");
}

TEST_F(PageRunner, TemplatePagesFollowTheirFile)
{
    // Same length and the tag at the same place: only the stamp tells the versions apart, and
    // the parsed tag must go with the old text.
    page("t.lp", "<b>[2 * 3]</b>");
    EXPECT_EQ(body("t.lp"), "<b>6</b>");
    EXPECT_EQ(body("t.lp"), "<b>6</b>");
    auto written = std::filesystem::last_write_time(m_root + "/t.lp");
    page("t.lp", "<b>[2 + 3]</b>");
    // Moves the time on by a full second, because two quick writes could otherwise carry the same
    // stamp on a coarse file clock, and nothing else tells these two texts apart.
    std::filesystem::last_write_time(m_root + "/t.lp", written + std::chrono::seconds(1));
    EXPECT_EQ(body("t.lp"), "<b>5</b>");
    // The length changes this time, so no stamp has to be set. The two tags give 2 and 9, which
    // stand side by side as "29".
    page("t.lp", "<i>[1 + 1][3 * 3]</i>");
    EXPECT_EQ(body("t.lp"), "<i>29</i>");
    // Two pages whose tags sit at the same offsets keep their own code.
    page("u.lp", "<b>[7 - 3]</b>");
    EXPECT_EQ(body("u.lp"), "<b>4</b>");
    EXPECT_EQ(body("t.lp"), "<i>29</i>");
}

TEST_F(PageRunner, TemplatePagesIncludeBesideTheirRealPath)
{
    page("real/part.inc", "part");
    page("real/p.lp", "<[include('part.inc')]>");
    // A decoy: if the include were looked up beside the link p.lp instead of beside the file it
    // points to, this text would appear.
    page("part.inc", "wrong part");
    std::filesystem::create_directory_symlink(m_root + "/real", m_root + "/linked");
    std::filesystem::create_symlink(m_root + "/real/p.lp", m_root + "/p.lp");
    // The first name is asked for again at the end, to show that serving the same file through two
    // links in between has not changed how its include resolves.
    for (std::string_view name : { "real/p.lp", "linked/p.lp", "p.lp", "real/p.lp" })
        EXPECT_EQ(body(name), "<part>") << name;
    // Under a root reached through a link the page is still inside it.
    std::filesystem::create_directory_symlink(m_root, m_folder / "alias");
    auto aliased = render_or_read(m_folder / "alias/real/p.lp", m_folder / "alias", {});
    ASSERT_FALSE(aliased.is_error()) << aliased.error().text();
    EXPECT_EQ(aliased.value().body, "<part>");
    page("escape.lp", "[include('../../outside.inc')]");
    touch(m_folder / "outside.inc", "outside");
    EXPECT_NE(body("escape.lp"), "outside");
}

TEST_F(PageRunner, UploadsAreRemovedAfterThePage)
{
    page("ok.rorar", "var(x = 1)\n'ok'\n");
    page("bad.rorar", "var(x = 1)\nfail(-1, 'bad')\n");
    // Covers three ways out of a request: a page that succeeds, one that fails, and a name with no
    // file behind it. The upload has to be gone after each, so it is written anew in every round.
    for (std::string_view name : { "ok.rorar", "bad.rorar", "plain.css" }) {
        std::string spooled = m_folder / "upload.tmp";
        touch(spooled, "bytes");
        // The entry has to carry both fields, the storage kind and the path of the spooled file,
        // as the request would hold them for a real upload.
        ValueMap upload;
        upload.emplace("stored_as", Value::string("tempfile"));
        upload.emplace("tmp_path", Value::string(spooled));
        RequestContext request;
        request.files.emplace("f", Value::map(std::move(upload)));
        (void)serve(name, std::move(request));
        EXPECT_FALSE(std::filesystem::exists(spooled)) << name;
    }
}

TEST_F(PageRunner, PoolKeepsResetStates)
{
    page("set.rorar", "var(x = 1)\nvar(kept = 'yes')\n'set'\n");
    page("get.rorar", "var(x = 1)\n'kept=' + var(kept)\n");
    {
        ScopedEnv size("TANVO_RUNTIME_POOL_SIZE", "1");
        ScopedEnv modules("TANVO_MODULES_DISABLED", nullptr);
        // The handle is a temporary that dies at the end of the statement and gives the state back
        // to the pool, so the next call can get it again. The raw pointer is kept for comparing
        // identity only and must not be followed.
        Runtime* first = acquire_runtime().get();
        Runtime* second = acquire_runtime().get();
        EXPECT_EQ(first, second);
        EXPECT_EQ(idle_runtime_count(), 1u);
        EXPECT_EQ(body("set.rorar"), "set");
        // This page runs after one that set `kept`, with a pool that holds a single state; the
        // empty value shows that the state was reset on the way.
        EXPECT_EQ(body("get.rorar"), "kept=");
        {
            // The idle state was built with other module settings, so it does not fit this
            // request. A new one is built, and the idle count of 0 shows that the old one was not
            // left waiting.
            ScopedEnv other("TANVO_MODULES_DISABLED", "xml");
            auto state = acquire_runtime();
            EXPECT_TRUE(state->service);
            EXPECT_TRUE(state->disabled_modules.contains(RuntimeModule::Xml));
            EXPECT_EQ(idle_runtime_count(), 0u);
        }
    }
    // With a size of 0 a state is not kept when its handle goes, and none of those kept earlier
    // counts as idle any more.
    ScopedEnv off("TANVO_RUNTIME_POOL_SIZE", "0");
    EXPECT_EQ(body("get.rorar"), "kept=");
    (void)acquire_runtime();
    EXPECT_EQ(idle_runtime_count(), 0u);
}

// A pooled state answers every page exactly as a freshly built one does, whatever the page
// before it left behind; each probe runs once in a fresh state and once after the dirty page.
TEST_F(PageRunner, NothingOfOnePageReachesTheNext)
{
    // Leaves a mark in as many places as a page can reach: variables, methods, types, response
    // fields, date and log settings, captures, an at-end block, the last error and output not yet
    // flushed. The protect block swallows its failure, so the page still finishes. A new kind of
    // state that pages can change belongs here, with a probe for it.
    page("dirty.rorar",
        "var(kept = 'yes')\n"
        "define answer() => 42\n"
        "define box => type { data v = 5 }\n"
        "web_response->setheader('X-Left', 'over')\n"
        "web_response->setcookie('left', 'over')\n"
        "web_response->setstatus(201)\n"
        "date_setformat('%Y')\n"
        "log_setdestination(2, 2)\n"
        "local(r = regexp('a'), c = { 1 })\n"
        "define_atend => { stdout('+late') }\n"
        "protect => { fail(7, 'left over') }\n"
        "error_seterrorcode(7)\n"
        "stdout('unflushed')\n"
        "'dirty'\n");
    // The order matters: the checks further down pick out the first and the fifth answer by index.
    std::pair<std::string_view, std::string_view> const probes[] = {
        { "vars.rorar", "'kept=' + var(kept) + ' ' + (var(kept) === null)\n" },
        { "method.rorar", "answer()\n" },
        { "type.rorar", "box()->v\n" },
        { "error.rorar", "error_code() + ':' + error_msg() + ':' + error_type()\n" },
        { "date.rorar", "date_format('2024-03-07 09:05')\n" },
        { "captures.rorar", "local(c = { 2 }); #c->invoke + ' ' + regexp('b')\n" },
        { "response.rorar", "response_status() + ' ' + (response_header('X-Left') === null)\n" },
        { "plain.rorar", "'page'\n" },
    };
    // Flattens a whole answer into one string, in the order body, status, headers, cookie names,
    // number of extra headers, content type. One comparison then catches a leak in any of them; a
    // header set to `over` reads "X-Left=over,". An error yields its text alone.
    auto answer = [&](std::string_view name) {
        auto result = serve(name);
        if (result.is_error())
            return "error: " + result.error().text();
        auto const& response = result.value().response;
        std::string cookies;
        for (auto const& [cookie, _] : response.cookies)
            cookies += cookie + ",";
        std::string headers;
        for (auto const& [header, value] : response.headers)
            headers += header + "=" + value + ",";
        return result.value().body + "|" + std::to_string(response.status) + "|" + headers + "|" + cookies + "|"
            + std::to_string(response.extra_headers.size()) + "|" + result.value().content_type;
    };
    ScopedEnv modules("TANVO_MODULES_DISABLED", nullptr);
    std::vector<std::string> fresh;
    {
        // A pool size of 0 means each of these answers comes from a newly built state, which makes
        // them the reference for the second pass.
        ScopedEnv off("TANVO_RUNTIME_POOL_SIZE", "0");
        for (auto const& [name, text] : probes) {
            page(name, "local(probe = 1)\n" + std::string(text));  // a first word that makes it source
            fresh.push_back(answer(name));
        }
        // Checks that the dirty page really leaves its marks in its own answer; without them the
        // later comparisons would pass without proving anything.
        std::string dirty = answer("dirty.rorar");
        for (std::string_view left : { "|201|", "X-Left=over,", "|left,|" })
            EXPECT_NE(dirty.find(left), std::string::npos) << dirty;
    }
    // Pins two references to literal values, since a comparison of two equally wrong answers would
    // pass. An unset variable prints as nothing but still equals null, hence "kept= true".
    EXPECT_EQ(fresh[0].substr(0, fresh[0].find('|')), "kept= true");
    EXPECT_EQ(fresh[4].substr(0, fresh[4].find('|')), "2024-03-07 09:05:00");
    // A single place in the pool forces the dirty page and the probe after it into the same state.
    ScopedEnv size("TANVO_RUNTIME_POOL_SIZE", "1");
    for (size_t i = 0; i < std::size(probes); ++i) {
        answer("dirty.rorar");
        // Borrows the state and returns it within the statement, so the probe can still have it;
        // the address is compared again after the probe.
        Runtime* reused = acquire_runtime().get();
        EXPECT_EQ(answer(probes[i].first), fresh[i]) << probes[i].first;
        EXPECT_EQ(acquire_runtime().get(), reused);  // the probe ran in the dirty page's state
    }
}

TEST_F(PageRunner, StartupRunsInPathOrderAndAnswersWithItsBody)
{
    // The startup folder is looked for beside the root, not inside it.
    std::string folder = m_folder / "RorarStartup";
    touch(folder + "/a.rorar", "var(order = var(order) + 'a')\n");
    // Upper-case letters sort before lower-case ones, so this file runs first and sets 'B'. Then
    // a.rorar makes it 'Ba', and b.lp answers with "Bab". This also shows that the files share
    // their variables, and that the extension may carry a digit.
    touch(folder + "/B.rorar9", "var(order = 'B')\n");
    touch(folder + "/b.lp", "[var(content_body = var(order) + 'b')]");
    touch(folder + "/x.RORAR", "var(content_body = 'never')\n");
    auto answered = run_rorarstartup_atbegin(m_root, {});
    ASSERT_FALSE(answered.is_error()) << answered.error().text();
    ASSERT_TRUE(answered.value().has_value());
    EXPECT_EQ(answered.value()->body, "Bab");
    EXPECT_EQ(answered.value()->content_type, PAGE_CONTENT_TYPE);
}

TEST_F(PageRunner, StartupWithoutPageFilesTakesNoState)
{
    std::string folder = m_folder / "RorarStartup";
    touch(folder + "/README", "var(content_body = 'no')");
    touch(folder + "/notes.txt", "var(content_body = 'no')");
    touch(folder + "/x.RORAR", "var(content_body = 'no')");
    // A folder with a fitting name must not be taken for a startup file.
    std::filesystem::create_directories(folder + "/sub.rorar");
    ScopedEnv size("TANVO_RUNTIME_POOL_SIZE", "0");
    auto answered = run_rorarstartup_atbegin(m_root, {});
    ASSERT_FALSE(answered.is_error());
    EXPECT_FALSE(answered.value().has_value());
    // A root that does not exist is not an error for this stage either; it gives an empty answer.
    EXPECT_FALSE(run_rorarstartup_atbegin(m_folder / "no-such-root", {}).value().has_value());
}

TEST_F(PageRunner, StartupLeavesNothingToThePage)
{
    std::string folder = m_folder / "RorarStartup";
    // Printed text alone is no answer: without a content_body the stage returns an empty optional
    // and the request goes on to its page.
    touch(folder + "/a.rorar", "var(x = 1)\nvar(secret = 'startup')\nstdout('printed')\n");
    std::string spooled = m_folder / "upload.tmp";
    touch(spooled, "bytes");
    ValueMap upload;
    upload.emplace("stored_as", Value::string("tempfile"));
    upload.emplace("tmp_path", Value::string(spooled));
    RequestContext request;
    request.files.emplace("f", Value::map(std::move(upload)));
    auto answered = run_rorarstartup_atbegin(m_root, request);
    ASSERT_FALSE(answered.is_error());
    EXPECT_FALSE(answered.value().has_value());
    // The page has yet to read its uploads, so this stage must leave them in place, unlike a
    // served page, which removes them.
    EXPECT_TRUE(std::filesystem::exists(spooled));
    page("p.rorar", "var(x = 1)\n'[' + var(secret) + ']'\n");
    EXPECT_EQ(body("p.rorar"), "[]");
}

TEST_F(PageRunner, StartupHooksRunAfterTheFiles)
{
    std::string folder = m_folder / "RorarStartup";
    // The hook is registered while $x is 1 but reads 2, so it runs once the rest of the file is
    // done, and its content_body still counts as the answer.
    touch(folder + "/a.rorar", "var(x = 1)\ndefine_atbegin => { var(content_body = 'hook ' + $x) }\nvar(x = 2)\n");
    auto answered = run_rorarstartup_atbegin(m_root, {});
    ASSERT_FALSE(answered.is_error()) << answered.error().text();
    ASSERT_TRUE(answered.value().has_value());
    EXPECT_EQ(answered.value()->body, "hook 2");

    // A failure inside a hook becomes the failure of the whole stage and is not dropped.
    touch(folder + "/a.rorar", "var(x = 1)\ndefine_atbegin => { fail(-1, 'hook failed') }\n");
    auto failed = run_rorarstartup_atbegin(m_root, {});
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "hook failed");
}

TEST_F(PageRunner, TemplateTagsAreWorkedOutByTheFirstRenderOnly)
{
    page("part.inc", "<[$n]>");
    // Mixes paired tags, braces split over several tags, an include and an untaken branch. The
    // loop prints o, e, o for counts 1 to 3 and leaves n at 3; iterate adds 12, the include <3>,
    // the if y, and the while raises n to 5.
    page("t.lp", "[var(n = 0)][loop(3)][if (loop_count % 2 == 0) {]e[} else {]o[}][$n += 1][/loop]"
                 "[iterate(array(1, 2), var(i)); $i; /iterate][include('part.inc')]"
                 "[if(1)]y[else]n[/if][while ($n < 5) {][$n += 1][}][$n]");
    std::string const expected = "oeo12<3>y5";
    // The counter is shared with other tests, so only differences from this starting value mean
    // anything.
    uint64_t before = templates::tag_facts_worked_out();
    EXPECT_EQ(body("t.lp"), expected);
    uint64_t first = templates::tag_facts_worked_out() - before;
    EXPECT_GT(first, 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(body("t.lp"), expected);
    // Three more renders must add nothing: the total is still what the first render alone needed.
    EXPECT_EQ(templates::tag_facts_worked_out() - before, first);

    // A changed file is a new source and learns its tags again.
    auto written = std::filesystem::last_write_time(m_root + "/t.lp");
    page("t.lp", "[var(n = 0)][loop(3)][if (loop_count % 2 == 0) {]E[} else {]O[}][$n += 1][/loop]"
                 "[iterate(array(1, 2), var(i)); $i; /iterate][include('part.inc')]"
                 "[if(1)]y[else]n[/if][while ($n < 5) {][$n += 1][}][$n]");
    // The new text has the same length, as only the case of two letters changed, so the stamp has
    // to tell the two versions apart.
    std::filesystem::last_write_time(m_root + "/t.lp", written + std::chrono::seconds(1));
    EXPECT_EQ(body("t.lp"), "OEO12<3>y5");
    EXPECT_GT(templates::tag_facts_worked_out() - before, first);
}

TEST_F(PageRunner, TemplateTagsKeptForOneSourceServeEveryThread)
{
    // The `|` parts the two results of the condition, so the page prints 1, 2, x, 4, 5, x and so
    // on up to 50.
    page("t.lp", "[loop(50)][loop_count % 3 == 0 ? 'x' | loop_count][/loop]");
    std::string expected;
    for (int i = 1; i <= 50; ++i)
        expected += i % 3 == 0 ? "x" : std::to_string(i);
    // One slot per thread, sized before any thread starts, so the threads write without a lock.
    // The checks wait until all have joined.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    // The index is captured by value, because the loop changes it while earlier threads are
    // running.
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::string got = body("t.lp");
                if (got != expected)
                    seen[t] = got;
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (auto const& wrong : seen)
        EXPECT_EQ(wrong, "");
}

TEST_F(PageRunner, KeptRootFollowsTheDirectoryItsPathNames)
{
    // The root as a web server deploys it: a link swapped from one release to the next.
    std::string const site = m_folder / "current";
    for (char const* release : { "one", "two" }) {
        touch(m_folder / release + "/p.rorar", std::string("var(x = 1)\n'") + release + "'\n");
        touch(m_folder / release + "/t.lp", std::string("[include('i.inc')]"));
        touch(m_folder / release + "/i.inc", release);
    }
    std::filesystem::create_directory_symlink(m_folder / "one", site);
    // Needed beside body(), which serves from the fixture's root; here both the page path and the
    // root are named through the link.
    auto serve_in = [&](std::string_view name) {
        auto result = render_or_read(site + "/" + std::string(name), site, {});
        return result.is_error() ? "error: " + result.error().text() : result.value().body;
    };
    EXPECT_EQ(serve_in("p.rorar"), "one");
    // Taken after the first request, which has already opened the root; the rounds below must
    // reuse it for source pages and includes alike.
    uint64_t opened = roots_opened();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(serve_in("p.rorar"), "one");
        EXPECT_EQ(serve_in("t.lp"), "one");
    }
    EXPECT_EQ(roots_opened(), opened);

    // Removes the link only; the release folder behind it stays and is used again at the end.
    std::filesystem::remove(site);
    std::filesystem::create_directory_symlink(m_folder / "two", site);
    EXPECT_EQ(serve_in("p.rorar"), "two");
    EXPECT_EQ(serve_in("t.lp"), "two");
    // Two pages were served since the swap but only the first had to open the new directory.
    EXPECT_EQ(roots_opened(), opened + 1);

    // Gone and back: the failure is the open's, as without a kept root.
    std::filesystem::remove(site);
    // rfind from position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(serve_in("p.rorar").rfind("error: ", 0), 0u);
    std::filesystem::create_directory_symlink(m_folder / "one", site);
    EXPECT_EQ(serve_in("p.rorar"), "one");
}

TEST_F(PageRunner, SettledPagesAreReadOnceAndChangedOnesAgain)
{
    // Moves a file's modification time into the past, so that it counts as settled. Each later
    // call in this test uses a different age, which also gives the rewritten file a new stamp.
    auto settle = [&](std::string_view name, int seconds_ago) {
        std::filesystem::last_write_time(m_root + "/" + std::string(name),
            std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
    };
    page("s.rorar", "var(x = 2)\n'sum ' + ($x + 1)\n");
    page("t.lp", "<b>[2 * 3]</b>");
    page("fresh.lp", "<b>[2 * 4]</b>");
    settle("s.rorar", 60);
    settle("t.lp", 60);
    uint64_t before = page_texts_read();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(body("s.rorar"), "sum 3");
        EXPECT_EQ(body("t.lp"), "<b>6</b>");
        EXPECT_EQ(body("fresh.lp"), "<b>8</b>");
    }
    // A page written just now may change again within the clock's tick: it is read each time.
    EXPECT_EQ(page_texts_read() - before, 2u + 3u);

    // Rewritten with the same length: the new time tells, source or template.
    page("s.rorar", "var(x = 5)\n'sum ' + ($x + 1)\n");
    page("t.lp", "<b>[2 + 3]</b>");
    settle("s.rorar", 30);
    settle("t.lp", 30);
    EXPECT_EQ(body("s.rorar"), "sum 6");
    EXPECT_EQ(body("t.lp"), "<b>5</b>");
    // The same name turns from template to source, so the decision about its style must be made
    // again together with the text.
    page("t.lp", "var(x = 1)\n'src'\n");
    settle("t.lp", 20);
    EXPECT_EQ(body("t.lp"), "src");
    EXPECT_EQ(body("t.lp"), "src");
    // Three more reads since the last count: one each for the rewritten s.rorar and t.lp, and one
    // for t.lp as source. The second request for that last version adds none.
    EXPECT_EQ(page_texts_read() - before, 5u + 3u);
}
