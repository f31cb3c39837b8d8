// XML text to a linked document: tokenizer events become node objects, built with their links
// already in place and their children gathered per open element, so that a document of n nodes
// costs O(n) and no field is read back while it grows.
#include "runtime/xml/nodes.h"
#include "runtime/xml/tokenizer.h"

#include "runtime/text/text.h"

#include <fmt/format.h>
#include <unordered_map>

namespace tanvo::runtime::xml {

namespace {

// The fields of a new node, added in their order: each lands at the end.
class NodeFields {
public:
    explicit NodeFields(size_t count) { m_fields.reserve(count); }
    void add(std::string_view name, Value value) { m_fields.emplace(std::string(name), std::move(value)); }
    ObjectValue make(std::string_view type_name) { return ObjectValue::make_with_fields(std::string(type_name), std::move(m_fields)); }

private:
    ObjectFields m_fields;
};

// Interned texts are only short blank runs (indentation); any other text would grow the table.
constexpr size_t INTERNED_TEXT_LIMIT = 64;

// Tags with more attributes than this find namespace clashes through a hash table.
constexpr size_t PAIRWISE_ATTRIBUTES = 16;

bool is_blank_run(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view> {}(text); }
};

struct PendingAttribute {
    std::string_view raw_name;
    Value const* name;  // interned
    std::string value;
    std::optional<std::string_view> namespace_uri;
    bool dropped = false;
};

class DocumentBuilder {
public:
    DocumentBuilder() : m_document_value(xml_document_skeleton()), m_document(m_document_value.object()) {}

    Result<Value> parse(std::string_view text)
    {
        XmlTokenizer tokenizer(text);
        XmlEvent event;
        XmlTokenError token_error;
        while (true) {
            if (!tokenizer.next(event, token_error)) {
                auto prefix = token_error.kind == XmlTokenError::Kind::Attribute ? "XML attr parse failed: " : "XML parse failed: ";
                return fail(TanvoError(fmt::format("{}{}", prefix, token_error.description)));
            }
            if (event.kind == XmlEventKind::End)
                break;
            if (auto step = take(event); step.is_error())
                return fail(step.release_error());
        }
        // Elements still open at the end are kept as read.
        while (!m_open.empty())
            close();
        if (m_root.is_void())
            return fail(TanvoError("XML parse failed: document has no root element"));
        ValueList children;
        children.push_back(m_root);
        m_document.insert_field("children", Value::array(std::move(children)));
        m_document.insert_field("documentElement", m_root);
        dismantle_replaced_roots();
        return m_document_value;
    }

private:
    // An open element is held by this entry alone and goes to the place kept for it among its
    // parent's children when it closes. Links to it are new counts: no count of a node drops
    // while the tree grows, so none of them waits for the cycle collector afterwards.
    struct Open {
        ObjectValue element;
        ValueList children;
        size_t place = 0;  // in the parent's children; unused at the top
        bool pushed_scope = false;
    };

    static constexpr size_t AT_END = SIZE_MAX;

    static Value link_to(ObjectValue const& node) { return Value::object(ObjectValue(node)); }

    Result<void> take(XmlEvent const& event)
    {
        switch (event.kind) {
        case XmlEventKind::StartTag:
        case XmlEventKind::EmptyTag: return start(event);
        case XmlEventKind::EndTag:
            close();
            return {};
        case XmlEventKind::Text: {
            if (!is_valid_utf8(event.text))
                return TanvoError("XML text decode failed: invalid UTF-8");
            if (event.text.empty() || m_open.empty())
                return {};
            append(make_text(event.text));
            return {};
        }
        case XmlEventKind::CData:
            if (!is_valid_utf8(event.text))
                return TanvoError("XML CDATA decode failed: invalid UTF-8");
            if (!m_open.empty())
                append(make_leaf("xml_cdataSection", m_cdata_type, Value::string(event.text), m_cdata_name));
            return {};
        case XmlEventKind::Comment:
            if (!is_valid_utf8(event.text))
                return TanvoError("XML comment decode failed: invalid UTF-8");
            if (!m_open.empty())
                append(make_leaf("xml_comment", m_comment_type, Value::string(event.text), m_comment_name));
            return {};
        case XmlEventKind::ProcessingInstruction:
            if (!m_open.empty()) {
                std::string data = utf8_lossy(event.text);
                append(make_leaf("xml_processingInstruction", m_instruction_type,
                    Value::string(trim_white_space(data)), Value::string(utf8_lossy(event.name))));
            }
            return {};
        case XmlEventKind::Declaration:
        case XmlEventKind::Doctype:
        case XmlEventKind::End: return {};
        }
        return {};
    }

    Value parent_value() const { return m_open.empty() ? m_document_value : link_to(m_open.back().element); }

    void append(Value node) { m_open.back().children.push_back(std::move(node)); }

    Value make_text(std::string_view raw)
    {
        Value text;
        if (raw.size() <= INTERNED_TEXT_LIMIT && is_blank_run(raw)) {
            text = interned(m_texts, raw, [&] { return Value::string(raw); });
        } else if (raw.find('&') != std::string_view::npos) {
            text = Value::string(tanvo::text::decode_entities(raw));
        } else {
            text = Value::string(raw);
        }
        return make_leaf("xml_text", m_text_type, std::move(text), m_text_name);
    }

    Value make_leaf(std::string_view type_name, Value const& node_type, Value value, Value const& name)
    {
        NodeFields fields(6);
        fields.add(OWNER_DOCUMENT_FIELD, m_document_value);
        fields.add(PARENT_FIELD, parent_value());
        fields.add("children", m_empty_array);
        fields.add("nodeName", name);
        fields.add("nodeType", node_type);
        fields.add("nodeValue", std::move(value));
        return Value::object(fields.make(type_name));
    }

    // Keys of the view tables point into the input, which outlives the parse.
    template<typename Table, typename Make>
    Value const& interned(Table& table, std::string_view key, Make&& make)
    {
        auto it = table.find(key);
        if (it == table.end())
            it = table.emplace(typename Table::key_type(key), make()).first;
        return it->second;
    }

    Value const& name_value(std::string_view raw)
    {
        return interned(m_names, raw, [&] { return Value::string(utf8_lossy(raw)); });
    }

    Value namespace_value(std::optional<std::string_view> uri)
    {
        if (!uri)
            return Value::null();
        return interned(m_uris, *uri, [&] { return Value::string(*uri); });
    }

    NamespaceScope const* current_scope() const { return m_scopes.empty() ? nullptr : &m_scopes.back(); }

    Result<void> start(XmlEvent const& event)
    {
        bool opens = event.kind == XmlEventKind::StartTag;
        std::vector<XmlRawAttribute> const& raw_attributes = *event.attributes;
        m_attributes.clear();
        bool declares = false;
        NamespaceScope own_scope;
        for (auto const& raw : raw_attributes) {
            std::string value;
            std::string error;
            if (!normalize_xml_attribute_value(raw.raw_value, value, error))
                return TanvoError(fmt::format("XML attr decode failed: {}", error));
            std::string_view name = raw.name;
            if (name == "xmlns" || name.starts_with("xmlns:")) {
                if (!declares) {
                    declares = true;
                    if (auto const* scope = current_scope())
                        own_scope = *scope;
                }
                bind_namespace(own_scope, name == "xmlns" ? std::string_view() : name.substr(6), value);
                continue;
            }
            m_attributes.push_back({ raw.name, &name_value(raw.name), std::move(value), std::nullopt });
        }
        NamespaceScope const* scope = declares ? &own_scope : current_scope();

        Value const& name = name_value(event.name);
        ObjectValue element = make_element(name, namespace_value(xml_namespace_for_name(name.text(), scope)));
        if (!m_attributes.empty())
            attach_attributes(element, scope);

        if (!opens) {
            place(Value::object(std::move(element)), AT_END);
            return {};
        }
        size_t at = 0;
        if (!m_open.empty()) {
            at = m_open.back().children.size();
            append(Value());
        }
        bool pushed = false;
        if (declares) {
            m_scopes.push_back(std::move(own_scope));
            pushed = true;
        }
        m_open.push_back({ std::move(element), {}, at, pushed });
        return {};
    }

    // A finished element to its parent, or as the root: a later top-level element replaces it.
    void place(Value element, size_t at)
    {
        if (!m_open.empty()) {
            auto& children = m_open.back().children;
            if (at != AT_END)
                children[at] = std::move(element);
            else
                children.push_back(std::move(element));
            return;
        }
        if (!m_root.is_void())
            m_replaced_roots.push_back(std::move(m_root));
        m_root = std::move(element);
    }

    ObjectValue make_element(Value const& name, Value namespace_uri)
    {
        NodeFields fields(8);
        fields.add(OWNER_DOCUMENT_FIELD, m_document_value);
        fields.add(PARENT_FIELD, parent_value());
        fields.add("attributes", m_empty_array);
        fields.add("children", m_empty_array);
        fields.add("namespaceURI", std::move(namespace_uri));
        fields.add("nodeName", name);
        fields.add("nodeType", m_element_type);
        fields.add("nodeValue", Value::null());
        return fields.make("xml_element");
    }

    // Setting an attribute drops an earlier one of the same local name in the same non-empty
    // namespace (names themselves are unique in a tag, the tokenizer saw to that).
    void attach_attributes(ObjectValue const& element, NamespaceScope const* scope)
    {
        for (auto& attribute : m_attributes)
            attribute.namespace_uri = xml_namespace_for_name(attribute.name->text(), scope);
        auto local = [](PendingAttribute const& attribute) { return xml_local_name(attribute.name->text()); };
        auto clash_key = [&](PendingAttribute const& attribute) {
            return fmt::format("{}\n{}", local(attribute), *attribute.namespace_uri);
        };
        if (m_attributes.size() <= PAIRWISE_ATTRIBUTES) {
            for (size_t i = 1; i < m_attributes.size(); ++i) {
                auto const& later = m_attributes[i];
                if (!later.namespace_uri || later.namespace_uri->empty())
                    continue;
                for (size_t j = 0; j < i; ++j) {
                    auto& earlier = m_attributes[j];
                    if (!earlier.dropped && earlier.namespace_uri == later.namespace_uri && local(earlier) == local(later))
                        earlier.dropped = true;
                }
            }
        } else {
            std::unordered_map<std::string, size_t> seen;
            for (size_t i = 0; i < m_attributes.size(); ++i) {
                auto const& attribute = m_attributes[i];
                if (!attribute.namespace_uri || attribute.namespace_uri->empty())
                    continue;
                auto [it, inserted] = seen.try_emplace(clash_key(attribute), i);
                if (!inserted) {
                    m_attributes[it->second].dropped = true;
                    it->second = i;
                }
            }
        }
        ValueList nodes;
        nodes.reserve(m_attributes.size());
        for (auto& attribute : m_attributes) {
            if (attribute.dropped)
                continue;
            NodeFields fields(6);
            fields.add(OWNER_DOCUMENT_FIELD, m_document_value);
            fields.add(OWNER_ELEMENT_FIELD, link_to(element));
            fields.add("namespaceURI", namespace_value(attribute.namespace_uri));
            fields.add("nodeName", *attribute.name);
            fields.add("nodeType", m_attr_type);
            fields.add("nodeValue", Value::string(std::move(attribute.value)));
            nodes.push_back(Value::object(fields.make("xml_attr")));
        }
        element.insert_field("attributes", Value::array(std::move(nodes)));
    }

    void close()
    {
        Open open = std::move(m_open.back());
        m_open.pop_back();
        if (open.pushed_scope)
            m_scopes.pop_back();
        if (!open.children.empty())
            open.element.insert_field("children", Value::array(std::move(open.children)));
        place(Value::object(std::move(open.element)), open.place);
    }

    Result<Value> fail(TanvoError error)
    {
        // Nothing outside has seen these nodes: their links are cut here so that they go at once.
        while (!m_open.empty())
            close();
        if (!m_root.is_void())
            m_replaced_roots.push_back(std::move(m_root));
        m_replaced_roots.push_back(m_document_value);
        dismantle_replaced_roots();
        return error;
    }

    // A root that a later top-level element replaced is held by nothing but its own subtree.
    void dismantle_replaced_roots()
    {
        ValueList pending = std::move(m_replaced_roots);
        while (!pending.empty()) {
            Value node = std::move(pending.back());
            pending.pop_back();
            if (!node.is(ValueKind::Object))
                continue;
            ObjectValue object = node.object();
            // Only the parser's own nodes: the document itself is cut loose from its children.
            for (auto field : { "children", "attributes" }) {
                if (auto items = object.remove_field(field); items && items->is(ValueKind::Array)) {
                    for (auto const& item : items->array_items())
                        pending.push_back(item);
                }
            }
            if (object.same_object(m_document))
                continue;
            object.clear_fields();
        }
    }

    Value m_document_value;
    ObjectValue m_document;
    std::vector<Open> m_open;
    std::vector<NamespaceScope> m_scopes;
    std::vector<PendingAttribute> m_attributes;
    Value m_root;
    ValueList m_replaced_roots;

    std::unordered_map<std::string_view, Value> m_names;
    std::unordered_map<std::string, Value, TextHash, std::equal_to<>> m_uris;
    std::unordered_map<std::string_view, Value> m_texts;
    Value m_empty_array = Value::array();
    Value m_element_type = Value::string("ELEMENT_NODE");
    Value m_attr_type = Value::string("ATTRIBUTE_NODE");
    Value m_text_type = Value::string("TEXT_NODE");
    Value m_cdata_type = Value::string("CDATA_SECTION_NODE");
    Value m_comment_type = Value::string("COMMENT_NODE");
    Value m_instruction_type = Value::string("PROCESSING_INSTRUCTION_NODE");
    Value m_text_name = Value::string("#text");
    Value m_cdata_name = Value::string("xml_cdataSection");
    Value m_comment_name = Value::string("xml_comment");
};

}

Result<Value> parse_xml_document(std::string_view text)
{
    DocumentBuilder builder;
    return builder.parse(text);
}

}
