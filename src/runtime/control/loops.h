// The loop forms and their frames, and the helpers that the inline loops share with them.
#pragma once

#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

namespace ast {
class Expr;
struct Argument;
}

// The frame that `loop_count`, `loop_value` and `loop_key` read inside one iteration.
void push_loop_frame(Runtime&, i128 count, Value value, Value key);
// The same with void for the value and the key, without building them first.
void push_loop_count_frame(Runtime&, i128 count);
// Pops each of the three stacks that is not empty.
void pop_loop_count(Runtime&);

class LoopFrameScope {
public:
    LoopFrameScope(Runtime& rt, i128 count, Value value = {}, Value key = {}) : m_rt(rt)
    {
        push_loop_frame(rt, count, std::move(value), std::move(key));
    }
    ~LoopFrameScope() { pop_loop_count(m_rt); }
    LoopFrameScope(LoopFrameScope const&) = delete;
    LoopFrameScope& operator=(LoopFrameScope const&) = delete;

private:
    Runtime& m_rt;
};

constexpr i128 DEFAULT_WHILE_LIMIT = 100000;

// A statement whose value is thrown away makes its loop collect nothing, but the statements of
// the body are the body's own: a loop assigned inside a discarded loop still gives its text.
class DiscardMarkSuspension {
public:
    explicit DiscardMarkSuspension(Runtime& rt);
    ~DiscardMarkSuspension();
    DiscardMarkSuspension(DiscardMarkSuspension const&) = delete;
    DiscardMarkSuspension& operator=(DiscardMarkSuspension const&) = delete;
    bool discarding() const { return m_saved != 0; }

private:
    Runtime& m_rt;
    uint64_t m_saved;
};

// After an iteration: the continue flag is tested first, then the abort flag; each is cleared
// when tested. True when the loop ends.
bool loop_signal_ends(Runtime&);
// Appends the rendering of a value that is neither void nor null; true when it did.
bool collect_loop_text(std::string& text, Value const& value);

struct LoopBounds {
    i128 from = 1;
    i128 to = 0;
    i128 by = 1;
};

// -from, -to and -by (the first of each), else the first positional argument with an integer
// reading as the upper bound.
LoopBounds loop_bounds_from_args(EvaluatedArgs);
// None when the count overflows or does not fit in 64 bits.
std::optional<uint64_t> loop_iteration_count(i128 from, i128 to, i128 by);
// The statements without their trailing void or null literals.
std::span<ast::Expr const> trim_trailing_void_literals(std::span<ast::Expr const>);

// Records a `while` suspended by a yield in its body in the running capture's record, and
// fills the pending yield slot.
void suspend_current_while_expression(Runtime&, uint64_t condition, uint64_t body, i128 counter, i128 limit,
    Value value);

// The arguments of a `while` association: its condition becomes a capture that the loop
// evaluates again on every round, unless it is written as a block already.
Result<std::vector<EvaluatedArg>> eval_while_association_args(Runtime&, std::span<ast::Argument const>);
bool is_while_association_name(std::string_view normalized);

// if, loop, while, iterate, the legacy iterate and the loop-frame readers.
std::span<Builtin const> loop_globals();

}
