/*
 * Checks the syntax tree from several sides: its debug text, copying and moving of nodes, the walk
 * over a node's children, the enum names, and the parser's limit on nesting. Many tests feed
 * source text to parse and take the program out with MUST; others build nodes by hand where the
 * exact shape matters. A parsed statement arrives inside a Spanned node that carries its position,
 * so tests call unwrapped() before they look at the form beneath. The long-chain tests lean on the
 * stack limit: code that recursed once per operator would crash there instead of failing an
 * expectation.
 */
#include "ast.h"
#include "parser.h"
#include "parser_test_support.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tanvo::ast {

using testing_support::repeated;

namespace {

// The empty third field is the local slot, which is why trees built with this helper print
// `local_slot: None`.
Expr variable(std::string name)
{
    return Variable { VarScope::Local, std::move(name), {} };
}

std::string quoted(std::string_view text)
{
    std::string out;
    append_quoted(out, text);
    return out;
}

// Sink for output too large to keep: it holds the total size and at most the last 32 bytes.
struct Counter {
    size_t bytes = 0;
    std::string tail;
};

// Callback for print_program. The context pointer must be a Counter, since the cast back from
// void* is unchecked.
void count_text(void* context, std::string_view text)
{
    auto& counter = *static_cast<Counter*>(context);
    counter.bytes += text.size();
    // A long piece gives only its last 32 bytes, so tail never grows past 64 before it is cut.
    // With 30 bytes kept and a piece of 10, tail reaches 40 and loses its first 8.
    counter.tail += text.substr(text.size() > 32 ? text.size() - 32 : 0);
    if (counter.tail.size() > 32)
        counter.tail.erase(0, counter.tail.size() - 32);
}

}

TEST(Ast, PrintsAVariableStatement)
{
    // The name drops the `#`, but the span still covers it: start 0 and end 2, with the end
    // exclusive. Line and column count from 1.
    auto program = MUST(parse("#a"));
    EXPECT_EQ(program_debug_text(program),
        "[\n"
        "    Spanned {\n"
        "        expr: Variable {\n"
        "            scope: Local,\n"
        "            name: \"a\",\n"
        "            local_slot: None,\n"
        "        },\n"
        "        span: ExprSpan {\n"
        "            line: 1,\n"
        "            column: 1,\n"
        "            start: 0,\n"
        "            end: 2,\n"
        "        },\n"
        "    },\n"
        "]");
    EXPECT_EQ(program_debug_text({}), "[]");
}

TEST(Ast, PrintsAnIfWithItsBranchTuples)
{
    // Built by hand, so no Spanned layer shows in the text. Each branch is a condition with its
    // block and prints as a tuple without field names.
    If node;
    node.branches.push_back({ variable("a"), Block {} });
    EXPECT_EQ(expr_debug_text(node),
        "If {\n"
        "    branches: [\n"
        "        (\n"
        "            Variable {\n"
        "                scope: Local,\n"
        "                name: \"a\",\n"
        "                local_slot: None,\n"
        "            },\n"
        "            Block(\n"
        "                [],\n"
        "            ),\n"
        "        ),\n"
        "    ],\n"
        "    else_branch: None,\n"
        "}");
}

TEST(Ast, PrintsOneValueFormsAndOptionals)
{
    struct Case {
        Expr expr;
        std::string_view text;
    };
    // The big integer is 2^128, one step past what 128 bits hold, so it has to print from a
    // BigInt. Dereferencing the parse result relies on the text being digits only.
    Case const cases[] = {
        { Return {}, "Return(\n    None,\n)" },
        { Yield { box(variable("x")) },
            "Yield(\n    Some(\n        Variable {\n            scope: Local,\n            name: \"x\",\n"
            "            local_slot: None,\n        },\n    ),\n)" },
        { Literal { Value::small_integer(42) }, "Literal(\n    SmallInteger(\n        42,\n    ),\n)" },
        { Literal { Value::small_integer(-7) }, "Literal(\n    SmallInteger(\n        -7,\n    ),\n)" },
        { Literal { Value::string("a\"b") }, "Literal(\n    String(\n        \"a\\\"b\",\n    ),\n)" },
        { Literal { Value::tag("t") }, "Literal(\n    Tag(\n        \"t\",\n    ),\n)" },
        { Literal { Value::null() }, "Literal(\n    Null,\n)" },
        { Literal { Value::boolean(true) }, "Literal(\n    Bool(\n        true,\n    ),\n)" },
        { Literal { Value::decimal(1e16) }, "Literal(\n    Decimal(\n        1e16,\n    ),\n)" },
        { Literal { Value::integer(*BigInt::parse("340282366920938463463374607431768211456")) },
            "Literal(\n    Integer(\n        340282366920938463463374607431768211456,\n    ),\n)" },
        { Block { { variable("x") } },
            "Block(\n    [\n        Variable {\n            scope: Local,\n            name: \"x\",\n"
            "            local_slot: None,\n        },\n    ],\n)" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(expr_debug_text(c.expr), c.text);
}

TEST(Ast, QuotesTexts)
{
    struct Case {
        std::string_view text;
        std::string_view quoted;
    };
    // The zero byte needs its explicit length, because a view made from the bare literal would
    // stop at the zero and be empty. A byte that is not UTF-8 shows as the escape of U+FFFD, while
    // printable characters beyond ASCII pass through unchanged.
    Case const cases[] = {
        { "plain", "\"plain\"" },
        { "a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\"" },
        { "\t\r", "\"\\t\\r\"" },
        { std::string_view("\0", 1), "\"\\0\"" },
        { "it's \xC3\xA9", "\"it's \xC3\xA9\"" },
        { "\x01\x7F", "\"\\u{1}\\u{7f}\"" },
        { "a b", "\"a b\"" },
        { "\xC2\xA0", "\"\\u{a0}\"" },               // Zs other than the space
        { "\xE2\x80\x8B", "\"\\u{200b}\"" },         // Cf
        { "\xE2\x80\xA8", "\"\\u{2028}\"" },         // Zl
        { "e\xCC\x81", "\"e\\u{301}\"" },            // Grapheme_Extend
        { "\xEE\x80\x80", "\"\\u{e000}\"" },         // Co
        { "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"" },
        { "\xFF", "\"\\u{fffd}\"" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(quoted(c.text), c.quoted) << testing::PrintToString(c.text);
}

TEST(Ast, CopiesShareMethodBodies)
{
    auto program = MUST(parse("define f(a = 1) => { #a + 1 }"));
    // Kept on the heap so that reset() below can destroy this tree while the copy lives on.
    auto original = std::make_unique<Expr>(program[0]);
    Expr copy = *original;
    // This reference points into the original tree and must not be read after original.reset().
    auto const& first = original->unwrapped().as<Define>().method->body;
    auto const& second = copy.unwrapped().as<Define>().method->body;
    EXPECT_EQ(first.get(), second.get());
    EXPECT_NE(original->unwrapped().as<Define>().method.get(), copy.unwrapped().as<Define>().method.get());
    std::string before = expr_debug_text(copy);
    original.reset();
    EXPECT_EQ(expr_debug_text(copy), before);
    // Three trees held the body before the reset: the program, the original and the copy. The
    // program must stay alive up to here, or the count would be 1.
    EXPECT_EQ(copy.unwrapped().as<Define>().method->body.use_count(), 2);  // copy and the program
}

TEST(Ast, CopiesAreIndependent)
{
    auto program = MUST(parse("f(1, -k = (: 2)) + 'x'"));
    Program copy = program;
    // Both the node itself and a literal below it are changed, so a copy that shared its children
    // would alter the first program as well.
    auto& binary = copy[0].unwrapped().as<Binary>();
    binary.op = BinaryOperator::Subtract;
    binary.right->unwrapped().as<Literal>().value = Value::string("y");
    EXPECT_EQ(program[0].unwrapped().as<Binary>().op, BinaryOperator::Add);
    EXPECT_NE(program_debug_text(program), program_debug_text(copy));
    // Assigning over the edited tree has to replace all of it, including the nested literal.
    copy = program;
    EXPECT_EQ(program_debug_text(program), program_debug_text(copy));
}

TEST(Ast, ReplacingANodeByItsOwnChild)
{
    Expr expr = spanned(spanned(variable("a"), {}), {});
    // The source lives inside the node being assigned to. The assignment must take the child out
    // before it releases the old contents, or it would read freed memory. Two layers need two such
    // steps.
    expr = std::move(*expr.as<Spanned>().expr);
    expr = std::move(*expr.as<Spanned>().expr);
    EXPECT_TRUE(expr.is<Variable>());
    Expr copied = spanned(Binary { BinaryOperator::Add, {}, box(variable("l")), box(variable("r")) }, {});
    // The same hazard with a copy: the left operand sits two levels down, under the Spanned and
    // the Binary that this assignment destroys.
    copied = *copied.as<Spanned>().expr->as<Binary>().left;
    EXPECT_EQ(copied.as<Variable>().name, "l");
}

TEST(Ast, UnwrapsSpannedNodes)
{
    Expr expr = spanned(spanned(variable("a"), { 1, 2, 3, 4 }), { 5, 6, 7, 8 });
    EXPECT_TRUE(expr.unwrapped().is<Variable>());
    EXPECT_EQ(expr.span()->line, 5u);
    EXPECT_FALSE(expr.unwrapped().span().has_value());
}

// Ten thousand operators in one left-nested chain: parsing, printing, copying and releasing
// all work without deep recursion.
TEST(Ast, LeftNestedChainOfTenThousandOperators)
{
    std::string source = "1" + repeated(" + 1", 10'000);
    auto program = MUST(parse(source));
    Counter counter;
    print_program(program, count_text, &counter);
    // A rough lower bound: over 10,000 levels the mean indent is about 20,000 spaces, so five
    // lines a level already make 10,000 * 5 * 20,000 = 10^9 bytes.
    EXPECT_GT(counter.bytes, 1'000'000'000u);  // the indentation grows by four spaces a level
    EXPECT_TRUE(counter.tail.ends_with("        },\n    },\n]")) << counter.tail;
    // Both trees are destroyed when the test ends, so releasing a deep chain is exercised here
    // too.
    Program copy = program;
    EXPECT_TRUE(copy[0].unwrapped().is<Binary>());
}

TEST(Ast, VeryLongChainsCopyAndRelease)
{
    struct Case {
        std::string source;
        ExprKind kind;
    };
    // Each row nests through its first part: the left operand, the operand of `++`, the call
    // target or the callee. Two values side by side, as in `1 2`, also make a Binary. These chains
    // are far longer than the depth refused in ExpressionNestingHasABound, so chains growing to
    // the left must not count against that bound.
    Case const cases[] = {
        { "1" + repeated(" * 2", 100'000), ExprKind::Binary },
        { "1" + repeated(" 2", 100'000), ExprKind::Binary },
        { "x" + repeated("++ ", 100'000), ExprKind::PostfixOp },
        { "x" + repeated("->m(1)", 100'000), ExprKind::TargetCall },
        { "f" + repeated("(1)", 100'000), ExprKind::Invoke },
    };
    for (auto const& c : cases) {
        auto program = MUST(parse(c.source));
        ASSERT_EQ(program.size(), 1u);
        EXPECT_EQ(program[0].unwrapped().kind(), c.kind);
        Program copy = program;
        // Releases the first chain while the copy is still in use; the copy goes at the end of the
        // round.
        program.clear();
        EXPECT_EQ(copy[0].unwrapped().kind(), c.kind);
    }
}

TEST(Ast, ExpressionNestingHasABound)
{
    struct Case {
        std::string source;
        bool parses;
    };
    // A depth of 1000 must parse and one of 5000 must be refused; the limit may lie anywhere
    // between. All of these forms nest inward or to the right, where the innermost part is reached
    // last.
    Case const cases[] = {
        { repeated("(", 1000) + "1" + repeated(")", 1000), true },
        { repeated("f(", 1000) + "1" + repeated(")", 1000), true },
        { repeated("{", 1000) + repeated("}", 1000), true },
        { repeated("a = ", 1000) + "1", true },
        { repeated("- ", 1000) + "1", true },
        { repeated("@", 1000) + "1", true },
        { repeated("(", 5000) + "1" + repeated(")", 5000), false },
        { repeated("a = ", 5000) + "1", false },
        { repeated("- ", 5000) + "1", false },
        { repeated("@", 5000) + "1", false },
        { repeated("if (1) ", 5000) + "1", false },
    };
    for (auto const& c : cases) {
        auto result = parse(c.source);
        EXPECT_EQ(!result.is_error(), c.parses) << c.source.substr(0, 20);
        // The exact message matters: a plain syntax error would also count as an error, but would
        // not show that the depth bound was hit.
        if (result.is_error()) {
            EXPECT_EQ(result.error().message(), "expression nested too deeply");
        }
    }
}

TEST(Ast, HintNamesFollowTheirDeclaredOrder)
{
    EXPECT_EQ(call_hint_name(CallHint::None), "None");
    EXPECT_EQ(call_hint_name(CallHint::WhileLoop), "WhileLoop");
    EXPECT_EQ(call_hint_name(CallHint::LoopCount), "LoopCount");
    // The numbers pin the order: an enumerator put in ahead of this one without a value of its own
    // would shift it to 26.
    EXPECT_EQ(static_cast<int>(CallHint::WhileLoop), 25);
    EXPECT_EQ(member_hint_name(MemberHint::With), "With");
    EXPECT_EQ(static_cast<int>(MemberHint::With), 12);
    EXPECT_EQ(expr_kind_name(ExprKind::ReturnHome), "ReturnHome");
    EXPECT_EQ(static_cast<int>(ExprKind::ReturnHome), 29);
}

}

namespace tanvo::ast {

namespace {

// A child as the walk hands it over: a variable's name, else its form.
std::string child_name(Expr const& child)
{
    Expr const& node = child.unwrapped();
    if (auto const* variable = node.get_if<Variable>())
        return variable->name;
    // A call without arguments answers with its name; one with arguments falls through to the name
    // of its kind.
    if (auto const* call = node.get_if<Call>(); call && call->args.empty())
        return call->name;
    return std::string(expr_kind_name(node.kind()));
}

}

TEST(Ast, ChildrenComeInEvaluationOrder)
{
    struct Case {
        std::string_view source;
        std::string_view children;
    };
    // The `if` row shows that the walk enters branch bodies and `else if` parts: a block or nested
    // `if` handed over whole would appear under its kind name. The `define` row is empty because
    // neither a default value nor the method body counts as a child.
    constexpr Case cases[] = {
        { "#a + #b", "a b" },
        { "#a ? #b : #c", "a b c" },
        { "not #a", "a" },
        { "#a += #b", "a b" },
        { "#a++", "a" },
        { "#t(#x, #y)", "t x y" },
        { "#t->m(#x, -k = #y)", "t x y" },
        { "f(#x)", "x" },
        { "if (#a) #b else if (#c) #d else #e", "a b c d e" },
        { "with i in #list where #w order by #o desc select #s", "list w o s" },
        { "define f(a = #d) => { #b }", "" },
        { "return #a", "a" },
        { "return", "" },
        { "'text'", "" },
    };
    for (auto const& c : cases) {
        auto program = MUST(parse(c.source));
        ASSERT_EQ(program.size(), 1u) << c.source;
        // The walk starts from the form itself, not from the Spanned node around it.
        Expr const& node = program[0].unwrapped();
        std::string seen;
        for_each_child(node, [&](Expr const& child) { seen += (seen.empty() ? "" : " ") + child_name(child); });
        EXPECT_EQ(seen, c.children) << c.source;
        // The changing walk meets the same children.
        Expr copy = node;
        size_t count = 0;
        for_each_child(copy, [&](Expr&) { ++count; });
        // No name in the table holds a space, so the children number one more than the spaces: "t
        // x y" has two spaces and three children. The empty text needs its own case, or it would
        // count as one.
        EXPECT_EQ(count, c.children.empty() ? 0 : size_t(std::ranges::count(c.children, ' ') + 1)) << c.source;
    }
}

TEST(Ast, AnyChildStopsAtTheFirstAnswer)
{
    auto program = MUST(parse("f(#a, #b, #c)"));
    Expr const& call = program[0].unwrapped();
    std::vector<std::string> asked;
    // Notes each child before answering, so that the list shows how far the walk went.
    auto is_b = [&](Expr const& child) {
        asked.push_back(child_name(child));
        return asked.back() == "b";
    };
    EXPECT_TRUE(any_child(call, is_b));
    EXPECT_EQ(asked, (std::vector<std::string> { "a", "b" }));
    asked.clear();
    // The negated predicate is true for a and false for b, so all_children stops there and c is
    // not asked.
    EXPECT_FALSE(all_children(call, [&](Expr const& child) { return !is_b(child); }));
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_TRUE(all_children(call, [](Expr const& child) { return child.unwrapped().is<Variable>(); }));
}

}
