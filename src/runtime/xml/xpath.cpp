// Placeholder of the XSLT interpreter.
#include "runtime/xml/xpath.h"

namespace tanvo::runtime::xml {

Result<Value> xml_transform_node(Value const&, std::string_view, ValueMap const&)
{
    return TanvoError("XSLT is not built yet");
}

}
