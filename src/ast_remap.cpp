// Moving the spans of a tree parsed from a piece of template code onto the template.
#include "ast.h"

#include "template/source_map.h"

namespace tanvo::ast {

namespace {

// Turns offsets relative to the parsed piece into template offsets. With base 100, a span 5 to 9
// becomes 105 to 109.
void move_span(ExprSpan& span, SpanRemap const& remap)
{
    span.start += remap.base;
    span.end += remap.base;
    // Line and column are looked up from the start already shifted; looking them up earlier would
    // use the offset within the piece.
    auto [line, column] = templates::line_column_for_index(remap.text, remap.line_starts, span.start);
    span.line = line;
    span.column = column;
}

// Walks with an explicit stack, so a deep tree never overflows the machine stack.
class Remapper {
public:
    // Keeps only a reference, so the remap must outlive the walk.
    explicit Remapper(SpanRemap const& remap) : m_remap(remap) {}

    // Each visit queues further nodes until none remain. Order is irrelevant, but a node reached
    // twice would have its base added twice.
    void run(Expr& root)
    {
        m_pending.push_back(&root);
        while (!m_pending.empty()) {
            Expr* expr = m_pending.back();
            m_pending.pop_back();
            visit(*expr);
        }
    }

private:
    void push(Expr& expr) { m_pending.push_back(&expr); }
    // Defaults are queued where they stand, so they are moved in place, while a method body is
    // copied first.
    void push_defaults(std::vector<Param>& params)
    {
        for (auto& param : params) {
            if (param.default_value)
                m_pending.push_back(&*param.default_value);
        }
    }
    void move(ExprSpan& span) { move_span(span, m_remap); }

    void visit_define(Define& define)
    {
        if (!define.method)
            return;
        MethodDef& method = *define.method;
        push_defaults(method.params);
        if (method.body) {
            // The body is shared with the cached trees: this definition gets its own copy.
            auto body = std::make_shared<Expr>(*method.body);
            // Queued before the pointer is moved from; the copy keeps its address when ownership
            // passes to the method.
            push(*body);
            method.body = std::move(body);
            // Rebuilt after the new body is in place, since it points at that body; a method
            // without body code stays without it.
            if (method.body_code)
                method.body_code = std::make_shared<BodyCode const>(BodyCode { method.body.get() });
        }
    }

    // The spans each form holds; its children come from the common list.
    void visit(Expr& expr)
    {
        switch (expr.kind()) {
        case ExprKind::Spanned:
            move(expr.as<Spanned>().span);
            break;
        case ExprKind::Assign:
            move(expr.as<Assign>().target_span);
            break;
        case ExprKind::AssignProduce:
            move(expr.as<AssignProduce>().target_span);
            break;
        case ExprKind::AssignOp:
            move(expr.as<AssignOp>().target_span);
            move(expr.as<AssignOp>().op_span);
            break;
        case ExprKind::PostfixOp:
            move(expr.as<PostfixOp>().target_span);
            move(expr.as<PostfixOp>().op_span);
            break;
        case ExprKind::Unary:
            move(expr.as<Unary>().op_span);
            break;
        case ExprKind::Binary:
            move(expr.as<Binary>().op_span);
            break;
        case ExprKind::Call:
            move(expr.as<Call>().name_span);
            break;
        case ExprKind::Invoke:
            move(expr.as<Invoke>().target_span);
            break;
        case ExprKind::TargetCall:
            move(expr.as<TargetCall>().method_span);
            break;
        case ExprKind::InheritedCall:
            move(expr.as<InheritedCall>().method_span);
            break;
        case ExprKind::Define:
            visit_define(expr.as<Define>());
            break;
        // Other kinds have no span moved here, yet their children are still queued below.
        default:
            break;
        }
        for_each_child(expr, [this](Expr& child) { m_pending.push_back(&child); });
    }

    SpanRemap const& m_remap;
    std::vector<Expr*> m_pending;
};

}

// Changes the tree in place, so call it once per tree: a second call would shift every moved span
// again.
void remap_expr_span(Expr& statement, SpanRemap const& remap)
{
    Remapper(remap).run(statement);
}

}
