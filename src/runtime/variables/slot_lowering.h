// Slot lowering: numbers the locals of programs, method and capture bodies and fills the call and member
// hints, once per source text (process-wide cache).
#pragma once

#include "ast.h"
#include "error.h"
#include "runtime/names.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tanvo {

// The numbering table of one body while it is lowered.
class LocalSlotFrame {
public:
    // `parent` is the table of the body whose frame lies under this one's when it runs.
    explicit LocalSlotFrame(bool allocating, LocalSlotFrame const* parent = nullptr)
        : m_parent(parent), m_allocating(allocating) {}
    // The table of a block that runs in a frame of its own right over `parent`'s: only the names
    // it declares are numbered there, every other name keeps `parent`'s number.
    struct DeclaredOnly {};
    LocalSlotFrame(DeclaredOnly, LocalSlotFrame const* parent)
        : m_parent(parent), m_allocating(true), m_declared_only(true) {}
    // The table of a loop's round, whose frame lies right over `parent`'s: a name assigned there
    // that an enclosing table numbers is found further out, so it keeps that number alone.
    struct Round {};
    LocalSlotFrame(Round, LocalSlotFrame const* parent)
        : m_parent(parent), m_allocating(true), m_outer_first(true) {}

    uint64_t insert_normalized(std::string_view normalized);
    void seed(std::string_view name);
    std::optional<uint64_t> allocate_static_name(std::string_view name);
    // allocate_static_name for the name of a `local`.
    std::optional<uint64_t> allocate_declared_name(std::string_view name);
    std::optional<uint64_t> lookup(std::string_view name) const;
    // The slot of the name in the nearest enclosing table that holds it.
    uint32_t outer_slot(std::string_view name) const;

    bool allocating() const { return m_allocating; }
    void set_allocating(bool allocating) { m_allocating = allocating; }
    // A method's frame starts as its receiver and parameters on every call, so past an `if` whose
    // branches add no name its next names still lie where they are numbered.
    bool numbers_past_branches() const { return m_past_branches; }
    void set_numbers_past_branches() { m_past_branches = true; }

private:
    names::NameMap<uint64_t> m_slot_numbers;
    LocalSlotFrame const* m_parent;
    uint64_t m_next_slot = 0;
    bool m_allocating;
    bool m_declared_only = false;
    bool m_outer_first = false;
    bool m_past_branches = false;
};

// Shared and immutable: a cache hit hands out the same tree to every caller and thread.
using LoweredProgram = std::shared_ptr<ast::Program const>;

Result<LoweredProgram> lower_program_cached(std::string_view source);
// One statement on its own, its top-level locals left unnumbered.
void lower_program_expr(ast::Expr& statement);
void lower_program(ast::Program& program);
void lower_method_slots(ast::MethodDef& method);
void lower_expr(ast::Expr& expr, LocalSlotFrame& frame);
void lower_capture_body(std::vector<ast::Expr>& body, LocalSlotFrame const* parent = nullptr);
bool expr_declares_capture_locals(ast::Expr const& expr);

ast::CallHint call_hint_for_name(std::string_view name);
ast::MemberHint member_hint_for_name(std::string_view name);
// The lower-case name that a hint stands for; empty for None.
std::string_view call_hint_canonical_name(ast::CallHint hint);
std::string_view member_hint_canonical_name(ast::MemberHint hint);
// The member name of a call: the hint's name, else the written one lower-cased.
inline std::string_view member_call_name(ast::TargetCall const& call)
{
    if (call.method_hint != ast::MemberHint::None)
        return member_hint_canonical_name(call.method_hint);
    return call.method_key.get(call.method);
}
inline std::string_view member_call_name(ast::TargetCall const& call, std::string&) { return member_call_name(call); }

// The number of lowered programs in the cache, for tests.
size_t lowered_program_cache_size();

}
