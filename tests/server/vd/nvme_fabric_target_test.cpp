// The remote-target logic on a scripted host stack: discovery, connects, namespace events, deletion
// of controllers whose subsystem went away, and the refusals of an unfinished cycle.
#include "server/vd/nvme_fabric_target.h"

#include "server/config/config_upgrade.h"
#include "server/config/qorin_config.h"
#include "tests/server/vd/remote_target_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_nvmf_host_stack.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Drives the remote-target logic over a scripted host stack, where a test sets what the discovery
// log lists, which states the controllers have and which calls fail. A cycle has three steps that
// must run in order: refresh_ctrls connects and notes what is due for lookup, refresh_subs turns
// that into pending events, and report_event delivers them. Tests run whole cycles, or call the
// steps singly to look at the state in between. The stack counts the objects it has handed out,
// and the fixture checks at the end that none is left.
const std::string A = "nqn.2024-01.io.remote:a", B = "nqn.2024-01.io.remote:b", C = "nqn.2024-01.io.remote:c";
const std::string REFERRAL = "nqn.2014-08.org.nvmexpress.discovery";
// Entry types of the discovery log. Type 2 entries are to be connected; a type 1 entry points to
// another discovery service and is passed over.
constexpr uint8_t NVM = 2, REFERRAL_TYPE = 1;

class FabricTargetTest : public ::testing::Test, public RemoteTargetHarness {
protected:
    void SetUp() override {
        stack = std::make_shared<FakeNvmfHostStack>(root);
        // What the stack can serve is separate from what its log lists: C is served but not
        // listed, so it stays unconnected until a test adds it to the log.
        stack->served = {{A, {{1, "uuid.a1"}, {2, "uuid.a2"}}}, {B, {{1, "uuid.b1"}}}, {C, {{1, "uuid.c1"}}}};
        // The referral sits between A and B to show that passing over it does not end the walk
        // through the log.
        stack->log_entries = {{NVM, A}, {REFERRAL_TYPE, REFERRAL}, {NVM, B}};
        qorin_set_nvmf_host_stack(stack);
    }
    void TearDown() override {
        // The target's destructor still works through the stack, so it has to run before the stack
        // is unset and before the counters are checked.
        target.reset();
        qorin_set_nvmf_host_stack(nullptr);
        // The fixture's own pointer keeps the stack alive after it was unset, so its counters can
        // still be read. Both must be back at zero, also after tests in which a step failed.
        EXPECT_EQ(stack->trees, 0);
        EXPECT_EQ(stack->loose_ctrls, 0);
    }

    void make_target(const std::string& transport = "tcp") {
        // The stack is told the same transport as the target, so that the discovery controller it
        // presents matches the one asked for.
        stack->transport = transport;
        RemoteTargetHarness::make_target(transport, "192.0.2.7");
    }

    TempPlatformRoot root;
    std::shared_ptr<FakeNvmfHostStack> stack;
};

TEST_F(FabricTargetTest, ConnectsTheNvmSubsystemsOfTheLogAndReportsTheirNamespaces) {
    make_target();
    std::vector<int> order;
    // These two callbacks show that events go to the callbacks in the order they were added.
    target->add_event_callback([&](const Events&) { order.push_back(2); });
    target->add_event_callback([&](const Events&) { order.push_back(3); });
    LogCapture logs;

    EXPECT_TRUE(target->refresh_ctrls());
    ASSERT_EQ(stack->connects.size(), 2u);  // the referral is not connected
    EXPECT_EQ(stack->connects[0].first, A);
    EXPECT_EQ(stack->connects[1].first, B);
    EXPECT_EQ(stack->hostnqn, "nqn.2014-08.org.nvmexpress:uuid:" + HOST_UUID);
    EXPECT_EQ(stack->hostid, HOST_UUID);
    // The values are the I/O queue count (0, not set), reconnect delay 10, controller loss timeout
    // 5, keep-alive 30 and type of service -1, which leaves the kernel's default.
    EXPECT_EQ(stack->discovery_connects, (std::vector<NvmfOptions>{{0, 10, 5, 30, -1}}));
    EXPECT_TRUE(logs.contains("Create discovery ctrl for target: tcp:192.0.2.7/4420"));
    EXPECT_TRUE(logs.contains(A + " connected"));
    EXPECT_FALSE(target->has_ns_wwid("uuid.a1"));  // not looked up yet

    target->refresh_subs();
    target->report_event();
    // The namespaces of both subsystems arrive in one delivery, not one for each subsystem.
    EXPECT_EQ(delivered, (std::vector<Events>{{{"uuid.a1", true}, {"uuid.a2", true}, {"uuid.b1", true}}}));
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    EXPECT_TRUE(target->has_ns_wwid("uuid.b1"));
    EXPECT_EQ(target->get_nqn_ns_wwids().at(A), (std::set<std::string>{"uuid.a1", "uuid.a2"}));

    // Nothing changed: no events, no connects, the discovery controller is reused.
    for (int i = 0; i < 2; ++i) {
        delivered.clear();
        // False means that no new controller was connected; it is not an error here.
        EXPECT_FALSE(target->refresh_ctrls());
        target->refresh_subs();
        target->report_event();
        EXPECT_EQ(delivered, (std::vector<Events>{{}}));
    }
    EXPECT_EQ(stack->connects.size(), 2u);
    EXPECT_EQ(stack->discovery_creates, 1);
}

TEST_F(FabricTargetTest, IoQueuesAreSetForRdmaOnly) {
    // The comparison is case-sensitive: "rdma" gets 4 queues, while "RDMA" is treated like any
    // other transport and gets 0.
    const std::pair<const char*, int> cases[] = {{"tcp", 0}, {"rdma", 4}, {"RDMA", 0}, {"fc", 0}};
    for (const auto& [transport, queues] : cases) {
        SCOPED_TRACE(transport);
        make_target(transport);
        stack->connects.clear();
        stack->discovery_connects.clear();
        target->refresh_ctrls();
        ASSERT_FALSE(stack->connects.empty());
        EXPECT_EQ(stack->connects[0].second, (NvmfOptions{queues, 10, 5, 30, -1}));
        ASSERT_FALSE(stack->discovery_connects.empty());
        // The discovery connect stays at 0 queues even in the rdma case.
        EXPECT_EQ(stack->discovery_connects[0].nr_io_queues, 0);
        target->refresh_subs();
        // The old target must be gone before its stack is replaced, since its destructor deletes
        // controllers through it.
        target.reset();
        stack = std::make_shared<FakeNvmfHostStack>(root);
        stack->served = {{A, {{1, "uuid.a1"}}}};
        stack->log_entries = {{NVM, A}};
        qorin_set_nvmf_host_stack(stack);
        // Removes the sysfs entries of this case, so the next one does not find A already present.
        std::filesystem::remove_all(root.path("/sys"));
    }
}

TEST_F(FabricTargetTest, ANamespaceRemovedBehindALiveControllerIsReported) {
    make_target();
    cycle();
    // The controller stays as it was, so only a fresh look at the namespaces can reveal the
    // change.
    stack->remove_namespace(A, 2);
    EXPECT_EQ(cycle(), (Events{{"uuid.a2", false}}));
    EXPECT_FALSE(target->has_ns_wwid("uuid.a2"));
    EXPECT_TRUE(target->has_ns_wwid("uuid.a1"));
    // The removal is reported once; the next cycle has nothing left to tell.
    EXPECT_EQ(cycle(), Events{});
}

TEST_F(FabricTargetTest, AnUnreachableTargetLosesItsControllers) {
    // Adding C to the log gives three connected subsystems, each of which is then lost in a
    // different way.
    stack->log_entries.push_back({NVM, C});
    make_target();
    cycle();
    stack->add_path(C);  // C stays live through another controller
    ASSERT_TRUE(target->has_ns_wwid("uuid.a1"));

    stack->reachable = false;
    // A still exists but is no longer live, so it counts as dead and its namespaces are reported
    // as removed.
    stack->set_state(A, "connecting");
    stack->remove_subsystem(B);  // the kernel gave up on it already
    LogCapture logs;
    // The discovery controller exists from the first cycle, so the failure shows when its log is
    // read. The steps after it still have to run, as they handle the losses.
    EXPECT_FALSE(target->refresh_ctrls());
    EXPECT_TRUE(logs.contains("Failed to get discovery log: -5"));
    target->refresh_subs();
    target->report_event();

    // There is no event for uuid.c1: C is still reachable through the added path, although the
    // target's own controller for it is deleted.
    EXPECT_EQ(delivered.back(), (Events{{"uuid.a1", false}, {"uuid.a2", false}, {"uuid.b1", false}}));
    EXPECT_TRUE(stack->deleted(A));
    EXPECT_TRUE(stack->deleted(C));
    EXPECT_TRUE(target->get_connected_ctrls().empty());
    EXPECT_FALSE(target->has_ns_wwid("uuid.a1"));
    EXPECT_TRUE(target->has_ns_wwid("uuid.c1"));  // forgotten without an event, its namespaces kept
    EXPECT_TRUE(logs.contains("subsys " + A + " dead"));
    EXPECT_TRUE(logs.contains("subsys " + B + " dead"));
    EXPECT_TRUE(logs.contains("subsys " + C + " still alive"));
    EXPECT_TRUE(logs.contains("ctrl " + C + " disconnected"));
}

TEST_F(FabricTargetTest, ASubsystemConnectedBeforeStartIsAdopted) {
    // Puts A's controller in place before the target exists, as if it was left from an earlier
    // run.
    stack->present(A);
    make_target();
    LogCapture logs;
    EXPECT_TRUE(target->refresh_ctrls());
    EXPECT_TRUE(logs.contains(A + " already connected"));
    EXPECT_TRUE(logs.contains(B + " connected"));
    target->refresh_subs();
    target->report_event();
    EXPECT_EQ(delivered.back(), (Events{{"uuid.a1", true}, {"uuid.a2", true}, {"uuid.b1", true}}));
    // The adopted controller is recorded under its existing directory, which a later deletion
    // needs.
    EXPECT_EQ(target->get_connected_ctrls().at(A), stack->ctrl_dir(A));
}

TEST_F(FabricTargetTest, AnUnfinishedCycleIsRefused) {
    make_target();
    LogCapture logs;
    ASSERT_TRUE(target->refresh_ctrls());
    // The controllers connected by the first call still wait for their lookup; refusing here keeps
    // them from being mixed with a new round.
    EXPECT_FALSE(target->refresh_ctrls());
    EXPECT_EQ(logs.lines().back(),
              (CapturedLine{spdlog::level::warn, "There are still controllers that need to lookup subsystems, so "
                                                 "skipping the nvmf refresh controller"}));
    // The lookup is done, but its events are still pending, so the next refresh is refused for the
    // other reason.
    target->refresh_subs();
    EXPECT_FALSE(target->refresh_ctrls());
    EXPECT_EQ(logs.lines().back(),
              (CapturedLine{spdlog::level::warn,
                            "There are still events that need to be reported, so skipping the nvmf refresh controller"}));
    EXPECT_EQ(stack->connects.size(), 2u);
    target->report_event();
    // False again, but now because nothing new was connected. The return value alone cannot tell
    // this from a refusal, so the log level is checked as well.
    EXPECT_FALSE(target->refresh_ctrls());  // a full cycle again
    EXPECT_FALSE(logs.lines().back().level == spdlog::level::warn);
}

TEST_F(FabricTargetTest, ADeletionThatFailsKeepsTheRecordsAndIsRetried) {
    make_target();
    cycle();
    stack->log_entries = {{NVM, B}};  // A left the log
    stack->break_delete(A);
    LogCapture logs;
    // With the deletion failed, A's namespaces are not reported as gone, so the events never run
    // ahead of the real state.
    EXPECT_EQ(cycle(), Events{});
    // -21 is -EISDIR on Linux. The lines below remove whatever stands at that path and put an
    // empty plain file there, which the retry can write to.
    EXPECT_TRUE(logs.contains("failed to delete ctrl " + A + ": -21"));
    EXPECT_TRUE(target->has_ns_wwid("uuid.a1"));
    EXPECT_EQ(target->get_connected_ctrls().count(A), 1u);

    std::filesystem::remove_all(root.path(stack->ctrl_dir(A) + "/delete_controller"));
    root.write(stack->ctrl_dir(A) + "/delete_controller", "");
    // A controller being deleted no longer counts as live, so the retry can treat A as dead and
    // report both of its namespaces.
    stack->set_state(A, "deleting");
    EXPECT_EQ(cycle(), (Events{{"uuid.a1", false}, {"uuid.a2", false}}));
    EXPECT_TRUE(stack->deleted(A));
    EXPECT_EQ(target->get_connected_ctrls().count(A), 0u);
}

TEST_F(FabricTargetTest, DestructionDeletesEveryControllerAndReportsNothing) {
    make_target();
    cycle();
    delivered.clear();
    LogCapture logs;
    target.reset();
    EXPECT_TRUE(stack->deleted(A));
    EXPECT_TRUE(stack->deleted(B));
    // The discovery controller outlives the single cycles, so the destructor has to delete it
    // along with the subsystems' controllers.
    EXPECT_TRUE(stack->discovery_deleted());
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(logs.contains(A + " disconnected"));
}

// Failures before any subsystem is examined: nothing is connected and no object is left behind.
TEST_F(FabricTargetTest, FailuresBeforeTheLogConnectNothing) {
    struct Case {
        const char* name;
        // Applied to the stack after its settings were put back to working values, so each case
        // has exactly one cause of failure.
        std::function<void(FakeNvmfHostStack&)> script;
        CapturedLine line;
    };
    const Case cases[] = {
        {"no host", [](FakeNvmfHostStack& s) { s.host_fails = true; },
         {spdlog::level::err, "Failed to allocated memory"}},
        {"discovery refused", [](FakeNvmfHostStack& s) { s.reachable = false; },
         {spdlog::level::err, "Failed to connect tcp:192.0.2.7/4420: -111"}},
        {"wrong discovery address", [](FakeNvmfHostStack& s) { s.traddr = "198.51.100.1"; },
         {spdlog::level::err, "Failed to create discovery ctrl"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one stack, so whatever the previous script changed is undone first.
        stack->host_fails = false;
        stack->reachable = true;
        stack->traddr = "192.0.2.7";
        make_target();
        c.script(*stack);
        LogCapture logs;
        EXPECT_FALSE(target->refresh_ctrls());
        EXPECT_TRUE(stack->connects.empty());
        const auto lines = logs.lines();
        // The expected line may stand anywhere in the log, since other lines can come before or
        // after it.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
        // Checked in each case, because a failure halfway must release what had been created up to
        // then.
        EXPECT_EQ(stack->trees, 0);
        EXPECT_EQ(stack->loose_ctrls, 0);
    }
}

// The log comes from the remote side: a record count beyond the entries read and an NQN that fills
// its field without a NUL are taken only as far as the bytes go.
TEST_F(FabricTargetTest, AnOverstatedLogIsReadOnlyAsFarAsItGoes) {
    // The NQN field of a log entry is 256 bytes wide, so this name fills it and leaves no room for
    // a terminating NUL.
    const std::string long_nqn(256, 'n');
    stack->served[long_nqn] = {{1, "uuid.long"}};
    stack->log_entries = {{NVM, long_nqn}};
    // The log holds one entry but claims 200; the single connect expected below shows that the
    // count is not followed past the data.
    stack->claimed_records = 200;
    make_target();
    EXPECT_EQ(cycle(), (Events{{"uuid.long", true}}));
    ASSERT_EQ(stack->connects.size(), 1u);
    // The name must come through at its full 256 characters, neither cut short nor run on into the
    // bytes after it.
    EXPECT_EQ(stack->connects[0].first, long_nqn);
}

// Linking the remote targets binds the upgrade's connector: a stored target is connected while the
// chain re-identifies the drives (its remote drive is found by its first namespace) and released after.
TEST_F(FabricTargetTest, TheUpgradeConnectsStoredTargetsForItsRun) {
    FakeClock clock;
    root.mkdir("/sys/class/nvme-subsystem");
    // Resolves nothing, so the guid checked below has to come from the connected target.
    qorin_set_pd_guid_resolver([](const std::string&, std::string&, qrapi::PhysicalDriveType&, NVMeRoot*) {
        return -ENOENT;
    });
    QorinConfig config;
    store_remote_target(config, "192.0.2.7", A);

    ASSERT_TRUE(config.upgrade_config());
    qorin_set_pd_guid_resolver(nullptr);
    EXPECT_EQ(stack->hostid, config.uuid_str());
    // The whole log is connected, A and B, although only A was stored.
    EXPECT_EQ(stack->connects.size(), 2u);
    EXPECT_EQ(config.stored().pd_map_v3().at(0).guid(), "uuid.a1");
    // The connection lasts only for the upgrade, so by now both subsystems' controllers and the
    // discovery controller must be deleted.
    EXPECT_TRUE(stack->deleted(A));
    EXPECT_TRUE(stack->deleted(B));
    EXPECT_TRUE(stack->discovery_deleted());
}

}  // namespace
