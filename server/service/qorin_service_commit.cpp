// The commit flow: every change of state ends here, under the service mutex. The loop re-derives
// the states of drives, controllers and groups until one pass changes nothing, then removes or
// disables the controllers marked for it, picks the next transform, prepares the groups for the
// GPU engine and resumes what was paused. Each step below is one function, in the order it runs.
#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/qorin_server_config.h"
#include "server/config/resource_update_notifier.h"
#include "server/controller/qorin_controller.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/parallel_runner.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_shared_ipc.h"
#include "common/base/qorin_clock.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <vector>

// The step that made the loop start again, named in the bound's error line.
enum class CommitStep : int {
    NONE,
    CTLR_PAUSE,
    CTLR_SYNC,
    CTLR_EVENTS,
    DG_REVALIDATE,
    CONFIG_WRITE,
    CTLR_DISABLE,
    TRANSFORM_PICK,
    DG_PRE_RESUME,
    CTLR_RESUME,
    DG_RESUME,
    FINAL_CONFIG_WRITE,
    LOSS_RECORD,
};

namespace {

const char* step_name(CommitStep step) {
    switch (step) {
    case CommitStep::CTLR_PAUSE: return "controller pause";
    case CommitStep::CTLR_SYNC: return "controller core sync";
    case CommitStep::CTLR_EVENTS: return "controller events";
    case CommitStep::DG_REVALIDATE: return "drive-group revalidation";
    case CommitStep::CONFIG_WRITE: return "configuration write";
    case CommitStep::CTLR_DISABLE: return "controller disable";
    case CommitStep::TRANSFORM_PICK: return "transform pick";
    case CommitStep::DG_PRE_RESUME: return "drive-group pre-resume";
    case CommitStep::CTLR_RESUME: return "controller resume";
    case CommitStep::DG_RESUME: return "drive-group resume";
    case CommitStep::FINAL_CONFIG_WRITE: return "final configuration write";
    case CommitStep::LOSS_RECORD: return "loss record";
    case CommitStep::NONE: break;
    }
    return "none";
}

bool vd_transform_enabled() { return !g_gsconf || g_gsconf->get<bool>("enable_vd_transform"); }

}  // namespace

void QorinService::commit(bool manual) {
    if (shutdown_stage == 2) return;
    // Only changes unsaved at the start are announced; the commit's own changes are not.
    const bool had_changes = config->changed;
    // Device events wait for a commit that has something to save anyway; the worker drains the rest.
    if (had_changes) process_pd_change_event();

    int restarts = 0;
    bool log_start = true;
    for (;;) {
        if (log_start) {
            spdlog::trace("-------- Commit flow start ({}) --------", manual ? "Manually" : "Automatically");
            log_start = false;
        }
        CommitStep failed = revalidation_pass();
        // The groups a removal takes out of service are paused by now.
        release_held_events();
        if (failed == CommitStep::NONE) {
            if (shutdown_stage != 0) {
                shutdown_stage = 2;
                break;
            }
            failed = activation_pass();
            if (failed == CommitStep::NONE) {
                if (write_config(true) >= 0) {
                    // A loss the last write left on no copy takes its group out of service before
                    // the commit ends.
                    if (!check_loss_records()) {
                        spdlog::trace("-------- Commit flow end --------");
                        break;
                    }
                    failed = CommitStep::LOSS_RECORD;
                } else {
                    failed = CommitStep::FINAL_CONFIG_WRITE;
                }
                log_start = true;
            }
        }
        // A step that can never succeed (a drive whose copy write always fails) must not hold
        // the service mutex forever: this commit ends, the next one tries again.
        if (restarts == COMMIT_MAX_RESTARTS) {
            spdlog::error("Commit flow: the {} step still fails after {} restarts, ending this commit",
                          step_name(failed), restarts);
            // The request that led here is answered as done: its change must be in the file (or the
            // failed write stops the daemon) even when a step before the writes kept failing.
            if (config->changed) write_config(true);
            if (shutdown_stage == 1) shutdown_stage = 2;
            break;
        }
        ++restarts;
    }

    release_held_events();
    update_controller_online();
    publish_pd_snapshot();
    if (had_changes) push_config_change();
    if (initialized) groups_started = true;
}

CommitStep QorinService::revalidation_pass() {
    // Before any pause: a pause drains the writes the engine holds for its reports.
    check_gpu_reported_pds();
    // The drives' states first, so that a loss they show is held and listed in this very pass.
    revalidate_pds();
    hold_unrecorded_losses();
    if (!revalidate_ctlrs()) return CommitStep::CTLR_PAUSE;
    if (!sync_ctlrs()) return CommitStep::CTLR_SYNC;
    if (check_controller_events()) return CommitStep::CTLR_EVENTS;
    const int revalidated = revalidate_dgs();
    // A group's step that waits for a loss's record gets the write that records it at once.
    const bool waited = settle_loss_record_waits();
    if (revalidated != 0 || waited) return CommitStep::DG_REVALIDATE;
    revalidate_md_dgs();
    if (write_config(true) < 0) return CommitStep::CONFIG_WRITE;
    // What the write left on no copy, or a copy now holds, is acted on in this commit: a group goes
    // out of service or comes back, a controller's pause goes ahead.
    if (check_loss_records()) return CommitStep::LOSS_RECORD;
    if (ctlrs_to_hold() != held_ctlrs) return CommitStep::LOSS_RECORD;
    return CommitStep::NONE;
}

CommitStep QorinService::activation_pass() {
    if (!apply_ctlr_transients()) return CommitStep::CTLR_DISABLE;
    if (vd_transform_enabled() && pick_transform_dg_vd()) return CommitStep::TRANSFORM_PICK;
    if (dg_pre_resume() != 0) return CommitStep::DG_PRE_RESUME;
    if (offline_unrecorded_before_resume()) return CommitStep::LOSS_RECORD;
    unset_transient_flags();
    if (!resume_ctlrs()) return CommitStep::CTLR_RESUME;
    if (resume_dgs() != 0) return CommitStep::DG_RESUME;
    return CommitStep::NONE;
}

void QorinService::revalidate_pds() {
    for (auto& [guid, pd] : pds) pd->revalidate_state(false);
}

bool QorinService::revalidate_ctlrs() {
    // While a core drains (a slow member may hold it for its time-out), the engines' failure reports
    // are still taken up and confirmed: the writes another controller holds for them wait for
    // nothing else.
    const auto take_reports = [this] { check_gpu_reported_pds(); };
    for (auto& [id, c] : ctlrs) {
        c->revalidate_state();
        if (c->update_pending && held_ctlrs.count(id) == 0 &&
            c->pause(g_shared_ipc != nullptr ? take_reports : std::function<void()>{}) != 0)
            return false;
    }
    return true;
}

bool QorinService::sync_ctlrs() {
    bool kicked = false;
    for (auto& [id, c] : ctlrs) kicked |= c->sync_core_state() != 0;
    return !kicked;
}

int QorinService::revalidate_dgs() {
    // What each group's decisions ask of its lost members, found before the parallel jobs.
    const LossLook& look = losses();
    for (auto& [id, dg] : dgs) {
        const std::vector<std::string>& lost = look.group(id).unrecorded;
        dg->losses_on_no_copy = std::set<std::string>(lost.begin(), lost.end());
    }
    return dg_parallel_exec([](QorinDriveGroup&) { return true; },
                            [this](QorinDriveGroup& dg) {
                                // A group's view of its core changes only while the core is paused:
                                // a held one's waits with its pause.
                                if (dg.ctlr && held_ctlrs.count(dg.ctlr->id) != 0) return 0;
                                if (dg.revalidate_state(ctlrs)) return -1;
                                if (dg.transient_flags & qrapi::DGTF_GONE_OFFLINE) {
                                    dg.transient_clear_mask |= qrapi::DGTF_GONE_OFFLINE;
                                    return dg.pause();
                                }
                                // A neighbour's update costs a steady group no pause.
                                if (dg.ctlr && dg.ctlr->update_pending && !dg.rides_through_core_update())
                                    return dg.pause();
                                return 0;
                            });
}

void QorinService::revalidate_md_dgs() {
    for (auto& [id, md_dg] : md_dgs) md_dg->revalidate_state();
}

bool QorinService::apply_ctlr_transients() {
    std::vector<uint32_t> removed;
    for (auto& [id, c] : ctlrs) {
        if (c->has_transient(qrapi::CTTF_DEL)) {
            c->mark_transient_done(qrapi::CTTF_DEL);
            removed.push_back(id);
        } else if (c->has_transient(qrapi::CTTF_DISABLING)) {
            if (c->disable() < 0) return false;
        } else if (held_ctlrs.count(id) == 0) {
            // A held pause stays asked for: it goes ahead once the loss is recorded.
            c->update_pending = false;
            c->update_all_groups = false;
        }
    }
    for (uint32_t id : removed) {
        ctlrs.erase(id);
        config->remove_controller(id);
    }
    return true;
}

bool QorinService::resume_ctlrs() {
    for (auto& [id, c] : ctlrs) {
        if (!c->paused || c->state != qrapi::CTS_ONLINE) continue;
        const auto info = build_core_resume_info(c);
        QorinCoreClient::ResumeRefusal refusal;
        int rc = c->resume(*info, &refusal);
        // A group whose records the core refuses goes offline; the controller's other groups run on.
        while (rc == QorinController::RESUME_REFUSED) {
            const auto dg = refused_dg(refusal.dg_id, *info);
            if (dg == dgs.end()) {
                c->kick_out(false, true);
                break;
            }
            spdlog::error("DG{}: refused by Controller{}: {}", dg->first, id, refusal.why);
            dg->second->transient_flags |= qrapi::DGTF_GO_OFFLINE;
            dg->second->request_revalidate();
            info->mutable_dg_update_map()->erase(static_cast<uint32_t>(dg->first));
            (*info->mutable_dg_active_map())[static_cast<uint32_t>(dg->first)] = false;
            rc = c->resume(*info, &refusal);
        }
        if (rc != 0) return false;
        clear_core_resume_info(c);
    }
    return true;
}

void QorinService::hold_unrecorded_losses() {
    check_loss_records();
    held_ctlrs = ctlrs_to_hold();
    // Not revalidated while its controller is held, a group is still listed by its members.
    for (auto& [id, dg] : dgs)
        if (dg->ctlr && held_ctlrs.count(dg->ctlr->id) != 0 && ActiveDGState(dg->state)) dg->show_member_states();
}

bool QorinService::check_loss_records() {
    const auto now = qorin_mono_now();
    const LossLook& look = losses();
    bool changed = false;
    for (auto& [id, dg] : dgs) {
        std::vector<std::string> lost;
        std::map<std::string, QorinDriveGroup::LossHeld> held;
        for (const QorinConfig::MemberLoss& loss : look.group(id).losses) {
            if (loss.on_copy) {
                held[loss.guid].since = *loss.since;
                continue;
            }
            // Held by the file alone (no drive kept a copy), it depended on no drive's copy.
            if (loss.recorded) continue;
            // A loss a copy held before, which no copy holds now: the engine serves the group without
            // the member, unless it still holds the writes of its report.
            if (auto seen = dg->loss_copies.find(loss.guid); seen != dg->loss_copies.end()) {
                QorinDriveGroup::LossHeld& was = held[loss.guid] = std::move(seen->second);
                // A loss on a copy at the last check and on none now was held by the copies seen then.
                if (was.holders.empty()) {
                    for (const CheckedCopy& copy : checked_copies)
                        if (copy.epoch >= was.since) was.holders.emplace_back(copy.guid, copy.name);
                }
            }
            lost.push_back(loss.guid);
        }
        std::swap(dg->loss_copies, held);
        if (dg->offline_for_loss_record) {
            if (!lost.empty()) continue;
            dg->offline_for_loss_record = false;
            dg->request_revalidate();
            spdlog::info("DG{}: the loss of its member is on a drive's configuration copy now; the group comes back", id);
            changed = true;
            continue;
        }
        // A group out of service already takes no write.
        if (lost.empty() || !ActiveDGState(dg->state)) continue;
        std::string why;
        if (const auto since = held_writes_since(*dg, lost); since && now >= *since + LOSS_RECORD_BOUND) {
            why = "its writes were held too long";
        } else {
            for (const std::string& guid : lost) {
                const auto seen = dg->loss_copies.find(guid);
                const auto pd = pds.find(guid);
                if (seen == dg->loss_copies.end() || (pd != pds.end() && pd->second->held_writes_since())) continue;
                why = copies_gone(seen->second.holders);
                break;
            }
        }
        if (why.empty()) continue;
        offline_for_loss_record(*dg, lost, why);
        changed = true;
    }
    if (checked_draw != look.draws()) {
        checked_draw = look.draws();
        // In place, so that the names keep their memory from check to check.
        const LossLook::Copies& copies = *look.copies();
        checked_copies.resize(copies.size());
        for (size_t i = 0; i < copies.size(); ++i) {
            CheckedCopy& checked = checked_copies[i];
            checked.guid.clear();
            checked.name.clear();
            if (const auto pd = copies[i].pd.lock()) {
                checked.guid.assign(pd->guid);
                checked.name.assign("PD").append(pd->pdid_str);
            }
            checked.epoch = copies[i].epoch;
        }
    }
    return changed;
}

std::string QorinService::copies_gone(const std::vector<std::pair<std::string, std::string>>& holders) const {
    std::string what;
    for (const auto& [guid, name] : holders) {
        const auto pd = pds.find(guid);
        std::string why;
        if (pd == pds.end() || !pd->second) {
            why = name + " is deleted";
        } else if (!keeps_copy(*pd->second)) {
            why = name + " keeps no copy";
        } else if (!meta_config_copy_eligible(pd->second->pd_type, pd->second->flags, pd->second->state)) {
            why = name + " is " +
                  ((pd->second->flags & qrapi::PDF_FOREIGN) ? std::string("foreign")
                                                            : PDStateToString(pd->second->state, false));
        } else {
            why = name + ": " + config->copy_in_doubt(meta_config_drive(pd->second));
        }
        what += (what.empty() ? "" : ", ") + why;
    }
    return "no copy that held it counts any more (" + what + ")";
}

bool QorinService::settle_loss_record_waits() {
    std::vector<std::shared_ptr<QorinDriveGroup>> waiting;
    for (auto& [id, dg] : dgs)
        if (dg->waits_for_loss_record) waiting.push_back(dg);
    if (waiting.empty()) return false;
    // What the waiting step marked (a member to be rebuilt) is recorded first: in the file, and on a
    // copy where one can take it.
    write_config(true);
    bool again = false;
    for (const auto& dg : waiting) {
        const char* why = std::exchange(dg->waits_for_loss_record, nullptr);
        const std::vector<std::string> lost = unrecorded_losses(*dg);
        if (lost.empty()) {
            // Recorded now: the step goes ahead.
            dg->request_revalidate();
            again = true;
        } else if (!dg->offline_for_loss_record) {
            offline_for_loss_record(*dg, lost, groups_started ? why : "the server starts");
            again = true;
        }
    }
    return again;
}

std::optional<std::chrono::steady_clock::time_point> QorinService::held_writes_since(
    const QorinDriveGroup& dg, const std::vector<std::string>& lost) const {
    std::optional<std::chrono::steady_clock::time_point> since;
    const auto take = [&since](const QorinPhysicalDrive& pd) {
        const auto taken = pd.held_writes_since();
        if (taken && (!since || *taken < *since)) since = taken;
    };
    for (const auto& pd : dg.all_member_pds())
        if (pd) take(*pd);
    // A lost drive that is no member any more still has the engine's report on its loss.
    for (const std::string& guid : lost)
        if (const auto pd = pds.find(guid); pd != pds.end() && pd->second) take(*pd->second);
    return since;
}

std::set<uint32_t> QorinService::ctlrs_holding_writes() {
    std::set<uint32_t> held;
    // A stop pauses every engine whatever it holds: the daemon confirms nothing after it.
    if (shutdown_stage != 0) return held;
    const auto now = qorin_mono_now();
    const LossLook& look = losses();
    std::set<uint32_t> going_offline;
    for (const auto& [id, dg] : dgs) {
        if (!dg->ctlr || !dg->active_on_ctlr(dg->ctlr->id)) continue;
        // A group to be taken out of service needs its controller's pause now, whatever another group
        // of the controller waits for.
        if (dg->offline_for_loss_record) {
            going_offline.insert(dg->ctlr->id);
            continue;
        }
        const auto since = held_writes_since(*dg, look.group(id).unrecorded);
        if (since && now < *since + LOSS_RECORD_BOUND) held.insert(dg->ctlr->id);
    }
    for (uint32_t id : going_offline) held.erase(id);
    return held;
}

std::set<uint32_t> QorinService::ctlrs_awaiting_removal_reports() {
    std::set<uint32_t> held;
    const auto now = qorin_mono_now();
    for (auto it = unreported_removals.begin(); it != unreported_removals.end();) {
        const auto pd = pds.find(it->first);
        const auto dg = pd != pds.end() && pd->second ? dgs.find(pd->second->dg_id) : dgs.end();
        // Its report taken up (that report holds the pause as a loss does from here), waited for long
        // enough, or its group out of service or about to be taken out: nothing to wait for.
        const bool waits = shutdown_stage == 0 && now < it->second + REMOVAL_REPORT_WAIT && dg != dgs.end() &&
                           !pd->second->gpu_state_reported && !pd->second->held_writes_since() && dg->second->ctlr &&
                           ActiveDGState(dg->second->state) && !dg->second->offline_for_loss_record;
        if (!waits) {
            it = unreported_removals.erase(it);
            continue;
        }
        held.insert(dg->second->ctlr->id);
        ++it;
    }
    return held;
}

std::set<uint32_t> QorinService::ctlrs_to_hold() {
    std::set<uint32_t> held = ctlrs_holding_writes();
    held.merge(ctlrs_awaiting_removal_reports());
    return held;
}

bool QorinService::offline_unrecorded_before_resume() {
    bool offline = false;
    for (auto& [id, dg] : dgs) {
        const auto& c = dg->ctlr;
        if (dg->offline_for_loss_record || !c || !c->paused || c->state != qrapi::CTS_ONLINE) continue;
        if (!dg->active_on_ctlr(c->id)) continue;
        const std::vector<std::string> lost = unrecorded_losses(*dg);
        if (lost.empty()) continue;
        // An engine started without the member would acknowledge every write that leaves it out.
        offline_for_loss_record(*dg, lost, groups_started ? "its controller starts again" : "the server starts");
        offline = true;
    }
    return offline;
}

void QorinService::offline_for_loss_record(QorinDriveGroup& dg, const std::vector<std::string>& lost,
                                           const std::string& why) {
    const std::string copies = config->copies_missing();
    spdlog::error("DG{}: the loss of {} is in the configuration file only, on no drive's configuration copy ({}); "
                  "{}: the group goes offline until a copy holds it",
                  dg.dg_id, loss_names(lost), copies.empty() ? "no drive keeps a copy now" : copies, why);
    dg.offline_for_loss_record = true;
    dg.request_revalidate();
}

const LossLook& QorinService::losses() {
    loss_look.refresh(*config, pds, dgs, [this](const QorinPhysicalDrive& pd) { return keeps_copy(pd); });
    return loss_look;
}

std::vector<std::string> QorinService::unrecorded_losses(const QorinDriveGroup& dg) {
    return losses().group(dg.dg_id).unrecorded;
}

std::string QorinService::loss_names(const std::vector<std::string>& guids) const {
    std::string names;
    for (const std::string& guid : guids) {
        const auto pd = pds.find(guid);
        names += (names.empty() ? "" : ", ") + (pd != pds.end() && pd->second ? "PD" + pd->second->pdid_str : guid);
    }
    return names;
}

// The group a core's refusal names, when the refused records hold it.
DGMap::iterator QorinService::refused_dg(int id, const qrcore::CoreResumeInfo& info) {
    if (id < 0 || !info.dg_update_map().contains(static_cast<uint32_t>(id))) return dgs.end();
    return dgs.find(id);
}

int QorinService::resume_dgs() {
    return dg_parallel_exec([](QorinDriveGroup& dg) { return dg.paused; },
                            [](QorinDriveGroup& dg) { return ActiveDGState(dg.state) ? dg.resume() : dg.offline(); });
}

void QorinService::release_held_events() {
    if (!std::exchange(events_held, false)) return;
    if (event_db) event_db->release();
}

void QorinService::push_config_change() {
    notifier->push_change(ResourceType::QORIN_PD, ResourceType::QORIN_DG, ResourceType::QORIN_VD,
                          ResourceType::QORIN_CX, ResourceType::QORIN_ET, ResourceType::QORIN_RT);
    spdlog::debug("[ResourceChange] push resource change: PD, CX, DG, VD, ET, RT. reason: configuration changes.");
}

int QorinService::write_config(bool with_drives) {
    if (!with_drives) return config->write(nullptr, false);
    // The engine's reports taken before this write are confirmed once the file holds them and so does
    // a drive's copy, where the drives keep copies: the writes it holds for them may be acknowledged
    // then, not later for the copy of a drive that hangs.
    return write_config_with_drives([this] { confirm_recorded_reports(); });
}

void QorinService::confirm_recorded_reports() {
    // Most writes come with no report to confirm.
    if (std::none_of(pds.begin(), pds.end(), [](const auto& pd) { return pd.second->held_writes_since().has_value(); }))
        return;
    std::set<std::string> waiting;
    const LossLook& look = losses();
    for (const auto& [id, dg] : dgs)
        for (const std::string& guid : look.group(id).unrecorded) waiting.insert(guid);
    for (auto& [guid, pd] : pds)
        if (waiting.count(guid) == 0) pd->confirm_failure_report();
}

std::vector<std::shared_ptr<QorinPhysicalDrive>> QorinService::copy_keeping_drives(bool warn) {
    std::vector<std::shared_ptr<QorinPhysicalDrive>> drives;
    for (auto& [guid, pd] : pds) {
        // A group that could not be brought up (a failed start) is not managed: its members keep the
        // copy they hold, which still describes it.
        if (warn && pd->pd_type != qrapi::PDT_MD_NVME_PCI && (pd->flags & qrapi::PDF_USED) && dgs.count(pd->dg_id) == 0)
            spdlog::warn("PD{}: used by DG{}, which is not managed; its configuration copy is kept", pd->pdid_str,
                         pd->dg_id);
        if (keeps_copy(*pd)) drives.push_back(pd);
    }
    return drives;
}

bool QorinService::keeps_copy(const QorinPhysicalDrive& pd) const {
    // MD members keep no copy, nor do the members of a group in rescue or not managed.
    if (pd.pd_type == qrapi::PDT_MD_NVME_PCI) return false;
    if (!(pd.flags & qrapi::PDF_USED)) return true;
    const auto it = dgs.find(pd.dg_id);
    return it != dgs.end() && !(it->second->flags & qrapi::DGF_RESCUE);
}

bool QorinService::losses_wait_for_record() {
    const LossLook& look = losses();
    // A group out of service for another reason (a RAID 0 without its member, say) waits for nothing.
    return std::any_of(dgs.begin(), dgs.end(), [&](const auto& entry) {
        const QorinDriveGroup& dg = *entry.second;
        return (ActiveDGState(dg.state) || dg.offline_for_loss_record) && !look.group(entry.first).unrecorded.empty();
    });
}

int QorinService::write_config_with_drives(const std::function<void()>& durable) {
    // A loss waiting for a copy to hold it has its copies tried again at every write; otherwise a
    // failing copy waits for its pause.
    const bool urgent = losses_wait_for_record();
    const auto drives = copy_keeping_drives(true);
    return config->write(&drives, false, durable, urgent);
}

int QorinService::dg_parallel_exec(const std::function<bool(QorinDriveGroup&)>& filter,
                                   const std::function<int(QorinDriveGroup&)>& action) {
    ParallelRunner runner;
    for (auto& [id, dg] : dgs) {
        if (!filter(*dg)) continue;
        runner.run([dg = dg, &action] { return action(*dg); });
    }
    return runner.gather();
}

int QorinService::dg_pre_resume() {
    const int rc = dg_parallel_exec([](QorinDriveGroup& dg) { return dg.paused && ActiveDGState(dg.state); },
                                    [](QorinDriveGroup& dg) { return dg.pre_resume(); });
    if (rc != 0) return -11;
    return write_config(true);
}

uint32_t QorinService::clear_transient_done(uint32_t& raised, uint32_t& done) {
    const uint32_t both = raised & done;
    raised &= ~both;
    done &= ~both;
    return both;
}

void QorinService::unset_transient_flags() {
    for (auto& [guid, pd] : pds) {
        if (clear_transient_done(pd->transient_flags, pd->transient_clear_mask) != 0) pd->state_dirty = true;
        if (pd->gpu_state_reported) {
            const int idx = pd->instance >= 0 ? pd->instance : pd->prev_instance;
            if (idx >= 0 && idx < QORIN_IPC_PD_INSTANCES) {
                if (g_shared_ipc) g_shared_ipc->pd_state[idx] = 0;
            } else if (idx >= 0) {
                spdlog::error("PD{}: GPU instance {} outside the shared drive states, not cleared", pd->pdid_str,
                              idx);
            }
            pd->gpu_state_reported = false;
        }
        // A drive removed before its engine's report keeps the instance that report will name.
        if (unreported_removals.count(guid) == 0) pd->prev_instance = -1;
    }
    for (auto& [id, c] : ctlrs) clear_transient_done(c->transient_flags, c->transient_clear_mask);
    for (auto& [id, dg] : dgs) clear_transient_done(dg->transient_flags, dg->transient_clear_mask);
}

bool QorinService::pick_transform_dg_vd() {
    if (!config->need_transform()) return false;
    if (!transforming_state_changed()) return false;
    bool needed = false;
    for (auto& [id, dg] : dgs) {
        if (!(dg->flags & qrapi::DGF_NEED_TRANSFORM)) continue;
        needed = true;
        const int vd_id = dg->pick_transform_vd();
        if (vd_id >= 0) {
            spdlog::info("Pick transform DG{}/VD{}", id, vd_id);
            transform_dg_id = id;
            return true;
        }
    }
    if (!needed) config->unset_need_transform();
    return false;
}

bool QorinService::transforming_state_changed() {
    if (transform_dg_id < 0) return true;
    const auto it = dgs.find(transform_dg_id);
    if (it == dgs.end()) {
        spdlog::info("Ignore non-existent transform DG: {}", transform_dg_id);
        return true;
    }
    if (it->second->flags & qrapi::DGF_TRANSFORMING) return false;
    transform_dg_id = -1;
    return true;
}
