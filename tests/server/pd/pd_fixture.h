// What the physical-drive tests share: a machine root with a fresh configuration, event log, LED
// manager, notifier and hotspare manager; a SharedIPC page in place of the mapped one; a drive kind
// of the tests that implements the pure operations and records the calls made to them; and readers
// of what a drive left behind (events, its record, LED requests, PD announcements).
#pragma once

#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_update_notifier.h"
#include "server/led/qorin_led_manager.h"

#include "common/kmod/qorin_shared_ipc.h"

#include "tests/support/log_capture.h"
#include "tests/support/logged_events.h"
#include "tests/support/sim_machine.h"
#include "tests/support/shutdown_cleaner.h"
#include "tests/support/temp_root.h"
#include "tests/support/test_drive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pd_test {

using Keys = std::map<std::string, std::string>;

using ::TestDrive;

// Records the kinds each broadcast carries.
class PDAnnouncements final : public ResourceUpdateListener {
public:
    void notify_change(qrapi::ResourceChangeInfo info) override {
        std::lock_guard<std::mutex> g(mutex);
        for (int t : info.types()) pd += t == qrapi::QORIN_PD;
    }
    void pre_shutdown() override {}
    std::mutex mutex;
    int pd = 0;
};

class PDTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.path().empty());
        root.mkdir("/etc");
        root.mkdir("/var/log/qorin");
        config = QorinConfig::get_instance();
        ASSERT_TRUE(config);
        ASSERT_TRUE(QorinEventDB::get_instance());
        notifier = ResourceUpdateNotifier::get_instance();
        notifier->add_listener(&announcements);
        g_shared_ipc = &page;
    }
    void TearDown() override {
        g_shared_ipc = nullptr;
        notifier->remove_listener(&announcements);
    }

    // A record of `type` with `flags` in the configuration and a drive of the test kind built on it
    // (not initialised).
    std::shared_ptr<TestDrive> make_drive(uint32_t flags = 0, qrapi::PhysicalDriveType type = qrapi::PDT_NVME_PCI,
                                          const std::string& guid = "nqn.test:drive0") {
        int id = config->create_pd_conf(guid, type, flags, 0, 20000);
        EXPECT_GE(id, 0);
        return std::make_shared<TestDrive>(nullptr, config->get_pd_conf(id));
    }
    // A drive brought to the state its flags give, with nothing recorded of the way there.
    std::shared_ptr<TestDrive> ready_drive(uint32_t flags, const std::string& guid = "nqn.test:drive0") {
        auto pd = make_drive(flags, qrapi::PDT_NVME_PCI, guid);
        pd->state_dirty = true;
        pd->revalidate_state(false);
        settle(*pd);
        return pd;
    }
    // Forgets what has been recorded so far.
    void settle(TestDrive& pd) {
        pd.calls.clear();
        pd.transient_flags = 0;
        pd_announcements();
        events_from += events().size();
        log.clear();
    }

    // The events recorded since the last settle, as (code, keys).
    std::vector<std::pair<uint64_t, Keys>> events() { return logged_events(events_from); }
    std::vector<uint64_t> event_codes() { return logged_event_codes(events_from); }
    // The number of PD announcements since the last call.
    int pd_announcements() {
        notifier->try_broadcast();
        std::lock_guard<std::mutex> g(announcements.mutex);
        return std::exchange(announcements.pd, 0);
    }
    const qrapi::PhysicalDriveConfig& record_of(const QorinPhysicalDrive& pd) { return config->get_pd_conf(pd.pd_id); }
    // The pattern the LED manager last set for a path, LP_NONE when it has none.
    qrapi::LedPattern path_pattern(const std::string& path) {
        auto mgr = QorinLedManager::get_instance();
        std::lock_guard<std::mutex> g(mgr->mutex);
        auto it = mgr->path_patterns.find(path);
        return it == mgr->path_patterns.end() ? qrapi::LP_NONE : it->second;
    }
    // The index of the first captured line that contains `text`, or -1.
    int line_of(const std::string& text) {
        auto lines = log.texts();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }

    TempPlatformRoot root;
    FreshShutdownCleaner cleaner;
    LogCapture log;
    std::shared_ptr<QorinConfig> config;
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    PDAnnouncements announcements;
    SharedIPC page{};
    size_t events_from = 0;
};

// PDTest on the simulated machine: the machine's root is the platform root, so the configuration
// and the event log live there. Tests start the machine with the drives they need.
class PDSimMachineTest : public PDTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.make_daemon_dirs());
        PDTest::SetUp();
    }
    SimMachine machine;
};

}  // namespace pd_test
