// The multipart reader and upload storage, each test in folders of its own.
#include "service/multipart.h"
#include "service/uploads.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

using namespace tanvo;
using namespace tanvo::service;
using namespace tanvo::service::testing_support;

namespace {

// Runs a body through the multipart reader and turns the outcome into text that is easy to
// compare. Google Test builds a new object for each test, so the folder and settings start fresh,
// but a change to m_settings stays in force for later reads in the same test.
class Multipart : public testing::Test {
protected:
    // Both places lie below m_folder, so files_below(m_folder.path()) sees whatever a read leaves
    // in them. system_temp comes into play when temp_folder is reset and no root is set.
    Multipart()
    {
        m_settings.temp_folder = m_folder / "spool";
        m_settings.system_temp = m_folder / "system";
    }

    // A step of 0 hands the body over from memory; another value feeds it in reads of that size.
    // The count of examined bytes is stored before the return, for failed reads too, so a test can
    // also check how early a refusal came.
    Result<MultipartForm> read(std::string_view body, size_t step = 0)
    {
        MemoryByteReader whole(body);
        TrickleReader trickle(body, step);
        // The cast gives both branches the common type ByteReader; without it the two reader
        // classes would not fit in one conditional expression.
        ByteReader& reader = step ? static_cast<ByteReader&>(trickle) : whole;
        MultipartReader multipart(reader, "--XyZ", m_settings);
        auto form = multipart.read();
        m_examined = multipart.bytes_examined();
        return form;
    }

    // "error <code> <message>", or each field and each upload's file name and size.
    std::string outcome(std::string_view body, size_t step = 0)
    {
        // Files stored by a successful read are not removed here and their paths are not returned,
        // so a test that later expects an empty folder must unlink them first.
        auto form = read(body, step);
        if (form.is_error()) {
            auto const& error = form.error();
            return "error " + (error.code() ? std::to_string(int(*error.code())) : std::string("-")) + " "
                + std::string(error.message());
        }
        std::string out;
        // Fields come before files whatever their order in the body, and each entry ends in a
        // newline. A form with neither gives an empty string.
        for (auto const& [name, value] : form.value().fields)
            out += "[" + name + "]=[" + value.text() + "]\n";
        for (auto const& [name, upload] : form.value().files)
            out += "file " + name + " " + text(upload, "filename") + " " + number(upload, "size") + "\n";
        return out;
    }

    // A missing key and a null value give different texts, because some entries, such as
    // handoff_path, are expected to be present but null.
    static std::string text(Value const& upload, std::string_view key)
    {
        Value const* value = upload.map_find(key);
        if (!value)
            return "(missing)";
        return value->is_null() ? "(null)" : value->text();
    }
    static std::string number(Value const& upload, std::string_view key)
    {
        Value const* value = upload.map_find(key);
        return value && value->is_integer() ? std::to_string(int64_t(value->small_integer())) : "(missing)";
    }
    // A missing key or a value of another kind also gives false, so a false result does not by
    // itself show that the key is there.
    static bool flag(Value const& upload, std::string_view key)
    {
        Value const* value = upload.map_find(key);
        return value && value->is(ValueKind::Bool) && value->as_bool();
    }
    // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
    static std::string contents(std::string const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    }
    // lstat looks at a link itself and not at its target. The mask drops the file type and keeps
    // the permission, set-id and sticky bits.
    static unsigned mode_of(std::string const& path)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    TempFolder m_folder;
    UploadSettings m_settings;
    uint64_t m_examined = 0;
};

// The process id is part of the names of stored files and private folders, so the patterns below
// are built with it.
std::string const PID = std::to_string(::getpid());

}

TEST_F(Multipart, BoundariesAndFields)
{
    // This is one header line without the blank line that ends the header block. Rows add "\r\n"
    // for that, or leave it out to test a missing header terminator.
    std::string const a = "Content-Disposition: form-data; name=\"a\"\r\n";
    struct Case {
        std::string body;
        std::string outcome;
    };
    // A delimiter must start a line and be followed by "--", or by spaces and tabs up to the line
    // end. "--XyZy", "--XyZ-" and "--XyZ \tx" fail this and stay in the value. The line break
    // before a delimiter belongs to the delimiter, so "line\n\r\n--XyZ--" gives "line\n". Of two
    // fields with one name the last wins, a part without a name gives nothing, and an invalid byte
    // becomes the UTF-8 replacement character.
    Case const cases[] = {
        { "", "error 400 multipart body is missing initial boundary" },
        { "preamble\r\n" + multipart_body({ field_part("a", "1") }),
            "error 400 multipart body is missing initial boundary" },
        { "--XyZX\r\n" + a + "\r\n1\r\n--XyZ--", "error 400 multipart body is missing initial boundary" },
        { "--XyZ--", "" },
        { "--XyZ--\r\nnever read", "" },
        { "--XyZ \t\r\n" + a + "\r\n1\r\n--XyZ--", "[a]=[1]\n" },
        { "--XyZ" + std::string(5000, ' ') + "\r\n" + a + "\r\n1\r\n--XyZ--", "[a]=[1]\n" },
        { "--XyZ\r\n" + a + "\r\nvalue\r\n--XyZ--", "[a]=[value]\n" },
        { "--XyZ\n" + std::string("Content-Disposition: form-data; name=a\n\nv\n--XyZ--\n"), "[a]=[v]\n" },
        { "--XyZ\r\n" + a + "\r\nx\r\n--XyZy\r\n--XyZ-\r\nmore\r\n--XyZ--", "[a]=[x\r\n--XyZy\r\n--XyZ-\r\nmore]\n" },
        { "--XyZ\r\n" + a + "\r\nv\r\n--XyZ \tx\r\n--XyZ--", "[a]=[v\r\n--XyZ \tx]\n" },
        { "--XyZ\r\n" + a + "\r\nv\r\n--XyZ--junk after the end", "[a]=[v]\n" },
        { "--XyZ\r\n" + a + "\r\nv\r\n--XyZ \t\r\n" + field_part("b", "w") + "\r\n--XyZ--", "[a]=[v]\n[b]=[w]\n" },
        { "--XyZ\r\n" + a + "\r\n--XyZ--", "[a]=[]\n" },
        { "--XyZ\r\n" + a + "\r\n\r\n--XyZ--", "[a]=[]\n" },
        { "--XyZ\r\n" + a + "\r\nline\n\r\n--XyZ--", "[a]=[line\n]\n" },
        { multipart_body({ field_part("a", "1"), field_part("a", "2"), "Content-Disposition: form-data\r\n\r\nx" }),
            "[a]=[2]\n" },
        { multipart_body({ field_part("bin", "\xFF") }), "[bin]=[\xEF\xBF\xBD]\n" },
        { multipart_body({ "Content-Disposition: form-data; NAME=\"\"\"q\"\"\"; x=1\r\n\r\nv" }), "[q]=[v]\n" },
        { "--XyZ\r\n" + a, "error 400 multipart part is missing header terminator" },
        { "--XyZ\r\n" + a + "--XyZ\r\n", "error 400 multipart part is missing header terminator" },
        { "--XyZ\r\n" + a + "--XyZ--", "error 400 multipart part is missing header terminator" },
        { "--XyZ\r\n" + a + "\r\nvalue", "error 400 multipart body is missing final boundary" },
        { "--XyZ\r\n" + a + "\r\nvalue\r\n--Xy", "error 400 multipart body is missing final boundary" },
        { "--XyZ\r\n" + a + "\r\nvalue\r\n--XyZ  ", "error 400 multipart body is missing final boundary" },
        { "--XyZ\r\n" + a + "\r\nvalue\r\n--XyZ\r", "error 400 multipart body is missing final boundary" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(outcome(c.body), c.outcome) << c.body;
        // A delimiter split across reads is found all the same.
        for (size_t step : { 1, 3, 7 })
            EXPECT_EQ(outcome(c.body, step), c.outcome) << "in reads of " << step << ": " << c.body;
    }
}

TEST_F(Multipart, HeaderBlockLimit)
{
    std::string const header = "Content-Disposition: form-data; name=\"a\"\r\n";
    std::string const body = "--XyZ\r\n" + header + "X-Pad: 1234\r\n\r\nv\r\n--XyZ--";
    // The limit counts the header lines with their line ends but not the blank line after them: 42
    // + 13 = 55 bytes here. 55 is accepted and 54 is refused.
    uint64_t exact = header.size() + std::string("X-Pad: 1234\r\n").size();
    m_settings.max_header_bytes = exact;
    EXPECT_EQ(outcome(body), "[a]=[v]\n");
    EXPECT_EQ(outcome(body, 1), "[a]=[v]\n");
    m_settings.max_header_bytes = exact - 1;
    EXPECT_EQ(outcome(body), "error 431 multipart part headers exceed configured limit");
    // A header line without an end is refused once it passes the limit, not held whole.
    EXPECT_EQ(outcome("--XyZ\r\nX-Long: " + std::string(1 << 20, 'x')),
        "error 431 multipart part headers exceed configured limit");
    // Of a line of more than a million bytes, fewer than 55 + 24576 = 24631 may have been examined
    // when the refusal comes.
    EXPECT_LT(m_examined, exact + 3 * 8192);
    // With a limit of 0 an empty header block still passes, since its blank line is not counted.
    // The part has no name, so the form stays empty.
    m_settings.max_header_bytes = 0;
    EXPECT_EQ(outcome("--XyZ\r\n\r\nv\r\n--XyZ--"), "");
    // A delimiter line where headers should be means a missing terminator, even when its padding
    // is longer than the header limit.
    EXPECT_EQ(outcome("--XyZ\r\n--XyZ" + std::string(100, ' ') + "\r\n"),
        "error 400 multipart part is missing header terminator");
}

TEST_F(Multipart, SpoolThresholdDecidesWhetherContentIsKept)
{
    // The sizes lie on both sides of the default threshold: 65535 bytes are kept in content, while
    // 65536 already leave it empty. Both files are on disk either way.
    auto form = read(multipart_body({ file_part("small", "s.txt", std::string(65535, 's')),
        file_part("large", "l.txt", std::string(65536, 'l')) }));
    ASSERT_FALSE(form.is_error()) << form.error().message();
    Value const& small = form.value().files.at("small");
    Value const& large = form.value().files.at("large");
    EXPECT_EQ(text(small, "content"), std::string(65535, 's'));
    EXPECT_EQ(text(large, "content"), "");
    for (Value const* upload : { &small, &large }) {
        // The entry has the same ten keys whether or not the content was kept, so a page can read
        // them without checking the size first.
        EXPECT_EQ(upload->map_entries().size(), 10u);
        EXPECT_EQ(text(*upload, "stored_as"), "tempfile");
        EXPECT_EQ(text(*upload, "content_type"), "application/octet-stream");
        EXPECT_EQ(text(*upload, "handoff_path"), "(null)");
        EXPECT_FALSE(flag(*upload, "persisted"));
        EXPECT_TRUE(flag(*upload, "cleanup_after_render"));
        std::string path = text(*upload, "tmp_path");
        EXPECT_TRUE(path.starts_with(m_folder / "spool/")) << path;
        EXPECT_EQ(text(*upload, "handoff_name"), path.substr(path.rfind('/') + 1));
    }
    EXPECT_EQ(number(small, "size"), "65535");
    EXPECT_EQ(number(large, "size"), "65536");
    EXPECT_EQ(contents(text(small, "tmp_path")), std::string(65535, 's'));
    EXPECT_EQ(contents(text(large, "tmp_path")), std::string(65536, 'l'));
    // Comparing the whole set also shows that no extra working file was left behind.
    EXPECT_EQ(files_below(m_folder.path()),
        (std::set<std::string> { text(small, "tmp_path"), text(large, "tmp_path") }));

    // A threshold of 0 puts even an empty file on disk at once.
    m_settings.spool_bytes = 0;
    form = read(multipart_body({ file_part("f", "a.txt", "tiny", "") }));
    ASSERT_FALSE(form.is_error()) << form.error().message();
    EXPECT_EQ(text(form.value().files.at("f"), "content"), "");
    // The part was built with an empty type, and the entry then holds null instead of a default
    // type.
    EXPECT_EQ(text(form.value().files.at("f"), "content_type"), "(null)");
    EXPECT_EQ(contents(text(form.value().files.at("f"), "tmp_path")), "tiny");
}

TEST_F(Multipart, UploadLimit)
{
    std::string const limit = std::to_string(m_settings.max_bytes);
    // A file of exactly the limit is accepted; the next body goes one byte over it.
    auto exact = read(multipart_body({ file_part("x", "x", std::string(m_settings.max_bytes, 'e')) }));
    ASSERT_FALSE(exact.is_error()) << exact.error().message();
    EXPECT_EQ(number(exact.value().files.at("x"), "size"), limit);
    ::unlink(text(exact.value().files.at("x"), "tmp_path").c_str());

    // The first file is complete and stored before the second breaks the limit. The failed read
    // has to remove both, since its caller gets no form and so no paths to clean up.
    std::string const over = multipart_body({ file_part("first", "kept-until-failure.txt", "stored"),
        file_part("x", "x", std::string(m_settings.max_bytes + 1, 'o')) });
    EXPECT_EQ(outcome(over), "error 413 uploaded file `x` exceeds configured limit of " + limit + " bytes");
    EXPECT_EQ(files_below(m_folder.path()), std::set<std::string> {});
    m_settings.max_bytes = 10;
    // With a threshold of 0 the content goes to disk from the start, so this refusal at 11 bytes
    // also covers the removal of a file that is still being written.
    m_settings.spool_bytes = 0;
    EXPECT_EQ(outcome(multipart_body({ file_part("y", "y.bin", std::string(11, 'o')) })),
        "error 413 uploaded file `y.bin` exceeds configured limit of 10 bytes");
    EXPECT_EQ(files_below(m_folder.path()), std::set<std::string> {});
}

TEST_F(Multipart, StoredNamesNeverLeaveTheFolder)
{
    struct Case {
        std::string client;
        std::string ending;
    };
    // Only the last path component is used, with either kind of slash, and characters outside a
    // small set are dropped: "C:\dir\a b.txt" ends as "ab.txt". If nothing remains, "upload.tmp"
    // is used. The long name is cut to 196 + 4 = 200 characters and keeps its extension. ".." may
    // stay because the prefix before it makes it part of an ordinary file name.
    Case const cases[] = {
        { "../../etc/passwd", "-0-passwd" },
        { "C:\\dir\\a b.txt", "-0-ab.txt" },
        { "", "-0-upload.tmp" },
        { "///", "-0-upload.tmp" },
        { "dir/", "-0-dir" },
        { "\xC3\xA9t\xC3\xA9.png", "-0-t.png" },
        { "..", "-0-.." },
        { std::string(1000, 'n') + ".txt", "-0-" + std::string(196, 'n') + ".txt" },
    };
    std::regex const shape("tanvo-upload-" + PID + "-[0-9]+-0-.*");
    for (auto const& c : cases) {
        auto form = read(multipart_body({ file_part("f", c.client, "") }));
        ASSERT_FALSE(form.is_error()) << form.error().message();
        Value const& upload = form.value().files.at("f");
        std::string path = text(upload, "tmp_path");
        std::string name = text(upload, "handoff_name");
        // Comparing the full path shows that the file lies directly in the spool folder. The slash
        // operator binds before the plus, so the folder is joined first and the name is then added
        // as text.
        EXPECT_EQ(path, m_folder / "spool/" + name) << c.client;
        EXPECT_TRUE(std::regex_match(name, shape)) << name;
        EXPECT_TRUE(name.ends_with(c.ending)) << name;
        // The cleaned name is for storage only; the entry still reports what the client sent,
        // folders included.
        EXPECT_EQ(text(upload, "filename"), c.client);
        EXPECT_EQ(number(upload, "size"), "0");
        ::unlink(path.c_str());
    }
}

TEST_F(Multipart, PrivateSpoolFolderWithoutAConfiguredOne)
{
    m_settings.temp_folder.reset();
    // One file is below the spool threshold and one above it, so the file mode is checked for both
    // ways of storing.
    auto first = read(multipart_body({ file_part("a", "a.txt", "1"), file_part("b", "b.txt", std::string(70000, 'b')) }));
    ASSERT_FALSE(first.is_error()) << first.error().message();
    std::string path = text(first.value().files.at("a"), "tmp_path");
    std::string folder = path.substr(0, path.rfind('/'));
    EXPECT_TRUE(std::regex_match(folder, std::regex(m_folder / "system/tanvo-uploads-" + PID + "-[A-Za-z0-9]{6}")))
        << folder;
    // The folder and its files are for the owner alone, because the parent may be a temporary
    // folder shared with other users.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(text(first.value().files.at("b"), "tmp_path")), 0600u);
    // The process keeps one folder per parent.
    auto second = read(multipart_body({ file_part("c", "c.txt", "3") }));
    ASSERT_FALSE(second.is_error()) << second.error().message();
    std::string again = text(second.value().files.at("c"), "tmp_path");
    EXPECT_EQ(again.substr(0, again.rfind('/')), folder);
    // ... and makes a new one when that was removed meanwhile.
    std::filesystem::remove_all(folder);
    auto third = read(multipart_body({ file_part("d", "d.txt", "4") }));
    ASSERT_FALSE(third.is_error()) << third.error().message();
    std::string made = text(third.value().files.at("d"), "tmp_path");
    // The remembered folder no longer exists, so using its path again would make storing fail. The
    // read recovers by itself with a folder of a new name.
    EXPECT_NE(made.substr(0, made.rfind('/')), folder);
    EXPECT_EQ(contents(made), "4");
}

TEST_F(Multipart, ConfiguredFoldersMustBePrivate)
{
    std::string const body = multipart_body({ file_part("f", "f.txt", "x") });
    // Missing folders are made: the spool folder for this user alone, the destination readable.
    auto made = read(body);
    ASSERT_FALSE(made.is_error()) << made.error().message();
    EXPECT_EQ(mode_of(m_folder / "spool"), 0700u);

    std::string open = m_folder / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the umask, so 0777 could end up as 0755. chmod sets
    // the exact mode the test needs.
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    std::string group = m_folder / "group";
    ASSERT_EQ(::mkdir(group.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(group.c_str(), 0770), 0);
    std::string link = m_folder / "link";
    // The link leads to the spool folder, which was just accepted, so the refusal below is about
    // the link itself and not its target.
    ASSERT_EQ(::symlink((m_folder / "spool").c_str(), link.c_str()), 0);
    // Each folder is tried once as the spool folder and once as the destination. The setting not
    // under test is reset, so the error can come from one folder only.
    for (std::string const& folder : { open, group, link }) {
        m_settings.temp_folder = folder;
        EXPECT_EQ(outcome(body), "error 500 upload folder `" + folder + "` is not private to this user");
        m_settings.temp_folder.reset();
        m_settings.destination = folder;
        EXPECT_EQ(outcome(body), "error 500 upload folder `" + folder + "` is not private to this user");
        m_settings.destination.reset();
    }
    // The refusal has to come before anything is written into the open folders.
    EXPECT_TRUE(files_below(open).empty() && files_below(group).empty());
}

TEST_F(Multipart, AllowedExtensionsAndTypes)
{
    struct Case {
        std::vector<std::string> extensions;
        std::vector<std::string> types;
        std::string client;
        std::string type;
        std::string refused;  // what the refusal names; empty when accepted
    };
    // Extensions are compared without case and without leading dots, and only the last one counts:
    // "x.tar.png" passes, "a.png.exe" does not. A name that merely starts with a dot, like ".png",
    // has no extension. The entry "..." is empty once its dots are gone, so it admits names
    // without an extension and nothing else. Types also ignore case but must match as a whole, so
    // an added "; charset=binary" is refused.
    Case const cases[] = {
        { { ".PNG", "jpg" }, {}, "a.png", "", "" },
        { { ".PNG", "jpg" }, {}, "B.JPG", "", "" },
        { { ".PNG", "jpg" }, {}, "dir.png/noext", "", "extension" },
        { { ".PNG", "jpg" }, {}, "README", "", "extension" },
        { { ".PNG", "jpg" }, {}, ".png", "", "extension" },
        { { ".PNG", "jpg" }, {}, "x.tar.png", "", "" },
        { { ".PNG", "jpg" }, {}, "a.png.exe", "", "extension" },
        { { "..." }, {}, "README", "", "" },
        { { "..." }, {}, ".bashrc", "", "" },
        { { "..." }, {}, "a.txt", "", "extension" },
        { {}, { "image/png" }, "a.png", "image/png", "" },
        { {}, { "image/png" }, "a.png", "IMAGE/PNG", "" },
        { {}, { "image/png" }, "a.png", "image/png; charset=binary", "content type" },
        { {}, { "image/png" }, "a.png", "", "content type" },
        { { "png" }, { "image/png" }, "a.png", "text/plain", "content type" },
        { { "png" }, { "text/plain" }, "a.gif", "text/plain", "extension" },
    };
    for (auto const& c : cases) {
        // An unset list allows everything, so both are reset first; otherwise the lists of one row
        // would still apply to the next.
        m_settings.allowed_extensions.reset();
        m_settings.allowed_types.reset();
        if (!c.extensions.empty())
            m_settings.allowed_extensions = c.extensions;
        if (!c.types.empty())
            m_settings.allowed_types = c.types;
        // The 1 in the accepted outcome is the size of the content "x".
        std::string expected = c.refused.empty() ? "file f " + c.client + " 1\n"
                                                 : "error 415 uploaded file `" + c.client + "` has a blocked " + c.refused;
        EXPECT_EQ(outcome(multipart_body({ file_part("f", c.client, "x", c.type) })), expected) << c.client << " " << c.type;
    }
    // Refused before anything was stored.
    for (auto const& path : files_below(m_folder.path()))
        ::unlink(path.c_str());
    m_settings.allowed_extensions = std::vector<std::string> { "png" };
    m_settings.allowed_types.reset();
    // The allowed file comes first and is stored before the second is refused. The empty folder
    // afterwards shows that the refusal also removes files that were accepted earlier.
    EXPECT_EQ(outcome(multipart_body({ file_part("f", "a.png", "ok"), file_part("g", "b.exe", "no") })),
        "error 415 uploaded file `b.exe` has a blocked extension");
    EXPECT_EQ(files_below(m_folder.path()), std::set<std::string> {});
}

TEST_F(Multipart, DestinationFolders)
{
    std::string const body = multipart_body({ file_part("f", "report.pdf", "pdf bytes") });
    std::string const root = m_folder / "root";
    // A relative destination is taken below destination_root, and handoff_path is then given
    // relative to that root while tmp_path stays complete.
    m_settings.destination = "up/x";
    m_settings.destination_root = root;
    auto stored = read(body);
    ASSERT_FALSE(stored.is_error()) << stored.error().message();
    Value const& upload = stored.value().files.at("f");
    std::string name = text(upload, "handoff_name");
    EXPECT_EQ(text(upload, "tmp_path"), root + "/up/x/" + name);
    EXPECT_EQ(text(upload, "handoff_path"), "up/x/" + name);
    EXPECT_EQ(text(upload, "stored_as"), "destination");
    // The content has just 9 bytes, far below the spool threshold, but a file stored in a
    // destination is not also kept in memory.
    EXPECT_EQ(text(upload, "content"), "");
    EXPECT_TRUE(flag(upload, "persisted"));
    EXPECT_FALSE(flag(upload, "cleanup_after_render"));
    EXPECT_EQ(contents(text(upload, "tmp_path")), "pdf bytes");
    // The umask can be read only by setting it, so it is set to 0 and put back at once. With a
    // mask of 022 the modes expected below are 0755 and 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(root + "/up/x"), 0755u & ~unsigned(mask));
    EXPECT_EQ(mode_of(text(upload, "tmp_path")), 0666u & ~unsigned(mask));
    // Files in a destination are meant to stay, so they must not appear in the list that is
    // cleaned up after the page.
    EXPECT_EQ(upload_temp_paths(stored.value().files), std::vector<std::string> {});

    m_settings.destination_root.reset();
    m_settings.destination = m_folder / "plain";
    auto plain = read(body);
    ASSERT_FALSE(plain.is_error()) << plain.error().message();
    // Without a root there is nothing to be relative to, so handoff_path is the file name alone.
    EXPECT_EQ(text(plain.value().files.at("f"), "handoff_path"), text(plain.value().files.at("f"), "handoff_name"));

    std::string const outside = m_folder / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    // This link sits inside the root but leads out of it, so a check that compares only the text
    // of the paths would accept it.
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/escape").c_str()), 0);
    struct Case {
        std::optional<std::string> destination;
        std::optional<std::string> root;
        bool required;
        std::string error;
    };
    // ".." is refused wherever it appears, even in root + "/../root", which leads back to the root
    // itself. In the "escape/new" rows the last folder does not exist yet, so the link has to be
    // resolved in the part that does. The last row needs no folder at all: a required destination
    // is simply not set.
    Case const cases[] = {
        { "a/../b", std::nullopt, false, "error 403 TANVO_UPLOAD_DESTDIR cannot contain `..`" },
        { "..", root, false, "error 403 TANVO_UPLOAD_DESTDIR cannot contain `..`" },
        { "b", root + "/../root", false, "error 403 TANVO_UPLOAD_DEST_ROOT cannot contain `..`" },
        { outside, root, false, "error 403 TANVO_UPLOAD_DESTDIR is outside TANVO_UPLOAD_DEST_ROOT" },
        { root + "/escape/new", root, false, "error 403 TANVO_UPLOAD_DESTDIR is outside TANVO_UPLOAD_DEST_ROOT" },
        { "escape/new", root, false, "error 403 TANVO_UPLOAD_DESTDIR is outside TANVO_UPLOAD_DEST_ROOT" },
        { "escape", root, false, "error 403 TANVO_UPLOAD_DESTDIR is outside TANVO_UPLOAD_DEST_ROOT" },
        { std::nullopt, std::nullopt, true, "error 403 TANVO_UPLOAD_DESTDIR is required for uploads" },
    };
    // All three settings are assigned for each row, so that none is carried over from the row
    // before.
    for (auto const& c : cases) {
        m_settings.destination = c.destination;
        m_settings.destination_root = c.root;
        m_settings.destination_required = c.required;
        EXPECT_EQ(outcome(body), c.error) << c.destination.value_or("(none)");
    }
    // Nothing was made at the far end of the link.
    EXPECT_FALSE(std::filesystem::exists(outside + "/new"));
}

TEST_F(Multipart, TemporaryRoot)
{
    std::string const body = multipart_body({ file_part("f", "a.txt", "x") });
    std::string const root = m_folder / "troot";
    // With a root set, the relative spool folder is placed below it, and handoff_path is no longer
    // null but the path from the root.
    m_settings.temp_root = root;
    m_settings.temp_folder = "spool";
    auto relative = read(body);
    ASSERT_FALSE(relative.is_error()) << relative.error().message();
    std::string name = text(relative.value().files.at("f"), "handoff_name");
    EXPECT_EQ(text(relative.value().files.at("f"), "tmp_path"), root + "/spool/" + name);
    EXPECT_EQ(text(relative.value().files.at("f"), "handoff_path"), "spool/" + name);

    // With no folder named, the private folder is made below temp_root instead of system_temp, and
    // its name becomes part of handoff_path.
    m_settings.temp_folder.reset();
    auto private_folder = read(body);
    ASSERT_FALSE(private_folder.is_error()) << private_folder.error().message();
    std::string handoff = text(private_folder.value().files.at("f"), "handoff_path");
    EXPECT_TRUE(std::regex_match(handoff, std::regex("tanvo-uploads-" + PID + "-[A-Za-z0-9]{6}/tanvo-upload-.*-a.txt")))
        << handoff;

    struct Case {
        std::optional<std::string> folder;
        std::string root;
        std::string error;
    };
    // The first two rows show that folder and root are both searched for "..", each with its own
    // setting in the message. The last is an absolute path next to the root.
    Case const cases[] = {
        { "x/../y", root, "error 403 TANVO_UPLOAD_TMPDIR cannot contain `..`" },
        { "y", root + "/..", "error 403 TANVO_UPLOAD_TMP_ROOT cannot contain `..`" },
        { m_folder / "elsewhere", root, "error 403 TANVO_UPLOAD_TMPDIR is outside TANVO_UPLOAD_TMP_ROOT" },
    };
    for (auto const& c : cases) {
        m_settings.temp_folder = c.folder;
        m_settings.temp_root = c.root;
        EXPECT_EQ(outcome(body), c.error);
    }
    // The folder check comes before any folder is made, so a refused path leaves nothing behind.
    EXPECT_FALSE(std::filesystem::exists(m_folder / "elsewhere"));
}

TEST_F(Multipart, FileCountLimit)
{
    std::vector<std::string> parts;
    // 64 files are exactly the default limit and still pass.
    for (int i = 0; i < 64; ++i)
        parts.push_back(file_part("f" + std::to_string(i), "a.txt", "x"));
    auto at_limit = read(multipart_body(parts));
    ASSERT_FALSE(at_limit.is_error()) << at_limit.error().message();
    EXPECT_EQ(at_limit.value().files.size(), 64u);
    // The form's list of created files is used to remove them, so that the check at the end sees
    // only what the failed read leaves.
    for (auto const& path : at_limit.value().created)
        ::unlink(path.c_str());
    // A file without a name never gets an entry in the form, but it counts as the 65th file all
    // the same.
    parts.push_back(file_part("", "nameless.txt", "x"));
    EXPECT_EQ(outcome(multipart_body(parts)), "error 413 multipart body has more than 64 files");
    EXPECT_EQ(files_below(m_folder.path()), std::set<std::string> {});
    m_settings.max_files = 0;
    // Fields are not counted, so the first part passes even with a limit of 0. The empty file
    // after it is refused, because the number of files matters and not their size.
    EXPECT_EQ(outcome(multipart_body({ field_part("fields", "still count for nothing"), file_part("f", "a", "") })),
        "error 413 multipart body has more than 0 files");
}

TEST_F(Multipart, FilesThatNoEntryKeepsAreRemovedAtOnce)
{
    // Four files arrive but two entries remain: the second "f" replaces the first, and the
    // nameless file has no key to be stored under. Without removal during the read, those two
    // files would have no entry through which to find them later.
    auto form = read(multipart_body({ file_part("f", "first.txt", "1"), "Content-Disposition: form-data; "
        "filename=\"nameless.txt\"\r\n\r\nno name", file_part("f", "second.txt", std::string(70000, '2')),
        file_part("g", "g.txt", "g"), field_part("f", "a field of the same name") }));
    ASSERT_FALSE(form.is_error()) << form.error().message();
    auto const& files = form.value().files;
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(text(files.at("f"), "filename"), "second.txt");
    // Fields and files are kept in separate maps, so a field and a file can share a name without
    // replacing each other.
    EXPECT_EQ(form.value().fields.at("f").text(), "a field of the same name");
    std::set<std::string> listed { text(files.at("f"), "tmp_path"), text(files.at("g"), "tmp_path") };
    EXPECT_EQ(files_below(m_folder.path()), listed);
    EXPECT_EQ(std::set<std::string>(form.value().created.begin(), form.value().created.end()), listed);
    // The set above would hide a path that is listed twice, so the length is checked as well.
    EXPECT_EQ(form.value().created.size(), 2u);
}

TEST_F(Multipart, CleanupAfterThePage)
{
    m_settings.keep_temp = true;
    auto kept = read(multipart_body({ file_part("f", "a.txt", "x") }));
    ASSERT_FALSE(kept.is_error()) << kept.error().message();
    EXPECT_FALSE(flag(kept.value().files.at("f"), "cleanup_after_render"));
    // The list still names the file although its cleanup flag is off. Whether it is deleted is
    // decided by the second argument of the cleanup call.
    auto paths = upload_temp_paths(kept.value().files);
    ASSERT_EQ(paths.size(), 1u);
    cleanup_upload_temp_paths(paths, true);
    EXPECT_TRUE(std::filesystem::exists(paths[0]));
    cleanup_upload_temp_paths(paths, false);
    EXPECT_FALSE(std::filesystem::exists(paths[0]));
    std::vector<std::string> const missing { m_folder / "never-there" };
    // A page may already have moved or deleted its upload, so a path that does not exist must be
    // passed over quietly.
    cleanup_upload_temp_paths(missing, false);
}

// Each byte of the body is looked at about once: the scan keeps only the delimiter's length
// for the next read, and lines are searched from where the last search stopped.
TEST_F(Multipart, ExaminesTheBodyAtMostTwiceOver)
{
    std::string body;
    size_t parts = 0;
    // Each part is exactly 1024 bytes: the header, the filler and the two bytes of the line end
    // taken off its length. 10 MiB therefore make 10240 parts.
    while (body.size() < (10u << 20)) {
        std::string name = "p" + std::to_string(parts % 10);
        std::string header = "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        std::string filler(1024 - header.size() - 2, char('a' + parts % 26));
        // Single newlines every 97 bytes give the scan many line starts that are not delimiters,
        // which is where repeated searching would show.
        for (size_t i = 64; i < filler.size(); i += 97)
            filler[i] = '\n';
        body += header + filler + "\r\n";
        ++parts;
    }
    body += "--XyZ--\r\n";
    for (size_t step : { size_t(0), size_t(100) }) {
        auto form = read(body, step);
        ASSERT_FALSE(form.is_error()) << form.error().message();
        // The parts use ten names in turn, so later values replace earlier ones and ten fields
        // remain.
        EXPECT_EQ(form.value().fields.size(), 10u);
        // The lower bound shows that the counter really follows the body; without it, a counter
        // stuck at 0 would pass the check below.
        EXPECT_GE(m_examined, body.size() - 16);
        EXPECT_LE(m_examined, 2 * body.size()) << "reads of " << step;
    }

    // The limit is raised well above the 10 MiB file, so that its size is not a reason to refuse
    // it.
    m_settings.max_bytes = 20u << 20;
    std::string large(10u << 20, 'z');
    // The newlines are 4099 bytes apart and the reads 1000 bytes long, so from one newline to the
    // next the place within a read moves by 99 bytes.
    for (size_t i = 0; i < large.size(); i += 4099)
        large[i] = '\n';
    std::string one_file = multipart_body({ file_part("big", "big.bin", large) });
    auto form = read(one_file, 1000);
    ASSERT_FALSE(form.is_error()) << form.error().message();
    EXPECT_LE(m_examined, 2 * one_file.size());
    // Reading the file back shows that no byte is lost or doubled where one read ends and the next
    // begins.
    EXPECT_EQ(contents(text(form.value().files.at("big"), "tmp_path")), large);
}
