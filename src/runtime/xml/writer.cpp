// The XML writer: compact text from node objects, without recursion over children.
#include "runtime/xml/nodes.h"
#include "runtime/xml/tokenizer.h"
#include "runtime/xml/walk_path.h"

#include "runtime/names.h"

#include <array>
#include <fmt/format.h>

namespace tanvo::runtime::xml {

namespace {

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

Form form_of(ObjectValue const& object)
{
    return object.with_type_name([](std::string_view type) {
        // The parser's own spellings first: most nodes are one of these.
        if (type == "xml_element")
            return Form::Element;
        if (type == "xml_text")
            return Form::Text;
        if (type == "xml_attr")
            return Form::Attribute;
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
    });
}

// Attributes that are themselves nodes of other kinds are written by a nested writer; this
// bounds how deep such nesting may go.
constexpr int NESTED_WRITER_LIMIT = 64;

void append_escaped(std::string& out, std::string_view text)
{
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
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
    if (!value || value->is_void_or_null())
        return {};
    if (value->is_text())
        return value->text();
    storage = render(*value);
    return storage;
}

Value field(ObjectData const& data, std::string_view name)
{
    auto it = data.fields.find(name);
    return it == data.fields.end() ? Value() : it->second;
}

TanvoError write_error(std::string_view what) { return TanvoError(fmt::format("XML write failed: {}", what)); }

Result<void> check_name(std::string_view name, std::string_view what)
{
    if (name.empty())
        return write_error(fmt::format("empty {} name", what));
    if (!is_xml_name(name))
        return write_error(fmt::format("bad {} name `{}`", what, name));
    return {};
}

// The list as an array value, shared rather than copied when it is one already.
Value list_of(Value const& value)
{
    if (value.is(ValueKind::Array))
        return value;
    if (auto items = xml_list_value(value))
        return Value::array(std::move(*items));
    return Value::array();
}

class Writer {
public:
    Writer(std::string& out, int nesting) : m_out(out), m_nesting(nesting) {}

    Result<void> write(Value const& node)
    {
        TRY(write_node(node));
        while (!m_frames.empty()) {
            Frame& frame = m_frames.back();
            ValueList const& items = frame.children.array_items();
            if (frame.next == items.size()) {
                if (frame.closes) {
                    std::string storage;
                    m_out += "</";
                    m_out += text_of(&frame.name, storage);
                    m_out += '>';
                }
                m_frames.pop_back();
                m_path.leave();
                continue;
            }
            Value const& child = items[frame.next++];
            if (child.is(ValueKind::Object)) {
                // The child lies in the array box, which the frame's value holds, so it stays
                // put when the frames move as the child opens one of its own.
                TRY(write_node(child));
            } else {
                std::string storage;
                append_escaped(m_out, text_of(&child, storage));
            }
        }
        return {};
    }

private:
    struct Frame {
        Value children;  // an array
        size_t next = 0;
        Value name;
        bool closes = false;
    };

    Result<void> open(ObjectValue const& object, Value children, Value name, bool closes)
    {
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

    Result<void> write_object(ObjectValue const& object)
    {
        switch (form_of(object)) {
        case Form::Attribute: return write_attribute(object);
        case Form::Text: {
            object.with_field("nodeValue", [&](Value const* value) {
                std::string storage;
                append_escaped(m_out, text_of(value, storage));
            });
            return {};
        }
        case Form::CData: return write_cdata(object);
        case Form::Comment: return write_comment(object);
        case Form::Document: {
            ValueList parts;
            object.with_data([&](ObjectData const& data) {
                for (auto name : { "doctype", "documentElement" }) {
                    Value part = field(data, name);
                    if (part.is(ValueKind::Object))
                        parts.push_back(std::move(part));
                }
            });
            return open(object, Value::array(std::move(parts)), Value(), false);
        }
        case Form::DocumentType: return write_document_type(object);
        case Form::Fragment: {
            Value children = object.get_field("children").value_or(Value());
            return open(object, list_of(children), Value(), false);
        }
        case Form::EntityReference: {
            std::string name = xml_node_name(object);
            TRY(check_name(name, "entity reference"));
            m_out += '&';
            m_out += name;
            m_out += ';';
            return {};
        }
        case Form::ProcessingInstruction: return write_instruction(object);
        case Form::Element: return write_element(object);
        }
        return {};
    }

    Result<void> write_attribute(ObjectValue const& object)
    {
        return object.with_data([&](ObjectData const& data) -> Result<void> {
            std::string name_storage, value_storage;
            auto name_it = data.fields.find("nodeName");
            auto value_it = data.fields.find("nodeValue");
            auto name = text_of(name_it == data.fields.end() ? nullptr : &name_it->second, name_storage);
            TRY(check_name(name, "attribute"));
            m_out += name;
            m_out += "=\"";
            append_escaped(m_out, text_of(value_it == data.fields.end() ? nullptr : &value_it->second, value_storage));
            m_out += '"';
            return {};
        });
    }

    Result<void> write_cdata(ObjectValue const& object)
    {
        std::string content = object.with_field("nodeValue", [](Value const* value) { return value ? render(*value) : std::string(); });
        // "]]>" would end the section early: it is split across two sections.
        m_out += "<![CDATA[";
        size_t start = 0;
        for (size_t end; (end = content.find("]]>", start)) != std::string::npos; start = end + 2) {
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
        if (data.find("?>") != std::string::npos)
            return write_error("a processing instruction's data holds `?>`");
        m_out += "<?";
        m_out += target;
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
        if (public_id.find('"') != std::string::npos || system_id.find('"') != std::string::npos)
            return write_error("a document type identifier holds `\"`");
        m_out += "<!DOCTYPE ";
        m_out += name;
        if (!public_id.empty())
            m_out += fmt::format(" PUBLIC \"{}\" \"{}\"", public_id, system_id);
        else if (!system_id.empty())
            m_out += fmt::format(" SYSTEM \"{}\"", system_id);
        m_out += '>';
        return {};
    }

    Result<void> write_element(ObjectValue const& object)
    {
        Value name, namespace_uri, attributes, children;
        object.with_data([&](ObjectData const& data) {
            name = field(data, "nodeName");
            namespace_uri = field(data, "namespaceURI");
            attributes = field(data, "attributes");
            children = field(data, "children");
        });
        std::string storage;
        std::string_view name_text = text_of(&name, storage);
        TRY(check_name(name_text, "element"));
        m_out += '<';
        m_out += name_text;
        if (namespace_uri.is_text() && !namespace_uri.text().empty()) {
            m_out += " xmlns";
            if (size_t colon = name_text.find(':'); colon != std::string_view::npos) {
                m_out += ':';
                m_out += name_text.substr(0, colon);
            }
            m_out += "=\"";
            append_escaped(m_out, namespace_uri.text());
            m_out += '"';
        }
        if (!attributes.is_void_or_null()) {
            Value list = list_of(attributes);
            for (auto const& attribute : list.array_items()) {
                if (!attribute.is(ValueKind::Object))
                    continue;
                m_out += ' ';
                auto written = attribute.with_object([&](ObjectValue const& attr) -> std::optional<Result<void>> {
                    if (form_of(attr) != Form::Attribute)
                        return std::nullopt;
                    return write_attribute(attr);
                });
                if (written) {
                    TRY(std::move(*written));
                    continue;
                }
                if (m_nesting >= NESTED_WRITER_LIMIT)
                    return write_error("attributes hold nodes nested too deep");
                Writer nested(m_out, m_nesting + 1);
                TRY(nested.write(attribute));
            }
        }
        Value child_list = list_of(children);
        if (child_list.array_size() == 0) {
            m_out += "/>";
            return {};
        }
        m_out += '>';
        return open(object, std::move(child_list), std::move(name), true);
    }

    std::string& m_out;
    int m_nesting;
    std::vector<Frame> m_frames;
    WalkPath m_path;
};

}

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

Result<std::string> render_xml_node(Value const& node)
{
    std::string out;
    TRY(render_xml_node_into(out, node));
    return out;
}

Result<std::string> render_xml_document(Value const& document) { return render_xml_node(document); }

}
