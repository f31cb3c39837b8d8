/*
 * Runs small scripts twice, once with the runtime's fast paths on and once with them off, and
 * requires the same result, error text and collected output from both. Each test is a table of
 * script sources with their expected rendered results, passed to one shared comparison function.
 * The tables concentrate on places where a shortcut could drift from the ordinary call: aliases
 * and missing arguments, copies that share contents, members redefined by the script, and
 * variables that change kind in the middle of a loop. Each run has its own runtime, so the cases
 * do not depend on their order.
 */
#include "runtime/fast/member_hot.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tanvo {

namespace {

// The rendered result (or the error) and the collected output of one fresh run.
struct Outcome {
    // An error is folded into the same string behind the prefix "error: ", so a table can expect a
    // failure in the same way as a value.
    std::string result;
    std::string output;
    bool operator==(Outcome const&) const = default;
};

// The runtime is local to the call, so methods and variables defined by one script cannot reach
// the next case or the second run of the same case.
Outcome run(std::string_view source, bool fast)
{
    Runtime rt;
    // The switch is set before the source is evaluated, so the whole script runs in one mode.
    rt.fast_paths = fast;
    auto result = rt.eval_source(source);
    Outcome outcome;
    outcome.result = result.is_error() ? "error: " + std::string(result.error().message()) : render(result.value());
    // The output is copied out because the buffer belongs to the runtime, which is destroyed on
    // return. After an error it holds what the script had written up to then.
    outcome.output = rt.out.buffer;
    return outcome;
}

// Both fields view string literals, which lets the tables be constexpr and need no storage of
// their own.
struct Case {
    std::string_view source;
    std::string_view expected;  // the result with the fast paths on and off
};

// Comparing both runs with the expected text, and not just with each other, catches a mistake that
// the two modes share. The collected output has no expected text in the tables; there the two runs
// only have to agree.
void expect_same_both_ways(std::span<Case const> cases)
{
    for (auto const& c : cases) {
        Outcome fast = run(c.source, true);
        Outcome routed = run(c.source, false);
        EXPECT_EQ(fast.result, c.expected) << c.source;
        EXPECT_EQ(routed.result, c.expected) << c.source;
        EXPECT_EQ(fast.output, routed.output) << c.source;
    }
}

TEST(MemberFastPaths, TextMembersAnswerAsTheRouterDoes)
{
    // Positions count characters from 1, not bytes: 'héllo' has size 5, but 6 as bytes, since é
    // takes two bytes in UTF-8. Position 0 reads the first character and 6 gives null. In sub, a
    // start below 1 begins at the first character, so sub(-4, 2) is ab, and a negative length
    // gives an empty text. find ignores case unless -case=true is passed, hence 3, 3 and 0.
    constexpr Case cases[] = {
        { "'abcdef'->sub(3, 2)", "cd" },
        { "'abcdef'->sub(3)", "cdef" },
        { "'abcdef'->sub(3, -1)", "" },
        { "'abcdef'->sub(-4, 2)", "ab" },
        { "'abcdef'->sub(9)", "" },
        { "'abcdef'->sub", "abcdef" },
        { "'héllo'->substring(2, 3)", "éll" },
        { "'héllo'->size", "5" },
        { "'héllo'->length + '/' + 'héllo'->count", "5/5" },
        { "'héllo'->bytes->size", "6" },
        { "'héllo'->asbytes->asstring", "héllo" },
        { "'héllo'->get(2) + '|' + 'héllo'->at(0) + '|' + 'héllo'->get(6)->type", "é|h|null" },
        { "'héllo'->get('x')->type", "null" },
        { "'ÉtÉ'->lowercase + 'straße'->upper", "étéSTRASSE" },
        { "'abcabc'->find('c') + '/' + 'abcabc'->find('C') + '/' + 'abcabc'->find('C', -case=true)", "3/3/0" },
        { "'Hello'->contains('ELL') + '/' + 'Hello'->contains('ELL', -case=true)", "true/false" },
        { "'a-b-c'->replace('-', '+') + '/' + 'a-b-c'->split('-')->size + '/' + 'abc'->split('')->join(',')",
            "a+b+c/3/a,b,c" },
        { "tag('héllo')->size + tag('abc')->sub(2)", "5bc" },
        { "''->size + ''->get(1)->type", "0null" },
        { "'abc'->frobnicate", "error: unknown member method `frobnicate`" },
        { "local(s = 'héllo', t = 0); loop(2) => { #t += #s->size }; #t", "10" },
        { "local(a = array(1, 2, 3), i = 0); while(#i < #a->length) => { #i += 1 }; #i", "3" },
        { "local(s = 'ab'); loop(3) => { #s->append('é') }; #s", "abééé" },
    };
    expect_same_both_ways(cases);
}

TEST(MemberFastPaths, ArrayAndMapElementsAnswerAsTheRouterDoes)
{
    // Position 0 and position -3 of a three-item array both read the first item, so the first case
    // adds 10 three times. A numeric text works as a position, while no argument or 'x' gives
    // null. In the fourth case size, length and count are 3 each and count(1) is 2, which adds up
    // to 11. A map entry named size does not disturb the member size: the one is 7, the other 2.
    constexpr Case cases[] = {
        { "local(a = array(10, 20, 30)); #a->get(0) + #a->get(1) + #a->get(-3)", "30" },
        { "local(a = array(10, 20, 30)); #a->get(4)->type + #a->at(3) + #a->get('2')", "null3020" },
        { "local(a = array(10, 20, 30)); #a->get->type + #a->get('x')->type", "nullnull" },
        { "local(a = array(1, 2, 1)); #a->size + #a->length + #a->count + #a->count(1)", "11" },
        { "local(a = array(1, 2, 1)); #a->find(1)->size + '/' + #a->contains(2) + '/' + #a->contains(5)",
            "2/true/false" },
        { "local(a = array(1, 2, 1)); #a->join('-') + '/' + #a->position(1, 2) + '/' + #a->indexof(7)", "1-2-1/3/0" },
        { "array->size + array->get(1)->type", "0null" },
        { "local(m = map('a' = 1, 'size' = 7)); #m->size + '/' + #m->get('a') + '/' + #m->find('size')", "2/1/7" },
        { "local(m = map('a' = 1)); #m->get('b')->type + #m->at->type + #m->contains('a') + #m->contains('b')",
            "nullnulltruefalse" },
        { "local(m = map('1' = 'one')); #m->get(1) + #m->find(bytes('1'))", "oneone" },
        { "bytes('abc')->size + bytes('abc')->asstring", "3abc" },
        { "bytes('abc')->get(1)", "97" },
        { "array(1, 2, 1)->join('-') + '/' + array(1, 2, 1)->find(1)->size + '/' + array(3, 4)->contains(4)",
            "1-2-1/2/true" },
        { "array(5, 6)->position(6) + '/' + array(5, 6)->count + '/' + array->get(1)->type", "2/2/null" },
        { "local(q = queue(1, 2)); #q->get + '/' + #q->size + '/' + list(7, 8)->get(2)", "1/1/8" },
        { "local(a = '10,20,30'->split(',')); #a->type + #a->get(2) + #a->get(-1) + #a->get(4)->type", "array2010null" },
        { "local(a = 'a,b,a'->split(',')); #a->size + '/' + #a->count('a') + '/' + #a->find('a')->size", "3/2/2" },
    };
    expect_same_both_ways(cases);
}

// `#s->get(i)` on a string held in a local is answered where the string lies, from its character
// index once the text is long enough to keep one.
TEST(MemberFastPaths, CharactersOfALocalTextAnswerAsTheRouterDoes)
{
    // The text 'aé' * 200 has 400 characters in 600 bytes, so a byte offset taken for a position
    // would go wrong. The loop reads each character and counts 200 times é; position 400 is é, 399
    // is a and 401 is null. The 301-character text puts its one wide character at the end, behind
    // 300 plain ones. A position of 1.9 is cut to 1.
    constexpr Case cases[] = {
        { "local(s = 'héllo'); #s->get(2) + '|' + #s->at(1) + '|' + #s->get(5) + '|' + #s->get(6)->type", "é|h|o|null" },
        { "local(s = 'héllo'); #s->get(0) + #s->get(-3) + '|' + #s->get(1 + 1)", "hh|é" },
        { "local(s = ''); #s->get(1)->type + #s->at(0)->type", "nullnull" },
        { "local(s = 'aé' * 200, n = 0); loop(#s->size) => { local(c = #s->get(loop_count)); if(#c == 'é') => { #n += 1 } };"
          "#n + '|' + #s->get(400) + #s->get(399) + #s->get(1) + '|' + #s->get(401)->type",
            "200|éaa|null" },
        { "local(s = 'x' * 300 + 'ü'); #s->get(301) + #s->get(300) + #s->get(302)->type", "üxnull" },
        { "local(s = 'abc', i = 3); #s->get(#i) + #s->get(#i - 2)", "ca" },
        { "local(s = 'abc'); #s->get('2') + '|' + #s->get(1.9)", "b|a" },
        { "local(s = 'abc'); local(c = #s->get(1)); #c->append('z'); #c + #s->get(1) + #s", "azaabc" },
        { "local(s = tag('abc')); #s->get(1)", "error: get is not defined for tag" },
        { "define string->at(i) => { return 'mine' }; local(s = 'abc'); #s->get(1) + #s->at(1)", "amine" },
    };
    // Two cases guard separation: appending to the character read from #s leaves #s as abc, and a
    // script's own at takes over at but not its sibling get, which gives amine.
    expect_same_both_ways(cases);
}

TEST(MemberFastPaths, MapContainsAnswersAsTheRouterDoes)
{
    // Here contains ignores the case of keys, so 'A' finds a and 'b' finds B, also in a map of 40
    // entries. A pair is asked for its entry names, not its contents: first and value are found, x
    // is not. The argument may come as -key='a', and a call without one answers false.
    constexpr Case cases[] = {
        { "local(m = map('a' = 1, 'B' = 2)); #m->contains('a') + '|' + #m->contains('A') + '|' + #m->contains('b')"
          " + '|' + #m->contains('B')",
            "true|true|true|true" },
        { "local(m = map('1' = 1)); #m->contains(1) + '|' + #m->contains(bytes('1')) + '|' + #m->contains(2)",
            "true|true|false" },
        { "local(p = pair('x', 2)); #p->contains('first') + '|' + #p->contains('value') + '|' + #p->contains('x')",
            "true|true|false" },
        { "local(m = map); loop(40) => { #m->insert(pair('k' + loop_count, 0)) };"
          "#m->contains('k40') + '|' + #m->contains('k41') + '|' + #m->contains('K40')",
            "true|false|true" },
        { "local(m = map('a' = 1)); #m->contains + '|' + #m->contains(-key='a')", "false|true" },
        { "define map->contains(k) => { return 'mine' }; local(m = map('a' = 1)); #m->contains('a')", "mine" },
    };
    expect_same_both_ways(cases);
}

// A map written only by key keeps its entries unordered; its size is answered from them, and
// every later whole read still sees them in key order.
TEST(MemberFastPaths, AKeyFilledMapAnswersItsSizeAsTheRouterDoes)
{
    // Repeated keys must be counted once although the entries are not in order yet: 20 inserts
    // with loop_count % 7 leave 7 keys, and 40 inserts with % 35 leave 35. Size is asked before
    // and after keys, since reading the keys in order must not alter the count. Writing to a copy
    // leaves the source alone, so overwriting k1 in the copy gives 12, 12 and x1.
    constexpr Case cases[] = {
        { "local(m = map); loop(20) => { #m->insert(pair('k' + (loop_count % 7), loop_count)) };"
          "#m->size + '|' + #m->keys->join(',') + '|' + #m->size",
            "7|k0,k1,k2,k3,k4,k5,k6|7" },
        { "local(m = map); #m->insert(pair('__type', 'x')); #m->insert(pair('a', 1)); #m->size", "2" },
        { "local(m = map); #m->insert(pair('b', 1)); local(n = #m); #n->insert(pair('a', 2));"
          "#m->size + '|' + #n->size + '|' + #n->keys->join(',')",
            "1|2|a,b" },
        { "local(p = pair('a', 1)); #p->size + '|' + #p->find('name') + '|' + #p->size", "4|a|4" },
        { "local(m = map, t = 0); #t += #m->size; loop(40) => { #m->insert(pair(loop_count % 35, 0)) };"
          "#t += #m->size; #t",
            "35" },
        { "local(m = map); loop(5) => { #m->insert(pair(loop_count, 0)) }; #m->remove(2);"
          "#m->size + '|' + #m->keys->join(',')",
            "4|1,3,4,5" },
        { "local(m = map); loop(12) => { #m->insert(pair('k' + loop_count, loop_count)) }; local(c = #m);"
          "#c->insert(pair('k1', 'x')); #c->size + '|' + #m->size + '|' + #c->find('k1') + #m->find('k1')",
            "12|12|x1" },
    };
    expect_same_both_ways(cases);
}

TEST(MemberFastPaths, ACopyNeverSeesAChangeMadeInPlace)
{
    // Appending in place is only correct while no other variable sees the same text; b must still
    // be ab after a becomes abx. An argument may be the receiver itself, so append(#a) turns ab
    // into abab, and the following insert and push add 1 and 2. Setting position 5 of a three-item
    // array fills position 4 with an empty item, hence 9,2,3,,4. Errors name insert even when the
    // script wrote append.
    constexpr Case cases[] = {
        { "local(a = 'ab', b = #a); #a->append('x'); #a + '|' + #b", "abx|ab" },
        { "local(a = 'ab'); #a->append(#a); #a->insert(1)->push(-x=2); #a", "abab12" },
        { "local(a = 'ab'); #a->append; #a", "ab" },
        { "local(a = 'ab'); local(b = #a->append('c')); #b + '|' + #a", "abc|abc" },
        { "$s = 'x'; loop(5) => { $s += 'ab' }; $s", "xababababab" },
        { "local(s = 'x'); loop(3) => { #s->append(loop_count) }; #s", "x123" },
        { "local(m = map, n = #m); #m->insert('k' = 1); #m->size + '|' + #n->size", "1|0" },
        { "local(a = '1,2'->split(',')); #a->set(1, 9); #a->insert(3); #a->set(5, 4); #a->join(',')", "9,2,3,,4" },
        { "local(t = tag('q')); #t->append('z')", "error: insert is not defined for tag" },
    };
    expect_same_both_ways(cases);
}

TEST(MemberFastPaths, CollectionObjectInsertionsAnswerAsTheRouterDoes)
{
    // insert on an array object answers the object itself, so r and a are the same array and both
    // see the 6 added through r. A set skips an equal value but keeps 2 and '2' apart, which makes
    // 4 items out of 1, 2, '2' and 3. An inserted text is independent of its variable: appending y
    // to v leaves the stored z alone.
    constexpr Case cases[] = {
        { "local(a = array); loop(3) => { #a->insert(loop_count) }; #a->append('x'); #a->push(#a->size); "
          "#a->join(',')",
            "1,2,3,x,4" },
        { "local(a = array(1), b = #a); #a->insert(2); #b->join(',') + '|' + #a->insert(3)->size", "1,2|3" },
        { "local(a = array); local(r = #a->insert(5)); #r->type + #r->size + (#r->insert(6) == #a) + #a->size",
            "array1true2" },
        { "local(l = list('a')); #l->append('b'); #l->insert('c'); #l->get(3)", "c" },
        { "local(q = queue(1)); #q->insert(2); #q->push(3); #q->get + '/' + #q->get + '/' + #q->size", "1/2/1" },
        { "local(s = stack(1)); #s->insert(2); #s->push(3); #s->get + '/' + #s->get + '/' + #s->size", "3/2/1" },
        { "local(s = set(1, 2)); #s->insert(2); #s->insert('2'); #s->append(3); #s->size", "4" },
        { "local(s = staticarray(1)); #s->insert(2)", "error: insert is not defined for staticarray" },
        { "local(s = staticarray(1)); #s->append(2)", "error: insert is not defined for staticarray" },
        { "local(a = array); #a->insert(-k=1); #a->insert(1, 2); #a->size + '/' + #a->get(1)->first", "2/k" },
        { "local(a = array, v = 'z'); #a->insert(#v); #v->append('y'); #a->get(1) + #v", "zzy" },
        { "local(error_msg = 'a'); #error_msg += 'b'; #error_msg + '/' + error_msg", "a/ab" },
        { "local(errormsg = 'a'); #errormsg->append('c'); #errormsg + '/' + error_msg", "a/ac" },
    };
    // The last two cases concern locals named error_msg and errormsg. Changing one in place alters
    // what error_msg answers and leaves the local at a, so a shortcut that wrote straight into the
    // local's slot would answer differently.
    expect_same_both_ways(cases);
}

TEST(MemberFastPaths, CollectionObjectReadsAnswerAsTheRouterDoes)
{
    // On a queue or stack, get without a position removes an item, from the front of a queue and
    // from the top of a stack, while get with a position just reads. On an array, list or
    // staticarray, get without a position gives null and removes nothing. Two variables holding
    // one queue share its items, so a get through r shrinks q as well.
    constexpr Case cases[] = {
        { "local(q = queue(1, 2, 3)); #q->get(2) + '/' + #q->size + '/' + #q->get + '/' + #q->join(',')",
            "2/3/1/2,3" },
        { "local(q = queue); #q->get->type + '/' + #q->size + '/' + #q->count", "null/0/0" },
        { "local(s = stack(1, 2, 3)); #s->get + '/' + #s->get(1) + '/' + #s->length", "1/2/2" },
        { "local(s = set(1, 2, 'b')); #s->get(2) + '/' + #s->get(5)->type + '/' + #s->at('b') + '/' "
          "+ #s->find(7)->type",
            "2/null/b/void" },
        { "local(s = set(3, 4)); #s->find(4) + '/' + #s->contains(3) + '/' + #s->size", "4/true/2" },
        { "local(l = list(4, 5, 4)); #l->get(3) + '/' + #l->count(4) + '/' + #l->position(5) + '/' + #l->get->type",
            "4/2/2/null" },
        { "local(a = staticarray(7, 8)); #a->get(2) + '/' + #a->size + '/' + #a->contains(9)", "8/2/false" },
        { "local(s = Stack(1, 2)); #s->insert(0); #s->get + '/' + #s->get + '/' + #s->size", "0/1/1" },
        { "local(q = QUEUE(1, 2)); #q->GET + '/' + #q->Get + '/' + #q->get->type + '/' + #q->size", "1/2/null/0" },
        { "local(q = queue(1, 2), r = #q); #r->get + '/' + #q->size + '/' + #r->size", "1/1/1" },
        { "local(s = staticarray(1, 2)); #s->get->type + '/' + #s->size", "null/2" },
        { "local(t = 0, q = queue(4, 5)); loop(2) => { if(true) => { #t += #q->get } }; #t + '/' + #q->size",
            "9/0" },
        { "local(a = array(1, 2), m = map('a' = 1), s = 'héllo', b = bytes('ab')); #a->size + '/' + #a->get->type"
          " + '/' + #m->find->type + '/' + #m->length + '/' + #s->size + '/' + #s->get->type + '/' + #b->count",
            "2/null/null/1/5/null/2" },
        { "define quack => type { data x = 1 }; local(q = quack); #q->get->type + '/' + #q->size", "null/1" },
        // Enough removals to open a gap in front of the items and then close it.
        { "local(q = queue, t = 0); loop(100) => { #q->insert(loop_count) }; loop(40) => { #t += #q->get };"
          " #t + '/' + #q->size + '/' + #q->get(2) + '/' + #q->join(',')->size + '/' + #q->contains(40)",
            "820/60/42/180/false" },
        { "local(q = queue, t = 0); loop(100) => { #q->insert(loop_count) }; loop(70) => { #t += #q->get };"
          " #q->insert(7); #t + '/' + #q->size + '/' + #q->get + '/' + #q->last + '/' + #q->get(30)",
            "2485/31/71/7/7" },
        { "local(s = stack, r = ''); loop(70) => { #s->insert(loop_count) }; loop(68) => { #s->get };"
          " #s->insert('x'); #s->size + '/' + #s->join(',')", "3/x,2,1" },
    };
    // The long queue cases check positions after many removals. Taking 40 of 100 items sums 1 to
    // 40, which is 820, and leaves 41 to 100, so get(2) is 42. The joined text has 118 digits for
    // 41 to 99, 3 for 100 and 59 commas, which makes 180. Taking 70 and then adding 7 leaves 31
    // items; one more get answers 71, and the 7 is then item 30.
    expect_same_both_ways(cases);
}

// Enough lookups make a large map answer through its hash index; writes of every kind follow.
TEST(MemberFastPaths, ALargeMapAnswersLookupsAfterEveryKindOfWrite)
{
    // An index built by the lookups must follow each later write. Removing k5 has to hide it from
    // find, get, contains and size together, and clear must not leave an old k1 behind. The copy n
    // is made after m was searched, so its new k7 and k201 must not appear in m: 7 against x, and
    // 200 entries against 201.
    constexpr Case cases[] = {
        { "local(m = map); loop(200) => { #m->insert(pair('k' + loop_count, loop_count)) };"
          "loop(100) => { #m->find('k' + loop_count) }; #m->remove('k5');"
          "#m->find('k5')->type + #m->get('k6') + #m->contains('k5') + #m->size",
            "null6false199" },
        { "local(m = map); loop(200) => { #m->insert(pair('k' + loop_count, loop_count)) };"
          "loop(100) => { #m->find('k1') }; local(n = #m); #n->insert(pair('k7', 'x'));"
          "loop(100) => { #n->find('k1') }; #m->find('k7') + '|' + #n->find('k7') + '|'"
          "+ #n->insert(pair('k201', 0))->size + '|' + #m->size + '|' + #n->find('k201') + #m->find('k201')->type",
            "7|x|201|200|0null" },
        { "local(p = map); loop(40) => { #p->insert(pair(loop_count, loop_count)) };"
          "loop(40) => { #p->find(loop_count) }; #p->insert(pair(3, 'three')); #p->insert(pair(41, 41));"
          "#p->find(3) + #p->get(41) + #p->find(40) + #p->keys->join(',')",
            "three41401,10,11,12,13,14,15,16,17,18,19,2,20,21,22,23,24,25,26,27,28,29,3,30,31,32,33,34,35,36,37,38,"
            "39,4,40,41,5,6,7,8,9" },
        { "local(m = map); loop(50) => { #m->insert(pair('k' + loop_count, loop_count)) };"
          "loop(50) => { #m->find('k1') }; #m->clear; #m->insert('k1' = 'again'); #m->find('k1') + #m->size",
            "again1" },
    };
    // The keys in the third case are ordered as text, not as numbers, so 10 to 19 come between 1
    // and 2. The leading three41401 is the answers three, 41 and 40 followed by the first key, 1.
    expect_same_both_ways(cases);
}

// Elements as conditions and element reads by a computed position, on the array itself (an
// assignment) and on the array object a declaration or a parameter holds.
TEST(MemberFastPaths, ElementTestsAnswerAsTheRouterDoes)
{
    // For array(0, 'x', '') only position 2 counts as true: 0, the empty text and a missing item
    // are false, and so is the decimal NaN. Positions -3 and 0 read the first item, so they give
    // the same Fn0 as position 1. Each pass reads the element as a condition, negated, and by a
    // computed position, so three ways of reading must agree.
    constexpr Case cases[] = {
        { "#a = array(0, 'x', ''); local(r = ''); with i in array(-3, 0, 1, 2, 3, 4) do { "
          "#r += (#a->get(#i) ? 'T' | 'F') + (not #a->at(#i) ? 'n' | 'y') + #a->get(#i + 0) + ',' }; #r",
            "Fn0,Fn0,Fn0,Tyx,Fn,Fn," },
        { "local(a = array(0, 'x', ''), r = ''); with i in array(-3, 0, 1, 2, 3, 4) do { "
          "if (#a->get(#i)) => { #r += 'T' } else { #r += 'F' }; #r += #a->get(#i * 1) + ',' }; #r",
            "F0,F0,F0,Tx,F,F," },
        { "define f(a, i) => { if (#a->get(#i)) => { return #a->at(#i + 0) }; 'no' }; f(array(0, 'x'), 2) + f(array(0), 1)",
            "xno" },
        { "local(a = array(decimal('nan'), 1.5)); (#a->get(1) ? 't' | 'f') + (#a->get(2) ? 't' | 'f')", "ft" },
        { "local(m = map(1 = 0, 2 = 'y'), s = 'ab'); (#m->get(1) ? 'm' | 'n') + (#m->get(2) ? 'm' | 'n') "
          "+ (#s->get(2) ? 's' | 't') + #s->get(1 + 1)",
            "nmsb" },
        { "local(a = array(1)); define array->get(i) => { return 0 }; if (#a->get(1)) => { 'yes' } else { #a->get(2) }",
            "0" },
        { "#a = array(0); define array->at(i) => { return 'at' }; if (not #a->at(1)) => { 'no' } else { #a->at(1 + 1) }",
            "at" },
        { "local(a = array(1, 2)); #a->get(3 % 0)", "error: operator `%` cannot divide by zero" },
    };
    // The later cases define array->get or array->at after the array exists, and the new method
    // must answer in conditions and plain reads alike. In 3 % 0 the position itself fails, and
    // that error becomes the result.
    expect_same_both_ways(cases);
}

TEST(MemberFastPaths, PairInsertionsAndKeyLookupsAnswerAsTheRouterDoes)
{
    // Building a pair just to insert it into a map can be skipped only if nothing can tell the
    // difference. The keys 1 and '1' are the same text, so the second insert replaces the first
    // and the size stays 1. A script's own pair must still be called; it returns the text mine,
    // which becomes a key. Inserted into an array, the pair has to exist as an item with its name
    // and first entries.
    constexpr Case cases[] = {
        { "local(m = map('a' = 1)); local(n = #m); #n->insert(pair('b', 2));"
          "#m->size + '|' + #n->size + '|' + #m->find('b')->type",
            "1|2|null" },
        { "local(m = map, k = 'key'); #m->insert(pair(#k, 1)); #k + #m->find('key')", "key1" },
        { "local(m = map); #m->insert(pair(1, 2)); #m->insert(pair('1', 3)); #m->find(1) + '|' + #m->size", "3|1" },
        { "local(a = array); #a->insert(pair('a', 1)); #a->size + #a->get(1)->find('name')", "1a" },
        { "local(m = map('a' = 1)); #m->find('zz')->type", "null" },
        { "local(m = map('1' = 'one')); #m->find(1) + #m->get(1) + #m->at('1')", "oneoneone" },
        { "local(m = map('a' = 1)); #m->find(define map->find(k) => { 'late' })", "late" },
        { "define pair(a, b) => { 'mine' }; local(m = map); #m->insert(pair('a', 1)); #m->keys->join(',')", "mine" },
        { "local(m = map); local(r = loop(2) => { #m->insert(pair(loop_count, 0)) }); #r", "1=01=0, 2=0" },
        { "local(m = map); loop(3) => { #m->insert(pair('k' + loop_count, loop_count * 10)) }; #m->find('k3')", "30" },
        { "local(m = map('k1' = 1)); #m->find('k' + 2)->type + #m->find('k' + 1)", "null1" },
        { "define map->find(k) => { #k + '!' }; local(m = map); #m->find('k' + 1)", "k1!" },
        { "local(a = array); #a->insert(pair('k' + 1, 2)); #a->get(1)->find('first')", "k1" },
        { "local(m = map, n = 'x'); #m->insert(pair('k' + #n, 1)); #m->insert(pair('k' + #n, 2));"
          "#m->find('k' + #n) + #m->size",
            "3" },
    };
    // In the case that answers late, evaluating the argument itself defines map->find, so the
    // method must be looked up after the arguments are evaluated. The case giving 1=01=0, 2=0
    // collects the rendered map from both passes, which means insert must still answer the map
    // when its value is used.
    expect_same_both_ways(cases);
}

TEST(MemberFastPaths, AScriptMemberMethodTakesTheCall)
{
    // A method defined by the script takes precedence over the built-in of the same name, for
    // literals, variables and arrays made by split alike. The built-in's effect must then not
    // happen either: with its own get the queue still has size 1, and with its own insert the
    // array stays at size 0. One case defines queue->size after the queue was made, so the choice
    // cannot be fixed at creation.
    constexpr Case cases[] = {
        { "define string->size() => { return 'mine' }; 'abc'->size", "mine" },
        { "define array->get(i) => { return 'mine' }; local(a = array(1)); #a->get(1)", "mine" },
        { "define array->get(i) => { return 'mine' }; local(a = '1'->split(',')); #a->get(1)", "mine" },
        { "define map->find(k) => { return 'mine' }; map('a' = 1)->find('a')", "mine" },
        { "define string->append(x) => { return 'mine' }; local(s = 'q'); #s->append('x'); #s", "mine" },
        { "define array->insert(x) => { return 'mine' }; local(a = array); #a->insert(1) + #a->size", "mine0" },
        { "define queue->get() => { return 'mine' }; local(q = queue(1)); #q->get + #q->size", "mine1" },
        { "define array->size() => { return 'mine' }; local(a = array(1)); #a->size + array(2)->size", "minemine" },
        { "local(q = queue(1)); define queue->size() => { 'mine' }; #q->size + #q->get", "mine1" },
        { "define queue->insert(x) => { return 'mine' }; local(q = queue); #q->insert(1) + #q->size", "mine0" },
    };
    expect_same_both_ways(cases);
}

// Loop statements prepared once read and change collection objects as the member calls do.
TEST(MemberFastPaths, PreparedLoopStatementsAnswerAsTheRouterDoes)
{
    // In the first case each of the values 1 to 9 leaves the queue once, in the loop or in the
    // while, so the sum is 45 whatever the split. The stack case shows the order: 3, 2 and 1 come
    // off in turn, and t grows from 3 to 32 to 321. The conditions must read the size afresh on
    // each pass, or the while loops would not end when the collection is empty.
    constexpr Case cases[] = {
        { "local(q = queue(), t = 0); loop(9) => { #q->insert(loop_count); if (loop_count % 3 == 0) { #t += #q->get } }; "
          "while (#q->size > 0) => { #t += #q->get }; #t",
            "45" },
        { "local(q = queue(), t = 0); loop(4) => { #q->insert(loop_count * 10) }; loop(2) => { #t -= #q->get }; "
          "#t + ' ' + #q->size",
            "-30 2" },
        { "local(s = stack(), t = 0); loop(3) => { #s->push(loop_count) }; while (#s->count > 0) => { #t = #t * 10; #t += #s->get }; #t",
            "321" },
        { "local(s = set(), t = 0); loop(6) => { #s->insert(loop_count % 2) }; while (#s->length > #t) => { #t += 1 }; #t", "2" },
        { "local(a = array(), t = 0); loop(3) => { #a->append(loop_count) }; loop(3) => { if (#a->size > 0) { #t += #a->first } }; #t",
            "3" },
        { "local(s = staticarray(1)); loop(2) => { #s->insert(1) }", "error: insert is not defined for staticarray" },
        { "define queue->insert(x) => { return 'mine' }; local(q = queue()); loop(2) => { #q->insert(loop_count) }; #q->size", "0" },
        { "define stack->get() => { return 7 }; local(s = stack(1), t = 0); loop(2) => { if (true) { #t += #s->get } }; #t", "14" },
    };
    // Redefined members must be honoured inside loops too: with its own insert the queue stays
    // empty, and a stack->get that returns 7 gives 14 after two passes although the stack holds
    // one item.
    expect_same_both_ways(cases);
}

// Map inserts and keyed lookups prepared once per loop answer as the member calls do.
TEST(MemberFastPaths, PreparedMapStatementsAnswerAsTheRouterDoes)
{
    // The second case chains two lookups per pass: with 2, 4 and 6 stored, 100 becomes 98 and 196,
    // then 192 and 768, then 762 and 4572. A missing key gives null, which + rejects, while a text
    // on either side turns the addition into joining. Adding 1 to the largest 128-bit signed
    // integer must carry on in a bigger integer and not wrap round.
    constexpr Case cases[] = {
        { "local(m = map, t = 0); loop(5) => { #m->insert(pair('k' + loop_count, loop_count)) }; loop(5) => { #t += #m->find('k' + loop_count) }; #t + '|' + #m->size",
            "15|5" },
        { "local(m = map, t = 100); loop(3) => { #m->insert(pair('k' + loop_count, loop_count * 2)) }; loop(3) => { #t -= #m->get('k' + loop_count); #t *= #m->at('k' + loop_count) }; #t",
            "4572" },
        { "local(m = map('k1' = 1), t = 0); loop(3) => { #t += #m->find('k' + loop_count) }; #t",
            "error: operator `+` requires numbers" },
        { "local(m = map('k1' = 1, 'k2' = 'two'), t = 0); loop(2) => { #t += #m->find('k' + loop_count) }; #t",
            "1two" },
        { "local(m = map('k1' = 2.5), t = 1); loop(1) => { #t += #m->find('k' + loop_count) }; #t",
            "3.5" },
        { "local(m = map('k1' = 0), t = 7); loop(1) => { #t /= #m->find('k' + loop_count) }; #t",
            "error: operator `/` cannot divide by zero" },
        { "local(m = map('k1' = 0), t = 7); loop(1) => { #t %= #m->find('k' + loop_count) }",
            "error: operator `%` cannot divide by zero" },
        { "local(m = map('k1' = 3), t = 'a'); loop(1) => { #t += #m->find('k' + loop_count) }; #t",
            "a3" },
        { "local(m = map('k1' = 170141183460469231731687303715884105727), t = 1); loop(1) => { #t += #m->find('k' + loop_count) }; #t",
            "170141183460469231731687303715884105728" },
        { "local(a = array('k1', 'k2'), t = 0); loop(2) => { #t += #a->find('k' + loop_count) }; #t",
            "error: operator `+` requires numbers" },
        { "local(s = 'k1k2', t = 0); loop(2) => { #t += #s->find('k' + loop_count) }; #t",
            "4" },
        { "local(q = queue(), t = 0); loop(2) => { #q->insert(pair('k' + loop_count, 1)) }; #q->size",
            "2" },
        { "local(a = array); loop(2) => { #a->insert(pair('k' + loop_count, loop_count)) }; #a->get(2)->first + #a->get(2)->second",
            "k22" },
        { "local(s = 'x'); loop(2) => { #s->insert(pair('k' + loop_count, loop_count)) }; #s",
            "xfirst=k1, name=k1, second=1, value=1first=k2, name=k2, second=2, value=2" },
        { "define pair(a, b) => { #a + '/' + #b }; local(m = map, a = array); loop(2) => { #a->insert(pair('k' + loop_count, 1)) }; #a->join(',')",
            "k1/1,k2/1" },
        { "define pair(a, b) => { #a + '/' + #b }; local(m = map); loop(2) => { #m->insert(pair('k' + loop_count, 1)) }; #m->keys->join(',')",
            "k1/1,k2/1" },
        { "define map->insert(x) => { 'mine' }; local(m = map); loop(2) => { #m->insert(pair('k' + loop_count, 1)) }; #m->size",
            "0" },
        { "define map->find(k) => { 10 }; local(m = map('k1' = 1), t = 0); loop(2) => { #t += #m->find('k' + loop_count) }; #t",
            "20" },
        { "define integer->'+'(o) => 40; local(m = map('k1' = 1), t = 0); loop(2) => { #t += #m->find('k' + loop_count) }; #t",
            "40" },
        { "define string->'+'(o) => 'z'; local(m = map('z' = 5), t = 0); loop(2) => { #t += #m->find('k' + loop_count) }; #t",
            "10" },
        { "define string->'+'(o) => 'z'; local(m = map); loop(2) => { #m->insert(pair('k' + loop_count, 1)) }; #m->keys->join(',')",
            "z" },
        { "define loop_count() => { 9 }; local(m = map, t = 0); loop(2) => { #m->insert(pair('k' + loop_count, loop_count)) }; loop(2) => { #t += #m->find('k' + loop_count) }; #m->keys->join(',') + #t",
            "k918" },
        { "local(m = map); local(r = loop(2) => { #m->insert(pair('k' + loop_count, loop_count)) }); #r",
            "k1=1k1=1, k2=2" },
        { "local(m = map); loop(2) => { #m->insert(pair('k' + loop_count, 1)); #m->size }",
            "12" },
        { "local(m = map, n = 'x'); loop(2) => { #m->insert(pair('k' + #n, loop_count)) }; #m->find('kx') + #m->size",
            "3" },
        { "local(m = map, v = 'val'); loop(2) => { #m->insert(pair('k' + loop_count, #v)) }; #m->find('k2')",
            "val" },
        { "local(m = map); loop(2) => { #m->insert(pair('k' + loop_count, 'lit')) }; #m->find('k1')",
            "lit" },
        { "local(m = map); loop(3) => { #m->insert(pair('k' + loop_count, loop_count * loop_count)) }; #m->find('k3')",
            "9" },
        { "local(m = map('k1' = 1, 'k2' = 2), t = 0); loop(3) => { #t += #m->find('k' + loop_count); if (loop_count == 1) { #m = array('k2', 'k3') } }; #t",
            "error: operator `+` requires numbers" },
        { "local(m = map('k1' = 1, 'k2' = 2), t = 0); loop(2) => { #t += #m->find('k' + loop_count); if (loop_count == 1) { #t = 'a' } }; #t",
            "a2" },
        { "local(m = map, t = 0); loop(3) => { #m->insert(pair('k' + loop_count, loop_count)); if (loop_count == 2) { #m = array } }; #m->size",
            "1" },
        { "local(error_code = 0, m = map('k1' = 4)); loop(1) => { #error_code += #m->find('k' + loop_count) }; #error_code + '/' + error_code",
            "0/4" },
        { "local(m = map('k1' = 1), t = 0); loop(2) => { #t += #m->find('k' + loop_count) + 1 }; #t",
            "error: operator `+` requires numbers" },
        { "local(m = map('k1' = 1), t = 0); loop(2) => { #t += #m->find('k' + (loop_count / 0)) }; #t",
            "error: operator `/` cannot divide by zero" },
        { "local(m = map, t = 0); loop(2) => { #m->insert(pair('k' + (loop_count / 0), 1)) }; #m->size",
            "error: operator `/` cannot divide by zero" },
        { "local(m = map, t = 0); loop(2) => { #m->insert(pair('k' + loop_count, loop_count / 0)) }; #m->size",
            "error: operator `/` cannot divide by zero" },
        { "local(m = map('k1' = 1, 'k2' = 2), t = 0); loop(2) => { #t += #m->find('k' + loop_count); "
          "if (loop_count == 1) { define map->find(k) => { 10 } } }; #t",
            "11" },
        { "local(m = map, t = 0); loop(2) => { #m->insert(pair('k' + loop_count, 1)); "
          "if (loop_count == 1) { define map->insert(x) => { 'mine' } } }; #m->size",
            "1" },
    };
    // Nothing learned on the first pass may be assumed on the next. Variables change kind inside
    // the loop: m turns from a map into an array, and t from a number into a text. Methods appear
    // there too: defining map->find after the first pass gives 1 + 10 = 11, and defining
    // map->insert leaves the size at 1. Replacements for pair, loop_count and the + of integers or
    // strings must also be used; with loop_count fixed at 9, the only key is k9 and the sum is 18.
    expect_same_both_ways(cases);
}

}

}
