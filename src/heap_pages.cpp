// Heap pages. Scripts that build large arrays and maps spend much of their time faulting in
// fresh 4 KiB pages, a cost that virtual machines multiply. The programs' allocation entry point
// has the main heap advised for transparent huge pages as it grows, and large blocks with it, so
// that one fault brings in 2 MiB where the kernel allows it. Memory is only ever advised: a
// kernel without huge pages, or set against them, runs as before.
#include "heap_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tanvo {

namespace {

constexpr uintptr_t PAGE = 4096;
constexpr uintptr_t HUGE_PAGE = uintptr_t(2) << 20;
// Large blocks get mappings of their own, advised with the block and unmapped when freed.
constexpr size_t MMAP_THRESHOLD = heap_pages::LARGE_BLOCK;
// The heap grows by at least this much, so that most new 2 MiB spans lie whole inside the
// advised region before anything touches them; one growth stays inside the heap window.
constexpr size_t TOP_PAD = size_t(8) << 20;
static_assert(MMAP_THRESHOLD + TOP_PAD + HUGE_PAGE <= heap_pages::HEAP_WINDOW);
// Free memory at the top of the heap goes back to the system past this. Regrowth after a trim
// is not advised again, so trims are kept rare.
constexpr size_t TRIM_THRESHOLD = size_t(64) << 20;

void advise(uintptr_t from, uintptr_t to)
{
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}

namespace heap_pages {

// Zero until enabled, which keeps every block of the heap out of the window.
std::atomic<uintptr_t> g_advised_end { 0 };

void advise_block(void* block, size_t size)
{
    uintptr_t end = g_advised_end.load(std::memory_order_relaxed);
    if (end == 0)
        return;
    if (size >= LARGE_BLOCK) {
        auto from = reinterpret_cast<uintptr_t>(block);
        advise((from + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1), (from + size) & ~(HUGE_PAGE - 1));
        return;
    }
    auto top = reinterpret_cast<uintptr_t>(sbrk(0));
    while (top > end) {
        if (g_advised_end.compare_exchange_weak(end, top, std::memory_order_relaxed)) {
            advise(end & ~(PAGE - 1), top);
            return;
        }
    }
}

}

bool enable_heap_huge_pages()
{
    if (!TANVO_OWN_HEAP)
        return false;
    if (heap_pages::g_advised_end.load(std::memory_order_relaxed) != 0)
        return true;
    mallopt(M_MMAP_THRESHOLD, int(MMAP_THRESHOLD));
    mallopt(M_TOP_PAD, int(TOP_PAD));
    mallopt(M_TRIM_THRESHOLD, int(TRIM_THRESHOLD));
    heap_pages::g_advised_end.store(reinterpret_cast<uintptr_t>(sbrk(0)), std::memory_order_relaxed);
    return true;
}

}
