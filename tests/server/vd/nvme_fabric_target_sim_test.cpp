// The remote-target logic against the simulated machine: the stack chosen for a machine with a
// platform root connects through the kernel-module stand-in's fabrics device to its remote targets,
// which record the options and present the controllers the target then watches and deletes.
#include "server/vd/nvme_fabric_target.h"

#include "common/base/platform_root.h"
#include "common/nvme/nvme_sysfs.h"
#include "server/config/config_upgrade.h"
#include "server/config/qorin_config.h"
#include "sim/kmod/fault_control.h"
#include "sim/kmod/remote_target_config.h"
#include "tests/server/vd/remote_target_harness.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Runs the remote-target logic against simulated targets and checks both ends: the connect options
// and controllers the simulation records, and the events the target delivers. A cycle refreshes
// the controllers, looks up the namespaces behind them and reports the changes, after which the
// fixture settles the simulation so that requested deletions take effect. Tests change the remote
// side between cycles with text fault commands and compare the next cycle's events. The fixture
// picks the host stack afresh for each test and destroys the target before letting go of it.
const std::string A = "nqn.2024-01.io.remote:a", B = "nqn.2024-01.io.remote:b", C = "nqn.2024-01.io.remote:c";
const std::string HOST_NQN = "nqn.2014-08.org.nvmexpress:uuid:" + HOST_UUID;

// Position in this list is the index used by the fault commands: 0 is the tcp target with A and B,
// 1 the rdma target with C. The referral of target 0 leads to an address that no test expects a
// connect for.
const char* DESCRIPTION = R"({"targets": [
  {"transport": "tcp", "traddr": "192.0.2.10",
   "subsystems": [{"nqn": "nqn.2024-01.io.remote:a",
                   "namespaces": [{"nsid": 1, "size": 1048576, "wwid": "uuid.a1"},
                                  {"nsid": 2, "size": 1048576, "wwid": "uuid.a2"}]},
                  {"nqn": "nqn.2024-01.io.remote:b", "namespaces": [{"nsid": 1, "size": 1048576, "wwid": "uuid.b1"}]}],
   "referrals": [{"transport": "tcp", "traddr": "192.0.2.11", "trsvcid": "8009"}]},
  {"transport": "rdma", "traddr": "192.0.2.20",
   "subsystems": [{"nqn": "nqn.2024-01.io.remote:c", "namespaces": [{"nsid": 1, "size": 1048576, "wwid": "uuid.c1"}]}]}]})";

// Gives the root as the one setting, in a form the fixture can use in a member's initializer.
EmulatedDrivesConfig drives_at(const std::string& root) {
    EmulatedDrivesConfig c;
    c.root = root;
    return c;
}

// The machine comes from a base class, so it is already constructed when the no_drives initializer
// reads machine.root.
class FabricTargetSimTest : public SimMachineTest, public RemoteTargetHarness {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.start(0));
        std::vector<RemoteTargetConfig> targets;
        std::string why;
        ASSERT_EQ(remote_targets_parse(DESCRIPTION, targets, &why), 0) << why;
        ASSERT_EQ(machine.start_remote_targets(targets), 0);
        remote = machine.remote.get();
        // Chosen afresh: the machine's stack, as for a daemon started with a root.
        qorin_set_nvmf_host_stack(nullptr);
    }
    // The target goes first because its destructor deletes controllers, which needs the stack and
    // the running machine.
    void TearDown() override {
        target.reset();
        qorin_set_nvmf_host_stack(nullptr);
    }

    // The defaults name the target at index 0, the one the fault commands in these tests change.
    void make_target(const std::string& transport = "tcp", const std::string& traddr = "192.0.2.10") {
        RemoteTargetHarness::make_target(transport, traddr);
    }
    // One periodic cycle, the controller deletions it asked for applied; the events it delivered.
    Events cycle() {
        const Events events = RemoteTargetHarness::cycle();
        // Without this the deletions would still be pending, and a check of the remote controllers
        // right after the cycle could count ones that are on their way out.
        remote->settle();
        // A cycle delivers exactly one list, even when nothing changed and the list is empty.
        EXPECT_EQ(delivered.size(), 1u);
        return events;
    }
    // Hands back the reply text and drops the return code; the tests expect "ok" for an accepted
    // command.
    std::string fault(const std::string& line) {
        std::string reply;
        kmod_fault_command(no_drives, line, &reply, remote);
        return reply;
    }
    // The subsystem NQNs of the connects the stand-in took, in order.
    std::vector<std::string> connected_nqns() {
        std::vector<std::string> out;
        // Using at() makes a recorded connect without an NQN throw instead of adding an empty
        // name.
        for (const FabricsConnect& c : remote->connects()) out.push_back(c.options.at("nqn"));
        return out;
    }

    // Borrowed from the machine, and set in SetUp once the remote targets have been started.
    RemoteTargets* remote = nullptr;
    // The machine has no drives of its own: fault commands reach its remote targets only.
    EmulatedNvmeDrives no_drives{drives_at(machine.root)};
};

TEST_F(FabricTargetSimTest, ConnectsWithTheHostIdentityAndTheOptionsOfTheTransport) {
    const struct {
        const char* transport;
        const char* traddr;
        std::vector<std::string> nqns;
        Events events;
        const char* io_queues;  // null: left to the kernel
    } cases[] = {
        {"tcp", "192.0.2.10", {A, B}, {{"uuid.a1", true}, {"uuid.a2", true}, {"uuid.b1", true}}, nullptr},
        {"rdma", "192.0.2.20", {C}, {{"uuid.c1", true}}, "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transport);
        make_target(c.transport, c.traddr);
        // The record of connects grows across the cases, so each case looks only at entries from
        // here on. The tcp case starts at 0 and ends with 3 entries; the rdma case starts at 3 and
        // ends with 5.
        const size_t before = remote->connects().size();
        EXPECT_TRUE(target->refresh_ctrls());
        const std::vector<FabricsConnect> record = remote->connects();
        ASSERT_EQ(record.size(), before + 1 + c.nqns.size());  // the discovery controller, then the subsystems
        for (size_t i = before; i < record.size(); ++i) {
            const auto& o = record[i].options;
            const bool discovery = i == before;
            EXPECT_EQ(record[i].result, 0);
            // The first new entry is the discovery connect, so the subsystem index is shifted by
            // one: with before at 0, entry 1 is A and entry 2 is B.
            EXPECT_EQ(o.at("nqn"), discovery ? NVME_DISCOVERY_NQN : c.nqns[i - before - 1]);
            EXPECT_EQ(o.at("transport"), c.transport);
            EXPECT_EQ(o.at("traddr"), c.traddr);
            EXPECT_EQ(o.at("trsvcid"), "4420");
            EXPECT_EQ(o.at("hostnqn"), HOST_NQN);
            EXPECT_EQ(o.at("hostid"), HOST_UUID);
            EXPECT_EQ(o.at("reconnect_delay"), "10");
            EXPECT_EQ(o.at("ctrl_loss_tmo"), "5");
            EXPECT_EQ(o.at("keep_alive_tmo"), "30");
            EXPECT_EQ(o.count("tos"), 0u);  // -1: the kernel's default
            // Even for rdma the discovery connect leaves the queue count out; only the connect to
            // C carries 4.
            if (c.io_queues != nullptr && !discovery)
                EXPECT_EQ(o.at("nr_io_queues"), c.io_queues);
            else
                EXPECT_EQ(o.count("nr_io_queues"), 0u);
        }
        // The order matters: the lookup finds the namespaces behind the new controllers, and the
        // report then delivers them as events.
        target->refresh_subs();
        target->report_event();
        EXPECT_EQ(delivered, std::vector<Events>{c.events});
        // One discovery controller plus one for each subsystem: 3 for tcp, 2 for rdma.
        EXPECT_EQ(remote->controllers().size(), 1 + c.nqns.size());

        // Nothing changed: no events and no connects; the discovery controller is reused.
        EXPECT_EQ(cycle(), Events{});
        EXPECT_EQ(remote->connects().size(), record.size());
        // Destroying the target requests the deletions and settling carries them out, so the next
        // case starts without controllers and its count holds.
        target.reset();
        delivered.clear();
        remote->settle();
        EXPECT_TRUE(remote->controllers().empty());
    }
}

TEST_F(FabricTargetSimTest, NamespacesAndSubsystemsThatLeaveTheTargetAreReported) {
    make_target();
    cycle();
    // The command names the target index, the subsystem, the namespace id and the new state. A's
    // controller stays connected, so only the namespace lookup can notice the loss.
    EXPECT_EQ(fault("namespace 0 " + A + " 2 off"), "ok");
    EXPECT_EQ(cycle(), (Events{{"uuid.a2", false}}));
    EXPECT_FALSE(target->has_ns_wwid("uuid.a2"));
    EXPECT_TRUE(target->has_ns_wwid("uuid.a1"));
    EXPECT_EQ(fault("namespace 0 " + A + " 2 on"), "ok");
    EXPECT_EQ(cycle(), (Events{{"uuid.a2", true}}));

    // Here the whole subsystem leaves, so its controller has to go along with its namespace.
    EXPECT_EQ(fault("subsystem 0 " + B + " off"), "ok");
    EXPECT_EQ(cycle(), (Events{{"uuid.b1", false}}));
    EXPECT_FALSE(target->has_ns_wwid("uuid.b1"));
    EXPECT_EQ(target->get_connected_ctrls().count(B), 0u);
    EXPECT_EQ(remote->controllers().size(), 2u);  // the discovery controller and A's
}

TEST_F(FabricTargetSimTest, AnUnreachableTargetLosesItsControllersUntilItIsBack) {
    make_target();
    cycle();
    // The discovery controller is connected first and so stands at the front, which the comparison
    // after the loss relies on.
    const std::vector<std::string> first = remote->controllers();
    EXPECT_EQ(fault("target 0 unreachable"), "ok");
    // Capturing starts after the first cycle, so the message checked below comes from the loss.
    LogCapture logs;
    EXPECT_EQ(cycle(), (Events{{"uuid.a1", false}, {"uuid.a2", false}, {"uuid.b1", false}}));
    EXPECT_TRUE(logs.contains("ctrl " + A + " disconnected"));
    EXPECT_TRUE(target->get_connected_ctrls().empty());
    EXPECT_FALSE(target->has_ns_wwid("uuid.a1"));
    // The persistent discovery controller stays; the subsystems' controllers are gone.
    EXPECT_EQ(remote->controllers(), std::vector<std::string>{first.front()});

    EXPECT_EQ(fault("target 0 reachable"), "ok");
    // The loss dropped all three namespaces, so they are reported as new once the target can be
    // reached again.
    EXPECT_EQ(cycle(), (Events{{"uuid.a1", true}, {"uuid.a2", true}, {"uuid.b1", true}}));
    EXPECT_EQ(remote->controllers().size(), 3u);
}

TEST_F(FabricTargetSimTest, ASubsystemConnectedBeforeTheDaemonStartedIsAdopted) {
    std::string answer;
    // Connects A directly, past the target object but with the same host identity, as an earlier
    // process would have.
    ASSERT_EQ(remote->connect("nqn=" + A + ",transport=tcp,traddr=192.0.2.10,trsvcid=4420,hostnqn=" + HOST_NQN +
                                  ",hostid=" + HOST_UUID,
                              answer),
              0);
    make_target();
    LogCapture logs;
    EXPECT_EQ(cycle(), (Events{{"uuid.a1", true}, {"uuid.a2", true}, {"uuid.b1", true}}));
    EXPECT_TRUE(logs.contains(A + " already connected"));
    const std::vector<FabricsConnect> record = remote->connects();
    // The first A is the test's own connect; the target then contacts discovery and tries A and B
    // in turn.
    EXPECT_EQ(connected_nqns(), (std::vector<std::string>{A, NVME_DISCOVERY_NQN, A, B}));
    // Entry 2 is the target's own attempt at A. The refusal counts as success, since A's
    // namespaces are reported like those of B.
    EXPECT_EQ(record[2].result, -EALREADY);
    // The answer has the form "instance=3,...": skipping the nine characters of "instance=" and
    // stopping at the comma leaves "3", so the expected directory would be nvme3.
    EXPECT_EQ(target->get_connected_ctrls().at(A), "/sys/class/nvme/nvme" + answer.substr(9, answer.find(',') - 9));
}

TEST_F(FabricTargetSimTest, DestroyingTheTargetDeletesItsControllersAndReportsNothing) {
    make_target();
    cycle();
    ASSERT_EQ(remote->controllers().size(), 3u);
    // Emptied so that an event delivered by the destructor would show up below.
    delivered.clear();
    target.reset();
    remote->settle();
    EXPECT_TRUE(remote->controllers().empty());
    EXPECT_TRUE(delivered.empty());
    NVMeSubsys subsys;
    // The local lookup must no longer find the subsystem either, not just the remote side.
    EXPECT_EQ(qorin_nvme_lookup_subsys(A, false, subsys), -ENOENT);
}

// The upgrade's bound connector connects a stored target of the machine while the chain
// re-identifies its drives and releases it after.
TEST_F(FabricTargetSimTest, TheUpgradeConnectsAStoredTargetForItsRun) {
    FakeClock clock;
    // This resolver finds nothing, so the guid expected below cannot have come from it.
    qorin_set_pd_guid_resolver([](const std::string&, std::string&, qrapi::PhysicalDriveType&, NVMeRoot*) {
        return -ENOENT;
    });
    QorinConfig config;
    store_remote_target(config, "192.0.2.10", A);

    ASSERT_TRUE(config.upgrade_config());
    qorin_set_pd_guid_resolver(nullptr);
    EXPECT_EQ(config.stored().pd_map_v3().at(0).guid(), "uuid.a1");
    // Only A is stored, yet B is connected too, because the connector takes every subsystem the
    // discovery controller lists.
    EXPECT_EQ(connected_nqns(), (std::vector<std::string>{NVME_DISCOVERY_NQN, A, B}));
    // The upgrade identifies itself by the uuid of the config being upgraded, not by the harness's
    // HOST_UUID.
    EXPECT_EQ(remote->connects().front().options.at("hostid"), config.uuid_str());
    remote->settle();
    EXPECT_TRUE(remote->controllers().empty());
}

}  // namespace
