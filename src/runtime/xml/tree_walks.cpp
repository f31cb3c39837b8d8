// Lookups in node lists, shared by element lookup, named-node maps and the XPath evaluator. Each
// keeps the list's order and answers the first object that fits.
#include "runtime/xml/nodes.h"

namespace tanvo::runtime::xml {

namespace {

// Linear scans over a list of nodes, in which values that are not objects are passed over. The
// lookups stop at the first match and answer nothing when there is none, while the tag-name search
// collects all matches and may return an empty list. None of them goes down into children, so the
// list has to hold all the nodes to be searched.
bool named_whole_or_local(ObjectValue const& object, std::string_view name)
{
    std::string own = xml_node_name(object);
    return own == name || xml_local_name(own) == name;
}

}

std::optional<Value> xml_element_by_id(ValueList const& nodes, std::string_view id)
{
    for (auto const& node : nodes) {
        if (node.is(ValueKind::Object) && node.with_object([&](ObjectValue const& object) { return xml_attribute_value(object, "id") == id; }))
            return node;
    }
    return std::nullopt;
}

std::optional<Value> xml_node_by_name(ValueList const& nodes, std::string_view name)
{
    for (auto const& node : nodes) {
        if (node.is(ValueKind::Object) && node.with_object([&](ObjectValue const& object) { return named_whole_or_local(object, name); }))
            return node;
    }
    return std::nullopt;
}

std::optional<Value> xml_node_by_name_ns(ValueList const& nodes, std::string_view uri, std::string_view local)
{
    for (auto const& node : nodes) {
        // Both the local name and the namespace have to fit.
        if (node.is(ValueKind::Object) && xml_local_name(xml_node_name(node)) == local
            && xml_namespace_matches(node, uri))
            return node;
    }
    return std::nullopt;
}

// A node must pass both filters. The name "*" lets any name through, and a missing uri leaves the
// namespace untested.
ValueList xml_elements_by_tag_name(ValueList const& nodes, std::string_view name, std::optional<std::string_view> uri)
{
    ValueList found;
    for (auto const& node : nodes) {
        if (!node.is(ValueKind::Object))
            continue;
        if (name != "*" && !xml_name_matches(node, name))
            continue;
        if (uri && !xml_namespace_matches(node, *uri))
            continue;
        found.push_back(node);
    }
    return found;
}

std::optional<Value> xml_first_element(ValueList const& nodes)
{
    for (auto const& node : nodes) {
        // Passes over text, comments and other nodes before the first element.
        if (node.is(ValueKind::Object) && node.with_object(is_element))
            return node;
    }
    return std::nullopt;
}

}
