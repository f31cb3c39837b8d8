/*
 * Runs short sources in a Runtime and compares the rendered value, or "error: " with the message,
 * against an expected string. The table tests mostly use a new Runtime for each row, so rows
 * cannot see each other's variables; tests of scopes, thread variables, captures or reset keep one
 * Runtime and inspect its fields between steps. The global allocation functions are replaced for
 * the whole test program, and the hot path test compares their counter before and after an
 * evaluation.
 */
#include "ast.h"
#include "runtime/evaluator.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/state.h"
#include "runtime/dates/date_globals.h"
#include "runtime/system/logging.h"
#include "runtime/web/session_state.h"
#include "runtime/dbal/inline_state.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>
#include <pthread.h>

// Counts heap allocations, so that tests can check that hot paths make none.
static std::atomic<size_t> g_allocations { 0 };

// Replaces the global allocator for everything linked into this program, gtest included, so a
// count means something only as a difference between two reads.
void* operator new(size_t size)
{
    // Relaxed order is enough, because the counter is only a number and no other data is published
    // through it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, so a request for 0 bytes
    // asks for 1.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    // Callers of this form do not check for null, so failure has to leave by exception.
    throw std::bad_alloc();
}
// The non-throwing form too (temporary buffers use it), so every block these deletes free came
// from malloc.
void* operator new(size_t size, std::nothrow_t const&) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size ? size : 1);
}
// free accepts null, as delete must, and needs no size, so the three forms do the same.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }

namespace tanvo {

using namespace ast;

namespace {

// Runs in the caller's state, so variables and captures left by one call are there for the next
// one on the same Runtime. A source that yields nothing renders as the empty string.
std::string eval_text(Runtime& rt, std::string_view source)
{
    auto result = rt.eval_source(source);
    if (result.is_error())
        return "error: " + result.error().text();
    return render(result.value());
}

// The state lives for this call only; two calls share no variables.
std::string eval_text(std::string_view source)
{
    Runtime rt;
    return eval_text(rt, source);
}

}

TEST(Runtime, DefaultStateAllowsEverything)
{
    Runtime rt;
    EXPECT_TRUE(rt.disabled_modules.empty());
    EXPECT_FALSE(rt.service);
    EXPECT_EQ(rt.scopes.size(), 1u);
    EXPECT_EQ(default_date_format(rt), "YYYY-MM-dd HH:mm:ss");
    EXPECT_EQ(render(rt.errors.current.map_entries().at("message")), "No error");
    EXPECT_TRUE(log_destinations(rt).at(1) == (std::vector<i128> { 1, 3, 2 }));
}

// Sets locals, thread variables, the date format, buffered output and captures, then checks that
// reset brings them back to their defaults while the module set and the service mark stay.
TEST(Runtime, ResetKeepsOnlyTheModuleSetAndTheServiceMark)
{
    RuntimeModuleSet disabled;
    disabled.set_enabled(RuntimeModule::Json, false);
    Runtime rt = Runtime::with_modules(disabled);
    EXPECT_FALSE(rt.service);
    rt.service = true;
    // The block `{ 3 }` is made but not run; it is there to move next_capture_number past 1.
    EXPECT_EQ(eval_text(rt, "local(x = 1); var(t = 2); { 3 }; #x"), "1");
    set_default_date_format(rt, "%Y");
    rt.out.buffer = "left over";
    // Without this check the later comparison with 1 could pass even if reset left the number
    // alone.
    ASSERT_GT(rt.next_capture_number, 1u);

    // The second call runs on a state that is already reset, and must keep the same two things.
    rt.reset();
    rt.reset();
    EXPECT_TRUE(rt.service);
    EXPECT_EQ(rt.disabled_modules, disabled);
    EXPECT_EQ(eval_text(rt, "#x === null && $t === null"), "true");
    EXPECT_EQ(default_date_format(rt), "YYYY-MM-dd HH:mm:ss");
    EXPECT_TRUE(rt.out.buffer.empty());
    EXPECT_EQ(rt.next_capture_number, 1u);
    EXPECT_TRUE(rt.captures.empty());
}

TEST(Runtime, SubsystemStatesAreMadeOnFirstUseAndDroppedByReset)
{
    Runtime rt;
    EXPECT_EQ(rt.topic_if_made<SessionState>(), nullptr);
    // Reading the session from a thread-variable write makes no session.
    EXPECT_EQ(eval_text(rt, "var(cart = 1); $cart"), "1");
    EXPECT_EQ(rt.topic_if_made<SessionState>(), nullptr);

    // The first topic call makes the object; later calls, and topic_if_made, must give the same
    // address.
    SessionState& session = rt.topic<SessionState>();
    EXPECT_EQ(&rt.topic<SessionState>(), &session);
    EXPECT_EQ(rt.topic_if_made<SessionState>(), &session);
    EXPECT_EQ(rt.topic_if_made<InlineState>(), nullptr);  // each subsystem has its own slot
    // Registering the name is what ties the thread variable to the session: the write to $cart
    // further down then marks the session dirty, where the earlier write made no session.
    session.var_names.insert("cart");
    session.values.emplace("cart", Value::small_integer(1));

    // The move must carry the object over at its old address, because the `session` reference is
    // used again below.
    Runtime moved = std::move(rt);
    ASSERT_EQ(moved.topic_if_made<SessionState>(), &session);
    EXPECT_EQ(eval_text(moved, "$cart = 5; 0"), "0");
    EXPECT_TRUE(session.dirty);

    // Reset drops the session object, so `session` dangles from here on and the checks go through
    // `moved` instead.
    moved.reset();
    EXPECT_EQ(moved.topic_if_made<SessionState>(), nullptr);
    EXPECT_TRUE(moved.topic<SessionState>().values.empty());
    EXPECT_FALSE(moved.topic<SessionState>().dirty);
}

TEST(Runtime, SetCliArgs)
{
    Runtime rt;
    std::vector<std::string> args { "f.rorar", "a", "b" };
    rt.set_cli_args(args);
    // The script name counts as an argument, hence 3 and not 2.
    EXPECT_EQ(eval_text(rt, "$argc"), "3");
    EXPECT_EQ(eval_text(rt, "$argv"), "f.rorar, a, b");
}

// Walks one store function through its choices in order: slot hint, positional number, name in an
// outer frame, thread variable. Later steps rely on the slots that earlier ones filled.
TEST(Runtime, VariableStorePath)
{
    Runtime rt;
    rt.scopes.back()->insert_named("g", Value::small_integer(1));
    rt.scopes.push_back(ScopeFrame::new_scope());
    ScopeFrame& inner = *rt.scopes.back();
    inner.bind_positional({ Value::small_integer(10), Value::small_integer(20), Value::small_integer(30) });
    inner.insert_named("other", Value::small_integer(0));

    // A local store changes the nearest existing variable; set_local shadows it instead.
    rt.assign_variable_value_with_slot(VarScope::Local, "G", std::nullopt, Value::small_integer(2));
    // The store named "G" reached the slot made as "g": names match without regard to case.
    EXPECT_EQ(rt.scopes.front()->slots()[0].value.small_integer(), 2);
    rt.set_local("g", Value::small_integer(3));
    EXPECT_EQ(rt.scopes.front()->slots()[0].value.small_integer(), 2);
    // "other" took slot 0 of the inner frame, so the shadowing "g" is slot 1.
    EXPECT_EQ(inner.named_slot("g"), 1u);

    // A slot number whose slot holds another name falls back to the name search.
    rt.assign_variable_value_with_slot(VarScope::Local, "g", 0, Value::small_integer(4));
    EXPECT_EQ(inner.slots()[0].value.small_integer(), 0);
    EXPECT_EQ(inner.slots()[1].value.small_integer(), 4);

    // A numeric name addresses a positional value counted from 1, so "2" replaces the 20 at index
    // 1. With three positional values "4" is out of range and becomes a named slot, the third
    // after "other" and "g", so index 2.
    rt.assign_variable_value_with_slot(VarScope::Local, "2", std::nullopt, Value::small_integer(21));
    EXPECT_EQ(inner.positional()[1].small_integer(), 21);
    rt.assign_variable_value_with_slot(VarScope::Local, "4", std::nullopt, Value::small_integer(40));
    EXPECT_EQ(inner.named_slot("4"), 2u);

    // A thread store onto a name that only an outer frame holds changes that local.
    rt.scopes.pop_back();
    rt.scopes.push_back(ScopeFrame::new_scope());
    rt.assign_variable_value_with_slot(VarScope::Thread, "g", std::nullopt, Value::small_integer(5));
    EXPECT_FALSE(rt.thread_vars.contains("g"));
    EXPECT_EQ(rt.lookup_thread_var_value_name(NormalizedName("g"))->small_integer(), 5);
    // No frame holds "fresh", so this store does make a thread variable.
    rt.assign_variable_value_with_slot(VarScope::Thread, "fresh", std::nullopt, Value::small_integer(6));
    EXPECT_TRUE(rt.thread_vars.contains("fresh"));
    EXPECT_TRUE(rt.local_defined("G"));
    EXPECT_FALSE(rt.local_defined("fresh"));

    // This name is stored among the thread variables even when the store asks for a local, and
    // under its lower-case key.
    rt.assign_variable_value_with_slot(VarScope::Local, "Web_Request", std::nullopt, Value::small_integer(7));
    EXPECT_EQ(rt.thread_vars.at("web_request").small_integer(), 7);
    EXPECT_EQ(rt.lookup_bare_identifier("web_request")->small_integer(), 7);
}

// The parent's "a" is overwritten in place, "b" is appended as a second slot, and the block's
// positional values are not carried over.
TEST(Runtime, BlockFramesMergeIntoTheirParent)
{
    Runtime rt;
    rt.set_local("a", Value::small_integer(1));
    ScopeRef block = ScopeFrame::new_scope();
    block->insert_named("a", Value::small_integer(2));
    block->insert_named("b", Value::array({ Value::small_integer(3) }));
    block->bind_positional({ Value::small_integer(9) });
    rt.merge_block_scope_into_parent(block);
    ScopeFrame const& global = *rt.scopes.back();
    ASSERT_EQ(global.slot_count(), 2u);
    EXPECT_EQ(global.slots()[0].value.small_integer(), 2);
    EXPECT_TRUE(global.slots()[1].value.is(ValueKind::Array));
    EXPECT_TRUE(global.positional().empty());
    // The block frame was shared, so it keeps its own values.
    EXPECT_EQ(block->slots()[0].value.small_integer(), 2);
}

// A statement list yields its last value unless a return ends it early. A bare return or a
// loop_abort yields nothing, even after a value: `4; loop_abort; 5` gives the empty string, not 4.
TEST(Evaluator, StatementLists)
{
    struct Case { std::string_view source, result; };
    constexpr Case cases[] = {
        { "", "" },
        { "1; 2; 3", "3" },
        { "1; return 7; 8", "7" },
        { "1; return; 8", "" },
        { "return return 5", "" },
        { "4; loop_abort; 5", "" },
        { "if (false) { 1 }", "" },
        { "if (0) { 1 } else if ('') { 2 } else { 3 }", "3" },
        { "false ? 1 | 2", "2" },
        // A brace block as a statement is a capture: made, not run.
        { "{ return 9 }; 10", "10" },
        { "if (true) { return 9 }; 10", "9" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(eval_text(c.source), c.result) << c.source;
}

// Here the statements' outputs are joined, so `1; 2; 3` gives "123" where the plain run gives "3".
// A return value keeps its own kind only if nothing was collected before it; after `'a'` the text
// "a" wins and the 7 is dropped.
TEST(Evaluator, CollectingDriverBuildsThePageText)
{
    struct Case { std::string_view source, result; ValueKind kind; };
    Case const cases[] = {
        { "", "", ValueKind::Void },
        { "1; 2; 3", "123", ValueKind::String },
        { "null; if (false) { 1 }", "", ValueKind::Void },
        { "local(a = 5); #b = 6; #a", "5", ValueKind::String },
        { "return 7; 8", "7", ValueKind::SmallInteger },
        { "'a'; return 7", "a", ValueKind::String },
    };
    for (auto const& c : cases) {
        Runtime rt;
        auto result = rt.eval_source_collect_outputs_with_path(c.source, "page.rorar");
        ASSERT_FALSE(result.is_error()) << c.source;
        EXPECT_EQ(render(result.value()), c.result) << c.source;
        EXPECT_EQ(result.value().kind(), c.kind) << c.source;
        // The collecting depth and the path stack must be back at their starting state after the
        // run, also when a return cut it short.
        EXPECT_EQ(rt.out.collect_depth, 0u);
        EXPECT_TRUE(rt.includes.source_paths.empty());
    }
}

// The flag is set before the run, yet the first statement still executes; the stop comes before
// the second, so `seen` stays 1.
TEST(Evaluator, AbortStopsAtTheNextStatementBoundary)
{
    Runtime rt;
    rt.aborted = true;
    EXPECT_EQ(eval_text(rt, "var(seen = 1); var(seen = 2); 3"), "");
    EXPECT_EQ(eval_text(rt, "$seen"), "1");
}

TEST(Evaluator, ErrorsRestoreThePathStack)
{
    Runtime rt;
    auto result = rt.eval_source_with_path("1; 1 / 0; 2", "f.rorar");
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().line(), 1u);
    // Columns count from 1 and point at the operator: in `1; 1 / 0` the slash is the sixth
    // character.
    EXPECT_EQ(result.error().column(), 6u);
    EXPECT_TRUE(rt.includes.source_paths.empty());
    // An unclosed string fails in parsing rather than in evaluation, and must leave the path stack
    // empty too.
    EXPECT_TRUE(rt.eval_source_with_path("1 + 'open", "f.rorar").is_error());
    EXPECT_TRUE(rt.includes.source_paths.empty());
}

// Locals set inside an if block reach the code after it: x becomes 2 and y 3, so the first row
// gives 2 * 10 + 3 = 23. Postfix ++ yields the value from before the step.
TEST(Evaluator, Variables)
{
    struct Case { std::string_view source, result; };
    constexpr Case cases[] = {
        { "local(x = 1); if (true) { local(x = 2); local(y = 3) }; return #x * 10 + #y; 99", "23" },
        { "var(k = 5); var(k)", "5" },
        { "var(k); $k === null", "true" },
        { "var(a = 1, b = 2)", "" },
        { "#nothing === null && $nothing === null", "true" },
        { "local(Name = 'v'); #NAME", "v" },
        // A thread read falls back to a local of that name; a local read of a thread name is null.
        { "local(z = 4); $z", "4" },
        { "var(w = 4); #w === null", "true" },
        { "local(n = 1); #n = #n + 1; #n += 10; #n++; #n", "13" },
        { "local(p = 1); #p++", "1" },
        { "$q = 3; $q", "3" },
        { "local(r = 1); $r = 5; #r", "5" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(eval_text(c.source), c.result) << c.source;
}

// `||` yields the operand that decided, while `&&` yields a boolean, so `2 and 3` is true and not
// 3. Addition goes left to right and turns to text at the first string: 1 + 2 is 3, then "3a",
// "3a1", "3a12".
TEST(Evaluator, Operators)
{
    struct Case { std::string_view source, result; };
    constexpr Case cases[] = {
        { "1 + 2", "3" },
        { "0 || 'x'", "x" },
        { "'y' || 'x'", "y" },
        { "1 AnD 0", "false" },
        { "2 and 3", "true" },
        { "0 OR ''", "" },
        // The right operand is not evaluated when the left decides.
        { "0 && (1 / 0)", "false" },
        { "1 || (1 / 0)", "1" },
        { "1 - 2 - 3", "-4" },
        { "2 * 3 + 4 * 5", "26" },
        { "1 + 2 + 'a' + 1 + 2", "3a12" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(eval_text(c.source), c.result) << c.source;
}

// The position must be that of the failing inner operation, not of one enclosing it: in the second
// row the slash is at column 16, while the minus before the bracket is at 11. The last row expects
// a message without a position.
TEST(Evaluator, ErrorsCarryTheInnermostPosition)
{
    struct Case { std::string_view source, error; };
    constexpr Case cases[] = {
        { "1 +\n  (2 / 0)", "error: operator `/` cannot divide by zero at 2:6" },
        { "1 - 1 - 1 - (4 / 0) - 1", "error: operator `/` cannot divide by zero at 1:16" },
        { "-'a'", "error: unary - is not defined for string at 1:1" },
        { "1 + NoSuch(2)", "error: unknown method `nosuch` at 1:5" },
        { "#v->Thing(1)", "error: unknown member method `Thing` at 1:5" },
        { "f(return 1)", "error: return cannot be used as a method argument at 1:1" },
        { "1 => { 2 }", "error: cannot associate capture block with integer" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(eval_text(c.source), c.error) << c.source;
}

// Each added term nests the tree one level deeper on its left, so recursing per operator would
// need 10000 or 20000 nested calls.
TEST(Evaluator, LongLeftNestedChainsUseConstantStack)
{
    std::string source = "0.0";
    for (int i = 0; i < 10000; ++i)
        source += " + 1";
    EXPECT_EQ(eval_text(source), "10000");
    std::string minus = "0";
    for (int i = 0; i < 20000; ++i)
        minus += " - 1";
    EXPECT_EQ(eval_text(minus), "-20000");
}

namespace {

// Carries the program in and the text out through the single pointer that a pthread start function
// takes. It must outlive the thread.
struct SmallStackRun {
    LoweredProgram program;
    std::string result;
};

// Takes a program that is already lowered, so only evaluation runs on the small stack and not the
// parser.
void* run_on_small_stack(void* argument)
{
    auto* run = static_cast<SmallStackRun*>(argument);
    Runtime rt;
    auto result = rt.eval_program(*run->program);
    run->result = result.is_error() ? "error: " + result.error().text() : render(result.value());
    return nullptr;
}

}

TEST(Evaluator, DeepNestingWorksOrFailsCleanly)
{
    std::string source;
    for (int i = 0; i < 300; ++i)
        source += "if (true) { ";
    source += "'deep'";
    for (int i = 0; i < 300; ++i)
        source += " }";
    // Lowered here, on the test's own stack, for use by the thread below.
    auto program = lower_program_cached(source);
    ASSERT_FALSE(program.is_error()) << program.error().text();
    EXPECT_EQ(eval_text(source), "deep");

    // The same program on a thread whose stack is too small for it ends in an ordinary error.
    SmallStackRun run { program.release_value(), "" };
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 128 << 10 is 131072 bytes. pthreads are used directly because std::thread offers no way to
    // set a stack size.
    pthread_attr_setstacksize(&attributes, size_t(128) << 10);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, run_on_small_stack, &run), 0);
    // The join must come before run.result is read and before `run` goes out of scope.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(run.result, "error: expression nesting is too deep");
}

// The trees are built by hand before counting starts, so neither parsing nor boxing the operands
// is measured. Slot 0 is where "n" really sits, which spares the search by name.
TEST(Evaluator, HotPathsAllocateNothing)
{
    Runtime rt;
    rt.scopes.back()->insert_named("n", Value::small_integer(40));
    Expr literal = Literal { Value::small_integer(2) };
    Expr local = Variable { VarScope::Local, "n", 0 };
    Expr sum = Binary { BinaryOperator::Add, {}, box(Variable { VarScope::Local, "n", 0 }), box(Literal { Value::small_integer(2) }) };
    for (Expr const* expr : { &literal, &local, &sum }) {
        size_t before = g_allocations.load();
        auto result = rt.eval_expr(*expr);
        // Read before the assertions, since those may allocate and would spoil the difference.
        size_t after = g_allocations.load();
        ASSERT_FALSE(result.is_error());
        EXPECT_EQ(after, before) << expr_debug_text(*expr);
    }
    EXPECT_EQ(rt.eval_expr(sum).value().value().small_integer(), 42);
}

// The capture value holds only a number, the key into rt.captures. The block's owner must keep the
// tree alive after eval_source has returned, or its body would refer to freed statements.
TEST(Evaluator, CapturesKeepTheirTreeAlive)
{
    Runtime rt;
    auto result = rt.eval_source("{ 'body' }");
    ASSERT_FALSE(result.is_error());
    ASSERT_TRUE(result.value().is(ValueKind::Capture));
    auto const& block = rt.captures.at(result.value().number());
    ASSERT_EQ(block.body.size(), 1u);
    EXPECT_TRUE(block.owner);
    ASSERT_TRUE(block.position);
    EXPECT_EQ(block.position->column, 3u);  // taken from the body's statements
    EXPECT_EQ(block.scopes.size(), 1u);
}

// The second run must parse afresh and still give the same text.
TEST(Evaluator, SameOutputWithTheCachesSwitchedOff)
{
    std::string_view source = "local(x = 1); if (true) { local(x = 2); local(y = 3) }; return #x * 10 + #y; 99";
    std::string cached = eval_text(source);
    setenv("TANVO_PARSE_CACHE", "off", 1);
    std::string fresh = eval_text(source);
    // The environment belongs to the whole process, so the variable is removed before the checks
    // and later tests run with the caches again.
    unsetenv("TANVO_PARSE_CACHE");
    EXPECT_EQ(cached, "23");
    EXPECT_EQ(fresh, cached);
}

}
