/*
 * Checks how an error that ends the program becomes an exit status and a line on standard error,
 * and how a command takes its file path from its arguments. The exit tests build errors from
 * tables and capture standard error around exit_status_for, once for the sys_exit type and once
 * for others.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace tanvo {

TEST(ExitRule, SysExitEndsSilentlyWithItsCode)
{
    struct Case {
        std::optional<i128> code;
        int status;
    };
    // A code other than zero must not look like success. A process status keeps only its low byte
    // on POSIX, so 256 would arrive as 0 and becomes 1 instead.
    Case const cases[] = {
        { 3, 3 },
        { std::nullopt, 0 },
        { 0, 0 },
        { -1, -1 },
        { (i128(1) << 32) + 7, 7 },                     // only the low 32 bits count
        { i128(0x80000001u), INT32_MIN + 1 },           // read as a signed number
        { 256, 1 },                                     // not zero, though its low byte is
        { -256, 1 },
        { i128(1) << 32, 1 },
        { i128(0x80000000u), 1 },
    };
    for (auto const& c : cases) {
        auto error = TanvoError("sys_exit").with_error_type("sys_exit");
        if (c.code)
            error = std::move(error).with_code(*c.code);
        testing::internal::CaptureStderr();
        int status = exit_status_for(error, "tanvo");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(status, c.status);
    }
}

TEST(ExitRule, OtherErrorsPrintOneLineAndGiveOne)
{
    struct Case {
        TanvoError error;
        char const* program;
        char const* line;
    };
    // Only the exact error type sys_exit is silent: neither that message text, nor another letter
    // case, nor a longer name qualifies, and a code alone changes nothing.
    Case const cases[] = {
        { TanvoError("boom").at({ 3, 7, 0, 1 }), "tanvo", "tanvo: boom at 3:7\n" },
        { TanvoError("boom").with_code(3), "tanvo", "tanvo: boom\n" },
        { TanvoError("sys_exit").with_error_type("SYS_EXIT").with_code(4), "tanvo", "tanvo: sys_exit\n" },
        { TanvoError("down").with_error_type("sys_exit_"), "tanvo-fpm", "tanvo-fpm: down\n" },
    };
    for (auto const& c : cases) {
        testing::internal::CaptureStderr();
        int status = exit_status_for(c.error, c.program);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(status, 1);
    }
}

TEST(RequiredPath, OnlyPresenceIsChecked)
{
    // An empty first argument is still a path, and further arguments are ignored.
    std::vector<std::string> empty_path { "", "more" };
    auto path = required_path(empty_path, "check");
    ASSERT_FALSE(path.is_error());
    EXPECT_EQ(path.value(), "");
    auto missing = required_path({}, "ast");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text(), "`ast` requires a file path");
    EXPECT_FALSE(missing.error().code().has_value());
    EXPECT_FALSE(missing.error().error_type().has_value());
}

}
