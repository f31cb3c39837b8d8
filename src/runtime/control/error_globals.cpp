// The error_* globals: read and change the current error, keep errors aside, raise them again.
#include "runtime/builtin.h"
#include "runtime/control/error_map.h"
#include "runtime/state.h"

namespace tanvo {

namespace {

// Gives scripts their view of the runtime's error state: the current error, the list of handled
// errors and a separate stack of errors set aside. Message and code are looked up in the running
// inline result first and then, like type, line and column, in the handled or current error. The
// setters and the reset go through shared helpers that change the current error and the last
// handled one together, while push and pop move whole values between the current slot and the
// stack. The table at the end binds the functions to their script names.
Value inline_or_current(Runtime const& rt, std::string_view inline_key, std::string_view field)
{
    if (auto value = inline_result_error_value(rt, inline_key))
        return std::move(*value);
    return current_error_field_value(rt, field);
}

Result<Value> error_msg(CallContext& cx) { return inline_or_current(cx.runtime(), "error_msg", "message"); }
Result<Value> error_code(CallContext& cx) { return inline_or_current(cx.runtime(), "error_code", "code"); }

Result<Value> error_current_error(CallContext& cx)
{
    if (cx.keyword_truthy({ "errorcode", "error_code", "code" }))
        return error_code(cx);
    return error_msg(cx);
}

Result<Value> error_type(CallContext& cx) { return current_error_field_value(cx.runtime(), "type"); }
Result<Value> error_line(CallContext& cx) { return current_error_field_value(cx.runtime(), "line"); }
Result<Value> error_column(CallContext& cx) { return current_error_field_value(cx.runtime(), "column"); }

Result<Value> error_current(CallContext& cx)
{
    // Looks at the handled list alone: when that is empty the result is void, even if
    // errors.current holds a real error.
    auto const& handled = cx.runtime().errors.handled;
    return handled.empty() ? Value() : handled.back();
}

Result<Value> error_stack(CallContext& cx) { return Value::array(cx.runtime().errors.handled); }

Result<Value> error_rethrow(CallContext& cx)
{
    auto const& handled = cx.runtime().errors.handled;
    if (handled.empty())
        return TanvoError("rethrow requires an active error");
    // Returning a TanvoError makes this call itself fail, which raises the error again. It is
    // rebuilt from the handled value, so a code or message that the script has set since goes with
    // it.
    return error_value_to_error(handled.back());
}

Result<Value> error_obj(CallContext& cx)
{
    auto const& vars = cx.runtime().thread_vars;
    auto it = vars.find("_err_obj");
    // An absent variable reads as null here, not as the void that the other readers give.
    return it == vars.end() ? Value::null() : it->second;
}

Result<Value> error_push(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    // Saved before the reset, which overwrites errors.current.
    rt.errors.stack.push_back(rt.errors.current);
    reset_current_error(rt);
    return Value();
}

Result<Value> error_pop(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    if (rt.errors.stack.empty()) {
        // Popping an empty stack is no failure: the current error becomes "No error" with code 0.
        rt.errors.current = empty_error_value();
        return Value();
    }
    rt.errors.current = std::move(rt.errors.stack.back());
    rt.errors.stack.pop_back();
    return Value();
}

Result<Value> error_reset(CallContext& cx)
{
    reset_current_error(cx.runtime());
    return Value();
}

Result<Value> error_set_error_code(CallContext& cx)
{
    // No argument, or one without an integer reading, sets the code to 0.
    i128 code = cx.has_args() ? as_integer(cx.args().front().value).value_or(0) : 0;
    set_current_error_field(cx.runtime(), "code", Value::small_integer(code));
    return Value();
}

Result<Value> error_set_error_message(CallContext& cx)
{
    // Without an argument the message becomes empty, so with code 5 the rebuilt as_string is "5:
    // ".
    std::string message = cx.has_args() ? render(cx.args().front().value) : std::string();
    set_current_error_field(cx.runtime(), "message", Value::string(std::move(message)));
    return Value();
}

// The push and pop entries spell out the middle fields only to reach the last one,
// GlobalStep::Overridable; the other entries keep the defaults.
constexpr Builtin ERROR_GLOBALS[] = {
    { "error_msg", error_msg },
    { "errormsg", error_msg },
    { "error_code", error_code },
    { "errorcode", error_code },
    { "error_currenterror", error_current_error },
    { "errorcurrenterror", error_current_error },
    { "error_type", error_type },
    { "errortype", error_type },
    { "error_line", error_line },
    { "errorline", error_line },
    { "error_column", error_column },
    { "errorcolumn", error_column },
    { "error_current", error_current },
    { "errorcurrent", error_current },
    { "error_stack", error_stack },
    { "errorstack", error_stack },
    { "error_rethrow", error_rethrow },
    { "errorrethrow", error_rethrow },
    { "rethrow", error_rethrow },
    { "error_obj", error_obj },
    { "errobj", error_obj },
    { "error_push", error_push, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "errorpush", error_push, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "error_pop", error_pop, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "errorpop", error_pop, 0, ANY_ARGS, {}, {}, GlobalStep::Overridable },
    { "error_reset", error_reset },
    { "errorreset", error_reset },
    { "error_seterrorcode", error_set_error_code },
    { "errorseterrorcode", error_set_error_code },
    { "error_seterrormessage", error_set_error_message },
    { "errorseterrormessage", error_set_error_message },
};
static_assert(all_normalised(ERROR_GLOBALS));

}

std::span<Builtin const> error_globals() { return ERROR_GLOBALS; }

}
