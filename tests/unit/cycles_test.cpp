// The cycle collector on small graphs: what only reaches itself goes, what anything else still
// reaches stays, whole and readable.
#include "cycles.h"
#include "address_sanitizer.h"
#include "runtime/control/captures.h"
#include "runtime/state.h"
#include "runtime/text/regexp.h"
#include "value_text_hash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

namespace tanvo {

namespace {

// A handle that holds one value and counts the live ones: it shows the collector's hook for
// handles, and its destruction says that what held it was freed.
std::atomic<int> s_live_probes { 0 };

class Probe final : public NativeHandle {
public:
    explicit Probe(Value held = {}) : NativeHandle("probe", 0), held(std::move(held)) { ++s_live_probes; }
    ~Probe() override { --s_live_probes; }
    void visit(GraphVisitor& visitor) const override { visitor.value(held); }
    void clear_held() override { held = Value(); }

    Value held;
};

Value probe(Value held = {}) { return Value::handle(ValueKind::EachHandler, new Probe(std::move(held))); }

Value object(std::string type = "node") { return Value::object(ObjectValue::make(std::move(type))); }

void set(Value const& target, std::string name, Value value) { target.object().insert_field(std::move(name), std::move(value)); }
Value get(Value const& target, std::string_view name) { return target.object().get_field(name).value_or(Value()); }

Value eval_ok(Runtime& rt, std::string_view source)
{
    auto result = rt.eval_source(source);
    EXPECT_FALSE(result.is_error()) << source << ": " << (result.is_error() ? result.error().message() : "");
    return result.is_error() ? Value() : result.release_value();
}

class Cycles : public ::testing::Test {
protected:
    void SetUp() override
    {
        cycles::collect();
        m_probes = s_live_probes.load();
    }
    int probes() const { return s_live_probes.load() - m_probes; }

private:
    int m_probes = 0;
};

// Each builder makes a graph whose only way out is the value it returns, and puts one probe in
// it; dropping that value leaves the graph to the collector alone.
struct GraphCase {
    char const* name;
    std::function<Value()> build;
};

GraphCase const GRAPHS[] = {
    { "a pair", [] {
         Value a = object(), b = object();
         set(a, "other", b);
         set(b, "other", a);
         set(b, "probe", probe());
         return a;
     } },
    { "a self loop", [] {
         Value a = object();
         set(a, "self", a);
         set(a, "probe", probe());
         return a;
     } },
    { "a cycle through an array and a map", [] {
         Value a = object();
         ValueMap entries;
         entries.emplace("back", a);
         entries.emplace("probe", probe());
         set(a, "items", Value::array({ Value::string("x"), Value::map(std::move(entries)) }));
         return a;
     } },
    { "a cycle through a handle", [] {
         Value a = object();
         set(a, "probe", probe(a));
         return a;
     } },
    { "a tree with parent links through fields, arrays and maps", [] {
         // A document: each node keeps its children in an array and its parent in a field, and
         // the root finds nodes by name through a map.
         Value root = object("document");
         ValueMap by_name;
         ValueList children;
         for (int i = 0; i < 3; ++i) {
             Value child = object("element");
             set(child, "parent", root);
             set(child, "owner", root);
             Value leaf = object("text");
             set(leaf, "parent", child);
             set(leaf, "probe", probe());
             set(child, "children", Value::array({ leaf }));
             by_name.emplace("n" + std::to_string(i), child);
             children.push_back(child);
         }
         set(root, "children", Value::array(std::move(children)));
         set(root, "ids", Value::map(std::move(by_name)));
         return root;
     } },
};

}

TEST_F(Cycles, GraphsThatOnlyReachThemselvesAreFreed)
{
    for (auto const& graph : GRAPHS) {
        SCOPED_TRACE(graph.name);
        Value root = graph.build();
        int made = probes();
        ASSERT_GT(made, 0);
        cycles::collect();
        EXPECT_EQ(probes(), made) << "freed while a value still held it";
        root = Value();
        EXPECT_EQ(probes(), made) << "a cycle cannot go by its counts alone";
        size_t freed = cycles::collect();
        EXPECT_EQ(probes(), 0);
        EXPECT_GT(freed, 0u);
    }
}

TEST_F(Cycles, ACycleHeldFromALiveValueStaysWhole)
{
    Value a = object(), b = object();
    set(a, "other", b);
    set(b, "other", a);
    set(b, "probe", probe());
    Value held = b;  // a value outside the cycle, as a live local would be
    a = Value();
    b = Value();
    cycles::collect();
    EXPECT_EQ(probes(), 1);
    Value back = get(get(held, "other"), "other");
    ASSERT_TRUE(back.is(ValueKind::Object));
    EXPECT_TRUE(back.object().same_object(held.object()));
    back = Value();
    held = Value();
    cycles::collect();
    EXPECT_EQ(probes(), 0);
}

// A count drop of a pair or a small map that holds no node queues nothing, since no cycle passes
// through it; one that holds a node is queued, and so is a large map, unlooked. A map that
// holds no node when its count drops and is put on a cycle afterwards is still freed.
TEST_F(Cycles, MapsThatHoldNoNodeAreNotCandidates)
{
    auto small_map = [](Value item) {
        ValueMap entries;
        entries.emplace("a", Value::small_integer(1));
        entries.emplace("b", std::move(item));
        return Value::map(std::move(entries));
    };
    auto large_map = [] {
        Value map = Value::map();
        for (int i = 0; i < 40; ++i)
            map.map_insert_or_assign("k" + std::to_string(i), Value::string("v"));
        return map;
    };
    struct Case {
        char const* name;
        std::function<Value()> make;
        bool queued;
    } const cases[] = {
        { "a map of texts and integers", [&] { return small_map(Value::string("x")); }, false },
        { "a pair of scalars", [] { return Value::pair(Value::string("k"), Value::small_integer(2)); }, false },
        { "a map holding an array", [&] { return small_map(Value::array({})); }, true },
        { "a map holding a map", [&] { return small_map(small_map(Value())); }, true },
        { "a pair holding an object", [] { return Value::pair(Value::string("k"), object()); }, true },
        { "a map past the array's size", large_map, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        cycles::collect();
        Value map = c.make();
        size_t before = cycles::stats().candidates;
        {
            Value other = map;
        }
        EXPECT_EQ(cycles::stats().candidates - before, c.queued ? 1u : 0u);
    }

    cycles::collect();
    Value map = small_map(Value::string("x"));
    Value held = map;
    held = Value();  // not queued: it holds no node yet
    Value a = object();
    set(a, "probe", probe());
    map.map_insert_or_assign("back", a);
    set(a, "map", map);
    a = Value();
    map = Value();
    EXPECT_EQ(probes(), 1) << "a cycle cannot go by its counts alone";
    cycles::collect();
    EXPECT_EQ(probes(), 0);
}

// A map filled key by key, not yet read whole, is walked through each of its unordered entries:
// a cycle through the first, a middle or the last entry goes, and one that is still held stays.
TEST_F(Cycles, ACycleThroughAMapFilledByKeyIsFoundAtAnyEntry)
{
    for (int size : { 1, 9, 25, 57, 300 }) {
        for (int at : { 0, size / 2, size - 1 }) {
            for (bool held_outside : { false, true }) {
                SCOPED_TRACE(testing::Message() << size << " entries, the cycle through " << at << (held_outside ? ", held" : ""));
                Value map = Value::map();
                Value a = object();
                set(a, "probe", probe());
                for (int i = 0; i < size; ++i)
                    map.map_insert_or_assign("k" + std::to_string(i), i == at ? a : Value::small_integer(i));
                set(a, "map", map);
                Value outside = held_outside ? a : Value();
                a = Value();
                map = Value();
                cycles::collect();
                EXPECT_EQ(probes(), held_outside ? 1 : 0);
                if (held_outside) {
                    Value inner = get(outside, "map");
                    ASSERT_TRUE(inner.is(ValueKind::Map));
                    EXPECT_EQ(inner.map_find("k" + std::to_string(at))->kind(), ValueKind::Object);
                    EXPECT_EQ(map_entry_count(inner), size_t(size));
                    inner = Value();
                    outside = Value();
                    cycles::collect();
                    EXPECT_EQ(probes(), 0);
                }
            }
        }
    }
}

// A reader that borrows the handle leaves the count alone, so walking a tree of cycles gives the
// collector nothing to rescan; a counted handle queues the object when it goes.
TEST_F(Cycles, ALentObjectHandleTakesNoCountAndQueuesNothing)
{
    Value a = object(), b = object();
    set(a, "other", b);
    set(b, "other", a);
    set(b, "probe", probe());
    cycles::collect();
    ASSERT_EQ(cycles::stats().candidates, 0u);
    bool found = a.with_object([](ObjectValue const& o) { return o.with_field("other", [](Value const* v) { return v != nullptr; }); });
    EXPECT_TRUE(found);
    EXPECT_EQ(cycles::stats().candidates, 0u);
    EXPECT_EQ(a.object().fields_len(), 1u);
    EXPECT_EQ(cycles::stats().candidates, 1u);

    // A copy made from the lent handle holds the object on its own count.
    std::optional<ObjectValue> kept;
    b.with_object([&](ObjectValue const& o) { kept = o; });
    a = Value();
    b = Value();
    cycles::collect();
    EXPECT_EQ(probes(), 1);
    EXPECT_EQ(kept->fields_len(), 2u);
    kept.reset();
    cycles::collect();
    EXPECT_EQ(probes(), 0);
}

TEST_F(Cycles, WhatAGarbageCycleReachesStaysWhenHeldElsewhere)
{
    Value kept = object();
    set(kept, "probe", probe());
    {
        Value a = object(), b = object();
        set(a, "other", b);
        set(b, "other", a);
        set(a, "kept", kept);
        set(b, "items", Value::array({ kept }));
    }
    cycles::collect();
    EXPECT_EQ(probes(), 1);
    EXPECT_TRUE(get(kept, "probe").is(ValueKind::EachHandler));
}

// Garbage of objects and arrays alone is emptied and freed without dropping its counts one by
// one: what it reaches from outside loses exactly the counts the garbage held, however often and
// through whatever it held them, and nothing of the garbage is left.
TEST_F(Cycles, ObjectsAndArraysThatOnlyReachThemselvesLetGoOfExactlyWhatTheyHeld)
{
    Value kept = object();
    set(kept, "probe", probe());
    Value text = Value::string(std::string(40, 't'));  // a boxed text shared with the garbage
    Value outside_list = Value::array({ text });
    {
        Value a = object(), b = object();
        set(a, "self", a);
        set(a, "other", b);
        set(b, "other", a);
        // The same nodes twice in one array, and the live ones from several places.
        set(b, "items", Value::array({ a, a, kept, text, Value::array({ b, kept }) }));
        set(a, "kept", kept);
        set(a, "text", text);
        set(a, "list", outside_list);
    }
    size_t freed = cycles::collect();
    EXPECT_EQ(freed, 4u);  // two objects and two arrays
    EXPECT_EQ(kept.heap_box()->refs.load(), 1u);
    EXPECT_EQ(text.heap_box()->refs.load(), 2u);  // this local and the outside list
    EXPECT_EQ(outside_list.heap_box()->refs.load(), 1u);
    EXPECT_EQ(probes(), 1);
    // Live values the garbage held were released, not queued as dead or freed.
    EXPECT_TRUE(get(kept, "probe").is(ValueKind::EachHandler));
    EXPECT_EQ(render(outside_list), render(Value::array({ text })));
    kept = Value();
    EXPECT_EQ(probes(), 0);
}

TEST_F(Cycles, ACycleSharedWithAnotherThreadIsLeftAlone)
{
    Value a = object(), b = object();
    auto* ring = new Probe(a);  // a -> b -> ring -> a
    set(a, "other", b);
    set(b, "ring", Value::handle(ValueKind::EachHandler, ring));
    cycles::mark_shared(a);
    std::atomic<bool> dropped { false };
    std::atomic<bool> whole { false };
    std::thread reader([copy = a, &dropped, &whole]() mutable {
        while (!dropped.load())
            std::this_thread::yield();
        Value back = static_cast<Probe*>(get(get(copy, "other"), "ring").handle())->held;
        whole = back.is(ValueKind::Object) && back.object().same_object(copy.object());
        copy = Value();
    });
    a = Value();
    b = Value();
    cycles::collect();
    dropped = true;
    reader.join();
    EXPECT_TRUE(whole.load());
    // Nothing of it is looked into, even once no thread holds it from outside.
    cycles::collect();
    EXPECT_EQ(probes(), 1);
    // A value stored into a shared object later is shared as well.
    Value later = object();
    set(ring->held, "later", later);
    EXPECT_TRUE(later.heap_box()->gc_marks.load() & cycles::SHARED);
    later = Value();
    // Broken by hand, it goes by its counts.
    {
        Value gone;
        gone.swap(ring->held);
    }
    EXPECT_EQ(probes(), 0);
}

TEST_F(Cycles, FramesAndCapturesThatHoldEachOtherAreFreed)
{
    Runtime rt;
    uint64_t records = live_capture_records();
    // The block keeps its scope, which keeps the block through the local.
    eval_ok(rt, "loop(2000) => { local(c = { 1 }) }");
    eval_ok(rt, "loop(100) => { local(a = { #b }, b = { #a }) }");
    cycles::collect();
    EXPECT_EQ(live_capture_records(), records);
    // A block kept in a live local keeps its scope and still runs.
    Value held = eval_ok(rt, "local(n = 41); local(c = { #n + 1 }); loop(10) => { local(x = { #c }) }; #c");
    cycles::collect();
    EXPECT_EQ(render(MUST(invoke_capture(rt, held.number(), {}, CONTAIN_RETURN))), "42");
}

TEST_F(Cycles, ScriptCyclesAreCollectedWhileTheProgramRuns)
{
    Runtime rt;
    uint64_t regexps = runtime::live_regexp_handles();
    // Well past the threshold: collections run during the loop, and the script's own cycle,
    // held by a top-level local, survives them.
    eval_ok(rt,
        "define cell => type { data other, payload }\n"
        "local(keep = cell); #keep->other = #keep\n"
        "loop(30000) => { local(a = cell, b = cell); #a->other = #b; #b->other = #a; #a->payload = regexp('a+') }");
    EXPECT_GT(cycles::stats().collections, 0u);
    EXPECT_EQ(render(eval_ok(rt, "#keep->other->other === #keep")), "true");
    cycles::collect();
    EXPECT_EQ(runtime::live_regexp_handles(), regexps);
}

// A `with` walks a shared array where it lies and lets each item go without queueing it: the
// items' cycles (objects holding themselves, maps holding an object that holds the map) are
// still freed once the array goes, also where the body put another value in the item's place.
TEST_F(Cycles, CyclesWalkedByAWithAreFreedOnceTheirCollectionGoes)
{
    Runtime rt;
    uint64_t regexps = runtime::live_regexp_handles();
    for (std::string_view body : { "#n += 1", "#n += 1; #i = #spare" }) {
        eval_ok(rt,
            std::string("define cell => type { data other, payload }\n"
                        "local(items = array, spare = cell, n = 0); #spare->other = #spare; #spare->payload = regexp('c+')\n"
                        "loop(40) => { local(c = cell); #c->other = #c; #c->payload = regexp('a+'); #items->insert(#c) }\n"
                        "loop(40) => { local(m = map('r' = regexp('b+')), c = cell); #m->insert(pair('c', #c)); #c->other = #m;"
                        " #items->insert(#m) }\n"
                        "local(kept = #items)\n"
                        "loop(2) => { with i in #items do { ")
                + std::string(body) + " } }\n#items = void; #kept = void; #spare = void; #n");
        cycles::collect();
        EXPECT_EQ(runtime::live_regexp_handles(), regexps) << body;
    }
    // The walked array on a cycle with its item, its variable let go inside the walk.
    eval_ok(rt,
        "loop(1) => { local(a = array, c = cell, n = 0); #c->payload = regexp('d+'); #a->insert(#c); #c->other = #a; #c = void\n"
        "with i in #a do { #a = void; #n += 1 } }");
    cycles::collect();
    EXPECT_EQ(runtime::live_regexp_handles(), regexps);
}

// Many values freed by their counts first leave nothing that delays the collections: cycles made
// afterwards are freed as they gather, so what waits stays within one threshold, which the
// short-lived values did not raise.
TEST_F(Cycles, CyclesMadeAfterManyAcyclicValuesAreFreedAsTheyGather)
{
    Runtime rt;
    uint64_t regexps = runtime::live_regexp_handles();
    eval_ok(rt,
        "define cell => type { data other, payload }\n"
        "loop(60000) => { local(a = cell, b = cell); #a->other = #b; #b->payload = regexp('a+') }");
    EXPECT_EQ(runtime::live_regexp_handles(), regexps);
    uint64_t collections = cycles::stats().collections;
    eval_ok(rt, "loop(20000) => { local(a = cell, b = cell); #a->other = #b; #b->other = #a; #a->payload = regexp('a+') }");
    EXPECT_GT(cycles::stats().collections, collections);
    EXPECT_LE(cycles::stats().threshold, 8000u);
    EXPECT_LE(runtime::live_regexp_handles() - regexps, cycles::stats().threshold);
}

TEST_F(Cycles, AResetCollectsWhatTheStateLeftInCycles)
{
    Runtime rt;
    eval_ok(rt, "define cell => type { data other, payload }");
    rt.set_local("p", probe());
    eval_ok(rt, "local(a = cell, b = cell); #a->other = #b; #b->other = #a; #b->payload = #p; #p = null");
    EXPECT_EQ(probes(), 1);
    rt.reset();
    EXPECT_EQ(probes(), 0);
}

// Each state runs on a thread of its own, since leaving the end's collection to the exit holds for
// the rest of the thread.
int probes_left_by_a_state(bool exit_follows)
{
    int left = 0;
    std::thread([&] {
        int before = s_live_probes.load();
        {
            Runtime rt;
            eval_ok(rt, "define cell => type { data other, payload }");
            rt.set_local("p", probe());
            eval_ok(rt, "local(a = cell, b = cell); #a->other = #b; #b->other = #a; #b->payload = #p; #p = null");
            if (exit_follows)
                cycles::exit_follows_states();
        }
        left = s_live_probes.load() - before;
    }).join();
    return left;
}

TEST_F(Cycles, AStateCollectsAtItsEndUnlessTheProcessEndsAfterIt)
{
    EXPECT_EQ(probes_left_by_a_state(false), 0);
    // The leak checker reads what the exit leaves, so the instrumented build collects anyway.
    EXPECT_EQ(probes_left_by_a_state(true), TANVO_LEAK_CHECKED ? 0 : 1);
}

}
