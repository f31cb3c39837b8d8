// The host bridge: what the servers, the template engine and the web built-ins exchange with
// an interpreter state (lifecycle hooks, the template context, template loop variables).
#pragma once

#include "error.h"
#include "forward.h"
#include "handles.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

// One entry of a template's include chain, linked to the one that included it. Entries are
// shared, so a context made at any depth of a long chain costs a pointer, not a copy of it.
struct IncludeLink {
    std::string path;  // canonical
    std::string label;
    std::shared_ptr<IncludeLink const> outer;
};

// The innermost entry; null when the chain is empty.
using IncludeChain = std::shared_ptr<IncludeLink const>;

// A chain from lists, the outermost first, and back; for tests and messages.
IncludeChain include_chain(std::vector<std::string> const& paths, std::vector<std::string> const& labels);
std::vector<std::string> include_paths(IncludeChain const&);
std::vector<std::string> include_labels(IncludeChain const&);

// The template being rendered, as the code of its tags sees it. Installed while a tag runs;
// shared and immutable, so installing one costs a reference count.
struct RuntimeTemplateContext {
    std::string root;
    std::string current_directory;
    IncludeChain includes;
};

using SharedTemplateContext = std::shared_ptr<RuntimeTemplateContext const>;

enum class HookKind : uint8_t { Startup, Shutdown, Module };

std::string_view hook_kind_word(HookKind);

struct RuntimeLifecycleHook {
    std::optional<HeldCapture> capture;  // absent when recorded without a block
    std::string name;                 // "atbegin", "atend" or "web_response->addAtEnd"
    HookKind kind = HookKind::Startup;
};

void record_lifecycle_hook_capture(Runtime&, HookKind, std::string name, std::optional<uint64_t> capture);
// Runs the hooks of one kind in recording order, each block without arguments; the first error
// stops the run. The list itself is kept, so a later call runs them again.
Result<void> run_lifecycle_hooks(Runtime&, HookKind);

// Installs the context (none for a render without a root) and hands back the one it replaces.
// A context with a root also becomes the state's last template root.
SharedTemplateContext replace_template_context(Runtime&, SharedTemplateContext context);

// Binds a thread variable for a template loop and hands back the value it replaces.
std::optional<Value> replace_template_thread_var(Runtime&, std::string_view name, Value value);
void restore_template_thread_var(Runtime&, std::string_view name, std::optional<Value> previous);

// The rendering of the thread variable content_body, when it is set.
std::optional<std::string> content_body_override(Runtime const&);
// The value becomes the response's raw body (the bytes of bytes and text, else its rendering)
// and the thread variable content_body.
void set_response_raw_value(Runtime&, Value const&);

// The file being rendered or run, with forward slashes: the innermost template of the
// installed context, else the top of the source-path stack.
std::optional<std::string> current_source_path_string(Runtime const&);

}
