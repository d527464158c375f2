// The service's stop on the fixture: its order as the log, the fake cores and the drives' drivers
// show it, a worker caught in a pass, and whether a stop may begin while a VD is busy.
#include "tests/support/service_fixture.h"

#include "server/pd/qorin_physical_drive.h"

#include "common/kmod/qorin_spdk_page.h"
#include "common/nvme/nvme_binding.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

class ShutdownTest : public ServiceDrivesTest<4> {
protected:
    // The index of the first captured line from `from` on that contains `text`, or -1.
    int line_of(const std::string& text, int from = 0) {
        const auto lines = log.texts();
        for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
};
QORIN_TEST_DISK("ShutdownTest.*", 4 * SERVICE_DRIVE_BYTES);

TEST_F(ShutdownTest, TheStopPausesRemovesStopsWritesAndHandsBackInOrder) {
    const int dg_id = store_group(qrapi::DGM_RAID5, 4, 1);
    ASSERT_EQ(dg_id, 0);
    spdk_ipc_page* spdk = qorin_spdk_map_page(machine.server);
    ASSERT_NE(spdk, nullptr);
    g_spdk_ipc = spdk;
    ASSERT_EQ(initialize(), 0);
    ASSERT_EQ(qorin_spdk_server_pid(spdk), static_cast<int32_t>(getpid()));
    ASSERT_TRUE(wait_until([&] { return core(0).calls("LauncherResume").size() > 0; }));
    clear_calls();
    log.clear();
    {
        std::lock_guard<std::mutex> g(changes.mutex);
        changes.kinds.clear();
    }

    shutdown();

    // The last commit pauses both launchers and resumes nothing; each core's launcher stops after.
    for (int id = 0; id < CORES; ++id) {
        SCOPED_TRACE(id);
        auto calls = rpcs(id);
        calls.erase(std::remove(calls.begin(), calls.end(), "GdevRemove"), calls.end());
        EXPECT_EQ(calls, (std::vector<std::string>{"LauncherPause", "LauncherShutdown"}));
    }
    // One order across the cores and the kernel module: pauses, the group removed, the launchers.
    const int pause0 = line_of("Controller0: Launcher paused");
    const int pause1 = line_of("Controller1: Launcher paused");
    const int removed = line_of("DG0: Force stop DG end");
    const int stop0 = line_of("Controller0: Launcher shutdown");
    const int stop1 = line_of("Controller1: Launcher shutdown");
    // An SPDK application learns of the stop from the cleared pid word, after the last operation the
    // final commit could post and before the groups leave the kernel module.
    const int gone = line_of("SPDK page: management daemon marked gone");
    EXPECT_EQ(qorin_spdk_server_pid(spdk), 0);
    g_spdk_ipc = nullptr;
    qorin_spdk_unmap_page(machine.server, spdk);
    ASSERT_GE(std::min({pause0, pause1, removed, stop0, stop1, gone}), 0);
    EXPECT_LT(std::max(pause0, pause1), gone);
    EXPECT_LT(gone, removed);
    EXPECT_LT(removed, stop0);
    EXPECT_LT(stop0, stop1);
    // The managers go once, last obtained first, after everything that uses them.
    int at = stop1;
    for (const char* release : {"EventDB shutdown", "HotspareManager shutdown", "CCManager shutdown",
                                "LedManager shutdown"}) {
        SCOPED_TRACE(release);
        EXPECT_EQ(count_lines(release), 1u);
        const int next = line_of(release);
        EXPECT_GT(next, at);
        at = next;
    }

    EXPECT_FALSE(service->initialized);
    EXPECT_EQ(service->shutdown_stage, 2);
    EXPECT_FALSE(service->worker.joinable());
    EXPECT_TRUE(service->pds.empty());
    EXPECT_TRUE(service->dgs.empty());
    EXPECT_EQ(service->ctlrs.size(), 2u) << "the controllers go with the service";
    machine.drives->settle();
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(nvme_address_binded(machine.drives->drive(i).address(), "nvme")) << i;
    changes.take(*notifier);
    {
        std::lock_guard<std::mutex> g(changes.mutex);
        EXPECT_EQ(changes.kinds.count(qrapi::SERVICE_STATUS), 1u);
    }
    // The stored records keep every drive and the group for the next start.
    ASSERT_EQ(config->stored().pd_map_v3().size(), 4u);
    EXPECT_EQ(config->stored().dg_map().count(dg_id), 1u);

    // Destroying the service releases no manager again.
    for (auto& [id, c] : service->ctlrs) c->heartbeat_running = false;
    service.reset();
    for (const char* release : {"EventDB shutdown", "HotspareManager shutdown", "CCManager shutdown",
                                "LedManager shutdown"})
        EXPECT_EQ(count_lines(release), 1u) << release;
}

// A worker caught inside a pass (its commit waits for core 0's status) ends that pass, commit
// included, before the stop does anything.
TEST_F(ShutdownTest, AWorkerInAPassIsWaitedFor) {
    ASSERT_EQ(initialize(), 0);
    clear_calls();
    core(0).hold("GdevFetchStatus");
    ASSERT_TRUE(core(0).wait_calls("GdevFetchStatus", 1));
    log.clear();

    std::atomic<bool> started{false}, done{false};
    std::thread stopper([&] {
        started = true;
        shutdown();
        done = true;
    });
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    EXPECT_FALSE(done) << "the pass still holds the service mutex";
    core(0).release("GdevFetchStatus");
    stopper.join();

    EXPECT_FALSE(service->worker.joinable());
    const int pass_end = line_of("-------- Commit flow end --------");
    const int final_commit = line_of("-------- Commit flow start (Manually) --------");
    ASSERT_GE(pass_end, 0);
    ASSERT_GE(final_commit, 0);
    EXPECT_LT(pass_end, final_commit);
}

// Whether a stop may begin: not while a VD is busy, and the warning names the first busy one.
TEST_F(ShutdownTest, PrepareShutdownRefusesWhileAVdIsBusy) {
    const int dg_id = store_group(qrapi::DGM_RAID5, 4, 2);
    ASSERT_EQ(dg_id, 0);
    ASSERT_EQ(initialize(), 0);
    const auto dev = [&](int vd) { return static_cast<uint32_t>(dg_id) << 16 | static_cast<uint32_t>(vd); };

    struct Case {
        bool initialized;
        std::vector<int> busy;
        bool ready;
        const char* warning;
    };
    const Case cases[] = {
        {true, {}, true, nullptr},
        {true, {1}, false, "DG0/VD1 busy; Abort shutdown!"},
        {true, {1, 0}, false, "DG0/VD0 busy; Abort shutdown!"},
        // Before initialisation no drive is asked, so a busy one does not count.
        {false, {0, 1}, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.busy) + (c.initialized ? " initialised" : ""));
        for (int vd : {0, 1}) machine.recording->set_busy(dev(vd), false);
        for (int vd : c.busy) machine.recording->set_busy(dev(vd), true);
        {
            std::lock_guard<std::mutex> plain(service->state_lock.plain());
            service->initialized = c.initialized;
        }
        log.clear();
        EXPECT_EQ(service->PrepareShutdown(), c.ready);
        EXPECT_EQ(count_lines("busy; Abort shutdown!"), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_EQ(count_lines(c.warning), 1u);
        }
    }
    for (int vd : {0, 1}) machine.recording->set_busy(dev(vd), false);
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    service->initialized = true;
}

}  // namespace
