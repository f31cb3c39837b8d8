// Path selection: the one entry through which an XPath expression is evaluated against a node.
// It chooses between libxml2 and the own evaluator (xpath.h), falls back from one to the other
// without a word, and answers a few shapes itself (".", "@name", "@*", "*", "/", "//", unions).
#pragma once

#include "runtime/xml/xpath.h"
#include "value.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo::runtime::xml {

// Never fails: what cannot be evaluated selects nothing.
ValueList xml_extract(Value const& node, std::string_view expression);
// The values libxml2 selects from the node's subtree written out as a document of its own;
// nothing when the library is missing or reports an error.
std::optional<ValueList> xml_extract_libxslt(Value const& node, std::string_view expression);
// libxml2's items as new, unattached nodes; an element that does not read back is dropped.
ValueList xml_values_from_xpath_items(std::vector<xml_libxslt::XPathValue> const& items);
bool xml_xpath_has_complex_features(std::string_view expression);

// Prefix to URI, in prefix order; a prefix keeps the first URI it is bound to.
using NamespaceBindings = std::map<std::string, std::string, std::less<>>;
void xml_collect_namespace_bindings(Value const& node, NamespaceBindings& bindings);

// Union members ('|') or location steps ('/'), with quotes, brackets and parentheses kept
// whole, so that count(a|b) stays one member; "//" leaves the step "__descendant__".
std::vector<std::string> split_xml_path_like(std::string_view text, char separator);
// From the document element (or the node itself), when it passes the first step.
ValueList xml_absolute_path_from(Value const& node, std::vector<std::string> const& steps);

}
