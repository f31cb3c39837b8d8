/*
 * Checks the name functions against small tables and hand-made strings: lowering of ASCII letters,
 * comparison, positional indexes and the keys of member methods. Whether text is borrowed or
 * copied is seen by comparing data pointers, since equal text would not show the difference. Bytes
 * outside ASCII are expected to come through unchanged and to compare as they stand.
 */
#include "runtime/names.h"

#include <gtest/gtest.h>

namespace tanvo {

TEST(Names, NormalizeLowersAsciiOnly)
{
    struct Case { std::string_view in, out; };
    constexpr Case cases[] = {
        { "LOCAL_Name", "local_name" },
        { "\xC3\x84RGER", "\xC3\x84rger" },              // the umlaut keeps its case
        { "stra\xC3\x9F" "e", "stra\xC3\x9F" "e" },
        { "", "" },
        { "@[`{AZaz09_-", "@[`{azaz09_-" },                // the neighbours of A-Z and a-z
        { "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "abcdefghijklmnopqrstuvwxyz0123456789" },
        { "\xC1\xDA\x81\x9A\xC1\xC1\xC1\xC1\xC1", "\xC1\xDA\x81\x9A\xC1\xC1\xC1\xC1\xC1" },  // high bytes whose low bits spell letters
    };
    for (auto const& c : cases) {
        EXPECT_EQ(names::normalize(c.in), c.out) << testing::PrintToString(c.in);
        // Input and expected output differ just when the input holds an ASCII capital, so the same
        // table also gives the answer for has_upper_ascii.
        EXPECT_EQ(names::has_upper_ascii(c.in), c.in != c.out) << testing::PrintToString(c.in);
    }
}

TEST(Names, NormalizeCowBorrowsLowerCaseText)
{
    std::string storage;
    std::string_view lower = "already_lower";
    // Equal pointers show that the view is the caller's own text, so it is valid no longer than
    // that text.
    EXPECT_EQ(names::normalize_cow(lower, storage).data(), lower.data());
    EXPECT_EQ(names::normalize_cow("MiXed", storage), "mixed");
}

TEST(Names, NormalizedEq)
{
    EXPECT_TRUE(names::normalized_eq("Array", "ARRAY"));
    EXPECT_FALSE(names::normalized_eq("abc", "abcd"));
    EXPECT_TRUE(names::normalized_eq("", ""));
    EXPECT_FALSE(names::normalized_eq("\xC3\x84", "\xC3\xA4"));
}

// The word loads overlap at every length: a difference at any one byte, and only a difference,
// makes two names unequal; the bytes around the names are never read as theirs.
TEST(Names, SameBytesSeesEveryByteAtEveryLength)
{
    std::string const text = "abcdefghijklmnopqrstuvwxyz";
    for (size_t n = 0; n <= 20; ++n) {
        // The bytes around the name differ between left and right, so a load that counted a
        // neighbour would call equal names different.
        std::string left = "#" + text.substr(0, n) + "!";
        std::string right = "?" + text.substr(0, n) + "*";
        std::string_view a(left.data() + 1, n);
        std::string_view b(right.data() + 1, n);
        EXPECT_TRUE(names::same_bytes(a, b)) << n;
        EXPECT_FALSE(names::same_bytes(a, std::string_view(right.data() + 1, n + 1))) << n;
        for (size_t i = 0; i < n; ++i) {
            std::string changed = right;
            // The text has no capitals, so 'A' is sure to differ from the byte it replaces; the 1
            // skips the leading guard byte.
            changed[1 + i] = 'A';
            EXPECT_FALSE(names::same_bytes(a, std::string_view(changed.data() + 1, n))) << n << " at " << i;
        }
    }
}

TEST(Names, PositionalArgIndex)
{
    struct Case { std::string_view name; std::optional<uint64_t> index; };
    // The text counts from one and the index from zero, so "007" gives 6. Zero has no index, and a
    // number past 64 bits is refused instead of wrapping.
    Case const cases[] = {
        { "", std::nullopt }, { "0", std::nullopt }, { "00", std::nullopt }, { "+1", std::nullopt },
        { "-1", std::nullopt }, { " 1", std::nullopt }, { "1a", std::nullopt },
        { "\xEF\xBC\x91", std::nullopt },  // full-width digit one
        { "1", 0 }, { "9", 8 }, { "01", 0 }, { "007", 6 }, { "12", 11 },
        { "18446744073709551615", UINT64_MAX - 1 }, { "18446744073709551616", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(names::positional_arg_index(c.name), c.index) << testing::PrintToString(c.name);
}

TEST(Names, NormalizedNameOwnsOnlyWhenItMustAndSurvivesCopies)
{
    std::string items = "items";
    NormalizedName borrowed(items);
    EXPECT_TRUE(borrowed.borrows());
    EXPECT_EQ(borrowed.text().data(), items.data());

    NormalizedName owned("Items");
    EXPECT_FALSE(owned.borrows());
    EXPECT_EQ(owned.text(), "items");
    EXPECT_FALSE(owned.is_positional());
    NormalizedName copy = owned;
    EXPECT_EQ(copy.text(), "items");
    // A copy of an owning name must point into its own buffer, or it would dangle once the
    // original is gone.
    EXPECT_NE(copy.text().data(), owned.text().data());

    NormalizedName digit("3");
    EXPECT_EQ(digit.text(), "3");
    EXPECT_EQ(digit.positional_index(), 2u);
}

TEST(Names, MemberMethodKeys)
{
    EXPECT_EQ(names::member_method_key("Array", "Insert"), "array->insert");
    EXPECT_EQ(names::member_method_key("", "insert"), "->insert");
    EXPECT_EQ(names::member_method_key("A", "b->C"), "a->b->c");
    EXPECT_EQ(names::member_method_key_with_normalized_method("Integer", "+"), "integer->+");
    // Here just the type half is lowered; the method half is taken as already normalized, so
    // "Keep" stays as given.
    EXPECT_EQ(names::member_method_key_with_normalized_method("T", "Keep"), "t->Keep");
    EXPECT_EQ(names::member_method_key_from_normalized("Ab", "Cd"), "Ab->Cd");
}

}
