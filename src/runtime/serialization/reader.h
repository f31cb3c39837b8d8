// Serialization XML back into values, from text or from XML document-model objects, and the
// serialization_reader and serialization_element objects.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "value.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo::runtime::serialization {

struct XmlNode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<XmlNode> children;
};

// At most three element levels per value (an elements-form object, its element and the value
// wrapper) and the document element; values themselves stop at MAX_SERIALIZATION_DEPTH.
inline constexpr size_t MAX_ELEMENT_DEPTH = 3 * 1000 + 3;

Result<XmlNode> parse_serialization_xml(std::string_view text);

// The types the elements form may construct and call; none means every type.
using AllowedTypes = std::optional<std::vector<std::string>>;

Result<Value> read_serialization_xml_node(Runtime&, XmlNode const&, AllowedTypes const& = std::nullopt);

// The reader of a source as the `read` member does it.
Result<Value> read_source(Runtime&, Value const& source, AllowedTypes const& = std::nullopt);

Value serialization_reader_object_with_source(Value source, AllowedTypes types = std::nullopt);

bool reader_global_serves(std::string_view normalised);
std::optional<Result<Value>> call_reader_global(CallContext&);

std::optional<Result<Value>> call_member(Runtime&, Value& receiver, std::string_view name,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);

}
