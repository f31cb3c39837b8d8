// Arbitrary-precision signed integers over GMP, with value semantics.
#pragma once

#include "forward.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gmp.h>

namespace tanvo {

class BigInt {
public:
    BigInt();
    BigInt(int64_t value);
    static BigInt from_i128(i128 value);
    static BigInt from_u128(u128 value);
    // Digits only (no sign, no separators); empty result for anything else.
    static std::optional<BigInt> parse(std::string_view digits, int base = 10);

    BigInt(BigInt const& other);
    BigInt(BigInt&& other) noexcept;
    BigInt& operator=(BigInt const& other);
    BigInt& operator=(BigInt&& other) noexcept;
    ~BigInt();

    int sign() const { return mpz_sgn(m_value); }
    bool is_zero() const { return sign() == 0; }
    size_t bit_length() const;  // of the magnitude; 0 for zero
    bool fits_i128() const;
    bool fits_i64() const;
    i128 to_i128() const;       // only when fits_i128()
    int64_t to_i64() const;     // only when fits_i64()
    double to_double() const;   // correctly rounded, infinite beyond range
    std::string to_string(int base = 10) const;

    BigInt operator-() const;
    BigInt abs() const;
    friend BigInt operator+(BigInt const& a, BigInt const& b);
    friend BigInt operator-(BigInt const& a, BigInt const& b);
    friend BigInt operator*(BigInt const& a, BigInt const& b);
    // Truncated toward zero; the divisor must not be zero.
    friend BigInt operator/(BigInt const& a, BigInt const& b);
    friend BigInt operator%(BigInt const& a, BigInt const& b);
    friend bool operator==(BigInt const& a, BigInt const& b) { return mpz_cmp(a.m_value, b.m_value) == 0; }
    friend std::strong_ordering operator<=>(BigInt const& a, BigInt const& b)
    {
        int c = mpz_cmp(a.m_value, b.m_value);
        return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
    }

    mpz_srcptr raw() const { return m_value; }
    mpz_ptr raw() { return m_value; }

private:
    mpz_t m_value;
};

}
