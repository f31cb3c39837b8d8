#include "runtime/fast/member_hot.h"
#include "runtime/objects/member_sites.h"
#include "runtime/state.h"
#include "value_items.h"

#include <gtest/gtest.h>

#include <string>

namespace tanvo {

namespace {

// The rendered answer, or "error: " and the message, with the member fast paths on or off.
std::string run(std::string const& source, bool fast)
{
    bool was = member_fast_paths_enabled();
    set_member_fast_paths_enabled(fast);
    Runtime rt;
    auto result = rt.eval_source(source);
    set_member_fast_paths_enabled(was);
    if (result.is_error())
        return "error: " + std::string(result.error().message());
    return render(result.value());
}

// Each program reads or writes a field through one site a thousand times, so the site holds an
// entry, then changes what the site resolves to. The answer must be the general path's.
TEST(MemberSites, ChangesAfterCachedAccessesAreSeen)
{
    struct Case {
        std::string_view what;
        std::string source;
        std::string_view expected;
    };
    Case const cases[] = {
        { "a method defined over a data member",
            "define t => type { data public v = 1 }\n"
            "local(o = t, r = 0); loop(1000) => { #r += #o->v }\n"
            "define t->v() => 'method'\n"
            "#r + ' ' + #o->v",
            "1000 method" },
        { "a method of the member's name given the call's form after a thousand calls",
            "define t => type { data public v = 2; public v(x) => 'one ' + #x }\n"
            "local(o = t, r = 0); loop(1000) => { #r += #o->v }\n"
            "define t->v() => 'none'\n"
            "#r + ' ' + #o->v + ' ' + #o->v(3)",
            "2000 none one 3" },
        { "a type given a new parent",
            "define p => type { public v() => 'parent' }\n"
            "define t => type { data public v = 1 }\n"
            "local(o = t, r = 0); loop(1000) => { #r += #o->v }\n"
            "define t => type { parent p; data public v = 1 }\n"
            "local(n = t); #r + ' ' + #n->v",
            "1000 parent" },
        { "a trait imported",
            "define tr => trait { provide v() => 'trait' }\n"
            "define t => type { data public v = 1 }\n"
            "local(o = t, r = 0); loop(1000) => { #r += #o->v }\n"
            "define t => type { trait { import tr }; data public v = 1 }\n"
            "local(n = t); #r + ' ' + #n->v",
            "1000 trait" },
        { "a field made private, then read",
            "define t => type { data public v = 1 }\n"
            "local(o = t, r = 0); loop(1000) => { #r += #o->v }\n"
            "define t => type { data private v = 1 }\n"
            "#o->v",
            "error: data `v` is private" },
        { "a field made private, then written",
            "define t => type { data public v = 1 }\n"
            "local(o = t); loop(1000) => { #o->v = loop_count }\n"
            "define t => type { data private v = 1 }\n"
            "#o->v = 5",
            "error: data `v` is private" },
        { "a private field through its own methods, then from outside",
            "define t => type { data private v = 0; public bump() => { self->v += 1; return self->v } }\n"
            "local(o = t, r = 0); loop(1000) => { #r = #o->bump }\n"
            "#r + ' ' + #o->v",
            "error: data `v` is private" },
        { "a typed field given a value of another type",
            "define t => type { data public v::integer = 0 }\n"
            "local(o = t); loop(1000) => { #o->v = loop_count }\n"
            "#o->v = 'text'",
            "error: data `v` must be integer" },
        { "one site over more types than it keeps",
            "define k1 => type { data public v = 1 }\ndefine k2 => type { data public v = 2 }\n"
            "define k3 => type { data public v = 3 }\ndefine k4 => type { data public v = 4 }\n"
            "define k5 => type { data public v = 5 }\ndefine k6 => type { data public v = 6 }\n"
            "define k7 => type { data public v = 7 }\ndefine k8 => type { data public v = 8 }\n"
            "define k9 => type { data public v = 9 }\ndefine k10 => type { data public v = 10 }\n"
            "local(all = array(k1, k2, k3, k4, k5, k6, k7, k8, k9, k10), r = 0)\n"
            "loop(100) => { with o in #all do { #r += #o->v; #o->v = #o->v + 1 } }\n"
            "#r",
            "55000" },
    };
    for (auto const& c : cases) {
        std::string slow = run(c.source, false);
        uint64_t before = member_site_entries_made();
        std::string fast = run(c.source, true);
        // The site held an entry before the change, so the change had one to invalidate.
        EXPECT_GT(member_site_entries_made(), before) << c.what;
        EXPECT_EQ(fast, slow) << c.what;
        if (!c.expected.empty()) {
            EXPECT_EQ(fast, c.expected) << c.what;
        }
    }
}

// A site decides once per type and generation, however often it runs.
TEST(MemberSites, SiteDecidesOncePerType)
{
    auto entries = [](int calls) {
        Runtime rt;
        std::string source = "define counter => type { data public total = 0; data public hits = 0\n"
                             "  public step(d) => { self->total = self->total + #d; self->hits += 1; return self->total } }\n"
                             "local(os = array); loop(10) => { #os->insert(counter) }\n"
                             "loop(" + std::to_string(calls) + ") => { with o in #os do { #o->step(2) } }\n"
                             "#os->first->total + ' ' + #os->first->hits";
        uint64_t before = member_site_entries_made();
        auto result = rt.eval_source(source);
        uint64_t made = member_site_entries_made() - before;
        EXPECT_FALSE(result.is_error()) << (result.is_error() ? result.error().text() : "");
        if (!result.is_error()) {
            EXPECT_EQ(render(result.value()), std::to_string(2 * calls) + " " + std::to_string(calls));
        }
        return made;
    };
    uint64_t few = entries(20);
    EXPECT_GT(few, 0u);
    EXPECT_EQ(few, entries(2000));
}

// A site's entry must not keep its state's definitions alive: the method whose body holds the
// site is freed with the state that defined it.
TEST(MemberSites, EntriesKeepNoDefinitionAlive)
{
    std::weak_ptr<ast::MethodDef const> step;
    {
        Runtime rt;
        auto result = rt.eval_source("define counter => type { data public total = 0\n"
                                     "  public step() => { self->total += 1; return self->total } }\n"
                                     "local(o = counter); loop(10) => { #o->step }\n#o->total");
        ASSERT_FALSE(result.is_error()) << result.error().text();
        EXPECT_EQ(render(result.value()), "10");
        auto it = rt.methods.members.find("counter->step");
        ASSERT_NE(it, rt.methods.members.end());
        ASSERT_FALSE(it->second.empty());
        step = it->second.front();
    }
    EXPECT_TRUE(step.expired());
}

}

}
