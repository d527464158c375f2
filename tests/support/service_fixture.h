// The service on the simulated machine, as `main` builds it: the machine's root with the kernel-module
// stand-in in the test process (VDs start on the recording block layer), the SharedIPC page mapped
// from the module's preallocated-memory table, a stored configuration with controller records 0 and
// 1, a fake core daemon for each at the service's port + id + 1 (a per-test port base, so tests
// run in parallel), the notifier, and a `QorinService` constructed and prepared (`PrepareMgrs`).
// Until the service initialises itself, `load_controllers`, `add_drives` and `create_group` fill
// its maps as initialisation and the creation requests will. Later service tests extend this
// fixture.
//
// Time is a `ServiceClock`: sleeps return at once, except that a thread other than the test's that
// sleeps a second or more (a controller's heartbeat, the worker) is paced by a short real wait
// instead, so it neither spins nor makes the test wait a real second.
#pragma once

#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_update_notifier.h"
#include "server/controller/qorin_controller.h"

#include "common/base/qorin_clock.h"
#include "common/kmod/qorin_shared_ipc.h"

#include "tests/support/core_child.h"
#include "tests/support/fake_core.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_drive.h"
#include "tests/support/sim_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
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

private:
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
};

class ServiceTest : public testing::Test {
protected:
    static constexpr int CORES = 2;

    void SetUp() override;
    void TearDown() override;

    // A controller object per stored controller record, bound to its core, as initialisation does.
    void load_controllers();
    // `n` drives of the test kind (in-memory images) with records, UNCONFIGURED_GOOD, in `pds`.
    std::vector<std::shared_ptr<MemoryDrive>> add_drives(int n);
    // A new group of `mode` over `members` on controller `ctlr`, as the creation request builds it
    // (record, members joined, revalidation asked); in `dgs`. Null when it could not be built.
    std::shared_ptr<QorinDriveGroup> create_group(qrapi::DriveGroupMode mode,
                                                  const std::vector<std::shared_ptr<MemoryDrive>>& members,
                                                  int ctlr = 0);
    // One commit as a state-lock holder's release runs it.
    void commit();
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

    // Emulated NVMe drives of the machine; a derived fixture sets it (and `machine.drives_config`)
    // in its constructor, before SetUp starts the machine.
    int emulated_drives = 0;
    ServiceClock clock;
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
};
