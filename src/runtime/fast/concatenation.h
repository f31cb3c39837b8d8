// `'text' + x`, the usual way of building a key: with a string on the left `+` always
// concatenates, so the text is laid out at once instead of copying the literal's text and then
// growing it.
#pragma once

#include "ast.h"
#include "forward.h"

#include <optional>
#include <string>
#include <string_view>

namespace tanvo {

// The operand's value where reading it can neither fail nor run anything (a literal, a local,
// loop_count, integer arithmetic over those), else nullptr. A value worked out is kept in
// `scratch`.
Value const* quiet_operand_value(Runtime const&, ast::Expr const& operand, Value& scratch);
// Whether quiet_operand_value may read the unwrapped `node`, told by its form alone before
// anything is looked up: a literal, a variable, an operator, a call without arguments.
inline bool quiet_operand_form(ast::Expr const& node)
{
    auto const* call = node.get_if<ast::Call>();
    return call ? call->args.empty() : node.is<ast::Literal>() || node.is<ast::Variable>() || node.is<ast::Binary>();
}

// The string literal on the left of a `+`, or nullptr; checked inline, so that the operators
// that are no concatenation pay no call for it.
inline ast::Literal const* concatenation_prefix(ast::Binary const& node)
{
    if (node.op != BinaryOperator::Add)
        return nullptr;
    auto const* literal = node.left->unwrapped().get_if<ast::Literal>();
    return literal && literal->value.is(ValueKind::String) ? literal : nullptr;
}

// The same for a key, or the text literal joined with one (its right side told so).
inline bool quiet_key_form(ast::Expr const& node)
{
    auto const* binary = node.get_if<ast::Binary>();
    ast::Literal const* prefix = binary ? concatenation_prefix(*binary) : nullptr;
    return quiet_operand_form(prefix ? binary->right->unwrapped() : node);
}

// The same, but for a variable by itself, which compiled code reads no slower where it lies.
inline bool quiet_joined_key_form(ast::Expr const& node) { return !node.is<ast::Variable>() && quiet_key_form(node); }

// The joined text when the right operand can be read with no effect and no script operator
// could take the call; nothing otherwise. `prefix` is what concatenation_prefix found.
std::optional<Value> concatenation_value(Runtime const&, ast::Binary const&, ast::Literal const* prefix);

// `left op right` with a String on the left, as the general operator answers it: `+` with any
// right operand, the equality and ordering tests with a String. Nothing for anything else, where
// a script operator could take the call, or while the fast paths are off. A left operand held
// alone grows in place.
std::optional<Value> quick_text_binary_value(Runtime const&, BinaryOperator, Value& left, Value const& right);
inline std::optional<Value> quick_text_binary(Runtime const& rt, BinaryOperator op, Value& left, Value const& right)
{
    if (!left.is(ValueKind::String))
        return std::nullopt;
    return quick_text_binary_value(rt, op, left, right);
}
// The same answer put in `dst` (which may be `left`), false where there is none: a comparison's
// answer made where it goes.
bool quick_text_binary_into(Runtime const&, BinaryOperator, Value& left, Value const& right, Value& dst);

// `left + right` of a String on the left that another holder shares, as quick_text_binary_value
// answers it: a new text, neither side changed.
std::optional<Value> quick_text_join(Runtime const&, Value const& left, Value const& right);
// The same short join written into `out`, a text held alone that is neither side, whose box it
// keeps: false, nothing changed, where the join is not of a text and a short text or 64-bit
// integer.
bool quick_text_join_into(Runtime const&, Value const& left, Value const& right, Value& out);

// The text of a `+` whose literal prefix concatenation_prefix found, laid out without a string
// of its own where it is short; as long as the fast paths are on, false for anything else.
struct JoinedKey {
    static constexpr size_t SHORT = 48;
    std::string_view text;  // in `chars` or in `spilled`
    char chars[SHORT];
    std::optional<std::string> spilled;  // made only for a key too long for `chars`
};
// The joined text as a value: the spilled string moved in where there is one.
inline Value joined_key_value(JoinedKey& key)
{
    if (key.spilled && !key.spilled->empty())
        return Value::string(std::move(*key.spilled));
    return Value::string(key.text);
}
// quick_joined_key, which lays out the usual keys inline, is in joined_key.h.

// The same text for any expression, written to `text`, as long as the fast paths are on; false,
// with `text` untouched, for anything else.
bool eval_quick_concatenation_text(Runtime const&, ast::Expr const&, std::string& text);
// The same for a `+` whose literal prefix concatenation_prefix found, not looked for again.
bool quick_concatenation_text(Runtime const&, ast::Binary const&, ast::Literal const* prefix, std::string& text);

}
