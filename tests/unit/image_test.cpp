// Images: format names, the command splitter, every codec on every layout, the BMP variants,
// the pixel limit in each decoder, and the geometry of the transforms.
#include "runtime/media/image.h"
#include "runtime/media/image_raster.h"
#include "runtime/state.h"
#include "value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tanvo::media {

namespace {

// A raster whose every sample differs from its neighbours, in the layout's own sample type.
Raster gradient(uint32_t width, uint32_t height, Layout layout)
{
    Raster r(width, height, layout);
    unsigned channels = layout_channels(layout);
    size_t count = size_t(width) * height * channels;
    for (size_t i = 0; i < count; ++i) {
        // v stays below 251, so 16-bit samples reach at most 250 * 257 + 3 = 64253 and floats stay
        // below 1. The + 3 matters: v * 257 has two equal bytes, which would hide swapped byte
        // order, while v = 1 now gives 0x0104.
        unsigned v = unsigned((i * 37 + i / channels * 11) % 251);
        switch (layout_sample_bytes(layout)) {
        case 1: r.data[i] = uint8_t(v); break;
        case 2: reinterpret_cast<uint16_t*>(r.data.data())[i] = uint16_t(v * 257 + 3); break;
        default: reinterpret_cast<float*>(r.data.data())[i] = float(v) / 251.0f; break;
        }
    }
    return r;
}

// Low byte first, as BMP and GIF store numbers. The two-character list keeps zero bytes, which a C
// string would end on.
std::string le16(unsigned v) { return { char(v & 0xff), char(v >> 8 & 0xff) }; }
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }

// A BMP with a 40-byte header (or another size), then extra bytes (masks, palette), then pixels.
std::string bmp(int32_t width, int32_t height, unsigned bpp, unsigned compression, std::string const& extra,
    std::string const& pixels, unsigned colours = 0)
{
    // These fields add up to the 40 bytes that the first one declares. A negative height passes
    // through the cast as two's complement, which is how BMP marks rows stored from the top. Width
    // and height aren't checked against the pixels, so a test can build a header that claims more
    // than the file holds.
    std::string info = le32(40) + le32(uint32_t(width)) + le32(uint32_t(height)) + le16(1) + le16(bpp)
        + le32(compression) + le32(uint32_t(pixels.size())) + le32(2835) + le32(2835) + le32(colours) + le32(0);
    // Pixels start after the 14-byte file header, the info header and the extra bytes: with an
    // 8-byte palette that is 62.
    uint32_t offset = uint32_t(14 + info.size() + extra.size());
    return "BM" + le32(uint32_t(offset + pixels.size())) + le32(0) + le32(offset) + info + extra + pixels;
}

// Reduces a pixel of any layout to eight hex digits in the order red, green, blue, alpha, so
// rasters of different layouts can be compared and a failure is readable.
std::string hex(Raster const& r, uint32_t x, uint32_t y)
{
    auto p = pixel_rgba8(r, x, y);
    char text[16];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", p.r, p.g, p.b, p.a);
    return text;
}

// Sets the pixel limit for the whole process until the end of the scope. It must be a named local,
// since a temporary would be gone at once. The destructor removes the variable and does not bring
// back an earlier value.
struct Limit {
    explicit Limit(char const* value) { ::setenv("TANVO_MAX_IMAGE_PIXELS", value, 1); }
    ~Limit() { ::unsetenv("TANVO_MAX_IMAGE_PIXELS"); }
};

}

TEST(ImageFormats, NamesAndExtensions)
{
    struct Case {
        std::string_view name;
        std::optional<ImageFormat> format;
    };
    // Case, surrounding blanks and leading dots are ignored, but the rest must match as a whole:
    // "p ng" and "jpegjpeg" are no format.
    Case const cases[] = {
        { ".JPEG", ImageFormat::Jpeg }, { " jpg ", ImageFormat::Jpeg }, { "Jpeg", ImageFormat::Jpeg },
        { "jfif", ImageFormat::Jpeg }, { "..png", ImageFormat::Png }, { "APNG", ImageFormat::Png },
        { "tif", ImageFormat::Tiff }, { "TIFF", ImageFormat::Tiff }, { "gif", ImageFormat::Gif },
        { "bmp", ImageFormat::Bmp }, { "webp", ImageFormat::WebP }, { "ppm", ImageFormat::Pnm },
        { "exr", ImageFormat::OpenExr }, { "ff", ImageFormat::Farbfeld }, { "photo", std::nullopt },
        { "", std::nullopt }, { "jpegjpeg", std::nullopt }, { "p ng", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_from_name(c.name), c.format) << c.name;
    EXPECT_EQ(format_name(ImageFormat::Jpeg), "JPEG");
    // A format without a name of its own gets this general word.
    EXPECT_EQ(format_name(ImageFormat::Qoi), "IMAGE");
    EXPECT_EQ(format_from_extension("JPG"), std::nullopt);  // callers fold the case
}

TEST(ImageFormats, SignaturePicksTheFormat)
{
    struct Case {
        std::string bytes;
        std::optional<ImageFormat> format;
    };
    // Signatures with a zero byte are built with an explicit length, because the string would
    // otherwise end there. GIF88a is refused, so the version digits count as part of the
    // signature.
    Case const cases[] = {
        { "\x89PNG\r\n\x1a\nrest", ImageFormat::Png }, { "\xff\xd8\xff\xe0", ImageFormat::Jpeg },
        { "GIF89a", ImageFormat::Gif }, { "GIF87a", ImageFormat::Gif }, { "GIF88a", std::nullopt },
        { std::string("II*\0", 4), ImageFormat::Tiff }, { std::string("MM\0*", 4), ImageFormat::Tiff },
        { "BMxx", ImageFormat::Bmp }, { "RIFF0000WEBP", ImageFormat::WebP }, { "P6 1 1 255", ImageFormat::Pnm },
        { "", std::nullopt }, { "hello", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(detect_format(c.bytes), c.format) << c.bytes;
    auto unknown = decode_image("hello");
    ASSERT_TRUE(unknown.is_error());
    // WebP is recognised by its signature but can't be decoded, so the error names the format,
    // unlike bytes that match nothing.
    auto webp = decode_image("RIFF0000WEBPVP8 ");
    ASSERT_TRUE(webp.is_error());
    EXPECT_EQ(webp.release_error().message(), "the image format WebP is not supported");
}

TEST(ImageCommands, SplitsWords)
{
    struct Case {
        std::string_view text;
        std::optional<std::vector<std::string>> words;
    };
    using W = std::vector<std::string>;
    // Quotes join with the text around them, so a"b c"d is one word. A backslash works inside
    // single quotes too, and stays in the word when nothing follows it. Empty quotes add no word,
    // which gives an empty list, whereas an unclosed quote gives no list. The em space literal is
    // split in two because the b would otherwise be read as part of the hex escape.
    Case const cases[] = {
        { "mogrify -resize 50%", W { "mogrify", "-resize", "50%" } },
        { "  a\t\tb\n", W { "a", "b" } },
        { "a\"b c\"d", W { "ab cd" } },
        { "a\\ b", W { "a b" } },
        { "'it\\'s'", W { "it's" } },
        { "\"a'b\" 'c\"d'", W { "a'b", "c\"d" } },
        { "x\\", W { "x\\" } },
        { "\"\"", W {} },
        { "'' b", W { "b" } },
        { "a\xe2\x80\x83" "b", W { "a", "b" } },  // an em space ends a word
        { "\xc3\xa9t\xc3\xa9", W { "\xc3\xa9t\xc3\xa9" } },
        { "\\\"quoted\\\"", W { "\"quoted\"" } },
        { "a 'b", std::nullopt },
        { "\"", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(runtime::image_media::split_command_words(c.text), c.words) << c.text;
}

TEST(ImageCodecs, LosslessFormatsKeepEverySample)
{
    struct Case {
        ImageFormat format;
        Layout layout;
        Layout decoded;
    };
    using enum Layout;
    Case const cases[] = {
        { ImageFormat::Png, Gray8, Gray8 }, { ImageFormat::Png, GrayA8, GrayA8 }, { ImageFormat::Png, Rgb8, Rgb8 },
        { ImageFormat::Png, Rgba8, Rgba8 }, { ImageFormat::Png, Gray16, Gray16 }, { ImageFormat::Png, GrayA16, GrayA16 },
        { ImageFormat::Png, Rgb16, Rgb16 }, { ImageFormat::Png, Rgba16, Rgba16 },
        { ImageFormat::Tiff, Gray8, Gray8 }, { ImageFormat::Tiff, GrayA8, GrayA8 }, { ImageFormat::Tiff, Rgb8, Rgb8 },
        { ImageFormat::Tiff, Rgba8, Rgba8 }, { ImageFormat::Tiff, Gray16, Gray16 }, { ImageFormat::Tiff, Rgba16, Rgba16 },
        { ImageFormat::Tiff, Rgb32F, Rgb32F }, { ImageFormat::Tiff, Rgba32F, Rgba32F },
        { ImageFormat::Bmp, Rgb8, Rgb8 }, { ImageFormat::Bmp, Rgba8, Rgba8 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << format_name(c.format) << " layout " << int(c.layout));
        // An odd width makes BMP rows need padding: 7 pixels of 3 bytes are 21, stored as 24. A
        // decoder that forgot this would shift the rows after the first.
        Raster source = gradient(7, 5, c.layout);
        auto encoded = encode_image(source, c.format);
        ASSERT_FALSE(encoded.is_error()) << encoded.release_error().message();
        ImageFormat detected {};
        auto decoded = decode_image(encoded.value(), &detected);
        ASSERT_FALSE(decoded.is_error()) << decoded.release_error().message();
        EXPECT_EQ(detected, c.format);
        EXPECT_EQ(decoded.value().layout, c.decoded);
        EXPECT_EQ(decoded.value().width, 7u);
        EXPECT_EQ(decoded.value().height, 5u);
        // Compares raw bytes, so wrong byte order, channel order or row order in either direction
        // shows up, even where the picture would look about right.
        EXPECT_EQ(decoded.value().data, source.data);
    }
}

TEST(ImageCodecs, AdaptedLayoutsKeepTheirColours)
{
    // Layouts a format cannot hold are converted: float to 16-bit PNG, grey to RGB BMP, any to RGBA GIF.
    struct Case {
        ImageFormat format;
        Layout layout;
        Layout decoded;
    };
    using enum Layout;
    Case const cases[] = {
        { ImageFormat::Png, Rgb32F, Rgb16 }, { ImageFormat::Png, Rgba32F, Rgba16 }, { ImageFormat::Bmp, Gray8, Rgb8 },
        { ImageFormat::Bmp, Rgba16, Rgba8 }, { ImageFormat::Gif, Rgb8, Rgba8 }, { ImageFormat::Gif, Gray16, Rgba8 },
        { ImageFormat::Tiff, GrayA16, GrayA16 }, { ImageFormat::Tiff, Rgb16, Rgb16 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << format_name(c.format) << " layout " << int(c.layout));
        // 24 pixels have at most 24 colours, which fit a GIF palette of 256, so exact equality can
        // be asked for here.
        Raster source = gradient(6, 4, c.layout);
        auto decoded = decode_image(encode_image(source, c.format).release_value());
        ASSERT_FALSE(decoded.is_error()) << decoded.release_error().message();
        EXPECT_EQ(decoded.value().layout, c.decoded);
        for (uint32_t y = 0; y < 4; ++y) {
            // The raw data can't be compared because the layouts may differ, so both sides are
            // reduced to 8-bit RGBA first.
            for (uint32_t x = 0; x < 6; ++x)
                EXPECT_EQ(hex(decoded.value(), x, y), hex(source, x, y)) << x << "," << y;
        }
    }
}

TEST(ImageCodecs, LossyAndPalettedFormatsStayClose)
{
    // The ramps stay within a byte: red reaches 63 * 4 = 252, green 47 * 5 = 235, and blue runs
    // from 81 to 191. Without a wrap there are no sharp jumps, which JPEG would blur.
    Raster smooth(64, 48, Layout::Rgb8);
    for (uint32_t y = 0; y < 48; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            uint8_t* p = smooth.row(y) + 3 * x;
            p[0] = uint8_t(x * 4), p[1] = uint8_t(y * 5), p[2] = uint8_t(128 + x - y);
        }
    }
    for (ImageFormat format : { ImageFormat::Jpeg, ImageFormat::Gif }) {
        SCOPED_TRACE(format_name(format));
        auto decoded = decode_image(encode_image(smooth, format).release_value());
        ASSERT_FALSE(decoded.is_error());
        double error = 0;
        int worst = 0;
        for (uint32_t y = 0; y < 48; ++y) {
            for (uint32_t x = 0; x < 64; ++x) {
                auto a = pixel_rgba8(smooth, x, y), b = pixel_rgba8(decoded.value(), x, y);
                // Subtracting two bytes gives an int, so negative differences survive until abs.
                for (int d : { a.r - b.r, a.g - b.g, a.b - b.b }) {
                    error += std::abs(d);
                    worst = std::max(worst, std::abs(d));
                }
            }
        }
        // 3072 colours through a 256-entry palette, or JPEG at its default quality.
        EXPECT_LT(error / (64 * 48 * 3), 4.0);
        // The mean over 9216 samples could hide a few badly wrong pixels, so the worst single
        // difference is bounded as well.
        EXPECT_LE(worst, 24);
    }
    // Only the layout is compared, since JPEG changes sample values: grey must not come back as
    // three channels.
    Raster grey = gradient(9, 9, Layout::Gray8);
    auto jpeg = decode_image(encode_jpeg(grey).release_value());
    ASSERT_FALSE(jpeg.is_error());
    EXPECT_EQ(jpeg.value().layout, Layout::Gray8);
}

TEST(ImageCodecs, GifTransparencyAndCanvas)
{
    Raster r(3, 1, Layout::Rgba8);
    // Opaque red, a fully transparent pixel and opaque blue. The middle one must come back with
    // alpha 0, and not as a black palette entry that can be seen.
    uint8_t const pixels[] = { 255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 255 };
    std::memcpy(r.data.data(), pixels, sizeof pixels);
    auto decoded = decode_image(encode_gif(r).release_value());
    ASSERT_FALSE(decoded.is_error());
    EXPECT_EQ(hex(decoded.value(), 0, 0), "FF0000FF");
    EXPECT_EQ(hex(decoded.value(), 1, 0), "00000000");
    EXPECT_EQ(hex(decoded.value(), 2, 0), "0000FFFF");
}

TEST(ImageCodecs, EncodersRefuseEmptyRasters)
{
    // A width of 0 with a height of 3 has no pixels, which must be an error and not a file without
    // content.
    Raster empty(0, 3, Layout::Rgb8);
    for (ImageFormat format : { ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Gif, ImageFormat::Tiff, ImageFormat::Bmp })
        EXPECT_TRUE(encode_image(empty, format).is_error()) << format_name(format);
    // The raster is a valid single pixel here, so the failure can come only from the format.
    auto webp = encode_image(gradient(1, 1, Layout::Rgb8), ImageFormat::WebP);
    ASSERT_TRUE(webp.is_error());
    EXPECT_EQ(webp.release_error().message(), "the image format WebP is not supported for encoding");
}

TEST(ImageCodecs, TruncatedFilesFailWithoutHarm)
{
    for (ImageFormat format : { ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Gif, ImageFormat::Tiff, ImageFormat::Bmp }) {
        std::string whole = encode_image(gradient(20, 20, Layout::Rgb8), format).release_value();
        // 8 bytes are just the signature of a PNG and too few for the headers of the others; a
        // third and a half cut later in the file.
        for (size_t keep : { size_t(8), whole.size() / 3, whole.size() / 2 }) {
            auto decoded = decode_image(std::string_view(whole).substr(0, keep));
            // JPEG and GIF decoders may pad a cut file; either way the size stays the header's.
            if (!decoded.is_error()) {
                EXPECT_EQ(decoded.value().width, 20u) << format_name(format) << " " << keep;
            }
        }
    }
}

TEST(ImageCodecs, EveryDecoderChecksThePixelLimit)
{
    Raster r = gradient(4, 4, Layout::Rgb8);
    std::vector<std::string> files;
    for (ImageFormat format : { ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Gif, ImageFormat::Tiff, ImageFormat::Bmp })
        files.push_back(encode_image(r, format).release_value());
    // Set after encoding, so it bears on the decoders alone. 4 by 4 is 16 pixels, one more than
    // allowed, which tests the limit at its edge.
    Limit limit("15");
    for (auto const& file : files) {
        auto decoded = decode_image(file);
        ASSERT_TRUE(decoded.is_error()) << file.substr(0, 4);
        EXPECT_EQ(decoded.release_error().message(), "image of 4x4 pixels exceeds the limit of 15 pixels");
    }
    // A GIF screen claiming 60000 by 60000 pixels is refused before anything is read.
    std::string gif = "GIF89a" + le16(60000) + le16(60000) + std::string("\0\0\0", 3);
    auto refused = decode_image(gif);
    ASSERT_TRUE(refused.is_error());
    EXPECT_NE(refused.release_error().message().find("exceeds the limit of"), std::string_view::npos);
}

TEST(ImageBmp, ReadsPalettesFieldsAndRunLengths)
{
    // Palette entries are stored blue, green, red and a spare byte, so index 0 is red and index 1
    // is blue in the cases below.
    std::string const palette2 = std::string("\0\0\xff\0", 4) + std::string("\xff\0\0\0", 4);  // red, blue
    // 4-bit pixels can name 16 colours, so the two entries are filled up with 14 black ones.
    std::string const palette16 = palette2 + std::string(14 * 4, '\0');
    struct Case {
        char const* label;
        std::string file;
        uint32_t width, height;
        std::vector<std::string> pixels;  // rows from the top, RRGGBBAA
    };
    // The 1-bit file stores its bottom row first: 0xA0 starts with bits 1 0 1, blue red blue, and
    // 0x40 with 0 1 0, red blue red, which is the top row. Each row fills 4 bytes. The 24-bit case
    // has a negative height, so its first row is the top one, and its bytes 01 02 03 are blue,
    // green and red.
    Case const cases[] = {
        { "1 bit, bottom up", bmp(3, 2, 1, 0, palette2, std::string("\xa0\0\0\0\x40\0\0\0", 8), 2), 3, 2,
            { "FF0000FF", "0000FFFF", "FF0000FF", "0000FFFF", "FF0000FF", "0000FFFF" } },
        { "24 bit, top down", bmp(1, -2, 24, 0, "", std::string("\x01\x02\x03\0\x04\x05\x06\0", 8)), 1, 2,
            { "030201FF", "060504FF" } },
        { "16 bit, 565 fields", bmp(2, 1, 16, 3, le32(0xf800) + le32(0x07e0) + le32(0x001f), le16(0xf800) + le16(0x07e0)), 2, 1,
            { "FF0000FF", "00FF00FF" } },
        { "16 bit, default 555", bmp(1, 1, 16, 0, "", le16(0x7c00) + le16(0)), 1, 1, { "FF0000FF" } },
        { "32 bit with alpha", bmp(1, 1, 32, 6, le32(0xff0000) + le32(0xff00) + le32(0xff) + le32(0xff000000), le32(0x80102030)),
            1, 1, { "10203080" } },
        { "8 bit RLE", bmp(4, 2, 8, 1, palette2, std::string("\x03\x01\x00\x00\x00\x03\x01\x00\x01\x00\x00\x01", 12), 2), 4, 2,
            { "0000FFFF", "FF0000FF", "0000FFFF", "000000FF", "0000FFFF", "0000FFFF", "0000FFFF", "000000FF" } },
        { "4 bit RLE, absolute run", bmp(4, 1, 4, 2, palette16, std::string("\x00\x04\x01\x10\x00\x01", 6), 16), 4, 1,
            { "FF0000FF", "0000FFFF", "0000FFFF", "FF0000FF" } },
    };
    // The 8-bit RLE case reads as three pixels of index 1, end of line, a literal run of three (1,
    // 0, 1) with a padding byte, then end of bitmap. The fourth pixel of both rows is never
    // written and must be opaque black, not the red of index 0. In the 4-bit case the literal
    // bytes 01 10 hold one pixel per half byte: 0, 1, 1, 0.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto decoded = decode_bmp(c.file);
        ASSERT_FALSE(decoded.is_error()) << decoded.release_error().message();
        ASSERT_EQ(decoded.value().width, c.width);
        ASSERT_EQ(decoded.value().height, c.height);
        for (size_t i = 0; i < c.pixels.size(); ++i)
            EXPECT_EQ(hex(decoded.value(), uint32_t(i % c.width), uint32_t(i / c.width)), c.pixels[i]) << i;
    }
    // Alpha counts only if the header gives a mask for it, even when the pixel's alpha is 0. Plain
    // 32-bit files have a spare fourth byte, so they decode to three channels.
    EXPECT_EQ(decode_bmp(bmp(1, 1, 32, 6, le32(0xff0000) + le32(0xff00) + le32(0xff) + le32(0xff000000), le32(0))).value().layout, Layout::Rgba8);
    EXPECT_EQ(decode_bmp(bmp(1, 1, 32, 0, "", le32(0))).value().layout, Layout::Rgb8);
}

TEST(ImageBmp, RefusesBadHeadersBeforeAllocating)
{
    struct Case {
        char const* label;
        std::string file;
    };
    // The first row claims 30000 rows of 90000 bytes, 2.7 GB, against 3 bytes present. The last
    // stops after the header size field, so it declares 40 bytes and has 4 of them.
    Case const cases[] = {
        { "pixels missing for the size claimed", bmp(30000, 30000, 24, 0, "", "abc") },
        { "zero width", bmp(0, 1, 24, 0, "", "abcd") },
        { "3 bits per pixel", bmp(1, 1, 3, 0, "", "abcd") },
        { "RLE8 with 4 bits", bmp(1, 1, 4, 1, "", "abcd") },
        { "top-down RLE", bmp(1, -1, 8, 1, std::string(4, '\0'), "abcd") },
        { "header cut short", std::string("BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0\0\0", 18) },
    };
    for (auto const& c : cases)
        EXPECT_TRUE(decode_bmp(c.file).is_error()) << c.label;
    Limit limit("1000");
    // This file lacks its pixels too, but the message must be about the limit, so that check has
    // to come before the comparison with the file's length.
    auto big = decode_bmp(bmp(2000, 2000, 24, 0, "", "abc"));
    ASSERT_TRUE(big.is_error());
    EXPECT_EQ(big.release_error().message(), "image of 2000x2000 pixels exceeds the limit of 1000 pixels");
}

TEST(ImageTransforms, QuarterTurnsAndFlipsMovePixels)
{
    // 3x2, pixel value = 10 * y + x in every channel.
    Raster r(3, 2, Layout::Gray8);
    // The rows are 0 1 2 and 10 11 12, so a value tells where its pixel came from: tens for the
    // row, ones for the column.
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 3; ++x)
            r.row(y)[x] = uint8_t(10 * y + x);
    auto at = [](Raster const& t, uint32_t x, uint32_t y) { return int(t.row(y)[x]); };
    // A clockwise turn gives the rows 10 0, 11 1 and 12 2; the turn the other way gives 2 12, 1 11
    // and 0 10. Two corners alone wouldn't tell a turn from a mirror image, so a third is checked.
    Raster right = rotate90(r);
    ASSERT_EQ(right.width, 2u);
    ASSERT_EQ(right.height, 3u);
    EXPECT_EQ(at(right, 0, 0), 10);  // the bottom-left corner comes up to the top-left
    EXPECT_EQ(at(right, 1, 0), 0);
    EXPECT_EQ(at(right, 0, 2), 12);
    Raster left = rotate270(r);
    EXPECT_EQ(at(left, 0, 0), 2);
    EXPECT_EQ(at(left, 1, 2), 10);
    Raster half = rotate180(r);
    EXPECT_EQ(at(half, 0, 0), 12);
    EXPECT_EQ(at(half, 2, 1), 0);
    EXPECT_EQ(rotate90(rotate90(r)).data, half.data);
    EXPECT_EQ(at(flip_vertical(r), 1, 0), 11);
    EXPECT_EQ(at(flip_horizontal(r), 0, 1), 12);
    // The area asked for is cut to what the raster has: from column 1 and row 1 of a 3x2 image,
    // 2x1 pixels remain. Starting at the right edge leaves a width of 0, not an error.
    Raster part = crop(r, 1, 1, 5, 5);
    EXPECT_EQ(part.width, 2u);
    EXPECT_EQ(part.height, 1u);
    EXPECT_EQ(at(part, 0, 0), 11);
    EXPECT_EQ(crop(r, 3, 0, 2, 2).width, 0u);
}

TEST(ImageTransforms, ResamplingKeepsLayoutAndFlatColour)
{
    for (Layout layout : { Layout::Gray8, Layout::Rgba8, Layout::Rgb16, Layout::GrayA16, Layout::Rgba32F }) {
        SCOPED_TRACE(int(layout));
        Raster flat(40, 30, layout);
        Raster one = gradient(1, 1, layout);
        // The step is one pixel in bytes, whatever the layout, so the same pixel is repeated over
        // the image.
        for (size_t i = 0; i < flat.data.size(); i += one.data.size())
            std::memcpy(flat.data.data() + i, one.data.data(), one.data.size());
        for (Filter filter : { Filter::Lanczos3, Filter::Nearest, Filter::Box }) {
            // One size shrinks and the other enlarges, and neither divides evenly into 40 by 30,
            // so the filter positions fall between source pixels.
            for (auto [w, h] : { std::pair { 13u, 7u }, std::pair { 97u, 61u } }) {
                Raster out = resample(flat, w, h, filter);
                ASSERT_EQ(out.layout, layout);
                ASSERT_EQ(out.width, w);
                // The corner and the top edge are where a filter reaches past the image. A flat
                // colour survives there only if the remaining weights still add up to one.
                EXPECT_EQ(hex(out, w - 1, h - 1), hex(flat, 0, 0));
                EXPECT_EQ(hex(out, w / 2, 0), hex(flat, 0, 0));
            }
        }
        EXPECT_EQ(hex(gaussian_blur(flat, 2.5f), 0, 29), hex(flat, 0, 0));
        // Sharpening adds the difference between the image and its blurred copy, which is nothing
        // on a flat colour.
        EXPECT_EQ(hex(unsharpen(flat, 1.0f, 0), 39, 0), hex(flat, 0, 0));
    }
}

TEST(ImageTransforms, LanczosDownscaleAveragesAnEdge)
{
    // Black left half, white right half: the output column at the edge lies between.
    Raster r(40, 1, Layout::Gray8);
    // Columns 0 to 19 are left as created, so the test counts on a new raster being filled with
    // zeros.
    for (uint32_t x = 20; x < 40; ++x)
        r.row(0)[x] = 255;
    Raster out = resample(r, 4, 1, Filter::Lanczos3);
    EXPECT_EQ(out.row(0)[0], 0);
    EXPECT_EQ(out.row(0)[3], 255);
    // The inner columns lie next to the edge, and the filter may take some weight from across it,
    // hence the loose bounds.
    EXPECT_LT(out.row(0)[1], 60);
    EXPECT_GT(out.row(0)[2], 195);
    // Two output columns cover 20 source columns each and the edge falls exactly between them, so
    // a box filter mixes nothing and the values are exact.
    Raster box = resample(r, 2, 1, Filter::Box);
    EXPECT_EQ(box.row(0)[0], 0);
    EXPECT_EQ(box.row(0)[1], 255);
}

TEST(ImageTransforms, FitInside)
{
    struct Case {
        uint32_t width, height, w, h, fit_w, fit_h;
    };
    // The smaller of the two ratios decides: 400x300 in 200x200 takes 0.5 and gives 200x150. A
    // side doesn't drop to zero: 1000x1 in 10x10 would be 0.01 high and becomes 1. Small images
    // are enlarged, as in the last row.
    constexpr Case cases[] = {
        { 400, 300, 200, 200, 200, 150 }, { 400, 300, 200, 150, 200, 150 }, { 300, 400, 200, 200, 150, 200 },
        { 400, 300, 1, 1000, 1, 1 }, { 1000, 1, 10, 10, 10, 1 }, { 2, 2, 400, 400, 400, 400 },
    };
    for (auto const& c : cases) {
        auto [w, h] = fit_inside(c.width, c.height, c.w, c.h);
        EXPECT_EQ(w, c.fit_w) << c.width << "x" << c.height << " in " << c.w << "x" << c.h;
        EXPECT_EQ(h, c.fit_h) << c.width << "x" << c.height << " in " << c.w << "x" << c.h;
    }
}

TEST(ImageTransforms, PointOperationsLeaveAlpha)
{
    Raster r(1, 1, Layout::Rgba8);
    uint8_t const start[] = { 100, 150, 200, 77 };
    std::memcpy(r.data.data(), start, 4);
    // 100 and 150 become 200 and 250, while 200 would be 300 and stops at 255. Alpha stays 77,
    // which is 4D. The next two calls work on this result and must change nothing: no added
    // contrast, and a full turn of the hue.
    brighten(r, 100);
    EXPECT_EQ(hex(r, 0, 0), "C8FAFF4D");
    adjust_contrast(r, 0);
    EXPECT_EQ(hex(r, 0, 0), "C8FAFF4D");
    rotate_hue(r, 360);
    EXPECT_EQ(hex(r, 0, 0), "C8FAFF4D");
    Raster deep(1, 1, Layout::Rgb16);
    reinterpret_cast<uint16_t*>(deep.data.data())[0] = 1000;
    brighten(deep, 1);  // one 8-bit step is 257 at 16 bits
    EXPECT_EQ(reinterpret_cast<uint16_t*>(deep.data.data())[0], 1257);
}

TEST(ImageExecute, ServiceStatesNeedTheProcessPermission)
{
    // A page must not start programs where sys_process is refused; the command line may.
    ::unsetenv("TANVO_ALLOW_SERVICE_SYS_PROCESS");
    std::string const source = "image()->execute('mogrify -flip')";
    // The service flag is the one thing set differently between the two runtimes. The script is
    // the same, so a different error must come from that flag.
    Runtime page;
    page.service = true;
    auto refused = page.eval_source(source);
    ASSERT_TRUE(refused.is_error());
    EXPECT_NE(refused.error().message().find("service mode denies `sys_process`"), std::string_view::npos);
    Runtime command_line;
    auto ran = command_line.eval_source(source);
    ASSERT_TRUE(ran.is_error());  // the tool runs and fails on the empty file
    // The prefix shows that the call got past the permission check and failed in execute itself.
    EXPECT_NE(ran.error().message().find("image->execute `"), std::string_view::npos) << ran.error().message();
}

}
