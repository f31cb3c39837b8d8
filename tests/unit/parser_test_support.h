// A compact one-line notation of syntax trees, so that grammar tests can state whole trees.
//
//   literals      1  2n (beyond 128 bits)  1.5  'text'  ::tag  true  null  void
//   variables     #a  $t
//   operators     (+ a b)  (- a)  (= a b)  (:= a b)  (+= a b)  (post++ a)  (? c t e)  (=> t c)
//   calls         f  f(1, k=2)  invoke[t](args)  t->m(args)  t->'m'(args)  ..m(args)
//   bodies        {a; b} capture   {^a; b^} collecting capture   [a; b] block
//   statements    define …   local(…)  var(…)  (if c body … else e)  (with …)  return  (return v)
// Spanned wrappers are left out; spans are checked by the golden files of the ast command.
#pragma once

#include "ast.h"
#include "parser.h"

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tanvo::testing_support {

std::string compact(ast::Expr const& expr);
std::string compact(ast::Program const& program);

// The compact tree of the parse, or "error: " and the error's text.
std::string parsed(std::string_view source);

struct Case {
    std::string_view source;
    std::string_view tree;  // the compact tree, or "error: " and the error text
};

inline void expect_all(std::span<Case const> cases)
{
    for (auto const& c : cases)
        EXPECT_EQ(parsed(c.source), c.tree) << ::testing::PrintToString(c.source);
}

inline std::string repeated(std::string_view piece, size_t count)
{
    std::string text;
    text.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

}
