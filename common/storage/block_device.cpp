#include "common/storage/block_device.h"

#include "common/base/platform_root.h"
#include "common/storage/emulated_block_node.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// Linux moves at most about 2 GiB per call; larger asks go in steps of this size.
constexpr uint64_t MAX_STEP = uint64_t(1) << 30;

ssize_t system_step(int fd, void* buf, size_t len, off_t offset, bool read) {
    return read ? pread(fd, buf, len, offset) : pwrite(fd, buf, len, offset);
}

// Opens the device for writing, logging a failure; -errno or the descriptor.
int open_device(const std::string& path, int flags) {
    int fd = open(qorin_platform_path(path).c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        spdlog::error("Failed to open {}: {}", path, std::strerror(err));
        return -err;
    }
    return fd;
}

// Discard or write-zeroes over a range in pieces: the block-device request, or on a regular file
// standing for a device the matching hole punch or zero range. `failed(offset, len, errno)` logs a
// failure (of a piece, or of the whole range before any piece). A positive answer of the device
// ends the loop without an error.
template <typename Failed>
int range_requests(const std::string& path, unsigned long code, uint64_t offset, uint64_t len, uint64_t chunk,
                   Failed&& failed) {
    if (chunk == 0) {
        failed(offset, len, EINVAL);
        return -EINVAL;
    }
    int fd = open_device(path, O_WRONLY | O_SYNC);
    if (fd < 0) return fd;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        failed(offset, len, err);
        close(fd);
        return -err;
    }
    const bool regular = S_ISREG(st.st_mode);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    auto piece = [&](uint64_t off, uint64_t n) -> int {
        if (!regular) {
            uint64_t range[2] = {off, n};
            int rc = ioctl(fd, code, range);
            return rc < 0 ? -errno : rc;
        }
        if (off > size || n > size - off) return -EINVAL;  // as a device refuses a range past its end
        int mode = FALLOC_FL_KEEP_SIZE | (code == BLKDISCARD ? FALLOC_FL_PUNCH_HOLE : FALLOC_FL_ZERO_RANGE);
        int rc = fallocate(fd, mode, static_cast<off_t>(off), static_cast<off_t>(n));
        // Some file systems (tmpfs) cannot zero a range; a punched hole reads as zeroes too.
        if (rc != 0 && errno == EOPNOTSUPP && code == BLKZEROOUT)
            rc = fallocate(fd, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, static_cast<off_t>(off),
                           static_cast<off_t>(n));
        return rc != 0 ? -errno : 0;
    };
    int rc = qorin_block_for_each_chunk(offset, len, chunk, [&](uint64_t off, uint64_t n) {
        int r = piece(off, n);
        if (r < 0) failed(off, n, -r);
        return r;
    });
    close(fd);
    return rc > 0 ? 0 : rc;
}

}  // namespace

int qorin_block_transfer(int fd, void* buf, uint64_t offset, uint64_t len, bool read, qorin_block_transfer_fn step) {
    char* at = static_cast<char*>(buf);
    uint64_t done = 0;
    while (done < len) {
        uint64_t want = len - done < MAX_STEP ? len - done : MAX_STEP;
        ssize_t n = step(fd, at + done, want, static_cast<off_t>(offset + done), read);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) {
            if (!read) return -EIO;
            // The end of the device: what lies beyond it reads as nothing, never as stale buffer.
            std::memset(at + done, 0, len - done);
            return 0;
        }
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

int qorin_os_scsi_io(const std::string& path, void* buf, uint64_t offset, uint64_t len, bool read, bool direct) {
    if (qorin_block_node_is_emulated(path)) return qorin_block_node_io(path, buf, offset, len, read);
    int fd = open_device(path, (read ? O_RDONLY : O_WRONLY) | O_SYNC | (direct ? O_DIRECT : 0));
    if (fd < 0) return fd;
    int rc = qorin_block_transfer(fd, buf, offset, len, read, system_step);
    if (rc != 0)
        spdlog::error("Failed to {} {}, offset {}, size {}: {}", read ? "read" : "write", path, offset, len,
                      std::strerror(-rc));
    close(fd);
    return rc;
}

int qorin_os_scsi_flush(const std::string& path) {
    if (qorin_block_node_is_emulated(path)) return qorin_block_node_flush(path);
    int fd = open_device(path, O_WRONLY | O_SYNC);
    if (fd < 0) return fd;
    int rc = 0;
    if (fsync(fd) != 0) {
        rc = -errno;
        spdlog::error("Failed to flsuh {}: {}", path, std::strerror(-rc));
    }
    close(fd);
    return rc;
}

int qorin_os_scsi_discard(const std::string& path, uint64_t offset, uint64_t len, uint64_t chunk) {
    if (qorin_block_node_is_emulated(path)) return qorin_block_node_discard(path, offset, len, chunk);
    return range_requests(path, BLKDISCARD, offset, len, chunk, [&](uint64_t, uint64_t, int err) {
        spdlog::error("Failed to discard {}: {}", path, std::strerror(err));
    });
}

int qorin_os_scsi_write_zero(const std::string& path, uint64_t offset, uint64_t len, uint64_t chunk) {
    return range_requests(path, BLKZEROOUT, offset, len, chunk, [&](uint64_t off, uint64_t n, int err) {
        spdlog::error("Failed to zero {}, offset {}, size {}: {}", path, off, n, std::strerror(err));
    });
}
