// Syntax tree nodes: copying and releasing without recursion, names of forms and hints.
#include "ast.h"

#include "runtime/names.h"

#include <cstdio>
#include <cstdlib>

namespace tanvo::ast {

namespace {

// Leaves are copied and released on the spot, past the pending lists. A form that holds child
// expressions must not be added here, or deep trees of it would recurse again.
bool is_leaf(ExprKind kind)
{
    return kind == ExprKind::Literal || kind == ExprKind::Variable || kind == ExprKind::TraitImport;
}

// While a copy or a release is under way on this thread, the nodes it reaches register here
// instead of recursing; the outermost call then works through the list.
struct CopyTask {
    Expr const* source;
    Expr* target;
};
// The kind travels with the pointer because a void* no longer tells which destructor to run.
struct DyingForm {
    ExprKind kind;
    void* form;
};
// The lists keep their capacity, so a copy or release after the first allocates no list.
thread_local std::vector<CopyTask> t_pending_copies;
thread_local std::vector<DyingForm> t_dying_forms;
// Set while an outermost copy runs on this thread; nested copy constructors see it and queue
// themselves.
thread_local bool t_copying = false;
thread_local bool t_releasing = false;

}

struct ExprNodes {
    static void* clone(ExprKind kind, void const* form)
    {
        switch (kind) {
// The case list comes from the enumeration macro, so a form added there is copied and released
// without a change here.
#define M(name, ...)          \
    case ExprKind::name: \
        return new name(*static_cast<name const*>(form));
            TANVO_ENUMERATE_EXPR_FORMS(M)
#undef M
        }
        __builtin_unreachable();
    }

    static void release(ExprKind kind, void* form)
    {
        switch (kind) {
#define M(name, ...)                            \
    case ExprKind::name:                   \
        delete static_cast<name*>(form); \
        return;
            TANVO_ENUMERATE_EXPR_FORMS(M)
#undef M
        }
    }

    // Cloning runs the form's copy constructor; the non-leaf children it copies are queued, not
    // followed.
    static void copy_into(Expr& target, Expr const& source)
    {
        target.m_kind = source.m_kind;
        target.m_form = clone(source.m_kind, source.m_form);
    }
};

// A default node is an empty literal with a form of its own, unlike a node without a form, which
// the copy constructor and destructor handle apart.
Expr::Expr()
    : m_kind(ExprKind::Literal)
    , m_form(new Literal {})
{
}

Expr::Expr(Expr const& other)
    : m_kind(other.m_kind)
{
    if (!other.m_form)
        return;
    if (is_leaf(other.m_kind)) {
        m_form = ExprNodes::clone(other.m_kind, other.m_form);
        return;
    }
    if (t_copying) {
        // This node stays incomplete until the outermost copy has worked through the list.
        t_pending_copies.push_back({ &other, this });
        return;
    }
    // Every target registered below lives inside a form just allocated, so it stays in place.
    t_copying = true;
    // Runs on an exception as well. If an allocation failed and the flag stayed set, later copies
    // on this thread would be queued and never filled in; the queued targets may also be gone by
    // then.
    struct Reset {
        ~Reset()
        {
            t_pending_copies.clear();
            t_copying = false;
        }
    } reset;
    ExprNodes::copy_into(*this, other);
    // For a chain a, b, c, copying a queues b, and filling b queues c, so the stack depth does not
    // grow with the tree.
    while (!t_pending_copies.empty()) {
        // Taken by value and popped first, since copy_into may push and move the list's storage.
        CopyTask task = t_pending_copies.back();
        t_pending_copies.pop_back();
        ExprNodes::copy_into(*task.target, *task.source);
    }
}

Expr& Expr::operator=(Expr const& other)
{
    if (this != &other) {
        // The copy is complete before the old node goes, so a failed copy leaves this node
        // unchanged and the source may lie below it.
        Expr copy(other);
        swap(copy);
    }
    return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept
{
    if (this != &other) {
        // Take the other node first: it may live below the node being replaced.
        Expr taken(std::move(other));
        swap(taken);
    }
    return *this;
}

Expr::~Expr()
{
    if (!m_form)
        return;
    if (is_leaf(m_kind)) {
        ExprNodes::release(m_kind, m_form);
        return;
    }
    // Reached from a release further up the stack: the form is handed to that call's loop and
    // outlives this node.
    if (t_releasing) {
        t_dying_forms.push_back({ m_kind, m_form });
        return;
    }
    t_releasing = true;
    ExprNodes::release(m_kind, m_form);
    while (!t_dying_forms.empty()) {
        DyingForm form = t_dying_forms.back();
        t_dying_forms.pop_back();
        ExprNodes::release(form.kind, form.form);
    }
    t_releasing = false;
}

// Does not return: a wrong form is a programming error, reported with both kind names before the
// abort.
void Expr::wrong_form(ExprKind wanted) const
{
    std::fprintf(stderr, "syntax tree: expected a %s node, found %s%s\n", expr_kind_name(wanted).data(),
        expr_kind_name(m_kind).data(), m_form ? "" : " (empty)");
    std::abort();
}

Expr const& Expr::unwrapped() const
{
    Expr const* expr = this;
    while (auto const* spanned = expr->get_if<Spanned>()) {
        // A wrapper with nothing inside is returned itself, so the result is always a valid
        // reference.
        if (!spanned->expr)
            break;
        expr = spanned->expr.get();
    }
    return *expr;
}

Expr& Expr::unwrapped()
{
    // Casting const away is sound: the walk starts at a node that is not const.
    return const_cast<Expr&>(static_cast<Expr const*>(this)->unwrapped());
}

std::optional<ExprSpan> Expr::span() const
{
    // Looks at the outermost wrapper only; a node without one has no span, whatever its children
    // carry.
    if (auto const* spanned = get_if<Spanned>())
        return spanned->span;
    return std::nullopt;
}

Expr spanned(Expr inner, ExprSpan span)
{
    return Spanned { box(std::move(inner)), span };
}

ExprBox box(Expr expr)
{
    return ExprBox(std::move(expr));
}

std::string_view expr_kind_name(ExprKind kind)
{
    switch (kind) {
#define M(form, ...)          \
    case ExprKind::form: \
        return #form;
        TANVO_ENUMERATE_EXPR_FORMS(M)
#undef M
    }
    // Reached only for a value outside the enumeration.
    return "?";
}

std::string_view call_hint_name(CallHint hint)
{
    switch (hint) {
#define M(name, ...)          \
    case CallHint::name: \
        return #name;
        TANVO_ENUMERATE_CALL_HINTS(M)
#undef M
    }
    return "?";
}

std::string_view member_hint_name(MemberHint hint)
{
    switch (hint) {
#define M(name, ...)            \
    case MemberHint::name: \
        return #name;
        TANVO_ENUMERATE_MEMBER_HINTS(M)
#undef M
    }
    return "?";
}

std::string const* FoldedName::fold(std::string_view written) const
{
    std::string storage;
    std::string_view folded = names::normalize_member_cow(written, storage);
    // The same data pointer means folding changed nothing, so the shared s_unchanged stands in and
    // no string is allocated.
    std::string const* made = folded.data() == written.data() ? &s_unchanged : new std::string(storage);
    std::string const* expected = nullptr;
    // Two threads may fold at once; the first to store wins. On failure the exchange puts the
    // winner's pointer into expected, which is returned after this thread's own copy is deleted.
    if (m_folded.compare_exchange_strong(expected, made, std::memory_order_acq_rel))
        return made;
    // Another thread folded it first.
    if (made != &s_unchanged)
        delete made;
    return expected;
}

void FoldedName::reset() noexcept
{
    std::string const* folded = m_folded.exchange(nullptr, std::memory_order_acq_rel);
    // The shared marker is not on the heap and must not be deleted; deleting null does nothing.
    if (folded != &s_unchanged)
        delete folded;
}

// Puts the entry at the front, provided the head is still the one the caller saw. On false the
// entry is freed with its unique_ptr and the list is unchanged. Depth counts from 0, so a limit of
// 4 would allow depths 0 to 3.
bool MemberSite::publish(MemberSiteEntry const* seen, std::unique_ptr<MemberSiteEntry> entry) const
{
    uint32_t depth = seen ? seen->depth + 1 : 0;
    if (depth >= MOST_ENTRIES)
        return false;
    // Link and depth are set before the exchange, because other threads can read the entry as soon
    // as it is the head.
    entry->next = seen;
    entry->depth = depth;
    MemberSiteEntry const* expected = seen;
    if (!m_head.compare_exchange_strong(expected, entry.get(), std::memory_order_acq_rel))
        return false;
    // The list owns the entry from here on; reset deletes it.
    entry.release();
    return true;
}

// Entries are freed at once, so no other thread may still be walking the list.
void MemberSite::reset() noexcept
{
    MemberSiteEntry const* entry = m_head.exchange(nullptr, std::memory_order_acq_rel);
    while (entry) {
        MemberSiteEntry const* next = entry->next;
        delete entry;
        entry = next;
    }
}

// ==== Sharing ====

void publish_literals(Expr const& root)
{
    // A stack of its own: trees nest deeper than the machine stack allows.
    std::vector<Expr const*> pending { &root };
    // Nodes without a form are skipped, as there is nothing in them to visit.
    auto push = [&](Expr const& child) {
        if (!child.empty())
            pending.push_back(&child);
    };
    while (!pending.empty()) {
        Expr const& node = *pending.back();
        pending.pop_back();
        if (auto const* literal = node.get_if<Literal>()) {
            publish(literal->value);
            continue;
        }
        // A definition's defaults and body are no children.
        if (auto const* define = node.get_if<Define>(); define && define->method) {
            // for_each_child does not reach these, so literals in parameter defaults and in the
            // body would be missed without this step.
            for (auto const& param : define->method->params) {
                if (param.default_value)
                    push(*param.default_value);
            }
            if (define->method->body)
                push(*define->method->body);
        }
        for_each_child(node, push);
    }
}

void publish_literals(Program const& program)
{
    for (auto const& statement : program)
        publish_literals(statement);
}

}
