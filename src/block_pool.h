// Blocks of one size for boxes that come and go by the hundred thousand (texts, maps, pairs, a
// small map's entries): a block freed goes on the thread's own list and is taken again by the
// next box of its size, with no trip through malloc.
#pragma once

#include "heap_pages.h"
#include "value.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

// The sanitizers' own heaps find a freed box read again; a pool would hide it from them.
#if TANVO_OWN_HEAP && !TANVO_CHECKS_LOCAL_COUNTS
#define TANVO_POOLS_BOXES 1
#else
#define TANVO_POOLS_BOXES 0
#endif

namespace tanvo {

#if TANVO_POOLS_BOXES

// Slabs are carved into blocks once and kept for the process: a thread keeps a short list of
// free blocks and trades the excess with the shared list, so the memory held stays at the most
// boxes alive at once, whichever thread frees them.
// A block is aligned as a pointer is, at least. What is left of a slab past its last block goes
// unused.
template<size_t Bytes, size_t SlabBytes = 4096>
class BlockPool {
    static_assert(Bytes % alignof(void*) == 0 && Bytes >= sizeof(void*));

public:
    static void* allocate()
    {
        Local& local = t_local;
        if (FreeBlock* block = local.head) [[likely]] {
            local.head = block->next;
            --local.count;
            return block;
        }
        return refill();
    }

    static void release(void* block)
    {
        Local& local = t_local;
        if (local.gone) [[unlikely]] {
            give_back(block);
            return;
        }
        auto* node = static_cast<FreeBlock*>(block);
        node->next = local.head;
        local.head = node;
        if (++local.count > KEPT) [[unlikely]]
            overflow();
    }

private:
    // Small by default, so that the pools a program starts with take little of its heap.
    static constexpr size_t SLAB_BYTES = SlabBytes;
    static constexpr uint32_t SLAB_BLOCKS = SLAB_BYTES / Bytes;
    static constexpr uint32_t BATCH = 256;
    static constexpr uint32_t KEPT = 512;

    struct FreeBlock {
        FreeBlock* next;
    };

    // Plain data, so that a box freed late in the thread's teardown still finds it (and then
    // goes to the shared list).
    struct Local {
        FreeBlock* head;
        uint32_t count;
        bool gone;
    };

    struct Shared {
        std::mutex lock;
        FreeBlock* head = nullptr;
        // Kept so that a leak checker sees every slab reachable.
        std::vector<void*> slabs;
    };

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

    static inline thread_local Local t_local { nullptr, 0, false };
    static inline thread_local Flush t_flush;

    static Shared& shared()
    {
        // Never destroyed: boxes are freed by static destructors too.
        static Shared* instance = new Shared;
        return *instance;
    }

    [[gnu::noinline]] static void* refill()
    {
        Local& local = t_local;
        Shared& pool = shared();
        if (local.gone) [[unlikely]] {
            // The thread is ending: one block at a time, so none stay behind in its list.
            std::lock_guard guard(pool.lock);
            if (FreeBlock* block = pool.head) {
                pool.head = block->next;
                return block;
            }
            void* block = ::operator new(Bytes);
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
            auto* block = reinterpret_cast<FreeBlock*>(slab + i * Bytes);
            block->next = local.head;
            local.head = block;
        }
        local.count += SLAB_BLOCKS - 1;
        return slab;
    }

    [[gnu::noinline]] static void overflow()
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
    }

    [[gnu::noinline]] static void give_back(void* block)
    {
        auto* node = static_cast<FreeBlock*>(block);
        Shared& pool = shared();
        std::lock_guard guard(pool.lock);
        node->next = pool.head;
        pool.head = node;
    }
};

#else

template<size_t Bytes, size_t SlabBytes = 4096>
class BlockPool {
public:
    static void* allocate() { return ::operator new(Bytes); }
    static void release(void* block) { ::operator delete(block); }
};

#endif

// The size of a pooled block that holds a T.
template<typename T>
inline constexpr size_t pool_block_bytes = [] {
    static_assert(alignof(T) <= alignof(void*));
    return sizeof(T);
}();

}
