// zlib streams in and out, and the bound on what decompression may produce.
#include "address_sanitizer.h"
#include "runtime/serialization/serialization_globals.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

using namespace tanvo;
using namespace tanvo::runtime::serialization;

namespace {

// A stream of `size` zero bytes made piecewise, so the test never holds the plain data.
std::string zeros_stream(size_t size)
{
    z_stream stream {};
    EXPECT_EQ(deflateInit(&stream, 6), Z_OK);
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
