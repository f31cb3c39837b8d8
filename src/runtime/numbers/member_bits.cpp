// The integer bit members: an integer as an unbounded two's-complement bit string.
#include "runtime/member_router.h"

#include <fmt/format.h>
#include <gmp.h>

namespace tanvo {

namespace {

// Two to the power 64: the highest bit position a call may name.
constexpr u128 POSITION_LIMIT = u128(1) << 64;
// A result may hold at most 2^33 bits (1 GiB), so one call cannot exhaust memory.
constexpr u128 RESULT_BIT_LIMIT = u128(1) << 33;

// Holds the receiver as its own BigInt, so both integer kinds take one path through GMP and
// change_bit can alter it in place. The label is a view and must outlive the call, as the string
// literals passed here do.
struct BitCall {
    std::string_view label;
    BigInt receiver;
};

// Values of any other kind are rejected and not converted, so decimals and text have no bit
// members.
Result<BitCall> bit_call(MemberCall& call, std::string_view label)
{
    auto const& value = call.receiver;
    if (value.is(ValueKind::SmallInteger))
        return BitCall { label, BigInt::from_i128(value.small_integer()) };
    if (value.is(ValueKind::Integer))
        return BitCall { label, value.big_integer() };
    return member_not_defined(label, value);
}

TanvoError bit_error(std::string_view label, std::string_view text)
{
    return TanvoError(fmt::format("{} {}", label, text));
}

Result<BigInt> operand(MemberCall& call, BitCall const& bits)
{
    Value const* arg = call.positional(0);
    auto number = arg ? as_bigint(*arg) : std::nullopt;
    if (!number)
        return bit_error(bits.label, "requires an integer parameter");
    return std::move(*number);
}

// The zero-based bit index of a one-based position.
Result<u128> bit_index(MemberCall& call, BitCall const& bits)
{
    Value const* arg = call.positional(0);
    auto position = arg ? as_integer(*arg) : std::nullopt;
    if (!position)
        return bit_error(bits.label, "requires a bit position");
    if (*position <= 0)
        return bit_error(bits.label, "bit position is one-based and must be positive");
    // The sign is tested first, because a negative position cast to u128 would look huge. The
    // limit itself passes: position 2^64 becomes index 2^64 - 1, which still fits in 64 bits.
    if (u128(*position) > POSITION_LIMIT)
        return bit_error(bits.label, "bit position is too large");
    return u128(*position) - 1;
}

// A position whose result would be written out bit by bit must stay within the result bound.
Result<mp_bitcnt_t> writable_bit_index(MemberCall& call, BitCall const& bits)
{
    u128 index = TRY(bit_index(call, bits));
    // Setting index 2^33 - 1 gives a number of exactly 2^33 bits, the largest allowed, so the test
    // is >= and not >.
    if (index >= RESULT_BIT_LIMIT)
        return bit_error(bits.label, "bit position is too large");
    return mp_bitcnt_t(index);
}

// Unlike a position, a count may be 0. It must stay below 2^64, so that the later cast to a 64-bit
// count loses nothing.
Result<u128> bit_count(MemberCall& call, BitCall const& bits)
{
    Value const* arg = call.positional(0);
    auto count = arg ? as_integer(*arg) : std::nullopt;
    if (!count)
        return bit_error(bits.label, "requires an integer parameter");
    if (*count < 0)
        return bit_error(bits.label, "bit count must be non-negative");
    if (u128(*count) >= POSITION_LIMIT)
        return bit_error(bits.label, "bit count is too large");
    return u128(*count);
}

using BinaryMpz = void (*)(mpz_ptr, mpz_srcptr, mpz_srcptr);

// GMP treats negative operands as endless two's complement, so -1 and 255 combine under bitAnd to
// 255.
Result<Value> bitwise(MemberCall& call, std::string_view label, BinaryMpz op)
{
    auto bits = TRY(bit_call(call, label));
    auto other = TRY(operand(call, bits));
    BigInt result;
    op(result.raw(), bits.receiver.raw(), other.raw());
    return Value::integer(std::move(result));
}

using BitMpz = void (*)(mpz_ptr, mp_bitcnt_t);

// Works on the copy inside bits, so the script's own value is unchanged. Setting position 1 of 8
// gives 9.
Result<Value> change_bit(MemberCall& call, std::string_view label, BitMpz op)
{
    auto bits = TRY(bit_call(call, label));
    auto index = TRY(writable_bit_index(call, bits));
    op(bits.receiver.raw(), index);
    return Value::integer(std::move(bits.receiver));
}

Result<Value> bit_and(MemberCall& call) { return bitwise(call, "integer->bitAnd", mpz_and); }
Result<Value> bit_or(MemberCall& call) { return bitwise(call, "integer->bitOr", mpz_ior); }
Result<Value> bit_xor(MemberCall& call) { return bitwise(call, "integer->bitXOr", mpz_xor); }

// The complement of n is -n - 1, so 5 gives -6.
Result<Value> bit_not(MemberCall& call)
{
    auto bits = TRY(bit_call(call, "integer->bitNot"));
    BigInt result;
    mpz_com(result.raw(), bits.receiver.raw());
    return Value::integer(std::move(result));
}

Result<Value> bit_set(MemberCall& call) { return change_bit(call, "integer->bitSet", mpz_setbit); }
Result<Value> bit_clear(MemberCall& call) { return change_bit(call, "integer->bitClear", mpz_clrbit); }
Result<Value> bit_flip(MemberCall& call) { return change_bit(call, "integer->bitFlip", mpz_combit); }

// Testing reads one bit and writes nothing, so every valid position is allowed.
Result<Value> bit_test(MemberCall& call)
{
    auto bits = TRY(bit_call(call, "integer->bitTest"));
    u128 index = TRY(bit_index(call, bits));
    // Bits past the stored length repeat the sign: position 100 is true for -8 and false for 8.
    // Answering here means that a distant index is not passed to GMP.
    if (index >= bits.receiver.bit_length())
        return Value::boolean(bits.receiver.sign() < 0);
    return Value::boolean(mpz_tstbit(bits.receiver.raw(), mp_bitcnt_t(index)) != 0);
}

Result<Value> bit_shift_left(MemberCall& call)
{
    auto bits = TRY(bit_call(call, "integer->bitShiftLeft"));
    u128 count = TRY(bit_count(call, bits));
    // Zero stays zero for any count, so it is answered before the size limit could refuse it.
    if (bits.receiver.is_zero())
        return Value::small_integer(0);
    // The sum is taken in 128 bits and can't wrap. The value 1 has one bit, so it may move by up
    // to 2^33 - 1.
    if (count + bits.receiver.bit_length() > RESULT_BIT_LIMIT)
        return bit_error(bits.label, "bit count is too large");
    BigInt result;
    mpz_mul_2exp(result.raw(), bits.receiver.raw(), mp_bitcnt_t(count));
    return Value::integer(std::move(result));
}

// Rounds toward negative infinity, so -1 stays -1 however far it moves.
Result<Value> bit_shift_right(MemberCall& call)
{
    auto bits = TRY(bit_call(call, "integer->bitShiftRight"));
    u128 count = TRY(bit_count(call, bits));
    // Once all the magnitude bits are shifted out, only the sign is left: 5 shifted by 3 gives 0
    // and -5 gives -1.
    if (count >= bits.receiver.bit_length())
        return Value::small_integer(bits.receiver.sign() < 0 ? -1 : 0);
    BigInt result;
    // Floor division is what makes this an arithmetic shift: -5 shifted by 1 gives -3, where
    // truncation would give -2.
    mpz_fdiv_q_2exp(result.raw(), bits.receiver.raw(), mp_bitcnt_t(count));
    return Value::integer(std::move(result));
}

// Each member is listed with and without underscores, both leading to one function. A new member
// needs both rows to be reachable in the same way.
constexpr MemberRow BIT_MEMBERS[] = {
    { "bitand", bit_and },
    { "bit_and", bit_and },
    { "bitor", bit_or },
    { "bit_or", bit_or },
    { "bitxor", bit_xor },
    { "bit_xor", bit_xor },
    { "bitnot", bit_not },
    { "bit_not", bit_not },
    { "bitset", bit_set },
    { "bit_set", bit_set },
    { "bitclear", bit_clear },
    { "bit_clear", bit_clear },
    { "bitflip", bit_flip },
    { "bit_flip", bit_flip },
    { "bittest", bit_test },
    { "bit_test", bit_test },
    { "bitshiftleft", bit_shift_left },
    { "bit_shift_left", bit_shift_left },
    { "bitshiftright", bit_shift_right },
    { "bit_shift_right", bit_shift_right },
};

}

std::span<MemberRow const> bit_member_family() { return BIT_MEMBERS; }

}
