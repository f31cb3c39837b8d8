// Local and thread variables: the stack search, reads, declarations and the store path.
#include "runtime/state.h"

#include "ast.h"
#include "runtime/args.h"
#include "runtime/host.h"
#include "runtime/variables/assignment.h"
#include "runtime/variables/assignment_detail.h"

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

// Passing scopes.size() as the depth names no frame, since valid indexes end one below it. The
// name bit is worked out here from the folded name, so a caller needs only the name and the slot
// numbers.
NamedSlot* find_numbered_slot(std::vector<ScopeRef> const& scopes, std::string_view folded, uint64_t slot, uint32_t outer)
{
    return find_numbered_slot_by_bit(scopes, scopes.size(), folded, ScopeFrame::name_bit(folded), slot, outer);
}

// Tries the frame at depth by name before handing over to the search by slot numbers. The depth
// must be below scopes.size(), because the frame is dereferenced without a check. The result
// points into a frame's own slots, so a write through it changes the variable itself.
NamedSlot* find_numbered_slot_named(std::vector<ScopeRef> const& scopes, size_t depth, std::string_view folded,
    uint64_t bit, uint64_t slot, uint32_t outer)
{
    ScopeFrame& frame = *scopes[depth].get();
    if (auto position = frame.named_slot(folded))
        return &frame.slots_mut()[*position];
    return find_numbered_slot_by_bit(scopes, depth, folded, bit, slot, outer);
}

std::optional<Value> Runtime::lookup_local_var_value_name(NormalizedName const& name) const
{
    if (Value const* value = stack_search(scopes, name))
        return *value;
    return std::nullopt;
}

// Looks at the innermost frame only. An empty result therefore does not mean the variable is
// undefined, as an outer frame may still have it.
std::optional<Value> Runtime::lookup_current_local_slot_value(size_t slot, std::string_view name) const
{
    if (scopes.empty())
        return std::nullopt;
    if (NamedSlot const* found = scopes.back()->get_named_slot(slot, name))
        return found->value;
    return std::nullopt;
}

// Thread variables win here, while lookup_bare_identifier asks the frames first. With x as 1 in
// thread_vars and 2 in a frame, this returns 1 and the bare lookup returns 2.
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

bool Runtime::local_defined(std::string_view name) const
{
    return stack_search(scopes, NormalizedName(name)) != nullptr;
}

Flow Runtime::lookup_var() const
{
    static NormalizedName const self("self");
    if (Value const* value = stack_search(scopes, self))
        return Flow::normal(*value);
    return Flow::normal(Value::null());
}

// Writes to the innermost frame without searching outward, so a variable of the same name in an
// outer frame keeps its value. With no frame the value is dropped.
void Runtime::set_local(std::string_view name, Value value)
{
    if (scopes.empty())
        return;
    // The normalized view may point into this string, so it has to live until the insert is done.
    std::string storage;
    std::string_view normalized = names::normalize_variable_cow(name, storage);
    scopes.back()->insert(normalized, ScopeFrame::bound_value(std::move(value)));
}

// The name must arrive already folded, as it is used as the key unchanged. Frames are not
// consulted, unlike in a thread-scoped assignment.
void declare_thread_var(Runtime& rt, void const* site, std::string_view folded, Value value)
{
    if (auto* entry = fast_paths_on(rt) ? rt.thread_vars.find_at(site, folded) : rt.thread_vars.find_entry(folded))
        entry->second = std::move(value);
    else
        rt.thread_vars.emplace(std::string(folded), std::move(value));
}

// The block's frame must be off the stack before this call, because the back of scopes is taken as
// the parent.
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

void Runtime::assign_variable_value_with_slot(ast::VarScope scope, std::string_view name, std::optional<size_t> slot,
    Value value)
{
    assign_variable_value_with_slot(scope, NormalizedName(name), slot, std::move(value));
}

void Runtime::assign_variable_value_with_slot(ast::VarScope scope, NormalizedName const& key, std::optional<size_t> slot,
    Value value, uint32_t outer_slot)
{
    std::string_view text = key.text();
    if (assignment_detail::assign_error_global(*this, text, value))
        return;
    // This has to run while value is still intact, since the stores below move it away.
    if (args::is_content_body_name(text))
        set_response_raw_value(*this, value);
    // The order is an existing thread variable, then an existing local, then a new thread
    // variable. So a thread-scoped store to x updates a frame's x when thread_vars has none.
    if (scope == ast::VarScope::Thread) {
        // The folded text lies with the node that names it, so it tells sites apart.
        auto* entry = fast_paths_on(*this) ? thread_vars.find_at(text.data(), text) : thread_vars.find_entry(text);
        if (entry) {
            sync_session_thread_var(*this, text, value);
            entry->second = std::move(value);
            return;
        }
        if (assign_existing_named(key, value))
            return;
        sync_session_thread_var(*this, text, value);
        thread_vars.emplace(std::string(text), std::move(value));
        return;
    }
    // Both spellings share one thread key. The value is copied, not moved, because the local store
    // below still needs it.
    if (text == "web_request" || text == "webrequest")
        thread_vars.insert_or_assign("web_request", value);
    else if (text == "web_response" || text == "webresponse")
        thread_vars.insert_or_assign("web_response", value);
    // Without a frame a local store ends here, though the thread copies above have already been
    // made.
    if (scopes.empty())
        return;
    if (slot) {
        // The slot is looked up together with the name, and a miss falls through to the wider
        // searches.
        if (NamedSlot* found = scopes.back()->get_named_slot_mut(*slot, text)) {
            found->value = std::move(value);
            return;
        }
    }
    // A numbered name is no positional one, so the search by slots finds what the search
    // below would; the walker keeps the search by name.
    if ((slot || outer_slot != UINT32_MAX) && fast_paths_on(*this)) {
        // The maximum values stand for an absent slot number. If nothing is found, the variable is
        // created in the innermost frame.
        if (NamedSlot* found = find_numbered_slot(scopes, text, slot ? *slot : UINT64_MAX, outer_slot))
            found->value = std::move(value);
        else
            scopes.back()->insert_normalized(key, std::move(value));
        return;
    }
    if (assign_existing_named(key, value))
        return;
    scopes.back()->insert_normalized(key, std::move(value));
}

// A store into the nearest frame that already has the variable: a named slot first (any
// frame), then the stack search, which also finds positional arguments.
bool Runtime::assign_existing_named(NormalizedName const& key, Value& value)
{
    // The value is moved from only on the paths that return true. After false it is still whole,
    // and callers rely on that to create the variable themselves.
    if (!key.is_positional()) {
        for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
            if (auto position = (*it)->named_slot(key.text())) {
                (*it)->insert_slot(*position, std::move(value));
                return true;
            }
        }
    }
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        if ((*it)->get_normalized(key)) {
            (*it)->insert_normalized(key, std::move(value));
            return true;
        }
    }
    return false;
}

}
