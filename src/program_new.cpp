// The allocation entry point of the two programs: malloc's, with each block noted for the heap's
// huge pages. The unit tests keep an entry point of their own, which counts allocations.
#include "heap_pages.h"

#include <cstdlib>
#include <new>

#if TANVO_OWN_HEAP

void* operator new(std::size_t size)
{
    for (;;) {
        if (void* block = std::malloc(size ? size : 1)) [[likely]] {
            tanvo::note_heap_block(block, size);
            return block;
        }
        std::new_handler handler = std::get_new_handler();
        if (!handler)
            throw std::bad_alloc();
        handler();
    }
}

#endif
