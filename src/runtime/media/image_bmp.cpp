// BMP: 1, 2, 4, 8, 16, 24 and 32 bits, bit fields and RLE read; 24 bits written, or 32 with
// an alpha mask when the raster has alpha. Every size is checked against the data before use.
#include "runtime/media/image_raster.h"

#include <bit>
#include <cstring>
#include <fmt/format.h>

namespace tanvo::media {

namespace {

// Neither reader checks bounds: the caller must know that 2 or 4 bytes exist at the position. The
// uint8_t casts stop bytes from 0x80 up being sign-extended where char is signed.
uint32_t le16(std::string_view b, size_t at) { return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8; }
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

void put16(std::string& out, uint32_t v)
{
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8 & 0xff));
}
void put32(std::string& out, uint32_t v)
{
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// One channel of a bit-field pixel, scaled to 8 bits.
struct Field {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    explicit Field(uint32_t m = 0) : mask(m)
    {
        if (m) {
            // For the mask 0x7c00 the shift is 10 and the width 5.
            shift = std::countr_zero(m);
            bits = std::popcount(m >> shift);
        }
    }
    // Narrow fields repeat their bits, so that all ones is 255 and 5-bit 3 is 24 as elsewhere.
    uint8_t read(uint32_t pixel) const
    {
        // Needed for more than the result: with a width of 0 the loop below would never end.
        if (!mask)
            return 0;
        uint32_t v = (pixel & mask) >> shift;
        // Wide fields keep their top 8 bits; a 10-bit field drops its lowest 2.
        if (bits >= 8)
            return uint8_t(v >> (bits - 8));
        uint32_t out = 0;
        int filled = 0;
        while (filled < 8) {
            out = out << bits | v;
            filled += bits;
        }
        // The surplus low bits go: 5-bit 3 is repeated to 99 in 10 bits, and 99 >> 2 is 24.
        return uint8_t(out >> (filled - 8));
    }
};

}

// Works in the order header, masks, palette, pixels, and each stage relies on the checks before
// it. Output is RGB, or RGBA when a 32-bit image has an alpha mask.
Result<Raster> decode_bmp(std::string_view b)
{
    // 26 is the 14-byte file header plus the smallest info header of 12, which covers the reads
    // made before the header size is known.
    if (b.size() < 26)
        return TanvoError("BMP header is truncated");
    uint32_t offset = le32(b, 10);
    uint32_t header = le32(b, 14);
    if (header != 12 && header != 40 && header != 52 && header != 56 && header != 64 && header != 108 && header != 124)
        return TanvoError(fmt::format("BMP header of {} bytes is not supported", header));
    if (b.size() < 14 + size_t(header))
        return TanvoError("BMP header is truncated");
    // 64 bits, so that negating a height of -2^31 does not overflow; the resulting 2^31 is then
    // refused by the range check.
    int64_t width, height;
    uint32_t bpp, compression = 0, colours_used = 0;
    if (header == 12) {
        width = le16(b, 18);
        height = int16_t(le16(b, 20));
        bpp = le16(b, 24);
    } else {
        width = int32_t(le32(b, 18));
        height = int32_t(le32(b, 22));
        bpp = le16(b, 28);
        compression = le32(b, 30);
        colours_used = le32(b, 46);
    }
    // A negative height marks rows stored from the top down; otherwise the first stored row is the
    // bottom one.
    bool top_down = height < 0;
    if (top_down)
        height = -height;
    if (width <= 0 || height <= 0 || width > 0x7fffffff || height > 0x7fffffff)
        return TanvoError(fmt::format("BMP size {}x{} is not valid", width, height));
    // Has to come before the raster is allocated, since the dimensions are only claims made by the
    // file.
    TRY(check_pixel_count(uint64_t(width), uint64_t(height)));
    bool rle = compression == 1 || compression == 2;
    if ((compression == 1 && bpp != 8) || (compression == 2 && bpp != 4) || compression > 6 || compression == 4
        || compression == 5 || (rle && top_down))
        return TanvoError(fmt::format("BMP compression {} with {} bits is not supported", compression, bpp));
    if (bpp != 1 && bpp != 2 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return TanvoError(fmt::format("BMP with {} bits per pixel is not supported", bpp));

    // Masks: in the header from V3 on, else right after a 40-byte header.
    uint32_t masks[4] = {};
    bool bitfields = compression == 3 || compression == 6;
    if (bitfields) {
        // One offset serves both cases: masks inside a longer header start at the same byte as
        // masks placed after a 40-byte one.
        size_t at = 14 + 40;
        size_t count = compression == 6 || header >= 56 ? 4 : 3;
        if (b.size() < at + 4 * count)
            return TanvoError("BMP bit fields are truncated");
        for (size_t i = 0; i < count; ++i)
            masks[i] = le32(b, at + 4 * i);
    } else if (bpp == 16) {
        masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
    } else if (bpp == 32) {
        masks[0] = 0xff0000, masks[1] = 0xff00, masks[2] = 0xff;
    }
    if (bitfields && header >= 56 && header > 40)
        masks[3] = le32(b, 14 + 52);
    Field fields[4] = { Field(masks[0]), Field(masks[1]), Field(masks[2]), Field(masks[3]) };
    // With the default 32-bit masks the fourth stays 0, so the top byte of each pixel is ignored
    // and the raster has no alpha.
    bool alpha = bpp == 32 && masks[3] != 0;

    std::vector<uint8_t> palette;  // RGB triples
    if (bpp <= 8) {
        size_t entry = header == 12 ? 3 : 4;
        // A count of 0 means the full table, 16 entries at 4 bits, and a larger claim is cut to
        // that.
        size_t count = colours_used ? std::min<size_t>(colours_used, size_t(1) << bpp) : size_t(1) << bpp;
        size_t at = 14 + header + (compression == 3 ? 12 : compression == 6 ? 16 : 0);
        if (b.size() < at)
            return TanvoError("BMP colour table is truncated");
        // A table cut short by the end of the data is accepted as far as it goes, but at least one
        // entry must remain because put_index falls back to entry 0.
        count = std::min(count, (b.size() - at) / entry);
        for (size_t i = 0; i < count; ++i) {
            palette.push_back(uint8_t(b[at + entry * i + 2]));
            palette.push_back(uint8_t(b[at + entry * i + 1]));
            palette.push_back(uint8_t(b[at + entry * i]));
        }
        if (palette.empty())
            return TanvoError("BMP colour table is empty");
    }
    if (offset > b.size())
        return TanvoError("BMP pixel data is missing");
    std::string_view data = b.substr(offset);
    uint32_t w = uint32_t(width), h = uint32_t(height);
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, giving 16 bytes. Width is at
    // least 1, so the stride is never 0.
    size_t stride = ((size_t(w) * bpp + 31) / 32) * 4;
    // Dividing avoids a product of stride and height that could overflow. RLE data has no fixed
    // row size and is checked as it is read.
    if (!rle && data.size() / stride < h)
        return TanvoError("BMP pixel data is truncated");

    Raster raster(w, h, alpha ? Layout::Rgba8 : Layout::Rgb8);
    size_t out_bytes = raster.pixel_bytes();
    auto put_index = [&](uint8_t* p, size_t index) {
        // With 10 palette entries, index 12 gives 36, which is not below 30, so entry 0 is used.
        index = index * 3 < palette.size() ? index : 0;
        std::memcpy(p, palette.data() + index * 3, 3);
    };
    if (rle) {
        size_t at = 0;
        uint32_t x = 0, y = 0;  // y counts rows from the bottom
        // x moves on even when the pixel falls outside, so literal runs that are too long are
        // clipped without being written. Three bytes per pixel holds because RLE is limited to 4
        // and 8 bits and so has no alpha.
        auto put = [&](size_t index) {
            if (x < w && y < h)
                put_index(raster.row(h - 1 - y) + size_t(x) * 3, index);
            ++x;
        };
        // Data that ends early stops the loop and returns the rows decoded so far, unlike
        // uncompressed data, where it is an error.
        while (at + 1 < data.size() && y < h) {
            uint8_t count = uint8_t(data[at]), value = uint8_t(data[at + 1]);
            at += 2;
            if (count) {
                // At 4 bits a run alternates the two halves, high first: count 3 with value 0x12
                // gives 1, 2, 1.
                for (unsigned i = 0; i < count && x < w; ++i)
                    put(bpp == 8 ? value : (i % 2 ? value & 15 : value >> 4));
                continue;
            }
            if (value == 0) {
                x = 0;
                ++y;
            } else if (value == 1) {
                break;
            } else if (value == 2) {
                if (at + 1 >= data.size())
                    break;
                // A move right and up; the skipped pixels are not written.
                x += uint8_t(data[at]);
                y += uint8_t(data[at + 1]);
                at += 2;
            } else {
                size_t bytes = bpp == 8 ? value : (size_t(value) + 1) / 2;
                if (at + bytes > data.size())
                    break;
                for (unsigned i = 0; i < value; ++i) {
                    uint8_t byte = uint8_t(data[at + (bpp == 8 ? i : i / 2)]);
                    put(bpp == 8 ? byte : (i % 2 ? byte & 15 : byte >> 4));
                }
                // Literal runs are padded to an even length: 5 indices at 4 bits take 3 bytes, and
                // 4 are skipped.
                at += (bytes + 1) & ~size_t(1);
            }
        }
        return raster;
    }
    for (uint32_t row = 0; row < h; ++row) {
        std::string_view line = data.substr(size_t(row) * stride, stride);
        uint8_t* out = raster.row(top_down ? row : h - 1 - row);
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = out + size_t(x) * out_bytes;
            if (bpp <= 8) {
                size_t bit = size_t(x) * bpp;
                unsigned byte = uint8_t(line[bit / 8]);
                // The leftmost pixel sits in the highest bits. At 2 bits, pixel 5 starts at bit
                // 10, so byte 1 is shifted right by 8 - 2 - 2 = 4.
                unsigned index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                put_index(p, index);
            } else if (bpp == 24 && !bitfields) {
                p[0] = uint8_t(line[3 * x + 2]);
                p[1] = uint8_t(line[3 * x + 1]);
                p[2] = uint8_t(line[3 * x]);
            } else {
                // The 24-bit case is put together from three bytes, as a 32-bit read at the last
                // pixel could run past the row.
                uint32_t pixel = bpp == 16 ? le16(line, 2 * x) : bpp == 24 ? le16(line, 3 * x) | uint32_t(uint8_t(line[3 * x + 2])) << 16 : le32(line, 4 * x);
                for (int c = 0; c < 3; ++c)
                    p[c] = fields[c].read(pixel);
                if (alpha)
                    p[3] = fields[3].read(pixel);
            }
        }
    }
    return raster;
}

Result<std::string> encode_bmp(Raster const& input)
{
    bool alpha = layout_has_alpha(input.layout);
    Layout wanted = alpha ? Layout::Rgba8 : Layout::Rgb8;
    Raster converted;
    // Points at the input or at the local copy, so a raster already in the right layout is not
    // copied.
    Raster const* source = &input;
    if (input.layout != wanted) {
        converted = convert_layout(input, wanted);
        source = &converted;
    }
    if (source->width == 0 || source->height == 0 || source->width > 0x7fffffff || source->height > 0x7fffffff)
        return TanvoError(fmt::format("BMP cannot hold an image of {}x{} pixels", source->width, source->height));
    unsigned bpp = alpha ? 32 : 24;
    uint32_t header = alpha ? 108 : 40;
    // 64-bit arithmetic lets the 4 GiB check see the true size before it is narrowed to the
    // header's 32-bit fields.
    uint64_t stride = ((uint64_t(source->width) * bpp + 31) / 32) * 4;
    uint64_t image = stride * source->height;
    if (14 + header + image > 0xffffffffu)
        return TanvoError("BMP cannot hold more than 4 GiB of pixels");
    std::string out;
    out.reserve(size_t(14 + header + image));
    out += "BM";
    put32(out, uint32_t(14 + header + image));
    put32(out, 0);
    // Pixels start at 54 without alpha and at 122 with it, directly after the headers.
    put32(out, 14 + header);
    put32(out, header);
    put32(out, source->width);
    put32(out, source->height);
    put16(out, 1);
    put16(out, bpp);
    // Alpha needs the bit-field form, because decode_bmp takes alpha only from a mask.
    put32(out, alpha ? 3 : 0);
    put32(out, uint32_t(image));
    put32(out, 2835);  // 72 dots per inch
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    if (alpha) {
        put32(out, 0x00ff0000);
        put32(out, 0x0000ff00);
        put32(out, 0x000000ff);
        put32(out, 0xff000000);
        put32(out, 0x73524742);  // "sRGB"
        // Completes the 108 bytes promised above: 40 common, 20 for the masks and colour space,
        // and these 48.
        out.append(48, '\0');    // endpoints and gamma, unused with sRGB
    }
    size_t pad = size_t(stride - uint64_t(source->width) * (bpp / 8));
    // The height was written as positive, so rows must go out from the bottom up, with blue first
    // in each pixel.
    for (uint32_t row = source->height; row-- > 0;) {
        uint8_t const* p = source->row(row);
        for (uint32_t x = 0; x < source->width; ++x, p += bpp / 8) {
            out.push_back(char(p[2]));
            out.push_back(char(p[1]));
            out.push_back(char(p[0]));
            if (alpha)
                out.push_back(char(p[3]));
        }
        out.append(pad, '\0');
    }
    return out;
}

}
