// The lexer: one pass over UTF-8 bytes, positions kept alongside, no state between calls.
#include "lexer.h"

#include "value.h"

#include <algorithm>
#include <array>
#include <span>

namespace tanvo {

// Turns source text into a flat token list in one forward pass. The run loop skips white space,
// marks where a token starts and picks a scanner from the next byte; the scanner moves offset,
// line and column together and pushes a token that spans from the mark to the current offset. Text
// that may hold bytes outside ASCII is stepped through with decode_utf8, whose length is at least
// one even for malformed input, so the pass keeps moving. The first error ends the pass and is
// returned in place of the tokens.
DecodedChar decode_utf8(std::string_view bytes)
{
    auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80)
        return { b0, 1 };
    auto invalid = DecodedChar { b0, 1 };
    // Bytes 0x80 to 0xC1 get length 0: they are continuation bytes, or the leads 0xC0 and 0xC1,
    // which could only spell values below 0x80. That is why the overlong test below needs no case
    // for two bytes.
    size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
    if (length == 0 || b0 > 0xF4 || bytes.size() < length)
        return invalid;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
    char32_t code_point = b0 & (0x3F >> (length - 1));
    for (size_t i = 1; i < length; ++i) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if ((b & 0xC0) != 0x80)
            return invalid;
        code_point = (code_point << 6) | (b & 0x3F);
    }
    // These can only be judged on the finished value: E0 80 80 is overlong, ED A0 80 gives the
    // surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the last code point.
    bool overlong = (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
    bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
    if (overlong || surrogate || code_point > 0x10FFFF)
        return invalid;
    return { code_point, static_cast<uint8_t>(length) };
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Names are ASCII only, so `café` lexes as the Ident `caf` and a Symbol `é`.
bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '.'; }

// Longer operators first, so that each beats its prefix.
constexpr std::array<std::string_view, 23> OPERATORS = {
    "!==", "===", "!>>", "...", "++", "--", "=>", "==", "!=", "<=", ">=", "&&",
    "||", "->", "::", ">>", "+=", "-=", "*=", "/=", "%=", ":=", "..",
};

// Good for one run, which moves the token list out. It only views the source, but tokens own their
// text.
class Lexer {
public:
    explicit Lexer(std::string_view source) : m_source(source) { m_tokens.reserve(source.size() / 3 + 1); }

    Result<std::vector<Token>> run();

private:
    bool at_end() const { return m_offset >= m_source.size(); }
    // The byte k places ahead, or NUL past the end.
    char peek(size_t k = 0) const { return m_offset + k < m_source.size() ? m_source[m_offset + k] : '\0'; }
    bool looking_at(std::string_view text) const { return m_source.substr(m_offset).starts_with(text); }

    // Must not be called at the end, since decode_utf8 reads the first byte unchecked.
    DecodedChar current() const { return decode_utf8(m_source.substr(m_offset)); }
    // Columns count characters while offsets count bytes, so a two-byte character moves the column
    // by one.
    void consume(DecodedChar c)
    {
        m_offset += c.length;
        if (c.code_point == '\n') {
            ++m_line;
            m_column = 1;
        } else {
            ++m_column;
        }
    }
    void consume() { consume(current()); }
    void consume_ascii_or_newline(char b)
    {
        ++m_offset;
        if (b == '\n') {
            ++m_line;
            m_column = 1;
        } else {
            ++m_column;
        }
    }
    // Only for ASCII bytes other than a line feed.
    void consume_ascii(size_t count)
    {
        m_offset += count;
        m_column += count;
    }
    // Steps by character instead of jumping, so that lines and columns stay right. Each target is
    // the end of the source or lies at or just after an ASCII byte, which decoding never takes
    // into a longer character, so the loop lands on it exactly.
    void advance_to_byte(size_t target)
    {
        while (m_offset < target)
            consume();
        m_offset = target;
    }

    void skip_white_space();
    // Must run after white space is skipped and before a scanner consumes anything, because push()
    // and error() both take their start from here.
    void begin_token()
    {
        m_start = m_offset;
        m_start_line = m_line;
        m_start_column = m_column;
    }
    void push(TokenKind kind, std::string text)
    {
        m_tokens.push_back({ kind, std::move(text), m_start_line, m_start_column, m_start, m_offset });
    }
    TanvoError error(std::string message) const
    {
        return TanvoError(std::move(message)).at({ m_start_line, m_start_column, m_start, m_offset });
    }
    std::string_view run_of(size_t from) const { return m_source.substr(from, m_offset - from); }

    Result<bool> skip_comment();
    Result<void> quoted_string();
    Result<void> ticked_string();
    void variable();
    Result<void> number();
    void identifier();
    void symbol();
    void name_run();

    std::string_view m_source;
    size_t m_offset = 0;
    uint64_t m_line = 1;
    uint64_t m_column = 1;
    size_t m_start = 0;
    uint64_t m_start_line = 1;
    uint64_t m_start_column = 1;
    std::vector<Token> m_tokens;
};

void Lexer::skip_white_space()
{
    while (!at_end()) {
        char b = peek();
        if (b == ' ' || (b >= '\t' && b <= '\r')) {
            consume_ascii_or_newline(b);
            continue;
        }
        if (static_cast<unsigned char>(b) < 0x80)
            return;
        auto c = current();
        if (!is_white_space(c.code_point))
            return;
        consume(c);
    }
}

Result<std::vector<Token>> Lexer::run()
{
    for (;;) {
        skip_white_space();
        begin_token();
        char c = peek();
        if (c == '#' && m_line == 1 && m_column == 1 && peek(1) == '!') {
            size_t newline = m_source.find('\n', m_offset);
            advance_to_byte(newline == std::string_view::npos ? m_source.size() : newline + 1);
            continue;
        }
        // A `/` that opens no comment, as in `a / b` or `/=`, falls through to symbol().
        if (c == '/' && TRY(skip_comment()))
            continue;
        // Tested by offset, not by c, because peek() also gives NUL for a real NUL byte, which
        // symbol() then handles.
        if (at_end()) {
            push(TokenKind::Eof, {});
            return std::move(m_tokens);
        }
        // A point followed by a digit starts a number, so `.5` is one token, while `..5` goes to
        // symbol() first and gives `..` and then `5`.
        if (c == '"' || c == '\'')
            TRY(quoted_string());
        else if (c == '`')
            TRY(ticked_string());
        else if (c == '#' || c == '$')
            variable();
        else if (is_digit(c) || (c == '.' && is_digit(peek(1))))
            TRY(number());
        else if (is_name_start(c))
            identifier();
        else
            symbol();
    }
}

// At a `/`: true when a comment began here and was skipped (a documentation comment
// becomes a token).
Result<bool> Lexer::skip_comment()
{
    if (looking_at("//")) {
        size_t newline = m_source.find('\n', m_offset);
        advance_to_byte(newline == std::string_view::npos ? m_source.size() : newline + 1);
        return true;
    }
    bool documentation = looking_at("/**!");
    if (!documentation && !looking_at("/*"))
        return false;
    // In "/*/" the search starts after the "*", so it is unterminated.
    size_t close = m_source.find("*/", m_offset + (documentation ? 4 : 2));
    if (close == std::string_view::npos) {
        // Moving to the end first makes the error's span cover everything from the opening mark.
        advance_to_byte(m_source.size());
        return error("unterminated block comment");
    }
    advance_to_byte(close + 2);
    if (documentation)
        push(TokenKind::DocComment, std::string(run_of(m_start)));
    return true;
}

Result<void> Lexer::quoted_string()
{
    char quote = peek();
    consume_ascii(1);
    std::string text;
    for (;;) {
        if (at_end())
            return error("unterminated string literal");
        auto c = current();
        if (c.code_point == static_cast<char32_t>(quote)) {
            consume(c);
            push(TokenKind::String, std::move(text));
            return {};
        }
        // Line feeds are allowed inside the quotes, and consume() counts them.
        if (c.code_point != '\\') {
            text.append(m_source.substr(m_offset, c.length));
            consume(c);
            continue;
        }
        consume(c);
        if (at_end())
            return error("unterminated string escape");
        auto escaped = current();
        switch (escaped.code_point) {
        case '"': text += '"'; break;
        case '\'': text += '\''; break;
        case '\\': text += '\\'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        // An unknown escape keeps its backslash, so `\d` stays two characters in the text.
        default:
            text += '\\';
            text.append(m_source.substr(m_offset, escaped.length));
        }
        consume(escaped);
    }
}

Result<void> Lexer::ticked_string()
{
    consume_ascii(1);
    size_t content = m_offset;
    size_t close = m_source.find('`', content);
    if (close == std::string_view::npos) {
        advance_to_byte(m_source.size());
        return error("unterminated ticked string literal");
    }
    // The content is taken as written, with no escapes, but may hold line feeds and wide
    // characters, so it is walked, not skipped.
    advance_to_byte(close);
    consume_ascii(1);
    push(TokenKind::String, std::string(m_source.substr(content, close - content)));
    return {};
}

// A run of name characters. A point directly followed by another point ends the name, so
// that `#i..10` is a range over #i.
void Lexer::name_run()
{
    // A single point at the end stays in the name: `a.` is one Ident.
    size_t length = 0;
    while (is_name_char(peek(length)) && !(peek(length) == '.' && peek(length + 1) == '.'))
        ++length;
    consume_ascii(length);
}

void Lexer::variable()
{
    char sigil = peek();
    consume_ascii(1);
    while (peek() == ' ' || peek() == '\t')
        consume_ascii(1);
    size_t from = m_offset;
    // Digits alone name a variable only after `#`: `#1` is a LocalVariable, but `$1` gives the
    // Symbol `$` and the Number `1`.
    if (sigil == '#' && is_digit(peek())) {
        while (is_digit(peek()))
            consume_ascii(1);
        push(TokenKind::LocalVariable, std::string(run_of(from)));
    } else if (is_name_start(peek())) {
        name_run();
        push(sigil == '#' ? TokenKind::LocalVariable : TokenKind::ThreadVariable, std::string(run_of(from)));
    } else {
        push(TokenKind::Symbol, std::string(1, sigil));
    }
}

Result<void> Lexer::number()
{
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
        consume_ascii(2);
        while (is_hex_digit(peek()))
            consume_ascii(1);
        push(TokenKind::Number, std::string(run_of(m_start)));
        return {};
    }
    while (is_digit(peek()))
        consume_ascii(1);
    // The point is taken only before a digit, so `1..5` leaves `..` for symbol().
    if (peek() == '.' && is_digit(peek(1))) {
        consume_ascii(1);
        while (is_digit(peek()))
            consume_ascii(1);
    }
    // An `e` right after the digits commits to an exponent, so `2em` is an error and not a number
    // followed by a name.
    if (peek() == 'e' || peek() == 'E') {
        consume_ascii(1);
        if (peek() == '+' || peek() == '-')
            consume_ascii(1);
        if (!is_digit(peek()))
            return error("invalid decimal exponent");
        while (is_digit(peek()))
            consume_ascii(1);
    }
    push(TokenKind::Number, std::string(run_of(m_start)));
    return {};
}

void Lexer::identifier()
{
    name_run();
    push(TokenKind::Ident, std::string(run_of(m_start)));
}

void Lexer::symbol()
{
    // Every operator begins with one of these.
    constexpr std::string_view FIRST_CHARACTERS = "!=.+-<>&|:*/%";
    // Spares other characters the table scan. A new operator with a new first character must be
    // added here as well, or it is never tried.
    bool may_be_operator = FIRST_CHARACTERS.find(peek()) != std::string_view::npos;
    for (auto op : may_be_operator ? std::span(OPERATORS) : std::span<std::string_view const>()) {
        if (looking_at(op)) {
            consume_ascii(op.size());
            push(TokenKind::Symbol, std::string(op));
            return;
        }
    }
    // Takes one whole character, so a multi-byte one becomes a single Symbol.
    auto c = current();
    consume(c);
    push(TokenKind::Symbol, std::string(run_of(m_start)));
}

}

namespace lexer {

Result<std::vector<Token>> lex(std::string_view source)
{
    return Lexer(source).run();
}

}

}
