// The one lock that serialises every access to the process environment.
#pragma once

#include <mutex>

namespace tanvo {

// glibc's getenv, setenv, unsetenv, tzset and local-time conversion are not safe against each
// other across threads, so every caller holds this lock around them.
std::mutex& environment_lock();

}
