/*
 * Imitates the host side of NVMe over Fabrics with no network: connecting writes the controller's
 * sysfs files into the test root, and the controller handles point at the fake's own records. A
 * discovery run goes from create_ctrl() and add_ctrl() to get_discovery_log(), whose entries go to
 * connect_disc_entry(), which presents the subsystem. The map from NQN to number gives the paths,
 * and helpers that look an NQN up with at() throw std::out_of_range for one never presented. The
 * counts of trees and loose controllers show whether the caller gave everything back.
 */
#include "tests/support/fake_nvmf_host_stack.h"

#include "common/base/qorin_os_files.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

// Subsystems count up from 1 and second paths from 51, so names stay distinct while subsystem
// numbers are below 49 (49 + 50 would give nvme99 again).
constexpr const char* DISCOVERY_CTRL = "nvme99";
constexpr int SECOND_PATH_OFFSET = 50;

std::string subsys_dir(int n) { return "/sys/class/nvme-subsystem/nvme-subsys" + std::to_string(n); }

}  // namespace

// The record's address is the handle. A deque keeps it valid as more are appended, which a vector
// would not, and no record is erased.
NvmfCtrl* FakeNvmfHostStack::hand_out(std::string name, std::string dir, bool in_tree) {
    objects.push_back({std::move(name), std::move(dir), in_tree});
    if (!in_tree) ++loose_ctrls;
    return reinterpret_cast<NvmfCtrl*>(&objects.back());
}

std::string FakeNvmfHostStack::present_ctrl(const std::string& nqn, int subsys, int ctrl) const {
    const std::string name = "nvme" + std::to_string(ctrl), dir = "/sys/class/nvme/" + name;
    root.write(subsys_dir(subsys) + "/subsysnqn", nqn + "\n");
    root.write(subsys_dir(subsys) + "/model", "Remote NVMe\n");
    root.write(subsys_dir(subsys) + "/serial", "R" + std::to_string(subsys) + "\n");
    root.write(subsys_dir(subsys) + "/firmware_rev", "1.0\n");
    root.write(dir + "/state", "live\n");
    root.write(dir + "/transport", transport + "\n");
    root.write(dir + "/address", "traddr=" + traddr + ",trsvcid=" + trsvcid + "\n");
    root.write(dir + "/rescan_controller", "");
    root.write(dir + "/delete_controller", "");
    const auto served_ns = served.find(nqn);
    if (served_ns != served.end()) {
        for (const auto& [nsid, wwid] : served_ns->second) {
            // For subsystem 3, controller 53 and namespace 1 this is nvme53/nvme53c3n1;
            // remove_namespace() builds the name for the first path only, nvme3/nvme3c3n1.
            const std::string ns = dir + "/" + name + "c" + std::to_string(subsys) + "n" + std::to_string(nsid);
            root.write(ns + "/nsid", std::to_string(nsid) + "\n");
            root.write(ns + "/wwid", wwid + "\n");
            root.write(ns + "/size", "2097152\n");
        }
    }
    root.symlink(dir, subsys_dir(subsys) + "/" + name);
    return dir;
}

// The controller takes the subsystem's own number, which ctrl_dir() relies on: it names this first
// path even after add_path().
void FakeNvmfHostStack::present(const std::string& nqn) {
    const int n = next_number++;
    subsystems[nqn] = n;
    present_ctrl(nqn, n, n);
}

void FakeNvmfHostStack::add_path(const std::string& nqn) {
    const int n = subsystems.at(nqn);
    present_ctrl(nqn, n, n + SECOND_PATH_OFFSET);
}

std::string FakeNvmfHostStack::ctrl_dir(const std::string& nqn) const {
    return "/sys/class/nvme/nvme" + std::to_string(subsystems.at(nqn));
}

void FakeNvmfHostStack::set_state(const std::string& nqn, const std::string& state) const {
    root.write(ctrl_dir(nqn) + "/state", state + "\n");
}

void FakeNvmfHostStack::remove_namespace(const std::string& nqn, int nsid) const {
    const int n = subsystems.at(nqn);
    std::filesystem::remove_all(root.path(ctrl_dir(nqn) + "/nvme" + std::to_string(n) + "c" + std::to_string(n) +
                                          "n" + std::to_string(nsid)));
}

// The NQN keeps its number, so connect_disc_entry() refuses it from then on, while lookup_ctrl()
// finds its folder gone and returns null.
void FakeNvmfHostStack::remove_subsystem(const std::string& nqn) const {
    std::filesystem::remove_all(root.path(subsys_dir(subsystems.at(nqn))));
    std::filesystem::remove_all(root.path(ctrl_dir(nqn)));
}

void FakeNvmfHostStack::break_delete(const std::string& nqn) const {
    std::filesystem::remove(root.path(ctrl_dir(nqn) + "/delete_controller"));
    root.mkdir(ctrl_dir(nqn) + "/delete_controller");
}

bool FakeNvmfHostStack::deleted(const std::string& nqn) const {
    std::string content;
    return qorin_os_read(root.path(ctrl_dir(nqn) + "/delete_controller"), content, true, false) == 0 &&
           content == "1";
}

bool FakeNvmfHostStack::discovery_deleted() const {
    std::string content;
    return qorin_os_read(root.path(std::string("/sys/class/nvme/") + DISCOVERY_CTRL + "/delete_controller"),
                         content, true, false) == 0 &&
           content == "1";
}

NvmfRoot* FakeNvmfHostStack::scan() {
    ++trees;
    // Only a non-null token: there is no NvmfRoot behind it, so it must not be dereferenced.
    return reinterpret_cast<NvmfRoot*>(&host_token);
}

void FakeNvmfHostStack::free_tree(NvmfRoot* tree) {
    if (tree != nullptr) --trees;
}

NvmfHost* FakeNvmfHostStack::lookup_host(NvmfRoot*, const std::string& nqn, const std::string& id) {
    hostnqn = nqn;
    hostid = id;
    return host_fails ? nullptr : reinterpret_cast<NvmfHost*>(&host_token);
}

std::vector<NvmfCtrlView> FakeNvmfHostStack::discovery_ctrls(NvmfHost*) {
    if (disc_name.empty()) return {};
    // A controller the kernel deleted is no longer in the tree.
    if (!std::filesystem::exists(root.path("/sys/class/nvme/" + disc_name + "/state"))) return {};
    return {{hand_out(disc_name, "/sys/class/nvme/" + disc_name, true), 3, transport, traddr, trsvcid, disc_name}};
}

NvmfCtrl* FakeNvmfHostStack::create_ctrl(NvmfRoot*, const std::string& subnqn, const std::string& tr,
                                         const std::string& addr, const std::string& svc) {
    ++discovery_creates;
    if (subnqn != "nqn.2014-08.org.nvmexpress.discovery" || tr != transport || addr != traddr || svc != trsvcid) {
        return nullptr;
    }
    return hand_out("", "", false);
}

int FakeNvmfHostStack::add_ctrl(NvmfHost*, NvmfCtrl* ctrl, const NvmfOptions& options) {
    discovery_connects.push_back(options);
    if (!reachable) return -ECONNREFUSED;
    auto* c = reinterpret_cast<Ctrl*>(ctrl);
    disc_name = DISCOVERY_CTRL;
    c->name = disc_name;
    c->dir = "/sys/class/nvme/" + disc_name;
    // Connected controllers belong to the tree.
    c->in_tree = true;
    // create_ctrl() raised the count by 1 and connecting takes that back; a failed connect leaves
    // it raised, so the caller must still free the controller.
    --loose_ctrls;
    root.write(c->dir + "/state", "live\n");
    root.write(c->dir + "/delete_controller", "");
    return 0;
}

int FakeNvmfHostStack::get_discovery_log(NvmfCtrl*, std::vector<uint8_t>& log, int max_retries) {
    log.clear();
    if (max_retries != 10) return -EINVAL;
    if (!reachable) return -EIO;
    log.assign(NVMF_DISC_LOG_HEADER_SIZE + log_entries.size() * NVMF_DISC_LOG_ENTRY_SIZE, 0);
    // The record count is a little-endian number from byte 8 and only its lowest byte is set, so
    // it reaches 255 at most. With two entries and claimed_records at 5 the header says 5 while
    // the buffer holds two.
    log[8] = static_cast<uint8_t>(claimed_records >= 0 ? claimed_records : static_cast<int>(log_entries.size()));
    for (size_t i = 0; i < log_entries.size(); ++i) {
        uint8_t* e = log.data() + NVMF_DISC_LOG_HEADER_SIZE + i * NVMF_DISC_LOG_ENTRY_SIZE;
        e[2] = log_entries[i].first;
        // A longer NQN is cut at the field's 256 bytes, and a shorter one ends at the zero fill.
        // One that fills the field has no zero after it, hence the strnlen() in
        // connect_disc_entry().
        std::memcpy(e + 256, log_entries[i].second.data(), std::min<size_t>(256, log_entries[i].second.size()));
    }
    return 0;
}

NvmfCtrl* FakeNvmfHostStack::connect_disc_entry(NvmfHost*, const uint8_t* entry, const NvmfOptions& options) {
    const char* nqn_field = reinterpret_cast<const char*>(entry + 256);
    const std::string nqn(nqn_field, strnlen(nqn_field, 256));
    connects.emplace_back(nqn, options);
    // An NQN connects once: one already presented gets null, though the attempt is recorded.
    if (!reachable || served.count(nqn) == 0 || subsystems.count(nqn) != 0) return nullptr;
    present(nqn);
    return hand_out("nvme" + std::to_string(subsystems.at(nqn)), ctrl_dir(nqn), false);
}

NvmfCtrl* FakeNvmfHostStack::lookup_ctrl(NvmfHost*, const std::string& subnqn, const std::string& tr,
                                         const std::string& addr, const std::string& svc) {
    if (subsystems.count(subnqn) == 0 || tr != transport || addr != traddr || svc != trsvcid) return nullptr;
    if (!std::filesystem::exists(root.path(ctrl_dir(subnqn)))) return nullptr;
    // Each successful lookup makes a new loose record, even for the same controller, and each
    // needs its own free_ctrl().
    return hand_out("nvme" + std::to_string(subsystems.at(subnqn)), ctrl_dir(subnqn), false);
}

std::string FakeNvmfHostStack::ctrl_name(NvmfCtrl* ctrl) { return reinterpret_cast<Ctrl*>(ctrl)->name; }
std::string FakeNvmfHostStack::ctrl_sysfs_dir(NvmfCtrl* ctrl) { return reinterpret_cast<Ctrl*>(ctrl)->dir; }

void FakeNvmfHostStack::free_ctrl(NvmfCtrl* ctrl) {
    // A controller in the tree is not in the count. The record itself stays, so freeing a loose
    // one twice would lower the count twice.
    if (!reinterpret_cast<Ctrl*>(ctrl)->in_tree) --loose_ctrls;
}
