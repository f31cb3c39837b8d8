// XML node objects: constructors, names and namespaces, and the tree edits.
#include "runtime/xml/nodes.h"

#include "cycles.h"
#include "eval.h"
#include "runtime/names.h"
#include "runtime/xml/walk_path.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace tanvo::runtime::xml {

namespace {

using FieldMap = std::map<std::string, Value, std::less<>>;

// Identity, as opposed to structurally_equal: two nodes with the same contents are still different
// nodes here.
bool same_node(Value const& value, ObjectValue const& object)
{
    return value.is(ValueKind::Object) && value.with_object([&](ObjectValue const& own) { return own.same_object(object); });
}

// A missing field and a field of another kind look the same to the caller, which is why a null
// parent ends a climb just as an absent one does.
std::optional<ObjectValue> object_field(ObjectValue const& object, std::string_view name)
{
    return object.with_field(name, [](Value const* value) -> std::optional<ObjectValue> {
        if (value && value->is(ValueKind::Object))
            return value->object();
        return std::nullopt;
    });
}

std::string rendered_field(ObjectValue const& object, std::string_view name)
{
    return object.with_field(name, [](Value const* value) { return value ? render(*value) : std::string(); });
}

// Keeps a missing field apart from an empty namespace, a difference that replace_xml_node_map_item
// depends on.
std::optional<std::string> namespace_text(ObjectValue const& object)
{
    return object.with_field("namespaceURI", [](Value const* value) -> std::optional<std::string> {
        if (!value)
            return std::nullopt;
        return render(*value);
    });
}

// Stores null for an absent text, so the field exists on every element and attribute built here.
Value optional_text(std::optional<std::string> text)
{
    return text ? Value::string(std::move(*text)) : Value::null();
}

// Changes a list field where it lies when it is an array; otherwise reads it as a list (a
// collection object's items, or nothing), changes that and stores an array. Values that the
// change drops go to `dropped`, so that none is destroyed under the object's lock.
template<typename F>
void edit_list(ObjectValue const& object, std::string_view field, F&& change)
{
    ValueList dropped;
    bool in_place = object.with_field_mut(field, [&](Value* value) {
        // Answering false sends the edit down the second path. The change runs exactly once, on
        // one path or the other, so it may move values and set flags.
        if (!value || !value->is(ValueKind::Array))
            return false;
        change(value->array_items_mut(), dropped);
        return true;
    });
    if (in_place)
        return;
    // A missing field starts as an empty list, so the first child appended to a node without the
    // field creates it.
    ValueList items = xml_object_array_field(object, field).value_or(ValueList {});
    change(items, dropped);
    object.insert_field(std::string(field), Value::array(std::move(items)));
}

void erase_equal(ValueList& items, ValueList& dropped, Value const& node, bool* removed = nullptr)
{
    // The partition keeps the order of the values that stay. Every value that structurally_equal
    // accepts leaves the list, which may be more than one: taking a from a, b, a leaves b.
    auto keep = std::stable_partition(items.begin(), items.end(),
        [&](Value const& item) { return !structurally_equal(item, node); });
    if (removed && keep != items.end())
        *removed = true;
    // The removed values are moved out before the erase, so what is erased here is empty shells
    // and the real values die with the caller's dropped list.
    std::move(keep, items.end(), std::back_inserter(dropped));
    items.erase(keep, items.end());
}

// A document is the owner of its own children; any other parent passes on the link it has. Void
// means the tree belongs to no document yet.
Value owner_document_for_children(ObjectValue const& parent)
{
    if (is_document(parent))
        return Value::object(parent);
    return parent.get_field(OWNER_DOCUMENT_FIELD).value_or(Value());
}

bool name_matches_local(ObjectValue const& object, std::string_view local)
{
    return xml_local_name(xml_node_name(object)) == local;
}

// Reads the names of the other attributes with no lock of the element held, since an attribute
// list may hold the element itself.
template<typename Keep>
void filter_attributes(ObjectValue const& element, Keep&& keep, std::optional<Value> added = std::nullopt)
{
    ValueList items = xml_object_array_field(element, "attributes").value_or(ValueList {});
    ValueList kept;
    kept.reserve(items.size() + 1);
    for (auto const& item : items) {
        // Items that are not objects have no name to test and are kept.
        if (!item.is(ValueKind::Object) || keep(item.object()))
            kept.push_back(item);
    }
    // The new attribute goes to the end, so setting a again on a, b leaves the order b, a.
    if (added)
        kept.push_back(std::move(*added));
    element.insert_field("attributes", Value::array(std::move(kept)));
}

}

// ==== Kinds ====

bool is_document_type_name(std::string_view normalised)
{
    return normalised == "xmldocument" || normalised == "xml_document";
}

bool is_document(ObjectValue const& object)
{
    return object.type_name_eq_ignore_ascii_case("xml_document") || object.type_name_eq_ignore_ascii_case("xmldocument");
}

bool is_element(ObjectValue const& object) { return object.type_name_eq_ignore_ascii_case("xml_element"); }
bool is_text_node(ObjectValue const& object) { return object.type_name_eq_ignore_ascii_case("xml_text"); }

// ==== Constructors ====

Value xml_document_skeleton()
{
    // There is no documentElement field yet. It appears with the first element child, through
    // set_xml_document_root or sync_xml_document_element.
    FieldMap fields;
    fields.emplace("children", Value::array());
    fields.emplace("doctype", Value::null());
    fields.emplace("nodeName", Value::string("#document"));
    fields.emplace("nodeType", Value::string("DOCUMENT_NODE"));
    fields.emplace("nodeValue", Value::null());
    return Value::object(ObjectValue::make("xml_document", {}, {}, std::move(fields)));
}

Value xml_document_value(std::string name, std::optional<std::string> namespace_uri)
{
    Value document = xml_document_skeleton();
    set_xml_document_root(document.object(), xml_element_value(std::move(name), std::move(namespace_uri)));
    return document;
}

Value xml_element_value(std::string name, std::optional<std::string> namespace_uri)
{
    // The lookups below guess these fields by position and then check the name. A field added here
    // may shift the positions, which costs them a search by name but does not change their result.
    FieldMap fields;
    fields.emplace("attributes", Value::array());
    fields.emplace("children", Value::array());
    fields.emplace("namespaceURI", optional_text(std::move(namespace_uri)));
    fields.emplace("nodeName", Value::string(std::move(name)));
    fields.emplace("nodeType", Value::string("ELEMENT_NODE"));
    fields.emplace("nodeValue", Value::null());
    return Value::object(ObjectValue::make("xml_element", {}, {}, std::move(fields)));
}

Value xml_attr_value(std::string name, std::string value, std::optional<std::string> namespace_uri)
{
    FieldMap fields;
    fields.emplace("namespaceURI", optional_text(std::move(namespace_uri)));
    fields.emplace("nodeName", Value::string(std::move(name)));
    fields.emplace("nodeType", Value::string("ATTRIBUTE_NODE"));
    fields.emplace("nodeValue", Value::string(std::move(value)));
    return Value::object(ObjectValue::make("xml_attr", {}, {}, std::move(fields)));
}

Value xml_text_value(std::string text)
{
    return xml_generic_node("xml_text", "TEXT_NODE", std::move(text), "#text");
}

Value xml_generic_node(std::string type_name, std::string node_type, std::string value, std::optional<std::string> name)
{
    FieldMap fields;
    fields.emplace("children", Value::array());
    // type_name is copied when it serves as the name, because it is still needed as the type two
    // steps further on.
    fields.emplace("nodeName", Value::string(name ? std::move(*name) : type_name));
    fields.emplace("nodeType", Value::string(std::move(node_type)));
    fields.emplace("nodeValue", Value::string(std::move(value)));
    return Value::object(ObjectValue::make(std::move(type_name), {}, {}, std::move(fields)));
}

Value xml_node_list(ValueList items)
{
    FieldMap fields;
    fields.emplace("items", Value::array(std::move(items)));
    return Value::object(ObjectValue::make("xml_nodeList", {}, {}, std::move(fields)));
}

Value xml_node_map_for_owner(ValueList items, std::optional<Value> owner)
{
    FieldMap fields;
    fields.emplace("items", Value::array(std::move(items)));
    // Without an owner the map stands alone, and its edits in node_lists.cpp reach no element.
    if (owner)
        fields.emplace(std::string(MAP_OWNER_FIELD), std::move(*owner));
    return Value::object(ObjectValue::make("xml_nodeMap", {}, {}, std::move(fields)));
}

// ==== Names ====

std::string xml_node_name(ObjectValue const& object) { return rendered_field(object, "nodeName"); }

std::string xml_node_name(Value const& node)
{
    return node.is(ValueKind::Object) ? node.with_object([](ObjectValue const& object) { return xml_node_name(object); }) : std::string();
}

Value xml_name_part_value(Value const& node, NamePart part)
{
    std::string name = xml_node_name(node);
    // The first colon divides the name. In xlink:href it stands at 5, which gives the prefix xlink
    // and the local name href. Without a colon the whole name is local and the prefix is null.
    size_t colon = name.find(':');
    if (part == NamePart::Local)
        return Value::string(colon == std::string::npos ? name : name.substr(colon + 1));
    return colon == std::string::npos ? Value::null() : Value::string(name.substr(0, colon));
}

// The answer is a view into the argument, so it must not be taken from a temporary text that is
// gone by the time it is read.
std::string_view xml_local_name(std::string_view qualified)
{
    size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The scope is kept sorted by prefix, with one entry for each prefix. A prefix already bound takes
// the new URI; another is inserted in its place, so svg goes between the empty prefix and x.
// xml_namespace_for_name searches by halves and would miss entries if this order were broken.
void bind_namespace(NamespaceScope& scope, std::string_view prefix, std::string_view uri)
{
    auto it = std::ranges::lower_bound(scope, prefix, {}, [](auto const& entry) { return std::string_view(entry.first); });
    if (it != scope.end() && it->first == prefix)
        it->second = uri;
    else
        scope.emplace(it, std::string(prefix), std::string(uri));
}

// The answer is a view into the scope and ends with the next binding that changes it. A missing or
// empty scope binds nothing.
std::optional<std::string_view> xml_namespace_for_name(std::string_view qualified, NamespaceScope const* scope)
{
    if (!scope || scope->empty())
        return std::nullopt;
    auto bound = [&](std::string_view prefix) -> std::optional<std::string_view> {
        auto it = std::ranges::lower_bound(*scope, prefix, {}, [](auto const& entry) { return std::string_view(entry.first); });
        if (it != scope->end() && it->first == prefix)
            return std::string_view(it->second);
        return std::nullopt;
    };
    if (size_t colon = qualified.find(':'); colon != std::string_view::npos) {
        if (auto uri = bound(qualified.substr(0, colon)))
            return uri;
    }
    return bound("");
}

bool xml_namespace_matches(Value const& node, std::string_view pattern)
{
    // The star is tested first, so it accepts a node without a namespace, and even a value that is
    // no node.
    if (pattern == "*")
        return true;
    if (!node.is(ValueKind::Object))
        return false;
    auto uri = node.with_object(namespace_text);
    // An empty namespace matches nothing but the star. An empty pattern therefore matches no node
    // at all, and callers who mean any namespace have to say so.
    return uri && !uri->empty() && *uri == pattern;
}

// ==== Lists ====

std::optional<ValueList> xml_object_array_field(ObjectValue const& object, std::string_view field)
{
    return xml_list_value(object.get_field(field).value_or(Value()));
}

namespace {

XmlListField held_list(Value holder)
{
    XmlListField out;
    out.holder = std::move(holder);
    if (out.holder.is(ValueKind::Array)) {
        // The view is taken from the holder inside the result, not from the parameter, which has
        // been moved from. The holder's count keeps the array in place while the view is read.
        out.items = out.holder.array_view();
    } else if (out.holder.is(ValueKind::Object)) {
        // A collection object is unpacked into the result itself, so that the view has something
        // to point at after this function returns.
        out.copied = xml_list_value(out.holder).value_or(ValueList {});
        out.items = out.copied;
    }
    return out;
}

}

XmlListField xml_list_field(ObjectValue const& object, std::string_view field)
{
    return held_list(object.get_field(field).value_or(Value()));
}

XmlListField xml_viewed_list(Value const* field)
{
    // A missing field reads as an empty list, so the walks need no test for leaves.
    if (!field)
        return {};
    // A shared array may be replaced by another thread meanwhile: it is held by a count.
    if (field->is(ValueKind::Array) && !(field->heap_box()->gc_marks.load(std::memory_order_relaxed) & cycles::SHARED)) {
        // The array is lent without a count. The view holds as long as the owning object keeps
        // this array, so no node may be changed while it is in use.
        XmlListField out;
        out.items = field->array_view();
        return out;
    }
    return held_list(*field);
}

// An absent result means that the value is no list, while an empty list is a result. Besides
// arrays it accepts the list, array and staticarray objects, whose contents lie in __values.
std::optional<ValueList> xml_list_value(Value const& value)
{
    if (value.is(ValueKind::Array))
        return value.array_items();
    if (!value.is(ValueKind::Object))
        return std::nullopt;
    ObjectValue holder = value.object();
    std::string type = names::normalize(holder.type_name());
    if (type != "list" && type != "array" && type != "staticarray")
        return std::nullopt;
    Value items = holder.get_field("__values").value_or(Value());
    if (!items.is(ValueKind::Array))
        return std::nullopt;
    return items.array_items();
}

// ==== Tree edits ====

bool xml_placement_makes_cycle(ObjectValue const& parent, Value const& node)
{
    if (!node.is(ValueKind::Object))
        return false;
    ObjectValue target = node.object();
    WalkPath path;
    // Climbs from the intended parent itself, which also catches a node placed in itself. With
    // root above a above b, placing root under b meets b, a, root and is a cycle; placing b under
    // root meets root alone and is not. The climb costs the depth of the parent, not the size of
    // the node.
    std::optional<ObjectValue> at = parent;
    while (at) {
        if (at->same_object(target))
            return true;
        // An ancestor chain that loops has no top; what is above it changes nothing.
        if (!path.enter(at->identity()))
            return false;
        at = object_field(*at, PARENT_FIELD);
    }
    return false;
}

// Writes the links of a whole subtree, but leaves every list of children to the caller. A node
// that still has a parent must be detached first, because the old parent link is overwritten here.
void adopt_xml_node(Value const& node, ObjectValue const& parent)
{
    struct Pending {
        Value node;
        ObjectValue parent;
    };
    std::vector<Pending> pending;
    pending.push_back({ node, parent });
    // Stops on a tree that contains itself, and lets a node listed twice keep the parent it was
    // first reached from.
    std::unordered_set<void const*> seen;
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        if (!next.node.is(ValueKind::Object))
            continue;
        ObjectValue object = next.node.object();
        if (!seen.insert(object.identity()).second)
            continue;
        object.insert_field(std::string(PARENT_FIELD), Value::object(next.parent));
        // A parent is handled before its children are taken from the stack, so the link written to
        // it a moment ago is what they read here. That is how one new owner document travels down
        // the whole subtree.
        Value owner = owner_document_for_children(next.parent);
        if (!owner.is_void())
            object.insert_field(std::string(OWNER_DOCUMENT_FIELD), owner);
        else
            owner = object.get_field(OWNER_DOCUMENT_FIELD).value_or(Value());
        // Attributes get an owner element instead of a parent. When the new parent has no
        // document, the one this node already had is passed to them.
        if (auto attributes = xml_object_array_field(object, "attributes")) {
            for (auto const& attribute : *attributes) {
                if (!attribute.is(ValueKind::Object))
                    continue;
                ObjectValue attr = attribute.object();
                attr.insert_field(std::string(OWNER_ELEMENT_FIELD), Value::object(object));
                if (!owner.is_void())
                    attr.insert_field(std::string(OWNER_DOCUMENT_FIELD), owner);
            }
        }
        if (auto children = xml_object_array_field(object, "children")) {
            // Pushed from the back, so the first child comes off the stack first and the nodes are
            // visited in document order.
            for (auto it = children->rbegin(); it != children->rend(); ++it)
                pending.push_back({ std::move(*it), object });
        }
    }
}

// Has to run before adopt_xml_node in every edit that moves a node: it finds the old parent
// through the link that adoption replaces.
void detach_xml_child_from_previous_parent(Value const& node)
{
    if (!node.is(ValueKind::Object))
        return;
    ObjectValue object = node.object();
    auto parent = object_field(object, PARENT_FIELD);
    if (!parent)
        return;
    edit_list(*parent, "children", [&](ValueList& items, ValueList& dropped) { erase_equal(items, dropped, node); });
    object.remove_field(PARENT_FIELD);
    // A document whose root moves elsewhere no longer has that root.
    sync_xml_document_element(*parent);
}

void set_xml_owner_document(Value const& node, Value const& document)
{
    if (node.is(ValueKind::Object))
        node.object().insert_field(std::string(OWNER_DOCUMENT_FIELD), document);
}

// documentElement mirrors the first element among the children and is recomputed after each edit
// of the list. Texts are passed over, so a text followed by an element gives the element. On other
// kinds of node this does nothing, which lets the edits call it for whatever parent they have.
void sync_xml_document_element(ObjectValue const& node)
{
    if (!is_document(node))
        return;
    std::optional<Value> root;
    if (auto children = xml_object_array_field(node, "children")) {
        for (auto const& child : *children) {
            if (child.is(ValueKind::Object) && is_element(child.object())) {
                root = child;
                break;
            }
        }
    }
    if (root)
        node.insert_field("documentElement", std::move(*root));
    else
        node.remove_field("documentElement");
}

// Replaces all the children with this one element. The element is not taken from an earlier
// parent, so one that is fresh or already detached is expected, such as the one xml_document_value
// makes.
void set_xml_document_root(ObjectValue const& document, Value const& element)
{
    adopt_xml_node(element, document);
    document.insert_field("documentElement", element);
    ValueList children;
    children.push_back(element);
    // The old list goes after the lock is let go.
    Value old = document.get_field("children").value_or(Value());
    document.insert_field("children", Value::array(std::move(children)));
}

void append_xml_child(ObjectValue const& parent, Value const& node)
{
    // Refused before anything is touched, since the node would lose its old place if it were
    // detached first.
    if (xml_placement_makes_cycle(parent, node))
        return;
    // Also covers a move within one parent: the node leaves its old position before it is listed
    // again, so appending a to a, b, c gives b, c, a.
    detach_xml_child_from_previous_parent(node);
    adopt_xml_node(node, parent);
    edit_list(parent, "children", [&](ValueList& items, ValueList&) { items.push_back(node); });
    sync_xml_document_element(parent);
}

void insert_xml_child_before(ObjectValue const& parent, Value const& node, Value const& reference)
{
    // Without a reference this is an append, and the cycle test is left to append_xml_child.
    if (reference.is_void_or_null()) {
        append_xml_child(parent, node);
        return;
    }
    if (xml_placement_makes_cycle(parent, node))
        return;
    detach_xml_child_from_previous_parent(node);
    adopt_xml_node(node, parent);
    edit_list(parent, "children", [&](ValueList& items, ValueList&) {
        // The position is looked up after the detaching, as that may have shifted the same list by
        // one. A reference that is not found gives the end, so the node is appended.
        auto at = std::ranges::find_if(items, [&](Value const& item) { return structurally_equal(item, reference); });
        items.insert(at, node);
    });
    sync_xml_document_element(parent);
}

Value replace_xml_child(ObjectValue const& parent, Value const& node, Value const& old_node)
{
    if (xml_placement_makes_cycle(parent, node))
        return node;
    detach_xml_child_from_previous_parent(node);
    adopt_xml_node(node, parent);
    bool replaced = false;
    edit_list(parent, "children", [&](ValueList& items, ValueList& dropped) {
        auto at = std::ranges::find_if(items, [&](Value const& item) { return structurally_equal(item, old_node); });
        // With no old node to replace, the new one is still placed, at the end.
        if (at == items.end()) {
            items.push_back(node);
            return;
        }
        // The new node takes the exact position of the old one, which waits in dropped until the
        // edit has let go of the object.
        dropped.push_back(std::exchange(*at, node));
        replaced = true;
    });
    // The old node loses its parent link only if it really left this list. One that was never here
    // may have a parent elsewhere and keeps it.
    if (replaced && old_node.is(ValueKind::Object))
        old_node.object().remove_field(PARENT_FIELD);
    sync_xml_document_element(parent);
    return node;
}

void remove_xml_child(ObjectValue const& parent, Value const& node)
{
    bool removed = false;
    edit_list(parent, "children", [&](ValueList& items, ValueList& dropped) { erase_equal(items, dropped, node, &removed); });
    // The flag guards the link in the same way: asking one parent to remove another parent's child
    // does not orphan it.
    if (removed && node.is(ValueKind::Object))
        node.object().remove_field(PARENT_FIELD);
    sync_xml_document_element(parent);
}

Value xml_sibling(Value const& node, long offset)
{
    if (!node.is(ValueKind::Object))
        return Value::null();
    ObjectValue object = node.object();
    auto parent = object_field(object, PARENT_FIELD);
    if (!parent)
        return Value::null();
    auto children = xml_object_array_field(*parent, "children");
    if (!children)
        return Value::null();
    // Found by identity, so that a twin with the same contents is not taken for the node itself.
    auto at = std::ranges::find_if(*children, [&](Value const& child) { return same_node(child, object); });
    if (at == children->end())
        return Value::null();
    // Signed arithmetic lets the step before the first child be seen as -1. Of three children, the
    // one at 1 has its next sibling at 2, and the one at 2 gets 3, which is out of range and gives
    // null.
    long position = static_cast<long>(at - children->begin()) + offset;
    if (position < 0 || position >= static_cast<long>(children->size()))
        return Value::null();
    return (*children)[position];
}

namespace {

// One node copied without its children; attributes are copied and attached.
Value clone_one(ObjectValue const& source, std::optional<Value> const& owner)
{
    FieldMap fields;
    bool has_attributes = false;
    source.with_data([&](ObjectData const& data) {
        for (auto const& [name, value] : data.fields) {
            if (name == "attributes")
                has_attributes = true;
            // Left out because they would tie the copy to the source's tree: the internal links,
            // the root, and the two lists, whose nodes need copies of their own. The caller and
            // the steps below rebuild them.
            if (name.starts_with("__tanvo_") || name == "documentElement" || name == "attributes" || name == "children")
                continue;
            fields.emplace_hint(fields.end(), name, value);
        }
    });
    fields.emplace("children", Value::array());
    if (has_attributes)
        fields.emplace("attributes", Value::array());
    if (owner)
        fields.insert_or_assign(std::string(OWNER_DOCUMENT_FIELD), *owner);
    ObjectValue copy = ObjectValue::make(source.type_name(), source.traits(), source.parents(), std::move(fields));
    // Runs after with_data has returned, so the source is not held while its attributes are
    // copied. set_xml_attribute makes the copy their owner element.
    if (auto attributes = xml_object_array_field(source, "attributes")) {
        for (auto const& attribute : *attributes) {
            if (attribute.is(ValueKind::Object))
                set_xml_attribute(copy, clone_xml_node_value(attribute, true, owner));
        }
    }
    return Value::object(copy);
}

// A copy cannot be its parent's ancestor and has no parent yet: no cycle test, no detaching.
void append_fresh_child(ObjectValue const& parent, Value const& node)
{
    // The copy has no children at this point, so adoption touches this node and its attributes and
    // does not walk a subtree again at every level.
    adopt_xml_node(node, parent);
    edit_list(parent, "children", [&](ValueList& items, ValueList&) { items.push_back(node); });
}

void sync_copied_document(ObjectValue const& copy)
{
    if (is_document(copy))
        sync_xml_document_element(copy);
}

}

Value clone_xml_node_value(Value const& node, bool deep, std::optional<Value> const& owner_document)
{
    // A plain value in a list of children has nothing to copy and stands for itself.
    if (!node.is(ValueKind::Object))
        return node;
    ObjectValue source = node.object();
    Value root = clone_one(source, owner_document);
    if (!deep) {
        sync_copied_document(root.object());
        return root;
    }
    // Iterative: each frame walks one source node's children, appending copies to its copy.
    struct Frame {
        ValueList children;
        size_t next = 0;
        ObjectValue copy;
    };
    std::vector<Frame> frames;
    WalkPath path;
    // The path holds the source nodes from the root down to the current frame. Each frame pushed
    // matches one enter, and each frame popped one leave; a child that enter refuses gets no
    // frame.
    path.enter(source.identity());
    frames.push_back({ xml_object_array_field(source, "children").value_or(ValueList {}), 0, root.object() });
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == frame.children.size()) {
            // A document's root can be settled only now, when all its children have been copied.
            sync_copied_document(frame.copy);
            frames.pop_back();
            path.leave();
            continue;
        }
        Value child = frame.children[frame.next++];
        if (!child.is(ValueKind::Object)) {
            append_fresh_child(frame.copy, child);
            continue;
        }
        ObjectValue child_source = child.object();
        // A tree edited into containing itself is copied up to where it repeats.
        if (!path.enter(child_source.identity()))
            continue;
        Value child_copy = clone_one(child_source, owner_document);
        append_fresh_child(frame.copy, child_copy);
        ObjectValue copy_object = child_copy.object();
        // The push may move the frames and leave the reference above dangling, so nothing may use
        // frame after it in this round.
        frames.push_back({ xml_object_array_field(child_source, "children").value_or(ValueList {}), 0, copy_object });
    }
    return root;
}

void normalize_xml_children(ObjectValue const& node)
{
    auto children = xml_object_array_field(node, "children");
    // A node without the field ends up with an empty list.
    if (!children)
        children.emplace();
    ValueList merged;
    merged.reserve(children->size());
    for (auto& child : *children) {
        if (!merged.empty() && child.is(ValueKind::Object) && merged.back().is(ValueKind::Object)) {
            ObjectValue last = merged.back().object();
            ObjectValue current = child.object();
            // Three neighbouring texts a, b, c end as one text abc in the first node, and the
            // other two leave the list. Any other node between two texts keeps them apart. The
            // identity test stops a text listed twice from being joined to itself.
            if (is_text_node(last) && is_text_node(current) && !last.same_object(current)) {
                // The surviving node is changed where it is, so a script that holds it sees the
                // joined text. Only the children of this node are joined; deeper levels are not
                // visited.
                last.insert_field("nodeValue", Value::string(rendered_field(last, "nodeValue") + rendered_field(current, "nodeValue")));
                continue;
            }
        }
        merged.push_back(std::move(child));
    }
    node.insert_field("children", Value::array(std::move(merged)));
}

// ==== Attributes ====

std::optional<Value> xml_attribute_node(ObjectValue const& element, std::string_view name)
{
    auto attributes = xml_object_array_field(element, "attributes");
    if (!attributes)
        return std::nullopt;
    auto local = xml_local_name(name);
    for (auto const& attribute : *attributes) {
        if (!attribute.is(ValueKind::Object))
            continue;
        std::string attribute_name = xml_node_name(attribute.object());
        // Either the full name or the local part is enough, so id finds x:id. With several
        // candidates the first in the list answers.
        if (attribute_name == name || xml_local_name(attribute_name) == local)
            return attribute;
    }
    return std::nullopt;
}

std::optional<Value> xml_attribute_node_ns(ObjectValue const& element, std::string_view uri, std::string_view local)
{
    auto attributes = xml_object_array_field(element, "attributes");
    if (!attributes)
        return std::nullopt;
    for (auto const& attribute : *attributes) {
        // The kind test comes first, as the name comparison takes an object. Both the local name
        // and the namespace must fit; the prefix plays no part.
        if (attribute.is(ValueKind::Object) && name_matches_local(attribute.object(), local)
            && xml_namespace_matches(attribute, uri))
            return attribute;
    }
    return std::nullopt;
}

std::optional<std::string> xml_attribute_value(ObjectValue const& element, std::string_view name)
{
    auto attribute = xml_attribute_node(element, name);
    if (!attribute)
        return std::nullopt;
    return attribute->object().with_field("nodeValue", [](Value const* value) -> std::optional<std::string> {
        if (!value)
            return std::nullopt;
        return render(*value);
    });
}

void set_xml_attribute(ObjectValue const& element, Value const& attribute)
{
    if (!attribute.is(ValueKind::Object))
        return;
    ObjectValue attr = attribute.object();
    // Names are copied out before the filter runs, because the comparisons below hold views into
    // them.
    std::string name = xml_node_name(attr);
    std::string uri = namespace_text(attr).value_or(std::string());
    std::string_view local = xml_local_name(name);
    attr.insert_field(std::string(OWNER_ELEMENT_FIELD), Value::object(element));
    if (auto owner = element.get_field(OWNER_DOCUMENT_FIELD))
        attr.insert_field(std::string(OWNER_DOCUMENT_FIELD), std::move(*owner));
    filter_attributes(element, [&](ObjectValue const& other) {
        std::string other_name = xml_node_name(other);
        // Answering false drops the other attribute. One of the same full name goes in any case.
        if (other_name == name)
            return false;
        // With a namespace, the same local name under another prefix is the same attribute: a:id
        // and b:id bound to one URI replace each other. Under different URIs both stay.
        return uri.empty() || xml_local_name(other_name) != local || !xml_namespace_matches(Value::object(other), uri);
    }, attribute);
}

void remove_xml_attribute(ObjectValue const& element, std::string_view name)
{
    auto local = xml_local_name(name);
    filter_attributes(element, [&](ObjectValue const& attribute) {
        std::string attribute_name = xml_node_name(attribute);
        // Kept only if both the full name and the local part differ, so removing id takes x:id
        // with it. This is the same test by which xml_attribute_node finds an attribute.
        return attribute_name != name && xml_local_name(attribute_name) != local;
    });
}

void remove_xml_attribute_ns(ObjectValue const& element, std::string_view uri, std::string_view local)
{
    filter_attributes(element, [&](ObjectValue const& attribute) {
        return !name_matches_local(attribute, local) || !xml_namespace_matches(Value::object(attribute), uri);
    });
}

// ==== Node maps ====

void replace_xml_node_map_item(ValueList& items, Value const& node, bool by_namespace)
{
    if (node.is(ValueKind::Object)) {
        ObjectValue object = node.object();
        std::string name = xml_node_name(object);
        auto uri = namespace_text(object);
        std::erase_if(items, [&](Value const& item) {
            if (!item.is(ValueKind::Object))
                return false;
            ObjectValue other = item.object();
            if (!by_namespace)
                return xml_node_name(other) == name;
            // A node without a namespace field replaces nothing in this mode and is simply added.
            // Prefixes are ignored, as in set_xml_attribute.
            return uri && name_matches_local(other, xml_local_name(name)) && xml_namespace_matches(item, *uri);
        });
    }
    // Appended in every case, so a replaced item moves to the end of the map.
    items.push_back(node);
}

Value remove_xml_named_item(ValueList& items, std::string_view name, std::string_view uri)
{
    Value first = Value::null();
    std::erase_if(items, [&](Value const& item) {
        if (!item.is(ValueKind::Object))
            return false;
        ObjectValue object = item.object();
        std::string item_name = xml_node_name(object);
        // The full name is enough whatever the URI. The local part counts when the URI is empty or
        // fits, so id with an empty URI takes both id and x:id.
        bool matches = item_name == name
            || (xml_local_name(item_name) == name && (uri.empty() || xml_namespace_matches(item, uri)));
        // All matches go, but the caller gets the first one.
        if (matches && first.is_null())
            first = item;
        return matches;
    });
    return first;
}

// ==== Walks ====

namespace {

// Elements and leaves keep their children at different slots; a leaf's slot is tried second.
XmlListField children_of(ObjectData const& data)
{
    auto const& fields = data.fields;
    // A leaf is recognised by the name at its slot, not by its type. Other nodes go through
    // xml_slot_field, which searches by name if its guess fails, so a node with unusual fields is
    // still read correctly.
    if (fields.size() > LEAF_CHILDREN_SLOT && fields.size() <= 8) {
        auto leaf = fields.listed()[LEAF_CHILDREN_SLOT];
        if (leaf.first == "children")
            return xml_viewed_list(&leaf.second);
    }
    return xml_viewed_list(xml_slot_field(data, ELEMENT_CHILDREN_SLOT, "children"));
}

XmlListField walked_children(ObjectValue const& object) { return object.with_data(children_of); }

// Visits the node and every node below it in document order, each lent without a count, so a
// walk that keeps few of them queues nothing for the cycle collector. The visit answers the
// node's children, which it may read under the same lock as what it looks at, and changes no node.
template<typename Visit>
void walk_descendant_lists(Value const& node, Visit&& visit)
{
    struct Frame {
        XmlListField children;
        size_t next = 0;
    };
    std::vector<Frame> frames;
    WalkPath path;
    // The visit runs before a frame exists, which is what makes a parent come before its children.
    node.with_object([&](ObjectValue const& object) {
        path.enter(object.identity());
        frames.push_back({ visit(node, object) });
    });
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == frame.children.items.size()) {
            frames.pop_back();
            path.leave();
            continue;
        }
        // The items stay put while the frames grow: the holder keeps the array box.
        Value const& child = frame.children.items[frame.next++];
        if (!child.is(ValueKind::Object))
            continue;
        child.with_object([&](ObjectValue const& object) {
            // A node already on the path is its own ancestor. It is passed over without a visit,
            // which ends the walk on a tree that contains itself.
            if (!path.enter(object.identity()))
                return;
            frames.push_back({ visit(child, object) });
        });
    }
}

template<typename Visit>
void walk_descendants(Value const& node, Visit&& visit)
{
    walk_descendant_lists(node, [&](Value const& value, ObjectValue const& object) {
        // The visit has finished before the children are read, in a second access to the node.
        visit(value, object);
        return walked_children(object);
    });
}

}

ValueList xml_descendants(Value const& node)
{
    // A value that is no node is its own only descendant. Otherwise the node itself comes first in
    // the list.
    if (!node.is(ValueKind::Object))
        return { node };
    ValueList out;
    walk_descendants(node, [&](Value const& value, ObjectValue const&) { out.push_back(value); });
    return out;
}

ValueList xml_descendant_elements(Value const& node, bool include_self)
{
    Value start = node;
    if (node.is(ValueKind::Object) && is_document(node.object())) {
        // A document without its element is walked like any node, so elements among its
        // children are still found.
        if (auto root = node.object().get_field("documentElement"); root && root->is(ValueKind::Object)) {
            // The walk begins at the root element and counts it whatever the caller asked, since
            // for a document the root is a descendant.
            start = std::move(*root);
            include_self = true;
        }
    }
    if (!start.is(ValueKind::Object))
        return {};
    ValueList out;
    walk_descendants(start, [&](Value const& value, ObjectValue const& object) {
        // Addresses are enough to recognise the start: the walk passes start itself by reference
        // at its first visit, and every other value lies in some list.
        if (is_element(object) && (include_self || &value != &start))
            out.push_back(value);
    });
    return out;
}

Value const* xml_slot_field(ObjectData const& data, size_t slot, std::string_view name)
{
    auto const& fields = data.fields;
    // Tries the expected position and accepts it only if the name agrees, so a wrong guess is
    // never an answer. The pointer leads into the object's data and must not be kept beyond the
    // with_data call it came from.
    if (slot < fields.size() && fields.size() <= 8) {
        auto entry = fields.listed()[slot];
        if (names::same_bytes(entry.first, name))
            return &entry.second;
    }
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
}

namespace {

// The name match of xml_name_matches against a name field, without copying a text name.
bool name_field_matches(Value const* value, std::string_view wanted)
{
    // Filled only when the name is not a text; declared out here because the view below may point
    // into it.
    std::string storage;
    std::string_view own;
    if (value && value->is(ValueKind::String))
        own = value->text();
    else if (value)
        own = storage = render(*value);
    return own == wanted || xml_local_name(own) == wanted;
}

}

ValueList xml_descendant_elements_named(Value const& node, bool include_self, std::string_view name,
    std::optional<std::string_view> uri)
{
    // A pointer rather than a copy, so that the address test in the walk can single out the start
    // node, whichever of the two it is.
    Value const* start = &node;
    Value root;
    if (node.is(ValueKind::Object) && node.with_object(is_document)) {
        root = node.with_object([](ObjectValue const& document) { return document.get_field("documentElement").value_or(Value()); });
        if (root.is(ValueKind::Object)) {
            start = &root;
            include_self = true;
        }
    }
    if (!start->is(ValueKind::Object))
        return {};
    // A prefix in the wanted name is cut off, so svg:rect looks for rect under any prefix. Which
    // namespace counts is decided by the URI alone.
    size_t colon = name.rfind(':');
    std::string_view wanted = colon == std::string_view::npos ? name : name.substr(colon + 1);
    bool any = name == "*";
    ValueList out;
    walk_descendant_lists(*start, [&](Value const& value, ObjectValue const& object) {
        bool fits = false;
        // Type, name and children are read in one access instead of three. The length 11 is that
        // of xml_element and rules out many other types before the names are compared.
        XmlListField children = object.with_data([&](ObjectData const& data) {
            fits = (include_self || &value != start) && data.type_name.size() == 11
                && names::normalized_eq(data.type_name, "xml_element")
                && (any || name_field_matches(xml_slot_field(data, ELEMENT_NAME_SLOT, "nodeName"), wanted));
            return children_of(data);
        });
        // The namespace is tested outside with_data, because xml_namespace_matches reads the
        // node's fields again by itself.
        if (fits && (!uri || xml_namespace_matches(value, *uri)))
            out.push_back(value);
        return children;
    });
    return out;
}

std::optional<Value> xml_attribute_value_of(ObjectValue const& element, std::string_view name)
{
    std::string_view local = xml_local_name(name);
    // Three answers are possible: nothing for an attribute of another name, void for a match
    // without a value, and otherwise the value. Void ends the search, so a later attribute of the
    // same name is not tried.
    auto in_attribute = [&](Value const& attribute) -> std::optional<Value> {
        if (!attribute.is(ValueKind::Object))
            return std::nullopt;
        return attribute.with_object([&](ObjectValue const& attr) {
            return attr.with_data([&](ObjectData const& data) -> std::optional<Value> {
                Value const* own = xml_slot_field(data, ATTRIBUTE_NAME_SLOT, "nodeName");
                std::string storage;
                std::string_view own_name;
                if (own && own->is(ValueKind::String))
                    own_name = own->text();
                else if (own)
                    own_name = storage = render(*own);
                if (own_name != name && xml_local_name(own_name) != local)
                    return std::nullopt;
                Value const* value = xml_slot_field(data, ATTRIBUTE_VALUE_SLOT, "nodeValue");
                if (!value)
                    return Value();
                // A text is shared, not copied; it is copied when either holder writes it.
                return value->is(ValueKind::String) ? *value : Value::string(render(*value));
            });
        });
    };
    // The first attribute of that name answers; a list that is not an array is copied.
    std::optional<std::optional<Value>> in_place = element.with_data([&](ObjectData const& data) -> std::optional<std::optional<Value>> {
        // The outer optional tells whether the list could be read in place, the inner one what was
        // found. Without the field the search is complete and has found nothing, so no second
        // attempt is made.
        Value const* list = xml_slot_field(data, ELEMENT_ATTRIBUTES_SLOT, "attributes");
        if (!list)
            return std::optional<Value>();
        if (!list->is(ValueKind::Array))
            return std::nullopt;
        // An element among its own attributes cannot be read under its own lock.
        auto items = list->array_view();
        if (std::ranges::any_of(items, [&](Value const& item) { return same_node(item, element); }))
            return std::nullopt;
        for (auto const& attribute : items) {
            if (auto found = in_attribute(attribute))
                return found;
        }
        return std::optional<Value>();
    });
    std::optional<Value> found;
    if (in_place) {
        found = std::move(*in_place);
    } else {
        // The slower way works on a list of its own, after the access to the element has ended, so
        // the element may appear in that list.
        for (auto const& attribute : xml_object_array_field(element, "attributes").value_or(ValueList {})) {
            if ((found = in_attribute(attribute)))
                break;
        }
    }
    // Void served as a marker inside this function. Outside, a match without a value counts as no
    // value, as in xml_attribute_value.
    if (found && found->is_void())
        return std::nullopt;
    return found;
}

bool xml_name_matches(Value const& node, std::string_view name)
{
    // Prefixes on both sides are ignored: x:item matches a node named y:item.
    size_t colon = name.rfind(':');
    std::string_view wanted = colon == std::string_view::npos ? name : name.substr(colon + 1);
    std::string own = xml_node_name(node);
    return own == wanted || xml_local_name(own) == wanted;
}

std::string xml_text_content(Value const& node)
{
    std::string out;
    if (!node.is(ValueKind::Object))
        return out;
    struct Frame {
        XmlListField children;
        size_t next = 0;
    };
    std::vector<Frame> frames;
    WalkPath path;
    bool text = node.with_object([&](ObjectValue const& root) {
        // A text node answers with its own value and has no frame to walk.
        if (is_text_node(root)) {
            out = rendered_field(root, "nodeValue");
            return true;
        }
        path.enter(root.identity());
        frames.push_back({ walked_children(root) });
        return false;
    });
    if (text)
        return out;
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == frame.children.items.size()) {
            frames.pop_back();
            path.leave();
            continue;
        }
        Value const& child = frame.children.items[frame.next++];
        if (!child.is(ValueKind::Object))
            continue;
        child.with_object([&](ObjectValue const& object) {
            // Only text nodes add to the result; other nodes contribute through their children.
            // Text a, an element holding b, then text c give abc, in document order.
            if (is_text_node(object)) {
                object.with_field("nodeValue", [&](Value const* value) {
                    if (value)
                        render_into(out, *value);
                });
                return;
            }
            // Entered only for nodes that get a frame, which keeps each enter paired with the
            // leave made when that frame is popped.
            if (!path.enter(object.identity()))
                return;
            frames.push_back({ walked_children(object) });
        });
    }
    return out;
}

std::optional<XmlFunctionCall> xml_function_call(std::string_view text)
{
    std::string_view trimmed = trim_white_space(text);
    size_t open = trimmed.find('(');
    if (open == std::string_view::npos || !trimmed.ends_with(')'))
        return std::nullopt;
    // The arguments stay one text and are not split. In count(a|b) the parenthesis stands at 5 of
    // 10 characters, so the name is count and the arguments are the 3 characters a|b. For text()
    // the arguments are empty.
    return XmlFunctionCall { names::normalize(trimmed.substr(0, open)),
        std::string(trimmed.substr(open + 1, trimmed.size() - open - 2)) };
}

std::string xml_unquote(std::string_view text)
{
    // At least two characters are required, so a lone quote is not taken for both ends. One pair
    // of equal quotes is removed; text with unequal or missing quotes comes back as it is, and
    // nothing inside is unescaped.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        return std::string(text.substr(1, text.size() - 2));
    return std::string(text);
}

}
