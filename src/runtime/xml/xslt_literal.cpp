// The own XSLT interpreter's literal result elements with attribute value templates, choose,
// and the ordering of a for-each selection.
#include "runtime/names.h"
#include "runtime/text/text.h"
#include "runtime/xml/nodes.h"
#include "runtime/xml/xpath.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tanvo::runtime::xml {

namespace {

// A node without a children array gives an empty list, so callers can loop over the result without
// a check.
ValueList children_of(ObjectValue const& node)
{
    return xml_object_array_field(node, "children").value_or(ValueList {});
}

// Scans the text once; `open` decides whether a character goes to the output or to the pending
// expression. For example, "a{x}b" yields "a", then the string value of x, then "b".
std::string attribute_value_template(Value const& context, std::string_view value, ValueMap const& variables)
{
    std::string out;
    std::string expression;
    bool open = false;
    for (char c : value) {
        if (!open) {
            if (c == '{')
                open = true;
            else
                out += c;
        } else if (c == '}') {
            out += xml_xpath_string_value_with_vars(context, trim_white_space(expression), variables);
            expression.clear();
            open = false;
        } else {
            expression += c;
        }
    }
    // A brace that is never closed is put back with the text after it, so "a{b" comes out
    // unchanged instead of losing its tail.
    if (open)
        out += "{" + expression;
    return out;
}

// The leading space lets each call follow the element name or the attribute before it. The value
// is escaped here, so callers pass raw text; the name is written as it stands.
void append_attribute(std::string& out, std::string_view name, std::string_view value)
{
    out += ' ';
    out += name;
    out += "=\"";
    out += text::escape_xml(value);
    out += '"';
}

}

// The start tag stays unclosed while literal attributes and then attribute instructions are
// appended to it. Anything but an object renders as empty text, and a failure in a nested render
// abandons the whole element.
Result<std::string> render_literal_xslt_element(Value const& context, Value const& element, ValueMap const& variables)
{
    if (!element.is(ValueKind::Object))
        return std::string();
    ObjectValue object = element.object();
    std::string name = xml_node_name(object);
    std::string out = "<" + name;
    for (auto const& attribute : xml_object_array_field(object, "attributes").value_or(ValueList {})) {
        if (!attribute.is(ValueKind::Object))
            continue;
        std::string attribute_name = xml_node_name(attribute);
        // Namespace declarations such as xmlns and xmlns:xsl are not copied to the output.
        if (attribute_name.size() >= 5 && attribute_name.starts_with("xmlns"))
            continue;
        auto value = attribute.object().get_field("nodeValue");
        append_attribute(out, attribute_name, attribute_value_template(context, value ? render(*value) : std::string(), variables));
    }
    // Attribute instructions are children in the stylesheet but belong in the start tag, so they
    // need this pass of their own before the tag is closed.
    for (auto const& child : children_of(object)) {
        if (!child.is(ValueKind::Object))
            continue;
        ObjectValue instruction = child.object();
        if (xslt_local_name(instruction) != "attribute" || !is_xslt_instruction(instruction))
            continue;
        auto attribute_name = xml_attribute_value(instruction, "name");
        if (!attribute_name || attribute_name->empty())
            continue;
        append_attribute(out, *attribute_name, TRY(render_xslt_children(context, child, variables)));
    }
    // The content has to be known before the tag can end: empty content gives "<br/>", other
    // content gives "<p>...</p>".
    std::string content = TRY(render_xslt_children(context, element, variables));
    if (content.empty())
        return out + "/>";
    out += '>';
    out += content;
    out += "</" + name + ">";
    return out;
}

// The first `when` whose test holds is rendered and ends the search, so later tests are not
// evaluated. With no match and no `otherwise`, the result is empty text.
Result<std::string> render_xslt_choose(Value const& context, Value const& choose, ValueMap const& variables)
{
    if (!choose.is(ValueKind::Object))
        return std::string();
    std::optional<Value> otherwise;
    for (auto const& child : children_of(choose.object())) {
        if (!child.is(ValueKind::Object))
            continue;
        std::string local = xslt_local_name(child.object());
        if (local == "when") {
            std::string test = xml_attribute_value(child.object(), "test").value_or("");
            if (xml_xpath_truthy(context, test, variables))
                return render_xslt_children(context, child, variables);
        } else if (local == "otherwise") {
            // Only remembered here, so that a `when` standing after it still gets its turn.
            otherwise = child;
        }
    }
    if (!otherwise)
        return std::string();
    return render_xslt_children(context, *otherwise, variables);
}

// Keys are computed once per node. NaN keys go after every number in either direction, so the
// order stays total and the sort keeps every node once.
void sort_xslt_selection(ValueList& nodes, ObjectValue const& sort, ValueMap const& variables)
{
    if (nodes.size() < 2)
        return;
    std::string select = xml_attribute_value(sort, "select").value_or(".");
    bool descending = names::normalize(xml_attribute_value(sort, "order").value_or("")) == "descending";
    bool numeric = names::normalize(xml_attribute_value(sort, "data-type").value_or("")) == "number";
    // Indices are sorted instead of nodes, because keys[i] must keep belonging to nodes[i] while
    // the comparator runs.
    std::vector<size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), 0);
    if (numeric) {
        std::vector<double> keys;
        keys.reserve(nodes.size());
        for (auto const& node : nodes)
            keys.push_back(xml_xpath_argument_number(node, select, variables).value_or(std::nan("")));
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            double x = keys[a], y = keys[b];
            // Plain `<` would make NaN equivalent to every number, which breaks the ordering that
            // stable_sort requires. Here 3 against NaN is true, NaN against 3 is false, and two
            // NaNs are equivalent.
            if (std::isnan(x) || std::isnan(y))
                return !std::isnan(x) && std::isnan(y);
            // Swapping the comparison, rather than reversing the sorted list, leaves nodes with
            // equal keys in selection order when descending too.
            return descending ? x > y : x < y;
        });
    } else {
        std::vector<std::string> keys;
        keys.reserve(nodes.size());
        for (auto const& node : nodes)
            keys.push_back(xml_xpath_string_value_with_vars(node, select, variables));
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return descending ? keys[b] < keys[a] : keys[a] < keys[b];
        });
    }
    ValueList sorted;
    sorted.reserve(nodes.size());
    // `order` is a permutation, so each node is moved from exactly once. Ascending keys 3, 1, 2
    // give the order 1, 2, 0.
    for (size_t i : order)
        sorted.push_back(std::move(nodes[i]));
    nodes = std::move(sorted);
}

}
