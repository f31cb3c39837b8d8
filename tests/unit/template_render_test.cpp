/*
 * Renders templates from text and from files and compares the page, or the error with its
 * position. Markup is copied, the code of a tag is evaluated on the caller's `Runtime`, and what
 * it prints or yields goes out in place; variables therefore last from tag to tag and into
 * includes. A `RenderContext` supplies the root and the include stack, and the runtime's
 * collection depth has to be back at 0 after a render, even a failed one. Later tests cover
 * caching, small stacks and the choice of root for the render command.
 */
#include "runtime/env_lock.h"
#include "runtime/state.h"
#include "template/code_eval.h"
#include "template/render.h"
#include "template/render_command.h"

#include "template_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <pthread.h>

namespace tanvo::templates {

using testing::ScratchDirectory;

namespace {

// The rendered text, or "error: " and the error's text.
std::string outcome(Result<std::string> result)
{
    // `text()` adds the position, such as ` at 2:1`, to the plain message, so expected strings can
    // check both at once.
    if (result.is_error())
        return "error: " + result.error().text();
    return result.release_value();
}

std::string rendered(std::string_view text)
{
    Runtime rt;
    return outcome(render(text, rt));
}

}

TEST(TemplateRender, MarkupAndCodeTags)
{
    struct Case {
        std::string_view text;
        std::string_view output;
    };
    // The values of a tag's statements are joined, so `'a'; 'b'` gives `ab`, while an assignment
    // and null give nothing. A `return` value appears in `[return 'r']` but not after an earlier
    // value: `[1; return 'r']` gives just `1`. An unclosed `[` makes the rest of the text markup,
    // including the later `<?= 1 ?>`.
    constexpr Case cases[] = {
        { "", "" },
        { "plain <b>markup</b>\n", "plain <b>markup</b>\n" },
        { "a[1 + 2]b", "a3b" },
        { "a\n<?= 1 ?>\nb", "a\n1\nb" },
        { "<?rorar $x = 5 ?>[$x]<?= 'a'; 'b' ?>", "5ab" },
        { "<?= 2 ?> [it's <?= 1 ?>", "2 [it's <?= 1 ?>" },
        { "a<?rorar ?>[ ][]b", "ab" },
        { "[=]x[ = 4 ]", "x4" },
        { "<?RorarScript 'r' ?><?RORAR 's'?>", "rs" },
        { "[null]|[0]", "|0" },
        { "[return 'r']", "r" },
        { "[1; return 'r']", "1" },
        { "[$y = 'kept'][$y]", "kept" },
        { "<?xml version=\"1.0\"?>[1]", "<?xml version=\"1.0\"?>1" },
        { "[1]]", "1]" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(rendered(c.text), c.output) << c.text;
}

TEST(TemplateRender, ErrorsCarryTemplatePositions)
{
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    constexpr Case cases[] = {
        { "x\n[5->frob]", "error: unknown member method `frob` at 2:5" },
        { "\xC3\xA9t\xC3\xA9 [1 + nosuchword]", "`nosuchword` at 1:10" },
        // A syntax error on the second line of code that begins on line 10.
        { "\n\n\n\n\n\n\n\n\n[1 +\n  )]", "at 11:3" },
        { "<?rorar\n\n  1 +\n?>", "unexpected end of input at 3:6" },
    };
    for (auto const& c : cases) {
        std::string got = rendered(c.text);
        EXPECT_NE(got.find(c.error), std::string::npos) << c.text << " gave " << got;
    }
}

TEST(TemplateRender, StateAfterTagsAndErrors)
{
    Runtime rt;
    EXPECT_EQ(outcome(render("[1]", rt)), "1");
    EXPECT_EQ(rt.host.template_context, nullptr);
    EXPECT_EQ(rt.out.collect_depth, 0u);
    EXPECT_NE(outcome(render("[1][nosuchword]", rt)).find("error"), std::string::npos);
    EXPECT_EQ(rt.out.collect_depth, 0u);
    EXPECT_EQ(rt.includes.tree_owner, nullptr);
}

TEST(TemplateRender, PageAbortEndsTheRender)
{
    // The flag is set before the render: the first tag still runs, then the render ends.
    Runtime rt;
    rt.aborted = true;
    EXPECT_EQ(outcome(render("a[1]b[2]c", rt)), "a1");
}

TEST(TemplateRender, MethodBodiesCalledFromATagCollectNothing)
{
    // A helper that fills a collection in a loop: were its body collected, every pass of the
    // loop would render the collection so far, and the page would cost the square of its rows.
    Runtime rt;
    // The counter keeps running across renders, so the difference is what counts. With 400 passes,
    // a render per pass would far exceed the limit of 5.
    size_t renders = compound_renders();
    EXPECT_EQ(outcome(render("[define fill(n) => { local(a = array); loop(#n) => { #a->insert(loop_count) }; "
                             "local(b = 0); #b = #a->size; return #b }]<[fill(400)]>",
                  rt)),
        "<400>");
    EXPECT_LT(compound_renders() - renders, 5u);
    EXPECT_EQ(rt.out.body_collected_bytes, 0u);
    EXPECT_EQ(rt.out.collect_depth, 0u);

    // The tag's own blocks still collect.
    EXPECT_EQ(outcome(render("[if (1) { 'x'; 'y' }]", rt)), "y");
    // Both `x` and `y` are collected, one byte each, which makes 2, although only the last value
    // reaches the page.
    EXPECT_EQ(rt.out.body_collected_bytes, 2u);
}

TEST(TemplateRender, WhatBodiesPrintStaysOnThePageInOrder)
{
    struct Case {
        std::string_view text;
        std::string_view output;
    };
    constexpr Case cases[] = {
        // A method's statement values are never output; what it printed is.
        { "[define m => { stdout('M'); 'v1'; stdout('N'); 'v2' }]a[m]b", "aMNv2b" },
        { "[define m => { stdout('M'); return 'r' }]a[m; 'c']b", "aMrcb" },
        // A block of the tag itself prints in place and gives its value.
        { "a[if (1) { stdout('P'); 'x'; 'y' }]b", "aPyb" },
        { "a[if (1) { stdout('P'); return 'r' }]b", "aPb" },
        // On abort the tag's own block leaves what it collected; a method leaves only what it
        // printed, and the page ends after the tag.
        { "a[if (1) { 'x'; stdout('P'); abort; 'y' }]b", "axP" },
        { "[define m => { stdout('M'); 'v'; abort; 'w' }]a[m]b", "aM" },
        { "[define m => { if (1) { stdout('M'); 'v'; abort }; 'w' }]a[m]b", "aM" },
    };
    for (auto const& c : cases) {
        Runtime rt;
        rt.service = true;
        EXPECT_EQ(outcome(render(c.text, rt)), c.output) << c.text;
        EXPECT_EQ(rt.out.collect_depth, 0u) << c.text;
    }
}

TEST(TemplateRender, RangesAndRepeatedTags)
{
    Runtime rt;
    RenderContext context;
    SharedTemplate source = make_template_source("<[$n = $n + 1][$n]>");
    rt.thread_vars.insert_or_assign("n", Value::small_integer(0));
    std::string out;
    for (int i = 0; i < 3; ++i)
        ASSERT_FALSE(render_range_into(out, *source, 0, source->text.size(), rt, context).is_error());
    EXPECT_EQ(out, "<1><2><3>");
    // A range ending inside a tag copies the rest as markup.
    EXPECT_EQ(outcome(render_range(*source, 0, 3, rt, context)), "<[$");
    // Once parsed, a tag's program is kept for the rest of the render.
    TagText code = tag_code(source->text, source->plan.tags()[1]);
    ASSERT_NE(context.find_program(source->id, code.offset, code.text.size()), nullptr);
}

TEST(TemplateRender, TagErrorMapping)
{
    SharedTemplate source = make_template_source("line one\n[ab\ncd]");
    TagText code { std::string_view(source->text).substr(10, 5), 10 };

    // A span within the code moves by the code offset.
    TanvoError spanned = map_tag_error(*source, code, 9, TanvoError("e").at({ 2, 1, 3, 5 }));
    EXPECT_EQ(spanned.start(), 13u);
    EXPECT_EQ(spanned.end(), 15u);
    EXPECT_EQ(spanned.line(), 3u);
    EXPECT_EQ(spanned.column(), 1u);

    // No position at all: the tag's start.
    TanvoError bare = map_tag_error(*source, code, 9, TanvoError("e"));
    EXPECT_EQ(bare.line(), 2u);
    EXPECT_EQ(bare.column(), 1u);
    EXPECT_EQ(bare.start(), std::nullopt);

    // Only a line and a column: found by walking the code.
    TanvoError located = TanvoError("e");
    located.data().line = 2;
    located.data().column = 2;
    located = map_tag_error(*source, code, 9, std::move(located));
    EXPECT_EQ(located.start(), 14u);
    EXPECT_EQ(located.line(), 3u);
    EXPECT_EQ(located.column(), 2u);

    // A span outside the code is dropped; its line and column stay.
    TanvoError outside = map_tag_error(*source, code, 9, TanvoError("e").at({ 7, 7, 40, 50 }));
    EXPECT_EQ(outside.start(), std::nullopt);
    EXPECT_EQ(outside.line(), 7u);

    TanvoError scoped = tag_scoped_error(*source, 9, 16, TanvoError("e"));
    EXPECT_EQ(scoped.start(), 9u);
    EXPECT_EQ(scoped.end(), 16u);
    EXPECT_EQ(scoped.line(), 2u);
    // The error's own line wins over the tag's, while its empty span from 0 to 0 gives way to the
    // tag's span, so the start becomes 9.
    TanvoError kept = tag_scoped_error(*source, 9, 16, TanvoError("e").at({ 5, 6, 0, 0 }));
    EXPECT_EQ(kept.line(), 5u);
    EXPECT_EQ(kept.start(), 9u);
}

class TemplateFiles : public ::testing::Test {
protected:
    std::string file(std::string_view path, Runtime& rt) { return outcome(render_file(dir.at(path), rt)); }
    std::string file(std::string_view path)
    {
        Runtime rt;
        return file(path, rt);
    }

    ScratchDirectory dir;
};

TEST_F(TemplateFiles, IncludesFollowTheTemplateBeingRendered)
{
    // `menu.inc` looks for `item.inc` beside itself, in `site/inc`, so the decoy `site/item.inc`
    // must not be used. Once that include ends, `top.inc` is again looked up from `site`. The
    // variable set in the innermost file is still there for `[$seen]`, as all the files share one
    // runtime.
    dir.write("site/page.lp", "<[include('inc/menu.inc')]|[include: 'top.inc']|[$seen]>");
    dir.write("site/inc/menu.inc", "menu[include('item.inc')]");
    dir.write("site/inc/item.inc", "(item)[$seen = 'set']");
    dir.write("site/top.inc", "top");
    dir.write("site/item.inc", "wrong item");
    EXPECT_EQ(file("site/page.lp"), "<menu(item)|top|set>");
}

TEST_F(TemplateFiles, IncludeErrors)
{
    dir.write("page.lp", "[include('nosuch.inc')]");
    EXPECT_EQ(file("page.lp").find("error: failed to read include `nosuch.inc`: No such file or directory"), 0u);

    dir.write("escape.lp", "ab\n [include('../../../../../../etc/passwd')]");
    EXPECT_EQ(file("escape.lp"), "error: include path `../../../../../../etc/passwd` escapes template root at 2:2");

    dir.make_directory("sub");
    dir.write("directory.lp", "[include('sub')]");
    EXPECT_EQ(file("directory.lp"), "error: include `sub` is a directory at 1:1");

    dir.write("empty.lp", "[include()]");
    EXPECT_EQ(file("empty.lp"), "error: include requires a path at 1:1");

    dir.write("self.lp", "[include('self.lp')]");
    EXPECT_EQ(file("self.lp"), "error: recursive include `self.lp` through `self.lp -> self.lp` at 1:1");

    dir.write("a.lp", "[include('b.inc')]");
    dir.write("b.inc", "\n[include('a.lp')]");
    EXPECT_EQ(file("a.lp"), "error: in include `b.inc`: recursive include `a.lp` through `a.lp -> b.inc -> a.lp` at 2:1");

    dir.write("outer.lp", "[include('middle.inc')]");
    dir.write("middle.inc", "[include('inner.inc')]");
    dir.write("inner.inc", "1\n2\n  [nosuchword]");
    EXPECT_EQ(file("outer.lp"),
        "error: in include `middle.inc`: in include `inner.inc`: unknown method `nosuchword` at 3:4");

    Runtime rt;
    EXPECT_EQ(outcome(render("[include('a.lp')]", rt)), "error: include requires a file-backed template at 1:1");
}

TEST_F(TemplateFiles, LinksOutOfTheRootAreRefused)
{
    dir.write("secret.inc", "secret");
    dir.write("site/page.lp", "[include('link.inc')]");
    dir.link(dir.at("secret.inc"), "site/link.inc");
    EXPECT_EQ(file("site/page.lp"), "error: include path `link.inc` escapes template root at 1:1");
}

TEST_F(TemplateFiles, EntryPoints)
{
    // The leading slash counts from the root, so the same page gives `site top` with root `site`
    // and `own top` when the root defaults to its own directory `site/a`.
    std::string page = dir.write("site/a/page.lp", "[include('/top.inc')]");
    dir.write("site/top.inc", "site top");
    dir.write("site/a/top.inc", "own top");
    Runtime rt;
    EXPECT_EQ(outcome(render_file_with_root(page, dir.at("site"), rt)), "site top");
    EXPECT_EQ(outcome(render_file(page, rt)), "own top");
    // The text passed in is rendered and not the page on disk; the path serves to find includes.
    // It must exist nonetheless, as the later call with a missing path shows.
    EXPECT_EQ(outcome(render_source_with_path("<[include('top.inc')]>", page, rt)), "<own top>");
    // A file outside the root still includes from the root.
    std::string external = dir.write("startup/first.lp", "");
    EXPECT_EQ(outcome(render_source_with_rooted_path("[include('/top.inc')]", external, dir.at("site"), rt)),
        "site top");

    std::string missing = dir.at("nosuch.lp");
    EXPECT_EQ(outcome(render_file(missing, rt)).find("error: failed to read `" + missing + "`: No such file"), 0u);
    EXPECT_EQ(outcome(render_source_with_path("x", missing, rt)).find("error: failed to read `" + missing + "`"), 0u);
    // The cached entry point stats the file first, so the wording of the error, stat here and read
    // below, tells whether the cache was in use.
    EXPECT_EQ(outcome(render_file_cached_with_root(missing, dir.path(), rt)).find("error: failed to stat `" + missing),
        0u);
    {
        // The environment belongs to the whole process, so it is changed under the lock, which the
        // inner block releases before rendering starts.
        std::lock_guard lock(environment_lock());
        ::setenv("TANVO_TEMPLATE_CACHE", "off", 1);
    }
    EXPECT_EQ(outcome(render_file_cached_with_root(missing, dir.path(), rt)).find("error: failed to read `" + missing),
        0u);
    EXPECT_EQ(outcome(render_file_cached_with_root(page, dir.at("site"), rt)), "site top");
    // Removing the variable keeps the cache setting from leaking into tests that run later in this
    // process.
    std::lock_guard lock(environment_lock());
    ::unsetenv("TANVO_TEMPLATE_CACHE");
}

TEST_F(TemplateFiles, CachedPagesRenderChangesAnew)
{
    std::string page = dir.write("page.lp", "[1]");
    Runtime rt;
    EXPECT_EQ(outcome(render_file_cached_with_root(page, dir.path(), rt)), "1");
    dir.write("page.lp", "[22]");
    EXPECT_EQ(outcome(render_file_cached_with_root(page, dir.path(), rt)), "22");
    dir.write("other/page.lp", "x");
    // Position 7 is just past `error: `; the directory `site` was not created in this test, so the
    // error concerns the root and not the page, which exists.
    EXPECT_EQ(outcome(render_file_cached_with_root(dir.at("other/page.lp"), dir.at("site"), rt)).find("failed to read template root"),
        7u);
}

TEST_F(TemplateFiles, RuntimeIncludes)
{
    dir.write("site/inc/a.inc", "[$from_a = 1]A[include('b.inc')]");
    dir.write("site/inc/b.inc", "B");
    Runtime rt;
    EXPECT_EQ(outcome(render_runtime_include(rt, "inc/a.inc")), "error: include requires a file-backed template");

    auto installed = std::make_shared<RuntimeTemplateContext const>(
        RuntimeTemplateContext { dir.at("site"), dir.at("site"), include_chain({ dir.at("site/page.lp") }, { "page.lp" }) });
    replace_template_context(rt, installed);
    // `b.inc` is found beside `a.inc`, so the include must run with `site/inc` as current
    // directory although the installed context says `site`; the assignment prints nothing.
    EXPECT_EQ(outcome(render_runtime_include(rt, "inc/a.inc")), "AB");
    EXPECT_EQ(rt.host.template_context, installed);  // the caller's context is back
    EXPECT_EQ(outcome(render_runtime_include(rt, "../x.inc")), "error: include path `../x.inc` escapes template root");

    dir.write("site/inc/bad.inc", "\n[nosuchword]");
    EXPECT_EQ(outcome(render_runtime_include(rt, "inc/bad.inc")),
        "error: in include `inc/bad.inc`: unknown method `nosuchword` at 2:2");
}

TEST_F(TemplateFiles, DeepIncludeChainsEndInAnError)
{
    // Files 0 to 2999 each include the next and file 3000 holds plain text, so no file repeats and
    // the recursion check cannot stop the chain; a depth limit has to.
    constexpr int depth = 3000;
    for (int i = 0; i < depth; ++i)
        dir.write("chain/" + std::to_string(i) + ".inc", "[include('" + std::to_string(i + 1) + ".inc')]");
    dir.write("chain/" + std::to_string(depth) + ".inc", "end");
    std::string page = dir.at("chain/0.inc");
    std::string got;
    // A small stack, as a server worker may have.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, size_t(512) << 10);
    // A thread start function takes one pointer, so both addresses travel in `Job`. They refer to
    // locals of this test, which stay alive because the join below waits for the thread.
    struct Job {
        std::string const* page;
        std::string* got;
    } job { &page, &got };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, [](void* argument) -> void* {
        auto* job = static_cast<Job*>(argument);
        Runtime rt;
        *job->got = outcome(render_file(*job->page, rt));
        return nullptr;
    }, &job), 0);
    // `got` may be read only after this join, which makes the thread's write to it complete and
    // visible.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    // The parser or the evaluator of an include argument may be the one that notices first.
    EXPECT_NE(got.find("too deep"), std::string::npos) << got.substr(got.size() > 200 ? got.size() - 200 : 0);
}

TEST(TemplateRenderCommand, RootsAtTheCurrentDirectoryWhenTheTemplateLiesBelowIt)
{
    ScratchDirectory work;
    ScratchDirectory elsewhere;
    std::string inside = work.write("sub/page.lp", "x");
    std::string outside = elsewhere.write("page.lp", "x");
    work.link(inside, "inner-link.lp");
    work.link(outside, "outer-link.lp");
    elsewhere.link(inside, "link-in.lp");

    // Links are followed before comparing: `link-in.lp` lies elsewhere but points below the work
    // directory and is accepted, while `outer-link.lp` lies inside and points out, giving no root.
    // A missing file gives none as well.
    EXPECT_EQ(command_template_root(inside, work.path()), work.path());
    EXPECT_EQ(command_template_root(work.at("inner-link.lp"), work.path()), work.path());
    EXPECT_EQ(command_template_root(elsewhere.at("link-in.lp"), work.path()), work.path());
    EXPECT_EQ(command_template_root(outside, work.path()), std::nullopt);
    EXPECT_EQ(command_template_root(work.at("outer-link.lp"), work.path()), std::nullopt);
    EXPECT_EQ(command_template_root(work.at("nosuch.lp"), work.path()), std::nullopt);
}

}
