/*
 * Builds a model of NVMe subsystems with their controllers and namespaces from sysfs. A full scan
 * walks every subsystem and indexes the namespaces by WWID, while a lookup compares NQNs first and
 * scans only the match. The model is a snapshot except for the controller state, which is read
 * anew on each question, so the answers about the active controller can change on the same object.
 * Controllers and namespaces with unreadable attributes are skipped, but a subsystem whose own
 * attributes cannot be read fails its scan.
 */
#include "common/nvme/nvme_sysfs.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <regex>
#include <set>

// These directories end in a slash because entry names and addresses are appended to them
// directly.
const std::string nvme_subsys_dir = "/sys/class/nvme-subsystem/";
const std::string qv_subsys_dir = "/sys/class/qv-subsystem/";
const std::string pci_device_dir = "/sys/bus/pci/devices/";

namespace {

// Reads a machine path under the platform root, trimmed; missing files are logged at debug level.
int read_attr(const std::string& path, std::string& out) {
    return qorin_os_read(qorin_platform_path(path), out, true, true);
}

// Unparsable text converts to 0, as the kernel's attributes never are; out-of-range values clamp.
int to_int_truncated(const std::string& text) {
    // The limits are tested before the cast, as converting an out-of-range double to int is
    // undefined. NaN needs its own test because it compares false with both limits. A text of 12.7
    // gives 12.
    double v = std::strtod(text.c_str(), nullptr);
    if (std::isnan(v)) return 0;
    if (v >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

int list_dir(const std::string& dir, std::set<std::string>& names) {
    int rc = qorin_os_lsdir(qorin_platform_path(dir), "", names);
    if (rc < 0) spdlog::error("Failed to open {}: {}", dir, std::strerror(-rc));
    return rc;
}

const std::regex& ns_expr() {
    // The c and the digits after it match the per-controller path names of multipathing. nvme0c1n2
    // splits into nvme0, c, 1 and n2, and joining the first and last group gives nvme0n2, the node
    // that can be opened.
    static const std::regex e("^(nvme[0-9]*)(c*)([0-9]*)(n[0-9]*)$", std::regex::ECMAScript);
    return e;
}

}  // namespace

// Not cached, because a controller can leave the live state at any time after the scan.
std::string NVMeControl::current_state() const {
    std::string state;
    read_attr((module_class ? "/sys/class/qv/" : "/sys/class/nvme/") + name + "/state", state);
    return state;
}

// Adds to `out` without clearing it, so that the controllers of one subsystem can fill the same
// map. A directory that cannot be listed adds nothing and is only logged.
void qorin_nvme_list_ns(const std::string& ctrl_dir, std::map<int, NVMeNamespace>& out) {
    spdlog::trace("qorin_nvme_list_ns: dirpath {} ", ctrl_dir);
    std::set<std::string> entries;
    if (list_dir(ctrl_dir, entries) < 0) return;
    for (const auto& entry : entries) {
        std::smatch m;
        if (!std::regex_match(entry, m, ns_expr())) continue;
        NVMeNamespace ns;
        ns.name = m[1].str() + m[4].str();
        const std::string p = ctrl_dir + "/" + entry;
        spdlog::trace("qorin_nvme_scan_ns: ns_dir {} name {}", p, ns.name);
        std::string nsid, wwid, size;
        if (read_attr(p + "/nsid", nsid) < 0 || read_attr(p + "/wwid", wwid) < 0 || read_attr(p + "/size", size) < 0)
            continue;
        ns.nsid = to_int_truncated(nsid);
        ns.wwid = wwid;
        // The kernel gives the size in units of 512 bytes whatever the block size of the format:
        // 2048 becomes 1048576 bytes.
        ns.size = std::strtoull(size.c_str(), nullptr, 0) << 9;
        ns.devpath = "/dev/" + ns.name;
        // Keyed by namespace id, so a namespace seen through a second controller replaces its
        // entry and is not counted twice in the capacity.
        out[ns.nsid] = std::move(ns);
    }
}

// Fills `out` step by step, so after an error it may hold the name and some of the attributes.
int qorin_nvme_scan_subsys(const std::string& subsys_dir, const std::string& name, NVMeSubsys& out) {
    spdlog::trace("qorin_nvme_scan_subsys: subsys_dir {} name {}", subsys_dir, name);
    out.name = name;
    for (auto [attr, field] : {std::pair{"/subsysnqn", &out.subsysnqn}, std::pair{"/model", &out.model},
                               std::pair{"/serial", &out.serial}, std::pair{"/firmware_rev", &out.firmware_rev}}) {
        if (int rc = read_attr(subsys_dir + attr, *field); rc < 0) return rc;
    }
    std::set<std::string> entries;
    if (int rc = list_dir(subsys_dir, entries); rc < 0) return rc;
    static const std::regex nvme_ctrl("^(nvme[0-9]*)$", std::regex::ECMAScript);
    static const std::regex qpd_ctrl("^(qpd[0-9]*)$", std::regex::ECMAScript);
    for (const auto& entry : entries) {
        NVMeControl c;
        // A subsystem directory also holds attributes and other entries; only names of the two
        // controller forms pass.
        c.module_class = std::regex_match(entry, qpd_ctrl);
        if (!c.module_class && !std::regex_match(entry, nvme_ctrl)) continue;
        c.name = entry;
        const std::string dir = subsys_dir + "/" + entry;
        if (read_attr(dir + "/address", c.address) < 0 || read_attr(dir + "/transport", c.transport) < 0) continue;
        if (c.transport == "tcp" || c.transport == "rdma") {
            // Each build of the model asks the kernel to rescan the namespaces of a fabric controller.
            if (qorin_os_write(qorin_platform_path(dir + "/rescan_controller"), "1", false, false, 0) < 0) continue;
        }
        if (c.transport == "pcie") {
            std::string node;
            // If the attribute cannot be read, the controller is kept and numa_node retains its
            // initial value.
            if (read_attr(pci_device_dir + c.address + "/numa_node", node) >= 0)
                c.numa_node = static_cast<int>(std::strtol(node.c_str(), nullptr, 10));
        }
        c.devpath = "/dev/" + entry;
        out.controllers[entry] = c;
        qorin_nvme_list_ns(dir, out.namespaces);
    }
    return 0;
}

// Subsystems that fail to scan and discovery subsystems are left out without an error. Only a
// failure to list the class directory is returned.
int qorin_nvme_list_subsys(std::map<std::string, NVMeSubsys>& subsystems) {
    std::set<std::string> entries;
    if (int rc = list_dir(nvme_subsys_dir, entries); rc < 0) return rc;
    for (const auto& entry : entries) {
        NVMeSubsys s;
        if (qorin_nvme_scan_subsys(nvme_subsys_dir + entry, entry, s) < 0 || s.is_discovery()) continue;
        subsystems[entry] = std::move(s);
    }
    return 0;
}

int qorin_nvme_scan(NVMeRoot& root) {
    if (int rc = qorin_nvme_list_subsys(root.subsystems); rc < 0) return rc;
    // When two namespaces share a WWID, the one visited last, in order of subsystem name and then
    // namespace id, keeps the index entry.
    for (const auto& [name, subsys] : root.subsystems)
        for (const auto& [nsid, ns] : subsys.namespaces) root.wwid_index[ns.wwid] = {name, nsid};
    return 0;
}

// Reads just the NQN of each entry until one equals `nqn` exactly, then scans that subsystem
// alone. This also spares the fabric controllers of other subsystems a rescan. An entry whose NQN
// cannot be read is passed over.
int qorin_nvme_lookup_subsys(const std::string& nqn, bool module_class, NVMeSubsys& out) {
    const std::string& base = module_class ? qv_subsys_dir : nvme_subsys_dir;
    std::set<std::string> entries;
    if (int rc = list_dir(base, entries); rc < 0) return rc;
    for (const auto& entry : entries) {
        std::string text;
        if (read_attr(base + entry + "/subsysnqn", text) < 0) continue;
        if (text == nqn) return qorin_nvme_scan_subsys(base + entry, entry, out);
    }
    return -ENOENT;
}

// Takes the first live controller in text order of the names, where nvme10 comes before nvme2. The
// pointer leads into this object's map, so it must not outlive the object or the entry.
const NVMeControl* NVMeSubsys::active_controller() const {
    for (const auto& [name, c] : controllers)
        if (c.current_state() == "live") return &c;
    return nullptr;
}

// One PCIe controller is enough for false; a subsystem without controllers gives true.
bool NVMeSubsys::is_nvmeof() const {
    for (const auto& [name, c] : controllers)
        if (c.transport == "pcie") return false;
    return true;
}

bool NVMeSubsys::is_discovery() const { return subsysnqn == NVME_DISCOVERY_NQN; }

// Sums bytes, as the sizes were already converted from sectors during the scan.
uint64_t NVMeSubsys::get_capacity() const {
    uint64_t total = 0;
    for (const auto& [nsid, ns] : namespaces) total += ns.size;
    return total;
}

bool NVMeSubsys::is_live() const { return active_controller() != nullptr; }

// An empty text means that no controller is live. Each of these getters searches afresh, so two
// calls in a row may describe different controllers if a state changes between them.
std::string NVMeSubsys::get_active_devpath() const {
    const NVMeControl* c = active_controller();
    return c != nullptr ? c->devpath : std::string();
}

std::string NVMeSubsys::get_active_address() const {
    const NVMeControl* c = active_controller();
    return c != nullptr ? c->address : std::string();
}

// Without a live controller the result is -1, which is also what the kernel reports for a device
// with no NUMA node.
int NVMeSubsys::get_numa_node() const {
    const NVMeControl* c = active_controller();
    return c != nullptr ? c->numa_node : -1;
}
