// The XML module's entries: its link in the global router's chain and the member calls on XML
// objects.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tanvo::runtime::xml {

bool global_serves(std::string_view normalised);
// Declines every name it does not list.
std::optional<Result<Value>> call_global(CallContext&);

// For a receiver whose type name begins with "xml": the document and DOM-implementation members,
// then the node members; declines what none of them serves.
std::optional<Result<Value>> call_member(Runtime&, ObjectValue const& receiver, std::string_view normalised,
    std::vector<EvaluatedArg>& args, std::optional<Value>& block);

}
