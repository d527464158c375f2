/*
 * Drives a service's commit by taking and releasing its state lock, since the release is what runs
 * the commit. Before the lock is taken, the drive map is rebuilt from the members of the groups,
 * so changes a test made to its groups are seen by that commit.
 */
#include "tests/support/commit_driver.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_update_notifier.h"
#include "server/controller/qorin_controller.h"
#include "server/dg/cc_manager.h"
#include "server/pd/qorin_physical_drive.h"

namespace {

std::shared_ptr<QorinService> make_service() {
    auto service = std::make_shared<QorinService>(nullptr, QorinConfig::get_instance(),
                                                  ResourceUpdateNotifier::get_instance());
    service->event_db = QorinEventDB::get_instance();
    service->cc_mgr = CCManager::get_instance();
    return service;
}

}  // namespace

// The two references alias the service's own maps, so `service` has to be declared, and thus
// initialised, before them.
CommitDriver::CommitDriver() : service(make_service()), ctlrs(service->ctlrs), dgs(service->dgs) {}

CommitDriver::~CommitDriver() {
    // The test owns the controllers' lifetime: it stops their heartbeats.
    dgs.clear();
    service->pds.clear();
}

bool CommitDriver::unset_transient(uint32_t& raised, uint32_t& done) {
    return QorinService::clear_transient_done(raised, done) != 0;
}

void CommitDriver::collect_drives() {
    service->pds.clear();
    for (const auto& [id, dg] : dgs)
        for (const auto& pd : dg->all_member_pds()) service->pds[pd->guid] = pd;
}

void CommitDriver::commit() {
    collect_drives();
    std::unique_lock<StateLock> lock(service->state_lock);
}

void CommitDriver::final_commit() {
    for (auto& [id, dg] : dgs) dg->request_revalidate();
    service->shutdown_stage = 1;
    commit();
}

void CommitDriver::worker_pass() {
    collect_drives();
    std::unique_lock<StateLock> lock(service->state_lock);
    bool kicked = false;
    // `|=` does not short-circuit: the remaining controllers are still polled after one returns
    // nonzero.
    for (auto& [id, c] : ctlrs) kicked |= c->sync_core_state() != 0;
    if (!kicked) service->check_controller_events();
    // Releasing the lock commits.
}
