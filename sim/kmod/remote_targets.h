// The remote NVMe over Fabrics targets of a simulated machine and the host's fabrics interface to
// them: DIR/dev/nvme-fabrics (served as a Unix socket, fabrics_device_wire.h) takes the kernel's
// connect option string and answers "instance=N,cntlid=M". A connect to a discovery service makes a
// discovery controller whose node answers Get Log Page 0x70 with the target's discovery log; a
// connect to a listed NVM subsystem makes a connected controller in state "live", presented as the
// emulated drives' fabric namespaces are (sysfs_writer's fabric controller, one emulated drive per
// namespace on a backing file of its own that outlives the connection). Writing to a controller's
// delete_controller (a FIFO, applied shortly after as the drivers' bind files are; settle() waits
// for it) removes it.
//
// Faults: a target becomes unreachable (its controllers leave "live", commands on them and new
// connects fail), a subsystem leaves the target (and its log; its controllers lose their
// connection), a namespace appears or disappears behind the live controllers.
#pragma once

#include "sim/kmod/drives/emulated_nvme_drive.h"
#include "sim/kmod/drives/nvme_node_server.h"
#include "sim/kmod/remote_target_config.h"
#include "sim/kmod/settle_signal.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RemoteTargetsConfig {
    std::string root;          // the simulated machine
    std::string backing_dir;   // empty: <root>/var/lib/qorin-sim/remote
    int first_instance = 0;    // controllers are numbered from here (after the emulated drives)
    std::vector<RemoteTargetConfig> targets;
};

// One connect as written to the device, in the order received.
struct FabricsConnect {
    std::map<std::string, std::string> options;  // flags map to ""
    int result = 0;                              // 0 or the negative errno answered
};

class RemoteTargets {
public:
    explicit RemoteTargets(RemoteTargetsConfig config);
    ~RemoteTargets();
    RemoteTargets(const RemoteTargets&) = delete;
    RemoteTargets& operator=(const RemoteTargets&) = delete;

    // Serves DIR/dev/nvme-fabrics; 0 or a negative errno (logged).
    int start();
    // Stops serving and removes every controller (the host's view goes with its fabrics module).
    void stop();
    // Returns when every delete_controller write made before the call has been applied.
    void settle();

    // The device's write and read: 0 with `answer` set, or the negative errno.
    int connect(const std::string& options, std::string& answer);
    std::vector<FabricsConnect> connects() const;
    // Names of the controllers present ("nvme7"), discovery controllers included.
    std::vector<std::string> controllers() const;

    size_t target_count() const { return targets.size(); }
    // The discovery log target `t` answers now (header and entries).
    std::vector<uint8_t> discovery_log(size_t t) const;

    // Faults; 0, or -22 for an unknown target, subsystem or namespace.
    int set_reachable(size_t t, bool reachable);
    int set_subsystem_present(size_t t, const std::string& nqn, bool present);
    int set_namespace_present(size_t t, const std::string& nqn, uint32_t nsid, bool present);

private:
    struct Ns {
        RemoteNamespaceConfig cfg;
        std::string backing;
        bool present = true;
    };
    struct Subsys {
        RemoteSubsystemConfig cfg;
        std::vector<Ns> ns;
        bool present = true;
    };
    struct Target {
        RemoteTargetConfig cfg;
        std::vector<Subsys> subsystems;
        bool reachable = true;
        uint64_t genctr = 1;
        uint16_t next_cntlid = 1;
    };
    struct Ctrl {
        int index = -1;
        size_t target = 0;
        int subsys = -1;  // -1: a discovery controller
        std::string hostnqn;
        std::string hostid;
        std::map<uint32_t, std::shared_ptr<EmulatedNvmeDrive>> ns;
        int fifo = -1;  // delete_controller, held open for reading
    };

    // A controller that could not be made is handed back in `failed` for remove().
    int connect_locked(const std::map<std::string, std::string>& options, std::string& answer,
                       std::unique_ptr<Ctrl>& failed);
    int make_ctrl(Ctrl& c, uint16_t cntlid);
    std::shared_ptr<EmulatedNvmeDrive> make_ns(const Ctrl& c, const Ns& ns) const;
    int show_ns(Ctrl& c, const Ns& ns);
    void hide_ns(Ctrl& c, uint32_t nsid);
    // Takes the controller out of the map; remove() finishes outside the lock.
    std::unique_ptr<Ctrl> take(int index);
    void remove(std::unique_ptr<Ctrl> c);
    bool live(const Ctrl& c) const;
    void update_states();
    int free_index() const;
    std::string node(int index) const;
    int admin_command(int index, bool admin, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len,
                      uint8_t* in, uint32_t in_len);
    int ns_command(int index, uint32_t nsid, bool admin, nvme_passthru_cmd& cmd, const uint8_t* out,
                   uint32_t out_len, uint8_t* in, uint32_t in_len);
    std::vector<uint8_t> log_locked(const Target& t) const;
    int find_subsys(size_t t, const std::string& nqn) const;

    void watch();
    void serve_device(int fd);
    void drain();

    RemoteTargetsConfig cfg;
    std::vector<Target> targets;
    NvmeNodeServer nodes;

    mutable std::mutex lock;  // guards targets, controllers and the record of connects
    std::map<int, std::unique_ptr<Ctrl>> ctrls;
    std::vector<FabricsConnect> record;

    std::string device;
    int listen_fd = -1;
    SettleSignal settle_signal;
    std::thread watcher;
    bool started = false;
};
