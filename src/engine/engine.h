// The compiled engine: statement lists compiled once into register code and run in place of
// the tree walker, with the walker's results, errors, positions and output.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/flow.h"

#include <cstdint>
#include <optional>
#include <span>

namespace tanvo {

namespace ast {
class CompiledSlot;
class Expr;
struct Associate;
struct Block;
struct Capture;
struct MethodDef;
}

class ScopeFrame;

namespace engine {

class Code;

// The block's statements as `Runtime::eval_program_flow` runs them, in the frame the caller
// pushed: compiled where the fast paths are on and the body compiles, else by the walker.
Result<Flow> run_block(Runtime&, ast::Block const&);

// A `loop` association as the walker answers it, where the fast paths are on and it compiles;
// nothing, with nothing evaluated, where the walker has to run it.
std::optional<Result<Flow>> run_loop(Runtime&, ast::Associate const&);

// A `with x in source do { ... }` query node as the walker answers it, where the fast paths are
// on, no output is collected and it compiles; nothing, with nothing evaluated, where the walker
// has to run it.
std::optional<Result<Flow>> run_with(Runtime&, ast::Expr const& query);

// A method's body, a block or one expression, as `run_block` or `Runtime::eval_expr` answers it,
// compiled where the body compiles; no body gives a normal outcome. `params`, where given, is the
// innermost frame, whose first `param_count` slots hold what the body's own table numbers there
// (`self` first for a method of a receiver, then the parameters), bound by position.
Result<Flow> run_method_body(Runtime&, ast::MethodDef const&, ScopeFrame* params = nullptr, size_t param_count = 0);

// The code of a capture's body for a run from its first statement, compiled once into the slot
// (engine/capture_code.h); null where the body does not compile.
Code const* compiled_capture_code(ast::CompiledSlot const&, std::span<ast::Expr const> body);
// That code, run in the frames the invocation put in place.
Result<Flow> run_capture_code(Runtime&, Code const&);
// A Code::capture_leaf body's value on the positional values given, where each instruction takes
// its fast path: into `out`, as its run in a frame of those values gives it, with the flow's kind
// (normal, or a return). `outer` is the frame under that one (the innermost the capture was made
// in), where its locals are read at their numbered slots. Nothing, with nothing changed, where an
// instruction would take its general path, a value or a local is not found so, or the run would
// stop at a statement's end (a restart asked, an abort, a return or yield pending).
std::optional<FlowKind> run_capture_leaf(Runtime const&, Code const&, std::span<Value const* const> values, ScopeFrame* outer,
    Value& out);
// What such a body answers on two values as a machine word, where its run is one step
// (Code::capture_step) that gives one: a truth (0 or 1) or an integer into `word`. None, with
// nothing changed, wherever run_capture_leaf must answer. `callee`: null, or the leaf the site of
// a call step gave an earlier answer of this code on the same stack, nothing able to change a
// method since (a sort's comparisons that compare only), taken without asking the site again;
// set to the leaf the site gives.
enum class StepAnswer : uint8_t { None, Truth, Number };
StepAnswer capture_step_answer(Runtime const&, Code const&, Value const& first, Value const& second, int64_t& word,
    Code const*& callee);
// Whether that code, run on two numbers, neither fails nor changes anything: it compares only,
// or it does but for global calls whose sites hold, under the current methods, plain methods
// whose compiled bodies compare only their parameters.
bool compares_only_now(Runtime&, Code const&);

// Whether the block has compiled code, compiling it if it was never asked.
bool block_compiles(ast::Block const&);
// The same for a method's body, a block or one expression.
bool method_body_compiles(ast::MethodDef const&);

}

}
