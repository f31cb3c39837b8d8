// The image object: the `image` global, decoding and re-storing, convert, save, describe,
// pixel, and the member table with the transforms.
#include "runtime/media/image.h"

#include "runtime/args.h"
#include "runtime/builtin.h"
#include "runtime/files/files.h"
#include "runtime/files/objects.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/topics.h"
#include "runtime/text/bytes.h"
#include "value.h"
#include "value_items.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <unistd.h>

namespace tanvo::runtime::image_media {

using media::ImageFormat;
using media::Layout;
using media::Raster;

namespace {

// The raster of the file an image object was last seen holding, so that image(…) and the
// member after it, or a member after a lossless store, decode one file once. It is taken, not
// copied, by the next decode of that file, and it lives with the state. The bytes value keeps
// its box alive, so an equal address means the same file. Rasters of lossy encodings are
// never kept: a member must see what decoding the stored file gives.
struct ImageState : TopicState {
    static constexpr Topic slot = Topic::Images;
    Value bytes;
    Raster raster;
};

// Null outside a StateScope; remember and recall then do nothing and images are simply decoded
// each time.
thread_local ImageState* t_state = nullptr;

// Points t_state at this runtime's cache for the length of one call and puts the earlier pointer
// back afterwards, so nested calls, even for another runtime, restore the right one.
struct StateScope {
    ImageState* saved;
    explicit StateScope(Runtime& rt) : saved(std::exchange(t_state, &rt.topic<ImageState>())) { }
    ~StateScope() { t_state = saved; }
};

// Replaces whatever was kept before: there is room for one raster. The raster must be exactly what
// decoding `bytes` would give.
void remember(Value const& bytes, Raster&& raster)
{
    if (!t_state)
        return;
    t_state->bytes = bytes;
    t_state->raster = std::move(raster);
}

// Hands over the raster only when both values share the same box; equal contents in another box do
// not count.
std::optional<Raster> recall(Value const& bytes)
{
    if (!t_state || !t_state->bytes.is(ValueKind::Bytes) || !bytes.is(ValueKind::Bytes)
        || t_state->bytes.heap_box() != bytes.heap_box())
        return std::nullopt;
    // Clears the key before the raster is moved out, so the emptied raster cannot be recalled a
    // second time.
    t_state->bytes = Value();
    return std::move(t_state->raster);
}

// Whether decoding the encoded raster gives it back sample for sample.
bool encoding_is_exact(ImageFormat format, Layout layout)
{
    switch (format) {
    // PNG holds at most 16 bits per sample, so rasters with four-byte samples would not survive
    // it.
    case ImageFormat::Png: return media::layout_sample_bytes(layout) != 4;
    case ImageFormat::Tiff: return true;
    case ImageFormat::Bmp: return layout == Layout::Rgb8 || layout == Layout::Rgba8;
    default: return false;
    }
}

// A position that no argument can have, so the lookup can only match by name.
constexpr size_t KEYWORD_ONLY = std::numeric_limits<size_t>::max();
constexpr double U32_MAX = 4294967295.0;

Value const* keyword(EvaluatedArgs args, args::Names names) { return args::value_arg_by_name_or_pos(args, names, KEYWORD_ONLY); }

std::optional<double> number_of(Value const* v) { return v ? as_decimal(*v) : std::nullopt; }
std::optional<i128> integer_of(Value const* v) { return v ? as_integer(*v) : std::nullopt; }

// 0 to 2^32 - 1 is used; anything else counts as 0.
uint32_t unsigned_or_zero(Value const* v)
{
    // The range is tested on the wide integer before narrowing: 4294967296 and -1 both give 0
    // instead of wrapping.
    auto n = integer_of(v);
    return n && *n >= 0 && *n <= i128(U32_MAX) ? uint32_t(*n) : 0;
}

// Rounds to the nearest integer and pins the result to the int32 range. The limits are compared
// before the cast because casting a double outside the range is undefined; NaN becomes 0.
int32_t saturating_i32(double v)
{
    if (std::isnan(v))
        return 0;
    v = std::round(v);
    return v >= 2147483647.0 ? INT32_MAX : v <= -2147483648.0 ? INT32_MIN : int32_t(v);
}

// `array(…)` and the other collection objects hold their items in an array field.
bool is_byte_list(Value const& value)
{
    return value.is(ValueKind::Object) && is_collection_object_type(value.object().type_name());
}

// Builds the object that call_member recognises by its type name. A null raster gives the empty
// image with zero sizes. The resolution is a fixed 72, not a value read from the file.
Value image_fields_object(Value bytes, Value file, Raster const* raster, std::string_view format)
{
    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("bytes", std::move(bytes));
    fields.emplace("file", std::move(file));
    fields.emplace("width", Value::small_integer(raster ? raster->width : 0));
    fields.emplace("height", Value::small_integer(raster ? raster->height : 0));
    fields.emplace("depth", Value::small_integer(raster ? media::layout_depth(raster->layout) : 0));
    fields.emplace("format", Value::string(format));
    fields.emplace("resolutionH", Value::small_integer(72));
    fields.emplace("resolutionV", Value::small_integer(72));
    fields.emplace("comments", Value::array());
    return Value::object(ObjectValue::make("image", {}, {}, std::move(fields)));
}

// Maps the path through the sandbox before reading. A mapping error is passed on unchanged, while
// a read error names the path as the caller wrote it.
Result<std::string> read_image_file(std::string const& path)
{
    auto mapped = TRY(files::runtime_sandboxed_path(path));
    auto data = files::read_mapped_file(mapped);
    if (data.is_error())
        return TanvoError(fmt::format("image failed to read `{}`: {}", path, data.release_error().message()));
    return data.release_value();
}

// Uses the first unnamed argument as the source and ignores the others. Without one it returns an
// empty image and decodes nothing.
Result<Value> image_global(CallContext& cx)
{
    Value const* source = nullptr;
    for (auto const& arg : cx.args()) {
        if (!arg.name) {
            source = &arg.value;
            break;
        }
    }
    if (!source)
        return image_fields_object(Value::bytes(""), Value::null(), nullptr, "");
    std::string bytes;
    Value file = Value::null();
    std::optional<std::string> path;
    // Bytes and arrays are image data. A map or object is asked for a file path first and
    // converted to bytes only if it has none. Any other value is rendered and taken as a path, so
    // a string names a file and is not data.
    if (source->is(ValueKind::Bytes))
        bytes = source->text();
    else if (source->is(ValueKind::Array) || is_byte_list(*source))
        bytes = image_bytes_of(*source);
    else if (source->is(ValueKind::Map) || source->is(ValueKind::Object)) {
        path = files::runtime_file_path_from_value(*source);
        if (!path)
            bytes = bytes::raw_bytes_from_value(*source);
    } else {
        path = render(*source);
    }
    if (path) {
        bytes = TRY(read_image_file(*path));
        file = Value::string(*path);
    }
    // The format is reported by the decoder from the data itself, so a misleading file extension
    // does not matter.
    ImageFormat format {};
    auto raster = media::decode_image(bytes, &format);
    if (raster.is_error())
        return decode_failure(raster.release_error());
    // The same Value goes into the object and into remember, so that recall later finds matching
    // boxes.
    Value stored = Value::bytes(std::move(bytes));
    Value image = image_fields_object(stored, std::move(file), &raster.value(), media::format_name(format));
    // Kept even for lossy formats, because this raster came from decoding these very bytes.
    remember(stored, raster.release_value());
    return image;
}

// The fallback is used only for an absent field; a present one is rendered whatever its type.
std::string rendered_field(ObjectValue const& object, std::string_view name, std::string_view fallback)
{
    auto value = object.get_field(name);
    return value ? render(*value) : std::string(fallback);
}

std::string describe(ObjectValue const& object, bool short_form)
{
    std::string format = rendered_field(object, "format", "");
    std::string width = rendered_field(object, "width", "0");
    std::string height = rendered_field(object, "height", "0");
    if (!short_form)
        return fmt::format("Format: {}\nWidth: {}\nHeight: {}\nDepth: {}", format, width, height,
            rendered_field(object, "depth", "0"));
    // An empty image has no format name, which would leave a leading blank; the trim turns " 0x0"
    // into "0x0".
    std::string text = fmt::format("{} {}x{}", format, width, height);
    size_t first = text.find_first_not_of(" \t\r\n\f\v");
    size_t last = text.find_last_not_of(" \t\r\n\f\v");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Reads one pixel without changing the image. Positions past the edge use the last column or row:
// x = 500 in a 100-pixel-wide image reads column 99. Negative or unusable positions count as 0.
Result<Value> image_pixel(ObjectValue const& object, EvaluatedArgs args)
{
    Raster raster = TRY(image_decode(object));
    // Must come before the clamping below, where width - 1 would wrap for a zero width.
    if (raster.width == 0 || raster.height == 0)
        return TanvoError(fmt::format("image->pixel has no pixel in an image of {}x{} pixels", raster.width, raster.height));
    uint32_t x = unsigned_or_zero(args::value_arg_by_name_or_pos(args, { "x" }, 0));
    uint32_t y = unsigned_or_zero(args::value_arg_by_name_or_pos(args, { "y" }, 1));
    auto p = media::pixel_rgba8(raster, std::min(x, raster.width - 1), std::min(y, raster.height - 1));
    // image_decode took the raster out of the cache. It was only read here, so it goes back and a
    // loop over pixels does not decode the file each time.
    if (auto bytes = object.get_field("bytes"))
        remember(*bytes, std::move(raster));
    // Six uppercase digits, such as FF8000 for 255, 128, 0. Alpha is left out of both result
    // forms.
    if (args::normalized_arg_present(args, { "hex" }))
        return Value::string(fmt::format("{:02X}{:02X}{:02X}", p.r, p.g, p.b));
    return Value::array({ Value::small_integer(p.r), Value::small_integer(p.g), Value::small_integer(p.b) });
}

// Looks at the format name before decoding, so a bad name neither costs a decode nor takes the
// kept raster out of the cache.
Result<void> image_convert(ObjectValue const& object, EvaluatedArgs args)
{
    auto name = args::rendered_arg_by_name_or_pos(args, { "ext", "format" }, 0);
    if (!name)
        return TanvoError("image->convert requires a format");
    auto format = media::format_from_name(*name);
    if (!format)
        return TanvoError(fmt::format("unsupported image format `{}`", *name));
    Raster raster = TRY(image_decode(object));
    return store_dynamic_image(object, std::move(raster), *format);
}

Result<void> write_whole_file(files::SandboxPath const& mapped, std::string_view data)
{
    // Truncates an existing file; the process umask narrows the mode of a new one.
    auto fd = TRY(mapped.open(O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    while (!data.empty()) {
        ssize_t count = ::write(fd.get(), data.data(), data.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return TanvoError(templates::system_error_text(errno));
        // Handles partial writes by continuing with the bytes that are left.
        data.remove_prefix(size_t(count));
    }
    return {};
}

// Encodes the image, writes it, and then makes the object describe the written file. The fields
// change only after the write succeeded, so a failed save leaves the object as it was.
Result<void> image_save(ObjectValue const& object, EvaluatedArgs args)
{
    auto path = args::rendered_arg_by_name_or_pos(args, { "path", "file" }, 0);
    if (!path)
        return TanvoError("image->save requires a path");
    auto mapped = TRY(files::runtime_sandboxed_path(*path));
    TRY(files::create_parent_directories(*path));
    // The path's extension decides first, then the object's own format, then PNG. Saving a PNG
    // image as "a.jpg" therefore also turns the object into a JPEG.
    std::optional<ImageFormat> format;
    if (auto extension = files::path_extension(*path))
        format = media::format_from_extension(names::normalize(*extension));
    if (!format)
        format = media::format_from_name(rendered_field(object, "format", ""));
    if (!format)
        format = ImageFormat::Png;
    Raster raster = TRY(image_decode(object));
    auto encoded = media::encode_image(raster, *format);
    if (encoded.is_error())
        return TanvoError(fmt::format("image encode failed: {}", encoded.release_error().message()));
    if (auto written = write_whole_file(mapped, encoded.value()); written.is_error())
        return TanvoError(fmt::format("image failed to write `{}`: {}", *path, written.release_error().message()));
    object.insert_field("file", Value::string(*path));
    object.insert_field("format", Value::string(media::format_name(*format)));
    // The object now holds the new encoding, including any loss, and the raster is not kept. The
    // next member decodes these bytes.
    object.insert_field("bytes", Value::bytes(encoded.release_value()));
    return {};
}

// ==== Transforms ====

// A keyword dimension: a percentage of the current size, or a count; none when not given.
std::optional<uint32_t> image_dimension_arg(EvaluatedArgs args, std::string_view name, uint32_t current)
{
    Value const* value = keyword(args, { name });
    if (!value)
        return std::nullopt;
    std::string text = render(*value);
    size_t first = text.find_first_not_of(" \t\r\n\f\v");
    size_t last = text.find_last_not_of(" \t\r\n\f\v");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    // A percentage is taken of the current side: "50%" of 301 is 150.5 and rounds to 151.
    if (!text.empty() && text.back() == '%') {
        std::string number = text.substr(0, text.size() - 1);
        char* end = nullptr;
        // strtod would skip leading blanks, so they are refused by hand. When it is not run, `end`
        // stays null, which the next test relies on.
        double p = number.empty() || std::isspace(uint8_t(number[0])) ? NAN : std::strtod(number.c_str(), &end);
        // A number that does not parse completely, as in "abc%" or a lone "%", leaves the side at
        // its current size.
        if (std::isnan(p) || !end || *end)
            return current;
        // Clamped before the cast, so negative percentages give 1 and huge ones stay within 32
        // bits.
        return uint32_t(std::clamp(std::round(current * p / 100.0), 1.0, U32_MAX));
    }
    auto n = as_integer(*value);
    if (!n)
        return std::max<uint32_t>(current, 1);
    // Zero and negative counts become 1. Counts too large for 32 bits, like values that are no
    // integer, fall back to the current side.
    if (*n <= 1)
        return 1;
    if (*n > i128(U32_MAX))
        return std::max<uint32_t>(current, 1);
    return uint32_t(*n);
}

// Derives one side from the other's scaling ratio, rounded and never below 1.
uint32_t scaled_side(uint32_t other_side, double ratio)
{
    return uint32_t(std::clamp(std::round(other_side * ratio), 1.0, U32_MAX));
}

Result<void> image_scale(ObjectValue const& object, EvaluatedArgs args)
{
    Raster raster = TRY(image_decode(object));
    uint32_t W = raster.width, H = raster.height;
    auto width = image_dimension_arg(args, "width", W);
    auto height = image_dimension_arg(args, "height", H);
    uint32_t w = W, h = H;
    if (width && height) {
        w = *width, h = *height;
    } else if (width) {
        // A width of zero has no ratio, so the division is avoided and the height stays.
        w = W == 0 ? 1 : *width;
        h = W == 0 ? H : scaled_side(H, double(*width) / W);
    } else if (height && H != 0) {
        h = *height;
        w = scaled_side(W, double(*height) / H);
    }
    w = std::max<uint32_t>(w, 1);
    h = std::max<uint32_t>(h, 1);
    auto [fw, fh] = media::fit_inside(W, H, w, h);
    // Tested before resampling, because a large percentage can ask for far more pixels than the
    // source has.
    TRY(media::check_pixel_count(fw, fh, "image->scale result"));
    // `thumbnail` wins when both flags are present; with neither, Lanczos3 is used.
    media::Filter filter = args::normalized_arg_present(args, { "thumbnail" }) ? media::Filter::Box
        : args::normalized_arg_present(args, { "sample" })                     ? media::Filter::Nearest
                                                                               : media::Filter::Lanczos3;
    return store_dynamic_image(object, media::resample(raster, fw, fh, filter), std::nullopt);
}

// Each value is limited by what the earlier ones leave over. At 100 wide with left 30 and right
// 20, 70 columns remain after the left edge and the result is 50 wide.
Result<void> image_crop(ObjectValue const& object, EvaluatedArgs args)
{
    Raster raster = TRY(image_decode(object));
    uint32_t W = raster.width, H = raster.height;
    uint32_t left = std::min(unsigned_or_zero(keyword(args, { "left", "x" })), W);
    uint32_t top = std::min(unsigned_or_zero(keyword(args, { "top", "y" })), H);
    // Neither can wrap, since left and top were limited to the image's sides.
    uint32_t room_right = W - left, room_below = H - top;
    uint32_t right = std::min(unsigned_or_zero(keyword(args, { "right" })), room_right);
    uint32_t bottom = std::min(unsigned_or_zero(keyword(args, { "bottom" })), room_below);
    // An explicit size takes precedence over the opposite margin: with `width` given, `right` has
    // no effect. A missing or oversized number means the room minus the margin, which cannot wrap
    // because the margin is at most the room. The result is then held to the room, but never below
    // 1.
    auto side = [&](std::string_view name, uint32_t room, uint32_t margin) {
        auto n = integer_of(keyword(args, { name }));
        uint32_t value = n && *n <= i128(U32_MAX) ? (*n <= 1 ? 1 : uint32_t(*n)) : room - margin;
        return std::max<uint32_t>(std::min(value, room), 1);
    };
    uint32_t width = side("width", room_right, right);
    uint32_t height = side("height", room_below, bottom);
    TRY(media::check_pixel_count(width, height, "image->crop result"));
    return store_dynamic_image(object, media::crop(raster, left, top, width, height), std::nullopt);
}

// Turns only by quarter turns. Other angles leave the pixels alone, though the image is still
// encoded and stored again.
Result<void> image_rotate(ObjectValue const& object, EvaluatedArgs args)
{
    auto angle = integer_of(args::value_arg_by_name_or_pos(args, { "deg", "degrees" }, 0)).value_or(0);
    // Reduced while still a wide integer, so a huge angle narrows without loss. The remainder
    // keeps its sign: -90 stays -90 and becomes 270, while 450 becomes 90.
    int degrees = int(angle % 360);
    if (degrees < 0)
        degrees += 360;
    Raster raster = TRY(image_decode(object));
    if (degrees == 90)
        raster = media::rotate90(raster);
    else if (degrees == 180)
        raster = media::rotate180(raster);
    else if (degrees == 270)
        raster = media::rotate270(raster);
    return store_dynamic_image(object, std::move(raster), std::nullopt);
}

// All three settings are percentages where 100 means no change, and they are applied in the order
// brightness, saturation, hue. A step at 100 is skipped and does not touch the raster.
Result<void> image_modulate(ObjectValue const& object, EvaluatedArgs args)
{
    double brightness = number_of(args::value_arg_by_name_or_pos(args, { "brightness", "bright" }, 0)).value_or(100);
    double saturation = number_of(args::value_arg_by_name_or_pos(args, { "saturation", "sat" }, 1)).value_or(100);
    auto hue = number_of(args::value_arg_by_name_or_pos(args, { "hue" }, 2));
    double shift = hue ? *hue - 100 : 0;
    Raster raster = TRY(image_decode(object));
    // One percent is 2.55 steps of the 0 to 255 scale, so a brightness of 120 adds 51.
    if (int32_t b = saturating_i32((brightness - 100) * 2.55); b != 0)
        media::brighten(raster, b);
    constexpr double epsilon = std::numeric_limits<double>::epsilon();
    if (std::abs(saturation - 100) > epsilon) {
        // The loop below walks four bytes per pixel and needs this layout. Converting only here
        // lets an image with unchanged saturation keep its own layout.
        raster = media::convert_layout(raster, Layout::Rgba8);
        double factor = std::max(saturation / 100, 0.0);
        // std::max passes a NaN in its first argument through, so that case is caught separately
        // and treated as no saturation.
        float f = std::isnan(factor) ? 0.0f : float(factor);
        uint8_t* p = raster.data.data();
        for (size_t i = 0, n = size_t(raster.width) * raster.height; i < n; ++i, p += 4) {
            // Grey value of the pixel, taken before its channels are overwritten. Each channel's
            // distance from it is multiplied by the factor. For 200, 100, 50 the grey is 124.2:
            // factor 0 makes all three 124, and factor 2 takes red to 275.8, held at 255. Alpha is
            // left alone.
            float luma = (p[0] * 0.299f + p[1] * 0.587f) + p[2] * 0.114f;
            for (int c = 0; c < 3; ++c)
                p[c] = uint8_t(std::clamp(std::round((p[c] - luma) * f + luma), 0.0f, 255.0f));
        }
    }
    // One percent is 3.6 degrees, so a hue of 150 turns the colours by 180 degrees.
    if (std::abs(shift) > epsilon)
        media::rotate_hue(raster, saturating_i32(shift * 3.6));
    return store_dynamic_image(object, std::move(raster), std::nullopt);
}

// Selects the operation in image_transform, which shares the decoding and storing between these
// members.
enum class Step : uint8_t { FlipV, FlipH, Blur, Sharpen, Contrast, Enhance };

// Reads the settings of the chosen step first, then decodes, changes and stores in the object's
// present format. Steps that take no settings ignore their arguments.
Result<void> image_transform(ObjectValue const& object, Step step, EvaluatedArgs args)
{
    float sigma = 0;
    int threshold = 1;
    float amount = 10;
    if (step == Step::Blur) {
        double s = number_of(args::value_arg_by_name_or_pos(args, { "sigma", "radius", "angle" }, 0)).value_or(1.0);
        // Missing gives 1; negative or NaN gives 0.
        sigma = float(std::isnan(s) || s < 0 ? 0.0 : s);
    } else if (step == Step::Sharpen) {
        // The sigma is the second positional argument here, unlike for blur, where it is the
        // first.
        double s = number_of(args::value_arg_by_name_or_pos(args, { "sigma" }, 1)).value_or(1.0);
        // Held to at least 0.1, which NaN also becomes.
        sigma = float(std::isnan(s) ? 0.1 : std::max(s, 0.1));
        auto t = integer_of(keyword(args, { "threshold" }));
        threshold = t ? int(std::clamp<i128>(*t, 0, 255)) : 1;
    } else if (step == Step::Contrast) {
        // No argument or a truthy first one raises the contrast; a falsy one lowers it by the same
        // amount.
        amount = args.empty() || args[0].value.is_truthy() ? 10.0f : -10.0f;
    }
    Raster raster = TRY(image_decode(object));
    switch (step) {
    case Step::FlipV: raster = media::flip_vertical(raster); break;
    case Step::FlipH: raster = media::flip_horizontal(raster); break;
    case Step::Blur: raster = media::gaussian_blur(raster, sigma); break;
    case Step::Sharpen: raster = media::unsharpen(raster, sigma, threshold); break;
    case Step::Contrast: media::adjust_contrast(raster, amount); break;
    case Step::Enhance:
        // Contrast comes first, so the sharpening works on the edges it has already strengthened.
        media::adjust_contrast(raster, 6.0f);
        raster = media::unsharpen(raster, 0.8f, 1);
        break;
    }
    return store_dynamic_image(object, std::move(raster), std::nullopt);
}

// Without arguments nothing happens, and a null argument clears the list. Anything else is
// rendered to text and appended.
void add_comment(ObjectValue const& object, EvaluatedArgs args)
{
    if (args.empty())
        return;
    if (args[0].value.is_void_or_null()) {
        object.insert_field("comments", Value::array());
        return;
    }
    auto comments = object.get_field("comments");
    // Works on a copy of the items and stores a new array. A `comments` field that holds something
    // other than an array is replaced by a fresh list.
    ValueList items = comments && comments->is(ValueKind::Array) ? comments->array_items() : ValueList {};
    items.push_back(Value::string(render(args[0].value)));
    object.insert_field("comments", Value::array(std::move(items)));
}

// ==== The member table ====

enum class Member : uint8_t {
    Type, File, Width, Height, Depth, Format, Bytes, Comments, ResolutionH, ResolutionV, Describe, AsString, Pixel,
    Convert, Save, Scale, Crop, Rotate, FlipV, FlipH, Blur, Sharpen, Enhance, Contrast, Modulate, AddComment,
    Annotate, Composite, Execute,
};

// Spellings are lower case and several may lead to one member. call_member compares them exactly,
// so the name must arrive normalised. A new member needs an enumerator, a row here and a case in
// the switch.
constexpr std::pair<std::string_view, Member> MEMBERS[] = {
    { "type", Member::Type }, { "file", Member::File }, { "width", Member::Width }, { "height", Member::Height },
    { "depth", Member::Depth }, { "format", Member::Format }, { "bytes", Member::Bytes }, { "data", Member::Bytes },
    { "asbytes", Member::Bytes }, { "as_bytes", Member::Bytes }, { "comments", Member::Comments },
    { "resolutionh", Member::ResolutionH }, { "resolution_h", Member::ResolutionH },
    { "resolutionx", Member::ResolutionH }, { "resolution_x", Member::ResolutionH },
    { "resolutionv", Member::ResolutionV }, { "resolution_v", Member::ResolutionV },
    { "resolutiony", Member::ResolutionV }, { "resolution_y", Member::ResolutionV },
    { "describe", Member::Describe }, { "as_string", Member::AsString }, { "asstring", Member::AsString },
    { "pixel", Member::Pixel }, { "convert", Member::Convert }, { "save", Member::Save }, { "scale", Member::Scale },
    { "crop", Member::Crop }, { "rotate", Member::Rotate }, { "flipv", Member::FlipV }, { "flip_v", Member::FlipV },
    { "fliph", Member::FlipH }, { "flip_h", Member::FlipH }, { "blur", Member::Blur }, { "sharpen", Member::Sharpen },
    { "enhance", Member::Enhance }, { "contrast", Member::Contrast }, { "modulate", Member::Modulate },
    { "add_comment", Member::AddComment }, { "addcomment", Member::AddComment }, { "annotate", Member::Annotate },
    { "composite", Member::Composite }, { "execute", Member::Execute },
};

// For members that just read a field; the fallback answers when the object lacks it.
Value field_or(ObjectValue const& object, std::string_view name, Value fallback)
{
    auto value = object.get_field(name);
    return value ? std::move(*value) : std::move(fallback);
}

// Members that change the image return the receiver, so calls can be chained; an error is passed
// on instead.
Result<Value> changed(Result<void> result, Value const& receiver)
{
    if (result.is_error())
        return result.release_error();
    return receiver;
}

}

// Unwraps a collection object to its inner array first, so that the items are converted and not
// the object around them. Without an array inside, the value is converted as it stands.
std::string image_bytes_of(Value const& value)
{
    if (is_byte_list(value)) {
        if (auto items = value.object().get_field(COLLECTION_ITEMS_FIELD); items && items->is(ValueKind::Array))
            return bytes::raw_bytes_from_value(*items);
    }
    return bytes::raw_bytes_from_value(value);
}

// Gives decoding errors the same prefix wherever they arise in this namespace.
TanvoError decode_failure(TanvoError const& library)
{
    return TanvoError(fmt::format("image decode failed: {}", library.message()));
}

// Gives the caller a raster of its own, free to modify. A kept one leaves the cache in the
// process, so a caller that changes nothing can hand it back, as image_pixel does.
Result<Raster> image_decode(ObjectValue const& object)
{
    auto field = object.get_field("bytes");
    if (field) {
        if (auto kept = recall(*field))
            return std::move(*kept);
    }
    // Declared out here because `bytes` may point into it until decoding is done.
    std::string converted;
    std::string_view bytes;
    if (field && field->is(ValueKind::Bytes))
        bytes = field->text();
    else if (field) {
        converted = bytes::raw_bytes_from_value(*field);
        bytes = converted;
    }
    auto raster = media::decode_image(bytes);
    if (raster.is_error())
        return decode_failure(raster.release_error());
    return raster.release_value();
}

// Falls back to PNG when the field is missing or names no known format.
ImageFormat image_format_from_object(ObjectValue const& object)
{
    auto field = object.get_field("format");
    return (field ? media::format_from_name(render(*field)) : std::nullopt).value_or(ImageFormat::Png);
}

// The common end of the members that alter pixels: encodes the raster and updates the fields to
// match. Without a format the object's present one is used. The `file` field is not touched, so it
// may name a file with older contents.
Result<void> store_dynamic_image(ObjectValue const& object, Raster raster, std::optional<ImageFormat> format)
{
    ImageFormat target = format.value_or(image_format_from_object(object));
    auto encoded = media::encode_image(raster, target);
    // Returns before the first field is written, so a failed encode leaves the object consistent.
    if (encoded.is_error())
        return TanvoError(fmt::format("image encode failed: {}", encoded.release_error().message()));
    Value bytes = Value::bytes(encoded.release_value());
    object.insert_field("bytes", bytes);
    object.insert_field("width", Value::small_integer(raster.width));
    object.insert_field("height", Value::small_integer(raster.height));
    object.insert_field("depth", Value::small_integer(media::layout_depth(raster.layout)));
    object.insert_field("format", Value::string(media::format_name(target)));
    // Comes last because it moves the raster whose size the fields above needed. An 8-bit PNG that
    // is scaled and then cropped is thus decoded once; a JPEG is decoded again for the crop.
    if (encoding_is_exact(target, raster.layout))
        remember(bytes, std::move(raster));
    return {};
}

// Takes over bytes produced elsewhere, as image_execute does. They are decoded before any field
// changes, so unreadable data leaves the object alone. The format comes from the data, not from
// the old field.
Result<void> update_image_object_from_bytes(ObjectValue const& object, std::string bytes)
{
    ImageFormat format {};
    auto raster = media::decode_image(bytes, &format);
    if (raster.is_error())
        return decode_failure(raster.release_error());
    object.insert_field("bytes", Value::bytes(std::move(bytes)));
    object.insert_field("width", Value::small_integer(raster.value().width));
    object.insert_field("height", Value::small_integer(raster.value().height));
    object.insert_field("depth", Value::small_integer(media::layout_depth(raster.value().layout)));
    object.insert_field("format", Value::string(media::format_name(format)));
    return {};
}

bool global_serves(std::string_view normalised) { return normalised == "image"; }

// Returns nullopt for a name it does not serve, which is different from an error in the result.
// The scope must exist before image_global runs, or the decoded raster would not be kept for the
// member that follows.
std::optional<Result<Value>> call_global(CallContext& cx)
{
    if (cx.normalized_name() != "image")
        return std::nullopt;
    StateScope scope(cx.runtime());
    return image_global(cx);
}

// Returns nullopt when the receiver is not an image or the name is not in the table. Otherwise it
// runs the member: readers return a value, modifiers return the receiver or an error.
std::optional<Result<Value>> call_member(Runtime& rt, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& arg_list)
{
    if (!receiver.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue object = receiver.object();
    if (names::normalize(object.type_name()) != "image")
        return std::nullopt;
    auto row = std::ranges::find_if(MEMBERS, [&](auto const& entry) { return entry.first == name; });
    if (row == std::end(MEMBERS))
        return std::nullopt;
    EvaluatedArgs args(arg_list);
    // Has to span the whole switch, since the members reach the raster cache through t_state.
    StateScope scope(rt);
    switch (row->second) {
    case Member::Type: return Result<Value>(Value::string("image"));
    case Member::File: return Result<Value>(field_or(object, "file", Value::null()));
    case Member::Width: return Result<Value>(field_or(object, "width", Value::small_integer(0)));
    case Member::Height: return Result<Value>(field_or(object, "height", Value::small_integer(0)));
    case Member::Depth: return Result<Value>(field_or(object, "depth", Value::small_integer(0)));
    case Member::Format: return Result<Value>(field_or(object, "format", Value::string("")));
    case Member::Bytes: return Result<Value>(field_or(object, "bytes", Value::bytes("")));
    case Member::Comments: return Result<Value>(field_or(object, "comments", Value::array()));
    case Member::ResolutionH: return Result<Value>(field_or(object, "resolutionH", Value::small_integer(72)));
    case Member::ResolutionV: return Result<Value>(field_or(object, "resolutionV", Value::small_integer(72)));
    case Member::Describe:
        return Result<Value>(Value::string(describe(object, args::normalized_arg_present(args, { "short" }))));
    // The same text as `describe` with the `short` flag.
    case Member::AsString: return Result<Value>(Value::string(describe(object, true)));
    case Member::Pixel: return image_pixel(object, args);
    case Member::Convert: return changed(image_convert(object, args), receiver);
    case Member::Save: return changed(image_save(object, args), receiver);
    case Member::Scale: return changed(image_scale(object, args), receiver);
    case Member::Crop: return changed(image_crop(object, args), receiver);
    case Member::Rotate: return changed(image_rotate(object, args), receiver);
    case Member::FlipV: return changed(image_transform(object, Step::FlipV, args), receiver);
    case Member::FlipH: return changed(image_transform(object, Step::FlipH, args), receiver);
    case Member::Blur: return changed(image_transform(object, Step::Blur, args), receiver);
    case Member::Sharpen: return changed(image_transform(object, Step::Sharpen, args), receiver);
    case Member::Enhance: return changed(image_transform(object, Step::Enhance, args), receiver);
    case Member::Contrast: return changed(image_transform(object, Step::Contrast, args), receiver);
    case Member::Modulate: return changed(image_modulate(object, args), receiver);
    case Member::AddComment: add_comment(object, args); return Result<Value>(receiver);
    case Member::Annotate: return changed(image_annotate(object, args), receiver);
    case Member::Composite: return changed(image_composite(object, args), receiver);
    case Member::Execute: return changed(image_execute(rt, object, args), receiver);
    }
    // Not reached for a listed member, because each case above returns; it gives the function a
    // result on the path after the switch.
    return std::nullopt;
}

}
