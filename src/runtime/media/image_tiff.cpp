// The TIFF codec over libtiff, on memory through client procedures. Messages go to the handle's
// own handlers, never to the process-wide ones or to standard error.
#include "runtime/media/image_raster.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>

#include <tiffio.h>

namespace tanvo::media {

namespace {

struct TiffMemory {
    std::string_view input;
    std::string* output = nullptr;
    uint64_t at = 0;
    std::string message;
};

tmsize_t tiff_read(thandle_t handle, void* out, tmsize_t count)
{
    auto* m = static_cast<TiffMemory*>(handle);
    uint64_t size = m->output ? m->output->size() : m->input.size();
    char const* data = m->output ? m->output->data() : m->input.data();
    if (m->at >= size || count <= 0)
        return 0;
    uint64_t n = std::min<uint64_t>(uint64_t(count), size - m->at);
    std::memcpy(out, data + m->at, n);
    m->at += n;
    return tmsize_t(n);
}

tmsize_t tiff_write(thandle_t handle, void* data, tmsize_t count)
{
    auto* m = static_cast<TiffMemory*>(handle);
    if (!m->output || count < 0)
        return -1;
    if (m->output->size() < m->at + uint64_t(count))
        m->output->resize(m->at + uint64_t(count));
    std::memcpy(m->output->data() + m->at, data, size_t(count));
    m->at += uint64_t(count);
    return count;
}

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence)
{
    auto* m = static_cast<TiffMemory*>(handle);
    uint64_t size = m->output ? m->output->size() : m->input.size();
    uint64_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? size : 0;
    m->at = base + offset;
    return m->at;
}

int tiff_close(thandle_t) { return 0; }

toff_t tiff_size(thandle_t handle)
{
    auto* m = static_cast<TiffMemory*>(handle);
    return m->output ? m->output->size() : m->input.size();
}

int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) { }

int tiff_error(TIFF*, void* user, char const* module, char const* format, va_list list)
{
    auto* m = static_cast<TiffMemory*>(user);
    if (m->message.empty()) {
        char buffer[256];
        std::vsnprintf(buffer, sizeof buffer, format, list);
        m->message = module ? fmt::format("{}: {}", module, buffer) : std::string(buffer);
    }
    return 1;
}

int tiff_quiet(TIFF*, void*, char const*, char const*, va_list) { return 1; }

struct TiffHandle {
    TIFF* tiff = nullptr;
    ~TiffHandle()
    {
        if (tiff)
            TIFFClose(tiff);
    }
};

TIFF* open_tiff(TiffMemory& memory, char const* mode)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error, &memory);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, &memory);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(1) << 30);
    TIFF* tiff = TIFFClientOpenExt("memory", mode, &memory, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
        tiff_map, tiff_unmap, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

TanvoError tiff_failure(TiffMemory const& memory, std::string_view fallback)
{
    return TanvoError(memory.message.empty() ? std::string(fallback) : memory.message);
}

}

Result<Raster> decode_tiff(std::string_view bytes)
{
    TiffMemory memory;
    memory.input = bytes;
    TiffHandle handle;
    handle.tiff = open_tiff(memory, "rm");
    if (!handle.tiff)
        return tiff_failure(memory, "TIFF data cannot be read");
    TIFF* tiff = handle.tiff;
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, channels = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &channels);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (width == 0 || height == 0)
        return TanvoError("TIFF image has no pixels");
    TRY(check_pixel_count(width, height));

    // The layouts a raster holds are read as they are; anything else through libtiff's RGBA reader.
    bool grey = photometric == PHOTOMETRIC_MINISBLACK && (channels == 1 || channels == 2);
    bool rgb = photometric == PHOTOMETRIC_RGB && (channels == 3 || channels == 4);
    bool integer = format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16);
    bool floating = format == SAMPLEFORMAT_IEEEFP && bits == 32 && rgb;
    if ((grey || rgb) && (integer || floating) && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tiff)) {
        Raster raster(width, height, layout_of(bits / 8, channels));
        if (uint64_t(TIFFScanlineSize64(tiff)) != raster.row_bytes())
            return TanvoError("unexpected TIFF row layout");
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(tiff, raster.row(y), y, 0) < 0)
                return tiff_failure(memory, "TIFF data is damaged");
        }
        return raster;
    }
    char message[1024] = "";
    if (!TIFFRGBAImageOK(tiff, message))
        return TanvoError(message[0] ? std::string(message) : std::string("TIFF layout is not supported"));
    Raster raster(width, height, Layout::Rgba8);
    if (!TIFFReadRGBAImageOriented(tiff, width, height, reinterpret_cast<uint32_t*>(raster.data.data()),
            ORIENTATION_TOPLEFT, 0))
        return tiff_failure(memory, "TIFF data is damaged");
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = 0; i < raster.data.size(); i += 4)
            std::reverse(raster.data.begin() + ptrdiff_t(i), raster.data.begin() + ptrdiff_t(i) + 4);
    }
    return raster;
}

Result<std::string> encode_tiff(Raster const& raster)
{
    if (raster.width == 0 || raster.height == 0)
        return TanvoError(fmt::format("TIFF cannot hold an image of {}x{} pixels", raster.width, raster.height));
    std::string out;
    TiffMemory memory;
    memory.output = &out;
    {
        TiffHandle handle;
        handle.tiff = open_tiff(memory, "w");
        if (!handle.tiff)
            return tiff_failure(memory, "TIFF encoder could not start");
        TIFF* tiff = handle.tiff;
        unsigned channels = layout_channels(raster.layout);
        bool alpha = layout_has_alpha(raster.layout);
        unsigned bits = layout_sample_bytes(raster.layout) * 8;
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, raster.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, raster.height);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
        TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, uint16_t(bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(channels - alpha >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
        if (alpha) {
            uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
        }
        for (uint32_t y = 0; y < raster.height; ++y) {
            if (TIFFWriteScanline(tiff, const_cast<uint8_t*>(raster.row(y)), y, 0) < 0)
                return tiff_failure(memory, "TIFF encoder failed");
        }
        if (!TIFFWriteDirectory(tiff))
            return tiff_failure(memory, "TIFF encoder failed");
    }
    return out;
}

}
