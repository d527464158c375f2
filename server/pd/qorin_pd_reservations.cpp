// The base reservation operations of a drive: exclusive write while in use, and the check that turns
// a preemption by another host into the FOREIGN state.
#include "server/pd/qorin_physical_drive.h"

#include "server/config/qorin_config.h"

#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

int QorinPhysicalDrive::do_resv_check(resv_check_t, uint64_t&) { BUGCHECK(); }
int QorinPhysicalDrive::do_resv_acquire(uint64_t) { BUGCHECK(); }
int QorinPhysicalDrive::do_resv_release() { BUGCHECK(); }
int QorinPhysicalDrive::do_resv_register() { BUGCHECK(); }
void QorinPhysicalDrive::do_resv_unregister() { BUGCHECK(); }

int QorinPhysicalDrive::acquire_excl_write() {
    if (!support_resv()) return 0;
    if (!ExistedPDState(state)) {
        spdlog::debug("PD{}: skip acquiring excl write in state {}", pd_id, PDStateToString(state, false));
        return 0;
    }
    uint64_t key = 0;
    if (int rc = do_resv_check(RCT_HOLDER, key); rc != 0) {
        spdlog::error("PD{}: Failed to check reservation status: {}", pd_id, rc);
        hot_removed(PDRM_REMOVED);
        return rc;
    }
    // A key found here belongs to another host: acquiring with it preempts that host.
    if (int rc = do_resv_acquire(key); rc != 0) {
        spdlog::error("PD{}: Failed to acquire reservation excl-write: {}", pd_id, rc);
        hot_removed(PDRM_REMOVED);
        return rc;
    }
    spdlog::debug("PD{}: excl-write acquired", pd_id);
    return 0;
}

void QorinPhysicalDrive::release_excl_write() {
    if (!support_resv()) return;
    if (!ExistedPDState(state)) {
        spdlog::debug("PD{}: skip releaseing excl-write in state {}", pd_id, PDStateToString(state, false));
        return;
    }
    if (int rc = do_resv_release(); rc != 0)
        spdlog::error("PD{}: Failed to release reservation excl-write: {}", pd_id, rc);
    else
        spdlog::debug("PD{}: excl-write released", pd_id);
}

int QorinPhysicalDrive::check_resv_status() {
    if (!support_resv() || (flags & qrapi::PDF_FOREIGN) || !ExistedPDState(state)) return 0;
    uint64_t key = 0;
    if (int rc = do_resv_check(RCT_HOLDER, key); rc != 0) {
        // A report that cannot be read is no proof of a preemption.
        spdlog::warn("PD{}: Failed to check reservation status: {}", pd_id, rc);
        return 0;
    }
    if (key == 0) {
        spdlog::debug("PD{}: check_resv_status OK", pd_id);
        return 0;
    }
    spdlog::warn("PD{}: reservation have been preempted!", pd_id);
    // Registered again so that this host can take the drive back once the operator imports it.
    do_resv_register();
    change_flags(qrapi::PDF_FOREIGN, true);
    return 1;
}
