/*
 * Implements the host-stack interface with libnvme calls and decides which stack callers get. The
 * opaque root, host and controller pointers are libnvme handles under another type, so the class
 * keeps no state and each handle lives as long as the libnvme object behind it. A caller scans a
 * tree, looks up a host in it, then lists, looks up or connects controllers through that host. One
 * mutex guards the shared stack and the registered factory; the first request with no stack
 * installed picks one and keeps it.
 */
#include "server/vd/nvmf_host_stack.h"

#include "common/base/platform_root.h"

#include <libnvme.h>

#include <endian.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

nvme_root_t to_nvme(NvmfRoot* r) { return reinterpret_cast<nvme_root_t>(r); }
nvme_host_t to_nvme(NvmfHost* h) { return reinterpret_cast<nvme_host_t>(h); }
nvme_ctrl_t to_nvme(NvmfCtrl* c) { return reinterpret_cast<nvme_ctrl_t>(c); }
NvmfCtrl* from_nvme(nvme_ctrl_t c) { return reinterpret_cast<NvmfCtrl*>(c); }

std::string text(const char* s) { return s != nullptr ? s : ""; }
// Null tells libnvme that the value is absent, which an empty string would not. The pointer is
// valid only while `s` lives unchanged.
const char* c_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

nvme_fabrics_config to_config(const NvmfOptions& o) {
    nvme_fabrics_config cfg;
    // `cfg` has no initialiser, so without this the fields not copied below would reach libnvme
    // with indeterminate values.
    std::memset(&cfg, 0, sizeof cfg);
    cfg.nr_io_queues = o.nr_io_queues;
    cfg.reconnect_delay = o.reconnect_delay;
    cfg.ctrl_loss_tmo = o.ctrl_loss_tmo;
    cfg.keep_alive_tmo = o.keep_alive_tmo;
    cfg.tos = o.tos;
    return cfg;
}

// libnvme one call per operation.
class LibnvmeHostStack : public NvmfHostStack {
public:
    NvmfRoot* scan() override { return reinterpret_cast<NvmfRoot*>(nvme_scan(nullptr)); }
    void free_tree(NvmfRoot* root) override {
        if (root != nullptr) nvme_free_tree(to_nvme(root));
    }
    NvmfHost* lookup_host(NvmfRoot* root, const std::string& hostnqn, const std::string& hostid) override {
        return reinterpret_cast<NvmfHost*>(nvme_lookup_host(to_nvme(root), hostnqn.c_str(), hostid.c_str()));
    }
    std::vector<NvmfCtrlView> discovery_ctrls(NvmfHost* host) override {
        std::vector<NvmfCtrlView> out;
        for (nvme_subsystem_t s = nvme_first_subsystem(to_nvme(host)); s != nullptr;
             s = nvme_next_subsystem(to_nvme(host), s)) {
            if (text(nvme_subsystem_get_nqn(s)) != NVME_DISC_SUBSYS_NAME) continue;
            for (nvme_ctrl_t c = nvme_subsystem_first_ctrl(s); c != nullptr; c = nvme_subsystem_next_ctrl(s, c)) {
                // The texts are copies, but the handle still belongs to the scanned tree and must
                // not be used after free_tree.
                out.push_back({from_nvme(c), nvme_ctrl_get_fd(c), text(nvme_ctrl_get_transport(c)),
                               text(nvme_ctrl_get_traddr(c)), text(nvme_ctrl_get_trsvcid(c)),
                               text(nvme_ctrl_get_name(c))});
            }
        }
        return out;
    }
    NvmfCtrl* create_ctrl(NvmfRoot* root, const std::string& subnqn, const std::string& transport,
                          const std::string& traddr, const std::string& trsvcid) override {
        // The two nulls are the host address and host interface, which stay unset.
        return from_nvme(nvme_create_ctrl(to_nvme(root), subnqn.c_str(), transport.c_str(), c_or_null(traddr),
                                          nullptr, nullptr, c_or_null(trsvcid)));
    }
    int add_ctrl(NvmfHost* host, NvmfCtrl* ctrl, const NvmfOptions& options) override {
        const nvme_fabrics_config cfg = to_config(options);
        return nvmf_add_ctrl(to_nvme(host), to_nvme(ctrl), &cfg);
    }
    int get_discovery_log(NvmfCtrl* ctrl, std::vector<uint8_t>& log, int max_retries) override {
        log.clear();
        nvmf_discovery_log* raw = nullptr;
        const int rc = nvmf_get_discovery_log(to_nvme(ctrl), &raw, max_retries);
        // Success without a buffer becomes -EIO, so a return of 0 always comes with a log. Since
        // `log` was cleared first, a failure leaves it empty.
        if (rc != 0 || raw == nullptr) {
            std::free(raw);
            return rc != 0 ? rc : -EIO;
        }
        // libnvme reads exactly numrec entries behind the header.
        const size_t size = NVMF_DISC_LOG_HEADER_SIZE + le64toh(raw->numrec) * NVMF_DISC_LOG_ENTRY_SIZE;
        const auto* bytes = reinterpret_cast<const uint8_t*>(raw);
        log.assign(bytes, bytes + size);
        std::free(raw);
        return 0;
    }
    NvmfCtrl* connect_disc_entry(NvmfHost* host, const uint8_t* entry, const NvmfOptions& options) override {
        const nvme_fabrics_config cfg = to_config(options);
        nvmf_disc_log_entry e;
        // `entry` is a plain byte pointer with no promised alignment, so it is copied into a real
        // entry first.
        std::memcpy(&e, entry, sizeof e);
        return from_nvme(nvmf_connect_disc_entry(to_nvme(host), &e, &cfg, nullptr));
    }
    NvmfCtrl* lookup_ctrl(NvmfHost* host, const std::string& subnqn, const std::string& transport,
                          const std::string& traddr, const std::string& trsvcid) override {
        nvme_subsystem_t s = nvme_lookup_subsystem(to_nvme(host), nullptr, subnqn.c_str());
        // A subsystem without a name has no kernel subsystem behind it, so it counts as absent.
        if (s == nullptr || nvme_subsystem_get_name(s) == nullptr) return nullptr;
        return from_nvme(nvme_lookup_ctrl(s, transport.c_str(), c_or_null(traddr), nullptr, nullptr,
                                          c_or_null(trsvcid), nullptr));
    }
    std::string ctrl_name(NvmfCtrl* ctrl) override { return text(nvme_ctrl_get_name(to_nvme(ctrl))); }
    std::string ctrl_sysfs_dir(NvmfCtrl* ctrl) override { return text(nvme_ctrl_get_sysfs_dir(to_nvme(ctrl))); }
    void free_ctrl(NvmfCtrl* ctrl) override { nvme_free_ctrl(to_nvme(ctrl)); }
};

std::mutex s_stack_lock;
std::shared_ptr<NvmfHostStack> s_stack;
std::shared_ptr<NvmfHostStack> (*s_machine_stack)() = nullptr;

}  // namespace

std::shared_ptr<NvmfHostStack> qorin_libnvme_host_stack() { return std::make_shared<LibnvmeHostStack>(); }

std::shared_ptr<NvmfHostStack> qorin_nvmf_host_stack() {
    std::lock_guard<std::mutex> g(s_stack_lock);
    if (!s_stack) {
        // Choosing under the lock gives concurrent first callers the same instance. The factory
        // must not call back into these functions, because the mutex is not recursive.
        s_stack = s_machine_stack != nullptr && !qorin_platform_root().empty() ? s_machine_stack()
                                                                               : qorin_libnvme_host_stack();
    }
    return s_stack;
}

void qorin_set_nvmf_host_stack(std::shared_ptr<NvmfHostStack> stack) {
    std::lock_guard<std::mutex> g(s_stack_lock);
    // Callers that already hold the former stack keep it alive through their own shared_ptr.
    s_stack = std::move(stack);
}

void qorin_register_machine_nvmf_host_stack(std::shared_ptr<NvmfHostStack> (*make)()) {
    std::lock_guard<std::mutex> g(s_stack_lock);
    // This leaves a stack already chosen in place; the factory is consulted only once s_stack is
    // null again.
    s_machine_stack = make;
}
