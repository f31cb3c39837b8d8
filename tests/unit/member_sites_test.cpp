/*
 * Runs small script programs through member sites, the places in a program that keep what a member
 * access or call resolved to, and checks that keeping it never shows in the answer. The
 * table-driven tests evaluate a source with the fast paths off and again with them on, each time
 * in a new Runtime, and compare the rendered texts, errors included. The other tests check what an
 * answer can't show: how many selections, entries or slot accesses a run makes, whether a
 * definition dies with its Runtime, and when ObjectFields drops its layout. The counters take no
 * Runtime, so a test reads them just before the run it measures and works with the difference.
 */
#include "runtime/methods/user_methods.h"
#include "runtime/objects/member_sites.h"
#include "runtime/state.h"
#include "value_items.h"

#include <gtest/gtest.h>

#include <string>

namespace tanvo {

namespace {

// The rendered answer, or "error: " and the message, with the state's fast paths on or off.
std::string run(std::string const& source, bool fast)
{
    // A new state for each run: the sources redefine their types halfway, and a shared state would
    // start the second run with the first one's final definitions.
    Runtime rt;
    // Set before the evaluation, so that the whole program, its definitions included, runs in one
    // mode.
    rt.fast_paths = fast;
    auto result = rt.eval_source(source);
    // message() leaves out the position, which is why the error cases below expect "error: data
    // `v` is private" and no line or column. The helpers further down use text(), which adds it.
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
        // An owning string because run() takes a std::string, to which a string_view does not
        // convert implicitly. The views beside it refer to literals, which outlive the table.
        std::string source;
        std::string_view expected;
    };
    // Most answers join the sum of the cached loop with one access after the change: "2000 none
    // one 3" is 1000 reads of 2, then the new method without an argument, then the older one with
    // 3. The last case sends ten types through one site. Their fields start at 1 to 10, a sum of
    // 55, and each round raises every field by 1, so 100 rounds give 100 * 55 + 10 * (0 + ... +
    // 99) = 5500 + 49500 = 55000. An entry used for the wrong type would change that sum.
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
        // Read after the slow run, so that nothing the slow run adds to the counter can satisfy
        // the check on the fast one.
        uint64_t before = member_site_entries_made();
        std::string fast = run(c.source, true);
        // The site held an entry before the change, so the change had one to invalidate.
        EXPECT_GT(member_site_entries_made(), before) << c.what;
        // Agreement between the two modes comes first. The fixed text below then catches the case
        // where both modes agree on the same wrong answer.
        EXPECT_EQ(fast, slow) << c.what;
        if (!c.expected.empty()) {
            EXPECT_EQ(fast, c.expected) << c.what;
        }
    }
}

// With every fast path of the state off, as TANVO_FAST_PATHS=off runs it; an error with its position.
std::string run_general(std::string const& source)
{
    // Differs from run() with the fast paths off in its errors alone: it reports text(), so a fast
    // path that blames another place in the source fails the comparison even when the message is
    // the same.
    Runtime rt;
    rt.fast_paths = false;
    auto result = rt.eval_source(source);
    if (result.is_error())
        return "error: " + std::string(result.error().text());
    return render(result.value());
}

std::string run_text(std::string const& source)
{
    // The state keeps its default fast path setting. The tests that count entries or slot accesses
    // after this call rely on that default being on, and fail if it is not.
    Runtime rt;
    auto result = rt.eval_source(source);
    if (result.is_error())
        return "error: " + std::string(result.error().text());
    return render(result.value());
}

// Method calls through one site a thousand times, so that the site keeps the method it
// selected, then a change of what the call selects. The answer, errors and their positions
// included, must be the general path's.
TEST(MemberSites, MethodChangesAfterCachedCallsAreSeen)
{
    struct Case {
        std::string_view what;
        std::string source;
        // Empty where the case asks just that both modes agree, which suits errors whose text and
        // position would otherwise have to be spelled out here.
        std::string_view expected;
    };
    // Many cases wrap the call in `define call(o, x) => #o->m(#x)`, so that the loop and the call
    // after the change go through the same site; written out twice they would be two sites, and
    // the second would have nothing kept. In the first case the loop ends with 1000 + 1 = 1001,
    // and the integer overload then gives 2 * 100 = 200. Where a method defines a closer overload
    // in its own body, the first call still finishes in the old body and adds 1, and the other 999
    // add 3 each: 1 + 2997 = 2998.
    Case const cases[] = {
        { "a method given a closer overload",
            "define t => type { public m(x) => #x + 1 }\n"
            "local(o = t, r = 0); define call(o, x) => #o->m(#x)\n"
            "loop(1000) => { #r = call(#o, loop_count) }\n"
            "define t->m(x::integer) => #x * 100\n"
            "#r + ' ' + call(#o, 2)",
            "1001 200" },
        { "a type given a new parent that overrides nothing but answers a new name",
            "define p => type { public m(x) => 'parent ' + #x }\n"
            "define t => type { public n(x) => 'own ' + #x }\n"
            "define call(o, x) => #o->m(#x)\n"
            "local(o = t, r = ''); loop(1000) => { protect => { #r = call(#o, 1) } }\n"
            "define t => type { parent p; public n(x) => 'own ' + #x }\n"
            "local(n = t); call(#n, 2)",
            "parent 2" },
        { "a parent method overridden by a later child definition",
            "define p => type { public m(x) => 'parent ' + #x }\n"
            "define t => type { parent p }\n"
            "define call(o, x) => #o->m(#x)\n"
            "local(o = t, r = ''); loop(1000) => { #r = call(#o, 1) }\n"
            "define t->m(x) => 'child ' + #x\n"
            "#r + ', ' + call(#o, 2)",
            "parent 1, child 2" },
        { "a trait imported",
            "define tr => trait { provide m(x) => 'trait ' + #x }\n"
            "define t => type { public k(x) => #x }\n"
            "define call(o, x) => #o->m(#x)\n"
            "local(o = t, r = ''); loop(1000) => { protect => { #r = call(#o, 1) } }\n"
            "define t => type { trait { import tr }; public k(x) => #x }\n"
            "local(n = t); call(#n, 3)",
            "trait 3" },
        { "a method made private, then called from outside",
            "define t => type { public m(x) => #x }\n"
            "define call(o, x) => #o->m(#x)\n"
            "local(o = t, r = 0); loop(1000) => { #r = call(#o, loop_count) }\n"
            "define t => type { private m(x) => #x * 2 }\n"
            "local(n = t); call(#n, 4)",
            "" },
        { "a private method through one site from the type's own method, then from outside",
            "define call(o, x) => #o->m(#x)\n"
            "define t => type { private m(x) => #x * 2; public go(x) => call(self, #x) }\n"
            "local(o = t, r = 0); loop(1000) => { #r = #o->go(loop_count) }\n"
            "#r + ' ' + call(#o, 1)",
            "" },
        { "overloads chosen by argument kind at one site",
            "define t => type { public m(x::integer) => 'integer'; public m(x::string) => 'string'; public m(x) => 'any' }\n"
            "local(o = t, r = array, all = array(1, 'a', 2.5, 3, 'b', 4))\n"
            "loop(200) => { with v in #all do { #r->insert(#o->m(#v)) } }\n"
            "#r->size + ' ' + #r->get(1) + ' ' + #r->get(2) + ' ' + #r->get(3) + ' ' + #r->get(4) + ' ' + #r->get(5) + ' ' + #r->get(6)",
            "1200 integer string any integer string integer" },
        { "overloads chosen by argument count at two sites",
            "define t => type { public m() => 0; public m(a) => 1; public m(a, b) => 2 }\n"
            "local(o = t, r = 0); loop(1000) => { #r += #o->m + #o->m(1) + #o->m(1, 2) }\n"
            "#r",
            "3000" },
        { "a typed parameter given a value of another kind after cached calls",
            "define t => type { public m(x::integer) => #x }\n"
            "local(o = t, r = 0, all = array(1, 2, 'x'))\n"
            "with v in #all do { #r = #o->m(#v) }\n"
            "#r",
            "" },
        { "the method's error, with its position, after cached calls",
            "define t => type { public m(x) => 10 / #x }\n"
            "local(o = t, r = 0); loop(1000) => { #r = #o->m(loop_count) }\n"
            "#o->m(0)",
            "" },
        { "a closer overload defined by the method's own body",
            "define t => type { public m(x) => { define t->m(x::integer) => #x * 3; return #x } }\n"
            "local(o = t, r = 0); loop(1000) => { #r += #o->m(1) }\n"
            "#r",
            "2998" },
        { "an inherited call after the parent gained a closer overload",
            "define p => type { public m(x) => 'p ' + #x }\n"
            "define c => type { parent p; public m(x) => 'c ' + inherited->m(#x) }\n"
            "local(o = c, r = ''); loop(1000) => { #r = #o->m(1) }\n"
            "define p->m(x::integer) => 'pi ' + #x\n"
            "#r + ', ' + #o->m(2) + ', ' + #o->m('t')",
            "c p 1, c pi 2, c p t" },
        { "an inherited call after its type was given another parent",
            "define p => type { public m(x) => 'p ' + #x }\ndefine q => type { public m(x) => 'q ' + #x }\n"
            "define c => type { parent p; public m(x) => 'c ' + ..m(#x) }\n"
            "local(o = c, r = ''); loop(1000) => { #r = #o->m(1) }\n"
            "define c => type { parent q; public m(x) => 'c ' + ..m(#x) }\n"
            "#r + ', ' + #o->m(2)",
            "" },
        { "one inherited site reached with receivers of two types, then the middle type given another parent",
            "define a => type { data w = 1; public k() => self->w }\n"
            "define a2 => type { data w = 1; public k() => self->w + 100 }\n"
            "define b => type { parent a; public k() => ..k + 10 }\n"
            "define c => type { parent b; public k() => ..k * 2 }\n"
            "local(os = array(b, c), r = 0); loop(500) => { with o in #os do { #r += #o->k } }\n"
            "define b => type { parent a2; public k() => ..k + 10 }\n"
            "#r + ' ' + (#os->get(1)->k + #os->get(2)->k) + ' ' + (b->k + c->k)",
            "16500 333 333" },
        { "the parent given a private and a protected closer overload after cached inherited calls",
            "define p => type { public m(x) => 'p ' + #x }\n"
            "define c => type { parent p; public m(x) => 'c ' + ..m(#x) }\n"
            "local(o = c, r = ''); loop(1000) => { #r = #o->m(1) }\n"
            "define p => type { private m(x::integer) => 'hidden ' + #x; protected m(x::string) => 'shown ' + #x }\n"
            "#r + ', ' + #o->m(2) + ', ' + #o->m('s')",
            "c p 1, c p 2, c shown s" },
        { "the parent given an overload with a default argument after cached inherited calls",
            "define p => type { public m(x) => 'p ' + #x }\n"
            "define c => type { parent p; public m(x) => 'c ' + ..m(#x) }\n"
            "local(o = c, r = ''); loop(1000) => { #r = #o->m(1) }\n"
            "define p->m(x::string, y = 'd') => 'ps ' + #x + #y\n"
            "#r + ', ' + #o->m(2) + ', ' + #o->m('s')",
            "c p 1, c p 2, c p s" },
        { "a trait imported into the parent after cached inherited calls",
            "define tr => trait { provide m(x) => 'trait ' + #x }\n"
            "define p => type { public k() => 0 }\n"
            "define c => type { parent p; public m(x) => 'c ' + ..m(#x) }\n"
            "local(o = c, r = ''); loop(1000) => { protect => { #r = #o->m(1) } }\n"
            "define p => type { trait { import tr }; public k() => 0 }\n"
            "local(n = c); #n->m(3)",
            "" },
        { "a body that is only an inherited call, reaching a method that returns",
            "define p => type { public m(x) => { if (#x > 1) => { return 'big' }; return 'small' } }\n"
            "define c => type { parent p; public m(x) => ..m(#x) }\n"
            "local(o = c, r = ''); loop(1000) => { #r = #o->m(loop_count % 3) }\n"
            "#r + ' ' + #o->m(1) + ' ' + #o->m(5)",
            "" },
        { "calls on self from a parent's method and from the child's own",
            "define p => type { public m(x) => 'p'; public go(x) => self->m(#x) }\n"
            "define c => type { parent p; public m(x) => 'c'; public own(x) => self->m(#x) }\n"
            "local(a = p, b = c, r = ''); loop(500) => { #r = #a->go(1) + #b->go(1) + #b->m(1) + #b->own(1) }\n"
            "#r",
            "" },
    };
    // The general answer is taken first and the counter read after it, so the entries counted
    // belong to the run with the default setting. Without that count a site that never kept
    // anything would pass each case simply by taking the general path.
    for (auto const& c : cases) {
        std::string general = run_general(c.source);
        uint64_t before = member_site_entries_made();
        std::string fast = run_text(c.source);
        EXPECT_GT(member_site_entries_made(), before) << c.what;
        EXPECT_EQ(fast, general) << c.what;
        if (!c.expected.empty()) {
            // The chained inherited case shows why a kept parent method depends on the types
            // between. With a->k = 1, b answers 1 + 10 = 11 and c answers 11 * 2 = 22, so 500
            // rounds add 500 * 33 = 16500. Once b descends from a2, whose k is 101, b gives 111
            // and c 222, together 333, for the objects made earlier as well as for new ones. c
            // itself was not redefined, so a site that watched just the receiver's own type would
            // keep answering 22.
            EXPECT_EQ(fast, c.expected) << c.what;
        }
    }
}

// Member calls and field updates in compiled lists: the receiver is read, the arguments are
// evaluated into registers and the site is entered with them. Whatever the arguments do, and
// wherever the site declines, the answer, errors and positions are the walker's.
TEST(MemberSites, CompiledMemberCallsAnswerAsTheWalker)
{
    struct Case {
        std::string_view what;
        std::string source;
        std::string_view expected;
    };
    // These cases turn on the time between reading the receiver and entering the site, when
    // arguments run code of their own. In the first, swap() defines a closer m while the call's
    // argument is being evaluated, and that very call must already answer "new 7", so the method
    // can't be settled before the arguments are done. In the bare read case the loop adds 1000 * 3
    // = 3000 from the field and the last two reads 2 * 100 from the method, which makes 3200.
    Case const cases[] = {
        { "an argument that redefines the method after a thousand cached calls",
            "define p => type { public m(x) => 'old ' + #x }\ndefine t => type { parent p }\n"
            "define swap() => { define t->m(x) => 'new ' + #x; return 7 }\n"
            "local(o = t, r = ''); loop(1000) => { #r = #o->m(loop_count) }\n"
            "loop(2) => { #r += ' ' + #o->m(swap()) }\n#r",
            "old 1000 new 7 new 7" },
        { "an argument that changes the receiver variable after the receiver was read",
            "define t => type { data public v = 0; public m(x) => self->v + #x }\n"
            "define u => type { public m(x) => 'u' }\n"
            "define other() => { return u }\n"
            "local(o = t, r = 0); loop(1000) => { #r = #o->m(loop_count) }\n"
            "loop(1) => { #r = #o->m((#o = other()) ? 1 | 2) + ' ' + #o->m(1) }\n#r",
            "" },
        { "a receiver that is no longer an object",
            "define t => type { public m(x) => #x }\n"
            "local(o = t, r = 0); loop(1000) => { #r = #o->m(loop_count) }\n"
            "#o = 'text'\nloop(1) => { #r = #o->m(1) }\n#r",
            "" },
        { "a method failing inside its compiled body",
            "define t => type { public m(x) => { local(a = 10); return #a / #x } }\n"
            "local(o = t, r = 0); loop(1000) => { #r = #o->m(loop_count) }\n"
            "loop(1) => { #r = #o->m(0) }\n#r",
            "" },
        { "a return given as an argument",
            "define t => type { public m(x) => #x }\n"
            "local(o = t, r = 0); loop(1000) => { #r = #o->m(loop_count) }\n"
            "loop(1) => { #r = #o->m(return 5) }\n#r",
            "" },
        { "a loop abort in an argument",
            "define t => type { public m(x) => #x }\n"
            "local(o = t, r = 0); loop(1000) => { #r += #o->m(loop_count > 500 ? loop_abort | 1) }\n#r",
            "" },
        { "a field updated in a compiled body after the field took another type",
            "define t => type { data public v = 0; public bump(d) => { self->v = self->v + #d; self->v += 1; return self->v } }\n"
            "local(o = t, r = 0); loop(1000) => { #r = #o->bump(2) }\n"
            "#o->v = 'x'\nloop(1) => { #r = #o->bump(2) }\n#r",
            "" },
        { "a bare member read that becomes a method call",
            "define t => type { data public v = 3 }\n"
            "local(o = t, r = 0); loop(1000) => { #r += #o->v }\n"
            "define t->v() => 100\nloop(2) => { #r += #o->v }\n#r",
            "3200" },
        { "four arguments of several kinds, moved into the call, then one that fails",
            "define t => type { data public n = 0; public m(a, b, c, d) => { self->n += 1; return #a + #b->size + #c + #d } }\n"
            "local(o = t, r = '', s = 'text'); loop(1000) => { #r = #o->m(loop_count, array(1, #s), #s, 'x') }\n"
            "#r + ' ' + #s + ' ' + #o->n\nloop(1) => { #r = #o->m(1, 2, 3, 4) }\n#r",
            "" },
        { "a member call whose site takes other kinds of receivers too",
            "define t => type { public size() => 'mine' }\n"
            "local(all = array(t, 'abc', array(1, 2), t), r = '')\n"
            "loop(300) => { with v in #all do { #r = #r + #v->size } }\n#r->size",
            "" },
    };
    // No entry count is checked here: a site may decline a receiver or an argument and leave the
    // call to the general path, as long as the answer stays the same.
    for (auto const& c : cases) {
        std::string general = run_general(c.source);
        std::string fast = run_text(c.source);
        EXPECT_EQ(fast, general) << c.what;
        if (!c.expected.empty()) {
            EXPECT_EQ(fast, c.expected) << c.what;
        }
    }
}

// A method site selects once per type and call shape: the selections a run makes do not grow
// with the number of calls.
TEST(MemberSites, MethodSiteSelectsOncePerTypeAndShape)
{
    // Runs the same two types and four objects for a given number of rounds and returns the
    // selections that run made. Each call uses its own Runtime, so the second measurement starts
    // with no site filled by the first.
    auto selections = [](int rounds) {
        Runtime rt;
        std::string source = "define a => type { public m(x) => #x }\ndefine b => type { parent a; public m(x) => inherited->m(#x) * 2 }\n"
                             "local(os = array(a, b, a, b), r = 0)\n"
                             "loop(" + std::to_string(rounds) + ") => { with o in #os do { #r += #o->m(1) } }\n#r";
        uint64_t before = member_selections_made();
        auto result = rt.eval_source(source);
        uint64_t made = member_selections_made() - before;
        EXPECT_FALSE(result.is_error()) << (result.is_error() ? result.error().text() : "");
        // The lambda returns a value, so the ASSERT macros, which leave with a plain return, can't
        // be used in it. The check on the value is guarded instead, because value() has no answer
        // to give after an error.
        if (!result.is_error()) {
            // a->m(1) gives 1 and b->m(1) doubles the inherited 1 to 2, so the four objects add 1
            // + 2 + 1 + 2 = 6 a round: "60" for 10 rounds and "6000" for 1000.
            EXPECT_EQ(render(result.value()), std::to_string(6 * rounds));
        }
        return made;
    };
    uint64_t few = selections(10);
    // Guards the comparison below, which would also hold if the counter stood still and both runs
    // reported 0.
    EXPECT_GT(few, 0u);
    EXPECT_EQ(few, selections(1000));
}

// A method entry must not keep the definitions of its state alive either.
TEST(MemberSites, MethodEntriesKeepNoDefinitionAlive)
{
    // Declared outside the block and weak, so that it can watch the definition without owning it
    // after the Runtime is gone.
    std::weak_ptr<ast::MethodDef const> step;
    {
        Runtime rt;
        uint64_t before = member_site_entries_made();
        // step returns self, so the second call in the chain has a receiver of the same type at a
        // site of its own. Ten rounds of 2 + 1 give 30.
        auto result = rt.eval_source("define counter => type { data public total = 0\n"
                                     "  public step(d) => { self->total += #d; return self } }\n"
                                     "local(o = counter); loop(10) => { #o->step(2)->step(1) }\n#o->total");
        ASSERT_FALSE(result.is_error()) << result.error().text();
        EXPECT_EQ(render(result.value()), "30");
        // Shows that a site did keep something. With no entry made, the expiry below would say
        // nothing about what entries hold on to.
        EXPECT_GT(member_site_entries_made(), before);
        auto it = rt.methods.members.find("counter->step");
        ASSERT_NE(it, rt.methods.members.end());
        // front() on an empty container is undefined, so the overload list is checked before its
        // first definition is taken.
        ASSERT_FALSE(it->second.empty());
        step = it->second.front();
    }
    // The block has ended, and the Runtime and the result went with it. Had a site entry held a
    // shared pointer to the method, the definition would still have an owner here and the weak
    // pointer would not have expired.
    EXPECT_TRUE(step.expired());
}

// Calls a site ran its entries for count against a step budget set later, as the general path's do.
TEST(MemberSites, StepBudgetCountsCallsPastCachedOnes)
{
    Runtime rt;
    std::string define = "define counter => type { data public total = 0\n"
                         "  public step(d) => { self->total = self->total + #d; return self->total } }\n"
                         "local(os = array(counter, counter))\n";
    std::string calls = "loop(1000) => { with o in #os do { #o->step(1) } }\n#os->first->total";
    // A first run with no budget set shows that the program finishes by itself, each of the two
    // counters reaching 1000. The error in the second run can then be put down to the budget.
    auto cached = rt.eval_source(define + calls);
    ASSERT_FALSE(cached.is_error()) << cached.error().text();
    EXPECT_EQ(render(cached.value()), "1000");
    // The second run makes 1000 rounds * 2 objects = 2000 calls of step, as many as the whole
    // budget, with the loops and the work in each body on top. Were calls answered from an entry
    // left out of the count, a long loop could run on past its limit.
    rt.step_budget = 2000;
    auto spent = rt.eval_source(define + calls);
    ASSERT_TRUE(spent.is_error());
    EXPECT_EQ(spent.error().message(), "evaluation step budget exhausted");
    // A spent budget reads 0 and does not wrap below it, which for an unsigned counter would leave
    // a huge allowance.
    EXPECT_EQ(rt.step_budget, 0u);
}

// A site decides once per type and generation, however often it runs.
TEST(MemberSites, SiteDecidesOncePerType)
{
    // Both measurements make ten objects of one type and differ in the number of rounds alone, so
    // a difference in the entries can come from nothing but repeated calls.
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
            // Each object takes one step of 2 a round: 20 rounds leave "40 20" in the first object
            // and 2000 rounds leave "4000 2000".
            EXPECT_EQ(render(result.value()), std::to_string(2 * calls) + " " + std::to_string(calls));
        }
        return made;
    };
    uint64_t few = entries(20);
    EXPECT_GT(few, 0u);
    // A hundred times as many calls must not add an entry. A site that decided again on each call
    // would still answer correctly, so this count is what reveals it.
    EXPECT_EQ(few, entries(2000));
}

// Field sites over objects at their type's field layout: a thousand accesses through the slots,
// then a change of the type, of the object's own fields or of what a name means. The answer must
// be the general path's, and listings keep their order.
TEST(MemberSites, FieldSlotChangesAfterCachedAccessesAreSeen)
{
    struct Case {
        std::string_view what;
        std::string source;
        std::string_view expected;
    };
    // Listings are in name order, so a and c, added to the object, come ahead of v and w and shift
    // their places; a slot number kept from before would then reach the wrong field. Traced: 1000
    // reads of w = 2 give 2000, the ten later rounds read 3 to 12 and add 75, together 2075, while
    // v ends at 1 + 1000 + 10 = 1011. In the case with two layouts at one site, the old object
    // adds 2 to 1001 (501500) and then 1002 to 1101 (105150), and the new one 2 to 101 (5150),
    // which makes 611800.
    Case const cases[] = {
        { "a field added before the declared ones moves their places",
            "define t => type { data public v = 1; data public w = 2 }\n"
            "local(o = t, r = 0); loop(1000) => { #o->v += 1; #r += #o->w }\n"
            "#o->a = 'added'; #o->c = 'more'\n"
            "loop(10) => { #o->v += 1; #o->w = #o->w + 1; #r += #o->w }\n"
            "#r + ' ' + #o",
            "2075 a=added, c=more, v=1011, w=12" },
        { "a field made private after a thousand cached updates",
            "define t => type { data public v = 1 }\n"
            "local(o = t); loop(1000) => { #o->v += 1 }\n"
            "define t => type { data private v = 1 }\n"
            "#o->v += 1",
            "error: data `v` is private at 4:5" },
        { "a field made protected, then read from a subtype's method and from outside",
            "define t => type { data public v = 1 }\n"
            "define s => type { parent t; public get() => self->v }\n"
            "local(o = s, r = 0); loop(1000) => { #r += #o->v + #o->get }\n"
            "define t => type { data protected v = 1 }\n"
            "#r + ' ' + #o->get + ' ' + #o->v",
            "error: data `v` is protected at 5:32" },
        { "a type given a new parent that adds a field, objects of both layouts at one site",
            "define p => type { data public a = 10 }\n"
            "define t => type { data public v = 1 }\n"
            "local(o = t, r = 0); loop(1000) => { #o->v += 1; #r += #o->v }\n"
            "define t => type { parent p; data public v = 1 }\n"
            "local(n = t, all = array(#o, #n))\n"
            "loop(100) => { with x in #all do { #x->v += 1; #r += #x->v; #x->a = #x->v } }\n"
            "#r + ' | ' + #o + ' | ' + #n",
            "611800 | a=1101, v=1101 | a=101, v=101" },
        { "a trait imported with a method of the field's name",
            "define tr => trait { provide v() => 100 }\n"
            "define t => type { data public v = 1 }\n"
            "local(o = t, r = 0); loop(1000) => { #o->v += 1; #r += #o->v }\n"
            "define t => type { trait { import tr }; data public v = 1 }\n"
            "local(n = t); loop(10) => { #n->v += 1; #r += #n->v }\n"
            "#r + ' ' + #n",
            "502500 v=101" },
        { "objects made before and after a trait import, at one field site and one method site",
            "define tr => trait { provide twice() => self->v * 2 }\n"
            "define t => type { data public v = 1 }\n"
            "local(o = t, r = 0); loop(1000) => { #o->v += 1; #r += #o->v }\n"
            "define t => type { trait { import tr }; data public v = 1 }\n"
            "local(n = t, all = array(#o, #n), s = '')\n"
            "loop(3) => { with x in #all do { #x->v += 1; #r += #x->v; protect => { #s += #x->twice + ' ' } } }\n"
            "#r + ' ' + #s + #o->traits->size + #n->traits->size",
            "504518 2004 4 2006 6 2008 8 01" },
        { "a field declared again with a type constraint keeps the slots and checks the writes",
            "define t => type { data public v = 1; data public w = 0 }\n"
            "local(o = t); loop(1000) => { #o->v = loop_count; #o->w += 1 }\n"
            "define t => type { data public v::integer = 1 }\n"
            "#o->v = 5; #o->w += 1; #o + ' '; #o->v = 'text'",
            "error: data `v` must be integer at 4:34" },
        { "objects made with their own fields beside declared ones, at one site",
            "define t => type { data public v = 1 }\n"
            "local(all = array(t, t(-extra = 5), t(7), t(-v = 3)), r = 0)\n"
            "loop(300) => { with x in #all do { #x->v += 1; #r += #x->v } }\n"
            "#r + ' | ' + #all->join(' | ')",
            "182400 | v=301 | extra=5, v=301 | 1=7, v=301 | v=303" },
        { "writes, updates and reads on self in a compiled method, then setters defined over them",
            "define t => type { data v = 0, n = 0; step(x) => { self->v = #x; self->n += 1; self->n = self->n + 1; return self->v } }\n"
            "local(o = t, r = 0); loop(1000) => { #r = #r + #o->step(loop_count) }\n"
            "define t->'n='(x) => { self->find('n') = #x * 100 }\n"
            "#r + ' ' + #o->step(1) + ' ' + #o->n",
            "500500 1 20010100" },
        { "private and protected members hit by the type's and a child's methods, then asked from outside",
            "define p => type { data private a = 0, protected b = 0; step(d) => { self->a += #d; self->b = self->b + #d; return self->a } }\n"
            "define c => type { parent p; more() => { self->b += 1; return self->b } }\n"
            "local(o = c, r = 0); loop(1000) => { #r = #o->step(2) + #o->more }\n"
            "#r + ' ' + #o->more + ' ' + #o->b",
            "error: data `b` is protected at 4:33" },
        { "a deep copy and a listing after slot writes",
            "define t => type { data public z = 1; data public b = 2; data public m = 3 }\n"
            "local(o = t); loop(1000) => { #o->z += 1; #o->b = #o->b + 2; #o->m = loop_count }\n"
            "local(c = object_copy(#o)); loop(10) => { #c->z += 1 }\n"
            "#o + ' | ' + #c + ' | ' + t->methods",
            "b=2002, m=1000, z=1001 | b=2002, m=1000, z=1011 | b, b=, m, m=, z, z=" },
    };
    for (auto const& c : cases) {
        std::string general = run_general(c.source);
        // Slot accesses are counted here and not entries: an entry may exist and still lead to the
        // named path, and these cases are about the slots.
        uint64_t slots = member_site_slot_accesses();
        std::string fast = run_text(c.source);
        // The cached accesses went through the slots before the change.
        EXPECT_GE(member_site_slot_accesses() - slots, 1000u) << c.what;
        // The setter case shows what a kept slot write would skip. After 1000 rounds n is 2000.
        // With `n=` defined, the update writes (2000 + 1) * 100 = 200100 and the assignment after
        // it (200100 + 1) * 100 = 20010100. Writing straight to the slot would leave 2002.
        EXPECT_EQ(fast, general) << c.what;
        if (!c.expected.empty()) {
            // In the first trait case the update reads through the method and writes the field:
            // each of ten rounds reads 100, stores 101 and adds the method's 100 again, so 501500
            // + 1000 = 502500 and the object lists v=101.
            EXPECT_EQ(fast, c.expected) << c.what;
        }
    }
}

// Reads and writes at a field site go through the slot only while the object's fields are its
// type's layout: once an object has a field of its own, its accesses take the named path.
TEST(MemberSites, FieldSitesUseSlotsOnlyForTheLayout)
{
    // The prelude runs after the object is made and before the loop, so it can change the object's
    // own fields while the type and the measured loop stay the same.
    auto slot_accesses = [](std::string const& prelude) {
        Runtime rt;
        uint64_t before = member_site_slot_accesses();
        auto result = rt.eval_source("define t => type { data public v = 0; data public w = 0 }\nlocal(o = t)\n" + prelude
            + "loop(500) => { #o->v += 1; #o->w = #o->w + #o->v }\n#o->v + ' ' + #o->w");
        EXPECT_FALSE(result.is_error()) << (result.is_error() ? result.error().text() : "");
        if (!result.is_error()) {
            // v counts to 500 and w adds up each value on the way, 500 * 501 / 2 = 125250. The
            // text is the same for both preludes, since an extra field may change the path taken
            // but not the result.
            EXPECT_EQ(render(result.value()), "500 125250");
        }
        return member_site_slot_accesses() - before;
    };
    // Each round: the update, the read of v, and the write of w (whose read of w is in the sum).
    EXPECT_GE(slot_accesses(""), 1500u);
    // Exactly 0, because one extra field shifts or may shift the slots of the others, and a single
    // access by slot would already be one too many.
    EXPECT_EQ(slot_accesses("#o->extra = 1\n"), 0u);
}

// The layout an object's fields carry names one list of fields: every change of the names drops
// it, and copies of the fields keep it.
TEST(MemberSites, FieldLayoutIsDroppedWhenTheNamesChange)
{
    // Builds a fresh list with the names a and b and marks it with a layout. Each check starts
    // from its own list, as a layout once dropped would hide the effect of the next change. A
    // layout of 0 means that the list carries none.
    auto laid_out = [] {
        ObjectFields fields(ValueMap { { "a", Value::integer(1) }, { "b", Value::integer(2) } });
        fields.set_layout(7);
        return fields;
    };
    {
        ObjectFields fields = laid_out();
        EXPECT_EQ(fields.layout(), 7u);
        fields.insert_or_assign("a", Value::integer(5));
        // The brackets find an existing name here and replace its value, so the slots stay as they
        // were. The same operator with the new name c, among the changes below, adds a field and
        // must drop the layout.
        fields["b"] = Value::integer(6);
        EXPECT_EQ(fields.layout(), 7u) << "a value changed, not a name";
        // Slot 0 is a, the first name in order, and it shows the value just assigned: replacing a
        // value through its name and reading it by slot reach the same field.
        EXPECT_EQ(render(fields.at_slot(0)), "5");
        ObjectFields copy = fields;
        EXPECT_EQ(copy.layout(), 7u);
        // Moving has to clear the source's layout as well as hand it on. A source that kept 7
        // would promise slots for fields it has given away. The source is read afterwards on
        // purpose.
        ObjectFields moved = std::move(copy);
        EXPECT_EQ(moved.layout(), 7u);
        EXPECT_EQ(copy.layout(), 0u) << "a moved-from list holds no fields";
        ObjectFields assigned;
        // Move assignment is separate code from move construction, so both are checked for the
        // same transfer.
        assigned = std::move(moved);
        EXPECT_EQ(assigned.layout(), 7u);
        EXPECT_EQ(moved.layout(), 0u);
    }
    using Change = void (*)(ObjectFields&);
    // One entry for each way the names can change: adding by try_emplace or by the brackets,
    // erasing by name or by iterator, clearing, and replacing the whole map. The last one assigns
    // the same two names and still drops the layout, so assignment of a map does not compare
    // names. Lambdas without captures convert to the plain function pointer type.
    Change const changes[] = {
        [](ObjectFields& f) { f.try_emplace("0"); },
        [](ObjectFields& f) { f["c"] = Value::integer(3); },
        [](ObjectFields& f) { f.erase("a"); },
        [](ObjectFields& f) { f.erase(f.begin()); },
        [](ObjectFields& f) { f.clear(); },
        [](ObjectFields& f) { f = ValueMap { { "a", Value::integer(1) }, { "b", Value::integer(2) } }; },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        ObjectFields fields = laid_out();
        changes[i](fields);
        EXPECT_EQ(fields.layout(), 0u) << "change " << i;
    }
    // Fields grown into a tree are not a list of slots.
    ValueMap many;
    // A hundred fields take the list past the size at which it becomes a tree. Counting from 1000
    // gives each name the same length, f1000 to f1099, so the order by name is also the order of
    // the numbers.
    for (int i = 0; i < 100; ++i)
        many.emplace("f" + std::to_string(1000 + i), Value::integer(i));
    ObjectFields tree(std::move(many));
    tree.set_layout(9);
    // set_layout has no effect on a tree and reports no error. A caller that sets a layout must
    // therefore read it back before it relies on slots.
    EXPECT_EQ(tree.layout(), 0u);
}

// A site's entry must not keep its state's definitions alive: the method whose body holds the
// site is freed with the state that defined it.
TEST(MemberSites, EntriesKeepNoDefinitionAlive)
{
    // Here the site sits inside the method it would keep alive: the definition owns its body, the
    // body holds the site and the site its entry. A shared pointer from the entry back to the
    // definition would close a ring that no destructor could break.
    std::weak_ptr<ast::MethodDef const> step;
    {
        Runtime rt;
        // The accesses to self->total inside step run ten times, so the sites in its body have
        // been used before the state goes away.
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
    // Checked after the block, when the Runtime, its method table and the result have been
    // destroyed and no owner may be left.
    EXPECT_TRUE(step.expired());
}

}

}
