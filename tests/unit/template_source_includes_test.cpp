/*
 * Checks how an include path is resolved and confined, first by calling the runtime's include
 * functions directly and then by running small scripts that call the include globals. The fixture
 * writes a source tree to a scratch directory and puts one page on the runtime's source path list,
 * whose last entry decides where relative paths start. Tests then swap that entry, install a
 * template context or set a document root, and compare the rendered text or the error.
 */
#include "runtime/host.h"
#include "runtime/includes.h"
#include "runtime/state.h"

#include "template_test_support.h"

#include <gtest/gtest.h>

namespace tanvo {

using templates::testing::ScratchDirectory;

namespace {

// Folds success and failure into one string, so a test compares both the same way and an
// unexpected error shows its text in the failed comparison.
std::string outcome(Result<std::string> result)
{
    if (result.is_error())
        return "error: " + result.error().text();
    return result.release_value();
}

// What a script's call gives, through the router.
std::string global(Runtime& rt, std::string_view source)
{
    auto result = rt.eval_source(source);
    if (result.is_error())
        return "error: " + result.error().text();
    return render(result.value());
}

}

class TemplateSourceIncludes : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("app/Radavivu/lib/page.rorar", "");
        // The inner quotes matter: an included source file is run as code, so its text must be a
        // string literal to come out as output.
        dir.write("app/Radavivu/x.inc", "'x from root'");
        dir.write("app/Radavivu/lib/local.inc", "'a'; 'b'");
        dir.write("app/y.inc", "'y'");
        page = dir.at("app/Radavivu/lib/page.rorar");
        // Stands for the file now running, so relative includes start from app/Radavivu/lib.
        rt.includes.source_paths.push_back(page);
    }

    std::string include(std::string_view p) { return outcome(render_source_backed_include(rt, p)); }

    // Declared before rt and so destroyed after it: the files outlast the runtime that reads them.
    ScratchDirectory dir;
    std::string page;
    Runtime rt;
};

TEST_F(TemplateSourceIncludes, TheSourceRootIsTheNearestRadavivuDirectory)
{
    EXPECT_EQ(include("../x.inc"), "x from root");
    // A leading slash starts from the source root, not from the file system's root.
    EXPECT_EQ(include("/x.inc"), "x from root");
    EXPECT_EQ(include("local.inc"), "ab");
    // app/y.inc does exist, so this error can only come from the confinement rule, not from a
    // missing file.
    auto escape = render_source_backed_include(rt, "../../y.inc");
    ASSERT_TRUE(escape.is_error());
    EXPECT_EQ(escape.error().message(), "include path `../../y.inc` escapes source root");
    EXPECT_EQ(escape.error().code(), 403);
    EXPECT_EQ(escape.error().error_type(), "security");
    // After three includes and one refusal the list holds just the page again and no output
    // collection is left open; a refused include must unwind as fully as a good one.
    EXPECT_EQ(rt.includes.source_paths.size(), 1u);
    EXPECT_EQ(rt.out.collect_depth, 0u);
}

TEST_F(TemplateSourceIncludes, WithoutRadavivuTheBaseDirectoryConfines)
{
    dir.write("plain/main.rorar", "");
    dir.write("plain/sub/x.inc", "'sub'");
    dir.write("x.inc", "'up'");
    // Replaces the page instead of pushing another. No directory above the new one is named
    // Radavivu, so plain/ itself becomes the limit.
    rt.includes.source_paths.back() = dir.at("plain/main.rorar");
    EXPECT_EQ(include("sub/x.inc"), "sub");
    EXPECT_EQ(include("../x.inc"), "error: include path `../x.inc` escapes source root");
}

TEST_F(TemplateSourceIncludes, RefusalsAndFailures)
{
    dir.write("outside.inc", "'out'");
    // The link's own path lies inside the root and only its target is outside, so the check has to
    // follow links before it compares.
    dir.link(dir.at("outside.inc"), "app/Radavivu/link.inc");
    EXPECT_EQ(include("../link.inc"), "error: include path `../link.inc` escapes source root");
    dir.make_directory("app/Radavivu/lib/folder");
    EXPECT_EQ(include("folder"), "error: include `folder` is a directory");
    // Only the start is compared, since what follows the system's message is left open.
    EXPECT_EQ(include("nosuch.inc").find("error: failed to read include `nosuch.inc`: No such file"), 0u);

    // Has neither a source path nor a template context, so both entry points have nothing to
    // resolve against.
    Runtime empty;
    EXPECT_EQ(outcome(render_source_backed_include(empty, "x.inc")), "error: include requires a file-backed template");
    EXPECT_EQ(outcome(render_template_context_source_include(empty, "x.inc")),
        "error: include requires a file-backed template");
}

TEST_F(TemplateSourceIncludes, TemplatesAmongSources)
{
    // A byte order mark and two spaces stand before the tag. The tag gives T, the hyphen is plain
    // markup and [1 + 1] gives 2.
    dir.write("app/Radavivu/lib/upper.inc", "\xEF\xBB\xBF  <?RORAR 'T' ?>-[1 + 1]");
    EXPECT_EQ(include("upper.inc"), "\xEF\xBB\xBF  T-2");  // the markup before the tag stays
    dir.write("app/Radavivu/lib/brackets.inc", "<p>[1 + 2]</p>");
    EXPECT_EQ(include("brackets.inc"), "<p>3</p>");
    dir.write("app/Radavivu/lib/broken.inc", "1 +");
    EXPECT_EQ(include("broken.inc").find("error: "), 0u);
    dir.write("app/Radavivu/lib/void.inc", "#v = 1");
    // An assignment gives no output, so the include succeeds with empty text.
    EXPECT_EQ(include("void.inc"), "");
}

TEST_F(TemplateSourceIncludes, TheIncludeGlobals)
{
    EXPECT_EQ(global(rt, "include('../x.inc')"), "x from root");
    EXPECT_EQ(global(rt, "library(-other = 1, -file = 'local.inc')"), "ab");
    // Errors raised through a script carry the position of the call, which the direct calls above
    // don't add.
    EXPECT_EQ(global(rt, "include()"), "error: include requires a path at 1:1");
    EXPECT_EQ(global(rt, "include_path"), "");

    // While a template renders, include goes through the template's rules.
    dir.write("site/inc/menu.inc", "menu");
    dir.write("site/inc/code.inc", "'code'");
    // The fixture's page is still on the source path list, yet the context takes over: relative
    // paths now start from site/inc and a leading slash means site.
    replace_template_context(rt, std::make_shared<RuntimeTemplateContext const>(RuntimeTemplateContext {
        dir.at("site"), dir.at("site/inc"), include_chain({ dir.at("site/page.lp") }, { "page.lp" }) }));
    EXPECT_EQ(global(rt, "include('menu.inc')"), "menu");
    EXPECT_EQ(global(rt, "radavivu_include('/inc/code.inc')"), "code");
    EXPECT_EQ(global(rt, "includepath()"), dir.at("site/inc") + "/");
    EXPECT_EQ(global(rt, "include('../../y.inc')"), "error: include path `../../y.inc` escapes template root at 1:1");
}

TEST_F(TemplateSourceIncludes, DocumentRootIncludes)
{
    Runtime fresh;
    dir.write("docs/a/page.lp", "[1 + 1]");
    fresh.host.last_template_root = dir.at("docs");
    EXPECT_EQ(outcome(render_document_root_include(fresh, "a/page.lp")), "2");
    // After a leading slash, a step above the root stays at the root, so this reads
    // docs/a/page.lp; the same step without the slash is refused below.
    EXPECT_EQ(outcome(render_document_root_include(fresh, "/../a/page.lp")), "2");
    EXPECT_EQ(outcome(render_document_root_include(fresh, "../x")), "error: path `../x` escapes template root");
    EXPECT_EQ(outcome(render_document_root_include(fresh, "")), "error: include requires a path");
    // The include global picks the document root when no source file runs.
    EXPECT_EQ(global(fresh, "include('a/page.lp')"), "2");
}

TEST(TemplateForcedRoot, Paths)
{
    Runtime rt;
    EXPECT_EQ(force_root_path(rt, "/a/b"), "/a/b");
    rt.thread_vars.insert_or_assign("_file_forceroot_", Value::string("/var/data"));
    EXPECT_EQ(force_root_path(rt, "/a/b"), "/var/data/a/b");
    // The doubled slash collapses, leaving one separator between the forced root and the path.
    EXPECT_EQ(force_root_path(rt, "//a/b"), "/var/data/a/b");
    rt.thread_vars.insert_or_assign("_file_forceroot_", Value::string(""));
    EXPECT_EQ(force_root_path(rt, "/a/b"), "/a/b");
    // With the variable null, the directory of the template context is put in front instead.
    rt.thread_vars.insert_or_assign("_file_forceroot_", Value());
    replace_template_context(rt, std::make_shared<RuntimeTemplateContext const>(RuntimeTemplateContext {
        "/srv/site", "/srv/site", nullptr }));
    EXPECT_EQ(force_root_path(rt, "/a/b"), "/srv/site/a/b");
    EXPECT_EQ(listing_failure("/x", 2).message(), "failed to list `/x`: No such file or directory (os error 2)");
}

}
