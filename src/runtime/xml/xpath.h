// The XPath step evaluator, the XPath functions, XSLT and the libxml2 bridge, which path
// selection hands its work to.
//
// Not built yet. Until they are, each entry answers nothing: a step selects no candidate, a path
// reaches no value, no call is a function the evaluator knows, the bridge is not available and
// reports so, and a transformation fails with "XSLT is not built yet".
#pragma once

#include "error.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::runtime::xml {

// The candidates that pass the step's node test and predicates, in order.
ValueList select_xml_step(ValueList const& candidates, std::string_view step);
// The values reached by the steps one after the other; "__descendant__" is descendant-or-self.
ValueList xml_path_from(Value const& node, std::vector<std::string> const& steps);
// The value of a call of a function the evaluator answers, or nothing.
std::optional<Value> xml_xpath_function_value_with_vars(Value const& node, std::string_view expression,
    ValueMap const& variables);
Result<Value> xml_transform_node(Value const& node, std::string_view sheet, ValueMap const& variables);

namespace xml_libxslt {

struct XPathValue {
    enum class Kind : uint8_t { String, Element, Document, Attribute, Text, Comment, CData, ProcessingInstruction };
    Kind kind;
    std::string first;   // the text, name or target
    std::string second;  // an attribute's value, an instruction's content
};

using NamespacePairs = std::vector<std::pair<std::string, std::string>>;

// False when libxml2 cannot be loaded; evaluate_xpath then only reports that.
bool available();
// The error is libxml2's, or that it cannot be loaded.
Result<std::vector<XPathValue>> evaluate_xpath(std::string_view document, std::string_view expression,
    NamespacePairs const& namespaces);

}

}
