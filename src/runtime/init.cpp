// Building, resetting and ending an interpreter state.
#include "runtime/state.h"

#include "cycles.h"
#include "db/dbal.h"

#include "runtime/control/error_map.h"
#include "runtime/files/files.h"
#include "runtime/mail/mail.h"
#include "runtime/objects/objects.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/system/logging.h"

namespace tanvo {

namespace {

// The empty error record, built once: a state takes a copy, which its first change copies
// again before writing. Marked shared, since states of every thread hold it.
Value const& fresh_error_value()
{
    static Value const empty = [] {
        Value value = empty_error_value();
        cycles::mark_shared(value);
        return value;
    }();
    return empty;
}

// What a state's end does before its records go: queued mail leaves, and every capture's record
// lets go of the scopes and frames it was made in, which may hold the capture again, so such a
// pair does not outlive the state.
void end_run(Runtime& rt)
{
    mail::deliver_queued(rt);
    std::vector<CapturedBlock> released;
    for (uint64_t number : rt.captures.handles()->numbers()) {
        if (auto* record = rt.captures.find(number)) {
            CapturedBlock parts;
            std::swap(parts.scopes, record->scopes);
            std::swap(parts.resume_scopes, record->resume_scopes);
            std::swap(parts.self, record->self);
            std::swap(parts.home_frame, record->home_frame);
            std::swap(parts.member_frames, record->member_frames);
            released.push_back(std::move(parts));
        }
    }
}

void reset_methods(MethodTables& methods)
{
    methods.unbound.clear();
    methods.given_block_definition.known = false;
    methods.direct_invoke_members = {};
    methods.constructor_definitions = {};
    methods.members.clear();
    methods.member_keys.clear();
    methods.member_keys_indexed = 0;
    methods.order.clear();
    for (auto& site : methods.call_sites)
        if (site.site || site.method)
            site = ResolvedCallSite();
    methods.call_site_victims = 0;
    methods.borrowed_depth = 0;
    methods.retired.clear();
    methods.doc_comments.clear();
    methods.inherited_called = false;
}

}

Runtime::Runtime(RuntimeModuleSet disabled)
    : disabled_modules(std::move(disabled))
{
    registry_replaced();
    errors.current = fresh_error_value();
    scopes.push_back(ScopeFrame::new_scope());
    fast_paths = fast_paths_enabled_by_environment();
}

Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime()
{
    registry_replaced();
    if (!captures.handles())  // moved from
        return;
    end_run(*this);
}

// In place, so that a request pays for what it touched rather than for a whole state: the
// records it never used are already as a fresh state has them, and topics it never made are
// absent. Every field has its line here, in the order of state.h.
void Runtime::reset()
{
    // Children die before anything else goes, with every process group they made.
    files::close_all_processes(*this);
    end_run(*this);
    // Subsystem states go first, as at a state's end: they may hold core values.
    for (auto& topic : m_topics)
        topic.reset();
    dbal.reset();

    scopes.clear();
    scopes.push_back(ScopeFrame::new_scope());
    thread_vars.clear();
    thread_objects.clear();
    constants.clear();
    reset_methods(methods);
    registry = TypeRegistry();
    registry_replaced();
    if (!captures.empty() || next_capture_number != 1)
        captures = CaptureTable();
    frames = FrameStacks();
    restart_request.reset();
    if (!regexps.untouched())
        regexps = runtime::RegexpTable();
    capture_call_stack.clear();
    capture_body_stack.clear();
    pending_return.reset();
    pending_yield.reset();
    errors.stack.clear();
    errors.handled.clear();
    errors.handlers.clear();
    errors.current = fresh_error_value();
    loops = LoopState();
    out = OutputState();
    host = HostState();
    includes = IncludeState();
    next_capture_number = 1;
    next_callback_number = 1;
    step_budget = UINT64_MAX;
    request = RequestContext();
    response = ResponseContext();
    aborted = false;
    fast_paths = fast_paths_enabled_by_environment();
    // What a state's end collects: cycles among the values just let go.
    cycles::collect();
}

}
