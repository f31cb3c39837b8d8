// The date globals with rules of their own, and the member methods of dates, durations and
// locale objects, over evaluated arguments.
#include "runtime/dates/date.h"
#include "runtime/dates/date_detail.h"
#include "runtime/dates/date_globals.h"
#include "runtime/dates/time_helpers.h"
#include "runtime/member_router.h"
#include "runtime/state.h"

#include <array>
#include <vector>

#include <fmt/format.h>

namespace tanvo::runtime::date {

using namespace detail;

namespace {

// Turns member names and already evaluated arguments into calls on the date library's calendar,
// formatting and arithmetic functions. One macro list yields the enum, the labels and the row
// functions, while a name table adds aliases, so several spellings end at one enumerator. Both
// ways in, call_date_member and the rows of date_member_family, meet in call_member, which picks a
// branch by the receiver's kind and then by member. The default format is shared state passed by
// reference: formatting reads it and setFormat overwrites it for later calls. The globals stand
// apart from the table and check their own arguments.
constexpr std::string_view DEFAULT_UTC_FORMAT = "YYYY-MM-dd HH:mm:ss";

// Looks at named arguments only, so a positional value cannot switch an option on. A false value
// does not end the search: if the name is given twice, one truthy value is enough.
bool arg_truthy(EvaluatedArgs args, std::string_view name)
{
    for (auto const& arg : args) {
        if (arg.name && *arg.name == name && arg.value.is_truthy())
            return true;
    }
    return false;
}

// A locale-formatted date shows the wall clock; ICU failing falls back to the plain formatters.
std::string format_with_locale(DateValue const& date, std::string_view pattern, std::optional<std::string> const& locale)
{
    // ICU gets the wall-clock seconds, not the instant, so the text shows the date's own reading.
    // An error from ICU is dropped here, so callers always receive some text.
    if (locale) {
        auto text = date_icu::format_pattern(wall_clock_seconds(date), pattern, *locale);
        if (!text.is_error())
            return text.release_value();
    }
    return format_date_value(date, pattern);
}

// ==== The member table ====

#define TANVO_ENUMERATE_DATE_MEMBERS(M)                                 \
    M(Year, "year", "year")                                             \
    M(Month, "month", "month")                                          \
    M(Week, "week", "week")                                             \
    M(Day, "day", "day")                                                \
    M(Hour, "hour", "hour")                                             \
    M(Minute, "minute", "minute")                                       \
    M(Millisecond, "millisecond", "millisecond")                        \
    M(Am, "am", "am")                                                   \
    M(Pm, "pm", "pm")                                                   \
    M(AmPm, "ampm", "ampm")                                             \
    M(HourOfAmPm, "hourofampm", "hourOfAMPM")                           \
    M(Time, "time", "time")                                             \
    M(Weekday, "weekday", "weekday")                                    \
    M(DayName, "dayname", "weekdayName")                                \
    M(MonthName, "monthname", "monthName")                              \
    M(MonthAbbrev, "monthabbrev", "monthAbbrev")                        \
    M(DayOfYear, "dayofyear", "dayOfYear")                              \
    M(WeekOfMonth, "weekofmonth", "weekOfMonth")                        \
    M(DayOfWeekInMonth, "dayofweekinmonth", "dayOfWeekInMonth")         \
    M(TimeZone, "timezone", "timezone")                                 \
    M(ZoneOffset, "zoneoffset", "zoneOffset")                           \
    M(Gmt, "gmt", "gmt")                                                \
    M(Dst, "dst", "dst")                                                \
    M(DstOffset, "dstoffset", "dstOffset")                              \
    M(Format, "format", "format")                                       \
    M(FormatUtc, "formatutc", "formatUTC")                              \
    M(GetFormat, "getformat", "getFormat")                              \
    M(SetFormat, "setformat", "setFormat")                              \
    M(Add, "add", "add")                                                \
    M(Subtract, "subtract", "subtract")                                 \
    M(Roll, "roll", "roll")                                             \
    M(SecondsBetween, "secondsbetween", "secondsBetween")               \
    M(MinutesBetween, "minutesbetween", "minutesBetween")               \
    M(HoursBetween, "hoursbetween", "hoursBetween")                     \
    M(DaysBetween, "daysbetween", "daysBetween")                        \
    M(BusinessDaysBetween, "businessdaysbetween", "businessDaysBetween") \
    M(Get, "get", "get")                                                \
    M(Set, "set", "set")                                                \
    M(Clear, "clear", "clear")                                          \
    M(Difference, "difference", "difference")

// The enumerators run from 0 in list order and serve as indexes into LABELS and DATE_ROW_FNS. All
// three expand the same list, so a member added there stays aligned; an enumerator written in by
// hand would shift the others.
enum class Member : uint8_t {
#define M(member, name, label) member,
    TANVO_ENUMERATE_DATE_MEMBERS(M)
#undef M
};

// Spellings for error messages, indexed by Member. They keep the mixed case that the lookup names
// lack.
constexpr std::string_view LABELS[] = {
#define M(member, name, label) label,
    TANVO_ENUMERATE_DATE_MEMBERS(M)
#undef M
};

// One accepted spelling and the member it stands for. Several entries may share a member, but a
// spelling should occur once, since the search stops at the first match.
struct MemberName {
    std::string_view name;
    Member member;
};

// Every spelling, aliases included; sorted by nothing, searched once per call.
constexpr MemberName MEMBER_NAMES[] = {
#define M(member, name, label) { name, Member::member },
    TANVO_ENUMERATE_DATE_MEMBERS(M)
#undef M
    { "weekofyear", Member::Week },
    { "dayofmonth", Member::Day },
    { "hourofday", Member::Hour },
    { "dayofweek", Member::Weekday },
    { "weekdayname", Member::DayName },
    { "monthshortname", Member::MonthAbbrev },
    { "tz", Member::TimeZone },
    { "zone_offset", Member::ZoneOffset },
    { "dst_offset", Member::DstOffset },
    { "formatgmt", Member::FormatUtc },
    { "get_format", Member::GetFormat },
    { "set_format", Member::SetFormat },
    { "addseconds", Member::Add },
    { "subtractseconds", Member::Subtract },
    { "seconds_between", Member::SecondsBetween },
    { "minutes_between", Member::MinutesBetween },
    { "hours_between", Member::HoursBetween },
    { "days_between", Member::DaysBetween },
    { "business_days_between", Member::BusinessDaysBetween },
};

// Compares exactly and does no case folding, so the caller must pass the normalized name:
// "dayofweek" finds Weekday, while "dayOfWeek" finds nothing.
std::optional<Member> member_of(std::string_view name)
{
    for (auto const& entry : MEMBER_NAMES) {
        if (entry.name == name)
            return entry.member;
    }
    return std::nullopt;
}

// These names are general enough for other kinds of value to use. Since the date family is asked
// first, claiming them for any receiver would keep a `get` on another kind from reaching its own
// family.
constexpr bool date_only(Member member)
{
    return member == Member::Get || member == Member::Set || member == Member::Clear || member == Member::Difference;
}

// The message names the member by its label, not by the alias the script used: `tz` on an
// unsuitable receiver is reported as "timezone is not defined for ...".
TanvoError not_defined(Member member, Value const& receiver)
{
    return TanvoError(fmt::format("{} is not defined for {}", LABELS[size_t(member)], receiver.type_name()));
}

// Handles exactly the members that duration_member_name accepts, and call_member tests that first.
// Extend both together, or a newly accepted name ends in the default error.
Result<Value> duration_member(Member member, DurationValue const& duration)
{
    switch (member) {
    case Member::Year: return duration_component(duration, DurationComponent::Years);
    case Member::Month: return duration_component(duration, DurationComponent::Months);
    case Member::Week: return duration_component(duration, DurationComponent::Weeks);
    case Member::Day: return duration_component(duration, DurationComponent::Days);
    // Hours and minutes are each the whole seconds count converted, not the remainder left by the
    // larger unit: 7200 seconds give 2 hours and 120 minutes.
    case Member::Hour: return Value::integer(duration.seconds / BigInt(3600));
    case Member::Minute: return Value::integer(duration.seconds / BigInt(60));
    default: return TanvoError("unreachable duration member");
    }
}

// The caller must already have established that the receiver is a locale object. The second
// argument is an optional style, passed as null when absent.
Result<Value> locale_member(Value const& receiver, EvaluatedArgs args)
{
    if (args.empty())
        return TanvoError("locale->format requires a value");
    return locale_format_value(receiver.object(), args[0].value, args.size() > 1 ? &args[1].value : nullptr);
}

// The `format` keyword argument, else the first argument whatever its name.
Value const* pattern_arg(EvaluatedArgs args)
{
    // The result points into the arguments, so it must not outlive them. Null means there were no
    // arguments, which format answers with the default and setFormat with an error.
    if (EvaluatedArg const* format = named_arg(args, "format"))
        return &format->value;
    return args.empty() ? nullptr : &args[0].value;
}

// A missing argument is handed on as null, not reported here, so all five units leave that case to
// date_between_value.
Result<Value> between(DateValue const& date, EvaluatedArgs args, BetweenUnit unit)
{
    return date_between_value(date, args.empty() ? nullptr : &args[0].value, unit);
}

// Takes the members that date_member forwards by name; the two case lists must agree. The format
// reference is the caller's own string, so a write here outlasts the call.
Result<Value> text_member(DateValue const& date, Member member, EvaluatedArgs args, std::string& default_format)
{
    switch (member) {
    case Member::Time: return Value::string(format_date_value(date, "HH:mm:ss"));
    case Member::Format: {
        Value const* pattern = pattern_arg(args);
        // The default is copied only when no argument was given; a pattern that was given, even an
        // empty one, replaces it.
        std::string text = pattern ? render(*pattern) : default_format;
        return Value::string(format_with_locale(date, text, date_locale_arg(args)));
    }
    case Member::FormatUtc: {
        // Falls back to its own fixed pattern, so setFormat has no influence on formatUTC.
        std::string pattern = args.empty() ? std::string(DEFAULT_UTC_FORMAT) : render(args[0].value);
        return Value::string(format_date_value(with_timezone(date, DateTimeZone::utc()), pattern));
    }
    case Member::GetFormat: return Value::string(default_format);
    case Member::SetFormat: {
        Value const* pattern = pattern_arg(args);
        if (!pattern)
            return TanvoError("date->setFormat requires a format string");
        default_format = render(*pattern);
        // The date comes back as it was; the only change is to the shared default. That is why
        // effect_of does not count setFormat among the members that change a date.
        return Value::date(date);
    }
    case Member::TimeZone: return Value::string(date_timezone_name(date));
    default: return TanvoError("unreachable text member");
    }
}

// Gathers the arithmetic and field members. Add and subtract are one operation with a factor of 1
// or -1, so a rule changed in date_offset_from_base applies to both.
Result<Value> change_member(DateValue const& date, Member member, EvaluatedArgs args)
{
    switch (member) {
    case Member::Add: return date_offset_from_base(date, args, 1);
    case Member::Subtract: return date_offset_from_base(date, args, -1);
    case Member::Roll: return Value::date(TRY(date_roll_from_base(date, args)));
    case Member::Get: return date_get_field_value(date, args);
    case Member::Set: return Value::date(TRY(date_set_value(date, args)));
    case Member::Clear: return Value::date(TRY(date_clear_value(date, args)));
    case Member::Difference: {
        // The receiver is put in front as an unnamed first argument, so the member form reaches
        // date_difference_value with the same list as a call that names both dates. The script's
        // own arguments keep their names and order behind it.
        std::vector<EvaluatedArg> with_start;
        with_start.reserve(args.size() + 1);
        with_start.push_back({ Value::date(date), std::nullopt });
        with_start.insert(with_start.end(), args.begin(), args.end());
        return date_difference_value(with_start);
    }
    case Member::SecondsBetween: return between(date, args, BetweenUnit::Seconds);
    case Member::MinutesBetween: return between(date, args, BetweenUnit::Minutes);
    case Member::HoursBetween: return between(date, args, BetweenUnit::Hours);
    case Member::DaysBetween: return between(date, args, BetweenUnit::Days);
    case Member::BusinessDaysBetween: return between(date, args, BetweenUnit::BusinessDays);
    default: return TanvoError("unreachable change member");
    }
}

// Answers plain fields itself and forwards the rest to text_member or change_member. The date is
// taken by const reference, so a changed date is a new value in the result, never an edit of the
// receiver.
Result<Value> date_member(DateValue const& date, Member member, EvaluatedArgs args, std::string& default_format)
{
    // All fields below come from the wall clock, so hour and day are those of the date's own zone.
    CivilDateTime c = date_parts(date);
    auto integer = [](i128 n) { return Value::small_integer(n); };
    switch (member) {
    case Member::Year: return integer(c.year);
    case Member::Month:
        // Long is tested before short and wins when both are given; with neither truthy the answer
        // is the month number.
        if (arg_truthy(args, "long"))
            return Value::string(month_name(c.month));
        if (arg_truthy(args, "short"))
            return Value::string(month_abbreviation(c.month));
        return integer(c.month);
    case Member::Week: return integer(week_of_year(c));
    case Member::Day: return integer(c.day);
    case Member::Hour: return integer(c.hour);
    case Member::Minute: return integer(c.minute);
    // Timestamps count whole seconds, so there is no fraction to report.
    case Member::Millisecond: return integer(0);
    case Member::Am: return Value::boolean(c.hour < 12);
    case Member::Pm: return Value::boolean(c.hour >= 12);
    case Member::AmPm: return integer(c.hour < 12 ? 0 : 1);
    // Hours 0 and 12 both read as 12 on a twelve-hour clock; 15 gives 3.
    case Member::HourOfAmPm: return integer(c.hour % 12 == 0 ? 12 : c.hour % 12);
    // Scripts count weekdays from 1 for Sunday while the parts count from 0, so a Wednesday,
    // stored as 3, answers 4. The name lookup below takes the stored number without the shift.
    case Member::Weekday: return integer(c.weekday + 1);
    case Member::DayName: return Value::string(weekday_name(c.weekday));
    case Member::MonthName: return Value::string(month_name(c.month));
    case Member::MonthAbbrev: return Value::string(month_abbreviation(c.month));
    case Member::DayOfYear: return integer(day_of_year(c));
    case Member::WeekOfMonth:
    // Counts blocks of seven days from the 1st, whatever weekday the month starts on: day 7 gives
    // 1, day 8 gives 2 and day 31 gives 5. The day is at least 1, so the unsigned subtraction
    // cannot wrap.
    case Member::DayOfWeekInMonth: return integer((c.day - 1) / 7 + 1);
    case Member::ZoneOffset: return integer(date_zone_offset_seconds(date));
    // Tests the offset and not the kind of zone, so a date need not be marked Utc to count as GMT.
    case Member::Gmt: return Value::boolean(date_zone_offset_seconds(date) == 0);
    case Member::Dst:
        // The timestamp can be passed as a civil time only because a Local date stores its
        // wall-clock reading. The kind test must come first; Utc and Offset dates answer false.
        return Value::boolean(date.timezone.kind == DateTimeZone::Kind::Local && local_timezone_is_dst_for_civil(date.timestamp));
    case Member::DstOffset: return integer(date_dst_offset_seconds(date));
    case Member::Time:
    case Member::Format:
    case Member::FormatUtc:
    case Member::GetFormat:
    case Member::SetFormat:
    case Member::TimeZone: return text_member(date, member, args, default_format);
    // The default also catches a member that was added to the list but given no case above. The
    // compiler then stays silent, and the mistake shows only at run time as the error at the end
    // of change_member.
    default: return change_member(date, member, args);
    }
}

// Gates duration_member; any other member on a duration falls through to the "not defined" error.
bool duration_member_name(Member member)
{
    return member == Member::Year || member == Member::Month || member == Member::Week || member == Member::Day
        || member == Member::Hour || member == Member::Minute;
}

// The receiver's kind decides before the member does. Dates accept every member, durations six and
// locale objects only format; all other pairs get not_defined, so the functions behind this one
// may assume a fitting receiver.
Result<Value> call_member(Value const& receiver, Member member, EvaluatedArgs args, std::string& default_format)
{
    if (receiver.is(ValueKind::Date))
        return date_member(receiver.date(), member, args, default_format);
    if (receiver.is(ValueKind::Duration) && duration_member_name(member))
        return duration_member(member, receiver.duration());
    if (member == Member::Format && receiver.is(ValueKind::Object) && receiver.object().type_name() == "locale")
        return locale_member(receiver, args);
    return not_defined(member, receiver);
}

}

// ==== Globals ====

Result<Value> date_zone_shift_value(EvaluatedArgs args, std::string_view called_name, bool to_local)
{
    if (args.empty())
        return TanvoError(fmt::format("{} requires a date value", called_name));
    // With no format given, the value is converted by the default rules, and a failed conversion
    // returns its error from here. Arguments after the first are ignored.
    DateValue date = TRY(date_value_from_value_with_format(args[0].value, std::nullopt));
    return Value::date(to_local ? date_gmt_to_local(std::move(date)) : date_local_to_gmt(std::move(date)));
}

Result<Value> date_parse_global_value(EvaluatedArgs args)
{
    if (args.empty())
        return TanvoError("date_parse requires a date string");
    // The argument is rendered to text first, so a value that is not a string is parsed from its
    // printed form.
    std::string text = render(args[0].value);
    // A zone read through the format stays with the date, as it does without one.
    if (auto format = date_parse_format_arg(args))
        return Value::date(TRY(parse_date_value_with_format_object(text, *format)));
    return Value::date(TRY(parse_date_value_object(text)));
}

Result<Value> date_format_global_value(EvaluatedArgs args, std::string_view default_format)
{
    if (args.empty())
        return TanvoError("date_format requires a date value");
    DateValue date = TRY(date_value_from_value_with_format(args[0].value, std::nullopt));
    std::string pattern;
    // The keyword comes first, then the second argument, then the interpreter's default.
    // pattern_arg would not do here, because its fallback is the first argument, which is the date
    // itself.
    if (EvaluatedArg const* format = named_arg(args, "format"))
        pattern = render(format->value);
    else if (args.size() >= 2)
        pattern = render(args[1].value);
    else
        pattern = default_format;
    return Value::string(format_with_locale(date, pattern, date_locale_arg(args)));
}

Result<std::string> date_setformat_arg(EvaluatedArgs args)
{
    if (EvaluatedArg const* format = named_arg(args, "format"))
        return render(format->value);
    // Skips named arguments, so an unrelated keyword is not taken for the pattern. The setFormat
    // member differs: it falls back to the first argument even when that one is named.
    for (auto const& arg : args) {
        if (!arg.name)
            return render(arg.value);
    }
    return TanvoError("date_setFormat requires a format string");
}

Value date_minimum_value()
{
    // The parsed number is used directly as a Local timestamp, which is a wall-clock reading, so
    // the date shows these same digits in whatever zone the machine runs. The text is fixed, hence
    // MUST and no error result.
    return Value::date({ MUST(parse_date_value("0001-01-01 00:00:00")), DateTimeZone::local(), {} });
}

Value date_maximum_value()
{
    return Value::date({ MUST(parse_date_value("9999-12-31 23:59:59")), DateTimeZone::local(), {} });
}

Value date_getlocaltimezone_value(EvaluatedArgs args)
{
    return Value::string(arg_truthy(args, "long") ? local_timezone_name_long() : local_timezone_offset_string());
}

// ==== Members ====

bool date_member_applies(Value const& receiver, std::string_view name)
{
    auto member = member_of(name);
    // Names that are not date-only are claimed for every receiver, so `year` on an integer is
    // accepted here and then answered with the "not defined" error instead of going on to another
    // family.
    return member && (!date_only(*member) || receiver.is(ValueKind::Date));
}

Result<Value> call_date_member(Value const& receiver, std::string_view name, EvaluatedArgs args, std::string& default_format)
{
    auto member = member_of(name);
    // Keeps an unknown name from dereferencing an empty optional. The date-only rule is not
    // checked again; such a member on another kind ends in not_defined.
    if (!member)
        return TanvoError(fmt::format("unknown member method `{}`", name));
    return call_member(receiver, *member, args, default_format);
}

}

namespace tanvo {

namespace {

using runtime::date::Member;

// The member is a template argument because a row function receives nothing but the call. Each
// instance fetches the mutable default format from the runtime, so setFormat called through a row
// persists as well.
template<Member member>
Result<Value> date_row(MemberCall& call)
{
    return runtime::date::call_member(call.receiver, member, call.args(), default_date_format_mut(call.runtime()));
}

// Has one function per enumerator, in enum order, because date_row_for indexes it by the member's
// number.
constexpr MemberFn DATE_ROW_FNS[] = {
#define M(member, name, label) date_row<Member::member>,
    TANVO_ENUMERATE_DATE_MEMBERS(M)
#undef M
};

// The members that change a date answer the changed date, which is written back.
constexpr MemberEffect effect_of(Member member)
{
    // A new member that answers a changed date must be added here, or its result is returned
    // without being written back to the receiver.
    bool changes = member == Member::Add || member == Member::Subtract || member == Member::Roll
        || member == Member::Set || member == Member::Clear;
    return changes ? MemberEffect::AnswersUpdated : MemberEffect::None;
}

constexpr MemberRow date_row_for(runtime::date::MemberName entry)
{
    using runtime::date::date_only;
    // Applies the same date_only rule as date_member_applies, so the table and the direct lookup
    // claim the same names for the same receivers.
    KindSet kinds = date_only(entry.member) ? kind_bit(ValueKind::Date) : ANY_KIND;
    return { entry.name, DATE_ROW_FNS[size_t(entry.member)], kinds, effect_of(entry.member),
        kind_bit(ValueKind::Date) };
}

// Built at compile time with one row for each spelling, so a new alias in MEMBER_NAMES gets its
// row without further work. Aliases of one member share its function and effect.
constexpr auto DATE_MEMBER_ROWS = [] {
    std::array<MemberRow, std::size(runtime::date::MEMBER_NAMES)> rows {};
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i] = date_row_for(runtime::date::MEMBER_NAMES[i]);
    return rows;
}();

}

// The rows have static storage, so the returned span stays valid for the whole run.
std::span<MemberRow const> date_member_family() { return DATE_MEMBER_ROWS; }

}
