// DriveGroupList, DriveGroupListID and DriveGroupDescribe: RAID groups, the boot-drive mirror's
// group record and the groups over MD arrays. Read-only, under the plain lock.
#include "server/api/drive_group_info.h"
#include "server/api/request_conventions.h"

#include "server/service/qorin_service.h"

#include "server/dg/cc_manager.h"
#include "server/dg/qorin_drive_group.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"

#include "common/domain/error_status.h"

#include <mutex>
#include <set>

// Works in two passes: all requested ids are checked before anything is added to the reply, so one
// unknown id fails the call with no groups filled in. The reply then holds RAID groups first,
// boot-drive records next and MD groups last.
grpc::Status QorinService::DriveGroupList(grpc::ServerContext* /*context*/, const qrapi::DriveGroupListRequest* req,
                                          qrapi::DriveGroupListReply* rep) {
    // Held until return, because the fill functions read the groups and records by reference.
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "DriveGroupList", false); !st.ok()) return st;

    const bool all = req->all();
    // A set, so an id named twice is still listed once; the reply follows the order of the maps,
    // not that of the request.
    std::set<int32_t> wanted;
    if (!all) {
        // Only RAID groups and boot-drive group records can be named; MD groups come regardless.
        for (int32_t id : req->dg_ids()) {
            if (dgs.count(id) == 0 && find_boot_dg_record(md_drive.get(), id) == nullptr) {
                ErrorStatus status(grpc::NOT_FOUND, false, "ListDG: ");
                status << "DG" << id << " not found";
                return status;
            }
            wanted.insert(id);
        }
    }

    for (const auto& [id, dg] : dgs)
        if (all || wanted.count(id) != 0) fill_dg_abstract(*dg, cc_mgr.get(), rep->add_drive_groups());
    if (md_drive) {
        // A boot record is matched by id separately from the RAID groups, so an id present in both
        // maps yields two entries.
        for (const auto& [id, record] : md_drive->dg_map) {
            if (!all && wanted.count(static_cast<int32_t>(id)) == 0) continue;
            fill_boot_dg_abstract(record, md_drive->get_status().state, rep->add_drive_groups());
        }
    }
    for (const auto& [id, md_dg] : md_dgs) fill_md_dg_abstract(*md_dg, rep->add_drive_groups());
    return grpc::Status::OK;
}

// Answers from two maps only: the boot-drive records that DriveGroupList also reports are not
// among these ids.
grpc::Status QorinService::DriveGroupListID(grpc::ServerContext* /*context*/,
                                            const qrapi::DriveGroupListIDRequest* /*req*/,
                                            qrapi::DriveGroupListIDReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "DriveGroupListID", false); !st.ok()) return st;
    for (const auto& [id, dg] : dgs) rep->add_dg_ids(static_cast<uint32_t>(id));
    for (const auto& [id, md_dg] : md_dgs) rep->add_dg_ids(static_cast<uint32_t>(id));
    return grpc::Status::OK;
}

// Searches RAID groups, then MD groups, then boot-drive records, and the first match wins. An id
// held by both a RAID and an MD group therefore describes the RAID group.
grpc::Status QorinService::DriveGroupDescribe(grpc::ServerContext* /*context*/,
                                              const qrapi::DriveGroupDescribeRequest* req,
                                              qrapi::DriveGroupDescribeReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "DriveGroupDescribe", false); !st.ok()) return st;

    const bool by_uuid = req->is_uuid();
    // The cast selects the overload that scans the groups for a uuid; the plain id goes to the
    // keyed lookup.
    std::shared_ptr<QorinDriveGroup> dg = by_uuid ? get_dg(static_cast<unsigned long>(req->dg_uuid())) : get_dg(req->dg_id());
    if (dg) {
        fill_dg_info(*dg, cc_mgr.get(), rep->mutable_drive_group());
        return grpc::Status::OK;
    }
    // MD groups are matched on a string uuid, which travels in its own request field beside the
    // numeric one.
    std::shared_ptr<QorinMDDriveGroup> md_dg = by_uuid ? get_md_dg(req->md_uuid()) : get_md_dg(req->dg_id());
    if (md_dg) {
        fill_md_dg_info(*md_dg, rep->mutable_drive_group());
        return grpc::Status::OK;
    }
    if (const qrapi::MDDriveGroup* record = find_boot_dg_record(md_drive.get(), req->dg_id())) {
        fill_boot_dg_info(*record, md_drive->get_status().state, rep->mutable_drive_group());
        return grpc::Status::OK;
    }

    ErrorStatus status(grpc::NOT_FOUND, false, "DriveGroupDescribe: ");
    if (by_uuid)
        status << "DG UUID" << req->dg_uuid() << " not found";
    else
        status << "DG" << req->dg_id() << " not found";
    return status;
}
