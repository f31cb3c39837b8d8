#include "eval.h"
#include "runtime/state.h"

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

Value collection(char const* type, Value items)
{
    ObjectValue object = ObjectValue::make(type);
    object.insert_field("__values", std::move(items));
    return Value::object(std::move(object));
}

// Values are put straight into the frame, so that an array stays a plain array.
class Script {
public:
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
    Value local(char const* name) const
    {
        Value const* value = rt.find_local(NormalizedName(name));
        return value ? *value : Value();
    }
    Runtime rt;
};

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
        EXPECT_EQ(script.run(c.source), "") << c.source;
        EXPECT_TRUE(structurally_equal(script.local("a"), c.expected)) << c.source << " gave " << debug(script.local("a"));
    }
}

TEST(MemberAssignment, MapKeysAndEmptyArrays)
{
    Script script;
    script.with("m", entries({ { "a", Value::small_integer(1) } })).with("e", Value::array());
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
    Value shared = collection("Array", ints({ 1 }));
    ObjectValue thing = ObjectValue::make("thing");
    script.with("o", shared).with("p", shared).with("t", Value::object(thing));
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
    EXPECT_TRUE(structurally_equal(script.local("n"), Value::small_integer(7)));
    EXPECT_EQ(script.run("#t += 'c'"), "");
    EXPECT_TRUE(structurally_equal(script.local("t"), text("abc"))) << debug(script.local("t"));
}

TEST(CompoundAssignment, TheNearestVariableDecides)
{
    Script script;
    script.with("n", Value::small_integer(1));
    script.rt.scopes.push_back(ScopeFrame::new_scope());
    script.with("n", text("s"));
    EXPECT_EQ(script.run("#n += 1; #n"), "s1");
    script.rt.scopes.pop_back();
    EXPECT_TRUE(structurally_equal(script.local("n"), Value::small_integer(1)));
}

TEST(CompoundAssignment, AmbientLocalsAreMirroredIntoThreadVariables)
{
    Script script;
    script.with("web_request", Value::small_integer(1)).with("webresponse", text("a"));
    EXPECT_EQ(script.run("#web_request += 1; #webresponse += 'b'"), "");
    EXPECT_TRUE(structurally_equal(script.rt.thread_vars["web_request"], Value::small_integer(2)));
    EXPECT_TRUE(structurally_equal(script.rt.thread_vars["web_response"], text("ab")));
}

TEST(CompoundAssignment, SessionVariablesReachTheSession)
{
    Script script;
    script.rt.session_var_names.insert("cart");
    script.rt.session_values.emplace("Cart", Value::small_integer(1));
    script.rt.thread_vars.emplace("cart", Value::small_integer(1));
    EXPECT_EQ(script.run("$cart += 2"), "");
    EXPECT_TRUE(structurally_equal(script.rt.session_values["Cart"], Value::small_integer(3)));
    EXPECT_TRUE(script.rt.session_dirty);
}

}
