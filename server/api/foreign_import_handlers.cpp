// ForeignDGImport (a foreign drive group taken over with its stored record) and ForeignHSImport (a
// foreign drive taken over as a global hotspare). Both rescan under the state lock, so they import
// only what the scans would list as importable.
//
// A group import that fails once it has begun to change things undoes every change in reverse
// order: the members would otherwise be left joined to a group that does not exist and, no longer
// foreign, could be neither scanned nor imported again.
#include "server/service/qorin_service.h"

#include "server/api/request_conventions.h"
#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/dg/qorin_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/gpu_nvme_dev.h"

#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <set>
#include <sstream>
#include <vector>

namespace {

// The kernel module has this many drive-group slots; an imported group takes one of them.
constexpr int32_t FOREIGN_IMPORT_MAX_DGS = 8;

grpc::Status refuse(grpc::StatusCode code, const std::string& tag, const std::string& message) {
    ErrorStatus err(code, false, tag);
    err << message;
    return err;
}

// What a drive was before the import touched it.
struct SavedDrive {
    std::shared_ptr<QorinPhysicalDrive> pd;
    qrapi::PhysicalDriveConfig record;
    uint32_t transient_flags = 0;
    std::set<int> hotspare_dgs;
};

}  // namespace

grpc::Status QorinService::ForeignDGImport(grpc::ServerContext* /*context*/, const qrapi::ForeignDGImportRequest* req,
                                           qrapi::ForeignDGImportReply* /*rep*/) {
    static const std::string tag = "ForeignDGImport: ";
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "ForeignDGImport", true); !st.ok()) return st;

    ForeignPDMap foreign_pds;
    ForeignDGMap foreign_dgs;
    ForeignConfigMap configs;
    scan_foreign(foreign_pds, foreign_dgs, configs);

    const uint64_t u = req->dg_uuid();
    const std::string uuid_text = std::to_string(u);
    auto found = foreign_dgs.find(u);
    if (found == foreign_dgs.end()) return refuse(grpc::NOT_FOUND, tag, "DG UUID " + uuid_text + " not found");
    const ForeignDG& fdg = found->second;
    const std::shared_ptr<ForeignConfig> conf = configs.at(fdg.conf_uuid);
    std::ostringstream reasons;
    if (!is_importable_dg(fdg, conf, foreign_pds, reasons))
        return refuse(grpc::FAILED_PRECONDITION, tag, "DG UUID " + uuid_text + " is not importable: " + reasons.str());
    const qrapi::DriveGroupConfig* foreign_record = conf->get_dg_conf(u);
    if (!foreign_record)
        return refuse(grpc::FAILED_PRECONDITION, tag, "DG UUID " + uuid_text + " is not importable: ");
    spdlog::info("Start importing DG {}", u);

    // The id: an inactive local copy's, else the lowest module slot free both among the stored
    // records (a group that failed to start keeps its record) and among the service's groups.
    std::shared_ptr<QorinDriveGroup> local = get_dg(u);
    if (local && ActiveDGState(local->state)) BUGCHECK();  // refused by the importability test above
    int32_t d = -1;
    if (local) {
        d = local->dg_id;
    } else {
        for (int32_t id = 0; id < FOREIGN_IMPORT_MAX_DGS && d < 0; ++id)
            if (config->stored().dg_map().count(id) == 0 && dgs.count(id) == 0) d = id;
        if (d < 0)
            return refuse(grpc::RESOURCE_EXHAUSTED, tag,
                          "The number of DGs have reached maximum " + std::to_string(FOREIGN_IMPORT_MAX_DGS));
    }

    // Everything the undo needs, taken before the first change.
    std::optional<qrapi::DriveGroupConfig> saved_local;
    if (local) {
        auto rec = config->stored().dg_map().find(d);
        if (rec != config->stored().dg_map().end()) saved_local = rec->second;
    }
    std::vector<SavedDrive> saved;
    auto save = [&](const std::shared_ptr<QorinPhysicalDrive>& pd) {
        for (const SavedDrive& s : saved)
            if (s.pd == pd) return;
        SavedDrive s{pd, config->get_pd_conf(pd->pd_id), pd->transient_flags, {}};
        if (hotspare_mgr) hotspare_mgr->get_target_dgs(pd->guid, s.hotspare_dgs);
        saved.push_back(std::move(s));
    };
    if (local)
        for (const auto& pd : local->members) save(pd);
    for (const auto& [slot, guid] : fdg.pds) save(pds.at(guid));

    bool local_dismantled = false;
    bool record_stored = false;
    auto undo = [&]() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            QorinPhysicalDrive& pd = *it->pd;
            if (pd.dg_id == d) pd.leave_dg(d, false);
        }
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            QorinPhysicalDrive& pd = *it->pd;
            const qrapi::PhysicalDriveConfig& rec = it->record;
            // The adoption does not take this offset; the record keeps it all the same.
            pd.transform_journal_offset = rec.transform_journal_offset();
            pd.import_foreign_conf(rec);
            if (rec.flags() & qrapi::PDF_FOREIGN) pd.make_foreign();
            if (saved_local && rec.dg_id() == d)
                pd.join_dg(d, false, rec.journal_offset(),
                           static_cast<int64_t>(rec.transform_journal_offset()) -
                               static_cast<int64_t>(pd.nr_sects * 512));
            // Joining marks what a new member needs; the drive is back to its own record instead.
            if (pd.flags != rec.flags()) {
                pd.flags = rec.flags();
                pd.state_dirty = true;
                pd.revalidate_state(false);
            }
            // The adoption asked for our header on the drive: a drive that goes back to its own
            // system must keep its own.
            pd.transient_flags = it->transient_flags;
            config->update_pd_conf(pd.conf_view());
            if (hotspare_mgr && !it->hotspare_dgs.empty()) hotspare_mgr->set_hotspare(it->pd, it->hotspare_dgs);
        }
        if (record_stored) {
            if (saved_local)
                config->import_dg_conf(d, *saved_local);
            else
                config->remove_dg_conf(d);
        }
        if (local_dismantled && saved_local) {
            auto [made, rc] = QorinDriveGroup::create(*saved_local, pds, ctlrs, handle, false, false);
            if (!made) {
                spdlog::error("DG{}: Failed to rebuild the local copy after a failed import: {}", d, rc);
                return;
            }
            std::shared_ptr<QorinDriveGroup> back(std::move(made));
            for (auto& [vd_id, vd] : back->vds) vd.init_exported_targets(exported_targets);
            back->request_revalidate();
            dgs[d] = std::move(back);
        }
    };
    auto fail = [&]() {
        undo();
        return refuse(grpc::FAILED_PRECONDITION, tag, "Failed to import DG UUID " + uuid_text + " to DG" + std::to_string(d));
    };

    if (local) {
        for (const auto& pd : local->members)
            if (pd->dg_id == d) pd->leave_dg(d, false);
        if (int rc = local->destroy_module_instance(true); rc != 0) {
            // Still in the module: the group object stays as it is, only its members rejoin.
            spdlog::error("DG{}: Failed to remove the local copy for import: {}", d, rc);
            return fail();
        }
        dgs.erase(d);
        local_dismantled = true;
    }

    qrapi::DriveGroupConfig incoming = *foreign_record;
    // The epochs of its members' losses count the writes of the configuration it comes from.
    incoming.clear_member_loss_epochs();
    const qrapi::DriveGroupConfig& record = config->import_dg_conf(d, incoming);
    record_stored = true;
    PDMap members;
    for (const auto& [slot, guid] : fdg.pds) {
        const std::shared_ptr<QorinPhysicalDrive>& pd = pds.at(guid);
        const qrapi::PhysicalDriveConfig* adopted = conf->get_pd_conf(guid);
        if (!adopted) return fail();
        if (hotspare_mgr && hotspare_mgr->is_hotspare(guid)) {
            spdlog::debug("PD{}: removed from hotspare for DG import", pd->pd_id);
            hotspare_mgr->unset_hotspare(pd);
        }
        pd->import_foreign_conf(*adopted);
        // Taking the drive back from its other host can lose it (its reservation is refused).
        if (!ExistedPDState(pd->state)) {
            spdlog::error("PD{}: lost while importing DG{}", pd->pd_id, d);
            return fail();
        }
        pd->join_dg(d, false, record.journal_offset(), record.transform_journal_offset());
        spdlog::info("Binding PD{} -> DG{}", pd->pd_id, d);
        members[guid] = pd;
    }

    auto [made, rc] = QorinDriveGroup::create(record, members, ctlrs, handle, false, false);
    if (!made) {
        spdlog::error("DG{}: Failed to build imported DG: {}", d, rc);
        return fail();
    }
    std::shared_ptr<QorinDriveGroup> dg(std::move(made));
    for (auto& [vd_id, vd] : dg->vds) vd.init_exported_targets(exported_targets);
    dg->request_revalidate();
    dgs[d] = std::move(dg);
    if (event_db) event_db->log_event(TQ_RAID_DG_IMPORTED, {{"dg_uuid", uuid_text}, {"dg_id", std::to_string(d)}});
    return grpc::Status::OK;
}

grpc::Status QorinService::ForeignHSImport(grpc::ServerContext* /*context*/, const qrapi::ForeignHSImportRequest* req,
                                           qrapi::ForeignHSImportReply* /*rep*/) {
    static const std::string tag = "ForeignHSImport: ";
    std::unique_lock<StateLock> lock(state_lock);
    if (grpc::Status st = check_common_preconditions(*this, "ForeignHSImport", true); !st.ok()) return st;

    ForeignPDMap foreign_pds;
    ForeignDGMap foreign_dgs;
    ForeignConfigMap configs;
    scan_foreign(foreign_pds, foreign_dgs, configs);

    const std::string& g = req->guid();
    auto found = foreign_pds.find(g);
    if (found == foreign_pds.end()) return refuse(grpc::NOT_FOUND, tag, "PD GUID " + g + " not found");
    const std::shared_ptr<ForeignConfig> conf = configs.at(found->second.conf_uuid);
    std::ostringstream reasons;
    if (!is_importable_hotspare(g, conf, reasons))
        return refuse(grpc::FAILED_PRECONDITION, tag, "PD GUID " + g + " is not importable: " + reasons.str());
    spdlog::info("Start importing hotspare {}", g);

    const std::shared_ptr<QorinPhysicalDrive>& pd = pds.at(g);
    pd->import_foreign_conf(*conf->get_pd_conf(g));
    // Taking the drive back from its other host can lose it: it is left to that host again.
    if (!ExistedPDState(pd->state)) {
        pd->make_foreign();
        return refuse(grpc::FAILED_PRECONDITION, tag, "Failed to import PD GUID " + g);
    }
    if (hotspare_mgr) hotspare_mgr->set_hotspare(pd, {-1});
    if (event_db) event_db->log_event(TQ_RAID_PD_HOTSPARE_IMPORTED, {{"pd_id", std::to_string(pd->pd_id)}});
    return grpc::Status::OK;
}
