// PhysicalDriveList, PhysicalDriveListID and PhysicalDriveDescribe: the managed drives in GUID
// order, then the boot-drive mirror's members. Read-only, under the plain lock.
#include "server/api/physical_drive_info.h"
#include "server/api/request_conventions.h"

#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/config/resource_id_ranges.h"
#include "server/md/qorin_md_drive.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/error_status.h"

#include <mutex>

namespace {

// PhysicalDriveDescribe uses this one answer for every failed lookup, so the client cannot tell
// which step failed.
grpc::Status pd_not_found(int32_t pd_id) {
    ErrorStatus status(QRSC_NOT_FOUND, false, "");
    status << "PD" << pd_id << " not found";
    return status;
}

}  // namespace

grpc::Status QorinService::PhysicalDriveList(grpc::ServerContext* /*context*/,
                                             const qrapi::PhysicalDriveListRequest* req,
                                             qrapi::PhysicalDriveListReply* rep) {
    // Held until return, because the records are filled straight from the live maps.
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "PhysicalDriveList", false); !st.ok()) return st;

    const bool all = req->all();
    const bool free = req->free();
    const int32_t dg_id = req->dg_id();
    // Only a request for a group by id can fail as not found; "all" and "free" may succeed with an
    // empty list.
    if (!all && !free) {
        // The sign is tested before the cast, since -1 would otherwise be looked up as 4294967295.
        const bool md_group = md_drive && dg_id >= 0 && md_drive->dg_map.count(static_cast<uint32_t>(dg_id)) != 0;
        // An MD group's members are listed under its id as well: the group exists for every other request.
        if (dgs.count(dg_id) == 0 && md_dgs.count(dg_id) == 0 && !md_group) {
            ErrorStatus status(QRSC_NOT_FOUND, false, "");
            status << "DG" << dg_id << " not found";
            return status;
        }
    }

    for (const auto& [guid, pd] : pds) {
        // add_physical_drives() appends a record as soon as it is evaluated, so it may be reached
        // only after the filter has matched.
        if (all || (free && pd->dg_id < 0) || pd->dg_id == dg_id) fill_pd_info(*this, *pd, rep->add_physical_drives());
    }

    if (md_drive) {
        // Fetched once before the loop, so that all members are reported from the same status.
        const MdStatus status = md_drive->get_status();
        for (const auto& [member_id, record] : md_drive->pd_map) {
            // A request for free drives alone leaves the mirror's members out; otherwise they
            // appear for "all" or under the id QORIN_MD_DG_START.
            if (all || (!free && dg_id == QORIN_MD_DG_START))
                fill_md_member_info(*md_drive, member_id, record, status, rep->add_physical_drives());
        }
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::PhysicalDriveListID(grpc::ServerContext* /*context*/,
                                               const qrapi::PhysicalDriveListIDRequest* /*req*/,
                                               qrapi::PhysicalDriveListIDReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "PhysicalDriveListID", false); !st.ok()) return st;
    // The ids come from pds alone, in the order in which PhysicalDriveList reports the same
    // drives.
    for (const auto& [guid, pd] : pds) rep->add_pd_ids(static_cast<uint32_t>(pd->pd_id));
    return grpc::Status::OK;
}

grpc::Status QorinService::PhysicalDriveDescribe(grpc::ServerContext* /*context*/,
                                                 const qrapi::PhysicalDriveDescribeRequest* req,
                                                 qrapi::PhysicalDriveDescribeReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "PhysicalDriveDescribe", false); !st.ok()) return st;

    const int32_t pd_id = req->pd_id();
    std::string guid;
    // pds is keyed by GUID, so the id is first translated through the configuration. If either
    // step finds nothing, control falls through to the boot mirror; a managed drive therefore
    // takes precedence over a mirror member with the same id.
    if (config && config->pd_get_guid_by_id(pd_id, guid) == 0) {
        auto it = pds.find(guid);
        if (it != pds.end()) {
            fill_pd_detail(*this, *it->second, rep->mutable_physical_drive_detail());
            return grpc::Status::OK;
        }
    }

    // Not a managed drive: a boot-drive mirror member of that id, whose group is recorded.
    if (!md_drive || pd_id < 0) return pd_not_found(pd_id);
    // pd_id is known to be non-negative here, so the cast keeps its value.
    auto member = md_drive->pd_map.find(static_cast<uint32_t>(pd_id));
    if (member == md_drive->pd_map.end()) return pd_not_found(pd_id);
    const int32_t member_dg = member->second.dg_id();
    // A member whose group is negative or not in dg_map gets the same answer as an unknown id.
    if (member_dg < 0 || md_drive->dg_map.count(static_cast<uint32_t>(member_dg)) == 0) return pd_not_found(pd_id);
    // Read only after every check has passed, so a refused request neither queries the mirror nor
    // creates a detail record in the reply.
    const MdStatus status = md_drive->get_status();
    fill_md_member_detail(*md_drive, pd_id, member->second, status, rep->mutable_physical_drive_detail());
    return grpc::Status::OK;
}
