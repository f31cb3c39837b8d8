// split_thread runs its block at once and hands back the read end of a pipe; both ends hold
// the queue, which lives as long as one of them. No thread is started and nothing here waits.
#include "runtime/system/threads.h"

#include "runtime/builtin.h"
#include "runtime/control/captures.h"
#include "runtime/state.h"
#include "runtime/topics.h"

namespace tanvo {

namespace {

// Handlers registered by `handle` in each running split_thread block, innermost last.
struct ThreadState : TopicState {
    static constexpr Topic slot = Topic::Threads;
    uint64_t next_pipe_number = 1;
    std::vector<std::vector<HeldCapture>> pipe_scopes;
};

// The queue is an object, shared by reference between the two ends, that keeps its items in
// an array field; the field is hidden from rendering and listing by its name.
constexpr std::string_view QUEUE_FIELD = "__tanvo_queue";
constexpr std::string_view QUEUE_ITEMS = "items";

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
    auto& scopes = rt.topic<ThreadState>().pipe_scopes;
    scopes.emplace_back();
    auto outcome = invoke_capture(rt, capture, { Value::array({ std::move(write_end) }) }, CONTAIN_RETURN);
    std::vector<HeldCapture> handlers = std::move(scopes.back());
    scopes.pop_back();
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

}

bool defer_to_thread_block(Runtime& rt, uint64_t capture)
{
    auto* state = rt.topic_if_made<ThreadState>();
    if (!state || state->pipe_scopes.empty())
        return false;
    state->pipe_scopes.back().push_back(hold_capture(rt, capture));
    return true;
}

namespace {

Result<Value> split_thread(CallContext& cx)
{
    Runtime& rt = cx.runtime();
    uint64_t id = rt.topic<ThreadState>().next_pipe_number++;
    ObjectValue queue = ObjectValue::make("thread_pipe_queue");
    queue.insert_field(std::string(QUEUE_ITEMS), Value::array());
    // The ends are a worker's way to another thread: they, the queue and whatever is written
    // into it are published.
    Value read_end = thread_pipe_object(id, "read", Value::object(queue));
    publish(read_end);
    if (cx.block()) {
        uint64_t capture = TRY(capture_id(cx.take_block(), "split_thread"));
        Value write_end = thread_pipe_object(id, "write", Value::object(queue));
        publish(write_end);
        TRY(run_thread_block(rt, capture, std::move(write_end)));
    }
    Value result = Value::array({ Value(), std::move(read_end) });
    publish(result);
    return result;
}

constexpr Builtin THREAD_GLOBALS[] = {
    { "split_thread", split_thread },
    { "splitthread", split_thread },
};
static_assert(all_normalised(THREAD_GLOBALS));

}

Value thread_pipe_object(uint64_t id, std::string_view mode, Value queue)
{
    ObjectValue object = ObjectValue::make("thread_pipe");
    object.insert_field("id", Value::small_integer(i128(id)));
    object.insert_field("mode", Value::string(mode));
    if (!queue.is_void())
        object.insert_field(std::string(QUEUE_FIELD), std::move(queue));
    return Value::object(std::move(object));
}

std::optional<Result<Value>> call_thread_pipe_member(Value const& receiver, std::string_view name,
    EvaluatedArgs args)
{
    if (!is_pipe(receiver))
        return std::nullopt;
    auto id = pipe_id(receiver);
    if (!id)
        return Result<Value>(Value());
    bool read = is_read_name(name);
    if (!read && !is_write_name(name))
        return std::nullopt;
    // A pipe made by hand has no queue: it reads void and keeps nothing written.
    auto queue = receiver.object().get_field(QUEUE_FIELD);
    bool usable = queue && queue->is(ValueKind::Object);
    if (read) {
        if (!usable)
            return Result<Value>(Value());
        return Result<Value>(queue->object().with_field_mut(QUEUE_ITEMS, [](Value* items) {
            if (!items || !items->is(ValueKind::Array) || items->array_size() == 0)
                return Value();
            return items->array_take_front();
        }));
    }
    Value value = args.empty() ? Value() : args[0].value;
    if (usable) {
        queue->object().with_field_mut(QUEUE_ITEMS, [&](Value* items) {
            if (items && items->is(ValueKind::Array))
                items->array_push_back(value);
        });
    }
    return Result<Value>(std::move(value));
}

std::span<Builtin const> thread_globals() { return THREAD_GLOBALS; }

}
