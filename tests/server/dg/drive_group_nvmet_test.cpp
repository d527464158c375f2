// A drive group's commits start and stop the NVMe-oF export of its VDs, on the nvmet stand-in.
#include "tests/server/dg/dg_fixture.h"

#include "server/vd/exported_target.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace {

using namespace dg_test;

// Takes one RAID1 group with a single VD through pause and resume, then pause and offline, and
// checks what each round leaves in the nvmet configfs tree under the machine's root. The fixture
// mounts that tree before the body runs. The body hands the VD a target object under the id its
// record names, then judges the export purely by paths: a subsystem with namespace 1, and its
// entry under port 0.
class DGNvmet : public DGKmodTest {
protected:
    void SetUp() override {
        DGKmodTest::SetUp();
        if (HasFatalFailure()) return;
        int rc = machine.start_nvmet();
        if (rc == -ENODEV) GTEST_SKIP() << "FUSE (/dev/fuse) is not available: the nvmet stand-in cannot mount";
        ASSERT_EQ(rc, 0);
    }
    bool exists(const std::string& rel) const {
        struct stat st {};
        // lstat looks at the entry itself, so a leftover link under a port is still found after
        // the subsystem it points to has gone.
        return ::lstat((machine.root + "/sys/kernel/config/nvmet/" + rel).c_str(), &st) == 0;
    }
};

TEST_F(DGNvmet, ResumeExportsStartedVDsAndOfflineWithdrawsThem) {
    auto cfg = record_over(qrapi::DGM_RAID1, make_members({ON, ON}));
    auto& vd_cfg = (*cfg.mutable_virtual_drives_map())[0];
    vd_cfg.set_vd_id(0);
    vd_cfg.set_block_num(256);
    vd_cfg.set_serial("5E0");
    vd_cfg.add_exported_targets(2);
    ASSERT_EQ(create(cfg, true), 0);
    QorinDriveGroup& dg = *group;
    dg.state = qrapi::DGS_OPTIMAL;
    take_record_as_loaded();
    ASSERT_EQ(dg.allocator->alloc_vd_ranges(0, 256), 0);
    dg.pd_state_optimal = true;
    dg.need_revalidate = false;
    settle();

    qrapi::ExportedTargetConfig tcfg;
    tcfg.set_id(2);
    tcfg.set_trans_type("tcp");
    tcfg.set_addr_fam("ipv4");
    tcfg.set_srvc_id("4420");
    tcfg.mutable_iface_ip()->set_ip("10.0.0.1");
    auto target = ExportedTarget::create(tcfg);
    ASSERT_TRUE(target);
    GPUNVMeDev& vd = dg.vds.at(0);
    vd.init_exported_targets({{2, target}});
    const std::string name = vd.get_nvmet_subsys_name();

    ASSERT_EQ(dg.pause(), 0);
    ASSERT_EQ(dg.resume(), 0);
    ASSERT_TRUE(vd.started);
    EXPECT_TRUE(exists("subsystems/" + name + "/namespaces/1"));
    EXPECT_TRUE(exists("ports/0/subsystems/" + name));

    ASSERT_EQ(dg.pause(), 0);
    ASSERT_EQ(dg.offline(), 0);
    EXPECT_FALSE(exists("subsystems/" + name));
    EXPECT_FALSE(exists("ports/0/subsystems/" + name));
    EXPECT_EQ(vd.exported_targets.at(2), target);  // kept for the next start
}

}  // namespace
