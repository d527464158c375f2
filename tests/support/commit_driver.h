// The service core's commit for component tests of controllers and drive groups: a `QorinService`
// without initialisation whose controller and group maps the test fills, with the drives of its
// groups in its drive map at each commit. `commit` is the service's commit, as a state-lock
// holder's release runs it; `worker_pass` is the core-polling part of a worker pass: every
// controller's `sync_core_state`, then (when none was kicked out) the controller-event check, and
// the commit that ends every pass. `final_commit` is the shutdown's last commit: every group asks
// for revalidation (so each controller with a group pauses, and its groups with it), then the
// service's commit runs with the shutdown begun, which revalidates and resumes nothing.
#pragma once

#include "server/service/qorin_service.h"

#include <cstdint>
#include <map>
#include <memory>

class CommitDriver {
public:
    using GroupMap = DGMap;

    // On the configuration, notifier, event log and consistency-check singletons of the test.
    CommitDriver();
    ~CommitDriver();
    CommitDriver(const CommitDriver&) = delete;
    CommitDriver& operator=(const CommitDriver&) = delete;

    void commit();
    void final_commit();
    void worker_pass();
    // Removes the bits set in both words from both; true when any went.
    static bool unset_transient(uint32_t& raised, uint32_t& done);

    std::shared_ptr<QorinService> service;
    ControllerMap& ctlrs;
    GroupMap& dgs;

private:
    void collect_drives();
};
