/*
 * Feeds short script programs to the interpreter with its fast paths off and on and checks that
 * both modes agree, down to error positions and written output. Cases run through a helper that
 * builds a new interpreter state each time, so what one program defines does not reach the next;
 * tables of fixed answers catch a result that is wrong in both modes. Other tests call the integer
 * and truth evaluators directly, where an empty optional means that the evaluator declined and
 * leaves the expression to the general path. Further tests look at capture counts, deep recursion
 * and remembered type lookups.
 */
#include "ast.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/names.h"
#include "runtime/variables/slot_lowering.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

namespace tanvo {

namespace {

// What one run leaves behind, held by value so that it outlives the interpreter state that
// produced it. The comparing helpers look at `result`, and at `output` where two runs are set
// against each other. `captures` stays out of those comparisons because the two modes may differ
// there: the capture test below expects none with the fast paths on and more than none with them
// off.
struct Outcome {
    // Either the rendered value or `error: ` followed by the error text, which carries the
    // position as line and column. Values are compared in this rendered form, so a case in which
    // the kind matters has the script ask for it: `#a->get('1' + 2)->type` gives the text `null`,
    // while an unset variable on its own renders as empty text.
    std::string result;
    // What the program wrote while it ran, kept apart from its value. A fast path that evaluates a
    // `stdout` call twice, or skips it, shows here even when the final value is right.
    std::string output;
    size_t captures = 0;
};

// Evaluates one program from start to end in a state of its own and turns whatever happens into
// text. A script error is an ordinary outcome here and not a test failure, which lets the tables
// list failing programs beside working ones and compare their messages in the same way.
Outcome run(std::string_view source, bool fast)
{
    // The state is local to the call because many cases redefine built-in behaviour, such as
    // `integer->'+'` or `queue->get`. With a shared state such a definition would still be in
    // force for the cases after it, and the general and the fast run of one case would no longer
    // start from the same point.
    Runtime rt;
    // The switch has to be set before the source is evaluated, since the whole program, its
    // definitions and method calls included, must run in a single mode for the comparison to mean
    // anything.
    rt.fast_paths = fast;
    auto result = rt.eval_source(source);
    Outcome outcome;
    // The error test comes first because the result holds either an error or a value, and only the
    // one that is there may be released. The prefix keeps a failure apart from a value with the
    // same words, and the position inside the text makes a fast path that reports the right error
    // at the wrong operator fail its case.
    outcome.result = result.is_error() ? "error: " + result.release_error().text() : render(result.release_value());
    outcome.output = rt.out.buffer;
    // The counter holds the number that the next capture will get and starts at 1, so the
    // subtraction gives how many numbers were handed out: a run without captures leaves it at 1
    // and yields 0, as the capture test expects.
    outcome.captures = rt.next_capture_number - 1;  // made, whether or not still held
    return outcome;
}

// Every case gives the same value, error (with its position) and output with the fast paths
// off and on.
void expect_same_both_ways(std::span<std::string_view const> cases)
{
    // Each program is evaluated twice from its text, so a table entry must be complete in itself:
    // it declares its own variables and methods and cannot lean on an entry above it. A mismatch
    // does not end the loop, and one test run therefore reports every case that differs.
    for (auto source : cases) {
        // The general path is the reference. Nothing here checks that its answer is right, only
        // that the fast one equals it, which is why cases with a known result are repeated in the
        // tables of fixed answers.
        Outcome general = run(source, false);
        Outcome fast = run(source, true);
        // The source is streamed into the message because the rows have no names or numbers; the
        // program text is what leads from a failure back to its row.
        EXPECT_EQ(fast.result, general.result) << source;
        // Checked apart from the value, as a program can reach the right value after writing the
        // wrong text, for instance when a statement runs on the fast path, declines late and is
        // then run again by the general one.
        EXPECT_EQ(fast.output, general.output) << source;
    }
}

// A case whose answer is fixed, so that a fault both paths share shows too.
struct KnownAnswer {
    // A view into a string literal, which lives as long as the program does, so the tables can be
    // `constexpr` and the helper can take them as a span without copying.
    std::string_view source;
    // The exact rendered text, with the prefix and position for an error. Columns count from 1: in
    // `7 / 0` the operator is the third character, so the entry ends in `at 1:3`. Changing the
    // spacing or a name inside a failing program moves the column, and the expected text has to
    // move with it.
    std::string_view result;
};

// Every case gives its fixed answer with the fast paths off and on.
void expect_known_both_ways(std::span<KnownAnswer const> cases)
{
    // Only the value or error is checked against the table. A case whose written output matters
    // belongs in a table compared both ways, since this helper drops `output`.
    for (auto const& c : cases) {
        // Both modes are held to the same text, one after the other, and the suffix in the message
        // says which one missed it. If both lines fail, the fault lies in shared code or in the
        // expected text and not in a fast path.
        for (bool fast : { false, true })
            EXPECT_EQ(run(c.source, fast).result, c.result) << c.source << (fast ? " (fast)" : " (general)");
    }
}

// The broad table of programs on which a fast path could give a different answer: numbers at the
// edge of a width, kinds it must leave alone, methods the script redefines, and control flow that
// leaves a block early. An entry needs no expected value. To cover a new fast path, add programs
// that it answers, programs that it must decline, and programs in which the reason to decline
// appears only after it has already run once.
TEST(FastPaths, AnswerWhatTheGeneralPathAnswers)
{
    // Adjacent string literals without a comma between them join into one program, which is how
    // the long entries are split over lines; a comma forgotten between two entries would merge
    // them silently in the same way. At the widths: 9223372036854775807 is the largest 64-bit
    // integer, so `#x + 1` there must move to 128 bits and give 9223372036854775808, while
    // 170141183460469231731687303715884105727 is the largest 128-bit one, so adding 1 has to leave
    // that width as well and give a number ending in 728.
    constexpr std::string_view cases[] = {
        // Integers at the 128-bit limits and past them.
        "170141183460469231731687303715884105727 + 1",
        "-170141183460469231731687303715884105727 - 2",
        "local(x = 170141183460469231731687303715884105727); #x * 2",
        "local(x = -170141183460469231731687303715884105727 - 1); #x / -1",
        "local(x = -170141183460469231731687303715884105727 - 1); #x % -1",
        "local(x = -170141183460469231731687303715884105727 - 1); -#x",
        "local(b = 340282366920938463463374607431768211456); #b - 340282366920938463463374607431768211455",
        "local(x = 170141183460469231731687303715884105727); #x += 1; #x",
        "local(x = 9); #x *= #x; #x -= 1; #x %= 7; #x",
        // Division, remainder and their errors.
        "-7 / 2",
        "-7 % 2",
        "7 / -2",
        "7 / 0",
        "local(z = 0); 7 % #z",
        "local(x = 7); #x /= 0",
        "local(x = 7); #x /= 2; #x",
        "(1 + 2) * 3 - 4 / 2",
        // Kinds the integer evaluators leave alone.
        "local(x = '5'); #x < 10",
        "local(x = '5'); #x + 1",
        "local(d = 2.5); #d * 2",
        "local(d = 2.5); #d += 1; #d",
        "5 == 5.0",
        "5 === 5",
        "5 !== 6",
        "local(s = 'ab'); #s += 'c'; #s",
        "#nothing + 1",
        "loop_count + 1",
        "define loop_count() => { 40 }; loop_count + 2",
        // Operator methods of the script come before every fast path.
        "define integer->'+'(o) => 'mine'; 1 + 2",
        "define integer->'<'(o) => false; if(1 < 2) => { 'y' } else { 'n' }",
        "define integer->'+'(o) => 40; local(x = 1); #x += 1; #x",
        "define integer->'*'(o) => 3; loop(2) => { 2 * loop_count }",
        // Truth of every kind in a branch condition.
        "local(v); if(#v) => { 't' } else { 'f' }",
        "local(v = null); if(#v) => { 't' } else { 'f' }",
        "local(v = true); if(#v) => { 't' } else { 'f' }",
        "local(v = false); if(!#v) => { 't' } else { 'f' }",
        "local(v = 0); if(not #v) => { 't' } else { 'f' }",
        "local(v = 0); if(NOT #v) => { 't' } else { 'f' }",
        "local(v = 340282366920938463463374607431768211456); if(#v) => { 't' } else { 'f' }",
        "local(v = 0.0); if(#v) => { 't' } else { 'f' }",
        "local(v = decimal('nan')); if(#v) => { 't' } else { 'f' }",
        "local(v = ''); if(#v) => { 't' } else { 'f' }",
        "local(v = 'a'); if(#v) => { 't' } else { 'f' }",
        "local(v = array()); if(#v) => { 't' } else { 'f' }",
        "local(v = map('a' = 1)); if(#v) => { 't' } else { 'f' }",
        "local(v = 3); if(#v > 5) => { 'a' } else(#v >= 3) => { 'b' } else { 'c' }",
        "if(1 / 0 > 0) => { 'a' }",
        // Loops with locals, signals and errors.
        "loop(3) => { 'a' }",
        "loop(0) => { 'a' }",
        "loop(3) => { null }",
        "loop(-from=5, -to=1, -by=-2) => { loop_count }",
        "loop(-by=0) => { 1 }",
        "loop(3) => { local(v = #1); #v * 2 }",
        "loop(2) => { loop(3) => { loop_count } }",
        "loop(5) => { if(loop_count == 3) => { loop_abort }; loop_count }",
        "loop(5) => { if(loop_count % 2 == 0) => { loop_continue }; loop_count }",
        "define g() => { loop(5) => { if(loop_count == 3) => { return loop_count * 10 } }; 'no' }; g()",
        "loop(3) => { 1 / (loop_count - 2) }",
        "local(t = 0); loop(4) => { #t += loop_count }; #t",
        "local(i = 0); while(#i < 5) => { #i += 1; #i }",
        "local(i = 0); while({ #i < 3 }) => { #i += 1; loop_count }",
        "while({ false }) => { 'x' }",
        "while({ true }, -limit=3) => { 'x' }",
        "while({ true }, -max=-5) => { 'x' }",
        "while({ #1 < 3 }) => { #1 }",
        "local(i = 0); while(#i < 3) => { #i += 1; local(k = #i); #k }",
        "local(i = 0); while(#i < 9) => { #i += 1; #i == 4 ? loop_abort; #i }",
        "define h() => { local(i = 0); while(#i < 9) => { #i += 1; #i == 2 ? return 'r' } }; h()",
        "loop(2) => { current_capture->type }",
        // Direct invocation of blocks.
        "define f() => { givenblock->invoke(3) }; f() => { #1 * 2 }",
        "define f() => { given_block->run(4) }; f() => { #1 + 1 }",
        "define f() => { givenblock->invoke(3) }; f()",
        "givenblock->invoke(1)",
        "#c = { #1 }; #c->invoke(return 5)",
        "#c = { #1 + #2 }; #c->invoke(1, 2)",
        "#c = { return #1 * 3 }; #c->run(4); 'after'",
        "#c = { #1 }; #c->invoke(-x = 1)",
        "#c = { 1 / #1 }; #c->invoke(0)",
        "local(c = 5); #c->invoke(1)",
        "#c = { #1 }; local(n = 2); #c->run(#n * 3)",
        // Integers at the 64-bit limits, where the arithmetic changes width.
        "local(x = 9223372036854775807); #x + 1",
        "local(x = -9223372036854775807 - 1); #x - 1",
        "local(x = -9223372036854775807 - 1); #x / -1",
        "local(x = -9223372036854775807 - 1); #x % -1",
        "local(x = 4294967296); #x * #x * #x",
        "local(x = -9223372036854775807 - 1, t = 0); #t += #x / -1; #t *= #t; #t",
        "local(t = -7); #t %= -2; #t",
        // Top-level variables whose numbers do not fit the frame: names the frame gained in
        // another order, by computation, in no iteration, or spelled in capitals.
        "local(k = 'p'); local(#k); #p = 5; local(q = 2); #q += #p; #q",
        "if(true) => { #a = 1 }; local(b = 2); #b += #a; #b",
        "loop(0) => { #u = 1 }; local(v = 2); #v += 1; #v + #u",
        "loop(0) => { #u = 1 }; local(v = 2, w = 3); #v += 10; #v * 100 + #w",
        "local(Total = 1); loop(3) => { #TOTAL += loop_count }; #total",
        "local(s = 0); loop(3) => { #r = loop_count; loop(2) => { #s += #r * loop_count } }; #s",
        "local(i = 0); while(#i < 3) => { #j = #i; #i += 1 }; #i + #j",
        "var(tv = 1); loop(3) => { $tv += loop_count }; $tv",
        "local(t = 5); loop(2) => { #t /= (loop_count - 1) }; #t",
        // Reads inside a method's frame: spelled otherwise than stored, set in a branch, named
        // by computation, or at a slot that holds another name.
        "define f(n) => { #n < 2 ? return #n; return f(#n - 1) + f(#n - 2) }; f(12)",
        "define f(Abc) => { #abc * 2 + #ABC }; f(4)",
        "define f(n) => { #N + #n }; f(3)",
        "define f(n) => { if(#n > 1) => { #k = #n * 5 }; #k + #n }; f(2)",
        "define f(n) => { if(#n > 1) => { #k = #n * 5 }; #k }; f(1)",
        "define f(n) => { local(nm = 'x'); local(#nm); #x = #n + 1; #x * #n }; f(5)",
        "define f(a, b) => { #b - #a }; f(1, 10)",
        "define g(x) => { local(y = #x * 2); #y + #x }; g(3)",
        "define g(x) => { #missing + #x }; g(3)",
        // Definitions that appear after a fast path has run.
        "local(t = 0); loop(2) => { #t += loop_count }; define loop_count() => { 100 }; loop(2) => { #t += loop_count }; #t",
        "local(t = 0); loop(2) => { #t += 1 }; define integer->'+'(o) => 40; loop(2) => { #t += 1 }; #t",
        "loop(2) => { LOOP_COUNT }",
        "define integer->'==='(o) => 'mine'; 1 === 1",
        // Compound assignment whose right side is a call: the target is read before it runs.
        "local(q = queue(5, 7), t = 1); #t += #q->get; #t *= #q->get; #t -= #q->size; #t",
        // Compound assignment from a member answered where its receiver lies, and its declines.
        "local(q = queue(2, 'a'), t = 1); #t += #q->get; #t += #q->get; #t",
        "local(q = queue(), t = 1); #t += #q->get; #t",
        "local(q = queue(0), t = 7); #t /= #q->get",
        "local(q = queue(170141183460469231731687303715884105727), t = 1); #t += #q->get; #t",
        "local(q = queue(2.5), t = 1); #t *= #q->get; #t",
        "local(k = stack(1, 2), t = 0); #t += #k->get; #t -= #k->size; #t",
        "local(a = array(4, 5), t = 10); #t -= #a->size; #t *= #a->first; #t",
        "local(q = queue('b'), s = 'a'); #s += #q->get; #s",
        "local(t = 5); #t += #t->size; #t",
        "define queue->get() => 40; local(q = queue(1), t = 1); #t += #q->get; #t + #q->size",
        "define integer->'+'(o) => 40; local(q = queue(3), t = 1); #t += #q->get; #t + #q->size",
        "local(q = queue(1, 2), t = 0); #t += #q->get; define queue->get() => 100; #t += #q->get; #t + #q->size",
        "local(q = queue(1, 2, 3), t = 0); loop(2) => { #t += #q->get }; while(#q->size > 0) => { #t += #q->get }; #t",
        "local(m = map('k' = 4), s = 1); #s += #m->find('k'); #s += #m->size; #s",
        "var(g = 1); define bump() => { $g = 100; 5 }; $g += bump(); $g",
        "define zero() => { 0 }; local(t = 7); #t /= zero(); #t",
        "define zero() => { 0 }; local(t = 7); #t %= zero()",
        "define big() => { 170141183460469231731687303715884105727 }; local(t = 1); #t += big(); #t",
        "define two() => { 2 }; local(d = 2.5, s = 'a'); #d *= two(); #s += two(); #d + #s",
        "define two() => { 2 }; define integer->'+'(o) => 40; local(x = 1); #x += two(); #x",
        "define two() => { 2 }; local(Total = 1); loop(2) => { #TOTAL += two() }; #total",
        "define two() => { 2 }; local(t = 9); #t %= two(); #t /= two(); #t",
        // An error global's name takes the store as the current error's, never in place.
        "local(error_code = 5); #error_code += 1; #error_code + '/' + error_code",
        "define one() => { 1 }; local(errorCode = 5); #ERRORCODE += one(); #errorcode + '/' + error_code",
        // Insertion arguments read where they lie.
        "local(a = array, v = 3); #a->insert(#v); #a->insert('x'); #a->insert(#missing); #a->insert(#1); #a",
        "local(s = '', v = 'ab'); #s->append(#v); #s->append(2); #s->append(#s); #s->append($none); #s",
        "var(g = 'q'); local(a = array); #a->insert($g); #a->insert(#g); #a",
        // Script methods of one argument, through the call site's resolved method.
        "define fib(n) => { if(#n < 2) => { return #n }; return fib(#n - 1) + fib(#n - 2) }; fib(12)",
        "define f(x) => { #x + 1 }; local(s = 0); loop(3) => { #s += f(loop_count) }; #s",
        "define f(x) => { 'a' }; local(r = ''); loop(3) => { #r += f(0); define f(y) => { 'b' } }; #r",
        "define f(x) => { 'one' }; define g() => { define f(x) => { 'two' }; 1 }; f(g()) + f(1)",
        "define f(n::integer) => { #n * 2 }; f(3)",
        "define f(n::integer) => { #n * 2 }; f('x')",
        "define f(x)::string => { #x }; f(1)",
        "define f(x) => { return #x }; define g() => { f(return 3); return 4 }; g()",
        "define f(x) => { #x / 0 }; f(1)",
        "define f(x) => { #x }; f(1 / 0)",
        "define f(x) => { #x }; f(-x = 5)",
        "define f(x) => { #x->type }; f(array(1, 2))",
        "define Twice(n) => { #n * 2 }; twice(2) + TWICE(3)",
        "define f(x) => { #x }; define f(x, y) => { #y }; f(1) + f(1, 2)",
        "define f(x) => { #x * 10 }; loop(2) => { f(loop_count) }",
        // Names inside nested blocks carry the numbers of the method's frame, while a block
        // with a frame of its own holds names of its own.
        "define f(n) => { if(true) => { local(n = 5); return #n }; 0 }; f(1)",
        "define f(n) => { { #n = #n + 1 }; #n }; f(1)",
        "define f(n) => { if(#n) => { { local(n = 7) }; return #n } }; f(1)",
        "local(t = 0); loop(3) => { { #t += loop_count } }; #t",
        // Returns of every shape, and a one-statement body whose value a discarded statement drops.
        "define f(x) => { return }; f(1)",
        "define f(x) => { if(#x) => { return }; 'n' }; f(true)",
        "define f(x) => { return #nope }; f(1)",
        "var(g = 3); define f(x) => { return $g + #x }; f(1)",
        "define f(x) => { return #x / 0 }; f(1)",
        "define f(x) => { return return #x }; f(4)",
        "define g(x) => { #x++ }; local(a = array); #a->insert(g(1)); #a->size",
        "define f(x) => { if(#x > 1) => { return f(#x - 1) * #x }; return 1 }; f(25)",
        // A definition replaced in the method table while it runs, by a comment or by another
        // definition of its name.
        "define f(n) => { 'f(n)'->doc_comment = 'doc ' + #n; if(#n > 0) => { return f(#n - 1) + #n }; return 0 }; "
        "local(r = f(3)); 'f(n)'->doc_comment + ' ' + #r",
        "define f(n) => { define f(n) => { 'new' + #n }; #n }; local(a = f(1)); #a + ' ' + f(2)",
        "define f(n) => { if(#n > 0) => { define f(n) => { 'replaced' }; return f(#n - 1) + ' ' + #n }; 'base' }; f(2)",
        // Frames of one parameter taken back for calls of other methods, other parameter names,
        // bodies that add locals, captures that keep the frame past its call, and values that
        // must not linger in a reused frame.
        "define mk(n) => { return { #n * 10 } }; local(c = mk(3)); local(d = mk(4)); #c->invoke + #d->invoke",
        "define mk(n) => { local(k = #n + 1); return { #k + #n } }; local(c = mk(3)); mk(9); #c->invoke",
        "define f(n) => { local_defined('n') + ' ' + local_defined('m') }; define g(m) => { f(#m) + ' ' + local_defined('n') }; g(1)",
        "define f(n) => { var_defined('n') + ' ' + local_defined('k') }; define g(k) => { f(#k) }; g(1) + ' ' + g(2)",
        "define a(x) => { if(#x > 0) => { return b(#x - 1) + #x }; return 0 }; define b(y) => { local(z = #y * 2); return a(#y) + #z }; a(6)",
        "define f(n) => { #n->size }; f(array(1, 2, 3)) + f(array(4))",
        "define f(n) => { #n->type }; define g(nn) => { #nn }; g(1) + f(array(1)) + g('x') + f(map)",
        "define f(n) => { #n / 0 }; define g(k) => { f(#k) }; g(1)",
        "define f(n) => { #m }; define g(m) => { f(#m) }; g(1) + f(2)",
        "define f(longer_parameter_name) => { #longer_parameter_name + 1 }; define g(q) => { f(#q) * 2 }; g(1) + g(f(3))",
        // Operators between the values of calls.
        "define f(x) => { #x }; f(7) / f(0)",
        "define f(x) => { #x }; f(7) % f(-2)",
        "define f(x) => { #x }; f(-7) / f(2)",
        "define f(x) => { #x }; f(9223372036854775807) * f(9223372036854775807)",
        "define f(x) => { #x }; f(170141183460469231731687303715884105727) + f(1)",
        "define f(x) => { #x }; define integer->'-'(o) => 'mine'; f(3) - f(1)",
        "define f(x) => { #x }; f(3) < f(4)",
        "define f(x) => { #x }; f('a') + f(1)",
        "define f(x) => { #x }; f(1) + f(2) * f(3) - f(4)",
        // Branch blocks with and without a frame of their own.
        "define f(x) => { if(#x) => { return #x + 1 } else { return -1 }; 9 }; f(1) + f(0)",
        "define f(x) => { if(#x > 0) => { #x * 2 } }; f(4)",
        "define f() => { if(true) => { local(y = 2) }; #y }; f()",
        "if(true) => { local(z = 3) }; #z",
        "define f(v) => { if(#v) => { return 1 / 0 } }; f(true)",
        "define f() => { if(true) => { local(c = { #1 + 1 }) }; #c->invoke(4) }; f()",
        // Loop statements prepared once: kinds, widths and definitions that change on the way.
        "local(t = 0); loop(3) => { #t += loop_count; loop_count == 2 ? #t = 'x' }; #t",
        "local(t = 9223372036854775800); loop(3) => { #t += 4 }; #t",
        "local(t = 170141183460469231731687303715884105720); loop(3) => { #t += 4 }; #t",
        "local(t = 0); loop(3) => { #t += 7 % (loop_count - 1) }; #t",
        "local(t = 0); loop(3) => { #t -= -loop_count * (#t + 1) }; #t",
        "local(m = -170141183460469231731687303715884105727 - 1, t = 0); loop(1) => { #t += -#m }; #t",
        "local(t = 0); loop(3) => { #t += #u; local(u = 5) }; #t",
        "local(t = 0); loop(3) => { #t += #u; #u = 5 }; #t",
        "local(t = 0); loop(3) => { #t += 1; #a = 1; #b = 2; #c = 3; #d = 4; #e = 5; #f = 6; #g = 7; #h = 8; #t += #h }; #t",
        "local(webrequest = 1); loop(2) => { #webrequest += 1 }; $web_request",
        "define d() => { define loop_count() => { 100 } }; local(t = 0); loop(3) => { #t += loop_count; d() }; #t",
        "define d() => { define integer->'+'(o) => 40 }; local(t = 0); loop(3) => { #t += 1; d() }; #t",
        "local(t = 0); loop(3) => { #t += #1 * 2 }; #t",
        "local(i = 0, t = 0); while(#i < 4) => { #i += 1; #t += #i * #i }; #t",
        "loop(3) => { loop(2) => { 'a' }; loop_count }",
        "define g() => { loop(5) => { loop_count == 2 ? return 7 } }; loop(2) => { g() + loop_count }",
        "loop(2) => { loop_count + 1 / (loop_count - 2) }; loop_count",
        // Loops of one string append.
        "local(s = ''); loop(5) => { #s += 'ab' }; #s",
        "local(s = ''); loop(3) => { #s->append('x') }; #s",
        "local(s = 'q'); local(r = loop(3) => { #s->append('x') }); #r + '/' + #s",
        "local(s = 'a'); loop(3) => { #s += #s }; #s",
        "local(s = 'a'); loop(3) => { #s += $s }; #s",
        "local(s = 'n'); loop(3) => { #s += 5 }; #s",
        "local(s = '', p = 'xy'); loop(2) => { #s += #p }; #s",
        "local(s = ''); loop(2) => { #s += #zz }; #s",
        "local(s = 1); loop(3) => { #s->append('x') }; #s",
        "local(s = 1); loop(3) => { #s += 'x' }; #s",
        "local(s = 'a'); loop(0) => { #s += 'b' }; #s",
        "local(s = 'a'); loop(3) => { #s += '' }; #s",
        "local(s = ''); loop(-from=3, -to=1, -by=-1) => { #s += 'z' }; #s",
        "local(s = ''); loop(2) => { #s->push('p') }; #s->insert('i'); #s",
        "local(s = ''); loop(2) => { #s->APPEND('u') }; #s",
        "define string->append(x) => { 'm' }; local(s = 'a'); loop(2) => { #s->append('b') }; #s",
        "define string->'+'(o) => 'p'; local(s = 'a'); loop(2) => { #s += 'b' }; #s",
        "var(g = ''); loop(3) => { $g += 'v' }; $g",
        "local(webrequest = ''); loop(2) => { #webrequest += 'w' }; $web_request",
        // Sizes of variables inside integer expressions.
        "local(s = 'héllo', t = 0); loop(3) => { #t += #s->size * loop_count }; #t",
        "local(a = array(1, 2, 3), i = 0); while(#i < #a->size) => { #i += 1 }; #i",
        "local(s = 'ab', t = 0); loop(3) => { #t += #s->SIZE; #s += 'c' }; #t",
        "local(m = map('a' = 1, 'b' = 2), t = 0); #t += #m->length * 10 + #m->count; #t",
        "local(o = 5, t = 0); #t += #o->size; #t",
        "local(q = queue(1, 2), t = 0); #t += #q->size; #t",
        "local(t = 0); #t += #nothing->size; #t",
        "define string->size() => 99; local(s = 'ab', t = 0); loop(2) => { #t += #s->size }; #t",
        "local(s = 'ab', t = 0); loop(2) => { #t += #s->size(1) }; #t",
        // Sizes of collection objects and names spelled in another case inside conditions.
        "local(q = queue(1, 2, 3), t = 0); while(#q->size > 0) => { #t = #t * 10 + #q->get }; #t",
        "local(s = set(1, 1, 2), t = 0); while(#s->count > #t) => { #t += 1 }; #t",
        "local(k = stack(4, 5)); if (#k->length == 2) { 'two' } else { 'other' }",
        "local(a = staticarray(3, 4, 5), l = list(1)); if (#a->size - #l->size == 2) { 'yes' }",
        "define queue->size() => 0; local(q = queue(1)); if (#q->size > 0) { 'some' } else { 'none' }",
        "define box => type { size() => 3 }; local(o = box); if (#o->size > 2) { 'big' } else { 'small' }",
        "local(count = 3); if (#COUNT < 5) { #Count } else { 0 }",
        "loop(3) => { if (LOOP_COUNT % 2 == 1) { stdout(Loop_Count) } }",
        // Conditions and operands at the edge of 64 bits, zero divisors and decimals.
        "local(n = 9223372036854775807); if (#n + 1 > #n) { 'wide' } else { 'narrow' }",
        "local(n = -9223372036854775807 - 1); if (-#n > 0) { 'positive' } else { 'negative' }",
        "local(n = 9223372036854775807); (#n * 2) / 2 == #n",
        "local(n = -9223372036854775807 - 1); #n / -1",
        "local(z = 0, n = 5); if (#n % #z == 0) { 'x' }",
        "local(z = 0, n = 5); #n / (#z * 3)",
        "local(n = 5, d = 2.5); if (#n + #d > 7) { 'decimal' } else { 'no' }",
        "local(n = 5, s = '2'); if (#n + #s > 6) { 'text' } else { 'no' }",
        "local(n = 4611686018427387904); #n * 2 - #n == #n",
        // Variables read from inside branch frames, empty or holding locals of their own.
        "local(t = 0, n = 3); loop(4) => { if (loop_count % 2 == 0) { #t += #n * loop_count } }; #t",
        "local(t = 0, n = 3); if (#n > 1) { local(m = #n * 2); #t += #m + #n; if (#t > #m) { #t -= #n } }; #t",
        "local(a = 1); if (#a) { if (#a == 1) { #a += 1; if (#a > 1) { #a *= 5 } } }; #a",
        "define f(x) => { local(y = #x); if (#y > 0) { #y += #x; if (#y > #x) { #y += #z } }; return #y }; f(4)",
        // Constructors that take their argument values as one list, spreads included.
        "set(:generate_series(1, 5), :generate_series(5, 1), :array('a', 'b', 'a'))",
        "array(:array(pair('limit', 1), pair('1st', 2)), :map('k' = 3), -n = 4)",
        "queue(1, :'ab', :bytes('C'), :null)->size",
        "set(:array(1, 1.0, '1', 2, 2, array(1), array(1)))->size",
        "local(a = array(1, 2)); local(b = list(:#a)); #b->insert(3); #a->size + #b->size",
        "stack(:generate_series(1, 3))->pop",
        "array(:5)",
        "set(1 / 0)",
        // Script methods of several unnamed arguments, and the calls that leave that path.
        "define f(n, k) => { if(#n < 2) => { return #n + #k }; return f(#n - 1, #k) + f(#n - 2, #k) }; f(12, 1)",
        "define f(a, b, c) => { #a + '-' + #b + '-' + #c }; f(1, 'x', 2.5) + f(3, 4, 5)",
        "define f(a::integer, b::string) => { #b + #a }; f(1, 'x')",
        "define f(a::integer, b::string) => { #b + #a }; f('x', 1)",
        "define f(a, b = 7) => { #a * #b }; f(2) + f(2, 3)",
        "define f(a, ...) => { #rest->size }; f(1, 2, 3)",
        "define f(a, -b = 1) => { #a + #b }; f(1, -b = 5) + f(1, 2)",
        "define f(a, b) => { #a + #b }; f(1, -b = 2)",
        "define f(a, b) => { #a + #b }; f(:array(1, 2))",
        "define f(a, b) => { 'two' }; define f(a, b, c) => { 'three' }; f(1, 2) + f(1, 2, 3)",
        "define f(a, b) => { 'old' }; local(r = ''); loop(3) => { #r += f(1, 2); define f(a, b) => { 'new' } }; #r",
        "define f(a, b) => { 'old' }; define g() => { define f(a, b) => { 'new' }; 1 }; f(g(), 2) + f(1, 2)",
        "define f(a, b) => { #a }; define g() => { f(1, return 3); return 4 }; g()",
        "define f(a, b) => { #a }; f(1, 1 / 0)",
        "define f(a, b) => { #a / #b }; f(1, 0)",
        "define f(a, b)::string => { #a + #b }; f(1, 2)",
        "define f(a, b) => { givenblock ? 'block' | 'none' }; f(1, 2)",
        "define f(a, b) => { stdout(#a); #b }; f(1, 2) + f(3, 4)",
        "define f(a, b) => { f(#a, #b) }; f(1, 2)",
        "define f(a, b) => { #a + #b }; define integer->'+'(o) => 'mine'; f(1, 2)",
        "define f(a, b) => { #a + #b }; f(1, 2, 3)",
        "define f(a, a) => { #a }; f(1, 2)",
        "define t => type { data public v = 1 }; define f(a, b) => { #a->v + #b }; f(t, 2)",
        // Private, protected and constrained data members, read, tested, written and listed.
        "define t => type { data private v = 1 }; define f(a, b) => { #a->v + #b }; f(t, 2)",
        "define t => type { data protected v = 1 }; local(o = t, r = 0); loop(3) => { #r += #o->v }; #r",
        "define t => type { data private v = 1, w = 2; public sum() => .v + .w }; local(o = t, r = 0); "
        "loop(3) => { #r += #o->sum }; #r",
        "define t => type { data private size = 1, count = 2 }; local(o = t); if (#o->count > 1) { #o->size }",
        "define t => type { data size = 5, private count = 2 }; local(o = t, r = 0); "
        "while(#r < #o->size) => { #r += 1 }; #r + #o->count",
        "define t => type { data private v = 1 }; local(o = t); #o->get('v')",
        "define t => type { data private v = 1 }; local(o = t); #o->containskey('v')",
        "define t => type { data private v = 1, w = 2 }; local(o = t); #o->keys + '|' + #o->values",
        "define t => type { data n::integer = 1 }; local(o = t); loop(3) => { #o->n += loop_count }; #o->n",
        "define t => type { data n::integer = 1 }; local(o = t); loop(3) => { #o->n = loop_count == 2 ? 'x' | 1 }",
        "define t => type { data n::integer = 1 }; local(o = t); #o->n('x')",
        "define a => type { data protected p = 3 }; define b => type { parent a; public get() => .p }; "
        "local(o = b, r = 0); loop(2) => { #r += #o->get }; #r",
        "define f(a::integer, b) => { #a + #b }; local(r = ''); loop(3) => { #r += f(loop_count == 2 ? 'x' | loop_count, 1) }; #r",
        "define f(a, b)::integer => { #a }; local(r = 0); loop(3) => { #r += f(loop_count == 3 ? 'x' | 1, 0) }; #r",
        "define f(a, b) => { #a + #b }; local(r = 0); loop(3) => { #r += f(1, 2); loop_count == 2 ? define f(a, b, c) => { 0 } }; #r",
        "define f(a, b) => { 'old' }; define g() => { define f(a, b) => { 'new' }; 1 }; loop(2) => { stdout(f(1, g())) }",
        // One operator whose left operand is no operator: short circuits, kinds, wrappers, errors.
        "define f(x) => { #x }; f(0) && f(1 / 0)",
        "define f(x) => { #x }; f(1) || f(1 / 0)",
        "define f(x) => { #x }; f('a') - f(1)",
        "define f(x) => { #x }; (f(2)) * (f(3))",
        "define f(x) => { #x }; ((f(2))) / f(0)",
        "define f(x) => { return #x }; f(2) + f(return 1)",
        "define f(x) => { #x }; define integer->'*'(o) => 'mine'; f(2) * 3",
        // A returned operator takes its position from its own wrapper, or from none.
        "define f(x) => { return #x / 0 }; f(1)",
        "define f(x) => { return (#x / 0) }; f(1)",
        "define f(x) => { return ((#x - 'a')) }; f(1)",
        "define f(x) => { return #x < 2 }; f(1) + ' ' + f(5)",
        "define f(x) => { if(#x) => { stdout('a'); return 1 }; 2 }; f(true) + f(false)",
        "define f(x) => { if(#x) => { return f(false) + 1 }; 2 }; f(true)",
        "array(:array(1), return 2)",
        "define array(a, -b) => { #a + #b }; array(1, :array(pair('b', 2)))",
        "define set(a, b) => { #a + #b }; set(:array(3, 4))",
        "array(define array(x) => { 'mine' }, 2)",
        "define t => type { asArray() => { stdout('a'); array(1, pair('k', 2)) } }; "
        "define p(v) => { stdout(#v); return #v }; set(p(0), :t, p(3), :t)",
        // Elements as conditions and as member results: positions up to 1 give the first item,
        // past the end nothing; arrays, the "array" objects that parameters hold, and what declines.
        "local(a = array(0, 'x', decimal('nan'), '', 5), r = ''); "
        "with i in array(-3, 0, 1, 2, 3, 4, 5, 6, 9223372036854775808) do { "
        "if (#a->get(#i)) { #r += 'T' } else { #r += 'F' }; if (not #a->AT(#i)) { #r += 'n' }; "
        "if (!!#a->get(#i - 1 + 1)) { #r += '!' }; #r += #a->get(#i) + ',' }; #r",
        "#a = array(0, 'x', decimal('nan'), '', 5); local(r = ''); "
        "with i in array(-3, 0, 1, 2, 3, 4, 5, 6) do { "
        "if (#a->get(#i)) { #r += 'T' } else { #r += 'F' }; if (not #a->at(#i)) { #r += 'n' }; "
        "#r += #a->get(#i) + ',' }; #r + #a->get(2.5) + #a->get('2') + #a->get(0 * 1)",
        "#a = array(0, 1); define array->get(i) => { 'mine' + #i }; if (#a->get(1)) { #a->get(2) + #a->at(2) }",
        "define f(a, i) => { if (#a->get(#i)) { return 'T' + #a->at(#i) }; 'F' + #a->get(#i)->type }; "
        "f(array(0, 7), 1) + f(array(0, 7), 2) + f(array(0, 7), -3) + f(array(0, 7), 3) + f(array, 1)",
        "local(a = array(1, 2), d = 1.5, t = '2'); "
        "if (#a->get(#d)) { 'one' + #a->get(#d) + #a->get(#d + #d) + #a->get(#t) + #a->get(#t + 0)->type }",
        "local(m = map(1 = 0, 2 = 'y'), s = 'ab', q = queue(0, 1)); "
        "(#m->get(1) ? 'm' | 'n') + (#m->get(2) ? 'm' | 'n') + (!#s->get(3) ? 's' | 't') + (#q->get(2) ? 'q' | 'r')",
        "local(a = array(0, 1)); if (#a->get(1 / 0)) { 'yes' } else { 'no' }",
        "local(a = array(0, 1)); if (not #a->get(#missing)) { 'yes' }",
        "local(a = array(0, 1)); #a->get(#missing)",
        "local(a = array(0, 1)); #a->at(7 % 0)",
        "local(a = array(0, 1)); if (#b->get(1)) { 'yes' }",
        "local(a = array(0, 1)); define array->get(i) => { 'mine' + #i }; if (#a->get(1)) { #a->get(2) }",
        "local(a = array(0, 1)); define array->at(i) => { '' }; (#a->at(2) ? 'y' | 'n') + #a->get(2)",
        "define array->get(i) => { 'mine' }; define f(a) => { if (not #a->get(1)) { 'no' } else { #a->get(1) } }; "
        "f(array(0))",
        "local(a = array(0, 1), r = ''); loop(3) => { if (#a->get(loop_count)) { #r += loop_count } else { #r += '-' }; "
        "if (loop_count == 2) { #a = array(1) } }; #r",
        "local(a = array(7, 8, 9), r = ''); loop(2) => { #r += #a->get(loop_count) }; define loop_count() => { 3 }; "
        "loop(2) => { #r += #a->get(loop_count) + #a->at(LOOP_COUNT) }; #r",
        "local(a = array(7)); #a->get(loop_count)",
        "local(a = array(array(), array(0), map, 'x')); (#a->get(1) ? 'y' | 'n') + (#a->get(2) ? 'y' | 'n') "
        "+ (#a->get(3) ? 'y' | 'n') + (#a->get(4) ? 'y' | 'n')",
        "local(n = 0, a = array(1, 0, 1)); while(#a->get(#n + 1)) => { #n += 2 }; #n",
        "local(a = array(1, 2)); $b = array(0); local(b = array(1)); (#b->get(1) ? 'l' | 'n') + ($b->get(1) ? 't' | 'n')",
        // A string literal joined to a plain operand, and the operands it leaves to the operator.
        "'k' + 5",
        "local(n = -9223372036854775807 - 1); 'k' + #n",
        "'k' + 170141183460469231731687303715884105727",
        "'k' + 2.5",
        "'k' + 'j'",
        "'k' + null",
        "local(a = array(1, 2)); 'k' + #a",
        "local(m = map('a' = 1)); 'k' + #m",
        "'k' + #nothing",
        "loop(2) => { stdout('k' + loop_count) }",
        "define loop_count() => 9; 'k' + loop_count",
        "define string->'+'(o) => 'mine'; 'k' + 1",
        "local(s = 'k'); loop(2) => { #s = #s + loop_count }; define string->'+'(o) => 'mine'; #s + 1",
        "'' + 12",
        "'k' + loop_count",
        "2.5 + 1",
        "'5' + 1",
        "1 + 'k'",
        "'a' + 'b' + loop_count + 'c'",
        "'k' + (1 / 0)",
        // pair(k, v) inserted into a map held in a variable, and the receivers and calls that
        // get the pair itself.
        "local(m = map); #m->insert(pair('a', 1)); #m->insert(pair('a', 2)); #m",
        "local(m = map); loop(3) => { #m->insert(pair('k' + loop_count, loop_count)) }; #m->find('k2') + #m->size",
        "local(a = array); #a->insert(pair('a', 1)); #a",
        "local(s = 'x'); #s->append(pair('a', 1)); #s",
        "local(m = map); #m->insert(pair(1 / 0, 2))",
        "local(m = map); #m->insert(pair('a', 1 / 0))",
        "local(m = map); #m->insert((pair('a', 1 / 0)))",
        "define pair(a, b) => { 'mine' }; local(m = map); #m->insert(pair('a', 1)); #m",
        "define map->insert(p) => { 'own' }; local(m = map); #m->insert(pair('a', 1))",
        "local(m = map); #m->insert(pair(-name = 'a', -value = 1)); #m",
        "local(m = map, k = 'key'); #m->insert(pair(#k, 1)); #k + #m->find('key')",
        "local(m = map); #m->insert(pair(1, 2)); #m->find('1')",
        "define f() => { local(m = map); #m->insert(pair(return 3, 1)); 4 }; f()",
        "local(m = map); local(r = loop(2) => { #m->insert(pair(loop_count, 0)) }); #r",
        "local(m = map); #m->insert(pair('a', 1, 2)); #m",
        "local(m = map); #m->insert(pair('b', define map->insert(p) => { 'late' })); #m",
        // Lookups by one key on a map in a variable.
        "local(m = map('a' = 1)); #m->find('zz')",
        "local(m = map('1' = 'one')); #m->find(1)",
        "local(m = map('a' = 1)); #m->find(1 / 0)",
        "define map->find(k) => { 'mine' }; local(m = map('a' = 1)); #m->find('a')",
        "local(m = map('a' = 1)); #m->find(define map->find(k) => { 'late' })",
        "local(a = array(1, 2)); #a->get(2)",
        "local(m = map('a' = 1)); #m->at('a') + #m->get('a')",
        "local(m = map('a' = 1)); #m->find(-k = 'a')",
        "local(m = map('a' = 1)); #m->find(return 1)",
        // Keys built by concatenation, looked up and inserted as text.
        "local(m = map('k1' = 1)); #m->find('k' + 2)->type",
        "define map->find(k) => { #k + '!' }; local(m = map); #m->find('k' + 1)",
        "local(a = array); #a->insert(pair('k' + 1, 2)); #a->get(1)->find('first')",
        "local(m = map); #m->insert(pair('k' + 170141183460469231731687303715884105727, 1)); #m->keys->first",
        "define f() => { local(m = map); #m->insert(pair('k' + 1, return 3)); 4 }; f()",
        "local(m = map, n = 'x'); #m->insert(pair('k' + #n, 1)); #m->find('k' + #n) + #m->size",
        "define pair(a, b) => { #a + '?' }; local(m = map); #m->insert(pair('k' + 1, 1)); #m->keys->first",
        "local(m = map('a' = 1)); #m->find('a', 'b')",
        "local(m = map('a' = 1)); #m->Find('a') + #m->'find'('a')",
        "local(m = map); loop(100) => { #m->insert(pair('k' + loop_count, loop_count)) }; local(t = 0); "
        "loop(100) => { #t += #m->find('k' + loop_count) }; #t",
    };
    // Many entries pin how often an operand is evaluated. With `queue(5, 7)` and `t = 1`, `#t +=
    // #q->get` takes 5 and gives 6, `#t *= #q->get` takes 7 and gives 42, and the size subtracted
    // last is 0, so the answer is 42. Because `get` removes the item it returns, a fast path that
    // ran it, declined and let the general path run it again would take 7 in the first step. A
    // decision to decline must therefore fall before such a call, or the value already taken must
    // be handed on.
    expect_same_both_ways(cases);
}

// The cases whose expected answers are fixed, so that a fault shared by both paths shows too.
TEST(FastPaths, KnownAnswers)
{
    // Division cuts towards zero and the remainder takes the sign of the left operand, hence -3
    // and -1 for -7 and 2. Redefinition counts from the next use: with `loop_count` redefined by
    // `d()` at the end of the first round, the sum is 1 + 100 + 100 = 201. A capture keeps the
    // frame it was made in: `mk(3)` stores k = 4 and n = 3, and after `mk(9)` the first capture
    // still gives 7, where a frame reused too early would give 10 + 9 = 19.
    constexpr KnownAnswer cases[] = {
        { "-7 / 2", "-3" },
        { "-7 % 2", "-1" },
        { "7 / 0", "error: operator `/` cannot divide by zero at 1:3" },
        { "170141183460469231731687303715884105727 + 1", "170141183460469231731687303715884105728" },
        { "local(x = 5); if(#x < 10) => { 'yes' }", "yes" },
        { "loop(-from=5, -to=1, -by=-2) => { loop_count }", "531" },
        { "loop(-by=0) => { 1 }", "error: loop -by cannot be zero at 1:1" },
        { "while({ true }, -limit=3) => { 'x' }", "xxx" },
        { "define queue->get() => 40; local(q = queue(1), t = 1); #t += #q->get; #t + #q->size", "42" },
        { "local(q = queue(3, 4), t = 1); #t += #q->get; #t *= #q->get; #t + #q->size", "16" },
        { "define f() => { givenblock->invoke(3) }; f() => { #1 * 2 }", "6" },
        { "#c = { #1 }; #c->invoke(return 5)", "error: return cannot be used as a method argument at 1:14" },
        { "define fib(n) => { if(#n < 2) => { return #n }; return fib(#n - 1) + fib(#n - 2) }; fib(15)", "610" },
        { "define mk(n) => { return { #n * 10 } }; local(c = mk(3)); local(d = mk(4)); #c->invoke + #d->invoke", "70" },
        { "define mk(n) => { local(k = #n + 1); return { #k + #n } }; local(c = mk(3)); mk(9); #c->invoke", "7" },
        { "define f(longer_parameter_name) => { #longer_parameter_name + 1 }; define g(q) => { f(#q) * 2 }; g(1) + g(f(3))",
            "14" },
        { "define f(n) => { #n->type }; define g(nn) => { #nn }; g(1) + f(array(1)) + g('x') + f(map)", "1arrayxmap" },
        { "define f(n) => { if(true) => { local(n = 5); return #n }; 0 }; f(1)", "5" },
        { "define f(x) => { if(#x > 1) => { return f(#x - 1) * #x }; return 1 }; f(25)", "15511210043330985984000000" },
        { "define f(x) => { return #x / 0 }; f(1)", "error: operator `/` cannot divide by zero at 1:28" },
        { "define f(n) => { 'f(n)'->doc_comment = 'doc ' + #n; if(#n > 0) => { return f(#n - 1) + #n }; return 0 }; "
          "local(r = f(3)); 'f(n)'->doc_comment + ' ' + #r",
            "doc 0 6" },
        { "define f(n) => { if(#n > 0) => { define f(n) => { 'replaced' }; return f(#n - 1) + ' ' + #n }; 'base' }; f(2)",
            "replaced 2" },
        { "define f(x) => { #x }; f(7) / f(0)", "error: operator `/` cannot divide by zero at 1:29" },
        { "define f(x) => { #x }; f(170141183460469231731687303715884105727) + f(1)",
            "170141183460469231731687303715884105728" },
        { "define f(x) => { #x }; define integer->'-'(o) => 'mine'; f(3) - f(1)", "mine" },
        { "define f(x) => { return #x }; define g() => { f(return 3); return 4 }; g()",
            "error: return cannot be used as a method argument at 1:47" },
        { "define f(x) => { 'a' }; local(r = ''); loop(3) => { #r += f(0); define f(x) => { 'b' } }; #r", "abb" },
        { "local(x = -9223372036854775807 - 1); #x / -1", "9223372036854775808" },
        { "local(x = 4294967296); #x * #x * #x", "79228162514264337593543950336" },
        { "local(t = -7); #t %= -2; #t", "-1" },
        { "local(k = 'p'); local(#k); #p = 5; local(q = 2); #q += #p; #q", "7" },
        { "loop(0) => { #u = 1 }; local(v = 2, w = 3); #v += 10; #v * 100 + #w", "1203" },
        { "local(Total = 1); loop(3) => { #TOTAL += loop_count }; #total", "7" },
        { "local(t = 0); loop(2) => { #t += loop_count }; define loop_count() => { 100 }; loop(2) => { #t += loop_count }; #t", "203" },
        { "local(t = 0); loop(2) => { #t += 1 }; define integer->'+'(o) => 40; loop(2) => { #t += 1 }; #t", "40" },
        { "local(t = 5); loop(2) => { #t /= (loop_count - 1) }; #t", "error: operator `/` cannot divide by zero at 1:31" },
        { "local(t = 0); loop(3) => { #t += 7 % (loop_count - 1) }; #t", "error: operator `%` cannot divide by zero at 1:36" },
        { "local(t = 9223372036854775800); loop(3) => { #t += 4 }; #t", "9223372036854775812" },
        { "local(t = 0); loop(3) => { #t += loop_count; loop_count == 2 ? #t = 'x' }; #t", "x3" },
        { "define d() => { define loop_count() => { 100 } }; local(t = 0); loop(3) => { #t += loop_count; d() }; #t", "201" },
        { "local(s = ''); loop(3) => { #s += 'ab' }; #s", "ababab" },
        { "local(s = 'a'); loop(3) => { #s += $s }; #s", "aaaaaaaa" },
        { "local(s = 'q'); local(r = loop(2) => { #s->append('x') }); #r + '/' + #s", "qxqxx/qxx" },
        { "set(:generate_series(1, 4), :generate_series(4, 1), :array('a', 'b', 'a'))->size", "6" },
        { "array(0, :array(pair('limit', 1), pair('1st', 2)), -n = 3)", "0, 1, first=1st, name=1st, second=2, value=2, 3" },
        { "local(a = array(1, 2)); local(b = array(:#a)); #b->insert(3); #a", "1, 2" },
        { "define array(a, -b) => { #a + #b }; array(1, :array(pair('b', 2)))", "3" },
        { "set(:5, :null)", "5" },
        { "define t => type { data private v = 1 }; local(o = t, r = 0); loop(2) => { #r += #o->v }; #r",
            "error: data `v` is private at 1:86" },
        { "define t => type { data private count = 2 }; local(o = t); if (#o->count > 1) { 'x' }",
            "error: data `count` is private at 1:68" },
        { "define t => type { data size = 5 }; local(o = t, r = 0); while(#r < #o->size) => { #r += 1 }; #r", "5" },
        { "define t => type { data n::integer = 1 }; local(o = t); loop(3) => { #o->n += loop_count }; #o->n", "7" },
        { "define t => type { data n::integer = 1 }; local(o = t); #o->n = 'x'",
            "error: data `n` must be integer at 1:57" },
        { "define t => type { data private v = 1, w = 2 }; local(o = t); #o->keys->join(',') + #o->containskey('w')",
            "wtrue" },
        { "define f(n, k) => { if(#n < 2) => { return #n + #k }; return f(#n - 1, #k) + f(#n - 2, #k) }; f(15, 0)", "610" },
        { "define f(a, b) => { 'old' }; local(r = ''); loop(3) => { #r += f(1, 2); define f(a, b) => { 'new' } }; #r",
            "oldnewnew" },
        { "define f(a, b) => { #a }; define g() => { f(1, return 3); return 4 }; g()",
            "error: return cannot be used as a method argument at 1:43" },
        { "define f(a::integer, b::string) => { #b + #a }; f(1, 'x')", "x1" },
        { "define f(a, b = 7) => { #a * #b }; f(2) + f(2, 3)", "20" },
        { "local(a = array(0, 'x')); (#a->get(-3) ? 'y' | 'n') + (#a->get(2) ? 'y' | 'n') + (#a->get(3) ? 'y' | 'n')",
            "nyn" },
        { "local(a = array(decimal('nan'))); if (#a->get(1)) { 'true' } else { 'false' }", "false" },
        { "local(a = array(1)); if (#a->get(1 / 0)) { 'yes' }", "error: operator `/` cannot divide by zero at 1:36" },
        { "local(a = array(1)); #a->get(2 % 0)", "error: operator `%` cannot divide by zero at 1:32" },
        { "local(a = array(10, 20, 30)); #a->get(1.5 + 1.5) + ',' + #a->get('1' + 2)->type", "30,null" },
        { "define f(a) => { if (#a->get(2)) { #a->get(2) } else { 'no' } }; f(array(1, 'x')) + f(array(1, 0))", "xno" },
    };
    // Positions in element lookups are cut and clamped in both modes: for `array(0, 'x')`,
    // position -3 gives the first item, 0, which is false; 2 gives 'x', which is true; 3 lies past
    // the end and is false, so the row reads `nyn`. The row ending in `30,null` shows the argument
    // evaluated before the lookup: 1.5 + 1.5 reaches item 3, while '1' + 2 joins to the text 12
    // and so points past the last of three items.
    expect_known_both_ways(cases);
}

// A body that declares nothing runs in the current scope where it stores only to names found
// there; a new name it assigns goes with its round, as the general path's iteration frame has it.
TEST(FastPaths, InlineLoopBindsInTheCurrentScope)
{
    // Both modes must bind names alike, although the fast one runs the body in the surrounding
    // scope and the general one gives each round a frame. What a script can see of that difference
    // is whether a name is still there after the loop.
    for (bool fast : { true, false }) {
        // `#w` is not known before the loop, so each round creates it and loses it again, and the
        // read afterwards finds nothing and renders as empty text. A body run inline that simply
        // stored into the current scope would leave 2 behind.
        EXPECT_EQ(run("loop(2) => { #w = loop_count }; #w", fast).result, "") << fast;
        // With `w` declared first, the assignment finds it outside the body and writes there, so
        // the value of the second and last round, 2, remains. The pair of checks fixes the rule:
        // stores go to a name that exists, and a new name does not outlive its round.
        EXPECT_EQ(run("local(w = 0); loop(2) => { #w = loop_count }; #w", fast).result, "2") << fast;
    }
    // An explicit declaration inside the body must not reach the outer scope either. `var_defined`
    // asks for the name itself, which tells a leaked variable from one that merely renders as
    // empty text.
    EXPECT_EQ(run("loop(2) => { local(v = 1) }; var_defined('v')", true).result, "false");
}

// Shows that simple loops really run inline and are not just answered correctly by the general
// path. Equal results alone could not reveal a fast path that has stopped applying, so this test
// counts the captures that the run numbered.
TEST(FastPaths, InlineLoopRegistersNoCapture)
{
    // One `loop` and one `while`, so that both statements are covered by a single count. The first
    // adds 1 to 50 and leaves 1275; the second then takes off 1 in each of 275 rounds until the
    // condition fails at 1000.
    constexpr std::string_view source = "local(t = 0); loop(50) => { #t += loop_count }; while(#t > 1000) => { #t -= 1 }; #t";
    Outcome fast = run(source, true);
    // The answer is checked before the count because a loop that did not run at all would also
    // make no captures.
    EXPECT_EQ(fast.result, "1000");
    // Zero covers the whole program: neither the bodies nor the `while` condition may become a
    // capture, whatever the number of rounds.
    EXPECT_EQ(fast.captures, 0u);
    // Keeps the zero above meaningful. If the general path numbered no captures for this source
    // either, the count would say nothing about which path had run.
    EXPECT_GT(run(source, false).captures, 0u);
}

// The evaluators themselves: they answer the plain forms and decline the rest.
TEST(FastPaths, IntegerEvaluatorAnswersOrDeclines)
{
    // One expression with the answers of two evaluators that differ in how far they go with other
    // kinds. An empty optional stands for declining and is not an error: the evaluator gives no
    // value, and the general path then has to compute the result or report the fault with its
    // position.
    struct Case {
        std::string_view expression;
        // Expected from the evaluator that accepts integers only. Text and decimals are turned
        // away even when they could be read as a number, so `#text`, which holds '12', gives no
        // answer.
        std::optional<i128> plain;
        // Expected from the evaluator that also converts a lone operand: '12' becomes 12 and 2.5
        // is cut to 2. Inside an operator it declines the same kinds, since `#text + 1` joins
        // texts in the script language and converting first would give 13.
        std::optional<i128> converting;
    };
    // With n = 5 the first row is 5 * 2 + 1 = 11. `#text` has two characters, so its size row is 2
    // * 10 + 2 = 22. The `#top` rows start at the largest 64-bit integer and must go on in 128
    // bits, giving one more than it; adding the largest 128-bit integer to 5 has no 128-bit result
    // and is declined, never wrapped. Division by zero is declined also where the left side had
    // already been widened.
    const Case cases[] = {
        { "#n * 2 + 1", 11, 11 },
        { "-#n", -5, -5 },
        { "#n / 0", std::nullopt, std::nullopt },
        // The operator joins the texts, so only an operand standing alone is converted.
        { "#text + 1", std::nullopt, std::nullopt },
        { "#text", std::nullopt, 12 },
        { "#d", std::nullopt, 2 },
        { "#missing", std::nullopt, std::nullopt },
        { "#n + 170141183460469231731687303715884105727", std::nullopt, std::nullopt },
        { "#n == 5", std::nullopt, std::nullopt },
        { "#text->size * 10 + #text->LENGTH", 22, 22 },
        { "#n->size", std::nullopt, std::nullopt },
        { "#text->size(1)", std::nullopt, std::nullopt },
        { "#text->first", std::nullopt, std::nullopt },
        { "#top + 1", i128(INT64_MAX) + 1, i128(INT64_MAX) + 1 },
        { "(#top + 1) - #n", i128(INT64_MAX) - 4, i128(INT64_MAX) - 4 },
        { "-#top - 2", -i128(INT64_MAX) - 2, -i128(INT64_MAX) - 2 },
        { "#top * #top + #d", std::nullopt, std::nullopt },
        { "(#top + 1) / #zero", std::nullopt, std::nullopt },
    };
    // One state serves all rows, because the expressions only read variables. A row that stored a
    // value or took an item from a queue would change what later rows, and the second evaluator,
    // see.
    Runtime rt;
    // An assertion and not an expectation: without these variables the rows that expect no answer
    // would still pass, for the wrong reason. `missing` is deliberately absent from the list, so
    // that one row meets an unknown name.
    ASSERT_FALSE(rt.eval_source("local(n = 5, text = '12', d = 2.5, top = 9223372036854775807, zero = 0)").is_error());
    for (auto const& c : cases) {
        // Parses and lowers the text as the interpreter would, so the evaluators receive the tree
        // they meet in a real run. The result is kept in a local for the whole round, as the
        // expression taken from it below is a reference into that program.
        auto program = lower_program_cached(c.expression);
        ASSERT_FALSE(program.is_error()) << c.expression;
        // Each row is a single expression, so the first statement is the whole program. A second
        // statement in a row would be ignored here without notice.
        ast::Expr const& expr = program.value()->front();
        // The evaluator is called without the interpreter around it, which is the only way to see
        // that it declined: in a full run the general path would fill in the answer and hide it.
        EXPECT_EQ(eval_plain_i128_expr(rt, expr), c.plain) << c.expression;
        // Run on the same tree right after the plain evaluator, so a row also shows that the first
        // call left nothing behind which changes the second.
        EXPECT_EQ(eval_i128_expr(rt, expr), c.converting) << c.expression;
    }
}

// Checks which conditions the truth evaluator decides by itself. Declining is part of the
// contract: text has a truth value in the language, as the cases with `if(#v)` show, yet this
// evaluator leaves it to the general path, and so it does with a comparison that has text on one
// side.
TEST(FastPaths, TruthEvaluatorReadsPlainKindsOnly)
{
    struct Case {
        std::string_view expression;
        // Three outcomes share this field: true, false and empty for declined. False and declined
        // must not be confused, since a caller that took a declined condition for false would skip
        // the branch without evaluating it.
        std::optional<bool> truth;
    };
    // The size rows use a queue of two items, so `> 1` holds and `== 3` does not; a size call with
    // an argument and the member `first` are declined, which keeps the shortcut to plain size
    // questions. The limit rows must be compared after widening: top + 1 is greater than top, -top
    // - 1 equals the smallest 64-bit integer held in `least`, and top * 2 is not below 5. Wrapping
    // at 64 bits would turn the first and the last of these round.
    const Case cases[] = {
        { "#n < 10", true },
        { "not #n", false },
        { "!#zero", true },
        { "#nan", false },
        { "#text", std::nullopt },
        { "#text < 10", std::nullopt },
        { "not #text", std::nullopt },
        { "#missing", std::nullopt },
        { "#q->size > 1", true },
        { "#q->count == 3", false },
        { "#q->size(1) > 1", std::nullopt },
        { "#q->first > 1", std::nullopt },
        { "#top + 1 > #top", true },
        { "-#top - 1 == #least", true },
        { "#top * 2 < #n", false },
        { "#top + 1 < #text", std::nullopt },
    };
    Runtime rt;
    // `least` is written as a subtraction because its magnitude, 9223372036854775808, is one above
    // the largest 64-bit integer; the literal and the step down each stay inside the width. `nan`
    // is there because it counts as false, although it is neither zero nor empty.
    ASSERT_FALSE(rt.eval_source("local(n = 5, zero = 0, text = '5', nan = decimal('nan'), q = queue(1, 2), "
                                "top = 9223372036854775807, least = -9223372036854775807 - 1)").is_error());
    for (auto const& c : cases) {
        auto program = lower_program_cached(c.expression);
        ASSERT_FALSE(program.is_error()) << c.expression;
        // Compares optional with optional, so an expected false is not satisfied by a declined
        // answer, nor the other way round.
        EXPECT_EQ(eval_plain_truthy_expr(rt, program.value()->front()), c.truth) << c.expression;
    }
}


// Element tests answer in place for arrays and "array" objects and decline everything the
// member call has to judge.
TEST(FastPaths, TruthEvaluatorTestsElementsInPlace)
{
    // Same shape as in the tests above, but the expressions are element lookups used as
    // conditions. Here false has several sources: an item that is itself false, such as 0 or empty
    // text, and a position past the end.
    struct Case {
        std::string_view expression;
        std::optional<bool> truth;
    };
    // Both arrays hold 0, 'x' and ''. Positions up to 1 give the first item, so -3, 0 and 1 are
    // false; 2 is true; 3 is the empty text and 4 is past the end. A decimal is cut first: 0.5
    // becomes 0 and lands on the first item, 2.9 becomes 2 and finds 'x'. A decimal variable is
    // accepted as a position, but arithmetic on it, as in `#half * 4`, is declined. Other
    // receivers, named arguments and a second argument are declined too.
    const Case cases[] = {
        { "#a->get(1)", false },
        { "#a->get(0)", false },
        { "#a->get(-3)", false },
        { "#a->at(2)", true },
        { "#a->GET(#two)", true },
        { "#a->get(#two + 1)", false },
        { "#a->get(4)", false },
        { "#a->get(170141183460469231731687303715884105727)", false },
        { "#a->get(#half * 4)", std::nullopt },
        { "#a->get(#half)", false },
        { "#a->get(2.9)", true },
        { "not #a->get(2)", false },
        { "!not #a->at(2)", true },
        { "#o->get(-3)", false },
        { "#o->at(2)", true },
        { "#o->get(#two + 1)", false },
        { "#o->get(4)", false },
        { "not #o->get(2.5)", false },
        { "#a->get('2')", true },
        { "#a->get(#two, 1)", std::nullopt },
        { "#a->get(-i = 2)", std::nullopt },
        { "#a->find(2)", std::nullopt },
        { "#a->get(1 / 0)", std::nullopt },
        { "#a->get(#missing)", std::nullopt },
        { "#missing->get(1)", std::nullopt },
        { "#m->get(1)", std::nullopt },
        { "#s->get(1)", std::nullopt },
        { "#q->get(1)", std::nullopt },
        { "#nan_items->get(1)", false },
        { "not #s->get(1)", std::nullopt },
        { "array(1)->get(1)", std::nullopt },
    };
    // The state is shared by all rows and then changed once at the end, where a script method is
    // defined. Rows that expect an answer have to run before that point.
    Runtime rt;
    // A declaration keeps an array as an object of type array over its items; an assignment
    // keeps the array itself.
    ASSERT_FALSE(rt.eval_source("local(o = array(0, 'x', ''), two = 2, half = 0.5, m = map(1 = 1), s = 'ab', "
                                "q = queue(1)); #a = array(0, 'x', ''); #nan_items = array(decimal('nan'))")
                     .is_error());
    // Together with the next assertion this guards the setup. The rows on `#a` and `#o` look alike
    // but are meant to reach two different representations; if both variables ended up as the same
    // kind, half of the table would silently repeat the other half.
    ASSERT_EQ(rt.find_local(NormalizedName("a"))->kind(), ValueKind::Array);
    ASSERT_EQ(rt.find_local(NormalizedName("o"))->kind(), ValueKind::Object);
    for (auto const& c : cases) {
        auto program = lower_program_cached(c.expression);
        ASSERT_FALSE(program.is_error()) << c.expression;
        // The return type nests an optional in a result, so there are three outcomes: an error, a
        // declined lookup and a truth value. The surrounding checks take them apart in that order.
        auto answer = eval_hot_truthy_expr(rt, program.value()->front());
        // Also holds for rows with a faulty argument, such as `1 / 0` or an unknown variable.
        // These are declined and not reported from here, which leaves the general path to evaluate
        // the argument and raise the error with its position.
        ASSERT_FALSE(answer.is_error()) << c.expression;
        // Rows that expect no answer are as binding as the others: answering `#m->get(1)` for a
        // map as if it were an array would test a position where the script means a key.
        EXPECT_EQ(answer.value(), c.truth) << c.expression;
    }
    // Comes after the table because it alters the state for good. The new method returns true for
    // every position, so a lookup that still went straight to the items would be wrong from here
    // on.
    ASSERT_FALSE(rt.eval_source("define array->at(i) => { true }").is_error());
    // The script redefined only `at`, yet lookups through `get` must be declined as well, and for
    // the plain array as much as for the object. A check that looked for a definition under the
    // called name alone would fail the first and the third expression.
    for (std::string_view shadowed : { "#a->get(1)", "#a->at(2)", "#o->get(2)" }) {
        auto program = lower_program_cached(shadowed);
        // The same expression texts were answered earlier in this state, so this also shows that
        // an earlier answer is not kept: whether a script method stands in the way has to be
        // judged when the expression is evaluated.
        EXPECT_EQ(eval_hot_truthy_expr(rt, program.value()->front()).value(), std::nullopt) << shadowed;
    }
}
// Plain and compound integer stores prepared once per loop store what the general store stores,
// into the same variable, and leave watched names (the error globals, the ambient request) to it.
TEST(FastPaths, PreparedLoopStoresAnswerAsTheGeneralStore)
{
    // In the first entry each round feeds the next, so one wrong store spoils the final number.
    // Starting from 4294967296, squaring gives 2 to the 64th, then 2 to the 128th, then 2 to the
    // 256th, leaving 64 bits in the first round and 128 bits in the second. Starting from
    // 3037000499, the first round gives 9223372030926249002, which still fits in 64 bits, and the
    // second needs 128. Where `+` is redefined in round one, x goes 1, 100, 100.
    constexpr std::string_view cases[] = {
        "local(s = 1); loop(50) => { #s = (#s * 1103515245 + 12345) % 2147483648 }; #s",
        "local(w = 0); loop(3) => { #w = loop_count * 2 }; #w",
        "local(s = 'text'); loop(2) => { #s = loop_count }; #s + 1",
        "local(x = 4294967296); loop(3) => { #x = #x * #x }; #x",
        "local(x = 3037000499); loop(2) => { #x = #x * #x + 1 }; #x",
        "local(x = 5, z = 0); loop(2) => { #x = #x / #z }; #x",
        "local(x = 5, z = 0); loop(2) => { #x = #x % #z }; #x",
        "local(x = 2.5); loop(2) => { #x = #x * 2 }; #x",
        "local(x = '4'); loop(2) => { #x = #x + 1 }; #x",
        "loop(2) => { #x = #missing + 1 }; #x",
        "var(t = 1); loop(3) => { $t = $t + loop_count }; $t",
        "local(x = 0); loop(2) => { #x = 1; local(x = 7); #x = #x + 1 }; #x",
        "define loop_count() => { 9 }; local(x = 0); loop(2) => { #x = loop_count }; #x",
        "define integer->'*'(o) => 7; local(x = 2); loop(2) => { #x = #x * 3 }; #x",
        "local(x = 0); loop(3) => { #x = #x + 1; if (loop_count == 1) { define integer->'+'(o) => 100 } }; #x",
        "local(i = 0); while (#i < 5) => { #i = #i + 1 }; #i",
        "local(x = 0); loop(2) => { #x = loop_count }",
        "local(error_code = 0); loop(3) => { #error_code += 1 }; error_code + ' ' + #error_code",
        "local(error_code = 0); loop(3) => { #error_code = loop_count }; error_code + ' ' + #error_code",
        "local(error_msg = 0); loop(2) => { #error_msg = loop_count }; error_msg + ' ' + #error_msg",
        "local(web_request = 0); loop(2) => { #web_request = loop_count }; var('web_request')",
        "local(webresponse = 0); loop(2) => { #webresponse += loop_count }; var('web_response')",
    };
    // The entries on error names and the ambient request print both the local spelling and the
    // global one, so a store that reached only the variable, and not what is tied to its name,
    // shows as a difference between the two modes.
    expect_same_both_ways(cases);
}

// Method bodies run as compiled code: branches with integer conditions, returns of locals, of
// integer arithmetic and of an operator over calls, and the general statements between them.
TEST(FastPaths, PreparedBodiesAnswerWhatTheGeneralPathAnswers)
{
    // Recursion drives the widths. In the second entry f(0) is 3037000500 and its square,
    // 9223372037000250000, is just above the largest 64-bit integer, so the very first product
    // must widen; f(2) still fits in 128 bits and f(3) does not. The factorials do the same in one
    // line: 20 stays within 64 bits, 25 needs 128 and 40 needs more. Arguments such as 5.5, '7'
    // and true enter the same bodies, so a body prepared for integers has to check its argument at
    // each call.
    constexpr std::string_view cases[] = {
        "define fib(n) => { if (#n < 2) { return #n }; return fib(#n - 1) + fib(#n - 2) }; fib(15)",
        "define f(n) => { if (#n < 1) { return #n + 3037000500 }; return f(#n - 1) * f(#n - 1) }; f(3)",
        "define f(n) => { if (#n < 1) { return 1 }; return #n * f(#n - 1) }; f(20) + ' ' + f(25) + ' ' + f(40)",
        "define f(n) => { if (#n > 9223372036854775807) { return #n }; return f(#n + 1) }; f(9223372036854775806)",
        "define f(n) => { if (#n > 9223372036854775807) { return #n - 1 }; return f(#n + 1) + 0 }; f(9223372036854775806)",
        "define f(n) => { if (#n < -9223372036854775807) { return #n - 1 }; return f(#n - 1) }; f(-9223372036854775806)",
        "define f(n) => { if (#n < 2) { return #n }; return f(#n - 1) + f(#n - 2) }; f(5.5)",
        "define f(n) => { if (#n < 2) { return #n }; return f(#n - 1) + f(#n - 2) }; f('7')",
        "define f(n) => { if (#n < 2) { return #n }; return f(#n - 1) + f(#n - 2) }; f(true)",
        "define f(n) => { if (#n < 1) { return #n }; return f(#n / 0) + 1 }; f(3)",
        "define f(n) => { return #n / 0 }; f(3)",
        "define f(n) => { if (#n < 1) { return #n % 0 }; return 1 }; f(0)",
        "define f(n) => { if (#n < 1) { return 1 / #n }; return f(#n - 1) + 1 }; f(2)",
        "define f(n) => { return #n < 3 }; f(1) + ' ' + f(5)",
        "define f(n) => { return #n == 3 }; define g(n) => { return #n != 3 }; f(3) + ' ' + g(3) + ' ' + f(4)",
        "define f(n) => { if (#n > 10) { return #n * 2 } else if (#n > 5) { return #n - 5 } else { return #n } }; "
        "f(20) + f(7) + f(2)",
        "define f(n) => { if (#n > 10) { return 1 } }; f(2)",
        "define f(n) => { if (#n > 10) { return 1 }; #n + 5 }; f(2) + f(11)",
        "define f(n) => { if (#n > 10) { return }; return #n }; f(12) + ' ' + f(3)",
        "define f(n::integer) => { if (#n < 2) { return #n }; return f(#n - 1) + f(#n - 2) }; f(10)",
        "define f(n)::string => { if (#n < 2) { return #n }; return f(#n - 1) + f(#n - 2) }; f(3)",
        "define f(n)::integer => { if (#n < 2) { return #n }; return f(#n - 1) + f(#n - 2) }; f(6)",
        // Typed parameters beside untyped ones, by kind and by the general test of a type.
        "define f(a, b::integer, c) => { #a + #b + #c }; local(r = 0); "
        "loop(4) => { #r += f(loop_count, loop_count == 3 ? 'x' | 2, 1) }; #r",
        "define f(a, b, c, d::integer) => { #a + #b + #c + #d }; f(1, 2, 3, 4) + f(1, 2, 3, 'x')",
        "define f(a::decimal, b) => { #a * #b }; f(1.5, 2) + ' ' + f(0.25, 'x')",
        "define t => type { data v = 1 }; define f(o::t, n) => { #o->v + #n }; local(s = 0); "
        "loop(3) => { #s += f(t, loop_count) }; #s + f(3, 1)",
        "define f(n::integer) => { if (#n < 2) { return #n }; return f(#n - 1) + f(#n - 2) }; "
        "local(s = 0); loop(3) => { #s += f(loop_count + 3); define f(n::string) => { 100 } }; #s",
        "define f(n::integer) => { if (#n < 1) { return 'x' }; return f(#n - 1) + f(#n * 0.5) }; f(2)",
        // A callee whose own checks fail inside the caller's prepared operator.
        "define f(n)::integer => { return #n }; define g(n) => { return f(#n) + 1 }; g(2) + g('a')",
        "define f(n)::integer => { return #n }; define g(n) => { return #n + f(#n) }; g(2) + g('a')",
        "define f(n) => { if (#n > 1) { return #n / 0 }; return #n }; define g(n) => { return f(#n) + 1 }; "
        "g(1) + g(3)",
        // Redefinitions inside an argument, inside the body and between calls.
        "define g(n) => { define f(n) => { return #n * 100 }; return #n }; "
        "define f(n) => { if (#n < 1) { return 0 }; return f(g(#n - 1)) + #n }; f(3)",
        "define f(n) => { if (#n < 1) { return 0 }; define f(n) => { return 50 }; return f(#n - 1) + 1 }; f(3) + f(3)",
        "define f(n) => { if (#n < 1) { return 0 }; return f(#n - 1) + 1 }; local(a = f(3)); "
        "define f(n) => { return #n * 7 }; #a + f(3)",
        "define f(n) => { return #n }; define g(n) => { return f(return 5) + 1 }; g(1)",
        "define f(n) => { return #n }; define h(n) => { return f(k(#n)) + 0 }; "
        "define k(n) => { if (#n > 1) { define f(n) => { return #n * 100 } }; return #n }; h(1) + h(2) + h(3)",
        "var(t = 0); define bump(x) => { $t = $t + 1; return #x }; "
        "define f(n) => { if (#n < 0) { return 0 }; return loop_abort(bump(#n)) + 1 }; loop(2) => { f(1) }; $t",
        "define f(n) => { return #n }; define g(n) => { return #n + f(return 5) }; g(1)",
        // Operators a script defines, before the run and during it.
        "define integer->'+'(o) => 'mine'; define f(n) => { if (#n < 2) { return #n }; return f(#n - 1) + f(#n - 2) }; f(5)",
        "define integer->'<'(o) => false; define f(n) => { if (#n < 2) { return #n }; return 9 }; f(1)",
        "define integer->'-'(o) => 1; define f(n) => { if (#n < 2) { return #n - 1 }; return f(#n - 1) + 1 }; f(5)",
        "define f(n) => { if (#n < 1) { return #n + 1 }; define integer->'+'(o) => 100; return f(#n - 1) + 1 }; f(2)",
        // Operands the compiled code hands to the general evaluator.
        "define f(n) => { if (#n < 1) { return 'a' }; return f(#n - 1) + #n->type }; f(2)",
        "define f(n) => { return #m + 1 }; f(1)",
        "define f(n) => { return #n + undefined_thing(#n) }; f(1)",
        "define f(n) => { return undefined_thing(#n) + 1 }; f(1)",
        "define f(n) => { return fail('boom') + 1 }; f(1)",
        "define g(n)::string => { return #n }; define f(n) => { return g(#n) + 1 }; f(1)",
        "define g(n)::string => { return #n }; define f(n) => { return #n + g(#n) }; f(1)",
        "define g(n)::string => { return #n }; define f(n) => { return (g(#n)) + 1 }; f(1)",
        "define g(n)::string => { return #n }; define f(n) => { return ((g(#n))) + 1 }; f(1)",
        "define g(n)::string => { return #n }; define f(n) => { return #n * (g(#n)) }; f(1)",
        "define f(n) => { return (fail('x')) + 1 }; f(1)",
        "define f(n) => { return (nothing_here(#n)) + 1 }; f(1)",
        "define g(n)::string => { return #n }; define f(n) => { return g(#n - 1) * g(#n) }; f(1)",
        "define f(n) => { return (f2(#n)) + 1 }; define f2(x) => { return #x * 3 }; f(2)",
        "define h(a, b) => { return #a - #b }; define f(n) => { if (#n < 1) { return 0 }; return h(#n, 1) + f(#n - 1) }; f(4)",
        "define f(n) => { return #n }; define g(n) => { return f(-n = #n) + 1 }; g(2)",
        "define h(a, b = 5) => { return #a + #b }; define f(n) => { return h(#n) + 1 }; f(1)",
        "define f(n) => { return #n }; define f(a, b) => { return #b }; define g(n) => { return f(#n * 2) + f(1, #n) }; g(4)",
        "var(t = 4); define f(n) => { if ($t < #n) { return $t }; return #n }; f(9) + f(1)",
        // Locals of the caller, which a callee reads and writes by name, and captures of them.
        "define g(x) => { return #n + #x }; define f(n) => { return g(#n - 1) + 0 }; f(5)",
        "define g(x) => { #n = 50; return #x }; define f(n) => { return g(1) + #n }; f(2)",
        "define g(x) => { return var_defined('n') + ' ' + local_defined('n') }; define f(n) => { return g(#n) + '' }; f(1)",
        "define mk(n) => { if (#n < 0) { return #n }; local(c = { #n * 2 }); return #c }; local(a = mk(3)); mk(9); #a->invoke",
        "define f(n) => { local(k = #n * 2); if (#k > 4) { return #k }; return f(#n + 1) + 0 }; f(1)",
        "define f(n) => { stdout(#n); if (#n < 1) { return 0 }; return f(#n - 1) + 1 }; f(3)",
        "define f(n) => { if (#n < 1) { return 0 }; abort; return #n + 5 }; f(1)",
        // A call inside a statement whose value is dropped drops the value of its own last
        // statement when that can be dropped.
        "define f(n) => { local(b = array); if (#n < 0) { return 0 }; #b->insert(#n) }; local(a = array); "
        "#a->insert(f(1)); #a->insert(f(2)); #a->size + ' ' + #a->get(1)->type",
        "define f(n) => { if (#n < 0) { return 0 }; #n++ }; local(a = array); #a->insert(f(1)); #a->get(1)",
        "define f(n) => { local(b = array(1, 2)); if (#n < 0) { return 0 }; #b->pop }; local(a = array); "
        "#a->insert(f(1)); #a->get(1)",
        "define integer->'*'(o) => 'mine'; define f(n) => { return #n * 2 }; f(3)",
        "define integer->'*'(o) => 7; define g(x) => { return #x }; define f(n) => { return g(#n * 2) + g(1) }; f(3)",
        "define f(n) => { if (#n < 1) { return 0 }; abort(); return f(#n - 1) + 1 }; local(a = f(2)); #a",
        "define f(n) => { if (#n < 1) { return givenblock }; return f(#n - 1) }; f(2)",
        "define f(n) => { if (#n < 1) { return 0 }; return f(#n - 1) + 1 }; loop(3) => { f(loop_count) }; f(4)",
        "define f(n) => { if (#n < 1) { return 0 }; return f(#n - 1) + 1 }; local(s = 0); loop(4) => { #s += f(loop_count) }; #s",
    };
    // Several entries redefine a method while a call of it is being prepared or is running, and
    // others let a callee read or change the caller's local by name, as in `g` setting `#n` to 50.
    // A compiled body may therefore not hold on to a callee, or to a local's value read before a
    // call, unless it can tell that neither has changed.
    expect_same_both_ways(cases);
}
// The direct invocation turns other members away by their length before it normalises them; a
// capture is invoked under every spelling of `invoke` and `run`.
TEST(FastPaths, DirectInvocationTakesEverySpelling)
{
    // The two misspelt members bracket the accepted names: `invokes` is one letter longer than the
    // longest and `ru` one shorter than the shortest. Their errors point at column 18, where the
    // member name starts, while the error for `return` as an argument points at column 14, the
    // start of the whole call. The quoted form `'invoke'` reaches the same capture as the bare
    // one.
    constexpr KnownAnswer cases[] = {
        { "#c = { #1 * 2 }; #c->Invoke(3)", "6" },
        { "#c = { #1 * 2 }; #c->RUN(4)", "8" },
        { "#c = { #1 * 2 }; #c->'invoke'(5)", "10" },
        { "define f() => { givenblock->Run(3) }; f() => { #1 * 2 }", "6" },
        { "#c = { #1 }; #c->INVOKE(return 5)", "error: return cannot be used as a method argument at 1:14" },
        { "#c = { #1 }; #c->invokes(5)", "error: unknown member method `invokes` at 1:18" },
        { "#c = { #1 }; #c->ru(5)", "error: unknown member method `ru` at 1:18" },
    };
    // Fixed answers are used here since both modes have to recognise the spellings, and a spelling
    // that both refused would pass a mere comparison.
    expect_known_both_ways(cases);
}
// `loop_count` is known by its hint once lowered, under any case, and a script's own method of
// that name still takes every spelling.
TEST(FastPaths, LoopCountAnswersUnderEverySpelling)
{
    // Outside a loop the count is 0. In the entry with `% 3` the four rounds add 1, 2, 0 and 1,
    // which makes 4. The script methods are defined in one spelling and called in another, in both
    // directions: `Loop_Count` returning 7 is read as `loop_count` twice and gives 14, and
    // `LOOP_COUNT` returning 9 is inserted twice and gives `9,9`. Recognising the built-in name
    // must therefore not bypass the lookup for a script's method.
    constexpr KnownAnswer cases[] = {
        { "local(t = ''); loop(3) => { #t += 'k' + Loop_Count }; #t", "k1k2k3" },
        { "local(m = map); loop(2) => { #m->insert(pair('k' + LOOP_COUNT, loop_count * 10)) }; #m->find('k2')", "20" },
        { "local(t = 0); loop(4) => { #t += LOOP_COUNT % 3 }; #t", "4" },
        { "define loop_count() => { 9 }; local(t = ''); loop(2) => { #t += 'k' + LOOP_COUNT }; #t", "k9k9" },
        { "define Loop_Count() => { 7 }; local(t = 0); loop(2) => { #t += loop_count }; #t", "14" },
        { "loop_count", "0" },
        { "local(a = array()); loop(3) => { #a->insert(Loop_Count) }; #a->join(',')", "1,2,3" },
        { "define LOOP_COUNT() => { 9 }; local(a = array()); loop(2) => { #a->insert(loop_count) }; #a->join(',')", "9,9" },
        { "local(t = 0); loop(3) => { if (loop_count > 1) { #t = loop_count * 2 } }; #t", "6" },
    };
    // The entries use the count in different places: joined to text, as part of a key, under an
    // operator, as an inserted item and in a condition. These can be served by different
    // shortcuts, so a new one that reads the count deserves an entry of its own.
    expect_known_both_ways(cases);
}

// A body whose output is collected renders the values of its statements and keeps what they
// write, as the general list does; a state that buffers its output shows what was written.
TEST(FastPaths, PreparedBodiesCollectOutputAsTheGeneralPath)
{
    // Bodies that leave something behind before they finish: a bare value such as `'x' + #n`, a
    // call of `stdout`, and `abort` after either. What was produced before the abort has to be the
    // same in both modes, as has the order in which the recursive calls add to it.
    constexpr std::string_view cases[] = {
        "define f(n) => { 'x' + #n; if (#n < 1) { return 0 }; return f(#n - 1) + 1 }; f(2)",
        "define f(n) => { if (#n > 1) { return #n }; 'small' }; f(1) + f(5)",
        "define f(n) => { stdout('x' + #n); if (#n < 1) { return 0 }; return f(#n - 1) + 1 }; f(2)",
        "define f(n) => { if (#n < 1) { return 0 }; stdout(#n); abort; return f(#n - 1) + 1 }; f(2)",
        "define f(n) => { if (#n < 1) { return 0 }; 'val' + #n; abort; return #n }; f(2)",
    };
    // The shared helper is not used because these runs need two further settings, the buffering
    // state and the collecting entry point; the loops below build the four combinations for each
    // program by hand.
    for (auto source : cases) {
        // The two ways of running are compared within themselves only. Collecting and plain
        // evaluation may give different text for the same program, and nothing here asks them to
        // agree.
        for (bool collect : { false, true }) {
            // Indexed by the mode, where false converts to 0 and true to 1, so the general answer
            // is in the first slot and the fast one in the second. Declared inside the loop so
            // that each combination starts with empty strings.
            std::string answers[2];
            for (bool fast : { false, true }) {
                Runtime rt;
                rt.fast_paths = fast;
                // Set before the evaluation, like the mode, so that it applies to everything the
                // program writes. With it the written text can be read from the buffer afterwards.
                rt.service = true;
                // The path given to the collecting call is a plain label, the same for both modes,
                // so that it cannot be the cause of a difference between them.
                auto result = collect ? rt.eval_source_collect_outputs_with_path(source, "t.rorar") : rt.eval_source(source);
                answers[fast] = result.is_error() ? "error: " + result.release_error().text() : render(result.release_value());
                // The separator keeps value and written text apart. Without it, a program that
                // returned `ab` and wrote nothing would look the same as one that returned `a` and
                // wrote `b`, and moving text from one to the other is just the kind of mistake
                // this test is for.
                answers[fast] += " | " + rt.out.buffer;
            }
            // The fast answer stands first and the general one second, as in the other
            // comparisons, and the suffix tells whether the collecting call was in use.
            EXPECT_EQ(answers[1], answers[0]) << source << (collect ? " (collected)" : "");
        }
    }
}

// Recursion past what the machine stack holds ends in the nesting error on both paths.
TEST(FastPaths, PreparedBodiesStopDeepRecursionWithAnError)
{
    // Ten million nested calls, each with work left to do after the inner one returns, since 1 is
    // added to its result. The call can therefore not be turned into a jump, and the depth really
    // builds up until the interpreter's own limit stops it.
    constexpr std::string_view source = "define f(n) => { if (#n < 1) { return 0 }; return f(#n - 1) + 1 }; f(10000000)";
    for (bool fast : { false, true }) {
        // If the limit were missing on one path, the process would run out of stack and end here
        // without any report from the test, so a crash in this test points at the depth check of
        // the mode that was running.
        Outcome outcome = run(source, fast);
        // Looks for the message inside the text and does not compare the whole, which leaves the
        // position and any other wording around it open. The full result is printed when the
        // message is absent, for instance when a number came back.
        EXPECT_NE(outcome.result.find("expression nesting is too deep"), std::string::npos) << outcome.result;
    }
}

// Statements that an inline loop prepares once: branches, one-item inserts and compound
// assignments from a member, with the declines and the errors of each.
TEST(FastPaths, PreparedLoopStatementsAnswerAsTheGeneralPath)
{
    // A branch may run its first statement on the prepared path and decline at the second, and the
    // first must then not run again. With `#t += 1; #s += 1` in rounds 2 and 3, t is 2 and s is
    // `a11`; restarting the branch from its top would count t twice per round. Conditions are read
    // afresh each time: for `queue(1, 2, 3)` and `#q->size > #t`, size 3 against 0 adds 1, size 2
    // against 1 adds 2, and size 1 against 3 ends the loop with t = 3.
    constexpr std::string_view cases[] = {
        // Branches: conditions, else branches, nesting, and the value a branch leaves.
        "local(q = queue(), t = 0); loop(30) => { #q->insert(loop_count); if (loop_count % 3 == 0) { #t += #q->get } }; "
        "while (#q->size > 0) => { #t += #q->get }; #t",
        "local(t = 0); loop(6) => { if (loop_count < 2) { #t += 1 } else if (loop_count < 4) { #t += 10 } else { #t += 100 } }; #t",
        "local(t = 0); loop(6) => { if (loop_count % 2 == 0) { if (loop_count % 3 == 0) { #t += 100 } else { #t += 1 } } }; #t",
        "local(t = 0); loop(4) => { if (loop_count != 2) { #t += loop_count; #t *= 2 } }; #t",
        "local(t = 0); loop(4) => { if (loop_count >= 2) { #t += loop_count } }",
        "local(q = queue()); loop(3) => { if (loop_count > 1) { #q->insert(loop_count) } }",
        "local(q = queue()); loop(3) => { if (loop_count > 1) { #q->insert(loop_count); #q->insert(0) } }; #q->size",
        "local(a = array()); loop(3) => { if (loop_count <= 2) { #a->insert(loop_count) } else { #a->insert('z') } }",
        "local(i = 0, t = 0); while (#i < 10) => { #i += 1; if (#i % 2 == 0) { #t += #i } }; #t",
        "local(s = 'b', t = 0); loop(2) => { if (#s > 'a') { #t += 1 } }; #t",
        "local(t = 0, x = 2.5); loop(3) => { if (#x < loop_count) { #t += 1 } }; #t",
        "loop(3) => { if (1 / (loop_count - 2) > 0) { 'x' } }",
        "local(t = 0); loop(3) => { if (#missing > 0) { #t += 1 } }; #t",
        "local(t = 170141183460469231731687303715884105727); loop(2) => { if (#t > 0) { #t += 1 } }; #t",
        "define integer->'<'(o) => true; local(t = 0); loop(3) => { if (loop_count < 0) { #t += 1 } }; #t",
        "define loop_count() => { 5 }; local(t = 0); loop(3) => { if (loop_count == 5) { #t += 1 } }; #t",
        // A statement of a branch that declines once an earlier one ran: the rest runs generally.
        "local(t = 0, z = 0); loop(3) => { if (loop_count > 1) { #t += 1; #t /= #z } }; #t",
        "local(t = 0, s = 'a'); loop(3) => { if (loop_count > 1) { #t += 1; #s += 1 } }; #t + ' ' + #s",
        "local(t = 0, q = queue(1)); loop(3) => { if (loop_count > 1) { #t += 1; #q->insert(#missing) } }; #t",
        "local(t = 0, q = queue(1)); loop(3) => { if (loop_count > 1) { #t += 1; #t += #q->get } }; #t",
        // Flags and returns inside a branch leave the prepared path to the general one.
        "local(t = 0); loop(5) => { if (loop_count > 2) { #t += loop_count; loop_abort } }; #t",
        "local(t = 0); loop(5) => { if (loop_count % 2 == 0) { #t += loop_count; loop_continue }; #t += 100 }; #t",
        "define g() => { local(t = 0); loop(5) => { if (loop_count == 3) { #t += 1; return #t * 10 } }; 'no' }; g()",
        // Inserts: kinds of item and of receiver, and the answer kept or dropped.
        "local(a = array()); loop(3) => { #a->insert(loop_count) }",
        "local(a = array()); loop(3) => { #a->insert(loop_count) }; #a",
        "#a = array(); loop(3) => { #a->insert(loop_count * 1000000000000000000000) }; #a",
        "#a = array(); loop(3) => { #a->append('x'); #a->push(#a->size) }; #a",
        "local(a = array(), v = 'item'); loop(2) => { #a->insert(#v) }; #a",
        "local(a = array()); loop(3) => { #a->insert(1 / (loop_count - 2)) }; #a",
        "local(a = array()); loop(3) => { #a->insert(#missing) }; #a",
        "local(s = stack(), t = ''); loop(3) => { #s->insert(loop_count) }; loop(3) => { #t += #s->get }; #t",
        "local(s = set()); loop(6) => { #s->insert(loop_count % 3) }; #s->size",
        "local(l = list()); loop(3) => { #l->insert(loop_count) }; #l",
        "local(s = staticarray(2)); loop(3) => { #s->insert(loop_count) }",
        "local(m = map()); loop(3) => { #m->insert(loop_count) }; #m->size",
        "local(s = 'a'); loop(3) => { #s->append(loop_count) }; #s",
        "local(n = 1); loop(2) => { #n->insert(1) }",
        "local(Q = queue()); loop(3) => { #q->insert(loop_count) }; #Q->size",
        "var(tq = queue()); loop(3) => { $tq->insert(loop_count) }; $tq->size",
        "define loop_count() => { 7 }; local(q = queue()); loop(3) => { #q->insert(loop_count) }; #q->get",
        "define queue->insert(x) => { 'mine' }; local(q = queue()); loop(2) => { #q->insert(loop_count) }",
        "define redefine() => { define queue->insert(x) => { 'x' } }; local(q = queue()); "
        "loop(3) => { #q->insert(loop_count); if (loop_count == 1) { redefine() } }; #q->size",
        "local(q = queue()); loop(2) => { #q->insert(1) }; define queue->insert(x) => { 'x' }; "
        "loop(2) => { #q->insert(2) }; #q->size",
        // Compound assignments from a member.
        "local(q = queue('a', 'b'), t = 0); loop(2) => { #t += #q->get }; #t",
        "local(q = queue(1, 2), t = 'x'); loop(2) => { #t += #q->get }; #t",
        "local(q = queue(), t = 0); loop(2) => { #t += #q->get }; #t",
        "local(q = queue(5, 0), t = 100); loop(2) => { if (true) { #t /= #q->get } }; #t",
        "local(q = queue(2, 3), t = 1); loop(2) => { #t *= #q->get; #t -= #q->size }; #t",
        "local(s = set(1, 2), t = 0); loop(2) => { #t += #s->get }; #t",
        "local(m = map('a' = 1), t = 0); loop(2) => { #t += #m->get }; #t",
        "local(a = array(4, 5), t = 0); loop(2) => { #t += #a->first }; #t",
        "local(q = queue(1)); loop(1) => { if (true) { #nope += #q->get } }; #nope",
        "local(q = queue(1, 2), t = 0); define queue->get() => { 40 }; loop(2) => { if (true) { #t += #q->get } }; #t",
        "local(q = queue(170141183460469231731687303715884105727), t = 1); loop(1) => { #t += #q->get }; #t",
        "local(q = 5, t = 0); loop(2) => { #t += #q->get }; #t",
        // Integer stores at the top of a body.
        "local(items = array, seed = 12345); loop(50) => { #seed = (#seed * 1103515245 + 12345) % 2147483648; "
        "#items->insert(#seed) }; #items->sort->first + #seed",
        "local(fresh = 0); loop(3) => { #fresh = loop_count * 2 }; #fresh",
        "local(x = 'text'); loop(2) => { #x = loop_count + 1 }; #x",
        "local(x = 1); loop(3) => { #x = #x * 170141183460469231731687303715884105727 }; #x",
        "local(x = 1); loop(3) => { #x = 10 / (loop_count - 2) }; #x",
        "local(x = 1); loop(3) => { #x = #x + 'a' }; #x",
        "var(tv = 1); loop(3) => { $tv = $tv + loop_count }; $tv",
        "define loop_count() => { 9 }; local(y = 0); loop(2) => { #y = loop_count + 1 }; #y",
        "define integer->'+'(o) => 40; local(y = 0); loop(2) => { #y = loop_count + 1 }; #y",
        "local(error_code = 0); loop(2) => { #error_code = loop_count + 1 }; error_code",
        "local(x = 0); loop(3) => { #x = loop_count + 1 }",
        // While conditions on a size, and member assignments that store integers.
        "local(s = 'abcdef', n = 0); while (#s->size > 3) => { #s = #s->sub(2); #n += 1 }; #n + ' ' + #s",
        "local(a = array(1, 2, 3), t = 0); while (#a->length >= 1) => { #t += #a->last; #a->remove }; #t",
        "local(m = map('a' = 1, 'b' = 2), n = 0); while (#m->count != 0) => { #m->remove(#m->keys->first); #n += 1 }; #n",
        "local(q = queue(1, 2, 3), t = 0); while (#q->size > #t) => { #t += #q->get }; #t",
        "local(q = queue(1, 2, 3), t = 0); define queue->size() => { 0 }; while (#q->size > 0) => { #t += #q->get }; #t",
        "local(q = 5, t = 0); while (#q->size > 0) => { #t += 1 }; #t",
        "local(q = queue(1, 2), t = 0); while (#q->size > 0 / #t) => { #t += #q->get }; #t",
        "local(q = queue(1, 2), t = 0, lim = 'x'); while (#q->size > #lim) => { #t += #q->get }; #t",
        "local(q = queue(3, 0), t = 9); while (#q->size > 0) => { #t %= #q->get }; #t",
        "local(q = queue(7, 2), t = 0); while (#q->size > 0) => { #t -= #q->get; #t *= 3 }; #t",
        "local(q = queue(170141183460469231731687303715884105727, 1), t = 0); while (#q->size > 0) => { #t += #q->get }; #t",
        "local(q = queue(1, 2.5), t = 0); while (#q->size > 0) => { #t += #q->get }; #t",
        // Conditions with a literal on the right.
        "local(t = 0); loop(3) => { if (loop_count < 99999999999999999999) { #t += 1 } }; #t",
        "local(t = 0); loop(3) => { if (loop_count > -1) { #t += 1 } }; #t",
        "local(t = 0); loop(3) => { if (loop_count < 2.5) { #t += 1 } }; #t",
        "local(t = 0); loop(3) => { if (loop_count == '2') { #t += 1 } }; #t",
        "local(t = 0); loop(3) => { if (loop_count >= true) { #t += 1 } }; #t",
        "local(q = queue(1, 2), t = 0); define integer->'>'(o) => false; while (#q->size > 0) => { #t += #q->get }; #t",
        // A bare loop count as the inserted item.
        "local(q = queue()); loop(3) => { #q->insert(LOOP_COUNT) }; #q->size + #q->get",
        "define mk() => { define loop_count() => { 0 } }; local(a = array()); "
        "loop(3) => { #a->insert(loop_count); if (loop_count == 2) { mk() } }; #a",
        "local(a = array()); loop(2) => { loop(-from=5, -to=6) => { #a->insert(loop_count) }; #a->insert(loop_count) }; #a",
    };
    // Entries without a final read, such as a loop that ends after its last insert, check the
    // value of the loop itself. A prepared statement may skip building a value only where nobody
    // uses it, and these programs are the ones where somebody does.
    expect_same_both_ways(cases);
}

// Fixed answers for the prepared statements, so that a fault both paths share shows too.
TEST(FastPaths, PreparedLoopStatementsKnownAnswers)
{
    // The first entry inserts 1 to 30 and adds every one of them exactly once, some inside the
    // branch and the rest in the second loop, so the sum is 465 however the work is divided; an
    // item lost or taken twice changes it. The queue gives its oldest item first, so rounds 2, 4
    // and 6 take 1, 2 and 3 and build 123, while the stack gives its newest first and builds 4321.
    // The chained branches add 1, then 10 twice, then 100 three times, which is 321.
    constexpr KnownAnswer cases[] = {
        { "local(q = queue(), t = 0); loop(30) => { #q->insert(loop_count); if (loop_count % 3 == 0) { #t += #q->get } }; "
          "while (#q->size > 0) => { #t += #q->get }; #t",
            "465" },
        { "local(q = queue(), t = 0); loop(6) => { #q->insert(loop_count); if (loop_count % 2 == 0) { #t = #t * 10 + #q->get } }; #t",
            "123" },
        { "local(s = stack(), t = 0); loop(4) => { #s->insert(loop_count) }; loop(4) => { #t = #t * 10; #t += #s->get }; #t",
            "4321" },
        { "local(t = 0); loop(6) => { if (loop_count < 2) { #t += 1 } else if (loop_count < 4) { #t += 10 } else { #t += 100 } }; #t",
            "321" },
        { "local(a = array()); loop(5) => { if (loop_count % 2 == 1) { #a->insert(loop_count * 10) } }; #a->size", "3" },
    };
    // The last entry inserts in rounds 1, 3 and 5 only, so a size of 3 shows that the branch was
    // tested in each round and not decided once when the loop was prepared.
    expect_known_both_ways(cases);
}

// Operators over a local and a literal, in either order and nested, read the local straight from
// their own node; other operand pairs and other kinds of value take the longer way.
TEST(FastPaths, PreparedLocalOverLiteralOperatorsAnswerWhatTheGeneralPathAnswers)
{
    // The literal stands on either side so that a swapped operand shows: `1 - #n` and `2 > #n` are
    // not symmetric. For 7 the second entry gives 7 - 7 + (7 * -3) = -21. In the third, 3 *
    // 3074457345618258602 is 9223372036854775806, one below the largest 64-bit integer, so it must
    // not be treated as an overflow. In the fourth, -9223372036854775807 - 1 is exactly the
    // smallest 64-bit integer. Decimals, text and an array pass through the same bodies.
    constexpr std::string_view cases[] = {
        "define f(n) => { if (2 > #n) { return 1 - #n }; return f(#n - 1) * 3 }; f(4)",
        "define f(n) => { if (#n < #n + 1) { return #n - #n + (#n * -3) }; return 0 }; f(7)",
        "define f(n) => { if (#n >= 3) { return #n * 3074457345618258602 }; return #n % 2 }; f(3) + ' ' + f(1)",
        "define f(n) => { if (#n <= -9223372036854775807) { return #n - 1 }; return 0 }; f(-9223372036854775807)",
        "define f(n) => { if (#n == 0.5) { return #n + 1 }; return #n - 1 }; f(0.5) + ' ' + f(2.5)",
        "define f(n) => { if (#n != 'a') { return #n * 2 }; return #n + 1 }; f('b') + ' ' + f('a')",
        "define f(n) => { if (#n < 2) { return #n / 0 }; return 1 }; f(1)",
        "define f(n) => { if (#n < 2) { return #n + 1 }; return #n - 1 }; f(array(1))",
        "define g(x) => { if (#n > 1) { return #n + #x }; return #x - 1 }; define f(n) => { return g(#n) + 0 }; f(2) + f(1)",
        "define f(n) => { if (#n < 2) { return #n + 1 }; return #n - 1 }; define integer->'-'(o) => 'm'; f(1) + f(5)",
        "define f(n) => { if (#n < 2) { return #n + 1 }; return #n - 1 }; f(1) + ' ' + f(9223372036854775807 + 1)",
    };
    // One entry reads `#n` inside `g`, where it is not a parameter but the local of the caller
    // `f`. Reading a local straight from its node has to find that variable too, or leave the read
    // to the longer way.
    expect_same_both_ways(cases);
}

// The prepared map statements give the same value, error (with its position) and output.
TEST(FastPaths, PreparedMapStatementsAnswerAsTheGeneralPath)
{
    // The second entry stores 2, 4 and 6, and its rounds then give (100 - 2) * 2 = 196, (196 - 4)
    // * 4 = 768 and (768 - 6) * 6 = 4572. A redefined `+` on strings changes the key itself: when
    // it returns 'z', both rounds look up 'z', find 5 and add up to 10. With `loop_count`
    // redefined to 9, both inserts use the key `k9` and leave one entry. So neither the text of
    // the key nor the number in it may be built past the script's own methods.
    constexpr std::string_view cases[] = {
        "local(m = map, t = 0); loop(5) => { #m->insert(pair('k' + loop_count, loop_count)) }; loop(5) => { #t += #m->find('k' + loop_count) }; #t + '|' + #m->size",
        "local(m = map, t = 100); loop(3) => { #m->insert(pair('k' + loop_count, loop_count * 2)) }; loop(3) => { #t -= #m->get('k' + loop_count); #t *= #m->at('k' + loop_count) }; #t",
        "local(m = map('k1' = 1), t = 0); loop(3) => { #t += #m->find('k' + loop_count) }; #t",
        "local(m = map('k1' = 1, 'k2' = 'two'), t = 0); loop(2) => { #t += #m->find('k' + loop_count) }; #t",
        "local(m = map('k1' = 2.5), t = 1); loop(1) => { #t += #m->find('k' + loop_count) }; #t",
        "local(m = map('k1' = 0), t = 7); loop(1) => { #t /= #m->find('k' + loop_count) }; #t",
        "local(m = map('k1' = 0), t = 7); loop(1) => { #t %= #m->find('k' + loop_count) }",
        "local(m = map('k1' = 3), t = 'a'); loop(1) => { #t += #m->find('k' + loop_count) }; #t",
        "local(m = map('k1' = 170141183460469231731687303715884105727), t = 1); loop(1) => { #t += #m->find('k' + loop_count) }; #t",
        "local(a = array('k1', 'k2'), t = 0); loop(2) => { #t += #a->find('k' + loop_count) }; #t",
        "local(s = 'k1k2', t = 0); loop(2) => { #t += #s->find('k' + loop_count) }; #t",
        "local(q = queue(), t = 0); loop(2) => { #q->insert(pair('k' + loop_count, 1)) }; #q->size",
        "local(a = array); loop(2) => { #a->insert(pair('k' + loop_count, loop_count)) }; #a->get(2)->first + #a->get(2)->second",
        "local(s = 'x'); loop(2) => { #s->insert(pair('k' + loop_count, loop_count)) }; #s",
        "define pair(a, b) => { #a + '/' + #b }; local(m = map, a = array); loop(2) => { #a->insert(pair('k' + loop_count, 1)) }; #a->join(',')",
        "define pair(a, b) => { #a + '/' + #b }; local(m = map); loop(2) => { #m->insert(pair('k' + loop_count, 1)) }; #m->keys->join(',')",
        "define map->insert(x) => { 'mine' }; local(m = map); loop(2) => { #m->insert(pair('k' + loop_count, 1)) }; #m->size",
        "define map->find(k) => { 10 }; local(m = map('k1' = 1), t = 0); loop(2) => { #t += #m->find('k' + loop_count) }; #t",
        "define integer->'+'(o) => 40; local(m = map('k1' = 1), t = 0); loop(2) => { #t += #m->find('k' + loop_count) }; #t",
        "define string->'+'(o) => 'z'; local(m = map('z' = 5), t = 0); loop(2) => { #t += #m->find('k' + loop_count) }; #t",
        "define string->'+'(o) => 'z'; local(m = map); loop(2) => { #m->insert(pair('k' + loop_count, 1)) }; #m->keys->join(',')",
        "define loop_count() => { 9 }; local(m = map, t = 0); loop(2) => { #m->insert(pair('k' + loop_count, loop_count)) }; loop(2) => { #t += #m->find('k' + loop_count) }; #m->keys->join(',') + #t",
        "local(m = map); local(r = loop(2) => { #m->insert(pair('k' + loop_count, loop_count)) }); #r",
        "local(m = map); loop(2) => { #m->insert(pair('k' + loop_count, 1)); #m->size }",
        "local(m = map, n = 'x'); loop(2) => { #m->insert(pair('k' + #n, loop_count)) }; #m->find('kx') + #m->size",
        "local(m = map, v = 'val'); loop(2) => { #m->insert(pair('k' + loop_count, #v)) }; #m->find('k2')",
        "local(m = map); loop(2) => { #m->insert(pair('k' + loop_count, 'lit')) }; #m->find('k1')",
        "local(m = map); loop(3) => { #m->insert(pair('k' + loop_count, loop_count * loop_count)) }; #m->find('k3')",
        "local(m = map('k1' = 1, 'k2' = 2), t = 0); loop(3) => { #t += #m->find('k' + loop_count); if (loop_count == 1) { #m = array('k2', 'k3') } }; #t",
        "local(m = map('k1' = 1, 'k2' = 2), t = 0); loop(2) => { #t += #m->find('k' + loop_count); if (loop_count == 1) { #t = 'a' } }; #t",
        "local(m = map, t = 0); loop(3) => { #m->insert(pair('k' + loop_count, loop_count)); if (loop_count == 2) { #m = array } }; #m->size",
        "local(error_code = 0, m = map('k1' = 4)); loop(1) => { #error_code += #m->find('k' + loop_count) }; #error_code + '/' + error_code",
        "local(m = map('k1' = 1), t = 0); loop(2) => { #t += #m->find('k' + loop_count) + 1 }; #t",
        "local(m = map('k1' = 1), t = 0); loop(2) => { #t += #m->find('k' + (loop_count / 0)) }; #t",
        "local(m = map, t = 0); loop(2) => { #m->insert(pair('k' + (loop_count / 0), 1)) }; #m->size",
        "local(m = map, t = 0); loop(2) => { #m->insert(pair('k' + loop_count, loop_count / 0)) }; #m->size",
    };
    // Some entries put an array in the place of the map, or text in the place of the number,
    // between two rounds. The receiver and the target must therefore be checked in each round;
    // what was true when the loop was prepared may no longer hold in the next one. Others fail
    // inside the key or the value, and the error has to come from the same operand as on the
    // general path.
    expect_same_both_ways(cases);
}

// A site that made objects of a type keeps its answer only for the state and the definitions it
// was found under: a reset, or a new state in the place of a gone one, defines the type afresh
// with the same number of definitions, and the site (one tree, from the cache of programs) must
// see the new type.
TEST(FastPaths, TypeSitesFollowAStateResetOrMadeAnew)
{
    // Two ways to lose all definitions, tried one after the other: clearing the state in place,
    // and destroying it and building a new one. Each pass makes its own state, so the second does
    // not depend on what the first left.
    for (bool reset : { true, false }) {
        // Held in an optional because its storage stays where it is: a state made anew with
        // `emplace` gets the same address as the one destroyed before it. A check that compared
        // addresses alone could then not tell the two apart.
        std::optional<Runtime> rt(std::in_place);
        ASSERT_FALSE(rt->eval_source("define site_pt => type { data x = 1 }").is_error());
        // Evaluated twice on purpose. The first round finds the type and may remember it, and the
        // second can already use what was remembered, so the site has a kept answer by the time
        // the state changes. With x = 1 both rounds must give 1.
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(render(rt->eval_source("site_pt->x").release_value()), "1");
        if (reset) {
            // The member of the state, reached through the arrow: the object stays alive and drops
            // its definitions. The call with a dot in the other branch belongs to the optional and
            // destroys the object.
            rt->reset();
        } else {
            // Destroys the old state before the new one is built in the same storage. `emplace`
            // would do this by itself; written out, the end of one state and the start of the next
            // are two visible steps.
            rt.reset();
            rt.emplace();
        }
        // Again a single definition of the same name, so that the number of definitions matches
        // the one the site saw before. Only the initial value differs, 2 in place of 1, and it is
        // what tells the new type from the old.
        ASSERT_FALSE(rt->eval_source("define site_pt => type { data x = 2 }").is_error());
        // The text must stay the same as in the warm-up above, character for character, since
        // equal text is what leads back to the same cached tree. Another spelling would be parsed
        // into a tree with nothing remembered, and the test would prove nothing.
        auto answer = rt->eval_source("site_pt->x");
        // Stops the test before the value is released, as the result holds none when the
        // evaluation failed; the message shows the error in its place.
        ASSERT_FALSE(answer.is_error()) << answer.error().text();
        // An answer of 1 would mean that the site still made objects from the type of the earlier
        // state. The suffix says which of the two ways of losing the definitions was in use.
        EXPECT_EQ(render(answer.release_value()), "2") << (reset ? "after a reset" : "in a new state");
    }
}

}

}
