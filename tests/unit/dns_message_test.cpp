// The DNS message parser, its record decoding and the text and dump views.
#include "runtime/net/dns_lookup.h"
#include "runtime/net/dns_message.h"
#include "value.h"

#include <gtest/gtest.h>

#include <string>

using namespace tanvo;
using namespace tanvo::runtime::dns;
using namespace std::string_literals;

namespace {

// Writes the high byte first, as DNS messages do: 0x1234 becomes 12 34. Bits above the low 16 are
// lost.
std::string u16(unsigned value) { return { char(value >> 8), char(value & 0xFF) }; }
std::string u32(uint32_t value) { return u16(value >> 16) + u16(value & 0xFFFF); }

// Builds the 12-byte header. The counts are written as given and not checked against what follows,
// which lets a test promise records that are absent or cut short. The default id 0x1234 shows up
// as 4660 in the readable text.
std::string header(unsigned flags, unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0, unsigned id = 0x1234)
{
    return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// Writes each label after its length byte and ends with a zero byte, so a and test become 01 a 04
// test 00, 8 bytes. Lengths are not checked here; a label over 63 bytes would set the bits that
// mark other encodings.
std::string name(std::initializer_list<std::string_view> labels)
{
    std::string out;
    for (auto label : labels)
        out += char(label.size()) + std::string(label);
    return out + '\0';
}

// The owner is raw bytes, so it may be a pointer or a written-out name. The length field is taken
// from data and always fits it, so tests that need a wrong length write the fields by hand.
std::string record(std::string const& owner, unsigned type, std::string const& data, uint32_t ttl = 300)
{
    return owner + u16(type) + u16(1) + u32(ttl) + u16(unsigned(data.size())) + data;
}

// One question for a.test, then the answers.
std::string reply(std::initializer_list<std::string> answers, unsigned ns = 0)
{
    // 0x8180 marks an answer with RD and RA set. The question name starts right after the 12-byte
    // header, which is why AT_QUESTION can point at offset 12. ns only raises the count; the
    // caller appends the bytes.
    std::string out = header(0x8180, 1, unsigned(answers.size()), ns) + name({ "a", "test" }) + u16(1) + u16(1);
    for (auto const& answer : answers)
        out += answer;
    return out;
}

// The name at offset 12 (the question) as a two-byte pointer.
std::string const AT_QUESTION = "\xC0\x0C";

std::string parse_error(std::string const& message)
{
    auto parsed = dns_parse_message(message);
    return parsed.is_error() ? std::string(parsed.error().message()) : "parsed";
}

// Joins type and text of each answer with a bar. A message that cannot be parsed gives an empty
// string, the same as one without answers.
std::string answers_text(std::string const& message)
{
    Value answers = dns_answer_values(std::string_view(message));
    std::string out;
    for (auto const& item : answers.array_items())
        out += std::string(out.empty() ? "" : " | ") + std::string(item.type_name()) + ":" + render(item);
    return out;
}

}

TEST(DnsMessage, ParserFailures)
{
    // The message must be an owned string, since most rows are joined from parts and contain zero
    // bytes.
    struct Case {
        std::string message;
        std::string_view error;
    };
    // The header takes bytes 0 to 11, so the name under test starts at 12. C0 0E points at 14,
    // just past the end of that 14-byte message, and is invalid. AT_QUESTION placed at 12 points
    // at itself and is a loop. The bytes 40 and 80 have only one of the two top bits set, which is
    // neither a length nor a pointer.
    Case const cases[] = {
        { std::string(11, '\0'), "DNS message is shorter than the header" },
        { header(0, 1, 0), "DNS name is truncated" },
        { header(0, 1, 0) + "\x03" "ab", "DNS label is truncated" },
        { header(0, 1, 0) + "\x40", "DNS label uses an unsupported encoding" },
        { header(0, 1, 0) + "\x80", "DNS label uses an unsupported encoding" },
        { header(0, 1, 0) + "\xC0", "DNS compressed name is truncated" },
        { header(0, 1, 0) + "\xC0\x0E", "DNS compressed name pointer is invalid" },
        { header(0, 1, 0) + AT_QUESTION + u16(1) + u16(1), "DNS compressed name pointer loop" },
        { header(0, 1, 0) + name({ "a" }) + "\x00\x01\x00"s, "DNS message is truncated" },
        { reply({ AT_QUESTION + u16(1) + u16(1) + "\x00\x00"s }), "DNS message is truncated" },
        { reply({ AT_QUESTION + u16(1) + u16(1) + u32(1) + "\x00"s }), "DNS message is truncated" },
        { reply({ AT_QUESTION + u16(1) + u16(1) + u32(1) + u16(4) + "abc" }), "DNS record data is truncated" },
        // Authority records are never shown, but a broken one fails the whole message.
        { reply({}, 1) + AT_QUESTION + u16(1) + u16(1) + u32(1) + u16(9), "DNS record data is truncated" },
        // A name inside record data that fails, fails the message.
        { reply({ record(AT_QUESTION, 5, "\x40") }), "DNS label uses an unsupported encoding" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_error(c.message), c.error) << testing::PrintToString(c.message);
}

TEST(DnsMessage, PointerChains)
{
    // 32 pointers, each to the one before, end at a plain name: allowed. One more is a loop.
    auto chain = [](int pointers) {
        std::string message = header(0, 1, 0);
        // The plain name sits at 12 and takes 3 bytes, so the first pointer is written at 15 and
        // refers back to 12.
        size_t target = message.size();
        message += name({ "x" });
        for (int i = 0; i < pointers; ++i) {
            size_t here = message.size();
            // A pointer is two bytes: the two top bits set, then a 14-bit offset. The 33-pointer
            // chain ends at byte 81, so every offset here fits the low byte.
            message += char(0xC0 | (target >> 8));
            message += char(target & 0xFF);
            target = here;
        }
        // After the loop target is the start of the last pointer written, from where a read passes
        // through the whole chain.
        return std::pair(message, target);
    };
    auto [ok, ok_start] = chain(32);
    auto read = dns_read_name(ok, ok_start);
    ASSERT_FALSE(read.is_error()) << read.error().message();
    EXPECT_EQ(read.value().first, "x");
    // The returned position is just after the two bytes read at the start, not after the x where
    // the chain ended. A parser carrying on from the wrong place would misread the next field.
    EXPECT_EQ(read.value().second, ok_start + 2);
    auto [loop, loop_start] = chain(33);
    auto failed = dns_read_name(loop, loop_start);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "DNS compressed name pointer loop");
    // Forwards pointers work too; the position after the name is after the first pointer.
    std::string forward = header(0, 0, 0) + "\xC0\x0E" + name({ "fw", "test" });
    auto ahead = dns_read_name(forward, 12);
    ASSERT_FALSE(ahead.is_error());
    // The pointer takes bytes 12 and 13 and names offset 14, where the text happens to start, so
    // the position after it is also 14.
    EXPECT_EQ(ahead.value(), std::pair(std::string("fw.test"), size_t(14)));
}

TEST(DnsMessage, RecordValues)
{
    struct Case {
        std::string answer;
        std::string shown;  // some are built with NUL bytes, so they must own their text
    };
    std::string v6_loop(15, '\0');
    v6_loop += '\x01';
    // 4, 10 and 2 bytes make the 16 of an address. The s suffix is needed on literals with zero
    // bytes, which would otherwise end at the first zero.
    std::string v6_doc = "\x20\x01\x0d\xb8" + std::string(10, '\0') + "\x00\x01"s;
    std::string v6_mapped = std::string(10, '\0') + "\xff\xff\x0a\x00\x00\x01"s;
    // The third group is the only zero one. A single zero group is written as 0 and not shortened
    // to a double colon.
    std::string v6_single_zero = "\x20\x01\x0d\xb8\x00\x00\x00\x01\x00\x01\x00\x01\x00\x01\x00\x01"s;
    // The groups are 2001, 0, 0, 1, 0, 0, 0, 1. Only one run may be shortened, and the run of
    // three wins over the run of two.
    std::string v6_two_runs = "\x20\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01"s;
    std::string v6_low = std::string(14, '\0') + "\x00\x02"s;
    // Data that does not fit its type is still shown. A five-byte address and a mail record
    // without a name come back as raw bytes, and a text string that claims 5 bytes but has 2 gives
    // those 2. Two text strings are joined with nothing between them. A type 6 record that ends
    // after its names shows 0 as its number. The type 12 row holds a pointer inside the record
    // data, which has to be resolved against the whole message.
    Case const cases[] = {
        { record(AT_QUESTION, 1, "\x0a\x00\x00\x01"s), "string:10.0.0.1" },
        { record(AT_QUESTION, 1, "\x0a\x00\x00\x01\x02"s), "bytes:\n\0\0\x01\x02"s },
        { record(AT_QUESTION, 28, v6_loop), "string:::1" },
        { record(AT_QUESTION, 28, v6_doc), "string:2001:db8::1" },
        { record(AT_QUESTION, 28, v6_mapped), "string:::ffff:10.0.0.1" },
        { record(AT_QUESTION, 28, v6_single_zero), "string:2001:db8:0:1:1:1:1:1" },
        { record(AT_QUESTION, 28, v6_two_runs), "string:2001:0:0:1::1" },
        { record(AT_QUESTION, 28, v6_low), "string:::2" },
        { record(AT_QUESTION, 5, name({ "b", "test" })), "string:b.test" },
        { record(AT_QUESTION, 12, AT_QUESTION), "string:a.test" },
        { record(AT_QUESTION, 15, u16(10) + name({ "mail", "a", "test" })),
            "map:first=10, name=10, second=mail.a.test, value=mail.a.test" },
        { record(AT_QUESTION, 15, u16(10)), "bytes:\0\n"s },
        { record(AT_QUESTION, 16, "\x02" "ab" "\x02" "cd"), "string:abcd" },
        { record(AT_QUESTION, 16, "\x05" "ab"), "string:ab" },
        { record(AT_QUESTION, 16, ""), "string:" },
        { record(AT_QUESTION, 6, name({ "ns" }) + name({ "host" }) + u32(2024) + u32(1)), "string:ns host 2024" },
        { record(AT_QUESTION, 6, name({ "ns" }) + name({ "host" })), "string:ns host 0" },
        { record(AT_QUESTION, 99, "v=1 x"), "string:v=1 x" },
        { record(AT_QUESTION, 99, ""), "string:" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(answers_text(reply({ c.answer })), c.shown) << testing::PrintToString(c.answer);
}

TEST(DnsMessage, BytesAfterTheLastRecordDoNotMatter)
{
    std::string message = reply({ record(AT_QUESTION, 1, "\x0a\x00\x00\x01"s) }) + "trailing junk";
    EXPECT_EQ(answers_text(message), "string:10.0.0.1");
    // The junk is 13 bytes long, so cutting 14 also removes the last address byte. The record is
    // then shorter than its length field says and no answer is returned.
    EXPECT_EQ(answers_text(message.substr(0, message.size() - 14)), "");
}

TEST(DnsMessage, ReadableText)
{
    std::string message = reply({ record(AT_QUESTION, 15, u16(10) + name({ "mail", "a", "test" })),
        record(AT_QUESTION, 99, "\x00\x1b\xff"s, 7) });
    // Type 99 has no name, so its number is shown, and data that is not printable appears as hex.
    // The mail record shows its preference, 10, before the name.
    EXPECT_EQ(dns_format_message(std::string_view(message)),
        "Length: " + std::to_string(message.size())
            + "\nID: 4660\nType: Answer\nFlags: RD, RA\nCounts: QD 1, AN 2, NS 0, AR 0"
              "\nQD 1: a.test. A IN\nAN 1: a.test. MX IN 300 10 mail.a.test\nAN 2: a.test. 99 IN 7 00 1B FF");

    // An empty name is one zero byte, so the message is 12 + 1 + 4 = 17 bytes, and the root is
    // shown as a dot.
    std::string root_query = header(0x0100, 1, 0) + std::string(1, '\0') + u16(1) + u16(1);
    EXPECT_EQ(dns_format_message(std::string_view(root_query)),
        "Length: 17\nID: 4660\nType: Query\nFlags: RD\nCounts: QD 1, AN 0, NS 0, AR 0\nQD 1: . A IN");
    // With no flag set the Flags line is left out altogether.
    EXPECT_EQ(dns_format_message(std::string_view(header(0, 0, 0, 0, 0, 7))),
        "Length: 12\nID: 7\nType: Query\nCounts: QD 0, AN 0, NS 0, AR 0");
    // 0x07B0 is 0400, 0200, 0100, 0080, 0020 and 0010 added up, one bit for each of the six names
    // in that order.
    EXPECT_NE(dns_format_message(std::string_view(header(0x07B0, 0, 0))).find("\nFlags: AA, TC, RD, RA, AD, CD\n"),
        std::string::npos);
    // Too short a message still gives a text with its length, so callers of this view do not have
    // to handle an error.
    EXPECT_EQ(dns_format_message(std::string_view("short")), "Length: 5\nInvalid DNS message");
}

TEST(DnsMessage, Dump)
{
    std::string heading = "HEX" + std::string(38, ' ') + "ASCII";
    EXPECT_EQ(heading.size(), 46u);
    EXPECT_EQ(dns_bit_format(""), heading);
    // 20 bytes fill one row of 16 and leave 4, so the output has a full row and a padded one.
    std::string twenty = "ABCDEFGHIJKLMNOP\x01 z~";
    // A full row has 47 characters of hex and a space before the text. The short row has 11
    // characters of hex, so 36 spaces and the one before the dot bring its text to the same
    // column. The byte 01 cannot be printed and becomes a dot, while the space stays a space.
    EXPECT_EQ(dns_bit_format(twenty),
        heading + "\n41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 ABCDEFGHIJKLMNOP\n01 20 7A 7E"
        + std::string(36, ' ') + " . z~");
}

TEST(DnsMessage, NamesAndCodes)
{
    EXPECT_EQ(dns_display_name("."), ".");
    EXPECT_EQ(dns_display_name(""), ".");
    EXPECT_EQ(dns_display_name("ns1.example.net"), "ns1.example.net.");
    // However many dots end the name, one is shown; the empty name becomes the root in the same
    // way.
    EXPECT_EQ(dns_display_name("ns1.example.net.."), "ns1.example.net.");
    // The number 255 has one name going out, but both any and the asterisk are read back as 255
    // below.
    EXPECT_EQ(dns_type_name(255), "*");
    EXPECT_EQ(dns_type_name(28), "AAAA");
    EXPECT_EQ(dns_type_name(99), "99");
    EXPECT_EQ(dns_class_name(3), "CH");
    EXPECT_EQ(dns_type_code("mx"), 15);
    EXPECT_EQ(dns_type_code("any"), 255);
    EXPECT_EQ(dns_type_code("*"), 255);
    EXPECT_EQ(dns_class_code("hs"), 4);
    EXPECT_EQ(dns_class_code("any"), 255);
    EXPECT_EQ(dns_class_code("xx"), std::nullopt);
}

TEST(DnsMessage, ReverseNames)
{
    struct Case {
        std::string_view name;
        std::optional<std::string> reverse;
    };
    // Each part is read as a decimal number and written back plainly, in reverse order. So 010 is
    // 10 and not octal 8, and a plus sign or many leading zeros are accepted. Four parts of at
    // most 255 are required; an empty part, a minus sign or a blank is refused.
    Case const cases[] = {
        { "192.0.2.1", "1.2.0.192.in-addr.arpa" },
        { "10.0.0.1", "1.0.0.10.in-addr.arpa" },
        { "010.0.0.1", "1.0.0.10.in-addr.arpa" },
        { "+1.0000000000000002.3.4", "4.3.2.1.in-addr.arpa" },
        { "10.0.0", std::nullopt },
        { "10.0.0.256", std::nullopt },
        { "10.0.0.1.", std::nullopt },
        { "10.0.0.1.5", std::nullopt },
        { "10..0.1", std::nullopt },
        { "10.0.0.-1", std::nullopt },
        { "10.0.0. 1", std::nullopt },
        { "::1", std::nullopt },
        { "a.test", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(dns_ipv4_reverse_name(c.name), c.reverse) << c.name;
}

TEST(DnsLookup, QuestionNames)
{
    struct Case {
        std::string_view name;
        std::string encoded;  // empty: refused
    };
    std::string label63(63, 'x');
    // One byte over the limit: the length 64 is 0x40, which already sets one of the two top bits
    // kept for other encodings.
    std::string label64(64, 'x');
    // Dots at the end are dropped, so three dots leave the root, a single zero byte. An empty
    // label before or between others is refused. The length byte counts bytes and not letters, so
    // a label with accented letters is longer than it looks.
    Case const cases[] = {
        { "example.com", name({ "example", "com" }) },
        { "example.com.", name({ "example", "com" }) },
        { "...", std::string(1, '\0') },
        { "Ünï.test", name({ "Ünï", "test" }) },
        { label63, name({ label63 }) },
        { label64, "" },
        { "a..b", "" },
        { ".a", "" },
    };
    for (auto const& c : cases) {
        auto encoded = encode_question_name(c.name);
        // Empty can stand for refused because even the root encodes to one byte.
        if (c.encoded.empty()) {
            ASSERT_TRUE(encoded.is_error()) << c.name;
            EXPECT_EQ(encoded.error().message(), "invalid DNS name `" + std::string(c.name) + "`");
        } else {
            ASSERT_FALSE(encoded.is_error()) << c.name;
            EXPECT_EQ(encoded.value(), c.encoded) << c.name;
        }
    }
}

TEST(DnsLookup, ResolverFile)
{
    // The comment and search lines are skipped. Leading blanks, a tab as separator and a remark
    // after the address are accepted, and the first address wins over the later one.
    EXPECT_EQ(nameserver_from_resolv_conf("# nameserver 1.1.1.1\nsearch x\n  nameserver\t10.1.2.3 # x\nnameserver 9.9.9.9"),
        "10.1.2.3");
    // A line without an address and a keyword with a capital both count as no match.
    EXPECT_EQ(nameserver_from_resolv_conf("nameserver\nNameserver 1.2.3.4\n"), std::nullopt);
    EXPECT_EQ(nameserver_from_resolv_conf("nameserver ::1"), "::1");
    EXPECT_EQ(nameserver_from_resolv_conf(""), std::nullopt);
}
