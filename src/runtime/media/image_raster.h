// Decoded images: the raster with its ten colour layouts, the encoding formats, the codecs and
// the transforms that the image members run on rasters.
#pragma once

#include "error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::media {

// Samples are stored in host byte order: uint8_t, uint16_t or float, channels interleaved.
enum class Layout : uint8_t { Gray8, GrayA8, Rgb8, Rgba8, Gray16, GrayA16, Rgb16, Rgba16, Rgb32F, Rgba32F };

unsigned layout_depth(Layout);
unsigned layout_channels(Layout);
unsigned layout_sample_bytes(Layout);
bool layout_has_alpha(Layout);
Layout layout_of(unsigned sample_bytes, unsigned channels);

struct Raster {
    uint32_t width = 0;
    uint32_t height = 0;
    Layout layout = Layout::Rgba8;
    std::vector<uint8_t> data;

    Raster() = default;
    Raster(uint32_t w, uint32_t h, Layout l) : width(w), height(h), layout(l), data(size_t(w) * h * pixel_bytes()) { }
    size_t pixel_bytes() const { return size_t(layout_channels(layout)) * layout_sample_bytes(layout); }
    size_t row_bytes() const { return pixel_bytes() * width; }
    uint8_t* row(uint32_t y) { return data.data() + row_bytes() * y; }
    uint8_t const* row(uint32_t y) const { return data.data() + row_bytes() * y; }
};

enum class ImageFormat : uint8_t { Png, Jpeg, Gif, Tiff, Bmp, Avif, WebP, Pnm, Tga, Dds, Ico, Hdr, OpenExr, Farbfeld, Qoi };

// "PNG", "JPEG", "GIF", "TIFF", "BMP", or "IMAGE" for the formats known by name only.
std::string_view format_name(ImageFormat);
// The library's own name, for messages.
std::string_view format_label(ImageFormat);
std::optional<ImageFormat> format_from_extension(std::string_view lower);
// Trimmed, leading dots dropped, case folded; "jpeg" read as "jpg".
std::optional<ImageFormat> format_from_name(std::string_view);
std::optional<ImageFormat> detect_format(std::string_view bytes);

// TANVO_MAX_IMAGE_PIXELS, else 100,000,000; read at every call.
uint64_t max_image_pixels();
// "image of WxH pixels exceeds the limit of N pixels" past the limit.
Result<void> check_pixel_count(uint64_t width, uint64_t height, std::string_view what = "image");

// Errors carry the library's text only; callers add what failed.
Result<Raster> decode_image(std::string_view bytes, ImageFormat* detected = nullptr);
Result<Raster> decode_image_as(std::string_view bytes, ImageFormat);
Result<std::string> encode_image(Raster const&, ImageFormat);

// The codecs, each behind the signature test.
Result<Raster> decode_png(std::string_view);
Result<Raster> decode_jpeg(std::string_view);
Result<Raster> decode_gif(std::string_view);
Result<Raster> decode_tiff(std::string_view);
Result<Raster> decode_bmp(std::string_view);
Result<std::string> encode_png(Raster const&);
Result<std::string> encode_jpeg(Raster const&);
Result<std::string> encode_gif(Raster const&);
Result<std::string> encode_tiff(Raster const&);
Result<std::string> encode_bmp(Raster const&);

// ==== Transforms ====

Raster convert_layout(Raster const&, Layout);
struct Rgba8 {
    uint8_t r, g, b, a;
};
Rgba8 pixel_rgba8(Raster const&, uint32_t x, uint32_t y);

enum class Filter : uint8_t { Nearest, Lanczos3, Box };
// Exactly w by h; the fitting of the aspect ratio is the caller's.
Raster resample(Raster const&, uint32_t width, uint32_t height, Filter);
// The size that fits inside w by h with the raster's aspect ratio, each side at least 1.
std::pair<uint32_t, uint32_t> fit_inside(uint32_t width, uint32_t height, uint32_t w, uint32_t h);
// Clipped to the raster.
Raster crop(Raster const&, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
Raster flip_vertical(Raster const&);
Raster flip_horizontal(Raster const&);
Raster rotate90(Raster const&);
Raster rotate180(Raster const&);
Raster rotate270(Raster const&);
Raster gaussian_blur(Raster const&, float sigma);
Raster unsharpen(Raster const&, float sigma, int threshold);
void adjust_contrast(Raster&, float amount);
// Adds value, counted in 8-bit steps, to every colour channel.
void brighten(Raster&, int value);
void rotate_hue(Raster&, int degrees);

}
