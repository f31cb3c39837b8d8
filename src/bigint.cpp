// Arbitrary-precision integers over GMP.
#include "bigint.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

namespace tanvo {

namespace {

// GMP ends the process when an allocation fails. These hooks throw std::bad_alloc instead, so
// the statement that asked fails with an ordinary error; GMP's scratch space of that call is
// lost, which only happens when memory is exhausted anyway.
void* gmp_allocate(size_t size)
{
    if (void* block = std::malloc(size))
        return block;
    throw std::bad_alloc();
}

// The old size is ignored because realloc tracks it itself; a failed realloc leaves the old block
// allocated.
void* gmp_reallocate(void* block, size_t, size_t size)
{
    if (void* moved = std::realloc(block, size))
        return moved;
    throw std::bad_alloc();
}

void gmp_free(void* block, size_t) { std::free(block); }

// GMP's own functions use malloc too, so integers made before this runs stay compatible.
[[maybe_unused]] bool const GMP_HOOKS = (mp_set_memory_functions(gmp_allocate, gmp_reallocate, gmp_free), true);

}

BigInt::BigInt() { mpz_init(m_value); }

BigInt::BigInt(int64_t value)
{
    mpz_init(m_value);
    mpz_set_si(m_value, value);
}

BigInt BigInt::from_u128(u128 value)
{
    BigInt result;
    uint64_t words[2] = { static_cast<uint64_t>(value), static_cast<uint64_t>(value >> 64) };
    // Order -1 means least significant word first, matching the array: 2^64 + 5 is passed as 5, 1.
    mpz_import(result.m_value, 2, -1, sizeof(uint64_t), 0, 0, words);
    return result;
}

BigInt BigInt::from_i128(i128 value)
{
    // Negating -2^127 overflows in i128, so take the magnitude as unsigned.
    u128 magnitude = value < 0 ? u128(0) - static_cast<u128>(value) : static_cast<u128>(value);
    BigInt result = from_u128(magnitude);
    if (value < 0)
        mpz_neg(result.m_value, result.m_value);
    return result;
}

// Digits are checked here because mpz_set_str would also take a minus sign and white space. In
// base 16 'f' counts as 15 and passes; in base 10 'a' counts as 10 and is refused.
std::optional<BigInt> BigInt::parse(std::string_view digits, int base)
{
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'z'   ? c - 'a' + 10
            : c >= 'A' && c <= 'Z'   ? c - 'A' + 10
                                     : 99;
        if (d >= base)
            return std::nullopt;
    }
    BigInt result;
    // A string_view need not end in a null, which mpz_set_str requires.
    std::string text(digits);
    if (mpz_set_str(result.m_value, text.c_str(), base) != 0)
        return std::nullopt;
    return result;
}

BigInt::BigInt(BigInt const& other) { mpz_init_set(m_value, other.m_value); }

BigInt::BigInt(BigInt&& other) noexcept
{
    // The swap needs an initialized value on both sides; the source is left as a valid zero that
    // its destructor can clear.
    mpz_init(m_value);
    mpz_swap(m_value, other.m_value);
}

BigInt& BigInt::operator=(BigInt const& other)
{
    mpz_set(m_value, other.m_value);
    return *this;
}

BigInt& BigInt::operator=(BigInt&& other) noexcept
{
    // The old value passes to the other object, which frees it later; moving onto itself changes
    // nothing.
    mpz_swap(m_value, other.m_value);
    return *this;
}

BigInt::~BigInt() { mpz_clear(m_value); }

// mpz_sizeinbase reports 1 for zero, hence the separate case.
size_t BigInt::bit_length() const { return is_zero() ? 0 : mpz_sizeinbase(m_value, 2); }

bool BigInt::fits_i128() const
{
    size_t bits = bit_length();
    if (bits < 128)
        return true;
    // With 128 bits, a positive value is at least 2^127, one past the largest i128.
    if (bits > 128 || sign() > 0)
        return false;
    // Only -2^127 has a 128-bit magnitude and still fits.
    return mpz_scan1(m_value, 0) == 127;
}

bool BigInt::fits_i64() const { return mpz_fits_slong_p(m_value) != 0; }

// Export writes the magnitude without its sign, and writes nothing for zero, so the words start
// cleared. The value must fit, since a larger one could need more than two words.
i128 BigInt::to_i128() const
{
    uint64_t words[2] = { 0, 0 };
    size_t count = 0;
    mpz_export(words, &count, -1, sizeof(uint64_t), 0, 0, m_value);
    u128 magnitude = (static_cast<u128>(words[1]) << 64) | words[0];
    // The negation is done unsigned so that a magnitude of 2^127 wraps to itself and converts to
    // -2^127.
    return sign() < 0 ? static_cast<i128>(u128(0) - magnitude) : static_cast<i128>(magnitude);
}

int64_t BigInt::to_i64() const { return mpz_get_si(m_value); }

double BigInt::to_double() const
{
    // mpz_get_d truncates; round to nearest, ties to even, by keeping a sticky bit below the top 64.
    size_t bits = bit_length();
    if (bits == 0)
        return 0.0;
    mpz_t magnitude;
    mpz_init(magnitude);
    mpz_abs(magnitude, m_value);
    double result;
    if (bits <= 64) {
        uint64_t word = 0;
        mpz_export(&word, nullptr, -1, sizeof word, 0, 0, magnitude);
        result = static_cast<double>(word);
    } else {
        size_t shift = bits - 64;
        // Records whether the shift drops a set bit, so it must run before the division. For 2^64
        // + 2^11 + 1 the shift is 1 and the top word alone looks like an exact tie, which would
        // round down; the sticky bit makes it round up to 2^64 + 2^12.
        bool sticky = mpz_scan1(magnitude, 0) < shift;
        mpz_tdiv_q_2exp(magnitude, magnitude, shift);
        uint64_t top = 0;
        mpz_export(&top, nullptr, -1, sizeof top, 0, 0, magnitude);
        if (sticky)
            top |= 1;
        // The top word is at least 2^63, so a shift above 1100 is far beyond the range of double;
        // testing first also keeps the cast to int in range.
        result = shift > 1100 ? HUGE_VAL : std::ldexp(static_cast<double>(top), static_cast<int>(shift));
    }
    mpz_clear(magnitude);
    // The sign comes from the untouched original, since the working copy holds the absolute value.
    return sign() < 0 ? -result : result;
}

std::string BigInt::to_string(int base) const
{
    // The two extra bytes hold a minus sign and the terminating null. For -5 in base 10 that makes
    // 3 bytes, and the text is then trimmed to 2.
    std::string text(mpz_sizeinbase(m_value, base) + 2, '\0');
    mpz_get_str(text.data(), base, m_value);
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

BigInt BigInt::operator-() const
{
    BigInt result;
    mpz_neg(result.m_value, m_value);
    return result;
}

BigInt BigInt::abs() const
{
    BigInt result;
    mpz_abs(result.m_value, m_value);
    return result;
}

BigInt operator+(BigInt const& a, BigInt const& b)
{
    BigInt r;
    mpz_add(r.m_value, a.m_value, b.m_value);
    return r;
}

BigInt operator-(BigInt const& a, BigInt const& b)
{
    BigInt r;
    mpz_sub(r.m_value, a.m_value, b.m_value);
    return r;
}

BigInt operator*(BigInt const& a, BigInt const& b)
{
    BigInt r;
    mpz_mul(r.m_value, a.m_value, b.m_value);
    return r;
}

// Rounds toward zero, so -7 / 2 gives -3. The caller must rule out a zero divisor.
BigInt operator/(BigInt const& a, BigInt const& b)
{
    BigInt r;
    mpz_tdiv_q(r.m_value, a.m_value, b.m_value);
    return r;
}

// The remainder takes the sign of the dividend: -7 % 2 gives -1, which agrees with the quotient -3
// from operator/.
BigInt operator%(BigInt const& a, BigInt const& b)
{
    BigInt r;
    mpz_tdiv_r(r.m_value, a.m_value, b.m_value);
    return r;
}

}
