// Characters of UTF-8 text: decoding, counting, and the index that makes positions cheap.
//
// A character starts at every byte that is not a continuation byte (10xxxxxx), and at byte 0.
// For well-formed UTF-8 that is exactly one Unicode scalar value; a malformed stretch stays
// attached to the character before it and decodes as U+FFFD. Counting, slicing and decoding all
// use this one rule, so they never disagree and never cut a well-formed sequence.
#pragma once

#include "value.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::text {

constexpr bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_ascii(std::string_view);
// The number of characters; the byte length for ASCII text.
size_t char_count(std::string_view);

struct DecodedChar {
    char32_t code_point;  // U+FFFD for a malformed stretch
    size_t length;        // bytes up to the next character
};
// `offset` must lie on a character start and before the end.
DecodedChar decode_char(std::string_view text, size_t offset);
inline size_t next_char(std::string_view text, size_t offset)
{
    ++offset;
    while (offset < text.size() && is_continuation_byte(text[offset]))
        ++offset;
    return offset;
}
// Each character as a one-character string.
ValueList character_values(std::string_view text);
using tanvo::append_utf8;

// Byte offsets of every 64th character, built in one pass. A position costs a table read and at
// most 63 steps; ASCII text keeps no table at all.
class CharIndex {
public:
    explicit CharIndex(std::string_view text);

    size_t count() const { return m_count; }
    bool ascii() const { return m_ascii; }
    // The byte offset of character `index` (0-based); the text's size from count() on.
    size_t byte_offset(std::string_view text, size_t index) const;
    // The number of characters that start before the byte offset.
    size_t char_index(std::string_view text, size_t byte_offset) const;

private:
    static constexpr size_t STRIDE = 64;
    size_t m_count = 0;
    bool m_ascii = true;
    std::vector<uint32_t> m_marks;  // m_marks[k]: byte offset of character k * STRIDE
};

// A text seen as characters. Without an index every question scans from the start, which is
// what a single call should cost; with one, positions are close to constant time.
class Chars {
public:
    Chars(std::string_view text) : m_text(text) {}
    Chars(std::string_view text, std::shared_ptr<CharIndex const> index) : m_text(text), m_index(std::move(index)) {}

    std::string_view text() const { return m_text; }
    size_t count() const;
    size_t byte_offset(size_t index) const;
    size_t char_index(size_t byte_offset) const;
    // Up to `length` characters from character `first` (0-based), cut at the end.
    std::string_view slice(size_t first, size_t length) const;
    std::optional<char32_t> at(size_t index) const;
    // The bytes of character `index`, empty past the end.
    std::string_view char_text(size_t index) const;

private:
    std::string_view m_text;
    std::shared_ptr<CharIndex const> m_index;
    mutable std::optional<size_t> m_count;
};

// Indexes of the few long texts a script is walking, keyed by the text's shared box. Each entry
// holds a reference to its value, so the box can neither be freed nor written in place while
// the entry lives: a writer finds it shared and copies, and the copy is a new key. The cost is
// that a cached text stays alive until its entry is evicted or forgotten; a writer that appends
// in place should call forget() first, so that its box is not shared only with the cache.
// One cache belongs to one interpreter state; it is not thread-safe.
class CharIndexCache {
public:
    // Shorter texts are scanned on each call: a scan of them costs less than a lookup.
    static constexpr size_t MIN_INDEXED_BYTES = 256;

    // The characters of a String, Tag or Bytes value.
    Chars chars(Value const& text_value);
    void forget(Value const& text_value);
    void clear();

private:
    struct Entry {
        Value text;
        std::shared_ptr<CharIndex const> index;
        uint64_t last_use = 0;
    };
    std::array<Entry, 4> m_entries;
    uint64_t m_clock = 0;
};

// The indexes of the long texts that scripts on this thread walk. An interpreter state never
// leaves its thread, so one cache serves every state there; a state that is reset for reuse
// should clear it, so that no text outlives its request.
CharIndexCache& thread_char_indexes();
// The characters of a String or Tag value, through the thread's cache.
inline Chars value_chars(Value const& text_value) { return thread_char_indexes().chars(text_value); }

}
