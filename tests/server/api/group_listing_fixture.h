// The listings' machine: RAID 5 group A over four drives with three VDs, RAID 1 group B over two
// drives copying back onto a seventh, an MD group (id 5) whose array md127 has partitions 1 and 2,
// and the boot-drive mirror's group 8 with members 32 and 33 and one array (VD 0).
#pragma once

#include "tests/server/api/api_handler_fixture.h"

#include "server/config/resource_id_ranges.h"
#include "server/dg/qorin_drive_group.h"
#include "server/md/qorin_md_drive.h"
#include "server/md/qorin_md_drive_group.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class GroupListingTest : public ApiHandlerTest {
protected:
    static constexpr int32_t MD_DG = 5;
    static constexpr uint64_t MD_DG_UUID = 0x5151;
    static constexpr uint64_t BOOT_CAPACITY = 1ull << 30;
    inline static const std::string MD_UUID = "aaaaaaaa:bbbbbbbb:cccccccc:dddddddd";
    inline static const std::string BOOT_MD_UUID = "11111111:22222222:33333333:44444444";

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
    void write_file(const std::string& path, const std::string& text) {
        const std::filesystem::path p = machine.root + path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // Partition `n` of array md127, `sectors` large, in the kernel's sysfs shape.
    void add_md_partition(int n, uint64_t sectors) {
        const std::string dir = "/sys/devices/virtual/block/md127/md127p" + std::to_string(n);
        write_file(dir + "/partition", std::to_string(n) + "\n");
        write_file(dir + "/size", std::to_string(sectors) + "\n");
    }
    // The group over array md127, without members (the array's own state is not read here).
    void add_md_group() {
        qrapi::DriveGroupConfig cfg;
        cfg.set_dg_id(MD_DG);
        cfg.set_uuid(MD_DG_UUID);
        cfg.set_md_uuid(MD_UUID);
        cfg.set_mode(qrapi::DGM_RAID1);
        cfg.set_block_num(1 << 20);
        md = std::make_shared<QorinMDDriveGroup>(cfg, machine.server, std::vector<std::shared_ptr<QorinPhysicalDrive>>{});
        md->md_info.devname = "127";
        md->state = qrapi::DGS_OPTIMAL;
        service->md_dgs[MD_DG] = md;
        add_md_partition(1, 8192);
        add_md_partition(2, 16384);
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
        write_file("/dev/md126", "");
        set_boot_array("0", "none");
        write_file("/sys/devices/virtual/block/md126/size", std::to_string(BOOT_CAPACITY >> 9) + "\n");
        const std::filesystem::path link = machine.root + "/dev/disk/by-id/md-uuid-" + BOOT_MD_UUID;
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(machine.root + "/dev/md126", link);
    }

    // The boot array md126 as sysfs shows it: degraded ("0" or "1") and its sync_completed text.
    void set_boot_array(const std::string& degraded, const std::string& sync_completed) {
        const std::string md = "/sys/devices/virtual/block/md126/md/";
        write_file(md + "array_state", "clean\n");
        write_file(md + "degraded", degraded + "\n");
        write_file(md + "sync_completed", sync_completed + "\n");
    }

    std::vector<std::shared_ptr<MemoryDrive>> drives;
    std::shared_ptr<QorinDriveGroup> a;
    std::shared_ptr<QorinDriveGroup> b;
    std::shared_ptr<QorinMDDriveGroup> md;
};
