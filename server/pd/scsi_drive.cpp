/*
 * Runs a SCSI drive as a block device behind the common drive interface. Bring-up finds the device
 * node by WWID, reads its properties, checks discard support and size, sets the write-cache flags
 * and only then creates the block path device. Reset, offline, deallocation and write-cache
 * changes are handed to shared helpers that work on this object.
 */
#include "server/pd/scsi_drive.h"

#include "server/pd/block_path_device.h"
#include "server/pd/drive_dealloc.h"
#include "server/pd/drive_write_cache.h"
#include "server/pd/nvme_pci_drive.h"

#include "server/led/qorin_led_manager.h"

#include "common/storage/scsi_disk.h"

#include <spdlog/spdlog.h>

#include <cerrno>

SCSIDrive::SCSIDrive(std::shared_ptr<QorinHandle> handle_, const qrapi::PhysicalDriveConfig& cfg)
    : QorinPhysicalDrive(std::move(handle_), cfg) {}

SCSIDrive::~SCSIDrive() {
    // First: a configuration copy still out sends nothing to what takes the drive's place.
    new_life();
    // Named with its class because virtual dispatch no longer reaches a derived override during
    // destruction.
    SCSIDrive::do_offline();
    spdlog::info("PD{} destroyed", pdid_str);
}

int SCSIDrive::bring_up() {
    std::string path;
    if (int rc = qorin_os_scsi_lookup_by_wwid(guid, path); rc < 0) return rc;
    dev_path = path;
    std::string wwid, raw_model;
    uint64_t size = 0;
    if (int rc = qorin_os_scsi_get_info(dev_path, wwid, raw_model, size, rotational, write_zeroes_max_bytes,
                                        dsm_max_bytes);
        rc < 0)
        return rc;
    model = NVMePCIDrive::printable(raw_model.data(), raw_model.size());
    if (int rc = check_dsm_property(dsm_max_bytes, (flags & qrapi::PDF_BLKFWD_DISCARD_ZERO) != 0); rc < 0) return rc;
    if (int rc = check_block_path_size(*this, size); rc < 0) return rc;
    if (int rc = init_vwc_flags(true, true); rc != 0) return rc;
    // Last step that can fail, so an error in an earlier one returns before a block path device
    // has been created.
    if (int rc = create_block_path_device(*this, blk_param, size); rc < 0) return rc;
    led_supported = true;
    return 0;
}

int SCSIDrive::do_init() {
    // Whatever step failed, the drive is marked missing and the caller sees only -EINVAL.
    if (bring_up() == 0) return 0;
    set_missing();
    return -EINVAL;
}

int SCSIDrive::do_reset() { return reset_block_path_device(*this); }

void SCSIDrive::do_offline() {
    destroy_block_path_device(*this, blk_param);
    if (led_mgr) led_mgr->delete_led(get_info_for_led());
}

int SCSIDrive::dealloc(uint64_t offset, uint64_t length) { return dealloc_block(*this, offset, length); }

int SCSIDrive::do_set_vwc(bool on) { return do_set_vwc_scsi(*this, on); }
