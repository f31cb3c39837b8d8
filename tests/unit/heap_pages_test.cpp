/*
 * Checks that heap memory is marked for transparent huge pages, going by what the kernel reports
 * in /proc/self/smaps. The test probes whether the kernel takes the advice, turns it on for the
 * heap, allocates many small blocks and a large one, and looks for the `hg` flag on the mappings
 * that hold them.
 */
#include "heap_pages.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The VmFlags of the mapping that holds the address, from /proc/self/smaps.
std::string vm_flags_at(void const* address)
{
    auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-') {
            // A header line starts the description of each mapping, so this stays set until the
            // next one. The end address is already outside.
            inside = from <= at && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return {};
}

bool kernel_takes_huge_page_advice()
{
    size_t size = size_t(4) << 20;
    void* probe = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED)
        return false;
    bool taken = madvise(probe, size, MADV_HUGEPAGE) == 0;
    munmap(probe, size);
    return taken;
}

// The space before `hg` makes it match only at the start of a flag.
bool advised(void const* address) { return vm_flags_at(address).find(" hg") != std::string::npos; }

// A block handed out as the programs' allocation entry point hands it out.
struct NotedBlock {
    explicit NotedBlock(size_t size) : block(std::malloc(size)) { tanvo::note_heap_block(block, size); }
    ~NotedBlock() { std::free(block); }
    NotedBlock(NotedBlock const&) = delete;
    void* block;
};

TEST(HeapPages, TheGrowingHeapAndLargeBlocksAreAdvised)
{
    if (!kernel_takes_huge_page_advice())
        GTEST_SKIP() << "no transparent huge pages in this kernel";
    if (!tanvo::enable_heap_huge_pages())
        GTEST_SKIP() << "the sanitizer keeps its own heap";
    // Small blocks well past the heap's growth step, so that the heap must grow under them.
    std::vector<std::unique_ptr<NotedBlock>> small;
    // 400000 blocks of 64 bytes are over 25 MB.
    for (int i = 0; i < 400000; ++i)
        small.push_back(std::make_unique<NotedBlock>(64));
    void const* last = small.back()->block;
    EXPECT_TRUE(advised(last)) << vm_flags_at(last);
    NotedBlock large(size_t(16) << 20);
    // Looks 8 MiB inside, since the block's ends need not fall on huge page boundaries.
    char const* middle = static_cast<char const*>(large.block) + (size_t(8) << 20);
    EXPECT_TRUE(advised(middle)) << vm_flags_at(middle);
}

}
