// XML text to a linked document: tokenizer events become node objects, built with their links
// already in place and their children gathered per open element, so that a document of n nodes
// costs O(n) and no field is read back while it grows.
#include "runtime/xml/nodes.h"
#include "runtime/xml/tokenizer.h"

#include "cycles_bulk.h"

#include "runtime/text/text.h"

#include <fmt/format.h>
#include <array>
#include <unordered_map>

namespace tanvo::runtime::xml {

namespace {

// The fields every node of one kind starts with, sorted once: a node is made in one allocation
// with a copy of their values, shares their names, and has its own values in its slots, with no
// search and no insertion.
class NodeShape {
public:
    static constexpr size_t MOST_FIELDS = 8;
    // A node's own values by slot; a void one keeps the shape's.
    using Slots = std::array<Value, MOST_FIELDS>;

    NodeShape(std::string_view type_name, std::initializer_list<std::pair<std::string_view, Value>> fields)
        : m_type_name(type_name)
    {
        for (auto const& [name, value] : fields)
            m_fields.emplace(std::string(name), value);
        m_fields.share_names();
    }
    size_t slot(std::string_view name) const { return size_t(std::distance(m_fields.begin(), m_fields.find(name))); }
    // A shape's few fields never grow into a tree, so each slot keeps its place.
    static Value& at(ObjectFields& fields, size_t slot) { return fields.at_slot(slot); }
    ObjectValue make(Slots& slots, size_t& made, cycles::BulkGroup& group) const
    {
        ++made;
        return group.make_shaped(m_type_name, m_fields, slots);
    }

private:
    std::string m_type_name;
    ObjectFields m_fields;
};

bool is_utf8(bool known_valid, std::string_view text) { return known_valid || is_valid_utf8(text); }

// Interned texts are only short blank runs (indentation); any other text would grow the table.
constexpr size_t INTERNED_TEXT_LIMIT = 64;

// Short texts and attribute values repeat in most documents (flags, kinds, units, labels): each
// distinct one up to this length is made once, and the table stops growing at its bound.
constexpr size_t SHARED_TEXT_LENGTH = 32, SHARED_TEXTS = 256;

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
    DocumentBuilder() : m_document_value(xml_document_skeleton())
    {
        m_document_identity = m_document_value.with_object([](ObjectValue const& document) { return document.identity(); });
        m_group.add(m_document_value);
    }

    // The document, or its element holding the only count the builder had on the document: a
    // count that dropped would queue the document, and the collection after would scan the tree.
    Result<Value> parse(std::string_view text, bool answer_root)
    {
        m_valid_utf8 = xml_valid_utf8(text);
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
        Value root = m_root;
        ValueList children;
        children.push_back(m_root);
        Value document_children = Value::array(std::move(children));
        m_group.add(document_children);
        m_document_value.with_object([&](ObjectValue const& document) {
            document.insert_field("children", std::move(document_children));
            document.insert_field("documentElement", std::move(m_root));
        });
        // A replaced root's nodes are cut loose, so the tree no longer holds all it made.
        if (!m_replaced_roots.empty())
            m_group.abandon();
        dismantle_replaced_roots();
        cycles::note_made(m_made);
        Value document = answer_root ? std::move(m_document_value) : m_document_value;
        root.with_object([&](ObjectValue const& element) {
            element.with_field_mut(OWNER_DOCUMENT_FIELD, [&](Value* slot) { *slot = std::move(document); });
        });
        m_group.seal();
        return answer_root ? std::move(root) : std::move(m_document_value);
    }

private:
    // An open element is held by this entry alone and goes to the place kept for it among its
    // parent's children when it closes. Links to it are new counts: no count of a node drops
    // while the tree grows, so none of them waits for the cycle collector afterwards.
    // The children of every open element lie on one stack, each element's above its parent's,
    // so each list is made once at its full size when its element closes.
    struct Open {
        ObjectValue element;
        size_t first_child = 0;  // on the child stack
        size_t place = 0;        // of the element on the child stack; unused at the top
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
            if (!is_utf8(m_valid_utf8, event.text))
                return TanvoError("XML text decode failed: invalid UTF-8");
            if (event.text.empty() || m_open.empty())
                return {};
            append(make_text(event.text));
            return {};
        }
        case XmlEventKind::CData:
            if (!is_utf8(m_valid_utf8, event.text))
                return TanvoError("XML CDATA decode failed: invalid UTF-8");
            if (!m_open.empty())
                append(make_leaf(m_cdata_shape, Value::string(event.text)));
            return {};
        case XmlEventKind::Comment:
            if (!is_utf8(m_valid_utf8, event.text))
                return TanvoError("XML comment decode failed: invalid UTF-8");
            if (!m_open.empty())
                append(make_leaf(m_comment_shape, Value::string(event.text)));
            return {};
        case XmlEventKind::ProcessingInstruction:
            if (!m_open.empty()) {
                std::string data = utf8_lossy(event.text);
                append(make_leaf(m_instruction_shape, Value::string(trim_white_space(data)), Value::string(utf8_lossy(event.name))));
            }
            return {};
        case XmlEventKind::Declaration:
        case XmlEventKind::Doctype:
        case XmlEventKind::End: return {};
        }
        return {};
    }

    Value parent_value() const { return m_open.empty() ? m_document_value : link_to(m_open.back().element); }

    void append(Value node) { m_children.push_back(std::move(node)); }

    Value make_text(std::string_view raw)
    {
        Value text;
        if (raw.size() <= INTERNED_TEXT_LIMIT && is_blank_run(raw)) {
            text = interned(m_texts, m_recent_texts, raw, [&] { return Value::string(raw); });
        } else if (raw.find('&') != std::string_view::npos) {
            text = shared_text(tanvo::text::decode_entities(raw));
        } else {
            text = shared_text(raw);
        }
        return make_leaf(m_text_shape, std::move(text));
    }

    // Leaves are made under an open element only.
    Value make_leaf(NodeShape const& shape, Value value, Value name = Value())
    {
        NodeShape::Slots slots;
        slots[LEAF_NAME] = std::move(name);
        slots[LEAF_DOCUMENT] = m_document_value;
        slots[LEAF_PARENT] = link_to(m_open.back().element);
        slots[LEAF_VALUE] = std::move(value);
        return Value::object(shape.make(slots, m_made, m_group));
    }

    // The key views the value's own text, which nothing changes while the parse runs.
    Value shared_text(std::string_view text)
    {
        return text.size() > SHARED_TEXT_LENGTH ? Value::string(text) : shared_short_text(text);
    }
    Value shared_text(std::string&& text)
    {
        // Copied, not moved: moving the caller's temporary here makes GCC 12 warn of a copy past
        // the end of its small buffer on a branch that cannot run with one.
        return shared_text(std::string_view(text));
    }
    Value shared_short_text(std::string_view text)
    {
        RecentKeys::Entry& entry = m_recent_shared_texts.slot(text);
        if (entry.value && entry.key == text)
            return *entry.value;
        if (auto it = m_shared_texts.find(text); it != m_shared_texts.end()) {
            entry = { it->first, &it->second };
            return it->second;
        }
        Value made = Value::string(text);
        if (m_shared_texts.size() < SHARED_TEXTS) {
            auto it = m_shared_texts.emplace(std::string_view(made.text()), made).first;
            entry = { it->first, &it->second };
        }
        return made;
    }

    // A document says its few names over and over, so a small cache in front of a table spares
    // hashing the name at every tag. Its entries view the table's own keys, which stay put.
    struct RecentKeys {
        struct Entry {
            std::string_view key;
            Value const* value = nullptr;
        };
        std::array<Entry, 32> entries;

        Entry& slot(std::string_view key)
        {
            size_t mix = key.size() * 7;
            if (!key.empty())
                mix += static_cast<unsigned char>(key.front()) * 3 + static_cast<unsigned char>(key.back());
            return entries[mix % entries.size()];
        }
    };

    // Keys of the view tables point into the input, which outlives the parse.
    template<typename Table, typename Make>
    Value const& interned(Table& table, RecentKeys& recent, std::string_view key, Make&& make)
    {
        RecentKeys::Entry& entry = recent.slot(key);
        if (entry.value && entry.key == key)
            return *entry.value;
        auto it = table.find(key);
        if (it == table.end())
            it = table.emplace(typename Table::key_type(key), make()).first;
        entry = { std::string_view(it->first), &it->second };
        return it->second;
    }

    Value const& name_value(std::string_view raw)
    {
        return interned(m_names, m_recent_names, raw, [&] { return m_valid_utf8 ? Value::string(raw) : Value::string(utf8_lossy(raw)); });
    }

    Value namespace_value(std::optional<std::string_view> uri)
    {
        if (!uri)
            return Value::null();
        return interned(m_uris, m_recent_uris, *uri, [&] { return Value::string(*uri); });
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
        ObjectValue element = make_element(name, namespace_value(xml_namespace_for_name(name.text(), scope)), opens, !m_attributes.empty());
        if (!m_attributes.empty())
            attach_attributes(element, scope);

        if (!opens) {
            place(Value::object(std::move(element)), AT_END);
            return {};
        }
        size_t at = 0;
        if (!m_open.empty()) {
            at = m_children.size();
            append(Value());
        }
        bool pushed = false;
        if (declares) {
            m_scopes.push_back(std::move(own_scope));
            pushed = true;
        }
        m_open.push_back({ std::move(element), m_children.size(), at, pushed });
        return {};
    }

    // A finished element to its parent, or as the root: a later top-level element replaces it.
    void place(Value element, size_t at)
    {
        if (!m_open.empty()) {
            if (at != AT_END)
                m_children[at] = std::move(element);
            else
                m_children.push_back(std::move(element));
            return;
        }
        if (!m_root.is_void())
            m_replaced_roots.push_back(std::move(m_root));
        m_root = std::move(element);
    }

    // A top-level element gets its document link when the parse ends, from the builder's own
    // count if it is the root. Lists that the parse fills later start empty of any value, so
    // filling them drops no count of the shared empty array.
    ObjectValue make_element(Value const& name, Value namespace_uri, bool opens, bool has_attributes)
    {
        NodeShape::Slots slots;
        if (!opens)
            slots[ELEMENT_CHILDREN] = m_empty_array;
        if (!has_attributes)
            slots[ELEMENT_ATTRIBUTES] = m_empty_array;
        if (!m_open.empty()) {
            slots[ELEMENT_DOCUMENT] = m_document_value;
            slots[ELEMENT_PARENT] = link_to(m_open.back().element);
        } else {
            slots[ELEMENT_PARENT] = m_document_value;
        }
        slots[ELEMENT_NAMESPACE] = std::move(namespace_uri);
        slots[ELEMENT_NAME] = name;
        return m_element_shape.make(slots, m_made, m_group);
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
            NodeShape::Slots slots;
            slots[ATTR_DOCUMENT] = m_document_value;
            slots[ATTR_ELEMENT] = link_to(element);
            slots[ATTR_NAMESPACE] = namespace_value(attribute.namespace_uri);
            slots[ATTR_NAME] = *attribute.name;
            slots[ATTR_VALUE] = shared_text(std::move(attribute.value));
            nodes.push_back(Value::object(m_attr_shape.make(slots, m_made, m_group)));
        }
        Value list = Value::array(std::move(nodes));
        m_group.add(list);
        ++m_made;
        element.with_data_mut([&](ObjectData& data) { NodeShape::at(data.fields, ELEMENT_ATTRIBUTES) = std::move(list); });
    }

    void close()
    {
        Open open = std::move(m_open.back());
        m_open.pop_back();
        if (open.pushed_scope)
            m_scopes.pop_back();
        Value list = m_empty_array;
        if (m_children.size() > open.first_child) {
            auto first = m_children.begin() + ptrdiff_t(open.first_child);
            list = Value::array(ValueList(std::make_move_iterator(first), std::make_move_iterator(m_children.end())));
            m_group.add(list);
            ++m_made;
            m_children.erase(first, m_children.end());
        }
        open.element.with_data_mut([&](ObjectData& data) { NodeShape::at(data.fields, ELEMENT_CHILDREN) = std::move(list); });
        place(Value::object(std::move(open.element)), open.place);
    }

    Result<Value> fail(TanvoError error)
    {
        // Nothing outside has seen these nodes: their links are cut here so that they go at once.
        m_group.abandon();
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
            if (object.identity() == m_document_identity)
                continue;
            object.clear_fields();
        }
    }

    Value m_document_value;
    void const* m_document_identity = nullptr;
    bool m_valid_utf8 = false;
    size_t m_made = 0;  // nodes and lists, for the cycle collector
    // The document and all it is made of: one node for the collector until a script edits it.
    cycles::BulkGroup m_group;
    std::vector<Open> m_open;
    ValueList m_children;
    std::vector<NamespaceScope> m_scopes;
    std::vector<PendingAttribute> m_attributes;
    Value m_root;
    ValueList m_replaced_roots;

    std::unordered_map<std::string_view, Value> m_names;
    std::unordered_map<std::string, Value, TextHash, std::equal_to<>> m_uris;
    std::unordered_map<std::string_view, Value> m_texts;
    std::unordered_map<std::string_view, Value> m_shared_texts;
    RecentKeys m_recent_names;
    RecentKeys m_recent_uris;
    RecentKeys m_recent_texts;
    RecentKeys m_recent_shared_texts;
    Value m_empty_array = Value::array();
    NodeShape m_element_shape { "xml_element",
        { { OWNER_DOCUMENT_FIELD, Value() }, { PARENT_FIELD, Value() }, { "attributes", Value() },
            { "children", Value() }, { "namespaceURI", Value() }, { "nodeName", Value() },
            { "nodeType", Value::string("ELEMENT_NODE") }, { "nodeValue", Value::null() } } };
    NodeShape m_attr_shape { "xml_attr",
        { { OWNER_DOCUMENT_FIELD, Value() }, { OWNER_ELEMENT_FIELD, Value() }, { "namespaceURI", Value() },
            { "nodeName", Value() }, { "nodeType", Value::string("ATTRIBUTE_NODE") }, { "nodeValue", Value() } } };
    NodeShape m_text_shape = leaf_shape("xml_text", "TEXT_NODE", "#text");
    NodeShape m_cdata_shape = leaf_shape("xml_cdataSection", "CDATA_SECTION_NODE", "xml_cdataSection");
    NodeShape m_comment_shape = leaf_shape("xml_comment", "COMMENT_NODE", "xml_comment");
    NodeShape m_instruction_shape = leaf_shape("xml_processingInstruction", "PROCESSING_INSTRUCTION_NODE", "");

    NodeShape leaf_shape(std::string_view type_name, std::string_view node_type, std::string_view name) const
    {
        return NodeShape(type_name,
            { { OWNER_DOCUMENT_FIELD, Value() }, { PARENT_FIELD, Value() }, { "children", m_empty_array },
                { "nodeName", Value::string(name) }, { "nodeType", Value::string(node_type) }, { "nodeValue", Value() } });
    }

    // Slots of the shapes' fields, which sort the same for every node of a kind.
    size_t const ELEMENT_DOCUMENT = m_element_shape.slot(OWNER_DOCUMENT_FIELD), ELEMENT_PARENT = m_element_shape.slot(PARENT_FIELD),
                 ELEMENT_ATTRIBUTES = m_element_shape.slot("attributes"), ELEMENT_CHILDREN = m_element_shape.slot("children"),
                 ELEMENT_NAMESPACE = m_element_shape.slot("namespaceURI"), ELEMENT_NAME = m_element_shape.slot("nodeName");
    size_t const ATTR_DOCUMENT = m_attr_shape.slot(OWNER_DOCUMENT_FIELD), ATTR_ELEMENT = m_attr_shape.slot(OWNER_ELEMENT_FIELD),
                 ATTR_NAMESPACE = m_attr_shape.slot("namespaceURI"), ATTR_NAME = m_attr_shape.slot("nodeName"),
                 ATTR_VALUE = m_attr_shape.slot("nodeValue");
    size_t const LEAF_DOCUMENT = m_text_shape.slot(OWNER_DOCUMENT_FIELD), LEAF_PARENT = m_text_shape.slot(PARENT_FIELD),
                 LEAF_NAME = m_text_shape.slot("nodeName"), LEAF_VALUE = m_text_shape.slot("nodeValue");
};

}

Result<Value> parse_xml_document(std::string_view text)
{
    DocumentBuilder builder;
    return builder.parse(text, false);
}

Result<Value> parse_xml_root(std::string_view text)
{
    DocumentBuilder builder;
    return builder.parse(text, true);
}

}
