#include "runtime/captures.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

namespace tanvo {

TEST(CaptureContext, MapKeys)
{
    EXPECT_TRUE(current_capture_context_value(std::nullopt, std::nullopt).map_entries().empty());
    Value both = current_capture_context_value("greet", "/x.rorar");
    auto const& entries = both.map_entries();
    EXPECT_EQ(entries.size(), 6u);
    EXPECT_EQ(render(entries.at("called_name")), "greet");
    EXPECT_EQ(render(entries.at("sourcefile")), "/x.rorar");
}

}
