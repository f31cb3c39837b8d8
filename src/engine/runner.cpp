// The runner: one switch over the instructions of a compiled list, with the walker's answers.
#include "engine/code.h"
#include "engine/capture_code.h"
#include "engine/engine.h"

#include "allocation_guard.h"
#include "eval.h"
#include "cycles.h"
#include "runtime/collections/call_constructors.h"
#include "runtime/collections/member_collection_internal.h"
#include "runtime/collections/query.h"
#include "runtime/collections/sequences.h"
#include "runtime/control/captures.h"
#include "runtime/control/count_frames.h"
#include "runtime/control/loops.h"
#include "runtime/fast/concatenation.h"
#include "runtime/fast/joined_key.h"
#include "runtime/fast/direct_invoke.h"
#include "runtime/fast/loops_inline.h"
#include "runtime/fast/member_hot.h"
#include "runtime/dispatch.h"
#include "runtime/evaluator.h"
#include "runtime/methods/call_frames.h"
#include "runtime/methods/inherited_calls.h"
#include "runtime/methods/inherited_site_entries.h"
#include "runtime/methods/user_methods.h"
#include "runtime/objects/field_site_entries.h"
#include "runtime/objects/member_sites.h"
#include "runtime/objects/method_site_entries.h"
#include "runtime/objects/type_system.h"
#include "runtime/names.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/hot_checks.h"
#include "runtime/state.h"
#include "runtime/text/text.h"
#include "runtime/text/text_index.h"
#include "runtime/variables/assignment.h"
#include "runtime/variables/assignment_detail.h"
#include "stack_guard.h"
#include "value_items.h"
#include "value_words.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

namespace tanvo {

namespace ast {

void CompiledSlot::reset() noexcept
{
    engine::Code const* code = m_code.exchange(nullptr, std::memory_order_acq_rel);
    if (code && code != engine::declined())
        delete code;
}

engine::Code const* CompiledSlot::publish(engine::Code const* code) const
{
    engine::Code const* expected = nullptr;
    if (m_code.compare_exchange_strong(expected, code, std::memory_order_acq_rel, std::memory_order_acquire))
        return code;
    if (code != engine::declined())
        delete code;
    return expected;
}

}

namespace engine {

using namespace ast;

// At namespace scope, not in a function: a function's static costs a guard check on every call,
// and every run of a body asks for the mark. Only its address is ever used.
Code const declined_mark;

Code const* expression_code_of(MethodDef const&);

namespace {

// The registers a run has room for: as many as the compiler hands out, which an unframed body's
// locals take theirs past.
constexpr uint16_t MOST_REGISTERS = 16;

// The register file of one run, on the machine stack: no allocation per call.
class Registers {
public:
    // The first FIXED registers are made void whatever the count, by stores the compiler lays out
    // one by one: most bodies need no more, and a loop over the count cost a method's short run
    // more than they do. Those past the count stay void, as nothing writes them, and are not let go.
    explicit Registers(uint16_t count, ScopeFrame* params = nullptr) : params(params), m_count(count)
    {
        new (&slot(0)) Value();
        new (&slot(1)) Value();
        new (&slot(2)) Value();
        new (&slot(3)) Value();
        for (uint16_t i = FIXED; i < count; ++i)
            new (&slot(i)) Value();
    }
    ~Registers()
    {
        // The bounds held in locals: a value's release could write the count for all the
        // compiler knows, which made it load the count again every round.
        Value* value = &slot(0);
        Value* end = value + m_count;
        for (; value != end; ++value)
            value->~Value();
    }
    Registers(Registers const&) = delete;
    Registers& operator=(Registers const&) = delete;
    Value& operator[](uint16_t i) { return slot(i); }
    // Every value let go, the registers left void.
    void clear_values()
    {
        Value* value = &slot(0);
        Value* end = value + m_count;
        for (; value != end; ++value) {
            if (Value::is_heap_kind(value->kind()))
                *value = Value();
            else
                new (value) Value();
        }
    }

    // The frame its call bound by position, its first Code::params slots what the body's own
    // table numbers there; null where the entry does not know.
    ScopeFrame* params = nullptr;

private:
    Value& slot(uint16_t i) { return *std::launder(reinterpret_cast<Value*>(m_storage + i * sizeof(Value))); }
    static constexpr size_t CAPACITY = MOST_REGISTERS;
    static constexpr uint16_t FIXED = 4;
    static_assert(FIXED == 4 && FIXED <= CAPACITY);
    alignas(Value) unsigned char m_storage[CAPACITY * sizeof(Value)];
    uint16_t m_count;
};

// The loops of one run that are inside their body, innermost last, on the machine stack. Each
// holds what the inline loop holds across its rounds; leaving the run by any way ends each as
// the inline loop's scopes end it.
enum class RunKind : uint8_t { Loop, While, With };

// What a held `loop`'s calls keep of the round's frame between them.
struct HeldRun {
    // A round frame that script code kept while a call of the round ran: the round's later
    // calls see that one (HeldSpill), the next round a new one.
    ScopeRef held_kept = {};
    // A round frame from an earlier call, emptied to its names, each held local's at the slot of
    // its register's order (held_ordered), for the next call to refill.
    ScopeRef held_spare = {};
    bool held_ordered = false;
    // The rounds' global calls (HeldSpill's dst, a bit each) whose sites held a leaf at the
    // registry's generation `held_leaf_generation`: a leaf then, whose name resolves alike.
    uint32_t held_leaves = 0;
    uint64_t held_leaf_generation = 0;
};

struct LoopRun {
    i128 counter;
    i128 to;
    i128 by;
    std::string text;
    size_t frame_index;
    uint64_t saved_discard;
    uint16_t site;
    bool discarding;
    bool appended;
    bool scope_pushed;
    RunKind kind = RunKind::Loop;
    // A `loop` whose counter, bound and step, and the counter one step past the bound, fit in 64
    // bits; a `while` whose limit and the round past it do.
    bool narrow = false;
    // A narrow `loop`'s first count past its bound, which its counter meets exactly: the rounds
    // end on one comparison, in either direction.
    int64_t past = 0;
    // A `loop` whose rounds each run in a frame of their own (its site's `scoped`).
    bool scoped = false;
    // A `while`: whether its condition and its body run in a frame of their own, and whether a
    // round's loop frame is up.
    bool condition_scoped = false;
    bool body_scoped = false;
    bool frame_pushed = false;
    // A `while` whose loop frame stays up through all its rounds: the frame under it holds no
    // value nor key, so the condition sees that frame's count in it (`outer_count`), the body its own.
    bool frame_kept = false;
    // A `while` of frame_kept whose condition and body run in no frame of their own.
    bool quiet = false;
    // A `while` of frame_kept whose body alone runs in a frame of its own and whose condition
    // WhileNext asks: that frame stays up, emptied, through quiet rounds.
    bool framed_quiet = false;
    // A `while` whose condition is a local's comparison with a narrow integer (WhileNext's
    // `operand`): the comparison as the interval of the local's values it holds for, from
    // `quick_low` over `quick_span` more, or for none of them where `quick_outside`.
    bool quick_outside = false;
    int64_t quick_low = 0;
    uint64_t quick_span = 0;
    i128 outer_count = 0;
    // A `with`: its items, and the depth of the scope stack under its frames.
    SequenceCursor items = {};
    size_t depth = 0;
    // The round frame let go last, emptied, for the next round: nobody else held it.
    ScopeRef spare = {};
    // A `while`: the first instruction of a condition WhileNext asks (else null), and the WhileBody after it
    // (after a LocalBinary, its read and the Binary, or a PairBinary, its two reads and the Binary).
    Instr const* quick_at = nullptr;
    Instr const* quick_body = nullptr;
    // A quiet narrow `while` whose condition is a kept local's comparison with a narrow integer
    // (the local's kept place): what of answer_while_end's way its start already settles.
    bool answer_quiet = false;
    uint8_t quick_place = 0;
    // Of a `while` whose condition WhileNext asks: its body's first instruction where it is a
    // RoundCompound that its round's start may do (round_compound_first, else null), that one
    // again where answer_while_end may do it, of the register the round's last store leaves void
    // (else null), and the instruction past it and its Settle.
    Instr const* compound_first = nullptr;
    Instr const* answer_compound = nullptr;
    Instr const* compound_after = nullptr;
    // A `loop`'s first instruction of a round, where its LoopNext goes round: a quiet round's end
    // reads it here rather than working it out from that LoopNext.
    Instr const* round_at = nullptr;
    // A held `loop`'s frames for its calls, made at its first (HeldRun).
    std::unique_ptr<HeldRun> held_run = {};
};

// A round's frame with its one positional value, the spare one where there is one.
[[gnu::always_inline]] inline ScopeRef round_frame(LoopRun& run, i128 counter)
{
    ScopeRef frame = run.spare ? std::move(run.spare) : ScopeFrame::new_scope();
    frame->bind_one_positional(Value::small_integer(counter));
    return frame;
}

class LoopRuns {
public:
    explicit LoopRuns(Runtime& rt) : m_rt(rt) {}
    ~LoopRuns()
    {
        while (m_active != 0)
            end();
    }
    LoopRuns(LoopRuns const&) = delete;
    LoopRuns& operator=(LoopRuns const&) = delete;

    uint16_t active() const { return m_active; }
    LoopRun& top() { return slot(m_active - 1); }
    LoopRun& enter(LoopRun run)
    {
        LoopRun* made = new (m_storage + m_active * sizeof(LoopRun)) LoopRun(std::move(run));
        m_at[m_active++] = made;
        return *made;
    }
    LoopRun& at(uint16_t level) { return slot(level); }
    void end()
    {
        LoopRun& run = top();
        if (run.kind == RunKind::With) {
            while (m_rt.scopes.size() > run.depth)
                m_rt.scopes.pop_back();
        } else {
            drop_scope(run);
            if (run.frame_kept)
                pop_count_frame(m_rt);
            else
                drop_loop_frame(run);
        }
        m_rt.out.discard_depth = run.saved_discard;
        run.~LoopRun();
        --m_active;
    }
    // A `loop` keeps one loop frame for all its rounds, a `while` one for each body unless it
    // keeps one for all (popped where it ends).
    void drop_loop_frame(LoopRun& run)
    {
        if (run.kind == RunKind::Loop)
            pop_loop_count(m_rt);
        else if (run.frame_pushed)
            pop_count_frame(m_rt);
        run.frame_pushed = false;
    }
    [[gnu::always_inline]] void drop_scope(LoopRun& run)
    {
        if (!run.scope_pushed)
            return;
        run.scope_pushed = false;
        ScopeRef frame = std::move(m_rt.scopes.back());
        m_rt.scopes.pop_back();
        if (frame->empty_for_reuse())
            run.spare = std::move(frame);
    }

private:
    // An entered level's run, looked up rather than computed: a round's end asks it.
    LoopRun& slot(uint16_t i) { return *m_at[i]; }
    alignas(LoopRun) unsigned char m_storage[MAX_LOOP_LEVELS * sizeof(LoopRun)];
    LoopRun* m_at[MAX_LOOP_LEVELS];
    Runtime& m_rt;
    uint16_t m_active = 0;
};

// The error given every span of the instruction's chain, innermost first; a span fills only
// what is missing, so this is the position nested evaluation gives.
TanvoError positioned(Code const& code, Instr const& instr, TanvoError error)
{
    for (uint16_t link = instr.span; link != NO_SPAN; link = code.spans[link].outer)
        error = attach_expr_span(std::move(error), *code.spans[link].span);
    return error;
}

Result<Flow> raised(Code const& code, Instr const& instr, Flow flow)
{
    switch (instr.signal) {
    case SignalMode::Propagate:
        return flow;
    case SignalMode::Return:
        return Flow::signal(FlowKind::Return, flow.release_value());
    case SignalMode::ArgumentError:
        break;
    }
    return positioned(code, instr, TanvoError("return cannot be used as a method argument"));
}

Code const* code_of(Block const&);
Result<Flow> execute(Runtime&, Code const&, Registers&, LoopRuns&, size_t pc);
Result<Flow> run_code(Runtime&, Code const&, ScopeFrame* params = nullptr);
[[gnu::always_inline]] inline Result<Flow> run_flat_code(Runtime&, Code const&, ScopeFrame* params = nullptr);
Code const* method_code_of(MethodDef const&, Block const*);

[[gnu::always_inline]] inline void put(Value& reg, Value&& value);

// A register let go of: void in place where it holds no box.
[[gnu::always_inline]] inline void clear(Value& reg)
{
    if (Value::is_heap_kind(reg.kind()))
        reg = Value();
    else
        new (&reg) Value();
}

// The inline step of let_go for a register holding a box: false, nothing changed, where the
// general release must run.
[[gnu::always_inline]] inline bool let_go_counted(Value& reg)
{
    RcHeader const* box = reg.heap_box();
    uint32_t marks = box->gc_marks.load(std::memory_order_relaxed);
    uint32_t refs = 0;
    if (!(marks & RcHeader::PUBLISHED) && (refs = box->refs.load(std::memory_order_relaxed)) > 1
        && (!cycles::is_node_kind(reg.kind()) || (marks & ~uint32_t(cycles::GROUPED)))) [[likely]] {
        // Unpublished: unref's plain step from the count just read, without asking again.
        box->unref_local(refs);
        new (&reg) Value();
        return true;
    }
    return false;
}

// A register let go of as release_counted lets it go, inline where that is one count down: a box
// others still hold, local to its thread, of which the collector is told nothing (not a node, or
// marked already). The call's receiver mostly goes so: its variable still holds it.
[[gnu::always_inline]] inline void let_go(Value& reg)
{
    if (!Value::is_heap_kind(reg.kind())) {
        new (&reg) Value();
        return;
    }
    if (let_go_counted(reg)) [[likely]]
        return;
    reg = Value();
}

// The code a resolved site runs for its method: declined where the general call must run (a
// named argument, no body, a body the compiler declines, for several arguments parameters that
// do not bind them by position).
[[gnu::noinline]] Code const* body_code_of(MethodDef const& method, Call const& call)
{
    if (std::ranges::any_of(call.args, [](Argument const& arg) { return arg.name.has_value(); }) || !method.body)
        return declined();
    if (call.args.size() > 1
        && (method.params.size() != call.args.size() || !std::ranges::all_of(method.params, param_is_plain)))
        return declined();
    // A block body is rarely wrapped: the unwrapping is asked only where it is not one.
    auto const* block = method.body->get_if<Block>();
    if (!block)
        block = method.body->unwrapped().get_if<Block>();
    return method_code_of(method, block);
}

// Whether the entry holds the method for the call that `caller` runs: the name compared once
// per caller's code, as its nodes live as long as it does.
[[gnu::always_inline]] inline bool site_holds_for(Runtime const& rt, ResolvedCallSite& entry, Call const& call,
    Code const& caller)
{
    if (entry.site != &call || entry.generation != rt.registry.method_generation) [[unlikely]]
        return false;
    if (entry.caller != caller.stamp) [[unlikely]] {
        if (!names::same_bytes(entry.name, call.name))
            return false;
        entry.caller = caller.stamp;
    }
    return true;
}

// How a CallGlobal whose entry holds for its code runs the entry's code (ResolvedCallSite::route):
// the kind of the code, asked once with it. A step's call binds as many arguments as its run
// reads, and no operator member is defined: one that is moves the method generation on, which
// makes the entry again.
// An integer step's route names its operator, so its call tests no other operator's case.
enum class CallRoute : uint8_t {
    Unasked,
    Step,
    Operands,
    Leaf,
    LeafExit,
    Framed,
    Declined,
    IntegerStep,
    AddStep,
    SubtractStep,
    MultiplyStep,
    RemainderStep,
    LessStep,
    GreaterStep,
    LessOrEqualStep,
    GreaterOrEqualStep,
    EqualStep,
    NotEqualStep,
};

[[gnu::always_inline]] constexpr bool is_step_route(CallRoute route)
{
    return route == CallRoute::Step || route >= CallRoute::IntegerStep;
}

// The route of an integer step of the operator: one of its own for the usual operators.
CallRoute integer_step_route(BinaryOperator op)
{
    switch (op) {
    case BinaryOperator::Add: return CallRoute::AddStep;
    case BinaryOperator::Subtract: return CallRoute::SubtractStep;
    case BinaryOperator::Multiply: return CallRoute::MultiplyStep;
    case BinaryOperator::Remainder: return CallRoute::RemainderStep;
    case BinaryOperator::Less: return CallRoute::LessStep;
    case BinaryOperator::Greater: return CallRoute::GreaterStep;
    case BinaryOperator::LessOrEqual: return CallRoute::LessOrEqualStep;
    case BinaryOperator::GreaterOrEqual: return CallRoute::GreaterOrEqualStep;
    case BinaryOperator::Equal: return CallRoute::EqualStep;
    case BinaryOperator::NotEqual: return CallRoute::NotEqualStep;
    default: return CallRoute::IntegerStep;
    }
}

CallRoute route_of(Runtime const& rt, Code const* code, Call const& call)
{
    if (code == declined())
        return CallRoute::Declined;
    if (code->leaf) {
        if (code->leaf_step == LeafStep::Operands)
            return CallRoute::Operands;
        if (code->leaf_step == LeafStep::None || call.args.size() != code->site_params || rt.registry.has_operator_members)
            return CallRoute::Leaf;
        return code->leaf_step == LeafStep::Integer ? integer_step_route(code->step_op) : CallRoute::Step;
    }
    return code->leaf_exit ? CallRoute::LeafExit : CallRoute::Framed;
}

void set_route_run(ResolvedCallSite& entry, size_t count);

// The entry's code asked once it holds the method, and so its body and the code published for it;
// whether its parameters have types with it, which the calls that find the code take as known.
[[gnu::noinline]] Code const* first_site_code(Runtime const& rt, ResolvedCallSite& entry, Call const& call)
{
    entry.typed = std::ranges::any_of(entry.method->params, [](Param const& param) { return param.type_constraint.has_value(); });
    auto const* code = body_code_of(*entry.method, call);
    entry.code = code;
    entry.route = uint8_t(route_of(rt, code, call));
    set_route_run(entry, call.args.size());
    return code;
}

// The compiled body of the method a resolved site holds, which the general call would run where
// the arguments fit the parameters' types and the stack has room (the running call asks); null,
// nothing done, where the general call runs.
[[gnu::always_inline]] inline Code const* resolved_site_code(Runtime& rt, ResolvedCallSite& entry, Call const& call,
    Code const& caller)
{
    if (!fast_paths_on(rt) || rt.methods.unbound.empty() || !site_holds_for(rt, entry, call, caller))
        return nullptr;
    auto const* code = static_cast<Code const*>(entry.code);
    if (!code) [[unlikely]]
        code = first_site_code(rt, entry, call);
    return code == declined() ? nullptr : code;
}

template<size_t Count>
[[gnu::always_inline]] inline bool run_leaf(Runtime const&, Code const&, std::span<Value, Count> arguments, Value& out);
template<size_t Count, bool routed = false>
[[gnu::always_inline]] inline bool step_leaf(Runtime const&, Code const&, std::span<Value, Count> arguments, Value& out);
bool operands_step(Runtime const&, Code const&, std::span<Value> arguments, Value& out);
[[gnu::always_inline]] inline bool operands_answer(Runtime const&, Code const&, std::span<Value> arguments, Value& out);
[[gnu::always_inline]] inline bool step_declined(Runtime const&, Code const&, size_t count);
template<size_t Count>
[[gnu::always_inline]] inline void integer_step_let_go(std::span<Value, Count> arguments);
[[gnu::always_inline]] inline bool narrow_integer(Value const& value, int64_t& out);

// Where a call's frame run starts: a body's first instruction in fresh registers, or where the
// steps of a leaf exit stopped, in their registers.
struct Resume {
    Registers* registers = nullptr;
    size_t pc = 0;
};

// That code run as the general call runs the body: the arguments swapped into the frame's
// slots, the outcome settled in place. Inline in one instance per count of up to three
// arguments, whose loops then unroll; one instance for more.
template<size_t Count, bool resumed = false>
[[gnu::always_inline]] inline Result<Flow> call_resolved_code(Runtime& rt, ResolvedCallSite& entry, Code const& code,
    std::span<Value, Count> arguments, Resume resume = {})
{
    // The body may replace the entry, but the definition stays in the method table.
    BorrowedMethod borrowed(rt);
    MethodDef const& method = *entry.method;
    ScopeRef scope;
    if (entry.spare || entry.deeper_count != 0) [[likely]] {
        scope = entry.spare ? std::move(entry.spare) : std::move(entry.deeper_spares[--entry.deeper_count]);
        scope->refill_params(arguments);
    } else if constexpr (Count == 1) {
        scope = ScopeFrame::new_scope_with_normalized_local_from(entry.param, arguments[0]);
    } else {
        scope = ScopeFrame::new_scope_with_simple_params_from(method.params, arguments);
    }
    Result<Flow> flow = [&] {
        MethodFrame frame(rt, std::move(scope));
        frame.push_no_block();
        ScopeFrame* params = arguments.size() == code.site_params ? rt.scopes.back().get() : nullptr;
        Result<Flow> outcome = [&] {
            if constexpr (resumed) {
                resume.registers->params = params;
                LoopRuns loops(rt);
                return execute(rt, code, *resume.registers, loops, resume.pc);
            } else {
                return code.loop_levels != 0 ? run_code(rt, code, params) : run_flat_code(rt, code, params);
            }
        }();
        // Taken back where the method frame pops it.
        scope = std::move(rt.scopes.back());
        return outcome;
    }();
    // Kept for the site's next call while the entry holds this method, so its slots' names;
    // recursive calls may have filled the spares already. The values are let go once the frame
    // is put away: one from a local, several from the argument places. A taken spare's place
    // holds no frame: swapped, nothing there to let go.
    auto keep = [&](std::span<Value> gone) {
        if ((!entry.spare || entry.deeper_count != ResolvedCallSite::DEEPER_SPARES) && entry.method.get() == &method
            && scope->empty_params_for_reuse(gone, entry.param_bits)) [[likely]] {
            if (!entry.spare) [[likely]]
                entry.spare.swap(scope);
            else
                entry.deeper_spares[entry.deeper_count++].swap(scope);
        } else {
            scope = ScopeRef();
        }
    };
    // The argument mostly lives on where the caller read it: one count down, inline.
    if constexpr (Count == 1) {
        Value gone;
        keep({ &gone, 1 });
        let_go(gone);
    } else {
        keep(arguments);
        for (Value& gone : arguments)
            let_go(gone);
    }
    settle_call_flow(rt, method, flow);
    return flow;
}

// What leaves the run from a call that ended in an error or a signal.
[[gnu::noinline, gnu::cold]] Result<Flow> leaving(Code const& code, Instr const& instr, Result<Flow>& flow)
{
    if (flow.is_error())
        return positioned(code, instr, flow.release_error());
    return raised(code, instr, flow.release_value());
}

// A call's outcome where the instruction leaves it: its value into `dst`, else what leaves the run.
[[gnu::always_inline]] inline std::optional<Result<Flow>> settled_into(Code const& code, Instr const& instr,
    Result<Flow>&& flow, Value& dst)
{
    if (flow.is_error() || flow.value().is_signal()) [[unlikely]]
        return leaving(code, instr, flow);
    // Straight from the outcome into the register: no temporaries to let go.
    put(dst, std::move(flow.value().value()));
    return std::nullopt;
}

// A global call of one evaluated argument, by the steps the walker takes once it has evaluated it.
[[gnu::noinline]] Result<Flow> call_global_one_general(Runtime& rt, Call const& call, Value& value)
{
    std::optional<Value> argument(std::move(value));
    if (auto answer = call_user_one_value_at_resolved_site(rt, call, argument))
        return std::move(*answer);
    return eval_call_past_site(rt, call, argument);
}

Result<Flow> call_global_values(Runtime& rt, Call const& call, Value* values, uint16_t count);

// What leaves a run where a call ends otherwise than with a value.
using Leave = std::optional<Result<Flow>>;

// What a global call leaves where it ends otherwise than with a value: an error or a signal in
// `leave`; or, where the run keeps slots (`keeping`), nothing, for any way but a leaf's run, done
// before that way began: the run lets them go, as a callee may read or change what they hold,
// and calls again without keeping.
struct CallLeave {
    explicit CallLeave(bool keeping) : keeping(keeping) {}
    Leave leave;
    bool keeping;
    // Where a frame's run waited for the kept slots, `keeping` is cleared and this is its entry:
    // letting them go runs no script, so the call again takes it as found. Unset (and unread)
    // otherwise, so the call itself writes nothing more.
    ResolvedCallSite* framed;
};

// settled_into for the calls below, which all end in calls of the same form: true where the value
// is in `dst`, else false with `leave` set.
[[gnu::always_inline]] inline bool settled_at(Code const& code, Instr const& instr, Result<Flow>&& flow, Value& dst,
    CallLeave& leave)
{
    if (flow.is_error() || flow.value().is_signal()) [[unlikely]] {
        leave.leave = leaving(code, instr, flow);
        return false;
    }
    put(dst, std::move(flow.value().value()));
    return true;
}

// A CallGlobal where the general call must run.
template<size_t Count>
[[gnu::noinline]] bool call_global_general(Runtime& rt, Code const& code, Instr const& instr, Value* reg, CallLeave& leave)
{
    if (leave.keeping)
        return false;
    Call const& call = *static_cast<Call const*>(instr.form);
    if constexpr (Count == 1)
        return settled_at(code, instr, call_global_one_general(rt, call, reg[instr.a]), reg[instr.dst], leave);
    else
        return settled_at(code, instr, call_global_values(rt, call, &reg[instr.a], instr.b), reg[instr.dst], leave);
}

// An argument whose kind its parameter's kinds do not name: the general test of its type, where
// it has one. Out of line, as the call that asks saves no more registers for it.
[[gnu::noinline]] bool argument_fits_rest(Runtime& rt, ResolvedCallSite const& entry, Value const& argument, size_t i)
{
    auto const& type = entry.method->params[i].type_constraint;
    return !type || value_type_match_score_for_dispatch(rt, argument, *type);
}

// Whether the arguments fit the types of the entry's method's parameters, where it has any: an
// argument of a kind its parameter's kinds name (every kind for one without a type) without the
// general test. As many rounds as the call's count, which unroll for a count known here.
template<size_t Count>
[[gnu::always_inline]] inline bool arguments_fit(Runtime& rt, ResolvedCallSite const& entry,
    std::span<Value, Count> arguments)
{
    if (!entry.typed) [[likely]]
        return true;
    auto const& kinds = static_cast<Code const*>(entry.code)->param_kinds;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i < kinds.size() && (kinds[i] >> unsigned(arguments[i].kind()) & 1)) [[likely]]
            continue;
        if (!argument_fits_rest(rt, entry, arguments[i], i))
            return false;
    }
    return true;
}

// The rest of a call_global_into whose site's code needs a frame: a tail call of its own, so a
// leaf's call makes none of its set-up.
template<size_t Count>
[[gnu::noinline]] bool call_global_framed(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    ResolvedCallSite& entry, CallLeave& leave)
{
    if (leave.keeping)
        return false;
    std::span<Value, Count> arguments(&reg[instr.a], instr.b);
    if (stack_nearly_exhausted() || !arguments_fit(rt, entry, arguments)) [[unlikely]]
        return call_global_general<Count>(rt, code, instr, reg, leave);
    auto flow = call_resolved_code(rt, entry, *static_cast<Code const*>(entry.code), arguments);
    if (Count != 1 && flow.is_error()) [[unlikely]] {
        Call const& call = *static_cast<Call const*>(instr.form);
        flow = attach_unknown_call_name_span(flow.release_error(), call.name, call.name_span);
    }
    return settled_at(code, instr, std::move(flow), reg[instr.dst], leave);
}

// call_global_framed going on where the steps of a leaf exit stopped: inline, so those steps'
// registers take no stack of their own through the body's run.
template<size_t Count>
[[gnu::always_inline]] inline bool call_global_resumed(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    ResolvedCallSite& entry, Resume resume, CallLeave& leave)
{
    std::span<Value, Count> arguments(&reg[instr.a], instr.b);
    auto flow = call_resolved_code<Count, true>(rt, entry, *static_cast<Code const*>(entry.code), arguments, resume);
    if (Count != 1 && flow.is_error()) [[unlikely]] {
        Call const& call = *static_cast<Call const*>(instr.form);
        flow = attach_unknown_call_name_span(flow.release_error(), call.name, call.name_span);
    }
    return settled_at(code, instr, std::move(flow), reg[instr.dst], leave);
}

template<size_t Count>
[[gnu::always_inline]] inline bool leaf_steps(Runtime& rt, std::span<Value, Count> arguments, Value* reg,
    Instr const* instrs, Instr const*& at, Value*& answer);

// A body with a leaf exit: its leaf steps without a frame, its value where they answer; else
// the frame's run from where they stopped, where the stack has room (those steps changed nothing
// but their registers).
template<size_t Count>
[[gnu::noinline]] bool call_global_leaf_exit(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    ResolvedCallSite& entry, CallLeave& leave)
{
    std::span<Value, Count> arguments(&reg[instr.a], instr.b);
    Code const& body = *static_cast<Code const*>(entry.code);
    if (stack_nearly_exhausted() || !arguments_fit(rt, entry, arguments)
        || arguments.size() != body.site_params || rt.pending_return || rt.pending_yield) [[unlikely]]
        return call_global_framed<Count>(rt, code, instr, reg, entry, leave);
    Registers r(body.registers);
    Instr const* const instrs = body.instrs.data();
    Instr const* at = instrs;
    Value* answer = nullptr;
    if (leaf_steps<Count>(rt, arguments, &r[0], instrs, at, answer)) {
        for (Value& gone : arguments)
            clear(gone);
        if (answer)
            reg[instr.dst].swap(*answer);
        else
            put_made(reg[instr.dst], [] { return Value(); });
        return true;
    }
    if (leave.keeping)
        return false;
    return call_global_resumed<Count>(rt, code, instr, reg, entry, Resume { &r, size_t(at - instrs) }, leave);
}

// The same of a leaf, its value without a frame where its run answers; every way out a tail
// call or a return, so the call before it saves nothing for the way back.
template<size_t Count>
[[gnu::noinline]] bool call_global_leaf(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    ResolvedCallSite& entry, CallLeave& leave)
{
    std::span<Value, Count> arguments(&reg[instr.a], instr.b);
    if (!arguments_fit(rt, entry, arguments)) [[unlikely]]
        return call_global_general<Count>(rt, code, instr, reg, leave);
    if (!stack_nearly_exhausted() && run_leaf(rt, *static_cast<Code const*>(entry.code), arguments, reg[instr.dst])) [[likely]]
        return true;
    return call_global_framed<Count>(rt, code, instr, reg, entry, leave);
}

// The same of a LeafStep::Operands leaf.
template<size_t Count>
[[gnu::noinline]] bool call_global_operands(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    ResolvedCallSite& entry, CallLeave& leave)
{
    auto const& body = *static_cast<Code const*>(entry.code);
    if (!stack_nearly_exhausted() && operands_answer(rt, body, { &reg[instr.a], instr.b }, reg[instr.dst])) [[likely]]
        return true;
    return call_global_leaf<Count>(rt, code, instr, reg, entry, leave);
}

// The answer of an integer step put where the register held a box: out of line, so the step
// itself saves no more registers.
[[gnu::noinline]] bool put_step_answer(Value& out, bool truth, int64_t number)
{
    out = truth ? Value::boolean(number != 0) : Value::small_integer(number);
    return true;
}

// Where the machine stack stands, read without making the asking function keep a frame pointer
// (the frame address makes it set one up); the stack itself, also under AddressSanitizer.
[[gnu::always_inline]] inline uintptr_t stack_pointer()
{
#if defined(__x86_64__)
    uintptr_t at;
    asm volatile("mov %%rsp, %0" : "=r"(at));
    return at;
#else
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
}

// call_global_step of a LeafStep::Integer leaf, its answer as step_leaf gives it: every other way
// a tail call, to the leaf's run where the step declines, so the common one calls nothing. `Op`
// the route's operator, else (IntegerStep) the code's, asked here.
template<size_t Count, CallRoute Op = CallRoute::IntegerStep>
[[gnu::noinline]] bool call_global_integer_step(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    ResolvedCallSite& entry, CallLeave& leave)
{
    auto const& body = *static_cast<Code const*>(entry.code);
    std::span<Value, Count> arguments(&reg[instr.a], instr.b);
    // A stack limit not read yet is read on the leaf's way.
    auto const limit = detail::t_stack_limit;
    int64_t left, right = body.step_literal;
    if (limit == detail::STACK_LIMIT_UNREAD || stack_pointer() < limit
        || rt.pending_return || rt.pending_yield || !narrow_integer(arguments[body.step_left], left)
        || (body.step_right != NO_REGISTER && !narrow_integer(arguments[body.step_right], right))) [[unlikely]]
        return call_global_leaf<Count>(rt, code, instr, reg, entry, leave);
    constexpr bool asked = Op == CallRoute::IntegerStep;
    bool const compares = asked ? is_ordering_or_equality(body.step_op) : Op >= CallRoute::LessStep;
    int64_t number = 0;
    if constexpr (asked) {
        auto const op = body.step_op;
        if (compares)
            number = integer_comparison(op, left, right);
        else if (!narrow_arithmetic(op, left, right, number)) [[unlikely]]
            return call_global_leaf<Count>(rt, code, instr, reg, entry, leave);
    } else if constexpr (Op == CallRoute::AddStep) {
        if (__builtin_add_overflow(left, right, &number)) [[unlikely]]
            return call_global_leaf<Count>(rt, code, instr, reg, entry, leave);
    } else if constexpr (Op == CallRoute::SubtractStep) {
        if (__builtin_sub_overflow(left, right, &number)) [[unlikely]]
            return call_global_leaf<Count>(rt, code, instr, reg, entry, leave);
    } else if constexpr (Op == CallRoute::MultiplyStep) {
        if (__builtin_mul_overflow(left, right, &number)) [[unlikely]]
            return call_global_leaf<Count>(rt, code, instr, reg, entry, leave);
    } else if constexpr (Op == CallRoute::RemainderStep) {
        if (right == 0 || (right == -1 && left == INT64_MIN)) [[unlikely]]
            return call_global_leaf<Count>(rt, code, instr, reg, entry, leave);
        number = left % right;
    } else if constexpr (Op == CallRoute::LessStep) {
        number = left < right;
    } else if constexpr (Op == CallRoute::GreaterStep) {
        number = left > right;
    } else if constexpr (Op == CallRoute::LessOrEqualStep) {
        number = left <= right;
    } else if constexpr (Op == CallRoute::GreaterOrEqualStep) {
        number = left >= right;
    } else if constexpr (Op == CallRoute::EqualStep) {
        number = left == right;
    } else {
        static_assert(Op == CallRoute::NotEqualStep);
        number = left != right;
    }
    integer_step_let_go(arguments);
    Value& out = reg[instr.dst];
    if (Value::is_heap_kind(out.kind())) [[unlikely]]
        return put_step_answer(out, compares, number);
    new (&out) Value(compares ? Value::boolean(number != 0) : Value::small_integer(number));
    return true;
}

// The same of a leaf of one step, answered where the arguments lie; else the leaf's run.
template<size_t Count>
[[gnu::noinline]] bool call_global_step(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    ResolvedCallSite& entry, CallLeave& leave)
{
    auto const& body = *static_cast<Code const*>(entry.code);
    if (!stack_nearly_exhausted()
        && step_leaf<Count, true>(rt, body, std::span<Value, Count>(&reg[instr.a], instr.b), reg[instr.dst])) [[likely]]
        return true;
    return call_global_leaf<Count>(rt, code, instr, reg, entry, leave);
}

// A CallGlobal of its `Count` argument registers, the resolved site's method run here where it
// binds them by position (one argument, or as many plain parameters), as the general call's
// single candidate runs; a leaf's value without a frame where it can be. Its value goes into the
// instruction's register (true); an error or a signal leaves the run (false, `leave` set).
template<size_t Count>
[[gnu::noinline]] bool call_global_checked(Runtime& rt, Code const& code, Instr const& instr, Value* reg, CallLeave& leave)
{
    Call const& call = *static_cast<Call const*>(instr.form);
    ResolvedCallSite& entry = site_entry(rt, call);
    Code const* body = resolved_site_code(rt, entry, call, code);
    if (!body)
        return call_global_general<Count>(rt, code, instr, reg, leave);
    if (body->leaf)
        return call_global_leaf<Count>(rt, code, instr, reg, entry, leave);
    if (body->leaf_exit)
        return call_global_leaf_exit<Count>(rt, code, instr, reg, entry, leave);
    return call_global_framed<Count>(rt, code, instr, reg, entry, leave);
}

// A CallGlobal whose entry's route is Framed.
template<size_t Count>
[[gnu::noinline]] bool call_global_framed_route(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    ResolvedCallSite& entry, CallLeave& leave)
{
    // Kept slots are let go before a frame's run: back before the frame's call saves anything.
    if (leave.keeping) {
        leave.keeping = false;
        leave.framed = &entry;
        return false;
    }
    return call_global_framed<Count>(rt, code, instr, reg, entry, leave);
}

// A CallGlobal whose entry's route is Declined.
template<size_t Count>
[[gnu::noinline]] bool call_global_declined(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    ResolvedCallSite&, CallLeave& leave)
{
    return call_global_general<Count>(rt, code, instr, reg, leave);
}

using RouteRun = bool (*)(Runtime&, Code const&, Instr const&, Value*, ResolvedCallSite&, CallLeave&);

// The function of each route of a call of `Count` arguments; null for Unasked.
template<size_t Count>
RouteRun route_run(CallRoute route)
{
    switch (route) {
    case CallRoute::Unasked: return nullptr;
    case CallRoute::Step: return call_global_step<Count>;
    case CallRoute::IntegerStep: return call_global_integer_step<Count>;
#define STEP(route)                                                                                                    \
    case CallRoute::route: return call_global_integer_step<Count, CallRoute::route>;
        STEP(AddStep)
        STEP(SubtractStep)
        STEP(MultiplyStep)
        STEP(RemainderStep)
        STEP(LessStep)
        STEP(GreaterStep)
        STEP(LessOrEqualStep)
        STEP(GreaterOrEqualStep)
        STEP(EqualStep)
        STEP(NotEqualStep)
#undef STEP
    case CallRoute::Operands: return call_global_operands<Count>;
    case CallRoute::Leaf: return call_global_leaf<Count>;
    case CallRoute::LeafExit: return call_global_leaf_exit<Count>;
    case CallRoute::Declined: return call_global_declined<Count>;
    case CallRoute::Framed: return call_global_framed_route<Count>;
    }
    return nullptr;
}

// The entry's run for its route, by the instance call_global_at picks for the count.
void set_route_run(ResolvedCallSite& entry, size_t count)
{
    auto const route = CallRoute(entry.route);
    RouteRun run = count == 1 ? route_run<1>(route)
        : count == 2          ? route_run<2>(route)
        : count == 3          ? route_run<3>(route)
                              : route_run<std::dynamic_extent>(route);
    entry.run = reinterpret_cast<void (*)()>(run);
}

// call_global_checked of the instance for the call's count.
[[gnu::noinline]] bool call_global_checked_at(Runtime& rt, Code const& code, Instr const& instr, Value* reg, CallLeave& leave)
{
    switch (instr.b) {
    case 1:
        return call_global_checked<1>(rt, code, instr, reg, leave);
    case 2:
        return call_global_checked<2>(rt, code, instr, reg, leave);
    case 3:
        return call_global_checked<3>(rt, code, instr, reg, leave);
    default:
        return call_global_checked<std::dynamic_extent>(rt, code, instr, reg, leave);
    }
}

// The same where the entry was found holding for this code's call: every way on a tail call, so
// a call saves nothing for the way back here. An entry that holds for a code was asked its route,
// whose run is the instance for the call's count.
[[gnu::noinline]] bool call_global_into(Runtime& rt, Code const& code, Instr const& instr, Value* reg, CallLeave& leave)
{
    Call const& call = *static_cast<Call const*>(instr.form);
    ResolvedCallSite* held = site_probe_in(rt, call, instr.given);
    // An entry that holds names a method of the table: only a reset empties it, and that clears
    // the entries too. Compiled code runs only while the fast paths are on, which its run leaves so.
    if (!held || held->generation != rt.registry.method_generation || held->caller != code.stamp || !held->run) [[unlikely]]
        return call_global_checked_at(rt, code, instr, reg, leave);
    return reinterpret_cast<RouteRun>(held->run)(rt, code, instr, reg, *held, leave);
}

[[gnu::always_inline]] inline bool call_global_at(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    CallLeave& leave)
{
    return call_global_into(rt, code, instr, reg, leave);
}

// The call again once the run let go of the slots it kept.
[[gnu::noinline]] bool call_global_again(Runtime& rt, Code const& code, Instr const& instr, Value* reg, CallLeave& leave)
{
    if (!leave.keeping) {
        ResolvedCallSite* entry = leave.framed;
        switch (instr.b) {
        case 1:
            return call_global_framed<1>(rt, code, instr, reg, *entry, leave);
        case 2:
            return call_global_framed<2>(rt, code, instr, reg, *entry, leave);
        case 3:
            return call_global_framed<3>(rt, code, instr, reg, *entry, leave);
        default:
            return call_global_framed<std::dynamic_extent>(rt, code, instr, reg, *entry, leave);
        }
    }
    leave.keeping = false;
    return call_global_at(rt, code, instr, reg, leave);
}

// A call that keeps nothing, made from the start: its site probed again, as no entry is carried.
[[gnu::noinline]] bool call_global_afresh(Runtime& rt, Code const& code, Instr const& instr, Value* reg, CallLeave& leave)
{
    return call_global_at(rt, code, instr, reg, leave);
}

// A global call of evaluated positional arguments, by the steps the walker takes once it has
// evaluated them.
[[gnu::noinline]] Result<Flow> call_global_values(Runtime& rt, Call const& call, Value* values, uint16_t count)
{
    std::vector<EvaluatedArg> args;
    args.reserve(count);
    for (uint16_t i = 0; i < count; ++i)
        args.push_back({ std::move(values[i]), std::nullopt });
    std::string storage;
    std::string_view name = call.call_hint != CallHint::None ? call_hint_canonical_name(call.call_hint)
                                                               : names::normalize_cow(call.name, storage);
    if (auto answer = call_user_positional_values(rt, call, name, args))
        return std::move(*answer);
    if (rt.methods.unbound.empty() || !rt.methods.unbound.contains(name)) {
        if (builds_from_arg_values(name)) {
            ValueList items;
            items.reserve(args.size());
            for (auto& arg : args)
                items.push_back(std::move(arg.value));
            return flow_after_call(rt, construct_from_arg_values(name, std::move(items)));
        }
        if (auto constructed = construct_builtin_value(rt, name, args))
            return flow_after_call(rt, std::move(*constructed));
    }
    auto value = call_global_at_site(rt, call, std::move(args));
    if (value.is_error())
        return attach_unknown_call_name_span(value.release_error(), call.name, call.name_span);
    return flow_after_call(rt, value.release_value());
}

// `callee(args)` of a callee in values[0] that is no capture (the run invokes those itself) and
// `count` arguments after it: it goes the walker's way from its evaluated parts.
Result<Flow> invoke_at(Runtime& rt, Value* values, uint16_t count)
{
    std::vector<EvaluatedArg> args;
    args.reserve(count);
    for (uint16_t i = 1; i <= count; ++i)
        args.push_back({ std::move(values[i]), std::nullopt });
    return invoke_evaluated(rt, std::move(values[0]), std::move(args));
}

// The most positional values a capture's run without a frame takes.
constexpr uint16_t FRAMELESS_VALUES = 4;

// run_capture_leaf of `count` values lying in a row, as an invocation's arguments lie.
[[gnu::always_inline]] inline std::optional<FlowKind> capture_leaf_in_row(Runtime const& rt, Code const& code, Value const* values,
    size_t count, ScopeFrame* outer, Value& out);

// A capture whose body answers on values alone (Code::capture_leaf), run on the `count` values
// where they lie, as invoke_capture_held runs it first: true with its value in `dst` and the
// values let go, as the run's frame lets them go, before it; false, with nothing changed but a
// collection that was due, where that invocation must run. A return inside is contained, as a
// direct invocation contains it.
[[gnu::noinline, gnu::flatten]] bool invoke_frameless(Runtime& rt, Value const& callee, Value* values, uint16_t count, Value& dst)
{
    if (count > FRAMELESS_VALUES)
        return false;
    // The invocation's own first step: between runs of blocks nothing is held by pointer alone.
    cycles::collect_if_due();
    CapturedBlock* record = frameless_capture_record(rt, callee);
    if (!record) [[unlikely]]
        return false;
    Code const* code = capture_code(rt, *record->compiled, record->body);
    if (!code || !code->capture_leaf) [[unlikely]]
        return false;
    ScopeFrame* outer = record->scopes.empty() ? nullptr : record->scopes.back().get();
    Value answer;
    if (!capture_leaf_in_row(rt, *code, values, count, outer, answer))
        return false;
    for (uint16_t i = 0; i < count; ++i)
        clear(values[i]);
    put(dst, std::move(answer));
    return true;
}

// A register takes a value without the temporary and the swap of Value's assignment: a heap
// value it held is let go by that assignment, anything else needs no letting go. A register that
// holds the same box already (a callee read in a loop) keeps it: no count goes up and down, and
// no drop queues the box for the collector.
[[gnu::always_inline]] inline void put(Value& reg, Value const& value)
{
    if (Value::is_heap_kind(reg.kind())) {
        if (reg.kind() != value.kind() || reg.heap_box() != value.heap_box())
            reg = value;
    } else {
        new (&reg) Value(value);
    }
}

[[gnu::always_inline]] inline void put(Value& reg, Value&& value)
{
    if (Value::is_heap_kind(reg.kind()))
        reg = std::move(value);
    else
        new (&reg) Value(std::move(value));
}

// A loop's count read as the two words its step stores, through machine registers: a copy of it
// as one 16-byte block just after that step would wait for both stores (see step_and_count).
[[gnu::always_inline]] inline i128 count_words(i128 const& from)
{
    uint64_t words[2];
    std::memcpy(words, &from, sizeof words);
    asm("" : "+r"(words[0]), "+r"(words[1]));
    i128 count;
    std::memcpy(&count, words, sizeof words);
    return count;
}

// The same for a value made by `make`, which a register without a heap value takes as made:
// no temporary to let go.
template<typename Make> [[gnu::always_inline]] inline void put_made(Value& reg, Make make)
{
    if (Value::is_heap_kind(reg.kind()))
        reg = make();
    else
        new (&reg) Value(make());
}

// A store's register made void: the one it left void last time, as a round's store does, is not
// written again.
[[gnu::always_inline]] inline void put_void(Value& reg)
{
    if (!reg.is(ValueKind::Void)) [[unlikely]]
        clear(reg);
}

// Two registers let go in turn, both asked in one test: void is the kind of value 0.
[[gnu::always_inline]] inline void put_void_both(Value& first, Value& second)
{
    static_assert(uint8_t(ValueKind::Void) == 0);
    if ((uint8_t(first.kind()) | uint8_t(second.kind())) != 0) [[unlikely]] {
        put_void(first);
        put_void(second);
    }
}

// A local target at its slot, found inline in the innermost frame or past frames whose name bits
// rule it out, whose name needs no mirroring (no ambient name starts other than with `w`); null
// where the general store must find or mirror it.
[[gnu::always_inline]] inline NamedSlot* unmirrored(NamedSlot* slot)
{
    return slot && !slot->name.empty() && slot->name[0] != 'w' ? slot : nullptr;
}

// The slots a loop's rounds keep (Instr::place): each lies where its read found it until an
// instruction takes a path that may run script code or move a frame, or the rounds leave their
// quiet way. Slot 0 is no place. Only code with places empties them as it starts: nothing else
// reads one.
class RoundPlaces {
public:
    explicit RoundPlaces(Code const& code)
    {
        if (code.round_places) {
            std::fill(std::begin(m_at), std::end(m_at), nullptr);
            m_count = nullptr;
            m_narrow_count = nullptr;
        }
    }
    [[gnu::always_inline]] NamedSlot* get(uint8_t place) const { return m_at[place]; }
    [[gnu::always_inline]] void keep(uint8_t place, NamedSlot* slot)
    {
        m_at[place] = slot;
        m_kept = true;
    }
    // A thread variable's entry, kept at a place as a slot is: entries stay where they are until
    // script code takes them out of the table.
    [[gnu::always_inline]] ThreadVariables::value_type* entry(uint8_t place) const
    {
        return reinterpret_cast<ThreadVariables::value_type*>(m_at[place]);
    }
    [[gnu::always_inline]] void keep_entry(uint8_t place, ThreadVariables::value_type* entry)
    {
        m_at[place] = reinterpret_cast<NamedSlot*>(entry);
        m_kept = true;
    }
    [[gnu::always_inline]] i128 const* count() const { return m_count; }
    [[gnu::always_inline]] void keep_count(i128 const* count)
    {
        m_count = count;
        m_kept = true;
    }
    // The kept count where its loop's every count fits in 64 bits: read without the test.
    [[gnu::always_inline]] i128 const* narrow_count() const { return m_narrow_count; }
    void keep_narrow_count(i128 const* count) { m_narrow_count = count; }
    [[gnu::always_inline]] void forget()
    {
        if (m_kept) [[unlikely]] {
            std::fill(std::begin(m_at), std::end(m_at), nullptr);
            m_count = nullptr;
            m_narrow_count = nullptr;
            m_kept = false;
            m_innermost = false;
        }
    }
    bool kept() const { return m_kept; }
    // Whether a slot was kept in what was then the innermost frame (a round's own, in a round of
    // a loop that has one).
    bool kept_innermost() const { return m_innermost; }
    [[gnu::always_inline]] void note_innermost(Runtime const& rt, NamedSlot const* slot)
    {
        SlotList const& slots = rt.scopes.back()->slots();
        auto at = reinterpret_cast<uintptr_t>(slot), begin = reinterpret_cast<uintptr_t>(slots.data());
        m_innermost |= at - begin < slots.capacity() * sizeof(NamedSlot);
    }

private:
    NamedSlot* m_at[MAX_ROUND_PLACES + 1];
    // The innermost loop's count (a RoundCount): no loop starts, nor a method comes, while kept.
    i128 const* m_count;
    i128 const* m_narrow_count;
    bool m_kept = false;
    bool m_innermost = false;
};

// The slot of a local read: the one its rounds keep, else the one found so, kept for them.
enum class Found : uint8_t { ByNumber, Innermost, Unmirrored };

template<Found found> [[gnu::always_inline]] inline NamedSlot* found_slot(Runtime const& rt, Variable const& variable)
{
    NamedSlot* slot = found == Found::Innermost ? innermost_numbered_slot(rt, variable) : slot_by_number(rt, variable);
    return found == Found::Unmirrored ? unmirrored(slot) : slot;
}

// `placed`: the instruction's op has a place whenever it runs (a RoundLocal, a RoundLocalBinary).
template<Found found, bool placed = false>
[[gnu::always_inline]] inline NamedSlot* kept_slot(Runtime const& rt, RoundPlaces& places, uint8_t place, Variable const& variable)
{
    if (!placed && place == 0)
        return found_slot<found>(rt, variable);
    if (NamedSlot* slot = places.get(place))
        return slot;
    NamedSlot* slot = found_slot<found>(rt, variable);
    if (slot) {
        places.keep(place, slot);
        places.note_innermost(rt, slot);
    }
    return slot;
}

// The entry of a thread variable as its table remembers it for the reading node; null where no
// thread variable has the name.
[[gnu::always_inline]] inline auto* thread_entry(auto& rt, Variable const& variable)
{
    return rt.thread_vars.find_at(&variable, variable.key.get(variable.name));
}

// The entry of the thread variable a ThreadRead (or a thread target's CompoundStore) reads, asked
// for before any frame (where none has the name, the frames are): the one its rounds keep, else
// the one the table remembers, kept for them.
[[gnu::always_inline]] inline ThreadVariables::value_type* kept_entry(Runtime& rt, RoundPlaces& places, uint8_t place,
    Variable const& variable)
{
    if (place == 0)
        return thread_entry(rt, variable);
    if (auto* entry = places.entry(place))
        return entry;
    auto* entry = thread_entry(rt, variable);
    if (entry)
        places.keep_entry(place, entry);
    return entry;
}

// Where a compound assignment's local target lies: at its slot, found inline in the innermost
// frame or past frames whose name bits rule it out, where its name needs no mirroring (no
// ambient name starts other than with `w`), else where the general search finds it, `place`
// then kept for the mirroring.
[[gnu::always_inline]] inline Value* integer_place(Runtime& rt, AssignOp const& node,
    std::optional<assignment_detail::VariablePlace>& place)
{
    auto const& target = node.target->unwrapped().as<Variable>();
    // `place` is empty: the place is made there, as variable_place_inline makes it.
    if (target.scope == VarScope::Thread) {
        variable_place_inline(rt, target, place);
        return place ? place->value : nullptr;
    }
    NamedSlot* slot = slot_by_number(rt, target);
    if (NamedSlot* unmirrored_slot = unmirrored(slot))
        return &unmirrored_slot->value;
    std::construct_at(&place, slot ? assignment_detail::find_variable_place(rt, target)
                                   : assignment_detail::find_variable_place_past_innermost(rt, target));
    return place ? place->value : nullptr;
}

// The right side of a compound assignment where it lies: a literal, or a variable read in place;
// null for a missing variable.
[[gnu::always_inline]] inline Value const* plain_right_side(Runtime const& rt, AssignOp const& node)
{
    Expr const& value = node.value->unwrapped();
    if (auto const* literal = value.get_if<Literal>())
        return &literal->value;
    auto const* variable = value.get_if<Variable>();
    return variable ? read_variable_in_place_inline(rt, *variable) : nullptr;
}

// An integer result stored where integer_place found the target, mirrored where the general
// store mirrors it.
[[gnu::always_inline]] inline void store_integer(Runtime& rt, Value& stored,
    std::optional<assignment_detail::VariablePlace> const& place, i128 result)
{
    put_made(stored, [&] { return Value::small_integer(result); });
    if (place)
        assignment_detail::mirror_variable_change_inline(rt, *place);
}

// Whether the integer store may take `#x op= right` as the general path would: fast paths on, no
// script operator for either form of `op`, and no division by 0, whose error is the general
// path's. The compiler took no target that names an error global.
[[gnu::always_inline]] inline bool integer_store_allowed(Runtime& rt, BinaryOperator op, i128 right)
{
    return fast_paths_on(rt) && integer_assignment_operator_unshadowed_inline(rt, op)
        && integer_operator_unshadowed_inline(rt, op)
        && !(right == 0 && (op == BinaryOperator::Divide || op == BinaryOperator::Remainder));
}

// `#x op= v` with v a literal or a variable, both integers, as the walker's in-place path does
// it; false, with nothing changed, for anything else.
bool compound_in_place(Runtime& rt, AssignOp const& node)
{
    Value const* operand = plain_right_side(rt, node);
    if (!operand || !operand->is(ValueKind::SmallInteger))
        return false;
    i128 right = operand->small_integer();
    if (!integer_store_allowed(rt, node.op, right))
        return false;
    std::optional<assignment_detail::VariablePlace> place;
    Value* stored = integer_place(rt, node, place);
    if (!stored || !stored->is(ValueKind::SmallInteger))
        return false;
    auto result = integer_arithmetic(node.op, stored->small_integer(), right);
    if (!result)
        return false;
    store_integer(rt, *stored, place, *result);
    return true;
}

// `#t += s` of a literal or a variable holding a text onto a text, by the general compound
// assignment's own in-place append; false, with nothing changed, for anything else.
[[gnu::noinline]] bool text_plus_in_place(Runtime& rt, AssignOp const& node)
{
    if (node.op != BinaryOperator::Add)
        return false;
    Value const* operand = plain_right_side(rt, node);
    Value const* target = operand ? read_variable_in_place_inline(rt, *assignment_detail::target_variable(*node.target)) : nullptr;
    if (!target || !target->is(ValueKind::String) || !operand->is(ValueKind::String)
        || !string_plus_assign_rhs_is_safe(*node.target, *node.value) || !variable_string_plus_candidate(rt, *node.target))
        return false;
    // A copy: the text appended may be the target's own.
    Value right = *operand;
    return assign_string_plus_in_place(rt, *node.target, right) == InPlace::Handled;
}

// `#x op= e` of two integers read into registers: the result goes where the variable lies, as
// the general path's integer store puts it; false, with nothing changed, wherever that path
// would do more than store an integer.
bool compound_store_integer(Runtime& rt, AssignOp const& node, Value const& left, Value const& right)
{
    if (!left.is(ValueKind::SmallInteger) || !right.is(ValueKind::SmallInteger) || !is_arithmetic(node.op))
        return false;
    i128 operand = right.small_integer();
    if (!integer_store_allowed(rt, node.op, operand))
        return false;
    auto result = integer_arithmetic(node.op, left.small_integer(), operand);
    if (!result)
        return false;
    std::optional<assignment_detail::VariablePlace> place;
    Value* stored = integer_place(rt, node, place);
    if (!stored)
        return false;
    store_integer(rt, *stored, place, *result);
    return true;
}

// An integer that fits in 64 bits, as most are: its operators need no 128-bit steps.
[[gnu::always_inline]] inline bool narrow_integer(Value const& value, int64_t& out)
{
    return value.is(ValueKind::SmallInteger) && fits_64(value.small_integer(), out);
}

[[gnu::always_inline]] inline NamedSlot* unmirrored_slot(Runtime& rt, Variable const& target)
{
    return unmirrored(slot_by_number(rt, target));
}

// A thread variable's value where the table remembers it at the node, while no sessions want its
// changes mirrored; null where integer_place must find it.
[[gnu::always_inline]] inline Value* unmirrored_thread_value(Runtime& rt, Variable const& target)
{
    if (rt.topic_made(Topic::Sessions))
        return nullptr;
    auto* entry = thread_entry(rt, target);
    return entry ? &entry->second : nullptr;
}

// compound_store_integer for two integers of 64 bits whose result fits too, the target at its
// slot where integer_place finds it without the search; false, with nothing changed, where that function must
// decide.
[[gnu::always_inline]] inline bool compound_store_narrow(Runtime& rt, Instr const& instr, Value const& left,
    Value const& right, NamedSlot* held, RoundPlaces& places)
{
    int64_t a, b, result;
    if (!narrow_integer(left, a) || !narrow_integer(right, b) || rt.registry.has_operator_members)
        return false;
    if (!narrow_arithmetic(static_cast<AssignOp const*>(instr.form)->op, a, b, result))
        return false;
    Value* stored;
    if (held) {
        // The slot the local target's read found, where nothing since could move it.
        NamedSlot* slot = unmirrored(held);
        stored = slot ? &slot->value : nullptr;
    } else {
        auto const* target = instr.node->get_if<Variable>();
        if (!target)
            return false;
        if (target->scope == VarScope::Thread) {
            auto* entry = rt.topic_made(Topic::Sessions) ? nullptr : kept_entry(rt, places, instr.place, *target);
            stored = entry ? &entry->second : nullptr;
        } else {
            NamedSlot* slot = unmirrored_slot(rt, *target);
            stored = slot ? &slot->value : nullptr;
        }
    }
    if (!stored)
        return false;
    put_made(*stored, [&] { return Value::small_integer(result); });
    return true;
}

// compound_in_place for a target at its slot where integer_place finds it without the search, and
// integers of 64 bits whose result fits too; false, with nothing changed, where that function must decide.
// `operand_place`: where the rounds keep the local right side's slot (NO_REGISTER: nowhere).
[[gnu::always_inline]] inline bool compound_local_narrow(Runtime& rt, CompoundSite const& site, BinaryOperator op,
    RoundPlaces& places, uint8_t place, uint16_t operand_place = NO_REGISTER)
{
    int64_t a, b, result;
    if (site.literal_narrow) {
        b = site.narrow;
    } else {
        NamedSlot const* kept = operand_place == NO_REGISTER
            ? nullptr
            : kept_slot<Found::ByNumber, true>(rt, places, uint8_t(operand_place), *site.variable);
        Value const* operand = site.literal ? &site.literal->value
            : kept                           ? &kept->value
                                             : read_variable_in_place_inline(rt, *site.variable);
        if (!operand || !narrow_integer(*operand, b))
            return false;
    }
    if (!site.target || rt.registry.has_operator_members)
        return false;
    NamedSlot* slot = kept_slot<Found::Unmirrored>(rt, places, place, *site.target);
    if (!slot || !narrow_integer(slot->value, a) || !narrow_arithmetic(op, a, b, result))
        return false;
    put_made(slot->value, [&] { return Value::small_integer(result); });
    return true;
}

[[gnu::always_inline]] inline bool narrow_integer_at(NamedSlot const* slot, int64_t& out)
{
    return slot && narrow_integer(slot->value, out);
}

[[gnu::always_inline]] inline bool narrow_integer_at(Value const* value, int64_t& out)
{
    return value && narrow_integer(*value, out);
}

// A LocalBinary, PositionalBinary, CountBinary or PairBinary of `left` and `right`, whose
// `reads` operand reads follow it: where the run goes on, past them and the Binary it answers,
// or `ip` where they must decide.
[[gnu::always_inline]] inline Instr const* quick_answer(Runtime const& rt, Instr const& instr, Instr const* ip,
    Instr const* instrs, Value* reg, int64_t left, int64_t right, size_t reads)
{
    if (rt.registry.has_operator_members)
        return ip;
    auto op = BinaryOperator(instr.b);
    if (is_ordering_or_equality(op)) {
        bool answer = integer_comparison(op, left, right);
        put_made(reg[instr.dst], [&] { return Value::boolean(answer); });
        return instr.a != 1 ? ip + reads + 1 : answer ? ip + reads + 2 : instrs + ip[reads + 1].target;
    }
    int64_t answer;
    if (!narrow_arithmetic(op, left, right, answer))
        return ip;
    put_made(reg[instr.dst], [&] { return Value::small_integer(answer); });
    return ip + reads + 1;
}

// A LocalText of the String `left` (null: not found): where the run goes on, past its read at
// `ip` and the Binary as quick_answer goes on, or `ip` where they must decide. The read is never
// a store's target read, so it leaves no slot held.
[[gnu::always_inline]] inline Instr const* text_literal_answer(Runtime const& rt, Code const& code, Instr const* ip,
    Value& dst, Value const* left)
{
    if (!left || !left->is(ValueKind::String) || rt.registry.has_operator_members)
        return ip;
    Instr const& instr = ip[-1];
    Value const& literal = static_cast<Literal const*>(instr.form)->value;
    bool answer = left->same_text(literal) == (BinaryOperator(instr.b) == BinaryOperator::Equal);
    put_made(dst, [&] { return Value::boolean(answer); });
    return instr.a != 1 ? ip + 2 : answer ? ip + 3 : code.instrs.data() + ip[2].target;
}

// The same of a local: any slot the search by slots answers is the one its read would find.
[[gnu::always_inline]] inline Instr const* local_text_answer(Runtime const& rt, Code const& code, Instr const* ip, Value& dst)
{
    NamedSlot const* slot = innermost_numbered_slot(rt, *static_cast<Variable const*>(ip->form));
    return text_literal_answer(rt, code, ip, dst, slot ? &slot->value : nullptr);
}

// The same of a thread variable, at the entry its ThreadRead finds and keeps. Out of line: the
// dispatch loop keeps its registers for the hot cases.
[[gnu::noinline]] Instr const* thread_text_answer(Runtime& rt, Code const& code, Instr const* ip, Value& dst,
    RoundPlaces& places)
{
    auto const* entry = kept_entry(rt, places, ip->place, *static_cast<Variable const*>(ip->form));
    return text_literal_answer(rt, code, ip, dst, entry ? &entry->second : nullptr);
}

// Where the run goes on past a left side's read (a Local at `ip`), answered or not: a store's
// target read that it passed leaves its slot for the store.
[[gnu::always_inline]] inline Instr const* passed_read(Instr const* ip, Instr const* next, NamedSlot* slot, NamedSlot*& held)
{
    if (next != ip && ip->holds_place)
        held = slot;
    return next;
}

// The same of the left side `left` read and the instruction's literal.
[[gnu::always_inline]] inline Instr const* quick_binary(Runtime const& rt, Instr const& instr, Instr const* ip,
    Instr const* instrs, Value* reg, int64_t left)
{
    int64_t right = int64_t(static_cast<Literal const*>(instr.form)->value.small_integer());
    return quick_answer(rt, instr, ip, instrs, reg, left, right, 1);
}

// A Binary's answer on two integers where its fast paths give one into `dst`; false, nothing
// done, where the general operator must answer.
[[gnu::always_inline]] inline bool integer_binary(Runtime const& rt, BinaryOperator op, Value const& left, Value const& right,
    Value& dst)
{
    if (int64_t a, b, answer; narrow_integer(left, a) && narrow_integer(right, b) && !rt.registry.has_operator_members) {
        if (is_ordering_or_equality(op)) {
            put_made(dst, [&] { return Value::boolean(integer_comparison(op, a, b)); });
            return true;
        }
        if (narrow_arithmetic(op, a, b, answer)) {
            put_made(dst, [&] { return Value::small_integer(answer); });
            return true;
        }
    }
    if (left.is(ValueKind::SmallInteger) && right.is(ValueKind::SmallInteger) && integer_operator_unshadowed_inline(rt, op)) {
        if (is_arithmetic(op)) {
            if (auto answer = integer_arithmetic(op, left.small_integer(), right.small_integer())) {
                put_made(dst, [&] { return Value::small_integer(*answer); });
                return true;
            }
        } else if (is_integer_comparison(op)) {
            put_made(dst, [&] { return Value::boolean(integer_comparison(op, left.small_integer(), right.small_integer())); });
            return true;
        }
    }
    return false;
}

// The steps of a leaf's run from `at` on registers `reg`, for a body with a leaf exit: true with
// `answer` the register a return or the end gives (null: void); false with `at` the instruction
// that would take its general path or that no leaf holds, nothing of it done. A leaf's own call
// keeps run_leaf, which answers in place.
// quick_answer as the leaf steps take it: one switch over the operator, one table jump where
// the dispatch loop's copy tests the kind of operator first.
[[gnu::always_inline]] inline Instr const* leaf_quick_answer(Runtime const& rt, Instr const& instr, Instr const* ip,
    Instr const* instrs, Value* reg, int64_t left, int64_t right, size_t reads)
{
    if (rt.registry.has_operator_members)
        return ip;
    bool truth;
    int64_t answer;
    switch (BinaryOperator(instr.b)) {
    case BinaryOperator::Add:
        if (__builtin_add_overflow(left, right, &answer))
            return ip;
        goto arithmetic;
    case BinaryOperator::Subtract:
        if (__builtin_sub_overflow(left, right, &answer))
            return ip;
        goto arithmetic;
    case BinaryOperator::Multiply:
        if (__builtin_mul_overflow(left, right, &answer))
            return ip;
        goto arithmetic;
    case BinaryOperator::Divide:
        if (right == 0 || (right == -1 && left == INT64_MIN))
            return ip;
        answer = left / right;
        goto arithmetic;
    case BinaryOperator::Remainder:
        if (right == 0 || (right == -1 && left == INT64_MIN))
            return ip;
        answer = left % right;
        goto arithmetic;
    case BinaryOperator::Less: truth = left < right; break;
    case BinaryOperator::Greater: truth = left > right; break;
    case BinaryOperator::LessOrEqual: truth = left <= right; break;
    case BinaryOperator::GreaterOrEqual: truth = left >= right; break;
    case BinaryOperator::Equal: truth = left == right; break;
    case BinaryOperator::NotEqual: truth = left != right; break;
    default: return ip;
    }
    put_made(reg[instr.dst], [&] { return Value::boolean(truth); });
    return instr.a != 1 ? ip + reads + 1 : truth ? ip + reads + 2 : instrs + ip[reads + 1].target;
arithmetic:
    put_made(reg[instr.dst], [&] { return Value::small_integer(answer); });
    return ip + reads + 1;
}

bool param_member_read(Runtime& rt, Instr const& instr, Value const* arguments, Value* reg);

template<size_t Count>
[[gnu::always_inline]] inline bool leaf_steps(Runtime& rt, std::span<Value, Count> arguments, Value* reg,
    Instr const* instrs, Instr const*& at, Value*& answer)
{
    Instr const* ip = at;
    while (true) {
        Instr const& instr = *ip++;
        switch (instr.op) {
        case Op::Param:
            // Bound, an array would be a collection object.
            if (arguments[instr.b].is(ValueKind::Array))
                break;
            put(reg[instr.dst], arguments[instr.b]);
            continue;
        case Op::Const:
            put(reg[instr.dst], static_cast<Literal const*>(instr.form)->value);
            continue;
        case Op::ParamBinary:
            if (int64_t left; narrow_integer(arguments[ip->b], left))
                ip = leaf_quick_answer(rt, instr, ip, instrs, reg, left,
                    int64_t(static_cast<Literal const*>(instr.form)->value.small_integer()), 1);
            continue;
        case Op::PairBinary:
            if (ip[0].op != Op::Param || ip[1].op != Op::Param)
                break;
            if (int64_t left, right; narrow_integer(arguments[ip[0].b], left) && narrow_integer(arguments[ip[1].b], right))
                ip = leaf_quick_answer(rt, instr, ip, instrs, reg, left, right, 2);
            continue;
        case Op::Binary: {
            auto const op = static_cast<Binary const*>(instr.form)->op;
            Value& left = reg[instr.a];
            Value const& right = instr.b == NO_REGISTER ? instr.node->as<Literal>().value : reg[instr.b];
            if (integer_binary(rt, op, left, right, reg[instr.dst]))
                continue;
            auto answer = quick_text_binary(rt, op, left, right);
            if (!answer)
                break;
            reg[instr.dst] = std::move(*answer);
            continue;
        }
        case Op::Truth:
            put(reg[instr.dst], Value::boolean(reg[instr.a].is_truthy()));
            continue;
        case Op::MemberRead:
            if (!param_member_read(rt, instr, arguments.data(), reg))
                break;
            continue;
        case Op::Jump:
        case Op::JumpIfFalse:
        case Op::JumpIfTrue:
            if (instr.op == Op::Jump || reg[instr.a].is_truthy() == (instr.op == Op::JumpIfTrue))
                ip = instrs + instr.target;
            continue;
        case Op::End:
            if (rt.aborted)
                break;
            clear(reg[instr.a]);
            continue;
        case Op::Return:
            if (instr.signal != SignalMode::Propagate)
                break;
            answer = instr.a == NO_REGISTER ? nullptr : &reg[instr.a];
            return true;
        case Op::Exit:
            answer = &reg[instr.a];
            return true;
        default:
            break;
        }
        at = ip - 1;
        return false;
    }
}

// Whether quick_text_binary answers `left op right` by comparing texts, which a leaf's run, on
// the fast paths, then does inline.
[[gnu::always_inline]] inline bool text_equality(Runtime const& rt, BinaryOperator op, Value const& left,
    Value const& right)
{
    return left.is(ValueKind::String) && (op == BinaryOperator::Equal || op == BinaryOperator::NotEqual)
        && right.is_text() && !rt.registry.has_operator_members;
}

// A text parameter's read whose register the next instruction compares with a text literal and
// then overwrites: the comparison as that Binary answers it (text_equality), the parameter read
// where it lies, nothing copied; false, nothing done, for anything else.
[[gnu::always_inline]] inline bool param_compared(Runtime const& rt, Instr const& read, Instr const& next,
    Value const& param, Value* reg)
{
    if (next.op != Op::Binary || next.a != read.dst || next.dst != read.dst || next.b != NO_REGISTER)
        return false;
    auto const op = static_cast<Binary const*>(next.form)->op;
    Value const& literal = next.node->as<Literal>().value;
    if (!text_equality(rt, op, param, literal))
        return false;
    bool answer = param.same_text(literal) == (op == BinaryOperator::Equal);
    put_made(reg[next.dst], [&] { return Value::boolean(answer); });
    return true;
}

// The registers of a leaf's run: one file for each thread, void between runs, as nothing a
// leaf runs can start another run of one; so a call makes none. Zero bytes are void values. As
// many as a body's code may have.
constexpr size_t MAX_LEAF_REGISTERS = 16;
alignas(Value) __thread unsigned char t_leaf_registers[MAX_LEAF_REGISTERS * sizeof(Value)];

class LeafRegisters {
public:
    explicit LeafRegisters(uint16_t count)
        : m_values(std::launder(reinterpret_cast<Value*>(t_leaf_registers))), m_count(count)
    {
    }
    [[gnu::always_inline]] ~LeafRegisters() { let_go_all(); }
    LeafRegisters(LeafRegisters const&) = delete;
    LeafRegisters& operator=(LeafRegisters const&) = delete;
    Value* values() const { return m_values; }
    // A run's answer `value` into `out`. The arguments go first: `out` may be the register of
    // one of them. What `out` held goes with the registers, each mostly one count down inline,
    // as the caller's variables still hold what a parameter's read copied.
    template<size_t Count>
    [[gnu::always_inline]] bool answered(std::span<Value, Count> arguments, Value& value, Value& out)
    {
        for (Value& gone : arguments)
            let_go(gone);
        out.swap(value);
        let_go_all();
        return true;
    }
    // Every register void again; a second call finds nothing to let go.
    [[gnu::always_inline]] void let_go_all()
    {
        Value* value = m_values;
        Value* end = value + m_count;
        for (; value != end; ++value)
            let_go(*value);
        m_count = 0;
    }

private:
    Value* m_values;
    uint16_t m_count;
};

// A leaf's run (Code::leaf) on its arguments where they lie, as its compiled run in the frame
// of its call answers where each instruction takes its fast path: its value into `out` and
// the arguments let go as the frame would let them go; false, with nothing changed, where one
// would take its general path, the frame would not hold an argument as given, or a return or
// yield is pending, which the settling must see.
template<size_t Count>
[[gnu::always_inline]] inline bool run_leaf(Runtime const& rt, Code const& code, std::span<Value, Count> arguments, Value& out)
{
    if (arguments.size() != code.site_params || rt.pending_return || rt.pending_yield) [[unlikely]]
        return false;
    LeafRegisters r(code.registers);
    Value* const reg = r.values();
    Instr const* const instrs = code.instrs.data();
    Instr const* ip = instrs;
    while (true) {
        Instr const& instr = *ip++;
        switch (instr.op) {
        case Op::Param:
            // Bound, an array would be a collection object.
            if (arguments[instr.b].is(ValueKind::Array))
                return false;
            if (arguments[instr.b].is(ValueKind::String) && param_compared(rt, instr, *ip, arguments[instr.b], reg)) {
                ++ip;
                break;
            }
            put(reg[instr.dst], arguments[instr.b]);
            break;
        case Op::Const:
            put(reg[instr.dst], static_cast<Literal const*>(instr.form)->value);
            break;
        case Op::ParamBinary:
            if (int64_t left; narrow_integer(arguments[ip->b], left))
                ip = quick_binary(rt, instr, ip, instrs, reg, left);
            break;
        case Op::PairBinary:
            if (int64_t left, right; narrow_integer(arguments[ip[0].b], left) && narrow_integer(arguments[ip[1].b], right))
                ip = quick_answer(rt, instr, ip, instrs, reg, left, right, 2);
            break;
        case Op::Binary: {
            auto const op = static_cast<Binary const*>(instr.form)->op;
            Value& left = reg[instr.a];
            Value const& right = instr.b == NO_REGISTER ? instr.node->as<Literal>().value : reg[instr.b];
            if (integer_binary(rt, op, left, right, reg[instr.dst]))
                break;
            // The destination mostly holds a parameter's copy, which its argument still holds:
            // one count down inline.
            if (text_equality(rt, op, left, right)) {
                bool answer = left.same_text(right) == (op == BinaryOperator::Equal);
                let_go(reg[instr.dst]);
                new (&reg[instr.dst]) Value(Value::boolean(answer));
                break;
            }
            auto answer = quick_text_binary(rt, op, left, right);
            if (!answer)
                return false;
            reg[instr.dst] = std::move(*answer);
            break;
        }
        case Op::Truth:
            put(reg[instr.dst], Value::boolean(reg[instr.a].is_truthy()));
            break;
        case Op::Jump:
        case Op::JumpIfFalse:
        case Op::JumpIfTrue:
            if (instr.op == Op::Jump || reg[instr.a].is_truthy() == (instr.op == Op::JumpIfTrue))
                ip = instrs + instr.target;
            break;
        case Op::End:
            if (rt.aborted)
                return false;
            clear(reg[instr.a]);
            break;
        case Op::Return:
            if (instr.a == NO_REGISTER) {
                Value none;
                return r.answered(arguments, none, out);
            }
            return r.answered(arguments, reg[instr.a], out);
        case Op::Exit:
            return r.answered(arguments, reg[instr.a], out);
        default:
            return false;
        }
    }
}

// A leaf step's operand read as the leaf's run reads it into its register, a copy; null for a
// kind other than a number or a text, whose operators the step leaves to the run.
[[gnu::always_inline]] inline Value const* step_operand(Instr const& read, std::span<Value const> arguments)
{
    Value const& value = read.op == Op::Param ? arguments[read.b] : static_cast<Literal const*>(read.form)->value;
    auto const kind = value.kind();
    return kind == ValueKind::SmallInteger || kind == ValueKind::Decimal || kind == ValueKind::String ? &value : nullptr;
}

// A leaf's short text join written into the text its answer's register holds alone, whose box
// it keeps (a key made each round, let go of by the round before, is its usual case); not
// where the register is an argument, which the call lets go of after.
[[gnu::noinline]] bool joins_into_held(Runtime const& rt, Value const& left, Value const& right, std::span<Value> arguments,
    Value& out)
{
    if (out.is_shared() || (&out >= arguments.data() && &out < arguments.data() + arguments.size()))
        return false;
    return quick_text_join_into(rt, left, right, out);
}

// A LeafStep::Operands body's answer, its Binary on its two reads, as run_leaf gives it: false,
// nothing changed, where its fast answers do not hold. Inline in a global call's own step.
[[gnu::always_inline]] inline bool operands_answer(Runtime const& rt, Code const& body, std::span<Value> arguments, Value& out)
{
    if (arguments.size() != body.site_params || rt.pending_return || rt.pending_yield) [[unlikely]]
        return false;
    Instr const* const instrs = body.instrs.data();
    Value const* read_left = step_operand(instrs[0], arguments);
    Value const* read_right = step_operand(instrs[1], arguments);
    if (!read_left || !read_right)
        return false;
    auto const op = static_cast<Binary const*>(instrs[2].form)->op;
    // The run's copy of a text shares it, so a join makes a new text: made from where they lie.
    if (op == BinaryOperator::Add && read_left->is(ValueKind::String)) {
        if (out.is(ValueKind::String) && joins_into_held(rt, *read_left, *read_right, arguments, out)) {
            for (Value& gone : arguments)
                let_go(gone);
            return true;
        }
        auto text = quick_text_join(rt, *read_left, *read_right);
        if (!text)
            return false;
        for (Value& gone : arguments)
            let_go(gone);
        put(out, std::move(*text));
        return true;
    }
    // Copies, as the run's registers hold them: a text held alone would grow in place.
    Value left = *read_left;
    Value right = *read_right;
    Value answer;
    if (!integer_binary(rt, op, left, right, answer)) {
        auto text = quick_text_binary(rt, op, left, right);
        if (!text)
            return false;
        answer = std::move(*text);
    }
    for (Value& gone : arguments)
        let_go(gone);
    put(out, std::move(answer));
    return true;
}

[[gnu::noinline]] bool operands_step(Runtime const& rt, Code const& body, std::span<Value> arguments, Value& out)
{
    return operands_answer(rt, body, arguments, out);
}

// Whether a step leaf's call of `count` arguments is left to its run, whatever its operands.
[[gnu::always_inline]] inline bool step_declined(Runtime const& rt, Code const& body, size_t count)
{
    return count != body.site_params || rt.pending_return || rt.pending_yield || rt.registry.has_operator_members;
}

// The arguments of an Integer step that took its fast path let go: a lone one is the integer it
// read, which holds no box.
template<size_t Count>
[[gnu::always_inline]] inline void integer_step_let_go(std::span<Value, Count> arguments)
{
    if (arguments.size() == 1) {
        new (&arguments[0]) Value();
        return;
    }
    for (Value& gone : arguments)
        let_go(gone);
}

// A Code::leaf_step body's answer, of an Integer or Text step, as its run (run_leaf) gives it where
// the step takes its fast path: into `out`, the arguments let go first; false, nothing changed,
// for anything else, which the run then decides. `routed`: the call's route (CallRoute::Step)
// has the count and the operators asked already.
template<size_t Count, bool routed>
[[gnu::always_inline]] inline bool step_leaf(Runtime const& rt, Code const& body, std::span<Value, Count> arguments, Value& out)
{
    if (routed ? rt.pending_return || rt.pending_yield : step_declined(rt, body, arguments.size())) [[unlikely]]
        return false;
    if (body.leaf_step == LeafStep::Integer) {
        int64_t left, right = body.step_literal;
        if (!narrow_integer(arguments[body.step_left], left))
            return false;
        if (body.step_right != NO_REGISTER && !narrow_integer(arguments[body.step_right], right))
            return false;
        auto const op = body.step_op;
        if (is_ordering_or_equality(op)) {
            bool truth = integer_comparison(op, left, right);
            integer_step_let_go(arguments);
            put_made(out, [&] { return Value::boolean(truth); });
            return true;
        }
        int64_t answer;
        if (!narrow_arithmetic(op, left, right, answer))
            return false;
        integer_step_let_go(arguments);
        put_made(out, [&] { return Value::small_integer(answer); });
        return true;
    }
    Instr const* const instrs = body.instrs.data();
    Value const& param = arguments[instrs[0].b];
    auto const op = static_cast<Binary const*>(instrs[1].form)->op;
    Value const& literal = instrs[1].node->as<Literal>().value;
    if (!text_equality(rt, op, param, literal))
        return false;
    bool truth = param.same_text(literal) == (op == BinaryOperator::Equal);
    for (Value& gone : arguments)
        let_go(gone);
    put_made(out, [&] { return Value::boolean(truth); });
    return true;
}

// ==== Text appends ====

// Where a text variable lies when the general in-place append finds it there and mirrors
// nothing: a local at its slot, a thread variable at the entry the table remembers while no
// session tracks thread variables; null for anything else.
// unmirrored_slot's refusal looked at again past the first letter: a name beginning with `w`
// needs mirroring only where it may be a request name. Out of line, so the common test stays one
// compare.
[[gnu::noinline]] Value* unmirrored_w_place(NamedSlot* slot)
{
    return slot && !slot->name.empty() && slot->name[0] == 'w' && !assignment_detail::may_name_ambient_global(slot->name)
        ? &slot->value
        : nullptr;
}

[[gnu::always_inline]] inline Value* unmirrored_place(Runtime& rt, Variable const& target)
{
    if (target.scope == VarScope::Thread)
        return fast_paths_on(rt) ? unmirrored_thread_value(rt, target) : nullptr;
    NamedSlot* found = slot_by_number(rt, target);
    if (NamedSlot* slot = unmirrored(found)) [[likely]]
        return &slot->value;
    return unmirrored_w_place(found);
}

[[gnu::always_inline]] inline Value* text_place(Runtime& rt, Variable const& target)
{
    Value* value = unmirrored_place(rt, target);
    return value && value->is(ValueKind::String) ? value : nullptr;
}

// `piece` added to the text `stored` as the general in-place appends add it; false, with nothing
// changed, where the joined text would pass the size bound, which the general path refuses.
// `piece` may share the stored box, or be the stored value: text_mut copies a shared box first,
// and a text appended to itself is read before it grows.
[[gnu::always_inline]] inline bool append_piece(Value& stored, Value const& piece)
{
    if (!piece.is_text()) {
        render_into(stored.text_mut(), piece);
        return true;
    }
    std::string const& added = piece.text();
    if (stored.text().size() + added.size() > MAX_RESULT_BYTES) [[unlikely]]
        return false;
    stored.text_mut().append(added);
    return true;
}

// `#t += s` and `#t = #t + s` of a text `s` onto a text, where no script defines an operator:
// what the general in-place append does, at the place text_place finds.
[[gnu::always_inline]] inline bool text_plus_at_place(Runtime& rt, Variable const& target, Value const* operand)
{
    if (!operand || !operand->is(ValueKind::String) || rt.registry.has_operator_members)
        return false;
    Value* stored = text_place(rt, target);
    return stored && append_piece(*stored, *operand);
}

// The compound site of `#t += s`, done as text_plus_in_place does it.
[[gnu::always_inline]] inline bool compound_local_text(Runtime& rt, CompoundSite const& site, BinaryOperator op)
{
    if (op != BinaryOperator::Add || !site.target)
        return false;
    Value const* operand = site.literal ? &site.literal->value : read_variable_in_place_inline(rt, *site.variable);
    return text_plus_at_place(rt, *site.target, operand);
}

// `#t = #t + s` (`form`, an AppendSelf whose b is 1: its target names no error global) as
// append_text_to_itself does it: s a literal or a local. `text`: s is a text, without which
// neither that nor the walker's in-place append takes it.
[[gnu::always_inline]] inline bool append_self_at_place(Runtime& rt, Instr const& instr, bool& text)
{
    if (instr.b != 1 || !fast_paths_on(rt))
        return false;
    auto const& node = *static_cast<Assign const*>(instr.form);
    auto const& binary = node.value->unwrapped().as<Binary>();
    Expr const& right = binary.right->unwrapped();
    Value const* operand = nullptr;
    if (auto const* literal = right.get_if<Literal>())
        operand = &literal->value;
    else if (auto const& variable = right.as<Variable>(); variable.scope == VarScope::Local)
        operand = read_variable_in_place_inline(rt, variable);
    text = operand && operand->is(ValueKind::String);
    return text && text_plus_at_place(rt, binary.left->unwrapped().as<Variable>(), operand);
}

// ==== Collection inserts ====

// The receiver of `#v->insert(x)` (`append`, `push`) where the in-place insert finds it and
// mirrors nothing after it, while no script member of the name takes it; null for anything else.
// The variable an insert's receiver is, or null: one written bare found without the call that
// unwraps it.
[[gnu::always_inline]] inline Variable const* insert_receiver_variable(TargetCall const& call)
{
    auto const* target = call.target->get_if<Variable>();
    return target ? target : call.target->unwrapped().get_if<Variable>();
}

// `stored`, an insert's receiver where it lies, unless it is null or a script member of the
// call's name takes it.
[[gnu::always_inline]] inline Value* unshadowed_receiver(Runtime& rt, TargetCall const& call, Value* stored)
{
    if (!stored || (!rt.methods.members.empty() && !hot_builtin_member_unshadowed(rt, *stored, member_call_name(call))))
        return nullptr;
    return stored;
}

[[gnu::always_inline]] inline Value* insert_place(Runtime& rt, TargetCall const& call)
{
    auto const* target = insert_receiver_variable(call);
    Value* stored = target && fast_paths_on(rt) ? unmirrored_place(rt, *target) : nullptr;
    // unshadowed_receiver's test written out: through it the rounds' inserts cost more.
    if (!stored || (!rt.methods.members.empty() && !hot_builtin_member_unshadowed(rt, *stored, member_call_name(call))))
        return nullptr;
    return stored;
}

// insert_place of an insert whose rounds keep its thread variable receiver's entry at `place`.
[[gnu::noinline]] Value* kept_thread_receiver_at_large(Runtime& rt, TargetCall const& call, RoundPlaces& places, uint8_t place)
{
    if (!fast_paths_on(rt) || rt.topic_made(Topic::Sessions))
        return nullptr;
    auto* entry = kept_entry(rt, places, place, *insert_receiver_variable(call));
    return unshadowed_receiver(rt, call, entry ? &entry->second : nullptr);
}

// The same where the entry is kept already and no script member nor session is in the way.
[[gnu::always_inline]] inline Value* kept_thread_receiver_place(Runtime& rt, TargetCall const& call, RoundPlaces& places, uint8_t place)
{
    auto* entry = places.entry(place);
    if (!entry || !rt.methods.members.empty() || !fast_paths_on(rt) || rt.topic_made(Topic::Sessions)) [[unlikely]]
        return kept_thread_receiver_at_large(rt, call, places, place);
    return &entry->second;
}

// insert_place of an insert whose rounds keep its local receiver's slot at `place`: the slot the
// search found stays its answer while kept, and its name is asked each time as it is found.
// Out of line: inline in the round's run it made the compiler spill across every round.
[[gnu::noinline]] Value* kept_receiver_place_at_large(Runtime& rt, TargetCall const& call, RoundPlaces& places, uint8_t place)
{
    if (!fast_paths_on(rt))
        return nullptr;
    NamedSlot* found = kept_slot<Found::ByNumber, true>(rt, places, place, *insert_receiver_variable(call));
    return unshadowed_receiver(rt, call, unmirrored(found) ? &found->value : unmirrored_w_place(found));
}

// The same where the slot is kept already and no script member is in the way, the usual round,
// answered without a call to come back from, so nothing is kept for one.
[[gnu::noinline]] Value* kept_receiver_place(Runtime& rt, Instr const& insert, RoundPlaces& places)
{
    NamedSlot* slot = places.get(insert.place);
    if (!slot || !rt.methods.members.empty() || !fast_paths_on(rt)) [[unlikely]] {
        auto const& call = *static_cast<TargetCall const*>(insert.form);
        if (insert.given == THREAD_RECEIVER)
            return kept_thread_receiver_place(rt, call, places, uint8_t(insert.place + 1));
        return kept_receiver_place_at_large(rt, call, places, insert.place);
    }
    return unmirrored(slot) ? &slot->value : unmirrored_w_place(slot);
}

// The receiver of the insert `insert` (an InsertValue), where insert_place finds it.
[[gnu::always_inline]] inline Value* insert_place_of(Runtime& rt, Instr const& insert, RoundPlaces& places)
{
    if (insert.place != 0) [[unlikely]]
        return kept_receiver_place(rt, insert, places);
    return insert_place(rt, *static_cast<TargetCall const*>(insert.form));
}

// `unread`: the insert ends a round whose loop throws the round's value away, which the walker
// runs under the discard mark.
[[gnu::always_inline]] inline void insert_answer(Runtime const& rt, Value const& stored, Value& dst, bool unread)
{
    if (rt.out.discard_depth != 0 || unread)
        clear(dst);
    else
        dst = stored;
}

// Whether the insert `instr` ends a round of a loop that throws its rounds' values away.
[[gnu::always_inline]] inline bool round_value_unread(Instr const& instr, LoopRuns& loops)
{
    return instr.target != 0 && loops.at(uint16_t(instr.target - 1)).discarding;
}

// The same for an insert that its InsertEnter put in, which also answers nothing where its
// statement's Settle lets the answer go (only an abort reads it then).
[[gnu::always_inline]] inline bool quiet_value_unread(Runtime const& rt, Instr const& insert, LoopRuns& loops)
{
    return round_value_unread(insert, loops) || (!insert.operand && !rt.aborted);
}

// `#m->insert(pair(k, v))` of the two parts in r[a] and r[a + 1] onto a map, as
// insert_pair_at puts them in where the map lies, and `#m->insert(k, v)` (b is 1) likewise
// unless k is a pair, whose own entry the general insert takes; a return or yield waiting
// leaves it to those.
[[gnu::always_inline]] inline bool pair_insert_at_place(Runtime& rt, Instr const& instr, Value* reg, LoopRuns& loops)
{
    if (rt.pending_return || rt.pending_yield || (instr.b == 1 && reg[instr.a].is(ValueKind::Map)))
        return false;
    Value* stored = insert_place(rt, *static_cast<TargetCall const*>(instr.form));
    if (!stored || !stored->is(ValueKind::Map))
        return false;
    map_insert_registers(*stored, reg[instr.a], reg[instr.a + 1]);
    insert_answer(rt, *stored, reg[instr.dst], round_value_unread(instr, loops));
    return true;
}

// A set's insert may compare by script code: a round's kept slots go, whether it took the item
// or not. Any other insert runs none.
[[gnu::always_inline]] inline void forget_past_object_insert(Value const& stored, RoundPlaces& places)
{
    if (places.kept() && stored.is(ValueKind::Object) && collection_object_insert_compares(stored))
        places.forget();
}

// `#v->insert(x)` (`append`, `push`) of the value r[a] (without a, the literal `node`): appended
// to a text as insert_one_evaluated appends it, put into an array or a collection object as
// insert_value_at puts it, where its variable lies, found once for either; false, with nothing
// changed, where the general insert must go on.
[[gnu::always_inline]] inline bool value_insert_at_place(Runtime& rt, Instr const& instr, Value* reg, LoopRuns& loops,
    RoundPlaces& places)
{
    Value* stored = insert_place_of(rt, instr, places);
    if (!stored)
        return false;
    bool literal = instr.a == NO_REGISTER;
    if (stored->is(ValueKind::String)) {
        if (!append_piece(*stored, literal ? instr.node->as<Literal>().value : reg[instr.a]))
            return false;
    } else if (!stored->is(ValueKind::Array) && !stored->is(ValueKind::Object)) {
        return false;
    } else {
        // Of a held round (b): a set that compares by script code takes the item in the round's frame.
        if (instr.b == 1 && stored->is(ValueKind::Object) && collection_object_insert_compares(*stored)) [[unlikely]]
            return false;
        Value item;
        if (literal)
            item = instr.node->as<Literal>().value;
        bool taken = collection_insert_item(*stored, literal ? item : reg[instr.a]);
        forget_past_object_insert(*stored, places);
        if (!taken)
            return false;
    }
    // The value goes as the general path's insert lets it go.
    if (!literal)
        clear(reg[instr.a]);
    insert_answer(rt, *stored, reg[instr.dst], round_value_unread(instr, loops));
    return true;
}

// Whether a script defines `loop_count`, the answer kept for this method generation asked inline.
[[gnu::always_inline]] inline bool loop_count_taken(Runtime const& rt)
{
    auto const& known = rt.loops.count_definition;
    return known.generation == rt.registry.method_generation ? known.defined : loop_count_defined_by_script(rt);
}

Result<Flow> evaluate(Runtime& rt, Instr const& instr)
{
    switch (instr.op) {
    case Op::EvalOperand:
        return eval_value_or_flow(rt, *instr.node);
    case Op::EvalExpr:
        return rt.eval_expr(*instr.node);
    case Op::EvalStatement:
        return eval_statement(rt, *instr.node);
    case Op::EvalDiscard:
        return rt.eval_expr_discarding_value(*instr.node);
    case Op::EvalLast:
        if (rt.out.discard_depth != 0)
            return rt.eval_expr_discarding_value(*instr.node);
        return eval_statement(rt, *instr.node);
    case Op::EvalAssociation:
        return eval_associate_in_walker(rt, *static_cast<Associate const*>(instr.form));
    case Op::EvalWith:
        return eval_query(rt, *static_cast<Query const*>(instr.form)->query);
    default:
        // A read that did not answer in place reads the way the walker reads.
        return instr.operand ? eval_value_or_flow(rt, *instr.node) : rt.eval_expr(*instr.node);
    }
}

// ==== Member calls and fields ====

// The walker's evaluation of the instruction's node by the op it would have had.
Result<Flow> evaluate_by(Runtime& rt, Instr const& instr, Op op)
{
    Instr walker = instr;
    walker.op = op;
    return evaluate(rt, walker);
}

// A flow answered for r[dst]: nothing when it is stored there, else what leaves the run.
std::optional<Result<Flow>> store_flow(Code const& code, Instr const& instr, Value& dst, Result<Flow>&& flow)
{
    if (flow.is_error())
        return Result<Flow>(positioned(code, instr, flow.release_error()));
    if (flow.value().is_signal())
        return raised(code, instr, flow.release_value());
    dst = flow.release_value().release_value();
    return std::nullopt;
}

// A field site's receiver or operand at the parameter slot the compiler found for it (NO_REGISTER:
// none), read there while the frame its call bound is the innermost, as a Param reads it; null
// where the hit must look for it.
[[gnu::always_inline]] inline Value const* site_param(Runtime const& rt, Registers const& r, uint16_t slot)
{
    if (slot == NO_REGISTER || rt.scopes.back().get() != r.params)
        return nullptr;
    return &r.params->slots_mut()[slot].value;
}

// The item of the `with` a call is made on, where the search by name finds it first; null where
// the hit must look for it.
[[gnu::always_inline]] inline Value const* with_item(Runtime const& rt, WithSite const& site)
{
    NamedSlot const* slot = marked_item_slot(rt, site.declared, site.bit);
    return slot ? &slot->value : nullptr;
}

// Any other local of a field site, where a Local finds it at its slot; null where the hit must
// look for it.
[[gnu::always_inline]] inline Value const* site_local(Runtime const& rt, Variable const* variable)
{
    if (!variable || variable->scope != VarScope::Local)
        return nullptr;
    NamedSlot const* slot = slot_by_number(rt, *variable);
    return slot ? &slot->value : nullptr;
}

[[gnu::always_inline]] inline Variable const* call_receiver(TargetCall const& call)
{
    if (auto const* variable = call.target->get_if<Variable>())
        return variable;
    return call.target->unwrapped().get_if<Variable>();
}

// The update hit, its receiver and operand taken from the call's frame where that holds them,
// else where Locals find them.
[[gnu::always_inline]] inline bool field_update_hit(Runtime& rt, Registers const& r, FieldSite const& site)
{
    Value const* receiver = site_param(rt, r, site.receiver_param);
    Value const* value = site.literal;
    if (receiver) [[likely]] {
        if (!value && site.operand_param != NO_REGISTER)
            value = &r.params->slots_mut()[site.operand_param].value;
    } else {
        receiver = site_local(rt, site.receiver);
    }
    if (receiver && !value && site.operand_param == NO_REGISTER)
        value = site_local(rt, site.operand->get_if<Variable>());
    if (receiver && value)
        return field_sites::quick_update(rt, *site.target, *receiver, site.op, *value)
            || update_field_hit_on(rt, *site.target, *receiver, site.op, *value);
    return update_field_hit(rt, *site.target, site.receiver, site.op, *site.operand);
}

// A FieldUpdate past its hit.
std::optional<Result<Flow>> field_update(Runtime& rt, Code const& code, Instr const& instr, Value& dst)
{
    // The compiler took an Assign only where is_field_update holds.
    bool done = instr.b == 0 ? update_field_update_in_place(rt, *static_cast<Assign const*>(instr.form))
                             : update_field_in_place(rt, *static_cast<AssignOp const*>(instr.form));
    if (done) {
        dst = Value();
        return std::nullopt;
    }
    return store_flow(code, instr, dst, evaluate_by(rt, instr, Op(instr.target)));
}

// The error of a bound member call's body as call_method_at_site_into gives it, out of line.
[[gnu::noinline, gnu::cold]] TanvoError bound_member_error(ExprSpan const& method_span, MethodDef const& method,
    TanvoError error)
{
    return attach_expr_span(annotate_method_source_error(std::move(error), method), method_span);
}

// The span of the method's name in the call a bound hit answers, a member or an inherited one.
[[gnu::cold]] ExprSpan const& bound_call_span(Instr const& instr, bool inherited)
{
    return inherited ? static_cast<InheritedCall const*>(instr.form)->method_span
                     : static_cast<TargetCall const*>(instr.form)->method_span;
}

// The compiled body a bound hit runs in call_bound_member; null where the general call makes or
// takes it (code not made yet, a run the walker takes).
[[gnu::always_inline]] inline Code const* bound_body(Runtime const& rt, BoundMethodHit const* hit)
{
    if (!hit)
        return nullptr;
    Code const* body = hit->code->load();
    return body && body != declined() && fast_paths_on(rt) && rt.out.collect_depth == 0 && !stack_nearly_exhausted()
        ? body
        : nullptr;
}

void bind_local(Runtime& rt, Binding const& binding, Value value);

// The locals an unframed run declared, in the order of their slots after the parameters, each
// with the register that holds it (Code::unframed_locals). Code runs straight through, so the
// ones declared are those whose Declare comes before where the run stopped: found only where it
// declines.
class UnframedLocals {
public:
    static constexpr size_t MOST = 8;
    UnframedLocals() = default;
    UnframedLocals(UnframedLocals const&) = delete;
    UnframedLocals& operator=(UnframedLocals const&) = delete;

    uint8_t count() const { return m_count; }
    Binding const& binding(uint8_t i) const { return *m_declared[i].binding; }
    uint16_t reg(uint8_t i) const { return m_declared[i].reg; }
    // Those declared before the instruction at `at` of body.unframed_instrs.
    void declared_before(Code const& body, size_t at)
    {
        m_declared = body.unframed_locals.data();
        uint8_t count = 0;
        while (count < body.unframed_locals.size() && m_declared[count].at < at)
            ++count;
        m_count = count;
    }

    // Whether the last inherited call the run made returned explicitly, which the frame's run
    // would have kept in `inherited_called`.
    bool inherited_returned = false;

private:
    UnframedLocal const* m_declared;
    uint8_t m_count = 0;
};

// A call a bound hit takes, whose body has compiled code, run here as the site's call,
// invoke_member_method_by_position and run_method_body run it one inside the other: the kept
// frame, the member context and the body's run in one step, the value swapped into `dst`. The
// receiver and the arguments are moved into the frame. Where run_unframed started the body,
// `started` holds its registers, the locals it declared are bound as its Declares would have
// bound them, and the run goes on from `pc`. An inherited call's (a CallInherited, whose form is
// the InheritedCall) tells its caller whether the method returned explicitly, as the inherited
// site's call does.
[[gnu::noinline]] std::optional<Result<Flow>> call_bound_framed(Runtime& rt, Code const& code, Instr const& instr,
    Value& receiver, std::span<Value> args, Value& dst, BoundMethodHit const& hit, Code const& body, Registers* started,
    UnframedLocals* declared, size_t pc)
{
    // The body may redefine the method; the definition outlives the call all the same.
    BorrowedMethod borrowed(rt);
    MethodDef const& method = *hit.method;
    PositionalBinding const& binding = *hit.binding;
    MethodTables::KeptFrame* kept;
    ScopeRef scope = take_bound_frame(rt, binding, kept, receiver, args);
    bool inherited_returned = false;
    Result<Flow> flow = [&]() -> Result<Flow> {
        MethodFrame frame(rt, std::move(scope));
        FrameTakeBack take_back { rt, scope, true };
        frame.push_member(method);
        InheritedCallMark mark(rt, inherited_returned);
        frame.push_no_block();
        ScopeFrame* params = args.size() + 1 == body.params ? rt.scopes.back().get() : nullptr;
        if (started) [[unlikely]] {
            for (uint8_t i = 0; i < declared->count(); ++i) {
                Binding const& binding = declared->binding(i);
                // A copy: a read the unframed run left out may be what the run goes on past.
                Value value = (*started)[declared->reg(i)];
                std::string_view name = binding.key.get(binding.name);
                if (!rt.scopes.back()->append_lowered_named_slot(*binding.local_slot, name, ScopeFrame::name_bit(name), value))
                    bind_local(rt, binding, ScopeFrame::bound_value(std::move(value)));
            }
            rt.methods.inherited_called = declared->inherited_returned;
            started->params = params;
            LoopRuns loops(rt);
            Result<Flow> outcome = execute(rt, body, *started, loops, pc);
            // The registers go before the frame, as run_flat_code's do.
            started->clear_values();
            return outcome;
        }
        if (body.loop_levels == 0)
            return run_flat_code(rt, body, params);
        return run_code(rt, body, params);
    }();
    if (scope) [[likely]]
        keep_bound_frame(*kept, scope, binding);
    bool inherited = instr.op == Op::CallInherited;
    if (flow.is_error()) [[unlikely]]
        return Result<Flow>(
            positioned(code, instr, bound_member_error(bound_call_span(instr, inherited), method, flow.release_error())));
    Flow& outcome = flow.value();
    bool explicit_return = false;
    if (inherited)
        explicit_return = inherited_called_here(method, outcome.kind(), inherited_returned);
    if (method.return_type) [[unlikely]] {
        if (auto checked = ensure_return_type(rt, method, outcome.value()); checked.is_error())
            return Result<Flow>(
                positioned(code, instr, attach_expr_span(checked.release_error(), bound_call_span(instr, inherited))));
    }
    if (inherited)
        rt.methods.inherited_called = explicit_return;
    if (rt.pending_return || rt.pending_yield) [[unlikely]]
        return store_flow(code, instr, dst, flow_after_call(rt, outcome.release_value()));
    // The register's last value goes with the flow, as the function returns.
    dst.swap(outcome.value());
    return std::nullopt;
}

// What slot `at` of a bound call's frame would hold (`self`, then the arguments), taken where the
// caller holds it.
[[gnu::always_inline]] inline Value const& unframed_param(Value const& receiver, std::span<Value> args, uint8_t at)
{
    return at == 0 ? receiver : args[at - 1];
}

bool unframed_inherited(Runtime& rt, InheritedCall const& call, MethodDef const& caller, Value const& self, Value& dst,
    UnframedLocals& locals);

// Bits of a field step's or declaration's `given` (place_unframed_locals): the End of its
// statement, whose register the step leaves void, comes next and is taken with the step; that
// register is void already as the step starts, so the step leaves it as it is (of an End too).
constexpr uint8_t TAKES_END = 1;
constexpr uint8_t DST_VOID = 2;

// An unframed run has no rounds, so its copies keep in `ends_round` of a MemberRead or Binary
// what of the instruction after it that one takes (place_unframed_locals), saving that one's
// dispatch: ANSWERS, the Return or Exit of its register, which ends the run as it would; ENDS (a
// Binary's only), the End of the `local` its answer is bound to, as the Declare would take it.
constexpr uint8_t ANSWERS = 1;
constexpr uint8_t ENDS = 2;

// That end, where the step answers: `answer` its register, `at` the Return or Exit at `ip`.
[[gnu::always_inline]] inline bool answered(Instr const& step, Instr const* ip, Value* reg, Value*& answer,
    Instr const*& at)
{
    if (step.ends_round != ANSWERS)
        return false;
    answer = &reg[step.dst];
    at = ip;
    return true;
}

// A step's statement register left void, as its End would leave it.
[[gnu::always_inline]] inline void void_step_register(Instr const& step, Value& reg)
{
    if (!(step.given & DST_VOID))
        clear(reg);
}

// That End, where the step takes it: `ip` goes past it, and false where the run was aborted, as
// the End would go framed.
[[gnu::always_inline]] inline bool took_end(Runtime const& rt, Instr const& step, Instr const*& ip)
{
    if (!(step.given & TAKES_END))
        return true;
    ++ip;
    return !rt.aborted;
}

// Value's swap and copy, byte for byte as they move a value, inline: the unframed runs are past
// the size at which the compiler inlines those calls, and a Declare or a local's store called out.
[[gnu::always_inline]] inline void swap_unframed(Value& a, Value& b)
{
    alignas(Value) unsigned char held[sizeof(Value)];
    std::memcpy(held, static_cast<void const*>(&a), sizeof(Value));
    std::memcpy(static_cast<void*>(&a), static_cast<void const*>(&b), sizeof(Value));
    std::memcpy(static_cast<void*>(&b), held, sizeof(Value));
}

// `copy` void before, the copy constructor's value after.
[[gnu::always_inline]] inline void copy_unframed(Value& copy, Value const& value)
{
    std::memcpy(static_cast<void*>(&copy), static_cast<void const*>(&value), sizeof(Value));
    if (Value::is_heap_kind(copy.kind()))
        copy.heap_box()->ref();
}

// write_slot of a copy of a local's register, which its later reads take as it is: the copy made
// in the slot, the old value let go after the store, as write_slot lets it go.
[[gnu::always_inline]] inline bool write_slot_copy(Value& slot, uint8_t hits, uint32_t kinds, Value const& value)
{
    if (!field_sites::writes_kind(hits, kinds, value.kind()))
        return false;
    ++field_sites::slot_accesses;
    // Neither holds a count: the bytes are the copy, and the old value has nothing to let go.
    if (!Value::is_heap_kind(slot.kind()) && !Value::is_heap_kind(value.kind())) {
        std::memcpy(static_cast<void*>(&slot), static_cast<void const*>(&value), sizeof(Value));
        return true;
    }
    alignas(Value) unsigned char held[sizeof(Value)];
    std::memcpy(held, static_cast<void const*>(&slot), sizeof(Value));
    copy_unframed(slot, value);
    let_go(*std::launder(reinterpret_cast<Value*>(held)));
    return true;
}

// field_sites::update_slot of a planned FieldUpdate's slot, its operand read as the plan keeps it:
// a literal integer of 64 bits is not tested again.
[[gnu::always_inline]] inline bool planned_update(Value& slot, PlannedField const& field, Value const& receiver,
    std::span<Value> args)
{
    int64_t a, b, narrow;
    if (field.literal_narrow) {
        b = field.narrow;
    } else if (Value const& operand = field.literal ? *field.literal : unframed_param(receiver, args, uint8_t(field.operand_param));
        !operand.is(ValueKind::SmallInteger) || !fits_64(operand.small_integer(), b)) {
        return false;
    }
    if (!slot.is(ValueKind::SmallInteger) || !fits_64(slot.small_integer(), a) || !narrow_arithmetic(field.op, a, b, narrow))
        return false;
    ++field_sites::slot_accesses;
    // An integer holds nothing to let go.
    new (&slot) Value(Value::small_integer(narrow));
    return true;
}

// A Code::unframed body of `method` run before its bound call's frame is made: each
// instruction's fast path reads nothing but the frame's `self` and arguments, which the caller
// still holds, and changes nothing a frame, the member context or the method table holds. True,
// `answer` the register of the value (null for void) and `at` the Return or Exit, where the body
// ended so; else `at` is the instruction whose fast path declined, where the framed run goes on
// with the registers as they were left, so that what ran before counts once, as it would have in
// the frame.
// PLANNED: `self_slots` are the receiver's field values, at the layout of `plan` under its stamp
// (planned_self), and the field instructions on `self` take the plan's slots there, as nothing the
// run runs publishes, poisons or groups the receiver or moves its fields.
template<bool PLANNED = false>
[[gnu::always_inline]] inline bool run_unframed(Runtime& rt, Code const& body, MethodDef const& method,
    Value const& receiver, std::span<Value> args, Registers& r, UnframedLocals& locals, Value*& answer, Instr const*& at,
    FieldPlan const* plan = nullptr, Value* self_slots = nullptr)
{
    Value* const reg = &r[0];
    PlannedField const* planned = PLANNED ? plan->fields.data() : nullptr;
    Instr const* const instrs = body.unframed_instrs.data();
    Instr const* ip = instrs;
    while (true) {
        Instr const& instr = *ip++;
        switch (instr.op) {
        case Op::Const:
            put(reg[instr.dst], static_cast<Literal const*>(instr.form)->value);
            break;
        case Op::Param:
            put(reg[instr.dst], unframed_param(receiver, args, uint8_t(instr.b)));
            break;
        case Op::ParamBinary:
            if (int64_t left; narrow_integer(unframed_param(receiver, args, uint8_t(ip->b)), left))
                ip = quick_binary(rt, instr, ip, instrs, reg, left);
            break;
        case Op::LocalBinary:
            if (int64_t left; narrow_integer(reg[ip->a], left))
                ip = quick_binary(rt, instr, ip, instrs, reg, left);
            break;
        case Op::PairBinary: {
            auto operand = [&](Instr const& read) -> Value const& {
                return read.op == Op::Param ? unframed_param(receiver, args, uint8_t(read.b)) : reg[read.a];
            };
            if (int64_t left, right; narrow_integer(operand(ip[0]), left) && narrow_integer(operand(ip[1]), right))
                ip = quick_answer(rt, instr, ip, instrs, reg, left, right, 2);
            break;
        }
        case Op::Binary: {
            auto const op = static_cast<Binary const*>(instr.form)->op;
            // A side `given` is a parameter, read where the caller holds it.
            Value const& left = instr.given == 1 ? unframed_param(receiver, args, uint8_t(instr.a)) : reg[instr.a];
            Value const& right = instr.b == NO_REGISTER ? instr.node->as<Literal>().value
                : instr.given == 2                     ? unframed_param(receiver, args, uint8_t(instr.b))
                                                       : reg[instr.b];
            if (!integer_binary(rt, op, left, right, reg[instr.dst]))
                goto framed;
            if (instr.ends_round != 0) {
                if (answered(instr, ip, reg, answer, at))
                    return true;
                Instr const& end = *ip++;
                if (rt.aborted)
                    goto framed;
                void_step_register(end, reg[end.a]);
            }
            break;
        }
        case Op::FieldUpdate: {
            if (PLANNED && planned->instr == &instr) {
                PlannedField const& field = *planned++;
                if (!planned_update(self_slots[field.slot], field, receiver, args)) {
                    FieldSite const& site = body.fields[instr.a];
                    Value const& value = site.literal ? *site.literal : unframed_param(receiver, args, uint8_t(site.operand_param));
                    if (!update_field_hit_on(rt, *site.target, receiver, site.op, value))
                        goto framed;
                }
            } else {
                FieldSite const& site = body.fields[instr.a];
                Value const& value = site.literal ? *site.literal : unframed_param(receiver, args, uint8_t(site.operand_param));
                if (Value const& object = unframed_param(receiver, args, uint8_t(site.receiver_param));
                    !field_sites::quick_update(rt, *site.target, object, site.op, value)
                    && !update_field_hit_on(rt, *site.target, object, site.op, value))
                    goto framed;
            }
            void_step_register(instr, reg[instr.dst]);
            if (!took_end(rt, instr, ip)) [[unlikely]]
                goto framed;
            break;
        }
        case Op::MemberRead: {
            auto const& call = *static_cast<TargetCall const*>(instr.form);
            // No return or yield waits: the run started without one (starts_unframed) and leaves none.
            if (PLANNED && planned->instr == &instr) {
                field_sites::read_slot(self_slots[(planned++)->slot], reg[instr.dst]);
            } else if (Value const& object = unframed_param(receiver, args, uint8_t(instr.a));
                !field_sites::quick_read(rt, call, object, reg[instr.dst]) && !read_field_hit_on(rt, call, object, reg[instr.dst]))
                goto framed;
            if (answered(instr, ip, reg, answer, at))
                return true;
            break;
        }
        case Op::Store: {
            auto const& field = *static_cast<TargetCall const*>(instr.form);
            if (PLANNED && planned->instr == &instr && (++planned, !stack_nearly_exhausted_inline())) {
                PlannedField const& slot = planned[-1];
                if (instr.holds_place) {
                    if (!write_slot_copy(self_slots[slot.slot], slot.hits, slot.kinds, reg[instr.a])) {
                        Value copy = reg[instr.a];
                        if (!write_field_hit_on(rt, field, receiver, copy))
                            goto framed;
                    }
                } else if (!field_sites::write_slot(self_slots[slot.slot], slot.hits, slot.kinds, reg[instr.a])
                    && !write_field_hit_on(rt, field, receiver, reg[instr.a]))
                    goto framed;
            } else if (Value const& object = unframed_param(receiver, args, uint8_t(instr.target - 1)); instr.holds_place) {
                // A local's register, which its later reads take as it is.
                Value copy = reg[instr.a];
                if (!field_sites::quick_write(rt, field, object, copy) && !write_field_hit_on(rt, field, object, copy))
                    goto framed;
            } else if (!field_sites::quick_write(rt, field, object, reg[instr.a])
                && !write_field_hit_on(rt, field, object, reg[instr.a])) {
                goto framed;
            }
            void_step_register(instr, reg[instr.dst]);
            if (!took_end(rt, instr, ip)) [[unlikely]]
                goto framed;
            break;
        }
        case Op::Declare:
            // An array is bound as a collection object: the framed Declare makes it.
            if (reg[instr.a].is(ValueKind::Array))
                goto framed;
            swap_unframed(reg[instr.b], reg[instr.a]);
            void_step_register(instr, reg[instr.dst]);
            if (!took_end(rt, instr, ip)) [[unlikely]]
                goto framed;
            break;
        case Op::Local:
            put(reg[instr.dst], reg[instr.a]);
            break;
        case Op::CallInherited:
            if (!unframed_inherited(rt, *static_cast<InheritedCall const*>(instr.form), method, receiver, reg[instr.dst], locals))
                goto framed;
            break;
        case Op::End:
            if (rt.aborted)
                goto framed;
            void_step_register(instr, reg[instr.a]);
            break;
        case Op::Return:
            answer = instr.a == NO_REGISTER ? nullptr : &reg[instr.a];
            at = &instr;
            return true;
        case Op::Exit:
            answer = &reg[instr.a];
            at = &instr;
            return true;
        default:
            goto framed;
        }
    }
framed:
    at = ip - 1;
    return false;
}

// Whether a bound call starts its Code::unframed body before its frame: the body binds all of the
// call's values by number, no return or yield waits, and no argument is an array, which the frame
// would hold as a collection object.
[[gnu::always_inline]] inline bool starts_unframed(Runtime const& rt, Code const& body, std::span<Value> args)
{
    if (!body.unframed || args.size() + 1 != body.params || rt.pending_return || rt.pending_yield)
        return false;
    // By index: the span's end was called out of line.
    for (size_t i = 0, n = args.size(); i < n; ++i) {
        if (args.data()[i].is(ValueKind::Array))
            return false;
    }
    return true;
}

// The body's plan for `self` and, in `slots`, its field values, where it is at a plan's layout under
// its stamp, local to the thread, unpoisoned and in no collector group (what every quick hit asks of
// it), its values in one array beside names it shares (as its type's prototype makes them); else null.
[[gnu::always_inline]] inline FieldPlan const* planned_self(Runtime const& rt, Code const& body, Value const& self,
    Value*& slots)
{
    FieldPlan const* plan = body.field_plan.load(std::memory_order_acquire);
    if (!plan || !self.is(ValueKind::Object))
        return nullptr;
    ObjectData* found = self.unguarded_object_data(true);
    if (!found || !found->fields.shares_names_with(found->fields))
        return nullptr;
    uint64_t layout = found->fields.layout();
    uint64_t stamp = rt.registry.stamp.value();
    for (; plan; plan = plan->older.get()) {
        if (plan->layout == layout && plan->stamp == stamp) {
            slots = &found->fields.at_slot(0);
            return plan;
        }
    }
    return nullptr;
}

// The layout of `self` where the quick hits may take it (local to the thread, unpoisoned, in no
// collector group); else 0.
uint64_t self_layout(Value const& self)
{
    ObjectData const* data = self.is(ValueKind::Object) ? self.unguarded_object_data(true) : nullptr;
    return data ? data->fields.layout() : 0;
}

// After a run of an unframed body that ended without a plan for its `self`, at `layout`: the
// entries its sites hold now for that layout, as the body's plan. A body with fewer than two
// field instructions on `self` makes none, and no body tries more than MOST_FIELD_PLANS times.
[[gnu::noinline]] void plan_fields(Runtime const& rt, Code const& body, uint64_t layout)
{
    uint8_t made = body.field_plans.load(std::memory_order_relaxed);
    if (made >= MOST_FIELD_PLANS || !layout)
        return;
    body.field_plans.store(uint8_t(made + 1), std::memory_order_relaxed);
    auto plan = std::make_unique<FieldPlan>();
    plan->layout = layout;
    plan->stamp = rt.registry.stamp.value();
    size_t on_self = 0;
    for (Instr const& instr : body.unframed_instrs) {
        TargetCall const* call = nullptr;
        uint8_t needs = 0;
        if (instr.op == Op::FieldUpdate && body.fields[instr.a].receiver_param == 0) {
            call = body.fields[instr.a].target;
            needs = field_sites::UPDATES;
        } else if (instr.op == Op::MemberRead && instr.a == 0) {
            call = static_cast<TargetCall const*>(instr.form);
            needs = field_sites::READ_HIT;
        } else if (instr.op == Op::Store && instr.target == 1) {
            call = static_cast<TargetCall const*>(instr.form);
        }
        if (!call)
            continue;
        ++on_self;
        // An instruction whose entry does not allow its step gets none: it takes its own hit.
        auto const* entry = field_sites::entry_at_layout(rt, *call, layout);
        if (!entry || !field_sites::hits_allow(entry->hits, needs) || (instr.op == Op::Store && !call->args.empty()))
            continue;
        PlannedField& field = plan->fields.emplace_back();
        field.instr = &instr;
        field.slot = entry->slot;
        field.kinds = entry->kinds;
        field.hits = entry->hits;
        if (instr.op == Op::FieldUpdate) {
            FieldSite const& site = body.fields[instr.a];
            field.op = site.op;
            field.literal = site.literal;
            field.operand_param = site.operand_param;
            field.literal_narrow = site.literal && site.literal->is(ValueKind::SmallInteger)
                && fits_64(site.literal->small_integer(), field.narrow);
        }
    }
    if (on_self < 2) {
        // One instruction's own hit asks no more than finding its plan would: no later run asks.
        body.field_plans.store(MOST_FIELD_PLANS, std::memory_order_relaxed);
        return;
    }
    if (plan->fields.empty())
        return;
    plan->fields.emplace_back();
    FieldPlan const* older = body.field_plan.load(std::memory_order_acquire);
    plan->older.reset(older);
    if (!body.field_plan.compare_exchange_strong(older, plan.get(), std::memory_order_acq_rel)) {
        // Another thread planned first: its plan stands.
        (void)plan->older.release();
        return;
    }
    (void)plan.release();
}

// A bound call whose body run_unframed starts; where it declines, the framed run goes on. A
// receiver HELD where a local holds it is read there, since nothing the
// run runs can let it go, and copied for the frame only where the run declines; any other is the
// call's own and let go as the frame's end lets it go.
template<bool HELD>
[[gnu::noinline]] std::optional<Result<Flow>> call_bound_unframed(Runtime& rt, Code const& code, Instr const& instr,
    std::conditional_t<HELD, Value const, Value>& receiver, std::span<Value> args, Value& dst, BoundMethodHit const& hit,
    Code const& body)
{
    Registers r(body.registers);
    UnframedLocals locals;
    Value* answer = nullptr;
    Instr const* at = nullptr;
    Value* self_slots = nullptr;
    // Nothing run_unframed runs calls anything but the unframed runs of inherited calls, so no
    // other run starts inside it.
    rt.methods.unframed_run = true;
    bool ended;
    // Two runs, so that a body without a plan asks nothing of one per instruction.
    if (FieldPlan const* plan = planned_self(rt, body, receiver, self_slots)) {
        ended = run_unframed<true>(rt, body, *hit.method, receiver, args, r, locals, answer, at, plan, self_slots);
    } else {
        ended = run_unframed(rt, body, *hit.method, receiver, args, r, locals, answer, at);
        if (ended && body.field_plans.load(std::memory_order_relaxed) < MOST_FIELD_PLANS) [[unlikely]]
            plan_fields(rt, body, self_layout(receiver));
    }
    rt.methods.unframed_run = false;
    if (!ended) [[unlikely]] {
        size_t stopped = size_t(at - body.unframed_instrs.data());
        size_t pc = body.unframed_pcs[stopped];
        locals.declared_before(body, stopped);
        if constexpr (HELD) {
            Value copy = receiver;
            return call_bound_framed(rt, code, instr, copy, args, dst, hit, body, &r, &locals, pc);
        } else {
            return call_bound_framed(rt, code, instr, receiver, args, dst, hit, body, &r, &locals, pc);
        }
    }
    // A held receiver is a member call's: an inherited call copies its `self`.
    if (!HELD && instr.op == Op::CallInherited)
        rt.methods.inherited_called = inherited_called_here(*hit.method,
            at->op == Op::Return ? FlowKind::Return : FlowKind::Normal, locals.inherited_returned);
    // Let go as the frame's end lets its slots go, the locals last, as `locals` goes.
    if constexpr (!HELD)
        let_go(receiver);
    for (size_t i = 0, n = args.size(); i < n; ++i)
        let_go(args.data()[i]);
    if (answer) {
        dst.swap(*answer);
    } else {
        Value none;
        dst.swap(none);
    }
    return std::nullopt;
}

// Code::unframed_field_step of an unframed body that writes nothing: its unframed run is a
// MemberRead of `self` or an inherited call, then a MemberRead of `self` into a register of its
// own or none, then a Binary of the first and the second (or the first and a literal) or none,
// then the Return or Exit of the last register written.
bool field_step_of(Code const& code)
{
    auto const& instrs = code.unframed_instrs;
    auto self_read = [&](size_t at) { return instrs.size() > at && instrs[at].op == Op::MemberRead && instrs[at].a == 0; };
    auto ends_with = [&](size_t at, uint16_t value) {
        return instrs.size() > at && (instrs[at].op == Op::Return || instrs[at].op == Op::Exit) && instrs[at].a == value;
    };
    if (!code.unframed_reads_only || code.params != 1 || instrs.empty()
        || !(self_read(0) || instrs[0].op == Op::CallInherited))
        return false;
    uint16_t const first = instrs[0].dst;
    size_t at = 1;
    uint16_t second = NO_REGISTER;
    if (self_read(at) && instrs[at].dst != first)
        second = instrs[at++].dst;
    if (instrs.size() > at && instrs[at].op == Op::Binary) {
        Instr const& binary = instrs[at];
        if (binary.given != 0 || binary.a != first || binary.b != second)
            return false;
        return ends_with(at + 1, binary.dst);
    }
    return second == NO_REGISTER && ends_with(at, first);
}

// The run of a Code::unframed_field_step body on `self`, for an inherited or a bare call: each read, the
// inherited call and the operator as run_unframed takes them, on values of its own in place of
// the registers. False where one would take its general path, which a body that writes nothing
// leaves as it found it.
[[gnu::always_inline]] inline bool field_step_run(Runtime& rt, Code const& body, MethodDef const& method,
    Value const& self, Value& dst, bool& inherited_returned)
{
    Instr const* ip = body.unframed_instrs.data();
    Value read[2];
    Value* into = read;
    bool nested_returned = false;
    if (ip->op == Op::CallInherited) {
        UnframedLocals inner;
        if (!unframed_inherited(rt, *static_cast<InheritedCall const*>(ip->form), method, self, *into, inner))
            return false;
        nested_returned = inner.inherited_returned;
        ++ip;
        ++into;
    }
    for (; ip->op == Op::MemberRead; ++ip, ++into) {
        auto const& call = *static_cast<TargetCall const*>(ip->form);
        // The run started where no return or yield waits (bare_field_step, or the unframed run of
        // the inherited call's caller) and leaves none.
        if (!field_sites::quick_read_unwaited(rt, call, self, *into) && !read_field_hit_on(rt, call, self, *into))
            return false;
    }
    if (ip->op == Op::Binary) {
        // Its answer straight into `dst`: the last step that may decline, which then changes nothing.
        Value const& right = ip->b == NO_REGISTER ? ip->node->as<Literal>().value : read[1];
        if (!integer_binary(rt, static_cast<Binary const*>(ip->form)->op, read[0], right, dst))
            return false;
        ++ip;
    } else {
        // By words, as the read just wrote it.
        value_words::swap(dst, read[0]);
    }
    inherited_returned = inherited_called_here(method,
        ip->op == Op::Return ? FlowKind::Return : FlowKind::Normal, nested_returned);
    return true;
}

// The run for an inherited call, out of line: a bare call's step keeps a copy of its own.
[[gnu::noinline]] bool unframed_field_step(Runtime& rt, Code const& body, MethodDef const& method, Value const& self,
    Value& dst, bool& inherited_returned)
{
    return field_step_run(rt, body, method, self, dst, inherited_returned);
}

// An inherited call without arguments in an unframed body of `caller`, on its `self`: where the
// call's bound hit has a body that writes nothing and that run_unframed ends, its value goes into
// `dst` and the call counts as ended, as the frame's run of it would; false, nothing changed,
// where the calling body's frame must be made (its own run of the call then decides again).
// Flattened: left to itself the compiler calls out for the registers' teardown and a field's copy.
[[gnu::noinline, gnu::flatten]] bool unframed_inherited_run(Runtime& rt, Code const& body, MethodDef const& method,
    Value const& self, Value& dst, UnframedLocals& locals)
{
    Registers r(body.registers);
    UnframedLocals inner;
    Value* answer = nullptr;
    Instr const* at = nullptr;
    if (!run_unframed(rt, body, method, self, {}, r, inner, answer, at))
        return false;
    locals.inherited_returned = inherited_called_here(method,
        at->op == Op::Return ? FlowKind::Return : FlowKind::Normal, inner.inherited_returned);
    Value none;
    dst.swap(answer ? *answer : none);
    return true;
}

// The hit's checks apart from the run, whose registers a step's call does not set up.
bool unframed_inherited(Runtime& rt, InheritedCall const& call, MethodDef const& caller, Value const& self, Value& dst,
    UnframedLocals& locals)
{
    BoundMethodHit const* hit = inherited_sites::bound_hit_unframed(rt, call, *caller.receiver, self);
    // The run that made this call started as bound_body and starts_unframed allow, and nothing an
    // unframed run runs turns the fast paths off, collects output or leaves a return or yield
    // waiting: what is left to ask is the code and the stack.
    Code const* body = hit ? hit->code->load() : nullptr;
    if (!body || body == declined() || stack_nearly_exhausted() || !body->unframed_reads_only || !body->unframed
        || body->params != 1)
        return false;
    if (body->unframed_field_step)
        return unframed_field_step(rt, *body, *hit->method, self, dst, locals.inherited_returned);
    return unframed_inherited_run(rt, *body, *hit->method, self, dst, locals);
}

// A call a bound hit takes: a body run_unframed ends needs no frame.
[[gnu::always_inline]] inline std::optional<Result<Flow>> call_bound_member(Runtime& rt, Code const& code, Instr const& instr,
    Value& receiver, std::span<Value> args, Value& dst, BoundMethodHit const& hit, Code const& body)
{
    if (starts_unframed(rt, body, args))
        return call_bound_unframed<false>(rt, code, instr, receiver, args, dst, hit, body);
    return call_bound_framed(rt, code, instr, receiver, args, dst, hit, body, nullptr, nullptr, 0);
}

// The same for a receiver held where a local holds it, copied only for a frame.
[[gnu::always_inline]] inline std::optional<Result<Flow>> call_bound_member_held(Runtime& rt, Code const& code,
    Instr const& instr, Value const& held, std::span<Value> args, Value& dst, BoundMethodHit const& hit, Code const& body)
{
    if (starts_unframed(rt, body, args))
        return call_bound_unframed<true>(rt, code, instr, held, args, dst, hit, body);
    Value receiver = held;
    return call_bound_framed(rt, code, instr, receiver, args, dst, hit, body, nullptr, nullptr, 0);
}

// A bare call's bound hit whose body is Code::unframed_field_step, on a receiver held where a
// local holds it: answered on the values read, as its unframed run would answer it; false,
// nothing changed, where that run is to decide.
[[gnu::noinline]] bool bare_field_step(Runtime& rt, Value const& held, Value& dst, BoundMethodHit const& hit,
    Code const& body)
{
    if (rt.pending_return || rt.pending_yield)
        return false;
    bool returned = false;
    rt.methods.unframed_run = true;
    // Its own copy of the run: a bare call's step pays no second call.
    bool ended = field_step_run(rt, body, *hit.method, held, dst, returned);
    rt.methods.unframed_run = false;
    return ended;
}

// A member call without arguments on a parameter's object, for a leaf exit's steps: answered as
// member_read answers it where that runs no script code, a field read or a bound body that is a
// field step or an unframed body that writes nothing; false, nothing changed, where the frame's run is to take it, as a script method
// could see the frame the steps have not made.
[[gnu::noinline]] bool param_member_read(Runtime& rt, Instr const& instr, Value const* arguments, Value* reg)
{
    if (instr.a == NO_REGISTER || instr.given || !arguments[instr.a].is(ValueKind::Object))
        return false;
    Value const& receiver = arguments[instr.a];
    Value& dst = reg[instr.dst];
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    if (field_sites::reads_fields(call)
        && (field_sites::quick_read(rt, call, receiver, dst) || read_field_hit_on(rt, call, receiver, dst)))
        return true;
    BoundMethodHit const* hit = bare_bound_hit_on(rt, call, receiver);
    Code const* body = bound_body(rt, hit);
    if (!body || rt.pending_return || rt.pending_yield)
        return false;
    bool ended;
    rt.methods.unframed_run = true;
    if (body->unframed_field_step) {
        // bare_field_step's run, inline: the steps pay no second call.
        bool returned = false;
        ended = field_step_run(rt, *body, *hit->method, receiver, dst, returned);
    } else if (body->unframed && body->unframed_reads_only && body->params == 1) {
        // Writing nothing, a run that declines leaves all as it found it, as for an inherited call.
        UnframedLocals locals;
        ended = unframed_inherited_run(rt, *body, *hit->method, receiver, dst, locals);
    } else {
        ended = false;
    }
    rt.methods.unframed_run = false;
    return ended;
}

[[gnu::always_inline]] inline std::optional<Result<Flow>> member_read(Runtime& rt, Code const& code, Registers const& r,
    Instr const& instr, Value& dst)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    // The field hits of a site without an entry that reads a field (one of method calls) would
    // decline, and it looks for no other receiver.
    Value const* receiver = instr.given ? with_item(rt, code.withs[instr.given - 1u]) : site_param(rt, r, instr.a);
    if (field_sites::reads_fields(call)) {
        if (!receiver)
            receiver = site_local(rt, call_receiver(call));
        if (receiver ? field_sites::quick_read(rt, call, *receiver, dst) || read_field_hit_on(rt, call, *receiver, dst)
                     : read_field_hit(rt, call, dst))
            return std::nullopt;
    }
    // A receiver found already is the one the site would find.
    Value const* held = receiver;
    BoundMethodHit const* hit = receiver ? bare_bound_hit_on(rt, call, *receiver) : bare_bound_hit(rt, call, held);
    if (Code const* body = bound_body(rt, hit)) {
        // The receiver where the local holds it: the hit ran nothing.
        if (body->unframed_field_step && bare_field_step(rt, *held, dst, *hit, *body)) [[unlikely]]
            return std::nullopt;
        return call_bound_member_held(rt, code, instr, *held, {}, dst, *hit, *body);
    }
    bool taken = false;
    if (auto answer = bare_method_hit(rt, call, dst, taken); taken)
        return answer ? store_flow(code, instr, dst, std::move(*answer)) : std::nullopt;
    bool stored = false;
    auto answer = read_member_at_site(rt, call, &dst, &stored);
    if (stored)
        return std::nullopt;
    return store_flow(code, instr, dst, answer ? std::move(*answer) : evaluate_by(rt, instr, Op(instr.target)));
}

// An element read the hits declined; out of line, so that a hit saves few registers.
[[gnu::noinline]] std::optional<Result<Flow>> element_read_declined(Runtime& rt, Code const& code, Instr const& instr,
    Value& dst)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    if (auto element = local_element_call_hit(rt, call))
        return store_flow(code, instr, dst, flow_after_call(rt, std::move(*element)));
    return store_flow(code, instr, dst, evaluate_by(rt, instr, Op(instr.target)));
}

// An element read whose index is evaluated; out of line, as the counted reads are the frequent ones.
[[gnu::noinline]] bool element_read_evaluated(Runtime& rt, Code const& code, Instr const& instr, TargetCall const& call,
    Value& dst)
{
    if (instr.b == 3) {
        CountedIndex const& steps = code.element_steps[instr.given - 1u];
        return element_read_hit_stepped(rt, *code.element_receivers[instr.given - 1u],
            { steps.ops.data(), steps.count }, { steps.literals.data(), steps.count }, call.args[0].value, dst);
    }
    return instr.given ? element_read_hit_on(rt, *code.element_receivers[instr.given - 1u], call.args[0].value, dst)
                       : element_read_hit(rt, call, dst);
}

// An element read whose receiver the rounds keep at `place`, its slot or its thread variable's
// entry (the hits run no script code); a text's character read as the hits read it, where no
// script member may take the read.
[[gnu::always_inline]] inline bool kept_element_read(Runtime& rt, RoundPlaces& places, Variable const& receiver,
    uint8_t place, i128 index, Value& dst)
{
    NamedSlot const* slot = nullptr;
    Value const* value;
    if (receiver.scope == VarScope::Thread) {
        auto* entry = kept_entry(rt, places, place, receiver);
        if (!entry)
            return element_read_hit_on(rt, receiver, index, dst);
        value = &entry->second;
    } else {
        slot = kept_slot<Found::ByNumber, true>(rt, places, place, receiver);
        if (!slot)
            return element_read_hit_in(rt, receiver, slot, index, dst);
        value = &slot->value;
    }
    if (value->is(ValueKind::String) && rt.methods.members.empty() && !rt.pending_return && !rt.pending_yield) [[likely]] {
        text::put_char_value_at(*value, runtime::collection::index_from_position(index), dst);
        return true;
    }
    return slot ? element_read_hit_in(rt, receiver, slot, index, dst) : element_read_hit_found(rt, *value, index, dst);
}

std::optional<Result<Flow>> element_read(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    RoundPlaces& places)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    Value& dst = reg[instr.dst];
    // The loop's counter read as the index evaluator reads it, where no script defines it; a
    // local index read into r[a], where it holds a small integer, as that evaluator takes it.
    bool counted = instr.b == 1 && !loop_count_taken(rt);
    if (counted || (instr.b == 2 && reg[instr.a].is(ValueKind::SmallInteger))) {
        i128 index = counted ? (rt.loops.counts.empty() ? 0 : rt.loops.counts.back()) : i128(reg[instr.a].small_integer());
        if (instr.place != 0) {
            if (kept_element_read(rt, places, *code.element_receivers[instr.given - 1u], instr.place, index, dst))
                return std::nullopt;
        } else if (instr.given ? element_read_hit_on(rt, *code.element_receivers[instr.given - 1u], index, dst)
                               : element_read_hit_at(rt, call, index, dst))
            return std::nullopt;
    } else if (element_read_evaluated(rt, code, instr, call, dst))
        return std::nullopt;
    // The walker's way may run a script member: the rounds' kept slots go first.
    places.forget();
    return element_read_declined(rt, code, instr, dst);
}

// The frame a round that reads `#1` as its count goes without, up while an invocation of it takes
// its general way (Instr::void_rounds ROUND_FRAME_OWED), so that what runs sees the frames the
// walker's round would show it; nothing where the instruction owes none.
class OwedRoundFrame {
public:
    OwedRoundFrame(Runtime& rt, Instr const& instr) : m_rt(rt), m_owed(instr.void_rounds == ROUND_FRAME_OWED)
    {
        if (m_owed) [[unlikely]] {
            ScopeRef frame = ScopeFrame::new_scope();
            frame->bind_one_positional(Value::small_integer(count_words(rt.loops.counts.back())));
            rt.scopes.push_back(std::move(frame));
        }
    }
    ~OwedRoundFrame()
    {
        if (m_owed) [[unlikely]]
            m_rt.scopes.pop_back();
    }
    OwedRoundFrame(OwedRoundFrame const&) = delete;
    OwedRoundFrame& operator=(OwedRoundFrame const&) = delete;

private:
    Runtime& m_rt;
    bool m_owed;
};

// A call its site declined: the walker evaluates the whole of it into r[dst]; a flow that leaves
// the code is set in `leave`. Always false.
Result<bool> declined_to_walker(Runtime& rt, Code const& code, Instr const& instr, Value* r, std::optional<Flow>& leave)
{
    Result<Flow> flow = [&] {
        OwedRoundFrame owed(rt, instr);
        return evaluate_by(rt, instr, Op(instr.b));
    }();
    if (auto out = store_flow(code, instr, r[instr.dst], std::move(flow))) {
        if (out->is_error())
            return out->release_error();
        leave = out->release_value();
    }
    return false;
}

// A map key read (`map`, where its variable lies) whose key reading can change nothing of, as
// the walker reads it: neither the map nor the key copied, the key's code and the CallMember
// (the instruction before `target`) skipped, its answer put in its register; null where the
// held call must go on.
// Out of line, so that the member calls of other receivers keep member_enter_past_object small.
[[gnu::noinline]] Instr const* quiet_key_read(Runtime& rt, Code const& code, TargetCall const& call, Instr const& instr,
    Value const& map, Value* r)
{
    Instr const& held = code.instrs[instr.target - 1];
    if (held.op != Op::CallMember || held.a != instr.a || rt.pending_return || rt.pending_yield)
        return nullptr;
    std::string key;
    bool joined = false;
    auto answer = quiet_map_key_read(rt, call, member_call_name(call), map, key, joined);
    if (!answer)
        return nullptr;
    put(r[held.dst], std::move(*answer));
    return &held + 1;
}

// A variable's value where a read of it lies: a local at its slot, a thread variable at the
// entry its table remembers, else where the read finds it; null where it finds none.
[[gnu::always_inline]] inline Value const* variable_in_place(Runtime const& rt, Variable const& variable)
{
    if (variable.scope == VarScope::Thread) {
        if (auto const* entry = thread_entry(rt, variable))
            return &entry->second;
    } else if (NamedSlot const* slot = slot_by_number(rt, variable)) {
        return &slot->value;
    }
    return read_variable_in_place(rt, variable);
}

// Whether a member call site or a script member method could take a KeyRead's call on `map`;
// asked only where the script defines member methods.
[[gnu::noinline]] bool key_read_shadowed(Runtime& rt, TargetCall const& call, Value const& map)
{
    return method_site_receiver(rt, call) || !hot_builtin_member_unshadowed(rt, map, member_call_name(call));
}

// A KeyRead's key where it lies, or as the quiet operand forms read it into `scratch`; null
// where it must be evaluated.
[[gnu::always_inline]] inline Value const* key_in_place(Runtime const& rt, KeySite const& site, Value const* r, Value& scratch)
{
    switch (site.form) {
    case KeySite::Key::Literal: return &site.key->as<Literal>().value;
    case KeySite::Key::Held: return &r[site.positional];
    case KeySite::Key::Local: {
        auto const& variable = site.key->as<Variable>();
        NamedSlot const* slot = slot_by_number(rt, variable);
        return slot ? &slot->value : read_variable_in_place(rt, variable);
    }
    case KeySite::Key::Thread: {
        // A thread variable the table does not hold is read through the frames: that read decides.
        auto const& variable = site.key->as<Variable>();
        auto const* entry = thread_entry(rt, variable);
        return entry ? &entry->second : nullptr;
    }
    default: return quiet_operand_value(rt, *site.key, scratch);
    }
}

// The positional value `index` of the innermost frame, which a read of `#1` to `#9` finds first,
// as the search asks that frame first; null where there is none (or no index: NO_REGISTER).
[[gnu::always_inline]] inline Value const* positional_in_place(Runtime const& rt, uint16_t index)
{
    if (index == NO_REGISTER || rt.scopes.empty())
        return nullptr;
    auto const& positional = rt.scopes.back()->positional();
    return index < positional.size() ? &positional[index] : nullptr;
}

// The entry of a joined key in `map`, or null; false where the key must be evaluated. Out of
// line, so that the key's buffer costs the frame of the run that reads it nothing.
// The same of a key whose other part is a positional value, which is read where it lies.
[[gnu::noinline]] bool positional_joined_key_found(Runtime const& rt, KeySite const& site, Value const& map, Value const*& found)
{
    JoinedKey key;
    auto const& binary = site.key->as<Binary>();
    Value const* right = positional_in_place(rt, site.positional);
    if (!(right ? quick_joined_key_of(rt, binary, site.prefix, site.prefix_text, *right, key) : quick_joined_key(rt, binary, site.prefix, site.prefix_text, key)))
        return false;
    found = map.map_find(key.text);
    return true;
}

[[gnu::noinline]] bool joined_key_found(Runtime const& rt, KeySite const& site, Value const& map, Value const*& found)
{
    if (site.positional != NO_REGISTER) [[unlikely]]
        return positional_joined_key_found(rt, site, map, found);
    JoinedKey key;
    if (!quick_joined_key_at(rt, site.key->as<Binary>(), site.joined, site.prefix, site.prefix_text, key))
        return false;
    found = map.map_find(key.text);
    return true;
}

// The map read of a KeyRead, as the walker's call reads it where the map and a key that reading
// changes nothing of lie, its answer in r[dst]: where the run goes on, past the call. Of a key
// its code evaluates, the map goes where the MemberEnter after it would put it, as that takes it
// before the key: the run goes on past that MemberEnter. Null, with nothing done, where the call's
// code must run.
// A KeyRead's local receiver where its rounds keep its slot (`place`), found and kept for them
// the first time; out of line, as the kept slot is what every round after finds.
[[gnu::noinline]] Value const* key_receiver_kept_at_large(Runtime const& rt, RoundPlaces& places, uint8_t place,
    Variable const& variable)
{
    if (NamedSlot* slot = kept_slot<Found::ByNumber, true>(rt, places, place, variable))
        return &slot->value;
    return read_variable_in_place(rt, variable);
}

[[gnu::always_inline]] inline Value const* key_receiver(Runtime const& rt, RoundPlaces& places, Instr const& instr,
    Variable const& variable)
{
    if (instr.place == 0)
        return variable_in_place(rt, variable);
    if (NamedSlot* slot = places.get(instr.place)) [[likely]]
        return &slot->value;
    return key_receiver_kept_at_large(rt, places, instr.place, variable);
}

[[gnu::always_inline]] inline Instr const* key_read(Runtime& rt, Code const& code, Instr const& instr, Value* r, RoundPlaces& places)
{
    KeySite const& site = code.keys[instr.a];
    if (rt.pending_return || rt.pending_yield || !fast_paths_on(rt)) [[unlikely]]
        return nullptr;
    Value const* map = key_receiver(rt, places, instr, *site.receiver);
    if (!map || !map->is(ValueKind::Map))
        return nullptr;
    if (!rt.methods.members.empty() && key_read_shadowed(rt, *static_cast<TargetCall const*>(instr.form), *map))
        return nullptr;
    Value const* found = nullptr;
    if (site.form == KeySite::Key::Evaluated) {
        Instr const& enter = (&instr)[1];
        if (enter.op != Op::MemberEnter)
            return nullptr;
        put(r[enter.a], *map);
        return &enter + 1;
    }
    if (site.form == KeySite::Key::Joined) {
        if (!joined_key_found(rt, site, *map, found))
            return nullptr;
    } else {
        Value scratch;
        Value const* key = key_in_place(rt, site, r, scratch);
        if (!key)
            return nullptr;
        if (site.contains) {
            put_made(r[instr.dst], [&] { return Value::boolean(text::map_has_rendered_key(*map, *key)); });
            return code.instrs.data() + instr.target;
        }
        found = map_key_lookup(*map, *key);
    }
    if (found)
        put(r[instr.dst], *found);
    else
        put_made(r[instr.dst], [] { return Value::null(); });
    return code.instrs.data() + instr.target;
}

// A read between a MemberEnter and its CallMember takes its general path, which may run script
// code: the receiver is copied into its register first, as the enter would have copied it, and
// the call takes it from there.
[[gnu::noinline]] void copy_entered(Runtime& rt)
{
    put(*rt.methods.entered_into, *rt.methods.entered_receiver);
    rt.methods.entered_receiver = nullptr;
}

[[gnu::always_inline]] inline Value const* item_receiver(Runtime& rt, TargetCall const& call, WithSite const& site)
{
    return method_site_item_receiver(rt, call, site.declared, site.bit);
}

// A script object's call takes its receiver into r[a] here, inline in the run: the result, the
// leave and the skip of member_enter_past_object are for the other receivers.
[[gnu::always_inline]] inline bool member_enter_object(Runtime& rt, Code const& code, Instr const& instr, Value* r)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    Value const* receiver = instr.given ? item_receiver(rt, call, code.withs[instr.given - 1u]) : method_site_receiver(rt, call);
    if (!receiver)
        return false;
    if (instr.receiver_in_place) {
        // The register's last value goes now, as the copy would have let it go.
        clear(r[instr.a]);
        rt.methods.entered_receiver = receiver;
        rt.methods.entered_into = &r[instr.a];
        return true;
    }
    // The call moved the last receiver out of its register: a void holds nothing to let go.
    if (r[instr.a].is_void())
        new (&r[instr.a]) Value(*receiver);
    else
        r[instr.a] = *receiver;
    return true;
}

// Where member_enter_object found no script object: false when the site does not take the
// call, whose value is then in r[dst]; `past` is where the run goes on after a call answered
// here, the call's own instructions skipped.
Result<bool> member_enter_past_object(Runtime& rt, Code const& code, Instr const& instr, Value* r,
    std::optional<Flow>& leave, Instr const*& past)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    // A map is the only receiver other than a script object that goes on to the arguments.
    if (Value const* map = map_key_read_place(rt, call)) {
        if (instr.holds_place && (past = quiet_key_read(rt, code, call, instr, *map, r)))
            return true;
        r[instr.a] = *map;
        return true;
    }
    return declined_to_walker(rt, code, instr, r, leave);
}

// A CallMember whose receiver its MemberEnter left in place: read there, copied only for a frame
// or the general path.
[[gnu::always_inline]] inline std::optional<Result<Flow>> call_member_in_place(Runtime& rt, Code const& code,
    Instr const& instr, Value const& receiver, Value* r)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    std::span<Value> args(&r[instr.a + 1], instr.b);
    BoundMethodHit const* hit = method_sites::bound_hit(rt, call, receiver, std::span<Value const>(args));
    if (Code const* body = bound_body(rt, hit)) [[likely]]
        return call_bound_member_held(rt, code, instr, receiver, args, r[instr.dst], *hit, *body);
    auto answer = call_method_at_site_into(rt, call, Value(receiver), args, r[instr.dst]);
    if (!answer)
        return std::nullopt;
    return store_flow(code, instr, r[instr.dst], std::move(*answer));
}

[[gnu::always_inline]] inline std::optional<Result<Flow>> call_member(Runtime& rt, Code const& code, Instr const& instr, Value* r)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    if (instr.receiver_in_place && rt.methods.entered_receiver) {
        Value const& receiver = *rt.methods.entered_receiver;
        rt.methods.entered_receiver = nullptr;
        return call_member_in_place(rt, code, instr, receiver, r);
    }
    if (r[instr.a].is(ValueKind::Map)) {
        // Let go of the held map first, so that the answer is all that holds it past the call.
        Value map = std::move(r[instr.a]);
        // The hot look-up's answer goes straight to its register where no return or yield waits
        // to turn it into a signal; the key and the map go after it, as the general path's do.
        if (!rt.pending_return && !rt.pending_yield) [[likely]] {
            if (auto answer = call_hot_map_key_member(rt, map, member_call_name(call), r[instr.a + 1])) {
                // A text key held alone stays in its register, where the next key made may take
                // its box; any other goes now.
                bool kept = r[instr.a + 1].is(ValueKind::String) && !r[instr.a + 1].is_shared();
                Value key = kept ? Value() : std::move(r[instr.a + 1]);
                put(r[instr.dst], std::move(*answer));
                return std::nullopt;
            }
        }
        return store_flow(code, instr, r[instr.dst], map_key_read_with(rt, call, std::move(map), std::move(r[instr.a + 1])));
    }
    BoundMethodHit const* hit = method_sites::bound_hit(rt, call, r[instr.a], std::span<Value const>(&r[instr.a + 1], instr.b));
    if (Code const* body = bound_body(rt, hit)) [[likely]]
        return call_bound_member(rt, code, instr, r[instr.a], std::span<Value>(&r[instr.a + 1], instr.b), r[instr.dst], *hit,
            *body);
    auto answer = call_method_at_site_into(rt, call, std::move(r[instr.a]), std::span<Value>(&r[instr.a + 1], instr.b),
        r[instr.dst]);
    if (!answer)
        return std::nullopt;
    return store_flow(code, instr, r[instr.dst], std::move(*answer));
}

// `(expr)->m` without arguments: a field the site reads straight for the value's type is read
// from the value, which then goes as the general call lets go of it; else that call.
[[gnu::noinline]] std::optional<Result<Flow>> call_bare_member_on(Runtime& rt, Code const& code, Instr const& instr, Value* r)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    Value& receiver = r[instr.a];
    if (field_sites::reads_fields(call)
        && (field_sites::quick_read(rt, call, receiver, r[instr.dst]) || read_field_hit_on(rt, call, receiver, r[instr.dst]))) {
        receiver = Value();
        return std::nullopt;
    }
    auto answer = call_member_of_value_into(rt, call, std::move(receiver), {}, r[instr.dst]);
    if (!answer)
        return std::nullopt;
    return store_flow(code, instr, r[instr.dst], std::move(*answer));
}

[[gnu::always_inline]] inline std::optional<Result<Flow>> call_member_on(Runtime& rt, Code const& code, Instr const& instr, Value* r)
{
    if (instr.b == 0) [[unlikely]]
        return call_bare_member_on(rt, code, instr, r);
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    BoundMethodHit const* hit = bound_method_hit_of_value(rt, call, r[instr.a], std::span<Value const>(&r[instr.a + 1], instr.b));
    if (Code const* body = bound_body(rt, hit))
        return call_bound_member(rt, code, instr, r[instr.a], std::span<Value>(&r[instr.a + 1], instr.b), r[instr.dst], *hit,
            *body);
    auto answer = call_member_of_value_into(rt, call, std::move(r[instr.a]), std::span<Value>(&r[instr.a + 1], instr.b),
        r[instr.dst]);
    if (!answer)
        return std::nullopt;
    return store_flow(code, instr, r[instr.dst], std::move(*answer));
}

// A JoinText's text into its register: written into the short text that register holds alone,
// whose box it keeps (a key made each round, which the round before let go of), else boxed.
[[gnu::always_inline]] inline void put_joined(Value& dst, JoinedKey& key)
{
    if (!key.spilled && dst.is(ValueKind::String) && !dst.is_shared()) {
        // Most rounds' keys are as long as the last (the key's bytes lie outside the box).
        joined_keys::write_over(dst.text_mut(), key.text);
    } else {
        put_made(dst, [&] { return joined_key_value(key); });
    }
}

// A JoinText of the right side's value in r[a], as the `+`'s quick path joins it: where the run
// goes on, past the literal's Const and the Binary, or `next`, which run them.
[[gnu::noinline]] Instr const* join_value(Runtime const& rt, Instr const& instr, Value* r, Instr const* instrs, Instr const* next)
{
    auto const& node = *static_cast<Binary const*>(instr.form);
    auto const& prefix = instr.node->as<Literal>();
    JoinedKey key;
    if (!quick_joined_key_of(rt, node, &prefix, prefix.value.text(), r[instr.a], key))
        return next;
    put_joined(r[instr.dst], key);
    return instrs + instr.target;
}

// The text a JoinText lays out, into r[dst]: where the run goes on, past the `+`'s code, or
// `next`, with nothing done, where that code must run.
[[gnu::noinline]] Instr const* join_count(Runtime const& rt, Instr const& instr, Value* r, Instr const* instrs, Instr const* next)
{
    if (!fast_paths_on(rt))
        return next;
    auto const& node = *static_cast<Binary const*>(instr.form);
    auto const& prefix = instr.node->as<Literal>();
    // Laid out as a joined key is (loop_count's digits at once), then boxed.
    JoinedKey key;
    if (!quick_joined_key(rt, node, &prefix, prefix.value.text(), key))
        return next;
    put_joined(r[instr.dst], key);
    return instrs + instr.target;
}

// Either JoinText, the choice taking no frame of its own.
[[gnu::noinline]] Instr const* join_text(Runtime const& rt, Instr const& instr, Value* r, Instr const* instrs, Instr const* next)
{
    return instr.a != NO_REGISTER ? join_value(rt, instr, r, instrs, next) : join_count(rt, instr, r, instrs, next);
}

// ==== Inserts, discard marks and keyword maps ====

// Whether the insert goes on to its compiled value; a script method of the name goes first, as
// in the general path.
bool insert_enter(Runtime& rt, Instr const& instr)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    // Without script types or member methods no site takes a call.
    if (!rt.registry.types.empty() && !rt.methods.members.empty() && method_site_receiver(rt, call))
        return false;
    if (instr.a == 1)
        return instr.b == 1 ? insert_pair_site_open(rt, call) : insert_value_site_open(rt, call);
    return insert_site_form(rt, call) == (instr.b == 2 ? InsertForm::Entry : instr.b == 1 ? InsertForm::Pair : InsertForm::Value);
}

// What quiet_operand_value reads of `node` (unwrapped), a local and loop_count read inline as
// their instructions read them.
[[gnu::always_inline]] inline Value const* quiet_read(Runtime const& rt, Expr const& node, Value& scratch)
{
    if (auto const* variable = node.get_if<Variable>(); variable && variable->scope == VarScope::Local) {
        // Past the innermost frame's slots, a round's `#1` is asked for before the other frames.
        NamedSlot const* slot = innermost_numbered_slot(rt, *variable);
        return slot ? &slot->value : read_variable_past_innermost(rt, *variable);
    }
    if (auto const* call = node.get_if<Call>(); call && call->call_hint == CallHint::LoopCount && call->args.empty()) {
        if (loop_count_taken(rt))
            return nullptr;
        put_made(scratch, [&] { return Value::small_integer(rt.loops.counts.empty() ? 0 : count_words(rt.loops.counts.back())); });
        return &scratch;
    }
    return quiet_operand_value(rt, node, scratch);
}

// `#m->insert(pair(k, v))` or `#m->insert(k, v)` (InsertEnter `instr`, the parts compiled) of two parts that
// reading can change nothing of (their forms told at compile time) (a literal, a local, loop_count; k also a text literal joined with
// one), put into the map where it lies as pair_insert_at_place puts them, a joined key's text made
// straight into the entry's string as the walker's insert makes it: where the run goes on, past
// the parts' code, the InsertPair (the instruction before the Jump before `target`) and that Jump;
// null where the parts' code must run.
// A part that is a positional value is read where it lies (`Positional`: the pair has one).
// Its rounds may keep the local receiver's slot at the InsertEnter's place.
template<bool Positional>
[[gnu::noinline]] Instr const* quiet_pair_insert(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    LoopRuns& loops, RoundPlaces& places)
{
    QuietPair const& parts = code.pairs[instr.dst];
    if constexpr (!Positional) {
        if (parts.positional) [[unlikely]]
            return quiet_pair_insert<true>(rt, code, instr, reg, loops, places);
    }
    Instr const& insert = code.instrs[instr.target - 2];
    if (insert.op != Op::InsertPair || rt.pending_return || rt.pending_yield)
        return nullptr;
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    Expr const& first = *parts.first;
    Expr const& second = *parts.second;
    Literal const* prefix = parts.prefix;
    Value* stored = instr.place != 0 ? kept_receiver_place(rt, instr, places) : insert_place(rt, call);
    if (!stored || !stored->is(ValueKind::Map))
        return nullptr;
    Value scratch;
    Value const* item = Positional ? positional_in_place(rt, parts.second_positional) : nullptr;
    if (!item && !(item = quiet_read(rt, second, scratch)))
        return nullptr;
    Value const* positional = Positional ? positional_in_place(rt, parts.first_positional) : nullptr;
    if (prefix) {
        JoinedKey key;
        auto const& binary = first.as<Binary>();
        if (!(positional ? quick_joined_key_of(rt, binary, prefix, parts.prefix_text, *positional, key)
                         : quick_joined_key_at(rt, binary, parts.joined, prefix, parts.prefix_text, key)))
            return nullptr;
        stored->map_insert_or_assign_view(key.text, Value(*item));
    } else {
        Value key_scratch;
        Value const* key = positional ? positional : quiet_read(rt, first, key_scratch);
        // `#m->insert(k, v)` of a pair k is the general insert's, which takes k's own entry.
        if (!key || (insert.b == 1 && key->is(ValueKind::Map)))
            return nullptr;
        map_insert_parts(*stored, Value(*key), Value(*item));
    }
    insert_answer(rt, *stored, reg[insert.dst], quiet_value_unread(rt, insert, loops));
    return &code.instrs[code.instrs[instr.target - 1].target];
}

// `item` put into the text, array or collection object `stored` as value_insert_at_place puts it.
[[gnu::always_inline]] inline bool quiet_item_at(Value& stored, Value& item)
{
    return stored.is(ValueKind::String) ? append_piece(stored, item) : collection_insert_item(stored, item);
}

// `#v->insert(x)` (InsertEnter `instr`, `append`, `push`) of a value that reading changes nothing
// of (its form told at compile time: a local, loop_count, integer arithmetic), read
// where it lies and put in as value_insert_at_place puts it: where the run goes on, past the
// value's code, the InsertValue (the instruction before the Jump before `target`) and that Jump;
// null where the value's code must run.
[[gnu::always_inline]] inline Instr const* quiet_value_insert(Runtime& rt, Code const& code, Instr const& instr, Value* reg,
    LoopRuns& loops, RoundPlaces& places)
{
    Instr const& insert = code.instrs[instr.target - 2];
    Value* stored = insert_place_of(rt, insert, places);
    if (!stored || (!stored->is(ValueKind::String) && !stored->is(ValueKind::Array) && !stored->is(ValueKind::Object)))
        return nullptr;
    Expr const& value = *instr.node;
    if (value.is<Call>()) {
        if (loop_count_taken(rt))
            return nullptr;
        Value count = Value::small_integer(rt.loops.counts.empty() ? 0 : count_words(rt.loops.counts.back()));
        bool taken = quiet_item_at(*stored, count);
        forget_past_object_insert(*stored, places);
        if (!taken)
            return nullptr;
    } else {
        Value scratch;
        NamedSlot const* kept = instr.place == 0 ? nullptr
                                                 : kept_slot<Found::ByNumber, true>(rt, places, instr.place, value.as<Variable>());
        Value const* item = kept ? &kept->value : quiet_read(rt, value, scratch);
        // A collection put into itself is copied first on the general path: that path decides.
        if (!item || item == stored)
            return nullptr;
        if (stored->is(ValueKind::String)) {
            if (!append_piece(*stored, *item))
                return nullptr;
        } else {
            Value copy(*item);
            bool taken = collection_insert_item(*stored, copy);
            forget_past_object_insert(*stored, places);
            if (!taken)
                return nullptr;
        }
    }
    insert_answer(rt, *stored, reg[insert.dst], quiet_value_unread(rt, insert, loops));
    return &code.instrs[code.instrs[instr.target - 1].target];
}

// A held round's InsertValue or InsertPair that its fast path declines: the general code after
// the Jump at `jump` runs the call in the round's frame, its values read again; these copies go.
[[gnu::noinline]] Instr const* held_insert_declined(Instr const& instr, Value* r, Instr const* jump)
{
    // A held local's own register stays for the general code to lay out.
    if (instr.a != NO_REGISTER && !instr.holds_place)
        clear(r[instr.a]);
    if (instr.op == Op::InsertPair)
        clear(r[instr.a + 1]);
    return jump + 1;
}

std::optional<Result<Flow>> insert_done(Runtime& rt, Code const& code, Instr const& instr, Value* r)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    auto flow = instr.op == Op::InsertValue
        ? insert_value_at(rt, call, instr.a == NO_REGISTER ? Value(instr.node->as<Literal>().value) : std::move(r[instr.a]))
        : instr.b == 1 ? insert_entry_at(rt, call, std::move(r[instr.a]), std::move(r[instr.a + 1]))
                       : insert_pair_at(rt, call, std::move(r[instr.a]), std::move(r[instr.a + 1]));
    return store_flow(code, instr, r[instr.dst], std::move(flow));
}

// What a discard mark did: set the state's, found it set, or none for a last statement while the
// state keeps values.
enum DiscardMarkState : int { MARK_SET = 0, MARK_FOUND = 1, MARK_NONE = 2 };

// A mark set and not dropped drops wherever the run leaves the code, as the walker's restores it.
struct DiscardMarks {
    Runtime& rt;
    bool set = false;
    ~DiscardMarks()
    {
        if (set)
            rt.out.discard_depth = 0;
    }
};

int discard_mark(Runtime& rt, DiscardMarks& marks, bool last)
{
    if (rt.out.discard_depth != 0)
        return MARK_FOUND;
    if (last)
        return MARK_NONE;
    rt.out.discard_depth = 1;
    marks.set = true;
    return MARK_SET;
}

void discard_drop(Runtime& rt, DiscardMarks& marks, Value const& mark, Value& dst)
{
    auto state = mark.small_integer();
    if (state == MARK_NONE)
        return;
    if (state == MARK_SET) {
        rt.out.discard_depth = 0;
        marks.set = false;
    }
    put_void(dst);
}

bool map_enter(Runtime const& rt) { return map_builtin_unshadowed(rt); }

// `map(k = v, ...)` of the values from r[a] with the keys the compiler put in order, as
// keyword_map_of_values makes it; false, with nothing taken, where a script method `map` may take
// the call or a return or yield waits. Out of line: the map's making inlined into execute cost
// every other instruction's registers.
[[gnu::noinline]] bool keyword_map_made(Runtime& rt, Code const& code, Instr const& instr, Value* reg)
{
    if (!map_enter(rt) || rt.pending_return || rt.pending_yield)
        return false;
    KeywordKeys const& keys = code.keyword_maps[instr.target];
    ValueMap entries;
    entries.reserve(keys.size());
    // The keys are in order and distinct: the few an array holds go in without a comparison.
    if (keys.size() <= ValueMap::SMALL_ENTRIES) {
        for (auto const& [key, at] : keys)
            entries.append_in_order(key, std::move(reg[instr.a + at]));
    } else {
        for (auto const& [key, at] : keys)
            entries.emplace_hint(entries.end(), key, std::move(reg[instr.a + at]));
    }
    put_made(reg[instr.dst], [&] { return Value::map(std::move(entries)); });
    return true;
}

// ==== Inherited calls ====

// False when the site does not take the call, whose value is then in r[dst].
Result<bool> inherited_enter(Runtime& rt, Code const& code, Instr const& instr, Value* r, std::optional<Flow>& leave)
{
    if (inherited_site_takes(rt, *static_cast<InheritedCall const*>(instr.form)))
        return true;
    return declined_to_walker(rt, code, instr, r, leave);
}

// inherited_call_flow, then store_flow, without a flow record between them.
[[gnu::always_inline]] inline std::optional<Result<Flow>> settle_inherited(Runtime& rt, Code const& code,
    Instr const& instr, InheritedCall const& call, Value& dst, Result<Value>& value)
{
    if (value.is_error())
        return Result<Flow>(positioned(code, instr, attach_expr_span(value.release_error(), call.method_span)));
    if (rt.pending_return || rt.pending_yield) [[unlikely]] {
        Flow flow = flow_after_call(rt, value.release_value());
        if (flow.is_signal())
            return raised(code, instr, std::move(flow));
        dst = flow.release_value();
        return std::nullopt;
    }
    // The register's last value goes with the result, as the member sites put theirs.
    dst.swap(value.value());
    return std::nullopt;
}

// An inherited call that no bound hit took: the site's call of the arguments where they lie, or,
// without arguments (where no InheritedEnter asked), the walker's whole call where the site does
// not take it.
[[gnu::noinline]] std::optional<Result<Flow>> call_inherited_past_hit(Runtime& rt, Code const& code,
    Instr const& instr, Value* r)
{
    auto const& call = *static_cast<InheritedCall const*>(instr.form);
    if (instr.b == 0 && !inherited_site_takes(rt, call))
        return store_flow(code, instr, r[instr.dst], evaluate_by(rt, instr, Op(instr.target)));
    SiteArguments args(&r[instr.a], instr.b);
    // Made where it lies: assigning a result costs more than the call's own steps.
    Result<Value> value = call_inherited_at_site_with(rt, call, args.span());
    return settle_inherited(rt, code, instr, call, r[instr.dst], value);
}

// `..m(args)` with its arguments in the registers from r[a] (none: `..m`): the bound hit's body
// run here, else the site's call past it.
[[gnu::always_inline]] inline std::optional<Result<Flow>> call_inherited(Runtime& rt, Code const& code,
    Instr const& instr, Value* r)
{
    auto const& call = *static_cast<InheritedCall const*>(instr.form);
    std::span<Value> args(&r[instr.a], instr.b);
    Value const* self = nullptr;
    BoundMethodHit const* hit = inherited_bound_hit(rt, call, args, self);
    if (Code const* body = bound_body(rt, hit)) [[likely]] {
        // The one copy of `self`, which the callee's frame takes: nothing ran since it was found.
        Value receiver = *self;
        return call_bound_member(rt, code, instr, receiver, args, r[instr.dst], *hit, *body);
    }
    return call_inherited_past_hit(rt, code, instr, r);
}

// `#t = #t + s` of a text s where the general in-place append finds the text.
[[gnu::noinline]] bool append_self(Runtime& rt, Instr const& instr)
{
    return append_text_to_itself(rt, *static_cast<Assign const*>(instr.form));
}

void bind_local(Runtime& rt, Binding const& binding, Value value)
{
    if (rt.scopes.empty())
        return;
    std::string_view folded = binding.key.get(binding.name);
    ScopeFrame& frame = *rt.scopes.back();
    if (binding.local_slot && frame.try_insert_lowered_named_slot(*binding.local_slot, folded, value))
        return;
    frame.insert_normalized(NormalizedName(folded, NormalizedName::Folded {}), std::move(value));
}

// A call in a held round: the round's frame the walker would have, its count and the locals
// bound so far, is up while it runs. As the round's own (scope_pushed), any way out of the
// round that skips HeldUnspill lets it go as a framed round's end does.
[[gnu::noinline]] void held_spill(Runtime& rt, Code const& code, LoopRun& run, Instr const& instr, Value const* reg)
{
    // Up already: a call before bound names in it, or the general code of a store starting over.
    if (run.scope_pushed)
        return;
    if (instr.form) {
        // A leaf reads its parameters alone, in a frame of its own wherever it runs.
        uint32_t bit = uint32_t(1) << instr.dst;
        ResolvedCallSite* held = site_probe_in(rt, *static_cast<Call const*>(instr.form), instr.given);
        if (held && held->generation == rt.registry.method_generation && held->caller == code.stamp) {
            auto route = CallRoute(held->route);
            if (is_step_route(route) || route == CallRoute::Operands || route == CallRoute::Leaf) {
                if (run.held_run->held_leaf_generation != held->generation) {
                    run.held_run->held_leaf_generation = held->generation;
                    run.held_run->held_leaves = 0;
                }
                run.held_run->held_leaves |= bit;
                return;
            }
        }
    }
    run.scope_pushed = true;
    if (run.held_run->held_kept) {
        rt.scopes.push_back(std::move(run.held_run->held_kept));
        return;
    }
    auto const& bindings = code.loops[run.site].held_bindings;
    if (run.held_run->held_spare) {
        ScopeFrame& frame = *run.held_run->held_spare;
        frame.bind_round_count(run.counter);
        auto& slots = frame.slots_mut();
        for (size_t i = 0; i < bindings.size(); ++i)
            slots[i].value = reg[instr.b + i];
        rt.scopes.push_back(std::move(run.held_run->held_spare));
        return;
    }
    rt.scopes.push_back(round_frame(run, run.counter));
    ScopeFrame& frame = *rt.scopes.back();
    run.held_run->held_ordered = true;
    for (size_t i = 0; i < bindings.size(); ++i) {
        Binding const& binding = *bindings[i];
        bind_local(rt, binding, reg[instr.b + i]);
        auto at = frame.named_slot(binding.key.get(binding.name));
        run.held_run->held_ordered = run.held_run->held_ordered && at && *at == i;
    }
}

// The call ended: what it stored in the round's names goes back to their registers. A frame
// script code kept stays this round's (held_kept); one nobody holds waits emptied for the next call.
[[gnu::noinline]] void held_unspill(Runtime& rt, Code const& code, LoopRun& run, Instr const& instr, Value* reg)
{
    auto const& bindings = code.loops[run.site].held_bindings;
    size_t count = bindings.size();
    auto& slots = rt.scopes.back()->slots_mut();
    if (run.held_run->held_ordered && slots.size() == count && rt.scopes.back().unique()) [[likely]] {
        ScopeRef frame = std::move(rt.scopes.back());
        rt.scopes.pop_back();
        run.scope_pushed = false;
        for (size_t i = 0; i < count; ++i)
            reg[instr.b + i].swap(slots[i].value);
        if (frame->empty_held_for_reuse(count)) [[likely]] {
            run.held_run->held_spare = std::move(frame);
            return;
        }
        for (size_t i = 0; i < count; ++i)
            slots[i].value = reg[instr.b + i];
        run.held_run->held_kept = std::move(frame);
        return;
    }
    ScopeFrame const& frame = *rt.scopes.back();
    for (size_t i = 0; i < count; ++i) {
        Binding const& binding = *bindings[i];
        if (auto at = frame.named_slot(binding.key.get(binding.name)))
            reg[instr.b + i] = frame.slots()[*at].value;
    }
    // A call that bound a name of its own in the round's frame (`include`): the frame stays up
    // for the rest of the round, as the walker's does.
    if (slots.size() != count)
        return;
    run.held_run->held_kept = std::move(rt.scopes.back());
    rt.scopes.pop_back();
    run.scope_pushed = false;
}

// A held round begins: a frame script code kept in the last one stays with it, and one that
// stayed up through the last one's end goes as a framed round's end lets it go.
[[gnu::noinline]] void held_round_begins(Runtime& rt, LoopRun& run, RoundPlaces& places)
{
    if (!run.held_run) [[unlikely]]
        run.held_run = std::make_unique<HeldRun>();
    if (run.held_run->held_kept) [[unlikely]]
        run.held_run->held_kept = ScopeRef();
    if (run.scope_pushed) [[unlikely]] {
        // A slot kept in it goes with it.
        places.forget();
        run.scope_pushed = false;
        ScopeRef frame = std::move(rt.scopes.back());
        rt.scopes.pop_back();
        if (frame->empty_for_reuse())
            run.spare = std::move(frame);
    }
}

// A call whose site held a leaf at this generation lays nothing out, in held_step, apart from the
// dispatch loop; the rounds' kept slots stay through it, as it moves no frame (its call lets them
// go where it takes another way).
[[gnu::always_inline]] inline void held_call_begins(Runtime& rt, Code const& code, LoopRun& run, Instr const& instr,
    Value const* reg, RoundPlaces& places)
{
    if (instr.form && run.held_run->held_leaf_generation == rt.registry.method_generation && ((run.held_run->held_leaves >> instr.dst) & 1))
        [[likely]]
        return;
    places.forget();
    held_spill(rt, code, run, instr, reg);
}

// An error leaving the association of a loop, as the walker's association gives it its spans.
TanvoError association_error(Code const& code, LoopSite const& site, TanvoError error)
{
    error = attach_association_call_span(std::move(error), *site.target, *site.call);
    return positioned(code, code.instrs[site.start], std::move(error));
}

// A return, an abort or a loop signal waiting for the loop to take it at a round's end.
[[gnu::always_inline]] inline bool round_flagged(Runtime const& rt)
{
    // Or'd, not tested in turn: the four flags are asked in one test.
    return rt.pending_return.has_value() | rt.aborted | (rt.loops.signals != 0);
}

// `loop_signal_ends` where a flag is up; no flag, no call.
inline bool loop_flag_raised(Runtime& rt) { return (rt.loops.next || rt.loops.abort) && loop_signal_ends(rt); }

bool running(LoopRun const& run) { return run.by > 0 ? run.counter <= run.to : run.counter >= run.to; }

[[gnu::always_inline]] inline void begin_round(Runtime& rt, LoopRun& run)
{
    i128 count = count_words(run.counter);
    rt.loops.counts[run.frame_index] = count;
    if (!run.scoped)
        return;
    rt.scopes.push_back(round_frame(run, count));
    run.scope_pushed = true;
}

// The counter moved on; false when the loop ends (a counter that would pass the 128-bit range ends it).
[[gnu::always_inline]] inline bool step_counter(LoopRun& run)
{
    if (run.narrow) {
        // Bounds of 64 bits whose last step stays inside them: no 128-bit steps.
        int64_t counter = int64_t(run.counter) + int64_t(run.by);
        run.counter = counter;
        return counter != run.past;
    }
    return !__builtin_add_overflow(run.counter, run.by, &run.counter) && running(run);
}

// step_counter, and the new count given to the loop counts. A narrow count is stored from its
// machine register: copying the 16 bytes of `run.counter` just written as two halves would wait
// for those stores to land, every round.
[[gnu::always_inline]] inline bool step_and_count(Runtime& rt, LoopRun& run)
{
    if (run.narrow) {
        int64_t counter = int64_t(run.counter) + int64_t(run.by);
        run.counter = counter;
        if (counter == run.past)
            return false;
        rt.loops.counts[run.frame_index] = counter;
        return true;
    }
    if (!step_counter(run))
        return false;
    rt.loops.counts[run.frame_index] = run.counter;
    return true;
}

[[gnu::always_inline]] inline bool next_round(Runtime& rt, LoopRun& run)
{
    if (!step_counter(run))
        return false;
    begin_round(rt, run);
    return true;
}

enum class RoundKept : uint8_t { No, Round, Ended };

// A round's frame that nobody else holds stays up for the next round, emptied as its end empties
// it (the names its `local`s took go too), and takes the next count;
// the collector has its turn between. No where the frame goes as drop_scope puts it by and LoopNext goes on; Ended
// where the loop ends here. Inline: a call costs a round more than the registers it spares.
// The kept frame put by where no next round comes; apart, so that the round's way saves few registers.
[[gnu::noinline, gnu::cold]] RoundKept end_kept_rounds(Runtime& rt, LoopRun& run)
{
    bool flagged = round_flagged(rt);
    run.spare = std::move(rt.scopes.back());
    rt.scopes.pop_back();
    run.scope_pushed = false;
    return flagged ? RoundKept::No : RoundKept::Ended;
}

[[gnu::always_inline]] inline RoundKept keep_round_frame(Runtime& rt, LoopRun& run)
{
    ScopeFrame& frame = *rt.scopes.back();
    if (!frame.empty_for_next_round())
        return RoundKept::No;
    cycles::collect_if_due();
    if (round_flagged(rt) || !step_and_count(rt, run)) [[unlikely]]
        return end_kept_rounds(rt, run);
    frame.bind_round_count(count_words(run.counter));
    return RoundKept::Round;
}

// What the walker's association makes of the value its loop answered: `flow_after_call`, then the
// statement's own rule for a signal. Nothing when the list goes on after the loop.
Result<std::optional<Flow>> loop_answered(Runtime& rt, Code const& code, LoopSite const& site, Value* r, Value value,
    size_t& pc)
{
    Flow flow = flow_after_call(rt, std::move(value));
    if (flow.is_signal())
        return std::optional<Flow>(TRY(raised(code, code.instrs[site.start], std::move(flow))));
    r[site.dst] = site.discarded ? Value() : flow.release_value();
    pc = site.after;
    return std::optional<Flow> {};
}

// The loop of the innermost running body ends with the value the body left (a return pending or
// a signal's value), as the inline loop returns it.
Result<std::optional<Flow>> end_loop_with(Runtime& rt, Code const& code, LoopRuns& loops, Value* r, Value value,
    size_t& pc)
{
    LoopSite const& site = code.loops[loops.top().site];
    loops.end();
    return loop_answered(rt, code, site, r, std::move(value), pc);
}

// end_loop_with for the dispatch loop, whose counter must not have its address taken: the
// answer carries where the run goes on.
struct LoopEnded {
    std::optional<Flow> leave;
    size_t pc;
};

Result<LoopEnded> end_loop_at(Runtime& rt, Code const& code, LoopRuns& loops, Value* r, Value value, size_t pc)
{
    auto leave = TRY(end_loop_with(rt, code, loops, r, std::move(value), pc));
    return LoopEnded { std::move(leave), pc };
}

// A signal leaving the body of the innermost running loop, taken as the inline loop's dispatch
// takes it; nothing when the run goes on at `pc`, else the signal that leaves the run.
Result<std::optional<Flow>> loop_signalled(Runtime& rt, Code const& code, LoopRuns& loops, Value* r, Flow signal,
    size_t& pc)
{
    while (loops.active() != 0) {
        LoopRun& run = loops.top();
        // A `with` catches no signal: it leaves the query as it came.
        if (run.kind == RunKind::With) {
            loops.end();
            continue;
        }
        LoopSite const& site = code.loops[run.site];
        loops.drop_scope(run);
        cycles::collect_if_due();
        if (run.kind == RunKind::While)
            loops.drop_loop_frame(run);
        switch (signal.kind()) {
        case FlowKind::LoopContinue:
            if (run.kind == RunKind::While) {
                ++run.counter;
                pc = code.instrs[site.start].target;
                return std::optional<Flow> {};
            }
            pc = next_round(rt, run) ? code.instrs[site.start].target : site.after - 1;
            return std::optional<Flow> {};
        case FlowKind::LoopAbort:
            pc = site.after - 1;
            return std::optional<Flow> {};
        case FlowKind::Return:
            rt.pending_return = signal.value();
            break;
        case FlowKind::Yield:
        case FlowKind::CallYield:
        case FlowKind::YieldHome:
            rt.pending_yield = signal.value();
            break;
        case FlowKind::ReturnHome:
        case FlowKind::Normal:
            break;
        }
        auto outcome = TRY(end_loop_with(rt, code, loops, r, signal.release_value(), pc));
        if (!outcome)
            return outcome;
        signal = std::move(*outcome);
    }
    return std::optional<Flow>(std::move(signal));
}

// Where LoopStart goes: nowhere when the walker evaluates the loop instead (the instruction
// after), else on at `pc`, or out of the run with `leave`.
struct Started {
    std::optional<size_t> pc;
    std::optional<Flow> leave;
};

// Whether nobody reads what the loop gives: a statement whose value is thrown away, a list that
// discards, or the last statement of a loop's rounds whose round values that loop throws away.
bool loop_value_unread(LoopSite const& site, LoopRun const& run, LoopRuns& loops, uint16_t level)
{
    if (site.discarded || run.saved_discard != 0)
        return true;
    return site.tail && level != 0 && level <= loops.active() && loops.at(level - 1).discarding;
}

// A loop of no round answers void, having run nothing: on after it, or out of the run with
// what that left.
Result<Started> answered_without_rounds(Runtime& rt, Code const& code, LoopSite const& site, Value* r)
{
    Started started;
    size_t pc = 0;
    started.leave = TRY(loop_answered(rt, code, site, r, Value(), pc));
    started.pc = pc;
    return started;
}

// Rounds that read `#1` as their count run without a frame only where each compound store finds
// its target: nothing in them can bind or drop a name, so what holds at the start holds throughout.
bool round_targets_bound(Runtime const& rt, Code const& code, LoopSite const& site)
{
    auto targets = std::span(code.round_targets).subspan(site.targets_from, site.targets_count);
    return std::ranges::all_of(targets, [&rt](ast::Variable const* target) { return read_variable_in_place(rt, *target) != nullptr; });
}

Result<Started> start_loop(Runtime& rt, Code const& code, Instr const& instr, LoopRuns& loops, Value* r)
{
    LoopSite const& site = code.loops[instr.b];
    if (rt.aborted || !rt.frames.matches.empty())
        return Started {};
    if (site.counts_positional && !round_targets_bound(rt, code, site)) [[unlikely]]
        return Started {};
    // A script operator method could ask for a held local by name, which no frame holds.
    if (site.held && rt.registry.has_operator_members) [[unlikely]]
        return Started {};
    auto args = eval_args(rt, site.call->args);
    if (args.is_error())
        return association_error(code, site, args.release_error());
    LoopBounds bounds = loop_bounds_from_args(args.value());
    if (bounds.by == 0)
        return association_error(code, site, TanvoError("loop -by cannot be zero"));
    LoopRun run { bounds.from, bounds.to, bounds.by, {}, 0, rt.out.discard_depth, instr.b, false, false, false };
    run.discarding = loop_value_unread(site, run, loops, instr.a);
    run.scoped = site.scoped;
    run.narrow = fits_64(bounds.from) && fits_64(bounds.by) && fits_64(bounds.to) && fits_64(bounds.to + bounds.by);
    if (!running(run))
        return answered_without_rounds(rt, code, site, r);
    // The last count lies at most one step inside the bound, so the one past it fits too.
    if (run.narrow)
        run.past = int64_t(bounds.from + ((bounds.to - bounds.from) / bounds.by + 1) * bounds.by);
    Started started;
    rt.out.discard_depth = 0;
    push_loop_count_frame(rt, run.counter);
    run.frame_index = rt.loops.counts.size() - 1;
    run.round_at = code.instrs.data() + instr.target;
    LoopRun& entered = loops.enter(std::move(run));
    begin_round(rt, entered);
    started.pc = size_t(instr.target);
    return started;
}

void push_round_scope(Runtime& rt, LoopRun& run)
{
    rt.scopes.push_back(round_frame(run, run.counter));
    run.scope_pushed = true;
}

// The interval of a `while` condition's comparison of a local with the narrow integer `right`
// (quick_condition).
void quick_interval(LoopRun& run, BinaryOperator op, int64_t right)
{
    int64_t low = INT64_MIN, high = INT64_MAX;
    bool outside = false;
    switch (op) {
    case BinaryOperator::Less:
        // Below the least integer lies none: the whole range, outside.
        if (right == INT64_MIN)
            outside = true;
        else
            high = right - 1;
        break;
    case BinaryOperator::LessOrEqual: high = right; break;
    case BinaryOperator::Greater:
        if (right == INT64_MAX)
            outside = true;
        else
            low = right + 1;
        break;
    case BinaryOperator::GreaterOrEqual: low = right; break;
    case BinaryOperator::Equal:
    case BinaryOperator::Identical: low = high = right; break;
    default:
        low = high = right;
        outside = true;
        break;
    }
    run.quick_low = low;
    run.quick_span = uint64_t(high) - uint64_t(low);
    run.quick_outside = outside;
}

// Where WhileStart goes, as LoopStart goes.
Result<Started> start_while(Runtime& rt, Code const& code, Instr const& instr, LoopRuns& loops)
{
    LoopSite const& site = code.loops[instr.b];
    if (rt.aborted || !rt.frames.matches.empty() || (site.held && rt.registry.has_operator_members))
        return Started {};
    auto limit = inline_while_limit(rt, site.call->args, site.condition_index);
    if (limit.is_error())
        return association_error(code, site, limit.release_error());
    LoopRun run { 1, limit.value(), 1, {}, 0, rt.out.discard_depth, instr.b, false, false, false };
    run.kind = RunKind::While;
    run.discarding = loop_value_unread(site, run, loops, instr.a);
    Started started;
    // Decided once, against the frames as they are when the loop starts.
    auto skips = [&rt](ast::Expr const& statement) { return inline_loop_expr_can_skip_iteration_scope(rt, statement); };
    run.condition_scoped = !std::ranges::all_of(site.condition, skips);
    // A held body's `local`s are its registers'.
    run.body_scoped = !std::ranges::all_of(site.body, [&](ast::Expr const& statement) {
        return (site.held && statement.unwrapped().is<ast::LocalDecl>()) || skips(statement);
    });
    // Under a frame without value or key, one frame whose count changes between condition and
    // body reads as the walker's frame of each body; the frames under it stay as they are meanwhile.
    auto& frames = rt.loops;
    if (frames.counts.empty() || (frames.values.back().is_void() && frames.keys.back().is_void())) {
        run.frame_kept = true;
        run.outer_count = frames.counts.empty() ? 0 : frames.counts.back();
        push_count_frame(rt, run.outer_count);
    }
    run.quiet = run.frame_kept && !run.condition_scoped && !run.body_scoped;
    run.narrow = fits_64(run.to) && run.to < INT64_MAX;
    // The WhileNext comes just before the WhileFinish its test goes to.
    Instr const& next = code.instrs[code.instrs[instr.target].target - 1];
    run.framed_quiet = run.frame_kept && !run.condition_scoped && run.body_scoped && (next.operand || next.holds_place);
    if (next.operand || next.holds_place) {
        run.quick_at = code.instrs.data() + instr.target + 1;
        run.quick_body = run.quick_at + (next.holds_place ? 4 : 3);
    }
    if (next.operand) {
        Instr const& quick = code.instrs[instr.target + 1];
        quick_interval(run, BinaryOperator(quick.b), int64_t(static_cast<Literal const*>(quick.form)->value.small_integer()));
        run.quick_place = code.instrs[instr.target + 2].place;
        run.answer_quiet = run.quiet && run.narrow && !next.holds_place && run.quick_place != 0;
    }
    if (Instr const* first = run.quick_body; first && first[1].op == Op::RoundCompound && !first[1].ends_round) {
        run.compound_first = first + 1;
        run.compound_after = first + (first[1].settles ? 3 : 2);
        // Its register the one the round's last store leaves void (answer_stored) before the round ends.
        if (first[1].dst == (&next)[-1].dst)
            run.answer_compound = first + 1;
    }
    rt.out.discard_depth = 0;
    loops.enter(std::move(run));
    started.pc = size_t(instr.target);
    return started;
}

// The test of a round before its condition: false past the limit; else the condition's view of
// the frames made.
[[gnu::always_inline]] inline bool begin_condition(Runtime& rt, LoopRun& run)
{
    if (run.counter > run.to)
        return false;
    if (run.frame_kept)
        rt.loops.counts.back() = run.outer_count;
    if (run.condition_scoped)
        push_round_scope(rt, run);
    return true;
}

// A narrow count written as its two words from the register it was worked out in: a 128-bit
// copy of it, through a spill or from the counter just stored in halves, waits for those stores.
[[gnu::always_inline]] inline void put_narrow_count(i128& to, int64_t count)
{
    uint64_t const low = uint64_t(count), high = uint64_t(count >> 63);
    std::memcpy(reinterpret_cast<char*>(&to), &low, sizeof low);
    std::memcpy(reinterpret_cast<char*>(&to) + sizeof low, &high, sizeof high);
}

// A count just stored copied as the two words it was stored as, for the same reason.
[[gnu::always_inline]] inline void copy_count(i128& to, i128 const& from)
{
    uint64_t low, high;
    std::memcpy(&low, reinterpret_cast<char const*>(&from), sizeof low);
    std::memcpy(&high, reinterpret_cast<char const*>(&from) + sizeof low, sizeof high);
    std::memcpy(reinterpret_cast<char*>(&to), &low, sizeof low);
    std::memcpy(reinterpret_cast<char*>(&to) + sizeof low, &high, sizeof high);
}

// A `while` round's count one on, stored as the two words it is worked out in: as a 128-bit
// value it is spilled in halves and copied back whole, a load that waits for both stores.
[[gnu::always_inline]] inline void count_round(i128& counter)
{
    uint64_t low, high;
    std::memcpy(&low, reinterpret_cast<char const*>(&counter), sizeof low);
    std::memcpy(&high, reinterpret_cast<char const*>(&counter) + sizeof low, sizeof high);
    high += __builtin_add_overflow(low, uint64_t(1), &low);
    std::memcpy(reinterpret_cast<char*>(&counter), &low, sizeof low);
    std::memcpy(reinterpret_cast<char*>(&counter) + sizeof low, &high, sizeof high);
}

// A round's body entered, its loop frame showing the round's count.
[[gnu::always_inline]] inline void begin_body(Runtime& rt, LoopRun& run)
{
    if (run.frame_kept) {
        copy_count(rt.loops.counts.back(), run.counter);
    } else {
        push_count_frame(rt, run.counter);
        run.frame_pushed = true;
    }
    if (run.body_scoped)
        push_round_scope(rt, run);
}

// The next round's test and its condition at `quick`, one comparison of a local with a narrow
// integer (a LocalBinary) or of two locals, where the round is within the limit, the condition
// needs no frame and the locals are narrow integers no script operator takes; nothing where the
// condition's code must run. The frame the condition would see is not shown: the comparison
// reads none.
// `past`: the round is past the limit. `unscoped`: the caller knows the condition has no frame.
template<bool unscoped = false>
[[gnu::always_inline]] inline std::optional<bool> quick_condition(Runtime const& rt, RoundPlaces& places, LoopRun const& run,
    Instr const* quick, bool two_locals, bool past)
{
    int64_t left, right;
    if (past || (!unscoped && run.condition_scoped) || rt.registry.has_operator_members)
        return std::nullopt;
    if (two_locals) {
        if (!narrow_integer_at(kept_slot<Found::Innermost>(rt, places, quick[1].place, *static_cast<Variable const*>(quick[1].form)), left)
            || !narrow_integer_at(kept_slot<Found::Innermost>(rt, places, quick[2].place, *static_cast<Variable const*>(quick[2].form)), right))
            return std::nullopt;
        return integer_comparison(static_cast<Binary const*>(quick[3].form)->op, left, right);
    }
    if (!narrow_integer_at(kept_slot<Found::Innermost>(rt, places, quick[1].place, *static_cast<Variable const*>(quick[1].form)), left))
        return std::nullopt;
    return (uint64_t(left) - uint64_t(run.quick_low) <= run.quick_span) != run.quick_outside;
}

// A RoundCompound's narrow step of `a` by its literal, as narrow_arithmetic answers it: the usual
// sum asked first and apart, as its overflow is then one branch.
[[gnu::always_inline]] inline bool leading_step(Instr const& instr, int64_t a, int64_t& result)
{
    int64_t by = int64_t(int32_t(instr.target));
    if (BinaryOperator(instr.given) == BinaryOperator::Add) [[likely]] {
        if (__builtin_add_overflow(a, by, &result))
            return false;
        return true;
    }
    return narrow_arithmetic(BinaryOperator(instr.given), a, by, result);
}

// A `while` round's first instruction, its run's compound_first, done as CompoundLocal's fast path
// does it where its target is kept, it and its answer narrow integers and its register void: the
// instruction past it and its Settle, which a round just started finds nothing for (no flag is up,
// and the step runs no script code). Else that instruction, nothing changed. Only where no operator
// member is defined. Out of line: the dispatch loop's registers stay as they were.
[[gnu::noinline, gnu::returns_nonnull]] Instr const* round_compound_first(RoundPlaces& places, LoopRun const& run, Value* reg)
{
    Instr const& instr = *run.compound_first;
    NamedSlot* slot = places.get(instr.place);
    int64_t a, result;
    if (!slot || !reg[instr.dst].is(ValueKind::Void) || !narrow_integer(slot->value, a) || !leading_step(instr, a, result))
        return &instr;
    new (&slot->value) Value(Value::small_integer(result));
    return run.compound_after;
}

// A quiet `while` round that gave void ended (WhileNext at `next`, VOID_ROUNDS): the next round's
// test, and its condition where WhileNext asks it, with nothing to drop; null where WhileNext's
// other ways must run, nothing changed. `lead`: the next round's first statement done too where it
// is its run's compound_first (round_compound_first); only where a store ended the round, as a
// second call in the dispatch loop costs its other ways registers.
template<bool lead = false>
[[gnu::always_inline]] inline Instr const* quiet_while_next(Runtime& rt, RoundPlaces& places, LoopRun& run, Instr const& next,
    Instr const* instrs, Value* reg)
{
    cycles::collect_if_due();
    if (round_flagged(rt)) [[unlikely]]
        return nullptr;
    bool past;
    if (run.narrow) {
        int64_t counter = int64_t(run.counter) + 1;
        put_narrow_count(run.counter, counter);
        past = counter > int64_t(run.to);
    } else {
        past = ++run.counter > run.to;
    }
    if (run.quick_at) {
        // A quiet run's condition has no frame.
        if (auto answer = quick_condition<true>(rt, places, run, run.quick_at, next.holds_place, past)) {
            if (*answer) {
                copy_count(rt.loops.counts.back(), run.counter);
                if (lead && run.compound_first) [[likely]]
                    return round_compound_first(places, run, reg);
                return run.quick_body + 1;
            }
            put(reg[next.b], Value::boolean(false));
            return instrs + run.quick_body->target;
        }
    }
    return begin_condition(rt, run) ? instrs + next.target + 1 : instrs + instrs[next.target].target;
}

// A round of a framed_quiet `while` (WhileNext at `next`) that gave void or null and raised no flag:
// its frame emptied where it stays, as drop_scope and the next round's frame would leave it, the
// collector's turn, and the next round's test and condition, where quick_condition answers (the
// emptied frame is passed over by its search as no frame at all). Null where WhileNext's other ways
// must run, nothing changed; where the condition must run, the frame put by as drop_scope puts it.
// Inline: a call's saved registers cost such a round more than the dispatch loop's others lose.
[[gnu::always_inline]] inline Instr const* framed_while_next(Runtime& rt, RoundPlaces& places, LoopRun& run, Instr const& next,
    Instr const* instrs, Value* reg)
{
    Value& value = reg[next.b];
    if (!run.scope_pushed || !value.is_void_or_null() || round_flagged(rt))
        return nullptr;
    places.forget();
    ScopeFrame& frame = *rt.scopes.back();
    if (!frame.empty_for_next_round())
        return nullptr;
    cycles::collect_if_due();
    count_round(run.counter);
    auto answer = quick_condition<true>(rt, places, run, run.quick_at, next.holds_place, run.counter > run.to);
    if (answer && *answer) {
        clear(value);
        copy_count(rt.loops.counts.back(), run.counter);
        frame.bind_round_count(count_words(run.counter));
        return run.quick_body + 1;
    }
    run.spare = std::move(rt.scopes.back());
    rt.scopes.pop_back();
    run.scope_pushed = false;
    if (answer) {
        put(value, Value::boolean(false));
        return instrs + run.quick_body->target;
    }
    return begin_condition(rt, run) ? instrs + next.target + 1 : instrs + instrs[next.target].target;
}

// The next item into the kept item frame's slot, which keep_item_frames left void, so that
// mostly there is nothing to let go.
[[gnu::always_inline]] inline void put_next_item(Runtime& rt, LoopRun& run)
{
    Value& slot = rt.scopes[run.depth]->slots_mut()[0].value;
    if (slot.is_void()) [[likely]]
        new (&slot) Value(run.items.take());
    else
        slot = run.items.take();
}

// The walker's query loop for one item: a step, a collection if due, then the item's frame with
// the item under its name and the frame of the block inside it. False when no item is left.
// `frames_up`: the frames of the item before are still in place, as fresh ones would be.
Result<bool> enter_item(Runtime& rt, WithSite const& site, LoopRun& run, bool frames_up = false)
{
    if (rt.step_budget == 0) [[unlikely]]
        return TanvoError("evaluation step budget exhausted");
    --rt.step_budget;
    cycles::collect_if_due();
    if (run.items.at_end())
        return false;
    if (frames_up) {
        put_next_item(rt, run);
        if (rt.step_budget == 0) [[unlikely]]
            return TanvoError("evaluation step budget exhausted");
        --rt.step_budget;
        return true;
    }
    ScopeRef row = ScopeFrame::new_scope();
    // A new frame holds no name yet: the item goes in without the search.
    row->append_new_named(site.name, run.items.take());
    row->slots_mut()[0].declared_by = site.declared;
    rt.scopes.push_back(std::move(row));
    // The block is an expression of its own: one more step.
    if (rt.step_budget == 0) [[unlikely]]
        return TanvoError("evaluation step budget exhausted");
    --rt.step_budget;
    rt.scopes.push_back(ScopeFrame::new_scope());
    return true;
}

// Whether the item's frame goes with nobody else holding it: what the block's frame would
// merge into it is then never seen.
bool item_frame_unseen(Runtime const& rt, LoopRun const& run)
{
    return rt.scopes.size() == run.depth + 2 && rt.scopes[run.depth].unique();
}

// The block's frame merged into the item's, as a block ends, then the item's frame let go.
void leave_item(Runtime& rt, LoopRun const& run)
{
    bool unseen = item_frame_unseen(rt, run);
    ScopeRef block = std::move(rt.scopes.back());
    rt.scopes.pop_back();
    if (!block->slots().empty() && !unseen)
        rt.merge_block_scope_into_parent(std::move(block));
    block = ScopeRef();
    while (rt.scopes.size() > run.depth)
        rt.scopes.pop_back();
}

// An item of a collection walked where it lies let go from its slot: mostly one count down, the
// collection still holding it. Where the slot still holds the very box the walked collection
// holds at that place, the collector is not told either: the collection keeps the box reachable
// and nobody writes it while the walk shares it, so the box dies only by that collection's own
// count drop, which tells the collector then.
[[gnu::noinline]] void drop_item(Value& slot, Value const& walked)
{
    if (!Value::is_heap_kind(slot.kind())) {
        new (&slot) Value();
        return;
    }
    RcHeader const* box = slot.heap_box();
    uint32_t marks = box->gc_marks.load(std::memory_order_relaxed);
    uint32_t refs = 0;
    if (walked.kind() == slot.kind() && box == walked.heap_box() && !(marks & (RcHeader::PUBLISHED | cycles::GROUPED))
        && (refs = box->refs.load(std::memory_order_relaxed)) > 1) [[likely]] {
        box->unref_local(refs);
        new (&slot) Value();
        return;
    }
    if (let_go_counted(slot))
        return;
    let_go_void(slot);
}

// An item whose frames nobody else holds and that left nothing in the item's frame but its own
// name: the frames stay for the next item, as empty as new ones, the block's locals and the item's
// value let go as the frames' end would let them go. The item's slot, left void; null, with
// nothing changed, for any other.
Value* keep_item_frames(Runtime& rt, LoopRun const& run)
{
    if (!item_frame_unseen(rt, run))
        return nullptr;
    ScopeRef const& block = rt.scopes.back();
    ScopeRef const& row = rt.scopes[run.depth];
    if (!block.unique() || !block->positional().empty() || row->slot_count() != 1 || !row->positional().empty())
        return nullptr;
    if (block->slot_count() != 0 && !block->empty_for_reuse())
        return nullptr;
    // The item goes here, as the frame's end would let it go.
    Value& item = row->slots_mut()[0].value;
    if (run.items.shares_items()) {
        drop_item(item, run.items.last_taken());
    } else {
        Value gone(std::move(item));
    }
    return &item;
}

// The runs of a compiled `with` need what `run_block` needs of the block; elsewhere the walker runs it.
bool with_runs_here(Runtime const& rt) { return rt.out.collect_depth == 0; }

Result<bool> start_with(Runtime& rt, Code const& code, Instr const& instr, LoopRuns& loops, Value* r)
{
    WithSite const& site = code.withs[instr.b];
    auto items = sequence_cursor(rt, std::move(r[instr.a]));
    r[instr.a] = Value();
    if (items.is_error())
        return positioned(code, instr, items.release_error());
    LoopRun run { 0, 0, 0, {}, 0, rt.out.discard_depth, instr.b, false, false, false };
    run.kind = RunKind::With;
    run.items = std::move(items.value());
    run.depth = rt.scopes.size();
    LoopRun& entered = loops.enter(std::move(run));
    if (rt.out.discard_depth == 0)
        rt.out.discard_depth = 1;
    auto entered_item = enter_item(rt, site, entered);
    if (entered_item.is_error() || !entered_item.value()) {
        loops.end();
        if (entered_item.is_error())
            return positioned(code, instr, entered_item.release_error());
        r[instr.dst] = Value();
        return false;
    }
    return true;
}

// A variable of the body around a `with`, read from its block: where no frame the `with` keeps
// (the item's, the block's, any above them) may hold the name, the search by slots goes on to the
// frames under them, past those without slots (a round's), and the first with slots holds the
// variable at its outer slot if it is the body's. Null where that does not answer at once; the
// read then goes the usual way. The name's bit was found when the read was compiled.
[[gnu::always_inline]] inline NamedSlot* with_outer_slot(Runtime const& rt, Code const& code, size_t depth, Instr const& instr)
{
    auto const& scopes = rt.scopes;
    size_t size = scopes.size();
    // One unsigned test for both a depth of 0 and one past the frames.
    if (depth - 1 >= size) [[unlikely]]
        return nullptr;
    uint64_t bit = uint64_t(1) << instr.b;
    // The bit first: it rules most frames out with one load, their slot count unread. Mostly the
    // frames above are the item's and the block's alone, asked without the loop.
    auto holds = [bit](ScopeFrame const& frame) { return frame.may_hold(bit) && frame.slot_count() != 0; };
    if (size == depth + 2) [[likely]] {
        if (holds(*scopes[depth + 1]) || holds(*scopes[depth]))
            return nullptr;
    } else {
        for (size_t i = size; --i >= depth;) {
            if (holds(*scopes[i]))
                return nullptr;
        }
    }
    ScopeFrame* frame = scopes[depth - 1].get();
    if (frame->slot_count() == 0) [[unlikely]] {
        for (size_t at = depth - 1; at != 0 && frame->slot_count() == 0;)
            frame = scopes[--at].get();
    }
    // A name spelled otherwise than stored misses here for that alone, as the innermost reads do.
    auto const& variable = *static_cast<Variable const*>(instr.form);
    NamedSlot* slot = frame->slot_at(variable.outer_slot);
    // A slot a `local` of the name marked holds it: no compare.
    if (slot && instr.given && slot->declared_by == code.outer_marks[instr.given - 1u])
        return slot;
    return slot && names::same_bytes(slot->name, variable.name) ? slot : nullptr;
}

// A thread declaration that makes its entry or has no value: out of line, so that a name
// declared again saves few registers.
[[gnu::noinline]] void declare_thread_made(Runtime& rt, Instr const& instr, Value* reg, std::string_view folded)
{
    auto const& binding = *static_cast<Binding const*>(instr.form);
    if (instr.a != NO_REGISTER) {
        declare_thread_var(rt, &binding, folded, std::move(reg[instr.a]));
        reg[instr.dst] = Value();
        return;
    }
    auto* entry = rt.thread_vars.find_at(&binding, folded);
    if (!entry)
        entry = &*rt.thread_vars.emplace(std::string(folded), Value::null()).first;
    reg[instr.dst] = instr.b ? entry->second : Value();
}

[[gnu::noinline]] void declare_thread(Runtime& rt, Instr const& instr, Value* reg)
{
    auto const& binding = *static_cast<Binding const*>(instr.form);
    std::string_view folded = binding.key.get(binding.name);
    // A name declared again moves its value straight from the register into its entry.
    if (instr.a != NO_REGISTER && fast_paths_on(rt)) {
        if (auto* entry = rt.thread_vars.find_at(&binding, folded)) {
            entry->second = std::move(reg[instr.a]);
            put_void(reg[instr.dst]);
            return;
        }
    }
    declare_thread_made(rt, instr, reg, folded);
}

// The innermost frame answers first, as the frame search asks it first.
Value const* positional_value(Runtime const& rt, Instr const& instr)
{
    if (rt.scopes.empty())
        return nullptr;
    auto const& positional = rt.scopes.back()->positional();
    return instr.b < positional.size() ? &positional[instr.b] : nullptr;
}

// A Param's slot while the frame its call bound is the innermost, as a frame's slots keep their
// names while it is up; else where a Local finds it.
[[gnu::noinline]] NamedSlot* param_slot_elsewhere(Runtime const& rt, Instr const& read)
{
    return slot_by_number(rt, *static_cast<Variable const*>(read.form));
}

[[gnu::always_inline]] inline NamedSlot* param_slot(Runtime const& rt, Registers const& r, Instr const& read)
{
    if (rt.scopes.back().get() == r.params) [[likely]]
        return &r.params->slots_mut()[read.b];
    return param_slot_elsewhere(rt, read);
}

// Where a RoundCount reads the count, kept for the next rounds; null where LoopCount's read must run.
[[gnu::always_inline]] inline i128 const* round_count(Runtime const& rt, RoundPlaces& places)
{
    if (i128 const* count = places.count()) [[likely]]
        return count;
    if (loop_count_taken(rt) || rt.loops.counts.empty())
        return nullptr;
    places.keep_count(&rt.loops.counts.back());
    return places.count();
}

// round_count where the count is not kept narrow; kept narrow too where the innermost loop is a
// narrow `loop` of this run, whose counts all fit in 64 bits while it is the innermost.
[[gnu::noinline]] i128 const* round_count_kept(Runtime const& rt, LoopRuns& loops, RoundPlaces& places)
{
    i128 const* count = round_count(rt, places);
    if (count && loops.active() != 0) {
        LoopRun& run = loops.top();
        if (run.kind == RunKind::Loop && run.narrow && count == &rt.loops.counts[run.frame_index])
            places.keep_narrow_count(count);
    }
    return count;
}

// An operand of a PairBinary, read as its instruction (a Local, a Positional or a LoopCount)
// reads it, where it is a narrow integer; `slot` is where a local lies. A thread variable's read
// (a capture's pair) runs as its own instruction.
[[gnu::always_inline]] inline bool pair_operand(Runtime const& rt, Registers const& r, LoopRuns& loops, RoundPlaces& places, Instr const& read,
    NamedSlot*& slot, int64_t& out)
{
    // The reads rounds make are asked first, each by a test of its own: they run most.
    if (read.op == Op::RoundLocal) {
        slot = kept_slot<Found::ByNumber, true>(rt, places, read.place, *static_cast<Variable const*>(read.form));
        return narrow_integer_at(slot, out);
    }
    if (read.op == Op::RoundCount) {
        if (i128 const* narrow = places.narrow_count()) [[likely]] {
            out = int64_t(*narrow);
            return true;
        }
        i128 const* count = round_count_kept(rt, loops, places);
        return count && fits_64(*count, out);
    }
    if (read.op == Op::Positional)
        return narrow_integer_at(positional_value(rt, read), out);
    switch (read.op) {
    case Op::Local:
        slot = slot_by_number(rt, *static_cast<Variable const*>(read.form));
        return narrow_integer_at(slot, out);
    case Op::Param:
        slot = param_slot(rt, r, read);
        return narrow_integer_at(slot, out);
    default:
        if (read.op == Op::ThreadRead) [[unlikely]]
            return false;
        if (read.op == Op::RoundPositional)
            return fits_64(rt.loops.counts.back(), out);
        return !loop_count_taken(rt) && fits_64(rt.loops.counts.empty() ? 0 : rt.loops.counts.back(), out);
    }
}

// A local read's value from the slot found (a store's target kept for its store), else where the
// walker's read finds it in place; false where the general read must run.
[[gnu::always_inline]] inline bool read_at(Runtime const& rt, Instr const& instr, Variable const& variable, NamedSlot* slot,
    NamedSlot*& held, Value& dst)
{
    if (instr.holds_place)
        held = slot;
    Value const* value = slot ? &slot->value : read_variable_in_place(rt, variable);
    if (!value)
        return false;
    put(dst, *value);
    return true;
}

// A general path runs next: the slot a read found is forgotten, and a register a TargetLocal
// left empty takes its value first; the rounds' kept slots go too.
[[gnu::always_inline]] inline void let_go_place(NamedSlot*& held, Value*& deferred, RoundPlaces& places)
{
    if (deferred) [[unlikely]] {
        put(*deferred, held->value);
        deferred = nullptr;
    }
    held = nullptr;
    places.forget();
}

// The callee of an InvokeEnter of a local that its rounds keep a place for, found as
// direct_callee_of_form finds it, and kept there for the next rounds.
[[gnu::noinline]] Value const* invoke_enter_kept_callee(Runtime const& rt, Instr const& instr, RoundPlaces& places)
{
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    if (NamedSlot const* slot = kept_slot<Found::ByNumber, true>(rt, places, instr.place, *direct_callee_local(call, instr.given)))
        return direct_callee_of_local(rt, instr.given, slot->value);
    return direct_callee_of_form(rt, call, instr.given);
}

// Where the callee of an InvokeEnter lies, as direct_invoke_callee finds it, from what the
// compiler told of the call where it could. A local at the slot its rounds keep, where no member
// method could shadow the invocation, is taken with no look-up and no frame saved for one.
[[gnu::noinline]] Value const* invoke_enter_callee(Runtime const& rt, Instr const& instr, RoundPlaces& places)
{
    // One test of the form for every other call.
    if (instr.given >= DIRECT_FORM_KEPT) [[unlikely]] {
        if (NamedSlot const* slot = places.get(instr.place)) {
            Value const& value = slot->value;
            if (rt.methods.members.empty() && (value.is(ValueKind::Capture) || value.is(ValueKind::Continuation))
                && (!direct_form_reads_loop_count(instr.given) || !loop_count_taken(rt))) [[likely]]
                return &value;
        }
        return invoke_enter_kept_callee(rt, instr, places);
    }
    auto const& call = *static_cast<TargetCall const*>(instr.form);
    if (instr.given != 0)
        return direct_callee_of_form(rt, call, instr.given);
    return direct_invoke_callee(rt, call);
}

// let_go_place before an invocation's general way: out of line, as those ways are dear anyway
// and the run's own code stays as it was.
[[gnu::noinline]] void let_go_place_before_call(NamedSlot* held, Value* deferred, RoundPlaces& places)
{
    let_go_place(held, deferred, places);
}

// A StoreResume's target, found as the general code's read (a TargetLocal) finds it.
[[gnu::noinline]] NamedSlot* resumed_target(Runtime const& rt, RoundPlaces& places, Instr const& read)
{
    return kept_slot<Found::Unmirrored>(rt, places, read.place, *static_cast<Variable const*>(read.form));
}

// A TargetStore's target where no round keeps it yet, found as its TargetLocal would find it: out of
// line, as the rounds that keep it ask only their place.
[[gnu::noinline]] NamedSlot* target_store_slot(Runtime const& rt, RoundPlaces& places, Instr const& store)
{
    return kept_slot<Found::Unmirrored>(rt, places, store.place, store.node->as<Variable>());
}

[[gnu::noinline]] ThreadVariables::value_type* thread_store_entry(Runtime& rt, RoundPlaces& places, Instr const& store)
{
    return kept_entry(rt, places, store.place, store.node->as<Variable>());
}

// Past the Settle after a store that ended its statement on its fast path (Instr::settles), where
// that Settle would only go on: no abort, no pending return.
[[gnu::always_inline]] inline Instr const* past_settle(Runtime const& rt, Instr const& instr, Instr const* ip)
{
    return instr.settles && !(rt.aborted | rt.pending_return.has_value()) ? ip + 1 : ip;
}

// A Binary's narrow integer arithmetic that the plain local's Store after it takes, stored as that
// Store stores it; false, nothing changed, where the Binary and the Store run.
[[gnu::always_inline]] inline bool binary_store(Runtime const& rt, RoundPlaces& places, BinaryOperator op,
    Value const& left, Value const& right, Instr const& store, NamedSlot* held)
{
    int64_t a, b, answer;
    if (!narrow_integer(left, a) || !narrow_integer(right, b) || rt.registry.has_operator_members
        || !narrow_arithmetic(op, a, b, answer))
        return false;
    NamedSlot* place = store.holds_place ? held : nullptr;
    NamedSlot* slot = place ? unmirrored(place) : kept_slot<Found::Unmirrored>(rt, places, store.place, store.node->as<Variable>());
    if (!slot)
        return false;
    put_made(slot->value, [&] { return Value::small_integer(answer); });
    return true;
}

// The quiet round end of a frameless loop whose LoopNext is at `next`, done as that LoopNext does it:
// the collector's turn, then the count stepped.
[[gnu::always_inline]] inline Instr const* void_round_end(Runtime& rt, LoopRuns& loops, Instr const* next)
{
    LoopRun& run = loops.at(next->a);
    cycles::collect_if_due();
    if (round_flagged(rt)) [[unlikely]]
        return next;
    if (!step_and_count(rt, run))
        return next + 1;
    // Every entered `loop` knows its round's start: a caller that reads null as a decline need not ask.
    if (!run.round_at)
        __builtin_unreachable();
    return run.round_at;
}

// The quiet end of a `while` round whose last store, at `next` - 1, took answer_stored's way
// (WHILE_VOID_ROUNDS), where its condition is a kept local's comparison with a narrow integer
// that holds: the WhileNext at `next` done as quiet_while_next does it, and the next round's first
// statement where it is a RoundCompound (not ending its round) of a narrow integer whose answer
// fits, done as CompoundLocal's fast path does it, past its Settle too, which a round just started
// finds nothing for: no flag is up, and the step runs no script code. Else `next`, nothing changed,
// for that WhileNext to run (the loop's last round among them). Out of line and lean: a copy of
// quiet_while_next in the dispatch loop costs every run of it registers.
[[gnu::noinline, gnu::returns_nonnull]] Instr const* answer_while_end(Runtime& rt, LoopRuns& loops, RoundPlaces& places,
    Instr const* next)
{
    LoopRun& run = loops.at(next->a);
    // No operator member: answer_stored, its one caller, asked.
    if (!run.answer_quiet || cycles::t_collect_due || round_flagged(rt)) [[unlikely]]
        return next;
    NamedSlot* slot = places.get(run.quick_place);
    int64_t left;
    if (!slot || !narrow_integer_at(slot, left)) [[unlikely]]
        return next;
    int64_t counter = int64_t(run.counter) + 1;
    if (counter > int64_t(run.to) || (uint64_t(left) - uint64_t(run.quick_low) <= run.quick_span) == run.quick_outside)
        return next;
    run.counter = counter;
    rt.loops.counts.back() = run.counter;
    Instr const* first = run.answer_compound;
    if (!first)
        return run.quick_body + 1;
    Instr const& instr = *first;
    NamedSlot* target = places.get(instr.place);
    // Where the condition's read kept the same slot, its value is the one just read: nothing ran since.
    int64_t a = left, result;
    if (target != slot && !narrow_integer_at(target, a))
        return first;
    // Its register is the one answer_stored, the one caller, left void: the CompoundLocal would let
    // go nothing.
    if (!leading_step(instr, a, result))
        return first;
    new (&target->value) Value(Value::small_integer(result));
    return run.compound_after;
}

// A round's quick operator (`instr`, its read at `ip`) of the left side `left` and its literal, whose
// answer the TargetStore or ThreadStore after its Binary takes (Instr::settles): a narrow integer
// answer stored as that store stores it where its rounds keep the target, and where the run goes on
// past the store (a frameless loop's or a quiet `while`'s round end done here, else its LoopNext or
// WhileNext to run); else null, nothing changed, for the operator and the store to run.
[[gnu::always_inline]] inline Instr const* answer_stored(Runtime& rt, LoopRuns& loops, RoundPlaces& places, Instr const& instr,
    Instr const* ip, Value* reg, int64_t left)
{
    auto op = BinaryOperator(instr.b);
    int64_t right = int64_t(static_cast<Literal const*>(instr.form)->value.small_integer());
    int64_t answer, target, result;
    // The compiler left no quick operator here whose literal divisor could fail.
    if (rt.registry.has_operator_members || !narrow_arithmetic_by(op, left, right, answer))
        return nullptr;
    Instr const& store = ip[2];
    Value* stored = nullptr;
    if (store.op == Op::TargetStore) {
        if (NamedSlot* slot = places.get(store.place))
            stored = &slot->value;
    } else if (auto* entry = places.entry(store.place); entry && !rt.topic_made(Topic::Sessions)) {
        // A thread variable's entry, where no session mirrors thread variables.
        stored = &entry->second;
    }
    if (!stored || !narrow_integer(*stored, target)
        || !narrow_arithmetic(BinaryOperator(store.given), target, answer, result))
        return nullptr;
    new (stored) Value(Value::small_integer(result));
    // Neither register was written here, and no instruction after reads either before it writes
    // it: a LoopNext of void rounds takes the round's value as void (as the compiler saw it is)
    // without looking. Any other way on lets them go, as a Settle or LoopNext may read the store's.
    if (store.ends_round == VOID_ROUNDS)
        return void_round_end(rt, loops, ip + 3);
    put_void_both(reg[instr.dst], reg[store.dst]);
    if (store.ends_round == WHILE_VOID_ROUNDS)
        return answer_while_end(rt, loops, places, ip + 3);
    return past_settle(rt, store, ip + 3);
}

// Past a store that ended a quiet round on its fast path (Instr::ends_round): the LoopNext or
// WhileNext after it done as its quiet way does it, else that instruction to run.
// A round in a frame of its own keeps it as LoopNext keeps it; where it does not, LoopNext's other
// ways run, asking again what was asked here, which changed nothing.
[[gnu::always_inline]] inline Instr const* quiet_round_end(Runtime& rt, LoopRuns& loops, RoundPlaces& places, Instr const& store,
    Instr const* instrs, Instr const* ip, Value* reg)
{
    LoopRun& run = loops.at(ip->a);
    if (store.ends_round >= FRAMED_VOID_ROUNDS) {
        if (store.ends_round == WHILE_VOID_ROUNDS) {
            if (!run.quiet) [[unlikely]]
                return ip;
            Instr const* to = quiet_while_next<true>(rt, places, run, *ip, instrs, reg);
            return to ? to : ip;
        }
        if (!run.scope_pushed) [[unlikely]]
            return ip;
        if (places.kept_innermost() && rt.scopes.back()->slot_count() != 0)
            places.forget();
        RoundKept kept = keep_round_frame(rt, run);
        return kept == RoundKept::Round ? run.round_at : kept == RoundKept::Ended ? ip + 1 : ip;
    }
    return void_round_end(rt, loops, ip);
}

// An Invoke's or CallInvoke's general ways, under the frame its round owes them.
[[gnu::noinline]] Result<Value> invoke_held_owing(Runtime& rt, Instr const& instr, Value const& callee, std::span<Value> values)
{
    OwedRoundFrame owed(rt, instr);
    return invoke_capture_held(rt, callee, values, CONTAIN_RETURN);
}

[[gnu::noinline]] Result<Flow> invoke_at_owing(Runtime& rt, Instr const& instr, Value* at)
{
    OwedRoundFrame owed(rt, instr);
    return invoke_at(rt, at, instr.b);
}

[[gnu::noinline]] Result<Flow> direct_invoke_owing(Runtime& rt, Instr const& instr, TargetCall const& call, Value const& callee,
    std::span<Value> values)
{
    OwedRoundFrame owed(rt, instr);
    return direct_invoke_values(rt, call, callee, values);
}

// The run from instruction `pc`. The counter and the registers' base stay in machine registers:
// nothing outside takes their address. Where a loop's signal goes on is the caller's to set.
// Compiled code runs only while the fast paths are on (every way in asks, and nothing a run does
// turns them off: the switch is set with the state, a step budget with it), so its fast paths do
// not ask again.
// A held round's frame steps, out of line: the round's registers stay with the rest of the body.
[[gnu::noinline]] void held_step(Runtime& rt, Code const& code, LoopRun& run, Instr const& instr, Value* reg,
    RoundPlaces& places)
{
    switch (instr.op) {
    case Op::HeldFresh:
        // A round after one whose calls left nothing behind begins as it is.
        if (!run.held_run || run.held_run->held_kept || run.scope_pushed)
            held_round_begins(rt, run, places);
        break;
    case Op::HeldSpill:
        held_call_begins(rt, code, run, instr, reg, places);
        break;
    default:
        if (run.scope_pushed) {
            places.forget();
            held_unspill(rt, code, run, instr, reg);
        }
        break;
    }
}

Result<Flow> execute(Runtime& rt, Code const& code, Registers& r, LoopRuns& loops, size_t pc)
{
    Instr const* const instrs = code.instrs.data();
    // The next instruction, as a pointer: no index to scale at each dispatch.
    Instr const* ip = instrs + pc;
    Value* const reg = &r[0];
    DiscardMarks marks { rt };
    // The slot a compound store's target was read at (Instr::holds_place), until its store.
    NamedSlot* held = nullptr;
    // The register a TargetLocal left empty, its value at `held`: filled from there before a
    // general path runs what could change it.
    Value* deferred = nullptr;
    RoundPlaces places(code);
    // A quick operator's narrow left side and, for a round local's, its slot, for the ways the quick
    // operators share (answer_stored, quick_binary): one copy of each inline, as each copy costs
    // every instruction registers.
    int64_t quick_left = 0;
    NamedSlot* quick_slot = nullptr;
    try {
        while (true) {
            Instr const& instr = *ip++;
            switch (instr.op) {
            case Op::Const:
                put(reg[instr.dst], static_cast<Literal const*>(instr.form)->value);
                break;
            case Op::TargetLocal: {
                auto const& variable = *static_cast<Variable const*>(instr.form);
                // Only a slot the store may write without mirroring is left there for it.
                if (NamedSlot* slot = kept_slot<Found::Unmirrored>(rt, places, instr.place, variable)) {
                    held = slot;
                    deferred = &reg[instr.dst];
                    break;
                }
                if (Value const* value = read_variable_in_place(rt, variable)) {
                    put(reg[instr.dst], *value);
                    break;
                }
                let_go_place(held, deferred, places);
                if (auto leave = store_flow(code, instr, reg[instr.dst], evaluate(rt, instr)))
                    return std::move(*leave);
                break;
            }
            case Op::OuterLocal:
                // A compound store's target found so is kept for its store, as a Local's is.
                if (NamedSlot* slot = with_outer_slot(rt, code, loops.at(instr.a).depth, instr)) {
                    if (instr.holds_place)
                        held = slot;
                    put(reg[instr.dst], slot->value);
                    break;
                }
                goto local_read;
            case Op::Positional:
                if (Value const* value = positional_value(rt, instr)) {
                    put(reg[instr.dst], *value);
                    break;
                }
                [[fallthrough]];
            case Op::Local:
            local_read: {
                auto const& variable = *static_cast<Variable const*>(instr.form);
                // An enclosing body's local read from a round is looked for under the round's
                // frame once; a store's target found so is kept for its store.
                if (read_at(rt, instr, variable, slot_by_number(rt, variable), held, reg[instr.dst]))
                    break;
            }
                [[fallthrough]];
            case Op::EvalOperand:
            case Op::EvalExpr:
            case Op::EvalStatement:
            case Op::EvalDiscard:
            case Op::EvalLast:
            case Op::EvalAssociation:
            case Op::EvalWith: {
            general_read:
                if (rt.methods.entered_receiver) [[unlikely]]
                    copy_entered(rt);
                // A TargetStore's right side starts over where its target is read first.
                if (instr.target != 0) [[unlikely]] {
                    ip = instrs + instr.target;
                    break;
                }
                let_go_place(held, deferred, places);
                auto flow = evaluate(rt, instr);
                if (flow.is_error())
                    return positioned(code, instr, flow.release_error());
                if (flow.value().is_signal())
                    return raised(code, instr, flow.release_value());
                reg[instr.dst] = flow.release_value().release_value();
                break;
            }
            case Op::Param:
                if (read_at(rt, instr, *static_cast<Variable const*>(instr.form), param_slot(rt, r, instr), held, reg[instr.dst]))
                    break;
                goto general_read;
            case Op::RoundLocal: {
                auto const& variable = *static_cast<Variable const*>(instr.form);
                if (read_at(rt, instr, variable, kept_slot<Found::ByNumber, true>(rt, places, instr.place, variable), held, reg[instr.dst]))
                    break;
                goto general_read;
            }
            case Op::ThreadRead:
                if (auto const* entry = kept_entry(rt, places, instr.place, *static_cast<Variable const*>(instr.form))) {
                    put(reg[instr.dst], entry->second);
                    break;
                }
                if (rt.methods.entered_receiver) [[unlikely]]
                    copy_entered(rt);
                if (instr.target != 0) [[unlikely]] {
                    ip = instrs + instr.target;
                    break;
                }
                let_go_place(held, deferred, places);
                if (auto leave = store_flow(code, instr, reg[instr.dst], evaluate(rt, instr)))
                    return std::move(*leave);
                break;
            case Op::RoundCount:
                if (i128 const* count = round_count(rt, places)) [[likely]] {
                    put_made(reg[instr.dst], [&] { return Value::small_integer(count_words(*count)); });
                    break;
                }
                [[fallthrough]];
            case Op::LoopCount:
                if (!loop_count_taken(rt)) {
                    put_made(reg[instr.dst], [&] { return Value::small_integer(rt.loops.counts.empty() ? 0 : count_words(rt.loops.counts.back())); });
                    break;
                }
                if (instr.target != 0) [[unlikely]] {
                    ip = instrs + instr.target;
                    break;
                }
                {
                    let_go_place(held, deferred, places);
                    auto flow = evaluate(rt, instr);
                    if (flow.is_error())
                        return positioned(code, instr, flow.release_error());
                    if (flow.value().is_signal())
                        return raised(code, instr, flow.release_value());
                    reg[instr.dst] = flow.release_value().release_value();
                }
                break;
            // Each reads its left side in a case of its own: no test of which it is.
            // A store's target read that one passes is found for the store, as that read finds it.
            case Op::LocalBinary: {
                NamedSlot* slot = innermost_numbered_slot(rt, *static_cast<Variable const*>(ip->form));
                if (int64_t left; narrow_integer_at(slot, left))
                    ip = passed_read(ip, quick_binary(rt, instr, ip, instrs, reg, left), slot, held);
                break;
            }
            case Op::ParamBinary:
                if (int64_t left; narrow_integer_at(param_slot(rt, r, *ip), left))
                    ip = quick_binary(rt, instr, ip, instrs, reg, left);
                break;
            case Op::RoundLocalBinary: {
                NamedSlot* slot = kept_slot<Found::Innermost, true>(rt, places, ip->place, *static_cast<Variable const*>(ip->form));
                if (int64_t left; narrow_integer_at(slot, left)) {
                    if (instr.settles) [[unlikely]] {
                        quick_left = left;
                        quick_slot = slot;
                        goto answer_store;
                    }
                    ip = passed_read(ip, quick_binary(rt, instr, ip, instrs, reg, left), slot, held);
                }
                break;
            }
            case Op::PositionalBinary:
                if (int64_t left; narrow_integer_at(positional_value(rt, *ip), left)) {
                    if (instr.settles) [[unlikely]] {
                        quick_left = left;
                        quick_slot = nullptr;
                        goto answer_store;
                    }
                    ip = quick_binary(rt, instr, ip, instrs, reg, left);
                }
                break;
            case Op::CountBinary:
                if (int64_t left; !loop_count_taken(rt) && fits_64(rt.loops.counts.empty() ? 0 : rt.loops.counts.back(), left))
                    ip = quick_binary(rt, instr, ip, instrs, reg, left);
                break;
            case Op::RoundPositionalBinary:
                if (fits_64(rt.loops.counts.back(), quick_left)) {
                    quick_slot = nullptr;
                    if (instr.settles) [[unlikely]]
                        goto answer_store;
                    goto quick_operand;
                }
                break;
            case Op::RoundPositional:
                put_made(reg[instr.dst], [&] { return Value::small_integer(count_words(rt.loops.counts.back())); });
                break;
            case Op::RoundCountBinary: {
                int64_t left;
                if (i128 const* narrow = places.narrow_count()) [[likely]]
                    left = int64_t(*narrow);
                else if (i128 const* count = round_count_kept(rt, loops, places); !count || !fits_64(*count, left))
                    break;
                if (instr.settles) [[unlikely]] {
                    quick_left = left;
                    quick_slot = nullptr;
                    goto answer_store;
                }
                ip = quick_binary(rt, instr, ip, instrs, reg, left);
                break;
            }
            case Op::PairBinary: {
                NamedSlot* slots[2] = { nullptr, nullptr };
                int64_t operands[2];
                if (!pair_operand(rt, r, loops, places, ip[0], slots[0], operands[0]) || !pair_operand(rt, r, loops, places, ip[1], slots[1], operands[1]))
                    break;
                Instr const* next = quick_answer(rt, instr, ip, instrs, reg, operands[0], operands[1], 2);
                // A store's target read the pair passes is found for the store, as that read finds it.
                if (next != ip && (ip[0].holds_place || ip[1].holds_place))
                    held = ip[0].holds_place ? slots[0] : slots[1];
                ip = next;
                break;
            }
            case Op::Binary: {
                auto const& node = *static_cast<Binary const*>(instr.form);
                Value& left = reg[instr.a];
                // A literal right side is read where it lies.
                Value const& right = instr.b == NO_REGISTER ? instr.node->as<Literal>().value : reg[instr.b];
                // An integer answer the Store after takes goes to its local's slot: that Store done.
                if (instr.settles && binary_store(rt, places, node.op, left, right, *ip, held)) [[unlikely]] {
                    if (ip->holds_place)
                        held = nullptr;
                    put_void(reg[instr.dst]);
                    ip = ip->ends_round == VOID_ROUNDS ? void_round_end(rt, loops, ip + 1) : past_settle(rt, *ip, ip + 1);
                    break;
                }
                if (integer_binary(rt, node.op, left, right, reg[instr.dst]))
                    break;
                // A TargetStore's right side starts over where its target is read first.
                if (instr.target != 0) [[unlikely]] {
                    ip = instrs + instr.target;
                    break;
                }
                let_go_place(held, deferred, places);
                if (quick_text_binary_into(rt, node.op, left, right, reg[instr.dst]))
                    break;
                auto value = eval_binary_op_value(rt, node.op, node.op_span, std::move(left),
                    instr.b == NO_REGISTER ? Value(right) : std::move(reg[instr.b]));
                if (value.is_error())
                    return positioned(code, instr, value.release_error());
                reg[instr.dst] = value.release_value();
                break;
            }
            case Op::Unary: {
                auto const& node = *static_cast<Unary const*>(instr.form);
                auto value = unary_op(node.op, std::move(reg[instr.a]));
                if (value.is_error())
                    return positioned(code, instr, attach_expr_span(value.release_error(), node.op_span));
                reg[instr.dst] = value.release_value();
                break;
            }
            case Op::Truth:
                put(reg[instr.dst], Value::boolean(reg[instr.a].is_truthy()));
                break;
            case Op::Store: {
                // A plain local (b is 1) at its slot takes the value as the general store gives it.
                // The slot the first read of the target found, where nothing since could move it.
                NamedSlot* place = instr.holds_place ? std::exchange(held, nullptr) : nullptr;
                if (instr.b == 1) {
                    if (NamedSlot* slot = place ? unmirrored(place)
                                                : kept_slot<Found::Unmirrored>(rt, places, instr.place, instr.node->as<Variable>())) {
                        put(slot->value, std::move(reg[instr.a]));
                        goto compound_stored;
                    }
                }
                places.forget();
                auto const& node = *static_cast<Assign const*>(instr.form);
                // A target written bare is found without the call that unwraps it.
                auto const* field = node.target->get_if<TargetCall>();
                if (!field && !node.target->is<Variable>())
                    field = node.target->unwrapped().get_if<TargetCall>();
                Value const* receiver = !field ? nullptr
                    : instr.target             ? site_param(rt, r, uint16_t(instr.target - 1))
                                               : nullptr;
                if (field && !receiver)
                    receiver = site_local(rt, call_receiver(*field));
                if (field
                    && (receiver ? field_sites::quick_write(rt, *field, *receiver, reg[instr.a])
                                || write_field_hit_on(rt, *field, *receiver, reg[instr.a])
                                 : write_field_hit(rt, *field, reg[instr.a]))) {
                    clear(reg[instr.dst]);
                    break;
                }
                auto stored = assign_target_discard(rt, *node.target, std::move(reg[instr.a]));
                if (stored.is_error())
                    return positioned(code, instr, attach_expr_span(stored.release_error(), node.target_span));
                reg[instr.dst] = Value();
                break;
            }
            case Op::RoundCompound:
            case Op::CompoundLocal: {
                // The stores' one way on: another inline round end costs the dispatch loop its registers.
                if (CompoundSite const& site = code.compounds[instr.a]; compound_local_narrow(rt, site, site.op, places, instr.place, instr.b)) [[likely]]
                    goto compound_stored;
                auto const& node = *static_cast<AssignOp const*>(instr.form);
                places.forget();
                if (!compound_local_text(rt, code.compounds[instr.a], node.op) && !compound_in_place(rt, node)
                    && !text_plus_in_place(rt, node)) {
                    auto flow = eval_assign_op(rt, node);
                    if (flow.is_error())
                        return positioned(code, instr, flow.release_error());
                    if (flow.value().is_signal())
                        return raised(code, instr, flow.release_value());
                }
                put_void(reg[instr.dst]);
                break;
            }
            case Op::AppendSelf:
                if (bool text = false; append_self_at_place(rt, instr, text) || (text && append_self(rt, instr))) {
                    put_void(reg[instr.dst]);
                    ip = instrs + instr.target;
                }
                break;
            case Op::TargetStore: {
                // Its target read here as its TargetLocal would have read it first: nothing between
                // changed it. Found nowhere a slot is kept, it starts over with that read.
                NamedSlot* place = instr.place != 0 ? places.get(instr.place) : nullptr;
                if (!place)
                    place = target_store_slot(rt, places, instr);
                if (!place) [[unlikely]] {
                    ip = instrs + instr.target;
                    break;
                }
                if (int64_t a, b, answer; narrow_integer(place->value, a) && narrow_integer(reg[instr.b], b)
                    && !rt.registry.has_operator_members
                    && narrow_arithmetic(BinaryOperator(instr.given), a, b, answer)) {
                    new (&place->value) Value(Value::small_integer(answer));
                    goto compound_stored;
                }
                // A plain store's general code reads its target again, as it was compiled.
                if (instr.a == NO_REGISTER) [[unlikely]] {
                    ip = instrs + instr.target;
                    break;
                }
                held = place;
                deferred = &reg[instr.dst];
                goto compound_store;
            }
            case Op::ThreadStore: {
                auto* entry = instr.place != 0 ? places.entry(instr.place) : nullptr;
                if (!entry)
                    entry = thread_store_entry(rt, places, instr);
                if (!entry) [[unlikely]] {
                    ip = instrs + instr.target;
                    break;
                }
                // No session mirrors thread variables: the entry is the variable.
                if (int64_t a, b, answer; !rt.topic_made(Topic::Sessions) && narrow_integer(entry->second, a)
                    && narrow_integer(reg[instr.b], b) && !rt.registry.has_operator_members
                    && narrow_arithmetic(BinaryOperator(instr.given), a, b, answer)) {
                    put_made(entry->second, [&] { return Value::small_integer(answer); });
                    goto compound_stored;
                }
                if (instr.a == NO_REGISTER) [[unlikely]] {
                    ip = instrs + instr.target;
                    break;
                }
                put(reg[instr.a], entry->second);
                goto compound_store;
            }
            case Op::CompoundStore:
            compound_store: {
                auto const& node = *static_cast<AssignOp const*>(instr.form);
                NamedSlot* place = instr.holds_place ? std::exchange(held, nullptr) : nullptr;
                // A target its TargetLocal left at the slot is read there: nothing since changed it.
                if (instr.holds_place && deferred) {
                    deferred = nullptr;
                    if (int64_t a, b, answer; narrow_integer(place->value, a) && narrow_integer(reg[instr.b], b)
                        && !rt.registry.has_operator_members && narrow_arithmetic(node.op, a, b, answer)) {
                        // An integer's place takes the next as made: nothing to let go.
                        new (&place->value) Value(Value::small_integer(answer));
                        goto compound_stored;
                    }
                    put(reg[instr.a], place->value);
                }
                if (compound_store_narrow(rt, instr, reg[instr.a], reg[instr.b], place, places))
                    goto compound_stored;
                places.forget();
                if (compound_store_integer(rt, node, reg[instr.a], reg[instr.b])) {
                    put_void(reg[instr.dst]);
                    break;
                }
                // The compiler took no target that names an error global.
                bool integer_fast = fast_paths_on(rt) && integer_assignment_operator_unshadowed_inline(rt, node.op)
                    && integer_operator_unshadowed_inline(rt, node.op);
                auto flow = assign_op_combine(rt, node, integer_fast, std::move(reg[instr.a]), std::move(reg[instr.b]));
                if (flow.is_error())
                    return positioned(code, instr, flow.release_error());
                reg[instr.dst] = Value();
                break;
            }
            // One way on for the stores' fast paths: a thread target's store ends its round too.
            compound_stored:
                // A LoopNext of void rounds takes the round's value as void without looking, and
                // nothing after reads the register before it writes it.
                if (instr.ends_round != VOID_ROUNDS)
                    put_void(reg[instr.dst]);
                ip = instr.ends_round ? quiet_round_end(rt, loops, places, instr, instrs, ip, reg) : past_settle(rt, instr, ip);
                break;
            answer_store:
                if (Instr const* to = answer_stored(rt, loops, places, instr, ip, reg, quick_left)) {
                    ip = to;
                    break;
                }
            quick_operand:
                ip = quick_slot ? passed_read(ip, quick_binary(rt, instr, ip, instrs, reg, quick_left), quick_slot, held)
                                : quick_binary(rt, instr, ip, instrs, reg, quick_left);
                break;
            case Op::Jump:
                ip = instrs + instr.target;
                break;
            case Op::JumpIfFalse:
                // A comparison's boolean, the usual condition, is read without the general test.
                if (reg[instr.a].is(ValueKind::Bool) ? !reg[instr.a].as_bool() : !reg[instr.a].is_truthy())
                    ip = instrs + instr.target;
                break;
            case Op::JumpIfTrue:
                if (reg[instr.a].is_truthy())
                    ip = instrs + instr.target;
                break;
            // A statement's value goes before the next statement runs, as the walker lets it
            // go: a text or collection it shares would be copied by the next one's change.
            case Op::End:
                if (rt.aborted)
                    ip = instrs + instr.target;
                else
                    clear(reg[instr.a]);
                break;
            case Op::Boundary:
                // A restart of the running capture ends the code; the walker starts the body again.
                if (rt.restart_request && !rt.capture_call_stack.empty()
                    && *rt.restart_request == rt.capture_call_stack.back()) [[unlikely]] {
                    ip = instrs + instr.target;
                    break;
                }
                [[fallthrough]];
            case Op::Settle:
                if (rt.aborted) {
                    ip = instrs + instr.target;
                    break;
                }
                if (rt.pending_return) [[unlikely]]
                    return *take_pending_return(rt);
                if (instr.b != NO_REGISTER)
                    clear(reg[instr.b]);
                break;
            case Op::Invoke: {
                // A capture's value goes straight to its register, with no flow made around it.
                if (reg[instr.a].is(ValueKind::Capture) || reg[instr.a].is(ValueKind::Continuation)) [[likely]] {
                    if (invoke_frameless(rt, reg[instr.a], &reg[instr.a + 1], instr.b, reg[instr.dst]))
                        break;
                    let_go_place_before_call(std::exchange(held, nullptr), std::exchange(deferred, nullptr), places);
                    auto value = invoke_held_owing(rt, instr, reg[instr.a], { &reg[instr.a + 1], instr.b });
                    if (value.is_error()) [[unlikely]]
                        return positioned(code, instr, value.release_error());
                    if (rt.pending_return || rt.pending_yield) [[unlikely]]
                        return raised(code, instr, flow_after_call(rt, value.release_value()));
                    put(reg[instr.dst], value.release_value());
                    break;
                }
                let_go_place_before_call(std::exchange(held, nullptr), std::exchange(deferred, nullptr), places);
                if (auto leave = settled_into(code, instr, invoke_at_owing(rt, instr, &reg[instr.a]), reg[instr.dst]))
                    return std::move(*leave);
                break;
            }
            case Op::CallGlobal: {
                // Between a read that keeps its slot and its store, or in rounds that keep theirs.
                CallLeave leave(instr.holds_place);
                if (!call_global_at(rt, code, instr, reg, leave)) [[unlikely]] {
                    if (leave.leave)
                        return std::move(*leave.leave);
                    // A TargetStore's right side starts over where its target is read first.
                    if (instr.target != 0) {
                        ip = instrs + instr.target;
                        break;
                    }
                    let_go_place(held, deferred, places);
                    if (!call_global_again(rt, code, instr, reg, leave))
                        return std::move(*leave.leave);
                }
                break;
            }
            case Op::StoreResume: {
                // The target read as the general code's read would have read it first: nothing
                // before the call changed it. Found at no slot, that read runs.
                Instr const& read = instrs[instr.target - instr.b];
                NamedSlot* slot = resumed_target(rt, places, read);
                if (!slot) {
                    ip = &read;
                    break;
                }
                let_go_place(held, deferred, places);
                put(reg[read.dst], slot->value);
                CallLeave leave(false);
                if (!call_global_afresh(rt, code, instrs[instr.target], reg, leave))
                    return std::move(*leave.leave);
                ip = instrs + instr.target + 1;
                break;
            }
            case Op::FieldUpdate:
                if (field_update_hit(rt, r, code.fields[instr.a])) [[likely]] {
                    clear(reg[instr.dst]);
                    break;
                }
                if (auto leave = field_update(rt, code, instr, reg[instr.dst]))
                    return std::move(*leave);
                break;
            case Op::MemberRead:
                if (auto leave = member_read(rt, code, r, instr, reg[instr.dst]))
                    return std::move(*leave);
                break;
            case Op::InvokeEnter:
                // The callee found where it lies goes in without a result made around it.
                if (Value const* callee = invoke_enter_callee(rt, instr, places)) [[likely]] {
                    put(reg[instr.a], *callee);
                    break;
                }
                let_go_place_before_call(std::exchange(held, nullptr), std::exchange(deferred, nullptr), places);
                goto enter;
            case Op::MemberEnter:
                if (member_enter_object(rt, code, instr, reg)) [[likely]]
                    break;
                [[fallthrough]];
            case Op::InheritedEnter:
            enter: {
                std::optional<Flow> leave;
                Instr const* past = nullptr;
                auto taken = instr.op == Op::MemberEnter ? member_enter_past_object(rt, code, instr, reg, leave, past)
                    : instr.op == Op::InheritedEnter     ? inherited_enter(rt, code, instr, reg, leave)
                                                         : declined_to_walker(rt, code, instr, reg, leave);
                if (taken.is_error())
                    return taken.release_error();
                if (leave)
                    return std::move(*leave);
                if (!taken.value())
                    ip = instrs + instr.target;
                else if (past)
                    ip = past;
                break;
            }
            case Op::KeyRead:
                if (Instr const* past = key_read(rt, code, instr, reg, places))
                    ip = past;
                else [[unlikely]]
                    let_go_place_before_call(std::exchange(held, nullptr), std::exchange(deferred, nullptr), places);
                break;
            case Op::JoinText: [[unlikely]]
                ip = join_text(rt, instr, reg, instrs, ip);
                break;
            case Op::CallMember:
                if (auto leave = call_member(rt, code, instr, reg))
                    return std::move(*leave);
                break;
            case Op::InsertEnter:
                if (!insert_enter(rt, instr)) {
                    let_go_place(held, deferred, places);
                    ip = instrs + instr.target;
                } else if (Instr const* past = !instr.holds_place ? nullptr
                               : instr.b == 0             ? quiet_value_insert(rt, code, instr, reg, loops, places)
                                                          : quiet_pair_insert<false>(rt, code, instr, reg, loops, places)) {
                    ip = past;
                }
                break;
            // An insert put in goes past the Jump after it, over the general call's code, at once.
            case Op::InsertValue:
                if (value_insert_at_place(rt, instr, reg, loops, places)) {
                    ip = instrs + ip->target;
                    break;
                }
                let_go_place(held, deferred, places);
                if (instr.b == 1) [[unlikely]] {
                    ip = held_insert_declined(instr, reg, ip);
                    break;
                }
                if (auto leave = insert_done(rt, code, instr, reg))
                    return std::move(*leave);
                break;
            case Op::InsertPair:
                if (pair_insert_at_place(rt, instr, reg, loops)) {
                    ip = instrs + ip->target;
                    break;
                }
                let_go_place_before_call(std::exchange(held, nullptr), std::exchange(deferred, nullptr), places);
                if (instr.given == 1) [[unlikely]] {
                    ip = held_insert_declined(instr, reg, ip);
                    break;
                }
                if (auto leave = insert_done(rt, code, instr, reg))
                    return std::move(*leave);
                break;
            case Op::DiscardMark:
                put_made(reg[instr.a], [&] { return Value::small_integer(discard_mark(rt, marks, instr.b != 0)); });
                break;
            case Op::DiscardDrop:
                discard_drop(rt, marks, reg[instr.a], reg[instr.dst]);
                break;
            case Op::MapEnter:
                if (!map_enter(rt)) {
                    auto flow = evaluate_by(rt, instr, Op(instr.b));
                    if (auto leave = store_flow(code, instr, reg[instr.dst], std::move(flow)))
                        return std::move(*leave);
                    ip = instrs + instr.target;
                }
                break;
            case Op::MakeMap: {
                if (keyword_map_made(rt, code, instr, reg))
                    break;
                auto flow = keyword_map_of_values(rt, *static_cast<Call const*>(instr.form), { &reg[instr.a], instr.b });
                if (auto leave = store_flow(code, instr, reg[instr.dst], std::move(flow)))
                    return std::move(*leave);
                break;
            }
            case Op::MakeCapture:
                put(reg[instr.dst], make_capture(rt, *static_cast<Capture const*>(instr.form)));
                break;
            case Op::CallMemberOn:
                if (auto leave = call_member_on(rt, code, instr, reg))
                    return std::move(*leave);
                break;
            case Op::CallInherited:
                if (auto leave = call_inherited(rt, code, instr, reg))
                    return std::move(*leave);
                break;
            case Op::ElementRead:
                if (auto leave = element_read(rt, code, instr, reg, places))
                    return std::move(*leave);
                break;
            case Op::CallInvoke: {
                Value* args = &reg[instr.a + 1];
                auto const& call = *static_cast<TargetCall const*>(instr.form);
                if (reg[instr.a].is(ValueKind::Capture) || reg[instr.a].is(ValueKind::Continuation)) [[likely]] {
                    if (invoke_frameless(rt, reg[instr.a], args, instr.b, reg[instr.dst]))
                        break;
                    let_go_place_before_call(std::exchange(held, nullptr), std::exchange(deferred, nullptr), places);
                    auto value = invoke_held_owing(rt, instr, reg[instr.a], { args, instr.b });
                    if (!value.is_error() && !rt.pending_return && !rt.pending_yield) [[likely]] {
                        put(reg[instr.dst], value.release_value());
                        break;
                    }
                    if (auto leave = store_flow(code, instr, reg[instr.dst], direct_invoke_flow(rt, call, std::move(value))))
                        return std::move(*leave);
                    break;
                }
                let_go_place_before_call(std::exchange(held, nullptr), std::exchange(deferred, nullptr), places);
                auto flow = direct_invoke_owing(rt, instr, call, reg[instr.a], { args, instr.b });
                if (auto leave = store_flow(code, instr, reg[instr.dst], std::move(flow)))
                    return std::move(*leave);
                break;
            }
            case Op::Return: {
                Flow flow = Flow::signal(FlowKind::Return, instr.a == NO_REGISTER ? Value() : std::move(reg[instr.a]));
                if (instr.signal == SignalMode::Propagate)
                    return flow;
                return raised(code, instr, std::move(flow));
            }
            case Op::Exit:
                return Flow::normal(std::move(reg[instr.a]));
            case Op::Declare: {
                auto const& binding = *static_cast<Binding const*>(instr.form);
                // An array is bound as a collection object: the general step makes it.
                if (instr.b != NO_REGISTER && !rt.scopes.empty() && !reg[instr.a].is(ValueKind::Array)) [[likely]] {
                    ScopeFrame& frame = *rt.scopes.back();
                    uint64_t bit = uint64_t(1) << (instr.target & DECLARED_BIT_MASK);
                    if (frame.append_declared_slot(instr.b, instr.target >> DECLARED_SITE_SHIFT,
                            [&] { return binding.key.get(binding.name); }, bit, reg[instr.a])) [[likely]] {
                        // The reads of the name after it, which every round reaches through it.
                        if (instr.place != 0)
                            places.keep(instr.place, &frame.slots_mut()[instr.b]);
                        put_void(reg[instr.dst]);
                        ip = past_settle(rt, instr, ip);
                        break;
                    }
                }
                // The general binding may grow the frame a kept slot lies in.
                places.forget();
                bind_local(rt, binding, instr.a == NO_REGISTER ? Value::null() : ScopeFrame::bound_value(std::move(reg[instr.a])));
                put(reg[instr.dst], Value());
                ip = past_settle(rt, instr, ip);
                break;
            }
            case Op::DeclareThread:
                declare_thread(rt, instr, reg);
                break;
            case Op::Copy:
                put(reg[instr.dst], reg[instr.a]);
                break;
            case Op::Held:
                if (reg[instr.a].is(ValueKind::Array)) [[unlikely]]
                    reg[instr.a] = ScopeFrame::bound_value(std::move(reg[instr.a]));
                put_void(reg[instr.dst]);
                ip = past_settle(rt, instr, ip);
                break;
            case Op::LoopStart:
            case Op::WhileStart: {
                places.forget();
                Started started = TRY(instr.op == Op::LoopStart ? start_loop(rt, code, instr, loops, reg)
                                                               : start_while(rt, code, instr, loops));
                if (started.leave)
                    return std::move(*started.leave);
                if (started.pc)
                    ip = instrs + *started.pc;
                break;
            }
            case Op::LoopNext: {
                LoopRun& run = loops.at(instr.a);
                // Rounds the compiler saw give void and push no frame: the count stepped where it lies.
                if (instr.void_rounds == VOID_ROUNDS) [[likely]] {
                    cycles::collect_if_due();
                    if (!round_flagged(rt)) [[likely]] {
                        if (step_and_count(rt, run))
                            ip = run.round_at;
                        break;
                    }
                    // The round's value is void, whatever a stored answer left in its register.
                    clear(reg[instr.b]);
                }
                // A round without a frame of its own that gave nothing to collect: the collector's
                // turn, then on to the next round unless a flag or a return ends the loop.
                else if (!run.scope_pushed) {
                    if (reg[instr.b].is_void_or_null()) [[likely]] {
                        cycles::collect_if_due();
                        if (!round_flagged(rt)) [[likely]] {
                            if (next_round(rt, run))
                                ip = instrs + instr.target;
                            break;
                        }
                    }
                } else if (instr.void_rounds == FRAMED_VOID_ROUNDS) {
                    // A slot kept in the round's frame goes with the round; one further out stays
                    // where it is, as the round's names are its own (no kept read is of a name the
                    // rounds declare) and a store binds a name in the round's frame only where no
                    // frame holds it.
                    if (places.kept_innermost() && rt.scopes.back()->slot_count() != 0)
                        places.forget();
                    if (RoundKept kept = keep_round_frame(rt, run); kept != RoundKept::No) {
                        if (kept == RoundKept::Round)
                            ip = instrs + instr.target;
                        break;
                    }
                } else if (run.discarding || reg[instr.b].is_void_or_null()) {
                    // As above.
                    if (places.kept_innermost() && rt.scopes.back()->slot_count() != 0)
                        places.forget();
                    if (RoundKept kept = keep_round_frame(rt, run); kept != RoundKept::No) {
                        // A discarding loop drops what its round gave, as the general end does.
                        clear(reg[instr.b]);
                        if (kept == RoundKept::Round)
                            ip = instrs + instr.target;
                        break;
                    }
                }
                places.forget();
                Value value = std::move(reg[instr.b]);
                loops.drop_scope(run);
                // Between rounds nothing is held by pointer alone: the place for a collection.
                cycles::collect_if_due();
                if (rt.pending_return) {
                    LoopEnded ended = TRY(end_loop_at(rt, code, loops, reg, std::move(value), size_t(ip - instrs)));
                    if (ended.leave)
                        return std::move(*ended.leave);
                    ip = instrs + ended.pc;
                    break;
                }
                if (!run.discarding)
                    run.appended |= !value.is_void_or_null() && collect_loop_text(run.text, value);
                if (rt.aborted || loop_flag_raised(rt))
                    break;
                if (next_round(rt, run))
                    ip = instrs + instr.target;
                break;
            }
            case Op::WhileTest: {
                if (!begin_condition(rt, loops.at(instr.a)))
                    ip = instrs + instr.target;
                break;
            }
            case Op::WhileBody: {
                // The condition's last statement ended here: a return left pending ends the body.
                if (rt.pending_return) [[unlikely]]
                    return *take_pending_return(rt);
                LoopRun& run = loops.at(instr.a);
                if (run.condition_scoped || run.body_scoped)
                    places.forget();
                loops.drop_scope(run);
                cycles::collect_if_due();
                // A comparison's boolean, as most conditions give, is read inline.
                Value const& condition = reg[instr.b];
                if (!(condition.is(ValueKind::Bool) ? condition.as_bool() : condition.is_truthy())) {
                    ip = instrs + instr.target;
                    break;
                }
                clear(reg[instr.b]);
                begin_body(rt, run);
                break;
            }
            case Op::WhileNext: {
                LoopRun& run = loops.top();
                // Rounds in no frame of their own under the loop frame kept, which gave void: the
                // next round's test, and its condition where WhileNext asks it, with nothing to drop.
                if (instr.void_rounds && run.quiet) [[likely]] {
                    if (Instr const* to = quiet_while_next(rt, places, run, instr, instrs, reg)) [[likely]] {
                        ip = to;
                        break;
                    }
                }
                if (run.framed_quiet) [[unlikely]] {
                    if (Instr const* to = framed_while_next(rt, places, run, instr, instrs, reg)) {
                        ip = to;
                        break;
                    }
                }
                // The kept slots of rounds in frames of their own go with those frames.
                if (run.condition_scoped || run.body_scoped)
                    places.forget();
                // As LoopNext: a round without a frame of its own that gave nothing to collect
                // goes on to the next round's condition (past its WhileTest) here.
                if (!run.scope_pushed && reg[instr.b].is_void_or_null()) [[likely]] {
                    cycles::collect_if_due();
                    loops.drop_loop_frame(run);
                    if (!round_flagged(rt)) [[likely]] {
                        count_round(run.counter);
                        if (instr.operand || instr.holds_place) {
                            if (auto answer = quick_condition(rt, places, run, run.quick_at, instr.holds_place,
                                    run.counter > run.to)) {
                                // As WhileBody after it: nothing ran that could collect or return.
                                Instr const& body = *run.quick_body;
                                if (*answer) {
                                    clear(reg[instr.b]);
                                    begin_body(rt, run);
                                    ip = &body + 1;
                                } else {
                                    put(reg[instr.b], Value::boolean(false));
                                    ip = instrs + body.target;
                                }
                                break;
                            }
                        }
                        ip = begin_condition(rt, run) ? instrs + instr.target + 1 : instrs + instrs[instr.target].target;
                        break;
                    }
                }
                places.forget();
                Value value = std::move(reg[instr.b]);
                loops.drop_scope(run);
                cycles::collect_if_due();
                loops.drop_loop_frame(run);
                if (rt.pending_return) {
                    LoopEnded ended = TRY(end_loop_at(rt, code, loops, reg, std::move(value), size_t(ip - instrs)));
                    if (ended.leave)
                        return std::move(*ended.leave);
                    ip = instrs + ended.pc;
                    break;
                }
                if (!run.discarding && !value.is_void_or_null())
                    collect_loop_text(run.text, value);
                if (rt.aborted || loop_flag_raised(rt))
                    break;
                ++run.counter;
                ip = instrs + instr.target;
                break;
            }
            case Op::WhileFinish: {
                LoopRun& run = loops.top();
                Value value = run.discarding ? Value() : Value::string(std::move(run.text));
                LoopEnded ended = TRY(end_loop_at(rt, code, loops, reg, std::move(value), size_t(ip - instrs)));
                if (ended.leave)
                    return std::move(*ended.leave);
                ip = instrs + ended.pc;
                break;
            }
            case Op::WithGate:
                if (with_runs_here(rt))
                    ip = instrs + instr.target;
                break;
            case Op::WithStart: {
                auto entered = start_with(rt, code, instr, loops, reg);
                if (entered.is_error())
                    return entered.release_error();
                if (!entered.value())
                    ip = instrs + instr.target;
                break;
            }
            case Op::WithNext: {
                LoopRun& run = loops.at(instr.a);
                Value* item = keep_item_frames(rt, run);
                bool kept = item != nullptr;
                if (kept && rt.step_budget > 1 && !run.items.at_end()) [[likely]] {
                    // enter_item's steps for kept frames, inline: both budget steps are there.
                    rt.step_budget -= 2;
                    cycles::collect_if_due();
                    new (item) Value(run.items.take());
                    ip = instrs + instr.target;
                    break;
                }
                if (!kept)
                    leave_item(rt, run);
                WithSite const& site = code.withs[instr.b];
                auto entered = enter_item(rt, site, run, kept);
                if (entered.is_error())
                    return positioned(code, instrs[site.start], entered.release_error());
                if (entered.value()) {
                    ip = instrs + instr.target;
                    break;
                }
                loops.end();
                reg[instr.dst] = Value();
                break;
            }
            case Op::LoopFinish: {
                LoopRun& run = loops.top();
                Value value = run.appended ? Value::string(std::move(run.text)) : Value();
                LoopEnded ended = TRY(end_loop_at(rt, code, loops, reg, std::move(value), size_t(ip - instrs)));
                if (ended.leave)
                    return std::move(*ended.leave);
                ip = instrs + ended.pc;
                break;
            }
            // Unlikely, or its registers would cost the hot cases theirs.
            case Op::LocalText: [[unlikely]]
                ip = ip->op == Op::ThreadRead ? thread_text_answer(rt, code, ip, reg[instr.dst], places)
                                              : local_text_answer(rt, code, ip, reg[instr.dst]);
                break;
            case Op::HeldText:
                ip = text_literal_answer(rt, code, ip, reg[instr.dst], &reg[ip->a]);
                break;
            case Op::HeldFresh:
                // A round after one whose calls left nothing behind begins as it is.
                if (LoopRun& run = loops.at(instr.a); !run.held_run || run.held_run->held_kept || run.scope_pushed) [[unlikely]]
                    held_step(rt, code, run, instr, reg, places);
                break;
            case Op::HeldSpill:
                held_step(rt, code, loops.at(instr.a), instr, reg, places);
                break;
            case Op::HeldUnspill:
                // A leaf's call laid nothing out.
                if (LoopRun& run = loops.at(instr.a); run.scope_pushed) [[unlikely]]
                    held_step(rt, code, run, instr, reg, places);
                break;
            // Every op has its case: no range test before the jump.
            default:
                __builtin_unreachable();
            }
        }
    } catch (std::bad_alloc const& failure) {
        // An allocation that fails within a statement fails that statement, at its position.
        TanvoError error(dynamic_cast<ResultTooLarge const*>(&failure) ? failure.what() : "out of memory");
        uint16_t statement = ip[-1].statement;
        // Without a statement of this list, the failure is the enclosing statement's.
        if (statement == NO_SPAN)
            throw;
        if (code.statement_spans[statement])
            error = attach_expr_span(std::move(error), *code.statement_spans[statement]);
        return error;
    }
}

Result<Flow> run_code(Runtime& rt, Code const& code, ScopeFrame* params)
{
    Registers r(code.registers, params);
    LoopRuns loops(rt);
    // An error leaving the body of a running loop leaves each association around it too.
    auto failed = [&](TanvoError error) {
        while (loops.active() != 0) {
            if (loops.top().kind != RunKind::With)
                error = association_error(code, code.loops[loops.top().site], std::move(error));
            loops.end();
        }
        return error;
    };
    size_t pc = 0;
    while (true) {
        auto outcome = execute(rt, code, r, loops, pc);
        if (outcome.is_error())
            return failed(outcome.release_error());
        if (loops.active() == 0)
            return outcome;
        auto leave = loop_signalled(rt, code, loops, &r[0], outcome.release_value(), pc);
        if (leave.is_error())
            return failed(leave.release_error());
        if (leave.value())
            return std::move(*leave.value());
    }
}

// run_code for code that enters no loop: nothing is left running when it ends. Inline: every
// method call runs one.
[[gnu::always_inline]] inline Result<Flow> run_flat_code(Runtime& rt, Code const& code, ScopeFrame* params)
{
    Registers r(code.registers, params);
    LoopRuns loops(rt);
    size_t pc = 0;
    return execute(rt, code, r, loops, pc);
}

// The frame slot of a parameter (`self` first) that a body numbered as its call binds it, or
// NO_UNFRAMED_SLOT.
uint8_t unframed_slot_of(Code const& body, Variable const* variable)
{
    if (!variable || variable->scope != VarScope::Local || !variable->local_slot || *variable->local_slot >= body.params)
        return NO_UNFRAMED_SLOT;
    return uint8_t(*variable->local_slot);
}

// Whether run_unframed runs the instruction, where its fast path answers; `declared` holds the
// body's locals declared before it. A field hit's receiver and operand are parameters, at the
// slots the framed run's hits read them from. A local is declared at the slot after the
// parameters and the locals before it (no name given twice, none a parameter's), and read only
// after that, by the name it was given.
bool unframed_op(Code const& body, Instr const& instr, std::vector<Binding const*>& declared)
{
    switch (instr.op) {
    case Op::Const:
    case Op::ParamBinary:
    case Op::Binary:
    case Op::End:
    case Op::Exit:
        return true;
    case Op::LocalBinary:
    case Op::PairBinary:
        // Of reads each a local or a parameter (asked of them in turn), and no jump after them.
        return instr.a != 1;
    case Op::CallInherited:
        // On `self`, which the frame holds first.
        return instr.b == 0;
    case Op::Param:
        return instr.b < body.params && body.params < NO_UNFRAMED_SLOT;
    case Op::Return:
        return instr.signal == SignalMode::Propagate;
    case Op::FieldUpdate: {
        FieldSite const& site = body.fields[instr.a];
        uint8_t receiver = unframed_slot_of(body, site.receiver);
        if (receiver == NO_UNFRAMED_SLOT || site.receiver_param != receiver)
            return false;
        if (site.literal)
            return true;
        uint8_t operand = unframed_slot_of(body, &site.operand->as<Variable>());
        return operand != NO_UNFRAMED_SLOT && site.operand_param == operand;
    }
    case Op::MemberRead: {
        uint8_t receiver = unframed_slot_of(body, call_receiver(*static_cast<TargetCall const*>(instr.form)));
        return receiver != NO_UNFRAMED_SLOT && instr.a == receiver;
    }
    case Op::Store: {
        // A field's store, whose receiver is a parameter.
        auto const& node = *static_cast<Assign const*>(instr.form);
        auto const* field = node.target->unwrapped().get_if<TargetCall>();
        if (instr.b == 1 || instr.holds_place || !field)
            return false;
        uint8_t receiver = unframed_slot_of(body, call_receiver(*field));
        return receiver != NO_UNFRAMED_SLOT && instr.target == uint32_t(receiver) + 1;
    }
    case Op::Declare: {
        auto const& binding = *static_cast<Binding const*>(instr.form);
        if (instr.a == NO_REGISTER || binding.name.empty() || !binding.local_slot
            || *binding.local_slot != body.params + declared.size() || declared.size() == UnframedLocals::MOST)
            return false;
        declared.push_back(&binding);
        return true;
    }
    case Op::Local: {
        auto const& variable = *static_cast<Variable const*>(instr.form);
        if (instr.holds_place || variable.scope != VarScope::Local || !variable.local_slot
            || *variable.local_slot < body.params || *variable.local_slot >= body.params + declared.size())
            return false;
        Binding const& binding = *declared[*variable.local_slot - body.params];
        return variable.key.get(variable.name) == binding.key.get(binding.name);
    }
    default:
        return false;
    }
}

// The registers an unframed op reads: its a and b where they are registers. An op not named here
// counts as reading both, which keeps the reads before it.
std::array<uint16_t, 2> unframed_reads(Instr const& instr)
{
    switch (instr.op) {
    case Op::Const:
    case Op::Param:
    case Op::ParamBinary:
    case Op::LocalBinary:
    case Op::PairBinary:
    case Op::FieldUpdate:
    case Op::MemberRead:
    case Op::Local:
    case Op::CallInherited:  // of no arguments
        return { NO_REGISTER, NO_REGISTER };
    case Op::Store:
    case Op::Declare:
    case Op::End:
    case Op::Return:
    case Op::Exit:
        return { instr.a, NO_REGISTER };
    default:
        return { instr.a, instr.b };
    }
}

// Whether an unframed op reading a local's register leaves it as it is in an unframed run (a field
// Store takes a copy there).
bool keeps_read_register(Op op)
{
    return op == Op::Binary || op == Op::Store || op == Op::Return || op == Op::Exit;
}

// The uses of register `from` that instruction `at` fills, up to the next one that fills it again:
// each the instruction and 0 for its a, 1 for its b. False where one of them does not leave the
// register as it is in an unframed run.
bool unframed_uses(std::vector<Instr> const& instrs, size_t at, uint16_t from, std::vector<std::pair<size_t, int>>& uses)
{
    for (size_t j = at + 1; j < instrs.size(); ++j) {
        auto reads = unframed_reads(instrs[j]);
        for (int k = 0; k < 2; ++k) {
            if (reads[k] != from)
                continue;
            if (!keeps_read_register(instrs[j].op))
                return false;
            uses.emplace_back(j, k);
        }
        bool writes = instrs[j].op != Op::End && instrs[j].op != Op::Return && instrs[j].op != Op::Exit;
        if (writes && instrs[j].dst == from)
            break;
    }
    return true;
}

// Whether `end` closes the statement of the last of `placed`, a field step or a declaration that
// leaves the statement's register void, which then takes it.
bool ends_with_step(std::vector<Instr> const& placed, Instr const& end)
{
    if (placed.empty())
        return false;
    Instr const& step = placed.back();
    return (step.op == Op::Declare || step.op == Op::FieldUpdate || step.op == Op::Store) && step.dst == end.a;
}

// How `instr` leaves the registers in an unframed run, for those `is_void` marks void: a step
// clears its statement's register, a Declare the one it swapped its void local into, an End its
// register; every other register an instruction writes may then hold a value. An operator that
// answers from its fused reads writes only its own register, so passing them leaves no fewer.
void note_void_registers(Instr const& instr, std::array<bool, MOST_REGISTERS>& is_void)
{
    auto mark = [&](uint16_t reg, bool value) {
        if (reg < MOST_REGISTERS)
            is_void[reg] = value;
    };
    switch (instr.op) {
    case Op::End:
        mark(instr.a, true);
        break;
    case Op::FieldUpdate:
    case Op::Store:
        mark(instr.dst, true);
        break;
    case Op::Declare:
        mark(instr.a, true);
        mark(instr.b, false);
        mark(instr.dst, true);
        break;
    case Op::Return:
    case Op::Exit:
        break;
    default:
        mark(instr.dst, false);
        break;
    }
}

// Whether framed code from `from` on reads register `reg` before writing it.
bool framed_reads_before_write(std::vector<Instr> const& instrs, size_t from, uint16_t reg)
{
    for (size_t j = from; j < instrs.size(); ++j) {
        auto reads = unframed_reads(instrs[j]);
        if (reads[0] == reg || reads[1] == reg)
            return true;
        bool writes = instrs[j].op != Op::End && instrs[j].op != Op::Return && instrs[j].op != Op::Exit;
        if (writes && instrs[j].dst == reg)
            return false;
    }
    return false;
}

// A `local` bound to an integer operator's answer, in an unframed run: the operator (a Binary of
// its own, answering integers or truths, none of which the Declare would make a collection
// object) answers straight into the local's register and the Declare is left out, where that
// changes nothing else the run or a frame taken over could see. The operator's own register
// then keeps what it held before (void, or the integer operand it read there), which no later
// instruction reads, and the Declare's register is void already. The local counts as declared
// once the operator has answered.
void fuse_unframed_declares(Code& code)
{
    auto& placed = code.unframed_instrs;
    std::array<bool, MOST_REGISTERS> is_void;
    is_void.fill(true);
    std::vector<bool> dropped(placed.size());
    bool producer_was_void = false;
    auto fuses = [](Op op) { return op == Op::LocalBinary || op == Op::ParamBinary || op == Op::PairBinary; };
    for (size_t k = 0; k < placed.size(); ++k) {
        Instr& instr = placed[k];
        if (instr.op == Op::Declare && k > 0 && placed[k - 1].op == Op::Binary && placed[k - 1].dst == instr.a
            && instr.dst < MOST_REGISTERS && instr.dst != instr.a && is_void[instr.dst]) {
            Instr& producer = placed[k - 1];
            uint16_t const from = producer.dst;
            bool in_group = false;
            for (size_t back = 2; back <= 4 && back <= k; ++back)
                in_group = in_group || fuses(placed[k - back].op);
            bool operand = (producer.given != 1 && producer.a == from)
                || (producer.b != NO_REGISTER && producer.given != 2 && producer.b == from);
            if (!in_group && (producer_was_void || operand)
                && !framed_reads_before_write(code.instrs, code.unframed_pcs[k] + 1, from)) {
                producer.dst = instr.b;
                if (instr.given & TAKES_END)
                    producer.ends_round = ENDS;
                dropped[k] = true;
                is_void[instr.b] = false;
                is_void[instr.dst] = true;
                continue;
            }
        }
        producer_was_void = instr.op == Op::Binary && instr.dst < MOST_REGISTERS && is_void[instr.dst];
        note_void_registers(instr, is_void);
    }
    if (std::ranges::none_of(dropped, [](bool d) { return d; }))
        return;
    std::vector<uint32_t> moved(placed.size());
    std::vector<Instr> kept;
    std::vector<uint32_t> pcs;
    for (size_t k = 0; k < placed.size(); ++k) {
        moved[k] = uint32_t(kept.size());
        if (dropped[k]) {
            moved[k] = uint32_t(kept.size() - 1);
            continue;
        }
        kept.push_back(placed[k]);
        pcs.push_back(code.unframed_pcs[k]);
    }
    for (UnframedLocal& local : code.unframed_locals)
        local.at = moved[local.at];
    placed = std::move(kept);
    code.unframed_pcs = std::move(pcs);
}

// A MemberRead or Binary whose register the Return or Exit right after it answers: ANSWERS.
void mark_answering_steps(Code& code)
{
    auto& placed = code.unframed_instrs;
    for (size_t k = 0; k < placed.size(); ++k) {
        Instr const* next = k + 1 < placed.size() ? &placed[k + 1] : nullptr;
        if ((placed[k].op == Op::MemberRead || placed[k].op == Op::Binary) && next
            && (next->op == Op::Return || next->op == Op::Exit) && next->a != NO_REGISTER && next->a == placed[k].dst)
            placed[k].ends_round = ANSWERS;
    }
}

// The field steps, declarations and statement ends of an unframed run whose statement register no
// instruction before them can have left a value in (the registers start void): DST_VOID.
void mark_void_steps(Code& code)
{
    std::array<bool, MOST_REGISTERS> is_void;
    is_void.fill(true);
    for (Instr& instr : code.unframed_instrs) {
        bool step = instr.op == Op::FieldUpdate || instr.op == Op::Store || instr.op == Op::Declare;
        uint16_t const statement = instr.op == Op::End ? instr.a : step ? instr.dst : NO_REGISTER;
        if (statement < MOST_REGISTERS && is_void[statement])
            instr.given |= DST_VOID;
        note_void_registers(instr, is_void);
    }
}

// Code::unframed_instrs of an unframed body: each local gets a register past the others, its
// reads fill that register, and a read whose every use until its register is written again keeps
// that register is left out of the unframed run (the framed run, which reads the frame, still
// makes it). A parameter's read whose one use is the operator right after it is left out too,
// the operator reading the parameter where the caller holds it (its `given` 1 for its left side,
// 2 for its right, in place of that register the parameter's slot); where that operator declines,
// the frame's run goes on from the read. Code straight through, as unframed bodies have no jumps.
// False where the registers have no room for the locals.
bool place_unframed_locals(Code& code)
{
    auto& instrs = code.instrs;
    auto const count = uint16_t(std::ranges::count_if(instrs, [](Instr const& instr) { return instr.op == Op::Declare; }));
    if (code.registers + count > MOST_REGISTERS)
        return false;
    uint16_t const base = code.registers;
    code.registers = uint16_t(base + count);
    auto local_register = [&](Instr const& read) {
        return uint16_t(base + *static_cast<Variable const*>(read.form)->local_slot - code.params);
    };
    auto fused = [&](size_t i) {
        // The read of a ParamBinary, LocalBinary or PairBinary, which reads the value where it lies itself.
        auto fuses = [](Op op) { return op == Op::ParamBinary || op == Op::LocalBinary || op == Op::PairBinary; };
        return (i > 0 && fuses(instrs[i - 1].op)) || (i > 1 && instrs[i - 2].op == Op::PairBinary);
    };
    std::vector<bool> left_out(instrs.size());
    std::vector<uint8_t> param_operand(instrs.size());
    for (size_t i = 0; i < instrs.size(); ++i) {
        if ((instrs[i].op != Op::Local && instrs[i].op != Op::Param) || fused(i))
            continue;
        uint16_t const from = instrs[i].dst;
        std::vector<std::pair<size_t, int>> uses;
        if (!unframed_uses(instrs, i, from, uses))
            continue;
        if (instrs[i].op == Op::Param) {
            if (uses.size() != 1 || uses[0].first != i + 1 || instrs[i + 1].op != Op::Binary)
                continue;
            param_operand[i + 1] = uint8_t(uses[0].second + 1);
            left_out[i] = true;
            continue;
        }
        uint16_t const to = local_register(instrs[i]);
        instrs[i].dst = to;
        for (auto [j, k] : uses)
            (k == 0 ? instrs[j].a : instrs[j].b) = to;
        left_out[i] = true;
    }
    uint16_t declared = base;
    // Only the first End a run meets can find an abort: nothing an unframed run runs sets one. A
    // later End that a step takes is left out.
    bool abort_asked = false;
    for (size_t i = 0; i < instrs.size(); ++i) {
        if (left_out[i])
            continue;
        Instr instr = instrs[i];
        uint32_t pc = uint32_t(i);
        if (instr.op == Op::End && ends_with_step(code.unframed_instrs, instr)) {
            if (abort_asked)
                continue;
            code.unframed_instrs.back().given |= TAKES_END;
        }
        if (instr.op == Op::End)
            abort_asked = true;
        if (instr.op == Op::Declare) {
            instr.b = declared++;
            code.unframed_locals.push_back(
                { static_cast<Binding const*>(instr.form), instr.b, uint32_t(code.unframed_instrs.size()) });
        } else if (instr.op == Op::Local) {
            instr.a = local_register(instr);
        } else if (instr.op == Op::Store) {
            instr.holds_place = instr.a >= base && instr.a < code.registers;
            instr.form = static_cast<Assign const*>(instr.form)->target->unwrapped().get_if<TargetCall>();
        } else if (param_operand[i] != 0) {
            instr.given = param_operand[i];
            (instr.given == 1 ? instr.a : instr.b) = instrs[i - 1].b;
            pc = uint32_t(i - 1);
        }
        instr.ends_round = 0;
        code.unframed_instrs.push_back(instr);
        code.unframed_pcs.push_back(pc);
    }
    fuse_unframed_declares(code);
    mark_void_steps(code);
    mark_answering_steps(code);
    return true;
}

#define M(kind, name) +1
constexpr unsigned VALUE_KIND_COUNT = 0 TANVO_ENUMERATE_VALUE_KINDS(M);
#undef M
static_assert(VALUE_KIND_COUNT <= 64, "a parameter's kinds are bits of one word");

// Whether a leaf's run is one step that step_leaf answers: its first instruction and the reads
// it fuses, then the exit of its register.
LeafStep leaf_step_of(Code const& code)
{
    auto const& instrs = code.instrs;
    auto exits = [&](size_t at, uint16_t value) {
        return instrs.size() == at + 1 && (instrs[at].op == Op::Exit || instrs[at].op == Op::Return)
            && instrs[at].a == value;
    };
    Instr const& step = instrs[0];
    if (step.op == Op::ParamBinary && step.a != 1 && instrs.size() > 3 && instrs[1].op == Op::Param
        && instrs[2].op == Op::Binary && exits(3, step.dst))
        return LeafStep::Integer;
    if (step.op == Op::PairBinary && step.a != 1 && instrs.size() > 4 && instrs[1].op == Op::Param
        && instrs[2].op == Op::Param && instrs[3].op == Op::Binary && exits(4, step.dst))
        return LeafStep::Integer;
    if (step.op == Op::Param && instrs.size() > 2 && instrs[1].op == Op::Binary && instrs[1].a == step.dst
        && instrs[1].dst == step.dst && instrs[1].b == NO_REGISTER && exits(2, step.dst))
        return LeafStep::Text;
    auto read = [&](size_t at) { return instrs[at].op == Op::Param || instrs[at].op == Op::Const; };
    if (instrs.size() == 4 && read(0) && read(1) && instrs[0].dst != instrs[1].dst && instrs[2].op == Op::Binary
        && instrs[2].a == instrs[0].dst && instrs[2].b == instrs[1].dst && exits(3, instrs[2].dst))
        return LeafStep::Operands;
    return LeafStep::None;
}

// What the code of a method's body tells the calls of its definition.
std::unique_ptr<Code> method_code(std::unique_ptr<Code> made, MethodDef const& method)
{
    if (made) {
        // A method of a receiver numbers `self` first, which a global call's frame does not hold.
        made->site_params = method.receiver ? 0 : made->params;
        made->leaf = made->leaf && !method.receiver && !method.return_type;
        made->leaf_exit = made->leaf_exit && !method.receiver && !method.return_type && made->loop_levels == 0;
        if (!method.receiver && std::ranges::any_of(method.params, [](Param const& param) { return param.type_constraint.has_value(); })) {
            for (Param const& param : method.params) {
                // A parameter without a type takes every kind.
                uint64_t kinds = param.type_constraint ? 0 : ~uint64_t(0);
                for (unsigned kind = 0; param.type_constraint && kind < VALUE_KIND_COUNT; ++kind) {
                    // The value's type name, as the first test of value_type_match_score_for_dispatch.
                    if (kind_type_name(ValueKind(kind)) == *param.type_constraint)
                        kinds |= uint64_t(1) << kind;
                }
                made->param_kinds.push_back(kinds);
            }
        }
        if (made->leaf && made->param_kinds.empty())
            made->leaf_step = leaf_step_of(*made);
        if (made->leaf_step == LeafStep::Integer) {
            Instr const& step = made->instrs[0];
            made->step_op = BinaryOperator(step.b);
            made->step_left = made->instrs[1].b;
            if (step.op == Op::ParamBinary)
                made->step_literal = int64_t(static_cast<Literal const*>(step.form)->value.small_integer());
            else
                made->step_right = made->instrs[2].b;
        }
        Code const& body = *made;
        std::vector<Binding const*> declared;
        made->unframed = method.receiver && !method.return_type && made->loop_levels == 0;
        for (size_t i = 0; made->unframed && i < made->instrs.size(); ++i)
            made->unframed = unframed_op(body, made->instrs[i], declared);
        if (made->unframed)
            made->unframed = place_unframed_locals(*made);
        if (made->unframed) {
            made->unframed_reads_only = std::ranges::none_of(made->instrs,
                [](Instr const& instr) { return instr.op == Op::FieldUpdate || instr.op == Op::Store; });
            made->unframed_field_step = field_step_of(*made);
        }
    }
    return made;
}

Code const* code_of(Block const& block)
{
    if (Code const* code = block.compiled.load())
        return code;
    auto made = compile_statements(block.body);
    return block.compiled.publish(made ? made.release() : declined());
}

// The code of a method's body, `block` where it is one; its frame's slots numbered as a call that
// binds by position fills them are read there.
Code const* method_code_of(MethodDef const& method, Block const* block)
{
    if (!block)
        return expression_code_of(method);
    if (Code const* code = block->compiled.load())
        return code;
    auto made = method_code(compile_statements(block->body, method.numbered_params), method);
    return block->compiled.publish(made ? made.release() : declined());
}

}

Result<Flow> run_block(Runtime& rt, Block const& block)
{
    if (!fast_paths_on(rt) || rt.out.collect_depth != 0 || stack_nearly_exhausted())
        return rt.eval_program_flow(block.body);
    Code const* code = code_of(block);
    if (code == declined())
        return rt.eval_program_flow(block.body);
    if (code->loop_levels == 0)
        return run_flat_code(rt, *code);
    return run_code(rt, *code);
}

// The code of an expression body, where the definition's slot was made for this body.
Code const* expression_code_of(MethodDef const& method)
{
    BodyCode const* slot = method.body_code.get();
    if (!slot || slot->body != method.body.get())
        return declined();
    if (Code const* code = slot->compiled.load())
        return code;
    auto made = method_code(compile_expression(*method.body, method.numbered_params), method);
    return slot->compiled.publish(made ? made.release() : declined());
}

Code const* loop_code_of(Associate const& associate)
{
    auto const& capture = associate.capture->unwrapped().as<Capture>();
    if (Code const* code = capture.compiled.load())
        return code;
    auto made = compile_loop(associate);
    return capture.compiled.publish(made ? made.release() : declined());
}

std::optional<Result<Flow>> run_with(Runtime& rt, Expr const& query)
{
    if (!fast_paths_on(rt) || rt.out.collect_depth != 0 || stack_nearly_exhausted())
        return std::nullopt;
    Block const* block = with_block(*query.as<Query>().query);
    if (!block)
        return std::nullopt;
    Code const* block_code = code_of(*block);
    if (block_code == declined())
        return std::nullopt;
    Code const* code = block_code->with_statement.load();
    if (!code) {
        auto made = compile_with(query);
        code = block_code->with_statement.publish(made ? made.release() : declined());
    }
    if (code == declined())
        return std::nullopt;
    return run_code(rt, *code);
}

std::optional<Result<Flow>> run_loop(Runtime& rt, Associate const& associate)
{
    if (!fast_paths_on(rt) || rt.aborted || !rt.frames.matches.empty() || !associate.capture->unwrapped().is<Capture>() || stack_nearly_exhausted())
        return std::nullopt;
    Code const* code = loop_code_of(associate);
    if (code == declined())
        return std::nullopt;
    return run_code(rt, *code);
}

Result<Flow> run_method_body(Runtime& rt, MethodDef const& method, ScopeFrame* params, size_t param_count)
{
    if (!method.body)
        return Flow::normal();
    // Every call asks: the wrappers' walk and the expression body's kept code are inline.
    Expr const* body = method.body.get();
    while (Spanned const* spanned = body->get_if<Spanned>()) {
        if (!spanned->expr)
            break;
        body = spanned->expr.get();
    }
    Block const* block = body->get_if<Block>();
    bool compiled = fast_paths_on(rt) && rt.out.collect_depth == 0 && !stack_nearly_exhausted();
    Code const* code = declined();
    if (compiled) {
        BodyCode const* slot = method.body_code.get();
        Code const* kept = block ? block->compiled.load() : slot && slot->body == method.body.get() ? slot->compiled.load() : nullptr;
        code = kept ? kept : method_code_of(method, block);
    }
    if (code == declined()) [[unlikely]]
        return block ? rt.eval_program_flow(block->body) : rt.eval_expr(*method.body);
    if (param_count != code->params)
        params = nullptr;
    if (code->loop_levels == 0)
        return run_flat_code(rt, *code, params);
    return run_code(rt, *code, params);
}

Code const* compiled_capture_code(CompiledSlot const& slot, std::span<Expr const> body)
{
    auto made = compile_capture(body);
    Code const* code = slot.publish(made ? made.release() : declined());
    return code == declined() ? nullptr : code;
}

Result<Flow> run_capture_code(Runtime& rt, Code const& code)
{
    if (code.loop_levels == 0)
        return run_flat_code(rt, code);
    return run_code(rt, code);
}

namespace {

// The values a capture leaf's locals hold, made as they are bound and let go as its frame would
// let them go, the last bound first.
template<size_t Count> struct LeafLocals {
    union {
        Value at[Count];
    };
    size_t count = 0;
    LeafLocals() {}
    ~LeafLocals()
    {
        while (count != 0)
            at[--count].~Value();
    }
    LeafLocals(LeafLocals const&) = delete;
    LeafLocals& operator=(LeafLocals const&) = delete;
    Value& bind(Value& from) { return *new (&at[count++]) Value(std::move(from)); }
};

// What a body that declares nothing keeps for its locals.
struct NoLeafLocals {
    static constexpr std::nullptr_t at = nullptr;
    Value& bind(Value&) { __builtin_unreachable(); }
};

// The leaf the site of a capture leaf's global call holds for this code; null where the call
// must take its own path, the code marked where the site holds any other method.
[[gnu::always_inline]] inline Code const* capture_call_leaf(Runtime const& rt, Code const& code, Instr const& instr)
{
    if (code.leaf_call_declined.load(std::memory_order_relaxed))
        return nullptr;
    Call const& call = *static_cast<Call const*>(instr.form);
    ResolvedCallSite const* held = site_probe(const_cast<Runtime&>(rt), call);
    if (!fast_paths_on(rt) || !held || held->generation != rt.registry.method_generation || held->caller != code.stamp
        || !held->code)
        return nullptr;
    auto const* body = static_cast<Code const*>(held->code);
    // The declined mark is no leaf.
    if (!body->leaf || held->typed) {
        code.leaf_call_declined.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    if (stack_nearly_exhausted()) [[unlikely]]
        return nullptr;
    return body;
}

// That leaf's answer on the arguments, as its call runs it.
[[gnu::always_inline]] inline bool capture_call_answer(Runtime const& rt, Code const& body, std::span<Value> arguments, Value& out)
{
    if (body.leaf_step == LeafStep::Operands ? operands_step(rt, body, arguments, out)
                                             : body.leaf_step != LeafStep::None && step_leaf(rt, body, arguments, out))
        return true;
    return run_leaf(rt, body, arguments, out);
}

// A capture leaf's global call where the entry of its site holds a leaf for this code, run on its
// argument registers as call_global_leaf runs it: its value into the instruction's register.
// False, nothing changed, where the call must take its own path.
[[gnu::noinline]] bool capture_leaf_call(Runtime const& rt, Code const& code, Instr const& instr, Value* reg)
{
    Code const* body = capture_call_leaf(rt, code, instr);
    if (!body)
        return false;
    return capture_call_answer(rt, *body, std::span<Value>(&reg[instr.a], instr.b), reg[instr.dst]);
}

// A capture step's global call run as its instruction runs it, on copies of the values in the
// places of its argument registers.
[[gnu::noinline]] bool capture_call_on_copies(Runtime const& rt, Code const& body, Value const* const* given, size_t count,
    Value& out)
{
    Value arguments[STEP_VALUES];
    for (size_t i = 0; i < count; ++i)
        arguments[i] = *given[i];
    Value answer;
    if (!capture_call_answer(rt, body, std::span<Value>(arguments, count), answer))
        return false;
    out.swap(answer);
    return true;
}

// What a Code::capture_step body answers as a machine word, its values read by `value_at`: a
// truth or an integer into `word`. None where the step's fast path does not answer; `callee` is
// then the leaf a call step's site holds where it holds one, its arguments in `given`. A callee
// given is taken as it is (capture_step_answer). A call's leaf of one integer step (step_leaf's)
// reads its parameters where the values lie: its arguments would be copies of them, let go once
// it answered.
template<typename ValueAt>
[[gnu::always_inline]] inline StepAnswer step_word(Runtime const& rt, Code const& code, ValueAt value_at, int64_t& word,
    Code const*& callee, Value const** given)
{
    // The leading bindings' values are bound, and checked, whether the step reads them or not.
    for (uint8_t at : code.step_unread_binds) {
        Value const* value = value_at(at);
        if (!value || value->is(ValueKind::Array))
            return StepAnswer::None;
    }
    uint8_t const* at = code.step_values.data();
    Instr const& step = code.instrs[code.step_at];
    int64_t left, right;
    BinaryOperator op;
    if (code.capture_step == CaptureStep::Pair) {
        if (!narrow_integer_at(value_at(at[0]), left) || !narrow_integer_at(value_at(at[1]), right)
            || rt.registry.has_operator_members)
            return StepAnswer::None;
        op = BinaryOperator(step.b);
    } else {
        Code const* body = callee ? callee : capture_call_leaf(rt, code, step);
        if (!body)
            return StepAnswer::None;
        size_t const count = step.b;
        for (size_t i = 0; i < count; ++i) {
            given[i] = value_at(at[i]);
            if (!given[i])
                return StepAnswer::None;
        }
        callee = body;
        if (body->leaf_step != LeafStep::Integer || step_declined(rt, *body, count))
            return StepAnswer::None;
        right = body->step_literal;
        if (!narrow_integer(*given[body->step_left], left)
            || (body->step_right != NO_REGISTER && !narrow_integer(*given[body->step_right], right)))
            return StepAnswer::None;
        op = body->step_op;
    }
    if (is_ordering_or_equality(op)) {
        word = integer_comparison(op, left, right);
        return StepAnswer::Truth;
    }
    if (!narrow_arithmetic(op, left, right, word))
        return StepAnswer::None;
    return StepAnswer::Number;
}

// A step's operator on numbers other than two narrow integers: its answer on them as the
// general run gives it where no operator member may apply; false, nothing changed, for any other
// values or where the operator fails, which that run reports.
[[gnu::noinline]] bool numbers_answer(Runtime const& rt, BinaryOperator op, Value const* left, Value const* right, Value& out)
{
    auto number = [](Value const* value) {
        return value
            && (value->is(ValueKind::SmallInteger) || value->is(ValueKind::Integer) || value->is(ValueKind::Decimal));
    };
    if (!number(left) || !number(right) || rt.registry.has_operator_members)
        return false;
    auto answer = binary_op(op, *left, *right);
    if (answer.is_error())
        return false;
    out = std::move(answer.value());
    return true;
}

// The same of a call step's leaf of one integer step, its parameters the values given: the
// method's run on them ends in that operator.
bool leaf_numbers_answer(Runtime const& rt, Code const& body, Value const* const* given, size_t count, Value& out)
{
    if (body.leaf_step != LeafStep::Integer || count != body.site_params)
        return false;
    Value const literal = Value::small_integer(body.step_literal);
    Value const* right = body.step_right == NO_REGISTER ? &literal : given[body.step_right];
    return numbers_answer(rt, body.step_op, given[body.step_left], right, out);
}

// run_capture_leaf of a Code::capture_step body: the step's answer on the values where they lie,
// as the body's run gives it; nothing, nothing changed, where that run must decide.
[[gnu::noinline]] std::optional<FlowKind> capture_step_run(Runtime const& rt, Code const& code,
    std::span<Value const* const> values, Value& out)
{
    auto value_at = [&](uint8_t at) -> Value const* { return at < values.size() ? values[at] : nullptr; };
    FlowKind const kind = code.step_returns ? FlowKind::Return : FlowKind::Normal;
    int64_t word;
    Code const* callee = nullptr;
    Value const* given[STEP_VALUES];
    switch (step_word(rt, code, value_at, word, callee, given)) {
    case StepAnswer::Truth:
        put_made(out, [&] { return Value::boolean(word != 0); });
        return kind;
    case StepAnswer::Number:
        put_made(out, [&] { return Value::small_integer(word); });
        return kind;
    case StepAnswer::None:
        break;
    }
    uint8_t const* at = code.step_values.data();
    if (code.capture_step == CaptureStep::Pair) {
        // Values bound that the step does not read are the general run's to bind.
        if (!code.step_unread_binds.empty()
            || !numbers_answer(rt, BinaryOperator(code.instrs[code.step_at].b), value_at(at[0]), value_at(at[1]), out))
            return std::nullopt;
        return kind;
    }
    if (!callee)
        return std::nullopt;
    size_t const count = code.instrs[code.step_at].b;
    if (!leaf_numbers_answer(rt, *callee, given, count, out) && !capture_call_on_copies(rt, *callee, given, count, out))
        return std::nullopt;
    return kind;
}

// Positional values lying in a row of registers, as an invocation's arguments lie: read where
// they are, with no pointer to each made first.
struct ValuesInRow {
    Value const* first;
    size_t count;
    size_t size() const { return count; }
    Value const* operator[](size_t i) const { return first + i; }
};

// The same for a run of Code::leaf_aliases: a run of its own, so that the invocation's run of a
// body that declares nothing keeps its own inline copy.
struct AliasedValuesInRow : ValuesInRow {};

// The positional values by pointer, for such a run.
struct AliasedValues : std::span<Value const* const> {};

// The value of a thread variable a capture leaf's pair reads, as its ThreadRead asks for it; null
// where none has the name. Out of line: the leaf's other reads keep its registers.
[[gnu::noinline]] Value const* leaf_thread_value(Runtime const& rt, Instr const& read)
{
    auto const* entry = thread_entry(rt, *static_cast<Variable const*>(read.form));
    return entry ? &entry->second : nullptr;
}

// run_capture_leaf, of a body that declares locals or not: the one that does not keeps no room
// for them. `Leading`: a body of leading bindings (Code::leaf_binds), which the run starts past.
// `Values`: the positional values by pointer, or ValuesInRow (an invocation's arguments).
template<bool Declares, bool Leading = false, typename Values = std::span<Value const* const>>
std::optional<FlowKind> capture_leaf_run(Runtime const& rt, Code const& code, Values values, ScopeFrame* outer,
    Value& out)
{
    // The locals the body declared, as its own frame would hold them: folded names, in order.
    constexpr size_t DECLARED = Declares ? LEAF_LOCALS : 1;
    // Where the compiler told each read's local (Code::leaf_slots), no name is compared.
    uint8_t const* slotted = Leading || (Declares && !code.leaf_slots.empty()) ? code.leaf_slots.data() : nullptr;
    // Made only as far as the run declares: most runs bind one or two.
    union Names {
        std::string_view at[DECLARED];
        Names() {}
    };
    std::conditional_t<Declares, Names, NoLeafLocals> names;
    std::string_view* const declared_names = names.at;
    std::conditional_t<Declares, LeafLocals<DECLARED>, NoLeafLocals> owned;
    Value* const declared = owned.at;
    // Where each local lies where the compiler told them: in `declared`, or a positional value
    // bound as it is, which nothing in the run can change.
    Value const* declared_at[DECLARED];
    size_t declared_count = 0;
    // A run of Code::leaf_aliases keeps the locals it binds in registers past the body's own.
    constexpr bool aliased = std::is_same_v<Values, AliasedValuesInRow> || std::is_same_v<Values, AliasedValues>;
    [[maybe_unused]] Value* bound = nullptr;
    // Where the run's reads find their values: a local its own frame would hold is the search's
    // answer there; else, that frame holding no other name, the search asks the frame under it
    // first, as innermost_numbered_slot does where the own frame holds none.
    auto positional = [&](Instr const& read) __attribute__((always_inline)) -> Value const* {
        if (read.op == Op::Positional) {
            if constexpr (aliased) {
                if (read.b >= LEAF_ALIAS_REGISTER)
                    return &bound[read.b - LEAF_ALIAS_REGISTER];
            }
            return read.b < values.size() ? values[read.b] : nullptr;
        }
        auto const& variable = *static_cast<Variable const*>(read.form);
        if (variable.scope == VarScope::Thread) [[unlikely]]
            return leaf_thread_value(rt, read);
        if (Declares && slotted) {
            uint8_t at = slotted[&read - code.instrs.data()];
            if (at != LEAF_OUTER)
                return declared_at[at - 1];
        } else if (Declares && declared_count != 0) {
            std::string_view folded = variable.key.get(variable.name);
            for (size_t i = 0; i < declared_count; ++i) {
                if (names::same_bytes(declared_names[i], folded))
                    return &declared[i];
            }
        }
        NamedSlot* slot = outer ? numbered_slot_in(*outer, variable) : nullptr;
        return slot ? &slot->value : nullptr;
    };
    Registers r(code.registers);
    Value* const reg = &r[0];
    if constexpr (aliased)
        bound = reg;
    Instr const* const instrs = code.instrs.data();
    Instr const* ip = instrs;
    if constexpr (Leading) {
        // The leading bindings, as their LEAF_BINDS steps bind them.
        for (uint8_t at : code.leaf_binds) {
            Value const* value = at < values.size() ? values[at] : nullptr;
            if (!value || value->is(ValueKind::Array))
                return std::nullopt;
            declared_at[declared_count++] = value;
        }
        ip = instrs + code.leaf_start;
    }
    while (true) {
        Instr const& instr = *ip++;
        switch (instr.op) {
        case Op::Positional:
        case Op::Local:
            if (Value const* value = positional(instr)) {
                if (Declares && slotted && slotted[&instr - instrs] == LEAF_BINDS) {
                    // The Declare after it binds the value where it lies; an array is the general step's.
                    Instr const& binding = *ip++;
                    if (value->is(ValueKind::Array))
                        return std::nullopt;
                    declared_at[declared_count++] = value;
                    put(reg[binding.dst], Value());
                    break;
                }
                put(reg[instr.dst], *value);
                break;
            }
            return std::nullopt;
        case Op::ThreadRead:
            // A thread variable is asked for before any frame; where none has the name, the general run decides.
            if (auto const* entry = thread_entry(rt, *static_cast<Variable const*>(instr.form))) {
                put(reg[instr.dst], entry->second);
                break;
            }
            return std::nullopt;
        case Op::Declare: {
            // A new name at the frame's next slot, as the compiled Declare appends it; an array
            // (a collection object once bound), a name given again or any other slot is the
            // general step's.
            if constexpr (aliased) {
                // Into the register its reads were made to read (Code::leaf_aliases).
                if (reg[instr.a].is(ValueKind::Array))
                    return std::nullopt;
                put(reg[instr.b], std::move(reg[instr.a]));
                put(reg[instr.dst], Value());
                break;
            }
            if (Declares && slotted) {
                // Its name and place were checked when the code was made.
                if (reg[instr.a].is(ValueKind::Array))
                    return std::nullopt;
                declared_at[declared_count++] = &owned.bind(reg[instr.a]);
                put(reg[instr.dst], Value());
                break;
            }
            auto const& binding = *static_cast<Binding const*>(instr.form);
            if (!Declares || binding.name.empty() || !binding.local_slot || *binding.local_slot != declared_count
                || declared_count == DECLARED || reg[instr.a].is(ValueKind::Array))
                return std::nullopt;
            std::string_view folded = binding.key.get(binding.name);
            for (size_t i = 0; i < declared_count; ++i) {
                if (names::same_bytes(declared_names[i], folded))
                    return std::nullopt;
            }
            declared_names[declared_count++] = folded;
            owned.bind(reg[instr.a]);
            put(reg[instr.dst], Value());
            break;
        }
        case Op::Const:
            put(reg[instr.dst], static_cast<Literal const*>(instr.form)->value);
            break;
        case Op::PositionalBinary:
        case Op::LocalBinary:
            if (int64_t left; narrow_integer_at(positional(*ip), left))
                ip = quick_binary(rt, instr, ip, instrs, reg, left);
            break;
        case Op::PairBinary:
            if (int64_t left, right; narrow_integer_at(positional(ip[0]), left) && narrow_integer_at(positional(ip[1]), right))
                ip = quick_answer(rt, instr, ip, instrs, reg, left, right, 2);
            break;
        case Op::Binary: {
            auto const op = static_cast<Binary const*>(instr.form)->op;
            Value& left = reg[instr.a];
            Value const& right = instr.b == NO_REGISTER ? instr.node->as<Literal>().value : reg[instr.b];
            if (integer_binary(rt, op, left, right, reg[instr.dst]))
                break;
            auto answer = quick_text_binary(rt, op, left, right);
            if (!answer)
                return std::nullopt;
            reg[instr.dst] = std::move(*answer);
            break;
        }
        case Op::Truth:
            put(reg[instr.dst], Value::boolean(reg[instr.a].is_truthy()));
            break;
        case Op::Jump:
        case Op::JumpIfFalse:
        case Op::JumpIfTrue:
            if (instr.op == Op::Jump || reg[instr.a].is_truthy() == (instr.op == Op::JumpIfTrue))
                ip = instrs + instr.target;
            break;
        case Op::Boundary:
            // Nothing the fast paths run asks a restart, aborts or leaves a return pending.
            if (instr.b != NO_REGISTER)
                clear(reg[instr.b]);
            break;
        case Op::Return:
            if (instr.a == NO_REGISTER)
                out = Value();
            else
                out.swap(reg[instr.a]);
            return FlowKind::Return;
        case Op::Exit:
            out.swap(reg[instr.a]);
            return FlowKind::Normal;
        default:
            // A global call, in a body that declares nothing (the compiler sees to that): kept
            // out of the switch's own cases, which every run dispatches through.
            if constexpr (!Declares) {
                if (instr.op == Op::CallGlobal && capture_leaf_call(rt, code, instr, reg))
                    break;
            }
            return std::nullopt;
        }
    }
}

// Leading bindings' values checked as their bindings check them.
[[gnu::always_inline]] inline bool leading_values_bind(Code const& code, Value const* values, size_t count)
{
    for (uint8_t at : code.leaf_binds) {
        if (at >= count || values[at].is(ValueKind::Array))
            return false;
    }
    return true;
}

// A body that declares and has no aliases, on the values where they lie: a step's body runs as a
// comparator's does (one run of it for both), any other one reads them in their row, with no
// pointer to each made.
[[gnu::noinline]] std::optional<FlowKind> declaring_leaf_in_row(Runtime const& rt, Code const& code, Value const* values,
    size_t count, ScopeFrame* outer, Value& out)
{
    if (code.capture_step != CaptureStep::None) {
        Value const* given[FRAMELESS_VALUES];
        for (size_t i = 0; i < count; ++i)
            given[i] = &values[i];
        return run_capture_leaf(rt, code, { given, count }, outer, out);
    }
    if (rt.restart_request || rt.aborted || rt.pending_return || rt.pending_yield) [[unlikely]]
        return std::nullopt;
    if (code.leaf_start != 0)
        return capture_leaf_run<true, true, ValuesInRow>(rt, code, ValuesInRow { values, count }, outer, out);
    return capture_leaf_run<true, false, ValuesInRow>(rt, code, ValuesInRow { values, count }, outer, out);
}

[[gnu::always_inline]] inline std::optional<FlowKind> capture_leaf_in_row(Runtime const& rt, Code const& code, Value const* values,
    size_t count, ScopeFrame* outer, Value& out)
{
    if (code.leaf_declares) {
        Code const* aliases = code.leaf_aliases.get();
        if (!aliases || code.capture_step != CaptureStep::None)
            return declaring_leaf_in_row(rt, code, values, count, outer, out);
        if (!leading_values_bind(code, values, count))
            return std::nullopt;
        // Aliases that bind locals into registers of their own take the run that reads those.
        if (code.leaf_run == &code) {
            if (rt.restart_request || rt.aborted || rt.pending_return || rt.pending_yield) [[unlikely]]
                return std::nullopt;
            return capture_leaf_run<false, false, AliasedValuesInRow>(rt, *aliases, AliasedValuesInRow { { values, count } }, outer, out);
        }
    }
    if (rt.restart_request || rt.aborted || rt.pending_return || rt.pending_yield) [[unlikely]]
        return std::nullopt;
    return capture_leaf_run<false, false, ValuesInRow>(rt, *code.leaf_run, ValuesInRow { values, count }, outer, out);
}

}

std::optional<FlowKind> run_capture_leaf(Runtime const& rt, Code const& code, std::span<Value const* const> values, ScopeFrame* outer,
    Value& out)
{
    if (rt.restart_request || rt.aborted || rt.pending_return || rt.pending_yield) [[unlikely]]
        return std::nullopt;
    if (code.capture_step != CaptureStep::None) {
        if (auto kind = capture_step_run(rt, code, values, out))
            return kind;
    }
    if (!code.leaf_declares)
        return capture_leaf_run<false>(rt, code, values, outer, out);
    if (Code const* aliases = code.leaf_aliases.get()) {
        for (uint8_t at : code.leaf_binds) {
            if (at >= values.size() || values[at]->is(ValueKind::Array))
                return std::nullopt;
        }
        return capture_leaf_run<false, false, AliasedValues>(rt, *aliases, AliasedValues { values }, outer, out);
    }
    if (code.leaf_start != 0)
        return capture_leaf_run<true, true>(rt, code, values, outer, out);
    return capture_leaf_run<true>(rt, code, values, outer, out);
}

StepAnswer capture_step_answer(Runtime const& rt, Code const& code, Value const& first, Value const& second, int64_t& word,
    Code const*& callee)
{
    if (code.capture_step == CaptureStep::None || rt.restart_request || rt.aborted || rt.pending_return || rt.pending_yield)
        return StepAnswer::None;
    Value const* const pair[] = { &first, &second };
    auto value_at = [&](uint8_t at) -> Value const* { return at < 2 ? pair[at] : nullptr; };
    Value const* given[STEP_VALUES];
    return step_word(rt, code, value_at, word, callee, given);
}

bool compares_only_now(Runtime& rt, Code const& code)
{
    if (code.compares_only)
        return true;
    if (!code.compares_by_calls)
        return false;
    for (Instr const& instr : code.instrs) {
        if (instr.op != Op::CallGlobal)
            continue;
        auto const& call = *static_cast<Call const*>(instr.form);
        ResolvedCallSite& entry = site_entry(rt, call);
        // The method the general call picks; its code as the site's next call asks for it.
        if (!site_holds(rt, entry, call))
            return false;
        if (!entry.code)
            first_site_code(rt, entry, call);
        if (entry.code == declined())
            return false;
        MethodDef const& method = *entry.method;
        if (method.receiver || method.return_type || method.params.size() != instr.b
            || !std::ranges::all_of(method.params, [](Param const& param) {
                   return param_is_plain(param) && !param.type_constraint && !param.default_value;
               })
            || !compares_params_only(*static_cast<Code const*>(entry.code), method.params))
            return false;
    }
    return true;
}

bool block_compiles(Block const& block) { return code_of(block) != declined(); }

bool method_body_compiles(MethodDef const& method)
{
    if (!method.body)
        return false;
    return method_code_of(method, method.body->unwrapped().get_if<Block>()) != declined();
}

}

}
