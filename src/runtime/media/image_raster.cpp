// Rasters: layouts, format names, the pixel limit, layout conversion and the transforms.
#include "runtime/media/image_raster.h"

#include "runtime/env_lock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <numbers>

namespace tanvo::media {

namespace {

// Indexed by the numeric value of Layout, so the rows must keep the order of that enum. depth is
// channels times sample_bytes times 8, as in 3 * 2 * 8 = 48, and the pair of sample_bytes and
// channels is unique so that layout_of can search by it.
constexpr struct {
    unsigned depth, channels, sample_bytes;
    bool alpha;
} LAYOUTS[] = {
    { 8, 1, 1, false }, { 16, 2, 1, true }, { 24, 3, 1, false }, { 32, 4, 1, true },
    { 16, 1, 2, false }, { 32, 2, 2, true }, { 48, 3, 2, false }, { 64, 4, 2, true },
    { 96, 3, 4, false }, { 128, 4, 4, true },
};

// The value that stands for full intensity in a sample type: 255, 65535, or 1.0 for float. Code
// that works in sample units scales its constants by it.
template<typename T> constexpr float sample_max() { return std::is_same_v<T, float> ? 1.0f : float(std::numeric_limits<T>::max()); }

// Integer samples are rounded and clamped, since Lanczos weights can be negative and overshoot:
// 254.6 becomes 255, -3 becomes 0 and 300 becomes 255. Float samples pass unchanged, even outside
// 0 to 1.
template<typename T> T store_sample(float v)
{
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        constexpr float top = sample_max<T>();
        v = std::round(v);
        return T(v <= 0 ? 0 : v >= top ? top : v);
    }
}

template<typename T> T const* samples(Raster const& r) { return reinterpret_cast<T const*>(r.data.data()); }
template<typename T> T* samples(Raster& r) { return reinterpret_cast<T*>(r.data.data()); }

// Calls f with a value of the raster's sample type.
template<typename F> void with_sample_type(Layout layout, F&& f)
{
    switch (layout_sample_bytes(layout)) {
    case 1: f(uint8_t {}); break;
    case 2: f(uint16_t {}); break;
    default: f(float {}); break;
    }
}

// index counts samples, not bytes or pixels. Integer samples land in 0 to 1, so 128 in 8 bits
// gives about 0.502; float samples are returned as stored and may lie outside that range.
float to_unit(Raster const& r, size_t index)
{
    switch (layout_sample_bytes(r.layout)) {
    case 1: return r.data[index] / 255.0f;
    case 2: return samples<uint16_t>(r)[index] / 65535.0f;
    default: return samples<float>(r)[index];
    }
}

// ==== Separable resampling ====

struct Taps {
    // Output i is the sum of source[start[i] + k] * weights[offset[i] + k] for k below count[i].
    // The weights of all outputs lie end to end in one vector, which is why offset is needed.
    std::vector<uint32_t> start;   // first source index per output index
    std::vector<uint32_t> count;
    std::vector<uint32_t> offset;  // into weights
    std::vector<float> weights;
};

double sinc(double x)
{
    // The limit at zero is 1; the division below would give 0 / 0.
    if (x == 0)
        return 1;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

// Weights computed once per output row or column, clipped to the source and normalised.
Taps make_taps(uint32_t source, uint32_t target, Filter filter, double sigma = 0)
{
    Taps taps;
    taps.start.resize(target);
    taps.count.resize(target);
    taps.offset.resize(target);
    // Source pixels per output pixel. Shrinking widens the kernel by this factor so that every
    // source pixel contributes; enlarging keeps it at its natural width. From 8 to 2 pixels scale
    // is 4, so Lanczos3 reaches 12 pixels to each side and Box 2; from 2 to 8 scale is 1.
    double ratio = double(source) / target;
    double scale = std::max(1.0, ratio);
    double support = filter == Filter::Lanczos3 ? 3.0 * scale : filter == Filter::Box ? 0.5 * scale : 0.0;
    // A positive sigma overrides the filter. The reach is three sigmas, rounded up, in source
    // pixels: 1.5 gives 5.
    if (sigma > 0)
        support = std::max(1.0, std::ceil(3.0 * sigma));
    std::vector<double> local;
    for (uint32_t i = 0; i < target; ++i) {
        // Pixel centres sit at half positions, which keeps the result from shifting. From 8 to 2
        // pixels the ratio is 4 and the two centres fall at 2.0 and 6.0.
        double center = (i + 0.5) * ratio;
        if (filter == Filter::Nearest && sigma == 0) {
            uint32_t s = std::min<uint32_t>(uint32_t(center), source - 1);
            taps.start[i] = s;
            taps.count[i] = 1;
            taps.offset[i] = uint32_t(taps.weights.size());
            taps.weights.push_back(1.0f);
            continue;
        }
        int64_t lo = int64_t(std::floor(center - support));
        int64_t hi = int64_t(std::ceil(center + support));
        // Source pixels beyond the edge are left out, not repeated. Dividing by total further down
        // makes up for the weight lost there, so a flat area keeps its value up to the border.
        lo = std::max<int64_t>(lo, 0);
        hi = std::min<int64_t>(hi, source);
        local.clear();
        double total = 0;
        for (int64_t s = lo; s < hi; ++s) {
            double d = (s + 0.5 - center);
            // For Box the weight is the length of pixel s that the window covers. From 3 to 2
            // pixels the first window runs from 0 to 1.5, which gives weights 1 and 0.5, stored as
            // 2/3 and 1/3.
            double w;
            if (sigma > 0)
                w = std::exp(-(d * d) / (2 * sigma * sigma));
            else if (filter == Filter::Lanczos3)
                w = std::abs(d / scale) < 3.0 ? sinc(d / scale) * sinc(d / scale / 3.0) : 0.0;
            else
                w = std::max(0.0, std::min(s + 1.0, center + support) - std::max(double(s), center - support));
            local.push_back(w);
            total += w;
        }
        // Trim zero weights at both ends so the inner loops skip them.
        size_t first = 0, last = local.size();
        while (first < last && local[first] == 0)
            ++first;
        while (last > first && local[last - 1] == 0)
            --last;
        // With no usable weight the pixel under the centre is taken whole, so each output has at
        // least one tap and the division by total never sees zero. The min keeps the index inside
        // the source.
        if (first == last || total == 0) {
            uint32_t s = std::min<uint32_t>(uint32_t(center), source - 1);
            taps.start[i] = s;
            taps.count[i] = 1;
            taps.offset[i] = uint32_t(taps.weights.size());
            taps.weights.push_back(1.0f);
            continue;
        }
        taps.start[i] = uint32_t(lo + int64_t(first));
        taps.count[i] = uint32_t(last - first);
        taps.offset[i] = uint32_t(taps.weights.size());
        for (size_t k = first; k < last; ++k)
            taps.weights.push_back(float(local[k] / total));
    }
    return taps;
}

// Fills out with width * src.height pixels of N floats in the sample type's own scale, such as 0
// to 255. Nothing is rounded or clamped yet, so overshoot survives until vertical_pass. N is a
// template parameter so that the channel loops have a fixed length.
template<typename T, unsigned N>
void horizontal_pass(Raster const& src, std::vector<float>& out, uint32_t width, Taps const& taps)
{
    T const* in = samples<T>(src);
    for (uint32_t y = 0; y < src.height; ++y) {
        T const* row = in + size_t(y) * src.width * N;
        float* dst = out.data() + size_t(y) * width * N;
        for (uint32_t x = 0; x < width; ++x) {
            float acc[N] = {};
            T const* p = row + size_t(taps.start[x]) * N;
            float const* w = taps.weights.data() + taps.offset[x];
            for (uint32_t k = 0; k < taps.count[x]; ++k, p += N) {
                for (unsigned c = 0; c < N; ++c)
                    acc[c] += float(p[c]) * w[k];
            }
            for (unsigned c = 0; c < N; ++c)
                dst[size_t(x) * N + c] = acc[c];
        }
    }
}

// Adds whole weighted rows into acc instead of walking down columns, which reads memory in order.
// store_sample does the only rounding of the two passes, here at the end.
template<typename T>
void vertical_pass(std::vector<float> const& in, Raster& dst, Taps const& taps)
{
    size_t stride = size_t(dst.width) * layout_channels(dst.layout);
    T* out = samples<T>(dst);
    std::vector<float> acc(stride);
    for (uint32_t y = 0; y < dst.height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        float const* w = taps.weights.data() + taps.offset[y];
        for (uint32_t k = 0; k < taps.count[y]; ++k) {
            float const* row = in.data() + size_t(taps.start[y] + k) * stride;
            float weight = w[k];
            for (size_t i = 0; i < stride; ++i)
                acc[i] += row[i] * weight;
        }
        T* target = out + size_t(y) * stride;
        for (size_t i = 0; i < stride; ++i)
            target[i] = store_sample<T>(acc[i]);
    }
}

// across must be built for src.width to width and down for src.height to height, because the
// passes index the source by the taps without checking. The result keeps the layout of src.
Raster separable(Raster const& src, uint32_t width, uint32_t height, Taps const& across, Taps const& down)
{
    Raster dst(width, height, src.layout);
    if (src.width == 0 || src.height == 0 || width == 0 || height == 0)
        return dst;
    unsigned channels = layout_channels(src.layout);
    // Already at the new width but still at the old height, since the horizontal pass runs first.
    std::vector<float> middle(size_t(width) * src.height * channels);
    with_sample_type(src.layout, [&](auto sample) {
        using T = decltype(sample);
        switch (channels) {
        case 1: horizontal_pass<T, 1>(src, middle, width, across); break;
        case 2: horizontal_pass<T, 2>(src, middle, width, across); break;
        case 3: horizontal_pass<T, 3>(src, middle, width, across); break;
        default: horizontal_pass<T, 4>(src, middle, width, across); break;
        }
        vertical_pass<T>(middle, dst, down);
    });
    return dst;
}

// Moves whole pixels: dst(x', y') = src(x, y) under a fixed map.
template<typename Map>
Raster remap(Raster const& src, uint32_t width, uint32_t height, Map map)
{
    Raster dst(width, height, src.layout);
    size_t bytes = src.pixel_bytes();
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* out = dst.row(y);
        for (uint32_t x = 0; x < width; ++x) {
            auto [sx, sy] = map(x, y);
            std::memcpy(out + size_t(x) * bytes, src.row(sy) + size_t(sx) * bytes, bytes);
        }
    }
    return dst;
}

// Calls f(sample pointer, count of colour channels) for every pixel, alpha left out.
template<typename F> void each_colour(Raster& r, F&& f)
{
    unsigned channels = layout_channels(r.layout);
    // Alpha is the last channel where there is one, so leaving it out takes one off the count; the
    // pointer still advances by all channels.
    unsigned colours = layout_has_alpha(r.layout) ? channels - 1 : channels;
    size_t count = size_t(r.width) * r.height;
    with_sample_type(r.layout, [&](auto sample) {
        using T = decltype(sample);
        T* p = samples<T>(r);
        for (size_t i = 0; i < count; ++i, p += channels)
            f(p, colours);
    });
}

}

// ==== Layouts and formats ====

unsigned layout_depth(Layout l) { return LAYOUTS[size_t(l)].depth; }
unsigned layout_channels(Layout l) { return LAYOUTS[size_t(l)].channels; }
unsigned layout_sample_bytes(Layout l) { return LAYOUTS[size_t(l)].sample_bytes; }
bool layout_has_alpha(Layout l) { return LAYOUTS[size_t(l)].alpha; }

// Searches the table and returns the row number as the enum: 2 bytes and 3 channels match row 6,
// the 48-bit one. decode_png asks for 1 or 2 bytes with 1 to 4 channels, which all have a row.
Layout layout_of(unsigned sample_bytes, unsigned channels)
{
    for (size_t i = 0; i < std::size(LAYOUTS); ++i) {
        if (LAYOUTS[i].sample_bytes == sample_bytes && LAYOUTS[i].channels == channels)
            return Layout(i);
    }
    // Float grey has no layout of its own.
    return channels % 2 == 0 ? Layout::Rgba32F : Layout::Rgb32F;
}

std::string_view format_name(ImageFormat f)
{
    switch (f) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Tiff: return "TIFF";
    case ImageFormat::Bmp: return "BMP";
    default: return "IMAGE";
    }
}

std::string_view format_label(ImageFormat f)
{
    constexpr std::string_view labels[] = { "PNG", "JPEG", "GIF", "TIFF", "BMP", "AVIF", "WebP", "PNM", "TGA", "DDS",
        "ICO", "Radiance HDR", "OpenEXR", "Farbfeld", "QOI" };
    // Indexed by the numeric value of ImageFormat, so the labels must keep the order of that enum.
    return labels[size_t(f)];
}

// Compares exactly, so the caller must pass lower case without a dot; format_from_name does that
// clean-up first.
std::optional<ImageFormat> format_from_extension(std::string_view e)
{
    using enum ImageFormat;
    constexpr std::pair<std::string_view, ImageFormat> table[] = {
        { "png", Png }, { "apng", Png }, { "jpg", Jpeg }, { "jpeg", Jpeg }, { "jfif", Jpeg }, { "gif", Gif },
        { "tif", Tiff }, { "tiff", Tiff }, { "bmp", Bmp }, { "avif", Avif }, { "webp", WebP }, { "pbm", Pnm },
        { "pam", Pnm }, { "ppm", Pnm }, { "pgm", Pnm }, { "pnm", Pnm }, { "tga", Tga }, { "dds", Dds },
        { "ico", Ico }, { "hdr", Hdr }, { "exr", OpenExr }, { "ff", Farbfeld }, { "qoi", Qoi },
    };
    for (auto const& [name, format] : table) {
        if (name == e)
            return format;
    }
    return std::nullopt;
}

// Trims white space, then leading dots, then lowers ASCII letters, so " .PNG " is found as png. A
// whole file name such as photo.png matches nothing.
std::optional<ImageFormat> format_from_name(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == '.')
        text.remove_prefix(1);
    std::string name(text);
    for (char& c : name)
        c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    // The replacement is one character shorter, so the search goes on at + 3, just past the new
    // text.
    for (size_t at = name.find("jpeg"); at != std::string::npos; at = name.find("jpeg", at + 3))
        name.replace(at, 4, "jpg");
    if (name == "tif")
        return ImageFormat::Tiff;
    return format_from_extension(name);
}

// Looks at leading bytes alone and returns nullopt for short or unknown data. TGA has no test
// here, so it can be chosen by name but not detected.
std::optional<ImageFormat> detect_format(std::string_view b)
{
    using enum ImageFormat;
    auto starts = [&](std::string_view s) { return b.starts_with(s); };
    if (starts("\x89PNG\r\n\x1a\n"))
        return Png;
    if (starts("\xff\xd8\xff"))
        return Jpeg;
    if (starts("GIF87a") || starts("GIF89a"))
        return Gif;
    // The length is given because these signatures contain a zero byte, at which a view made from
    // the bare literal would end. The ICO test below does the same.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)))
        return Tiff;
    if (starts("BM"))
        return Bmp;
    // RIFF is a container that other formats such as WAV share, so the type at offset 8 has to
    // match too.
    if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP")
        return WebP;
    if (b.size() >= 12 && b.substr(4, 8) == "ftypavif")
        return Avif;
    if (starts("qoif"))
        return Qoi;
    if (starts("farbfeld"))
        return Farbfeld;
    if (starts("\x76\x2f\x31\x01"))
        return OpenExr;
    if (starts("#?RADIANCE") || starts("#?RGBE"))
        return Hdr;
    if (starts("DDS "))
        return Dds;
    if (starts(std::string_view("\0\0\1\0", 4)))
        return Ico;
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7')
        return Pnm;
    return std::nullopt;
}

uint64_t max_image_pixels()
{
    // Held until the text is parsed, because getenv returns a pointer into the environment that a
    // change by another holder of this lock could invalidate.
    std::lock_guard guard(environment_lock());
    char const* text = std::getenv("TANVO_MAX_IMAGE_PIXELS");
    if (!text || !*text)
        return 100'000'000;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // The whole text must be a number: 5000000 is taken, while 12k or -1 falls back to the
    // default. The sign needs its own test since strtoull accepts it and wraps the value. A limit
    // of 0 refuses images that have any pixel.
    return (*end || text[0] == '-') ? 100'000'000 : uint64_t(value);
}

// The limit itself is allowed: at the default, 10000x10000 passes and 10001x10000 fails. A zero
// side passes, as the product is 0. The variable is read anew on each call.
Result<void> check_pixel_count(uint64_t width, uint64_t height, std::string_view what)
{
    uint64_t limit = max_image_pixels();
    // Both sides are at most 32 bits, so the product cannot wrap.
    if (width * height > limit)
        return TanvoError(fmt::format("{} of {}x{} pixels exceeds the limit of {} pixels", what, width, height, limit));
    return {};
}

// Takes the caller's word for the format and does not look at the signature; decode_image is the
// entry that detects it first.
Result<Raster> decode_image_as(std::string_view bytes, ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png: return decode_png(bytes);
    case ImageFormat::Jpeg: return decode_jpeg(bytes);
    case ImageFormat::Gif: return decode_gif(bytes);
    case ImageFormat::Tiff: return decode_tiff(bytes);
    case ImageFormat::Bmp: return decode_bmp(bytes);
    default: return TanvoError(fmt::format("the image format {} is not supported", format_label(format)));
    }
}

Result<Raster> decode_image(std::string_view bytes, ImageFormat* detected)
{
    auto format = detect_format(bytes);
    if (!format)
        return TanvoError("the image format could not be determined");
    // Set before decoding, so the caller learns the format even if the decoder then fails. It
    // stays untouched if no format was recognised.
    if (detected)
        *detected = *format;
    return decode_image_as(bytes, *format);
}

Result<std::string> encode_image(Raster const& raster, ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png: return encode_png(raster);
    case ImageFormat::Jpeg: return encode_jpeg(raster);
    case ImageFormat::Gif: return encode_gif(raster);
    case ImageFormat::Tiff: return encode_tiff(raster);
    case ImageFormat::Bmp: return encode_bmp(raster);
    default: return TanvoError(fmt::format("the image format {} is not supported for encoding", format_label(format)));
    }
}

// ==== Conversion ====

Raster convert_layout(Raster const& src, Layout target)
{
    if (src.layout == target)
        return src;
    Raster dst(src.width, src.height, target);
    unsigned in_channels = layout_channels(src.layout);
    unsigned out_channels = layout_channels(target);
    bool in_alpha = layout_has_alpha(src.layout), out_alpha = layout_has_alpha(target);
    bool in_grey = in_channels - in_alpha == 1, out_grey = out_channels - out_alpha == 1;
    size_t count = size_t(src.width) * src.height;
    with_sample_type(target, [&](auto sample) {
        using T = decltype(sample);
        T* out = samples<T>(dst);
        constexpr float top = sample_max<T>();
        for (size_t i = 0; i < count; ++i) {
            size_t base = i * in_channels;
            float r = to_unit(src, base), g = r, b = r;
            if (!in_grey) {
                g = to_unit(src, base + 1);
                b = to_unit(src, base + 2);
            }
            float a = in_alpha ? to_unit(src, base + in_channels - 1) : 1.0f;
            T* p = out + i * out_channels;
            if (out_grey) {
                // The luma weights add up to 1, so white stays white; pure red in 8 bits gives
                // 0.2126 * 255, stored as 54. Grey sources skip the sum and keep their value.
                p[0] = store_sample<T>((in_grey ? r : r * 0.2126f + g * 0.7152f + b * 0.0722f) * top);
            } else {
                p[0] = store_sample<T>(r * top);
                p[1] = store_sample<T>(g * top);
                p[2] = store_sample<T>(b * top);
            }
            if (out_alpha)
                p[out_channels - 1] = store_sample<T>(a * top);
        }
    });
    return dst;
}

// Reads one pixel as 8-bit RGBA without converting the raster. x and y must lie inside it. Float
// samples beyond 0 to 1 are clamped, grey fills all three colours, and a layout without alpha
// gives 255.
Rgba8 pixel_rgba8(Raster const& r, uint32_t x, uint32_t y)
{
    unsigned channels = layout_channels(r.layout);
    bool alpha = layout_has_alpha(r.layout);
    size_t base = (size_t(y) * r.width + x) * channels;
    auto byte = [&](size_t i) {
        float v = std::round(to_unit(r, i) * 255.0f);
        return uint8_t(v <= 0 ? 0 : v >= 255 ? 255 : v);
    };
    uint8_t red = byte(base);
    bool grey = channels - alpha == 1;
    return { red, grey ? red : byte(base + 1), grey ? red : byte(base + 2), alpha ? byte(base + channels - 1) : uint8_t(255) };
}

// ==== Geometry ====

Raster resample(Raster const& src, uint32_t width, uint32_t height, Filter filter)
{
    if (width == src.width && height == src.height)
        return src;
    // There is nothing to sample, and make_taps as well as the lambda below would wrap on a side
    // of 0 minus 1.
    if (src.width == 0 || src.height == 0)
        return Raster(width, height, src.layout);
    // Nearest copies whole pixels through remap and skips the float passes. From 4 to 2 pixels the
    // step is 2, so outputs 0 and 1 take source pixels 1 and 3.
    if (filter == Filter::Nearest) {
        double sx = double(src.width) / width, sy = double(src.height) / height;
        return remap(src, width, height, [&](uint32_t x, uint32_t y) {
            return std::pair { std::min<uint32_t>(uint32_t((x + 0.5) * sx), src.width - 1),
                std::min<uint32_t>(uint32_t((y + 0.5) * sy), src.height - 1) };
        });
    }
    return separable(src, width, height, make_taps(src.width, width, filter), make_taps(src.height, height, filter));
}

// Scales width x height by the smaller of the two ratios so that both sides fit in w x h:
// 4000x3000 into 800x800 uses 0.2 and gives 800x600. Smaller images are enlarged. A side that
// rounds to 0 becomes 1, as when 1000x1 goes into 100x100 and gives 100x1.
std::pair<uint32_t, uint32_t> fit_inside(uint32_t width, uint32_t height, uint32_t w, uint32_t h)
{
    if (width == 0 || height == 0)
        return { w, h };
    double ratio = std::min(double(w) / width, double(h) / height);
    auto side = [&](uint32_t n) { return uint32_t(std::clamp(std::round(n * ratio), 1.0, 4294967295.0)); };
    return { side(width), side(height) };
}

Raster crop(Raster const& src, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    // The origin is clamped before the size so that the subtractions cannot wrap. In a source 100
    // wide, x = 90 with width 50 leaves 10 columns, and x = 150 leaves none.
    x = std::min(x, src.width);
    y = std::min(y, src.height);
    width = std::min(width, src.width - x);
    height = std::min(height, src.height - y);
    Raster dst(width, height, src.layout);
    if (width == 0 || height == 0)
        return dst;
    size_t bytes = src.pixel_bytes();
    for (uint32_t row = 0; row < height; ++row)
        std::memcpy(dst.row(row), src.row(y + row) + size_t(x) * bytes, size_t(width) * bytes);
    return dst;
}

Raster flip_vertical(Raster const& src)
{
    Raster dst(src.width, src.height, src.layout);
    for (uint32_t y = 0; y < src.height; ++y)
        std::memcpy(dst.row(y), src.row(src.height - 1 - y), src.row_bytes());
    return dst;
}

Raster flip_horizontal(Raster const& src)
{
    return remap(src, src.width, src.height, [&](uint32_t x, uint32_t y) { return std::pair { src.width - 1 - x, y }; });
}

// A clockwise turn, with the sides swapped: the output's top left pixel comes from the source's
// bottom left, (0, height - 1).
Raster rotate90(Raster const& src)
{
    return remap(src, src.height, src.width, [&](uint32_t x, uint32_t y) { return std::pair { y, src.height - 1 - x }; });
}

Raster rotate180(Raster const& src)
{
    return remap(src, src.width, src.height,
        [&](uint32_t x, uint32_t y) { return std::pair { src.width - 1 - x, src.height - 1 - y }; });
}

// A quarter turn anticlockwise: the output's top left pixel comes from the source's top right,
// (width - 1, 0).
Raster rotate270(Raster const& src)
{
    return remap(src, src.height, src.width, [&](uint32_t x, uint32_t y) { return std::pair { src.width - 1 - y, x }; });
}

// ==== Filters ====

Raster gaussian_blur(Raster const& src, float sigma)
{
    // Written as a negation so that a NaN sigma also returns the unchanged copy.
    if (!(sigma > 0) || src.width == 0 || src.height == 0)
        return src;
    // Equal source and target sizes make the ratio 1, and the positive sigma makes make_taps
    // ignore Filter::Box. A sigma of 1 yields 7 taps away from the edges, from i - 3 to i + 3.
    return separable(src, src.width, src.height, make_taps(src.width, src.width, Filter::Box, sigma),
        make_taps(src.height, src.height, Filter::Box, sigma));
}

// Adds the difference from the blurred image back onto the source where it exceeds the threshold:
// 120 against a blurred 100 with threshold 10 becomes 140. Samples at or below the threshold, and
// alpha, keep the values copied from src.
Raster unsharpen(Raster const& src, float sigma, int threshold)
{
    Raster blurred = gaussian_blur(src, sigma);
    Raster out = src;
    unsigned channels = layout_channels(src.layout);
    unsigned colours = layout_has_alpha(src.layout) ? channels - 1 : channels;
    size_t count = size_t(src.width) * src.height;
    with_sample_type(src.layout, [&](auto sample) {
        using T = decltype(sample);
        constexpr float top = sample_max<T>();
        // threshold is on the 0 to 255 scale whatever the sample type, so 10 means 2570 in 16
        // bits.
        float limit = float(threshold) * top / 255.0f;
        T const* a = samples<T>(src);
        T const* b = samples<T>(blurred);
        T* o = samples<T>(out);
        for (size_t i = 0; i < count; ++i) {
            for (unsigned c = 0; c < colours; ++c) {
                size_t k = i * channels + c;
                float diff = float(a[k]) - float(b[k]);
                if (std::abs(diff) > limit) {
                    float v = float(a[k]) + diff;
                    o[k] = store_sample<T>(std::clamp(v, 0.0f, top));
                }
            }
        }
    });
    return out;
}

void adjust_contrast(Raster& r, float amount)
{
    // Squared, so that 0 gives 1 and changes nothing, 20 gives 1.44, and -100 gives 0, which
    // flattens the colours to mid grey. Samples are stretched about 0.5: 200 in 8 bits becomes 232
    // at 1.44.
    float percent = ((100.0f + amount) / 100.0f) * ((100.0f + amount) / 100.0f);
    each_colour(r, [&](auto* p, unsigned colours) {
        using T = std::remove_pointer_t<decltype(p)>;
        constexpr float top = sample_max<T>();
        for (unsigned c = 0; c < colours; ++c) {
            float v = ((float(p[c]) / top - 0.5f) * percent + 0.5f) * top;
            p[c] = store_sample<T>(std::clamp(v, 0.0f, top));
        }
    });
}

void brighten(Raster& r, int value)
{
    each_colour(r, [&](auto* p, unsigned colours) {
        using T = std::remove_pointer_t<decltype(p)>;
        constexpr float top = sample_max<T>();
        // value is on the 0 to 255 scale, so 10 adds 2570 to a 16-bit sample; a negative value
        // darkens.
        float step = float(value) * top / 255.0f;
        for (unsigned c = 0; c < colours; ++c)
            p[c] = store_sample<T>(std::clamp(float(p[c]) + step, 0.0f, top));
    });
}

void rotate_hue(Raster& r, int degrees)
{
    // Grey has no hue, and the matrix below needs three colour samples per pixel.
    if (layout_channels(r.layout) - layout_has_alpha(r.layout) < 3)
        return;
    double angle = double(degrees) * std::numbers::pi / 180.0;
    float c = float(std::cos(angle)), s = float(std::sin(angle));
    // Each row's constants add up to 1 and its cosine and sine factors to 0, so grey pixels keep
    // their value at any angle. At 0 degrees the matrix is the identity.
    float const m[9] = {
        0.213f + c * 0.787f - s * 0.213f, 0.715f - c * 0.715f - s * 0.715f, 0.072f - c * 0.072f + s * 0.928f,
        0.213f - c * 0.213f + s * 0.143f, 0.715f + c * 0.285f + s * 0.140f, 0.072f - c * 0.072f - s * 0.283f,
        0.213f - c * 0.213f - s * 0.787f, 0.715f - c * 0.715f + s * 0.715f, 0.072f + c * 0.928f + s * 0.072f,
    };
    each_colour(r, [&](auto* p, unsigned) {
        using T = std::remove_pointer_t<decltype(p)>;
        constexpr float top = sample_max<T>();
        // Read before the loop, because p is overwritten in place and each output needs all three
        // original values.
        float red = float(p[0]), green = float(p[1]), blue = float(p[2]);
        for (int k = 0; k < 3; ++k)
            p[k] = store_sample<T>(std::clamp(m[3 * k] * red + m[3 * k + 1] * green + m[3 * k + 2] * blue, 0.0f, top));
    });
}

}
