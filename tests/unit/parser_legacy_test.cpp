/*
 * Pins down how the parser reads old-style block syntax, where an opener such as `loop(3)` is
 * ended by a later `/loop`, and what type and trait bodies may hold. Most tests list source text
 * beside the expected printed tree, or the expected error with its line and column, and pass the
 * table to expect_all. The rest parse a source themselves and inspect nodes for doc comments,
 * spans and hints, or the error from deeply nested input. One test runs a Parser object by hand,
 * because the look-ahead counter is read from that object after the parse.
 */
#include "parser_internal.h"
#include "parser_test_support.h"

#include <array>
#include <span>

#include <gtest/gtest.h>

namespace tanvo {

using testing_support::Case;
using testing_support::expect_all;
using testing_support::parsed;
using testing_support::repeated;

// These openers turn into a block only if a matching closing tag lies ahead. With `/loop` present,
// `loop(3)\nx` becomes one association with the body `{x}`; without it the same text stays a plain
// call followed by a separate statement, and no error is raised.
TEST(LegacyForms, LookAheadBlocks)
{
    // Tags match without regard to case or underscores, so `/lo_op` closes `loop`, and `records`
    // and `rows` may close one another. An opener that goes on as a larger expression, as in
    // `loop(1) + 2`, starts no block, which leaves its tag behind to fail at 2:1. When openers
    // nest, the first `/loop` ends the inner block and the second the outer one.
    Case const cases[] = {
        { "loop(3)\nx\n/loop", "(=> loop(3) {x})" },
        { "loop(3)\nx", "loop(3); x" },
        { "loop(3)\n{ x }", "loop(3); {x}" },
        { "loop(3) { x }\n/loop", "error: expected expression at 2:1" },
        { "loop(3)\n=> { x }", "(=> loop(3) {x})" },
        { "loop: 3; x; y; /LOOP", "(=> loop(3) {x; y})" },
        { "loop: 3; x; /Loop\nloop: 3; x; /lo_op", "(=> loop(3) {x}); (=> loop(3) {x})" },
        { "Loop(1);\na / b\n/loop", "(=> Loop(1) {(/ a b)})" },
        { "loop(2)\nloop(3)\nx\n/loop\n/loop", "(=> loop(2) {(=> loop(3) {x})})" },
        { "loop(1);\n\n/loop", "(=> loop(1) {})" },
        { "loop(1) + 2\n/loop", "error: expected expression at 2:1" },
        { "inline(-database='d');\nx\n/inline", "(=> inline(database='d') {x})" },
        { "records;\nx\n/rows", "(=> records {x})" },
        { "rows;\nx\n/Record", "(=> rows {x})" },
        { "inline(1);\nx", "inline(1); x" },
    };
    expect_all(cases);
}

// Unlike `loop`, these openers demand their closing tag once they are read as a block.
// `handle;\nx` therefore fails with an error placed at the opener, 1:1, where `loop(3)\nx` would
// fall back to two statements. A `=>` body lifts the demand for a tag.
TEST(LegacyForms, CommittedBlocks)
{
    // `handle` and `handle_error` are separate names here, so `/handle_error` does not close
    // `handle` and is reported at its own place, 3:1. After `handle =>` a bare expression is
    // wrapped in a capture, giving `{'x'}`, while a body already in braces is not wrapped twice.
    Case const cases[] = {
        { "namespace_using('x');\ny\n/namespaceusing", "(=> namespace_using('x') {y})" },
        { "namespace_using('x');", "error: expected `/namespace_using` at 1:1" },
        { "handle;\nx\n/handle", "(=> handle {x})" },
        { "handle_error;\nx\n/handleerror", "(=> handle_error {x})" },
        { "HandleFailure;\nx\n/handle_failure", "(=> HandleFailure {x})" },
        { "handle;\nx\n/handle_error", "error: expected expression at 3:1" },
        { "handle;\nx", "error: expected `/handle` at 1:1" },
        { "handle => 'x'", "(=> handle {'x'})" },
        { "protect;\nx;\n/protect", "(=> protect {x})" },
        { "protect; 1", "error: expected `/protect` at 1:1" },
        { "protect;", "error: expected `/protect` at 1:1" },
        { "protect; handle_error; log(1); /handle_error; risky(); /protect",
            "(=> protect {(=> handle_error {log(1)}); risky})" },
        // A handler read apart still takes a modern body.
        { "protect; handle => { log(1) }; risky(); /protect", "(=> protect {(=> handle {log(1)}); risky})" },
        { "protect; handle(1) => log(1); /protect", "(=> protect {(=> handle(1) {log(1)})})" },
        { "protect => { x }", "(=> protect {x})" },
        { "protect(1)\n=> { x }", "(=> protect(1) {x})" },
    };
    expect_all(cases);
}

// The block form is rewritten to a call of `__tanvo_legacy_iterate`. A second argument that
// declares one bare variable leaves the positional arguments and returns as two keywords, its name
// and its scope: `local` gives 'local', while `var` and `global` both give 'thread'.
TEST(LegacyForms, Iterate)
{
    // In the tagged form a second argument of another shape, such as `#item`, `local(item = 1)` or
    // `local(a, b)`, is dropped without an error, but a third argument stays, so `iterate(#list,
    // local(a, b), 3)` ends up with `(#list, 3)`. Without a tag or a `=>` body the call keeps its
    // name and its arguments.
    Case const cases[] = {
        { "iterate(#list, local(item));\nx\n/iterate",
            "(=> __tanvo_legacy_iterate(#list, __tanvo_iterate_var='item', __tanvo_iterate_scope='local') {x})" },
        { "iterate(#list, var(item));\nx\n/iterate",
            "(=> __tanvo_legacy_iterate(#list, __tanvo_iterate_var='item', __tanvo_iterate_scope='thread') {x})" },
        { "iterate: #list, global(item);\nx\n/iterate",
            "(=> __tanvo_legacy_iterate(#list, __tanvo_iterate_var='item', __tanvo_iterate_scope='thread') {x})" },
        { "iterate(#list, #item);\nx\n/iterate", "(=> __tanvo_legacy_iterate(#list) {x})" },
        { "iterate(#list, local(item = 1));\nx\n/iterate", "(=> __tanvo_legacy_iterate(#list) {x})" },
        { "iterate(#list, local(a, b), 3);\nx\n/iterate", "(=> __tanvo_legacy_iterate(#list, 3) {x})" },
        { "iterate(#list);\nx\n/iterate", "(=> __tanvo_legacy_iterate(#list) {x})" },
        { "iterate(#list, local(item))\nx", "iterate(#list, local(item)); x" },
        // A block after `=>` is no legacy body, but a declared loop variable still names it.
        { "iterate(#list, local(item)) => { x }",
            "(=> __tanvo_legacy_iterate(#list, __tanvo_iterate_var='item', __tanvo_iterate_scope='local') {x})" },
        { "iterate(#list, #item) => { x }", "(=> iterate(#list, #item) {x})" },
    };
    expect_all(cases);
}

// Both forms accept either their closing tag or a lone `}` as the end of the body. They differ
// when neither is found: `define_type` falls back to a plain call, while `define_tag` fails with
// an expected `}` at 1:1. In the `{ x }` row the inner block uses up the one brace, so the type
// body is left open.
TEST(LegacyForms, DefineTypeAndTag)
{
    // The name comes from the first argument that is not a `-key` one, so `-x = 1` is passed over
    // to reach 'p'. For tags, `-required` adds a plain parameter and `-optional` one that defaults
    // to null. The 'area' row yields `(w, h=null)` because 'W' repeats 'w' in another case and is
    // dropped. A value such as `#x` names no parameter, and `-other` adds none. Inside a type body
    // the tag gains that type as its receiver, printed as `t->x()`.
    Case const cases[] = {
        { "define_type('point');\nlocal('x' = 1)\nlocal('y' = 2)\n/define_type",
            "(type point {local(x=1); local(y=2)})" },
        { "DefineType: ::point;\nx\n/definetype;", "(type point {x})" },
        { "define_type('point');\nx\n}", "(type point {x})" },
        { "define_type('point');\nx", "define_type('point'); x" },
        { "define_type(-x = 1, 'p');\nx\n/define_type", "(type p {x})" },
        { "define_type(-x = 'q');\nx\n/define_type", "error: define_type requires a type name at 1:1" },
        { "define_type('p');\n{ x }", "error: expected `}` at 1:1" },
        // A closing tag anywhere ahead chooses the tag style over braces.
        { "define_type('p');\nx\n/define_type\n}", "error: expected expression at 4:1" },
        { "define_type('t');\ndefine_tag('x');\n1\n/define_tag\n/define_type", "(type t {define t->x() => [1]})" },
        { "define_tag('area', -required='w', -optional='h', -required='W');\n#w * #h\n/define_tag",
            "define area(w, h=null) => [(* #w #h)]" },
        { "define_tag('f', -required=#x, -Optional=::o, -other='p');\n1\n/definetag", "define f(o=null) => [1]" },
        { "define_tag(-required='w');", "error: define_tag requires a tag name at 1:1" },
        { "define_tag('f');\nx\n}", "define f() => [x]" },
        { "define_tag('f');\nx", "error: expected `}` at 1:1" },
        { "define_tag('x') => 1", "(=> define_tag('x') 1)" },
    };
    expect_all(cases);
}

// A doc comment in front of the legacy form is discarded, whereas the same comment before a modern
// `define` is stored on the method.
TEST(LegacyForms, DefineTagKeepsNoDocComment)
{
    auto program = MUST(parse("/**! d */\ndefine_tag('f');\n1\n/define_tag"));
    // Stops the test here if the count is off, because the next line indexes the first statement.
    ASSERT_EQ(program.size(), 1u);
    // The reference points into program, so program has to stay alive while method is used.
    auto const& method = *program[0].unwrapped().as<ast::Define>().method;
    EXPECT_FALSE(method.doc_comment);
    // At the top level there is no enclosing type to supply a receiver.
    EXPECT_FALSE(method.receiver);
}

// A look-ahead from every opener must not rescan the rest of the file: the closing tags are
// indexed once per parse, so the tokens read by all look-aheads together stay one pass.
TEST(LegacyForms, LookAheadReadsTheTokensOnce)
{
    struct LongFile {
        std::string_view name;
        std::string source;
        // Holds the expected statement count, and also serves below to tell the input that must
        // fail from the one that must parse.
        size_t statements;
    };
    constexpr size_t COUNT = 20000;
    // A round of the first source is one block, so 20000 rounds give 20000 statements. A round of
    // the second leaves three statements, `loop(1)`, `inline(2)` and `x`, and the last tag adds
    // one to make 60001. That source has 40000 openers with no match; if each of them scanned to
    // the end, they would together read about 20000 times the length of the file.
    LongFile const files[] = {
        // Every opener finds its tag at once.
        { "closed loops", repeated("loop(1);\nx\n/loop\n", COUNT), COUNT },
        // No opener finds one: each would scan to the end of the file.
        { "unclosed openers", repeated("loop(1);\ninline(2);\nx\n", COUNT) + "/rows", 3 * COUNT + 1 },
    };
    for (auto const& file : files) {
        auto tokens = MUST(lexer::lex(file.source));
        // The size has to be taken before the tokens are moved into the parser on the next line.
        size_t token_count = tokens.size();
        Parser parser(std::move(tokens));
        // Driving the parser directly keeps the object at hand, so its look-ahead counter can
        // still be read after the parse, even after a failed one.
        auto program = parser.parse_until_with_unclosed_token(std::nullopt);
        // 60001 marks the unclosed source; the closed one carries 20000 and takes the other
        // branch.
        if (file.statements == 3 * COUNT + 1) {
            // The trailing tag is no statement: the parse fails there, after every look-ahead.
            ASSERT_TRUE(program.is_error()) << file.name;
        } else {
            ASSERT_FALSE(program.is_error()) << file.name << ": " << program.error().text();
            EXPECT_EQ(program.value().size(), file.statements) << file.name;
        }
        // Checked for the failing source too. The bound is the token count itself, so even a
        // second pass over the whole file would break it.
        EXPECT_LE(parser.lookahead_token_visits(), token_count) << file.name;
    }
}

// Nested blocks are nested nodes in the tree, and input nested too deeply has to come back as an
// ordinary error instead of exhausting the stack. Blocks and type bodies are tried separately, so
// a limit missing from either one shows up here.
TEST(LegacyForms, DeepNestingFailsWithoutCrashing)
{
    constexpr size_t DEEP = 5000;
    // The closing tags are needed for the nesting: without them the openers would be read as plain
    // calls, one after another, and the depth would stay flat.
    std::string loops = repeated("loop(1);\n", DEEP) + "x\n" + repeated("/loop\n", DEEP);
    auto deep_loops = parse(loops);
    // The error is read on the next line, so the test must stop here if the parse succeeded.
    ASSERT_TRUE(deep_loops.is_error());
    EXPECT_EQ(deep_loops.error().message(), "expression nested too deeply");

    // Here a definition stands directly inside the body of the one before it, which takes the
    // depth through type bodies rather than legacy blocks.
    std::string types = repeated("define T => type {\n", DEEP) + repeated("}\n", DEEP);
    auto result = parse(types);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "expression nested too deeply");

    // The two depths put the limit somewhere between them without fixing its value: 100 levels
    // must still parse and 5000 must not.
    constexpr size_t SHALLOW = 100;
    std::string fine = repeated("loop(1);\n", SHALLOW) + "x\n" + repeated("/loop\n", SHALLOW);
    EXPECT_FALSE(parse(fine).is_error());
    std::string fine_types = repeated("define T => type {\n", SHALLOW) + repeated("}\n", SHALLOW);
    EXPECT_FALSE(parse(fine_types).is_error());
}

// Clauses of a type body become calls whose first argument is the type's name, such as
// `type_parent('P', 'Base')`, while methods become definitions with the type as receiver. Trait
// imports are split into one call per name, whether the names are joined by `,` or `+`.
TEST(TypeBodies, Clauses)
{
    // An access word covers just the data item it precedes: in `data protected a = 1 + 2,
    // b::string`, `b` is public again. The word is consumed as access first, so `data public = 1`
    // still lacks a name at 1:32. A method written with `define` inside the body gets no receiver,
    // while a bare `util() => 1` and a legacy tag do. `/define_type` can also end a body opened by
    // a brace.
    Case const cases[] = {
        { "define P => type {\nparent Base\ndata x, private y::integer = 5\nonCreate(a) => {}\n}",
            "(type P {type_parent('P', 'Base'); type_data('P', 'x', access='public'); "
            "type_data('P', 'y', access='private', constraint='integer', default=5); define P->onCreate(a) => []})" },
        { "define Pool => THREAD { }", "(thread Pool {})" },
        { "define T => type { ; ; }", "(type T {})" },
        { "define T => type { data protected a = 1 + 2, b::string }",
            "(type T {type_data('T', 'a', access='protected', default=(+ 1 2)); "
            "type_data('T', 'b', access='public', constraint='string')})" },
        { "define T => type { data public = 1 }", "error: expected identifier at 1:32" },
        { "define T => type { trait { import Cmp, Each + Other } }",
            "(type T {type_trait_import('T', 'Cmp'); type_trait_import('T', 'Each'); type_trait_import('T', 'Other')})" },
        { "define T => type { trait { import A; import B } }",
            "(type T {type_trait_import('T', 'A'); type_trait_import('T', 'B')})" },
        { "define T => type { trait { Cmp } }", "error: expected `import` at 1:28" },
        { "define T => type { trait import A }", "error: expected `{` at 1:26" },
        { "define T => type { trait { import A", "error: expected `}` at 1:26" },
        { "define T => type { parent 'x' }", "error: expected identifier at 1:27" },
        { "define T => type {", "error: expected `}` at 1:18" },
        { "define T => type x", "error: expected `{` at 1:18" },
        { "define T => type { 1 }", "error: expected type data, parent, trait, or method section at 1:20" },
        { "define T => type { foo() }", "error: expected `=>` at 1:26" },
        { "define T => type {\ndata x\n/define_type;", "(type T {type_data('T', 'x', access='public')})" },
        { "define T => type {\ndefine util() => 1\nutil() => 1\n}", "(type T {define util() => 1; define T->util() => 1})" },
        { "define T => type { define_tag('x');\n1\n/define_tag }", "(type T {define T->x() => [1]})" },
        { "define T => type { define U => trait { } }", "(type T {(trait U {})})" },
    };
    expect_all(cases);
}

// Here an access word covers a whole comma-separated list. With `foo() => 1, bar() => 2` after
// `private`, both methods are private; when a line break replaces the comma, the list has ended
// and `bar` carries no access word.
TEST(TypeBodies, Methods)
{
    // Method names may be words, quoted strings, operators or a setter form such as `name=`. The
    // parameter list can be left out, and a doubled `=>` counts as one. A doc comment belongs to
    // the clause right after it, so the one before `data x` does not move on to `foo`.
    Case const cases[] = {
        { "define T => type { private foo() => 1 }", "(type T {define private T->foo() => 1})" },
        { "define T => type {\nprivate\nfoo() => 1, bar() => 2\n}",
            "(type T {define private T->foo() => 1; define private T->bar() => 2})" },
        { "define T => type {\nprivate\nfoo() => 1\nbar() => 2\n}",
            "(type T {define private T->foo() => 1; define T->bar() => 2})" },
        { "define T => type {\nprotected\nfoo() => 1,\n}", "(type T {define protected T->foo() => 1})" },
        { "define T => type {\nprivate\n}", "error: expected method name at 3:1" },
        { "define T => type {\nprivate\n#x\n}", "error: expected method name at 3:1" },
        // Without the `;` the next line's `+` would continue the body `1`.
        { "define T => type {\n'my name'() => 1;\n+(rhs) => 1;\n==(rhs) => 1\nname=(v) => 1\n}",
            "(type T {define T->my name() => 1; define T->+(rhs) => 1; define T->==(rhs) => 1; define T->name=(v) => 1})" },
        { "define T => type { a(x::integer) :: string => => #x, b => { 2 } }",
            "(type T {define T->a(x::integer) :: string => #x; define T->b() => [2]})" },
        { "define T => type {\n/**! d */\ndata x\n/**! m */\nfoo() => 1\n}",
            "(type T {type_data('T', 'x', access='public'); define T->foo() doc=/**! m */ => 1})" },
        { "define T => type {\n/**! d */\ndata x\nfoo() => 1\n}",
            "(type T {type_data('T', 'x', access='public'); define T->foo() => 1})" },
    };
    expect_all(cases);
}

// `require` yields a signature without a body, and `provide` yields a definition with the trait as
// receiver. An import stays one node that lists its names, so `import a + b, c` prints as `(import
// T a b c)`, unlike the separate calls in a type body.
TEST(TraitBodies, Clauses)
{
    // A trailing comma is accepted after a provided method but not after a required one, where a
    // further name is demanded. `provide` insists on a body. In the first row `.get(1)` shows that
    // a leading dot means a call on `#self`.
    Case const cases[] = {
        { "define T => trait {\nrequire size(), get(i::integer) :: string\nprovide first() => .get(1)\n}",
            "(trait T {(require T size()); (require T get(i::integer) :: string); define T->first() => #self->get(1)})" },
        { "define Cmp => Trait { }", "(trait Cmp {})" },
        { "define T => trait {}", "(trait T {})" },
        { "define T => trait { require a, }", "error: expected method name at 1:32" },
        { "define T => trait { provide a() => 1, }", "(trait T {define T->a() => 1})" },
        { "define T => trait { provide a => => 1, b() => { 2 } }", "(trait T {define T->a() => 1; define T->b() => [2]})" },
        { "define T => trait { provide }", "error: expected method name at 1:29" },
        { "define T => trait { provide a() }", "error: expected `=>` at 1:33" },
        { "define T => trait { import a b }", "error: expected trait import, require, or provide section at 1:30" },
        { "define T => trait { import a + b, c }", "(trait T {(import T a b c)})" },
        { "define T => trait { import 'a' }", "error: expected identifier at 1:28" },
        { "define T => trait {", "error: expected `}` at 1:19" },
        { "define T => trait x", "error: expected `{` at 1:19" },
        { "define T => trait { data x }", "error: expected trait import, require, or provide section at 1:21" },
    };
    expect_all(cases);
}

TEST(TraitBodies, DocComments)
{
    auto program = MUST(parse("/**! t */\ndefine T => trait {\n/**! r */\nrequire a, b\n/**! p */\nprovide c() => 1\n"
                              "/**! i */\nimport X\nprovide d() => 2\n}"));
    ASSERT_EQ(program.size(), 1u);
    auto const& trait = program[0].unwrapped().as<ast::TraitBody>();
    EXPECT_EQ(trait.doc_comment, "/**! t */");
    // The order is require a, require b, provide c, import X, provide d. The fifth check shows
    // that the comment before `import X` is not carried over to `d`.
    ASSERT_EQ(trait.body.size(), 5u);
    EXPECT_EQ(trait.body[0].as<ast::TraitRequire>().doc_comment, "/**! r */");
    EXPECT_FALSE(trait.body[1].as<ast::TraitRequire>().doc_comment);
    EXPECT_EQ(trait.body[2].as<ast::Define>().method->doc_comment, "/**! p */");
    EXPECT_FALSE(trait.body[4].as<ast::Define>().method->doc_comment);

    auto type = MUST(parse("/**! ty */ define T => type {}"));
    EXPECT_EQ(type[0].unwrapped().as<ast::TypeBody>().doc_comment, "/**! ty */");
}

// These calls have no text of their own in the source, so their name spans point at the clause
// they came from: the word `parent` for type_parent, but the declared name for type_data and
// type_trait_import.
TEST(TypeBodies, CallSpansNameTheirClause)
{
    auto program = MUST(parse("define P => type {\n  parent Base\n  data x\n  trait { import C }\n}"));
    auto const& body = program[0].unwrapped().as<ast::TypeBody>().body;
    // Also keeps the loop below from indexing past the three expected spans.
    ASSERT_EQ(body.size(), 3u);
    struct SpanCase {
        std::string_view name;
        uint64_t line, column, start, end;
    };
    // Lines and columns count from one, offsets from zero, and the end is exclusive. The first
    // line takes 19 characters with its line break, so `parent`, after two spaces, covers offsets
    // 21 to 27 and starts at column 3.
    SpanCase const cases[] = {
        { "type_parent", 2, 3, 21, 27 },
        { "type_data", 3, 8, 40, 41 },
        { "type_trait_import", 4, 18, 59, 60 },
    };
    for (size_t i = 0; i < body.size(); ++i) {
        auto const& call = body[i].as<ast::Call>();
        auto const& c = cases[i];
        EXPECT_EQ(call.name, c.name);
        auto const& span = call.name_span;
        // Comparing the four numbers as arrays reports a mismatch as one failure that shows the
        // whole span.
        EXPECT_EQ((std::array { span.line, span.column, span.start, span.end }),
            (std::array { c.line, c.column, c.start, c.end })) << c.name;
        EXPECT_EQ(call.call_hint, ast::CallHint::None);
    }
}

}
