// The own XPath evaluator and XSLT interpreter over fuzz bytes, the XML libraries switched off.
// The input is an expression, a style sheet and a document, cut at the first two NUL bytes.
// Selection never fails; a transform gives a document that writes, or an error. The trees are
// cycles of strong links; each is cut before it is dropped, so the leak check sees only real
// leaks.
#include "cycles.h"
#include "runtime/xml/extract.h"
#include "runtime/xml/nodes.h"
#include "runtime/xml/xpath.h"
#include "value.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

using namespace tanvo;
using namespace tanvo::runtime::xml;

namespace {

void release_trees(std::vector<Value> pending)
{
    std::vector<ObjectValue> objects;
    std::unordered_set<void const*> seen;
    while (!pending.empty()) {
        Value value = std::move(pending.back());
        pending.pop_back();
        if (value.is(ValueKind::Array)) {
            for (auto const& item : value.array_items())
                pending.push_back(item);
        } else if (value.is(ValueKind::Object) && seen.insert(value.object().identity()).second) {
            for (auto& [name, field] : value.object().field_pairs())
                pending.push_back(std::move(field));
            objects.push_back(value.object());
        }
    }
    for (auto const& object : objects)
        object.clear_fields();
}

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
    std::vector<Value> held { document };
    Value root = document.object().get_field("documentElement").value_or(document);
    for (Value const& context : { document, root }) {
        ValueList selected = xml_extract(context, expression);
        held.push_back(Value::array(selected));
        (void)xml_xpath_string_value_with_vars(context, expression, ValueMap {});
        (void)xml_xpath_truthy(context, expression, ValueMap {});
    }
    if (!sheet.empty()) {
        auto transformed = xml_transform_node(root, sheet, ValueMap { { "v", Value::string("x") } });
        if (!transformed.is_error()) {
            Value result = transformed.release_value();
            held.push_back(result);
            if (!result.is(ValueKind::Object) || xml_libxslt::available())
                std::abort();
            (void)render_xml_node(result);
        }
    }
    release_trees(std::move(held));
    // Trees a transform made and dropped on its way (the parsed sheet, its own results) are
    // cycles too; the collector takes them, as it would between a script's statements.
    tanvo::cycles::collect();
    return 0;
}
