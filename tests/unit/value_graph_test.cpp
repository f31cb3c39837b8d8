/*
 * Checks that values survive the trip through serialize, which writes a graph of plain maps and
 * arrays, and deserialize, which rebuilds them. The small builders at the top make graphs by hand,
 * so that reading can be tested apart from writing, including on malformed input. Comparisons go
 * through `dump`, which turns a value into text; the identity of objects is checked separately
 * with same_object. In a graph, objects stand in a table and are referred to by id, which is what
 * lets shared and cyclic objects come back. Tests that build cycles clear the fields at the end.
 */
#include "runtime/objects/value_graph.h"
#include "value.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tanvo {

namespace {

using value_graph::deserialize;
using value_graph::MAX_DEPTH;
using value_graph::serialize;

// Makes a String, not a Tag or Bytes. The difference matters below, where a Tag with the right
// text is refused.
Value S(std::string_view text) { return Value::string(text); }
Value I(i128 n) { return Value::small_integer(n); }
Value A(ValueList items) { return Value::array(std::move(items)); }
Value M(std::initializer_list<std::pair<std::string const, Value>> entries) { return Value::map(ValueMap(entries)); }

// The outer map of a graph: marker, version, root node and object table. The root is not wrapped
// or checked, so a test can pass a broken one.
Value graph_of(Value root, ValueList objects = {})
{
    return M({ { "__tanvo_serialized", S("value_graph") }, { "version", I(1) }, { "root", std::move(root) },
        { "objects", A(std::move(objects)) } });
}

// Takes the map by value and returns the edited copy; the tables reuse one `good` graph many
// times, so the edit must not reach the original. Passing `{}` gives an empty optional and removes
// the key, which is not the same as storing a void value.
Value with(Value map, std::string const& key, std::optional<Value> value)
{
    auto& entries = map.map_entries_mut();
    if (value)
        entries.insert_or_assign(key, std::move(*value));
    else
        entries.erase(key);
    return map;
}

Value node(std::string_view kind, std::initializer_list<std::pair<std::string const, Value>> rest = {})
{
    ValueMap entries(rest);
    entries.emplace("kind", S(kind));
    return Value::map(std::move(entries));
}

// A complete, valid entry for the object table. The malformed cases break one key of it at a time
// through `with`.
Value entry(i128 id, Value fields = M({}))
{
    return M({ { "id", I(id) }, { "type", S("thing") }, { "traits", A({}) }, { "parents", A({}) },
        { "fields", std::move(fields) } });
}

Value ref(i128 id) { return node("object_ref", { { "id", I(id) } }); }

// Goes through BigInt because std::to_string has no overload for 128-bit integers.
std::string big_digits(i128 n) { return BigInt::from_i128(n).to_string(); }

// A structural picture of a value, so that a failed comparison shows where the two differ.
std::string dump(Value const& v)
{
    switch (v.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case ValueKind::SmallInteger: return "i" + big_digits(v.small_integer());
    case ValueKind::Integer: return "I" + v.big_integer().to_string();
    case ValueKind::Decimal: return fmt::format("d{}", v.decimal());
    case ValueKind::Date: {
        auto const& d = v.date();
        return fmt::format("date({}, zone {} {} {}, format {})", d.timestamp, int(d.timezone.kind), d.timezone.seconds,
            d.timezone.label.value_or("-"), d.format.value_or("-"));
    }
    case ValueKind::Duration: {
        auto const& d = v.duration();
        auto const& p = d.parts;
        // Start and end are shown just as present or absent, so two durations with different start
        // dates print alike.
        return fmt::format("duration({}; {} {} {} {} {} {} {}; {} {})", d.seconds.to_string(), p.years, p.months,
            p.weeks, p.days, p.hours, p.minutes, p.seconds, d.start.has_value(), d.end.has_value());
    }
    case ValueKind::String: return "s'" + v.text() + "'";
    case ValueKind::Bytes: {
        std::string out = "b";
        // The loop variable is unsigned so that a byte such as 0xff prints as ff. As a signed char
        // it would be a negative number.
        for (unsigned char c : v.text())
            out += fmt::format("{:02x}", c);
        return out;
    }
    case ValueKind::Tag: return "t'" + v.text() + "'";
    case ValueKind::Array: {
        std::string out = "[";
        for (auto const& item : v.array_items())
            out += dump(item) + ",";
        return out + "]";
    }
    case ValueKind::Map: {
        std::string out = "{";
        for (auto const& [key, item] : v.map_entries())
            out += key + ":" + dump(item) + ",";
        return out + "}";
    }
    // Prints the type name and leaves out the fields. A cyclic object therefore cannot send `dump`
    // round forever, and tests must compare fields themselves.
    case ValueKind::Object: return "object " + v.object().type_name();
    default: return std::string(kind_name(v.kind()));
    }
}

// Besides returning the message, this checks that the error carries no code, type, position or
// start, so the error tables cover that too. A success becomes a text that matches no expected
// message and shows the value.
std::string error_of(Result<Value> result)
{
    if (!result.is_error())
        return "no error, got " + dump(result.value());
    auto error = result.release_error();
    EXPECT_FALSE(error.code().has_value());
    EXPECT_FALSE(error.error_type().has_value());
    EXPECT_FALSE(error.has_position());
    EXPECT_FALSE(error.start().has_value());
    return std::string(error.message());
}

// A failure in either direction comes back as a String holding the reason, so the caller's
// comparison fails with a readable text. A caller that expects another kind can test for String to
// detect failure.
Value round_trip(Value const& value)
{
    auto written = serialize(value);
    if (written.is_error())
        return S("serialize failed: " + std::string(written.error().message()));
    auto read = deserialize(written.value());
    if (read.is_error())
        return S("deserialize failed: " + std::string(read.error().message()));
    return read.release_value();
}

DateValue date_in(DateTimeZone zone, std::optional<std::string> format = {})
{
    return DateValue { 1700000000, std::move(zone), std::move(format) };
}

}

TEST(ValueGraph, WritesAnIntegerAsText)
{
    auto graph = MUST(serialize(I(5)));
    auto expected = graph_of(node("integer", { { "value", S("5") } }));
    EXPECT_EQ(dump(graph), dump(expected));
}

TEST(ValueGraph, RoundTripsEveryStorableKind)
{
    // The largest i128 times 1000 does not fit the small kind, so this value has to travel as a
    // big integer.
    BigInt huge = BigInt::from_i128(std::numeric_limits<i128>::max()) * BigInt::from_i128(1000);
    // The parts are all different, so two swapped fields would show, and -7 checks that a sign
    // survives.
    DurationValue duration { BigInt(-90061), DurationParts { 1, 2, 3, 4, 5, 6, -7 }, date_in(DateTimeZone::utc()),
        date_in(DateTimeZone::utc()) };
    DurationValue duration_back = duration;
    // Start and end are not stored in the graph, so the expected duration lacks them while seconds
    // and parts stay.
    duration_back.start.reset();
    duration_back.end.reset();
    struct Case {
        Case(Value v, std::optional<Value> e = {}) : value(std::move(v)), expected(std::move(e)) {}
        Value value;
        std::optional<Value> expected;  // when it differs from the value
    };
    // Three cases lose something by design of the format: an offset of 0 with a label returns as
    // plain UTC, a date loses its display format, and the duration its start and end. The byte
    // string is built with an explicit length of 4, because it begins with a zero byte that would
    // otherwise end it. Negative zero is there because `dump` shows its sign.
    Case const cases[] = {
        { Value::null() },
        { Value::boolean(true) },
        { Value::boolean(false) },
        { I(0) },
        { I(-42) },
        { I(std::numeric_limits<i128>::min()) },
        { I(std::numeric_limits<i128>::max()) },
        { Value::integer(huge) },
        { Value::integer(-huge) },
        { Value::decimal(2.5) },
        { Value::decimal(-0.0) },
        { Value::decimal(1e300) },
        { Value::date(date_in(DateTimeZone::utc())) },
        { Value::date(date_in(DateTimeZone::local())) },
        { Value::date(date_in(DateTimeZone::offset(-3600, "CET"))) },
        { Value::date(date_in(DateTimeZone::offset(19800))) },
        { Value::date(date_in(DateTimeZone::offset(0, "zero"))), Value::date(date_in(DateTimeZone::utc())) },
        { Value::date(date_in(DateTimeZone::utc(), "%Y")), Value::date(date_in(DateTimeZone::utc())) },
        { Value::duration(duration), Value::duration(duration_back) },
        { S("") },
        { S("h\xC3\xA9llo") },
        { Value::bytes(std::string("\x00\x7f\x80\xff", 4)) },
        { Value::bytes("") },
        { Value::tag("div") },
        { A({}) },
        { A({ I(1), S("two"), A({ Value::null() }) }) },
        { M({}) },
        { M({ { "b", I(2) }, { "a", M({ { "", Value::tag("x") } }) } }) },
    };
    for (auto const& c : cases) {
        Value back = round_trip(c.value);
        EXPECT_EQ(dump(back), dump(c.expected.value_or(c.value))) << dump(c.value);
    }
}

TEST(ValueGraph, IntegersComeBackInTheKindTheirSizeCallsFor)
{
    auto read = [](std::string_view digits) {
        return MUST(deserialize(graph_of(node("integer", { { "value", S(digits) } }))));
    };
    // The four numbers are 2^127 - 1, 2^127, -2^127 and -2^127 - 1, on either side of both ends of
    // the i128 range. The text does not say which kind was written, so the reader must choose by
    // size.
    EXPECT_TRUE(read("170141183460469231731687303715884105727").is(ValueKind::SmallInteger));
    EXPECT_TRUE(read("170141183460469231731687303715884105728").is(ValueKind::Integer));
    EXPECT_TRUE(read("-170141183460469231731687303715884105728").is(ValueKind::SmallInteger));
    EXPECT_TRUE(read("-170141183460469231731687303715884105729").is(ValueKind::Integer));
    // Underscores are skipped after a digit, even at the end. A leading one is an error, as the
    // table of malformations shows.
    EXPECT_EQ(dump(read("1_000_")), "i1000");
    EXPECT_EQ(dump(read("+7")), "i7");
    EXPECT_EQ(dump(read("-0")), "i0");
}

TEST(ValueGraph, WrittenMapHoldsOnlyPlainData)
{
    // The three values have no plain form of their own: a date with an offset inside an object,
    // raw bytes, and an integer of about 2^129.
    auto object = ObjectValue::make("thing");
    object.insert_field("when", Value::date(date_in(DateTimeZone::offset(3600))));
    BigInt huge = BigInt::from_i128(std::numeric_limits<i128>::max()) * BigInt(4);
    Value value = A({ Value::object(object), Value::bytes("ab"), Value::integer(huge) });
    auto graph = MUST(serialize(value));
    // Nothing but maps, arrays, texts, booleans, finite decimals and 64-bit integers.
    std::vector<Value> pending { graph };
    while (!pending.empty()) {
        // The value is taken out into a local before its children are pushed. Pushing may
        // reallocate `pending`, so iterating over a value still inside it would leave dangling
        // references.
        Value v = std::move(pending.back());
        pending.pop_back();
        switch (v.kind()) {
        case ValueKind::Array:
            for (auto const& item : v.array_items())
                pending.push_back(item);
            break;
        case ValueKind::Map:
            for (auto const& [key, item] : v.map_entries())
                pending.push_back(item);
            break;
        // SmallInteger can hold 128 bits, so its kind alone proves nothing; the range has to be
        // checked as well.
        case ValueKind::SmallInteger:
            EXPECT_LE(v.small_integer(), std::numeric_limits<int64_t>::max());
            EXPECT_GE(v.small_integer(), std::numeric_limits<int64_t>::min());
            break;
        case ValueKind::String:
        case ValueKind::Bool: break;
        case ValueKind::Decimal: EXPECT_TRUE(std::isfinite(v.decimal())); break;
        // An object, date, bytes or big integer that reached the graph unconverted ends here.
        default: ADD_FAILURE() << "unexpected " << dump(v);
        }
    }
}

TEST(ValueGraph, TwoReferencesToOneObjectComeBackAsOneObject)
{
    // ObjectValue is a handle, so the array below holds three references to one object, one of
    // them inside a map.
    auto shared = ObjectValue::make("Point", { "comparable" }, { "shape", "base" });
    shared.insert_field("x", I(3));
    Value value = A({ Value::object(shared), Value::object(shared), M({ { "again", Value::object(shared) } }) });

    auto graph = MUST(serialize(value));
    auto const& objects = graph.map_entries().at("objects").array_items();
    // An ASSERT, since the next lines index into the list. One entry for three references shows
    // that the object was written once.
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(dump(objects[0]),
        dump(M({ { "id", I(0) }, { "type", S("Point") }, { "traits", A({ S("comparable") }) },
            { "parents", A({ S("shape"), S("base") }) },
            { "fields", M({ { "x", node("integer", { { "value", S("3") } }) } }) } })));
    auto const& items = graph.map_entries().at("root").map_entries().at("items").array_items();
    EXPECT_EQ(dump(items[0]), dump(ref(0)));
    EXPECT_EQ(dump(items[1]), dump(ref(0)));

    Value back = MUST(deserialize(graph));
    auto const& list = back.array_items();
    ASSERT_EQ(list.size(), 3u);
    ObjectValue first = list[0].object();
    EXPECT_TRUE(first.same_object(list[1].object()));
    EXPECT_TRUE(first.same_object(list[2].map_entries().at("again").object()));
    // The rebuilt object is shared among the three places but is a new one, separate from the
    // original.
    EXPECT_FALSE(first.same_object(shared));
    EXPECT_EQ(first.type_name(), "Point");
    EXPECT_EQ(first.traits(), std::vector<std::string> { "comparable" });
    EXPECT_EQ(first.parents(), (std::vector<std::string> { "shape", "base" }));
    EXPECT_EQ(dump(*first.get_field("x")), "i3");
}

TEST(ValueGraph, CyclesAreRebuilt)
{
    auto self = ObjectValue::make("node");
    // The object now holds itself. Writing ends because the object has its id before its fields
    // are walked, so the inner reference becomes ref(0).
    self.insert_field("me", Value::object(self));
    auto graph = MUST(serialize(Value::object(self)));
    auto const& objects = graph.map_entries().at("objects").array_items();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(dump(objects[0].map_entries().at("fields")), dump(M({ { "me", ref(0) } })));

    ObjectValue back = MUST(deserialize(graph)).object();
    EXPECT_TRUE(back.get_field("me")->object().same_object(back));

    // Two objects that refer to each other.
    auto a = ObjectValue::make("a");
    auto b = ObjectValue::make("b");
    a.insert_field("peer", Value::object(b));
    b.insert_field("peer", Value::object(a));
    // Writing starts at a with id 0 and reaches b with id 1, whose peer is already numbered. As b
    // is complete first, it is listed first and refers to id 0 further down the table, so the
    // reader must cope with references to later entries.
    ObjectValue a2 = MUST(deserialize(MUST(serialize(Value::object(a))))).object();
    ObjectValue b2 = a2.get_field("peer")->object();
    EXPECT_EQ(b2.type_name(), "b");
    EXPECT_TRUE(b2.get_field("peer")->object().same_object(a2));

    // Cuts the cycles, both the ones built here and the ones read back, so that the objects no
    // longer hold each other. The list copies handles, and clearing through a copy reaches the
    // shared object.
    for (auto const& o : { self, back, a, b, a2, b2 })
        o.clear_fields();
}

TEST(ValueGraph, ObjectsAreNumberedWhenFirstReachedAndListedWhenComplete)
{
    auto a = ObjectValue::make("A");
    auto b = ObjectValue::make("B");
    auto c = ObjectValue::make("C");
    a.insert_field("child", Value::object(b));
    b.insert_field("child", Value::object(c));
    // C is reachable by two paths, through A and B and directly as the second item, so its id
    // shows which visit numbered it.
    Value value = A({ Value::object(a), Value::object(c) });
    auto graph = MUST(serialize(value));
    std::string order;
    for (auto const& e : graph.map_entries().at("objects").array_items())
        order += fmt::format("{}={} ", e.map_entries().at("type").text(), dump(e.map_entries().at("id")));
    // Going down gives A 0, B 1 and C 2; coming back up completes C, B and A in that order. An id
    // is therefore not an index into the table, and a reader has to look entries up by id. The
    // second item finds C already numbered and becomes ref(2).
    EXPECT_EQ(order, "C=i2 B=i1 A=i0 ");
    auto const& items = graph.map_entries().at("root").map_entries().at("items").array_items();
    EXPECT_EQ(dump(items[1]), dump(ref(2)));
}

TEST(ValueGraph, WritingRefusesValuesWithoutANode)
{
    struct Case {
        Value value;
        std::string_view message;
    };
    // One value that cannot be written fails the whole call, at whatever level it sits, and the
    // message names its kind but not its place. NaN and infinity are refused although decimals in
    // general are allowed.
    Case const cases[] = {
        { Value(), "object_serialize is not defined for void" },
        { M({ { "k", Value::capture(1) } }), "object_serialize is not defined for capture" },
        { A({ I(1), Value::continuation(2) }), "object_serialize is not defined for continuation" },
        { Value::regexp(3), "object_serialize is not defined for regexp" },
        { Value::each_handler(4), "object_serialize is not defined for eacher_handler" },
        { Value::decimal(std::nan("")), "object_serialize cannot serialize non-finite decimal" },
        { A({ Value::decimal(-INFINITY) }), "object_serialize cannot serialize non-finite decimal" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_of(serialize(c.value)), c.message) << dump(c.value);

    // The fields of objects are walked apart from the root, so the refusal must also come through
    // from there.
    auto object = ObjectValue::make("holder");
    object.insert_field("block", Value::capture(9));
    EXPECT_EQ(error_of(serialize(A({ Value::object(object) }))), "object_serialize is not defined for capture");
}

TEST(ValueGraph, EveryMalformationHasItsMessage)
{
    Value const good = graph_of(ref(0), { entry(0) });
    // The cases below change one thing in this graph. If it could not be read itself, their errors
    // would prove nothing about the change.
    ASSERT_FALSE(deserialize(good).is_error());
    auto root = [](Value node) { return graph_of(std::move(node)); };
    // The root is a valid null node, so an error can come from the entry alone.
    auto first_entry = [](Value e) { return graph_of(Value::null() , { std::move(e) }); };
    // A correct inner node, used in a map next to a bad one, so that the error must come from the
    // second entry.
    auto node_map = node("map", { { "entries", M({}) } });

    struct Case {
        Value graph;
        std::string_view message;
    };
    // The rows follow the order of the checks: marker, version, object table, entries, their
    // fields, then the root. A graph with two faults reports the earlier one, as the two commented
    // rows show, so moving a check changes messages. Texts must be Strings of the exact case. Ids
    // may not be negative, bytes run from 0 to 255, and an integer must be text, so I(5) is
    // refused. The date 9223372036854775808 is 2^63, one past the largest 64-bit value.
    Case const cases[] = {
        { S("x"), "object_deserialize requires a serialized map" },
        { A({}), "object_deserialize requires a serialized map" },
        { with(good, "__tanvo_serialized", {}), "object_deserialize requires a Tanvo value graph" },
        { with(good, "__tanvo_serialized", S("Value_graph")), "object_deserialize requires a Tanvo value graph" },
        { with(good, "__tanvo_serialized", Value::tag("value_graph")),
            "object_deserialize requires a Tanvo value graph" },
        { with(good, "version", {}), "object_deserialize unsupported value graph version" },
        { with(good, "version", I(2)), "object_deserialize unsupported value graph version" },
        { with(good, "version", S("one")), "object_deserialize unsupported value graph version" },
        { with(good, "objects", {}), "object_deserialize requires an objects table" },
        { with(good, "objects", M({})), "object_deserialize requires an objects table" },
        { first_entry(I(0)), "object_deserialize object entry must be a map" },
        { first_entry(with(entry(0), "id", {})), "object_deserialize object entry missing id" },
        { first_entry(with(entry(0), "id", I(-1))), "object_deserialize object entry missing id" },
        { first_entry(with(entry(0), "id", S("x"))), "object_deserialize object entry missing id" },
        { graph_of(Value::null(), { entry(3), entry(3) }), "object_deserialize encountered duplicate object id" },
        { first_entry(with(entry(0), "traits", S("t"))), "object_deserialize `traits` must be an array" },
        { first_entry(with(entry(0), "traits", A({ I(1) }))), "object_deserialize `traits` entries must be strings" },
        { first_entry(with(entry(0), "parents", M({}))), "object_deserialize `parents` must be an array" },
        { first_entry(with(entry(0), "parents", A({ S("p"), Value::tag("q") }))),
            "object_deserialize `parents` entries must be strings" },
        // The first pass checks every entry before any fields are read.
        { graph_of(Value::null(), { with(entry(0), "fields", {}), I(7) }),
            "object_deserialize object entry must be a map" },
        { first_entry(with(entry(0), "fields", {})), "object_deserialize object entry missing fields" },
        { first_entry(with(entry(0), "fields", A({}))), "object_deserialize object entry missing fields" },
        { first_entry(with(entry(0), "fields", M({ { "f", S("not a node") } }))),
            "object_deserialize node must be a map" },
        // The fields are read before the root is looked for.
        { with(first_entry(with(entry(0), "fields", {})), "root", {}),
            "object_deserialize object entry missing fields" },
        { with(good, "root", {}), "object_deserialize missing root" },
        { root(I(1)), "object_deserialize node must be a map" },
        { root(M({})), "object_deserialize node missing kind" },
        { root(M({ { "kind", Value::tag("null") } })), "object_deserialize node missing kind" },
        { root(node("Null")), "object_deserialize unknown node kind `Null`" },
        { root(node("")), "object_deserialize unknown node kind ``" },
        { root(node("bool")), "object_deserialize bool node missing value" },
        { root(node("bool", { { "value", S("true") } })), "object_deserialize bool node missing value" },
        { root(node("integer")), "object_deserialize integer node missing value" },
        { root(node("integer", { { "value", I(5) } })), "object_deserialize integer node missing value" },
        { root(node("integer", { { "value", S("") } })), "object_deserialize invalid integer value" },
        { root(node("integer", { { "value", S("12a") } })), "object_deserialize invalid integer value" },
        { root(node("integer", { { "value", S("_1") } })), "object_deserialize invalid integer value" },
        { root(node("integer", { { "value", S("+-5") } })), "object_deserialize invalid integer value" },
        { root(node("integer", { { "value", S(" 5") } })), "object_deserialize invalid integer value" },
        { root(node("integer", { { "value", S("1.0") } })), "object_deserialize invalid integer value" },
        { root(node("decimal")), "object_deserialize decimal node missing value" },
        { root(node("decimal", { { "value", S("1.5") } })), "object_deserialize decimal node missing value" },
        { root(node("decimal", { { "value", Value::decimal(INFINITY) } })),
            "object_deserialize decimal node missing value" },
        { root(node("decimal", { { "value", Value::decimal(std::nan("")) } })),
            "object_deserialize decimal node missing value" },
        { root(node("date")), "object_deserialize date node missing value" },
        { root(node("date", { { "value", S("soon") } })), "object_deserialize date node missing value" },
        { root(node("date", { { "value", S("9223372036854775808") } })), "object_deserialize date node missing value" },
        { root(node("duration")), "object_deserialize duration node missing value" },
        { root(node("duration", { { "value", I(60) } })), "object_deserialize duration node missing value" },
        { root(node("duration", { { "value", S("1.5") } })), "object_deserialize invalid duration value" },
        { root(node("string")), "object_deserialize string node missing value" },
        { root(node("string", { { "value", Value::tag("t") } })), "object_deserialize string node missing value" },
        { root(node("bytes")), "object_deserialize bytes node missing value" },
        { root(node("bytes", { { "value", S("ab") } })), "object_deserialize bytes node missing value" },
        { root(node("bytes", { { "value", A({ I(1), S("b") }) } })),
            "object_deserialize bytes entries must be integers" },
        { root(node("bytes", { { "value", A({ I(256) }) } })), "object_deserialize bytes entry outside byte range" },
        { root(node("bytes", { { "value", A({ I(-1) }) } })), "object_deserialize bytes entry outside byte range" },
        { root(node("tag")), "object_deserialize tag node missing value" },
        { root(node("array")), "object_deserialize array node missing items" },
        { root(node("array", { { "items", M({}) } })), "object_deserialize array node missing items" },
        { root(node("array", { { "items", A({ node("null"), node("nope") }) } })),
            "object_deserialize unknown node kind `nope`" },
        { root(node("map")), "object_deserialize map node missing entries" },
        { root(node("map", { { "entries", A({}) } })), "object_deserialize map node missing entries" },
        { root(node("map", { { "entries", M({ { "k", node_map }, { "z", I(0) } }) } })),
            "object_deserialize node must be a map" },
        { root(node("object_ref")), "object_deserialize object ref missing id" },
        { root(node("object_ref", { { "id", I(-5) } })), "object_deserialize object ref missing id" },
        { root(ref(0)), "object_deserialize unknown object id" },
        { graph_of(ref(1), { entry(0) }), "object_deserialize unknown object id" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_of(deserialize(c.graph)), c.message) << dump(c.graph);
}

TEST(ValueGraph, ReadingIsLenientWhereTheFormatAllows)
{
    struct Case {
        Value graph;
        std::string expected;
    };
    auto root = [](Value node) { return graph_of(std::move(node)); };
    // Builds a date node at 60 seconds from the zone entries alone; with an empty list the node
    // has no zone information.
    auto date = [&](std::initializer_list<std::pair<std::string const, Value>> zone) {
        ValueMap entries(zone);
        entries.emplace("value", I(60));
        entries.emplace("kind", S("date"));
        return root(Value::map(std::move(entries)));
    };
    // Version " 1 " is trimmed and 1.9 is cut to 1; unknown keys are ignored. In the zone texts 1
    // is utc and 2 an offset, while 0 appears for a missing or unrecognised zone, including "UTC"
    // in capitals. An offset that is missing, 0 or too large for 64 bits gives utc, and a label
    // that is not text is dropped. The years text is 2^64 + 1, so 1 remains. Bytes take " 255 ",
    // true and 7.9 as ff, 01 and 07.
    Case const cases[] = {
        { with(root(node("null")), "version", S(" 1 ")), "null" },
        { with(root(node("null")), "version", Value::decimal(1.9)), "null" },
        { with(root(node("null", { { "value", I(3) } })), "extra", I(1)), "null" },
        { root(node("decimal", { { "value", I(3) } })), "d3" },
        { root(node("bool", { { "value", Value::boolean(true) } })), "true" },
        { date({}), "date(60, zone 0 0 -, format -)" },
        { date({ { "timezone", S("UTC") } }), "date(60, zone 0 0 -, format -)" },
        { date({ { "timezone", S("utc") } }), "date(60, zone 1 0 -, format -)" },
        { date({ { "timezone", S("offset") } }), "date(60, zone 1 0 -, format -)" },
        { date({ { "timezone", S("offset") }, { "offset", I(0) }, { "label", S("z") } }),
            "date(60, zone 1 0 -, format -)" },
        { date({ { "timezone", S("offset") }, { "offset", S("7200") }, { "label", I(5) } }),
            "date(60, zone 2 7200 -, format -)" },
        { date({ { "timezone", S("offset") }, { "offset", S("99999999999999999999") } }),
            "date(60, zone 1 0 -, format -)" },
        { root(node("date", { { "value", S("-5") } })), "date(-5, zone 0 0 -, format -)" },
        { root(node("duration", { { "value", S("-1_000") }, { "days", S("2") }, { "hours", Value::decimal(3.7) } })),
            "duration(-1000; 0 0 0 2 3 0 0; false false)" },
        // A part keeps the low 64 bits of its integer.
        { root(node("duration", { { "value", S("0") }, { "years", S("18446744073709551617") } })),
            "duration(0; 1 0 0 0 0 0 0; false false)" },
        { root(node("bytes", { { "value", A({ S(" 255 "), Value::boolean(true), Value::decimal(7.9) }) } })),
            "bff0107" },
        { graph_of(node("null"), { with(with(with(entry(0), "type", {}), "traits", {}), "parents", {}) }), "null" },
    };
    for (auto const& c : cases) {
        auto result = deserialize(c.graph);
        // An error is put into the comparison as text instead of ending the loop, so the remaining
        // cases still run.
        EXPECT_EQ(result.is_error() ? std::string(result.error().message()) : dump(result.value()), c.expected)
            << dump(c.graph);
    }

    // The last row above shows just that such an entry is accepted, since its root is null. Here
    // the root refers to the object, so the defaults can be seen: an empty type name and no
    // traits.
    ObjectValue bare = MUST(deserialize(graph_of(ref(0), { with(with(entry(0), "type", {}), "traits", {}) }))).object();
    EXPECT_EQ(bare.type_name(), "");
    EXPECT_TRUE(bare.traits().empty());
}

TEST(ValueGraph, ObjectsArriveWithTheirFields)
{
    // Object 0 refers to itself, so its reference must resolve while its own fields are being
    // filled. This needs the objects to exist before the fields are read.
    Value fields = M({ { "b", ref(0) }, { "a", node("string", { { "value", S("x") } }) } });
    // The root names id 5 before id 0, the reverse of the table, so a reader that matched by
    // position would swap the two.
    Value root = node("array", { { "items", A({ ref(5), ref(0) }) } });
    Value graph = graph_of(root, { entry(0, fields), entry(5, M({ { "peer", ref(0) } })) });
    Value back = MUST(deserialize(graph));
    ObjectValue zero = back.array_items()[1].object();
    ObjectValue five = back.array_items()[0].object();
    EXPECT_EQ(dump(*zero.get_field("a")), "s'x'");
    EXPECT_TRUE(zero.get_field("b")->object().same_object(zero));
    EXPECT_TRUE(five.get_field("peer")->object().same_object(zero));
    // Object 0 holds itself through `b`, so the cycle is cut here.
    zero.clear_fields();
}

TEST(ValueGraph, NestingUpToTheBoundRoundTrips)
{
    // The leaf counts as the first level, so the loop adds depth - 1 arrays: nested(1) is the bare
    // text and nested(3) is two arrays around it.
    auto nested = [](size_t depth) {
        Value value = S("leaf");
        for (size_t i = 1; i < depth; ++i)
            value = A({ std::move(value) });
        return value;
    };
    Value deepest = nested(MAX_DEPTH);
    Value back = round_trip(deepest);
    EXPECT_EQ(dump(back), dump(deepest));
    // The bound is inclusive: MAX_DEPTH levels pass above and one more is refused here.
    EXPECT_EQ(error_of(serialize(nested(MAX_DEPTH + 1))),
        fmt::format("object_serialize value nests deeper than {} levels", MAX_DEPTH));

    // An object's fields count from the object, so objects may chain beyond the bound.
    auto holder = ObjectValue::make("holder");
    holder.insert_field("deep", nested(MAX_DEPTH));
    // Counted from the root, the innermost text lies below four arrays, the object and its own
    // MAX_DEPTH levels, which is past the bound. It must still pass, because the count starts
    // again at the object.
    Value in_object = A({ Value::object(holder) });
    for (int i = 0; i < 3; ++i)
        in_object = A({ std::move(in_object) });
    // The real result is an array, so a String can only be the failure text made by round_trip.
    EXPECT_FALSE(round_trip(in_object).is(ValueKind::String));
}

TEST(ValueGraph, DeepNestingIsRefusedNotOverflowed)
{
    // Deep enough that one call frame for each level would be a danger to the stack. The reader
    // and the writer must stop at MAX_DEPTH, long before they reach the bottom, and the deep
    // values must also be released at the end of the test.
    constexpr size_t depth = 100000;
    std::string const too_deep = fmt::format("object_deserialize value nests deeper than {} levels", MAX_DEPTH);
    Value deep = node("null");
    for (size_t i = 0; i < depth; ++i)
        deep = node("map", { { "entries", M({ { "k", std::move(deep) } }) } });
    // The same depth is tried through the root and through an object's field, since the two are
    // read at different steps and both need the bound.
    EXPECT_EQ(error_of(deserialize(graph_of(deep))), too_deep);
    EXPECT_EQ(error_of(deserialize(graph_of(Value::null(), { entry(0, M({ { "f", deep } })) }))), too_deep);

    // The writing side gets its own nest of plain maps, because `deep` is already in node form.
    Value value = Value::null();
    for (size_t i = 0; i < depth; ++i)
        value = M({ { "k", std::move(value) } });
    EXPECT_EQ(error_of(serialize(value)), fmt::format("object_serialize value nests deeper than {} levels", MAX_DEPTH));
}

TEST(ValueGraph, LongObjectChainsNeedNoDeepStack)
{
    // The objects hang in a chain, not in nested arrays or maps, so the depth bound does not apply
    // and the call must succeed. Following a field straight into the next object by recursion
    // would take 100000 levels of calls.
    constexpr size_t length = 100000;
    auto head = ObjectValue::make("link");
    ObjectValue tail = head;
    for (size_t i = 1; i < length; ++i) {
        auto next = ObjectValue::make("link");
        tail.insert_field("next", Value::object(next));
        // Moves the handle on to the new object; the link it pointed at before stays in the chain,
        // held by its predecessor.
        tail = next;
    }
    auto graph = MUST(serialize(Value::object(head)));
    EXPECT_EQ(graph.map_entries().at("objects").array_items().size(), length);
    ObjectValue back = MUST(deserialize(graph)).object();

    size_t count = 1;
    // The loop ends at the link without a "next" field. The count starts at 1 for the head, so a
    // chain of two links gives one step and a count of 2.
    for (ObjectValue link = back; auto next = link.get_field("next"); ++count)
        link = next->object();
    EXPECT_EQ(count, length);
}

}
