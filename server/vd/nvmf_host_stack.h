// The narrow seam between the NVMe-oF host side and the kernel's NVMe host stack: the few operations
// of topology scan, host lookup, controller creation and connection, discovery log and release that
// the remote targets need. Production drives libnvme (`qorin_libnvme_host_stack`); a simulated
// machine installs its own stack that does the same through the machine's interfaces.
//
// Handles are opaque and belong to the stack that made them. Controller sysfs directories are machine
// paths ("/sys/class/nvme/nvme3"): readers put them under the platform root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct NvmfRoot;
struct NvmfHost;
struct NvmfCtrl;

// The connection options the remote targets set; every other option of the host stack stays at its
// zero value (the kernel's default).
struct NvmfOptions {
    int nr_io_queues = 0;
    int reconnect_delay = 0;
    int ctrl_loss_tmo = 0;
    int keep_alive_tmo = 0;
    int tos = 0;
    bool operator==(const NvmfOptions&) const = default;
};

// One controller of a discovery subsystem as the scan found it; empty texts when it has none.
struct NvmfCtrlView {
    NvmfCtrl* ctrl = nullptr;
    int fd = -1;  // negative: no open device
    std::string transport;
    std::string traddr;
    std::string trsvcid;
    std::string name;
};

inline constexpr size_t NVMF_DISC_LOG_HEADER_SIZE = 1024;
inline constexpr size_t NVMF_DISC_LOG_ENTRY_SIZE = 1024;

class NvmfHostStack {
public:
    virtual ~NvmfHostStack() = default;

    // The host's NVMe topology; nullptr on failure. Released with free_tree (which also releases its
    // hosts and the controllers still in it).
    virtual NvmfRoot* scan() = 0;
    virtual void free_tree(NvmfRoot* root) = 0;
    // The host of that identity, created in the tree when absent; nullptr on failure.
    virtual NvmfHost* lookup_host(NvmfRoot* root, const std::string& hostnqn, const std::string& hostid) = 0;
    // The controllers of the host's subsystems that carry the discovery NQN.
    virtual std::vector<NvmfCtrlView> discovery_ctrls(NvmfHost* host) = 0;
    // An unconnected controller object; nullptr on failure.
    virtual NvmfCtrl* create_ctrl(NvmfRoot* root, const std::string& subnqn, const std::string& transport,
                                  const std::string& traddr, const std::string& trsvcid) = 0;
    // Connects a created controller: 0 or a negative errno.
    virtual int add_ctrl(NvmfHost* host, NvmfCtrl* ctrl, const NvmfOptions& options) = 0;
    // The discovery log page of a connected discovery controller, header and the entries read:
    // 0, or non-zero on failure (`log` then empty).
    virtual int get_discovery_log(NvmfCtrl* ctrl, std::vector<uint8_t>& log, int max_retries) = 0;
    // Connects one discovery log entry (NVMF_DISC_LOG_ENTRY_SIZE bytes); nullptr on failure.
    virtual NvmfCtrl* connect_disc_entry(NvmfHost* host, const uint8_t* entry, const NvmfOptions& options) = 0;
    // An existing controller of the host's subsystem `subnqn` (a subsystem that has a name) over
    // that transport, address and service id; nullptr when there is none.
    virtual NvmfCtrl* lookup_ctrl(NvmfHost* host, const std::string& subnqn, const std::string& transport,
                                  const std::string& traddr, const std::string& trsvcid) = 0;
    virtual std::string ctrl_name(NvmfCtrl* ctrl) = 0;
    virtual std::string ctrl_sysfs_dir(NvmfCtrl* ctrl) = 0;  // empty when it has none
    // Releases the controller object; the kernel controller stays.
    virtual void free_ctrl(NvmfCtrl* ctrl) = 0;
};

// The stack the remote targets use: the installed one; else, while the platform root is set and a
// simulated machine's stack is registered, that one; else libnvme's.
std::shared_ptr<NvmfHostStack> qorin_nvmf_host_stack();
// Installs a stack (a test's); nullptr makes the next call choose again as above.
void qorin_set_nvmf_host_stack(std::shared_ptr<NvmfHostStack> stack);
// Registers the simulated machine's stack; the stand-in linked into the daemon does it.
void qorin_register_machine_nvmf_host_stack(std::shared_ptr<NvmfHostStack> (*make)());
// The production stack over libnvme.
std::shared_ptr<NvmfHostStack> qorin_libnvme_host_stack();
