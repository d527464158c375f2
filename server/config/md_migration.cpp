// The Linux MD drive groups of releases before layout 6, kept then in a file of their own. Such a
// release managed one MD group, the host's boot mirror, which now lives under group id 8. Entries
// are taken in key order, so of several old groups the one with the highest key remains.
#include "server/config/qorin_config.h"

#include "server/config/record_ids.h"
#include "server/config/resource_uuid.h"

#include "common/domain/enum_conversions.h"

#include <spdlog/spdlog.h>

namespace {
constexpr int32_t MIGRATED_MD_DG_ID = 8;
}  // namespace

bool QorinConfig::qorin_md_migration(const std::string& content) {
    qrapi::MDConfig old;
    if (!old.ParseFromString(content)) {
        spdlog::error("Parse qorin md config failed");
        return false;
    }
    qrapi::MDConfig& md = *conf.mutable_mdconfig();
    for (uint32_t key : keys_in_order(old.pd_map())) {
        qrapi::MDPhysicalDrive pd = old.pd_map().at(key);
        pd.set_uuid(generate_uuid(RES_PD));
        pd.set_dg_id(MIGRATED_MD_DG_ID);
        (*md.mutable_pd_map())[key] = std::move(pd);
    }
    for (uint32_t key : keys_in_order(old.dg_map())) {
        const qrapi::MDDriveGroup& old_dg = old.dg_map().at(key);
        qrapi::MDDriveGroup dg;
        dg.set_id(MIGRATED_MD_DG_ID);
        dg.set_mode_v2(StringToDGMode(old_dg.mode()));
        *dg.mutable_pds() = old_dg.pds();
        for (int32_t vd_id : keys_in_order(old_dg.vds())) {
            qrapi::MDVirtualDrive vd = old_dg.vds().at(vd_id);
            vd.set_uuid(generate_uuid(RES_VD));
            vd.set_dg_id(MIGRATED_MD_DG_ID);
            (*dg.mutable_vds())[vd_id] = std::move(vd);
        }
        dg.set_capacity(old_dg.capacity());
        dg.set_state(old_dg.state());
        dg.set_uuid(generate_uuid(RES_DG));
        (*md.mutable_dg_map())[MIGRATED_MD_DG_ID] = std::move(dg);
    }
    return true;
}
