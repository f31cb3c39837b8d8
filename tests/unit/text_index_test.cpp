#include "runtime/text/text_index.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace tanvo;
using namespace tanvo::text;

namespace {

// Character starts by the plain rule: byte 0 and every byte that is not 10xxxxxx.
std::vector<size_t> naive_starts(std::string_view text)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 0 || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    }
    return starts;
}

std::string long_mixed_text()
{
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text += "a\xC3\xA9";              // a, é
        text += "\xE2\x82\xAC";           // €
        if (i % 7 == 0)
            text += "\xF0\x9F\x98\x80";   // 😀
        if (i % 50 == 0)
            text += "\x80\x80";           // stray continuation bytes
    }
    return text;
}

}

TEST(TextIndex, CountsCharactersNotBytes)
{
    struct Case {
        std::string_view text;
        size_t count;
    };
    Case const cases[] = {
        { "", 0 },
        { "abc", 3 },
        { "\xC3\xA9", 1 },
        { "a\xE2\x82\xAC" "b", 3 },
        { "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2 },
        { "\x80" "a", 2 },          // a leading stray byte is a character of its own
        { "a\x80\x80" "b", 2 },     // later stray bytes stay with the character before
        { "abcdefghijklmnop\xC3\xA9qrstuvwxyz", 27 },  // the word-at-a-time loop and its tail
    };
    for (auto const& c : cases)
        EXPECT_EQ(char_count(c.text), c.count) << testing::PrintToString(c.text);
}

TEST(TextIndex, DecodesWellFormedAndReplacesMalformed)
{
    struct Case {
        std::string_view text;
        char32_t code_point;
        size_t length;
    };
    Case const cases[] = {
        { "A", U'A', 1 },
        { "\xC3\xA9", U'\u00E9', 2 },
        { "\xE2\x82\xAC", U'\u20AC', 3 },
        { "\xF0\x9F\x98\x80", U'\U0001F600', 4 },
        { "\xC0\xAF", 0xFFFD, 2 },          // overlong '/'
        { "\xED\xA0\x80", 0xFFFD, 3 },      // surrogate
        { "\xF4\x90\x80\x80", 0xFFFD, 4 },  // past U+10FFFF
        { "\xC3\xA9\x80", 0xFFFD, 3 },      // one continuation byte too many
        { "\xE2\x82", 0xFFFD, 2 },          // cut short
        { "\xFF", 0xFFFD, 1 },
    };
    for (auto const& c : cases) {
        auto decoded = decode_char(c.text, 0);
        EXPECT_EQ(decoded.code_point, c.code_point) << testing::PrintToString(c.text);
        EXPECT_EQ(decoded.length, c.length) << testing::PrintToString(c.text);
    }
}

TEST(TextIndex, EncodesEveryLength)
{
    for (char32_t c : { U'A', U'\u00E9', U'\u20AC', U'\U0001F600' }) {
        std::string bytes;
        append_utf8(bytes, c);
        EXPECT_EQ(decode_char(bytes, 0).code_point, c);
        EXPECT_EQ(decode_char(bytes, 0).length, bytes.size());
    }
}

TEST(TextIndex, AsciiTestCoversTheTail)
{
    EXPECT_TRUE(is_ascii(""));
    EXPECT_TRUE(is_ascii("plain ascii text, longer than eight"));
    EXPECT_FALSE(is_ascii("plain ascii text\xC3\xA9"));
    EXPECT_FALSE(is_ascii("\xC3\xA9plain ascii text"));
}

// The index, and a scan without one, agree with the plain rule at every position.
TEST(TextIndex, PositionsAgreeWithAPlainScan)
{
    std::string const texts[] = { "", "ascii only", "\x80\x80" "abc", long_mixed_text(), std::string(500, 'x') };
    for (auto const& text : texts) {
        auto starts = naive_starts(text);
        CharIndex index(text);
        Chars indexed(text, &index);
        Chars scanned(text);
        ASSERT_EQ(index.count(), starts.size());
        ASSERT_EQ(scanned.count(), starts.size());
        for (size_t i = 0; i <= starts.size(); ++i) {
            size_t expected = i < starts.size() ? starts[i] : text.size();
            ASSERT_EQ(index.byte_offset(text, i), expected) << "character " << i;
            ASSERT_EQ(scanned.byte_offset(i), expected) << "character " << i;
            ASSERT_EQ(index.char_index(text, expected), i) << "character " << i;
            ASSERT_EQ(indexed.char_index(expected), i) << "character " << i;
        }
        EXPECT_EQ(index.byte_offset(text, starts.size() + 10), text.size());
    }
}

TEST(TextIndex, SlicesAndCharactersByPosition)
{
    std::string text = long_mixed_text();
    CharIndex index(text);
    Chars indexed(text, &index);
    Chars scanned(text);
    size_t count = scanned.count();
    for (size_t first : { size_t(0), size_t(1), size_t(63), size_t(64), size_t(65), count - 1, count, count + 5 }) {
        for (size_t length : { size_t(0), size_t(1), size_t(70), size_t(100000) }) {
            EXPECT_EQ(indexed.slice(first, length), scanned.slice(first, length)) << first << "+" << length;
        }
        EXPECT_EQ(indexed.at(first), scanned.at(first)) << first;
        EXPECT_EQ(indexed.char_text(first), scanned.char_text(first)) << first;
    }
    Chars small("a\xC3\xA9" "b");
    EXPECT_EQ(small.slice(1, 1), "\xC3\xA9");
    EXPECT_EQ(small.at(1), U'\u00E9');
    EXPECT_EQ(small.at(3), std::nullopt);
    EXPECT_EQ(small.char_text(3), "");
}

TEST(TextIndex, KeptIndexAnswersForTheValueItIsAskedAbout)
{
    Value original = Value::string(long_mixed_text());
    size_t count = char_count(original.text());
    EXPECT_EQ(value_chars(original).count(), count);
    EXPECT_EQ(value_chars(original).count(), count);

    // A copy shares the text and so its index; a writer copies the shared box and the copy is
    // counted afresh, while the original keeps its answer.
    Value changed = original;
    EXPECT_EQ(changed.text_facts(), original.text_facts());
    changed.text_mut() += "\xC3\xA9\xC3\xA9";
    EXPECT_EQ(changed.text_facts(), nullptr);
    EXPECT_EQ(value_chars(changed).count(), count + 2);
    EXPECT_EQ(value_chars(original).count(), count);
    EXPECT_EQ(original.text(), long_mixed_text());

    // A write in place drops the index its box kept.
    changed.text_mut() += "z";
    EXPECT_EQ(changed.text_facts(), nullptr);
    EXPECT_EQ(value_chars(changed).count(), count + 3);
    EXPECT_EQ(value_chars(changed).char_text(count + 2), "z");
}

TEST(TextIndex, IndexingLeavesTheTextUnshared)
{
    // An index held outside the box would share it, and the next append in place would copy.
    Value text = Value::string(long_mixed_text());
    (void)value_chars(text).char_text(500);
    EXPECT_FALSE(text.is_shared());
    EXPECT_NE(text.text_facts(), nullptr);
}

TEST(TextIndex, APositionStepsOverAtMostOneStride)
{
    std::string long_text;
    for (int i = 0; i < 50000; ++i)
        long_text += "\xC3\xA9z";
    Value text = Value::string(long_text);
    Chars chars = value_chars(text);
    size_t before = chars_stepped();
    for (size_t i = 99000; i < 100000; ++i)
        ASSERT_EQ(chars.char_text(i), i % 2 ? "z" : "\xC3\xA9") << i;
    EXPECT_LE(chars_stepped() - before, 1000u * 63);
    // ASCII text needs no steps at all.
    Value ascii = Value::string(std::string(100000, 'q'));
    before = chars_stepped();
    EXPECT_EQ(value_chars(ascii).char_text(99999), "q");
    EXPECT_EQ(value_chars(ascii).char_index(99999), 99999u);
    EXPECT_EQ(chars_stepped(), before);
}

TEST(TextIndex, ThreadsSharingATextShareOneIndex)
{
    // Each thread holds its own copy of one text: the first to ask keeps the index in the box,
    // the others use it, and every answer is the plain scan's.
    Value text = Value::string(long_mixed_text());
    publish(text);
    Chars scanned(text.text());
    size_t count = scanned.count();
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t, copy = text] {
            Chars chars = value_chars(copy);
            for (size_t i = size_t(t); i < count; i += 3)
                wrong[size_t(t)] += chars.char_text(i) != scanned.char_text(i);
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(wrong[size_t(t)], 0) << t;
    EXPECT_NE(text.text_facts(), nullptr);
}

TEST(TextIndex, PositionsAskedInAnyOrderAgreeWithThePlainRule)
{
    // The index steps from its marks, from the last position asked, and a word at a time; every
    // order of asking must land on the same starts, stray continuation bytes included.
    Value text = Value::string(long_mixed_text());
    std::vector<size_t> starts = naive_starts(text.text());
    size_t count = starts.size();
    std::vector<size_t> forward(count), backward(count), strided, shuffled(count);
    for (size_t i = 0; i < count; ++i) {
        forward[i] = i;
        backward[i] = count - 1 - i;
        shuffled[i] = (i * 7919) % count;
    }
    for (size_t i = 0; i < count; i += 37)
        strided.push_back(i);
    for (size_t i = 1; i < count; i += 61)
        strided.push_back(i);
    struct Order {
        char const* name;
        std::vector<size_t> const& positions;
    };
    for (Order const& order : { Order { "forward", forward }, Order { "backward", backward },
             Order { "strided", strided }, Order { "shuffled", shuffled } }) {
        Value copy = Value::string(text.text());
        Chars chars = value_chars(copy);
        for (size_t i : order.positions)
            ASSERT_EQ(chars.byte_offset(i), starts[i]) << order.name << " at " << i;
        EXPECT_EQ(chars.byte_offset(count), text.text().size()) << order.name;
        EXPECT_EQ(chars.byte_offset(count + 5), text.text().size()) << order.name;
    }
}

TEST(TextIndex, HopsFromTheLastPositionAgreeWithThePlainRule)
{
    // Forward hops shorter than a stride step from the last position asked, before any marks
    // are made or after; longer hops and hops back go by the marks.
    Value text = Value::string(long_mixed_text());
    std::vector<size_t> starts = naive_starts(text.text());
    size_t count = starts.size();
    struct Walk {
        char const* name;
        std::vector<size_t> hops;  // added to the position in turn, round the text
    };
    Walk const walks[] = {
        { "one by one", { 1 } },
        { "just under a stride", { 63 } },
        { "a stride", { 64 } },
        { "mixed", { 1, 62, 63, 64, 65, 2, 127, 3 } },
        { "back and forth", { 40, count - 7, 9, count - 1 } },
        { "each twice", { 0, 1 } },
        { "again after hops", { 0, 5, 0, 70, 0, count - 3 } },
    };
    for (Walk const& walk : walks) {
        Value copy = Value::string(text.text());
        Chars chars = value_chars(copy);
        size_t at = 0;
        for (size_t step = 0; step < 2000; ++step) {
            ASSERT_EQ(chars.byte_offset(at), starts[at]) << walk.name << " at " << at;
            ASSERT_EQ(chars.char_text(at), Chars(text.text()).char_text(at)) << walk.name << " at " << at;
            at = (at + walk.hops[step % walk.hops.size()]) % count;
        }
    }
}

TEST(TextIndex, AScanByPositionStepsAboutOnceACharacter)
{
    std::string long_text;
    for (int i = 0; i < 20000; ++i)
        long_text += "\xC3\xA9z";
    Value text = Value::string(long_text);
    Chars chars = value_chars(text);
    size_t before = chars_stepped();
    for (size_t i = 0; i < 40000; ++i)
        ASSERT_EQ(chars.char_text(i), i % 2 ? "z" : "\xC3\xA9") << i;
    EXPECT_LE(chars_stepped() - before, 40000u + 64);
}

TEST(TextIndex, AScanReadingEachPositionTwiceStepsAboutOnceACharacter)
{
    std::string long_text;
    for (int i = 0; i < 20000; ++i)
        long_text += "z\xC3\xA9";
    Value text = Value::string(long_text);
    size_t before = chars_stepped();
    for (size_t i = 0; i < 40000; ++i) {
        std::string_view want = i % 2 ? "\xC3\xA9" : "z";
        ASSERT_EQ(char_value_at(text, i).text(), want) << i;
        ASSERT_EQ(char_value_at(text, i).text(), want) << i << " again";
    }
    EXPECT_LE(chars_stepped() - before, 40000u + 64);
}

TEST(TextIndex, AsciiCharacterValuesShareABoxThatAWriterCopies)
{
    Value a = char_value("q");
    Value b = char_value("q");
    EXPECT_EQ(a.heap_box(), b.heap_box());
    b.text_mut() += "!";
    EXPECT_EQ(a.text(), "q");
    EXPECT_EQ(b.text(), "q!");
    EXPECT_EQ(char_value("q").text(), "q");
    // Other characters are boxes of their own.
    EXPECT_NE(char_value("\xC3\xA9").heap_box(), char_value("\xC3\xA9").heap_box());
    EXPECT_EQ(char_value("\xC3\xA9").text(), "\xC3\xA9");
    EXPECT_EQ(char_value("ab").text(), "ab");
    // A value taken on a thread outlives the thread's own table.
    Value kept;
    std::thread([&] { kept = char_value("z"); }).join();
    EXPECT_EQ(kept.text(), "z");
    EXPECT_FALSE(kept.is_shared());
}

TEST(TextIndex, CharacterValueAtAgreesWithThePlainScan)
{
    // Short texts are scanned, long ones go by the index (ASCII without a table); a stray
    // continuation byte after an ASCII character belongs to that character.
    struct Case {
        char const* name;
        std::string text;
    };
    Case const cases[] = {
        { "empty", "" },
        { "short mixed", "a\xC3\xA9z\xE2\x82\xAC" },
        { "ascii then stray", "ab\x80\x80q" },
        { "stray first", "\x80x" },
        { "long ascii", std::string(300, 'k') + "end" },
        { "long mixed", long_mixed_text() },
    };
    for (Case const& c : cases) {
        Value text = Value::string(c.text);
        Chars plain(c.text);
        size_t count = naive_starts(c.text).size();
        std::vector<size_t> positions;
        for (size_t i = 0; i < count + 3; ++i)
            positions.push_back(i);
        for (size_t i = count; i-- > 0;)
            positions.push_back(i);
        positions.push_back(SIZE_MAX);
        for (size_t i : positions) {
            Value got = char_value_at(text, i);
            std::string_view want = plain.char_text(i);
            if (want.empty())
                ASSERT_TRUE(got.is_null()) << c.name << " at " << i;
            else
                ASSERT_EQ(got.text(), want) << c.name << " at " << i;
        }
    }
}

TEST(TextIndex, TwoByteCharactersByPositionShareABoxThatAWriterCopies)
{
    // é and ß are two bytes; "\xC0\x80" is an overlong form kept as its bytes; é followed by a
    // stray continuation byte is one three-byte character, never the kept é.
    std::string const piece = "a\xC3\xA9\xC3\x9F\xC0\x80\xC3\xA9\x80\xE2\x82\xAC";
    std::string long_text;
    while (long_text.size() < 2 * MIN_INDEXED_BYTES)
        long_text += piece;
    for (std::string const& source : { piece, long_text }) {
        Value text = Value::string(source);
        Chars plain(source);
        size_t count = naive_starts(source).size();
        for (size_t i = 0; i < count; ++i) {
            Value got = char_value_at(text, i);
            std::string_view want = plain.char_text(i);
            ASSERT_EQ(got.text(), want) << source.size() << " at " << i;
            Value again = char_value_at(text, i);
            if (want.size() == 2) {
                EXPECT_EQ(again.heap_box(), got.heap_box()) << source.size() << " at " << i;
            } else if (want.size() > 2) {
                EXPECT_NE(again.heap_box(), got.heap_box()) << source.size() << " at " << i;
            }
        }
        Value written = char_value_at(text, 1);
        written.text_mut() += "!";
        EXPECT_EQ(written.text(), "\xC3\xA9!");
        EXPECT_EQ(char_value_at(text, 1).text(), "\xC3\xA9");
        EXPECT_EQ(char_value_at(text, 4).text(), "\xC3\xA9\x80");
    }
    // A value taken on a thread outlives the thread's own table.
    Value kept;
    std::thread([&] { kept = char_value_at(Value::string(long_text), 2); }).join();
    EXPECT_EQ(kept.text(), "\xC3\x9F");
    EXPECT_FALSE(kept.is_shared());
}

TEST(TextIndex, CharacterPutIntoAValueAgreesWithTheRead)
{
    for (std::string const& source : { std::string("a\xC3\xA9z\xE2\x82\xAC\xC3\xA9"), long_mixed_text() }) {
        Value text = Value::string(source);
        Chars plain(source);
        size_t count = naive_starts(source).size();
        for (size_t i = 0; i < count + 2; ++i) {
            std::string_view want = plain.char_text(i);
            Value const before[] = { Value(), Value::small_integer(7), Value::string("q"), Value::string(want),
                char_value_at(text, i), char_value_at(text, i == 0 ? 1 : i - 1), Value::array({ Value::string(want) }) };
            for (Value const& start : before) {
                Value dst = start;
                put_char_value_at(text, i, dst);
                if (want.empty()) {
                    ASSERT_TRUE(dst.is_null()) << source.size() << " at " << i;
                } else {
                    ASSERT_TRUE(dst.is(ValueKind::String)) << source.size() << " at " << i;
                    ASSERT_EQ(dst.text(), want) << source.size() << " at " << i;
                }
            }
            // A value that already holds the character is left holding it, and a writer still copies.
            Value held = char_value_at(text, i);
            put_char_value_at(text, i, held);
            if (!want.empty() && want.size() <= 2) {
                EXPECT_EQ(held.heap_box(), char_value_at(text, i).heap_box()) << source.size() << " at " << i;
                held.text_mut() += "!";
                EXPECT_EQ(char_value_at(text, i).text(), want) << source.size() << " at " << i;
            }
        }
    }
}
