/*
 * Checks that parsing through the cache gives the same trees and errors as a direct parse, and
 * that an environment variable turns the sharing off. The tests hold a CacheSwitch while they
 * parse, so the variable has a known value whatever the surrounding process set. Sharing is judged
 * by comparing the addresses of the returned trees, and content by comparing their debug text.
 */
#include "parser.h"
#include "runtime/env_lock.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tanvo {

namespace {

// Sets TANVO_PARSE_CACHE for the life of the object and restores it afterwards.
class CacheSwitch {
public:
    // Without a value the variable is unset, which differs from passing an empty string. The
    // environment lock is held only while the variable changes, not for the life of the object, so
    // code under test can take it in between.
    explicit CacheSwitch(std::optional<std::string> value)
    {
        std::lock_guard lock(environment_lock());
        if (char const* old = std::getenv("TANVO_PARSE_CACHE"))
            m_saved = old;
        if (value)
            setenv("TANVO_PARSE_CACHE", value->c_str(), 1);
        else
            unsetenv("TANVO_PARSE_CACHE");
    }
    ~CacheSwitch()
    {
        std::lock_guard lock(environment_lock());
        if (m_saved)
            setenv("TANVO_PARSE_CACHE", m_saved->c_str(), 1);
        else
            unsetenv("TANVO_PARSE_CACHE");
    }

private:
    std::optional<std::string> m_saved;
};

// A text no other test parses, so that the first cached parse is a miss.
std::string fresh_source(std::string_view tag)
{
    static int counter = 0;
    // The counter makes each text unique within the process, as in "x_hit_1 + 1".
    return "x_" + std::string(tag) + "_" + std::to_string(++counter) + " + 1";
}

}

TEST(ParseCache, SwitchValues)
{
    struct Case {
        std::optional<std::string> value;
        bool disabled;
    };
    // Only whole off words count, in any case. Surrounding spaces are not trimmed, and an empty,
    // unknown or non-ASCII value leaves the cache on.
    Case const cases[] = {
        { std::nullopt, false },
        { "0", true },
        { "no", true },
        { "No", true },
        { "OFF", true },
        { "off", true },
        { "FALSE", true },
        { " off", false },
        { "off ", false },
        { "disabled", false },
        { "", false },
        { "1", false },
        { "\xFF", false },
    };
    for (auto const& c : cases) {
        CacheSwitch cache_switch(c.value);
        EXPECT_EQ(parse_cache_disabled(), c.disabled) << testing::PrintToString(c.value);
    }
}

TEST(ParseCache, AHitSharesTheStoredTree)
{
    CacheSwitch cache_switch(std::nullopt);
    std::string source = fresh_source("hit");
    auto first = MUST(parse_cached(source));
    auto second = MUST(parse_cached(source));
    EXPECT_EQ(first.get(), second.get());
    // Compares with a parse that bypasses the cache, so a stored tree that differs from the real
    // one would show.
    EXPECT_EQ(ast::program_debug_text(*first), ast::program_debug_text(MUST(parse(source))));
    // A different text with the same prefix is another entry.
    auto other = MUST(parse_cached(source + " "));
    EXPECT_NE(other.get(), first.get());
}

TEST(ParseCache, SwitchedOffParsesEveryTime)
{
    for (std::string_view value : { "OFF", "No", "0", "false" }) {
        CacheSwitch cache_switch { std::string(value) };
        std::string source = fresh_source("off");
        auto first = MUST(parse_cached(source));
        auto second = MUST(parse_cached(source));
        // Both trees are still held here, so different addresses really mean two separate parses.
        EXPECT_NE(first.get(), second.get()) << value;
        EXPECT_EQ(ast::program_debug_text(*first), ast::program_debug_text(*second));
    }
    for (std::string_view value : { " off", "disabled", "" }) {
        CacheSwitch cache_switch { std::string(value) };
        std::string source = fresh_source("on");
        EXPECT_EQ(MUST(parse_cached(source)).get(), MUST(parse_cached(source)).get()) << value;
    }
}

TEST(ParseCache, ErrorsAreReturnedEveryTime)
{
    CacheSwitch cache_switch(std::nullopt);
    // The second attempt shows that a failed parse answers with the same message and position
    // again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto lexical = parse_cached("1 + 'abc");
        ASSERT_TRUE(lexical.is_error());
        EXPECT_EQ(lexical.error().text(), "unterminated string literal at 1:5");
        auto syntax = parse_cached("f(1 ; 2)");
        ASSERT_TRUE(syntax.is_error());
        EXPECT_EQ(syntax.error().text(), "expected `,` at 1:5");
    }
}

TEST(ParseCache, ManyThreadsParseOneText)
{
    CacheSwitch cache_switch(std::nullopt);
    std::string source = fresh_source("threads") + "\ndefine f(a) => { #a * 2 }\nwith x in #l select x";
    std::string expected = ast::program_debug_text(MUST(parse(source)));
    constexpr int THREADS = 8;
    std::vector<std::string> printed(THREADS);
    // Each thread writes only to its own index in both vectors, so they need no lock.
    std::vector<SharedProgram> programs(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 50; ++round) {
                auto program = parse_cached(source);
                // Leaves this thread's printed text empty, which then fails the comparison after
                // the join.
                if (program.is_error())
                    return;
                programs[i] = program.release_value();
            }
            printed[i] = ast::program_debug_text(*programs[i]);
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < THREADS; ++i)
        EXPECT_EQ(printed[i], expected) << i;
    // After the first round every thread is answered from the one stored entry.
    EXPECT_EQ(MUST(parse_cached(source)).get(), MUST(parse_cached(source)).get());
}

}
