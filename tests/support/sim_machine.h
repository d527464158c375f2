// The one simulated machine of the tests: a temporary root (the platform root while alive), the
// kernel-module stand-in running in the test process, optionally with emulated NVMe drives, the
// block layer and its FUSE export. Tests that need a machine extend this fixture.
#pragma once

#include "common/kmod/qorin_kmod_requests.h"
#include "sim/gpu/sim_gpu_machine.h"
#include "sim/kmod/drives/emulated_nvme_drives.h"
#include "sim/kmod/kmod_block_layer.h"
#include "sim/kmod/kmod_sim.h"
#include "sim/kmod/remote_targets.h"
#include "sim/nvmet/nvmet_configfs.h"
#include "tests/support/nvme_host_queue.h"
#include "tests/support/kmod_dg_recorder.h"
#include "tests/support/recording_block_layer.h"
#include "tests/support/shutdown_cleaner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct CoreProcess;  // tests/support/core_process.h

class SimMachine {
public:
    SimMachine();
    ~SimMachine();
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    // The stand-in answers `kmod_version` to the version request; false when it cannot start.
    bool start_sim(const std::string& kmod_version);
    // The stand-in with `config` (its root is set here), the drives of `drives_config` when it asks
    // for any, and the block layer (the recording one when `recording` is set). Opens `server` (/dev/qorin).
    bool start_sim(KmodSimConfig config);
    // The stand-in with seams of the caller's (null: none).
    bool start_sim(KmodSimConfig config, KmodDrives* drive_seam, KmodBlockLayer* block_seam);
    bool start(int drives, bool with_block = false, bool with_fuse = false);
    // The stand-in with `drives` emulated drives and the recording block layer (`recording`) in
    // place of the data path: for tests that start VDs and move no data. With `front`, the
    // drive-group requests are recorded there on their way to it.
    bool start_recording(int drives = 0, KmodDGRecorder* front = nullptr);
    // Takes what its drives reserve (drives_config, once) for the running test
    // (tests/support/test_disk.h); false, with a test failure, when the test declared less.
    // start_sim() takes it before the drives start; a stand-in in another process starts after it.
    bool take_disk();

    // Hands drive `i` to the module as PD `pd` and binds it to "qorin-nvme"; its PD instance, or a
    // negative errno.
    int hand_over(size_t i, int pd);
    // Resets PD instance `pd`'s queues through the control device (controller 0) and gives queue
    // `qid` as a host queue on the drive's own doorbells.
    NvmeHostQueue reset_queue(int pd, int qid);
    // Brings drive group `dg` up in the kernel module as the management daemon does: created as
    // RAID 0 of PD instance `pd` with `blocks` 4-KiB blocks, its queues reset for controller `ctlr`
    // on CPU socket `socket`, resumed online. 0 or a negative errno.
    int bring_up_dg(int dg, int pd, uint64_t blocks, int ctlr, int socket);
    // The kernel module's reset of group `dg`'s queues (request 0x17); 0 or a negative errno.
    int reset_dg(int dg, int ctlr, int socket);
    // The doorbell page that drive `i` watches without forwarding.
    uint32_t* bar0_doorbells(size_t i);
    // The fake doorbell page of PD instance `pd` in socket row `socket`.
    uint32_t* fake_doorbells(int socket, int pd);
    KmodArena& arena() { return sim->arena(); }
    // Empties the daemon's singletons (configuration, event log, LED and hotspare managers, ...) as
    // a restart would; the next access loads them again from the root.
    void restart_singletons() { cleaner->restart(); }
    // The folders the configuration and the event log write to (/etc, /var/log/qorin).
    bool make_daemon_dirs();

    // Writes `gpus` where the GPU stand-ins of every process of the machine read them, and each
    // GPU's PCI function in sysfs (GPU i on NUMA node i modulo the stand-in's node count); false
    // when a file cannot be written.
    bool describe_gpus();
    int gpu_numa_node(size_t i) const { return static_cast<int>(i) % config.numa_nodes; }
    // The built qorin_core for controller `ctlr_id` on "qorincore:<port>" with this root, after
    // describing the GPUs; when no test started the kernel-module stand-in, it is started first
    // with the build's own version. Output goes to <root>/qorin_core<ctlr_id>.out; the daemon's
    // log to <root>/var/log/qorin/. Tests that call this depend on the qorin_core target.
    std::unique_ptr<CoreProcess> start_core(int ctlr_id, int port);

    std::string root;
    // The stand-in runs in a process of its own (ServerMachine's qorin_kmod_sim): start_core()
    // starts none in this one.
    bool external_kmod = false;
    KmodSimConfig config;              // used by start(); tests may change it before
    EmulatedDrivesConfig drives_config;
    KmodBlockLayerConfig block_config;
    std::unique_ptr<EmulatedNvmeDrives> drives;
    std::unique_ptr<KmodQueueBlockLayer> block;
    std::unique_ptr<RecordingBlockLayer> recording;
    // When set before start(), the stand-in calls this layer in place of `block` or `recording`
    // (a recorder that hands on to them).
    KmodBlockLayer* block_front = nullptr;
    std::unique_ptr<KmodSim> sim;
    // The nvmet configfs stand-in at <root>/sys/kernel/config, once start_nvmet() mounted it.
    std::unique_ptr<NvmetConfigfs> nvmet;
    // Mounts it; 0, or a negative errno (-ENODEV without FUSE: callers skip with a message).
    int start_nvmet();
    // Remote NVMe-oF targets reachable through <root>/dev/nvme-fabrics, their controllers numbered
    // after the emulated drives'. 0, or a negative errno.
    std::unique_ptr<RemoteTargets> remote;
    int start_remote_targets(std::vector<RemoteTargetConfig> targets);
    // The control device, as the daemon's drives use it.
    QorinHandlePtr server;
    std::vector<SimGpu> gpus{sim_gpu_default(0), sim_gpu_default(1)};  // used by describe_gpus()
    // The singletons of this machine start empty and go with it (before its root).
    std::unique_ptr<FreshShutdownCleaner> cleaner;

private:
    uint64_t disk_taken = 0;
};

// Waits (polling) until `done` holds; false after `seconds`. For events, never for timing.
bool wait_until(const std::function<bool()>& done, int seconds = 20);

// A gtest fixture with one SimMachine.
class SimMachineTest : public testing::Test {
protected:
    SimMachine machine;
};
