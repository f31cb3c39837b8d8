#include "error.h"

#include <gtest/gtest.h>

namespace tanvo {

TEST(TanvoError, TextShowsPositionOnlyWhenKnown)
{
    struct Case {
        uint64_t line, column;
        std::optional<uint64_t> start;
        char const* text;
    };
    Case const cases[] = {
        { 3, 7, std::nullopt, "boom at 3:7" },
        { 0, 5, std::nullopt, "boom at 0:5" },
        { 0, 0, 10, "boom" },
    };
    for (auto const& c : cases) {
        TanvoError error("boom");
        error.data().line = c.line;
        error.data().column = c.column;
        error.data().start = c.start;
        EXPECT_EQ(error.text(), c.text);
    }
}

TEST(TanvoError, ErrorTypeIsReplacedAndFieldsKept)
{
    auto error = TanvoError("m").with_code(3).with_error_type("first").with_error_type("second");
    EXPECT_EQ(error.error_type(), "second");
    EXPECT_EQ(error.code(), i128(3));
    EXPECT_FALSE(error.has_position());
}

TEST(TanvoError, FromErrnoNamesTheNumber)
{
    auto error = TanvoError::from_errno(2);
    EXPECT_TRUE(error.message().ends_with(" (os error 2)")) << error.message();
    EXPECT_FALSE(error.has_position());
    EXPECT_FALSE(error.start().has_value());
}

TEST(TanvoError, FromIoKeepsOnlyTheMessage)
{
    auto error = TanvoError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_TRUE(error.message().ends_with(" (os error 2)")) << error.message();
    EXPECT_FALSE(error.code().has_value());
    EXPECT_FALSE(error.error_type().has_value());
    EXPECT_FALSE(error.end().has_value());
}

TEST(TanvoError, AttachSpanFillsOnlyWhatIsMissing)
{
    auto error = TanvoError("m").at({ 2, 3, 10, 12 });
    error = std::move(error).attach_span({ 9, 9, 90, 99 });
    EXPECT_EQ(error.line(), 2u);
    EXPECT_EQ(error.start(), 10u);
    auto bare = TanvoError("m").attach_span({ 9, 8, 90, 99 });
    EXPECT_EQ(bare.text(), "m at 9:8");
    EXPECT_EQ(bare.end(), 99u);
}

}
