// A compiled ICU regular expression over UTF-8 text: every position it reports is a byte offset
// into the subject most recently set, always on a character boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct RorarIcuError;

namespace tanvo {

// ICU's flag bits, as scripts name them.
enum RegexFlag : int32_t {
    REGEX_UNIX_LINES = 1,
    REGEX_CASE_INSENSITIVE = 2,
    REGEX_COMMENTS = 4,
    REGEX_MULTILINE = 8,
    REGEX_LITERAL = 16,
    REGEX_DOTALL = 32,
    REGEX_UWORD = 256,
    REGEX_ERROR_ON_UNKNOWN_ESCAPES = 512,
};

class RegexError {
public:
    // A failure the wrapper detects itself: code "RORAR_REGEX_ERROR", status 0.
    static RegexError make(std::string message);
    // A failure ICU reports through the error record.
    static RegexError from_ffi(std::string message, RorarIcuError const& record);

    std::string const& code() const { return m_code; }
    std::string const& message() const { return m_message; }
    std::optional<int32_t> line() const { return m_line; }
    std::optional<int32_t> offset() const { return m_offset; }
    int32_t status() const { return m_status; }

    // The message, ": ", the code, and " at line L, offset O" when both are known.
    std::string text() const;

private:
    std::string m_code;
    std::string m_message;
    std::optional<int32_t> m_line;
    std::optional<int32_t> m_offset;
    int32_t m_status = 0;
};

// Works with TRY inside functions that return a RegexResult.
template<typename T>
class [[nodiscard]] RegexResult {
public:
    RegexResult(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    RegexResult(RegexError error) : m_v(std::in_place_index<1>, std::move(error)) {}
    template<typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T>
            && !std::is_same_v<std::remove_cvref_t<U>, RegexError>)
    RegexResult(U&& value) : m_v(std::in_place_index<0>, std::forward<U>(value)) {}

    bool is_error() const { return m_v.index() == 1; }
    T& value() { return std::get<0>(m_v); }
    RegexError const& error() const { return std::get<1>(m_v); }
    T release_value() { return std::get<0>(std::move(m_v)); }
    RegexError release_error() { return std::get<1>(std::move(m_v)); }

private:
    std::variant<T, RegexError> m_v;
};

template<>
class [[nodiscard]] RegexResult<void> {
public:
    RegexResult() = default;
    RegexResult(RegexError error) : m_error(std::move(error)) {}
    bool is_error() const { return m_error.has_value(); }
    RegexError const& error() const { return *m_error; }
    RegexError release_error() { return std::move(*m_error); }
    void release_value() {}

private:
    std::optional<RegexError> m_error;
};

struct RegexMatch {
    std::string text;
    size_t start = 0;
    size_t end = 0;  // exclusive
    bool operator==(RegexMatch const&) const = default;
};

// All three are empty for a group that took no part in the match.
struct RegexGroup {
    std::optional<size_t> start;
    std::optional<size_t> end;
    std::optional<std::string> text;
    bool operator==(RegexGroup const&) const = default;
};

// Group 0 (the whole match) first, then every capture group in order.
using Captures = std::vector<RegexGroup>;

enum class ReplaceScope : uint8_t { First, All };

// Owned by one holder and never copied; closes its ICU handle exactly once. The operations that
// take a subject set it first, so afterwards the subject and ICU's current match are theirs.
class Regex {
public:
    static RegexResult<Regex> with_flags(std::string_view pattern, int32_t flags);

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(Regex const&) = delete;
    Regex& operator=(Regex const&) = delete;
    ~Regex();

    RegexResult<uint32_t> group_count();
    RegexResult<int32_t> group_number_from_name(std::string_view name);

    RegexResult<void> set_input(std::string_view subject);
    RegexResult<void> reset_input();
    RegexResult<bool> find_next();
    bool has_match() const;
    std::string_view subject() const;

    RegexResult<bool> matches(std::string_view subject);
    RegexResult<bool> matches_start(std::string_view subject);
    RegexResult<std::optional<RegexMatch>> find(std::string_view subject);
    RegexResult<std::vector<RegexMatch>> find_all(std::string_view subject);
    RegexResult<std::vector<Captures>> captures_all(std::string_view subject);
    RegexResult<std::vector<std::string>> split(std::string_view subject);
    // The replacement uses ICU's syntax ("$1", "${name}"); a backslash before a digit stands for "$".
    RegexResult<std::string> replace(std::string_view subject, std::string_view replacement, ReplaceScope);

    // The current match: meaningful only while has_match() is true.
    RegexResult<RegexMatch> current_group_match();
    RegexResult<Captures> build_current_captures();
    RegexResult<std::optional<std::pair<size_t, size_t>>> group_byte_span_optional(int64_t group);
    RegexResult<std::optional<std::string>> group_text(int64_t group);

    // Characters (code points) of the subject before a byte offset. Remembers the last answer and
    // counts on from it, so a loop that asks for ascending offsets costs one pass over the text.
    size_t character_index(size_t byte_offset);

private:
    struct Impl;
    explicit Regex(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

// The text in UTF-16, refused from 2^31 code units on (ICU counts in signed 32-bit units).
RegexResult<std::u16string> encode_utf16_checked(std::string_view text);

// Characters (code points) in a stretch of UTF-8 text.
size_t count_characters(std::string_view text);

}
