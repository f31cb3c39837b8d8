// The image decoders over fuzz bytes, under a small pixel bound, then one re-encode in the
// detected format, which must decode again to the same size.
#include "runtime/media/image_raster.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace tanvo::media;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static bool const bounded = [] { return ::setenv("TANVO_MAX_IMAGE_PIXELS", "1000000", 1) == 0; }();
    (void)bounded;
    ImageFormat format {};
    auto raster = decode_image(std::string_view(reinterpret_cast<char const*>(data), size), &format);
    if (raster.is_error())
        return 0;
    Raster const& decoded = raster.value();
    if (decoded.data.size() != decoded.row_bytes() * decoded.height)
        std::abort();
    auto encoded = encode_image(decoded, format);
    if (encoded.is_error())
        return 0;
    auto again = decode_image(encoded.value());
    if (again.is_error() || again.value().width != decoded.width || again.value().height != decoded.height)
        std::abort();
    return 0;
}
