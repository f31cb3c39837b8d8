// The lean joined key: a short text literal joined with loop_count or a local holding a 64-bit
// integer, laid out inline where a key is read or inserted, with no call to save registers for.
// Everything else goes to the general layout in concatenation.cpp.
#pragma once

#include "runtime/fast/concatenation.h"
#include "runtime/fast/hot_checks.h"
#include "runtime/state.h"

#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tanvo {

namespace joined_keys {

inline constexpr char PAIRS[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                "8081828384858687888990919293949596979899";

// The decimal digits of n, as to_chars writes them, laid out two at a time back from the end of
// `digits`: a key's number is short, and to_chars first counts its digits.
template<size_t N>
[[gnu::always_inline]] inline std::string_view decimal_digits(int64_t n, char (&digits)[N])
{
    char* end = digits + sizeof digits;
    char* at = end;
    uint64_t wide = n < 0 ? 0 - uint64_t(n) : uint64_t(n);
    // The quotient once per pair, and in 32 bits as soon as the rest fits, which is cheaper to
    // divide.
    while (wide > UINT32_MAX) {
        uint64_t quotient = wide / 100;
        at -= 2;
        std::memcpy(at, PAIRS + (wide - quotient * 100) * 2, 2);
        wide = quotient;
    }
    auto rest = uint32_t(wide);
    while (rest >= 100) {
        uint32_t quotient = rest / 100;
        at -= 2;
        std::memcpy(at, PAIRS + (rest - quotient * 100) * 2, 2);
        rest = quotient;
    }
    if (rest >= 10) {
        at -= 2;
        std::memcpy(at, PAIRS + rest * 2, 2);
    } else {
        *--at = char('0' + rest);
    }
    if (n < 0)
        *--at = '-';
    return std::string_view(at, size_t(end - at));
}

// n bytes (at most 16) copied in fixed-size moves, which a short key's prefix pays less for
// than a call.
[[gnu::always_inline]] inline void copy_short(char* to, char const* from, size_t n)
{
    if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// `bytes`, which lie outside `text`, written over it (a text its value holds alone): resized only
// where the length changes, and a short one copied in fixed-size moves, without the general
// assign's overlap and growth steps.
[[gnu::always_inline]] inline void write_over(std::string& text, std::string_view bytes)
{
    if (text.size() != bytes.size())
        text.resize(bytes.size());
    if (bytes.size() <= 16)
        copy_short(text.data(), bytes.data(), bytes.size());
    else
        std::memcpy(text.data(), bytes.data(), bytes.size());
}

template<typename Word> [[gnu::always_inline]] inline Word load_word(char const* at)
{
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// The two digits of a number below 100, in text order.
[[gnu::always_inline]] inline uint16_t digit_pair(uint64_t below_100) { return load_word<uint16_t>(PAIRS + below_100 * 2); }

// The first n bytes of `from` (fewer than 8 for a 64-bit Word, at most 16) as a little-endian
// number, read in whole loads (overlapping ones where n is not a size of its own).
template<typename Word> [[gnu::always_inline]] inline Word short_bytes(char const* from, size_t n)
{
    if (sizeof(Word) > 8 && n >= 8)
        return load_word<uint64_t>(from) | Word(load_word<uint64_t>(from + n - 8)) << (8 * (n - 8));
    if (n >= 4)
        return load_word<uint32_t>(from) | Word(load_word<uint32_t>(from + n - 4)) << (8 * (n - 4));
    if (n == 0)
        return 0;
    Word first = load_word<uint8_t>(from);
    if (n == 1)
        return first;
    return first | Word(load_word<uint8_t>(from + 1)) << 8 | Word(load_word<uint8_t>(from + n - 1)) << (8 * (n - 1));
}

// `head` and the digits of the magnitude `wide` (a sign before them where negative) as one
// little-endian number of the text's bytes, which the caller has seen to fit in a Word.
template<typename Word> [[gnu::always_inline]] inline Word key_word(std::string_view head, uint64_t wide, bool negative, size_t& size)
{
    // The digits come last first, each pushing the ones before it up.
    Word digits = 0;
    size = head.size();
    while (wide >= 100) {
        uint64_t quotient = wide / 100;
        digits = digits << 16 | digit_pair(wide - quotient * 100);
        size += 2;
        wide = quotient;
    }
    if (wide >= 10) {
        digits = digits << 16 | digit_pair(wide);
        size += 2;
    } else {
        digits = digits << 8 | uint8_t('0' + wide);
        ++size;
    }
    if (negative) {
        digits = digits << 8 | uint8_t('-');
        ++size;
    }
    return short_bytes<Word>(head.data(), head.size()) | digits << (8 * head.size());
}

// A key of at most 16 bytes, `head` and the digits of n, made in registers and written at `at`
// with one store: the hash and the comparisons read it back at once in words, which the
// processor cannot take from the many narrow stores of a layout byte by byte, and waits. False,
// nothing written, where it is longer.
[[gnu::always_inline]] inline bool short_key_in_one_store(std::string_view head, int64_t n, char* at, std::string_view& text)
{
    static constexpr uint64_t POWERS[] = { 1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull,
        100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull,
        100000000000000ull, 1000000000000000ull, 10000000000000000ull };
    bool negative = n < 0;
    uint64_t wide = negative ? 0 - uint64_t(n) : uint64_t(n);
    size_t size;
    if (size_t room = 8 - negative; head.size() < room && wide < POWERS[room - head.size()]) {
        uint64_t word = key_word<uint64_t>(head, wide, negative, size);
        std::memcpy(at, &word, 8);
    } else if (size_t room = 16 - negative; head.size() < room && wide < POWERS[room - head.size()]) {
        u128 window = key_word<u128>(head, wide, negative, size);
#if defined(__SSE2__)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_set_epi64x(int64_t(uint64_t(window >> 64)), int64_t(uint64_t(window))));
#else
        std::memcpy(at, &window, 16);
#endif
    } else {
        return false;
    }
    text = std::string_view(at, size);
    return true;
}

}

// Out of line in concatenation.cpp: any key but the lean one; the same of a local's value where
// it lies (false for a null one); the same of a local found past the innermost frame's slots.
bool joined_key_at_large(Runtime const&, ast::Binary const&, ast::Literal const* prefix, JoinedKey& key);
bool joined_key_of_local(Value const* value, ast::Literal const* prefix, JoinedKey& key);
bool joined_key_of_read(Runtime const&, ast::Binary const&, ast::Variable const&, ast::Literal const* prefix, JoinedKey& key);

// A 64-bit integer's key, a short prefix and the digits laid out at once.
[[gnu::always_inline]] inline bool integer_joined_key(Runtime const& rt, ast::Binary const& binary, ast::Literal const* prefix,
    std::string_view head, i128 n, JoinedKey& key)
{
    if (n != i128(int64_t(n)))
        return joined_key_at_large(rt, binary, prefix, key);
    if (joined_keys::short_key_in_one_store(head, int64_t(n), key.chars, key.text))
        return true;
    std::string_view digits = joined_keys::decimal_digits(int64_t(n), key.chars);
    if (head.size() > 16 || head.size() + digits.size() > JoinedKey::SHORT)
        return joined_key_at_large(rt, binary, prefix, key);
    char* start = key.chars + JoinedKey::SHORT - head.size() - digits.size();
    joined_keys::copy_short(start, head.data(), head.size());
    key.text = std::string_view(start, head.size() + digits.size());
    return true;
}

// The text of a `+` whose literal prefix concatenation_prefix found, laid out without a string
// of its own where it is short; as long as the fast paths are on, false for anything else.
// `head` is the prefix's text, which the caller keeps; `operand` the right side, unwrapped.
[[gnu::always_inline]] inline bool quick_joined_key_at(Runtime const& rt, ast::Binary const& binary, ast::Expr const* operand,
    ast::Literal const* prefix, std::string_view head, JoinedKey& key)
{
    if (!fast_paths_on(rt))
        return false;
    if (rt.registry.has_operator_members)
        return joined_key_at_large(rt, binary, prefix, key);
    // loop_count or a local, the usual right sides of a key, read as joined_right reads them.
    i128 n;
    if (auto const* call = operand->get_if<ast::Call>()) {
        auto const& known = rt.loops.count_definition;
        if (call->call_hint != ast::CallHint::LoopCount || !call->args.empty()
            || known.generation != rt.registry.method_generation || known.defined)
            return joined_key_at_large(rt, binary, prefix, key);
        n = rt.loops.counts.empty() ? i128(0) : rt.loops.counts.back();
    } else if (auto const* variable = operand->get_if<ast::Variable>(); variable && variable->scope == ast::VarScope::Local) {
        NamedSlot const* slot = innermost_numbered_slot(rt, *variable);
        if (!slot)
            return joined_key_of_read(rt, binary, *variable, prefix, key);
        if (!slot->value.is(ValueKind::SmallInteger))
            return joined_key_of_local(&slot->value, prefix, key);
        n = slot->value.small_integer();
    } else {
        return joined_key_at_large(rt, binary, prefix, key);
    }
    return integer_joined_key(rt, binary, prefix, head, n, key);
}

// The same where the right side is unwrapped here.
[[gnu::always_inline]] inline bool quick_joined_key(Runtime const& rt, ast::Binary const& binary, ast::Literal const* prefix,
    std::string_view head, JoinedKey& key)
{
    return quick_joined_key_at(rt, binary, &binary.right->unwrapped(), prefix, head, key);
}

// The same where the right side's value was found where it lies already, as reading it finds it.
[[gnu::always_inline]] inline bool quick_joined_key_of(Runtime const& rt, ast::Binary const& binary, ast::Literal const* prefix,
    std::string_view head, Value const& right, JoinedKey& key)
{
    if (!fast_paths_on(rt))
        return false;
    if (rt.registry.has_operator_members)
        return joined_key_at_large(rt, binary, prefix, key);
    if (!right.is(ValueKind::SmallInteger))
        return joined_key_of_local(&right, prefix, key);
    return integer_joined_key(rt, binary, prefix, head, right.small_integer(), key);
}

}
