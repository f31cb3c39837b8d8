// Output, variable and definition globals: stdout, what is defined, the given block, the
// forwarded method name, lifecycle hooks, namespace blocks and site links.
#include "runtime/builtin.h"
#include "runtime/control/captures.h"
#include "runtime/host.h"
#include "runtime/methods/inherited_calls.h"
#include "runtime/state.h"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

namespace tanvo {

namespace {

// A command-line state writes to the process's standard output; a server state, or one that
// carries a request (a method, a path or CGI variables), keeps the text in its output buffer, in
// order with the page.
bool buffers_stdout(Runtime const& rt)
{
    return rt.service || !rt.request.method.empty() || !rt.request.path.empty() || !rt.request.server_vars.empty();
}

// Renders all arguments into one text before choosing the target, so both targets get the same
// bytes. With no arguments, the newline form still emits a newline.
Result<Value> write_stdout(CallContext& cx, bool newline)
{
    std::string text;
    for (auto const& arg : cx.args())
        render_into(text, arg.value);
    if (newline)
        text += '\n';
    Runtime& rt = cx.runtime();
    if (buffers_stdout(rt)) {
        rt.out.buffer += text;
        return Value();
    }
    // A short write counts as failure. There is no flush here, so stdio decides when the bytes
    // leave the process.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        return TanvoError::from_errno(errno);
    return Value();
}

Result<Value> call_stdout(CallContext& cx) { return write_stdout(cx, false); }
Result<Value> call_stdoutnl(CallContext& cx) { return write_stdout(cx, true); }

// Looks for the name among the thread variables first, then in every scope on the stack, so a
// variable of an outer scope counts as defined too. A call without arguments answers false instead
// of failing.
Result<Value> var_defined(CallContext& cx)
{
    if (!cx.has_args())
        return Value::boolean(false);
    Runtime const& rt = cx.runtime();
    std::string name = render(cx.args().front().value);
    names::normalize_in_place(name);
    if (rt.thread_vars.contains(name))
        return Value::boolean(true);
    // A name that stands for a positional argument yields an index, and each frame is then asked
    // for its argument count instead of a named slot. With two arguments, index 1 is found and
    // index 2 is not.
    auto index = names::positional_arg_index(name);
    // Walks from the innermost scope outwards. The test decrements after comparing, so three
    // scopes give 2, 1, 0 and an empty stack gives no pass, without the unsigned index wrapping
    // inside the loop.
    for (size_t i = rt.scopes.size(); i-- > 0;) {
        ScopeFrame const& frame = *rt.scopes[i];
        bool found = index ? frame.positional().size() > *index : frame.named_slot(name).has_value();
        if (found)
            return Value::boolean(true);
    }
    return Value::boolean(false);
}

// Leaves the search to the runtime instead of walking the scopes as var_defined does; no arguments
// again means false.
Result<Value> local_defined(CallContext& cx)
{
    if (!cx.has_args())
        return Value::boolean(false);
    return Value::boolean(cx.runtime().local_defined(render(cx.args().front().value)));
}

// Answers an empty Value when the current frames hold no block, so a script can test for one
// without an error.
Result<Value> given_block(CallContext& cx)
{
    Value const* block = cx.runtime().frames.given_block();
    return block ? *block : Value();
}

// The last entry is the innermost forwarded call; outside such a call the answer is an empty
// string.
Result<Value> method_name(CallContext& cx)
{
    auto const& stack = cx.runtime().frames.unknown_tags;
    return Value::string(stack.empty() ? std::string() : stack.back());
}

// Registers a block without running it. The hook is recorded under the given name, while the
// called name goes to the capture step. If that step fails, nothing is recorded.
Result<Value> define_hook(CallContext& cx, HookKind kind, std::string_view name, std::string_view called)
{
    // The block is taken in a statement of its own, so it has left the context before the
    // arguments are read.
    auto block = cx.take_block();
    auto id = TRY(lifecycle_capture_id(std::move(block), cx.args(), called));
    record_lifecycle_hook_capture(cx.runtime(), kind, std::string(name), id);
    return Value();
}

Result<Value> define_atbegin(CallContext& cx)
{
    return define_hook(cx, HookKind::Startup, "atbegin", "define_atbegin");
}
Result<Value> define_atend(CallContext& cx)
{
    return define_hook(cx, HookKind::Shutdown, "atend", "define_atend");
}

// Runs the block at once and returns its result, unlike log_to_file, which discards it. Without a
// block the call does nothing.
Result<Value> namespace_using(CallContext& cx)
{
    if (!cx.block())
        return Value();
    uint64_t id = TRY(capture_id(cx.take_block(), "namespace_using"));
    return invoke_capture(cx.runtime(), id, {}, PROPAGATE_RETURN);
}

Result<Value> vivarori_roro(CallContext& cx)
{
    // The path may be passed under either keyword; having neither is an error.
    Value const* path = cx.param({ "path", "url" });
    if (!path)
        return TanvoError("vivarori_roro requires a path");
    std::string text = render(*path);
    // Ensures one leading slash: "a/b" becomes "/a/b", "/a" stays as it is and an empty path
    // becomes "/".
    if (!text.starts_with('/'))
        text.insert(text.begin(), '/');
    return Value::string(std::move(text));
}

// A bare `insert` belongs to a method of a script type that inherits a built-in collection.
Result<Value> insert_without_target(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    // The member stack must not be empty before back() is read; outside a method the call goes
    // straight to the unknown-method error.
    if (!rt.frames.members.empty()) {
        // The type name is copied, so it does not depend on the frame while the inherited method
        // runs.
        std::string type(rt.frames.members.back().receiver);
        Value self = rt.lookup_local_var_value_name(NormalizedName("self")).value_or(Value::null());
        // An empty answer means the type inherits no such method and falls through to the error
        // below. An answer that is present is returned as it is, even when it holds a failure.
        if (auto answer = call_inherited_builtin_parent_member(rt, self, type, "insert", cx.owned_args()))
            return std::move(*answer);
    }
    return TanvoError::make(ErrorKind::UnknownMethod, "insert");
}

// global_defined shares its handler with var_defined, so it also reports variables held in local
// scopes. A new spelling needs its own row, in normalised form, or the assertion below stops the
// build.
constexpr Builtin OUTPUT_GLOBALS[] = {
    { "stdout", call_stdout, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "stdoutnl", call_stdoutnl, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "stdout_nl", call_stdoutnl, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "var_defined", var_defined },
    { "vardefined", var_defined },
    { "global_defined", var_defined },
    { "globaldefined", var_defined },
    { "local_defined", local_defined },
    { "localdefined", local_defined },
    { "given_block", given_block, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "givenblock", given_block, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "method_name", method_name },
    { "methodname", method_name },
    { "define_atbegin", define_atbegin, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "defineatbegin", define_atbegin, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "define_atend", define_atend, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "defineatend", define_atend, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "namespace_using", namespace_using, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "namespaceusing", namespace_using, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "vivarori_roro", vivarori_roro, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "vivaroriroro", vivarori_roro, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "insert", insert_without_target },
};
static_assert(all_normalised(OUTPUT_GLOBALS));

}

std::span<Builtin const> output_globals() { return OUTPUT_GLOBALS; }

}
