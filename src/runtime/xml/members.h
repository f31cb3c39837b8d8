// The members of XML node objects, node lists and named-node maps.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tanvo::runtime::xml {

// Node lists and maps answer their own members and nothing else; every other XML object the
// node members. Declines a name that is not listed.
std::optional<Result<Value>> call_xml_node_member(Runtime&, ObjectValue const& node, std::string_view normalised,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);

// A node list or named-node map, under any of their type names.
bool is_xml_node_holder(ObjectValue const&);
// The lists' and maps' own members; declines any other name or receiver.
std::optional<Result<Value>> call_xml_collection_member(Runtime&, ObjectValue const& receiver,
    std::string_view normalised, std::vector<EvaluatedArg>& args, std::optional<Value>& block);

}
