// Placeholders of the XPath evaluator, the XSLT interpreter and the libxml2 bridge: they answer
// nothing, so path selection falls back as it does when an expression is not understood.
#include "runtime/xml/xpath.h"

namespace tanvo::runtime::xml {

ValueList select_xml_step(ValueList const&, std::string_view) { return {}; }

ValueList xml_path_from(Value const&, std::vector<std::string> const&) { return {}; }

std::optional<Value> xml_xpath_function_value_with_vars(Value const&, std::string_view, ValueMap const&)
{
    return std::nullopt;
}

Result<Value> xml_transform_node(Value const&, std::string_view, ValueMap const&)
{
    return TanvoError("XSLT is not built yet");
}

namespace xml_libxslt {

bool available() { return false; }

Result<std::vector<XPathValue>> evaluate_xpath(std::string_view, std::string_view, NamespacePairs const&)
{
    return TanvoError("libxml2 is not loaded");
}

}

}
