// The upgrade of stored configurations of older layouts and older product versions. Old layouts
// keep their records in forms this program no longer reads; each step rewrites one of them, and a
// file passes through every step after its own layout, all in memory: the caller writes the result
// only when the whole chain succeeded.
#include "server/config/config_upgrade.h"

#include "server/config/drive_group_basics.h"
#include "server/config/qorin_config.h"
#include "server/config/record_ids.h"
#include "server/config/resource_serial.h"
#include "server/config/resource_uuid.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_clock.h"
#include "common/base/qorin_os_files.h"
#include "common/nvme/nvme_sysfs.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>
#include <set>

namespace {

constexpr uint32_t FIRST_PD_TABLE_BY_ID = 3;  // layouts below keep drives by GUID
constexpr uint64_t FIRST_VERSION_WITHOUT_RESYNC = 0x105000002A6;  // 1.5.0 build 678
constexpr uint32_t PCI_TIMEOUT_MS = 120000;
constexpr uint32_t OTHER_TIMEOUT_MS = 20000;
constexpr const char* LEGACY_FW_REV = "0.01";
constexpr const char* FAILED_PD_GUID_PREFIX = "uuid.xxx-upgrade-failed-pd-";
constexpr size_t FABRIC_NS_GUID_PREFIX_LEN = 13;

PdGuidResolver s_resolver = nullptr;

std::mutex s_connector_lock;
// Made on first use: areas bind their connector from their own static initialisers.
UpgradeTargetConnector& connector_slot() {
    static UpgradeTargetConnector connector;
    return connector;
}

std::shared_ptr<void> connect_target(const qrapi::NVMeoFTarget& target, const std::string& host_uuid) {
    UpgradeTargetConnector connector;
    {
        std::lock_guard<std::mutex> g(s_connector_lock);
        connector = connector_slot();
    }
    if (connector) return connector(target, host_uuid);
    spdlog::warn("No NVMe-oF host here to connect target {} {} {} {}; only drives already connected are found",
                 target.trans_type(), target.trans_addr(), target.addr_fam(), target.srvc_id());
    return nullptr;
}

// The old layouts' steps walk VDs 0..n-1, member slots 0..n-1 and stripes of a RAID mode; a table
// that breaks this cannot be upgraded faithfully, so the whole upgrade stops with what is wrong.
bool check_old_tables(const qrapi::QorinConfig& conf, uint32_t from) {
    if (from < FIRST_PD_TABLE_BY_ID) {
        for (const auto& [id, guid] : conf.pd_id_map()) {
            if (conf.pd_map().count(guid) == 0) {
                spdlog::error("Cannot upgrade config: PD{} names GUID {} without a drive record", id, guid);
                return false;
            }
        }
    }
    if (from >= 4) return true;  // the later steps look records up by key
    for (const auto& [dg_id, dg] : conf.dg_map()) {
        const int vds = dg.virtual_drives_map_size();
        for (int k = 0; k < vds; ++k) {
            if (dg.virtual_drives_map().count(k) == 0) {
                spdlog::error("Cannot upgrade config: DG{} has VD ids other than 0 to {}", dg_id, vds - 1);
                return false;
            }
        }
        const int members = dg.physical_drives_map_size();
        for (int k = 0; k < members; ++k) {
            if (dg.physical_drives_map().count(k) == 0) {
                spdlog::error("Cannot upgrade config: DG{} has member slots other than 0 to {}", dg_id, members - 1);
                return false;
            }
        }
        if (dg.mode() < qrapi::DGM_RAID0 || dg.mode() > qrapi::DGM_RAID6) {
            spdlog::error("Cannot upgrade config: DG{} has mode {}, not a RAID level", dg_id,
                          static_cast<int>(dg.mode()));
            return false;
        }
        if (get_data_pd_num(dg.mode(), members) < 1) {
            spdlog::error("Cannot upgrade config: DG{} has {} members, too few for its mode", dg_id, members);
            return false;
        }
    }
    return true;
}

// Step for layout 0: VDs lay one after the other from the group's start.
void set_block_offsets(qrapi::QorinConfig& conf) {
    for (auto& [dg_id, dg] : *conf.mutable_dg_map()) {
        auto& vds = *dg.mutable_virtual_drives_map();
        uint64_t offset = 0;
        for (int k = 0; k < static_cast<int>(vds.size()); ++k) {
            vds[k].set_block_offset(offset);
            offset += vds[k].block_num();
        }
    }
}

// Step for layouts below 2: no VD has a stripe-cache drive.
void clear_cache_links(qrapi::QorinConfig& conf) {
    for (auto& [dg_id, dg] : *conf.mutable_dg_map()) {
        auto& vds = *dg.mutable_virtual_drives_map();
        for (int k = 0; k < static_cast<int>(vds.size()); ++k) vds[k].set_cache_dg_vd_id(-1);
    }
}

// Namespace 1 of the subsystem named `nqn`, or none.
const NVMeNamespace* namespace_1_of(const NVMeRoot& root, const std::string& nqn) {
    for (const auto& [name, subsys] : root.subsystems) {
        if (subsys.subsysnqn != nqn) continue;
        auto ns = subsys.namespaces.find(1);
        return ns != subsys.namespaces.end() ? &ns->second : nullptr;
    }
    return nullptr;
}

// Step for layouts below 5: each exported VD lists the ports it is exported on.
void list_exported_ports(qrapi::QorinConfig& conf) {
    static const std::regex key_expr("dg(\\d+)/vd(\\d+)", std::regex::ECMAScript);
    auto& dgs = *conf.mutable_dg_map();
    auto& targets = *conf.mutable_exported_map();
    for (int32_t id : keys_in_order(targets)) {
        auto& target = targets[id];
        target.set_id(target.port_id());
        for (const std::string& key : keys_in_order(target.subsystems())) {
            std::smatch m;
            if (!std::regex_match(key, m, key_expr)) continue;
            int32_t dg_id = 0, vd_id = 0;
            const std::string dg_text = m[1].str(), vd_text = m[2].str();
            if (std::from_chars(dg_text.data(), dg_text.data() + dg_text.size(), dg_id).ec != std::errc() ||
                std::from_chars(vd_text.data(), vd_text.data() + vd_text.size(), vd_id).ec != std::errc()) {
                spdlog::warn("Skipped subsystem {} of port {} during target config upgrade: id out of range", key,
                             target.port_id());
                continue;
            }
            auto dg = dgs.find(dg_id);
            if (dg == dgs.end()) {
                spdlog::warn("Got non-existent DG{} during target config upgrade", dg_id);
                continue;
            }
            auto vd = dg->second.mutable_virtual_drives_map()->find(vd_id);
            if (vd == dg->second.mutable_virtual_drives_map()->end()) {
                spdlog::warn("Got non-existent DG{}/VD{} during target config upgrade", dg_id, vd_id);
                continue;
            }
            vd->second.add_exported_targets(static_cast<uint32_t>(target.port_id()));
        }
        target.clear_subsystems();
    }
}

// Step for layouts below 6, first part: every record gets a resource uuid of its kind.
void assign_resource_uuids(qrapi::QorinConfig& conf) {
    auto& pds = *conf.mutable_pd_map_v3();
    for (int32_t id : keys_in_order(pds)) pds[id].set_uuid(generate_uuid(RES_PD));
    auto& dgs = *conf.mutable_dg_map();
    for (int32_t dg_id : keys_in_order(dgs)) {
        auto& dg = dgs[dg_id];
        dg.set_uuid(generate_uuid(RES_DG));
        auto& vds = *dg.mutable_virtual_drives_map();
        for (int32_t vd_id : keys_in_order(vds)) vds[vd_id].set_uuid(generate_uuid(RES_VD));
    }
    auto& controllers = *conf.mutable_controller_map();
    for (int32_t id : keys_in_order(controllers)) {
        auto& controller = controllers[id];
        controller.set_uuid(generate_uuid(RES_CONTROLLER));
        controller.set_gpu_uuid(controller.uuid_legacy());
    }
    auto& exported = *conf.mutable_exported_map();
    for (int32_t id : keys_in_order(exported)) exported[id].set_uuid(generate_uuid(RES_EXPORTED_TARGET));
    auto& remote = *conf.mutable_target_map();
    for (int32_t id : keys_in_order(remote)) remote[id].set_uuid(generate_uuid(RES_REMOTE_TARGET));
}

// Step for layouts below 6, last parts: consistency-check exclusions name existing groups once, in
// order; the new speeds start as the rebuild speed.
void upgrade_cc_and_speeds(qrapi::QorinConfig& conf) {
    std::set<uint32_t> excluded;
    for (uint32_t dg_id : conf.cc_conf().excluded_dgs()) {
        if (dg_id <= INT32_MAX && conf.dg_map().count(static_cast<int32_t>(dg_id)) != 0) excluded.insert(dg_id);
    }
    auto* cc = conf.mutable_cc_conf();
    cc->clear_excluded_dgs();
    for (uint32_t dg_id : excluded) cc->add_excluded_dgs(dg_id);
    for (auto& [dg_id, dg] : *conf.mutable_dg_map()) {
        dg.set_cc_speed(dg.rebuild_speed());
        dg.set_init_speed(dg.rebuild_speed());
        dg.set_resync_speed(dg.rebuild_speed());
    }
}

// Step for layouts below 7: remote drives carry a volatile write cache that is always on.
void set_write_cache_flags(qrapi::QorinConfig& conf) {
    std::set<std::string> fabric_guids;
    for (auto& [id, pd] : *conf.mutable_pd_map_v3()) {
        if (pd.pd_type() == qrapi::PDT_NVME_FABRIC) {
            pd.set_flags(pd.flags() | qrapi::PDF_VWC_SUPPORTED | qrapi::PDF_VWC_ALWAYS_ON);
            fabric_guids.insert(pd.guid());
        } else if (pd.pd_type() == qrapi::PDT_SCSI) {
            pd.set_flags(pd.flags() | qrapi::PDF_VWC_SUPPORTED);
        }
    }
    for (auto& [dg_id, dg] : *conf.mutable_dg_map()) {
        for (const auto& [slot, guid] : dg.physical_drives_map()) {
            if (fabric_guids.count(guid) != 0) {
                dg.set_flags(dg.flags() | qrapi::DGF_PD_VWC_ON);
                break;
            }
        }
    }
}

// Step for layouts below 8: no copy-back runs; its speed and the transform's follow the rebuild's.
void add_copyback(qrapi::QorinConfig& conf) {
    for (auto& [dg_id, dg] : *conf.mutable_dg_map()) {
        dg.set_copyback_speed(dg.rebuild_speed());
        auto* copyback = dg.mutable_copyback_config();
        copyback->set_running(false);
        copyback->clear_src_pd_guid();
        copyback->clear_dst_pd_guid();
        copyback->set_spare(false);
        dg.set_transform_speed(dg.rebuild_speed());
    }
}

void drop_old_tables(qrapi::QorinConfig& conf) {
    conf.clear_pd_map();
    conf.clear_pd_id_map();
    for (auto& [id, target] : *conf.mutable_exported_map()) target.clear_subsystems();
}

}  // namespace

void qorin_set_pd_guid_resolver(PdGuidResolver resolver) { s_resolver = resolver; }

void qorin_set_upgrade_target_connector(UpgradeTargetConnector connector) {
    std::lock_guard<std::mutex> g(s_connector_lock);
    connector_slot() = std::move(connector);
}

bool QorinConfig::upgrade_config() {
    const uint32_t from = conf.config_ver();
    if (from >= config_version) return true;
    if (!check_old_tables(conf, from)) return false;

    if (from == 0) set_block_offsets(conf);
    if (from < 2) clear_cache_links(conf);
    if (from < FIRST_PD_TABLE_BY_ID && !upgrade_pd_table()) return false;
    if (from < 4 && !upgrade_dg_identity()) return false;
    if (from < 5) list_exported_ports(conf);
    if (from < 6) {
        assign_resource_uuids(conf);
        if (!upgrade_md_file()) return false;
        upgrade_cc_and_speeds(conf);
    }
    if (from < 7) set_write_cache_flags(conf);
    if (from < 8) add_copyback(conf);
    drop_old_tables(conf);
    return true;
}

// Step for layouts below 3: drives are kept by id, and remote drives, then named by the NQN of
// their subsystem, by the WWID of its first namespace.
bool QorinConfig::upgrade_pd_table() {
    if (s_resolver == nullptr) {
        spdlog::error("Cannot upgrade config: no drive lookup is linked into this program");
        return false;
    }
    // Held to the end of the step: the drives behind the targets must stay connected for the scan.
    std::vector<std::shared_ptr<void>> connections;
    for (int32_t id : keys_in_order(conf.target_map())) {
        const auto& target = conf.target_map().at(id);
        spdlog::info("Qorin config upgrading, and trying to connect target {} {} {} {}.", target.trans_type(),
                     target.trans_addr(), target.addr_fam(), target.srvc_id());
        connections.push_back(connect_target(target, uuid_str()));
    }
    // Controllers that were just connected show their namespaces a moment later.
    qorin_sleep_for(std::chrono::seconds(1));
    NVMeRoot root;
    if (int rc = qorin_nvme_scan(root); rc < 0) {
        spdlog::error("Cannot upgrade config: NVMe scan failed: {}", std::strerror(-rc));
        return false;
    }

    std::map<std::string, std::string> renamed;
    for (int32_t id : keys_in_order(conf.pd_id_map())) {
        const std::string& guid = conf.pd_id_map().at(id);
        qrapi::PhysicalDriveConfig pd = conf.pd_map().at(guid);  // checked by check_old_tables
        std::string path;
        qrapi::PhysicalDriveType type = qrapi::PDT_UNKNOWN;
        if (s_resolver(guid, path, type, &root) < 0) {
            spdlog::warn("Not found guid: {}, directly specify the type {}", guid,
                         static_cast<int>(qrapi::PDT_NVME_FABRIC));
            type = qrapi::PDT_NVME_FABRIC;
        }
        std::string new_guid = guid;
        if (type == qrapi::PDT_NVME_FABRIC) {
            const NVMeNamespace* ns1 = namespace_1_of(root, guid);
            if (ns1 != nullptr) {
                new_guid = ns1->wwid;
            } else {
                spdlog::warn("Cannot find NS1 of {} within nvme fabric", guid);
                new_guid = FAILED_PD_GUID_PREFIX + std::to_string(id);
                spdlog::warn("Changed the uuid to {}", new_guid);
            }
        } else if (type == qrapi::PDT_NVME_FABRIC_NS) {
            if (guid.size() <= FABRIC_NS_GUID_PREFIX_LEN) {
                spdlog::error("Cannot upgrade config: PD{} GUID {} is too short for an NVMe-oF namespace", id, guid);
                return false;
            }
            new_guid = guid.substr(FABRIC_NS_GUID_PREFIX_LEN);
            type = qrapi::PDT_NVME_FABRIC;
        }
        pd.set_guid(new_guid);
        pd.set_pd_type(type);
        pd.set_timeout_ms(type == qrapi::PDT_NVME_PCI ? PCI_TIMEOUT_MS : OTHER_TIMEOUT_MS);
        renamed[guid] = new_guid;
        (*conf.mutable_pd_map_v3())[id] = std::move(pd);
    }

    for (auto& [dg_id, dg] : *conf.mutable_dg_map()) {
        const uint64_t sync_pos = dg.sync_pos();
        const uint32_t flags = dg.flags();
        for (auto& [slot, guid] : *dg.mutable_physical_drives_map()) {
            auto found = renamed.find(guid);
            if (found != renamed.end()) guid = found->second;
        }
        dg.set_init_type(sync_pos != 0 && (flags & qrapi::DGF_INIT) != 0 ? qrapi::DGIT_BACKGROUND
                                                                         : qrapi::DGIT_DEFAULT);
    }
    return true;
}

// Step for layouts below 4: a controller record, the system uuid, each group's NVMe identity and
// stripe-aligned sizes, and the exported subsystems' names.
bool QorinConfig::upgrade_dg_identity() {
    if (conf.controller_map().count(0) == 0) {
        auto& controller = (*conf.mutable_controller_map())[0];
        controller.set_id(0);
        controller.set_flags(0);
    }
    if (conf.uuid_high() == 0) conf.set_uuid_high(gen_random_64());
    if (conf.uuid_low() == 0) conf.set_uuid_low(gen_random_64());

    auto& dgs = *conf.mutable_dg_map();
    for (int32_t dg_id : keys_in_order(dgs)) {
        auto& dg = dgs[dg_id];
        const int members = dg.physical_drives_map_size();
        std::string text = std::to_string(static_cast<int>(dg.mode()));
        for (int slot = 0; slot < members; ++slot) text += dg.physical_drives_map().at(slot);
        text += std::to_string(dg.dg_id()) + std::to_string(dg.block_num());
        const std::string serial = serial_of_text(text);
        dg.set_nqn(std::string(QORIN_DG_NQN_PREFIX) + QORIN_MODEL + serial);
        dg.set_model(QORIN_MODEL);
        dg.set_serial(serial);
        dg.set_fw_rev(LEGACY_FW_REV);
        dg.set_flags(dg.flags() & ~static_cast<uint32_t>(qrapi::DGF_AUTO_FAILOVER));
        dg.set_prefer_controller(0);

        const uint64_t d = static_cast<uint64_t>(get_data_pd_num(dg.mode(), members));
        if (dg.block_num() % d != 0) {
            const uint64_t aligned = (dg.block_num() / d + 1) * d;
            spdlog::info("DG{}: dg_block_num ({}) is not stripe aligned, changed to {}", dg_id, dg.block_num(),
                         aligned);
            dg.set_block_num(aligned);
        }
        auto& vds = *dg.mutable_virtual_drives_map();
        const int last = static_cast<int>(vds.size()) - 1;
        for (int k = 0; k <= last; ++k) {
            auto& vd = vds[k];
            const uint64_t r = (vd.block_offset() + vd.block_num()) % d;
            if (r == 0) continue;
            if (k != last) {
                spdlog::error("DG{}/VD{}: legacy format but cannot be upgraded due to incompatible lba range {}~{}",
                              dg_id, k, vd.block_offset(), vd.block_num());
                return false;
            }
            vd.set_block_num(vd.block_num() + d - r);
            spdlog::info("DG{}/VD{}: legacy format and can be upgraded (lba range {}~{} to {})", dg_id, k,
                         vd.block_offset(), vd.block_num(), vd.block_num());
        }
    }

    auto& targets = *conf.mutable_exported_map();
    for (int32_t id : keys_in_order(targets)) {
        auto& target = targets[id];
        auto& subsystems = *target.mutable_subsystems();
        for (const std::string& key : keys_in_order(subsystems)) {
            auto& subsystem = subsystems[key];
            auto dg = conf.dg_map().find(subsystem.dg_id());
            if (dg == conf.dg_map().end()) {
                spdlog::warn("Skipped subsystem {} of port {} during target config upgrade: DG{} does not exist", key,
                             target.port_id(), subsystem.dg_id());
                continue;
            }
            subsystem.set_name(fmt::format("{}:dg{}vd{}", dg->second.nqn(), subsystem.dg_id(), subsystem.vd_id()));
        }
    }
    return true;
}

// Step for layouts below 6: the Linux MD groups move from their old file into the configuration.
bool QorinConfig::upgrade_md_file() {
    const std::string path = qorin_platform_path(DEPRECATED_QORIN_MD_CONFIG);
    std::string content;
    int rc = qorin_os_read(path, content, false, false);
    if (rc == -ENOENT) return true;
    if (rc < 0) {
        spdlog::error("Failed to open config file {}: {}", path, std::strerror(-rc));
        return false;
    }
    if (content.empty()) return true;
    spdlog::info("Detected config of deprecated qorin_md.conf");
    if (!qorin_md_migration(content)) {
        spdlog::error("Failed to migrate deprecated qorin_md.conf into qorin.conf");
        return false;
    }
    // The file goes only once the upgraded configuration is on disk (get_instance): removed now, a
    // failed write or a crash before it would lose the MD groups.
    md_config_migrated = true;
    spdlog::info("Migrate deprecated qorin_md.conf into qorin.conf done");
    return true;
}

void QorinConfig::remove_deprecated_md_config() {
    if (!md_config_migrated) return;
    md_config_migrated = false;
    if (::unlink(qorin_platform_path(DEPRECATED_QORIN_MD_CONFIG).c_str()) != 0 && errno != ENOENT) {
        spdlog::error("Failed to remove deprecated qorin_md.conf");
    }
}

bool QorinConfig::upgrade_qorin() {
    if (conf.qorin_ver() >= FIRST_VERSION_WITHOUT_RESYNC) return true;
    constexpr uint32_t keeps_sync = qrapi::DGF_INCONSISTENT | qrapi::DGF_RESCUE | qrapi::DGF_ZERO_INIT;
    for (auto& [dg_id, dg] : *conf.mutable_dg_map()) {
        if (dg.mode() == qrapi::DGM_RAID0 || (dg.flags() & keeps_sync) != 0) continue;
        // A running initialisation or resynchronisation restarts from the start instead.
        if ((dg.flags() & (qrapi::DGF_INIT | qrapi::DGF_RESYNC)) == 0) dg.set_flags(dg.flags() | qrapi::DGF_RESYNC);
        dg.set_sync_pos(0);
    }
    return true;
}
