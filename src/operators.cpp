// Operator codes and their texts.
#include "operators.h"

namespace tanvo {

// Lengths are sorted out first, so a text is compared only with operators of its own size. Any
// other length, including zero, runs through the three-byte comparisons and ends in nullopt. The
// words "and" and "or" give nullopt too; parse_binary picks And and Or for them itself.
std::optional<BinaryOperator> binary_operator(std::string_view text)
{
    using enum BinaryOperator;
    if (text.size() == 1) {
        switch (text[0]) {
        case '+': return Add;
        case '-': return Subtract;
        case '*': return Multiply;
        case '/': return Divide;
        case '%': return Remainder;
        case '<': return Less;
        case '>': return Greater;
        default: return std::nullopt;
        }
    }
    if (text.size() == 2) {
        if (text == "==") return Equal;
        if (text == "!=") return NotEqual;
        if (text == "<=") return LessOrEqual;
        if (text == ">=") return GreaterOrEqual;
        if (text == ">>") return Contains;
        if (text == "..") return Range;
        if (text == "&&") return And;
        if (text == "||") return Or;
        return std::nullopt;
    }
    if (text == "===") return Identical;
    if (text == "!==") return NotIdentical;
    if (text == "!>>") return NotContains;
    return std::nullopt;
}

std::optional<UnaryOperator> unary_operator(std::string_view text)
{
    if (text == "!")
        return UnaryOperator::Not;
    if (text == "+")
        return UnaryOperator::Plus;
    if (text == "-")
        return UnaryOperator::Minus;
    // Must come before the indexing below, which reads three bytes.
    if (text.size() != 3)
        return std::nullopt;
    // Adding 32 turns 'N' (78) into 'n' (110); bytes outside A to Z pass unchanged.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
    if (lower(text[0]) == 'n' && lower(text[1]) == 'o' && lower(text[2]) == 't')
        return UnaryOperator::Not;
    return std::nullopt;
}

std::string_view binary_operator_text(BinaryOperator op, OperatorSpelling spelling)
{
    // Add with Word spelling falls through to the switch and still gives "+".
    if (spelling == OperatorSpelling::Word) {
        if (op == BinaryOperator::And)
            return "and";
        if (op == BinaryOperator::Or)
            return "or";
    }
    // The cases come from the same list as the enumerators, so a new entry gets its text here,
    // while binary_operator needs a comparison written by hand.
    switch (op) {
#define M(name, text) \
    case BinaryOperator::name: return text;
        TANVO_ENUMERATE_BINARY_OPERATORS(M)
#undef M
    }
    return "";
}

std::string_view unary_operator_text(UnaryOperator op, OperatorSpelling spelling)
{
    // Plus and Minus ignore the spelling.
    if (spelling == OperatorSpelling::Word && op == UnaryOperator::Not)
        return "not";
    switch (op) {
#define M(name, text) \
    case UnaryOperator::name: return text;
        TANVO_ENUMERATE_UNARY_OPERATORS(M)
#undef M
    }
    return "";
}

std::string_view postfix_operator_text(PostfixOperator op) { return op == PostfixOperator::Increment ? "++" : "--"; }

}
