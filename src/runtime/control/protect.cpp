// protect with its handlers, and fail: failures caught inside a block, handled or passed on.
#include "runtime/control/protect.h"

#include "runtime/control/captures.h"
#include "runtime/control/error_map.h"
#include "runtime/host.h"
#include "runtime/state.h"
#include "runtime/system/threads.h"

namespace tanvo {

namespace {

// Runs a block under protect, gathers the handlers it registers, then lets them act on its result
// or its error. call_protect opens a handler list with HandlerListScope, register_handler appends
// to the innermost list while the block runs, and run_handlers goes through that list after it has
// been popped. The shared state is in rt.errors: handlers is a stack of lists, handled a stack of
// errors being handled, and current the last error caught here. The fail built-ins raise by
// returning the error that error_from_fail_args builds.
constexpr i128 DEFAULT_FAIL_CODE = -9945;

// The handler list of one protect body, popped on every path.
class HandlerListScope {
public:
    explicit HandlerListScope(Runtime& rt) : m_rt(rt) { rt.errors.handlers.emplace_back(); }
    ~HandlerListScope()
    {
        if (!m_rt.errors.handlers.empty())
            m_rt.errors.handlers.pop_back();
    }
    std::vector<ProtectHandler> take()
    {
        if (m_rt.errors.handlers.empty())
            return {};
        // The list is moved out but its slot stays on the stack, so the destructor still has one
        // entry to pop.
        return std::move(m_rt.errors.handlers.back());
    }
    HandlerListScope(HandlerListScope const&) = delete;
    HandlerListScope& operator=(HandlerListScope const&) = delete;

private:
    Runtime& m_rt;
};

// The caught error is the one being handled while the handlers run.
class HandledErrorScope {
public:
    // The flag is kept so that the destructor pops only when this constructor has pushed.
    HandledErrorScope(Runtime& rt, bool active, Value const& error) : m_rt(rt), m_active(active)
    {
        if (active)
            rt.errors.handled.push_back(error);
    }
    ~HandledErrorScope()
    {
        if (m_active && !m_rt.errors.handled.empty())
            m_rt.errors.handled.pop_back();
    }
    HandledErrorScope(HandledErrorScope const&) = delete;
    HandledErrorScope& operator=(HandledErrorScope const&) = delete;

private:
    Runtime& m_rt;
    bool m_active;
};

// A value that is not text is rendered first, so filters can be compared with it as text.
std::string entry_text(ValueMap const& entries, std::string_view key, std::string_view fallback)
{
    auto it = entries.find(key);
    return it == entries.end() ? std::string(fallback) : render(it->second);
}

struct ProtectOutcome {
    std::string text;
    bool failure_handled = false;
};

// Runs the handlers in registration order; the first failing handler's error is the result.
Result<ProtectOutcome> run_handlers(Runtime& rt, std::vector<ProtectHandler> const& handlers,
    std::optional<Value> const& error, std::string text)
{
    ProtectOutcome outcome { std::move(text) };
    for (ProtectHandler const& handler : handlers) {
        // Kind 1 handlers need an error, while kind 0 handlers run after success and failure
        // alike. The condition is the value stored at registration.
        if (!handler.condition || (!error && handler.kind == 1) || !handler_matches_error(handler, error))
            continue;
        if (error && handler.kind == 1)
            outcome.failure_handled = true;
        std::vector<Value> positional;
        // The handler receives the error as its one positional argument, or no argument when the
        // body succeeded.
        if (error)
            positional.push_back(*error);
        // A failing handler leaves here at once: later handlers do not run and the text gathered
        // so far is dropped.
        Value value = TRY(invoke_capture(rt, handler.capture, std::move(positional), PROPAGATE_RETURN));
        if (!value.is_void_or_null())
            render_into(outcome.text, value);
    }
    return outcome;
}

Result<Value> call_protect(CallContext& cx)
{
    uint64_t id = TRY(capture_id(cx.take_block(), "protect"));
    Runtime& rt = cx.runtime();
    std::vector<ProtectHandler> handlers;
    Result<Value> body = Value();
    {
        // The inner block ends the scope before the handlers run. A handle called inside a handler
        // therefore joins the list of an enclosing protect, if there is one, and not the list
        // being walked.
        HandlerListScope scope(rt);
        body = invoke_capture(rt, id, {}, PROPAGATE_RETURN);
        // This also runs when the body failed, so handlers registered before the failure are kept.
        // It must come before the closing brace, which pops the list.
        handlers = scope.take();
    }
    bool has_failure_handlers = false;
    // Kind 1 handlers count here whether or not they match or their condition holds.
    for (auto const& handler : handlers)
        has_failure_handlers |= handler.kind == 1;
    std::string text;
    std::optional<Value> error;
    if (body.is_error()) {
        error = error_to_value(body.error());
        rt.errors.current = *error;
    } else if (!body.value().is_void_or_null()) {
        text = render(body.value());
    }
    ProtectOutcome outcome;
    {
        HandledErrorScope handled(rt, error.has_value(), error ? *error : Value());
        outcome = TRY(run_handlers(rt, handlers, error, std::move(text)));
    }
    // The original error is passed on when kind 1 handlers exist but none was chosen. With a body
    // error of type "a" and one kind 1 handler for "b", the caller gets the "a" error and any kind
    // 0 text is lost. Without kind 1 handlers the error ends here and the text is returned.
    if (error && has_failure_handlers && !outcome.failure_handled)
        return body.release_error();
    return Value::string(std::move(outcome.text));
}

// The cond keyword wins over a leading argument, and with neither the handler applies. This is
// worked out once, at registration.
bool handler_condition(CallContext& cx)
{
    if (Value const* condition = cx.keyword("cond"))
        return condition->is_truthy();
    if (cx.has_args())
        return cx.args().front().value.is_truthy();
    return true;
}

std::optional<std::string> rendered_keyword(CallContext& cx, std::initializer_list<std::string_view> names)
{
    if (Value const* value = cx.keyword(names))
        return render(*value);
    return std::nullopt;
}

Result<Value> register_handler(CallContext& cx, uint8_t kind)
{
    uint64_t id = TRY(capture_id(cx.take_block(), "handle"));
    Runtime& rt = cx.runtime();
    ProtectHandler handler {
        rendered_keyword(cx, { "error_type", "errortype", "type" }),
        rendered_keyword(cx, { "msg", "message", "messagecontains", "message_contains" }),
        hold_capture(rt, id),
        kind,
        handler_condition(cx),
    };
    // The innermost protect body owns the handler. One with a false condition is stored as well
    // and skipped later by run_handlers.
    if (!rt.errors.handlers.empty()) {
        rt.errors.handlers.back().push_back(std::move(handler));
        return Value();
    }
    if (kind == 0) {
        // With an error already in progress the block runs now. Its result is discarded, but its
        // failure is passed on.
        if (!rt.errors.handled.empty() || !rt.errors.stack.empty()) {
            TRY(invoke_capture(rt, id, {}, PROPAGATE_RETURN));
            return Value();
        }
        if (defer_to_thread_block(rt, id))
            return Value();
        if (Value const* given = rt.frames.given_block()) {
            if (given->is(ValueKind::Capture) || given->is(ValueKind::Continuation))
                return Value();
        }
    }
    if (current_source_path_string(rt))
        return Value();
    return TanvoError("handle and handle_failure require an active protect capture in Tanvo 0.1");
}

Result<Value> call_handle(CallContext& cx) { return register_handler(cx, 0); }
Result<Value> call_handle_failure(CallContext& cx) { return register_handler(cx, 1); }

Result<Value> call_fail(CallContext& cx) { return error_from_fail_args(cx.args()); }

// The first argument is the condition and is cut off, so the rest reads like the arguments of
// fail: (true, 404, "gone") gives code 404 and message "gone". Without arguments nothing fails.
Result<Value> call_fail_if(CallContext& cx)
{
    auto args = cx.args();
    if (args.empty() || !args.front().value.is_truthy())
        return Value();
    return error_from_fail_args(args.subspan(1));
}

constexpr Builtin PROTECT_GLOBALS[] = {
    { "protect", call_protect },
    { "handle", call_handle },
    { "handle_failure", call_handle_failure },
    { "handlefailure", call_handle_failure },
    { "handle_error", call_handle_failure },
    { "handleerror", call_handle_failure },
    { "fail", call_fail },
    { "fail_if", call_fail_if, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "failif", call_fail_if, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
};
// A table name that is not in normalised form stops the build.
static_assert(all_normalised(PROTECT_GLOBALS));

}

bool handler_matches_error(ProtectHandler const& handler, std::optional<Value> const& error)
{
    if (!handler.error_type && !handler.message)
        return true;
    // With filters but no error map to compare, kind 0 matches and kind 1 does not. A filtered
    // kind 0 handler thus still runs after a successful body.
    if (!error || !error->is(ValueKind::Map))
        return handler.kind == 0;
    auto const& entries = error->map_entries();
    // An error without a type counts as "failure", so a filter for that word matches it.
    if (handler.error_type && !names::normalized_eq(entry_text(entries, "type", "failure"), *handler.error_type))
        return false;
    if (handler.message && entry_text(entries, "message", "").find(*handler.message) == std::string::npos)
        return false;
    return true;
}

TanvoError error_from_fail_args(EvaluatedArgs args)
{
    ValueList positional;
    for (auto const& arg : args) {
        if (!arg.name)
            positional.push_back(arg.value);
    }
    // A leading map describes the whole error, and the other arguments are then ignored.
    if (!positional.empty() && positional.front().is(ValueKind::Map))
        return error_map_to_error(positional.front().map_entries());
    auto keyword = [&](std::initializer_list<std::string_view> names) -> Value const* {
        for (auto const& arg : args) {
            if (!arg.name)
                continue;
            for (std::string_view name : names) {
                if (*arg.name == name)
                    return &arg.value;
            }
        }
        return nullptr;
    };
    // A leading integer is the code and moves the message to the second position: (404, "gone")
    // gives "gone", (404) gives "failure", and ("gone") is a message with the default code.
    std::optional<i128> leading_code = positional.empty() ? std::nullopt : as_integer(positional.front());
    std::string message;
    if (Value const* value = keyword({ "msg", "message" }))
        message = render(*value);
    else if (positional.empty())
        message = "failure";
    else if (leading_code)
        message = positional.size() > 1 ? render(positional[1]) : "failure";
    else
        message = render(positional.front());
    TanvoError error(std::move(message));
    if (Value const* type = keyword({ "error_type", "errortype", "type" }))
        error.data().error_type = render(*type);
    std::optional<i128> code;
    if (Value const* value = keyword({ "code" }))
        code = as_integer(*value);
    // The tests ask whether a code is present, not whether it is nonzero, so a code of 0 is kept.
    // A code keyword that is not an integer falls back to the leading code.
    error.data().code = code ? code : leading_code ? leading_code : DEFAULT_FAIL_CODE;
    return error;
}

std::span<Builtin const> protect_globals() { return PROTECT_GLOBALS; }

}
