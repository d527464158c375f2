// The commit flow of the service core, for component tests of controllers and drive groups: the
// driver owns the objects by id and runs one commit in this order:
//  1. every controller, in id order: `sync_core_state`, `revalidate_state`; `pause` when its update
//     is pending; `disable` when CTTF_DISABLING is raised (removing a CTTF_DEL controller from the
//     configuration is the service's, not done here);
//  2. every group, in id order: `revalidate_state` with the controller map, then `pause` (so a group
//     that went active in this revalidation has its kernel queues requeued and reset);
//  3. per controller left paused and ONLINE: `pre_resume` of its active groups, in parallel;
//  4. per such controller: `resume` with a `qrcore::CoreResumeInfo` holding every active group as
//     true in `dg_active_map` and, where the group has one, a copy of its update record in
//     `dg_update_map`; its update-pending mark is cleared; then `clear_update_info` of its active
//     groups;
//  5. every group: `resume` when active, else `offline`;
//  6. the transient flags of the groups' drives, the groups and the controllers: every bit set in
//     both the raised word and the clear mask leaves both (a drive that lost bits is announced).
// After the controllers' `sync_core_state` (step 1, and in every worker pass) the groups' background
// tasks are checked: `check_rebuild_status` of every group that transforms (DGF_TRANSFORMING), is in
// INIT, RESYNC or RECOVERY, or runs a copyback; an ended task asks for a commit, an ended transform
// also picks the next VD to transform (the first group in id order with DGF_NEED_TRANSFORM that has
// one). Step 4 also resets each active group's task type and rate (`reset_rebuild`).
// The background-task check is followed by the controller-event check (`check_core_events`): per
// ONLINE or disabling controller the core's dropped-event counts are summed into one event 40015,
// every group active on it gets its drive-group and drive events (`handle_events`, when it has
// any), and what no group took is cleared.
// `final_commit` is the shutdown's last commit: every group asks for revalidation (so every
// controller with a group pauses), steps 1 and 2 run, and nothing resumes.
// `worker_pass` is one pass of the service's worker loop: `sync_core_state` per controller, the
// background-task check and the controller-event check, then a commit when a task ended.
#pragma once

#include "server/controller/qorin_controller.h"
#include "server/dg/qorin_drive_group.h"

#include <cstdint>
#include <map>
#include <memory>

class CommitDriver {
public:
    using GroupMap = std::map<int32_t, std::shared_ptr<QorinDriveGroup>>;

    void commit();
    void final_commit();
    void worker_pass();
    // True when a task ended and a commit is due.
    bool check_rebuild_status();
    // Hands the events each controller's core reported to the groups active on it.
    static void check_core_events(const ControllerMap& ctlrs, const GroupMap& dgs);
    // Removes the bits set in both words from both; true when any went.
    static bool unset_transient(uint32_t& raised, uint32_t& done);

    ControllerMap ctlrs;
    GroupMap dgs;
};
