// The storage of one emulated drive, in one place for every path that reaches it (queued commands,
// passthrough deallocation, the module's internal I/O): the sparse backing file, deallocation
// (holes read as zeroes), the unrecoverable marks that reads fail on (they are also the drive's
// LBA-status view), and the volatile write cache that a power cut can lose.
//
// Queued reads and writes go to the file descriptor directly while no mark and no modelled cache
// exist; both are checked with one atomic load, so the common path takes no lock.
#pragma once

#include "common/base/interval_set.h"

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class DriveStorage {
public:
    // `durable`: flush and FUA also fdatasync the backing file.
    DriveStorage(std::string path, unsigned lba_shift, uint64_t blocks, bool durable = false);
    DriveStorage(const DriveStorage&) = delete;
    DriveStorage& operator=(const DriveStorage&) = delete;
    ~DriveStorage();

    // Creates (or reopens) the backing file; `size_it` makes a new (or empty) one sparse at the full
    // size and refuses, logged and untouched, one that has another size (-EEXIST). 0 or -errno.
    int open(bool size_it = true);
    // Removes the backing file when open() made it: a start that failed leaves nothing behind.
    void remove_made();
    // Bytes of the file's size that its file system has not allocated yet (after open()).
    uint64_t unreserved_bytes() const;
    // Allocates every block of the file on its file system, so that no write finds it full later;
    // from then on zeroes and deallocation keep the blocks allocated. 0 or a negative errno
    // (-ENOSPC: the file system lacks room; -EOPNOTSUPP: it cannot reserve).
    int reserve();
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    unsigned lba_shift() const { return shift_; }
    uint64_t blocks() const { return blocks_; }
    bool durable() const { return durable_; }

    // Unrecoverable marks, in logical blocks.
    bool has_marks() const { return marks_nr_.load(std::memory_order_acquire) != 0; }
    bool marked(uint64_t lba, uint64_t n) const;
    void mark(uint64_t lba, uint64_t n);
    void set_marks(const std::vector<std::pair<uint64_t, uint32_t>>& ranges);
    std::vector<std::pair<uint64_t, uint64_t>> marks() const;

    // Synchronous accesses; 0 or a negative errno. Writes, zeroes and deallocation clear the marks
    // they cover. `fua` commits the write past the volatile cache.
    int read(uint64_t lba, uint64_t n, const iovec* iov, int iovcnt);
    int write(uint64_t lba, uint64_t n, const iovec* iov, int iovcnt, bool fua);
    int write_zeroes(uint64_t lba, uint64_t n);
    // Deallocated blocks read as the drive's identify data says (dealloc_read).
    int deallocate(uint64_t lba, uint64_t n);

    // What deallocated blocks read as; the identify data's DLFEAT bits 2:0 follow it.
    enum class DeallocRead : uint8_t { zeroes = 1, ones = 2, undefined = 0 };
    DeallocRead dealloc_read() const { return dealloc_read_.load(std::memory_order_acquire); }
    void set_dealloc_read(DeallocRead r) { dealloc_read_.store(r, std::memory_order_release); }
    // Commits the volatile cache (and syncs when durable).
    int flush();
    // Called after a direct write of [lba, lba + n) so the marks it covers go.
    void written(uint64_t lba, uint64_t n);

    // The volatile write cache is modelled (writes wait in memory until a flush or FUA) while on.
    bool cache_modelled() const { return cache_on_.load(std::memory_order_acquire); }
    void model_cache(bool on);
    // The power is cut: what the cache holds is lost.
    void drop_cache();
    // Blocks that wait in the cache now.
    size_t cached_blocks() const;

private:
    int file_io(bool write, uint64_t off, const iovec* iov, int iovcnt);
    int punch(uint64_t lba, uint64_t n);
    int fill(uint64_t lba, uint64_t n, uint8_t byte);
    void clear_marks(uint64_t lba, uint64_t n);
    void uncache(uint64_t lba, uint64_t n);
    int commit_locked();

    const std::string path_;
    const unsigned shift_;
    const uint64_t blocks_;
    const bool durable_;
    int fd_ = -1;
    bool made_ = false;
    bool reserved_ = false;
    std::atomic<DeallocRead> dealloc_read_{DeallocRead::zeroes};

    mutable std::mutex marks_lock_;
    interval_set<unsigned long> marks_;
    std::atomic<size_t> marks_nr_{0};

    mutable std::mutex cache_lock_;
    std::atomic<bool> cache_on_{false};
    std::map<uint64_t, std::vector<uint8_t>> cache_;  // logical block -> its bytes
};
