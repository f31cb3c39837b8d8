// The process-wide environment lock.
#include "runtime/env_lock.h"

namespace tanvo {

std::mutex& environment_lock()
{
    static std::mutex lock;
    return lock;
}

}
