// Header operations on the raw header block. They never touch the body and never parse MIME, so
// they answer for any text, also one the part parser would refuse.
#include "runtime/mail/mime_parse.h"

#include "runtime/names.h"
#include "value.h"

namespace tanvo::mail {

namespace {

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        // Folding by range instead of tolower keeps the result independent of the locale and
        // leaves UTF-8 bytes alone.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}

std::string_view raw_header_block(std::string_view text)
{
    // The result is a view into the caller's text and stops before the blank line: "A:
    // 1\r\n\r\nhi" gives "A: 1". Without a blank line the whole text counts as headers.
    if (size_t at = text.find("\r\n\r\n"); at != std::string_view::npos)
        return text.substr(0, at);
    if (size_t at = text.find("\n\n"); at != std::string_view::npos)
        return text.substr(0, at);
    return text;
}

std::vector<std::pair<std::string, std::string>> parse_raw_headers(std::string_view text)
{
    std::string_view block = raw_header_block(text);
    std::vector<std::pair<std::string, std::string>> headers;
    size_t at = 0;
    while (at < block.size()) {
        size_t newline = block.find('\n', at);
        std::string_view line = block.substr(at, newline == std::string_view::npos ? std::string_view::npos : newline - at);
        at = newline == std::string_view::npos ? block.size() : newline + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A folded line joins the value before it with a single space, whatever its indent:
        // "Subject: a" followed by "\t b" gives "a b". With no header yet to continue, it is
        // dropped.
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (!headers.empty()) {
                headers.back().second += ' ';
                headers.back().second += trim_white_space(line);
            }
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // Only the first colon splits, so "Subject: Re: x" gives "Subject" and "Re: x". The name
        // keeps its case here; the lookups below lower both sides.
        headers.emplace_back(std::string(trim_white_space(line.substr(0, colon))),
            std::string(trim_white_space(line.substr(colon + 1))));
    }
    return headers;
}

std::vector<std::string> header_all(std::string_view text, std::string_view name)
{
    std::string wanted = ascii_lower(name);
    std::vector<std::string> values;
    for (auto& [key, value] : parse_raw_headers(text)) {
        if (ascii_lower(key) == wanted)
            values.push_back(std::move(value));
    }
    return values;
}

std::optional<std::string> header_first(std::string_view text, std::string_view name)
{
    std::string wanted = ascii_lower(name);
    // The first of several equal names wins. A header that is present but blank gives an empty
    // string, an absent one nullopt.
    for (auto& [key, value] : parse_raw_headers(text)) {
        if (ascii_lower(key) == wanted)
            return std::move(value);
    }
    return std::nullopt;
}

std::string content_type_base(std::string_view content_type)
{
    // Without a semicolon find gives npos, and substr then takes the whole text. Case is kept.
    return std::string(trim_white_space(content_type.substr(0, content_type.find(';'))));
}

std::string content_type_param(std::string_view content_type, std::string_view name)
{
    std::string wanted = ascii_lower(name);
    // Starting at the first semicolon keeps the type itself from being read as a parameter.
    size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        size_t next = content_type.find(';', at + 1);
        std::string_view piece = content_type.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
        // Advance before the checks below, since their continue would otherwise see the same piece
        // forever.
        at = next;
        size_t equals = piece.find('=');
        if (equals == std::string_view::npos)
            continue;
        if (ascii_lower(trim_white_space(piece.substr(0, equals))) != wanted)
            continue;
        std::string_view value = trim_white_space(piece.substr(equals + 1));
        while (!value.empty() && value.front() == '"')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == '"')
            value.remove_suffix(1);
        return std::string(value);
    }
    // A parameter that is absent and one with an empty value both give an empty string.
    return {};
}

}
