// The bridge to libxml2 and libxslt: load failures, parameter texts, sheet roots and the items
// of an XPath result.
#include "runtime/xml/xpath.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tanvo::runtime::xml::xml_libxslt {

namespace {

// Each list holds alternative file names for one library, and the message joins the whole failing
// list in its given order. The first six rows break a single list, so the message can be traced to
// that slot. Unlike the tests below that skip when available() is false, this one needs the
// libraries installed, since the last row expects no failure.
TEST(XmlLibxslt, LoadFailuresNameWhatIsMissing)
{
    struct Case {
        LibraryNames names;
        std::optional<std::string> failure;
    };
    Case const cases[] = {
        { { { "libnone-a.so.9", "libnone-a.so" }, { "libxslt.so.1" }, { "libexslt.so.0" } },
            "could not load any of libnone-a.so.9, libnone-a.so" },
        { { { "libxml2.so.2" }, { "libnone-b.so" }, { "libexslt.so.0" } }, "could not load any of libnone-b.so" },
        { { { "libxml2.so.2" }, { "libxslt.so.1" }, { "libnone-c.so.0", "libnone-c.so" } },
            "could not load any of libnone-c.so.0, libnone-c.so" },
        // A library that loads but lacks the first function looked up in it.
        { { { "libz.so.1" }, { "libxslt.so.1" }, { "libexslt.so.0" } }, "missing symbol `xmlReadMemory`" },
        { { { "libxml2.so.2" }, { "libz.so.1" }, { "libexslt.so.0" } }, "missing symbol `xsltParseStylesheetDoc`" },
        { { { "libxml2.so.2" }, { "libxslt.so.1" }, { "libz.so.1" } }, "missing symbol `exsltRegisterAll`" },
        { { { "libxml2.so.2", "libxml2.so" }, { "libxslt.so.1", "libxslt.so" }, { "libexslt.so.0", "libexslt.so" } },
            std::nullopt },
    };
    // The label prints the front names of the first two lists only. Rows that differ just in the
    // third list print alike and are told apart by the compared messages.
    for (auto const& c : cases)
        EXPECT_EQ(load_failure_for_testing(c.names), c.failure) << c.names.xml2.front() << " " << c.names.xslt.front();
}

// A parameter reaches the sheet as an XPath expression, not as plain text, so each kind of value
// needs its own spelling. XPath 1.0 has no escape inside a string literal and no exponent in a
// number, which is why quotes decide the form of a string and 1e21 is written out with all its
// zeros.
TEST(XmlLibxslt, ParameterTexts)
{
    struct Case {
        Value value;
        std::string text;
    };
    // A string holding both quote kinds is cut at its apostrophes. The pieces a, b"c and d go in
    // single quotes and each apostrophe goes between them in double quotes, all joined by concat.
    // A string that begins with an apostrophe therefore gives an empty first piece.
    Case const cases[] = {
        { Value::null(), "''" },
        { Value(), "''" },
        { Value::boolean(true), "true()" },
        { Value::boolean(false), "false()" },
        { Value::small_integer(-42), "-42" },
        { Value::decimal(1.5), "1.5" },
        { Value::decimal(1.0), "1" },
        { Value::decimal(1e21), "1000000000000000000000" },
        { Value::decimal(0.000125), "0.000125" },
        { Value::string("plain"), "'plain'" },
        { Value::string("it's"), "\"it's\"" },
        { Value::string("a'b\"c'd"), "concat('a', \"'\", 'b\"c', \"'\", 'd')" },
        { Value::string("'\""), "concat('', \"'\", '\"')" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(xslt_parameter_text(c.value), c.text) << render(c.value);
    // XPath has no number literal for infinity. A bare inf would be read as a step to a child
    // element of that name, so the text has to be a quoted string.
    EXPECT_EQ(xslt_parameter_text(Value::decimal(std::numeric_limits<double>::infinity())), "'inf'");
}

// The root is patched as text, before any XML parser sees it. The missing declarations go right
// behind the root's name, and the rest of the sheet stays as it was.
TEST(XmlLibxslt, SheetRootsGetNamespaceAndVersion)
{
    std::string const ns = " xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"";
    EXPECT_EQ(normalize_xsl_root("<xsl:stylesheet><x/></xsl:stylesheet>", "xsl:stylesheet"),
        "<xsl:stylesheet" + ns + " version=\"1.0\"><x/></xsl:stylesheet>");
    std::string both = "<xsl:stylesheet" + ns + " version=\"1.0\"/>";
    // A root that has both declarations comes back unchanged, so normalising twice adds nothing.
    EXPECT_EQ(normalize_xsl_root(both, "xsl:stylesheet"), both);
    EXPECT_EQ(normalize_xsl_root("<xsl:stylesheet" + ns + "\nversion=\"1.0\">", "xsl:stylesheet"),
        "<xsl:stylesheet" + ns + "\nversion=\"1.0\" version=\"1.0\">");
    // A start tag that never closes and a text without the named root are both returned as they
    // came; reporting them is left to whoever parses the sheet.
    EXPECT_EQ(normalize_xsl_root("<xsl:stylesheet", "xsl:stylesheet"), "<xsl:stylesheet");
    EXPECT_EQ(normalize_xsl_root("<other/>", "xsl:stylesheet"), "<other/>");
}

TEST(XmlLibxslt, XPathItems)
{
    // GTEST_SKIP returns from the test body, so nothing below runs without the libraries. The
    // ASSERT lines do the same on failure, which keeps value() from being read on an error.
    if (!available())
        GTEST_SKIP() << "the XML libraries are not there";
    // There is no kind for numbers here: the count arrives as one String item holding the text 2.
    auto count = evaluate_xpath("<r><a/><a/></r>", "count(//a)", {});
    ASSERT_FALSE(count.is_error());
    ASSERT_EQ(count.value().size(), 1u);
    EXPECT_EQ(count.value()[0].kind, XPathValue::Kind::String);
    EXPECT_EQ(count.value()[0].first, "2");

    // Without a context argument the expression starts at the root element, so this reads the
    // attributes of r. The name keeps its prefix in first and the value is in second.
    auto attributes = evaluate_xpath("<r x='1' p:y='2' xmlns:p='urn:p'/>", "@*", {});
    ASSERT_FALSE(attributes.is_error());
    ASSERT_EQ(attributes.value().size(), 2u);
    EXPECT_EQ(attributes.value()[0].kind, XPathValue::Kind::Attribute);
    EXPECT_EQ(attributes.value()[0].first + "=" + attributes.value()[0].second, "x=1");
    EXPECT_EQ(attributes.value()[1].first + "=" + attributes.value()[1].second, "p:y=2");

    // Prefixes in the expression are resolved through the map passed in, not through the
    // document's own. q finds p:a because both stand for urn:p.
    auto prefixed = evaluate_xpath("<r xmlns:p='urn:p'><p:a>t</p:a></r>", "q:a/text()", { { "q", "urn:p" } });
    ASSERT_FALSE(prefixed.is_error());
    ASSERT_EQ(prefixed.value().size(), 1u);
    EXPECT_EQ(prefixed.value()[0].kind, XPathValue::Kind::Text);
    EXPECT_EQ(prefixed.value()[0].first, "t");

    // From the document node the path has to name the root itself, hence r/a. An element item
    // carries its markup in first.
    auto from_document = evaluate_xpath("<r><a/></r>", "r/a", {}, ContextNode::Document);
    ASSERT_FALSE(from_document.is_error());
    ASSERT_EQ(from_document.value().size(), 1u);
    EXPECT_EQ(from_document.value()[0].first, "<a/>");

    auto rejected = evaluate_xpath("<r/>", "a[", {});
    ASSERT_TRUE(rejected.is_error());
    EXPECT_EQ(rejected.error().message(), "libxml2 could not evaluate XPath `a[`");
    // The length is given because a view built from the bare literal would stop at the nul.
    // libxml2 takes nul-terminated expressions and would see only the a.
    auto nul = evaluate_xpath("<r/>", std::string_view("a\0b", 3), {});
    ASSERT_TRUE(nul.is_error());
    EXPECT_EQ(nul.error().message(), "XPath expression contains a nul byte");
    // libxml2 refuses an unclosed root, whereas parse_xml_document accepts one, as the parser
    // tests in xml_test.cpp show.
    auto bad = evaluate_xpath("<r>", "a", {});
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.error().message(), "libxml2 could not parse XML");
}

// This is only the opening tag; whoever uses it has to append the closing one.
std::string const SHEET_HEAD = "<xsl:stylesheet xmlns:xsl='http://www.w3.org/1999/XSL/Transform' version='1.0'>";

// The counters only make sense as differences, so a baseline is taken first. The comment inside
// the sources sets them apart from the other tests' documents, which could otherwise have been
// parsed already and make the count fall short.
TEST(XmlLibxslt, RepeatedTransformsParseSourceAndSheetOnce)
{
    if (!available())
        GTEST_SKIP() << "the XML libraries are not there";
    std::string const sheet = SHEET_HEAD
        + "<xsl:param name='p'/><xsl:template match='/r'><o><xsl:value-of select='count(a)'/>-<xsl:value-of "
          "select='$p'/></o></xsl:template></xsl:stylesheet>";
    std::string const two = "<r><!--repeated--><a/><a/></r>";
    std::string const three = "<r><!--repeated--><a/><a/><a/></r>";
    // source is a reference, so the strings two and three have to outlive the table.
    struct Case {
        std::string const& source;
        int p;
        std::string output;
        size_t documents;  // parsed before this call, counted from the first
    };
    // The last two rows switch between the texts while the count stays at 2, so keeping only the
    // latest source would fail. p differs in each row, which shows that the transform really ran
    // and no finished output was handed back.
    Case const cases[] = {
        { two, 1, "<o>2-1</o>", 1 },
        { two, 2, "<o>2-2</o>", 1 },
        { two, 3, "<o>2-3</o>", 1 },
        { three, 4, "<o>3-4</o>", 2 },  // an edited source is a new text
        { two, 5, "<o>2-5</o>", 2 },
        { three, 6, "<o>3-6</o>", 2 },
    };
    TransformParses const before = transform_parses_for_testing();
    for (auto const& c : cases) {
        auto output = transform_xml(c.source, sheet, { { "p", Value::small_integer(c.p) } });
        ASSERT_FALSE(output.is_error()) << output.error().message();
        EXPECT_EQ(output.value(), c.output);
        TransformParses const now = transform_parses_for_testing();
        EXPECT_EQ(now.documents - before.documents, c.documents) << c.output;
        EXPECT_EQ(now.sheets - before.sheets, 1u) << c.output;
    }
}

TEST(XmlLibxslt, SourceStrippedByOneSheetIsNotSeenByTheNext)
{
    if (!available())
        GTEST_SKIP() << "the XML libraries are not there";
    // The root has three blank texts: before a, between a and b, and after b. The keeping sheet
    // counts 3 and the stripping one 0. Stripping removes nodes from the source tree itself, so a
    // tree shared between the two sheets would show 0 to both.
    std::string const source = "<r> <a/> <b/> </r>";
    std::string const body = "<xsl:template match='/r'><o><xsl:value-of select='count(text())'/></o></xsl:template></xsl:stylesheet>";
    std::string const stripping = SHEET_HEAD + "<xsl:strip-space elements='*'/>" + body;
    std::string const keeping = SHEET_HEAD + body;
    // From the second round on, both sheets and the source have been seen before, so reuse is
    // tested in both orders.
    for (int round = 0; round < 3; ++round) {
        for (auto const& [sheet, expected] : { std::pair { &stripping, "<o>0</o>" }, std::pair { &keeping, "<o>3</o>" } }) {
            auto output = transform_xml(source, *sheet, {});
            ASSERT_FALSE(output.is_error()) << output.error().message();
            EXPECT_EQ(output.value(), expected) << round;
        }
    }
}

// The a elements sum to 3, so thread 2 at step 7 expects 3 + 200 + 7 = 210. Steps stay below 100,
// so no two calls share a parameter, and an answer meant for another call shows up as a wrong
// number.
TEST(XmlLibxslt, ThreadsTransformingOneTextEachGetTheirOwnAnswer)
{
    if (!available())
        GTEST_SKIP() << "the XML libraries are not there";
    std::string const sheet = SHEET_HEAD
        + "<xsl:param name='p'/><xsl:template match='/r'><o><xsl:value-of select='sum(a) + $p'/></o></xsl:template>"
          "</xsl:stylesheet>";
    std::string const source = "<r><a>1</a><a>2</a><!--threads--></r>";
    // Each thread writes only its own slot, so the counts need no lock.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto output = transform_xml(source, sheet, { { "p", Value::small_integer(t * 100 + i) } });
                if (output.is_error() || output.value() != "<o>" + std::to_string(3 + t * 100 + i) + "</o>")
                    ++wrong[static_cast<size_t>(t)];
            }
        });
    }
    // The threads use locals of this test by reference, and wrong may be read only once they have
    // all ended.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// XPath queries count in the same documents counter as transforms. Three different expressions
// over one text may raise it by one only.
TEST(XmlLibxslt, QueriesOverOneDocumentParseItOnce)
{
    if (!available())
        GTEST_SKIP() << "the XML libraries are not there";
    std::string const document = "<r><a>1</a><a>2</a><b>3</b><!--queries--></r>";
    struct Case {
        std::string expression;
        std::string answer;
    };
    Case const cases[] = { { "count(a)", "2" }, { "sum(a) + b", "6" }, { "string(b)", "3" } };
    TransformParses const before = transform_parses_for_testing();
    for (auto const& c : cases) {
        auto items = evaluate_xpath(document, c.expression, {});
        ASSERT_FALSE(items.is_error()) << items.error().message();
        ASSERT_EQ(items.value().size(), 1u);
        EXPECT_EQ(items.value()[0].first, c.answer) << c.expression;
    }
    EXPECT_EQ(transform_parses_for_testing().documents - before.documents, 1u);
}

TEST(XmlLibxslt, TransformOutput)
{
    if (!available())
        GTEST_SKIP() << "the XML libraries are not there";
    std::string const head = "<xsl:stylesheet xmlns:xsl='http://www.w3.org/1999/XSL/Transform' version='1.0'>";
    // With the text method the ampersand comes out bare, not as an entity.
    auto text = transform_xml("<r>a&amp;b</r>",
        head + "<xsl:output method='text'/><xsl:template match='/'><xsl:value-of select='r'/></xsl:template></xsl:stylesheet>", {});
    ASSERT_FALSE(text.is_error());
    EXPECT_EQ(text.value(), "a&b");
    // The apostrophe makes the parameter text use double quotes; the sheet must still see the
    // plain string. The expected output also has no XML declaration and no newline at its end.
    ValueMap parameters { { "p", Value::string("it's") } };
    auto xml = transform_xml("<r/>",
        head + "<xsl:param name='p'/><xsl:template match='/'><o><xsl:value-of select='$p'/></o></xsl:template></xsl:stylesheet>",
        parameters);
    ASSERT_FALSE(xml.is_error());
    EXPECT_EQ(xml.value(), "<o>it's</o>");
    // The sheet is well-formed XML but no stylesheet, so the failure comes from libxslt and not
    // from the XML parser.
    auto rejected = transform_xml("<r/>", "<x/>", {});
    ASSERT_TRUE(rejected.is_error());
    EXPECT_EQ(rejected.error().message(), "libxslt could not parse stylesheet");
}

}

}
