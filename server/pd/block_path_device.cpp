/*
 * Creates, resets and destroys the kernel-module block device that stands over a drive's device
 * node. Creation fills the request record, sends it, and only on success writes the queue geometry
 * and usable size into the drive. The instance set there is what reset and destroy later use to
 * address the device.
 */
#include "server/pd/block_path_device.h"

#include "common/kmod/qorin_kmod_requests.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

namespace {

// The metadata area that lies past the usable sectors.
constexpr uint64_t METADATA_BYTES = 64ull << 20;
// Both values are powers of two: 1 << 9 is 512.
constexpr uint32_t BLOCK_PATH_QLEN_SHIFT = 9;
constexpr uint32_t BLOCK_PATH_LBA_SHIFT = 9;

}  // namespace

int check_block_path_size(const QorinPhysicalDrive& pd, uint64_t size_bytes) {
    if (size_bytes >= BLOCK_PATH_MIN_BYTES) return 0;
    spdlog::error("PD{} size too small: {}", pd.pdid_str, size_bytes);
    return -EINVAL;
}

int create_block_path_device(QorinPhysicalDrive& pd, qorin_blk_dev_param& param, uint64_t size_bytes) {
    std::memset(&param, 0, sizeof(param));
    // A path exactly as long as the field is refused too, because the last byte must stay zero.
    // The memcpy below copies no terminator and relies on the memset above.
    if (pd.dev_path.size() >= sizeof(param.path)) {
        spdlog::error("PD{}: device path of {} characters does not fit the block device request", pd.pdid_str,
                      pd.dev_path.size());
        return -ENAMETOOLONG;
    }
    param.minus_1 = -1;
    param.pd_id = pd.pd_id;
    param.queue_nr = BLOCK_PATH_QUEUES;
    std::memcpy(param.path, pd.dev_path.data(), pd.dev_path.size());
    if (int rc = qorin_os_create_blk_dev(pd.handle, &param); rc < 0) {
        spdlog::error("PD{}: Failed to create block device over {}: {}", pd.pdid_str, pd.dev_path, rc);
        return rc;
    }
    pd.nrq = BLOCK_PATH_QUEUES;
    pd.instance = pd.pd_id;
    pd.qlen = BLOCK_PATH_QLEN_SHIFT;
    pd.lba_shift = BLOCK_PATH_LBA_SHIFT;
    // The smallest accepted device, 128 MiB, leaves 64 MiB or 131072 sectors. The comparison keeps
    // the unsigned subtraction from wrapping when a caller skipped check_block_path_size.
    uint64_t sects = size_bytes > METADATA_BYTES ? (size_bytes - METADATA_BYTES) / 512 : 0;
    if (pd.restricted_nr_sects != 0 && pd.restricted_nr_sects < sects) sects = pd.restricted_nr_sects;
    // Rounds down to 8 sectors, or 4 KiB: a restricted size of 1003 sectors becomes 1000.
    pd.nr_sects = sects & ~uint64_t{7};
    pd.state_dirty = true;
    return 0;
}

void destroy_block_path_device(QorinPhysicalDrive& pd, qorin_blk_dev_param& param) {
    // A drive that went missing has no instance, and so no block device, any more.
    if (pd.instance >= 0) qorin_os_destroy_blk_dev(pd.handle, pd.instance);
    std::memset(&param, 0, sizeof(param));
}

int reset_block_path_device(QorinPhysicalDrive& pd) {
    if (int rc = qorin_os_reset_blk_dev(pd.handle, pd.reset_ctlr_id, pd.instance); rc < 0) {
        spdlog::error("Failed to reset PD{}", pd.pdid_str);
        return rc;
    }
    return 0;
}
