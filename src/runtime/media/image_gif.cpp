// The GIF codec over giflib: the first frame composed on its canvas, and a median-cut palette
// for writing.
#include "runtime/media/image_raster.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <unordered_map>

#include <gif_lib.h>

namespace tanvo::media {

namespace {

// Read position over the caller's bytes. `at` never exceeds the size, which keeps the subtraction
// in read_gif from wrapping.
struct GifInput {
    std::string_view bytes;
    size_t at = 0;
};

// Callback for giflib. Near the end it returns fewer bytes than asked, which giflib treats as a
// failed read, so a cut-off file ends in an error and not in a read past the buffer.
int read_gif(GifFileType* gif, GifByteType* out, int count)
{
    auto* input = static_cast<GifInput*>(gif->UserData);
    size_t n = std::min(size_t(count), input->bytes.size() - input->at);
    std::memcpy(out, input->bytes.data() + input->at, n);
    input->at += n;
    return int(n);
}

// Callback for giflib that appends to the string given to EGifOpen; that string must outlive the
// handle.
int write_gif(GifFileType* gif, GifByteType const* data, int count)
{
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<char const*>(data), size_t(count));
    return count;
}

// Closes the handle on each way out of decode_gif, including the early error returns.
struct GifReader {
    GifFileType* gif = nullptr;
    ~GifReader()
    {
        if (gif)
            DGifCloseFile(gif, nullptr);
    }
};

// GifErrorString returns null for codes it does not know, hence the numeric fallback.
TanvoError gif_error(int code)
{
    char const* text = GifErrorString(code);
    return TanvoError(text ? std::string(text) : fmt::format("GIF error {}", code));
}

struct Palette {
    std::vector<std::array<uint8_t, 3>> colours;
    // Index into `colours` of the transparent entry, or -1 when there is none.
    int transparent = -1;
};

// Median cut over a 5-bit-per-channel histogram; exact when the image has few colours.
struct Quantized {
    Palette palette;
    // One palette index per pixel, row by row without padding.
    std::vector<uint8_t> indices;
};

// Expects four bytes per pixel. A first pass collects the distinct opaque colours; if they fit,
// the pixels map to them exactly, otherwise colours are grouped by median cut. A pixel counts as
// opaque from alpha 128 up.
Quantized quantize(Raster const& rgba)
{
    Quantized q;
    size_t count = size_t(rgba.width) * rgba.height;
    q.indices.resize(count);
    uint8_t const* p = rgba.data.data();
    bool any_transparent = false;
    // Maps a packed 0xRRGGBB colour to its palette index, numbered in order of first appearance.
    std::unordered_map<uint32_t, uint8_t> exact;
    bool fits = true;
    for (size_t i = 0; i < count && fits; ++i) {
        if (p[4 * i + 3] < 128) {
            any_transparent = true;
            continue;
        }
        uint32_t key = uint32_t(p[4 * i]) << 16 | uint32_t(p[4 * i + 1]) << 8 | p[4 * i + 2];
        if (!exact.contains(key)) {
            // Stops at 255 colours, not 256, because a transparent pixel may still need an entry
            // of its own. A 256th distinct colour ends the scan and selects the histogram path.
            if (exact.size() >= 255)
                fits = false;
            else
                exact.emplace(key, uint8_t(exact.size()));
        }
    }
    if (fits) {
        q.palette.colours.resize(exact.size());
        for (auto [key, index] : exact)
            q.palette.colours[index] = { uint8_t(key >> 16), uint8_t(key >> 8), uint8_t(key) };
        if (any_transparent) {
            // Added after the opaque colours so that their indices stay as they were assigned.
            q.palette.transparent = int(q.palette.colours.size());
            q.palette.colours.push_back({ 0, 0, 0 });
        }
        for (size_t i = 0; i < count; ++i) {
            if (p[4 * i + 3] < 128) {
                q.indices[i] = uint8_t(q.palette.transparent);
                continue;
            }
            q.indices[i] = exact[uint32_t(p[4 * i]) << 16 | uint32_t(p[4 * i + 1]) << 8 | p[4 * i + 2]];
        }
        return q;
    }
    // One counter per 15-bit colour. For example 200, 100, 50 shifts down to 25, 12, 6 and lands
    // in 25·1024 + 12·32 + 6 = 25990.
    std::vector<uint32_t> histogram(32768);
    for (size_t i = 0; i < count; ++i) {
        if (p[4 * i + 3] >= 128)
            ++histogram[(p[4 * i] >> 3) << 10 | (p[4 * i + 1] >> 3) << 5 | (p[4 * i + 2] >> 3)];
    }
    // Only occupied bins take part, so every weight used below is at least 1.
    std::vector<uint16_t> bins;
    for (uint32_t b = 0; b < histogram.size(); ++b) {
        if (histogram[b])
            bins.push_back(uint16_t(b));
    }
    // A half-open range of `bins`. The boxes together cover `bins` without overlap, so splitting
    // one only reorders its own range.
    struct Box {
        size_t begin, end;
    };
    std::vector<Box> boxes { { 0, bins.size() } };
    // Unpacks one 5-bit channel from a bin number: c = 0 is red, 1 green, 2 blue.
    auto channel = [](uint16_t bin, int c) { return (bin >> (10 - 5 * c)) & 31; };
    size_t wanted = any_transparent ? 255 : 256;
    while (boxes.size() < wanted) {
        // Split the box with the widest channel range.
        int best = -1, best_range = 0, best_channel = 0;
        for (size_t i = 0; i < boxes.size(); ++i) {
            // A box with a single bin cannot be divided further.
            if (boxes[i].end - boxes[i].begin < 2)
                continue;
            for (int c = 0; c < 3; ++c) {
                int lo = 31, hi = 0;
                for (size_t k = boxes[i].begin; k < boxes[i].end; ++k) {
                    lo = std::min(lo, channel(bins[k], c));
                    hi = std::max(hi, channel(bins[k], c));
                }
                // The strict comparison keeps the first of equal candidates and ignores a range of
                // zero.
                if (hi - lo > best_range) {
                    best_range = hi - lo;
                    best = int(i);
                    best_channel = c;
                }
            }
        }
        // Different bins differ in at least one channel, so this is reached only when each box
        // holds a single bin and more splitting is impossible.
        if (best < 0)
            break;
        Box box = boxes[size_t(best)];
        std::sort(bins.begin() + ptrdiff_t(box.begin), bins.begin() + ptrdiff_t(box.end),
            [&](uint16_t a, uint16_t b) { return channel(a, best_channel) < channel(b, best_channel); });
        uint64_t total = 0, half = 0;
        for (size_t k = box.begin; k < box.end; ++k)
            total += histogram[bins[k]];
        // Finds the weighted median by pixel count, not by number of bins: counts 10, 1, 1 split
        // after the first bin, since 10·2 >= 12. Stopping before the last bin leaves at least one
        // on each side, so 1, 1, 10 splits before the last.
        size_t split = box.begin + 1;
        for (size_t k = box.begin; k < box.end - 1; ++k) {
            half += histogram[bins[k]];
            split = k + 1;
            if (half * 2 >= total)
                break;
        }
        boxes[size_t(best)] = { box.begin, split };
        boxes.push_back({ split, box.end });
    }
    std::vector<uint8_t> bin_index(32768);
    for (auto const& box : boxes) {
        // The box's colour is the average of its bins weighted by pixels. The weight cannot be
        // zero, because each box holds at least one occupied bin.
        uint64_t sum[3] = {}, weight = 0;
        for (size_t k = box.begin; k < box.end; ++k) {
            uint64_t w = histogram[bins[k]];
            // Uses the middle of the eight values a bin stands for: channel 25 covers 200 to 207
            // and counts as 204.
            for (int c = 0; c < 3; ++c)
                sum[c] += w * uint64_t(channel(bins[k], c) * 8 + 4);
            weight += w;
        }
        uint8_t index = uint8_t(q.palette.colours.size());
        q.palette.colours.push_back({ uint8_t(sum[0] / weight), uint8_t(sum[1] / weight), uint8_t(sum[2] / weight) });
        for (size_t k = box.begin; k < box.end; ++k)
            bin_index[bins[k]] = index;
    }
    if (any_transparent) {
        q.palette.transparent = int(q.palette.colours.size());
        q.palette.colours.push_back({ 0, 0, 0 });
    }
    for (size_t i = 0; i < count; ++i) {
        if (p[4 * i + 3] < 128)
            q.indices[i] = uint8_t(q.palette.transparent);
        else
            q.indices[i] = bin_index[(p[4 * i] >> 3) << 10 | (p[4 * i + 1] >> 3) << 5 | (p[4 * i + 2] >> 3)];
    }
    return q;
}

}

// Reads records up to the first image and ignores what follows it. Pixels that the frame does not
// cover, or marks transparent, are not written and keep the raster's initial value.
Result<Raster> decode_gif(std::string_view bytes)
{
    // Declared before the reader so that it is destroyed after it; giflib holds a pointer to it
    // until the handle is closed.
    GifInput input { bytes };
    int code = 0;
    GifReader reader;
    reader.gif = DGifOpen(&input, read_gif, &code);
    if (!reader.gif)
        return gif_error(code);
    GifFileType* gif = reader.gif;
    // The canvas size comes from the file, so it is checked before memory of that size is asked
    // for.
    TRY(check_pixel_count(uint32_t(gif->SWidth), uint32_t(gif->SHeight)));
    // Pixel values run from 0 to 255, so -1 matches none of them.
    int transparent = -1;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return gif_error(gif->Error);
        if (type == TERMINATE_RECORD_TYPE)
            return TanvoError("GIF holds no image");
        if (type == EXTENSION_RECORD_TYPE) {
            int function = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &function, &block) == GIF_ERROR)
                return gif_error(gif->Error);
            // giflib puts the block's length in byte 0 and the data after it: byte 1 holds the
            // flags, whose lowest bit says that the transparent index in byte 4 is valid.
            if (function == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1))
                transparent = block[4];
            // The extension's remaining sub-blocks must be read through before the next record can
            // be; giflib sets `block` to null at the end.
            while (block) {
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
                    return gif_error(gif->Error);
            }
            continue;
        }
        if (DGifGetImageDesc(gif) == GIF_ERROR)
            return gif_error(gif->Error);
        break;
    }
    GifImageDesc const& frame = gif->Image;
    // A frame's own colour table takes precedence over the one shared by the whole file.
    ColorMapObject const* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    if (!map)
        return TanvoError("GIF image has no colour table");
    if (frame.Width <= 0 || frame.Height <= 0)
        return TanvoError("GIF image has no pixels");
    // Checked apart from the canvas, because the frame may be larger and the buffers below follow
    // the frame's size.
    TRY(check_pixel_count(uint32_t(frame.Width), uint32_t(frame.Height)));
    Raster raster(uint32_t(gif->SWidth), uint32_t(gif->SHeight), Layout::Rgba8);
    std::vector<GifPixelType> line(size_t(frame.Width));
    std::vector<int> order(size_t(frame.Height));
    // Interlaced rows arrive in four passes. For a height of 8 the order is 0, then 4, then 2 and
    // 6, then 1, 3, 5, 7; each row occurs once, so `order` is filled exactly.
    if (frame.Interlace) {
        static constexpr int starts[] = { 0, 4, 2, 1 }, steps[] = { 8, 8, 4, 2 };
        size_t k = 0;
        for (int pass = 0; pass < 4; ++pass) {
            for (int y = starts[pass]; y < frame.Height; y += steps[pass])
                order[k++] = y;
        }
    } else {
        for (int y = 0; y < frame.Height; ++y)
            order[size_t(y)] = y;
    }
    for (int i = 0; i < frame.Height; ++i) {
        // Lines are compressed as one stream, so a row outside the canvas still has to be decoded
        // before it is skipped.
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR)
            return gif_error(gif->Error);
        int64_t y = int64_t(frame.Top) + order[size_t(i)];
        if (y < 0 || y >= gif->SHeight)
            continue;
        uint8_t* row = raster.row(uint32_t(y));
        for (int x = 0; x < frame.Width; ++x) {
            int64_t cx = int64_t(frame.Left) + x;
            // Drops pixels right of the canvas, transparent ones, and indices beyond the colour
            // table, which would otherwise read past its end.
            if (cx >= gif->SWidth || line[size_t(x)] == transparent || line[size_t(x)] >= map->ColorCount)
                continue;
            GifColorType const& colour = map->Colors[line[size_t(x)]];
            uint8_t* p = row + 4 * cx;
            p[0] = colour.Red;
            p[1] = colour.Green;
            p[2] = colour.Blue;
            p[3] = 255;
        }
    }
    return raster;
}

// GIF stores the sides as 16-bit numbers, hence the upper limit. Alpha becomes on or off in the
// quantizer, since the format has no partial transparency.
Result<std::string> encode_gif(Raster const& input)
{
    if (input.width == 0 || input.height == 0 || input.width > 65535 || input.height > 65535)
        return TanvoError(fmt::format("GIF cannot hold an image of {}x{} pixels", input.width, input.height));
    Quantized q = quantize(convert_layout(input, Layout::Rgba8));
    // A colour table must have a power-of-two size: 5 colours need 3 bits and a table of 8, whose
    // unused entries stay black. One colour still gets a table of 2.
    int bits = 1;
    while ((1u << bits) < q.palette.colours.size())
        ++bits;
    std::vector<GifColorType> colours(size_t(1) << bits);
    for (size_t i = 0; i < q.palette.colours.size(); ++i)
        colours[i] = { q.palette.colours[i][0], q.palette.colours[i][1], q.palette.colours[i][2] };
    std::string out;
    int code = 0;
    GifFileType* gif = EGifOpen(&out, write_gif, &code);
    if (!gif)
        return gif_error(code);
    ColorMapObject* map = GifMakeMapObject(1 << bits, colours.data());
    // Shared exit for errors after the map exists. The code is passed by value, so it is read from
    // `gif` before closing frees it.
    auto fail = [&](int error) {
        GifFreeMapObject(map);
        EGifCloseFile(gif, nullptr);
        return gif_error(error);
    };
    // Selects GIF89a, the version that defines the transparency extension.
    EGifSetGifVersion(gif, true);
    if (EGifPutScreenDesc(gif, int(input.width), int(input.height), bits, 0, map) == GIF_ERROR)
        return fail(gif->Error);
    if (q.palette.transparent >= 0) {
        // The flag for a valid transparent index, two bytes of zero delay, and the index. The
        // block must precede the image it applies to.
        GifByteType control[4] = { 1, 0, 0, GifByteType(q.palette.transparent) };
        if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control) == GIF_ERROR)
            return fail(gif->Error);
    }
    // Not interlaced, and without a local table, so the pixels use the global one.
    if (EGifPutImageDesc(gif, 0, 0, int(input.width), int(input.height), false, nullptr) == GIF_ERROR)
        return fail(gif->Error);
    for (uint32_t y = 0; y < input.height; ++y) {
        if (EGifPutLine(gif, q.indices.data() + size_t(y) * input.width, int(input.width)) == GIF_ERROR)
            return fail(gif->Error);
    }
    GifFreeMapObject(map);
    // Closing writes the end marker, so `out` is complete only after this succeeds.
    if (EGifCloseFile(gif, &code) == GIF_ERROR)
        return gif_error(code);
    return out;
}

}
