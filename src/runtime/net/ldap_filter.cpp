// The search filter encoder: and, or, not, presence, equality, substrings, ordering and
// approximate matches, with backslash escapes in values.
#include "runtime/net/ldap_filter.h"

#include "hex_digit.h"
#include "runtime/net/ber.h"
#include "value.h"

namespace tanvo::runtime::ldap {

namespace {

TanvoError syntax_error() { return TanvoError("ldap filter syntax error"); }

// The attribute goes out as written, while the value is unescaped here, after parse_item has cut
// it from the raw text.
std::string pair_element(uint8_t identifier, std::string_view attribute, std::string_view value)
{
    return ber_tag(identifier, ber_octet_string(attribute) + ber_octet_string(ldap_unescape(value)));
}

}

bool is_filter_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

void FilterParser::skip_white_space()
{
    while (m_position < m_text.size() && is_filter_white_space(m_text[m_position]))
        ++m_position;
}

Result<std::string> FilterParser::parse_filter() { return parse_filter_at(0); }

Result<std::string> FilterParser::parse_filter_at(size_t depth)
{
    // The outermost filter has depth 0, so 1000 levels pass and the 1001st fails.
    if (depth >= MAX_FILTER_DEPTH)
        return syntax_error();
    skip_white_space();
    if (!at('('))
        return syntax_error();
    ++m_position;
    skip_white_space();
    std::string encoded;
    // The identifiers follow the LDAP Filter choice: 0xA0 plus the choice number, so "and" is
    // 0xA0, "or" 0xA1 and "not" 0xA2. The children are simply concatenated, and "(&)" encodes an
    // empty set.
    if (at('&') || at('|')) {
        uint8_t identifier = at('&') ? 0xA0 : 0xA1;
        ++m_position;
        std::string children;
        for (;;) {
            skip_white_space();
            // Running out of text also ends the loop; the check for the closing parenthesis below
            // then reports it.
            if (at(')') || m_position >= m_text.size())
                break;
            children += TRY(parse_filter_at(depth + 1));
        }
        encoded = ber_tag(identifier, std::move(children));
    } else if (at('!')) {
        ++m_position;
        encoded = ber_tag(0xA2, TRY(parse_filter_at(depth + 1)));
    } else {
        encoded = TRY(parse_item());
    }
    skip_white_space();
    if (!at(')'))
        return syntax_error();
    ++m_position;
    return encoded;
}

Result<std::string> FilterParser::parse_item()
{
    size_t start = m_position;
    size_t end = m_text.find_first_of("<=>~", start);
    // With no operator found, the count is npos and substr takes the rest of the text.
    std::string_view attribute = trim_white_space(m_text.substr(start, end == std::string_view::npos ? end : end - start));
    if (attribute.empty())
        return TanvoError("ldap filter requires an attribute");
    if (end == std::string_view::npos)
        return syntax_error();
    char op = m_text[end];
    m_position = end + 1;
    // For ">", "<" and "~" the "=" must follow directly, so "cn>5" is a syntax error while "cn>=5"
    // is accepted.
    if (op != '=') {
        if (!at('='))
            return syntax_error();
        ++m_position;
    }
    size_t value_start = m_position;
    // A backslash shields the next character, so "\)" does not end the value. The closing
    // parenthesis is left in place for parse_filter_at to consume.
    bool escaped = false;
    while (m_position < m_text.size()) {
        char c = m_text[m_position];
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == ')')
            break;
        ++m_position;
    }
    std::string_view value = m_text.substr(value_start, m_position - value_start);
    // Ordering and approximate matches return before the star tests, so a "*" in their values is
    // an ordinary character.
    switch (op) {
    case '>':
        return pair_element(0xA5, attribute, value);
    case '<':
        return pair_element(0xA6, attribute, value);
    case '~':
        return pair_element(0xA8, attribute, value);
    default:
        break;
    }
    // The raw value is tested, so a star written as \2a is no wildcard. Presence carries only the
    // attribute name, hence the primitive 0x87.
    if (value == "*")
        return ber_tag(0x87, std::string(attribute));
    if (value.find('*') != std::string_view::npos)
        return encode_substring_filter(attribute, value);
    return pair_element(0xA3, attribute, value);
}

std::string encode_substring_filter(std::string_view attribute, std::string_view raw_value)
{
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t star = raw_value.find('*', start);
        pieces.push_back(raw_value.substr(start, star == std::string_view::npos ? star : star - start));
        if (star == std::string_view::npos)
            break;
        start = star + 1;
    }
    std::string elements;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Empty pieces are skipped but keep their index, which decides the kind. "a*b*c" gives
        // 0x80, 0x81 and 0x82, while "*b*" splits into "", "b" and "" and sends only "b" as 0x81.
        if (pieces[i].empty())
            continue;
        uint8_t identifier = i == 0 ? 0x80 : i + 1 == pieces.size() ? 0x82 : 0x81;
        elements += ber_tag(identifier, ldap_unescape(pieces[i]));
    }
    return ber_tag(0xA4, ber_octet_string(attribute) + ber_tag(0x30, std::move(elements)));
}

std::string ldap_unescape(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        // An escape needs the backslash and two hex digits: "\2a" becomes 2 << 4 | 10 = 42, the
        // star. Anything else, such as "\zz" or a trailing backslash, is copied unchanged.
        if (value[i] == '\\' && value.size() - i >= 3) {
            int high = hex_digit_value(value[i + 1]);
            int low = hex_digit_value(value[i + 2]);
            if (high >= 0 && low >= 0) {
                out += char(high << 4 | low);
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

}
