// Character decoding and counting over UTF-8, the character index and its cache.
#include "runtime/text/text_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace tanvo::text {

namespace {

constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;

uint64_t load_word(char const* p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Bit 6 of each byte shifted onto bit 7 of the same byte: a continuation byte has 7 set, 6 clear.
size_t continuation_bytes(uint64_t word) { return std::popcount(word & ~(word << 1) & HIGH_BITS); }

thread_local size_t t_chars_stepped = 0;

// The start of the character `steps` after the one at `offset`, or the size. Whole words whose
// character starts are all passed are skipped without looking at their bytes one by one.
size_t advance_chars(std::string_view text, size_t offset, size_t steps)
{
    t_chars_stepped += steps;
    if (steps == 0 || offset >= text.size())
        return std::min(offset, text.size());
    // A scan by position steps one character at a time.
    if (steps == 1)
        return next_char(text, offset);
    size_t i = offset + 1;
    for (; i + 8 <= text.size(); i += 8) {
        size_t starts = 8 - continuation_bytes(load_word(text.data() + i));
        if (starts >= steps)
            break;
        steps -= starts;
    }
    for (; i < text.size(); ++i) {
        if (!is_continuation_byte(text[i]) && --steps == 0)
            return i;
    }
    return text.size();
}

size_t count_chars_between(std::string_view text, size_t from, size_t to)
{
    size_t count = 0;
    while (from < to) {
        from = next_char(text, from);
        ++count;
    }
    t_chars_stepped += count;
    return count;
}

}

bool is_ascii(std::string_view text)
{
    size_t i = 0;
    uint64_t any = 0;
    for (; i + 8 <= text.size(); i += 8)
        any |= load_word(text.data() + i);
    for (; i < text.size(); ++i)
        any |= static_cast<unsigned char>(text[i]);
    return (any & HIGH_BITS) == 0;
}

namespace {

[[gnu::always_inline]] inline Value const& ascii_value(unsigned char c)
{
    thread_local std::array<Value, 0x80> t_ascii;
    Value& kept = t_ascii[c];
    if (kept.is_void()) [[unlikely]]
        kept = Value::string(std::string_view(reinterpret_cast<char const*>(&c), 1));
    return kept;
}

// A two-byte character read by position, kept per thread as ascii_value keeps one-byte ones: a
// scan of accented text meets the same few letters again and again. `lead` is 110xxxxx and
// `trail` 10xxxxxx, so the slot names the bytes exactly, an overlong form included. The table
// is made on the first such read, so a thread that never makes one keeps none.
Value const& two_byte_value(unsigned char lead, unsigned char trail)
{
    thread_local std::unique_ptr<std::array<Value, 0x800>> t_two_byte;
    if (!t_two_byte) [[unlikely]]
        t_two_byte = std::make_unique<std::array<Value, 0x800>>();
    Value& kept = (*t_two_byte)[size_t(lead & 0x1F) << 6 | (trail & 0x3F)];
    if (kept.is_void()) [[unlikely]] {
        char const bytes[2] = { static_cast<char>(lead), static_cast<char>(trail) };
        kept = Value::string(std::string_view(bytes, 2));
    }
    return kept;
}

}

Value char_value(std::string_view character)
{
    if (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80)
        return ascii_value(static_cast<unsigned char>(character[0]));
    return Value::string(character);
}

ValueList character_values(std::string_view text)
{
    ValueList items;
    for (size_t offset = 0; offset < text.size();) {
        size_t next = next_char(text, offset);
        items.push_back(char_value(text.substr(offset, next - offset)));
        offset = next;
    }
    return items;
}

size_t char_count(std::string_view text)
{
    if (text.empty())
        return 0;
    size_t continuations = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8)
        continuations += continuation_bytes(load_word(text.data() + i));
    for (; i < text.size(); ++i)
        continuations += is_continuation_byte(text[i]);
    // Byte 0 starts a character even when it is a stray continuation byte.
    return text.size() - continuations + is_continuation_byte(text[0]);
}

DecodedChar decode_char(std::string_view text, size_t offset)
{
    size_t length = next_char(text, offset) - offset;
    Utf8Char c = decode_utf8(text, offset);
    // Trailing stray continuation bytes belong to the character and spoil it.
    return { c.valid && c.length == length ? c.code_point : char32_t(0xFFFD), length };
}

// ==== CharIndex ====

CharIndex::CharIndex(std::string_view text)
{
    m_ascii = is_ascii(text);
    m_count = m_ascii ? text.size() : char_count(text);
}

std::vector<uint32_t> const& CharIndex::marks(std::string_view text) const
{
    std::call_once(m_marked, [&] {
        // Offsets beyond 32 bits cannot be marked; such a text is scanned from the start instead.
        if (text.size() > std::numeric_limits<uint32_t>::max())
            return;
        m_marks.reserve(m_count / STRIDE + 1);
        size_t count = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            if (i != 0 && is_continuation_byte(text[i]))
                continue;
            if (count % STRIDE == 0)
                m_marks.push_back(static_cast<uint32_t>(i));
            ++count;
        }
    });
    return m_marks;
}

size_t CharIndex::byte_offset_far(std::string_view text, size_t index) const
{
    // The cursor first: a scan by position finds it one character before, and needs no marks.
    uint64_t cursor = m_cursor.load(std::memory_order_relaxed);
    size_t cursor_char = cursor >> 32;
    size_t from_char;
    size_t from_byte;
    // Offsets past 32 bits do not fit beside the character in the cursor.
    bool fits = text.size() <= std::numeric_limits<uint32_t>::max();
    if (fits && cursor_char <= index && index - cursor_char < STRIDE) {
        // The same position again, as a round that reads it twice asks.
        if (index == cursor_char)
            return static_cast<uint32_t>(cursor);
        from_char = cursor_char;
        from_byte = static_cast<uint32_t>(cursor);
    } else {
        auto const& marks = this->marks(text);
        if (marks.empty())
            return advance_chars(text, 0, index);
        from_char = index - index % STRIDE;
        from_byte = marks[index / STRIDE];
        if (cursor_char <= index && cursor_char > from_char) {
            from_char = cursor_char;
            from_byte = static_cast<uint32_t>(cursor);
        }
    }
    size_t offset = advance_chars(text, from_byte, index - from_char);
    // Only texts within 32 bits get here, so both halves fit.
    m_cursor.store(uint64_t(index) << 32 | offset, std::memory_order_relaxed);
    return offset;
}

size_t CharIndex::char_index(std::string_view text, size_t byte_offset) const
{
    byte_offset = std::min(byte_offset, text.size());
    if (m_ascii)
        return byte_offset;
    auto const& marks = this->marks(text);
    if (marks.empty())
        return count_chars_between(text, 0, byte_offset);
    auto after = std::upper_bound(marks.begin(), marks.end(), byte_offset);
    size_t k = size_t(after - marks.begin()) - 1;
    return k * STRIDE + count_chars_between(text, marks[k], byte_offset);
}

// ==== Chars ====

size_t Chars::count() const
{
    if (m_index)
        return m_index->count();
    if (!m_count)
        m_count = char_count(m_text);
    return *m_count;
}

size_t Chars::byte_offset(size_t index) const
{
    if (m_index)
        return m_index->byte_offset(m_text, index);
    return advance_chars(m_text, 0, index);
}

size_t Chars::char_index(size_t byte_offset) const
{
    if (m_index)
        return m_index->char_index(m_text, byte_offset);
    return count_chars_between(m_text, 0, std::min(byte_offset, m_text.size()));
}

std::string_view Chars::slice(size_t first, size_t length) const
{
    size_t start = byte_offset(first);
    size_t end;
    if (length >= m_text.size())
        end = m_text.size();
    else if (m_index)
        end = m_index->byte_offset(m_text, first + length);
    else
        end = advance_chars(m_text, start, length);
    return m_text.substr(start, end - start);
}

std::optional<char32_t> Chars::at(size_t index) const
{
    size_t offset = byte_offset(index);
    if (offset >= m_text.size())
        return std::nullopt;
    return decode_char(m_text, offset).code_point;
}

std::string_view Chars::char_text(size_t index) const
{
    size_t offset = byte_offset(index);
    if (offset >= m_text.size())
        return {};
    return m_text.substr(offset, next_char(m_text, offset) - offset);
}

// ==== Indexes kept with the text ====

Chars value_chars(Value const& value)
{
    std::string const& text = value.text();
    if (text.size() < MIN_INDEXED_BYTES)
        return Chars(text);
    // Only this file keeps facts with a text, so what the box holds is a CharIndex.
    auto const* facts = value.text_facts();
    if (!facts)
        facts = value.keep_text_facts(std::make_unique<CharIndex const>(text));
    return Chars(text, static_cast<CharIndex const*>(facts));
}

size_t value_char_count(Value const& value) { return value_chars(value).count(); }

namespace {

// Out of line: a read by position makes the index once, and its callers keep few registers.
[[gnu::noinline]] CharIndex const& made_index(Value const& value)
{
    return *static_cast<CharIndex const*>(value.keep_text_facts(std::make_unique<CharIndex const>(value.text())));
}

// The kept value of character `index` where it is one, else null with the character's byte
// offset (the size past the end) in `offset`.
[[gnu::always_inline]] inline Value const* kept_char_at(Value const& value, size_t index, size_t& offset)
{
    std::string const& text = value.text();
    if (text.size() < MIN_INDEXED_BYTES) {
        offset = advance_chars(text, 0, index);
    } else {
        auto const* facts = value.text_facts();
        auto const& chars = facts ? *static_cast<CharIndex const*>(facts) : made_index(value);
        if (chars.ascii()) {
            if (index < text.size())
                return &ascii_value(static_cast<unsigned char>(text[index]));
            offset = text.size();
            return nullptr;
        }
        offset = chars.byte_offset(text, index);
    }
    if (offset >= text.size())
        return nullptr;
    unsigned char first = static_cast<unsigned char>(text[offset]);
    if (first < 0x80 && (offset + 1 == text.size() || !is_continuation_byte(text[offset + 1])))
        return &ascii_value(first);
    if ((first & 0xE0) == 0xC0 && offset + 1 < text.size() && is_continuation_byte(text[offset + 1])
        && (offset + 2 == text.size() || !is_continuation_byte(text[offset + 2])))
        return &two_byte_value(first, static_cast<unsigned char>(text[offset + 1]));
    return nullptr;
}

[[gnu::noinline]] Value made_char_at(std::string const& text, size_t offset)
{
    if (offset >= text.size())
        return Value::null();
    return char_value(std::string_view(text).substr(offset, next_char(text, offset) - offset));
}

}

Value char_value_at(Value const& value, size_t index)
{
    size_t offset = 0;
    if (Value const* kept = kept_char_at(value, index, offset))
        return *kept;
    return made_char_at(value.text(), offset);
}

void put_char_value_at(Value const& value, size_t index, Value& dst)
{
    size_t offset = 0;
    if (Value const* kept = kept_char_at(value, index, offset)) {
        // A scan that meets the same character again keeps the count as it is; a register
        // without a counted value has nothing to let go.
        if (dst.is(ValueKind::String)) {
            RcHeader const* box = dst.heap_box();
            if (box == kept->heap_box())
                return;
            // The last character read, most often, which its table still holds: one count down
            // as release takes it from a text local to its thread (no collector node).
            if (uint32_t refs = box->refs.load(std::memory_order_relaxed); refs > 1 && !box->published()) [[likely]] {
                box->unref_local(refs);
                new (&dst) Value(*kept);
                return;
            }
        }
        if (Value::is_heap_kind(dst.kind()))
            dst = *kept;
        else
            new (&dst) Value(*kept);
        return;
    }
    dst = made_char_at(value.text(), offset);
}

size_t chars_stepped() { return t_chars_stepped; }

}
