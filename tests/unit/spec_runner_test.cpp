/*
 * Checks how the spec runner answers blocks that are not captures, and which values it holds to be
 * equal. The calls are made from C++ through the global and member dispatchers, and their error
 * texts are compared whole.
 */
#include "runtime/dispatch.h"
#include "runtime/member_router.h"
#include "runtime/objects/spec_runner.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

namespace tanvo {

namespace {

// Success is turned into a marker text, so an unexpected success shows up as a plain mismatch. The
// message is copied because the result it belongs to ends with this call.
std::string error_of(Result<Value> result)
{
    return result.is_error() ? std::string(result.error().message()) : std::string("<no error>");
}

}

// Scripts cannot hand these calls a block that is no capture; other callers can.
TEST(SpecRunner, BlocksOfAnotherKindNameTheOperation)
{
    struct Case { std::string_view call; std::string_view message; };
    // The message names the operation in one fixed spelling whatever the caller wrote:
    // `before_all` is reported as `beforeAll`, and `Context` as `describe`.
    constexpr Case cases[] = {
        { "describe", "describe capture block must be capture, got integer" },
        { "Context", "describe capture block must be capture, got integer" },
        { "it", "it capture block must be capture, got integer" },
        { "before_all", "beforeAll capture block must be capture, got integer" },
        { "beforeEach", "beforeEach capture block must be capture, got integer" },
        { "afterall", "afterAll capture block must be capture, got integer" },
    };
    for (auto const& c : cases) {
        Runtime rt;
        EXPECT_EQ(error_of(call_with_block(rt, c.call, {}, Value::small_integer(5))), c.message) << c.call;
        // A refused call must not leave an entry behind in `specs`. The runtime is new for each
        // case, so an entry found here comes from this call.
        EXPECT_TRUE(rt.frames.specs.empty()) << c.call;
    }
}

TEST(SpecRunner, ErrorMatcherWantsACaptureBlock)
{
    Runtime rt;
    // An object with the right type name and no fields is enough to reach the check of the block.
    Value expect = Value::object(ObjectValue::make("expect"));
    EXPECT_EQ(error_of(call_member_with_block(rt, expect, "error", {}, Value::string("x"))),
        "expect->error capture block must be capture, got string");
}

TEST(SpecRunner, ValuesEqual)
{
    struct Case { Value a; Value b; bool equal; char const* label; };
    // Equality crosses kinds where the text or the number agrees, but letter case still counts.
    Case const cases[] = {
        { Value::string("a"), Value::string("a"), true, "same text" },
        { Value::string("a"), Value::string("A"), false, "letter case counts" },
        { Value::tag("a"), Value::string("a"), true, "tag and string by text" },
        { Value::small_integer(1), Value::decimal(1.0), true, "integer and integral decimal" },
        { Value::small_integer(1), Value::small_integer(2), false, "different integers" },
        { Value::array({ Value::small_integer(1) }), Value::array({ Value::small_integer(1) }), true, "equal arrays" },
        { Value::null(), Value(), true, "null and void" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(runtime::spec::spec_values_equal(c.a, c.b), c.equal) << c.label;
}

}
