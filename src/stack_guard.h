// How much machine stack the current thread has left, for the recursive readers (parser,
// evaluator) that must fail with an ordinary error before the stack runs out.
#pragma once

#include <cstdint>

namespace tanvo {

namespace detail {

// The lowest address the stack may reach plus a margin; 0 when the bounds are unknown, and
// STACK_LIMIT_UNREAD until the thread first asks. Inline, so that every reader sees the constant
// initialiser and reaches the variable without a wrapper call: the evaluator asks at every node.
inline constexpr uintptr_t STACK_LIMIT_UNREAD = 1;
inline thread_local uintptr_t t_stack_limit = STACK_LIMIT_UNREAD;

uintptr_t read_stack_limit();

}

// True when the current thread is close to the end of its stack. Threads differ (the main
// thread, server workers with a configured stack size), so a depth bound alone is not enough.
// Always inline, for the largest runs, which the compiler would leave to call the function.
[[gnu::always_inline]] inline bool stack_nearly_exhausted_inline()
{
    uintptr_t limit = detail::t_stack_limit;
    if (limit == detail::STACK_LIMIT_UNREAD) [[unlikely]]
        limit = detail::read_stack_limit();
    // The frame address, not a local's: with AddressSanitizer locals may live on a heap stack.
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit;
}

inline bool stack_nearly_exhausted() { return stack_nearly_exhausted_inline(); }

}
