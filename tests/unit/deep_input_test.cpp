// Inputs nested far past every depth bound fail with an ordinary error, never a crash.
#include "parse_commands.h"
#include "parser.h"

#include <string>

#include <gtest/gtest.h>

namespace tanvo {

namespace {

std::string nested(std::string_view open, std::string_view inner, std::string_view close, size_t depth)
{
    std::string text;
    for (size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

}

TEST(DeepInput, NestingPastTheBoundFailsTheCheck)
{
    struct Case {
        char const* name;
        std::string source;
    };
    Case const cases[] = {
        { "parentheses", nested("(", "1", ")", 100000) },
        { "array literal", nested("(:", "1", ")", 100000) },
        { "array literal in check brackets", "\xEF\xBB\xBF [" + nested("(:", "", ")", 100000) + "] " },
        { "calls", nested("f(", "", ")", 100000) },
        { "blocks", nested("{", "", "}", 100000) },
    };
    for (auto const& c : cases) {
        auto checked = check_source_syntax(c.source);
        ASSERT_TRUE(checked.is_error()) << c.name;
        EXPECT_EQ(checked.release_error().message(), "expression nested too deeply") << c.name;
    }
}

TEST(DeepInput, LongOperatorChainParses)
{
    std::string source = "1";
    for (int i = 0; i < 100000; ++i)
        source += " + 1";
    EXPECT_FALSE(parse(source).is_error());
}

}
