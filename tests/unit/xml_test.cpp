// XML: the tokenizer's events and refusals, the parser's trees, the tree edits and the writer.
#include "cycles.h"
#include "runtime/xml/extract.h"
#include "runtime/xml/nodes.h"
#include "runtime/xml/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace tanvo::runtime::xml {

namespace {

// Documents are cycles of strong links; a test cuts them itself so that the leak checker of the
// instrumented build sees only real leaks.
class Trees {
public:
    // The walk gathers each reachable object first and clears the fields only afterwards, because
    // clearing on the way would cut links to nodes not yet visited. It uses its own stack instead
    // of recursion, since the tests build trees 10000 levels deep. The objects list also keeps the
    // nodes alive while their neighbours are being cleared.
    ~Trees()
    {
        std::vector<Value> pending = std::move(m_held);
        std::unordered_set<void const*> seen;
        std::vector<ObjectValue> objects;
        while (!pending.empty()) {
            Value value = std::move(pending.back());
            pending.pop_back();
            // Only objects are marked as seen. That is enough to end the walk, because the cycles
            // in these trees pass through a node, and a node's fields are queued once.
            if (value.is(ValueKind::Array)) {
                for (auto const& item : value.array_items())
                    pending.push_back(item);
            } else if (value.is(ValueKind::Object) && seen.insert(value.object().identity()).second) {
                for (auto& [name, field] : value.object().field_pairs())
                    pending.push_back(std::move(field));
                objects.push_back(value.object());
            }
        }
        for (auto const& object : objects)
            object.clear_fields();
    }
    // The reference points into a vector that may move its items on the next hold. Copy the value
    // if it is needed after that.
    Value const& hold(Value value) { return m_held.emplace_back(std::move(value)); }
    // A failed parse is recorded but does not end the test; an empty Value comes back. A caller
    // that goes on to read the document has to check for that.
    Value parse(std::string_view text)
    {
        auto result = parse_xml_document(text);
        EXPECT_FALSE(result.is_error()) << text << ": " << (result.is_error() ? result.error().message() : "");
        return result.is_error() ? Value() : hold(result.release_value());
    }

private:
    // Only starting points are needed here, since the destructor follows the links from them. A
    // node that a test takes out of its tree is no longer reached that way unless something else
    // held still links to it.
    std::vector<Value> m_held;
};

// Turns the whole event stream into one line, so that a table row can state the events before a
// refusal together with the refusal itself. Attribute errors get a prefix of their own, because
// the parser reports them under a different message.
std::string events(std::string_view input)
{
    XmlTokenizer tokenizer(input);
    XmlEvent event;
    XmlTokenError error;
    std::string out;
    while (true) {
        if (!tokenizer.next(event, error))
            return out + (error.kind == XmlTokenError::Kind::Attribute ? "attr error: " : "error: ") + error.description;
        // Start and empty tags break out of the switch to share the attribute loop below. The
        // other kinds close their own text and continue with the next event.
        switch (event.kind) {
        case XmlEventKind::StartTag: out += "start(" + std::string(event.name); break;
        case XmlEventKind::EmptyTag: out += "empty(" + std::string(event.name); break;
        case XmlEventKind::EndTag: out += "end(" + std::string(event.name) + ") "; continue;
        case XmlEventKind::Text: out += "text(" + std::string(event.text) + ") "; continue;
        case XmlEventKind::CData: out += "cdata(" + std::string(event.text) + ") "; continue;
        case XmlEventKind::Comment: out += "comment(" + std::string(event.text) + ") "; continue;
        case XmlEventKind::ProcessingInstruction:
            out += "pi(" + std::string(event.name) + "|" + std::string(event.text) + ") ";
            continue;
        case XmlEventKind::Declaration: out += "decl "; continue;
        case XmlEventKind::Doctype: out += "doctype "; continue;
        case XmlEventKind::End: return out + "eof";
        }
        // These are raw values, with entities and line breaks not yet decoded; that step is tested
        // on its own through normalize_xml_attribute_value.
        for (auto const& attribute : *event.attributes)
            out += " " + std::string(attribute.name) + "=" + std::string(attribute.raw_value);
        out += ") ";
    }
}

// An absent field gives a marker text, so it can't be mistaken for a field that is there but null
// or empty.
std::string field_text(Value const& node, std::string_view name)
{
    auto value = node.object().get_field(name);
    return value ? render(*value) : "<missing>";
}

// The list comes back by value. Tests rely on this and keep it as a snapshot of the old children
// while they edit the tree.
ValueList children_of(Value const& node) { return xml_object_array_field(node.object(), "children").value_or(ValueList {}); }

// Gives an empty Value when the document has no root element, for example after the root was
// removed.
Value root_of(Value const& document) { return document.object().get_field("documentElement").value_or(Value()); }

// Puts the failure into the same string as the markup, so one comparison covers both outcomes.
std::string written(Value const& node)
{
    auto text = render_xml_node(node);
    return text.is_error() ? "error: " + std::string(text.error().message()) : text.release_value();
}

}

// The tokenizer reports text as it stands: entities stay undecoded and line ends unchanged. A byte
// order mark at the start gives no event, and elements still open at the end of the input are no
// error.
TEST(XmlTokenizer, Events)
{
    struct Case {
        std::string_view input;
        std::string_view events;
    };
    // Offsets count bytes from the start of the input. The stray ampersand is at 5, behind three
    // bytes of tag, the x and a blank; a mismatched end tag is reported where that tag begins, at
    // 3. An ampersand in text passes as long as a semicolon follows later, even with blanks
    // between. The closing bracket inside the quoted entity value must not end the doctype.
    Case const cases[] = {
        { "\xEF\xBB\xBF<a/>", "empty(a) eof" },
        { "<a b='1' c = \"2\">x</a >", "start(a b=1 c=2) text(x) end(a) eof" },
        { "<a>\r\n &nbsp; </a>", "start(a) text(\r\n &nbsp; ) end(a) eof" },
        { "<!--a -- b--><?t  d ?><?xml version='1.0'?>", "comment(a -- b) pi(t|  d ) decl eof" },
        { "<!DOCTYPE a [<!ENTITY x '>'>]><a><![CDATA[<&]]></a>", "doctype start(a) cdata(<&) end(a) eof" },
        { "<a><b>", "start(a) start(b) eof" },
        { "<p:a xmlns:p='u'/>", "empty(p:a xmlns:p=u) eof" },
        { "a & b; c<a/>", "text(a & b; c) empty(a) eof" },
        { "", "eof" },
        // Refusals.
        { "<a></b>", "start(a) error: end tag `b` does not match start tag `a` at byte 3" },
        { "</a>", "error: end tag `a` without a start tag at byte 0" },
        { "<a>x & y</a>", "start(a) error: `&` without `;` in text at byte 5" },
        { "<a b='1' b='2'/>", "attr error: attribute `b` is repeated" },
        { "<a b/>", "attr error: attribute `b` has no value" },
        { "<a b=1/>", "attr error: the value of attribute `b` is not quoted" },
        { "<a b='1'c='2'/>", "attr error: attribute `c` needs a blank before it" },
        { "<a b='<'/>", "attr error: `<` in the value of attribute `b`" },
        { "<!--x", "error: unterminated comment at byte 0" },
        { "<>", "error: a tag without a name at byte 0" },
        { "<a", "error: unterminated start tag at byte 2" },
        { "<!ELEMENT a>", "error: unknown markup `<!` at byte 0" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(events(c.input), c.events) << testing::PrintToString(std::string(c.input));
}

// The repeated name, n250, lies in the middle of 500, so comparing only with the neighbours, the
// first or the last attributes would miss it. The good tag is checked by its first six characters,
// which is enough to tell it from an error.
TEST(XmlTokenizer, ManyAttributesFindTheRepeatedOne)
{
    std::string tag = "<a";
    for (int i = 0; i < 500; ++i)
        tag += " n" + std::to_string(i) + "='v'";
    EXPECT_EQ(events(tag + "/>").substr(0, 6), "empty(");
    EXPECT_EQ(events(tag + " n250='w'/>"), "attr error: attribute `n250` is repeated");
}

// The bound is inclusive: XML_MAX_DEPTH open elements pass and one more fails. No end tags are
// needed, because input that ends with open elements is accepted. The message also ties the
// constant to 10000.
TEST(XmlTokenizer, NestingPastTheBoundFails)
{
    std::string deep;
    for (size_t i = 0; i < XML_MAX_DEPTH; ++i)
        deep += "<a>";
    EXPECT_TRUE(events(deep).ends_with("eof"));
    EXPECT_TRUE(events(deep + "<a>").ends_with("error: elements nested deeper than 10000"));
}

// A literal tab, line feed or carriage return with line feed becomes one blank, but a character
// reference such as the one for 10 keeps its real line feed. Zero and the surrogate D800 are not
// XML characters, so references to them are refused like an unknown entity.
TEST(XmlTokenizer, AttributeValuesAreNormalised)
{
    struct Case {
        std::string_view raw;
        std::string_view value;  // or the error
    };
    constexpr Case cases[] = {
        { "a\tb\nc\r\nd", "a b c d" },
        { "&lt;&gt;&amp;&quot;&apos;", "<>&\"'" },
        { "&#65;&#x42;&#X43;&#10;", "ABC\n" },
        { "&nbsp;", "error: unknown entity `&nbsp;` in attribute value" },
        { "a&b", "error: `&` without `;` in attribute value" },
        { "&#0;", "error: unknown entity `&#0;` in attribute value" },
        { "&#xD800;", "error: unknown entity `&#xD800;` in attribute value" },
        { "\xFF", "error: attribute value is not valid UTF-8" },
    };
    // out and error are new for each row, so text left by one value can't leak into the next.
    for (auto const& c : cases) {
        std::string out, error;
        bool ok = normalize_xml_attribute_value(c.raw, out, error);
        EXPECT_EQ(ok ? out : "error: " + error, c.value) << testing::PrintToString(std::string(c.raw));
    }
}

// Parses and writes back, so each row shows what survives in the tree. Whatever stands outside the
// root element is dropped, which is why a document ends up with exactly one child even when the
// input has a prolog and comments.
TEST(XmlParser, KeepsWhatTheModelSays)
{
    Trees trees;
    struct Case {
        std::string_view input;
        std::string_view written;
    };
    // Of two roots the later one stays. An unknown entity in text is kept as literal characters,
    // so its ampersand is escaped on writing; in an attribute the same entity is an error. The
    // inner p:b carries its own namespace URI and gets its own declaration. Blank text is kept,
    // and the data of a processing instruction loses its outer blanks.
    constexpr Case cases[] = {
        { "<a b=\"1\">x</a>", "<a b=\"1\">x</a>" },
        { "<a></a>", "<a/>" },
        { "<a> </a>", "<a> </a>" },
        { "<a/><b/>", "<b/>" },
        { "<a>x &amp; y &nbsp; &#65;</a>", "<a>x &amp; y &amp;nbsp; A</a>" },
        { "<p:a xmlns:p=\"u\"><p:b/></p:a>", "<p:a xmlns:p=\"u\"><p:b xmlns:p=\"u\"/></p:a>" },
        { "<?xml version=\"1.0\"?><!DOCTYPE a><!--c--><a/><!--d-->", "<a/>" },
        { "<a><b><c>", "<a><b><c/></b></a>" },
        { "<a>\r\n</a>", "<a>\r\n</a>" },
        { "<a b='x&#10;y'/>", "<a b=\"x\ny\"/>" },
        { "<a><!----><![CDATA[]]><?t  x ?></a>", "<a><!----><![CDATA[]]><?t x?></a>" },
    };
    for (auto const& c : cases) {
        Value document = trees.parse(c.input);
        // trees.parse has already recorded the failure; skipping the row avoids reading fields of
        // an empty value.
        if (document.is_void())
            continue;
        EXPECT_EQ(written(document), c.written) << c.input;
        // The field exists and holds null, even for the row whose input has a doctype.
        EXPECT_TRUE(document.object().get_field("doctype")->is_null());
        EXPECT_EQ(children_of(document).size(), 1u) << c.input;
    }
}

// The prefix of the message tells the stage that failed: structure, attribute syntax, attribute
// decoding, or the decoding of text, comment or CDATA. Input without an element fails as well,
// even if it holds a comment.
TEST(XmlParser, Failures)
{
    struct Case {
        std::string_view input;
        std::string_view message;
    };
    constexpr Case cases[] = {
        { "", "XML parse failed: document has no root element" },
        { "<!--c-->", "XML parse failed: document has no root element" },
        { "<a></b>", "XML parse failed: end tag `b` does not match start tag `a` at byte 3" },
        { "<a b=\"1\" b=\"2\"/>", "XML attr parse failed: attribute `b` is repeated" },
        { "<a b='&nbsp;'/>", "XML attr decode failed: unknown entity `&nbsp;` in attribute value" },
        { "<a>\xFF</a>", "XML text decode failed: invalid UTF-8" },
        { "<a><!--\xFF--></a>", "XML comment decode failed: invalid UTF-8" },
        { "<a><![CDATA[\xFF]]></a>", "XML CDATA decode failed: invalid UTF-8" },
    };
    for (auto const& c : cases) {
        auto result = parse_xml_document(c.input);
        // This has to be an ASSERT, since error() is read on the next line.
        ASSERT_TRUE(result.is_error()) << c.input;
        EXPECT_EQ(result.error().message(), c.message);
    }
}

// Checks the links in both directions: from the lists down to the nodes, and from each node back
// to its parent, element and document. Edits and lookups depend on both.
TEST(XmlParser, NodesCarryTheirFieldsAndLinks)
{
    Trees trees;
    Value document = trees.parse("<a xmlns='u' xmlns:p='v' p:c='1' d='2'>t<!--k--><?pi x?><b/></a>");
    Value root = root_of(document);
    ASSERT_TRUE(root.is(ValueKind::Object));
    EXPECT_EQ(field_text(root, "namespaceURI"), "u");
    // Four attributes are written but two remain, because the namespace declarations are not kept
    // as attributes. In this model an attribute without a prefix takes the default namespace, so d
    // has the URI u.
    auto attributes = xml_object_array_field(root.object(), "attributes").value();
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(field_text(attributes[0], "nodeName"), "p:c");
    EXPECT_EQ(field_text(attributes[0], "namespaceURI"), "v");
    EXPECT_EQ(field_text(attributes[1], "namespaceURI"), "u");
    EXPECT_TRUE(attributes[1].object().get_field(OWNER_ELEMENT_FIELD)->object().same_object(root.object()));
    EXPECT_TRUE(attributes[1].object().get_field(OWNER_DOCUMENT_FIELD)->object().same_object(document.object()));

    auto children = children_of(root);
    ASSERT_EQ(children.size(), 4u);
    struct Expect {
        std::string_view type, node_type, name, value;
    };
    // The names follow two patterns: a text is called #text, while a comment goes by its type
    // name. An element has no value, which renders as empty text.
    constexpr Expect expected[] = {
        { "xml_text", "TEXT_NODE", "#text", "t" },
        { "xml_comment", "COMMENT_NODE", "xml_comment", "k" },
        { "xml_processingInstruction", "PROCESSING_INSTRUCTION_NODE", "pi", "x" },
        { "xml_element", "ELEMENT_NODE", "b", "" },
    };
    for (size_t i = 0; i < children.size(); ++i) {
        ObjectValue child = children[i].object();
        EXPECT_EQ(child.type_name(), expected[i].type);
        EXPECT_EQ(field_text(children[i], "nodeType"), expected[i].node_type);
        EXPECT_EQ(field_text(children[i], "nodeName"), expected[i].name);
        EXPECT_EQ(field_text(children[i], "nodeValue"), expected[i].value);
        EXPECT_TRUE(child.get_field(PARENT_FIELD)->object().same_object(root.object()));
        EXPECT_TRUE(child.get_field(OWNER_DOCUMENT_FIELD)->object().same_object(document.object()));
    }
    EXPECT_TRUE(root.object().get_field(PARENT_FIELD)->object().same_object(document.object()));
}

// Two attributes are the same when their namespace URI and local name agree, whatever their
// prefixes. The later one then replaces the earlier.
TEST(XmlParser, NamespaceClashesLeaveTheLaterAttribute)
{
    Trees trees;
    struct Case {
        std::string_view input;
        std::string_view written;
    };
    // In the second row x takes the default namespace u and so clashes with p:x; without a
    // default, in the third row, both stay. In the fourth, the inner binding of p ends with its
    // element, so p:c gets u again. In the last, the unbound prefix q falls back to the default
    // namespace d.
    constexpr Case cases[] = {
        { "<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>", "<a q:x=\"2\"/>" },
        { "<a xmlns='u' xmlns:p='u' x='1' p:x='2'/>", "<a xmlns=\"u\" p:x=\"2\"/>" },
        { "<a xmlns:p='u' x='1' p:x='2'/>", "<a x=\"1\" p:x=\"2\"/>" },
        { "<a xmlns:p='u'><p:b xmlns:p='v'/><p:c/></a>", "<a><p:b xmlns:p=\"v\"/><p:c xmlns:p=\"u\"/></a>" },
        { "<q:a xmlns='d'/>", "<q:a xmlns:q=\"d\"/>" },
    };
    for (auto const& c : cases) {
        Value document = trees.parse(c.input);
        EXPECT_EQ(written(document), c.written) << c.input;
    }
    // Past the pairwise limit the clash is found through a table, with the same answer.
    std::string many = "<a xmlns:p='u' xmlns:q='u'";
    // The 80 attributes form 40 clashing pairs, so 40 stay. The last one is q:x39, which shows
    // that the later of each pair wins and that the order is kept.
    for (int i = 0; i < 40; ++i)
        many += " p:x" + std::to_string(i) + "='1' q:x" + std::to_string(i) + "='2'";
    Value document = trees.parse(many + "/>");
    auto attributes = xml_object_array_field(root_of(document).object(), "attributes").value();
    ASSERT_EQ(attributes.size(), 40u);
    EXPECT_EQ(field_text(attributes[39], "nodeName"), "q:x39");
}

// Runs parsing, writing, copying and walking at the deepest nesting allowed, where a call per
// level could exhaust the stack.
TEST(XmlParser, DeepDocumentsNeitherRecurseNorCrash)
{
    Trees trees;
    std::string text;
    for (int i = 0; i < 10000; ++i)
        text += "<a>";
    Value document = trees.parse(text);
    auto out = render_xml_node(document);
    ASSERT_FALSE(out.is_error());
    // Each of the outer 9999 elements takes 7 bytes for its two tags and the innermost takes 4 as
    // an empty tag: 69993 + 4 = 69997, which is 10000 * 7 - 3.
    EXPECT_EQ(out.value().size(), 10000 * 7u - 3u);
    Value copy = trees.hold(clone_xml_node_value(document, true, std::nullopt));
    EXPECT_EQ(written(copy), out.value());
    // The 10000 elements and the document node itself.
    EXPECT_EQ(xml_descendants(document).size(), 10001u);

    // Ten times the bound has to end in an ordinary error.
    std::string too_deep;
    for (int i = 0; i < 100000; ++i)
        too_deep += "<a>";
    auto result = parse_xml_document(too_deep);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "XML parse failed: elements nested deeper than 10000");
}

// Follows one child list through a chain of edits, so each expected order depends on the edits
// before it. Children need not be nodes: the number 5 takes part as well and shows up in the names
// through render.
TEST(XmlEdit, AppendInsertReplaceRemove)
{
    Trees trees;
    Value document = trees.parse("<r><a/><b/><c/></r>");
    Value root = root_of(document);
    ObjectValue r = root.object();
    auto names = [&] {
        std::string out;
        for (auto const& child : children_of(root))
            out += child.is(ValueKind::Object) ? xml_node_name(child) : render(child);
        return out;
    };
    // A snapshot of the first order: kids 0, 1 and 2 stay a, b and c however the tree changes.
    auto kids = children_of(root);
    // Appending a node that is already a child moves it to the end instead of adding it twice. For
    // c, already last, nothing changes.
    append_xml_child(r, kids[2]);
    EXPECT_EQ(names(), "abc");
    append_xml_child(r, kids[0]);
    EXPECT_EQ(names(), "bca");
    // The node to insert comes before the reference node in the arguments. Here a goes in front of
    // b.
    insert_xml_child_before(r, kids[0], kids[1]);
    EXPECT_EQ(names(), "abc");
    // A null reference means the end of the list, so b moves behind c.
    insert_xml_child_before(r, kids[1], Value::null());
    EXPECT_EQ(names(), "acb");
    Value stranger = trees.hold(xml_element_value("s", std::nullopt));
    // The reference is not a child of r, and the new value goes to the end.
    insert_xml_child_before(r, Value::small_integer(5), stranger);
    EXPECT_EQ(names(), "acb5");
    // The arguments are the new child and then the old one; the new child is returned. The old one
    // loses its parent link, as the check below shows.
    EXPECT_TRUE(replace_xml_child(r, stranger, kids[2]).object().same_object(stranger.object()));
    EXPECT_EQ(names(), "asb5");
    EXPECT_FALSE(kids[2].object().contains_field(PARENT_FIELD));
    // x is not a child of r, so there is nothing to replace and c goes to the end.
    replace_xml_child(r, kids[2], trees.hold(xml_element_value("x", std::nullopt)));
    EXPECT_EQ(names(), "asb5c");
    // Replacing a node with itself moves it to the end, the same order as taking it out first and
    // then not finding the old child.
    replace_xml_child(r, kids[0], kids[0]);
    EXPECT_EQ(names(), "sb5ca");
    // A child that is not a node is found by its value.
    remove_xml_child(r, Value::small_integer(5));
    remove_xml_child(r, kids[1]);
    EXPECT_EQ(names(), "sca");
    EXPECT_FALSE(kids[1].object().contains_field(PARENT_FIELD));
    // A removed node forgets its parent but still belongs to its document.
    EXPECT_TRUE(kids[1].object().contains_field(OWNER_DOCUMENT_FIELD));
    // Removing a node that is no longer a child changes nothing.
    remove_xml_child(r, kids[1]);
    EXPECT_EQ(names(), "sca");

    // The list is s, c, a at this point. Steps past either end give null, and so does any step
    // from b, which has no parent.
    EXPECT_EQ(xml_node_name(xml_sibling(stranger, 1)), "c");
    EXPECT_TRUE(xml_sibling(stranger, -1).is_null());
    EXPECT_TRUE(xml_sibling(kids[0], 1).is_null());
    EXPECT_TRUE(xml_sibling(kids[1], 1).is_null());
}

// A node has one parent at a time, so appending it elsewhere also takes it out of the old child
// list. A document additionally has to keep documentElement in step with its children.
TEST(XmlEdit, MovingBetweenParentsAndDocuments)
{
    Trees trees;
    Value one = trees.parse("<r><a><b/></a></r>");
    Value two = trees.hold(xml_document_skeleton());
    // a is held on its own because it leaves the document that was parsed.
    Value a = trees.hold(children_of(root_of(one))[0]);
    append_xml_child(two.object(), a);
    EXPECT_TRUE(children_of(root_of(one)).empty());
    EXPECT_TRUE(root_of(two).object().same_object(a.object()));
    Value b = children_of(a)[0];
    // The new owner document has to reach the whole subtree, not just the node that was moved.
    EXPECT_TRUE(b.object().get_field(OWNER_DOCUMENT_FIELD)->object().same_object(two.object()));
    remove_xml_child(two.object(), a);
    EXPECT_FALSE(two.object().contains_field("documentElement"));
    append_xml_child(two.object(), a);
    Value holder = trees.hold(xml_element_value("h", std::nullopt));
    // No explicit removal here: appending a to h clears both the child list and documentElement of
    // the document it leaves.
    append_xml_child(holder.object(), a);
    EXPECT_FALSE(two.object().contains_field("documentElement"));
    EXPECT_TRUE(children_of(two).empty());

    // A node under itself would make the tree a cycle: nothing changes.
    append_xml_child(a.object(), a);
    append_xml_child(b.object(), a);
    EXPECT_EQ(written(a), "<a><b/></a>");
}

// A copy must not point back into the original. Attributes name the copied element as their owner,
// and inner nodes name their copied parent.
TEST(XmlEdit, CopiesAndMergedText)
{
    Trees trees;
    Value document = trees.parse("<r x='1' p:y='2'><a>t</a></r>");
    Value root = root_of(document);
    // A shallow copy takes the attributes along but not the children, and it starts without a
    // parent.
    Value shallow = trees.hold(clone_xml_node_value(root, false, std::nullopt));
    EXPECT_EQ(written(shallow), "<r x=\"1\" p:y=\"2\"/>");
    auto copied = xml_object_array_field(shallow.object(), "attributes").value();
    EXPECT_TRUE(copied[0].object().get_field(OWNER_ELEMENT_FIELD)->object().same_object(shallow.object()));
    EXPECT_FALSE(shallow.object().contains_field(PARENT_FIELD));
    Value deep = trees.hold(clone_xml_node_value(document, true, std::nullopt));
    EXPECT_EQ(written(deep), "<r x=\"1\" p:y=\"2\"><a>t</a></r>");
    EXPECT_FALSE(root_of(deep).object().same_object(root.object()));
    EXPECT_TRUE(root_of(deep).object().get_field(PARENT_FIELD)->object().same_object(deep.object()));

    // After the two appends the children are a, the element b, then the texts b, c and d.
    // Normalising joins the neighbouring texts into bcd, while the element keeps a apart, so three
    // children are left.
    Value texts = trees.parse("<r>a<b/>b</r>");
    ObjectValue r = root_of(texts).object();
    append_xml_child(r, trees.hold(xml_text_value("c")));
    append_xml_child(r, trees.hold(xml_text_value("d")));
    normalize_xml_children(r);
    auto children = children_of(root_of(texts));
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(field_text(children[2], "nodeValue"), "bcd");
}

// Follows one attribute list through sets and removals. Setting compares namespace and local name,
// whereas lookup and removal by plain name go by the local name.
TEST(XmlEdit, Attributes)
{
    Trees trees;
    Value element = trees.hold(xml_element_value("e", std::nullopt));
    ObjectValue e = element.object();
    auto names = [&] {
        std::string out;
        for (auto const& attribute : xml_object_array_field(e, "attributes").value_or(ValueList {}))
            out += xml_node_name(attribute) + " ";
        return out;
    };
    set_xml_attribute(e, trees.hold(xml_attr_value("p:x", "1", "u")));
    set_xml_attribute(e, trees.hold(xml_attr_value("x", "2", std::nullopt)));
    EXPECT_EQ(*xml_attribute_value(e, "x"), "1");  // p:x comes first and its local name fits
    // Replaces only the x without a namespace; p:x has the URI u and stays.
    set_xml_attribute(e, trees.hold(xml_attr_value("x", "3", std::nullopt)));
    EXPECT_EQ(names(), "p:x x ");
    // The prefix differs but URI and local name match p:x, so that one is replaced. The new
    // attribute goes to the end of the list.
    set_xml_attribute(e, trees.hold(xml_attr_value("q:x", "4", "u")));
    EXPECT_EQ(names(), "x q:x ");
    EXPECT_EQ(field_text(*xml_attribute_node_ns(e, "u", "x"), "nodeValue"), "4");
    set_xml_attribute(e, trees.hold(xml_attr_value("b:x", "5", "w")));
    // Three attributes have the local name x at this point counting namespaces apart, and the
    // prefix a belongs to none of them. One call removes them all.
    remove_xml_attribute(e, "a:x");
    EXPECT_EQ(names(), "");
    set_xml_attribute(e, trees.hold(xml_attr_value("y", "6", "u")));
    // The star stands for any namespace.
    remove_xml_attribute_ns(e, "*", "y");
    EXPECT_EQ(names(), "");
}

// Fixes how a name finds its namespace. The latest binding of a prefix wins, so p gives w and not
// v. A prefix that was never bound falls back to the default namespace, and without a default, or
// without a scope, there is none.
TEST(XmlModel, NamesAndNamespaces)
{
    NamespaceScope scope;
    bind_namespace(scope, "p", "v");
    bind_namespace(scope, "", "d");
    bind_namespace(scope, "p", "w");
    EXPECT_EQ(xml_namespace_for_name("p:a", &scope), "w");
    EXPECT_EQ(xml_namespace_for_name("q:a", &scope), "d");
    EXPECT_EQ(xml_namespace_for_name("a", &scope), "d");
    NamespaceScope prefixed_only;
    bind_namespace(prefixed_only, "p", "v");
    EXPECT_FALSE(xml_namespace_for_name("q:a", &prefixed_only));
    EXPECT_FALSE(xml_namespace_for_name("a", nullptr));

    Trees trees;
    Value plain = trees.hold(xml_element_value("a", std::nullopt));
    // A name is split at its first colon only: the prefix is p and the local part is a:b.
    Value spaced = trees.hold(xml_element_value("p:a:b", "u"));
    // The star also matches a node that has no namespace. The empty text matches neither node, so
    // it can't be used to ask for nodes without one.
    EXPECT_TRUE(xml_namespace_matches(plain, "*"));
    EXPECT_FALSE(xml_namespace_matches(plain, ""));
    EXPECT_FALSE(xml_namespace_matches(spaced, ""));
    EXPECT_TRUE(xml_namespace_matches(spaced, "u"));
    EXPECT_EQ(render(xml_name_part_value(spaced, NamePart::Local)), "a:b");
    EXPECT_EQ(render(xml_name_part_value(spaced, NamePart::Prefix)), "p");
    EXPECT_TRUE(xml_name_part_value(plain, NamePart::Prefix).is_null());
    // A node made without a name uses its type name instead.
    EXPECT_EQ(field_text(trees.hold(xml_generic_node("xml_node", "NODE", "")), "nodeName"), "xml_node");
}

// Builds the nodes by hand, so the writer also meets shapes the parser would not produce, such as
// an empty text or an entity reference.
TEST(XmlWriter, Forms)
{
    Trees trees;
    auto element = [&](std::string name, std::optional<std::string> uri = std::nullopt) {
        return trees.hold(xml_element_value(std::move(name), std::move(uri)));
    };
    Value a = element("a");
    // All five special characters are escaped in an attribute value, both kinds of quotes
    // included.
    set_xml_attribute(a.object(), trees.hold(xml_attr_value("v", "\"'<&>", std::nullopt)));
    EXPECT_EQ(written(a), "<a v=\"&quot;&apos;&lt;&amp;&gt;\"/>");
    // An empty URI counts as no namespace and writes no declaration. A real one is declared under
    // the element's own prefix, with its text escaped.
    EXPECT_EQ(written(element("e", "")), "<e/>");
    EXPECT_EQ(written(element("p:e", "u&")), "<p:e xmlns:p=\"u&amp;\"/>");

    Value parent = element("a");
    // An empty text is still a child, so the element gets a start and an end tag instead of the
    // short form.
    append_xml_child(parent.object(), trees.hold(xml_text_value("")));
    EXPECT_EQ(written(parent), "<a></a>");
    append_xml_child(parent.object(), Value::small_integer(5));
    append_xml_child(parent.object(), trees.hold(xml_generic_node("xml_comment", "COMMENT_NODE", "a--b", "#comment")));
    // A CDATA section can't hold its own end mark. The writer closes the section after the two
    // brackets and puts the angle bracket into a second one, so x]]>y becomes two sections holding
    // x]] and >y.
    append_xml_child(parent.object(), trees.hold(xml_generic_node("xml_cdataSection", "CDATA_SECTION_NODE", "x]]>y")));
    append_xml_child(parent.object(), trees.hold(xml_generic_node("xml_processingInstruction", "PROCESSING_INSTRUCTION_NODE", "", "t")));
    append_xml_child(parent.object(), trees.hold(xml_generic_node("xml_entityReference", "ENTITY_REFERENCE_NODE", "", "nbsp")));
    EXPECT_EQ(written(parent), "<a>5<!--a--b--><![CDATA[x]]]]><![CDATA[>y]]><?t?>&nbsp;</a>");
    // The split section reads back as the same text.
    Value reread = trees.parse(written(parent));
    // The split section comes back as two nodes, at places 2 and 3 behind the number, now a text,
    // and the comment.
    EXPECT_EQ(field_text(children_of(root_of(reread))[2], "nodeValue"), "x]]");
    EXPECT_EQ(field_text(children_of(root_of(reread))[3], "nodeValue"), ">y");

    // A fragment has no markup of its own; only its children are written.
    Value fragment = trees.hold(xml_generic_node("xml_documentFragment", "DOCUMENT_FRAGMENT_NODE", "", "#document-fragment"));
    append_xml_child(fragment.object(), trees.hold(xml_text_value("<")));
    append_xml_child(fragment.object(), element("c"));
    EXPECT_EQ(written(fragment), "&lt;<c/>");

    // Assembles the node from bare fields, so the three identifiers can be set freely.
    auto doctype = [&](std::string name, std::string public_id, std::string system_id) {
        std::map<std::string, Value, std::less<>> fields;
        fields.emplace("nodeName", Value::string(std::move(name)));
        fields.emplace("publicId", Value::string(std::move(public_id)));
        fields.emplace("systemId", Value::string(std::move(system_id)));
        return trees.hold(Value::object(ObjectValue::make("xml_documentType", {}, {}, std::move(fields))));
    };
    Value document = trees.hold(xml_document_value("html", std::nullopt));
    // The doctype is stored in a field of the document and not among its children, yet it is
    // written ahead of the root.
    document.object().insert_field("doctype", doctype("html", "", ""));
    EXPECT_EQ(written(document), "<!DOCTYPE html><html/>");
    // XML requires a system identifier after a public one, so an empty one is written. A system
    // identifier alone uses the other keyword, and with both empty neither appears.
    EXPECT_EQ(written(doctype("h", "p", "")), "<!DOCTYPE h PUBLIC \"p\" \"\">");
    EXPECT_EQ(written(doctype("h", "", "s")), "<!DOCTYPE h SYSTEM \"s\">");
}

// The writer returns an error where the plain output would parse as something else, for instance
// an element name that closes its own tag and opens another.
TEST(XmlWriter, RefusesWhatWouldNotReadBack)
{
    Trees trees;
    // Wraps the node in a fresh element, which shows that an error deep inside reaches the caller
    // of the writer.
    auto with_child = [&](Value child) {
        Value parent = trees.hold(xml_element_value("a", std::nullopt));
        append_xml_child(parent.object(), trees.hold(child));
        return written(parent);
    };
    EXPECT_EQ(written(trees.hold(xml_element_value("a\"><x", std::nullopt))), "error: XML write failed: bad element name `a\"><x`");
    EXPECT_EQ(written(trees.hold(xml_element_value("", std::nullopt))), "error: XML write failed: empty element name");
    // Only the full end mark is refused; two hyphens alone are written, as the test above shows.
    EXPECT_EQ(with_child(xml_generic_node("xml_comment", "COMMENT_NODE", "a-->b")), "error: XML write failed: a comment holds `-->`");
    EXPECT_EQ(with_child(xml_generic_node("xml_processingInstruction", "PROCESSING_INSTRUCTION_NODE", "?>", "t")),
        "error: XML write failed: a processing instruction's data holds `?>`");
    EXPECT_EQ(with_child(xml_generic_node("xml_processingInstruction", "PROCESSING_INSTRUCTION_NODE", "", "a b")),
        "error: XML write failed: bad processing instruction name `a b`");
    Value element = trees.hold(xml_element_value("a", std::nullopt));
    set_xml_attribute(element.object(), trees.hold(xml_attr_value("x=y", "", std::nullopt)));
    EXPECT_EQ(written(element), "error: XML write failed: bad attribute name `x=y`");

    std::map<std::string, Value, std::less<>> fields;
    fields.emplace("nodeName", Value::string("h"));
    // Identifiers are written between double quotes, so one that holds such a quote would end too
    // early.
    fields.emplace("systemId", Value::string("a\"b"));
    EXPECT_EQ(written(trees.hold(Value::object(ObjectValue::make("xml_documentType", {}, {}, std::move(fields))))),
        "error: XML write failed: a document type identifier holds `\"`");

    // A tree whose children field was made to hold the node itself.
    Value loop = trees.hold(xml_element_value("a", std::nullopt));
    ValueList self;
    self.push_back(loop);
    // The field is set directly because append_xml_child leaves the tree alone when asked to put a
    // node under itself.
    loop.object().insert_field("children", Value::array(std::move(self)));
    EXPECT_EQ(written(loop), "error: XML write failed: the tree contains itself");
    // The walk over descendants meets the node again but lists it once, and it ends.
    EXPECT_EQ(xml_descendants(loop).size(), 1u);
}

// ==== Path selection ====

TEST(XmlPath, SplitsUnionsAndSteps)
{
    struct Case {
        std::string_view text;
        char separator;
        std::vector<std::string> pieces;
    };
    // A double slash leaves a marker piece between its neighbours, so the steps can tell it from a
    // single one. A closing bracket or parenthesis without an opening one is ignored and does not
    // shield what follows: a]]/b still splits in two.
    Case const cases[] = {
        { "a//b", '/', { "a", "__descendant__", "b" } },
        { "a /b/ c ", '/', { "a ", "b", "c" } },
        { "/a", '/', { "a" } },
        { "a[b/c]/d", '/', { "a[b/c]", "d" } },
        { "a[@x='/']/d", '/', { "a[@x='/']", "d" } },
        { "a]]/b", '/', { "a]]", "b" } },
        { "", '/', {} },
        { " a | b ", '|', { "a", "b" } },
        { "a[x|y]|b", '|', { "a[x|y]", "b" } },
        { "a['|']|\"|\"", '|', { "a['|']", "\"|\"" } },
        { "f(a|b)", '|', { "f(a|b)" } },
        { "f(a)|(b|c)", '|', { "f(a)", "(b|c)" } },
        { "f(a/b)/c", '/', { "f(a/b)", "c" } },
        { "a)|b", '|', { "a)", "b" } },
        { "a/b|c", '|', { "a/b", "c" } },
        { "||", '|', {} },
    };
    for (auto const& c : cases)
        EXPECT_EQ(split_xml_path_like(c.text, c.separator), c.pieces) << c.text;
}

// Marks the expressions with comparisons other than equality, the words and, or and not, or a
// number call inside a predicate. The words count in any letter case but only as whole words, so
// the element name band does not match.
TEST(XmlPath, ComplexFeatures)
{
    struct Case {
        std::string_view text;
        bool complex;
    };
    constexpr Case cases[] = {
        { "a[@x > 1]", true },
        { "a[@x != 1]", true },
        { "a[@x<=1]", true },
        { "a[b AND c]", true },
        { "a[b or c]", true },
        { "a[NOT(b)]", true },
        { "a[number(b)=1]", true },
        { "a[@x = 1]", false },
        { "a[b+c]", false },
        { "a|b", false },
        { "a[band]", false },
        { "count(a)", false },
        { "$x div 2", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(xml_xpath_has_complex_features(c.text), c.complex) << c.text;
}

// The call's name is lowercased and blanks around the call are ignored. The closing parenthesis
// has to be the last character, so nested parentheses stay in the arguments and trailing text
// makes it no call.
TEST(XmlPath, FunctionCallsAndQuotes)
{
    auto call = xml_function_call("  COUNT(a(b)) ");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->name, "count");
    EXPECT_EQ(call->arguments, "a(b)");
    EXPECT_FALSE(xml_function_call("count(a) x"));
    EXPECT_FALSE(xml_function_call("a)"));
    EXPECT_EQ(xml_function_call("()")->name, "");
    EXPECT_EQ(xml_unquote("'a b'"), "a b");
    EXPECT_EQ(xml_unquote("\"x\""), "x");
    // Quotes are removed only as a matching pair; a single quote character alone is not both ends
    // at once.
    EXPECT_EQ(xml_unquote("'x\""), "'x\"");
    EXPECT_EQ(xml_unquote("'"), "'");
}

// Only the local name is compared, so any prefix in the pattern matches, and of several colons the
// part after the last counts.
TEST(XmlPath, NameMatchesAndTextContent)
{
    Trees trees;
    Value root = root_of(trees.parse("<p:r xmlns:p=\"u\">a<x>b<!--c--><![CDATA[d]]></x><?t e?>f</p:r>"));
    EXPECT_TRUE(xml_name_matches(root, "r"));
    EXPECT_TRUE(xml_name_matches(root, "q:r"));
    EXPECT_TRUE(xml_name_matches(root, "p:r"));
    EXPECT_TRUE(xml_name_matches(root, "a:b:r"));
    EXPECT_FALSE(xml_name_matches(root, "p"));
    // The text of the nested x is included. Its comment and CDATA section are left out, and so is
    // the processing instruction.
    EXPECT_EQ(xml_text_content(root), "abf");
    EXPECT_EQ(xml_text_content(children_of(root)[0]), "a");
}

// A reader that counted each node it passed would queue it for the cycle collector when the
// count went, and a collection would then rescan the whole live tree. What a walk may still queue
// is the list arrays it holds while it reads them: one a node that has children or attributes.
TEST(XmlPath, ReadingATreeQueuesNoNode)
{
    Trees trees;
    std::string text = "<r>";
    for (int i = 0; i < 200; ++i)
        text += "<item id=\"" + std::to_string(i) + "\" k=\"k" + std::to_string(i % 7) + "\">t" + std::to_string(i) + "</item>";
    text += "</r>";
    Value root = root_of(trees.parse(text));
    size_t children_arrays = 1 + 200;  // the root's and each item's
    size_t slack = 4;                   // the document's own lists and the start node
    // Collecting first empties the queue, so the number returned afterwards stems from the read
    // alone.
    auto queued_after = [&](auto&& read) {
        cycles::collect();
        EXPECT_EQ(cycles::stats().candidates, 0u);
        read();
        return cycles::stats().candidates;
    };
    // The text is 200 letters t and the digits of 0 to 199, which are 10 + 180 + 300 = 490, so 690
    // in all.
    EXPECT_LE(queued_after([&] { EXPECT_EQ(xml_text_content(root).size(), 690u); }), children_arrays + slack);
    // The writer reads the attribute lists as well, one for each of the 200 items.
    EXPECT_LE(queued_after([&] { EXPECT_EQ(written(root), text); }), children_arrays + 200 + slack);
    ValueList elements;
    // elements is declared outside the lambda, so the nodes found are still held when the
    // candidates are counted.
    EXPECT_LE(queued_after([&] { elements = xml_descendant_elements(root, false); }), children_arrays + slack);
    EXPECT_EQ(elements.size(), 200u);
    // The context nodes and the lists the steps scan, not the 200 items nor their attributes.
    EXPECT_LT(queued_after([&] {
        // Items 3, 10, 17 and so on have k3. The position applies to what the first predicate
        // left, so this selects item 10.
        ValueList found = xml_extract(root, "item[@k='k3'][2]");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(field_text(found[0], "nodeName"), "item");
        found = xml_extract(root, "item[@id=\"150\"]");
        ASSERT_EQ(found.size(), 1u);
    }), 50u);
}

// The element lookup and the attribute reader answer what the general walks and lookups answer,
// on parsed nodes and on nodes whose fields a script moved.
TEST(XmlPath, DirectLookupsAgreeWithTheGeneralOnes)
{
    Trees trees;
    Value document = trees.parse("<r xmlns:p=\"u\"><item id=\"1\" p:id=\"2\"/><p:item id=\"3\"><item/></p:item>"
                                 "<other Id=\"4\"/><x:item xmlns:x=\"v\" x:id=\"5\"/>t</r>");
    Value root = root_of(document);
    ValueList items = children_of(root);
    ASSERT_EQ(items.size(), 5u);
    // Adding one field and removing another shifts the places of the rest, so a lookup that trusts
    // the parser's layout has to notice and search by name.
    items[2].object().insert_field("Added", Value::string("moves every field"));
    items[2].object().remove_field("namespaceURI");
    struct Case {
        std::string_view name;
        std::optional<std::string_view> uri;
    };
    for (Case const& c : std::vector<Case> { { "*", {} }, { "item", {} }, { "p:item", {} }, { "q:item", {} },
             { "other", {} }, { "none", {} }, { "item", "u" }, { "*", "v" }, { "item", "*" }, { "", {} } }) {
        for (Value const& start : { document, root, items[1] }) {
            // The document start includes itself and the other two do not, which covers both
            // settings of the flag.
            bool include_self = start.object().same_object(document.object());
            ValueList general = xml_elements_by_tag_name(xml_descendant_elements(start, include_self), c.name, c.uri);
            ValueList direct = xml_descendant_elements_named(start, include_self, c.name, c.uri);
            // Equal sizes are needed before the loop indexes both lists.
            ASSERT_EQ(direct.size(), general.size()) << c.name;
            for (size_t i = 0; i < direct.size(); ++i)
                EXPECT_TRUE(direct[i].object().same_object(general[i].object())) << c.name << " " << i;
        }
    }
    auto attributes = xml_object_array_field(items[0].object(), "attributes").value_or(ValueList {});
    ASSERT_EQ(attributes.size(), 2u);
    // Here the attribute node is altered and not its element, so reading name and value has to
    // cope with a changed layout too.
    attributes[0].object().insert_field("Added", Value::null());
    for (Value const& element : items) {
        // The names cover a plain and a prefixed match, unknown prefixes, another letter case, an
        // absent name and the empty one.
        for (std::string_view name : { "id", "p:id", "x:id", "q:id", "Id", "none", "" }) {
            auto general = xml_attribute_value(element.object(), name);
            auto direct = xml_attribute_value_of(element.object(), name);
            ASSERT_EQ(direct.has_value(), general.has_value()) << name;
            if (direct) {
                EXPECT_EQ(render(*direct), *general) << name;
            }
        }
    }
    // The text is the attribute's own, shared rather than copied.
    auto value = xml_attribute_value_of(items[0].object(), "id");
    ASSERT_TRUE(value && value->is(ValueKind::String));
    auto own = attributes[0].object().get_field("nodeValue");
    ASSERT_TRUE(own);
    // Equal text would not prove sharing, so the test compares the address of the heap box.
    EXPECT_EQ(value->heap_box(), own->heap_box());
}

// xml(text) answers the root, which holds the builder's count of the document, and reading the
// tree by element and attribute takes no count that would queue a node or a list.
TEST(XmlPath, ParsingAndLookupsQueueNoNode)
{
    std::string text = "<r>";
    for (int i = 0; i < 200; ++i)
        text += "<item id=\"" + std::to_string(i) + "\"><n>t</n></item>";
    text += "</r>";
    Trees trees;
    // Starts from an empty queue, so that what is counted below comes from the parse and the
    // reads.
    cycles::collect();
    ASSERT_EQ(cycles::stats().candidates, 0u);
    auto parsed = parse_xml_root(text);
    ASSERT_FALSE(parsed.is_error());
    Value root = trees.hold(parsed.release_value());
    // The shared empty list that the builder let go of.
    EXPECT_LE(cycles::stats().candidates, 1u);
    ASSERT_EQ(field_text(root, "nodeName"), "r");
    Value document = root.object().get_field("__tanvo_doc").value_or(Value());
    ASSERT_TRUE(document.is(ValueKind::Object));
    EXPECT_EQ(written(document), text);
    // Letting go of the document can itself queue a candidate, so the queue is emptied again
    // before the writer is measured.
    document = Value();
    cycles::collect();
    ASSERT_EQ(cycles::stats().candidates, 0u);
    // The writer views the lists it writes instead of holding them.
    EXPECT_EQ(written(root), text);
    EXPECT_EQ(cycles::stats().candidates, 0u);
    ValueList items = xml_descendant_elements_named(root, false, "item", std::nullopt);
    ASSERT_EQ(items.size(), 200u);
    EXPECT_EQ(cycles::stats().candidates, 0u);
    size_t total = 0;
    for (Value const& item : items) {
        item.with_object([&](ObjectValue const& element) {
            total += size_t(std::stoi(render(xml_attribute_value_of(element, "id").value_or(Value()))));
        });
    }
    // The ids run from 0 to 199 and sum to 19900, so each item was visited once and its own id was
    // read.
    EXPECT_EQ(total, 199u * 200u / 2u);
    EXPECT_EQ(cycles::stats().candidates, 0u);
}

// A dropped document goes whole at the next collection, unless a node of it is still held: an
// attribute deep inside keeps its element, the document and every other node, readable and
// counted as before; once it goes too, the whole tree goes and none of its texts stays counted.
TEST(XmlParser, ANodeHeldOutsideKeepsItsWholeDocumentThroughACollection)
{
    std::string text = "<r><a k=\"v\"><b id=\"1\">one</b></a><c>two</c></r>";
    cycles::collect();
    // Declared outside the block so that these two alone survive it; root, b and the list are
    // released at its end.
    Value name;
    size_t nodes = 0;
    Value attribute;
    {
        auto parsed = parse_xml_root(text);
        ASSERT_FALSE(parsed.is_error());
        Value root = parsed.release_value();
        Value b = children_of(children_of(root)[0])[0];
        auto attributes = xml_object_array_field(b.object(), "attributes").value_or(ValueList {});
        ASSERT_EQ(attributes.size(), 1u);
        attribute = attributes[0];
        name = attribute.object().get_field("nodeName").value_or(Value());
        ASSERT_TRUE(name.is(ValueKind::String));
    }
    // Read after the block, when its locals no longer add to the count.
    uint32_t name_refs = name.heap_box()->refs.load();
    EXPECT_EQ(cycles::collect(), 0u);
    EXPECT_EQ(attribute.heap_box()->refs.load(), 2u);  // this local and its element's list
    EXPECT_EQ(name.heap_box()->refs.load(), name_refs);
    // Goes from the attribute up to its element and on to the document, proof that the links
    // upwards survived the collection.
    Value element = attribute.object().get_field("__tanvo_element").value_or(Value());
    ASSERT_TRUE(element.is(ValueKind::Object));
    Value document = element.object().get_field("__tanvo_doc").value_or(Value());
    ASSERT_TRUE(document.is(ValueKind::Object));
    EXPECT_EQ(written(document), text);
    // All three have to go: any one of them would keep the whole tree through its links.
    element = Value();
    document = Value();
    attribute = Value();
    nodes = cycles::collect();
    // Four elements, two texts, two attributes, the document, and their lists.
    EXPECT_GE(nodes, 10u);
    // The string outlives its node because this local holds it, and the count of 1 shows that the
    // tree gave up its share.
    EXPECT_EQ(name.heap_box()->refs.load(), 1u);
    EXPECT_EQ(cycles::collect(), 0u);
}

// Until a tree is written, the collector takes a parsed document as one node: what it frees,
// what it keeps and the threshold it sets after must be what it gets node by node, here from the
// same document after a write that changes nothing (the tree is then walked as any other graph).
// Each case keeps a part of the tree, lets the document go and collects twice: with the part
// kept, and after it goes too.
TEST(XmlParser, AParsedTreeCollectsAsItsNodesWould)
{
    std::string text = "<r>";
    for (int i = 0; i < 400; ++i)
        text += "<item id=\"" + std::to_string(i) + "\"><n>t" + std::to_string(i) + "</n><e/></item>";
    text += "</r>";
    // The defaulted comparison covers all fields, so the two ways of collecting must agree on the
    // counts, the threshold and the written text at once.
    struct Outcome {
        size_t kept_freed;
        size_t kept_threshold;
        std::string written;
        size_t freed;
        bool operator==(Outcome const&) const = default;
    };
    enum class Keep { Nothing, Attribute, Text, LeafList, ChildList, QueuedItems, RemovedText, RemovedTextKept };
    // Parses the text, picks the part to keep, drops the other references, then collects once with
    // the part held and once without it. write_first selects the walk node by node.
    auto run = [&](Keep keep, bool write_first) {
        cycles::collect();
        auto parsed = parse_xml_root(text);
        EXPECT_FALSE(parsed.is_error());
        Value root = parsed.release_value();
        if (write_first)
            root.object().insert_field("nodeValue", Value::null());
        ValueList items = children_of(root);
        Value item = items[7];
        // The text t7 in the n element of item 7, two levels below the item list.
        Value text_node = children_of(children_of(item)[0])[0];
        Value kept;
        switch (keep) {
        case Keep::Nothing: break;
        case Keep::Attribute: kept = xml_object_array_field(item.object(), "attributes").value_or(ValueList {}).at(0); break;
        case Keep::Text: kept = text_node; break;
        // The one empty list every leaf shares, and a list of the tree's own.
        case Keep::LeafList: kept = text_node.object().get_field("children").value_or(Value()); break;
        // This list holds the elements n and e, whose links lead up to the item and so to the
        // whole tree.
        case Keep::ChildList: kept = item.object().get_field("children").value_or(Value()); break;
        case Keep::QueuedItems: kept = root; break;
        case Keep::RemovedText:
            remove_xml_child(children_of(item)[0].object(), text_node);
            kept = root;
            break;
        // Out of the tree, it still holds its document, which must stay whole.
        case Keep::RemovedTextKept:
            remove_xml_child(children_of(item)[0].object(), text_node);
            kept = text_node;
            break;
        }
        // Each copy dropped below queues its node, so the collection starts inside the tree too.
        items.clear();
        item = Value();
        text_node = Value();
        root = Value();
        Outcome outcome {};
        outcome.kept_freed = cycles::collect();
        outcome.kept_threshold = cycles::stats().threshold;
        // A kept list has no document field to follow, so written stays empty in those cases.
        if (kept.is(ValueKind::Object)) {
            Value document = kept.object().get_field("__tanvo_doc").value_or(Value());
            outcome.written = written(document);
        }
        kept = Value();
        outcome.freed = cycles::collect();
        // A third pass finds nothing, so the second freed all there was.
        EXPECT_EQ(cycles::collect(), 0u);
        return outcome;
    };
    for (Keep keep : { Keep::Nothing, Keep::Attribute, Keep::Text, Keep::LeafList, Keep::ChildList, Keep::QueuedItems,
             Keep::RemovedText, Keep::RemovedTextKept }) {
        Outcome whole = run(keep, false);
        Outcome walked = run(keep, true);
        EXPECT_EQ(whole, walked) << int(keep);
        // The shared empty list links to nothing, so holding it does not hold the document. Each
        // other part leads back to the tree.
        bool tree_kept = keep != Keep::Nothing && keep != Keep::LeafList;
        // The items, their attributes, elements and texts, and their lists.
        EXPECT_EQ(whole.kept_freed == 0, tree_kept) << int(keep);
        // An item accounts for eight: three elements, one attribute, one text, its attribute list
        // and the child lists of item and n. The empty lists are shared and not counted here.
        EXPECT_GT(whole.kept_freed + whole.freed, 400u * 8) << int(keep);
        if (keep == Keep::Attribute || keep == Keep::Text || keep == Keep::QueuedItems) {
            EXPECT_EQ(whole.written, text) << int(keep);
        }
    }
    // What stayed is the tree without the removed text, whichever of the two was kept.
    std::string without = text;
    // The nine characters are the n element with the text t7. The closing tag in the search text
    // keeps t70 and the like from matching.
    without.replace(without.find("<n>t7</n>"), 9, "<n/>");
    EXPECT_EQ(run(Keep::RemovedText, false).written, without);
    EXPECT_EQ(run(Keep::RemovedTextKept, false).written, without);
}

// A tree that dies whole queues one candidate, so the nodes a parse makes count towards the next
// collection themselves: dead documents would otherwise pile up between collections.
TEST(XmlParser, ParsedNodesCountTowardsTheNextCollection)
{
    Trees trees;
    auto items = [](int count) {
        std::string text = "<r>";
        for (int i = 0; i < count; ++i)
            text += "<item id=\"" + std::to_string(i) + "\">t</item>";
        return text + "</r>";
    };
    cycles::collect();
    size_t threshold = cycles::stats().threshold;
    // Ten items make about 50 nodes, so with a threshold of at least 100 the first parse can't
    // make a collection due.
    ASSERT_GE(threshold, 100u);
    uint64_t collections = cycles::stats().collections;
    trees.parse(items(10));
    cycles::collect_if_due();
    EXPECT_EQ(cycles::stats().collections, collections);
    // Each item is an element, its attribute list, its attribute, its children and its text.
    trees.parse(items(int(threshold / 5) + 1));
    cycles::collect_if_due();
    EXPECT_EQ(cycles::stats().collections, collections + 1);
    // Walking the live tree afterwards would queue its nodes one by one; the next collection
    // waits for as many as the parse made.
    EXPECT_GE(cycles::stats().threshold, threshold + 5);
}

// Steps read names and attributes where the parser puts them; a node whose fields moved is
// still found by name.
TEST(XmlPath, StepsFindNodesWhoseFieldsMoved)
{
    Trees trees;
    Value root = root_of(trees.parse("<r><x a=\"1\"/><x a=\"2\"/><y a=\"2\"/></r>"));
    ValueList items = children_of(root);
    ASSERT_EQ(items.size(), 3u);
    // The three elements differ in layout: the first lacks a field, the second has one more in
    // front, and y is as the parser left it. One path has to find all of them.
    items[0].object().remove_field("namespaceURI");
    items[1].object().insert_field("Added", Value::string("before every other field"));
    auto attributes = xml_object_array_field(items[1].object(), "attributes").value_or(ValueList {});
    ASSERT_EQ(attributes.size(), 1u);
    attributes[0].object().insert_field("Added", Value::null());
    EXPECT_EQ(xml_extract(root, "x").size(), 2u);
    EXPECT_EQ(xml_extract(root, "x[@a='1']").size(), 1u);
    // y also has an a of 2, so a single result shows that the name and the predicate both apply.
    ASSERT_EQ(xml_extract(root, "x[@a='2']").size(), 1u);
    EXPECT_TRUE(xml_extract(root, "x[@a='2']")[0].object().same_object(items[1].object()));
    EXPECT_EQ(xml_extract(root, "*[@a]").size(), 3u);
}

// Bindings are gathered from the prefixes that elements and attributes use, with the URI each node
// carries.
TEST(XmlPath, NamespaceBindingsKeepTheFirstUri)
{
    Trees trees;
    Value root = root_of(trees.parse(
        "<p:r xmlns:p=\"u\" xmlns:z=\"w\" xmlns=\"d\"><q:c xmlns:q=\"v\" xmlns:p=\"other\" q:a=\"1\"/><n xmlns:s=\"s\" s:b=\"2\"/></p:r>"));
    NamespaceBindings bindings;
    xml_collect_namespace_bindings(root, bindings);
    // z is declared but never used and the default namespace has no prefix, so neither appears.
    // The second declaration of p changes nothing, as p is already bound to u.
    NamespaceBindings expected { { "p", "u" }, { "q", "v" }, { "s", "s" } };
    EXPECT_EQ(bindings, expected);
    // Declarations made by hand as attributes bind too, and a bound prefix keeps its URI.
    Value element = trees.hold(xml_element_value("e", std::nullopt));
    set_xml_attribute(element.object(), xml_attr_value("xmlns:k", "x", std::nullopt));
    set_xml_attribute(element.object(), xml_attr_value("xmlns:", "empty", std::nullopt));
    set_xml_attribute(element.object(), xml_attr_value("xmlns", "none", std::nullopt));
    // k is bound beforehand and keeps its URI. An attribute named xmlns with a bare colon binds
    // the empty prefix, while xmlns alone binds nothing.
    NamespaceBindings mine { { "k", "first" } };
    xml_collect_namespace_bindings(element, mine);
    NamespaceBindings expected_mine { { "", "empty" }, { "k", "first" } };
    EXPECT_EQ(mine, expected_mine);
}

// Items from libxml2 carry only text, so element and document items are parsed again into nodes of
// this model.
TEST(XmlPath, LibxmlItemsBecomeNewNodes)
{
    using Kind = xml_libxslt::XPathValue::Kind;
    // Nine items give eight values, because the element item without markup yields nothing. From
    // the attribute on, each value sits one place before its item. Blanks and an XML declaration
    // ahead of the markup do no harm.
    std::vector<xml_libxslt::XPathValue> items = {
        { Kind::String, "3", "" },
        { Kind::Element, " <?xml version=\"1.0\"?>\n<a b=\"1\"><c/></a>", "" },
        { Kind::Document, "<d/>", "" },
        { Kind::Element, "no markup", "" },
        { Kind::Attribute, "n", "v" },
        { Kind::Text, "t", "" },
        { Kind::Comment, "c", "" },
        { Kind::CData, "x", "" },
        { Kind::ProcessingInstruction, "target", "data" },
    };
    Trees trees;
    ValueList values = xml_values_from_xpath_items(items);
    // Nodes parsed from markup contain link cycles as well, so they are handed to trees for
    // cutting.
    for (auto const& value : values)
        trees.hold(value);
    ASSERT_EQ(values.size(), 8u);
    EXPECT_EQ(render(values[0]), "3");
    EXPECT_EQ(written(values[1]), "<a b=\"1\"><c/></a>");
    EXPECT_EQ(values[1].object().type_name(), "xml_element");
    EXPECT_EQ(written(values[2]), "<d/>");
    // An attribute written on its own gives its name and quoted value.
    EXPECT_EQ(written(values[3]), "n=\"v\"");
    EXPECT_EQ(field_text(values[3], "namespaceURI"), "");
    EXPECT_EQ(values[4].object().type_name(), "xml_text");
    EXPECT_EQ(field_text(values[5], "nodeName"), "xml_comment");
    EXPECT_EQ(values[6].object().type_name(), "xml_cdataSection");
    EXPECT_EQ(field_text(values[7], "nodeName"), "target");
    EXPECT_EQ(field_text(values[7], "nodeValue"), "data");
}

// These forms give the same results whether or not the libraries are installed, so the test has no
// skip.
TEST(XmlPath, ShapesAnsweredWithoutTheEvaluator)
{
    Trees trees;
    Value document = trees.parse("<r a=\"1\" b=\"2\">t<x/><y/></r>");
    Value root = root_of(document);
    EXPECT_EQ(xml_extract(root, "*").size(), 2u);
    EXPECT_EQ(xml_extract(root, "@*").size(), 2u);
    // The union gathers two attributes and the context node itself.
    EXPECT_EQ(xml_extract(root, "@b | @a | .").size(), 3u);
    // An expression of blanks selects nothing and is no error.
    EXPECT_TRUE(xml_extract(root, " \t").empty());
    ASSERT_EQ(xml_extract(document, "/").size(), 1u);
    EXPECT_TRUE(xml_extract(document, "/")[0].object().same_object(document.object()));
    EXPECT_EQ(xml_extract(root, "x").size(), 1u);
    auto count = xml_extract(root, "count(x|y)");
    ASSERT_EQ(count.size(), 1u);
    EXPECT_EQ(render(count[0]), "2");
    // A leading slash starts from the document even when the context is the root, so r finds
    // itself.
    ASSERT_EQ(xml_extract(root, "/r").size(), 1u);
    EXPECT_TRUE(xml_extract(root, "/r")[0].object().same_object(root.object()));
    // This one goes to the libraries, so it has an answer exactly when they are available, and the
    // check holds on either kind of machine.
    EXPECT_EQ(xml_extract_libxslt(root, "sum(x)").has_value(), xml_libxslt::available());
}

}
