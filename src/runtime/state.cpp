// Interpreter-state operations that belong to no other topic: script arguments and the program drivers.
#include "runtime/state.h"

#include "allocation_guard.h"
#include "ast.h"
#include "runtime/evaluator.h"
#include "runtime/variables/slot_lowering.h"

namespace tanvo {

// Replaces both variables on each call. `argc` is the length of `args` as given, with no program
// name added: two arguments give 2, none give an empty array and 0.
void Runtime::set_cli_args(std::span<std::string const> args)
{
    ValueList argv;
    argv.reserve(args.size());
    for (auto const& arg : args)
        argv.push_back(Value::string(arg));
    thread_vars.insert_or_assign("argv", Value::array(std::move(argv)));
    thread_vars.insert_or_assign("argc", Value::small_integer(i128(args.size())));
}

// ==== Program drivers ====

namespace {

// Keeps the running tree alive for the captures made from it, and restores the outer one.
class TreeOwnerScope {
public:
    // The outer owner is moved into `m_saved` before the body overwrites it, so nested scopes put
    // the owners back in reverse order.
    TreeOwnerScope(Runtime& rt, std::shared_ptr<void const> owner) : m_rt(rt), m_saved(std::move(rt.includes.tree_owner))
    {
        rt.includes.tree_owner = std::move(owner);
    }
    ~TreeOwnerScope() { m_rt.includes.tree_owner = std::move(m_saved); }

private:
    Runtime& m_rt;
    std::shared_ptr<void const> m_saved;
};

// The destructor pops whatever path is last, so code run inside the scope must leave the stack as
// deep as it found it.
class SourcePathScope {
public:
    SourcePathScope(Runtime& rt, std::string_view path) : m_rt(rt) { rt.includes.source_paths.emplace_back(path); }
    ~SourcePathScope() { m_rt.includes.source_paths.pop_back(); }

private:
    Runtime& m_rt;
};

bool is_block_or_if(ast::Expr const& statement)
{
    ast::Expr const& node = statement.unwrapped();
    return node.is<ast::Block>() || node.is<ast::If>();
}

// Appends a statement's value to collected text unless the statement prints nothing.
void append_statement_value(std::string& text, ast::Expr const& statement, Value const& value)
{
    if (value.is_void_or_null() || template_statement_suppresses_output(statement))
        return;
    // A collection that is the value of a block or an `if` adds nothing to the text; the same
    // collection from another kind of statement is rendered.
    if ((value.is(ValueKind::Array) || value.is(ValueKind::Map)) && is_block_or_if(statement))
        return;
    render_into(text, value);
}

void take_output(Runtime& rt, std::string& text)
{
    // Moving into an empty `text` saves a copy. The `clear` below is needed in both cases, since a
    // moved-from string has no specified contents.
    if (text.empty())
        text = std::move(rt.out.buffer);
    else
        text += rt.out.buffer;
    rt.out.buffer.clear();
}

// The collecting loop, onto the end of `text`: a signal that ends the list with nothing
// collected gives its value back instead.
Result<std::optional<Value>> collect_program_onto(Runtime& rt, std::span<ast::Expr const> program, std::string& text,
    FlowKind* ended_by)
{
    // `text` may hold earlier output, so "nothing collected" is measured from its length on entry.
    // With 5 bytes on entry, a signal at length 8 drops its value in favour of the text, while one
    // at length 5 gives the value back.
    size_t start = text.size();
    for (auto const& statement : program) {
        auto flow = TRY(rt.eval_expr(statement));
        // Taken before the value is appended, so what a statement prints comes ahead of its value.
        take_output(rt, text);
        if (flow.is_signal()) {
            // Written when a signal ends the list; otherwise the caller's variable keeps what it
            // held.
            if (ended_by)
                *ended_by = flow.kind();
            if (text.size() != start)
                return std::optional<Value>();
            return std::optional<Value>(flow.release_value());
        }
        append_statement_value(text, statement, flow.value());
        if (rt.aborted)
            break;
    }
    return std::optional<Value>();
}

// Three outcomes: a signal's value with its own kind when nothing was collected before it, an
// empty `Value` when there is no text at all, and otherwise the text as a string.
Result<Value> collect_program(Runtime& rt, std::span<ast::Expr const> program, FlowKind* ended_by = nullptr)
{
    std::string text;
    auto signalled = TRY(collect_program_onto(rt, program, text, ended_by));
    if (signalled)
        return std::move(*signalled);
    if (text.empty())
        return Value();
    return Value::string(std::move(text));
}

}

namespace {

// An allocation that fails within a statement fails that statement, at its position.
template<typename Run>
Result<Flow> guarded_statement(ast::Expr const& statement, Run&& run)
{
    // Stays true if `run` is left by an exception, which `guarding_allocation` turns into an
    // error. An error that `run` returns normally resets it and passes through unchanged, so its
    // position is not touched here.
    bool failed = false;
    auto flow = guarding_allocation([&]() -> Result<Flow> {
        failed = true;
        auto answer = run();
        failed = false;
        return answer;
    });
    if (failed) [[unlikely]] {
        if (auto const* spanned = statement.get_if<ast::Spanned>())
            return attach_expr_span(flow.release_error(), spanned->span);
    }
    return flow;
}

}

// The value of the last statement run is the result. A signal ends the list and its value becomes
// the result, but its kind is not passed on. The last statement is never evaluated in discarding
// mode, because its value is the answer.
Result<Value> Runtime::eval_program(std::span<ast::Expr const> program)
{
    Value result;
    size_t count = program.size();
    for (size_t i = 0; i < count; ++i) {
        ast::Expr const& statement = program[i];
        bool discard = i + 1 < count && statement_value_can_be_discarded(statement);
        auto flow = TRY(guarded_statement(statement, [&] {
            return discard ? eval_expr_discarding_value(statement) : eval_expr(statement);
        }));
        if (flow.is_signal())
            return flow.release_value();
        result = flow.release_value();
        if (aborted)
            break;
    }
    return result;
}

namespace {

// The list loop when no output is collected: nothing but the last value is kept.
Result<Flow> run_statements(Runtime& rt, std::span<ast::Expr const> program)
{
    // `program` must not be empty, or `count - 1` below would wrap; `eval_program_flow` answers
    // the empty list before coming here.
    size_t count = program.size();
    for (size_t i = 0; i + 1 < count; ++i) {
        ast::Expr const& statement = program[i];
        auto flow = TRY(guarded_statement(statement, [&] {
            return statement_value_can_be_discarded(statement) ? rt.eval_expr_discarding_value(statement)
                                                               : eval_statement(rt, statement);
        }));
        if (flow.is_signal() || rt.aborted)
            return flow;
    }
    ast::Expr const& last = program[count - 1];
    return guarded_statement(last, [&] {
        // The last value is dropped just when the surrounding code is itself discarding; otherwise
        // the caller may need it.
        if (rt.out.discard_depth != 0 && statement_value_can_be_discarded(last))
            return rt.eval_expr_discarding_value(last);
        return eval_statement(rt, last);
    });
}

}

Result<Flow> Runtime::eval_program_flow(std::span<ast::Expr const> program)
{
    bool collecting = out.collect_depth != 0;
    if (program.empty())
        return Flow::normal();
    if (!collecting)
        return run_statements(*this, program);
    // `text` interleaves what the statements printed with their values, which an abort leaves
    // on the page; `printed` keeps the printing alone, which goes back to the buffer otherwise,
    // so that the collecting list above sees everything a statement printed.
    std::string text;
    std::string printed;
    Value last;
    size_t count = program.size();
    for (size_t i = 0; i < count; ++i) {
        ast::Expr const& statement = program[i];
        auto flow = TRY(guarded_statement(statement, [&] { return eval_statement(*this, statement); }));
        size_t before = text.size();
        // Has to come before `take_output`, which empties the buffer. Suppose one statement prints
        // `a` with a value rendered as `1`, and the next prints `b` with `2`: `text` becomes
        // `a1b2` and `printed` becomes `ab`. An abort puts `a1b2` in the buffer; a normal end puts
        // back `ab` and returns the last value in the flow.
        printed += out.buffer;
        take_output(*this, text);
        if (flow.is_signal()) {
            out.body_collected_bytes += text.size() - before;
            out.buffer += aborted ? text : printed;
            return flow;
        }
        append_statement_value(text, statement, flow.value());
        out.body_collected_bytes += text.size() - before;
        last = flow.release_value();
        if (aborted) {
            out.buffer += text;
            return Flow::normal();
        }
    }
    out.buffer += printed;
    return Flow::normal(std::move(last));
}

Result<Value> Runtime::eval_program_collect_outputs(std::span<ast::Expr const> program, FlowKind* ended_by)
{
    return collect_program(*this, program, ended_by);
}

// The parameter `out` hides the member of the same name: here it is the caller's string, not the
// output state.
Result<void> Runtime::eval_program_collect_outputs_into(std::span<ast::Expr const> program, std::string& out,
    FlowKind* ended_by)
{
    // On an error the string is cut back to this length, which removes what the earlier statements
    // had added.
    size_t mark = out.size();
    auto signalled = collect_program_onto(*this, program, out, ended_by);
    if (signalled.is_error()) {
        out.resize(mark);
        return signalled.release_error();
    }
    // A value comes back when a signal ended the list before it added any text, so rendering it
    // here cannot repeat collected output.
    if (auto const& value = signalled.value(); value && !value->is_void_or_null())
        render_into(out, *value);
    return {};
}

Result<Flow> Runtime::eval_expr_discarding_value(ast::Expr const& statement)
{
    Result<Flow> result = Flow::normal();
    // The outermost discarding call alone sets the depth to 1 and puts it back to 0; nested calls
    // find it set and leave it, so they cannot end the outer one's mode early.
    if (out.discard_depth == 0) {
        // Restored on every way out, an allocation failure's too.
        struct Restore {
            uint64_t& depth;
            ~Restore() { depth = 0; }
        } restore { out.discard_depth };
        out.discard_depth = 1;
        result = eval_expr(statement);
    } else {
        result = eval_expr(statement);
    }
    // Errors and signals pass through whole, since a signal's value is still wanted further out; a
    // plain value is replaced by an empty normal flow.
    if (result.is_error() || result.value().is_signal())
        return result;
    return Flow::normal();
}

Result<Value> Runtime::eval_source(std::string_view source)
{
    auto program = TRY(lower_program_cached(source));
    TreeOwnerScope owner(*this, program);
    return eval_program(*program);
}

Result<Value> Runtime::eval_source_with_path(std::string_view source, std::string_view path)
{
    // Pushed before lowering, so the path is in place for that step too, and removed after the
    // tree owner is restored.
    SourcePathScope scope(*this, path);
    auto program = TRY(lower_program_cached(source));
    TreeOwnerScope owner(*this, program);
    return eval_program(*program);
}

Result<Value> Runtime::eval_source_collect_outputs_with_path(std::string_view source, std::string_view path)
{
    SourcePathScope scope(*this, path);
    auto program = TRY(lower_program_cached(source));
    TreeOwnerScope owner(*this, program);
    // Makes `eval_program_flow` take its collecting branch for lists run inside this source. The
    // result is held without `TRY`, so the depth is lowered after an error as well.
    ++out.collect_depth;
    auto result = collect_program(*this, *program);
    // The counter is unsigned: if the code inside has set it to 0, as a reset would, lowering it
    // would wrap.
    if (out.collect_depth > 0)
        --out.collect_depth;
    return result;
}

}
