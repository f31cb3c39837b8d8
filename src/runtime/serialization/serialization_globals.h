// The serialization module's globals: compress and decompress (zlib streams), and the makers
// of reader and element objects.
#pragma once

#include "error.h"
#include "forward.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tanvo::runtime::serialization {

// A decompressed result past this size is refused, whatever the stream's own claims.
inline constexpr size_t MAX_DECOMPRESSED_BYTES = size_t(1) << 30;

bool global_serves(std::string_view normalised);
std::optional<Result<Value>> call_global(CallContext&);

// One zlib stream at level 6.
Result<std::string> compress_bytes(std::string_view);
// One zlib stream decoded to its end; output past `limit` bytes fails.
Result<std::string> decompress_bytes(std::string_view, size_t limit = MAX_DECOMPRESSED_BYTES);

}
