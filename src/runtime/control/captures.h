// Captures: the registry of blocks, their invocation with both return policies, and the
// running capture as scripts ask for it.
#pragma once

#include "engine/engine.h"
#include "error.h"
#include "evaluated_arg.h"
#include "forward.h"
#include "runtime/builtin.h"
#include "runtime/flow.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tanvo {

namespace ast {
class Expr;
}

class ScopeFrame;
class HeldCapture;
struct CapturedBlock;

// What a caller asks of a capture's `return` and of its locals.
struct ReturnPolicy {
    bool propagate_return = false;  // a return also fills the pending return slot
    bool merge_scope = false;       // the capture's locals land in the caller's innermost frame
};

// Control-form bodies: a `return` inside returns from the method around the form.
inline constexpr ReturnPolicy PROPAGATE_RETURN { true, false };
// `match`: the same, and the body's locals stay visible afterwards.
inline constexpr ReturnPolicy PROPAGATE_AND_MERGE { true, true };
// A capture invoked as a function keeps its `return` to itself.
inline constexpr ReturnPolicy CONTAIN_RETURN { false, false };

using NamedLocal = std::pair<std::string_view, Value>;

// ==== Live captures by number ====

// The record of a live capture of this state, or nullptr.
CapturedBlock* find_capture(Runtime const&, uint64_t id);
// A value for a live capture of this state, of the capture or continuation kind; void when the
// capture is gone.
Value capture_value(Runtime const&, uint64_t id, ValueKind kind = ValueKind::Capture);
HeldCapture hold_capture(Runtime const&, uint64_t id);
// Captures made by every state and not yet destroyed; a test hook.
uint64_t live_capture_records();

// ==== Turning arguments into capture ids ====

// The block a call received; fails with "<name> requires a capture block" without one.
Result<uint64_t> capture_id(std::optional<Value> block, std::string_view name);
// The block, else the first argument; none when there is neither.
Result<std::optional<uint64_t>> lifecycle_capture_id(std::optional<Value> block, EvaluatedArgs args,
    std::string_view name);
// The first argument whose keyword is one of the names; none when no argument has one.
Result<std::optional<uint64_t>> capture_arg(EvaluatedArgs args, std::initializer_list<std::string_view> names);

void bind_capture_args(ScopeFrame& frame, std::vector<Value> values);
void bind_named_capture_args(ScopeFrame& frame, std::span<NamedLocal const> locals);

// ==== Invocation ====

Result<Value> invoke_capture(Runtime&, uint64_t id, std::vector<Value> positional, ReturnPolicy policy,
    std::span<NamedLocal const> locals = {});
// The values are moved into the run's frame.
Result<Value> invoke_capture_values(Runtime&, uint64_t id, std::span<Value> values, ReturnPolicy policy);
// The same for a capture value the caller holds until the call returns, which needs no look-up
// of its number.
Result<Value> invoke_capture_held(Runtime&, Value const& capture, std::span<Value> values, ReturnPolicy policy);
// The record of a capture of this state that a run from the first statement may run without a
// frame where its body's code allows it (as invoke_capture_held asks before such a run: nothing to
// resume, merge or collect, no member context, its frames not lent); null where only that
// invocation can tell.
CapturedBlock* frameless_capture_record(Runtime const&, Value const& capture);
// Whether invoking the capture on two numbers can neither fail nor change anything, which its
// compiled body tells once it has run; false wherever only a run could tell.
bool capture_compares_only(Runtime&, Value const& capture);
// The calls a sort makes of a capture, its frames put in place once for all of them: between the
// calls nothing else may run or read the scope stack. Each call starts in an emptied frame of its
// own as an invocation does; one that ends otherwise than plainly gives the frames back, and the
// calls after it are invocations of their own. Empty where the capture's run could not be lent so.
class CaptureComparisons {
public:
    // `numbers`: every value the sort compares is a number.
    CaptureComparisons(Runtime&, Value const& capture, bool numbers);
    ~CaptureComparisons();
    CaptureComparisons(CaptureComparisons const&) = delete;
    CaptureComparisons& operator=(CaptureComparisons const&) = delete;
    explicit operator bool() const { return m_run != nullptr; }
    // The body's answer, as an invocation gives it.
    Result<Value> compare(Value const& first, Value const& second);
    // The same where the body answers on the pair where it lies (Code::capture_leaf): true with
    // the answer in `answer`; false, nothing run, where compare must answer.
    bool compare_in_place(Value const& first, Value const& second, Value& answer)
    {
        return m_leaf && leaf_compare(first, second, answer);
    }
    // Whether the sort places `first` before `second` where the body answers on the pair as a
    // machine word (engine::capture_step_answer, a truth or a number by its sign) and compares
    // only, so that a false answer asks nothing again; nothing, nothing run, where the calls
    // above must answer.
    std::optional<bool> places_in_place(Value const& first, Value const& second)
    {
        int64_t word;
        switch (m_step && *m_plain ? engine::capture_step_answer(*m_rt, *m_step, first, second, word, m_callee)
                                   : engine::StepAnswer::None) {
        case engine::StepAnswer::Truth:
            return word != 0;
        case engine::StepAnswer::Number:
            return word < 0;
        case engine::StepAnswer::None:
            break;
        }
        return std::nullopt;
    }
    // The body only compares, adds or subtracts numbers, as capture_compares_only answers, and
    // the sort gives it numbers: a call has no effects and cannot fail. Asked after a call, so
    // that the sites of the global calls it makes hold their methods.
    bool compares_only()
    {
        if (m_ask_calls) [[unlikely]]
            ask_calls();
        return m_compares_only;
    }

private:
    void ask_calls();
    bool leaf_compare(Value const& first, Value const& second, Value& answer);
    struct Run;
    Run* m_run = nullptr;
    // The body is a capture leaf.
    bool m_leaf = false;
    // Of a leaf of one step (engine::Code::capture_step): its code, the runtime and whether the
    // run is plain, for the answer inline. A plain run's calls compare only, so that no method
    // changes while it lasts: the leaf a call step's site gave it first is kept for the others.
    engine::Code const* m_step = nullptr;
    engine::Code const* m_callee = nullptr;
    Runtime const* m_rt = nullptr;
    bool const* m_plain = nullptr;
    bool m_compares_only = false;
    // Numbers are compared and the body compares but for its global calls: compares_only asks
    // once what their sites hold.
    bool m_ask_calls = false;
};
Result<Value> invoke_capture_one(Runtime&, uint64_t id, Value value, bool propagate_return);
// A return left pending by a call inside a body, as the return signal that ends the body.
std::optional<Flow> take_pending_return(Runtime&);
Result<Value> invoke_capture_two(Runtime&, uint64_t id, Value first, Value second, bool propagate_return);
// A capture called as a function: the arguments' values in order, keyword names dropped.
Result<Value> invoke_capture_local_evaluated_args(Runtime&, uint64_t id, std::vector<EvaluatedArg> args);
// Whatever a script invokes: captures, each-handlers, arrays and collection objects.
Result<Value> invoke_value(Runtime&, Value callee, std::vector<EvaluatedArg> args);
// An each-handler: every invocation appends its first value to the handler's list while the
// handler is open; a closed one fails as an unknown callback.
Value make_each_handler(Runtime&);
// The values collected so far; the handler is closed.
std::vector<Value> close_each_handler(Value const& handler);
Result<Value> invoke_runtime_callback(Runtime&, Value const& handler, std::vector<Value> values);

// ==== Capture members, as the member router calls them ====

// `restart`: back to the first statement; when the capture is the innermost running one, its
// running body starts again too.
Value restart_capture(Runtime&, uint64_t id);
Value detach_capture(Runtime&, uint64_t id);

// ==== The running capture ====

// The map that `currentcapture` gives outside a running capture: the called-name keys when a
// name is given, the four file keys when a path is given.
Value current_capture_context_value(std::optional<std::string_view> called_name,
    std::optional<std::string_view> source_path);

std::span<Builtin const> capture_globals();

// The position a capture of these statements takes: from the first statement's start to the last
// statement's end; none unless the first has a span.
std::optional<SourceSpan> body_position(std::span<ast::Expr const> body);

inline constexpr uint32_t CAPTURE_RESTART_LIMIT = 100000;

}
