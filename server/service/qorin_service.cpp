#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_update_notifier.h"
#include "server/controller/qorin_controller.h"
#include "server/controller/qorin_core_client.h"
#include "server/dg/cc_manager.h"
#include "server/led/qorin_led_manager.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/exported_target.h"
#include "server/vd/nvme_fabric_target.h"


#include <spdlog/spdlog.h>

#include <utility>

void StateLock::unlock() {
    service->commit(false);
    mutex.unlock();
}

QorinService::QorinService(std::shared_ptr<QorinHandle> handle, std::shared_ptr<QorinConfig> config,
                           std::shared_ptr<ResourceUpdateNotifier> notifier, int port)
    : handle(std::move(handle)), config(std::move(config)), notifier(std::move(notifier)), port(port) {}

QorinService::~QorinService() {
    // A worker stopped without Shutdown leaves the watcher ending on its own.
    if (report_watcher.joinable()) {
        worker_running = false;
        report_watcher.join();
    }
    // The clean-ups still registered empty members of this object: they run while the members
    // exist, before the members go in reverse declaration order.
    cleaner.reset();
}

namespace {
// Empties the member and logs the release; run from the service's cleaner.
template <typename T>
std::function<void()> release_of(std::shared_ptr<T>& member, const char* line) {
    return [&member, line] {
        member.reset();
        spdlog::info("{}", line);
    };
}
}  // namespace

int QorinService::PrepareMgrs() {
    std::lock_guard<std::mutex> plain(state_lock.plain());
    // On failure every release registered so far runs at once, last obtained first.
    ScopeCleaner rollback;
    rollback.add_final([this] { cleaner = std::make_unique<ScopeCleaner>(); });

    led_mgr = QorinLedManager::get_instance();
    if (!led_mgr) {
        spdlog::error("Failed to initialize led manager");
        return -22;
    }
    cleaner->add(release_of(led_mgr, "LedManager shutdown"));
    // The CC and hotspare managers are taken as they come.
    cc_mgr = CCManager::get_instance();
    cleaner->add(release_of(cc_mgr, "CCManager shutdown"));
    hotspare_mgr = QorinHotspareManager::get_instance();
    cleaner->add(release_of(hotspare_mgr, "HotspareManager shutdown"));

    event_db = QorinEventDB::get_instance();
    if (!event_db) {
        spdlog::error("Failed to initialize event DB");
        return -22;
    }
    cleaner->add(release_of(event_db, "EventDB shutdown"));
    rollback.clear_final();
    return 0;
}
