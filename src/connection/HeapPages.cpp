/*
 * Frees heap blocks, first handing the whole pages inside large ones back to the system with
 * madvise.
 */
#include "connection/HeapPages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

void HeapPages::giveBack(void* block)
{
    if (!block)
        return;
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = uintptr_t(block);
    // Start is rounded up and end rounded down to page bounds: with 4096-byte pages, start 0x1010
    // and 8192 usable bytes give 0x2000 to 0x3000, one page.
    const uintptr_t begin = (start + page - 1) & ~(page - 1);
    const uintptr_t end = (start + malloc_usable_size(block)) & ~(page - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void HeapPages::freeBlock(void* block)
{
    if (block && malloc_usable_size(block) >= kLargeBlock)
        giveBack(block);
    free(block);
}
