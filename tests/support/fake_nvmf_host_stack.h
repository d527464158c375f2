// A scripted host stack for the remote-target logic: a remote target with a discovery log and the
// subsystems it serves, presented in the test root's sysfs as the kernel shows connected controllers
// (/sys/class/nvme/nvmeN with state, namespaces and delete_controller, linked from its subsystem).
// It records every connect with its options and every controller object it hands out and gets back.
#pragma once

#include "server/vd/nvmf_host_stack.h"
#include "tests/support/temp_root.h"

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

class FakeNvmfHostStack : public NvmfHostStack {
public:
    explicit FakeNvmfHostStack(const PlatformTree& root) : root(root) {}

    // --- script ---
    // The entries of the discovery log, in order: (subtype, subsystem NQN).
    std::vector<std::pair<uint8_t, std::string>> log_entries;
    // The subsystems the target serves: NQN -> namespaces (nsid -> WWID).
    std::map<std::string, std::map<int, std::string>> served;
    bool reachable = true;     // false: discovery connect, log and connects fail
    bool host_fails = false;   // lookup_host answers nothing
    int claimed_records = -1;  // the header's record count when not the number of entries
    // Presents `nqn` as connected already (as the kernel left it before the daemon started).
    void present(const std::string& nqn);
    void set_state(const std::string& nqn, const std::string& state) const;
    // Adds a second live controller to the subsystem, so it stays live when the first is deleted.
    void add_path(const std::string& nqn);
    void remove_namespace(const std::string& nqn, int nsid) const;
    void remove_subsystem(const std::string& nqn) const;
    // Makes delete_controller of the subsystem's controller unwritable (a folder: -EISDIR).
    void break_delete(const std::string& nqn) const;
    // Whether "1" was written to the controller's delete_controller.
    bool deleted(const std::string& nqn) const;
    bool discovery_deleted() const;
    std::string ctrl_dir(const std::string& nqn) const;

    // --- records ---
    std::vector<std::pair<std::string, NvmfOptions>> connects;  // every connect_disc_entry
    std::vector<NvmfOptions> discovery_connects;                 // every add_ctrl
    int discovery_creates = 0;
    int trees = 0;         // scanned and not yet freed
    int loose_ctrls = 0;   // controller objects handed out outside a tree and not yet freed

    // --- NvmfHostStack ---
    NvmfRoot* scan() override;
    void free_tree(NvmfRoot* root) override;
    NvmfHost* lookup_host(NvmfRoot* root, const std::string& hostnqn, const std::string& hostid) override;
    std::vector<NvmfCtrlView> discovery_ctrls(NvmfHost* host) override;
    NvmfCtrl* create_ctrl(NvmfRoot* root, const std::string& subnqn, const std::string& transport,
                          const std::string& traddr, const std::string& trsvcid) override;
    int add_ctrl(NvmfHost* host, NvmfCtrl* ctrl, const NvmfOptions& options) override;
    int get_discovery_log(NvmfCtrl* ctrl, std::vector<uint8_t>& log, int max_retries) override;
    NvmfCtrl* connect_disc_entry(NvmfHost* host, const uint8_t* entry, const NvmfOptions& options) override;
    NvmfCtrl* lookup_ctrl(NvmfHost* host, const std::string& subnqn, const std::string& transport,
                          const std::string& traddr, const std::string& trsvcid) override;
    std::string ctrl_name(NvmfCtrl* ctrl) override;
    std::string ctrl_sysfs_dir(NvmfCtrl* ctrl) override;
    void free_ctrl(NvmfCtrl* ctrl) override;

    std::string hostnqn, hostid;      // of the last lookup_host
    std::string transport = "tcp";    // of the target
    std::string traddr = "192.0.2.7";
    std::string trsvcid = "4420";

private:
    struct Ctrl {
        std::string name;
        std::string dir;
        bool in_tree = false;
    };
    NvmfCtrl* hand_out(std::string name, std::string dir, bool in_tree);
    std::string present_ctrl(const std::string& nqn, int subsys, int ctrl) const;

    const PlatformTree& root;
    std::deque<Ctrl> objects;
    std::map<std::string, int> subsystems;  // NQN -> subsystem number
    int next_number = 1;
    std::string disc_name;  // the kernel's discovery controller; empty when none
    int host_token = 0;
};
