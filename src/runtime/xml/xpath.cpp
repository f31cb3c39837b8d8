// Placeholders of the XSLT interpreter and the libxml2 bridge.
#include "runtime/xml/xpath.h"

namespace tanvo::runtime::xml {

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
