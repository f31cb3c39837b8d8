// Instances of script-defined types.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"

#include <optional>
#include <string_view>
#include <vector>

namespace tanvo {

struct DataDef;
struct TraitRequirement;
namespace ast {
struct Call;
struct MethodDef;
}

// Checks the type's trait requirements, fills data defaults and the arguments, and runs
// onCreate, whose answer may stand for the new object.
Result<Value> object_from_args(Runtime&, std::string_view type_name, std::vector<EvaluatedArg> args);

// A bare call of a script type's name: the object made at a site met before under the same
// definitions, when its type's objects are made with no script code run; nothing otherwise.
std::optional<Value> object_at_type_site(Runtime&, ast::Call const&);
// object_from_args with no arguments, for the call, which keeps the answer when it may.
Result<Value> object_for_type_site(Runtime&, ast::Call const&, std::string_view type, std::string_view normalised);
// A state's registry is made, replaced or gone: the sites' answers lapse.
void registry_replaced();

bool method_satisfies_requirement(ast::MethodDef const&, TraitRequirement const&);

}
