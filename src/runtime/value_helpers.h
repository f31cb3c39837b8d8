// Small helpers over values that many built-ins share: unique ids and option-map lookup.
#pragma once

#include "value.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::runtime {

// Process-wide, starting at 1; the unique-id builder, the mail status recorder and the image
// command runner all draw from it, so each of them sees gaps. It wraps past 2^64 - 1 to 0.
extern std::atomic<uint64_t> NEXT_RORAR_UNIQUE_ID;

// Takes one number from NEXT_RORAR_UNIQUE_ID: the value it held before the increment.
uint64_t next_unique_number();

// Lower-case hexadecimal microseconds, process id and counter number, joined without separators.
std::string rorar_unique_id();

// The value under exactly that key; failing that, under the key with ASCII A-Z lowered, when
// that differs. The map's own keys are never folded. Points into the map; nullptr when absent
// or when the value is not a map.
Value const* map_lookup_value(ValueMap const& map, std::string_view key);
Value const* map_lookup_value(Value const& map, std::string_view key);

// An array of the texts as string values, in order.
Value string_array(std::vector<std::string> texts);

}
