/*
 * Locates a drive on the PCI bus from its NQN and stores what follows from that in the drive
 * object. The function's address leads to the slot above it, and the slot address decides LED
 * support and slot id. The update variant runs the same chain and adds the move to the missing
 * state. The NUMA query is separate: it reads the subsystem tree, not the stored addresses.
 */
#include "server/pd/nvme_pci_function.h"

#include "server/config/qorin_config.h"
#include "server/led/qorin_led_manager.h"

#include "common/domain/state_predicates.h"
#include "common/nvme/nvme_binding.h"
#include "common/nvme/nvme_sysfs.h"
#include "common/pci/pci_access.h"

#include <spdlog/spdlog.h>

int find_nvme_pci_function(QorinPhysicalDrive& pd) {
    int rc = qorin_os_nvme_get_bdf_by_nqn(pd.guid, pd.bdf, false);
    if (rc < 0) {
        spdlog::warn("Failed to get bdf: nqn {} rc {}", pd.guid, rc);
        pd.led_supported = false;
        return rc;
    }
    // The lookup fills a copy, so a failed read leaves the last known slot address in the drive.
    pci_bdf_t upstream = pd.slot_bdf;
    if (int up = qorin_os_pci_get_upstream(pd.bdf, upstream); up < 0) {
        spdlog::warn("Failed to get slot bdf: nqn {} rc {}", pd.guid, up);
        pd.led_supported = false;
        return 0;
    }
    pd.slot_bdf = upstream;
    spdlog::info("PD{} slot bdf {}", pd.pdid_str, qorin_os_pci_dev_addr(pd.slot_bdf));
    pd.config->backup_pd_slot_bdf(pd.conf_view());
    pd.led_supported = pd.led_mgr && pd.led_mgr->is_led_supported(pd.slot_bdf);
    if (pd.led_supported) {
        pd.led_mgr->update_slot_info(pd.slot_bdf, -1);
        // Unchanged when the slot is not registered with the LED configuration.
        pd.led_mgr->get_slot_id_by_slot_bdf(pd.slot_bdf, pd.slot_id);
    }
    return 0;
}

int update_nvme_pci_bdf(QorinPhysicalDrive& pd) {
    if (int rc = find_nvme_pci_function(pd); rc < 0) {
        pd.set_missing();
        return rc;
    }
    return 0;
}

int nvme_subsys_numa_node(const QorinPhysicalDrive& pd, bool module_class) {
    if (!ExistedPDState(pd.state)) return -1;
    NVMeSubsys subsys;
    if (int rc = qorin_nvme_lookup_subsys(pd.guid, module_class, subsys); rc < 0) {
        spdlog::warn("Failed to find nqn: {}, rc={}", pd.guid, rc);
        return -1;
    }
    return subsys.get_numa_node();
}
