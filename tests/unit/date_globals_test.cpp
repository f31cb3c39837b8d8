/*
 * Calls the global date functions by their script spellings and checks the values and error texts
 * that come back. The first test compares the name table with a fixed list, and the later ones
 * look at the shared default format, the clock and the zone. Calls go through one runtime per
 * test, so a format set by one call is still there for the next until the runtime is reset.
 */
#include "date_test_support.h"
#include "runtime/dates/date_globals.h"
#include "runtime/dispatch.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

namespace tanvo {

using namespace runtime::date::testing;

namespace {

class DateGlobalTable : public ::testing::Test {
protected:
    // Through the router, as a script's call goes.
    Result<Value> call(std::string_view written_name, std::vector<EvaluatedArg> args = {})
    {
        return call_with_block(runtime, written_name, std::move(args));
    }

    // Declared before the runtime, so TZ is set before the runtime is built and restored only
    // after it is gone.
    TimeZone zone { "UTC0" };
    Runtime runtime;
};

}

TEST_F(DateGlobalTable, EverySpellingIsServedWithoutAModule)
{
    std::string_view const names[] = { "date", "duration", "date_add", "dateadd", "date_subtract", "datesubtract",
        "date_difference", "datedifference", "date_timezone", "datetimezone", "timezone", "date_now", "datenow",
        "date_gmt", "dategmt", "date_utc", "dateutc", "date_minimum", "dateminimum", "date_maximum", "datemaximum",
        "date_getlocaltimezone", "dategetlocaltimezone", "date_gmttolocal", "dategmttolocal", "date_localtogmt",
        "datelocaltogmt", "date_parse", "dateparse", "date_from_string", "datefromstring", "date_format",
        "dateformat", "time_format", "timeformat", "date_setformat", "datesetformat", "locale" };
    // The size check catches a row added to the table but not to this list; the loop catches a
    // listed name that the table lacks.
    EXPECT_EQ(date_globals().size(), std::size(names));
    for (auto name : names) {
        auto const* entry = find_global_entry(name);
        ASSERT_TRUE(entry && entry->builtin) << name;
        EXPECT_TRUE(global_name_exists(name)) << name;
        // No arguments are passed, so a call may well fail; it only must not fail as an unknown
        // method. A success reads "(no error)" and passes too.
        EXPECT_NE(error_of(call(name)).find("unknown method"), 0u) << name;
    }
    for (auto const& row : date_globals())
        EXPECT_FALSE(row.module.has_value()) << row.name;
}

TEST_F(DateGlobalTable, DefaultFormatBelongsToTheState)
{
    std::vector<EvaluatedArg> date { pos(str("2024-03-05 10:30")) };
    EXPECT_EQ(render(MUST(call("date_format", date))), "2024-03-05 10:30:00");
    auto set = call("date_setFormat", { pos(str("%d.%m.%Y")) });
    ASSERT_FALSE(set.is_error());
    EXPECT_TRUE(set.value().is_void());
    EXPECT_EQ(render(MUST(call("dateformat", date))), "05.03.2024");
    // An unrelated keyword does not count as the format, and the message keeps its own spelling
    // whatever the caller wrote.
    EXPECT_EQ(error_of(call("date_setformat", { kw("other", str("%Y")) })), "date_setFormat requires a format string");
    Value receiver = MUST(call("date", date));
    EXPECT_EQ(render(MUST(call_date_member_builtin(runtime, receiver, "format", {}))), "05.03.2024");
    // The member form hands back the receiver yet changes the same runtime default, which the next
    // check reads.
    EXPECT_EQ(render(MUST(call_date_member_builtin(runtime, receiver, "setformat", Args { pos(str("%Y")) }))), render(receiver));
    EXPECT_EQ(default_date_format(runtime), "%Y");
    runtime.reset();
    EXPECT_EQ(render(MUST(call("date_format", date))), "2024-03-05 10:30:00");
}

TEST_F(DateGlobalTable, ClockAndZoneGlobals)
{
    auto now = MUST(call("date_now"));
    auto gmt = MUST(call("date_gmt"));
    EXPECT_EQ(now.date().timezone, DateTimeZone::local());
    EXPECT_EQ(gmt.date().timezone, DateTimeZone::utc());
    EXPECT_LE(gmt.date().timestamp - now.date().timestamp, 1);  // UTC0: the same reading
    EXPECT_EQ(render(MUST(call("timezone"))), "UTC0");
    EXPECT_EQ(render(MUST(call("date_getLocalTimeZone"))), "+0000");
    EXPECT_EQ(error_of(call("date_GMTtoLocal")), "date_GMTtoLocal requires a date value");
    EXPECT_EQ(MUST(call("date_minimum")).date().timezone, DateTimeZone::local());
    EXPECT_EQ(MUST(call("date_add", { pos(str("2024-01-31")), kw("months", num(1)) })).date(),
        local_date(2024, 2, 29));
    // The gap is 86400 seconds, which is 24 hours.
    EXPECT_EQ(render(MUST(call("date_difference", { pos(str("2024-01-01")), pos(str("2024-01-02")), kw("hours", num(1)) }))), "24");
}

}
