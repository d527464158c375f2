#include "sim/fabrics/sim_nvmf_host_stack.h"

#include "common/base/platform_root.h"
#include "common/base/qorin_os_files.h"
#include "common/kmod/qorin_kmod_wire.h"
#include "common/nvme/nvme_passthru.h"
#include "common/nvme/nvme_sysfs.h"
#include "sim/kmod/fabrics_device_wire.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <set>

// The stack's handles: a scanned tree owns its hosts and every controller object made in it.
struct SimNvmfTree;

struct SimNvmfCtrl {
    SimNvmfTree* tree = nullptr;
    std::string name;  // "nvme7"; empty until connected
    std::string subnqn;
    std::string transport;
    std::string traddr;
    std::string trsvcid;
    int fd = -1;
};

struct SimNvmfSubsys {
    std::string nqn;
    std::string name;
    std::vector<SimNvmfCtrl*> ctrls;
};

struct SimNvmfHost {
    SimNvmfTree* tree = nullptr;
    std::string nqn;
    std::string id;
    std::vector<SimNvmfSubsys> subsystems;
};

struct SimNvmfTree {
    struct Seen {
        std::string subsys;
        std::string nqn;
        std::string ctrl;
        std::string transport;
        std::string address;
        std::string hostnqn;
    };
    std::vector<Seen> seen;
    std::list<std::unique_ptr<SimNvmfCtrl>> ctrls;
    std::list<SimNvmfHost> hosts;
};

namespace {

constexpr size_t DISC_NUMREC_OFFSET = 8;
constexpr size_t DISC_GENCTR_OFFSET = 0;
// One Get Log Page moves the whole log: the entries a passthrough can carry at most.
constexpr uint64_t DISC_MAX_RECORDS = QORIN_NVME_WIRE_MAX_DATA / NVMF_DISC_LOG_ENTRY_SIZE - 1;
constexpr uint8_t NVMF_TRTYPE_RDMA_CODE = 1;
constexpr uint8_t NVMF_TRTYPE_TCP_CODE = 3;

SimNvmfTree* tree_of(NvmfRoot* r) { return reinterpret_cast<SimNvmfTree*>(r); }
SimNvmfHost* host_of(NvmfHost* h) { return reinterpret_cast<SimNvmfHost*>(h); }
SimNvmfCtrl* ctrl_of(NvmfCtrl* c) { return reinterpret_cast<SimNvmfCtrl*>(c); }
NvmfCtrl* handle(SimNvmfCtrl* c) { return reinterpret_cast<NvmfCtrl*>(c); }

// "traddr=192.0.2.7,trsvcid=4420" into its two values.
std::string address_field(const std::string& address, const std::string& key) {
    size_t pos = 0;
    while (pos < address.size()) {
        const size_t end = std::min(address.find(',', pos), address.size());
        const std::string item = address.substr(pos, end - pos);
        if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
        pos = end + 1;
    }
    return "";
}

// A text field of a discovery log entry: up to its NUL, without the padding spaces.
std::string entry_text(const uint8_t* field, size_t width) {
    const char* p = reinterpret_cast<const char*>(field);
    std::string s(p, strnlen(p, width));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Values from a remote target's log go into a comma-separated option string: nothing that would
// end a value or start another option may pass.
bool option_value(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f || c == ',') return false;
    return true;
}

uint64_t le64_at(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return le64toh(v);
}

// Get Log Page of the discovery log: `len` bytes (a multiple of 4) from offset 0.
int read_log(int fd, uint8_t* buf, uint32_t len) {
    nvme_passthru_cmd cmd{};
    const uint32_t numd = len / 4 - 1;
    cmd.opcode = nvme_admin_get_log_page;
    cmd.addr = reinterpret_cast<uintptr_t>(buf);
    cmd.data_len = len;
    cmd.cdw10 = NVME_LOG_LID_DISCOVER | (numd & 0xffff) << 16;
    cmd.cdw11 = numd >> 16;
    return qorin_nvme_admin_passthru(fd, &cmd);
}

int open_ctrl(SimNvmfCtrl& c) {
    if (c.fd >= 0) return c.fd;
    if (c.name.empty()) return -ENODEV;
    c.fd = qorin_nvme_open_node(qorin_platform_path("/dev/" + c.name), O_RDWR);
    return c.fd;
}

// One connect through the fabrics device: 0 with the answer, or the errno the kernel gives.
int write_fabrics_device(const std::string& options, std::string& answer) {
    const std::string path = qorin_platform_path("/dev/nvme-fabrics");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
    if (options.size() > NVMF_DEVICE_MAX_OPTIONS) return -EINVAL;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ? -errno : 0;
    if (rc == 0) rc = qorin_kmod_check_peer(fd, nullptr);
    const NvmfDeviceWireRequest req{NVMF_DEVICE_WIRE_MAGIC, static_cast<uint32_t>(options.size())};
    if (rc == 0) rc = qorin_kmod_send_all(fd, &req, sizeof(req));
    if (rc == 0) rc = qorin_kmod_send_all(fd, options.data(), options.size());
    NvmfDeviceWireReply rep{};
    if (rc == 0) rc = qorin_kmod_recv_all(fd, &rep, sizeof(rep));
    if (rc == 0 && rep.length > NVMF_DEVICE_MAX_OPTIONS) rc = -EPROTO;
    std::vector<uint8_t> text;
    if (rc == 0 && rep.result == 0) rc = qorin_kmod_recv_growing(fd, text, rep.length);
    ::close(fd);
    if (rc != 0) return rc == -EPIPE ? -EIO : rc;
    if (rep.result > 0) return -EPROTO;
    answer.assign(text.begin(), text.end());
    return rep.result;
}

class SimNvmfHostStack : public NvmfHostStack {
public:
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
    std::string ctrl_name(NvmfCtrl* ctrl) override { return ctrl_of(ctrl)->name; }
    std::string ctrl_sysfs_dir(NvmfCtrl* ctrl) override {
        const SimNvmfCtrl* c = ctrl_of(ctrl);
        return c->name.empty() ? "" : "/sys/class/nvme/" + c->name;
    }
    void free_ctrl(NvmfCtrl* ctrl) override;

private:
    SimNvmfCtrl* make_ctrl(SimNvmfTree* tree, std::string subnqn, std::string transport, std::string traddr,
                           std::string trsvcid) {
        auto c = std::make_unique<SimNvmfCtrl>();
        *c = SimNvmfCtrl{tree, "", std::move(subnqn), std::move(transport), std::move(traddr), std::move(trsvcid), -1};
        tree->ctrls.push_back(std::move(c));
        return tree->ctrls.back().get();
    }
};

NvmfRoot* SimNvmfHostStack::scan() {
    auto tree = std::make_unique<SimNvmfTree>();
    std::set<std::string> entries;
    // No subsystem yet is an empty topology, as on a host without NVMe devices.
    if (qorin_os_lsdir(qorin_platform_path(nvme_subsys_dir), "", entries) >= 0) {
        for (const std::string& entry : entries) {
            NVMeSubsys s;
            if (qorin_nvme_scan_subsys(nvme_subsys_dir + entry, entry, s) < 0) continue;
            for (const auto& [name, c] : s.controllers) {
                std::string hostnqn;
                if (qorin_os_read(qorin_platform_path("/sys/class/nvme/" + name + "/hostnqn"), hostnqn, true, false) !=
                    0)
                    continue;
                tree->seen.push_back({entry, s.subsysnqn, name, c.transport, c.address, hostnqn});
            }
        }
    }
    return reinterpret_cast<NvmfRoot*>(tree.release());
}

void SimNvmfHostStack::free_tree(NvmfRoot* root) {
    SimNvmfTree* tree = tree_of(root);
    if (tree == nullptr) return;
    for (auto& c : tree->ctrls)
        if (c->fd >= 0) ::close(c->fd);
    delete tree;
}

NvmfHost* SimNvmfHostStack::lookup_host(NvmfRoot* root, const std::string& hostnqn, const std::string& hostid) {
    SimNvmfTree* tree = tree_of(root);
    if (tree == nullptr) return nullptr;
    for (SimNvmfHost& h : tree->hosts)
        if (h.nqn == hostnqn && h.id == hostid) return reinterpret_cast<NvmfHost*>(&h);
    SimNvmfHost& host = tree->hosts.emplace_back();
    host.tree = tree;
    host.nqn = hostnqn;
    host.id = hostid;
    for (const SimNvmfTree::Seen& s : tree->seen) {
        if (s.hostnqn != hostnqn) continue;
        auto sub = std::find_if(host.subsystems.begin(), host.subsystems.end(),
                                [&](const SimNvmfSubsys& x) { return x.name == s.subsys; });
        if (sub == host.subsystems.end()) sub = host.subsystems.insert(host.subsystems.end(), {s.nqn, s.subsys, {}});
        SimNvmfCtrl* c = make_ctrl(tree, s.nqn, s.transport, address_field(s.address, "traddr"),
                                   address_field(s.address, "trsvcid"));
        c->name = s.ctrl;
        sub->ctrls.push_back(c);
    }
    return reinterpret_cast<NvmfHost*>(&host);
}

std::vector<NvmfCtrlView> SimNvmfHostStack::discovery_ctrls(NvmfHost* h) {
    std::vector<NvmfCtrlView> out;
    for (SimNvmfSubsys& s : host_of(h)->subsystems) {
        if (s.nqn != NVME_DISCOVERY_NQN) continue;
        for (SimNvmfCtrl* c : s.ctrls)
            out.push_back({handle(c), open_ctrl(*c), c->transport, c->traddr, c->trsvcid, c->name});
    }
    return out;
}

NvmfCtrl* SimNvmfHostStack::create_ctrl(NvmfRoot* root, const std::string& subnqn, const std::string& transport,
                                        const std::string& traddr, const std::string& trsvcid) {
    SimNvmfTree* tree = tree_of(root);
    if (tree == nullptr || subnqn.empty() || transport.empty()) return nullptr;
    return handle(make_ctrl(tree, subnqn, transport, traddr, trsvcid));
}

int SimNvmfHostStack::add_ctrl(NvmfHost* h, NvmfCtrl* ctrl, const NvmfOptions& options) {
    const SimNvmfHost* host = host_of(h);
    SimNvmfCtrl* c = ctrl_of(ctrl);
    if (!c->name.empty()) return -EALREADY;
    for (const std::string* v : std::initializer_list<const std::string*>{&c->subnqn, &c->transport, &c->traddr,
                                                                          &c->trsvcid, &host->nqn, &host->id})
        if (!v->empty() && !option_value(*v)) return -EINVAL;
    const std::string text =
        qorin_sim_nvmf_connect_options(c->subnqn, c->transport, c->traddr, c->trsvcid, host->nqn, host->id, options);
    std::string answer;
    if (int rc = write_fabrics_device(text, answer); rc != 0) {
        spdlog::debug("nvme-fabrics: connect '{}': {}", text, rc);
        return rc;
    }
    int instance = -1;
    if (std::sscanf(answer.c_str(), "instance=%d,", &instance) != 1 || instance < 0) return -EPROTO;
    c->name = "nvme" + std::to_string(instance);
    return 0;
}

int SimNvmfHostStack::get_discovery_log(NvmfCtrl* ctrl, std::vector<uint8_t>& log, int max_retries) {
    log.clear();
    const int fd = open_ctrl(*ctrl_of(ctrl));
    if (fd < 0) return fd;
    std::vector<uint8_t> header(NVMF_DISC_LOG_HEADER_SIZE);
    // The log is stable when its generation counter did not move while it was read.
    for (int attempt = 0; attempt <= max_retries; ++attempt) {
        if (int rc = read_log(fd, header.data(), static_cast<uint32_t>(header.size())); rc != 0) return rc;
        const uint64_t records = std::min(le64_at(&header[DISC_NUMREC_OFFSET]), DISC_MAX_RECORDS);
        std::vector<uint8_t> full(NVMF_DISC_LOG_HEADER_SIZE + records * NVMF_DISC_LOG_ENTRY_SIZE);
        if (int rc = read_log(fd, full.data(), static_cast<uint32_t>(full.size())); rc != 0) return rc;
        if (le64_at(&full[DISC_GENCTR_OFFSET]) == le64_at(&header[DISC_GENCTR_OFFSET]) &&
            le64_at(&full[DISC_NUMREC_OFFSET]) == le64_at(&header[DISC_NUMREC_OFFSET])) {
            log = std::move(full);
            return 0;
        }
    }
    return -EAGAIN;
}

NvmfCtrl* SimNvmfHostStack::connect_disc_entry(NvmfHost* h, const uint8_t* entry, const NvmfOptions& options) {
    SimNvmfTree* tree = host_of(h)->tree;
    const uint8_t type = entry[0];
    const std::string transport = type == NVMF_TRTYPE_TCP_CODE ? "tcp" : type == NVMF_TRTYPE_RDMA_CODE ? "rdma" : "";
    const std::string trsvcid = entry_text(entry + 32, 32);
    const std::string subnqn = entry_text(entry + 256, 256);
    const std::string traddr = entry_text(entry + 512, 256);
    if (transport.empty() || !option_value(subnqn) || !option_value(traddr) ||
        (!trsvcid.empty() && !option_value(trsvcid))) {
        spdlog::debug("nvme-fabrics: discovery entry of transport {} refused", type);
        return nullptr;
    }
    SimNvmfCtrl* c = make_ctrl(tree, subnqn, transport, traddr, trsvcid);
    if (add_ctrl(h, handle(c), options) != 0) {
        free_ctrl(handle(c));
        return nullptr;
    }
    return handle(c);
}

NvmfCtrl* SimNvmfHostStack::lookup_ctrl(NvmfHost* h, const std::string& subnqn, const std::string& transport,
                                        const std::string& traddr, const std::string& trsvcid) {
    for (SimNvmfSubsys& s : host_of(h)->subsystems) {
        if (s.nqn != subnqn || s.name.empty()) continue;
        for (SimNvmfCtrl* c : s.ctrls) {
            if (c->transport == transport && (traddr.empty() || c->traddr == traddr) &&
                (trsvcid.empty() || c->trsvcid == trsvcid))
                return handle(c);
        }
    }
    return nullptr;
}

void SimNvmfHostStack::free_ctrl(NvmfCtrl* ctrl) {
    SimNvmfCtrl* c = ctrl_of(ctrl);
    SimNvmfTree* tree = c->tree;
    if (c->fd >= 0) ::close(c->fd);
    for (SimNvmfHost& host : tree->hosts)
        for (SimNvmfSubsys& s : host.subsystems) std::erase(s.ctrls, c);
    tree->ctrls.remove_if([c](const auto& p) { return p.get() == c; });
}

// Linked into a daemon, the stack is there for a simulated machine.
[[maybe_unused]] const bool s_registered = (qorin_register_machine_nvmf_host_stack(&qorin_sim_nvmf_host_stack), true);

}  // namespace

std::shared_ptr<NvmfHostStack> qorin_sim_nvmf_host_stack() { return std::make_shared<SimNvmfHostStack>(); }

std::string qorin_sim_nvmf_connect_options(const std::string& subnqn, const std::string& transport,
                                           const std::string& traddr, const std::string& trsvcid,
                                           const std::string& hostnqn, const std::string& hostid,
                                           const NvmfOptions& o) {
    std::string s = "nqn=" + subnqn + ",transport=" + transport;
    auto add = [&s](const char* key, const std::string& value) {
        if (!value.empty()) s += std::string(",") + key + "=" + value;
    };
    add("traddr", traddr);
    add("trsvcid", trsvcid);
    add("hostnqn", hostnqn);
    add("hostid", hostid);
    if (o.nr_io_queues > 0) add("nr_io_queues", std::to_string(o.nr_io_queues));
    if (o.reconnect_delay > 0) add("reconnect_delay", std::to_string(o.reconnect_delay));
    if (o.ctrl_loss_tmo != 0) add("ctrl_loss_tmo", std::to_string(o.ctrl_loss_tmo));
    if (o.keep_alive_tmo > 0) add("keep_alive_tmo", std::to_string(o.keep_alive_tmo));
    if (o.tos >= 0) add("tos", std::to_string(o.tos));
    return s;
}
