// How much machine stack the current thread has left, for the recursive readers (parser,
// evaluator) that must fail with an ordinary error before the stack runs out.
#pragma once

namespace tanvo {

// True when the current thread is close to the end of its stack. Threads differ (the main
// thread, server workers with a configured stack size), so a depth bound alone is not enough.
bool stack_nearly_exhausted();

}
