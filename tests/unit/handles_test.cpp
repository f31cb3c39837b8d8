// Native handles: the resource goes with the last value that holds it.
#include "runtime/control/captures.h"
#include "runtime/state.h"
#include "runtime/text/regexp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

namespace tanvo {

namespace {

Value eval_ok(Runtime& rt, std::string_view source)
{
    auto result = rt.eval_source(source);
    EXPECT_FALSE(result.is_error()) << source << ": " << (result.is_error() ? result.error().message() : "");
    return result.is_error() ? Value() : result.release_value();
}

}

// Handles come and go in a mixed order, many at once and then few, so the table grows, reuses its
// slots and shrinks again; every number ever given, gone ones included, must find exactly what a
// plain map of the live handles says.
TEST(Handles, ATableFindsOnlyTheLiveHandleOfEachNumber)
{
    auto table = std::make_shared<HandleTable>();
    std::map<uint64_t, std::unique_ptr<TabledHandle>> live;
    std::mt19937_64 random(7);
    uint64_t next = 1;
    auto check = [&](char const* when) {
        ASSERT_EQ(table->size(), live.size()) << when;
        for (uint64_t number = 0; number <= next; ++number) {
            auto it = live.find(number);
            NativeHandle* expected = it == live.end() ? nullptr : it->second.get();
            ASSERT_EQ(table->find(number), expected) << when << ": number " << number;
        }
        std::vector<uint64_t> newest_first;
        for (auto it = live.rbegin(); it != live.rend(); ++it)
            newest_first.push_back(it->first);
        ASSERT_EQ(table->numbers(), newest_first) << when;
    };
    auto drop_some = [&](size_t keep) {
        while (live.size() > keep) {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            live.erase(it);
        }
    };
    for (int round = 0; round < 4; ++round) {
        // Enough live at once that the table passes the size it keeps when emptied.
        for (int i = 0; i < 4000; ++i) {
            live.emplace(next, std::make_unique<TabledHandle>("probe", next, table));
            ++next;
            if (random() % 4 == 0)
                drop_some(live.size() - 1);
        }
        check("grown");
        drop_some(5);
        check("shrunk");
    }
    // Only the handle a number names now leaves with it: an earlier one of the same number
    // going does not take the later one's place away.
    uint64_t number = live.begin()->first;
    auto later = std::make_unique<TabledHandle>("probe", number, table);
    EXPECT_EQ(table->find(number), later.get());
    live.erase(number);
    EXPECT_EQ(table->find(number), later.get());
    later.reset();
    EXPECT_EQ(table->find(number), nullptr);
    drop_some(0);
    check("empty");
}

// A state's end lets go of what its captures hold, so a capture that its own scope keeps
// goes with the state; numbers() is the order that happens in.
TEST(Handles, AStateEndReleasesCapturesThatHoldThemselves)
{
    uint64_t before = live_capture_records();
    {
        Runtime rt;
        eval_ok(rt, "loop(40) => { local(c = { #c }) }");
        eval_ok(rt, "local(kept = array); loop(40) => { local(c = { #c }); #kept->insert(#c) }");
        auto numbers = rt.captures.handles()->numbers();
        ASSERT_FALSE(numbers.empty());
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end(), std::greater<>()));
    }
    EXPECT_EQ(live_capture_records(), before);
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
