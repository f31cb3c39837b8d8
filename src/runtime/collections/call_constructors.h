// The value constructors that a call answers on the spot: collections, map, pair, array,
// string, the numbers, boolean and the math rounding names.
#pragma once

#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/flow.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tanvo::ast {
struct Argument;
struct Call;
}

namespace tanvo {

// The array and collection constructors: they keep every argument's value, named or not.
// Inline: every call of a global asks.
inline bool builds_from_arg_values(std::string_view normalised)
{
    return normalised == "array" || normalised == "set" || normalised == "list" || normalised == "queue"
        || normalised == "stack" || normalised == "staticarray";
}
Value construct_from_arg_values(std::string_view normalised, ValueList values);
// The values of the arguments, moved out, names dropped.
ValueList take_arg_values(std::vector<EvaluatedArg>& args);
// Nothing for any other name, and for a math name while a type of that name exists.
std::optional<Value> construct_builtin_value(Runtime&, std::string_view normalised, std::vector<EvaluatedArg>& args);
// `map(k = v, ...)` of keywords only, at most ValueMap::SMALL_ENTRIES: the values go straight
// into the map, the keys borrowed from the node unless they need folding, with no argument
// list between. A value that defines a script method `map` gets the call its arguments
// instead, in `arguments`, and the answer is empty.
Result<std::optional<Value>> eval_keyword_map(Runtime&, std::span<ast::Argument const> args,
    std::vector<EvaluatedArg>& arguments);
// Keywords only, at most ValueMap::SMALL_ENTRIES of them: a call eval_keyword_map may answer.
bool keyword_map_call(ast::Call const&);
// The end of eval_keyword_map and of the call after it, given the values of the call's
// arguments evaluated in order: the map, or the call of a script method `map` one defined.
Result<Flow> keyword_map_of_values(Runtime&, ast::Call const& call, std::span<Value> values);
// The names construct_builtin_value may answer besides those built from argument values.
inline bool constructed_at_call_site(std::string_view normalised)
{
    for (std::string_view name : { "map", "pair", "string", "integer", "decimal", "boolean", "math_abs", "math_floor",
             "math_ceil", "math_ceiling" }) {
        if (normalised == name)
            return true;
    }
    return false;
}

}
