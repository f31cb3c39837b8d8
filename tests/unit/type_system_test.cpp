/*
 * Pins down how the runtime renders and compares method signatures, knows global names, walks
 * types and traits, scores a value against a type, binds arguments to parameters and prefixes
 * errors. State enters a test by two roads: source text run through eval_source, or direct edits
 * of the registry by the set_ helpers below. The tables of methods, types and traits use
 * normalized, lower-case keys, while the texts handed back keep a written spelling. Tests that
 * need a Runtime make their own, so definitions do not leak from one test to the next.
 */
#include "ast.h"
#include "runtime/global_names.h"
#include "runtime/methods/signatures.h"
#include "runtime/state.h"
#include "runtime/objects/type_system.h"
#include "runtime/methods/user_methods.h"
#include "value_items.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tanvo {

namespace {

// The first global definition of `name` made by the source.
ast::MethodDef const& defined(Runtime& rt, std::string_view source, std::string const& name)
{
    auto result = rt.eval_source(source);
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and so
    // do not compile in a function that returns a reference. After a failed evaluation the code
    // still goes on to the lookup below.
    EXPECT_FALSE(result.is_error()) << source << ": " << result.error().message();
    // Keys are normalized, so `define M(...)` is found under "m" and callers pass the lower-case
    // name. The reference points at a definition held through `rt.methods`, so `rt` must outlive
    // it.
    return *rt.methods.unbound.at(name).front();
}

std::string joined(std::vector<std::string> const& names)
{
    std::string text;
    for (auto const& name : names)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

void set_parents(Runtime& rt, std::string_view type, std::vector<std::string> parents)
{
    // Registering comes first because `at` below needs the entry to exist. A type that is already
    // there keeps the spelling first written.
    rt.registry.ensure_type(type);
    for (auto const& parent : parents) {
        rt.registry.ensure_type(parent);
        rt.registry.note_type_parent(parent);
    }
    // Assignment replaces the whole parent list, so a second call for the same type redefines it
    // instead of adding to it. The key is normalized, but the parents keep the caller's spelling.
    rt.registry.types.at(names::normalize(type)).parents = std::move(parents);
    // The line above writes into the table directly, so the registry has to be told. Without this
    // call an ancestor list remembered from before the edit could still be returned;
    // AncestorsAreDepthFirstAndVisitedOnce asks, edits and asks again.
    rt.registry.changed();
}

// Follows the same order as set_parents: the traits are registered, the old list is replaced, and
// changed() closes the edit.
void set_traits(Runtime& rt, std::string_view type, std::vector<std::string> traits)
{
    rt.registry.ensure_type(type);
    for (auto const& trait : traits)
        rt.registry.ensure_trait(trait);
    rt.registry.types.at(names::normalize(type)).traits = std::move(traits);
    rt.registry.changed();
}

// Gives a trait the traits it imports, replacing earlier ones. Together with set_traits this
// builds the graphs that own_trait_depths walks.
void set_imports(Runtime& rt, std::string_view trait, std::vector<std::string> imports)
{
    rt.registry.ensure_trait(trait);
    for (auto const& import : imports)
        rt.registry.note_trait_import(import);
    rt.registry.traits.at(names::normalize(trait)).imports = std::move(imports);
    rt.registry.changed();
}

// EvaluatedArg takes the value first and an optional name second. The absent name is what makes an
// argument positional; `keyword` takes its parameters the other way round and swaps them.
EvaluatedArg positional(Value value) { return { std::move(value), std::nullopt }; }
EvaluatedArg keyword(std::string name, Value value) { return { std::move(value), std::move(name) }; }

}

// ==== Signature texts ====

TEST(SignatureTexts, ShowParametersAsDeclared)
{
    struct Case {
        std::string_view source;
        std::string_view summary;
        std::string_view conflict_key;
    };
    // The summary keeps the written case and shows a default as `...`, whatever its value. The key
    // lower-cases names and types, leaves out the return type, and writes a parameter as
    // kind:name:type:default. A positional parameter's name is left blank, so plain `a` becomes
    // `positional:::`, and definitions that differ just in that name share a key. Keyword and rest
    // parameters keep their names.
    constexpr Case cases[] = {
        { "define m(a, -b::string = 1, ...r)::integer => 1", "m(a, -b::string=..., ...r)::integer",
            "m|positional:::|keyword:b:string:default|rest:r::" },
        { "define m() => 1", "m()", "m" },
        { "define m(a, -b::String = 1) => 1", "m(a, -b::String=...)", "m|positional:::|keyword:b:string:default" },
        { "define M(x, -B::string = 2) => 1", "M(x, -B::string=...)", "m|positional:::|keyword:b:string:default" },
    };
    for (auto const& c : cases) {
        // The cases define the same normalized name, and `defined` returns the first definition.
        // With a shared Runtime the later cases would look at the first case's method.
        Runtime rt;
        auto const& method = defined(rt, c.source, "m");
        EXPECT_EQ(method_signature_summary(method), c.summary) << c.source;
        EXPECT_EQ(method_signature_conflict_key(method), c.conflict_key) << c.source;
    }
}

TEST(SignatureTexts, CandidateSummariesCountRepeatsIgnoringCase)
{
    Runtime rt;
    ASSERT_FALSE(rt.eval_source("define f(x) => 1; define F(x) => 2; define f(y) => 3; define integer->f(z) => 4").is_error());
    std::vector<ast::MethodDef const*> methods;
    for (auto const& handle : rt.methods.unbound.at("f"))
        methods.push_back(handle.get());
    // A member method is stored in a separate table under "receiver->name", so it has to be added
    // by hand to the unbound candidates.
    methods.push_back(rt.methods.members.at("integer->f").front().get());
    // `f(x)` and `F(x)` fall together under the first spelling with a count, while `f(y)` stays
    // apart although its conflict key equals that of `f(x)`. A single definition gets no count.
    EXPECT_EQ(joined(overload_candidate_summaries(methods)), "f(x) (2 definitions),f(y),integer->f(z)");
}

TEST(SignatureTexts, AccessWords)
{
    struct Case {
        std::string_view word;
        ast::MethodAccess access;
    };
    // Upper case is accepted, and an empty or unknown word falls back to Public instead of
    // failing.
    constexpr Case cases[] = {
        { "PRIVATE", ast::MethodAccess::Private },
        { "protected", ast::MethodAccess::Protected },
        { "public", ast::MethodAccess::Public },
        { "", ast::MethodAccess::Public },
        { "friend", ast::MethodAccess::Public },
    };
    for (auto const& c : cases)
        EXPECT_EQ(method_access_from_name(c.word), c.access) << c.word;
}

// ==== Global names ====

TEST(GlobalNames, BuiltinTable)
{
    struct Case {
        std::string_view name;
        bool exists;
    };
    // The lookup compares the exact, already normalized name: "Array" is refused, "arrays" does
    // not match by its prefix, and underscores count, so "loop_count" exists but "loopcount" does
    // not.
    constexpr Case cases[] = {
        { "array", true },
        { "map", true },
        { "loop_count", true },
        { "web_request", true },
        { "__tanvo_memberstream", true },
        { "http_server_connection_handler", true },  // the longest
        { "br", true },
        { "rorar_uniqueid", true },
        { "current_capture", false },
        { "currentcapture", true },
        { "loopabort", false },
        { "loop_abort", false },
        { "loopcount", false },
        { "after_each", false },
        { "Array", false },
        { "", false },
        { "x", false },
        { "arrays", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_builtin_global_name(c.name), c.exists) << c.name;
}

TEST(GlobalNames, ScriptDefinitionsAndCaseOfTheName)
{
    Runtime rt;
    // global_tag_exists normalizes the name itself; the `_normalized` form expects the caller to
    // have done so and therefore misses "Array".
    EXPECT_TRUE(global_tag_exists(rt, "Array"));
    EXPECT_FALSE(global_tag_exists_normalized(rt, "Array"));
    // These three must be absent beforehand, or the checks after the evaluation would not show
    // that the script made them.
    EXPECT_FALSE(global_tag_exists(rt, "mymethod"));
    EXPECT_FALSE(global_tag_exists(rt, "point"));
    EXPECT_FALSE(global_tag_exists(rt, "answer"));
    // Three ways to create a global name: an unbound method, a member method, whose receiver type
    // `point` becomes known through it, and a constant.
    ASSERT_FALSE(rt.eval_source("define MyMethod() => 1; define point->x() => 1; define_constant('Answer', 42)").is_error());
    EXPECT_TRUE(global_tag_exists(rt, "mymethod"));
    EXPECT_TRUE(global_tag_exists(rt, "POINT"));
    EXPECT_TRUE(global_tag_exists(rt, "answer"));
}

// ==== Registries ====

TEST(TypeRegistry, FirstWrittenNameAndOrderOfRegistration)
{
    Runtime rt;
    auto& registry = rt.registry;
    registry.ensure_type("Foo");
    registry.ensure_type("FOO");
    registry.ensure_type("b");
    registry.ensure_type("a");
    // The second ensure_type neither renames the type nor adds it to the order again. The order is
    // that of first registration, hence b before a.
    EXPECT_EQ(registry.types.at("foo").name, "Foo");
    EXPECT_EQ(joined(registry.type_order), "foo,b,a");

    registry.ensure_trait("Shape");
    // Unlike ensure_type, this call does overwrite the spelling, but it does not create a trait:
    // "Never" stays unregistered.
    registry.update_trait_display_name("SHAPE");
    registry.update_trait_display_name("Never");
    EXPECT_EQ(registry.traits.at("shape").name, "SHAPE");
    EXPECT_EQ(registry.trait_display_names.at("shape"), "SHAPE");
    EXPECT_EQ(joined(registry.trait_order), "shape");
    EXPECT_FALSE(registry.is_trait("never"));
}

TEST(TypeRegistry, DefinitionsLandUnderTheirKeys)
{
    Runtime rt;
    ASSERT_FALSE(rt.eval_source("define f(x) => 1; define F(x) => 2; define f(x, y) => 3; define String->Double() => 1").is_error());
    EXPECT_EQ(rt.methods.unbound.at("f").size(), 3u);
    // Three definitions are stored under "f", yet the order holds two entries, because `F(x)`
    // repeats the signature `f(x)`. The order tracks distinct signatures, not definitions.
    EXPECT_EQ(joined(rt.methods.order), "f(x),f(x, y)");
    EXPECT_EQ(rt.methods.members.at("string->double").size(), 1u);
    EXPECT_TRUE(rt.registry.types.contains("string"));
    // Source evaluated from a string has no file name, so the method records none.
    EXPECT_EQ(rt.methods.members.at("string->double").front()->source_file, std::nullopt);
}

TEST(TypeRegistry, AncestorsAreDepthFirstAndVisitedOnce)
{
    Runtime rt;
    set_parents(rt, "C", { "A", "B" });
    set_parents(rt, "A", { "X" });
    set_parents(rt, "B", { "x" });
    // From C the walk takes A, then A's parent X, and then B. B's parent `x` is the same key as X
    // and is skipped, so X keeps its first place.
    EXPECT_EQ(joined(rt.registry.type_ancestors("c")), "A,X,B");
    EXPECT_TRUE(rt.registry.type_is_descendant("C", "x"));
    // A type does not count as its own descendant, and the relation runs in one direction.
    EXPECT_FALSE(rt.registry.type_is_descendant("C", "C"));
    EXPECT_FALSE(rt.registry.type_is_descendant("X", "C"));

    // A later definition is seen at once: the memo does not outlive the change.
    set_parents(rt, "X", { "Root" });
    EXPECT_EQ(joined(rt.registry.type_ancestors("C")), "A,X,Root,B");
}

// Sixty layers of two types, each with both types of the layer above as parents: 2^60 paths,
// 121 types. A walk that revisits shared ancestors never ends.
TEST(TypeRegistry, AncestorsOfAWideDiamondAreLinear)
{
    Runtime rt;
    std::string left = "root";
    // Both names start as root, so the types of layer 0 list the same parent twice; the count at
    // the end checks that root still appears once.
    std::string right = "root";
    for (int layer = 0; layer < 60; ++layer) {
        std::string l = fmt::format("l{}", layer);
        std::string r = fmt::format("r{}", layer);
        set_parents(rt, l, { left, right });
        set_parents(rt, r, { left, right });
        left = l;
        right = r;
    }
    set_parents(rt, "top", { left, right });
    auto const& ancestors = rt.registry.type_ancestors("top");
    EXPECT_EQ(ancestors.size(), 121u);
    // The walk runs down the left side first: l59, l58 and on to l0, then root, then r0 up to r58
    // on the way back. By the time r59 is reached its parents have been visited, so it comes last.
    // That makes 60 * 2 types plus root, 121 without top itself.
    EXPECT_EQ(ancestors.front(), "l59");
    EXPECT_EQ(ancestors.back(), "r59");
    EXPECT_EQ(std::ranges::count(ancestors, std::string("root")), 1);
}

TEST(TypeRegistry, OwnTraitDepthsKeepTheSmallest)
{
    Runtime rt;
    set_traits(rt, "T", { "A", "B" });
    set_imports(rt, "A", { "C", "d" });
    set_imports(rt, "C", { "B", "E" });
    set_imports(rt, "E", { "A" });  // a cycle of imports ends too
    set_parents(rt, "T", { "P" });
    set_traits(rt, "P", { "Q" });  // a parent's traits are not the type's own
    std::string text;
    for (auto const& [key, trait] : rt.registry.own_trait_depths("t"))
        text += fmt::format("{}={}:{} ", key, trait.name, trait.depth);
    // A and B start at depth 0, A's imports C and d get 1, and C's import E gets 2. C would also
    // put B at 2 and E would put A at 3, but the smaller 0 stays in both cases. P's trait Q is
    // absent.
    EXPECT_EQ(text, "a=A:0 b=B:0 c=C:1 d=d:1 e=E:2 ");
    EXPECT_TRUE(rt.registry.own_trait_depths("unknown").empty());
}

TEST(TypeRegistry, ParentCycles)
{
    Runtime rt;
    set_parents(rt, "B", { "A" });
    struct Case {
        std::string_view type;
        std::string_view parent;
        std::string_view error;
    };
    // B already inherits from A, so the reverse link would close a loop. `T` and `t` are one type,
    // which makes the second case a loop of length one. Stating an existing parent again is
    // allowed, and the error repeats the caller's spelling.
    constexpr Case cases[] = {
        { "A", "B", "type parent cycle: `A` cannot inherit from `B`" },
        { "T", "t", "type parent cycle: `T` cannot inherit from `t`" },
        { "B", "A", "" },
        { "C", "B", "" },
    };
    for (auto const& c : cases) {
        auto result = rt.registry.ensure_type_parent_is_acyclic(c.type, c.parent);
        EXPECT_EQ(result.is_error() ? std::string(result.error().message()) : "", c.error) << c.type << " " << c.parent;
    }
}

TEST(TypeRegistry, TraitsAndReceivers)
{
    Runtime rt;
    set_traits(rt, "T", { "t1" });
    set_imports(rt, "t1", { "u" });
    set_parents(rt, "T", { "P" });
    set_traits(rt, "P", { "t2" });
    set_parents(rt, "P", { "Q" });
    // The order is the type, its own traits with their imports, and then the same for its parents,
    // so T's traits come before P, and P's trait t2 before Q.
    EXPECT_EQ(joined(rt.registry.member_receivers_for_type("T")), "T,t1,u,P,t2,Q");
    EXPECT_EQ(joined(rt.registry.type_traits("T")), "t1,u,t2");
    // For an object value "object" is added as the last receiver, but not twice when the type
    // itself is named object. An integer gets no such addition.
    EXPECT_EQ(joined(member_receivers_for_value(rt, Value::object(ObjectValue::make("T")))), "T,t1,u,P,t2,Q,object");
    EXPECT_EQ(joined(member_receivers_for_value(rt, Value::small_integer(1))), "integer");
    EXPECT_EQ(joined(member_receivers_for_value(rt, Value::object(ObjectValue::make("object")))), "object");
}

TEST(TypeRegistry, DataFieldsMergeWithTheOwnFieldWinning)
{
    Runtime rt;
    set_parents(rt, "Child", { "Parent" });
    rt.registry.types.at("parent").data.push_back({ "count", ast::MethodAccess::Public, "integer", std::nullopt, "Parent" });
    rt.registry.types.at("parent").data.push_back({ "label", ast::MethodAccess::Public, std::nullopt, std::nullopt, "Parent" });
    // Child redeclares count without the integer constraint and with private access. The merge
    // must return one count, owned by Child, and still bring in label.
    rt.registry.types.at("child").data.push_back({ "count", ast::MethodAccess::Private, std::nullopt, std::nullopt, "Child" });
    auto fields = rt.registry.type_data_fields("child");
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0].name, "count");
    EXPECT_EQ(fields[0].owner, "Child");
    EXPECT_EQ(fields[1].name, "label");

    std::string names;
    // security_policy has fields in a new Runtime although the test never registers it.
    for (auto const& field : rt.registry.type_data_fields("security_policy"))
        names += field.name + ":" + field.type_constraint.value_or("") + " ";
    EXPECT_EQ(names, "allowed:boolean name:string type:string ");
}

// Left and Right both inherit Root; Left overrides Root's field. Reaching Root again through
// Right must not bring Root's field back over Left's.
TEST(TypeRegistry, DataFieldsOfADiamondKeepTheNearerOverride)
{
    Runtime rt;
    set_parents(rt, "Bottom", { "Left", "Right" });
    set_parents(rt, "Left", { "Root" });
    set_parents(rt, "Right", { "Root" });
    rt.registry.types.at("root").data.push_back({ "f", ast::MethodAccess::Public, std::nullopt, std::nullopt, "Root" });
    rt.registry.types.at("left").data.push_back({ "f", ast::MethodAccess::Public, std::nullopt, std::nullopt, "Left" });
    auto fields = rt.registry.type_data_fields("bottom");
    // Two paths lead to Root, yet one field `f` comes back. Root's field must lose on the first
    // path through Left and again on the second through Right.
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].owner, "Left");
}

// ==== Type matching ====

TEST(TypeMatching, Scores)
{
    Runtime rt;
    // An ancestor scores 9000 minus its place in the depth-first list A, B, Z. The direct parent Z
    // therefore gets 8998, one less than the grandparent B with 8999.
    set_parents(rt, "C", { "A", "Z" });
    set_parents(rt, "A", { "B" });
    set_traits(rt, "C", { "Drawable" });
    ValueMap point { { "__type", Value::string("point") } };
    Value object = Value::object(ObjectValue::make("C"));
    struct Case {
        Value value;
        std::string_view type;
        std::optional<uint64_t> score;
        std::optional<uint64_t> dispatch;
    };
    // No score means no match, and a higher score is a closer one. An exact type gives 10000, a
    // trait of the object 5000, and `any` 1. Void and null also match unrelated types weakly with
    // 1. The dispatch column differs in two rows: void against "Void" rises from 1 to 10000, and
    // null against `point` does not match. A map with a `__type` entry matches in full both as
    // that type and as map.
    Case const cases[] = {
        { Value::small_integer(5), "integer", 10000, 10000 },
        { Value::small_integer(5), "INTEGER", 10000, 10000 },
        { Value::small_integer(5), "any", 1, 1 },
        { Value::small_integer(5), "string", std::nullopt, std::nullopt },
        { Value(), "void", 10000, 10000 },
        { Value(), "Void", 1, 10000 },
        { Value(), "integer", 1, 1 },
        { Value::null(), "map", 1, 1 },
        { Value::null(), "point", 1, std::nullopt },
        { Value::null(), "null", 10000, 10000 },
        { Value::array({}), "array", 10000, 10000 },
        { Value::array({}), "staticarray", 9500, 9500 },
        { Value::array({}), "set", 9000, 9000 },
        { Value::array({}), "generateseries", 8000, 8000 },
        { Value::array({}), "trait_foreach", 4500, 4500 },
        { Value::map({}), "trait_positionally_keyed", 4500, 4500 },
        { Value::map({}), "set", std::nullopt, std::nullopt },
        { Value::map(point), "point", 10000, 10000 },
        { Value::map(point), "map", 10000, 10000 },
        { pair_value(Value::small_integer(1), Value::small_integer(2)), "pair", 9500, 9500 },
        { pair_value(Value::small_integer(1), Value::small_integer(2)), "keyword", 9400, 9400 },
        { object, "C", 10000, 10000 },
        { object, "A", 9000, 9000 },
        { object, "B", 8999, 8999 },
        { object, "Z", 8998, 8998 },
        { object, "drawable", 5000, 5000 },
        { object, "unrelated", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(value_type_match_score(rt, c.value, c.type), c.score) << render(c.value) << " " << c.type;
        EXPECT_EQ(value_type_match_score_for_dispatch(rt, c.value, c.type), c.dispatch) << render(c.value) << " " << c.type;
    }
}

TEST(TypeMatching, IsaKnownNamesAndSerializable)
{
    Runtime rt;
    set_parents(rt, "C", { "A" });
    set_traits(rt, "A", { "trait_serializable" });
    rt.registry.ensure_trait("OnlyTrait");
    // This test is stricter than the scores above: null is null or any, but not object, although
    // null scores 1 against map. Void and null are not interchangeable.
    EXPECT_TRUE(value_is_type_for_isa(rt, Value::null(), "NULL"));
    EXPECT_TRUE(value_is_type_for_isa(rt, Value::null(), "any"));
    EXPECT_FALSE(value_is_type_for_isa(rt, Value::null(), "void"));
    EXPECT_FALSE(value_is_type_for_isa(rt, Value::null(), "object"));
    EXPECT_TRUE(value_is_type_for_isa(rt, Value(), "void"));
    EXPECT_FALSE(value_is_type_for_isa(rt, Value(), "null"));

    EXPECT_TRUE(type_name_is_known(rt, "tag"));
    EXPECT_TRUE(type_name_is_known(rt, "ANY"));
    EXPECT_TRUE(type_name_is_known(rt, "onlytrait"));
    EXPECT_FALSE(type_name_is_known(rt, "nothing_of_that_name"));

    // A container depends on its contents, so one capture spoils the array. An object needs the
    // trait instead: A2 has no such type behind it, while C gets the trait from its parent A.
    EXPECT_FALSE(value_is_serializable_trait(rt, Value::array({ Value::capture(1) })));
    EXPECT_TRUE(value_is_serializable_trait(rt, Value::map({ { "a", Value::string("x") } })));
    EXPECT_FALSE(value_is_serializable_trait(rt, Value::object(ObjectValue::make("A2"))));
    EXPECT_TRUE(value_is_serializable_trait(rt, Value::object(ObjectValue::make("C"))));

    // Compares two type names without a value. A child satisfies its parent but not the reverse,
    // and `t` satisfies `T` by equal name alone, since neither is registered.
    EXPECT_TRUE(declared_type_satisfies(rt, "C", "a"));
    EXPECT_FALSE(declared_type_satisfies(rt, "A", "C"));
    EXPECT_TRUE(declared_type_satisfies(rt, "t", "T"));
}

// ==== Signature matching ====

TEST(SignatureMatching, Counts)
{
    struct Case {
        std::string_view source;  // defines m
        std::vector<EvaluatedArg> args;
        // defaults, keyword defaults, pairs, rest, typed, keyword bound, positional bound; "-" for none
        std::string_view expected;
    };
    Value one = Value::small_integer(1);
    Value two = Value::small_integer(2);
    // A pair parameter takes two positional values, so (1, 2) gives one pair and one bound
    // parameter. With `p::pair = 1, b` and one value, p falls back to its default and b gets the
    // value. An unused keyword default counts both as a default and as a keyword default. An
    // unknown keyword needs a rest parameter; `...r::any` takes it, `...r::integer` does not, even
    // for an integer. Naming a positional parameter still counts as a positional binding.
    Case const cases[] = {
        { "define m() => 1", {}, "0 0 0 0 0 0 0" },
        { "define m(a, b) => 1", { positional(one) }, "-" },
        { "define m(a, b = 1) => 1", { positional(one) }, "1 0 0 0 0 0 1" },
        { "define m(p::pair) => 1", { positional(one), positional(two) }, "0 0 1 0 1 0 1" },
        { "define m(p::pair = 1, b) => 1", { positional(one) }, "1 0 0 0 0 0 1" },
        { "define m(p::pair) => 1", { positional(pair_value(one, two)) }, "-" },
        { "define m(-k) => 1", { positional(one) }, "-" },
        { "define m(-k = 1) => 1", {}, "1 1 0 0 0 0 0" },
        { "define m(a) => 1", { positional(one), keyword("z", two) }, "-" },
        { "define m(a, ...r) => 1", { positional(one), keyword("z", two) }, "0 0 0 1 0 0 1" },
        { "define m(-k = 0) => 1", { keyword("k", one), keyword("k", two) }, "0 0 0 0 0 1 0" },
        { "define m(Name) => 1", { keyword("name", one) }, "0 0 0 0 0 0 1" },
        { "define m(a::integer, ...r::integer) => 1", { positional(one), positional(two), positional(two) }, "0 0 0 2 2 0 1" },
        { "define m(a::integer, ...r::any) => 1", { positional(one), positional(two), keyword("x", two) }, "0 0 0 2 3 0 1" },
        { "define m(a::integer, ...r::integer) => 1", { positional(one), keyword("x", two) }, "-" },
    };
    for (auto const& c : cases) {
        Runtime rt;
        auto const& method = defined(rt, c.source, "m");
        auto match = method_signature_match(rt, method, c.args);
        std::string got = "-";
        if (match) {
            got = fmt::format("{} {} {} {} {} {} {}", match->defaults_used, match->keyword_defaults_used,
                match->pairs_formed, match->rest_count, match->typed_matches, match->keyword_bound, match->positional_bound);
            // uses_rest is compared with the declaration, not with the number of collected
            // arguments in rest_count.
            EXPECT_EQ(match->uses_rest, method.params.size() && std::ranges::any_of(method.params, &ast::Param::rest)) << c.source;
        }
        EXPECT_EQ(got, c.expected) << c.source;
    }
}

TEST(SignatureMatching, UntypedParametersLeaveNoScoreSlots)
{
    Runtime rt;
    auto const& untyped = defined(rt, "define m(a, b) => 1", "m");
    auto match = method_signature_match(rt, untyped, std::vector { positional(Value::small_integer(1)), positional(Value::small_integer(2)) });
    ASSERT_TRUE(match);
    EXPECT_TRUE(match->argument_scores.empty());

    auto const& typed = defined(rt, "define n(a, b::integer) => 1", "n");
    match = method_signature_match(rt, typed, std::vector { positional(Value::small_integer(1)), positional(Value::small_integer(2)) });
    ASSERT_TRUE(match);
    // One typed parameter is enough to give the untyped ones a slot too: `a` gets 0, and the exact
    // integer match of `b` gets 10000. The empty list above thus stands for a signature without
    // types.
    EXPECT_EQ(match->argument_scores, (std::vector<uint64_t> { 0, 10000 }));
}

// ==== The method prefix of errors ====

TEST(MethodErrors, PrefixOnlyPositionedErrorsOnce)
{
    Runtime rt;
    // The methods are built by hand because evaluated source text leaves source_file empty, and
    // the prefix needs one.
    ast::MethodDef method;
    method.name = "f";
    method.source_file = "lib.rorar";
    ast::MethodDef no_file;
    no_file.name = "g";
    auto positioned = [](std::string message, uint64_t line, uint64_t column) {
        TanvoError error(std::move(message));
        error.data().line = line;
        error.data().column = column;
        return error;
    };
    struct Case {
        TanvoError error;
        ast::MethodDef const* method;
        std::string_view message;
    };
    // A prefix needs a file name and a position, where a nonzero line or column is enough: (0, 3)
    // gets one and (0, 0) does not. A message that already names a method stays as it is, so an
    // error passing through nested calls keeps the innermost method.
    Case const cases[] = {
        { positioned("boom", 2, 3), &method, "in method `f` defined in `lib.rorar`: boom" },
        { positioned("boom", 0, 3), &method, "in method `f` defined in `lib.rorar`: boom" },
        { positioned("boom", 0, 0), &method, "boom" },
        { positioned("boom", 2, 3), &no_file, "boom" },
        { positioned("in method `g` defined in `x`: boom", 2, 3), &method, "in method `g` defined in `x`: boom" },
    };
    for (auto const& c : cases) {
        TanvoError result = annotate_method_source_error(c.error, *c.method);
        EXPECT_EQ(result.message(), c.message);
        EXPECT_EQ(result.line(), c.error.line());
    }
}

}
