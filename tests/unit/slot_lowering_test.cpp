#include "parser.h"
#include "runtime/variables/slot_lowering.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tanvo {

using namespace ast;

namespace {

Program lowered(std::string_view source)
{
    auto parsed = parse(source);
    EXPECT_FALSE(parsed.is_error()) << source << ": " << (parsed.is_error() ? parsed.error().text() : "");
    Program program = parsed.is_error() ? Program {} : parsed.release_value();
    lower_program(program);
    return program;
}

// Every local slot in a subtree, in tree order: "name=slot" or "name=-".
void collect_slots(Expr const& expr, std::string& out);

void collect_list(std::vector<Expr> const& list, std::string& out)
{
    for (auto const& e : list)
        collect_slots(e, out);
}

void note(std::string& out, std::string_view name, std::optional<uint64_t> slot)
{
    if (!out.empty())
        out += ' ';
    out += name;
    out += '=';
    out += slot ? std::to_string(*slot) : "-";
}

void collect_slots(Expr const& expr, std::string& out)
{
    Expr const& node = expr.unwrapped();
    if (auto const* variable = node.get_if<Variable>())
        return note(out, variable->name, variable->local_slot);
    if (auto const* declaration = node.get_if<LocalDecl>()) {
        for (auto const& binding : declaration->bindings) {
            note(out, binding.name, binding.local_slot);
            if (binding.value)
                collect_slots(*binding.value, out);
        }
        return;
    }
    if (auto const* capture = node.get_if<ast::Capture>())
        return collect_list(capture->body, out);
    if (auto const* block = node.get_if<Block>())
        return collect_list(block->body, out);
    if (auto const* binary = node.get_if<Binary>()) {
        collect_slots(*binary->left, out);
        return collect_slots(*binary->right, out);
    }
    if (auto const* assign = node.get_if<Assign>()) {
        collect_slots(*assign->target, out);
        return collect_slots(*assign->value, out);
    }
    if (auto const* branches = node.get_if<If>()) {
        for (auto const& branch : branches->branches) {
            collect_slots(branch.condition, out);
            collect_slots(branch.body, out);
        }
        return;
    }
    if (auto const* conditional = node.get_if<Conditional>()) {
        collect_slots(*conditional->condition, out);
        collect_slots(*conditional->then_expr, out);
        return collect_slots(*conditional->else_expr, out);
    }
    if (auto const* associate = node.get_if<Associate>()) {
        collect_slots(*associate->target, out);
        return collect_slots(*associate->capture, out);
    }
    if (auto const* call = node.get_if<Call>()) {
        for (auto const& arg : call->args)
            collect_slots(arg.value, out);
        return;
    }
    if (auto const* define = node.get_if<Define>())
        return collect_slots(*define->method->body, out);
    if (auto const* query = node.get_if<Query>()) {
        for (auto const& source : query->query->sources)
            collect_slots(*source.source, out);
        return collect_slots(query->query->action.value, out);
    }
}

std::string slots_of(std::string_view source)
{
    std::string out;
    for (auto const& statement : lowered(source))
        collect_slots(statement, out);
    return out;
}

}

TEST(SlotLowering, NumbersTheBodiesOfCaptures)
{
    struct Case { std::string_view source, slots; };
    constexpr Case cases[] = {
        // The top level numbers its locals across statements.
        { "local(x = 1); #x", "x=0 x=0" },
        { "#a = 1; local(b = 2); #b + #a", "a=0 b=1 b=1 a=0" },
        { "{ local(x = 1); #x }", "x=0 x=0" },
        { "{ local(a = 1); local(B = 2); #b + #A }", "a=0 B=1 b=1 A=0" },
        // A declaration after an if gets no number; one after a conditional expression does.
        { "{ local(a = 1); if (#a) { 2 }; local(b = 3); #b }", "a=0 a=0 b=- b=-" },
        { "{ local(a = 1); #a ? 2 | 3; local(b = 3); #b }", "a=0 a=0 b=1 b=1" },
        // Digit names are positional and never numbered.
        { "{ local(a = 1); #1 + #a + #2 }", "a=0 1=- a=0 2=-" },
        // A capture's numbers start again at 0.
        { "{ local(a = 1); { local(b = 2); #a + #b } }", "a=0 b=0 a=- b=0" },
        { "{ #x = 1; #x }", "x=0 x=0" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(slots_of(c.source), c.slots) << c.source;
}

TEST(SlotLowering, MethodsNumberSelfThenParametersThenLocals)
{
    struct Case { std::string_view source, slots; };
    constexpr Case cases[] = {
        { "define t->m(a, b) => { local(c = 1); #a + #c + #self }", "c=3 a=1 c=3 self=0" },
        { "define f(a, b) => { local(c = 1); #b + #c }", "c=2 b=1 c=2" },
        { "define f(b) => { #1 + #b }", "1=- b=0" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(slots_of(c.source), c.slots) << c.source;
}

TEST(SlotLowering, ComputedNameStopsLaterNumbering)
{
    EXPECT_EQ(slots_of("{ local(a = 1); local(#a = 2); local(c = 3); #a + #c }"), "a=0 =- c=- a=0 c=-");
}

TEST(SlotLowering, LoopBlocksShareTheEnclosingNumbersUnlessTheyDeclare)
{
    EXPECT_EQ(slots_of("{ local(i = 0); while(#i < 3) => { #i = #i + 1 } }"), "i=0 i=0 i=0 i=0");
    // A declaration anywhere in the block, even inside a nested capture, gives it its own table.
    EXPECT_EQ(slots_of("{ local(i = 0); while(#i < 3) => { { local(z = 1) }; #i } }"), "i=0 i=0 z=0 i=-");
    // A body that stores only to names the enclosing table numbers runs in the enclosing frame; a
    // `loop` body that assigns a name first numbers it in its round's table, and a `while` body
    // doing so gets a frame of its own, so it numbers nothing new.
    EXPECT_EQ(slots_of("local(a = 1, b = 0); loop(2) => { #b = #a }; #b"), "a=0 b=1 b=1 a=0 b=1");
    EXPECT_EQ(slots_of("local(a = 1); loop(2) => { #b = #a }; #b"), "a=0 b=0 a=- b=-");
    EXPECT_EQ(slots_of("local(i = 0); while(#i < 3) => { #j = #i }; #j"), "i=0 i=0 j=- i=0 j=-");
}

TEST(SlotLowering, MethodsNumberPastBranchesThatAddNoName)
{
    struct Case { std::string_view source, slots; };
    constexpr Case cases[] = {
        { "define f(n) => { if (#n) { return #n }; local(a = 1, b = 2); #a + #b }", "n=0 a=1 b=2 a=1 b=2" },
        // A branch that declares, or stores to a name no table numbers, may leave it in the frame.
        { "define f(n) => { if (#n) { local(p = 1) }; local(a = 1); #a }", "n=0 p=- a=- a=-" },
        { "define f(n) => { if (#n) { #q = 1 }; local(a = 1); #a }", "n=0 q=- a=- a=-" },
        { "define f(n) => { if (#n) { 1 + (#q = 1) }; local(a = 1); #a }", "n=0 q=- a=- a=-" },
        // A store to a parameter adds nothing; a later condition that stores to a new name may.
        { "define f(n) => { if (#n) { #n = 2 }; local(a = 1); #a }", "n=0 n=0 a=1 a=1" },
        { "define f(n) => { if (#n) { 1 } else if ((#c = 2)) { 3 }; local(a = 1); #a }", "n=0 c=1 a=- a=-" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(slots_of(c.source), c.slots) << c.source;
}

TEST(SlotLowering, RoundsThatReadTheirPositionalValuesNumberTheNamesTheyAssign)
{
    // Such a round runs in a frame of its own, so the names it assigns first are numbered there
    // and the enclosing body's next names follow its own; so does a round that assigns a new name.
    EXPECT_EQ(slots_of("local(t = 0); loop(2) => { #r = #1; #t = #r }; local(z = 1); #z"), "t=0 r=0 1=- t=- r=0 z=1 z=1");
    EXPECT_EQ(slots_of("local(t = 0); loop(2) => { #r = loop_count; #t = #r }; local(z = 1); #z"), "t=0 r=0 t=- r=0 z=1 z=1");
    EXPECT_EQ(slots_of("local(t = 0, r = 0); loop(2) => { #r = loop_count; #t = #r }; local(z = 1); #z"),
        "t=0 r=1 r=1 t=0 r=1 z=2 z=2");
}

TEST(SlotLowering, DoBlocksNumberOnlyWhatTheyDeclare)
{
    struct Case { std::string_view source, slots; };
    constexpr Case cases[] = {
        // The block's own table starts at 0; the item keeps the row's number, an outer local none.
        { "local(t = 0); with x in #t do { local(a = #x, b = #a); #t = #b + #x }",
            "t=0 t=0 a=0 x=0 b=1 a=0 t=- b=1 x=0" },
        // An assignment there numbers nothing, as the name may live further out.
        { "with x in 1 do { #n = #x; local(a = 1); #a + #n }", "n=- x=0 a=0 a=0 n=-" },
        // Nor does a declaration under a condition, or after one.
        { "with x in 1 do { if (#x) { local(c = 1) }; local(a = 1); #a }", "x=0 c=- a=- a=-" },
        // The item declared again is the block's own.
        { "with x in 1 do { local(x = #x); #x }", "x=0 x=0 x=0" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(slots_of(c.source), c.slots) << c.source;
}

TEST(SlotLowering, HintsComeFromTheNamesWithoutRegardToCase)
{
    auto program = lowered("MATH_ABS(1); sizes(2); math_ceiling(3); given_block(); #a->Size; #a->sizes");
    auto hint = [&](size_t i) { return program[i].unwrapped().as<Call>().call_hint; };
    auto member = [&](size_t i) { return program[i].unwrapped().as<TargetCall>().method_hint; };
    EXPECT_EQ(hint(0), CallHint::MathAbs);
    EXPECT_EQ(hint(1), CallHint::None);
    EXPECT_EQ(hint(2), CallHint::MathCeiling);
    EXPECT_EQ(hint(3), CallHint::GivenBlockSnake);
    EXPECT_EQ(member(4), MemberHint::Size);
    EXPECT_EQ(member(5), MemberHint::None);
    EXPECT_EQ(call_hint_canonical_name(CallHint::LoopAbort), "loopabort");
    EXPECT_EQ(member_hint_canonical_name(MemberHint::With), "with");
}

TEST(SlotLowering, NumberingTable)
{
    LocalSlotFrame frame(false);
    frame.seed("Self");
    frame.seed("2");
    EXPECT_EQ(frame.lookup("SELF"), 0u);
    EXPECT_EQ(frame.lookup("2"), std::nullopt);
    EXPECT_EQ(frame.allocate_static_name("x"), std::nullopt);  // allocation is off
    frame.set_allocating(true);
    EXPECT_EQ(frame.allocate_static_name("x"), 1u);
    EXPECT_EQ(frame.allocate_static_name("X"), 1u);
    EXPECT_EQ(frame.insert_normalized("y"), 2u);
    EXPECT_EQ(frame.lookup("z"), std::nullopt);
}

TEST(SlotLowering, CacheLowersEachTextOnceUnlessSwitchedOff)
{
    unsetenv("TANVO_PARSE_CACHE");
    std::string source = "{ local(cache_probe = 41); #cache_probe + 1 }";
    size_t before = lowered_program_cache_size();
    auto first = lower_program_cached(source);
    auto second = lower_program_cached(source);
    ASSERT_FALSE(first.is_error());
    ASSERT_FALSE(second.is_error());
    EXPECT_EQ(first.value().get(), second.value().get());
    EXPECT_EQ(lowered_program_cache_size(), before + 1);

    setenv("TANVO_PARSE_CACHE", "OFF", 1);
    auto third = lower_program_cached(source);
    auto fresh = lower_program_cached("{ 'never stored' }");
    unsetenv("TANVO_PARSE_CACHE");
    ASSERT_FALSE(third.is_error());
    ASSERT_FALSE(fresh.is_error());
    EXPECT_NE(third.value().get(), first.value().get());
    EXPECT_EQ(lowered_program_cache_size(), before + 1);

    // A text that fails to parse is not stored.
    EXPECT_TRUE(lower_program_cached("1 + 'open").is_error());
    EXPECT_EQ(lowered_program_cache_size(), before + 1);
}

}
