// Member replacement of an MD drive group: the candidate check, the replacement of a member by a new
// drive and the replacement by a hotspare.
#include "server/md/qorin_md_drive_group.h"

#include "server/config/qorin_config.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/qorin_clock.h"
#include "common/storage/md_control.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>

namespace {

// Both drives were removed; the kernel needs this long to let go of their devices before the two are
// created again under swapped identities.
constexpr std::chrono::seconds HOTSPARE_SWAP_WAIT{10};

}  // namespace

int QorinMDDriveGroup::pre_replace_check(const std::shared_ptr<QorinPhysicalDrive>& old_pd,
                                         const QorinPhysicalDrive::PDAttrs& candidate, std::string& err) const {
    if (old_pd->pd_type != qrapi::PDT_MD_NVME_PCI) qorin_bugcheck("pre_replace_check", __LINE__);
    if (candidate.type != qrapi::PDT_NVME_PCI) {
        err = "New device " + candidate.path + " type " + PDTypeToString(candidate.type) + " is not supported yet";
        return -EINVAL;
    }
    // Both sizes are 512-byte sectors of data, before each drive's metadata area.
    if (candidate.nr_sects < old_pd->nr_sects) {
        err = candidate.path + " is too small (" + std::to_string(candidate.nr_sects) + " < " +
              std::to_string(old_pd->nr_sects) + " sectors)";
        return -ENOSPC;
    }
    return 0;
}

int QorinMDDriveGroup::install_member(size_t index, const std::shared_ptr<QorinPhysicalDrive>& pd) {
    if (!pd) {
        spdlog::error("DG{}: replace failed when creating MD PD", dg_id);
        return -EIO;
    }
    pd->join_dg(dg_id, false, 0, 0);
    pd->unset_foreign_acquire_first();  // a failure is logged by the drive and does not stop the swap
    pds[index] = pd;
    if (int rc = qorin_os_add_md_slave(md_info.devname, pd->dev_path); rc != 0) {
        spdlog::error("DG{}: failed to add slave PD to MD DG, rc: {}", dg_id, rc);
        return -EIO;
    }
    update_md_slaves();  // a failed write of the shared list does not undo the swap
    config->update_md_dg_conf(conf_view());
    md_info_updated = true;
    return 0;
}

int QorinMDDriveGroup::replace_physical_drive(std::shared_ptr<QorinPhysicalDrive> old_pd,
                                              const CreateNewFn& create_new, const RemoveOldFn& remove_old) {
    const std::string old_path = old_pd->dev_path;
    const int j = member_index(old_pd->guid);
    if (j < 0) qorin_bugcheck("replace_physical_drive", __LINE__);

    old_pd->leave_dg(dg_id, true);
    remove_old();
    old_pd.reset();  // slot j keeps the old drive until the new one takes its place

    if (int rc = qorin_os_remove_md_slave(md_info.devname, old_path); rc != 0)
        spdlog::error("DG{}: failed to remove slave PD to MD DG, rc: {}", dg_id, rc);

    return install_member(static_cast<size_t>(j), create_new());
}

int QorinMDDriveGroup::replace_physical_drive(const std::string& hs_guid, const std::string& old_guid, PDMap pds_copy,
                                              const RemoveFn& remove_fn, const CreateFn& create_fn) {
    auto find = [&pds_copy](const std::string& guid) {
        auto it = pds_copy.find(guid);
        return it == pds_copy.end() ? nullptr : it->second;
    };
    std::shared_ptr<QorinPhysicalDrive> hs_pd = find(hs_guid);
    std::shared_ptr<QorinPhysicalDrive> old_pd = find(old_guid);
    // The caller chose both from the service's drives.
    if (!hs_pd || !old_pd) qorin_bugcheck("replace_physical_drive", __LINE__);
    const qrapi::PhysicalDriveConfig hs_conf = config->get_pd_conf(hs_pd->pd_id);
    const qrapi::PhysicalDriveConfig old_conf = config->get_pd_conf(old_pd->pd_id);
    const std::string old_path = old_pd->dev_path;
    const uint32_t hs_timeout_ms = hs_pd->timeout_ms;
    const uint32_t old_timeout_ms = old_pd->timeout_ms;

    const int j = member_index(old_guid);
    if (j < 0) qorin_bugcheck("replace_physical_drive", __LINE__);

    old_pd->leave_dg(dg_id, true);
    pds[static_cast<size_t>(j)].reset();

    remove_fn(old_pd);
    old_pd.reset();
    pds_copy.erase(old_guid);

    if (int rc = qorin_os_remove_md_slave(md_info.devname, old_path); rc != 0)
        spdlog::error("DG{}: failed to remove slave PD to MD DG, rc: {}", dg_id, rc);

    remove_fn(hs_pd);
    hs_pd.reset();
    pds_copy.erase(hs_guid);

    qorin_sleep_for(HOTSPARE_SWAP_WAIT);

    // The hotspare becomes the member under the old member's record. Should it not, both drives come
    // back as they were, so that the group's record names a drive that has one and a later pass can
    // try again.
    auto member = create_fn(hs_guid, old_conf, hs_timeout_ms, true);
    if (int rc = install_member(static_cast<size_t>(j), member); rc != 0) {
        undo_hotspare_swap(static_cast<size_t>(j), member, {old_guid, old_conf, old_timeout_ms},
                           {hs_guid, hs_conf, hs_timeout_ms}, remove_fn, create_fn);
        return rc;
    }

    // The replaced drive comes back under the identity the hotspare had.
    if (!create_fn(old_guid, hs_conf, old_timeout_ms, false)) {
        spdlog::error("DG{}: replace failed when creating MD PD", dg_id);
        return -EIO;
    }
    return 0;
}

void QorinMDDriveGroup::undo_hotspare_swap(size_t index, const std::shared_ptr<QorinPhysicalDrive>& member,
                                           const SwapSide& old_side, const SwapSide& hs_side,
                                           const RemoveFn& remove_fn, const CreateFn& create_fn) {
    spdlog::error("DG{}: hotspare replacement failed, PD{} and PD{} come back as they were", dg_id,
                  old_side.conf.pd_id(), hs_side.conf.pd_id());
    failed_hotspares.insert(hs_side.guid);
    if (member) {
        if (pds[index] == member) {
            member->leave_dg(dg_id, false);
            pds[index].reset();
        }
        remove_fn(member);
    }
    // The old drive is a member again with its own flags; its array membership stays as the removal
    // left it, for the next replacement to fill.
    if (auto old_pd = create_fn(old_side.guid, old_side.conf, old_side.timeout_ms, true)) {
        old_pd->join_dg(dg_id, false, 0, 0);
        old_pd->set_flag(old_side.conf.flags());
        pds[index] = old_pd;
    } else {
        config->restore_pd_conf(old_side.conf);
    }
    if (!create_fn(hs_side.guid, hs_side.conf, hs_side.timeout_ms, false)) config->restore_pd_conf(hs_side.conf);
}
