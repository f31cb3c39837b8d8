// Method bodies decoded once into a short list of statements whose operands are sorted by kind,
// so that a call runs them without the general dispatcher. Each step answers what the general
// evaluator answers, or hands the whole statement or operand to it before anything happened.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/flow.h"

#include <optional>

namespace tanvo {

namespace ast {
struct MethodDef;
}

class PreparedBody;
class PreparedOperand;

// The prepared form of the method's body, made on first request and kept while the body lives;
// null unless every statement of the body has a prepared form.
PreparedBody const* prepared_body_of(Runtime&, ast::MethodDef const&);

// The body run in the frame the caller pushed, as the statement list runs it when it collects
// no output; only while the fast paths are on.
Result<Flow> run_prepared_body(Runtime&, PreparedBody const&);

// A call argument that is a local read or integer arithmetic over locals and literals, answered
// as the quick operand evaluator answers it; false, with `value` untouched, where that declines.
bool prepared_argument_value(Runtime const&, PreparedOperand const&, Value& value);

}
