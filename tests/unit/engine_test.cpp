/*
 * Checks that method bodies compiled by the engine behave exactly like the tree walker. Each case
 * table is run twice through run, with fast_paths off and on, and both outcomes are compared with
 * a fixed answer that includes error positions. Before that, the tests ask the engine whether the
 * body compiles at all, because a body left to the walker would make the comparison prove nothing.
 * Compiled code is stored on the lowered syntax tree, which the program cache shares between
 * Runtimes and threads, and later tests rely on that. The last test counts name foldings to show
 * that their number does not grow with the number of calls.
 */
#include "ast.h"
#include "engine/engine.h"
#include "runtime/names.h"
#include "runtime/state.h"
#include "runtime/variables/slot_lowering.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tanvo {

namespace {

// Result and output are kept apart so that a path which gives the right value but prints something
// different is still caught.
struct Outcome {
    std::string result;
    std::string output;
};

// The result, or the error with every part of its position.
Outcome run(std::string_view source, bool fast)
{
    Runtime rt;
    // Has to be set before the source is evaluated, since this is what picks compiled code or the
    // walker for the run.
    rt.fast_paths = fast;
    auto result = rt.eval_source(source);
    Outcome outcome;
    if (result.is_error()) {
        TanvoError error = result.release_error();
        // Offsets are optional, so a missing one prints as 999999 and cannot pass for a real
        // position. Columns count from 1 and offsets from 0: an operator at 1:31 on the first line
        // has the range [30, 31), whose end is not included.
        outcome.result = fmt::format("error: {} at {}:{} [{}, {})", error.message(), error.line(), error.column(),
            error.start().value_or(999999), error.end().value_or(999999));
    } else {
        outcome.result = render(result.release_value());
    }
    outcome.output = rt.out.buffer;
    return outcome;
}

// The method bodies of the program as lowered, in definition order.
std::vector<ast::Block const*> method_bodies(ast::Program const& program)
{
    // The pointers lead into the program and do not own anything, so the caller has to keep the
    // lowered program alive while using them.
    std::vector<ast::Block const*> bodies;
    for (auto const& statement : program) {
        auto const* define = statement.unwrapped().get_if<ast::Define>();
        // A definition without a body has nothing to compile, and the check also guards the
        // dereference below.
        if (!define || !define->method->body)
            continue;
        // Bodies that are a single expression are skipped here; those tests use first_method
        // instead. Positions in this list can therefore differ from positions in the source.
        if (auto const* block = define->method->body->unwrapped().get_if<ast::Block>())
            bodies.push_back(block);
    }
    return bodies;
}

// Shared by both tables. A result that starts with error: is compared as a whole, so it fixes the
// message, line, column and offsets together.
struct Case {
    std::string_view source;
    std::string_view result;
};

// Each program's method `f` is compiled; the answer (value or error with its position) is fixed,
// and the tree walker gives the same answer and output.
constexpr Case compiled_cases[] = {
    { "define f(a, b) => { return #a + #b * 2 }; f(3, 4)", "11" },
    { "define f(a, b) => { #a - #b }; f(3, 10)", "-7" },
    // 64-bit overflow goes on in the general operator's wider integers.
    { "define f(a, b) => { return #a * #b }; f(9223372036854775807, 4)", "36893488147419103228" },
    { "define f(a, b) => { return #a + #b }; f(9223372036854775807, 1)", "9223372036854775808" },
    { "define f(a, b) => { return #a / #b }; f(7, -2)", "-3" },
    { "define f(a, b) => { return #a % #b }; f(-7, 2)", "-1" },
    { "define f(a, b) => { return #a + #b }; f('x', 3)", "x3" },
    { "define f(a, b) => { return #a + #b }; f(1.5, 2)", "3.5" },
    { "define f(a, b) => { return #a < #b }; f(1, 2)", "true" },
    { "define f(a, b) => { return #a == #b }; f(2, 2.0)", "true" },
    { "define f(a, b) => { return #a != #b }; f('a', 'b')", "true" },
    { "define f(a, b) => { return (#a && #b) }; f(1, 0)", "false" },
    { "define f(a, b) => { return #a || #b }; f(0, 'y')", "y" },
    { "define f(a, b) => { return !#a }; f(0, 0)", "true" },
    { "define f(a, b) => { return -#a }; f(5, 0)", "-5" },
    // The right side of a short-circuit is not run.
    { "define f(a, b) => { return #a || g() }; define g() => { fail('ran') }; f(1, 0)", "1" },
    { "define f(a, b) => { if (#a > #b) { return 'more' } else if (#a == #b) { return 'same' } else { return 'less' } }; f(1, 1) + f(2, 1) + f(0, 1)",
        "samemoreless" },
    { "define f(a, b) => { if (#a) { 'yes' } }; f(0, 0)", "" },
    { "define f(a, b) => { #c = #a * 2; #c = #c + #b; return #c }; f(3, 1)", "7" },
    { "define f(a, b) => { return (#a ? 'one' | 'two') }; f(0, 0)", "two" },
    { "define f(a, b) => { return }; f(1, 2)", "" },
    { "define f(a, b) => { return #a + g(#b) }; define g(x) => { return #x * 10 }; f(1, 2)", "21" },
    { "define f(a, b) => { local(t = #a) ; #t + #b }; f(1, 2)", "3" },
    { "define f(a, b) => { return loop_count }; local(s = 0); loop(3) => { #s += f(0, 0) }; #s", "6" },
    { "define f(a, b) => { if (#a) { stdout('p') ; 'v' } }; f(1, 0)", "v" },
    // Errors keep the walker's text and position.
    { "define f(a, b) => { return #a / #b }; f(1, 0)", "error: operator `/` cannot divide by zero at 1:31 [30, 31)" },
    { "define f(a, b) => {\n  #c = 1\n  return #c - #a->nothing\n}; f(1, 2)",
        "error: unknown member method `nothing` at 3:19 [47, 54)" },
    { "define f(a, b) => { return #a + undefinedcall(1) }; f(1, 2)",
        "error: unknown method `undefinedcall` at 1:33 [32, 45)" },
    { "define f(a, b) => { if (#a / #b) { 1 } }; f(1, 0)", "error: operator `/` cannot divide by zero at 1:28 [27, 28)" },
    // Loops run as code of the body: rounds, nested counts, signals, locals of the round.
    { "define f(a, b) => { local(s = ''); loop(#a) => { #s += loop_count * #b }; return #s }; f(3, 2)", "246" },
    { "define f(a, b) => { return loop(#a) => { loop(#b) => { loop_count }; loop_count } }; f(2, 3)", "12" },
    { "define f(a, b) => { return loop(#a) => { loop(#b) => { loop_count } } }; f(2, 3)", "123123" },
    { "define f(a, b) => { loop(5) => { loop_count == #a ? return loop_count * #b }; return 0 }; f(2, 5)", "10" },
    { "define f(a, b) => { local(n = 0); loop(9) => { loop_count == #a ? loop_abort; #n += 1 }; return #n }; f(4, 0)", "3" },
    { "define f(a, b) => { local(t = 0); loop(#a) => { local(x = #1 * #b); #t += #x }; return #t + ' ' + var_defined('x') }; f(3, 2)", "12 false" },
    { "define f(a, b) => { loop(2) => { local(x = loop_count / #b) }; return 1 }; f(0, 0)",
        "error: operator `/` cannot divide by zero at 1:55 [54, 55)" },
    { "define f(a, b) => {\n  loop(2) => {\n    loop(#a) => { #b - loop_count }\n  }\n}; f(1, 'x')",
        "error: operator `-` requires numbers at 3:22 [56, 57)" },
    { "define f(a, b) => { loop(-to = #a, -by = #b) => { 1 } }; f(2, 0)", "error: loop -by cannot be zero at 1:21 [20, 24)" },
    // A `with` runs its block as code of the body, each item in frames of its own.
    { "define f(a, b) => { local(s = 0); with x in #a do { #s += #x * #b }; return #s }; f(array(1, 2, 3), 2)", "12" },
    { "define f(a, b) => { with x in #a do { with y in #b do { #x == #y ? return #x } }; return 'none' }; f(array(1, 2), array(2, 3))",
        "2" },
    { "define f(a, b) => { local(s = ''); with x in #a do { local(t = #x + #b); #s += #t }; return #s + var_defined('t') + var_defined('x') }; "
      "f(array('p', 'q'), '!')",
        "p!q!falsefalse" },
    { "define f(a, b) => { local(s = ''); loop(3) => { with x in #a do { #x == #b ? loop_continue; #s += loop_count + #x } ; #s += '/' }; return #s }; "
      "f(array('a', 'b', 'c'), 'b')",
        "1a2a3a" },
    { "define f(a, b) => {\n  with x in #a do {\n    #b / #x\n  }\n}; f(array(1, 0), 1)", "error: operator `/` cannot divide by zero at 3:8 [47, 48)" },
    { "define f(a, b) => { with x in #a do { 1 } }; f(3, 0)", "error: integer is not iterable at 1:46 [45, 52)" },
    // A `while` runs its condition and body as code of the body.
    { "define f(a, b) => { local(i = 0, s = ''); while(#i < #a) => { #i += 1; #i == #b ? loop_continue; #s += #i }; return #s }; f(4, 2)", "134" },
    { "define f(a, b) => { local(i = 0); while(#i < #a) => { #i += 1; #i == #b ? loop_abort; with x in array(#i) do { #x } }; return #i }; f(9, 3)", "3" },
    { "define f(a, b) => { local(i = 0); while(#i < #a) => { local(k = #i); #i += 1; #k == #b ? return #k * 10 }; return 'none' }; f(5, 2)", "20" },
    { "define f(a, b) => { local(i = 0); return while(#i < #a, -limit = #b) => { local(r = #i); #i += 1; #r } }; f(9, 3)", "012" },
    { "define f(a, b) => { local(i = 0); while(#i / #b < 3) => { local(n = 1); #i += 1 } }; f(1, 0)",
        "error: operator `/` cannot divide by zero at 1:44 [43, 44)" },
    // Compound assignment on a local: integers past 128 bits go on in big integers, other kinds
    // take the general operator, errors keep the operator's position.
    { "define f(a, b) => { local(x = #a); #x += #b; #x *= #b; return #x }; f(170141183460469231731687303715884105727, 2)", "340282366920938463463374607431768211458" },
    { "define f(a, b) => { local(x = #a); #x += #b * 1; #x -= #b - 3; return #x }; f(170141183460469231731687303715884105727, 2)", "170141183460469231731687303715884105730" },
    { "define f(a, b) => { local(x = #a); #x -= #b * 2; return #x }; f(-170141183460469231731687303715884105727, 1)", "-170141183460469231731687303715884105729" },
    { "define f(a, b) => { local(s = 'n', d = 1.5, z); #s += #a * 2; #s += #b; #d += #a + 1; #d *= #b; return #s + ' ' + #d + ' ' + #z }; f(3, 2)", "n62 11 " },
    { "define f(a, b) => { local(z); #z += #a + 1; return #z }; f(3, 2)", "error: operator `+` requires numbers at 1:34 [33, 35)" },
    { "define f(a, b) => { local(x = 7); #x /= #b - #b; return #x }; f(3, 2)", "error: operator `/` cannot divide by zero at 1:38 [37, 39)" },
    { "define f(a, b) => {\n  local(x = 7)\n  #x %= #b\n}; f(3, 0)", "error: operator `%` cannot divide by zero at 3:6 [40, 42)" },
    { "define f(a, b) => { local(s = 'n'); #s -= #a * 2; return #s }; f(3, 2)", "error: operator `-` requires numbers at 1:40 [39, 41)" },
    { "define f(a, b) => { local(x = 1); loop(#a) => { #x += #x * #b }; return #x }; f(130, 1)", "1361129467683753853853498429727072845824" },
};

TEST(Engine, ProgramsAnswerAsTheWalker)
{
    // Some rows worth tracing: 9223372036854775807 * 4 no longer fits 64 bits and must continue in
    // wider integers as 36893488147419103228. In the row where f returns loop_count, the count
    // belongs to the caller's loop, so three calls add 1 + 2 + 3 = 6. In the row that skips item
    // b, loop_continue leaves the rest of that item only, so each round adds two items and gives
    // 1a2a3a.
    for (auto const& c : compiled_cases) {
        auto program = lower_program_cached(c.source);
        ASSERT_FALSE(program.is_error()) << c.source;
        auto bodies = method_bodies(*program.value());
        // Stops here on an empty list, because front is called on it next.
        ASSERT_FALSE(bodies.empty()) << c.source;
        // Only the first block body is asked about, which is the method f in every row. Without
        // this check a body the engine refuses would run in the walker both times and the
        // comparison would pass without testing compiled code.
        EXPECT_TRUE(engine::block_compiles(*bodies.front())) << c.source;
        Outcome walker = run(c.source, false);
        Outcome compiled = run(c.source, true);
        // Both paths are held against the fixed text and not only against each other, so a mistake
        // that they share is noticed too.
        EXPECT_EQ(compiled.result, c.result) << c.source;
        EXPECT_EQ(walker.result, c.result) << c.source << " (walker)";
        // The table holds no expected output, so the walker's output serves as the reference.
        EXPECT_EQ(compiled.output, walker.output) << c.source;
    }
}

// The first definition of a program written as `define x->f(...) => ...` or `define f(...) => ...`.
ast::MethodDef const* first_method(ast::Program const& program)
{
    // The pointer belongs to the program, as in method_bodies, but bodies of one expression are
    // found here as well. Null means that the program defines no method.
    for (auto const& statement : program) {
        if (auto const* define = statement.unwrapped().get_if<ast::Define>())
            return define->method.get();
    }
    return nullptr;
}

// Each program's first definition has a body of one expression, which compiles; the answer is
// fixed, and the tree walker gives the same answer and output.
constexpr Case expression_cases[] = {
    { "define f(a, b) => #a * 10 + #b; f(3, 4)", "34" },
    { "define f(a, b) => (#a > #b ? 'more' | 'less'); f(1, 2) + f(2, 1)", "lessmore" },
    { "define f(a, b) => #a / #b; f(1, 0)", "error: operator `/` cannot divide by zero at 1:22 [21, 22)" },
    { "define t => type { data w = 2 }; define t->f(x) => self->w * #x + (self->w - 'q'); t->f(3)",
        "error: operator `-` requires numbers at 1:76 [75, 76)" },
    { "define t => type { data w = 2 }; define u => type { parent t; data h = 5 }; define t->f(x) => self->w * #x; "
      "define u->f(x) => ..f(#x + 1) - self->h; local(o = u, s = 0); loop(3) => { #s += #o->f(loop_count) }; #s",
        "3" },
    { "define t => type { data w = 2 }; define u => type { parent t }; define u->g() => inherited->w + 1; u->g", "3" },
    { "define t => type { }; define u => type { parent t }; define u->g(x) => 1 + ..missing(#x); u->g(1)",
        "error: no inherited overload of `missing` accepts supplied arguments at 1:78 [77, 84)" },
    { "define t => type { }; define u => type { parent t }; define t->g(v) => #v; define u->g(v) => ..g(#v / 0); u->g(4)",
        "error: operator `/` cannot divide by zero at 1:101 [100, 101)" },
    { "define f(a, b) => { 'block' }; f(1, 2)", "block" },
};

TEST(Engine, ExpressionBodiesAnswerAsTheWalker)
{
    // The row with the inherited call, traced: in round n, ..f(#x + 1) gives 2 * (n + 1) and
    // self->h takes away 5. The rounds give -1, 1 and 3, and their sum is 3. The last row has a
    // block for a body, so method_body_compiles must accept that form too.
    for (auto const& c : expression_cases) {
        auto program = lower_program_cached(c.source);
        ASSERT_FALSE(program.is_error()) << c.source;
        ast::MethodDef const* method = first_method(*program.value());
        ASSERT_NE(method, nullptr) << c.source;
        // Asks about the first method only. A second one in the same program, such as u->f, is
        // checked through the answer it gives.
        EXPECT_TRUE(engine::method_body_compiles(*method)) << c.source;
        Outcome walker = run(c.source, false);
        Outcome compiled = run(c.source, true);
        EXPECT_EQ(compiled.result, c.result) << c.source;
        EXPECT_EQ(walker.result, c.result) << c.source << " (walker)";
        EXPECT_EQ(compiled.output, walker.output) << c.source;
    }
}

// A body the code would only hand to the walker whole is left to it.
TEST(Engine, ExpressionBodiesOfOneWalkerStepAreLeftToTheWalker)
{
    auto program = lower_program_cached("define f(x) => 'a' + g(-k = #x); define g(-k) => #k; f(1)");
    ASSERT_FALSE(program.is_error());
    ast::MethodDef const* method = first_method(*program.value());
    ASSERT_NE(method, nullptr);
    // The keyword call is left to the walker, but the addition around it is work for the engine,
    // so compiling this body is worthwhile.
    EXPECT_TRUE(engine::method_body_compiles(*method));
    auto whole = lower_program_cached("define f(x) => g(-k = #x); define g(-k) => #k; f(1)");
    ASSERT_FALSE(whole.is_error());
    ASSERT_NE(first_method(*whole.value()), nullptr);
    // Here the keyword call is the entire body, so compiled code would consist of one step into
    // the walker.
    EXPECT_FALSE(engine::method_body_compiles(*first_method(*whole.value())));
    // Being refused must not change the answer: with fast paths on, the call still returns 1.
    EXPECT_EQ(run("define f(x) => g(-k = #x); define g(-k) => #k; f(1)", true).result, "1");
}

TEST(Engine, BodiesResumedByStatementAreLeftToTheWalker)
{
    auto program = lower_program_cached("define f() => { yield 1; yield 2 }; define g() => { return 1 }; f()");
    ASSERT_FALSE(program.is_error());
    auto bodies = method_bodies(*program.value());
    // Both entries are indexed below, so the count has to be right before going on.
    ASSERT_EQ(bodies.size(), 2u);
    // A body with yield is continued later from the statement where it stopped, which the walker
    // does. The refusal is made for each body separately, so g in the same program still compiles.
    EXPECT_FALSE(engine::block_compiles(*bodies[0]));
    EXPECT_TRUE(engine::block_compiles(*bodies[1]));
    // There is no fixed text here; the run with fast paths on only has to match the walker over
    // two calls.
    EXPECT_EQ(run("define f() => { yield 1; yield 2 }; f() + f()", true).result,
        run("define f() => { yield 1; yield 2 }; f() + f()", false).result);
}

// The code is made once and shared: a second state running the same lowered tree finds it.
TEST(Engine, CodeIsSharedBetweenStates)
{
    // A recursive body calls itself many times within one run, and the value for 15 is 610. The
    // second parameter plays no part in the result.
    std::string_view source = "define f(n, m) => { if (#n < 2) { return #n }; return f(#n - 1, 0) + f(#n - 2, 0) }; f(15, 0)";
    EXPECT_EQ(run(source, true).result, "610");
    // Another run means another Runtime, so whatever it shares with the first can only come from
    // outside the Runtime.
    EXPECT_EQ(run(source, true).result, "610");
    auto program = lower_program_cached(source);
    ASSERT_FALSE(program.is_error());
    // The same source text gives back the cached tree that the runs used, so their compiled code
    // must be found on its body. The field is atomic because several threads may run one tree.
    EXPECT_NE(method_bodies(*program.value()).front()->compiled.load(), nullptr);
}

// States on several threads run one cached tree: the first run of each body compiles it while
// the others may be running it too; every state gets the same answers.
TEST(Engine, ThreadsShareTheCompiledCode)
{
    // The value can be worked out by hand. g(12, b) adds up 233 end calls, of which 144 end at 1
    // and add that 1, so it gives 144 + 233 * b. Over b from 1 to 20 that is 2880 + 233 * 210 =
    // 51810.
    std::string_view source = "define g(a, b) => { if (#a < 2) { return #a + #b }; return g(#a - 1, #b) + g(#a - 2, #b) }; "
                              "local(s = 0); loop(20) => { #s = #s + g(12, loop_count) }; #s";
    // The reference comes from the walker, so it does not depend on the compiled code that is
    // being tested.
    std::string expected = run(source, false).result;
    EXPECT_EQ(expected, "51810");
    // Sized before the first thread starts and not resized afterwards, so each thread can write
    // its own element without a lock.
    std::vector<std::string> answers(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = run(source, true).result; });
    // All threads must have finished before the answers are read.
    for (auto& thread : threads)
        thread.join();
    for (auto const& answer : answers)
        EXPECT_EQ(answer, expected);
}

}

// Variable and parameter names are folded once per syntax node, never per call: a program
// that calls N times folds as many names for N = 20 as for N = 2000, in both paths.
TEST(Engine, VariableNamesAreFoldedOncePerNode)
{
    // One way of using a name per row. The program text is put together from definitions and a
    // loop around call, and expected gives the final value of #t for a number of calls.
    struct FoldCase {
        std::string_view what;
        std::string_view definitions;
        std::string_view call;  // run N times; adds to #t
        // A plain function pointer, so the lambdas in the table must not capture anything.
        std::string_view (*expected)(int calls);
    };
    // Static so that the lambdas in the table can use it without a capture, which keeps them
    // convertible to function pointers.
    static auto const number = [](int calls, int each) {
        // Holds the digits that the returned view points to. The next call on the same thread
        // overwrites them, so a result has to be used before number is called again.
        static thread_local std::string text;
        text = std::to_string(calls * each);
        return std::string_view(text);
    };
    // The second argument of number is what one call adds to #t: 1 + 2 = 3, then 1 + 4 = 5 with
    // the default, 2 + 4 = 6, 3 + 1 = 4 on the member, and 1 added twice in the last row. Twenty
    // calls of the first row therefore end at 60. Names are written in differing case on purpose,
    // so that matching them needs folding.
    FoldCase const cases[] = {
        { "a global call of mixed-case parameters", "define f(Aa, bB) => { return #AA + #Bb }",
            "#t += f(1, 2)", [](int c) { return number(c, 3); } },
        { "a call through the general binding", "define f(Aa, bB = 4) => { return #aa + #BB }",
            "#t += f(1)", [](int c) { return number(c, 5); } },
        { "a keyword argument", "define f(-Aa, bB = 4) => { return #aa + #bb }",
            "#t += f(-aa = 2)", [](int c) { return number(c, 6); } },
        { "a member method on self", "define C => type { data n = 3; public g(X) => { return self->n + #X } }",
            "#t += #c->g(1)", [](int c) { return number(c, 4); } },
        { "outer variables read and written from a loop body", "",
            "loop(2) => { #T = #t + #One }", [](int c) { return number(c, 2); } },
    };
    for (auto const& c : cases) {
        for (bool fast : { true, false }) {
            // Runs the program with the given number of calls and returns how many names were
            // folded meanwhile. Only the number in the source text changes between runs, so the
            // syntax nodes are the same in kind and count.
            auto folds = [&](int calls) {
                Runtime rt;
                rt.fast_paths = fast;
                std::string source = std::string(c.definitions) + "\nlocal(t = 0, one = 1, c = C); loop("
                    + std::to_string(calls) + ") => { " + std::string(c.call) + " }\n#t";
                // The program text always creates a C, so rows that do not define the type get an
                // empty one in front.
                if (c.definitions.empty() || c.definitions.find("type") == std::string_view::npos)
                    source = "define C => type { }\n" + source;
                // Taken as a difference because the counter keeps running from earlier work. It is
                // read right around the evaluation, so building the Runtime and the text is not
                // counted.
                uint64_t before = names::variable_fold_count();
                auto result = rt.eval_source(source);
                uint64_t after = names::variable_fold_count();
                // Reports the failure without leaving the lambda, so the value is read only after
                // a second check.
                EXPECT_FALSE(result.is_error()) << c.what << ": " << (result.is_error() ? result.error().text() : "");
                if (!result.is_error()) {
                    // A correct value shows that the loop really made all its calls; a loop that
                    // ended early would also keep the count low.
                    EXPECT_EQ(render(result.value()), c.expected(calls)) << c.what;
                }
                return after - before;
            };
            // Names folded once per process (a literal held in a static) fold on the first run.
            folds(1);
            // Folding a name on each call would give the run of 2000 far more foldings than the
            // run of 20, so equal counts mean the work is tied to the nodes.
            EXPECT_EQ(folds(20), folds(2000)) << c.what << (fast ? "" : " (walker)");
        }
    }
}

}
