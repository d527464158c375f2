// The NVMe drives that the kernel shows in sysfs, as a snapshot: subsystems, their controllers and
// namespaces, read from the operating system's classes (nvme-subsystem, nvme) or the kernel module's
// (qv-subsystem, qv). Nothing is cached between calls; only a controller's state is re-read on each
// query. Reading has one side effect: every tcp or rdma controller found is asked to rescan.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

extern const std::string nvme_subsys_dir;  // "/sys/class/nvme-subsystem/"
extern const std::string qv_subsys_dir;    // "/sys/class/qv-subsystem/"
extern const std::string pci_device_dir;   // "/sys/bus/pci/devices/"

// The NQN that the NVMe standard fixes for discovery controllers.
inline constexpr const char* NVME_DISCOVERY_NQN = "nqn.2014-08.org.nvmexpress.discovery";

struct NVMeNamespace {
    std::string name;  // block-device name: nvme0n1 also for the entry nvme0c1n1
    int nsid = 0;
    std::string wwid;
    uint64_t size = 0;  // bytes
    std::string devpath;
};

struct NVMeControl {
    bool module_class = false;  // a qpd controller of the kernel module's tree
    std::string name;
    std::string address;
    std::string transport;
    std::string devpath;
    int numa_node = -1;

    // The state attribute, read now; empty when the controller has gone.
    std::string current_state() const;
};

struct NVMeSubsys {
    std::string name;
    std::string subsysnqn;
    std::string model;
    std::string serial;
    std::string firmware_rev;
    std::map<int, NVMeNamespace> namespaces;
    std::map<std::string, NVMeControl> controllers;  // byte-wise order: nvme10 before nvme2

    bool is_nvmeof() const;
    bool is_discovery() const;
    uint64_t get_capacity() const;
    // The active controller is the first, in key order, whose state reads "live" now.
    bool is_live() const;
    std::string get_active_devpath() const;
    std::string get_active_address() const;
    int get_numa_node() const;

private:
    const NVMeControl* active_controller() const;
};

struct NVMeRoot {
    std::map<std::string, NVMeSubsys> subsystems;
    std::map<std::string, std::pair<std::string, int>> wwid_index;  // WWID -> (subsystem, nsid)
};

// Paths below are machine paths; all are read under the platform root. Results: 0 or -errno.
int qorin_nvme_scan(NVMeRoot& root);
int qorin_nvme_list_subsys(std::map<std::string, NVMeSubsys>& subsystems);
// -2 when no subsystem has exactly that NQN. `out` is expected fresh.
int qorin_nvme_lookup_subsys(const std::string& nqn, bool module_class, NVMeSubsys& out);
// One subsystem directory (machine path) into `out`, which is expected fresh.
int qorin_nvme_scan_subsys(const std::string& subsys_dir, const std::string& name, NVMeSubsys& out);
// Adds the namespaces of one controller directory (machine path).
void qorin_nvme_list_ns(const std::string& ctrl_dir, std::map<int, NVMeNamespace>& out);
