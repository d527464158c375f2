// PhysicalDriveReplace for a member of the boot-drive mirror, which has no drive record of its own:
// the request reaches the mirror's replacement under the state lock and answers its result. The
// mirror's member 32 was on a pulled disk; its array md127 (partition 2) remains, and a new SCSI disk
// sdc stands by. mdadm, sfdisk, wipefs and udevadm are stand-ins first on PATH.
#include "server/md/qorin_md_drive.h"

#include "common/base/qorin_os_files.h"

#include "tests/common/fixture_fake_command.h"
#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/block_device_tree.h"
#include "tests/support/md_sysfs_fixture.h"
#include "tests/support/temp_root.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string UUID = "11111111:22222222:33333333:44444444";
const std::string OLD_WWID = "naa.5000c500a1b2c3d4";
const std::string NEW_WWID = "naa.5000c500a1b2c3d6";
const std::string TABLE = "label: gpt\ndevice: /dev/sda\n";

class PDReplaceBootTest : public ApiHandlerTest {
protected:
    void SetUp() override {
        ApiHandlerTest::SetUp();
        sysfs.add_array("md127", UUID);
        BlockDeviceTree::ScsiDisk disk;
        disk.name = "sdc";
        disk.wwid = NEW_WWID;
        disk.bytes = 2ull << 30;
        ASSERT_TRUE(blocks.add_scsi_disk(disk));
        tree.write("/dev/sdc2", "");

        // As the service makes it: the replacement takes the state lock itself, around its records.
        service->md_drive = std::make_shared<QorinMDDrive>([svc = service.get()](const std::function<void()>& body) {
            std::unique_lock<StateLock> lock(svc->state_lock);
            body();
        });
        QorinMDDrive& md = *service->md_drive;
        md.member_count = 2;
        qrapi::MDDriveGroup& dg = md.dg_map[QORIN_MD_DG_START];
        dg.set_id(QORIN_MD_DG_START);
        (*dg.mutable_vds())[0].set_md_uuid(UUID);
        for (uint32_t id : {32u, 33u}) {
            qrapi::MDPhysicalDrive& pd = md.pd_map[id];
            pd.set_id(static_cast<int32_t>(id));
            pd.set_dg_id(QORIN_MD_DG_START);
            pd.set_guid(id == 32 ? OLD_WWID : "naa.other");
            pd.set_capacity(1ull << 30);
            pd.set_part_table(TABLE);
            (*pd.mutable_md_part_map())[UUID] = 2;
            (*dg.mutable_pds())[static_cast<int32_t>(id)] = pd.guid();
        }
        log.clear();
    }
    grpc::Status replace(int32_t id, const std::string& dev) {
        qrapi::PhysicalDriveReplaceRequest req;
        req.set_old_pd_id(id);
        req.set_new_dev(dev);
        qrapi::PhysicalDriveReplaceReply rep;
        return service->PhysicalDriveReplace(nullptr, &req, &rep);
    }
    bool logged(spdlog::level::level_enum level, const std::string& text) const {
        for (const auto& line : log.lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }

    PlatformTree tree{machine.root};
    md_test::MDSysfsTree sysfs{machine.root};
    BlockDeviceTree blocks{machine.root};
    FixtureFakeCommand mdadm{machine.root + "/fake/mdadm", "mdadm"};
    FixtureFakeCommand sfdisk{machine.root + "/fake/sfdisk", "sfdisk"};
    FixtureFakeCommand wipefs{machine.root + "/fake/wipefs", "wipefs"};
    FixtureFakeCommand udevadm{machine.root + "/fake/udevadm", "udevadm"};
};

TEST_F(PDReplaceBootTest, TheMirrorsRefusalsAnswerByTheirErrno) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string dev;
        grpc::StatusCode code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"not found", [] {}, "naa.none", grpc::NOT_FOUND, "Replace MD failed: device path naa.none not found."},
        {"not valid", [] {}, "qorin.fake:x", grpc::FAILED_PRECONDITION,
         "Replace MD failed: device path qorindev:fake not valid."},
        {"busy",
         [&] {
             // A node no driver answers cannot be opened exclusively.
             std::filesystem::remove(tree.path("/dev/sdc"));
             ASSERT_TRUE(tree.mknod("/dev/sdc", true, 60, 0));
         },
         NEW_WWID, grpc::RESOURCE_EXHAUSTED, "Replace MD failed: device /dev/sdc is busy."},
        {"table not written",
         [&] {
             std::filesystem::remove(tree.path("/dev/sdc"));
             tree.write("/dev/sdc", "");
             sfdisk.answer("-W", "", 1);
         },
         NEW_WWID, grpc::INTERNAL, "Replace MD failed: write partition table failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        log.clear();
        expect_status(replace(32, c.dev), c.code, c.message);
        // The operation's message alone at error level, and the refusal under the request's tag.
        EXPECT_TRUE(logged(spdlog::level::err, c.message));
        EXPECT_TRUE(logged(spdlog::level::warn, "PDReplace: " + c.message));
        EXPECT_EQ(service->md_drive->pd_map.at(32).guid(), OLD_WWID);
    }
    EXPECT_TRUE(mdadm.calls().empty());
}

TEST_F(PDReplaceBootTest, AMemberIsReplacedAndTheCommitWritesIt) {
    const grpc::Status st = replace(32, NEW_WWID + "\n");
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(mdadm.calls(), (std::vector<std::vector<std::string>>{
                                 {tree.path("/dev/disk/by-id/md-uuid-" + UUID), "--add", tree.path("/dev/sdc2")}}));
    EXPECT_EQ(sfdisk.calls().at(0), (std::vector<std::string>{"-W", "always", tree.path("/dev/sdc")}));
    std::lock_guard<std::mutex> plain(service->state_lock.plain());
    EXPECT_EQ(service->md_drive->pd_map.at(32).guid(), NEW_WWID);
    EXPECT_EQ(service->md_drive->dg_map.at(QORIN_MD_DG_START).pds().at(32), NEW_WWID);
    // The release of the state lock committed the records to the configuration file.
    EXPECT_FALSE(config->changed);
    EXPECT_EQ(config->stored().mdconfig().pd_map().at(32).guid(), NEW_WWID);
    std::string stored;
    ASSERT_EQ(qorin_os_read(tree.path(QORIN_CONFIG_PATH), stored, false, true), 0);
    EXPECT_NE(stored.find(NEW_WWID), std::string::npos);
}

}  // namespace
