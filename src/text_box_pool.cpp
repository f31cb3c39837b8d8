// Slabs are carved into blocks once and kept for the process: a thread keeps a short list of
// free blocks and trades the excess with the shared list, so the memory held stays at the most
// text boxes alive at once, whichever thread frees them.
#include "text_box_pool.h"

#if TANVO_POOLS_TEXT_BOXES

#include <mutex>
#include <vector>

namespace tanvo::text_box_pool {

thread_local Local t_local { nullptr, 0, false };

namespace {

// A slab is 8 KiB whatever the block size; what is left past its last block goes unused.
constexpr size_t SLAB_BYTES = 8192;
constexpr uint32_t SLAB_BLOCKS = SLAB_BYTES / BLOCK_BYTES;
constexpr uint32_t BATCH = 256;

struct Shared {
    std::mutex lock;
    FreeBlock* head = nullptr;
    size_t count = 0;
    // Kept so that a leak checker sees every slab reachable.
    std::vector<void*> slabs;
};

Shared& shared()
{
    // Never destroyed: boxes are freed by static destructors too.
    static Shared* instance = new Shared;
    return *instance;
}

// Hands the thread's free blocks to the shared list when the thread ends.
struct Flush {
    bool armed = false;
    ~Flush()
    {
        Local& local = t_local;
        local.gone = true;
        while (FreeBlock* block = local.head) {
            local.head = block->next;
            give_back(block);
        }
        local.count = 0;
    }
};
thread_local Flush t_flush;

}

void* refill()
{
    Local& local = t_local;
    Shared& pool = shared();
    if (local.gone) [[unlikely]] {
        // The thread is ending: one block at a time, so none stay behind in its list.
        std::lock_guard guard(pool.lock);
        if (FreeBlock* block = pool.head) {
            pool.head = block->next;
            --pool.count;
            return block;
        }
        void* block = ::operator new(BLOCK_BYTES);
        pool.slabs.push_back(block);
        return block;
    }
    t_flush.armed = true;
    {
        std::lock_guard guard(pool.lock);
        if (pool.head) {
            FreeBlock* first = pool.head;
            FreeBlock* last = first;
            uint32_t taken = 1;
            while (taken < BATCH && last->next) {
                last = last->next;
                ++taken;
            }
            pool.head = last->next;
            pool.count -= taken;
            last->next = local.head;
            local.head = first->next;
            local.count += taken - 1;
            return first;
        }
    }
    auto* slab = static_cast<char*>(::operator new(SLAB_BYTES));
    {
        std::lock_guard guard(pool.lock);
        pool.slabs.push_back(slab);
    }
    for (uint32_t i = SLAB_BLOCKS - 1; i >= 1; --i) {
        auto* block = reinterpret_cast<FreeBlock*>(slab + i * BLOCK_BYTES);
        block->next = local.head;
        local.head = block;
    }
    local.count += SLAB_BLOCKS - 1;
    return slab;
}

void overflow()
{
    Local& local = t_local;
    FreeBlock* first = local.head;
    FreeBlock* last = first;
    for (uint32_t i = 1; i < BATCH; ++i)
        last = last->next;
    local.head = last->next;
    local.count -= BATCH;
    Shared& pool = shared();
    std::lock_guard guard(pool.lock);
    last->next = pool.head;
    pool.head = first;
    pool.count += BATCH;
}

void give_back(void* block)
{
    auto* node = static_cast<FreeBlock*>(block);
    Shared& pool = shared();
    std::lock_guard guard(pool.lock);
    node->next = pool.head;
    pool.head = node;
    ++pool.count;
}

}

#endif
