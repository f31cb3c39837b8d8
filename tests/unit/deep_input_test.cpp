// Inputs nested far past every depth bound fail with an ordinary error, never a crash.
#include "parse_commands.h"
#include "parser.h"
#include "runtime/state.h"

#include <string>

#include <gtest/gtest.h>

namespace tanvo {

namespace {

// Puts depth copies of open and close around inner: "(", "1", ")" at depth 2 gives "((1))".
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
    // Each row nests through a different construct, since a bound on one of them would not stop
    // recursion through another. The third row also starts with a byte order mark and a space and
    // wraps the literal in square brackets.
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
    // The chain is long but not nested, so the depth bound must not count its operators. The parse
    // result is dropped within the check, so it must also be destroyed without trouble.
    std::string source = "1";
    for (int i = 0; i < 100000; ++i)
        source += " + 1";
    EXPECT_FALSE(parse(source).is_error());
}

TEST(DeepInput, NestingPastTheBoundFailsEvaluation)
{
    std::string const sources[] = { nested("(", "1", ")", 100000), nested("(:", "1", ")", 100000) };
    for (auto const& source : sources) {
        // A fresh runtime for each source keeps the first failure from affecting the second.
        Runtime runtime;
        auto result = runtime.eval_source(source);
        // Shows only the first characters, as the whole source is over 200000 long.
        ASSERT_TRUE(result.is_error()) << source.substr(0, 8);
        EXPECT_EQ(result.release_error().message(), "expression nested too deeply");
    }
}

TEST(StepBudget, StopsEvaluationAndStaysSpent)
{
    std::string source = "1";
    for (int i = 0; i < 1000; ++i)
        source += " + 1";
    Runtime runtime;
    EXPECT_EQ(render(runtime.eval_source(source).release_value()), "1001");
    // Far fewer steps than the 1000 additions need.
    runtime.step_budget = 100;
    auto spent = runtime.eval_source(source);
    ASSERT_TRUE(spent.is_error());
    EXPECT_EQ(spent.release_error().message(), "evaluation step budget exhausted");
    // The budget stays at zero after the failure and is not refilled by the next call, so even the
    // source "1" fails.
    EXPECT_EQ(runtime.step_budget, 0u);
    EXPECT_TRUE(runtime.eval_source("1").is_error());
}

}
