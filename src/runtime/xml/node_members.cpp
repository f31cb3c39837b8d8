// The members every XML node answers: properties, navigation, edits, attributes, element
// lookup, path selection and transformation. Lists and maps are handed to their own table.
#include "runtime/xml/members.h"

#include "runtime/builtin.h"
#include "runtime/xml/extract.h"
#include "runtime/xml/nodes.h"
#include "value_items.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace tanvo::runtime::xml {

namespace {

// Borrows the context and the node for one member call. children() gives a list of its own, so the
// members below may move values out of it without touching the tree.
struct NodeCall {
    CallContext& cx;
    ObjectValue const& node;

    Value self() const { return Value::object(node); }
    // The fallback stands in for a missing field. A field that holds null is answered as null.
    Value field_or(std::string_view name, Value fallback) const { return node.get_field(name).value_or(std::move(fallback)); }
    ValueList children() const { return xml_object_array_field(node, "children").value_or(ValueList {}); }
    // Nothing is returned for a missing argument, so that a caller can refuse it and still accept
    // an empty text. text_or gives up that distinction for a default.
    std::optional<std::string> text(std::initializer_list<std::string_view> keywords, size_t index) const
    {
        Value const* value = cx.param(keywords, index);
        if (!value)
            return std::nullopt;
        return render(*value);
    }
    std::string text_or(std::initializer_list<std::string_view> keywords, size_t index, std::string_view fallback) const
    {
        return text(keywords, index).value_or(std::string(fallback));
    }
};

using NodeMember = Result<Value> (*)(NodeCall&);

// ==== Properties ====

Result<Value> node_type_name(NodeCall& call) { return Value::string(call.node.type_name()); }
Result<Value> node_name(NodeCall& call) { return call.field_or("nodeName", Value::string("")); }
Result<Value> node_value(NodeCall& call) { return call.field_or("nodeValue", Value::null()); }

// The value is stored as text whatever was passed, and a call without a value stores an empty
// text.
Result<Value> set_node_value(NodeCall& call)
{
    Value const* value = call.cx.arg(0);
    Value text = Value::string(value ? render(*value) : std::string());
    call.node.insert_field("nodeValue", text);
    return text;
}

Result<Value> namespace_uri(NodeCall& call) { return call.field_or("namespaceURI", Value::null()); }
// Prefix and local name are cut from nodeName at each call, so no field of their own has to follow
// a change of name. For svg:rect they are svg and rect; for rect the prefix is null.
Result<Value> prefix(NodeCall& call) { return xml_name_part_value(call.self(), NamePart::Prefix); }
Result<Value> local_name(NodeCall& call) { return xml_name_part_value(call.self(), NamePart::Local); }
Result<Value> node_type(NodeCall& call) { return call.field_or("nodeType", Value::string("NODE")); }
Result<Value> as_string(NodeCall& call) { return Value::string(TRY(render_xml_object(call.node))); }
Result<Value> text_content(NodeCall& call) { return Value::string(xml_text_content(call.self())); }

// The old children leave the list only: their parent links stay, as a script may still hold them.
Result<Value> set_text_content(NodeCall& call)
{
    std::string text = call.text_or({ "value" }, 0, "");
    Value child = xml_text_value(text);
    ValueList children;
    children.push_back(child);
    // Holds the old list until the method returns, so that replacing the field does not destroy
    // the children inside insert_field.
    Value old = call.field_or("children", Value());
    call.node.insert_field("children", Value::array(std::move(children)));
    // Gives the new text its parent link and, where the node has one, its owner document. Without
    // the parent link the text would have no siblings and could not be detached later.
    adopt_xml_node(child, call.node);
    // Matters when the node is a document: a text is now its one child, so the documentElement
    // field is taken away.
    sync_xml_document_element(call.node);
    return Value::string(std::move(text));
}

// ==== Navigation ====

Value visible_or_link(NodeCall& call, std::string_view visible, std::string_view link)
{
    // The visible field wins whenever it exists, even when it holds null. The link field, which
    // adopt_xml_node and set_xml_attribute maintain, is read after that.
    if (auto value = call.node.get_field(visible))
        return std::move(*value);
    return call.field_or(link, Value::null());
}

Result<Value> parent_node(NodeCall& call) { return visible_or_link(call, "parentNode", PARENT_FIELD); }
Result<Value> owner_document(NodeCall& call) { return visible_or_link(call, "ownerDocument", OWNER_DOCUMENT_FIELD); }
Result<Value> owner_element(NodeCall& call) { return visible_or_link(call, "ownerElement", OWNER_ELEMENT_FIELD); }
// The list is built from the children as they are now. A child appended later does not show up in
// it.
Result<Value> child_nodes(NodeCall& call) { return xml_node_list(call.children()); }

Result<Value> first_child(NodeCall& call)
{
    ValueList children = call.children();
    // Moves out of the local list, which leaves the node's own children as they were.
    return children.empty() ? Value::null() : std::move(children.front());
}

Result<Value> last_child(NodeCall& call)
{
    ValueList children = call.children();
    return children.empty() ? Value::null() : std::move(children.back());
}

Result<Value> previous_sibling(NodeCall& call) { return xml_sibling(call.self(), -1); }
Result<Value> next_sibling(NodeCall& call) { return xml_sibling(call.self(), 1); }
Result<Value> has_child_nodes(NodeCall& call) { return Value::boolean(!call.children().empty()); }

Result<Value> attributes(NodeCall& call)
{
    // Passing the node as owner is what lets setNamedItem and removeNamedItem on the map change
    // this element. A node without attributes gives an empty map.
    return xml_node_map_for_owner(xml_object_array_field(call.node, "attributes").value_or(ValueList {}), call.self());
}

// ==== Copies and comparisons ====

Result<Value> clone_node(NodeCall& call)
{
    Value const* deep = call.cx.arg(0);
    // Without an argument the copy is shallow. The copy is given the owner document of the source
    // but no place in its tree, so a script has to append it.
    return clone_xml_node_value(call.self(), deep && deep->is_truthy(), call.node.get_field(OWNER_DOCUMENT_FIELD));
}

Result<Value> is_same_node(NodeCall& call)
{
    Value const* other = call.cx.arg(0);
    // Compares identity, whereas isEqualNode compares what the two nodes look like when written.
    return Value::boolean(other && other->is(ValueKind::Object) && other->object().same_object(call.node));
}

// A node that cannot be written equals nothing.
Result<Value> is_equal_node(NodeCall& call)
{
    Value const* other = call.cx.arg(0);
    if (!other || !other->is(ValueKind::Object))
        return Value::boolean(false);
    // Two nodes are equal when their written forms are the same text, so separately built nodes
    // can be equal. A failure on either side gives false, even when a node is compared with
    // itself.
    auto mine = render_xml_node(call.self());
    auto theirs = render_xml_node(*other);
    return Value::boolean(!mine.is_error() && !theirs.is_error() && mine.value() == theirs.value());
}

// ==== Tree edits ====

// A node placed inside itself would make adoption, copies and the writer run for ever.
std::optional<TanvoError> refuse_cycle(NodeCall& call, Value const& node, std::string_view member)
{
    // The edits in nodes.cpp make the same test but return without a word. Asking first turns a
    // refused placement into an error the script can see.
    if (!xml_placement_makes_cycle(call.node, node))
        return std::nullopt;
    return TanvoError(fmt::format("xml_node->{} cannot place a node inside itself", member));
}

Result<Value> append_child(NodeCall& call)
{
    Value const* node = call.cx.arg(0);
    if (!node)
        return TanvoError("xml_node->appendChild requires a node");
    if (auto refused = refuse_cycle(call, *node, "appendChild"))
        return std::move(*refused);
    append_xml_child(call.node, *node);
    return *node;
}

Result<Value> remove_child(NodeCall& call)
{
    Value const* node = call.cx.arg(0);
    if (!node)
        return TanvoError("xml_node->removeChild requires a node");
    // The argument is answered whether or not it was among the children, so the result does not
    // tell if anything was removed.
    remove_xml_child(call.node, *node);
    return *node;
}

Result<Value> insert_before(NodeCall& call)
{
    Value const* node = call.cx.arg(0);
    if (!node)
        return TanvoError("xml_node->insertBefore requires a node");
    if (auto refused = refuse_cycle(call, *node, "insertBefore"))
        return std::move(*refused);
    Value const* reference = call.cx.arg(1);
    // A missing reference is passed as null, which insert_xml_child_before takes to mean the end
    // of the list.
    insert_xml_child_before(call.node, *node, reference ? *reference : Value::null());
    return *node;
}

Result<Value> replace_child(NodeCall& call)
{
    Value const* node = call.cx.arg(0);
    if (!node)
        return TanvoError("xml_node->replaceChild requires a node");
    // Both arguments are checked before the cycle test and the edit, so a call that lacks one
    // leaves the tree as it was.
    Value const* old_node = call.cx.arg(1);
    if (!old_node)
        return TanvoError("xml_node->replaceChild requires the old node");
    if (auto refused = refuse_cycle(call, *node, "replaceChild"))
        return std::move(*refused);
    return replace_xml_child(call.node, *node, *old_node);
}

Result<Value> normalize(NodeCall& call)
{
    normalize_xml_children(call.node);
    return call.self();
}

// ==== Attributes ====

std::string namespace_text(NodeCall& call) { return call.text_or({ "namespaceuri", "namespace_uri", "uri" }, 0, ""); }
// URI first, local name second, for the lookups and for removal. A missing argument becomes an
// empty text, and an empty URI matches no attribute in xml_namespace_matches.
std::string local_text(NodeCall& call) { return call.text_or({ "localname", "local_name" }, 1, ""); }
std::string name_text(NodeCall& call) { return call.text_or({ "name" }, 0, ""); }

Result<Value> get_attribute(NodeCall& call)
{
    Value const* name = call.cx.param({ "name" }, 0);
    if (!name)
        return TanvoError("xml_element->getAttribute requires a name");
    // A text name is read in place; the empty answer is made only when nothing matches.
    std::string storage;
    // The view points either into the argument or into storage, so storage has to be declared
    // outside this expression and live until the lookup is done.
    std::string_view text = name->is(ValueKind::String) ? name->text() : std::string_view(storage = render(*name));
    if (auto found = xml_attribute_value_of(call.node, text))
        return std::move(*found);
    // An absent attribute and an empty one both read as an empty text. hasAttribute tells them
    // apart.
    return Value::string("");
}

Result<Value> get_attribute_ns(NodeCall& call)
{
    auto attribute = xml_attribute_node_ns(call.node, namespace_text(call), local_text(call));
    if (!attribute)
        return Value::string("");
    // The lookup returns objects only, so object() needs no kind test here.
    auto value = attribute->object().get_field("nodeValue");
    return Value::string(value ? render(*value) : std::string());
}

Result<Value> get_attribute_node(NodeCall& call)
{
    return xml_attribute_node(call.node, name_text(call)).value_or(Value::null());
}

Result<Value> get_attribute_node_ns(NodeCall& call)
{
    return xml_attribute_node_ns(call.node, namespace_text(call), local_text(call)).value_or(Value::null());
}

Result<Value> has_attribute(NodeCall& call)
{
    // Asks for the value rather than the node, so an attribute that lacks the nodeValue field
    // counts as absent.
    return Value::boolean(xml_attribute_value(call.node, name_text(call)).has_value());
}

Result<Value> has_attribute_ns(NodeCall& call)
{
    return Value::boolean(xml_attribute_node_ns(call.node, namespace_text(call), local_text(call)).has_value());
}

Result<Value> set_attribute(NodeCall& call)
{
    // A missing name is refused, while a missing value becomes an empty text. The element is
    // answered, so calls can be chained.
    auto name = call.text({ "name" }, 0);
    if (!name)
        return TanvoError("xml_element->setAttribute requires a name");
    set_xml_attribute(call.node, xml_attr_value(std::move(*name), call.text_or({ "value" }, 1, ""), std::nullopt));
    return call.self();
}

Result<Value> set_attribute_ns(NodeCall& call)
{
    // The order of arguments is URI, qualified name, value. The name is read first because it is
    // the one that may not be missing; without a URI the attribute gets a null namespace.
    auto name = call.text({ "qname", "qualifiedname" }, 1);
    if (!name)
        return TanvoError("xml_element->setAttributeNS requires a name");
    auto uri = call.text({ "namespaceuri", "namespace_uri", "uri" }, 0);
    set_xml_attribute(call.node, xml_attr_value(std::move(*name), call.text_or({ "value" }, 2, ""), std::move(uri)));
    return call.self();
}

Result<Value> set_attribute_node(NodeCall& call)
{
    Value const* attribute = call.cx.arg(0);
    if (!attribute)
        return TanvoError("xml_element->setAttributeNode requires an attr");
    // The attribute itself is listed on the element and receives the owner links; no copy is made.
    set_xml_attribute(call.node, *attribute);
    return *attribute;
}

Result<Value> remove_attribute(NodeCall& call)
{
    remove_xml_attribute(call.node, name_text(call));
    return call.self();
}

Result<Value> remove_attribute_ns(NodeCall& call)
{
    remove_xml_attribute_ns(call.node, namespace_text(call), local_text(call));
    return call.self();
}

Result<Value> remove_attribute_node(NodeCall& call)
{
    Value const* attribute = call.cx.arg(0);
    if (!attribute)
        return TanvoError("xml_element->removeAttributeNode requires an attr");
    // The attribute is found again by its name, not by identity. A value that is not an object has
    // no name to look for and changes nothing.
    if (attribute->is(ValueKind::Object))
        remove_xml_attribute(call.node, xml_node_name(attribute->object()));
    return *attribute;
}

// ==== Element lookup ====

Value elements_named(NodeCall& call, std::string_view name, std::optional<std::string> const& uri)
{
    // For a document the walk starts at its root element, which counts as a hit as well. For an
    // element the search covers what lies below it and leaves the element out.
    bool document = is_document(call.node);
    // No URI means the namespace is not tested at all. The view borrows the caller's text, which
    // outlives the search.
    std::optional<std::string_view> namespace_uri;
    if (uri)
        namespace_uri = *uri;
    Value self = call.self();
    return xml_node_list(xml_descendant_elements_named(self, document, name, namespace_uri));
}

Result<Value> get_elements_by_tag_name(NodeCall& call)
{
    // Without a name the search takes the star and so answers every element in range. The
    // namespace variant has the same default for its local name.
    return elements_named(call, call.text_or({ "name", "tagname", "localname" }, 0, "*"), std::nullopt);
}

Result<Value> get_elements_by_tag_name_ns(NodeCall& call)
{
    auto uri = call.text({ "namespaceuri", "namespace_uri", "uri" }, 0);
    return elements_named(call, call.text_or({ "localname", "local_name", "name" }, 1, "*"), uri);
}

Result<Value> get_element_by_id(NodeCall& call)
{
    std::string id = call.text_or({ "id" }, 0, "");
    // The node itself takes part in the search, and the candidates are gathered in document order
    // before an id is looked at.
    return xml_element_by_id(xml_descendant_elements(call.self(), true), id).value_or(Value::null());
}

// ==== Path selection and transformation ====

Result<Value> extract(NodeCall& call)
{
    auto expression = call.text({ "xpath" }, 0);
    if (!expression)
        return TanvoError("xml_node->extract requires XPath");
    return collection_object("staticarray", xml_extract(call.self(), *expression));
}

Result<Value> extract_one(NodeCall& call)
{
    auto expression = call.text({ "xpath" }, 0);
    if (!expression)
        return TanvoError("xml_node->extractOne requires XPath");
    // The whole selection is evaluated even though one value is used. xml_extract reports no
    // failure, so an expression that cannot be evaluated answers null, like one that finds
    // nothing.
    ValueList selected = xml_extract(call.self(), *expression);
    return selected.empty() ? Value::null() : std::move(selected.front());
}

// Turns pairs into variables, where a later pair replaces an earlier one of the same name. An
// object gives its name from key or else name, and its value from value or else second: name lang
// with second en sets lang to en. An object without either name is skipped, and one without a
// value sets a void variable.
void add_pairs(ValueMap& variables, ValueList const& items)
{
    for (auto const& item : items) {
        if (item.is(ValueKind::Map)) {
            if (auto entry = pair_entry(item))
                variables.insert_or_assign(std::move(entry->first), std::move(entry->second));
        } else if (item.is(ValueKind::Object)) {
            ObjectValue object = item.object();
            auto key = object.get_field("key");
            if (!key)
                key = object.get_field("name");
            if (!key)
                continue;
            auto value = object.get_field("value");
            if (!value)
                value = object.get_field("second");
            variables.insert_or_assign(render(*key), value.value_or(Value()));
        }
    }
}

// Accepts a map as it stands, an array or collection object of pairs, or another object, whose
// fields become the variables. Other kinds of value give no variables rather than an error.
ValueMap transform_variables(Value const* value)
{
    ValueMap variables;
    if (!value)
        return variables;
    if (value->is(ValueKind::Map))
        return value->map_entries();
    if (value->is(ValueKind::Array)) {
        add_pairs(variables, value->array_items());
    } else if (value->is(ValueKind::Object)) {
        // The collection test has to come before the plain object. Otherwise the fields in which a
        // list keeps its contents would be passed as variables in place of the pairs.
        if (auto parts = collection_object_parts(*value))
            add_pairs(variables, parts->items);
        else
            variables = value->object().fields();
    }
    return variables;
}

Result<Value> transform(NodeCall& call)
{
    auto sheet = call.text({ "sheet" }, 0);
    if (!sheet)
        return TanvoError("xml_node->transform requires an XSLT sheet");
    return xml_transform_node(call.self(), *sheet, transform_variables(call.cx.param({ "variables", "vars" }, 1)));
}

struct NodeRow {
    std::string_view name;
    NodeMember fn;
};

// The rows may stand in any order because find_node_row sorts a copy, but a name must occur once
// or the function found for it is left to chance. Names ending in an equals sign are the
// assignments. setAttributeNodeNS shares a row function with setAttributeNode, since the attribute
// brings its own namespace.
constexpr NodeRow NODE_MEMBERS[] = {
    // Properties
    { "type", node_type_name },
    { "name", node_name },
    { "tagname", node_name },
    { "tag_name", node_name },
    { "nodename", node_name },
    { "node_name", node_name },
    { "value", node_value },
    { "nodevalue", node_value },
    { "node_value", node_value },
    { "value=", set_node_value },
    { "nodevalue=", set_node_value },
    { "node_value=", set_node_value },
    { "namespaceuri", namespace_uri },
    { "namespace_uri", namespace_uri },
    { "prefix", prefix },
    { "localname", local_name },
    { "local_name", local_name },
    { "nodetype", node_type },
    { "node_type", node_type },
    { "asstring", as_string },
    { "as_string", as_string },
    { "textcontent", text_content },
    { "text_content", text_content },
    { "textcontent=", set_text_content },
    { "text_content=", set_text_content },
    // Navigation
    { "parentnode", parent_node },
    { "parent_node", parent_node },
    { "ownerdocument", owner_document },
    { "owner_document", owner_document },
    { "ownerelement", owner_element },
    { "owner_element", owner_element },
    { "childnodes", child_nodes },
    { "child_nodes", child_nodes },
    { "firstchild", first_child },
    { "first_child", first_child },
    { "lastchild", last_child },
    { "last_child", last_child },
    { "previoussibling", previous_sibling },
    { "previous_sibling", previous_sibling },
    { "nextsibling", next_sibling },
    { "next_sibling", next_sibling },
    { "haschildnodes", has_child_nodes },
    { "has_child_nodes", has_child_nodes },
    { "attributes", attributes },
    // Copies and comparisons
    { "clonenode", clone_node },
    { "clone_node", clone_node },
    { "issamenode", is_same_node },
    { "is_same_node", is_same_node },
    { "isequalnode", is_equal_node },
    { "is_equal_node", is_equal_node },
    // Tree edits
    { "appendchild", append_child },
    { "append_child", append_child },
    { "removechild", remove_child },
    { "remove_child", remove_child },
    { "insertbefore", insert_before },
    { "insert_before", insert_before },
    { "replacechild", replace_child },
    { "replace_child", replace_child },
    { "normalize", normalize },
    // Attributes
    { "getattribute", get_attribute },
    { "get_attribute", get_attribute },
    { "getattributens", get_attribute_ns },
    { "get_attribute_ns", get_attribute_ns },
    { "getattributenode", get_attribute_node },
    { "get_attribute_node", get_attribute_node },
    { "getattributenodens", get_attribute_node_ns },
    { "get_attribute_node_ns", get_attribute_node_ns },
    { "hasattribute", has_attribute },
    { "has_attribute", has_attribute },
    { "hasattributens", has_attribute_ns },
    { "has_attribute_ns", has_attribute_ns },
    { "setattribute", set_attribute },
    { "set_attribute", set_attribute },
    { "setattributens", set_attribute_ns },
    { "set_attribute_ns", set_attribute_ns },
    { "setattributenode", set_attribute_node },
    { "set_attribute_node", set_attribute_node },
    { "setattributenodens", set_attribute_node },
    { "set_attribute_node_ns", set_attribute_node },
    { "removeattribute", remove_attribute },
    { "remove_attribute", remove_attribute },
    { "removeattributens", remove_attribute_ns },
    { "remove_attribute_ns", remove_attribute_ns },
    { "removeattributenode", remove_attribute_node },
    { "remove_attribute_node", remove_attribute_node },
    // Element lookup
    { "getelementsbytagname", get_elements_by_tag_name },
    { "get_elements_by_tag_name", get_elements_by_tag_name },
    { "getelementsbytagnamens", get_elements_by_tag_name_ns },
    { "get_elements_by_tag_name_ns", get_elements_by_tag_name_ns },
    { "getelementbyid", get_element_by_id },
    { "get_element_by_id", get_element_by_id },
    // Path selection and transformation
    { "extract", extract },
    { "extractone", extract_one },
    { "extract_one", extract_one },
    { "transform", transform },
};

NodeRow const* find_node_row(std::string_view name)
{
    // Sorted once, at the first lookup; the language lets one thread build it while others wait.
    // The rows refer to literals, so the copies and the pointers handed out stay valid.
    static auto const sorted = [] {
        std::array<NodeRow, std::size(NODE_MEMBERS)> rows;
        std::ranges::copy(NODE_MEMBERS, rows.begin());
        std::ranges::sort(rows, {}, &NodeRow::name);
        return rows;
    }();
    auto it = std::ranges::lower_bound(sorted, name, {}, &NodeRow::name);
    // lower_bound gives the first name not less than the one asked for, which may be a different
    // one: first lands on first_child. The comparison turns such a near hit into a decline.
    return it != sorted.end() && it->name == name ? &*it : nullptr;
}

}

std::optional<Result<Value>> call_xml_node_member(Runtime& rt, ObjectValue const& node, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block)
{
    // Tested before the node table, so that a list or map cannot answer members such as
    // appendChild. A name its own table lacks is declined here and not tried on the node table.
    if (is_xml_node_holder(node))
        return call_xml_collection_member(rt, node, name, args, block);
    NodeRow const* row = find_node_row(name);
    if (!row)
        return std::nullopt;
    CallContext cx(rt, name, name, args, block);
    NodeCall call { cx, node };
    return row->fn(call);
}

}
