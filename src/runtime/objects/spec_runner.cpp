// The describe/it test runner: groups, examples, their hooks and expect. It keeps no report:
// an example passes by returning and fails with an ordinary error that ends the script unless
// the script catches it.
#include "runtime/objects/spec_runner.h"

#include "eval.h"
#include "runtime/builtin.h"
#include "runtime/control/captures.h"
#include "runtime/names.h"
#include "runtime/state.h"

#include <fmt/format.h>

namespace tanvo {

namespace {

// The block's value is dropped; only an error passes on to the caller.
Result<void> run_block(Runtime& rt, uint64_t id)
{
    TRY(invoke_capture(rt, id, {}, CONTAIN_RETURN));
    return {};
}

// The block's capture id, or none when the call had no block.
Result<std::optional<uint64_t>> block_id(CallContext& cx, std::string_view name)
{
    // No block is a normal outcome that makes the caller do nothing, while a block that yields no
    // capture id is an error.
    if (!cx.block())
        return std::optional<uint64_t>();
    return std::optional<uint64_t>(TRY(capture_id(*cx.block(), name)));
}

// Runs the hooks in the order they were registered; the first that fails keeps the later ones from
// running.
Result<void> run_after_all_hooks(Runtime& rt, SpecFrame const& frame)
{
    for (uint64_t hook : frame.after_all_hooks)
        TRY(run_block(rt, hook));
    return {};
}

// Opens a frame, runs the block, closes the frame, then runs its afterAll hooks, even when the
// block failed. The description argument is not read.
Result<Value> group(CallContext& cx)
{
    auto id = TRY(block_id(cx, "describe"));
    if (!id)
        return Value();
    Runtime& rt = cx.runtime();
    // Hooks the block registers go into this frame, the innermost one.
    rt.frames.specs.emplace_back();
    // The outcome is kept instead of returned through TRY, since an early return would leave the
    // frame on the stack and skip the hooks.
    auto outcome = run_block(rt, *id);
    // The frame goes whatever the block did, so nested groups leave the stack as they found it.
    SpecFrame frame;
    if (!rt.frames.specs.empty()) {
        frame = std::move(rt.frames.specs.back());
        rt.frames.specs.pop_back();
    }
    // The frame is already off the stack, so a hook registered from within these goes to the
    // enclosing group, or runs at once if there is none. The local frame owns the held captures
    // until they have run.
    auto hooks = run_after_all_hooks(rt, frame);
    // When both the block and a hook failed, the block's error is the one reported.
    if (outcome.is_error())
        return outcome.release_error();
    if (hooks.is_error())
        return hooks.release_error();
    return Value();
}

// Runs the beforeEach hooks of every open group, outermost first, and then the body. With hook A
// in the outer group and B in the inner one, the order is A, B, body.
Result<Value> example(CallContext& cx)
{
    auto id = TRY(block_id(cx, "it"));
    if (!id)
        return Value();
    Runtime& rt = cx.runtime();
    // Hooks may register further hooks while running; run the ones present now.
    std::vector<uint64_t> hooks;
    for (auto const& frame : rt.frames.specs)
        hooks.insert(hooks.end(), frame.before_each_hooks.begin(), frame.before_each_hooks.end());
    // A failing hook ends the example before its body runs.
    for (uint64_t hook : hooks)
        TRY(run_block(rt, hook));
    TRY(run_block(rt, *id));
    return Value();
}

// Runs the block on the spot instead of storing it, so its position in the group matters: written
// after an example, it runs after that example.
Result<Value> before_all(CallContext& cx)
{
    auto id = TRY(block_id(cx, "beforeAll"));
    if (id)
        TRY(run_block(cx.runtime(), *id));
    return Value();
}

// The member pointer picks which list of the innermost frame receives the hook. Outside any group
// there is no frame to store it in, so the block runs at once. A beforeEach hook affects only
// examples that come after it.
Result<Value> register_hook(CallContext& cx, std::string_view name, std::vector<HeldCapture> SpecFrame::*hooks)
{
    auto id = TRY(block_id(cx, name));
    if (!id)
        return Value();
    Runtime& rt = cx.runtime();
    if (rt.frames.specs.empty())
        TRY(run_block(rt, *id));
    else
        (rt.frames.specs.back().*hooks).push_back(hold_capture(rt, *id));
    return Value();
}

Result<Value> before_each(CallContext& cx) { return register_hook(cx, "beforeEach", &SpecFrame::before_each_hooks); }
Result<Value> after_all(CallContext& cx) { return register_hook(cx, "afterAll", &SpecFrame::after_all_hooks); }

Result<Value> expect(CallContext& cx)
{
    auto args = cx.args();
    // With no arguments the answer is an object whose members, such as null and error,
    // call_spec_expect_member handles.
    if (args.empty())
        return Value::object(ObjectValue::make("expect"));
    Value const& first = args[0].value;
    // One argument is tested for truthiness; with two or more, the first is the expected value,
    // the second the actual one, and the rest are ignored. So `expect(3, 4)` fails with "expected
    // `3`, got `4`".
    if (args.size() == 1) {
        if (first.is_truthy())
            return Value();
        return TanvoError(fmt::format("expect failed: `{}` was not truthy", render(first)));
    }
    Value const& second = args[1].value;
    if (runtime::spec::spec_values_equal(first, second))
        return Value();
    return TanvoError(fmt::format("expect failed: expected `{}`, got `{}`", render(first), render(second)));
}

// ==== The members of expect objects ====

Result<void> expect_null(std::vector<EvaluatedArg> const& args)
{
    // A call without arguments tests null and so passes.
    Value tested = args.empty() ? Value() : args[0].value;
    if (tested.is(ValueKind::Null))
        return {};
    return TanvoError(fmt::format("expect->null failed: got `{}`", render(tested)));
}

// Decides whether expect->error asks for a block that succeeds: the code must be 0 and the text
// absent, empty or "no error". `(0, "no error")` asks for success, while `(0, "boom")` still asks
// for an error.
bool expects_success(std::vector<EvaluatedArg> const& args)
{
    if (args.empty() || as_integer(args[0].value) != i128(0))
        return false;
    if (args.size() < 2)
        return true;
    std::string text = render(args[1].value);
    return text.empty() || names::normalized_eq(text, "no error");
}

// A match anywhere in either form of the error is enough, and case counts.
bool error_mentions(TanvoError const& error, std::string_view text)
{
    return error.message().find(text) != std::string_view::npos || error.text().find(text) != std::string::npos;
}

// Keeps an error without a code apart from one with code 0 in failure messages: `None` against
// `Some(0)`.
std::string code_text(std::optional<i128> code)
{
    if (!code)
        return "None";
    return fmt::format("Some({})", i128_text(*code));
}

// Both checks must pass, and with no arguments any error will do. A first argument that is not an
// integer skips the code check; an integer never matches an error that has no code.
Result<void> check_error_code(TanvoError const& error, std::vector<EvaluatedArg> const& args)
{
    if (!args.empty()) {
        if (auto code = as_integer(args[0].value); code && error.code() != code)
            return TanvoError(fmt::format("expect->error failed: expected code {}, got {}",
                i128_text(*code), code_text(error.code())));
    }
    if (args.size() >= 2) {
        std::string text = render(args[1].value);
        if (!text.empty() && !error_mentions(error, text))
            return TanvoError(fmt::format("expect->error failed: expected `{}`, got `{}`", text, error.text()));
    }
    return {};
}

// Looks at the first argument only; an absent or empty text accepts any error.
Result<void> check_error_message(TanvoError const& error, std::vector<EvaluatedArg> const& args)
{
    if (args.empty())
        return {};
    std::string text = render(args[0].value);
    if (text.empty() || error_mentions(error, text))
        return {};
    return TanvoError(fmt::format("expect->errorMsg failed: expected `{}`, got `{}`", text, error.text()));
}

Result<void> expect_error(Runtime& rt, std::string_view member, std::vector<EvaluatedArg> const& args,
    std::optional<Value> const& block)
{
    uint64_t id = TRY(capture_id(block, "expect->error"));
    // On this path the block's own error is passed on unchanged. Only the member `error` can ask
    // for success; the errorMsg spellings always need a failure.
    if (member == "error" && expects_success(args))
        return run_block(rt, id);
    auto outcome = run_block(rt, id);
    if (!outcome.is_error())
        return TanvoError("expect->error failed: capture did not error");
    // The error is taken out of the outcome here, so a matching one goes no further and the script
    // carries on.
    TanvoError error = outcome.release_error();
    if (member == "error")
        return check_error_code(error, args);
    return check_error_message(error, args);
}

// Spellings that share a function behave identically, as describe and context do. Any number of
// arguments is let through, so the functions themselves must cope with none.
constexpr Builtin SPEC_GLOBALS[] = {
    { "describe", group, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "context", group, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "it", example, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "beforeall", before_all, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "before_all", before_all, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "beforeeach", before_each, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "before_each", before_each, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "afterall", after_all, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "after_all", after_all, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "expect", expect, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
};
static_assert(all_normalised(SPEC_GLOBALS));

}

namespace runtime::spec {

// Strings and tags compare by their text alone, so a tag and a string with the same characters are
// equal. Other pairs use the script's own equality, and structural comparison only when that
// operator gives an error.
bool spec_values_equal(Value const& a, Value const& b)
{
    bool a_text = a.is(ValueKind::String) || a.is(ValueKind::Tag);
    bool b_text = b.is(ValueKind::String) || b.is(ValueKind::Tag);
    if (a_text && b_text)
        return a.text() == b.text();
    auto equal = binary_op(BinaryOperator::Equal, a, b);
    if (!equal.is_error())
        return equal.value().is_truthy();
    return structurally_equal(a, b);
}

}

// The outer optional tells whether the member is handled here; the inner result tells whether the
// expectation held. Member names are compared in lower case, so the caller must pass them
// normalised.
std::optional<Result<Value>> call_spec_expect_member(Runtime& rt, Value const& receiver, std::string_view member,
    std::vector<EvaluatedArg> const& args, std::optional<Value> const& block)
{
    if (!receiver.is(ValueKind::Object) || !receiver.object().type_name_eq_ignore_ascii_case("expect"))
        return std::nullopt;
    Result<void> outcome;
    if (member == "null")
        outcome = expect_null(args);
    else if (member == "error" || member == "errormsg" || member == "error_msg")
        outcome = expect_error(rt, member, args, block);
    else
        return std::nullopt;
    if (outcome.is_error())
        return Result<Value>(outcome.release_error());
    // An expectation that holds answers null.
    return Result<Value>(Value());
}

std::span<Builtin const> spec_globals() { return SPEC_GLOBALS; }

}
