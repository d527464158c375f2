// Building a drive group from its stored record, and the queries and size computations.
#include "tests/server/dg/dg_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace dg_test {
namespace {

// Builds drive groups from stored records and in-memory drives, then checks what the group derives
// from them: its VDs, capability flags, sizes, NUMA node, member lookups and whether it may be
// made foreign. VD records come from one helper and are put in the record's map under a key that
// need not equal the VD id. Tests then often change drives or group fields directly and ask again,
// so the order of changes and checks within a test matters.
qrapi::VirtualDriveConfig vd_record(int vd_id, uint64_t blocks) {
    qrapi::VirtualDriveConfig vd;
    vd.set_dg_id(0);
    vd.set_vd_id(vd_id);
    vd.set_block_num(blocks);
    vd.set_serial("123456789ABC");
    return vd;
}

TEST_F(DGTest, BuildsTheVDsOfTheRecordOnce) {
    qrapi::DriveGroupConfig cfg = record(qrapi::DGM_RAID1);
    (*cfg.mutable_virtual_drives_map())[0] = vd_record(0, 4096);
    (*cfg.mutable_virtual_drives_map())[1] = vd_record(1, 2048);
    (*cfg.mutable_virtual_drives_map())[2] = vd_record(1, 1024);  // stored under a second key
    auto& dg = build_from(cfg, make_members({ON, ON}), 0);
    ASSERT_EQ(dg.vds.size(), 2u);
    // Keys 1 and 2 both hold VD id 1. The group keeps the entry with 2048 blocks and refuses the
    // one with 1024.
    EXPECT_EQ(dg.get_vd(1)->block_num, 2048u);
    EXPECT_EQ(dg.get_vd(1)->dg, &dg);
    EXPECT_EQ(dg.get_vd(7), nullptr);
    EXPECT_TRUE(dg.need_revalidate);
    EXPECT_TRUE(dg.ctlr->update_pending);
    EXPECT_EQ(dg.fw_rev, "1.7.2");
    EXPECT_EQ(dg.state, qrapi::DGS_UNKNOWN);
    EXPECT_EQ(stored().prefer_controller(), 0);
    // 4096 + 2048 = 6144: the refused record's 1024 blocks are not counted.
    EXPECT_EQ(dg.get_used_block_num(), 6144u);
    // The message names the map key, 2, not the VD id in the record, which is 1.
    EXPECT_TRUE(log.contains("DG0: Failed to create VD2"));

    // Only fake members: the stored VDs cannot come back and are dropped.
    auto pds = make_members({ON, ON});
    for (auto& pd : pds) pd->fake = true;
    build_from(cfg, pds, 0);
    EXPECT_TRUE(group->vds.empty());
    EXPECT_TRUE(stored().virtual_drives_map().empty());
}

TEST_F(DGTest, CapabilitiesSummariseTheMembers) {
    auto pds = make_members({ON, ON});
    pds[0]->flags |= qrapi::PDF_WRITE_UNCOR | qrapi::PDF_VWC_SUPPORTED;
    pds[1]->flags |= qrapi::PDF_WRITE_UNCOR | qrapi::PDF_VWC_SUPPORTED | qrapi::PDF_VWC_ALWAYS_ON;
    pds[1]->transient_flags |= qrapi::PDTF_USE_KMEM;
    auto& dg = build_from(record(qrapi::DGM_RAID1), pds, qrapi::DGF_PD_VWC_ON | qrapi::DGF_VWC_ON);
    EXPECT_TRUE(dg.pd_support_wu);
    EXPECT_TRUE(dg.pd_all_pcie);
    EXPECT_FALSE(dg.pd_all_fake);
    // One member that asks for kernel memory is enough; the first drive does not set the flag. The
    // same holds for the always-on write cache below.
    EXPECT_TRUE(dg.pd_need_kmem);
    EXPECT_TRUE(dg.pd_vwc_supported);
    EXPECT_TRUE(dg.pd_vwc_always_on);
    EXPECT_TRUE(dg.vwc_on && dg.pd_vwc_on);
    EXPECT_EQ(dg.dsm_max_nlb, 0u);
    // PDF_WRITE_UNCOR stays set on both drives, yet this one flag on one member is enough to
    // withdraw the capability from the group.
    pds[0]->flags |= qrapi::PDF_DISABLE_WRUNCOR;
    pds[0]->pd_type = qrapi::PDT_NVME_FABRIC;
    dg.update_pd_caps(false);
    EXPECT_FALSE(dg.pd_support_wu);
    EXPECT_FALSE(dg.pd_all_pcie);
}

TEST_F(DGTest, SizesFollowTheDataMembers) {
    auto& raid5 = build(qrapi::DGM_RAID5, {ON, ON, ON, ON}, 0, true);
    // Sizes round up to a whole stripe group: 3 data members times 256 blocks is 768 blocks, and
    // at 4096 bytes each that is the 3145728 bytes in the log line.
    EXPECT_EQ(raid5.get_aligned_block_num(1), 768u);
    EXPECT_TRUE(log.contains("Align VD size from 1 bytes to 3145728 bytes"));
    log.clear();
    // 6 MiB is exactly 1536 blocks, two stripe groups, so nothing is rounded and nothing is
    // logged. One byte more takes a third group, 2304 blocks.
    EXPECT_EQ(raid5.get_aligned_block_num(6ull << 20), 1536u);
    EXPECT_TRUE(log.texts().empty());
    EXPECT_EQ(raid5.get_aligned_block_num((6ull << 20) + 1), 2304u);
    EXPECT_EQ(raid5.get_stripe_width(), 3u);

    qrapi::DriveGroupConfig cfg = record(qrapi::DGM_RAID6, 100000);
    (*cfg.mutable_virtual_drives_map())[0] = vd_record(0, 4096);
    auto& raid6 = build_from(cfg, make_members({ON, ON, ON, ON, ON, ON}), qrapi::DGF_HAS_FIRST_GROUP_RESERVED, true);
    // The reserved first stripe group costs 4 data members times 256 blocks, 1024 in all, and only
    // while the flag is set.
    EXPECT_EQ(raid6.get_free_block_num(), 100000u - 4096u - 1024u);
    raid6.flags = 0;
    EXPECT_EQ(raid6.get_free_block_num(), 100000u - 4096u);

    // 1200 blocks of 4096 bytes are 9600 sectors of 512. RAID5 spreads them over 5 data members,
    // 1920 each, and RAID6 over 4, 2400 each. RAID10 reports 6 data members but stores each block
    // twice, so a member holds 9600 / 3 = 3200, not 1600.
    const struct {
        qrapi::DriveGroupMode mode;
        uint32_t data, width;
        uint64_t sects;  // per member of a 1200-block group of 6
    } modes[] = {
        {qrapi::DGM_RAID0, 6, 6, 1600},  {qrapi::DGM_RAID1, 1, 1, 9600}, {qrapi::DGM_RAID10, 6, 6, 3200},
        {qrapi::DGM_RAID5, 5, 5, 1920},  {qrapi::DGM_RAID6, 4, 4, 2400},
    };
    for (const auto& m : modes) {
        EXPECT_EQ(QorinDriveGroup::get_data_pd_num(m.mode, 6), m.data) << m.mode;
        EXPECT_EQ(QorinDriveGroup::get_pd_data_sects(m.mode, 1200, 6), m.sects) << m.mode;
    }
    raid6.mode = qrapi::DGM_UNKNOWN;
    EXPECT_EQ(raid6.get_stripe_width(), 0xFFFFFFFFu);
}

TEST_F(DGTest, PreferredNumaIsTheNodeOfMoreThanHalfTheDrives) {
    const struct {
        std::vector<int> nodes;
        int expected;
    } cases[] = {
        {{0, 1, 1, 1}, 1}, {{0, 0, 0, 1}, 0}, {{0}, 0}, {{-1, -1}, -1}, {{}, -1}, {{0, 1}, -1}, {{1, 1, -1, -1}, -1},
    };
    // Drives without a node still count in the total: in {1, 1, -1, -1} node 1 has 2 of 4, which
    // is not more than half, so the answer is -1. A tie and an empty list give -1 too.
    for (const auto& c : cases) {
        PDList list;
        for (int node : c.nodes) {
            auto pd = make_memory_drive(*config, "nqn.test:numa" + std::to_string(next_drive++), qrapi::PDS_ONLINE);
            pd->numa_node = node;
            list.push_back(pd);
        }
        EXPECT_EQ(QorinDriveGroup::get_preferred_numa(list), c.expected) << testing::PrintToString(c.nodes);
    }
}

TEST_F(DGTest, MemberQueries) {
    auto& dg = build(qrapi::DGM_RAID5, {ON, RB, MS});
    EXPECT_EQ(dg.pd_idx_to_id(1), drives[1]->pd_id);
    EXPECT_EQ(dg.pd_idx_to_id(3), -1);
    // The rebuilding member does not count as inactive; the missing one is returned.
    EXPECT_EQ(dg.get_inactive_pd(), drives[2]);
    EXPECT_TRUE(dg.is_all_ssd());
    drives[1]->hdd = true;
    EXPECT_FALSE(dg.is_all_ssd());
    drives[0]->nr_sects = 100;
    EXPECT_EQ(QorinDriveGroup::get_min_pd_raw_sects(dg.members), 100u);
    // Being assigned to controller 0 is not enough: the answer turns true only once the state is
    // an active one such as DEGRADED.
    EXPECT_FALSE(dg.active_on_ctlr(0));
    dg.change_state(qrapi::DGS_DEGRADED);
    EXPECT_TRUE(dg.active_on_ctlr(0));
    EXPECT_FALSE(dg.active_on_ctlr(1));
    // The copyback destination counts as the last member.
    auto dst = make_memory_drive(*config, "nqn.test:dst", qrapi::PDS_REBUILD);
    dg.copyback = CopybackTask{true, drives[0], dst, false};
    EXPECT_EQ(dg.all_member_pds().size(), 4u);
    // Index 3 gave -1 above with three members; the running copyback makes it valid.
    EXPECT_EQ(dg.pd_idx_to_id(3), dst->pd_id);
}

TEST_F(DGTest, MakeForeignIsRefusedForCachedOrExportedVDs) {
    qrapi::DriveGroupConfig cfg = record(qrapi::DGM_RAID1);
    (*cfg.mutable_virtual_drives_map())[0] = vd_record(0, 4096);
    auto exported = vd_record(1, 4096);
    exported.add_exported_targets(3);
    (*cfg.mutable_virtual_drives_map())[1] = exported;
    auto& dg = build_from(cfg, make_members({ON, ON}));
    // Building the group sets this flag, so it is cleared here to show that a refusal leaves it
    // alone and only a success sets it.
    dg.need_revalidate = false;
    std::ostringstream reason;
    EXPECT_EQ(dg.make_foreign(reason), -1);
    EXPECT_EQ(reason.str(), "DG0 has some VD exported to NVMe-oF targets");
    dg.get_vd(1)->exported_targets.clear();
    // The cache pairing is held from both ends, so both pointers are set here and both are cleared
    // before the last attempt.
    dg.get_vd(0)->cache_vd = dg.get_vd(1);
    dg.get_vd(1)->backend_vd = dg.get_vd(0);
    // The stream appends, so without this the second reason would follow the first.
    reason.str("");
    EXPECT_EQ(dg.make_foreign(reason), -1);
    EXPECT_EQ(reason.str(), "DG0 has some VD involved in stripecache");
    EXPECT_FALSE(dg.need_revalidate);
    dg.get_vd(0)->cache_vd = dg.get_vd(1)->backend_vd = nullptr;
    EXPECT_EQ(dg.make_foreign(reason), 0);
    // Success leaves a mark on the group; it is offline() that carries it out by setting
    // PDF_FOREIGN on the members.
    EXPECT_TRUE(dg.transient_flags & qrapi::DGTF_MAKE_FOREIGN);
    EXPECT_TRUE(dg.need_revalidate);
}

}  // namespace
}  // namespace dg_test
