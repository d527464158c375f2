// Member maintenance of a drive group: the replacement check and the replacement itself, member
// resets and flushes around a resume, the capability summary the core receives, the member
// write-cache setting, the move to the other controller, and the core's per-drive events.
#include "server/dg/qorin_drive_group.h"

#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include "server/config/event_types.h"
#include "server/config/qorin_server_config.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/parallel_runner.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace {

// Replacement, reactivation and migration set both marks together; `reset_pd` acts on the first of
// them.
constexpr uint32_t PD_RESET_MARKS = qrapi::PDTF_NEED_RESET | qrapi::PDTF_NEED_NOTIFY_RESET;
// The journal space a replacement must hold besides its data, in 512-byte sectors.
constexpr uint64_t JOURNAL_SPACE_SECTS = 1089792;
// Divides a drive's deallocation limit in bytes into the block count that `dsm_max_nlb` holds.
constexpr uint64_t DSM_BLOCK = 4096;

// Without a loaded configuration this is false, and `update_dealloc_cap` then ends with a limit of
// 0.
bool dsm_dealloc_enabled() { return g_gsconf && g_gsconf->get<bool>("enable_dsm_dealloc"); }

bool vwc_enabled(const QorinPhysicalDrive& pd) { return pd.vwc == qrapi::ES_ENABLED; }

}  // namespace

// ---- Replacement ----

int QorinDriveGroup::pre_replace_check(const std::shared_ptr<QorinPhysicalDrive>& pd,
                                       const QorinPhysicalDrive::PDAttrs& attrs, std::string& reason) {
    const std::string& name = attrs.path;
    // `pd` is the member to be replaced, `attrs` describes the candidate. The first test that
    // fails sets `reason` and returns; on success `reason` is left untouched.
    if (attrs.type != pd->pd_type) {
        reason = "New device " + name + " type " + PDTypeToString(attrs.type) + " not match PD" + pd->pdid_str +
                 " type " + PDTypeToString(pd->pd_type);
        return -EINVAL;
    }
    // Unsigned throughout: a stored offset of the most negative value must not wrap the size.
    uint64_t required = get_pd_data_sects(mode, block_num, static_cast<uint32_t>(members.size()));
    if (flags & qrapi::DGF_HAS_JOURNAL_SPACE) required += JOURNAL_SPACE_SECTS;
    // Only a negative offset adds to the size. For -1048576 the unsigned subtraction gives 1048576
    // bytes, which is 2048 more sectors.
    if (alloc_tbl_off[0] < 0) required += (0 - static_cast<uint64_t>(alloc_tbl_off[0])) / 512;
    if (attrs.nr_sects < required) {
        reason = name + " is too small (" + std::to_string(attrs.nr_sects) + " < " + std::to_string(required) +
                 " sectors)";
        return -ENOSPC;
    }
    // A drive whose cache can't be switched off fits only a group that runs with member caches on.
    // Letting it into another group would end in the bugcheck of `update_pd_caps`.
    if (attrs.vwc_always_on && !(pd_vwc_on && (flags & qrapi::DGF_PD_VWC_ON))) {
        reason = "New device " + name + " VWC cannot be turned off";
        return -EINVAL;
    }
    if ((flags & qrapi::DGF_PD_NEED_DISCARD_ZERO) && !attrs.discard_zero) {
        reason = "New device " + name + " does not support DSM (Dealloc-Zero).";
        return -EINVAL;
    }
    // `pd_support_wu` holds only while every member has the command, so a group already without it
    // takes a drive without it too.
    if (pd_support_wu && !attrs.write_uncor) {
        reason = "New device " + name + " does not support Write-Uncorrectable command.";
        return -EINVAL;
    }
    return 0;
}

int QorinDriveGroup::replace_physical_drive(std::shared_ptr<QorinPhysicalDrive> old_pd,
                                            const std::function<std::shared_ptr<QorinPhysicalDrive>()>& create_new,
                                            const std::function<void()>& remove_old) {
    // Members are matched by guid, not by pointer, and null slots are passed over.
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const auto& pd) { return pd && pd->guid == old_pd->guid; });
    if (it == members.end()) qorin_bugcheck("replace_physical_drive", __LINE__);
    const auto idx = static_cast<uint32_t>(it - members.begin());
    // A copyback from the leaving member would name a drive that is no member any more.
    abort_copyback_from(*old_pd);
    old_pd->leave_dg(dg_id, true);
    // The slot stays null until `_replace_physical_drive` fills it. Neither callback may therefore
    // call a method that dereferences every member, such as `fill_member_words`.
    members[idx] = nullptr;
    // The old record goes before the new one is made, so the new drive takes over its id.
    remove_old();
    // Drops this function's own reference as well, so that it doesn't hold the old drive while the
    // new one is made.
    old_pd.reset();
    auto new_pd = create_new();
    if (!new_pd) qorin_bugcheck("replace_physical_drive", __LINE__);
    return _replace_physical_drive(std::move(new_pd), idx, true);
}

// For a new drive that already exists: no record is removed here, and the caller decides whether
// it is rebuilt. The overload above always asks for a rebuild.
int QorinDriveGroup::replace_physical_drive(std::shared_ptr<QorinPhysicalDrive> old_pd,
                                            std::shared_ptr<QorinPhysicalDrive> new_pd, bool rebuild) {
    auto it = std::find_if(members.begin(), members.end(),
                           [&](const auto& pd) { return pd && pd->guid == old_pd->guid; });
    if (it == members.end() || !new_pd) qorin_bugcheck("replace_physical_drive", __LINE__);
    const auto idx = static_cast<uint32_t>(it - members.begin());
    abort_copyback_from(*old_pd);
    old_pd->leave_dg(dg_id, true);
    members[idx] = nullptr;
    return _replace_physical_drive(std::move(new_pd), idx, rebuild);
}

int QorinDriveGroup::_replace_physical_drive(std::shared_ptr<QorinPhysicalDrive> new_pd, uint32_t idx,
                                             bool rebuild) {
    if (idx >= members.size()) qorin_bugcheck("_replace_physical_drive", __LINE__);
    new_pd->join_dg(dg_id, rebuild, journal_offset, transform_journal_offset);
    // Marks the drive so that the next `reset_pds` does a full reset instead of just setting its
    // write cache. This has to come before the move below, which empties `new_pd`.
    new_pd->transient_flags |= PD_RESET_MARKS;
    new_pd->state_dirty = true;
    members[idx] = std::move(new_pd);
    // Runs after the slot is filled, because it walks the members, and before `persist`, because
    // it may change the group's flags.
    update_pd_caps(false);
    persist();
    request_revalidate();
    return 0;
}

// ---- Member state and events ----

void QorinDriveGroup::handle_pd_active_changed(const std::shared_ptr<QorinPhysicalDrive>& pd, bool& changed,
                                               bool& need_reset) {
    if (!(pd->transient_flags & qrapi::PDTF_ACTIVE_CHANGE)) return;
    // The mark is only noted for clearing here; the flag itself stays set for now.
    pd->transient_clear_mask |= qrapi::PDTF_ACTIVE_CHANGE;
    spdlog::debug("DG{}: PD{}: found pd state change", dg_id, pd->pdid_str);
    changed = true;
    // An active drive needs a reset before use, and its allocation metadata is rewritten if the
    // group has loaded any. A missing one only raises the group's state-change mark. Other states
    // report nothing beyond `changed`.
    if (ActivePDState(pd->state)) {
        pd->transient_flags |= PD_RESET_MARKS;
        pd->state_dirty = true;
        // Both outputs are only ever set to true, so a caller can collect them over several
        // drives.
        need_reset = true;
        if (alloc_meta_loaded) mark_pd_alloc_meta_need_rewrite(pd);
    } else if (pd->state == qrapi::PDS_MISSING) {
        transient_flags |= qrapi::DGTF_REALTIME_STATE_CHANGE;
    }
}

void QorinDriveGroup::handle_pd_events(const std::list<qrapi::GdevPDEvent>& events) {
    // The event's index counts in this combined list, not in `members`. An index past its end
    // skips that event alone; the rest are still delivered.
    const PDList all = all_member_pds();
    for (const auto& event : events) {
        if (event.pd_idx() >= all.size()) {
            spdlog::error("Skipped PD event of invalid PD index:{}", event.pd_idx());
            continue;
        }
        all[event.pd_idx()]->handle_event(event);
    }
}

// ---- Resets and flushes ----

int QorinDriveGroup::reset_pds() {
    const int ctlr_id = ctlr ? static_cast<int>(ctlr->id) : -1;
    ParallelRunner runner;
    for (const auto& pd : all_member_pds()) {
        if (!ActivePDState(pd->state)) continue;
        // Runs the static `reset_pd` on copied values, so the task doesn't touch the group.
        runner.run([pd, ctlr_id, vwc = pd_vwc_on, id = dg_id] { return reset_pd(pd, ctlr_id, vwc, id); });
    }
    // Individual error codes are not passed on: any failure becomes -1.
    return runner.gather() == 0 ? 0 : -1;
}

int QorinDriveGroup::reset_pd(const std::shared_ptr<QorinPhysicalDrive>& pd, int ctlr_id, bool vwc_on,
                              int32_t dg_id) {
    // A reset carries the cache setting with it, so a drive that is reset needs no separate
    // `set_vwc`.
    if (pd->transient_flags & qrapi::PDTF_NEED_RESET) {
        pd->transient_clear_mask |= qrapi::PDTF_NEED_RESET;
        if (int rc = pd->reset(ctlr_id, vwc_on); rc < 0) {
            spdlog::warn("DG{}: PD{} reset failed", dg_id, pd->pdid_str);
            return rc;
        }
        spdlog::debug("DG{}: reset PD{} VWC {}", dg_id, pd->pdid_str, vwc_on);
        return 0;
    }
    // A drive without a cache switch keeps running as it is.
    if (int rc = pd->set_vwc(vwc_on); rc < 0 && rc != -EOPNOTSUPP) {
        spdlog::error("DG{}: PD{}: failed to set vwc off", dg_id, pd->pdid_str);
        // A drive that fails to take the group's cache setting is treated as removed, so it
        // doesn't go on serving with a different one.
        pd->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
        return rc;
    }
    spdlog::debug("DG{}: set PD{} VWC {}", dg_id, pd->pdid_str, vwc_on);
    return 0;
}

int QorinDriveGroup::flush_pds() {
    ParallelRunner runner;
    for (const auto& pd : all_member_pds()) {
        if (!ActivePDState(pd->state)) continue;
        // Without an enabled write cache the drive holds nothing that a flush would have to write
        // out.
        if (!vwc_enabled(*pd)) {
            spdlog::debug("DG{}: PD{} vwc not enabled; skip flush", dg_id, pd->pdid_str);
            continue;
        }
        spdlog::debug("DG{}: flush vwc-on PD{}", dg_id, pd->pdid_str);
        runner.run([pd] { return pd->internal_flush(); });
    }
    return runner.gather() == 0 ? 0 : -1;
}

// ---- Capabilities and the member write cache ----

int QorinDriveGroup::set_pd_vwc(bool on) {
    // Tested first, so asking for the present setting gives -EALREADY even where the drives don't
    // support a change. Turning on needs one drive with a switchable cache; turning off fails if
    // any drive's cache is always on.
    if (((flags & qrapi::DGF_PD_VWC_ON) != 0) == on) return -EALREADY;
    if (on && !pd_vwc_supported) return -EOPNOTSUPP;
    if (!on && pd_vwc_always_on) return -EINVAL;
    change_flags(qrapi::DGF_PD_VWC_ON, on);
    persist();
    return 0;
}

void QorinDriveGroup::update_pd_caps(bool probe) {
    update_dealloc_cap(probe);
    // These three need every drive and are lost through a single exception; the three below need
    // just one drive to become true.
    pd_support_wu = pd_all_pcie = pd_all_fake = true;
    pd_need_kmem = pd_vwc_supported = pd_vwc_always_on = false;
    for (const auto& pd : all_member_pds()) {
        if (!(pd->flags & qrapi::PDF_WRITE_UNCOR) || (pd->flags & qrapi::PDF_DISABLE_WRUNCOR)) pd_support_wu = false;
        if (pd->pd_type != qrapi::PDT_NVME_PCI) pd_all_pcie = false;
        if (!pd->is_fake()) pd_all_fake = false;
        if ((pd->transient_flags & qrapi::PDTF_USE_KMEM) ||
            (pd->pd_type != qrapi::PDT_NVME_PCI && pd->pd_type != qrapi::PDT_FAKE))
            pd_need_kmem = true;
        if (pd->flags & qrapi::PDF_VWC_SUPPORTED) {
            pd_vwc_supported = true;
            if (pd->flags & qrapi::PDF_VWC_ALWAYS_ON) pd_vwc_always_on = true;
        }
    }
    // A probe adapts the setting to the drives it finds: one cache that is always on turns the
    // group's setting on. After a replacement the setting may only be turned off, when no drive
    // supports it any more.
    if (probe) {
        if (pd_vwc_on && !pd_vwc_supported) {
            spdlog::warn("DG{}: pd_vwc on but no PD supports VWC!!!", dg_id);
        } else if (!pd_vwc_on && pd_vwc_always_on) {
            spdlog::warn("DG{}: pd_vwc off but some PD cannot disable VWC, turn pd_vwc on.", dg_id);
            pd_vwc_on = true;
            set_pd_vwc(true);
        }
        return;
    }
    if (pd_vwc_on && !pd_vwc_supported) {
        spdlog::info("DG{}: No PD supports VWC after PD replacement, turn pd_vwc off.", dg_id);
        set_pd_vwc(false);
    } else if (!pd_vwc_on && pd_vwc_always_on) {
        // The replacement check refuses such drives.
        qorin_bugcheck("update_pd_caps", __LINE__);
    }
}

void QorinDriveGroup::update_dealloc_cap(bool probe) {
    const bool needed = (flags & qrapi::DGF_PD_NEED_DISCARD_ZERO) != 0;
    uint64_t nlb = 0;
    // If one of these conditions fails, `nlb` stays 0 and the group offers no deallocation.
    if (dsm_dealloc_enabled() && strip_shift == 0 && (needed || probe)) {
        bool bounded = false;  // some active drive gave its limit
        // Starts at the largest 32-bit value, so the first drive's limit always replaces it or
        // equals it, and the cast at the end can't cut anything off. Limits of 2 MiB and 1 MiB
        // give 512 and 256 blocks, and the group gets 256.
        nlb = std::numeric_limits<uint32_t>::max();
        for (const auto& pd : all_member_pds()) {
            if (!ActivePDState(pd->state)) {
                // A group that relies on deallocation keeps it while a member is away: that member
                // is rebuilt before it serves again.
                if (needed) continue;
                bounded = false;
                break;
            }
            const uint64_t pd_nlb = pd->dsm_max_bytes / DSM_BLOCK;
            // A limit under 4096 bytes also comes out as 0 blocks and counts as no support. One
            // such drive ends the search and leaves the whole group at 0.
            if (!(pd->flags & qrapi::PDF_DISCARD_ZERO_SUPPORTED) || pd_nlb == 0) {
                if (needed)
                    spdlog::error("DG{}: deallocate enabled, but PD{} does not support deallocate.", dg_id,
                                  pd->pdid_str);
                else
                    spdlog::debug("PD{} does not support dealloc zero", pd->pdid_str);
                bounded = false;
                break;
            }
            nlb = std::min(nlb, pd_nlb);
            bounded = true;
        }
        // Also covers the case where every drive was skipped as inactive; otherwise the starting
        // value would pass for a real limit.
        if (!bounded) nlb = 0;
    }
    // A probe that finds support makes the group rely on it from then on: the stored flag lets
    // `pre_replace_check` refuse drives without it.
    if (probe && nlb != 0 && !needed) {
        change_flags(qrapi::DGF_PD_NEED_DISCARD_ZERO, true);
        persist();
    }
    // `convert_ioctl_flags` tells the module that deallocation is available whenever this isn't 0.
    dsm_max_nlb = static_cast<uint32_t>(nlb);
    spdlog::debug("DG{}: dealloc-max-nlb={}", dg_id, dsm_max_nlb);
}

// ---- Migration ----

void QorinDriveGroup::check_migrate(const ControllerMap& ctlrs) {
    // Without a running controller there is nothing to move from.
    if (ctlrs.size() <= 1 || !ctlr) return;
    if (!(flags & qrapi::DGF_AUTO_FAILOVER) && !(transient_flags & qrapi::DGTF_NEED_MIGRATE)) return;
    // On its preferred controller, and with that online, the group stays even if a migration was
    // asked for. On the other one it goes on, which is also how it moves back.
    if (ctlr->state == qrapi::CTS_ONLINE && prefer_controller >= 0 &&
        ctlr->id == static_cast<uint32_t>(prefer_controller))
        return;
    // Assumes the controller ids 0 and 1: the target is simply the other one.
    const uint32_t target_id = ctlr->id == 0 ? 1 : 0;
    auto target = ctlrs.find(target_id);
    if (target == ctlrs.end() || !target->second) {
        spdlog::error("DG{}: Failed to find access redundant controller instance", dg_id);
        return;
    }
    // A target that isn't online is accepted only when the present controller is being deleted.
    if (target->second->state != qrapi::CTS_ONLINE && !ctlr->has_transient(qrapi::CTTF_DEL)) return;

    spdlog::info("DG{}: Migrate DG from CX{} to CX{}", dg_id, ctlr->id, target_id);
    // Kept until `post_pause` has cleared the group's namespace tables on the old controller; it
    // has to be saved before `ctlr` changes.
    prev_ctlr = ctlr;
    ctlr = target->second;
    spdk_core_moved();
    ask_queue_reset();
    // The drives need a reset too, since `reset_pd` passes them the id of the controller they now
    // work with.
    for (const auto& pd : all_member_pds()) {
        pd->transient_flags |= PD_RESET_MARKS;
        pd->state_dirty = true;
    }
    if (prev_ctlr->state == qrapi::CTS_ONLINE) prev_ctlr->update_pending = true;
    request_revalidate();
    // The new controller gets the namespace tables anew.
    constexpr uint32_t resent = qrapi::DGTF_NS_TABLE_SET | qrapi::DGTF_NEED_MIGRATE;
    // The bits leave the clear mask as well, so a leftover entry can't wipe a mark that is set
    // again for the new controller.
    transient_flags &= ~resent;
    transient_clear_mask &= ~resent;
    log_event(TQ_RAID_DG_MIGRATED, {{"dg_id", std::to_string(dg_id)},
                                    {"src_ctlr_id", std::to_string(prev_ctlr->id)},
                                    {"dst_ctlr_id", std::to_string(ctlr->id)}});
}
