// A strict reader and a compact writer of JSON (RFC 8259).
#include "runtime/json/json.h"

#include "bigint.h"
#include "value.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <locale.h>

#include <fmt/format.h>

namespace tanvo::json {

namespace {

class Decoder {
public:
    Decoder(std::string_view text, DecodeOptions const& options) : m_text(text), m_options(options) { }

    Result<Value> run()
    {
        skip_blanks();
        Value value = TRY(read_value(0));
        skip_blanks();
        if (m_at != m_text.size())
            return fail("unexpected text after the value");
        return value;
    }

private:
    TanvoError fail(std::string_view what) const
    {
        return TanvoError(fmt::format("invalid JSON at byte {}: {}", m_at, what));
    }

    bool at_end() const { return m_at >= m_text.size(); }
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

    bool take_word(std::string_view word)
    {
        if (m_text.substr(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    Result<Value> read_value(size_t depth)
    {
        switch (peek()) {
        case '{': return read_object(depth + 1);
        case '[': return read_array(depth + 1);
        case '"': return Value::string(TRY(read_string()));
        case 't':
            if (take_word("true"))
                return Value::boolean(true);
            break;
        case 'f':
            if (take_word("false"))
                return Value::boolean(false);
            break;
        case 'n':
            if (take_word("null"))
                return Value::null();
            break;
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                return read_number();
            break;
        }
        return at_end() ? fail("a value is missing") : fail("unexpected character");
    }

    Result<void> enter(size_t depth)
    {
        if (depth > m_options.max_depth)
            return fail(fmt::format("nesting deeper than {}", m_options.max_depth));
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
            items.push_back(TRY(read_value(depth)));
            skip_blanks();
            if (peek() == ',') {
                ++m_at;
                skip_blanks();
                continue;
            }
            if (peek() == ']') {
                ++m_at;
                return Value::array(std::move(items));
            }
            return fail("expected , or ]");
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
            if (peek() != '"')
                return fail("expected a key");
            std::string key = TRY(read_string());
            skip_blanks();
            if (peek() != ':')
                return fail("expected :");
            ++m_at;
            skip_blanks();
            entries.insert_or_assign(std::move(key), TRY(read_value(depth)));
            skip_blanks();
            if (peek() == ',') {
                ++m_at;
                skip_blanks();
                continue;
            }
            if (peek() == '}') {
                ++m_at;
                return Value::map(std::move(entries));
            }
            return fail("expected , or }");
        }
    }

    std::optional<uint32_t> read_hex4()
    {
        if (m_text.size() - m_at < 4)
            return std::nullopt;
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_at + i];
            n <<= 4;
            if (c >= '0' && c <= '9')
                n |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                n |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                n |= uint32_t(c - 'A' + 10);
            else
                return std::nullopt;
        }
        m_at += 4;
        return n;
    }

    static void append_utf8(std::string& out, uint32_t c)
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

    // A \u escape, with the low half of a surrogate pair when one follows; a lone half is
    // written as U+FFFD, since UTF-8 has no form for it.
    Result<uint32_t> read_unicode_escape()
    {
        auto high = read_hex4();
        if (!high)
            return fail("\\u needs four hex digits");
        if (*high < 0xD800 || *high > 0xDFFF)
            return *high;
        if (*high <= 0xDBFF && m_text.substr(m_at, 2) == "\\u") {
            size_t mark = m_at;
            m_at += 2;
            auto low = read_hex4();
            if (low && *low >= 0xDC00 && *low <= 0xDFFF)
                return 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00);
            m_at = mark;
        }
        return uint32_t(0xFFFD);
    }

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
                return fail("unterminated string");
            char c = m_text[m_at];
            if (c == '"') {
                ++m_at;
                return out;
            }
            if (c != '\\')
                return fail("control character in a string");
            ++m_at;
            char escape = peek();
            ++m_at;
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
            default: --m_at; return fail("unknown escape");
            }
        }
    }

    size_t skip_digits()
    {
        size_t start = m_at;
        while (!at_end() && m_text[m_at] >= '0' && m_text[m_at] <= '9')
            ++m_at;
        return m_at - start;
    }

    Result<Value> read_number()
    {
        size_t start = m_at;
        bool negative = peek() == '-';
        if (negative)
            ++m_at;
        size_t int_start = m_at;
        size_t digits = skip_digits();
        if (digits == 0)
            return fail("a number needs digits");
        if (digits > 1 && m_text[int_start] == '0')
            return fail("a number may not start with 0");
        bool integral = true;
        if (peek() == '.') {
            ++m_at;
            integral = false;
            if (skip_digits() == 0)
                return fail("a fraction needs digits");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_at;
            integral = false;
            if (peek() == '+' || peek() == '-')
                ++m_at;
            if (skip_digits() == 0)
                return fail("an exponent needs digits");
        }
        std::string_view text = m_text.substr(start, m_at - start);
        if (integral) {
            auto magnitude = BigInt::parse(m_text.substr(int_start, m_at - int_start));
            if (!magnitude)
                return fail("invalid number");
            return Value::integer(negative ? -*magnitude : std::move(*magnitude));
        }
        // strtod in the C locale, whatever the process locale says the decimal point is.
        static locale_t const C_LOCALE = newlocale(LC_ALL_MASK, "C", locale_t(0));
        std::string copy(text);
        errno = 0;
        char* end = nullptr;
        double d = strtod_l(copy.c_str(), &end, C_LOCALE);
        if (end != copy.c_str() + copy.size())
            return fail("invalid number");
        // Too small a number underflows towards zero, as readers commonly do; too large a one
        // has no decimal.
        if (errno == ERANGE && std::isinf(d))
            return fail("number out of range");
        return Value::decimal(d);
    }

    std::string_view m_text;
    DecodeOptions const& m_options;
    size_t m_at = 0;
};

}

Result<Value> decode_value(std::string_view text, DecodeOptions const& options)
{
    if (text.size() > options.max_bytes)
        return TanvoError(fmt::format("JSON text is longer than {} bytes", options.max_bytes));
    return Decoder(text, options).run();
}

Result<std::string> Encoder::encode(Value const& value)
{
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

Result<void> Encoder::write(Value const& value, size_t depth)
{
    switch (value.kind()) {
    case ValueKind::Null: m_out += "null"; return {};
    case ValueKind::Bool: m_out += value.is_truthy() ? "true" : "false"; return {};
    case ValueKind::SmallInteger: m_out += i128_text(value.small_integer()); return {};
    case ValueKind::Integer: m_out += value.big_integer().to_string(); return {};
    case ValueKind::Decimal: {
        double d = value.decimal();
        if (!std::isfinite(d))
            return TanvoError("JSON has no form for a non-finite decimal");
        size_t start = m_out.size();
        fmt::format_to(std::back_inserter(m_out), "{}", d);
        if (m_out.find_first_of(".e", start) == std::string::npos)
            m_out += ".0";
        return {};
    }
    case ValueKind::String: write_string(value.text()); return {};
    case ValueKind::Array:
    case ValueKind::Map: {
        if (depth + 1 > m_options.max_depth)
            return TanvoError(fmt::format("JSON nesting deeper than {}", m_options.max_depth));
        bool first = true;
        if (value.kind() == ValueKind::Array) {
            m_out += '[';
            for (Value const& item : value.array_items()) {
                if (!first)
                    m_out += ',';
                first = false;
                TRY(write(item, depth + 1));
            }
            m_out += ']';
            return {};
        }
        m_out += '{';
        for (auto const& [key, item] : value.map_entries()) {
            if (!first)
                m_out += ',';
            first = false;
            write_string(key);
            m_out += ':';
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
