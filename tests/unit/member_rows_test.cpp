#include "runtime/member_router.h"

#include <gtest/gtest.h>

#include <string>

namespace tanvo {

namespace {

bool family_holds(std::span<MemberRow const> family, MemberRow const* row)
{
    return row && row >= family.data() && row < family.data() + family.size();
}

// The first family with a row for the receiver's kind answers: the kinds column decides
// where a name that several families know ends.
TEST(MemberRows, TheFirstFamilyServingTheKindAnswers)
{
    struct Case {
        ValueKind kind;
        std::string_view name;
        std::span<MemberRow const> (*family)();
    };
    Case const cases[] = {
        { ValueKind::Date, "set", date_member_family },
        { ValueKind::Array, "set", collection_member_family },
        { ValueKind::Date, "year", date_member_family },
        { ValueKind::Map, "year", date_member_family },  // refused there, not read as an entry
        { ValueKind::Bytes, "append", bytes_member_family },
        { ValueKind::String, "append", collection_member_family },
        { ValueKind::Array, "asbytes", bytes_member_family },
        { ValueKind::Tag, "removeall", text_member_family },
        { ValueKind::Array, "removeall", collection_member_family },
        { ValueKind::SmallInteger, "bitand", bit_member_family },
        { ValueKind::String, "bitand", bit_member_family },
        { ValueKind::Capture, "detach", invocation_member_family },
    };
    for (auto const& c : cases) {
        EXPECT_TRUE(family_holds(c.family(), find_builtin_member(c.kind, c.name)))
            << c.name << " on kind " << int(c.kind);
    }
    EXPECT_EQ(find_builtin_member(ValueKind::Map, "nosuchmember"), nullptr);
}

// The table answers every name and kind as a walk over the families in their order does, and
// nothing for a name no row has, however close to one it is.
TEST(MemberRows, TheTableAnswersAsAWalkOverTheFamilies)
{
    std::span<MemberRow const> const families[] = { date_member_family(), bytes_member_family(),
        text_member_family(), invocation_member_family(), collection_member_family(), conversion_member_family(),
        bit_member_family(), reflection_member_family(), text_generic_member_family(), iteration_member_family(),
        web_compat_member_family() };
    auto walk = [&](ValueKind kind, std::string_view name) -> MemberRow const* {
        for (auto const& family : families) {
            if (auto const* row = find_family_row(family, kind, name))
                return row;
        }
        return nullptr;
    };
    auto known = [&](std::string_view name) {
        for (auto const& family : families) {
            for (auto const& row : family) {
                if (row.name == name)
                    return true;
            }
        }
        return false;
    };
    size_t rows = 0;
    for (auto const& family : families) {
        for (auto const& row : family) {
            ++rows;
            for (size_t k = 0; k <= size_t(ValueKind::EachHandler); ++k) {
                auto kind = ValueKind(k);
                ASSERT_EQ(find_builtin_member(kind, row.name), walk(kind, row.name)) << row.name << " on kind " << k;
            }
            std::string name(row.name);
            for (std::string near : { name + "x", name.substr(0, name.size() - 1), "_" + name, name + name }) {
                if (!known(near)) {
                    ASSERT_EQ(find_builtin_member(ValueKind::String, near), nullptr) << near;
                }
            }
        }
    }
    EXPECT_GT(rows, 100u);
    EXPECT_EQ(find_builtin_member(ValueKind::String, ""), nullptr);
}

// Write-back follows the effect of the row a receiver reaches, so a row's kinds and effect
// together say which variables a call changes.
TEST(MemberRows, EffectsHoldForTheKindsTheyName)
{
    constexpr auto none = MemberEffect::None;
    constexpr auto in_place = MemberEffect::InPlace;
    constexpr auto updated = MemberEffect::AnswersUpdated;
    constexpr auto both = MemberEffect::Both;
    struct Case {
        ValueKind kind;
        std::string_view name;
        MemberEffect effect;
    };
    constexpr Case cases[] = {
        { ValueKind::Array, "pop", in_place },          // answers what it took
        { ValueKind::Map, "pop", none },
        { ValueKind::Object, "removefirst", in_place },
        { ValueKind::Array, "unshift", both },
        { ValueKind::Object, "unshift", none },         // the object's items answer it elsewhere
        { ValueKind::Map, "set", both },
        { ValueKind::Object, "set", none },
        { ValueKind::Array, "appendchar", updated },
        { ValueKind::Date, "addseconds", updated },
        { ValueKind::Date, "append", none },
        { ValueKind::Date, "year", none },
        { ValueKind::String, "trimleft", updated },
        { ValueKind::Bytes, "trim", none },
        { ValueKind::Array, "sort", none },
    };
    for (auto const& c : cases)
        EXPECT_EQ(member_effect(c.kind, c.name), c.effect) << c.name << " on kind " << int(c.kind);
}

TEST(MemberRows, ANameHasTheEffectsOfTheRowsItReaches)
{
    EXPECT_EQ(member_name_effect("pop"), MemberEffect::InPlace);
    EXPECT_EQ(member_name_effect("insert"), MemberEffect::Both);
    EXPECT_EQ(member_name_effect("roll"), MemberEffect::AnswersUpdated);
    // The underscore spelling of the text member is no collection member and writes nothing back.
    EXPECT_EQ(member_name_effect("remove_all"), MemberEffect::None);
    EXPECT_EQ(member_name_effect("size"), MemberEffect::None);
    EXPECT_EQ(member_name_effect("nosuchmember"), MemberEffect::None);
}

}

}
