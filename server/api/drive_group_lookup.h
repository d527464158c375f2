// The drive-group lookups of the edit and export handlers; the caller holds the service mutex.
#pragma once

#include "server/service/qorin_service.h"

#include "server/md/qorin_md_drive_group.h"

#include <cstdint>
#include <memory>

inline std::shared_ptr<QorinDriveGroup> find_raid_dg(const QorinService& s, int32_t id) {
    auto it = s.dgs.find(id);
    return it == s.dgs.end() ? nullptr : it->second;
}

inline std::shared_ptr<QorinDriveGroup> find_raid_dg_by_uuid(const QorinService& s, uint64_t uuid) {
    for (const auto& [id, dg] : s.dgs)
        if (dg && dg->uuid == uuid) return dg;
    return nullptr;
}

inline std::shared_ptr<QorinMDDriveGroup> find_md_dg(const QorinService& s, int32_t id) {
    auto it = s.md_dgs.find(id);
    return it == s.md_dgs.end() ? nullptr : it->second;
}
