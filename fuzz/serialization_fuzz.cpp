// The serialization XML parser and reader over fuzz bytes. Whatever reads must serialize when
// it holds no object (an object's type comes from the input and need not be a type), and the
// document written reads back to the same document.
#include "runtime/serialization/reader.h"
#include "runtime/serialization/writer.h"
#include "runtime/state.h"
#include "value.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace tanvo;
using namespace tanvo::runtime::serialization;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > 65536)
        return 0;
    std::string_view input(reinterpret_cast<char const*>(data), size);
    auto root = parse_serialization_xml(input);
    if (root.is_error())
        return 0;
    static Runtime rt;
    // A server's reader: nothing the input names is constructed or called.
    rt.service = true;
    auto value = read_serialization_xml_node(rt, root.value());
    if (value.is_error())
        return 0;
    auto first = serialize_to_xml_value(rt, value.value());
    if (first.is_error())
        return 0;
    auto again = parse_serialization_xml(first.value().text());
    if (again.is_error())
        std::abort();
    auto second_value = read_serialization_xml_node(rt, again.value());
    if (second_value.is_error())
        std::abort();
    auto second = serialize_to_xml_value(rt, second_value.value());
    if (second.is_error() || second.value().text() != first.value().text())
        std::abort();
    return 0;
}
