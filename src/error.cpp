// The error type: construction, positions and display.
#include "error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace tanvo {

TanvoError::TanvoError(std::string message)
    : m_data(std::make_unique<ErrorData>())
{
    m_data->message = std::move(message);
}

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
