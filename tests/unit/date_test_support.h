// Fixtures that the date tests share: argument lists, dates at a wall clock, a TZ override.
#pragma once

#include "eval.h"
#include "runtime/date.h"
#include "runtime/env_lock.h"
#include "runtime/time_helpers.h"

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tanvo::runtime::date::testing {

// Owns the values and names; `args()` views them as a call would hand them over.
class Args {
public:
    struct Item {
        std::optional<std::string> name;
        Value value;
    };
    Args(std::initializer_list<Item> items) : m_items(items) { }

    std::vector<DateArg> const& args()
    {
        m_view.clear();
        for (auto const& item : m_items)
            m_view.push_back({ item.name ? std::optional<std::string_view>(*item.name) : std::nullopt, &item.value });
        return m_view;
    }
    operator DateArgs() { return args(); }

private:
    std::vector<Item> m_items;
    std::vector<DateArg> m_view;
};

inline Args::Item pos(Value value) { return { std::nullopt, std::move(value) }; }
inline Args::Item kw(std::string name, Value value) { return { std::move(name), std::move(value) }; }
inline Value str(std::string_view text) { return Value::string(text); }
inline Value num(i128 n) { return Value::small_integer(n); }

inline int64_t wall(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return seconds_from_civil({ { year, month, day }, hour, minute, second });
}

inline DateValue utc_date(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return { wall(year, month, day, hour, minute, second), DateTimeZone::utc(), {} };
}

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
    return result.is_error() ? std::string(result.error().message()) : std::string("(no error)");
}

// Sets TZ for one test and puts the old value back afterwards.
class TimeZone {
public:
    explicit TimeZone(char const* zone)
    {
        std::lock_guard guard(environment_lock());
        if (char const* old = std::getenv("TZ"))
            m_old = old;
        if (zone)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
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
    std::optional<std::string> m_old;
};

constexpr char const* NEW_YORK = "EST5EDT,M3.2.0,M11.1.0";

}
