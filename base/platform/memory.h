#pragma once
// Large zero-filled blocks whose pages are in memory from the start.

#include <cstddef>

namespace platform {

// Blocks from this size on are mapped; smaller ones come from the heap.
inline constexpr std::size_t kMappedBlockMin = std::size_t{1} << 20;
inline constexpr std::size_t kBlockAlignment = 128;

// A zero-filled block of `bytes` bytes on a 128-byte boundary, or null when
// the memory cannot be had. A large block is mapped on a 2 MiB boundary,
// advised to use huge pages and populated in one step, so that filling it
// takes no page fault per page (page faults dominate the time to fill fresh
// memory). A small one comes from the heap. Meant for blocks that live long:
// a mapping costs more than reusing heap memory.
void* allocate_zeroed_block(std::size_t bytes);

// Gives back a block of allocate_zeroed_block; `bytes` as asked there.
void release_zeroed_block(void* block, std::size_t bytes);

// Asks the system to put the pages lying wholly inside [start, start + bytes)
// in memory now, in one step, as a write would (their contents stay as they
// are), so that filling fresh memory afterwards takes no page fault per page.
// Advice only: does nothing where the system cannot.
void populate_pages(void* start, std::size_t bytes);

// Hands the heap's free pages back to the system. The heap keeps what large
// buffers freed for reuse, and a burst of large requests would otherwise keep
// its peak for the life of the process. Costs a walk over the heap: call it
// after freeing something large, not for every small block.
void return_free_heap_memory();

}  // namespace platform
