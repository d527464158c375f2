// The DMA heap of the stand-in: one region of "physical" memory, where the physical address of a
// byte is the region's physical base plus its offset, and a first-fit heap in it. On a simulated
// machine the region is the host memory that the kernel-module stand-in carves from its arena (its
// endpoint under the platform root), so emulated drives and engines reach the buffers as hardware
// reaches hugepages; otherwise a private memory object. Shared by the runtime and the preload
// library that gives a real SPDK application the same memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qorin_spdk_sim {

// 0 or a negative errno (logged); the region replaces any earlier one, which must hold no block.
// The machine's region is part `part` of `parts` equal parts (2 MiB aligned) of its host memory.
int dma_heap_map_machine(uint32_t part = 0, uint32_t parts = 1);
// A part as the user names it, "I/N" with I below N (decimal); false for anything else.
bool dma_heap_parse_part(std::string_view text, uint32_t* part, uint32_t* parts);
int dma_heap_map_private(uint64_t size);
void dma_heap_unmap();
bool dma_heap_mapped();
// Blocks of the region; `internal` marks the runtime's own pools. Null for size 0, an alignment
// that is no power of two, a size or alignment larger than the region, or no room.
void* dma_heap_alloc(size_t size, size_t align, bool internal);
// Gives a block back (a pointer that is no block's start is a fault: check_failed); whether it was
// internal.
bool dma_heap_free(void* buf);
// Whether `buf` lies in the region: a pointer outside it is no block of this heap.
bool dma_heap_holds(const void* buf);
// A block of `size` bytes with the contents of the block `buf` (null: a new block), which is given
// back; null when there is no room, and `buf` is kept. Size 0 gives `buf` back and returns null,
// as SPDK's environment does.
void* dma_heap_realloc(void* buf, size_t size, size_t align, bool internal);
size_t dma_heap_blocks();
// The physical address of `buf`, shortening *size to the region's end; UINT64_MAX outside it.
uint64_t dma_heap_vtophys(const void* buf, uint64_t* size);

}  // namespace qorin_spdk_sim
