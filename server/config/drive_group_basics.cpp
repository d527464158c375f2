/*
 * Derives the data drives per stripe from a RAID mode and member count, and logs unsafe
 * drive-group actions through the shared event database.
 */
#include "server/config/drive_group_basics.h"

#include "server/config/event_types.h"
#include "server/config/qorin_event_db.h"

#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

int get_data_pd_num(qrapi::DriveGroupMode mode, int n) {
    switch (mode) {
        case qrapi::DGM_RAID0:
        // No halving for mirrors: four RAID 10 members give 4, not 2.
        case qrapi::DGM_RAID10: return n;
        case qrapi::DGM_RAID1: return 1;
        case qrapi::DGM_RAID5: return n - 1;
        case qrapi::DGM_RAID6: return n - 2;
        default: break;
    }
    // The bugcheck must not return, as no value follows it.
    spdlog::error("Unknown mode: {}", static_cast<int>(mode));
    qorin_bugcheck("get_data_pd_num", __LINE__);
}

void unsafe_action_log_event(int dg_id, const std::string& action) {
    auto event_db = QorinEventDB::get_instance();
    if (!event_db) return;
    event_db->log_event(TQ_RAID_DG_UNSAFE_ACTION, {{"dg_id", std::to_string(dg_id)}, {"action", action}});
}
