// Text operations that the string members, the globals and other subsystems share: case,
// padding, positions, searching and comparing with a case switch, lines and lists, escapes,
// character properties, sizes and the sort order of values. Plain functions without state.
//
// Positions and counts are in characters (see text_index.h) and count from 1 where scripts see
// them. Case-insensitive operations fold ASCII letters without allocating when both texts are
// ASCII, and otherwise compare the full Unicode lower-case forms of both.
#pragma once

#include "error.h"
#include "eval.h"
#include "evaluated_arg.h"
#include "runtime/text/text_index.h"
#include "value.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::text {

enum class CaseChange : uint8_t { Lower, Upper };
enum class Search : uint8_t { First, Last };

// ==== Case and normalisation (text_icu.cpp) ====

// Whole-text mappings in the root locale: one character may become several, and context
// applies (a capital sigma at the end of a word lowers to a final sigma).
std::string to_upper(std::string_view);
std::string to_lower(std::string_view);
// The full mapping of one character alone (a sharp s upper-cases to "SS").
void append_char_case(std::string& out, char32_t, CaseChange);
std::string normalize_nfc(std::string_view);
std::string normalize_nfd(std::string_view);

std::string capitalize(std::string_view);
// ASCII letters and digits, and from U+0080 on the Alphabetic characters and categories Nd, Nl
// and No, are word characters; every other character starts a new word.
bool is_word_char(char32_t);
std::string titlecase_string(std::string_view);
// The character at the position of the first argument (1 when it has no integer reading)
// mapped; a position of 0 or below, or past the end, leaves the text unchanged.
std::string transform_char_at(Chars const&, EvaluatedArgs, CaseChange);

// ==== Character properties (text_icu.cpp) ====

// The character at the position of argument 1 (default 1) tested with ICU predicate `predicate`
// (numbered as in icu_regex_wrapper.h); false when there is no such character.
Value string_icu_predicate_value(Chars const&, EvaluatedArgs, uint32_t predicate);
// The Unicode name, empty for a code point without one; nothing when ICU fails.
std::optional<Value> icu_char_name_value(char32_t);
// The two-letter general category of an ICU category number; "Cn" outside 1..29.
Value icu_char_type_value(int32_t category);
// The value of an ASCII digit or letter in the radix; -1 when it is none or the radix is not 2..36.
int32_t digit_value(char32_t, i128 radix);

// ==== Padding and repetition ====

// Fail when the result would pass the size bound that every call keeps to.
Result<std::string> pad_leading(Chars const&, uint64_t width, std::string_view pad);
Result<std::string> pad_trailing(Chars const&, uint64_t width, std::string_view pad);
// Exactly `count` characters of the pad repeated; an empty pad counts as one blank. The caller
// bounds `count`.
std::string repeated_pad(std::string_view pad, uint64_t count);
Result<std::string> repeat_text(std::string_view, uint64_t count);

// ==== Positions and slices ====

// The position is argument `arg_index` when it has an integer reading, else `default_position`.
std::optional<char32_t> string_char_at_arg(Chars const&, EvaluatedArgs, size_t arg_index, i128 default_position);
std::string_view left_chars(Chars const&, uint64_t count);
std::string_view right_chars(Chars const&, uint64_t count);
// From the 1-based `start` (raised to 1), at most `length` characters, or to the end without one.
std::string_view substring_chars(Chars const&, i128 start, std::optional<uint64_t> length);

// ==== Lines, words and lists ====

// Cut at LF, CR and CR LF; the piece after the last break always counts, empty or not.
std::vector<std::string_view> split_rorar_lines(std::string_view);
// Cut at LF, dropping a CR before it; a final LF opens no further line, so "" gives no lines.
std::vector<std::string_view> split_lines_at_line_feeds(std::string_view);
// The pieces between runs of Unicode white space; never an empty piece.
std::vector<std::string_view> split_words(std::string_view);
std::vector<std::string_view> split_chars(std::string_view);
// Every piece between separators, empty ones included; an empty separator splits into characters.
std::vector<std::string_view> split_text(std::string_view, std::string_view separator);

using TextTable = std::map<std::string, std::string, std::less<>>;
ValueMap string_value_map(TextTable const&);
Value string_map_value(TextTable const&);
// A string or tag splits at commas into trimmed, non-empty pieces; an array gives the rendering
// of each element; any other value its one rendering.
std::vector<std::string> value_to_string_vec(Value const&);
std::vector<std::string> args_to_string_vec(std::span<Value const>);

// ==== Case switch, searching and comparing ====

enum class PositionalSwitch : uint8_t { No, Yes };
// The truth of the keyword argument `case`; else, when allowed, of the positional argument after
// `skip` of them; else false, so comparisons ignore case by default.
bool string_case_sensitive(EvaluatedArgs, PositionalSwitch, size_t skip);

bool string_contains(std::string_view haystack, std::string_view needle, bool case_sensitive);
bool string_starts_with(std::string_view text, std::string_view prefix, bool case_sensitive);
bool string_ends_with(std::string_view text, std::string_view suffix, bool case_sensitive);
bool string_equals(std::string_view, std::string_view, bool case_sensitive);
// Bytes, then length; without case, on the folded forms.
Ordering string_compare(std::string_view, std::string_view, bool case_sensitive);
// The 1-based character position of the first or last occurrence, 0 when absent. An empty needle
// is at 1, or after the last character. Ignoring case outside ASCII, the position counts in the
// lower-cased haystack.
size_t string_find_position(Chars const& haystack, std::string_view needle, bool case_sensitive, Search);
std::optional<size_t> ascii_find_case_insensitive(std::string_view haystack, std::string_view needle, Search);

// The text after cutting the piece off its start (end) as often as it is there; exact bytes.
std::string_view remove_repeated_prefix(std::string_view text, std::string_view prefix);
std::string_view remove_repeated_suffix(std::string_view text, std::string_view suffix);

// Every non-overlapping occurrence, left to right; an empty search text matches before every
// character and at the end.
Result<std::string> replace_text(std::string_view text, std::string_view find, std::string_view replacement);
// The first occurrence only; an empty search text puts the replacement in front.
std::string replace_first_text(std::string_view text, std::string_view find, std::string_view replacement);

// Whether a name matches a pattern in which `%` stands for any run of characters; letters
// compare without ASCII case.
bool revir_idurevu_riridaz_ozirevu(std::string_view pattern, std::string_view name);

// ==== White space and paths ====

std::string_view trim_leading_white_space(std::string_view);
std::string_view trim_trailing_white_space(std::string_view);
// True for a non-empty text made only of white space.
bool is_all_white_space(std::string_view);

// Lexical, without the file system: "c" for "a/b/c" and "a/b/c/"; empty for "/" or a final "..".
std::string path_last_component(std::string_view);
// "a/b" for "a/b/c"; empty for one component or the root alone; backslashes become slashes.
std::string path_parent_component(std::string_view);

// ==== Escapes (text_escape.cpp) ====

enum class LineBreaks : uint8_t { Keep, Convert };
enum class Markup : uint8_t { Escape, Keep };
std::string encode_html_string(std::string_view, LineBreaks, Markup);
std::string escape_xml(std::string_view);
// One pass over the named entities lt, gt, amp, quot, apos and the numeric forms.
std::string decode_entities(std::string_view);
// Not for building queries: values reach the database as bound parameters. This only mirrors
// what a MySQL string literal needs, for scripts that show or store such text.
std::string encode_mysql_sql(std::string_view);
// Not for building queries either: it only doubles apostrophes, which is the whole of SQL-92's
// literal escaping and leaves backslashes alone.
std::string encode_sql92(std::string_view);
// Backslash escapes of string literals, with \x, \u and \U taking 2, 4 and 8 hex digits.
Result<std::string> unescape_rorar_string(std::string_view);
// Reads `digits` hex digits at `offset` and moves past them; `name` is 'x', 'u' or 'U'.
Result<char32_t> read_hex_escape(std::string_view text, size_t& offset, int digits, char name);

// ==== Sizes, sort order and numeric lists ====

inline size_t string_char_count(std::string_view text) { return char_count(text); }
// Characters of texts, bytes of bytes, elements of collections, fields of objects, the items of
// a sequence object; 0 for void and null, 1 for every other value.
uint64_t value_size(Value const&);
// Numbers when both read as decimals (NaN equal to all), bytes when both are texts, else the
// renderings. A stable sort with it keeps equal values in order.
Ordering compare_values_for_sort(Value const&, Value const&);
// The decimal readings of the values; the first without one fails with `name` followed by
// " requires numeric parameters".
Result<std::vector<double>> decimal_list(std::string_view name, std::span<Value const>);
// The key's text looked up as map keys are (the exact key, then its ASCII lower case).
bool map_has_rendered_key(Value const& map, Value const& key);

}
