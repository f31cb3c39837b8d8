// The XML writer: compact text from node objects, without recursion over children.
#include "runtime/xml/nodes.h"
#include "runtime/xml/tokenizer.h"
#include "runtime/xml/walk_path.h"

#include "runtime/names.h"

#include <array>
#include <fmt/format.h>

namespace tanvo::runtime::xml {

namespace {

// Turns node objects into XML text appended to one string. A node's type name picks its form, and
// leaf forms are written at once. Elements, documents and fragments instead push a frame with
// their children, and a loop works off the topmost frame until none is left, so depth in the tree
// costs heap and not call stack. The path of open nodes is kept in step with the frames and stops
// a tree that contains itself. Text and attribute values are escaped; names are checked instead.
// An error can leave partial output behind.
enum class Form : uint8_t {
    Attribute,
    Text,
    CData,
    Comment,
    Document,
    DocumentType,
    Fragment,
    EntityReference,
    ProcessingInstruction,
    Element,
};

struct FormName {
    std::string_view name;
    Form form;
};

// Keys must be in lower case, because the type name is lowered before it is compared. Elements
// have no entry: a type not found here is taken for one.
constexpr FormName FORMS[] = {
    { "xmlattr", Form::Attribute },
    { "xml_attr", Form::Attribute },
    { "xmltext", Form::Text },
    { "xml_text", Form::Text },
    { "xmlcdata", Form::CData },
    { "xml_cdatasection", Form::CData },
    { "xml_cdata_section", Form::CData },
    { "xmlcomment", Form::Comment },
    { "xml_comment", Form::Comment },
    { "xmldocument", Form::Document },
    { "xml_document", Form::Document },
    { "xml_documenttype", Form::DocumentType },
    { "xml_document_type", Form::DocumentType },
    { "xmldocumentfragment", Form::Fragment },
    { "xml_documentfragment", Form::Fragment },
    { "xml_document_fragment", Form::Fragment },
    { "xml_entityreference", Form::EntityReference },
    { "xml_entity_reference", Form::EntityReference },
    { "xml_processinginstruction", Form::ProcessingInstruction },
    { "xml_processing_instruction", Form::ProcessingInstruction },
};

// Compares without regard to ASCII case, so "XML_Text" and "xml_text" give the same form.
Form form_of_type(std::string_view type)
{
    // The parser's own spellings first: most nodes are one of these.
    if (type == "xml_element")
        return Form::Element;
    if (type == "xml_text")
        return Form::Text;
    if (type == "xml_attr")
        return Form::Attribute;
    // All table entries begin with `x` and are shorter than 32 bytes, so other types are elements
    // without a search. The length test also keeps the copy below within the buffer, and the test
    // for empty must come before type[0].
    if (type.size() > 32 || type.empty() || names::lower_ascii(type[0]) != 'x')
        return Form::Element;
    std::array<char, 32> buffer {};
    for (size_t i = 0; i < type.size(); ++i)
        buffer[i] = names::lower_ascii(type[i]);
    std::string_view lowered(buffer.data(), type.size());
    for (auto const& entry : FORMS) {
        if (entry.name == lowered)
            return entry.form;
    }
    return Form::Element;
}

// Attributes that are themselves nodes of other kinds are written by a nested writer; this
// bounds how deep such nesting may go.
constexpr int NESTED_WRITER_LIMIT = 64;

// Must name the same bytes as the switch in append_escaped; a byte marked here without a case
// there would be written unescaped.
constexpr std::array<bool, 256> escaped_bytes()
{
    std::array<bool, 256> table {};
    for (unsigned char c : std::string_view("&<>\"'"))
        table[c] = true;
    return table;
}

constexpr auto ESCAPED_BYTES = escaped_bytes();

// Copies the stretches between special bytes in one go. For `a<b` it appends "a" at i = 1, then
// the replacement, sets start to 2 and leaves "b" for the last append. Quotes are replaced as
// well, so the same function serves text and attribute values.
void append_escaped(std::string& out, std::string_view text)
{
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!ESCAPED_BYTES[static_cast<unsigned char>(text[i])])
            continue;
        std::string_view replacement;
        switch (text[i]) {
        case '&': replacement = "&amp;"; break;
        case '<': replacement = "&lt;"; break;
        case '>': replacement = "&gt;"; break;
        case '"': replacement = "&quot;"; break;
        case '\'': replacement = "&apos;"; break;
        default: continue;
        }
        out.append(text.substr(start, i - start));
        out.append(replacement);
        start = i + 1;
    }
    out.append(text.substr(start));
}

// The field's text without a copy when it holds a string.
std::string_view text_of(Value const* value, std::string& storage)
{
    // A missing field and a null one both read as empty text.
    if (!value || value->is_void_or_null())
        return {};
    if (value->is_text())
        return value->text();
    // The returned view may point into storage, so the caller has to keep storage alive for as
    // long as it uses the view.
    storage = render(*value);
    return storage;
}

// A missing field gives a default Value, so callers need not tell it apart from an unset one.
Value field(ObjectData const& data, std::string_view name)
{
    auto it = data.fields.find(name);
    return it == data.fields.end() ? Value() : it->second;
}

TanvoError write_error(std::string_view what) { return TanvoError(fmt::format("XML write failed: {}", what)); }

// Names go to the output unescaped, so a blank, quote or `>` in one would change the markup around
// it. Such names end the write with an error.
Result<void> check_name(std::string_view name, std::string_view what)
{
    if (name.empty())
        return write_error(fmt::format("empty {} name", what));
    if (!is_xml_name(name))
        return write_error(fmt::format("bad {} name `{}`", what, name));
    return {};
}

// Holds the state of one write: the frames, the path and the names already checked. A nested
// writer appends to the same string but has frames and a path of its own.
class Writer {
public:
    Writer(std::string& out, int nesting) : m_out(out), m_nesting(nesting) {}

    // The first call may do no more than write a start tag and push a frame; the second writes
    // what lies below it.
    Result<void> write(Value const& node)
    {
        TRY(write_node(node));
        return write_open_frames();
    }

    Result<void> write(ObjectValue const& node)
    {
        TRY(write_object(node));
        return write_open_frames();
    }

private:
    // Each round either finishes the topmost frame or writes one of its children. A child with
    // children of its own becomes the new top, which gives document order.
    Result<void> write_open_frames()
    {
        while (!m_frames.empty()) {
            // Valid only until a child is written, as pushing its frame may move the vector. That
            // is why next is advanced before the call and frame is not used after it.
            Frame& frame = m_frames.back();
            std::span<Value const> items = frame.children.items;
            if (frame.next == items.size()) {
                // Documents and fragments have no tags of their own and end silently.
                if (frame.closes) {
                    std::string storage;
                    m_out += "</";
                    m_out += text_of(&frame.name, storage);
                    m_out += '>';
                }
                m_frames.pop_back();
                // Undoes the enter() made in open(), so the same node may appear again elsewhere
                // in the tree, just not inside itself.
                m_path.leave();
                continue;
            }
            Value const& child = items[frame.next++];
            if (child.is(ValueKind::Object)) {
                // The child lies in the array box, which the frame holds or its element does, so
                // it stays put when the frames move as the child opens one of its own.
                TRY(write_node(child));
            } else {
                // Plain values in a child list are written as escaped text, and null ones write
                // nothing.
                std::string storage;
                append_escaped(m_out, text_of(&child, storage));
            }
        }
        return {};
    }

    // The state of one open node: next is the index of the child to write next, and name matters
    // only when closes is set.
    struct Frame {
        XmlListField children;
        size_t next = 0;
        Value name;
        bool closes = false;
    };

    Result<void> open(ObjectValue const& object, XmlListField children, Value name, bool closes)
    {
        // Entered before the frame is pushed, so a refused node leaves frames and path at the same
        // height.
        if (!m_path.enter(object.identity()))
            return write_error("the tree contains itself");
        m_frames.push_back({ std::move(children), 0, std::move(name), closes });
        return {};
    }

    // The node's handle is lent: a counted one would queue every node written for the cycle
    // collector.
    Result<void> write_node(Value const& node)
    {
        return node.with_object([&](ObjectValue const& object) { return write_object(object); });
    }

    // Elements and text, most of any tree, are written under one read of the node.
    Result<void> write_object(ObjectValue const& object)
    {
        // Filled inside the read for text, attributes and elements; for the other forms it stays
        // empty and the switch below does the work.
        std::optional<Result<void>> written;
        Form form = object.with_data([&](ObjectData const& data) {
            Form form = form_of_type(data.type_name);
            if (form == Form::Text) {
                std::string storage;
                append_escaped(m_out, text_of(xml_slot_field(data, TEXT_VALUE_SLOT, "nodeValue"), storage));
                // An empty emplace marks the text as written with success.
                written.emplace();
            } else if (form == Form::Attribute) {
                written = write_attribute_fields(data);
            } else if (form == Form::Element) {
                written = write_start_tag(data);
            }
            return form;
        });
        // The start tag is out up to its attributes. Attributes and children follow after the read
        // of this node has ended, since they read other nodes.
        if (form == Form::Element && written && !written->is_error())
            return write_element_content(object);
        // Reached by text, by attributes, and by an element whose start tag failed.
        if (written)
            return std::move(*written);
        switch (form) {
        // These three were dealt with above and stand here so that the switch names all forms.
        case Form::Attribute:
        case Form::Text:
        case Form::Element: return {};
        case Form::CData: return write_cdata(object);
        case Form::Comment: return write_comment(object);
        case Form::Document: {
            ValueList parts;
            object.with_data([&](ObjectData const& data) {
                // The order of the two names puts the document type before the root element. A
                // field that holds no object is left out.
                for (auto name : { "doctype", "documentElement" }) {
                    Value part = field(data, name);
                    if (part.is(ValueKind::Object))
                        parts.push_back(std::move(part));
                }
            });
            XmlListField listed;
            listed.copied = std::move(parts);
            // Set after the parts are moved in, because items refers to the list in copied.
            listed.items = listed.copied;
            return open(object, std::move(listed), Value(), false);
        }
        case Form::DocumentType: return write_document_type(object);
        case Form::Fragment: {
            return open(object, xml_list_field(object, "children"), Value(), false);
        }
        // Written as a reference and not replaced by any text, so the name is checked but not
        // escaped.
        case Form::EntityReference: {
            std::string name = xml_node_name(object);
            TRY(check_name(name, "entity reference"));
            m_out += '&';
            m_out += name;
            m_out += ';';
            return {};
        }
        case Form::ProcessingInstruction: return write_instruction(object);
        }
        return {};
    }

    // Names of one tree are mostly a few interned texts: each is checked once per write.
    Result<void> check_name_value(Value const* value, std::string_view name, std::string_view what)
    {
        // The address of the string's box stands for its text, so a repeated name costs a short
        // search in place of a scan over its bytes. Names without a box are checked each time.
        void const* box = value && value->is(ValueKind::String) ? value->heap_box() : nullptr;
        // The null test comes first because unused places in the array are null too.
        if (box && std::ranges::find(m_checked_names, box) != m_checked_names.end())
            return {};
        // Runs before the address is stored, so a bad name is never remembered as checked.
        TRY(check_name(name, what));
        if (box) {
            m_checked_names[m_next_checked] = box;
            // The eight places are used in turn, and a ninth name overwrites the first.
            m_next_checked = (m_next_checked + 1) % m_checked_names.size();
        }
        return {};
    }

    // Writes name, equals sign and quoted value without a leading blank, which the element's loop
    // supplies. An attribute written on its own thus starts with its name.
    Result<void> write_attribute_fields(ObjectData const& data)
    {
        std::string name_storage, value_storage;
        Value const* name_value = xml_slot_field(data, ATTRIBUTE_NAME_SLOT, "nodeName");
        auto name = text_of(name_value, name_storage);
        TRY(check_name_value(name_value, name, "attribute"));
        m_out += name;
        m_out += "=\"";
        append_escaped(m_out, text_of(xml_slot_field(data, ATTRIBUTE_VALUE_SLOT, "nodeValue"), value_storage));
        m_out += '"';
        return {};
    }

    Result<void> write_attribute(ObjectValue const& object)
    {
        return object.with_data([&](ObjectData const& data) { return write_attribute_fields(data); });
    }

    Result<void> write_cdata(ObjectValue const& object)
    {
        std::string content = object.with_field("nodeValue", [](Value const* value) { return value ? render(*value) : std::string(); });
        // "]]>" would end the section early: it is split across two sections.
        m_out += "<![CDATA[";
        size_t start = 0;
        for (size_t end; (end = content.find("]]>", start)) != std::string::npos; start = end + 2) {
            // Keeps the two brackets in this section and lets the next begin with the `>`: for
            // content `a]]>b` the first section holds `a]]` and the second `>b`.
            m_out.append(content, start, end + 2 - start);
            m_out += "]]><![CDATA[";
        }
        m_out.append(content, start);
        m_out += "]]>";
        return {};
    }

    Result<void> write_comment(ObjectValue const& object)
    {
        std::string text = object.with_field("nodeValue", [](Value const* value) { return value ? render(*value) : std::string(); });
        // A comment has no way to escape its own end, so such text is refused before anything is
        // written.
        if (text.find("-->") != std::string::npos)
            return write_error("a comment holds `-->`");
        m_out += "<!--";
        m_out += text;
        m_out += "-->";
        return {};
    }

    Result<void> write_instruction(ObjectValue const& object)
    {
        std::string target = xml_node_name(object);
        std::string data = object.with_field("nodeValue", [](Value const* value) { return value ? render(*value) : std::string(); });
        TRY(check_name(target, "processing instruction"));
        // Data cannot be escaped here either, and `?>` in it would end the instruction early.
        if (data.find("?>") != std::string::npos)
            return write_error("a processing instruction's data holds `?>`");
        m_out += "<?";
        m_out += target;
        // The separating blank is written only when data follows.
        if (!data.empty()) {
            m_out += ' ';
            m_out += data;
        }
        m_out += "?>";
        return {};
    }

    Result<void> write_document_type(ObjectValue const& object)
    {
        std::string name, public_id, system_id;
        object.with_data([&](ObjectData const& data) {
            name = render(field(data, "nodeName"));
            public_id = render(field(data, "publicId"));
            system_id = render(field(data, "systemId"));
        });
        TRY(check_name(name, "document type"));
        // Identifiers are placed between double quotes without escaping, so one that holds that
        // quote cannot be written.
        if (public_id.find('"') != std::string::npos || system_id.find('"') != std::string::npos)
            return write_error("a document type identifier holds `\"`");
        m_out += "<!DOCTYPE ";
        m_out += name;
        // With a public identifier the system one is always written after it, even if empty; a
        // system identifier alone takes the other keyword.
        if (!public_id.empty())
            m_out += fmt::format(" PUBLIC \"{}\" \"{}\"", public_id, system_id);
        else if (!system_id.empty())
            m_out += fmt::format(" SYSTEM \"{}\"", system_id);
        m_out += '>';
        return {};
    }

    // The start tag up to its attributes; the lists are kept for after the read.
    Result<void> write_start_tag(ObjectData const& data)
    {
        Value const* name = xml_slot_field(data, ELEMENT_NAME_SLOT, "nodeName");
        std::string storage;
        std::string_view name_text = text_of(name, storage);
        // Comes before the `<`, so a bad name adds nothing to the output for this element.
        TRY(check_name_value(name, name_text, "element"));
        m_out += '<';
        m_out += name_text;
        Value const* namespace_uri = xml_slot_field(data, ELEMENT_NAMESPACE_SLOT, "namespaceURI");
        if (namespace_uri && namespace_uri->is_text() && !namespace_uri->text().empty()) {
            m_out += " xmlns";
            // The prefix decides which declaration is written: for "svg:rect" the colon is at 3
            // and the result is xmlns:svg, while a name without a colon gets a plain xmlns.
            if (size_t colon = name_text.find(':'); colon != std::string_view::npos) {
                m_out += ':';
                m_out += name_text.substr(0, colon);
            }
            m_out += "=\"";
            append_escaped(m_out, namespace_uri->text());
            m_out += '"';
        }
        m_attributes = xml_viewed_list(xml_slot_field(data, ELEMENT_ATTRIBUTES_SLOT, "attributes"));
        m_children = xml_viewed_list(xml_slot_field(data, ELEMENT_CHILDREN_SLOT, "children"));
        // The name is needed again only for an end tag, and an element without children gets none.
        if (!m_children.items.empty())
            m_name = name ? *name : Value();
        return {};
    }

    Result<void> write_element_content(ObjectValue const& object)
    {
        // Taken out of the members at once, because the start tags of the children fill the same
        // members while this element is still open.
        XmlListField attributes = std::move(m_attributes);
        XmlListField children = std::move(m_children);
        Value name = std::move(m_name);
        {
            for (auto const& attribute : attributes.items) {
                if (!attribute.is(ValueKind::Object))
                    continue;
                // Written before the kind of node is known, so attributes and nodes of other kinds
                // are both set off by a blank.
                m_out += ' ';
                auto written = attribute.with_object([&](ObjectValue const& attr) -> std::optional<Result<void>> {
                    return attr.with_data([&](ObjectData const& data) -> std::optional<Result<void>> {
                        // An empty answer sends the node to the nested writer below, once this
                        // read of it is over.
                        if (form_of_type(data.type_name) != Form::Attribute)
                            return std::nullopt;
                        return write_attribute_fields(data);
                    });
                });
                if (written) {
                    TRY(std::move(*written));
                    continue;
                }
                // A nested writer starts with an empty path and cannot see the nodes open in this
                // one, so a loop that runs through attribute lists is ended by this count. Nesting
                // starts at 0 and a writer at 64 opens no further one.
                if (m_nesting >= NESTED_WRITER_LIMIT)
                    return write_error("attributes hold nodes nested too deep");
                // Works off its own frames completely before returning, so the output stays in
                // order.
                Writer nested(m_out, m_nesting + 1);
                TRY(nested.write(attribute));
            }
        }
        if (children.items.empty()) {
            // An element with an empty child list is closed here and never opens a frame.
            m_out += "/>";
            return {};
        }
        m_out += '>';
        // From here the frame owns the children and the name, and its end tag is written when the
        // list is used up.
        return open(object, std::move(children), std::move(name), true);
    }

    // Borrowed from the caller and shared with nested writers, so it must outlive them all.
    std::string& m_out;
    int m_nesting;
    std::vector<Frame> m_frames;
    WalkPath m_path;
    // What write_start_tag read for write_element_content.
    XmlListField m_attributes, m_children;
    Value m_name;
    std::array<void const*, 8> m_checked_names {};
    size_t m_next_checked = 0;
};

}

// Appends to out and keeps what it already holds. A value that is no object is written as escaped
// text. After an error, out may contain the part written so far.
Result<void> render_xml_node_into(std::string& out, Value const& node)
{
    if (!node.is(ValueKind::Object)) {
        std::string storage;
        append_escaped(out, text_of(&node, storage));
        return {};
    }
    Writer writer(out, 0);
    return writer.write(node);
}

// On an error the partial text is dropped with the local string, and the caller gets just the
// error.
Result<std::string> render_xml_node(Value const& node)
{
    std::string out;
    TRY(render_xml_node_into(out, node));
    return out;
}

// No special handling is needed: the type name of the node selects the document form.
Result<std::string> render_xml_document(Value const& document) { return render_xml_node(document); }

// For callers that hold the object itself and not a Value around it; the walk is the same.
Result<std::string> render_xml_object(ObjectValue const& node)
{
    std::string out;
    Writer writer(out, 0);
    TRY(writer.write(node));
    return out;
}

}
