/*
 * Exercises the parser over the main grammar, from statement separation, operators and calls to
 * queries, definitions and conditionals. Most tests are tables that pair source text with the
 * printed tree, or with an error and its position, and go to expect_all. The printed form puts
 * operators first, so `1 + 2 * 3 - 4` becomes `(- (+ 1 (* 2 3)) 4)` and grouping can be read off
 * directly. The last tests compare legacy names, check the source ranges of errors and confirm
 * that hint fields are still unset after parsing.
 */
#include "parser_test_support.h"

#include <span>

#include <gtest/gtest.h>

namespace tanvo {

using testing_support::Case;
using testing_support::expect_all;
using testing_support::parsed;

// Semicolons and line breaks both separate statements, and empty statements leave no node, so a
// source of separators and comments prints as an empty string.
TEST(Parser, StatementLoop)
{
    // An `else` directly before the closing brace, with or without semicolons between, is dropped.
    // Followed by a value it is an ordinary name, hence `(+ else 2)`. A missing brace is reported
    // at the opener, for example 2:3 for `a\n  { b`, while a wrong separator is reported where it
    // stands.
    Case const cases[] = {
        { "", "" },
        { " ; /* c */ ;; // d", "" },
        { "a; b", "a; b" },
        { "a\nb", "a; b" },
        { "{ 1; else }", "{1}" },
        { "{ 1; else ; ; }", "{1}" },
        { "{ 1; ELSE }", "{1}" },
        { "{ 1; else 2 }", "{1; (+ else 2)}" },
        { "{", "error: expected `}` at 1:1" },
        { "a\n  { b", "error: expected `}` at 2:3" },
        { "f(a, b,)", "f(a, b)" },
        { "f(a; b)", "error: expected `,` at 1:4" },
        { "1 +", "error: unexpected end of input at 1:4" },
        { "1 + 'abc", "error: unterminated string literal at 1:5" },
    };
    expect_all(cases);
}

// Two operands side by side on one line are joined with `+`. The right one takes in
// multiplication, so `x 2 * 3` is `(+ x (* 2 3))`, but an explicit `+` after the join is not
// absorbed: `a b + c` ends the first statement and starts `(+ c)`. The word `where` also stops the
// join, so that it can begin a query clause.
TEST(Parser, OperatorsAndAssignments)
{
    // Assignments and `=>` group to the right and arithmetic to the left. Range bounds take whole
    // sums, so `1 + 1 to 2 * 3` becomes `generateSeries((+ 1 1), (* 2 3))`, with `by` as a third
    // argument. A ternary accepts `|` or `:` and fills a missing else with void. Unary operators
    // bind tighter than binary ones but looser than `->`: `-a * b` negates `a` alone, while
    // `-a->b` negates the result of the member call.
    Case const cases[] = {
        { "a = b = c", "(= a (= b c))" },
        { "a += 1", "(+= a 1)" },
        { "a -= 1; a *= 2; a /= 3; a %= 4", "(-= a 1); (*= a 2); (/= a 3); (%= a 4)" },
        { "a := 1", "(:= a 1)" },
        { "a := b = 1", "(:= a (= b 1))" },
        { "a == 1", "(== a 1)" },
        { "f(1) = 2", "(= f(1) 2)" },
        { "1 + 2 * 3 - 4", "(- (+ 1 (* 2 3)) 4)" },
        { "a || b && c", "(|| a (&& b c))" },
        { "a OR b And c", "(or a (and b c))" },
        { "a < b == c > d", "(== (< a b) (> c d))" },
        { "a .. b + 1", "(.. a (+ b 1))" },
        { "a === b !== c !>> d >> e", "(>> (!>> (!== (=== a b) c) d) e)" },
        { "a <= b >= c", "(>= (<= a b) c)" },
        { "a / b % c * d", "(* (% (/ a b) c) d)" },
        { "1 to 10 by 2", "generateSeries(1, 10, 2)" },
        { "1 TO 3", "generateSeries(1, 3)" },
        { "1 + 1 to 2 * 3", "generateSeries((+ 1 1), (* 2 3))" },
        { "c ? 1", "(? c 1 void)" },
        { "c ? 1 : 2", "(? c 1 2)" },
        { "c ? 1 | 2", "(? c 1 2)" },
        { "a ? b | c ? d | e", "(? a b (? c d e))" },
        { "1 to 3 ? a | b", "(? generateSeries(1, 3) a b)" },
        // The else branch is a whole expression, so it takes the association.
        { "x ? y | z => w", "(? x y (=> z w))" },
        { "(x ? y | z) => w", "(=> (? x y z) w)" },
        { "a => b => c", "(=> a (=> b c))" },
        { "a => { b }", "(=> a {b})" },
        { "handle => 'x'", "(=> handle {'x'})" },
        { "handle => { 'x' }", "(=> handle {'x'})" },
        { "Handle_Error => 'x'", "(=> Handle_Error {'x'})" },
        { "handlefailure(1) => 'x'", "(=> handlefailure(1) {'x'})" },
        { "foo => 'x'", "(=> foo 'x')" },
        { "x / y", "(/ x y)" },
        { "if: a; x /if", "(if a [x])" },
        { "x / if", "error: expected expression at 1:3" },
        { "a b", "(+ a b)" },
        { "'a' 'b'", "(+ 'a' 'b')" },
        { "'x' 2 * 3", "(+ 'x' (* 2 3))" },
        { "x 2 * 3", "(+ x (* 2 3))" },
        { "a b + c", "(+ a b); (+ c)" },
        { "a == b c", "(== a (+ b c))" },
        { "#a #b $c", "(+ (+ #a #b) $c)" },
        { "a where b", "a; (+ where b)" },
        { "a\n.. b", "a; ..b()" },
        { "a .. b", "(.. a b)" },
        { "#i..10", "(.. #i 10)" },
        { "$i..#j.k", "(.. $i #j.k)" },
        { "-x", "(- x)" },
        { "+x", "(+ x)" },
        { "not x == y", "(== (not x) y)" },
        { "NOT x", "(not x)" },
        { "!!x", "(! (! x))" },
        { "- -x", "(- (- x))" },
        { "--x", "error: expected expression at 1:1" },
        { "++x", "error: expected expression at 1:1" },
        { "-a->b", "(- a->b())" },
        { "-a * b", "(* (- a) b)" },
        { "-1", "(- 1)" },
        { "\\foo", "__tanvo_memberstream(void, 'foo')" },
        { "\\'odd name'", "__tanvo_memberstream(void, 'odd name')" },
        { "\\+", "__tanvo_memberstream(void, '+')" },
        { "\\(name)", "__tanvo_memberstream(void, name)" },
        { "\\#m", "__tanvo_memberstream(void, #m)" },
        { "\\foo(1)", "invoke[__tanvo_memberstream(void, 'foo')](1)" },
        { "\\name->invoke(1)", "__tanvo_memberstream(void, 'name')->invoke(1)" },
        { "\\(x", "error: expected `)` at 1:2" },
        { "\\)", "error: expected method name at 1:2" },
        { "\\", "error: unexpected end of input at 1:2" },
    };
    // Two rows depend on layout or context. `x / if` fails at the slash, because a slash followed
    // by `if` is taken as a closing tag despite the space. `a\n.. b` is two statements, because
    // `..` at the start of a line begins an inherited call instead of continuing a range.
    expect_all(cases);
}

// Calling something other than a plain name prints as `invoke[...]`, so `f(1)(2)` calls the result
// of `f(1)`. A line break separates `#c` from a following `(1)`, yet it does not cut a method name
// off from its arguments, nor `x` from a following `++`.
TEST(Parser, PostfixForms)
{
    // A method call may be wrapped in parentheses after the arrow, and `a->(b: 1, 2)` equals
    // `a->b(1, 2)`. `&` acts like `->` when a name or a quoted name follows; before a number it
    // does not, which gives `(+ a 1)`. If the closing parenthesis never comes, the error points at
    // the opening one, 1:4, while an unwanted token such as the `1` in `a->(b 1)` is reported at
    // its own place, 1:7.
    Case const cases[] = {
        { "f(1)(2)", "invoke[f(1)](2)" },
        { "(x)(1)", "invoke[x](1)" },
        { "#c\n(1)", "#c; 1" },
        { "#c (1)", "invoke[#c](1)" },
        { "a->b", "a->b()" },
        { "a->b()", "a->b()" },
        { "a->b(1, 2)", "a->b(1, 2)" },
        { "a->b: 1, 2", "a->b(1, 2)" },
        { "a->b\n(1)", "a->b(1)" },
        { "a->b(1)->c", "a->b(1)->c()" },
        { "a->'size'", "a->'size'()" },
        { "a->+(1)", "a->+(1)" },
        { "a->==(1)", "a->==(1)" },
        { "a->(b)", "a->b()" },
        { "a->(b(1))", "a->b(1)" },
        { "a->(b: 1, 2)", "a->b(1, 2)" },
        { "a->(b: 1, -k, 2,)", "a->b(1, k=true, 2)" },
        { "a->(b: )", "a->b()" },
        { "a->(b", "error: expected `)` at 1:4" },
        { "a->(b(1)", "error: expected `)` at 1:4" },
        { "a->(b: 1", "error: expected `)` at 1:4" },
        { "a->(b: 1 ; 2)", "error: expected `,` at 1:10" },
        { "a->(b 1)", "error: expected `)` at 1:7" },
        { "a->", "error: expected method name at 1:4" },
        { "a->#b", "error: expected method name at 1:4" },
        { "a->\\b", "__tanvo_memberstream(a, 'b')" },
        { "a->\\(name)", "__tanvo_memberstream(a, name)" },
        { "a->\\(name", "error: expected `)` at 1:5" },
        { "a->\\(name; x)", "error: expected `)` at 1:10" },
        { "a&b(1)", "a->b(1)" },
        { "a&'b'", "a->'b'()" },
        { "a&b: 1", "a->b(1)" },
        { "a & 1", "(+ a 1)" },
        { "x++", "(post++ x)" },
        { "x--", "(post-- x)" },
        { "x++ ++", "(post++ (post++ x))" },
        { "x\n++", "(post++ x)" },
    };
    expect_all(cases);
}

// Keywords are recognised in any case, and `Self` is shorthand for `#self`. `return` and `yield`
// take a value only from the same line: a line break, a `;` or the end of the enclosing block
// leaves them bare.
TEST(Parser, PrimaryExpressions)
{
    // Integers up to 170141183460469231731687303715884105727, which is 2^127 - 1, print plainly,
    // and larger ones carry an `n`. The hex rows sit on both sides of that edge: 0x7fff... is the
    // last plain value and 0x8000... the first with the suffix. A decimal too large for a double,
    // `1e400`, becomes inf instead of an error.
    Case const cases[] = {
        { "TRUE False Null VOID", "(+ (+ (+ true false) null) void)" },
        { "NaN", "NaN" },
        { "INFINITY", "inf" },
        { "True()", "invoke[true]()" },
        { "Self", "#self" },
        { "Foo(1)", "Foo(1)" },
        { "foo: 1, 2", "foo(1, 2)" },
        { "return", "return" },
        { "return\n1", "return; 1" },
        { "return 1", "(return 1)" },
        { "{ return }", "{return}" },
        { "return; 1", "return; 1" },
        { "return ^", "error: expected expression at 1:8" },
        { "{^ yield ^}", "{^yield^}" },
        { "yield 1; yieldhome; returnhome 2", "(yield 1); yieldhome; (returnhome 2)" },
        { "0x10", "16" },
        { "0X7fffffffffffffffffffffffffffffff", "170141183460469231731687303715884105727" },
        { "0x80000000000000000000000000000000", "170141183460469231731687303715884105728n" },
        { "0x", "error: invalid integer literal `0x` at 1:1" },
        { "1e3 2.5 .5", "(+ (+ 1000.0 2.5) 0.5)" },
        { "1e400", "inf" },
        { "1234567890123456789012345678901234567890", "1234567890123456789012345678901234567890n" },
        { "170141183460469231731687303715884105727", "170141183460469231731687303715884105727" },
        { "(1 + 2)", "(+ 1 2)" },
        { "(1", "error: expected `)` at 1:1" },
        { "(1 2", "error: expected `)` at 1:1" },
        { "(1 ;", "error: expected `)` at 1:4" },
        { "(:)", "staticarray" },
        { "(: 1, 2,)", "staticarray(1, 2)" },
        { "(: -k, x = 1)", "staticarray((- k), (= x 1))" },
        { "(: 1", "error: expected `)` at 1:1" },
        { "(: 1 2 ;", "error: expected `,` at 1:8" },
        { ".name", "#self->name()" },
        { ".name(1)", "#self->name(1)" },
        { ".'q'", "#self->'q'()" },
        { ".name: 1", "error: expected expression at 1:6" },
        { "::'my tag'", "::my tag" },
        { "::+", "::+" },
        { "::name", "::name" },
        { "::#x", "error: expected method name at 1:3" },
        { "inherited", "inherited" },
        { "inherited(1)", "inherited(1)" },
        { "Inherited->m(1)", "..m(1)" },
        { "inherited->m: 1", "..m(1)" },
        { "..m", "..m()" },
        { "..'m'(2)", "..m(2)" },
        { "&", "__tanvo_identity" },
        { "@#x", "#x" },
        { "@f(1)->g", "f(1)->g()" },
        { "->{ 1 }", "{1}" },
        { "-> 1", "error: expected capture body after `->` at 1:4" },
        { "{ 1 }", "{1}" },
        { "1 + /**! doc */ 2", "error: expected expression at 1:5" },
        { ")", "error: expected expression at 1:1" },
        { "\xC3\xA9", "error: expected expression at 1:1" },
    };
    // Inside `(: ...)` the entries are ordinary expressions, so `-k` is a negation and `x = 1` an
    // assignment, although in call arguments both have other meanings. A leading `.name` takes
    // arguments in parentheses but not after a colon, whereas `inherited->m: 1` accepts the colon.
    expect_all(cases);
}

// A dash before a bare word makes a keyword argument, with the value true unless one follows after
// `=` or a space. Before a number, a variable or a parenthesis the dash is a negation. A literal
// before `=` is a key as well, as in `2=3`.
TEST(Parser, CallArguments)
{
    // An `=` after a name or variable splits into two positional arguments, so `f(x = 1)` prints
    // as `f(x, 1)`. It splits once: `f(#x = #y = 1)` keeps `(= #y 1)` whole. `:=` is not split,
    // nor is an assignment to `local(y)`.
    Case const cases[] = {
        { "f()", "f" },
        { "f(1,)", "f(1)" },
        { "f(,)", "error: expected expression at 1:3" },
        { "f(-verbose)", "f(verbose=true)" },
        { "f(-verbose, 1)", "f(verbose=true, 1)" },
        { "f(-Path='x')", "f(Path='x')" },
        { "f(-limit 10)", "f(limit=10)" },
        { "f(-1, -#x, -(a))", "f((- 1), (- #x), (- a))" },
        { "f('a'=1, 2=3)", "f(a=1, 2=3)" },
        { "f('a'=)", "f(a=true)" },
        { "f('a')", "f('a')" },
        { "f(:#list)", "f(__tanvo_spread__=#list)" },
        { "f(x = 1)", "f(x, 1)" },
        { "f(#x = #y = 1)", "f(#x, (= #y 1))" },
        { "f(local(y = 2))", "f(local(y=2))" },
        { "f(local(y) = 2)", "f((= local(y) 2))" },
        { "f(x := 1)", "f((:= x 1))" },
        { "f(1", "error: expected `)` at 1:2" },
        { "f(1 ; 2)", "error: expected `,` at 1:5" },
        { "f(1 2)", "f((+ 1 2))" },
        { "name: 1, 2\nx", "name(1, 2); x" },
        { "name:\nx", "name; x" },
        { "name: 1,\n2", "name(1); 2" },
        { "(name: 1,\n 2)", "name(1, 2)" },
        { "f(name: 1,\n2)", "error: expected `,` at 2:1" },
        { "name: a, b;", "name(a, b)" },
        { "name: a]", "error: expected expression at 1:8" },
        { "if: c; name: a, /if", "(if c [name(a)])" },
        { "name: -flag\nx", "name(flag=true); x" },
        { "name: -flag, -v 1", "name(flag=true, v=1)" },
        { "name: :#a, 'k'=2", "name(__tanvo_spread__=#a, k=2)" },
        { "name: x = 1", "name(x, 1)" },
    };
    // Arguments after a colon end at a line break, even after a comma, so `name: 1,\n2` is two
    // statements. Plain parentheses around the call let it run over lines, but the argument list
    // of another call does not, hence the error at 2:1 for `f(name: 1,\n2)`.
    expect_all(cases);
}

// A query is a source, then optional clauses in the order written, then a required action such as
// `select`, `do` or `sum`. When the action is missing, the error stands where it was expected, for
// instance 1:25 just past the end of `with x in #a where x > 1`.
TEST(Parser, Queries)
{
    // Further sources need their own `with`; a comma is rejected at 1:13, although the tree prints
    // the sources in one comma-separated list. Ascending order is the default and leaves no mark,
    // while `desc` and `Descending` print alike. Keywords ignore case but names keep theirs, as
    // the `X` row shows. Inside a source, `by` gives the step of the range.
    Case const cases[] = {
        { "with x in #a select x", "(with x in #a select x)" },
        { "with x in #a with y in #b where x == y select x", "(with x in #a, y in #b where (== x y) select x)" },
        { "with x in #a, y in #b select x", "error: expected query action at 1:13" },
        { "with i in 1 to 5 select i", "(with i in generateSeries(1, 5) select i)" },
        { "with i in 0 to 10 by 5 do { x }", "(with i in generateSeries(0, 10, 5) do [x])" },
        { "with x in #a order by x->size desc, x select x", "(with x in #a order(x->size() desc, x) select x)" },
        { "with x in #a order by x ASC, y Descending, z DESC select x",
            "(with x in #a order(x, y desc, z desc) select x)" },
        { "with x in #a skip 2 take 3 where x select x", "(with x in #a skip 2 take 3 where x select x)" },
        { "with x in #a let y = x * 2 where y > 1 select y", "(with x in #a let y=(* x 2) where (> y 1) select y)" },
        { "with x in #a group by x->k sum x", "(with x in #a group x->k() sum x)" },
        { "with x in #a average x; with x in #a min x; with x in #a max x",
            "(with x in #a average x); (with x in #a min x); (with x in #a max x)" },
        { "with x in #a where x > 1", "error: expected query action at 1:25" },
        { "with x in #a do => x", "(with x in #a do x)" },
        { "with x in #a do => { x }", "(with x in #a do [x])" },
        { "WITH X IN #a SELECT X", "(with X in #a select X)" },
        { "with x in #a select x + 1 y", "(with x in #a select (+ (+ x 1) y))" },
        { "with #x in #a select x", "error: expected identifier at 1:6" },
        { "with x #a", "error: expected `in` at 1:8" },
        { "with x in #a order x", "error: expected `by` at 1:20" },
        { "with x in #a let y x", "error: expected `=` at 1:20" },
        { "with x in #a ; 1", "error: expected query action at 1:14" },
    };
    expect_all(cases);
}

// Two kinds of brackets in the printed tree matter here: `{...}` is a capture used as a value,
// while `[...]` is a list of statements serving as the body of an `if` or a definition. The same
// braces in the source can give either, depending on where they stand.
TEST(Parser, BlocksAndCaptures)
{
    // A block opened with `{^` ends only at `^}`, so a lone `}` fails at 1:6 in `{^ 1 }`. The
    // caret and the brace may be spaced apart, as in `{^ ^ }`. Line breaks separate statements
    // inside, and values side by side are still joined.
    Case const cases[] = {
        { "{}", "{}" },
        { "{^^}", "{^^}" },
        { "{^ ^ }", "{^^}" },
        { "{^ 1; 2 ^}", "{^1; 2^}" },
        { "{^ 1\n 2 ^}", "{^1; 2^}" },
        { "{^ 1 2 ^}", "{^(+ 1 2)^}" },
        { "{^ 1 }", "error: expected expression at 1:6" },
        { "{^ 1", "error: expected `^}` at 1:1" },
        { "{ 1", "error: expected `}` at 1:1" },
        { "if (a) => { a; b }", "(if a [a; b])" },
        { "if (a) { a; b }", "(if a [a; b])" },
        { "if (a) => a", "(if a a)" },
        { "x = { 1 }", "(= x {1})" },
        { "f({ 1 })", "f({1})" },
        { "{ { 1 } }", "{{1}}" },
    };
    expect_all(cases);
}

// Access words are taken before the name, so `define public(x)` has used up `public` and misses
// its name at 1:14. With a receiver or a parameter list, `type` after the arrow is a plain name
// rather than the start of a type definition.
TEST(Parser, Definitions)
{
    // Parameter names are compared without case. A bare `...` is named `rest`, so `(rest, ...)` is
    // a duplicate, reported at the dots, 1:16. A rest parameter must come last and may not have a
    // default. A dash marks a keyword parameter, with or without a default.
    Case const cases[] = {
        { "define f => 1", "define f() => 1" },
        { "define f() => { 1 }", "define f() => [1]" },
        { "define private t->m(a) :: string => #a", "define private t->m(a) :: string => #a" },
        { "define PROTECTED g => 1", "define protected g() => 1" },
        { "define name=(v) => 1", "define name=(v) => 1" },
        { "define t->name=(v) => 1", "define t->name=(v) => 1" },
        { "define t->+(rhs) => 1", "define t->+(rhs) => 1" },
        { "define t->'odd name'() => 1", "define t->odd name() => 1" },
        { "define public(x) => 1", "error: expected identifier at 1:14" },
        { "define private => 1", "error: expected identifier at 1:16" },
        { "define t->m => type { x }", "define t->m() => (+ type {x})" },
        { "define f() => type", "define f() => type" },
        { "define f => => 1", "define f() => 1" },
        { "define f(a, -b, c = 1, ...more::array) => 1", "define f(a, -b, c=1, ...more::array) => 1" },
        { "define f(a::integer, -b::string = 'x') => 1", "define f(a::integer, -b::string='x') => 1" },
        { "define f(...) => 1", "define f(...rest) => 1" },
        { "define f(a, b,) => 1", "define f(a, b) => 1" },
        { "define f(rest, ...) => 1", "error: duplicate parameter `rest` at 1:16" },
        { "define f(A, a) => 1", "error: duplicate parameter `a` at 1:13" },
        { "define f(-a, ...A) => 1", "error: duplicate parameter `A` at 1:17" },
        { "define f(x, ..., y) => 1", "error: rest parameter must be last at 1:16" },
        { "define f(...a, ...b) => 1", "error: rest parameter must be last at 1:14" },
        { "define f(...a = 1) => 1", "error: rest parameter cannot have a default value at 1:15" },
        { "define f(...a b) => 1", "error: expected `,` at 1:15" },
        { "define f(...a", "error: expected `)` at 1:9" },
        { "define f(a b) => 1", "error: expected `,` at 1:12" },
        { "define f(a", "error: expected `)` at 1:9" },
        { "define f(a,", "error: expected identifier at 1:12" },
        { "define f(#a) => 1", "error: expected identifier at 1:10" },
        { "define f(a::1) => 1", "error: expected identifier at 1:13" },
        { "define f", "error: expected `=>` at 1:9" },
        { "define f() :: x", "error: expected `=>` at 1:16" },
        { "define 'f' => 1", "error: expected identifier at 1:8" },
        { "/**! doc */ ; define f => 1", "define f() doc=/**! doc */ => 1" },
        { "/**! a */ /**! b */ define f => 1", "define f() doc=/**! b */ => 1" },
        { "/**! doc */ x = 1\ndefine f => 1", "(= x 1); define f() => 1" },
        { "local(a, b = 2, 'c' = 3)", "local(a, b=2, c=3)" },
        { "var(x); global(x); VAR(y)", "var(x); var(x); var(y)" },
        { "local()", "local()" },
        { "local(x::integer = 5)", "local(x=5)" },
        { "local: a = 1, b", "local(a=1, b)" },
        { "local: a = 1,\nb", "local(a=1); b" },
        { "local(#n = 1)", "local([(= #n 1)])" },
        { "local(x) = 1", "(= local(x) 1)" },
        { "local x = 1", "error: expected `(` at 1:7" },
        { "local(x::1)", "error: expected identifier at 1:10" },
        { "local(x", "error: expected `)` at 1:6" },
        { "local(x y)", "error: expected `,` at 1:9" },
    };
    // A doc comment survives an empty statement, and the later of two wins, but another statement
    // before the `define` discards it. In the declaration rows `global` prints as `var`, and the
    // type in `x::integer` is required to be a name but is not printed. `local(#n = 1)` holds the
    // assignment as an expression instead of a named variable.
    expect_all(cases);
}

// Three styles share one tree: a single expression, a braced body, and the old form closed by
// `/if`. `else if` on one line becomes a further branch of the same node, but when a line break
// follows `else`, the second `if` is a separate node inside the else part.
TEST(Parser, Conditionals)
{
    // In a braced body an `else` on the line of an inner `if` belongs to that inner one; after a
    // line break it goes to the outer. Braces may also hold the whole chain, so `{ x else (b) y
    // else z }` gives two conditions and a final else, and another `else` after that is an error.
    Case const cases[] = {
        { "if (a) b", "(if a b)" },
        { "if (a) => b", "(if a b)" },
        { "IF (a) b ELSE c", "(if a b else c)" },
        { "if (a) b else => c", "(if a b else c)" },
        { "if (a) b else { c }", "(if a b else [c])" },
        { "if (a) { x } else if (b) { y } else { z }", "(if a [x] b [y] else [z])" },
        { "if (a) { x } else (b) { y } else { z }", "(if a [x] b [y] else [z])" },
        { "if (a) x else if (b) y", "(if a x b y)" },
        { "if (a) { x else (b) y else z }", "(if a [x] b [y] else [z])" },
        { "if (a) { x else if (b) y }", "(if a [x] b [y])" },
        { "if (a) { x else if (b) y } else z", "(if a [x] b [y] else z)" },
        { "if (a) { x; y else }", "(if a [x; y] else [])" },
        { "if (a) { x else y else z }", "error: unexpected `else` after else branch at 1:24" },
        { "if (a) { if (c) d\n else e }", "(if a [(if c d)] else [e])" },
        { "if (a) { if (c) d else e }", "(if a [(if c d else e)])" },
        { "if (c) d\nelse e", "(if c d else e)" },
        { "if (c) d else\nif (e) f", "(if c d else (if e f))" },
        { "if (a)\nx\nelse\ny\n/if", "(if a [x] else [y])" },
        { "if (a)\n{ x }", "(if a [x])" },
        { "if (a)\n=> x", "(if a x)" },
        { "if: a; x; else: b; y; else; z; /if", "(if a [x] b [y] else [z])" },
        { "if: a; x; /IF\nif: b; y; /If\nif: c; z; /i_f", "(if a [x]); (if b [y]); (if c [z])" },
        // The statement ends after the closing tag, but a juxtaposition may continue it.
        { "if: a; x; /if; if: b; y; /if", "(+ (if a [x]) (if b [y]))" },
        { "if: a; x; else (b); y; /if", "(if a [x] b [y])" },
        { "if: a; x; else: ; y; /if", "(if a [x] else [y])" },
        { "if: a; x; else y; /if", "(if a [x] else [y])" },
        { "if: a; x; else if (b) y; /if", "(if a [x] else [(if b y)])" },
        { "if (a); x; /if", "(if a [x])" },
        { "if (a); x", "error: expected `/if` at 1:4" },
        { "if: a; x; else: b; y", "error: expected `/if` at 1:3" },
        { "if: a; x; else; y", "error: expected `/if` at 1:3" },
        { "if: a; x; else (b", "error: expected `)` at 1:16" },
        { "if (a", "error: expected `)` at 1:4" },
        { "if a", "error: expected `(` at 1:4" },
        { "if (a) x else if (b", "error: expected `)` at 1:18" },
        { "if (a) { x", "error: expected `}` at 1:8" },
        { "if (a) { x else if (b", "error: expected `)` at 1:20" },
        { "{ if (a) b else }", "{(if a b else [])}" },
    };
    // In the tagged form `else: b` adds a condition, while `else` or `else:` followed by `;` opens
    // the final part. `else if (b) y` nests a whole new `if` there instead of adding a branch. A
    // missing `/if` is reported at the `:` or `(` after the first `if`, 1:3 or 1:4, even when the
    // text stops inside a later branch.
    expect_all(cases);
}

// The comparison ignores case and underscores but still needs the whole name, so `handle` does not
// match `handle_error`.
TEST(Parser, LegacyNames)
{
    struct NameCase {
        std::string_view a;
        std::string_view b;
        bool matches;
    };
    // Lowering follows Unicode and may lengthen a name: İ becomes `i` plus a combining dot, so
    // names cannot be ruled out by their lengths. It is lowering and not full case folding, so ß
    // does not match SS. A name of underscores alone equals the empty one. Some literals are split
    // because `e` and `f` are hex digits and would otherwise join the escape before them.
    NameCase const cases[] = {
        { "if", "IF", true },
        { "if", "i_f", true },
        { "define_tag", "DefineTag", true },
        { "define_tag", "definetag", true },
        { "define_type", "Define__Type", true },
        { "handle", "handle_error", false },
        { "handle", "handleerror", false },
        { "\xC3\x84rger", "\xC3\xA4rger", true },           // lowered beyond ASCII
        { "\xC4\xB0" "f", "i\xCC\x87" "f", true },          // İ lowers to two characters
        { "stra\xC3\x9F" "e", "STRASSE", false },
        { "_", "", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(legacy_name_matches(c.a, c.b), c.matches) << c.a << " / " << c.b;
}

// For a variable where a name is required, the error range covers just the `#` or `$`, one
// character, and leaves out the name after it. In `::#x` that is offsets 2 to 3.
TEST(Parser, ErrorsMarkOnlyTheSigilOfAVariable)
{
    struct MarkCase {
        std::string_view source;
        uint64_t start;
        uint64_t end;
    };
    MarkCase const cases[] = {
        { "::#x", 2, 3 },
        { "with $x in #a select x", 5, 6 },
        { "define f(#a) => 1", 9, 10 },
        { "a->b", 0, 0 },  // no error: the marking needs a variable token
    };
    for (auto const& c : cases) {
        auto result = parse(c.source);
        // An end of zero marks the row that must parse. It skips the rest of the loop body, whose
        // assertion demands an error and would otherwise stop the test.
        if (c.end == 0) {
            EXPECT_FALSE(result.is_error());
            continue;
        }
        ASSERT_TRUE(result.is_error()) << c.source;
        EXPECT_EQ(result.error().start(), c.start) << c.source;
        EXPECT_EQ(result.error().end(), c.end) << c.source;
    }
}

// The position lies past the trailing blanks, not right after the `+`. The source has five
// characters, so the column, counted from one, is 6 and the offset, counted from zero, is 5; start
// equals end because nothing is left to cover.
TEST(Parser, ErrorAtEndOfInputCoversTheEndToken)
{
    auto result = parse("a +  ");
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().text(), "unexpected end of input at 1:6");
    EXPECT_EQ(result.error().start(), 5u);
    EXPECT_EQ(result.error().end(), 5u);
}

// The parser leaves call and method hints at None, even for names such as `loop` and `Array` that
// could suggest one.
TEST(Parser, LeavesHintsAndSlotsEmpty)
{
    // `loop(1)` has no closing tag ahead, so it stays a plain call and is reached by the check on
    // ast::Call.
    auto program = MUST(parse("loop(1); #x->size; local(y); Array(1)"));
    // Searching the text of the whole program also covers nested nodes, which the loop below does
    // not visit because it looks at top-level statements.
    EXPECT_EQ(ast::program_debug_text(program).find("Some("), std::string::npos);
    for (auto const& statement : program) {
        auto const& e = statement.unwrapped();
        // get_if gives null for other node kinds, so a statement that is neither a call nor a
        // member call passes through without a hint check.
        if (auto const* call = e.get_if<ast::Call>()) {
            EXPECT_EQ(call->call_hint, ast::CallHint::None);
        }
        if (auto const* target = e.get_if<ast::TargetCall>()) {
            EXPECT_EQ(target->method_hint, ast::MemberHint::None);
        }
    }
}

}
