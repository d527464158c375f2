#include "server/vd/exported_target.h"
#include "server/vd/exported_target_subsystem.h"
#include "tests/server/vd/vd_test_fixture.h"
#include "tests/support/temp_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

constexpr const char* NQN = "nqn.2024-01.io.qorin:group";

// The id names the target in the stored configuration and is not its port number. The defaults
// give a plain IPv4 target, so tests that do not care about addresses pass just the id.
qrapi::ExportedTargetConfig target_config(int id, const std::string& fam = "ipv4", const std::string& ip = "10.0.0.1",
                                          const std::string& iface = "eth0") {
    qrapi::ExportedTargetConfig cfg;
    cfg.set_id(id);
    cfg.set_uuid(100 + id);
    cfg.set_trans_type("tcp");
    cfg.set_addr_fam(fam);
    cfg.set_srvc_id("4420");
    cfg.mutable_iface_ip()->set_ip(ip);
    cfg.mutable_iface_ip()->set_interface(iface);
    return cfg;
}

// VDs of two groups exported through the nvmet stand-in mounted on the machine.
class VdNvmetTest : public VdMachineTest {
protected:
    void SetUp() override {
        VdMachineTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so without this
        // check the mount would be tried on a machine that is half set up.
        if (HasFatalFailure()) return;
        int rc = machine.start_nvmet();
        if (rc == -ENODEV) GTEST_SKIP() << "FUSE (/dev/fuse) is not available: the nvmet stand-in cannot mount";
        ASSERT_EQ(rc, 0);
        config = QorinConfig::get_instance();
        // Both groups share one NQN. Their subsystems stay apart through the suffix that name()
        // appends, as in ":dg2vd1".
        for (int dg : {1, 2}) (*config->mutable_stored()->mutable_dg_map())[dg].set_nqn(NQN);
        // Setting the NQNs belongs to the setup, so the flag is cleared and a test sees the
        // changes made by its own calls.
        config->changed = false;
    }

    std::string cfs(const std::string& rel) const { return machine.root + "/sys/kernel/config/nvmet/" + rel; }
    // lstat does not follow links, so a link whose subsystem is already gone still counts as
    // existing.
    bool exists(const std::string& rel) const {
        struct stat st {};
        return ::lstat(cfs(rel).c_str(), &st) == 0;
    }
    // A file that cannot be opened reads as an empty string, so a missing attribute shows up as a
    // failed comparison.
    std::string read(const std::string& rel) const {
        std::ifstream in(cfs(rel));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string name(int dg, int vd) { return std::string(NQN) + ":dg" + std::to_string(dg) + "vd" + std::to_string(vd); }
    std::string link(const ExportedTarget& t, int dg, int vd) const {
        return "ports/" + std::to_string(t.port_id) + "/subsystems/" + name(dg, vd);
    }
    // Resolves the link and compares it with the subsystem directory itself, so a link to some
    // other subsystem does not pass. With the error code overload a missing path gives false and
    // does not throw.
    bool linked(const ExportedTarget& t, int dg, int vd) const {
        std::error_code ec;
        return std::filesystem::equivalent(cfs(link(t, dg, vd)), cfs("subsystems/" + name(dg, vd)), ec);
    }
    std::vector<uint32_t> stored_targets(int dg, int vd) {
        const auto& r = stored_vd(dg, vd).exported_targets();
        return {r.begin(), r.end()};
    }
    std::unique_ptr<GPUNVMeDev> started_vd(int dg, int vd) {
        auto v = make_vd(dg, vd);
        start(*v);
        return v;
    }

    std::shared_ptr<QorinConfig> config;
    LogCapture log;
};

// A new port takes the lowest free number whatever the target's id is: once port 0 is deleted,
// target 2 gets it while target 1 keeps port 1.
TEST_F(VdNvmetTest, PortNumbersAndAddresses) {
    auto t0 = ExportedTarget::create(target_config(0, "ipv6", "fe80::1", "eth0"));
    auto t1 = ExportedTarget::create(target_config(1));
    ASSERT_TRUE(t0 && t1);
    EXPECT_EQ(t0->port_id, 0);
    EXPECT_EQ(t1->port_id, 1);
    // The interface is added to the text written for the kernel, while the ip field and the log
    // keep the bare address.
    EXPECT_EQ(read("ports/0/addr_traddr"), "fe80::1%eth0\n");
    EXPECT_EQ(t0->ip, "fe80::1");
    EXPECT_EQ(read("ports/0/addr_trtype"), "tcp\n");
    EXPECT_EQ(read("ports/0/addr_trsvcid"), "4420\n");
    EXPECT_EQ(read("ports/0/addr_adrfam"), "ipv6\n");
    EXPECT_TRUE(log.contains("ExportedTarget create port 0 successfully: tcp fe80::1 ipv6 4420"));
    t0.reset();
    EXPECT_FALSE(exists("ports/0"));
    EXPECT_TRUE(log.contains("ExportedTarget delete port 0 successfully"));
    auto again = ExportedTarget::create(target_config(2));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port_id, 0);

    // The kernel refuses a family spelled in other letter case: nothing of the port stays.
    EXPECT_EQ(ExportedTarget::create(target_config(3, "IPv6", "fe80::1")), nullptr);
    // Ports 0 and 1 are in use, so target 3 was being built as port 2 when the write failed.
    EXPECT_TRUE(log.contains("ExportedTarget create fail, path: " + cfs("ports/2/addr_adrfam") + " write failed"));
    EXPECT_FALSE(exists("ports/2"));
}

TEST(ExportedTargetAddressTest, LinkLocalIpv6GetsItsInterface) {
    // Plain directories stand for configfs, so the kernel's own parsing does not interfere.
    TempPlatformRoot root;
    // The port directory is created inside this one, so it has to exist first.
    root.mkdir("/sys/kernel/config/nvmet/ports");
    struct Case {
        const char* fam;
        const char* ip;
        const char* written;
    } cases[] = {
        {"ipv6", "fe80::1", "fe80::1%eth0"},
        {"ipv4", "fe80::1", "fe80::1"},
        {"ipv6", "2001:db8::1", "2001:db8::1"},
        {"IPv6", "fe80::1", "fe80::1"},
    };
    for (const Case& c : cases) {
        auto t = ExportedTarget::create(target_config(0, c.fam, c.ip));
        ASSERT_TRUE(t);
        std::ifstream in(root.path("/sys/kernel/config/nvmet/ports/0/addr_traddr"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.written) << c.fam << " " << c.ip;
    }
}

TEST_F(VdNvmetTest, ExportingAVdThatIsNotStartedLeavesNothing) {
    auto target = ExportedTarget::create(target_config(0));
    auto vd = make_vd(1, 0);
    // The refusal must leave no trace in the tree, in the VD, in the target or in the stored
    // configuration. Staying off the retry list matters too, since a later retry would otherwise
    // link a VD that never started.
    EXPECT_EQ(vd->export_to_target(target), -5);
    EXPECT_TRUE(vd->exported_targets.empty());
    EXPECT_FALSE(exists(link(*target, 1, 0)));
    EXPECT_FALSE(exists("subsystems/" + name(1, 0)));
    EXPECT_TRUE(target->links.empty());
    EXPECT_FALSE(target->in_retry(vd.get()));
    EXPECT_FALSE(target->is_exported(vd.get()));
    EXPECT_FALSE(config->changed);
}

TEST_F(VdNvmetTest, OneSubsystemLinkedIntoTwoTargets) {
    // The ids 3 and 5 differ from the port numbers 0 and 1 these targets get, so the check of the
    // stored list below proves that ids are stored.
    auto t0 = ExportedTarget::create(target_config(3));
    auto t1 = ExportedTarget::create(target_config(5));
    auto vd = started_vd(1, 0);
    ASSERT_EQ(vd->export_to_target(t0), 0);
    ASSERT_EQ(vd->export_to_target(t1), 0);
    const std::string ns = "subsystems/" + name(1, 0) + "/namespaces/1/";
    EXPECT_EQ(read("subsystems/" + name(1, 0) + "/attr_allow_any_host"), "1\n");
    EXPECT_EQ(read(ns + "device_path"), vd->dev_path + "\n");
    EXPECT_EQ(read(ns + "device_nguid"), vd->get_display_nguid() + "\n");
    EXPECT_EQ(read(ns + "device_uuid"), "00000000-0000-0000-0000-000000000000\n");
    EXPECT_EQ(read(ns + "enable"), "1\n");
    EXPECT_TRUE(linked(*t0, 1, 0) && linked(*t1, 1, 0));
    EXPECT_EQ(stored_targets(1, 0), (std::vector<uint32_t>{3, 5}));
    EXPECT_EQ(vd->get_nvmet_subsys_name(), name(1, 0));

    // The subsystem is shared by both ports, so dropping one link must leave it and the other link
    // in place. It goes away with the last unexport below.
    vd->unexport_from_target(t0);
    EXPECT_FALSE(exists(link(*t0, 1, 0)));
    EXPECT_TRUE(linked(*t1, 1, 0));
    EXPECT_FALSE(t0->is_exported(vd.get()));
    EXPECT_EQ(stored_targets(1, 0), std::vector<uint32_t>{5});

    vd->unexport_from_target(t1);
    EXPECT_FALSE(exists("subsystems/" + name(1, 0)));
    EXPECT_EQ(vd->nvmet_subsys, nullptr);
    EXPECT_TRUE(stored_targets(1, 0).empty());
}

TEST_F(VdNvmetTest, StopAndStartRestoreTheExportWithoutStoredChange) {
    auto t0 = ExportedTarget::create(target_config(0));
    auto t1 = ExportedTarget::create(target_config(1));
    auto vd = started_vd(2, 1);
    ASSERT_EQ(vd->export_to_target(t0), 0);
    ASSERT_EQ(vd->export_to_target(t1), 0);
    // The exports changed the stored target list, so the flag is cleared to show whether stopping
    // and starting would touch it.
    config->changed = false;

    // Stopping removes the links and the subsystem but keeps the VD's target map and its
    // registration with each target. start_nvmet needs these to know which links to make again.
    EXPECT_EQ(vd->stop_nvmet(), 0);
    EXPECT_FALSE(exists("subsystems/" + name(2, 1)));
    EXPECT_FALSE(exists(link(*t0, 2, 1)) || exists(link(*t1, 2, 1)));
    EXPECT_TRUE(t0->is_exported(vd.get()) && t1->is_exported(vd.get()));
    EXPECT_EQ(vd->exported_targets.size(), 2u);

    EXPECT_EQ(vd->start_nvmet(), 0);
    EXPECT_TRUE(linked(*t0, 2, 1) && linked(*t1, 2, 1));
    EXPECT_FALSE(config->changed);
}

TEST_F(VdNvmetTest, LinkRefusedAtStartIsRetriedUntilItSucceeds) {
    auto target = ExportedTarget::create(target_config(4));
    auto vd = started_vd(1, 0);
    ASSERT_EQ(vd->export_to_target(target), 0);
    // The link made by the export has to go first, or the start would have no link to create and
    // nothing to refuse.
    vd->stop_nvmet();
    // The kernel refuses the link at the start and at the first retry.
    auto refuse = [&] { machine.nvmet->fail_next_link("nvmet/" + link(*target, 1, 0), ENOMEM); };
    // Each injected failure is used up by one link attempt, so it is armed once for the start and
    // again for the first retry. The second retry then succeeds, which gives the two log lines
    // counted below.
    refuse();
    EXPECT_EQ(vd->start_nvmet(), -5);
    EXPECT_TRUE(target->in_retry(vd.get()));
    EXPECT_TRUE(log.contains("Create Symbolic link of subsystem failed, path: " + cfs(link(*target, 1, 0))));
    EXPECT_TRUE(exists("subsystems/" + name(1, 0)));  // the subsystem stays for the retry

    refuse();
    log.clear();
    target->retry_link_subsys();
    EXPECT_TRUE(target->in_retry(vd.get()));
    target->retry_link_subsys();
    EXPECT_FALSE(target->in_retry(vd.get()));
    EXPECT_TRUE(linked(*target, 1, 0));
    int attempts = 0;
    for (const auto& line : log.lines())
        if (line.text == "Target4: retry linking DG1/VD0") {
            EXPECT_EQ(line.level, spdlog::level::debug);
            ++attempts;
        }
    EXPECT_EQ(attempts, 2);
    log.clear();
    // With the retry list empty a further call must do nothing, not even log.
    target->retry_link_subsys();
    EXPECT_TRUE(log.texts().empty());
}

TEST_F(VdNvmetTest, DeletingATargetRemovesItsLinksBeforeItsPort) {
    auto target = ExportedTarget::create(target_config(0));
    auto vd = started_vd(1, 0);
    ASSERT_EQ(vd->export_to_target(target), 0);
    vd->exported_targets.clear();  // the VD lets go without unlinking: only the target removes the link
    const std::string link_path = cfs(link(*target, 1, 0));
    log.clear();
    // The VD's map no longer holds the target, so dropping this reference destroys it.
    target.reset();
    EXPECT_FALSE(exists("ports/0"));
    auto lines = log.texts();
    // Gives the index of the first matching line, or the number of lines when there is none. The
    // last comparison therefore proves that the port's line was found, and together with the one
    // before it that the link's line was found too.
    auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
    auto link_gone = at("SymlinkResourceDestruct: path: " + link_path + " remove successfully");
    auto port_gone = at("DirResourceDestruct: path: " + cfs("ports/0") + " remove successfully");
    EXPECT_LT(link_gone, port_gone);
    EXPECT_LT(port_gone, static_cast<long>(lines.size()));
}

TEST_F(VdNvmetTest, StaleSubsystemIsAcceptedAndARefusedWriteRemovesIt) {
    auto target = ExportedTarget::create(target_config(0));
    // Stands for a directory left by an earlier run: creating the subsystem must take over a
    // directory that already exists.
    ASSERT_EQ(::mkdir(cfs("subsystems/" + name(1, 0)).c_str(), 0755), 0);
    auto vd = started_vd(1, 0);
    ASSERT_EQ(vd->export_to_target(target), 0);
    EXPECT_TRUE(linked(*target, 1, 0));

    auto other = started_vd(2, 0);
    // The failure comes after the subsystem and namespace directories were made, so the export has
    // to undo its own partial work.
    machine.nvmet->fail_next_write("nvmet/subsystems/" + name(2, 0) + "/namespaces/1/device_nguid", EINVAL);
    EXPECT_EQ(other->export_to_target(target), -5);
    EXPECT_FALSE(exists("subsystems/" + name(2, 0)));
    EXPECT_TRUE(other->exported_targets.empty());
    EXPECT_TRUE(log.contains("ExportedTargetSubsystem create fail, path: " + cfs("subsystems/" + name(2, 0)) +
                             "/namespaces/1/device_nguid write failed"));
    EXPECT_TRUE(log.contains("DG2/VD0: Failed to create nvmet subsystem"));
}

TEST_F(VdNvmetTest, FailedDisableDoesNotStopTheRemoval) {
    auto target = ExportedTarget::create(target_config(0));
    auto vd = started_vd(1, 0);
    ASSERT_EQ(vd->export_to_target(target), 0);
    // With the namespace gone behind the daemon's back, writing its enable file at the stop must
    // fail. The rest of the removal still has to run and report success.
    ASSERT_EQ(machine.nvmet->remove_behind("nvmet/subsystems/" + name(1, 0) + "/namespaces/1"), 0);
    EXPECT_EQ(vd->stop_nvmet(), 0);
    EXPECT_TRUE(log.contains("FileResourceWrite: path: " + cfs("subsystems/" + name(1, 0)) + "/namespaces/1/enable write failed"));
    EXPECT_FALSE(exists("subsystems/" + name(1, 0)));
}

TEST_F(VdNvmetTest, RemovedVdLeavesItsTargets) {
    auto target = ExportedTarget::create(target_config(0));
    auto vd = started_vd(1, 0);
    ASSERT_EQ(vd->export_to_target(target), 0);
    vd->stop_nvmet();
    // Gets the VD onto the retry list, so that its destruction has two lists of the target to
    // leave.
    machine.nvmet->fail_next_link("nvmet/" + link(*target, 1, 0), ENOMEM);
    ASSERT_EQ(vd->start_nvmet(), -5);
    ASSERT_TRUE(target->in_retry(vd.get()));
    vd->stop();
    // The target outlives the VD here, so the VD must have left both lists before
    // retry_link_subsys walks them.
    vd.reset();
    // Nothing of the freed VD is touched (the address sanitizer watches).
    EXPECT_TRUE(target->exported.empty());
    EXPECT_TRUE(target->retry.empty());
    target->retry_link_subsys();
    target.reset();
    EXPECT_FALSE(exists("ports/0"));
}

TEST_F(VdNvmetTest, StoredTargetsAreBoundAndUnknownOnesDropped) {
    auto t7 = ExportedTarget::create(target_config(7));
    // Target 5 is stored for the VD but is not among the live ones. It must be dropped from the VD
    // and from the stored list, with a warning line in the log, while 7 is bound.
    std::map<int32_t, std::shared_ptr<ExportedTarget>> live{{7, t7}};
    qrapi::VirtualDriveConfig cfg;
    cfg.set_vd_id(0);
    cfg.set_block_num(512);
    cfg.set_serial("123456789ABC");
    cfg.add_exported_targets(5);
    cfg.add_exported_targets(7);
    auto vd = std::make_unique<GPUNVMeDev>(nullptr, 1, cfg, machine.server);
    vd->init_exported_targets(live);
    EXPECT_TRUE(log.contains("DG1/VD0: exported target 5 does not exist, dropped"));
    ASSERT_EQ(vd->exported_targets.size(), 1u);
    EXPECT_EQ(vd->exported_targets.at(7), t7);
    EXPECT_TRUE(t7->is_exported(vd.get()));
    EXPECT_EQ(stored_targets(1, 0), std::vector<uint32_t>{7});
    EXPECT_EQ(vd->nvmet_subsys, nullptr);  // not started: the group's start links it

    // Binding touched no configfs entry, so the VD has to be started before start_nvmet can build
    // the subsystem and link it.
    start(*vd);
    EXPECT_EQ(vd->start_nvmet(), 0);
    EXPECT_TRUE(linked(*t7, 1, 0));
}

TEST_F(VdNvmetTest, NqnThatCannotBeADirectoryNameIsRefused) {
    auto target = ExportedTarget::create(target_config(0));
    auto vd = started_vd(1, 0);
    // The first name contains slashes and would lead out of the subsystems directory. The second
    // has 220 characters, which the suffix ":dg1vd0" brings to 227, over the 223 bytes that NVMe
    // allows for a name.
    for (const std::string& nqn : {std::string("nqn.2024-01.io.qorin:../../ports"), std::string(220, 'n')}) {
        (*config->mutable_stored()->mutable_dg_map())[1].set_nqn(nqn);
        // Cleared in each round, after the NQN was set, so that the check below sees the export
        // alone.
        config->changed = false;
        log.clear();
        EXPECT_EQ(vd->export_to_target(target), -5) << nqn;
        EXPECT_TRUE(log.contains("DG1/VD0: Failed to create nvmet subsystem"));
        EXPECT_TRUE(vd->exported_targets.empty());
        EXPECT_FALSE(config->changed);
    }
    std::error_code ec;
    // is_empty gives false on an error, so a directory that has vanished fails the check as well.
    EXPECT_TRUE(std::filesystem::is_empty(cfs("subsystems"), ec));
    EXPECT_TRUE(std::filesystem::is_empty(cfs("ports/0/subsystems"), ec));
}

}  // namespace
