// Instances of script-defined types.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"

#include <string_view>
#include <vector>

namespace tanvo {

struct DataDef;
struct TraitRequirement;
namespace ast {
struct MethodDef;
}

// Checks the type's trait requirements, fills data defaults and the arguments, and runs
// onCreate, whose answer may stand for the new object.
Result<Value> object_from_args(Runtime&, std::string_view type_name, std::vector<EvaluatedArg> args);

bool method_satisfies_requirement(ast::MethodDef const&, TraitRequirement const&);

}
