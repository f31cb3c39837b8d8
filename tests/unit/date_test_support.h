// Fixtures that the date tests share: argument lists, dates at a wall clock, a TZ override.
#pragma once

#include "eval.h"
#include "runtime/dates/date.h"
#include "runtime/env_lock.h"
#include "runtime/dates/time_helpers.h"

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tanvo::runtime::date::testing {

// An argument list as a call hands it over.
class Args {
public:
    Args(std::initializer_list<EvaluatedArg> items) : m_items(items) { }
    // Left implicit so that a test can pass an Args straight to a function that takes
    // EvaluatedArgs.
    operator EvaluatedArgs() const { return m_items; }

private:
    std::vector<EvaluatedArg> m_items;
};

// An argument without a name is positional; kw() below fills the name in.
inline EvaluatedArg pos(Value value) { return { std::move(value), std::nullopt }; }
inline EvaluatedArg kw(std::string name, Value value) { return { std::move(value), std::move(name) }; }
inline Value str(std::string_view text) { return Value::string(text); }
inline Value num(i128 n) { return Value::small_integer(n); }

// Counts seconds from 1970 with no zone applied, so the result is an instant only when the parts
// are in UTC.
inline int64_t wall(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return seconds_from_civil({ { year, month, day }, hour, minute, second });
}

inline DateValue utc_date(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return { wall(year, month, day, hour, minute, second), DateTimeZone::utc(), {} };
}

// Stores the same number as utc_date() for the same parts; only the zone tag tells that it is wall
// clock time.
inline DateValue local_date(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return { wall(year, month, day, hour, minute, second), DateTimeZone::local(), {} };
}

// "YYYY-MM-DD hh:mm:ss" of the wall clock, for readable failures.
inline std::string show(DateValue const& date) { return format_date_value(date, "%Q %T"); }
inline std::string show(Result<DateValue> const& date)
{
    return date.is_error() ? "error: " + std::string(date.error().message()) : show(date.value());
}
inline std::string error_of(auto const& result)
{
    // The placeholder makes an unexpected success show up as a text mismatch.
    return result.is_error() ? std::string(result.error().message()) : std::string("(no error)");
}

// Sets TZ for one test and puts the old value back afterwards.
class TimeZone {
public:
    // A null zone removes TZ for the test. The lock covers only the change itself, not the
    // lifetime of the object.
    explicit TimeZone(char const* zone)
    {
        std::lock_guard guard(environment_lock());
        // Copied into a string, since the pointer from getenv may not survive the setenv below.
        if (char const* old = std::getenv("TZ"))
            m_old = old;
        if (zone)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
        // Makes the C library read the changed TZ again.
        tzset();
    }
    ~TimeZone()
    {
        std::lock_guard guard(environment_lock());
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set, in which case the destructor unsets it again.
    std::optional<std::string> m_old;
};

// Five hours behind UTC, with daylight saving from the second Sunday in March to the first Sunday
// in November. The rules are spelled out, so no zone database is needed.
constexpr char const* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

}
