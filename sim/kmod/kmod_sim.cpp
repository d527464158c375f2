#include "sim/kmod/kmod_sim.h"

#include "common/base/scope_cleaner.h"
#include "common/kmod/qorin_kmod_wire.h"
#include "sim/kmod/kmod_host_memory.h"
#include "sim/kmod/uevent_announcer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

int kmod_sim_check_config(const KmodSimConfig& c, std::string* why) {
    auto bad = [why](const char* text) {
        *why = text;
        return -EINVAL;
    };
    if (c.root.empty() || c.root.front() != '/') return bad("the root must be an absolute directory");
    if (c.version_text.size() >= 64) return bad("the version text must be shorter than 64 characters");
    if (c.numa_nodes < 1 || c.numa_nodes > QORIN_MAX_NUMA_SLOTS) return bad("NUMA nodes must be 1..8");
    if (c.amd_nps < 1 || c.amd_nps > QORIN_MAX_NUMA_SLOTS) return bad("NUMA nodes per socket must be 1..8");
    if (c.cpus < 0 || c.cpus > 1024) return bad("CPUs must be 0..1024");
    if (c.controllers < 1 || c.controllers > QORIN_MAX_CTLR) return bad("controllers must be 1..2");
    if (c.dg_queues < 1 || c.dg_queues > QORIN_MAX_DG_QUEUES) return bad("drive-group queues must be 1..128");
    if (c.kern_pgnr < 1 || c.kern_pgnr > (1u << 20)) return bad("Kern pool pages must be 1..1048576");
    // The private IPC area of a core daemon takes the first 8,336 bytes of its GPU pool.
    if (c.gpu_pgnr < 3 || c.gpu_pgnr > (1u << 20)) return bad("GPU pool pages must be 3..1048576");
    if (c.bar1_pages > (1u << 16)) return bad("BAR1 pages must be 0..65536");
    if (c.spdk_host_mem_mib < 1 || c.spdk_host_mem_mib > (1u << 16)) return bad("SPDK host memory must be 1..65536 MiB");
    return 0;
}

KmodSim::KmodSim(KmodSimConfig config, KmodDrives* drives, KmodBlockLayer* block)
    : config(std::move(config)),
      claims(this->config.root + KMOD_HOST_MEMORY_PARTS_PATH),
      drives(drives != nullptr ? *drives : no_drives),
      block(block != nullptr ? *block : no_block) {
    if (this->config.cpus == 0) this->config.cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

KmodSim::~KmodSim() { stop(); }

int KmodSim::listen_on(const std::string& path, Listener::Kind kind, int ctlr) {
    // Bound and listening under a staging name; publish() renames it into place once every device
    // serves, so a peer that sees a path can connect to it and to every device beside it.
    const std::string staging = path + ".new";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (staging.size() >= sizeof(addr.sun_path)) {
        spdlog::error("Control device path too long for a socket: {}", path);
        return -ENAMETOOLONG;
    }
    std::memcpy(addr.sun_path, staging.c_str(), staging.size() + 1);
    // A socket left by an earlier run is replaced; anything else at the path is not ours to remove.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            spdlog::error("{} exists and is not a control socket", path);
            return -EEXIST;
        }
        ::unlink(path.c_str());
    }
    if (::lstat(staging.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(staging.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 64) != 0) {
        int rc = -errno;
        spdlog::error("Cannot serve {}: {}", path, std::strerror(-rc));
        ::close(fd);
        ::unlink(staging.c_str());
        return rc;
    }
    listeners.push_back(Listener{fd, path, kind, ctlr});
    return 0;
}

int KmodSim::publish() {
    // The main control device goes last: peers wait for it alone.
    for (size_t i = 1; i <= listeners.size(); ++i) {
        const Listener& l = listeners[i % listeners.size()];
        if (::rename((l.path + ".new").c_str(), l.path.c_str()) != 0) {
            int rc = -errno;
            spdlog::error("Cannot serve {}: {}", l.path, std::strerror(-rc));
            return rc;
        }
    }
    return 0;
}

int KmodSim::start() {
    std::string why;
    if (int rc = kmod_sim_check_config(config, &why)) {
        spdlog::error("Kernel-module stand-in: {}", why);
        return rc;
    }
    // Any way out before serving undoes what was started: the drives' queue threads and the block
    // layer read the arena, which goes with this object.
    ScopeCleaner undo;
    undo.add_final([this] { stop(); });
    int rc = mem.create(config);
    if (rc == 0) rc = drives.prepare_arena(mem);
    if (rc == 0) rc = mem.map_all();
    if (rc == 0) {
        attached = true;  // a refused attach may have started some of them
        rc = drives.attach_arena(mem);
    }
    if (rc == 0) rc = block.attach_arena(mem, config);
    if (rc != 0) {
        spdlog::error("Kernel-module stand-in: cannot build its memory arena: {}", std::strerror(-rc));
        return rc;
    }
    driver = std::make_unique<KmodDriver>(config, mem, drives, block);

    std::string dev = config.root + "/dev";
    if (::mkdir(dev.c_str(), 0755) != 0 && errno != EEXIST) {
        rc = -errno;
        spdlog::error("Cannot create {}: {}", dev, std::strerror(errno));
        return rc;
    }
    rc = listen_on(dev + "/qorin", Listener::control);
    for (int c = 0; rc == 0 && c < config.controllers; ++c)
        rc = listen_on(dev + "/qorin" + std::to_string(c), Listener::control, c);
    if (rc == 0) rc = listen_on(dev + "/qorin_spdk", Listener::spdk);
    if (rc == 0) {
        std::error_code ec;
        std::filesystem::create_directories(config.root + KMOD_HOST_MEMORY_DIR, ec);
        if (ec) {
            spdlog::error("Cannot create {}{}: {}", config.root, KMOD_HOST_MEMORY_DIR, ec.message());
            rc = -ec.value();
        }
    }
    if (rc == 0) rc = listen_on(config.root + KMOD_HOST_MEMORY_PATH, Listener::host_memory);
    // The channel a host's udev stands for; without it the daemon sees no device events.
    if (rc == 0 && uevent_channel_create(config.root) != 0) spdlog::warn("Kernel-module stand-in: no device events");
    if (rc == 0) rc = publish();
    if (rc == 0) {
        wake_fd = ::eventfd(0, EFD_CLOEXEC);
        reap_fd = ::eventfd(0, EFD_CLOEXEC);
        if (wake_fd < 0 || reap_fd < 0) rc = -errno;
    }
    if (rc != 0) return rc;
    undo.clear_final();
    stopping = false;
    started = true;
    acceptor = std::thread([this] { accept_loop(); });
    spdlog::info("Kernel-module stand-in serving {}/dev (version {}, {} NUMA node(s), {} controller(s))",
                 config.root, config.version_text.empty() ? "of this build" : config.version_text,
                 config.numa_nodes, config.controllers);
    return 0;
}

void KmodSim::stop() {
    stopping = true;
    if (started) {
        uint64_t one = 1;
        if (::write(wake_fd, &one, sizeof(one)) < 0) spdlog::warn("Cannot wake the stand-in's acceptor");
        acceptor.join();
        started = false;
    }
    reap(true);
    // The drives' pollers and the block layer stop before the arena they work in goes.
    if (attached) {
        block.detach_arena();
        drives.detach_arena();
        attached = false;
    }
    for (auto& l : listeners) {
        ::close(l.fd);
        ::unlink(l.path.c_str());
        ::unlink((l.path + ".new").c_str());
    }
    listeners.clear();
    if (wake_fd >= 0) ::close(wake_fd);
    if (reap_fd >= 0) ::close(reap_fd);
    wake_fd = -1;
    reap_fd = -1;
}

void KmodSim::accept_loop() {
    std::vector<pollfd> fds;
    for (const auto& l : listeners) fds.push_back(pollfd{l.fd, POLLIN, 0});
    fds.push_back(pollfd{reap_fd, POLLIN, 0});
    fds.push_back(pollfd{wake_fd, POLLIN, 0});
    const auto* page = reinterpret_cast<const spdk_ipc_page*>(mem.at(mem.mem_addrs().spdk_ipc, QORIN_SPDK_IPC_LEN));
    for (;;) {
        // A claim kept for a holder record goes soon after the record does, as a newcomer waits for it.
        const int timeout_ms = claims.kept_ended() > 0 ? 200 : -1;
        const int n = ::poll(fds.data(), fds.size(), timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            spdlog::error("Kernel-module stand-in: poll failed: {}", std::strerror(errno));
            return;
        }
        claims.release_ended(page);
        if (n == 0) continue;
        if (fds.back().revents != 0) return;
        for (size_t i = 0; i < listeners.size(); ++i)
            if (fds[i].revents & POLLIN) accept_one(listeners[i]);
        uint64_t ended = 0;
        if ((fds[listeners.size()].revents & POLLIN) && ::read(reap_fd, &ended, sizeof(ended)) < 0) ended = 0;
        reap(false);
    }
}

void KmodSim::accept_one(const Listener& l) {
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    pid_t pid = 0;
    int rc = qorin_kmod_check_peer(fd, &pid);
    QorinKmodWireHello hello{QORIN_KMOD_WIRE_MAGIC, rc, mem.size()};
    if (rc == 0 && l.kind == Listener::host_memory) {
        // One answer and the end: the peer keeps only the descriptors and the region. The parts file
        // is opened afresh for each peer: a claim is a lock of its own open file description, which
        // two peers sharing one would never see conflict. The claims keep that description too.
        KmodHostMemoryRegion region = mem.spdk_host_memory();
        const int parts = claims.open_for(pid);
        if (parts < 0)
            spdlog::warn("Cannot open {}{} for a host-memory peer: {}; its part cannot be checked", config.root,
                         KMOD_HOST_MEMORY_PARTS_PATH, std::strerror(-parts));
        if (qorin_kmod_send_hello(fd, hello, mem.fd()) != 0 ||
            qorin_kmod_send_with_fd(fd, &region, sizeof(region), parts) != 0)
            spdlog::warn("Could not hand host memory to a peer on {}", l.path);
        if (parts >= 0) ::close(parts);
        ::close(fd);
        return;
    }
    if (rc != 0) {
        // The device nodes of the real module are root's; other users are turned away the same way.
        spdlog::warn("Refused a control-device connection on {}: {}", l.path, std::strerror(-rc));
        qorin_kmod_send_hello(fd, hello, -1);
        ::close(fd);
        return;
    }
    // The connection's thread sends the hello, so a peer whose open returned is served by a thread
    // that already runs.
    const bool management = l.kind == Listener::control && l.ctlr < 0;
    if (management) finish_hung_up();
    std::lock_guard<std::mutex> g(conn_lock);
    Connection& c = connections.emplace_back();
    c.fd = fd;
    c.spdk = l.kind == Listener::spdk;
    c.ctlr = l.ctlr;
    c.pid = pid;
    if (management) c.owner = ++next_owner;
    try {
        c.thread = std::thread([this, &c, hello] { serve(&c, hello); });
    } catch (const std::system_error& e) {
        spdlog::error("Kernel-module stand-in: no thread for a connection on {}: {}", l.path, e.what());
        ::close(fd);
        connections.pop_back();
    }
}

// A process that died has closed its devices before another can see it gone: the release of a
// management device whose peer hung up ends before a new opener is served.
void KmodSim::finish_hung_up() {
    std::vector<Connection*> ending;
    {
        std::lock_guard<std::mutex> g(conn_lock);
        for (auto& c : connections) {
            if (c.owner == 0 || c.done) continue;
            pollfd p{c.fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ending.push_back(&c);
        }
    }
    // Only this thread reaps connections, so the ones found stay in the list while it waits.
    for (Connection* c : ending) c->done.wait(false);
}

void KmodSim::reap(bool all) {
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> g(conn_lock);
        for (auto it = connections.begin(); it != connections.end();) {
            auto next = std::next(it);
            if (all) ::shutdown(it->fd, SHUT_RDWR);  // wakes a connection thread blocked in recv
            if (all || it->done) finished.splice(finished.end(), connections, it);
            it = next;
        }
    }
    // Only here is a connection's descriptor closed, so the shutdown above never meets a reused number.
    for (auto& c : finished) {
        c.thread.join();
        ::close(c.fd);
    }
}

void KmodSim::serve(Connection* c, const QorinKmodWireHello& hello) {
    // As the module's open does: the pid is in the page before the opener's open returns, and a
    // controller's core counts as live from its device's open on.
    if (c->spdk) driver->spdk_opened(c->pid);
    if (c->ctlr >= 0) mem.core_device_opened(c->ctlr);
    if (qorin_kmod_send_hello(c->fd, hello, mem.fd()) == 0) {
        while (serve_one(c->fd, c->ctlr, c->owner) == 0) {
        }
    }
    // The peer sees the end at once; the descriptor itself is closed when the thread is reaped.
    ::shutdown(c->fd, SHUT_RDWR);
    if (c->spdk) driver->spdk_closed(c->pid);
    if (c->owner != 0 && !stopping) driver->release(c->owner);
    // Last: once the word moves, SPDK applications take nothing of this core for live any more.
    if (c->ctlr >= 0) mem.core_device_closed(c->ctlr);
    c->done = true;
    c->done.notify_all();
    // The acceptor closes the descriptor now, not at the next connection.
    uint64_t one = 1;
    if (::write(reap_fd, &one, sizeof(one)) < 0) spdlog::warn("Cannot wake the stand-in's acceptor");
}

// One request and its answer; non-zero ends the connection (the peer left or broke the framing).
int KmodSim::serve_one(int fd, int ctlr, uint64_t owner) {
    QorinKmodWireRequest req{};
    if (int rc = qorin_kmod_recv_all(fd, &req, sizeof(req))) return rc;
    if (req.record_len > QORIN_KMOD_WIRE_MAX_RECORD || req.extra_len > QORIN_KMOD_WIRE_MAX_EXTRA) return -EPROTO;
    std::vector<uint8_t> record, extra;
    // The buffers grow with what arrives: a peer that claims a large frame and stalls costs only
    // what it sent.
    if (int rc = qorin_kmod_recv_growing(fd, record, req.record_len)) return rc;
    if (int rc = qorin_kmod_recv_growing(fd, extra, req.extra_len)) return rc;

    QorinKmodWireShape shape;
    int result = qorin_kmod_wire_shape(req.code, record.empty() ? nullptr : record.data(), record.size(), &shape);
    if (result == 0 && (req.record_len != shape.record_len ||
                        req.extra_len != (shape.extra_in || shape.extra_out ? shape.extra_len : 0)))
        result = -EINVAL;
    if (result == 0) result = driver->handle(req.code, req.value, record, extra, ctlr, owner);

    QorinKmodWireReply rep{result, 0, 0};
    if (result == 0) {
        rep.record_len = shape.record_out ? req.record_len : 0;
        rep.extra_len = shape.extra_out ? req.extra_len : 0;
    }
    if (int rc = qorin_kmod_send_all(fd, &rep, sizeof(rep))) return rc;
    if (int rc = qorin_kmod_send_all(fd, record.data(), rep.record_len)) return rc;
    return qorin_kmod_send_all(fd, extra.data(), rep.extra_len);
}
