/*
 * Deallocates a byte range in the way each kind of drive needs. The two NVMe paths share one
 * sequence: check alignment, refuse a missing drive, check the capability bits, send the request
 * in logical blocks, then decide whether the range is sure to read zero. Block drives send a
 * discard as internal I/O instead, and the MD and fake kinds only log and report success.
 */
#include "server/pd/drive_dealloc.h"

#include "server/pd/qorin_internal_io.h"

#include "common/domain/error_status.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "common/nvme/nvme_admin.h"

#include <spdlog/spdlog.h>

#include <cerrno>

namespace {

// Callers deallocate in whole logical blocks; anything else is our own fault.
void check_aligned(uint64_t offset, uint64_t length, uint32_t lba_shift) {
    // With a shift of 12 the mask is 4095: an offset of 8192 passes, while 4608 leaves 512 and
    // ends the process.
    const uint64_t mask = (uint64_t{1} << lba_shift) - 1;
    if ((offset & mask) != 0 || (length & mask) != 0) qorin_bugcheck("dealloc", __LINE__);
}

// -95 when the drive cannot deallocate so that blocks read zero or cannot deallocate at all.
int check_dsm(const QorinPhysicalDrive& pd, uint64_t features) {
    if (!(features & QORIN_NVME_CAP_DSM)) {
        spdlog::info("PD{} does not support DSM", pd.pdid_str);
        return -EOPNOTSUPP;
    }
    // Refused before anything is sent, because such a drive would return 0xFF where the caller
    // expects zeroes.
    if (features & QORIN_NVME_CAP_DEALLOC_ONES) {
        spdlog::info("PD{} reads 0xFF from deallocated LBA", pd.pdid_str);
        return -EOPNOTSUPP;
    }
    return 0;
}

// After a deallocation: 0 when the blocks now read zero, else the caller writes zeroes.
int zeroes_guaranteed(const QorinPhysicalDrive& pd, uint64_t features) {
    if (features & QORIN_NVME_CAP_DEALLOC_ZEROES) return 0;
    spdlog::info("PD{} read behaviour undefined for deallocated LBA", pd.pdid_str);
    return -EOPNOTSUPP;
}

}  // namespace

int dealloc_pci_nvme(QorinPhysicalDrive& pd, uint64_t features, uint64_t offset, uint64_t length) {
    spdlog::trace("Dealloc PD{}", pd.pdid_str);
    // Runs before the state check, so a misaligned range ends the process even when the drive is
    // missing.
    check_aligned(offset, length, pd.lba_shift);
    if (pd.state == qrapi::PDS_MISSING) {
        spdlog::warn("PD{}: Cannot dealloc on missing PD", pd.pdid_str);
        return -ENODEV;
    }
    if (int rc = check_dsm(pd, features)) return rc;
    // The request counts in logical blocks: with a shift of 12, a length of 1 MiB becomes 256
    // blocks.
    qorin_dealloc_req req{pd.instance, 0, offset >> pd.lba_shift, length >> pd.lba_shift};
    if (int rc = qorin_os_dealloc_pci_nvme(pd.handle, &req); rc < 0) {
        spdlog::error("PD{}: Failed to dealloc", pd.pdid_str);
        return rc;
    }
    // The range is already deallocated here. The error only tells the caller that its content is
    // undefined and that zeroes must still be written.
    if (int rc = zeroes_guaranteed(pd, features)) return rc;
    spdlog::trace("PD{}: Dealloc done", pd.pdid_str);
    return 0;
}

int dealloc_nvme_fabric(QorinPhysicalDrive& pd, uint64_t features, uint32_t ns_lba_shift, uint64_t offset,
                        uint64_t length) {
    spdlog::trace("Dealloc PD{}", pd.pdid_str);
    check_aligned(offset, length, ns_lba_shift);
    if (pd.state == qrapi::PDS_MISSING) {
        spdlog::warn("Cannot dealloc missing PD");
        return -ENODEV;
    }
    if (int rc = check_dsm(pd, features)) return rc;
    // The per-range limit is held in bytes and is converted with the same shift as the range, so
    // all three block counts share one unit. With a shift of 9, a limit of 1 MiB is 2048 blocks.
    if (int rc = qorin_os_nvme_dealloc(pd.dev_path, pd.dsm_max_ranges, pd.dsm_max_bytes >> ns_lba_shift,
                                       offset >> ns_lba_shift, length >> ns_lba_shift,
                                       static_cast<int>(pd.get_active_nsid()));
        rc < 0) {
        // The caller falls back to writing zeroes.
        spdlog::info("Fabric PD{} reports supporting DSM but dealloc returns {}", pd.pdid_str, rc);
        // Replaces the request's own error, which survives only in the log line. The PCIe path
        // differs: it hands its error on.
        return -EOPNOTSUPP;
    }
    if (int rc = zeroes_guaranteed(pd, features)) return rc;
    spdlog::trace("Dealloc PD{} done", pd.pdid_str);
    return 0;
}

int dealloc_block(QorinPhysicalDrive& pd, uint64_t offset, uint64_t length) {
    // A limit of zero means the device takes no discards, so no request is built.
    if (pd.dsm_max_bytes == 0) return -EOPNOTSUPP;
    // Value-initialised, so the fields not set below go out as zero.
    qorin_internal_req req{};
    req.type = QORIN_IIO_DISCARD;
    req.offset = offset;
    req.length = length;
    return pd.do_bdev_internal_io(&req);
}

int dealloc_md(const QorinPhysicalDrive& pd) {
    spdlog::debug("PD{} MD not supports dealloc", pd.pd_id);
    return 0;
}

int dealloc_fake(const QorinPhysicalDrive& pd) {
    spdlog::debug("PD{} supports fake dealloc", pd.pd_id);
    return 0;
}
