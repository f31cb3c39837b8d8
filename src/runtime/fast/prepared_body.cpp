// Prepared method bodies. The forms mirror the general evaluator's own fast paths step by step:
// the statement list loop, `eval_statement`'s branches and returns, the quick operands, the
// integer evaluator's 64-bit pass, and the call through a resolved site. Whatever a form cannot
// answer with no effect goes to the general function that would have run at that point.
#include "runtime/fast/prepared_body.h"

#include "ast.h"
#include "runtime/methods/call_frames.h"
#include "runtime/evaluator.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/state.h"
#include "runtime/methods/user_methods.h"
#include "stack_guard.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace tanvo {

using namespace ast;

namespace {

// Deeper arithmetic is left to the general evaluator.
constexpr int PURE_DEPTH_LIMIT = 8;
constexpr uint32_t NONE = UINT32_MAX;

// Only operators that no script operator hides while `has_operator_members` is clear, so that
// one mark decides for all of them.
bool is_pure_operator(BinaryOperator op) { return is_arithmetic(op) || is_ordering_or_equality(op); }

// A node of integer arithmetic over locals and literals.
struct PureNode {
    enum class Kind : uint8_t { Local, Constant, Arithmetic, Comparison };
    Kind kind = Kind::Constant;
    BinaryOperator op = BinaryOperator::Add;  // arithmetic or comparison by kind
    // A local's read; on an operator, its left operand when the right one is `constant`.
    Variable const* variable = nullptr;
    int64_t constant = 0;
    uint32_t left = NONE;
    uint32_t right = NONE;
};

// The form of a return statement's value.
enum class ReturnForm : uint8_t { Void, Quick, Binary };

struct PreparedStatement {
    enum class Kind : uint8_t { General, Return, If };
    struct Branch {
        uint32_t condition;  // a comparison node
        uint32_t body;       // a return among the branch returns
    };
    Kind kind = Kind::General;
    Expr const* statement = nullptr;
    // Returns.
    ReturnForm form = ReturnForm::Void;
    uint32_t value = NONE;  // the operand of a quick value
    Binary const* binary = nullptr;
    SourceSpan const* wrapper = nullptr;
    BinaryOperator binary_op = BinaryOperator::Add;
    uint32_t left = NONE;
    uint32_t right = NONE;
    // Branches.
    std::vector<Branch> branches;
    uint32_t else_body = NONE;
};

}

class PreparedOperand {
public:
    enum class Kind : uint8_t { General, Local, Pure, Call };
    PreparedBody const* body = nullptr;
    Kind kind = Kind::General;
    Expr const* expr = nullptr;  // as written
    Variable const* variable = nullptr;
    uint32_t pure = NONE;
    Call const* call = nullptr;
    SourceSpan const* span = nullptr;  // the call's own position wrapper
    bool attach = false;
    uint32_t argument = NONE;  // the operand of a call's one plain argument
};

class PreparedBody {
public:
    // Null when nothing of the list fits.
    static std::unique_ptr<PreparedBody> prepare(std::span<Expr const> list);
    Result<Flow> run(Runtime&) const;
    // `Out` is a Value or an optional one.
    template<typename Out>
    bool quick_value(Runtime const&, PreparedOperand const&, Out& out) const;

private:
    PreparedStatement statement(Expr const&);
    bool prepare_return(Expr const& statement, PreparedStatement& prepared);
    bool prepare_if(If const&, PreparedStatement& prepared);
    uint32_t operand(Expr const&);
    uint32_t pure_root(Expr const&);
    uint32_t pure_integer_node(Expr const&, int depth);
    // The operator's node once both operands have theirs; NONE when either does not fit.
    uint32_t add_operator_node(Binary const& binary, PureNode node, int depth)
    {
        node.left = pure_integer_node(*binary.left, depth);
        if (node.left == NONE)
            return NONE;
        node.right = pure_integer_node(*binary.right, depth);
        if (node.right == NONE)
            return NONE;
        // The usual pair, a local over a literal, is kept in the operator's own node.
        PureNode const& first = m_nodes[node.left];
        PureNode const& second = m_nodes[node.right];
        if (first.kind == PureNode::Kind::Local && second.kind == PureNode::Kind::Constant) {
            node.variable = first.variable;
            node.constant = second.constant;
        }
        return add_node(node);
    }
    uint32_t add_node(PureNode node)
    {
        m_nodes.push_back(node);
        return uint32_t(m_nodes.size() - 1);
    }

    bool pure_integer(Runtime const&, uint32_t node, int64_t& out) const;
    bool pure_arithmetic(Runtime const&, PureNode const&, int64_t& out) const;
    bool pure_operands(Runtime const&, PureNode const&, int64_t& left, int64_t& right) const;
    bool pure_truth(Runtime const&, uint32_t node, bool& out) const;
    Result<Flow> operand_flow(Runtime&, PreparedOperand const&) const;
    Result<Flow> one_arg_call_flow(Runtime&, PreparedOperand const&) const;
    Result<Flow> binary_flow(Runtime&, PreparedStatement const&) const;
    Result<Flow> run_return(Runtime&, PreparedStatement const&) const;
    Result<Flow> binary_return(Runtime&, PreparedStatement const&) const;
    // The same once the stack is known to have room.
    Result<Flow> return_flow(Runtime&, PreparedStatement const&) const;
    Result<Flow> run_if(Runtime&, PreparedStatement const&) const;
    Result<Flow> run_statement(Runtime&, PreparedStatement const&) const;

    std::vector<PreparedStatement> m_list;
    std::vector<PreparedStatement> m_branch_returns;
    std::vector<PureNode> m_nodes;
    // Operands point at their body, so they stay where they are made.
    std::vector<std::unique_ptr<PreparedOperand>> m_operands;
};

class PreparedBodies {
public:
    PreparedBody const* find_or_prepare(std::shared_ptr<Expr const> const& body);

private:
    struct Entry {
        std::weak_ptr<Expr const> owner;
        std::unique_ptr<PreparedBody> prepared;
    };
    // Keyed by the body's address; the owner tells a living body from a new one at the address
    // of one that is gone.
    std::unordered_map<Expr const*, Entry> m_entries;
    size_t m_swept_size = 64;
};

// ==== Preparation ====

uint32_t PreparedBody::pure_integer_node(Expr const& expr, int depth)
{
    if (depth > PURE_DEPTH_LIMIT)
        return NONE;
    Expr const& node = expr.unwrapped();
    if (auto const* literal = node.get_if<Literal>()) {
        if (!literal->value.is(ValueKind::SmallInteger))
            return NONE;
        i128 value = literal->value.small_integer();
        if (value != i128(int64_t(value)))
            return NONE;
        PureNode constant;
        constant.kind = PureNode::Kind::Constant;
        constant.constant = int64_t(value);
        return add_node(constant);
    }
    if (auto const* variable = node.get_if<Variable>()) {
        PureNode local;
        local.kind = PureNode::Kind::Local;
        local.variable = variable;
        return add_node(local);
    }
    auto const* binary = node.get_if<Binary>();
    if (!binary)
        return NONE;
    if (!is_arithmetic(binary->op))
        return NONE;
    PureNode arithmetic;
    arithmetic.kind = PureNode::Kind::Arithmetic;
    arithmetic.op = binary->op;
    return add_operator_node(*binary, arithmetic, depth + 1);
}

// An operator over integer operands; its left operand is one the quick operand evaluator hands
// to the integer evaluator.
uint32_t PreparedBody::pure_root(Expr const& expr)
{
    auto const* binary = expr.unwrapped().get_if<Binary>();
    if (!binary)
        return NONE;
    if (!is_ordering_or_equality(binary->op))
        return pure_integer_node(expr, 0);
    PureNode node;
    node.kind = PureNode::Kind::Comparison;
    node.op = binary->op;
    return add_operator_node(*binary, node, 1);
}

uint32_t PreparedBody::operand(Expr const& expr)
{
    auto prepared = std::make_unique<PreparedOperand>();
    prepared->body = this;
    prepared->expr = &expr;
    Expr const& node = expr.unwrapped();
    if (auto const* variable = node.get_if<Variable>(); variable && variable->scope == VarScope::Local) {
        prepared->kind = PreparedOperand::Kind::Local;
        prepared->variable = variable;
    } else if (uint32_t pure = pure_root(expr); pure != NONE) {
        prepared->kind = PreparedOperand::Kind::Pure;
        prepared->pure = pure;
    } else if (auto const* call = node.get_if<Call>(); call && !call->args.empty()) {
        // Unwrapped, or under exactly one position wrapper: the two ways the evaluator reaches
        // the call without a second dispatch.
        auto const* wrapper = expr.get_if<Spanned>();
        if (!wrapper || wrapper->expr.get() == &node) {
            prepared->kind = PreparedOperand::Kind::Call;
            prepared->call = call;
            prepared->span = wrapper ? &wrapper->span : nullptr;
            prepared->attach = should_attach_runtime_span(node);
            if (call->args.size() == 1 && !call->args[0].name)
                prepared->argument = operand(call->args[0].value);
        }
    }
    m_operands.push_back(std::move(prepared));
    return uint32_t(m_operands.size() - 1);
}

bool PreparedBody::prepare_return(Expr const& statement, PreparedStatement& prepared)
{
    auto const* answer = statement.unwrapped().get_if<Return>();
    if (!answer)
        return false;
    prepared.kind = PreparedStatement::Kind::Return;
    if (!answer->value) {
        prepared.form = ReturnForm::Void;
        return true;
    }
    Expr const& operand_expr = *answer->value;
    Expr const& node = operand_expr.unwrapped();
    if (node.is<Variable>() || node.is<Binary>()) {
        uint32_t value = operand(operand_expr);
        auto kind = m_operands[value]->kind;
        if (kind == PreparedOperand::Kind::Local || kind == PreparedOperand::Kind::Pure) {
            prepared.form = ReturnForm::Quick;
            prepared.value = value;
            return true;
        }
    }
    auto const* binary = node.get_if<Binary>();
    if (!binary || !is_pure_operator(binary->op))
        return false;
    // The operator runs under at most one wrapper, which gives an error its position.
    auto const* wrapper = operand_expr.get_if<Spanned>();
    if (wrapper && wrapper->expr.get() != &node)
        return false;
    uint32_t left = operand(*binary->left);
    uint32_t right = operand(*binary->right);
    auto left_kind = m_operands[left]->kind;
    auto right_kind = m_operands[right]->kind;
    // A call on the left passes the integer and text evaluators by; a local on the left reaches
    // them, and a call on the right makes the integer evaluator decline without an effect.
    bool fits = left_kind == PreparedOperand::Kind::Call
        || (left_kind == PreparedOperand::Kind::Local && right_kind == PreparedOperand::Kind::Call);
    if (!fits)
        return false;
    prepared.form = ReturnForm::Binary;
    prepared.binary = binary;
    prepared.wrapper = wrapper ? &wrapper->span : nullptr;
    prepared.binary_op = binary->op;
    prepared.left = left;
    prepared.right = right;
    return true;
}

// Branches whose conditions the truth evaluator answers and whose bodies are a single return
// with no effect on the frame, which the evaluator runs as a statement of the enclosing list.
bool PreparedBody::prepare_if(If const& branches, PreparedStatement& prepared)
{
    auto lone_return = [&](Expr const& body) -> uint32_t {
        auto const* block = body.get_if<Block>();
        if (!block || block->body.size() != 1)
            return NONE;
        Expr const& statement = block->body[0];
        auto const* answer = statement.unwrapped().get_if<Return>();
        if (!answer || (answer->value && !hot_member_expr_side_effect_free(*answer->value)))
            return NONE;
        PreparedStatement inner;
        inner.statement = &statement;
        if (!prepare_return(statement, inner))
            return NONE;
        m_branch_returns.push_back(std::move(inner));
        return uint32_t(m_branch_returns.size() - 1);
    };
    for (auto const& branch : branches.branches) {
        uint32_t condition = pure_root(branch.condition);
        if (condition == NONE || m_nodes[condition].kind != PureNode::Kind::Comparison)
            return false;
        uint32_t body = lone_return(branch.body);
        if (body == NONE)
            return false;
        prepared.branches.push_back({ condition, body });
    }
    if (branches.else_branch) {
        prepared.else_body = lone_return(*branches.else_branch);
        if (prepared.else_body == NONE)
            return false;
    }
    prepared.kind = PreparedStatement::Kind::If;
    return true;
}

PreparedStatement PreparedBody::statement(Expr const& statement)
{
    PreparedStatement prepared;
    prepared.statement = &statement;
    Expr const& node = statement.unwrapped();
    bool fits = false;
    if (node.is<Return>())
        fits = prepare_return(statement, prepared);
    else if (auto const* branches = node.get_if<If>())
        fits = prepare_if(*branches, prepared);
    if (!fits) {
        PreparedStatement general;
        general.statement = &statement;
        return general;
    }
    return prepared;
}

std::unique_ptr<PreparedBody> PreparedBody::prepare(std::span<Expr const> list)
{
    if (list.empty())
        return nullptr;
    // A body with any statement left to the general evaluator runs faster as compiled code.
    auto body = std::make_unique<PreparedBody>();
    for (auto const& statement : list) {
        body->m_list.push_back(body->statement(statement));
        if (body->m_list.back().kind == PreparedStatement::Kind::General)
            return nullptr;
    }
    return body;
}

PreparedBody const* PreparedBodies::find_or_prepare(std::shared_ptr<Expr const> const& body)
{
    auto it = m_entries.find(body.get());
    if (it != m_entries.end() && !it->second.owner.expired())
        return it->second.prepared.get();
    if (m_entries.size() >= 2 * m_swept_size) {
        std::erase_if(m_entries, [](auto const& entry) { return entry.second.owner.expired(); });
        m_swept_size = std::max<size_t>(64, m_entries.size());
        it = m_entries.find(body.get());
    }
    std::unique_ptr<PreparedBody> prepared;
    if (auto const* block = body->unwrapped().get_if<Block>())
        prepared = PreparedBody::prepare(block->body);
    Entry entry { body, std::move(prepared) };
    if (it != m_entries.end())
        it->second = std::move(entry);
    else
        it = m_entries.emplace(body.get(), std::move(entry)).first;
    return it->second.prepared.get();
}

// ==== Running ====

namespace {

// `read_variable_in_place`, with its first test inline: a parameter read through its slot.
[[gnu::always_inline]] inline Value const* local_in_place(Runtime const& rt, Variable const& variable)
{
    if (variable.scope != VarScope::Thread && variable.local_slot && !rt.scopes.empty()) {
        NamedSlot const* slot = rt.scopes.back()->slot_at(*variable.local_slot);
        if (slot && names::same_bytes(slot->name, variable.name))
            return &slot->value;
    }
    return read_variable_in_place(rt, variable);
}

[[gnu::always_inline]] inline bool narrow_integer(Value const* value, int64_t& out)
{
    if (!value || !value->is(ValueKind::SmallInteger))
        return false;
    i128 wide = value->small_integer();
    out = int64_t(wide);
    return wide == i128(out);
}

}

// The leaves without a call of their own; arithmetic nests through `pure_arithmetic`.
[[gnu::always_inline]] inline bool PreparedBody::pure_integer(Runtime const& rt, uint32_t index, int64_t& out) const
{
    PureNode const& node = m_nodes[index];
    switch (node.kind) {
    case PureNode::Kind::Constant:
        out = node.constant;
        return true;
    case PureNode::Kind::Local:
        return narrow_integer(local_in_place(rt, *node.variable), out);
    case PureNode::Kind::Arithmetic:
        // A local over a literal, the usual operator, is worked here; deeper ones nest by a call.
        if (node.variable) {
            int64_t left = 0;
            return narrow_integer(local_in_place(rt, *node.variable), left)
                && narrow_arithmetic(node.op, left, node.constant, out);
        }
        return pure_arithmetic(rt, node, out);
    case PureNode::Kind::Comparison:
        return false;
    }
    return false;
}

// Both operands of an operator; reading has no effect, so a local over a literal, the usual
// pair, is read without the dispatch.
[[gnu::always_inline]] inline bool PreparedBody::pure_operands(Runtime const& rt, PureNode const& node, int64_t& left,
    int64_t& right) const
{
    if (node.variable) {
        right = node.constant;
        return narrow_integer(local_in_place(rt, *node.variable), left);
    }
    return pure_integer(rt, node.left, left) && pure_integer(rt, node.right, right);
}

bool PreparedBody::pure_arithmetic(Runtime const& rt, PureNode const& node, int64_t& out) const
{
    int64_t left = 0, right = 0;
    return pure_operands(rt, node, left, right) && narrow_arithmetic(node.op, left, right, out);
}

[[gnu::always_inline]] inline bool PreparedBody::pure_truth(Runtime const& rt, uint32_t index, bool& out) const
{
    if (rt.registry.has_operator_members)
        return false;
    PureNode const& node = m_nodes[index];
    int64_t left = 0, right = 0;
    if (!pure_operands(rt, node, left, right))
        return false;
    out = integer_comparison(node.op, left, right);
    return true;
}

template<typename Out>
bool PreparedBody::quick_value(Runtime const& rt, PreparedOperand const& operand, Out& out) const
{
    if (operand.kind == PreparedOperand::Kind::Local) {
        Value const* value = local_in_place(rt, *operand.variable);
        if (!value)
            return false;
        out = *value;
        return true;
    }
    if (operand.kind != PreparedOperand::Kind::Pure || rt.registry.has_operator_members)
        return false;
    PureNode const& root = m_nodes[operand.pure];
    if (root.kind == PureNode::Kind::Comparison) {
        bool truth = false;
        if (!pure_truth(rt, operand.pure, truth))
            return false;
        out = Value::boolean(truth);
        return true;
    }
    int64_t answer = 0;
    if (!pure_integer(rt, operand.pure, answer))
        return false;
    out = Value::small_integer(answer);
    return true;
}

// A site that holds a method of one untyped parameter with a prepared body runs the body here,
// as the resolved-site call runs it; any other call goes that call's way. The argument only
// reads, so the site is as it was checked when the frame takes it.
Result<Flow> PreparedBody::one_arg_call_flow(Runtime& rt, PreparedOperand const& operand) const
{
    Call const& call = *operand.call;
    ResolvedCallSite const& entry = site_entry(rt, call);
    Value argument;
    bool here = !rt.methods.unbound.empty() && site_holds(rt, entry, call) && entry.prepared
        && !entry.method->params[0].type_constraint && fast_paths_on(rt)
        && quick_value(rt, *m_operands[operand.argument], argument);
    if (!here) {
        Result<Flow> flow = eval_prepared_one_arg_call(rt, call, *m_operands[operand.argument]);
        if (operand.span && operand.attach && flow.is_error()) [[unlikely]]
            flow = attach_expr_span(flow.release_error(), *operand.span);
        return flow;
    }
    // The body may replace the entry, but the definition stays in the method table.
    BorrowedMethod borrowed(rt);
    MethodDef const& method = *entry.method;
    PreparedBody const& body = *entry.prepared;
    // Every way out returns `flow` itself, which the compiler then builds in the caller's place.
    Result<Flow> flow = [&] {
        MethodFrame frame(rt, ScopeFrame::new_scope_with_normalized_local_from(entry.param, argument));
        frame.push_no_block();
        return body.run(rt);
    }();
    settle_call_flow(rt, method, flow);
    if (operand.span && operand.attach && flow.is_error()) [[unlikely]]
        flow = attach_expr_span(flow.release_error(), *operand.span);
    return flow;
}

// What `eval_value_or_flow` gives for the operand.
Result<Flow> PreparedBody::operand_flow(Runtime& rt, PreparedOperand const& operand) const
{
    switch (operand.kind) {
    case PreparedOperand::Kind::Local:
    case PreparedOperand::Kind::Pure: {
        Value value;
        if (quick_value(rt, operand, value))
            return Flow::normal(std::move(value));
        break;
    }
    case PreparedOperand::Kind::Call: {
        if (stack_nearly_exhausted())
            break;
        if (operand.argument != NONE)
            return one_arg_call_flow(rt, operand);
        std::optional<Value> evaluated;
        if (!rt.methods.unbound.empty()) {
            if (auto answer = eval_user_call_at_resolved_site(rt, *operand.call, evaluated)) {
                if (operand.span && operand.attach && answer->is_error())
                    return attach_expr_span(answer->release_error(), *operand.span);
                return std::move(*answer);
            }
        }
        auto flow = eval_call_past_site(rt, *operand.call, evaluated);
        if (operand.span && operand.attach && flow.is_error())
            return attach_expr_span(flow.release_error(), *operand.span);
        return flow;
    }
    case PreparedOperand::Kind::General:
        break;
    }
    return eval_value_or_flow(rt, *operand.expr);
}

// What `eval_binary` gives for an operator with a call among its operands.
Result<Flow> PreparedBody::binary_flow(Runtime& rt, PreparedStatement const& statement) const
{
    auto left = TRY(operand_flow(rt, *m_operands[statement.left]));
    if (left.is_signal())
        return left;
    auto right = TRY(operand_flow(rt, *m_operands[statement.right]));
    if (right.is_signal())
        return right;
    Value const& a = left.value();
    Value const& b = right.value();
    if (is_arithmetic(statement.binary_op) && a.is(ValueKind::SmallInteger) && b.is(ValueKind::SmallInteger)
        && !rt.registry.has_operator_members) {
        if (auto result = integer_arithmetic(statement.binary_op, a.small_integer(), b.small_integer()))
            return Flow::normal(Value::small_integer(*result));
    }
    Binary const& binary = *statement.binary;
    return Flow::normal(
        TRY(eval_binary_op_value(rt, binary.op, binary.op_span, left.release_value(), right.release_value())));
}

// Every way out returns `flow` itself, which the compiler then builds in the caller's place.
Result<Flow> PreparedBody::binary_return(Runtime& rt, PreparedStatement const& statement) const
{
    Result<Flow> flow = binary_flow(rt, statement);
    if (!flow.is_error())
        flow.value().raise_return();
    else if (statement.wrapper)
        flow = attach_expr_span(flow.release_error(), *statement.wrapper);
    return flow;
}

Result<Flow> PreparedBody::run_return(Runtime& rt, PreparedStatement const& statement) const
{
    if (stack_nearly_exhausted())
        return eval_statement(rt, *statement.statement);
    return return_flow(rt, statement);
}

Result<Flow> PreparedBody::return_flow(Runtime& rt, PreparedStatement const& statement) const
{
    switch (statement.form) {
    case ReturnForm::Void:
        return Flow::signal(FlowKind::Return);
    case ReturnForm::Quick: {
        Value value;
        if (quick_value(rt, *m_operands[statement.value], value))
            return Flow::signal(FlowKind::Return, std::move(value));
        return eval_statement(rt, *statement.statement);
    }
    case ReturnForm::Binary:
        return binary_return(rt, statement);
    }
    return eval_statement(rt, *statement.statement);
}

Result<Flow> PreparedBody::run_if(Runtime& rt, PreparedStatement const& statement) const
{
    if (stack_nearly_exhausted())
        return eval_statement(rt, *statement.statement);
    for (auto const& branch : statement.branches) {
        bool truth = false;
        // Nothing has happened yet: the conditions before this one only read.
        if (!pure_truth(rt, branch.condition, truth))
            return eval_statement(rt, *statement.statement);
        // The conditions only read, so the stack is as deep as it was checked above.
        if (truth)
            return return_flow(rt, m_branch_returns[branch.body]);
    }
    if (statement.else_body != NONE)
        return return_flow(rt, m_branch_returns[statement.else_body]);
    return Flow::normal();
}

// Every statement of a prepared body has its form: a general one makes no prepared body.
[[gnu::always_inline]] inline Result<Flow> PreparedBody::run_statement(Runtime& rt, PreparedStatement const& statement) const
{
    if (statement.kind == PreparedStatement::Kind::If)
        return run_if(rt, statement);
    return run_return(rt, statement);
}

Result<Flow> PreparedBody::run(Runtime& rt) const
{
    size_t count = m_list.size();
    for (size_t i = 0; i + 1 < count; ++i) {
        // Handed back as it came, without taking the flow out of its result and back in.
        Result<Flow> flow = run_statement(rt, m_list[i]);
        if (flow.is_error() || flow.value().is_signal() || rt.aborted)
            return flow;
    }
    return run_statement(rt, m_list[count - 1]);
}

// ==== Entry points ====

PreparedBody const* prepared_body_of(Runtime& rt, MethodDef const& method)
{
    if (!method.body)
        return nullptr;
    if (!rt.methods.prepared_bodies)
        rt.methods.prepared_bodies = std::make_shared<PreparedBodies>();
    return rt.methods.prepared_bodies->find_or_prepare(method.body);
}

Result<Flow> run_prepared_body(Runtime& rt, PreparedBody const& body) { return body.run(rt); }

bool prepared_argument_value(Runtime const& rt, PreparedOperand const& operand, Value& value)
{
    return operand.body->quick_value(rt, operand, value);
}

}
