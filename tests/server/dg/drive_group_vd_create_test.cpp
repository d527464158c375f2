// VD creation and removal in a drive group, against memory-backed members, the kernel-module
// stand-in starting VDs on the recording block layer, and a fake core.
#include "tests/server/dg/dg_fixture.h"

#include "server/config/metadata_layout.h"

#include "qorincore.pb.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace dg_test;

class DGVdCreate : public DGKmodTest {
protected:
    // An OPTIMAL group of `n` members with its record loaded; nothing recorded yet.
    QorinDriveGroup& active(qrapi::DriveGroupMode mode, size_t n, uint32_t flags = qrapi::DGF_ALLOC_TABLE) {
        auto cfg = record_over(mode, make_members(std::vector<Member>(n, ON)), flags);
        EXPECT_EQ(create(cfg, true, true), 0);
        group->state = qrapi::DGS_OPTIMAL;
        EXPECT_EQ(group->reload_meta_alloc(), 0);
        group->need_revalidate = false;
        online->fake.clear_calls();
        settle();
        return *group;
    }
    static qrapi::VirtualDriveConfig vd_cfg(int32_t id, uint64_t blocks) {
        qrapi::VirtualDriveConfig cfg;
        cfg.set_vd_id(id);
        cfg.set_block_num(blocks);
        cfg.set_serial("5E" + std::to_string(id));
        return cfg;
    }
    static qrapi::AllocRanges groups(const std::vector<std::pair<uint64_t, uint64_t>>& list) {
        qrapi::AllocRanges out;
        for (const auto& [off, len] : list) {
            auto* r = out.add_ranges();
            r->set_offset(off);
            r->set_len(len);
        }
        return out;
    }
    // The epoch of the allocation header in `slot` of member `pd`.
    static uint64_t epoch(const MemoryDrive& pd, int slot) {
        const std::string raw = pd.image_at(pd.nr_sects * 512 + QORIN_META_ALLOC_HDR_OFFSET[slot] + 24, 8);
        uint64_t e = 0;
        std::memcpy(&e, raw.data(), sizeof(e));
        return e;
    }
    void expect_epoch_everywhere(uint64_t e) {
        for (const auto& pd : drives)
            for (int slot : {0, 1}) EXPECT_EQ(epoch(*pd, slot), e) << pd->guid << " slot " << slot;
    }
    std::vector<FakeCoreCall> core_calls(const std::string& rpc) { return online->fake.calls(rpc); }
    bool has_entry(int32_t vd) { return group->allocator->has_vd_ranges(vd); }
    static uint32_t dev(int32_t vd) { return GPUNVMeDev::make_dev_id(0, vd); }
};

TEST_F(DGVdCreate, CreationRecordsSendsTheTableAndStartsTheDevice) {
    auto& dg = active(qrapi::DGM_RAID5, 4);
    const uint64_t e = static_cast<uint64_t>(dg.alloc_epoch);
    const uint64_t blocks = 3 * 256 * 4;  // four stripe groups over three data members

    ASSERT_EQ(dg.create_vd(vd_cfg(0, blocks), {}, false), 0);

    EXPECT_TRUE(log.contains("DG0: Create VD0 start, VD0 size: 3072 blocks, 12582912 bytes"));
    expect_epoch_everywhere(e + 1);
    const qrapi::AllocRanges ranges = dg.get_vd_ranges(0);
    ASSERT_EQ(ranges.ranges_size(), 1);
    EXPECT_EQ(ranges.ranges(0).len(), 1024u);

    const auto tables = core_calls("GdevNsTblSetup");
    ASSERT_EQ(tables.size(), 1u);
    const auto req = tables[0].as<qrcore::GdevNsTblSetupReq>();
    EXPECT_EQ(req.dg_id(), 0);
    EXPECT_EQ(req.ns_id(), 1);
    EXPECT_EQ(req.stripe_width(), 3);
    EXPECT_EQ(req.block_num(), blocks);
    EXPECT_EQ(req.alloc_ranges().SerializeAsString(), ranges.SerializeAsString());

    const auto started = vd_layer->vd(dev(0));
    ASSERT_TRUE(started.has_value());
    ASSERT_EQ(started->ranges.size(), 1u);
    EXPECT_EQ(started->ranges[0].start, ranges.ranges(0).offset());
    EXPECT_EQ(started->ranges[0].length, 1024u);
    EXPECT_EQ(started->block_num, blocks);
    EXPECT_TRUE(dg.get_vd(0)->started);

    // The group's first stripe group is reserved (with the record's first write).
    const uint64_t free_blocks = dg.block_num - blocks - 3 * 256;
    EXPECT_TRUE(log.contains("DG0: Create VD0 end, DG0 free: " + std::to_string(free_blocks) + " blocks, " +
                             std::to_string(free_blocks * 4096) + " bytes"));
}

// Refusals before anything is written: no entry, no VD, no new epoch, nothing sent or started.
TEST_F(DGVdCreate, RefusedPlacementChangesNothing) {
    struct Case {
        const char* name;
        uint64_t blocks;
        qrapi::AllocRanges ranges;
        int rc;
        const char* line;
    };
    const Case cases[] = {
        {"not whole stripe groups", 3 * 100, {}, -EINVAL, "alloc vd range fail with err num: -22"},
        {"too little aligned space", 3 * 256 * 1366, {}, -ENOSPC, "alloc vd range fail with err num: -28"},
        {"overlapping explicit ranges", 3 * 256 * 3, groups({{0, 2}, {1, 1}}), -EINVAL,
         "the specified stripe group ranges has overlap"},
        {"an explicit range past the end", 3 * 256, groups({{5000, 1}}), -EINVAL,
         "alloc vd range fail with err num: -22"},
        // Scaled to stripes it would wrap to a free range at the start of the group.
        {"an explicit range that wraps when scaled", 3 * 256, groups({{1ull << 56, 1}}), -EINVAL, nullptr},
    };
    auto& dg = active(qrapi::DGM_RAID5, 4);
    const uint64_t e = static_cast<uint64_t>(dg.alloc_epoch);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        EXPECT_EQ(dg.create_vd(vd_cfg(1, c.blocks), c.ranges, false), c.rc);
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        EXPECT_FALSE(has_entry(1));
        EXPECT_EQ(dg.get_vd(1), nullptr);
        EXPECT_EQ(static_cast<uint64_t>(dg.alloc_epoch), e);
        expect_epoch_everywhere(e);
    }
    EXPECT_TRUE(core_calls("GdevNsTblSetup").empty());
    EXPECT_EQ(vd_layer->start_requests(), 0);
}

// Legacy explicit ranges in a three-member group (its first stripe group reserved): a range whose
// first stripe is a multiple of the member count keeps the rotation; one that is not is marked for
// transform and arms a resync.
TEST_F(DGVdCreate, LegacyRangesOutOfRotationAreMarkedForTransform) {
    auto& dg = active(qrapi::DGM_RAID5, 3);
    ASSERT_FALSE(config->need_transform());

    ASSERT_EQ(dg.create_vd(vd_cfg(0, 2 * 256), groups({{3, 1}}), true), 0);
    EXPECT_EQ(dg.get_vd(0)->flags & qrapi::VDF_NEED_TRANSFORM, 0u);
    EXPECT_EQ(dg.flags & qrapi::DGF_NEED_TRANSFORM, 0u);
    EXPECT_FALSE(log.contains("need transform"));

    dg.sync_pos = 77;
    ASSERT_EQ(dg.create_vd(vd_cfg(1, 2 * 256), groups({{1, 1}}), true), 0);
    const GPUNVMeDev* vd = dg.get_vd(1);
    EXPECT_NE(vd->flags & qrapi::VDF_NEED_TRANSFORM, 0u);
    EXPECT_NE(vd->transient_flags & qrapi::VDTF_NEED_UPDATE, 0u);
    EXPECT_NE(stored().virtual_drives_map().at(1).flags() & qrapi::VDF_NEED_TRANSFORM, 0u);
    EXPECT_TRUE(dg.get_vd_ranges(1).need_transform());
    EXPECT_TRUE(log.contains("DG0: marked VD1 need transform"));
    EXPECT_TRUE(log.contains("marked DG0 need transform"));
    EXPECT_TRUE(log.contains("marked global need transform"));
    EXPECT_TRUE(config->need_transform());
    EXPECT_NE(stored().flags() & qrapi::DGF_NEED_TRANSFORM, 0u);
    EXPECT_NE(stored().flags() & qrapi::DGF_RESYNC, 0u);
    EXPECT_EQ(dg.sync_pos, 0u);
    EXPECT_TRUE(dg.need_revalidate);
    // The table carries the mark to the core.
    const auto tables = core_calls("GdevNsTblSetup");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[1].as<qrcore::GdevNsTblSetupReq>().flags() & qrapi::VDF_NEED_TRANSFORM,
              static_cast<uint32_t>(qrapi::VDF_NEED_TRANSFORM));

    // Without legacy the same placement carries no mark; removing the marked VD ends the group's need.
    ASSERT_EQ(dg.create_vd(vd_cfg(2, 2 * 256), groups({{4, 1}}), false), 0);
    EXPECT_EQ(dg.get_vd(2)->flags & qrapi::VDF_NEED_TRANSFORM, 0u);
    ASSERT_EQ(dg.remove_vd(1), 0);
    EXPECT_EQ(dg.flags & qrapi::DGF_NEED_TRANSFORM, 0u);
    EXPECT_TRUE(log.contains("DG0: cleared need transform"));
}

// Failures after placement: a failed record write gives the ranges back at once; a failed table or
// start leaves the VD for the caller's roll-back, which then removes it whole.
TEST_F(DGVdCreate, FailuresAfterPlacementAndTheRollBack) {
    enum Where { RECORD, TABLE, START };
    struct Case {
        const char* name;
        Where where;
        int rc;
        const char* line;
    };
    const Case cases[] = {
        {"the record update fails", RECORD, -EIO, "DG0: Failed to update alloc info"},
        {"the namespace table fails", TABLE, -EIO, "DG0: Failed to setup ns table"},
        {"the kernel start fails", START, -ENOMEM, "DG0: Can not start VD0: -12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& dg = active(qrapi::DGM_RAID5, 4);
        const uint64_t e = static_cast<uint64_t>(dg.alloc_epoch);
        if (c.where == RECORD) drives[2]->fail_rc[MemoryDrive::OP_WRITE] = -EIO;
        if (c.where == TABLE) {
            online->fake.answer("GdevNsTblSetup", grpc::StatusCode::INTERNAL, "no table");
            online->clock.release_all();  // the failure kicks the core out, which ends the heartbeat
        }
        if (c.where == START) vd_layer->fail_start(dev(0), -ENOMEM);

        const int rc = dg.create_vd(vd_cfg(0, 3 * 256), {}, false);
        EXPECT_LT(rc, 0);
        if (c.where != TABLE) {
            EXPECT_EQ(rc, c.rc);
        }
        EXPECT_TRUE(log.contains(c.line));
        if (c.where == RECORD) {
            EXPECT_FALSE(has_entry(0));
            EXPECT_EQ(dg.get_vd(0), nullptr);
            drives[2]->fail_rc[MemoryDrive::OP_WRITE] = 0;
        } else {
            expect_epoch_everywhere(e + 1);
            EXPECT_TRUE(has_entry(0));
            ASSERT_NE(dg.get_vd(0), nullptr);
        }

        settle();
        EXPECT_EQ(dg.remove_vd(0), 0);
        EXPECT_EQ(dg.get_vd(0), nullptr);
        EXPECT_FALSE(has_entry(0));
        EXPECT_FALSE(vd_layer->vd(dev(0)).has_value());
        EXPECT_EQ(count_lines("DG0: Can not remove nonexistent VD0"), c.where == RECORD ? 2u : 0u);
        expect_epoch_everywhere(static_cast<uint64_t>(dg.alloc_epoch));
        EXPECT_GT(static_cast<uint64_t>(dg.alloc_epoch), c.where == RECORD ? e : e + 1);
        online.reset();  // a table failure kicked the controller out: the next case binds a fresh one
    }
}

TEST_F(DGVdCreate, RemovalOfListedVDs) {
    auto& dg = active(qrapi::DGM_RAID5, 4);
    for (int32_t id : {2, 3, 4}) ASSERT_EQ(dg.create_vd(vd_cfg(id, 3 * 256), {}, false), 0);
    online->fake.clear_calls();
    settle();
    const uint64_t e = static_cast<uint64_t>(dg.alloc_epoch);

    // VD 9 is named but absent: the others go, the record is still rewritten.
    ASSERT_EQ(dg.remove_vds({2, 9}), 0);
    EXPECT_EQ(dg.get_vd(2), nullptr);
    EXPECT_FALSE(has_entry(2));
    EXPECT_FALSE(vd_layer->vd(dev(2)).has_value());
    EXPECT_EQ(count_lines("DG0: Can not remove nonexistent VD9"), 2u);
    expect_epoch_everywhere(e + 1);
    auto clears = core_calls("GdevNsTblClear");
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].as<qrcore::GdevNsTblClearReq>().ns_id(), 3);

    // The kernel keeps VD 3's device: VD 3 stays whole (device, ranges, table), VD 4 goes, and the
    // refusal is the answer although the record was rewritten for VD 4.
    online->fake.clear_calls();
    settle();
    const qrapi::AllocRanges kept = dg.get_vd_ranges(3);
    vd_layer->fail_stop(dev(3), -EBUSY);
    EXPECT_EQ(dg.remove_vds({3, 4}), -EBUSY);
    EXPECT_TRUE(log.contains("DG0: VD3 could not be stopped, not removed: -16"));
    ASSERT_NE(dg.get_vd(3), nullptr);
    EXPECT_TRUE(dg.get_vd(3)->started);
    EXPECT_TRUE(vd_layer->vd(dev(3)).has_value());
    EXPECT_EQ(dg.get_vd_ranges(3).SerializeAsString(), kept.SerializeAsString());
    EXPECT_EQ(dg.get_vd(4), nullptr);
    EXPECT_FALSE(has_entry(4));
    EXPECT_FALSE(vd_layer->vd(dev(4)).has_value());
    clears = core_calls("GdevNsTblClear");
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].as<qrcore::GdevNsTblClearReq>().ns_id(), 5);
    expect_epoch_everywhere(e + 2);

    // The next try goes through.
    EXPECT_EQ(dg.remove_vd(3), 0);
    EXPECT_TRUE(dg.vds.empty());
    EXPECT_EQ(dg.allocator->get_used_size(), 256u);  // the reserved first group alone
}

}  // namespace
