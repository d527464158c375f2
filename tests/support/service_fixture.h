// The service on the simulated machine, as `main` builds it: the machine's root with the kernel-module
// stand-in in the test process (VDs start on the recording block layer), the SharedIPC page mapped
// from the module's preallocated-memory table, a stored configuration with controller records 0 and
// 1, a fake core daemon for each at the service's port + id + 1 (a per-test port base, so tests
// run in parallel), the notifier, and a `QorinService` constructed and prepared (`PrepareMgrs`).
// Until the service initialises itself, `load_controllers`, `add_drives`, `create_group` and
// `add_md_group` fill its maps as initialisation and the creation requests will. Later service tests
// extend this fixture.
//
// Time is a `ServiceClock`: sleeps return at once, except that a thread other than the test's that
// sleeps a second or more (a controller's heartbeat, the worker) is paced by a short real wait
// instead, so it neither spins nor makes the test wait a real second.
//
// The initialised service: a fixture that sets `machine_drives` before SetUp gets that many emulated
// PCIe NVMe drives (bound to "nvme"); `store_drives` and `store_group` leave the configuration a
// running daemon would, and `initialize` starts the service on it as `main` does. Every sleep then
// first lets the drives apply pending driver moves, so bring-ups that poll the module do not wait.
#pragma once

#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_update_notifier.h"
#include "server/controller/qorin_controller.h"
#include "server/md/qorin_md_drive_group.h"

#include "common/base/qorin_clock.h"
#include "common/kmod/qorin_shared_ipc.h"

#include "tests/common/fixture_fake_command.h"
#include "tests/support/core_child.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_core.h"
#include "tests/support/log_capture.h"
#include "tests/support/md_sysfs_fixture.h"
#include "tests/support/memory_drive.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_disk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class ServiceClock final : public QorinClock {
public:
    // How long a paced sleep really waits.
    static constexpr std::chrono::milliseconds PACE{50};

    ServiceClock();
    ~ServiceClock() override;
    ServiceClock(const ServiceClock&) = delete;
    ServiceClock& operator=(const ServiceClock&) = delete;

    std::chrono::system_clock::time_point wall_now() override;
    std::chrono::steady_clock::time_point mono_now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;
    void advance(std::chrono::nanoseconds duration);
    // The sleeps the test's own thread asked for, in order.
    std::vector<std::chrono::nanoseconds> owner_sleeps();

    // Set: every sleep first waits until these drives applied what was written to the drivers.
    std::atomic<EmulatedNvmeDrives*> settle{nullptr};

private:
    std::vector<std::chrono::nanoseconds> own_sleeps;
    const std::thread::id owner = std::this_thread::get_id();
    std::mutex mutex;
    std::chrono::system_clock::time_point wall{std::chrono::seconds(1704067200)};
    std::chrono::steady_clock::time_point mono{std::chrono::seconds(1000)};
};

// Counts the announcements of each resource kind that broadcasts carried.
class ChangeCounter final : public ResourceUpdateListener {
public:
    void notify_change(qrapi::ResourceChangeInfo info) override;
    void pre_shutdown() override {}
    // Broadcasts what is pending, then returns the broadcasts counted so far and forgets them.
    int take(ResourceUpdateNotifier& notifier);

    std::mutex mutex;
    int broadcasts = 0;
    // Every kind any broadcast carried (qrapi::ResourceType values); kept until a test clears it.
    std::set<int> kinds;
};

// The size of the fixture's drives: a few VDs beside the metadata area. Tests declare their disk by it.
inline constexpr uint64_t SERVICE_DRIVE_BYTES = 256ull << 20;

class ServiceTest : public testing::Test {
protected:
    static constexpr int CORES = 2;

    void SetUp() override;
    void TearDown() override;

    // A controller object per stored controller record, bound to its core, as initialisation does
    // (a record marked disabled or bad is not bound and needs no core).
    void load_controllers();
    // `n` drives of the test kind (in-memory images) with records, UNCONFIGURED_GOOD, in `pds`.
    std::vector<std::shared_ptr<MemoryDrive>> add_drives(int n);
    // A new group of `mode` over `members` on controller `ctlr`, as the creation request builds it
    // (record, members joined, revalidation asked); in `dgs`. Null when it could not be built.
    std::shared_ptr<QorinDriveGroup> create_group(qrapi::DriveGroupMode mode,
                                                  const std::vector<std::shared_ptr<MemoryDrive>>& members,
                                                  int ctlr = 0, uint32_t strip_shift = 0);
    // One commit as a state-lock holder's release runs it.
    void commit();

    // Fake mdadm and pcs first on PATH, made on first use (MD groups call them).
    struct MDTools {
        explicit MDTools(const std::string& root)
            : mdadm(root + "/fake/mdadm", "mdadm"), pcs(root + "/fake/pcs", "pcs") {}
        FixtureFakeCommand mdadm;
        FixtureFakeCommand pcs;
    };
    MDTools& md_tools();
    // An MD group of `mode` over `n` new MD-backed NVMe drives, as start-up builds one from its
    // records and the import takes it back: MD drive records, members /dev/nvme<100+k>n1 in sync in
    // a new array (md127 first, then md126, ...; `md_arrays` names it) in the kernel's sysfs shape,
    // the group's record, the array assembled and read, members and group revalidated; in `md_dgs`
    // and `pds`. `md_sysfs` changes the array afterwards. Null when it could not be built.
    std::shared_ptr<QorinMDDriveGroup> add_md_group(int n, qrapi::DriveGroupMode mode = qrapi::DGM_RAID1);

    // A degraded MD RAID 1 of two in-memory MD drives of `nr_sects` sectors (/dev/nvme<first_dev>n1
    // and the next; member 0 ONLINE, member 1 FAILED) over md127, without mdadm: records stored,
    // drives in `pds` and appended to `members`, the group in `md_dgs`. Null when it could not be built.
    std::shared_ptr<QorinMDDriveGroup> add_degraded_md_pair(uint64_t nr_sects, int first_dev,
                                                            std::vector<std::shared_ptr<MemoryDrive>>& members);

    // Emulated drives [first, first + n) claimed afresh as the drive creation request does, in `pds`;
    // call under the state lock (its commit writes their headers). Their records' views.
    std::vector<PDConfView> claim_drives(int n, int first = 0);
    // Emulated drive `i` claimed afresh in the initialised service (taking the state lock, whose
    // release commits); its object, null when it could not be claimed.
    std::shared_ptr<QorinPhysicalDrive> claim_drive(int i);
    // A stored configuration with emulated drives [0, n) and nothing else, as a running daemon
    // leaves it (see store_group).
    void store_drives(int n);
    // A stored configuration as a running daemon leaves it: the service initialised, emulated drives
    // [0, n) claimed afresh, a group of `mode` over them on controller 0 with `vds` VDs of 64 MiB,
    // committed; then the service shut down, the singletons emptied as a restart does, and a new
    // service constructed and prepared over the configuration read back. The group's id.
    int store_group(qrapi::DriveGroupMode mode, int n, int vds);
    // Under the state lock of the initialised service, as the creation requests build them: a group
    // of `mode` over claimed drives `members` on controller 0 (its id, -1 when it could not be
    // built), and `vds` VDs of 64 MiB in group `dg_id` (they start once the group is active). A
    // `strip_shift` the requests refuse stands for a record they did not write.
    int add_group(qrapi::DriveGroupMode mode, const std::vector<PDConfView>& members, uint32_t strip_shift = 0);
    // In the initialised service, taking the state lock (its release commits): emulated drives
    // [first, first + n) claimed and a group of `mode` over them. Its id, -1 when it could not be built.
    int claim_group(qrapi::DriveGroupMode mode, int n, int first);
    void add_vds(int dg_id, int vds);
    // Initialize as `main` calls it (the service takes the state lock itself); its result.
    int initialize() { return service->Initialize(false); }
    // Shutdown as `main`'s clean-up runs it.
    void shutdown() { service->Shutdown(); }
    // A new service over the configuration on disk, prepared, with new core processes behind the
    // fake cores, as after a restart of the daemon.
    void restart_service();
    // After shutdown: the configuration file removed and a new service started over a fresh
    // configuration, as on another host that sees the same drives: a new configuration identity,
    // only the controller records of SetUp (fake cores only), no drive or group.
    void forget_configuration();
    // Emulated PCIe NVMe drives of the machine; a fixture sets it before SetUp.
    int machine_drives = 0;
    // Set before SetUp: this controller's core daemon is the built qorin_core on the machine's GPU
    // stand-in (its record made from the emulated GPU) instead of a fake core; `cores` holds no fake
    // core at its index. The kernel-module stand-in then answers the build's own version.
    int real_core_ctlr = -1;
    std::unique_ptr<CoreProcess> real_core;
    // The server settings file's [global] section as `lines`, read into a new `g_gsconf`.
    void settings(const std::string& lines);
    FakeCore& core(int id) { return *cores.at(static_cast<size_t>(id)); }
    void clear_calls();
    // The names of the RPCs that core `id` received since the last clear_calls, in order, without
    // the status fetches and handshakes that every commit and heartbeat makes.
    std::vector<std::string> rpcs(int id);
    size_t count_lines(const std::string& text);
    // The codes of the events logged since the last call.
    std::vector<uint64_t> new_event_codes();
    size_t events_from = 0;

    ServiceClock clock;
    // Every drive-group request the module accepted, in order (it outlives the machine that calls it).
    KmodDGRecorder dg_requests;
    SimMachine machine;
    LogCapture log;
    SharedIPC* page = nullptr;
    std::shared_ptr<QorinConfig> config;
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    ChangeCounter changes;
    int port = 0;
    std::vector<std::unique_ptr<FakeCore>> cores;
    std::vector<std::unique_ptr<CoreChild>> children;
    std::shared_ptr<QorinService> service;
    int next_drive = 0;
    // The kernel name of each MD group's array (md127), by group id.
    std::map<int, std::string> md_arrays;
    md_test::MDSysfsTree md_sysfs{machine.root};
    std::unique_ptr<MDTools> md_tools_;
    int next_md_member = 0;

private:
    // Starts the real core of `real_core_ctlr` and waits until it listens.
    void start_real_core();
    // After device creation a real core serves only this process, named as the management daemon.
    std::optional<ServerProcessName> server_name;
};

// The service fixture on a machine with `N` emulated PCIe NVMe drives.
template <int N>
class ServiceDrivesTest : public ServiceTest {
protected:
    ServiceDrivesTest() { machine_drives = N; }
};
