// Block I/O on a device node that the kernel-module stand-in serves (a Unix socket standing for an
// NVMe namespace's block device on a simulated machine): reads, writes, flushes and discards travel
// as NVMe Read, Write, Flush and Dataset Management commands in the node's passthrough framing,
// just as the platform layer's NVMe commands do. The block-device calls of block_device.h turn
// here for such a node, so their callers need not know.
//
// Paths are machine paths of namespace nodes. Results follow the block-device calls: 0 or -errno;
// a command the drive fails comes back as -EIO, as a failed write-back does from the page cache.
#pragma once

#include <cstdint>
#include <string>

// True when `path` is served by the stand-in rather than being a device or a file.
bool qorin_block_node_is_emulated(const std::string& path);

// `len` bytes at byte `offset`; a range that does not cover whole logical blocks is read whole
// and, for a write, merged with what the blocks held.
int qorin_block_node_io(const std::string& path, void* buf, uint64_t offset, uint64_t len, bool read);
int qorin_block_node_flush(const std::string& path);
// Deallocates whole logical blocks in ranges of at most `chunk` bytes; -22 for a range that is not
// block aligned or a chunk smaller than a block.
int qorin_block_node_discard(const std::string& path, uint64_t offset, uint64_t len, uint64_t chunk);
