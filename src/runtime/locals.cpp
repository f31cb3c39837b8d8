// Local and thread variables: the stack search, reads, declarations and the store path.
#include "runtime/state.h"

namespace tanvo {

namespace {

// Innermost frame first; a positional argument of a frame wins over its named slots.
Value const* stack_search(std::vector<ScopeRef> const& scopes, NormalizedName const& name)
{
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        if (Value const* value = (*it)->get_normalized(name))
            return value;
    }
    return nullptr;
}

}

Value const* Runtime::find_local(NormalizedName const& name) const { return stack_search(scopes, name); }

std::optional<Value> Runtime::lookup_local_var_value_name(NormalizedName const& name) const
{
    if (Value const* value = stack_search(scopes, name))
        return *value;
    return std::nullopt;
}

// Checks the innermost frame only, so an empty result does not mean the name is undefined further
// out.
std::optional<Value> Runtime::lookup_current_local_slot_value(size_t slot, std::string_view name) const
{
    if (scopes.empty())
        return std::nullopt;
    if (NamedSlot const* found = scopes.back()->get_named_slot(slot, name))
        return found->value;
    return std::nullopt;
}

// A thread variable wins over a local here, the reverse of lookup_bare_identifier: with x set to 1
// in the thread and 2 in a frame, this gives 1 and the other gives 2.
std::optional<Value> Runtime::lookup_thread_var_value_name(NormalizedName const& name) const
{
    if (auto it = thread_vars.find(name.text()); it != thread_vars.end())
        return it->second;
    return lookup_local_var_value_name(name);
}

std::optional<Value> Runtime::lookup_bare_identifier(std::string_view name) const
{
    NormalizedName normalized(name);
    if (Value const* value = stack_search(scopes, normalized))
        return *value;
    if (auto it = thread_vars.find(normalized.text()); it != thread_vars.end())
        return it->second;
    return std::nullopt;
}

// A variable that holds null still counts as defined, because the test is on the slot found and
// not on its value.
bool Runtime::local_defined(std::string_view name) const
{
    return stack_search(scopes, NormalizedName(name)) != nullptr;
}

Flow Runtime::lookup_var() const
{
    static NormalizedName const self("self");
    // Without a `self` in the frames the result is null, not an error.
    if (Value const* value = stack_search(scopes, self))
        return Flow::normal(*value);
    return Flow::normal(Value::null());
}

void Runtime::set_local(std::string_view name, Value value)
{
    if (scopes.empty())
        return;
    // The normalised view may point into `storage`, which therefore has to live until the insert
    // is done.
    std::string storage;
    std::string_view normalized = names::normalize_cow(name, storage);
    scopes.back()->insert(normalized, ScopeFrame::bound_value(std::move(value)));
}

// The block's frame must already be off `scopes`, or the back frame would be the block itself. The
// caller has to move its reference in, since one it keeps makes `unique` false and forces copies.
void Runtime::merge_block_scope_into_parent(ScopeRef block)
{
    if (scopes.empty())
        return;
    ScopeFrame& parent = *scopes.back();
    // A capture made inside the block may still hold its frame; only then are values copied.
    if (block.unique()) {
        for (NamedSlot& slot : block->slots_mut())
            parent.insert(slot.name, std::move(slot.value));
        return;
    }
    for (NamedSlot const& slot : block->slots())
        parent.insert(slot.name, slot.value);
}

}
