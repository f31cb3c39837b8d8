// Captures: the registry of blocks, their invocation with both return policies, and the
// running capture as scripts ask for it.
#include "runtime/control/captures.h"
#include "runtime/control/count_frames.h"

#include "ast.h"
#include "cycles.h"
#include "engine/capture_code.h"
#include "runtime/objects/memberstream.h"
#include "runtime/state.h"
#include "value_items.h"

#include <fmt/format.h>

#include <array>
#include <typeinfo>

namespace tanvo {

namespace {

std::optional<std::string_view> current_source_path(Runtime const& rt)
{
    if (rt.includes.source_paths.empty())
        return std::nullopt;
    return rt.includes.source_paths.back();
}

bool is_capture_value(Value const& value)
{
    return value.is(ValueKind::Capture) || value.is(ValueKind::Continuation);
}

std::atomic<uint64_t> s_live_records { 0 };

// A capture's record in its handle; capture and continuation values of it share the box.
class CaptureHandle final : public TabledHandle {
public:
    CaptureHandle(uint64_t number, std::shared_ptr<HandleTable> const& table)
        : TabledHandle("capture", number, table)
        , home(table.get())
    {
        s_live_records.fetch_add(1, std::memory_order_relaxed);
    }
    ~CaptureHandle() override { s_live_records.fetch_sub(1, std::memory_order_relaxed); }

    void visit(GraphVisitor& visitor) const override
    {
        if (record.self)
            visitor.value(*record.self);
        for (auto const& scope : record.scopes)
            visitor.frame(scope.get());
        for (uint8_t i = 0; i < lent_count; ++i)
            visitor.frame(lent_frames[i]);
        for (auto const& scope : record.resume_scopes)
            visitor.frame(scope.get());
        if (record.suspended_loop) {
            visitor.value(record.suspended_loop->condition.value());
            visitor.value(record.suspended_loop->body.value());
        }
    }
    void clear_held() override
    {
        // Let go in the order a record's end lets them go, without a whole record made for it.
        std::optional<Value> self;
        std::vector<ScopeRef> scopes;
        std::vector<ScopeRef> resume_scopes;
        std::optional<SuspendedLoop> suspended_loop;
        std::swap(self, record.self);
        std::swap(scopes, record.scopes);
        std::swap(resume_scopes, record.resume_scopes);
        std::swap(suspended_loop, record.suspended_loop);
    }

    // The table the handle is listed in: while it is the state's, the state's number finds it.
    HandleTable const* home;
    CapturedBlock record;
    // A run from the first statement takes the record's frames into its chain rather than a
    // copy of them; while it runs they are named here, for the collector and for a nested run
    // of the same capture, which copies them.
    static constexpr uint8_t LENT_MAX = 4;
    std::array<ScopeFrame*, LENT_MAX> lent_frames {};
    uint8_t lent_count = 0;
    bool lent = false;
};

// Whether a run from the first statement takes the record's compiled code in lent frames: the
// one test of invoke_handle, the comparator set-up and the frameless run.
[[gnu::always_inline]] inline bool lends_compiled_run(CaptureHandle const& handle)
{
    CapturedBlock const& record = handle.record;
    return record.compiled && !handle.lent && record.scopes.size() <= CaptureHandle::LENT_MAX && !record.auto_collect
        && !record.suspended_loop && record.member_frames.empty();
}

// The capture handle of this state a value holds, or null where only the registry can tell.
CaptureHandle* own_capture_handle(Runtime const& rt, Value const& value)
{
    if (!value.is(ValueKind::Capture) && !value.is(ValueKind::Continuation))
        return nullptr;
    // A bare handle of the capture kind holds only a number.
    NativeHandle* handle = value.handle();
    if (!handle || typeid(*handle) != typeid(CaptureHandle))
        return nullptr;
    auto* capture = static_cast<CaptureHandle*>(handle);
    return capture->home == rt.captures.handles().get() ? capture : nullptr;
}

// A counted reference to a frame that a lent chain holds.
ScopeRef counted(ScopeFrame* frame)
{
    union Uncounted {
        ScopeRef ref;
        ~Uncounted() {}
    } uncounted { ScopeRef(frame) };
    return uncounted.ref;
}

// The frames a run from the first statement starts under, copied.
void copy_outer_scopes(CaptureHandle const& handle, std::vector<ScopeRef>& chain)
{
    if (!handle.lent) {
        chain.assign(handle.record.scopes.begin(), handle.record.scopes.end());
        return;
    }
    chain.clear();
    for (uint8_t i = 0; i < handle.lent_count; ++i)
        chain.push_back(counted(handle.lent_frames[i]));
}

// ==== Registration ====

// The frame search for `self`, passing over the frames whose name bits rule it out.
std::optional<Value> registration_self(Runtime const& rt)
{
    static NormalizedName const self("self");
    static uint64_t const bit = ScopeFrame::name_bit(self.text());
    for (auto it = rt.scopes.rbegin(); it != rt.scopes.rend(); ++it) {
        ScopeFrame const& frame = **it;
        if (frame.slot_count() == 0 || !frame.may_hold(bit))
            continue;
        if (Value const* value = frame.get_normalized(self))
            return *value;
    }
    return std::nullopt;
}

class EachHandlerHandle final : public NativeHandle {
public:
    explicit EachHandlerHandle(uint64_t number) : NativeHandle("eacher_handler", number) {}

    void visit(GraphVisitor& visitor) const override
    {
        for (auto const& value : collected)
            visitor.value(value);
    }
    void clear_held() override { std::vector<Value>().swap(collected); }

    std::vector<Value> collected;
    bool open = true;
};

// ==== Body evaluation ====

struct BodyOutcome {
    Flow flow;
    size_t next = 0;
};

bool is_case_statement(ast::Expr const& statement)
{
    auto const* call = statement.unwrapped().get_if<ast::Call>();
    return call && names::normalized_eq(call->name, "case");
}

class LoopFrame {
public:
    LoopFrame(Runtime& rt, i128 count) : m_rt(rt) { push_count_frame(rt, count); }
    ~LoopFrame() { pop_count_frame(m_rt); }

private:
    Runtime& m_rt;
};

Result<Value> run_loop_body(Runtime& rt, uint64_t body, i128 count)
{
    LoopFrame frame(rt, count);
    return invoke_capture_one(rt, body, Value::small_integer(count), true);
}

bool body_suspended(Runtime const& rt, uint64_t body)
{
    auto* record = find_capture(rt, body);
    return record && record->resume_index != 0;
}

Flow suspend_loop(Runtime& rt, uint64_t id, SuspendedLoop state, Value value)
{
    if (auto* record = find_capture(rt, id))
        record->suspended_loop = std::move(state);
    return Flow::signal(FlowKind::CallYield, std::move(value));
}

// After an iteration value: true when the loop goes on, with the counter moved.
bool loop_goes_on(Runtime& rt, i128& counter)
{
    if (rt.loops.next) {
        rt.loops.next = false;
        ++counter;
        return true;
    }
    if (rt.loops.abort) {
        rt.loops.abort = false;
        return false;
    }
    ++counter;
    return true;
}

// A `while` loop that a yield in its body suspended, continued where it stopped.
Result<Flow> resume_suspended_loop(Runtime& rt, uint64_t id, size_t statement)
{
    CapturedBlock& record = *find_capture(rt, id);
    SuspendedLoop state = std::move(*record.suspended_loop);
    record.suspended_loop.reset();
    i128 counter = state.counter;
    std::string text;
    bool finish_iteration = false;
    if (auto* body = find_capture(rt, state.body); !body) {
        ++counter;
    } else {
        size_t resume = body->resume_index;
        size_t count = body->body.size();
        if (resume != 0 && resume < count)
            finish_iteration = true;
        else if (resume != 0)
            ++counter;  // the body had finished its iteration by yielding at its end
    }
    auto again = [&](Value value) {
        return suspend_loop(rt, id, { statement, counter, state.limit, state.condition, state.body }, std::move(value));
    };
    if (finish_iteration) {
        Value value = TRY(run_loop_body(rt, state.body, counter));
        // A renewed suspension is tested before the pending return here, unlike below.
        if (body_suspended(rt, state.body))
            return again(std::move(value));
        if (rt.pending_return)
            return Flow::normal(std::move(value));
        if (!value.is_void_or_null())
            render_into(text, value);
        if (!loop_goes_on(rt, counter))
            return Flow::normal(Value::string(std::move(text)));
    }
    while (counter <= state.limit) {
        Value condition = TRY(invoke_capture_one(rt, state.condition, Value::small_integer(counter), true));
        if (!condition.is_truthy())
            break;
        Value value = TRY(run_loop_body(rt, state.body, counter));
        if (rt.pending_return)
            return Flow::normal(std::move(value));
        if (body_suspended(rt, state.body))
            return again(std::move(value));
        if (!value.is_void_or_null())
            render_into(text, value);
        if (!loop_goes_on(rt, counter))
            break;
    }
    return Flow::normal(Value::string(std::move(text)));
}

Result<Flow> eval_statement(Runtime& rt, uint64_t id, std::span<ast::Expr const> body, size_t index)
{
    if (auto* record = find_capture(rt, id)) {
        auto const& suspended = record->suspended_loop;
        if (suspended && suspended->statement == index)
            return resume_suspended_loop(rt, id, index);
    }
    rt.capture_body_stack.emplace_back(id, index);
    auto outcome = rt.eval_expr(body[index]);
    if (!rt.capture_body_stack.empty())
        rt.capture_body_stack.pop_back();
    return outcome;
}

Result<BodyOutcome> eval_capture_body(Runtime& rt, uint64_t id, std::span<ast::Expr const> body, size_t start,
    bool auto_collect, uint32_t restarts = 0)
{
    std::string collected;
    Value last;
    for (size_t i = start; i < body.size();) {
        if (!rt.frames.matches.empty() && !rt.frames.matches.back().running && !is_case_statement(body[i])) {
            ++i;
            continue;
        }
        Flow flow = TRY(eval_statement(rt, id, body, i));
        if (rt.restart_request == id) {
            rt.restart_request.reset();
            if (++restarts > CAPTURE_RESTART_LIMIT)
                return TanvoError("capture restart limit exceeded");
            collected.clear();
            last = Value();
            i = 0;
            continue;
        }
        switch (flow.kind()) {
        case FlowKind::Normal:
            break;
        case FlowKind::Yield:
        case FlowKind::YieldHome:
            return BodyOutcome { std::move(flow), i + 1 };
        case FlowKind::CallYield:
            // A `while` in this statement suspended itself: come back to the same statement.
            return BodyOutcome { Flow::signal(FlowKind::Yield, flow.release_value()), i };
        default:
            return BodyOutcome { std::move(flow), 0 };
        }
        if (auto_collect) {
            if (!flow.value().is_void_or_null())
                render_into(collected, flow.value());
        } else if (rt.frames.matches.empty() || !is_case_statement(body[i])) {
            // A later case of a match ends the matching branch; its void is not the value.
            last = flow.release_value();
        }
        if (rt.aborted)
            break;
        if (auto pending = take_pending_return(rt))
            return BodyOutcome { std::move(*pending), 0 };
        ++i;
    }
    if (auto_collect)
        return BodyOutcome { Flow::normal(Value::string(std::move(collected))), 0 };
    return BodyOutcome { Flow::normal(std::move(last)), 0 };
}

// A restart that compiled code stopped at goes on in the walker, from the first statement, in the
// same frames.
[[gnu::noinline]] Result<BodyOutcome> run_restarted(Runtime& rt, uint64_t id, std::span<ast::Expr const> body)
{
    rt.restart_request.reset();
    return eval_capture_body(rt, id, body, 0, false, 1);
}

// A run from its first statement is compiled code where the engine takes it (`code`).
Result<BodyOutcome> run_capture_body(Runtime& rt, uint64_t id, engine::Code const* code,
    std::span<ast::Expr const> body, size_t start, bool auto_collect)
{
    if (code) {
        auto ran = engine::run_capture_code(rt, *code);
        if (ran.is_error())
            return ran.release_error();
        if (rt.restart_request != id) [[likely]]
            return BodyOutcome { ran.release_value(), 0 };
        return run_restarted(rt, id, body);
    }
    return eval_capture_body(rt, id, body, start, auto_collect);
}

// Chains of finished runs keep their room for the next run on this thread.
class PooledChain {
public:
    PooledChain()
    {
        if (!t_spare.empty()) {
            chain = std::move(t_spare.back());
            t_spare.pop_back();
        }
    }
    ~PooledChain()
    {
        chain.clear();
        if (chain.capacity() != 0 && t_spare.size() < 16)
            t_spare.push_back(std::move(chain));
    }
    PooledChain(PooledChain const&) = delete;
    PooledChain& operator=(PooledChain const&) = delete;

    std::vector<ScopeRef> chain;

private:
    static thread_local std::vector<std::vector<ScopeRef>> t_spare;
};

thread_local std::vector<std::vector<ScopeRef>> PooledChain::t_spare;

// ==== Invocation ====

// The member context of a capture made inside a method, put in place for its run.
class MemberContextSwap {
public:
    MemberContextSwap(Runtime& rt, CapturedBlock const& record)
        : m_rt(rt)
        // The record may go while its body runs, so the views point into this copy.
        , m_held_frames(record.member_frames)
    {
        m_saved_frames.reserve(m_held_frames.size());
        for (auto const& frame : m_held_frames)
            m_saved_frames.push_back({ frame.receiver, frame.method });
        std::swap(rt.frames.members, m_saved_frames);
    }
    ~MemberContextSwap()
    {
        std::swap(m_rt.frames.members, m_saved_frames);
    }
    MemberContextSwap(MemberContextSwap const&) = delete;
    MemberContextSwap& operator=(MemberContextSwap const&) = delete;

private:
    Runtime& m_rt;
    std::vector<HeldMemberFrame> m_held_frames;
    std::vector<MemberFrame> m_saved_frames;
};

// Puts a capture's scope chain and member context in place for its run, and the caller's back
// afterwards, on every path.
class CaptureContextSwap {
public:
    CaptureContextSwap(Runtime& rt, uint64_t id, std::vector<ScopeRef>& chain, CapturedBlock const& record)
        : m_rt(rt)
        , m_chain(chain)
    {
        std::swap(rt.scopes, m_chain);
        rt.capture_call_stack.push_back(id);
        if (!record.member_frames.empty()) [[unlikely]]
            m_members.emplace(rt, record);
    }
    ~CaptureContextSwap()
    {
        std::swap(m_rt.scopes, m_chain);
        m_members.reset();
        if (!m_rt.capture_call_stack.empty())
            m_rt.capture_call_stack.pop_back();
    }
    CaptureContextSwap(CaptureContextSwap const&) = delete;
    CaptureContextSwap& operator=(CaptureContextSwap const&) = delete;

private:
    Runtime& m_rt;
    std::vector<ScopeRef>& m_chain;
    std::optional<MemberContextSwap> m_members;
};

// `resume_chain` gives the frames a yield keeps for its resumption (a lent chain's are copied, as
// they go back to the record); asked only where one does.
template<typename Chain>
void update_record_after_run(CapturedBlock& record, FlowKind kind, size_t next, Chain const& resume_chain)
{
    record.resume_index = next;
    bool yielded = kind == FlowKind::Yield || kind == FlowKind::YieldHome;
    if (yielded && (next != 0 || record.suspended_loop)) [[unlikely]]
        record.resume_scopes = resume_chain();
    else if (!record.resume_scopes.empty())
        record.resume_scopes.clear();
}

// ==== Arrays as lookups ====

// An integer key gives the item at that position; any other key the first pair-like item with
// that key, in an array. Null when nothing is found.
Value find_array_value(ValueList const& items, Value const& key)
{
    if (key.is(ValueKind::SmallInteger)) {
        i128 position = key.small_integer();
        if (position >= 1 && position <= i128(items.size()))
            return items[size_t(position - 1)];
        return Value::null();
    }
    std::string wanted = render(key);
    for (auto const& item : items) {
        if (!item.is(ValueKind::Map))
            continue;
        auto const& entries = item.map_entries();
        bool pair_like = (entries.contains("first") && entries.contains("second"))
            || (entries.contains("name") && entries.contains("value"));
        if (!pair_like)
            continue;
        auto name = entries.find("name");
        Value const& item_key = name != entries.end() ? name->second : entries.at("first");
        if (render(item_key) == wanted)
            return Value::array({ item });
    }
    return Value::null();
}

// ==== The running capture ====

Result<Value> current_capture(CallContext& cx)
{
    Runtime const& rt = cx.runtime();
    if (!rt.capture_call_stack.empty())
        return capture_value(rt, rt.capture_call_stack.back());
    auto path = current_source_path(rt);
    if (!rt.frames.unknown_tags.empty())
        return current_capture_context_value(rt.frames.unknown_tags.back(), path);
    if (path)
        return current_capture_context_value(std::nullopt, path);
    return Value();
}

Result<Value> current_continuation(CallContext& cx)
{
    Runtime const& rt = cx.runtime();
    if (!rt.capture_call_stack.empty())
        return capture_value(rt, rt.capture_call_stack.back(), ValueKind::Continuation);
    if (auto path = current_source_path(rt))
        return current_capture_context_value(std::nullopt, path);
    return Value();
}

constexpr Builtin CAPTURE_GLOBALS[] = {
    { "currentcapture", current_capture },
    { "current_continuation", current_continuation },
    { "currentcontinuation", current_continuation },
};
static_assert(all_normalised(CAPTURE_GLOBALS));

}

// Line, column and start of the first statement, the end of the last one that has a span;
// none unless the first statement has a span.
std::optional<SourceSpan> body_position(std::span<ast::Expr const> body)
{
    if (body.empty())
        return std::nullopt;
    auto first = body.front().span();
    if (!first)
        return std::nullopt;
    SourceSpan position = *first;
    for (size_t i = body.size(); i-- > 1;) {
        if (auto last = body[i].span()) {
            position.end = last->end;
            break;
        }
    }
    return position;
}

// ==== Registration ====

Value Runtime::store_capture(std::shared_ptr<void const> owner, std::span<ast::Expr const> body, bool auto_collect,
    std::optional<SourceSpan> position, ast::CompiledSlot const* compiled)
{
    if (!owner) {
        compiled = nullptr;
        // Nothing keeps this tree alive, so the capture keeps a copy of its own.
        auto copy = std::make_shared<std::vector<ast::Expr> const>(body.begin(), body.end());
        body = *copy;
        owner = std::move(copy);
    }
    uint64_t id = next_capture_number++;
    // The record is made in its handle, which the value owns before anything below can fail.
    auto* handle = new CaptureHandle(id, captures.handles());
    Value made = Value::handle(ValueKind::Capture, handle);
    CapturedBlock& record = handle->record;
    record.owner = std::move(owner);
    record.body = body;
    record.auto_collect = auto_collect;
    record.compiled = compiled;
    record.position = position ? position : body_position(body);
    if (auto path = current_source_path(*this))
        record.source_path = captures.shared_path(*path);
    record.self = registration_self(*this);
    if (!frames.members.empty())
        record.home_frame = HeldMemberFrame { std::string(frames.members.back().receiver),
            std::string(frames.members.back().method) };
    record.member_frames.reserve(frames.members.size());
    for (auto const& frame : frames.members)
        record.member_frames.push_back({ std::string(frame.receiver), std::string(frame.method) });
    // Room for the run's own frame, which a run from the first statement puts after them.
    record.scopes.reserve(scopes.size() + 1);
    record.scopes.assign(scopes.begin(), scopes.end());
    return made;
}

std::shared_ptr<std::string const> const& CaptureTable::shared_path(std::string_view path)
{
    if (!m_last_path || *m_last_path != path)
        m_last_path = std::make_shared<std::string const>(path);
    return m_last_path;
}

CapturedBlock* CaptureTable::find(uint64_t id) const
{
    auto* handle = m_live->find(id);
    return handle ? &static_cast<CaptureHandle*>(handle)->record : nullptr;
}

CapturedBlock& CaptureTable::at(uint64_t id) const
{
    if (auto* record = find(id))
        return *record;
    throw std::out_of_range("no live capture of that number");
}

CapturedBlock* find_capture(Runtime const& rt, uint64_t id) { return rt.captures.find(id); }

Value capture_value(Runtime const& rt, uint64_t id, ValueKind kind)
{
    auto* handle = rt.captures.handles()->find(id);
    if (!handle)
        return Value();
    handle->ref();
    return Value::handle(kind, handle);
}

HeldCapture hold_capture(Runtime const& rt, uint64_t id)
{
    // A number that names no live capture is kept as it is, so running it fails as it did.
    Value held = capture_value(rt, id);
    return held.is_void() ? HeldCapture(id) : HeldCapture(std::move(held));
}

uint64_t live_capture_records() { return s_live_records.load(std::memory_order_relaxed); }

Result<uint64_t> capture_id(std::optional<Value> block, std::string_view name)
{
    if (!block)
        return TanvoError(fmt::format("{} requires a capture block", name));
    if (!is_capture_value(*block))
        return TanvoError(fmt::format("{} capture block must be capture, got {}", name, block->type_name()));
    return block->number();
}

Result<std::optional<uint64_t>> lifecycle_capture_id(std::optional<Value> block, EvaluatedArgs args,
    std::string_view name)
{
    if (block)
        return std::optional<uint64_t>(TRY(capture_id(std::move(block), name)));
    if (args.empty())
        return std::optional<uint64_t>();
    Value const& first = args.front().value;
    if (!is_capture_value(first))
        return TanvoError(fmt::format("{} capture body must be capture, got {}", name, first.type_name()));
    return std::optional<uint64_t>(first.number());
}

Result<std::optional<uint64_t>> capture_arg(EvaluatedArgs args, std::initializer_list<std::string_view> names)
{
    for (auto const& arg : args) {
        if (!arg.name)
            continue;
        for (std::string_view accepted : names) {
            if (*arg.name != accepted)
                continue;
            if (!is_capture_value(arg.value))
                return TanvoError(fmt::format("{} requires a capture", *arg.name));
            return std::optional<uint64_t>(arg.value.number());
        }
    }
    return std::optional<uint64_t>();
}

void bind_capture_args(ScopeFrame& frame, std::vector<Value> values) { frame.bind_positional(std::move(values)); }

void bind_named_capture_args(ScopeFrame& frame, std::span<NamedLocal const> locals)
{
    for (auto const& [name, value] : locals) {
        std::string storage;
        frame.insert_named(names::normalize_cow(name, storage), value);
    }
}

// ==== Invocation ====

namespace {

// While a run holds the record's frames, the handle names them, for the collector and for a
// nested run of the same capture.
[[gnu::always_inline]] inline void mark_lent(CaptureHandle& handle)
{
    auto const& scopes = handle.record.scopes;
    for (size_t i = 0; i < scopes.size(); ++i)
        handle.lent_frames[i] = scopes[i].get();
    handle.lent_count = uint8_t(scopes.size());
    handle.lent = true;
}

[[gnu::always_inline]] inline void unmark_lent(CaptureHandle& handle)
{
    handle.lent_count = 0;
    handle.lent = false;
}

// A run from the first statement keeps the record's frames in its chain, with its own frame
// after them; they go back to the record however the run ends.
class LentScopes {
public:
    LentScopes(CaptureHandle& handle, std::vector<ScopeRef>& chain) : m_handle(handle), m_chain(chain)
    {
        m_count = handle.record.scopes.size();
        mark_lent(handle);
        chain = std::move(handle.record.scopes);
    }
    ~LentScopes()
    {
        if (m_chain.size() > m_count)
            m_chain.resize(m_count);
        m_handle.record.scopes = std::move(m_chain);
        unmark_lent(m_handle);
    }
    LentScopes(LentScopes const&) = delete;
    LentScopes& operator=(LentScopes const&) = delete;

private:
    CaptureHandle& m_handle;
    std::vector<ScopeRef>& m_chain;
    size_t m_count;
};

// The value a run's flow gives its caller, and what the flow leaves pending for it.
// The flags are as they were when the run began.
[[gnu::always_inline]] inline Result<Value> run_value(Runtime& rt, CapturedBlock& record, Flow& flow, ReturnPolicy policy, bool auto_collect,
    bool detached)
{
    switch (flow.kind()) {
    case FlowKind::Normal:
    case FlowKind::YieldHome:
    case FlowKind::ReturnHome:
        if (auto_collect)
            record.auto_collect_buffer = render(flow.value());
        return flow.release_value();
    case FlowKind::Return:
        if (policy.propagate_return && !detached)
            rt.pending_return = flow.value();
        return flow.release_value();
    case FlowKind::Yield:
    case FlowKind::CallYield:
        return flow.release_value();
    case FlowKind::LoopAbort:
        rt.loops.abort = true;
        return Value();
    case FlowKind::LoopContinue:
        rt.loops.next = true;
        return Value();
    }
    __builtin_unreachable();
}

// A run of compiled code from the first statement, with no member context to put in place: the
// record's frames are the scope stack itself, its own frame after them, and the caller's stack
// waits here; all of it goes back however the run ends. Inline in the run: each call made here
// cost the run more than its work.
class LentRun {
public:
    // Swaps only: moving a vector over another would let go of what the other held, element by
    // element, though every vector given up here is empty. The run's frame is the record's spare
    // where it kept one.
    [[gnu::always_inline]] LentRun(Runtime& rt, CaptureHandle& handle)
        : m_rt(rt)
        , m_handle(handle)
        , m_count(handle.record.scopes.size())
    {
        mark_lent(handle);
        std::swap(rt.scopes, m_caller);
        std::swap(rt.scopes, handle.record.scopes);
        ScopeRef& frame = rt.scopes.emplace_back();
        if (handle.record.spare) [[likely]]
            frame.swap(handle.record.spare);
        else
            frame = ScopeFrame::new_scope();
        uint64_t id = handle.number();
        rt.capture_call_stack.push_back(id);
    }
    ScopeFrame& frame() const { return *m_rt.scopes[m_count]; }
    // Where the run's own frame lies in the chain.
    size_t count() const { return m_count; }
    // The run's own frame, out of the chain into `own`; the caller's stack is back.
    [[gnu::always_inline]] void end(ScopeRef& own)
    {
        auto& chain = m_rt.scopes;
        if (chain.size() > m_count) [[likely]] {
            own.swap(chain[m_count]);
            if (chain.size() == m_count + 1) [[likely]]
                chain.pop_back();
            else
                chain.resize(m_count);
        }
        std::swap(m_handle.record.scopes, chain);
        std::swap(chain, m_caller);
        if (!m_rt.capture_call_stack.empty())
            m_rt.capture_call_stack.pop_back();
        unmark_lent(m_handle);
        m_ended = true;
    }
    [[gnu::always_inline]] ~LentRun()
    {
        if (!m_ended) [[unlikely]] {
            ScopeRef own;
            end(own);
        }
    }
    LentRun(LentRun const&) = delete;
    LentRun& operator=(LentRun const&) = delete;

private:
    Runtime& m_rt;
    CaptureHandle& m_handle;
    size_t m_count;
    std::vector<ScopeRef> m_caller;
    bool m_ended = false;
};

// The chain a yield keeps for its resumption: the lent frames and the run's own.
std::vector<ScopeRef> lent_chain_copy(CaptureHandle const& handle, ScopeRef const& own)
{
    std::vector<ScopeRef> chain(handle.record.scopes.begin(), handle.record.scopes.end());
    if (own)
        chain.push_back(own);
    return chain;
}

// A restart asked in the code: the walker runs the body again in the same frames.
[[gnu::noinline]] void lent_restart(Runtime& rt, CapturedBlock const& record, uint64_t id, Result<Flow>& ran, size_t& next)
{
    auto again = run_restarted(rt, id, record.body);
    if (again.is_error()) {
        ran = again.release_error();
        return;
    }
    next = again.value().next;
    ran = std::move(again.value().flow);
}

[[gnu::noinline]] TanvoError lent_error(CapturedBlock const& record, Result<Flow>& ran)
{
    TanvoError error = ran.release_error();
    if (record.position)
        return std::move(error).attach_span(*record.position);
    return error;
}

// A frame nobody kept (no capture made in the run holds it) serves the next run.
[[gnu::always_inline]] inline void keep_spare(CapturedBlock& record, ScopeRef& own)
{
    if (own && !record.spare && own->empty_for_rebinding())
        record.spare.swap(own);
}

// What a run that merges its locals, yields or leaves a resumption behind does with its frame
// and its record, in the general run's order.
[[gnu::noinline]] void lent_end_general(Runtime& rt, CaptureHandle& handle, ScopeRef& own, FlowKind kind, size_t next,
    ReturnPolicy policy)
{
    CapturedBlock& record = handle.record;
    if (policy.merge_scope && own)
        rt.merge_block_scope_into_parent(own);
    update_record_after_run(record, kind, next, [&] { return lent_chain_copy(handle, own); });
    keep_spare(record, own);
}

template<typename Bind>
[[gnu::always_inline]] inline Result<Value> invoke_lent_code(Runtime& rt, CaptureHandle& handle, engine::Code const& code,
    ReturnPolicy policy, Bind const& bind)
{
    CapturedBlock& record = handle.record;
    bool detached = record.detached;
    LentRun run(rt, handle);
    bind(run.frame());
    Result<Flow> ran = engine::run_capture_code(rt, code);
    size_t next = 0;
    if (rt.restart_request == handle.number() && !ran.is_error()) [[unlikely]]
        lent_restart(rt, record, handle.number(), ran, next);
    ScopeRef own;
    run.end(own);
    if (ran.is_error()) [[unlikely]]
        return lent_error(record, ran);
    Flow& flow = ran.value();
    if (flow.kind() == FlowKind::Normal && next == 0 && !policy.merge_scope && record.resume_index == 0
        && record.resume_scopes.empty()) [[likely]] {
        keep_spare(record, own);
    } else {
        lent_end_general(rt, handle, own, flow.kind(), next, policy);
    }
    return run_value(rt, record, flow, policy, false, detached);
}

template<typename Bind>
Result<Value> invoke_walked(Runtime& rt, CaptureHandle& handle, ReturnPolicy policy, Bind const& bind);

// The most positional values a run without a frame takes.
constexpr size_t LEAF_VALUES = 4;

// A run of a body that answers on values alone (Code::capture_leaf), without a frame or the
// lent frames: its positional values read where they lie, its locals in the innermost frame the
// capture was made in. Nothing where an instruction would take its general path, with nothing
// changed; else the values are let go as the run's frame would let them go, before the outcome.
[[gnu::always_inline]] inline std::optional<Result<Value>> invoke_leaf(Runtime& rt, CapturedBlock& record, engine::Code const& code,
    std::span<Value> values, ReturnPolicy policy)
{
    Value const* given[LEAF_VALUES];
    for (size_t i = 0; i < values.size(); ++i)
        given[i] = &values[i];
    ScopeFrame* outer = record.scopes.empty() ? nullptr : record.scopes.back().get();
    Value answer;
    auto kind = engine::run_capture_leaf(rt, code, { given, values.size() }, outer, answer);
    if (!kind)
        return std::nullopt;
    for (Value& value : values)
        value = Value();
    Flow flow = *kind == FlowKind::Return ? Flow::signal(FlowKind::Return, std::move(answer)) : Flow::normal(std::move(answer));
    return run_value(rt, record, flow, policy, false, record.detached);
}

// `bind` gives the run's frame its values: a frame of its own, or the one it yielded from. The
// caller holds a value of the handle for the whole run: the body may drop every other one.
// `values`, where given, are the positional values `bind` moves from and nothing else: a run
// without a frame may take them where they lie.
template<typename Bind>
[[gnu::always_inline]] inline Result<Value> invoke_handle(Runtime& rt, CaptureHandle& handle, ReturnPolicy policy,
    Bind const& bind, std::span<Value>* values = nullptr)
{
    // Between runs of blocks nothing is held by pointer alone: the place for a collection.
    cycles::collect_if_due();
    CapturedBlock& record = handle.record;
    // Asked before any frame goes in, which changes nothing the engine's conditions look at.
    bool from_first = record.resume_index == 0 || record.resume_index >= record.body.size();
    if (from_first && lends_compiled_run(handle)) [[likely]] {
        if (engine::Code const* code = engine::capture_code(rt, *record.compiled, record.body)) {
            // Nothing to resume or merge: such a run ends as a plain lent run ends.
            if (values && code->capture_leaf && values->size() <= LEAF_VALUES && record.resume_index == 0
                && record.resume_scopes.empty() && !policy.merge_scope) {
                if (auto done = invoke_leaf(rt, record, *code, *values, policy))
                    return std::move(*done);
            }
            return invoke_lent_code(rt, handle, *code, policy, bind);
        }
    }
    return invoke_walked(rt, handle, policy, bind);
}

// Every other run: from a statement it yielded at, in the walker, or with a member context.
template<typename Bind>
[[gnu::noinline]] Result<Value> invoke_walked(Runtime& rt, CaptureHandle& handle, ReturnPolicy policy, Bind const& bind)
{
    uint64_t id = handle.number();
    CapturedBlock& record = handle.record;
    size_t start = record.resume_index < record.body.size() ? record.resume_index : 0;
    // The record keeps the statements alive for the whole run: the held handle keeps the record.
    std::span<ast::Expr const> body = record.body;
    bool auto_collect = record.auto_collect;
    bool detached = record.detached;
    std::optional<SourceSpan> position = record.position;

    std::vector<ScopeRef> lent_chain;
    std::optional<PooledChain> pooled;
    std::optional<LentScopes> lending;
    bool lend = start == 0 && !handle.lent && record.scopes.size() <= CaptureHandle::LENT_MAX;
    if (lend) {
        lending.emplace(handle, lent_chain);
    } else {
        pooled.emplace();
        if (start != 0)
            pooled->chain.assign(record.resume_scopes.begin(), record.resume_scopes.end());
        else
            copy_outer_scopes(handle, pooled->chain);
    }
    std::vector<ScopeRef>& chain = lend ? lent_chain : pooled->chain;
    bool own_frame = start == 0 || chain.empty();
    if (own_frame) {
        ScopeRef frame = record.spare ? std::move(record.spare) : ScopeFrame::new_scope();
        bind(*frame);
        chain.push_back(std::move(frame));
    } else {
        // Resuming: the frame the capture yielded from, with this call's values.
        bind(*chain.back());
    }

    // Asked before the swap, which changes nothing the engine's conditions look at.
    engine::Code const* code = start == 0 && record.compiled && !auto_collect && !record.suspended_loop
        ? engine::capture_code(rt, *record.compiled, body)
        : nullptr;
    // The caller's context is back in place before the outcome is looked at.
    Result<BodyOutcome> run = [&] {
        CaptureContextSwap swap(rt, id, chain, record);
        return run_capture_body(rt, id, code, body, start, auto_collect);
    }();
    if (run.is_error()) {
        TanvoError error = run.release_error();
        if (position)
            return std::move(error).attach_span(*position);
        return error;
    }
    BodyOutcome outcome = run.release_value();
    if (policy.merge_scope && !chain.empty())
        rt.merge_block_scope_into_parent(chain.back());

    CapturedBlock& updated = record;
    update_record_after_run(updated, outcome.flow.kind(), outcome.next, [&]() -> std::vector<ScopeRef> {
        if (lend)
            return chain;
        return std::move(chain);
    });
    // A frame nobody kept (no capture made in the run holds it) serves the next run.
    if (own_frame && !auto_collect && !chain.empty() && !updated.spare && chain.back()->empty_for_reuse())
        updated.spare = std::move(chain.back());
    lending.reset();

    return run_value(rt, updated, outcome.flow, policy, auto_collect, detached);
}

template<typename Bind>
[[gnu::noinline]] Result<Value> invoke_bound(Runtime& rt, uint64_t id, ReturnPolicy policy, Bind const& bind,
    std::span<Value>* values = nullptr)
{
    Value held = capture_value(rt, id);
    if (held.is_void())
        return TanvoError(fmt::format("unknown capture `{}`", id));
    return invoke_handle(rt, *static_cast<CaptureHandle*>(held.handle()), policy, bind, values);
}

[[gnu::always_inline]] inline void bind_values(ScopeFrame& frame, std::span<Value> values)
{
    if (values.size() == 1)
        frame.rebind_one_positional(values.front());
    else
        frame.bind_positional_from(values);
}

}

Result<Value> invoke_capture(Runtime& rt, uint64_t id, std::vector<Value> positional, ReturnPolicy policy,
    std::span<NamedLocal const> locals)
{
    return invoke_bound(rt, id, policy, [&](ScopeFrame& frame) {
        if (positional.size() == 1)
            frame.bind_one_positional(std::move(positional.front()));
        else
            frame.bind_positional(std::move(positional));
        bind_named_capture_args(frame, locals);
    });
}

Result<Value> invoke_capture_values(Runtime& rt, uint64_t id, std::span<Value> values, ReturnPolicy policy)
{
    return invoke_bound(rt, id, policy, [&](ScopeFrame& frame) { bind_values(frame, values); }, &values);
}

[[gnu::flatten]] Result<Value> invoke_capture_held(Runtime& rt, Value const& capture, std::span<Value> values, ReturnPolicy policy)
{
    if (auto* handle = own_capture_handle(rt, capture))
        return invoke_handle(rt, *handle, policy, [&](ScopeFrame& frame) __attribute__((always_inline)) { bind_values(frame, values); },
            &values);
    return invoke_capture_values(rt, capture.number(), values, policy);
}

[[gnu::flatten]] CapturedBlock* frameless_capture_record(Runtime const& rt, Value const& capture)
{
    auto* handle = own_capture_handle(rt, capture);
    if (!handle)
        return nullptr;
    CapturedBlock& record = handle->record;
    if (record.resume_index != 0 || !record.resume_scopes.empty() || !lends_compiled_run(*handle))
        return nullptr;
    return &record;
}

bool capture_compares_only(Runtime& rt, Value const& capture)
{
    if (!fast_paths_on(rt) || rt.registry.has_operator_members)
        return false;
    auto* handle = own_capture_handle(rt, capture);
    if (!handle || !handle->record.compiled)
        return false;
    engine::Code const* code = handle->record.compiled->load();
    return code && code != engine::declined() && engine::compares_only_now(rt, *code);
}

struct CaptureComparisons::Run {
    Run(Runtime& rt, Value const& capture, CaptureHandle& handle, engine::Code const& code)
        : rt(rt), held(capture), handle(handle), code(code), lent(rt, handle)
    {
    }
    Runtime& rt;
    Value held;
    CaptureHandle& handle;
    engine::Code const& code;
    LentRun lent;
    // False once a comparison's run ended otherwise than plainly: the frames went back then, and
    // every later comparison is an invocation of its own.
    bool lending = true;
    // A body that only compares, while the frames are lent: it calls nothing, so nothing it runs
    // could restart it, signal, collect output, leave a frame or make a cycle.
    bool plain = false;
    // The body binds locals, which each comparison lets go.
    bool declares = false;

    // The next comparison starts in a frame as empty as the one a call of its own would take; a
    // pair bound over the last needs the last one kept.
    void clear_own_frame()
    {
        ScopeRef& own = rt.scopes[lent.count()];
        if (!own->positional_only() && !own->empty_for_rebinding()) [[unlikely]]
            own = ScopeFrame::new_scope();
    }

    void give_back()
    {
        lending = plain = false;
        ScopeRef own;
        lent.end(own);
        keep_spare(handle.record, own);
    }

    // A comparison's run that ended otherwise than plainly (a restart, a signal, a frame left on
    // the chain): the frames go back and the run ends as invoke_lent_code ends it.
    [[gnu::noinline]] Result<Value> end_lending(Result<Flow>& ran, size_t next)
    {
        lending = plain = false;
        CapturedBlock& record = handle.record;
        bool detached = record.detached;
        ScopeRef own;
        lent.end(own);
        if (ran.is_error())
            return lent_error(record, ran);
        Flow& flow = ran.value();
        lent_end_general(rt, handle, own, flow.kind(), next, CONTAIN_RETURN);
        return run_value(rt, record, flow, CONTAIN_RETURN, false, detached);
    }

    [[gnu::noinline]] Result<Value> compare(Value const& first, Value const& second)
    {
        // A comparison made while output is collected or a match runs is an invocation of its own.
        if (lending && (rt.out.collect_depth != 0 || !rt.frames.matches.empty())) [[unlikely]]
            give_back();
        if (!lending) [[unlikely]] {
            Value values[] = { first, second };
            return invoke_capture_held(rt, held, values, CONTAIN_RETURN);
        }
        cycles::collect_if_due();
        size_t own_at = lent.count();
        lent.frame().bind_two_positional(first, second);
        Result<Flow> ran = engine::run_capture_code(rt, code);
        size_t next = 0;
        uint64_t id = handle.number();
        if (rt.restart_request == id && !ran.is_error()) [[unlikely]]
            lent_restart(rt, handle.record, id, ran, next);
        if (ran.is_error()) [[unlikely]]
            return end_lending(ran, next);
        // A return, which the invocation contains, ends the run as a plain end does.
        CapturedBlock& record = handle.record;
        FlowKind kind = ran.value().kind();
        if ((kind != FlowKind::Normal && kind != FlowKind::Return) || next != 0 || record.resume_index != 0
            || !record.resume_scopes.empty() || rt.scopes.size() != own_at + 1) [[unlikely]]
            return end_lending(ran, next);
        clear_own_frame();
        return ran.value().release_value();
    }
};

CaptureComparisons::CaptureComparisons(Runtime& rt, Value const& capture, bool numbers)
{
    if (!fast_paths_on(rt))
        return;
    CaptureHandle* handle = own_capture_handle(rt, capture);
    if (!handle)
        return;
    // The conditions of invoke_handle's lent run.
    CapturedBlock& record = handle->record;
    bool from_first = record.resume_index == 0 || record.resume_index >= record.body.size();
    if (!from_first || !lends_compiled_run(*handle))
        return;
    engine::Code const* code = engine::capture_code(rt, *record.compiled, record.body);
    if (!code)
        return;
    m_compares_only = numbers && code->compares_only && !rt.registry.has_operator_members;
    m_ask_calls = numbers && code->compares_by_calls;
    m_run = new Run(rt, capture, *handle, *code);
    m_run->plain = m_compares_only;
    m_leaf = code->capture_leaf;
    if (m_leaf && code->capture_step != engine::CaptureStep::None) {
        m_step = code;
        m_rt = &rt;
        m_plain = &m_run->plain;
    }
    m_run->declares = std::ranges::any_of(code->instrs, [](engine::Instr const& instr) { return instr.op == engine::Op::Declare; });
}

CaptureComparisons::~CaptureComparisons()
{
    if (!m_run)
        return;
    if (m_run->lending)
        m_run->give_back();
    delete m_run;
}

void CaptureComparisons::ask_calls()
{
    m_ask_calls = false;
    // Nothing the sort runs changes the methods once this holds: the calls change nothing.
    m_compares_only = !m_run->rt.registry.has_operator_members && engine::compares_only_now(m_run->rt, m_run->code);
    // Such calls can neither restart the run, signal, collect output nor leave a frame: the
    // comparisons still lent run as a body that calls nothing runs.
    m_run->plain = m_compares_only && m_run->lending;
}

bool CaptureComparisons::leaf_compare(Value const& first, Value const& second, Value& answer)
{
    Run& run = *m_run;
    if (!run.plain) [[unlikely]]
        return false;
    Value const* pair[] = { &first, &second };
    return engine::run_capture_leaf(run.rt, run.code, pair, nullptr, answer).has_value();
}

Result<Value> CaptureComparisons::compare(Value const& first, Value const& second)
{
    Run& run = *m_run;
    if (!run.plain) [[unlikely]]
        return run.compare(first, second);
    // A body of positional reads and operators answers on the pair where it lies.
    if (run.code.capture_leaf) {
        Value const* pair[] = { &first, &second };
        if (Value answer; engine::run_capture_leaf(run.rt, run.code, pair, nullptr, answer))
            return answer;
    }
    run.lent.frame().bind_two_positional(first, second);
    Result<Flow> ran = engine::run_capture_code(run.rt, run.code);
    if (ran.is_error()) [[unlikely]]
        return run.end_lending(ran, 0);
    if (run.declares)
        run.clear_own_frame();
    return ran.value().release_value();
}

std::optional<Flow> take_pending_return(Runtime& rt)
{
    if (!rt.pending_return)
        return std::nullopt;
    Value value = std::move(*rt.pending_return);
    rt.pending_return.reset();
    return Flow::signal(FlowKind::Return, std::move(value));
}

Result<Value> invoke_capture_one(Runtime& rt, uint64_t id, Value value, bool propagate_return)
{
    return invoke_capture_values(rt, id, { &value, 1 }, { propagate_return, false });
}

Result<Value> invoke_capture_two(Runtime& rt, uint64_t id, Value first, Value second, bool propagate_return)
{
    Value values[] = { std::move(first), std::move(second) };
    return invoke_capture_values(rt, id, values, { propagate_return, false });
}

Result<Value> invoke_capture_local_evaluated_args(Runtime& rt, uint64_t id, std::vector<EvaluatedArg> args)
{
    std::vector<Value> values;
    values.reserve(args.size());
    for (auto& arg : args)
        values.push_back(std::move(arg.value));
    return invoke_capture(rt, id, std::move(values), CONTAIN_RETURN);
}

Value make_each_handler(Runtime& rt)
{
    return Value::handle(ValueKind::EachHandler, new EachHandlerHandle(rt.next_callback_number++));
}

std::vector<Value> close_each_handler(Value const& handler)
{
    auto* handle = dynamic_cast<EachHandlerHandle*>(handler.handle());
    if (!handle)
        return {};
    handle->open = false;
    return std::move(handle->collected);
}

Result<Value> invoke_runtime_callback(Runtime&, Value const& handler, std::vector<Value> values)
{
    // A bare handler, made by no call, is as unknown as a closed one.
    auto* handle = dynamic_cast<EachHandlerHandle*>(handler.handle());
    if (!handle || !handle->open)
        return TanvoError(fmt::format("unknown runtime callback `{}`", handler.number()));
    handle->collected.push_back(values.empty() ? Value::null() : std::move(values.front()));
    return Value();
}

Result<Value> invoke_value(Runtime& rt, Value callee, std::vector<EvaluatedArg> args)
{
    switch (callee.kind()) {
    case ValueKind::Capture:
    case ValueKind::Continuation:
        return invoke_capture_local_evaluated_args(rt, callee.number(), std::move(args));
    case ValueKind::EachHandler: {
        std::vector<Value> values;
        values.reserve(args.size());
        for (auto& arg : args)
            values.push_back(std::move(arg.value));
        return invoke_runtime_callback(rt, callee, std::move(values));
    }
    case ValueKind::Array:
        if (args.empty())
            return Value::null();
        return find_array_value(callee.array_items(), args.front().value);
    case ValueKind::Object: {
        ObjectValue object = callee.object();
        std::string type = object.type_name();
        if (is_collection_object_type(type)) {
            if (args.empty())
                return Value::null();
            auto items = object.get_field(COLLECTION_ITEMS_FIELD);
            if (!items || !items->is(ValueKind::Array))
                return Value::null();
            return find_array_value(items->array_items(), args.front().value);
        }
        if (names::normalized_eq(type, "memberstream")) {
            if (auto answer = call_memberstream_member(rt, callee, "invoke", args, std::nullopt))
                return std::move(*answer);
            return TanvoError("memberstream is not invokable");
        }
        return TanvoError("object is not invokable");
    }
    default:
        return TanvoError(fmt::format("{} is not invokable", callee.type_name()));
    }
}

// ==== Capture members ====

Value restart_capture(Runtime& rt, uint64_t id)
{
    if (auto* record = find_capture(rt, id)) {
        record->resume_index = 0;
        // Only a resumed run reads them, and a yield sets them for it.
        record->resume_scopes.clear();
        record->suspended_loop.reset();
    }
    if (!rt.capture_call_stack.empty() && rt.capture_call_stack.back() == id)
        rt.restart_request = id;
    return capture_value(rt, id);
}

Value detach_capture(Runtime& rt, uint64_t id)
{
    if (auto* record = find_capture(rt, id))
        record->detached = true;
    return capture_value(rt, id);
}

// ==== The running capture ====

Value current_capture_context_value(std::optional<std::string_view> called_name,
    std::optional<std::string_view> source_path)
{
    ValueMap entries;
    if (called_name) {
        entries.emplace("calledname", Value::string(*called_name));
        entries.emplace("called_name", Value::string(*called_name));
    }
    if (source_path) {
        for (std::string_view key : { "callsite_file", "callsitefile", "source_file", "sourcefile" })
            entries.emplace(std::string(key), Value::string(*source_path));
    }
    return Value::map(std::move(entries));
}

std::span<Builtin const> capture_globals() { return CAPTURE_GLOBALS; }

}
