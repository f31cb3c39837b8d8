// The date and time globals: dates and durations, the clock, the local zone, zone shifts, parsing,
// formatting and the state's default format.
#include "runtime/dates/date_globals.h"
#include "runtime/dates/date.h"
#include "runtime/state.h"

namespace tanvo {

namespace {

using namespace runtime::date;

// These wrappers unpack the call context and leave argument checks to the date functions. TRY
// hands a failure straight back, so a Value is built only from a finished date.
Result<Value> global_date(CallContext& cx) { return Value::date(TRY(date_value_from_args(cx.args()))); }
Result<Value> global_duration(CallContext& cx) { return duration_value_from_args(cx.args()); }
Result<Value> global_date_add(CallContext& cx) { return date_offset_value(cx.args(), 1); }
// Subtraction is the same code as date_add with a factor of -1, so a change to date_offset_value
// affects both.
Result<Value> global_date_subtract(CallContext& cx) { return date_offset_value(cx.args(), -1); }
Result<Value> global_date_difference(CallContext& cx) { return date_difference_value(cx.args()); }
Result<Value> global_date_timezone(CallContext&) { return Value::string(local_timezone_name_long()); }
// Reading the clock can fail, so the error is passed on before a value is made.
Result<Value> global_date_now(CallContext&) { return Value::date(TRY(current_local_date())); }
Result<Value> global_date_gmt(CallContext&) { return Value::date(TRY(current_utc_date())); }
Result<Value> global_date_minimum(CallContext&) { return date_minimum_value(); }
Result<Value> global_date_maximum(CallContext&) { return date_maximum_value(); }
Result<Value> global_date_getlocaltimezone(CallContext& cx) { return date_getlocaltimezone_value(cx.args()); }
// Both zone shifts share one function: the flag gives the direction, true toward local time, and
// the called name goes along with the arguments.
Result<Value> global_date_gmttolocal(CallContext& cx) { return date_zone_shift_value(cx.args(), cx.name(), true); }
Result<Value> global_date_localtogmt(CallContext& cx) { return date_zone_shift_value(cx.args(), cx.name(), false); }
Result<Value> global_date_parse(CallContext& cx) { return date_parse_global_value(cx.args()); }
Result<Value> global_locale(CallContext& cx) { return locale_object(cx.args()); }

Result<Value> global_date_format(CallContext& cx)
{
    // The runtime's default format is handed over with the arguments; global_date_setformat is
    // what changes it.
    return date_format_global_value(cx.args(), cx.runtime().date_format);
}

Result<Value> global_date_setformat(CallContext& cx)
{
    // TRY leaves the function before the assignment when the argument is refused, so the previous
    // default stays in force. The new one applies to later calls on the same runtime.
    cx.runtime().date_format = TRY(date_setformat_arg(cx.args()));
    return Value::void_value();
}

// Every row pairs 0 with this value. A missing argument is reported by the called function in its
// own words, as date_offset_value does when it gets no date.
constexpr uint8_t ANY = UINT8_MAX;

// Most functions appear under two spellings, with and without the underscore. Nothing in the table
// derives one from the other, so a new global needs a row for each name it should answer to, and
// both rows must point to the same function. Names are written in lower case, which the assertion
// below enforces.
constexpr Builtin DATE_GLOBALS[] = {
    { "date", global_date, 0, ANY, std::nullopt, {}, GlobalStep::Overridable | GlobalStep::PrecedesUserType },
    { "duration", global_duration, 0, ANY, std::nullopt, {}, GlobalStep::Overridable },
    { "date_add", global_date_add, 0, ANY, std::nullopt },
    { "dateadd", global_date_add, 0, ANY, std::nullopt },
    { "date_subtract", global_date_subtract, 0, ANY, std::nullopt },
    { "datesubtract", global_date_subtract, 0, ANY, std::nullopt },
    { "date_difference", global_date_difference, 0, ANY, std::nullopt },
    { "datedifference", global_date_difference, 0, ANY, std::nullopt },
    { "date_timezone", global_date_timezone, 0, ANY, std::nullopt },
    { "datetimezone", global_date_timezone, 0, ANY, std::nullopt },
    { "timezone", global_date_timezone, 0, ANY, std::nullopt },
    { "date_now", global_date_now, 0, ANY, std::nullopt },
    { "datenow", global_date_now, 0, ANY, std::nullopt },
    { "date_gmt", global_date_gmt, 0, ANY, std::nullopt },
    { "dategmt", global_date_gmt, 0, ANY, std::nullopt },
    { "date_utc", global_date_gmt, 0, ANY, std::nullopt },
    { "dateutc", global_date_gmt, 0, ANY, std::nullopt },
    { "date_minimum", global_date_minimum, 0, ANY, std::nullopt },
    { "dateminimum", global_date_minimum, 0, ANY, std::nullopt },
    { "date_maximum", global_date_maximum, 0, ANY, std::nullopt },
    { "datemaximum", global_date_maximum, 0, ANY, std::nullopt },
    { "date_getlocaltimezone", global_date_getlocaltimezone, 0, ANY, std::nullopt },
    { "dategetlocaltimezone", global_date_getlocaltimezone, 0, ANY, std::nullopt },
    { "date_gmttolocal", global_date_gmttolocal, 0, ANY, std::nullopt },
    { "dategmttolocal", global_date_gmttolocal, 0, ANY, std::nullopt },
    { "date_localtogmt", global_date_localtogmt, 0, ANY, std::nullopt },
    { "datelocaltogmt", global_date_localtogmt, 0, ANY, std::nullopt },
    { "date_parse", global_date_parse, 0, ANY, std::nullopt },
    { "dateparse", global_date_parse, 0, ANY, std::nullopt },
    { "date_from_string", global_date_parse, 0, ANY, std::nullopt },
    { "datefromstring", global_date_parse, 0, ANY, std::nullopt },
    { "date_format", global_date_format, 0, ANY, std::nullopt },
    { "dateformat", global_date_format, 0, ANY, std::nullopt },
    { "time_format", global_date_format, 0, ANY, std::nullopt },
    { "timeformat", global_date_format, 0, ANY, std::nullopt },
    { "date_setformat", global_date_setformat, 0, ANY, std::nullopt },
    { "datesetformat", global_date_setformat, 0, ANY, std::nullopt },
    { "locale", global_locale, 0, ANY, std::nullopt },
};

// Being consteval, this runs only while compiling and costs nothing at run time. It looks for
// ASCII capitals alone; duplicate names or other characters pass.
consteval bool all_normalised(std::span<Builtin const> table)
{
    for (auto const& row : table) {
        for (char c : row.name) {
            if (c >= 'A' && c <= 'Z')
                return false;
        }
    }
    return true;
}
// A capital letter in any name stops the build here.
static_assert(all_normalised(DATE_GLOBALS));

}

// The span refers to a table with static storage, so it stays valid for the whole run and callers
// need not copy it.
std::span<Builtin const> date_globals() { return DATE_GLOBALS; }

Result<Value> call_date_member_builtin(Runtime& runtime, Value const& receiver, std::string_view normalized_name,
    EvaluatedArgs args)
{
    // Passing the runtime's format lets date members use the same default as the globals,
    // including one set earlier by date_setformat. The name is passed on unchanged, so it must
    // arrive already normalised.
    return runtime::date::call_date_member(receiver, normalized_name, args, runtime.date_format);
}

}
