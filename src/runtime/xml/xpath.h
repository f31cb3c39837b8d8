// The own XPath evaluator (location steps in xpath_paths.cpp, functions and values in
// xpath_values.cpp), the own XSLT interpreter (xslt.cpp, xslt_literal.cpp) and the run-time
// bridge to libxml2 and libxslt (xml_libxslt.cpp), which path selection hands its work to.
//
// Nothing here fails on a bad expression: what the evaluator cannot use selects nothing, gives
// an empty text or false, and the caller goes on with its other readings.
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

// ==== Location paths (xpath_paths.cpp) ====

struct XmlStep {
    std::string axis;
    std::string test;
    std::vector<std::string> predicates;
};
XmlStep split_xml_step(std::string_view step);
bool xml_step_name_matches(Value const& node, std::string_view test);
ValueList apply_xml_predicates(ValueList list, std::vector<std::string> const& predicates);
// The node passes the step's node test and predicates; the axis is not read.
bool xml_step_matches(Value const& node, std::string_view step);
// The candidates that pass the step's node test and predicates, in order.
ValueList select_xml_step(ValueList const& candidates, std::string_view step);
// The values reached by the steps one after the other; "__descendant__" is descendant-or-self.
ValueList xml_path_from(Value const& node, std::vector<std::string> const& steps);
ValueList xml_sibling_axis(Value const& node, bool following);
ValueList xml_document_order_axis(Value const& node, bool following);

// ==== Functions and values (xpath_values.cpp) ====

// The value of a call of a function the evaluator answers, or nothing.
std::optional<Value> xml_xpath_function_value_with_vars(Value const& node, std::string_view expression,
    ValueMap const& variables);
std::string xml_xpath_string_value_with_vars(Value const& node, std::string_view expression, ValueMap const& variables);
bool xml_xpath_truthy(Value const& node, std::string_view expression, ValueMap const& variables);
std::string xml_xpath_comparison_value(Value const& node, std::string_view text, ValueMap const& variables);
std::string xml_xpath_argument_string(Value const& node, std::string_view argument, ValueMap const& variables);
std::optional<double> xml_xpath_argument_number(Value const& node, std::string_view argument, ValueMap const& variables);
// The inside of a quoted literal; nothing when the text is no literal.
std::optional<std::string_view> xml_literal(std::string_view text);
std::optional<double> xml_number_text(std::string_view text);
std::vector<std::string> split_function_args(std::string_view arguments);

// Counts the nesting of XPath evaluations on this thread; past the limit nothing is evaluated,
// so a deeply nested expression gives no value instead of exhausting the stack. Function calls
// and selections count apart, because every nested call passes through both.
class XPathDepth {
public:
    static constexpr int LIMIT = 1000;
    enum class Kind : uint8_t { Call, Selection };
    explicit XPathDepth(Kind);
    ~XPathDepth();
    XPathDepth(XPathDepth const&) = delete;
    XPathDepth& operator=(XPathDepth const&) = delete;
    bool too_deep() const { return *m_counter > LIMIT; }

private:
    int* m_counter;
};

// ==== XSLT (xslt.cpp, xslt_literal.cpp) ====

inline constexpr std::string_view XSLT_NAMESPACE_URI = "http://www.w3.org/1999/XSL/Transform";

Result<Value> xml_transform_node(Value const& node, std::string_view sheet, ValueMap const& variables);
Result<std::string> render_xslt_children(Value const& context, Value const& element, ValueMap const& variables);
Result<std::string> render_xslt_node(Value const& context, Value const& node, ValueMap const& variables);
bool is_xslt_instruction(ObjectValue const& node);
// A text that reads as a document is that document; any other text is held by a "result" element.
Value parse_xml_document_or_text_result(std::string_view text);
Result<std::string> render_literal_xslt_element(Value const& context, Value const& element, ValueMap const& variables);
Result<std::string> render_xslt_choose(Value const& context, Value const& choose, ValueMap const& variables);
void sort_xslt_selection(ValueList& nodes, ObjectValue const& sort, ValueMap const& variables);
std::string xslt_local_name(ObjectValue const& node);

namespace xml_libxslt {

struct XPathValue {
    enum class Kind : uint8_t { String, Element, Document, Attribute, Text, Comment, CData, ProcessingInstruction };
    Kind kind;
    std::string first;   // the text, name or target
    std::string second;  // an attribute's value, an instruction's content
};

using NamespacePairs = std::vector<std::pair<std::string, std::string>>;

// False when the libraries cannot be loaded (or TANVO_XML_LIBRARIES is off); both operations
// then only report the load failure.
bool available();
// Where relative paths start: the document, or its root element when the text is the subtree of
// an element written out on its own.
enum class ContextNode : uint8_t { Document, DocumentElement };
// The error is libxml2's, or that the libraries cannot be loaded.
Result<std::vector<XPathValue>> evaluate_xpath(std::string_view document, std::string_view expression,
    NamespacePairs const& namespaces, ContextNode = ContextNode::DocumentElement);
// Both keep parsed documents for the next call with the same text, and transform_xml compiled
// sheets (a few of each, held by one call at a time); a source a strip-space sheet ran over is
// dropped.
Result<std::string> transform_xml(std::string_view document, std::string_view sheet, ValueMap const& variables);

// Pieces kept visible for their tests.
std::string xslt_parameter_text(Value const& value);
std::string normalize_xsl_root(std::string sheet, std::string_view root_name);
struct LibraryNames {
    std::vector<std::string> xml2;
    std::vector<std::string> xslt;
    std::vector<std::string> exslt;
};
// How many documents the two have parsed and sheets transform_xml has compiled in this process.
struct TransformParses {
    size_t documents = 0;
    size_t sheets = 0;
};
TransformParses transform_parses_for_testing();
// Loads from the given names without touching the process-wide cell; the failure text, or
// nothing when all three load.
std::optional<std::string> load_failure_for_testing(LibraryNames const& names);

}

}
