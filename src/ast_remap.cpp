// Moving the spans of a tree parsed from a piece of template code onto the template.
#include "ast.h"

#include "template/source_map.h"

namespace tanvo::ast {

namespace {

void move_span(ExprSpan& span, SpanRemap const& remap)
{
    span.start += remap.base;
    span.end += remap.base;
    auto [line, column] = templates::line_column_for_index(remap.text, remap.line_starts, span.start);
    span.line = line;
    span.column = column;
}

// Walks with an explicit stack, so a deep tree never overflows the machine stack.
class Remapper {
public:
    explicit Remapper(SpanRemap const& remap) : m_remap(remap) {}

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
    void push(ExprBox const& box)
    {
        if (box)
            m_pending.push_back(box.get());
    }
    void push(Expr& expr) { m_pending.push_back(&expr); }
    void push_all(std::vector<Expr>& body)
    {
        for (auto& statement : body)
            m_pending.push_back(&statement);
    }
    void push_args(std::vector<Argument>& args)
    {
        for (auto& argument : args)
            m_pending.push_back(&argument.value);
    }
    void push_defaults(std::vector<Param>& params)
    {
        for (auto& param : params) {
            if (param.default_value)
                m_pending.push_back(&*param.default_value);
        }
    }
    void push_bindings(std::vector<Binding>& bindings)
    {
        for (auto& binding : bindings) {
            push(binding.name_expr);
            if (binding.value)
                m_pending.push_back(&*binding.value);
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
            push(*body);
            method.body = std::move(body);
        }
    }

    void visit_query(QueryExpr& query)
    {
        for (auto& source : query.sources)
            push(source.source);
        for (auto& operation : query.operations) {
            if (operation.kind == QueryOp::Kind::OrderBy) {
                for (auto& order : operation.orders)
                    push(order.expr);
            } else {
                push(operation.value);
            }
        }
        push(query.action.value);
    }

    void visit(Expr& expr)
    {
        switch (expr.kind()) {
        case ExprKind::Spanned: {
            auto& node = expr.as<Spanned>();
            move(node.span);
            push(node.expr);
            break;
        }
        case ExprKind::Literal:
        case ExprKind::Variable:
        case ExprKind::TraitImport:
            break;
        case ExprKind::LocalDecl:
            push_bindings(expr.as<LocalDecl>().bindings);
            break;
        case ExprKind::ThreadDecl:
            push_bindings(expr.as<ThreadDecl>().bindings);
            break;
        case ExprKind::Assign: {
            auto& node = expr.as<Assign>();
            move(node.target_span);
            push(node.target);
            push(node.value);
            break;
        }
        case ExprKind::AssignProduce: {
            auto& node = expr.as<AssignProduce>();
            move(node.target_span);
            push(node.target);
            push(node.value);
            break;
        }
        case ExprKind::AssignOp: {
            auto& node = expr.as<AssignOp>();
            move(node.target_span);
            move(node.op_span);
            push(node.target);
            push(node.value);
            break;
        }
        case ExprKind::PostfixOp: {
            auto& node = expr.as<PostfixOp>();
            move(node.target_span);
            move(node.op_span);
            push(node.target);
            break;
        }
        case ExprKind::Unary: {
            auto& node = expr.as<Unary>();
            move(node.op_span);
            push(node.expr);
            break;
        }
        case ExprKind::Binary: {
            auto& node = expr.as<Binary>();
            move(node.op_span);
            push(node.left);
            push(node.right);
            break;
        }
        case ExprKind::Conditional: {
            auto& node = expr.as<Conditional>();
            push(node.condition);
            push(node.then_expr);
            push(node.else_expr);
            break;
        }
        case ExprKind::Call: {
            auto& node = expr.as<Call>();
            move(node.name_span);
            push_args(node.args);
            break;
        }
        case ExprKind::Invoke: {
            auto& node = expr.as<Invoke>();
            move(node.target_span);
            push(node.target);
            push_args(node.args);
            break;
        }
        case ExprKind::TargetCall: {
            auto& node = expr.as<TargetCall>();
            move(node.method_span);
            push(node.target);
            push_args(node.args);
            break;
        }
        case ExprKind::InheritedCall: {
            auto& node = expr.as<InheritedCall>();
            move(node.method_span);
            push_args(node.args);
            break;
        }
        case ExprKind::Associate: {
            auto& node = expr.as<Associate>();
            push(node.target);
            push(node.capture);
            break;
        }
        case ExprKind::Capture:
            push_all(expr.as<Capture>().body);
            break;
        case ExprKind::Block:
            push_all(expr.as<Block>().body);
            break;
        case ExprKind::TypeBody:
            push_all(expr.as<TypeBody>().body);
            break;
        case ExprKind::TraitBody:
            push_all(expr.as<TraitBody>().body);
            break;
        case ExprKind::Define:
            visit_define(expr.as<Define>());
            break;
        case ExprKind::TraitRequire:
            push_defaults(expr.as<TraitRequire>().params);
            break;
        case ExprKind::Query:
            if (auto& query = expr.as<Query>().query)
                visit_query(*query);
            break;
        case ExprKind::If: {
            auto& node = expr.as<If>();
            for (auto& branch : node.branches) {
                push(branch.condition);
                push(branch.body);
            }
            push(node.else_branch);
            break;
        }
        case ExprKind::Return:
            push(expr.as<Return>().value);
            break;
        case ExprKind::Yield:
            push(expr.as<Yield>().value);
            break;
        case ExprKind::YieldHome:
            push(expr.as<YieldHome>().value);
            break;
        case ExprKind::ReturnHome:
            push(expr.as<ReturnHome>().value);
            break;
        }
    }

    SpanRemap const& m_remap;
    std::vector<Expr*> m_pending;
};

}

void remap_expr_span(Expr& statement, SpanRemap const& remap)
{
    Remapper(remap).run(statement);
}

}
