// The current thread's stack bounds, read once per thread.
#include "stack_guard.h"

#include "address_sanitizer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <pthread.h>

namespace tanvo {

namespace {

// Room kept for the frames between two checks and for building the error. AddressSanitizer
// frames are several times larger.
#if TANVO_ADDRESS_SANITIZER
constexpr size_t MARGIN = 1024 * 1024;
#else
constexpr size_t MARGIN = 256 * 1024;
#endif

// The lowest address the stack may reach plus the margin; 0 when the bounds are unknown.
uintptr_t find_limit()
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return 0;
    void* low = nullptr;
    size_t size = 0;
    int status = pthread_attr_getstack(&attributes, &low, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0 || low == nullptr)
        return 0;
    // A small stack keeps three quarters of itself usable.
    return reinterpret_cast<uintptr_t>(low) + std::min(MARGIN, size / 4);
}

}

uintptr_t detail::read_stack_limit()
{
    t_stack_limit = find_limit();
    return t_stack_limit;
}

}
