// Request targets to files under the document root, and the names never served to clients.
#include "service/paths.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tanvo::service;
using namespace tanvo::service::testing_support;

namespace {

// The folders come first because opening a stream does not create them. The stream is a temporary,
// so the text is written out and the file closed when the statement ends.
void touch(std::string const& path, std::string_view text = "x")
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

class ResolvePath : public testing::Test {
protected:
    ResolvePath()
    {
        // The root holds two index files so that `/` shows which goes first: the result is
        // index.rorar9, not index.html.
        touch(m_folder / "root/index.rorar9");
        touch(m_folder / "root/index.html");
        touch(m_folder / "root/docs/index.lp");
        touch(m_folder / "root/about[html].rorar");
        touch(m_folder / "root/help[xhr].rorar");
        touch(m_folder / "root/list[xhr].rorar");
        touch(m_folder / "root/a");
        touch(m_folder / "root/shop/url_handler.rorar");
        touch(m_folder / "root/plain/file.txt");
        // A folder that bears the name of an index file. `/odd` still resolves to it, so a
        // resolved path may name something that is no regular file.
        std::filesystem::create_directories(m_folder / "root/odd/index.rorar");
        touch(m_folder / "url_handler.rorar");  // above the root: never used
        m_root = m_folder / "root";
    }

    std::string resolve(std::string_view target)
    {
        auto result = resolve_path(m_root, target);
        return result.is_error() ? "error: " + std::string(result.error().message()) : result.value();
    }

    TempFolder m_folder;
    std::string m_root;
};

}

TEST_F(ResolvePath, PicksIndexFilesSubstitutesAndHandlers)
{
    struct Case {
        std::string_view target;
        std::string_view result;  // below the root
    };
    // The query is cut off and escapes are decoded before the lookup. `.html` and `.xhr` lead to
    // the bracketed substitutes, but `.XHR` does not. For a missing target the handler is sought
    // in the folders above it: `/shop/item/42` finds the one in `shop`, while `/missing.rorar` has
    // none inside the root. A target with no match comes back as a plain path, so success does not
    // mean that the file exists.
    Case const cases[] = {
        { "/", "/index.rorar9" },
        { "/?page=2", "/index.rorar9" },
        { "/docs", "/docs/index.lp" },
        { "/docs/", "/docs/index.lp" },
        { "/about", "/about[html].rorar" },
        { "/help", "/help[xhr].rorar" },
        { "/about.html", "/about[html].rorar" },
        { "/list.xhr", "/list[xhr].rorar" },
        { "/list.XHR", "/list.XHR" },
        { "/./a", "/a" },
        { "//a", "/a" },
        { "/a?x=1", "/a" },
        { "/shop/item/42", "/shop/url_handler.rorar" },
        { "/shop/missing.rorar", "/shop/url_handler.rorar" },
        { "/missing.rorar", "/missing.rorar" },
        { "/a[1]", "/a[1]" },
        { "/plain", "/plain" },
        { "/odd", "/odd/index.rorar" },
        { "/%61bout", "/about[html].rorar" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(resolve(c.target), m_root + std::string(c.result)) << c.target;
}

TEST_F(ResolvePath, RefusesEveryClimb)
{
    // The check sees the decoded target, so `%2e%2e` and `..%2f` count as climbs. `/a/../b` would
    // stay inside the root and is refused all the same.
    for (std::string_view target : { "/a/../b", "/%2e%2e/etc/passwd", "/a/%2E%2E/b", "/..", "/x/..%2f..%2fetc" })
        EXPECT_EQ(resolve(target), "error: path traversal is not allowed") << target;
}

TEST_F(ResolvePath, RootWithoutIndexIsItself)
{
    TempFolder bare;
    EXPECT_EQ(resolve_path(bare.path(), "/").value(), bare.path());
    // A slash at the end of the root is not doubled in the result.
    EXPECT_EQ(resolve_path(bare.path() + "/", "/x").value(), bare.path() + "/x");
}

TEST(PathNames, HiddenFromClients)
{
    struct Case {
        std::string_view path;
        bool hidden;
    };
    // Extensions are compared without regard to case. A name that starts with a dot hides the path
    // at any depth, except `.well-known`. The row with a NUL gives its length, as the literal
    // would otherwise end there; system calls would stop at the NUL and open `x.rorar`, so the
    // `.txt` behind it must not count.
    Case const cases[] = {
        { "index.rorar", false },
        { "s.css", false },
        { "_init.inc", true },
        { "lib/x.INC", true },
        { "x.RORAR", true },
        { "x.Rorar9", true },
        { "x.LP", true },
        { ".git/config", true },
        { "a/.env", true },
        { ".well-known/security.txt", false },
        { "a/.well-known", false },
        { std::string_view("x.rorar\0.txt", 12), true },
        { "dir.d/readme", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_hidden_from_clients(c.path), c.hidden) << c.path;
}

TEST(PathNames, ComponentWisePrefix)
{
    // Whole components are compared, so `/srv/wwwx` is not below `/srv/www` although the text
    // begins alike.
    EXPECT_TRUE(path_within("/srv/www/a", "/srv/www"));
    EXPECT_TRUE(path_within("/srv/www", "/srv/www/"));
    EXPECT_FALSE(path_within("/srv/wwwx/a", "/srv/www"));
    EXPECT_TRUE(path_within("/etc", "/"));
    EXPECT_EQ(path_below("/srv/www/a/b", "/srv/www").value(), "a/b");
    EXPECT_EQ(path_extension("a/b.tar.gz"), "gz");
    // A leading dot starts a name and not an extension, and a dot in a folder's name does not
    // count either.
    EXPECT_EQ(path_extension("a/.profile"), std::nullopt);
    EXPECT_EQ(path_extension("a.b/c"), std::nullopt);
}

TEST(OpenBeneath, StaysInsideTheRoot)
{
    TempFolder folder;
    std::string root = folder / "root";
    touch(root + "/in.txt", "inside");
    touch(folder / "out.txt", "outside");
    std::filesystem::create_symlink(folder / "out.txt", root + "/out-link.txt");
    std::filesystem::create_symlink("in.txt", root + "/in-link.txt");
    // Absolute links are refused even when they point inside: the kernel cannot confine them.
    std::filesystem::create_symlink(root + "/in.txt", root + "/absolute-link.txt");
    // Relative like in-link.txt, but it climbs out of the root, so being relative is not enough.
    std::filesystem::create_symlink("../out.txt", root + "/relative-out.txt");
    // A plain open for reading would wait on a pipe until a writer came, so this row also shows
    // that the call returns.
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);

    for (std::string_view name : { "in.txt", "in-link.txt" }) {
        // The caller owns the descriptor and has to close it.
        auto fd = open_beneath(root, root + "/" + std::string(name));
        ASSERT_FALSE(fd.is_error()) << name << ": " << fd.error().message();
        char buffer[16] = {};
        EXPECT_EQ(fd.value().size, 6u);
        EXPECT_EQ(::read(fd.value().fd, buffer, sizeof buffer), 6);
        EXPECT_STREQ(buffer, "inside");
        ::close(fd.value().fd);
    }
    // Links that are refused and the pipe give the same 404 with no hint of the cause.
    for (std::string_view name : { "out-link.txt", "relative-out.txt", "absolute-link.txt", "pipe" }) {
        auto fd = open_beneath(root, root + "/" + std::string(name));
        ASSERT_TRUE(fd.is_error()) << name;
        EXPECT_EQ(fd.error().message(), "not found") << name;
        EXPECT_EQ(fd.error().code(), 404) << name;
    }
    // A name that does not exist keeps the system's message and has no code, unlike the refusals
    // above.
    auto missing = open_beneath(root, root + "/nope.txt");
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().message(), "failed to read `" + root + "/nope.txt`: No such file or directory");
    EXPECT_FALSE(missing.error().code().has_value());
}
