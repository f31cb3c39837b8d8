// The regular-expression wrapper: UTF-8 subjects handed to ICU in UTF-16, ICU's code-unit
// positions mapped back to byte offsets.
#include "regex.h"

#include "error.h"
#include "eval.h"
#include "value.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "icu_regex_wrapper.h"
#include "runtime/fast/fast_eval.h"

namespace tanvo {

namespace {

constexpr size_t MAX_UNITS = size_t(INT32_MAX);
// Marks the entry of the second unit of a surrogate pair in the offset table.
constexpr uint32_t INSIDE_PAIR = UINT32_MAX;

RorarIcuError blank_record()
{
    RorarIcuError record;
    record.status = 0;
    record.line = -1;
    record.offset = -1;
    record.name[0] = '\0';
    return record;
}

// One match may not run for ever nor take the memory of the process: each limit comes from
// its setting, read once, else from the default here (ICU's units, and bytes). The time limit
// grows by one unit per 1,000 units of subject, so that a linear pass over a long text (a few
// steps per character) always finishes, while backtracking on a short one ends in a fraction
// of a second.
constexpr int32_t DEFAULT_TIME_LIMIT = 2000;
constexpr size_t SUBJECT_UNITS_PER_TIME_UNIT = 1000;
constexpr int32_t DEFAULT_STACK_LIMIT = 8 << 20;

int32_t limit_setting(char const* name, int32_t fallback)
{
    char const* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > INT32_MAX)
        return fallback;
    return int32_t(value);
}

int32_t time_limit()
{
    static int32_t const limit = limit_setting("TANVO_REGEX_TIME_LIMIT", DEFAULT_TIME_LIMIT);
    return limit;
}

int32_t stack_limit()
{
    static int32_t const limit = limit_setting("TANVO_REGEX_STACK_LIMIT", DEFAULT_STACK_LIMIT);
    return limit;
}

bool named(RorarIcuError const& record, std::string_view name)
{
    return std::string_view(record.name, strnlen(record.name, sizeof record.name)) == name;
}

RegexError too_long() { return RegexError::make("regex input exceeds ICU's i32 length limit"); }

void append_utf16(std::u16string& out, char32_t code_point)
{
    if (code_point < 0x10000) {
        out += char16_t(code_point);
        return;
    }
    code_point -= 0x10000;
    out += char16_t(0xD800 + (code_point >> 10));
    out += char16_t(0xDC00 + (code_point & 0x3FF));
}

// Empty for an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view units)
{
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t unit = units[i];
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return std::nullopt;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)
                return std::nullopt;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        append_utf8(out, unit);
    }
    return out;
}

bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

uint16_t const* units_of(std::u16string const& text) { return reinterpret_cast<uint16_t const*>(text.data()); }

// A backslash run of odd length before a digit stands for a group reference in ICU's "$" syntax.
std::string icu_replacement(std::string_view replacement)
{
    std::string out;
    out.reserve(replacement.size());
    size_t i = 0;
    while (i < replacement.size()) {
        if (replacement[i] != '\\') {
            out += replacement[i++];
            continue;
        }
        size_t run_end = replacement.find_first_not_of('\\', i);
        if (run_end == std::string_view::npos)
            run_end = replacement.size();
        size_t run = run_end - i;
        bool digit = run_end < replacement.size() && replacement[run_end] >= '0' && replacement[run_end] <= '9';
        if (run % 2 == 1 && digit) {
            out.append(run - 1, '\\');
            out += '$';
            out += replacement[run_end];
            i = run_end + 1;
        } else {
            out.append(run, '\\');
            i = run_end;
        }
    }
    return out;
}

}

// ==== RegexError ====

RegexError RegexError::make(std::string message)
{
    RegexError error;
    error.m_code = "RORAR_REGEX_ERROR";
    error.m_message = std::move(message);
    return error;
}

RegexError RegexError::from_ffi(std::string message, RorarIcuError const& record)
{
    RegexError error;
    error.m_code = utf8_lossy(std::string_view(record.name, strnlen(record.name, sizeof record.name)));
    error.m_message = std::move(message);
    if (record.line >= 0)
        error.m_line = record.line;
    if (record.offset >= 0)
        error.m_offset = record.offset;
    error.m_status = record.status;
    return error;
}

std::string RegexError::text() const
{
    std::string out = m_message + ": " + m_code;
    if (m_line && m_offset)
        out += " at line " + std::to_string(*m_line) + ", offset " + std::to_string(*m_offset);
    return out;
}

// ==== Regex ====

// A compiled pattern kept for cloning: shared by the cache and by the expressions not yet used,
// so that one the cache lets go of still has it.
struct CompiledPattern {
    RorarIcuRegex* compiled = nullptr;
    explicit CompiledPattern(RorarIcuRegex* handle) : compiled(handle) {}
    CompiledPattern(CompiledPattern const&) = delete;
    CompiledPattern& operator=(CompiledPattern const&) = delete;
    ~CompiledPattern() { rorar_icu_regex_close(compiled); }
};

struct Regex::Impl {
    // Until the first search, an expression of a kept pattern has no ICU handle of its own: many
    // are made and dropped unused, and a clone with its subject costs more than the pattern's
    // text. The subject is kept meanwhile and handed to ICU when the handle is made.
    RorarIcuRegex* handle = nullptr;
    std::shared_ptr<CompiledPattern const> source;
    // ICU reads this buffer in place: it changes only right before the next set_text.
    std::u16string input;
    // Byte offset of the code point that starts at each unit, plus the byte length; empty while
    // the subject is ASCII, where units and bytes coincide.
    std::vector<uint32_t> offsets;
    std::string subject;
    std::string pattern;
    int32_t time_limit_set = 0;
    bool ascii = true;
    bool has_match = false;
    std::optional<uint32_t> group_count;
    size_t counted_bytes = 0;
    size_t counted_characters = 0;

    // A long pattern is cut at a character boundary, so one message never grows with it.
    std::string shown_pattern() const
    {
        constexpr size_t SHOWN = 200;
        if (pattern.size() <= SHOWN)
            return pattern;
        size_t cut = SHOWN;
        while (cut > 0 && (uint8_t(pattern[cut]) & 0xC0) == 0x80)
            --cut;
        return pattern.substr(0, cut) + "...";
    }

    // A failure of a match; passing a limit names the pattern, so a server log shows which.
    RegexError match_failure(std::string message, RorarIcuError const& record) const
    {
        bool time = named(record, "U_REGEX_TIME_OUT");
        if (time || named(record, "U_REGEX_STACK_OVERFLOW"))
            message = "regular expression `" + shown_pattern() + "` ran past its " + (time ? "time" : "stack") + " limit";
        return RegexError::from_ffi(std::move(message), record);
    }

    Impl() = default;
    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;
    ~Impl() { rorar_icu_regex_close(handle); }

    std::optional<size_t> byte_at(int32_t unit) const
    {
        if (unit < 0 || size_t(unit) > input.size())
            return std::nullopt;
        if (ascii)
            return size_t(unit);
        uint32_t offset = offsets[size_t(unit)];
        if (offset == INSIDE_PAIR)
            return std::nullopt;
        return offset;
    }

    // The handle to search with, made from the kept pattern on first use, at the start of the
    // subject set so far.
    RegexResult<RorarIcuRegex*> live()
    {
        if (handle) [[likely]]
            return handle;
        RorarIcuError record = blank_record();
        RorarIcuRegex* made = rorar_icu_regex_clone(source->compiled, &record);
        if (!made)
            return RegexError::from_ffi("failed to clone ICU regex", record);
        handle = made;
        source.reset();
        int32_t limit = time_limit();
        if (limit != 0)
            limit = int32_t(std::min<size_t>(INT32_MAX, limit + input.size() / SUBJECT_UNITS_PER_TIME_UNIT));
        record = blank_record();
        if (rorar_icu_regex_set_limits(handle, limit, stack_limit(), &record) > 0)
            return RegexError::from_ffi("failed to set ICU regex limits", record);
        time_limit_set = limit;
        record = blank_record();
        if (rorar_icu_regex_set_text(handle, units_of(input), int32_t(input.size()), &record) > 0)
            return RegexError::from_ffi("failed to set ICU regex subject text", record);
        return handle;
    }

    // For what the compiled form answers alone (groups and their names).
    RorarIcuRegex* pattern_handle() const { return handle ? handle : source->compiled; }

    // The unit span of a group, empty when the group took no part.
    RegexResult<std::optional<std::pair<int32_t, int32_t>>> unit_span(int32_t group)
    {
        RorarIcuRegex* handle = TRY(live());
        RorarIcuError record = blank_record();
        int32_t start = -1, end = -1;
        if (rorar_icu_regex_group_span(handle, group, &start, &end, &record) < 0)
            return RegexError::from_ffi("failed to read ICU regex capture span", record);
        if (start < 0 || end < 0)
            return std::optional<std::pair<int32_t, int32_t>> {};
        return std::optional(std::pair(start, end));
    }
};

Regex::Regex(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

namespace {

// Compiled patterns of this thread by pattern text and flags: a pattern met again is cloned, not
// compiled (ICU shares the compiled form between clones, each with its own subject and match).
// The most recently used come last; past the bound the oldest goes, and long patterns are
// compiled every time, so what is kept stays small.
class CompiledPatterns {
public:
    static constexpr size_t KEPT = 32;
    static constexpr size_t LONGEST = 1024;

    CompiledPatterns() = default;
    CompiledPatterns(CompiledPatterns const&) = delete;
    CompiledPatterns& operator=(CompiledPatterns const&) = delete;
    std::shared_ptr<CompiledPattern const> find(std::string_view pattern, int32_t flags)
    {
        for (size_t i = m_entries.size(); i-- > 0;) {
            if (m_entries[i].flags != flags || m_entries[i].pattern != pattern)
                continue;
            std::rotate(m_entries.begin() + ptrdiff_t(i), m_entries.begin() + ptrdiff_t(i) + 1, m_entries.end());
            return m_entries.back().compiled;
        }
        return nullptr;
    }

    void keep(std::string_view pattern, int32_t flags, RorarIcuRegex* compiled)
    {
        if (m_entries.size() == KEPT)
            m_entries.erase(m_entries.begin());
        m_entries.push_back({ std::string(pattern), flags, std::make_shared<CompiledPattern const>(compiled) });
    }

private:
    struct Entry {
        std::string pattern;
        int32_t flags;
        std::shared_ptr<CompiledPattern const> compiled;
    };
    std::vector<Entry> m_entries;
};

thread_local CompiledPatterns t_compiled;

// A compiled handle for the pattern (and a clone kept); a pattern kept already is not compiled.
RegexResult<RorarIcuRegex*> open_pattern(std::string_view pattern, int32_t flags)
{
    bool keeps = fast_paths_enabled_by_environment() && pattern.size() <= CompiledPatterns::LONGEST;
    RorarIcuError record = blank_record();
    auto units = TRY(encode_utf16_checked(pattern));
    RorarIcuRegex* handle = rorar_icu_regex_open(units_of(units), int32_t(units.size()), uint32_t(flags), &record);
    if (record.status > 0)
        return RegexError::from_ffi("failed to compile ICU regex", record);
    if (!handle)
        return RegexError::make("ICU returned a null regex without an error");
    if (keeps) {
        if (RorarIcuRegex* copy = rorar_icu_regex_clone(handle, nullptr))
            t_compiled.keep(pattern, flags, copy);
    }
    return handle;
}

}

RegexResult<Regex> Regex::with_flags(std::string_view pattern, int32_t flags)
{
    auto impl = std::make_unique<Impl>();
    bool keeps = fast_paths_enabled_by_environment() && pattern.size() <= CompiledPatterns::LONGEST;
    if (auto kept = keeps ? t_compiled.find(pattern, flags) : nullptr) {
        impl->source = std::move(kept);
        impl->pattern.assign(pattern);
        return Regex(std::move(impl));
    }
    impl->handle = TRY(open_pattern(pattern, flags));
    RorarIcuRegex* handle = impl->handle;
    impl->pattern.assign(pattern);
    RorarIcuError record = blank_record();
    if (rorar_icu_regex_set_limits(handle, time_limit(), stack_limit(), &record) > 0)
        return RegexError::from_ffi("failed to set ICU regex limits", record);
    impl->time_limit_set = time_limit();
    // An empty subject from the start, so a search before any set_input finds nothing.
    record = blank_record();
    if (rorar_icu_regex_set_text(handle, units_of(impl->input), 0, &record) > 0)
        return RegexError::from_ffi("failed to set ICU regex subject text", record);
    return Regex(std::move(impl));
}

RegexResult<uint32_t> Regex::group_count()
{
    if (m_impl->group_count)
        return *m_impl->group_count;
    RorarIcuError record = blank_record();
    int32_t count = rorar_icu_regex_group_count(m_impl->pattern_handle(), &record);
    if (record.status > 0)
        return RegexError::from_ffi("failed to read ICU regex group count", record);
    if (count < 0)
        return RegexError::make("ICU returned a negative group count");
    m_impl->group_count = uint32_t(count);
    return uint32_t(count);
}

RegexResult<int32_t> Regex::group_number_from_name(std::string_view name)
{
    if (name.size() > MAX_UNITS)
        return too_long();
    RorarIcuError record = blank_record();
    int32_t number = rorar_icu_regex_group_number_from_name(m_impl->pattern_handle(), name.data(), int32_t(name.size()), &record);
    if (record.status > 0)
        return RegexError::from_ffi("failed to resolve ICU regex capture group name", record);
    if (number < 0) {
        std::string quoted = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += c;
        }
        return RegexError::make("ICU returned a negative group number for " + quoted + "\"");
    }
    return number;
}

RegexResult<void> Regex::set_input(std::string_view subject)
{
    Impl& m = *m_impl;
    m.has_match = false;
    RorarIcuError record = blank_record();
    // The same subject again: ICU still reads the same units, so rewinding is enough.
    if (subject == m.subject) {
        if (!m.handle)
            return {};
        if (rorar_icu_regex_reset(m.handle, 0, &record) > 0)
            return RegexError::from_ffi("failed to set ICU regex subject text", record);
        return {};
    }
    bool ascii = is_ascii(subject);
    if (subject.size() > MAX_UNITS || (!ascii && subject.size() >= INSIDE_PAIR))
        return too_long();
    m.subject.assign(subject);
    m.counted_bytes = m.counted_characters = 0;
    m.ascii = ascii;
    m.input.clear();
    m.offsets.clear();
    if (ascii) {
        m.input.assign(subject.begin(), subject.end());
    } else {
        m.input.reserve(subject.size());
        m.offsets.reserve(subject.size() + 1);
        m.offsets.push_back(0);
        for (size_t i = 0; i < subject.size();) {
            Utf8Char d = decode_utf8(subject, i);
            i += d.length;
            if (d.code_point >= 0x10000)
                m.offsets.push_back(INSIDE_PAIR);
            append_utf16(m.input, d.code_point);
            m.offsets.push_back(uint32_t(i));
        }
        if (m.input.size() > MAX_UNITS) {
            m.input.clear();
            m.offsets.clear();
            m.subject.clear();
            m.ascii = true;
            if (m.handle)
                rorar_icu_regex_set_text(m.handle, units_of(m.input), 0, nullptr);
            return too_long();
        }
    }
    if (!m.handle)
        return {};
    if (int32_t base = time_limit(); base != 0) {
        size_t wanted = std::min<size_t>(INT32_MAX, base + m.input.size() / SUBJECT_UNITS_PER_TIME_UNIT);
        if (int32_t(wanted) != m.time_limit_set) {
            if (rorar_icu_regex_set_limits(m.handle, int32_t(wanted), stack_limit(), &record) > 0)
                return RegexError::from_ffi("failed to set ICU regex limits", record);
            m.time_limit_set = int32_t(wanted);
        }
    }
    if (rorar_icu_regex_set_text(m.handle, units_of(m.input), int32_t(m.input.size()), &record) > 0) {
        // ICU must not keep a pointer into a buffer that the next subject may free.
        m.input.clear();
        m.offsets.clear();
        m.subject.clear();
        m.ascii = true;
        rorar_icu_regex_set_text(m.handle, units_of(m.input), 0, nullptr);
        return RegexError::from_ffi("failed to set ICU regex subject text", record);
    }
    return {};
}

RegexResult<void> Regex::reset_input()
{
    m_impl->has_match = false;
    if (!m_impl->handle)
        return {};
    RorarIcuError record = blank_record();
    if (rorar_icu_regex_reset(m_impl->handle, 0, &record) > 0)
        return RegexError::from_ffi("failed to reset ICU regex", record);
    return {};
}

RegexResult<bool> Regex::find_next()
{
    RorarIcuRegex* handle = TRY(m_impl->live());
    RorarIcuError record = blank_record();
    int32_t found = rorar_icu_regex_find_next(handle, &record);
    if (found < 0) {
        m_impl->has_match = false;
        return m_impl->match_failure("failed while searching next ICU regex match", record);
    }
    m_impl->has_match = found == 1;
    return m_impl->has_match;
}

bool Regex::has_match() const { return m_impl->has_match; }

std::string_view Regex::subject() const { return m_impl->subject; }

RegexResult<bool> Regex::matches(std::string_view subject)
{
    TRY(set_input(subject));
    RorarIcuRegex* handle = TRY(m_impl->live());
    RorarIcuError record = blank_record();
    int32_t matched = rorar_icu_regex_matches(handle, 0, &record);
    if (matched < 0)
        return m_impl->match_failure("failed while matching ICU regex against full input", record);
    m_impl->has_match = matched == 1;
    return m_impl->has_match;
}

RegexResult<bool> Regex::matches_start(std::string_view subject)
{
    TRY(set_input(subject));
    RorarIcuRegex* handle = TRY(m_impl->live());
    RorarIcuError record = blank_record();
    int32_t matched = rorar_icu_regex_looking_at(handle, 0, &record);
    if (matched < 0)
        return m_impl->match_failure("failed while matching ICU regex against input prefix", record);
    m_impl->has_match = matched == 1;
    return m_impl->has_match;
}

RegexResult<std::optional<RegexMatch>> Regex::find(std::string_view subject)
{
    TRY(set_input(subject));
    RorarIcuRegex* handle = TRY(m_impl->live());
    RorarIcuError record = blank_record();
    int32_t found = rorar_icu_regex_find(handle, 0, &record);
    if (found < 0)
        return m_impl->match_failure("failed while searching ICU regex", record);
    m_impl->has_match = found == 1;
    if (!m_impl->has_match)
        return std::optional<RegexMatch> {};
    return std::optional(TRY(current_group_match()));
}

RegexResult<std::vector<RegexMatch>> Regex::find_all(std::string_view subject)
{
    TRY(set_input(subject));
    TRY(reset_input());
    std::vector<RegexMatch> matches;
    while (TRY(find_next())) {
        if (list_result_too_large(matches.size() + 1, TEXT_ITEM_BYTES))
            return RegexError::make("regex search result is too large");
        matches.push_back(TRY(current_group_match()));
    }
    return matches;
}

RegexResult<std::vector<Captures>> Regex::captures_all(std::string_view subject)
{
    TRY(set_input(subject));
    TRY(reset_input());
    std::vector<Captures> all;
    while (TRY(find_next())) {
        if (list_result_too_large(all.size() + 1, TEXT_ITEM_BYTES))
            return RegexError::make("regex search result is too large");
        all.push_back(TRY(build_current_captures()));
    }
    return all;
}

RegexResult<std::vector<std::string>> Regex::split(std::string_view subject)
{
    TRY(set_input(subject));
    Impl& m = *m_impl;
    RorarIcuRegex* handle = TRY(m.live());
    std::string_view text = m.subject;
    std::vector<std::string> pieces;
    size_t piece_start = 0;
    int32_t search_unit = 0;  // kept in units, so resuming needs no search of the offset table
    for (;;) {
        RorarIcuError record = blank_record();
        int32_t found = rorar_icu_regex_find(handle, search_unit, &record);
        if (found < 0)
            return m.match_failure("failed while searching ICU regex", record);
        m.has_match = found == 1;
        if (!m.has_match) {
            pieces.emplace_back(text.substr(piece_start));
            return pieces;
        }
        Captures captures = TRY(build_current_captures());
        if (captures.empty())
            return RegexError::make("ICU did not return the full match group");
        if (!captures[0].start || !captures[0].end)
            return RegexError::make("ICU did not return the full match span");
        size_t start = *captures[0].start, end = *captures[0].end;
        if (start < piece_start)
            return RegexError::make("ICU returned a split match before the previous match ended");
        // Each piece becomes a text of the result, whose bound is asked before it grows.
        if (list_result_too_large(pieces.size() + captures.size(), TEXT_ITEM_BYTES))
            return RegexError::make("regex split result is too large");
        pieces.emplace_back(text.substr(piece_start, start - piece_start));
        for (size_t g = 1; g < captures.size(); ++g) {
            if (captures[g].text)
                pieces.push_back(std::move(*captures[g].text));
        }
        piece_start = end;
        auto units = TRY(m.unit_span(0));
        if (!units)
            return RegexError::make("ICU did not return the full match span");
        search_unit = units->second;
        if (end == start) {
            if (end == text.size()) {
                pieces.emplace_back();
                return pieces;
            }
            // One code point on: two units when a surrogate pair starts here.
            search_unit += (!m.ascii && m.offsets[size_t(search_unit) + 1] == INSIDE_PAIR) ? 2 : 1;
        }
    }
}

RegexResult<std::string> Regex::replace(std::string_view subject, std::string_view replacement, ReplaceScope scope)
{
    TRY(set_input(subject));
    auto units = TRY(encode_utf16_checked(icu_replacement(replacement)));
    bool first = scope == ReplaceScope::First;
    RorarIcuRegex* handle = TRY(m_impl->live());
    auto* source = units_of(units);
    auto count = int32_t(units.size());
    RorarIcuError record = blank_record();
    int32_t length = first ? rorar_icu_regex_replace_first_utf16_len(handle, source, count, &record)
                           : rorar_icu_regex_replace_all_utf16_len(handle, source, count, &record);
    if (record.status > 0)
        return m_impl->match_failure("failed to calculate ICU regex replacement length", record);
    if (length < 0)
        return RegexError::make("ICU returned a negative replacement length");
    if (length == 0)
        return std::string();
    std::u16string result(size_t(length), u'\0');
    auto* target = reinterpret_cast<uint16_t*>(result.data());
    record = blank_record();
    int32_t written = first ? rorar_icu_regex_replace_first_utf16(handle, source, count, target, length, &record)
                            : rorar_icu_regex_replace_all_utf16(handle, source, count, target, length, &record);
    if (record.status > 0)
        return m_impl->match_failure("failed to perform ICU regex replacement", record);
    if (written != length)
        return RegexError::make("ICU returned an unexpected replacement length");
    auto text = utf16_to_utf8(result);
    if (!text)
        return RegexError::make("ICU returned invalid UTF-16 replacement text");
    return std::move(*text);
}

RegexResult<RegexMatch> Regex::current_group_match()
{
    auto span = TRY(group_byte_span_optional(0));
    if (!span)
        return RegexError::make("capture group 0 did not participate in the match");
    auto text = TRY(group_text(0));
    if (!text)
        return RegexError::make("ICU did not return text for the current match");
    return RegexMatch { std::move(*text), span->first, span->second };
}

RegexResult<Captures> Regex::build_current_captures()
{
    uint32_t count = TRY(group_count());
    Captures captures;
    captures.reserve(size_t(count) + 1);
    for (uint64_t group = 0; group <= count; ++group) {
        auto span = TRY(group_byte_span_optional(int64_t(group)));
        RegexGroup entry;
        if (span) {
            entry.start = span->first;
            entry.end = span->second;
            entry.text.emplace(m_impl->subject, span->first, span->second - span->first);
        }
        captures.push_back(std::move(entry));
    }
    return captures;
}

RegexResult<std::optional<std::pair<size_t, size_t>>> Regex::group_byte_span_optional(int64_t group)
{
    if (group > INT32_MAX || group < INT32_MIN)
        return RegexError::make("capture group number exceeds i32");
    auto units = TRY(m_impl->unit_span(int32_t(group)));
    if (!units)
        return std::optional<std::pair<size_t, size_t>> {};
    auto start = m_impl->byte_at(units->first);
    auto end = m_impl->byte_at(units->second);
    if (!start || !end)
        return RegexError::make("ICU returned an offset inside a UTF-16 surrogate pair");
    return std::optional(std::pair(*start, *end));
}

// Cut from the UTF-8 subject by the group's byte span: the same text ICU would give, without
// a second conversion.
RegexResult<std::optional<std::string>> Regex::group_text(int64_t group)
{
    auto span = TRY(group_byte_span_optional(group));
    if (!span)
        return std::optional<std::string> {};
    return std::optional(m_impl->subject.substr(span->first, span->second - span->first));
}

size_t Regex::character_index(size_t byte_offset)
{
    Impl& m = *m_impl;
    std::string_view text = m.subject;
    byte_offset = std::min(byte_offset, text.size());
    if (byte_offset >= m.counted_bytes)
        m.counted_characters += count_characters(text.substr(m.counted_bytes, byte_offset - m.counted_bytes));
    else if (byte_offset >= m.counted_bytes / 2)
        m.counted_characters -= count_characters(text.substr(byte_offset, m.counted_bytes - byte_offset));
    else
        m.counted_characters = count_characters(text.substr(0, byte_offset));
    m.counted_bytes = byte_offset;
    return m.counted_characters;
}

RegexResult<std::u16string> encode_utf16_checked(std::string_view text)
{
    std::u16string units;
    units.reserve(std::min(text.size(), MAX_UNITS));
    for (size_t i = 0; i < text.size();) {
        Utf8Char d = decode_utf8(text, i);
        i += d.length;
        append_utf16(units, d.code_point);
        if (units.size() > MAX_UNITS)
            return too_long();
    }
    return units;
}

size_t count_characters(std::string_view text)
{
    size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

}
