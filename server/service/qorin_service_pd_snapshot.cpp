// The drives by PD id for the requests that take no service mutex.
#include "server/service/qorin_service.h"

#include "server/pd/qorin_physical_drive.h"

#include <memory>

void QorinService::publish_pd_snapshot() {
    // Most commits change no drive: the published map is kept when it names the same drives.
    const std::shared_ptr<const PDSnapshot> current = pd_snapshot();
    bool same = current && current->size() == pds.size();
    if (same) {
        for (const auto& [guid, pd] : pds) {
            auto found = current->find(pd->pd_id);
            if (found == current->end() || found->second.owner_before(pd) || pd.owner_before(found->second)) {
                same = false;
                break;
            }
        }
    }
    if (same) return;
    auto next = std::make_shared<PDSnapshot>();
    for (const auto& [guid, pd] : pds) (*next)[pd->pd_id] = pd;
    pd_snapshot_.store(std::move(next), std::memory_order_release);
}
