/*
 * Applies the text rules for mail in two manners. The loose helpers scan free text for something
 * address-like, a comment or a display name, and return the best match they find without reporting
 * a fault. The strict parsers take a mailbox or a bare address and return either the result or a
 * fault with its reason, and both end in check_address. Helpers for line breaks, `#token#`
 * replacement and comma lists sit beside them. Nothing here keeps state between calls.
 */
#include "runtime/mail/address.h"

#include <algorithm>

namespace tanvo::mail {

namespace {

bool is_split_char(char32_t c)
{
    switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';': case '<': case '>': return true;
    default: return is_white_space(c);
    }
}

// Characters that a found address may begin or end with. Others are stripped from the ends of a
// token, so `mail:` loses its colon, while characters inside it are left alone.
bool is_kept_edge(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '+'
        || c == '-' || c == '.' || c == '_' || c == '@';
}

std::string_view unquoted(std::string_view text)
{
    text = trim_white_space(text);
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

bool address_shaped(std::string_view token)
{
    size_t at = token.find('@');
    if (at == std::string_view::npos || token.find('@', at + 1) != std::string_view::npos || at == 0)
        return false;
    return token.substr(at + 1).find('.') != std::string_view::npos;
}

// The text between the first `open` and the first `close` after it, when both are there.
std::optional<std::string_view> between(std::string_view text, char open, char close)
{
    size_t start = text.find(open);
    if (start == std::string_view::npos)
        return std::nullopt;
    size_t end = text.find(close, start + 1);
    if (end == std::string_view::npos)
        return std::nullopt;
    return text.substr(start + 1, end - start - 1);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool atext(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
}

// Splits at the last `@`, so a quoted user part may contain one itself. Both callers have already
// refused line breaks and NUL.
std::optional<MailboxFault> check_address(std::string_view address)
{
    size_t at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size())
        return MailboxFault { "Missing domain or user" };
    std::string_view user = address.substr(0, at);
    std::string_view domain = address.substr(at + 1);
    if (user.size() >= 2 && user.front() == '"' && user.back() == '"') {
        for (char c : user.substr(1, user.size() - 2)) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return MailboxFault { "Invalid email user" };
        }
    } else {
        if (user.front() == '.' || user.back() == '.' || user.find("..") != std::string_view::npos)
            return MailboxFault { "Invalid email user" };
        for (char c : user) {
            // Bytes from 0x80 up pass, which lets UTF-8 user names through; ASCII is limited to
            // atext.
            if (!atext(c) && static_cast<unsigned char>(c) < 0x80)
                return MailboxFault { "Invalid email user" };
        }
    }
    // An address literal in brackets is held to the characters of the IPv4 and IPv6 forms, and the
    // label rules below do not apply to it.
    if (domain.front() == '[' && domain.back() == ']') {
        for (char c : domain.substr(1, domain.size() - 2)) {
            if (!((c >= '0' && c <= '9') || c == '.' || c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')
                    || c == 'v' || c == 'V' || c == 'I' || c == 'P'))
                return MailboxFault { "Invalid email domain" };
        }
        return std::nullopt;
    }
    size_t label = 0;
    // The loop runs one step past the end and reads a dot there, so the last label is closed by
    // the same code as the others. For `a-.org` the dot at i = 2 finds label = 2 and domain[1] =
    // '-', which is a fault.
    for (size_t i = 0; i <= domain.size(); ++i) {
        char c = i < domain.size() ? domain[i] : '.';
        if (c == '.') {
            // The test for an empty label comes first because it also keeps `domain[i - 1]` from
            // being read at i = 0. `domain[i - label]` is the first character of the label.
            if (label == 0 || domain[i - 1] == '-' || domain[i - label] == '-')
                return MailboxFault { "Invalid email domain" };
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || static_cast<unsigned char>(c) >= 0x80;
        // The 64th byte of a label is refused as soon as it is counted, the DNS limit being 63.
        if (!ok || ++label > 63)
            return MailboxFault { "Invalid email domain" };
    }
    return std::nullopt;
}

bool has_line_break_or_nul(std::string_view text)
{
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // stop before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}

std::vector<std::string> find_emails(std::string_view text)
{
    std::vector<std::string> found;
    size_t start = 0;
    auto take = [&](size_t end) {
        std::string_view token = text.substr(start, end - start);
        while (!token.empty() && !is_kept_edge(token.front()))
            token.remove_prefix(1);
        while (!token.empty() && !is_kept_edge(token.back()))
            token.remove_suffix(1);
        if (address_shaped(token))
            found.emplace_back(token);
    };
    size_t i = 0;
    while (i < text.size()) {
        Utf8Char c = decode_utf8(text, i);
        // An invalid byte does not split a token, only a decoded separator does.
        if (c.valid && is_split_char(c.code_point)) {
            take(i);
            start = i + c.length;
        }
        i += c.length;
    }
    take(text.size());
    return found;
}

// Tries the narrowest source first: the comment when asked for, then the angle brackets, then the
// first address in the text, then the whole text unquoted. Empty brackets count as found, so `<>`
// gives an empty string.
std::string extract_value(std::string_view text, bool comment)
{
    if (comment) {
        if (auto inside = between(text, '(', ')'))
            return std::string(trim_white_space(*inside));
    }
    if (auto inside = between(text, '<', '>'))
        return std::string(trim_white_space(*inside));
    auto found = find_emails(text);
    if (!found.empty())
        return std::move(found.front());
    return std::string(unquoted(text));
}

std::string safe_email(std::string_view text)
{
    if (auto inside = between(text, '(', ')')) {
        std::string_view comment = trim_white_space(*inside);
        if (!comment.empty())
            return std::string(comment);
    }
    size_t angle = text.find('<');
    if (angle != std::string_view::npos) {
        std::string_view name = unquoted(text.substr(0, angle));
        if (!name.empty())
            return std::string(name);
    }
    std::string value = extract_value(text, false);
    size_t at = value.find('@');
    if (at != std::string::npos)
        value.resize(at);
    return value;
}

std::string translate_breaks_to_crlf(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            // The line feed of a pair is skipped, so CRLF stays one break and text already in this
            // form comes back unchanged.
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string merge_tokens(std::string_view text, Value const& replacements)
{
    if (!replacements.is(ValueKind::Map))
        return std::string(text);
    std::string current(text);
    std::string lowered;
    for (auto const& [key, item] : replacements.map_entries()) {
        std::string token = "#" + key + "#";
        std::ranges::transform(token, token.begin(), ascii_lower);
        // ASCII lowering keeps every byte in its place, so an offset found in `lowered` holds in
        // `current`. It is rebuilt for each token because the text may have changed.
        lowered.resize(current.size());
        std::ranges::transform(current, lowered.begin(), ascii_lower);
        size_t found = lowered.find(token);
        if (found == std::string::npos)
            continue;
        std::string replacement = render(item);
        std::string next;
        size_t from = 0;
        while (found != std::string::npos) {
            next.append(current, from, found - from);
            next += replacement;
            from = found + token.size();
            // The search goes on in the old text, so a replacement that contains its own token is
            // not expanded again; a later map entry does see the inserted text.
            found = lowered.find(token, from);
        }
        next.append(current, from);
        current = std::move(next);
    }
    return current;
}

std::vector<std::string> split_recipients(std::string_view text)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    // After a trailing comma `start` equals the size; that last piece is empty and dropped.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        size_t end = comma == std::string_view::npos ? text.size() : comma;
        std::string_view piece = trim_white_space(text.substr(start, end - start));
        if (!piece.empty())
            pieces.emplace_back(piece);
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return pieces;
}

std::variant<Mailbox, MailboxFault> parse_mailbox(std::string_view text)
{
    std::string_view whole = trim_white_space(text);
    if (whole.empty() || whole.find('\0') != std::string_view::npos)
        return MailboxFault { "Invalid input" };
    size_t open = whole.find('<');
    size_t close = whole.find('>');
    if ((open == std::string_view::npos) != (close == std::string_view::npos)
        || (open != std::string_view::npos && close < open))
        return MailboxFault { "Unbalanced angle bracket" };
    Mailbox box;
    std::string_view address = whole;
    if (open != std::string_view::npos) {
        if (whole.find('<', open + 1) != std::string_view::npos || whole.find('>', close + 1) != std::string_view::npos)
            return MailboxFault { "Unbalanced angle bracket" };
        if (!trim_white_space(whole.substr(close + 1)).empty())
            return MailboxFault { "Invalid input" };
        std::string_view name = trim_white_space(whole.substr(0, open));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            std::string unescaped;
            for (size_t i = 1; i + 1 < name.size(); ++i) {
                // The backslash drops out and the character after it is kept, but one just before
                // the closing quote has nothing to escape and stays.
                if (name[i] == '\\' && i + 2 < name.size())
                    ++i;
                unescaped += name[i];
            }
            box.name = std::move(unescaped);
        } else {
            box.name = std::string(name);
        }
        address = trim_white_space(whole.substr(open + 1, close - open - 1));
    }
    // Only a display name may hold a line break: the builder keeps it inside an encoded word.
    if (has_line_break_or_nul(address))
        return MailboxFault { "Invalid input" };
    // `front` is reached only when a blank was found, so the address is not empty there; `<>` goes
    // on to check_address, which reports the missing part.
    if (address.find_first_of(" \t") != std::string_view::npos && !(address.front() == '"'))
        return address.find('@') == std::string_view::npos ? MailboxFault { "Missing domain or user" }
                                                           : MailboxFault { "Invalid email user" };
    if (auto fault = check_address(address))
        return *fault;
    box.address = std::string(address);
    return box;
}

std::variant<std::string, MailboxFault> parse_bare_address(std::string_view text)
{
    // Tested before trimming, so that a break at the very end is refused too and not trimmed off.
    if (has_line_break_or_nul(text))
        return MailboxFault { "Invalid input" };
    std::string_view address = trim_white_space(text);
    if (address.empty())
        return MailboxFault { "Invalid input" };
    if (address.find_first_of("<>") != std::string_view::npos)
        return MailboxFault { "Unbalanced angle bracket" };
    // A quoted user part may hold blanks, as in a mailbox, so every mailbox address parses bare too.
    if (address.find_first_of(" \t") != std::string_view::npos && address.front() != '"')
        return address.find('@') == std::string_view::npos ? MailboxFault { "Missing domain or user" }
                                                           : MailboxFault { "Invalid email user" };
    if (auto fault = check_address(address))
        return *fault;
    return std::string(address);
}

}
