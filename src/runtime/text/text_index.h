// Characters of UTF-8 text: decoding, counting, and the index that makes positions cheap.
//
// A character starts at every byte that is not a continuation byte (10xxxxxx), and at byte 0.
// For well-formed UTF-8 that is exactly one Unicode scalar value; a malformed stretch stays
// attached to the character before it and decodes as U+FFFD. Counting, slicing and decoding all
// use this one rule, so they never disagree and never cut a well-formed sequence.
#pragma once

#include "value.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
// A character as a text value. An ASCII character is a copy of one value kept per thread, so a
// scan makes no box per character; that value holds a count, so a writer copies it first.
Value char_value(std::string_view character);
// Each character as a one-character string.
ValueList character_values(std::string_view text);
using tanvo::append_utf8;

// What the text's box keeps once a reader asks: the character count and whether the text is
// all ASCII, from one vectorised pass, and for other text the byte offsets of every 64th
// character, built on the first question about a position. A position then costs a table read
// and at most 63 steps; ASCII text keeps no table at all. Readers on several threads may share
// one index, so the table is built once under its flag.
class CharIndex : public TextFacts {
public:
    explicit CharIndex(std::string_view text);

    size_t count() const { return m_count; }
    bool ascii() const { return m_ascii; }
    // The byte offset of character `index` (0-based); the text's size from count() on.
    size_t byte_offset(std::string_view text, size_t index) const
    {
        if (index >= m_count)
            return text.size();
        if (m_ascii)
            return index;
        // A scan by position asks for the character after the last one, one step on.
        uint64_t cursor = m_cursor.load(std::memory_order_relaxed);
        if (index == (cursor >> 32) + 1 && text.size() <= UINT32_MAX) {
            size_t offset = next_char(text, static_cast<uint32_t>(cursor));
            m_cursor.store(uint64_t(index) << 32 | offset, std::memory_order_relaxed);
            return offset;
        }
        // A round that reads the same position twice finds it where the first read left it.
        if (index == (cursor >> 32) && text.size() <= UINT32_MAX)
            return static_cast<uint32_t>(cursor);
        return byte_offset_far(text, index);
    }
    // The number of characters that start before the byte offset.
    size_t char_index(std::string_view text, size_t byte_offset) const;

private:
    static constexpr size_t STRIDE = 64;
    size_t byte_offset_far(std::string_view text, size_t index) const;
    std::vector<uint32_t> const& marks(std::string_view text) const;

    size_t m_count = 0;
    bool m_ascii = true;
    mutable std::once_flag m_marked;
    mutable std::vector<uint32_t> m_marks;  // m_marks[k]: byte offset of character k * STRIDE
    // The last position found, as character << 32 | byte offset, so a scan by position steps
    // from the character before rather than from the mark. One word, so a reader on any thread
    // takes a character and an offset that belong together.
    mutable std::atomic<uint64_t> m_cursor { 0 };
};

// A text seen as characters. Without an index every question scans from the start, which is
// what a single call should cost; with one, positions are close to constant time. The index
// belongs to the text's box, so a Chars must not outlive the value it was made from.
class Chars {
public:
    Chars(std::string_view text) : m_text(text) {}
    Chars(std::string_view text, CharIndex const* index) : m_text(text), m_index(index) {}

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
    CharIndex const* m_index = nullptr;
    mutable std::optional<size_t> m_count;
};

// Shorter texts are scanned on each call: a scan of them costs less than keeping an index.
constexpr size_t MIN_INDEXED_BYTES = 256;

// The characters of a String, Tag or Bytes value, with the index its box keeps (made on first
// need) when the text is long.
Chars value_chars(Value const& text_value);
// Character `index` (0-based) of a String or Tag value as char_value makes it, null past the end:
// value_chars(v).char_text(index) made a value, in one step. A two-byte character is also a copy
// of one value kept per thread here, as scans by position read the same few again and again.
Value char_value_at(Value const& text_value, size_t index);
// The same put into `dst`, which is left as it is where it already holds that value.
void put_char_value_at(Value const& text_value, size_t index, Value& dst);
// The number of characters of a String or Tag value, through its index.
size_t value_char_count(Value const& text_value);

// Characters stepped over to find positions on this thread (the step from the last position found
// to the next not counted), for tests that a position costs what the index promises rather than
// a walk from the start.
size_t chars_stepped();

}
