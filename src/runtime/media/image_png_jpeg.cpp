// The PNG and JPEG codecs over libpng and libjpeg-turbo. Both libraries report errors by
// longjmp, so every frame between setjmp and the library call is C or holds only objects
// constructed before setjmp.
#include "runtime/media/image_raster.h"

#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include <jpeglib.h>
#include <png.h>

// Only locals changed after setjmp are unspecified after the jump, and none is read then; the
// compiler cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wclobbered"
#endif

namespace tanvo::media {

namespace {

// ==== PNG ====

struct PngState {
    std::string_view input;
    size_t at = 0;
    std::string* output = nullptr;
    char message[200] = "PNG error";
};

// libpng does not allow an error handler to return, so the text is saved first and the jump then
// lands at the setjmp in decode_png or encode_png. Longer texts are cut to 199 characters.
void png_fail(png_structp png, png_const_charp text)
{
    auto* state = static_cast<PngState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", text);
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) { }

void png_read_bytes(png_structp png, png_bytep out, png_size_t count)
{
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    // at stays within the input, so this subtraction cannot wrap, whereas at + count could. With
    // 10 bytes, at 8 and a request for 4, the 2 left are too few and png_error jumps out before
    // the copy.
    if (state->input.size() - state->at < count)
        png_error(png, "PNG data is truncated");
    std::memcpy(out, state->input.data() + state->at, count);
    state->at += count;
}

void png_write_bytes(png_structp png, png_bytep data, png_size_t count)
{
    auto* state = static_cast<PngState*>(png_get_io_ptr(png));
    state->output->append(reinterpret_cast<char const*>(data), count);
}

// The output is a string in memory, so nothing needs flushing. Passing null instead would make
// libpng use its own flush, which treats the io pointer as a FILE.
void png_flush_nothing(png_structp) { }

// The jump lands back in the function that owns this object, so the return after an error runs
// this destructor too. A null png makes the libpng call do nothing.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// ==== JPEG ====

struct JpegError {
    // Must stay the first member: libjpeg is given the address of manager, and jpeg_fail casts
    // that pointer back to the whole JpegError.
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = "JPEG error";
};

// Takes the place of libjpeg's default handler, which would end the process. The text is formatted
// before the jump because the code after setjmp destroys info.
void jpeg_fail(j_common_ptr info)
{
    auto* error = reinterpret_cast<JpegError*>(info->err);
    (*info->err->format_message)(info, error->message);
    std::longjmp(error->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) { }

}

Result<Raster> decode_png(std::string_view bytes)
{
    // IHDR comes first, so the size is checked before libpng reads any further chunk.
    if (bytes.size() >= 24 && bytes.substr(12, 4) == "IHDR") {
        // PNG integers have the high byte first. Going through uint8_t keeps a negative char from
        // spreading its sign bits; bytes 00 00 04 00 give 1024.
        auto be32 = [&](size_t at) {
            return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16
                | uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
        };
        TRY(check_pixel_count(be32(16), be32(20)));
    }
    PngState state { bytes };
    PngReader reader;
    Raster raster;
    std::vector<png_bytep> rows;
    Result<void> limit = {};
    // Creation reports failure by returning null, so it can run before setjmp has armed the jump
    // buffer.
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_quiet);
    if (!reader.png)
        return TanvoError("PNG decoder could not start");
    reader.info = png_create_info_struct(reader.png);
    if (!reader.info)
        return TanvoError("PNG decoder could not start");
    if (setjmp(png_jmpbuf(reader.png)))
        return TanvoError(state.message);
    png_set_read_fn(reader.png, &state, png_read_bytes);
    // libpng's default limit of a million pixels per side would refuse a long thin image such as
    // 2000000x10. Raising it to the format's maximum leaves check_pixel_count to decide on the
    // product.
    png_set_user_limits(reader.png, 0x7fffffff, 0x7fffffff);
    png_read_info(reader.png, reader.info);
    png_uint_32 width = png_get_image_width(reader.png, reader.info);
    png_uint_32 height = png_get_image_height(reader.png, reader.info);
    limit = check_pixel_count(width, height);
    if (limit.is_error())
        return limit.release_error();
    // Turns palettes into RGB, grey below 8 bits into 8 bits, and a tRNS chunk into alpha, so the
    // rows that follow have one to four channels of 8 or 16 bits.
    png_set_expand(reader.png);
    if (png_get_bit_depth(reader.png, reader.info) == 16 && std::endian::native == std::endian::little)
        png_set_swap(reader.png);
    png_set_interlace_handling(reader.png);
    // From here the getters describe the transformed rows, so it has to follow the png_set calls.
    // A 4-bit palette image with tRNS now reports 4 channels at depth 8.
    png_read_update_info(reader.png, reader.info);
    unsigned channels = png_get_channels(reader.png, reader.info);
    unsigned depth = png_get_bit_depth(reader.png, reader.info);
    raster = Raster(width, height, layout_of(depth == 16 ? 2 : 1, channels));
    // libpng writes straight into the raster's rows, so a differing row length would run past
    // them. png_error jumps to the setjmp above.
    if (png_get_rowbytes(reader.png, reader.info) != raster.row_bytes())
        png_error(reader.png, "unexpected PNG row layout");
    rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = raster.row(y);
    png_read_image(reader.png, rows.data());
    return raster;
}

Result<std::string> encode_png(Raster const& input)
{
    Raster const* source = &input;
    Raster converted;
    // PNG has no float samples, so float rasters go to 16 bits. convert_layout clamps values
    // outside 0 to 1 on the way.
    if (layout_sample_bytes(input.layout) == 4) {
        converted = convert_layout(input, layout_has_alpha(input.layout) ? Layout::Rgba16 : Layout::Rgb16);
        source = &converted;
    }
    if (source->width == 0 || source->height == 0)
        return TanvoError(fmt::format("PNG cannot hold an image of {}x{} pixels", source->width, source->height));
    std::string out;
    PngState state;
    state.output = &out;
    PngWriter writer;
    std::vector<png_bytep> rows;
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_fail, png_quiet);
    if (!writer.png)
        return TanvoError("PNG encoder could not start");
    writer.info = png_create_info_struct(writer.png);
    if (!writer.info)
        return TanvoError("PNG encoder could not start");
    if (setjmp(png_jmpbuf(writer.png)))
        return TanvoError(state.message);
    png_set_write_fn(writer.png, &state, png_write_bytes, png_flush_nothing);
    // Indexed by channel count minus one: Rgba16 has 4 channels and picks PNG_COLOR_TYPE_RGBA,
    // with bits at 16.
    static constexpr int TYPES[] = { PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGBA };
    unsigned bits = layout_sample_bytes(source->layout) * 8;
    png_set_IHDR(writer.png, writer.info, source->width, source->height, int(bits),
        TYPES[layout_channels(source->layout) - 1], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(writer.png, 3);
    png_write_info(writer.png, writer.info);
    if (bits == 16 && std::endian::native == std::endian::little)
        png_set_swap(writer.png);
    rows.resize(source->height);
    for (uint32_t y = 0; y < source->height; ++y)
        rows[y] = const_cast<png_bytep>(source->row(y));
    png_write_image(writer.png, rows.data());
    png_write_end(writer.png, writer.info);
    return out;
}

Result<Raster> decode_jpeg(std::string_view bytes)
{
    // Zeroed so that jpeg_destroy_decompress can be called even if the jump comes from
    // jpeg_create_decompress itself, before anything was allocated.
    jpeg_decompress_struct info {};
    JpegError error;
    Raster raster;
    Result<void> limit = {};
    std::vector<uint8_t> cmyk;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_fail;
    error.manager.emit_message = jpeg_quiet;
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return TanvoError(error.message);
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    limit = check_pixel_count(info.image_width, info.image_height);
    if (limit.is_error()) {
        jpeg_destroy_decompress(&info);
        return limit.release_error();
    }
    bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
    bool four = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    // libjpeg turns YCCK into CMYK but not CMYK into RGB, so four-channel files are read as CMYK
    // and reduced to RGB in the loop below.
    info.out_color_space = grey ? JCS_GRAYSCALE : four ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&info);
    raster = Raster(info.output_width, info.output_height, grey ? Layout::Gray8 : Layout::Rgb8);
    if (four)
        cmyk.resize(size_t(info.output_width) * 4);
    while (info.output_scanline < info.output_height) {
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        uint8_t* row = raster.row(info.output_scanline);
        JSAMPROW target = four ? cmyk.data() : row;
        jpeg_read_scanlines(&info, &target, 1);
        if (four) {
            // Adobe writes CMYK inverted, which is what this arithmetic expects.
            for (uint32_t x = 0; x < info.output_width; ++x) {
                // Each colour is scaled by k, with 127 added to round to nearest. For c = 200, k =
                // 255 keeps 200, k = 128 gives 25727 / 255 = 100, and k = 0 gives black.
                unsigned k = cmyk[4 * x + 3];
                for (int c = 0; c < 3; ++c)
                    row[3 * x + c] = uint8_t((cmyk[4 * x + c] * k + 127) / 255);
            }
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return raster;
}

Result<std::string> encode_jpeg(Raster const& input)
{
    // Grey with alpha counts as grey: 2 channels less 1 is 1. JPEG has no alpha, and
    // convert_layout drops it without blending.
    bool grey = layout_channels(input.layout) - layout_has_alpha(input.layout) == 1;
    Layout wanted = grey ? Layout::Gray8 : Layout::Rgb8;
    Raster converted;
    Raster const* source = &input;
    if (input.layout != wanted) {
        converted = convert_layout(input, wanted);
        source = &converted;
    }
    if (source->width == 0 || source->height == 0 || source->width > 65500 || source->height > 65500)
        return TanvoError(fmt::format("JPEG cannot hold an image of {}x{} pixels", source->width, source->height));
    jpeg_compress_struct info {};
    JpegError error;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_fail;
    error.manager.emit_message = jpeg_quiet;
    if (setjmp(error.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return TanvoError(error.message);
    }
    jpeg_create_compress(&info);
    // With a null buffer and size 0 libjpeg allocates the output by malloc, hence std::free rather
    // than delete.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = source->width;
    info.image_height = source->height;
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // Reads in_color_space to choose the file's own colour space and sampling, so the fields above
    // must be set first; quality is set afterwards because the defaults would overwrite it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 85, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(source->row(info.next_scanline));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // buffer and size hold their final values once jpeg_finish_compress has run, so the copy is
    // made after it and before the free.
    std::string out(reinterpret_cast<char const*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

}
