// Creating a RAID drive group from unconfigured drives, and deleting RAID groups, MD groups and the
// boot mirror's group.
#include "server/service/qorin_service.h"

#include "server/api/dg_space_rule.h"
#include "server/api/request_conventions.h"
#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/controller/qorin_controller.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/kmod/qorin_spdk_page.h"

#include <spdlog/spdlog.h>

#include <set>

namespace {

// RAID groups a service holds at most; MD groups are not counted.
constexpr size_t MAX_RAID_DGS = 8;

}  // namespace

// The smallest accepted counts are 1, 2, 2, 3 and 4 for RAID0, RAID1, RAID10, RAID5 and RAID6.
// RAID10 also needs an even number: 4 drives pass, 3 do not. A count of 0 fails in each mode, and
// an unlisted mode is refused whatever the count.
bool QorinService::_dg_valid_pd_count(qrapi::DriveGroupMode mode, int count) {
    switch (mode) {
    case qrapi::DGM_RAID0: return count > 0;
    case qrapi::DGM_RAID1: return count > 1;
    case qrapi::DGM_RAID10: return count > 1 && count % 2 == 0;
    case qrapi::DGM_RAID5: return count > 2;
    case qrapi::DGM_RAID6: return count > 3;
    default: return false;
    }
}

// Gives the first reason against the drives, or nullopt when they may form the group. The count is
// tested before any drive is looked at, so an empty list ends here too.
std::optional<std::string> QorinService::_dg_check_pds(
    qrapi::DriveGroupMode mode, const std::vector<std::shared_ptr<QorinPhysicalDrive>>& drives) const {
    const int count = static_cast<int>(drives.size());
    if (!_dg_valid_pd_count(mode, count))
        return "Invalid number of PDs for " + DGModeToString(mode) + ": " + std::to_string(count);
    for (const auto& pd : drives) {
        if (pd->state != qrapi::PDS_UNCONFIGURED_GOOD)
            return "PD" + std::to_string(pd->pd_id) + " guid " + pd->guid +
                   " not in valid state: " + PDStateToString(pd->state, (pd->flags & qrapi::PDF_COPY_DST) != 0);
        // A hotspare can itself be UNCONFIGURED_GOOD, so the state test above would let it through
        // and a drive promised to other groups would be taken.
        if (hotspare_mgr && hotspare_mgr->is_hotspare(pd->guid))
            return "PD" + std::to_string(pd->pd_id) + " guid " + pd->guid + " is hotspare";
    }
    return std::nullopt;
}

// Everything that can be refused is checked first, while nothing has changed. From create_dg_conf
// on there is a stored record and then bound drives, so a later failure has to undo both. A new
// check therefore belongs above that call. The state lock is held from start to end, so the drives
// and controllers checked are the ones used.
grpc::Status QorinService::DriveGroupCreate(grpc::ServerContext* /*context*/, const qrapi::DriveGroupCreateRequest* req,
                                            qrapi::DriveGroupCreateReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "DriveGroupCreate", true); !st.ok()) return st;

    static const std::string tag = "CreateDG: ";
    // With 8 groups present the ninth request is refused here. A creation that failed does not
    // count, as a group enters dgs only at the very end.
    if (dgs.size() >= MAX_RAID_DGS) {
        ErrorStatus err(grpc::RESOURCE_EXHAUSTED, false, tag);
        err << "Only support " << MAX_RAID_DGS << " DGs currently";
        return err;
    }

    // The engine serves strips of up to 2^MAX_STRIP_SHIFT blocks; a group with a wider one would take
    // every write and fail it.
    if (req->strip_shift() > QorinDriveGroup::MAX_STRIP_SHIFT) {
        ErrorStatus err(grpc::INVALID_ARGUMENT, false, tag);
        err << "Strip shift " << req->strip_shift() << " is not supported, at most "
            << QorinDriveGroup::MAX_STRIP_SHIFT;
        return err;
    }

    // Keeps the drives in the order of the request; the binding and the views for the config
    // record follow the same order.
    PDList members;
    std::set<uint32_t> named;
    for (int i = 0; i < req->pd_ids_size(); ++i) {
        const uint32_t id = req->pd_ids(i);
        // Binding one drive twice would corrupt its membership, so a repeat is refused before any binds.
        if (!named.insert(id).second) {
            ErrorStatus err(grpc::INVALID_ARGUMENT, false, tag);
            err << "PD" << id << " is given more than once";
            return err;
        }
        std::string guid;
        // The range is tested before the cast: 4294967295 would otherwise be looked up as -1.
        if (id > static_cast<uint32_t>(INT32_MAX) || config->pd_get_guid_by_id(static_cast<int>(id), guid) != 0) {
            ErrorStatus err(grpc::NOT_FOUND, false, tag);
            err << "PD" << id << " does not exist";
            return err;
        }
        // A drive can have a config record and still be absent from the live map, so the two
        // lookups are refused with different texts.
        auto it = pds.find(guid);
        if (it == pds.end()) {
            ErrorStatus err(grpc::NOT_FOUND, true, tag);
            err << "PD" << id << " not in physical_drives";
            return err;
        }
        spdlog::debug("Create DG disk[{}] with guid: {}", i, guid);
        members.push_back(it->second);
    }

    if (auto reason = _dg_check_pds(req->mode(), members)) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, false, tag);
        err << *reason;
        return err;
    }

    // Only -1 asks for an automatic choice. Another negative id, such as -2, skips it and is
    // answered as a controller that was not found.
    int ctlr_id = req->controller_id();
    if (ctlr_id == -1) {
        ctlr_id = find_available_ctlr(members);
        if (ctlr_id == -1) {
            ErrorStatus err(grpc::UNAVAILABLE, false, tag);
            err << "No controller available to create DG";
            return err;
        }
    }
    // A negative id goes straight to end(), because the cast would turn -2 into 4294967294 and
    // search for that.
    auto ctlr_it = ctlr_id < 0 ? ctlrs.end() : ctlrs.find(static_cast<uint32_t>(ctlr_id));
    if (ctlr_it == ctlrs.end()) {
        ErrorStatus err(grpc::NOT_FOUND, false, tag);
        err << "Not found controller " << ctlr_id;
        return err;
    }
    // Applies to a controller picked automatically as well as to one named in the request.
    if (ctlr_it->second->state != qrapi::CTS_ONLINE) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, true, tag);
        err << "Controller " << ctlr_id << " not ONLINE (" << CtlrStateToString(ctlr_it->second->state) << ")";
        return err;
    }

    if (req->create_journal() && req->mode() != qrapi::DGM_RAID5 && req->mode() != qrapi::DGM_RAID6) {
        ErrorStatus err(grpc::FAILED_PRECONDITION, true, tag);
        err << "Journal can only created with RAID5 RAID6";
        return err;
    }

    // The smallest member decides whether the group fits. Its sector count times 512 gives bytes:
    // 2,000,000 sectors become 1,024,000,000. The list has at least one drive here, since
    // _dg_check_pds refuses an empty one.
    switch (dg_check_space(QorinDriveGroup::get_min_pd_raw_sects(members) * 512, req->create_journal())) {
    case DGSpaceCheck::FITS: break;
    case DGSpaceCheck::NO_SPACE_FOR_JOURNAL: {
        ErrorStatus err(grpc::FAILED_PRECONDITION, true, tag);
        err << "No Space for creating DG with Journal";
        return err;
    }
    case DGSpaceCheck::NO_SPACE: {
        ErrorStatus err(grpc::FAILED_PRECONDITION, true, tag);
        err << "No Space for creating DG";
        return err;
    }
    }

    // The views are taken before any drive joins, because the id that join_dg needs comes only
    // from the record made out of them.
    std::vector<PDConfView> views;
    views.reserve(members.size());
    for (const auto& pd : members) views.push_back(pd->conf_view());
    const qrapi::DriveGroupConfig cfg = config->create_dg_conf(req->mode(), req->init_type(), req->strip_shift(),
                                                               req->create_journal(), views, ctlr_id);
    const int32_t dg_id = cfg.dg_id();
    spdlog::info("DG{}: Create on controller{}", dg_id, ctlr_id);
    // All members are bound before the group object is made: create receives the whole drive map
    // and the record, not this list.
    for (const auto& pd : members) {
        pd->join_dg(dg_id, false, cfg.journal_offset(), cfg.transform_journal_offset());
        spdlog::info("Binding PD{} -> DG{}", pd->pdid_str, dg_id);
    }

    auto [made, rc] = QorinDriveGroup::create(cfg, pds, ctlrs, handle, true, req->skip_pd_dealloc());
    // Undoes the two steps taken so far, the stored record and the binding of each member. The
    // group has not entered dgs yet, so nothing needs erasing there.
    if (!made) {
        config->remove_dg_conf(dg_id);
        for (const auto& pd : members) {
            pd->leave_dg(dg_id, true);
            spdlog::info("Unbinding PD{} from DG{}", pd->pdid_str, dg_id);
        }
        ErrorStatus err(grpc::UNAVAILABLE, true, tag);
        err << "Failed to create DG" << dg_id << " in kernel module";
        return err;
    }
    std::shared_ptr<QorinDriveGroup> dg(std::move(made));
    // A new group gets automatic failover without the request asking for it. The flag is set on
    // the live object, so the record is updated afterwards; a group that already has it needs no
    // second write.
    if ((dg->flags & qrapi::DGF_AUTO_FAILOVER) == 0) {
        dg->flags |= qrapi::DGF_AUTO_FAILOVER;
        config->update_dg_conf(dg->conf_view());
    }
    if (event_db) event_db->log_event(TQ_RAID_DG_CREATED, {{"dg_id", std::to_string(dg_id)}});
    dgs[dg_id] = dg;

    rep->set_dg_id(dg_id);
    rep->set_dg_uuid(cfg.uuid());
    return grpc::Status::OK;
}

// Works in two passes: the first sorts the ids and notes the ones that cannot be deleted, the
// second deletes the queued groups. One bad id does not stop the others, and the call still
// returns OK. With ids 1 and 9, where 9 is unknown, group 1 is deleted and 9 is listed in
// failed_dgs, so a caller has to read that list and not just the status.
grpc::Status QorinService::DriveGroupDelete(grpc::ServerContext* /*context*/, const qrapi::DriveGroupDeleteRequest* req,
                                            qrapi::DriveGroupDeleteReply* rep) {
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "DriveGroupDelete", false); !st.ok()) return st;

    static const std::string tag = "DeleteDG: ";
    // Adds the failed entry and returns it, so that the ErrorResult built on it can attach the
    // text.
    auto fail = [&](uint32_t id, int32_t code) {
        auto* entry = rep->add_failed_dgs();
        entry->set_id(id);
        entry->set_code(static_cast<uint32_t>(code));
        return entry;
    };

    // The queues share ownership, so a group stays alive while it is taken apart, even after its
    // map entry is erased.
    std::vector<std::shared_ptr<QorinDriveGroup>> raid_queue;
    std::vector<std::shared_ptr<QorinMDDriveGroup>> md_queue;
    // A repeated id is handled once: a second deletion would destroy a kernel instance twice.
    std::set<uint32_t> seen;
    for (const uint32_t id : req->dg_ids()) {
        if (!seen.insert(id).second) continue;
        const auto key = static_cast<int32_t>(id);
        // An id above INT32_MAX turns negative in `key`, 4294967295 into -1, so the range test
        // keeps it from matching an entry by accident. The MD branch below does the same.
        if (auto it = dgs.find(key); it != dgs.end() && id <= static_cast<uint32_t>(INT32_MAX)) {
            const auto& dg = it->second;
            // A group that still has VDs is refused: they have to be deleted before it.
            if (!dg->vds.empty()) {
                auto* entry = fail(id, QRSC_FAILED_PRECONDITION);
                ErrorResult err(entry, tag, false);
                err << "DG" << id << " still has " << dg->vds.size() << "VD(s)";
            } else if (dg->spdk_took_over) {
                auto* entry = fail(id, QRSC_FAILED_PRECONDITION);
                ErrorResult err(entry, tag, false);
                err << "DG" << id << " is taken over by SPDK ";
            } else {
                raid_queue.push_back(dg);
            }
        } else if (md_drive && md_drive->dg_map.count(id) != 0) {
            // The boot mirror keeps running; only its record is forgotten.
            md_drive->pd_map.clear();
            md_drive->dg_map.clear();
            md_drive->member_count = 0;
            // Stored only after both maps and the count are emptied; an earlier write would keep
            // the old members. This happens in the first pass, so the boot mirror never enters a
            // queue.
            config->update_mdconfig(md_drive->conf_view());
            if (event_db) event_db->log_event(TQ_RAID_DG_DELETED, {{"dg_id", std::to_string(id)}});
        } else if (auto md = md_dgs.find(key); md != md_dgs.end() && id <= static_cast<uint32_t>(INT32_MAX)) {
            md_queue.push_back(md->second);
        } else {
            auto* entry = fail(id, QRSC_NOT_FOUND);
            ErrorResult err(entry, tag, false);
            err << "DG" << id << " not found";
        }
    }

    // The hotspare assignments go first, while the group still exists, then the kernel instance,
    // the object, the map entry and the record.
    for (const auto& dg : raid_queue) {
        const int32_t id = dg->dg_id;
        hotspare_mgr->unset_hotspare(id, pds);
        // A failure here is only logged: the deletion goes on and the id does not appear among the
        // failed ones.
        if (int rc = dg->destroy_module_instance(true); rc != 0)
            spdlog::warn("{}DG{}: kernel instance not removed: {}", tag, id, rc);
        dg->destroy();
        dgs.erase(id);
        config->remove_dg_conf(id);
        if (event_db) event_db->log_event(TQ_RAID_DG_DELETED, {{"dg_id", std::to_string(id)}});
        // The wait is the slot's: a group made again under this id is given to no application until
        // it is over.
        if (qorin_spdk_dg_valid(id) && spdk_gone[static_cast<size_t>(id)].waiting())
            spdlog::warn("{}DG{}: PD instances {:#x} may still write into the pages of the SPDK app that ended "
                         "holding the DG: no SPDK app gets DG{} until they stopped",
                         tag, id, spdk_gone[static_cast<size_t>(id)].members(), id);
    }

    for (const auto& md : md_queue) {
        const int32_t id = md->dg_id;
        // A copy, not a reference: the loop below needs the members after the group is destroyed.
        const auto members = md->pds;
        hotspare_mgr->unset_hotspare(id, pds);
        md->destroy();
        md_dgs.erase(id);
        config->remove_dg_conf(id);
        if (event_db) event_db->log_event(TQ_RAID_DG_DELETED, {{"dg_id", std::to_string(id)}});
        // The drives of an MD group leave the service together with it, whereas the RAID loop
        // above erases none from pds.
        for (const auto& pd : members) {
            if (!pd) continue;
            // The call above took the group's id; this one takes the drive itself, which is about
            // to leave the config and the live map.
            hotspare_mgr->unset_hotspare(pd);
            config->remove_pd_conf(pd->pd_id);
            // The drive's text id is still readable in the event below, because `members` holds
            // its own reference.
            pds.erase(pd->guid);
            if (event_db) event_db->log_event(TQ_RAID_PD_DELETED, {{"pd_id", pd->pdid_str}});
        }
    }
    return grpc::Status::OK;
}
