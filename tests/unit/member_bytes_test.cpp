/*
 * Calls encoding and bytes members by name on runtime values and compares the answers in their
 * shown form, such as "integer:-2" or "bytes:6162". The fixture's chain helper carries most cases:
 * it asks whether a member applies to the current value, calls it, and feeds the answer to the
 * next name. Two name lists separate members served for every tested kind of value from those
 * served for bytes alone. The later tests call the dispatcher directly or evaluate source text, to
 * check blocks, the position members and the module switch.
 */
#include "runtime/text/member_bytes.h"

#include "runtime/state.h"
#include "value_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tanvo;
using namespace tanvo::runtime;
using namespace std::string_literals;
using namespace tanvo::testing_support;

namespace {

using testing_support::show;

// How the bytes of a text show: for members whose answer is bytes holding text.
enum AsBytesTag { AsBytes };
// Lets an expected value be written as readable text when the member returns bytes: show(S("ab"),
// AsBytes) gives "bytes:6162". The tag parameter only selects this overload.
std::string show(Value const& text, AsBytesTag) { return show(B(text.text())); }

// The test framework builds a new fixture for each test, so every test starts with its own
// Runtime.
class MemberBytes : public testing::Test {
protected:
    // Calls `name` on the receiver, then each further member on the previous answer.
    std::string chain(Value receiver, std::vector<std::string_view> names, std::vector<Value> first_args = {})
    {
        // These arguments go to the first member only; later members in the chain are called with
        // none.
        std::vector<EvaluatedArg> args;
        for (auto& value : first_args)
            args.push_back({ std::move(value), std::nullopt });
        Value current = std::move(receiver);
        for (size_t i = 0; i < names.size(); ++i) {
            // The gate is asked before every step, against the value reached so far. A member that
            // returns text can therefore make a following bytes-only member answer "not served",
            // which shows up as a mismatch rather than as a call on the wrong kind.
            if (!bytes_encoding_member_builtin_applies(current, names[i]))
                return fmt::format("not served: {}", names[i]);
            auto result = call_bytes_encoding_member_builtin(
                m_runtime, current, names[i], i == 0 ? EvaluatedArgs(args) : EvaluatedArgs());
            // An error ends the chain and becomes its result, so tables can list expected failures
            // beside ordinary answers.
            if (result.is_error())
                return "error:" + std::string(result.error().message());
            current = result.release_value();
        }
        return show(current);
    }

    Runtime m_runtime;
};

// Spellings are in the normalised lower-case form that the gate expects. Aliases are listed one by
// one because each must be recognised on its own.
constexpr std::string_view ENCODING_NAMES[] = {
    "encodehtml", "htmlencode", "decodehtml", "htmldecode", "html_decode", "encodexml", "xmlencode",
    "encodehtmltoxml", "encode_htmltoxml", "decodexml", "xmldecode", "xml_decode", "encodeurl", "urlencode",
    "encodestricturl", "encode_stricturl", "encode_strict_url", "decodeurl", "urldecode", "encodesql",
    "sqlencode", "encodesql92", "sql92encode", "unescape", "encodehex", "encode_hex", "decodehex", "decode_hex",
    "encodebase64", "encode_base64", "decodebase64", "decode_base64", "asbytes", "bytes", "encodebytes",
    "decodebytes", "bytelength", "byte_length", "byteslength", "bytes_length", "bytesize", "hash", "digest",
};

// Names accepted only when the receiver is bytes. The assignment forms "marker=" and "position="
// count as separate names.
constexpr std::string_view BYTES_NAMES[] = {
    "get", "at", "getrange", "get_range", "substring", "sub", "find", "contains", "beginswith", "startswith",
    "endswith", "split", "replace", "remove", "delete", "removeleading", "removeprefix", "removetrailing",
    "removesuffix", "trim", "padleading", "padleft", "padtrailing", "padright", "setsize", "set_size", "setrange",
    "set_range", "append", "importbytes", "import_bytes", "importstring", "import_string", "swapbytes",
    "swap_bytes", "exportbytes", "export_bytes", "exportstring", "export_string", "bestcharset", "best_charset",
    "detectcharset", "detect_charset", "encodeqp", "encode_qp", "decodeqp", "decode_qp", "encodemd5", "encode_md5",
    "crc", "eachbyte", "each_byte", "foreachbyte", "for_each_byte", "marker", "position", "marker=", "position=",
    "setposition", "set_position", "reserve", "export8", "export8bits", "export_8bits", "exportsigned8",
    "exportsigned8bits", "export_signed8bits", "export16", "export16bits", "export_16bits", "exportsigned16",
    "exportsigned16bits", "export_signed16bits", "export32", "export32bits", "export_32bits", "exportsigned32",
    "exportsigned32bits", "export_signed32bits", "export64", "export64bits", "export_64bits", "exportsigned64",
    "exportsigned64bits", "export_signed64bits", "import8", "import8bits", "import_8bits", "import16",
    "import16bits", "import_16bits", "import32", "import32bits", "import_32bits", "import64", "import64bits",
    "import_64bits",
};

}

TEST_F(MemberBytes, EncodingNamesServeEveryKindAndBytesNamesOnlyBytes)
{
    // One receiver of each kind tried: text, integer, null, array and bytes. The first list must
    // be accepted for all five.
    Value const receivers[] = { S("text"), I(1), Value::null(), Value::array(), B("b") };
    for (auto const& receiver : receivers) {
        for (auto name : ENCODING_NAMES)
            EXPECT_TRUE(bytes_encoding_member_builtin_applies(receiver, name)) << name << " on " << show(receiver);
        // Comparing with the receiver's kind checks both directions in one assertion: accepted for
        // bytes, refused for the other four.
        for (auto name : BYTES_NAMES)
            EXPECT_EQ(bytes_encoding_member_builtin_applies(receiver, name), receiver.is(ValueKind::Bytes))
                << name << " on " << show(receiver);
    }
    // The gate also refuses names outside its two lists, even for a bytes receiver.
    EXPECT_FALSE(bytes_encoding_member_builtin_applies(B("b"), "size"));
    EXPECT_FALSE(bytes_encoding_member_builtin_applies(B("b"), "Trim"));  // names arrive normalised
}

TEST_F(MemberBytes, Acceptance)
{
    // The same two bytes, ff and fe, are read high byte first as 65534 and, when signed, as 65534
    // - 65536 = -2.
    EXPECT_EQ(chain(S("fffe"), { "decodehex", "exportsigned16bits" }), "integer:-2");
    EXPECT_EQ(chain(S("fffe"), { "decodehex", "export16bits" }), "integer:65534");
    // The checksum is above the signed 32-bit maximum of 2147483647 and must still appear as a
    // positive integer.
    EXPECT_EQ(chain(S("123456789"), { "asbytes", "crc" }), "integer:3421780262");
    EXPECT_EQ(chain(S("abc"), { "decodehex" }), "error:hex decode requires an even number of digits");
    // This result is larger than a signed 64-bit integer can hold, so the shown integer must not
    // wrap to a negative number.
    EXPECT_EQ(chain(S(""), { "hash" }), "integer:14695981039346656037");
}

TEST_F(MemberBytes, EncodingMembers)
{
    struct Case {
        Value receiver;
        std::vector<std::string_view> names;
        // Given to the first name in the row only, as chain does.
        std::vector<Value> args;
        // Bytes are shown in hex, so encoders that return bytes appear encoded twice: "AB" becomes
        // the digits "4142", and those four characters show as "bytes:34313432".
        std::string result;
    };
    // An array of integers serves as a byte sequence, so 1 and 171 encode to "01ab". The two URL
    // encoders differ in the case of their hex digits, and XML encoding leaves an existing "&amp;"
    // alone instead of escaping it again. For encodehtml the first flag turns line breaks into
    // "<br />" and the second switches escaping off. The digest name is lowered before lookup,
    // which is why the error quotes "sha-256".
    Case const cases[] = {
        { S("abc"), { "encodebase64" }, {}, "bytes:59574a6a" },
        { S("abc"), { "encodebase64", "decodebase64" }, {}, "bytes:616263" },
        { S(" YWJj\n"), { "decodebase64" }, {}, "bytes:616263" },
        { S("YW!j"), { "decodebase64" }, {}, "error:base64 decode failed: invalid symbol `!` at offset 2" },
        { S("AB"), { "encodehex" }, {}, "bytes:34313432" },
        { Value::array({ I(1), I(171) }), { "encode_hex" }, {}, "bytes:30316162" },
        { S("4G"), { "decodehex" }, {}, "error:invalid hex digit `G`" },
        { S("a b/\xC3\xA9"), { "encodeurl" }, {}, "string:a%20b%2F%C3%A9" },
        { S("a b/\xC3\xA9"), { "encode_strict_url" }, {}, "string:a%20b%2f%c3%a9" },
        { S("a+b%41"), { "urldecode" }, {}, "string:a bA" },
        { S("<a href='x'>&amp;</a>"), { "encodexml" }, {}, "string:&lt;a href=&apos;x&apos;&gt;&amp;&lt;/a&gt;" },
        { S("&lt;b&gt;"), { "decodehtml" }, {}, "string:<b>" },
        { S("a<b\nc"), { "encodehtml" }, {}, "string:a&lt;b\nc" },
        { S("a<b\r\nc"), { "encodehtml" }, { Value::boolean(true) }, "string:a&lt;b<br />\nc" },
        { S("a<b"), { "encodehtml" }, { Value::boolean(false), Value::boolean(true) }, "string:a<b" },
        { S("it's"), { "encodesql92" }, {}, "string:it''s" },
        { S("a\\tb"), { "unescape" }, {}, "string:a\tb" },
        { I(12), { "asbytes" }, {}, "bytes:3132" },
        { S("\xC3\xA9"), { "bytelength" }, {}, "integer:2" },
        { Value::array({ I(72), I(105) }), { "decodebytes" }, {}, "string:Hi" },
        { S("Hi"), { "decodebytes" }, {}, "error:bytes_decode requires bytes or an array of bytes, got string" },
        { S("abc"), { "digest", "bytelength" }, {}, "integer:32" },
        { S("abc"), { "digest", "encodehex" }, { S("md5") }, show(S("900150983cd24fb0d6963f7d28e17f72"), AsBytes) },
        { S("abc"), { "digest" }, { S("SHA-256") }, "error:unsupported digest algorithm `sha-256`" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(chain(c.receiver, c.names, c.args), c.result) << show(c.receiver) << " " << c.names[0];
}

TEST_F(MemberBytes, BytesMembers)
{
    struct Case {
        // Wrapped into a bytes value before the call, so every row here passes the bytes-only part
        // of the gate.
        std::string bytes;
        std::string_view name;
        // Ranges and searches count from one while get counts from zero: substring(2, 3) of
        // "abcdef" is "bcd", find from 4 in "abcabc" answers 6, but get(0) is the first byte.
        // Reading past the end gives null.
        std::vector<Value> args;
        // Removing a prefix or suffix repeats until none is left, so "ababx" loses both "ab"
        // pairs. Setting a range overwrites and may grow the value: "XYZ" at 5 in "abcdef" gives
        // "abcdXYZ". Swapping works on pairs and leaves an odd last byte in place.
        std::string result;
    };
    // Integer exports read the high byte first and fill missing bytes with zeros on the right, so
    // a single 01 read as 32 bits is 16777216. Imports append the low bits of the number: 258
    // gives 0102, -1 gives ffff, 65536 wraps to 0000, and a missing argument counts as zero. In
    // the trim row the literal is split in two because "A" would otherwise be read as part of the
    // hex escape.
    Case const cases[] = {
        { "abc", "get", { I(0) }, "integer:97" },
        { "abc", "at", { I(9) }, "null:" },
        { "abcdef", "substring", { I(2), I(3) }, "bytes:626364" },
        { "abcabc", "find", { S("c"), I(4) }, "integer:6" },
        { "abc", "contains", { S("bc") }, "boolean:true" },
        { "abc", "startswith", { S("ab") }, "boolean:true" },
        { "a,b", "split", { S(",") }, "[bytes:61,bytes:62,]" },
        { "aaaa", "replace", { S("aa"), S("a") }, "bytes:6161" },
        { "abcdef", "delete", { I(3), I(2) }, "bytes:61626566" },
        { "abcdef", "remove", {}, "bytes:" },
        { "abcdef", "setsize", {}, "bytes:" },
        { "ab", "set_size", { I(3) }, "bytes:616200" },
        { "ababx", "removeprefix", { S("ab") }, "bytes:78" },
        { "xbb", "removesuffix", { S("b") }, "bytes:78" },
        { "\x0B" "A\x0B", "trim", {}, "bytes:0b410b" },
        { "ab", "padleft", { I(4), S("x") }, "bytes:78786162" },
        { "ab", "padright", { I(3) }, "bytes:616220" },
        { "abcdef", "setrange", { S("XYZ"), I(5) }, "bytes:6162636458595a" },
        { "a", "importstring", { S("b"), S("c") }, "bytes:616263" },
        { "\x01\x02\x03", "swapbytes", {}, "bytes:020103" },
        { "abc", "exportbytes", { I(2) }, "bytes:6162" },
        { "a\xFF", "exportstring", {}, "string:a\xEF\xBF\xBD" },
        { "\xC3\xA9", "bestcharset", { S("Latin-1") }, "string:UTF-8" },
        { "abc", "detectcharset", {},
            "[[string:US-ASCII,string:,integer:100,],[string:UTF-8,string:,integer:90,],]" },
        { "\xE9", "detect_charset", {}, "[[string:ISO-8859-1,string:,integer:10,],]" },
        { "=\xE9", "encodeqp", {}, "bytes:3d33443d4539" },
        { "=3D", "decode_qp", {}, "bytes:3d" },
        { "", "encodemd5", {}, show(S("d41d8cd98f00b204e9800998ecf8427e"), AsBytes) },
        { "\x01\xFF", "eachbyte", {}, "[integer:1,integer:255,]" },
        { "\x01\xFF", "foreachbyte", {}, "[integer:1,integer:255,]" },
        { "abc", "position", {}, "integer:0" },
        { "abc", "setposition", { I(2) }, "bytes:616263" },
        { "abc", "reserve", { I(100) }, "bytes:616263" },
        { "\x01", "export32bits", {}, "integer:16777216" },
        { "", "export64", {}, "integer:0" },
        { "\x80", "exportsigned8", {}, "integer:-128" },
        { "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "export_signed64bits", {}, "integer:-1" },
        { "", "import16bits", { I(258) }, "bytes:0102" },
        { "", "import16", { I(-1) }, "bytes:ffff" },
        { "", "import_16bits", { I(65536) }, "bytes:0000" },
        { "", "import16bits", {}, "bytes:0000" },
        { "x", "import8", { I(-2) }, "bytes:78fe" },
        { "", "import64bits", { I(1) }, "bytes:0000000000000001" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(chain(B(c.bytes), { c.name }, c.args), c.result) << c.name;
}

// Setting a position returns the bytes but stores nothing in them: asking that returned value for
// its position still gives 0, although 2 was passed.
TEST_F(MemberBytes, PositionStaysZeroAfterSetPosition)
{
    Value receiver = B("abc");
    std::vector<EvaluatedArg> args { { I(2), std::nullopt } };
    auto set = call_bytes_encoding_member_builtin(m_runtime, receiver, "setposition", args);
    ASSERT_FALSE(set.is_error());
    auto position = call_bytes_encoding_member_builtin(m_runtime, set.value(), "position", {});
    ASSERT_FALSE(position.is_error());
    EXPECT_EQ(show(position.value()), "integer:0");
}

TEST_F(MemberBytes, ForEachByteRunsTheBlockPerByte)
{
    // Evaluating a bare block yields a Capture without running it; the member then runs it once
    // per byte with the byte as #1. The answers are gathered in order, so 1, 2 and 3 become 2, 4
    // and 6.
    auto block = m_runtime.eval_source("{ return #1 * 2 }");
    ASSERT_FALSE(block.is_error()) << block.error().message();
    ASSERT_TRUE(block.value().is(ValueKind::Capture)) << show(block.value());
    std::vector<EvaluatedArg> args { { block.value(), std::nullopt } };
    auto doubled = call_bytes_encoding_member_builtin(m_runtime, B("\x01\x02\x03"), "foreachbyte", args);
    ASSERT_FALSE(doubled.is_error()) << doubled.error().message();
    EXPECT_EQ(show(doubled.value()), "[integer:2,integer:4,integer:6,]");
    // The block's return stays inside it: nothing is left pending for the caller.
    EXPECT_FALSE(m_runtime.pending_return.has_value());

    // The first byte computes 1 / (1 - 2) without trouble, and the second divides by zero. The
    // error must come out of the member call itself, in place of a partly filled array.
    auto failing = m_runtime.eval_source("{ 1 / (#1 - 2) }");
    ASSERT_FALSE(failing.is_error());
    std::vector<EvaluatedArg> failing_args { { failing.value(), std::nullopt } };
    auto failed = call_bytes_encoding_member_builtin(m_runtime, B("\x01\x02\x03"), "for_each_byte", failing_args);
    ASSERT_TRUE(failed.is_error());
    EXPECT_NE(failed.error().message().find("divide by zero"), std::string_view::npos) << failed.error().message();
}

TEST(MemberBytesGate, CryptoNamesNeedTheCryptoModule)
{
    // The list given here names the modules to switch off, as the expected message confirms.
    Runtime runtime(RuntimeModuleSet::from_list("crypto"));
    auto refused = runtime.eval_source("'AB'->EncodeHex");
    ASSERT_TRUE(refused.is_error());
    // The message quotes the member as the source spelled it, not in its normalised lower-case
    // form.
    EXPECT_EQ(refused.error().message(), "runtime module `crypto` is disabled; `EncodeHex` is unavailable");
    // URL encoding does not depend on the crypto module, so it still works in the same runtime;
    // switching the module off must not disable the whole family of encoding members.
    auto served = runtime.eval_source("'AB'->encodeurl");
    ASSERT_FALSE(served.is_error()) << served.error().message();
    EXPECT_EQ(show(served.value()), "string:AB");
}
