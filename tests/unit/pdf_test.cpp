// PDF: the writer's objects and content lines, pages, compression, and the text of items.
#include "runtime/media/pdf.h"
#include "runtime/media/pdf_internal.h"
#include "runtime/dispatch.h"
#include "runtime/member_router.h"
#include "runtime/state.h"
#include "value.h"
#include "value_items.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace tanvo::runtime::pdf {

namespace {

// Builds the document object straight from its fields, without a Runtime. The default size is A4
// in points, and the headers are what the writer turns into the information dictionary.
Value doc(ValueList items, double width = 595, double height = 842, ValueMap headers = {})
{
    ValueMap fields;
    fields.emplace("size", collection_object("staticarray", { Value::decimal(width), Value::decimal(height) }));
    fields.emplace("items", Value::array(std::move(items)));
    fields.emplace("headers", Value::map(std::move(headers)));
    return Value::object(ObjectValue::make("pdf_doc", {}, {}, std::move(fields)));
}

Value object(std::string type, ValueMap fields)
{
    return Value::object(ObjectValue::make(std::move(type), {}, {}, std::move(fields)));
}

// A failure is recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The caller then goes on with an empty string.
std::string write(Value const& document)
{
    auto bytes = write_pdf_doc(document.object());
    EXPECT_FALSE(bytes.is_error());
    return bytes.is_error() ? std::string() : bytes.release_value();
}

std::string inflate_all(std::string_view data)
{
    // uncompress cannot grow its output, so the room is guessed: 100 compressed bytes get 3024.
    // Data that inflates beyond the guess fails the Z_OK check.
    std::string out(data.size() * 20 + 1024, '\0');
    // Goes in as the room available and comes back as the number of bytes written, which the
    // resize below needs.
    uLongf size = out.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<Bytef const*>(data.data()),
                  data.size()),
        Z_OK);
    out.resize(size);
    return out;
}

struct Stream {
    std::string dictionary;
    std::string content;  // inflated when compressed
};

// Finds streams by searching for their keywords, not by following object offsets or /Length, and
// returns them in file order.
std::vector<Stream> streams(std::string const& file)
{
    std::vector<Stream> found;
    size_t at = 0;
    while ((at = file.find("\nstream\n", at)) != std::string::npos) {
        // Takes the nearest "<<" before the keyword, so it suits only stream dictionaries with no
        // other dictionary inside.
        size_t open = file.rfind("<<", at);
        std::string dictionary = file.substr(open, at - open);
        // Eight is the length of "\nstream\n", both line ends included.
        size_t start = at + 8;
        size_t end = file.find("\nendstream", start);
        std::string data = file.substr(start, end - start);
        bool flate = dictionary.find("/FlateDecode") != std::string::npos;
        found.push_back({ dictionary, flate ? inflate_all(data) : data });
        // Going on from the end keeps the data just taken out of the search. If no end was found,
        // this is npos, the next search fails and the loop stops.
        at = end;
    }
    return found;
}

// Gives the first stream only, which is enough for the documents of one page it is used with.
std::string content(Value const& document)
{
    auto found = streams(write(document));
    return found.empty() ? std::string() : found[0].content;
}

// qpdf, when the machine has it, must find nothing to complain about.
void expect_qpdf_clean(std::string const& file)
{
    // The skip returns from this helper, not from the test that called it, so the caller's
    // remaining checks still run although the test is reported as skipped.
    if (std::system("command -v qpdf >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "qpdf is not installed";
    // mkstemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/tanvo_pdf_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The leading colons reach the POSIX call; a plain write would find the helper above.
    ASSERT_EQ(::write(fd, file.data(), file.size()), ssize_t(file.size()));
    ::close(fd);
    std::string command = std::string("qpdf --check ") + path + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << file.substr(0, 2000);
    ::unlink(path);
}

TEST(PdfWriter, ContentLines)
{
    struct Case {
        std::string name;
        Value document;
        std::string content;
    };
    Case const cases[] = {
        { "no items", doc({}), "BT\n/F1 12 Tf\nET" },
        { "one line", doc({ Value::string("Hello") }), "BT\n/F1 12 Tf\n72 770 Td\n(Hello) Tj\n-72 -770 Td\nET" },
        { "short page starts at 24", doc({ Value::string("a") }, 595, 80), "BT\n/F1 12 Tf\n72 24 Td\n(a) Tj\n-72 -24 Td\nET" },
        { "fractional size truncated", doc({ Value::string("a\nb") }, 595.5, 842.9),
            "BT\n/F1 12 Tf\n72 770 Td\n(a) Tj\n-72 -770 Td\n72 756 Td\n(b) Tj\n-72 -756 Td\nET" },
        { "empty middle line, CR LF, no trailing line", doc({ Value::string("a\n\nb\r\n"), Value::string("") }),
            "BT\n/F1 12 Tf\n72 770 Td\n(a) Tj\n-72 -770 Td\n72 756 Td\n() Tj\n-72 -756 Td\n72 742 Td\n(b) Tj\n-72 -742 Td\nET" },
        { "escapes and WinAnsi", doc({ Value::string("(a\\b) Caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD") }),
            "BT\n/F1 12 Tf\n72 770 Td\n(\\(a\\\\b\\) Caf\xE9 \x80 ?) Tj\n-72 -770 Td\nET" },
        { "a list", doc({ object("pdf_list", { { "items", Value::array({ Value::string("a"), Value::string("b") }) } }) }),
            "BT\n/F1 12 Tf\n72 770 Td\n(- a) Tj\n-72 -770 Td\n72 756 Td\n(- b) Tj\n-72 -756 Td\nET" },
    };
    for (auto const& c : cases) {
        std::string written = content(c.document);
        EXPECT_EQ(written, c.content) << c.name;
        expect_qpdf_clean(write(c.document));
    }
}

// The numbers are fixed: page tree 1, font 2, resources 3, content 4, page 5, catalog 6. /Size is
// one more than the highest number, because the count includes object 0.
TEST(PdfWriter, ObjectsOfOnePage)
{
    std::string file = write(doc({}));
    EXPECT_TRUE(file.starts_with("%PDF-1.5\n"));
    EXPECT_NE(file.find("1 0 obj\n<< /Type /Pages /Kids [ 5 0 R ] /Count 1 /Resources 3 0 R /MediaBox [ 0 0 595 842 ] >>"),
        std::string::npos);
    EXPECT_NE(file.find("2 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
        std::string::npos);
    EXPECT_NE(file.find("5 0 obj\n<< /Type /Page /Parent 1 0 R /Contents 4 0 R >>"), std::string::npos);
    EXPECT_NE(file.find("6 0 obj\n<< /Type /Catalog /Pages 1 0 R >>"), std::string::npos);
    // Without headers no information object is written, so the numbering stops at 6.
    EXPECT_EQ(file.find("7 0 obj"), std::string::npos);
    EXPECT_NE(file.find("trailer\n<< /Size 7 /Root 6 0 R >>"), std::string::npos);
    expect_qpdf_clean(file);
}

TEST(PdfWriter, InformationKeysInCanonicalCaseAndOrder)
{
    std::string file = write(doc({}, 595, 842,
        { { "title", Value::string("T (1)") }, { "author", Value::string("A") }, { "x y", Value::integer(5) } }));
    // Author comes before Title although the title was given first. A space in a key becomes #20,
    // the hex escape of PDF names, and the integer 5 is written as a string.
    EXPECT_NE(file.find("7 0 obj\n<< /Author (A) /Title (T \\(1\\)) /x#20y (5) >>"), std::string::npos) << file;
    EXPECT_NE(file.find("trailer\n<< /Size 8 /Info 7 0 R /Root 6 0 R >>"), std::string::npos);
    expect_qpdf_clean(file);

    // Beyond ASCII, UTF-16 with its mark; a character past the BMP takes a surrogate pair.
    std::string unicode = write(doc({}, 595, 842, { { "subject", Value::string("\xC3\xA9)\xF0\x9F\x98\x80") } }));
    // The length 22 is given because the text holds zero bytes, at which a plain C string would
    // end. The parenthesis is escaped even as the low byte of a UTF-16 unit, and U+1F600 becomes
    // D83D DE00.
    EXPECT_NE(unicode.find(std::string("/Subject (\xFE\xFF\x00\xE9\x00\\)\xD8\x3D\xDE\x00)", 22)), std::string::npos);
    expect_qpdf_clean(unicode);
}

TEST(PdfWriter, LinesBelowTheBottomStartPages)
{
    ValueList lines;
    for (int i = 0; i < 120; ++i)
        lines.push_back(Value::string("line " + std::to_string(i)));
    std::string file = write(doc(lines, 595, 842, { { "title", Value::string("t") } }));
    // The first page keeps the number 5 it has in a file of one page. The later ones are two
    // apart, which leaves a number between them for a content stream.
    EXPECT_NE(file.find("/Kids [ 5 0 R 9 0 R 11 0 R ] /Count 3"), std::string::npos);
    auto found = streams(file);
    // ASSERT, since the checks below index all three entries.
    ASSERT_EQ(found.size(), 3u);
    // 54 lines fit between 770 and 24.
    EXPECT_NE(found[0].content.find("72 28 Td\n(line 53) Tj"), std::string::npos);
    EXPECT_TRUE(found[1].content.starts_with("BT\n/F1 12 Tf\n72 770 Td\n(line 54) Tj"));
    EXPECT_NE(found[2].content.find("(line 119) Tj"), std::string::npos);
    expect_qpdf_clean(file);
}

TEST(PdfWriter, CompressesOnlyWhenItSavesMoreThan19Bytes)
{
    auto small = streams(write(doc({ Value::string("Hi") })));
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].dictionary.find("/Filter"), std::string::npos);
    // Equal lines differ only in their coordinates, so deflate gains far more here than on the few
    // bytes around "Hi".
    ValueList many(20, Value::string("the same line again"));
    auto large = streams(write(doc(many)));
    ASSERT_EQ(large.size(), 1u);
    EXPECT_NE(large[0].dictionary.find("/Length"), std::string::npos);
    EXPECT_NE(large[0].dictionary.find("/Filter /FlateDecode"), std::string::npos);
}

TEST(PdfContentText, ItemKinds)
{
    Value nested = object("pdf_list", { { "items", Value::array({ Value::string("x\ny") }) } });
    struct Case {
        Value item;
        std::string text;
    };
    // A field that is null differs from one that is absent: an image with a null url reads "[image
    // ]", one without the field "[image]". In the nested list each level adds its own dash, but a
    // line break inside an item gets none. The empty second cell still adds its separator, hence
    // "c\n".
    Case const cases[] = {
        { Value::integer(5), "5" },
        { object("pdf_text", { { "text", Value::string("Hi") } }), "Hi" },
        { object("pdf_text", {}), "" },
        { object("pdf_barcode", { { "value", Value::string("123") } }), "123" },
        { object("pdf_image", { { "file", Value::string("photo") }, { "url", Value::null() } }), "[image photo]" },
        { object("pdf_image", { { "file", Value::null() }, { "url", Value::null() } }), "[image ]" },
        { object("pdf_image", { { "file", Value::null() } }), "[image]" },
        { object("pdf_list", { { "items", Value::array({ nested, Value::string("z") }) } }), "- - x\ny\n- z" },
        { object("pdf_table", { { "cells", Value::array({ object("pdf_table_cell", { { "content", Value::string("c") } }),
                                             object("pdf_table_cell", {}) }) } }),
            "c\n" },
        { object("pdf_form_field", { { "name", Value::string("n") }, { "value", Value::integer(1) } }), "[PDF field n=1]" },
        { object("pdf_inserted_page", {}), "[inserted PDF page 1]" },
        { object("pdf_drawing", { { "op", Value::string("lineto") } }), "[drawing lineto]" },
        { object("other", { { "a", Value::integer(1) } }), "a=1" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(pdf_content_text(c.item), c.text) << render(c.item);
}

TEST(PdfContentText, SelfHoldingAndDeepListsEnd)
{
    Value list = object("pdf_list", { { "items", Value::array({ Value::string("a") }) } });
    // The handle refers to the same object as list, so the insert below makes the list hold
    // itself.
    ObjectValue handle = list.object();
    handle.insert_field("items", Value::array({ Value::string("a"), list }));
    EXPECT_EQ(pdf_content_text(list), "- a\n- ");
    // Empties the list again to break the cycle; reference counts alone would never free it.
    handle.insert_field("items", Value::array());

    Value deep = Value::string("bottom");
    for (int i = 0; i < 5000; ++i)
        deep = object("pdf_list", { { "items", Value::array({ deep }) } });
    std::string text = pdf_content_text(deep);
    EXPECT_EQ(text.find("bottom"), std::string::npos);
    // Rendering stops after 1001 levels, each of which leaves only its two characters "- ", so the
    // text at the bottom is not reached.
    EXPECT_EQ(text.size(), 1001u * 2);
    // Unwind iteratively so the test's own teardown does not recurse 5000 levels.
    while (deep.is(ValueKind::Object)) {
        Value items = *deep.object().get_field("items");
        // This copy keeps the inner list alive while the outer one is emptied. The outer list then
        // has nothing nested left to destroy when deep moves on, so each step frees a single
        // level.
        Value next = items.array_items()[0];
        deep.object().insert_field("items", Value::array());
        deep = next;
    }
}

TEST(PdfForms, ExportsFdf)
{
    Value reader = object("pdf_read", {});
    EXPECT_EQ(pdf_export_fdf_bytes(reader.object()),
        "%FDF-1.2\n1 0 obj\n<< /FDF << /Fields [\n] >> >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n");
    // The reader starts without a fields map, so the first call has to create it. The names are
    // set out of order on purpose for the check below.
    pdf_set_field(reader.object(), "name", "Text", Value::string("Ann"));
    pdf_set_field(reader.object(), "city", "Text", Value::string("Paris"));
    pdf_set_field(reader.object(), "odd", "Text", Value::string("a(b)c\\d"));
    pdf_set_field(reader.object(), "n", "Text", Value::integer(5));
    // Fields come out sorted by name, whatever the order of the calls. The integer is written as
    // text, and parentheses and backslashes are escaped.
    EXPECT_EQ(pdf_export_fdf_bytes(reader.object()),
        "%FDF-1.2\n1 0 obj\n<< /FDF << /Fields [\n<< /T(city) /V(Paris) >>\n<< /T(n) /V(5) >>\n"
        "<< /T(name) /V(Ann) >>\n<< /T(odd) /V(a\\(b\\)c\\\\d) >>\n] >> >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n");
    EXPECT_EQ(render(*reader.object().get_field("fieldTypes")), "city=Text, n=Text, name=Text, odd=Text");
}

TEST(PdfForms, ImportsPairsAndLines)
{
    struct Case {
        std::string data;
        std::string fields;
    };
    // Two notations are read: /T and /V pairs, and lines with an equals sign, whose key and value
    // lose the spaces around them. A /T without its own /V takes the next one, so
    // "/T(a)/T(b)/V(2)" gives a=2. An empty key is kept, a line without an equals sign is passed
    // over, and each invalid UTF-8 byte becomes U+FFFD. The last case reads back what the export
    // wrote.
    Case const cases[] = {
        { "/T(name)/V(John)", "name=John" },
        { "city = Paris\r\nzip=75001", "city=Paris, zip=75001" },
        { "/T(a\\)b)/V(x)", "a\\=x" },
        { "/T(a", "" },
        { "/T(a)/T(b)/V(2)", "a=2" },
        { "=v\nplain", "=v" },
        { "k=\xFF\xFE", "k=\xEF\xBF\xBD\xEF\xBF\xBD" },
        { "<< /T(x=1) /V(y) >>", "<< /T(x=1) /V(y) >>, x=1=y" },
        { std::string(pdf_export_fdf_bytes(object("pdf_read", { { "fields", Value::map({ { "k", Value::string("v") } }) } }).object())), "k=v" },
    };
    for (auto const& c : cases) {
        Value reader = object("pdf_read", {});
        pdf_import_fdf_bytes(reader.object(), c.data);
        auto fields = reader.object().get_field("fields");
        // A reader that got no fields map counts as empty, so input without a complete pair may
        // leave the field absent.
        EXPECT_EQ(fields ? render(*fields) : "", c.fields) << c.data;
    }
}

TEST(PdfDocument, ItemsGrowWhereTheyLie)
{
    Value document = doc({});
    ObjectValue handle = document.object();
    // Looks at the stored value in place. A get_field copy held across a push would be a second
    // holder and could make the push copy the array.
    auto box = [&] { return handle.with_field("items", [](Value const* items) { return items->heap_box(); }); };
    pdf_push_item(handle, Value::string("a"));
    RcHeader const* first = box();
    for (int i = 0; i < 1000; ++i)
        pdf_push_item(handle, Value::integer(i));
    // The same box after 1000 pushes shows that the array was extended and not copied each time.
    EXPECT_EQ(box(), first);
    EXPECT_EQ(handle.get_field("items")->array_size(), 1001u);
    // With something other than an array in the field, a push starts a new array, and the integer
    // is gone from the result.
    handle.insert_field("items", Value::integer(1));
    pdf_push_item(handle, Value::string("b"));
    EXPECT_EQ(render(*handle.get_field("items")), "b");
}

TEST(PdfDocument, TheModuleSwitchRefusesGlobalsAndMembers)
{
    // The set names the modules that are switched off, so an empty one leaves pdf available.
    Runtime open(RuntimeModuleSet {});
    auto made = call_with_block(open, "pdf_doc", {});
    ASSERT_FALSE(made.is_error());
    Runtime closed(RuntimeModuleSet::from_list("pdf"));
    auto refused = call_with_block(closed, "pdf_doc", {});
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(), "runtime module `pdf` is disabled; `pdf_doc` is unavailable");
    // The object comes from the open runtime, as the closed one cannot make it. An existing object
    // does not get past the switch: its members are refused too, with the name in lower case.
    auto member = call_member_with_block(closed, made.value(), "asString", {});
    ASSERT_TRUE(member.is_error());
    EXPECT_EQ(member.error().message(), "runtime module `pdf` is disabled; `asstring` is unavailable");
    // The same call on the same object works here, so the refusal above came from the switch
    // alone.
    auto answered = call_member_with_block(open, made.value(), "asString", {});
    ASSERT_FALSE(answered.is_error());
    EXPECT_EQ(render(answered.value()), "pdf_doc(0 items)");
}

}

}
