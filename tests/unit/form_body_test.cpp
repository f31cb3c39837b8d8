// Request bodies by content type, and the request record parts filled from target and body.
#include "service/form_body.h"
#include "service/request_text.h"
#include "service_test_support.h"

#include <gtest/gtest.h>

using namespace tanvo;
using tanvo::service::apply_request_body;
using tanvo::service::apply_request_headers;
using tanvo::service::apply_request_target;
using tanvo::service::MemoryByteReader;
using tanvo::service::parse_headers;
using tanvo::service::read_form_body;
using tanvo::service::UploadSettings;
using namespace tanvo::service::testing_support;

namespace {

class FormBody : public testing::Test {
protected:
    // The spool folder sits below the fixture's own temp folder, so a look through m_folder also
    // finds upload files left behind.
    FormBody() { m_settings.temp_folder = m_folder / "spool"; }

    // Writes one `[name]=[value]` line per entry in the map's own order, so a single comparison
    // checks names, values, order and count. An uploaded file is a map in itself and shows only as
    // `upload`.
    static std::string listed(ValueMap const& map)
    {
        std::string out;
        for (auto const& [name, value] : map)
            out += "[" + name + "]=[" + (value.is(ValueKind::Map) ? "upload" : value.text()) + "]\n";
        return out;
    }

    TempFolder m_folder;
    UploadSettings m_settings;
};

// One plain field and one uploaded file, so a multipart reading that works gives exactly one field
// and one file.
std::string const MULTIPART = multipart_body({ field_part("a", "1"), file_part("f", "f.txt", "file") });

}

TEST_F(FormBody, ContentTypeDecidesTheReading)
{
    // `fields` is the text that listed() gives. `files` is checked twice: against the uploads
    // reported and against the files created on disk for them.
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        std::string raw;
        std::string fields;
        size_t files;
    };
    // The media type and the word `boundary` match only in lower case; other spellings leave the
    // body unread in `raw`. So do a missing and an empty boundary, quoted or not. With two
    // boundaries the first counts. A multipart body that was read leaves `raw` empty, while a
    // urlencoded one keeps its text there beside the fields. The lone byte from `%FF` is not valid
    // UTF-8 and becomes U+FFFD in the field, but `raw` still says `a=%FF`.
    Case const cases[] = {
        { "application/x-www-form-urlencoded", "a=1&b=x+y", "a=1&b=x+y", "[a]=[1]\n[b]=[x y]\n", 0 },
        { "application/x-www-form-urlencoded; charset=UTF-8", "a=%FF", "a=%FF", "[a]=[\xEF\xBF\xBD]\n", 0 },
        { "Application/x-www-form-urlencoded", "a=1", "a=1", "", 0 },
        { "multipart/form-data; boundary=XyZ", MULTIPART, "", "[a]=[1]\n", 1 },
        { "multipart/form-data;charset=utf-8;  boundary=\"XyZ\"", MULTIPART, "", "[a]=[1]\n", 1 },
        { "multipart/form-data; boundary=XyZ; boundary=other", MULTIPART, "", "[a]=[1]\n", 1 },
        { "Multipart/Form-Data; boundary=XyZ", MULTIPART, MULTIPART, "", 0 },
        { "multipart/form-data; boundary=", MULTIPART, MULTIPART, "", 0 },
        { "multipart/form-data; boundary=\"\"", MULTIPART, MULTIPART, "", 0 },
        { "multipart/form-data; Boundary=XyZ", MULTIPART, MULTIPART, "", 0 },
        { "multipart/form-data", MULTIPART, MULTIPART, "", 0 },
        { "text/plain", "a=1", "a=1", "", 0 },
        { std::nullopt, "a=1", "a=1", "", 0 },
    };
    for (auto const& c : cases) {
        MemoryByteReader reader(c.body);
        // Stays empty for a request without a content type; otherwise it views the text in the
        // case, which outlives the call.
        std::optional<std::string_view> type;
        if (c.content_type)
            type = *c.content_type;
        auto body = read_form_body(type, reader, m_settings);
        ASSERT_FALSE(body.is_error()) << body.error().message();
        EXPECT_EQ(body.value().raw, c.raw) << c.content_type.value_or("(none)");
        EXPECT_EQ(listed(body.value().fields), c.fields) << c.content_type.value_or("(none)");
        EXPECT_EQ(body.value().files.size(), c.files) << c.content_type.value_or("(none)");
        EXPECT_EQ(body.value().created.size(), c.files);
    }
}

TEST_F(FormBody, Failures)
{
    // A carriage return inside the boundary is an error with code 400, unlike an empty boundary,
    // which only turns the multipart reading off.
    MemoryByteReader malformed(MULTIPART);
    auto refused = read_form_body("multipart/form-data; boundary=a\rb", malformed, m_settings);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(), "multipart boundary is malformed");
    EXPECT_EQ(refused.error().code(), 400);

    // Files stored before the failing part go with it.
    std::string stored_then_broken = multipart_body({ file_part("f", "f.txt", std::string(100000, 'x')),
        file_part("g", "g.txt", "small") });
    // Cutting 12 bytes off the end takes the closing boundary away, while the 100000 byte file
    // before it stays complete and has been read by then.
    stored_then_broken.resize(stored_then_broken.size() - 12);
    MemoryByteReader broken(stored_then_broken);
    auto failed = read_form_body("multipart/form-data; boundary=XyZ", broken, m_settings);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "multipart body is missing final boundary");
    EXPECT_EQ(files_below(m_folder.path()), std::set<std::string> {});

    // A read error keeps the reader's text and carries no code, whichever reading meets it.
    std::string const cut = MULTIPART.substr(0, 120);
    // The three types lead to the urlencoded, the multipart and the raw reading, and each meets
    // the failure after the same 120 bytes.
    for (std::string_view type : { "application/x-www-form-urlencoded", "multipart/form-data; boundary=XyZ", "" }) {
        FailingReader reader(cut);
        auto read = read_form_body(type, reader, m_settings);
        ASSERT_TRUE(read.is_error()) << type;
        EXPECT_EQ(read.error().message(), "Connection reset by peer (os error 104)");
        EXPECT_EQ(read.error().code(), std::nullopt);
    }
    EXPECT_EQ(files_below(m_folder.path()), std::set<std::string> {});
}

TEST_F(FormBody, RequestRecordFromTargetHeadersAndBody)
{
    struct Case {
        std::string method;
        std::string target;
        std::string content_type;
        std::string body;
        std::string params;
        std::string query_params;
        std::string form_params;
        std::string record_body;
        size_t files;
    };
    // `params` joins query and form, and the form wins on a shared name: `a=q` in the target and
    // `a=x` in the body give `a=x`, while `q=1` stays. Only the POST rows fill form_params. The
    // PUT row keeps its urlencoded text as the record's body alone, and the GET row keeps its
    // multipart text whole.
    Case const cases[] = {
        { "GET", "/index.lp", "", "", "", "", "", "", 0 },
        { "POST", "/form?a=q&q=1", "application/x-www-form-urlencoded", "a=x", "[a]=[x]\n[q]=[1]\n",
            "[a]=[q]\n[q]=[1]\n", "[a]=[x]\n", "a=x", 0 },
        { "POST", "/up?a=q", "multipart/form-data; boundary=XyZ", MULTIPART, "[a]=[1]\n", "[a]=[q]\n", "[a]=[1]\n",
            "", 1 },
        { "PUT", "/put?x=1", "application/x-www-form-urlencoded", "a=x", "[x]=[1]\n", "[x]=[1]\n", "", "a=x", 0 },
        { "GET", "/get", "multipart/form-data; boundary=XyZ", MULTIPART, "", "", "", MULTIPART, 0 },
        { "POST", "/raw", "application/json", "{\"k\":\"\xFF\"}", "", "", "", "{\"k\":\"\xEF\xBF\xBD\"}", 0 },
    };
    for (auto const& c : cases) {
        RequestContext request;
        // The body step gets method and content type only through the record, so both must be in
        // place before it runs.
        request.method = c.method;
        apply_request_target(request, c.target);
        TextMap headers;
        if (!c.content_type.empty())
            headers["content-type"] = c.content_type;
        apply_request_headers(request, headers);
        MemoryByteReader reader(c.body);
        auto applied = apply_request_body(request, reader, m_settings);
        ASSERT_FALSE(applied.is_error()) << applied.error().message();
        EXPECT_EQ(listed(request.params), c.params) << c.target;
        EXPECT_EQ(listed(request.query_params), c.query_params) << c.target;
        EXPECT_EQ(listed(request.form_params), c.form_params) << c.target;
        EXPECT_EQ(request.body, c.record_body) << c.target;
        EXPECT_EQ(request.files.size(), c.files) << c.target;
    }

    RequestContext request;
    // In the path `+` stays a plus and only percent escapes are decoded. The query string is kept
    // undecoded, and a name without `=` gets an empty value.
    apply_request_target(request, "/a%20b+c/%E2%82%AC?x=%20&y");
    EXPECT_EQ(request.path, "/a b+c/\xE2\x82\xAC");
    EXPECT_EQ(request.query_string, "x=%20&y");
    EXPECT_EQ(listed(request.query_params), "[x]=[ ]\n[y]=[]\n");
    // Header names are folded to lower case, so `X-A` and `x-a` share one entry and the later
    // value wins. Among the cookies the nameless `=x` is dropped, the second `a` replaces the
    // first, and `+` in a value turns into a space.
    apply_request_headers(request, parse_headers("Cookie: a=1; =x; a=2; b=c+d\r\nX-A: 1\r\nx-a: 2\r\n"));
    EXPECT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.headers.at("x-a"), "2");
    EXPECT_EQ(request.cookies, (TextMap { { "a", "2" }, { "b", "c d" } }));
}
