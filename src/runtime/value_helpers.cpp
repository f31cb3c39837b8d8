// Unique ids and option-map lookup.
#include "runtime/value_helpers.h"

#include "runtime/dates/time_helpers.h"

#include <algorithm>
#include <unistd.h>

namespace tanvo::runtime {

// Draws numbers from one atomic counter to build unique ids, looks up option keys as written and
// then with their ASCII capitals lowered, and wraps a list of texts as an array value.
std::atomic<uint64_t> NEXT_RORAR_UNIQUE_ID { 1 };

namespace {

void append_hex(std::string& out, u128 n)
{
    // 128 bits at four bits a digit fill at most 32 places.
    char digits[32];
    size_t count = 0;
    // The body runs once even for 0, which therefore gives "0" and not an empty text. Digits come
    // out lowest first and are copied backwards: 0x1f is collected as 'f', '1' and appended as
    // "1f".
    do {
        digits[count++] = "0123456789abcdef"[static_cast<unsigned>(n & 15)];
        n >>= 4;
    } while (n != 0);
    while (count > 0)
        out.push_back(digits[--count]);
}

}

uint64_t next_unique_number() { return NEXT_RORAR_UNIQUE_ID.fetch_add(1, std::memory_order_seq_cst); }

std::string rorar_unique_id()
{
    u128 micros = current_micros();
    uint64_t number = next_unique_number();
    std::string id;
    id.reserve(48);
    append_hex(id, micros);
    append_hex(id, static_cast<u128>(getpid()));
    append_hex(id, number);
    return id;
}

namespace {

// The key with ASCII capitals lowered, for the second look-up; nothing when it has none.
std::optional<std::string> lowered_key(std::string_view key)
{
    // Without a capital the second look-up would repeat the first, so the caller is told to skip
    // it.
    if (std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        return std::nullopt;
    std::string lowered(key);
    for (char& c : lowered) {
        // Lower-case letters lie 32 above the capitals in ASCII, 'A' at 65 and 'a' at 97. Other
        // bytes, UTF-8 sequences included, stay as they are.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return lowered;
}

}

Value const* map_lookup_value(ValueMap const& map, std::string_view key)
{
    if (auto it = map.find(key); it != map.end())
        return &it->second;
    auto lowered = lowered_key(key);
    if (!lowered)
        return nullptr;
    auto it = map.find(*lowered);
    return it == map.end() ? nullptr : &it->second;
}

// Through the map's own look-up, which answers from its hash index or unordered store without
// putting the entries in order.
Value const* map_lookup_value(Value const& map, std::string_view key)
{
    if (!map.is(ValueKind::Map))
        return nullptr;
    // The exact key goes first, so an entry stored with capitals wins over its lowered form.
    if (auto const* found = map.map_find(key))
        return found;
    auto lowered = lowered_key(key);
    return lowered ? map.map_find(*lowered) : nullptr;
}

Value string_array(std::vector<std::string> texts)
{
    ValueList items;
    items.reserve(texts.size());
    for (auto& text : texts)
        items.push_back(Value::string(std::move(text)));
    return Value::array(std::move(items));
}

}
