/*
 * Brings up a generic block device or partition in three stages: the GUID is resolved to a device
 * path, the device is asked for its size and discard limits, and a kernel-module block device is
 * created over it. The shared block-path functions do the creating, resetting and destroying, with
 * blk_param as the request record. bring_up returns the precise error, while do_init marks the
 * drive missing and answers with one fixed code.
 */
#include "server/pd/block_device_drive.h"

#include "server/pd/block_path_device.h"
#include "server/pd/drive_dealloc.h"

#include "common/base/qorin_os_realpath.h"
#include "common/storage/partition_info.h"
#include "common/storage/scsi_disk.h"

#include <spdlog/spdlog.h>

#include <cerrno>

namespace {

// Cutting this many characters leaves the path: "qorin.blk:/dev/sdb" becomes "/dev/sdb".
constexpr size_t GUID_PREFIX_LEN = 10;  // "qorin.blk:"

}  // namespace

BlockDeviceDrive::BlockDeviceDrive(std::shared_ptr<QorinHandle> handle_, const qrapi::PhysicalDriveConfig& cfg)
    : QorinPhysicalDrive(std::move(handle_), cfg) {}

BlockDeviceDrive::~BlockDeviceDrive() {
    // First: a configuration copy still out sends nothing to what takes the drive's place.
    new_life();
    destroy_block_path_device(*this, blk_param);
    spdlog::info("PD{} destroyed", pdid_str);
}

int BlockDeviceDrive::bring_up() {
    // Cleared before the first check that can fail. With instance at -1, destroy_block_path_device
    // sends no destroy request for a drive that did not come up.
    instance = -1;
    nrq = qlen = lba_shift = 0;
    nr_sects = 0;
    if (guid.size() <= GUID_PREFIX_LEN) {
        // The GUID names no device at all; a shorter cut would name the wrong one.
        spdlog::error("PD{}: GUID names no block device", pdid_str);
        return -EINVAL;
    }
    dev_path = qorin_os_get_realpath(guid.substr(GUID_PREFIX_LEN));
    if (dev_path.empty()) {
        spdlog::error("PD{}: {} cannot be resolved", pdid_str, guid.substr(GUID_PREFIX_LEN));
        return -ENOENT;
    }
    if (int rc = qorin_os_block_is_part(dev_path, is_partition); rc < 0) return rc;
    uint64_t size = 0;
    // The two queries fill the same size, rotational and discard fields; only the partition one
    // also yields part_uuid.
    const int rc = is_partition ? qorin_os_part_get_info(dev_path, part_uuid, size, rotational,
                                                         write_zeroes_max_bytes, dsm_max_bytes)
                                : qorin_os_scsi_get_size(dev_path, size, rotational, write_zeroes_max_bytes,
                                                         dsm_max_bytes);
    if (rc != 0) return rc;
    if (size == 0) return -EINVAL;
    if (int r = check_dsm_property(dsm_max_bytes, (flags & qrapi::PDF_BLKFWD_DISCARD_ZERO) != 0); r < 0) return r;
    if (int r = check_block_path_size(*this, size); r < 0) return r;
    // Kept as the last step that can fail, so no earlier return has a block device to give back.
    if (int r = create_block_path_device(*this, blk_param, size); r < 0) return r;
    model = MODEL;
    return 0;
}

int BlockDeviceDrive::do_init() {
    if (bring_up() == 0) return 0;
    set_missing();
    return -EINVAL;
}

int BlockDeviceDrive::do_reset() { return reset_block_path_device(*this); }

void BlockDeviceDrive::do_offline() { destroy_block_path_device(*this, blk_param); }

int BlockDeviceDrive::dealloc(uint64_t offset, uint64_t length) { return dealloc_block(*this, offset, length); }
