// The hash that a text's box keeps, for the lookups that hash a String, Tag or Bytes value:
// worked out once for every value that shares the box, and dropped when the text is written.
#pragma once

#include "value.h"

#include <cstddef>
#include <cstdint>

namespace tanvo {

// std::hash of the value's bytes, as the map and set indexes hash texts.
uint64_t text_value_hash(Value const& text_value);
// map.map_find(key.text()) for a String or Tag key, hashing the key through its box.
Value const* map_find_text(Value const& map, Value const& key);
// The number of entries of a Map value, without putting entries written by key in key order.
size_t map_entry_count(Value const& map);
// Hashes worked out on this thread, for tests that a kept hash is not worked out again.
size_t text_hashes_computed();

}
