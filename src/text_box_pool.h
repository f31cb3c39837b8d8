// Blocks of one size for text boxes, which come and go by the hundred thousand.
#pragma once

#include "heap_pages.h"
#include "value.h"

#include <cstddef>
#include <new>

// The sanitizers' own heaps find a freed box read again; a pool would hide it from them.
#if TANVO_OWN_HEAP && !TANVO_CHECKS_LOCAL_COUNTS
#define TANVO_POOLS_TEXT_BOXES 1
#else
#define TANVO_POOLS_TEXT_BOXES 0
#endif

namespace tanvo::text_box_pool {

// A text box's own size: a block rounded up to a cache line would add a seventh to every text
// kept. A build that counts more in the box's header takes plain new and the larger size.
inline constexpr size_t BLOCK_BYTES = TANVO_POOLS_TEXT_BOXES ? 56 : 64;

#if TANVO_POOLS_TEXT_BOXES

struct FreeBlock {
    FreeBlock* next;
};

// The calling thread's free blocks; plain data, so a box freed late in the thread's teardown
// still finds it (and then goes to the shared list).
struct Local {
    FreeBlock* head;
    uint32_t count;
    bool gone;
};
extern thread_local Local t_local;

void* refill();
void overflow();
void give_back(void* block);

inline void* allocate()
{
    Local& local = t_local;
    if (FreeBlock* block = local.head) [[likely]] {
        local.head = block->next;
        --local.count;
        return block;
    }
    return refill();
}

inline void release(void* block)
{
    Local& local = t_local;
    if (local.gone) [[unlikely]] {
        give_back(block);
        return;
    }
    auto* node = static_cast<FreeBlock*>(block);
    node->next = local.head;
    local.head = node;
    if (++local.count > 512) [[unlikely]]
        overflow();
}

#else

inline void* allocate() { return ::operator new(BLOCK_BYTES); }
inline void release(void* block) { ::operator delete(block); }

#endif

}
