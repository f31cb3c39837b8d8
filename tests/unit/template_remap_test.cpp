/*
 * Moves the source positions of a parsed piece of code onto the template that contains it. Code is
 * parsed alone, with offsets from 0; the remap then walks the tree, adds the piece's base offset
 * and works out line and column again from the whole text. The tests compare printed trees and
 * single spans, and check that a program shared through the parse cache is left alone.
 */
#include "ast.h"
#include "parser.h"
#include "template/source_map.h"

#include <gtest/gtest.h>

#include <string>

namespace tanvo::ast {

namespace {

// Every span in the tree, in the printed tree's form.
std::string dump(Program const& program) { return program_debug_text(program); }

Program parsed(std::string_view code)
{
    auto result = parse(code);
    EXPECT_FALSE(result.is_error()) << code;
    return result.is_error() ? Program {} : result.release_value();
}

void remap(Program& program, std::string_view text, templates::LineStarts const& starts, uint64_t base)
{
    SpanRemap context { text, starts, base };
    for (auto& statement : program)
        remap_expr_span(statement, context);
}

}

TEST(TemplateRemap, BaseZeroKeepsEveryPosition)
{
    std::string_view code = "#a = 1\nf(#a + 2)->g(-k = 'v')";
    Program program = parsed(code);
    std::string before = dump(program);
    auto starts = templates::line_starts(code);
    remap(program, code, starts, 0);
    EXPECT_EQ(dump(program), before);
}

TEST(TemplateRemap, MovesSpansOntoTheTemplate)
{
    // The piece begins at byte 100, on the template's third line, which starts at byte 95.
    std::string text(95, 'x');
    text[40] = '\n';
    text[94] = '\n';
    text += "abcde";
    text += "1 + '\xC3\xA9' + zz";
    auto starts = templates::line_starts(text);
    ASSERT_EQ(starts.size(), 3u);
    ASSERT_EQ(starts[2], 95u);

    Program program = parsed("1 + '\xC3\xA9' + zz");
    remap(program, text, starts, 100);
    auto span = program.at(0).span();
    ASSERT_TRUE(span);
    EXPECT_EQ(span->start, 100u);
    EXPECT_EQ(span->line, 3u);
    EXPECT_EQ(span->column, 6u);

    // The outer `+` follows a two-byte character: columns count characters.
    Binary const& outer = program.at(0).unwrapped().as<Binary>();
    // The `+` is byte 9 of the piece but character 8, as the accented letter takes two bytes and
    // counts as one column.
    EXPECT_EQ(outer.op_span.start, 100u + 9);
    EXPECT_EQ(outer.op_span.column, 6u + 8);
    Call const& right = outer.right->unwrapped().as<Call>();
    EXPECT_EQ(right.name_span.start, 100u + 11);
    EXPECT_EQ(right.name_span.column, 6u + 10);
}

TEST(TemplateRemap, CachedMethodBodiesStayUnmoved)
{
    std::string_view code = "define f(x = 1) => { #x + nosuch }";
    auto cached = parse_cached(code);
    ASSERT_FALSE(cached.is_error());
    std::string before = dump(*cached.value());

    std::string text = std::string(50, ' ') + std::string(code);
    auto starts = templates::line_starts(text);
    // The method body sits behind a pointer, so the remap must not write through to one that this
    // copy still shares with the cache.
    Program program = *cached.value();
    remap(program, text, starts, 50);
    EXPECT_NE(dump(program), before);
    EXPECT_EQ(dump(*cached.value()), before);

    auto again = parse_cached(code);
    ASSERT_FALSE(again.is_error());
    EXPECT_EQ(dump(*again.value()), before);

    MethodDef const& method = *program.at(0).unwrapped().as<Define>().method;
    ASSERT_TRUE(method.body);
    Block const& body = method.body->as<Block>();
    ASSERT_EQ(body.body.size(), 1u);
    EXPECT_EQ(body.body[0].span()->start, 50u + 21);
    // Columns start at 1, so 50 spaces put the piece at column 51; the `+` is 24 characters
    // further on.
    EXPECT_EQ(body.body[0].unwrapped().as<Binary>().op_span.column, 51u + 24);
    ASSERT_TRUE(method.params.at(0).default_value);
    EXPECT_EQ(method.params.at(0).default_value->span()->start, 50u + 13);
}

TEST(TemplateRemap, DeepTreesDoNotOverflow)
{
    std::string code = "0";
    // Each turn wraps the sum so far as the left operand, giving a tree about 10000 levels deep; a
    // walk that recursed on every level could exhaust the stack.
    for (int i = 0; i < 10000; ++i)
        code += " + 1";
    auto result = parse(code);
    ASSERT_FALSE(result.is_error());
    Program program = result.release_value();
    auto starts = templates::line_starts(code);
    remap(program, code, starts, 0);
    EXPECT_EQ(program.at(0).span()->start, 0u);
}

}
