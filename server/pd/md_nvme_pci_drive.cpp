/*
 * Handles an NVMe drive that the operating system uses as a member of an MD array. bring_up reads
 * identity, size and features from the device node and registers the reservation key where
 * supported. revalidate_state later derives the drive's state from what MD says of the member, and
 * runs only when state_dirty is set or the drive is reported missing. The constructor and each
 * successful bring_up set that flag. Reservations, SMART and deallocation are handed to shared
 * helpers.
 */
#include "server/pd/md_nvme_pci_drive.h"

#include "server/pd/drive_dealloc.h"
#include "server/pd/nvme_pci_drive.h"
#include "server/pd/nvme_pci_function.h"
#include "server/pd/reservation_commands.h"

#include "server/config/event_types.h"
#include "server/led/qorin_led_manager.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/state_predicates.h"
#include "common/nvme/nvme_admin.h"
#include "common/nvme/nvme_identify.h"
#include "common/nvme/nvme_sysfs.h"

#include <spdlog/spdlog.h>

#include <cerrno>

// The array's name comes first because the member query needs it. Either lookup failing gives
// -ENOENT, so a caller cannot tell a drive outside any array from one whose details could not be
// read.
int get_md_pd_info(const std::string& path, std::string& md_name, qorin_os_md_slave_info& slave) {
    if (qorin_os_get_md_devname_by_slave(path, md_name) != 0) return -ENOENT;
    if (qorin_os_get_md_pd_drive_info(md_name, path, slave) != 0) return -ENOENT;
    return 0;
}

MDNVMePCIDrive::MDNVMePCIDrive(std::shared_ptr<QorinHandle> handle_, const qrapi::PhysicalDriveConfig& cfg)
    : QorinPhysicalDrive(std::move(handle_), cfg) {
    if (update_bdf() != 0) {
        spdlog::error("PD{}: MD PD initialize bdf failed", pd_id);
        return;
    }
    smart.create();
    state_dirty = true;
}

MDNVMePCIDrive::~MDNVMePCIDrive() {
    // The key stays registered: the drive is still the operating system's, and MD's.
    if (nvme_features & QORIN_NVME_CAP_RESV) resv_node_release_on_destroy(*this);
    smart.destroy();
    spdlog::info("PD{} destroyed", pdid_str);
}

int MDNVMePCIDrive::update_bdf() { return update_nvme_pci_bdf(*this); }

// Answers 0 or a negative error. SMART is resumed only after every step that can fail, so a failed
// bring-up does not start it.
int MDNVMePCIDrive::bring_up() {
    qrapi::PhysicalDriveType type = qrapi::PDT_UNKNOWN;
    std::string path;
    if (int rc = guid_get_path_type(guid, path, type, nullptr); rc < 0) return rc;
    dev_path = path;
    std::string nqn, raw_model, serial_text, firmware, transport;
    int nsid = 0;
    uint64_t capacity = 0;
    if (int rc = qorin_os_nvme_get_info(dev_path, nqn, raw_model, serial_text, firmware, nsid, capacity, transport,
                                        nullptr);
        rc < 0)
        return rc;
    model = NVMePCIDrive::printable(raw_model.data(), raw_model.size());
    active_nsid = nsid;
    // The drive's size is kept in 512-byte sectors, whatever its own logical block size.
    nr_sects = capacity / 512;
    if (int rc = qorin_os_nvme_get_features(dev_path, active_nsid, nvme_features, mdts); rc < 0) {
        spdlog::error("PD{}: Failed to get nvme feature, rc = {}", pdid_str, rc);
        return rc;
    }
    if (support_resv()) {
        if (int rc = do_resv_register(); rc != 0) {
            spdlog::error("PD{}: Failed to register reservation: nvme {}: {}", pd_id, guid, rc);
            // A registration can also fail with a positive code, which becomes -EIO so that the
            // result stays a negative errno.
            return rc < 0 ? rc : -EIO;
        }
    }
    smart.resume(dev_path);
    // A drive brought up again (hot plug) must have its state read anew from the MD member.
    state_dirty = true;
    return 0;
}

int MDNVMePCIDrive::do_init() {
    const int rc = bring_up();
    if (rc == 0) return 0;
    set_missing();
    // The failure light is set only for drives that are not foreign. Unlike the state, the error
    // code is passed on unchanged to the caller.
    if (!(flags & qrapi::PDF_FOREIGN)) {
        spdlog::debug("PD{} is missing during init, set LED missing to 0x{:16x}", pd_id, slot_bdf.value());
        if (led_mgr) led_mgr->set_led(get_info_for_led(), qrapi::LP_FAILURE);
    }
    return rc;
}

// Picks the next state first and then applies it, so that event, flags and LED follow only from a
// real change. A missing drive is processed even when nothing is marked dirty, and MD is not asked
// about it.
void MDNVMePCIDrive::revalidate_state(bool missing) {
    if (!state_dirty && !missing) {
        spdlog::trace("PD{}: no need to ravalidate state", pd_id);
        return;
    }
    qrapi::PhysicalDriveState next = qrapi::PDS_MISSING;
    if (!missing) {
        if (flags & qrapi::PDF_FOREIGN) {
            // The LED entry is deleted only on the way into the foreign state, not again on later
            // passes.
            if (state != qrapi::PDS_FOREIGN && led_mgr) led_mgr->delete_led(get_info_for_led());
            next = qrapi::PDS_FOREIGN;
        } else if (get_md_pd_info(dev_path, md_name, md_slave) != 0) {
            spdlog::debug("PD{} failed to get info of MD PD, rc:{}", pd_id, -ENOENT);
            next = qrapi::PDS_OFFLINE;
        } else if (md_slave.state == "faulty" || md_slave.state == "blocked") {
            next = qrapi::PDS_FAILED;
        } else if (md_slave.state == "removed") {
            next = qrapi::PDS_MISSING;
        } else if (md_slave.state == "rebuild") {
            next = qrapi::PDS_REBUILD;
        } else {
            // Any other state text leaves the decision to recovery_start: "none" means the member
            // is fully in use, while a value such as "2048" means a recovery is still under way.
            next = md_slave.recovery_start == "none" ? qrapi::PDS_ONLINE : qrapi::PDS_REBUILD;
        }
    }
    const qrapi::PhysicalDriveState old = state;
    // An unchanged state still clears the flag, so the next call returns early, but nothing is
    // logged and the LED is left alone.
    if (next == old) {
        state_dirty = false;
        return;
    }
    // Only a move between active and inactive states raises the flag; a change within either group
    // does not.
    if (ActivePDState(old) != ActivePDState(next)) {
        spdlog::info("PD{}: found active state change, setup flag to notify DG", pdid_str);
        transient_flags |= qrapi::PDTF_ACTIVE_CHANGE;
    }
    // The steps up to the assignment work with the old state, so state must not be set any
    // earlier. The LED update takes no arguments and comes after it.
    end_life_on(old, next);
    log_event(PDStateToEventType(next),
              {{"pd_id", pdid_str}, {"st_old", PDStateToString(old, (flags & qrapi::PDF_COPY_DST) != 0)}});
    state = next;
    led_state_changed();
    state_dirty = false;
}

// A drive that is absent or foreign takes no exclusive write access and still counts as
// successful. Both arguments are ignored.
int MDNVMePCIDrive::post_init(bool, bool) {
    if (ExistedPDState(state) && state != qrapi::PDS_FOREIGN) return acquire_excl_write();
    return 0;
}

void MDNVMePCIDrive::do_offline() {
    // A missing drive's SMART is not paused here, but its LED entry is removed all the same.
    if (state != qrapi::PDS_MISSING) smart.pause();
    if (led_mgr) led_mgr->delete_led(get_info_for_led());
}

int MDNVMePCIDrive::get_numa_node() { return nvme_subsys_numa_node(*this, false); }

// Only a result of exactly 1 is passed on; any other, errors included, becomes 0.
int MDNVMePCIDrive::check_smart_status() { return smart.check(*this) == 1 ? 1 : 0; }

int MDNVMePCIDrive::dealloc(uint64_t, uint64_t) { return dealloc_md(*this); }

void MDNVMePCIDrive::unset_foreign() { unset_foreign_acquire_first(); }

int MDNVMePCIDrive::do_resv_check(resv_check_t kind, uint64_t& key) { return resv_node_check(*this, false, kind, key); }
int MDNVMePCIDrive::do_resv_acquire(uint64_t preempt_key) { return resv_node_acquire(*this, false, preempt_key); }
int MDNVMePCIDrive::do_resv_release() { return resv_node_release(*this); }
int MDNVMePCIDrive::do_resv_register() { return resv_node_register(*this, false); }
void MDNVMePCIDrive::do_resv_unregister() { resv_node_unregister(*this); }
