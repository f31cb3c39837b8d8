// BER elements and the LDAP search filter encoder, octet by octet.
#include "runtime/net/ber.h"
#include "runtime/net/ldap_client.h"
#include "runtime/net/ldap_filter.h"

#include <gtest/gtest.h>

#include <string>

using namespace tanvo;
using namespace tanvo::runtime::ldap;

namespace {

// Two upper-case digits per octet with one space between, so expectations read like a hex dump;
// empty input gives an empty string.
std::string hex(std::string_view octets)
{
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    for (char c : octets) {
        if (!out.empty())
            out += ' ';
        // The cast to uint8_t must come before the shift. Where char is signed, 0xFF is -1,
        // shifting keeps it negative, and the index would fall in front of DIGITS.
        out += DIGITS[uint8_t(c) >> 4];
        out += DIGITS[uint8_t(c) & 15];
    }
    return out;
}

// Taking int lets a list mix values such as 0xFF with characters such as 'h' without narrowing
// errors in the braces. Just the low eight bits of each number survive the cast.
std::string octets(std::initializer_list<int> list)
{
    std::string out;
    for (int o : list)
        out += char(o);
    return out;
}

// Folds the three possible outcomes into one string: "error: " and the message, the encoding in
// hex, or the encoding followed by " @N" when the parser stopped at offset N before the end.
// Unread input thus shows up in the comparison: "(cn=a)(x" gives the octets of the first filter
// and then "@6".
std::string filter(std::string_view text)
{
    FilterParser parser(text);
    auto encoded = parser.parse_filter();
    if (encoded.is_error())
        return "error: " + std::string(encoded.error().message());
    return hex(encoded.value()) + (parser.position() == text.size() ? "" : " @" + std::to_string(parser.position()));
}

}

TEST(Ber, LengthOctets)
{
    struct Case {
        size_t length;
        std::string_view octets;
    };
    // The lengths sit on both sides of each change of form. Up to 127 one octet holds the length
    // itself; from 128 on, the first octet is 0x80 plus the number of length octets that follow.
    // 256 needs two, so it becomes 82 01 00.
    constexpr Case cases[] = {
        { 0, "04 00" },
        { 127, "04 7F" },
        { 128, "04 81 80" },
        { 255, "04 81 FF" },
        { 256, "04 82 01 00" },
        { 65536, "04 83 01 00 00" },
    };
    for (auto const& c : cases) {
        std::string element = ber_octet_string(std::string(c.length, 'x'));
        // Cutting c.length octets off the end leaves the identifier and the length octets, so the
        // 65536 case still compares five octets.
        EXPECT_EQ(hex(element.substr(0, element.size() - c.length)), c.octets) << c.length;
    }
}

TEST(Ber, Integers)
{
    struct Case {
        i128 value;
        std::string_view octets;
    };
    // Values are two's complement in the fewest octets that keep the sign. 128 needs a leading 00,
    // since 80 alone reads as -128; -129 needs FF 7F, since one octet reaches down to -128 and no
    // further.
    const Case cases[] = {
        { 0, "02 01 00" },
        { 3, "02 01 03" },
        { 127, "02 01 7F" },
        { 128, "02 02 00 80" },
        { 255, "02 02 00 FF" },
        { 256, "02 02 01 00" },
        { 2147483647, "02 04 7F FF FF FF" },
        { -1, "02 01 FF" },
        { -128, "02 01 80" },
        { -129, "02 02 FF 7F" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(hex(ber_integer(c.value)), c.octets) << int64_t(c.value);
    // The outer length counts whole inner elements with their headers: 3 octets for the integer
    // and 3 for the string make 06.
    EXPECT_EQ(hex(ber_tag(0x30, ber_integer(1) + ber_octet_string("a"))), "30 06 02 01 01 04 01 61");
}

TEST(Ber, ReadsElements)
{
    struct Case {
        std::string input;
        std::string_view first;  // identifier and content, or the error
        size_t position;         // after the read
    };
    // 0x84 announces four length octets, here 0 0 0 2. A length written longer than necessary is
    // accepted, and the position ends at 1 + 1 + 4 + 2 = 8.
    std::string long_form = octets({ 0x04, 0x84, 0, 0, 0, 2, 'h', 'i' });
    // The position after a failure tells how far the reader got. With the length octet missing
    // nothing is consumed; an unsupported length stops at 2, behind the identifier and the first
    // length octet; a value that is too short stops behind all length octets, so 81 05 ends at 3.
    // A length field cut short, as in 82 01, counts as unsupported, as do the indefinite form 80
    // and a field of five octets.
    const Case cases[] = {
        { octets({ 0x04, 0x00 }), "04:", 2 },
        { octets({ 0x04 }), "ldap BER packet ended early", 0 },
        { "", "ldap BER packet ended early", 0 },
        { octets({ 0x04, 0x82, 0x01 }), "ldap BER length is unsupported", 2 },
        { octets({ 0x04, 0x80, 0x00 }), "ldap BER length is unsupported", 2 },
        { octets({ 0x04, 0x85, 1, 1, 1, 1, 1 }), "ldap BER length is unsupported", 2 },
        { octets({ 0x04, 0x05, 0x61 }), "ldap BER value ended early", 2 },
        { octets({ 0x04, 0x81, 0x05, 0x61 }), "ldap BER value ended early", 3 },
        // A length near 4 GiB is checked against what is there, not allocated.
        { octets({ 0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 }), "ldap BER value ended early", 6 },
        { long_form, "04:68 69", 8 },
        // Multi-octet identifiers are not recognised: 0x1F is the identifier, 0x02 the length.
        { octets({ 0x1F, 0x02, 0x41, 0x42 }), "1F:41 42", 4 },
    };
    for (auto const& c : cases) {
        BerReader reader(c.input);
        auto element = reader.read_tlv();
        // Success and failure share one string form, so one table covers both. The identifier goes
        // through octets() so that hex() can print it as two digits.
        std::string got = element.is_error() ? std::string(element.error().message())
                                             : hex(octets({ element.value().identifier })) + ":" + hex(element.value().content);
        EXPECT_EQ(got, c.first) << hex(c.input);
        EXPECT_EQ(reader.position(), c.position) << hex(c.input);
    }
    // One reader takes elements that lie back to back: the first read stops at 4, the second
    // starts there and ends at 7, where at_end() turns true.
    std::string two = ber_octet_string("ab") + ber_integer(5);
    BerReader reader(two);
    EXPECT_EQ(reader.read_tlv().value().content, "ab");
    EXPECT_EQ(reader.read_tlv().value().content, "\x05");
    EXPECT_EQ(reader.position(), two.size());
    EXPECT_TRUE(reader.at_end());
}

TEST(LdapFilter, Encodings)
{
    struct Case {
        std::string_view text;
        std::string_view encoded;
    };
    // Lengths add up from the inside. In "(cn=A*n)" the pieces 80 01 41 and 82 01 6E make 6
    // octets, so the list is 30 06; with the 4 octets of the name the total is 12, hence A4 0C.
    // Tags 80, 81 and 82 mark the initial, middle and final piece. A backslash with two hex digits
    // becomes one octet; otherwise it stays, and an escaped ")" does not end the value. Blanks
    // around the attribute go, those in the value stay. "*" is a wildcard after "=" but plain text
    // after "~=".
    constexpr Case cases[] = {
        { "(cn=*)", "87 02 63 6E" },
        { "(cn=Ann)", "A3 09 04 02 63 6E 04 03 41 6E 6E" },
        { "(cn=)", "A3 06 04 02 63 6E 04 00" },
        { "(cn=A*n)", "A4 0C 04 02 63 6E 30 06 80 01 41 82 01 6E" },
        { "(cn=a*b*c)", "A4 0F 04 02 63 6E 30 09 80 01 61 81 01 62 82 01 63" },
        { "(cn=*a*)", "A4 09 04 02 63 6E 30 03 81 01 61" },
        { "(cn=ab*)", "A4 0A 04 02 63 6E 30 04 80 02 61 62" },
        { "(cn=**)", "A4 06 04 02 63 6E 30 00" },
        { "(cn=\\2a)", "A3 07 04 02 63 6E 04 01 2A" },
        { "(cn=\\28x\\5C)", "A3 09 04 02 63 6E 04 03 28 78 5C" },
        { "(cn=a\\)b)", "A3 0A 04 02 63 6E 04 04 61 5C 29 62" },
        { "(cn=a\\\\)", "A3 09 04 02 63 6E 04 03 61 5C 5C" },
        { "(cn=a\\2)", "A3 09 04 02 63 6E 04 03 61 5C 32" },
        { "(!(cn=a))", "A2 09 A3 07 04 02 63 6E 04 01 61" },
        { "(&)", "A0 00" },
        { "(|)", "A1 00" },
        { "(&(cn=a)(|(sn=b)(!(o=*))))", "A0 19 A3 07 04 02 63 6E 04 01 61 A1 0E A3 07 04 02 73 6E 04 01 62 A2 03 87 01 6F" },
        { " ( & ( cn = a ) ) ", "A0 0B A3 09 04 02 63 6E 04 03 20 61 20 @17" },
        { "(sn>=M)", "A5 07 04 02 73 6E 04 01 4D" },
        { "(sn<=M)", "A6 07 04 02 73 6E 04 01 4D" },
        { "(sn~=M*)", "A8 08 04 02 73 6E 04 02 4D 2A" },
        { "(cn:dn:=Ann)", "A3 0D 04 06 63 6E 3A 64 6E 3A 04 03 41 6E 6E" },
        { "(\xC2\xA0" "cn =x)", "A3 07 04 02 63 6E 04 01 78" },
        { "(cn=a)(x", "A3 07 04 02 63 6E 04 01 61 @6" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(filter(c.text), c.encoded) << c.text;
}

TEST(LdapFilter, Failures)
{
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // An attribute that is empty once blanks are trimmed has its own message; the other failures
    // share one. "~" and ">" need a following "=". Unlike "(&)" and "(|)", which may be empty, "!"
    // takes exactly one operand, so both none and two are refused.
    constexpr Case cases[] = {
        { "(cn~a)", "ldap filter syntax error" },
        { "(cn>a)", "ldap filter syntax error" },
        { "(=a)", "ldap filter requires an attribute" },
        { "( \t=a)", "ldap filter requires an attribute" },
        { "(cn=a", "ldap filter syntax error" },
        { "cn=a", "ldap filter syntax error" },
        { "", "ldap filter syntax error" },
        { "(cn)", "ldap filter syntax error" },
        { "(&(cn=a)", "ldap filter syntax error" },
        { "(!)", "ldap filter syntax error" },
        { "(!(a=b)(c=d))", "ldap filter syntax error" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(filter(c.text), "error: " + std::string(c.error)) << c.text;
}

TEST(LdapFilter, NestingBound)
{
    // Depth counts the innermost comparison as a level: nots(1) is "(cn=a)" and nots(3) is
    // "(!(!(cn=a)))". It must be at least 1, because depth - 1 wraps around at zero.
    auto nots = [](size_t depth) {
        std::string text;
        for (size_t i = 1; i < depth; ++i)
            text += "(!";
        text += "(cn=a)";
        text += std::string(depth - 1, ')');
        return text;
    };
    // Checking the prefix is enough here: A2 is the outermost "not", and 82 shows that its length
    // took two octets. The next line goes a single level deeper and must fail.
    EXPECT_EQ(filter(nots(1000)).substr(0, 6), "A2 82 ") << "1,000 levels parse";
    EXPECT_EQ(filter(nots(1001)), "error: ldap filter syntax error");
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_EQ(filter(std::string(1'000'000, '(')), "error: ldap filter syntax error");
}

TEST(LdapMessages, Framing)
{
    // The explicit length 2 is needed because the operation ends in a zero octet, at which a plain
    // C string would stop. The outer length covers the message number as well, so number 128,
    // which takes two octets, raises it from 5 to 6.
    EXPECT_EQ(hex(ldap_message(1, std::string_view("\x42\x00", 2))), "30 05 02 01 01 42 00");
    EXPECT_EQ(hex(ldap_message(128, std::string_view("\x42\x00", 2))), "30 06 02 02 00 80 42 00");
}

TEST(LdapMessages, Results)
{
    struct Case {
        std::string octets;
        std::string_view shown;  // identifier, code, referrals; or the error
    };
    // The code is optional in the decoded message, so "none" tells an absent code from code 0. The
    // cast to int64_t is there because std::to_string has no overload for a 128-bit integer.
    auto shown = [](std::string const& octets) {
        auto message = decode_ldap_message(octets);
        if (message.is_error())
            return std::string(message.error().message());
        auto const& m = message.value();
        std::string out = hex(std::string(1, char(m.identifier))) + " code="
            + (m.result_code ? std::to_string(int64_t(*m.result_code)) : "none");
        for (auto const& uri : m.referrals)
            out += " " + uri;
        return out;
    };
    // Lengths nest: the result holds 3 + 2 + 2 = 7 octets, and with its own header and the message
    // number the outer length is 7 + 2 + 3 = 12, or 0x0C. Change one octet count and both must
    // follow.
    std::string done49 = octets({ 0x30, 0x0C, 0x02, 0x01, 0x07, 0x61, 0x07, 0x0A, 0x01, 49, 0x04, 0x00, 0x04, 0x00 });
    // The result starts with a string (04) where a code (0A) would stand. The message still
    // decodes, without a code.
    std::string no_code = octets({ 0x30, 0x09, 0x02, 0x01, 0x01, 0x61, 0x04, 0x04, 0x00, 0x04, 0x00 });
    std::string empty_result = octets({ 0x30, 0x05, 0x02, 0x01, 0x01, 0x65, 0x00 });
    std::string referral = octets({ 0x30, 0x18, 0x02, 0x01, 0x02, 0x65, 0x13, 0x0A, 0x01, 0x0A, 0x04, 0x00, 0x04, 0x00,
        0xA3, 0x0A, 0x04, 0x03, 'u', ':', '1', 0x04, 0x03, 'u', ':', '2', 0x04 });
    std::string entry = octets({ 0x30, 0x07, 0x02, 0x01, 0x02, 0x64, 0x02, 0x04, 0x00 });
    const Case cases[] = {
        { done49, "61 code=49" },
        { no_code, "61 code=none" },
        { empty_result, "65 code=none" },
        // A broken trailing element ends the referral walk without an error.
        { referral, "65 code=10 u:1 u:2" },
        { entry, "64 code=none" },
        { octets({ 0x31, 0x00 }), "ldap response was not an LDAPMessage" },
        { octets({ 0x30, 0x03, 0x02, 0x01, 0x01 }), "ldap BER packet ended early" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shown(c.octets), c.shown) << hex(c.octets);
}

TEST(LdapMessages, Entries)
{
    // Builds one attribute as a sequence of its name and the set of its values. An empty list
    // still writes the set, as 31 00.
    auto attribute = [](std::string_view name, std::initializer_list<std::string_view> values) {
        std::string set;
        for (auto v : values)
            set += ber_octet_string(v);
        return ber_tag(0x30, ber_octet_string(name) + ber_tag(0x31, set));
    };
    // This is the content of an entry alone, the name followed by the attribute list, without the
    // message framing or the 0x64 header, because that is what decode_ldap_entry takes.
    std::string content = ber_octet_string("cn=Ann,dc=x")
        + ber_tag(0x30, attribute("mail", { "a@x", "b@x" }) + attribute("cn", { "Ann" }) + attribute("empty", {})
            + attribute("bad", { "\xFF" "ok" }));
    auto entry = decode_ldap_entry(content);
    ASSERT_FALSE(entry.is_error()) << entry.error().message();
    EXPECT_EQ(entry.value().dn, "cn=Ann,dc=x");
    // The size must hold before the lines below index into the list, so this is an ASSERT. The
    // attribute without values counts too.
    ASSERT_EQ(entry.value().attributes.size(), 4u);
    EXPECT_EQ(entry.value().attributes[0].second, (std::vector<std::string> { "a@x", "b@x" }));
    EXPECT_EQ(entry.value().attributes[1].first, "cn");
    EXPECT_TRUE(entry.value().attributes[2].second.empty());
    // The octet FF is not valid UTF-8 and is replaced by U+FFFD, which is EF BF BD; the valid text
    // after it is kept.
    EXPECT_EQ(entry.value().attributes[3].second.front(), "\xEF\xBF\xBDok");
    // With the last octet gone, the attribute list declares one octet more than is left, so
    // decoding the entry fails as a whole.
    auto cut = decode_ldap_entry(content.substr(0, content.size() - 1));
    ASSERT_TRUE(cut.is_error());
    EXPECT_EQ(cut.error().message(), "ldap BER value ended early");
    // The lone 04 has no length octet. The walk ends there and keeps the two addresses read before
    // it.
    EXPECT_EQ(parse_referrals(ber_octet_string("l://a") + ber_octet_string("l://b") + "\x04"),
        (std::vector<std::string> { "l://a", "l://b" }));
}
