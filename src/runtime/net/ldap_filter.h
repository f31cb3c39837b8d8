// LDAP search filters in their string form, encoded while they are read (no filter tree).
#pragma once

#include "error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tanvo::runtime::ldap {

// Deeper nesting fails as a syntax error, so a hostile filter cannot exhaust the stack.
inline constexpr size_t MAX_FILTER_DEPTH = 1000;

class FilterParser {
public:
    explicit FilterParser(std::string_view text) : m_text(text) {}

    // One parenthesised filter at the position; after it the position is past its ")".
    Result<std::string> parse_filter();
    // One attribute, operator and value, from just after "(" and white space up to the ")".
    Result<std::string> parse_item();
    size_t position() const { return m_position; }

private:
    Result<std::string> parse_filter_at(size_t depth);
    void skip_white_space();
    bool at(char c) const { return m_position < m_text.size() && m_text[m_position] == c; }

    std::string_view m_text;  // borrowed
    size_t m_position = 0;
};

std::string encode_substring_filter(std::string_view attribute, std::string_view raw_value);
std::string ldap_unescape(std::string_view value);
bool is_filter_white_space(char c);

}
