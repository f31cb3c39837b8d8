// Captures: the registry of blocks, their invocation with both return policies, and the
// running capture as scripts ask for it.
#include "runtime/captures.h"

#include "runtime/state.h"

namespace tanvo {

namespace {

// Answers a script's question about the running capture from the runtime's stacks, taking the
// innermost entry of each. A running capture wins; without one, the answer is a map that describes
// the call site, built by current_capture_context_value, or a default Value when there is nothing
// to describe.
std::optional<std::string_view> current_source_path(Runtime const& rt)
{
    if (rt.source_paths.empty())
        return std::nullopt;
    return rt.source_paths.back();
}

// ==== The running capture ====

Result<Value> current_capture(CallContext& cx)
{
    Runtime const& rt = cx.runtime();
    if (!rt.capture_call_stack.empty())
        return Value::capture(rt.capture_call_stack.back());
    auto path = current_source_path(rt);
    // The path may be empty here, and the map then holds only the two called-name keys.
    if (!rt.unknown_tag_stack.empty())
        return current_capture_context_value(rt.unknown_tag_stack.back(), path);
    if (path)
        return current_capture_context_value(std::nullopt, path);
    return Value();
}

Result<Value> current_continuation(CallContext& cx)
{
    Runtime const& rt = cx.runtime();
    // Unlike current_capture, this does not look at the unknown-tag stack, so the map never
    // carries a called name, and without a source path the answer is a default Value.
    if (!rt.capture_call_stack.empty())
        return Value::continuation(rt.capture_call_stack.back());
    if (auto path = current_source_path(rt))
        return current_capture_context_value(std::nullopt, path);
    return Value();
}

constexpr Builtin CAPTURE_GLOBALS[] = {
    { "currentcapture", current_capture },
    { "current_continuation", current_continuation },
    { "currentcontinuation", current_continuation },
};
// Stops the build on an empty name, a capital letter or a minimum arity above the maximum.
static_assert(all_normalised(CAPTURE_GLOBALS));

}

Value current_capture_context_value(std::optional<std::string_view> called_name,
    std::optional<std::string_view> source_path)
{
    ValueMap entries;
    if (called_name) {
        entries.emplace("calledname", Value::string(*called_name));
        entries.emplace("called_name", Value::string(*called_name));
    }
    if (source_path) {
        for (std::string_view key : { "callsite_file", "callsitefile", "source_file", "sourcefile" })
            entries.emplace(std::string(key), Value::string(*source_path));
    }
    return Value::map(std::move(entries));
}

std::span<Builtin const> capture_globals() { return CAPTURE_GLOBALS; }

}
