// Syntax tree nodes: copying and releasing without recursion, names of forms and hints.
#include "ast.h"

namespace tanvo::ast {

namespace {

bool is_leaf(Expr::Node const& node)
{
    switch (static_cast<ExprKind>(node.index())) {
    case ExprKind::Literal:
    case ExprKind::Variable:
    case ExprKind::TraitImport:
        return true;
    case ExprKind::Spanned:
        return !std::get<Spanned>(node).expr;
    default:
        return false;
    }
}

// While a copy or a release is under way on this thread, the nodes it reaches register here
// instead of recursing; the outermost call then works through the list.
struct CopyTask {
    Expr const* source;
    Expr* target;
};
thread_local std::vector<CopyTask>* t_pending_copies = nullptr;
thread_local std::vector<Expr::Node>* t_dying_nodes = nullptr;

template<size_t... I>
void emplace_copy(Expr::Node& target, Expr::Node const& source, std::index_sequence<I...>)
{
    // emplace builds the copy in its final place, so the addresses registered by the
    // children's copy constructors stay valid.
    ((source.index() == I ? (void)target.template emplace<I>(std::get<I>(source)) : (void)0), ...);
}

}

struct ExprCopier {
    static void copy(Expr& target, Expr const& source)
    {
        emplace_copy(target.m_node, source.m_node, std::make_index_sequence<std::variant_size_v<Expr::Node>>());
    }
};

Expr::Expr(Expr const& other)
    : m_node(std::in_place_type<Literal>)
{
    if (is_leaf(other.m_node)) {
        m_node = other.m_node;
        return;
    }
    if (t_pending_copies) {
        t_pending_copies->push_back({ &other, this });
        return;
    }
    std::vector<CopyTask> pending { { &other, this } };
    t_pending_copies = &pending;
    struct Reset {
        ~Reset() { t_pending_copies = nullptr; }
    } reset;
    while (!pending.empty()) {
        CopyTask task = pending.back();
        pending.pop_back();
        ExprCopier::copy(*task.target, *task.source);
    }
}

Expr& Expr::operator=(Expr const& other)
{
    if (this != &other) {
        Expr copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept
{
    if (this != &other) {
        // Take the other node out first: it may live below the node being replaced.
        Node taken = std::move(other.m_node);
        m_node = std::move(taken);
    }
    return *this;
}

Expr::~Expr()
{
    if (is_leaf(m_node))
        return;
    if (t_dying_nodes) {
        t_dying_nodes->push_back(std::move(m_node));
        return;
    }
    std::vector<Node> dying;
    t_dying_nodes = &dying;
    {
        Node node = std::move(m_node);
    }
    while (!dying.empty()) {
        Node node = std::move(dying.back());
        dying.pop_back();
    }
    t_dying_nodes = nullptr;
}

Expr const& Expr::unwrapped() const
{
    Expr const* expr = this;
    while (auto const* spanned = expr->get_if<Spanned>()) {
        if (!spanned->expr)
            break;
        expr = spanned->expr.get();
    }
    return *expr;
}

Expr& Expr::unwrapped()
{
    return const_cast<Expr&>(static_cast<Expr const*>(this)->unwrapped());
}

std::optional<ExprSpan> Expr::span() const
{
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
    return make_box<Expr>(std::move(expr));
}

std::string_view expr_kind_name(ExprKind kind)
{
    switch (kind) {
#define M(form)          \
    case ExprKind::form: \
        return #form;
        TANVO_ENUMERATE_EXPR_FORMS(M)
#undef M
    }
    return "?";
}

std::string_view call_hint_name(CallHint hint)
{
    switch (hint) {
#define M(name)          \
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
#define M(name)            \
    case MemberHint::name: \
        return #name;
        TANVO_ENUMERATE_MEMBER_HINTS(M)
#undef M
    }
    return "?";
}

}
