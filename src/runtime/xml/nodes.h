// XML documents as trees of ordinary objects: the node constructors, names and namespaces, the
// tree edits that keep the link fields consistent, the writer and the parser.
//
// Links are strong fields in both directions (children and parent, attributes and owner
// element, every node and its document), so any node held keeps its whole document: a script
// often holds only the root that xml(text) returns. Such trees are cycles, which the object
// cycle collector reclaims once nothing outside holds them.
#pragma once

#include "error.h"
#include "value.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::runtime::xml {

// Hidden link fields. Their names stay within the short-string buffer, so copying a node's field
// list copies no name onto the heap; they sort before every visible field.
inline constexpr std::string_view PARENT_FIELD = "__tanvo_parent";
inline constexpr std::string_view OWNER_DOCUMENT_FIELD = "__tanvo_doc";
inline constexpr std::string_view OWNER_ELEMENT_FIELD = "__tanvo_element";
inline constexpr std::string_view MAP_OWNER_FIELD = "__tanvo_owner";

// ==== Kinds ====

bool is_document_type_name(std::string_view normalised);  // "xmldocument" or "xml_document"
bool is_document(ObjectValue const&);
bool is_element(ObjectValue const&);
bool is_text_node(ObjectValue const&);

// ==== Constructors ====

Value xml_document_skeleton();
Value xml_document_value(std::string name, std::optional<std::string> namespace_uri);
Value xml_element_value(std::string name, std::optional<std::string> namespace_uri);
Value xml_attr_value(std::string name, std::string value, std::optional<std::string> namespace_uri);
Value xml_text_value(std::string text);
Value xml_generic_node(std::string type_name, std::string node_type, std::string value,
    std::optional<std::string> name = std::nullopt);
Value xml_node_list(ValueList items);
Value xml_node_map_for_owner(ValueList items, std::optional<Value> owner);

// ==== Names ====

enum class NamePart : uint8_t { Local, Prefix };

std::string xml_node_name(ObjectValue const&);
std::string xml_node_name(Value const&);
Value xml_name_part_value(Value const& node, NamePart);
std::string_view xml_local_name(std::string_view qualified);

// Prefix to URI, sorted by prefix; "" is the default namespace.
using NamespaceScope = std::vector<std::pair<std::string, std::string>>;
void bind_namespace(NamespaceScope&, std::string_view prefix, std::string_view uri);
std::optional<std::string_view> xml_namespace_for_name(std::string_view qualified, NamespaceScope const*);
bool xml_namespace_matches(Value const& node, std::string_view pattern);

// ==== Tree edits ====
// None fails. A placement that would make a node its own ancestor changes nothing.

std::optional<ValueList> xml_object_array_field(ObjectValue const&, std::string_view field);
// A list field read without copying its items where it is an array (one count on the array);
// a list object's items are copied. Move only: `items` may point into `copied`.
struct XmlListField {
    XmlListField() = default;
    XmlListField(XmlListField&&) = default;
    XmlListField& operator=(XmlListField&&) = default;
    Value holder;
    ValueList copied;
    std::span<Value const> items;
};
XmlListField xml_list_field(ObjectValue const&, std::string_view field);
// A list field's value read under its object's lock, for a reader that changes nothing and runs
// no script until it is done with the items. An array no other thread can reach is viewed where
// it lies, without a count: a count taken and dropped would queue the array for the cycle
// collector, whose next collection would scan the live tree from it. Any other list is held or
// copied as xml_list_field holds it.
XmlListField xml_viewed_list(Value const* field);
// The parser gives every node of a kind the same sorted fields, so a field usually sits at a
// known place; a node edited since is searched by name. Read under the object's lock.
inline constexpr size_t ELEMENT_ATTRIBUTES_SLOT = 2, ELEMENT_CHILDREN_SLOT = 3, ELEMENT_NAMESPACE_SLOT = 4,
                        ELEMENT_NAME_SLOT = 5;
inline constexpr size_t ATTRIBUTE_NAME_SLOT = 3, ATTRIBUTE_VALUE_SLOT = 5, TEXT_VALUE_SLOT = 5, LEAF_CHILDREN_SLOT = 2;
Value const* xml_slot_field(ObjectData const& data, size_t slot, std::string_view name);
// An array's items, or the items of a list, array or staticarray collection object.
std::optional<ValueList> xml_list_value(Value const&);
void set_xml_document_root(ObjectValue const& document, Value const& element);
void append_xml_child(ObjectValue const& parent, Value const& node);
void insert_xml_child_before(ObjectValue const& parent, Value const& node, Value const& reference);
Value replace_xml_child(ObjectValue const& parent, Value const& node, Value const& old_node);
void remove_xml_child(ObjectValue const& parent, Value const& node);
void detach_xml_child_from_previous_parent(Value const& node);
void adopt_xml_node(Value const& node, ObjectValue const& parent);
void set_xml_owner_document(Value const& node, Value const& document);
void sync_xml_document_element(ObjectValue const& node);
Value xml_sibling(Value const& node, long offset);
Value clone_xml_node_value(Value const& node, bool deep, std::optional<Value> const& owner_document);
void normalize_xml_children(ObjectValue const& node);
// True when placing node under parent would put it below itself.
bool xml_placement_makes_cycle(ObjectValue const& parent, Value const& node);

std::optional<Value> xml_attribute_node(ObjectValue const& element, std::string_view name);
std::optional<Value> xml_attribute_node_ns(ObjectValue const& element, std::string_view uri, std::string_view local);
std::optional<std::string> xml_attribute_value(ObjectValue const& element, std::string_view name);
void set_xml_attribute(ObjectValue const& element, Value const& attribute);
void remove_xml_attribute(ObjectValue const& element, std::string_view name);
void remove_xml_attribute_ns(ObjectValue const& element, std::string_view uri, std::string_view local);

void replace_xml_node_map_item(ValueList& items, Value const& node, bool by_namespace);
Value remove_xml_named_item(ValueList& items, std::string_view name, std::string_view uri);

// The node and every node below it through children, depth first in document order; a node
// that lies below itself is not entered again.
ValueList xml_descendants(Value const& node);
ValueList xml_descendant_elements(Value const& node, bool include_self);
// xml_descendant_elements filtered as xml_elements_by_tag_name filters, in one walk.
ValueList xml_descendant_elements_named(Value const& node, bool include_self, std::string_view name,
    std::optional<std::string_view> uri);
// The value of the attribute xml_attribute_node finds, as xml_attribute_value renders it; a text
// value is answered as the same text.
std::optional<Value> xml_attribute_value_of(ObjectValue const& element, std::string_view name);
// The part of the name after its last colon against the node's name or its local name.
bool xml_name_matches(Value const& node, std::string_view name);
// A text node's value; for any other node the text of its text descendants in document order,
// so comments, CDATA sections and instructions add nothing.
std::string xml_text_content(Value const& node);

// ==== Lookups in node lists (tree_walks.cpp) ====

// The first element whose "id" attribute (by the attribute match, so p:id too) has the value.
std::optional<Value> xml_element_by_id(ValueList const& nodes, std::string_view id);
// The whole name, or the node's local part, equal to the name as given.
std::optional<Value> xml_node_by_name(ValueList const& nodes, std::string_view name);
std::optional<Value> xml_node_by_name_ns(ValueList const& nodes, std::string_view uri, std::string_view local);
// "*" or the name match, and the namespace when one is given.
ValueList xml_elements_by_tag_name(ValueList const& nodes, std::string_view name, std::optional<std::string_view> uri);
std::optional<Value> xml_first_element(ValueList const& nodes);

struct XmlFunctionCall {
    std::string name;       // normalised
    std::string arguments;  // between the first "(" and the final ")"
};
std::optional<XmlFunctionCall> xml_function_call(std::string_view text);
// A literal in single or double quotes without them; any other text unchanged.
std::string xml_unquote(std::string_view text);

// ==== Writer ====
// Compact XML. Fails with "XML write failed: ..." where the text would not read back as the
// same tree: a bad or empty name, "-->" in a comment, "?>" in an instruction's data, a quote in
// a document type's identifier, or a tree that contains itself.

Result<std::string> render_xml_node(Value const& node);
Result<void> render_xml_node_into(std::string& out, Value const& node);
Result<std::string> render_xml_document(Value const& document);
// The same from a handle, which takes no count of the node.
Result<std::string> render_xml_object(ObjectValue const& node);

// ==== Parser ====

Result<Value> parse_xml_document(std::string_view text);
// The document's element, as xml(text) answers it; the document is held through its nodes only.
Result<Value> parse_xml_root(std::string_view text);

}
