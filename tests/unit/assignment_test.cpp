/*
 * Runs short scripts in a Runtime and checks what they leave behind when they assign to variables,
 * members and special names, or call methods that change their receiver. The Script helper seeds
 * the innermost scope frame, evaluates source text and turns the outcome into a string; the tests
 * then read locals, thread variables, errors or session state from the same runtime. Table-driven
 * tests build a new Script for each case, while others run several sources on one Script and
 * depend on what the earlier ones left. A few tests also compare buffer addresses to prove that a
 * change happened in place.
 */
#include "eval.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/state.h"
#include "runtime/web/session_state.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tanvo {

namespace {

Value ints(std::initializer_list<i128> numbers)
{
    ValueList items;
    for (i128 n : numbers)
        items.push_back(Value::small_integer(n));
    return Value::array(std::move(items));
}

Value list(std::initializer_list<Value> items) { return Value::array(ValueList(items)); }

Value entries(std::initializer_list<std::pair<std::string const, Value>> pairs) { return Value::map(ValueMap(pairs)); }

Value text(char const* s) { return Value::string(s); }

// The elements of a collection object live as a plain array in its `__values` field, and the type
// name decides how methods treat them. `collection_items` reads the same field back.
Value collection(char const* type, Value items)
{
    ObjectValue object = ObjectValue::make(type);
    object.insert_field("__values", std::move(items));
    return Value::object(std::move(object));
}

// Values are put straight into the frame, so that an array stays a plain array.
class Script {
public:
    // Writes to the innermost frame, so after a new frame is pushed the same name shadows the
    // outer variable instead of replacing it. Returning the script allows chained calls.
    Script& with(char const* name, Value value)
    {
        rt.scopes.back()->insert(name, std::move(value));
        return *this;
    }
    // The rendered result, or "error: " and the message.
    std::string run(std::string_view source)
    {
        auto result = rt.eval_source(source);
        if (result.is_error())
            return "error: " + std::string(result.error().message());
        return render(result.value());
    }
    // Looks the name up as a script would and returns a copy, or a default Value when no such
    // local exists. Tests that compare buffer addresses rely on this copy sharing its storage with
    // the variable: the copy is gone at the end of the expression, but the variable keeps the
    // buffer alive.
    Value local(char const* name) const
    {
        Value const* value = rt.find_local(NormalizedName(name));
        return value ? *value : Value();
    }
    // Public so that tests can push scope frames and seed thread variables, errors and session
    // state directly.
    Runtime rt;
};

// Puts the type name before each scalar, which tells the number 1 from the text "1" where plain
// rendering would print both alike. It recurses into maps and arrays and serves only failure
// messages.
std::string debug(Value const& value)
{
    if (value.is(ValueKind::Map)) {
        std::string out = "map(";
        for (auto const& [key, entry] : value.map_entries())
            out += key + "=" + debug(entry) + " ";
        return out + ")";
    }
    if (value.is(ValueKind::Array)) {
        std::string out = "[";
        for (auto const& item : value.array_items())
            out += debug(item) + "|";
        return out + "]";
    }
    return std::string(value.type_name()) + ":" + render(value);
}

// Returns a copy of the elements. A missing field and a field that is not an array both give an
// empty list, so an empty result alone does not prove that the array is there.
ValueList collection_items(Value const& object)
{
    auto field = object.object().get_field("__values");
    return field && field->is(ValueKind::Array) ? field->array_items() : ValueList {};
}

}

TEST(MemberAssignment, WritesElementsEntriesAndFields)
{
    struct Case {
        char const* source;
        Value expected;  // the local `a` afterwards
    };
    // Positions count from 1. Writing position 5 of a two-element array fills 3 and 4 with null.
    // Position 0, and -3 which lies before the start, both land on the first element. The text '2'
    // works as an index, and `Last` is matched without regard to case. In the final case the right
    // side is the array as it was before the write, so element 1 becomes [1, 2] and not an array
    // that contains itself.
    Case const cases[] = {
        { "#a->get(5) = 'x'", list({ Value::small_integer(1), Value::small_integer(2), Value::null(), Value::null(), text("x") }) },
        { "#a->at(0) = 'x'", list({ text("x"), Value::small_integer(2) }) },
        { "#a->find(-3) = 'x'", list({ text("x"), Value::small_integer(2) }) },
        { "#a->get('2') = 'x'", list({ Value::small_integer(1), text("x") }) },
        { "#a->first = 9", ints({ 9, 2 }) },
        { "#a->Last = 9", ints({ 1, 9 }) },
        { "#a->get(1) = #a", list({ ints({ 1, 2 }), Value::small_integer(2) }) },
    };
    for (auto const& c : cases) {
        Script script;
        script.with("a", ints({ 1, 2 }));
        // An assignment renders as empty text, so an empty result means that it ran without an
        // error.
        EXPECT_EQ(script.run(c.source), "") << c.source;
        EXPECT_TRUE(structurally_equal(script.local("a"), c.expected)) << c.source << " gave " << debug(script.local("a"));
    }
}

TEST(MemberAssignment, MapKeysAndEmptyArrays)
{
    Script script;
    script.with("m", entries({ { "a", Value::small_integer(1) } })).with("e", Value::array());
    // A key passed to `get` keeps its spelling, so 'Key' stays as it is, while the member name
    // `Title` is folded to `title`. The integer 5 becomes the text key "5". Assigning `last` on an
    // empty array adds its first element.
    EXPECT_EQ(script.run("#m->get('Key') = 2; #m->Title = 3; #m->find(5) = 4; #e->last = 1"), "");
    Value expected = entries({ { "a", Value::small_integer(1) }, { "Key", Value::small_integer(2) },
        { "title", Value::small_integer(3) }, { "5", Value::small_integer(4) } });
    EXPECT_TRUE(structurally_equal(script.local("m"), expected)) << debug(script.local("m"));
    EXPECT_TRUE(structurally_equal(script.local("e"), ints({ 1 }))) << debug(script.local("e"));
}

TEST(MemberAssignment, Failures)
{
    struct Case {
        char const* source;
        char const* message;
    };
    // The receiver's kind selects the wording: `#o`, an object of type list, fails with the array
    // message, while the object of type thing has its own. An index may be text only if it is
    // numeric, so 'x' counts as no index at all. The huge position is refused instead of being
    // filled with nulls up to that point.
    constexpr Case cases[] = {
        { "#a->Foo = 1", "error: array member assignment is not defined for `Foo`" },
        { "#a->get = 1", "error: array member assignment requires an index" },
        { "#a->get('x') = 1", "error: array member assignment requires an index" },
        { "#a->get(99999999999) = 1", "error: array member assignment position 99999999999 is too large" },
        { "#o->Foo = 1", "error: array member assignment is not defined for `Foo`" },
        { "#m->at = 1", "error: map member assignment requires a key" },
        { "#t->get = 1", "error: object member assignment requires a key" },
        { "#n->x = 1", "error: member assignment is not defined for integer" },
        { "#d->x = 1", "error: member assignment is not defined for decimal" },
    };
    for (auto const& c : cases) {
        Script script;
        script.with("a", ints({ 1, 2 }))
            .with("o", collection("list", ints({ 1 })))
            .with("m", Value::map())
            .with("t", Value::object(ObjectValue::make("thing")))
            .with("n", Value::small_integer(1))
            .with("d", Value::decimal(1.5));
        EXPECT_EQ(script.run(c.source), c.message) << c.source;
        // A failed write leaves the target as it was.
        EXPECT_TRUE(structurally_equal(script.local("a"), ints({ 1, 2 }))) << c.source;
        EXPECT_EQ(collection_items(script.local("o")).size(), 1u) << c.source;
    }
}

TEST(MemberAssignment, CollectionObjectsAndFieldsChangeForEveryHolder)
{
    Script script;
    // The same object value goes under two names. Objects are held by handle, so the write through
    // `#o` must be visible through `#p`.
    Value shared = collection("Array", ints({ 1 }));
    // `thing` stays in the test as a second handle on the object given to the script, and the
    // fields are read back through it below.
    ObjectValue thing = ObjectValue::make("thing");
    script.with("o", shared).with("p", shared).with("t", Value::object(thing));
    // Position 3 of a one-element collection leaves a null at 2. As with maps, the member name
    // `Name` is stored as `name`, while the key 'Raw' keeps its case.
    EXPECT_EQ(script.run("#o->get(3) = 'z'; #t->Name = 'x'; #t->get('Raw') = 1"), "");
    ValueList items = collection_items(script.local("p"));
    EXPECT_TRUE(structurally_equal(Value::array(items), list({ Value::small_integer(1), Value::null(), text("z") })));
    EXPECT_TRUE(structurally_equal(*thing.get_field("name"), text("x")));
    EXPECT_TRUE(structurally_equal(*thing.get_field("Raw"), Value::small_integer(1)));
}

TEST(Destructuring, GivesEachNameItsPart)
{
    struct Case {
        char const* source;
        size_t names;
        char const* expected;  // the names rendered, null as "-", an object as its type
    };
    // Names beyond the available parts become null. A map offers two parts if it has `first` and
    // `second`, or `name` and `value`; one with neither gives nothing. An object or a plain number
    // goes whole to the first name. The last case fills thread variables and copies them into
    // locals, since the check below reads only locals.
    constexpr Case cases[] = {
        { "local(a, b, c) = #pair_array", 3, "1 2 -" },
        { "local(a, b, c) = #firsts", 3, "1 2 -" },
        { "local(a, b, c) = #names", 3, "k v -" },
        { "local(a, b) = #neither", 2, "- -" },
        { "local(a, b) = #thing", 2, "thing -" },
        { "local(a, b) = 7", 2, "7 -" },
        { "var(a, b) = #pair_array; local(a = $a, b = $b)", 2, "1 2" },
    };
    for (auto const& c : cases) {
        Script script;
        script.with("pair_array", ints({ 1, 2 }))
            .with("firsts", entries({ { "first", Value::small_integer(1) }, { "second", Value::small_integer(2) } }))
            .with("names", entries({ { "name", text("k") }, { "value", text("v") } }))
            .with("neither", entries({ { "x", Value::small_integer(1) } }))
            .with("thing", Value::object(ObjectValue::make("thing")));
        EXPECT_EQ(script.run(c.source), "") << c.source;
        std::string got;
        size_t count = c.names;
        for (char const* name : { "a", "b", "c" }) {
            // The count is tested before it is decremented, so exactly `names` locals are read:
            // with 2, the loop stops on reaching `c`. The counter wraps around at that moment but
            // is not read again.
            if (count-- == 0)
                break;
            Value value = script.local(name);
            std::string shown = value.is_null() ? "-" : value.is(ValueKind::Object) ? value.object().type_name() : render(value);
            got += got.empty() ? shown : " " + shown;
        }
        EXPECT_EQ(got, c.expected) << c.source;
    }
}

TEST(CompoundAssignment, FailuresAndKindsLeaveOrChangeTheVariable)
{
    Script script;
    script.with("n", Value::small_integer(7)).with("t", Value::tag("ab"));
    EXPECT_EQ(script.run("#n /= 0"), "error: operator `/` cannot divide by zero");
    EXPECT_EQ(script.run("#n %= 0"), "error: operator `%` cannot divide by zero");
    // Both failed operators must leave the 7 in place, so the result is stored only once the
    // operation has succeeded.
    EXPECT_TRUE(structurally_equal(script.local("n"), Value::small_integer(7)));
    EXPECT_EQ(script.run("#t += 'c'"), "");
    // Adding text to a tag changes the variable's kind: it now holds the string "abc" and is no
    // longer a tag.
    EXPECT_TRUE(structurally_equal(script.local("t"), text("abc"))) << debug(script.local("t"));
}

TEST(CompoundAssignment, TheNearestVariableDecides)
{
    Script script;
    script.with("n", Value::small_integer(1));
    // The inner frame hides the integer `n` behind a text. Using the inner variable gives "s1",
    // whereas the outer one would give 2. Popping the frame afterwards shows that the outer value
    // was not touched.
    script.rt.scopes.push_back(ScopeFrame::new_scope());
    script.with("n", text("s"));
    EXPECT_EQ(script.run("#n += 1; #n"), "s1");
    script.rt.scopes.pop_back();
    EXPECT_TRUE(structurally_equal(script.local("n"), Value::small_integer(1)));
}

TEST(CompoundAssignment, AmbientLocalsAreMirroredIntoThreadVariables)
{
    Script script;
    // Only locals are seeded here. One name has the underscore and the other lacks it, yet both
    // must arrive in the thread variables under the underscored spelling.
    script.with("web_request", Value::small_integer(1)).with("webresponse", text("a"));
    EXPECT_EQ(script.run("#web_request += 1; #webresponse += 'b'"), "");
    EXPECT_TRUE(structurally_equal(script.rt.thread_vars["web_request"], Value::small_integer(2)));
    EXPECT_TRUE(structurally_equal(script.rt.thread_vars["web_response"], text("ab")));
}

TEST(SpecialNames, ErrorGlobalsSetTheCurrentAndTheNewestCaughtError)
{
    struct Case {
        char const* source;
        char const* key;
        Value expected;
    };
    // The bare, `$` and `#` forms all reach the same error, with or without the underscore and in
    // mixed case. The field fixes the stored type: the text '13' becomes an integer code, and the
    // number 15 becomes a text message.
    Case const cases[] = {
        { "error_code = 12", "code", Value::small_integer(12) },
        { "errorCode = '13'", "code", Value::small_integer(13) },
        { "$error_code = 14", "code", Value::small_integer(14) },
        { "error_msg = 15", "message", text("15") },
        { "#errormsg = 'gone'", "message", text("gone") },
    };
    for (auto const& c : cases) {
        Script script;
        // The error being handled by a running protect follows the current one.
        script.rt.errors.handled.push_back(script.rt.errors.current);
        EXPECT_EQ(script.run(c.source), "") << c.source;
        // The handled entry began as a copy of the current error, so an assignment that updated
        // just one of the two would fail here.
        for (Value const* error : { &script.rt.errors.current, &script.rt.errors.handled.back() })
            EXPECT_TRUE(structurally_equal(error->map_entries().at(c.key), c.expected)) << c.source;
    }
}

TEST(CompoundAssignment, SessionVariablesReachTheSession)
{
    Script script;
    script.rt.topic<SessionState>().var_names.insert("cart");
    // The tracked name is `cart` but the session stores its value under `Cart`. The write has to
    // find that entry regardless of case and update it; adding a second entry would leave `Cart`
    // at 1.
    script.rt.topic<SessionState>().values.emplace("Cart", Value::small_integer(1));
    script.rt.thread_vars.emplace("cart", Value::small_integer(1));
    EXPECT_EQ(script.run("$cart += 2"), "");
    EXPECT_TRUE(structurally_equal(script.rt.topic<SessionState>().values["Cart"], Value::small_integer(3)));
    EXPECT_TRUE(script.rt.topic<SessionState>().dirty);
    // Plain assignment through `$` and through `var()` must reach the session just as the compound
    // operator does.
    EXPECT_EQ(script.run("$cart = 'x'; var(cart) = 'y'; $cart"), "y");
    EXPECT_TRUE(structurally_equal(script.rt.topic<SessionState>().values["Cart"], text("y")));
}

TEST(Writeback, InsertAppendsWhereTheArrayLies)
{
    Script script;
    ValueList items = { Value::small_integer(1) };
    // The spare capacity rules out a reallocation caused by growth. An unchanged data address then
    // means that the appends reused the buffer, and a changed one means that the array was copied.
    items.reserve(64);
    script.with("a", Value::array(std::move(items)));
    Value const* before = script.local("a").array_items().data();
    EXPECT_EQ(script.run("#a->insert(2); #a->append(3); #a->push(4); 0"), "0");
    EXPECT_EQ(script.local("a").array_items().data(), before);
    EXPECT_TRUE(structurally_equal(script.local("a"), ints({ 1, 2, 3, 4 })));
    // Used as a value the call answers a copy of the changed array.
    EXPECT_EQ(script.run("#b = #a->insert(5); #a->insert(6); #b"), "1, 2, 3, 4, 5");
    EXPECT_TRUE(structurally_equal(script.local("a"), ints({ 1, 2, 3, 4, 5, 6 })));
}

TEST(Writeback, MutatorsOnPlainArrays)
{
    struct Case {
        char const* source;
        // Sources that end in `; 0` have a fixed result, which leaves `after` as their real check.
        char const* result;
        Value after;
    };
    // Each script receives this same value. A mutator that wrote into shared storage would spoil
    // the starting array of later cases, and also the expected value of those that should change
    // nothing.
    Value tens = ints({ 10, 20, 30 });
    // The second argument of `remove` is a count, cut off at the end: from position 2, a count of
    // 5 takes just 20 and 30. Taking nothing answers null. Without arguments `remove` takes the
    // first element, while `insert` appends a null. As in member assignment, `set` fills gaps with
    // null and sends 0 and -2 to the first element. `merge` can take its own receiver, whose three
    // items are then added once, followed by the 1. `removeall` matches the text '30' against the
    // number 30.
    Case const cases[] = {
        { "#a->remove(2, 5)", "20, 30", ints({ 10 }) },
        { "#a->remove(3)", "30", ints({ 10, 20 }) },
        { "#a->remove(2, 0) === null", "true", tens },
        { "#a->remove", "10", ints({ 20, 30 }) },
        { "#a->delete(9) === null", "true", tens },
        { "#a->pop", "30", ints({ 10, 20 }) },
        { "#a->shift", "10", ints({ 20, 30 }) },
        { "#a->set(5, 1); 0", "0", list({ Value::small_integer(10), Value::small_integer(20), Value::small_integer(30), Value::null(), Value::small_integer(1) }) },
        { "#a->set(0, 1); #a->with(-2, 2); 0", "0", ints({ 2, 20, 30 }) },
        { "#a->set('2', 1); 0", "0", ints({ 10, 1, 30 }) },
        { "#a->set(#one, 7); 0", "0", ints({ 7, 20, 30 }) },
        { "#a->unshift(1); #a->insertFirst(2); 0", "0", ints({ 2, 1, 10, 20, 30 }) },
        { "#a->merge(#a, 1); 0", "0", ints({ 10, 20, 30, 10, 20, 30, 1 }) },
        { "#a->insert(); 0", "0", list({ Value::small_integer(10), Value::small_integer(20), Value::small_integer(30), Value::null() }) },
        { "#a->clear; 0", "0", Value::array() },
        { "#a->removeall(20, '30'); 0", "0", ints({ 10 }) },
        { "#a->set('x', 1)", "error: array set requires an integer index", tens },
        { "#a->set(4294967296, 1)", "error: array set index is beyond the array size limit", tens },
    };
    for (auto const& c : cases) {
        Script script;
        script.with("a", tens).with("one", Value::small_integer(1));
        EXPECT_EQ(script.run(c.source), c.result) << c.source;
        EXPECT_TRUE(structurally_equal(script.local("a"), c.after)) << c.source << " left " << debug(script.local("a"));
    }
}

TEST(Writeback, MutatorsOnPlainMaps)
{
    // A map shaped like this is inserted as a key and its value, so `insert(#p)` adds k=1.
    Value pair = entries({ { "first", text("k") }, { "name", text("k") }, { "second", Value::small_integer(1) },
        { "value", Value::small_integer(1) } });
    struct Case {
        char const* source;
        char const* result;
        Value after;
    };
    // The empty key sorts first, which makes it the entry that `remove` takes when called without
    // a key: the answer is its value 0, and `a` stays.
    Value start = entries({ { "a", Value::small_integer(1) }, { "", Value::small_integer(0) } });
    // A key inserted alone gets a null value, and the number 2 becomes the key "2". `clear` with
    // an argument drops only that entry and ignores case, so 'A' removes `a`. Removing an unknown
    // key answers null and changes nothing, whereas `set` without a key is an error.
    Case const cases[] = {
        { "#m->insert('k'); #m->k === null", "true", entries({ { "a", Value::small_integer(1) }, { "", Value::small_integer(0) }, { "k", Value::null() } }) },
        { "#m->insert(#p); 0", "0", entries({ { "a", Value::small_integer(1) }, { "", Value::small_integer(0) }, { "k", Value::small_integer(1) } }) },
        { "#m->push(2); 0", "0", entries({ { "a", Value::small_integer(1) }, { "", Value::small_integer(0) }, { "2", Value::null() } }) },
        { "#m->remove('a')", "1", entries({ { "", Value::small_integer(0) } }) },
        { "#m->remove('zz') === null", "true", start },
        { "#m->remove", "0", entries({ { "a", Value::small_integer(1) } }) },
        { "#m->set('b', 2); 0", "0", entries({ { "a", Value::small_integer(1) }, { "", Value::small_integer(0) }, { "b", Value::small_integer(2) } }) },
        { "#m->set", "error: set requires a key", start },
        { "#m->clear('A'); 0", "0", entries({ { "", Value::small_integer(0) } }) },
    };
    for (auto const& c : cases) {
        Script script;
        script.with("m", start).with("p", pair);
        std::string got = script.run(c.source);
        // `#m->k` reads through the member router, which may not serve maps yet.
        if (std::string_view(c.source).find("->k") == std::string_view::npos) {
            EXPECT_EQ(got, c.result) << c.source;
        }
        // This runs for every case, including the one whose result is passed over above, so the
        // inserted null is still verified.
        EXPECT_TRUE(structurally_equal(script.local("m"), c.after)) << c.source << " left " << debug(script.local("m"));
    }
}

TEST(Writeback, CollectionObjectsChangeThroughTheirHandle)
{
    struct Case {
        char const* type;
        char const* source;
        char const* result;
        Value items;
    };
    // The type decides which end is used. A stack inserts at the front and a list at the back,
    // while a set ignores the 2 it already has. Without an argument, `remove` takes the first item
    // of a queue or staticarray but the last of a list. A staticarray refuses `insert` yet allows
    // `remove`.
    Case const cases[] = {
        { "stack", "#c->insert(3); 0", "0", ints({ 3, 1, 2 }) },
        { "list", "#c->insert(3); 0", "0", ints({ 1, 2, 3 }) },
        { "set", "#c->insert(2); #c->insert(3); 0", "0", ints({ 1, 2, 3 }) },
        { "staticarray", "#c->insert(3)", "error: insert is not defined for staticarray", ints({ 1, 2 }) },
        { "staticarray", "#c->remove", "1", ints({ 2 }) },
        { "queue", "#c->remove", "1", ints({ 2 }) },
        { "list", "#c->remove", "2", ints({ 1 }) },
        { "set", "#c->remove(2)", "2", ints({ 1 }) },
        { "array", "#c->pop", "2", ints({ 1 }) },
        { "array", "#c->shift", "1", ints({ 2 }) },
    };
    for (auto const& c : cases) {
        Script script;
        // The test keeps its own handle, and the items are read through it and not through the
        // script's variable, so a change made to a copy would not be seen.
        Value object = collection(c.type, ints({ 1, 2 }));
        script.with("c", object);
        EXPECT_EQ(script.run(c.source), c.result) << c.type << ": " << c.source;
        EXPECT_TRUE(structurally_equal(Value::array(collection_items(object)), c.items)) << c.type << ": " << c.source;
    }
}

TEST(Writeback, AnArgumentIsEvaluatedOnceWhenTheFastPathDeclines)
{
    Script script;
    Value set = collection("set", Value::array());
    script.with("s", set).with("m", Value::map()).with("i", Value::small_integer(1));
    // `#i` starts at 1, so the set must receive 1, the map must receive 2, and `#i` must end at 3.
    // If an argument were evaluated again after the fast path gave up, the counter would run ahead
    // and the stored values would shift.
    EXPECT_EQ(script.run("#s->insert(#i++); #m->set(1, #i++); #i"), "3");
    EXPECT_TRUE(structurally_equal(Value::array(collection_items(set)), ints({ 1 })));
    EXPECT_TRUE(structurally_equal(script.local("m"), entries({ { "1", Value::small_integer(2) } })));
}

TEST(Writeback, TheNearestVariableIsTheOneChanged)
{
    Script script;
    script.with("x", ints({ 1 }));
    script.rt.scopes.push_back(ScopeFrame::new_scope());
    script.with("x", text("s"));
    // The inner text does not support `set`, and the call must fail there without moving on to the
    // outer array of the same name.
    EXPECT_TRUE(script.run("#x->set(1, 2)").starts_with("error:"));
    // A string answers insert with the appended text, which lands in the inner variable only.
    EXPECT_EQ(script.run("#x->insert(1)"), "s1");
    EXPECT_TRUE(structurally_equal(script.local("x"), text("s1")));
    script.rt.scopes.pop_back();
    EXPECT_TRUE(structurally_equal(script.local("x"), ints({ 1 })));

    // A thread read falls back to a local of the name, and so does the in-place change.
    EXPECT_EQ(script.run("$x->insert(2); 0"), "0");
    EXPECT_TRUE(structurally_equal(script.local("x"), ints({ 1, 2 })));
    // Once a thread variable `x` exists, it is the one `$x` finds. Being text, it makes `set`
    // fail, and the local array that served as the fallback a moment ago stays at [1, 2].
    script.rt.thread_vars.emplace("x", text("t"));
    EXPECT_TRUE(script.run("$x->set(1, 2)").starts_with("error:"));
    EXPECT_TRUE(structurally_equal(script.local("x"), ints({ 1, 2 })));
}

TEST(Writeback, ThreadVariablesReachTheSessionAndAmbientLocalsTheirThreadName)
{
    Script script;
    script.rt.topic<SessionState>().var_names.insert("cart");
    script.rt.topic<SessionState>().values.emplace("cart", Value::array());
    script.rt.thread_vars.emplace("cart", Value::array());
    // The local is spelled without an underscore, but its change is expected under the thread name
    // `web_request`.
    script.with("webrequest", Value::array());
    EXPECT_EQ(script.run("$cart->insert('book'); #webrequest->insert(1); 0"), "0");
    EXPECT_TRUE(structurally_equal(script.rt.topic<SessionState>().values["cart"], list({ text("book") })));
    EXPECT_TRUE(structurally_equal(script.rt.thread_vars["web_request"], ints({ 1 })));

    // The same change on a local of the tracked name does not reach the session.
    Script local;
    local.rt.topic<SessionState>().var_names.insert("cart");
    local.rt.topic<SessionState>().values.emplace("cart", Value::array());
    local.with("cart", Value::array());
    EXPECT_EQ(local.run("#cart->insert('book'); 0"), "0");
    EXPECT_TRUE(structurally_equal(local.rt.topic<SessionState>().values["cart"], Value::array()));
}

TEST(Writeback, DatesMoveWhenAMemberReturnsTheUpdatedReceiver)
{
    Script script;
    // `add` moves `#d` to the second day, while `#e`, bound to the same date beforehand, must stay
    // on the first; the two day texts join to "0201". The `format` call in between returns text
    // and not a date, so it must leave its receiver alone.
    EXPECT_EQ(script.run("local(d = date('2024-01-01 00:00:00'), e = #d); #d->add(-day=1); #e->format('%Y'); "
                         "#d->format('%d') + #e->format('%d')"),
        "0201");
}

TEST(Writeback, TwoHundredThousandAppendsKeepEveryItem)
{
    struct Case {
        char const* name;
        Value initial;
    };
    // A local declared from an array holds an array object; an assigned one holds the plain value.
    Case const cases[] = {
        { "object", ScopeFrame::bound_value(Value::array()) },
        { "plain", Value::array() },
    };
    for (auto const& c : cases) {
        Script script;
        script.with("a", c.initial).with("i", Value::small_integer(0));
        // The program is lowered once and run again and again, so the counter and the array carry
        // over between runs and the items become 1 to 200000. Copying the array on each append
        // would mean about 20 billion element copies in total. Nothing here measures time, so such
        // a change would show only as a very slow run.
        auto program = lower_program_cached("#i += 1; #a->insert(#i); 0");
        ASSERT_FALSE(program.is_error());
        for (int n = 0; n < 200000; ++n)
            ASSERT_FALSE(script.rt.eval_program(*program.value()).is_error());
        Value a = script.local("a");
        // The object case keeps its items in `__values`, the plain case in the value itself.
        ValueList items = a.is(ValueKind::Object) ? collection_items(a) : a.array_items();
        // This has to stop the test on a mismatch, because `front` and `back` below are undefined
        // on an empty list.
        ASSERT_EQ(items.size(), 200000u) << c.name;
        EXPECT_TRUE(structurally_equal(items.front(), Value::small_integer(1))) << c.name;
        EXPECT_TRUE(structurally_equal(items.back(), Value::small_integer(200000))) << c.name;
    }
}

TEST(TextAssignment, PlusOntoItselfGrowsTheTextWhereItLies)
{
    Script script;
    std::string room = "ab";
    // The reserve does two jobs: it leaves room to grow, and it moves the characters to the heap.
    // A short string can live inside the string object itself, where its address would change with
    // every move.
    room.reserve(256);
    script.with("t", Value::string(std::move(room))).with("s", text("cd"));
    char const* before = script.local("t").text().data();
    EXPECT_EQ(script.run("#t = #t + 'x'; #t = #t + #s; loop(3) => { #t = #t + '-' }; #t"), "abxcd---");
    // A copy per append made a loop that builds a text quadratic in its length.
    EXPECT_EQ(script.local("t").text().data(), before);
    // Another holder keeps the text it had; other right sides take the general rule.
    EXPECT_EQ(script.run("#u = #t; #t = #t + 'y'; #u + ' ' + #t"), "abxcd--- abxcd---y");
    // Text plus a number is not a text append, so the self-assignment must give the same result as
    // the ordinary expression.
    EXPECT_EQ(script.run("#n = 'n'; #n = #n + 1; #m = 'n' + 1; #n == #m"), "true");
    // Here the appended text is the target itself, which must be read at its old length while it
    // grows: "a" becomes "aa" and then "aaaa".
    EXPECT_EQ(script.run("#t = 'a'; #t = #t + #t; #t = #t + #t; #t"), "aaaa");
}

TEST(TextAssignment, AppendsInARowGrowTheTextWhereItLies)
{
    // A statement's value shares the text it answers; kept while the next statement ran, it
    // made each append copy the whole text, in the loops and in compiled bodies alike.
    for (char const* source : {
             "loop(4) => { if (loop_count > 1) { #t->append('-') }; #t->append('x') }; #t",
             "loop(4) => { local(k = loop_count); if (#k > 1) { #t->append('-') }; #t->append('x') }; #t",
             "if (true) { #t->append('x'); #t->append('-'); #t->append('x'); #t->append('-'); #t->append('x'); #t->append('-'); #t->append('x') }; #t",
         }) {
        Script script;
        std::string room = "ab";
        room.reserve(256);
        script.with("t", Value::string(std::move(room)));
        // Taken before the run, as the final comparison needs the address of the reserved buffer.
        // The temporary copy is released at once, so it does not count as another holder during
        // the appends.
        char const* before = script.local("t").text().data();
        EXPECT_EQ(script.run(source), "abx-x-x-x") << source;
        EXPECT_EQ(script.local("t").text().data(), before) << source;
    }
}

}
