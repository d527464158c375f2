/*
 * Emulates the fabrics device and the controllers that connecting to remote targets creates. A
 * watcher thread accepts one request per connection on a Unix socket, and connect turns its option
 * string into a controller with sysfs entries, command nodes and a delete FIFO. Commands arriving
 * at the nodes look their controller up by index, and a write to the FIFO makes the watcher delete
 * it. One mutex guards targets, controllers and the connect record. Nodes are opened with it held
 * but must be closed without it, because closing waits for commands that take it.
 */
#include "sim/kmod/remote_targets.h"

#include "common/base/text_utils.h"
#include "common/kmod/qorin_kmod_wire.h"
#include "common/nvme/nvme_sysfs.h"
#include "sim/kmod/fabrics_device_wire.h"
#include "sim/kmod/sysfs_writer.h"

#include <endian.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>

namespace {

// Host Pathing Error: what the host's driver completes commands with while its controller is not live.
constexpr int PATH_ERROR_STATUS = 0x3 << 8 | 0x70;
constexpr uint16_t DISCOVERY_ASQSZ = 32;
constexpr const char* DEFAULT_TRSVCID = "4420";
constexpr size_t NQN_MAX = 223;

// The option keys the kernel's fabrics interface takes: texts, integers with their lowest value
// (and highest), and flags.
const std::set<std::string>& text_keys() {
    static const std::set<std::string> keys = {"transport", "traddr",  "trsvcid",       "nqn",
                                               "hostnqn",   "hostid",  "host_traddr",   "host_iface",
                                               "keyring",   "tls_key", "dhchap_secret", "dhchap_ctrl_secret"};
    return keys;
}
// Both bounds are inclusive: nr_io_queues=0 is refused, while ctrl_loss_tmo=-1 is accepted.
struct IntRange {
    long min;
    long max;
};
const std::map<std::string, IntRange>& int_keys() {
    static const std::map<std::string, IntRange> keys = {{"nr_io_queues", {1, 65535}},
                                                         {"reconnect_delay", {1, 1L << 30}},
                                                         {"ctrl_loss_tmo", {-1L << 30, 1L << 30}},
                                                         {"keep_alive_tmo", {0, 65535}},
                                                         {"tos", {0, 255}},
                                                         {"queue_size", {1, 65535}},
                                                         {"nr_write_queues", {0, 65535}},
                                                         {"nr_poll_queues", {0, 65535}},
                                                         {"fast_io_fail_tmo", {-1, 1L << 30}}};
    return keys;
}
const std::set<std::string>& flag_keys() {
    // These keys stand alone. With a value, as in "hdr_digest=1", the key is found in neither of
    // the other two tables and the whole string is refused.
    static const std::set<std::string> keys = {
        "duplicate_connect", "disable_sqflow", "hdr_digest", "data_digest", "tls", "concat", "discovery"};
    return keys;
}

bool uuid_text(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // Dashes at these positions give the 8-4-4-4-12 grouping; hex digits may be of either
        // case.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// The option string as the kernel splits it (on ',' and '\n'); -22 for anything it refuses.
int parse_options(const std::string& text, std::map<std::string, std::string>& out) {
    size_t pos = 0;
    while (pos <= text.size()) {
        // With no separator left, the item runs to the end of the text and pos ends one past it,
        // which stops the loop. For "transport=tcp,nqn=x" (19 characters) the items end at 13 and
        // 19, and pos goes 0, 14, 20.
        const size_t end = std::min(text.find_first_of(",\n", pos), text.size());
        const std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty()) continue;
        // Only the first '=' splits, so a value may itself contain one. Without any, substr takes
        // the whole item as the key.
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        if (eq == std::string::npos) {
            if (flag_keys().count(key) == 0) return -EINVAL;
            out[key] = "";
            continue;
        }
        const std::string value = item.substr(eq + 1);
        if (text_keys().count(key) != 0) {
            if (value.empty()) return -EINVAL;
        } else if (auto r = int_keys().find(key); r != int_keys().end()) {
            long v = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            // from_chars stops quietly at the first character that is no digit, so the end pointer
            // must be compared too: "10s" would otherwise pass as 10. An empty or overflowing
            // value sets ec.
            if (ec != std::errc() || p != value.data() + value.size() || v < r->second.min || v > r->second.max)
                return -EINVAL;
        } else {
            return -EINVAL;
        }
        // A key given twice keeps its last value.
        out[key] = value;
    }
    // connect_locked reads these three with at(), which throws on a missing key, so they have to
    // be settled here, as does the default for trsvcid.
    if (out.count("transport") == 0 || out.count("nqn") == 0 || out.count("traddr") == 0) return -EINVAL;
    if (out.at("nqn").size() > NQN_MAX) return -EINVAL;
    if (auto h = out.find("hostnqn"); h != out.end() && h->second.size() > NQN_MAX) return -EINVAL;
    if (auto h = out.find("hostid"); h != out.end() && !uuid_text(h->second)) return -EINVAL;
    if (out.count("trsvcid") == 0) out["trsvcid"] = DEFAULT_TRSVCID;
    return 0;
}

// Zero-fills the field and copies at most width - 1 bytes, so the text is always terminated: a
// 32-byte field keeps 31 characters of a longer text.
void put_field(char* field, size_t width, const std::string& text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width - 1, text.size()));
}

uint8_t trtype(const std::string& transport) { return transport == "rdma" ? NVMF_TRTYPE_RDMA : NVMF_TRTYPE_TCP; }
uint8_t adrfam(const std::string& family) { return family == "ipv6" ? NVMF_ADDR_FAMILY_IP6 : NVMF_ADDR_FAMILY_IP4; }

}  // namespace

// Each target and subsystem is copied into a runtime record that adds changing state, such as
// presence, to its configuration.
RemoteTargets::RemoteTargets(RemoteTargetsConfig config) : cfg(std::move(config)) {
    if (cfg.backing_dir.empty()) cfg.backing_dir = cfg.root + "/var/lib/qorin-sim/remote";
    for (size_t t = 0; t < cfg.targets.size(); ++t) {
        Target target;
        target.cfg = cfg.targets[t];
        for (size_t s = 0; s < target.cfg.subsystems.size(); ++s) {
            Subsys subsys;
            subsys.cfg = target.cfg.subsystems[s];
            for (const RemoteNamespaceConfig& n : subsys.cfg.namespaces) {
                // The namespace's storage stays on the target: a later connect finds the same data.
                const std::string name =
                    "t" + std::to_string(t) + "s" + std::to_string(s) + "n" + std::to_string(n.nsid);
                // The name is built from list positions and the nsid, so nsid 3 of the first
                // target's second subsystem lives in t0s1n3.img. Reordering the configuration
                // would therefore pair namespaces with other files.
                subsys.ns.push_back(Ns{n, cfg.backing_dir + "/" + name + ".img", true});
            }
            target.subsystems.push_back(std::move(subsys));
        }
        targets.push_back(std::move(target));
    }
    device = cfg.root + "/dev/nvme-fabrics";
}

RemoteTargets::~RemoteTargets() { stop(); }

// Returns 0 or a negative errno. The socket is bound under a ".new" name first, and the watcher
// starts only once the final path is in place.
int RemoteTargets::start() {
    std::error_code ec;
    std::filesystem::create_directories(cfg.backing_dir, ec);
    std::filesystem::create_directories(cfg.root + "/dev", ec);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string staging = device + ".new";
    // The comparison leaves room for the terminating null, which the copy below includes.
    if (staging.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path, staging.c_str(), staging.size() + 1);
    struct stat st{};
    // lstat does not follow a symbolic link, so a link at this path is refused as well. Only a
    // socket left there gets replaced.
    if (::lstat(device.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
        spdlog::error("{} exists and is not the fabrics device's socket", device);
        return -EEXIST;
    }
    ::unlink(device.c_str());
    ::unlink(staging.c_str());
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Renamed into place once it listens, so a peer that sees the path can connect.
    if (listen_fd < 0 || settle_signal.open() != 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd, 16) != 0 || ::rename(staging.c_str(), device.c_str()) != 0) {
        // errno is saved before logging and unlinking can overwrite it.
        const int rc = -errno;
        spdlog::error("Remote targets: cannot serve {}: {}", device, std::strerror(-rc));
        ::unlink(staging.c_str());
        // started is still false here, so stop skips the join and just releases the descriptors.
        stop();
        return rc;
    }
    started = true;
    watcher = std::thread([this] { watch(); });
    spdlog::info("Remote targets: {} target(s), fabrics device {}", targets.size(), device);
    return 0;
}

// The watcher is joined first because it uses listen_fd and may be adding or deleting controllers;
// only then are the descriptors closed and the remaining controllers removed. Calling it again, as
// the destructor may, finds nothing left to do.
void RemoteTargets::stop() {
    if (started) {
        if (!settle_signal.stop()) spdlog::warn("Remote targets: cannot wake the watcher");
        watcher.join();
        started = false;
        ::unlink(device.c_str());
    }
    if (listen_fd >= 0) ::close(listen_fd);
    listen_fd = -1;
    settle_signal.close();
    std::vector<int> indexes;
    {
        // Only the indexes are collected under the lock, since remove has to run without it.
        std::lock_guard<std::mutex> g(lock);
        for (const auto& [index, c] : ctrls) indexes.push_back(index);
    }
    for (int index : indexes) remove(take(index));
}

void RemoteTargets::settle() { settle_signal.settle(); }

std::string RemoteTargets::node(int index) const { return cfg.root + "/dev/nvme" + std::to_string(index); }

// Picks the lowest number from first_instance on that is neither in ctrls nor shown in sysfs,
// which also avoids controllers this class did not create. With first_instance 2, our own nvme2
// and a foreign nvme3, the answer is 4. The caller holds the lock.
int RemoteTargets::free_index() const {
    for (int i = cfg.first_instance;; ++i) {
        struct stat st{};
        const std::string cls = cfg.root + "/sys/class/nvme/nvme" + std::to_string(i);
        if (ctrls.count(i) == 0 && ::lstat(cls.c_str(), &st) != 0) return i;
    }
}

// The caller must have checked t, which is used as an index unchecked. Returns -1 when the target
// has no such subsystem, present or not.
int RemoteTargets::find_subsys(size_t t, const std::string& nqn) const {
    const auto& s = targets[t].subsystems;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i].cfg.nqn == nqn) return static_cast<int>(i);
    return -1;
}

// A discovery controller has a negative subsys and depends on the target's reachability alone;
// others also need their subsystem to be present.
bool RemoteTargets::live(const Ctrl& c) const {
    const Target& t = targets[c.target];
    return t.reachable && (c.subsys < 0 || t.subsystems[static_cast<size_t>(c.subsys)].present);
}

// Rewrites the state of every controller from live(), whichever target changed. Callers hold the
// lock.
void RemoteTargets::update_states() {
    for (const auto& [index, c] : ctrls)
        sysfs_writer::set_fabric_state(cfg.root, index, live(*c) ? "live" : "connecting");
}

int RemoteTargets::connect(const std::string& text, std::string& answer) {
    // Every attempt is recorded with its result, refused ones included; after a parse error the
    // record holds the options read up to that point.
    FabricsConnect rec;
    std::unique_ptr<Ctrl> failed;
    int rc = parse_options(text, rec.options);
    {
        std::lock_guard<std::mutex> g(lock);
        if (rc == 0) rc = connect_locked(rec.options, answer, failed);
        rec.result = rc;
        record.push_back(rec);
    }
    // Its nodes close outside the lock: their commands take it.
    remove(std::move(failed));
    spdlog::info("Remote targets: connect '{}': {}", qorin_log_peer_text(text), rc == 0 ? answer : std::strerror(-rc));
    // The watcher takes the new controller's delete_controller into its set.
    if (rc == 0 && started && !settle_signal.wake()) spdlog::warn("Remote targets: cannot wake the watcher");
    return rc;
}

int RemoteTargets::connect_locked(const std::map<std::string, std::string>& o, std::string& answer,
                                  std::unique_ptr<Ctrl>& failed) {
    size_t t = 0;
    while (t < targets.size() &&
           !(targets[t].cfg.transport == o.at("transport") && targets[t].cfg.traddr == o.at("traddr") &&
             targets[t].cfg.trsvcid == o.at("trsvcid")))
        ++t;
    // The three texts are compared literally, so another spelling of the same address finds no
    // target.
    if (t == targets.size()) return -ECONNREFUSED;
    Target& target = targets[t];
    if (!target.reachable) return -EHOSTUNREACH;
    auto c = std::make_unique<Ctrl>();
    c->target = t;
    c->hostnqn = o.count("hostnqn") != 0 ? o.at("hostnqn") : "";
    c->hostid = o.count("hostid") != 0 ? o.at("hostid") : "";
    if (o.at("nqn") != NVME_DISCOVERY_NQN) {
        // A negative result has to be refused below, because in a stored controller it would mean
        // discovery.
        c->subsys = find_subsys(t, o.at("nqn"));
        // The target refuses the Connect command of a subsystem it does not have.
        if (c->subsys < 0 || !target.subsystems[static_cast<size_t>(c->subsys)].present) return -EIO;
        // A duplicate has the same target, subsystem and hostnqn, a missing hostnqn counting as an
        // empty one. Discovery controllers are not checked, so one host may hold several.
        if (o.count("duplicate_connect") == 0) {
            for (const auto& [index, other] : ctrls)
                if (other->target == t && other->subsys == c->subsys && other->hostnqn == c->hostnqn) return -EALREADY;
        }
    }
    c->index = free_index();
    // Taken before the controller is built, so a failed attempt uses up a number too.
    const uint16_t cntlid = target.next_cntlid++;
    if (int rc = make_ctrl(*c, cntlid); rc != 0) {
        failed = std::move(c);  // removed once the lock is released
        return rc;
    }
    answer = "instance=" + std::to_string(c->index) + ",cntlid=" + std::to_string(cntlid) + "\n";
    // The nodes are already open at this point, but a command arriving early waits for the lock
    // and then finds the controller in the map, or gets -ENODEV if building it failed.
    ctrls[c->index] = std::move(c);
    return 0;
}

// Builds the sysfs view, then the namespaces, the controller's node and the delete FIFO. An error
// leaves the earlier steps in place; connect passes the half-built controller to remove, which
// undoes them. The lock is held throughout.
int RemoteTargets::make_ctrl(Ctrl& c, uint16_t cntlid) {
    const Target& target = targets[c.target];
    sysfs_writer::FabricController view;
    view.index = c.index;
    if (c.subsys < 0) {
        view.subsysnqn = NVME_DISCOVERY_NQN;
        view.model = "Qorin Emulated Discovery";
    } else {
        view.subsysnqn = target.subsystems[static_cast<size_t>(c.subsys)].cfg.nqn;
        view.model = "Qorin Emulated Remote NVMe";
    }
    char serial[21];
    // Target 0 with subsystem 1 gives "QREM00S02"; a subsys of -1 gives "S00" at the end. make_ns
    // builds the same text, and the two must stay alike for the controller and its namespaces to
    // report one serial.
    std::snprintf(serial, sizeof(serial), "QREM%02zuS%02d", c.target, c.subsys + 1);
    view.serial = serial;
    view.firmware = "1.0";
    view.transport = target.cfg.transport;
    view.address = "traddr=" + target.cfg.traddr + ",trsvcid=" + target.cfg.trsvcid;
    view.hostnqn = c.hostnqn;
    view.hostid = c.hostid;
    view.cntlid = cntlid;
    int rc = sysfs_writer::show_fabric_controller(cfg.root, view);
    if (rc == 0 && c.subsys >= 0) {
        for (const Ns& ns : target.subsystems[static_cast<size_t>(c.subsys)].ns)
            if (ns.present && rc == 0) rc = show_ns(c, ns);
    }
    // The handler captures the index, not the Ctrl, and looks it up for each command, since the
    // controller may have left the map by then.
    const int index = c.index;
    if (rc == 0)
        rc = nodes.open(node(index), [this, index](bool admin, nvme_passthru_cmd& cmd, const uint8_t* out,
                                                   uint32_t out_len, uint8_t* in, uint32_t in_len) {
            return admin_command(index, admin, cmd, out, out_len, in, in_len);
        });
    if (rc != 0) return rc;
    const std::string fifo = sysfs_writer::fabric_controller_dir(cfg.root, index) + "/delete_controller";
    // Mode 0200 lets the owner write only, as befits a delete attribute.
    if (::mkfifo(fifo.c_str(), 0200) != 0) return -errno;
    const int fd = sysfs_writer::open_attribute_fifo(fifo);
    if (fd < 0) return fd;
    c.fifo = fd;
    return 0;
}

// Each controller gets a drive object of its own, but backing_path comes from the target's
// namespace, so all controllers connected to that namespace work on the same file.
std::shared_ptr<EmulatedNvmeDrive> RemoteTargets::make_ns(const Ctrl& c, const Ns& ns) const {
    const Target& target = targets[c.target];
    EmulatedNvmeConfig dc = emulated_nvme_default_config(c.index, ns.cfg.bytes, ns.cfg.lba_shift, cfg.backing_dir, 1);
    char serial[21];
    std::snprintf(serial, sizeof(serial), "QREM%02zuS%02d", c.target, c.subsys + 1);
    dc.serial = serial;
    dc.model = "Qorin Emulated Remote NVMe";
    dc.subnqn = target.subsystems[static_cast<size_t>(c.subsys)].cfg.nqn;
    dc.backing_path = ns.backing;
    dc.fabric_transport = target.cfg.transport;
    dc.fabric_address = "traddr=" + target.cfg.traddr + ",trsvcid=" + target.cfg.trsvcid;
    dc.nsid = ns.cfg.nsid;
    dc.wwid = ns.cfg.wwid;
    return std::make_shared<EmulatedNvmeDrive>(std::move(dc));
}

// Runs with the lock held, both during a connect and when a namespace appears later. A command on
// the freshly opened node thus waits until c.ns has its entry.
int RemoteTargets::show_ns(Ctrl& c, const Ns& ns) {
    std::shared_ptr<EmulatedNvmeDrive> d = make_ns(c, ns);
    int rc = d->open_backing();
    if (rc != 0) return rc;
    // The host identifier the namespace knows this host by is the one it connected with.
    NvmeHostId id{};
    if (!c.hostid.empty() && nvme_host_id_from_text(c.hostid, id)) d->set_host_id(id);
    rc = sysfs_writer::show_fabric_namespace(cfg.root, c.index, *d);
    const int index = c.index;
    const uint32_t nsid = ns.cfg.nsid;
    if (rc == 0)
        rc = nodes.open(node(index) + "n" + std::to_string(nsid),
                        [this, index, nsid](bool admin, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len,
                                            uint8_t* in, uint32_t in_len) {
                            return ns_command(index, nsid, admin, cmd, out, out_len, in, in_len);
                        });
    // Stored even when showing it failed, so that the later cleanup finds the entry and closes its
    // node. Only a failed open_backing leaves no entry.
    c.ns[nsid] = std::move(d);
    return rc;
}

// Removes the controller from the map and hands its ownership to the caller. A second caller for
// the same index gets null, which remove ignores, so the cleanup runs once.
std::unique_ptr<RemoteTargets::Ctrl> RemoteTargets::take(int index) {
    std::lock_guard<std::mutex> g(lock);
    auto it = ctrls.find(index);
    if (it == ctrls.end()) return nullptr;
    std::unique_ptr<Ctrl> c = std::move(it->second);
    ctrls.erase(it);
    return c;
}

// Must be called without the lock. The controller is out of the map or never entered it, so
// commands still arriving get -ENODEV while the nodes close.
void RemoteTargets::remove(std::unique_ptr<Ctrl> c) {
    if (c == nullptr) return;
    // Nodes first: a command in flight ends before its namespace goes.
    nodes.close(node(c->index));
    for (const auto& [nsid, d] : c->ns) nodes.close(node(c->index) + "n" + std::to_string(nsid));
    if (c->fifo >= 0) ::close(c->fifo);
    sysfs_writer::hide_fabric_controller(cfg.root, c->index);
    spdlog::info("Remote targets: nvme{} deleted", c->index);
}

std::vector<FabricsConnect> RemoteTargets::connects() const {
    std::lock_guard<std::mutex> g(lock);
    return record;
}

std::vector<std::string> RemoteTargets::controllers() const {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::string> out;
    for (const auto& [index, c] : ctrls) out.push_back("nvme" + std::to_string(index));
    return out;
}

// Builds the whole discovery log: a header, one entry per present subsystem, then one per
// referral. The caller holds the lock.
std::vector<uint8_t> RemoteTargets::log_locked(const Target& t) const {
    std::vector<nvmf_disc_log_entry> entries;
    auto entry = [&](uint8_t subtype, const std::string& transport, const std::string& family,
                     const std::string& traddr, const std::string& trsvcid, const std::string& nqn) {
        // Zeroing the entry first leaves the fields not set below at zero; multi-byte numbers are
        // stored little-endian.
        nvmf_disc_log_entry e{};
        e.trtype = trtype(transport);
        e.adrfam = adrfam(family);
        e.subtype = subtype;
        e.treq = NVMF_TREQ_NOT_SPECIFIED;
        e.portid = htole16(1);
        e.cntlid = htole16(0xffff);  // dynamic controllers
        e.asqsz = htole16(DISCOVERY_ASQSZ);
        put_field(e.trsvcid, sizeof(e.trsvcid), trsvcid);
        put_field(e.subnqn, sizeof(e.subnqn), nqn);
        put_field(e.traddr, sizeof(e.traddr), traddr);
        entries.push_back(e);
    };
    for (const Subsys& s : t.subsystems)
        if (s.present) entry(NVME_NQN_NVME, t.cfg.transport, t.cfg.adrfam, t.cfg.traddr, t.cfg.trsvcid, s.cfg.nqn);
    for (const RemoteReferralConfig& r : t.cfg.referrals)
        entry(NVME_NQN_DISC, r.transport, r.adrfam, r.traddr, r.trsvcid, NVME_DISCOVERY_NQN);
    static_assert(sizeof(nvmf_discovery_log) == 1024 && sizeof(nvmf_disc_log_entry) == 1024);
    // Header and entries are 1024 bytes each, so two present subsystems and one referral give 1024
    // + 3 * 1024 = 4096 bytes.
    std::vector<uint8_t> log(sizeof(nvmf_discovery_log) + entries.size() * sizeof(nvmf_disc_log_entry), 0);
    nvmf_discovery_log header{};
    header.genctr = htole64(t.genctr);
    header.numrec = htole64(entries.size());
    std::memcpy(log.data(), &header, sizeof(header));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!entries.empty())
        std::memcpy(log.data() + sizeof(header), entries.data(), entries.size() * sizeof(nvmf_disc_log_entry));
    return log;
}

std::vector<uint8_t> RemoteTargets::discovery_log(size_t t) const {
    std::lock_guard<std::mutex> g(lock);
    // An unknown target gives an empty vector, whereas a known target without entries still gives
    // the 1024-byte header.
    return t < targets.size() ? log_locked(targets[t]) : std::vector<uint8_t>{};
}

// Answers discovery controllers from the log under the lock, and passes other controllers'
// commands to a drive after releasing it.
int RemoteTargets::admin_command(int index, bool admin, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len,
                                 uint8_t* in, uint32_t in_len) {
    std::shared_ptr<EmulatedNvmeDrive> first;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = ctrls.find(index);
        if (it == ctrls.end()) return -ENODEV;
        const Ctrl& c = *it->second;
        if (!live(c)) return PATH_ERROR_STATUS;
        if (c.subsys < 0) {
            // A discovery controller: the discovery log is what it serves.
            if (!admin || cmd.opcode != nvme_admin_get_log_page) return NVME_SC_INVALID_OPCODE;
            if ((cmd.cdw10 & 0xff) != NVME_LOG_LID_DISCOVER) return NVME_SC_INVALID_FIELD;
            // The dword count is zero-based and split: its low half sits in the upper 16 bits of
            // cdw10, its high half in the lower 16 of cdw11. An upper half of 0x00ff with cdw11 at
            // 0 means 256 dwords, 1024 bytes. In 64 bits the + 1 cannot wrap.
            const uint64_t dwords = (uint64_t(cmd.cdw11 & 0xffff) << 16 | cmd.cdw10 >> 16) + 1;
            const uint64_t offset = uint64_t(cmd.cdw13) << 32 | cmd.cdw12;
            // The length is checked against the caller's buffer before the memset below writes
            // that many bytes.
            if (dwords * 4 > in_len || offset % 4 != 0) return NVME_SC_INVALID_FIELD;
            const std::vector<uint8_t> log = log_locked(targets[c.target]);
            std::memset(in, 0, dwords * 4);
            // Reading past the end succeeds with zeros: 4096 bytes from offset 1024 of a 2048-byte
            // log give 1024 bytes of log and 3072 of zeros.
            if (offset < log.size())
                std::memcpy(in, log.data() + offset, std::min<uint64_t>(dwords * 4, log.size() - offset));
            cmd.result = 0;
            return 0;
        }
        // The copied shared_ptr keeps the drive alive once the lock is released, even if the
        // namespace is removed meanwhile. With no namespaces it stays null and the command ends in
        // NVME_SC_INVALID_NS.
        if (!c.ns.empty()) first = c.ns.begin()->second;
    }
    // An I/O controller's administration commands go to its drive model, which all its namespaces share.
    if (first == nullptr) return NVME_SC_INVALID_NS;
    return first->command(admin, cmd, out, out_len, in, in_len);
}

int RemoteTargets::ns_command(int index, uint32_t nsid, bool admin, nvme_passthru_cmd& cmd, const uint8_t* out,
                              uint32_t out_len, uint8_t* in, uint32_t in_len) {
    std::shared_ptr<EmulatedNvmeDrive> d;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = ctrls.find(index);
        if (it == ctrls.end()) return -ENODEV;
        if (!live(*it->second)) return PATH_ERROR_STATUS;
        auto ns = it->second->ns.find(nsid);
        // The namespace may have been withdrawn while its node is still waiting to be closed.
        if (ns == it->second->ns.end()) return -ENODEV;
        d = ns->second;
    }
    return d->command(admin, cmd, out, out_len, in, in_len);
}

// Existing controllers are kept: their state turns to "connecting" and their commands end in
// PATH_ERROR_STATUS until the target is reachable again. New connects get -EHOSTUNREACH.
int RemoteTargets::set_reachable(size_t t, bool reachable) {
    std::lock_guard<std::mutex> g(lock);
    if (t >= targets.size()) return -EINVAL;
    targets[t].reachable = reachable;
    update_states();
    return 0;
}

int RemoteTargets::set_subsystem_present(size_t t, const std::string& nqn, bool present) {
    std::lock_guard<std::mutex> g(lock);
    // t is checked first because find_subsys indexes with it.
    const int s = t < targets.size() ? find_subsys(t, nqn) : -1;
    if (s < 0) return -EINVAL;
    Subsys& subsys = targets[t].subsystems[static_cast<size_t>(s)];
    // The generation counter moves only on a real change, so repeating a call leaves the log as it
    // was.
    if (subsys.present != present) ++targets[t].genctr;
    subsys.present = present;
    update_states();
    return 0;
}

// Shows or withdraws the namespace on each controller connected to its subsystem. The discovery
// log lists subsystems, not namespaces, so genctr stays put.
int RemoteTargets::set_namespace_present(size_t t, const std::string& nqn, uint32_t nsid, bool present) {
    std::vector<std::string> closing;
    // Declared outside the locked block so the drives live until their nodes have been closed.
    std::vector<std::shared_ptr<EmulatedNvmeDrive>> gone;
    {
        std::lock_guard<std::mutex> g(lock);
        const int s = t < targets.size() ? find_subsys(t, nqn) : -1;
        if (s < 0) return -EINVAL;
        Subsys& subsys = targets[t].subsystems[static_cast<size_t>(s)];
        auto ns = std::find_if(subsys.ns.begin(), subsys.ns.end(), [nsid](const Ns& n) { return n.cfg.nsid == nsid; });
        if (ns == subsys.ns.end()) return -EINVAL;
        // Without this, a repeated call would show the namespace a second time on every
        // controller.
        if (ns->present == present) return 0;
        ns->present = present;
        for (auto& [index, c] : ctrls) {
            if (c->target != t || c->subsys != s) continue;
            if (present) {
                // A failure on one controller is logged and the others still get the namespace;
                // the call returns 0 either way.
                if (int rc = show_ns(*c, *ns); rc != 0)
                    spdlog::error("Remote targets: cannot show namespace {} of nvme{}: {}", nsid, index,
                                  std::strerror(-rc));
                continue;
            }
            auto d = c->ns.find(nsid);
            if (d == c->ns.end()) continue;
            gone.push_back(d->second);
            c->ns.erase(d);
            sysfs_writer::hide_fabric_namespace(cfg.root, index, nsid);
            closing.push_back(node(index) + "n" + std::to_string(nsid));
        }
    }
    // Outside the lock: closing waits for the node's commands, which take it.
    for (const auto& p : closing) nodes.close(p);
    return 0;
}

void RemoteTargets::watch() {
    for (;;) {
        // The signal comes first and the listening socket second, which the test of fds[1] below
        // relies on; the FIFOs follow. The list is rebuilt each round, so a new controller is
        // polled only after connect wakes the watcher.
        std::vector<pollfd> fds = {{settle_signal.fd(), POLLIN, 0}, {listen_fd, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> g(lock);
            for (const auto& [index, c] : ctrls) fds.push_back({c->fifo, POLLIN, 0});
        }
        // Waits without a timeout. An interrupting signal lets the round go on, any other error
        // ends the thread.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        const uint64_t round = settle_signal.begin_round();
        if (SettleSignal::last_round(round)) return;
        if (fds[1].revents & POLLIN) {
            // One connection is taken per round; others stay queued and make the next poll return
            // at once.
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                serve_device(fd);
                ::close(fd);
            }
        }
        drain();
        // Ended only after the request has been served and the FIFOs drained, so both belong to
        // this round.
        settle_signal.end_round(round);
    }
}

// Reads every controller's FIFO, whether or not poll reported it, with the lock held. It therefore
// depends on descriptors that do not block when empty.
void RemoteTargets::drain() {
    std::vector<int> deleted;
    {
        std::lock_guard<std::mutex> g(lock);
        for (const auto& [index, c] : ctrls) {
            char buf[64];
            ssize_t n;
            bool written = false;
            while ((n = ::read(c->fifo, buf, sizeof(buf))) > 0) written = true;
            // Any write deletes the controller, as the kernel's attribute does.
            if (written) deleted.push_back(index);
        }
    }
    // The lock is released by now, as remove requires.
    for (int index : deleted) remove(take(index));
}

void RemoteTargets::serve_device(int fd) {
    NvmfDeviceWireReply rep{};
    std::string answer;
    // The peer is checked before any of its bytes are read, and a refused one gets no reply.
    if (int rc = qorin_kmod_check_peer(fd, nullptr); rc != 0) {
        spdlog::warn("Remote targets: refused a peer of {}: {}", device, std::strerror(-rc));
        return;
    }
    // One connect per connection; a peer that stalls holds the device for a second at most.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    NvmfDeviceWireRequest req{};
    std::vector<uint8_t> text;
    if (qorin_kmod_recv_all(fd, &req, sizeof(req)) != 0 || req.magic != NVMF_DEVICE_WIRE_MAGIC) return;
    // The length is bounded before anything is received for it; a longer request is answered with
    // -EINVAL and its text is left unread.
    if (req.length > NVMF_DEVICE_MAX_OPTIONS) {
        rep.result = -EINVAL;
    } else if (qorin_kmod_recv_growing(fd, text, req.length) != 0) {
        return;
    } else {
        rep.result = connect(std::string(text.begin(), text.end()), answer);
    }
    if (rep.result != 0) answer.clear();
    // The reply announces the length of the answer that follows it; after a failure it is 0 and
    // the header is sent alone.
    rep.length = static_cast<uint32_t>(answer.size());
    if (qorin_kmod_send_all(fd, &rep, sizeof(rep)) == 0 && !answer.empty())
        qorin_kmod_send_all(fd, answer.data(), answer.size());
}
