// Image objects: the `image` global, the members on objects of type image, and the steps they
// share (decoding the stored file, storing a changed raster back).
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/media/image_raster.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::runtime::image_media {

bool global_serves(std::string_view normalised);
std::optional<Result<Value>> call_global(CallContext&);
// Declines receivers whose type is not image and names it does not serve.
std::optional<Result<Value>> call_member(Runtime&, Value& receiver, std::string_view normalised,
    std::vector<EvaluatedArg>& args);

// Shared by the members.
Result<media::Raster> image_decode(ObjectValue const&);
media::ImageFormat image_format_from_object(ObjectValue const&);
Result<void> store_dynamic_image(ObjectValue const&, media::Raster, std::optional<media::ImageFormat>);
Result<void> update_image_object_from_bytes(ObjectValue const&, std::string bytes);
TanvoError decode_failure(TanvoError const& library);
// Bytes from a value, the items of a collection object read as an array.
std::string image_bytes_of(Value const&);

// In image_draw.cpp and image_execute.cpp.
Result<void> image_annotate(ObjectValue const&, EvaluatedArgs);
Result<void> image_composite(ObjectValue const&, EvaluatedArgs);
Result<void> image_execute(Runtime&, ObjectValue const&, EvaluatedArgs);

// The words of an execute command; none when a quote is left open.
std::optional<std::vector<std::string>> split_command_words(std::string_view text);

}
