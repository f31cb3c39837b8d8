// The regexp type over the ICU wrapper: argument rules, state operations, members, the
// one-shot search, replace and split operations and the regular-expression globals.
#include "runtime/text/regexp.h"
#include "runtime/state.h"
#include "runtime/value_helpers.h"
#include "value_items.h"

#include <algorithm>
#include <array>

namespace tanvo::runtime {

namespace {

// Keywords that name a pattern or a subject. The option checks for constructors, one-shot
// operations and handles pass over them, so a spare input or find keyword is not reported as an
// unknown regex option there. The stricter member check, regexp_validate_member_named_args, does
// not consult this list.
constexpr std::string_view RESERVED[] = { "find", "input", "regex", "string", "source", "regexp", "subject", "pattern" };
// In this and the following name lists the order of words has no effect: named() walks the
// arguments and returns the first one in call order whose name is listed.
constexpr std::string_view PATTERN_NAMES[] = { "find", "regex", "regexp", "pattern" };
constexpr std::string_view SPLIT_PATTERN_NAMES[] = { "regex", "regexp", "pattern", "separator", "delimiter" };
constexpr std::string_view INPUT_NAMES[] = { "input", "source", "string", "subject" };
constexpr std::string_view SUBJECT_NAMES[] = { "subject", "source", "string", "input" };
constexpr std::string_view REPLACEMENT_NAMES[] = { "with", "replace", "replacement" };
constexpr std::string_view FIRST_NAMES[] = { "first", "replace_first", "replacefirst" };
// Holds the words of REPLACEMENT_NAMES and FIRST_NAMES together. A word added to either must be
// added here too, or the flag parser will reject it as an unknown regex option.
constexpr std::string_view REPLACE_IGNORED[] = { "replacement", "replace", "with", "replacefirst", "replace_first", "first" };
// The words of SPLIT_PATTERN_NAMES that RESERVED lacks, so that a pattern given as separator or
// delimiter is not taken for an option.
constexpr std::string_view SPLIT_IGNORED[] = { "separator", "delimiter" };

// Fails the enclosing function with the prefix and the wrapper's error text.
#define TRY_REGEX(expr, prefix)                                                        \
    ({                                                                                 \
        auto&& regex_result_ = (expr);                                                 \
        if (regex_result_.is_error()) [[unlikely]]                                     \
            return TanvoError(std::string(prefix) + regex_result_.error().text());     \
        regex_result_.release_value();                                                 \
    })

bool listed(Names names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns a pointer into the caller's argument list, not to a copy. Two callers subtract
// arguments.data() from it to get the index, so it must keep pointing into that same list. Names
// are compared exactly, without case folding.
EvaluatedArg const* named(EvaluatedArgs arguments, Names names)
{
    for (auto const& argument : arguments) {
        if (argument.name && listed(names, *argument.name))
            return &argument;
    }
    return nullptr;
}

bool has_named(EvaluatedArgs arguments, Names names) { return named(arguments, names) != nullptr; }

std::optional<std::string> rendered(EvaluatedArg const* argument)
{
    if (!argument)
        return std::nullopt;
    return render(argument->value);
}

// Positional arguments other than the one at `skip`, by their index in the whole list.
std::vector<size_t> positional_indexes(EvaluatedArgs arguments, std::optional<size_t> skip = {})
{
    std::vector<size_t> indexes;
    for (size_t i = 0; i < arguments.size(); ++i) {
        // An empty `skip` compares unequal to every index and so removes nothing. For the
        // arguments (a, -x=1, b, c) with skip 2 the result is 0 and 3.
        if (!arguments[i].name && i != skip)
            indexes.push_back(i);
    }
    return indexes;
}

std::string backticked(std::string_view text) { return "`" + std::string(text) + "`"; }

TanvoError option_error(std::string_view member, std::string_view keyword)
{
    return TanvoError(std::string(member) + " does not support regex option " + backticked("-" + std::string(keyword)));
}

// Changes the letters A to Z alone. Bytes above the ASCII range pass through, so UTF-8 text stays
// well formed, but accented letters are not folded.
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c + ('a' - 'A'));
    }
    return out;
}

Result<Regex> compile_for_call(std::string_view name, std::string_view pattern, EvaluatedArgs arguments, Names ignored)
{
    // The options are checked before the pattern is compiled, so a call with both an unknown
    // option and a bad pattern reports the option.
    int32_t flags = TRY(regexp_flags_from_args_with_ignored(name, arguments, ignored));
    return TRY_REGEX(Regex::with_flags(pattern, flags),
        std::string(name) + " invalid regex pattern " + backticked(pattern) + ": ");
}

// ==== Option keywords ====

struct FlagKeyword {
    std::string_view name;
    int32_t bit;
};

// Several spellings share one bit, which is harmless because the bits are combined with OR. A word
// that also stands in RESERVED or in the caller's ignored list is skipped before this table is
// searched, so it could not work as an option in that call.
constexpr FlagKeyword FLAG_KEYWORDS[] = {
    { "unixlines", REGEX_UNIX_LINES },
    { "ignorecase", REGEX_CASE_INSENSITIVE },
    { "ignore_case", REGEX_CASE_INSENSITIVE },
    { "comments", REGEX_COMMENTS },
    { "ignorewhitespace", REGEX_COMMENTS },
    { "multiline", REGEX_MULTILINE },
    { "lineanchors", REGEX_MULTILINE },
    { "literal", REGEX_LITERAL },
    { "dotall", REGEX_DOTALL },
    { "unicodeword", REGEX_UWORD },
    { "uword", REGEX_UWORD },
    { "error_on_unknown_escapes", REGEX_ERROR_ON_UNKNOWN_ESCAPES },
    { "erroronunknownescapes", REGEX_ERROR_ON_UNKNOWN_ESCAPES },
};

// The names reported by listMethods and searched by hasMethod. Dispatch uses MEMBERS instead, so a
// new member needs an entry in both. The size is written out: too many names fail to compile,
// while too few would leave empty names at the end of the list.
constexpr std::array<std::string_view, 38> MEMBER_NAMES = {
    "asBoolean", "asString", "appendReplacement", "appendTail", "find", "findCount", "find_count",
    "findPattern", "groupCount", "group_count", "hasMethod", "has_method", "ignoreCase", "input", "isA",
    "isNotA", "listMethods", "list_methods", "methods", "lookingAt", "looking_at", "matchPosition",
    "match_position", "matchString", "match_string", "matches", "matchesStart", "matches_start", "output",
    "replaceAll", "replace_all", "replacePattern", "replaceFirst", "replace_first", "reset", "serialize",
    "split", "type",
};

// Null without a current match, beyond the last group and for a group that took no part.
Result<std::optional<std::pair<size_t, size_t>>> current_group_span(RuntimeRegexp& state, uint64_t group,
    std::string_view failure)
{
    using Span = std::optional<std::pair<size_t, size_t>>;
    // Asked first, so that calling matchString or matchPosition before a find answers null rather
    // than raising the wrapper's error.
    if (!state.regex.has_match())
        return Span {};
    uint32_t count = TRY_REGEX(state.regex.group_count(), failure);
    // Group 0 is the whole match and is not part of the count, so with two groups the numbers 0, 1
    // and 2 pass and 3 gives null. The test also comes before the cast below, which keeps a huge
    // group number from turning negative.
    if (group > count)
        return Span {};
    return TRY_REGEX(state.regex.group_byte_span_optional(int64_t(group)), failure);
}

// ==== Members ====

// Each with the context text that begins its messages.
#define TANVO_ENUMERATE_REGEXP_MEMBERS(M)            \
    M(Type, "regexp type")                           \
    M(AsString, "regexp asString")                   \
    M(AsBoolean, "regexp asBoolean")                 \
    M(IsA, "regexp isA")                             \
    M(IsNotA, "regexp isNotA")                       \
    M(HasMethod, "regexp hasMethod")                 \
    M(ListMethods, "regexp listMethods")             \
    M(Serialize, "regexp serialize")                 \
    M(FindPattern, "regexp findPattern")             \
    M(ReplacePattern, "regexp replacePattern")       \
    M(Output, "regexp output")                       \
    M(IgnoreCase, "regexp ignoreCase")               \
    M(Input, "regexp input")                         \
    M(Find, "regexp find")                           \
    M(FindCount, "regexp findCount")                 \
    M(Matches, "regexp matches")                     \
    M(MatchesStart, "regexp matchesStart")           \
    M(Split, "regexp split")                         \
    M(GroupCount, "regexp groupCount")               \
    M(MatchString, "regexp matchString")             \
    M(MatchPosition, "regexp matchPosition")         \
    M(ReplaceAll, "regexp replaceAll")               \
    M(ReplaceFirst, "regexp replaceFirst")           \
    M(AppendReplacement, "regexp appendReplacement") \
    M(AppendTail, "regexp appendTail")               \
    M(Reset, "regexp reset")

// The enumerators and the texts of context_of are generated from the one list above, so a member
// added there gets both and the two cannot drift apart.
enum class Member : uint8_t {
#define M(member, context) member,
    TANVO_ENUMERATE_REGEXP_MEMBERS(M)
#undef M
};

constexpr std::string_view context_of(Member member)
{
    switch (member) {
#define M(member, context) \
    case Member::member: return context;
        TANVO_ENUMERATE_REGEXP_MEMBERS(M)
#undef M
    }
    // Reached only by a value that is not one of the enumerators, as the switch covers the whole
    // list.
    return {};
}

struct MemberName {
    std::string_view name;  // normalised
    Member member;
};

// Maps each accepted spelling to its member. Spellings with one meaning share an enumerator, and
// with it the message text: lookingat runs as MatchesStart, so its errors speak of matchesStart.
constexpr MemberName MEMBERS[] = {
    { "find", Member::Find }, { "matchstring", Member::MatchString }, { "match_string", Member::MatchString },
    { "matchposition", Member::MatchPosition }, { "match_position", Member::MatchPosition },
    { "appendreplacement", Member::AppendReplacement }, { "append_replacement", Member::AppendReplacement },
    { "appendtail", Member::AppendTail }, { "append_tail", Member::AppendTail }, { "output", Member::Output },
    { "input", Member::Input }, { "type", Member::Type }, { "asstring", Member::AsString },
    { "asboolean", Member::AsBoolean }, { "isa", Member::IsA }, { "isnota", Member::IsNotA },
    { "hasmethod", Member::HasMethod }, { "has_method", Member::HasMethod },
    { "listmethods", Member::ListMethods }, { "list_methods", Member::ListMethods },
    { "methods", Member::ListMethods }, { "serialize", Member::Serialize },
    { "findpattern", Member::FindPattern }, { "find_pattern", Member::FindPattern },
    { "replacepattern", Member::ReplacePattern }, { "replace_pattern", Member::ReplacePattern },
    { "ignorecase", Member::IgnoreCase }, { "ignore_case", Member::IgnoreCase },
    { "findcount", Member::FindCount }, { "find_count", Member::FindCount }, { "matches", Member::Matches },
    { "matchesstart", Member::MatchesStart }, { "matches_start", Member::MatchesStart },
    { "lookingat", Member::MatchesStart }, { "looking_at", Member::MatchesStart }, { "split", Member::Split },
    { "groupcount", Member::GroupCount }, { "group_count", Member::GroupCount },
    { "replaceall", Member::ReplaceAll }, { "replace_all", Member::ReplaceAll },
    { "replacefirst", Member::ReplaceFirst }, { "replace_first", Member::ReplaceFirst },
    { "reset", Member::Reset },
};

// Compares exactly, so the caller must pass a name that is already normalised: findCount in mixed
// case is not found here, findcount is.
std::optional<Member> find_member(std::string_view name)
{
    for (auto const& entry : MEMBERS) {
        if (entry.name == name)
            return entry.member;
    }
    return std::nullopt;
}

// Builds a string on every call. Inside TRY_REGEX it stands in the prefix position, which is
// evaluated on an error alone, so the normal path does not pay for it.
std::string failure_of(Member member) { return std::string(context_of(member)) + " failed: "; }

// The input argument of a member: a keyword input, source, string or subject, else the first
// positional argument.
std::optional<std::string> member_input(EvaluatedArgs arguments) { return regexp_member_arg(arguments, INPUT_NAMES, 0); }

Result<Value> replace_member(RuntimeRegexp& state, Member member, EvaluatedArgs arguments)
{
    std::string_view context = context_of(member);
    // The arguments are resolved before the state is touched, so a call without a replacement
    // fails and leaves the stored input and replacement as they were.
    auto resolved = TRY(regexp_replace_member_args(arguments, state.input, context));
    // Input and replacement stay in the state after the call: a later input or replacePattern
    // member reports these values, and a later replaceAll with one positional argument works on
    // this input. They are kept even when the replacement below fails.
    state.input = std::move(resolved.input);
    state.replace_pattern = std::move(resolved.replacement);
    auto scope = member == Member::ReplaceFirst ? ReplaceScope::First : ReplaceScope::All;
    std::string text = TRY_REGEX(state.regex.replace(state.input, state.replace_pattern, scope),
        std::string(context) + " invalid regex replacement " + backticked(state.replace_pattern) + ": ");
    // Rewinds the regex so that a later find starts from the beginning. The collected output and
    // the append position are left alone.
    TRY_REGEX(state.regex.reset_input(), std::string(context) + " reset failed: ");
    return Value::string(std::move(text));
}

// Applies the keywords in a fixed order: pattern, replacement, case option, input. The input comes
// last because set_regexp_pattern puts a new regex in place, and the input given here must reach
// that one.
Result<void> reset_member(RuntimeRegexp& state, EvaluatedArgs arguments)
{
    TRY(regexp_validate_member_named_args("regexp reset", arguments,
        { "input", "source", "string", "subject", "find", "pattern", "regexp", "regex", "replacement", "replace",
            "with", "ignorecase", "ignore_case" }));
    if (auto pattern = regexp_named_arg(arguments, { "find", "pattern", "regexp", "regex" }))
        TRY(set_regexp_pattern(state, *pattern));
    if (auto replacement = regexp_named_arg(arguments, REPLACEMENT_NAMES))
        state.replace_pattern = std::move(*replacement);
    if (auto const* ignore_case = named(arguments, { "ignorecase", "ignore_case" })) {
        // Clears just this bit before setting it again, so the other options survive. With
        // case-insensitive and dotall set, an ignorecase of false leaves dotall.
        state.flags &= ~int32_t(REGEX_CASE_INSENSITIVE);
        if (ignore_case->value.is_truthy())
            state.flags |= REGEX_CASE_INSENSITIVE;
        // The flags take effect only when a regex is compiled, so the current pattern is compiled
        // again. The copy is passed because set_regexp_pattern writes to find_pattern while
        // reading its argument.
        std::string pattern = state.find_pattern;
        TRY(set_regexp_pattern(state, pattern));
    }
    // A positional argument counts as the input here too, while a pattern or replacement must be
    // named. Without an input the current text is kept and the search merely goes back to its
    // start.
    if (auto input = member_input(arguments))
        TRY(set_regexp_input(state, *input));
    else
        TRY_REGEX(state.regex.reset_input(), "regexp reset failed: ");
    // set_regexp_input has already cleared both on the first branch. These lines do it for the
    // second, where only the search position was reset.
    state.output.clear();
    state.append_position = 0;
    return {};
}

// The members that never fail and ignore their keywords.
std::optional<Value> describing_member(Member member, EvaluatedArgs arguments)
{
    // The empty name list matches no keyword, so this takes the first positional argument and
    // nothing else.
    auto first = [&] { return regexp_member_arg(arguments, {}, 0); };
    switch (member) {
    case Member::Type: return Value::string("regexp");
    case Member::AsString: return Value::string("");
    case Member::AsBoolean: return Value::boolean(true);
    case Member::IsA:
    case Member::IsNotA: {
        // A missing type name counts as a different type: isA() gives false and isNotA() gives
        // true. Case does not matter, so isA("RegExp") gives true.
        auto name = first();
        bool is_regexp = name && lower_ascii(*name) == "regexp";
        return Value::boolean(member == Member::IsA ? is_regexp : !is_regexp);
    }
    case Member::HasMethod: {
        auto name = first();
        if (!name)
            return Value::boolean(false);
        // Both sides are lowered, so FINDCOUNT finds findCount. Underscores are kept, and
        // find_count is found because the list has it as an entry of its own.
        std::string wanted = lower_ascii(*name);
        auto names = regexp_member_names();
        return Value::boolean(std::any_of(names.begin(), names.end(),
            [&](std::string_view name) { return lower_ascii(name) == wanted; }));
    }
    case Member::ListMethods: {
        ValueList items;
        for (auto name : regexp_member_names())
            items.push_back(Value::string(name));
        return Value::array(std::move(items));
    }
    // Tells call_regexp_member that this group does not answer the member, so that it tries the
    // next one.
    default: return std::nullopt;
    }
}

// The members that read the state only.
std::optional<Result<Value>> reading_member(RuntimeRegexp& state, Member member, EvaluatedArgs arguments)
{
    // Selects the members before any argument is checked. Without this step the keyword check
    // below would reject keywords that belong to members answered later, such as the group of
    // matchString.
    switch (member) {
    case Member::FindPattern:
    case Member::ReplacePattern:
    case Member::Output:
    case Member::IgnoreCase: break;
    default: return std::nullopt;
    }
    // The empty list of allowed names makes any keyword an error. Positional arguments are not
    // looked at and are ignored.
    if (auto checked = regexp_validate_member_named_args(context_of(member), arguments, {}); checked.is_error())
        return Result<Value>(checked.release_error());
    switch (member) {
    case Member::FindPattern: return Result<Value>(Value::string(state.find_pattern));
    case Member::ReplacePattern: return Result<Value>(Value::string(state.replace_pattern));
    case Member::Output: return Result<Value>(Value::string(state.output));
    // Only IgnoreCase can arrive here, as the first switch let four members through and the other
    // three have their own case. The answer comes from the current flags, so it follows a change
    // made by reset.
    default: return Result<Value>(Value::boolean((state.flags & REGEX_CASE_INSENSITIVE) != 0));
    }
}

// findCount, matches, matchesStart and split: an input argument replaces `input` alone.
Result<Value> whole_input_member(RuntimeRegexp& state, Member member, EvaluatedArgs arguments)
{
    TRY(regexp_validate_member_named_args(context_of(member), arguments, INPUT_NAMES));
    // Does not go through set_regexp_input, so the output and append position gathered by
    // appendReplacement stay as they are. The text reaches the regex as the argument of the calls
    // below.
    if (auto input = member_input(arguments))
        state.input = std::move(*input);
    switch (member) {
    case Member::FindCount: {
        auto matches = TRY_REGEX(state.regex.find_all(state.input), failure_of(member));
        return Value::small_integer(i128(matches.size()));
    }
    case Member::Matches: return Value::boolean(TRY_REGEX(state.regex.matches(state.input), failure_of(member)));
    case Member::MatchesStart:
        return Value::boolean(TRY_REGEX(state.regex.matches_start(state.input), failure_of(member)));
    // This is Split, the last of the four members that state_member sends here. It rewinds the
    // regex afterwards, which the other three do not.
    default: {
        auto pieces = TRY_REGEX(state.regex.split(state.input), failure_of(member));
        TRY_REGEX(state.regex.reset_input(), "regexp split reset failed: ");
        return string_array(std::move(pieces));
    }
    }
}

// Runs the members that depend on or change the search state. Those that act as setters or append
// to the output return the receiver, so that calls can be chained; the others return their result.
Result<Value> state_member(RuntimeRegexp& state, Member member, Value const& receiver, EvaluatedArgs arguments)
{
    std::string_view context = context_of(member);
    switch (member) {
    case Member::Input: {
        TRY(regexp_validate_member_named_args(context, arguments, INPUT_NAMES));
        // The member reads or writes depending on its arguments: without one it returns the
        // current input, with one it replaces the input, clears the output and returns the regexp.
        auto input = member_input(arguments);
        if (!input)
            return Value::string(state.input);
        TRY(set_regexp_input(state, *input));
        return receiver;
    }
    case Member::Find: {
        TRY(regexp_validate_member_named_args(context, arguments, INPUT_NAMES));
        // Giving an input restarts the search, so a loop that passes it each time would find the
        // first match again and again. A loop sets the input once and then calls find without
        // arguments, which goes on from the previous match.
        if (auto input = member_input(arguments))
            TRY(set_regexp_input(state, *input));
        return Value::boolean(TRY_REGEX(state.regex.find_next(), failure_of(member)));
    }
    case Member::FindCount:
    case Member::Matches:
    case Member::MatchesStart:
    case Member::Split: return whole_input_member(state, member, arguments);
    case Member::GroupCount: {
        TRY(regexp_validate_member_named_args(context, arguments, {}));
        return Value::small_integer(TRY_REGEX(state.regex.group_count(), failure_of(member)));
    }
    case Member::MatchString:
    case Member::MatchPosition: {
        TRY(regexp_validate_member_named_args(context, arguments, { "group" }));
        // Without an argument the group is 0, the whole match. A name is turned into its number
        // here, so the two functions below deal with numbers alone.
        uint64_t group = TRY(regexp_group_arg(state.regex, arguments));
        return member == Member::MatchString ? regexp_match_string(state, group) : regexp_match_position(state, group);
    }
    case Member::ReplaceAll:
    case Member::ReplaceFirst: return replace_member(state, member, arguments);
    case Member::AppendReplacement: {
        TRY(regexp_validate_member_named_args(context, arguments, { "replacement", "replace", "with" }));
        // Falls back to the replacement stored in the state. One given here is used for this call
        // and not stored, unlike the replacement of replaceAll and replaceFirst.
        auto replacement = regexp_member_arg(arguments, { "replacement", "replace", "with" }, 0);
        TRY(regexp_append_replacement(state, replacement ? *replacement : state.replace_pattern));
        return receiver;
    }
    case Member::AppendTail: {
        TRY(regexp_validate_member_named_args(context, arguments, {}));
        TRY(regexp_append_tail(state));
        return receiver;
    }
    case Member::Reset: {
        TRY(reset_member(state, arguments));
        return receiver;
    }
    default: return TanvoError("unknown regexp member method " + backticked(context_of(member)));
    }
}

}

// ==== The table ====

namespace {

// Counts live handles over all tables. Relaxed order is enough because the number is a plain count
// and no other data is published through it.
std::atomic<uint64_t> s_live_regexps { 0 };

// Ties one regexp state to a numbered handle. The state is stored inside the handle, so the
// pointer that RegexpTable::handle gives out is valid only as long as the handle lives.
class RegexpHandle final : public TabledHandle {
public:
    RegexpHandle(uint64_t number, std::shared_ptr<HandleTable> table, RuntimeRegexp&& regexp)
        : TabledHandle("regexp", number, std::move(table))
        , regexp(std::move(regexp))
    {
        // Counted in the body, after the base and the state have been built. If building them
        // throws, the destructor does not run and the counter has not been raised either.
        s_live_regexps.fetch_add(1, std::memory_order_relaxed);
    }
    ~RegexpHandle() override { s_live_regexps.fetch_sub(1, std::memory_order_relaxed); }

    RuntimeRegexp regexp;
};

}

uint64_t live_regexp_handles() { return s_live_regexps.load(std::memory_order_relaxed); }

Value RegexpTable::add(RuntimeRegexp&& regexp)
{
    uint64_t id = m_next_id++;
    // The handle is given its own shared pointer to m_live, so the lookup table cannot be
    // destroyed while a handle still refers to it.
    return Value::handle(ValueKind::Regexp, new RegexpHandle(id, m_live, std::move(regexp)));
}

// Callers use the returned pointer within one operation and do not store it. An unknown number is
// an error rather than a null pointer, so they can dereference the result directly.
Result<RuntimeRegexp*> RegexpTable::handle(uint64_t id)
{
    auto* handle = m_live->find(id);
    if (!handle)
        return TanvoError("unknown regexp handle " + std::to_string(id));
    // The cast is unchecked and relies on m_live holding only the RegexpHandle objects made by
    // add.
    return &static_cast<RegexpHandle*>(handle)->regexp;
}

// ==== EvaluatedArgs ====

std::optional<FoundArgument> regexp_find_arg_with_index(EvaluatedArgs arguments, Names names, size_t n)
{
    // A keyword wins over position, and `n` then plays no part. The pointer difference gives the
    // index in the whole list, which callers need to keep the same argument from being used twice.
    if (auto const* argument = named(arguments, names))
        return FoundArgument { &argument->value, size_t(argument - arguments.data()) };
    for (size_t i = 0; i < arguments.size(); ++i) {
        // The count goes down only at positional arguments, because the name test comes first. For
        // (-x=1, a, b) with n = 1, a lowers n to 0 and b is returned with index 2, its place in
        // the whole list.
        if (!arguments[i].name && n-- == 0)
            return FoundArgument { &arguments[i].value, i };
    }
    return std::nullopt;
}

std::optional<std::string> regexp_named_arg(EvaluatedArgs arguments, Names names)
{
    return rendered(named(arguments, names));
}

std::optional<std::string> regexp_member_arg(EvaluatedArgs arguments, Names names, size_t n)
{
    auto found = regexp_find_arg_with_index(arguments, names, n);
    if (!found)
        return std::nullopt;
    return render(*found->value);
}

std::optional<std::string> regexp_find_unconsumed_arg(EvaluatedArgs arguments, Names names, std::span<size_t const> consumed)
{
    // `consumed` limits the positional search alone; a keyword argument is taken without looking
    // at it.
    if (auto const* argument = named(arguments, names))
        return render(argument->value);
    for (size_t i = 0; i < arguments.size(); ++i) {
        // The consumed entries are indexes in the whole list. In a replace call with ("[0-9]",
        // "#") the pattern has consumed 0, so the replacement is the argument at 1.
        if (!arguments[i].name && std::find(consumed.begin(), consumed.end(), i) == consumed.end())
            return render(arguments[i].value);
    }
    return std::nullopt;
}

std::optional<uint64_t> regexp_member_arg_id(EvaluatedArgs arguments, Names names, size_t n)
{
    auto found = regexp_find_arg_with_index(arguments, names, n);
    // Yields a number only if the argument found is a regexp value. Pattern text gives no result,
    // and later arguments are not tried in its place.
    if (!found || !found->value->is(ValueKind::Regexp))
        return std::nullopt;
    return found->value->number();
}

// Takes the keyword, else the first positional argument that is not the pattern, else an empty
// string. The constructor therefore does not fail for lack of a replacement.
std::string regexp_constructor_replacement(EvaluatedArgs arguments, std::optional<size_t> pattern_index)
{
    if (auto replacement = regexp_named_arg(arguments, REPLACEMENT_NAMES))
        return std::move(*replacement);
    auto others = positional_indexes(arguments, pattern_index);
    return others.empty() ? std::string() : render(arguments[others[0]].value);
}

std::string regexp_constructor_input(EvaluatedArgs arguments, std::optional<size_t> pattern_index)
{
    if (auto input = regexp_named_arg(arguments, SUBJECT_NAMES))
        return std::move(*input);
    auto others = positional_indexes(arguments, pattern_index);
    if (others.empty())
        return {};
    // For regexp("[0-9]", "#", "a1") the others are 1 and 2, so the input is a1 and the
    // replacement #. With a single other argument that one is the input, which suits a call that
    // names its replacement; without such a keyword, regexp_constructor_replacement returns the
    // same argument.
    return render(arguments[others.size() >= 2 ? others[1] : others[0]].value);
}

// Sorts keywords and positional arguments into input and replacement. What the keywords have
// filled is left out, and the positional arguments supply the rest.
Result<ReplaceMemberArgs> regexp_replace_member_args(EvaluatedArgs arguments, std::string_view current_input, std::string_view member)
{
    TRY(regexp_validate_member_named_args(member, arguments,
        { "with", "input", "source", "string", "subject", "replace", "replacement" }));
    auto input = regexp_named_arg(arguments, SUBJECT_NAMES);
    auto replacement = regexp_named_arg(arguments, REPLACEMENT_NAMES);
    auto positional = positional_indexes(arguments);
    // Translates a place among the positional arguments into the whole list. It does no range
    // check, so each use below first makes sure that enough positional arguments exist.
    auto at = [&](size_t i) { return render(arguments[positional[i]].value); };
    if (!input && !replacement) {
        // Two positional arguments mean input, then replacement. A single one is the replacement,
        // and the stored input is used: replaceAll("#") works on the current text.
        if (positional.size() >= 2) {
            input = at(0);
            replacement = at(1);
        } else if (positional.size() == 1) {
            replacement = at(0);
        }
    } else if (!input) {
        // The replacement came by keyword, so a positional argument can only be the input.
        if (!positional.empty())
            input = at(0);
    } else if (!replacement && !positional.empty()) {
        replacement = at(0);
    }
    // Tests whether a replacement was given, not whether it has text, so an empty string is
    // accepted and deletes the matches.
    if (!replacement)
        return TanvoError(std::string(member) + " requires a replacement string");
    return ReplaceMemberArgs { input ? std::move(*input) : std::string(current_input), std::move(*replacement) };
}

Result<uint64_t> regexp_group_arg(Regex& regex, EvaluatedArgs arguments)
{
    auto found = regexp_find_arg_with_index(arguments, { "group" }, 0);
    // No group argument means group 0, the whole match.
    if (!found)
        return uint64_t(0);
    if (auto number = as_integer(*found->value)) {
        if (*number < 0)
            return TanvoError("regexp group must be non-negative");
        // A number too large for 64 bits is held at the maximum, which current_group_span then
        // treats as beyond the last group and answers with null. A plain cast would wrap, turning
        // 2^64 + 1 into group 1.
        return *number > i128(UINT64_MAX) ? UINT64_MAX : uint64_t(*number);
    }
    std::string name = render(*found->value);
    // A value that is not an integer is looked up as a group name. An unknown name is an error,
    // whereas a number that is too high gives null.
    int32_t number = TRY_REGEX(regex.group_number_from_name(name), "regexp group " + backticked(name) + " failed: ");
    return uint64_t(number);
}

// Used when the pattern is a regexp value, which was compiled with its own flags. An option such
// as ignorecase could no longer take effect, so it is rejected instead of being silently ignored.
Result<void> regexp_validate_handle_args(std::string_view member, EvaluatedArgs arguments, Names further)
{
    for (auto const& argument : arguments) {
        if (argument.name && !listed(RESERVED, *argument.name) && !listed(further, *argument.name))
            return option_error(member, *argument.name);
    }
    return {};
}

// Accepts exactly the listed keywords, with no allowance for the reserved ones. Positional
// arguments are not checked, so surplus ones pass unnoticed.
Result<void> regexp_validate_member_named_args(std::string_view context, EvaluatedArgs arguments, Names allowed)
{
    for (auto const& argument : arguments) {
        if (argument.name && !listed(allowed, *argument.name))
            return TanvoError(std::string(context) + " does not support named argument "
                + backticked("-" + *argument.name));
    }
    return {};
}

Result<int32_t> regexp_flags_from_args_with_ignored(std::string_view member, EvaluatedArgs arguments, Names ignored)
{
    int32_t flags = 0;
    for (auto const& argument : arguments) {
        // Positional arguments, pattern and subject keywords, and the caller's own keywords are
        // not options, so they are passed over here.
        if (!argument.name || listed(RESERVED, *argument.name) || listed(ignored, *argument.name))
            continue;
        auto flag = std::find_if(std::begin(FLAG_KEYWORDS), std::end(FLAG_KEYWORDS),
            [&](FlagKeyword const& keyword) { return keyword.name == *argument.name; });
        // An unknown option is an error even when its value is false.
        if (flag == std::end(FLAG_KEYWORDS))
            return option_error(member, *argument.name);
        // A false value sets nothing but does not clear a bit either. With ignorecase true and
        // ignore_case false the bit stays set.
        if (argument.value.is_truthy())
            flags |= flag->bit;
    }
    return flags;
}

std::span<std::string_view const> regexp_member_names() { return MEMBER_NAMES; }

// ==== One-shot operations with pattern text ====

Value flattened_captures_value(std::vector<Captures> const& all)
{
    // Puts the groups of all matches into one flat array, the whole match before its groups. A
    // group that took no part becomes null so that later items keep their place: (a)|(b) on "ab"
    // gives a, a, null, b, null, b. Without a match the array is empty.
    ValueList items;
    for (auto const& captures : all) {
        for (auto const& group : captures)
            items.push_back(group.text ? Value::string(*group.text) : Value::null());
    }
    return Value::array(std::move(items));
}

// Compiles the pattern for this one call and keeps nothing, in contrast to regexp_handle_find,
// which leaves its subject and first match in the handle.
Result<Value> regexp_find_matches(std::string_view name, std::string_view input, std::string_view pattern, EvaluatedArgs arguments)
{
    Regex regex = TRY(compile_for_call(name, pattern, arguments, {}));
    auto all = TRY_REGEX(regex.captures_all(input), std::string(name) + " regex search failed: ");
    return flattened_captures_value(all);
}

Result<Value> regexp_match_values(std::string_view name, std::string_view input, std::string_view pattern, EvaluatedArgs arguments)
{
    // Shares options and errors with regexp_find_matches, but the result holds one string for each
    // match and leaves the groups out.
    Regex regex = TRY(compile_for_call(name, pattern, arguments, {}));
    auto matches = TRY_REGEX(regex.find_all(input), std::string(name) + " regex search failed: ");
    ValueList items;
    items.reserve(matches.size());
    for (auto& match : matches)
        items.push_back(Value::string(std::move(match.text)));
    return Value::array(std::move(items));
}

Result<Value> regexp_replace_matches(std::string_view name, std::string_view input, std::string_view pattern,
    std::string_view replacement, EvaluatedArgs arguments, ReplaceScope scope)
{
    // The replacement and first-only keywords stand in the same argument list as the options, so
    // they must be ignored when the flags are read.
    Regex regex = TRY(compile_for_call(name, pattern, arguments, REPLACE_IGNORED));
    return Value::string(TRY_REGEX(regex.replace(input, replacement, scope),
        std::string(name) + " invalid regex replacement " + backticked(replacement) + ": "));
}

Result<Value> regexp_split_matches(std::string_view name, std::string_view input, std::string_view pattern, EvaluatedArgs arguments)
{
    Regex regex = TRY(compile_for_call(name, pattern, arguments, SPLIT_IGNORED));
    return string_array(TRY_REGEX(regex.split(input), std::string(name) + " regex split failed: "));
}

Result<Value> regexp_find_member_value(std::string_view member, Value const& receiver, EvaluatedArgs arguments)
{
    auto pattern = regexp_member_arg(arguments, PATTERN_NAMES, 0);
    if (!pattern)
        return TanvoError(std::string(member) + " requires a regex pattern");
    // The whole argument list is passed on, because the option keywords in it are still to be read
    // when the pattern is compiled.
    return regexp_find_matches(member, render(receiver), *pattern, arguments);
}

// Only the first match is replaced when a first-only keyword is true.
Result<Value> regexp_replace_member_value(std::string_view member, Value const& receiver, EvaluatedArgs arguments)
{
    auto pattern = regexp_find_arg_with_index(arguments, PATTERN_NAMES, 0);
    if (!pattern)
        return TanvoError(std::string(member) + " requires a regex pattern");
    // Marks the pattern's place as used. Otherwise a call with one positional argument would take
    // the pattern text as its replacement instead of reporting that none was given.
    size_t consumed[] = { pattern->index };
    auto replacement = regexp_find_unconsumed_arg(arguments, REPLACEMENT_NAMES, consumed);
    if (!replacement)
        return TanvoError(std::string(member) + " requires a replacement string");
    auto const* first = named(arguments, FIRST_NAMES);
    auto scope = first && first->value.is_truthy() ? ReplaceScope::First : ReplaceScope::All;
    return regexp_replace_matches(member, render(receiver), render(*pattern->value), *replacement, arguments, scope);
}

Result<Value> regexp_split_member_value(std::string_view member, Value const& receiver, EvaluatedArgs arguments)
{
    auto pattern = regexp_member_arg(arguments, SPLIT_PATTERN_NAMES, 0);
    if (!pattern)
        return TanvoError(std::string(member) + " requires a regex pattern");
    return regexp_split_matches(member, render(receiver), *pattern, arguments);
}

// ==== Regexp state operations ====

Result<void> set_regexp_input(RuntimeRegexp& state, std::string_view text)
{
    // The output and append position describe progress through the old text, so they must be
    // cleared together with every change of input made here. A position left over from a longer
    // text could lie past the end of the new one.
    state.input.assign(text);
    state.output.clear();
    state.append_position = 0;
    TRY_REGEX(state.regex.set_input(state.input), "regexp input failed: ");
    TRY_REGEX(state.regex.reset_input(), "regexp input failed: ");
    return {};
}

Result<void> set_regexp_pattern(RuntimeRegexp& state, std::string_view text)
{
    state.find_pattern.assign(text);
    // Compiles with the flags held in the state, which is why reset changes the flags before it
    // calls this function. On a failure the function returns here, before the output is cleared.
    state.regex = TRY_REGEX(Regex::with_flags(state.find_pattern, state.flags),
        "regexp invalid regex pattern " + backticked(state.find_pattern) + ": ");
    // The regex is a new object, so it must be given the current input again before a find can use
    // it. The search then starts from the beginning, whatever the old regex had matched.
    TRY_REGEX(state.regex.set_input(state.input), "regexp pattern reset failed: ");
    TRY_REGEX(state.regex.reset_input(), "regexp pattern reset failed: ");
    state.output.clear();
    state.append_position = 0;
    return {};
}

// Together with find and appendTail this builds a replaced text step by step. On "a1b2c" with the
// pattern [0-9] and the replacement #, the first find and append give "a#" with position 2, the
// second pair gives "a#b#" with position 4, and appendTail adds "c".
Result<void> regexp_append_replacement(RuntimeRegexp& state, std::string_view replacement)
{
    if (!state.regex.has_match())
        return TanvoError("regexp appendReplacement requires a current match");
    auto captures = TRY_REGEX(state.regex.build_current_captures(), "regexp appendReplacement failed: ");
    if (captures.empty())
        return TanvoError("regexp appendReplacement missing full match");
    auto const& whole = captures[0];
    if (!whole.start || !whole.end)
        return TanvoError("regexp appendReplacement missing match span");
    size_t start = *whole.start, end = *whole.end;
    // A start before the append position means that this text has been copied already, as when the
    // member is called twice for one match. The check also protects the subtraction below, which
    // is unsigned and would wrap. An empty match right at the position passes.
    if (start < state.append_position || end < start || end > state.input.size())
        return TanvoError("regexp appendReplacement match span is invalid");
    state.output.append(state.input, state.append_position, start - state.append_position);
    // Expands the replacement with the function below, from the captures of the current match.
    // replaceAll and replaceFirst hand their replacement text to the regex wrapper instead.
    state.output += regexp_interpolate_replacement(replacement, captures);
    state.append_position = end;
    return {};
}

Result<void> regexp_append_tail(RuntimeRegexp& state)
{
    // Members such as split or replaceAll change the input without moving the append position, so
    // it can lie past the end of a shorter text. std::string::append would throw for such a
    // position; the check turns that into an error value.
    if (state.append_position > state.input.size())
        return TanvoError("regexp appendTail state is invalid");
    state.output.append(state.input, state.append_position);
    // With the position at the end, a second appendTail adds nothing.
    state.append_position = state.input.size();
    return {};
}

std::string regexp_interpolate_replacement(std::string_view replacement, Captures const& captures)
{
    std::string out;
    out.reserve(replacement.size());
    for (size_t i = 0; i < replacement.size(); ++i) {
        char c = replacement[i];
        // A reference is $ or a backslash followed by one digit, so "$12" means group 1 and then
        // the character 2. Without a digit the sign is copied as it stands: "$$1" gives a dollar
        // sign followed by group 1.
        bool reference = (c == '$' || c == '\\') && i + 1 < replacement.size() && replacement[i + 1] >= '0'
            && replacement[i + 1] <= '9';
        if (!reference) {
            out += c;
            continue;
        }
        // The increment consumes the digit, so the loop goes on after it and does not copy it as
        // text.
        size_t group = size_t(replacement[++i] - '0');
        // A group that does not exist or took no part in the match adds nothing. With group 1
        // holding x, "<$1>" gives <x>, and "<$9>" gives <> when there are fewer than nine groups.
        if (group < captures.size() && captures[group].text)
            out += *captures[group].text;
    }
    return out;
}

Result<Value> regexp_match_string(RuntimeRegexp& state, uint64_t group)
{
    auto span = TRY(current_group_span(state, group, "regexp matchString failed: "));
    if (!span)
        return Value::null();
    // The span is in bytes, as substr needs. A group that matched empty text gives an empty
    // string, which differs from the null of a group that took no part.
    return Value::string(state.regex.subject().substr(span->first, span->second - span->first));
}

// Counts characters on from the previous answer, so a find loop over a long input stays linear.
Result<Value> regexp_match_position(RuntimeRegexp& state, uint64_t group)
{
    auto span = TRY(current_group_span(state, group, "regexp matchPosition failed: "));
    if (!span)
        return Value::null();
    // Positions are counted in characters from 1, not in bytes. In the UTF-8 text "é1" the match
    // of [0-9] starts at byte 2, which is character index 1, so the answer is position 2 and
    // length 1.
    size_t position = state.regex.character_index(span->first) + 1;
    size_t length = count_characters(state.regex.subject().substr(span->first, span->second - span->first));
    return pair_value(Value::small_integer(i128(position)), Value::small_integer(i128(length)));
}

// ==== The regexp type ====

Result<Value> call_regexp_constructor(RegexpTable& table, std::string_view called, EvaluatedArgs arguments)
{
    // The pattern is looked for first because its index must be left out when the replacement and
    // input are picked from the positional arguments. With a named pattern, the first positional
    // argument is already free for them.
    auto pattern_argument = regexp_find_arg_with_index(arguments, PATTERN_NAMES, 0);
    if (!pattern_argument)
        return TanvoError(std::string(called) + " requires a regex pattern");
    std::string pattern = render(*pattern_argument->value);
    std::string replacement = regexp_constructor_replacement(arguments, pattern_argument->index);
    std::string input = regexp_constructor_input(arguments, pattern_argument->index);
    int32_t flags = TRY(regexp_flags_from_args_with_ignored(called, arguments, { "replacement", "replace", "with" }));
    Regex regex = TRY_REGEX(Regex::with_flags(pattern, flags),
        std::string(called) + " invalid regex pattern " + backticked(pattern) + ": ");
    // The prefix is made only on a failure.
    auto input_failure = [&] { return std::string(called) + " regex input failed: "; };
    TRY_REGEX(regex.set_input(input), input_failure());
    TRY_REGEX(regex.reset_input(), input_failure());
    // The flags are stored beside the compiled regex because set_regexp_pattern needs them to
    // compile a later pattern in the same way, and ignoreCase reads its answer from them.
    return table.add(RuntimeRegexp {
        std::move(regex), std::move(pattern), std::move(replacement), std::move(input), {}, 0, flags });
}

Result<Value> call_regexp_member(RegexpTable& table, Value const& receiver, std::string_view member, EvaluatedArgs arguments)
{
    if (!receiver.is(ValueKind::Regexp))
        return TanvoError(std::string(member) + " is not defined for " + std::string(receiver.type_name()));
    RuntimeRegexp& state = *TRY(table.handle(receiver.number()));
    auto selected = find_member(member);
    if (!selected)
        return TanvoError("unknown regexp member method " + backticked(member));
    // The groups are asked in turn, and an empty answer means that the next should try.
    // state_member comes last and has no way to pass a member on: anything it does not know is an
    // error.
    if (auto answer = describing_member(*selected, arguments))
        return std::move(*answer);
    // Serialize is a known name and appears in listMethods, but calling it gives this error. It
    // must be caught here, since no later group has a case for it.
    if (*selected == Member::Serialize)
        return TanvoError("object_serialize is not defined for regexp");
    if (auto answer = reading_member(state, *selected, arguments))
        return std::move(*answer);
    return state_member(state, *selected, receiver, arguments);
}

Result<Value> regexp_handle_find(RegexpTable& table, std::string_view called, std::string_view subject, uint64_t id)
{
    RuntimeRegexp& state = *TRY(table.handle(id));
    // The subject replaces the input held in the handle and stays there after the call, so every
    // holder of the same regexp value sees it.
    state.input.assign(subject);
    auto search_failure = [&] { return std::string(called) + " regex search failed: "; };
    auto input_failure = [&] { return std::string(called) + " regex input failed: "; };
    auto all = TRY_REGEX(state.regex.captures_all(state.input), search_failure());
    // The search above has run through the whole text. Without a match there is nothing to make
    // current; otherwise the regex is rewound and moved to the first match, so that matchString
    // and matchPosition can be used right after this call.
    if (!all.empty()) {
        // Leave the first match current, as a find would.
        TRY_REGEX(state.regex.set_input(state.input), input_failure());
        TRY_REGEX(state.regex.reset_input(), input_failure());
        TRY_REGEX(state.regex.find_next(), search_failure());
    }
    return flattened_captures_value(all);
}

Result<Value> regexp_handle_replace(RegexpTable& table, std::string_view called, std::string_view subject, uint64_t id,
    std::string_view replacement, ReplaceScope scope)
{
    RuntimeRegexp& state = *TRY(table.handle(id));
    state.input.assign(subject);
    // The replacement is used for this call alone. The one stored in the state stays unchanged,
    // unlike in replace_member.
    std::string text = TRY_REGEX(state.regex.replace(state.input, replacement, scope),
        std::string(called) + " invalid regex replacement " + backticked(replacement) + ": ");
    TRY_REGEX(state.regex.reset_input(), std::string(called) + " regex reset failed: ");
    return Value::string(std::move(text));
}

Result<Value> regexp_handle_split(RegexpTable& table, std::string_view called, std::string_view subject, uint64_t id)
{
    RuntimeRegexp& state = *TRY(table.handle(id));
    state.input.assign(subject);
    auto pieces = TRY_REGEX(state.regex.split(state.input), std::string(called) + " regex split failed: ");
    TRY_REGEX(state.regex.reset_input(), std::string(called) + " regex reset failed: ");
    return string_array(std::move(pieces));
}

// ==== String members given a regexp value ====

Result<Value> string_regexp_find(RegexpTable& table, std::string_view context, Value const& subject, uint64_t id)
{
    return regexp_handle_find(table, context, render(subject), id);
}

Result<Value> string_regexp_contains(RegexpTable& table, std::string_view context, Value const& subject, uint64_t id)
{
    RuntimeRegexp& state = *TRY(table.handle(id));
    state.input = render(subject);
    // Looks for a match anywhere in the subject, where string_regexp_matches below needs the whole
    // subject to match. For [0-9]+ and "12a" this gives true and that one false.
    auto match = TRY_REGEX(state.regex.find(state.input), std::string(context) + " failed: ");
    return Value::boolean(match.has_value());
}

Result<Value> string_regexp_matches(RegexpTable& table, Value const& subject, uint64_t id)
{
    RuntimeRegexp& state = *TRY(table.handle(id));
    state.input = render(subject);
    return Value::boolean(TRY_REGEX(state.regex.matches(state.input), "string matchesRegExp failed: "));
}

Result<Value> string_regexp_replace(RegexpTable& table, std::string_view context, Value const& subject, uint64_t id,
    std::string_view replacement, ReplaceScope scope)
{
    return regexp_handle_replace(table, context, render(subject), id, replacement, scope);
}

Result<Value> string_regexp_split(RegexpTable& table, std::string_view context, Value const& subject, uint64_t id)
{
    return regexp_handle_split(table, context, render(subject), id);
}

Result<Value> string_regexp_match_values(RegexpTable& table, std::string_view context, Value const& subject, EvaluatedArgs arguments)
{
    auto pattern = regexp_find_arg_with_index(arguments, PATTERN_NAMES, 0);
    if (!pattern)
        return TanvoError(std::string(context) + " requires a regex pattern");
    // Pattern text is compiled for this call, and the option keywords apply to it. A regexp value
    // takes the path below, where the same keywords are errors.
    if (!pattern->value->is(ValueKind::Regexp))
        return regexp_match_values(context, render(subject), render(*pattern->value), arguments);
    TRY(regexp_validate_handle_args(context, arguments, {}));
    RuntimeRegexp& state = *TRY(table.handle(pattern->value->number()));
    state.input = render(subject);
    auto matches = TRY_REGEX(state.regex.find_all(state.input), std::string(context) + " failed: ");
    // find_all has run to the end of the subject, so the regex is rewound for a later find on the
    // same value.
    TRY_REGEX(state.regex.reset_input(), std::string(context) + " reset failed: ");
    ValueList items;
    items.reserve(matches.size());
    for (auto& match : matches)
        items.push_back(Value::string(std::move(match.text)));
    return Value::array(std::move(items));
}

Result<Value> string_regexp_remove_leading(RegexpTable& table, Value const& subject, uint64_t id)
{
    RuntimeRegexp& state = *TRY(table.handle(id));
    state.input = render(subject);
    constexpr std::string_view failure = "string removeLeading failed: ";
    // Without a match at the very start the subject is returned unchanged, even if the pattern
    // matches further on.
    if (!TRY_REGEX(state.regex.matches_start(state.input), failure))
        return Value::string(state.input);
    auto match = TRY_REGEX(state.regex.current_group_match(), failure);
    // The match begins at 0, so what follows its end is the remainder. With the pattern 0+ and
    // "00120" the end is 2 and the result is "120"; an empty match removes nothing.
    return Value::string(state.input.substr(match.end));
}

// ==== Regular-expression globals ====

namespace {

enum class GlobalOperation : uint8_t { Find, Replace, Split };

// The arguments of a global, sorted into roles. The indexes are kept so that global_replacement
// can pass over the arguments already used. The pattern holds a pointer into the caller's argument
// list and is valid only while that list is.
struct GlobalCall {
    std::string subject;
    size_t subject_index;
    std::optional<FoundArgument> pattern;
};

// Picks the subject first and then the pattern. In ("a1", "[0-9]", "#") the subject is 0 and the
// pattern 1, which leaves 2 for the replacement. A missing pattern is not an error here;
// regexp_global reports it.
Result<GlobalCall> global_call(std::string_view called, EvaluatedArgs arguments, GlobalOperation operation)
{
    auto subject = regexp_find_arg_with_index(arguments, { "input", "string", "source", "subject" }, 0);
    if (!subject)
        return TanvoError(std::string(called) + " requires a subject string");
    GlobalCall call { render(*subject->value), subject->index, {} };
    Names names = operation == GlobalOperation::Split ? Names(SPLIT_PATTERN_NAMES) : Names(PATTERN_NAMES);
    if (auto const* argument = named(arguments, names)) {
        call.pattern = FoundArgument { &argument->value, size_t(argument - arguments.data()) };
    } else {
        // Leaves out the subject's index instead of taking the second positional argument. If the
        // subject came by keyword, the first positional argument is the pattern.
        auto others = positional_indexes(arguments, subject->index);
        if (!others.empty())
            call.pattern = FoundArgument { &arguments[others[0]].value, others[0] };
    }
    return call;
}

// A first-only keyword counts whatever its value.
struct Replacement {
    std::string text;
    ReplaceScope scope;
};

Result<Replacement> global_replacement(std::string_view called, EvaluatedArgs arguments, GlobalCall const& call)
{
    // With a named pattern, as in (-find="[0-9]", "a1", "#"), the consumed indexes are 1 and 0,
    // and the replacement is the argument at 2.
    std::vector<size_t> consumed { call.subject_index };
    if (call.pattern)
        consumed.push_back(call.pattern->index);
    auto text = regexp_find_unconsumed_arg(arguments, REPLACEMENT_NAMES, consumed);
    if (!text)
        return TanvoError(std::string(called) + " requires a replacement string");
    return Replacement { std::move(*text), has_named(arguments, FIRST_NAMES) ? ReplaceScope::First : ReplaceScope::All };
}

Result<Value> regexp_global(RegexpTable& table, std::string_view called, EvaluatedArgs arguments, GlobalOperation operation)
{
    GlobalCall call = TRY(global_call(called, arguments, operation));
    // The type of the pattern decides the path: a regexp value runs through its handle and refuses
    // option keywords, anything else is rendered as pattern text and compiled with them.
    if (call.pattern && call.pattern->value->is(ValueKind::Regexp)) {
        uint64_t id = call.pattern->value->number();
        switch (operation) {
        case GlobalOperation::Find:
            TRY(regexp_validate_handle_args(called, arguments, {}));
            return regexp_handle_find(table, called, call.subject, id);
        case GlobalOperation::Replace: {
            TRY(regexp_validate_handle_args(called, arguments, REPLACE_IGNORED));
            auto replacement = TRY(global_replacement(called, arguments, call));
            return regexp_handle_replace(table, called, call.subject, id, replacement.text, replacement.scope);
        }
        case GlobalOperation::Split:
            TRY(regexp_validate_handle_args(called, arguments, SPLIT_IGNORED));
            return regexp_handle_split(table, called, call.subject, id);
        }
    }
    if (!call.pattern)
        return TanvoError(std::string(called) + " requires a regex pattern");
    std::string pattern = render(*call.pattern->value);
    switch (operation) {
    case GlobalOperation::Find: return regexp_find_matches(called, call.subject, pattern, arguments);
    case GlobalOperation::Replace: {
        auto replacement = TRY(global_replacement(called, arguments, call));
        return regexp_replace_matches(called, call.subject, pattern, replacement.text, arguments, replacement.scope);
    }
    // Only Split is left here, as Find and Replace have their own cases.
    default: return regexp_split_matches(called, call.subject, pattern, arguments);
    }
}

}

Result<Value> regexp_find_value(RegexpTable& table, std::string_view called, EvaluatedArgs arguments)
{
    return regexp_global(table, called, arguments, GlobalOperation::Find);
}

Result<Value> regexp_replace_value(RegexpTable& table, std::string_view called, EvaluatedArgs arguments)
{
    return regexp_global(table, called, arguments, GlobalOperation::Replace);
}

Result<Value> regexp_split_value(RegexpTable& table, std::string_view called, EvaluatedArgs arguments)
{
    return regexp_global(table, called, arguments, GlobalOperation::Split);
}

// ==== For the member router ====

std::optional<Result<Value>> call_regexp_member(Runtime& rt, Value const& receiver, std::string_view member,
    EvaluatedArgs arguments)
{
    // An empty result means that the receiver is not a regexp. For a regexp the answer is final,
    // with an unknown member reported as an error.
    if (!receiver.is(ValueKind::Regexp))
        return std::nullopt;
    // The gate comes after the type test, so disabling the regex module affects regexp receivers
    // here and no other values.
    if (auto gate = ensure_module_enabled(rt.disabled_modules, RuntimeModule::Regex, member); gate.is_error())
        return Result<Value>(gate.release_error());
    return call_regexp_member(rt.regexps, receiver, member, arguments);
}

}

// ==== Built-in globals ====

namespace tanvo {

namespace {

using namespace runtime;

// The called name begins every message.
Result<Value> regexp_constructor(CallContext& cx)
{
    return call_regexp_constructor(cx.runtime().regexps, cx.label(), cx.args());
}
Result<Value> regexp_find(CallContext& cx) { return regexp_find_value(cx.runtime().regexps, cx.label(), cx.args()); }
Result<Value> regexp_replace(CallContext& cx) { return regexp_replace_value(cx.runtime().regexps, cx.label(), cx.args()); }
Result<Value> regexp_split(CallContext& cx) { return regexp_split_value(cx.runtime().regexps, cx.label(), cx.args()); }

// Every body reads what it needs and reports what is missing itself.
constexpr uint8_t ANY = ANY_ARGS;
constexpr auto REGEX = RuntimeModule::Regex;

// Each operation is listed under all its spellings, and the rows of one operation share a body.
// The arity is left open at any number because the bodies sort the arguments themselves. Only the
// two constructor names carry extra lookup steps.
constexpr Builtin REGEXP_GLOBALS[] = {
    { "regexp", regexp_constructor, 0, ANY, REGEX, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
    { "regex", regexp_constructor, 0, ANY, REGEX, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
    { "regexp_find", regexp_find, 0, ANY, REGEX },
    { "regexpfind", regexp_find, 0, ANY, REGEX },
    { "regex_find", regexp_find, 0, ANY, REGEX },
    { "regexfind", regexp_find, 0, ANY, REGEX },
    { "findpattern", regexp_find, 0, ANY, REGEX },
    { "string_findregexp", regexp_find, 0, ANY, REGEX },
    { "stringfindregexp", regexp_find, 0, ANY, REGEX },
    { "regexp_replace", regexp_replace, 0, ANY, REGEX },
    { "regexpreplace", regexp_replace, 0, ANY, REGEX },
    { "regex_replace", regexp_replace, 0, ANY, REGEX },
    { "regexreplace", regexp_replace, 0, ANY, REGEX },
    { "replacepattern", regexp_replace, 0, ANY, REGEX },
    { "string_replaceregexp", regexp_replace, 0, ANY, REGEX },
    { "stringreplaceregexp", regexp_replace, 0, ANY, REGEX },
    { "regexp_split", regexp_split, 0, ANY, REGEX },
    { "regexpsplit", regexp_split, 0, ANY, REGEX },
    { "regex_split", regexp_split, 0, ANY, REGEX },
    { "regexsplit", regexp_split, 0, ANY, REGEX },
    { "string_splitregexp", regexp_split, 0, ANY, REGEX },
    { "stringsplitregexp", regexp_split, 0, ANY, REGEX },
};
// Stops the build if a name in the table is not in normalised form.
static_assert(all_normalised(REGEXP_GLOBALS));

}

std::span<Builtin const> regexp_globals() { return REGEXP_GLOBALS; }

}
