/*
 * Exercises how an include path becomes an open file inside a template root. Path helpers work on
 * text; a `RenderContext` holds the root, the current directory and the stack of files being
 * included; and `resolve_include_path` combines these with the file system, where symbolic links
 * count too. The fixture builds a tree with a neighbour `site2` and files outside the root, so a
 * refusal can be told from a missing file. A push onto the include stack is undone with the value
 * it returned.
 */
#include "template/includes.h"
#include "template/paths.h"

#include "template_test_support.h"

#include <gtest/gtest.h>

namespace tanvo::templates {

using testing::ScratchDirectory;

TEST(TemplatePaths, NormalizesLexically)
{
    struct Case {
        std::string_view path, normalized;
    };
    // A `..` with nothing left to remove is dropped, for relative paths as well: in `a/../../b`
    // the first `..` cancels `a`, the second has no effect, and `b` remains.
    constexpr Case cases[] = {
        { "/srv/site/./a/../b.inc", "/srv/site/b.inc" },
        { "/../../etc", "/etc" },
        { "//a//b/", "/a/b" },
        { "a/../../b", "b" },
        { "/", "/" },
        { "/a/..", "/" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(normalize_path(c.path), c.normalized) << c.path;
}

TEST(TemplatePaths, ContainmentComparesWholeComponents)
{
    struct Case {
        std::string_view path, root;
        bool inside;
    };
    // A plain prefix test would accept `/srv/site2`; the root must be followed by a slash or by
    // the end of the path. The root `/` and a root written with a trailing slash need care, since
    // their slash is already there.
    constexpr Case cases[] = {
        { "/srv/site", "/srv/site", true },
        { "/srv/site/a.lp", "/srv/site", true },
        { "/srv/site/a.lp", "/srv/site/", true },
        { "/srv/site2", "/srv/site", false },
        { "/srv/site2/a.lp", "/srv/site", false },
        { "/srv", "/srv/site", false },
        { "/anything", "/", true },
        { "relative/a", "/srv", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(path_within(c.path, c.root), c.inside) << c.path << " in " << c.root;
    EXPECT_EQ(path_below("/srv/site/inc/menu.inc", "/srv/site"), "inc/menu.inc");
    EXPECT_EQ(path_below("/srv/site", "/srv/site"), "");
}

TEST(TemplatePaths, LabelsAndDisplayPaths)
{
    EXPECT_EQ(file_include_label("/srv/site/page.lp"), "page.lp");
    EXPECT_EQ(file_include_label("page.lp"), "page.lp");
    EXPECT_EQ(file_include_label("/srv/\xFF.lp"), "/srv/\xEF\xBF\xBD.lp");  // not UTF-8: the display path
    EXPECT_EQ(display_path("a\\b/c"), "a/b/c");
    EXPECT_EQ(parent_directory("/a/b.lp"), "/a");
    EXPECT_EQ(parent_directory("/b.lp"), "/");
    EXPECT_EQ(parent_directory("/"), std::nullopt);
}

TEST(TemplateRenderContext, IncludeStackDetectsRecursion)
{
    RenderContext context = RenderContext::from_runtime_context({ "/r", "/r", include_chain({ "/r/a.lp" }, { "a.lp" }) });
    // The value of a successful push is kept because `pop_include` needs it to put the directory
    // back to `/r`.
    auto first = context.push_include("/r/inc/b.inc", "inc/b.inc");
    ASSERT_FALSE(first.is_error());
    EXPECT_EQ(context.current_directory(), "/r/inc");

    // `a.lp` is still open at the bottom of the stack, so including it again would never end; the
    // message lists the labels from the outermost file to the repeated one.
    auto again = context.push_include("/r/a.lp", "a.lp");
    ASSERT_TRUE(again.is_error());
    EXPECT_EQ(again.error().message(), "recursive include `a.lp` through `a.lp -> inc/b.inc -> a.lp`");
    EXPECT_EQ(again.error().code(), std::nullopt);
    EXPECT_EQ(context.include_stack().size(), 2u);  // a refused push changes nothing

    auto runtime = context.runtime_context();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->current_directory, "/r/inc");
    EXPECT_EQ(include_labels(runtime->includes), (std::vector<std::string> { "a.lp", "inc/b.inc" }));

    context.pop_include(first.value());
    EXPECT_EQ(context.current_directory(), "/r");
    EXPECT_EQ(context.include_stack(), (std::vector<std::string> { "/r/a.lp" }));
    EXPECT_EQ(context.runtime_context()->current_directory, "/r");  // rebuilt after the pop
    EXPECT_EQ(RenderContext().runtime_context(), nullptr);
}

TEST(TemplateRenderContext, FileConstructors)
{
    ScratchDirectory dir;
    std::string page = dir.write("site/a/page.lp", "x");
    dir.make_directory("site2");
    std::string outside = dir.write("site2/page.lp", "x");

    auto own = RenderContext::for_file(page);
    ASSERT_FALSE(own.is_error());
    // Without an explicit root the file's own directory becomes the root, so the label is just
    // `page.lp`.
    EXPECT_EQ(own.value().root(), dir.at("site/a"));
    EXPECT_EQ(own.value().include_stack(), (std::vector<std::string> { page }));
    EXPECT_EQ(own.value().labels(), (std::vector<std::string> { "page.lp" }));

    auto rooted = RenderContext::for_file_with_root(page, dir.at("site"));
    ASSERT_FALSE(rooted.is_error());
    EXPECT_EQ(rooted.value().root(), dir.at("site"));
    EXPECT_EQ(rooted.value().current_directory(), dir.at("site/a"));

    // site2 shares the prefix "site" but is not inside it.
    auto refused = RenderContext::for_file_with_root(outside, dir.at("site"));
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(),
        "`" + outside + "` is outside template root `" + dir.at("site") + "`");
    EXPECT_EQ(refused.error().code(), 403);
    EXPECT_EQ(refused.error().error_type(), "security");
    // The external form skips the containment check for the page itself; the same file and root
    // were refused just above.
    EXPECT_FALSE(RenderContext::for_external_file_with_root(outside, dir.at("site")).is_error());

    auto missing = RenderContext::for_file(dir.at("nosuch.lp"));
    ASSERT_TRUE(missing.is_error());
    // Position 0 makes this a prefix match, leaving out the rest of the system's error text, which
    // can vary.
    EXPECT_EQ(missing.error().message().find("failed to read `" + dir.at("nosuch.lp") + "`: No such file"), 0u);
    auto bad_root = RenderContext::for_file_with_root(page, dir.at("nosuch"));
    ASSERT_TRUE(bad_root.is_error());
    EXPECT_EQ(bad_root.error().message().find("failed to read template root `" + dir.at("nosuch") + "`: "), 0u);
}

class TemplateIncludeResolution : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("site/a/b.inc", "local");
        dir.write("site/b.inc", "root");
        dir.write("site/c.inc", "root only");
        dir.write("site/a/deep/x.inc", "x");
        dir.make_directory("site/sub.inc");
        dir.write("site2/secret.inc", "secret");
        dir.write("outside.inc", "outside");
        dir.link(dir.at("outside.inc"), "site/link.inc");
        dir.link(dir.at("site/c.inc"), "site/a/inner-link.inc");
        context = RenderContext::from_runtime_context({ dir.at("site"), dir.at("site/a"), nullptr });
    }

    std::string resolved(std::string_view p)
    {
        auto result = resolve_include_path(context, p);
        if (result.is_error())
            return "error: " + std::string(result.error().message());
        // A success must carry a descriptor besides the path; the check is non-fatal, so the
        // caller's comparison of the path still runs.
        EXPECT_TRUE(result.value().fd) << p;
        return result.value().path;
    }

    ScratchDirectory dir;
    RenderContext context;
};

TEST_F(TemplateIncludeResolution, RelativePathsTryTheCurrentDirectoryThenTheRoot)
{
    // `b.inc` exists in both places with different text, and the one in the current directory
    // wins; `c.inc` is missing there, so the root supplies it.
    EXPECT_EQ(resolved("b.inc"), dir.at("site/a/b.inc"));
    EXPECT_EQ(resolved("c.inc"), dir.at("site/c.inc"));
    EXPECT_EQ(resolved("deep/../b.inc"), dir.at("site/a/b.inc"));
    EXPECT_EQ(resolved("inner-link.inc"), dir.at("site/c.inc"));  // a link that stays inside
}

TEST_F(TemplateIncludeResolution, AbsolutePathsCountFromTheRoot)
{
    EXPECT_EQ(resolved("/b.inc"), dir.at("site/b.inc"));
    // A path that already begins with the root is used as it is, without putting the root in front
    // a second time.
    EXPECT_EQ(resolved(dir.at("site/a/b.inc")), dir.at("site/a/b.inc"));
    // An absolute path elsewhere is taken below the root, not where it points.
    EXPECT_EQ(resolved(dir.at("outside.inc")).find("error: failed to read include"), 0u);
}

TEST_F(TemplateIncludeResolution, Refusals)
{
    // From `site/a`, two steps up reach the real `outside.inc`, so the refusal comes from the
    // containment rule and not from a missing file.
    auto escape = resolve_include_path(context, "../../outside.inc");
    ASSERT_TRUE(escape.is_error());
    EXPECT_EQ(escape.error().message(), "include path `../../outside.inc` escapes template root");
    EXPECT_EQ(escape.error().code(), 403);
    EXPECT_EQ(escape.error().error_type(), "security");

    EXPECT_EQ(resolved("../../site2/secret.inc"), "error: include path `../../site2/secret.inc` escapes template root");
    // The name itself stays below the root; only following the link shows that its target lies
    // outside, so a check of the text would miss it.
    EXPECT_EQ(resolved("link.inc"), "error: include path `link.inc` escapes template root");
    EXPECT_EQ(resolved("sub.inc"), "error: include `sub.inc` is a directory");
    EXPECT_EQ(resolved("nosuch.inc").find("error: failed to read include `nosuch.inc`: No such file or directory"), 0u);

    auto no_root = resolve_include_path(RenderContext(), "b.inc");
    ASSERT_TRUE(no_root.is_error());
    EXPECT_EQ(no_root.error().message(), "include requires a file-backed template");
}

TEST_F(TemplateIncludeResolution, Labels)
{
    EXPECT_EQ(include_label(context, dir.at("site/a/b.inc"), "b.inc"), "a/b.inc");
    EXPECT_EQ(include_label(RenderContext(), "/x/b.inc", "b.inc"), "b.inc");
    auto annotated = annotate_include_render_error(TanvoError("boom").with_code(7), "b.inc");
    EXPECT_EQ(annotated.message(), "in include `b.inc`: boom");
    // The prefix goes before the message while the code, here 7, stays as it was.
    EXPECT_EQ(annotated.code(), 7);
}

}
