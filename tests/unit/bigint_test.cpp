/*
 * Checks BigInt where its behaviour has edges: conversion at the limits of signed 128-bit
 * integers, parsing, the signs of division, and rounding to double. Expected values are written as
 * decimal text or small integers and compared with the computed result.
 */
#include "bigint.h"

#include <gtest/gtest.h>

namespace tanvo {

namespace {

// The shift is done unsigned, because 2^127 does not fit in an i128.
constexpr i128 I128_MAX = static_cast<i128>((u128(1) << 127) - 1);
constexpr i128 I128_MIN = -I128_MAX - 1;

}

TEST(BigInt, RoundTripsThe128BitRange)
{
    struct Case {
        i128 value;
        char const* text;
    };
    Case const cases[] = {
        { 0, "0" },
        { -1, "-1" },
        { I128_MAX, "170141183460469231731687303715884105727" },
        { I128_MIN, "-170141183460469231731687303715884105728" },
        { i128(1) << 64, "18446744073709551616" },
    };
    for (auto const& c : cases) {
        BigInt n = BigInt::from_i128(c.value);
        EXPECT_EQ(n.to_string(), c.text);
        ASSERT_TRUE(n.fits_i128()) << c.text;
        EXPECT_TRUE(n.to_i128() == c.value) << c.text;
    }
    BigInt above = BigInt::from_i128(I128_MAX) + BigInt(1);
    BigInt below = BigInt::from_i128(I128_MIN) - BigInt(1);
    EXPECT_FALSE(above.fits_i128());
    EXPECT_FALSE(below.fits_i128());
    EXPECT_EQ(above.bit_length(), 128u);
    // 2^127 is one too large, but its negation is exactly I128_MIN.
    EXPECT_TRUE((-above).fits_i128());
}

TEST(BigInt, ParsesDigitsOnly)
{
    EXPECT_EQ(BigInt::parse("ff", 16), BigInt(255));
    EXPECT_EQ(BigInt::parse("0012"), BigInt(12));
    // Empty text is refused too, not read as zero.
    for (char const* text : { "", "-1", "+1", "1 2", " 1", "1f", "1_0" })
        EXPECT_FALSE(BigInt::parse(text).has_value()) << text;
}

TEST(BigInt, DivisionTruncatesTowardZero)
{
    struct Case {
        int64_t a, b, quotient, remainder;
    };
    // The remainder takes the sign of the dividend: -7 = -3 * 2 + -1.
    constexpr Case cases[] = {
        { 7, 2, 3, 1 },
        { -7, 2, -3, -1 },
        { 7, -2, -3, 1 },
        { -7, -2, 3, -1 },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(BigInt(c.a) / BigInt(c.b), BigInt(c.quotient)) << c.a << " / " << c.b;
        EXPECT_EQ(BigInt(c.a) % BigInt(c.b), BigInt(c.remainder)) << c.a << " % " << c.b;
    }
}

TEST(BigInt, ConvertsToTheNearestDouble)
{
    BigInt two_to_the_64 = BigInt::from_u128(u128(1) << 64);
    // 2^64 + 2^11 lies exactly between two doubles; ties go to the even one.
    EXPECT_EQ((two_to_the_64 + BigInt(2048)).to_double(), 0x1p64);
    EXPECT_EQ((two_to_the_64 + BigInt(2049)).to_double(), 0x1p64 + 0x1p12);
    // Doubles here lie 4096 apart, so 6144 is halfway between 4096 and 8192; the even one is 8192.
    EXPECT_EQ((-(two_to_the_64 + BigInt(6144))).to_double(), -(0x1p64 + 0x1p13));
    EXPECT_EQ(BigInt(-3).to_double(), -3.0);
}

}
