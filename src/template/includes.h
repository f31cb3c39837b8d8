// The render context (root, current directory, include stack) and include resolution
// confined to the template root.
#pragma once

#include "error.h"
#include "runtime/host.h"
#include "template/paths.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tanvo {
namespace ast {
class Expr;
}
}

namespace tanvo::templates {

// What push_include changed, for pop_include to undo.
struct IncludeFrame {
    std::string path;
    std::optional<std::string> previous_directory;
    // What template code saw before the push; valid again once the push is undone.
    SharedTemplateContext previous_runtime_context;
};

// An include target: its canonical path and the descriptor that was checked, from which the
// file is read.
struct ResolvedInclude {
    std::string path;
    UniqueFd fd;
};

using TagProgram = std::shared_ptr<std::vector<ast::Expr> const>;
struct SquareTagForm;

class RenderContext {
public:
    RenderContext();
    ~RenderContext();
    RenderContext(RenderContext&&) noexcept;
    RenderContext& operator=(RenderContext&&) noexcept;

    // A template whose own directory is its root.
    static Result<RenderContext> for_file(std::string const& path);
    // A template that must lie inside root.
    static Result<RenderContext> for_file_with_root(std::string const& path, std::string const& root);
    // A template that may lie outside the root it renders under.
    static Result<RenderContext> for_external_file_with_root(std::string const& path, std::string const& root);
    // The same two for a file already opened: canonical is where its descriptor lies.
    static Result<RenderContext> for_opened_file_with_root(std::string const& path, std::string const& canonical,
        std::string const& root);
    // And with the root already resolved to its real path, as a descriptor of it tells.
    static Result<RenderContext> for_opened_file_with_real_root(std::string const& path, std::string const& canonical,
        std::string real_root);
    static RenderContext from_runtime_context(RuntimeTemplateContext const&);

    Result<IncludeFrame> push_include(std::string path, std::string label);
    void pop_include(IncludeFrame const& frame);

    // What template code sees; none without a root. Built once per state of the stack.
    SharedTemplateContext runtime_context() const;
    // The same without taking a reference: valid until the stack changes.
    SharedTemplateContext const& runtime_context_ref() const;
    // Whether a run of this render's code has made the state remember its root: every
    // install inside the render restores a context of it, which puts the same root back.
    bool root_remembered() const { return m_root_remembered; }
    void remember_root() { m_root_remembered = true; }

    // The chain as lists, the outermost first.
    std::vector<std::string> include_stack() const;
    std::vector<std::string> labels() const;
    std::optional<std::string> const& root() const { return m_root; }
    std::optional<std::string> const& current_directory() const { return m_current_directory; }

    // Tag code parsed and moved onto its template, by (source id, offset, length), so that a
    // tag rendered again in this render costs one lookup.
    TagProgram const* find_program(uint64_t source_id, uint64_t offset, uint64_t length) const;
    void store_program(uint64_t source_id, uint64_t offset, uint64_t length, TagProgram program);

    // What the block forms made of a square tag, by (source id, tag start, range end), so that
    // a loop body neither rescans nor relexes its tags on every iteration.
    std::shared_ptr<SquareTagForm const> const* find_form(uint64_t source_id, uint64_t tag_start,
        uint64_t range_end) const;
    void store_form(uint64_t source_id, uint64_t tag_start, uint64_t range_end,
        std::shared_ptr<SquareTagForm const> form);

private:
    IncludeChain m_includes;
    std::optional<std::string> m_root;
    std::optional<std::string> m_current_directory;
    mutable SharedTemplateContext m_runtime_context;
    bool m_root_remembered = false;
    std::map<std::tuple<uint64_t, uint64_t, uint64_t>, TagProgram> m_programs;
    std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::shared_ptr<SquareTagForm const>> m_forms;
};

// The canonical path of the file that path p names for an include, checked against the root,
// with the descriptor it was opened by.
Result<ResolvedInclude> resolve_include_path(RenderContext const&, std::string_view p);

// The label of an include: its path below the root, else p as written.
std::string include_label(RenderContext const&, std::string_view resolved, std::string_view p);

TanvoError annotate_include_render_error(TanvoError error, std::string_view p);

}
