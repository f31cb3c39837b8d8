/*
 * Feeds short templates to the renderer and compares the output, or the error text, with what
 * block tags should produce. The table-driven rendering tests go through rendered(), which gives a
 * case a new Runtime and flattens the result to one string. Tests that inspect state afterwards
 * keep their own Runtime, so they can look at variables and loop stacks once rendering is over.
 * Later tests call the legacy argument, iterate and name splitters directly, and the last one
 * compares work counters between a short and a long loop.
 */
#include "runtime/state.h"
#include "template/legacy.h"
#include "template/render.h"

#include "template_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tanvo::templates {

namespace {

// Folds success and failure into one string, so a table can hold either. A failed render gains the
// prefix "error: ", which makes it differ from an expected output even when that output is empty.
std::string outcome(Result<std::string> result)
{
    if (result.is_error())
        return "error: " + result.error().text();
    return result.release_value();
}

// The Runtime lives for one call, so a variable such as $n set by one case cannot be seen by the
// next.
std::string rendered(std::string_view text)
{
    Runtime rt;
    return outcome(render(text, rt));
}

struct Case {
    std::string_view text;
    std::string_view expected;
};

}

TEST(TemplateBlocks, ConditionalsSelectOneBranch)
{
    // Legacy and brace forms share one table because they may mix: `[if (0) {]A[else]B[}]` gives
    // "B". Newlines beside tags are kept. In the third case the ones after `[if(1)]`, after A and
    // after `[/if]` survive, giving "\nA\n\n". Code before or after a block in the same tag still
    // runs, so 'p' and 'lead' come out before "body" and 'trail' after it.
    constexpr Case cases[] = {
        { "[if(0)]A[else(1)]B[else]C[/if]", "B" },
        { "[if(0)]A[else(0)]B[/if]", "" },
        { "[if(1)]\nA\n[else]B[/if]\n", "\nA\n\n" },
        // Conditions after the selected branch are never evaluated.
        { "[if(1)]A[else]B[else($nosuch->frob)]C[/if]", "A" },
        { "[If:1]yes[/if][if: 0;]no[else: 1]else[/if]", "yeselse" },
        { "[if(1)]a[if(0)]b[else]c[/if]d[/if]", "acd" },
        { "[if(1)][loop(2)]x[/loop][/if]", "xx" },
        { "['a'; if(1); 'b';][/if]|['a'; if(0); 'b';][/if]", "ab|a" },
        { "[if (1) {]A[} else {]B[}]", "A" },
        { "[if (0) {]A[} else if (1) {]B[} else {]C[}]", "B" },
        { "[if (0) {]A[} else (1) {]B[}]", "B" },
        { "[if (0) => {]A[} else => {]B[}]", "B" },
        { "[if (0) {]A[else]B[}]", "B" },
        { "[if (1) { 'x' }]", "x" },
        { "[if (1) {]A[} 'after']", "Aafter" },
        { "[if (0) {]A[}; 'after']", "after" },
        { "[if (1) { if (2) {]A[}}]", "A" },
        { "['p'; if (1) { 'lead' ]body[ 'trail' }]", "pleadbodytrail" },
        // An else of a legacy if nested in a script branch belongs to that legacy if.
        { "[if (1) {][if(0)]X[else]Y[/if][}]", "Y" },
        { "[if (0) {][if(0)]X[else]Y[/if][} else {]Z[}]", "Z" },
        { "[$v = 3][if ($v > 2) {]big[} else {]small[}]", "big" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(rendered(c.text), c.expected) << c.text;
}

TEST(TemplateBlocks, LegacyTagsThatRunNoCode)
{
    // The comment tag is matched with or without its underscore and in any case, and it does not
    // nest: in the fifth case the inner opener is plain text and the first closer ends the
    // comment, leaving "z". In the last case the loop body stops at the quoted `[/loop]`, so
    // `<?rorar '` is the body and `' ?>` the remaining text, and neither half runs as code.
    constexpr Case cases[] = {
        { "[no_square_brackets]x [y] z", "x [y] z" },
        { "a[NO_SQUARE_BRACKETS][1]<?= 2 ?>", "a[1]<?= 2 ?>" },
        // Inside a body it ends only that body's range.
        { "[if(1)][no_square_brackets][y][/if]z", "[y]z" },
        { "[rorar_comment][if(1)][/RorarComment]k", "k" },
        { "[rorarcomment]x[rorar_comment]y[/rorar_comment]z", "z" },
        { "[/* note */]x[// note\n]y", "xy" },
        // Closing-tag searches read the raw text: a bracket in a code block's string counts.
        { "[loop(1)]<?rorar '[/loop]' ?>", "<?rorar '' ?>" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(rendered(c.text), c.expected) << c.text;
}

TEST(TemplateBlocks, Loops)
{
    // A count of zero, a negative count and a non-numeric string run the body no times. Without a
    // var() or local() argument, iterate still repeats per element but binds nothing, so 'ab'
    // gives "aa". Code ahead of a while in its tag runs once: 'p' yields "pxx", not "pxpx". With
    // skip 1 take 2, 'abcd' loses a, yields b and c, and then 'end' follows.
    constexpr Case cases[] = {
        { "[loop(3)]x[/loop]", "xxx" },
        { "[loop(0)]x[/loop][loop(-1)]x[/loop][loop('no')]x[/loop]", "" },
        { "[loop(2)][loop(3)]y[/loop][/loop]", "yyyyyy" },
        { "[loop: 2]z[/LOOP]", "zz" },
        { "[$n = 0][loop(3)][$n = $n + 1][$n][/loop]", "123" },
        { "[iterate('ab', var(x))][$x][/iterate]", "ab" },
        { "[iterate('ab')]a[/iterate]", "aa" },
        { "[iterate('ab', $x)]a[/iterate]", "aa" },
        { "[iterate('ab', local(\"x\"))]<[$x]>[/iterate]", "<a><b>" },
        { "[$x = 'old'][iterate('ab', var(x))][$x][/iterate][$x]", "abold" },
        { "[iterate('', var(x))]never[/iterate]", "" },
        { "[iterate('ab', var(x)); $x /iterate]", "ab" },
        { "<?rorar iterate('xyz', var(c)); $c + '.' /iterate ?>", "x.y.z." },
        { "[#i = 0][while (#i < 3) {][#i += 1][#i][}]", "123" },
        { "[while (0) {]x[}]", "" },
        { "[while (0) {]x[} 'done']", "done" },
        { "[#i = 0][while (#i < 2) => { #i += 1 ]<[#i]>[}]", "<1><2>" },
        { "[#i = 0]['p'; while (#i < 2) {][#i += 1]x[}]", "pxx" },
        { "[with c in 'ab' do {]<b>[#c]</b>[}]", "<b>a</b><b>b</b>" },
        { "[with c in 'abc' where #c != 'b' do {][#c][}]", "ac" },
        { "[with c in 'ab' with d in 'xy' do {][#c + #d],[}]", "ax,ay,bx,by," },
        { "[with c in 'abcd' skip 1 take 2 do {][#c][} 'end']", "bcend" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(rendered(c.text), c.expected) << c.text;
}

TEST(TemplateBlocks, ErrorsArePlacedOnTheirTags)
{
    // Positions are line:column, counted from 1. In `[loop(1)][if(1)][/loop]` the first two tags
    // take columns 1 to 9 and 10 to 16, so the wrong closer is at 1:17. A missing closer is placed
    // on the opening tag, an empty condition just inside its parenthesis, and a faulty script else
    // on the bracket that starts its tag, here column 12.
    constexpr Case cases[] = {
        { "[/if]", "unexpected legacy tag `[/if]` at 1:1" },
        { "x[else]", "unexpected legacy tag `[else]` at 1:2" },
        { "[Else(x)]", "unexpected legacy tag `[Else(x)]`" },
        { "[/]", "unexpected legacy tag `[/]`" },
        { "[/while]", "unexpected legacy tag `[/while]`" },
        { "[rorar_comment][/rorar_comment][/rorar_comment]", "unexpected legacy tag `[/rorar_comment]` at 1:32" },
        { "[loop(1)][if(1)][/loop]", "expected `[/if]` before `[/loop]` at 1:17" },
        { "[loop(2)][inline(x)]y[/inline][/loop]", "expected `[/loop]` before `[/inline]` at 1:22" },
        { "[if(1)][/loop]", "expected `[/if]` before `[/loop]` at 1:8" },
        { "[loop(1)]", "expected `[/loop]` at 1:1" },
        { "[loop(1)]\n[if(1)]", "expected `[/if]` at 2:1" },
        { "[if(1)]a", "expected `[/if]` at 1:1" },
        { "[rorar_comment]", "expected `[/rorar_comment]` at 1:1" },
        { "[if()]", "expected `if` condition at 1:5" },
        { "[if:]", "expected `if` condition at 1:5" },
        { "[loop()]", "expected `loop` condition at 1:7" },
        { "[iterate()]", "expected `iterate` condition at 1:10" },
        { "[iterate:]", "expected `iterate` condition" },
        { "[if(0)]a[else()]b[/if]", "expected `else` condition at 1:15" },
        { "[iterate(5, var(x))]a[/iterate]", "integer is not iterable" },
        { "[while (1) {]x", "expected `}` at 1:1" },
        { "[if (1) {]A[} else {]B", "expected `}` at 1:1" },
        { "[if (0) {]A[} else if {]B[}]", "expected `else if` condition at 1:12" },
        { "[if (0) {]A[} else if (x {]", "expected `)` for `else if` condition at 1:12" },
        { "[if (0) {]A[} else (x {]", "expected `)` for `else` condition at 1:12" },
        { "[if (0) {]A[} else]", "expected `{` after template else at 1:12" },
        { "[if (0) {]A[} else { 1 }]", "template else branch must close in a later tag at 1:12" },
        // Code in a branch fails at its own place in the template.
        { "[if(1)]\n  [5->frob][/if]", "`frob` at 2:7" },
    };
    for (auto const& c : cases) {
        std::string got = rendered(c.text);
        // A substring match, because the expected entries leave out the "error: " prefix and some
        // leave out the position too.
        EXPECT_NE(got.find(c.expected), std::string::npos) << c.text << " gave " << got;
    }
}

// The count expression is evaluated before the search for the closer fails, so its assignment to
// $n remains in the Runtime although the render returns an error.
TEST(TemplateBlocks, LoopCountRunsBeforeTheClosingTagIsMissed)
{
    Runtime rt;
    std::string got = outcome(render("[loop($n = 2)]a", rt));
    EXPECT_NE(got.find("expected `[/loop]`"), std::string::npos) << got;
    // Variables are stored under their name without the `$`. The fatal check ends the test here if
    // the key is absent, before at() would throw.
    ASSERT_TRUE(rt.thread_vars.contains("n"));
    EXPECT_EQ(render(rt.thread_vars.at("n")), "2");
}

// Complements the "abold" case in Loops: a variable that existed gets its old value back, while
// one that iterate introduced is erased instead of being left holding 'b'.
TEST(TemplateBlocks, IterateRemovesAVariableItCreated)
{
    Runtime rt;
    EXPECT_EQ(outcome(render("[iterate('ab', var(fresh))][$fresh][/iterate]", rt)), "ab");
    EXPECT_FALSE(rt.thread_vars.contains("fresh"));
}

TEST(TemplateBlocks, LoopFramesStackAndUnwind)
{
    Runtime rt;
    // Each iteration's frame is taken off again, whatever loop pushed it.
    EXPECT_EQ(outcome(render("[loop(2)][iterate('ab')]x[/iterate][/loop][while (0) {][}]", rt)), "xxxx");
    EXPECT_TRUE(rt.loops.counts.empty());
    EXPECT_TRUE(rt.loops.values.empty());
    EXPECT_TRUE(rt.loops.keys.empty());
}

TEST(TemplateBlocks, IncludedTemplatesHaveBlocksOfTheirOwn)
{
    testing::ScratchDirectory directory;
    directory.write("part.inc", "[if($n > 1)]big[else]small[/if]\n[loop(1)]");
    std::string page = directory.write("page.lp", "[$n = 0][loop(2)][$n = $n + 1][include('part.inc')][/loop]");
    Runtime rt;
    std::string got = outcome(render_file(page, rt));
    // The included file's unclosed loop is reported in that file, after its first line rendered.
    EXPECT_NE(got.find("expected `[/loop]` at 2:1"), std::string::npos) << got;
    directory.write("part.inc", "[if($n > 1)]big[else]small[/if];");
    // Reuses the Runtime of the failed render; the page sets $n to 0 first, so leftovers do not
    // matter. The include then sees $n as 1 and as 2, which gives "small;" and "big;".
    EXPECT_EQ(outcome(render_file(page, rt)), "small;big;");
}

TEST(TemplateBlocks, ArgumentsSplitAtTopLevelCommas)
{
    // Commas inside quotes or parentheses do not split, an escaped quote does not end its string,
    // and the blank argument between two commas is dropped.
    std::string_view text = "a, \"b,c\", f(1, 2), , 'd\\'e'";
    auto parts = legacy::split_top_level_arguments(text, 100);
    std::vector<std::string_view> got;
    for (auto const& part : parts)
        got.push_back(part.text);
    EXPECT_EQ(got, (std::vector<std::string_view> { "a", "\"b,c\"", "f(1, 2)", "'d\\'e'" }));
    ASSERT_EQ(parts.size(), 4u);
    // The base offset 100 is added to the position after trimming: the opening quote of the second
    // argument is at index 3, hence 103, not 102 for the space before it.
    EXPECT_EQ(parts[1].offset, 103u);
}

TEST(TemplateBlocks, OneTagIterateSplit)
{
    struct SplitCase {
        std::string_view code;
        std::optional<std::pair<std::string_view, std::string_view>> parts;  // arguments, body
    };
    // After `);` the body keeps its leading space, as in " $x ", but without the semicolon the
    // space after the parenthesis is dropped, giving "body ". A semicolon and blanks may follow
    // the closer. A space between `iterate` and its parenthesis rules the form out.
    constexpr SplitCase cases[] = {
        { "iterate(array(1, 2), var(x)); $x /iterate", std::pair { "array(1, 2), var(x)", " $x " } },
        { "  ITERATE(a) body /Iterate ; ", std::pair { "a", "body " } },
        { "iterate(a);/iterate", std::pair { "a", "" } },
        // Text after the last closer makes it ordinary code.
        { "iterate(array(1, 2), var(x)) $x /iterate; 3", std::nullopt },
        { "iterate (a); b /iterate", std::nullopt },
        { "iterate(a; b /iterate", std::nullopt },
        { "iterate(a /iterate)", std::nullopt },
        { "iterate", std::nullopt },
    };
    for (auto const& c : cases) {
        auto split = legacy::split_legacy_script_iterate_block({ c.code, 10 });
        // Comparing both flags first means that an empty split below is an expected one, so
        // skipping it hides no mismatch.
        ASSERT_EQ(split.has_value(), c.parts.has_value()) << c.code;
        if (!split)
            continue;
        EXPECT_EQ(split->arguments.text, c.parts->first) << c.code;
        EXPECT_EQ(split->body.text, c.parts->second) << c.code;
        EXPECT_EQ(split->arguments.offset, 10 + c.code.find('(') + 1) << c.code;
        // The pointer difference is valid because the body is a view into c.code, even when empty:
        // for `iterate(a);/iterate` it must point at index 11, giving offset 21.
        EXPECT_EQ(split->body.offset, 10 + uint64_t(split->body.text.data() - c.code.data())) << c.code;
    }
}

TEST(TemplateBlocks, IterateVariableNames)
{
    struct NameCase {
        std::string_view text;
        std::optional<std::string_view> name;
    };
    // Quotes and surrounding blanks are stripped from the name, but a `$` is kept as part of it. A
    // bare word without the var() or local() wrapper yields no name.
    constexpr NameCase cases[] = {
        { "var('x')", "x" },
        { "local(\"x\")", "x" },
        { "VAR(x)", "x" },
        { " var( x ) ", "x" },
        { "var($x)", "$x" },
        { "var()", std::nullopt },
        { "x", std::nullopt },
        { "var(x", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(legacy::legacy_iterate_var_name(c.text), c.name) << c.text;
}

TEST(TemplateBlocks, LoopBodiesAreNotRescannedPerIteration)
{
    // A body of about 1 KiB with nested legacy and script blocks, a wrapped branch and code tags.
    std::string body = "[if(1)]<p>[loop(1)][$k][/loop]</p>[else]no[/if]"
                       "[if ($k > 0) {]+[} else {]-[}]"
                       "[if (1) { if (1) {]w[}}]"
                       "[iterate('ab', var(c))][$c][/iterate]";
    // Pads to exactly 1024 bytes. The subtraction is unsigned, so the markup above has to stay
    // shorter than that.
    body += std::string(1024 - body.size(), '.');
    // Returns how far the two counters moved during one render. They are read as differences
    // because earlier renders have already raised them.
    auto work = [&](int iterations) {
        Runtime rt;
        rt.thread_vars.insert_or_assign("k", Value::small_integer(7));
        std::string text = "[loop(" + std::to_string(iterations) + ")]" + body + "[/loop]";
        uint64_t plans = template_plans_built();
        uint64_t searches = square_tag_searches();
        std::string out = outcome(render(text, rt));
        // One pass prints "<p>7</p>+wab", 12 characters, plus the padding dots, whose start is
        // found by the first run of four. Checking the size proves that the body really ran the
        // requested number of times.
        EXPECT_EQ(out.size(), size_t(iterations) * (std::string_view("<p>7</p>+wab").size() + 1024 - body.find("....")))
            << out.substr(0, 200);
        return std::pair(template_plans_built() - plans, square_tag_searches() - searches);
    };
    auto few = work(10);
    auto many = work(10000);
    // A thousandfold rise in iterations must leave both counters unchanged; planning or searching
    // inside the loop would make them grow with it.
    EXPECT_EQ(many, few);
    // The page and the one branch assembled around its leading code.
    EXPECT_EQ(many.first, 2u);
}

}
