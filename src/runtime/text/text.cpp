// Text operations: padding, positions, lines and lists, the case switch, searching and
// comparing, replacing, name patterns, white space, paths, sizes and the sort order of values.
#include "runtime/text/text.h"

#include "runtime/value_helpers.h"
#include "value_text_hash.h"

#include <algorithm>
#include <cmath>

namespace tanvo::text {

namespace {

// Adds 0x20 to the bytes A to Z alone, so 'A' (0x41) becomes 'a' (0x61). Bytes from 0x80 up pass
// through, which leaves multi-byte UTF-8 sequences intact.
constexpr char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 0x20) : c; }

// Folding keeps the length of a text, so unequal sizes settle the answer before any byte is read.
bool ascii_equal_folded(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

Ordering ordering_of(int comparison)
{
    return comparison < 0 ? Ordering::Less : comparison > 0 ? Ordering::Greater : Ordering::Equal;
}

// Bytes as unsigned values, then length, as std::string_view compares.
Ordering compare_bytes(std::string_view a, std::string_view b) { return ordering_of(a.compare(b)); }

// Compares the folded bytes, then the lengths: "Ab" is less than "aBc" because the first two bytes
// agree and the first text ends there. Letters take their lower-case values, so '_' (0x5F) sorts
// before 'A', which counts as 0x61.
Ordering compare_ascii_folded(std::string_view a, std::string_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(fold(a[i]));
        auto y = static_cast<unsigned char>(fold(b[i]));
        if (x != y)
            return x < y ? Ordering::Less : Ordering::Greater;
    }
    return ordering_of(a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0);
}

// Gate for the byte-wise fast paths. Both sides must pass, because a character outside ASCII can
// lower to an ASCII one: the Kelvin sign U+212A lowers to "k", and folding bytes would miss that
// match.
bool both_ascii(std::string_view a, std::string_view b) { return is_ascii(a) && is_ascii(b); }

// The byte length of the first `count` characters of a pad that is repeated as needed.
size_t padding_bytes(std::string_view pad, uint64_t count)
{
    // The pad must hold at least one character, since this count is the divisor below; callers put
    // a blank in place of an empty pad first. For the two-character, three-byte pad "é-" and a
    // count of 5, two rounds give 6 bytes and the one remaining character 2 more, 8 in all.
    size_t per_round = char_count(pad);
    uint64_t rounds = count / per_round;
    return rounds * pad.size() + Chars(pad).byte_offset(count % per_round);
}

// The common body of both padding directions. The width counts characters, not bytes, and a text
// that already fills it comes back whole rather than cut.
Result<std::string> pad(Chars const& chars, uint64_t width, std::string_view pad_text, bool leading)
{
    size_t count = chars.count();
    if (width <= count)
        return std::string(chars.text());
    // Has to come before padding_bytes, which divides by the number of characters in the pad.
    if (pad_text.empty())
        pad_text = " ";
    // Cannot wrap below zero, because widths up to the count have returned above.
    uint64_t missing = width - count;
    // Each padding character takes at least one byte, so this also keeps padding_bytes exact.
    if (missing > MAX_RESULT_BYTES || padding_bytes(pad_text, missing) + chars.text().size() > MAX_RESULT_BYTES)
        return TanvoError(leading ? "padLeading result is too large" : "padTrailing result is too large");
    std::string padding = repeated_pad(pad_text, missing);
    if (leading) {
        padding.append(chars.text());
        return padding;
    }
    std::string out(chars.text());
    out.append(padding);
    return out;
}

// Gives the byte offset at which the trailing white space begins: the text's size when there is
// none, 0 when the text is nothing else.
size_t trailing_white_space_start(std::string_view text)
{
    size_t end = text.size();
    while (end > 0) {
        size_t start = end - 1;
        // Characters are decoded forwards, so step back over continuation bytes to the lead byte
        // first. For "a" followed by the three-byte U+3000, end is 4 and start moves from 3 to 1,
        // where the whole character can be read.
        while (start > 0 && is_continuation_byte(text[start]))
            --start;
        if (!is_white_space(decode_char(text, start).code_point))
            break;
        end = start;
    }
    return end;
}

// The non-empty path segments with their byte ranges; a "." is kept only as the first segment
// of a relative path, as lexical path readers do.
struct Segment {
    // Byte offsets into the path; `end` is one past the last byte of the segment.
    size_t start, end;
};

// Runs of slashes and a trailing slash add no segment, and ".." is kept as an ordinary one because
// nothing is resolved here.
std::vector<Segment> path_segments(std::string_view path)
{
    std::vector<Segment> segments;
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        size_t end = std::min(path.find('/', i), path.size());
        bool dot = end - i == 1 && path[i] == '.';
        // Offset 0 is what marks a relative path's first segment: "./a/./b" gives ".", "a" and
        // "b", while "/./a" gives just "a" because its dot starts at offset 1.
        if (!dot || (i == 0 && segments.empty()))
            segments.push_back({ i, end });
        i = end;
    }
    return segments;
}

bool is_sequence_type(std::string_view type_name)
{
    return ascii_equal_folded(type_name, "sequence") || ascii_equal_folded(type_name, "query_result")
        || ascii_equal_folded(type_name, "queryresult");
}

}

// ==== Padding and repetition ====

Result<std::string> pad_leading(Chars const& chars, uint64_t width, std::string_view pad_text)
{
    return pad(chars, width, pad_text, true);
}

Result<std::string> pad_trailing(Chars const& chars, uint64_t width, std::string_view pad_text)
{
    return pad(chars, width, pad_text, false);
}

// Appends whole rounds of the pad and then cuts the last one at a character boundary: "ab" with a
// count of 5 gives "ab" twice and then "a".
std::string repeated_pad(std::string_view pad_text, uint64_t count)
{
    if (pad_text.empty())
        pad_text = " ";
    std::string out;
    out.reserve(padding_bytes(pad_text, count));
    size_t per_round = char_count(pad_text);
    for (uint64_t rounds = count / per_round; rounds > 0; --rounds)
        out.append(pad_text);
    out.append(pad_text.substr(0, Chars(pad_text).byte_offset(count % per_round)));
    return out;
}

Result<std::string> repeat_text(std::string_view text, uint64_t count)
{
    auto out = repeated_text(text, count);
    if (!out)
        return TanvoError("repeat result is too large");
    // Moves the string out of the optional; returning *out by itself would copy a possibly large
    // text.
    return std::move(*out);
}

// ==== Positions and slices ====

std::optional<char32_t> string_char_at_arg(Chars const& chars, EvaluatedArgs args, size_t arg_index,
    i128 default_position)
{
    i128 position = default_position;
    // A missing argument and one without an integer reading both end up at the default position.
    if (arg_index < args.size())
        position = as_integer(args[arg_index].value).value_or(default_position);
    // A text has no more characters than bytes, so the byte size is a cheap upper limit that needs
    // no character count and keeps the cast below in range. Position 2 in the two-byte text "é"
    // passes this test and is left to chars.at.
    if (position < 1 || position > i128(chars.text().size()))
        return std::nullopt;
    return chars.at(size_t(position - 1));
}

std::string_view left_chars(Chars const& chars, uint64_t count) { return chars.slice(0, count); }

std::string_view right_chars(Chars const& chars, uint64_t count)
{
    size_t total = chars.count();
    // Returns early so that total - count cannot wrap. For "héllo" and a count of 2, the total is
    // 5 and character 3 starts at byte 4, which leaves "lo".
    if (count >= total)
        return chars.text();
    return chars.text().substr(chars.byte_offset(total - count));
}

std::string_view substring_chars(Chars const& chars, i128 start, std::optional<uint64_t> length)
{
    auto text = chars.text();
    // Raising the start does not shorten the length: a start of -2 with a length of 3 still gives
    // the first three characters.
    if (start < 1)
        start = 1;
    // Byte size as an upper limit again, tested before the 128-bit start is narrowed to size_t.
    // The result is an empty view at the end of the text.
    if (start > i128(text.size()))
        return text.substr(text.size());
    size_t first = size_t(start - 1);
    if (length)
        return chars.slice(first, *length);
    return text.substr(chars.byte_offset(first));
}

// ==== Lines, words and lists ====

std::vector<std::string_view> split_rorar_lines(std::string_view text)
{
    // The pieces are views into the caller's text, here and in the other split functions, so that
    // text has to outlive them.
    std::vector<std::string_view> lines;
    size_t begin = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r')
            continue;
        lines.push_back(text.substr(begin, i - begin));
        // Skips the LF of a CR LF pair, which would otherwise count as a second break. "a\r\nb\n"
        // gives "a", "b" and an empty last piece.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        begin = i + 1;
    }
    lines.push_back(text.substr(begin));
    return lines;
}

std::vector<std::string_view> split_lines_at_line_feeds(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = std::min(text.find('\n', begin), text.size());
        size_t cut = end;
        // A CR is dropped only where an LF follows it: "a\r\n\nb\r" gives "a", an empty line and
        // "b\r". The test against begin keeps the look-back inside the current line.
        if (end < text.size() && cut > begin && text[cut - 1] == '\r')
            --cut;
        lines.push_back(text.substr(begin, cut - begin));
        // After a last line without LF this is one past the text's size, which the loop condition
        // accepts as the end.
        begin = end + 1;
    }
    return lines;
}

std::vector<std::string_view> split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    // Start of the word being read, or npos while between words. A run of several blanks therefore
    // closes one word and adds no empty piece.
    size_t word = std::string_view::npos;
    for (size_t i = 0; i < text.size();) {
        auto c = decode_char(text, i);
        bool space = is_white_space(c.code_point);
        if (space && word != std::string_view::npos) {
            words.push_back(text.substr(word, i - word));
            word = std::string_view::npos;
        } else if (!space && word == std::string_view::npos) {
            word = i;
        }
        i += c.length;
    }
    // A word that reaches the end of the text has no blank after it to close it.
    if (word != std::string_view::npos)
        words.push_back(text.substr(word));
    return words;
}

std::vector<std::string_view> split_chars(std::string_view text)
{
    std::vector<std::string_view> pieces;
    // One piece per byte is the upper limit, reached when the text is ASCII, so the vector does
    // not grow again.
    pieces.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t next = next_char(text, i);
        pieces.push_back(text.substr(i, next - i));
        i = next;
    }
    return pieces;
}

std::vector<std::string_view> split_text(std::string_view text, std::string_view separator)
{
    // Must be handled apart: an empty separator would be found at `begin` each time, and the loop
    // below would not advance.
    if (separator.empty())
        return split_chars(text);
    std::vector<std::string_view> pieces;
    size_t begin = 0;
    for (size_t at; (at = text.find(separator, begin)) != std::string_view::npos; begin = at + separator.size())
        pieces.push_back(text.substr(begin, at - begin));
    // Added even when empty, so the result has one piece more than there are separators: "a,,b"
    // gives "a", "" and "b", and an empty text gives one empty piece.
    pieces.push_back(text.substr(begin));
    return pieces;
}

ValueMap string_value_map(TextTable const& table)
{
    ValueMap map;
    // The table is a std::map and yields its keys in ascending order, which makes the end the
    // fitting insertion hint.
    for (auto const& [key, text] : table)
        map.emplace_hint(map.end(), key, Value::string(text));
    return map;
}

Value string_map_value(TextTable const& table) { return Value::map(string_value_map(table)); }

std::vector<std::string> value_to_string_vec(Value const& value)
{
    std::vector<std::string> texts;
    if (value.is_text()) {
        // " a, ,b" gives "a" and "b"; an empty or blank text gives no entries at all. The array
        // branch below neither splits nor trims, so empty renderings stay in the list there.
        for (auto piece : split_text(value.text(), ",")) {
            piece = trim_white_space(piece);
            if (!piece.empty())
                texts.emplace_back(piece);
        }
    } else if (value.is(ValueKind::Array)) {
        for (auto const& item : value.array_items())
            texts.push_back(render(item));
    } else {
        texts.push_back(render(value));
    }
    return texts;
}

std::vector<std::string> args_to_string_vec(std::span<Value const> values)
{
    // A single argument is expanded as a list, while several are taken whole: "a,b" alone gives
    // two texts, but "a,b" and "c" give "a,b" and "c", with the comma kept.
    if (values.size() == 1)
        return value_to_string_vec(values[0]);
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (auto const& value : values)
        texts.push_back(render(value));
    return texts;
}

// ==== Case switch, searching and comparing ====

bool string_case_sensitive(EvaluatedArgs args, PositionalSwitch positional, size_t skip)
{
    // The whole list is searched for the name first, so `case` wins over a positional switch
    // wherever it stands.
    for (auto const& arg : args) {
        if (arg.name && *arg.name == "case")
            return arg.value.is_truthy();
    }
    if (positional == PositionalSwitch::No)
        return false;
    // Named arguments do not use up `skip`. With a skip of 1, the switch is the second positional
    // argument even when named ones stand between the two.
    for (auto const& arg : args) {
        if (arg.name)
            continue;
        if (skip == 0)
            return arg.value.is_truthy();
        --skip;
    }
    return false;
}

bool string_contains(std::string_view haystack, std::string_view needle, bool case_sensitive)
{
    if (needle.empty())
        return true;
    if (case_sensitive)
        return haystack.find(needle) != std::string_view::npos;
    if (both_ascii(haystack, needle))
        return ascii_find_case_insensitive(haystack, needle, Search::First).has_value();
    // Full lower-casing can change the length of a text, so both sides are converted whole and
    // searched as new strings.
    return to_lower(haystack).find(to_lower(needle)) != std::string::npos;
}

bool string_starts_with(std::string_view text, std::string_view prefix, bool case_sensitive)
{
    if (case_sensitive)
        return text.starts_with(prefix);
    if (both_ascii(text, prefix))
        return text.size() >= prefix.size() && ascii_equal_folded(text.substr(0, prefix.size()), prefix);
    return to_lower(text).starts_with(to_lower(prefix));
}

bool string_ends_with(std::string_view text, std::string_view suffix, bool case_sensitive)
{
    if (case_sensitive)
        return text.ends_with(suffix);
    // The size test comes first because the subtraction would wrap for a suffix longer than the
    // text, and substr throws on an offset past the end.
    if (both_ascii(text, suffix))
        return text.size() >= suffix.size() && ascii_equal_folded(text.substr(text.size() - suffix.size()), suffix);
    return to_lower(text).ends_with(to_lower(suffix));
}

bool string_equals(std::string_view a, std::string_view b, bool case_sensitive)
{
    if (case_sensitive)
        return a == b;
    if (both_ascii(a, b))
        return ascii_equal_folded(a, b);
    return to_lower(a) == to_lower(b);
}

// The switch can reverse an order: "Z" (0x5A) comes before "a" (0x61) with case, but after it
// without, where it compares as "z" (0x7A).
Ordering string_compare(std::string_view a, std::string_view b, bool case_sensitive)
{
    if (case_sensitive)
        return compare_bytes(a, b);
    if (both_ascii(a, b))
        return compare_ascii_folded(a, b);
    return compare_bytes(to_lower(a), to_lower(b));
}

size_t string_find_position(Chars const& chars, std::string_view needle, bool case_sensitive, Search search)
{
    std::string_view haystack = chars.text();
    if (needle.empty())
        return search == Search::First ? 1 : chars.count() + 1;
    auto find = [&](std::string_view text, std::string_view sought) {
        return search == Search::First ? text.find(sought) : text.rfind(sought);
    };
    if (case_sensitive) {
        size_t at = find(haystack, needle);
        // The search yields a byte offset, which is turned into a character index: in "né!" the
        // "!" is at byte 3, character index 2, so the result is 3.
        return at == std::string_view::npos ? 0 : chars.char_index(at) + 1;
    }
    if (both_ascii(haystack, needle)) {
        auto at = ascii_find_case_insensitive(haystack, needle, search);
        // In ASCII text the byte offset is already the character index, so no conversion is
        // needed.
        return at ? *at + 1 : 0;
    }
    std::string lowered = to_lower(haystack);
    size_t at = find(lowered, to_lower(needle));
    // The offset belongs to the lowered text and must be counted there. U+0130 lowers to two
    // characters, so "x" right after it is reported at position 3.
    return at == std::string_view::npos ? 0 : char_count(std::string_view(lowered).substr(0, at)) + 1;
}

// Returns a 0-based byte offset. Folding covers ASCII letters alone, so callers check both texts
// with both_ascii first.
std::optional<size_t> ascii_find_case_insensitive(std::string_view haystack, std::string_view needle, Search search)
{
    if (needle.empty())
        return search == Search::First ? 0 : haystack.size();
    // Keeps the subtraction below from wrapping when the needle is the longer text.
    if (needle.size() > haystack.size())
        return std::nullopt;
    size_t last = haystack.size() - needle.size();
    char first = fold(needle[0]);
    auto matches_at = [&](size_t at) {
        // Comparing the first byte alone rejects most offsets before a substring is compared.
        return fold(haystack[at]) == first && ascii_equal_folded(haystack.substr(at, needle.size()), needle);
    };
    if (search == Search::First) {
        for (size_t at = 0; at <= last; ++at) {
            if (matches_at(at))
                return at;
        }
    } else {
        // Counts down to and including 0 without an unsigned index going below it: a haystack of 5
        // and a needle of 2 give last = 3, and offsets 3, 2, 1 and 0 are tried.
        for (size_t at = last + 1; at-- > 0;) {
            if (matches_at(at))
                return at;
        }
    }
    return std::nullopt;
}

std::string_view remove_repeated_prefix(std::string_view text, std::string_view prefix)
{
    // Every text starts with the empty prefix, so without this return the loop would not end. With
    // the prefix "ab", "ababa" is cut twice and leaves "a".
    if (prefix.empty())
        return text;
    while (text.starts_with(prefix))
        text.remove_prefix(prefix.size());
    return text;
}

std::string_view remove_repeated_suffix(std::string_view text, std::string_view suffix)
{
    // An empty suffix would loop without end in the same way. With the suffix "0", "1.500" becomes
    // "1.5".
    if (suffix.empty())
        return text;
    while (text.ends_with(suffix))
        text.remove_suffix(suffix.size());
    return text;
}

// ==== Replacing ====

Result<std::string> replace_text(std::string_view text, std::string_view find, std::string_view replacement)
{
    std::string out;
    if (find.empty()) {
        // There is a place before each character and one at the end: "ab" with "-" has 3 and
        // becomes "-a-b-", 2 + 3 * 1 = 5 bytes.
        size_t boundaries = char_count(text) + 1;
        // Divides instead of multiplying so that the check itself cannot overflow; an empty
        // replacement is excluded because it would be the divisor.
        if (replacement.size() > 0 && boundaries > (MAX_RESULT_BYTES - text.size()) / replacement.size())
            return TanvoError("string replace result is too large");
        out.reserve(text.size() + boundaries * replacement.size());
        out.append(replacement);
        for (size_t i = 0; i < text.size();) {
            size_t next = next_char(text, i);
            out.append(text.substr(i, next - i));
            out.append(replacement);
            i = next;
        }
        return out;
    }
    out.reserve(text.size());
    size_t begin = 0;
    // The search goes on in the source text behind each match, so inserted text is not searched
    // again: replacing "aa" by "b" in "aaa" gives "ba".
    for (size_t at; (at = text.find(find, begin)) != std::string_view::npos; begin = at + find.size()) {
        out.append(text.substr(begin, at - begin));
        out.append(replacement);
        // Tested after each replacement, so an expanding result is given up early instead of being
        // built in full.
        if (out.size() > MAX_RESULT_BYTES)
            return TanvoError("string replace result is too large");
    }
    out.append(text.substr(begin));
    return out;
}

std::string replace_first_text(std::string_view text, std::string_view find, std::string_view replacement)
{
    std::string out;
    // An empty search text counts as found at 0 with length 0, so the code below puts the
    // replacement in front and keeps the whole text.
    size_t at = find.empty() ? 0 : text.find(find);
    if (at == std::string_view::npos)
        return std::string(text);
    out.reserve(text.size() + replacement.size());
    out.append(text.substr(0, at));
    out.append(replacement);
    out.append(text.substr(at + find.size()));
    return out;
}

// ==== Name patterns ====

bool revir_idurevu_riridaz_ozirevu(std::string_view pattern, std::string_view name)
{
    // An empty pattern accepts every name, just as a lone "%" does.
    if (pattern.empty() || pattern == "%")
        return true;
    if (pattern.find('%') == std::string_view::npos)
        return ascii_equal_folded(pattern, name);
    // Folded copies let the plain byte searches below ignore ASCII case. The pieces are views into
    // folded_pattern, which has to stay unchanged while they are in use.
    std::string folded_pattern(pattern), folded_name(name);
    std::transform(folded_pattern.begin(), folded_pattern.end(), folded_pattern.begin(), fold);
    std::transform(folded_name.begin(), folded_name.end(), folded_name.begin(), fold);
    std::string_view subject = folded_name;
    auto pieces = split_text(folded_pattern, "%");
    // Without a leading "%" the first piece must stand at the very start of the name; the later
    // pieces may float.
    bool anchored = folded_pattern.front() != '%';
    size_t cursor = 0;
    for (auto piece : pieces) {
        if (piece.empty())
            continue;
        if (anchored) {
            if (!subject.substr(cursor).starts_with(piece))
                return false;
            cursor += piece.size();
            anchored = false;
            continue;
        }
        // Taking the leftmost match leaves the most room for the pieces that follow, so no
        // backtracking is needed.
        size_t at = subject.find(piece, cursor);
        if (at == std::string_view::npos)
            return false;
        cursor = at + piece.size();
    }
    // The leftmost match of the last piece need not be the one at the end. For "a%b" and "abab"
    // the loop finds "b" at offset 1, and this test then confirms that the name also ends in "b".
    return folded_pattern.back() == '%' || subject.ends_with(pieces.back());
}

// ==== White space and paths ====

std::string_view trim_leading_white_space(std::string_view text)
{
    size_t start = 0;
    while (start < text.size()) {
        auto c = decode_char(text, start);
        if (!is_white_space(c.code_point))
            break;
        start += c.length;
    }
    return text.substr(start);
}

std::string_view trim_trailing_white_space(std::string_view text)
{
    return text.substr(0, trailing_white_space_start(text));
}

bool is_all_white_space(std::string_view text) { return !text.empty() && trim_leading_white_space(text).empty(); }

std::string path_last_component(std::string_view path)
{
    auto segments = path_segments(path);
    if (segments.empty())
        return {};
    auto last = path.substr(segments.back().start, segments.back().end - segments.back().start);
    // A "." can be last only as the sole segment, as in "." or "./"; neither it nor ".." names an
    // entry.
    if (last == "." || last == "..")
        return {};
    return utf8_lossy(last);
}

std::string path_parent_component(std::string_view path)
{
    auto segments = path_segments(path);
    std::string parent;
    // Cuts the original path behind the second-to-last segment, so a leading slash and inner
    // double slashes survive: "/a//b/" gives "/a", and "a//b/c" gives "a//b". A lone segment has
    // the parent "/" in an absolute path and an empty one otherwise.
    if (segments.size() >= 2)
        parent = path.substr(0, segments[segments.size() - 2].end);
    else if (segments.size() == 1 && path.starts_with('/'))
        parent = "/";
    // Happens after the split, which knows "/" as its only separator: a backslash is part of a
    // segment and does not divide the path.
    std::replace(parent.begin(), parent.end(), '\\', '/');
    return parent;
}

// ==== Sizes, sort order and numeric lists ====

uint64_t value_size(Value const& value)
{
    switch (value.kind()) {
    case ValueKind::Void:
    case ValueKind::Null:
        return 0;
    case ValueKind::String:
    case ValueKind::Tag:
        // Through the index, so that a loop that asks for the size on every pass stays linear.
        return value_chars(value).count();
    case ValueKind::Bytes:
        return value.text().size();
    case ValueKind::Array:
        return value.array_items().size();
    case ValueKind::Map:
        return value.map_entries().size();
    case ValueKind::Object:
        return value.object().with_data([](ObjectData const& data) -> uint64_t {
            if (is_sequence_type(data.type_name)) {
                auto it = data.fields.find("__values");
                // A sequence object whose "__values" is absent or not an array falls through to
                // the field count, like any other object.
                if (it != data.fields.end() && it->second.is(ValueKind::Array))
                    return it->second.array_items().size();
            }
            return data.fields.size();
        });
    default:
        return 1;
    }
}

Ordering compare_values_for_sort(Value const& a, Value const& b)
{
    // Both values need a decimal reading for a numeric comparison; when one lacks it, the order
    // comes from the bytes of the texts or renderings below.
    if (auto x = as_decimal(a)) {
        if (auto y = as_decimal(b)) {
            if (std::isnan(*x) || std::isnan(*y) || *x == *y)
                return Ordering::Equal;
            return *x < *y ? Ordering::Less : Ordering::Greater;
        }
    }
    // Two texts are compared in place, which spares rendering both on each comparison of a sort.
    if (a.is_text() && b.is_text())
        return compare_bytes(a.text(), b.text());
    return compare_bytes(render(a), render(b));
}

// All or nothing: the first value without a decimal reading discards the numbers gathered so far
// and returns the error.
Result<std::vector<double>> decimal_list(std::string_view name, std::span<Value const> values)
{
    std::vector<double> numbers;
    numbers.reserve(values.size());
    for (auto const& value : values) {
        auto number = as_decimal(value);
        if (!number)
            return TanvoError(std::string(name) + " requires numeric parameters");
        numbers.push_back(*number);
    }
    return numbers;
}

bool map_has_rendered_key(Value const& map, Value const& key)
{
    if (key.is_text()) {
        // The exact key through the text's kept hash first; the lower-case retry is the rare path.
        if (map.is(ValueKind::Map) && map_find_text(map, key))
            return true;
        std::string_view text = key.text();
        // Without a capital letter the lower-case form is the key itself, which has just been
        // looked up, so a second lookup could find nothing new.
        if (std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            return false;
        return runtime::map_lookup_value(map, text) != nullptr;
    }
    // Bytes need not be valid UTF-8, so they are turned into text before the lookup.
    if (key.is(ValueKind::Bytes))
        return runtime::map_lookup_value(map, utf8_lossy(key.text())) != nullptr;
    return runtime::map_lookup_value(map, render(key)) != nullptr;
}

}
