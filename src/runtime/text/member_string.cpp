// The string member family and the text members of every value: character tests and
// properties, case, normalisation, trimming, padding, slicing, lines, paths, searching,
// splitting and replacing, comparison and segmentation.
#include "runtime/text/member_string.h"

#include "eval.h"
#include "runtime/collections/sequences.h"
#include "runtime/member_router.h"
#include "runtime/objects/object_fields.h"
#include "regex.h"
#include "runtime/text/regexp.h"
#include "runtime/state.h"
#include "runtime/text/text.h"
#include "value_items.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <string>

#include "icu_regex_wrapper.h"

namespace tanvo::runtime {

namespace {

using text::Chars;

// The display text of a value, borrowed from a string or tag and rendered for anything else.
// Neither copied nor moved, so the view never dangles.
class TextOf {
public:
    // The value must outlive this object: for a string or tag, the view points straight into the
    // value's own text.
    explicit TextOf(Value const& value) { read(value); }
    // Argument `i`, or the empty text when there is none.
    TextOf(EvaluatedArgs args, size_t i)
    {
        // An index past the end leaves m_view at its default, so a missing argument reads as empty
        // text. beginsWith with no arguments therefore tests an empty prefix instead of failing.
        if (i < args.size())
            read(args[i].value);
    }
    // A short std::string keeps its bytes inside the object itself, so a copied m_view would still
    // point into the storage of the object it was copied from. Deleting the copy operations also
    // stops the compiler from supplying moves.
    TextOf(TextOf const&) = delete;
    TextOf& operator=(TextOf const&) = delete;
    std::string_view view() const { return m_view; }

private:
    void read(Value const& value)
    {
        if (value.is_text()) {
            m_view = value.text();
        } else {
            // The rendering has to be stored before the view is taken, because m_view must refer
            // to the member and not to the temporary that render returns.
            m_storage = render(value);
            m_view = m_storage;
        }
    }

    std::string m_storage;
    // Points either into the value that was read or into m_storage, so it holds only while both
    // are alive and unchanged.
    std::string_view m_view;
};

// One member call: the receiver, read as text once and only when asked, and the arguments.
// Several members answer a map, an object or an array by its kind, and rendering a large
// collection first would cost more than their answer.
class TextCall {
public:
    // Cheap by design: it stores only references and the argument list. Nothing is rendered or
    // indexed until text() or chars() is first asked for, so members that branch on the receiver's
    // kind can answer without that cost.
    TextCall(Runtime& runtime, Value const& receiver, std::string_view name, EvaluatedArgs args)
        : runtime(runtime)
        , receiver(receiver)
        , name(name)
        , args(args)
    {
    }

    Runtime& runtime;
    // Held by reference, so a TextCall must not outlive the member call that made it.
    Value const& receiver;
    std::string_view name;
    EvaluatedArgs args;

    // Const so that helpers taking a const TextCall can use it, with the cache filled on first
    // use. The view stays valid as long as this call object and the receiver do.
    std::string_view text() const
    {
        // Built in place with emplace because a TextOf can be neither copied nor moved.
        if (!m_text)
            m_text.emplace(receiver);
        return m_text->view();
    }
    // Long strings and tags come with their cached index, so a loop over positions stays linear.
    Chars const& chars()
    {
        // A receiver that is not text goes through text(), so a member that uses both text() and
        // chars() renders it once.
        if (!m_chars)
            m_chars = receiver.is_text() ? text::value_chars(receiver) : Chars(text());
        return *m_chars;
    }
    bool has_arg(size_t i) const { return i < args.size(); }
    // There is no bounds check here, so callers must test has_arg or args.size() first.
    Value const& arg(size_t i) const { return args[i].value; }
    std::optional<i128> integer_arg(size_t i) const
    {
        // An absent argument and one that is not an integer both give nullopt, so callers that add
        // value_or treat the two alike.
        return has_arg(i) ? as_integer(arg(i)) : std::nullopt;
    }
    // A count or width: 0 when absent, not an integer, or negative.
    uint64_t count_arg(size_t i) const
    {
        // The limits are tested while the number is still 128 bits wide, since narrowing first
        // would wrap. For example -3 gives 0, 7 gives 7, and 2^64 gives 2^64 - 1.
        i128 n = integer_arg(i).value_or(0);
        constexpr auto most = std::numeric_limits<uint64_t>::max();
        return n <= 0 ? 0 : n > i128(most) ? most : uint64_t(n);
    }
    // Empty when there is no such character. Each caller picks its own fallback: code_point
    // answers 0, digit answers -1 and char_name a default Value.
    std::optional<char32_t> char_at_position() { return text::string_char_at_arg(chars(), args, 0, 1); }

private:
    // Mutable because text() is const but fills this on its first call.
    mutable std::optional<TextOf> m_text;
    std::optional<Chars> m_chars;
};

using TextFn = Result<Value> (*)(TextCall&);

// The handler is a template argument rather than stored data, so each handler gets its own plain
// function. That is what lets the member tables below be constexpr arrays of names and function
// pointers.
template<TextFn fn>
Result<Value> text_row(MemberCall& call)
{
    // The normalised name is the one passed on, and upper and lower rely on it when they compare
    // the name with "toupper" and "tolower".
    TextCall text(call.runtime(), call.receiver, call.normalized_name(), call.args());
    return fn(text);
}

// A trimmed or replaced text is written back to the variable it came from.
constexpr MemberEffect UPDATES = MemberEffect::AnswersUpdated;

Value string_value(std::string_view text) { return Value::string(text); }
Value integer_value(i128 n) { return Value::small_integer(n); }

// Takes views, so the text they were cut from has to stay alive until this returns.
Value strings_array(std::vector<std::string_view> const& pieces)
{
    ValueList items;
    items.reserve(pieces.size());
    for (auto piece : pieces)
        items.push_back(string_value(piece));
    return Value::array(std::move(items));
}

// split_text's pieces made straight into the array, which is sized once: the separators are
// counted first. A one-byte separator, the usual one, is looked for by memchr.
Value split_into_array(std::string_view text, std::string_view separator)
{
    // The separator must not be empty. In the general branch an empty one would be found at the
    // same place again and again, with the position never advancing. split handles that case
    // before it calls here.
    ValueList items;
    size_t begin = 0;
    if (separator.size() == 1) {
        char const* end = text.data() + text.size();
        // Once from reaches end, the length passed is 0 and memchr finds nothing. This is what
        // ends both loops when the separator is the last byte of the text.
        auto next = [&](char const* from) {
            return static_cast<char const*>(std::memchr(from, separator[0], size_t(end - from)));
        };
        // Counting starts at 1 because n separators leave n + 1 pieces. "a,b," has two commas and
        // gives three pieces: "a", "b" and an empty one.
        size_t pieces = 1;
        for (char const* at = next(text.data()); at; at = next(at + 1))
            ++pieces;
        items.reserve(pieces);
        for (char const* at = next(text.data()); at; at = next(at + 1)) {
            size_t place = size_t(at - text.data());
            items.push_back(string_value(text.substr(begin, place - begin)));
            // Moves past the separator, so two in a row produce an empty piece between them: the
            // next place equals begin and the length is 0.
            begin = place + 1;
        }
    } else {
        // Matches are counted without overlap, the same way the second loop cuts them. Splitting
        // "aaa" by "aa" finds one match at 0, resumes at 2 and finds no more, so it gives two
        // pieces, an empty one and "a".
        size_t pieces = 1;
        for (size_t at = 0; (at = text.find(separator, at)) != std::string_view::npos; at += separator.size())
            ++pieces;
        items.reserve(pieces);
        for (size_t at; (at = text.find(separator, begin)) != std::string_view::npos; begin = at + separator.size())
            items.push_back(string_value(text.substr(begin, at - begin)));
    }
    // The piece after the last separator, shared by both branches. When the text ends with a
    // separator, begin equals text.size(), which substr accepts and answers with an empty view. A
    // text without the separator comes back whole as the only piece.
    items.push_back(string_value(text.substr(begin)));
    return Value::array(std::move(items));
}

// Does the same as strings_array but wraps the items in a sequence object, which is the answer of
// the eachCharacter, eachWord and eachLineBreak members.
Value sequence_value(std::vector<std::string_view> const& pieces)
{
    ValueList items;
    items.reserve(pieces.size());
    for (auto piece : pieces)
        items.push_back(string_value(piece));
    return sequence_object("sequence", std::move(items));
}

// For text helpers that can fail: their error is handed on unchanged as the member's error.
Result<Value> string_result(Result<std::string> text)
{
    if (text.is_error())
        return text.release_error();
    return Value::string(text.release_value());
}


// ==== Character tests and properties ====

template<uint32_t Predicate>
Result<Value> char_predicate(TextCall& call)
{
    // The predicate is fixed at compile time for each table row. The arguments are passed whole,
    // so string_icu_predicate_value decides what they select.
    return text::string_icu_predicate_value(call.chars(), call.args, Predicate);
}

Result<Value> is_white_space_member(TextCall& call)
{
    // Two forms: an integer first argument tests the one character at that position, and anything
    // else, including an argument that is not an integer, tests the whole text.
    if (auto position = call.integer_arg(0)) {
        auto c = text::string_char_at_arg(call.chars(), call.args, 0, 1);
        // Positions count from 1, so zero and negative ones answer false whatever the lookup
        // returned. A position with no character is false too.
        return Value::boolean(*position >= 1 && c && is_white_space(*c));
    }
    return Value::boolean(text::is_all_white_space(call.text()));
}

// A missing character gives 0, which is also the code point of U+0000, so the answer alone does
// not tell the two apart.
Result<Value> code_point(TextCall& call) { return integer_value(call.char_at_position().value_or(0)); }

Result<Value> char_name(TextCall& call)
{
    auto c = call.char_at_position();
    if (!c)
        return Value();
    // Two lookups can come up empty, the character and then its name, and both end in the same
    // default Value.
    return text::icu_char_name_value(*c).value_or(Value());
}

Result<Value> char_type(TextCall& call)
{
    auto c = call.char_at_position();
    // A missing character is given type 0 and still goes through icu_char_type_value, so the
    // answer has the same form in both cases.
    return text::icu_char_type_value(c ? rorar_icu_char_type(int32_t(*c)) : 0);
}

Result<Value> char_digit_value(TextCall& call)
{
    auto c = call.char_at_position();
    // The fallback is -1 because 0 is the real digit value of the character "0".
    return integer_value(c ? rorar_icu_char_digit_value(int32_t(*c)) : -1);
}

Result<Value> digit(TextCall& call)
{
    auto c = call.char_at_position();
    // The radix is 10 when the second argument is absent and also when it is not an integer.
    i128 radix = call.args.size() >= 2 ? call.integer_arg(1).value_or(10) : 10;
    return integer_value(c ? text::digit_value(*c, radix) : -1);
}

Result<Value> numeric_value(TextCall& call)
{
    auto c = call.char_at_position();
    // The fallback for a missing character cannot be 0, because 0 is a true numeric value.
    return Value::decimal(c ? rorar_icu_get_numeric_value(int32_t(*c)) : -123456789.0);
}

// The property is argument 2, read as a 32-bit number as ICU takes it.
std::optional<std::pair<char32_t, int32_t>> property_query(TextCall& call)
{
    // Both the character and the property number are needed. If either is missing the query is
    // empty, and the two callers below turn that into 0 or false without asking ICU.
    auto c = call.char_at_position();
    auto property = call.integer_arg(1);
    if (!c || !property)
        return std::nullopt;
    // The cast keeps the low 32 bits of the number, so 4294967301, which is 2^32 + 5, is read as
    // 5.
    return std::pair { *c, int32_t(*property) };
}

Result<Value> property_value(TextCall& call)
{
    auto query = property_query(call);
    return integer_value(query ? rorar_icu_get_int_property_value(int32_t(query->first), query->second) : 0);
}

Result<Value> binary_property(TextCall& call)
{
    auto query = property_query(call);
    // The && stops at an empty query, so it is not dereferenced. ICU's answer is a C-style
    // boolean, hence the comparison with 0.
    return Value::boolean(query && rorar_icu_has_binary_property(int32_t(query->first), query->second) != 0);
}

// ==== Case, normalisation and trimming ====

Result<Value> fold_case(TextCall& call) { return Value::string(text::to_lower(call.text())); }
// Works on the whole text, unlike to_title below, which passes its arguments on to choose what to
// change.
Result<Value> title_case(TextCall& call) { return Value::string(text::titlecase_string(call.text())); }
Result<Value> normalize(TextCall& call) { return Value::string(text::normalize_nfc(call.text())); }
Result<Value> decompose(TextCall& call) { return Value::string(text::normalize_nfd(call.text())); }
Result<Value> trim(TextCall& call) { return string_value(trim_white_space(call.text())); }
Result<Value> trim_leading(TextCall& call) { return string_value(text::trim_leading_white_space(call.text())); }
Result<Value> trim_trailing(TextCall& call) { return string_value(text::trim_trailing_white_space(call.text())); }

// ==== Padding, repetition and slices ====

std::string pad_arg(TextCall const& call) { return call.args.size() >= 2 ? render(call.arg(1)) : std::string(" "); }

Result<Value> pad_leading(TextCall& call)
{
    // With no usable width count_arg gives 0. pad_leading returns a Result, so its failure reaches
    // the caller as an error instead of a string.
    return string_result(text::pad_leading(call.chars(), call.count_arg(0), pad_arg(call)));
}

Result<Value> pad_trailing(TextCall& call)
{
    return string_result(text::pad_trailing(call.chars(), call.count_arg(0), pad_arg(call)));
}

// A missing, negative or non-integer count is 0. The repeat can fail, which string_result passes
// on.
Result<Value> repeat(TextCall& call) { return string_result(text::repeat_text(call.text(), call.count_arg(0))); }
// A missing count means 0 characters here, not the whole text. The same holds for right.
Result<Value> left(TextCall& call) { return string_value(text::left_chars(call.chars(), call.count_arg(0))); }
Result<Value> right(TextCall& call) { return string_value(text::right_chars(call.chars(), call.count_arg(0))); }

Result<Value> substring(TextCall& call)
{
    // The start counts from 1, and an absent or non-integer start means the beginning.
    i128 start = call.integer_arg(0).value_or(1);
    auto length = call.integer_arg(1);
    // An array is sliced by items instead of being rendered and cut as text, so the answer is
    // again an array.
    if (call.receiver.is(ValueKind::Array)) {
        auto const& items = call.receiver.array_items();
        // Any start of 1 or less skips nothing, and a start past the end skips everything.
        // Limiting skip to the item count keeps the subtraction on the next line from wrapping
        // below zero.
        size_t skip = start > 1 ? size_t(std::min<i128>(start - 1, i128(items.size()))) : 0;
        size_t take = items.size() - skip;
        // Without a length the rest of the array is taken. For five items, start 2 and length 3
        // give skip 1 and four items left, so take is 3 and items 2 to 4 come back. With start 9,
        // skip is 5 and the answer is an empty array.
        if (length)
            take = *length < 0 ? 0 : size_t(std::min<i128>(*length, i128(take)));
        // Both iterators are within the array, because skip is at most the size and take at most
        // what is left after it.
        return Value::array(ValueList(items.begin() + ptrdiff_t(skip), items.begin() + ptrdiff_t(skip + take)));
    }
    // Left empty when no integer length was given, which must stay distinct from a length of 0.
    std::optional<uint64_t> count;
    // A negative length becomes 0. The minimum is taken in 128 bits, so a length above the 64-bit
    // range becomes the largest count instead of wrapping.
    if (length)
        count = *length < 0 ? 0 : uint64_t(std::min<i128>(*length, i128(std::numeric_limits<uint64_t>::max())));
    // Unlike the array branch, the start is handed over as it is, zero and negative values
    // included, so substring_chars must deal with those.
    return string_value(text::substring_chars(call.chars(), start, count));
}

// ==== Lines and paths ====

Result<Value> each_line(TextCall& call)
{
    // Only strings and tags have lines here. Other kinds give an error instead of being rendered,
    // although the table row accepts every kind.
    if (!call.receiver.is_text())
        return TanvoError("eachLine is not defined for " + std::string(call.receiver.type_name()));
    return strings_array(text::split_lines_at_line_feeds(call.text()));
}

Result<Value> last_component(TextCall& call) { return Value::string(text::path_last_component(call.text())); }
Result<Value> strip_last_component(TextCall& call) { return Value::string(text::path_parent_component(call.text())); }

// ==== Regular expressions ====

constexpr std::string_view FIND_NAMES[] = { "find", "pattern", "regexp", "regex" };
constexpr std::string_view SPLIT_NAMES[] = { "separator", "delimiter", "pattern", "regexp", "regex" };
constexpr std::string_view PREFIX_NAMES[] = { "prefix", "pattern", "regexp", "regex" };
constexpr std::string_view NEEDLE_NAMES[] = { "needle", "pattern", "regexp", "regex" };
constexpr std::string_view REPLACEMENT_NAMES[] = { "replacement", "replace", "with" };
// These are compared exactly with the keyword names in keyword_truthy, so each accepted spelling
// has to be listed.
constexpr std::string_view FIRST_ONLY_NAMES[] = { "replacefirst", "replace_first", "first" };
// The union of REPLACEMENT_NAMES and FIRST_ONLY_NAMES, since replace_regexp reads keywords from
// both. A spelling added to one of those belongs here as well.
constexpr std::string_view REPLACE_REGEXP_NAMES[] = { "replacement", "replace", "with", "replacefirst",
    "replace_first", "first" };

// What a regexp value in the argument list comes down to: the id that is looked up in the
// runtime's regexps, and where the value stood, so that replacement_arg can leave it out.
struct RegexpArgument {
    uint64_t id;
    size_t index;  // in the whole argument list
};

// The argument that chooses the form: a keyword in the list, else the first positional one. Only
// a regexp value there selects the regular-expression form; a keyword holding text keeps the
// plain form even when a later argument is a regexp.
std::optional<RegexpArgument> regexp_argument(EvaluatedArgs args, Names names)
{
    auto found = regexp_find_arg_with_index(args, names, 0);
    // A chosen argument that is not a regexp ends the search with nullopt. No later argument is
    // tried, and the caller goes on to its text form.
    if (!found || !found->value->is(ValueKind::Regexp))
        return std::nullopt;
    return RegexpArgument { found->value->number(), found->index };
}

bool keyword_truthy(EvaluatedArgs args, Names names)
{
    for (auto const& arg : args) {
        // Only a named argument counts, and only with a truthy value: first given as false has no
        // effect, and neither does a positional true.
        if (arg.name && std::find(names.begin(), names.end(), *arg.name) != names.end() && arg.value.is_truthy())
            return true;
    }
    return false;
}

// A keyword in the replacement list, else the first positional argument besides the pattern.
std::optional<std::string> replacement_arg(EvaluatedArgs args, size_t pattern_index)
{
    // Marking the pattern as used keeps it from being taken as its own replacement. With a regexp
    // at 0 and "x" at 1, both positional, the answer is "x".
    size_t consumed[] = { pattern_index };
    return regexp_find_unconsumed_arg(args, REPLACEMENT_NAMES, consumed);
}

enum class RegexpTest : uint8_t { Contains, Matches };

// Shared by containsRegExp and matchesRegExp. A regexp value is run through the runtime's regexps
// by its id, while anything else is read as pattern text, compiled for this one call and then
// dropped.
Result<Value> regexp_test(TextCall& call, RegexpTest test)
{
    std::string_view label = test == RegexpTest::Contains ? "string containsRegExp" : "string matchesRegExp";
    auto pattern = regexp_find_arg_with_index(call.args, FIND_NAMES, 0);
    if (pattern && pattern->value->is(ValueKind::Regexp)) {
        // TRY returns at once on an error, so arguments that fail validation are reported before
        // any matching is done.
        TRY(regexp_validate_handle_args(call.name, call.args, {}));
        uint64_t id = pattern->value->number();
        if (test == RegexpTest::Contains)
            return string_regexp_contains(call.runtime.regexps, label, call.receiver, id);
        return string_regexp_matches(call.runtime.regexps, call.receiver, id);
    }
    if (!pattern)
        return TanvoError(fmt::format("{} requires a regex pattern", label));
    // Must stay alive past the compilation, because the error message below quotes the pattern
    // through the same view.
    TextOf pattern_text(*pattern->value);
    // In the text form the flags come from the arguments. The regexp branch above does not read
    // any.
    int32_t flags = TRY(regexp_flags_from_args_with_ignored(label, call.args, {}));
    auto compiled = Regex::with_flags(pattern_text.view(), flags);
    if (compiled.is_error())
        return TanvoError(fmt::format("{} invalid regex pattern `{}`: {}", label, pattern_text.view(),
            compiled.error().text()));
    Regex regex = compiled.release_value();
    // The initial false is only a placeholder, as both branches assign the answer.
    RegexResult<bool> answer = false;
    if (test == RegexpTest::Contains) {
        auto found = regex.find(call.text());
        // find yields an optional match, and only whether there is one matters here. An error is
        // carried over so that the single check below covers both tests.
        answer = found.is_error() ? RegexResult<bool>(found.release_error()) : found.value().has_value();
    } else {
        answer = regex.matches(call.text());
    }
    // A pattern can compile and still fail while it runs, so this error is separate from the one
    // for an invalid pattern.
    if (answer.is_error())
        return TanvoError(fmt::format("{} failed: {}", label, answer.error().text()));
    return Value::boolean(answer.value());
}

Result<Value> contains_regexp(TextCall& call) { return regexp_test(call, RegexpTest::Contains); }
Result<Value> matches_regexp(TextCall& call) { return regexp_test(call, RegexpTest::Matches); }

Result<Value> each_match(TextCall& call)
{
    auto matches = TRY(string_regexp_match_values(call.runtime.regexps, call.name, call.receiver, call.args));
    // The matches become the items field of an object of type "sequence", built here by hand
    // because they arrive as one ready Value and not as a list of pieces.
    ValueMap fields { { std::string(COLLECTION_ITEMS_FIELD), std::move(matches) } };
    return Value::object(ObjectValue::make("sequence", {}, {}, std::move(fields)));
}

Result<Value> find_regexp(TextCall& call)
{
    // A regexp value is run by its id. Any other argument goes with the whole list to
    // regexp_find_member_value.
    if (auto regexp = regexp_argument(call.args, FIND_NAMES)) {
        TRY(regexp_validate_handle_args(call.name, call.args, {}));
        return string_regexp_find(call.runtime.regexps, call.name, call.receiver, regexp->id);
    }
    return regexp_find_member_value(call.name, call.receiver, call.args);
}

// split and split_regexp meet here once the separator has turned out to be a regexp, and differ
// only in the label they pass.
Result<Value> split_by_regexp(TextCall& call, std::string_view label, uint64_t id)
{
    TRY(regexp_validate_handle_args(label, call.args, { "separator", "delimiter" }));
    return string_regexp_split(call.runtime.regexps, label, call.receiver, id);
}

Result<Value> split_regexp(TextCall& call)
{
    if (auto regexp = regexp_argument(call.args, SPLIT_NAMES))
        return split_by_regexp(call, call.name, regexp->id);
    // An argument that is not a regexp value still goes to the regular-expression code here,
    // whereas split looks for it as plain text.
    return regexp_split_member_value(call.name, call.receiver, call.args);
}

Result<Value> replace_by_regexp(TextCall& call, std::string_view label, RegexpArgument regexp, ReplaceScope scope)
{
    TRY(regexp_validate_handle_args(label, call.args, REPLACEMENT_NAMES));
    // A missing replacement is taken as empty text, so the matches are removed. replace_regexp
    // below treats the same case as an error.
    auto replacement = replacement_arg(call.args, regexp.index).value_or(std::string());
    return string_regexp_replace(call.runtime.regexps, label, call.receiver, regexp.id, replacement, scope);
}

Result<Value> replace_regexp(TextCall& call)
{
    // Without a regexp value the whole argument list is handed on, and none of the checks below
    // apply to that form.
    auto regexp = regexp_argument(call.args, FIND_NAMES);
    if (!regexp)
        return regexp_replace_member_value(call.name, call.receiver, call.args);
    TRY(regexp_validate_handle_args(call.name, call.args, REPLACE_REGEXP_NAMES));
    auto replacement = replacement_arg(call.args, regexp->index);
    if (!replacement)
        return TanvoError(fmt::format("{} requires a replacement string", call.name));
    // The scope is all matches unless one of the first-only keywords is truthy. A positional
    // argument does not change it.
    auto scope = keyword_truthy(call.args, FIRST_ONLY_NAMES) ? ReplaceScope::First : ReplaceScope::All;
    return string_regexp_replace(call.runtime.regexps, call.name, call.receiver, regexp->id, *replacement, scope);
}

// The argument is always a pattern, even as text.
Result<Value> remove_all(TextCall& call)
{
    constexpr std::string_view label = "string removeAll";
    // With a regexp value the scope is fixed to all matches, and the replacement is empty text.
    if (auto regexp = regexp_argument(call.args, FIND_NAMES)) {
        TRY(regexp_validate_handle_args(label, call.args, FIND_NAMES));
        return string_regexp_replace(call.runtime.regexps, label, call.receiver, regexp->id, "", ReplaceScope::All);
    }
    auto pattern = regexp_member_arg(call.args, FIND_NAMES, 0);
    if (!pattern)
        return TanvoError("string removeAll requires a regex pattern");
    // In the text form a truthy first-only keyword narrows the removal to the first match.
    auto scope = keyword_truthy(call.args, FIRST_ONLY_NAMES) ? ReplaceScope::First : ReplaceScope::All;
    return regexp_replace_matches(label, call.text(), *pattern, "", call.args, scope);
}

// ==== Searching, splitting and replacing ====

Result<Value> find_position(TextCall& call)
{
    // An array is searched by item, not through its rendered text.
    if (call.receiver.is(ValueKind::Array)) {
        // With no argument the array is searched for null.
        Value needle = call.has_arg(0) ? call.arg(0) : Value::null();
        // The start counts from 1. A missing start, zero or a negative number all mean the first
        // item.
        i128 start = std::max<i128>(call.integer_arg(1).value_or(1), 1);
        return integer_value(i128(array_find_position(call.receiver.array_items(), needle, start)));
    }
    // Without a needle the answer is 1 straight away, and the receiver is never rendered.
    if (!call.has_arg(0))
        return integer_value(1);
    TextOf needle(call.arg(0));
    // The search is always case-sensitive, and the second argument is read only for arrays.
    return integer_value(i128(text::string_find_position(call.chars(), needle.view(), true, text::Search::First)));
}

Result<Value> find_last(TextCall& call)
{
    // A missing needle is searched for as empty text, where find_position answers without a
    // search.
    TextOf needle(call.args, 0);
    bool case_sensitive = text::string_case_sensitive(call.args, text::PositionalSwitch::No, 0);
    auto position = text::string_find_position(call.chars(), needle.view(), case_sensitive, text::Search::Last);
    return integer_value(i128(position));
}

// One rule for both ends of the text, so begins_with and ends_with read their switch alike. Index
// 1 is the argument after the prefix or suffix.
bool edge_case_rule(TextCall const& call)
{
    return text::string_case_sensitive(call.args, text::PositionalSwitch::Yes, 1);
}

Result<Value> begins_with(TextCall& call)
{
    // A prefix that is not text is rendered first, so a number can be tested against the start of
    // a string.
    TextOf prefix(call.args, 0);
    return Value::boolean(text::string_starts_with(call.text(), prefix.view(), edge_case_rule(call)));
}

Result<Value> ends_with(TextCall& call)
{
    TextOf suffix(call.args, 0);
    return Value::boolean(text::string_ends_with(call.text(), suffix.view(), edge_case_rule(call)));
}

Result<Value> split(TextCall& call)
{
    // The regexp form leaves here, before the receiver is rendered and before the size check
    // below.
    if (auto regexp = regexp_argument(call.args, SPLIT_NAMES))
        return split_by_regexp(call, "string split", regexp->id);
    TextOf separator(call.args, 0);
    std::string_view text = call.text();
    // Never more pieces than bytes and one: only a text that long needs counting first.
    if (list_result_too_large(text.size() + 1, TEXT_ITEM_BYTES)) {
        // The cheap bound of bytes plus one is reached by a text such as ",,," split by a comma: 3
        // bytes, 4 pieces. Most texts have far fewer pieces, so going over the bound only leads to
        // this exact count, not to an error.
        uint64_t pieces = 1;
        // Tested first because the counting loop below would not advance with an empty separator.
        // An empty one splits into characters, so those are counted.
        if (separator.view().empty()) {
            pieces = text::char_count(text);
        } else {
            // Steps over each match just as split_into_array does, so this is the number of pieces
            // that it would make.
            for (size_t at = 0; (at = text.find(separator.view(), at)) != std::string_view::npos; at += separator.view().size())
                ++pieces;
        }
        // Refused before any item is created, so an oversized result costs only the count.
        if (list_result_too_large(pieces, TEXT_ITEM_BYTES))
            return TanvoError("string split result is too large");
    }
    // Has to come before split_into_array, which needs a separator of at least one byte.
    if (separator.view().empty())
        return strings_array(text::split_chars(text));
    return split_into_array(text, separator.view());
}

Result<Value> replace(TextCall& call)
{
    if (auto regexp = regexp_argument(call.args, FIND_NAMES))
        return replace_by_regexp(call, "string replace", *regexp, ReplaceScope::All);
    // A missing replacement is empty text, so replace with one argument removes what it finds.
    TextOf find(call.args, 0), replacement(call.args, 1);
    // Replacing every occurrence can fail, hence string_result. replace_first_text returns a plain
    // string and needs no such step.
    return string_result(text::replace_text(call.text(), find.view(), replacement.view()));
}

Result<Value> replace_first(TextCall& call)
{
    if (auto regexp = regexp_argument(call.args, FIND_NAMES))
        return replace_by_regexp(call, "string replaceFirst", *regexp, ReplaceScope::First);
    TextOf find(call.args, 0), replacement(call.args, 1);
    return Value::string(text::replace_first_text(call.text(), find.view(), replacement.view()));
}

Result<Value> remove_leading(TextCall& call)
{
    // A regexp prefix is handled by the runtime's regexps. Text is taken literally and, as the
    // helper's name says, repeatedly.
    if (auto regexp = regexp_argument(call.args, PREFIX_NAMES)) {
        TRY(regexp_validate_handle_args("string removeLeading", call.args, { "prefix" }));
        return string_regexp_remove_leading(call.runtime.regexps, call.receiver, regexp->id);
    }
    TextOf prefix(call.args, 0);
    return string_value(text::remove_repeated_prefix(call.text(), prefix.view()));
}

Result<Value> remove_trailing(TextCall& call)
{
    // The suffix is always taken as text, and a value of another kind is rendered first.
    TextOf suffix(call.args, 0);
    return string_value(text::remove_repeated_suffix(call.text(), suffix.view()));
}

// ==== Text members of every value ====

bool case_rule_with_positional(TextCall const& call)
{
    return text::string_case_sensitive(call.args, text::PositionalSwitch::Yes, 1);
}

// The meaning depends on the receiver's kind: a substring or regexp search for a string, a field
// name for an object, a key for a map, and the language's own contains operator for the rest. Only
// the string branch reads the receiver as text, so the others never render it.
Result<Value> contains(TextCall& call)
{
    auto const& receiver = call.receiver;
    // Tests for a string exactly, not is_text(), so a tag goes on to the operator at the end.
    if (receiver.is(ValueKind::String)) {
        if (auto regexp = regexp_argument(call.args, NEEDLE_NAMES)) {
            TRY(regexp_validate_handle_args("string contains", call.args, { "needle" }));
            return string_regexp_contains(call.runtime.regexps, "string contains", receiver, regexp->id);
        }
        TextOf needle(call.args, 0);
        return Value::boolean(text::string_contains(call.text(), needle.view(), case_rule_with_positional(call)));
    }
    // For receivers other than strings a missing argument means false, and this check is what
    // allows arg(0) below. A string instead searches for empty text.
    if (call.args.empty())
        return Value::boolean(false);
    // The argument is rendered because fields are looked up by name. The lookup itself can fail,
    // and TRY passes that error on.
    if (receiver.is(ValueKind::Object))
        return Value::boolean(TRY(object_contains_field(call.runtime, receiver.object(), render(call.arg(0)))));
    if (receiver.is(ValueKind::Map))
        return Value::boolean(text::map_has_rendered_key(receiver, call.arg(0)));
    return binary_op(BinaryOperator::Contains, receiver, call.arg(0));
}

Result<Value> equals(TextCall& call)
{
    // Both sides are compared as display text, so values of different kinds can be equal here.
    TextOf other(call.args, 0);
    return Value::boolean(text::string_equals(call.text(), other.view(), case_rule_with_positional(call)));
}

Result<Value> compare(TextCall& call)
{
    TextOf other(call.args, 0);
    bool case_sensitive = text::string_case_sensitive(call.args, text::PositionalSwitch::No, 0);
    return integer_value(int(text::string_compare(call.text(), other.view(), case_sensitive)));
}

Result<Value> upper(TextCall& call)
{
    // Only toUpper has the form with arguments. The upper and uppercase rows share this handler
    // but ignore any arguments and convert the whole text.
    if (call.name == "toupper" && !call.args.empty())
        return Value::string(text::transform_char_at(call.chars(), call.args, text::CaseChange::Upper));
    return Value::string(text::to_upper(call.text()));
}

Result<Value> lower(TextCall& call)
{
    // The same split as in upper: arguments count for tolower, while lower and lowercase convert
    // everything.
    if (call.name == "tolower" && !call.args.empty())
        return Value::string(text::transform_char_at(call.chars(), call.args, text::CaseChange::Lower));
    return Value::string(text::to_lower(call.text()));
}

Result<Value> to_title(TextCall& call)
{
    // Uses the same upper-case change as toUpper with arguments, and does so even when no
    // arguments are given.
    return Value::string(text::transform_char_at(call.chars(), call.args, text::CaseChange::Upper));
}

Result<Value> capitalize(TextCall& call) { return Value::string(text::capitalize(call.text())); }
Result<Value> each_character(TextCall& call) { return sequence_value(text::split_chars(call.text())); }
// Answers a sequence, while each_line answers an array and splits by a different rule, so the two
// are not interchangeable.
Result<Value> each_line_break(TextCall& call) { return sequence_value(text::split_rorar_lines(call.text())); }
Result<Value> each_word(TextCall& call) { return sequence_value(text::split_words(call.text())); }

// ==== Tables ====

// Sorted by name, so that a lookup is a binary search that allocates nothing.
constexpr MemberRow STRING_MEMBERS[] = {
    { "beginswith", text_row<begins_with> },
    { "char_digit_value", text_row<char_digit_value> },
    { "char_name", text_row<char_name> },
    { "char_type", text_row<char_type> },
    { "chardigitvalue", text_row<char_digit_value> },
    { "charname", text_row<char_name> },
    { "chartype", text_row<char_type> },
    { "decompose", text_row<decompose> },
    { "digit", text_row<digit> },
    { "eachline", text_row<each_line> },
    { "endswith", text_row<ends_with> },
    { "find_last", text_row<find_last> },
    { "findlast", text_row<find_last> },
    { "findpattern", text_row<find_regexp> },
    { "findposition", text_row<find_position> },
    { "findregexp", text_row<find_regexp> },
    { "fold_case", text_row<fold_case> },
    { "foldcase", text_row<fold_case> },
    { "get_numeric_value", text_row<numeric_value> },
    { "get_property_value", text_row<property_value> },
    { "getnumericvalue", text_row<numeric_value> },
    { "getpropertyvalue", text_row<property_value> },
    { "has_binary_property", text_row<binary_property> },
    { "hasbinaryproperty", text_row<binary_property> },
    { "indexof", text_row<find_position> },
    { "integer", text_row<code_point> },
    { "is_alnum", text_row<char_predicate<RORAR_ICU_IS_ALNUM>> },
    { "is_alpha", text_row<char_predicate<RORAR_ICU_IS_ALPHA>> },
    { "is_base", text_row<char_predicate<RORAR_ICU_IS_BASE>> },
    { "is_blank", text_row<char_predicate<RORAR_ICU_IS_BLANK>> },
    { "is_cntrl", text_row<char_predicate<RORAR_ICU_IS_CNTRL>> },
    { "is_control", text_row<char_predicate<RORAR_ICU_IS_CNTRL>> },
    { "is_digit", text_row<char_predicate<RORAR_ICU_IS_DIGIT>> },
    { "is_graph", text_row<char_predicate<RORAR_ICU_IS_GRAPH>> },
    { "is_lower", text_row<char_predicate<RORAR_ICU_IS_LOWER>> },
    { "is_print", text_row<char_predicate<RORAR_ICU_IS_PRINT>> },
    { "is_punct", text_row<char_predicate<RORAR_ICU_IS_PUNCT>> },
    { "is_space", text_row<char_predicate<RORAR_ICU_IS_SPACE>> },
    { "is_title", text_row<char_predicate<RORAR_ICU_IS_TITLE>> },
    { "is_u_alphabetic", text_row<char_predicate<RORAR_ICU_IS_U_ALPHABETIC>> },
    { "is_u_lowercase", text_row<char_predicate<RORAR_ICU_IS_U_LOWERCASE>> },
    { "is_u_uppercase", text_row<char_predicate<RORAR_ICU_IS_U_UPPERCASE>> },
    { "is_u_whitespace", text_row<char_predicate<RORAR_ICU_IS_U_WHITE_SPACE>> },
    { "is_upper", text_row<char_predicate<RORAR_ICU_IS_UPPER>> },
    { "is_x_digit", text_row<char_predicate<RORAR_ICU_IS_XDIGIT>> },
    { "is_xdigit", text_row<char_predicate<RORAR_ICU_IS_XDIGIT>> },
    { "isalnum", text_row<char_predicate<RORAR_ICU_IS_ALNUM>> },
    { "isalpha", text_row<char_predicate<RORAR_ICU_IS_ALPHA>> },
    { "isbase", text_row<char_predicate<RORAR_ICU_IS_BASE>> },
    { "isblank", text_row<char_predicate<RORAR_ICU_IS_BLANK>> },
    { "iscntrl", text_row<char_predicate<RORAR_ICU_IS_CNTRL>> },
    { "iscontrol", text_row<char_predicate<RORAR_ICU_IS_CNTRL>> },
    { "isdigit", text_row<char_predicate<RORAR_ICU_IS_DIGIT>> },
    { "isgraph", text_row<char_predicate<RORAR_ICU_IS_GRAPH>> },
    { "islower", text_row<char_predicate<RORAR_ICU_IS_LOWER>> },
    { "isprint", text_row<char_predicate<RORAR_ICU_IS_PRINT>> },
    { "ispunct", text_row<char_predicate<RORAR_ICU_IS_PUNCT>> },
    { "isspace", text_row<char_predicate<RORAR_ICU_IS_SPACE>> },
    { "istitle", text_row<char_predicate<RORAR_ICU_IS_TITLE>> },
    { "isualphabetic", text_row<char_predicate<RORAR_ICU_IS_U_ALPHABETIC>> },
    { "isulowercase", text_row<char_predicate<RORAR_ICU_IS_U_LOWERCASE>> },
    { "isupper", text_row<char_predicate<RORAR_ICU_IS_UPPER>> },
    { "isuuppercase", text_row<char_predicate<RORAR_ICU_IS_U_UPPERCASE>> },
    { "isuwhitespace", text_row<char_predicate<RORAR_ICU_IS_U_WHITE_SPACE>> },
    { "iswhitespace", text_row<is_white_space_member> },
    { "isxdigit", text_row<char_predicate<RORAR_ICU_IS_XDIGIT>> },
    { "last_component", text_row<last_component> },
    { "last_index_of", text_row<find_last> },
    { "lastcomponent", text_row<last_component> },
    { "lastindexof", text_row<find_last> },
    { "left", text_row<left> },
    { "ltrim", text_row<trim_leading>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "normalize", text_row<normalize> },
    { "padleading", text_row<pad_leading> },
    { "padleft", text_row<pad_leading> },
    { "padright", text_row<pad_trailing> },
    { "padtrailing", text_row<pad_trailing> },
    { "position", text_row<find_position> },
    { "remove_all", text_row<remove_all>, TEXT_KINDS },
    { "removeall", text_row<remove_all>, TEXT_KINDS, UPDATES, TEXT_KINDS },
    { "removeleading", text_row<remove_leading>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "removeprefix", text_row<remove_leading>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "removesuffix", text_row<remove_trailing>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "removetrailing", text_row<remove_trailing>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "repeat", text_row<repeat> },
    { "replace", text_row<replace>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "replace_first", text_row<replace_first>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "replacefirst", text_row<replace_first>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "replacepattern", text_row<replace_regexp>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "replaceregexp", text_row<replace_regexp>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "right", text_row<right> },
    { "rtrim", text_row<trim_trailing>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "split", text_row<split> },
    { "splitregexp", text_row<split_regexp> },
    { "startswith", text_row<begins_with> },
    { "string_findregexp", text_row<find_regexp> },
    { "string_replaceregexp", text_row<replace_regexp>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "string_splitregexp", text_row<split_regexp> },
    { "stringfindregexp", text_row<find_regexp> },
    { "stringreplaceregexp", text_row<replace_regexp>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "stringsplitregexp", text_row<split_regexp> },
    { "strip_last_component", text_row<strip_last_component> },
    { "striplastcomponent", text_row<strip_last_component> },
    { "sub", text_row<substring> },
    { "substring", text_row<substring> },
    { "title_case", text_row<title_case> },
    { "titlecase", text_row<title_case> },
    { "trim", text_row<trim>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "trimleading", text_row<trim_leading>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "trimleft", text_row<trim_leading>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "trimright", text_row<trim_trailing>, ANY_KIND, UPDATES, TEXT_KINDS },
    { "trimtrailing", text_row<trim_trailing>, ANY_KIND, UPDATES, TEXT_KINDS },
};

// Also sorted by name, in byte order: an underscore comes before the lower-case letters, so
// each_word_break stands ahead of eachcharacter. A spelling with underscores needs its own row. No
// row here limits the receiver's kind, and text_generic_member_applies depends on that.
constexpr MemberRow TEXT_GENERIC_MEMBERS[] = {
    { "capitalize", text_row<capitalize> },
    { "compare", text_row<compare> },
    { "contains", text_row<contains> },
    { "contains_regexp", text_row<contains_regexp> },
    { "containsregexp", text_row<contains_regexp> },
    { "each_character", text_row<each_character> },
    { "each_line_break", text_row<each_line_break> },
    { "each_match", text_row<each_match> },
    { "each_word_break", text_row<each_word> },
    { "eachcharacter", text_row<each_character> },
    { "eachlinebreak", text_row<each_line_break> },
    { "eachmatch", text_row<each_match> },
    { "eachword", text_row<each_word> },
    { "eachwordbreak", text_row<each_word> },
    { "equal", text_row<equals> },
    { "equals", text_row<equals> },
    { "lower", text_row<lower> },
    { "lowercase", text_row<lower> },
    { "matches_regexp", text_row<matches_regexp> },
    { "matchesregexp", text_row<matches_regexp> },
    { "to_title", text_row<to_title> },
    { "tolower", text_row<lower> },
    { "totitle", text_row<to_title> },
    { "toupper", text_row<upper> },
    { "upper", text_row<upper> },
    { "uppercase", text_row<upper> },
};

// A binary search over unsorted rows would silently miss names, so a misplaced, duplicate or
// unnormalised row stops the build instead.
static_assert(sorted_and_unique(STRING_MEMBERS) && all_normalised(STRING_MEMBERS));
static_assert(sorted_and_unique(TEXT_GENERIC_MEMBERS) && all_normalised(TEXT_GENERIC_MEMBERS));
// Adding or removing a row means changing this number too, so a row cannot be lost unnoticed.
static_assert(std::size(STRING_MEMBERS) == 112);
static_assert(std::size(TEXT_GENERIC_MEMBERS) == 26);

Result<Value> call_row(std::span<MemberRow const> rows, Runtime& runtime, Value const& receiver,
    std::string_view name, EvaluatedArgs args)
{
    // The lookup also takes the receiver's kind, so a row limited to TEXT_KINDS, such as
    // remove_all, is not found for other values. A wrong kind and an unknown name give the same
    // error.
    auto const* row = find_family_row(rows, receiver.kind(), name);
    if (!row)
        return TanvoError("unknown member method `" + std::string(name) + "`");
    // The name is passed twice because only the normalised form is known here, and it serves in
    // both places.
    return call_member_row(*row, runtime, receiver, name, name, args);
}

}

// Uses the same lookup as call_text_member_builtin, so a true answer means that the call will find
// its row for this receiver.
bool text_member_builtin_applies(Value const& receiver, std::string_view name)
{
    return find_family_row(STRING_MEMBERS, receiver.kind(), name) != nullptr;
}

Result<Value> call_text_member_builtin(Runtime& runtime, Value const& receiver, std::string_view name, EvaluatedArgs args)
{
    return call_row(STRING_MEMBERS, runtime, receiver, name, args);
}

bool text_generic_member_applies(std::string_view name)
{
    // There is no receiver to ask about, so String stands in for its kind. That works because the
    // generic rows accept every kind. A row limited to some kinds would make this answer differ
    // from what call_text_generic_member finds.
    return find_family_row(TEXT_GENERIC_MEMBERS, ValueKind::String, name) != nullptr;
}

Result<Value> call_text_generic_member(Runtime& runtime, Value const& receiver, std::string_view name, EvaluatedArgs args)
{
    return call_row(TEXT_GENERIC_MEMBERS, runtime, receiver, name, args);
}

}

namespace tanvo {

// The span refers to a constexpr table with static storage, so it can be kept for the whole run.
// The tables have internal linkage, and these two functions are how other code reaches them.
std::span<MemberRow const> text_member_family() { return runtime::STRING_MEMBERS; }
std::span<MemberRow const> text_generic_member_family() { return runtime::TEXT_GENERIC_MEMBERS; }

}
