// zlib streams in and out, and the bound on what decompression may produce.
#include "address_sanitizer.h"
#include "runtime/serialization/serialization_globals.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

using namespace tanvo;
using namespace tanvo::runtime::serialization;

namespace {

// A stream of `size` zero bytes made piecewise, so the test never holds the plain data. Level 1:
// a gibibyte of it deflates and inflates several times faster than at level 6.
std::string zeros_stream(size_t size)
{
    z_stream stream {};
    EXPECT_EQ(deflateInit(&stream, 1), Z_OK);
    std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    size_t left = size;
    for (;;) {
        size_t piece = std::min(left, zeros.size());
        left -= piece;
        stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
        stream.avail_in = uInt(piece);
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int code;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            code = deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
        if (code == Z_STREAM_END)
            break;
    }
    deflateEnd(&stream);
    return out;
}

}

TEST(Compress, RoundTripsAndUsesLevelSix)
{
    for (std::string const& text : { std::string(), std::string("hello world"), std::string(300000, 'q'),
             std::string("\0\xff\x80", 3) }) {
        auto packed = compress_bytes(text);
        ASSERT_FALSE(packed.is_error());
        ASSERT_GE(packed.value().size(), 2u);
        EXPECT_EQ(packed.value().substr(0, 2), "\x78\x9c");
        auto back = decompress_bytes(packed.value());
        ASSERT_FALSE(back.is_error()) << back.error().message();
        EXPECT_EQ(back.value(), text);
    }
}

TEST(Compress, OutputBound)
{
    std::string stream = zeros_stream(5000);
    EXPECT_EQ(decompress_bytes(stream, 5000).value().size(), 5000u);
    auto over = decompress_bytes(stream, 4999);
    ASSERT_TRUE(over.is_error());
    EXPECT_EQ(over.error().message(), "decompress failed: output exceeds 1 GiB");
}

// A few bytes of input guess a small output: these outgrow the guess, by one byte and by far.
TEST(Compress, OutputPastTheFirstGuess)
{
    struct Case {
        size_t size;
        size_t limit;
    };
    for (Case c : std::initializer_list<Case> { { 255, 1000 }, { 256, 1000 }, { 257, 1000 }, { 257, 257 },
             { 258, 257 }, { 100000, MAX_DECOMPRESSED_BYTES }, { 100000, 100000 }, { 100001, 100000 } }) {
        std::string stream = zeros_stream(c.size);
        // The guess is four times the input, at least 256 bytes.
        ASSERT_LT(stream.size() * 4, c.size < 1000 ? 256u : c.size);
        auto back = decompress_bytes(stream, c.limit);
        if (c.size > c.limit) {
            ASSERT_TRUE(back.is_error()) << c.size;
            EXPECT_EQ(back.error().message(), "decompress failed: output exceeds 1 GiB");
            continue;
        }
        ASSERT_FALSE(back.is_error()) << c.size << ": " << back.error().message();
        EXPECT_EQ(back.value(), std::string(c.size, '\0'));
    }
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += std::to_string(i % 7) + "ab";
    auto packed = compress_bytes(text).value();
    ASSERT_LT(packed.size() * 4, text.size());
    EXPECT_EQ(decompress_bytes(packed).value(), text);
}

// The same failures when they lie past the first guess.
TEST(Compress, BrokenStreamsPastTheFirstGuess)
{
    std::string packed = zeros_stream(100000);
    EXPECT_EQ(decompress_bytes(packed.substr(0, packed.size() - 2)).error().message(),
        "decompress failed: unexpected end of data");
    EXPECT_EQ(decompress_bytes(packed.substr(0, packed.size() / 2)).error().message(),
        "decompress failed: unexpected end of data");
    std::string corrupt = packed;
    corrupt[corrupt.size() - 1] ^= 1;
    EXPECT_EQ(decompress_bytes(corrupt).error().message(), "decompress failed: incorrect data check");
    // Past the limit too, the stream's own fault wins where it comes before the excess.
    EXPECT_EQ(decompress_bytes(corrupt, 100000).error().message(), "decompress failed: incorrect data check");
    EXPECT_EQ(decompress_bytes(corrupt, 99999).error().message(), "decompress failed: output exceeds 1 GiB");
}

TEST(Compress, OneByteOverAGibibyteIsRefused)
{
    if (TANVO_ADDRESS_SANITIZER)
        GTEST_SKIP() << "a gibibyte through the sanitizer's checked copies takes minutes; the release build runs it";
    auto over = decompress_bytes(zeros_stream(MAX_DECOMPRESSED_BYTES + 1));
    ASSERT_TRUE(over.is_error());
    EXPECT_EQ(over.error().message(), "decompress failed: output exceeds 1 GiB");
}

TEST(Compress, BrokenStreams)
{
    auto packed = compress_bytes("hello world").value();
    EXPECT_EQ(decompress_bytes(packed.substr(0, packed.size() - 2)).error().message(),
        "decompress failed: unexpected end of data");
    EXPECT_EQ(decompress_bytes("").error().message(), "decompress failed: unexpected end of data");
    EXPECT_EQ(decompress_bytes("hello").error().message(), "decompress failed: incorrect header check");
    std::string corrupt = packed;
    corrupt[corrupt.size() - 1] ^= 1;
    EXPECT_EQ(decompress_bytes(corrupt).error().message(), "decompress failed: incorrect data check");
}
