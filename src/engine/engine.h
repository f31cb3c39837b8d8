// The compiled engine: statement lists compiled once into register code and run in place of
// the tree walker, with the walker's results, errors, positions and output.
#pragma once

#include "error.h"
#include "forward.h"
#include "runtime/flow.h"

namespace tanvo {

namespace ast {
struct Block;
}

namespace engine {

// The block's statements as `Runtime::eval_program_flow` runs them, in the frame the caller
// pushed: compiled where the fast paths are on and the body compiles, else by the walker.
Result<Flow> run_block(Runtime&, ast::Block const&);

// For tests: whether the block has compiled code (compiling it if it was never asked).
bool block_compiles(ast::Block const&);

}

}
