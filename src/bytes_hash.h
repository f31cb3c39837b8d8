// The hash of a text's bytes that maps, set indexes and a text's kept hash agree on. Where the
// standard library is libstdc++ on 64 bits, std::hash of a string_view is the public-domain
// MurmurHash64A over the bytes; it is computed here inline so a short key costs a few
// multiplications rather than a call and a loop over its tail, and equals what std::hash gives
// wherever else a text is hashed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace tanvo {

#if defined(__GLIBCXX__) && SIZE_MAX == UINT64_MAX

namespace detail {

inline uint64_t hash_shift_mix(uint64_t v) { return v ^ (v >> 47); }

inline uint64_t hash_word_at(char const* at)
{
    uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

inline uint64_t hash_half_at(char const* at)
{
    uint32_t half;
    std::memcpy(&half, at, 4);
    return half;
}

}

// The library's hash over 8-byte words: the bytes past the last whole word make one more word,
// little-endian, read here with whole loads (overlapping ones where the text is shorter).
[[gnu::always_inline]] inline uint64_t bytes_hash(std::string_view text)
{
    constexpr uint64_t MUL = 0xc6a4a7935bd1e995ull;
    constexpr uint64_t SEED = 0xc70f6907ull;
    char const* at = text.data();
    size_t size = text.size();
    uint64_t hash = SEED ^ (size * MUL);
    char const* words_end = at + (size & ~size_t(7));
    for (; at != words_end; at += 8) {
        hash ^= detail::hash_shift_mix(detail::hash_word_at(at) * MUL) * MUL;
        hash *= MUL;
    }
    if (size_t rest = size & 7) {
        uint64_t tail;
        if (size >= 8) {
            tail = detail::hash_word_at(words_end + rest - 8) >> (64 - 8 * rest);
        } else if (rest >= 4) {
            tail = detail::hash_half_at(words_end) | detail::hash_half_at(words_end + rest - 4) << (8 * (rest - 4));
        } else {
            auto byte = [&](size_t i) { return uint64_t(static_cast<unsigned char>(words_end[i])) << (8 * i); };
            tail = byte(0) | byte(rest / 2) | byte(rest - 1);
        }
        hash ^= tail;
        hash *= MUL;
    }
    hash = detail::hash_shift_mix(hash) * MUL;
    return detail::hash_shift_mix(hash);
}

#else

inline uint64_t bytes_hash(std::string_view text) { return std::hash<std::string_view> {}(text); }

#endif

}
