/*
 * Checks how code blocks become numbered capture records, how those records run, and which runtime
 * state they touch. Most tests evaluate a small source text to get a capture id, invoke that id,
 * then compare the rendered result and inspect the record or the Runtime. Some set up the state by
 * hand instead, such as member frames, resume indexes or a suspended loop, so that one situation
 * can be tested without the script that would lead to it. Records carry state between calls, so
 * the order of invocations inside a test matters.
 */
#include "ast.h"
#include "runtime/control/captures.h"
#include "runtime/state.h"
#include "value_items.h"

#include <gtest/gtest.h>

namespace tanvo {

namespace {

// Folds failure into the returned text behind an `error: ` prefix, so a single string comparison
// covers both outcomes and a failing script shows its message in the test output.
std::string eval_text(Runtime& rt, std::string_view source)
{
    auto result = rt.eval_source(source);
    if (result.is_error())
        return "error: " + result.error().text();
    return render(result.value());
}

// Returns the bare id, which is how tests reach the record in `rt.captures`. The source must
// evaluate to a plain capture; a continuation, though also accepted by `capture_id`, fails the
// kind check here.
uint64_t make_capture(Runtime& rt, std::string_view source)
{
    auto result = rt.eval_source(source);
    EXPECT_FALSE(result.is_error()) << source;
    EXPECT_TRUE(result.value().is(ValueKind::Capture)) << source;
    // Kept as a variable would keep it: a capture lives as long as a value holds it.
    static std::vector<Value> kept;
    // The vector is static, so it holds captures from every test and Runtime until the process
    // ends; the returned id alone would not keep the record alive.
    kept.push_back(result.value());
    return result.value().number();
}

// By default a `return` in the body stays contained. Tests that need named locals or the kind of
// the result call `invoke_capture` directly, since this gives back only text.
std::string invoke_text(Runtime& rt, uint64_t id, std::vector<Value> values = {}, ReturnPolicy policy = CONTAIN_RETURN)
{
    auto result = invoke_capture(rt, id, std::move(values), policy);
    if (result.is_error())
        return "error: " + result.error().text();
    return render(result.value());
}

// Makes an owned copy, as callers often pass an error taken from a temporary result.
std::string message_of(TanvoError const& error) { return std::string(error.message()); }

// Gives a literal a source position. A bare `ast::Literal` has none, and the position test mixes
// both forms.
ast::Expr spanned_literal(std::string text, SourceSpan span)
{
    return ast::spanned(ast::Literal { Value::string(std::move(text)) }, span);
}

}

// ==== Registry ====

TEST(CaptureRegistry, IdsCountFromOneInEveryState)
{
    Runtime rt;
    EXPECT_EQ(make_capture(rt, "{ 1 }"), 1u);
    EXPECT_EQ(make_capture(rt, "{ 1 }"), 2u);
    EXPECT_EQ(make_capture(rt, "{ 1 }"), 3u);
    // The three sources are identical, yet each evaluation adds its own record; equal bodies are
    // not shared.
    EXPECT_EQ(rt.captures.size(), 3u);
    // Reset also restarts the numbering: the next capture is 1 again, not 4.
    rt.reset();
    EXPECT_TRUE(rt.captures.empty());
    EXPECT_EQ(make_capture(rt, "{ 1 }"), 1u);
}

TEST(CaptureRegistry, PositionComesFromTheStatements)
{
    Runtime rt;
    std::vector<ast::Expr> three = {
        spanned_literal("a", { 2, 3, 10, 13 }),
        ast::Literal { Value::string("b") },
        spanned_literal("c", { 4, 5, 30, 33 }),
    };
    Value made = rt.store_capture(nullptr, three, false, std::nullopt);
    auto const& with_spans = rt.captures.at(made.number());
    ASSERT_TRUE(with_spans.position);
    EXPECT_EQ(with_spans.position->line, 2u);
    EXPECT_EQ(with_spans.position->column, 3u);
    EXPECT_EQ(with_spans.position->start, 10u);
    EXPECT_EQ(with_spans.position->end, 33u);

    // The first statement decides whether there is a position at all: a span on a later one does
    // not help, and an empty body has nothing to take it from.
    std::vector<ast::Expr> unspanned_first = { ast::Literal { Value::null() }, spanned_literal("x", { 1, 1, 0, 3 }) };
    EXPECT_FALSE(rt.captures.at(rt.store_capture(nullptr, unspanned_first, false, std::nullopt).number()).position);
    EXPECT_FALSE(rt.captures.at(make_capture(rt, "{ }")).position);
    // A position given by the caller wins.
    SourceSpan given { 9, 9, 90, 99 };
    EXPECT_EQ(rt.captures.at(rt.store_capture(nullptr, three, false, given).number()).position->line, 9u);
}

TEST(CaptureRegistry, SelfAndMemberContextOnlyInsideAMethod)
{
    Runtime rt;
    auto const& top = rt.captures.at(make_capture(rt, "{ 1 }"));
    EXPECT_FALSE(top.self);
    EXPECT_FALSE(top.home_frame);
    EXPECT_TRUE(top.member_frames.empty());

    // No method really runs. The local `self`, the member frame and the source path are put in
    // place by hand, and the capture copies what it finds at the moment it is made.
    rt.set_local("self", Value::string("me"));
    rt.frames.members.push_back({ "widget", "draw" });
    rt.includes.source_paths.push_back("/site/page.rorar");
    auto const& inside = rt.captures.at(make_capture(rt, "{ 1 }"));
    ASSERT_TRUE(inside.self);
    EXPECT_EQ(render(*inside.self), "me");
    ASSERT_TRUE(inside.home_frame);
    EXPECT_EQ(inside.home_frame->method, "draw");
    ASSERT_EQ(inside.member_frames.size(), 1u);
    EXPECT_EQ(inside.member_frames[0].receiver, "widget");
    ASSERT_TRUE(inside.source_path);
    EXPECT_EQ(*inside.source_path, "/site/page.rorar");
}

TEST(CaptureRegistry, EachCaptureKeepsTheFileItWasMadeIn)
{
    Runtime rt;
    std::vector<std::pair<uint64_t, std::string_view>> made;
    rt.includes.source_paths.push_back("/site/page.rorar");
    made.push_back({ make_capture(rt, "{ 1 }"), "/site/page.rorar" });
    made.push_back({ make_capture(rt, "{ 2 }"), "/site/page.rorar" });
    rt.includes.source_paths.push_back("/site/part.rorar");
    made.push_back({ make_capture(rt, "{ 3 }"), "/site/part.rorar" });
    rt.includes.source_paths.pop_back();
    made.push_back({ make_capture(rt, "{ 4 }"), "/site/page.rorar" });
    // Replaces the top entry in place, so the depth of the stack stays the same while the path
    // changes by one letter. A path remembered by depth alone would be wrong for capture 5.
    rt.includes.source_paths.back() = "/site/page.rorarx";
    made.push_back({ make_capture(rt, "{ 5 }"), "/site/page.rorarx" });
    // Checked after all the pushes and pops, which shows that a record holds the path from its
    // creation and does not follow the current stack.
    for (auto const& [id, path] : made) {
        auto const& record = rt.captures.at(id);
        ASSERT_TRUE(record.source_path) << id;
        EXPECT_EQ(*record.source_path, path) << id;
    }
}

TEST(CaptureRegistry, BlockArguments)
{
    EXPECT_EQ(message_of(capture_id(std::nullopt, "loop").error()), "loop requires a capture block");
    EXPECT_EQ(message_of(capture_id(Value::small_integer(5), "loop").error()),
        "loop capture block must be capture, got integer");
    // A continuation is accepted wherever a capture block is, and its number serves as the id.
    EXPECT_EQ(MUST(capture_id(Value::continuation(7), "loop")), 7u);

    std::vector<EvaluatedArg> none;
    // Having no block and no arguments is not an error here: the result is an empty optional,
    // unlike `capture_id`, which demands a block.
    EXPECT_FALSE(MUST(lifecycle_capture_id(std::nullopt, none, "define_atbegin")));
    std::vector<EvaluatedArg> text = { { Value::string("x"), std::nullopt } };
    EXPECT_EQ(message_of(lifecycle_capture_id(std::nullopt, text, "define_atbegin").error()),
        "define_atbegin capture body must be capture, got string");
    std::vector<EvaluatedArg> continuation = { { Value::continuation(4), "whatever" } };
    EXPECT_EQ(MUST(lifecycle_capture_id(std::nullopt, continuation, "define_atbegin")), 4u);
    // When both are given, the block wins over the argument: 2, not 4.
    EXPECT_EQ(MUST(lifecycle_capture_id(Value::capture(2), continuation, "define_atbegin")), 2u);

    std::vector<EvaluatedArg> named = {
        { Value::capture(1), "select" },
        { Value::small_integer(3), "filter" },
        { Value::capture(2), "where" },
    };
    // The order of the arguments decides, not the order of the names. `filter` comes before
    // `where` in the list, so its integer is the match and fails, although `where` holds a usable
    // capture.
    EXPECT_EQ(message_of(capture_arg(named, { "where", "filter" }).error()), "filter requires a capture");
    EXPECT_EQ(MUST(capture_arg(named, { "select" })), 1u);
    // An argument without a name matches no name, which gives an empty result and no error.
    std::vector<EvaluatedArg> unnamed = { { Value::capture(1), std::nullopt } };
    EXPECT_FALSE(MUST(capture_arg(unnamed, { "where" })));
}

// ==== Invocation ====

TEST(CaptureInvocation, ReturnPolicies)
{
    Runtime rt;
    uint64_t id = make_capture(rt, "{ return 5; 6 }");
    EXPECT_EQ(invoke_text(rt, id), "5");
    EXPECT_FALSE(rt.pending_return);
    // The value comes back as before, but it is also left in `pending_return` so that the code
    // around the capture can return too.
    EXPECT_EQ(invoke_text(rt, id, {}, PROPAGATE_RETURN), "5");
    ASSERT_TRUE(rt.pending_return);
    EXPECT_EQ(render(*rt.pending_return), "5");
    // No caller consumes the pending value here, so it is cleared by hand; the last check must see
    // only what the detached call does.
    rt.pending_return.reset();
    detach_capture(rt, id);
    EXPECT_EQ(invoke_text(rt, id, {}, PROPAGATE_RETURN), "5");
    EXPECT_FALSE(rt.pending_return);  // a detached capture returns only from itself
}

TEST(CaptureInvocation, YieldResumesInTheSameFrame)
{
    Runtime rt;
    // Statement 0 sets `#x` to `a` and statement 1 yields, so the record resumes at index 2. The
    // second call runs just statement 2, giving `a` + `:` + `b`, and the index returns to 0.
    uint64_t id = make_capture(rt, "{ #x = #1; yield 'first'; #x + ':' + #1 }");
    EXPECT_EQ(invoke_text(rt, id, { Value::string("a") }), "first");
    EXPECT_EQ(rt.captures.at(id).resume_index, 2u);
    // The local set before the yield is still there; the positional value is this call's.
    EXPECT_EQ(invoke_text(rt, id, { Value::string("b") }), "a:b");
    EXPECT_EQ(rt.captures.at(id).resume_index, 0u);
    EXPECT_TRUE(rt.captures.at(id).resume_scopes.empty());

    // The yield is the second of two statements, so nothing is left to resume. Had the frame been
    // kept, `#y` would go from 1 to 2 on the second call.
    uint64_t last = make_capture(rt, "{ #y = (#y || 0) + 1; yield #y }");
    EXPECT_EQ(invoke_text(rt, last), "1");
    // Yielding from the last statement starts over in a new frame.
    EXPECT_EQ(invoke_text(rt, last), "1");
}

TEST(CaptureInvocation, SignalsAndFlags)
{
    Runtime rt;
    // The signal ends the body with an empty value, dropping the 1, and leaves its flag set in
    // `rt.loops` after the call for a surrounding loop to act on.
    EXPECT_EQ(invoke_text(rt, make_capture(rt, "{ 1; loop_abort; 2 }")), "");
    EXPECT_TRUE(rt.loops.abort);
    EXPECT_EQ(invoke_text(rt, make_capture(rt, "{ loop_continue }")), "");
    EXPECT_TRUE(rt.loops.next);
    uint64_t home = make_capture(rt, "{^ 'a'; yieldhome 'h'; 'b' ^}");
    EXPECT_EQ(invoke_text(rt, home), "h");
    // The yielded value is both the result and the new buffer content; the `a` collected before it
    // is not part of either.
    EXPECT_EQ(rt.captures.at(home).auto_collect_buffer, "h");
    EXPECT_EQ(invoke_text(rt, make_capture(rt, "{ returnhome 'r'; 1 }")), "r");
    EXPECT_EQ(invoke_text(rt, 999), "error: unknown capture `999`");
}

TEST(CaptureInvocation, MergeScopeKeepsTheBodysLocals)
{
    Runtime rt;
    rt.set_local("kept", Value::small_integer(1));
    // `#kept` exists outside, so the body writes to that variable under both policies. `#fresh` is
    // born in the capture's own frame and reaches the caller's scope only with the merging policy.
    uint64_t id = make_capture(rt, "{ #kept = 2; #fresh = 3 }");
    (void)invoke_capture(rt, id, {}, PROPAGATE_RETURN);
    EXPECT_EQ(eval_text(rt, "#kept"), "2");  // an enclosing variable is shared, not merged
    EXPECT_EQ(eval_text(rt, "#fresh"), "");
    (void)invoke_capture(rt, id, {}, PROPAGATE_AND_MERGE);
    EXPECT_EQ(eval_text(rt, "#fresh"), "3");
}

TEST(CaptureInvocation, NamedLocalsAreDefinedInTheFrame)
{
    Runtime rt;
    uint64_t id = make_capture(rt, "{ #Item + #1 }");
    // Defined as `ITEM` but read as `#Item`: the lookup ignores case. Named locals work beside
    // positional values, so 40 + 2 gives 42.
    NamedLocal locals[] = { { "ITEM", Value::small_integer(40) } };
    auto result = invoke_capture(rt, id, { Value::small_integer(2) }, CONTAIN_RETURN, locals);
    EXPECT_EQ(render(MUST(std::move(result))), "42");
}

TEST(CaptureInvocation, StateIsRestoredOnEveryPath)
{
    Runtime rt;
    rt.frames.members.push_back({ "widget", "draw" });
    // Made inside a member frame that is then removed, so invoking has to bring that frame back
    // for the body and take it away again even though the division fails.
    uint64_t inside = make_capture(rt, "{ 1 / 0 }");
    rt.frames.members.clear();
    size_t scopes = rt.scopes.size();
    auto failed = invoke_capture(rt, inside, {}, CONTAIN_RETURN);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text(), "operator `/` cannot divide by zero at 1:5");
    EXPECT_EQ(rt.scopes.size(), scopes);
    EXPECT_TRUE(rt.capture_call_stack.empty());
    EXPECT_TRUE(rt.capture_body_stack.empty());
    EXPECT_TRUE(rt.frames.members.empty());
}

TEST(CaptureInvocation, ErrorsWithoutPositionTakeTheCaptures)
{
    Runtime rt;
    // The first statement restarts unconditionally, so the body would loop forever without the
    // limit. The reported 1:3 is where the body's first statement starts.
    uint64_t id = make_capture(rt, "{ currentcapture->restart; 1 }");
    auto result = invoke_capture(rt, id, {}, CONTAIN_RETURN);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().text(), "capture restart limit exceeded at 1:3");
}

// ==== Body evaluation ====

TEST(CaptureBody, CollectsOrKeepsTheLastValue)
{
    Runtime rt;
    EXPECT_EQ(invoke_text(rt, make_capture(rt, "{^ 1; void; 'a'; null ^}")), "1a");
    EXPECT_EQ(invoke_text(rt, make_capture(rt, "{ 1; 'last' }")), "last");
    // Tested by kind, because an empty text alone would not show that a collecting body with no
    // statements gives a string and not void.
    auto empty = invoke_capture(rt, make_capture(rt, "{^ ^}"), {}, CONTAIN_RETURN);
    EXPECT_TRUE(MUST(std::move(empty)).is(ValueKind::String));
}

TEST(CaptureBody, AbortMarkStopsAfterTheStatement)
{
    Runtime rt;
    uint64_t id = make_capture(rt, "{ 'ran'; 'also' }");
    // The mark is set before the call, yet the first statement still runs: it is looked at after a
    // statement, not before.
    rt.aborted = true;
    EXPECT_EQ(invoke_text(rt, id), "ran");
}

TEST(CaptureBody, MatchFrameSkipsStatementsUntilACaseRuns)
{
    Runtime rt;
    uint64_t id = make_capture(rt, "{ 'a'; 'b' }");
    // With a match frame on top that is not running, both statements are skipped. Once `running`
    // is set, the same body runs to its end and gives `b`.
    rt.frames.matches.push_back(MatchFrame {});
    EXPECT_EQ(invoke_text(rt, id), "");
    rt.frames.matches.back().running = true;
    EXPECT_EQ(invoke_text(rt, id), "b");
}

TEST(CaptureBody, RestartIsHonouredOnlyForTheInnermostCapture)
{
    Runtime rt;
    uint64_t outer = make_capture(rt, "{ #n = (#n || 0) + 1; #n }");
    (void)invoke_capture(rt, outer, {}, CONTAIN_RETURN);
    rt.captures.at(outer).resume_index = 1;
    restart_capture(rt, outer);  // nothing runs: the record alone goes back to the start
    EXPECT_EQ(rt.captures.at(outer).resume_index, 0u);
    EXPECT_FALSE(rt.restart_request);

    // Restarting twice, then going on: the collected text starts over each time.
    Runtime counting;
    // The counter lives outside the capture, so restarts do not lose it. Passes one and two
    // restart at 1 and 2; at 3 the body goes on to `y`. Without clearing the collected text the
    // result would be `xxxy`.
    counting.set_local("runs", Value::small_integer(0));
    uint64_t id = make_capture(counting, "{^ #runs += 1; 'x'; (#runs < 3) ? currentcapture->restart; 'y' ^}");
    EXPECT_EQ(invoke_text(counting, id), "xy");
    EXPECT_EQ(eval_text(counting, "#runs"), "3");
}

TEST(CaptureBody, ResumesASuspendedWhileLoop)
{
    Runtime rt;
    uint64_t condition = make_capture(rt, "{ #1 < 4 }");
    uint64_t body = make_capture(rt, "{ yield #1 * 100; #1 }");
    uint64_t outer = make_capture(rt, "{ 'not evaluated while the loop is suspended' }");
    // The body yielded in the middle of iteration 2.
    rt.captures.at(body).resume_index = 1;
    // The counter starts at 2 and the body resumes at its second statement, giving 2. Then 3 < 4
    // holds, and the new iteration yields 3 * 100.
    rt.captures.at(outer).suspended_loop = SuspendedLoop { 0, 2, 10, hold_capture(rt, condition), hold_capture(rt, body) };

    // Iteration 2 finishes ("2"), iteration 3 yields again, so the capture yields too.
    EXPECT_EQ(invoke_text(rt, outer), "300");
    ASSERT_TRUE(rt.captures.at(outer).suspended_loop);
    EXPECT_EQ(rt.captures.at(outer).suspended_loop->counter, 3);
    EXPECT_EQ(rt.captures.at(outer).resume_index, 0u);
    // Iteration 3 finishes and the condition ends the loop: the text of what ran after resuming.
    EXPECT_EQ(invoke_text(rt, outer), "3");
    EXPECT_FALSE(rt.captures.at(outer).suspended_loop);
    // The loop count used while resuming is removed again, both after the yield and after the
    // normal end.
    EXPECT_TRUE(rt.loops.counts.empty());
}

// ==== Invoking values ====

TEST(InvokeValue, ByKind)
{
    Runtime rt;
    // Passes every value as an unnamed argument and turns errors into text, so each kind of callee
    // needs one line.
    auto invoke = [&](Value callee, std::vector<Value> values) {
        std::vector<EvaluatedArg> args;
        for (auto& value : values)
            args.push_back({ std::move(value), std::nullopt });
        auto result = invoke_value(rt, std::move(callee), std::move(args));
        return result.is_error() ? "error: " + message_of(result.error()) : render(result.value());
    };
    Value items = Value::array({ Value::string("a"), Value::string("b"),
        pair_value(Value::string("k"), Value::string("v")) });
    EXPECT_EQ(invoke(Value::small_integer(3), {}), "error: integer is not invokable");
    EXPECT_EQ(invoke(Value::map(), {}), "error: map is not invokable");
    EXPECT_EQ(invoke(items, {}), "");
    // Positions count from 1, so 2 gives `b`. A position past the end gives nothing instead of an
    // error, and a string looks for a pair with that key.
    EXPECT_EQ(invoke(items, { Value::small_integer(2) }), "b");
    EXPECT_EQ(invoke(items, { Value::small_integer(9) }), "");
    EXPECT_EQ(invoke(items, { Value::string("k") }).find("v") != std::string::npos, true);
    EXPECT_EQ(invoke(items, { Value::string("missing") }), "");
    ObjectValue list = ObjectValue::make("list");
    // The items field lets the object be invoked like the array it holds; the widget below has no
    // such field and is refused.
    list.insert_field(std::string(COLLECTION_ITEMS_FIELD), Value::array({ Value::small_integer(7) }));
    EXPECT_EQ(invoke(Value::object(list), { Value::small_integer(1) }), "7");
    EXPECT_EQ(invoke(Value::object(ObjectValue::make("widget")), {}), "error: object is not invokable");

    Value handler = make_each_handler(rt);
    EXPECT_EQ(invoke(handler, { Value::string("one"), Value::string("dropped") }), "");
    EXPECT_EQ(invoke(handler, {}), "");
    // Each call adds one entry from its first argument. The call without arguments adds an empty
    // one, hence the trailing separator.
    EXPECT_EQ(render_values(close_each_handler(handler)), "one, ");
    EXPECT_EQ(invoke(Value::each_handler(6), {}), "error: unknown runtime callback `6`");
}

TEST(InvokeValue, CapturesDropKeywordNames)
{
    Runtime rt;
    // The named argument keeps its place as a positional value: 1 * 10 + 2. Its name does not
    // become a local, so `#a` is empty in the next line.
    EXPECT_EQ(eval_text(rt, "#c = { #1 * 10 + #2 }; #c(-a=1, 2)"), "12");
    EXPECT_EQ(eval_text(rt, "#d = { #a }; #d(-a=1)"), "");
}

// ==== The running capture ====

TEST(CaptureContext, CurrentCaptureByPlace)
{
    Runtime rt;
    EXPECT_EQ(eval_text(rt, "currentcapture->type_name"), "void");
    EXPECT_TRUE(MUST(rt.eval_source("currentcapture")).is_void());
    Value inside = MUST(rt.eval_source("#c = { currentcapture }; #c()"));
    ASSERT_TRUE(inside.is(ValueKind::Capture));
    Value continuation = MUST(rt.eval_source("#k = { current_continuation }; #k()"));
    ASSERT_TRUE(continuation.is(ValueKind::Continuation));
    // Captures and continuations share one numbering. The second block is the next one made, so
    // its number is one higher.
    EXPECT_EQ(continuation.number(), inside.number() + 1);

    rt.includes.source_paths.push_back("/site/page.rorar");
    // Outside any capture the result was void above; with an unknown tag being handled, it is a
    // map describing the call. The name comes from this stack and the file from the source paths.
    rt.frames.unknown_tags.push_back("greet");
    Value forwarded_map = MUST(rt.eval_source("currentcapture"));
    auto const& forwarded = forwarded_map.map_entries();
    EXPECT_EQ(forwarded.size(), 6u);
    EXPECT_EQ(render(forwarded.at("calledname")), "greet");
    Value plain_map = MUST(rt.eval_source("currentcontinuation"));
    auto const& plain = plain_map.map_entries();
    EXPECT_EQ(plain.size(), 4u);
    EXPECT_EQ(render(plain.at("callsite_file")), "/site/page.rorar");
}

}
