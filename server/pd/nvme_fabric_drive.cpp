/*
 * Brings up a drive by looking its GUID up in the host's NVMe tree, reading the namespace's
 * features and putting a block path device over its node. do_init runs bring_up and marks the
 * drive missing when any step fails, so a later call can try again from the scan. The features
 * read there decide the deallocation limits, the write cache flags and whether a reservation is
 * registered, so that query comes before all of them. Internal I/O takes the block path, and its
 * errors pass through a check for a foreign reservation holder.
 */
#include "server/pd/nvme_fabric_drive.h"

#include "server/pd/block_path_device.h"
#include "server/pd/drive_dealloc.h"
#include "server/pd/drive_write_cache.h"
#include "server/pd/nvme_pci_drive.h"
#include "server/pd/reservation_commands.h"

#include "common/nvme/nvme_admin.h"
#include "common/nvme/nvme_identify.h"
#include "common/nvme/nvme_sysfs.h"

#include <spdlog/spdlog.h>

#include <cerrno>

namespace {

// 1 TiB, used as the ceiling of one deallocation when the namespace supports it.
constexpr uint64_t DSM_DEFAULT_MAX_BYTES = 1ull << 40;

}  // namespace

NVMeFabricDrive::NVMeFabricDrive(std::shared_ptr<QorinHandle> handle_, const qrapi::PhysicalDriveConfig& cfg)
    : QorinPhysicalDrive(std::move(handle_), cfg) {}

NVMeFabricDrive::~NVMeFabricDrive() {
    // First: a configuration copy still out sends nothing to what takes the drive's place.
    new_life();
    // The release comes before the unregistration, and both before the block path device goes.
    if (nvme_features & QORIN_NVME_CAP_RESV) {
        resv_node_release_on_destroy(*this);
        resv_node_unregister(*this);
    }
    destroy_block_path_device(*this, blk_param);
    spdlog::info("PD{} destroyed", pdid_str);
}

int NVMeFabricDrive::bring_up() {
    // Cleared before the scan, so an early return does not leave the queue geometry or size of an
    // earlier attempt behind.
    instance = -1;
    nrq = qlen = lba_shift = 0;
    nr_sects = 0;
    NVMeRoot root;
    if (int rc = qorin_nvme_scan(root); rc < 0) return rc;
    auto entry = root.wwid_index.find(guid);
    // Not connected (yet): the drive waits for its namespace to appear, without a word.
    if (entry == root.wwid_index.end()) return -ENOENT;
    const auto& [subsys_name, nsid] = entry->second;
    NVMeSubsys subsys;
    if (auto s = root.subsystems.find(subsys_name); s != root.subsystems.end()) subsys = s->second;
    NVMeNamespace ns;
    if (auto n = subsys.namespaces.find(nsid); n != subsys.namespaces.end()) ns = n->second;
    dev_path = ns.devpath;
    active_nsid = ns.nsid;
    model = NVMePCIDrive::printable(subsys.model.data(), subsys.model.size());
    spdlog::debug("blk dev: {}", dev_path);
    if (int rc = check_block_path_size(*this, ns.size); rc < 0) return rc;

    // Needed just for the write-zeroes limit below, so it stays local.
    uint8_t mdts = 0;
    if (int rc = qorin_os_nvme_get_features(dev_path, active_nsid, nvme_features, mdts); rc < 0) return rc;
    {
        std::string nqn, raw_model, serial_text, firmware, transport;
        int info_nsid = 0;
        uint64_t capacity = 0;
        qorin_nvme_cap_info cap{};
        if (int rc = qorin_os_nvme_get_info(dev_path, nqn, raw_model, serial_text, firmware, info_nsid, capacity,
                                            transport, &cap);
            rc < 0)
            return rc;
        // The logical block size is the one result kept from this query; the other outputs end
        // with the block. A value of 12 means 4096-byte blocks.
        ns_lba_shift = cap.lbads;
    }
    // mdts is a power of two in 4096-byte pages: 5 gives 1 << 17, or 131072 bytes. The cap at 63
    // keeps the shift within 64 bits. Zero tells the rest of the drive code that there is no
    // write-zeroes limit to work with.
    write_zeroes_max_bytes = (nvme_features & QORIN_NVME_CAP_WRITE_ZEROES) ? uint64_t{1} << std::min(mdts + 12, 63)
                                                                           : 0;
    const bool dsm = (nvme_features & QORIN_NVME_CAP_DSM) != 0;
    dsm_max_bytes = dsm ? DSM_DEFAULT_MAX_BYTES : 0;
    dsm_max_ranges = dsm ? 1 : 0;
    if (int rc = check_dsm_property(dsm_max_bytes, (nvme_features & QORIN_NVME_CAP_DEALLOC_ZEROES) != 0); rc < 0)
        return rc;
    if (int rc = init_vwc_flags((nvme_features & QORIN_NVME_CAP_VWC) != 0, false); rc != 0) {
        spdlog::error("PD{}: Failed to init VWC", pdid_str);
        return rc;
    }
    // Registered before the block path device is created, so a failed registration leaves no
    // device to tear down.
    if (support_resv()) {
        if (int rc = do_resv_register(); rc < 0) {
            spdlog::error("PD{}: Failed to register reservation: {}", pd_id, rc);
            return rc;
        }
    }
    return create_block_path_device(*this, blk_param, ns.size);
}

// Any nonzero result marks the drive missing, including the silent -ENOENT of a namespace that has
// not appeared yet.
int NVMeFabricDrive::do_init() {
    const int rc = bring_up();
    if (rc == 0) return 0;
    set_missing();
    return rc;
}

int NVMeFabricDrive::do_reset() { return reset_block_path_device(*this); }

void NVMeFabricDrive::do_offline() { destroy_block_path_device(*this, blk_param); }

int NVMeFabricDrive::do_internal_io(qorin_internal_req& req) { return internal_io_verdict(do_bdev_internal_io(&req)); }

// Asks for the holder just after -EIO, so other results cost no extra command. If the query fails
// or reports key 0, the original error stands.
int NVMeFabricDrive::internal_io_verdict(int rc) {
    if (rc != -EIO) return rc;
    uint64_t holder = 0;
    if (do_resv_check(RCT_HOLDER, holder) == 0 && holder != 0) return -EBADE;
    return rc;
}

// Passes ns_lba_shift because lba_shift counts in other units: on a namespace with 4096-byte
// blocks the two differ by a factor of 8.
int NVMeFabricDrive::dealloc(uint64_t offset, uint64_t length) {
    return dealloc_nvme_fabric(*this, nvme_features, ns_lba_shift, offset, length);
}

int NVMeFabricDrive::do_set_vwc(bool on) { return do_set_vwc_nvme(*this, on); }

int NVMeFabricDrive::do_resv_check(resv_check_t kind, uint64_t& key) { return resv_node_check(*this, true, kind, key); }
int NVMeFabricDrive::do_resv_acquire(uint64_t preempt_key) { return resv_node_acquire(*this, true, preempt_key); }
int NVMeFabricDrive::do_resv_release() { return resv_node_release(*this); }
int NVMeFabricDrive::do_resv_register() { return resv_node_register(*this, true); }
void NVMeFabricDrive::do_resv_unregister() { resv_node_unregister(*this); }
