// The textual encodings of bytes: URL, quoted-printable, hexadecimal, Base64, text from bytes,
// and the charset guesses.
#include "runtime/text/bytes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace tanvo::runtime::bytes {

namespace {

constexpr char UPPER_DIGITS[] = "0123456789ABCDEF";
constexpr char LOWER_DIGITS[] = "0123456789abcdef";

// -1 for anything but 0-9, a-f and A-F.
int hex_value(char32_t c)
{
    if (c >= '0' && c <= '9')
        return int(c - '0');
    if (c >= 'a' && c <= 'f')
        return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return int(c - 'A' + 10);
    return -1;
}

// The byte that text[i + 1] and text[i + 2] spell, or -1 when they are not a hex pair.
int hex_pair_at(std::string_view text, size_t i)
{
    // Reads two bytes past i without a bounds test, so `i + 2 < text.size()` must hold; both
    // decoders test it before they call.
    int high = hex_value(static_cast<unsigned char>(text[i + 1]));
    int low = hex_value(static_cast<unsigned char>(text[i + 2]));
    // A pair gives 0 to 255, so -1 cannot be mistaken for a byte: "4A" is 4 * 16 + 10 = 74, "4G"
    // is -1.
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

bool is_url_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

bool is_ascii(std::string_view bytes)
{
    // Where char is signed, bytes from 0x80 up are negative and would pass without the cast. Empty
    // input counts as ASCII.
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One character of well-formed UTF-8 and its length; the caller guarantees well-formedness.
std::pair<char32_t, size_t> next_char(std::string_view text, size_t i)
{
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80)
        return { lead, 1 };
    size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four
    // bytes. For E2 82 AC the lead gives 2, then 2 << 6 | 0x02 = 0x82, then 0x82 << 6 | 0x2C =
    // 0x20AC.
    char32_t c = lead & (0x3F >> (length - 1));
    for (size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return { c, length };
}

// The first value and second value of a pair, or of a map with a name and a value.
std::optional<std::pair<std::string, Value const*>> pair_parts(Value const& value)
{
    if (!value.is(ValueKind::Map))
        return std::nullopt;
    auto const& entries = value.map_entries();
    // A map that has both spellings is read by first and second, as that pair is tried first. One
    // key of a pair without the other is no match.
    for (auto [first, second] : { std::pair { "first", "second" }, std::pair { "name", "value" } }) {
        auto key = entries.find(first);
        auto item = entries.find(second);
        // The name is rendered into a string of its own, but the value is a pointer into the map,
        // so the result must not outlive the argument.
        if (key != entries.end() && item != entries.end())
            return std::pair { render(key->second), &item->second };
    }
    return std::nullopt;
}

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> base64_values()
{
    std::array<int8_t, 256> values {};
    // -1 marks bytes outside the alphabet. "=" is among them, so decode_base64 rejects padding in
    // the middle of the text without a separate test.
    values.fill(-1);
    for (size_t i = 0; i < BASE64_ALPHABET.size(); ++i)
        values[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<int8_t>(i);
    return values;
}

// Two output characters for each 12 bits, so a group of three bytes takes two lookups.
constexpr std::array<std::array<char, 2>, 4096> base64_pairs()
{
    std::array<std::array<char, 2>, 4096> pairs {};
    for (size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = { BASE64_ALPHABET[i >> 6], BASE64_ALPHABET[i & 0x3F] };
    return pairs;
}

std::string byte_shown(unsigned char byte)
{
    if (byte >= 0x20 && byte < 0x7F)
        return fmt::format("`{}`", static_cast<char>(byte));
    return fmt::format("0x{:02X}", byte);
}

}

// ==== URL ====

std::string encode_url_bytes(std::string_view bytes, UrlMode mode)
{
    char const* digits = mode == UrlMode::Lenient ? UPPER_DIGITS : LOWER_DIGITS;
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (is_url_unreserved(c)) {
            out += static_cast<char>(c);
            continue;
        }
        // A space becomes %20 and not "+"; decode_url reads both. The byte 0xE9 gives %E9 in
        // Lenient mode and %e9 in Strict.
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

static std::string encode_url_of(Value const* value, UrlMode mode)
{
    if (!value)
        return {};
    if (value->is(ValueKind::Bytes) || value->is_text())
        return encode_url_bytes(value->text(), mode);
    return encode_url_bytes(render(*value), mode);
}

std::string encode_url_value(Value const* value) { return encode_url_of(value, UrlMode::Lenient); }

std::string encode_strict_url_value(Value const* value) { return encode_url_of(value, UrlMode::Strict); }

std::string decode_url(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The bound leaves room for two digits: "%41" at the end of the text still passes, "%4"
        // does not and keeps its "%".
        if (c == '%' && i + 2 < text.size()) {
            if (int byte = hex_pair_at(text, i); byte >= 0) {
                // A decoded byte is appended directly and skips the "+" rule below, so "%2B" gives
                // a plus sign and not a space.
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += c == '+' ? ' ' : c;
    }
    if (is_valid_utf8(out))
        return out;
    return utf8_lossy(out);
}

std::string encode_query_item(Value const& element, size_t position)
{
    // At position 2 the string "a b" gives 2=a%20b, while a pair of a and b gives a=b and leaves
    // the position unused.
    if (auto pair = pair_parts(element))
        return encode_url_bytes(pair->first, UrlMode::Lenient) + "=" + encode_url_value(pair->second);
    return fmt::format("{}={}", position, encode_url_value(&element));
}

// ==== Quoted-printable ====

std::string encode_quoted_printable(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        // "=" has to be escaped, as =3D, or the decoder would read it as the start of an escape.
        // Line ends pass through and no line breaks are added.
        if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E && c != '=')) {
            out += static_cast<char>(c);
            continue;
        }
        out += '=';
        out += UPPER_DIGITS[c >> 4];
        out += UPPER_DIGITS[c & 0xF];
    }
    return out;
}

std::string decode_quoted_printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '=') {
            out += c;
            continue;
        }
        // Needs just one following byte, so it stands before the test for two: "=" and a line feed
        // at the very end still vanish.
        if (i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;  // a soft line break
            continue;
        }
        if (i + 2 < text.size()) {
            if (text[i + 1] == '\r' && text[i + 2] == '\n') {
                i += 2;
                continue;
            }
            // Digits of either case are accepted. A "=" that starts neither a line break nor a hex
            // pair falls through and stays in the output, so malformed input is no error.
            if (int byte = hex_pair_at(text, i); byte >= 0) {
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    return out;
}

Value bytes_encode_qp_value(Value const& receiver)
{
    RawBytes bytes(receiver);
    return Value::bytes(encode_quoted_printable(bytes.view()));
}

Value bytes_decode_qp_value(Value const& receiver)
{
    RawBytes bytes(receiver);
    return Value::bytes(decode_quoted_printable(bytes.view()));
}

// Decoders read characters: bytes that are not UTF-8 read as their lossy text, kept in `lossy`.
static std::string_view as_text(std::string_view bytes, std::string& lossy)
{
    if (is_valid_utf8(bytes))
        return bytes;
    // The returned view points into `bytes` or into the caller's `lossy`, so both must outlive it.
    lossy = utf8_lossy(bytes);
    return lossy;
}

// ==== Hexadecimal ====

Result<Value> decode_hex_bytes(Value const& receiver)
{
    RawBytes bytes(receiver);
    std::string lossy;
    std::string_view text = as_text(bytes.view(), lossy);
    // The digits are characters, not bytes: a stray non-ASCII character counts as one.
    size_t digits = 0;
    for (size_t i = 0; i < text.size();) {
        auto [c, length] = next_char(text, i);
        digits += !is_white_space(c);
        i += length;
    }
    // Tested before any digit is judged, so the loop below cannot end with half a byte pending,
    // and "4g1" reports the odd count and not the g.
    if (digits % 2 != 0)
        return TanvoError("hex decode requires an even number of digits");
    std::string out;
    out.reserve(digits / 2);
    int high = -1;
    size_t high_at = 0, high_length = 0;
    for (size_t i = 0; i < text.size();) {
        auto [c, length] = next_char(text, i);
        if (!is_white_space(c)) {
            // A high_length of zero means that no upper digit is waiting. White space leaves this
            // state alone, so "4 1" still gives 0x41.
            if (high_length == 0) {
                high = hex_value(c);
                high_at = i;
                high_length = length;
            } else {
                int low = hex_value(c);
                // The upper digit is judged only now, but before the lower one, so the error names
                // the first bad character in the text, at its full UTF-8 length.
                if (high < 0)
                    return TanvoError(fmt::format("invalid hex digit `{}`", text.substr(high_at, high_length)));
                if (low < 0)
                    return TanvoError(fmt::format("invalid hex digit `{}`", text.substr(i, length)));
                out += static_cast<char>(high * 16 + low);
                high_length = 0;
            }
        }
        i += length;
    }
    return Value::bytes(std::move(out));
}

// ==== Base64 ====

void encode_base64_to(char* to, std::string_view bytes)
{
    auto const* in = reinterpret_cast<unsigned char const*>(bytes.data());
    size_t i = 0;
    static constexpr auto PAIRS = base64_pairs();
    // Two groups from one eight-byte load while eight bytes remain.
    for (; i + 8 <= bytes.size(); i += 6, to += 8) {
        // Each pass reads eight bytes but encodes six, hence the bound of eight and the step of
        // six; the other two are read again later. At most seven bytes are left for the code
        // below.
        uint64_t word;
        std::memcpy(&word, in + i, 8);
        // The first input byte must sit in the top bits, because the shifts below take 12 bits at
        // a time from there. The low 16 bits hold the two bytes not yet encoded.
        if constexpr (std::endian::native == std::endian::little)
            word = __builtin_bswap64(word);
        std::memcpy(to, PAIRS[word >> 52].data(), 2);
        std::memcpy(to + 2, PAIRS[(word >> 40) & 0xFFF].data(), 2);
        std::memcpy(to + 4, PAIRS[(word >> 28) & 0xFFF].data(), 2);
        std::memcpy(to + 6, PAIRS[(word >> 16) & 0xFFF].data(), 2);
    }
    for (; i + 3 <= bytes.size(); i += 3, to += 4) {
        // The bytes of "Man" make 0x4D616E, whose halves 0x4D6 and 0x16E look up "TW" and "Fu".
        uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(to, PAIRS[group >> 12].data(), 2);
        std::memcpy(to + 2, PAIRS[group & 0xFFF].data(), 2);
    }
    if (size_t rest = bytes.size() - i) {
        // One leftover byte fills two characters and two bytes fill three, with zero bits below:
        // "M" gives "TQ==" and "Ma" gives "TWE=".
        uint32_t group = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        to[0] = BASE64_ALPHABET[group >> 18];
        to[1] = BASE64_ALPHABET[(group >> 12) & 0x3F];
        to[2] = rest == 2 ? BASE64_ALPHABET[(group >> 6) & 0x3F] : '=';
        to[3] = '=';
    }
}

std::string encode_base64(std::string_view bytes)
{
    std::string out(base64_length(bytes.size()), '\0');
    encode_base64_to(out.data(), bytes);
    return out;
}

Result<std::string> decode_base64(std::string_view text)
{
    static constexpr auto VALUES = base64_values();
    if (text.size() % 4 != 0)
        return TanvoError(fmt::format("invalid length {}", text.size()));
    size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    size_t const data_end = text.size() - padding;
    uint32_t group = 0;
    for (size_t i = 0; i < data_end; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        int8_t v = VALUES[c];
        if (v < 0)
            return TanvoError(fmt::format("invalid symbol {} at offset {}", byte_shown(c), i));
        // Each symbol adds six bits, so the fourth completes 24, which the casts below cut into
        // three bytes by keeping the low eight bits.
        group = group << 6 | uint32_t(v);
        if (i % 4 == 3) {
            out += static_cast<char>(group >> 16);
            out += static_cast<char>(group >> 8);
            out += static_cast<char>(group);
            group = 0;
        }
    }
    // The padded last group carries 18 or 12 bits, that is two bytes or one.
    if (padding == 1) {
        // The spare low bits are shifted out: "TWE=" leaves 0x13584 in `group`, which gives 0x4D
        // and 0x61. In the same way "TQ==" leaves 0x4D0 and gives 0x4D.
        out += static_cast<char>(group >> 10);
        out += static_cast<char>(group >> 2);
    } else if (padding == 2) {
        out += static_cast<char>(group >> 4);
    }
    return out;
}

Value bytes_encode_base64_value(Value const& receiver)
{
    RawBytes bytes(receiver);
    return Value::bytes(encode_base64(bytes.view()));
}

Result<Value> bytes_decode_base64_value(Value const& receiver)
{
    RawBytes bytes(receiver);
    std::string lossy;
    std::string_view text = as_text(bytes.view(), lossy);
    // decode_base64 takes no white space, so a closing newline has to go before its length test.
    // The offsets in its errors count from the trimmed text.
    auto decoded = decode_base64(trim_white_space(text));
    if (decoded.is_error())
        return TanvoError("base64 decode failed: " + std::string(decoded.error().message()));
    return Value::bytes(decoded.release_value());
}

// ==== Text and bytes ====

Value bytes_encode_runtime_value(Value const& value)
{
    if (value.is(ValueKind::Bytes))
        return value;
    if (value.is_text())
        return Value::bytes(value.text());
    // An array is encoded as its rendering here, unlike in the operations that read through
    // RawBytes, where an array of byte integers stands for those bytes.
    return Value::bytes(render(value));
}

Result<Value> bytes_decode_value(Value const& value)
{
    if (value.is(ValueKind::Bytes))
        return Value::string(is_valid_utf8(value.text()) ? value.text() : utf8_lossy(value.text()));
    if (!value.is(ValueKind::Array))
        return TanvoError(
            fmt::format("bytes_decode requires bytes or an array of bytes, got {}", value.type_name()));
    std::string bytes;
    bytes.reserve(value.array_items().size());
    for (auto const& item : value.array_items()) {
        auto n = as_integer(item);
        if (!n)
            return TanvoError("bytes_decode entries must be integers");
        // The range test has to come before the cast to char, which would turn 256 into 0 without
        // an error.
        if (*n < 0 || *n > 255)
            return TanvoError(fmt::format("bytes_decode entry {} is outside byte range 0..255", i128_text(*n)));
        bytes += static_cast<char>(*n);
    }
    return Value::string(utf8_lossy(bytes));
}

// ==== Charsets ====

Value bytes_best_charset_value(Value const& receiver, EvaluatedArgs args)
{
    std::string requested = args.empty() ? std::string() : render(args[0].value);
    if (requested.empty())
        requested = "UTF-8";
    RawBytes bytes(receiver);
    auto lowered = requested;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
        [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    // ASCII bytes get back whatever name was asked for, in the caller's spelling and without a
    // check that it names a charset. Other bytes get UTF-8.
    if (lowered == "utf-8" || is_ascii(bytes.view()))
        return Value::string(std::move(requested));
    return Value::string("UTF-8");
}

Value bytes_detect_charset_value(Value const& receiver)
{
    auto candidate = [](std::string_view name, int confidence) {
        return Value::array({ Value::string(name), Value::string(""), Value::small_integer(confidence) });
    };
    RawBytes bytes(receiver);
    // ASCII is valid UTF-8 as well, so it must be tested first, or the narrower name would not be
    // offered. The confidences are fixed numbers, not measured from the bytes.
    if (is_ascii(bytes.view()))
        return Value::array({ candidate("US-ASCII", 100), candidate("UTF-8", 90) });
    if (is_valid_utf8(bytes.view()))
        return Value::array({ candidate("UTF-8", 90) });
    return Value::array({ candidate("ISO-8859-1", 10) });
}

}
