// HeapPages: gives the pages of large heap blocks back to the system. The allocator
// settings keep freed blocks in the heap for reuse (no page faults for steady traffic),
// and every thread's arena keeps its own; a block of kLargeBlock bytes or more is rare
// enough that it goes back when freed, so what many threads once held does not stay
// resident. Pure functions over the block given; any thread.
#pragma once

#include <cstddef>

namespace HeapPages {

constexpr size_t kLargeBlock = size_t(4) << 20;

// The whole pages inside `block` (a live heap block, or null) go back to the system; its
// contents are lost, and whatever touches them again gets zero pages.
void giveBack(void* block);
// Frees `block` (or null), first giving its pages back when it holds kLargeBlock bytes or
// more.
void freeBlock(void* block);

}  // namespace HeapPages
