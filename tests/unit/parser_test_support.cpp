/*
 * Turns syntax trees into one line of text by recursion: the public compact switches on the node's
 * kind and hands the longer shapes to the helpers above it, which call compact again for their
 * children. Nothing is kept between calls, so they may come in any order. Several node kinds share
 * a helper, so changing one separator or bracket changes the text of each kind that uses it. The
 * parsed function puts the parser in front and turns a failed parse into text too, so tests
 * compare success and failure alike as strings.
 */
#include "parser_test_support.h"

namespace tanvo::testing_support {

using namespace ast;

namespace {

std::string list(std::vector<Expr> const& body)
{
    std::string text;
    for (auto const& e : body) {
        // The separator waits until there is text, so two elements give "a; b" and an empty body
        // gives an empty string.
        if (!text.empty())
            text += "; ";
        text += compact(e);
    }
    return text;
}

std::string args(std::vector<Argument> const& arguments)
{
    std::string text;
    for (auto const& a : arguments) {
        if (!text.empty())
            text += ", ";
        // Only a named argument gets a prefix: 1 followed by k with the value 2 reads "1, k=2".
        if (a.name)
            text += *a.name + "=";
        text += compact(a.value);
    }
    return text;
}

// The parentheses stay when there are no arguments. The Call case, which wants a bare name then,
// tests for that before it comes here.
std::string call_args(std::vector<Argument> const& arguments)
{
    return "(" + args(arguments) + ")";
}

std::string literal(Value const& v)
{
    switch (v.kind()) {
    case ValueKind::Void: return "void";
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case ValueKind::SmallInteger: return render(v);
    // The suffix shows which integer kind the literal got, which the digits alone would not tell.
    case ValueKind::Integer: return render(v) + "n";
    case ValueKind::Decimal: return decimal_debug_text(v.decimal());
    case ValueKind::String: return "'" + v.text() + "'";
    case ValueKind::Tag: return "::" + v.text();
    default: return "?";
    }
}

std::string param(Param const& p)
{
    // The rest mark wins over the keyword mark, so a parameter with both flags reads "...name".
    std::string text = p.rest ? "..." : p.keyword ? "-" : "";
    text += p.name;
    // Constraint comes before default, as in "-x::integer=5" for a keyword parameter that has
    // both.
    if (p.type_constraint)
        text += "::" + *p.type_constraint;
    if (p.default_value)
        text += "=" + compact(*p.default_value);
    return text;
}

std::string params(std::vector<Param> const& list)
{
    std::string text;
    for (auto const& p : list) {
        if (!text.empty())
            text += ", ";
        text += param(p);
    }
    return "(" + text + ")";
}

std::string bindings(std::string_view keyword, std::vector<Binding> const& list)
{
    std::string text;
    for (auto const& b : list) {
        if (!text.empty())
            text += ", ";
        // A computed name is put in brackets and takes the place of the plain name. A binding
        // without a value ends here, so a list can read "local(a=1, b)".
        text += b.name_expr ? "[" + compact(*b.name_expr) + "]" : b.name;
        if (b.value)
            text += "=" + compact(*b.value);
    }
    return std::string(keyword) + "(" + text + ")";
}

std::string define(MethodDef const& m)
{
    // Indexed by the number behind the access enum, so the order here must follow the enum's. The
    // words carry their own trailing space, which lets the empty first entry add nothing.
    static constexpr std::string_view ACCESS[] = { "", "protected ", "private " };
    std::string text = "define ";
    text += ACCESS[static_cast<int>(m.access)];
    if (m.receiver)
        text += *m.receiver + "->";
    text += m.name + params(m.params);
    if (m.return_type)
        text += " :: " + *m.return_type;
    if (m.doc_comment)
        text += " doc=" + *m.doc_comment;
    // The body is dereferenced without a test, so a MethodDef must have one before it comes here.
    return text + " => " + compact(*m.body);
}

std::string query(QueryExpr const& q)
{
    // Both tables are indexed by enum value. Adding or moving a kind in either enum means changing
    // its table in the same step.
    static constexpr std::string_view OPS[] = { "where", "let", "skip", "take", "order", "group" };
    static constexpr std::string_view ACTIONS[] = { "select", "do", "sum", "average", "min", "max" };
    std::string text = "(with ";
    // The index picks the separator, because the text already holds "(with " and is never empty
    // here. Two sources read "(with a in #x, b in #y".
    for (size_t i = 0; i < q.sources.size(); ++i)
        text += (i ? ", " : "") + q.sources[i].variable + " in " + compact(*q.sources[i].source);
    for (auto const& op : q.operations) {
        text += " ";
        text += OPS[static_cast<int>(op.kind)];
        // Let also needs its name, and OrderBy keeps its expressions in a list of their own; the
        // other kinds are told by their value alone.
        if (op.kind == QueryOp::Kind::Let) {
            text += " " + op.name + "=" + compact(op.value);
        } else if (op.kind == QueryOp::Kind::OrderBy) {
            text += "(";
            // Only descending is spelled out: "order(#a desc, #b)" sorts by b ascending.
            for (size_t i = 0; i < op.orders.size(); ++i)
                text += (i ? ", " : "") + compact(op.orders[i].expr) + (op.orders[i].descending ? " desc" : "");
            text += ")";
        } else {
            text += " " + compact(op.value);
        }
    }
    text += " ";
    text += ACTIONS[static_cast<int>(q.action.kind)];
    return text + " " + compact(q.action.value) + ")";
}

// An empty box gives the bare word, so "return" and "(return null)" stay different trees.
std::string with_value(std::string_view word, ExprBox const& value)
{
    if (!value)
        return std::string(word);
    return "(" + std::string(word) + " " + compact(*value) + ")";
}

}

// Each level of the tree costs at least one level of recursion. The kind is tested before as is
// called, so each case must ask for the type that belongs to its label.
std::string compact(Expr const& expr)
{
    switch (expr.kind()) {
    case ExprKind::Spanned:
        return compact(*expr.as<Spanned>().expr);
    case ExprKind::Literal:
        return literal(expr.as<Literal>().value);
    case ExprKind::Variable: {
        auto const& v = expr.as<Variable>();
        return (v.scope == VarScope::Local ? "#" : "$") + v.name;
    }
    case ExprKind::LocalDecl:
        return bindings("local", expr.as<LocalDecl>().bindings);
    case ExprKind::ThreadDecl:
        return bindings("var", expr.as<ThreadDecl>().bindings);
    case ExprKind::Assign: {
        auto const& e = expr.as<Assign>();
        return "(= " + compact(*e.target) + " " + compact(*e.value) + ")";
    }
    case ExprKind::AssignProduce: {
        auto const& e = expr.as<AssignProduce>();
        return "(:= " + compact(*e.target) + " " + compact(*e.value) + ")";
    }
    case ExprKind::AssignOp: {
        auto const& e = expr.as<AssignOp>();
        return "(" + std::string(e.op_text()) + "= " + compact(*e.target) + " " + compact(*e.value) + ")";
    }
    case ExprKind::PostfixOp: {
        auto const& e = expr.as<PostfixOp>();
        // The "post" prefix keeps a postfix operator apart from a unary one with the same sign.
        return "(post" + std::string(e.op_text()) + " " + compact(*e.target) + ")";
    }
    case ExprKind::Unary: {
        auto const& e = expr.as<Unary>();
        return "(" + std::string(e.op_text()) + " " + compact(*e.expr) + ")";
    }
    case ExprKind::Binary: {
        auto const& e = expr.as<Binary>();
        return "(" + std::string(e.op_text()) + " " + compact(*e.left) + " " + compact(*e.right) + ")";
    }
    case ExprKind::Conditional: {
        auto const& e = expr.as<Conditional>();
        return "(? " + compact(*e.condition) + " " + compact(*e.then_expr) + " " + compact(*e.else_expr) + ")";
    }
    case ExprKind::Call: {
        auto const& e = expr.as<Call>();
        // Without arguments only the name is left, while the other call forms below keep their
        // "()".
        return e.args.empty() ? e.name : e.name + call_args(e.args);
    }
    case ExprKind::Invoke: {
        auto const& e = expr.as<Invoke>();
        return "invoke[" + compact(*e.target) + "]" + call_args(e.args);
    }
    case ExprKind::TargetCall: {
        auto const& e = expr.as<TargetCall>();
        std::string name = e.method_quoted ? "'" + e.method + "'" : e.method;
        return compact(*e.target) + "->" + name + call_args(e.args);
    }
    case ExprKind::InheritedCall: {
        auto const& e = expr.as<InheritedCall>();
        return ".." + e.method + call_args(e.args);
    }
    case ExprKind::Associate: {
        auto const& e = expr.as<Associate>();
        return "(=> " + compact(*e.target) + " " + compact(*e.capture) + ")";
    }
    case ExprKind::Capture: {
        auto const& e = expr.as<Capture>();
        return e.auto_collect ? "{^" + list(e.body) + "^}" : "{" + list(e.body) + "}";
    }
    case ExprKind::Block:
        return "[" + list(expr.as<Block>().body) + "]";
    case ExprKind::Define:
        return define(*expr.as<Define>().method);
    case ExprKind::TypeBody: {
        auto const& e = expr.as<TypeBody>();
        return std::string(e.is_thread ? "(thread " : "(type ") + e.name + " {" + list(e.body) + "})";
    }
    case ExprKind::TraitBody: {
        auto const& e = expr.as<TraitBody>();
        return "(trait " + e.name + " {" + list(e.body) + "})";
    }
    case ExprKind::TraitImport: {
        auto const& e = expr.as<TraitImport>();
        std::string text = "(import " + e.trait_name;
        for (auto const& name : e.imports)
            text += " " + name;
        return text + ")";
    }
    case ExprKind::TraitRequire: {
        auto const& e = expr.as<TraitRequire>();
        std::string text = "(require " + e.trait_name + " " + e.name + params(e.params);
        if (e.return_type)
            text += " :: " + *e.return_type;
        return text + ")";
    }
    case ExprKind::Query:
        return query(*expr.as<Query>().query);
    case ExprKind::If: {
        auto const& e = expr.as<If>();
        std::string text = "(if";
        // Conditions and bodies simply alternate, so two branches and an else read "(if c1 b1 c2
        // b2 else e)".
        for (auto const& branch : e.branches)
            text += " " + compact(branch.condition) + " " + compact(branch.body);
        if (e.else_branch)
            text += " else " + compact(*e.else_branch);
        return text + ")";
    }
    case ExprKind::Return:
        return with_value("return", expr.as<Return>().value);
    case ExprKind::Yield:
        return with_value("yield", expr.as<Yield>().value);
    case ExprKind::YieldHome:
        return with_value("yieldhome", expr.as<YieldHome>().value);
    case ExprKind::ReturnHome:
        return with_value("returnhome", expr.as<ReturnHome>().value);
    }
    // Reached by a kind that has no case. With no default label in the switch, compilers can warn
    // when a new enumerator is not handled.
    return "?";
}

std::string compact(Program const& program)
{
    return list(program);
}

std::string parsed(std::string_view source)
{
    auto program = parse(source);
    // The program may be read only after this test, since a failed parse holds an error in its
    // place.
    if (program.is_error())
        return "error: " + program.error().text();
    return compact(program.value());
}

}
