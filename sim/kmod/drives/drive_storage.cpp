/*
 * Keeps the bytes of one drive in a backing file and layers two in-memory structures over it: a
 * set of blocks marked unrecoverable and a map of blocks written but not yet committed. Reads take
 * the file first and then lay cached blocks over it; writes clear the marks they cover and go
 * either to the map or straight to the file. Whole-range operations drop marks and cached blocks
 * before touching the file, so nothing stale comes back later. Marks and cache have a lock each,
 * with an atomic beside it that lets callers skip the lock. open() has to succeed before any
 * transfer.
 */
#include "sim/kmod/drives/drive_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

DriveStorage::DriveStorage(std::string path, unsigned lba_shift, uint64_t blocks, bool durable)
    : path_(std::move(path)), shift_(lba_shift), blocks_(blocks), durable_(durable) {}

// Blocks still waiting in the cache are not written here; a caller that wants them kept calls
// flush() first.
DriveStorage::~DriveStorage() {
    if (fd_ >= 0) ::close(fd_);
}

int DriveStorage::open(bool size_it) {
    // A second call on an open drive succeeds without looking at the file again, and leaves made_
    // as the first call set it.
    if (fd_ >= 0) return 0;
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // errno is saved before close(), which may overwrite it; the ftruncate failure below does
        // the same.
        const int rc = -errno;
        ::close(fd);
        return rc;
    }
    const uint64_t want = blocks_ << shift_;
    const auto have = static_cast<uint64_t>(st.st_size);
    // A drive keeps its size: its metadata sits in its last blocks, so a file cut or grown would
    // lose it. An empty file holds nothing yet (a start that failed before sizing it).
    if (size_it && have != 0 && have != want) {
        ::close(fd);
        spdlog::error("Emulated NVMe drives: {} holds a drive of {} bytes ({} MiB), not {} bytes ({} MiB); a drive "
                      "keeps its size, as its metadata is at its end: start with --drive-size {} or remove the file",
                      path_, have, have >> 20, want, want >> 20, have);
        return -EEXIST;
    }
    // Sparse: only what is written takes space.
    if (size_it && have == 0 && ::ftruncate(fd, static_cast<off_t>(want)) != 0) {
        const int rc = -errno;
        ::close(fd);
        ::unlink(path_.c_str());
        return rc;
    }
    fd_ = fd;
    // An existing but empty file counts as made here too, so remove_made() deletes it as well.
    made_ = size_it && have == 0;
    return 0;
}

void DriveStorage::remove_made() {
    if (made_ && ::unlink(path_.c_str()) == 0) made_ = false;
}

uint64_t DriveStorage::unreserved_bytes() const {
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // st_blocks counts units of 512 bytes whatever the block size of the file system: a 1 GiB file
    // with 8 such units has 4096 bytes allocated and 1 GiB minus 4096 unreserved.
    const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    return allocated < size ? size - allocated : 0;
}

int DriveStorage::reserve() {
    // Written blocks stay as they are; holes become allocated blocks that read as zeroes.
    int rc;
    do {
        rc = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(blocks_ << shift_));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return -errno;
    // From here on punch() zeroes ranges in place instead of making holes, which would give the
    // reserved space back.
    reserved_ = true;
    return 0;
}

bool DriveStorage::marked(uint64_t lba, uint64_t n) const {
    if (!has_marks()) return false;
    std::lock_guard<std::mutex> g(marks_lock_);
    // upper_bound gives the first range that starts after lba, so only its predecessor can cover
    // lba itself. With a mark of 5 blocks at 10, a query at 12 is caught by the predecessor (15 >
    // 12), and a query of 3 blocks at 8 by the last test (10 < 11).
    auto it = marks_.ranges().upper_bound(lba);
    if (it != marks_.ranges().begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second > lba) return true;
    }
    return it != marks_.ranges().end() && it->first < lba + n;
}

void DriveStorage::mark(uint64_t lba, uint64_t n) {
    std::lock_guard<std::mutex> g(marks_lock_);
    marks_.union_insert(lba, n);
    // Stored while the lock is held, so the count that has_marks() reads without it follows the
    // order in which the set changed.
    marks_nr_.store(marks_.size(), std::memory_order_release);
}

void DriveStorage::set_marks(const std::vector<std::pair<uint64_t, uint32_t>>& ranges) {
    std::lock_guard<std::mutex> g(marks_lock_);
    marks_.clear();
    for (const auto& [start, count] : ranges) marks_.union_insert(start, count);
    marks_nr_.store(marks_.size(), std::memory_order_release);
}

std::vector<std::pair<uint64_t, uint64_t>> DriveStorage::marks() const {
    std::lock_guard<std::mutex> g(marks_lock_);
    return {marks_.begin(), marks_.end()};
}

void DriveStorage::clear_marks(uint64_t lba, uint64_t n) {
    if (!has_marks() || n == 0) return;
    std::lock_guard<std::mutex> g(marks_lock_);
    interval_set<unsigned long> range, hit;
    range.insert(lba, n);
    // Only the overlap is subtracted: with 10 to 19 marked, clearing 15 to 29 yields the hit 15 to
    // 19 and leaves 10 to 14 marked.
    hit.intersection_of(marks_, range);
    if (hit.empty()) return;
    marks_.subtract(hit);
    marks_nr_.store(marks_.size(), std::memory_order_release);
}

void DriveStorage::written(uint64_t lba, uint64_t n) { clear_marks(lba, n); }

// Moves the full length of the vectors at byte offset `off`, at most 64 vectors per system call.
// `idx` and `in_first` say where the next call resumes: the first unfinished vector and the bytes
// of it already moved.
int DriveStorage::file_io(bool write, uint64_t off, const iovec* iov, int iovcnt) {
    // Partial transfers are continued; a read past the end of a file that is not sized (a block-path
    // drive on a short file) reads zeroes.
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    size_t done = 0;
    int idx = 0;
    size_t in_first = 0;
    while (done < total) {
        iovec part[64];
        int cnt = 0;
        for (int i = idx; i < iovcnt && cnt < 64; ++i) {
            part[cnt].iov_base = static_cast<uint8_t*>(iov[i].iov_base) + (i == idx ? in_first : 0);
            part[cnt].iov_len = iov[i].iov_len - (i == idx ? in_first : 0);
            ++cnt;
        }
        ssize_t n = write ? ::pwritev(fd_, part, cnt, static_cast<off_t>(off + done))
                          : ::preadv(fd_, part, cnt, static_cast<off_t>(off + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) {
            // A write that moves nothing would repeat forever, so it ends as an I/O error.
            if (write) return -EIO;
            for (int i = 0; i < cnt; ++i) std::memset(part[i].iov_base, 0, part[i].iov_len);
            return 0;
        }
        done += static_cast<size_t>(n);
        // in_first is added because the vectors are measured from their start. With two vectors of
        // 4096 bytes and 5000 moved, idx becomes 1 and in_first 904; the remaining 3192 plus 904
        // then complete the second vector.
        size_t left = static_cast<size_t>(n) + in_first;
        while (idx < iovcnt && left >= iov[idx].iov_len) left -= iov[idx++].iov_len;
        in_first = left;
    }
    return 0;
}

// The vectors decide how much is read from the file, `n` only which cached blocks are laid over
// it, so both must describe the same range.
int DriveStorage::read(uint64_t lba, uint64_t n, const iovec* iov, int iovcnt) {
    if (int rc = file_io(false, lba << shift_, iov, iovcnt)) return rc;
    if (!cache_modelled()) return 0;
    // Newer data waiting in the cache wins over the file.
    std::lock_guard<std::mutex> g(cache_lock_);
    const size_t bs = size_t{1} << shift_;
    for (auto it = cache_.lower_bound(lba); it != cache_.end() && it->first < lba + n; ++it) {
        // Byte position of the cached block within the request; the loop below walks the vectors
        // to it. For a read at block 100 with 512-byte blocks, cached block 103 belongs at byte
        // 1536, which is byte 512 of the second of two 1024-byte vectors.
        size_t pos = (it->first - lba) * bs;
        const uint8_t* src = it->second.data();
        size_t left = bs;
        for (int i = 0; i < iovcnt && left > 0; ++i) {
            if (pos >= iov[i].iov_len) {
                pos -= iov[i].iov_len;
                continue;
            }
            size_t k = std::min(left, iov[i].iov_len - pos);
            std::memcpy(static_cast<uint8_t*>(iov[i].iov_base) + pos, src, k);
            src += k;
            left -= k;
            pos = 0;
        }
    }
    return 0;
}

int DriveStorage::write(uint64_t lba, uint64_t n, const iovec* iov, int iovcnt, bool fua) {
    clear_marks(lba, n);
    if (cache_modelled()) {
        std::lock_guard<std::mutex> g(cache_lock_);
        const size_t bs = size_t{1} << shift_;
        int i = 0;
        size_t pos = 0;
        for (uint64_t b = 0; b < n; ++b) {
            // Each block is gathered on its own, since a vector may end inside a block and a block
            // may span several vectors.
            std::vector<uint8_t> block(bs);
            size_t got = 0;
            while (got < bs && i < iovcnt) {
                size_t k = std::min(bs - got, iov[i].iov_len - pos);
                std::memcpy(block.data() + got, static_cast<const uint8_t*>(iov[i].iov_base) + pos, k);
                got += k;
                pos += k;
                if (pos == iov[i].iov_len) {
                    ++i;
                    pos = 0;
                }
            }
            cache_[lba + b] = std::move(block);
        }
        // A FUA write commits itself; the cache then holds nothing older for its blocks.
        if (!fua) return 0;
        for (uint64_t b = 0; b < n; ++b) {
            auto it = cache_.find(lba + b);
            iovec v{it->second.data(), bs};
            if (int rc = file_io(true, (lba + b) << shift_, &v, 1)) return rc;
            // Erased only once the file has the block, so after a failed write this block and the
            // ones behind it still wait in the cache.
            cache_.erase(it);
        }
        return durable_ && ::fdatasync(fd_) != 0 ? -errno : 0;
    }
    if (int rc = file_io(true, lba << shift_, iov, iovcnt)) return rc;
    return fua && durable_ && ::fdatasync(fd_) != 0 ? -errno : 0;
}

// Without this an older cached block would hide the new contents from read(), and a later flush
// would write it back over them.
void DriveStorage::uncache(uint64_t lba, uint64_t n) {
    if (!cache_modelled()) return;
    std::lock_guard<std::mutex> g(cache_lock_);
    cache_.erase(cache_.lower_bound(lba), cache_.lower_bound(lba + n));
}

int DriveStorage::write_zeroes(uint64_t lba, uint64_t n) {
    // fallocate rejects a length of zero, so an empty range ends here as a success.
    if (n == 0) return 0;
    clear_marks(lba, n);
    uncache(lba, n);
    return punch(lba, n);
}

int DriveStorage::deallocate(uint64_t lba, uint64_t n) {
    if (n == 0) return 0;
    clear_marks(lba, n);
    uncache(lba, n);
    if (int rc = punch(lba, n)) return rc;
    switch (dealloc_read()) {
    case DeallocRead::zeroes:
        return 0;
    case DeallocRead::ones:
        return fill(lba, n, 0xFF);
    case DeallocRead::undefined:
        // Neither zeroes nor ones: a reader that relies on either notices.
        return fill(lba, n, 0xA5);
    }
    return 0;
}

// Makes the range read as zeroes by the cheapest means the file allows. Only EOPNOTSUPP leads on
// to writing the zeroes; other errors are returned.
int DriveStorage::punch(uint64_t lba, uint64_t n) {
    const auto off = static_cast<off_t>(lba << shift_);
    const auto len = static_cast<off_t>(n << shift_);
    // A reserved file keeps its blocks: they only read as zeroes from now on.
    if (reserved_ && ::fallocate(fd_, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, off, len) == 0) return 0;
    if (reserved_ && errno != EOPNOTSUPP) return -errno;
    if (!reserved_ && ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len) == 0) return 0;
    if (!reserved_ && errno != EOPNOTSUPP) return -errno;
    // A file system without that: the blocks are written with zeroes instead.
    return fill(lba, n, 0);
}

int DriveStorage::fill(uint64_t lba, uint64_t n, uint8_t byte) {
    // One 1 MiB pattern buffer serves every pass and the last pass is cut to the rest: 2.5 MiB
    // take two full writes and one of 512 KiB.
    std::vector<uint8_t> bytes(size_t{1} << 20, byte);
    for (uint64_t off = lba << shift_, end = (lba + n) << shift_; off < end;) {
        iovec v{bytes.data(), static_cast<size_t>(std::min<uint64_t>(bytes.size(), end - off))};
        if (int rc = file_io(true, off, &v, 1)) return rc;
        off += v.iov_len;
    }
    return 0;
}

// The caller holds cache_lock_. The map is emptied only after every block is in the file; on an
// error all of them stay, and the next commit writes them again.
int DriveStorage::commit_locked() {
    const size_t bs = size_t{1} << shift_;
    for (auto& [block, bytes] : cache_) {
        iovec v{bytes.data(), bs};
        if (int rc = file_io(true, block << shift_, &v, 1)) return rc;
    }
    cache_.clear();
    return 0;
}

int DriveStorage::flush() {
    if (cache_modelled()) {
        std::lock_guard<std::mutex> g(cache_lock_);
        if (int rc = commit_locked()) return rc;
    }
    // The sync comes after the commit, so it covers the blocks just written, and runs without
    // cache_lock_.
    return durable_ && ::fdatasync(fd_) != 0 ? -errno : 0;
}

void DriveStorage::model_cache(bool on) {
    std::lock_guard<std::mutex> g(cache_lock_);
    // The commit precedes the store below because read() stops consulting the map once the flag is
    // off.
    if (!on) commit_locked();
    cache_on_.store(on, std::memory_order_release);
}

void DriveStorage::drop_cache() {
    std::lock_guard<std::mutex> g(cache_lock_);
    cache_.clear();
}

size_t DriveStorage::cached_blocks() const {
    std::lock_guard<std::mutex> g(cache_lock_);
    return cache_.size();
}
