/*
 * Keeps this host connected to the NVM subsystems that a remote target's discovery log lists, and
 * turns changes in their namespaces into add and remove events. refresh_ctrls puts connected NQNs
 * in check_set, takes out those found live, and puts new connections in lookup_set. refresh_subs
 * reads the namespaces of the new ones, drops the controllers left in check_set and empties both
 * sets. report_event delivers and clears the collected events. A new round is refused until both
 * sets and the events are empty, so the three calls must run in that order.
 */
#include "server/vd/nvme_fabric_target.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/nvme/nvme_sysfs.h"
#include "server/config/config_upgrade.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

constexpr int RDMA_IO_QUEUES = 4;
constexpr int RECONNECT_DELAY_S = 10;
constexpr int CTRL_LOSS_TMO_S = 5;
constexpr int KEEP_ALIVE_TMO_S = 30;
constexpr int DISCOVERY_LOG_RETRIES = 10;
constexpr uint8_t NVMF_SUBTYPE_NVME = 2;
// Counted from the start of the log header, whereas the next three constants describe fields
// within one entry.
constexpr size_t DISC_NUMREC_OFFSET = 8;
constexpr size_t DISC_SUBTYPE_OFFSET = 2;
constexpr size_t DISC_SUBNQN_OFFSET = 256;
constexpr size_t DISC_SUBNQN_SIZE = 256;

// Writing to this sysfs attribute makes the kernel tear the controller down. The write's result is
// passed on, so refresh_subs can tell a controller that is already gone (-ENOENT) from a real
// failure.
int del_ctrl(const std::string& ctrl_dir) {
    return qorin_os_write(qorin_platform_path(ctrl_dir + "/delete_controller"), "1", false, false, 0644);
}

NvmfOptions make_options(int nr_io_queues) {
    NvmfOptions o;
    o.nr_io_queues = nr_io_queues;
    o.reconnect_delay = RECONNECT_DELAY_S;
    o.ctrl_loss_tmo = CTRL_LOSS_TMO_S;
    o.keep_alive_tmo = KEEP_ALIVE_TMO_S;
    o.tos = -1;
    return o;
}

// The log comes from the remote target: the record count is trusted only as far as entries were read.
size_t disc_log_records(const std::vector<uint8_t>& log) {
    // Also covers the empty log that discover returns on failure; without this test the
    // subtraction below would wrap around to a huge size.
    if (log.size() < NVMF_DISC_LOG_HEADER_SIZE) return 0;
    uint64_t numrec = 0;
    // The count is little-endian on the wire and is built byte by byte, whatever the host's byte
    // order: bytes 02 01 followed by zeros give 2 + 256 = 258.
    for (size_t i = 0; i < sizeof numrec; ++i) numrec |= uint64_t(log[DISC_NUMREC_OFFSET + i]) << (8 * i);
    // Rounds down, so a partly read last entry is not counted. A header claiming 10 records with
    // room for 3 entries yields 3.
    const uint64_t read = (log.size() - NVMF_DISC_LOG_HEADER_SIZE) / NVMF_DISC_LOG_ENTRY_SIZE;
    return static_cast<size_t>(std::min(numrec, read));
}

// The subsystem NQN of an entry: up to its NUL, cut at the field's end when it has none.
std::string entry_subnqn(const uint8_t* entry) {
    const char* nqn = reinterpret_cast<const char*>(entry + DISC_SUBNQN_OFFSET);
    return std::string(nqn, strnlen(nqn, DISC_SUBNQN_SIZE));
}

// Compares by WWID rather than by nsid, so a namespace that returns under another nsid counts as
// unchanged.
std::set<std::string> ns_wwids(const NVMeSubsys& subsys) {
    std::set<std::string> out;
    for (const auto& [nsid, ns] : subsys.namespaces) out.insert(ns.wwid);
    return out;
}

}  // namespace

// The stack reference binds to what stack_owner holds, so stack_owner has to stay declared before
// it in the class. Only rdma connections ask for RDMA_IO_QUEUES; other transports and the
// discovery controller pass 0.
NVMeFabricTarget::NVMeFabricTarget(const qrapi::NVMeoFTarget& target, const std::string& host_uuid)
    : stack_owner(qorin_nvmf_host_stack()),
      stack(*stack_owner),
      trans_type(target.trans_type()),
      trans_addr(target.trans_addr()),
      addr_fam(target.addr_fam()),
      srvc_id(target.srvc_id()),
      uuid(target.uuid()),
      host_id(host_uuid),
      host_nqn(NVME_UUID_HOSTNQN_PREFIX + host_uuid),
      fabrics_options(make_options(trans_type == "rdma" ? RDMA_IO_QUEUES : 0)),
      discovery_options(make_options(0)) {}

// A failed deletion is only logged, so the remaining controllers and the discovery controller
// still get their turn.
NVMeFabricTarget::~NVMeFabricTarget() {
    for (const auto& [nqn, dir] : connected_ctrls) {
        if (del_ctrl(dir) == 0) {
            spdlog::info("{} disconnected", nqn);
        } else {
            spdlog::warn("Failed to delete ctrl {}", nqn);
        }
    }
    connected_ctrls.clear();
    if (!disc_ctrl_dir.empty() && del_ctrl(disc_ctrl_dir) != 0) {
        spdlog::warn("Failed to delete discovery controller {}", disc_ctrl_dir);
    }
}

NvmfHost* NVMeFabricTarget::get_nvme_host(NvmfRoot* root) {
    if (root == nullptr) return nullptr;
    return stack.lookup_host(root, host_nqn, host_id);
}

std::vector<uint8_t> NVMeFabricTarget::discover(NvmfRoot* root, NvmfHost* host) {
    NvmfCtrl* ctrl = nullptr;
    if (!disc_ctrl_name.empty()) {
        // The kernel can give a controller name to another device later, so the remembered name
        // must match together with transport, address and service id. An address or service id
        // that the view leaves empty does not rule a controller out.
        for (const NvmfCtrlView& c : stack.discovery_ctrls(host)) {
            if (c.fd < 0 || c.transport != trans_type) continue;
            if (!c.traddr.empty() && c.traddr != trans_addr) continue;
            if (!c.trsvcid.empty() && c.trsvcid != srvc_id) continue;
            if (c.name != disc_ctrl_name) continue;
            ctrl = c.ctrl;
            break;
        }
    }
    if (ctrl == nullptr) {
        spdlog::info("Create discovery ctrl for target: {}:{}/{}", trans_type, trans_addr, srvc_id);
        ctrl = stack.create_ctrl(root, NVME_DISCOVERY_NQN, trans_type, trans_addr, srvc_id);
        if (ctrl == nullptr) {
            spdlog::error("Failed to create discovery ctrl");
            return {};
        }
        const int rc = stack.add_ctrl(host, ctrl, discovery_options);
        if (rc < 0) {
            spdlog::error("Failed to connect {}:{}/{}: {}", trans_type, trans_addr, srvc_id, rc);
            // The controller was never attached to the host, so it is released here before giving
            // up.
            stack.free_ctrl(ctrl);
            return {};
        }
        // The directory lets the destructor delete this controller, and the name lets the next
        // call find and reuse it.
        disc_ctrl_dir = stack.ctrl_sysfs_dir(ctrl);
        disc_ctrl_name = stack.ctrl_name(ctrl);
    }
    std::vector<uint8_t> log;
    const int rc = stack.get_discovery_log(ctrl, log, DISCOVERY_LOG_RETRIES);
    if (rc != 0) {
        spdlog::debug("Failed to get discovery log: {}", rc);
        return {};
    }
    return log;
}

// A connected subsystem whose controller reads "live": confirmed, and its namespaces compared with
// those recorded.
void NVMeFabricTarget::recheck_live_subsys(const std::string& nqn) {
    // Taken out before the lookup, so a failed lookup leaves the controller connected and its
    // recorded namespaces untouched until a later round.
    check_set.erase(nqn);
    NVMeSubsys subsys;
    const int rc = qorin_nvme_lookup_subsys(nqn, false, subsys);
    if (rc != 0) {
        spdlog::error("qorin_nvme_lookup_subsys failed: {}", rc);
        return;
    }
    // With a and b recorded and b and c present now, c is reported as added, a as removed, and the
    // record ends as b and c.
    const std::set<std::string> now = ns_wwids(subsys);
    std::set<std::string>& recorded = nqn_ns_wwids[nqn];
    for (const std::string& wwid : now) {
        if (recorded.insert(wwid).second) add_event(wwid, true);
    }
    for (auto it = recorded.begin(); it != recorded.end();) {
        if (now.count(*it) == 0) {
            add_event(*it, false);
            it = recorded.erase(it);
        } else {
            ++it;
        }
    }
}

bool NVMeFabricTarget::refresh_ctrls() {
    // add_event keeps the first event stored for a WWID, so a removal seen while its addition is
    // still unreported would be lost.
    if (!pending_events.empty()) {
        spdlog::warn("There are still events that need to be reported, so skipping the nvmf refresh controller");
        return false;
    }
    if (!check_set.empty() || !lookup_set.empty()) {
        spdlog::warn("There are still controllers that need to lookup subsystems, so skipping the nvmf refresh "
                     "controller");
        return false;
    }
    NvmfRoot* root = stack.scan();
    NvmfHost* host = get_nvme_host(root);
    // A null root ends here too, since get_nvme_host passes it on as a null host. check_set is
    // still empty at this point, so no controller is dropped for it.
    if (host == nullptr) {
        spdlog::error("Failed to allocated memory");
        stack.free_tree(root);
        return false;
    }
    const std::vector<uint8_t> log = discover(root, host);
    const size_t n = disc_log_records(log);

    // Every connected NQN is a candidate for removal until the log lists it and its state reads
    // live; refresh_subs deletes the controllers of those that remain.
    for (const auto& [nqn, dir] : connected_ctrls) check_set.insert(nqn);

    for (size_t i = 0; i < n; ++i) {
        const uint8_t* entry = log.data() + NVMF_DISC_LOG_HEADER_SIZE + i * NVMF_DISC_LOG_ENTRY_SIZE;
        if (entry[DISC_SUBTYPE_OFFSET] != NVMF_SUBTYPE_NVME) continue;
        const std::string nqn = entry_subnqn(entry);

        const auto connected = connected_ctrls.find(nqn);
        if (connected != connected_ctrls.end()) {
            std::string state;
            if (qorin_os_read(qorin_platform_path(connected->second + "/state"), state, true, true) != 0) {
                spdlog::warn("failed to read state of ctrl {}", nqn);
                // The NQN stays in check_set, so an unreadable state is handled like a controller
                // that is not live.
                continue;
            }
            spdlog::debug("ctrl {} state {}", nqn, state);
            if (state == "live") recheck_live_subsys(nqn);
            continue;
        }

        NvmfCtrl* ctrl = stack.connect_disc_entry(host, entry, fabrics_options);
        if (ctrl != nullptr) {
            spdlog::info("{} connected", nqn);
        } else {
            // Connecting can also fail because the host already has a controller for this
            // subsystem. That one is adopted, and from then on this object deletes it as its own.
            ctrl = stack.lookup_ctrl(host, nqn, trans_type, trans_addr, srvc_id);
            if (ctrl == nullptr) {
                spdlog::debug("Failed to connect {}", nqn);
                continue;
            }
            spdlog::info("{} already connected", nqn);
        }
        const std::string dir = stack.ctrl_sysfs_dir(ctrl);
        // Without a directory neither the state check nor the deletion could reach the controller,
        // so such a connection is not recorded.
        if (!dir.empty()) {
            connected_ctrls[nqn] = dir;
            lookup_set.insert(nqn);
        }
        stack.free_ctrl(ctrl);
    }
    stack.free_tree(root);
    return !lookup_set.empty();
}

void NVMeFabricTarget::refresh_subs() {
    for (const std::string& nqn : lookup_set) {
        NVMeSubsys subsys;
        const int rc = qorin_nvme_lookup_subsys(nqn, false, subsys);
        if (rc != 0) {
            spdlog::error("qorin_nvme_lookup_subsys failed: {}", rc);
            // Nothing is recorded for this NQN, so if it is live in the next round,
            // recheck_live_subsys reports its namespaces as added then.
            continue;
        }
        if (!subsys.is_live()) continue;
        std::set<std::string>& recorded = nqn_ns_wwids[nqn];
        for (const auto& [nsid, ns] : subsys.namespaces) {
            add_event(ns.wwid, true);
            recorded.insert(ns.wwid);
        }
    }

    for (const std::string& nqn : check_set) {
        const auto ctrl = connected_ctrls.find(nqn);
        if (ctrl == connected_ctrls.end()) continue;
        spdlog::debug("deleting ctrl {}, nqn={}", ctrl->second, nqn);
        int rc = del_ctrl(ctrl->second);
        // A controller that has already vanished still needs the cleanup below. Any other error
        // keeps the entry in connected_ctrls, so the next refresh_ctrls makes it a candidate
        // again.
        if (rc != 0 && rc != -ENOENT) {
            spdlog::warn("failed to delete ctrl {}: {}", nqn, rc);
            continue;
        }
        NVMeSubsys subsys;
        rc = qorin_nvme_lookup_subsys(nqn, false, subsys);
        if (rc != 0 && rc != -ENOENT) {
            spdlog::error("qorin_nvme_lookup_subsys failed: {}", rc);
            continue;
        }
        // A subsystem can outlive this controller when another one still reaches it; its WWIDs
        // then stay recorded and no removal is reported.
        if (rc == 0 && subsys.is_live()) {
            spdlog::debug("subsys {} still alive", nqn);
        } else {
            spdlog::debug("subsys {} dead", nqn);
            const auto wwids = nqn_ns_wwids.find(nqn);
            if (wwids != nqn_ns_wwids.end()) {
                for (const std::string& wwid : wwids->second) add_event(wwid, false);
                nqn_ns_wwids.erase(wwids);
            }
        }
        connected_ctrls.erase(ctrl);
        spdlog::info("ctrl {} disconnected", nqn);
    }
    // Cleared even after failures, because refresh_ctrls refuses to run while either set has
    // entries.
    check_set.clear();
    lookup_set.clear();
}

// Each callback gets the same complete map, even an empty one; clearing it afterwards lets the
// next refresh_ctrls proceed.
void NVMeFabricTarget::report_event() {
    for (const EventCallback& callback : callbacks) callback(pending_events);
    pending_events.clear();
}

bool NVMeFabricTarget::has_ns_wwid(const std::string& wwid) const {
    for (const auto& [nqn, wwids] : nqn_ns_wwids) {
        if (wwids.count(wwid) != 0) return true;
    }
    return false;
}

namespace {

// The configuration upgrade connects its stored remote targets through this area once it is linked:
// the target object holds the connections and releasing it deletes them.
std::shared_ptr<void> connect_upgrade_target(const qrapi::NVMeoFTarget& target, const std::string& host_uuid) {
    // The shared pointer remembers how to destroy the real type, so releasing the returned void
    // pointer still runs the destructor that disconnects. Only refresh_ctrls is called, so no
    // namespaces are looked up and no events arise.
    auto connection = std::make_shared<NVMeFabricTarget>(target, host_uuid);
    connection->refresh_ctrls();
    return connection;
}

// The variable exists for its initializer: the comma expression registers the connector during
// static initialization and then yields true.
[[maybe_unused]] const bool s_upgrade_connector_bound =
    (qorin_set_upgrade_target_connector(&connect_upgrade_target), true);

}  // namespace
