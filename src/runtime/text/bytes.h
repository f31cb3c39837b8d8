// Byte values: conversion to raw bytes, reading and search, editing, fixed-width integers,
// checksums, and the textual encodings of bytes (URL, quoted-printable, hexadecimal, Base64).
// Every operation answers a new value and leaves its receiver alone; a receiver is read through
// raw_bytes_from_value, and integer arguments through as_integer, by call position.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tanvo::runtime::bytes {

// ==== Conversions ====

// A bytes value as it is; an array whose every element reads as an integer 0 to 255 as those
// bytes; anything else as the UTF-8 of its rendering.
std::string raw_bytes_from_value(Value const&);
// The same, but takes the storage of an unshared bytes or string value instead of copying it.
std::string raw_bytes_from_owned_value(Value&&);
// The rules for outgoing payloads: an array gives one byte per element whatever it holds.
std::string raw_bytes_from_runtime_value(Value const&);
size_t byte_length_value(Value const&);
// Strings and tags as they are, bytes decoded lossily, anything else rendered.
std::string value_into_string(Value&&);

// The raw bytes of a value, borrowed from the value when it already holds bytes or text, so that
// reading operations copy nothing. The value must outlive this view.
class RawBytes {
public:
    explicit RawBytes(Value const& value);
    RawBytes(RawBytes const&) = delete;
    RawBytes& operator=(RawBytes const&) = delete;

    std::string_view view() const { return m_view; }
    size_t size() const { return m_view.size(); }

private:
    std::string m_owned;
    std::string_view m_view;
};

// ==== Reading and search ====

Value bytes_get_value(Value const& receiver, EvaluatedArgs);
Value bytes_get_range_value(Value const& receiver, EvaluatedArgs);
Value bytes_export_bytes_value(Value const& receiver, EvaluatedArgs);
// Pattern, start, range length, pattern start, pattern length.
Value bytes_find_value(Value const& receiver, EvaluatedArgs);
Value bytes_contains_value(Value const& receiver, EvaluatedArgs);
Value bytes_prefix_value(Value const& receiver, EvaluatedArgs);
Value bytes_suffix_value(Value const& receiver, EvaluatedArgs);
// These two fail only when the array would pass the one-call memory bound.
Result<Value> bytes_split_value(Value const& receiver, EvaluatedArgs);
Result<Value> bytes_each_byte_value(Value const& receiver);

// Calls `invoke(Value byte)` once per byte, in order, and gathers what it answers; the first
// error ends the walk and drops what was gathered.
template<typename Invoke>
Result<Value> bytes_for_each_byte(Value const& receiver, Invoke&& invoke)
{
    RawBytes bytes(receiver);
    ValueList results;
    results.reserve(bytes.size());
    for (unsigned char byte : bytes.view())
        results.push_back(TRY(invoke(Value::small_integer(byte))));
    return Value::array(std::move(results));
}

// ==== Editing ====

enum class Edge : uint8_t { Leading, Trailing };

// The size, padding, replacement and append results fail once they would pass 1 GiB.
Result<Value> bytes_set_size_value(Value const& receiver, EvaluatedArgs);
// Source, position in the receiver, position in the source, count.
Value bytes_set_range_value(Value const& receiver, EvaluatedArgs);
// Target size, fill (a space by default).
Result<Value> bytes_pad_value(Value const& receiver, EvaluatedArgs, Edge);
Result<Value> bytes_replace_value(Value const& receiver, EvaluatedArgs);
// Position, count; empty bytes without arguments.
Value bytes_remove_value(Value const& receiver, EvaluatedArgs);
Value bytes_remove_edge_value(Value const& receiver, EvaluatedArgs, Edge);
Result<Value> bytes_append_value(Value const& receiver, EvaluatedArgs);
// Tab, line feed, form feed, carriage return and space; the vertical tab stays.
Value bytes_trim_value(Value const& receiver);
Value bytes_swap_value(Value const& receiver);

// ==== Integers and checksums ====

enum class Signedness : uint8_t { Unsigned, Signed };

// Big-endian from the first `width` bytes (1 to 8); missing low-order bytes read as zero.
Value bytes_export_integer_value(Value const& receiver, unsigned width, Signedness);
// Appends the low `width` bytes (1 to 16) of argument 1's signed 128-bit two's complement.
Value bytes_import_integer_value(Value const& receiver, EvaluatedArgs, unsigned width);

uint32_t crc32(std::string_view);
Value bytes_crc_value(Value const& receiver);
// 64-bit FNV-1a.
uint64_t fnv1a_hash(std::string_view);
// The FNV-1a hash of the rendered text.
Value hash_value(Value const&);
// The algorithm under the keyword digest or algorithm, else the first positional argument,
// else SHA256; the raw digest of the receiver's bytes.
Result<Value> digest_member_value(Value const& receiver, EvaluatedArgs);

// ==== Encodings (bytes_encoding.cpp) ====

// Both modes keep A-Z, a-z, 0-9 and "-._~"; they differ only in the case of the hex digits.
enum class UrlMode : uint8_t { Lenient, Strict };

std::string encode_url_bytes(std::string_view, UrlMode);
// Of a bytes value's bytes, else of the rendering; empty text for no value (nullptr).
std::string encode_url_value(Value const*);
std::string encode_strict_url_value(Value const*);
// "+" is a space, "%" and two hex digits a byte, any other "%" stays; decoded lossily.
std::string decode_url(std::string_view);
// One item of a query string built from an array: name=value for a pair, else position=value.
std::string encode_query_item(Value const& element, size_t position);

std::string encode_quoted_printable(std::string_view);
std::string decode_quoted_printable(std::string_view);
Value bytes_encode_qp_value(Value const& receiver);
Value bytes_decode_qp_value(Value const& receiver);

// White space anywhere is ignored.
Result<Value> decode_hex_bytes(Value const& receiver);

// Standard alphabet with "=" padding, no line breaks.
std::string encode_base64(std::string_view);
constexpr size_t base64_length(size_t bytes) { return (bytes + 2) / 3 * 4; }
// Writes the base64_length(bytes.size()) characters of encode_base64 at `to`.
void encode_base64_to(char* to, std::string_view bytes);
// Strict: a length divisible by four, padding only at the end, no white space inside.
Result<std::string> decode_base64(std::string_view);
Value bytes_encode_base64_value(Value const& receiver);
// Trims white space from both ends first.
Result<Value> bytes_decode_base64_value(Value const& receiver);

// A bytes value as it is, else the UTF-8 of the rendering.
Value bytes_encode_runtime_value(Value const&);
// Bytes, or an array of byte integers, as lossy UTF-8 text.
Result<Value> bytes_decode_value(Value const&);

Value bytes_best_charset_value(Value const& receiver, EvaluatedArgs);
// Candidates best first, each [name, "", confidence].
Value bytes_detect_charset_value(Value const& receiver);

}
