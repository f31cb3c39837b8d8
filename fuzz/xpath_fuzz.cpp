// The own XPath evaluator and XSLT interpreter over fuzz bytes, the XML libraries switched off.
// The input is an expression, a style sheet and a document, cut at the first two NUL bytes.
// Selection never fails; a transform gives a document that writes, or an error. The trees are
// cycles of strong links, which the cycle collector takes at the end of each run, as it would
// between a script's statements; the leak check sees only real leaks.
#include "cycles.h"
#include "runtime/xml/extract.h"
#include "runtime/xml/nodes.h"
#include "runtime/xml/xpath.h"
#include "value.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;
using namespace tanvo::runtime::xml;

namespace {

std::string_view take_part(std::string_view& input)
{
    size_t cut = input.find('\0');
    std::string_view part = input.substr(0, cut);
    input = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    return part;
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("TANVO_XML_LIBRARIES", "off", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 16384)
        return 0;
    // Declared first, so it collects after every tree of this run is dropped, those a transform
    // made on its way (the parsed sheet, its own results) included.
    tanvo::cycles::CollectAtEnd collect_at_end;
    // The replay driver has no initialiser; the switch is read once, on first use.
    static bool const switched = [] { return LLVMFuzzerInitialize(nullptr, nullptr) == 0; }();
    (void)switched;
    std::string_view input(reinterpret_cast<char const*>(data), size);
    std::string_view expression = take_part(input);
    std::string_view sheet = take_part(input);
    auto parsed = parse_xml_document(input.empty() ? std::string_view("<r><a id='1'>t</a><b/></r>") : input);
    if (parsed.is_error())
        return 0;
    Value document = parsed.release_value();
    Value root = document.object().get_field("documentElement").value_or(document);
    for (Value const& context : { document, root }) {
        (void)xml_extract(context, expression);
        (void)xml_xpath_string_value_with_vars(context, expression, ValueMap {});
        (void)xml_xpath_truthy(context, expression, ValueMap {});
    }
    if (!sheet.empty()) {
        auto transformed = xml_transform_node(root, sheet, ValueMap { { "v", Value::string("x") } });
        if (!transformed.is_error()) {
            Value result = transformed.release_value();
            if (!result.is(ValueKind::Object) || xml_libxslt::available())
                std::abort();
            (void)render_xml_node(result);
        }
    }
    return 0;
}
