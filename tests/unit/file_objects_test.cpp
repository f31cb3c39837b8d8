/*
 * Runs short scripts against a temporary directory and compares the rendered result or the error
 * text with what is expected, then often looks at the disk itself to confirm it. Three kinds of
 * values are covered: file objects, directory objects, and maps that act as either because of a
 * tag in their __type entry. Every fixture test gets its own directory and its own Runtime. Within
 * one test the files stay from one eval to the next, so many lines depend on what earlier ones
 * wrote, moved or deleted.
 */
#include "runtime/files/objects.h"
#include "runtime/state.h"
#include "value.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tanvo {

namespace {

namespace fs = std::filesystem;

// Replaces whatever the file held. Binary mode keeps line ends and invalid UTF-8 as given, and the
// stream closes on return, so the bytes can be read by the next eval.
void write_text(fs::path const& path, std::string_view text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A file that can't be opened gives an empty string just like an empty file, so absence has to be
// tested with fs::exists.
std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class Tree : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/tanvo-fileobj-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top = pattern;
    }
    void TearDown() override
    {
        // With an error code remove_all doesn't throw, so a failed cleanup can't fail the test.
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }
    // The source with every {} replaced by the tree's path.
    std::string eval(std::string_view source)
    {
        std::string text;
        for (size_t i = 0; i < source.size(); ++i) {
            // At the last character substr returns a single one and can't match. Since every {} is
            // replaced, a script here can't use an empty pair of braces of its own; capture bodies
            // have something between them.
            if (source.substr(i, 2) == "{}") {
                text += top.string();
                ++i;
            } else {
                text += source[i];
            }
        }
        auto result = rt.eval_source(text);
        // Errors come back as text with a fixed prefix, so one string comparison covers both
        // success and failure.
        if (result.is_error())
            return "error: " + std::string(result.error().message());
        return render(result.value());
    }

    fs::path top;
    Runtime rt;
};

// The three fixtures add nothing to Tree; they only sort the tests into groups by name.
class FileObjects : public Tree { };
class DirMembers : public Tree { };
class FileMaps : public Tree { };

}

TEST_F(FileObjects, ConstructorsTouchNothingAndRenderTheirFields)
{
    // An array renders its elements joined by a comma and a space, and a file renders two fields,
    // so the first two parts here belong to the one file object.
    EXPECT_EQ(eval("array(file('/x/y'), dir('/x'), file_stderr)"), "encoding=UTF-8, path=/x/y, path=/x, stream=stderr");
    EXPECT_EQ(eval("file->path + '|' + file_stdin->type + '|' + filestdout->stream"), "|file_stdin|stdout");
    EXPECT_EQ(eval("dir()"), "error: dir requires a path");
    // The path may also be given by keyword, and directory builds the same kind of object as dir.
    EXPECT_EQ(eval("directory(-path='/q')->path"), "/q");
    EXPECT_FALSE(fs::exists("/x/y"));
}

TEST_F(FileObjects, CountedReadsMoveTheMarkerAndWholeReadsDoNot)
{
    write_text(top / "a.txt", "abcdefgh");
    // Each counted read starts where the last one stopped: 4 + 4 bytes leave the marker at 8, the
    // end of the file.
    EXPECT_EQ(eval("local(f = file('{}/a.txt')); array(#f->readbytes(4)->asstring, #f->readbytes(4)->asstring, #f->marker)"),
        "abcd, efgh, 8");
    // The read without a count returns everything but leaves the marker at 0, so the counted read
    // after it starts at "ab" again.
    EXPECT_EQ(eval("local(f = file('{}/a.txt')); #f->readstring + ':' + #f->readstring(2)"), "abcdefgh:ab");
    // A negative count reads nothing and is not an error. A missing file or a directory, tried
    // next, gives null instead, which scripts can tell from empty content.
    EXPECT_EQ(eval("file('{}/a.txt')->readbytes(-1)->size"), "0");
    EXPECT_EQ(eval("file('{}/missing')->readstring === null"), "true");
    EXPECT_EQ(eval("file('{}')->readbytes === null"), "true");
    // A copy of the value shares the object, so the marker moves for both.
    EXPECT_EQ(eval("local(f = file('{}/a.txt'), g = #f); #f->readbytes(3); #g->readstring(2)"), "de");
}

TEST_F(FileObjects, LinesEndAfterEveryTerminatorKind)
{
    // The lines are "a\r\n", "b\r", "c\n", "\n" and "d", terminators included, so their sizes are
    // 3, 2, 2, 1 and 1. The pair \r\n counts as one terminator, and the last line needs none.
    write_text(top / "l.txt", "a\r\nb\rc\n\nd");
    EXPECT_EQ(eval("local(out = array); file('{}/l.txt')->foreachline => { #out->insert(#1->size) }; #out"),
        "3, 2, 2, 1, 1");
    // Without a capture the lines are returned as a list. The first call leaves the marker at the
    // end of the file, so the second finds nothing.
    EXPECT_EQ(eval("local(f = file('{}/l.txt')); #f->foreachline; #f->foreachline->size"), "0");
    // foreach goes byte by byte, and 3 + 2 + 2 + 1 + 1 makes 9.
    EXPECT_EQ(eval("file('{}/l.txt')->foreach->size"), "9");
    EXPECT_EQ(eval("file('{}/l.txt')->foreachline(5)"),
        "error: file iteration requires an invokable capture, got integer");
}

TEST_F(FileObjects, WritesAppendUntilOpenedThenWriteAtTheMarker)
{
    // The folder new doesn't exist yet; the write creates it along with the file.
    EXPECT_EQ(eval("local(f = file('{}/new/w.txt')); array(#f->write('abc'), #f->marker)"), "3, 3");
    EXPECT_EQ(read_text(top / "new" / "w.txt"), "abc");
    // Once opened, the object writes at its marker, so X replaces the a at position 0. After close
    // it appends again: yz goes behind "Xbc" and the marker ends at 5.
    EXPECT_EQ(eval("local(f = file('{}/new/w.txt')); #f->openread; #f->write('X'); #f->close; #f->write('yz'); #f->marker"),
        "5");
    EXPECT_EQ(read_text(top / "new" / "w.txt"), "Xbcyz");
    // In append mode the marker set to 0 has no say in where the byte lands: it goes to the end,
    // and the marker follows to 6.
    EXPECT_EQ(eval("local(f = file('{}/new/w.txt')); #f->openappend; #f->setmarker(0); #f->write('!'); #f->marker"), "6");
    EXPECT_EQ(read_text(top / "new" / "w.txt"), "Xbcyz!");
    // The path passed to the opening call becomes the path of an object that had none.
    EXPECT_EQ(eval("local(f = file); #f->opentruncate('{}/new/w.txt'); #f->path->endswith('w.txt') + ':' + #f->size"),
        "true:0");
    EXPECT_EQ(eval("file->openread"), "error: file->openRead requires a path");
    // Opening for reading doesn't create a missing file, and neither does openwrite with false as
    // its second argument.
    EXPECT_EQ(eval("file('{}/none.txt')->openread").starts_with("error: failed to open `"), true);
    EXPECT_FALSE(fs::exists(top / "none.txt"));
    EXPECT_EQ(eval("file('{}/none.txt')->openwrite('{}/none.txt', false)").starts_with("error: failed to open `"), true);
}

TEST_F(FileObjects, MarkerAndEncodingSetters)
{
    write_text(top / "l1.txt", "\xE9t\xE9");
    EXPECT_EQ(eval("file('{}/l1.txt')->setmarker(-5)"), "0");
    // In ISO-8859-1 the byte E9 is é, which the script receives as the UTF-8 bytes C3 A9.
    EXPECT_EQ(eval("local(f = file('{}/l1.txt')); #f->setencoding('ISO-8859-1'); #f->encoding + ' ' + #f->readstring"),
        "ISO-8859-1 \xC3\xA9t\xC3\xA9");
    // The encoding belongs to the object, not to the file on disk. This new object reads as UTF-8,
    // where each lone E9 is invalid and becomes U+FFFD.
    EXPECT_EQ(eval("file('{}/l1.txt')->readstring"), "\xEF\xBF\xBDt\xEF\xBF\xBD");
    // A size that isn't a number cuts the file to 0. The next line relies on that: truncating the
    // emptied file to 4 makes it longer.
    EXPECT_EQ(eval("local(f = file('{}/l1.txt')); #f->truncate('many'); #f->size"), "0");
    EXPECT_EQ(eval("local(f = file('{}/l1.txt')); #f->truncate(4); #f->readbytes->size"), "4");
}

TEST_F(FileObjects, CopyMoveAndDelete)
{
    write_text(top / "a.txt", "alpha");
    fs::create_directory(top / "d");
    // When the destination is an existing folder, the copy goes inside it under the file's own
    // name. That is why the next copy collides with d/a.txt, and only the true argument lets it
    // overwrite.
    EXPECT_EQ(eval("file('{}/a.txt')->copyto('{}/d')->path").ends_with("a.txt"), true);
    EXPECT_EQ(read_text(top / "d" / "a.txt"), "alpha");
    EXPECT_EQ(eval("file('{}/a.txt')->copyto('{}/d')"), fmt::format("error: destination `{}/d/a.txt` already exists", top.string()));
    EXPECT_EQ(eval("file('{}/a.txt')->copyto('{}/d', true)->name"), "a.txt");
    EXPECT_EQ(eval("file('{}/a.txt')->copyto"), "error: file->copyTo requires a destination");
    fs::create_directory(top / "e");
    // After the move the object's path is the destination as given, here the folder e, while the
    // file itself is at e/a.txt.
    EXPECT_EQ(eval("local(f = file('{}/a.txt')); #f->moveto('{}/e'); #f->path"), top.string() + "/e");
    EXPECT_TRUE(fs::exists(top / "e" / "a.txt"));
    EXPECT_FALSE(fs::exists(top / "a.txt"));
    // Deleting what doesn't exist is no error, but deleting the folder e is one while a.txt is
    // still in it.
    EXPECT_EQ(eval("file('{}/nothing')->delete->path").ends_with("/nothing"), true);
    EXPECT_EQ(eval("file('{}/e')->delete").starts_with("error: failed to delete `"), true);
    EXPECT_EQ(eval("file('{}/e/a.txt')->delete->exists"), "false");
}

TEST_F(FileObjects, StatusPermissionsAndLinks)
{
    write_text(top / "p.txt", "12345");
    EXPECT_EQ(eval("local(f = file('{}/p.txt')); array(#f->size, #f->exists, #f->isfile, #f->isdir, #f->canwrite)"),
        "5, true, true, false, true");
    // Permissions are plain integers: 384 is octal 0600, read and write for the owner.
    EXPECT_EQ(eval("file('{}/p.txt')->chmod(384)->perms"), "384");
    EXPECT_EQ(eval("file('{}/p.txt')->chmod('x')"), "error: file->chmod requires a permissions value");
    EXPECT_EQ(eval("file('{}/gone')->perms === null && file('{}/gone')->size === null"), "true");
    EXPECT_EQ(eval("file('{}/p.txt')->modificationtime > 0 && file('{}/p.txt')->mtime->type == 'date'"), "true");
    // linkto returns the object it was called on, not one for the new link, hence the name p.txt.
    EXPECT_EQ(eval("file('{}/p.txt')->linkto('{}/ln')->name"), "p.txt");
    EXPECT_TRUE(fs::is_symlink(top / "ln"));
    // A link where something already stands changes nothing.
    EXPECT_EQ(eval("file('{}/elsewhere')->linkto('{}/p.txt')->name"), "elsewhere");
    EXPECT_FALSE(fs::is_symlink(top / "p.txt"));
    EXPECT_EQ(eval("file('{}/p.txt')->linkto('{}/hard', -hard=true); file('{}/hard')->readstring"), "12345");
    EXPECT_EQ(eval("file('{}/p.txt')->parentdir->path"), top.string());
    // Giving a file to the user and group that already own it needs no special rights, so this
    // runs under any account. Ids are accepted as digits in a string, with or without a leading
    // plus.
    std::string own = std::to_string(::getuid());
    EXPECT_EQ(eval("file('{}/p.txt')->chown(" + own + ")->name"), "p.txt");
    EXPECT_EQ(eval("file('{}/p.txt')->chown('+" + own + "', -group=" + std::to_string(::getgid()) + ")->name"), "p.txt");
    // To the system call an id of -1 means "leave unchanged", so accepting it would quietly do
    // nothing; it is refused as an unknown user instead.
    EXPECT_EQ(eval("file('{}/p.txt')->chown('-1')"), "error: unknown user `-1`");
    EXPECT_EQ(eval("file('{}/p.txt')->chown"), "error: file->chown requires a user or group");
}

TEST_F(FileObjects, DoWithCloseResetsTheMarkerWhateverTheBlockDoes)
{
    write_text(top / "a.txt", "abcdefgh");
    EXPECT_EQ(eval("local(f = file('{}/a.txt')); #f->dowithclose => { #1->readbytes(2); #1->marker }"), "2");
    EXPECT_EQ(eval("local(f = file('{}/a.txt')); #f->dowithclose => { #1->readbytes(2) }; #f->marker + #f->mode"), "0");
    // protect swallows the failure, so the script goes on to read the marker, which is back at 0
    // although the block never finished.
    EXPECT_EQ(eval("local(f = file('{}/a.txt')); protect => { #f->dowithclose => { #1->readbytes(2); fail('x') } }; #f->marker"),
        "0");
}

TEST_F(FileObjects, StreamsWriteAndKeepTheirName)
{
    testing::internal::CaptureStdout();
    // The answer is kept in a variable until the capture has ended; the first assertion below ends
    // it, and messages printed before that would land in the captured text.
    std::string answer = eval("file_stdout->write('abcd')");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "abcd");
    EXPECT_EQ(answer, "4");
    EXPECT_EQ(eval("file_stderr->close->stream + file_stderr->name"), "stderrstderr");
    // Asking for 0 bytes keeps the test from waiting for input on a terminal.
    EXPECT_EQ(eval("file_stdin->readbytes(0)->size"), "0");
    // Only stdin reads.
    EXPECT_EQ(eval("file_stderr->read"), "");
}

TEST_F(FileObjects, SourceFilesRunAndRestoreTheScopeStack)
{
    // #1 is the first argument given to invoke, so invoke(2) below yields 42.
    write_text(top / "s.rorar", "40 + #1");
    write_text(top / "t.lp", "\xEF\xBB\xBF\xEF\xBB\xBF\n<?RORAR 'x' + 1 ?>");
    EXPECT_EQ(eval("sourcefile('1 + 2')->invoke"), "3");
    EXPECT_EQ(eval("sourcefile(file('{}/s.rorar'))->invoke(2)"), "42");
    EXPECT_EQ(eval("sourcefile(map('__type'=::file, 'path'='{}/t.lp'))->template"), "true");
    EXPECT_EQ(eval("sourcefile('[1]', '', false, true)->template"), "true");
    EXPECT_EQ(eval("sourcefile"), "error: sourcefile requires source text or a file");
    EXPECT_EQ(eval("sourcefile(file('{}/absent'))").starts_with("error: failed to read `"), true);
    // The failing call passes an argument and leaves through an error. Whatever it pushed on the
    // scope stack must be gone on that path too, or later lookups would find the wrong scope.
    size_t depth = rt.scopes.size();
    EXPECT_EQ(eval("sourcefile('fail(\"boom\")')->invoke(1)"), "error: boom");
    EXPECT_EQ(rt.scopes.size(), depth);
}

TEST(FileObjectTemplates, WholePageAndLooseTests)
{
    // The strict test skips byte order marks and white space, then wants the opening tag first, so
    // text in front of it makes the answer false. The loose test accepts a tag anywhere, or both
    // square brackets in either order, but not one bracket alone.
    EXPECT_TRUE(files::is_sourcefile_template_source("\xEF\xBB\xBF\xEF\xBB\xBF\n<?RORAR"));
    EXPECT_FALSE(files::is_sourcefile_template_source("hi <?= 1 ?>"));
    EXPECT_TRUE(files::source_may_be_template("hi <?= 1 ?>"));
    EXPECT_TRUE(files::source_may_be_template("a ] b ["));
    EXPECT_FALSE(files::source_may_be_template("a [ b"));
}

TEST_F(DirMembers, ListingsBySelection)
{
    fs::create_directories(top / "d" / "x");
    write_text(top / "d" / "b.txt", "");
    write_text(top / "d" / "x" / "a.txt", "");
    // Following this link would list a.txt a second time. The expected lists hold neither the link
    // nor anything below it; folders are marked by a trailing slash.
    fs::create_directory_symlink(top / "d" / "x", top / "d" / "link");
    EXPECT_EQ(eval("dir('{}/d')->eachpathrecursive"), "b.txt, x/, x/a.txt");
    EXPECT_EQ(eval("dir('{}/d')->eachfilepathrecursive"), "b.txt, x/a.txt");
    EXPECT_EQ(eval("dir('{}/d')->eachdirpath"), "x/");
    EXPECT_EQ(eval("dir('{}/d')->eachdir->first->path").ends_with("/d/x/"), true);
    EXPECT_EQ(eval("dir('{}/d')->each->size + ':' + dir('{}/d')->eachfile->first->type"), "2:file");
    // A missing folder lists as empty, while a path that leads to a regular file is an error.
    EXPECT_EQ(eval("dir('{}/nothing')->eachpath->size"), "0");
    EXPECT_EQ(eval("dir('{}/d/b.txt')->eachpath").starts_with("error: failed to list `"), true);
}

TEST_F(DirMembers, CreateMoveDeleteAndStatus)
{
    write_text(top / "f.txt", "");
    EXPECT_EQ(eval("dir('{}/f.txt')->exists"), "false");
    // Creates the missing parent a as well as b.
    EXPECT_EQ(eval("dir('{}/a/b')->create->exists"), "true");
    // The move creates the missing parent m, and the object's path follows to the new place.
    EXPECT_EQ(eval("local(d = dir('{}/a')); #d->moveto('{}/m/n'); #d->path"), top.string() + "/m/n");
    EXPECT_TRUE(fs::is_directory(top / "m" / "n" / "b"));
    EXPECT_EQ(eval("dir('{}/a')->moveto"), "error: dir->moveTo requires a destination");
    // The folder still holds n/b, so delete removes the whole tree below it. A second delete finds
    // nothing and is no error.
    EXPECT_EQ(eval("dir('{}/m')->delete->exists"), "false");
    EXPECT_EQ(eval("dir('{}/m')->delete->path").ends_with("/m"), true);
    // name and parent work from the path alone: m was deleted above.
    EXPECT_EQ(eval("dir('{}/m/n')->name + '|' + dir('{}/m/n')->parent->path->endswith('/m')"), "n|true");
    EXPECT_EQ(eval("dir('{}')->canwrite"), "true");
}

TEST_F(DirMembers, ImportRunsFilesBeforeFoldersInNameOrder)
{
    fs::create_directories(top / "i" / "sub");
    for (auto name : { "b.rorar", "a.inc", "c.txt", "Z.rorar", "index.RORAR", "x.lp" })
        write_text(top / "i" / name, fmt::format("$order += '{} '", name));
    write_text(top / "i" / "sub" / "s.rorar", "$order += 'sub '");
    fs::create_symlink(top / "i" / "b.rorar", top / "i" / "link.rorar");
    // Capitals sort before small letters, so Z.rorar runs first, and the folder follows all files.
    // The files c.txt, x.lp and index.RORAR don't run by default, nor does the link, which would
    // run b.rorar twice.
    EXPECT_EQ(eval("var(order = ''); dir_import('{}/i'); $order"), "Z.rorar a.inc b.rorar sub ");
    EXPECT_EQ(eval("var(order = ''); dir_import(dir('{}/i'), '.lp, .rorar'); $order"), "Z.rorar b.rorar x.lp sub ");
    EXPECT_EQ(eval("var(order = ''); dir_import('{}/i', array('.lp')); $order"), "sub ");
    EXPECT_EQ(eval("var(order = ''); dir_import(-d='{}/i'); $order"), "Z.rorar a.inc b.rorar sub ");
    // An empty extension list imports nothing, not even from the folder.
    EXPECT_EQ(eval("var(order = ''); dir_import('{}/i', ''); $order"), "");
    EXPECT_EQ(eval("dir_import('{}/none')"), "");
    EXPECT_EQ(eval("dir_import('{}/i/c.txt')").starts_with("error: failed to import directory `"), true);
    EXPECT_EQ(eval("dir_import"), "error: dir_import requires a directory");
    EXPECT_EQ(eval("dir_import(map('__type'='dir', 'path'='{}/i'))"), "error: dir_import requires a dir or path");
    // b.rorar is third in order. The two files before it have already taken effect and stay so,
    // the error ends the import, and the folder is never reached.
    write_text(top / "i" / "b.rorar", "fail('third')");
    EXPECT_EQ(eval("var(order = ''); protect => { dir_import('{}/i') }; error_msg + ' ' + $order"), "third Z.rorar a.inc ");
}

TEST_F(FileMaps, OnlyATagTurnsAMapIntoAFile)
{
    write_text(top / "a.txt", "abcdefgh");
    EXPECT_EQ(eval("map('__type'=::file, 'path'='{}/a.txt')->readstring"), "abcdefgh");
    // The tag is matched whatever its case. Unlike a file object, the map doesn't advance a
    // marker, so both reads start at the beginning.
    EXPECT_EQ(eval("local(m = map('__type'=::FILE, 'path'='{}/a.txt')); #m->readstring(2) + #m->readstring(2)"), "abab");
    // A plain string as __type leaves an ordinary map: remove takes out an entry and the file
    // stays on disk. With the tag, the same member name deletes the file, as the last lines of
    // this test show.
    eval("map('__type'='file', 'path'='{}/a.txt')->remove('path')");
    EXPECT_TRUE(fs::exists(top / "a.txt"));
    // Counts the two entries of the map, not the 8 bytes of the file.
    EXPECT_EQ(eval("map('__type'='file', 'path'='{}/a.txt')->size"), "2");
    EXPECT_EQ(eval("file_info('{}/a.txt')->readstring"), "abcdefgh");
    EXPECT_EQ(eval("map('__type'=::file, 'path'='{}/a.txt')->remove->path").ends_with("a.txt"), true);
    EXPECT_FALSE(fs::exists(top / "a.txt"));
}

TEST_F(FileMaps, WritesAppendAndIterationHonoursTheMarkerEntry)
{
    EXPECT_EQ(eval("local(m = map('__type'=::file, 'path'='{}/w.txt')); #m->write('abc'); #m->opentruncate; #m->write('de')"), "2");
    EXPECT_EQ(read_text(top / "w.txt"), "de");
    write_text(top / "l.txt", "0123456789ab\ncd");
    // The marker entry of 10 skips the ten digits, leaving "ab\n" and "cd".
    EXPECT_EQ(eval("map('__type'=::file, 'path'='{}/l.txt', 'marker'=10)->foreachline"), "ab\n, cd");
    // The name members are the directory maps' and the file objects'.
    EXPECT_EQ(eval("map('__type'=::file, 'path'='{}/l.txt')->name"), "");
}

TEST_F(FileMaps, DirectoryMapsListAndMoveWithoutChangingTheMap)
{
    fs::create_directories(top / "d" / "x");
    EXPECT_EQ(eval("map('__type'=::dir, 'path'='{}/d')->eachpath"), "x/");
    // The folder is moved on disk but the returned map still names d, whereas a directory object
    // takes over the new path.
    EXPECT_EQ(eval("local(m = map('__type'=::directory, 'path'='{}/d')); #m->moveto('{}/e')->find('path')").ends_with("/d"),
        true);
    EXPECT_TRUE(fs::is_directory(top / "e" / "x"));
    EXPECT_EQ(eval("map('__type'=::dir, 'path'='{}/n')->create->find('__type')->type"), "tag");
    EXPECT_TRUE(fs::is_directory(top / "n"));
    // The string 'dir' is not a tag, so nothing is listed although e exists and holds x.
    EXPECT_EQ(eval("map('__type'='dir', 'path'='{}/e')->eachpath"), "");
}

}
