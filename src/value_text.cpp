// Values as text: the numeric coercions, rendering, and the Unicode helpers they rest on.
#include "value.h"

#include "allocation_guard.h"
#include "eval.h"
#include "value_items.h"

#include <cstring>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace tanvo {

namespace {

constexpr i128 I128_MAX = static_cast<i128>((u128(1) << 127) - 1);
constexpr i128 I128_MIN = -I128_MAX - 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the White_Space character that starts at `s`, or 0. Every such character lies in
// the BMP, so matching its UTF-8 bytes directly avoids decoding.
size_t leading_white_space(std::string_view s)
{
    if (s.empty())
        return 0;
    auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0))
        return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80)
        return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F)
        return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80)
        return 3;
    return 0;
}

// A lead byte always starts a new character, so looking back one to three bytes is exact.
size_t trailing_white_space(std::string_view s)
{
    size_t n = s.size();
    for (size_t length = 1; length <= 3 && length <= n; ++length) {
        if (leading_white_space(s.substr(n - length)) == length)
            return length;
    }
    return 0;
}

bool equals_ascii_ignore_case(std::string_view a, std::string_view lower)
{
    if (a.size() != lower.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
        if (c != lower[i])
            return false;
    }
    return true;
}

// A Bytes value is read as its UTF-8 decoding. The text rules accept only ASCII around trimmed
// white space, and a replacement character is neither, so the raw bytes give the same answers.
std::string_view number_text(Value const& value) { return value.text(); }

}

// ==== Unicode helpers ====

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text)
{
    while (size_t n = leading_white_space(text))
        text.remove_prefix(n);
    while (size_t n = trailing_white_space(text))
        text.remove_suffix(n);
    return text;
}

Utf8Char decode_utf8(std::string_view s, size_t i)
{
    auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80)
        return { lead, 1, true };
    size_t need;
    char32_t code_point;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        code_point = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        code_point = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return { 0xFFFD, 1, false };
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size())
            return { 0xFFFD, k, false };
        auto next = static_cast<unsigned char>(s[i + k]);
        if (next < low || next > high)
            return { 0xFFFD, k, false };
        low = 0x80;
        high = 0xBF;
        code_point = (code_point << 6) | (next & 0x3F);
    }
    return { code_point, need + 1, true };
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

void append_utf8_lossy(std::string& out, std::string_view bytes)
{
    size_t run = 0;  // start of the pending run of well-formed bytes
    size_t i = 0;
    while (i < bytes.size()) {
        Utf8Char c = decode_utf8(bytes, i);
        i += c.length;
        if (c.valid)
            continue;
        out.append(bytes.substr(run, i - c.length - run));
        out.append("\xEF\xBF\xBD");
        run = i;
    }
    out.append(bytes.substr(run));
}

std::string utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    for (size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, most of any page or parameter, need no decoding: eight bytes at a time.
        while (i + 8 <= bytes.size()) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
            ++i;
        if (i == bytes.size())
            break;
        Utf8Char c = decode_utf8(bytes, i);
        if (!c.valid)
            return false;
        i += c.length;
    }
    return true;
}

// ==== Text rules ====

std::optional<i128> integer_from_text(std::string_view text)
{
    text = trim_white_space(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    u128 const limit = negative ? u128(1) << 127 : (u128(1) << 127) - 1;
    u128 magnitude = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        unsigned digit = c - '0';
        if (magnitude > (limit - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    return negative ? static_cast<i128>(u128(0) - magnitude) : static_cast<i128>(magnitude);
}

std::optional<BigInt> bigint_from_text(std::string_view text)
{
    text = trim_white_space(text);
    bool negative = false;
    if (!text.empty() && text[0] == '-' && !(text.size() > 1 && text[1] == '+')) {
        negative = true;
        text.remove_prefix(1);
    }
    if (!text.empty() && text[0] == '+' && !(text.size() > 1 && text[1] == '+'))
        text.remove_prefix(1);
    if (text.empty() || text[0] == '_')
        return std::nullopt;
    size_t digits = 0;
    for (char c : text) {
        if (is_digit(c))
            ++digits;
        else if (c != '_')
            return std::nullopt;
    }
    BigInt result;
    if (digits <= 38) {  // 10^38 < 2^128, so the magnitude fits in an unsigned 128-bit word
        u128 magnitude = 0;
        for (char c : text) {
            if (c != '_')
                magnitude = magnitude * 10 + unsigned(c - '0');
        }
        result = BigInt::from_u128(magnitude);
    } else {
        std::string clean;
        clean.reserve(digits);
        std::copy_if(text.begin(), text.end(), std::back_inserter(clean), [](char c) { return c != '_'; });
        result = *BigInt::parse(clean);
    }
    return negative ? -result : result;
}

std::optional<double> decimal_from_text(std::string_view text)
{
    text = trim_white_space(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (equals_ascii_ignore_case(text, "inf") || equals_ascii_ignore_case(text, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (equals_ascii_ignore_case(text, "nan"))
        return std::numeric_limits<double>::quiet_NaN();

    size_t i = 0, n = text.size();
    size_t integer_digits = 0, fraction_digits = 0;
    while (i < n && is_digit(text[i]))
        ++i, ++integer_digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i]))
            ++i, ++fraction_digits;
    }
    if (integer_digits + fraction_digits == 0)
        return std::nullopt;
    int64_t exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative_exponent = false;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            negative_exponent = text[i++] == '-';
        if (i == n || !is_digit(text[i]))
            return std::nullopt;
        for (; i < n && is_digit(text[i]); ++i)
            exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        if (negative_exponent)
            exponent = -exponent;
    }
    if (i != n)
        return std::nullopt;

    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + n, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Out of range means beyond the largest float or below the smallest; which one follows from
        // the decimal position of the first significant digit.
        size_t first = text.find_first_of("123456789");
        size_t point = std::min(text.find('.'), integer_digits);
        int64_t magnitude = first < point ? int64_t(point - first) : -int64_t(first - point);
        value = magnitude + exponent > 0 ? HUGE_VAL : 0.0;
    } else if (error != std::errc() || end != text.data() + n) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

i128 decimal_to_i128(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 0x1p127)
        return I128_MAX;
    if (d < -0x1p127)
        return I128_MIN;
    return static_cast<i128>(d);
}

// ==== Coercions ====

std::optional<i128> as_integer(Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Bool: return value.as_bool() ? 1 : 0;
    case ValueKind::SmallInteger: return value.small_integer();
    case ValueKind::Integer:
        if (value.big_integer().fits_i128())
            return value.big_integer().to_i128();
        return std::nullopt;
    case ValueKind::Decimal: return decimal_to_i128(value.decimal());
    case ValueKind::Date: return value.date().timestamp;
    case ValueKind::Duration:
        if (value.duration().seconds.fits_i128())
            return value.duration().seconds.to_i128();
        return std::nullopt;
    case ValueKind::String:
    case ValueKind::Bytes: return integer_from_text(number_text(value));
    default: return std::nullopt;
    }
}

std::optional<BigInt> as_bigint(Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Bool: return BigInt(value.as_bool() ? 1 : 0);
    case ValueKind::SmallInteger: return BigInt::from_i128(value.small_integer());
    case ValueKind::Integer: return value.big_integer();
    case ValueKind::Decimal: return BigInt::from_i128(decimal_to_i128(value.decimal()));
    case ValueKind::Date: return BigInt(value.date().timestamp);
    case ValueKind::Duration: return value.duration().seconds;
    case ValueKind::String:
    case ValueKind::Bytes: return bigint_from_text(number_text(value));
    default: return std::nullopt;
    }
}

std::optional<double> as_decimal(Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Bool: return value.as_bool() ? 1.0 : 0.0;
    // The compiler's 128-bit conversion rounds to nearest, ties to even.
    case ValueKind::SmallInteger: return static_cast<double>(value.small_integer());
    case ValueKind::Integer: return value.big_integer().to_double();
    case ValueKind::Decimal: return value.decimal();
    case ValueKind::Date: return static_cast<double>(value.date().timestamp);
    case ValueKind::Duration: return value.duration().seconds.to_double();
    case ValueKind::String:
    case ValueKind::Bytes: return decimal_from_text(number_text(value));
    default: return std::nullopt;
    }
}

std::optional<BigInt> as_integer_bigint(Value const& value)
{
    if (value.is(ValueKind::SmallInteger))
        return BigInt::from_i128(value.small_integer());
    if (value.is(ValueKind::Integer))
        return value.big_integer();
    return std::nullopt;
}

// ==== Numbers as text ====

void append_i128(std::string& out, i128 n)
{
    char buffer[48];
    if (n >= std::numeric_limits<int64_t>::min() && n <= std::numeric_limits<int64_t>::max()) {
        // Two digits a step from a table, where the loop below takes one digit a division.
        char* end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(n)).ptr;
        out.append(buffer, end);
        return;
    }
    char* p = buffer + sizeof buffer;
    u128 magnitude = n < 0 ? u128(0) - static_cast<u128>(n) : static_cast<u128>(n);
    // 128-bit division is a library call; most numbers fit in 64 bits.
    while (magnitude > std::numeric_limits<uint64_t>::max()) {
        *--p = char('0' + unsigned(magnitude % 10));
        magnitude /= 10;
    }
    auto word = static_cast<uint64_t>(magnitude);
    do {
        *--p = char('0' + word % 10);
        word /= 10;
    } while (word);
    if (n < 0)
        *--p = '-';
    out.append(p, buffer + sizeof buffer);
}

std::string i128_text(i128 n)
{
    std::string out;
    append_i128(out, n);
    return out;
}

namespace {

// The shortest digits that read back to `d`, with the decimal exponent of the first digit:
// 1500.0 gives "15" and 3. Fixed-form to_chars would print the exact binary value of a large
// integral float (1e300 is not 1 and 300 zeros), so the positional form is laid out here.
struct ShortestDigits {
    char digits[24];
    size_t count = 0;
    int exponent = 0;
    bool negative = false;
};

ShortestDigits shortest_digits(double d)
{
    char buffer[40];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string_view text(buffer, result.ptr - buffer);
    ShortestDigits out;
    if (text[0] == '-') {
        out.negative = true;
        text.remove_prefix(1);
    }
    size_t e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.')
            out.digits[out.count++] = c;
    }
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), out.exponent);
    return out;
}

void append_positional(std::string& out, ShortestDigits const& n, bool point_zero)
{
    if (n.negative)
        out += '-';
    std::string_view digits(n.digits, n.count);
    if (n.exponent < 0) {
        out += "0.";
        out.append(size_t(-n.exponent - 1), '0');
        out += digits;
        return;
    }
    size_t integer_digits = size_t(n.exponent) + 1;
    if (digits.size() <= integer_digits) {
        out += digits;
        out.append(integer_digits - digits.size(), '0');
        if (point_zero)
            out += ".0";
        return;
    }
    out += digits.substr(0, integer_digits);
    out += '.';
    out += digits.substr(integer_digits);
}

}

void append_decimal_text(std::string& out, double d)
{
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    // Below 10^16 the fixed form of to_chars already has the shortest digits, and is quicker.
    if (std::fabs(d) < 1e16) {
        char buffer[400];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed);
        out.append(buffer, result.ptr);
        return;
    }
    append_positional(out, shortest_digits(d), false);
}

std::string decimal_text(double d)
{
    std::string out;
    append_decimal_text(out, d);
    return out;
}

std::string decimal_debug_text(double d)
{
    if (std::isnan(d) || std::isinf(d))
        return decimal_text(d);
    double magnitude = std::fabs(d);
    ShortestDigits n = shortest_digits(d);
    std::string out;
    if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
        append_positional(out, n, true);
        return out;
    }
    if (n.negative)
        out += '-';
    out += n.digits[0];
    if (n.count > 1) {
        out += '.';
        out.append(n.digits + 1, n.count - 1);
    }
    out += 'e';
    append_i128(out, n.exponent);
    return out;
}

// ==== Rendering ====

namespace {

void append_two_digits(std::string& out, i128 n)
{
    if (n < 10)
        out += '0';
    append_i128(out, n);
}

void append_duration_text(std::string& out, BigInt const& seconds)
{
    // The magnitude is capped at 2^127 - 1, which also covers -2^127.
    i128 s = I128_MAX;
    if (seconds.fits_i128() && seconds.to_i128() != I128_MIN)
        s = seconds.sign() < 0 ? -seconds.to_i128() : seconds.to_i128();
    if (seconds.sign() < 0)
        out += '-';
    append_two_digits(out, s / 3600);
    out += ':';
    append_two_digits(out, s % 3600 / 60);
    out += ':';
    append_two_digits(out, s % 60);
}

// Appends a value that has no parts; false for arrays, maps and objects.
// Rendering cannot fail, so passing the size bound throws for the running statement to report.
void check_rendered_size(std::string const& out, uint64_t more)
{
    if (out.size() + more > MAX_RESULT_BYTES) [[unlikely]]
        throw ResultTooLarge("rendering result is too large");
}

bool append_scalar(std::string& out, Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Bool: out += value.as_bool() ? "true" : "false"; return true;
    case ValueKind::SmallInteger: append_i128(out, value.small_integer()); return true;
    case ValueKind::Integer:
        // A digit carries log2(10) bits; the estimate is low by at most one digit.
        check_rendered_size(out, uint64_t(double(value.big_integer().bit_length()) * 0.30102999566));
        out += value.big_integer().to_string();
        return true;
    case ValueKind::Decimal: append_decimal_text(out, value.decimal()); return true;
    case ValueKind::Date: append_i128(out, value.date().timestamp); return true;
    case ValueKind::Duration: append_duration_text(out, value.duration().seconds); return true;
    case ValueKind::String:
    case ValueKind::Tag:
        check_rendered_size(out, value.text().size());
        out += value.text();
        return true;
    case ValueKind::Bytes:
        check_rendered_size(out, value.text().size());
        append_utf8_lossy(out, value.text());
        return true;
    case ValueKind::Array:
    case ValueKind::Map:
    case ValueKind::Object: return false;
    default: return true;  // void, null and the numbered kinds render as nothing
    }
}

// Renders without recursion: nested arrays, maps and objects become frames on an explicit stack,
// so a deeply nested value cannot exhaust the machine stack. An object met again while its own
// parts are still being rendered (a cycle) renders as the empty text.
class Renderer {
public:
    explicit Renderer(std::string& out) : m_out(out) {}

    void run(Value const& value)
    {
        begin(value);
        while (!m_stack.empty())
            step();
    }

private:
    struct Frame {
        enum class Kind : uint8_t { List, Map, Fields };
        Frame(Kind kind, void const* object) : kind(kind), object(object) {}

        Kind kind;
        bool first = true;
        void const* object;             // set when the frame renders an object's parts
        Value holder;                   // keeps an object's `__values` alive
        Value const* items = nullptr;
        size_t count = 0;
        size_t index = 0;
        ValueMap::const_iterator at {};
        ValueMap::const_iterator end {};
        std::vector<std::pair<std::string, Value>> fields;
        // The part rendered last: where its text starts, and what it rendered from.
        size_t part_start = 0;
        void const* part_identity = nullptr;
    };

    // What a heap part renders from, or null: two parts with the same render alike, so a part
    // that repeats the one before it (a pair's first and name, or array(#a, #a)) is copied
    // rather than rendered again, and nested pairs cost their text, not twice that per level.
    static void const* identity_of(Value const& value)
    {
        switch (value.kind()) {
        case ValueKind::Array: return &value.array_items();
        case ValueKind::Map: return &value.map_entries();
        case ValueKind::Object: return value.object().identity();
        default: return nullptr;
        }
    }

    void check_size(size_t more = 0) const { check_rendered_size(m_out, more); }

    void begin(Value const& value)
    {
        if (append_scalar(m_out, value))
            return;
        switch (value.kind()) {
        case ValueKind::Array: push_list(value.array_items(), nullptr, Value()); break;
        case ValueKind::Map:
            if (!value.map_entries().empty()) {
                Frame frame(Frame::Kind::Map, nullptr);
                frame.at = value.map_entries().begin();
                frame.end = value.map_entries().end();
                m_stack.push_back(std::move(frame));
            }
            break;
        default: begin_object(value.object()); break;
        }
    }

    void push_list(ValueList const& items, void const* object, Value holder)
    {
        if (items.empty())
            return;
        Frame frame(Frame::Kind::List, object);
        frame.holder = std::move(holder);
        frame.items = items.data();
        frame.count = items.size();
        m_stack.push_back(std::move(frame));
        if (object)
            enter(object);
    }

    // Each read takes the object's lock on its own; the parts are copied out (cheap shared copies)
    // so that no lock is held while they render.
    void begin_object(ObjectValue const& object)
    {
        void const* id = object.identity();
        if (on_path(id))
            return;
        if (object.with_type_name(is_collection_object_type)) {
            std::optional<Value> values = object.with_field("__values", [](Value const* field) {
                return field && field->is(ValueKind::Array) ? std::optional<Value>(*field) : std::nullopt;
            });
            if (values) {
                ValueList const& items = values->array_items();
                push_list(items, id, std::move(*values));
                return;
            }
        }
        auto fields = object.field_pairs();
        std::erase_if(fields, [](auto const& field) { return field.first.starts_with("__tanvo_"); });
        if (fields.empty())
            return;
        Frame frame(Frame::Kind::Fields, id);
        frame.fields = std::move(fields);
        m_stack.push_back(std::move(frame));
        enter(id);
    }

    void step()
    {
        check_size();
        Frame& frame = m_stack.back();
        size_t part_end = m_out.size();
        Value const* next = nullptr;
        switch (frame.kind) {
        case Frame::Kind::List:
            if (frame.index < frame.count)
                next = &frame.items[frame.index++];
            break;
        case Frame::Kind::Map:
            if (frame.at != frame.end) {
                separate(frame);
                m_out += frame.at->first;
                m_out += '=';
                next = &(frame.at++)->second;
            }
            break;
        case Frame::Kind::Fields:
            if (frame.index < frame.fields.size()) {
                auto const& field = frame.fields[frame.index++];
                separate(frame);
                m_out += field.first;
                m_out += '=';
                next = &field.second;
            }
            break;
        }
        if (!next) {
            if (frame.object)
                leave(frame.object);
            m_stack.pop_back();
            return;
        }
        if (frame.kind == Frame::Kind::List)
            separate(frame);
        void const* identity = identity_of(*next);
        if (identity && identity == frame.part_identity) {
            size_t length = part_end - frame.part_start;
            check_size(length);
            size_t start = m_out.size();
            m_out.append(m_out, frame.part_start, length);
            frame.part_start = start;
            return;
        }
        frame.part_start = m_out.size();
        frame.part_identity = identity;
        // `next` points into heap storage that the frame owns or borrows, never into the stack
        // vector itself, so it stays valid when begin() pushes a frame.
        begin(*next);
    }

    void separate(Frame& frame)
    {
        if (!frame.first)
            m_out += ", ";
        frame.first = false;
    }

    // The objects whose parts are being rendered; a set takes over when the path grows deep.
    static constexpr size_t LINEAR_PATH = 16;

    bool on_path(void const* id) const
    {
        if (m_path.size() <= LINEAR_PATH)
            return std::find(m_path.begin(), m_path.end(), id) != m_path.end();
        return m_path_set.contains(id);
    }

    void enter(void const* id)
    {
        m_path.push_back(id);
        if (m_path.size() == LINEAR_PATH + 1 && m_path_set.empty())
            m_path_set.insert(m_path.begin(), m_path.end());
        else if (m_path.size() > LINEAR_PATH)
            m_path_set.insert(id);
    }

    void leave(void const* id)
    {
        m_path.pop_back();
        if (m_path.size() <= LINEAR_PATH)
            m_path_set.clear();
        else
            m_path_set.erase(id);
    }

    std::string& m_out;
    std::vector<Frame> m_stack;
    std::vector<void const*> m_path;
    std::unordered_set<void const*> m_path_set;
};

}

namespace {
thread_local size_t t_compound_renders = 0;
}

void render_into(std::string& out, Value const& value)
{
    // Most renders are of one number or text: no renderer and its stacks for those.
    if (!append_scalar(out, value)) {
        ++t_compound_renders;
        Renderer(out).run(value);
    }
}

size_t compound_renders() { return t_compound_renders; }

std::string render(Value const& value)
{
    if (value.is(ValueKind::String) || value.is(ValueKind::Tag))
        return value.text();
    std::string out;
    render_into(out, value);
    return out;
}

bool join_texts(std::span<Value const> values, std::string_view separator, std::string& out)
{
    size_t size = values.empty() ? 0 : separator.size() * (values.size() - 1);
    for (Value const& value : values) {
        if (!value.is_text())
            return false;
        size += value.text().size();
    }
    if (size > MAX_RESULT_BYTES)
        return false;
    // Every piece's place is known: copied straight in, without an append's checks per piece.
    out.resize(size);
    char* at = out.data();
    // A one-byte separator, the usual one, is put without a call.
    bool single = separator.size() == 1;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i && single) {
            *at++ = separator[0];
        } else if (i) {
            std::memcpy(at, separator.data(), separator.size());
            at += separator.size();
        }
        std::string const& text = values[i].text();
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
    return true;
}

std::string render_values_join(ValueList const& values, std::string_view separator)
{
    std::string out;
    if (join_texts(values, separator, out))
        return out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i)
            out += separator;
        render_into(out, values[i]);
    }
    return out;
}

std::string render_values(ValueList const& values) { return render_values_join(values, ", "); }

}
