// Path selection over XML nodes, and the namespace bindings handed to libxml2.
#include "runtime/xml/extract.h"

#include "runtime/names.h"
#include "runtime/xml/nodes.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace tanvo::runtime::xml {

namespace {

// Stands in a step list for a "//" between steps. split_xml_path_like emits it as a piece of its
// own, so "a//b" becomes "a", this marker, "b".
constexpr std::string_view DESCENDANT_STEP = "__descendant__";

// The answer is only a preference about order: on true xml_extract tries the library first, and
// still carries on with its own matching when the library gives no answer.
bool goes_to_libxml_first(std::string_view text)
{
    auto call = xml_function_call(text);
    if (!call)
        return xml_xpath_has_complex_features(text);
    static constexpr std::array<std::string_view, 5> numeric = { "sum", "floor", "round", "ceiling", "translate" };
    static constexpr std::array<std::string_view, 5> on_argument = { "not", "count", "number", "string", "boolean" };
    if (std::ranges::find(numeric, call->name) != numeric.end())
        return true;
    // For these calls the argument decides: count(item) stays with the code here, while
    // count(item[@n > 2]) goes to the library because of the ">".
    if (std::ranges::find(on_argument, call->name) != on_argument.end())
        return xml_xpath_has_complex_features(call->arguments);
    return false;
}

ValueList objects_only(ValueList values)
{
    std::erase_if(values, [](Value const& value) { return !value.is(ValueKind::Object); });
    return values;
}

// Takes the text after the leading "//". The first step is matched against every descendant
// object, and the remaining steps are then walked from each match in turn. Results are appended as
// they come, with no removal of duplicates.
ValueList from_descendants(Value const& node, std::string_view rest)
{
    auto steps = split_xml_path_like(rest, '/');
    if (steps.empty())
        return {};
    ValueList selected = select_xml_step(objects_only(xml_descendants(node)), steps.front());
    if (steps.size() == 1)
        return selected;
    std::vector<std::string> remaining(steps.begin() + 1, steps.end());
    ValueList out;
    for (auto const& value : selected) {
        if (!value.is(ValueKind::Object))
            continue;
        for (auto& reached : xml_path_from(value, remaining))
            out.push_back(std::move(reached));
    }
    return out;
}

// Keeps child order and leaves out children that are not elements, such as text nodes.
ValueList element_children(Value const& node)
{
    ValueList out;
    XmlListField children = node.with_object([](ObjectValue const& object) { return xml_list_field(object, "children"); });
    for (auto const& child : children.items) {
        if (child.is(ValueKind::Object) && child.with_object(is_element))
            out.push_back(child);
    }
    return out;
}

// Expects trimmed, non-empty text and a node that is an object; xml_extract checks both. The order
// of the tests matters: "//a" also begins with "/", so the descendant form has to be recognised
// before the absolute one.
ValueList own_shapes(Value const& node, std::string_view text)
{
    if (text == ".")
        return { node };
    if (text.starts_with('@')) {
        return node.with_object([&](ObjectValue const& object) -> ValueList {
            // Tested ahead of the lookup by name, which would otherwise search for an attribute
            // called "*".
            if (text == "@*")
                return xml_object_array_field(object, "attributes").value_or(ValueList {});
            if (auto attribute = xml_attribute_node(object, text.substr(1)))
                return { std::move(*attribute) };
            return {};
        });
    }
    if (text.starts_with("//"))
        return from_descendants(node, text.substr(2));
    if (text.starts_with('/')) {
        // A lone "/" has nothing after its slashes, so the step list is empty and
        // xml_absolute_path_from hands back the node itself. "/a/b" becomes the steps "a" and "b".
        size_t start = text.find_first_not_of('/');
        return xml_absolute_path_from(node, split_xml_path_like(start == std::string_view::npos ? "" : text.substr(start), '/'));
    }
    if (text == "*")
        return element_children(node);
    auto steps = split_xml_path_like(text, '/');
    if (steps.empty())
        return {};
    ValueList reached = xml_path_from(node, steps);
    if (!reached.empty())
        return reached;
    // An empty walk may mean no match or a form the walk does not handle, so the library gets a
    // try. If it has no answer either, the result is an empty list.
    return xml_extract_libxslt(node, text).value_or(ValueList {});
}

// Without the white space around it, and without an XML declaration in front.
std::string_view without_declaration(std::string_view text)
{
    text = trim_white_space(text);
    if (text.starts_with("<?xml")) {
        // A declaration without its closing "?>" is left in place, and the parser decides what to
        // do with the text.
        if (size_t end = text.find("?>"); end != std::string_view::npos)
            text = trim_white_space(text.substr(end + 2));
    }
    return text;
}

std::optional<Value> element_from_text(std::string_view text)
{
    auto parsed = parse_xml_document(without_declaration(text));
    if (parsed.is_error())
        return std::nullopt;
    Value document = parsed.release_value();
    if (!document.is(ValueKind::Object))
        return std::nullopt;
    return document.object().get_field("documentElement");
}

// The first binding of a prefix wins. If "p" is bound to "u1" near the root and to "u2" further
// down, "u1" stays, which makes the order of the walk in xml_collect_namespace_bindings
// significant.
void bind_once(NamespaceBindings& bindings, std::string_view prefix, std::string uri)
{
    if (bindings.find(prefix) == bindings.end())
        bindings.emplace(std::string(prefix), std::move(uri));
}

// A namespaceURI that is a non-empty string value; another kind of value binds nothing.
std::optional<std::string> namespace_string(ObjectValue const& object)
{
    return object.with_field("namespaceURI", [](Value const* value) -> std::optional<std::string> {
        if (!value || !value->is(ValueKind::String) || value->text().empty())
            return std::nullopt;
        return value->text();
    });
}

void bind_from_one(ObjectValue const& object, NamespaceBindings& bindings)
{
    std::string name = xml_node_name(object);
    // An element named "p:item" binds "p" to its own namespace. This runs before the attributes
    // are read, so it takes precedence over an xmlns:p declaration on the same element.
    if (size_t colon = name.find(':'); colon != std::string::npos) {
        if (auto uri = namespace_string(object))
            bind_once(bindings, std::string_view(name).substr(0, colon), std::move(*uri));
    }
    XmlListField attributes = xml_list_field(object, "attributes");
    for (auto const& attribute : attributes.items) {
        if (!attribute.is(ValueKind::Object))
            continue;
        attribute.with_object([&](ObjectValue const& attr) {
            std::string attr_name = xml_node_name(attr);
            // "xmlns:p" declares "p", the part after six characters. The return leaves only the
            // lambda, and keeps "xmlns" itself from being bound as a prefix by the test below. A
            // plain "xmlns" has no colon and binds nothing.
            if (attr_name.starts_with("xmlns:")) {
                auto value = attr.get_field("nodeValue");
                if (value)
                    bind_once(bindings, std::string_view(attr_name).substr(6), render(*value));
                return;
            }
            if (size_t colon = attr_name.find(':'); colon != std::string::npos) {
                if (auto uri = namespace_string(attr))
                    bind_once(bindings, std::string_view(attr_name).substr(0, colon), std::move(*uri));
            }
        });
    }
}

}

// Tries the forms in a fixed order: the library for expressions that suit it, then unions,
// function calls and finally plain paths. Blank text or a node that is not an object selects
// nothing.
ValueList xml_extract(Value const& node, std::string_view expression)
{
    std::string_view text = trim_white_space(expression);
    if (text.empty() || !node.is(ValueKind::Object))
        return {};
    // Lives until the function returns, so the nested calls made for union members count as deeper
    // levels. Past the limit the selection is empty.
    XPathDepth depth(XPathDepth::Kind::Selection);
    if (depth.too_deep())
        return {};
    if (goes_to_libxml_first(text)) {
        // An empty list from the library is a real answer and is returned; only nullopt falls
        // through to the code below.
        if (auto selected = xml_extract_libxslt(node, text))
            return std::move(*selected);
    }
    auto members = split_xml_path_like(text, '|');
    // Members are evaluated separately and joined in the order written, not in document order, and
    // a node matched by two members appears twice. A "|" inside quotes or brackets does not split.
    if (members.size() >= 2) {
        ValueList out;
        for (auto const& member : members) {
            for (auto& value : xml_extract(node, member))
                out.push_back(std::move(value));
        }
        return out;
    }
    if (auto value = xml_xpath_function_value_with_vars(node, text, ValueMap {}))
        return { std::move(*value) };
    return own_shapes(node, text);
}

// Returns nullopt when the library could not be used or failed, and an empty list when it ran and
// matched nothing. The node must be an object. Results are new nodes built from the library's
// answer, not the nodes of the tree passed in.
std::optional<ValueList> xml_extract_libxslt(Value const& node, std::string_view expression)
{
    // Writing the subtree out costs as much as the search; without the library it is not done.
    if (!xml_libxslt::available())
        return std::nullopt;
    // Only this node and what lies below it are written out, so the expression cannot reach its
    // parents or siblings.
    auto document = render_xml_node(node);
    if (document.is_error())
        return std::nullopt;
    NamespaceBindings bindings;
    xml_collect_namespace_bindings(node, bindings);
    xml_libxslt::NamespacePairs pairs(bindings.begin(), bindings.end());
    // Makes a relative path start where the caller stands: at the document, or at the element that
    // became the root of the written text.
    auto start = is_document(node.object()) ? xml_libxslt::ContextNode::Document : xml_libxslt::ContextNode::DocumentElement;
    auto items = xml_libxslt::evaluate_xpath(document.value(), expression, pairs, start);
    if (items.is_error())
        return std::nullopt;
    return xml_values_from_xpath_items(items.value());
}

ValueList xml_values_from_xpath_items(std::vector<xml_libxslt::XPathValue> const& items)
{
    using Kind = xml_libxslt::XPathValue::Kind;
    ValueList out;
    out.reserve(items.size());
    for (auto const& item : items) {
        switch (item.kind) {
        case Kind::String: out.push_back(Value::string(item.first)); break;
        case Kind::Element:
        case Kind::Document:
            // Both kinds arrive as markup and are parsed again, so a document comes back as its
            // root element. An item that does not parse is dropped, and the result can be shorter
            // than the input.
            if (auto element = element_from_text(item.first); element && element->is(ValueKind::Object))
                out.push_back(std::move(*element));
            break;
        case Kind::Attribute: out.push_back(xml_attr_value(item.first, item.second, std::nullopt)); break;
        case Kind::Text: out.push_back(xml_text_value(item.first)); break;
        case Kind::Comment: out.push_back(xml_generic_node("xml_comment", "COMMENT_NODE", item.first)); break;
        case Kind::CData: out.push_back(xml_generic_node("xml_cdataSection", "CDATA_SECTION_NODE", item.first)); break;
        case Kind::ProcessingInstruction:
            out.push_back(xml_generic_node("xml_processingInstruction", "PROCESSING_INSTRUCTION_NODE", item.second, item.first));
            break;
        }
    }
    return out;
}

// A plain text search, not a parse: an operator inside a quoted literal counts too. The blanks in
// " and " and " or " keep names such as "brand" or "order" from matching.
bool xml_xpath_has_complex_features(std::string_view expression)
{
    std::string lowered = names::normalize(expression);
    static constexpr std::array<std::string_view, 9> markers = { " and ", " or ", "!=", ">=", "<=", ">", "<", "[not(", "[number(" };
    return std::ranges::any_of(markers, [&](std::string_view marker) { return lowered.find(marker) != std::string::npos; });
}

void xml_collect_namespace_bindings(Value const& node, NamespaceBindings& bindings)
{
    if (!node.is(ValueKind::Object))
        return;
    // Depth first in document order; a tree edited into containing itself is not entered twice.
    std::vector<Value> pending { node };
    std::unordered_set<void const*> seen;
    while (!pending.empty()) {
        Value next = std::move(pending.back());
        pending.pop_back();
        ObjectValue object = next.object();
        if (!seen.insert(object.identity()).second)
            continue;
        bind_from_one(object, bindings);
        if (auto children = xml_object_array_field(object, "children")) {
            // Pushed in reverse because the stack is popped from the back. The first child is then
            // visited first, which bind_once relies on to keep the earliest binding.
            for (auto it = children->rbegin(); it != children->rend(); ++it) {
                if (it->is(ValueKind::Object))
                    pending.push_back(std::move(*it));
            }
        }
    }
}

// Splits only at top level: "a[b/c]/d" gives "a[b/c]" and "d". Quotes and brackets stay in the
// pieces, and empty pieces are dropped. Only '/' and '|' act as separators.
std::vector<std::string> split_xml_path_like(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    std::string current;
    // Holds the opening quote character, so the other kind of quote, brackets and separators are
    // all ordinary text until it closes.
    std::optional<char> quote;
    size_t depth = 0;
    auto flush_trimmed = [&] {
        std::string_view trimmed = trim_white_space(current);
        if (!trimmed.empty())
            pieces.emplace_back(trimmed);
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            current += c;
            if (c == *quote)
                quote.reset();
            continue;
        }
        if (c == '"' || c == '\'') {
            current += c;
            quote = c;
        } else if (c == '[' || c == '(') {
            current += c;
            ++depth;
        } else if (c == ']' || c == ')') {
            current += c;
            // A stray closing bracket is ignored; the unsigned depth would otherwise wrap round
            // and stop all further splitting.
            if (depth > 0)
                --depth;
        } else if (c == '/' && separator == '/' && depth == 0) {
            if (!current.empty())
                pieces.push_back(std::exchange(current, std::string()));
            if (i + 1 < text.size() && text[i + 1] == '/') {
                pieces.emplace_back(DESCENDANT_STEP);
                ++i;
            }
        } else if (c == '|' && separator == '|' && depth == 0) {
            flush_trimmed();
        } else {
            current += c;
        }
    }
    flush_trimmed();
    return pieces;
}

// The first step is tested against the starting element itself, not its children: "/a/b" needs a
// root "a" and then selects "b" from it. A node that is not a document serves as its own root.
ValueList xml_absolute_path_from(Value const& node, std::vector<std::string> const& steps)
{
    if (steps.empty())
        return { node };
    Value start = node;
    // A document without a root element turns into null here, which the object check below changes
    // into an empty result.
    if (node.is(ValueKind::Object) && is_document(node.object()))
        start = node.object().get_field("documentElement").value_or(Value::null());
    if (!start.is(ValueKind::Object) || select_xml_step({ start }, steps.front()).empty())
        return {};
    if (steps.size() == 1)
        return { start };
    return xml_path_from(start, std::vector<std::string>(steps.begin() + 1, steps.end()));
}

}
