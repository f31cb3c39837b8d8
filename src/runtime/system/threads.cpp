// split_thread runs its block at once and hands back the read end of a pipe whose queue lives
// in the state; no thread is started and nothing here waits.
#include "runtime/system/threads.h"

#include "runtime/builtin.h"
#include "runtime/control/captures.h"
#include "runtime/state.h"

namespace tanvo {

namespace {

bool is_pipe(Value const& receiver)
{
    if (!receiver.is(ValueKind::Object))
        return false;
    auto object = receiver.object();
    return object.type_name_eq_ignore_ascii_case("thread_pipe") || object.type_name_eq_ignore_ascii_case("threadpipe");
}

// A pipe whose id field is missing, negative or too wide names no queue.
std::optional<uint64_t> pipe_id(Value const& receiver)
{
    auto field = receiver.object().get_field("id");
    if (!field)
        return std::nullopt;
    auto id = as_integer(*field);
    if (!id || *id < 0 || u128(*id) >> 64 != 0)
        return std::nullopt;
    return uint64_t(*id);
}

bool is_read_name(std::string_view name) { return name == "read" || name == "readobject" || name == "read_object"; }
bool is_write_name(std::string_view name)
{
    return name == "write" || name == "writeobject" || name == "write_object";
}

// Handlers registered by `handle` inside the block run after it, failed or not; the block's
// own error wins over theirs.
Result<Value> run_thread_block(Runtime& rt, uint64_t capture, Value write_end)
{
    rt.thread_pipe_scopes.emplace_back();
    auto outcome = invoke_capture(rt, capture, { Value::array({ std::move(write_end) }) }, CONTAIN_RETURN);
    std::vector<uint64_t> handlers = std::move(rt.thread_pipe_scopes.back());
    rt.thread_pipe_scopes.pop_back();
    std::optional<TanvoError> handler_error;
    for (uint64_t handler : handlers) {
        auto ran = invoke_capture(rt, handler, {}, CONTAIN_RETURN);
        if (ran.is_error()) {
            handler_error = ran.release_error();
            break;
        }
    }
    if (outcome.is_error())
        return outcome.release_error();
    if (handler_error)
        return std::move(*handler_error);
    return Value();
}

Result<Value> split_thread(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    uint64_t id = rt.next_pipe_number++;
    rt.thread_pipes[id].clear();
    Value read_end = thread_pipe_object(id, "read");
    if (cx.block()) {
        uint64_t capture = TRY(capture_id(cx.take_block(), "split_thread"));
        TRY(run_thread_block(rt, capture, thread_pipe_object(id, "write")));
    }
    return Value::array({ Value(), std::move(read_end) });
}

constexpr Builtin THREAD_GLOBALS[] = {
    { "split_thread", split_thread },
    { "splitthread", split_thread },
};
static_assert(all_normalised(THREAD_GLOBALS));

}

Value thread_pipe_object(uint64_t id, std::string_view mode)
{
    ObjectValue object = ObjectValue::make("thread_pipe");
    object.insert_field("id", Value::small_integer(i128(id)));
    object.insert_field("mode", Value::string(mode));
    return Value::object(std::move(object));
}

std::optional<Result<Value>> call_thread_pipe_member(Runtime& rt, Value const& receiver, std::string_view name,
    EvaluatedArgs args)
{
    if (!is_pipe(receiver))
        return std::nullopt;
    auto id = pipe_id(receiver);
    if (!id)
        return Result<Value>(Value());
    auto& queue = rt.thread_pipes[*id];
    if (is_read_name(name)) {
        if (queue.empty())
            return Result<Value>(Value());
        Value front = std::move(queue.front());
        queue.pop_front();
        return Result<Value>(std::move(front));
    }
    if (is_write_name(name)) {
        Value value = args.empty() ? Value() : args[0].value;
        queue.push_back(value);
        return Result<Value>(std::move(value));
    }
    return std::nullopt;
}

std::span<Builtin const> thread_globals() { return THREAD_GLOBALS; }

}
