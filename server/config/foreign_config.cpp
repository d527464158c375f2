/*
 * Parses a serialized configuration and derives lookup tables from it, keyed by drive GUID and
 * group uuid. Parsing comes first, since the tables are filled from the message; the getters
 * search the message itself and return pointers into it.
 */
#include "server/config/foreign_config.h"

#include "server/config/record_ids.h"

#include <climits>

std::shared_ptr<ForeignConfig> ForeignConfig::parse(std::string_view payload) {
    auto config = std::make_shared<ForeignConfig>();
    // ParseFromArray takes its length as an int, so a larger payload is refused before the cast
    // could change its size.
    if (payload.size() > INT_MAX || !config->message.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
        return {};
    }
    config->init();
    return config;
}

void ForeignConfig::init() {
    // Clearing first lets a repeated call rebuild the tables instead of mixing in old entries.
    foreign_pds.clear();
    foreign_dgs.clear();
    stripe_cache_dgs.clear();
    stripe_cached_dgs.clear();
    exported_dgs.clear();
    hotspare_guids.clear();

    const qorin_conf_uuid_t conf_uuid{message.uuid_high(), message.uuid_low()};
    const auto& dgs = message.dg_map();
    // The copy comes from another system: a reference to a group it lacks counts as no group.
    auto dg_uuid_of = [&dgs](int32_t dg_id) -> uint64_t {
        auto dg = dg_id < 0 ? dgs.end() : dgs.find(dg_id);
        return dg == dgs.end() ? 0 : dg->second.uuid();
    };

    for (int32_t id : keys_in_order(message.pd_map_v3())) {
        const qrapi::PhysicalDriveConfig& pd = message.pd_map_v3().at(id);
        // Of several records with one GUID the lowest id stays, the same one get_pd_conf returns.
        foreign_pds.try_emplace(pd.guid(), ForeignPD{conf_uuid, dg_uuid_of(pd.dg_id())});
    }

    for (int32_t id : keys_in_order(dgs)) {
        const qrapi::DriveGroupConfig& dg = dgs.at(id);
        std::map<int32_t, std::string> pds(dg.physical_drives_map().begin(), dg.physical_drives_map().end());
        for (const auto& [vd_id, vd] : dg.virtual_drives_map()) {
            if (vd.cache_dg_vd_id() != -1) {
                stripe_cached_dgs.insert(dg.uuid());
                // The upper bits hold the group id: 0x00030001 >> 16 gives group 3. If that group
                // is absent, the cached group is still noted above.
                auto cache = dgs.find(vd.cache_dg_vd_id() >> 16);
                if (cache != dgs.end()) stripe_cache_dgs.insert(cache->second.uuid());
            }
            if (!vd.exported_targets().empty()) exported_dgs.insert(dg.uuid());
        }
        // A repeated uuid keeps its first group here, while the sets above gather from all groups
        // that share it.
        foreign_dgs.try_emplace(dg.uuid(), ForeignDG{conf_uuid, dg.uuid(), dg.mode(), std::move(pds)});
    }

    // Turns key to GUIDs around into GUID to keys, so a drive listed under several keys keeps them
    // all.
    for (const auto& [key, list] : message.hotspares()) {
        for (const auto& guid : list.pd_guids()) hotspare_guids[guid].insert(key);
    }
}

const qrapi::DriveGroupConfig* ForeignConfig::get_dg_conf(int32_t id) const {
    auto dg = message.dg_map().find(id);
    return dg == message.dg_map().end() ? nullptr : &dg->second;
}

const qrapi::DriveGroupConfig* ForeignConfig::get_dg_conf(uint64_t uuid) const {
    for (int32_t id : keys_in_order(message.dg_map())) {
        const qrapi::DriveGroupConfig& dg = message.dg_map().at(id);
        if (dg.uuid() == uuid) return &dg;
    }
    return nullptr;
}

const qrapi::PhysicalDriveConfig* ForeignConfig::get_pd_conf(const std::string& guid) const {
    for (int32_t id : keys_in_order(message.pd_map_v3())) {
        const qrapi::PhysicalDriveConfig& pd = message.pd_map_v3().at(id);
        if (pd.guid() == guid) return &pd;
    }
    return nullptr;
}
