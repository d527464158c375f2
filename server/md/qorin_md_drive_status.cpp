// The boot MD drive group's status: live from the kernel's MD arrays, as last stored, and written
// back into the object's records.
#include "server/md/qorin_md_drive.h"

#include "common/domain/enum_conversions.h"
#include "server/config/qorin_config.h"

#include <spdlog/spdlog.h>

namespace {

// A member's state text of the kernel as a drive state.
qrapi::PhysicalDriveState member_state_of(const std::string& text) {
    // Built on the first call and shared by later ones. A text that is not in the table becomes
    // PDS_UNKNOWN instead of being taken for one of the known states.
    static const std::map<std::string, qrapi::PhysicalDriveState> table = {
        {"", qrapi::PDS_MISSING},       {"faulty", qrapi::PDS_FAILED},      {"blocked", qrapi::PDS_FAILED},
        {"in_sync", qrapi::PDS_ONLINE}, {"writemostly", qrapi::PDS_ONLINE}, {"spare", qrapi::PDS_MISSING},
        {"rebuild", qrapi::PDS_REBUILD}};
    auto it = table.find(text);
    return it == table.end() ? qrapi::PDS_UNKNOWN : it->second;
}

}  // namespace

// Reads the arrays first, then judges each member from the arrays that could be read, and last
// derives the group's state from the members. It works on a copy of the group and changes nothing
// in the object; update_status does the writing. Without a group at QORIN_MD_DG_START the caller
// gets a default MdStatus with no arrays and no members.
MdStatus QorinMDDrive::get_status() const {
    MdStatus status;
    auto found = dg_map.find(QORIN_MD_DG_START);
    if (found == dg_map.end()) return status;
    const qrapi::MDDriveGroup dg = found->second;
    status.state = qrapi::DGS_OPTIMAL;
    spdlog::trace("{} pds.size()={}", "get_status", dg.pds().size());

    // Protobuf maps have no order of their own: visit both in ascending id.
    const std::map<int32_t, qrapi::MDVirtualDrive> vds(dg.vds().begin(), dg.vds().end());
    // An array that cannot be read says nothing of its members (they are judged from the arrays that
    // can), and the group is not optimal while it cannot be read.
    std::map<int32_t, MDInfo> readable;
    bool unreadable = false;
    for (const auto& [key, vd] : vds) {
        MDInfo info;
        if (get_md_info_by_uuid(vd.md_uuid(), info) < 0) {
            spdlog::error("DG{}VD{}: not found any MD boot drive info", vd.dg_id(), vd.id());
            // Drops whatever the failed lookup may have put into info, so that the entry reported
            // for this array carries nothing but the unknown state.
            info = MDInfo{};
            info.state = qrapi::DGS_UNKNOWN;
            unreadable = true;
        } else {
            // Only these entries reach get_pd_status. An unreadable array left in would have no
            // member entries, and every drive would look offline.
            readable.emplace(vd.id(), info);
        }
        status.md_infos.emplace(vd.id(), info);
    }

    const std::map<int32_t, std::string> pds(dg.pds().begin(), dg.pds().end());
    bool rebuilding = false;
    size_t bad = 0;
    for (const auto& [id, stored_guid] : pds) {
        std::string guid = stored_guid;
        // Trailing blanks must go before the GUID is looked up. For "ab  " the last non-blank is
        // at index 1 and the erase starts at 2; for a text that is empty or all blanks, npos + 1
        // wraps to 0 and the whole string is cleared.
        guid.erase(guid.find_last_not_of(' ') + 1);
        const qrapi::PhysicalDriveState state = get_pd_status(readable, guid);
        spdlog::trace("{} pd{} guid={} state = {}", "get_status", id, guid, PDStateToString(state, false));
        if (state == qrapi::PDS_REBUILD) {
            rebuilding = true;
        } else if (state != qrapi::PDS_ONLINE) {
            // Missing, offline, failed and unknown members all count as bad; a rebuilding one does
            // not.
            ++bad;
        }
        status.pd_states.emplace(id, state);
    }
    // A rebuild outranks bad members: with one member rebuilding and one failed the group is in
    // recovery. Otherwise, of two members, one bad gives degraded and two bad give offline. The
    // unreadable case comes last because members can all look online when no array could be read
    // to say otherwise.
    if (rebuilding) {
        status.state = qrapi::DGS_RECOVERY;
    } else if (bad > 0) {
        status.state = bad < pds.size() ? qrapi::DGS_DEGRADED : qrapi::DGS_OFFLINE;
    } else if (unreadable) {
        status.state = qrapi::DGS_DEGRADED;
    }
    return status;
}

// Combines what the given arrays say of one drive, visiting them in ascending id. A drive whose
// GUID leads to no device path is missing before any array is looked at.
qrapi::PhysicalDriveState QorinMDDrive::get_pd_status(const std::map<int32_t, MDInfo>& md_infos,
                                                      const std::string& guid) const {
    std::string devpath;
    if (get_devpath_by_guid(guid, devpath) != 0) return qrapi::PDS_MISSING;
    bool offline = false;
    bool failed = false;
    bool rebuild = false;
    for (const auto& [id, info] : md_infos) {
        spdlog::trace("{} vd{} size={}, md.state={} devpath={}", "get_pd_status", id, info.member_states.size(),
                      DGStateToString(info.state), devpath);
        auto it = info.member_states.find(devpath);
        if (it == info.member_states.end()) {
            offline = true;
            // Being absent from one array does not end the search, since a later array may still
            // report the member as missing, which outranks offline.
            continue;
        }
        const qrapi::PhysicalDriveState state = member_state_of(it->second);
        if (state == qrapi::PDS_MISSING) return qrapi::PDS_MISSING;  // first in precedence
        failed |= state == qrapi::PDS_FAILED;
        rebuild |= state == qrapi::PDS_REBUILD;
        // Ends the search at the first array that holds the member in a state other than online,
        // so failed and rebuild are never both set.
        if (state != qrapi::PDS_ONLINE) break;
    }
    // An absence noted earlier wins over the state that ended the loop: a drive absent from vd0
    // and rebuilding in vd1 is reported offline.
    if (offline) return qrapi::PDS_OFFLINE;
    if (failed) return qrapi::PDS_FAILED;
    if (rebuild) return qrapi::PDS_REBUILD;
    return qrapi::PDS_ONLINE;
}

// Answers from the stored configuration instead of the live arrays, and leaves md_infos unfilled.
MdStatus QorinMDDrive::get_last_status() const {
    MdStatus status;
    // Without a config an empty record stands in, so the lines below need no null check: the group
    // comes out unknown, and so do both boot drives. The copy also keeps the iterator taken next
    // valid until the return.
    const qrapi::MDConfig stored = config ? config->stored().mdconfig() : qrapi::MDConfig();
    auto dg = stored.dg_map().find(QORIN_MD_DG_START);
    status.state = dg == stored.dg_map().end() ? qrapi::DGS_UNKNOWN : dg->second.state();
    if (stored.pd_map().empty()) {
        status.pd_states[QORIN_MD_BOOT_PD_IDS[0]] = qrapi::PDS_UNKNOWN;
        status.pd_states[QORIN_MD_BOOT_PD_IDS[1]] = qrapi::PDS_UNKNOWN;
    }
    for (const auto& [id, pd] : stored.pd_map()) status.pd_states[static_cast<int32_t>(id)] = pd.state();
    return status;
}

// Sets the group's state before the members'. An id without a record ends the update there, and
// what was set up to that point stays set.
void QorinMDDrive::update_status(const MdStatus& status) {
    auto dg = dg_map.find(QORIN_MD_DG_START);
    if (dg == dg_map.end()) {
        spdlog::error("Update status failed: Not found any DG{}", QORIN_MD_DG_START);
        return;
    }
    dg->second.set_state(status.state);
    for (const auto& [id, state] : status.pd_states) {
        // The records have unsigned keys. A negative id is turned away before the cast, which
        // would make 4294967295 out of -1.
        auto pd = id < 0 ? pd_map.end() : pd_map.find(static_cast<uint32_t>(id));
        if (pd == pd_map.end()) {
            spdlog::error("Update status failed: Not found any PD{}", id);
            return;
        }
        pd->second.set_state(state);
    }
}
