// Native handles: the resource goes with the last value that holds it.
#include "runtime/control/captures.h"
#include "runtime/state.h"
#include "runtime/text/regexp.h"

#include <gtest/gtest.h>

namespace tanvo {

namespace {

Value eval_ok(Runtime& rt, std::string_view source)
{
    auto result = rt.eval_source(source);
    EXPECT_FALSE(result.is_error()) << source << ": " << (result.is_error() ? result.error().message() : "");
    return result.is_error() ? Value() : result.release_value();
}

}

TEST(Handles, ARegexpIsFreedWithItsLastValue)
{
    Runtime rt;
    uint64_t before = runtime::live_regexp_handles();
    Value kept = eval_ok(rt, "local(r = regexp('a+')); #r");
    EXPECT_EQ(runtime::live_regexp_handles(), before + 1);
    eval_ok(rt, "loop(1000) => { local(r = regexp('b+')) }");
    EXPECT_EQ(runtime::live_regexp_handles(), before + 1);
    EXPECT_EQ(rt.regexps.size(), 1u);
    ASSERT_TRUE(kept.is(ValueKind::Regexp));
    EXPECT_FALSE(rt.regexps.handle(kept.number()).is_error());
    eval_ok(rt, "#r = null");  // the local of the top level held it too
    kept = Value();
    EXPECT_EQ(runtime::live_regexp_handles(), before);
    EXPECT_EQ(rt.regexps.size(), 0u);
}

TEST(Handles, CaptureRecordsLiveAsLongAsAValueReachesThem)
{
    Runtime rt;
    uint64_t before = live_capture_records();
    // Blocks handed to a call and dropped, with a local beside them.
    eval_ok(rt, "loop(500) => { local(a = 'x' * 100); protect => { 1 } }");
    EXPECT_EQ(live_capture_records(), before);
    Value held = eval_ok(rt, "local(c = { 7 }); #c");
    EXPECT_EQ(live_capture_records(), before + 1);
    // The number still names it while a value holds it, and the state finds it by that number.
    EXPECT_EQ(render(MUST(invoke_capture(rt, held.number(), {}, CONTAIN_RETURN))), "7");
    Value continuation = eval_ok(rt, "#c->continuation");
    held = Value();
    EXPECT_EQ(live_capture_records(), before + 1);  // the continuation shares the record
    continuation = Value();
    rt.reset();
    EXPECT_EQ(live_capture_records(), before);
}

TEST(Handles, AnEachHandlerClosesWhenItsCallEnds)
{
    Runtime rt;
    auto result = rt.eval_source(
        "define bag => type { data public kept; each(h) => { #h(1); #h(2); self->kept = #h } };"
        "local(b = bag); #b->union(array(3))->join(',') + ':' + #b->kept->type");
    ASSERT_FALSE(result.is_error()) << result.error().message();
    EXPECT_EQ(render(result.value()), "1,2,3:eacher_handler");
    auto late = rt.eval_source("local(k = #b->kept); #k(3)");
    ASSERT_TRUE(late.is_error());
    EXPECT_NE(late.error().message().find("unknown runtime callback"), std::string_view::npos);
}

TEST(Handles, APipeQueueLivesWithItsEnds)
{
    Runtime rt;
    EXPECT_EQ(render(eval_ok(rt, "local(r = split_thread => { #1(1)->write(1); #1(1)->write(2) }); #p = #r(2); ''")), "");
    EXPECT_EQ(render(eval_ok(rt, "#p->read + #p->read")), "3");
    EXPECT_TRUE(eval_ok(rt, "#p->read").is_void());
}

}
