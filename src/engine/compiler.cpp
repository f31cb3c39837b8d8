// The compiler: a statement list into register code, one pass over the lowered tree. It only
// reads the tree, so its output depends on nothing but the tree and can be shared.
#include "engine/code.h"

#include "runtime/args.h"
#include "runtime/collections/call_constructors.h"
#include "runtime/control/captures.h"
#include "runtime/evaluator.h"
#include "runtime/fast/concatenation.h"
#include "runtime/fast/direct_invoke.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/fast/loops_inline.h"
#include "runtime/fast/member_hot.h"
#include "runtime/global_names.h"
#include "runtime/methods/call_frames.h"
#include "runtime/names.h"
#include "runtime/objects/member_sites.h"
#include "runtime/variables/assignment.h"
#include "runtime/variables/assignment_detail.h"
#include "runtime/variables/slot_lowering.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

namespace tanvo::engine {

using namespace ast;

namespace {

// Deeper operands are left to the walker, which bounds its own depth.
constexpr int MAX_DEPTH = 200;
constexpr uint16_t MAX_REGISTERS = 16;

enum class Mode : uint8_t { Operand, Expr, Statement };

Expr const& bare(Expr const& expr)
{
    Expr const* inner = &expr;
    while (auto const* spanned = inner->get_if<Spanned>()) {
        if (!spanned->expr)
            break;
        inner = spanned->expr.get();
    }
    return *inner;
}

class Compiler {
public:
    std::unique_ptr<Code> code = std::make_unique<Code>();
    bool failed = false;

    void body(std::span<Expr const> statements)
    {
        uint16_t result = allocate();
        std::vector<size_t> aborts;
        list(statements, result, aborts, true);
        size_t exit = emit({ .op = Op::Exit, .a = result });
        for (size_t at : aborts)
            code->instrs[at].target = uint32_t(exit);
    }

    // A method body's reads of its first `params` slots outside any loop, where its frame is the
    // innermost unless a block pushed one, read them as Params: other code pays nothing for them.
    void read_params(uint16_t params)
    {
        code->params = params;
        for (size_t at : m_frame_reads) {
            Instr& read = code->instrs[at];
            auto const& slot = static_cast<Variable const*>(read.form)->local_slot;
            if (read.op != Op::Local || !slot || *slot >= params)
                continue;
            read.op = Op::Param;
            read.b = uint16_t(*slot);
            if (at > 0 && code->instrs[at - 1].op == Op::LocalBinary)
                code->instrs[at - 1].op = Op::ParamBinary;
        }
        field_params(params);
        auto const& instrs = code->instrs;
        code->leaf = params != 0 && std::ranges::all_of(instrs, [&](Instr const& instr) {
            if (instr.op == Op::PairBinary) {
                size_t at = size_t(&instr - instrs.data());
                return instrs[at + 1].op == Op::Param && instrs[at + 2].op == Op::Param;
            }
            return leaf_op(instr);
        });
        code->leaf_exit = params != 0 && !code->leaf && leaf_reaches_exit();
    }

    // Whether a return (or the end) is reached from the first instruction through leaf
    // instructions alone, along either way of each jump.
    bool leaf_reaches_exit() const
    {
        auto const& instrs = code->instrs;
        std::vector<bool> seen(instrs.size());
        std::vector<size_t> next { 0 };
        while (!next.empty()) {
            size_t at = next.back();
            next.pop_back();
            if (at >= instrs.size() || seen[at])
                continue;
            seen[at] = true;
            Instr const& instr = instrs[at];
            bool leaf = instr.op == Op::PairBinary
                ? at + 2 < instrs.size() && instrs[at + 1].op == Op::Param && instrs[at + 2].op == Op::Param
                : leaf_op(instr) || param_member_read(instr);
            if (!leaf)
                continue;
            if (instr.op == Op::Return || instr.op == Op::Exit)
                return true;
            if (instr.op == Op::Jump || instr.op == Op::JumpIfFalse || instr.op == Op::JumpIfTrue)
                next.push_back(instr.target);
            if (instr.op != Op::Jump)
                next.push_back(at + 1);
        }
        return false;
    }

    // The field sites' receivers and variable operands that are parameters: their hits take them
    // from the bound frame's slots, as a Param does, wherever the sites lie (the hit asks that the
    // frame be the innermost).
    void field_params(uint16_t params)
    {
        auto param = [&](Variable const* variable) -> uint16_t {
            if (!variable || variable->scope != VarScope::Local || !variable->local_slot || *variable->local_slot >= params)
                return NO_REGISTER;
            return uint16_t(*variable->local_slot);
        };
        for (FieldSite& site : code->fields) {
            site.receiver_param = param(site.receiver);
            site.operand_param = param(site.operand->get_if<Variable>());
        }
        for (Instr& instr : code->instrs) {
            if (instr.op == Op::MemberRead) {
                instr.a = param(receiver_variable(*static_cast<TargetCall const*>(instr.form)));
            } else if (instr.op == Op::Store && instr.b != 1) {
                auto const& target = *static_cast<Assign const*>(instr.form)->target;
                auto const* field = target.unwrapped().get_if<TargetCall>();
                uint16_t slot = field ? param(receiver_variable(*field)) : NO_REGISTER;
                instr.target = slot == NO_REGISTER ? 0 : uint32_t(slot) + 1;
            }
        }
    }

    static Variable const* receiver_variable(TargetCall const& call) { return call.target->unwrapped().get_if<Variable>(); }

    // A member call without arguments on a parameter, which a leaf exit's steps answer where its
    // site runs no script code (a field read or a field step), and otherwise leave to the frame.
    static bool param_member_read(Instr const& instr)
    {
        return instr.op == Op::MemberRead && instr.a != NO_REGISTER && instr.given == 0;
    }

    // An instruction whose fast path reads no frame, runs no script code and changes nothing
    // outside its registers, and which can tell where it would take its general path.
    static bool leaf_op(Instr const& instr)
    {
        switch (instr.op) {
        case Op::Const:
        case Op::Param:
        case Op::ParamBinary:
        case Op::Binary:
        case Op::Truth:
        case Op::Jump:
        case Op::JumpIfFalse:
        case Op::JumpIfTrue:
        case Op::End:
        case Op::Exit:
            return true;
        case Op::Return:
            return instr.signal == SignalMode::Propagate;
        default:
            return false;
        }
    }

private:
    // The Locals emitted outside any loop or `with`.
    std::vector<size_t> m_frame_reads;
    // Of each TargetStore: the read its target had, where its right side starts, and where it is.
    struct StoreRead {
        Instr read;
        size_t first;
        size_t store;
        // Of a plain store's: its operator and the store as compiled.
        std::optional<Instr> binary = std::nullopt;
        std::optional<Instr> plain = std::nullopt;
        // Of a right side that only copies a held local: that Copy, which only the general code runs.
        std::optional<Instr> copied = std::nullopt;
    };
    std::vector<StoreRead> m_store_reads;
    // A held local's binding whose Held and Settle left the rounds' code (detach_binding): its
    // value's code, from `from` to `end`, answers past itself on its fast paths, else starts over
    // at a copy of itself with those two after the end of the code.
    struct DetachedBinding {
        size_t from;
        size_t end;
        Instr held;
        Instr settle;
    };
    std::vector<DetachedBinding> m_detached;
    uint16_t m_next = 0;
    uint16_t m_chain = NO_SPAN;
    uint16_t m_statement = NO_SPAN;
    SignalMode m_signal = SignalMode::Propagate;
    int m_depth = 0;
    uint16_t m_level = 0;
    // The last statement of the loop body being compiled, whose value is the round's.
    Expr const* m_round_tail = nullptr;
    // A statement not last in its list, whose answer its Settle or Boundary lets go.
    Expr const* m_let_go = nullptr;
    // A `with` compiled by itself: where the walker must run it, it is asked past this code.
    bool m_standalone_with = false;
    // The statement being compiled whose value its End lets go unread.
    Expr const* m_discarded = nullptr;
    // The levels of the compiled `with` blocks being compiled, innermost last.
    std::vector<uint16_t> m_withs;
    std::vector<uint16_t> m_with_sites;  // the WithSite of each of m_withs
    // The number of the first `local` of each name compiled here.
    std::unordered_map<std::string, uint32_t> m_declared_names;
    // A capture's body: its pairs may read thread variables, which its leaf run answers where they
    // lie (the dispatch loop's pairs leave those reads to their own instructions).
    bool m_thread_pairs = false;
    // The locals of the loop body being compiled that its rounds keep in registers (held_locals):
    // each name and binding with its register.
    std::vector<std::pair<std::string_view, uint16_t>> m_held_names;
    std::vector<std::pair<Binding const*, uint16_t>> m_held_bindings;
    // Of a held `loop`'s rounds: its level, how many of its locals the code compiled so
    // far has bound, and whether a call that lays them in a frame (HeldSpill) is being compiled.
    uint16_t m_held_level = 0;
    bool m_held_spills = false;
    size_t m_held_bound = 0;
    bool m_spilling = false;
    // The held locals bound to a literal with no call since (HeldUnspill may read another value
    // back): each one's register and literal.
    std::vector<std::pair<uint16_t, Expr const*>> m_held_literals;
    uint16_t m_held_leaf_sites = 0;

    // `node`, or the literal a held local it reads holds for certain (m_held_literals).
    Expr const& held_literal(Expr const& node) const
    {
        auto const* variable = node.get_if<Variable>();
        auto reg = variable ? held_register(*variable) : std::nullopt;
        for (auto const& [held, literal] : m_held_literals) {
            if (reg && held == *reg)
                return *literal;
        }
        return node;
    }

    std::optional<uint16_t> held_register(Variable const& variable) const
    {
        if (m_held_names.empty() || variable.scope != VarScope::Local)
            return std::nullopt;
        std::string_view name = variable.key.get(variable.name);
        for (auto const& [held, reg] : m_held_names) {
            if (held == name)
                return reg;
        }
        return std::nullopt;
    }

    uint16_t allocate()
    {
        if (m_next >= MAX_REGISTERS) {
            failed = true;
            return 0;
        }
        uint16_t reg = m_next++;
        if (m_next > code->registers)
            code->registers = m_next;
        return reg;
    }

    size_t emit(Instr instr)
    {
        instr.span = m_chain;
        instr.statement = m_statement;
        instr.signal = m_signal;
        code->instrs.push_back(instr);
        return code->instrs.size() - 1;
    }
    void land(size_t jump) { code->instrs[jump].target = uint32_t(code->instrs.size()); }

    void begin_statement(Expr const& statement)
    {
        if (code->statement_spans.size() >= NO_SPAN) {
            failed = true;
            return;
        }
        auto const* spanned = statement.get_if<Spanned>();
        code->statement_spans.push_back(spanned ? &spanned->span : nullptr);
        m_statement = uint16_t(code->statement_spans.size() - 1);
    }

    // The list loop without output collection: every statement's value goes to `dst`, an abort
    // after any but the last ends the list with it. `own_statements` gives each statement the
    // allocation guard the list loop gives it.
    void list(std::span<Expr const> statements, uint16_t dst, std::vector<size_t>& aborts, bool own_statements)
    {
        if (statements.empty()) {
            emit({ .op = Op::Const, .dst = dst, .form = &void_literal() });
            return;
        }
        uint16_t saved_statement = m_statement;
        for (size_t i = 0; i < statements.size() && !failed; ++i) {
            Expr const& statement = statements[i];
            bool last = i + 1 == statements.size();
            if (own_statements)
                begin_statement(statement);
            // The last statement is discarded only while the state discards, when a loop gives void anyway.
            if (native_loop(statement, dst, Mode::Statement, !last))
                ;
            else if (statement_value_can_be_discarded(statement) && discarded_insert(statement, dst, last))
                ;
            else if (statement_value_can_be_discarded(statement))
                emit({ .op = last ? Op::EvalLast : Op::EvalDiscard, .dst = dst, .node = &statement });
            else {
                m_discarded = last ? nullptr : &statement;
                expr(statement, dst, Mode::Statement);
                m_discarded = nullptr;
            }
            if (!last)
                aborts.push_back(emit({ .op = Op::End, .a = dst }));
        }
        m_statement = saved_statement;
    }

    static Literal const& void_literal()
    {
        static Literal const literal { Value() };
        return literal;
    }

    void eval(Expr const& node, uint16_t dst, Mode mode)
    {
        Op op = mode == Mode::Operand ? Op::EvalOperand : mode == Mode::Expr ? Op::EvalExpr : Op::EvalStatement;
        emit({ .op = op, .dst = dst, .node = &node });
    }

    // The position wrappers of `node` that give their span to an error of the form below them,
    // as the walker's wrappers do: for the length of `compile`, innermost last.
    template<typename Compile> void with_spans(Expr const& node, Compile&& compile)
    {
        uint16_t saved = m_chain;
        if (should_attach_runtime_span(node)) {
            for (Expr const* layer = &node; auto const* spanned = layer->get_if<Spanned>(); layer = spanned->expr.get()) {
                if (!spanned->expr)
                    break;
                uint16_t link = link_span(spanned->span, m_chain);
                if (link == NO_SPAN)
                    break;
                m_chain = link;
            }
        }
        compile();
        m_chain = saved;
    }

    // A call in a held `loop`'s round past its first `local`: script code it reaches finds the
    // bound locals in a round's frame, as the walker's round has them, and what it stored there
    // is read back after it (held_locals proves no local is read from its register between).
    template<typename Compile> void spilled(Compile&& compile)
    {
        if (!m_held_spills || m_held_bound == 0 || m_spilling) {
            compile();
            return;
        }
        uint16_t first = m_held_bindings.front().second;
        m_spilling = true;
        size_t spill = emit({ .op = Op::HeldSpill, .a = m_held_level, .b = first });
        compile();
        // One global call of arguments that call nothing: where its site holds a leaf, which
        // reads its parameters alone, the run lays nothing out.
        Instr const& last = code->instrs.back();
        bool lone = last.op == Op::CallGlobal
            && std::all_of(code->instrs.begin() + ptrdiff_t(spill) + 1, code->instrs.end() - 1,
                [](Instr const& instr) {
                    return instr.op == Op::Const || instr.op == Op::Copy || instr.op == Op::Local || instr.op == Op::OuterLocal
                        || instr.op == Op::ThreadRead || instr.op == Op::LoopCount || instr.op == Op::Binary
                        || instr.op == Op::HeldText || instr.op == Op::Unary;
                });
        if (lone && m_held_leaf_sites < 32) {
            code->instrs[spill].form = last.form;
            code->instrs[spill].given = last.given;
            code->instrs[spill].dst = m_held_leaf_sites++;
        }
        emit({ .op = Op::HeldUnspill, .a = m_held_level, .b = first });
        m_spilling = false;
        m_held_literals.clear();
    }

    void expr(Expr const& node, uint16_t dst, Mode mode)
    {
        if (failed)
            return;
        if (++m_depth > MAX_DEPTH) {
            failed = true;
            --m_depth;
            return;
        }
        Expr const& inner = bare(node);
        switch (inner.kind()) {
        case ExprKind::Literal:
            emit({ .op = Op::Const, .dst = dst, .form = &inner.as<Literal>() });
            break;
        case ExprKind::Variable: {
            auto const& variable = inner.as<Variable>();
            auto index = variable.scope == VarScope::Thread ? std::nullopt : names::positional_arg_index(variable.name);
            if (auto held = held_register(variable))
                emit({ .op = Op::Copy, .dst = dst, .a = *held, .node = &node, .form = &variable });
            else if (variable.scope == VarScope::Thread)
                emit({ .op = Op::ThreadRead, .operand = mode == Mode::Operand, .dst = dst, .node = &node, .form = &variable });
            else if (!m_withs.empty() && !variable.local_slot && variable.outer_slot != Variable::NO_OUTER_SLOT)
                emit({ .op = Op::OuterLocal, .operand = mode == Mode::Operand, .dst = dst, .a = m_withs.back(),
                    .b = uint16_t(std::countr_zero(ScopeFrame::name_bit(variable.key.get(variable.name)))),
                    .given = outer_mark(variable.key.get(variable.name)), .node = &node, .form = &variable });
            else if (index && *index < NO_REGISTER)
                emit({ .op = Op::Positional, .operand = mode == Mode::Operand, .dst = dst, .b = uint16_t(*index), .node = &node, .form = &variable });
            else {
                size_t read = emit({ .op = Op::Local, .operand = mode == Mode::Operand, .dst = dst, .node = &node, .form = &variable });
                if (m_level == 0)
                    m_frame_reads.push_back(read);
            }
            break;
        }
        case ExprKind::Call: {
            auto const& call = inner.as<Call>();
            if (reads_loop_count(call, mode))
                emit({ .op = Op::LoopCount, .dst = dst, .node = &node, .form = &call });
            else if (keyword_map_shaped(call))
                with_spans(node, [&] { keyword_map(node, call, dst, mode); });
            else
                spilled([&] {
                    if (plain_call(call))
                        with_spans(node, [&] { global_call(call, dst); });
                    else
                        eval(node, dst, mode);
                });
            break;
        }
        case ExprKind::Invoke:
            if (std::ranges::none_of(inner.as<Invoke>().args, [](Argument const& arg) { return arg.name.has_value(); }))
                with_spans(node, [&] { invoke(inner.as<Invoke>(), dst); });
            else
                eval(node, dst, mode);
            break;
        case ExprKind::Binary:
            with_spans(node, [&] { binary(inner.as<Binary>(), dst); });
            break;
        case ExprKind::Unary:
            with_spans(node, [&] {
                expr(*inner.as<Unary>().expr, dst, Mode::Operand);
                emit({ .op = Op::Unary, .dst = dst, .a = dst, .form = &inner.as<Unary>() });
            });
            break;
        case ExprKind::Assign:
            if (is_field_update(inner.as<Assign>())) {
                field_update(node, &inner.as<Assign>(), 0, dst, mode);
                break;
            }
            with_spans(node, [&] {
                auto const& assign = inner.as<Assign>();
                // A text grows where it lies; anything else, an integer above all, takes the
                // compiled assignment after it.
                std::optional<size_t> append;
                if (m_held_names.empty() && assigns_text_plus_to_itself(assign) && may_append(assign)) {
                    bool plain = !assignment_detail::names_error_global(*assign.target);
                    append = emit({ .op = Op::AppendSelf, .dst = dst, .b = uint16_t(plain ? 1 : NO_REGISTER), .node = &node, .form = &assign });
                }
                size_t read = code->instrs.size();
                expr(*assign.value, dst, Mode::Operand);
                auto const* local = plain_local_target(*assign.target);
                // A round's last statement that stores a held local into a local takes its register:
                // nothing reads it again before the next round binds it.
                uint16_t value = dst;
                if (local && &node == m_round_tail && code->instrs.size() == read + 1 && code->instrs[read].op == Op::Copy
                    && code->instrs[read].dst == dst) {
                    value = code->instrs[read].a;
                    code->instrs.pop_back();
                }
                size_t store = emit({ .op = Op::Store, .dst = dst, .a = value, .b = uint16_t(local ? 1 : NO_REGISTER), .node = local ? &bare(*assign.target) : nullptr,
                    .form = &assign });
                // `#x = #x op ...`: the store takes the slot the first read of x found.
                bool quick = local && read + 1 < store && (code->instrs[read].op == Op::LocalBinary || code->instrs[read].op == Op::PairBinary);
                if (quick)
                    ++read;
                if (local && keeps_place(read, store) && same_place(*static_cast<Variable const*>(code->instrs[read].form), *local)) {
                    keep_across_calls(read, store);
                    code->instrs[read].holds_place = true;
                    code->instrs[store].holds_place = true;
                    if (!quick && operates_on_itself(read, store, dst, *local, Op::Local)) {
                        plain_at_store(read, store, Op::TargetStore);
                        store = read = 0;
                    } else if (quick && code->instrs[read - 1].op == Op::LocalBinary && store == read + 2 && literal_on_itself(read, dst, *local)) {
                        // The literal goes to a register of its own, read as the right side.
                        uint16_t right = allocate();
                        Instr& constant = code->instrs[read - 1];
                        constant = { .op = Op::Const, .dst = right, .span = code->instrs[read + 1].span,
                            .statement = code->instrs[read + 1].statement, .node = code->instrs[read + 1].node,
                            .form = &code->instrs[read + 1].node->as<Literal>() };
                        std::swap(constant, code->instrs[read]);
                        for (size_t& at : m_frame_reads)
                            at -= at == read;
                        Instr const binary = code->instrs[read + 1];
                        code->instrs[read + 1].b = right;
                        plain_at_store(read - 1, store, Op::TargetStore);
                        m_store_reads.back().binary = binary;
                        --m_next;
                        store = read = 0;
                    } else if (quick && code->instrs[read - 1].op == Op::PairBinary && operates_on_itself(read, store, dst, *local, Op::Local)) {
                        // The pair's reads run as the right side and the general code do.
                        drop_instr(read - 1);
                        plain_at_store(read - 1, store - 1, Op::TargetStore);
                        store = read = 0;
                    }
                } else if (auto const* thread = bare(*assign.target).get_if<Variable>(); !local && thread && thread->scope == VarScope::Thread
                           && !assignment_detail::names_error_global(*assign.target) && code->instrs[read].op == Op::ThreadRead
                           && same_place(*static_cast<Variable const*>(code->instrs[read].form), *thread)
                           && operates_on_itself(read, store, dst, *thread, Op::ThreadRead)) {
                    code->instrs[store].node = &bare(*assign.target);
                    plain_at_store(read, store, Op::ThreadStore);
                    store = read = 0;
                }
                // An operator's answer the local takes goes to its slot with no turn of the register.
                if (local && store > read && code->instrs[store - 1].op == Op::Binary && code->instrs[store - 1].dst == dst
                    && !is_ordering_or_equality(static_cast<Binary const*>(code->instrs[store - 1].form)->op))
                    code->instrs[store - 1].settles = true;
                if (append)
                    land(*append);
            });
            break;
        case ExprKind::AssignOp:
            if (!field_compound(node, inner.as<AssignOp>(), dst, mode))
                compound(node, inner.as<AssignOp>(), dst, mode);
            break;
        case ExprKind::TargetCall:
            member_call(node, inner.as<TargetCall>(), dst, mode);
            break;
        case ExprKind::InheritedCall:
            inherited_call(node, inner.as<InheritedCall>(), dst, mode);
            break;
        case ExprKind::Associate:
            if (!native_loop(node, dst, mode, false))
                eval(node, dst, mode);
            break;
        case ExprKind::LocalDecl:
            declare(inner.as<LocalDecl>(), node, dst, mode);
            break;
        case ExprKind::ThreadDecl:
            declare_thread(inner.as<ThreadDecl>(), node, dst, mode);
            break;
        case ExprKind::Conditional:
            conditional(inner.as<Conditional>(), dst);
            break;
        case ExprKind::If:
            branches(inner.as<If>(), dst, &node == m_discarded);
            break;
        case ExprKind::Return:
            answer(inner.as<Return>(), dst);
            break;
        case ExprKind::Query:
            if (mode == Mode::Operand || !native_with(node, inner.as<Query>(), dst))
                eval(node, dst, mode);
            break;
        case ExprKind::Yield:
        case ExprKind::YieldHome:
        case ExprKind::ReturnHome:
            // A capture resumes these by statement; the walker keeps that bookkeeping.
            failed = true;
            break;
        case ExprKind::Capture:
            // Making one fails only where memory does, which the statement's position takes.
            if (mode == Mode::Operand)
                emit({ .op = Op::MakeCapture, .dst = dst, .node = &node, .form = &inner.as<Capture>() });
            else
                eval(node, dst, mode);
            break;
        default:
            eval(node, dst, mode);
            break;
        }
        --m_depth;
    }

    // Whether `expr` reads the variable by a Local or a Positional: past the thread and outer forms.
    bool reads_in_frame(Variable const& variable) const
    {
        return variable.scope != VarScope::Thread && !held_register(variable)
            && (m_withs.empty() || variable.local_slot || variable.outer_slot == Variable::NO_OUTER_SLOT);
    }

    // Only the operand reading takes the bare word for the loop's count.
    static bool reads_loop_count(Call const& call, Mode mode)
    {
        return mode == Mode::Operand && call.args.empty() && call.name == "loop_count";
    }

    // A call of positional arguments: the arguments are compiled, the call is made by the
    // walker's own steps for arguments evaluated already. Bare words, loop control words and
    // keyword or spread arguments stay with the walker.
    static bool plain_call(Call const& call)
    {
        if (call.args.empty())
            return false;
        for (auto const& arg : call.args) {
            if (arg.name)
                return false;
        }
        std::string storage;
        std::string_view name = call_name_of(call, storage);
        return name != "loop_abort" && name != "loopabort" && name != "loop_continue" && name != "loopcontinue";
    }

    static std::string_view call_name_of(Call const& call, std::string& storage)
    {
        if (call.call_hint != CallHint::None)
            return call_hint_canonical_name(call.call_hint);
        return names::normalize_cow(call.name, storage);
    }

    // A call's arguments into the next registers, in order; a signal raised in one fails the call.
    void call_arguments(std::vector<Argument> const& args)
    {
        SignalMode saved = m_signal;
        m_signal = SignalMode::ArgumentError;
        for (size_t i = 0; i < args.size() && !failed; ++i) {
            uint16_t reg = allocate();
            expr(args[i].value, reg, Mode::Operand);
        }
        m_signal = saved;
    }

    void global_call(Call const& call, uint16_t dst)
    {
        uint16_t first = m_next;
        call_arguments(call.args);
        emit({ .op = Op::CallGlobal, .dst = dst, .a = first, .b = uint16_t(call.args.size()),
            .given = uint8_t(site_set(call)), .form = &call });
        m_next = first;
    }

    // `#f(args)` of positional arguments: the callee, then the arguments, into the next registers.
    void invoke(Invoke const& node, uint16_t dst)
    {
        uint16_t first = m_next;
        uint16_t callee = allocate();
        expr(*node.target, callee, Mode::Operand);
        call_arguments(node.args);
        emit({ .op = Op::Invoke, .dst = dst, .a = first, .b = uint16_t(node.args.size()), .form = &node });
        m_next = first;
    }

    static Op eval_op(Mode mode)
    {
        return mode == Mode::Operand ? Op::EvalOperand : mode == Mode::Expr ? Op::EvalExpr : Op::EvalStatement;
    }

    // `#o->x = #o->x op n` and `#o->x op= n`: the site updates the field where it lies, else the
    // walker takes the whole assignment.
    void field_update(Expr const& node, void const* form, uint16_t kind, uint16_t dst, Mode mode)
    {
        Expr const& target = kind == 0 ? *static_cast<Assign const*>(form)->target : *static_cast<AssignOp const*>(form)->target;
        auto const& call = target.unwrapped().as<TargetCall>();
        FieldSite site { &call, call.target->unwrapped().get_if<Variable>(), nullptr, BinaryOperator::Add };
        if (kind == 0) {
            auto const& binary = static_cast<Assign const*>(form)->value->unwrapped().as<Binary>();
            site.operand = &binary.right->unwrapped();
            site.op = binary.op;
        } else {
            site.operand = &static_cast<AssignOp const*>(form)->value->unwrapped();
            site.op = static_cast<AssignOp const*>(form)->op;
        }
        if (auto const* literal = site.operand->get_if<Literal>())
            site.literal = &literal->value;
        if (code->fields.size() >= NO_REGISTER) {
            failed = true;
            return;
        }
        uint16_t index = uint16_t(code->fields.size());
        code->fields.push_back(site);
        with_spans(node, [&] {
            emit({ .op = Op::FieldUpdate, .dst = dst, .a = index, .b = kind, .target = uint32_t(eval_op(mode)), .node = &node, .form = form });
        });
    }

    bool field_compound(Expr const& node, AssignOp const& assign, uint16_t dst, Mode mode)
    {
        auto const* target = assign.target->unwrapped().get_if<TargetCall>();
        Expr const& value = assign.value->unwrapped();
        if (!target || !target->args.empty() || !(value.is<Literal>() || value.is<Variable>()))
            return false;
        field_update(node, &assign, 1, dst, mode);
        return true;
    }

    // `#v->find(k)` (`get`, `at`, `contains`) on a local or thread variable: a KeyRead before the
    // call's code, which it passes where it answers, k of a form that reading changes nothing of;
    // of any other k on a local, it passes the MemberEnter where it takes the map.
    void member_call(Expr const& node, TargetCall const& call, uint16_t dst, Mode mode)
    {
        auto read = key_read(call, dst);
        // Past a held round's first binding (held_find): the call's code runs in the round's frame.
        if (m_held_spills && m_held_bound != 0 && !m_spilling && !insert_site(call))
            spilled([&] { member_call_code(node, call, dst, mode); });
        else
            member_call_code(node, call, dst, mode);
        if (read)
            land(*read);
    }

    std::optional<size_t> key_read(TargetCall const& call, uint16_t dst)
    {
        auto const* receiver = call.target->unwrapped().get_if<Variable>();
        if (!receiver || call.method_quoted || call.method_hint != MemberHint::None || call.args.size() != 1 || call.args[0].name
            || assignment_detail::receiver_is_self(call) || code->keys.size() >= NO_REGISTER)
            return std::nullopt;
        std::string_view name = member_call_name(call);
        bool contains = name == "contains";
        if (!contains && name != "find" && name != "get" && name != "at")
            return std::nullopt;
        Expr const& key = call.args[0].value.unwrapped();
        auto const* binary = key.get_if<Binary>();
        auto const* variable = key.get_if<Variable>();
        KeySite::Key form = KeySite::Key::Quiet;
        if (key.is<Literal>())
            form = KeySite::Key::Literal;
        else if (variable)
            form = variable->scope == VarScope::Thread ? KeySite::Key::Thread : KeySite::Key::Local;
        else if (binary && concatenation_prefix(*binary))
            form = KeySite::Key::Joined;
        // `contains` asks for the rendered key, which a joined text is not looked up by here.
        if (!quiet_key_form(key) || (contains && form == KeySite::Key::Joined)) {
            // Any other key runs its own code, after the MemberEnter that member_call_code emits
            // first for a local; the map goes into that one's register.
            if (receiver->scope != VarScope::Local)
                return std::nullopt;
            form = KeySite::Key::Evaluated;
        }
        Literal const* prefix = form == KeySite::Key::Joined ? concatenation_prefix(*binary) : nullptr;
        code->keys.push_back({ receiver, &key, form, contains, prefix, prefix ? positional_read(binary->right->unwrapped()) : NO_REGISTER,
            prefix ? std::string_view(prefix->value.text()) : std::string_view(), prefix ? &binary->right->unwrapped() : nullptr });
        if (auto held = variable ? held_register(*variable) : std::nullopt) {
            code->keys.back().form = KeySite::Key::Held;
            code->keys.back().positional = *held;
        }
        return emit({ .op = Op::KeyRead, .dst = dst, .a = uint16_t(code->keys.size() - 1), .form = &call });
    }

    // `#v->m(args)` on a local: the member site takes it where it can, the receiver read before the
    // arguments, which are compiled; the walker takes what the site does not, with nothing evaluated.
    void member_call_code(Expr const& node, TargetCall const& call, uint16_t dst, Mode mode)
    {
        auto const* receiver = call.target->unwrapped().get_if<Variable>();
        bool plain = receiver && receiver->scope == VarScope::Local && !call.method_quoted
            && call.method_hint == MemberHint::None && call.args.size() <= MOST_SITE_ARGS
            && std::ranges::none_of(call.args, [](Argument const& arg) { return bool(arg.name); });
        std::string_view name = member_call_name(call);
        // Invocations go their own way before any member site.
        if (name == "invoke" || name == "run") {
            direct_invoke(node, call, dst, mode);
            return;
        }
        if (element_read(node, call, dst, mode))
            return;
        if (insert_site(call)) {
            with_spans(node, [&] { insert_call(node, call, dst, mode, plain); });
            return;
        }
        if (!plain) {
            if (!receiver_call(node, call, name, dst))
                eval(node, dst, mode);
            return;
        }
        with_spans(node, [&] {
            if (call.args.empty()) {
                emit({ .op = Op::MemberRead, .dst = dst, .given = item_receiver(call), .target = uint32_t(eval_op(mode)), .node = &node,
                    .form = &call });
                return;
            }
            held_call(node, call, dst, mode, Op::MemberEnter, Op::CallMember);
        });
    }

    // `#v->get(i)`, `#v->at(i)` on a local or a thread variable: the element is read where it lies as the walker's call
    // first tries; else the walker evaluates the whole node, which that try evaluated nothing of.
    bool element_read(Expr const& node, TargetCall const& call, uint16_t dst, Mode mode)
    {
        auto const* receiver = call.target->unwrapped().get_if<Variable>();
        if (!receiver || call.method_quoted || call.args.size() != 1
            || call.args[0].name || (call.method_hint != MemberHint::Get && call.method_hint != MemberHint::At))
            return false;
        auto const* index = call.args[0].value.unwrapped().get_if<Call>();
        uint16_t counted = index && index->call_hint == CallHint::LoopCount && index->args.empty();
        uint8_t found = 0;
        bool stepped = false;
        if (auto const* variable = element_read_receiver(call); variable && code->element_receivers.size() < UINT8_MAX) {
            code->element_receivers.push_back(variable);
            found = uint8_t(code->element_receivers.size());
            // Laid out only as far as the last read that has steps.
            if (CountedIndex steps; !counted && counted_steps(call.args[0].value, steps)) {
                code->element_steps.resize(code->element_receivers.size());
                code->element_steps.back() = steps;
                stepped = true;
            }
        }
        // A local index is read first by the body's own read, which finds what the walker's would
        // and changes nothing, so a decline after it has run nothing the walker can tell.
        auto const* local = call.args[0].value.unwrapped().get_if<Variable>();
        bool read_first = !counted && local && local->scope != VarScope::Thread;
        with_spans(node, [&] {
            uint16_t at = read_first ? allocate() : 0;
            if (read_first)
                expr(call.args[0].value, at, Mode::Operand);
            emit({ .op = Op::ElementRead, .dst = dst, .a = at, .b = uint16_t(read_first ? 2 : stepped ? 3 : counted), .given = found,
                .target = uint32_t(eval_op(mode)), .node = &node, .form = &call });
            if (read_first)
                --m_next;
        });
        return true;
    }

    // The steps of a CountedIndex, the innermost first; false where `node` is no such index.
    static bool counted_steps(Expr const& node, CountedIndex& steps, size_t depth = 0)
    {
        Expr const& inner = node.unwrapped();
        if (auto const* call = inner.get_if<Call>())
            return depth != 0 && call->call_hint == CallHint::LoopCount && call->args.empty();
        auto const* binary = inner.get_if<Binary>();
        auto const* literal = binary ? binary->right->unwrapped().get_if<Literal>() : nullptr;
        int64_t value = 0;
        if (!literal || depth == CountedIndex::MOST_STEPS || !is_arithmetic(binary->op)
            || !literal->value.is(ValueKind::SmallInteger) || !fits_64(literal->value.small_integer(), value)
            || !counted_steps(*binary->left, steps, depth + 1))
            return false;
        steps.ops[steps.count] = binary->op;
        steps.literals[steps.count] = value;
        ++steps.count;
        return true;
    }

    // `#v->insert(x)`, `append` or `push` of one positional value on a local or thread variable,
    // the name written or hinted. Where the value is put in is found as the general path finds it.
    static bool insert_site(TargetCall const& call)
    {
        auto const* receiver = call.target->unwrapped().get_if<Variable>();
        MemberHint hint = call.method_hint;
        bool named = hint == MemberHint::None || hint == MemberHint::Insert || hint == MemberHint::Append
            || hint == MemberHint::Push;
        if (!receiver || call.method_quoted || !named || call.args.empty() || call.args.size() > 2
            || std::ranges::any_of(call.args, [](Argument const& arg) { return bool(arg.name); }))
            return false;
        std::string_view name = member_call_name(call);
        return name == "insert" || (call.args.size() == 1 && (name == "append" || name == "push"));
    }

    // `#v->insert(x)` (`append`, `push`): where the general path would put the value in where the
    // variable's value lies, x is compiled (for `pair(k, v)` its two parts, as the arguments of a
    // call under the pair's position) and put in; else the member call goes on as any other.
    // `#v->insert(k, v)` compiles its two arguments as a call's.
    void insert_call(Expr const& node, TargetCall const& call, uint16_t dst, Mode mode, bool plain)
    {
        Expr const& arg = call.args[0].value;
        auto const* wrapper = arg.get_if<Spanned>();
        Expr const& operand = wrapper && wrapper->expr ? *wrapper->expr : arg;
        auto const* pair = operand.get_if<Call>();
        std::string storage;
        bool entry = call.args.size() == 2;
        bool parts = !entry && pair && pair->args.size() == 2 && !pair->args[0].name && !pair->args[1].name
            && call_name_of(*pair, storage) == "pair";
        uint16_t first = m_next;
        // a: the call's own parts decide its form, so only the state is asked.
        bool own_parts = !assignment_detail::names_error_global(*call.target);
        // A round's last statement, whose answer its loop may throw away.
        uint32_t round = &node == m_round_tail ? m_level : 0;
        bool kept = &node != m_let_go;
        // Parts of forms that reading may change nothing of may go in from InsertEnter itself; a
        // key that is a variable by itself is read no faster so.
        std::span<Argument const> two = parts ? std::span(pair->args) : entry ? std::span(call.args) : std::span<Argument const>();
        bool quiet = !two.empty() ? quiet_joined_key_form(two[0].value.unwrapped()) && quiet_operand_form(two[1].value.unwrapped())
                && code->pairs.size() < NO_REGISTER
                                  : quiet_value_form(arg.unwrapped());
        // Past a held round's first binding (held_insert): the value comes from its register, and
        // what declines runs the general code below in the round's frame.
        bool spills = m_held_spills && m_held_bound != 0 && !m_spilling && !entry;
        quiet = quiet && !spills;
        uint16_t quiet_pair = NO_REGISTER;
        if (quiet && !two.empty()) {
            Expr const& key = two[0].value.unwrapped();
            Expr const& value = two[1].value.unwrapped();
            auto const* binary = key.get_if<Binary>();
            Literal const* prefix = binary ? concatenation_prefix(*binary) : nullptr;
            quiet_pair = uint16_t(code->pairs.size());
            uint16_t first = positional_read(prefix ? binary->right->unwrapped() : key), second = positional_read(value);
            code->pairs.push_back({ &key, &value, prefix, prefix ? std::string_view(prefix->value.text()) : std::string_view(), first, second,
                first != NO_REGISTER || second != NO_REGISTER, prefix ? &binary->right->unwrapped() : nullptr });
        }
        size_t enter = emit({ .op = Op::InsertEnter, .holds_place = quiet, .dst = quiet_pair, .a = uint16_t(own_parts),
            .b = uint16_t(entry ? 2 : parts), .node = !quiet || entry ? &node : parts ? &operand : &arg.unwrapped(), .form = &call });
        if (entry) {
            call_arguments(call.args);
            emit({ .op = Op::InsertPair, .operand = kept, .dst = dst, .a = first, .b = 1, .target = round, .form = &call });
        } else if (parts) {
            uint16_t saved = m_chain;
            if (wrapper) {
                m_chain = link_span(wrapper->span, saved);
                if (failed)
                    return;
            }
            call_arguments(pair->args);
            m_chain = saved;
            emit({ .op = Op::InsertPair, .operand = kept, .dst = dst, .a = first, .given = uint8_t(spills), .target = round, .form = &call });
        } else if (Expr const& literal = held_literal(bare(arg)); literal.is<Literal>()) {
            // Read where it lies: a literal can neither fail nor run anything.
            emit({ .op = Op::InsertValue, .operand = kept, .dst = dst, .b = uint16_t(spills), .target = round, .node = &literal,
                .form = &call });
        } else {
            uint16_t value = allocate();
            expr(arg, value, Mode::Operand);
            emit({ .op = Op::InsertValue, .operand = kept, .dst = dst, .a = value, .b = uint16_t(spills), .target = round, .form = &call });
        }
        m_next = first;
        size_t done = emit({ .op = Op::Jump });
        land(enter);
        auto general = [&] {
            if (plain)
                held_call(node, call, dst, mode, Op::MemberEnter, Op::CallMember);
            else
                eval(node, dst, mode);
        };
        if (spills)
            spilled(general);
        else
            general();
        land(done);
    }

    // The positional value a read of `node` (unwrapped) asks the innermost frame for first, as
    // a Positional reads it; NO_REGISTER for any other node.
    static uint16_t positional_read(Expr const& node)
    {
        auto const* variable = node.get_if<Variable>();
        auto index = variable && variable->scope != VarScope::Thread ? names::positional_arg_index(variable->name) : std::nullopt;
        return index && *index < NO_REGISTER ? uint16_t(*index) : NO_REGISTER;
    }

    // A value that quiet_operand_value reads: a local, loop_count, arithmetic that is no text's
    // concatenation. A literal is read where it lies by the InsertValue already.
    static bool quiet_value_form(Expr const& node)
    {
        if (auto const* variable = node.get_if<Variable>())
            return variable->scope == VarScope::Local;
        if (auto const* call = node.get_if<Call>())
            return is_loop_count_word(*call);
        auto const* binary = node.get_if<Binary>();
        return binary && !concatenation_prefix(*binary);
    }

    // A discarded `#v->insert(x)` statement: its code runs under the discard mark the walker sets
    // for it (the last statement's only while the state discards), which drops where it ends or
    // leaves the code. An argument that could enter a loop or query of this code stays the walker's,
    // since a signal there would go on inside the marked statement.
    bool discarded_insert(Expr const& statement, uint16_t dst, bool last)
    {
        auto const* call = bare(statement).get_if<TargetCall>();
        if (!call || !insert_site(*call)
            || std::ranges::any_of(call->args, [](Argument const& arg) { return enters_runs(arg.value, 0); }))
            return false;
        uint16_t mark = allocate();
        emit({ .op = Op::DiscardMark, .a = mark, .b = uint16_t(last) });
        expr(statement, dst, Mode::Expr);
        emit({ .op = Op::DiscardDrop, .dst = dst, .a = mark });
        --m_next;
        return true;
    }

    static bool enters_runs(Expr const& node, int depth)
    {
        if (depth > MAX_DEPTH || node.is<Associate>() || node.is<Query>())
            return true;
        return any_child(node, [depth](Expr const& child) { return enters_runs(child, depth + 1); });
    }

    // `map(k = v, ...)` of a few keywords: the values are compiled, and the map is made of them and
    // the node's keys unless a script method `map` takes the call.
    static bool keyword_map_shaped(Call const& call)
    {
        std::string storage;
        return keyword_map_call(call) && call_name_of(call, storage) == "map";
    }

    void keyword_map(Expr const& node, Call const& call, uint16_t dst, Mode mode)
    {
        uint16_t first = m_next;
        size_t enter = emit({ .op = Op::MapEnter, .dst = dst, .b = uint16_t(eval_op(mode)), .node = &node, .form = &call });
        call_arguments(call.args);
        KeywordKeys keys;
        for (size_t i = 0; i < call.args.size(); ++i) {
            std::string_view name = *call.args[i].name;
            bool capital = std::ranges::any_of(name, [](char c) { return c >= 'A' && c <= 'Z'; });
            keys.emplace_back(capital ? names::normalize(name) : std::string(name), uint16_t(i));
        }
        std::ranges::stable_sort(keys, {}, [](auto const& key) -> std::string const& { return key.first; });
        // Of a key given twice, the later value holds.
        for (size_t i = keys.size(); i-- > 1;) {
            if (keys[i - 1].first == keys[i].first)
                keys.erase(keys.begin() + ptrdiff_t(i - 1));
        }
        code->keyword_maps.push_back(std::move(keys));
        emit({ .op = Op::MakeMap, .dst = dst, .a = first, .b = uint16_t(call.args.size()),
            .target = uint32_t(code->keyword_maps.size() - 1), .node = &node, .form = &call });
        land(enter);
        m_next = first;
    }

    // An OuterLocal's `given`: where a `local` of this code has the name, its number, whose mark
    // on a slot stands for the name.
    uint8_t outer_mark(std::string_view name)
    {
        auto found = m_declared_names.find(std::string(name));
        if (found == m_declared_names.end() || code->outer_marks.size() >= UINT8_MAX)
            return 0;
        code->outer_marks.push_back(found->second);
        return uint8_t(code->outer_marks.size());
    }

    // A MemberEnter's or MemberRead's `given`: a call on the item of the innermost `with` names its site, whose
    // mark on the item's slot stands for the name.
    uint8_t item_receiver(TargetCall const& call) const
    {
        auto const* receiver = call.target->unwrapped().get_if<Variable>();
        if (m_with_sites.empty() || !receiver || receiver->scope != VarScope::Local || m_with_sites.back() >= UINT8_MAX)
            return 0;
        WithSite const& site = code->withs[m_with_sites.back()];
        if (site.declared == 0 || names::normalize(receiver->name) != site.name)
            return 0;
        return uint8_t(m_with_sites.back() + 1);
    }

    // The entry asks whether it takes the call and holds the receiver in a register before the
    // compiled arguments; where it does not, the walker evaluates the whole node.
    void held_call(Expr const& node, TargetCall const& call, uint16_t dst, Mode mode, Op entry, Op call_op)
    {
        uint16_t first = m_next;
        uint16_t held = allocate();
        // A key of a form that reading may change nothing of may be read by MemberEnter itself.
        bool quiet = entry == Op::MemberEnter && call.args.size() == 1 && quiet_joined_key_form(call.args[0].value.unwrapped());
        size_t enter = emit({ .op = entry, .holds_place = quiet, .dst = dst, .a = held, .b = uint16_t(eval_op(mode)),
            .given = entry == Op::InvokeEnter ? direct_callee_form(call) : entry == Op::MemberEnter ? item_receiver(call) : uint8_t(0),
            .node = &node, .form = &call });
        call_arguments(call.args);
        // Reads alone between the two run no script code and move no frame: the local the site
        // found the receiver in holds it, as it was, until the call.
        bool in_place = entry == Op::MemberEnter
            && std::all_of(code->instrs.begin() + ptrdiff_t(enter) + 1, code->instrs.end(), [](Instr const& between) {
                   return between.op == Op::Const || between.op == Op::Local || between.op == Op::Param
                       || between.op == Op::OuterLocal || between.op == Op::RoundLocal || between.op == Op::Positional
                       || between.op == Op::ThreadRead;
               });
        code->instrs[enter].receiver_in_place = in_place;
        emit({ .op = call_op, .dst = dst, .a = held, .b = uint16_t(call.args.size()), .receiver_in_place = in_place,
            .node = &node, .form = &call });
        land(enter);
        m_next = first;
    }

    // `givenblock->invoke(args)`, `#c->run(args)`: where the call invokes the block directly, the
    // callee is copied before the arguments, which are compiled; else the walker evaluates the
    // whole call, nothing evaluated before.
    void direct_invoke(Expr const& node, TargetCall const& call, uint16_t dst, Mode mode)
    {
        if (call.args.size() > MOST_SITE_ARGS || std::ranges::any_of(call.args, [](Argument const& arg) { return bool(arg.name); })) {
            eval(node, dst, mode);
            return;
        }
        with_spans(node, [&] { held_call(node, call, dst, mode, Op::InvokeEnter, Op::CallInvoke); });
    }

    // `(expr)->m(args)`, the receiver any expression but a variable or a declaration: the receiver
    // and the arguments are compiled in the walker's order, and the call goes on with their values.
    // The members that evaluate an argument before the receiver there are left to it whole.
    bool receiver_call(Expr const& node, TargetCall const& call, std::string_view name, uint16_t dst)
    {
        Expr const& receiver = bare(*call.target);
        bool shaped = !receiver.is<Variable>() && !receiver.is<LocalDecl>() && !receiver.is<ThreadDecl>()
            && !call.method_quoted && call.method_hint == MemberHint::None && call.args.size() <= MOST_SITE_ARGS
            && std::ranges::none_of(call.args, [](Argument const& arg) { return bool(arg.name); });
        if (!shaped)
            return false;
        for (std::string_view apart : { "invoke", "run", "insert", "append", "push", "set", "with" }) {
            if (name == apart)
                return false;
        }
        with_spans(node, [&] {
            uint16_t first = m_next;
            uint16_t held = allocate();
            expr(*call.target, held, Mode::Operand);
            call_arguments(call.args);
            emit({ .op = Op::CallMemberOn, .dst = dst, .a = held, .b = uint16_t(call.args.size()), .node = &node, .form = &call });
            m_next = first;
        });
        return true;
    }

    // `..m(args)` and `inherited->m(args)`: where the call's site takes it, the arguments are
    // compiled and the site calls the ancestors' method it keeps for the calling type; else the
    // walker evaluates the whole call, nothing evaluated before. An argument's error takes the
    // method's span before the call's own, as the site gives it.
    void inherited_call(Expr const& node, InheritedCall const& call, uint16_t dst, Mode mode)
    {
        bool plain = call.args.size() <= MOST_SITE_ARGS
            && std::ranges::none_of(call.args, [](Argument const& arg) { return bool(arg.name); });
        if (!plain) {
            eval(node, dst, mode);
            return;
        }
        with_spans(node, [&] {
            if (call.args.empty()) {
                emit({ .op = Op::CallInherited, .dst = dst, .b = 0, .target = uint32_t(eval_op(mode)), .node = &node, .form = &call });
                return;
            }
            uint16_t first = m_next;
            size_t enter = emit({ .op = Op::InheritedEnter, .dst = dst, .b = uint16_t(eval_op(mode)), .node = &node, .form = &call });
            uint16_t saved = m_chain;
            m_chain = link_span(call.method_span, saved);
            if (failed)
                return;
            call_arguments(call.args);
            m_chain = saved;
            emit({ .op = Op::CallInherited, .dst = dst, .a = first, .b = uint16_t(call.args.size()), .node = &node, .form = &call });
            land(enter);
            m_next = first;
        });
    }

    // The loop's count, a joined text's right side that JoinText lays out faster than its code
    // reads it (a variable or integer arithmetic its code reads as fast or faster).
    static bool counted_operand(Expr const& node)
    {
        auto const* call = node.get_if<Call>();
        return call && call->call_hint == CallHint::LoopCount && call->args.empty();
    }

    void binary(Binary const& node, uint16_t dst)
    {
        Literal const* prefix = concatenation_prefix(node);
        if (prefix && m_level != 0 && !counted_operand(node.right->unwrapped()) && !bare(*node.right).is<Literal>()) {
            joined_value(node, dst);
            return;
        }
        if (!prefix || !counted_operand(node.right->unwrapped())) {
            binary_code(node, dst);
            return;
        }
        size_t join = emit({ .op = Op::JoinText, .dst = dst, .node = &node.left->unwrapped(), .form = &node });
        binary_code(node, dst);
        land(join);
    }

    // A text literal joined with any other right side, in a loop, `while` or `with` body (so the
    // leaf runs never meet it): the right side's code first, which the literal, reading nothing,
    // cannot tell from the walker's order, then a JoinText of it, and past it the literal and the `+` as
    // any operator's code, which run where it cannot answer.
    void joined_value(Binary const& node, uint16_t dst)
    {
        uint16_t right = allocate();
        expr(*node.right, right, Mode::Operand);
        size_t join = emit({ .op = Op::JoinText, .dst = dst, .a = right, .node = &node.left->unwrapped(), .form = &node });
        expr(*node.left, dst, Mode::Operand);
        emit({ .op = Op::Binary, .dst = dst, .a = dst, .b = right, .form = &node });
        --m_next;
        land(join);
    }

    void binary_code(Binary const& node, uint16_t dst)
    {
        if (node.op == BinaryOperator::And) {
            expr(*node.left, dst, Mode::Operand);
            size_t skip = emit({ .op = Op::JumpIfFalse, .a = dst });
            fuse_branch(skip);
            expr(*node.right, dst, Mode::Operand);
            emit({ .op = Op::Truth, .dst = dst, .a = dst });
            size_t done = emit({ .op = Op::Jump });
            land(skip);
            emit({ .op = Op::Const, .dst = dst, .form = &false_literal() });
            land(done);
            return;
        }
        if (node.op == BinaryOperator::Or) {
            expr(*node.left, dst, Mode::Operand);
            size_t done = emit({ .op = Op::JumpIfTrue, .a = dst });
            expr(*node.right, dst, Mode::Operand);
            land(done);
            return;
        }
        // A literal right side needs no register: the operator reads it where it lies.
        if (Expr const& literal = bare(*node.right); literal.is<Literal>()) {
            size_t quick = quick_left(node, literal.as<Literal>(), dst);
            expr(*node.left, dst, Mode::Operand);
            if (quick != NO_QUICK && code->instrs.size() != quick + 2)
                failed = true;
            if (quick == NO_QUICK)
                quick_text_value(node, literal.as<Literal>(), dst);
            emit({ .op = Op::Binary, .dst = dst, .a = dst, .node = &literal, .form = &node });
            return;
        }
        size_t pair = quick_pair(node, dst);
        expr(*node.left, dst, Mode::Operand);
        uint16_t right = allocate();
        expr(*node.right, right, Mode::Operand);
        if (pair != NO_QUICK && code->instrs.size() != pair + 3)
            failed = true;
        emit({ .op = Op::Binary, .dst = dst, .a = dst, .b = right, .form = &node });
        --m_next;
    }

    // An operand a PairBinary reads where it lies: a local, a positional value, the loop's count
    // or, in a capture's body, a thread variable.
    bool quick_operand(Expr const& operand) const
    {
        Expr const& bare_operand = bare(operand);
        if (auto const* variable = bare_operand.get_if<Variable>())
            return variable->scope == VarScope::Thread ? m_thread_pairs : reads_in_frame(*variable);
        auto const* call = bare_operand.get_if<Call>();
        return call && reads_loop_count(*call, Mode::Operand);
    }

    // Before two such operands of an integer operator, the instruction that answers them where they lie.
    size_t quick_pair(Binary const& node, uint16_t dst)
    {
        if (!(is_ordering_or_equality(node.op) || is_arithmetic(node.op)) || !quick_operand(*node.left)
            || !quick_operand(*node.right))
            return NO_QUICK;
        return emit({ .op = Op::PairBinary, .dst = dst, .b = uint16_t(node.op) });
    }

    static constexpr size_t NO_QUICK = SIZE_MAX;

    // Before a local or the loop's count op a narrow integer, the instruction that answers
    // integers where they lie; the read and the Binary after it stay for everything else.
    size_t quick_left(Binary const& node, Literal const& literal, uint16_t dst)
    {
        if (literal.value.is(ValueKind::String))
            return quick_text_left(node, literal, dst);
        if (!literal.value.is(ValueKind::SmallInteger) || !fits_64(literal.value.small_integer())
            || !(is_ordering_or_equality(node.op) || is_arithmetic(node.op)))
            return NO_QUICK;
        Expr const& left = bare(*node.left);
        Op op;
        if (auto const* variable = left.get_if<Variable>(); variable && reads_in_frame(*variable)) {
            auto index = names::positional_arg_index(variable->name);
            op = index && *index < NO_REGISTER ? Op::PositionalBinary : Op::LocalBinary;
        }
        else if (auto const* call = left.get_if<Call>(); call && reads_loop_count(*call, Mode::Operand))
            op = Op::CountBinary;
        else
            return NO_QUICK;
        return emit({ .op = op, .dst = dst, .b = uint16_t(node.op), .form = &literal });
    }

    // Before a local compared with a text literal in a body whose rounds repeat it, the instruction
    // that compares texts where they lie. Bodies without rounds keep the read and the Binary, which
    // the leaf runs take as they are.
    size_t quick_text_left(Binary const& node, Literal const& literal, uint16_t dst)
    {
        if (m_level == 0 || (node.op != BinaryOperator::Equal && node.op != BinaryOperator::NotEqual))
            return NO_QUICK;
        auto const* variable = bare(*node.left).get_if<Variable>();
        if (!variable || (variable->scope != VarScope::Thread && !reads_in_frame(*variable) && !held_register(*variable))
            || names::positional_arg_index(variable->name))
            return NO_QUICK;
        Op op = variable->scope == VarScope::Thread || !held_register(*variable) ? Op::LocalText : Op::HeldText;
        return emit({ .op = op, .dst = dst, .b = uint16_t(node.op), .form = &literal });
    }

    // Past any other left side, in a body whose rounds repeat it, compared with a text literal: the
    // instruction that compares the text in the register its code left it in, and the read it
    // compares, that register copied onto itself, which changes nothing where the Binary decides.
    void quick_text_value(Binary const& node, Literal const& literal, uint16_t dst)
    {
        if (m_level == 0 || failed || !literal.value.is(ValueKind::String)
            || (node.op != BinaryOperator::Equal && node.op != BinaryOperator::NotEqual))
            return;
        emit({ .op = Op::HeldText, .dst = dst, .b = uint16_t(node.op), .form = &literal });
        emit({ .op = Op::Copy, .dst = dst, .a = dst, .node = node.left.get() });
    }

    // A JumpIfFalse at `jump` that tests what such an instruction answers is done by it.
    void fuse_branch(size_t jump)
    {
        if (jump >= 4 && code->instrs[jump - 4].op == Op::PairBinary && code->instrs[jump - 4].dst == code->instrs[jump].a
            && is_ordering_or_equality(BinaryOperator(code->instrs[jump - 4].b))) {
            code->instrs[jump - 4].a = 1;
            return;
        }
        if (jump < 3)
            return;
        Instr& quick = code->instrs[jump - 3];
        if ((quick.op == Op::LocalBinary || quick.op == Op::PositionalBinary || quick.op == Op::CountBinary || quick.op == Op::LocalText
                || quick.op == Op::HeldText)
            && quick.dst == code->instrs[jump].a
            && is_ordering_or_equality(BinaryOperator(quick.b)))
            quick.a = 1;
    }

    // A member read without arguments on a local other than `target`.
    static bool read_of_another_local(TargetCall const& member, Variable const& target)
    {
        auto const* receiver = member.target->unwrapped().get_if<Variable>();
        return receiver && receiver->scope == VarScope::Local && !member.method_quoted
            && member.method_hint == MemberHint::None && !names::normalized_eq(receiver->name, target.name);
    }

    // A receiver the walker's bare member call may answer where it lies.
    static bool names_in_place(Expr const& receiver)
    {
        Expr const& node = bare(receiver);
        return node.is<Variable>() || node.is<LocalDecl>() || node.is<ThreadDecl>();
    }

    static Literal const& false_literal()
    {
        static Literal const literal { Value::boolean(false) };
        return literal;
    }

    // `#x op= e` on a local or a thread variable. A literal or variable right side is read by the instruction itself,
    // which hands the whole assignment to the walker whenever it cannot answer in place, so
    // nothing is read twice or out of order. Any other right side is read after the target, as
    // the walker reads them, but a bare member call on a variable, which the walker answers where
    // the variable lies, stays the walker's unless its receiver is another local: its field site
    // reads it where it lies too. A receiver of any other form is a value the walker makes first
    // as well.
    void compound(Expr const& node, AssignOp const& assign, uint16_t dst, Mode mode)
    {
        auto const* target = assignment_detail::target_variable(*assign.target);
        Expr const& value = assign.value->unwrapped();
        auto const* member = value.get_if<TargetCall>();
        if (!target || assignment_detail::names_error_global(*assign.target)
            || (member && member->args.empty() && names_in_place(*member->target) && !read_of_another_local(*member, *target))) {
            eval(node, dst, mode);
            return;
        }
        with_spans(node, [&] {
            if (value.is<Literal>() || (value.is<Variable>() && !held_register(value.as<Variable>()))) {
                if (code->compounds.size() >= NO_REGISTER) {
                    failed = true;
                    return;
                }
                uint16_t index = uint16_t(code->compounds.size());
                CompoundSite& site = code->compounds.emplace_back(
                    CompoundSite { bare(*assign.target).get_if<Variable>(), value.get_if<Literal>(), value.get_if<Variable>() });
                site.literal_narrow = site.literal && site.literal->value.is(ValueKind::SmallInteger)
                    && fits_64(site.literal->value.small_integer(), site.narrow);
                site.op = assign.op;
                emit({ .op = Op::CompoundLocal, .dst = dst, .a = index, .form = &assign });
                return;
            }
            size_t read = code->instrs.size();
            expr(*assign.target, dst, Mode::Operand);
            uint16_t right = allocate();
            expr(*assign.value, right, Mode::Operand);
            size_t store = emit({ .op = Op::CompoundStore, .dst = dst, .a = dst, .b = right, .node = &bare(*assign.target), .form = &assign });
            if (keeps_place(read, store)) {
                keep_across_calls(read, store);
                // An enclosing body's local read from a `with` block keeps its own read.
                if (code->instrs[read].op == Op::Local)
                    code->instrs[read].op = Op::TargetLocal;
                code->instrs[read].holds_place = true;
                code->instrs[store].holds_place = true;
                if (code->instrs[read].op == Op::TargetLocal && !mirrored_name(*static_cast<Variable const*>(code->instrs[read].form))
                    && starts_over(read + 1, store)) {
                    find_at_store(read, store, Op::TargetStore);
                    code->instrs[store - 1].given = uint8_t(assign.op);
                    read_held_at_store(store - 1);
                }
            } else if (code->instrs[read].op == Op::ThreadRead && starts_over(read + 1, store)) {
                find_at_store(read, store, Op::ThreadStore);
                code->instrs[store - 1].given = uint8_t(assign.op);
            }
            --m_next;
        });
    }

    // Of `#t = #t + v`: v is no literal of another kind than text, which the append would decline
    // every time.
    static bool may_append(Assign const& assign)
    {
        auto const* literal = assign.value->unwrapped().as<Binary>().right->unwrapped().get_if<Literal>();
        return !literal || literal->value.is(ValueKind::String);
    }

    // `#x = #x op e`, x read at `read` into `dst` and stored at `store`, of an arithmetic operator
    // and a right side that can run again from its start (so reading x after it reads what the
    // read before it found): the store may answer on x where it lies, as a compound store does.
    bool operates_on_itself(size_t read, size_t store, uint16_t dst, Variable const& target, Op reads) const
    {
        if (code->instrs[read].op != reads || store < read + 3 || (reads == Op::Local && mirrored_name(target)))
            return false;
        Instr const& binary = code->instrs[store - 1];
        return binary.op == Op::Binary && binary.a == dst && binary.dst == dst && binary.b != NO_REGISTER
            && binary.b != dst && binary.target == 0 && is_arithmetic(static_cast<Binary const*>(binary.form)->op)
            && starts_over(read + 1, store - 1);
    }

    // `#x = #x op n`, its LocalBinary before the read at `read`: an arithmetic operator of an
    // integer literal.
    bool literal_on_itself(size_t read, uint16_t dst, Variable const& target) const
    {
        Instr const& binary = code->instrs[read + 1];
        return code->instrs[read].op == Op::Local && !mirrored_name(target) && binary.op == Op::Binary && binary.a == dst
            && binary.dst == dst && binary.b == NO_REGISTER && binary.target == 0
            && is_arithmetic(static_cast<Binary const*>(binary.form)->op)
            && binary.node->as<Literal>().value.is(ValueKind::SmallInteger);
    }

    // The instruction at `at` goes, the frame reads past it moved to match.
    void drop_instr(size_t at)
    {
        code->instrs.erase(code->instrs.begin() + std::ptrdiff_t(at));
        std::erase(m_frame_reads, at);
        for (size_t& read : m_frame_reads)
            read -= read > at;
    }

    // The read at `read` and the operator before the Store at `store` go: the store, now a
    // TargetStore (`op`; a ThreadStore for a thread variable) of no target register (a), finds x
    // itself and applies the operator (given) to the right side's register. Its general code, made
    // once the code is done (general_stores), is the read, the right side, the operator and the
    // plain store as they were.
    void plain_at_store(size_t read, size_t store, Op op)
    {
        Instr const binary = code->instrs[store - 1];
        m_store_reads.push_back({ code->instrs[read], read, store - 2, binary, code->instrs[store] });
        code->instrs.erase(code->instrs.begin() + std::ptrdiff_t(store - 1));
        code->instrs.erase(code->instrs.begin() + std::ptrdiff_t(read));
        std::erase(m_frame_reads, read);
        std::erase(m_frame_reads, store - 1);
        for (size_t& at : m_frame_reads)
            at -= (at > read) + (at > store - 1);
        Instr& hot = code->instrs[store - 2];
        hot.op = op;
        hot.a = NO_REGISTER;
        hot.b = binary.b;
        hot.given = uint8_t(static_cast<Binary const*>(binary.form)->op);
    }

    // A quick operator that cannot fail on its narrow literal, as a division or remainder by 0 or
    // -1 may: answer_stored leaves those tests out.
    static bool divides_safely(Instr const& quick)
    {
        auto op = BinaryOperator(quick.b);
        if (op != BinaryOperator::Divide && op != BinaryOperator::Remainder)
            return true;
        int64_t right = int64_t(static_cast<Literal const*>(quick.form)->value.small_integer());
        return right != 0 && right != -1;
    }

    // A name the run may mirror (one starting with `w`): its store never finds it at its slot, and
    // would start over every time.
    static bool mirrored_name(Variable const& variable)
    {
        return !variable.name.empty() && (variable.name[0] == 'w' || variable.name[0] == 'W');
    }

    // Whether the right side from `first` to its store can run again from its start: each of its
    // instructions computes a register and, where it cannot, takes its general path at a place
    // that goes to the general code instead (no jump, no read that keeps its slot; a global call,
    // which keeps the place, answers by a leaf's run alone and starts over where that declines).
    bool starts_over(size_t first, size_t store) const
    {
        for (size_t at = first; at < store; ++at) {
            Instr const& instr = code->instrs[at];
            if ((instr.holds_place && instr.op != Op::CallGlobal) || instr.target != 0)
                return false;
            switch (instr.op) {
            case Op::CallGlobal:
                if (!instr.holds_place)
                    return false;
                break;
            // A literal other than an integer sends its operator the general way every time.
            case Op::Const:
                if (!static_cast<Literal const*>(instr.form)->value.is(ValueKind::SmallInteger))
                    return false;
                break;
            case Op::Binary:
                if (instr.b == NO_REGISTER && !instr.node->as<Literal>().value.is(ValueKind::SmallInteger))
                    return false;
                break;
            case Op::Local:
            case Op::Positional:
            case Op::ThreadRead:
            case Op::LoopCount:
            case Op::Copy:
                break;
            case Op::LocalBinary:
            case Op::PositionalBinary:
            case Op::CountBinary:
            case Op::PairBinary:
                if (instr.a == 1)
                    return false;
                break;
            default:
                return false;
            }
        }
        return true;
    }

    // The TargetLocal or ThreadRead at `read` goes: the store (`op`) finds its target itself, and
    // its general code is made once the code is done (general_stores).
    void find_at_store(size_t read, size_t store, Op op)
    {
        m_store_reads.push_back({ code->instrs[read], read, store - 1 });
        code->instrs.erase(code->instrs.begin() + std::ptrdiff_t(read));
        std::erase(m_frame_reads, read);
        for (size_t& at : m_frame_reads) {
            if (at > read)
                --at;
        }
        code->instrs[store - 1].op = op;
    }

    // A TargetStore at `store` whose right side only copies a held local reads that local's
    // register itself: the copy goes to its general code, where the value may be taken, and the
    // store starts over there wherever its fast path declines (as a plain store's does).
    void read_held_at_store(size_t store)
    {
        StoreRead& recorded = m_store_reads.back();
        Instr const& copy = code->instrs[store - 1];
        if (recorded.first + 1 != store || copy.op != Op::Copy || copy.dst != code->instrs[store].b)
            return;
        recorded.copied = copy;
        code->instrs[store].b = copy.a;
        code->instrs[store].a = NO_REGISTER;
        drop_instr(store - 1);
        recorded.store = store - 1;
    }

public:
    // Each TargetStore's general code, after all the rest: its target's read, a copy of its right
    // side, the store as CompoundStore and a jump past the TargetStore. The right side's and the
    // store's general paths start over there.
    void general_stores()
    {
        for (auto const& [target, first, store, binary, plain, copied] : m_store_reads) {
            auto const cold = uint32_t(code->instrs.size());
            Instr read = target;
            read.place = code->instrs[store].place;
            code->instrs.push_back(read);
            if (copied)
                code->instrs.push_back(*copied);
            for (size_t at = first; at <= store; ++at) {
                Instr copy = code->instrs[at];
                code->instrs[at].target = cold;
                if (at == store && plain) {
                    Instr op = *binary;
                    op.settles = false;
                    code->instrs.push_back(op);
                    copy = *plain;
                    copy.settles = false;
                    copy.target = 0;
                } else if (at == store) {
                    copy.op = Op::CompoundStore;
                    if (copied) {
                        copy.a = copy.dst;
                        copy.b = copied->dst;
                    }
                    copy.target = 0;
                    copy.ends_round = 0;
                    copy.settles = false;
                }
                code->instrs.push_back(copy);
            }
            code->instrs.push_back({ .op = Op::Jump, .target = uint32_t(store + 1) });
            // A call that declines goes on at its copy, the target read there, rather than starting over.
            for (size_t at = first; at < store; ++at) {
                size_t past = 1 + (at - first);
                if (code->instrs[at].op != Op::CallGlobal || past >= NO_REGISTER)
                    continue;
                code->instrs[at].target = uint32_t(code->instrs.size());
                code->instrs.push_back({ .op = Op::StoreResume, .b = uint16_t(past), .target = uint32_t(cold + past) });
            }
        }
        m_store_reads.clear();
        // Each detached binding's general code: its value's reads and operators start over there.
        std::vector<size_t> bound_at;
        for (auto const& [from, end, held, settle] : m_detached) {
            bound_at.push_back(from);
            auto const cold = uint32_t(code->instrs.size());
            bool restarts = false;
            for (size_t at = from; at < end; ++at) {
                Op op = code->instrs[at].op;
                if (op == Op::Const || op == Op::Copy || op == Op::JoinText || starts_quick(op))
                    continue;
                restarts = true;
                code->instrs[at].target = cold;
            }
            if (!restarts)
                continue;
            for (size_t at = from; at < end; ++at) {
                Instr copy = code->instrs[at];
                if (starts_quick(copy.op) || copy.op == Op::JoinText)
                    continue;
                copy.target = 0;
                code->instrs.push_back(copy);
            }
            code->instrs.push_back(held);
            code->instrs.push_back(settle);
            code->instrs.push_back({ .op = Op::Jump, .target = uint32_t(end) });
        }
        m_detached.clear();
        // A round's quick operator whose answer a TargetStore or ThreadStore takes right after its
        // read and its Binary: it stores the answer itself (answer_stored).
        auto& instrs = code->instrs;
        for (size_t at = 0; at + 3 < instrs.size(); ++at) {
            Instr& quick = instrs[at];
            if ((quick.op == Op::RoundCountBinary || quick.op == Op::RoundLocalBinary || quick.op == Op::PositionalBinary
                    || quick.op == Op::RoundPositionalBinary) && quick.a != 1
                && !is_ordering_or_equality(BinaryOperator(quick.b))
                && !instrs[at + 1].holds_place && instrs[at + 2].op == Op::Binary && instrs[at + 2].dst == quick.dst
                && (instrs[at + 3].op == Op::TargetStore || instrs[at + 3].op == Op::ThreadStore) && instrs[at + 3].b == quick.dst
                && instrs[at + 3].place != 0 && divides_safely(quick)
                && (std::ranges::find(bound_at, at) == bound_at.end() || unread_after(at + 4, quick.dst)))
                quick.settles = true;
        }
        // A held round's insert of a held local's copy that nothing after it in the round reads:
        // the insert takes the local's own value, the copy's place a jump past its general code and
        // its Jump a way into that code (which finds the local as it was: a declined insert leaves
        // its register alone).
        for (size_t at = 0; at + 2 < instrs.size(); ++at) {
            Instr const& copy = instrs[at];
            Instr const& insert = instrs[at + 1];
            Instr const& jump = instrs[at + 2];
            if (copy.op != Op::Copy || insert.op != Op::InsertValue || insert.a != copy.dst || insert.b != 1
                || insert.holds_place || jump.op != Op::Jump || jump.target <= at + 3
                || !unread_after(jump.target, copy.a))
                continue;
            Instr taken = insert;
            taken.a = copy.a;
            taken.holds_place = true;
            Instr past = jump;
            Instr into = jump;
            into.target = uint32_t(at + 3);
            instrs[at] = taken;
            instrs[at + 1] = past;
            instrs[at + 2] = into;
        }
        // A kept local's compound of a narrow literal needs nothing of its site to answer.
        for (Instr& instr : instrs) {
            if (instr.op != Op::CompoundLocal || instr.place == 0 || instr.target != 0)
                continue;
            CompoundSite const& site = code->compounds[instr.a];
            if (site.target && site.literal_narrow && site.narrow >= INT32_MIN && site.narrow <= INT32_MAX) {
                instr.op = Op::RoundCompound;
                instr.target = uint32_t(int32_t(site.narrow));
                instr.given = uint8_t(site.op);
            }
        }
    }

private:
    // Whether a held local's register `reg` is read by none of the round's instructions from `from`
    // to its LoopNext (nor by their general code, which copies them): a store that took the
    // binding's answer may leave it void.
    bool unread_after(size_t from, uint16_t reg) const
    {
        for (size_t at = from; at < code->instrs.size(); ++at) {
            Instr const& instr = code->instrs[at];
            if (instr.op == Op::LoopNext)
                return true;
            // Their a and b are no registers: they read what the instructions after them read.
            if (starts_quick(instr.op) || instr.op == Op::LocalText)
                continue;
            // A Store's b is no register either.
            if (instr.a == reg || (instr.b == reg && instr.op != Op::Store)
                || ((instr.op == Op::HeldSpill || instr.op == Op::HeldUnspill) && instr.b <= reg))
                return false;
        }
        return false;
    }

    // The quick operators, which go on to their reads where they do not answer.
    static bool starts_quick(Op op)
    {
        switch (op) {
        case Op::LocalBinary:
        case Op::RoundLocalBinary:
        case Op::ParamBinary:
        case Op::PositionalBinary:
        case Op::CountBinary:
        case Op::RoundCountBinary:
        case Op::RoundPositionalBinary:
        case Op::PairBinary:
            return true;
        default:
            return false;
        }
    }

    // Rounds whose instructions, from `first` to their LoopNext or WhileNext at `last`, run no
    // script code and move no frame on their fast paths, and forget every kept slot on any other:
    // each local read and local store target keeps the slot it found for the next rounds.
    // `counted`: the rounds of a `loop`, whose count lies at one place through them. `framed`: the
    // rounds may run under a frame of their own, past which an insert's receiver is searched for.
    void keep_round_places(size_t first, size_t last, bool counted, bool framed)
    {
        // The names the rounds declare: their reads find the round's slot once it is bound, so
        // they keep none, and nothing else may take their name.
        std::vector<std::string_view> declared;
        size_t general = 0, general_end = 0;
        for (size_t at = first; at <= last; ++at) {
            if (at == general && general != 0)
                at = general_end;
            if (moves_nothing(code->instrs[at].op))
                continue;
            if (size_t past = insert_general_end(at); past != 0) {
                if (!general_keeps_nothing(code->instrs[at].target, past))
                    return;
                general = code->instrs[at].target;
                general_end = past;
                continue;
            }
            // A key read's general code runs once the kept slots are forgotten, as an insert's does.
            if (size_t past = key_read_general_end(at, last); past != 0) {
                if (!general_keeps_nothing(at + 1, past))
                    return;
                at = past - 1;
                continue;
            }
            switch (code->instrs[at].op) {
            case Op::TargetLocal:
            case Op::RoundLocalBinary:
            case Op::RoundLocal:
            case Op::RoundCountBinary:
            case Op::RoundCount:
            case Op::ThreadRead:
            case Op::Store:
            case Op::CompoundLocal:
            case Op::CompoundStore:
            case Op::TargetStore:
            case Op::ThreadStore:
            case Op::AppendSelf:
            case Op::InsertValue:
            case Op::InsertPair:
            case Op::End:
            case Op::Settle:
            case Op::LoopNext:
            case Op::WhileTest:
            case Op::WhileBody:
            case Op::WhileNext:
            case Op::Held:
            case Op::ElementRead:  // its general way forgets the kept slots
            case Op::DeclareThread:  // a thread entry is made or set, none taken out
            case Op::HeldFresh:
            case Op::HeldSpill:  // a frame for its call forgets the kept slots first
            case Op::HeldUnspill:
                break;
            case Op::Declare: {
                auto const& binding = *static_cast<Binding const*>(code->instrs[at].form);
                declared.push_back(binding.key.get(binding.name));
                break;
            }
            default:
                return;
            }
        }
        keep_across_calls(first, last);
        uint8_t places = 0;
        // A binding every round makes before anything can jump keeps its slot for the reads of its
        // name after it (not for a store's, which asks the name's first letter first).
        std::vector<std::pair<std::string_view, size_t>> bound;
        bool straight = true;
        // The general insert's code runs once every slot is forgotten: it keeps none.
        general = general_end = 0;
        for (size_t at = first; at <= last && places < MAX_ROUND_PLACES; ++at) {
            if (at == general && general != 0)
                at = general_end;
            if (size_t past = insert_general_end(at); past != 0) {
                general = code->instrs[at].target;
                general_end = past;
            }
            if (size_t past = key_read_general_end(at, last); past != 0) {
                straight = false;
                // Its local receiver keeps the slot it found, unless the rounds declare its name.
                Instr& read = code->instrs[at];
                Variable const* receiver = code->keys[read.a].receiver;
                if (receiver->scope == VarScope::Local && std::ranges::find(declared, receiver->key.get(receiver->name)) == declared.end()) {
                    read.place = ++places;
                    code->round_places = true;
                }
                at = past - 1;
                continue;
            }
            Instr& instr = code->instrs[at];
            straight = straight && runs_on(instr.op);
            if (instr.op == Op::Declare && straight && instr.a != NO_REGISTER) {
                auto const& binding = *static_cast<Binding const*>(instr.form);
                std::string_view name = binding.key.get(binding.name);
                if (instr.b != NO_REGISTER && std::ranges::find(bound, name, &std::pair<std::string_view, size_t>::first) == bound.end())
                    bound.emplace_back(name, at);
                continue;
            }
            if (instr.op == Op::CompoundLocal && places + 2 <= MAX_ROUND_PLACES)
                instr.b = operand_place(instr, declared, bound, places);
            bool quiet_local = instr.op == Op::InsertEnter && instr.holds_place && instr.b == 0 && instr.node->is<Variable>();
            // A pair insert's local receiver, read by its InsertEnter's quiet insert.
            bool pair_receiver = instr.op == Op::InsertEnter && instr.holds_place && instr.b != 0 && insert_receiver(instr);
            // An insert's local receiver, read by its InsertEnter's quiet insert or by the InsertValue.
            // Without a round frame the search costs less than the keeping, unless a literal's
            // insert keeps it, or a held local's copy: those forget no slot, where a value's code
            // may forget them all.
            bool copied = instr.op == Op::InsertValue && at > first && code->instrs[at - 1].op == Op::Copy
                && code->instrs[at - 1].dst == instr.a;
            bool receiver = instr.op == Op::InsertValue && (framed || instr.a == NO_REGISTER || copied) && insert_receiver(instr);
            bool thread_target = instr.op == Op::CompoundStore && !instr.holds_place && instr.node->is<Variable>()
                && instr.node->as<Variable>().scope == VarScope::Thread;
            // A thread variable's insert keeps its entry at the place after its own, which stays
            // empty, so that the locals' kept receivers pay nothing for it.
            bool thread_receiver = instr.op == Op::InsertValue && (framed || instr.a == NO_REGISTER)
                && places + 2 <= MAX_ROUND_PLACES && thread_insert_receiver(instr);
            if (thread_receiver)
                instr.given = THREAD_RECEIVER;
            bool thread = instr.op == Op::ThreadRead || instr.op == Op::ThreadStore || thread_target || thread_receiver
                || (instr.op == Op::ElementRead && element_local(instr, true));
            // A direct invocation's local callee, read before its arguments.
            bool callee = instr.op == Op::InvokeEnter && direct_callee_local(*static_cast<TargetCall const*>(instr.form), instr.given);
            // An element read's local receiver, found as slot_by_number finds it.
            bool element = instr.op == Op::ElementRead && element_local(instr);
            bool placed = instr.op == Op::Local || instr.op == Op::TargetLocal || instr.op == Op::TargetStore
                || instr.op == Op::CompoundLocal || quiet_local || pair_receiver || receiver || callee || element
                || thread || (instr.op == Op::Store && instr.b == 1 && !instr.holds_place);
            // A thread variable is not the local the rounds declare under its name.
            if (placed && !thread && !declared.empty()) {
                Variable const* variable = placed_variable(instr);
                if (!variable)
                    continue;
                std::string_view name = variable->key.get(variable->name);
                if (std::ranges::find(declared, name) != declared.end()) {
                    auto it = std::ranges::find(bound, name, &std::pair<std::string_view, size_t>::first);
                    if (it == bound.end() || instr.op == Op::CompoundLocal || instr.op == Op::Store || callee || element)
                        continue;
                    // The binding's place is made for its first read.
                    Instr& declare = code->instrs[it->second];
                    if (declare.place == 0) {
                        declare.place = ++places;
                        code->round_places = true;
                    }
                    instr.place = declare.place;
                    placed = false;
                }
            }
            if (placed) {
                instr.place = ++places;
                code->round_places = true;
            }
            if (callee && instr.place != 0)
                instr.given |= DIRECT_FORM_KEPT;
            if (thread_receiver && instr.place != 0)
                ++places;
            // The reads of other code pay nothing for the places: these have ops of their own.
            if (instr.op == Op::Local) {
                instr.op = Op::RoundLocal;
                if (at > first && code->instrs[at - 1].op == Op::LocalBinary)
                    code->instrs[at - 1].op = Op::RoundLocalBinary;
            }
            if (counted && instr.op == Op::LoopCount) {
                instr.op = Op::RoundCount;
                code->round_places = true;
                if (at > first && code->instrs[at - 1].op == Op::CountBinary)
                    code->instrs[at - 1].op = Op::RoundCountBinary;
            }
        }
    }

    // Ops that compute a register from registers, locals, counts and literals alone, and go on to
    // the next instruction.
    static bool computes_value(Op op)
    {
        switch (op) {
        case Op::Const:
        case Op::Local:
        case Op::Positional:
        case Op::LoopCount:
        case Op::Binary:
        case Op::LocalBinary:
        case Op::PositionalBinary:
        case Op::CountBinary:
        case Op::PairBinary:
        case Op::LocalText:
        case Op::HeldText:
        case Op::Unary:
        case Op::Truth:
        case Op::Copy:
        // It passes only the code that computes the same register.
        case Op::JoinText:
            return true;
        default:
            return false;
        }
    }

    // Ops that go on to the next instruction, or leave the round: the instructions of a round up to
    // the first other one run in every round that gets that far.
    static bool runs_on(Op op)
    {
        switch (op) {
        case Op::Declare:
        case Op::End:
        case Op::Settle:
        case Op::Store:
        case Op::CompoundLocal:
        case Op::TargetLocal:
        case Op::CompoundStore:
        case Op::TargetStore:
        case Op::ThreadStore:
            return true;
        default:
            return computes_value(op);
        }
    }

    // The place a compound store's local right side keeps (NO_REGISTER for none): a name the
    // rounds declare reads at its binding's.
    uint16_t operand_place(Instr const& instr, std::vector<std::string_view> const& declared,
        std::vector<std::pair<std::string_view, size_t>> const& bound, uint8_t& places)
    {
        Variable const* operand = code->compounds[instr.a].variable;
        if (!operand || operand->scope != VarScope::Local)
            return NO_REGISTER;
        std::string_view name = operand->key.get(operand->name);
        if (std::ranges::find(declared, name) == declared.end()) {
            code->round_places = true;
            return ++places;
        }
        auto it = std::ranges::find(bound, name, &std::pair<std::string_view, size_t>::first);
        if (it == bound.end())
            return NO_REGISTER;
        Instr& declare = code->instrs[it->second];
        if (declare.place == 0) {
            declare.place = ++places;
            code->round_places = true;
        }
        return declare.place;
    }

    // The variable whose slot a placed instruction keeps.
    Variable const* placed_variable(Instr const& instr) const
    {
        switch (instr.op) {
        case Op::Local:
        case Op::TargetLocal:
            return static_cast<Variable const*>(instr.form);
        case Op::CompoundLocal:
            return code->compounds[instr.a].target;
        case Op::InsertValue:
            return insert_receiver(instr);
        case Op::InsertEnter:
            return instr.b != 0 ? insert_receiver(instr) : instr.node->get_if<Variable>();
        case Op::InvokeEnter:
            return direct_callee_local(*static_cast<TargetCall const*>(instr.form), instr.given);
        case Op::ElementRead:
            return element_local(instr);
        default:
            return instr.node ? instr.node->get_if<Variable>() : nullptr;
        }
    }

    // The local receiver the run found for an element read when it was compiled; null for a thread
    // variable (`thread`: the thread variable instead) or none.
    Variable const* element_local(Instr const& read, bool thread = false) const
    {
        Variable const* variable = read.given != 0 ? code->element_receivers[read.given - 1u] : nullptr;
        return variable && (variable->scope == VarScope::Thread) == thread ? variable : nullptr;
    }

    // The local an insert puts its value into; null for a thread variable.
    static Variable const* insert_receiver(Instr const& insert)
    {
        auto const* variable = static_cast<TargetCall const*>(insert.form)->target->unwrapped().get_if<Variable>();
        return variable && variable->scope == VarScope::Local ? variable : nullptr;
    }

    static bool thread_insert_receiver(Instr const& insert)
    {
        auto const* variable = static_cast<TargetCall const*>(insert.form)->target->unwrapped().get_if<Variable>();
        return variable && variable->scope == VarScope::Thread;
    }

    // A local the general store would put its value into as it is, wherever its slot is found
    // without the search: no name that the store hands elsewhere (an error global, the content
    // body, a positional) or mirrors (those start with `w`, which the run asks).
    static Variable const* plain_local_target(Expr const& target)
    {
        auto const* variable = bare(target).get_if<Variable>();
        if (!variable || variable->scope != VarScope::Local || assignment_detail::names_error_global(target)
            || variable->name.empty() || (variable->name[0] >= '0' && variable->name[0] <= '9'))
            return nullptr;
        return args::is_content_body_name(variable->key.get(variable->name)) ? nullptr : variable;
    }

    // Whether two local reads find the same slot: the same name, numbered alike.
    static bool same_place(Variable const& read, Variable const& target)
    {
        return read.scope == target.scope && read.local_slot == target.local_slot && read.outer_slot == target.outer_slot
            && read.name == target.name;
    }

    // Whether the target's read (one Local at `read`) and its store have only instructions
    // between them whose fast paths run no script code and change no frame.
    bool keeps_place(size_t read, size_t store) const
    {
        if (code->instrs[read].op != Op::Local && code->instrs[read].op != Op::OuterLocal)
            return false;
        for (size_t at = read + 1; at < store; ++at) {
            if (size_t past = key_read_general_end(at, store)) {
                at = past - 1;
                continue;
            }
            if (!moves_nothing(code->instrs[at].op))
                return false;
        }
        return true;
    }

    // Where the general code of the KeyRead at `at` ends (its target), or 0: a KeyRead that
    // answers goes past that code having run nothing, and one that declines lets go of the kept
    // place before it, so that code runs as after any other general path. A key the KeyRead
    // evaluates is code that runs after the read answers in part, and a global call in that code
    // would keep the place itself.
    size_t key_read_general_end(size_t at, size_t store) const
    {
        Instr const& instr = code->instrs[at];
        if (instr.op != Op::KeyRead || code->keys[instr.a].form == KeySite::Key::Evaluated || instr.target <= at
            || instr.target > store)
            return 0;
        for (size_t inside = at + 1; inside < instr.target; ++inside) {
            if (code->instrs[inside].op == Op::CallGlobal)
                return 0;
        }
        return instr.target;
    }

    // Where the general code of the value or pair insert at `at` ends, or 0 for no such insert: its
    // entry and its put take their fast paths only where they run no script code, and forget
    // the kept slots where they do not.
    size_t insert_general_end(size_t at) const
    {
        Instr const& enter = code->instrs[at];
        if (enter.op != Op::InsertEnter || code->instrs[enter.target - 1].op != Op::Jump
            || code->instrs[enter.target - 2].op != (enter.b == 0 ? Op::InsertValue : Op::InsertPair))
            return 0;
        return code->instrs[enter.target - 1].target;
    }

    // Whether the instructions from `from` to `to` leave the kept slots as the general path
    // finds them: none keeps one, nor starts rounds that keep their own.
    bool general_keeps_nothing(size_t from, size_t to) const
    {
        for (size_t at = from; at < to; ++at) {
            switch (code->instrs[at].op) {
            case Op::RoundLocal:
            case Op::RoundLocalBinary:
            case Op::RoundCount:
            case Op::RoundCountBinary:
            case Op::LoopStart:
            case Op::WhileStart:
                return false;
            default:
                if (code->instrs[at].place != 0)
                    return false;
            }
        }
        return true;
    }

    // The global calls from `first` to `last` of rounds or a read and its store that keep their
    // slots: where the call takes another way than its leaf's run, the run lets go of them first.
    void keep_across_calls(size_t first, size_t last)
    {
        for (size_t at = first; at <= last; ++at) {
            if (code->instrs[at].op == Op::CallGlobal)
                code->instrs[at].holds_place = true;
        }
    }

    // An instruction whose fast paths run no script code and change no frame. A global call's is
    // its leaf's run, an invocation's its capture's run without a frame (invoke_frameless), a
    // given block's or variable's callee found where it lies: before any other way the run lets
    // go of the slots it keeps.
    static bool moves_nothing(Op op)
    {
        return computes_value(op) || op == Op::Jump || op == Op::JumpIfFalse || op == Op::JumpIfTrue
            || op == Op::CallGlobal || op == Op::Invoke || op == Op::InvokeEnter || op == Op::CallInvoke;
    }

    void conditional(Conditional const& node, uint16_t dst)
    {
        if (!node.then_expr || !node.else_expr || legacy_bare_return_following_expr(*node.then_expr)) {
            failed = true;
            return;
        }
        expr(*node.condition, dst, Mode::Operand);
        size_t otherwise = emit({ .op = Op::JumpIfFalse, .a = dst });
        fuse_branch(otherwise);
        expr(*node.then_expr, dst, Mode::Expr);
        size_t done = emit({ .op = Op::Jump });
        land(otherwise);
        expr(*node.else_expr, dst, Mode::Expr);
        land(done);
    }

    // Without an else, a statement's `if` whose value is thrown away leaves the register to
    // its End.
    void branches(If const& node, uint16_t dst, bool discarded)
    {
        m_discarded = nullptr;
        std::vector<size_t> ends;
        for (auto const& branch : node.branches) {
            expr(branch.condition, dst, Mode::Operand);
            size_t next = emit({ .op = Op::JumpIfFalse, .a = dst });
            fuse_branch(next);
            branch_body(branch.body, dst, ends);
            ends.push_back(emit({ .op = Op::Jump }));
            land(next);
        }
        if (node.else_branch)
            branch_body(*node.else_branch, dst, ends);
        else if (!discarded)
            emit({ .op = Op::Const, .dst = dst, .form = &void_literal() });
        for (size_t at : ends)
            land(at);
    }

    // A block of statements that cannot touch the frame runs in the enclosing one, as the
    // walker runs it; any other body is the walker's (a block frame, then its own code).
    void branch_body(Expr const& body, uint16_t dst, std::vector<size_t>& ends)
    {
        auto const* block = body.get_if<Block>();
        bool inline_list = block
            && (std::ranges::all_of(block->body, [](Expr const& statement) { return in_place(statement, 0); })
                || returns_in_place(*block));
        if (!inline_list) {
            emit({ .op = Op::EvalExpr, .dst = dst, .node = &body });
            return;
        }
        // A lone statement runs without a guard of its own, as the walker runs it.
        list(block->body, dst, ends, block->body.size() > 1);
    }

    // A statement that leaves the frames as the walker's block frame, run and merged back, would:
    // it declares nothing, adds no name, makes no capture and calls nothing that sees the
    // caller's frame.
    static bool in_place(Expr const& statement, int depth)
    {
        if (frame_free(statement))
            return true;
        if (depth >= MAX_DEPTH)
            return false;
        Expr const& node = statement.unwrapped();
        auto operand = [depth](Expr const& value) {
            return frame_free(value) || calls_in_own_frames(value, depth + 1) || bare_global(value);
        };
        // A name the enclosing body numbered is there before the block runs, so the store adds
        // none: a name a block adds would be in its frame, out of sight of a capture of the
        // enclosing frame that a later call in the block runs.
        auto target = [](Expr const& written) {
            auto const* variable = written.unwrapped().get_if<Variable>();
            return variable
                && (variable->scope == VarScope::Thread || variable->local_slot
                    || variable->outer_slot != Variable::NO_OUTER_SLOT);
        };
        if (auto const* assign = node.get_if<Assign>())
            return target(*assign->target) && operand(*assign->value);
        if (auto const* assign = node.get_if<AssignOp>())
            return target(*assign->target) && operand(*assign->value);
        if (auto const* answer = node.get_if<Return>())
            return answer->value && operand(*answer->value);
        if (auto const* call = node.get_if<Call>())
            return call->args.empty() && (call->call_hint == CallHint::LoopAbort || call->call_hint == CallHint::LoopContinue);
        if (auto const* branching = node.get_if<If>()) {
            auto body = [depth](Expr const& inner) {
                auto const* block = inner.get_if<Block>();
                return block
                    && std::ranges::all_of(block->body, [depth](Expr const& each) { return in_place(each, depth + 1); });
            };
            return std::ranges::all_of(branching->branches,
                       [&](IfBranch const& branch) { return operand(branch.condition) && body(branch.body); })
                && (!branching->else_branch || body(*branching->else_branch));
        }
        return false;
    }

    // A bare word no fixed table holds: a local's or thread variable's value, or a script
    // method, type or constant, which runs in a frame of its own.
    static bool bare_global(Expr const& expr)
    {
        auto const* call = expr.unwrapped().get_if<Call>();
        if (!call || !call->args.empty() || call->call_hint != CallHint::None)
            return false;
        std::string storage;
        return !fixed_global_name_exists(names::normalize_cow(call->name, storage));
    }

    // A block of one `return` whose operand only reads and calls globals no fixed table holds:
    // whatever script method, type or constant such a call reaches runs in a frame of its own,
    // so the block's frame would stay empty and merge nothing back.
    static bool returns_in_place(Block const& block)
    {
        if (block.body.size() != 1)
            return false;
        auto const* answer = block.body[0].unwrapped().get_if<Return>();
        return answer && answer->value && calls_in_own_frames(*answer->value, 0);
    }

    static bool calls_in_own_frames(Expr const& expr, int depth)
    {
        Expr const& node = expr.unwrapped();
        if (hot_member_expr_side_effect_free(node))
            return true;
        if (depth >= MAX_DEPTH)
            return false;
        if (auto const* call = node.get_if<Call>()) {
            if (call->call_hint != CallHint::None || !plain_call(*call))
                return false;
            std::string storage;
            if (fixed_global_name_exists(names::normalize_cow(call->name, storage)))
                return false;
            return std::ranges::all_of(call->args, [depth](Argument const& arg) { return calls_in_own_frames(arg.value, depth + 1); });
        }
        return (node.is<Unary>() || node.is<Binary>())
            && all_children(node, [depth](Expr const& child) { return calls_in_own_frames(child, depth + 1); });
    }

    // `local(a = x, b)` with written names: each value is compiled, each binding made as the walker
    // makes it. A computed name stays the walker's.
    void declare(LocalDecl const& node, Expr const& written, uint16_t dst, Mode mode)
    {
        if (!node.bindings.empty() && held_binding(node.bindings.front())) {
            with_spans(written, [&] { held_bindings(node, dst); });
            return;
        }
        if (std::ranges::any_of(node.bindings, [](Binding const& binding) { return bool(binding.name_expr); })) {
            eval(written, dst, mode);
            return;
        }
        with_spans(written, [&] { bindings(node, dst); });
    }

    // held_locals of a loop body not inside another's held rounds, where the registers have room
    // for them and the code that computes them.
    std::vector<Binding const*> held_candidates(Capture const& capture) const
    {
        if (!m_held_names.empty() || m_next + MAX_HELD + 2 * MAX_HELD_DEPTH + 2 > MAX_REGISTERS)
            return {};
        return held_locals(capture);
    }

    // A register for each of `held`, its name read there while the rounds compile; the first.
    uint16_t hold(std::span<Binding const* const> held)
    {
        uint16_t first = m_next;
        for (Binding const* binding : held) {
            uint16_t reg = allocate();
            m_held_bindings.emplace_back(binding, reg);
            m_held_names.emplace_back(binding->key.get(binding->name), reg);
        }
        return first;
    }

    // The rounds compiled: their names no longer held, their registers given back.
    void unhold(uint16_t first)
    {
        m_held_bindings.clear();
        m_held_literals.clear();
        m_held_names.clear();
        m_held_spills = false;
        m_held_bound = 0;
        m_held_leaf_sites = 0;
        m_next = first;
    }

    // Past the loop: the last round's locals go as its frame would have let them go.
    void let_go_held(uint16_t first, size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            emit({ .op = Op::Const, .dst = uint16_t(first + i), .form = &void_literal() });
    }

    std::optional<uint16_t> held_binding(Binding const& binding) const
    {
        for (auto const& [held, reg] : m_held_bindings) {
            if (held == &binding)
                return reg;
        }
        return std::nullopt;
    }

    // A `local` of a round whose locals live in registers: each value computed into its own.
    void held_bindings(LocalDecl const& node, uint16_t dst)
    {
        for (auto const& binding : node.bindings) {
            auto reg = held_binding(binding);
            if (!reg || !binding.value) {
                failed = true;
                return;
            }
            expr(*binding.value, *reg, Mode::Operand);
            emit({ .op = Op::Held, .dst = dst, .a = *reg, .form = &binding });
            ++m_held_bound;
            if (Expr const& value = bare(*binding.value); value.is<Literal>())
                m_held_literals.emplace_back(*reg, &value);
        }
    }

    // The `local`s of a loop body that its rounds may keep in registers instead of a frame of
    // their own: each a statement of the body by itself, of written names taken once, with
    // values; every statement only computes, branches in place and stores into locals that are
    // not these (no call but `loop_count`, no capture, inner loop or positional value, member
    // calls only before the first binding and where none of the names is read, or held_insert's and held_find's, nothing the walker evaluates with them), and
    // reads each name only after its binding. No code but this body's then looks for the names,
    // and each round binds them before it reads them. Empty otherwise.
    static std::vector<Binding const*> held_locals(Capture const& capture)
    {
        std::vector<Binding const*> held;
        if (capture.round_frame)
            return held;
        std::vector<std::string_view> all;
        for (Expr const& statement : capture.body) {
            auto const* decl = bare(statement).get_if<LocalDecl>();
            if (!decl)
                continue;
            if (decl->bindings.empty())
                return {};
            for (auto const& binding : decl->bindings) {
                std::string_view name = binding.key.get(binding.name);
                if (binding.name_expr || !binding.value || name.empty() || std::ranges::find(all, name) != all.end())
                    return {};
                all.push_back(name);
                held.push_back(&binding);
            }
        }
        if (held.empty() || held.size() > MAX_HELD)
            return {};
        size_t bound = 0;
        std::vector<char> numeric(all.size(), 0);
        // A script method a call reaches may store any value in a held local by its name.
        auto [spills, bound_after] = held_spills(capture.body);
        if (bound_after)
            return {};
        for (Expr const& statement : capture.body) {
            auto const* decl = bare(statement).get_if<LocalDecl>();
            if (!decl) {
                if (!held_safe(statement, all, numeric, bound, 0))
                    return {};
                continue;
            }
            for (auto const& binding : decl->bindings) {
                if (!held_safe(*binding.value, all, numeric, bound, 0))
                    return {};
                numeric[bound] = !spills && numeric_form(*binding.value, all, numeric, 0);
                ++bound;
            }
        }
        return held;
    }

    // Whether a call of the body runs past its first binding (HeldSpill), and whether a binding
    // follows one: a frame that script code kept would then miss the later name.
    static std::pair<bool, bool> held_spills(std::span<Expr const> body)
    {
        bool bound = false, spills = false;
        for (Expr const& statement : body) {
            auto const* decl = bare(statement).get_if<LocalDecl>();
            if (!decl) {
                spills = spills || (bound && calls_out(statement, 0));
                continue;
            }
            for (auto const& binding : decl->bindings) {
                if (spills || (bound && calls_out(*binding.value, 0)))
                    return { true, true };
                bound = true;
            }
        }
        return { spills, false };
    }

    static bool calls_out(Expr const& expr, int depth)
    {
        if (depth >= 2 * MAX_HELD_DEPTH)
            return true;
        Expr const& node = bare(expr);
        if (auto const* call = node.get_if<Call>(); call && !(call->args.empty() && call->name == "loop_count"))
            return true;
        if (node.is<TargetCall>())
            return true;
        return !all_children(node, [&](Expr const& child) { return !calls_out(child, depth + 1); });
    }

    static constexpr size_t MAX_HELD = 4;

    // Whether `expr` compiles to code that reads the first `bound` of `names` only by their
    // registers and the rest not at all, and nothing the walker evaluates.
    static bool held_safe(Expr const& expr, std::span<std::string_view const> names, std::span<char const> numeric,
        size_t bound, int depth)
    {
        if (depth >= MAX_HELD_DEPTH)
            return false;
        Expr const& node = bare(expr);
        auto safe = [&](Expr const& child) { return held_safe(child, names, numeric, bound, depth + 1); };
        // A name no enclosing body numbered would be made in the round's frame.
        auto plain_target = [&](Expr const& target) {
            auto const* variable = bare(target).get_if<Variable>();
            return variable && held_safe(target, names, numeric, 0, depth + 1)
                && (variable->scope == VarScope::Thread || (!variable->local_slot && variable->outer_slot != Variable::NO_OUTER_SLOT))
                && !assignment_detail::names_error_global(target);
        };
        switch (node.kind()) {
        case ExprKind::Literal:
            return !node.as<Literal>().value.is(ValueKind::Array);
        case ExprKind::Variable:
            return held_read_safe(node.as<Variable>(), names, bound, false);
        case ExprKind::Call: {
            auto const& call = node.as<Call>();
            if (call.args.empty() && call.name == "loop_count")
                return true;
            bool called = false;
            return bound != 0 && spill_safe(node, names, bound, called, depth);
        }
        case ExprKind::Unary:
            return safe(*node.as<Unary>().expr);
        case ExprKind::Binary: {
            auto const& binary = node.as<Binary>();
            return binary.op != BinaryOperator::And && binary.op != BinaryOperator::Or && safe(*binary.left)
                && safe(*binary.right);
        }
        case ExprKind::Assign: {
            auto const& assign = node.as<Assign>();
            return plain_target(*assign.target) && safe(*assign.value);
        }
        case ExprKind::AssignOp: {
            // A text grows where it lies only by a local or literal right side (CompoundLocal):
            // a held local that may be a text keeps the rounds in their frames.
            auto const& assign = node.as<AssignOp>();
            if (auto const* operand = bare(*assign.value).get_if<Variable>(); operand && operand->scope == VarScope::Local) {
                auto at = std::ranges::find(names, operand->key.get(operand->name));
                if (at != names.end() && !numeric[size_t(at - names.begin())])
                    return false;
            }
            return plain_target(*assign.target) && safe(*assign.value);
        }
        case ExprKind::Conditional: {
            auto const& conditional = node.as<Conditional>();
            return conditional.then_expr && conditional.else_expr && safe(*conditional.condition)
                && safe(*conditional.then_expr) && safe(*conditional.else_expr);
        }
        case ExprKind::If: {
            // Bodies that branch_body runs in place, statement by statement.
            auto body = [&](Expr const& branch) {
                auto const* block = branch.get_if<Block>();
                return block && std::ranges::all_of(block->body, [&](Expr const& statement) {
                    return in_place(statement, 0) && held_safe(statement, names, numeric, bound, depth + 1);
                });
            };
            auto const& branching = node.as<If>();
            return std::ranges::all_of(branching.branches,
                       [&](IfBranch const& branch) { return safe(branch.condition) && body(branch.body); })
                && (!branching.else_branch || body(*branching.else_branch));
        }
        case ExprKind::TargetCall:
            // A script method it reaches may ask for the round's names (`local_defined`): only
            // before the round binds any, or where only its general code may reach one.
            return bound == 0 ? held_free(node, names, depth)
                              : held_insert(node.as<TargetCall>(), names, bound) || held_find(node.as<TargetCall>(), names, bound);
        default:
            return false;
        }
    }

    // A read in a held round: a thread variable, a name the round does not hold, or one it bound
    // before, where no call since could have stored into it by name.
    static bool held_read_safe(Variable const& variable, std::span<std::string_view const> names, size_t bound, bool called)
    {
        if (variable.scope == VarScope::Thread)
            return true;
        if (names::positional_arg_index(variable.name))
            return false;
        auto at = std::ranges::find(names, variable.key.get(variable.name));
        return at == names.end() || (size_t(at - names.begin()) < bound && !called);
    }

    // A global call past the round's first binding, which runs with the bound locals laid in a
    // frame (HeldSpill): its parts only read, compute and make global calls, and read no held local
    // after a call in them has run, as the register it reads is the frame's value only until
    // script code runs. A member call's code reads its parts where they lie: it keeps the frame.
    static bool spill_safe(Expr const& expr, std::span<std::string_view const> names, size_t bound, bool& called, int depth)
    {
        if (depth >= MAX_HELD_DEPTH)
            return false;
        Expr const& node = bare(expr);
        auto each = [&](Expr const& child) { return spill_safe(child, names, bound, called, depth + 1); };
        switch (node.kind()) {
        case ExprKind::Literal:
            return !node.as<Literal>().value.is(ValueKind::Array);
        case ExprKind::Variable:
            return held_read_safe(node.as<Variable>(), names, bound, called);
        case ExprKind::Unary:
            return each(*node.as<Unary>().expr);
        case ExprKind::Binary: {
            auto const& binary = node.as<Binary>();
            return binary.op != BinaryOperator::And && binary.op != BinaryOperator::Or && each(*binary.left)
                && each(*binary.right);
        }
        case ExprKind::Call: {
            auto const& call = node.as<Call>();
            if (call.args.empty() && call.name == "loop_count")
                return true;
            if (!std::ranges::all_of(call.args, [&](Argument const& arg) { return each(arg.value); }))
                return false;
            called = true;
            return true;
        }
        default:
            return false;
        }
    }

    // `#v->append(x)` (insert_site, one value, or `pair(k, v)`) past the round's first binding, on
    // a local that is none of `names`, x (k, v) a literal or a variable (or loop_count): its fast
    // path runs no script code and takes x from where it lies; where it declines, its general code
    // runs in the round's frame (HeldSpill), x read again, which changes nothing.
    static bool held_insert(TargetCall const& call, std::span<std::string_view const> names, size_t bound)
    {
        auto const* receiver = call.target->unwrapped().get_if<Variable>();
        if (!insert_site(call) || call.args.size() != 1 || !receiver || receiver->scope != VarScope::Local
            || names::positional_arg_index(receiver->name) || std::ranges::find(names, receiver->key.get(receiver->name)) != names.end())
            return false;
        Expr const& value = bare(call.args[0].value);
        std::string storage;
        if (auto const* pair = value.get_if<Call>(); pair && pair->args.size() == 2 && call_name_of(*pair, storage) == "pair")
            return std::ranges::all_of(pair->args, [&](Argument const& arg) {
                auto const* count = bare(arg.value).get_if<Call>();
                return !arg.name && ((count && count->args.empty() && count->name == "loop_count") || held_read(arg.value, names, bound));
            });
        return held_read(value, names, bound);
    }

    // `#m->find(k)` (`get`, `at`, `contains`: key_read's) past the round's first binding, on a local
    // that is none of `names`, k a literal or a variable: its KeyRead runs no script code and takes
    // k from its register; where it declines, the call's code runs in the round's frame.
    static bool held_find(TargetCall const& call, std::span<std::string_view const> names, size_t bound)
    {
        auto const* receiver = call.target->unwrapped().get_if<Variable>();
        if (!receiver || receiver->scope != VarScope::Local || call.method_quoted || call.method_hint != MemberHint::None
            || call.args.size() != 1 || call.args[0].name || assignment_detail::receiver_is_self(call)
            || names::positional_arg_index(receiver->name) || std::ranges::find(names, receiver->key.get(receiver->name)) != names.end())
            return false;
        std::string_view name = member_call_name(call);
        return (name == "find" || name == "get" || name == "at" || name == "contains") && held_read(call.args[0].value, names, bound);
    }

    // A literal, or a variable that is a held local only where bound.
    static bool held_read(Expr const& expr, std::span<std::string_view const> names, size_t bound)
    {
        Expr const& value = bare(expr);
        if (auto const* literal = value.get_if<Literal>())
            return !literal->value.is(ValueKind::Array);
        auto const* variable = value.get_if<Variable>();
        if (!variable || names::positional_arg_index(variable->name))
            return false;
        if (variable->scope == VarScope::Thread)
            return true;
        auto at = std::ranges::find(names, variable->key.get(variable->name));
        return at == names.end() || size_t(at - names.begin()) < bound;
    }

    // A member call that none of `names` is in, run where the round has bound none of them: what
    // it runs finds none of them in a frame, as none is bound, where nothing in it reads the innermost frame's
    // positional values, makes a capture or calls a global that could look at the frames.
    static bool held_free(Expr const& expr, std::span<std::string_view const> names, int depth)
    {
        if (depth >= MAX_HELD_DEPTH)
            return false;
        Expr const& node = bare(expr);
        if (auto const* call = node.get_if<TargetCall>(); call && call->args.size() > 2)
            return false;
        switch (node.kind()) {
        case ExprKind::Variable: {
            auto const& variable = node.as<Variable>();
            return variable.scope == VarScope::Thread
                || (!names::positional_arg_index(variable.name) && std::ranges::find(names, variable.key.get(variable.name)) == names.end());
        }
        case ExprKind::Call: {
            auto const& call = node.as<Call>();
            return call.args.empty() && call.name == "loop_count";
        }
        case ExprKind::Literal:
        case ExprKind::Unary:
        case ExprKind::Binary:
        case ExprKind::TargetCall:
            return all_children(node, [&](Expr const& child) { return held_free(child, names, depth + 1); });
        default:
            return false;
        }
    }

    static constexpr int MAX_HELD_DEPTH = 4;

    // Whether `expr` answers a number, never a text: number literals, `loop_count`, such held
    // locals and arithmetic of those.
    static bool numeric_form(Expr const& expr, std::span<std::string_view const> names, std::span<char const> numeric, int depth)
    {
        if (depth >= MAX_HELD_DEPTH)
            return false;
        Expr const& node = bare(expr);
        switch (node.kind()) {
        case ExprKind::Literal: {
            Value const& value = node.as<Literal>().value;
            return value.is_number();
        }
        case ExprKind::Variable: {
            auto const& variable = node.as<Variable>();
            auto at = std::ranges::find(names, variable.key.get(variable.name));
            return variable.scope == VarScope::Local && at != names.end() && numeric[size_t(at - names.begin())];
        }
        case ExprKind::Call:
            return node.as<Call>().args.empty() && node.as<Call>().name == "loop_count";
        case ExprKind::Binary: {
            auto const& binary = node.as<Binary>();
            return is_arithmetic(binary.op) && numeric_form(*binary.left, names, numeric, depth + 1)
                && numeric_form(*binary.right, names, numeric, depth + 1);
        }
        default:
            return false;
        }
    }

    void bindings(LocalDecl const& node, uint16_t dst)
    {
        for (auto const& binding : node.bindings) {
            if (!binding.value) {
                emit({ .op = Op::Declare, .dst = dst, .form = &binding });
                continue;
            }
            uint16_t value = allocate();
            expr(*binding.value, value, Mode::Operand);
            // The name's bit, as the run would hash it, and the slot it takes inline.
            uint32_t bit = uint32_t(std::countr_zero(ScopeFrame::name_bit(binding.key.get(binding.name))));
            // Its slot only with a number, which the inline binding needs.
            uint32_t site = declared_site();
            if (site != 0)
                m_declared_names.try_emplace(std::string(binding.key.get(binding.name)), site);
            uint16_t slot = binding.local_slot && *binding.local_slot < NO_REGISTER && site != 0 ? uint16_t(*binding.local_slot)
                                                                                                 : NO_REGISTER;
            emit({ .op = Op::Declare, .dst = dst, .a = value, .b = slot, .target = bit | site << DECLARED_SITE_SHIFT,
                .form = &binding });
            --m_next;
        }
        if (node.bindings.empty())
            emit({ .op = Op::Const, .dst = dst, .form = &void_literal() });
    }

    // `var(a = x, b)` with written names, each value compiled and bound in turn as the walker
    // binds it; a lone binding without a value answers the variable's value.
    void declare_thread(ThreadDecl const& node, Expr const& written, uint16_t dst, Mode mode)
    {
        if (node.bindings.empty()
            || std::ranges::any_of(node.bindings, [](Binding const& binding) { return bool(binding.name_expr); })) {
            eval(written, dst, mode);
            return;
        }
        bool single = node.bindings.size() == 1 && !node.bindings[0].value;
        with_spans(written, [&] {
            for (auto const& binding : node.bindings) {
                if (!binding.value) {
                    emit({ .op = Op::DeclareThread, .dst = dst, .b = uint16_t(single), .form = &binding });
                    continue;
                }
                uint16_t value = allocate();
                expr(*binding.value, value, Mode::Operand);
                emit({ .op = Op::DeclareThread, .dst = dst, .a = value, .b = 0, .form = &binding });
                --m_next;
            }
        });
    }

    static Call const* loop_call(Associate const& node)
    {
        auto const* call = node.target->unwrapped().get_if<Call>();
        auto const* capture = node.capture->unwrapped().get_if<Capture>();
        if (!call || !capture || capture->auto_collect)
            return nullptr;
        if (call->call_hint != CallHint::Loop) {
            if (call->call_hint != CallHint::None)
                return nullptr;
            std::string storage;
            if (names::normalize_cow(call->name, storage) != "loop")
                return nullptr;
        }
        bool safe = std::ranges::all_of(capture->body, [](Expr const& statement) { return inline_loop_expr_safe(statement); });
        return safe ? call : nullptr;
    }

    // `loop(...) => { ... }` as the inline loop runs it, its body code of this list between a
    // LoopStart and a LoopNext. The LoopStart falls through to the walker's evaluation of the
    // whole node wherever the inline loop would not run.
    bool native_loop(Expr const& node, uint16_t dst, Mode mode, bool discarded)
    {
        auto const* associate = bare(node).get_if<Associate>();
        if (!associate || m_level >= MAX_LOOP_LEVELS)
            return false;
        if (loop_call(*associate)) {
            with_spans(node, [&] { loop(*associate, &node, dst, mode, discarded); });
            return !failed;
        }
        auto parts = inline_while_parts(*associate);
        if (!parts)
            return false;
        with_spans(node, [&] { while_loop(*associate, *parts, &node, dst, mode, discarded); });
        return !failed;
    }

public:
    // A loop by itself, run where the walker evaluates its association (`node` is null then, and
    // the walker's own way is the association's without this code).
    void loop(Associate const& associate, Expr const* node, uint16_t dst, Mode mode, bool discarded)
    {
        Call const* call = loop_call(associate);
        if (!call || m_level >= MAX_LOOP_LEVELS) {
            failed = true;
            return;
        }
        auto const& body = associate.capture->unwrapped().as<Capture>().body;
        {
            uint16_t site = uint16_t(code->loops.size());
            // Held locals need no frame; in a body held whole, no inner one is compiled.
            std::vector<Binding const*> held = held_candidates(associate.capture->unwrapped().as<Capture>());
            bool fresh = associate.capture->unwrapped().as<Capture>().round_frame;
            bool scoped = held.empty()
                && (fresh || std::ranges::any_of(body, [](Expr const& statement) { return inline_loop_expr_needs_iteration_scope(statement); }));
            code->loops.push_back({ &associate, call, associate.target.get(), body, 0, 0, dst, m_level, scoped, discarded });
            code->loops[site].tail = node && node == m_round_tail;
            code->loops[site].held = !held.empty();
            size_t start = emit({ .op = Op::LoopStart, .dst = dst, .a = m_level, .b = site, .node = node, .form = &associate });
            size_t skip = walker_loop(associate, node, dst, mode, discarded);
            land(start);
            uint16_t first_held = hold(held);
            code->loops[site].held_bindings = held;
            m_held_spills = !held.empty() && held_spills(body).first;
            m_held_level = m_level;
            uint32_t first = uint32_t(code->instrs.size());
            if (m_held_spills)
                emit({ .op = Op::HeldFresh, .a = m_level });
            loop_rounds(body, first, body_chain(associate), scoped, scoped && !fresh ? site : NO_SITE);
            unhold(first_held);
            code->loops[site].start = uint32_t(start);
            emit({ .op = Op::LoopFinish, .dst = dst, .a = m_level, .b = site });
            let_go_held(first_held, held.size());
            land(skip);
            code->loops[site].after = uint32_t(code->instrs.size());
        }
    }

    // What runs where a loop's start finds the walker must run it: the walker's evaluation of the
    // association, then a jump past the compiled rounds (the returned instruction, landed later).
    size_t walker_loop(Associate const& associate, Expr const* node, uint16_t dst, Mode mode, bool discarded)
    {
        if (!node)
            emit({ .op = Op::EvalAssociation, .dst = dst, .form = &associate });
        else if (discarded)
            emit({ .op = Op::EvalDiscard, .dst = dst, .node = node });
        else
            eval(*node, dst, mode);
        return emit({ .op = Op::Jump });
    }

    uint16_t result_register() { return allocate(); }

    // A method body of one expression, as the walker evaluates it: one expression, no statement
    // of its own around it.
    void expression_body(Expr const& body)
    {
        uint16_t result = allocate();
        expr(body, result, Mode::Expr);
        emit({ .op = Op::Exit, .a = result });
    }

    // `while(...) => { ... }` as the inline while runs it: a test of the round against the limit,
    // the condition, then the body, each code of this list; the walker's evaluation of the node
    // where the inline while would not run.
    void while_loop(Associate const& associate, InlineWhile const& parts, Expr const* node, uint16_t dst, Mode mode,
        bool discarded)
    {
        auto const& body = associate.capture->unwrapped().as<Capture>().body;
        auto const& call = associate.target->unwrapped().as<Call>();
        uint16_t site = uint16_t(code->loops.size());
        code->loops.push_back(
            { &associate, &call, associate.target.get(), body, 0, 0, dst, m_level, false, discarded, true, parts.condition,
                parts.condition_index });
        code->loops[site].tail = node && node == m_round_tail;
        size_t start = emit({ .op = Op::WhileStart, .dst = dst, .a = m_level, .b = site, .node = node, .form = &associate });
        size_t skip = walker_loop(associate, node, dst, mode, discarded);
        land(start);
        code->loops[site].start = uint32_t(start);
        // Held locals as a loop's, where the condition reads none of them (it reads the names outside).
        std::vector<Binding const*> held = held_candidates(associate.capture->unwrapped().as<Capture>());
        std::vector<std::string_view> held_names;
        for (Binding const* binding : held)
            held_names.push_back(binding->key.get(binding->name));
        // A `while` round lays its locals in no frame for a call.
        if (!std::ranges::all_of(parts.condition, [&](Expr const& statement) { return held_free(statement, held_names, 0); })
            || held_spills(body).first)
            held.clear();
        code->loops[site].held = !held.empty();
        uint16_t first_held = hold(held);

        uint16_t saved_chain = m_chain;
        SignalMode saved_signal = m_signal;
        m_chain = NO_SPAN;
        m_signal = SignalMode::Propagate;
        uint16_t level = m_level++;
        code->loop_levels = std::max<uint16_t>(code->loop_levels, m_level);
        uint16_t result = allocate();
        size_t test = emit({ .op = Op::WhileTest, .a = level });
        // A condition written as one expression fails at its own position too, as the capture
        // the general loop makes of it fails.
        if (parts.written_condition) {
            if (auto const* spanned = parts.written_condition->get_if<Spanned>())
                m_chain = link_span(spanned->span, NO_SPAN);
        }
        std::vector<size_t> condition_settles;
        settled_statements(parts.condition, result, condition_settles);
        // WhileBody asks what the condition's last Settle would.
        if (!condition_settles.empty() && condition_settles.back() + 1 == code->instrs.size()) {
            code->instrs.pop_back();
            condition_settles.pop_back();
        }
        m_chain = NO_SPAN;
        size_t enter = emit({ .op = Op::WhileBody, .a = level, .b = result });
        for (size_t at : condition_settles)
            code->instrs[at].target = uint32_t(enter);
        std::vector<size_t> body_settles;
        m_chain = body_chain(associate);
        bool round_void = settled_statements(body, result, body_settles, true);
        // A condition that is one comparison of a local with a narrow integer or with another
        // local (its PairBinary's two reads) is asked by WhileNext itself.
        bool quick = false;
        bool two_locals = false;
        if (enter == test + 4) {
            Instr const& first = code->instrs[test + 1];
            Instr const& second = code->instrs[test + 2];
            Instr const& compare = code->instrs[test + 3];
            quick = first.op == Op::LocalBinary && first.a != 1 && first.dst == result && second.op == Op::Local
                && compare.op == Op::Binary && is_ordering_or_equality(BinaryOperator(first.b));
        } else if (enter == test + 5) {
            Instr const& pair = code->instrs[test + 1];
            Instr const& first = code->instrs[test + 2];
            Instr const& second = code->instrs[test + 3];
            Instr const& compare = code->instrs[test + 4];
            two_locals = pair.op == Op::PairBinary && pair.a != 1 && pair.dst == result && first.op == Op::Local
                && second.op == Op::Local && compare.op == Op::Binary && compare.dst == result
                && compare.a == first.dst && compare.b == second.dst && first.dst != second.dst
                && !first.holds_place && !second.holds_place
                && is_ordering_or_equality(static_cast<Binary const*>(compare.form)->op);
        }
        size_t next = emit({ .op = Op::WhileNext, .operand = quick, .holds_place = two_locals, .a = level, .b = result,
            .void_rounds = round_void ? VOID_ROUNDS : uint8_t(0), .target = uint32_t(test) });
        if (round_void) {
            Instr& store = code->instrs[next - 1];
            if (store.op == Op::CompoundStore || store.op == Op::TargetStore || store.op == Op::ThreadStore
                || store.op == Op::CompoundLocal || store.op == Op::Store)
                store.ends_round = WHILE_VOID_ROUNDS;
        }
        for (size_t at : body_settles)
            code->instrs[at].target = uint32_t(next);
        keep_round_places(test, next, false, true);
        --m_next;
        --m_level;
        m_chain = saved_chain;
        m_signal = saved_signal;
        unhold(first_held);
        size_t finish = emit({ .op = Op::WhileFinish, .dst = dst, .a = level, .b = site });
        code->instrs[test].target = uint32_t(finish);
        code->instrs[enter].target = uint32_t(finish);
        let_go_held(first_held, held.size());
        land(skip);
        code->loops[site].after = uint32_t(code->instrs.size());
    }

    // A capture's body as its invocation runs it: every value kept, and after each statement a
    // restart, an abort and a pending return looked at. Its statements take no allocation guard
    // of their own; the invocation's caller gives it.
    void capture_body(std::span<Expr const> statements)
    {
        m_thread_pairs = true;
        uint16_t result = allocate();
        if (statements.empty())
            emit({ .op = Op::Const, .dst = result, .form = &void_literal() });
        std::vector<size_t> ends;
        Expr const* saved_let_go = m_let_go;
        for (size_t i = 0; i < statements.size() && !failed; ++i) {
            bool last = i + 1 == statements.size();
            m_let_go = last ? nullptr : &statements[i];
            expr(statements[i], result, Mode::Expr);
            ends.push_back(emit({ .op = Op::Boundary, .a = result, .b = last ? NO_REGISTER : result }));
        }
        m_let_go = saved_let_go;
        size_t exit = emit({ .op = Op::Exit, .a = result });
        for (size_t at : ends)
            code->instrs[at].target = uint32_t(exit);
    }

private:
    // `rounds`: the statements are a loop's body, whose last gives the round's value.
    // True where the last statement leaves `result` void (leaves_void).
    bool settled_statements(std::span<Expr const> statements, uint16_t result, std::vector<size_t>& settles,
        bool rounds = false)
    {
        bool last_void = false;
        if (statements.empty())
            emit({ .op = Op::Const, .dst = result, .form = &void_literal() });
        Expr const* saved_tail = m_round_tail;
        Expr const* saved_let_go = m_let_go;
        for (size_t i = 0; i < statements.size() && !failed; ++i) {
            bool last = i + 1 == statements.size();
            m_round_tail = rounds && last ? &statements[i] : nullptr;
            m_let_go = last ? nullptr : &statements[i];
            size_t from = code->instrs.size();
            expr(statements[i], result, Mode::Expr);
            // A body's last statement needs none: WhileNext asks what it would.
            if (last)
                last_void = leaves_void(from, result);
            if (!last)
                settles.push_back(settle(from, result));
            else if (!rounds)
                settles.push_back(emit({ .op = Op::Settle, .a = result, .b = NO_REGISTER }));
        }
        m_round_tail = saved_tail;
        m_let_go = saved_let_go;
        return last_void;
    }

    // The Settle after a statement of a body, compiled from `from` on; a store that ends it, where
    // the Settle has nothing to let go, takes the Settle's turn itself.
    size_t settle(size_t from, uint16_t result)
    {
        bool nothing = leaves_void(from, result);
        if (nothing) {
            Instr& store = code->instrs.back();
            store.settles = store.op == Op::CompoundLocal || store.op == Op::CompoundStore || store.op == Op::TargetStore
                || store.op == Op::ThreadStore || store.op == Op::Store
                || store.op == Op::Declare || store.op == Op::Held;
        }
        return emit({ .op = Op::Settle, .a = result, .b = nothing ? NO_REGISTER : result });
    }

    // A statement from `from` on that binds one held local to what its value's code answers, the
    // Settle after it (the last of `settles`): where every fast path of that code answers an
    // integer, a boolean or a literal (never an array, which the Held would bind as an object), and
    // its other paths can start over from its first read (reads and operators that change
    // nothing), the Held and the Settle leave the rounds' code: the Held has nothing to bind, the
    // statement's register is void already, and no script code ran that could raise a flag for the
    // Settle. Any other path starts over at the value's copy with them (general_stores).
    void detach_binding(size_t from, std::vector<size_t>& settles)
    {
        auto& instrs = code->instrs;
        size_t settle_at = instrs.size() - 1;
        if (settle_at < from + 2 || settles.empty() || settles.back() != settle_at)
            return;
        size_t held_at = settle_at - 1;
        Instr const& held = instrs[held_at];
        Instr const& settle = instrs[settle_at];
        Instr const& answer = instrs[held_at - 1];
        if (held.op != Op::Held || !held.settles || settle.op != Op::Settle || settle.b != NO_REGISTER
            || answer.dst != held.a)
            return;
        auto small_literal = [](Instr const& instr) {
            return static_cast<Literal const*>(instr.form)->value.is(ValueKind::SmallInteger);
        };
        bool lone = held_at == from + 1;
        // A lone count read answers the count.
        if (answer.op == Op::Const ? !lone || static_cast<Literal const*>(answer.form)->value.is(ValueKind::Array)
                                   : answer.op != Op::Binary && !(answer.op == Op::LoopCount && lone))
            return;
        // A text joined at once answers a text, past the code that joins it otherwise.
        bool joined = std::any_of(instrs.begin() + std::ptrdiff_t(from), instrs.begin() + std::ptrdiff_t(held_at),
            [&](Instr const& instr) { return instr.op == Op::JoinText && instr.target == held_at; });
        for (size_t at = from; at < held_at; ++at) {
            Instr const& instr = instrs[at];
            if (instr.op == Op::JoinText && instr.target == held_at)
                continue;
            if (instr.target != 0 || instr.holds_place || instr.settles)
                return;
            switch (instr.op) {
            case Op::Const:
                if (!lone && !joined && !small_literal(instr))
                    return;
                break;
            case Op::Binary:
                if (instr.b == NO_REGISTER && !instr.node->as<Literal>().value.is(ValueKind::SmallInteger))
                    return;
                break;
            case Op::LocalBinary:
            case Op::PositionalBinary:
            case Op::CountBinary:
            case Op::PairBinary:
                if (instr.a == 1)
                    return;
                break;
            case Op::Local:
            case Op::Param:
            case Op::Positional:
            case Op::LoopCount:
            case Op::Copy:
                break;
            default:
                return;
            }
        }
        m_detached.push_back({ from, held_at, held, settle });
        settles.pop_back();
        instrs.resize(held_at);
    }

    // Whether the statement compiled from `from` on leaves `result` void however it goes on: it
    // ends in a store or a `local`'s binding, and none of its jumps goes past that.
    bool leaves_void(size_t from, uint16_t result) const
    {
        size_t end = code->instrs.size();
        if (end == from)
            return false;
        Instr const& last = code->instrs[end - 1];
        if (!stores(last.op) || last.dst != result)
            return false;
        for (size_t at = from; at + 1 < end; ++at) {
            Op op = code->instrs[at].op;
            bool jumps = op == Op::Jump || op == Op::JumpIfFalse || op == Op::JumpIfTrue || enters_held_call(op);
            // An AppendSelf that is done leaves void too, and goes past the store.
            if ((jumps && code->instrs[at].target >= end)
                || (op != Op::AppendSelf && op != Op::TargetLocal && !stores(op) && !moves_nothing(op) && !goes_on(op)
                    && !enters_held_call(op) && !makes_held_call(op)))
                return false;
        }
        return true;
    }
    // Reads and calls that go on to the next instruction or leave the list: none jumps.
    static bool goes_on(Op op)
    {
        return op == Op::ThreadRead || op == Op::Param || op == Op::ParamBinary || op == Op::CallGlobal || op == Op::Invoke
            || op == Op::HeldSpill || op == Op::HeldUnspill;
    }
    // A held call's entry goes on, or to its target where the walker took the call or a quiet
    // read answered it; the call itself goes on or leaves the list.
    static bool enters_held_call(Op op)
    {
        return op == Op::MemberEnter || op == Op::InvokeEnter || op == Op::InheritedEnter;
    }
    static bool makes_held_call(Op op)
    {
        return op == Op::CallMember || op == Op::CallMemberOn || op == Op::CallInvoke || op == Op::CallInherited
            || op == Op::MemberRead;
    }
    static bool stores(Op op)
    {
        return op == Op::Store || op == Op::CompoundStore || op == Op::TargetStore || op == Op::ThreadStore || op == Op::CompoundLocal
            || op == Op::Declare || op == Op::Held;
    }

    // The body as the inline loop runs its statements: every value kept, a pending return or an
    // abort looked at after each. Its errors and signals reach the loop before the association's
    // spans and mode apply, so the body starts a chain of its own.
    // A chain of `span` on `outer`: its index in the table; NO_SPAN, the body declined, where the
    // table is full (a span left out would change an error's position).
    uint16_t link_span(SourceSpan const& span, uint16_t outer)
    {
        if (code->spans.size() >= NO_SPAN) {
            failed = true;
            return NO_SPAN;
        }
        code->spans.push_back({ &span, outer });
        return uint16_t(code->spans.size() - 1);
    }

    // A loop's body fails at its block's position first, as the capture the general loop invokes
    // fails: the chain of that one span.
    uint16_t body_chain(Associate const& associate)
    {
        auto position = body_position(associate.capture->unwrapped().as<Capture>().body);
        if (!position)
            return NO_SPAN;
        code->made_spans.push_back(*position);
        return link_span(code->made_spans.back(), NO_SPAN);
    }

    static constexpr size_t NO_SITE = SIZE_MAX;

    // Rounds whose only need of a frame is their `#1`, read nowhere else (no `#2` on, no call but
    // an invocation, no capture, no nested loop, no store but compound ones), where nothing can
    // see the frame: they read `#1` as the count and run without one. An invocation that takes its
    // general way is shown the frame its round would have (ROUND_FRAME_OWED); what it may do to
    // that frame's `#1` is seen by no read, as none comes after it. Their compound stores' targets
    // are recorded for the start to ask, as a store to a name no frame holds would bind it in the
    // round's frame.
    bool counts_positional(size_t first, size_t end, size_t site)
    {
        bool reads = false;
        bool called = false;
        std::vector<Variable const*> targets;
        for (size_t at = first; at < end; ++at) {
            Instr const& instr = code->instrs[at];
            switch (instr.op) {
            case Op::Positional:
            case Op::PositionalBinary:
                if ((instr.op == Op::Positional && instr.b != 0) || called)
                    return false;
                reads = true;
                break;
            case Op::InvokeEnter:
                break;
            case Op::Invoke:
            case Op::CallInvoke:
                called = true;
                break;
            case Op::Const:
            case Op::Local:
            case Op::TargetLocal:
            case Op::LoopCount:
            case Op::Binary:
            case Op::LocalBinary:
            case Op::CountBinary:
            case Op::PairBinary:
            case Op::Unary:
            case Op::Truth:
            case Op::HeldText:
            case Op::Copy:
            case Op::Jump:
            case Op::JumpIfFalse:
            case Op::JumpIfTrue:
            case Op::Settle:
                break;
            case Op::CompoundLocal:
            case Op::CompoundStore:
            case Op::TargetStore: {
                // A plain store's TargetStore names its target only as its node.
                auto const* target = instr.op == Op::TargetStore ? instr.node->get_if<Variable>()
                                                                 : bare(*static_cast<AssignOp const*>(instr.form)->target).get_if<Variable>();
                if (!target || target->scope != VarScope::Local)
                    return false;
                targets.push_back(target);
                break;
            }
            default:
                return false;
            }
        }
        if (!reads || targets.size() > UINT16_MAX)
            return false;
        LoopSite& loop = code->loops[site];
        loop.counts_positional = true;
        loop.targets_from = uint32_t(code->round_targets.size());
        loop.targets_count = uint16_t(targets.size());
        code->round_targets.insert(code->round_targets.end(), targets.begin(), targets.end());
        return true;
    }

    // The `#1` reads of rounds that counts_positional let run without a frame, and the invocations
    // that owe their general way that frame.
    void read_positional_as_count(size_t first, size_t end)
    {
        for (size_t at = first; at < end; ++at) {
            Instr& instr = code->instrs[at];
            if (instr.op == Op::Positional)
                instr.op = Op::RoundPositional;
            else if (instr.op == Op::PositionalBinary)
                instr.op = Op::RoundPositionalBinary;
            else if (instr.op == Op::InvokeEnter || instr.op == Op::CallInvoke || instr.op == Op::Invoke)
                instr.void_rounds = ROUND_FRAME_OWED;
        }
    }

    void loop_rounds(std::span<Expr const> body, uint32_t first, uint16_t chain, bool scoped, size_t site)
    {
        uint16_t saved_chain = m_chain;
        SignalMode saved_signal = m_signal;
        m_chain = chain;
        m_signal = SignalMode::Propagate;
        uint16_t level = m_level++;
        code->loop_levels = std::max<uint16_t>(code->loop_levels, m_level);
        uint16_t result = allocate();
        std::vector<size_t> settles;
        if (body.empty())
            emit({ .op = Op::Const, .dst = result, .form = &void_literal() });
        Expr const* saved_tail = m_round_tail;
        Expr const* saved_let_go = m_let_go;
        bool round_void = false;
        for (size_t i = 0; i < body.size() && !failed; ++i) {
            bool last = i + 1 == body.size();
            m_round_tail = last ? &body[i] : nullptr;
            m_let_go = last ? nullptr : &body[i];
            size_t from = code->instrs.size();
            expr(body[i], result, Mode::Expr);
            // LoopNext asks what the last statement's Settle would: an abort ends the loop, a
            // pending return ends it with its value.
            if (!last) {
                settles.push_back(settle(from, result));
                detach_binding(from, settles);
            } else
                round_void = leaves_void(from, result);
        }
        m_round_tail = saved_tail;
        m_let_go = saved_let_go;
        bool counted = !failed && site != NO_SITE && counts_positional(first, code->instrs.size(), site);
        if (counted) {
            scoped = false;
            code->loops[site].scoped = false;
        }
        // Rounds whose value is void: LoopNext need not ask, and knows whether they have a frame.
        size_t next = emit({ .op = Op::LoopNext, .a = level, .b = result, .target = first });
        code->instrs[next].void_rounds = !round_void ? 0 : scoped ? FRAMED_VOID_ROUNDS : VOID_ROUNDS;
        if (code->instrs[next].void_rounds != 0) {
            Instr& store = code->instrs[next - 1];
            if (store.op == Op::CompoundStore || store.op == Op::TargetStore || store.op == Op::ThreadStore
                || store.op == Op::CompoundLocal || store.op == Op::Store)
                store.ends_round = code->instrs[next].void_rounds;
        }
        for (size_t at : settles)
            code->instrs[at].target = uint32_t(next);
        // Those of an inner loop are set already.
        for (auto& detached : m_detached) {
            if (detached.settle.target == 0)
                detached.settle.target = uint32_t(next);
        }
        keep_round_places(first, next, true, scoped);
        if (counted)
            read_positional_as_count(first, next);
        --m_next;
        --m_level;
        m_chain = saved_chain;
        m_signal = saved_signal;
    }

public:
    // The `with` by itself, the walker's query where it must run it.
    bool standalone_with(Expr const& query, uint16_t dst)
    {
        m_standalone_with = true;
        return native_with(query, query.as<Query>(), dst);
    }

private:
    // `with x in source do { ... }` of one source and no operations (`with_block`), its block run
    // as code of this list.
    bool native_with(Expr const& node, Query const& form, uint16_t dst)
    {
        QueryExpr const& query = *form.query;
        Block const* block = with_block(query);
        if (!block || m_level >= MAX_LOOP_LEVELS || m_signal != SignalMode::Propagate)
            return false;
        with_spans(node, [&] {
            size_t gate = emit({ .op = Op::WithGate, .node = &node });
            if (m_standalone_with)
                emit({ .op = Op::EvalWith, .dst = dst, .form = &form });
            else
                eval(node, dst, Mode::Statement);
            size_t skip = emit({ .op = Op::Jump });
            land(gate);
            uint16_t source = allocate();
            expr(*query.sources.front().source, source, Mode::Operand);
            uint16_t site = uint16_t(code->withs.size());
            uint16_t level = m_level;
            size_t start = emit({ .op = Op::WithStart, .dst = dst, .a = source, .b = site, .node = &node });
            std::string item = names::normalize(query.sources.front().variable);
            uint64_t bit = ScopeFrame::name_bit(item);
            code->withs.push_back({ std::move(item), uint32_t(start), level, declared_site(), bit });
            --m_next;
            // The block's errors take its own spans, then the query's.
            with_spans(query.action.value, [&] {
                ++m_level;
                code->loop_levels = std::max<uint16_t>(code->loop_levels, m_level);
                uint16_t result = allocate();
                std::vector<size_t> aborts;
                size_t first = code->instrs.size();
                m_withs.push_back(level);
                m_with_sites.push_back(site);
                list(block->body, result, aborts, true);
                m_with_sites.pop_back();
                m_withs.pop_back();
                size_t next = emit({ .op = Op::WithNext, .dst = dst, .a = level, .b = site, .target = uint32_t(first) });
                for (size_t at : aborts)
                    code->instrs[at].target = uint32_t(next);
                --m_next;
                --m_level;
            });
            land(start);
            land(skip);
        });
        return !failed;
    }

    void answer(Return const& node, uint16_t dst)
    {
        if (!node.value || bare(*node.value).is<Return>()) {
            emit({ .op = Op::Return });
            return;
        }
        SignalMode saved = m_signal;
        if (m_signal == SignalMode::Propagate)
            m_signal = SignalMode::Return;
        expr(*node.value, dst, Mode::Expr);
        m_signal = saved;
        emit({ .op = Op::Return, .a = dst });
    }
};

}

std::unique_ptr<Code> compile_loop(Associate const& associate)
{
    Compiler compiler;
    uint16_t result = compiler.result_register();
    if (auto parts = inline_while_parts(associate))
        compiler.while_loop(associate, *parts, nullptr, result, Mode::Expr, false);
    else
        compiler.loop(associate, nullptr, result, Mode::Expr, false);
    compiler.code->instrs.push_back({ .op = Op::Exit, .a = result });
    if (compiler.failed)
        return nullptr;
    compiler.general_stores();
    return std::move(compiler.code);
}

// A series source, which the walker walks as a range, stays the walker's.
Block const* with_block(QueryExpr const& query)
{
    if (query.sources.size() != 1 || !query.operations.empty() || query.action.kind != QueryAction::Kind::Do)
        return nullptr;
    if (auto const* call = query.sources.front().source->unwrapped().get_if<Call>()) {
        std::string storage;
        std::string_view name = names::normalize_cow(call->name, storage);
        if (name == "series" || name == "generate_series" || name == "generateseries")
            return nullptr;
    }
    return bare(query.action.value).get_if<Block>();
}

std::unique_ptr<Code> compile_with(Expr const& query)
{
    Compiler compiler;
    uint16_t result = compiler.result_register();
    if (!compiler.standalone_with(query, result))
        return nullptr;
    compiler.code->instrs.push_back({ .op = Op::Exit, .a = result });
    if (compiler.failed)
        return nullptr;
    compiler.general_stores();
    return std::move(compiler.code);
}

std::unique_ptr<Code> compile_expression(Expr const& body, uint16_t params)
{
    Compiler compiler;
    compiler.expression_body(body);
    if (compiler.failed)
        return nullptr;
    compiler.read_params(params);
    compiler.general_stores();
    // The walker evaluating the whole body would be all the code did.
    auto const& instrs = compiler.code->instrs;
    if (instrs.size() == 2 && instrs[0].op == Op::EvalExpr && instrs[0].node == &body)
        return nullptr;
    return std::move(compiler.code);
}

namespace {

// Forms a capture resumes by statement, anywhere in the tree: a nested capture's too, since a
// `while` in the body suspends the capture around it. Walked without recursion.
bool holds_resumable_form(std::span<Expr const> statements)
{
    std::vector<Expr const*> pending;
    for (auto const& statement : statements)
        pending.push_back(&statement);
    while (!pending.empty()) {
        Expr const& node = *pending.back();
        pending.pop_back();
        switch (node.kind()) {
        case ExprKind::Yield:
        case ExprKind::YieldHome:
        case ExprKind::ReturnHome:
            return true;
        default:
            break;
        }
        for_each_child(node, [&](Expr const& child) { pending.push_back(&child); });
    }
    return false;
}

}

namespace {

bool numeric_literal(Literal const& literal)
{
    Value const& value = literal.value;
    return value.is(ValueKind::SmallInteger) || value.is(ValueKind::Integer) || value.is(ValueKind::Decimal)
        || value.is(ValueKind::Bool);
}

// An operator that neither fails nor changes anything on two numbers; a sum or a difference
// too big for a machine word becomes a big integer.
bool harmless_on_numbers(BinaryOperator op)
{
    return is_ordering_or_equality(op) || op == BinaryOperator::Add || op == BinaryOperator::Subtract;
}

// Every instruction reads a positional value of the two (a capture's) or a parameter (a
// method's, `params` their names), a numeric literal, a register they filled or a local the body
// bound to one before any branch, compares, adds, subtracts, tests, binds such a local in the
// run's own frame or ends the body: no operator of these fails on numbers, and none reaches a
// script method unless an operator member is defined, which the caller rules out. Where `calls`,
// a global call of such values passes too, for the caller to judge the method its site holds.
// A read run_capture_leaf answers: a positional value, a local of the frames the capture was
// made in, a thread variable.
bool leaf_read(Instr const& read)
{
    if (read.op == Op::Positional || read.op == Op::ThreadRead)
        return true;
    return read.op == Op::Local && !read.holds_place && static_cast<Variable const*>(read.form)->scope != VarScope::Thread;
}

// Every instruction is one run_capture_leaf runs: such a read, a literal, an operator on
// registers, reads or a literal, a test, a jump, a global call (a leaf's where its site holds
// one), a statement's end or the body's.
bool positional_leaf(Code const& code)
{
    auto const& instrs = code.instrs;
    return std::ranges::all_of(instrs, [&](Instr const& instr) {
        size_t at = size_t(&instr - instrs.data());
        switch (instr.op) {
        case Op::PairBinary:
            return leaf_read(instrs[at + 1]) && leaf_read(instrs[at + 2]);
        case Op::Positional:
        case Op::Local:
        case Op::ThreadRead:
            return leaf_read(instr);
        case Op::LocalBinary:
            return leaf_read(instrs[at + 1]);
        case Op::Declare:
            return instr.a != NO_REGISTER;
        case Op::Const:
        case Op::PositionalBinary:
        case Op::Binary:
        case Op::Truth:
        case Op::Jump:
        case Op::JumpIfFalse:
        case Op::JumpIfTrue:
        case Op::Boundary:
        case Op::Exit:
        case Op::CallGlobal:
            return true;
        case Op::Return:
            return instr.signal == SignalMode::Propagate;
        default:
            return false;
        }
    });
}

bool is_jump(Op op) { return op == Op::Jump || op == Op::JumpIfFalse || op == Op::JumpIfTrue; }

// Code::leaf_slots of a capture leaf that declares locals: every `local` runs, in order, before
// the first jump (jumps go forward only), so which of them a read finds is known here.
std::vector<uint8_t> leaf_slots_of(Code const& code)
{
    auto const& instrs = code.instrs;
    size_t first_jump = instrs.size();
    for (size_t at = 0; at < instrs.size(); ++at) {
        if (!is_jump(instrs[at].op))
            continue;
        if (instrs[at].target <= at)
            return {};
        first_jump = std::min(first_jump, at);
    }
    std::vector<std::string_view> declared;
    std::vector<uint8_t> slots(instrs.size(), 0);
    for (size_t at = 0; at < instrs.size(); ++at) {
        Instr const& instr = instrs[at];
        if (instr.op == Op::Declare) {
            auto const& binding = *static_cast<Binding const*>(instr.form);
            if (at > first_jump || binding.name.empty() || !binding.local_slot || *binding.local_slot != declared.size()
                || declared.size() == LEAF_LOCALS)
                return {};
            std::string_view folded = binding.key.get(binding.name);
            if (std::ranges::find(declared, folded) != declared.end())
                return {};
            declared.push_back(folded);
        } else if (instr.op == Op::Local) {
            auto const& variable = *static_cast<Variable const*>(instr.form);
            auto found = std::ranges::find(declared, variable.key.get(variable.name));
            slots[at] = found == declared.end() ? LEAF_OUTER : uint8_t(found - declared.begin() + 1);
        } else if (instr.op == Op::Positional && at + 1 < instrs.size() && instrs[at + 1].op == Op::Declare
            && instrs[at + 1].a == instr.dst) {
            // No jump lands on that Declare: every one lies before the first jump.
            slots[at] = LEAF_BINDS;
        }
    }
    return slots;
}

// Code::leaf_binds and leaf_start: the Positional and Declare pairs of leaf_slots' LEAF_BINDS
// and the statement ends a capture leaf starts with, whose run writes void to registers that
// hold void already, the Positionals' own left untouched.
void leading_leaf_binds(Code& code)
{
    auto const& instrs = code.instrs;
    auto const& slots = code.leaf_slots;
    if (slots.empty())
        return;
    size_t at = 0;
    while (at < instrs.size()) {
        if (instrs[at].op == Op::Positional && slots[at] == LEAF_BINDS && instrs[at].b <= UINT8_MAX
            && code.leaf_binds.size() < LEAF_LOCALS) {
            code.leaf_binds.push_back(uint8_t(instrs[at].b));
            at += 2;
        } else if (instrs[at].op == Op::Boundary) {
            ++at;
        } else {
            break;
        }
    }
    code.leaf_start = uint32_t(at);
}

// Code::capture_step: from where the run starts, one step whose reads are positional values (or
// locals the leading bindings bound to them), then the exit or return of its register as the
// last the run meets.
void capture_step_of(Code& code)
{
    auto const& instrs = code.instrs;
    size_t const at = code.leaf_start;
    // The positional value a read takes where it lies; -1 for any other read.
    auto value_of = [&](size_t read) -> int {
        Instr const& instr = instrs[read];
        if (instr.op == Op::Positional)
            return instr.b <= UINT8_MAX ? int(instr.b) : -1;
        if (instr.op != Op::Local || code.leaf_slots.empty())
            return -1;
        uint8_t slot = code.leaf_slots[read];
        return slot >= 1 && slot <= code.leaf_binds.size() ? int(code.leaf_binds[slot - 1]) : -1;
    };
    CaptureStep step = CaptureStep::None;
    size_t step_at = at;
    size_t reads = 0;
    size_t end = 0;
    if (at + 3 < instrs.size() && instrs[at].op == Op::PairBinary && instrs[at].a != 1 && instrs[at + 3].op == Op::Binary) {
        step = CaptureStep::Pair;
        reads = 2;
        end = at + 4;
        for (size_t i = 0; i < reads; ++i) {
            if (value_of(at + 1 + i) < 0)
                return;
        }
    } else {
        while (at + reads < instrs.size() && instrs[at + reads].op == Op::Positional)
            ++reads;
        step_at = at + reads;
        if (step_at == instrs.size() || instrs[step_at].op != Op::CallGlobal || instrs[step_at].b != reads || reads > STEP_VALUES)
            return;
        for (size_t i = 0; i < reads; ++i) {
            if (instrs[at + i].dst != instrs[step_at].a + i || value_of(at + i) < 0)
                return;
        }
        step = CaptureStep::Call;
        end = step_at + 1;
    }
    uint16_t const answer = instrs[step_at].dst;
    // A statement's end in between changes nothing of the run's registers where it clears none.
    if (end < instrs.size() && instrs[end].op == Op::Boundary && instrs[end].b == NO_REGISTER)
        ++end;
    if (end + 1 != instrs.size() && !(end < instrs.size() && instrs[end].op == Op::Return))
        return;
    if (instrs[end].a != answer || (instrs[end].op != Op::Exit && instrs[end].op != Op::Return))
        return;
    code.capture_step = step;
    code.step_returns = instrs[end].op == Op::Return;
    code.step_at = uint32_t(step_at);
    for (size_t i = 0; i < reads; ++i)
        code.step_values[i] = uint8_t(value_of(step == CaptureStep::Pair ? at + 1 + i : at + i));
    // A call's values are checked only as its arguments: a body that declares makes no call.
    for (uint8_t bound : code.leaf_binds) {
        if (step != CaptureStep::Pair || std::find(code.step_values.begin(), code.step_values.begin() + reads, bound)
                == code.step_values.begin() + reads)
            code.step_unread_binds.push_back(bound);
    }
}

// The instruction at `at` goes, the jumps past it moved to match.
void erase_instr(std::vector<Instr>& instrs, size_t at)
{
    instrs.erase(instrs.begin() + ptrdiff_t(at));
    for (Instr& jump : instrs) {
        if (is_jump(jump.op) && jump.target > at)
            --jump.target;
    }
}

// In a capture leaf's aliases, a Declare of what the operator right before it answered: the
// operator answers into the local's own register instead, and the Declare, which only moved it
// there (an operator there answers a number, a truth or a text, never an array, so its check
// cannot fail), only lets go of its statement's register, which the statement's end after it
// already does where there is one. Nothing may jump into the operator's instructions or to the
// Declare, so they run only in order.
void fold_operator_bindings(std::vector<Instr>& instrs)
{
    auto jumped_to = [&](size_t from, size_t to) {
        return std::ranges::any_of(instrs, [&](Instr const& jump) { return is_jump(jump.op) && jump.target > from && jump.target <= to; });
    };
    for (size_t at = 1; at < instrs.size(); ++at) {
        Instr const& binding = instrs[at];
        Instr& binary = instrs[at - 1];
        if (binding.op != Op::Declare || binary.op != Op::Binary || binary.dst != binding.a)
            continue;
        // The operator's first instruction, which answers it at once where it can.
        size_t first = at - 1;
        if (at >= 4 && instrs[at - 4].op == Op::PairBinary)
            first = at - 4;
        else if (at >= 3 && (instrs[at - 3].op == Op::LocalBinary || instrs[at - 3].op == Op::PositionalBinary))
            first = at - 3;
        if (first != at - 1 && (instrs[first].dst != binding.a || instrs[first].a == 1))
            continue;
        if (jumped_to(first, at))
            continue;
        instrs[first].dst = binding.b;
        binary.dst = binding.b;
        Instr& end = instrs[at];
        uint16_t const statement = end.dst;
        end.op = Op::Boundary;
        end.dst = NO_REGISTER;
        end.a = NO_REGISTER;
        end.b = statement;
        if (at + 1 < instrs.size() && instrs[at + 1].op == Op::Boundary && instrs[at + 1].b == statement)
            erase_instr(instrs, at);
    }
}

// A statement's end in such aliases that lets go of a register nothing before it wrote: a run's
// registers start void and its jumps go only forward, so the register is void there on every way
// in and the end does nothing.
void drop_void_clears(std::vector<Instr>& instrs)
{
    // A bit per register (a run has fewer than 64); a register past them counts as written.
    uint64_t written = 0;
    auto write = [&](uint16_t reg) {
        if (reg != NO_REGISTER)
            written |= reg < 64 ? uint64_t(1) << reg : ~uint64_t(0);
    };
    for (size_t at = 0; at < instrs.size();) {
        Instr const& instr = instrs[at];
        if (instr.op == Op::Boundary && instr.b < 64 && (written & uint64_t(1) << instr.b) == 0) {
            erase_instr(instrs, at);
            continue;
        }
        write(instr.dst);
        if (instr.op == Op::Declare)
            write(instr.b);
        ++at;
    }
}

// Code::leaf_aliases of a capture leaf that declares nothing or does with leaf_slots; `most`
// registers a run has.
std::unique_ptr<Code> leaf_aliases_of(Code const& code, size_t most)
{
    auto const& instrs = code.instrs;
    size_t const start = code.leaf_start;
    if (code.capture_step != CaptureStep::None || (code.leaf_declares && code.leaf_slots.size() != instrs.size()))
        return nullptr;
    auto aliases = std::make_unique<Code>();
    aliases->registers = code.registers;
    aliases->capture_leaf = true;
    size_t const leading = code.leaf_binds.size();
    // A statement's end that clears no register does nothing in such a run: the copy leaves it
    // out, a jump to it going to what follows it.
    auto dropped = [&](size_t at) { return instrs[at].op == Op::Boundary && instrs[at].b == NO_REGISTER; };
    std::vector<uint32_t> moved(instrs.size() + 1);
    uint32_t kept = 0;
    for (size_t at = start; at <= instrs.size(); ++at) {
        moved[at] = kept;
        if (at < instrs.size() && !dropped(at))
            ++kept;
    }
    // A body that declares nothing gains a copy only for what it leaves out.
    if (!code.leaf_declares && kept == instrs.size() - start)
        return nullptr;
    for (size_t at = start; at < instrs.size(); ++at) {
        if (dropped(at))
            continue;
        Instr instr = instrs[at];
        uint8_t const slot = code.leaf_declares ? code.leaf_slots[at] : LEAF_OUTER;
        if (instr.op == Op::CallGlobal)
            return nullptr;
        if (instr.op == Op::Declare) {
            if (instr.a == NO_REGISTER || aliases->registers == most)
                return nullptr;
            instr.b = aliases->registers++;
        }
        if (is_jump(instr.op)) {
            // Every jump goes forward from past the bindings.
            if (instr.target <= at || instr.target > instrs.size())
                return nullptr;
            instr.target = moved[instr.target];
        }
        if (instr.op == Op::Local && slot != LEAF_OUTER) {
            // Locals are numbered in the order they are bound, the leading bindings first.
            if (slot == 0 || size_t(slot) > leading + size_t(aliases->registers - code.registers))
                return nullptr;
            instr.op = Op::Positional;
            instr.b = slot <= leading ? code.leaf_binds[slot - 1] : uint16_t(LEAF_ALIAS_REGISTER + code.registers + (slot - 1 - leading));
        }
        aliases->instrs.push_back(instr);
    }
    fold_operator_bindings(aliases->instrs);
    drop_void_clears(aliases->instrs);
    return aliases;
}

bool compares_only(Code const& code, std::span<Param const> params, bool positional, bool calls)
{
    std::vector<std::string_view> bound;
    for (Param const& param : params)
        bound.push_back(param.key.get(param.name));
    bool branched = false;
    for (Instr const& instr : code.instrs) {
        switch (instr.op) {
        case Op::CallGlobal:
            if (!calls)
                return false;
            break;
        case Op::Declare: {
            auto const& binding = *static_cast<Binding const*>(instr.form);
            if (branched || instr.a == NO_REGISTER)
                return false;
            bound.push_back(binding.key.get(binding.name));
            break;
        }
        case Op::Local:
        case Op::Param: {
            auto const& variable = *static_cast<Variable const*>(instr.form);
            if (variable.scope == VarScope::Thread || instr.holds_place
                || std::ranges::find(bound, variable.key.get(variable.name)) == bound.end())
                return false;
            break;
        }
        case Op::Positional:
            if (!positional || instr.b >= 2)
                return false;
            break;
        case Op::Const:
            if (!numeric_literal(*static_cast<Literal const*>(instr.form)))
                return false;
            break;
        case Op::Binary:
            if (!harmless_on_numbers(static_cast<Binary const*>(instr.form)->op)
                || (instr.b == NO_REGISTER && !numeric_literal(instr.node->as<Literal>())))
                return false;
            break;
        case Op::PositionalBinary:
            if (!positional)
                return false;
            [[fallthrough]];
        case Op::LocalBinary:
        case Op::ParamBinary:
        case Op::PairBinary:
            if (!harmless_on_numbers(BinaryOperator(instr.b)))
                return false;
            break;
        case Op::Jump:
        case Op::JumpIfFalse:
        case Op::JumpIfTrue:
            branched = true;
            break;
        case Op::Truth:
        case Op::Boundary:
        case Op::Return:
        case Op::Exit:
            break;
        default:
            return false;
        }
    }
    return true;
}

}

std::unique_ptr<Code> compile_capture(std::span<Expr const> statements)
{
    if (holds_resumable_form(statements))
        return nullptr;
    Compiler compiler;
    compiler.capture_body(statements);
    if (compiler.failed)
        return nullptr;
    compiler.general_stores();
    Code& code = *compiler.code;
    code.compares_only = compares_only(code, {}, true, false);
    code.compares_by_calls = !code.compares_only && compares_only(code, {}, true, true);
    auto has = [&](Op op) { return std::ranges::any_of(code.instrs, [&](Instr const& instr) { return instr.op == op; }); };
    // A leaf's global calls run only in a body that declares nothing.
    bool declares = has(Op::Declare);
    code.capture_leaf = positional_leaf(code) && !(declares && has(Op::CallGlobal));
    code.leaf_declares = code.capture_leaf && declares;
    if (code.leaf_declares)
        code.leaf_slots = leaf_slots_of(code);
    leading_leaf_binds(code);
    if (code.capture_leaf)
        capture_step_of(code);
    if (code.capture_leaf)
        code.leaf_aliases = leaf_aliases_of(code, MAX_REGISTERS);
    if (code.leaf_aliases && (!code.leaf_declares || code.leaf_aliases->registers == code.registers))
        code.leaf_run = code.leaf_aliases.get();
    return std::move(compiler.code);
}

bool compares_params_only(Code const& code, std::span<Param const> params)
{
    return compares_only(code, params, false, false);
}

std::unique_ptr<Code> compile_statements(std::span<Expr const> statements, uint16_t params)
{
    Compiler compiler;
    compiler.body(statements);
    if (compiler.failed)
        return nullptr;
    compiler.read_params(params);
    compiler.general_stores();
    return std::move(compiler.code);
}

}
