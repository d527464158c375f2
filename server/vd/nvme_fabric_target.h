// The host-side view of one remote NVMe over Fabrics target: a persistent discovery controller to
// it, one connected controller per NVM subsystem its discovery log lists, the namespaces seen behind
// them, and the namespace events (WWID added or removed) handed to the owner's callbacks. The kernel's
// NVMe host stack does the fabric work through the host-stack seam; namespaces are read from sysfs.
//
// No lock of its own: the owner calls everything under its state lock. A refresh cycle is
// refresh_ctrls, then (after a short wait when it connected something) refresh_subs, then
// report_event. Destruction deletes every kernel controller this object made.
#pragma once

#include "qorinapi_public.pb.h"
#include "server/vd/nvmf_host_stack.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

// The NVMe standard's prefix of UUID-based host NQNs.
inline constexpr const char* NVME_UUID_HOSTNQN_PREFIX = "nqn.2014-08.org.nvmexpress:uuid:";

class NVMeFabricTarget {
public:
    using EventCallback = std::function<void(const std::map<std::string, bool>& events)>;

    // `host_uuid` is the system configuration's uuid text: the host id, and the UUID of the host
    // NQN. Connects nothing.
    NVMeFabricTarget(const qrapi::NVMeoFTarget& target, const std::string& host_uuid);
    ~NVMeFabricTarget();
    NVMeFabricTarget(const NVMeFabricTarget&) = delete;
    NVMeFabricTarget& operator=(const NVMeFabricTarget&) = delete;

    // True when controllers were connected in this call (the caller waits before refresh_subs).
    bool refresh_ctrls();
    void refresh_subs();
    void report_event();
    bool has_ns_wwid(const std::string& wwid) const;
    void add_event_callback(EventCallback callback) { callbacks.push_back(std::move(callback)); }

    NvmfHost* get_nvme_host(NvmfRoot* root);
    // The discovery log (header and entries); empty when there is none.
    std::vector<uint8_t> discover(NvmfRoot* root, NvmfHost* host);

    const std::string& get_trans_type() const { return trans_type; }
    const std::string& get_trans_addr() const { return trans_addr; }
    const std::string& get_addr_fam() const { return addr_fam; }
    const std::string& get_srvc_id() const { return srvc_id; }
    uint64_t get_uuid() const { return uuid; }
    const std::string& get_host_nqn() const { return host_nqn; }
    const std::map<std::string, std::set<std::string>>& get_nqn_ns_wwids() const { return nqn_ns_wwids; }
    const std::map<std::string, std::string>& get_connected_ctrls() const { return connected_ctrls; }
    const NvmfOptions& get_fabrics_options() const { return fabrics_options; }

private:
    void add_event(const std::string& wwid, bool added) { pending_events.emplace(wwid, added); }
    void recheck_live_subsys(const std::string& nqn);

    std::shared_ptr<NvmfHostStack> stack_owner;  // the stack stays while this object uses it
    NvmfHostStack& stack;
    std::string trans_type;
    std::string trans_addr;
    std::string addr_fam;
    std::string srvc_id;
    std::set<std::string> check_set;
    std::set<std::string> lookup_set;
    std::map<std::string, bool> pending_events;
    uint64_t uuid = 0;
    std::string host_id;
    std::string host_nqn;
    std::string disc_ctrl_dir;
    std::string disc_ctrl_name;
    std::map<std::string, std::string> connected_ctrls;  // subsystem NQN -> controller sysfs dir
    std::map<std::string, std::set<std::string>> nqn_ns_wwids;
    NvmfOptions fabrics_options;
    NvmfOptions discovery_options;
    std::vector<EventCallback> callbacks;
};
