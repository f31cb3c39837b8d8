// Values local to their thread until published: what publishing reaches, where the interpreter
// publishes, and that counts and the cycle collector stay right on both sides of the line.
#include "cycles.h"
#include "runtime/state.h"
#include "service/session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace tanvo {

namespace {

std::atomic<int> s_live_probes { 0 };
std::atomic<int> s_probe_deaths { 0 };

// A handle that counts its destructions, so that a free that runs twice or never shows.
class Probe final : public NativeHandle {
public:
    Probe() : NativeHandle("probe", 0) { ++s_live_probes; }
    ~Probe() override
    {
        --s_live_probes;
        ++s_probe_deaths;
    }
};

Value probe() { return Value::handle(ValueKind::EachHandler, new Probe); }
Value object() { return Value::object(ObjectValue::make("node")); }
void set(Value const& target, std::string name, Value value) { target.object().insert_field(std::move(name), std::move(value)); }
Value get(Value const& target, std::string_view name) { return target.object().get_field(name).value_or(Value()); }

Value eval_ok(Runtime& rt, std::string_view source)
{
    auto result = rt.eval_source(source);
    EXPECT_FALSE(result.is_error()) << source << ": " << (result.is_error() ? result.error().message() : "");
    return result.is_error() ? Value() : result.release_value();
}

// Every heap value the value reaches, itself included, each once.
std::vector<Value> reachable(Value const& root)
{
    std::vector<Value> out;
    std::vector<void const*> seen;
    std::vector<Value> pending { root };
    while (!pending.empty()) {
        Value v = pending.back();
        pending.pop_back();
        if (!Value::is_heap_kind(v.kind()) || std::find(seen.begin(), seen.end(), v.heap_box()) != seen.end())
            continue;
        seen.push_back(v.heap_box());
        out.push_back(v);
        if (v.is(ValueKind::Array)) {
            for (auto const& item : v.array_items())
                pending.push_back(item);
        } else if (v.is(ValueKind::Map)) {
            for (auto const& [key, item] : v.map_entries())
                pending.push_back(item);
        } else if (v.is(ValueKind::Object)) {
            for (auto const& [name, item] : v.object().field_pairs())
                pending.push_back(item);
        }
    }
    return out;
}

// The render of each value that is not published; empty when all are.
std::string unpublished(Value const& root)
{
    std::string out;
    for (Value const& v : reachable(root)) {
        if (!v.is_published())
            out += std::string(v.type_name()) + " ";
    }
    return out;
}

}

TEST(Publish, MarksEverythingReachableOnceAndOnlyThat)
{
    Value a = object(), b = object();
    set(a, "other", b);
    set(b, "other", a);  // a cycle
    set(b, "list", Value::array({ Value::string("text"), Value::map({ { "n", Value::integer(BigInt::parse("1234567890123456789012345678901234567890123").value()) } }) }));
    set(a, "when", Value::date({}));
    Value apart = Value::array({ Value::string("apart") });
    EXPECT_NE(unpublished(a), "");
    publish(a);
    EXPECT_EQ(unpublished(a), "");
    EXPECT_EQ(reachable(a).size(), 7u);
    EXPECT_EQ(unpublished(apart), "array string ");
    set(a, "other", Value());  // the cycle goes by its counts now
}

TEST(Publish, ANestingDeeperThanTheStackIsMarkedWhole)
{
    constexpr int depth = 200'000;
    Value nested = Value::array({ Value::string("innermost") });
    for (int i = 0; i < depth; ++i)
        nested = Value::array({ std::move(nested) });
    publish(nested);
    Value const* at = &nested;
    while (at->is(ValueKind::Array)) {
        ASSERT_TRUE(at->is_published());
        at = &at->array_items().front();
    }
    EXPECT_TRUE(at->is(ValueKind::String));
    EXPECT_TRUE(at->is_published());
}

// Whatever a writer puts into a published box another thread may read through it.
TEST(Publish, WhatIsWrittenIntoAPublishedValueIsPublished)
{
    struct Case {
        char const* what;
        std::function<Value()> make;
        std::function<void(Value&, Value)> write;
    };
    Case const cases[] = {
        { "a field", [] { return object(); }, [](Value& v, Value item) { set(v, "f", std::move(item)); } },
        { "a field through with_field_mut", [] { Value o = object(); set(o, "f", Value()); return o; },
            [](Value& v, Value item) { v.object().with_field_mut("f", [&](Value* f) { *f = std::move(item); }); } },
        { "an array's end", [] { return Value::array(); }, [](Value& v, Value item) { v.array_push_back(std::move(item)); } },
        { "an array's front", [] { return Value::array({ Value::null() }); },
            [](Value& v, Value item) { v.array_push_front(std::move(item)); } },
        { "a map's key", [] { return Value::map(); },
            [](Value& v, Value item) { v.map_insert_or_assign("k", std::move(item)); } },
        { "a key of a map with many", [] {
             Value m = Value::map();
             for (int i = 0; i < 100; ++i)
                 m.map_insert_or_assign("k" + std::to_string(i), Value::small_integer(i));
             (void)m.map_entries();
             return m;
         },
            [](Value& v, Value item) { v.map_insert_or_assign("k7", std::move(item)); } },
    };
    for (auto const& c : cases) {
        for (bool held_alone : { true, false }) {
            Value target = c.make();
            publish(target);
            Value other = held_alone ? Value() : target;
            Value item = Value::map({ { "inner", Value::array({ Value::string("deep") }) } });
            c.write(target, item);
            // A value written into a box with other holders went into a copy of its own.
            if (held_alone || target.is(ValueKind::Object))
                EXPECT_EQ(unpublished(target), "") << c.what;
            else
                EXPECT_FALSE(target.is_published()) << c.what;
        }
    }
}

// A published list handed out whole for writing may take local values; the next publishing
// that reaches it (here, storing it into a published object) publishes them.
TEST(Publish, AListWrittenInPlaceAfterPublishingIsMarkedAgainWhenItIsNextPublished)
{
    Value list = Value::array({ Value::small_integer(1) });
    publish(list);
    void const* box = list.heap_box();
    list.array_items_mut().push_back(Value::array({ Value::string("local") }));
    EXPECT_EQ(list.heap_box(), box) << "a published list held alone is written in place";
    EXPECT_EQ(unpublished(list), "array string ");
    Value holder = object();
    publish(holder);
    set(holder, "list", list);
    EXPECT_EQ(unpublished(list), "");

    Value map = Value::map({ { "a", Value::null() } });
    publish(map);
    map.map_entries_mut()["b"] = Value::string("local");
    publish(map);
    EXPECT_EQ(unpublished(map), "");
}

// The copy rule across threads: each side's writes go into copies of its own, which are local
// to the side that made them, and the thread reads what it was given.
TEST(Publish, AMapPassedToAThreadAndChangedOnBothSidesKeepsTheCopyRule)
{
    Runtime rt;
    eval_ok(rt, "define publish_cell => type { data n = 0 }");
    Value map = eval_ok(rt, "map('list' = array(1, 2), 'inner' = map('x' = 'text'), 'obj' = publish_cell)");
    ASSERT_TRUE(map.is(ValueKind::Map));
    EXPECT_FALSE(map.is_published());
    publish(map);
    EXPECT_EQ(unpublished(map), "");
    Value given = map;
    std::atomic<int> wrong { 0 };
    std::thread other([copy = map, &wrong]() mutable {
        Value mine = copy;
        int64_t last_n = 0;
        for (int round = 0; round < 200; ++round) {
            copy.map_entries_mut()["list"].array_push_back(Value::small_integer(round));
            copy.map_insert_or_assign("theirs", Value::small_integer(round));
            // The object is shared by reference: its field only grows under the other side's writes.
            int64_t n = int64_t(get(*copy.map_find("obj"), "n").small_integer());
            if (copy.is_published() || n < last_n)
                ++wrong;
            last_n = n;
        }
        if (copy.map_find("list")->array_size() != 202 || copy.map_find("mine") || mine.map_find("theirs")
            || mine.map_find("list")->array_size() != 2 || !mine.is_published())
            ++wrong;
    });
    Value obj = *map.map_find("obj");
    for (int round = 1; round <= 200; ++round) {
        map.map_entries_mut()["inner"].map_entries_mut()["x"] = Value::string("mine " + std::to_string(round));
        map.map_insert_or_assign("mine", Value::small_integer(round));
        set(obj, "n", Value::small_integer(round));
    }
    other.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(map.is_published());
    EXPECT_EQ(map.map_find("theirs"), nullptr);
    EXPECT_EQ(map.map_find("list")->array_size(), 2u);
    EXPECT_EQ(map.map_find("inner")->map_find("x")->text(), "mine 200");
    EXPECT_EQ(given.map_find("inner")->map_find("x")->text(), "text");
    EXPECT_EQ(given.map_find("mine"), nullptr);
    EXPECT_EQ(render(get(*given.map_find("obj"), "n")), "200");
}

// The last holder frees, whichever thread it is on, and only once.
TEST(Publish, AValuePublishedThenDroppedOnTheOtherThreadFreesOnce)
{
    for (bool thread_drops_last : { true, false }) {
        int deaths = s_probe_deaths.load();
        int live = s_live_probes.load();
        Value root = object();
        set(root, "probe", probe());
        set(root, "list", Value::array({ get(root, "probe"), Value::map({ { "p", get(root, "probe") } }) }));
        publish(root);
        std::atomic<bool> main_dropped { false }, thread_dropped { false };
        std::thread other([copy = root, &main_dropped, &thread_dropped, thread_drops_last]() mutable {
            for (int i = 0; i < 1000; ++i) {
                Value probe_copy = get(copy, "probe");
                Value list = get(copy, "list");
            }
            if (thread_drops_last)
                while (!main_dropped.load())
                    std::this_thread::yield();
            copy = Value();
            thread_dropped = true;
        });
        for (int i = 0; i < 1000; ++i)
            Value list = get(root, "list");
        if (!thread_drops_last)
            while (!thread_dropped.load())
                std::this_thread::yield();
        root = Value();
        main_dropped = true;
        other.join();
        // A box this thread had queued as a cycle candidate before publishing waits for this
        // thread's collector when the other thread drops it last.
        cycles::collect();
        EXPECT_EQ(s_probe_deaths.load() - deaths, 1) << thread_drops_last;
        EXPECT_EQ(s_live_probes.load(), live) << thread_drops_last;
    }
}

// The collector frees a local cycle that holds a published value and leaves the published
// value to its counts; it never looks into a published cycle.
TEST(Publish, TheCollectorFreesLocalCyclesAndLeavesPublishedValuesToTheirCounts)
{
    cycles::collect();
    int live = s_live_probes.load();
    Value shared = object();
    set(shared, "probe", probe());
    publish(shared);
    {
        Value a = object(), b = object();
        set(a, "other", b);
        set(b, "other", a);
        set(a, "shared", shared);
        set(b, "probe", probe());
    }
    cycles::collect();
    EXPECT_EQ(s_live_probes.load() - live, 1) << "the local cycle stays";
    EXPECT_TRUE(get(shared, "probe").is(ValueKind::EachHandler));
    shared = Value();
    EXPECT_EQ(s_live_probes.load(), live);
}

// Where the interpreter hands values to other threads, or keeps them for every thread.
TEST(Publish, TheInterpreterPublishesWhereValuesMayReachAnotherThread)
{
    struct Case {
        char const* what;
        char const* source;
        bool published;
    };
    Case const cases[] = {
        { "a literal of a cached program", "'a literal text'", true },
        { "a literal in a method body", "define publish_body() => 'body text'; publish_body()", true },
        { "a literal default of a parameter", "define publish_default(x = 'default text') => #x; publish_default()", true },
        { "what a split_thread block writes", "local(m = map('k' = array('v'))); local(r = split_thread => { #1(1)->write(#m) }); #r(2)->read", true },
        { "what split_thread gives", "split_thread", true },
        { "an object of a thread type", "define publish_pool => thread { data items = array('x') }; publish_pool", true },
        { "a value made while running", "'made ' + loop_count + ' here'", false },
        { "an object of a plain type", "define publish_plain => type { data items = array(1) }; publish_plain", false },
    };
    Runtime rt;
    for (auto const& c : cases) {
        Value v = eval_ok(rt, c.source);
        ASSERT_TRUE(Value::is_heap_kind(v.kind())) << c.what;
        if (c.published)
            EXPECT_EQ(unpublished(v), "") << c.what;
        else
            EXPECT_FALSE(v.is_published()) << c.what;
    }
}

TEST(Publish, TheMemorySessionStorePublishesWhatItKeeps)
{
    using namespace service;
    SessionStore store { SessionStoreKind::Memory, {} };
    ValueMap values;
    values.emplace("list", Value::array({ Value::string("one"), object() }));
    values.emplace("name", Value::string("bob"));
    ValueMap kept = values;
    ASSERT_FALSE(save_session_values(store, "publish-test", values, std::nullopt, 0).is_error());
    for (auto const& [key, value] : kept)
        EXPECT_EQ(unpublished(value), "") << key;
    auto loaded = load_session_values(store, "publish-test", 0);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(unpublished(loaded->at("list")), "");
    (void)delete_session_values(store, "publish-test");
}

}
