// Drive creation and identity: the kinds' factory, the bring-up of a drive, the check of a candidate
// device and the resolution of a GUID to its device.
#include "server/pd/qorin_physical_drive.h"

#include "server/pd/block_device_drive.h"
#include "server/pd/fake_drive.h"
#include "server/pd/md_nvme_pci_drive.h"
#include "server/pd/nvme_fabric_drive.h"
#include "server/pd/nvme_pci_drive.h"
#include "server/pd/scsi_drive.h"

#include "server/config/config_upgrade.h"
#include "server/config/qorin_config.h"

#include "common/base/qorin_clock.h"
#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/qorin_os_realpath.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_shared_ipc.h"
#include "common/nvme/nvme_identify.h"
#include "common/nvme/nvme_sysfs.h"
#include "common/storage/device_identity.h"
#include "common/storage/scsi_disk.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>

namespace {

template <typename Kind>
QorinPhysicalDrive::KindFactory factory_of() {
    return [](std::shared_ptr<QorinHandle> handle, const qrapi::PhysicalDriveConfig& cfg) {
        return std::make_shared<Kind>(std::move(handle), cfg);
    };
}

constexpr const char* GUID_FAKE_PREFIX = "qorin.fake:";
constexpr const char* GUID_BLK_PREFIX = "qorin.blk:";
constexpr const char* FAKE_DEV_PATH = "qorindev:fake";
// The metadata area that follows a drive's usable size: 64 MiB in sectors.
constexpr uint64_t METADATA_RESERVE_SECTS = 0x20000;
constexpr uint64_t FAKE_NR_SECTS = 0x7FFE0000;
// The deallocate range of a drive that states no limit of its own: 1 TiB.
constexpr uint64_t DEFAULT_DSM_MAX_BYTES = 0x10000000000ull;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

qrapi::PhysicalDriveType nvme_type(const NVMeSubsys& subsys) {
    return subsys.is_nvmeof() ? qrapi::PDT_NVME_FABRIC : qrapi::PDT_NVME_PCI;
}

}  // namespace

std::map<qrapi::PhysicalDriveType, QorinPhysicalDrive::KindFactory>& QorinPhysicalDrive::kinds() {
    static std::map<qrapi::PhysicalDriveType, KindFactory> table{
        {qrapi::PDT_NVME_PCI, factory_of<NVMePCIDrive>()},
        {qrapi::PDT_MD_NVME_PCI, factory_of<MDNVMePCIDrive>()},
        {qrapi::PDT_NVME_FABRIC, factory_of<NVMeFabricDrive>()},
        {qrapi::PDT_SCSI, factory_of<SCSIDrive>()},
        {qrapi::PDT_GENERIC_BLK, factory_of<BlockDeviceDrive>()},
        {qrapi::PDT_FAKE, factory_of<FakeDrive>()},
    };
    return table;
}

std::shared_ptr<QorinPhysicalDrive> QorinPhysicalDrive::create(std::shared_ptr<QorinHandle> handle,
                                                               const qrapi::PhysicalDriveConfig& cfg,
                                                               PDCreateMode mode, bool startup) {
    auto kind = kinds().find(cfg.pd_type());
    if (kind == kinds().end() || !kind->second) return nullptr;
    std::shared_ptr<QorinPhysicalDrive> pd = kind->second(std::move(handle), cfg);
    if (!pd) return nullptr;
    // A kind whose device is absent comes back MISSING; hot plug brings it up later.
    if (pd->state != qrapi::PDS_MISSING) pd->init_drive(mode, startup);
    return pd;
}

int32_t QorinPhysicalDrive::take_startup_report() {
    const int32_t reported = qorin_ipc_pd_state(g_shared_ipc, instance);
    if ((reported != qrapi::PDS_FAILED && reported != qrapi::PDS_MISSING) || !(flags & qrapi::PDF_USED)) return 0;
    // The last daemon died before it made this report durable, or before it cleared the word after
    // its commit: whatever the flags say, the member may have missed writes. The word stays until a
    // commit has written the drive's new state (the commit clears it through the latch).
    spdlog::warn("DG{}/PD{}(Inst:{}) {} reported by GPU before the start", dg_id, pdid_str, instance,
                 reported == qrapi::PDS_FAILED ? "failed" : "missing");
    fail_report_inst = instance;
    fail_report_seq = qorin_ipc_pd_fail_seq(g_shared_ipc, instance);
    fail_report_taken = qorin_mono_now();
    gpu_state_reported = true;
    // Its group decides, knowing whether it could run on without the drive, whether it missed writes.
    loss_reported = reported;
    return reported;
}

void QorinPhysicalDrive::init_drive(PDCreateMode mode, bool startup) {
    new_life();
    state = qrapi::PDS_UNKNOWN;
    // A failed bring-up shows in the kind's flags or in the MISSING state.
    do_init();
    // Nothing reported for an earlier incarnation of the instance may be seen again; at the start,
    // a report the last run left is taken first.
    const int32_t taken = instance != -1 && startup ? take_startup_report() : 0;
    if (instance != -1 && taken == 0) qorin_ipc_clear_pd_state(g_shared_ipc, instance);
    if (mode == PDCM_NEW_REWRITE || mode == PDCM_REPLACE_REWRITE) {
        transient_flags |= qrapi::PDTF_REWRITE_HDR;
        state_dirty = true;
    }
    initial_state_pending = true;
    revalidate_state(false);
    initial_state_pending = false;
    if (taken == qrapi::PDS_FAILED) set_failed(PDFM_FAILED);
    spdlog::info("PD{} created: state {} nrq {} qlen {}", pdid_str, PDStateToString(state, false), nrq, qlen);
    switch (mode) {
    case PDCM_NEW:
    case PDCM_REPLACE:
        post_init(true, false);
        break;
    case PDCM_NEW_REWRITE:
    case PDCM_REPLACE_REWRITE:
        post_init(true, true);
        break;
    case PDCM_LOAD:
        post_init(false, false);
        break;
    default:
        BUGCHECK();
    }
}

int QorinPhysicalDrive::post_init(bool check, bool rewrite) {
    if (rewrite) {
        int rc = acquire_excl_write();
        if (rc == 0) {
            // The header is rewritten with the drive's next metadata write.
            transient_flags |= qrapi::PDTF_REWRITE_HDR;
            state_dirty = true;
            config->changed = true;
        }
        return rc;
    }
    check_metadata(check);
    if (ExistedPDState(state) && state != qrapi::PDS_FOREIGN) return acquire_excl_write();
    return 0;
}

int QorinPhysicalDrive::pre_create_check(const std::string& name, bool blkfwd_discard_zero, PDAttrs& attrs,
                                         std::string& err, std::set<std::string>* root_guids,
                                         std::set<std::string>* seen_guids, NVMeRoot* root) {
    std::set<std::string> local_root_guids;
    std::set<std::string> local_seen_guids;
    if (root_guids == nullptr) root_guids = &local_root_guids;
    if (seen_guids == nullptr) seen_guids = &local_seen_guids;
    if (root_guids->empty()) *root_guids = qorin_os_get_root_guid();

    std::string path;
    std::string guid;
    qrapi::PhysicalDriveType type = qrapi::PDT_UNKNOWN;
    int rc;
    if (qorin_os_is_devpath(name)) {
        path = name;
        rc = qorin_os_devpath_get_pd_info(name, guid, type);
    } else {
        guid = name.substr(0, name.find_last_not_of(" \t\r\n") + 1);
        rc = guid_get_path_type(guid, path, type, root);
    }
    if (rc < 0) {
        err = "Device " + name + " not found";
        return rc;
    }
    if (!seen_guids->insert(guid).second) {
        err = "Device " + name + " is duplicatedly created";
        return -EBUSY;
    }
    if (root_guids->count(guid) != 0) {
        err = "Device " + name + " is used by rootfs";
        return -EBUSY;
    }

    attrs = PDAttrs{};
    attrs.path = path;
    attrs.guid = guid;
    attrs.type = type;
    switch (type) {
    case qrapi::PDT_NVME_PCI:
    case qrapi::PDT_NVME_FABRIC: {
        const bool pci = type == qrapi::PDT_NVME_PCI;
        std::string nqn, model, serial, firmware, transport;
        int nsid = 0;
        uint64_t capacity = 0;
        qorin_nvme_cap_info cap{};
        if (rc = qorin_os_nvme_get_info(path, nqn, model, serial, firmware, nsid, capacity, transport,
                                        pci ? &cap : nullptr);
            rc < 0) {
            err = "Failed to get info of " + path;
            return rc;
        }
        if (pci) {
            if (rc = NVMePCIDrive::check_nvme_cap(path, cap, err); rc < 0) return rc;
            attrs.timeout_ms = cap.timeout_ms;
            attrs.lba_shift = cap.lbads;
        }
        uint64_t features = 0;
        uint8_t mdts = 0;
        if (rc = qorin_os_nvme_get_features(path, nsid, features, mdts); rc < 0) {
            err = "Failed to get features of " + path;
            return rc;
        }
        attrs.nr_sects = capacity / 512;
        if (features & QORIN_NVME_CAP_VWC) {
            qrapi::EnableStatus status = qrapi::ES_UNKNOWN;
            if (rc = check_nvme_vwc(path, status, attrs.vwc_always_on); rc != 0) {
                err = "Failed to check VWC status of the new device " + path;
                return rc;
            }
        }
        attrs.discard_zero = (features & QORIN_NVME_CAP_DSM) && (features & QORIN_NVME_CAP_DEALLOC_ZEROES);
        attrs.write_uncor = (features & QORIN_NVME_CAP_WRITE_UNCORRECTABLE) != 0;
        break;
    }
    case qrapi::PDT_SCSI:
    case qrapi::PDT_GENERIC_BLK: {
        uint64_t size = 0, write_zeroes_max = 0, discard_max = 0;
        bool rotational = false;
        if (rc = qorin_os_scsi_get_size(path, size, rotational, write_zeroes_max, discard_max); rc < 0) {
            err = "Failed to get size of " + path;
            return rc;
        }
        attrs.nr_sects = size / 512;
        attrs.discard_zero = blkfwd_discard_zero && discard_max != 0;
        break;
    }
    case qrapi::PDT_FAKE:
        attrs.nr_sects = FAKE_NR_SECTS;  // nothing is stored on a fake drive: no metadata reserve
        return 0;
    default:
        err = "Device " + name + " has an unsupported type " + PDTypeToString(type);
        return -EOPNOTSUPP;
    }
    attrs.nr_sects = attrs.nr_sects < METADATA_RESERVE_SECTS ? 0 : attrs.nr_sects - METADATA_RESERVE_SECTS;
    return 0;
}

int QorinPhysicalDrive::guid_get_path_type(const std::string& guid, std::string& path,
                                           qrapi::PhysicalDriveType& type, NVMeRoot* root) {
    if (starts_with(guid, GUID_FAKE_PREFIX)) {
        type = qrapi::PDT_FAKE;
        path = FAKE_DEV_PATH;
        return 0;
    }
    if (starts_with(guid, GUID_BLK_PREFIX)) {
        std::string real = qorin_os_get_realpath(guid.substr(std::char_traits<char>::length(GUID_BLK_PREFIX)));
        if (real.empty()) return -ENOENT;
        type = qrapi::PDT_GENERIC_BLK;
        path = real;
        return 0;
    }
    if (starts_with(guid, "t10.") || starts_with(guid, "naa.")) {
        std::string dev;
        if (int rc = qorin_os_scsi_lookup_by_wwid(guid, dev); rc < 0) return rc;
        type = qrapi::PDT_SCSI;
        path = dev;
        return 0;
    }

    // A subsystem found by its NQN: the device of its lowest namespace id.
    auto take_subsys = [&](const NVMeSubsys& subsys) {
        if (subsys.namespaces.empty()) return -ENOENT;
        type = nvme_type(subsys);
        path = subsys.namespaces.begin()->second.devpath;
        return 0;
    };
    if (starts_with(guid, "nqn.") && root == nullptr) {
        // Only the drive's own subsystem is read: a scan of all would also read the controllers of
        // other drives while they come up or go, and report them missing.
        NVMeSubsys subsys;
        // A subsystem that matched but cannot be read is not found, as a scan leaves it out.
        if (int rc = qorin_nvme_lookup_subsys(guid, false, subsys); rc < 0) return subsys.name.empty() ? rc : -ENOENT;
        return subsys.is_discovery() ? -ENOENT : take_subsys(subsys);
    }
    NVMeRoot scanned;
    if (root == nullptr) {
        if (int rc = qorin_nvme_scan(scanned); rc < 0) return rc;
        root = &scanned;
    }
    if (starts_with(guid, "nqn.")) {
        for (const auto& [name, subsys] : root->subsystems)
            if (subsys.subsysnqn == guid) return take_subsys(subsys);
        return -ENOENT;
    }
    auto entry = root->wwid_index.find(guid);
    if (entry == root->wwid_index.end()) {
        spdlog::error("Cannot find the WWID: {}", guid);
        return -ENOENT;
    }
    const auto& [subsys_name, nsid] = entry->second;
    path.clear();
    auto subsys = root->subsystems.find(subsys_name);
    if (subsys == root->subsystems.end()) return 0;
    type = nvme_type(subsys->second);
    auto ns = subsys->second.namespaces.find(nsid);
    if (ns != subsys->second.namespaces.end()) path = ns->second.devpath;
    return 0;
}

namespace {
// The configuration's upgrade re-identifies the drives of old layouts by this lookup. The
// configuration lies below this area, so the lookup is handed to it wherever this area is linked.
[[maybe_unused]] const bool s_guid_resolver_installed =
    (qorin_set_pd_guid_resolver(&QorinPhysicalDrive::guid_get_path_type), true);
}  // namespace

std::string QorinPhysicalDrive::gen_pdid_str(int pd_id, const std::string& guid) {
    return std::to_string(pd_id) + "(" + guid + ")";
}

uint64_t QorinPhysicalDrive::determine_nr_sects(uint64_t sectors) const {
    if (restricted_nr_sects != 0) sectors = std::min(sectors, restricted_nr_sects);
    return sectors & ~uint64_t{7};
}

void QorinPhysicalDrive::setup_non_mdts(uint64_t caps, uint8_t mdts, uint32_t lba_shift,
                                        const qorin_pci_nvme_dev* dev, uint64_t& wz, uint8_t& ranges,
                                        uint64_t& dsm) {
    // An exponent past the 64-bit range (no drive reports one) stays the largest power of two.
    const unsigned wz_shift = std::min(unsigned{mdts} + 12, 63u);
    wz = (caps & QORIN_NVME_CAP_WRITE_ZEROES) ? uint64_t{1} << wz_shift : 0;
    if (caps & QORIN_NVME_CAP_DSM) {
        ranges = 1;
        dsm = DEFAULT_DSM_MAX_BYTES;
    } else {
        ranges = 0;
        dsm = 0;
    }
    if (dev != nullptr && dev->dealloc_limits_given) {
        ranges = static_cast<uint8_t>(dev->max_dsm_ranges & 0xFF);
        dsm = uint64_t{dev->max_dealloc_blocks} << lba_shift;
    }
}
