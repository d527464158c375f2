// Synchronous I/O, flush, discard and write-zeroes on block devices at byte offsets.
//
// Paths are machine /dev paths, opened under the platform root; every call opens and closes its
// own descriptor. On a simulated machine a block device may be a regular (sparse) file: discard
// then punches a hole and write-zeroes zeroes the range, both refused past the end of the file as
// a device refuses them past its end. A node that the kernel-module stand-in serves takes I/O,
// flush and discard as NVMe commands (emulated_block_node.h). Results: 0 or -errno. No lock, no state.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>

// One read into or write from `buf` of `len` bytes at `offset`, with O_SYNC, and with O_DIRECT
// when `direct` (then `buf`, `offset` and `len` must meet the device's alignment). Partial
// transfers are continued; a read that meets the end of the device succeeds with the unread tail
// of `buf` zeroed; a write that makes no progress is -EIO.
int qorin_os_scsi_io(const std::string& path, void* buf, uint64_t offset, uint64_t len, bool read, bool direct);
// fsync of the device.
int qorin_os_scsi_flush(const std::string& path);
// Discards (BLKDISCARD) `len` bytes from `offset` in requests of at most `chunk` bytes; -22 for a
// chunk of 0. A failure part-way leaves the pieces before it discarded.
int qorin_os_scsi_discard(const std::string& path, uint64_t offset, uint64_t len, uint64_t chunk);
// Writes zeroes (BLKZEROOUT) the same way.
int qorin_os_scsi_write_zero(const std::string& path, uint64_t offset, uint64_t len, uint64_t chunk);

// One transfer step: pread or pwrite semantics.
using qorin_block_transfer_fn = ssize_t (*)(int fd, void* buf, size_t len, off_t offset, bool read);
// Moves all `len` bytes with `step`, continuing partial transfers and retrying EINTR; a read that
// reaches the end zeroes the rest of `buf` and succeeds; a write step of 0 bytes is -EIO.
int qorin_block_transfer(int fd, void* buf, uint64_t offset, uint64_t len, bool read, qorin_block_transfer_fn step);

// Calls `request(offset, n)` for consecutive pieces of at most `chunk` bytes that cover `len`
// bytes from `offset`, until one returns non-zero, which is returned. -22 for a chunk of 0.
template <typename Request>
int qorin_block_for_each_chunk(uint64_t offset, uint64_t len, uint64_t chunk, Request&& request) {
    if (chunk == 0) return -EINVAL;
    while (len != 0) {
        uint64_t n = len < chunk ? len : chunk;
        if (int rc = request(offset, n); rc != 0) return rc;
        offset += n;
        len -= n;
    }
    return 0;
}
