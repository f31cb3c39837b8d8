// Case mapping, normalisation and character properties over ICU.
#include "runtime/text/text.h"

#include <climits>
#include <string>

#include "icu_regex_wrapper.h"
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

namespace tanvo::text {

namespace {

// Changes case, normalises and classifies characters, with plain arithmetic for ASCII and ICU for
// the rest. Whole strings go through append_mapped in one call, while capitalize, titlecase_string
// and transform_char_at decode characters and map them singly through append_char_case. Malformed
// UTF-8 met by those three is copied byte for byte. A failure inside ICU's mapping or normalising
// is not reported: the caller gets the text unchanged.
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 0x20) : c; }
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 0x20) : c; }

using Utf8Mapping = void (*)(char const*, uint32_t, icu::StringPiece, icu::ByteSink&, icu::Edits*, UErrorCode&);

// Appends the mapping of `text`; the root locale ("") keeps the mappings language-neutral.
// ICU measures in 32 bits, so a longer text, or a failure, is appended unchanged.
void append_mapped(std::string& out, std::string_view text, Utf8Mapping mapping)
{
    if (text.size() > size_t(INT32_MAX)) {
        out.append(text);
        return;
    }
    // The sink writes straight into `out`, so a mapping that fails midway may leave part of its
    // output there. Cutting back to the mark removes that part and keeps what the caller had
    // already appended.
    size_t mark = out.size();
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    mapping("", 0, icu::StringPiece(text.data(), int32_t(text.size())), sink, nullptr, status);
    if (U_FAILURE(status)) {
        out.resize(mark);
        out.append(text);
    }
}

void map_upper(char const* locale, uint32_t options, icu::StringPiece text, icu::ByteSink& sink, icu::Edits* edits,
    UErrorCode& status)
{
    icu::CaseMap::utf8ToUpper(locale, options, text, sink, edits, status);
}

void map_lower(char const* locale, uint32_t options, icu::StringPiece text, icu::ByteSink& sink, icu::Edits* edits,
    UErrorCode& status)
{
    icu::CaseMap::utf8ToLower(locale, options, text, sink, edits, status);
}

using NormalizerInstance = icu::Normalizer2 const* (*)(UErrorCode&);

std::string normalized(std::string_view text, NormalizerInstance instance)
{
    // ASCII text is already in both NFC and NFD, so it needs no normaliser. A text too long for
    // ICU's 32-bit length also comes back as a plain copy.
    if (is_ascii(text) || text.size() > size_t(INT32_MAX))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns the instance it returns, so it must not be deleted here.
    auto const* normalizer = instance(status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), int32_t(text.size())), sink, nullptr, status);
    // A failure may leave `out` partly filled, so the original is copied instead.
    return U_FAILURE(status) ? std::string(text) : out;
}

void append_char_bytes_case(std::string& out, std::string_view bytes, char32_t code_point, CaseChange change)
{
    // append_char_case would write the three bytes of U+FFFD in place of the original ones. A
    // genuine U+FFFD in the text also takes this branch, with the same result since it has no
    // case.
    if (code_point == 0xFFFD)
        out.append(bytes);  // a malformed stretch stays as it was
    else
        append_char_case(out, code_point, change);
}

}

std::string to_upper(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    if (is_ascii(text)) {
        for (char c : text)
            out += ascii_upper(c);
        return out;
    }
    // The mapping can change the length or the number of characters: "ß" becomes "SS". Character
    // positions in the input may therefore not hold in the result.
    append_mapped(out, text, map_upper);
    return out;
}

std::string to_lower(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    if (is_ascii(text)) {
        for (char c : text)
            out += ascii_lower(c);
        return out;
    }
    append_mapped(out, text, map_lower);
    return out;
}

void append_char_case(std::string& out, char32_t code_point, CaseChange change)
{
    if (code_point < 0x80) {
        char c = char(code_point);
        out += change == CaseChange::Upper ? ascii_upper(c) : ascii_lower(c);
        return;
    }
    // The character is mapped with no neighbours, so rules that depend on context do not apply. A
    // capital sigma ending a word becomes 'ς' in to_lower but 'σ' here.
    std::string bytes;
    append_utf8(bytes, code_point);
    append_mapped(out, bytes, change == CaseChange::Upper ? map_upper : map_lower);
}

// NFC composes and NFD decomposes: "e" followed by U+0301 becomes U+00E9 under the first, and
// U+00E9 splits into that pair under the second.
std::string normalize_nfc(std::string_view text) { return normalized(text, icu::Normalizer2::getNFCInstance); }
std::string normalize_nfd(std::string_view text) { return normalized(text, icu::Normalizer2::getNFDInstance); }

std::string capitalize(std::string_view text)
{
    std::string out;
    // decode_char needs an offset before the end, so empty text must leave first.
    if (text.empty())
        return out;
    out.reserve(text.size() + 2);
    auto first = decode_char(text, 0);
    append_char_bytes_case(out, text.substr(0, first.length), first.code_point, CaseChange::Upper);
    // The rest is copied without lowering it: "hELLO" becomes "HELLO".
    out.append(text.substr(first.length));
    return out;
}

bool is_word_char(char32_t c)
{
    // The underscore is not a word character, so titlecase_string starts a new word after it.
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC))
        return true;
    auto category = u_charType(UChar32(c));
    // Numbers that are not alphabetic count as well, such as '²', which is U_OTHER_NUMBER.
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string titlecase_string(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool word_start = true;
    for (size_t i = 0; i < text.size();) {
        auto c = decode_char(text, i);
        auto bytes = text.substr(i, c.length);
        i += c.length;
        if (!is_word_char(c.code_point)) {
            out.append(bytes);
            word_start = true;
            continue;
        }
        // Any word character uses up the word start, a digit included: "o'neil 3rd" becomes
        // "O'Neil 3rd", as the apostrophe opens a new word but the '3' takes the capital's place
        // before "rd".
        append_char_case(out, c.code_point, word_start ? CaseChange::Upper : CaseChange::Lower);
        word_start = false;
    }
    return out;
}

std::string transform_char_at(Chars const& chars, EvaluatedArgs args, CaseChange change)
{
    auto text = chars.text();
    // Positions count from 1, and a missing argument or one without an integer value means the
    // first character.
    i128 position = args.empty() ? 1 : as_integer(args[0].value).value_or(1);
    // A text has no more characters than bytes, so a larger position is past the end.
    if (position <= 0 || position > i128(text.size()))
        return std::string(text);
    size_t offset = chars.byte_offset(size_t(position - 1));
    // Multi-byte text can pass the byte test and still be too short: "é" has two bytes but one
    // character, so position 2 gets the offset 2, its size, and the text is returned unchanged.
    if (offset >= text.size())
        return std::string(text);
    auto c = decode_char(text, offset);
    std::string out;
    out.reserve(text.size() + 2);
    out.append(text.substr(0, offset));
    append_char_bytes_case(out, text.substr(offset, c.length), c.code_point, change);
    out.append(text.substr(offset + c.length));
    return out;
}

// ==== Character properties ====

Value string_icu_predicate_value(Chars const& chars, EvaluatedArgs args, uint32_t predicate)
{
    auto c = string_char_at_arg(chars, args, 0, 1);
    // Where there is no character the predicate is not asked and the answer is false.
    return Value::boolean(c && rorar_icu_char_predicate(int32_t(*c), predicate) != 0);
}

std::optional<Value> icu_char_name_value(char32_t code_point)
{
    constexpr int32_t capacity = 256;
    char buffer[capacity];
    int32_t length = rorar_icu_char_name(int32_t(code_point), buffer, capacity);
    if (length < 0)
        return std::nullopt;
    // The length is capped at the capacity so that the view cannot reach past the buffer.
    return Value::string(utf8_lossy(std::string_view(buffer, size_t(std::min(length, capacity)))));
}

Value icu_char_type_value(int32_t category)
{
    // The order must follow ICU's general category numbers, because the category is used directly
    // as the index: 1 gives "Lu" and 9 gives "Nd".
    static constexpr std::string_view codes[] = { "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl",
        "No", "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi",
        "Pf" };
    // Anything outside the table is reported as "Cn", the entry at 0, which also keeps the index
    // in bounds.
    if (category < 1 || category >= int32_t(std::size(codes)))
        category = 0;
    return Value::string(codes[category]);
}

// Returns -1 both for a radix outside 2 to 36 and for a character that is no digit in it. Only
// ASCII digits and letters count, in either case.
int32_t digit_value(char32_t c, i128 radix)
{
    if (radix < 2 || radix > 36)
        return -1;
    int32_t value;
    if (c >= '0' && c <= '9')
        value = int32_t(c - '0');
    else if (c >= 'a' && c <= 'z')
        value = int32_t(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
        value = int32_t(c - 'A') + 10;
    else
        return -1;
    // The letters are valued without regard to the radix, so the limit is applied here: in radix
    // 16 'f' gives 15, while 'g' comes to 16 and is refused.
    return value < radix ? value : -1;
}

}
