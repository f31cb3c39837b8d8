// The host bridge between an interpreter state and the servers, templates and web built-ins.
#include "runtime/host.h"

#include <algorithm>

#include "runtime/control/captures.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "value.h"

#include <fmt/format.h>

namespace tanvo {

// Gives the word that run_lifecycle_hooks puts into its error message.
std::string_view hook_kind_word(HookKind kind)
{
    switch (kind) {
    case HookKind::Startup:
        return "startup";
    case HookKind::Shutdown:
        return "shutdown";
    case HookKind::Module:
        return "module";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new kind lacks its word.
    return "?";
}

void record_lifecycle_hook_capture(Runtime& rt, HookKind kind, std::string name, std::optional<uint64_t> capture)
{
    std::optional<HeldCapture> held;
    if (capture)
        held = hold_capture(rt, *capture);
    // A hook without a block is recorded too; it makes the run of its kind fail later, not the
    // recording.
    rt.host.lifecycle_hooks.push_back({ std::move(held), std::move(name), kind });
}

Result<void> run_lifecycle_hooks(Runtime& rt, HookKind kind)
{
    // A copy: a hook may record further hooks while it runs.
    std::vector<RuntimeLifecycleHook> hooks;
    for (auto const& hook : rt.host.lifecycle_hooks) {
        if (hook.kind == kind)
            hooks.push_back(hook);
    }
    // A hook recorded during this loop goes into the state's list but not into the copy, so it
    // waits for the next call.
    for (auto const& hook : hooks) {
        if (!hook.capture) {
            return TanvoError(fmt::format("{} lifecycle hook `{}` is recorded but execution is not implemented in Tanvo 0.1",
                hook_kind_word(hook.kind), hook.name));
        }
        TRY(invoke_capture(rt, *hook.capture, {}, CONTAIN_RETURN));
    }
    return {};
}

// Called in pairs: the caller keeps the returned context and passes it in again to restore it.
SharedTemplateContext replace_template_context(Runtime& rt, SharedTemplateContext context)
{
    // An empty context leaves the last root alone, so template_document_root can still find it
    // after a render ends.
    if (context && rt.host.last_template_root != context->root)
        rt.host.last_template_root = context->root;
    std::swap(rt.host.template_context, context);
    return context;
}

std::optional<Value> replace_template_thread_var(Runtime& rt, std::string_view name, Value value)
{
    std::string key = names::normalize(name);
    // Stays empty when the variable did not exist, which differs from a variable that held void.
    // restore_template_thread_var needs that difference.
    std::optional<Value> previous;
    if (auto it = rt.thread_vars.find(key); it != rt.thread_vars.end()) {
        previous = std::move(it->second);
        it->second = std::move(value);
        return previous;
    }
    rt.thread_vars.emplace(std::move(key), std::move(value));
    return previous;
}

void restore_template_thread_var(Runtime& rt, std::string_view name, std::optional<Value> previous)
{
    std::string key = names::normalize(name);
    // The variable did not exist before the loop, so it is removed rather than left with a void
    // value.
    if (!previous) {
        rt.thread_vars.erase(key);
        return;
    }
    rt.thread_vars.insert_or_assign(std::move(key), std::move(*previous));
}

std::optional<std::string> content_body_override(Runtime const& rt)
{
    auto it = rt.thread_vars.find(std::string_view("content_body"));
    if (it == rt.thread_vars.end())
        return std::nullopt;
    return render(it->second);
}

void set_response_raw_value(Runtime& rt, Value const& value)
{
    bool raw = value.is(ValueKind::Bytes) || value.is(ValueKind::String);
    rt.response.body = raw ? std::string(value.text()) : render(value);
    // The value itself is stored, not the body's text, so content_body_override renders it anew.
    rt.thread_vars.insert_or_assign("content_body", value);
}

IncludeChain include_chain(std::vector<std::string> const& paths, std::vector<std::string> const& labels)
{
    // Each new link takes the chain so far as its outer one. Paths "a", "b" thus give a link for
    // "b" that points to "a". Missing labels become empty.
    IncludeChain chain;
    for (size_t i = 0; i < paths.size(); ++i)
        chain = std::make_shared<IncludeLink const>(IncludeLink { paths[i], i < labels.size() ? labels[i] : "", chain });
    return chain;
}

namespace {

// The chain can only be walked from the innermost link outwards, so the collected list is reversed
// at the end.
template<typename Field>
std::vector<std::string> outermost_first(IncludeChain const& chain, Field field)
{
    std::vector<std::string> out;
    for (auto const* link = chain.get(); link; link = link->outer.get())
        out.push_back(link->*field);
    std::reverse(out.begin(), out.end());
    return out;
}

}

std::vector<std::string> include_paths(IncludeChain const& chain) { return outermost_first(chain, &IncludeLink::path); }
std::vector<std::string> include_labels(IncludeChain const& chain) { return outermost_first(chain, &IncludeLink::label); }

// A context without an include chain counts as no context here, and the source-path stack is asked
// instead.
std::optional<std::string> current_source_path_string(Runtime const& rt)
{
    std::string_view path;
    if (rt.host.template_context && rt.host.template_context->includes)
        path = rt.host.template_context->includes->path;
    else if (!rt.includes.source_paths.empty())
        path = rt.includes.source_paths.back();
    else
        return std::nullopt;
    std::string text = utf8_lossy(path);
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

}
