// The hotspare drives: unconfigured drives that stand ready to replace a failed member, dedicated
// to drive groups or global (-1: every group). One object per process; its map is kept in the
// configuration (drive-group id -> GUIDs) and rebuilt from it at start.
//
// No lock of its own: used under the service's state lock (creation under g_singleton_lock).
#pragma once

#include "server/pd/qorin_physical_drive.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class QorinConfig;

class QorinHotspareManager {
public:
    using PDMap = std::map<std::string, std::shared_ptr<QorinPhysicalDrive>>;
    // 0 accepts the drive as the replacement of `old_pd`.
    using CheckFn = std::function<int(const std::shared_ptr<QorinPhysicalDrive>& old_pd,
                                      QorinPhysicalDrive::PDAttrs& attrs, std::string& err)>;

    // Empty until the first get_instance; emptied by the shutdown clean-up.
    static std::shared_ptr<QorinHotspareManager> instance;
    static std::shared_ptr<QorinHotspareManager> get_instance();

    // Loads the map from `config`.
    explicit QorinHotspareManager(std::shared_ptr<QorinConfig> config);
    QorinHotspareManager(const QorinHotspareManager&) = delete;
    QorinHotspareManager& operator=(const QorinHotspareManager&) = delete;

    bool is_hotspare(const std::string& guid) const;
    bool is_global_hotspare(const std::string& guid) const;
    // `out` is cleared, then filled with the hotspare's groups (empty when not a hotspare).
    void get_target_dgs(const std::string& guid, std::set<int>& out) const;
    // Registers `pd` for `dgs` (replacing its earlier set); an empty set unregisters it.
    void set_hotspare(const std::shared_ptr<QorinPhysicalDrive>& pd, const std::set<int>& dgs);
    void unset_hotspare(const std::shared_ptr<QorinPhysicalDrive>& pd);
    // Group `dg_id` is gone: removed from every set; a hotspare left with none is unregistered.
    void unset_hotspare(int dg_id, const PDMap& pds);
    // The first hotspare in GUID order that serves `dg_id`, is UNCONFIGURED_GOOD and passes
    // `check`: 0 with its GUID in `out_guid`, -2 when none fits.
    int get_hotspare(int dg_id, const CheckFn& check, const std::shared_ptr<QorinPhysicalDrive>& old_pd,
                     const PDMap& pds, std::string& out_guid) const;

    // Writes the inverted map into the configuration; reads it from there.
    void update_config();
    void load_config();

    std::map<std::string, std::set<int>> hotspares;  // GUID -> drive-group ids, never an empty set
    std::shared_ptr<QorinConfig> config;
};
