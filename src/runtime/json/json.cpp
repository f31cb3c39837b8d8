// A strict reader and a compact writer of JSON (RFC 8259).
#include "runtime/json/json.h"

#include "bigint.h"
#include "value.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <locale.h>

#include <fmt/format.h>

namespace tanvo::json {

namespace {

// Turns JSON text into script values and script values back into JSON text. Reading goes through
// decode_value, which checks the size and hands the text to a one-pass recursive reader whose
// methods share a single cursor, m_at. Writing goes through Encoder, whose methods append to one
// buffer, m_out, as write recurses into arrays and maps. The first failure on either side ends the
// whole run through TRY. The script_text option picks between two dialects that differ in
// messages, depth rule, surrogate handling, spacing and the form of decimals.
class Decoder {
public:
    Decoder(std::string_view text, DecodeOptions const& options) : m_text(text), m_options(options) { }

    // The text must hold exactly one value, with blanks allowed around it. For `1 2` the value
    // ends at byte 1, the blank is skipped, and the run fails at byte 2.
    Result<Value> run()
    {
        Value value = TRY(read_value(0));
        skip_blanks();
        if (m_at != m_text.size())
            return fail("trailing data after JSON value");
        return value;
    }

private:
    TanvoError fail(std::string_view what) const { return TanvoError(fmt::format("{} at byte {}", what, m_at)); }

    bool at_end() const { return m_at >= m_text.size(); }
    // The '\0' given at the end matches no JSON token, so callers can compare without a bounds
    // check. A real NUL byte in the text looks the same, and only at_end() tells the two apart.
    char peek() const { return at_end() ? '\0' : m_text[m_at]; }

    void skip_blanks()
    {
        while (!at_end()) {
            char c = m_text[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++m_at;
        }
    }

    // Moves the cursor only on a match. It does not look at what follows the word: `truex` yields
    // true here, and the leftover `x` fails in the caller, as trailing data or as a missing comma.
    bool take_word(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    // Skips no blanks itself, so callers do that first where JSON allows them. On failure the
    // cursor stays put and the message gives the offset of the unexpected byte.
    Result<void> expect(char c)
    {
        if (peek() != c || at_end())
            return TanvoError(fmt::format("expected `{}` at byte {}", c, m_at));
        ++m_at;
        return {};
    }

    Result<Value> read_value(size_t depth)
    {
        // Depth counts the containers around a value. With max_depth 1, the scripts' reader takes
        // `[[]]`, whose inner array sits at depth 1, but refuses `[[1]]`, whose number sits at
        // depth 2. The codec refuses both, at the inner bracket, in enter.
        if (m_options.script_text && depth > m_options.max_depth)
            return fail("json_decode exceeded maximum nesting depth");
        skip_blanks();
        if (at_end())
            return fail("unexpected end of JSON input");
        switch (peek()) {
        case '{': return read_object(depth + 1);
        case '[': return read_array(depth + 1);
        case '"': return Value::string(TRY(read_string()));
        case 't':
            if (take_word("true"))
                return Value::boolean(true);
            return fail("unexpected JSON literal");
        case 'f':
            if (take_word("false"))
                return Value::boolean(false);
            return fail("unexpected JSON literal");
        case 'n':
            if (take_word("null"))
                return Value::null();
            return fail("unexpected JSON literal");
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                return read_number();
            return fail("expected JSON value");
        }
    }

    // The codec bounds containers; the scripts' reader bounds every value in read_value.
    Result<void> enter(size_t depth)
    {
        if (!m_options.script_text && depth > m_options.max_depth)
            return fail(fmt::format("nesting deeper than {}", m_options.max_depth));
        // Steps over the opening bracket, then over blanks, so that the caller's test for an empty
        // container also holds for `[ ]`.
        ++m_at;
        skip_blanks();
        return {};
    }

    Result<Value> read_array(size_t depth)
    {
        TRY(enter(depth));
        ValueList items;
        if (peek() == ']') {
            ++m_at;
            return Value::array(std::move(items));
        }
        for (;;) {
            // After a comma a value must follow, so `[1,]` fails inside read_value, which finds
            // the closing bracket where a value should start.
            items.push_back(TRY(read_value(depth)));
            skip_blanks();
            if (peek() == ']') {
                ++m_at;
                return Value::array(std::move(items));
            }
            TRY(expect(','));
        }
    }

    Result<Value> read_object(size_t depth)
    {
        TRY(enter(depth));
        ValueMap entries;
        if (peek() == '}') {
            ++m_at;
            return Value::map(std::move(entries));
        }
        for (;;) {
            skip_blanks();
            if (peek() != '"' || at_end())
                return fail("expected JSON object key");
            std::string key = TRY(read_string());
            skip_blanks();
            TRY(expect(':'));
            // A repeated key overwrites the earlier value: `{"a":1,"a":2}` gives a map whose `a`
            // is 2.
            entries.insert_or_assign(std::move(key), TRY(read_value(depth)));
            skip_blanks();
            if (peek() == '}') {
                ++m_at;
                return Value::map(std::move(entries));
            }
            TRY(expect(','));
        }
    }

    // Takes exactly four digits, of either case, shifting in four bits for each: `00e9` gives
    // 0xE9. After a bad digit the cursor is already past it, so the reported offset is one beyond
    // that digit.
    Result<uint32_t> read_hex4()
    {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return fail("incomplete JSON unicode escape");
            char c = m_text[m_at++];
            n <<= 4;
            if (c >= '0' && c <= '9')
                n |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                n |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                n |= uint32_t(c - 'A' + 10);
            else
                return fail("invalid JSON unicode escape");
        }
        return n;
    }

    // A \u escape, with the low half of a surrogate pair. The codec writes a lone half as
    // U+FFFD, since UTF-8 has no form for it; the scripts' reader refuses it.
    Result<uint32_t> read_unicode_escape()
    {
        uint32_t high = TRY(read_hex4());
        if (high < 0xD800 || high > 0xDFFF)
            return high;
        if (m_options.script_text) {
            if (high >= 0xDC00)
                return fail("unexpected JSON unicode low surrogate");
            // Both characters must follow at once, since a blank here would be part of the string,
            // not a gap between tokens.
            TRY(expect('\\'));
            TRY(expect('u'));
            uint32_t low = TRY(read_hex4());
            if (low < 0xDC00 || low > 0xDFFF)
                return fail("invalid JSON unicode surrogate pair");
            return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
        }
        if (high <= 0xDBFF && m_text.substr(m_at, 2) == "\\u") {
            size_t mark = m_at;
            m_at += 2;
            auto low = read_hex4();
            if (!low.is_error() && low.value() >= 0xDC00 && low.value() <= 0xDFFF)
                return 0x10000 + ((high - 0xD800) << 10) + (low.value() - 0xDC00);
            m_at = mark;
        }
        return uint32_t(0xFFFD);
    }

    // The cursor must stand on the opening quote; it ends after the closing one. Plain runs are
    // copied in one piece, and the loop goes round again after each escape. The cast to unsigned
    // keeps bytes from 0x80 up from counting as control characters where char is signed.
    Result<std::string> read_string()
    {
        ++m_at;
        std::string out;
        for (;;) {
            size_t start = m_at;
            while (!at_end() && m_text[m_at] != '"' && m_text[m_at] != '\\'
                && static_cast<unsigned char>(m_text[m_at]) >= 0x20)
                ++m_at;
            out.append(m_text.substr(start, m_at - start));
            if (at_end())
                return fail("unterminated JSON string");
            char c = m_text[m_at];
            if (c == '"') {
                ++m_at;
                return out;
            }
            if (c != '\\') {
                ++m_at;
                return fail("control character in JSON string");
            }
            ++m_at;
            if (at_end())
                return fail("unterminated JSON escape");
            char escape = m_text[m_at++];
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': append_utf8(out, TRY(read_unicode_escape())); break;
            default:
                // The position stands after the whole character, not only its first byte.
                m_at += decode_utf8(m_text, m_at - 1).length - 1;
                return fail("invalid JSON string escape");
            }
        }
    }

    // Returns how many digits were passed; zero is how read_number refuses `1.` and `1e`.
    size_t skip_digits()
    {
        size_t start = m_at;
        while (!at_end() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at - start;
    }

    // Checks the grammar first and converts afterwards. A fraction or an exponent makes the result
    // a decimal even when it is whole, so `1e2` is the decimal 100. For `01` the number ends after
    // the 0, and the 1 fails in the caller.
    Result<Value> read_number()
    {
        size_t start = m_at;
        bool negative = peek() == '-';
        if (negative)
            ++m_at;
        size_t int_start = m_at;
        if (at_end() || m_text[m_at] < '0' || m_text[m_at] > '9')
            return fail("invalid JSON number");
        // After a leading 0 no digit belongs to the number; what follows is the caller's.
        if (m_text[m_at] == '0')
            ++m_at;
        else
            skip_digits();
        bool integral = true;
        if (peek() == '.') {
            ++m_at;
            integral = false;
            if (skip_digits() == 0)
                return fail("invalid JSON number fraction");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            integral = false;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (skip_digits() == 0)
                return fail("invalid JSON number exponent");
        }
        std::string_view text = m_text.substr(start, m_at - start);
        if (integral) {
            std::string_view digits = m_text.substr(int_start, m_at - int_start);
            // 38 digits reach at most 10^38 - 1, below the i128 limit of about 1.7 * 10^38, so the
            // loop cannot overflow. Longer numbers go through BigInt.
            if (digits.size() < 39) {
                i128 n = 0;
                for (char c : digits)
                    n = n * 10 + (c - '0');
                return Value::small_integer(negative ? -n : n);
            }
            auto magnitude = BigInt::parse(digits);
            if (!magnitude)
                return fail("invalid JSON number");
            return Value::integer(negative ? -*magnitude : std::move(*magnitude));
        }
        // strtod in the C locale, whatever the process locale says the decimal point is.
        static locale_t const C_LOCALE = newlocale(LC_ALL_MASK, "C", locale_t(0));
        // strtod_l needs a terminating NUL, which a view into the text lacks. Up to 63 characters
        // are copied to the stack, longer ones to a string.
        char small[64];
        std::string large;
        char const* c_text = small;
        if (text.size() < sizeof small) {
            std::memcpy(small, text.data(), text.size());
            small[text.size()] = '\0';
        } else {
            large.assign(text);
            c_text = large.c_str();
        }
        // strtod_l sets errno on a range error but does not clear it on success, so an old ERANGE
        // would otherwise be taken for this number's.
        errno = 0;
        char* end = nullptr;
        double d = strtod_l(c_text, &end, C_LOCALE);
        if (end != c_text + text.size())
            return fail("invalid JSON number");
        // Too small a number underflows towards zero, as readers commonly do; too large a one
        // has no decimal.
        if (errno == ERANGE && std::isinf(d))
            return fail("JSON decimal is out of range");
        return Value::decimal(d);
    }

    std::string_view m_text;
    // Held by reference, as m_text is a view: both must outlive the reader.
    DecodeOptions const& m_options;
    size_t m_at = 0;
};

}

Result<Value> decode_value(std::string_view text, DecodeOptions const& options)
{
    if (text.size() > options.max_bytes) {
        if (options.script_text)
            return TanvoError("json_decode input exceeds maximum size");
        return TanvoError(fmt::format("JSON text is longer than {} bytes", options.max_bytes));
    }
    return Decoder(text, options).run();
}

// Writes a decimal without an exponent; d must be finite, since the code relies on finding an `e`.
// 1234.5 arrives as `1.2345e+03`: digits 12345, point 4, giving `1234.5`. 0.00015 arrives as
// `1.5e-04`: point -3, giving `0.`, three zeros and 15. A whole number gets no point, so 2.0 is
// written `2`.
void append_positional_decimal(std::string& out, double d)
{
    // The shortest digits come from the scientific form; the fixed form of to_chars would
    // write all the exact digits of a large number instead.
    char buffer[32];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string_view text(buffer, size_t(written.ptr - buffer));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    size_t e = text.find('e');
    int exponent = 0;
    // from_chars refuses a leading plus sign, so it is stepped over; a minus sign is left for it
    // to read.
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    char digits[24];
    size_t count = 0;
    for (char c : text.substr(0, e)) {
        if (c != '.')
            digits[count++] = c;
    }
    long point = long(exponent) + 1;  // digits before the point
    if (point <= 0) {
        out += "0.";
        out.append(size_t(-point), '0');
        out.append(digits, count);
    } else if (size_t(point) >= count) {
        out.append(digits, count);
        out.append(size_t(point) - count, '0');
    } else {
        out.append(digits, size_t(point));
        out += '.';
        out.append(digits + point, count - size_t(point));
    }
}

Result<std::string> Encoder::encode(Value const& value)
{
    // A failed run leaves partial text in the buffer, so each run starts by emptying it.
    m_out.clear();
    TRY(write(value, 0));
    return std::move(m_out);
}

Result<void> Encoder::write_other(Value const& value, size_t)
{
    return TanvoError(fmt::format("JSON has no form for a value of type {}", value.type_name()));
}

void Encoder::write_string(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    m_out += '"';
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        m_out.append(text.substr(start, i - start));
        start = i + 1;
        switch (c) {
        case '"': m_out += "\\\""; break;
        case '\\': m_out += "\\\\"; break;
        case '\n': m_out += "\\n"; break;
        case '\r': m_out += "\\r"; break;
        case '\t': m_out += "\\t"; break;
        case '\b': m_out += "\\b"; break;
        case '\f': m_out += "\\f"; break;
        default:
            m_out += "\\u00";
            m_out += HEX[c >> 4];
            m_out += HEX[c & 0xF];
        }
    }
    m_out.append(text.substr(start));
    m_out += '"';
}

Result<void> Encoder::write_decimal(double d)
{
    if (!std::isfinite(d)) {
        return TanvoError(m_options.script_text ? "json_encode cannot encode non-finite decimal"
                                                : "JSON has no form for a non-finite decimal");
    }
    if (m_options.script_text) {
        append_positional_decimal(m_out, d);
        return {};
    }
    size_t start = m_out.size();
    fmt::format_to(std::back_inserter(m_out), "{}", d);
    // The added `.0` makes a whole decimal read back as a decimal, not an integer. The search
    // begins at start because earlier output may hold a point or an `e`, as in `true`.
    if (m_out.find_first_of(".e", start) == std::string::npos)
        m_out += ".0";
    return {};
}

Result<void> Encoder::write(Value const& value, size_t depth)
{
    // The same depth rule as the reader's: scripts are bounded at every value, the codec at each
    // container below. With max_depth 1, `[[]]` passes for scripts and fails for the codec. The
    // bound also stops the recursion on a value that contains itself.
    if (m_options.script_text && depth > m_options.max_depth)
        return TanvoError("json_encode exceeded maximum nesting depth");
    switch (value.kind()) {
    case ValueKind::Null: m_out += "null"; return {};
    case ValueKind::Bool: m_out += value.is_truthy() ? "true" : "false"; return {};
    case ValueKind::SmallInteger: m_out += i128_text(value.small_integer()); return {};
    case ValueKind::Integer: m_out += value.big_integer().to_string(); return {};
    case ValueKind::Decimal: return write_decimal(value.decimal());
    case ValueKind::String: write_string(value.text()); return {};
    case ValueKind::Array:
    case ValueKind::Map: {
        if (!m_options.script_text && depth + 1 > m_options.max_depth)
            return TanvoError(fmt::format("JSON nesting deeper than {}", m_options.max_depth));
        std::string_view separator = m_options.script_text ? ", " : ",";
        bool first = true;
        if (value.kind() == ValueKind::Array) {
            m_out += '[';
            for (Value const& item : value.array_items()) {
                if (!first)
                    m_out += separator;
                first = false;
                TRY(write(item, depth + 1));
            }
            m_out += ']';
            return {};
        }
        std::string_view colon = m_options.script_text ? ": " : ":";
        m_out += '{';
        for (auto const& [key, item] : value.map_entries()) {
            if (!first)
                m_out += separator;
            first = false;
            write_string(key);
            m_out += colon;
            TRY(write(item, depth + 1));
        }
        m_out += '}';
        return {};
    }
    default: return write_other(value, depth);
    }
}

Result<std::string> encode_value(Value const& value, EncodeOptions const& options)
{
    return Encoder(options).encode(value);
}

}
