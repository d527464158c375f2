// The foreign configuration scan: the configuration copies on foreign drives, grouped by the
// configuration they belong to, and whether each foreign drive group and each foreign drive can be
// imported here. ForeignDGScan and ForeignHSScan answer with that, under the plain lock.
//
// Every byte of a copy comes from another system: a copy that cannot be read, parsed or that was
// written by a newer layout is left out, and a copy whose tables contradict themselves makes the
// items it describes not importable. Nothing here ends the process.
#include "server/service/qorin_service.h"

#include "server/api/foreign_member.h"
#include "server/api/request_conventions.h"
#include "server/config/qorin_config.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <sstream>

namespace {

std::string trimmed_notes(const std::string& text) {
    const size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string state_text(const QorinPhysicalDrive& pd) {
    return PDStateToString(pd.state, (pd.flags & qrapi::PDF_COPY_DST) != 0);
}

// The configuration's one record of `guid`. A GUID without a record, or with several (the copy does
// not say which one the drive is), gets its reason line and null.
const qrapi::PhysicalDriveConfig* sole_pd_conf(const qrapi::QorinConfig& conf, const std::string& guid,
                                               std::ostream& reasons) {
    const qrapi::PhysicalDriveConfig* found = nullptr;
    int count = 0;
    for (const auto& [id, record] : conf.pd_map_v3()) {
        if (record.guid() != guid) continue;
        found = &record;
        ++count;
    }
    if (count == 0) {
        reasons << guid << " has no record in foreign config.\n";
        return nullptr;
    }
    if (count > 1) {
        reasons << guid << " has more than one record in foreign config.\n";
        return nullptr;
    }
    return found;
}

// The reason line of a record's flags as the foreign system left them; false when there is none.
// `used` also refuses a drive that its system has in a group.
bool flag_reason(const qrapi::PhysicalDriveConfig& record, int32_t pd_id, bool used, std::ostream& reasons) {
    const uint32_t f = record.flags();
    if (f & qrapi::PDF_DISABLED) {
        reasons << "PD" << pd_id << " is marked offline in foregin config.\n";
    } else if (f & qrapi::PDF_ERROR) {
        reasons << "PD" << pd_id << " is marked bad in foregin config.\n";
    } else if (!used && (f & qrapi::PDF_DEGRADED)) {
        reasons << "PD" << pd_id << " is marked degraded in foregin config.\n";
    } else if (used && (f & qrapi::PDF_USED)) {
        reasons << "PD" << pd_id << " is used by some DG in foregin config.\n";
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool is_importable_member(const std::string& guid, const QorinPhysicalDrive* pd, qrapi::PhysicalDriveState state,
                          const qrapi::QorinConfig& conf, std::ostream& line) {
    if (pd == nullptr) {
        line << guid << " does not exist or has not been created as a PD.\n";
        return false;
    }
    if (!ExistedPDState(state)) {
        line << "PD" << pd->pd_id << " does not exists/work properly.\n";
        return false;
    }
    const qrapi::PhysicalDriveConfig* record = sole_pd_conf(conf, guid, line);
    return record != nullptr && !flag_reason(*record, pd->pd_id, false, line);
}

void QorinService::scan_foreign(ForeignPDMap& foreign_pds, ForeignDGMap& foreign_dgs, ForeignConfigMap& configs) {
    for (const auto& [guid, pd] : pds) {
        if (!pd || !(pd->flags & qrapi::PDF_FOREIGN) || pd->pd_type == qrapi::PDT_MD_NVME_PCI) continue;
        std::shared_ptr<ForeignConfig> copy = pd->read_foreign_config();
        // A newer layout may keep elsewhere what this one would drop on import.
        if (copy && copy->conf().config_ver() > QorinConfig::config_version) {
            spdlog::warn("PD{}: foreign config version {} is newer than {}", pd->pd_id, copy->conf().config_ver(),
                         QorinConfig::config_version);
            copy.reset();
        }
        if (!copy) {
            spdlog::warn("Failed to read config from foreign PD{}", pd->pd_id);
            continue;
        }
        const qorin_conf_uuid_t key{copy->conf().uuid_high(), copy->conf().uuid_low()};
        auto [kept, inserted] = configs.try_emplace(key, copy);
        // Equal epochs keep the copy read first, in GUID order.
        if (!inserted && kept->second->conf().config_epoch() < copy->conf().config_epoch()) kept->second = copy;
        auto own = copy->foreign_pds.find(guid);
        if (own != copy->foreign_pds.end()) foreign_pds[guid] = own->second;
    }

    for (auto it = foreign_pds.begin(); it != foreign_pds.end();) {
        const std::shared_ptr<ForeignConfig>& conf = configs.at(it->second.conf_uuid);
        auto own = conf->foreign_pds.find(it->first);
        if (own == conf->foreign_pds.end()) {
            // The newest copy of its home configuration no longer lists the drive.
            it = foreign_pds.erase(it);
            continue;
        }
        it->second = own->second;
        if (it->second.dg_uuid != 0) {
            auto dg = conf->foreign_dgs.find(it->second.dg_uuid);
            if (dg != conf->foreign_dgs.end()) foreign_dgs[dg->first] = dg->second;
        }
        ++it;
    }
}

bool QorinService::is_importable_dg(const ForeignDG& dg, const std::shared_ptr<ForeignConfig>& conf,
                                    const ForeignPDMap& foreign_pds, std::ostream& reasons) {
    const uint64_t u = dg.dg_uuid;
    if (conf->stripe_cache_dgs.count(u) != 0 || conf->stripe_cached_dgs.count(u) != 0) {
        reasons << "Some VD has been configured as part of the stripecache.\n";
        return false;
    }
    if (conf->exported_dgs.count(u) != 0) {
        reasons << "Some VD has been exported to NVMe-oF target.\n";
        return false;
    }
    if (auto local = get_dg(u); local && ActiveDGState(local->state)) {
        reasons << "DG" << local->dg_id << " with same UUID is active now.\n";
        return false;
    }

    bool importable = true;
    for (const auto& [slot, g] : dg.pds) {
        std::ostringstream line;
        auto found = pds.find(g);
        const QorinPhysicalDrive* here = found == pds.end() ? nullptr : found->second.get();
        if (is_importable_member(g, here, here ? here->state : qrapi::PDS_UNKNOWN, conf->conf(), line)) {
            const QorinPhysicalDrive& pd = *here;
            const int32_t id = pd.pd_id;
            auto entry = foreign_pds.find(g);
            if (entry == foreign_pds.end()) {
                line << "PD" << id << " is not foreign.\n";
            } else if (entry->second.conf_uuid != dg.conf_uuid) {
                line << "PD" << id << " has been used in another foreign config.\n";
            } else if (entry->second.dg_uuid != u) {
                line << "PD" << id << " has been used in another foreign DG.\n";
            } else if (pd.dg_id >= 0) {
                // A group that failed to start leaves its members' DG id without a group: in use all the
                // same. Only an inactive local copy of this very group is no obstacle.
                auto local = get_dg(static_cast<int>(pd.dg_id));
                if (!local || local->uuid != u) line << "PD" << id << " has been used in DG" << pd.dg_id << ".\n";
            }
        }
        if (!line.str().empty()) {
            reasons << line.str();
            importable = false;
        }
    }
    return importable;
}

bool QorinService::is_importable_hotspare(const std::string& guid, const std::shared_ptr<ForeignConfig>& conf,
                                          std::ostream& reasons) {
    auto keys = conf->hotspare_guids.find(guid);
    if (keys == conf->hotspare_guids.end()) {
        reasons << guid << " is not hotspare in foreign config.\n";
        return false;
    }
    if (keys->second.count(-1) == 0) {
        reasons << guid << " is not a global hotspare in foreign config.\n";
        return false;
    }
    auto found = pds.find(guid);
    if (found == pds.end() || !found->second) {
        reasons << guid << " does not exist or has not been created as a PD.\n";
        return false;
    }
    const QorinPhysicalDrive& pd = *found->second;
    if (!ExistedPDState(pd.state)) {
        reasons << "PD" << pd.pd_id << " does not exists/work properly.\n";
        return false;
    }
    if (!(pd.flags & qrapi::PDF_FOREIGN)) {
        reasons << "PD" << pd.pd_id << " is not foreign.\n";
        return false;
    }
    if (pd.dg_id >= 0) {
        reasons << "PD" << pd.pd_id << " has been used in DG" << pd.dg_id << ".\n";
        return false;
    }
    const qrapi::PhysicalDriveConfig* record = sole_pd_conf(conf->conf(), guid, reasons);
    return record != nullptr && !flag_reason(*record, pd.pd_id, true, reasons);
}

grpc::Status QorinService::ForeignDGScan(grpc::ServerContext* /*context*/, const qrapi::ForeignDGScanRequest* /*req*/,
                                         qrapi::ForeignDGScanReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "ForeignDGScan", false); !st.ok()) return st;

    ForeignPDMap foreign_pds;
    ForeignDGMap foreign_dgs;
    ForeignConfigMap configs;
    scan_foreign(foreign_pds, foreign_dgs, configs);
    for (const auto& [uuid, dg] : foreign_dgs) {
        std::ostringstream reasons;
        const bool importable = is_importable_dg(dg, configs.at(dg.conf_uuid), foreign_pds, reasons);
        qrapi::ForeignDGInfo* info = rep->add_foreign_dgs();
        info->set_dg_uuid(uuid);
        info->set_dg_mode(dg.mode);
        for (const auto& [slot, guid] : dg.pds) {
            qrapi::ForeignPDInfo* member = info->add_pd_info();
            member->set_guid(guid);
            auto pd = pds.find(guid);
            const bool local = pd != pds.end() && pd->second;
            member->set_pd_id(local ? pd->second->pd_id : -1);
            member->set_state(local ? state_text(*pd->second) : "unknown");
        }
        info->set_importable(importable);
        info->set_notes(trimmed_notes(reasons.str()));
    }
    return grpc::Status::OK;
}

grpc::Status QorinService::ForeignHSScan(grpc::ServerContext* /*context*/, const qrapi::ForeignHSScanRequest* /*req*/,
                                         qrapi::ForeignHSScanReply* rep) {
    std::lock_guard lock(state_lock.plain());
    if (grpc::Status st = check_common_preconditions(*this, "ForeignHSScan", false); !st.ok()) return st;

    ForeignPDMap foreign_pds;
    ForeignDGMap foreign_dgs;
    ForeignConfigMap configs;
    scan_foreign(foreign_pds, foreign_dgs, configs);
    for (const auto& [guid, entry] : foreign_pds) {
        std::ostringstream reasons;
        const bool importable = is_importable_hotspare(guid, configs.at(entry.conf_uuid), reasons);
        qrapi::ForeignHSInfo* info = rep->add_hotspares();
        info->set_guid(guid);
        auto pd = pds.find(guid);
        const bool local = pd != pds.end() && pd->second;
        info->set_pd_id(local ? pd->second->pd_id : -1);
        info->set_state(local ? state_text(*pd->second) : "unknown");
        info->set_importable(importable);
        info->set_notes(trimmed_notes(reasons.str()));
    }
    return grpc::Status::OK;
}
