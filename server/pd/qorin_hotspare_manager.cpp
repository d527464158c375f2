/*
 * Keeps the map from drive GUID to the groups it serves, and picks a replacement from it. Each
 * change updates the map first, then tells the affected drives to refresh their LED, and finally
 * writes the whole map to the configuration, inverted to group-to-GUIDs. Construction reads that
 * form back. Selection only reads the map, so a chosen hotspare stays registered until a caller
 * unsets it.
 */
#include "server/pd/qorin_hotspare_manager.h"

#include "server/config/qorin_config.h"

#include "common/domain/error_status.h"
#include "common/base/scope_cleaner.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace {

constexpr int GLOBAL_HOTSPARE = -1;

// The drive of a registered GUID; the callers pass every drive of the service, so a miss means a
// registration outlived its drive: warned and skipped.
const std::shared_ptr<QorinPhysicalDrive>* find_pd(const QorinHotspareManager::PDMap& pds, const std::string& guid) {
    auto it = pds.find(guid);
    if (it == pds.end() || !it->second) {
        spdlog::warn("Hotspare {} has no drive, skipped", guid);
        return nullptr;
    }
    return &it->second;
}

}  // namespace

std::shared_ptr<QorinHotspareManager> QorinHotspareManager::instance;

std::shared_ptr<QorinHotspareManager> QorinHotspareManager::get_instance() {
    {
        std::lock_guard<std::mutex> g(g_singleton_lock);
        if (instance) return instance;
    }
    // Outside g_singleton_lock, which the configuration's own accessor takes.
    std::shared_ptr<QorinConfig> config = QorinConfig::get_instance();
    std::lock_guard<std::mutex> g(g_singleton_lock);
    // Checked again because another thread may have created the object while the lock was
    // released.
    if (instance) return instance;
    if (g_shutdown_cleaner == nullptr) BUGCHECK();  // main creates the cleaner before any singleton
    instance = std::make_shared<QorinHotspareManager>(std::move(config));
    // Drops only the static reference; callers that still hold the pointer keep the object alive.
    g_shutdown_cleaner->add([] { instance.reset(); });
    return instance;
}

QorinHotspareManager::QorinHotspareManager(std::shared_ptr<QorinConfig> config_) : config(std::move(config_)) {
    load_config();
}

bool QorinHotspareManager::is_hotspare(const std::string& guid) const { return hotspares.count(guid) != 0; }

bool QorinHotspareManager::is_global_hotspare(const std::string& guid) const {
    auto it = hotspares.find(guid);
    return it != hotspares.end() && it->second.count(GLOBAL_HOTSPARE) != 0;
}

void QorinHotspareManager::get_target_dgs(const std::string& guid, std::set<int>& out) const {
    out.clear();
    if (auto it = hotspares.find(guid); it != hotspares.end()) out = it->second;
}

void QorinHotspareManager::set_hotspare(const std::shared_ptr<QorinPhysicalDrive>& pd, const std::set<int>& dgs) {
    // An empty set is never stored, because is_hotspare tests only whether the GUID is present.
    if (dgs.empty()) hotspares.erase(pd->guid);
    else hotspares[pd->guid] = dgs;
    pd->led_state_changed();
    update_config();
}

void QorinHotspareManager::unset_hotspare(const std::shared_ptr<QorinPhysicalDrive>& pd) {
    hotspares.erase(pd->guid);
    pd->led_state_changed();
    update_config();
}

void QorinHotspareManager::unset_hotspare(int dg_id, const PDMap& pds) {
    for (auto it = hotspares.begin(); it != hotspares.end();) {
        // With sets {3} and {3, -1}, removing group 3 unregisters the first drive and leaves the
        // second as a global hotspare.
        it->second.erase(dg_id);
        if (!it->second.empty()) {
            ++it;
            continue;
        }
        // Copied first, since erasing the entry destroys its key.
        const std::string guid = it->first;
        it = hotspares.erase(it);
        // The LED reads the registration: it must be gone when the drive asks.
        if (const auto* pd = find_pd(pds, guid)) (*pd)->led_state_changed();
    }
    update_config();
}

int QorinHotspareManager::get_hotspare(int dg_id, const CheckFn& check, const std::shared_ptr<QorinPhysicalDrive>& old_pd,
                                       const PDMap& pds, std::string& out_guid) const {
    for (const auto& [guid, dgs] : hotspares) {
        // Dedicated and global hotspares rank equally, so GUID order alone decides between them.
        if (dgs.count(dg_id) == 0 && dgs.count(GLOBAL_HOTSPARE) == 0) continue;
        const auto* pd = find_pd(pds, guid);
        if (pd == nullptr || (*pd)->state != qrapi::PDS_UNCONFIGURED_GOOD) continue;
        // Each candidate gets its own attributes object, because the check receives it by
        // non-const reference and may alter it.
        QorinPhysicalDrive::PDAttrs attrs = (*pd)->attrs();
        std::string err;
        if (check(old_pd, attrs, err) != 0) continue;
        out_guid = guid;
        return 0;
    }
    return -ENOENT;
}

void QorinHotspareManager::update_config() {
    if (!config) return;
    // For example, A with {-1, 2} and B with {2} become -1 with {A} and 2 with {A, B}. A group
    // without hotspares does not appear.
    std::map<int, std::set<std::string>> by_dg;
    for (const auto& [guid, dgs] : hotspares)
        for (int dg : dgs) by_dg[dg].insert(guid);
    config->update_hotspares(by_dg);
}

// Adds to the map without clearing it. A stored group with no GUIDs creates no entry, so no empty
// set arises.
void QorinHotspareManager::load_config() {
    if (!config) return;
    for (const auto& [dg, pds] : config->stored().hotspares())
        for (const auto& guid : pds.pd_guids()) hotspares[guid].insert(dg);
}
