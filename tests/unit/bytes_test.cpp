/*
 * Exercises the byte-string operations of the runtime and the encodings built on them: URL,
 * quoted-printable, hexadecimal, Base64 and charsets. Most tests are tables that pass a receiver
 * and a list of script arguments, then compare the result through show, which renders a value as
 * its kind and contents so that one string covers both. Failures are rendered too, with their
 * message, so good and bad input can share a table. Between them the tables fix the conventions
 * that the operations share: positions count from 1, and arguments that are missing or not numeric
 * fall back to defaults.
 */
#include "runtime/text/bytes.h"
#include "value_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tanvo;
using namespace tanvo::runtime::bytes;
using namespace std::string_literals;
using namespace tanvo::testing_support;

namespace {

using testing_support::show;

using Args = std::vector<EvaluatedArg>;

// Renders an error as `error:` and its message. The using-declaration above keeps the overload for
// Value visible; without it this function would hide that overload from the inner call.
std::string show(Result<Value> const& result)
{
    return result.is_error() ? "error:" + std::string(result.error().message()) : show(result.value());
}

// Compares bytes as hexadecimal, so that zero bytes and broken UTF-8 stay readable in a failure.
std::string hex_of(std::string_view data) { return show(B(std::string(data))); }

}

// ==== Conversions ====

TEST(Bytes, RawBytesOfEveryKind)
{
    // `ordinary` is expected from both raw_bytes_from_value and raw_bytes_from_owned_value,
    // `payload` from raw_bytes_from_runtime_value.
    struct Case {
        Value value;
        std::string ordinary;
        std::string payload;
    };
    // An array whose entries all read as 0 to 255 becomes those bytes; " 104 " and true count as
    // 104 and 1. Once an entry does not fit, the two conversions part. The ordinary one falls back
    // to the text of the whole array, "104, 300". The payload one still makes one byte per entry,
    // taking the first byte of the entry's text: '3' for 300, '-' for -1, and a zero byte for an
    // empty string.
    Case const cases[] = {
        { B("a\xFF\0b"s), "a\xFF\0b"s, "a\xFF\0b"s },
        { S("h\xC3\xA9"), "h\xC3\xA9", "h\xC3\xA9" },
        { A({ I(104), I(105) }), "hi", "hi" },
        { A({}), "", "" },
        { A({ S(" 104 "), Value::boolean(true) }), "h\x01", "h\x01" },
        { A({ I(104), I(300) }), "104, 300", "h3" },
        { A({ I(104), I(-1) }), "104, -1", "h-" },
        { A({ I(104), S("") }), "104, ", "h\0"s },
        { I(42), "42", "42" },
        { Value::null(), "", "" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(hex_of(raw_bytes_from_value(c.value)), hex_of(c.ordinary)) << show(c.value);
        EXPECT_EQ(hex_of(raw_bytes_from_runtime_value(c.value)), hex_of(c.payload)) << show(c.value);
        EXPECT_EQ(hex_of(raw_bytes_from_owned_value(Value(c.value))), hex_of(c.ordinary)) << show(c.value);
    }
}

TEST(Bytes, OwnedConversionTakesUnsharedStorage)
{
    // A thousand bytes do not fit in a string's internal buffer, so the address of the data tells
    // whether the allocation itself was handed over.
    Value unshared = B(std::string(1000, 'x'));
    char const* storage = unshared.text().data();
    std::string taken = raw_bytes_from_owned_value(std::move(unshared));
    EXPECT_EQ(taken.data(), storage);

    // A shared value is copied, and the other holder keeps its bytes.
    Value original = B(std::string(1000, 'y'));
    // This second holder makes the storage shared, so the move below may not take it.
    Value holder = original;
    std::string copied = raw_bytes_from_owned_value(std::move(original));
    EXPECT_NE(copied.data(), holder.text().data());
    EXPECT_EQ(holder.text(), std::string(1000, 'y'));
    EXPECT_EQ(copied, holder.text());
}

TEST(Bytes, ByteLengthAndTextOfValues)
{
    EXPECT_EQ(byte_length_value(B("\xFF\xFE")), 2u);
    EXPECT_EQ(byte_length_value(S("\xC3\xA9")), 2u);
    // A value that is neither text nor bytes is measured by its text: "-123" has 4 bytes.
    EXPECT_EQ(byte_length_value(I(-123)), 4u);
    EXPECT_EQ(value_into_string(B("a\xFF")), "a\xEF\xBF\xBD");
    EXPECT_EQ(value_into_string(Value::tag("t")), "t");
    EXPECT_EQ(value_into_string(A({ I(1), I(2) })), "1, 2");
}

// ==== Reading and search ====

TEST(Bytes, GetAndRanges)
{
    struct Case {
        ValueList arguments;
        std::string get;
        std::string range;
    };
    // The arguments are a position from 1 and, for the range, a length. Positions of 0 or less
    // mean 1, "2" is read as a number and 2.9 is cut to 2. Past the end, get gives null and the
    // range is empty. A length of 100 is cut to what is left, a negative one gives nothing, and
    // one that is not numeric means the rest.
    Case const cases[] = {
        { {}, "integer:97", "bytes:616263" },
        { { I(0) }, "integer:97", "bytes:616263" },
        { { I(-5) }, "integer:97", "bytes:616263" },
        { { S("2") }, "integer:98", "bytes:6263" },
        { { I(3) }, "integer:99", "bytes:63" },
        { { I(4) }, "null:", "bytes:" },
        { { I(2), I(-3) }, "integer:98", "bytes:" },
        { { I(2), I(1) }, "integer:98", "bytes:62" },
        { { I(2), I(100) }, "integer:98", "bytes:6263" },
        { { Value::decimal(2.9), S("x") }, "integer:98", "bytes:6263" },
    };
    for (auto const& c : cases) {
        auto a = args(c.arguments);
        EXPECT_EQ(show(bytes_get_value(B("abc"), a)), c.get) << show(A(c.arguments));
        EXPECT_EQ(show(bytes_get_range_value(B("abc"), a)), c.range) << show(A(c.arguments));
    }
    // The byte is read as unsigned; as a signed char it would come out as -1.
    EXPECT_EQ(show(bytes_get_value(B("\xFF"), {})), "integer:255");
    // Here the argument is a count from the front, not a position. A negative count gives nothing
    // and a missing one the whole value.
    EXPECT_EQ(show(bytes_export_bytes_value(B("abc"), args({ I(2) }))), "bytes:6162");
    EXPECT_EQ(show(bytes_export_bytes_value(B("abc"), args({ I(-2) }))), "bytes:");
    EXPECT_EQ(show(bytes_export_bytes_value(S("abc"), {})), "bytes:616263");
}

TEST(Bytes, Find)
{
    struct Case {
        std::string receiver;
        ValueList arguments;
        i128 position;
    };
    // The arguments are the pattern, the start, the length of the range searched, then the start
    // and length of the part of the pattern to use. An empty Value leaves the range open. In
    // "xbcx" the last two, 2 and 2, pick "bc", found at 2, or at 5 when the search starts at 3.
    // Results count from the start of the receiver, not of the range, and 0 means not found.
    Case const cases[] = {
        { "abc", {}, 0 },
        { "abcabc", { S("abc") }, 1 },
        { "abcabc", { S("abc"), I(3) }, 4 },
        { "abcabc", { S("abc"), I(-3) }, 1 },
        { "abcabc", { S("c"), I(4), I(2) }, 0 },          // the range 'ab' holds no c
        { "abcabc", { S("c"), I(4), I(3) }, 6 },
        { "abc", { S(""), I(7) }, 7 },                     // empty pattern: the start itself
        { "abc", { S("abcd") }, 0 },
        { "abcabc", { S("xbcx"), I(1), Value(), I(2), I(2) }, 2 },
        { "abcabc", { S("xbcx"), I(3), Value(), I(2), I(2) }, 5 },
        { "a\0b"s, { B("\0"s) }, 2 },
        { "aaab", { A({ I(97), I(98) }) }, 3 },           // an array pattern is its bytes
        { "abc", { S("z") }, 0 },
    };
    for (auto const& c : cases) {
        auto a = args(c.arguments);
        EXPECT_EQ(show(bytes_find_value(B(c.receiver), a)), show(I(c.position))) << c.receiver << show(A(c.arguments));
        EXPECT_EQ(bytes_contains_value(B(c.receiver), a).as_bool(), c.position > 0) << c.receiver;
    }
}

TEST(Bytes, FindIsLinearOnRepetitiveInput)
{
    // A quadratic scan takes about 10^12 steps here.
    std::string haystack(1 << 20, 'a');
    // The closing b lets the needle match only at the very end, after every earlier start has
    // agreed on a long run of a.
    haystack += 'b';
    std::string needle(1 << 19, 'a');
    needle += 'b';
    auto a = args({ B(needle) });
    // The match begins after 2^20 - 2^19 = 524288 bytes; the 1 turns that offset into a position.
    EXPECT_EQ(show(bytes_find_value(B(haystack), a)), show(I((1 << 20) - (1 << 19) + 1)));
}

TEST(Bytes, PrefixAndSuffix)
{
    EXPECT_TRUE(bytes_prefix_value(B("abc"), args({ S("") })).as_bool());
    // A missing argument acts like an empty one, and both match.
    EXPECT_TRUE(bytes_prefix_value(B("abc"), {}).as_bool());
    EXPECT_TRUE(bytes_prefix_value(B("abc"), args({ S("ab") })).as_bool());
    EXPECT_FALSE(bytes_prefix_value(B("abc"), args({ S("abcd") })).as_bool());
    EXPECT_TRUE(bytes_suffix_value(B("abc"), args({ S("bc") })).as_bool());
    EXPECT_FALSE(bytes_suffix_value(B("abc"), args({ S("ab") })).as_bool());
    EXPECT_TRUE(bytes_suffix_value(B("abc"), {}).as_bool());
}

TEST(Bytes, Split)
{
    struct Case {
        std::string receiver;
        std::optional<std::string> delimiter;
        std::string pieces;
    };
    // Without a delimiter, or with an empty one, each byte is a piece, so an empty receiver gives
    // no pieces. With a real delimiter it gives one empty piece, and a delimiter at the end leaves
    // an empty last piece. Matches are taken from the left and do not overlap: "aaa" split at "aa"
    // is an empty piece and "a".
    Case const cases[] = {
        { "", std::nullopt, "[]" },
        { "", "", "[]" },
        { "ab", std::nullopt, "[bytes:61,bytes:62,]" },
        { "ab", "", "[bytes:61,bytes:62,]" },
        { "", ",", "[bytes:,]" },
        { "a,,b", ",", "[bytes:61,bytes:,bytes:62,]" },
        { "a,", ",", "[bytes:61,bytes:,]" },
        { "abc", "--", "[bytes:616263,]" },
        { "a", "--", "[bytes:61,]" },
        { "a--b--", "--", "[bytes:61,bytes:62,bytes:,]" },
        { "aaa", "aa", "[bytes:,bytes:61,]" },
    };
    for (auto const& c : cases) {
        // Keeps a missing delimiter apart from an empty one, since the two reach the function
        // differently.
        Args a = c.delimiter ? args({ S(*c.delimiter) }) : Args {};
        EXPECT_EQ(show(bytes_split_value(B(c.receiver), a)), c.pieces) << c.receiver;
    }
}

TEST(Bytes, EachByteAndForEachByte)
{
    EXPECT_EQ(show(bytes_each_byte_value(B("\x01\xFF"))), "[integer:1,integer:255,]");
    EXPECT_EQ(show(bytes_each_byte_value(B(""))), "[]");

    auto doubled = bytes_for_each_byte(B("\x01\x02"),
        [](Value byte) -> Result<Value> { return Value::small_integer(byte.small_integer() * 2); });
    EXPECT_EQ(show(doubled), "[integer:2,integer:4,]");

    int calls = 0;
    auto failed = bytes_for_each_byte(B("abc"), [&](Value byte) -> Result<Value> {
        ++calls;
        if (byte.small_integer() == 'b')
            return TanvoError("stop at b");
        return byte;
    });
    EXPECT_EQ(show(failed), "error:stop at b");
    // The error at b ends the loop before c, and the result made for a is dropped with it.
    EXPECT_EQ(calls, 2);
}

// ==== Editing ====

TEST(Bytes, SetSizeAndSetRange)
{
    // Growing fills with zero bytes. A negative or missing size gives an empty value.
    EXPECT_EQ(show(bytes_set_size_value(B("abc"), args({ I(5) }))), "bytes:6162630000");
    EXPECT_EQ(show(bytes_set_size_value(B("abc"), args({ I(2) }))), "bytes:6162");
    EXPECT_EQ(show(bytes_set_size_value(B("abc"), args({ I(-2) }))), "bytes:");
    EXPECT_EQ(show(bytes_set_size_value(B("abc"), {})), "bytes:");
    EXPECT_EQ(show(bytes_set_size_value(B("abc"), args({ I(i128(1) << 40) }))),
        "error:bytes setsize result is too large");

    struct Case {
        ValueList arguments;
        std::string result;
    };
    // The arguments are the new bytes, the position, then the start and length of the part of them
    // to use. Writing replaces bytes in place and may run past the end: "XYZ" at 5 covers e and f
    // and adds one. Position 10 lies beyond the end, so the bytes are appended without a gap. With
    // 2 and 2, "YZ" is written at position 2. A negative length or a start beyond the new bytes
    // writes nothing.
    Case const cases[] = {
        { {}, "abcdef" },
        { { S("XYZ"), I(5) }, "abcdXYZ" },
        { { S("XYZ"), I(10) }, "abcdefXYZ" },
        { { S("XYZ") }, "XYZdef" },
        { { S("XYZ"), I(0) }, "XYZdef" },
        { { S("XYZ"), I(2), I(2) }, "aYZdef" },
        { { S("XYZ"), I(2), I(2), I(1) }, "aYcdef" },
        { { S("XYZ"), I(2), I(1), I(-1) }, "abcdef" },
        { { S("XYZ"), I(2), I(9) }, "abcdef" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(show(bytes_set_range_value(B("abcdef"), args(c.arguments))), show(B(c.result)))
            << show(A(c.arguments));
}

TEST(Bytes, Pad)
{
    struct Case {
        std::string receiver;
        ValueList arguments;
        std::string leading;
        std::string trailing;
    };
    // The first argument is the total length wanted, so "ab" padded to 7 needs 5 bytes: "xyzxy".
    // On either side the fill begins with its first byte. A missing or empty fill means spaces,
    // and a length that is too small, missing or not numeric changes nothing.
    Case const cases[] = {
        { "ab", { I(7), S("xyz") }, "xyzxyab", "abxyzxy" },
        { "ab", { I(1), S("xyz") }, "ab", "ab" },
        { "ab", { I(4) }, "  ab", "ab  " },
        { "ab", { I(4), S("") }, "  ab", "ab  " },
        { "ab", { S("four"), S("x") }, "ab", "ab" },
        { "ab", {}, "ab", "ab" },
        { "", { I(3), B("\0"s) }, "\0\0\0"s, "\0\0\0"s },
    };
    for (auto const& c : cases) {
        auto a = args(c.arguments);
        EXPECT_EQ(show(bytes_pad_value(B(c.receiver), a, Edge::Leading)), show(B(c.leading))) << show(A(c.arguments));
        EXPECT_EQ(show(bytes_pad_value(B(c.receiver), a, Edge::Trailing)), show(B(c.trailing)))
            << show(A(c.arguments));
    }
    EXPECT_EQ(show(bytes_pad_value(B("ab"), args({ I(i128(1) << 31) }), Edge::Trailing)),
        "error:bytes pad result is too large");
}

TEST(Bytes, ReplaceRemoveAndEdges)
{
    struct Replace {
        std::string receiver;
        ValueList arguments;
        std::string result;
    };
    // Replacement is one pass that does not look at its own output: "aaaa" with "aa" to "a" gives
    // "aa", not "a". A missing replacement deletes the matches, and an empty pattern changes
    // nothing.
    Replace const replaces[] = {
        { "aaaa", { S("aa"), S("a") }, "aa" },
        { "abab", { S("b") }, "aa" },
        { "abab", { S(""), S("x") }, "abab" },
        { "abc", {}, "abc" },
        { "abc", { S("z"), S("y") }, "abc" },
        { "a.b.", { S("."), S("::") }, "a::b::" },
    };
    for (auto const& c : replaces)
        EXPECT_EQ(show(bytes_replace_value(B(c.receiver), args(c.arguments))), show(B(c.result))) << c.receiver;

    struct Remove {
        ValueList arguments;
        std::string result;
    };
    // The arguments are a position and a length. With neither, everything goes; with only a
    // position, one byte does. A position of 0 or one that is not numeric means the first byte,
    // and a length that is not numeric means 1. A position past the end or a negative length
    // removes nothing.
    Remove const removes[] = {
        { {}, "" },
        { { I(3), I(2) }, "abef" },
        { { I(3), I(100) }, "ab" },
        { { I(3), I(-1) }, "abcdef" },
        { { I(3) }, "abdef" },
        { { S("x") }, "bcdef" },
        { { I(9), I(2) }, "abcdef" },
        { { I(0), S("y") }, "bcdef" },
    };
    for (auto const& c : removes)
        EXPECT_EQ(show(bytes_remove_value(B("abcdef"), args(c.arguments))), show(B(c.result)))
            << show(A(c.arguments));

    // The pattern is removed as long as it still matches at the chosen edge, so both leading "ab"
    // go and the one at the other end stays. An empty pattern would match forever, so it has to
    // leave the value alone.
    EXPECT_EQ(show(bytes_remove_edge_value(B("ababxab"), args({ S("ab") }), Edge::Leading)), show(B("xab")));
    EXPECT_EQ(show(bytes_remove_edge_value(B("abbb"), args({ S("b") }), Edge::Trailing)), show(B("a")));
    EXPECT_EQ(show(bytes_remove_edge_value(B("aaa"), args({ S("a") }), Edge::Trailing)), show(B("")));
    EXPECT_EQ(show(bytes_remove_edge_value(B("abc"), args({ S("") }), Edge::Leading)), show(B("abc")));
    EXPECT_EQ(show(bytes_remove_edge_value(B("abc"), {}, Edge::Trailing)), show(B("abc")));
}

TEST(Bytes, AppendTrimAndSwap)
{
    // Each argument adds its own bytes: the integer 12 as the text "12", but the array with 0 as a
    // single zero byte.
    EXPECT_EQ(show(bytes_append_value(B("a"), args({ S("b"), I(12), A({ I(0) }) }))), show(B("ab12\0"s)));
    EXPECT_EQ(show(bytes_append_value(S("a"), {})), "bytes:61");
    // The vertical tab, 0x0B, is not among the bytes trimmed, though isspace counts it. It
    // therefore also protects the space before it at the end.
    EXPECT_EQ(show(bytes_trim_value(B("\x0C\t\r\n a b \x0B"))), show(B("a b \x0B")));
    // The A is written as \x41 because a hex escape takes every hex digit that follows: "\x0BA"
    // would be read as one escape.
    EXPECT_EQ(show(bytes_trim_value(B("\x0B\x41\x0B"))), "bytes:0b410b");
    EXPECT_EQ(show(bytes_trim_value(B(" \t "))), "bytes:");
    // Bytes are swapped in pairs, and the last byte of an odd length stays in place.
    EXPECT_EQ(show(bytes_swap_value(B("\x01\x02\x03"))), "bytes:020103");
    EXPECT_EQ(show(bytes_swap_value(B("\x01\x02\x03\x04"))), "bytes:02010403");
    EXPECT_EQ(show(bytes_swap_value(B(""))), "bytes:");
}

TEST(Bytes, EditsNeverChangeTheReceiver)
{
    Value receiver = B("abcabc");
    // A second holder of the same value, to show that edits do not reach it through shared
    // storage.
    Value kept = receiver;
    (void)bytes_replace_value(receiver, args({ S("a"), S("x") }));
    (void)bytes_set_range_value(receiver, args({ S("zz") }));
    (void)bytes_swap_value(receiver);
    (void)bytes_set_size_value(receiver, args({ I(2) }));
    EXPECT_EQ(receiver.text(), "abcabc");
    EXPECT_EQ(kept.text(), "abcabc");
}

// ==== Integers and checksums ====

TEST(Bytes, ExportIntegers)
{
    struct Case {
        std::string bytes;
        unsigned width;
        i128 unsigned_value;
        i128 signed_value;
    };
    // The first byte is the highest. Short input is filled with zeros at the low end: "\x12" at
    // width 2 is 0x1200 = 4608. Bytes beyond the width are ignored. Signed values are two's
    // complement: 0xFFFE is 65534 unsigned and 65534 - 65536 = -2 signed.
    Case const cases[] = {
        { "\xFF", 1, 255, -1 },
        { "\x7F", 1, 127, 127 },
        { "\x80", 1, 128, -128 },
        { "\xFF\xFE", 2, 65534, -2 },
        { "\x12", 2, 4608, 4608 },
        { "\x01", 4, 16777216, 16777216 },
        { "", 4, 0, 0 },
        { "\x01\x02\x03\x04\x05", 4, 0x01020304, 0x01020304 },
        { "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8, (i128(1) << 64) - 1, -1 },
        { "\x80\0\0\0\0\0\0\0"s, 8, i128(1) << 63, -(i128(1) << 63) },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(show(bytes_export_integer_value(B(c.bytes), c.width, Signedness::Unsigned)), show(I(c.unsigned_value)))
            << hex_of(c.bytes) << " width " << c.width;
        EXPECT_EQ(show(bytes_export_integer_value(B(c.bytes), c.width, Signedness::Signed)), show(I(c.signed_value)))
            << hex_of(c.bytes) << " width " << c.width;
    }
}

TEST(Bytes, ImportIntegers)
{
    struct Case {
        ValueList arguments;
        unsigned width;
        std::string appended;
    };
    // The low `width` bytes are written, highest first: 258 is 0x0102, while 65536 needs a third
    // byte and leaves 0000. Text and bytes are read as numbers; a missing argument or text without
    // a number counts as 0. The decimal -2.7 is cut toward zero to -2, which is fe in one byte.
    Case const cases[] = {
        { { I(258) }, 2, "0102" },
        { { I(-1) }, 2, "ffff" },
        { { I(-1) }, 4, "ffffffff" },
        { { I(65536) }, 2, "0000" },
        { {}, 2, "0000" },
        { { S("258") }, 2, "0102" },
        { { B("258") }, 2, "0102" },
        { { S("no number") }, 4, "00000000" },
        { { Value::integer(*bigint_from_text("340282366920938463463374607431768211456")) }, 1, "00" },
        { { I(static_cast<i128>(u128(1) << 127)) }, 16, "80000000000000000000000000000000" },
        { { I(0x0102030405060708) }, 8, "0102030405060708" },
        { { Value::decimal(-2.7) }, 1, "fe" },
    };
    // The receiver's single byte aa must remain in front, since the integer is appended to it.
    for (auto const& c : cases)
        EXPECT_EQ(show(bytes_import_integer_value(B("\xAA"), args(c.arguments), c.width)), "bytes:aa" + c.appended)
            << show(A(c.arguments)) << " width " << c.width;
}

TEST(Bytes, HexFfFeExportsAsMinusTwo)
{
    auto decoded = decode_hex_bytes(S("fffe"));
    ASSERT_FALSE(decoded.is_error());
    EXPECT_EQ(show(bytes_export_integer_value(decoded.value(), 2, Signedness::Signed)), "integer:-2");
}

TEST(Bytes, CrcAndHash)
{
    // 3421780262 is 0xCBF43926, the customary CRC-32 check value for these nine digits.
    EXPECT_EQ(show(bytes_crc_value(S("123456789"))), "integer:3421780262");
    EXPECT_EQ(show(bytes_crc_value(B(""))), "integer:0");
    EXPECT_EQ(show(hash_value(S(""))), "integer:14695981039346656037");
    // The published FNV-1a 64 vector for "a".
    EXPECT_EQ(fnv1a_hash("a"), 0xaf63dc4c8601ec8cull);
    // Of the rendered text: the integer 12 hashes as the text 12.
    EXPECT_EQ(show(hash_value(I(12))), show(hash_value(S("12"))));
}

TEST(Bytes, DigestMember)
{
    struct Case {
        Args arguments;
        size_t length;
    };
    // The algorithm's name is matched without regard to case. An argument named "digest" or
    // "algorithm" wins over an unnamed one even when it comes later. Under another name it is
    // passed over, so the last row uses sha1 and gives 20 bytes.
    Case const cases[] = {
        { {}, 32 },
        { args({ S("md5") }), 16 },
        { args({ S("SHA1") }), 20 },
        { { { S("sha512"), std::nullopt }, { S("md5"), "digest" } }, 16 },
        { { { S("sha512"), std::nullopt }, { S("sha384"), "algorithm" } }, 48 },
        { { { S("md5"), "other" }, { S("sha1"), std::nullopt } }, 20 },
    };
    for (auto const& c : cases) {
        auto result = digest_member_value(S("abc"), c.arguments);
        ASSERT_FALSE(result.is_error()) << result.error().message();
        EXPECT_EQ(result.value().text().size(), c.length);
        EXPECT_TRUE(result.value().is(ValueKind::Bytes));
    }
    EXPECT_EQ(show(digest_member_value(S("abc"), args({ S("whirlpool") }))),
        "error:unsupported digest algorithm `whirlpool`");
}

// ==== URL ====

TEST(BytesEncoding, UrlEncoding)
{
    struct Case {
        std::string text;
        std::string lenient;
        std::string strict;
    };
    // The two modes differ only in the case of the hex digits. Letters, digits and - . _ ~ stay as
    // they are, and a space becomes %20, not a plus.
    Case const cases[] = {
        { "a b/c~", "a%20b%2Fc~", "a%20b%2fc~" },
        { "\xC3\xA9", "%C3%A9", "%c3%a9" },
        { "AZaz09-._~", "AZaz09-._~", "AZaz09-._~" },
        { ":?=&+", "%3A%3F%3D%26%2B", "%3a%3f%3d%26%2b" },
        { "\0\xFF"s, "%00%FF", "%00%ff" },
        { "", "", "" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(encode_url_bytes(c.text, UrlMode::Lenient), c.lenient) << c.text;
        EXPECT_EQ(encode_url_bytes(c.text, UrlMode::Strict), c.strict) << c.text;
    }
    Value bytes = B("\xFF");
    Value number = I(-5);
    EXPECT_EQ(encode_url_value(&bytes), "%FF");
    EXPECT_EQ(encode_strict_url_value(&bytes), "%ff");
    EXPECT_EQ(encode_url_value(&number), "-5");
    // A null pointer stands for an absent value and encodes to nothing.
    EXPECT_EQ(encode_url_value(nullptr), "");
}

TEST(BytesEncoding, UrlDecoding)
{
    struct Case {
        std::string text;
        std::string decoded;
    };
    // A percent sign without two hex digits after it stays as text, and reading goes on right
    // behind it: in "%%41" the first one is kept and %41 becomes A. The result is text, so a lone
    // C3, which is not complete UTF-8, turns into U+FFFD.
    Case const cases[] = {
        { "a+b%20c", "a b c" },
        { "100%", "100%" },
        { "%4", "%4" },
        { "%zz41", "%zz41" },
        { "%41%42", "AB" },
        { "%4a%4A", "JJ" },
        { "%C3", "\xEF\xBF\xBD" },
        { "%C3%A9", "\xC3\xA9" },
        { "%%41", "%A" },
        // The sign is no part of a hex pair, and still a space on its own.
        { "%+A", "% A" },
        { "%-1", "%-1" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(decode_url(c.text), c.decoded) << c.text;
}

TEST(BytesEncoding, UrlAndQuotedPrintableRoundTrip)
{
    // All of these are valid UTF-8, because decode_url replaces broken sequences and other bytes
    // would not come back. Some contain % or text that looks like an escape, which returns only if
    // the encoder escapes % and = themselves.
    std::string const texts[] = {
        "",
        "plain",
        "a b+c&d=e/f?g#h%",
        "caf\xC3\xA9 na\xC3\xAFve",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "\xF0\x9F\x98\x80 smile",
        "line one\r\nline two\n\ttabbed = equals",
        "=3D literally",
        "100% \xE2\x82\xAC",
    };
    for (auto const& text : texts) {
        EXPECT_EQ(decode_url(encode_url_bytes(text, UrlMode::Lenient)), text) << text;
        EXPECT_EQ(decode_url(encode_url_bytes(text, UrlMode::Strict)), text) << text;
        EXPECT_EQ(decode_quoted_printable(encode_quoted_printable(text)), text) << text;
    }
}

TEST(BytesEncoding, QueryItems)
{
    // A value that is no pair takes its index as the name.
    EXPECT_EQ(encode_query_item(S("x y"), 1), "1=x%20y");
    Value pair = Value::map({ { "first", S("a b") }, { "second", S("c&d") } });
    EXPECT_EQ(encode_query_item(pair, 2), "a%20b=c%26d");
    Value named = Value::map({ { "name", S("k") }, { "value", I(1) } });
    EXPECT_EQ(encode_query_item(named, 3), "k=1");
    // Keys from the two pair forms do not mix: `name` with `second` is no pair, so the map's whole
    // text, "name=k, second=1", is encoded as the value under the index 3.
    Value half = Value::map({ { "name", S("k") }, { "second", I(1) } });
    EXPECT_EQ(encode_query_item(half, 3), "3=name%3Dk%2C%20second%3D1");
}

// ==== Quoted-printable ====

TEST(BytesEncoding, QuotedPrintable)
{
    // In both tables `bytes` is the input and `encoded` the expected output, so in the decoding
    // table `encoded` holds decoded bytes.
    struct Case {
        std::string bytes;
        std::string encoded;
    };
    // Tabs and line ends pass through unescaped. No soft line breaks are put into long lines, and
    // spaces before a line end are kept as they are.
    Case const encodes[] = {
        { "=", "=3D" },
        { "\xE9", "=E9" },
        { "a\tb\r\nc\x7F\0"s, "a\tb\r\nc=7F=00" },
        { std::string(200, 'x'), std::string(200, 'x') },
        { "end  \n", "end  \n" },
    };
    for (auto const& c : encodes)
        EXPECT_EQ(show(bytes_encode_qp_value(B(c.bytes))), show(B(c.encoded))) << c.bytes;

    // An equals sign before a line feed, with or without a carriage return, is a soft break and
    // vanishes with it. At the very end, or before a carriage return alone, it stays. So does one
    // without two hex digits after it; a sign does not count as a digit.
    Case const decodes[] = {
        { "=3d", "=" },
        { "=3D=e9", "=\xE9" },
        { "a=\r\nb", "ab" },
        { "a=\nb", "ab" },
        { "a=", "a=" },
        { "a=\n", "a" },
        { "a=\r\n", "a" },
        { "=+A", "=+A" },
        { "=4", "=4" },
        { "=zz", "=zz" },
        { "a=\r", "a=\r" },
    };
    for (auto const& c : decodes)
        EXPECT_EQ(show(bytes_decode_qp_value(B(c.bytes))), show(B(c.encoded))) << c.bytes;
}

// ==== Hexadecimal and Base64 ====

TEST(BytesEncoding, HexDecoding)
{
    struct Case {
        std::string text;
        std::string result;
    };
    // Whitespace between digits is skipped, Unicode spaces included. The literal with the no-break
    // space is split so that its escape does not swallow the digits 41. A bad character is named
    // whole, not by its first byte, and a byte that is not UTF-8 appears as U+FFFD.
    Case const cases[] = {
        { "4 8 6 9", show(B("Hi")) },
        { "4142\n\t43", show(B("ABC")) },
        { "\xC2\xA0" "41\xE3\x80\x80", show(B("A")) },  // no-break and ideographic spaces
        { "", show(B("")) },
        { "fffe", "bytes:fffe" },
        { "abc", "error:hex decode requires an even number of digits" },
        { "ABC", "error:hex decode requires an even number of digits" },
        { "4G", "error:invalid hex digit `G`" },
        { "G4", "error:invalid hex digit `G`" },
        { "41x1", "error:invalid hex digit `x`" },
        { "4\xC3\xA9", "error:invalid hex digit `\xC3\xA9`" },
        { "4\xFF", "error:invalid hex digit `\xEF\xBF\xBD`" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(show(decode_hex_bytes(B(c.text))), c.result) << c.text;
}

TEST(BytesEncoding, Base64)
{
    struct Case {
        std::string bytes;
        std::string encoded;
    };
    Case const cases[] = {
        { "", "" },
        { "f", "Zg==" },
        { "fo", "Zm8=" },
        { "foo", "Zm9v" },
        { "foob", "Zm9vYg==" },
        { "abc", "YWJj" },
        { "\xFF\xFE\xFD", "//79" },
        { "\xFB\xFF", "+/8=" },
        { "\xFF", "/w==" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(encode_base64(c.bytes), c.encoded) << c.bytes;
        auto decoded = decode_base64(c.encoded);
        ASSERT_FALSE(decoded.is_error()) << c.encoded;
        EXPECT_EQ(decoded.value(), c.bytes);
    }
    // Whitespace around the text is dropped before decoding; inside it is an error, as the table
    // below shows.
    EXPECT_EQ(show(bytes_decode_base64_value(B(" \nYWJj\n "))), show(B("abc")));
    EXPECT_EQ(show(bytes_encode_base64_value(S("abc"))), show(B("YWJj")));

    struct Bad {
        std::string text;
        std::string message;
    };
    // The length is checked first: "YW Jj" also has a bad symbol, but is reported for its 5
    // characters. Offsets count from 0, padding in the wrong place counts as a bad symbol, and an
    // unprintable one is given as a number.
    Bad const bad[] = {
        { "YWJ", "error:base64 decode failed: invalid length 3" },
        { "YW!j", "error:base64 decode failed: invalid symbol `!` at offset 2" },
        { "YW Jj", "error:base64 decode failed: invalid length 5" },
        { "Y=Jj", "error:base64 decode failed: invalid symbol `=` at offset 1" },
        { "====", "error:base64 decode failed: invalid symbol `=` at offset 0" },
        { "YW\x01j", "error:base64 decode failed: invalid symbol 0x01 at offset 2" },
    };
    for (auto const& c : bad)
        EXPECT_EQ(show(bytes_decode_base64_value(B(c.text))), c.message) << c.text;
}

// ==== Text and bytes, charsets ====

TEST(BytesEncoding, TextFromBytes)
{
    struct Case {
        Value value;
        std::string result;
    };
    // Entries are judged in order and the first bad one decides the message: -1 before "x" is a
    // range error, "x" before 300 a type error. Text that reads as an integer is accepted. Unlike
    // raw_bytes_from_value, this conversion refuses strings, maps and integers outright.
    Case const cases[] = {
        { B("Hi\xFF"), "string:Hi\xEF\xBF\xBD" },
        { A({ I(72), I(105) }), "string:Hi" },
        { A({ I(72), S("105") }), "string:Hi" },
        { A({}), "string:" },
        { A({ I(72), I(256) }), "error:bytes_decode entry 256 is outside byte range 0..255" },
        { A({ I(-1), S("x") }), "error:bytes_decode entry -1 is outside byte range 0..255" },
        { A({ I(72), S("x"), I(300) }), "error:bytes_decode entries must be integers" },
        { Value::map(), "error:bytes_decode requires bytes or an array of bytes, got map" },
        { S("Hi"), "error:bytes_decode requires bytes or an array of bytes, got string" },
        { Value::integer(*bigint_from_text("340282366920938463463374607431768211456")),
            "error:bytes_decode requires bytes or an array of bytes, got integer" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(show(bytes_decode_value(c.value)), c.result) << show(c.value);

    EXPECT_EQ(show(bytes_encode_runtime_value(S("\xC3\xA9"))), "bytes:c3a9");
    EXPECT_EQ(show(bytes_encode_runtime_value(I(7))), "bytes:37");
}

TEST(BytesEncoding, Charsets)
{
    struct Case {
        std::string bytes;
        ValueList arguments;
        std::string best;
    };
    // The argument is the charset preferred, and it comes back in the caller's own spelling. It
    // gives way only when the bytes are valid UTF-8 beyond ASCII and it names another charset. A
    // missing or empty one means UTF-8.
    Case const cases[] = {
        { "abc", {}, "UTF-8" },
        { "abc", { S("Latin-1") }, "Latin-1" },
        { "abc", { S("") }, "UTF-8" },
        { "\xC3\xA9", { S("Latin-1") }, "UTF-8" },
        { "\xC3\xA9", { S("Utf-8") }, "Utf-8" },
        { "\xE9", { S("uTF-8") }, "uTF-8" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(show(bytes_best_charset_value(B(c.bytes), args(c.arguments))), "string:" + c.best) << c.bytes;

    // Plain ASCII, which includes empty input, is listed as US-ASCII and as UTF-8, with the higher
    // number first.
    EXPECT_EQ(show(bytes_detect_charset_value(B(""))),
        "[[string:US-ASCII,string:,integer:100,],[string:UTF-8,string:,integer:90,],]");
    EXPECT_EQ(show(bytes_detect_charset_value(B("\xC3\xA9"))), "[[string:UTF-8,string:,integer:90,],]");
    // 0x28 cannot continue the sequence that C3 begins, so UTF-8 is ruled out and only the
    // low-rated ISO-8859-1 remains.
    EXPECT_EQ(show(bytes_detect_charset_value(B("\xC3\x28"))), "[[string:ISO-8859-1,string:,integer:10,],]");
}
