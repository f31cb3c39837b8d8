// The checks every compiled operator and local read makes, inline for code that has the state
// at hand; the out-of-line forms in fast_eval.h answer the same.
#pragma once

#include "ast.h"
#include "operators.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/variables/assignment.h"
#include "runtime/variables/assignment_detail.h"

#include <memory>
#include <optional>
#include <type_traits>

namespace tanvo {

// The identity tests under a script's `integer` member of their name.
bool integer_identity_test_shadowed(Runtime const&, BinaryOperator op);

[[gnu::always_inline]] inline bool integer_operator_unshadowed_inline(Runtime const& rt, BinaryOperator op)
{
    // A script operator method on any type may reach integers through traits or parents, which
    // only the general operator entry knows how to follow.
    if (rt.registry.has_operator_members)
        return false;
    // Defining any other operator sets the mark above; only the identity tests can hide here.
    if (op != BinaryOperator::Identical && op != BinaryOperator::NotIdentical)
        return true;
    return !integer_identity_test_shadowed(rt, op);
}

// `integer_assignment_operator_unshadowed` where no script defined an operator member.
[[gnu::always_inline]] inline bool integer_assignment_operator_unshadowed_inline(Runtime const& rt, BinaryOperator op)
{
    if (!rt.registry.has_operator_members)
        return is_arithmetic(op);
    return integer_assignment_operator_unshadowed(rt, op);
}

// The frame the search by slots asks first, where there are frames: the innermost one with names.
// A frame without names (a round's, a capture run's with only its positional values) is passed
// over by the search, so the frame under it is the one asked.
[[gnu::always_inline]] inline ScopeFrame& innermost_named_frame(Runtime const& rt)
{
    ScopeFrame* frame = rt.scopes.back().get();
    if (frame->slot_count() == 0 && rt.scopes.size() > 1)
        frame = rt.scopes[rt.scopes.size() - 2].get();
    return *frame;
}

// A local that is no thread variable, spelled as stored in `frame`, innermost_named_frame's
// answer, at its own slot or at the slot of the enclosing body that numbered it (a loop body
// without a frame of its own reads the enclosing body's locals there): the first two places the
// search by slots tries. Null where it must search.
[[gnu::always_inline]] inline NamedSlot* numbered_slot_in(ScopeFrame& frame, ast::Variable const& variable)
{
    if (variable.local_slot) {
        NamedSlot* slot = frame.slot_at(*variable.local_slot);
        if (slot && names::same_bytes(slot->name, variable.name))
            return slot;
    }
    // A frame whose bits rule the name out holds it at no slot: an enclosing body's local read
    // from a round that declared names of its own compares none of them.
    if (variable.outer_slot != ast::Variable::NO_OUTER_SLOT && (variable.under_bit == 0 || frame.may_hold(variable.under_bit))) {
        NamedSlot* slot = frame.slot_at(variable.outer_slot);
        if (slot && names::same_bytes(slot->name, variable.name))
            return slot;
    }
    return nullptr;
}

// A `with` item's slot, first in the frame under the innermost, where the search by name finds
// it first: the innermost frame holds no slot the name's `bit` allows. The item's slot carries
// `declared` (never 0) while it holds the item's name. Null where the search must decide.
[[gnu::always_inline]] inline NamedSlot const* marked_item_slot(Runtime const& rt, uint32_t declared, uint64_t bit)
{
    size_t size = rt.scopes.size();
    if (size < 2)
        return nullptr;
    ScopeFrame const& top = *rt.scopes[size - 1];
    if (top.slot_count() != 0 && top.may_hold(bit))
        return nullptr;
    NamedSlot const* slot = rt.scopes[size - 2]->slot_at(0);
    return slot && slot->declared_by == declared ? slot : nullptr;
}

[[gnu::always_inline]] inline NamedSlot* innermost_numbered_slot(Runtime const& rt, ast::Variable const& variable)
{
    if (variable.scope == ast::VarScope::Thread || rt.scopes.empty())
        return nullptr;
    return numbered_slot_in(innermost_named_frame(rt), variable);
}

// Where innermost_numbered_slot missed, the slot the search finds for a name lowering gave its
// frame bit to; null where the name has none or the search must decide.
NamedSlot* slot_under_innermost(Runtime const& rt, ast::Variable const& variable);
// The same from the frame at `depth`, whose two slots do not hold the name and above which no
// frame holds it: that frame's scan where its bits allow the name, then the frames under it.
NamedSlot* slot_scanned_from(Runtime const& rt, ast::Variable const& variable, size_t depth);

// The slot the search by slots finds where no search by name is needed: the innermost frame's,
// else the one under it; null where the search must decide.
[[gnu::always_inline]] inline NamedSlot* slot_past_innermost(Runtime const& rt, ast::Variable const& variable);

[[gnu::always_inline]] inline NamedSlot* slot_by_number(Runtime const& rt, ast::Variable const& variable)
{
    if (NamedSlot* slot = innermost_numbered_slot(rt, variable))
        return slot;
    return slot_past_innermost(rt, variable);
}

// slot_by_number's answer where innermost_numbered_slot missed.
[[gnu::always_inline]] inline NamedSlot* slot_past_innermost(Runtime const& rt, ast::Variable const& variable)
{
    // A round's locals over the body's: where the frame asked above cannot hold the name, the
    // search goes on in the one under it, past frames whose bits rule the name out (an outer
    // round's without slots, a `with` item's under a round's locals) as the search passes them,
    // whose two slots are tried here first. A frame without slots whose bits allow the name ends
    // the walk and leaves it to the search, which passes it.
    uint64_t bit = variable.under_bit;
    if (bit != 0 && variable.scope != ast::VarScope::Thread && rt.scopes.size() >= 2) {
        size_t at = rt.scopes.size() - 1;
        ScopeFrame const* frame = rt.scopes[at].get();
        if (frame->slot_count() == 0)
            frame = rt.scopes[--at].get();
        if (at >= 1 && !frame->may_hold(bit)) {
            ScopeFrame* under = rt.scopes[--at].get();
            while (!under->may_hold(bit) && at != 0)
                under = rt.scopes[--at].get();
            if (under->may_hold(bit)) {
                if (variable.local_slot) {
                    NamedSlot* slot = under->slot_at(*variable.local_slot);
                    if (slot && names::same_bytes(slot->name, variable.name))
                        return slot;
                }
                NamedSlot* slot = under->slot_at(variable.outer_slot);
                if (slot && names::same_bytes(slot->name, variable.name))
                    return slot;
            }
        }
        // The search goes on from the last frame asked, the frames above it not asked again.
        return slot_scanned_from(rt, variable, at);
    }
    return slot_under_innermost(rt, variable);
}

// find_variable_place, a thread variable that the thread table remembers at the node found inline,
// made in `place` (empty), not made aside and copied in: the copy would read back in words the
// flags just written a byte each, which the processor cannot forward.
[[gnu::always_inline]] inline void variable_place_inline(Runtime& rt, ast::Variable const& variable,
    std::optional<assignment_detail::VariablePlace>& place)
{
    static_assert(std::is_trivially_destructible_v<std::optional<assignment_detail::VariablePlace>>);
    if (variable.scope == ast::VarScope::Thread && fast_paths_on(rt)) {
        if (auto* entry = rt.thread_vars.find_at(&variable, variable.key.get(variable.name))) {
            place.emplace(assignment_detail::VariablePlace { &entry->second, true, false, entry->first });
            return;
        }
    }
    std::construct_at(&place, assignment_detail::find_variable_place(rt, variable));
}

[[gnu::always_inline]] inline Value const* read_variable_in_place_inline(Runtime const& rt, ast::Variable const& variable)
{
    if (NamedSlot const* slot = innermost_numbered_slot(rt, variable))
        return &slot->value;
    return read_variable_in_place(rt, variable);
}

}
