// The expression evaluator: one branch per form of the syntax tree.
#include "runtime/evaluator.h"
#include "stack_guard.h"

#include "ast.h"
#include "engine/engine.h"
#include "eval.h"
#include "runtime/args.h"
#include "runtime/variables/assignment.h"
#include "runtime/collections/call_constructors.h"
#include "runtime/control/captures.h"
#include "runtime/fast/concatenation.h"
#include "runtime/dates/date_globals.h"
#include "runtime/methods/definitions.h"
#include "runtime/fast/direct_invoke.h"
#include "runtime/dispatch.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/global_names.h"
#include "runtime/methods/inherited_calls.h"
#include "runtime/control/loops.h"
#include "runtime/fast/loops_inline.h"
#include "runtime/text/member_bytes.h"
#include "runtime/member_router.h"
#include "runtime/methods/operator_members.h"
#include "runtime/collections/query.h"
#include "runtime/objects/objects.h"
#include "runtime/text/regexp.h"
#include "runtime/collections/sequences.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/state.h"
#include "runtime/methods/user_methods.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <pthread.h>

namespace tanvo {

using namespace ast;

namespace {

// ==== Small helpers ====

Spanned const* innermost_spanned(Expr const& expr, Expr const*& inner)
{
    // Leaves the first node that is no wrapper in `inner` and returns the wrapper directly around
    // it, or null when there is none. With two wrappers around an operator, the result is the
    // inner one. Unlike `bare` below, the loop does not test a wrapper for an empty expression, so
    // wrappers passed here must be filled.
    Spanned const* span = nullptr;
    inner = &expr;
    while (auto const* spanned = inner->get_if<Spanned>()) {
        span = spanned;
        inner = spanned->expr.get();
    }
    return span;
}

// `Expr::unwrapped`, inline for the hot callers: every operand passes here.
Expr const& bare(Expr const& expr)
{
    Expr const* inner = &expr;
    while (auto const* spanned = inner->get_if<Spanned>()) {
        // An empty wrapper ends the walk and is returned as it is, so the caller sees a node of
        // kind Spanned rather than a null dereference.
        if (!spanned->expr)
            break;
        inner = spanned->expr.get();
    }
    return *inner;
}

// The normalised name of a call. A hint set on the node answers without looking at the text.
// Otherwise the returned view may point into `storage`, so the caller keeps that string alive, and
// unchanged, for as long as it uses the name.
std::string_view call_name(Call const& call, std::string& storage)
{
    if (call.call_hint != CallHint::None)
        return call_hint_canonical_name(call.call_hint);
    return names::normalize_cow(call.name, storage);
}

// The words that answer a loop signal whatever a script defines.
std::optional<FlowKind> loop_control_word(std::string_view normalized)
{
    if (normalized == "loop_abort" || normalized == "loopabort")
        return FlowKind::LoopAbort;
    if (normalized == "loop_continue" || normalized == "loopcontinue")
        return FlowKind::LoopContinue;
    return std::nullopt;
}

// Compares exact spellings, so the argument has to be normalised already, as the result of
// `call_name` is.
bool is_loop_name(std::string_view normalized)
{
    return normalized == "loop" || normalized == "while" || normalized == "whileloop" || normalized == "while_loop";
}

// ==== Forms ====

Result<Flow> eval_variable(Runtime& rt, Variable const& variable)
{
    // A thread variable is looked up by its folded name alone and no local scope is searched. On
    // the fast route the node's address goes along with the name. A name that is not found reads
    // as null and raises no error.
    if (variable.scope == VarScope::Thread) {
        std::string_view folded = variable.key.get(variable.name);
        if (fast_paths_on(rt)) {
            if (auto const* entry = rt.thread_vars.find_at(&variable, folded))
                return Flow::normal(entry->second);
        }
        auto value = rt.lookup_thread_var_value_name(NormalizedName(folded, NormalizedName::Folded {}));
        return Flow::normal(value ? std::move(*value) : Value::null());
    }
    // The slot is only a hint about the innermost frame: that frame may hold another name there,
    // or nothing. Hence the comparison of names, and on a mismatch the search by name below.
    if (variable.local_slot && !rt.scopes.empty()) {
        NamedSlot const* slot = rt.scopes.back()->slot_at(*variable.local_slot);
        // The slot holds the normalised name, so this compares as normalising would.
        if (slot && names::normalized_eq(slot->name, variable.name))
            return Flow::normal(slot->value);
    }
    NormalizedName name(variable.key.get(variable.name), NormalizedName::Folded {});
    if (Value const* value = rt.find_local(name))
        return Flow::normal(*value);
    // A local reference to a script type's name, unless a thread variable holds the name, makes
    // an instance of the type.
    if (rt.registry.type(variable.name) && !rt.lookup_thread_var_value_name(name))
        return Flow::normal(TRY(object_from_args(rt, variable.name, {})));
    // An unknown local reads as null. The undefined-variable error belongs to bare words, which
    // the parser delivers as calls without arguments and `eval_bare_word` handles.
    return Flow::normal(Value::null());
}

// The name of a binding: its literal name, or the rendered value of its name expression.
Result<Flow> binding_name(Runtime& rt, Binding const& binding, std::string& computed, std::string_view& name)
{
    // A computed name is rendered into `computed` and `name` then views that string, so the caller
    // declares both and keeps them together. A signal raised by the name expression comes back as
    // the result, and the caller must pass it on before it uses `name`. A normal flow means that
    // `name` is set.
    name = binding.name;
    if (!binding.name_expr)
        return Flow::normal();
    auto flow = TRY(eval_value_or_flow(rt, *binding.name_expr));
    if (flow.is_signal())
        return flow;
    computed = render(flow.value());
    name = computed;
    return Flow::normal();
}

// Bindings run from left to right and each is stored before the next one is evaluated, so a later
// initialiser can read an earlier name. An error or a signal stops the declaration there, and the
// bindings stored before it stay.
Result<Flow> eval_local_decl(Runtime& rt, LocalDecl const& declaration)
{
    for (auto const& binding : declaration.bindings) {
        std::string computed;
        std::string_view name;
        if (auto flow = TRY(binding_name(rt, binding, computed, name)); flow.is_signal())
            return flow;
        Value value = Value::null();
        if (binding.value) {
            auto flow = TRY(eval_value_or_flow(rt, *binding.value));
            if (flow.is_signal())
                return flow;
            value = ScopeFrame::bound_value(flow.release_value());
        }
        // Without a frame there is nowhere to store the binding, yet its name and value
        // expressions have run by now, so their effects and errors are the same as with a frame.
        if (rt.scopes.empty())
            continue;
        // Only a computed name is folded per run.
        NormalizedName key = binding.name_expr ? NormalizedName(name)
                                               : NormalizedName(binding.key.get(binding.name), NormalizedName::Folded {});
        ScopeFrame& frame = *rt.scopes.back();
        // The slot is tried first and may decline. The value is therefore passed without a move,
        // so that the insertion by name below still has it.
        if (binding.local_slot && frame.try_insert_lowered_named_slot(*binding.local_slot, key.text(), value))
            continue;
        frame.insert_normalized(key, std::move(value));
    }
    return Flow::normal();
}

// Declares thread variables and answers void, except for a single binding without an initialiser,
// which answers the variable's current value. A declaration of two names without initialisers thus
// yields void, while the same form with one name works as a read.
Result<Flow> eval_thread_decl(Runtime& rt, ThreadDecl const& declaration)
{
    bool single = declaration.bindings.size() == 1 && !declaration.bindings[0].value;
    Value answer;
    for (auto const& binding : declaration.bindings) {
        std::string computed;
        std::string_view name;
        if (auto flow = TRY(binding_name(rt, binding, computed, name)); flow.is_signal())
            return flow;
        std::string storage;
        std::string_view key = binding.name_expr ? names::normalize_cow(name, storage) : binding.key.get(binding.name);
        Value value;
        if (binding.value) {
            auto flow = TRY(eval_value_or_flow(rt, *binding.value));
            if (flow.is_signal())
                return flow;
            value = flow.release_value();
        } else {
            // Without an initialiser the variable keeps what it holds, and a new one starts as
            // null. The value is copied out of the table before `declare_thread_var` is called, so
            // the iterator is not used after the table may have changed.
            auto it = rt.thread_vars.find(key);
            value = it != rt.thread_vars.end() ? it->second : Value::null();
            if (single)
                answer = value;
        }
        declare_thread_var(rt, &binding, key, std::move(value));
    }
    return Flow::normal(std::move(answer));
}

Result<Flow> eval_unary(Runtime& rt, Unary const& unary)
{
    auto operand = TRY(eval_value_or_flow(rt, *unary.expr));
    if (operand.is_signal())
        return operand;
    auto result = unary_op(unary.op, operand.release_value());
    // Only a failure of the operator itself gets the operator's position. An error inside the
    // operand has already left through TRY above.
    if (result.is_error())
        return attach_expr_span(result.release_error(), unary.op_span);
    return Flow::normal(result.release_value());
}

// Arithmetic on two plain integers, as the operator answers it; nothing on overflow, on a zero
// divisor, for any other operator or kind, and where a script defines integer operators.
std::optional<Value> small_integer_arithmetic(Runtime const& rt, BinaryOperator op, Value const& left, Value const& right)
{
    if (!is_arithmetic(op) || !left.is(ValueKind::SmallInteger) || !right.is(ValueKind::SmallInteger))
        return std::nullopt;
    if (!fast_paths_on(rt) || !integer_binary_operator_unshadowed(rt, op))
        return std::nullopt;
    // An empty result is no error. For 7 divided by 0 nothing is returned, `combine_binary` goes
    // on to `eval_binary_op_value`, and the general operator decides what the division answers.
    auto result = integer_arithmetic(op, left.small_integer(), right.small_integer());
    if (!result)
        return std::nullopt;
    return Value::small_integer(*result);
}

// Applies one binary operator to an already evaluated left operand.
Result<Flow> combine_binary(Runtime& rt, Binary const& node, Value left)
{
    // `And` answers a boolean: false when the left operand is falsy, with the right one not
    // evaluated, otherwise the truthiness of the right. A signal from the right operand passes
    // through in place of a boolean.
    if (node.op == BinaryOperator::And) {
        if (!left.is_truthy())
            return Flow::normal(Value::boolean(false));
        auto right = TRY(eval_value_or_flow(rt, *node.right));
        if (right.is_signal())
            return right;
        return Flow::normal(Value::boolean(right.value().is_truthy()));
    }
    // `Or` answers an operand, not a boolean: the left value when it is truthy, otherwise whatever
    // the right operand gives, signals included.
    if (node.op == BinaryOperator::Or) {
        if (left.is_truthy())
            return Flow::normal(std::move(left));
        return eval_value_or_flow(rt, *node.right);
    }
    auto right = TRY(eval_value_or_flow(rt, *node.right));
    if (right.is_signal())
        return right;
    // The two quick attempts read the operands without taking them, because either may decline.
    // Only the general operator at the end receives them by move.
    if (auto result = small_integer_arithmetic(rt, node.op, left, right.value()))
        return Flow::normal(std::move(*result));
    if (auto result = quick_text_binary(rt, node.op, left, right.value()))
        return Flow::normal(std::move(*result));
    return Flow::normal(TRY(eval_binary_op_value(rt, node.op, node.op_span, std::move(left), right.release_value())));
}

// One operator of a left-nested chain, with the span of the wrapper around it (if any).
struct ChainLink {
    Binary const* node;
    // Null when the operator has no wrapper, and also for the outermost operator of a chain, whose
    // wrapper is the caller's business.
    SourceSpan const* span;
};

// A few links live on the machine stack; longer chains spill into the heap, so that a short
// chain of integer operations allocates nothing.
class ChainLinks {
public:
    // Links 0 to 15 go into the array and link 16 becomes entry 0 of the spill, which is the
    // mapping that `operator[]` reverses. A push may move the spill, so a reference taken from
    // `operator[]` should not be kept across one.
    void push(ChainLink link)
    {
        if (m_count < m_inline.size())
            m_inline[m_count] = link;
        else
            m_spill.push_back(link);
        ++m_count;
    }
    size_t size() const { return m_count; }
    ChainLink const& operator[](size_t i) const { return i < m_inline.size() ? m_inline[i] : m_spill[i - m_inline.size()]; }

private:
    // Left uninitialised: only the first m_count entries are ever read.
    std::array<ChainLink, 16> m_inline;
    std::vector<ChainLink> m_spill;
    // Counts the links in both stores together, so it is also the index of the next link.
    size_t m_count = 0;
};

// A left-nested chain `((a op b) op c) op ...` runs in a loop over its operators, innermost
// first, so that chains of any length use constant stack depth. The result, the order of
// evaluation and the error positions equal those of nested evaluation.
// The integer evaluator answers no call that has arguments, so it is not asked about one.
bool integer_operand_possible(Expr const& operand)
{
    // True only means that the integer evaluator is worth asking, and it may still decline. An
    // integer literal, a variable, a nested operator and a call without arguments pass. A string
    // literal does not, which is what sends `eval_binary` to its concatenation branch.
    Expr const& node = bare(operand);
    if (auto const* literal = node.get_if<Literal>())
        return literal->value.is_integer();
    auto const* call = node.get_if<Call>();
    return !call || call->args.empty();
}

// Operands that need no trip through the dispatcher: a local read where it lies, and integer
// arithmetic the integer evaluator answers. Anything else, an error included, is left to the
// general path, which the fast evaluators leave nothing behind for.
std::optional<Value> quick_operand(Runtime const& rt, Expr const& node)
{
    // `fast_paths_on` is not tested here: the callers do so before they ask. An empty answer means
    // that nothing has been evaluated yet as far as the caller is concerned, so it runs the whole
    // operand on the general path.
    if (auto const* variable = node.get_if<Variable>()) {
        // Thread variables are left to `eval_variable`, which has its own quick lookup for them.
        if (variable->scope != VarScope::Local)
            return std::nullopt;
        if (Value const* value = read_variable_in_place(rt, *variable))
            return *value;
        return std::nullopt;
    }
    auto const* binary = node.get_if<Binary>();
    if (!binary)
        return std::nullopt;
    if (integer_operand_possible(*binary->left)) {
        if (!integer_binary_operator_unshadowed(rt, binary->op))
            return std::nullopt;
        auto answer = eval_plain_integer_binary_value(rt, binary->op, *binary->left, *binary->right);
        if (answer.is_error())
            return std::nullopt;
        return std::move(answer.value());
    }
    // A string literal on the left is no integer operand, so it never reaches the evaluator above.
    if (Literal const* prefix = concatenation_prefix(*binary))
        return concatenation_value(rt, *binary, prefix);
    return std::nullopt;
}

// Works in stages. First the whole expression is offered to the integer evaluator or, if the left
// operand rules that out, to the concatenation evaluator. If that gives no answer, a lone operator
// evaluates its left operand and goes to `combine_binary`. A left-nested chain is unrolled into
// links and run in a loop.
Result<Flow> eval_binary(Runtime& rt, Binary const& outer)
{
    if (integer_operand_possible(*outer.left)) {
        if (fast_paths_on(rt) && integer_binary_operator_unshadowed(rt, outer.op)) {
            // There are three outcomes: an error, which gets the operator's position and ends the
            // evaluation; a value, which is the result; and an empty optional, by which the
            // evaluator declines, so that the general stages below run.
            auto answer = eval_plain_integer_binary_value(rt, outer.op, *outer.left, *outer.right);
            if (answer.is_error())
                return attach_expr_span(answer.release_error(), outer.op_span);
            if (answer.value())
                return Flow::normal(std::move(*answer.value()));
        }
    } else if (Literal const* prefix = concatenation_prefix(outer); prefix && fast_paths_on(rt)) {
        if (auto text = concatenation_value(rt, outer, prefix))
            return Flow::normal(std::move(*text));
    }
    // A single operator needs no chain; its own wrapper is the caller's, as below.
    Expr const* left_inner = nullptr;
    innermost_spanned(*outer.left, left_inner);
    if (!left_inner->is<Binary>()) {
        auto first = TRY(eval_value_or_flow(rt, *outer.left));
        if (first.is_signal())
            return first;
        return combine_binary(rt, outer, first.release_value());
    }
    ChainLinks links;
    // The outermost operator goes in first, with no span, as its wrapper was seen by whoever
    // called this function.
    links.push({ &outer, nullptr });
    Expr const* leftmost = outer.left.get();
    // Walks down the left operands until one is no binary operator. For `((a + b) - c) * d` the
    // links become `*`, `-`, `+` and the walk stops at `a`. Wrappers on the way are skipped, but
    // the innermost one is kept with its link for error positions.
    while (true) {
        Expr const* inner = nullptr;
        Spanned const* wrapper = innermost_spanned(*leftmost, inner);
        auto const* binary = inner->get_if<Binary>();
        if (!binary)
            break;
        links.push({ binary, wrapper ? &wrapper->span : nullptr });
        leftmost = binary->left.get();
    }
    auto first = TRY(eval_value_or_flow(rt, *leftmost));
    if (first.is_signal())
        return first;
    Value running = first.release_value();
    // Backwards, so the innermost operator comes first. With 1, 2, 1 and 4 for `((a + b) - c) *
    // d`, `running` goes from 1 to 3, 2 and 8. Short-circuiting still works link by link: in a
    // chain of `And`, a false `running` stays false and no further right operand is evaluated.
    for (size_t i = links.size(); i-- > 0;) {
        ChainLink const& link = links[i];
        auto step = combine_binary(rt, *link.node, std::move(running));
        if (step.is_error()) {
            // The outermost operator's wrapper belongs to the caller, which attaches it.
            if (link.span)
                return attach_expr_span(step.release_error(), *link.span);
            return step.release_error();
        }
        // A signal from a right operand leaves the chain at once, and the operators further out
        // are not applied.
        if (step.value().is_signal())
            return step.release_value();
        running = step.release_value().release_value();
    }
    return Flow::normal(std::move(running));
}

Result<Flow> eval_conditional(Runtime& rt, Conditional const& conditional)
{
    auto condition = TRY(eval_value_or_flow(rt, *conditional.condition));
    if (condition.is_signal())
        return condition;
    bool truthy = condition.value().is_truthy();
    // If the then-part is a return whose operand is itself a return, the outer one counts as bare.
    // A truthy condition then signals Return without a value, and a falsy one evaluates the inner
    // return. `else_expr` is not consulted in this form.
    if (Expr const* inner_return = legacy_bare_return_following_expr(*conditional.then_expr)) {
        if (truthy)
            return Flow::signal(FlowKind::Return);
        return rt.eval_expr(*inner_return);
    }
    return rt.eval_expr(truthy ? *conditional.then_expr : *conditional.else_expr);
}

Result<Flow> eval_branch_body(Runtime& rt, Expr const& body, bool fast)
{
    if (auto const* block = body.get_if<Block>(); fast && block) {
        // One statement that may declare a variable or make a capture is enough to need a frame,
        // and the whole body then goes through `eval_block`. An empty body counts as free and
        // reaches `run_block` without a frame.
        bool free = std::ranges::all_of(block->body, [](Expr const& statement) { return frame_free(statement); });
        // A lone statement left uncollected is what the list loop would run by itself.
        if (free && block->body.size() == 1 && rt.out.collect_depth == 0 && rt.out.discard_depth == 0)
            return eval_statement(rt, block->body[0]);
        if (free)
            return engine::run_block(rt, *block);
    }
    return rt.eval_expr(body);
}

Result<Flow> eval_if(Runtime& rt, If const& node)
{
    bool fast = fast_paths_on(rt);
    for (auto const& branch : node.branches) {
        if (fast) {
            // An empty answer means that the quick evaluator declined, and the condition is
            // evaluated in full below. A definite answer has to be acted on here, with `continue`
            // for a falsy one, or the condition would run twice.
            if (auto truth = TRY(eval_hot_truthy_expr(rt, branch.condition))) {
                if (*truth)
                    return eval_branch_body(rt, branch.body, fast);
                continue;
            }
        }
        auto condition = TRY(eval_value_or_flow(rt, branch.condition));
        // A signal raised inside a condition leaves the whole statement, and neither a later
        // branch nor the else part is tried.
        if (condition.is_signal())
            return condition;
        if (condition.value().is_truthy())
            return eval_branch_body(rt, branch.body, fast);
    }
    if (node.else_branch)
        return eval_branch_body(rt, *node.else_branch, fast);
    return Flow::normal();
}

Result<Flow> eval_block(Runtime& rt, Block const& block)
{
    // The result is held in a variable rather than unwrapped by TRY, because an error or a signal
    // must not return before the frame is popped. The frame is also taken off the stack before the
    // merge, so that the enclosing frame is the innermost one by then.
    rt.scopes.push_back(ScopeFrame::new_scope());
    auto result = engine::run_block(rt, block);
    ScopeRef frame = std::move(rt.scopes.back());
    rt.scopes.pop_back();
    rt.merge_block_scope_into_parent(std::move(frame));
    return result;
}

// An operator under at most one position wrapper, run as the dispatcher would run it: one step,
// the wrapper's position on an error.
Result<Flow> signal_of_operator(Runtime& rt, Expr const& operand, Binary const& binary, FlowKind kind)
{
    // Calls `eval_binary` directly instead of going through `Runtime::eval_expr`, so it has to do
    // that function's work itself: the stack check, the step count and the wrapper's position on
    // errors.
    auto const* wrapper = operand.get_if<Spanned>();
    bool one_level = !wrapper || &wrapper->expr->unwrapped() == wrapper->expr.get();
    // Operands with several wrappers take the general route, which handles nested positions. So do
    // an exhausted stack and a spent budget, because `eval_expr` is where those two errors are
    // raised.
    if (!one_level || stack_nearly_exhausted() || rt.step_budget == 0) {
        auto flow = TRY(rt.eval_expr(operand));
        return Flow::signal(kind, flow.release_value());
    }
    --rt.step_budget;
    auto flow = eval_binary(rt, binary);
    if (flow.is_error()) {
        if (wrapper)
            return attach_expr_span(flow.release_error(), wrapper->span);
        return flow;
    }
    return Flow::signal(kind, flow.value().release_value());
}

Result<Flow> eval_signal(Runtime& rt, ExprBox const& operand, FlowKind kind)
{
    if (!operand)
        return Flow::signal(kind);
    Expr const& node = bare(*operand);
    // A return directly inside a return makes the outer one bare: the signal carries no value and
    // the inner operand is not evaluated. This agrees with how `eval_conditional` reads the same
    // form.
    if (kind == FlowKind::Return && node.is<Return>())
        return Flow::signal(kind);
    if (fast_paths_on(rt)) {
        if (auto value = quick_operand(rt, node))
            return Flow::signal(kind, std::move(*value));
        if (auto const* binary = node.get_if<Binary>())
            return signal_of_operator(rt, *operand, *binary, kind);
    }
    // A loop signal carries void, so yielding it yields void.
    auto flow = TRY(rt.eval_expr(*operand));
    return Flow::signal(kind, flow.release_value());
}

namespace {

// A spread argument is marked by a reserved argument name, so it also counts as a named argument.
// Tests that reject named arguments therefore reject spreads, while code that accepts names has to
// ask for this one separately.
bool is_spread(Argument const& arg) { return arg.name && names::normalized_eq(*arg.name, "__tanvo_spread__"); }

std::optional<std::string> arg_name(Argument const& arg)
{
    return arg.name ? std::optional(names::normalize(*arg.name)) : std::nullopt;
}

// Evaluates one argument to a plain value. A signal of whatever kind, a loop signal included,
// becomes an error here, since an argument list has no way to carry a signal on to the caller.
[[gnu::always_inline]] inline Result<Value> eval_arg_value(Runtime& rt, Argument const& arg)
{
    auto flow = TRY(eval_value_or_flow(rt, arg.value));
    if (flow.is_signal())
        return TanvoError("return cannot be used as a method argument");
    return flow.release_value();
}

// The arguments evaluated before are taken first.
Result<args::ArgValues> eval_arg_values(Runtime& rt, std::span<Argument const> args,
    std::vector<EvaluatedArg> before = {})
{
    args::ArgValues values;
    for (auto& arg : before)
        values.add(std::move(arg.value), std::move(arg.name));
    // Arguments run from left to right. A spread is evaluated like the others and then expanded in
    // place, so one written argument may add several values or none.
    for (auto const& arg : args) {
        Value value = TRY(eval_arg_value(rt, arg));
        if (is_spread(arg))
            TRY(spread_into_args(rt, std::move(value), values));
        else
            values.add(std::move(value), arg_name(arg));
    }
    return values;
}

}

Result<Flow> eval_call(Runtime& rt, Call const& call)
{
    // Filled when the site route has run the call's argument and then declined. It is handed on so
    // that the argument is not evaluated a second time, which would repeat its side effects.
    std::optional<Value> evaluated;
    // A site resolves to a script method only past the checks that follow it, so a hit skips them.
    if (fast_paths_on(rt) && !rt.methods.unbound.empty()) {
        if (auto answer = eval_user_call_at_resolved_site(rt, call, evaluated))
            return std::move(*answer);
    }
    return eval_call_past_site(rt, call, evaluated);
}

}

Result<Flow> eval_call_past_site(Runtime& rt, Call const& call, std::optional<Value>& evaluated)
{
    // The routes guarded by this flag serve script methods, so they are pointless while no such
    // method is defined.
    bool fast = fast_paths_on(rt) && !rt.methods.unbound.empty();
    std::string storage;
    std::string_view name = call_name(call, storage);
    // A value in `evaluated` means that the quick site route has already run the call's argument.
    // The checks in this block come before any argument is evaluated, so they are skipped then.
    if (!evaluated) {
        if (auto kind = loop_control_word(name))
            return Flow::signal(*kind);
        if (auto answer = fast_paths_on(rt) ? call_resolved_row_without_args(rt, call, name) : std::nullopt) {
            if (answer->is_error())
                return attach_unknown_call_name_span(answer->release_error(), call.name, call.name_span);
            return flow_after_call(rt, answer->release_value());
        }
        if (auto answer = fast_paths_on(rt) ? construct_script_type_without_args(rt, call, name) : std::nullopt) {
            if (answer->is_error())
                return attach_unknown_call_name_span(answer->release_error(), call.name, call.name_span);
            return flow_after_call(rt, answer->release_value());
        }
        // A call without arguments may be a read of a variable. It is tried only when no global
        // has the name, so a global is preferred to a variable here.
        if (call.args.empty() && !global_tag_exists_normalized(rt, name)) {
            if (auto value = rt.lookup_bare_identifier(call.name))
                return Flow::normal(std::move(*value));
        }
    }
    if (fast) {
        // This attempt may fill `evaluated` before it declines, hence the second test of it below:
        // the positional attempt evaluates the arguments itself and must not follow one that has
        // already done so.
        if (auto answer = eval_simple_user_call_one_arg(rt, call, name, evaluated))
            return std::move(*answer);
        if (!evaluated) {
            if (auto answer = eval_user_call_positional(rt, call, name))
                return std::move(*answer);
        }
    }
    std::vector<EvaluatedArg> args;
    if (evaluated) {
        args.push_back({ std::move(*evaluated), std::nullopt });
    } else if (builds_from_arg_values(name) && fast_paths_on(rt)) {
        // These constructors read only the values, so a spread goes into them as it is.
        auto values = TRY(eval_arg_values(rt, call.args));
        // Asked only after the arguments have run, since running them can define a script method
        // of this name. In that case the values are turned back into an argument list and the call
        // goes on to the router, with nothing evaluated twice.
        if (rt.methods.unbound.empty() || !rt.methods.unbound.contains(name))
            return flow_after_call(rt, construct_from_arg_values(name, std::move(values).take_values()));
        args = std::move(values).to_args();
    } else if (name == "map" && fast_paths_on(rt) && keyword_map_call(call)
        && (rt.methods.unbound.empty() || !rt.methods.unbound.contains(name))) {
        // If no map is made, the call goes on with the contents of `args`, so the arguments are
        // not evaluated again by the general branch.
        if (auto map = TRY(eval_keyword_map(rt, call.args, args)))
            return flow_after_call(rt, std::move(*map));
    } else {
        args = TRY(eval_args(rt, call.args));
    }
    // A script method replaces a built-in constructor of the same name, so constructors are asked
    // only while there is none. `args` is passed without a move because the constructor may
    // decline, and the router then needs the list.
    if (rt.methods.unbound.empty() || !rt.methods.unbound.contains(name)) {
        if (auto constructed = construct_builtin_value(rt, name, args))
            return flow_after_call(rt, std::move(*constructed));
    }
    auto value = call_global_at_site(rt, call, std::move(args));
    if (value.is_error())
        return attach_unknown_call_name_span(value.release_error(), call.name, call.name_span);
    return flow_after_call(rt, value.release_value());
}

namespace {

// A capture called with a few positional arguments: their values go into its frame without an
// argument list. Nothing, with nothing evaluated, for any other call.
std::optional<Result<Flow>> invoke_capture_positionally(Runtime& rt, Value const& callee, std::span<Argument const> args)
{
    constexpr size_t MOST = 4;
    // Every reason to decline is tested before the first argument runs. An empty optional makes
    // `eval_invoke` evaluate the whole argument list, so declining later would run some arguments
    // twice.
    if (!callee.is(ValueKind::Capture) && !callee.is(ValueKind::Continuation))
        return std::nullopt;
    if (args.size() > MOST || !fast_paths_on(rt)
        || std::ranges::any_of(args, [](Argument const& arg) { return arg.name.has_value(); }))
        return std::nullopt;
    // Held for the arguments' run: they may drop the last value that names the capture.
    Value held = callee;
    std::array<Value, MOST> values;
    for (size_t i = 0; i < args.size(); ++i) {
        auto value = eval_arg_value(rt, args[i]);
        // The error is returned inside a filled optional. An empty one would mean that the call
        // was declined and would send it down the general route.
        if (value.is_error())
            return Result<Flow>(value.release_error());
        values[i] = value.release_value();
    }
    auto value = invoke_capture_held(rt, held, { values.data(), args.size() }, CONTAIN_RETURN);
    if (value.is_error())
        return Result<Flow>(value.release_error());
    return Result<Flow>(flow_after_call(rt, value.release_value()));
}

Result<Flow> eval_invoke(Runtime& rt, Invoke const& node)
{
    // The target is evaluated before the arguments, and a signal from it ends the call with no
    // argument run.
    auto callee = TRY(eval_value_or_flow(rt, *node.target));
    if (callee.is_signal())
        return callee;
    if (auto answer = invoke_capture_positionally(rt, callee.value(), node.args))
        return std::move(*answer);
    auto args = TRY(eval_args(rt, node.args));
    return invoke_evaluated(rt, callee.release_value(), std::move(args));
}

Result<Flow> eval_target_call(Runtime& rt, TargetCall const& call)
{
    // An empty answer declines the direct route, and the general member call, which can write the
    // receiver back, takes over.
    if (auto direct = eval_direct_invoke(rt, call))
        return std::move(*direct);
    return eval_member_call_with_writeback(rt, call);
}

}

// A call given a block fails where it is written, as the same call without a block does.
TanvoError attach_association_call_span(TanvoError error, Expr const& left, Call const& call)
{
    error = attach_unknown_call_name_span(std::move(error), call.name, call.name_span);
    // Errors of the built-in `fail` take no position here, because `should_attach_runtime_span`
    // refuses that name. For other calls the position is that of the whole target, or of the name
    // alone when the target has none.
    if (!should_attach_runtime_span(left))
        return error;
    return attach_expr_span(std::move(error), left.span().value_or(call.name_span));
}

namespace {

Result<Value> eval_association(Runtime& rt, Expr const& left, Value block)
{
    // The target is not run as a call of its own. It is taken apart, its arguments are evaluated,
    // and the block goes along in the same member or global call. Any other kind of target cannot
    // take a block and ends in the error below.
    Expr const& target = left.unwrapped();
    if (auto const* member = target.get_if<TargetCall>()) {
        auto receiver = TRY(eval_value_or_flow(rt, *member->target));
        if (receiver.is_signal())
            return receiver.release_value();
        auto args = TRY(eval_args(rt, member->args));
        auto value = call_member_access(rt, receiver.release_value(), member->method, std::move(args), std::move(block),
            member->method_quoted);
        if (value.is_error())
            return attach_expr_span(value.release_error(), member->method_span);
        return value;
    }
    if (auto const* call = target.get_if<Call>()) {
        std::string storage;
        bool is_while = is_while_association_name(call_name(*call, storage));
        auto args = TRY(is_while ? eval_while_association_args(rt, call->args) : eval_args(rt, call->args));
        auto value = call_global_at_site(rt, *call, std::move(args), std::move(block));
        if (value.is_error())
            return attach_association_call_span(value.release_error(), left, *call);
        return value;
    }
    // A loop signal carries void, which is what the message then names.
    auto operand = TRY(eval_value_or_flow(rt, left));
    return TanvoError(fmt::format("cannot associate capture block with {}", operand.value().type_name()));
}

Result<Flow> eval_associate(Runtime& rt, Associate const& associate)
{
    // The engine is offered the whole association first. An empty answer means it declined, and
    // the tree walker runs it instead.
    if (auto compiled = engine::run_loop(rt, associate))
        return std::move(*compiled);
    return eval_associate_in_walker(rt, associate);
}

}

Result<Flow> eval_associate_in_walker(Runtime& rt, Associate const& associate)
{
    if (auto inline_loop = eval_inline_association(rt, associate)) {
        // An inline loop reports its errors without the call's position, so the position is added
        // here in the same way as for a loop run through the router. A target that is no call has
        // no name to point at, and its error passes unchanged.
        if (inline_loop->is_error()) {
            if (auto const* call = associate.target->unwrapped().get_if<Call>())
                return attach_association_call_span(inline_loop->release_error(), *associate.target, *call);
            return inline_loop->release_error();
        }
        return flow_after_call(rt, inline_loop->release_value());
    }
    auto block = TRY(rt.eval_expr(*associate.capture));
    if (block.is_signal())
        return block;
    Value value = block.release_value();
    // Checked before the target is touched, so with a wrong kind of block neither the target's
    // receiver nor its arguments are evaluated.
    if (!value.is(ValueKind::Capture) && !value.is(ValueKind::Continuation)) {
        TanvoError error(fmt::format("association requires capture block, got {}", value.type_name()));
        if (auto span = associate.capture->span())
            return attach_expr_span(std::move(error), *span);
        return error;
    }
    auto result = TRY(eval_association(rt, *associate.target, std::move(value)));
    return flow_after_call(rt, std::move(result));
}

// ==== Dispatch ====

namespace {

// One branch per form. Inlined into the two callers below, so that the node under a span wrapper
// (nearly every statement and operand) runs without a second pass through `eval_expr`.
[[gnu::always_inline]] inline Result<Flow> eval_form(Runtime& rt, Expr const& expr)
{
    // The switch has no default and control must not run past it, since the end is marked
    // unreachable. A new `ExprKind` therefore needs its own returning case here.
    switch (expr.kind()) {
    case ExprKind::Spanned:
        // Reached when a wrapper sits directly inside another. It starts a new `eval_expr`, which
        // takes a further step from the budget and gives the inner wrapper its chance to add a
        // position.
        return rt.eval_expr(expr);
    case ExprKind::Literal:
        return Flow::normal(expr.as<Literal>().value);
    case ExprKind::Variable:
        return eval_variable(rt, expr.as<Variable>());
    case ExprKind::LocalDecl:
        return eval_local_decl(rt, expr.as<LocalDecl>());
    case ExprKind::ThreadDecl:
        return eval_thread_decl(rt, expr.as<ThreadDecl>());
    case ExprKind::Assign:
        return eval_assign(rt, expr.as<Assign>());
    case ExprKind::AssignProduce:
        return eval_assign_produce(rt, expr.as<AssignProduce>());
    case ExprKind::AssignOp:
        return eval_assign_op(rt, expr.as<AssignOp>());
    case ExprKind::PostfixOp:
        return eval_postfix(rt, expr.as<PostfixOp>());
    case ExprKind::Unary:
        return eval_unary(rt, expr.as<Unary>());
    case ExprKind::Binary:
        return eval_binary(rt, expr.as<Binary>());
    case ExprKind::Conditional:
        return eval_conditional(rt, expr.as<Conditional>());
    case ExprKind::Call:
        return eval_call(rt, expr.as<Call>());
    case ExprKind::Invoke:
        return eval_invoke(rt, expr.as<Invoke>());
    case ExprKind::TargetCall:
        return eval_target_call(rt, expr.as<TargetCall>());
    case ExprKind::InheritedCall:
        return eval_inherited_call(rt, expr.as<InheritedCall>());
    case ExprKind::Associate:
        return eval_associate(rt, expr.as<Associate>());
    case ExprKind::Capture:
        return Flow::normal(make_capture(rt, expr.as<ast::Capture>()));
    case ExprKind::Block:
        return eval_block(rt, expr.as<Block>());
    case ExprKind::Define:
        return eval_define(rt, expr.as<Define>());
    case ExprKind::TypeBody:
        return eval_type_body(rt, expr.as<TypeBody>());
    case ExprKind::TraitBody:
        return eval_trait_body(rt, expr.as<TraitBody>());
    case ExprKind::TraitImport:
        return eval_trait_import(rt, expr.as<TraitImport>());
    case ExprKind::TraitRequire:
        return eval_trait_require(rt, expr.as<TraitRequire>());
    case ExprKind::Query:
        // As with loops, the engine may decline a query by an empty answer, and the evaluator's
        // own query code then runs it.
        if (auto compiled = engine::run_with(rt, expr))
            return std::move(*compiled);
        return eval_query(rt, *expr.as<Query>().query);
    case ExprKind::If:
        return eval_if(rt, expr.as<If>());
    case ExprKind::Return:
        return eval_signal(rt, expr.as<Return>().value, FlowKind::Return);
    case ExprKind::Yield:
        return eval_signal(rt, expr.as<Yield>().value, FlowKind::Yield);
    case ExprKind::YieldHome:
        return eval_signal(rt, expr.as<YieldHome>().value, FlowKind::YieldHome);
    case ExprKind::ReturnHome:
        return eval_signal(rt, expr.as<ReturnHome>().value, FlowKind::ReturnHome);
    }
    __builtin_unreachable();
}

Result<Flow> eval_spanned(Runtime& rt, Spanned const& node)
{
    Expr const* inner = nullptr;
    // A capture is recognised through any number of wrappers and made at once, without a pass
    // through `eval_expr` for each.
    innermost_spanned(*node.expr, inner);
    if (auto const* capture = inner->get_if<ast::Capture>())
        return Flow::normal(make_capture(rt, *capture));
    auto result = eval_form(rt, *node.expr);
    // Only the forms listed in `should_attach_runtime_span` receive the wrapper's position. For
    // the others, such as a conditional or a block, the error keeps what the parts inside gave it.
    if (result.is_error() && should_attach_runtime_span(*node.expr))
        return attach_expr_span(result.release_error(), node.span);
    return result;
}

}

Result<Flow> eval_statement(Runtime& rt, Expr const& statement)
{
    // Neither form takes its wrapper's position, so skipping the wrapper changes nothing; the
    // stack is checked again by every expression below.
    if (fast_paths_on(rt) && !stack_nearly_exhausted()) {
        // On this route the statement itself takes nothing from the step budget; the expressions
        // it evaluates through `eval_expr` still do.
        Expr const& node = bare(statement);
        if (auto const* branches = node.get_if<If>())
            return eval_if(rt, *branches);
        if (auto const* answer = node.get_if<Return>())
            return eval_signal(rt, answer->value, FlowKind::Return);
    }
    return rt.eval_expr(statement);
}

Result<Flow> Runtime::eval_expr(Expr const& expr)
{
    // Deep nesting must end in an ordinary error, not a crash.
    if (stack_nearly_exhausted()) [[unlikely]]
        return nesting_too_deep_error();
    // Once spent it stays spent, so a handler that catches the error cannot go on.
    if (step_budget == 0) [[unlikely]]
        return TanvoError("evaluation step budget exhausted");
    // The test above comes before the decrement, so the count stops at zero: a budget of 1 admits
    // one more call and the next one fails. A node under a single wrapper costs one step in all,
    // since `eval_spanned` goes straight to the form.
    --step_budget;
    if (expr.kind() == ExprKind::Spanned)
        return eval_spanned(*this, expr.as<Spanned>());
    return eval_form(*this, expr);
}

// ==== Operands, operators and arguments ====

namespace {

template<typename T>
Value last_or_void(std::vector<T> const& list)
{
    return list.empty() ? Value() : Value(list.back());
}

Value loop_count_value(Runtime& rt)
{
    // Outside any loop the count reads as 0, whereas `last_or_void` gives void for a missing key
    // or value.
    return Value::small_integer(rt.loops.counts.empty() ? 0 : rt.loops.counts.back());
}

// A call without arguments: a loop accessor, a global, a variable, or else whatever the router
// makes of it, an unknown name reading as an undefined variable.
Result<Flow> eval_bare_word(Runtime& rt, Expr const& expr, Call const& call)
{
    // A shortcut for the exact spelling, taken before the name is normalised. Other spellings
    // reach the same value further down, and a script's own definition of the name wins in both
    // places.
    if (call.name == "loop_count" && !loop_count_defined_by_script(rt))
        return Flow::normal(loop_count_value(rt));
    if (!rt.registry.types.empty() && fast_paths_on(rt)) {
        if (auto made = object_at_type_site(rt, call))
            return flow_after_call(rt, std::move(*made));
    }
    std::string storage;
    std::string_view name = call_name(call, storage);
    // The loop control words are no globals: read as a value they are their signal too.
    if (auto kind = loop_control_word(name))
        return Flow::signal(*kind);
    if (global_tag_exists_normalized(rt, name)) {
        // A script method of the name is called before the loop accessors below are considered, so
        // a script can redefine them.
        if (!rt.methods.unbound.empty() && rt.methods.unbound.contains(name))
            return rt.eval_expr(expr);
        if (name == "loopkey" || name == "loop_key")
            return Flow::normal(last_or_void(rt.loops.keys));
        if (name == "loopvalue" || name == "loop_value")
            return Flow::normal(last_or_void(rt.loops.values));
        if (name == "loop_count")
            return Flow::normal(loop_count_value(rt));
        return rt.eval_expr(expr);
    }
    // The order matters for names that are no globals: a variable is tried first, and the router
    // is asked only when there is none.
    if (auto value = rt.lookup_bare_identifier(call.name))
        return Flow::normal(std::move(*value));
    auto value = call_with_block(rt, call.name, {});
    if (!value.is_error())
        return Flow::normal(value.release_value());
    TanvoError error = value.release_error();
    // The error is reworded only if it concerns this very name. An unknown method met somewhere
    // inside the call is a different failure and keeps its own message.
    if (error.is(ErrorKind::UnknownMethod, name))
        return undefined_variable_error(call.name, call.name_span);
    return attach_unknown_call_name_span(std::move(error), call.name, call.name_span);
}

}

std::optional<Value> eval_quick_operand(Runtime const& rt, Expr const& expr)
{
    if (!fast_paths_on(rt))
        return std::nullopt;
    return quick_operand(rt, bare(expr));
}

Value make_capture(Runtime& rt, ast::Capture const& capture)
{
    return rt.store_capture(rt.includes.tree_owner, capture.body, capture.auto_collect, std::nullopt, &capture.invoked);
}

Result<Flow> eval_value_or_flow(Runtime& rt, Expr const& expr)
{
    Expr const& node = bare(expr);
    auto const* call = node.get_if<Call>();
    // A call without arguments is read as a bare word, not as a plain call, so a misspelt variable
    // ends in an undefined-variable error and not in an unknown method.
    if (call && call->args.empty())
        return eval_bare_word(rt, expr, *call);
    if (fast_paths_on(rt)) {
        // A call without a position wrapper adds no position of its own to an error.
        if (call && &node == &expr && !stack_nearly_exhausted())
            return eval_call(rt, *call);
        if (auto value = quick_operand(rt, node))
            return Flow::normal(std::move(*value));
    }
    // Passes `expr` and not `node`, so that the wrapper's position can still be added to an error.
    return rt.eval_expr(expr);
}

Result<Value> eval_binary_op_value(Runtime& rt, BinaryOperator op, SourceSpan const& op_span, Value left, Value right)
{
    // An operator defined as a member of the left value comes before the built-in one. An empty
    // answer means that there is none for this operator, so both operands are kept intact until
    // the built-in operator takes them. Errors from either get the operator's position.
    if (operator_member_may_apply(rt, left)) [[unlikely]] {
        if (auto answer = call_operator_member(rt, left, op, right)) {
            if (answer->is_error())
                return attach_expr_span(answer->release_error(), op_span);
            return std::move(*answer);
        }
    }
    auto result = binary_op(op, std::move(left), std::move(right));
    if (result.is_error())
        return attach_expr_span(result.release_error(), op_span);
    return result;
}

Result<Value> eval_argument_value(Runtime& rt, Argument const& arg) { return eval_arg_value(rt, arg); }

bool keyword_map_call(Call const& call)
{
    if (call.args.empty() || call.args.size() > ValueMap::SMALL_ENTRIES)
        return false;
    // A spread carries a name too, so it has to be ruled out separately. An empty call and one
    // with more than `SMALL_ENTRIES` arguments were refused above and are left to the general
    // path.
    return std::ranges::all_of(call.args, [](Argument const& arg) { return arg.name && !is_spread(arg); });
}


bool is_builtin_pair_call(Runtime const& rt, Call const& call)
{
    // The tests that only look at the node come before the name is normalised. Asking for unnamed
    // arguments also excludes spreads, so two written arguments are exactly two values.
    if (call.args.size() != 2 || call.args[0].name || call.args[1].name || !fast_paths_on(rt))
        return false;
    std::string storage;
    if (call_name(call, storage) != "pair")
        return false;
    return pair_builtin_unshadowed(rt);
}

namespace {

// Every definition moves the generation on, so the answers hold until the next one.
[[gnu::noinline]] void learn_constructor_definitions(Runtime const& rt)
{
    // Written through a const Runtime, as the record is only a cache. The answers share one
    // generation number, so they must be refreshed together: a constructor added to the record
    // needs its line here, or it would keep a stale answer under a current generation.
    auto& known = rt.methods.constructor_definitions;
    known.generation = rt.registry.method_generation;
    known.pair = rt.methods.unbound.contains("pair");
    known.map = rt.methods.unbound.contains("map");
}

// `defined`: the answer of constructor_definitions for the built-in asked.
template<bool MethodTables::ConstructorDefinitions::*defined>
bool constructor_unshadowed(Runtime const& rt)
{
    if (rt.methods.unbound.empty())
        return true;
    // The name lookups are repeated only after the generation has changed. Until then the question
    // costs one comparison and one read of a flag.
    if (rt.methods.constructor_definitions.generation != rt.registry.method_generation) [[unlikely]]
        learn_constructor_definitions(rt);
    return !(rt.methods.constructor_definitions.*defined);
}

}

bool pair_builtin_unshadowed(Runtime const& rt)
{
    return constructor_unshadowed<&MethodTables::ConstructorDefinitions::pair>(rt);
}

bool map_builtin_unshadowed(Runtime const& rt)
{
    return constructor_unshadowed<&MethodTables::ConstructorDefinitions::map>(rt);
}

Result<std::vector<EvaluatedArg>> eval_args(Runtime& rt, std::span<Argument const> args)
{
    std::vector<EvaluatedArg> evaluated;
    evaluated.reserve(args.size());
    // For the arguments 1, 2, a spread of two items and 5, the first two are stored here. At index
    // 2 the rest goes to `eval_arg_values` together with those two, and the five values come back
    // in written order.
    for (size_t i = 0; i < args.size(); ++i) {
        // From a spread on, items are gathered as values, so that the list is built once at its
        // full size.
        if (is_spread(args[i]))
            return TRY(eval_arg_values(rt, args.subspan(i), std::move(evaluated))).to_args();
        Value value = TRY(eval_arg_value(rt, args[i]));
        evaluated.push_back({ std::move(value), arg_name(args[i]) });
    }
    return evaluated;
}

Result<Flow> invoke_evaluated(Runtime& rt, Value callee, std::vector<EvaluatedArg> args)
{
    // A text that names a global calls it.
    if (callee.is_text() && global_tag_exists(rt, callee.text())) {
        std::string name = callee.text();
        return flow_after_call(rt, TRY(call_with_block(rt, name, std::move(args))));
    }
    // Takes everything else, including a text that names no global.
    auto value = TRY(invoke_value(rt, std::move(callee), std::move(args)));
    return flow_after_call(rt, std::move(value));
}

Flow flow_after_call(Runtime& rt, Value value)
{
    // A call leaves a return or yield meant for its caller in the Runtime, and this turns it into
    // a signal. The entry is cleared as it is taken, or the next call would signal it again. The
    // call's own value is dropped then. A pending return is looked at before a pending yield.
    if (rt.pending_return) {
        Value carried = std::move(*rt.pending_return);
        rt.pending_return.reset();
        return Flow::signal(FlowKind::Return, std::move(carried));
    }
    if (rt.pending_yield) {
        Value carried = std::move(*rt.pending_yield);
        rt.pending_yield.reset();
        return Flow::signal(FlowKind::CallYield, std::move(carried));
    }
    return Flow::normal(std::move(value));
}

Result<Value> call_member_value(Runtime& rt, Value const& receiver, std::string_view method,
    std::vector<EvaluatedArg> args, std::optional<Value> block, bool quoted, std::optional<std::string_view> self_type)
{
    return call_member_access(rt, receiver, method, std::move(args), std::move(block), quoted, self_type);
}

// ==== Positions ====

TanvoError attach_expr_span(TanvoError error, SourceSpan const& span)
{
    return std::move(error).attach_span(span);
}

// Decides whether an error may take the position of the wrapper around an expression. Operators,
// assignments and calls may. Forms that merely contain others may not, so that the more exact
// position of the failing part is left to stand.
bool should_attach_runtime_span(Expr const& expr)
{
    Expr const& node = expr.unwrapped();
    switch (node.kind()) {
    case ExprKind::Assign:
    case ExprKind::AssignProduce:
    case ExprKind::AssignOp:
    case ExprKind::PostfixOp:
    case ExprKind::Binary:
    case ExprKind::Invoke:
    case ExprKind::TargetCall:
    case ExprKind::InheritedCall:
        return true;
    case ExprKind::Call:
        return !names::normalized_eq(node.as<Call>().name, "fail");
    default:
        return false;
    }
}

TanvoError attach_unknown_call_name_span(TanvoError error, std::string_view name, SourceSpan const& name_span)
{
    // Both ends must be set for a position to count. The name is compared as well, so that an
    // unknown method raised deeper in the call is not reported at this call's name.
    bool has_range = error.start() && error.end();
    if (has_range || !error.is(ErrorKind::UnknownMethod, names::normalize(name)))
        return error;
    return std::move(error).attach_span(name_span);
}

TanvoError nesting_too_deep_error() { return TanvoError("expression nesting is too deep"); }

TanvoError undefined_variable_error(std::string_view name, SourceSpan const& span)
{
    return TanvoError(fmt::format("undefined variable `{}`", names::normalize(name))).attach_span(span);
}

// ==== Statement classification ====

bool statement_value_can_be_discarded(Expr const& statement)
{
    Expr const& node = bare(statement);
    // Only the names need room, so the statements without one pass by without it.
    switch (node.kind()) {
    case ExprKind::PostfixOp:
        return true;
    case ExprKind::Call: {
        std::string storage;
        return is_loop_name(call_name(node.as<Call>(), storage));
    }
    case ExprKind::Associate: {
        // `loop(n) => { ... }`: a loop given its body as a block.
        Expr const& target = node.as<Associate>().target->unwrapped();
        std::string storage;
        return target.is<Call>() && is_loop_name(call_name(target.as<Call>(), storage));
    }
    case ExprKind::TargetCall: {
        auto const& call = node.as<TargetCall>();
        // Only a plain variable as the receiver qualifies. For a mutator called on the result of
        // some other expression, the value is kept.
        if (!call.target->unwrapped().is<Variable>())
            return false;
        std::string storage;
        std::string_view name = member_call_name(call, storage);
        return collection_mutator_writeback_candidate(name);
    }
    default:
        return false;
    }
}

bool template_statement_suppresses_output(Expr const& statement)
{
    Expr const& node = statement.unwrapped();
    switch (node.kind()) {
    case ExprKind::LocalDecl:
    case ExprKind::ThreadDecl:
    case ExprKind::Assign:
    case ExprKind::AssignProduce:
    case ExprKind::AssignOp:
    case ExprKind::PostfixOp:
    case ExprKind::Define:
    case ExprKind::TypeBody:
    case ExprKind::TraitBody:
    case ExprKind::TraitImport:
    case ExprKind::TraitRequire:
    case ExprKind::Return:
    case ExprKind::Yield:
    case ExprKind::YieldHome:
    case ExprKind::ReturnHome:
        return true;
    case ExprKind::TargetCall: {
        std::string storage;
        return member_returns_updated_receiver_normalized(member_call_name(node.as<TargetCall>(), storage));
    }
    case ExprKind::Block: {
        auto const& body = node.as<Block>().body;
        // An empty block does not suppress output. The test is needed because the loop below would
        // otherwise accept it.
        if (body.empty())
            return false;
        for (auto const& inner : body) {
            if (!template_statement_suppresses_output(inner))
                return false;
        }
        return true;
    }
    case ExprKind::If: {
        auto const& branches = node.as<If>();
        for (auto const& branch : branches.branches) {
            if (!template_statement_suppresses_output(branch.body))
                return false;
        }
        // Every branch has to suppress output for the statement to do so, but a missing else part
        // has nothing to show and does not count against it.
        return !branches.else_branch || template_statement_suppresses_output(*branches.else_branch);
    }
    case ExprKind::Query:
        return node.as<Query>().query->action.kind == QueryAction::Kind::Do;
    default:
        return false;
    }
}

Expr const* legacy_bare_return_following_expr(Expr const& expr)
{
    // Looks through wrappers on both returns. The pointer returned is the operand with its own
    // wrappers, so evaluating it keeps error positions. It points into the tree and lives only as
    // long as `expr` does.
    auto const* outer = expr.unwrapped().get_if<Return>();
    if (!outer || !outer->value)
        return nullptr;
    Expr const& operand = *outer->value;
    if (operand.unwrapped().is<Return>())
        return &operand;
    return nullptr;
}

namespace {

// Bounds the mutual recursion of the two functions below. Beyond this depth they answer no, which
// costs only the block's own frame and leaves the result unchanged.
constexpr int FRAME_FREE_DEPTH = 16;

bool frame_free_call(Expr const& node, int depth);

// As side-effect free, but with the calls below among the parts.
bool frame_free_operand(Expr const& expr, int depth)
{
    Expr const& node = expr.unwrapped();
    if (node.is<TargetCall>() || node.is<Call>())
        return frame_free_call(node, depth);
    if (hot_member_expr_side_effect_free(node))
        return true;
    // These forms add no frame needs of their own, so they are as frame-free as their children.
    // Anything else that got this far is refused.
    bool composite = node.is<Unary>() || node.is<Binary>() || node.is<Conditional>();
    return composite && depth < FRAME_FREE_DEPTH
        && all_children(node, [depth](Expr const& child) { return frame_free_operand(child, depth + 1); });
}

// A collection read or insert on a local or thread variable (which names no new local where
// none is found), or `pair(k, v)` or `map(k = v, ...)`, of frame-free
// arguments: whatever script method the call reaches runs in a frame of its own.
bool frame_free_call(Expr const& node, int depth)
{
    if (depth >= FRAME_FREE_DEPTH)
        return false;
    std::span<Argument const> args;
    std::string storage;
    if (auto const* member = node.get_if<TargetCall>()) {
        // The receiver must be a plain variable and the method name unquoted. Refusing named
        // arguments below also keeps spreads out.
        auto const* receiver = member->target->unwrapped().get_if<Variable>();
        if (!receiver || member->method_quoted)
            return false;
        std::string_view name = member_call_name(*member);
        bool listed = false;
        for (std::string_view read : { "insert", "append", "push", "find", "get", "at", "contains", "size" })
            listed |= name == read;
        if (!listed || std::ranges::any_of(member->args, [](Argument const& arg) { return arg.name.has_value(); }))
            return false;
        args = member->args;
    } else if (auto const* call = node.get_if<Call>()) {
        std::string_view name = call_name(*call, storage);
        // `pair` is accepted with exactly two unnamed arguments and `map` only in its keyword
        // form; other uses of these names are refused.
        bool pair = name == "pair" && call->args.size() == 2 && !call->args[0].name && !call->args[1].name;
        if (!pair && !(name == "map" && keyword_map_call(*call)))
            return false;
        args = call->args;
    } else {
        return false;
    }
    // For `a->insert(pair(k, v))` the insert is examined at depth 0, the pair at depth 1 and `k`
    // and `v` at depth 2. One argument that is not frame-free rules out the whole call.
    return std::ranges::all_of(args, [depth](Argument const& arg) { return frame_free_operand(arg.value, depth + 1); });
}

}

// A statement that can neither define a variable nor make a capture nor run a statement in the
// current frame. A block of such statements would only push an empty frame and merge nothing
// back, so it runs in the enclosing frame.
bool frame_free(Expr const& statement)
{
    Expr const& node = statement.unwrapped();
    // The test for a returned value is stricter than the one for a statement: a call that would
    // pass by itself on the last line is not accepted as the operand of a return.
    if (auto const* answer = node.get_if<Return>())
        return !answer->value || hot_member_expr_side_effect_free(*answer->value);
    return hot_member_expr_side_effect_free(node) || frame_free_call(node, 0);
}

Result<Flow> eval_in_block_frame(Runtime& rt, std::span<Expr const> statements)
{
    // The same frame handling as in `eval_block`, for a list of statements: the frame is popped
    // after an error or a signal too, and merged only once it is off the stack.
    rt.scopes.push_back(ScopeFrame::new_scope());
    auto result = rt.eval_program_flow(statements);
    ScopeRef frame = std::move(rt.scopes.back());
    rt.scopes.pop_back();
    rt.merge_block_scope_into_parent(std::move(frame));
    return result;
}

}
