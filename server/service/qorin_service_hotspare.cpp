// The hotspare check: a member that left a degraded group is replaced by a registered hotspare, so
// that the group starts rebuilding onto it without operator action.
#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>

bool QorinService::check_hotspare() {
    bool replaced = false;

    for (auto& [id, dg] : dgs) {
        if (!DegradedDGState(dg->state)) continue;
        // A member whose loss no configuration copy holds yet is not gone for good: no drive takes
        // its place until a copy holds it.
        if (!unrecorded_losses(*dg).empty()) continue;
        auto failed = dg->get_inactive_pd();
        if (!failed) continue;
        auto filter = [dg = dg](const std::shared_ptr<QorinPhysicalDrive>& old_pd, QorinPhysicalDrive::PDAttrs& attrs,
                                std::string& err) { return dg->pre_replace_check(old_pd, attrs, err); };
        std::string hs_guid;
        if (hotspare_mgr->get_hotspare(id, filter, failed, pds, hs_guid) != 0) {
            spdlog::trace("Hotspare: cannot find hotspare candidate to fail PD{}", failed->pdid_str);
            // The remaining groups wait for a later pass.
            break;
        }
        auto hs = pds.at(hs_guid);
        spdlog::info("DG{}: replace failed PD{} with PD{}", id, failed->pdid_str, hs->pdid_str);
        if (dg->replace_physical_drive(failed, hs, true) < 0) {
            spdlog::error("New PD{} is in inactive state, please check", hs->pdid_str);
            continue;
        }
        hotspare_mgr->unset_hotspare(hs);
        replaced = true;
    }

    for (auto& [id, md_dg] : md_dgs) {
        // An MD group in recovery is already rebuilding.
        if (md_dg->state != qrapi::DGS_DEGRADED && md_dg->state != qrapi::DGS_PARTIALLY_DEGRADED) continue;
        auto failed = md_dg->get_inactive_pd();
        if (!failed) continue;
        auto filter = [md_dg = md_dg](const std::shared_ptr<QorinPhysicalDrive>& old_pd,
                                      QorinPhysicalDrive::PDAttrs& attrs, std::string& err) {
            if (md_dg->failed_hotspares.count(attrs.guid) != 0) {
                err = attrs.guid + " failed to join this group before";
                return -EBUSY;
            }
            return md_dg->pre_replace_check(old_pd, attrs, err);
        };
        std::string hs_guid;
        if (hotspare_mgr->get_hotspare(id, filter, failed, pds, hs_guid) != 0) {
            spdlog::trace("Hotspare: cannot find hotspare candidate to fail PD{}", failed->pdid_str);
            break;
        }
        spdlog::info("DG{}: replace failed PD{} with PD({})", id, failed->pdid_str, hs_guid);
        auto remove_fn = [this](std::shared_ptr<QorinPhysicalDrive> pd) {
            config->remove_pd_conf(pd->pd_id);
            pds.erase(pd->guid);
        };
        auto create_fn = [this](const std::string& guid, const qrapi::PhysicalDriveConfig& tmpl, uint32_t timeout_ms,
                                bool md_member) { return create_md_replacement_pd(guid, tmpl, timeout_ms, md_member); };
        if (md_dg->replace_physical_drive(hs_guid, failed->guid, pds, remove_fn, create_fn) < 0) {
            spdlog::error("DG{}: replace failed from PD{} to PD{}", id, failed->pdid_str, hs_guid);
            continue;
        }
        auto it = pds.find(hs_guid);
        if (it != pds.end()) hotspare_mgr->unset_hotspare(it->second);
        replaced = true;
    }

    return replaced;
}
