// annotate (box glyphs) and composite (blend operators), with the system's own arithmetic.
// Both visit only the part of their shape that lies inside the image.
#include "runtime/media/image.h"

#include "hex_digit.h"
#include "runtime/args.h"
#include "runtime/files/files.h"
#include "runtime/names.h"
#include "runtime/text/bytes.h"
#include "value.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace tanvo::runtime::image_media {

using media::Layout;
using media::Raster;

namespace {

// A position no argument list reaches, so a lookup with it can match by name only.
constexpr size_t KEYWORD_ONLY = std::numeric_limits<size_t>::max();
constexpr uint64_t U32_MAX = 4294967295;

Value const* keyword(EvaluatedArgs args, args::Names names) { return args::value_arg_by_name_or_pos(args, names, KEYWORD_ONLY); }

// A missing, non-integer, negative or larger than 32-bit value reads as 0 instead of failing.
uint32_t unsigned_or_zero(Value const* v)
{
    auto n = v ? as_integer(*v) : std::nullopt;
    return n && *n >= 0 && *n <= i128(U32_MAX) ? uint32_t(*n) : 0;
}

// Two hex digits, or "+" and one; any other pair reads as 0.
uint8_t hex_pair(char a, char b)
{
    if (a == '+')
        return hex_digit_value(b) >= 0 ? uint8_t(hex_digit_value(b)) : 0;
    return hex_digit_value(a) >= 0 && hex_digit_value(b) >= 0 ? uint8_t(hex_digit_value(a) * 16 + hex_digit_value(b)) : 0;
}

// White space and any number of leading "#" are dropped, then six characters are read and the rest
// ignored: "#ff8000" is 255, 128, 0. Anything shorter is black, including the three-digit form
// "#f00".
media::Rgba8 parse_colour(Value const* value)
{
    if (!value)
        return { 0, 0, 0, 255 };
    std::string text = render(*value);
    size_t first = text.find_first_not_of(" \t\r\n\f\v");
    size_t last = text.find_last_not_of(" \t\r\n\f\v");
    std::string_view t = first == std::string::npos ? std::string_view() : std::string_view(text).substr(first, last - first + 1);
    while (!t.empty() && t.front() == '#')
        t.remove_prefix(1);
    if (t.size() < 6)
        return { 0, 0, 0, 255 };
    return { hex_pair(t[0], t[1]), hex_pair(t[2], t[3]), hex_pair(t[4], t[5]), 255 };
}

// Unicode scalar values of valid UTF-8; an invalid byte counts as U+FFFD.
std::vector<char32_t> code_points(std::string_view text)
{
    std::vector<char32_t> out;
    for (size_t i = 0; i < text.size();) {
        uint8_t c = uint8_t(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // An unusable lead byte, or a sequence cut off by the end of the text, uses up one byte
        // only, so decoding resumes at the next.
        if (length == 0 || i + length > text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Keeps the payload bits of the lead byte: for C3 A9 the mask is 0x1f, and 3 << 6 | 0x29
        // gives U+00E9.
        char32_t cp = length == 1 ? c : c & (0x7f >> length);
        for (size_t k = 1; k < length; ++k)
            cp = cp << 6 | (uint8_t(text[i + k]) & 0x3f);
        out.push_back(cp);
        i += length;
    }
    return out;
}

uint64_t saturate_u32(uint64_t v) { return std::min(v, U32_MAX); }

// Glyphs are 5 by 7 cells with a solid border and an inner pattern taken from the code point, not
// letter shapes. For "A", 65, the inner cells with r + c = 5 are lit. Code points equal modulo 5
// look the same.
bool cell_lit(char32_t cp, unsigned c, unsigned r) { return r == 0 || r == 6 || c == 0 || c == 4 || (uint64_t(cp) + r + c) % 5 == 0; }

// s is the overlay and d the receiver, so `minus` takes the overlay away from the image. With s
// 200 and d 100, add gives 255, minus 0 and difference 100. An unknown operator acts as plain
// "over" and yields s.
uint8_t blend_value(std::string_view op, int s, int d)
{
    if (op == "add" || op == "plus")
        return uint8_t(std::min(s + d, 255));
    if (op == "minus" || op == "subtract")
        return uint8_t(std::max(d - s, 0));
    if (op == "difference")
        return uint8_t(std::abs(d - s));
    if (op == "darken")
        return uint8_t(std::min(s, d));
    if (op == "lighten")
        return uint8_t(std::max(s, d));
    return uint8_t(s);
}

// Text is taken as a path, an image object is decoded from its stored file, and other values are
// read as bytes.
Result<Raster> decode_overlay(Value const& overlay)
{
    if (overlay.is_text()) {
        std::string path = overlay.text();
        auto mapped = TRY(files::runtime_sandboxed_path(path));
        auto data = files::read_mapped_file(mapped);
        if (data.is_error())
            return decode_failure(data.release_error());
        auto extension = files::path_extension(path);
        // The extension alone selects the decoder for a path. The file is read first, so a read
        // failure is reported before an unknown extension.
        auto format = extension ? media::format_from_extension(names::normalize(*extension)) : std::nullopt;
        if (!format)
            return TanvoError(fmt::format("image decode failed: the image format of `{}` is not known by its extension", path));
        auto raster = media::decode_image_as(data.value(), *format);
        if (raster.is_error())
            return decode_failure(raster.release_error());
        return raster.release_value();
    }
    if (overlay.is(ValueKind::Object) && names::normalize(overlay.object().type_name()) == "image")
        return image_decode(overlay.object());
    std::string bytes = image_bytes_of(overlay);
    auto raster = media::decode_image(bytes);
    if (raster.is_error())
        return decode_failure(raster.release_error());
    return raster.release_value();
}

}

Result<void> image_annotate(ObjectValue const& object, EvaluatedArgs args)
{
    auto text = args::rendered_arg_by_name_or_pos(args, { "annotation", "text" }, 0).value_or("");
    uint64_t left = unsigned_or_zero(keyword(args, { "left", "x" }));
    uint64_t top = unsigned_or_zero(keyword(args, { "top", "y" }));
    uint64_t size = 12;
    if (Value const* v = keyword(args, { "size" })) {
        auto n = as_integer(*v);
        // No integer, or one above 32 bits, keeps the default of 12; zero and negative sizes
        // become 1.
        size = !n || *n > i128(U32_MAX) ? 12 : *n <= 1 ? 1 : uint64_t(*n);
    }
    media::Rgba8 colour = parse_colour(keyword(args, { "color" }));
    Raster raster = media::convert_layout(TRY(image_decode(object)), Layout::Rgba8);
    // A glyph is 7 cells high, so size 14 gives cells of 2 pixels and size 12 cells of 1. The
    // minimum of 1 keeps small sizes visible.
    uint64_t cell = std::max<uint64_t>(size / 7, 1);
    uint64_t width = raster.width, height = raster.height;
    auto points = code_points(text);
    for (size_t i = 0; i < points.size(); ++i) {
        // Boxes are 6 cells apart, 5 for the glyph and 1 as a gap: with cells of 2 pixels they
        // start 12 apart. The position comes from the index, so a skipped space still takes up its
        // width.
        uint64_t box_left = saturate_u32(left + saturate_u32(6 * cell * i));
        if (box_left >= width)
            break;  // every later box starts further right
        if (points[i] == U' ' || top >= height)
            continue;
        for (unsigned r = 0; r < 7; ++r) {
            uint64_t y0 = saturate_u32(top + r * cell);
            if (y0 >= height)
                break;
            // Clipping the cell to the image here is what keeps the writes below inside the
            // raster.
            uint64_t y1 = std::min(height, saturate_u32(y0 + cell));
            for (unsigned c = 0; c < 5; ++c) {
                if (!cell_lit(points[i], c, r))
                    continue;
                uint64_t x0 = saturate_u32(box_left + c * cell);
                if (x0 >= width)
                    break;
                uint64_t x1 = std::min(width, saturate_u32(x0 + cell));
                for (uint64_t y = y0; y < y1; ++y) {
                    uint8_t* p = raster.row(uint32_t(y)) + 4 * x0;
                    for (uint64_t x = x0; x < x1; ++x, p += 4) {
                        // Pixels are overwritten, not blended, and become opaque.
                        p[0] = colour.r;
                        p[1] = colour.g;
                        p[2] = colour.b;
                        p[3] = 255;
                    }
                }
            }
        }
    }
    auto comments = object.get_field("comments");
    // A `comments` field that is missing or not an array starts a new list. The text is recorded
    // even when no part of it was visible.
    ValueList items = comments && comments->is(ValueKind::Array) ? comments->array_items() : ValueList {};
    items.push_back(Value::string(text));
    object.insert_field("comments", Value::array(std::move(items)));
    return store_dynamic_image(object, std::move(raster), std::nullopt);
}

Result<void> image_composite(ObjectValue const& object, EvaluatedArgs args)
{
    Value const* overlay_arg = args::value_arg_by_name_or_pos(args, { "second", "image" }, 0);
    if (!overlay_arg)
        return TanvoError("image->composite requires an image");
    Raster overlay = media::convert_layout(TRY(decode_overlay(*overlay_arg)), Layout::Rgba8);
    auto offset = [&](args::Names names) -> int64_t {
        Value const* v = keyword(args, names);
        auto n = v ? as_integer(*v) : std::nullopt;
        return n ? int64_t(std::clamp<i128>(*n, INT64_MIN, INT64_MAX)) : 0;
    };
    int64_t x = offset({ "left", "x" }), y = offset({ "top", "y" });
    Value const* opacity_arg = keyword(args, { "opacity" });
    double opacity = opacity_arg ? as_decimal(*opacity_arg).value_or(0) : 0;
    // The share of the overlay's own alpha that is used: 1 when no opacity is given, 0.25 for
    // 0.75, so a higher value shows less of the overlay. NaN has to be replaced because clamp
    // would pass it on to the integer conversion below.
    float k = 1.0f - float(std::isnan(opacity) ? 0.0 : std::clamp(opacity, 0.0, 1.0));
    std::string op = names::normalize(args::rendered_arg_by_normalized_name(args, { "op", "operator" }).value_or("Over"));
    Raster raster = media::convert_layout(TRY(image_decode(object)), Layout::Rgba8);

    // The overlay columns and rows that land inside the receiver; nothing else is visited.
    auto span = [](int64_t at, uint32_t overlay_size, uint32_t size) {
        int64_t begin = std::clamp<int64_t>(-at, 0, overlay_size);
        int64_t end = std::clamp<int64_t>(int64_t(size) - at, 0, overlay_size);
        return std::pair { begin, std::max(begin, end) };
    };
    // Limits offsets to 2^32 either way, so that negating or subtracting them in span cannot
    // overflow. That is beyond any 32-bit size, so the overlap does not change.
    auto clamp_offset = [](int64_t v) { return std::clamp<int64_t>(v, -int64_t(U32_MAX) - 1, int64_t(U32_MAX) + 1); };
    x = clamp_offset(x);
    y = clamp_offset(y);
    auto [ox0, ox1] = span(x, overlay.width, raster.width);
    auto [oy0, oy1] = span(y, overlay.height, raster.height);
    for (int64_t oy = oy0; oy < oy1; ++oy) {
        uint8_t const* s = overlay.row(uint32_t(oy)) + 4 * ox0;
        uint8_t* d = raster.row(uint32_t(y + oy)) + 4 * (x + ox0);
        for (int64_t ox = ox0; ox < ox1; ++ox, s += 4, d += 4) {
            // Alpha is rounded to a whole step of 255 before use: 255 at a share of 0.5 becomes
            // 128. Blending 200 over 100 then gives 150.
            float weight = std::clamp(std::round(float(s[3]) * k), 0.0f, 255.0f);
            float alpha = float(int(weight)) / 255.0f;
            for (int c = 0; c < 3; ++c) {
                float v = float(blend_value(op, s[c], d[c]));
                d[c] = uint8_t(std::clamp(std::round(v * alpha + float(d[c]) * (1.0f - alpha)), 0.0f, 255.0f));
            }
            // Each visited pixel becomes opaque, even where the overlay is fully transparent;
            // pixels outside the overlap keep their alpha.
            d[3] = 255;
        }
    }
    return store_dynamic_image(object, std::move(raster), std::nullopt);
}

}
