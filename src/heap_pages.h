// Transparent huge pages for the main heap; see heap_pages.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// AddressSanitizer keeps its own heap, and its own allocation entry point finds mismatched frees.
#if defined(__SANITIZE_ADDRESS__)
#define TANVO_OWN_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TANVO_OWN_HEAP 0
#endif
#endif
#ifndef TANVO_OWN_HEAP
#define TANVO_OWN_HEAP 1
#endif

namespace tanvo {

// Sets the allocator up for huge pages and advises the heap from here on; false in builds that
// keep the sanitizer's heap.
bool enable_heap_huge_pages();

namespace heap_pages {
extern std::atomic<uintptr_t> g_advised_end;
void advise_block(void* block, size_t size);
// Past the advised end by at most this much is the main heap's growth; thread arenas and
// mappings lie far off.
inline constexpr uintptr_t HEAP_WINDOW = uintptr_t(16) << 20;
inline constexpr size_t LARGE_BLOCK = size_t(4) << 20;
}

// For the allocation entry point, with every block it hands out: one compare on the usual path.
inline void note_heap_block(void* block, size_t size)
{
    auto at = reinterpret_cast<uintptr_t>(block);
    uintptr_t end = heap_pages::g_advised_end.load(std::memory_order_relaxed);
    if ((at + size > end && at < end + heap_pages::HEAP_WINDOW) || size >= heap_pages::LARGE_BLOCK) [[unlikely]]
        heap_pages::advise_block(block, size);
}

}
