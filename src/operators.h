// The operators as the tree holds them: one code per operation, plus, where the language has
// both, whether the source wrote the symbol or the word. The parser turns text into codes and
// the printer, messages and operator-method names turn codes back into text; everything in
// between switches on the code.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tanvo {

// Grouped so that a range test picks the integer fast paths' arithmetic and comparisons.
#define TANVO_ENUMERATE_BINARY_OPERATORS(M) \
    M(Add, "+")                             \
    M(Subtract, "-")                        \
    M(Multiply, "*")                        \
    M(Divide, "/")                          \
    M(Remainder, "%")                       \
    M(Less, "<")                            \
    M(Greater, ">")                         \
    M(LessOrEqual, "<=")                    \
    M(GreaterOrEqual, ">=")                 \
    M(Equal, "==")                          \
    M(NotEqual, "!=")                       \
    M(Identical, "===")                     \
    M(NotIdentical, "!==")                  \
    M(Contains, ">>")                       \
    M(NotContains, "!>>")                   \
    M(Range, "..")                          \
    M(And, "&&")                            \
    M(Or, "||")

enum class BinaryOperator : uint8_t {
#define M(name, text) name,
    TANVO_ENUMERATE_BINARY_OPERATORS(M)
#undef M
};

#define TANVO_ENUMERATE_UNARY_OPERATORS(M) \
    M(Not, "!")                            \
    M(Plus, "+")                           \
    M(Minus, "-")

enum class UnaryOperator : uint8_t {
#define M(name, text) name,
    TANVO_ENUMERATE_UNARY_OPERATORS(M)
#undef M
};

enum class PostfixOperator : uint8_t { Increment, Decrement };

// "and", "or" and "not" against "&&", "||" and "!"; the other operators have only a symbol.
enum class OperatorSpelling : uint8_t { Symbol, Word };

// + - * / %: what the integer arithmetic and the compound assignments take.
constexpr bool is_arithmetic(BinaryOperator op) { return op <= BinaryOperator::Remainder; }
// < > <= >= == != === !==: what two integers answer as a boolean.
constexpr bool is_integer_comparison(BinaryOperator op)
{
    return op >= BinaryOperator::Less && op <= BinaryOperator::NotIdentical;
}

// The symbol, matched exactly, byte for byte.
std::optional<BinaryOperator> binary_operator(std::string_view text);
// "not", "!", "+" and "-", with ASCII letters matched without case.
std::optional<UnaryOperator> unary_operator(std::string_view text);

std::string_view binary_operator_text(BinaryOperator, OperatorSpelling = OperatorSpelling::Symbol);
std::string_view unary_operator_text(UnaryOperator, OperatorSpelling = OperatorSpelling::Symbol);
std::string_view postfix_operator_text(PostfixOperator);

}
