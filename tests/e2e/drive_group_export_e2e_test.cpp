// DriveGroupExport as an operator uses it on the simulated machine: a RAID group that its import
// would refuse (a member lost, or back but not yet rebuilt) is refused with the import's reason and
// keeps serving here; once whole it goes foreign and ForeignDGImport takes it back with every block.
#include "tests/support/system_e2e_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace system_e2e;

inline constexpr uint64_t EV_DG_EXPORTED = 20043;

enum class Loss {
    NONE,              // the group is whole
    GONE,              // member 1 removed, writes acknowledged on the others
    BACK_NOT_REBUILT,  // and then put back, its rebuild held by a stalled survivor
};

struct ExportCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    size_t members;
    Loss loss;
};

class DriveGroupExportE2E : public SystemE2E, public testing::WithParamInterface<ExportCase> {
protected:
    DriveGroupExportE2E() : SystemE2E(3) { sys.machine.drives_config.drive_bytes = 256ull << 20; }

    grpc::Status export_group(int dg_id) {
        qrapi::DriveGroupExportRequest req;
        req.set_dg_id(dg_id);
        qrapi::DriveGroupExportReply rep;
        return call_status(&Api::DriveGroupExport, req, &rep);
    }
    qrapi::ForeignDGScanReply foreign_groups() { return call(&Api::ForeignDGScan, qrapi::ForeignDGScanRequest{}); }
};
QORIN_TEST_DISK("*/DriveGroupExportE2E.*", 3 * (256ull << 20));

TEST_P(DriveGroupExportE2E, AGroupItsImportWouldRefuseStaysServingAndAWholeOneComesBackWithEveryBlock) {
    const ExportCase& c = GetParam();
    const auto members = claim(0, c.members);
    ASSERT_EQ(members.size(), c.members);
    int dg = -1, vd = -1;
    const std::string dev = optimal_vd(c.mode, members, 32 * MiB, &dg, &vd);
    ASSERT_FALSE(dev.empty());

    VerifyingLoad load(dev, 32 * MiB);
    uint64_t pass = 1;
    expect_clean("first write", load.write_pass(pass));

    if (c.loss != Loss::NONE) {
        const std::string victim = "PD" + std::to_string(members[1]);
        ASSERT_EQ(sys.fault("gone 1"), "");
        ASSERT_TRUE(eventually([&] {
            return drive(static_cast<int>(members[1])).state() == qrapi::PDS_MISSING &&
                   group(dg).state() == qrapi::DGS_DEGRADED;
        })) << sys.log();
        expect_clean("write with the member gone", load.write_pass(++pass));
        std::string reason = victim + " does not exists/work properly.";
        if (c.loss == Loss::BACK_NOT_REBUILT) {
            // Stalled before the member is back, a survivor holds the rebuild's reads: the member stays
            // behind until the stall ends.
            ASSERT_EQ(sys.fault("stall 0 on"), "");
            ASSERT_EQ(sys.fault("clear 1"), "");
            ASSERT_TRUE(eventually([&] {
                return drive(static_cast<int>(members[1])).state() == qrapi::PDS_REBUILD &&
                       group(dg).state() == qrapi::DGS_RECOVERY;
            })) << sys.log();
            reason = victim + " is marked degraded in foregin config.";
        }

        auto events_before = events();
        const std::string before = configuration();
        const grpc::Status refused = export_group(dg);
        ASSERT_EQ(refused.error_code(), grpc::FAILED_PRECONDITION) << refused.error_message();
        EXPECT_EQ(refused.error_message(), reason);
        EXPECT_EQ(events()[EV_DG_EXPORTED], events_before[EV_DG_EXPORTED]);
        EXPECT_EQ(configuration(), before);
        EXPECT_EQ(foreign_groups().foreign_dgs_size(), 0);

        if (c.loss == Loss::BACK_NOT_REBUILT) {
            ASSERT_EQ(sys.fault("stall 0 off"), "");
        }
        expect_clean("write after the refusal", load.write_pass(++pass));
        expect_clean("read after the refusal", load.read_pass(pass));
        if (c.loss == Loss::GONE) {
            ASSERT_EQ(sys.fault("clear 1"), "");
        }
        ASSERT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << sys.log();
    }

    const uint64_t uuid = group(dg).uuid();
    const grpc::Status exported = export_group(dg);
    ASSERT_TRUE(exported.ok()) << exported.error_message();
    ASSERT_TRUE(eventually([&] { return drive(static_cast<int>(members[0])).state() == qrapi::PDS_FOREIGN; }))
        << sys.log();
    const auto scanned = foreign_groups();
    ASSERT_EQ(scanned.foreign_dgs_size(), 1);
    EXPECT_EQ(scanned.foreign_dgs(0).dg_uuid(), uuid);
    EXPECT_TRUE(scanned.foreign_dgs(0).importable()) << scanned.foreign_dgs(0).notes();

    qrapi::ForeignDGImportRequest import;
    import.set_dg_uuid(uuid);
    qrapi::ForeignDGImportReply imported;
    const grpc::Status st = call_status(&Api::ForeignDGImport, import, &imported);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The group takes back the id of its local copy.
    const std::string back = device(dg, vd);
    ASSERT_FALSE(back.empty());
    expect_clean("read after the import", VerifyingLoad(back, 32 * MiB).read_pass(pass));
}

INSTANTIATE_TEST_SUITE_P(
    Groups, DriveGroupExportE2E,
    testing::Values(ExportCase{"raid1_whole", qrapi::DGM_RAID1, 2, Loss::NONE},
                    ExportCase{"raid1_member_gone", qrapi::DGM_RAID1, 2, Loss::GONE},
                    ExportCase{"raid1_member_back_not_rebuilt", qrapi::DGM_RAID1, 2, Loss::BACK_NOT_REBUILT},
                    ExportCase{"raid5_whole", qrapi::DGM_RAID5, 3, Loss::NONE},
                    ExportCase{"raid5_member_gone", qrapi::DGM_RAID5, 3, Loss::GONE},
                    ExportCase{"raid5_member_back_not_rebuilt", qrapi::DGM_RAID5, 3, Loss::BACK_NOT_REBUILT}),
    [](const testing::TestParamInfo<ExportCase>& i) { return std::string(i.param.name); });

}  // namespace
