/*
 * Pins down how a method descriptor such as `point->move(dx, dy)` is split into a type name and a
 * method name, and how member methods are listed from a Runtime's method table. The listing test
 * fills that table by hand with ast::MethodDef nodes, so no source text is parsed.
 */
#include "ast.h"
#include "runtime/objects/reflection.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

namespace tanvo {

TEST(Reflection, DescriptorParts)
{
    struct Case { std::string_view text; std::optional<std::string> type; std::optional<std::string> method; };
    Case const cases[] = {
        { "point->move(dx, dy)::point", "point", "move" },
        { "size()", std::nullopt, "size" },
        { "->", std::nullopt, std::nullopt },
        { "a -> b ( c )", "a", "b" },
        { "\u00A0a\u2003->\tb(", "a", "b" },  // Unicode white space is trimmed too
        { "a->b->c(x)", "a->b", "c" },
        { "  ->m()", std::nullopt, "m" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(runtime::reflection::reflection_descriptor_type_name(c.text), c.type) << c.text;
        EXPECT_EQ(runtime::reflection::reflection_descriptor_method_name(c.text), c.method) << c.text;
    }
}

// Methods registered after a listing show up in the next one.
TEST(Reflection, MemberMethodListingFollowsTheTable)
{
    Runtime rt;
    auto add = [&](std::string key, std::string receiver, std::string name) {
        auto method = std::make_shared<ast::MethodDef>();
        method->receiver = std::move(receiver);
        method->name = std::move(name);
        rt.methods.members[std::move(key)].push_back(std::move(method));
    };
    add("point->y", "Point", "y");
    EXPECT_EQ(reflection_member_methods_for(rt, "POINT"), std::vector<std::string> { "Point->y()" });
    add("point->x", "point", "x");
    add("pointer->z", "pointer", "z");
    // The queried name is matched against the receiver without regard to case, while the entries
    // keep the spelling their receiver was registered with. `pointer` stays out, so a shared
    // beginning is not enough, and y stays ahead of x.
    EXPECT_EQ(reflection_member_methods_for(rt, "point"), (std::vector<std::string> { "Point->y()", "point->x()" }));
    EXPECT_TRUE(reflection_member_methods_for(rt, "poin").empty());
}

}
