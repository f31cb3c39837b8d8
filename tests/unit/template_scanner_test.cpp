#include "template/plan.h"
#include "template/scanner.h"
#include "template/source_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tanvo::templates {

namespace {

char kind_letter(TemplateTagKind kind)
{
    switch (kind) {
    case TemplateTagKind::Square:
        return 'S';
    case TemplateTagKind::RorarBlock:
        return 'R';
    case TemplateTagKind::Output:
        return 'O';
    }
    return '?';
}

// The plan as "S:content|R:content", contents untrimmed.
std::string plan_text(std::string_view text)
{
    std::string out;
    TemplatePlan plan = TemplatePlan::parse(text);
    for (auto const& tag : plan.tags()) {
        if (!out.empty())
            out += '|';
        out += kind_letter(tag.kind);
        out += ':';
        out += tag.content(text);
    }
    return out;
}

}

TEST(TemplateScanner, PlansTagsInOrder)
{
    struct Case {
        std::string_view text;
        std::string_view plan;
    };
    constexpr Case cases[] = {
        { "no tags at all", "" },
        { "<?xml version=\"1.0\"?><a/>", "" },
        { "<?=1?>", "O:1" },
        { "<?RORAR x ?>", "R: x " },
        { "<?rorarscript x?>", "R: x" },
        { "<?RorarScript x?>", "R: x" },
        { "<?rorarfoo ?>", "R:foo " },
        { "a[1]b<?= 2 ?>c<?rorar 3 ?>", "S:1|O: 2 |R: 3 " },
        { "<?rorar x [1]", "" },                      // an unclosed <?rorar ends the plan
        { "[1]<?= open [2]", "S:1" },
        { "[a ']' b]", "S:a ']' b" },
        { "['a\\']']", "S:'a\\']'" },
        { "[`a\\`]x", "S:`a\\`" },                     // a backslash is plain inside backticks
        { "[\"a\\\"]\"]", "S:\"a\\\"]\"" },
        { "[it's] <?rorar 1 ?>", "" },                // no closer: the rest is markup
        { "[x /* ] */ y]", "S:x /* ] */ y" },
        { "[x /*/ ] */]", "S:x /*/ ] */" },           // `/*/` does not close the comment
        { "[x // ]\ny]", "S:x // ]\ny" },
        { "[x // ]", "" },
        { "[a\\]b]", "S:a\\]b" },
        { "[a[1]]", "S:a[1" },                        // brackets do not nest
        { "<?= '?>' ?>", "O: '" },                    // `?>` ends the tag even inside quotes
        { "<? php ?>[1]", "S:1" },
        { "[]", "S:" },
        { "<<?=1?>", "O:1" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(plan_text(c.text), c.plan) << c.text;
}

TEST(TemplateScanner, TagOffsets)
{
    std::string_view text = "ab<?rorarscript x?>[y]<?=z?>";
    TemplatePlan plan = TemplatePlan::parse(text);
    auto const& tags = plan.tags();
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0], (TemplateTag { 2, 15, 17, 19, TemplateTagKind::RorarBlock }));
    EXPECT_EQ(tags[1], (TemplateTag { 19, 20, 21, 22, TemplateTagKind::Square }));
    EXPECT_EQ(tags[2], (TemplateTag { 22, 25, 26, 28, TemplateTagKind::Output }));
    EXPECT_EQ(rorar_block_content_start("<?rorar x?>", 0), 7u);
    EXPECT_EQ(rorar_block_content_start("<?RORARSCRIPT x?>", 0), 13u);
}

TEST(TemplateScanner, SearchesStopAtTheLimit)
{
    std::string_view text = "a[1]b[2]c";
    EXPECT_EQ(next_tag(text, 0, 3), std::nullopt);  // the closer lies past the limit
    EXPECT_EQ(next_tag(text, 2, 9)->start, 5u);
    EXPECT_EQ(find_square_tag_end(text, 2, 9), 3u);
    EXPECT_EQ(find_square_tag_end(text, 2, 3), std::nullopt);
    EXPECT_EQ(next_tag("<?= 1 ?>", 0, 7), std::nullopt);

    // next_square_tag never reports `<?` tags and gives up on the first unclosed `[`.
    EXPECT_EQ(next_square_tag("<?= 1 ?>[x]", 0, 11)->start, 8u);
    EXPECT_EQ(next_square_tag("[it's [x]", 0, 9), std::nullopt);
    EXPECT_EQ(next_square_tag("abc", 0, 3), std::nullopt);
}

TEST(TemplateScanner, PlanLookupFromATagAnswersAsTheSearch)
{
    // From every tag, for every later offset and limit: the next tag, a jump past several
    // (a block's resume), the end of the plan, and a limit that cuts the next tag.
    std::string_view text = "a[1]b[22]<?= 3 ?>[4][5]c";
    TemplatePlan plan = TemplatePlan::parse(text);
    ASSERT_EQ(plan.tags().size(), 5u);
    for (auto const& before : plan.tags())
        for (uint64_t from = before.start + 1; from <= text.size(); ++from)
            for (uint64_t limit = from; limit <= text.size(); ++limit)
                EXPECT_EQ(plan.next_planned_tag(&before, from, limit), plan.next_planned_tag(from, limit))
                    << before.start << " " << from << " " << limit;
}

TEST(TemplateScanner, PlanLookupNeverLooksPastTheFirstTag)
{
    std::string_view text = "[a][bb][c]";
    TemplatePlan plan = TemplatePlan::parse(text);
    EXPECT_EQ(plan.next_tag(0, 10)->start, 0u);
    EXPECT_EQ(plan.next_tag(1, 10)->start, 3u);
    EXPECT_EQ(plan.next_tag(3, 10)->start, 3u);
    // The range ends inside [bb]: no tag, although [c] lies beyond and [a] before.
    EXPECT_EQ(plan.next_tag(1, 5), std::nullopt);
    EXPECT_EQ(plan.next_tag(7, 10)->start, 7u);
    EXPECT_EQ(plan.next_tag(10, 10), std::nullopt);
}

TEST(TemplateScanner, TagCodeTrimsAndDropsOneEquals)
{
    struct Case {
        std::string_view text;
        std::string_view code;
        uint64_t offset;
    };
    constexpr Case cases[] = {
        { "[ = 1 + 2 ]", "1 + 2", 4 },
        { "[=]", "", 2 },
        { "[ ]", "", 2 },
        { "[==x]", "=x", 2 },
        { "<?= x ?>", "x", 4 },
        { "<?rorar\n\tx\n?>", "x", 9 },
        { "[\xE2\x80\x83y]", "y", 4 },  // an em space is white space
    };
    for (auto const& c : cases) {
        TemplateTag tag = *next_tag(c.text, 0, c.text.size());
        TagText code = tag_code(c.text, tag);
        EXPECT_EQ(code.text, c.code) << c.text;
        EXPECT_EQ(code.offset, c.offset) << c.text;
    }
    TagText content = trimmed_tag_content("[ = 1 ]", *next_tag("[ = 1 ]", 0, 7));
    EXPECT_EQ(content.text, "= 1");
    EXPECT_EQ(content.offset, 2u);
}

TEST(TemplateSourceMap, LinesAndColumns)
{
    std::string_view text = "ab\n\xC3\xA9x\ny";
    LineStarts starts = line_starts(text);
    EXPECT_EQ(starts, (LineStarts { 0, 3, 7 }));
    EXPECT_EQ(line_starts(""), (LineStarts { 0 }));
    EXPECT_EQ(line_starts("a\r\nb"), (LineStarts { 0, 3 }));  // a carriage return is ordinary

    struct Case {
        uint64_t offset, line, column;
    };
    constexpr Case cases[] = {
        { 0, 1, 1 },
        { 2, 1, 3 },
        { 3, 2, 1 },   // just past a line feed
        { 5, 2, 2 },   // after a two-byte character: one column
        { 6, 2, 3 },
        { 7, 3, 1 },
        { 8, 3, 2 },
        { 99, 3, 2 },  // clamped to the end
    };
    for (auto const& c : cases) {
        auto [line, column] = line_column_for_index(text, starts, c.offset);
        EXPECT_EQ(line, c.line) << c.offset;
        EXPECT_EQ(column, c.column) << c.offset;
        EXPECT_EQ(line_for(text, c.offset), c.line) << c.offset;
        EXPECT_EQ(column_for(text, c.offset), c.column) << c.offset;
    }
}

TEST(TemplateSourceMap, SharedSourcesAreDistinct)
{
    auto first = make_template_source("a[1]\nb");
    auto second = make_template_source("a[1]\nb");
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(first->line_starts, (LineStarts { 0, 5 }));
    EXPECT_EQ(first->plan.tags().size(), 1u);
}

}
