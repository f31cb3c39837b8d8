// Byte values: conversions, reading and search, editing, integers and checksums.
#include "runtime/text/bytes.h"

#include "eval.h"
#include "runtime/security/crypto.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace tanvo::runtime::bytes {

namespace {

// A missing argument and one that does not convert to an integer both give nullopt, so the
// callers' defaults cover the two cases alike.
std::optional<i128> integer_arg(EvaluatedArgs args, size_t index)
{
    return index < args.size() ? as_integer(args[index].value) : std::nullopt;
}

// A 1-based position as an index: below 1 counts as 1, past the end stops at the end.
size_t index_of(std::optional<i128> position, size_t length)
{
    // With length 5, position 3 gives index 2, while 6 and 9 both give 5. The result may equal the
    // length but not exceed it, so callers can subtract it from the length without wrapping.
    // Testing p below 1 first also keeps p - 1 from overflowing.
    i128 p = position.value_or(1);
    if (p < 1)
        return 0;
    return p - 1 >= static_cast<i128>(length) ? length : static_cast<size_t>(p - 1);
}

// A count no larger than `limit`; negative counts are 0, a missing one is the limit.
size_t count_of(std::optional<i128> count, size_t limit)
{
    if (!count)
        return limit;
    if (*count < 0)
        return 0;
    // The comparison is made in 128 bits before narrowing; otherwise a huge count could wrap to a
    // small size_t.
    return *count >= static_cast<i128>(limit) ? limit : static_cast<size_t>(*count);
}

bool fits_byte(Value const& value)
{
    // Callers rely on a true answer meaning that as_integer holds a value, and dereference it
    // without another test.
    auto n = as_integer(value);
    return n && *n >= 0 && *n <= 255;
}

// The answer of an operation that leaves the bytes as they are: a bytes receiver is shared as it
// is, so nothing is copied.
Value unchanged(Value const& receiver, std::string_view bytes)
{
    // `bytes` must be the whole content of the receiver, since a bytes receiver is returned
    // without looking at it. Other kinds become a new bytes value, so the answer has the bytes
    // kind either way.
    return receiver.is(ValueKind::Bytes) ? receiver : Value::bytes(std::string(bytes));
}

// memmem is linear (two-way) in glibc; an empty needle matches at once.
size_t find_in(std::string_view haystack, std::string_view needle, size_t from = 0)
{
    // Without this test the remaining length below would wrap around. A start equal to the size is
    // allowed and leaves an empty range.
    if (from > haystack.size())
        return std::string_view::npos;
    void const* at = memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    // The offset counts from the start of the haystack, not from `from`.
    return at ? static_cast<char const*>(at) - haystack.data() : std::string_view::npos;
}

// Meant to run before the result is built, so that an oversized request fails without allocating
// the memory.
Result<void> check_result_size(uint64_t bytes, std::string_view operation)
{
    if (bytes > MAX_RESULT_BYTES)
        return TanvoError(std::string("bytes ").append(operation).append(" result is too large"));
    return {};
}

// Bounds a list by its number of items and the cost of each, since a list of one-byte pieces takes
// far more room than the bytes themselves.
Result<void> check_result_elements(uint64_t count, std::string_view operation, uint64_t item_bytes = VALUE_ITEM_BYTES)
{
    if (list_result_too_large(count, item_bytes))
        return TanvoError(std::string("bytes ").append(operation).append(" result is too large"));
    return {};
}

}

// ==== Conversions ====

RawBytes::RawBytes(Value const& value)
{
    // Bytes and text are borrowed, not copied, so the value must outlive this object and stay
    // unmodified while the view is in use.
    if (value.is(ValueKind::Bytes) || value.is_text()) {
        m_view = value.text();
        return;
    }
    // Other kinds have no byte text to borrow. The converted bytes are kept in m_owned and the
    // view points into this object.
    m_owned = raw_bytes_from_value(value);
    m_view = m_owned;
}

std::string raw_bytes_from_value(Value const& value)
{
    if (value.is(ValueKind::Bytes))
        return value.text();
    if (value.is(ValueKind::Array)) {
        auto const& items = value.array_items();
        // The array is packed only if all its items fit a byte: [72, 105] gives the two bytes of
        // `Hi`, but a 300 among them sends the whole array to render. An empty array passes the
        // test and gives no bytes.
        if (std::all_of(items.begin(), items.end(), fits_byte)) {
            std::string out;
            out.reserve(items.size());
            for (auto const& item : items)
                out += static_cast<char>(*as_integer(item));
            return out;
        }
    }
    return render(value);
}

std::string raw_bytes_from_owned_value(Value&& value)
{
    // Takes the text out of the value instead of copying it, so the caller must not use the old
    // content afterwards.
    if (value.is(ValueKind::Bytes) || value.is(ValueKind::String))
        return std::move(value.text_mut());
    return raw_bytes_from_value(value);
}

// Unlike raw_bytes_from_value, this decides item by item, so one unfit item does not turn the
// whole array into rendered text. The result has exactly one byte for each array item.
std::string raw_bytes_from_runtime_value(Value const& value)
{
    if (value.is(ValueKind::Bytes) || value.is_text())
        return value.text();
    if (!value.is(ValueKind::Array))
        return render(value);
    std::string out;
    out.reserve(value.array_items().size());
    for (auto const& item : value.array_items()) {
        if (fits_byte(item)) {
            out += static_cast<char>(*as_integer(item));
            continue;
        }
        std::string text = render(item);
        // An item that is no byte gives the first byte of its rendering, or NUL if that is empty:
        // [65, "xyz"] becomes `Ax`.
        out += text.empty() ? '\0' : text[0];
    }
    return out;
}

// Counts bytes, not characters, so a text holding one two-byte UTF-8 character gives 2.
size_t byte_length_value(Value const& value)
{
    if (value.is(ValueKind::Bytes) || value.is_text())
        return value.text().size();
    return render(value).size();
}

std::string value_into_string(Value&& value)
{
    if (value.is_text())
        return std::move(value.text_mut());
    if (value.is(ValueKind::Bytes)) {
        // Bytes can hold anything but the result serves as text, so the buffer is moved over only
        // if it is valid UTF-8; otherwise a repaired copy is returned.
        if (is_valid_utf8(value.text()))
            return std::move(value.text_mut());
        return utf8_lossy(value.text());
    }
    return render(value);
}

// ==== Reading and search ====

Value bytes_get_value(Value const& receiver, EvaluatedArgs args)
{
    RawBytes bytes(receiver);
    size_t index = index_of(integer_arg(args, 0), bytes.size());
    // index_of stops at the size for a position past the end, which is how such a position, or any
    // position in empty bytes, gives null. For `ABC`, position 2 gives 66 and position 4 gives
    // null.
    if (index >= bytes.size())
        return Value::null();
    // The cast through unsigned char keeps bytes above 127 positive where char is signed.
    return Value::small_integer(static_cast<unsigned char>(bytes.view()[index]));
}

Value bytes_get_range_value(Value const& receiver, EvaluatedArgs args)
{
    RawBytes bytes(receiver);
    size_t start = index_of(integer_arg(args, 0), bytes.size());
    size_t count = count_of(integer_arg(args, 1), bytes.size() - start);
    // The count is at most the size less the start, so it can equal the full size only when the
    // range covers everything. For `hello`, start 2 and count 3 give `ell`.
    if (count == bytes.size())
        return unchanged(receiver, bytes.view());
    return Value::bytes(std::string(bytes.view().substr(start, count)));
}

Value bytes_export_bytes_value(Value const& receiver, EvaluatedArgs args)
{
    RawBytes bytes(receiver);
    // A missing count takes all the bytes and a negative one takes none.
    size_t count = count_of(integer_arg(args, 0), bytes.size());
    if (count == bytes.size())
        return unchanged(receiver, bytes.view());
    return Value::bytes(std::string(bytes.view().substr(0, count)));
}

// The arguments are the pattern, then start and count in the receiver, then start and count in the
// pattern. The answer is a 1-based position in the whole receiver, with 0 for not found.
Value bytes_find_value(Value const& receiver, EvaluatedArgs args)
{
    if (args.empty())
        return Value::small_integer(0);
    RawBytes bytes(receiver);
    RawBytes pattern(args[0].value);
    i128 start = std::max<i128>(integer_arg(args, 1).value_or(1), 1);
    size_t from = index_of(start, bytes.size());
    std::string_view range = bytes.view().substr(from, count_of(integer_arg(args, 2), bytes.size() - from));
    size_t pattern_from = index_of(integer_arg(args, 3), pattern.size());
    std::string_view part
        = pattern.view().substr(pattern_from, count_of(integer_arg(args, 4), pattern.size() - pattern_from));
    // An empty part is found where the search starts, even past the end.
    if (part.empty())
        return Value::small_integer(start);
    if (range.size() < part.size())
        return Value::small_integer(0);
    size_t at = find_in(range, part);
    // `at` is relative to the range, so adding the 1-based start gives the position in the
    // receiver. Searching `banana` for `an` from 3 looks in `nana`, finds offset 1 and answers 4.
    // A start past the end has left an empty range and returned already.
    return Value::small_integer(at == std::string_view::npos ? 0 : start + static_cast<i128>(at));
}

Value bytes_contains_value(Value const& receiver, EvaluatedArgs args)
{
    // Inherits the edge cases of the search: no argument gives false, an empty pattern gives true.
    // The prefix and suffix tests answer true without an argument.
    return Value::boolean(bytes_find_value(receiver, args).small_integer() > 0);
}

Value bytes_prefix_value(Value const& receiver, EvaluatedArgs args)
{
    if (args.empty())
        return Value::boolean(true);
    RawBytes bytes(receiver);
    RawBytes prefix(args[0].value);
    return Value::boolean(bytes.view().starts_with(prefix.view()));
}

Value bytes_suffix_value(Value const& receiver, EvaluatedArgs args)
{
    if (args.empty())
        return Value::boolean(true);
    RawBytes bytes(receiver);
    RawBytes suffix(args[0].value);
    return Value::boolean(bytes.view().ends_with(suffix.view()));
}

// Without a delimiter each byte becomes its own piece, and an empty receiver gives an empty list.
// With one, pieces are cut between matches and the delimiter itself is dropped.
Result<Value> bytes_split_value(Value const& receiver, EvaluatedArgs args)
{
    RawBytes bytes(receiver);
    std::string_view text = bytes.view();
    ValueList pieces;
    if (args.empty() || byte_length_value(args[0].value) == 0) {
        TRY(check_result_elements(text.size(), "split", TEXT_ITEM_BYTES));
        pieces.reserve(text.size());
        for (char byte : text)
            pieces.push_back(Value::bytes(std::string(1, byte)));
        return Value::array(std::move(pieces));
    }
    RawBytes delimiter(args[0].value);
    size_t start = 0;
    for (size_t at; (at = find_in(text, delimiter.view(), start)) != std::string_view::npos;) {
        // Neighbouring delimiters leave an empty piece between them: `a,,b` split at `,` gives
        // `a`, an empty piece and `b`.
        pieces.push_back(Value::bytes(std::string(text.substr(start, at - start))));
        start = at + delimiter.size();
        // The number of pieces is not known beforehand, so the limit is tested as the list grows.
        TRY(check_result_elements(pieces.size(), "split", TEXT_ITEM_BYTES));
    }
    // The rest is added even when empty, so `a,` gives two pieces and a receiver without a match
    // gives one.
    pieces.push_back(Value::bytes(std::string(text.substr(start))));
    return Value::array(std::move(pieces));
}

Result<Value> bytes_each_byte_value(Value const& receiver)
{
    RawBytes bytes(receiver);
    // The number of items equals the number of bytes, so the limit can be tested before the list
    // is reserved.
    TRY(check_result_elements(bytes.size(), "eachbyte"));
    ValueList items;
    items.reserve(bytes.size());
    for (unsigned char byte : bytes.view())
        items.push_back(Value::small_integer(byte));
    return Value::array(std::move(items));
}

// ==== Editing ====

Result<Value> bytes_set_size_value(Value const& receiver, EvaluatedArgs args)
{
    RawBytes bytes(receiver);
    i128 size = std::max<i128>(integer_arg(args, 0).value_or(0), 0);
    if (size == static_cast<i128>(bytes.size()))
        return unchanged(receiver, bytes.view());
    // The size is a 128-bit number here. Replacing an oversized one by the limit plus one keeps
    // the narrowing from wrapping it into a value that would pass.
    TRY(check_result_size(size > MAX_RESULT_BYTES ? MAX_RESULT_BYTES + 1 : static_cast<uint64_t>(size), "setsize"));
    std::string out;
    out.reserve(static_cast<size_t>(size));
    // substr stops at the end of the bytes, so this step shortens and the resize below lengthens
    // with NULs: `abc` at size 2 gives `ab`, at size 5 it gains two NULs.
    out.append(bytes.view().substr(0, static_cast<size_t>(size)));
    out.resize(static_cast<size_t>(size), '\0');
    return Value::bytes(std::move(out));
}

// The arguments are the source, the position in the receiver, then start and count in the source.
// The part is written over existing bytes, not inserted between them.
Value bytes_set_range_value(Value const& receiver, EvaluatedArgs args)
{
    RawBytes bytes(receiver);
    if (args.empty())
        return unchanged(receiver, bytes.view());
    RawBytes source(args[0].value);
    size_t at = index_of(integer_arg(args, 1), bytes.size());
    size_t source_from = index_of(integer_arg(args, 2), source.size());
    std::string_view part
        = source.view().substr(source_from, count_of(integer_arg(args, 3), source.size() - source_from));
    // A part that runs past the end lengthens the result. Writing `XYZ` into `hello` at 4
    // overwrites the last 2 bytes and gives `helXYZ`.
    size_t overwritten = std::min(part.size(), bytes.size() - at);
    std::string out;
    out.reserve(bytes.size() - overwritten + part.size());
    out.append(bytes.view().substr(0, at));
    out.append(part);
    out.append(bytes.view().substr(at + overwritten));
    return Value::bytes(std::move(out));
}

Result<Value> bytes_pad_value(Value const& receiver, EvaluatedArgs args, Edge edge)
{
    RawBytes bytes(receiver);
    auto target = integer_arg(args, 0);
    // Padding does not shorten: a target at or below the current size, or one that is no integer,
    // leaves the bytes as they are.
    if (!target || *target <= static_cast<i128>(bytes.size()))
        return unchanged(receiver, bytes.view());
    TRY(check_result_size(*target > MAX_RESULT_BYTES ? MAX_RESULT_BYTES + 1 : static_cast<uint64_t>(*target), "pad"));
    // Kept outside the `if` because `fill` may view into it until the end of the method.
    std::optional<RawBytes> given;
    if (args.size() > 1)
        given.emplace(args[1].value);
    // A missing or empty fill becomes one space; an empty one would add nothing and the loop below
    // would not end.
    std::string_view fill = given && given->size() ? given->view() : " ";
    size_t missing = static_cast<size_t>(*target) - bytes.size();
    std::string out;
    out.reserve(static_cast<size_t>(*target));
    if (edge == Edge::Trailing)
        out.append(bytes.view());
    if (fill.size() == 1)
        out.append(missing, fill[0]);
    // A longer fill starts from its first byte and is cut at the end: 5 missing bytes filled with
    // `ab` give `ababa`, on either edge.
    for (size_t left = fill.size() == 1 ? 0 : missing; left > 0;) {
        size_t take = std::min(left, fill.size());
        out.append(fill.substr(0, take));
        left -= take;
    }
    if (edge == Edge::Leading)
        out.append(bytes.view());
    return Value::bytes(std::move(out));
}

Result<Value> bytes_replace_value(Value const& receiver, EvaluatedArgs args)
{
    RawBytes bytes(receiver);
    if (args.empty() || byte_length_value(args[0].value) == 0)
        return unchanged(receiver, bytes.view());
    RawBytes pattern(args[0].value);
    // Without a second argument the replacement is empty, so matches are deleted.
    std::string replacement = args.size() > 1 ? raw_bytes_from_value(args[1].value) : std::string();
    std::string_view text = bytes.view();
    std::string out;
    size_t start = 0;
    for (size_t at; (at = find_in(text, pattern.view(), start)) != std::string_view::npos;) {
        // Tested before the two appends, so the output does not pass the limit even when a short
        // pattern has a long replacement.
        TRY(check_result_size(uint64_t(out.size()) + (at - start) + replacement.size(), "replace"));
        out.append(text.substr(start, at - start));
        out.append(replacement);
        // The search goes on behind the match in the source and does not see the replacement: in
        // `aaa`, replacing `aa` by `a` gives `aa`.
        start = at + pattern.size();
    }
    if (start == 0)
        return unchanged(receiver, text);
    TRY(check_result_size(uint64_t(out.size()) + (text.size() - start), "replace"));
    out.append(text.substr(start));
    return Value::bytes(std::move(out));
}

Value bytes_remove_value(Value const& receiver, EvaluatedArgs args)
{
    // Without arguments everything is removed, whereas a position alone removes a single byte.
    if (args.empty())
        return Value::bytes(std::string());
    RawBytes bytes(receiver);
    size_t start = index_of(integer_arg(args, 0), bytes.size());
    // The default of 1 is put in before count_of, which would otherwise take a missing count as
    // the whole rest. For `hello`, position 2 and count 3 give `ho`.
    size_t count = count_of(integer_arg(args, 1).value_or(1), bytes.size() - start);
    if (count == 0)
        return unchanged(receiver, bytes.view());
    std::string out;
    out.reserve(bytes.size() - count);
    out.append(bytes.view().substr(0, start));
    out.append(bytes.view().substr(start + count));
    return Value::bytes(std::move(out));
}

// Takes the pattern off one edge as often as it occurs there: removing a leading `xy` from `xyxyz`
// gives `z`. Only the view shrinks, so bytes are copied once at most, at the end.
Value bytes_remove_edge_value(Value const& receiver, EvaluatedArgs args, Edge edge)
{
    RawBytes bytes(receiver);
    std::string_view text = bytes.view();
    if (args.empty())
        return unchanged(receiver, text);
    RawBytes pattern(args[0].value);
    // Any text starts and ends with an empty pattern, so the loops below would not finish without
    // this return.
    if (pattern.size() == 0)
        return unchanged(receiver, text);
    if (edge == Edge::Leading) {
        while (text.starts_with(pattern.view()))
            text.remove_prefix(pattern.size());
    } else {
        while (text.ends_with(pattern.view()))
            text.remove_suffix(pattern.size());
    }
    if (text.size() == bytes.size())
        return unchanged(receiver, text);
    return Value::bytes(std::string(text));
}

Result<Value> bytes_append_value(Value const& receiver, EvaluatedArgs args)
{
    RawBytes bytes(receiver);
    if (args.empty())
        return unchanged(receiver, bytes.view());
    std::string out(bytes.view());
    for (auto const& arg : args) {
        RawBytes more(arg.value);
        // Tested for each argument against the size reached so far, so the sum of many small
        // pieces is bounded too.
        TRY(check_result_size(uint64_t(out.size()) + more.size(), "append"));
        out.append(more.view());
    }
    return Value::bytes(std::move(out));
}

Value bytes_trim_value(Value const& receiver)
{
    RawBytes bytes(receiver);
    // Vertical tab and NUL are not in this set and stay at the edges.
    constexpr std::string_view SPACE = "\t\n\f\r ";
    std::string_view text = bytes.view();
    size_t first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos)
        return Value::bytes(std::string());
    // A byte outside the set is known to exist at this point, so find_last_not_of cannot return
    // npos.
    text = text.substr(first, text.find_last_not_of(SPACE) - first + 1);
    if (text.size() == bytes.size())
        return unchanged(receiver, text);
    return Value::bytes(std::string(text));
}

Value bytes_swap_value(Value const& receiver)
{
    std::string out = raw_bytes_from_value(receiver);
    // Swaps neighbours in pairs; with an odd length the last byte keeps its place, so `abcde`
    // becomes `badce`.
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        std::swap(out[i], out[i + 1]);
    return Value::bytes(std::move(out));
}

// ==== Integers and checksums ====

Value bytes_export_integer_value(Value const& receiver, unsigned width, Signedness signedness)
{
    RawBytes bytes(receiver);
    width = std::clamp(width, 1u, 8u);
    uint64_t number = 0;
    size_t given = std::min<size_t>(width, bytes.size());
    // The first byte is the most significant. When fewer bytes than the width are given, the low
    // end stays zero: 01 02 read with width 4 gives 0x01020000, not 0x0102.
    for (size_t i = 0; i < given; ++i)
        number |= uint64_t(static_cast<unsigned char>(bytes.view()[i])) << (8 * (width - 1 - i));
    if (signedness == Signedness::Unsigned)
        return Value::small_integer(number);
    // Shift the top bit of the field into the sign bit, then back with sign extension.
    unsigned spare = 64 - 8 * width;
    // For width 1 and byte 0xFE, spare is 56 and the result is -2. The clamp on the width keeps
    // spare between 0 and 56, within the range a 64-bit shift allows.
    return Value::small_integer(static_cast<int64_t>(number << spare) >> spare);
}

// Appends the number to the receiver with its most significant byte first; the receiver's own
// bytes come before it unchanged.
Value bytes_import_integer_value(Value const& receiver, EvaluatedArgs args, unsigned width)
{
    RawBytes bytes(receiver);
    width = std::clamp(width, 1u, 16u);
    i128 number = 0;
    if (!args.empty()) {
        // A missing argument, one that is no integer or one beyond 128 bits is written as zero, so
        // the result still grows by the full width.
        if (auto big = as_bigint(args[0].value); big && big->fits_i128())
            number = big->to_i128();
    }
    // The unsigned form keeps the two's complement bits: -1 with width 2 gives FF FF. Higher bits
    // that do not fit are dropped, so 300 with width 1 gives 2C.
    auto bits = static_cast<u128>(number);
    std::string out;
    out.reserve(bytes.size() + width);
    out.append(bytes.view());
    for (unsigned i = width; i-- > 0;)
        out += static_cast<char>(static_cast<uint8_t>(bits >> (8 * i)));
    return Value::bytes(std::move(out));
}

uint32_t crc32(std::string_view bytes)
{
    // crc32_z takes a size_t length, so long input needs no splitting as it would with crc32.
    // Starting from 0 begins a new checksum, and empty input gives 0.
    return static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<Bytef const*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

Value bytes_crc_value(Value const& receiver)
{
    RawBytes bytes(receiver);
    return Value::small_integer(crc32(bytes.view()));
}

// The 64-bit FNV-1a hash: the byte is mixed in before the multiplication, and the product wraps
// modulo 2^64 by design. Empty input returns the starting value. The order and both constants must
// stay for hashes to remain equal.
uint64_t fnv1a_hash(std::string_view bytes)
{
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

Value hash_value(Value const& value)
{
    if (value.is_text())
        return Value::small_integer(fnv1a_hash(value.text()));
    // Other kinds are hashed by their rendering, so a value has the same hash as a text that
    // equals its rendered form.
    return Value::small_integer(fnv1a_hash(render(value)));
}

Result<Value> digest_member_value(Value const& receiver, EvaluatedArgs args)
{
    std::string name = "SHA256";
    // A `digest` or `algorithm` argument wins wherever it stands; otherwise the first unnamed
    // argument names the algorithm. Arguments with other names are passed over, and if nothing is
    // left the name stays SHA256.
    auto keyword = std::find_if(args.begin(), args.end(),
        [](EvaluatedArg const& arg) { return arg.name == "digest" || arg.name == "algorithm"; });
    if (keyword == args.end())
        keyword = std::find_if(args.begin(), args.end(), [](EvaluatedArg const& arg) { return !arg.name; });
    if (keyword != args.end())
        name = render(keyword->value);
    RawBytes bytes(receiver);
    // An error from the digest lookup is handed on to the caller; on success the answer is the raw
    // digest as bytes.
    return Value::bytes(TRY(crypto::digest_bytes_for_name(name, bytes.view())));
}

}
