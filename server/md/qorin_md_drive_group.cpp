// The MD drive group: creation, the array's state, foreign handling and the "md_dgs" member lists.
// Member replacement lives in qorin_md_drive_group_replace.cpp.
#include "server/md/qorin_md_drive_group.h"

#include "server/config/event_types.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"

#include "common/domain/cluster_kv.h"
#include "common/domain/enum_conversions.h"
#include "common/domain/state_predicates.h"
#include "common/storage/md_control.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>

using nlohmann::json;

namespace {

// The strings of one list of "md_dgs". The store is shared with other nodes, so anything that is not
// a string is passed over rather than trusted.
void insert_strings(const json& list, std::set<std::string>& out) {
    // A bare string counts as a list of one. `get_md_slaves` passes only arrays, so this case
    // serves `get_all_md_slaves`: when the stored value is itself an array such as ["g1", "g2"],
    // each element arrives here as a string.
    if (list.is_string()) {
        out.insert(list.get<std::string>());
        return;
    }
    if (!list.is_array()) return;
    for (const json& item : list)
        if (item.is_string()) out.insert(item.get<std::string>());
}

}  // namespace

std::shared_ptr<QorinMDDriveGroup> QorinMDDriveGroup::create(const qrapi::DriveGroupConfig& cfg,
                                                             std::shared_ptr<QorinHandle> handle, const PDMap& pds) {
    // The number of entries alone sets the valid index range. A record with two entries must use 0
    // and 1, so one holding 0 and 2 is refused at 2, because 2 >= n.
    const size_t n = cfg.physical_drives_map().size();
    std::vector<std::shared_ptr<QorinPhysicalDrive>> members(n);
    for (const auto& [index, guid] : cfg.physical_drives_map()) {
        // Two entries cannot share an index, so indices inside 0..n-1 fill every slot exactly once.
        if (index < 0 || static_cast<size_t>(index) >= n) {
            spdlog::error("DG{}: invalid member index {} in drive group record", cfg.dg_id(), index);
            return nullptr;
        }
        auto it = pds.find(guid);
        // A GUID that maps to an empty pointer is refused like an unknown one, so a new group
        // starts with every slot filled.
        if (it == pds.end() || !it->second) {
            spdlog::error("Device not found: guid = {}", guid);
            return nullptr;
        }
        spdlog::debug("Found disk[{}] with SubNQN: {}", index, guid);
        members[static_cast<size_t>(index)] = it->second;
    }
    // The constructor stops the array and makes the drives foreign, so every refusal above comes
    // before a drive or the array has been touched.
    return std::make_shared<QorinMDDriveGroup>(cfg, std::move(handle), std::move(members));
}

QorinMDDriveGroup::QorinMDDriveGroup(const qrapi::DriveGroupConfig& cfg, std::shared_ptr<QorinHandle>,
                                     std::vector<std::shared_ptr<QorinPhysicalDrive>> members)
    : config(QorinConfig::get_instance()),
      uuid(cfg.uuid()),
      dg_id(cfg.dg_id()),
      md_uuid(cfg.md_uuid()),
      pds(std::move(members)),
      mode(cfg.mode()),
      block_num(cfg.block_num()) {
    // `state` still has its initial OFFLINE here, so the unforced `update_md_info` at the end of
    // `make_foreign` returns without a query. `md_info_updated` stays false and `revalidate_state`
    // has nothing to judge until a later query.
    make_foreign();
}

void QorinMDDriveGroup::query_md_info(const char* caller) {
    if (int rc = qorin_os_get_md_drive_info(md_uuid, md_info); rc != 0) {
        spdlog::error("DG{} {}: failed to get info of MD drive, rc: {}", dg_id, caller, rc);
        md_flags |= MDDG_INFO_FAILED;
    }
    // Set after a failed query too: `revalidate_state` returns early without it, and the failure
    // recorded in `md_flags` would then never turn the group OFFLINE.
    md_info_updated = true;
}

void QorinMDDriveGroup::update_md_info(bool force) {
    if (!force && state == qrapi::DGS_OFFLINE) return;
    query_md_info("update_md_info");
}

void QorinMDDriveGroup::make_foreign() {
    spdlog::info("DG{} make foreign start", dg_id);
    // The array is stopped before its members turn foreign, so that it is not running on drives
    // this node is giving up.
    if (int rc = qorin_os_stop_md_drive(md_uuid); rc != 0)
        spdlog::error("DG{} stop MD device failed, rc: {}", dg_id, rc);
    for (const auto& pd : pds)
        if (pd) pd->make_foreign();
    update_md_info(false);
}

void QorinMDDriveGroup::destroy() {
    spdlog::info("DG{}: Delete DG{} start", dg_id, dg_id);
    make_foreign();
    // Only the group's own references go; a drive lives on while another shared pointer holds it.
    pds.clear();
    spdlog::info("DG{}: Delete DG{} end", dg_id, dg_id);
}

void QorinMDDriveGroup::unset_foreign() {
    spdlog::info("DG{} unset foreign start", dg_id);
    for (const auto& pd : pds) {
        if (!pd) continue;
        // An MD member is held before its flag drops, so the array is never used without the
        // reservation.
        if (pd->unset_foreign_acquire_first() != 0) {
            spdlog::info("DG{} unset foreign failed", dg_id);
            // This also reaches the members the loop had already taken back, so the group does not
            // stay half held. The array has not been assembled yet at this point.
            make_foreign();
            return;
        }
    }
    if (int rc = qorin_os_assemble_md_drive(md_uuid); rc != 0)
        spdlog::error("DG{} assemble MD device failed, rc: {}", dg_id, rc);
    // The query is forced because `state` is still OFFLINE here and an unforced call would return
    // at once. `revalidate_state` moves the group out of OFFLINE later, from what this query
    // finds.
    update_md_info(true);
    spdlog::info("DG{} unset foreign done", dg_id);
}

void QorinMDDriveGroup::revalidate_state() {
    if (!md_info_updated) {
        spdlog::trace("DG{}: no need to revalidate state", dg_id);
        return;
    }
    // Empty slots count as foreign, so the result is also true for a group without members.
    const bool all_foreign = std::all_of(pds.begin(), pds.end(), [](const auto& pd) {
        return !pd || pd->state == qrapi::PDS_FOREIGN;
    });
    qrapi::DriveGroupState new_state;
    // The first match wins, so the order matters. A failed query comes first because `md_info`
    // cannot be relied on then, and its flag is cleared so that the next query is judged on its
    // own. An array that is both syncing and degraded is RECOVERY, not DEGRADED. Foreign members
    // decide the state for RAID 1 alone; the other modes go by the array's attributes.
    if ((md_flags & MDDG_INFO_FAILED) != 0) {
        md_flags &= ~MDDG_INFO_FAILED;
        new_state = qrapi::DGS_OFFLINE;
    } else if (md_info.devname.empty()) {
        new_state = qrapi::DGS_OFFLINE;
    } else if (all_foreign && mode == qrapi::DGM_RAID1) {
        new_state = qrapi::DGS_OFFLINE;
    } else if (md_info.array_state == "inactive") {
        new_state = qrapi::DGS_OFFLINE;
    } else if (md_info.syncing) {
        new_state = qrapi::DGS_RECOVERY;
    } else if (md_info.degraded || md_info.array_state == "broken") {
        new_state = qrapi::DGS_DEGRADED;
    } else {
        new_state = qrapi::DGS_OPTIMAL;
    }
    if (new_state != state) {
        // The event is logged before `state` is assigned, because "st_old" is read from it.
        if (auto db = QorinEventDB::get_instance())
            db->log_event(DGStateToEventType(new_state),
                          {{"dg_id", std::to_string(dg_id)}, {"st_old", DGStateToString(state)}});
        state = new_state;
        for (const auto& pd : pds)
            if (pd) pd->state_dirty = true;
    }
    // Marks the query as judged, so further calls do nothing until `query_md_info` or
    // `install_member` sets the flag again.
    md_info_updated = false;
}

void QorinMDDriveGroup::check_status(bool force) {
    if (state == qrapi::DGS_OFFLINE && !force) return;
    if (state != qrapi::DGS_OFFLINE) query_md_info("update_md_info");

    std::set<std::string> expected;
    if (get_md_slaves(expected) != 0) {
        spdlog::warn("Failed to get MD slaves from pcs config");
        expected.clear();
    }
    // A missing, unreadable or empty list means that nothing is known about the members, not that
    // none is expected. Without this return every member would be taken out of the array.
    if (expected.empty()) return;
    for (const auto& pd : pds) {
        if (!pd || expected.count(pd->guid) != 0) continue;
        spdlog::info("DG{}: found MD PD{} is not expected in array, just cleanup its metadata", dg_id, pd->pd_id);
        // Only the kernel array changes here: the drive keeps its slot in `pds`, and "md_dgs" is
        // not rewritten.
        if (qorin_os_remove_md_slave(md_info.devname, pd->dev_path) != 0)
            spdlog::error("DG{} failed to remove slave {} from MD", dg_id, pd->dev_path);
    }
}

int QorinMDDriveGroup::get_md_slaves(std::set<std::string>& slaves) const {
    json map;
    if (int rc = qorin_os_pcs_store_get(MDDG_PCS_STORE_KEY, map); rc != 0) return rc;
    if (!map.is_object()) return -ENOENT;
    auto it = map.find(md_uuid);
    if (it == map.end() || !it->is_array()) return -ENOENT;
    // The GUIDs are added to what `slaves` already holds; the set is not cleared first.
    insert_strings(*it, slaves);
    return 0;
}

int QorinMDDriveGroup::get_all_md_slaves(std::set<std::string>& slaves) {
    json map;
    if (int rc = qorin_os_pcs_store_get(MDDG_PCS_STORE_KEY, map); rc != 0) return rc;
    // A null value means that no group has a list yet, which is a success with nothing added.
    if (map.is_null()) return 0;
    if (!map.is_object() && !map.is_array()) {
        spdlog::error("{} in the pcs store is neither an object nor an array", MDDG_PCS_STORE_KEY);
        return -EINVAL;
    }
    // Iterating over a JSON object visits its values, so the array UUIDs used as keys do not end
    // up among the GUIDs.
    for (const json& list : map) insert_strings(list, slaves);
    return 0;
}

int QorinMDDriveGroup::update_md_slaves() {
    json map;
    if (qorin_os_pcs_store_get(MDDG_PCS_STORE_KEY, map) != 0)
        spdlog::warn("DG{} could not get md map, assume it's empty", dg_id);
    if (!map.is_object()) map = json::object();
    json guids = json::array();
    for (const auto& pd : pds) {
        if (!pd) continue;
        spdlog::info("DG{} updating MD PD guid {} to pcs config", dg_id, pd->guid);
        guids.push_back(pd->guid);
    }
    // The list is rebuilt from the filled slots and replaces this array's key alone; the other
    // keys that were read go back unchanged, since the store takes the map as one value.
    map[md_uuid] = std::move(guids);
    return qorin_os_pcs_store_set(MDDG_PCS_STORE_KEY, std::move(map));
}

qrapi::DriveGroupMode QorinMDDriveGroup::get_md_dg_mode(const std::string& level) {
    static const std::map<std::string, qrapi::DriveGroupMode> modes = {
        {"raid0", qrapi::DGM_RAID0}, {"raid1", qrapi::DGM_RAID1}, {"raid10", qrapi::DGM_RAID10},
        {"raid5", qrapi::DGM_RAID5}, {"raid6", qrapi::DGM_RAID6}};
    auto it = modes.find(level);
    return it == modes.end() ? qrapi::DGM_UNKNOWN : it->second;
}

std::shared_ptr<QorinPhysicalDrive> QorinMDDriveGroup::get_inactive_pd() const {
    for (const auto& pd : pds)
        if (pd && !ActivePDState(pd->state) && pd->state != qrapi::PDS_OFFLINE) return pd;
    return nullptr;
}

int QorinMDDriveGroup::get_md_partitions(std::vector<qorin_os_md_partition_info>& partitions) const {
    // `devname` comes from the last array query, so the group must have been queried before this
    // call.
    return qorin_os_get_md_partitions(md_info.devname, partitions);
}

int QorinMDDriveGroup::os_remove_md_slave(const std::string& dev_path) const {
    return qorin_os_remove_md_slave(md_info.devname, dev_path);
}

MDDGConfView QorinMDDriveGroup::conf_view() const {
    MDDGConfView view;
    view.dg_id = dg_id;
    // Empty slots are left out, so a position in this list can be lower than the slot index: with
    // slot 0 empty, the drive in slot 1 becomes entry 0.
    for (const auto& pd : pds)
        if (pd) view.member_guids.push_back(pd->guid);
    return view;
}

int QorinMDDriveGroup::member_index(const std::string& guid) const {
    // Both replacements use the result as the slot to refill, so it counts empty slots, unlike a
    // position in `conf_view`.
    for (size_t i = 0; i < pds.size(); ++i)
        if (pds[i] && pds[i]->guid == guid) return static_cast<int>(i);
    return -1;
}
