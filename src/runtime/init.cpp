// Building, resetting and ending an interpreter state.
#include "runtime/state.h"

#include "db/dbal.h"

#include "runtime/control/error_map.h"
#include "runtime/files/files.h"
#include "runtime/mail/mail.h"
#include "runtime/fast/fast_eval.h"
#include "runtime/system/logging.h"

namespace tanvo {

Runtime::Runtime(RuntimeModuleSet disabled)
    : disabled_modules(std::move(disabled))
    , log_destinations(default_log_destinations())
{
    errors.current = empty_error_value();
    scopes.push_back(ScopeFrame::new_scope());
    fast_paths = fast_paths_enabled_by_environment();
}

Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&&) noexcept = default;
Runtime::~Runtime()
{
    // A capture's record holds the scopes and frames it was made in, which may hold the capture
    // again; the state's end lets go of those, so such a pair does not outlive it.
    if (!captures.handles())  // moved from
        return;
    // Mail queued during the run or the request goes out now, before anything it may need ends.
    mail::deliver_queued(*this);
    {
        std::vector<CapturedBlock> released;
        for (uint64_t number : captures.handles()->numbers()) {
            if (auto* record = captures.find(number)) {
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
}

void Runtime::reset()
{
    // Children die before anything else is rebuilt, with every process group they made.
    files::close_all_processes(*this);
    Runtime fresh(disabled_modules);
    fresh.service = service;
    // The old contents end with `fresh` at the end of this scope.
    std::swap(*this, fresh);
}

}
