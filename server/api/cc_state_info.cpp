/*
 * Copies the scheduler settings and the task table into a reply, looking each excluded or sub-task
 * group up in the service's live group map. The settings and exclusions come first, then one entry
 * per task, and neither part depends on the other. Exclusions and sub-tasks are appended, so a
 * reply that already holds some would list them twice.
 */
#include "server/api/cc_state_info.h"

#include "server/service/qorin_service.h"

#include "server/dg/cc_manager.h"

#include <set>

void fill_cc_state(const QorinService& service, const CCManager& cc_mgr, qrapi::CCDescribeReply* out) {
    const qrapi::CCConfig& conf = cc_mgr.conf;
    out->set_schedule_mode(conf.schedule_mode());
    out->set_schedule_base_epoch(static_cast<int64_t>(conf.base_epoch()));
    out->set_cc_policy(conf.policy());
    out->set_next_schedule_epoch(cc_mgr.get_next_schedule());

    // The ids keep their place even when the group is gone; only existing groups have a uuid, so the
    // two lists need not align.
    const std::set<uint32_t> excluded(conf.excluded_dgs().begin(), conf.excluded_dgs().end());
    for (uint32_t id : excluded) {
        out->add_excluded_dgs(id);
        auto dg = service.dgs.find(static_cast<int32_t>(id));
        if (dg != service.dgs.end() && dg->second) out->add_excluded_dg_uuids(dg->second->uuid);
    }

    auto& tasks = *out->mutable_cur_tasks();
    for (const auto& [ctlr_id, task] : cc_mgr.tasks) {
        // This access creates the entry, so a task still appears when all its sub-tasks are
        // dropped below.
        qrapi::CCTask& entry = tasks[static_cast<uint32_t>(ctlr_id)];
        entry.set_running(task.running());
        entry.set_started_epoch(task.started_epoch());
        entry.set_end_epoch(task.end_epoch());
        entry.set_policy(task.policy());
        entry.set_manual(task.manual());
        entry.set_cur_idx(task.cur_idx());
        entry.set_ctlr_id(task.ctlr_id());
        for (const qrapi::CCSubTask& sub : task.sub_tasks()) {
            auto dg = service.dgs.find(static_cast<int32_t>(sub.dg_id()));
            // A null pointer counts as a group that is gone.
            if (dg == service.dgs.end() || !dg->second) continue;
            qrapi::CCSubTask* copy = entry.add_sub_tasks();
            *copy = sub;
            // Must follow the copy, which would otherwise overwrite it with the uuid stored in the
            // task.
            copy->set_dg_uuid(dg->second->uuid);
        }
    }
}
