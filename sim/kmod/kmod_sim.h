// The kernel-module stand-in for one simulated machine: its memory arena, its request handling and
// the control devices DIR/dev/qorin, DIR/dev/qorin<N> and DIR/dev/qorin_spdk served as Unix
// sockets, beside the stand-in's own host-memory endpoint for SPDK applications
// (kmod_host_memory.h). The same object runs inside qorin_kmod_sim and inside a test process.
#pragma once

#include "common/kmod/qorin_kmod_wire.h"
#include "sim/kmod/kmod_arena.h"
#include "sim/kmod/kmod_config.h"
#include "sim/kmod/kmod_driver.h"
#include "sim/kmod/kmod_host_memory_claims.h"
#include "sim/kmod/kmod_seams.h"

#include <sys/types.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class KmodSim {
public:
    // `drives` and `block` (null: none) must outlive the stand-in.
    explicit KmodSim(KmodSimConfig config, KmodDrives* drives = nullptr, KmodBlockLayer* block = nullptr);
    KmodSim(const KmodSim&) = delete;
    KmodSim& operator=(const KmodSim&) = delete;
    ~KmodSim();

    // Builds the arena and starts serving the control devices; 0 or a negative errno (logged).
    int start();
    // Stops serving, ends every connection and removes the sockets; the arena goes with the object.
    void stop();

    KmodArena& arena() { return mem; }
    // The request handling, for tests that look at what the module holds (after start()).
    KmodDriver& requests() { return *driver; }

private:
    struct Listener {
        enum Kind { control, spdk, host_memory };
        int fd = -1;
        std::string path;
        Kind kind = control;
        int ctlr = -1;
    };
    struct Connection {
        int fd = -1;
        bool spdk = false;
        int ctlr = -1;
        pid_t pid = 0;
        uint64_t owner = 0;  // a management control device (/dev/qorin): what it made goes at its end
        std::thread thread;
        std::atomic<bool> done{false};
    };

    int publish();
    int listen_on(const std::string& path, Listener::Kind kind, int ctlr = -1);
    void accept_loop();
    void accept_one(const Listener& l);
    void serve(Connection* c, const QorinKmodWireHello& hello);
    int serve_one(int fd, int ctlr, uint64_t owner);
    void reap(bool all);
    void finish_hung_up();

    KmodSimConfig config;
    KmodHostMemoryClaims claims;  // after config, whose root it uses
    KmodNoDrives no_drives;
    KmodNoBlockLayer no_block;
    KmodDrives& drives;
    KmodBlockLayer& block;
    KmodArena mem;
    std::unique_ptr<KmodDriver> driver;
    std::vector<Listener> listeners;
    int wake_fd = -1;
    int reap_fd = -1;  // a connection thread ended: the acceptor reaps it
    std::thread acceptor;
    std::mutex conn_lock;
    std::list<Connection> connections;
    bool started = false;
    bool attached = false;  // the drives and the block layer work in the arena
    std::atomic<bool> stopping{false};  // the stand-in's own stop: what the devices made stays as it was
    uint64_t next_owner = 0;
};
