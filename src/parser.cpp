// Parser entry points, the parse cache, the statement loop, cursor operations and legacy names.
#include "parser_internal.h"

#include "runtime/env_lock.h"
#include "value.h"

#include <cstdlib>
#include <pthread.h>
#include <mutex>
#include <unordered_map>

#include <unicode/ustring.h>

namespace tanvo {

namespace {

// Keys are whole source texts compared exactly; lookups take a view and copy nothing.
struct TextHash {
    using is_transparent = void;
    // A stored string and a looked-up view of the same text hash alike, as both pass through
    // string_view.
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

// The mutex guards entries. It is held for a lookup or an insertion, but not while a text is
// parsed.
struct ParseCache {
    std::mutex mutex;
    std::unordered_map<std::string, SharedProgram, TextHash, std::equal_to<>> entries;
};

// Created once, never destroyed, so that no thread can see it die at exit.
ParseCache& parse_cache()
{
    static ParseCache* cache = new ParseCache;
    return *cache;
}

bool is_ascii(std::string_view text)
{
    for (char c : text) {
        // Plain char may be signed, so without the cast a byte such as 0xC3 could compare as
        // negative and pass for ASCII.
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The text without underscores, lowered by full Unicode case mapping, as UTF-16.
std::optional<std::u16string> folded_for_legacy(std::string_view text)
{
    // Dropping underscores byte by byte is sound in UTF-8, because the byte of '_' does not occur
    // inside a multi-byte sequence.
    std::string without;
    without.reserve(text.size());
    for (char c : text) {
        if (c != '_')
            without += c;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // A code point takes no more UTF-16 units than UTF-8 bytes (four bytes become two units), so
    // the byte count bounds the result; the extra unit holds the terminator.
    std::u16string wide(without.size() + 1, u'\0');
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &length, without.data(),
        static_cast<int32_t>(without.size()), &status);
    // Ill-formed UTF-8 ends here, and the callers must cope with a name that has no folded form.
    if (U_FAILURE(status))
        return std::nullopt;
    wide.resize(length);
    // Lowering can lengthen a text: U+0130 becomes an i followed by a combining dot. Hence the
    // room to spare.
    std::u16string lowered(wide.size() * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
        static_cast<int32_t>(wide.size()), "", &status);
    if (U_FAILURE(status))
        return std::nullopt;
    lowered.resize(length);
    return lowered;
}

}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b)
{
    // Equal sizes are what keep b[i] in range in the loop.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

// Gives equal keys to names that legacy_name_matches accepts, so a lookup by key can stand in for
// comparing pairs. "Define_Tag" and "definetag" both give "definetag". The ASCII path yields what
// the Unicode path would, without the conversions.
std::string legacy_name_key(std::string_view name)
{
    if (is_ascii(name)) {
        std::string key;
        key.reserve(name.size());
        for (char c : name) {
            if (c != '_')
                key += ascii_lower(c);
        }
        return key;
    }
    auto folded = folded_for_legacy(name);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    std::string key;
    if (folded) {
        // One UTF-16 unit needs at most three UTF-8 bytes, and one more byte is left for the
        // terminator.
        key.resize(folded->size() * 3 + 1);
        u_strToUTF8(key.data(), static_cast<int32_t>(key.size()), &length, folded->data(),
            static_cast<int32_t>(folded->size()), &status);
    }
    // A name that cannot be folded matches only its ASCII case variants; the marker byte
    // keeps it apart from every folded key, which is valid UTF-8.
    if (!folded || U_FAILURE(status))
        return "\xFF" + ascii_lowered(name);
    // The length excludes the terminator and the unused tail, which must not become part of the
    // key.
    key.resize(length);
    return key;
}

std::string ascii_lowered(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered)
        c = ascii_lower(c);
    return lowered;
}

// Tries the cheap comparisons first and converts to UTF-16 only when a name has non-ASCII bytes.
// If either name cannot be folded, just the ASCII comparison at the top can make them match.
bool legacy_name_matches(std::string_view a, std::string_view b)
{
    if (ascii_equal_ignoring_case(a, b))
        return true;
    if (is_ascii(a) && is_ascii(b)) {
        // For ASCII the full lower-case mapping is the ASCII one.
        size_t i = 0, j = 0;
        // Two cursors walk the names and skip underscores independently. For "handle_error" and
        // "HandleError", i steps over the underscore while j waits at 'E', and then 'e' meets 'E'.
        for (;;) {
            while (i < a.size() && a[i] == '_')
                ++i;
            while (j < b.size() && b[j] == '_')
                ++j;
            // Underscores were skipped just before, so trailing ones do not count: "loop_" matches
            // "loop". If one name ends while the other still has characters, they differ.
            if (i == a.size() || j == b.size())
                return i == a.size() && j == b.size();
            if (ascii_lower(a[i++]) != ascii_lower(b[j++]))
                return false;
        }
    }
    auto folded_a = folded_for_legacy(a);
    auto folded_b = folded_for_legacy(b);
    return folded_a && folded_b && *folded_a == *folded_b;
}

// ==== Entry points and the cache ====

Result<Program> parse(std::string_view source)
{
    // The whole text is lexed before parsing starts, so a lexical error anywhere is reported ahead
    // of a syntax error.
    auto tokens = TRY(lexer::lex(source));
    Parser parser(std::move(tokens));
    // Without an opening brace the loop ends only at the end of the tokens; a stray `}` is handed
    // to parse_expression instead of closing anything.
    return parser.parse_until_with_unclosed_token(std::nullopt);
}

bool parse_cache_disabled()
{
    std::string lowered;
    {
        // The pointer from getenv may stop being valid when the environment changes, so the value
        // is checked and copied under the lock. The comparison below uses the copy.
        std::lock_guard lock(environment_lock());
        char const* value = std::getenv("TANVO_PARSE_CACHE");
        // An unset variable leaves the cache on, and so does a value that is not UTF-8 or is none
        // of the four words below. "OFF" turns it off, "1" does not.
        if (!value || !is_valid_utf8(value))
            return false;
        lowered = ascii_lowered(value);
    }
    return lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false";
}

Result<SharedProgram> parse_cached(std::string_view source)
{
    // With the cache off, entries are neither read nor added.
    if (parse_cache_disabled())
        return std::make_shared<Program const>(TRY(parse(source)));
    auto& cache = parse_cache();
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.entries.find(source); it != cache.entries.end())
            return it->second;
    }
    // Parsed outside the lock: two threads that miss together both parse, and the later
    // insertion wins with an equal tree.
    auto program = std::make_shared<Program const>(TRY(parse(source)));
    // Runs before the tree enters the map, which is the point from which other threads can reach
    // it. A failed parse has already returned by now, so errors are not cached and the same faulty
    // text is parsed again next time.
    ast::publish_literals(*program);
    std::lock_guard lock(cache.mutex);
    // If another thread's tree is replaced here, callers that hold it keep it alive through their
    // own references.
    cache.entries.insert_or_assign(std::string(source), program);
    return program;
}

// ==== The statement loop ====

Result<Program> Parser::parse_until_with_unclosed_token(std::optional<size_t> opening_brace)
{
    Program statements;
    for (;;) {
        skip_statement_separators();
        // opening_brace is the token index of the `{` that the caller has consumed. Reaching the
        // end inside braces is an error placed at that token, not at the end of the text.
        if (at_end()) {
            if (opening_brace)
                return missing_closing_error("}", *opening_brace);
            return statements;
        }
        if (opening_brace && at_symbol("}")) {
            advance();
            return statements;
        }
        // An `else` with nothing but semicolons between it and the closing brace is dropped. For
        // `else ; }` ahead stops at 2, and the cursor moves 3 tokens, past the brace. An `else`
        // followed by anything else goes on to parse_expression.
        if (opening_brace && at_word("else")) {
            size_t ahead = 1;
            while (peek(ahead).is_symbol(";"))
                ++ahead;
            if (peek(ahead).is_symbol("}")) {
                m_pos += ahead + 1;
                return statements;
            }
        }
        statements.push_back(TRY(parse_expression()));
    }
}

// ==== Cursor operations ====

bool Parser::at_word(std::string_view word) const
{
    // The kind test keeps a string token with the same text from passing as the word.
    return current().kind == TokenKind::Ident && ascii_equal_ignoring_case(current().text, word);
}

void Parser::skip_statement_separators()
{
    for (;;) {
        if (at_symbol(";")) {
            advance();
        } else if (current().kind == TokenKind::DocComment) {
            // Of several doc comments in a row the last one stays. It waits here until
            // parse_define takes it or parse_expression drops it.
            m_pending_doc_comment = current().text;
            advance();
        } else {
            return;
        }
    }
}

// True when a value cannot start at the cursor: at the end, on a line other than the given one, or
// at one of the given symbols. Nothing is consumed.
bool Parser::control_value_boundary(uint64_t line, std::initializer_list<std::string_view> symbols) const
{
    if (at_end() || current().line != line)
        return true;
    for (auto symbol : symbols) {
        if (at_symbol(symbol))
            return true;
    }
    return false;
}

Result<void> Parser::expect_ident(std::string_view word)
{
    if (!at_word(word))
        return error(fmt_expected(word));
    advance();
    return {};
}

Result<std::string> Parser::expect_any_ident()
{
    if (!at_ident()) {
        auto e = error("expected identifier");
        auto kind = current().kind;
        // For a variable token the error is cut down to the token's first byte.
        if (kind == TokenKind::LocalVariable || kind == TokenKind::ThreadVariable)
            e.data().end = current().start + 1;
        return e;
    }
    std::string name = current().text;
    advance();
    return name;
}

Result<void> Parser::expect_symbol(std::string_view symbol)
{
    if (!at_symbol(symbol))
        return error(fmt_expected(symbol));
    advance();
    return {};
}

// At the end of the text the error points to the unclosed parenthesis; otherwise expect_symbol
// reports what stands in place of `)`.
Result<void> Parser::expect_closing_symbol(size_t opening)
{
    if (at_end())
        return missing_closing_error(")", opening);
    return expect_symbol(")");
}

// Called after each list item. Open means that a comma was consumed and another item must follow;
// Closed means that the `)` is consumed as well. A trailing comma is allowed, so `(a, b,)` closes
// after b.
Result<Parser::ListState> Parser::expect_separator_or_closing(size_t opening)
{
    if (at_symbol(")")) {
        advance();
        return ListState::Closed;
    }
    if (at_symbol(",")) {
        advance();
        if (at_symbol(")")) {
            advance();
            return ListState::Closed;
        }
        return ListState::Open;
    }
    if (at_end())
        return missing_closing_error(")", opening);
    return error(fmt_expected(","));
}

// On false the cursor has not moved, so callers can test optional symbols one after another.
bool Parser::matches_symbol(std::string_view symbol)
{
    if (!at_symbol(symbol))
        return false;
    advance();
    return true;
}

bool Parser::matches_ident(std::string_view word)
{
    if (!at_word(word))
        return false;
    advance();
    return true;
}

// Looks without consuming; the caller has to advance past the word.
std::optional<MethodAccess> Parser::peek_access_ident() const
{
    if (at_word("public"))
        return MethodAccess::Public;
    if (at_word("protected"))
        return MethodAccess::Protected;
    if (at_word("private"))
        return MethodAccess::Private;
    return std::nullopt;
}

TanvoError Parser::error_at(size_t index, std::string message) const
{
    return TanvoError(std::move(message)).at(m_tokens[index].span());
}

TanvoError Parser::missing_closing_error(std::string_view closing, size_t opening) const
{
    return error_at(opening, fmt_expected(closing));
}

// Covers the tokens from first to the last one consumed. When nothing has been consumed since
// first, the token before it ends earlier, and the max keeps the span at first's own end.
ExprSpan Parser::span_from(size_t first) const
{
    ExprSpan span = m_tokens[first].span();
    if (m_pos > 0)
        span.end = std::max(span.end, m_tokens[m_pos - 1].end);
    return span;
}

std::string fmt_expected(std::string_view text)
{
    std::string message = "expected `";
    message += text;
    message += '`';
    return message;
}

// ==== Closing tags ====

bool Parser::at_closing_tag(std::span<std::string_view const> names) const
{
    // Needs the slash and the word as two tokens and consumes neither. Names compare loosely, so
    // `/DefineTag` closes "define_tag".
    if (!at_symbol("/") || peek().kind != TokenKind::Ident)
        return false;
    for (auto name : names) {
        if (legacy_name_matches(peek().text, name))
            return true;
    }
    return false;
}

Result<void> Parser::expect_legacy_close(std::string_view name, size_t opening)
{
    return expect_legacy_close_any(std::span(&name, 1), opening);
}

// names must not be empty, because the failure message quotes its first entry.
Result<void> Parser::expect_legacy_close_any(std::span<std::string_view const> names, size_t opening)
{
    if (at_closing_tag(names)) {
        // Steps over the slash and the word that at_closing_tag has just confirmed.
        m_pos += 2;
        return {};
    }
    std::string message = "expected `/";
    message += names.front();
    message += '`';
    // At the end of the text there is no token worth blaming, so the error goes to the one that
    // opened the block.
    return at_end() ? error_at(opening, std::move(message)) : error(std::move(message));
}

// A `/` before one of these words closes a legacy block, so it is no division.
bool Parser::at_binary_stop_tag() const
{
    static constexpr std::string_view WORDS[] = {
        "if", "loop", "protect", "handle", "handle_error", "handle_failure", "namespace_using",
        "iterate", "inline", "records", "record", "rows", "define_type", "define_tag",
    };
    // binary_level asks this before it treats `/` as division, so `x /if` ends the operand at x.
    // Spellings without underscores need no entries of their own.
    return at_closing_tag(WORDS);
}

}
