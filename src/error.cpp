// The error type: construction, positions and display.
#include "error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/args.h>
#include <fmt/format.h>

namespace tanvo {

namespace {

// Turns an error kind and its fields into a message, and keeps the position and other details that
// callers add later. A compile-time table, expanded from the same macro as ErrorKind, holds the
// name and pattern that formatted fills in. Both make_from_fields and wrap go through it and store
// the kind and subject beside the text, so a test by kind needs no parsing. The state is one
// heap-held ErrorData per error, which the rvalue methods change in place before passing the same
// object on.
struct KindRow {
    std::string_view name;
    std::string_view pattern;
};

constexpr KindRow KIND_ROWS[] = {
#define M(kind, pattern) { #kind, pattern },
    TANVO_ENUMERATE_ERROR_KINDS(M)
#undef M
};

constexpr size_t field_count(std::string_view pattern)
{
    // The search resumes past both braces of a match, so "{} at {}" counts 2 and a text without
    // fields counts 0.
    size_t count = 0;
    for (size_t at = pattern.find("{}"); at != std::string_view::npos; at = pattern.find("{}", at + 2))
        ++count;
    return count;
}

// Only plain "{}" fields: a pattern that asked for a field by number or with a format could
// read past the fields a caller gave.
constexpr bool well_formed(std::string_view pattern)
{
    size_t braces = 0;
    for (char c : pattern)
        braces += c == '{' || c == '}';
    // A plain field accounts for exactly two braces, so extra braces betray something else: "{}
    // {0}" has four braces but one plain field and is refused.
    return field_count(pattern) >= 1 && braces == 2 * field_count(pattern);
}

constexpr bool all_well_formed()
{
    for (auto const& row : KIND_ROWS) {
        if (!well_formed(row.pattern))
            return false;
    }
    return true;
}
static_assert(all_well_formed());

// The enumerator's value is the row index, which holds only while the enum and the table expand
// the one list in the same order.
KindRow const& row_of(ErrorKind kind) { return KIND_ROWS[size_t(kind)]; }

std::string formatted(ErrorKind kind, std::span<std::string_view const> fields)
{
    std::string_view pattern = row_of(kind).pattern;
    // A missing field is left empty rather than letting the formatter throw.
    fmt::dynamic_format_arg_store<fmt::format_context> arguments;
    for (size_t i = 0; i < field_count(pattern); ++i)
        arguments.push_back(i < fields.size() ? fields[i] : std::string_view());
    return fmt::vformat(pattern, arguments);
}

}

std::string_view error_kind_name(ErrorKind kind) { return row_of(kind).name; }
std::string_view error_kind_pattern(ErrorKind kind) { return row_of(kind).pattern; }

std::string_view error_kind_lead(ErrorKind kind)
{
    std::string_view pattern = row_of(kind).pattern;
    // The search cannot miss, since the static assertion demands a field in each pattern; Plain,
    // which starts with its field, gives an empty lead.
    return pattern.substr(0, pattern.find("{}"));
}

TanvoError TanvoError::make_from_fields(ErrorKind kind, std::span<std::string_view const> fields)
{
    TanvoError error(formatted(kind, fields));
    error.m_data->kind = kind;
    if (kind != ErrorKind::Plain && !fields.empty())
        error.m_data->subject = fields.front();
    return error;
}

TanvoError::TanvoError(std::string message)
    : m_data(std::make_unique<ErrorData>())
{
    m_data->message = std::move(message);
}

// A moved-from error has no data left to copy, so other must still own its ErrorData.
TanvoError::TanvoError(TanvoError const& other)
    : m_data(std::make_unique<ErrorData>(*other.m_data))
{
}

TanvoError& TanvoError::operator=(TanvoError const& other)
{
    if (this != &other)
        m_data = std::make_unique<ErrorData>(*other.m_data);
    return *this;
}

TanvoError::~TanvoError() = default;

TanvoError TanvoError::from_errno(int error_number)
{
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    char const* text = strerror_r(error_number, buffer, sizeof buffer);
    return TanvoError(fmt::format("{} (os error {})", text, error_number));
}

TanvoError TanvoError::from_io(std::error_code const& code)
{
    // Values in these two categories are read as errno numbers; another category's number means
    // something else, so only its text is kept.
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return from_errno(code.value());
    return TanvoError(code.message());
}

TanvoError&& TanvoError::with_error_type(std::string type) &&
{
    m_data->error_type = std::move(type);
    return std::move(*this);
}

TanvoError&& TanvoError::with_code(i128 code) &&
{
    m_data->code = code;
    return std::move(*this);
}

TanvoError&& TanvoError::at(SourceSpan const& span) &&
{
    // Offsets of 0 count as known from here on, so a later attach_span leaves them alone.
    m_data->start = span.start;
    m_data->end = span.end;
    m_data->line = span.line;
    m_data->column = span.column;
    return std::move(*this);
}

TanvoError&& TanvoError::attach_span(SourceSpan const& span) &&
{
    if (!m_data->start || !m_data->end) {
        m_data->start = span.start;
        m_data->end = span.end;
    }
    if (m_data->line == 0 && m_data->column == 0) {
        m_data->line = span.line;
        m_data->column = span.column;
    }
    return std::move(*this);
}

TanvoError&& TanvoError::wrap(ErrorKind wrapper, std::string_view subject) &&
{
    // The fields view the old message, so formatted must finish its new string before the
    // assignment replaces it.
    std::string_view const fields[] = { subject, m_data->message };
    m_data->message = formatted(wrapper, fields);
    m_data->kind = wrapper;
    m_data->subject = subject;
    return std::move(*this);
}

TanvoError&& TanvoError::wrap(ErrorKind wrapper, std::string_view subject, std::string_view detail) &&
{
    std::string_view const fields[] = { subject, detail, m_data->message };
    m_data->message = formatted(wrapper, fields);
    m_data->kind = wrapper;
    m_data->subject = subject;
    return std::move(*this);
}

std::string TanvoError::text() const
{
    if (!has_position())
        return m_data->message;
    return fmt::format("{} at {}:{}", m_data->message, m_data->line, m_data->column);
}

void must_failed(TanvoError const& error, char const* expression, char const* file, int line)
{
    std::fprintf(stderr, "%s:%d: MUST(%s) failed: %s\n", file, line, expression, error.text().c_str());
    std::abort();
}

}
