// What a call of a script method pushes and checks, shared by the general call and the prepared
// bodies' own.
#pragma once

#include "ast.h"
#include "runtime/evaluator.h"
#include "runtime/names.h"
#include "runtime/methods/signatures.h"
#include "runtime/state.h"
#include "runtime/methods/user_methods.h"

#include <bit>
#include <optional>
#include <utility>

namespace tanvo {

// Pops what a method call pushed, on every way out. A method body is a statement list of its
// own: it never collects the output of the page or include that called it, so its statements
// run as they would anywhere else, and what they print stays in the output buffer in order.
class MethodFrame {
public:
    MethodFrame(Runtime& rt, ScopeRef scope) : m_rt(rt), m_collect_depth(rt.out.collect_depth)
    {
        rt.scopes.push_back(std::move(scope));
        rt.out.collect_depth = 0;
    }
    // Every call makes one: out of line, the pops cost a call and the saving of registers more.
    [[gnu::always_inline]] ~MethodFrame()
    {
        m_rt.out.collect_depth = m_collect_depth;
        if (m_block)
            pop_block();
        if (m_member) {
            m_rt.frames.members.pop_back();
        }
        m_rt.scopes.pop_back();
    }
    MethodFrame(MethodFrame const&) = delete;
    MethodFrame& operator=(MethodFrame const&) = delete;

    [[gnu::always_inline]] void push_member(ast::MethodDef const& method)
    {
        m_rt.frames.members.push_back({ std::string_view(*method.receiver), std::string_view(method.name) });
        m_member = true;
    }
    void push_block(std::optional<Value> block)
    {
        uint32_t depth = ++m_rt.frames.call_depth;
        if (block)
            m_rt.frames.given_blocks.push_back({ std::move(*block), depth });
        m_block = true;
    }
    [[gnu::always_inline]] void push_no_block()
    {
        ++m_rt.frames.call_depth;
        m_block = true;
    }
    [[gnu::always_inline]] void pop_block()
    {
        auto& frames = m_rt.frames;
        if (!frames.given_blocks.empty() && frames.given_blocks.back().depth == frames.call_depth) [[unlikely]]
            frames.given_blocks.pop_back();
        --frames.call_depth;
        m_block = false;
    }

private:
    Runtime& m_rt;
    uint64_t m_collect_depth;
    bool m_member = false;
    bool m_block = false;
};

// ==== Frames of a binding made whole by position ====

// bound_value's rule into a slot that holds void, as the pool gives them, by a swap.
[[gnu::always_inline]] inline void bind_void_slot(Value& slot, Value& value)
{
    if (value.is(ValueKind::Array)) [[unlikely]]
        slot = ScopeFrame::bound_value(std::move(value));
    else
        slot.swap(value);
}

[[gnu::always_inline]] inline Value& argument_value(EvaluatedArg& arg) { return arg.value; }
[[gnu::always_inline]] inline Value& argument_value(Value& value) { return value; }

// The frame of a whole binding's call, `self` and the arguments swapped into its slots: the one
// its last call kept where the binding's place holds it, else one of the pool (a recursive call's,
// or one of a place another binding took). `kept` is the binding's place, for keep_bound_frame.
template<typename Arg>
[[gnu::always_inline]] inline ScopeRef take_bound_frame(Runtime& rt, PositionalBinding const& binding,
    MethodTables::KeptFrame*& kept, Value& receiver, std::span<Arg> args)
{
    ScopeRef scope;
    kept = &rt.methods.kept_frames[binding.shape % rt.methods.kept_frames.size()];
    if (kept->shape == binding.shape)
        scope = std::move(kept->frame);
    if (!scope && args.empty() && kept->shape == binding.shape)
        // A frame of one slot comes back from the pool with its name, usually `self` already.
        return ScopeFrame::new_scope_with_normalized_local_from("self", receiver);
    // Only the names in use are compared: clearing the rest cost more than the frame's look-up.
    if (!scope) [[unlikely]]
        scope = ScopeFrame::new_indexed_scope(
            std::span<std::string_view const>(binding.names.data(), args.size() + 1), binding.name_bits, binding.shape);
    bind_void_slot(scope->slot_at(0)->value, receiver);
    for (size_t i = 0; i < args.size(); ++i)
        bind_void_slot(scope->slot_at(i + 1)->value, argument_value(args[i]));
    return scope;
}

// Takes the frame back from the scope stack before a MethodFrame made after it pops it.
struct FrameTakeBack {
    Runtime& rt;
    ScopeRef& scope;
    bool taken;
    [[gnu::always_inline]] ~FrameTakeBack()
    {
        if (taken)
            scope = std::move(rt.scopes.back());
    }
};

// A body's run with `inherited_called` cleared, restored as it ends; `returned` then says whether
// the body made an inherited call that returned.
struct InheritedCallMark {
    Runtime& rt;
    bool& returned;
    bool saved;
    [[gnu::always_inline]] InheritedCallMark(Runtime& rt, bool& returned)
        : rt(rt), returned(returned), saved(std::exchange(rt.methods.inherited_called, false))
    {
    }
    [[gnu::always_inline]] ~InheritedCallMark() { returned = std::exchange(rt.methods.inherited_called, saved); }
};

// Whether a call of `method` that ended in a flow of `kind` returned explicitly, which an
// inherited call tells its caller (`inherited_returned`: the body's own inherited call did).
[[gnu::always_inline]] inline bool inherited_called_here(ast::MethodDef const& method, FlowKind kind,
    bool inherited_returned)
{
    return kind == FlowKind::Return
        || (inherited_returned && method.body && method.body->unwrapped().is<ast::InheritedCall>());
}

// The frame back in its binding's place, for the next call; a recursive call's frame, put back
// first, stays.
[[gnu::always_inline]] inline void keep_bound_frame(MethodTables::KeptFrame& kept, ScopeRef& scope,
    PositionalBinding const& binding)
{
    if (scope->empty_bound_for_reuse(binding.count + 1, binding.shape, binding.name_bits)
        && (kept.shape != binding.shape || !kept.frame)) [[likely]] {
        kept.shape = binding.shape;
        kept.frame.swap(scope);
    }
    scope = ScopeRef();
}

// Lets a call run a definition that only the method table holds. The table only grows, and a
// handle it replaces while such calls run is retired until the outermost of them ends.
class BorrowedMethod {
public:
    explicit BorrowedMethod(Runtime& rt) : m_rt(rt) { ++rt.methods.borrowed_depth; }
    // The clearing is out of line: inlined, its loop made every call save six registers.
    [[gnu::always_inline]] ~BorrowedMethod()
    {
        if (--m_rt.methods.borrowed_depth == 0 && !m_rt.methods.retired.empty()) [[unlikely]]
            release_retired(m_rt);
    }
    BorrowedMethod(BorrowedMethod const&) = delete;
    BorrowedMethod& operator=(BorrowedMethod const&) = delete;

private:
    [[gnu::noinline, gnu::cold]] static void release_retired(Runtime& rt) { rt.methods.retired.clear(); }

    Runtime& m_rt;
};

[[gnu::noinline]] inline ResolvedCallSite& site_entry_missed(Runtime& rt, ResolvedCallSite* ways, size_t set)
{
    if (!ways[0].site)
        return ways[0];
    if (!ways[1].site)
        return ways[1];
    uint64_t bit = uint64_t(1) << set;
    size_t way = (rt.methods.call_site_victims & bit) ? 1 : 0;
    rt.methods.call_site_victims ^= bit;
    return ways[way];
}

// The set of the site table that a call site's node picks, the same for the node's life: compiled
// code keeps it beside the node (site_probe_in).
[[gnu::always_inline]] inline size_t site_set(ast::Call const& call)
{
    constexpr size_t SETS = std::tuple_size_v<decltype(MethodTables::call_sites)> / 2;
    static_assert(SETS <= 64, "a set's victim is one bit of a word");
    // Nodes are allocated at regular strides, so the address is mixed before it picks a set.
    constexpr unsigned SHIFT = 64 - std::countr_zero(SETS);
    auto address = uint64_t(reinterpret_cast<uintptr_t>(&call));
    return size_t((address * 0x9E3779B97F4A7C15ull) >> SHIFT);
}

// The two ways of a call site's set.
[[gnu::always_inline]] inline ResolvedCallSite* site_ways(Runtime& rt, ast::Call const& call, size_t& set)
{
    set = site_set(call);
    return &rt.methods.call_sites[2 * set];
}

// The way of the node's set (site_set's `set`) that holds the node, else null; it calls nothing,
// so a caller on a tail call keeps it.
[[gnu::always_inline]] inline ResolvedCallSite* site_probe_in(Runtime& rt, ast::Call const& call, size_t set)
{
    ResolvedCallSite* ways = &rt.methods.call_sites[2 * set];
    if (ways[0].site == &call) [[likely]]
        return &ways[0];
    return ways[1].site == &call ? &ways[1] : nullptr;
}

// The same, the set found from the node.
[[gnu::always_inline]] inline ResolvedCallSite* site_probe(Runtime& rt, ast::Call const& call)
{
    return site_probe_in(rt, call, site_set(call));
}

// The entry of a call site: the way of its set that holds the node, else the one to make again
// (an empty way first, else the two in turn).
inline ResolvedCallSite& site_entry(Runtime& rt, ast::Call const& call)
{
    if (ResolvedCallSite* held = site_probe(rt, call)) [[likely]]
        return *held;
    size_t set;
    ResolvedCallSite* ways = site_ways(rt, call, set);
    return site_entry_missed(rt, ways, set);
}

inline bool site_holds(Runtime const& rt, ResolvedCallSite const& entry, ast::Call const& call)
{
    return entry.site == &call && entry.generation == rt.registry.method_generation && names::same_bytes(entry.name, call.name);
}

// What a method call answers once its frame is gone: the body's error with the method's
// source, the checked return value, or the value as a normal outcome. It works on `flow` in
// place, which the callers then return without a copy.
[[gnu::always_inline]] inline void settle_call_flow(Runtime& rt, ast::MethodDef const& method, Result<Flow>& flow)
{
    if (flow.is_error()) {
        flow = annotate_method_source_error(flow.release_error(), method);
        return;
    }
    Flow& outcome = flow.value();
    if (method.return_type) {
        if (auto checked = ensure_return_type(rt, method, outcome.value()); checked.is_error()) {
            flow = checked.release_error();
            return;
        }
    }
    if (rt.pending_return || rt.pending_yield) [[unlikely]]
        outcome = flow_after_call(rt, outcome.release_value());
    else
        outcome.end_signal();
}

}
