// Device events: the event thread and the remote targets only queue them; the worker and the commit
// drain the queue under the service mutex and hand each event to its handler. Also the periodic
// upkeep of remote and exported NVMe-oF targets and the drive factory of MD member replacement.
#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/qorin_server_config.h"
#include "server/controller/qorin_controller.h"
#include "server/dg/qorin_drive_group.h"
#include "server/pd/block_device_drive.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/exported_target.h"
#include "server/vd/nvme_fabric_target.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_shared_ipc.h"
#include "common/base/qorin_clock.h"
#include "common/storage/device_identity.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace {

// The kind says what an event's name holds: a key of `pds`, a device path or a partition UUID.
// Only the add and remove handlers look at it, to turn the name into a `pds` key. Subsystem and
// LBA alert events are queued with KIND_GUID, and their handlers use the name as the key directly.
enum : int { KIND_GUID = 1, KIND_DISK = 2, KIND_PART = 3 };
enum : int { ACTION_ADDED = 1, ACTION_REMOVED = 2, ACTION_SUBSYS_ADDED = 3, ACTION_LBA_ALERT = 4 };
// Remote and exported targets are looked after on every 8th worker pass.
constexpr uint64_t TARGET_UPKEEP_PASSES = 8;

// A string of nothing but blanks ends up empty: find_last_not_of returns npos, and npos + 1 wraps
// to 0, so everything is erased. For "ab  " the last kept index is 1 and the erase starts at 2.
void trim_right(std::string& s, const char* blanks) { s.erase(s.find_last_not_of(blanks) + 1); }

}  // namespace

namespace {

// Takes only the queue's own mutex, so a producer needs no service mutex. process_pd_change_event
// holds this same non-recursive mutex while its handlers run, so a handler must not queue events
// on its own thread, and producers wait until the drain is over.
void append(QorinService& s, bool ignore_if_present, int kind, int action, const std::string& name) {
    std::lock_guard<std::mutex> hold(s.pd_events_mutex);
    s.pd_events.push_back(PDChangeEvent{ignore_if_present, kind, action, name});
}

}  // namespace

// `ignore_if_present` matters only when the drive is not missing by the time the event is handled:
// true drops the event, false has the drive removed and plugged again.
void QorinService::queue_pd_added(const std::string& guid, bool ignore_if_present) {
    append(*this, ignore_if_present, KIND_GUID, ACTION_ADDED, guid);
}
void QorinService::queue_pd_removed(const std::string& guid) { append(*this, false, KIND_GUID, ACTION_REMOVED, guid); }
void QorinService::queue_disk_added(const std::string& devname, bool ignore_if_present) {
    append(*this, ignore_if_present, KIND_DISK, ACTION_ADDED, devname);
}
void QorinService::queue_disk_removed(const std::string& devname) {
    append(*this, false, KIND_DISK, ACTION_REMOVED, devname);
}
void QorinService::queue_part_added(const std::string& part_uuid, bool ignore_if_present) {
    append(*this, ignore_if_present, KIND_PART, ACTION_ADDED, part_uuid);
}
void QorinService::queue_part_removed(const std::string& part_uuid) {
    append(*this, false, KIND_PART, ACTION_REMOVED, part_uuid);
}
void QorinService::queue_nvme_subsys_added(const std::string& nqn) {
    append(*this, false, KIND_GUID, ACTION_SUBSYS_ADDED, nqn);
}
void QorinService::queue_pd_lba_alert(const std::string& guid) {
    append(*this, false, KIND_GUID, ACTION_LBA_ALERT, guid);
}

// The name is trimmed because it is later compared with whole keys of `pds`, where a trailing
// space would make the lookup miss. Types 2 and 3 are only logged, and an unknown type is ignored.
void QorinService::handle_qorin_event(int type, std::string nqn) {
    trim_right(nqn, " ");
    switch (type) {
    case 0: queue_pd_added(nqn, true); break;
    case 1: queue_pd_removed(nqn); break;
    case 2: spdlog::debug("{}", "handle_pd_reset"); break;
    case 3: spdlog::debug("{}", "handle_pd_error"); break;
    case 4: queue_pd_lba_alert(nqn); break;
    default: break;
    }
}

void QorinService::handle_nvme_subsys_add_event(std::string nqn) {
    trim_right(nqn, " \t\r\n");
    spdlog::debug("{}: {}", "handle_nvme_subsys_add_event", nqn);
    queue_nvme_subsys_added(nqn);
}

// The links of a device are tried as drive keys with the "qorin.blk:" prefix, then the device name
// itself is queued, so a disk with two links queues three events. Names that lead to no known
// drive are dropped by handle_pd_added.
void QorinService::handle_disk_added(const std::string& devname, const std::vector<std::string>& devlinks) {
    for (const auto& link : devlinks) queue_pd_added("qorin.blk:" + link, false);
    queue_disk_added(devname, false);
}

void QorinService::handle_disk_removed(const std::string& devname) {
    spdlog::debug("{}: {}", "handle_disk_removed", devname);
    queue_disk_removed(devname);
}

void QorinService::handle_part_added(const std::string& part_uuid) {
    spdlog::debug("{}: {}", "handle_part_added", part_uuid);
    queue_part_added(part_uuid, false);
}

void QorinService::handle_part_removed(const std::string& part_uuid) {
    spdlog::debug("{}: {}", "handle_part_removed", part_uuid);
    queue_part_removed(part_uuid);
}

bool QorinService::nvmeof_event_callback(const std::map<std::string, bool>& events) {
    for (const auto& [wwid, added] : events) {
        spdlog::debug("nvmeof events: wwid {} {}", wwid, added ? "added" : "removed");
        // Reading `pds` without the service mutex: a report only names a WWID, and a drive that
        // vanishes meanwhile is found missing by the handler.
        if (pds.find(wwid) == pds.end()) {
            spdlog::debug("wwid {} not a PD", wwid);
        } else if (added) {
            // Queued with `ignore_if_present` set, so a repeated report for a drive that is
            // already there changes nothing.
            queue_pd_added(wwid, true);
        } else {
            queue_pd_removed(wwid);
        }
    }
    return true;
}

// Handles events in the order they arrived, so a removal followed by an addition of the same drive
// leaves it plugged. The result tells whether there was anything to handle, not whether a handler
// changed something.
bool QorinService::process_pd_change_event() {
    std::lock_guard<std::mutex> hold(pd_events_mutex);
    // Sampled before the loop, which leaves the queue empty.
    const bool had_events = !pd_events.empty();
    // A removal's records wait for the disk only once the commit has checked its groups' losses: a
    // group that can no longer count on a copy stops taking writes first.
    if (event_db && std::any_of(pd_events.begin(), pd_events.end(),
                                [](const PDChangeEvent& ev) { return ev.action == ACTION_REMOVED; })) {
        // One removal anywhere in the queue is enough, and the hold has to start before the first
        // handler runs so that it covers the records of the whole drain.
        event_db->hold();
        events_held = true;
    }
    while (!pd_events.empty()) {
        // A reference into the queue, not a copy: the event may be popped only after its handler
        // has returned.
        const PDChangeEvent& ev = pd_events.front();
        switch (ev.action) {
        case ACTION_ADDED: handle_pd_added(ev.name, ev.kind, ev.ignore_if_present); break;
        case ACTION_REMOVED: handle_pd_removed(ev.name, ev.kind); break;
        case ACTION_SUBSYS_ADDED: handle_nvme_subsys_added(ev.name); break;
        case ACTION_LBA_ALERT:
            if (initialized) mark_pd_lba_alert(ev.name);
            break;
        default: qorin_bugcheck("process_pd_change_event", __LINE__);
        }
        pd_events.pop_front();
    }
    return had_events;
}

// Resolves the name to a key of `pds` according to its kind, then acts on the drive's state. It
// only brings back drives that are already registered; an unknown device is ignored, as is an
// event that arrives before start-up has finished.
void QorinService::handle_pd_added(const std::string& name, int kind, bool ignore_if_present) {
    spdlog::debug("{}: guid '{}'", "handle_pd_added", name);
    if (!initialized) return;
    std::string guid;
    switch (kind) {
    case KIND_GUID: guid = name; break;
    case KIND_DISK: {
        qrapi::PhysicalDriveType type = qrapi::PDT_UNKNOWN;
        if (qorin_os_devpath_get_pd_info(name, guid, type) != 0) {
            spdlog::debug("{}: {} dev path does not exists", "handle_pd_added", name);
            return;
        }
        spdlog::debug("{}: guid '{}' ({}) type {} added", "handle_pd_added", guid, name, static_cast<int>(type));
        // These drives come back through events that carry their key: the subsystem event and
        // handle_qorin_event.
        if (type == qrapi::PDT_NVME_PCI) {
            spdlog::debug("Ignore PCIe NVMe disk");
            return;
        }
        // Fabric drives are reported by their remote target through nvmeof_event_callback.
        if (type == qrapi::PDT_NVME_FABRIC) {
            spdlog::debug("Ignore NVMe-oF disk");
            return;
        }
        break;
    }
    case KIND_PART:
        if (!find_pd_guid_from_part_uuid(name, guid)) {
            spdlog::debug("{}: {} path not found", "handle_pd_added", name);
            return;
        }
        break;
    default: qorin_bugcheck("handle_pd_added", __LINE__);
    }

    auto it = pds.find(guid);
    if (it == pds.end()) {
        spdlog::debug("{}: {} does not exists", "handle_pd_added", guid);
        return;
    }
    auto& pd = it->second;
    if (pd->state == qrapi::PDS_MISSING) {
        pd->hot_plugged();
    } else if (ignore_if_present) {
        spdlog::debug("PD{}: ignore hotplug event in state {}", pd->pdid_str, PDStateToString(pd->state, false));
    } else {
        spdlog::warn("PD{}: hotplugged while not removed previously; remove it first", pd->pdid_str);
        // The drive is taken through a removal first, so that hot_plugged starts from a removed
        // drive here as it does in the missing case.
        pd->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
        pd->hot_plugged();
    }
}

// The counterpart of handle_pd_added. A device path is matched against the `dev_path` of the known
// drives instead of being looked up in the operating system, since the device may no longer be
// there to ask.
void QorinService::handle_pd_removed(const std::string& name, int kind) {
    spdlog::debug("{}: guid '{}'", "handle_pd_removed", name);
    if (!initialized) return;
    std::string guid;
    switch (kind) {
    case KIND_GUID: guid = name; break;
    case KIND_DISK: {
        auto it = pds.begin();
        while (it != pds.end() && it->second->dev_path != name) ++it;
        if (it == pds.end()) {
            spdlog::debug("{}: {} path not found", "handle_pd_removed", name);
            return;
        }
        if (it->second->pd_type == qrapi::PDT_NVME_PCI) {
            spdlog::debug("Ignore PCIe NVMe disk");
            return;
        }
        if (it->second->pd_type == qrapi::PDT_NVME_FABRIC) {
            spdlog::debug("Ignore NVMe-oF disk");
            return;
        }
        guid = it->first;
        break;
    }
    case KIND_PART:
        if (!find_pd_guid_from_part_uuid(name, guid)) {
            spdlog::debug("{}: {} path not found", "handle_pd_removed", name);
            return;
        }
        break;
    default: qorin_bugcheck("handle_pd_removed", __LINE__);
    }

    auto it = pds.find(guid);
    if (it == pds.end()) {
        spdlog::debug("{}: {} does not exist", "handle_pd_removed", guid);
        return;
    }
    auto& pd = it->second;
    // One unplugged device can be announced by more than one source; the later events end here.
    if (pd->state == qrapi::PDS_MISSING) {
        spdlog::debug("PD{}: already missing in handling pd removed", pd->pdid_str);
    } else {
        // Must come before hot_removed: it tests the state the drive had while it was still
        // serving.
        note_unreported_removal(*pd);
        pd->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
    }
}

void QorinService::note_unreported_removal(const QorinPhysicalDrive& pd) {
    // The engine reports a serving member it finds gone, and holds the writes that leave it out
    // until that report is confirmed: a controller paused before the report would hold them through
    // its drain, and every group of the controller with them. The pause waits for the report.
    const int inst = pd.instance;
    // The instance is checked against its range before it is used as an index into the shared
    // page. Drives that are inactive or in no group have no loss for the engine to report.
    if (g_shared_ipc == nullptr || inst < 0 || inst >= QORIN_IPC_PD_INSTANCES || !ActivePDState(pd.state) ||
        !(pd.flags & qrapi::PDF_USED))
        return;
    // `dgs` holds no Linux MD groups, so their members end here. The group must also be active on
    // its controller.
    const auto dg = dgs.find(pd.dg_id);
    if (dg == dgs.end() || !dg->second->ctlr || !dg->second->active_on_ctlr(dg->second->ctlr->id)) return;
    // Reported already, taken up or not: that report holds the pause as a loss does.
    if (pd.gpu_state_reported || pd.held_writes_since() || qorin_ipc_pd_state(g_shared_ipc, inst) != 0) return;
    // Keyed by drive, so a later removal of the same drive replaces the time instead of adding an
    // entry.
    unreported_removals[pd.guid] = qorin_mono_now();
}

// Prepares a returning PCIe NVMe drive: unlock it, refresh its PCI address, then bind it. The
// order matters, as the later steps need the device to be there. It does not call hot_plugged
// itself; that is left to an add event.
void QorinService::handle_nvme_subsys_added(const std::string& nqn) {
    spdlog::debug("{}: guid '{}'", "handle_nvme_subsys_added", nqn);
    if (!initialized) return;
    auto it = pds.find(nqn);
    if (it == pds.end() || it->second->pd_type != qrapi::PDT_NVME_PCI) return;
    auto& pd = it->second;
    if (pd->state != qrapi::PDS_MISSING) {
        spdlog::error("{}: PD {} is not missing. state={}", "handle_nvme_subsys_added", nqn,
                      PDStateToString(pd->state, false));
        return;
    }

    // A self-encrypting drive must be unlocked before its namespace shows; its device may take a
    // while to appear after the subsystem does.
    const int attempts = g_gsconf ? g_gsconf->get<int>("pd_hotplug_timeout") : 15;
    // Only -ENOENT is retried, with a second's sleep after each such attempt. With the fallback of
    // 15 a device that never appears costs about 15 seconds, during which the event queue stays
    // locked.
    for (int n = 1; n <= attempts; ++n) {
        const int rc = pd->sed_unlock();
        if (rc == 0) break;
        // Any other error ends the retries but not the handler: the address update and the binding
        // are still tried.
        if (rc != -ENOENT) {
            spdlog::error("{}: Unexpected sed unlocking error of {}, rc = {}.", "handle_nvme_subsys_added", nqn, rc);
            break;
        }
        spdlog::warn("{}: {} not found. Retry {}", "handle_nvme_subsys_added", nqn, n);
        qorin_sleep_for(std::chrono::seconds(1));
    }

    if (pd->update_bdf() != 0) return;
    const int rc = pd->nvme_bind();
    if (rc != 0) spdlog::error("{}: Unexpected binding error of {}, rc = {}.", "handle_nvme_subsys_added", nqn, rc);
}

// Searches registered drives only, so a partition that is not one of them gives false and leaves
// `guid` untouched.
bool QorinService::find_pd_guid_from_part_uuid(const std::string& part_uuid, std::string& guid) const {
    for (const auto& [key, pd] : pds) {
        if (pd->pd_type != qrapi::PDT_GENERIC_BLK) continue;
        const auto* blk = dynamic_cast<const BlockDeviceDrive*>(pd.get());
        if (blk && blk->is_partition && blk->part_uuid == part_uuid) {
            guid = key;
            return true;
        }
    }
    return false;
}

// Only sets a flag; handle_pds_lba_alert reads the ranges from the drive later. Several alerts
// before that pass therefore lead to a single read.
void QorinService::mark_pd_lba_alert(const std::string& guid) {
    auto it = pds.find(guid);
    if (it == pds.end()) return;
    spdlog::debug("{}: guid '{}'", "mark_pd_lba_alert", guid);
    it->second->lba_alert_pending = true;
}

void QorinService::handle_pd_reset() { spdlog::debug("{}", "handle_pd_reset"); }

void QorinService::handle_pd_error() { spdlog::debug("{}", "handle_pd_error"); }

void QorinService::refresh_nvmeof_targets() {
    if (pass_count % TARGET_UPKEEP_PASSES != 0 || remote_targets.empty()) return;
    bool connecting = false;
    // `|=` does not short-circuit, so every target is refreshed even after one has reported a new
    // connection.
    for (auto& [id, target] : remote_targets) connecting |= target->refresh_ctrls();
    // Freshly connected controllers need a moment before their subsystems can be looked up.
    if (connecting) qorin_sleep_for(std::chrono::seconds(1));
    for (auto& [id, target] : remote_targets) {
        target->refresh_subs();
        target->report_event();
    }
}

void QorinService::retry_nvmet_exports() {
    if (pass_count % TARGET_UPKEEP_PASSES != 0) return;
    for (auto& [id, target] : exported_targets) target->retry_link_subsys();
}

// Called back by the group's replace_physical_drive, as set up in check_hotspare. The new drive
// takes over the id and UUID of the template and differs in its guid. The configuration record has
// to be written first, because the drive is created from it.
std::shared_ptr<QorinPhysicalDrive> QorinService::create_md_replacement_pd(const std::string& guid,
                                                                           const qrapi::PhysicalDriveConfig& tmpl,
                                                                           uint32_t timeout_ms, bool md_member) {
    // A record for an MD member takes neither the template's flags and size restriction nor the
    // timeout.
    if (md_member) {
        config->create_md_pd_conf(tmpl.pd_id(), tmpl.uuid(), guid, tmpl.pd_type());
    } else {
        config->create_pd_conf(tmpl.pd_id(), tmpl.uuid(), guid, tmpl.pd_type(), tmpl.flags(),
                               tmpl.restricted_nr_sects(), timeout_ms);
    }
    auto pd = QorinPhysicalDrive::create(handle, config->get_pd_conf(tmpl.pd_id()),
                                         QorinPhysicalDrive::PDCM_REPLACE_REWRITE);
    if (!pd) {
        // The device can vanish or fail between the group's check and this creation: the group's
        // replacement answers an empty result as a failed replacement.
        spdlog::error("PD{}({}): cannot create the replacement drive", tmpl.pd_id(), guid);
        // Takes back the record written above, so that no record stays behind without a drive.
        config->remove_pd_conf(tmpl.pd_id());
        return nullptr;
    }
    // Entered only once creation has succeeded. check_hotspare finds the drive here by its guid to
    // clear its hotspare role.
    pds[guid] = pd;
    return pd;
}
