// The listings' machine: RAID 5 group A over four drives with three VDs, RAID 1 group B over two
// drives copying back onto a seventh, an MD group whose array has partitions 1 and 2, and the
// boot-drive mirror's group 8 with members 32 and 33 and one array (VD 0, md100).
#pragma once

#include "tests/server/api/api_handler_fixture.h"

#include "server/config/resource_id_ranges.h"
#include "server/dg/qorin_drive_group.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"

#include <string>
#include <vector>

class GroupListingTest : public ApiHandlerTest {
protected:
    static constexpr uint64_t BOOT_CAPACITY = 1ull << 30;
    inline static const std::string BOOT_MD_UUID = "11111111:22222222:33333333:44444444";
    inline static const std::string BOOT_ARRAY = "md100";

    void SetUp() override {
        ApiHandlerTest::SetUp();
        drives = add_drives(7);
        a = create_group(qrapi::DGM_RAID5, {drives[0], drives[1], drives[2], drives[3]}, 0);
        b = create_group(qrapi::DGM_RAID1, {drives[4], drives[5]}, 1);
        ASSERT_TRUE(a && b);
        commit();
        for (int i = 0; i < 3; ++i) {
            qrapi::VirtualDriveCreateRequest req;
            req.set_dg_id(a->dg_id);
            req.set_size(64ull << 20);
            qrapi::VirtualDriveCreateReply rep;
            ASSERT_TRUE(service->VirtualDriveCreate(nullptr, &req, &rep).ok());
        }
        b->copyback = {true, b->members[0], drives[6], true};

        add_md_group();
        add_boot_record();
    }

    bool logged(spdlog::level::level_enum level, const std::string& text) const {
        for (const auto& line : log.lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }
    // An MD RAID 1 group over two MD-backed drives whose array has partitions 1 and 2.
    void add_md_group() {
        md = ServiceTest::add_md_group(2);
        ASSERT_TRUE(md);
        md_array = md_arrays.at(md->dg_id);
        md_sysfs.add_partition(md_array, 1, 8192);
        md_sysfs.add_partition(md_array, 2, 16384);
    }
    void add_boot_record() {
        service->md_drive = std::make_shared<QorinMDDrive>();
        qrapi::MDDriveGroup& dg = service->md_drive->dg_map[QORIN_MD_DG_START];
        dg.set_id(QORIN_MD_DG_START);
        dg.set_capacity(BOOT_CAPACITY);
        dg.set_mode_v2(qrapi::DGM_RAID1);
        dg.set_uuid(0x8888);
        (*dg.mutable_pds())[33] = "nqn.boot:33";
        (*dg.mutable_pds())[32] = "nqn.boot:32";
        qrapi::MDVirtualDrive& vd = (*dg.mutable_vds())[0];
        vd.set_id(0);
        vd.set_dg_id(QORIN_MD_DG_START);
        vd.set_md_uuid(BOOT_MD_UUID);
        vd.set_capacity(BOOT_CAPACITY);
        vd.set_uuid(0x8000);
        md_sysfs.add_array(BOOT_ARRAY, BOOT_MD_UUID);
    }

    std::vector<std::shared_ptr<MemoryDrive>> drives;
    std::shared_ptr<QorinDriveGroup> a;
    std::shared_ptr<QorinDriveGroup> b;
    std::shared_ptr<QorinMDDriveGroup> md;
    std::string md_array;  // its array's kernel name
};
