// Random byte values, random hex text and version 4 UUIDs from OpenSSL's generator.
#pragma once

#include "error.h"
#include "value.h"

#include <cstddef>
#include <string>

namespace tanvo::runtime::crypto {

inline constexpr size_t MAX_RANDOM_BYTES = 1024;

// 16 without a value; otherwise an integer from 0 to 1024.
Result<size_t> bounded_random_byte_count(Value const*);
Result<Value> random_byte_values(size_t count);
Result<Value> random_hex(size_t count);
// 36 characters, lower-case hex in groups 8-4-4-4-12, version 4, variant 10.
Result<Value> random_uuid_v4();

}
