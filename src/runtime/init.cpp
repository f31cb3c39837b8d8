// Building, resetting and ending an interpreter state.
#include "runtime/state.h"

#include "db/dbal.h"

#include "runtime/control/error_map.h"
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
Runtime::~Runtime() = default;

void Runtime::reset()
{
    // FIXME: kill and reap the child processes here, before anything else, once the process
    // table exists.
    Runtime fresh(disabled_modules);
    fresh.service = service;
    // The old contents end with `fresh` at the end of this scope.
    std::swap(*this, fresh);
}

}
