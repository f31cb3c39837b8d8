// The single error type and the Result carrier that every fallible call returns.
#pragma once

#include "forward.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tanvo {

// A position in source text: line and column count from 1 (columns in characters),
// start and end are byte offsets, end exclusive.
struct SourceSpan {
    uint64_t line = 0;
    uint64_t column = 0;
    uint64_t start = 0;
    uint64_t end = 0;
};

// The errors that the runtime raises and then tests again, each with its message pattern. A
// decision asks the kind and its subject (the first field), never the text, so a script's own
// failure with the same words is never taken for one of them. Plain is every other error.
#define TANVO_ENUMERATE_ERROR_KINDS(M)                                                               \
    M(Plain, "{}")                                                                                   \
    M(UnknownMethod, "unknown method `{}`")                                                          \
    M(UnknownMemberMethod, "unknown member method `{}`")                                             \
    M(NoOverload, "no overload of `{}` accepts supplied arguments")                                  \
    M(NoAccessibleOverload, "no accessible overload of `{}` accepts supplied arguments")             \
    M(AmbiguousOverload, "ambiguous overload of `{}` accepts supplied arguments; candidates: `{}`") \
    M(InMethod, "in method `{}` defined in `{}`: {}")                                                \
    M(InInclude, "in include `{}`: {}")

enum class ErrorKind : uint8_t {
#define M(kind, pattern) kind,
    TANVO_ENUMERATE_ERROR_KINDS(M)
#undef M
};

std::string_view error_kind_name(ErrorKind);
std::string_view error_kind_pattern(ErrorKind);
// The pattern's text before its first field, which every message of the kind begins with.
std::string_view error_kind_lead(ErrorKind);

struct ErrorData {
    ErrorKind kind = ErrorKind::Plain;
    std::optional<i128> code;
    std::optional<uint64_t> start;
    std::optional<uint64_t> end;
    std::string message;
    std::string subject;  // the kind's first field; empty for Plain
    std::optional<std::string> error_type;
    uint64_t line = 0;
    uint64_t column = 0;
};

// Holds one pointer, so a Result on the success path stays small and only failure allocates.
class TanvoError {
public:
    explicit TanvoError(std::string message);
    TanvoError(TanvoError const& other);
    TanvoError(TanvoError&&) noexcept = default;
    TanvoError& operator=(TanvoError const& other);
    TanvoError& operator=(TanvoError&&) noexcept = default;
    ~TanvoError();

    // An error of a kind, its message the kind's pattern filled with the fields in order.
    template<typename... Fields>
        requires(sizeof...(Fields) >= 1 && (std::is_convertible_v<Fields const&, std::string_view> && ...))
    static TanvoError make(ErrorKind kind, Fields const&... fields)
    {
        std::string_view const list[] = { std::string_view(fields)... };
        return make_from_fields(kind, list);
    }
    static TanvoError make_from_fields(ErrorKind, std::span<std::string_view const> fields);
    static TanvoError from_errno(int error_number);
    static TanvoError from_io(std::error_code const& code);

    ErrorKind kind() const { return m_data->kind; }
    // Whether this error is of `kind` and was raised about `subject`, compared exactly.
    bool is(ErrorKind kind, std::string_view subject) const
    {
        return m_data->kind == kind && m_data->subject == subject;
    }
    std::string_view subject() const { return m_data->subject; }
    std::string_view message() const { return m_data->message; }
    std::optional<i128> code() const { return m_data->code; }
    std::optional<std::string> const& error_type() const { return m_data->error_type; }
    std::optional<uint64_t> start() const { return m_data->start; }
    std::optional<uint64_t> end() const { return m_data->end; }
    uint64_t line() const { return m_data->line; }
    uint64_t column() const { return m_data->column; }
    bool has_position() const { return m_data->line != 0 || m_data->column != 0; }

    ErrorData const& data() const { return *m_data; }
    ErrorData& data() { return *m_data; }

    TanvoError&& with_error_type(std::string type) &&;
    TanvoError&& with_code(i128 code) &&;
    // Sets the whole position: offsets, line and column.
    TanvoError&& at(SourceSpan const& span) &&;
    // Fills only what is still missing: offsets unless both are known, line and column when both are 0.
    TanvoError&& attach_span(SourceSpan const& span) &&;

    // Puts the message inside a wrapper kind's pattern as its last field, so the error is then
    // of that kind: the position and the other fields stay.
    TanvoError&& wrap(ErrorKind wrapper, std::string_view subject) &&;
    TanvoError&& wrap(ErrorKind wrapper, std::string_view subject, std::string_view detail) &&;

    // The message, then " at line:column" when a position is known.
    std::string text() const;

private:
    std::unique_ptr<ErrorData> m_data;
};

template<typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(TanvoError error) : m_v(std::in_place_index<1>, std::move(error)) {}
    template<typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T>
            && !std::is_same_v<std::remove_cvref_t<U>, TanvoError>)
    Result(U&& value) : m_v(std::in_place_index<0>, std::forward<U>(value)) {}

    bool is_error() const { return m_v.index() == 1; }
    T& value() { return std::get<0>(m_v); }
    T const& value() const { return std::get<0>(m_v); }
    TanvoError const& error() const { return std::get<1>(m_v); }
    T release_value() { return std::get<0>(std::move(m_v)); }
    TanvoError release_error() { return std::get<1>(std::move(m_v)); }

private:
    std::variant<T, TanvoError> m_v;
};

template<>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(TanvoError error) : m_error(std::move(error)) {}
    bool is_error() const { return m_error.has_value(); }
    TanvoError const& error() const { return *m_error; }
    TanvoError release_error() { return std::move(*m_error); }
    void release_value() {}

private:
    std::optional<TanvoError> m_error;
};

[[noreturn]] void must_failed(TanvoError const& error, char const* expression, char const* file, int line);

}

#define TRY(expr)                                                   \
    ({                                                              \
        auto&& try_result_ = (expr);                                \
        if (try_result_.is_error()) [[unlikely]]                    \
            return try_result_.release_error();                     \
        try_result_.release_value();                                \
    })

#define MUST(expr)                                                                    \
    ({                                                                                \
        auto&& must_result_ = (expr);                                                 \
        if (must_result_.is_error()) [[unlikely]]                                     \
            ::tanvo::must_failed(must_result_.error(), #expr, __FILE__, __LINE__);    \
        must_result_.release_value();                                                 \
    })
