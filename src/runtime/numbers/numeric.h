// The math globals, the integer bit operations and the numeric sums: exact on integers of any
// size, 64-bit floating point otherwise.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "runtime/builtin.h"
#include "value.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace tanvo {

// The math_* and integer_bit* globals.
std::span<Builtin const> numeric_globals();

}

namespace tanvo::runtime {

// ==== Math globals ====

enum class MathFold : uint8_t { Add, Subtract, Multiply, Divide };
enum class Extremum : uint8_t { Minimum, Maximum };
enum class MathUnary : uint8_t { Sin, Cos, Tan, Asin, Acos, Atan, Exp, Ln, Log10, Rint, Floor, Ceil };
enum class MathBinary : uint8_t { Pow, Atan2 };

Result<Value> math_fold_value(MathFold, EvaluatedArgs);
Result<Value> math_mod_value(EvaluatedArgs);
Value math_min_max_value(EvaluatedArgs, Extremum);
Value math_abs_value(EvaluatedArgs);
Value math_unary_value(MathUnary, EvaluatedArgs);
Value math_binary_value(MathBinary, EvaluatedArgs);
Result<Value> math_sqrt_value(EvaluatedArgs);
Result<Value> math_round_value(EvaluatedArgs);
Result<Value> math_roman_value(EvaluatedArgs);
Result<Value> math_random_value(EvaluatedArgs);
Result<Value> math_convert_euro_value(EvaluatedArgs);

// Units of the currency per euro, by its exact upper-case code.
Result<double> euro_conversion_rate(std::string_view code);
// 16 bytes from OpenSSL's generator, little-endian.
Result<u128> random_u128();
// Greedy over M, CM, D, CD, ..., I; empty below 1.
Result<std::string> roman_numeral(i128);

// ==== Integer bit operations ====

#define TANVO_ENUMERATE_INTEGER_BIT_OPS(M) \
    M(And, "bitAnd")                       \
    M(Or, "bitOr")                         \
    M(XOr, "bitXOr")                       \
    M(Not, "bitNot")                       \
    M(ShiftLeft, "bitShiftLeft")           \
    M(ShiftRight, "bitShiftRight")         \
    M(Clear, "bitClear")                   \
    M(Flip, "bitFlip")                     \
    M(Set, "bitSet")                       \
    M(Test, "bitTest")

enum class IntegerBitOp : uint8_t {
#define M(op, name) op,
    TANVO_ENUMERATE_INTEGER_BIT_OPS(M)
#undef M
};

// "integer_bitAnd" and so on for the globals.
Result<Value> integer_bit_global(IntegerBitOp, EvaluatedArgs);
// "integer->bitAnd" and so on for the members of an integer receiver.
Result<Value> integer_bit_member(IntegerBitOp, Value const& receiver, EvaluatedArgs);

// ==== Sums and averages ====

// Exact while every element is an integer, decimal from the first one that is not.
Result<Value> array_sum(std::span<Value const>);
// Null for no elements, else always a decimal.
Result<Value> array_average(std::span<Value const>);
// The language's "+" folded left to right: numbers add, texts concatenate.
Result<Value> query_sum_values(ValueList);

}
