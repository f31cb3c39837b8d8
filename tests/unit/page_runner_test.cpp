// Serving resolved paths: static files, pages in pooled states, _init.inc and the startup stage.
#include "runtime/state.h"
#include "service/page_runner.h"
#include "service/startup.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <stdlib.h>
#include <sys/stat.h>

using namespace tanvo;
using namespace tanvo::service;
using namespace tanvo::service::testing_support;

namespace {

void touch(std::string const& path, std::string_view text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// Sets a variable for one test and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(char const* name, char const* value) : m_name(name)
    {
        if (char const* old = ::getenv(name))
            m_old = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

class PageRunner : public testing::Test {
protected:
    PageRunner() : m_root(m_folder / "site") { std::filesystem::create_directories(m_root); }

    void page(std::string_view name, std::string_view text) { touch(m_root + "/" + std::string(name), text); }

    Result<RenderedResponse> serve(std::string_view name, RequestContext request = {})
    {
        return render_or_read(m_root + "/" + std::string(name), m_root, std::move(request));
    }

    std::string body(std::string_view name)
    {
        auto result = serve(name);
        return result.is_error() ? "error: " + result.error().text() : result.value().body;
    }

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
    for (auto const& c : cases)
        EXPECT_EQ(is_source_style_rorar(c.text), c.source) << testing::PrintToString(c.text);
}

TEST(PageStyle, StaticContentTypes)
{
    struct Case {
        std::string_view path;
        std::string_view type;
    };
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
    page("x.RORAR", "var(x = 1)");
    std::filesystem::create_directories(m_root + "/dir");
    auto css = serve("a.css");
    ASSERT_FALSE(css.is_error());
    EXPECT_EQ(css.value().body, "p {}");
    EXPECT_EQ(css.value().content_type, "text/css; charset=utf-8");
    EXPECT_EQ(css.value().response.status, 200);
    EXPECT_EQ(body("empty.txt"), "");
    EXPECT_EQ(body("dir"), "error: directory has no index file");
    EXPECT_EQ(render_or_read(m_root, m_root, {}).error().message(), "directory has no index file");
    EXPECT_EQ(body("x.RORAR"), "error: not found");
    EXPECT_EQ(body("gone.css"), "error: failed to read `" + m_root + "/gone.css`: No such file or directory");
    EXPECT_EQ(body("gone.rorar"), "error: failed to read `" + m_root + "/gone.rorar`: No such file or directory");
}

TEST_F(PageRunner, PagesRunAsSourceOrTemplate)
{
    page("plain.rorar", "var(x = 2)\n'sum ' + ($x + 1)\n");
    page("tpl.lp", "<b>[2 * 3]</b>");
    page("fails.rorar", "var(x = 1)\nfail(-1, 'broken')\n");
    page("coded.rorar", "var(x = 1)\nfail(503, 'later')\n");
    page("atend.rorar", "var(x = 1)\ndefine_atend => { stdout('+end') }\n'page'\n");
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

TEST_F(PageRunner, NearestInitFileRunsFirst)
{
    touch(m_folder / "_init.inc", "var(who = 'above the root')\n");
    page("top.rorar", "var(x = 1)\n'[' + var(who) + ']'\n");
    page("a/_init.inc", "var(who = 'a')\n");
    page("a/b/page.rorar", "var(x = 1)\n'[' + var(who) + ']'\n");
    page("a/page.lp", "[$who]");
    page("c/_init.inc", "var(content_body = 'from init')\n");
    page("c/page.rorar", "var(x = 1)\nfail(-1, 'never runs')\n");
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
    std::filesystem::create_symlink(m_folder / "outside.rorar", m_root + "/in.rorar");
    EXPECT_EQ(body("in.rorar"), "error: not found");
    // A link that stays inside is followed, absolute or not.
    page("real.rorar", "var(x = 1)\n'inside'\n");
    std::filesystem::create_symlink(m_root + "/real.rorar", m_root + "/absolute.rorar");
    std::filesystem::create_symlink("real.rorar", m_root + "/relative.rorar");
    EXPECT_EQ(body("absolute.rorar"), "inside");
    EXPECT_EQ(body("relative.rorar"), "inside");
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
    std::filesystem::last_write_time(m_root + "/t.lp", written + std::chrono::seconds(1));
    EXPECT_EQ(body("t.lp"), "<b>5</b>");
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
    page("part.inc", "wrong part");
    std::filesystem::create_directory_symlink(m_root + "/real", m_root + "/linked");
    std::filesystem::create_symlink(m_root + "/real/p.lp", m_root + "/p.lp");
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
    for (std::string_view name : { "ok.rorar", "bad.rorar", "plain.css" }) {
        std::string spooled = m_folder / "upload.tmp";
        touch(spooled, "bytes");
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
        Runtime* first = acquire_runtime().get();
        Runtime* second = acquire_runtime().get();
        EXPECT_EQ(first, second);
        EXPECT_EQ(idle_runtime_count(), 1u);
        EXPECT_EQ(body("set.rorar"), "set");
        EXPECT_EQ(body("get.rorar"), "kept=");
        {
            ScopedEnv other("TANVO_MODULES_DISABLED", "xml");
            auto state = acquire_runtime();
            EXPECT_TRUE(state->service);
            EXPECT_TRUE(state->disabled_modules.contains(RuntimeModule::Xml));
            EXPECT_EQ(idle_runtime_count(), 0u);
        }
    }
    ScopedEnv off("TANVO_RUNTIME_POOL_SIZE", "0");
    EXPECT_EQ(body("get.rorar"), "kept=");
    (void)acquire_runtime();
    EXPECT_EQ(idle_runtime_count(), 0u);
}

TEST_F(PageRunner, StartupRunsInPathOrderAndAnswersWithItsBody)
{
    std::string folder = m_folder / "RorarStartup";
    touch(folder + "/a.rorar", "var(order = var(order) + 'a')\n");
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
    std::filesystem::create_directories(folder + "/sub.rorar");
    ScopedEnv size("TANVO_RUNTIME_POOL_SIZE", "0");
    auto answered = run_rorarstartup_atbegin(m_root, {});
    ASSERT_FALSE(answered.is_error());
    EXPECT_FALSE(answered.value().has_value());
    EXPECT_FALSE(run_rorarstartup_atbegin(m_folder / "no-such-root", {}).value().has_value());
}

TEST_F(PageRunner, StartupLeavesNothingToThePage)
{
    std::string folder = m_folder / "RorarStartup";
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
    EXPECT_TRUE(std::filesystem::exists(spooled));
    page("p.rorar", "var(x = 1)\n'[' + var(secret) + ']'\n");
    EXPECT_EQ(body("p.rorar"), "[]");
}

TEST_F(PageRunner, StartupHooksRunAfterTheFiles)
{
    std::string folder = m_folder / "RorarStartup";
    touch(folder + "/a.rorar", "var(x = 1)\ndefine_atbegin => { var(content_body = 'hook ' + $x) }\nvar(x = 2)\n");
    auto answered = run_rorarstartup_atbegin(m_root, {});
    ASSERT_FALSE(answered.is_error()) << answered.error().text();
    ASSERT_TRUE(answered.value().has_value());
    EXPECT_EQ(answered.value()->body, "hook 2");

    touch(folder + "/a.rorar", "var(x = 1)\ndefine_atbegin => { fail(-1, 'hook failed') }\n");
    auto failed = run_rorarstartup_atbegin(m_root, {});
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "hook failed");
}
