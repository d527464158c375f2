// The boot-drive mirror object: construction from the stored records and their persistence.
#include "server/md/qorin_md_drive.h"

#include "server/config/qorin_config.h"

#include <utility>

QorinMDDrive::QorinMDDrive(MDStateLocked state_locked)
    : config(QorinConfig::get_instance()), state_locked(std::move(state_locked)) {
    if (!config) return;
    // An absent message reads as the default instance: both maps empty.
    const qrapi::MDConfig& stored = config->stored().mdconfig();
    for (const auto& [id, pd] : stored.pd_map()) pd_map.emplace(id, pd);
    for (const auto& [id, dg] : stored.dg_map()) dg_map.emplace(id, dg);
    member_count = static_cast<int>(pd_map.size());
}

void QorinMDDrive::persist() { config->update_mdconfig(conf_view()); }
