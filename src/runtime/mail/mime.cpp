/*
 * Builds mail messages and writes them as MIME text, and parses content types. A MessageBuilder
 * collects header lines; finish then checks the addresses, fills the envelope, drops Bcc and adds
 * the standard headers that are absent, and format writes the result. finish has to succeed before
 * format, since it is what stores the body and removes the Bcc line. The body is a tree of
 * MimePart that append_part writes recursively, choosing a transfer encoding for each leaf. The
 * header writers pass a running column along, which tells them where to fold.
 */
#include "runtime/mail/mime.h"

#include "runtime/text/bytes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <unistd.h>

namespace tanvo::mail {

namespace {

// Changes only ASCII letters and does not depend on the locale, so UTF-8 bytes pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b)
{
    // The sizes must be compared first, because std::equal takes the length from a alone and would
    // read past a shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return ascii_lower(x) == ascii_lower(y);
    });
}

bool is_token_char(char c)
{
    // Without the unsigned cast, bytes from 0x80 up could be negative and pass as small values.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f)
        return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool all_token(std::string_view text)
{
    // An empty text is no token. append_param_value therefore writes it as "", and
    // parse_content_type refuses an empty type, name or unquoted value.
    return !text.empty() && std::ranges::all_of(text, is_token_char);
}

std::mt19937_64& generator()
{
    // One engine per thread, seeded on first use with 64 bits from two device reads, so no lock is
    // needed.
    thread_local std::mt19937_64 engine([] {
        std::random_device device;
        return (uint64_t(device()) << 32) ^ device();
    }());
    return engine;
}

std::string random_alnum(size_t count)
{
    static constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string out(count, '0');
    auto& engine = generator();
    // The remainder stays within 0 to 61, the 62 characters, and never reaches the terminating
    // zero of the array.
    for (auto& c : out)
        c = ALPHABET[engine() % 62];
    return out;
}

// Plain ASCII without controls and without text that reads as an encoded word.
bool printable_ascii(std::string_view text)
{
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // Carriage return and line feed fail this test, so a header value with a line break takes
        // the encoded form and cannot start a new header line.
        if (u >= 0x7f || (u < 0x20 && u != '\t'))
            return false;
    }
    return text.find("=?") == std::string_view::npos;
}

// Whole UTF-8 characters into words of at most 75 characters: "=?utf-8?B?" + base64 + "?=".
void append_encoded_words(std::string& out, std::string_view text, size_t& column)
{
    size_t i = 0;
    bool first = true;
    // The second condition makes an empty text still produce one word.
    while (i < text.size() || first) {
        // The word and its wrapping (12 characters) end by column 78.
        size_t room = first ? (column + 1 < 66 ? 78 - column - 1 : 12) : 77;
        // After "Subject:" the column is 8, so room is 69 and (69 - 12) / 4 * 3 gives 42 raw
        // bytes, a word of 68 characters. From column 65 on, room is 12 and the floor of 6 bytes
        // applies, so the loop still moves forward.
        size_t raw_per_word = std::max<size_t>(((room - 12) / 4) * 3, 6);
        size_t end = i;
        while (end < text.size()) {
            size_t len = decode_utf8(text, end).length;
            // A character that would pass the limit starts the next word. The second test takes at
            // least one character per word, whatever its length.
            if (end + len - i > raw_per_word && end > i)
                break;
            end += len;
        }
        std::string word = "=?utf-8?B?" + runtime::bytes::encode_base64(text.substr(i, end - i)) + "?=";
        if (!first) {
            // A continuation line has to begin with a blank. Readers drop the white space between
            // two encoded words, so the pieces join again without a gap.
            out += "\r\n ";
            column = 1;
        } else {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
        i = end;
    }
}

// Words separated by blanks, broken before a word that would pass column 78.
void append_folded(std::string& out, std::string_view text, size_t& column)
{
    size_t i = 0;
    while (i < text.size()) {
        // Each round takes a run of blanks and the word after it, so the original spacing is kept
        // exactly.
        size_t space_end = i;
        while (space_end < text.size() && (text[space_end] == ' ' || text[space_end] == '\t'))
            ++space_end;
        size_t word_end = space_end;
        while (word_end < text.size() && text[word_end] != ' ' && text[word_end] != '\t')
            ++word_end;
        std::string_view spaces = text.substr(i, space_end - i);
        std::string_view word = text.substr(space_end, word_end - space_end);
        // The break goes before the blanks, which then open the continuation line as folding
        // requires. At column 70 a blank and an eight-letter word would reach 79, so they move
        // down. A word with no blank before it cannot be folded, and an overlong word stays whole.
        if (column + spaces.size() + word.size() > 78 && column > 1 && !spaces.empty()) {
            out += "\r\n";
            column = 0;
        }
        out += spaces;
        out += word;
        column += spaces.size() + word.size();
        i = word_end;
    }
}

// These characters have a meaning of their own in an address list. A blank is not among them, so
// Sales Team stays bare while Sales, East is quoted.
bool needs_quoting(std::string_view name)
{
    return std::ranges::any_of(name, [](char c) {
        return std::string_view("()<>[]:;@\\,.\"").find(c) != std::string_view::npos;
    });
}

void append_mailbox(std::string& out, Mailbox const& box, size_t& column)
{
    std::string piece;
    if (!box.name.empty() && printable_ascii(box.name)) {
        if (needs_quoting(box.name)) {
            piece += '"';
            for (char c : box.name) {
                // Inside quotes, a quote or backslash would otherwise end the text or change the
                // next character.
                if (c == '"' || c == '\\')
                    piece += '\\';
                piece += c;
            }
            piece += "\" ";
        } else {
            piece += box.name;
            piece += ' ';
        }
    } else if (!box.name.empty()) {
        // Line breaks and other controls stay inside the word, never reaching the header raw.
        append_encoded_words(out, box.name, column);
        piece += ' ';
        out += ' ';
        ++column;
        // An empty piece together with a name tells the code below that the name is already
        // written, so only the address in angle brackets is left.
        piece.clear();
    }
    if (!box.name.empty() && piece.empty())
        piece = "<" + box.address + ">";
    else if (box.name.empty())
        piece = box.address;
    else
        piece += "<" + box.address + ">";
    // The piece is not split: with its leading blank it either fits on this line or moves to the
    // next as a whole.
    if (column + 1 + piece.size() > 78 && column > 1) {
        out += "\r\n";
        column = 0;
    }
    // After a fold the last character is a line feed, so this adds the blank that a continuation
    // line needs. After an encoded name the blank is already there. out is never empty, since the
    // header's name comes first.
    if (out.back() != ' ') {
        out += ' ';
        ++column;
    }
    out += piece;
    column += piece.size();
}

// The time is taken in UTC, which is why the offset is fixed at +0000. The names come from tables
// so that the locale cannot change them.
std::string date_now()
{
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    static constexpr char const* DAYS[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr char const* MONTHS[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep",
        "Oct", "Nov", "Dec" };
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", DAYS[utc.tm_wday], utc.tm_mday,
        MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Worked out once for the process; a later change of the host name is not seen.
std::string const& message_id_domain()
{
    static std::string const domain = [] {
        char name[256] = {};
        // Leaving out the last byte of the zeroed buffer keeps the name terminated even when it
        // was cut short.
        if (gethostname(name, sizeof name - 1) != 0)
            return std::string("localhost");
        std::string text(name);
        // The name goes between @ and > in the Message-ID, so one with any other character is
        // replaced by localhost.
        bool ok = !text.empty() && std::ranges::all_of(text, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        });
        return ok ? text : std::string("localhost");
    }();
    return domain;
}

// What choose_encoding needs to know about a body. The defaults describe an empty one, which fits
// 7bit.
struct BodyFacts {
    bool ascii = true;
    bool nul = false;
    bool long_line = false;
    bool bare_break = false;
};

BodyFacts body_facts(std::string_view body)
{
    BodyFacts facts;
    size_t line = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        auto u = static_cast<unsigned char>(body[i]);
        if (u >= 0x80)
            facts.ascii = false;
        else if (u == 0)
            facts.nul = true;
        if (u == '\r') {
            // A carriage return without a line feed after it, or a line feed without a carriage
            // return before it, is a bare break. Mail lines end in CRLF, so such a body cannot go
            // out unencoded as 7bit or 8bit.
            if (i + 1 >= body.size() || body[i + 1] != '\n')
                facts.bare_break = true;
        } else if (u == '\n') {
            if (i == 0 || body[i - 1] != '\r')
                facts.bare_break = true;
            line = 0;
            continue;
        }
        if (++line > 998)
            facts.long_line = true;
    }
    return facts;
}

// Binary, quoted-printable and base64 are honoured without reading the body. 7bit and 8bit are
// kept only if the body fits them. Otherwise text falls back to 7bit or quoted-printable, and
// anything else to base64.
Encoding choose_encoding(MimePart const& part)
{
    switch (part.encoding) {
    case Encoding::Binary:
    case Encoding::QuotedPrintable:
    case Encoding::Base64: return part.encoding;
    case Encoding::Choose:
        // An attachment goes out as base64 whatever it holds; only text is worth reading first.
        if (!part.textual)
            return Encoding::Base64;
        break;
    case Encoding::SevenBit:
    case Encoding::EightBit: break;
    }
    BodyFacts facts = body_facts(part.body);
    bool seven_ok = facts.ascii && !facts.nul && !facts.long_line && !facts.bare_break;
    // The same conditions as for 7bit except for ASCII. A text with accented letters and CRLF ends
    // stays 8bit on request, but with bare line feeds it becomes quoted-printable.
    bool eight_ok = !facts.nul && !facts.long_line && !facts.bare_break;
    if (part.encoding == Encoding::SevenBit && seven_ok)
        return Encoding::SevenBit;
    if (part.encoding == Encoding::EightBit && eight_ok)
        return Encoding::EightBit;
    if (!part.textual)
        return Encoding::Base64;
    return seven_ok ? Encoding::SevenBit : Encoding::QuotedPrintable;
}

std::string_view encoding_text(Encoding encoding)
{
    switch (encoding) {
    case Encoding::SevenBit: return "7bit";
    case Encoding::EightBit: return "8bit";
    case Encoding::Binary: return "binary";
    case Encoding::QuotedPrintable: return "quoted-printable";
    case Encoding::Base64: return "base64";
    // choose_encoding never returns this value; the case is here so that the switch names the
    // whole enum.
    case Encoding::Choose: break;
    }
    return "7bit";
}

// Uses the plainest form the value allows: report.pdf goes bare, while my report.pdf is quoted
// because of its blank. Boundaries from random_boundary are quoted too, as they contain an equals
// sign.
void append_param_value(std::string& out, std::string_view value)
{
    if (all_token(value)) {
        out += value;
        return;
    }
    if (printable_ascii(value)) {
        out += '"';
        for (char c : value) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
        return;
    }
    // Non-ASCII names as an RFC 2047 word in quotes, the form mail readers take most widely.
    out += "\"=?utf-8?B?";
    out += runtime::bytes::encode_base64(value);
    out += "?=\"";
}

// About the size a part takes once written (base64 with its line ends), so that a message with
// large attachments is not copied over and over as it grows.
size_t estimated_size(MimePart const& part)
{
    // Used only to reserve memory, so an estimate that is too low costs another growth and nothing
    // else.
    size_t size = 256 + part.body.size() / 3 * 4 + part.body.size() / 38;
    for (auto const& child : part.children)
        size += estimated_size(child);
    return size;
}

void append_part(std::string& out, MimePart const& part)
{
    out += "Content-Type: ";
    out += part.content_type.text();
    out += "\r\n";
    for (auto const& [name, value] : part.headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (part.content_type.type == "multipart") {
        // A multipart part must carry a boundary param, as MimePart::container gives it. With
        // several, the last one is used.
        std::string const* boundary = nullptr;
        for (auto const& [key, value] : part.content_type.params) {
            if (key == "boundary")
                boundary = &value;
        }
        out += "\r\n";
        for (auto const& child : part.children) {
            out += "--";
            out += *boundary;
            out += "\r\n";
            append_part(out, child);
            // By the MIME rules this line end belongs to the delimiter that follows, not to the
            // child, so the child's content is not lengthened by it.
            out += "\r\n";
        }
        out += "--";
        out += *boundary;
        out += "--\r\n";
        // A multipart part has no transfer encoding and no body of its own in the output; its
        // children state theirs.
        return;
    }
    Encoding encoding = choose_encoding(part);
    out += "Content-Transfer-Encoding: ";
    out += encoding_text(encoding);
    out += "\r\n\r\n";
    switch (encoding) {
    case Encoding::QuotedPrintable: append_quoted_printable(out, part.body); break;
    case Encoding::Base64: append_base64_lines(out, part.body); break;
    // 7bit, 8bit and binary bodies are copied unchanged.
    default: out += part.body; break;
    }
}

}

std::string ContentType::text() const
{
    std::string out = type + "/" + subtype;
    for (auto const& [name, value] : params) {
        out += "; ";
        out += name;
        out += '=';
        append_param_value(out, value);
    }
    return out;
}

// Gives nullopt for anything malformed instead of a partial result. Type, subtype and parameter
// names are lower-cased, but values keep their case, which matters for a boundary.
std::optional<ContentType> parse_content_type(std::string_view text)
{
    ContentType parsed;
    size_t semi = text.find(';');
    std::string_view base = trim_white_space(text.substr(0, semi));
    size_t slash = base.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    std::string_view type = trim_white_space(base.substr(0, slash));
    std::string_view subtype = trim_white_space(base.substr(slash + 1));
    if (!all_token(type) || !all_token(subtype))
        return std::nullopt;
    parsed.type.assign(type);
    parsed.subtype.assign(subtype);
    std::ranges::transform(parsed.type, parsed.type.begin(), ascii_lower);
    std::ranges::transform(parsed.subtype, parsed.subtype.begin(), ascii_lower);
    // semi is the position in text of the semicolon before the next parameter, or npos when there
    // is none left.
    while (semi != std::string_view::npos) {
        size_t start = semi + 1;
        std::string_view rest = text.substr(start);
        size_t eq = rest.find('=');
        // A trailing semicolon is accepted, so "text/plain;" parses while "text/plain; x" does
        // not.
        if (eq == std::string_view::npos)
            return trim_white_space(rest).empty() ? std::optional(parsed) : std::nullopt;
        std::string name(trim_white_space(rest.substr(0, eq)));
        if (!all_token(name))
            return std::nullopt;
        std::ranges::transform(name, name.begin(), ascii_lower);
        std::string_view after = rest.substr(eq + 1);
        std::string value;
        size_t i = 0;
        while (i < after.size() && (after[i] == ' ' || after[i] == '\t'))
            ++i;
        // Within quotes a semicolon is part of the value, and a backslash takes the next character
        // as it stands.
        if (i < after.size() && after[i] == '"') {
            ++i;
            bool closed = false;
            while (i < after.size()) {
                char c = after[i++];
                if (c == '\\' && i < after.size()) {
                    value += after[i++];
                } else if (c == '"') {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            if (!closed)
                return std::nullopt;
            // Only white space may stand between the closing quote and the next semicolon.
            size_t next = after.find(';', i);
            if (!trim_white_space(after.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i)).empty())
                return std::nullopt;
            semi = next == std::string_view::npos ? next : start + eq + 1 + next;
        } else {
            size_t next = after.find(';', i);
            value.assign(trim_white_space(after.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i)));
            if (!all_token(value))
                return std::nullopt;
            // next counts from the start of after, so it is moved back to a position in text. In
            // "text/plain; a=b; c=d" that is 11 + 2 + 1 + 1 = 15, the second semicolon.
            semi = next == std::string_view::npos ? next : start + eq + 1 + next;
        }
        // The length is given because the list holds a zero byte, which would otherwise end it.
        // Quoted values can contain these characters, and a line break would split the header when
        // the value is written again.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return std::nullopt;
        parsed.params.emplace_back(std::move(name), std::move(value));
    }
    return parsed;
}

// Matches lower case only, so the caller has to convert the name first. Encoding::Choose has no
// name and cannot be requested here.
std::optional<Encoding> encoding_named(std::string_view name)
{
    if (name == "7bit")
        return Encoding::SevenBit;
    if (name == "8bit")
        return Encoding::EightBit;
    if (name == "binary")
        return Encoding::Binary;
    if (name == "quoted-printable")
        return Encoding::QuotedPrintable;
    if (name == "base64")
        return Encoding::Base64;
    return std::nullopt;
}

// Starts an empty multipart with a fresh boundary; the caller adds the children.
MimePart MimePart::container(std::string_view subtype)
{
    MimePart part;
    part.content_type.type = "multipart";
    part.content_type.subtype = subtype;
    part.content_type.params.emplace_back("boundary", random_boundary());
    return part;
}

// "=_" cannot occur in quoted-printable or base64 output, where an equals sign is never followed
// by an underscore. Such bodies therefore cannot contain the boundary.
std::string random_boundary() { return "=_" + random_alnum(28); }

void append_quoted_printable(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    size_t column = 0;
    auto emit = [&](std::string_view piece) {
        // Stops at 75 so that the "=" of the soft break is at most character 76, the limit of the
        // encoding. A piece is written whole, so an escape is never divided between lines.
        if (column + piece.size() > 75) {
            out += "=\r\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        auto u = static_cast<unsigned char>(text[i]);
        // Only a full CRLF is a line break here. A lone carriage return or line feed falls through
        // and is written as =0D or =0A.
        if (u == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            column = 0;
            ++i;
            continue;
        }
        // A blank before a line break or at the end of the text is escaped, since trailing white
        // space may be lost on the way.
        bool at_line_end = i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
        bool literal = (u >= 33 && u <= 126 && u != '=') || ((u == ' ' || u == '\t') && !at_line_end);
        // A line that begins with a dot or "From " would be changed by some relays.
        if (literal && column == 0 && (u == '.' || (u == 'F' && text.substr(i, 5) == "From ")))
            literal = false;
        if (literal) {
            char c = static_cast<char>(u);
            emit(std::string_view(&c, 1));
        } else {
            // One byte becomes three characters; the two UTF-8 bytes of é come out as =C3=A9.
            char encoded[3] = { '=', HEX[u >> 4], HEX[u & 15] };
            emit(std::string_view(encoded, 3));
        }
    }
}

void append_base64_lines(std::string& out, std::string_view data)
{
    // 57 bytes make one line of 76 characters; the lines are written in place.
    constexpr size_t LINE_BYTES = 57;
    // Rounded up, so a short last line counts too and empty data gives no lines.
    size_t lines = (data.size() + LINE_BYTES - 1) / LINE_BYTES;
    size_t start = out.size();
    // 57 divides by 3, so only the last line can have padding and the line lengths add up to the
    // whole. For 100 bytes this reserves 136 + 2 * 2 = 140, and the loop writes 76 + 2 and 60 + 2.
    out.resize(start + runtime::bytes::base64_length(data.size()) + 2 * lines);
    char* to = out.data() + start;
    for (size_t i = 0; i < data.size(); i += LINE_BYTES) {
        std::string_view line = data.substr(i, LINE_BYTES);
        runtime::bytes::encode_base64_to(to, line);
        to += runtime::bytes::base64_length(line.size());
        *to++ = '\r';
        *to++ = '\n';
    }
}

void append_unstructured_header(std::string& out, std::string_view name, std::string_view value)
{
    out += name;
    out += ':';
    size_t column = name.size() + 1;
    if (printable_ascii(value)) {
        // A value that already starts with a blank gets no second one. append_encoded_words writes
        // its own.
        if (!value.empty() && value.front() != ' ') {
            out += ' ';
            ++column;
        }
        append_folded(out, value, column);
    } else {
        append_encoded_words(out, value, column);
    }
    out += "\r\n";
}

void append_address_header(std::string& out, std::string_view name, std::vector<Mailbox> const& boxes)
{
    out += name;
    out += ':';
    size_t column = name.size() + 1;
    bool first = true;
    for (auto const& box : boxes) {
        if (!first) {
            out += ',';
            ++column;
        }
        // Writes the blank or the fold after the comma itself, so none is added here.
        append_mailbox(out, box, column);
        first = false;
    }
    out += "\r\n";
}

// Replaces the first line of that name in place, ignoring case, so the header keeps its position
// and is not written twice.
void MessageBuilder::set(HeaderLine line)
{
    for (auto& existing : m_lines) {
        if (iequals(existing.name, line.name)) {
            existing = std::move(line);
            return;
        }
    }
    m_lines.push_back(std::move(line));
}

void MessageBuilder::set_text(std::string_view name, std::string text)
{
    set(HeaderLine { std::string(name), std::move(text), {}, false });
}

void MessageBuilder::set_mailbox(std::string_view name, Mailbox box)
{
    HeaderLine line { std::string(name), {}, {}, true };
    line.mailboxes.push_back(std::move(box));
    set(std::move(line));
}

// If the name is in use for a plain text line, that line is replaced by an address line holding
// just this box.
void MessageBuilder::add_mailbox(std::string_view name, Mailbox box)
{
    for (auto& existing : m_lines) {
        if (iequals(existing.name, name) && existing.addresses) {
            existing.mailboxes.push_back(std::move(box));
            return;
        }
    }
    set_mailbox(name, std::move(box));
}

// The pointer is valid only until m_lines next changes.
HeaderLine const* MessageBuilder::find(std::string_view name) const
{
    for (auto const& line : m_lines) {
        if (iequals(line.name, name))
            return &line;
    }
    return nullptr;
}

// Returns the reason of a failure, or nullopt on success. On failure the header lines and the body
// are left as they were.
std::optional<std::string> MessageBuilder::finish(std::optional<MimePart> body)
{
    auto first_address = [&](std::string_view name) -> std::string const* {
        auto const* line = find(name);
        return line && line->addresses && !line->mailboxes.empty() ? &line->mailboxes.front().address : nullptr;
    };
    std::string const* from = first_address("From");
    if (!from)
        return std::string("missing source address, invalid envelope");
    std::string const* sender = first_address("Sender");
    // Sender takes precedence over From in the envelope. The addresses are copied now, because
    // from and sender point into m_lines, which is changed below.
    m_envelope.sender = sender ? *sender : *from;
    m_envelope.recipients.clear();
    for (std::string_view name : { "To", "Cc", "Bcc" }) {
        auto const* line = find(name);
        if (line && line->addresses) {
            for (auto const& box : line->mailboxes)
                m_envelope.recipients.push_back(box.address);
        }
    }
    if (m_envelope.recipients.empty())
        return std::string("missing destination address, invalid envelope");
    // Must come after the recipients are gathered: Bcc addresses receive the message but are not
    // shown in it. A second call would no longer find them.
    std::erase_if(m_lines, [](HeaderLine const& line) { return iequals(line.name, "Bcc"); });
    if (body)
        set_text("MIME-Version", "1.0");
    // A Date or Message-ID set by the caller is kept.
    if (!find("Date"))
        set_text("Date", date_now());
    if (!find("Message-ID"))
        set_text("Message-ID", "<" + random_alnum(20) + "." + std::to_string(std::time(nullptr)) + "@"
                + message_id_domain() + ">");
    m_body = std::move(body);
    return std::nullopt;
}

void MessageBuilder::format(std::string& out) const
{
    for (auto const& line : m_lines) {
        if (line.addresses)
            append_address_header(out, line.name, line.mailboxes);
        else
            append_unstructured_header(out, line.name, line.text);
    }
    // Without a body, the empty line still has to close the headers. Otherwise append_part writes
    // it.
    if (!m_body) {
        out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
        return;
    }
    out.reserve(out.size() + estimated_size(*m_body));
    append_part(out, *m_body);
}

}
