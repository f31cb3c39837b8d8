/*
 * Checks path mapping, the script file functions and child processes, partly by direct calls and
 * partly by evaluating short scripts in a Runtime. Tests that use the disk or start processes get
 * a fresh temporary tree, whose links lead to known places inside and outside the root. The root
 * setting comes from environment variables, which the whole process shares, so a guard sets them
 * before the first mapping call and restores them when its scope ends. Script errors come back
 * from eval_text as text starting with `error: `, which lets one table hold both results and
 * failures. Tests that follow a child's end look it up in /proc.
 */
#include "runtime/files/files.h"
#include "eval_test_support.h"
#include "runtime/state.h"
#include "value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo {

namespace {

namespace fs = std::filesystem;

using testing_support::eval_text;

// Sets an environment variable for one test and puts the old value back.
class EnvGuard {
public:
    // An absent value unsets the variable, while an empty string sets it to empty; the two are
    // different states for code that calls getenv.
    EnvGuard(char const* name, std::optional<std::string> value) : m_name(name)
    {
        // The old value must be copied before setenv or unsetenv runs, because either may
        // invalidate the pointer that getenv returned.
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard()
    {
        // Guards on the same variable may nest, as the inner one is destroyed first and puts back
        // what the outer one had set.
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // The pointer is kept without copying the text, so the name must outlive the guard; the tests
    // pass string literals.
    char const* m_name;
    // Empty when the variable was not set at all, so that the destructor unsets it rather than
    // leaving an empty value.
    std::optional<std::string> m_old;
};

void write_text(fs::path const& path, std::string_view text)
{
    // Truncates an existing file. The stream closes at the end of the function, so the text has
    // been handed to the system before a test reads it or starts a script.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    // The second argument is the end-of-stream iterator. A file that cannot be opened gives an
    // empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary tree: root/ with a file, a folder, links inside and out, a loop and a dangling
// link; secret.txt beside the root.
class Tree : public testing::Test {
protected:
    // A fatal assertion here makes gtest skip the test body, so no test goes on with an empty root
    // path.
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/tanvo-files-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top = pattern;
        root = top / "root";
        fs::create_directories(root / "sub");
        write_text(root / "a.txt", "alpha");
        write_text(root / "sub" / "b.txt", "beta");
        write_text(top / "secret.txt", "secret");
        fs::create_directory_symlink("/etc", root / "out");
        // Leads to the parent of the root, so `up/secret.txt` names a real file that a mapping
        // without link checks would reach.
        fs::create_directory_symlink(top, root / "up");
        // A relative link target counts from the folder holding the link, so `in` leads to
        // root/sub and stays inside.
        fs::create_directory_symlink("sub", root / "in");
        // Making a link does not need its target to exist, so loop1 can point at loop2 before
        // loop2 is there.
        fs::create_symlink("loop2", root / "loop1");
        fs::create_symlink("loop1", root / "loop2");
        fs::create_symlink(top / "missing" / "x", root / "dangling");
    }
    void TearDown() override
    {
        std::error_code ignored;
        // remove_all deletes links themselves without following them, so /etc and the link back to
        // `top` are not walked. The error_code overload keeps a failed cleanup from throwing.
        fs::remove_all(top, ignored);
    }
    // Wraps a path as a single-quoted script string. It does no escaping, so the path must hold no
    // quote or backslash; the names used here have neither.
    std::string q(fs::path const& path) const { return "'" + path.string() + "'"; }

    fs::path top, root;
};

// The three empty subclasses share the tree setup but give each group its own suite name, which a
// test filter can select.
class FileSandbox : public Tree { };
class FileGlobals : public Tree { };
class SysProcess : public Tree { };

// Folds success and failure into one string, so that a table column can hold either the mapped
// path or the expected message.
std::string mapped_or_message(Result<files::SandboxPath> result)
{
    if (result.is_error())
        return std::string(result.error().message());
    return result.value().path;
}

}

// ==== Path text ====

TEST(FilePaths, NormalisesLexically)
{
    struct Case {
        std::string_view in, out;
    };
    // A `..` removes the named component before it. With none left, it is kept in a relative path
    // and dropped at an absolute root: `a/../../b` first loses `a`, then keeps the second `..`,
    // giving `../b`, while `/x/../../y` gives `/y`.
    constexpr Case cases[] = {
        { "a/./b/../c", "a/c" }, { "/x/../../y", "/y" }, { ".", "" }, { "a/..", "" },
        { "../../x", "../../x" }, { "a/../../b", "../b" }, { "./a//b/", "a/b" }, { "/..", "/" },
        { "a/../..", ".." }, { "//a///b", "/a/b" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(files::normalize_runtime_path(c.in), c.out) << c.in;
}

TEST(FilePaths, ContainmentComparesWholeComponents)
{
    struct Case {
        std::string_view path, root;
        bool under;
    };
    // A plain prefix test would accept `/srv/filesX/a` under `/srv/files`; the match has to end at
    // a component boundary. The root counts as lying under itself, a trailing slash on it changes
    // nothing, and the path is normalised first, as `/srv//files/./a` shows.
    constexpr Case cases[] = {
        { "/srv/files/a", "/srv/files", true }, { "/srv/files/a", "/srv/files/", true },
        { "/srv/filesX/a", "/srv/files", false }, { "/srv/files", "/srv/files", true },
        { "a/b", "", true }, { "/a", "", false }, { "/srv//files/./a", "/srv/files", true },
        { "/etc/passwd", "/srv/files", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(files::lies_under(c.path, c.root), c.under) << c.path << " in " << c.root;
}

TEST(FilePaths, NameExtensionAndParent)
{
    struct Case {
        std::string_view path;
        std::optional<std::string_view> name, extension, parent;
    };
    using std::nullopt;
    // An absent value and an empty one mean different things. `a.` has an empty extension, but
    // `.profile` has none because its leading dot belongs to the name. `a` has the empty parent,
    // while `/` has no parent. `a/..` has no name, yet its parent is still `a`, so these functions
    // do not cancel the `..` first.
    Case const cases[] = {
        { "/a/b/", "b", nullopt, "/a" },
        { "a/b/.", "b", nullopt, "a" },
        { ".profile", ".profile", nullopt, "" },
        { "README", "README", nullopt, "" },
        { "archive.tar.gz", "archive.tar.gz", "gz", "" },
        { "a.", "a.", "", "" },
        { "/", nullopt, nullopt, nullopt },
        { "", nullopt, nullopt, nullopt },
        { "a/..", nullopt, nullopt, "a" },
        { "/a", "a", nullopt, "/" },
        { ".", nullopt, nullopt, "" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(files::path_last_component(c.path), c.name) << c.path;
        EXPECT_EQ(files::path_extension(c.path), c.extension) << c.path;
        EXPECT_EQ(files::path_parent(c.path), c.parent) << c.path;
    }
}

// ==== The sandbox ====

TEST_F(FileSandbox, StrictAndRuntimeMappingsUnderARoot)
{
    EnvGuard root_guard("TANVO_FILE_ROOT", root.string());
    std::string r = root.string();
    struct Case {
        std::string text, strict, runtime;
    };
    // The strict mapping refuses `..` even where the result would stay inside, as in `a/../b`; the
    // runtime mapping normalises first and accepts it as `b`. That order also changes the message
    // for `/../etc/x` after the root: once normalised, it is an absolute path outside. A path need
    // not exist to be mapped, and a link that stays inside keeps its own name, so `in/b.txt` does
    // not turn into `sub/b.txt`.
    Case const cases[] = {
        { "notes/a.txt", r + "/notes/a.txt", r + "/notes/a.txt" },
        { r + "/a", r + "/a", r + "/a" },
        { r + "X/a", "path `" + r + "X/a` is outside TANVO_FILE_ROOT", "path `" + r + "X/a` is outside TANVO_FILE_ROOT" },
        { "/etc/passwd", "path `/etc/passwd` is outside TANVO_FILE_ROOT", "path `/etc/passwd` is outside TANVO_FILE_ROOT" },
        { "a/../b", "path `a/../b` escapes TANVO_FILE_ROOT", r + "/b" },
        { "../x", "path `../x` escapes TANVO_FILE_ROOT", "path `../x` escapes runtime file root" },
        { r + "/../etc/x", "path `" + r + "/../etc/x` escapes TANVO_FILE_ROOT",
            "path `" + r + "/../etc/x` is outside TANVO_FILE_ROOT" },
        { "out/passwd", "path `out/passwd` is outside TANVO_FILE_ROOT", "path `out/passwd` is outside TANVO_FILE_ROOT" },
        { "up/secret.txt", "path `up/secret.txt` is outside TANVO_FILE_ROOT",
            "path `up/secret.txt` is outside TANVO_FILE_ROOT" },
        { "in/b.txt", r + "/in/b.txt", r + "/in/b.txt" },
        { "loop1", "path `loop1` is outside TANVO_FILE_ROOT", "path `loop1` is outside TANVO_FILE_ROOT" },
        { "dangling", "path `dangling` is outside TANVO_FILE_ROOT", "path `dangling` is outside TANVO_FILE_ROOT" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(mapped_or_message(files::sandboxed_path(c.text)), c.strict) << c.text;
        EXPECT_EQ(mapped_or_message(files::runtime_sandboxed_path(c.text)), c.runtime) << c.text;
    }
    // Callers can tell a refusal from an ordinary file error by its type and code, so these are
    // part of the contract and not just the text.
    auto refusal = files::sandboxed_path("out/passwd");
    ASSERT_TRUE(refusal.is_error());
    EXPECT_EQ(refusal.error().error_type(), "security");
    EXPECT_EQ(refusal.error().code(), 403);
}

TEST_F(FileSandbox, WithoutARoot)
{
    EnvGuard root_guard("TANVO_FILE_ROOT", "");
    struct Case {
        std::optional<std::string> required;
        std::string text, strict, runtime;
    };
    // Without a root the strict mapping returns the text unchanged, `..` included, while the
    // runtime mapping still normalises and refuses a path that climbs out. The required flag is on
    // for `TRUE` and `on`, but not for `2` or for ` yes`, whose leading space is not trimmed.
    Case const cases[] = {
        { std::nullopt, "../x", "../x", "path `../x` escapes runtime file root" },
        { std::nullopt, "../../x", "../../x", "path `../../x` escapes runtime file root" },
        { std::nullopt, "a/./b/../c", "a/./b/../c", "a/c" },
        { std::nullopt, "/x/../../y", "/x/../../y", "/y" },
        { "TRUE", "a", "TANVO_FILE_ROOT is required for file access", "TANVO_FILE_ROOT is required for file access" },
        { "on", "/a", "TANVO_FILE_ROOT is required for file access", "TANVO_FILE_ROOT is required for file access" },
        { " yes", "a", "a", "a" },
        { "2", "a", "a", "a" },
    };
    for (auto const& c : cases) {
        // Declared inside the loop so that one row's setting is undone before the next row applies
        // its own.
        EnvGuard required_guard("TANVO_FILE_ROOT_REQUIRED", c.required);
        EXPECT_EQ(mapped_or_message(files::sandboxed_path(c.text)), c.strict) << c.text;
        EXPECT_EQ(mapped_or_message(files::runtime_sandboxed_path(c.text)), c.runtime) << c.text;
    }
}

TEST_F(FileSandbox, ANulByteIsRefusedWithOrWithoutARoot)
{
    std::string text = "/etc/hostname";
    // The NUL is appended as a character because building the string from one literal would stop
    // at it.
    text += '\0';
    text += ".rorar";
    // The first pass unsets the root and the second sets it. The list is evaluated before the loop
    // variable comes into scope, so `root.string()` there is still the fixture's path; inside the
    // body the name means the loop's value.
    for (std::optional<std::string> root : { std::optional<std::string>(), std::optional(root.string()) }) {
        EnvGuard root_guard("TANVO_FILE_ROOT", root);
        // With the root set, /etc/hostname is outside it as well, so this message also shows that
        // the NUL check comes first. The byte is printed as a backslash and a zero, which keeps
        // the message readable.
        EXPECT_EQ(mapped_or_message(files::sandboxed_path(text)), "path `/etc/hostname\\0.rorar` holds a NUL byte");
        EXPECT_EQ(mapped_or_message(files::runtime_sandboxed_path(text)),
            "path `/etc/hostname\\0.rorar` holds a NUL byte");
    }
}

// A link swapped in after the mapping cannot lead the open out of the root.
TEST_F(FileSandbox, ALinkSwappedInAfterTheCheckIsRefusedAtOpen)
{
    EnvGuard root_guard("TANVO_FILE_ROOT", root.string());
    fs::create_directory(root / "swap");
    write_text(root / "swap" / "secret.txt", "inside");
    // The mapping has to be made while `swap` is still a real folder; the steps below then make
    // its result out of date.
    auto mapped = files::sandboxed_path("swap/secret.txt");
    ASSERT_FALSE(mapped.is_error());
    fs::remove_all(root / "swap");
    // The link leads to `top`, which holds a secret.txt of its own, so an open that trusted the
    // earlier mapping would succeed and the test would notice.
    fs::create_directory_symlink(top, root / "swap");
    auto opened = mapped.value().open(O_RDONLY);
    ASSERT_TRUE(opened.is_error());
    EXPECT_EQ(opened.error().message(), "path `swap/secret.txt` is outside TANVO_FILE_ROOT");
    // Here the swapped link is the parent folder itself, so opening just the parent must be
    // refused too.
    auto parent = mapped.value().open_parent();
    ASSERT_TRUE(parent.is_error());
}

// A relative root counts from the folder the process started in, wherever the cwd moved since.
TEST_F(FileSandbox, ARelativeRootIsTakenFromTheStartFolder)
{
    // Expressed against the start folder, not the current one, since that is the base the mapping
    // uses for a relative root.
    std::string relative = fs::relative(root, files::start_directory()).string();
    EnvGuard root_guard("TANVO_FILE_ROOT", relative);
    fs::path before = fs::current_path();
    // Moves the current folder away during the mapping. Resolving the relative root from here
    // would lead to a different place, and the path check below would fail.
    fs::current_path(root / "sub");
    auto mapped = files::sandboxed_path("a.txt");
    // Restored before the assertions, because a failing ASSERT returns at once and would leave
    // later tests in a folder that is about to be deleted.
    fs::current_path(before);
    ASSERT_FALSE(mapped.is_error()) << mapped.error().message();
    EXPECT_EQ(mapped.value().path, root.string() + "/a.txt");
    auto text = files::read_mapped_file(mapped.value());
    ASSERT_FALSE(text.is_error());
    EXPECT_EQ(text.value(), "alpha");
}

TEST_F(FileSandbox, TemplateRootMapping)
{
    struct Case {
        std::string text, result;
    };
    std::string r = root.string();
    // A leading slash counts from the template root, not from the file system root. An inner `..`
    // does not cancel the name before it, so `/a/../b` becomes `a/b`, but a leading `..` is
    // refused, as is a link that leads outside.
    Case const cases[] = {
        { "/a/../b", r + "/a/b" },
        { "../x", "path `../x` escapes template root" },
        { "sub/b.txt", r + "/sub/b.txt" },
        { "out/passwd", "path `out/passwd` escapes template root" },
        { "", "none" },
    };
    for (auto const& c : cases) {
        auto mapped = files::template_root_relative_path(r, c.text);
        // There are three outcomes to tell apart: an error, a path, and success without a path,
        // which is shown as `none`.
        std::string got = mapped.is_error() ? std::string(mapped.error().message())
                                            : mapped.value().value_or("none");
        EXPECT_EQ(got, c.result) << c.text;
    }
}

TEST_F(FileSandbox, ImportFileFollowsNoLinkOutOfTheRoot)
{
    // Each imported file is a script made of one string literal, so the result of import_file
    // shows which file ran.
    write_text(top / "evil.rorar", "'ran outside'");
    write_text(root / "ok.rorar", "'ran inside'");
    fs::create_directory_symlink(top, root / "esc");
    Runtime rt;
    {
        EnvGuard root_guard("TANVO_FILE_ROOT", root.string());
        EXPECT_EQ(eval_text(rt, "import_file('esc/evil.rorar')"), "error: path `esc/evil.rorar` is outside TANVO_FILE_ROOT");
        EXPECT_EQ(eval_text(rt, "import_file('ok.rorar')"), "ran inside");
        // Imports accept an inner `..` that stays inside the root, as the runtime mapping does,
        // whereas file_read refuses one.
        EXPECT_EQ(eval_text(rt, "import_file('in/../ok.rorar')"), "ran inside");
    }
    fs::path before = fs::current_path();
    {
        // The same import must work with a relative root, counted from the start folder.
        EnvGuard root_guard("TANVO_FILE_ROOT", fs::relative(root, files::start_directory()).string());
        EXPECT_EQ(eval_text(rt, "import_file('ok.rorar')"), "ran inside");
    }
    // The NUL is built inside the script with decode_url. A C call would stop reading the name
    // there and open evil.rorar, which does exist, so the refusal has to come before the open.
    std::string with_nul = "import_file('" + (top / "evil.rorar").string() + "' + decode_url('%00') + '.x')";
    EXPECT_EQ(eval_text(rt, with_nul), "error: path `" + (top / "evil.rorar").string() + "\\0.x` holds a NUL byte");
}

// ==== The globals ====

TEST_F(FileGlobals, PathTextGlobals)
{
    Runtime rt;
    struct Case {
        std::string_view source, result;
    };
    // A missing argument is harmless for questions and text functions, which answer false, null or
    // empty text, but an error for calls that act on a file. path_clean also writes an empty
    // normalised path as `.`, where normalize_runtime_path gives an empty string.
    constexpr Case cases[] = {
        { "array(path_clean('a/../..'), path_clean('./a//b/'), path_clean('/..'))", ".., a/b, /" },
        { "file_extension('.profile') + '|' + file_extension('README') + '|' + file_extension('a.b.c')", "||c" },
        { "file_parent('/') === null", "true" },
        { "file_parent('a') + '|' + file_dirname('/a') + '|' + path_parent('a/b/')", "|/|a" },
        { "file_basename('/a/b/') + '|' + file_basename() + '|' + path_clean() + '|' + path_clean('.')", "b||.|." },
        { "file_dirname() === null", "true" },
        { "file_exists()", "false" },
        { "file_read()", "error: file_read requires a path" },
        { "file_copy()", "error: file_copy requires a source path" },
        { "file_copy('a')", "error: file_copy requires a destination path" },
        { "file_move('a')", "error: file_move requires a destination path" },
        { "file_chmod()", "error: file_chmod requires a path" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(eval_text(rt, c.source), c.result) << c.source;
    EXPECT_FALSE(files::files_handler_serves("file"));
    EXPECT_FALSE(files::files_handler_serves("dir"));
    EXPECT_FALSE(files::files_handler_serves("directory"));
    EXPECT_FALSE(files::files_handler_serves("sourcefile"));
}

TEST_F(FileGlobals, ReadWriteAppendCreateDelete)
{
    Runtime rt;
    std::string p = q(root / "n.txt");
    EXPECT_EQ(eval_text(rt, "file_write(" + p + "); file_size(" + p + ")"), "0");
    // The second write replaces `one` and the append adds to it, which leaves `two+3`, the five
    // bytes that the copy below reports.
    EXPECT_EQ(eval_text(rt, "file_write(" + p + ", 'one'); file_write(" + p + ", 'two'); file_append(" + p
                  + ", '+3'); file_read(" + p + ")"),
        "two+3");
    // Creating a file that already exists must leave its content alone.
    EXPECT_EQ(eval_text(rt, "file_create(" + p + "); fileread(" + p + ")"), "two+3");
    EXPECT_EQ(eval_text(rt, "file_copy(" + p + ", " + q(root / "c.txt") + ")"), "5");
    EXPECT_EQ(eval_text(rt, "file_move(" + q(root / "c.txt") + ", " + q(root / "m.txt") + "); file_exists("
                  + q(root / "c.txt") + ") + ':' + file_read(" + q(root / "m.txt") + ")"),
        "false:two+3");
    // Deleting a file that is not there gives false and no error, so a script can repeat the call.
    EXPECT_EQ(eval_text(rt, "file_delete(" + p + ") + ':' + file_delete(" + p + ")"), "true:false");
    EXPECT_EQ(eval_text(rt, "file_write(" + q(root / "nope" / "x") + ", 'a')"),
        "error: failed to write `" + (root / "nope" / "x").string() + "`: No such file or directory (os error 2)");
    // `rfind(prefix, 0)` tests whether the text starts with the prefix, since it looks at position
    // 0 alone. The rest of the message is left open.
    EXPECT_EQ(eval_text(rt, "file_read(" + q(root / "sub") + ")").rfind("error: failed to read `", 0), 0u);
    EXPECT_EQ(eval_text(rt, "file_delete(" + q(root / "sub") + ")").rfind("error: failed to delete `", 0), 0u);
    EXPECT_EQ(eval_text(rt, "file_copy(" + q(root / "sub") + ", " + q(root / "z") + ")").rfind("error: failed to copy `", 0), 0u);
    // A folder counts as readable but not as a writable file, whatever its mode allows.
    EXPECT_EQ(eval_text(rt, "file_is_readable(" + q(root / "sub") + ") + ':' + file_is_writable(" + q(root / "sub")
                  + ") + ':' + file_is_writable(" + q(root / "a.txt") + ") + ':' + file_is_readable(" + q(root / "zz") + ")"),
        "true:false:true:false");
    // These questions follow links: `in` is a folder because its target is one, and `dangling`
    // does not exist because its target does not.
    EXPECT_EQ(eval_text(rt, "file_is_file(" + q(root / "a.txt") + ") + ':' + file_is_dir(" + q(root / "in")
                  + ") + ':' + path_exists(" + q(root / "dangling") + ")"),
        "true:true:false");
    // The byte 0xff cannot occur in UTF-8, so this read has to fail instead of returning broken
    // text.
    write_text(root / "bad.txt", "\xff");
    EXPECT_EQ(eval_text(rt, "file_read(" + q(root / "bad.txt") + ")").rfind("error: failed to read `", 0), 0u);
}

// The old file stays whole until the new one is complete; its mode stays, and a link or a
// second name is written through rather than replaced.
TEST_F(FileGlobals, WriteReplacesARegularFileKeepingItsMode)
{
    Runtime rt;
    fs::path file = root / "kept.txt";
    write_text(file, "old");
    ::chmod(file.c_str(), 0640);
    struct ::stat before {};
    ::stat(file.c_str(), &before);
    EXPECT_EQ(eval_text(rt, "file_write(" + q(file) + ", 'new')"), "");
    struct ::stat after {};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(read_text(file), "new");
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // A new inode shows that the content went into a new file that took over the name, not into
    // the old file in place.
    EXPECT_NE(after.st_ino, before.st_ino);
    // With two names on one file, replacing would leave `second` on the old content. The write
    // must go into the existing inode so that both names see it.
    fs::create_hard_link(file, root / "second");
    EXPECT_EQ(eval_text(rt, "file_write(" + q(file) + ", 'both')"), "");
    EXPECT_EQ(read_text(root / "second"), "both");
    fs::create_symlink("kept.txt", root / "alias");
    EXPECT_EQ(eval_text(rt, "file_write(" + q(root / "alias") + ", 'via link')"), "");
    // The link has to survive the write; replacing by name would have turned `alias` into a
    // regular file and left kept.txt unchanged.
    EXPECT_TRUE(fs::is_symlink(root / "alias"));
    EXPECT_EQ(read_text(file), "via link");
    // No temporary file may stay beside the target once the writes are done.
    for (auto const& entry : fs::directory_iterator(root))
        EXPECT_EQ(entry.path().filename().string().find(".tanvo-"), std::string::npos) << entry.path();
    // A file the process may not write is not replaced behind its back.
    if (::geteuid() != 0) {
        fs::path locked = root / "locked.txt";
        write_text(locked, "keep");
        ::chmod(locked.c_str(), 0444);
        // Renaming over a file needs write permission on the folder, not on the file, so the
        // file's own mode must be checked separately. Root is left out because mode 0444 does not
        // stop it.
        EXPECT_EQ(eval_text(rt, "file_write(" + q(locked) + ", 'x')").rfind("error: failed to write `", 0), 0u);
        EXPECT_EQ(read_text(locked), "keep");
    }
}

TEST_F(FileGlobals, DirectoriesAreMadeAndRemovedWithoutFollowingLinks)
{
    Runtime rt;
    fs::path deep = root / "x" / "y" / "z";
    // Creation makes the missing parents too, and the second call on the existing folder succeeds.
    EXPECT_EQ(eval_text(rt, "directory_create(" + q(deep) + "); directory_create(" + q(deep) + "); file_is_directory("
                  + q(deep) + ")"),
        "true");
    // Placed deep in the tree so that a recursive delete which followed links would reach `top`
    // and remove secret.txt.
    fs::create_directory_symlink(top, root / "x" / "y" / "toTop");
    EXPECT_EQ(eval_text(rt, "directory_delete(" + q(root / "x") + ") + ':' + directory_delete(" + q(root / "x") + ")"),
        "true:false");
    EXPECT_EQ(read_text(top / "secret.txt"), "secret");
    EXPECT_EQ(eval_text(rt, "directory_delete(" + q(root / "a.txt") + ")"),
        "error: failed to delete directory `" + (root / "a.txt").string() + "`: Not a directory (os error 20)");
    // Deleting a link to a folder removes the link; the file in its target is still there
    // afterwards.
    EXPECT_EQ(eval_text(rt, "directory_delete(" + q(root / "in") + ") + ':' + file_exists(" + q(root / "sub" / "b.txt") + ")"),
        "true:true");
}

TEST_F(FileGlobals, ListingsInfoAndPermissions)
{
    Runtime rt;
    fs::create_directory(root / "list");
    // The names are made out of order. Plain text order would put `10` before `9`, so the expected
    // listing shows that numbers sort by value.
    for (auto name : { "10", "9", "b", "A" })
        write_text(root / "list" / name, "");
    EXPECT_EQ(eval_text(rt, "directory_list(" + q(root / "list") + ")"), "9, 10, A, b");
    fs::create_directory(root / "empty");
    EXPECT_EQ(eval_text(rt, "file_list(" + q(root / "empty") + ")->size"), "0");
    EXPECT_EQ(eval_text(rt, "directory_list(" + q(root / "a.txt") + ")").rfind("error: failed to list `", 0), 0u);

    // A missing path still gives a full record: exists is false, size is 0 and modified is null,
    // while the extension comes from the path text alone.
    std::string info = "local(i = file_info(" + q(root / "missing.txt") + "));"
                       "array(#i->find('exists'), #i->find('size'), #i->find('modified') === null, #i->find('isfile'),"
                       " #i->find('extension'), #i->find('__type')->type, #i->keys->join(' '))";
    EXPECT_EQ(eval_text(rt, info),
        "false, 0, true, false, txt, tag, __type basename exists extension is_directory is_file isdirectory isfile "
        "modificationtime modified parent path size");
    EXPECT_EQ(eval_text(rt, "local(i = file_info(" + q(root / "in") + ")); #i->find('isdirectory') + ':' + #i->find('isfile')"),
        "true:false");
    EXPECT_EQ(eval_text(rt, "file_info('/')->find('basename') === null && file_info('/')->find('parent') === null"), "true");
    // A name below a regular file is an error, unlike a name that is merely missing, which gives a
    // record with exists set to false.
    EXPECT_EQ(eval_text(rt, "file_info(" + q(root / "a.txt" / "x") + ")").rfind("error: failed to stat `", 0), 0u);

    std::string p = q(root / "a.txt");
    struct Case {
        std::string mode, result;
    };
    // Text is read as octal and a number is taken as the mode's value. So `493` gives 755, and
    // `755` gives 1363, because 755 is 512 + 3*64 + 6*8 + 3. A plus sign and repeated `0o`
    // prefixes are accepted; a leading space, a minus sign, the digit 8 or a prefix without digits
    // is refused.
    Case const cases[] = {
        { "'0o0o644'", "644" }, { "'755'", "755" }, { "493", "755" }, { "755", "1363" }, { "'+600'", "600" },
        { "' 755'", "error: file_chmod requires an octal mode" }, { "'8'", "error: file_chmod requires an octal mode" },
        { "'0o'", "error: file_chmod requires an octal mode" }, { "'-1'", "error: file_chmod requires an octal mode" },
        { "'0'", "0" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(eval_text(rt, "file_chmod(" + p + ", " + c.mode + "); file_permissions(" + p + ")"), c.result) << c.mode;
    ::chmod((root / "sub").c_str(), 02775);
    // The fourth digit appears when a special bit is set, here the set-group-ID bit from 02775.
    EXPECT_EQ(eval_text(rt, "file_mode(" + q(root / "sub") + ")"), "2775");
}

TEST_F(FileGlobals, TheSandboxGovernsEveryCall)
{
    Runtime rt;
    EnvGuard root_guard("TANVO_FILE_ROOT", root.string());
    struct Case {
        std::string_view source, result;
    };
    // Calls that act on a file raise the mapping's error, but questions such as file_exists answer
    // false for a path outside. The functions go through the strict mapping, so `a/../b` is
    // refused even though it would stay inside.
    constexpr Case cases[] = {
        { "file_read('a/../b')", "error: path `a/../b` escapes TANVO_FILE_ROOT" },
        { "file_read('out/passwd')", "error: path `out/passwd` is outside TANVO_FILE_ROOT" },
        { "file_exists('out/passwd') + ':' + file_within_sandbox('out/passwd') + ':' + file_allowed('a.txt')",
            "false:false:true" },
        { "file_read('a.txt') + file_read('in/b.txt')", "alphabeta" },
        { "file_write('up/secret.txt', 'x')", "error: path `up/secret.txt` is outside TANVO_FILE_ROOT" },
        { "file_copy('a.txt', 'up/copy')", "error: path `up/copy` is outside TANVO_FILE_ROOT" },
        { "file_delete('dangling')", "error: path `dangling` is outside TANVO_FILE_ROOT" },
        { "directory_list('up')", "error: path `up` is outside TANVO_FILE_ROOT" },
        { "directory_create('n/m'); file_write('n/m/f', 'deep'); file_read('n/m/f')", "deep" },
        { "file_chmod('out/passwd', '777')", "error: path `out/passwd` is outside TANVO_FILE_ROOT" },
        { "file_sandbox_root() != null", "true" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(eval_text(rt, c.source), c.result) << c.source;
    // The error texts alone would not prove that nothing was written, so the tree outside the root
    // is checked as well.
    EXPECT_EQ(read_text(top / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(top / "copy"));
    {
        // Overrides the outer guard for this block; leaving it restores the root.
        EnvGuard no_root("TANVO_FILE_ROOT", std::nullopt);
        EnvGuard required("TANVO_FILE_ROOT_REQUIRED", "TRUE");
        EXPECT_EQ(eval_text(rt, "file_read('a.txt')"), "error: TANVO_FILE_ROOT is required for file access");
        EXPECT_EQ(eval_text(rt, "file_sandbox_root() === null"), "true");
    }
}

// ==== Child processes ====

TEST_F(SysProcess, ExitCodesAndOutput)
{
    Runtime rt;
    struct Case {
        std::string_view source, result;
    };
    // A child that was not opened, or that died from a signal, gives -1 from wait. readline cuts
    // at the newline and keeps a carriage return, then gives empty text at the end. For the
    // encoding, C3 A9 is one character and becomes the single byte e9, while C4 80 has no place in
    // ISO-8859-1 and becomes 3f, a question mark. Output and exit status stay readable after the
    // child has ended.
    constexpr Case cases[] = {
        { "local(p = sys_process('sh', '-c', 'exit 3')); #p->open; array(#p->wait, #p->is_open, #p->exit_status)",
            "3, false, 3" },
        { "local(p = sys_process('/bin/echo', 'a', 'b')); #p->open; #p->wait; #p->readstring", "a b\n" },
        { "local(p = sys_process('/bin/echo')); #p->open(-env=array('X'))",
            "error: sys_process env entries must be KEY=VALUE, got `X`" },
        { "local(p = sys_process('sh', '-c', 'kill -9 $$')); #p->open; #p->wait", "-1" },
        { "local(p = sys_process('echo')); array(#p->wait, #p->read->size, #p->pid === null, #p->is_open)",
            "-1, 0, true, false" },
        { "local(p = sys_process('echo')); #p->write('x')", "error: sys_process write requires an open process" },
        { "local(p = sys_process('cat')); #p->open; #p->closeinput; #p->write('x')", "error: sys_process stdin is closed" },
        { "local(p = sys_process('cat')); #p->open; #p->write('hello'); #p->closeinput; #p->wait; #p->readstring",
            "hello" },
        { "local(p = sys_process('sh', -args=array('-c', 'echo $A-$B-$C'), -env=array('A=1', pair('B', 2)))); "
          "#p->open; #p->wait; #p->readstring",
            "1-2-\n" },
        { "local(p = sys_process('sh', -args=array('-c', 'echo $k'), -env=map('k'='v'))); #p->open; #p->wait; #p->readstring",
            "v\n" },
        { "local(p = sys_process('printf', 'a\\r\\nb\\n')); #p->open; #p->wait; "
          "array(#p->readline, #p->readline, #p->readline)->join('|')",
            "a\r|\n|b\n" },
        { "local(p = sys_process('sh', '-c', 'echo oops >&2')); #p->open; #p->wait; #p->readerrorstring", "oops\n" },
        { "local(p = sys_process('no-such-program-here')); #p->open",
            "error: failed to open sys_process `no-such-program-here`: No such file or directory (os error 2)" },
        { "local(p = sys_process()); #p->open", "error: sys_process open requires a command" },
        { "local(p = sys_process('od', '-An', '-tx1')); #p->setencoding('ISO-8859-1'); #p->open; "
          "#p->write(decode_url('%C3%A9%C4%80')); #p->closeinput; #p->wait; #p->readstring",
            " e9 3f\n" },
        // More than a pipe holds, written before the end: neither wait nor a loop on is_open stalls.
        { "local(p = sys_process('head', -args=array('-c', '1000000', '/dev/zero'))); #p->open; #p->wait; "
          "#p->read(2000000)->size",
            "1000000" },
        { "local(p = sys_process('head', -args=array('-c', '1000000', '/dev/zero'))); #p->open; "
          "while(#p->is_open) => { sleep(5) }; #p->read(-size=2000000)->size + ':' + #p->exit_code",
            "1000000:0" },
        { "local(p = sys_process('/bin/echo', -name='shout')); #p->name + ':' + #p->type + ':' + os_process('x')->type",
            "shout:sys_process:os_process" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(eval_text(rt, c.source), c.result) << c.source;
}

TEST_F(SysProcess, OpenUsesTheStoredFieldsAndTheWorkingDirectory)
{
    Runtime rt;
    EXPECT_EQ(eval_text(rt, "local(p = sys_process('/bin/echo', -args=array('a', 'b'))); #p->open; #p->wait; #p->readstring"),
        "a b\n");
    // A command given to open brings its own argument list, so the stored `a` is dropped and echo
    // prints just the newline.
    EXPECT_EQ(eval_text(rt, "local(p = sys_process('/bin/echo', -args=array('a'))); #p->open('/bin/echo'); #p->wait; "
                            "#p->readstring"),
        "\n");
    EXPECT_EQ(eval_text(rt, "local(p = sys_process('pwd', -cwd=" + q(root) + ")); #p->open; #p->wait; #p->readstring"),
        root.string() + "\n");
}

// Polls up to 200 times with a 10 ms pause, about two seconds in total, because a killed process
// does not vanish at once. For a process that keeps running, the call takes that whole time before
// it gives false.
bool process_gone(pid_t pid)
{
    // Gone, or a zombie that its new parent has not reaped yet.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        if (text.empty())
            return true;
        // The command name stands in parentheses and may itself hold spaces or a `)`, so the last
        // one is searched for. The state letter comes two characters later, as in `12 (sleep) Z`.
        size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
            return true;
        ::usleep(10000);
    }
    return false;
}

TEST_F(SysProcess, CloseKillsTheWholeGroup)
{
    Runtime rt;
    auto started = std::chrono::steady_clock::now();
    // The shell prints the pid of a background sleep and then stays in a sleep of its own. Killing
    // just the shell would leave the background one running, and its pid is the one checked.
    std::string grandchild = eval_text(rt, "local(p = sys_process('sh', '-c', 'sleep 30 & echo $!; sleep 30')); #p->open; "
                                           "local(pid = #p->readline(-timeout=5000)); #p->close; #pid");
    // Taken before process_gone, so that its polling does not count towards the limit.
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(grandchild.empty());
    pid_t pid = pid_t(std::stol(grandchild));
    EXPECT_TRUE(process_gone(pid));
    // Well under the 30 seconds of the sleeps, so close cannot have waited for them to finish by
    // themselves.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(SysProcess, ADescendantHoldingThePipesDoesNotStallWait)
{
    Runtime rt;
    // The shell exits at once, but its background sleep inherits the output pipe and keeps it
    // open, so no end of file arrives for 30 seconds. wait therefore has to go by the child's
    // exit. The later close must still reach the sleep after the shell itself is gone.
    std::string pid_text = eval_text(rt,
        "local(p = sys_process('sh', '-c', 'sleep 30 & echo $!')); #p->open; local(c = #p->wait); "
        "local(out = #p->readstring); #p->close; #out->trim&");
    pid_t pid = pid_t(std::stol(pid_text));
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(SysProcess, ResetKillsEveryChild)
{
    Runtime rt;
    std::string pid_text = eval_text(rt, "var(p = sys_process('sleep', '30')); $p->open; $p->pid");
    pid_t pid = pid_t(std::stol(pid_text));
    EXPECT_FALSE(process_gone(pid) && ::kill(pid, 0) != 0);
    // The script does not close the process, so ending it is left to the reset.
    rt.reset();
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(SysProcess, DetachLetsTheChildRun)
{
    Runtime rt;
    std::string pid_text = eval_text(rt, "local(p = sys_process('sleep', '30')); #p->open; #p->detach; #p->pid");
    pid_t pid = pid_t(std::stol(pid_text));
    // Signal 0 delivers nothing and just reports whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    rt.reset();
    // The child must outlive the reset, unlike in the test above. The test then kills it itself,
    // as the runtime has let go of it.
    EXPECT_EQ(::kill(pid, 0), 0);
    ::kill(pid, SIGKILL);

    // Once it has ended, a later call reaps it: no zombie stays behind.
    pid = pid_t(std::stol(eval_text(rt, "local(p = sys_process('true')); #p->open; #p->detach; #p->pid")));
    bool reaped = false;
    for (int i = 0; i < 200 && !reaped; ++i) {
        ::usleep(10000);
        // Creating a process object is enough to reap ended children; nothing is opened here.
        eval_text(rt, "sys_process('true')");
        // A zombie keeps its /proc entry until it has been waited for, so a missing entry proves
        // the reaping. process_gone would not do, since it counts a zombie as gone.
        reaped = !fs::exists("/proc/" + std::to_string(pid));
    }
    EXPECT_TRUE(reaped);
}

TEST_F(SysProcess, UnreadOutputIsBounded)
{
    Runtime rt;
    // The limit is 67,108,864 bytes, so 70,000,000 goes past it. wait still returns, and the error
    // shows up at the read, where protect catches it so that error_msg can give its text.
    EXPECT_EQ(eval_text(rt, "local(p = sys_process('head', -args=array('-c', '70000000', '/dev/zero'))); #p->open; #p->wait; "
                            "protect => { #p->read }; error_msg()"),
        "sys_process output over 64 MiB was not read");
}

TEST_F(SysProcess, ServiceStatesNeedPermission)
{
    Runtime rt;
    rt.service = true;
    {
        EnvGuard allow("TANVO_ALLOW_SERVICE_SYS_PROCESS", std::nullopt);
        // The refusal comes when the object is created, before there is anything to open.
        EXPECT_EQ(eval_text(rt, "sys_process('echo')"),
            "error: service mode denies `sys_process`; process APIs are unavailable from service-acquired runtimes");
    }
    // The permission is read again on each creation, so the same runtime can start a process once
    // the variable is set.
    EnvGuard allow("TANVO_ALLOW_SERVICE_SYS_PROCESS", "1");
    EXPECT_EQ(eval_text(rt, "local(p = sys_process('sh', '-c', 'exit 4')); #p->open; #p->wait"), "4");
}

}
