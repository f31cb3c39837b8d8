// Escaping and unescaping text: HTML, XML, character entities, SQL literals and the backslash
// escapes of string literals. Each is one pass that copies every character it does not name.
#include "runtime/text/text.h"
#include "hex_digit.h"

#include <fmt/format.h>

namespace tanvo::text {

namespace {

bool is_scalar_value(uint64_t value) { return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF); }

// "#65", "#+65", "#x41", "#X+41": digits after an optional plus sign, within 32 bits. Stops at
// the first character that cannot belong, so a long name costs no more than its digits.
std::optional<char32_t> numeric_entity(std::string_view name)
{
    // At least two characters are needed because name[1] is read next without another check.
    if (name.size() < 2 || name[0] != '#')
        return std::nullopt;
    size_t i = 1;
    int radix = 10;
    if (name[i] == 'x' || name[i] == 'X') {
        radix = 16;
        ++i;
    }
    if (i < name.size() && name[i] == '+')
        ++i;
    // A prefix without digits, such as "#x" or "#+", ends here instead of decoding as zero.
    if (i == name.size())
        return std::nullopt;
    uint64_t value = 0;
    for (; i < name.size(); ++i) {
        int digit = radix == 16 ? hex_digit_value(name[i]) : (name[i] >= '0' && name[i] <= '9' ? name[i] - '0' : -1);
        if (digit < 0)
            return std::nullopt;
        // Checking the limit after each digit keeps the value within 32 bits before the next
        // multiplication, so the 64-bit sum cannot wrap. "#x41" goes 4, then 4 * 16 + 1 = 65,
        // which is 'A'.
        value = value * uint64_t(radix) + uint64_t(digit);
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    if (!is_scalar_value(value))
        return std::nullopt;
    return char32_t(value);
}

std::optional<char32_t> entity(std::string_view name)
{
    // Names match by exact case: "LT" drops through to numeric_entity, which refuses it for want
    // of a '#'.
    if (name == "lt")
        return U'<';
    if (name == "gt")
        return U'>';
    if (name == "amp")
        return U'&';
    if (name == "quot")
        return U'"';
    if (name == "apos")
        return U'\'';
    return numeric_entity(name);
}

}

std::string encode_html_string(std::string_view text, LineBreaks breaks, Markup markup)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    bool convert = breaks == LineBreaks::Convert;
    bool escape = markup == Markup::Escape;
    for (char c : text) {
        switch (c) {
        case '\n':
            out.append(convert ? "<br />\n" : "\n");
            break;
        // When breaks are converted the '\n' alone makes the tag, so "a\r\nb" becomes "a<br />\nb"
        // with a single break. A '\r' without a '\n' is dropped too.
        case '\r':
            if (!convert)
                out += c;
            break;
        case '"': out.append(escape ? "&quot;" : "\""); break;
        case '&': out.append(escape ? "&amp;" : "&"); break;
        case '\'': out.append(escape ? "&#39;" : "'"); break;
        case '<': out.append(escape ? "&lt;" : "<"); break;
        case '>': out.append(escape ? "&gt;" : ">"); break;
        default: out += c; break;
        }
    }
    return out;
}

// Every entity written here is one that entity knows by name, so decode_entities turns the result
// back into the input.
std::string escape_xml(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '"': out.append("&quot;"); break;
        case '&': out.append("&amp;"); break;
        case '\'': out.append("&apos;"); break;
        case '<': out.append("&lt;"); break;
        case '>': out.append("&gt;"); break;
        default: out += c; break;
        }
    }
    return out;
}

std::string decode_entities(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // The next ';' is found once and reused by every '&' before it, so a text full of '&' and
    // short of ';' stays linear.
    size_t semicolon = 0;
    bool semicolon_known = false;
    size_t i = 0;
    while (i < text.size()) {
        size_t amp = text.find('&', i);
        // With no '&' left, or one as the last byte, no entity can follow and the rest is copied
        // as it is.
        if (amp == std::string_view::npos || amp + 1 == text.size()) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        // A position at or before this '&' is used up and must be searched for again. npos is kept
        // for good, since no later '&' can have a ';' after it either. In "&&lt;" the first '&'
        // finds the ';' at 4 and fails on the name "&lt"; the second reuses 4 and decodes "lt".
        if (!semicolon_known || (semicolon != std::string_view::npos && semicolon <= amp)) {
            semicolon = text.find(';', amp + 1);
            semicolon_known = true;
        }
        if (semicolon != std::string_view::npos) {
            if (auto c = entity(text.substr(amp + 1, semicolon - amp - 1))) {
                append_utf8(out, *c);
                // Resuming after the ';' means decoded output is not read again: "&amp;lt;" gives
                // "&lt;", not '<'.
                i = semicolon + 1;
                continue;
            }
        }
        // Only the '&' is consumed, so an entity that starts inside the rejected name is still
        // found.
        out += '&';
        i = amp + 1;
    }
    return out;
}

std::string encode_mysql_sql(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        // A string_view can carry a zero byte in mid-text; it is written as a backslash and the
        // digit 0.
        case '\0': out.append("\\0"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\x1A': out.append("\\Z"); break;
        case '"': out.append("\\\""); break;
        case '\'': out.append("\\'"); break;
        case '\\': out.append("\\\\"); break;
        default: out += c; break;
        }
    }
    return out;
}

std::string encode_sql92(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        out += c;
        // The quote is doubled, so "it's" becomes "it''s"; a backslash gets no treatment here,
        // unlike in encode_mysql_sql.
        if (c == '\'')
            out += '\'';
    }
    return out;
}

// Reads exactly `digits` hex digits from `offset`, which ends just past them on success and at the
// failing position on an incomplete escape or a bad digit. `name` serves only the error messages.
Result<char32_t> read_hex_escape(std::string_view text, size_t& offset, int digits, char name)
{
    uint64_t value = 0;
    for (int k = 0; k < digits; ++k) {
        if (offset >= text.size())
            return TanvoError(fmt::format("\\{} escape is incomplete", name));
        auto c = decode_char(text, offset);
        // A hex digit with stray continuation bytes attached decodes as longer than one byte, so
        // it is refused, and the message quotes the character whole.
        int digit = c.length == 1 ? hex_digit_value(text[offset]) : -1;
        if (digit < 0)
            return TanvoError(
                fmt::format("\\{} escape contains non-hex digit `{}`", name, text.substr(offset, c.length)));
        offset += c.length;
        value = value * 16 + uint64_t(digit);
    }
    if (!is_scalar_value(value))
        return TanvoError(fmt::format("\\{} escape is outside Unicode range", name));
    return char32_t(value);
}

Result<std::string> unescape_rorar_string(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t slash = text.find('\\', i);
        if (slash == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, slash - i));
        i = slash + 1;
        // A lone backslash at the very end escapes nothing and is kept.
        if (i == text.size()) {
            out += '\\';
            break;
        }
        char c = text[i];
        int digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
        if (digits) {
            ++i;
            // The reader leaves `i` after the last digit, so the `continue` must skip the `++i`
            // below. The number is a code point, not a raw byte: "\xE9" appends the two UTF-8
            // bytes of U+00E9. An error returns at once and drops what was built so far.
            append_utf8(out, TRY(read_hex_escape(text, i, digits, c)));
            continue;
        }
        switch (c) {
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        // Quotes and the backslash itself also come through here, so an escaped backslash yields
        // one backslash.
        default: {
            // Any other character stands for itself, a multi-byte one whole.
            size_t next = next_char(text, i);
            out.append(text.substr(i, next - i));
            i = next;
            continue;
        }
        }
        ++i;
    }
    return out;
}

}
