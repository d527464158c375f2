// VirtualDriveList, VirtualDriveListID and VirtualDriveDescribe: the VDs of RAID groups, the
// partitions of MD groups' arrays and the boot-drive mirror's arrays. Read-only, under the plain
// lock.
#include "server/api/drive_group_info.h"
#include "server/api/request_conventions.h"
#include "server/api/virtual_drive_info.h"

#include "server/service/qorin_service.h"

#include "server/dg/qorin_drive_group.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/vd/gpu_nvme_dev.h"

#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace {

// The description's NOT_FOUND refusals, made in one place; the message is streamed in.
struct VDNotFound : ErrorStatus {
    VDNotFound() : ErrorStatus(grpc::NOT_FOUND, false, "VirtualDriveDescribe: ") {}
};

// A protobuf map has no order of its own: the boot VDs by ascending id.
std::vector<const qrapi::MDVirtualDrive*> boot_vds(const qrapi::MDDriveGroup& record) {
    // The pointers lead into the record's own map, so they hold only while the record stays
    // unchanged, which the callers' lock has to ensure.
    std::vector<const qrapi::MDVirtualDrive*> vds;
    for (const auto& [id, vd] : record.vds()) vds.push_back(&vd);
    std::sort(vds.begin(), vds.end(), [](const auto* a, const auto* b) { return a->id() < b->id(); });
    return vds;
}

}  // namespace

// Group and VD filters apply independently: an empty list, or the all flag, lifts a filter. Group
// ids {1} with no VD ids reports every VD of group 1, while VD ids {0} alone reports VD 0 of each
// RAID or boot group. Ids that match nothing are no error, they just add no record.
grpc::Status QorinService::VirtualDriveList(grpc::ServerContext* /*context*/,
                                            const qrapi::VirtualDriveListRequest* req,
                                            qrapi::VirtualDriveListReply* rep) {
    const std::set<int32_t> dg_set(req->dg_ids().begin(), req->dg_ids().end());
    const std::set<int32_t> vd_set(req->vd_ids().begin(), req->vd_ids().end());
    const bool all_dgs = req->all() || dg_set.empty();
    const bool all_vds = req->all() || vd_set.empty();
    auto dg_wanted = [&](int32_t id) { return all_dgs || dg_set.count(id) != 0; };
    auto vd_wanted = [&](int32_t id) { return all_vds || vd_set.count(id) != 0; };

    // The request's sets are built before the lock, as they need no service state; from here to
    // the return the group maps are read under it.
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "VirtualDriveList", false); !st.ok()) return st;

    for (const auto& [id, dg] : dgs) {
        if (!dg_wanted(id)) continue;
        // The reply record is added only after the filter has passed, otherwise unwanted VDs would
        // leave empty records in the list.
        for (auto& [vd_id, vd] : dg->vds)
            if (vd_wanted(vd_id)) fill_vd_abstract(*dg, vd, rep->add_virtual_drives());
    }

    // Every partition of every MD group, whatever the request names.
    std::vector<qorin_os_md_partition_info> partitions;
    for (const auto& [id, md_dg] : md_dgs) {
        // The vector is shared by all groups of the loop, so it is emptied first to keep one
        // group's partitions from being reported under the next.
        partitions.clear();
        // A group whose partitions can't be read is logged and left out, and the rest of the
        // listing still succeeds.
        if (md_dg->get_md_partitions(partitions) != 0) {
            spdlog::error("Failed to get information of MD partitions");
            continue;
        }
        for (const auto& partition : partitions) fill_md_partition_abstract(*md_dg, partition, rep->add_virtual_drives());
    }

    if (md_drive) {
        for (const auto& [id, record] : md_drive->dg_map) {
            if (!dg_wanted(static_cast<int32_t>(id))) continue;
            std::optional<MdStatus> status;  // read once, for the first VD reported
            for (const qrapi::MDVirtualDrive* vd : boot_vds(record)) {
                if (!vd_wanted(vd->id())) continue;
                // Reading the status only here spares the call for groups where the filter passes
                // no VD; the later VDs of the group then share one consistent snapshot.
                if (!status) status = md_drive->get_status();
                qrapi::VirtualDriveAbstract* out = rep->add_virtual_drives();
                fill_boot_vd_abstract(*md_drive, *vd, *status, out);
                spdlog::debug("DG{}VD{} state = {} sync_status={}", out->dg_id(), out->vd_id(),
                              md_vd_state_text(out->state()), out->sync_status());
            }
        }
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::VirtualDriveListID(grpc::ServerContext* /*context*/,
                                              const qrapi::VirtualDriveListIDRequest* req,
                                              qrapi::VirtualDriveListIDReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "VirtualDriveListID", false); !st.ok()) return st;
    // The request's id is unsigned but groups are looked up by a signed int: 4294967295 would turn
    // into -1 in the cast. Such an id can't name a group, so it gets the same empty list as an
    // unknown one.
    if (req->dg_id() > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return grpc::Status::OK;
    // Only groups found by get_dg are listed; for other ids the reply stays empty with an OK
    // status, where the description would answer NOT_FOUND.
    if (std::shared_ptr<QorinDriveGroup> dg = get_dg(static_cast<int>(req->dg_id())))
        for (const auto& [vd_id, vd] : dg->vds) rep->add_vd_ids(static_cast<uint32_t>(vd_id));
    return grpc::Status::OK;
}

// The group id is tried as a RAID group, then an MD group, then a boot group, and the first match
// decides: if that group lacks the VD, the call refuses without trying the next kind. The record
// is built in a local and moved into the reply at the end, so a refusal leaves the reply unfilled.
grpc::Status QorinService::VirtualDriveDescribe(grpc::ServerContext* /*context*/,
                                                const qrapi::VirtualDriveDescribeRequest* req,
                                                qrapi::VirtualDriveDescribeReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "VirtualDriveDescribe", false); !st.ok()) return st;

    const int32_t dg_id = req->dg_id();
    const int32_t vd_id = req->vd_id();
    auto vd_not_found = [&]() -> grpc::Status {
        VDNotFound status;
        status << "DG" << dg_id << "/VD" << vd_id << " not found";
        return status;
    };
    qrapi::VirtualDriveInfo info;
    if (std::shared_ptr<QorinDriveGroup> dg = get_dg(dg_id)) {
        GPUNVMeDev* vd = dg->get_vd(vd_id);
        if (vd == nullptr) return vd_not_found();
        fill_vd_info(*dg, *vd, &info);
    } else if (std::shared_ptr<QorinMDDriveGroup> md_dg = get_md_dg(dg_id)) {
        std::vector<qorin_os_md_partition_info> partitions;
        (void)md_dg->get_md_partitions(partitions);  // what it read before a failure still counts
        // Partitions have no id of their own in the reply sense, so the requested VD id is
        // compared with the number parsed from each partition's text, the same number the listing
        // reports.
        auto it = std::find_if(partitions.begin(), partitions.end(),
                               [&](const auto& p) { return md_partition_vd_id(p) == vd_id; });
        if (it == partitions.end()) return vd_not_found();
        fill_md_partition_info(*md_dg, *it, &info);
    } else if (const qrapi::MDDriveGroup* record = find_boot_dg_record(md_drive.get(), dg_id)) {
        auto vd = record->vds().find(vd_id);
        if (vd == record->vds().end()) return vd_not_found();
        // Dereferencing md_drive here relies on find_boot_dg_record returning null when there is
        // no boot drive object. The status passed in lasts until the call ends, long enough for
        // the pointer the filler takes into it.
        fill_boot_vd_info(*md_drive, vd->second, md_drive->get_status(), &info);
    } else {
        VDNotFound status;
        status << "DG" << dg_id << " not found";
        return status;
    }
    // Set here once for all three kinds, because none of the info fillers writes the ids.
    info.set_dg_id(dg_id);
    info.set_vd_id(vd_id);
    *rep->mutable_virtual_drive() = std::move(info);
    return grpc::Status::OK;
}
