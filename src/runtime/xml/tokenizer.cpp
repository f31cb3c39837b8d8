// The XML tokenizer: markup, text runs and the attribute-value rules.
#include "runtime/xml/tokenizer.h"

#include "value.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>

namespace tanvo::runtime::xml {

namespace {

// Cuts XML bytes into events, with names and texts as views into the input, and holds the separate
// step that turns a raw attribute value into its final text. A caller pulls with next(), which
// takes a text run itself and hands anything starting with `<` to read_markup, from where start
// and end tags go to their own readers. They share one position, m_at, and a stack of open element
// names that end tags are checked against. Errors go through fail(), which also ends the stream.
// Raw attribute values keep their references until the caller passes them to
// normalize_xml_attribute_value.
constexpr std::array<bool, 256> name_bytes()
{
    std::array<bool, 256> table {};
    // Names are defined by exclusion, so bytes from 0x80 up count as name bytes and a UTF-8 name
    // is taken whole without being decoded.
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = true;
    for (unsigned char c : std::string_view(" \t\r\n<>/=\"'&?!"))
        table[c] = false;
    return table;
}

constexpr auto NAME_BYTES = name_bytes();

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Small tags compare every pair; larger ones sort copies, so a tag with thousands of
// attributes costs n log n, not n squared.
constexpr size_t PAIRWISE_LIMIT = 16;

// Builds the number digit by digit: "41" in base 16 gives 4 * 16 + 1 = 65, the letter A. Nothing
// is returned for an empty string or for a digit outside the base.
std::optional<char32_t> character_reference(std::string_view digits, int base)
{
    // Eight digits are the most that fit: eight hexadecimal ones reach at most 0xFFFFFFFF, so the
    // 32-bit sum below cannot wrap round to a valid code.
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    uint32_t code = 0;
    for (char c : digits) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        code = code * base + digit;
    }
    // Zero, the surrogates and numbers above the Unicode range name no XML character.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    return static_cast<char32_t>(code);
}

// Takes the name without its `&` and `;`. The five predefined names are matched exactly, case
// included.
std::optional<char32_t> attribute_entity(std::string_view name)
{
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
    // The size test lets name[1] be read. "#x41" passes "41" on in base 16 and "#65" passes "65"
    // in base 10; "#x" passes an empty string, which is refused there.
    if (name.size() > 1 && name[0] == '#') {
        if (name[1] == 'x' || name[1] == 'X')
            return character_reference(name.substr(2), 16);
        return character_reference(name.substr(1), 10);
    }
    return std::nullopt;
}

}

bool is_xml_name_byte(unsigned char c) { return NAME_BYTES[c]; }

bool is_xml_name(std::string_view name)
{
    return !name.empty()
        && std::ranges::all_of(name, [](char c) { return is_xml_name_byte(static_cast<unsigned char>(c)); });
}

// Looks at eight bytes at a time for a set high bit and leaves the full check to is_valid_utf8
// from the first word that has one. All bytes before that point are ASCII, so the cut cannot fall
// inside a multi-byte character.
bool xml_valid_utf8(std::string_view bytes)
{
    constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        // Copied rather than read through a cast pointer, because the bytes may lie at any
        // alignment. Byte order does not matter, as the mask is the same for each byte.
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if (word & HIGH_BITS)
            return is_valid_utf8(bytes.substr(i));
    }
    // Up to seven bytes are left over; an empty input reaches the end and counts as valid.
    for (; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) & 0x80)
            return is_valid_utf8(bytes.substr(i));
    }
    return true;
}

// Works in one pass from left to right, and what a reference yields is never read again:
// `&amp;lt;` becomes `&lt;`, not `<`. When it fails, out may already hold the part before the
// fault, so its content counts only on true.
bool normalize_xml_attribute_value(std::string_view raw, std::string& out, std::string& error)
{
    if (!xml_valid_utf8(raw)) {
        error = "attribute value is not valid UTF-8";
        return false;
    }
    // Without an ampersand or a blank there is nothing to replace, so the value is copied as it
    // is.
    if (std::ranges::none_of(raw, [](char c) { return c == '&' || is_blank(c); })) {
        out.assign(raw);
        return true;
    }
    out.clear();
    // Enough for the whole result, since a reference is longer than the UTF-8 it stands for:
    // `&lt;` is four bytes for one.
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '&') {
            size_t end = raw.find(';', i + 1);
            if (end == std::string_view::npos) {
                error = "`&` without `;` in attribute value";
                return false;
            }
            // The name runs to the next semicolon wherever that is, so `a & b;` asks for an entity
            // called " b" and fails as unknown.
            auto name = raw.substr(i + 1, end - i - 1);
            auto code = attribute_entity(name);
            if (!code) {
                error = fmt::format("unknown entity `&{};` in attribute value", name);
                return false;
            }
            // Appended directly, past the blank rule below: `&#10;` stays a line feed, while a
            // line feed typed in the value becomes a space.
            append_utf8(out, *code);
            // Leaves i on the semicolon, and the loop's own step moves past it.
            i = end;
        } else if (is_blank(c)) {
            // Line ends count as one blank, as XML reads CR LF before it normalises.
            if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
                ++i;
            out += ' ';
        } else {
            out += c;
        }
    }
    return true;
}

XmlTokenizer::XmlTokenizer(std::string_view input) : m_input(input)
{
    // A byte order mark is skipped but stays part of the input, so byte positions in error
    // messages count its three bytes.
    if (m_input.starts_with("\xEF\xBB\xBF"))
        m_at = 3;
}

// Setting m_done makes each later next() answer End, so no reading resumes from the middle of
// broken markup. The constant false lets a reader report and return in one statement.
bool XmlTokenizer::fail(XmlTokenError& error, XmlTokenError::Kind kind, std::string description)
{
    m_done = true;
    error.kind = kind;
    error.description = std::move(description);
    return false;
}

void XmlTokenizer::skip_blanks()
{
    while (m_at < m_input.size() && is_blank(m_input[m_at]))
        ++m_at;
}

// May return an empty view without moving; the callers decide whether that is an error.
std::string_view XmlTokenizer::read_name()
{
    size_t start = m_at;
    while (m_at < m_input.size() && NAME_BYTES[static_cast<unsigned char>(m_input[m_at])])
        ++m_at;
    return m_input.substr(start, m_at - start);
}

// Each call that yields an event moves m_at forward by at least one byte, so a loop over next()
// comes to an end. Input that stops inside open elements still gives End, with depth() above zero
// for the caller to look at.
bool XmlTokenizer::next(XmlEvent& event, XmlTokenError& error)
{
    // Clears what the last event left behind. The default kind is End, so the branch below has
    // nothing to fill in.
    event = XmlEvent {};
    if (m_done || m_at >= m_input.size()) {
        m_done = true;
        return true;
    }
    if (m_input[m_at] == '<')
        return read_markup(event, error);

    size_t start = m_at;
    // The input is known not to be empty here, and its first byte is not `<`, so the run holds at
    // least one byte. Without a further `<` it reaches to the end.
    auto const* found = static_cast<char const*>(std::memchr(m_input.data() + m_at, '<', m_input.size() - m_at));
    m_at = found ? static_cast<size_t>(found - m_input.data()) : m_input.size();
    auto run = m_input.substr(start, m_at - start);
    // Each ampersand needs a semicolon later in the run; the last one decides for all.
    if (size_t amp = run.rfind('&'); amp != std::string_view::npos && run.find(';', amp) == std::string_view::npos)
        return fail(error, XmlTokenError::Kind::Syntax, fmt::format("`&` without `;` in text at byte {}", start + amp));
    event.kind = XmlEventKind::Text;
    event.text = run;
    return true;
}

bool XmlTokenizer::read_markup(XmlEvent& event, XmlTokenError& error)
{
    // The position of the `<`, kept for the messages because m_at moves on.
    size_t start = m_at;
    auto rest = m_input.substr(m_at);
    // Searches for the closer after the whole opener, so the dashes that open a comment cannot
    // also close it.
    auto until = [&](std::string_view opener, std::string_view closer, XmlEventKind kind, std::string_view what) {
        size_t body = start + opener.size();
        size_t end = m_input.find(closer, body);
        if (end == std::string_view::npos)
            return fail(error, XmlTokenError::Kind::Syntax, fmt::format("unterminated {} at byte {}", what, start));
        event.kind = kind;
        event.text = m_input.substr(body, end - body);
        m_at = end + closer.size();
        return true;
    };

    if (rest.starts_with("<?")) {
        m_at += 2;
        event.name = read_name();
        if (event.name.empty())
            return fail(error, XmlTokenError::Kind::Syntax,
                fmt::format("processing instruction without a target at byte {}", start));
        // `?` is no name byte, so a target directly followed by `?>` is read correctly and leaves
        // empty data. Otherwise the data keeps the blank after the target.
        size_t end = m_input.find("?>", m_at);
        if (end == std::string_view::npos)
            return fail(error, XmlTokenError::Kind::Syntax,
                fmt::format("unterminated processing instruction at byte {}", start));
        // The comparison is exact: a target such as "xml-stylesheet" is an ordinary processing
        // instruction.
        event.kind = event.name == "xml" ? XmlEventKind::Declaration : XmlEventKind::ProcessingInstruction;
        event.text = m_input.substr(m_at, end - m_at);
        m_at = end + 2;
        return true;
    }
    if (rest.starts_with("<!--"))
        return until("<!--", "-->", XmlEventKind::Comment, "comment");
    if (rest.starts_with("<![CDATA["))
        return until("<![CDATA[", "]]>", XmlEventKind::CData, "CDATA section");
    if (rest.starts_with("<!DOCTYPE")) {
        // Skipped whole: quotes and the internal subset's brackets may hold '>'.
        char quote = 0;
        int brackets = 0;
        // Starts behind the nine bytes of the opener. Within quotes nothing but the same quote
        // counts, so brackets and `>` in there are passed over.
        for (size_t i = start + 9; i < m_input.size(); ++i) {
            char c = m_input[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                // Held at zero, since a stray `]` would otherwise make the count negative and no
                // later `>` could end the declaration.
                brackets = std::max(0, brackets - 1);
            } else if (c == '>' && brackets == 0) {
                event.kind = XmlEventKind::Doctype;
                event.text = m_input.substr(start + 9, i - start - 9);
                m_at = i + 1;
                return true;
            }
        }
        return fail(error, XmlTokenError::Kind::Syntax, fmt::format("unterminated document type at byte {}", start));
    }
    // Has to come after the three known forms, which begin with the same two bytes.
    if (rest.starts_with("<!"))
        return fail(error, XmlTokenError::Kind::Syntax, fmt::format("unknown markup `<!` at byte {}", start));
    if (rest.starts_with("</"))
        return read_end_tag(event, error);
    return read_start_tag(event, error);
}

bool XmlTokenizer::read_start_tag(XmlEvent& event, XmlTokenError& error)
{
    size_t start = m_at;
    ++m_at;
    event.name = read_name();
    if (event.name.empty())
        return fail(error, XmlTokenError::Kind::Syntax, fmt::format("a tag without a name at byte {}", start));
    bool empty = false;
    // Has already recorded the error when it returns false.
    if (!read_attributes(error, empty))
        return false;
    event.kind = empty ? XmlEventKind::EmptyTag : XmlEventKind::StartTag;
    // Points at the tokenizer's own list, which the next start tag clears and refills.
    event.attributes = &m_attributes;
    // Empty tags are never put on the stack, as no end tag will follow them. With the limit at
    // 10000, that many elements may be open at once and the next one fails.
    if (!empty) {
        if (m_open.size() >= XML_MAX_DEPTH)
            return fail(error, XmlTokenError::Kind::Syntax, fmt::format("elements nested deeper than {}", XML_MAX_DEPTH));
        m_open.push_back(event.name);
    }
    return true;
}

// Goes round once per attribute until `>` or `/>`, keeping names and values as views. References
// in the values are not looked at here. The caller's empty must be false on entry, as it is only
// ever set to true.
bool XmlTokenizer::read_attributes(XmlTokenError& error, bool& empty)
{
    using Kind = XmlTokenError::Kind;
    m_attributes.clear();
    while (true) {
        size_t before = m_at;
        skip_blanks();
        // Remembers whether a blank came before, for the test after the name is read: in
        // `a="1"b="2"` the second attribute is refused.
        bool blank = m_at > before;
        if (m_at >= m_input.size())
            return fail(error, Kind::Syntax, fmt::format("unterminated start tag at byte {}", before));
        char c = m_input[m_at];
        if (c == '>') {
            ++m_at;
            break;
        }
        if (c == '/') {
            if (m_at + 1 < m_input.size() && m_input[m_at + 1] == '>') {
                m_at += 2;
                empty = true;
                break;
            }
            return fail(error, Kind::Syntax, fmt::format("unexpected `/` in a start tag at byte {}", m_at));
        }
        size_t at = m_at;
        auto name = read_name();
        // Tested before the missing blank, so a stray sign such as `=` is named in the message.
        if (name.empty())
            return fail(error, Kind::Attribute, fmt::format("unexpected `{}` in a start tag at byte {}", c, at));
        if (!blank)
            return fail(error, Kind::Attribute, fmt::format("attribute `{}` needs a blank before it", name));
        skip_blanks();
        if (m_at >= m_input.size() || m_input[m_at] != '=')
            return fail(error, Kind::Attribute, fmt::format("attribute `{}` has no value", name));
        ++m_at;
        skip_blanks();
        // Zero stands for the end of the input and fails the quote test like any other byte.
        char quote = m_at < m_input.size() ? m_input[m_at] : 0;
        if (quote != '"' && quote != '\'')
            return fail(error, Kind::Attribute, fmt::format("the value of attribute `{}` is not quoted", name));
        // Looks for the same kind of quote, so the other kind may appear in the value.
        size_t end = m_input.find(quote, m_at + 1);
        if (end == std::string_view::npos)
            return fail(error, Kind::Attribute, fmt::format("the value of attribute `{}` is not closed", name));
        auto value = m_input.substr(m_at + 1, end - m_at - 1);
        if (value.find('<') != std::string_view::npos)
            return fail(error, Kind::Attribute, fmt::format("`<` in the value of attribute `{}`", name));
        m_attributes.push_back({ name, value });
        m_at = end + 1;
    }
    return check_repeated_attributes(error);
}

// Names are compared as written, prefix included. Sixteen attributes cost at most 120 comparisons,
// with nothing allocated.
bool XmlTokenizer::check_repeated_attributes(XmlTokenError& error)
{
    auto repeated = [&](std::string_view name) {
        return fail(error, XmlTokenError::Kind::Attribute, fmt::format("attribute `{}` is repeated", name));
    };
    size_t count = m_attributes.size();
    if (count <= PAIRWISE_LIMIT) {
        for (size_t i = 1; i < count; ++i) {
            for (size_t j = 0; j < i; ++j) {
                if (m_attributes[i].name == m_attributes[j].name)
                    return repeated(m_attributes[i].name);
            }
        }
        return true;
    }
    std::vector<std::string_view> names;
    names.reserve(count);
    for (auto const& attribute : m_attributes)
        names.push_back(attribute.name);
    // Equal names end up side by side, so one look at neighbours finds a repeat. The views are
    // sorted, not m_attributes, which keeps the order of the document for the event.
    std::ranges::sort(names);
    if (auto it = std::ranges::adjacent_find(names); it != names.end())
        return repeated(*it);
    return true;
}

bool XmlTokenizer::read_end_tag(XmlEvent& event, XmlTokenError& error)
{
    size_t start = m_at;
    m_at += 2;
    auto name = read_name();
    // Blanks may follow the name but not come before it: with `</ a>` the name is empty and the
    // `a` is not the expected `>`.
    skip_blanks();
    if (m_at >= m_input.size() || m_input[m_at] != '>')
        return fail(error, XmlTokenError::Kind::Syntax, fmt::format("end tag `{}` is not closed at byte {}", name, start));
    ++m_at;
    if (m_open.empty())
        return fail(error, XmlTokenError::Kind::Syntax,
            fmt::format("end tag `{}` without a start tag at byte {}", name, start));
    // Names on the stack are never empty, so an end tag without a name fails here too.
    if (m_open.back() != name)
        return fail(error, XmlTokenError::Kind::Syntax,
            fmt::format("end tag `{}` does not match start tag `{}` at byte {}", name, m_open.back(), start));
    // By the time the caller sees the EndTag event, depth() no longer counts the element.
    m_open.pop_back();
    event.kind = XmlEventKind::EndTag;
    event.name = name;
    return true;
}

}
