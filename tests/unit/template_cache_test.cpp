/*
 * Checks when a cached template is reused and when its file is read again, using real files in a
 * scratch directory. Identity is tested by comparing the pointers of shared entries, and
 * modification times are set by hand so that the outcome does not depend on the clock. The
 * remaining tests cover failed loads, reading through an open descriptor, lookups from several
 * threads and the environment variable that turns the cache off.
 */
#include "runtime/env_lock.h"
#include "template/cache.h"
#include "template/paths.h"

#include "template_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace tanvo::templates {

using testing::ScratchDirectory;

namespace {

// Sets access and modification time to a whole second. A failed assertion here returns from this
// helper, not from the calling test.
void set_modified(std::string const& path, time_t seconds)
{
    struct timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Records a failure without stopping and returns null, since a fatal assertion cannot be used in a
// function that returns a value. A caller that dereferences the result depends on the load having
// worked.
SharedTemplate must_load(std::string const& path)
{
    auto loaded = cached_template(path);
    EXPECT_FALSE(loaded.is_error()) << (loaded.is_error() ? loaded.error().text() : "");
    return loaded.is_error() ? nullptr : loaded.release_value();
}

}

TEST(TemplateCache, AnUnchangedFileIsSharedNotReread)
{
    ScratchDirectory dir;
    std::string page = dir.write("page.lp", "a[1]b");
    set_modified(page, 1'000'000);
    SharedTemplate first = must_load(page);
    SharedTemplate second = must_load(page);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(first->text, "a[1]b");
    EXPECT_EQ(first->plan.tags().size(), 1u);

    // Same length and the same time: the old entry still answers.
    dir.write("page.lp", "a[2]b");
    set_modified(page, 1'000'000);
    // Both texts are 5 bytes long and the time was put back, so nothing the cache compares has
    // changed and the stale text is expected.
    EXPECT_EQ(must_load(page).get(), first.get());

    // A new modification time reads the file again.
    set_modified(page, 1'000'001);
    SharedTemplate touched = must_load(page);
    // Holding `first` keeps its entry alive, so the new entry cannot land at the same address and
    // the pointers are a fair test.
    EXPECT_NE(touched.get(), first.get());
    EXPECT_EQ(touched->text, "a[2]b");

    // So does a new length with the old time.
    dir.write("page.lp", "a[22]b");
    set_modified(page, 1'000'001);
    EXPECT_EQ(must_load(page)->text, "a[22]b");
    EXPECT_EQ(first->text, "a[1]b");  // a holder's entry never changes under it
}

TEST(TemplateCache, KeysArePathTexts)
{
    ScratchDirectory dir;
    dir.make_directory("a");
    std::string page = dir.write("page.lp", "x");
    SharedTemplate direct = must_load(page);
    // The directory "a" has to exist for the system to resolve this path. It reaches the same
    // file, but the text is not normalised, so it gets an entry of its own.
    SharedTemplate roundabout = must_load(dir.at("a/../page.lp"));
    EXPECT_NE(direct.get(), roundabout.get());
}

TEST(TemplateCache, FailuresAreNotCached)
{
    ScratchDirectory dir;
    std::string page = dir.write("gone.lp", "x");
    // Puts a good entry in the cache first, so the error after removal shows that the old entry
    // does not answer for a file that is gone.
    ASSERT_TRUE(must_load(page));
    std::filesystem::remove(page);
    auto missing = cached_template(page);
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().message().find("failed to stat `" + page + "`: No such file or directory"), 0u);

    // The byte 0xFF cannot occur in valid UTF-8.
    std::string bad = dir.write("bad.lp", "\xFF");
    auto unreadable = cached_template(bad);
    ASSERT_TRUE(unreadable.is_error());
    EXPECT_EQ(unreadable.error().message(), "failed to read `" + bad + "`: file does not contain valid UTF-8");

    // A directory passes the stat step and fails on reading, so its message begins differently
    // from that of the missing file.
    auto directory = cached_template(dir.path());
    ASSERT_TRUE(directory.is_error());
    EXPECT_EQ(directory.error().message().find("failed to read `" + dir.path() + "`: Is a directory"), 0u);
}

TEST(TemplateCache, ReadsFromTheGivenDescriptor)
{
    ScratchDirectory dir;
    std::string page = dir.write("page.lp", "first");
    auto fd = open_for_reading(page);
    ASSERT_FALSE(fd.is_error());
    // Replacing the file after it was opened does not change what is read.
    std::filesystem::remove(page);
    dir.write("page.lp", "second");
    auto loaded = cached_template_from_descriptor(page, fd.value().get());
    ASSERT_FALSE(loaded.is_error());
    EXPECT_EQ(loaded.value()->text, "first");
}

TEST(TemplateCache, ConcurrentUseSharesOneEntry)
{
    ScratchDirectory dir;
    std::string page = dir.write("page.lp", "[1][2][3]");
    // Loaded before the threads start and held throughout, so the 800 lookups below should hit
    // this entry and its address cannot be reused.
    SharedTemplate reference = must_load(page);
    // Atomic because the four threads may increment it at the same moment.
    std::atomic<int> mismatches { 0 };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto loaded = cached_template(page);
                if (loaded.is_error() || loaded.value().get() != reference.get())
                    ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(TemplateCache, TheSwitch)
{
    struct Case {
        char const* value;  // nullptr: unset
        bool disabled;
    };
    // The whole value is matched in any letter case and without trimming, so "OFF" disables the
    // cache and " off" does not. Since the answer must change from case to case within one
    // process, the variable cannot be read just once and remembered.
    constexpr Case cases[] = {
        { nullptr, false }, { "0", true }, { "no", true }, { "OFF", true }, { "False", true },
        { " off", false }, { "disabled", false }, { "1", false }, { "", false },
    };
    for (auto const& c : cases) {
        {
            // The environment is shared by the whole process, so changes are made under the lock.
            // The inner braces release it before the check, which leaves the check free to take
            // the same lock.
            std::lock_guard lock(environment_lock());
            if (c.value)
                ::setenv("TANVO_TEMPLATE_CACHE", c.value, 1);
            else
                ::unsetenv("TANVO_TEMPLATE_CACHE");
        }
        EXPECT_EQ(template_cache_disabled(), c.disabled) << (c.value ? c.value : "unset");
    }
    // Leaves the variable unset, so the last case does not carry over into tests that run later in
    // this process.
    std::lock_guard lock(environment_lock());
    ::unsetenv("TANVO_TEMPLATE_CACHE");
}

}
