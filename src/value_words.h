// A value's bytes moved in the widths they are written in, for the hot steps that move a value
// just made. An integer made in place stores its payload as two words and its kind as one byte,
// as does a void value zeroed word by word; a wider load of bytes just so stored (the payload's
// sixteen bytes at once, the kind with its padding) cannot take them from those stores and waits
// for them to reach the cache. These move each part at its own width, which a store of any width
// forwards. They move bytes only: no count is taken or let go.
#pragma once

#include "value.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tanvo::value_words {

// The payload's two words, then the kind.
constexpr size_t KIND_AT = 16;
static_assert(sizeof(Value) == 24 && alignof(Value) == 8 && std::is_standard_layout_v<Value>);

struct Parts {
    uint64_t low;
    uint64_t high;
    ValueKind kind;
};

[[gnu::always_inline]] inline Parts parts(Value const& value)
{
    auto const* at = reinterpret_cast<unsigned char const*>(&value);
    Parts words;
    std::memcpy(&words.low, at, sizeof words.low);
    std::memcpy(&words.high, at + sizeof words.low, sizeof words.high);
    words.kind = value.kind();
    return words;
}

[[gnu::always_inline]] inline void put_parts(Value& value, Parts words)
{
    auto* at = reinterpret_cast<unsigned char*>(&value);
    std::memcpy(at, &words.low, sizeof words.low);
    std::memcpy(at + sizeof words.low, &words.high, sizeof words.high);
    std::memcpy(at + KIND_AT, &words.kind, sizeof words.kind);
}

// `to` takes `from`'s bytes, as Value's copy does before it counts a box: `to` must hold none.
[[gnu::always_inline]] inline void copy(Value& to, Value const& from)
{
    put_parts(to, parts(from));
}

// Value::swap's bytes.
[[gnu::always_inline]] inline void swap(Value& a, Value& b)
{
    Parts const first = parts(a);
    put_parts(a, parts(b));
    put_parts(b, first);
}

}
