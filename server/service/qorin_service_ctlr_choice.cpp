// Which controller runs a new drive group: the load is spread first, and among equally loaded
// controllers the one next to the member drives keeps the data path off the inter-socket link.
#include "server/service/qorin_service.h"

#include "server/controller/qorin_controller.h"
#include "server/pd/qorin_physical_drive.h"

#include <spdlog/spdlog.h>

// Measures load by counting the drive groups whose ctlr is a given controller, afresh from dgs on
// each call. The placement choice ranks online controllers by that count, and the availability
// check condenses controller states into the controller_online flag.
std::vector<std::shared_ptr<QorinDriveGroup>> QorinService::get_running_dgs(uint32_t ctlr_id) {
    spdlog::debug("get running dgs start");
    std::vector<std::shared_ptr<QorinDriveGroup>> running;
    for (const auto& [id, dg] : dgs) {
        if (!dg->ctlr || dg->ctlr->id != ctlr_id) continue;
        spdlog::debug("get running dgs: DG{} running in ctlr{}", id, ctlr_id);
        running.push_back(dg);
    }
    return running;
}

int QorinService::find_available_ctlr(const std::vector<std::shared_ptr<QorinPhysicalDrive>>& drives) {
    if (ctlrs.empty()) return -1;
    // The map sorts by load, so its first entry holds the least loaded controllers: loads of 2, 0
    // and 0 leave two candidates under key 0.
    std::map<size_t, std::vector<std::shared_ptr<QorinController>>> by_load;
    for (const auto& [id, c] : ctlrs) {
        if (c->state != qrapi::CTS_ONLINE) continue;
        by_load[get_running_dgs(c->id).size()].push_back(c);
    }
    // Controllers exist but none is online; begin() below needs an entry.
    if (by_load.empty()) return -1;

    const auto& least = by_load.begin()->second;
    // Stands when the preferred node is negative or matches no candidate.
    int chosen = static_cast<int>(least.front()->id);
    if (least.size() > 1) {
        const int numa = QorinDriveGroup::get_preferred_numa(drives);
        if (numa >= 0) {
            for (const auto& c : least) {
                if (c->numa_node >= 0 && c->numa_node == numa) {
                    chosen = static_cast<int>(c->id);
                    break;
                }
            }
        }
    }
    return chosen;
}

bool QorinService::is_controllers_available() const {
    for (const auto& [id, ctlr] : ctlrs) {
        if (ctlr && ctlr->state == qrapi::CTS_ONLINE) return true;
    }
    return false;
}

// The flag is a snapshot, stale after a controller changes state until this runs again.
void QorinService::update_controller_online() {
    controller_online.store(is_controllers_available(), std::memory_order_release);
}
