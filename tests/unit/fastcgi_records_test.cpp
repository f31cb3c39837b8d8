// FastCGI records as bytes: headers and padding written, name-value pairs both ways, and whole
// records read back from a stream that arrives in pieces of any size.
#include "service/fastcgi_records.h"
#include "service/request_text.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace tanvo;
using namespace tanvo::service;

namespace {

using tanvo::service::testing_support::TrickleReader;

// Takes ints so that values above 127 can be listed without narrowing errors; the cast keeps the
// low eight bits. Going through push_back rather than a C string keeps zero bytes, which nearly
// every expected header holds.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(char(v));
    return out;
}

// One case for the writer: length is how many 'x' bytes of content are sent, and header is spelled
// out by hand so that it doesn't depend on the code under test.
struct WrittenRecord {
    FastCgiType type;
    uint16_t id;
    size_t length;
    std::string header;  // the 8 bytes expected
};

TEST(FastCgiRecords, HeaderAndPaddingOfWrittenRecords)
{
    // Header bytes are version, type, id high and low, content length high and low, padding,
    // reserved. Padding rounds the content up to a multiple of 8: 31 needs 1, 48 needs 0, 9 needs
    // 7, and 4465 (0x1171) is 558 * 8 + 1, so it needs 7. Id 0x0102 shows that the high byte goes
    // first.
    WrittenRecord const cases[] = {
        { FastCgiType::Stdout, 1, 0, bytes({ 1, 6, 0, 1, 0, 0, 0, 0 }) },
        { FastCgiType::Stderr, 1, 31, bytes({ 1, 7, 0, 1, 0, 31, 1, 0 }) },
        { FastCgiType::Stderr, 0x0102, 48, bytes({ 1, 7, 1, 2, 0, 48, 0, 0 }) },
        { FastCgiType::Stdout, 0xffff, 65535, bytes({ 1, 6, 0xff, 0xff, 0xff, 0xff, 1, 0 }) },
        { FastCgiType::Stdout, 7, 4465, bytes({ 1, 6, 0, 7, 0x11, 0x71, 7, 0 }) },
        { FastCgiType::GetValuesResult, 0, 9, bytes({ 1, 10, 0, 0, 0, 9, 7, 0 }) },
    };
    for (auto const& c : cases) {
        std::string content(c.length, 'x');
        // The text already in out must survive, and its 6 bytes must not count towards the
        // padding; otherwise the size check below, made after they are erased, would fail.
        std::string out = "before";
        append_fastcgi_record(out, c.type, c.id, content);
        ASSERT_EQ(out.substr(0, 6), "before");
        out.erase(0, 6);
        SCOPED_TRACE(c.length);
        EXPECT_EQ(out.substr(0, 8), c.header);
        EXPECT_EQ(out.size() % 8, 0u);
        EXPECT_EQ(out.substr(8, c.length), content);
        // Everything after the content is padding and must be zero bytes, not leftovers of some
        // buffer.
        EXPECT_EQ(out.substr(8 + c.length), std::string(out.size() - 8 - c.length, '\0'));
        // The header just written is parsed again, so writer and parser are held to the same byte
        // order as well as to the literal bytes.
        auto header = parse_fastcgi_header(out);
        EXPECT_EQ(header.type, uint8_t(c.type));
        EXPECT_EQ(header.request_id, c.id);
        EXPECT_EQ(header.content_length, c.length);
    }
}

TEST(FastCgiRecords, LongOutputIsSplitAtTheLargestContent)
{
    // The length field has 16 bits, so one record holds at most 65535 bytes and 70000 must become
    // 65535 + 4465.
    std::string body(70000, 'b');
    std::string out;
    append_fastcgi_stream(out, FastCgiType::Stdout, 1, body);
    // The first record takes 8 + 65535 + 1 = 65544 bytes, which is why the second header is looked
    // for at offset 65544.
    ASSERT_EQ(out.size(), 8 + 65535 + 1 + 8 + 4465 + 7);
    EXPECT_EQ(out.substr(0, 8), bytes({ 1, 6, 0, 1, 0xff, 0xff, 1, 0 }));
    EXPECT_EQ(out.substr(65544, 8), bytes({ 1, 6, 0, 1, 0x11, 0x71, 7, 0 }));
    // An empty body writes no record at all. In FastCGI an empty record ends a stream, so a caller
    // who wants that end has to write it with append_fastcgi_record, as the zero-length Stdout
    // case above does.
    std::string empty;
    append_fastcgi_stream(empty, FastCgiType::Stdout, 1, "");
    EXPECT_EQ(empty, "");
}

TEST(FastCgiRecords, EndRequestBody)
{
    std::string out;
    append_fastcgi_end_request(out, 3, 0x01020304, FASTCGI_CANT_MPX_CONN);
    // The body is always 8 bytes, so no padding follows: four bytes of application status with the
    // highest first, one byte of protocol status, then three reserved zeros.
    EXPECT_EQ(out, bytes({ 1, 3, 0, 3, 0, 8, 0, 0, 1, 2, 3, 4, 1, 0, 0, 0 }));
}

TEST(FastCgiRecords, LengthsBothWays)
{
    struct Case {
        uint32_t length;
        std::string encoded;
    };
    // Lengths up to 127 take one byte. From 128 on they take four, highest first, with the top bit
    // of the first byte set as the mark: 200 becomes 80 00 00 c8. That leaves 31 bits, so
    // 0x7fffffff is the largest length that can be written.
    Case const cases[] = {
        { 0, bytes({ 0 }) },
        { 127, bytes({ 0x7f }) },
        { 128, bytes({ 0x80, 0, 0, 0x80 }) },
        { 200, bytes({ 0x80, 0, 0, 0xc8 }) },
        { 0x7fffffff, bytes({ 0xff, 0xff, 0xff, 0xff }) },
    };
    for (auto const& c : cases) {
        std::string out;
        append_fastcgi_length(out, c.length);
        EXPECT_EQ(out, c.encoded) << c.length;
        // The z on either side makes the decoder start at a position other than 0 and stop right
        // behind the length: for 128, position goes from 1 to 5.
        std::string framed = "z" + out + "z";
        size_t position = 1;
        auto decoded = decode_fastcgi_length(framed, position);
        ASSERT_FALSE(decoded.is_error());
        EXPECT_EQ(decoded.value(), c.length);
        EXPECT_EQ(position, 1 + c.encoded.size());
    }
    size_t position = 0;
    // 0x80 announces a four-byte length but only three bytes exist, so the decoder must report an
    // error instead of reading past the end.
    auto short_length = decode_fastcgi_length(bytes({ 0x80, 0, 1 }), position);
    ASSERT_TRUE(short_length.is_error());
    EXPECT_EQ(short_length.error().text(), "malformed FastCGI name/value length");
}

TEST(FastCgiRecords, NameValuePairs)
{
    // 200 bytes force the four-byte length for this value while its name keeps the one-byte form,
    // so both forms meet in one pair.
    std::string long_value(200, 'v');
    std::string encoded;
    append_fastcgi_name_value(encoded, "SCRIPT_NAME", "/a.rorar");
    append_fastcgi_name_value(encoded, "LONG", long_value);
    append_fastcgi_name_value(encoded, "EMPTY", "");
    append_fastcgi_name_value(encoded, "SCRIPT_NAME", "/b.rorar");
    auto decoded = decode_fastcgi_name_values(encoded);
    ASSERT_FALSE(decoded.is_error()) << decoded.error().text();
    // SCRIPT_NAME was sent twice, and the later value replaces the earlier one.
    TextMap expected { { "EMPTY", "" }, { "LONG", long_value }, { "SCRIPT_NAME", "/b.rorar" } };
    EXPECT_EQ(decoded.value(), expected);
}

// Requests served one after another on one thread, each decoded over the parameters the last
// one left, must give what a fresh decode of the same bytes gives: no name or value of an earlier
// request, nor a variable the server added to it, may stay.
TEST(FastCgiRecords, ParamsDecodedOverTheLastRequestsAreTheirOwn)
{
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    std::string long_value(300, 'L');
    struct Step {
        char const* what;
        Pairs pairs;
        size_t split;  // pairs in the first PARAMS record; the rest in a second
    };
    // The order of the steps matters, because each one is decoded after the maps of the step
    // before were given back. C, for example, shrinks from 300 bytes to one and then disappears,
    // so both stale bytes and stale names would show.
    Step const steps[] = {
        { "first", { { "B", "b1" }, { "A", "a1" }, { "C", long_value } }, 3 },
        { "same names, other lengths", { { "B", "" }, { "A", long_value }, { "C", "c" } }, 1 },
        { "the last name left out", { { "B", "b3" }, { "A", "a3" } }, 2 },
        { "a name added", { { "B", "b4" }, { "A", "a4" }, { "D", "d4" } }, 2 },
        { "a middle name left out", { { "B", "b5" }, { "D", "d5" } }, 2 },
        { "names in another order", { { "D", "d6" }, { "B", "b6" } }, 0 },
        { "a name twice", { { "D", "d7" }, { "B", "b7" }, { "D", "d7 again" } }, 3 },
        { "after a name twice", { { "D", "d8" }, { "B", "b8" } }, 2 },
        { "the added variable sent", { { "D", "d9" }, { "B", "b9" }, { "ADDED", "sent" } }, 3 },
        { "invalid UTF-8", { { "D", "\xff" }, { "B\xfe", "b10" }, { "ADDED", "sent" } }, 3 },
        { "the same again", { { "D", "d11" }, { "B\xfe", "b11" }, { "ADDED", "x" } }, 1 },
        { "nothing", {}, 0 },
        { "after nothing", { { "A", "a13" } }, 1 },
    };
    // Encodes the pairs from index from up to but not including to, so the same helper builds the
    // whole content and either part of it; equal bounds give empty content.
    auto encode = [](Pairs const& pairs, size_t from, size_t to) {
        std::string content;
        for (size_t i = from; i < to; ++i)
            append_fastcgi_name_value(content, pairs[i].first, pairs[i].second);
        return content;
    };
    for (auto const& step : steps) {
        SCOPED_TRACE(step.what);
        std::string whole = encode(step.pairs, 0, step.pairs.size());
        // The reference comes from the plain decoder on the unsplit bytes, which has no earlier
        // request to build on.
        auto expected = decode_fastcgi_name_values(whole);
        ASSERT_FALSE(expected.is_error());
        // The map and the decoder are new in each pass, so whatever carries over from one step to
        // the next does so through the lend and keep_request_maps calls at the end of the loop.
        TextMap params;
        FastCgiParamsDecoder decoder;
        size_t split = std::min(step.split, step.pairs.size());
        // The contents are decoded in sending order into the same map. A split of 0 makes the
        // first one empty, and a split equal to the pair count makes the second one empty; neither
        // may count as an error.
        ASSERT_FALSE(decoder.decode(encode(step.pairs, 0, split), params).is_error());
        ASSERT_FALSE(decoder.decode(encode(step.pairs, split, step.pairs.size()), params).is_error());
        // Must come after the last content and before the map is read: only with all names seen
        // can it be known which names of an earlier request were not sent again.
        decoder.finish(params);
        EXPECT_EQ(params, expected.value());
        // As the server does: the parameters become the variables, which gain names of its own,
        // and the served request gives its maps back.
        decoder.lend(params);
        RequestContext served;
        served.server_vars = std::move(params);
        // try_emplace leaves a value that was sent alone, so ADDED stays "sent" where the step
        // holds it. AAA is sent by no step and must therefore be gone after every decode.
        served.server_vars.try_emplace("ADDED", "by the server");
        served.server_vars.try_emplace("AAA", "by the server");
        served.headers.emplace("host", "h");
        keep_request_maps(served);
    }
}

TEST(FastCgiRecords, NameValueFailuresAndRepairs)
{
    struct Case {
        char const* what;
        std::string content;
        // An empty map and nothing are different outcomes: empty content is a success with no
        // pairs.
        std::optional<TextMap> pairs;  // nothing: the error below
        char const* error;
    };
    // Lengths count the raw bytes, before any repair: the value of length 2 is ff 78, and ff turns
    // into the three bytes of U+FFFD. In the case near the limit, 8 + 2 * 0x7fffffff would wrap to
    // 6 in 32 bits and seem to fit into the 9 bytes. A broken second pair fails the whole decode,
    // though the first pair was good.
    Case const cases[] = {
        { "empty content", "", TextMap {}, "" },
        { "invalid UTF-8 replaced", bytes({ 1, 2, 'N', 0xff, 'x' }), TextMap { { "N", "\xEF\xBF\xBDx" } }, "" },
        { "value past the end", bytes({ 1, 5, 'N', 'a', 'b' }), std::nullopt, "malformed FastCGI name/value params" },
        { "name past the end", bytes({ 3, 0, 'N' }), std::nullopt, "malformed FastCGI name/value params" },
        { "four-byte length cut", bytes({ 1, 0x80, 0 }), std::nullopt, "malformed FastCGI name/value length" },
        { "value length missing", bytes({ 1 }), std::nullopt, "malformed FastCGI name/value length" },
        { "lengths near the limit do not wrap", bytes({ 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 'a' }),
            std::nullopt, "malformed FastCGI name/value params" },
        { "second pair broken", bytes({ 1, 1, 'a', 'b', 2, 9, 'c' }), std::nullopt,
            "malformed FastCGI name/value params" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto decoded = decode_fastcgi_name_values(c.content);
        if (c.pairs) {
            ASSERT_FALSE(decoded.is_error()) << decoded.error().text();
            EXPECT_EQ(decoded.value(), *c.pairs);
        } else {
            ASSERT_TRUE(decoded.is_error());
            EXPECT_EQ(decoded.error().text(), c.error);
        }
    }
}

// What a reader made of a stream: "type/id/content" per record, then "end" or "error: ...".
std::vector<std::string> read_all_records(std::string stream, size_t piece)
{
    TrickleReader source(stream, piece);
    FastCgiRecordReader reader(source);
    std::vector<std::string> seen;
    while (true) {
        auto next = reader.next();
        if (next.is_error()) {
            seen.push_back("error: " + next.error().text());
            return seen;
        }
        // No record and no error means that the stream ended exactly between two records; an end
        // anywhere else takes the error branch above.
        if (!next.value()) {
            seen.push_back("end");
            return seen;
        }
        auto const& record = *next.value();
        std::string content(record.content);
        // Long content is cut down to its size and first byte to keep failure messages readable,
        // so for such records only those two are compared.
        if (content.size() > 16)
            content = std::to_string(content.size()) + " bytes of " + content.substr(0, 1);
        seen.push_back(std::to_string(record.header.type) + "/" + std::to_string(record.header.request_id) + "/"
            + content);
    }
}

// Builds a record by hand to get what the writer doesn't produce: other versions, any padding up
// to 255, padding that isn't zero and a reserved byte that isn't zero. The reader has to accept
// the last three.
std::string raw_record(int version, int type, int id, std::string_view content, int padding)
{
    std::string out = bytes({ version, type, id >> 8, id & 0xff, int(content.size() >> 8), int(content.size() & 0xff),
        padding, 0x5a });
    out.append(content);
    out.append(size_t(padding), '\x77');
    return out;
}

TEST(FastCgiRecords, ReaderHandsOutWholeRecords)
{
    std::string big_a(65535, 'a');
    std::string big_b(65535, 'b');
    struct Case {
        char const* what;
        std::string stream;
        std::vector<std::string> seen;
    };
    // The cuts are counted from the 8-byte header: 5 bytes end inside it, 11 leave 3 of the 6
    // content bytes, and 15 leave the content whole but one padding byte short. Even that last
    // record is not handed out. The large records change letter so that bytes kept from the one
    // before would be noticed.
    Case const cases[] = {
        { "nothing at all", "", { "end" } },
        { "one record, padding skipped whatever it holds",
            raw_record(1, 4, 1, "abc", 5) + raw_record(1, 5, 1, "", 0), { "4/1/abc", "5/1/", "end" } },
        { "padding longer than needed", raw_record(1, 8, 9, "", 255) + raw_record(1, 11, 258, "q", 0),
            { "8/9/", "11/258/q", "end" } },
        { "largest records back to back",
            raw_record(1, 5, 1, big_a, 255) + raw_record(1, 5, 1, big_b, 255) + raw_record(1, 5, 1, big_a, 0),
            { "5/1/65535 bytes of a", "5/1/65535 bytes of b", "5/1/65535 bytes of a", "end" } },
        { "version 2", raw_record(1, 1, 1, "12345678", 0) + raw_record(2, 1, 1, "", 0),
            { "1/1/12345678", "error: unsupported FastCGI version" } },
        { "version 0", raw_record(0, 1, 1, "", 0), { "error: unsupported FastCGI version" } },
        { "end inside a header", raw_record(1, 4, 1, "", 0).substr(0, 5),
            { "error: FastCGI connection closed inside a record header" } },
        { "end inside the content", raw_record(1, 4, 1, "abcdef", 2).substr(0, 11),
            { "error: FastCGI connection closed inside a record" } },
        { "end inside the padding", raw_record(1, 4, 1, "abcdef", 2).substr(0, 15),
            { "error: FastCGI connection closed inside a record" } },
    };
    for (auto const& c : cases) {
        // Pieces of 7 bytes cut the 8-byte headers at a shifting place, and 1 << 20 is larger than
        // any stream here, so several records can arrive together.
        for (size_t piece : { size_t(1), size_t(7), size_t(8192), size_t(1) << 20 }) {
            // Only the case with the largest records is over this limit; its stream of about
            // 197000 bytes would otherwise be read byte by byte.
            if (piece == 1 && c.stream.size() > 100000)
                continue;
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(read_all_records(c.stream, piece), c.seen);
        }
    }
}

TEST(FastCgiRecords, WrittenRecordsReadBack)
{
    std::string stream;
    std::string params;
    append_fastcgi_name_value(params, "M", "GET");
    append_fastcgi_record(stream, FastCgiType::Params, 5, params);
    append_fastcgi_stream(stream, FastCgiType::Stdin, 5, std::string(70000, 's'));
    append_fastcgi_end_request(stream, 5, 0, FASTCGI_REQUEST_COMPLETE);
    // The params take 6 bytes, below the 16 at which read_all_records shortens content, so they
    // are compared in full. No empty Stdin record appears, because append_fastcgi_stream doesn't
    // write one.
    std::vector<std::string> expected { "4/5/" + params, "5/5/65535 bytes of s", "5/5/4465 bytes of s",
        "3/5/" + bytes({ 0, 0, 0, 0, 0, 0, 0, 0 }), "end" };
    EXPECT_EQ(read_all_records(stream, 4096), expected);
}

}
