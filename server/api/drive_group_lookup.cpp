// The drive-group lookups that request handlers share: a RAID group by id or 64-bit uuid, an MD
// group by id or array uuid. They take no lock; every caller holds the service mutex.
#include "server/service/qorin_service.h"

#include "server/dg/qorin_drive_group.h"
#include "server/md/qorin_md_drive_group.h"

std::shared_ptr<QorinDriveGroup> QorinService::get_dg(int dg_id) const {
    auto it = dgs.find(dg_id);
    return it == dgs.end() ? nullptr : it->second;
}

std::shared_ptr<QorinDriveGroup> QorinService::get_dg(unsigned long dg_uuid) const {
    for (const auto& [id, dg] : dgs)
        if (dg->uuid == dg_uuid) return dg;
    return nullptr;
}

std::shared_ptr<QorinMDDriveGroup> QorinService::get_md_dg(int dg_id) const {
    auto it = md_dgs.find(dg_id);
    return it == md_dgs.end() ? nullptr : it->second;
}

std::shared_ptr<QorinMDDriveGroup> QorinService::get_md_dg(const std::string& md_uuid) const {
    for (const auto& [id, md_dg] : md_dgs)
        if (md_dg->md_uuid == md_uuid) return md_dg;
    return nullptr;
}
