// Member maintenance of a drive group: the replacement check and the replacements, resets and
// flushes, the capability summary, the member write-cache setting, migration and the core's
// per-drive events.
#include "tests/server/dg/dg_fixture.h"

#include "server/controller/qorin_controller.h"

#include "server/config/event_types.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

namespace dg_test {
namespace {

using PD = std::shared_ptr<MemoryDrive>;

constexpr uint32_t RESET_MARKS = qrapi::PDTF_NEED_RESET | qrapi::PDTF_NEED_NOTIFY_RESET;

class DGMembersTest : public DGTest {
protected:
    // A group of `mode` whose members know they belong to it.
    QorinDriveGroup& build_joined(qrapi::DriveGroupMode mode, const std::vector<Member>& list, uint32_t flags = 0) {
        auto pds = make_members(list);
        for (const auto& pd : pds) pd->dg_id = 0;
        return build_from(record(mode), pds, flags);
    }
    // A drive outside any group that may be joined; `nr_sects` usable sectors.
    PD spare(qrapi::PhysicalDriveState state = qrapi::PDS_UNCONFIGURED_GOOD) {
        auto pd = make_memory_drive(*config, "nqn.test:s" + std::to_string(next_drive++), state);
        EXPECT_TRUE(pd);
        return pd;
    }
    // A copyback onto `dst`, the drive after the members.
    void copy_onto(const PD& dst) {
        group->copyback.running = true;
        group->copyback.src = group->members[0];
        group->copyback.dst = dst;
    }
    // How often the drive recorded `call` (the test kind's record, not the operation counters).
    static long recorded(const MemoryDrive& pd, const std::string& call) {
        const auto& list = pd.TestDrive::calls;
        return std::count(list.begin(), list.end(), call);
    }
    static bool alloc_header_present(const MemoryDrive& pd) {
        return pd.image_at(pd.nr_sects * 512 + 0x200000, 16).find_first_not_of('\0') != std::string::npos;
    }
};

TEST_F(DGMembersTest, PreReplaceCheckRefusesInTheTablesOrder) {
    // RAID5 of three over 2^20 blocks: 2^19 blocks (4,194,304 sectors) per member, and the
    // allocation records 16 KiB (32 sectors) below the metadata.
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON});
    const PD& member = drives[1];
    constexpr uint64_t REQUIRED = 4194304 + 32;
    const std::string m = member->pdid_str;
    struct Case {
        const char* name;
        std::function<void(QorinDriveGroup&, QorinPhysicalDrive::PDAttrs&)> set;
        int rc;
        std::string reason;
    };
    const Case cases[] = {
        {"exactly the required size", [](auto&, auto&) {}, 0, ""},
        {"another type",
         [](auto&, auto& a) { a.type = qrapi::PDT_NVME_FABRIC; },
         -22,
         "New device /dev/new type NVME_FABRIC not match PD" + m + " type NVME_PCI"},
        {"one sector less",
         [](auto&, auto& a) { --a.nr_sects; },
         -28,
         "/dev/new is too small (" + std::to_string(REQUIRED - 1) + " < " + std::to_string(REQUIRED) + " sectors)"},
        {"journal space",
         [](auto& g, auto& a) {
             g.flags |= qrapi::DGF_HAS_JOURNAL_SPACE;
             a.nr_sects += 1089792 - 1;
         },
         -28,
         "/dev/new is too small (" + std::to_string(REQUIRED + 1089792 - 1) + " < " +
             std::to_string(REQUIRED + 1089792) + " sectors)"},
        {"journal space held",
         [](auto& g, auto& a) {
             g.flags |= qrapi::DGF_HAS_JOURNAL_SPACE;
             a.nr_sects += 1089792;
         },
         0, ""},
        {"records counted from the start add nothing", [](auto& g, auto& a) {
             g.alloc_tbl_off[0] = 16384;
             a.nr_sects -= 32;
         },
         0, ""},
        {"the most negative record offset",
         [](auto& g, auto&) { g.alloc_tbl_off[0] = LLONG_MIN; },
         -28,
         "/dev/new is too small (" + std::to_string(REQUIRED) + " < " + std::to_string(4194304 + (1ull << 54)) +
             " sectors)"},
        {"cache always on, member caches kept off",
         [](auto&, auto& a) { a.vwc_always_on = true; },
         -22,
         "New device /dev/new VWC cannot be turned off"},
        {"cache always on, setting on but not yet in force",
         [](auto& g, auto& a) {
             g.flags |= qrapi::DGF_PD_VWC_ON;
             a.vwc_always_on = true;
         },
         -22,
         "New device /dev/new VWC cannot be turned off"},
        {"cache always on, member caches on",
         [](auto& g, auto& a) {
             g.flags |= qrapi::DGF_PD_VWC_ON;
             g.pd_vwc_on = true;
             a.vwc_always_on = true;
         },
         0, ""},
        {"no Dealloc-Zero while the group needs it",
         [](auto& g, auto& a) {
             g.flags |= qrapi::DGF_PD_NEED_DISCARD_ZERO;
             a.discard_zero = false;
         },
         -22,
         "New device /dev/new does not support DSM (Dealloc-Zero)."},
        {"no Write Uncorrectable while the group uses it",
         [](auto& g, auto& a) {
             g.pd_support_wu = true;
             a.write_uncor = false;
         },
         -22,
         "New device /dev/new does not support Write-Uncorrectable command."},
        {"the first failing test decides",
         [](auto& g, auto& a) {
             a.type = qrapi::PDT_GENERIC_BLK;
             a.nr_sects = 1;
             g.pd_support_wu = true;
             a.write_uncor = false;
         },
         -22,
         "New device /dev/new type GENERIC_BLK not match PD" + m + " type NVME_PCI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dg.flags = 0;
        dg.pd_vwc_on = false;
        dg.pd_support_wu = false;
        dg.alloc_tbl_off[0] = -16384;
        QorinPhysicalDrive::PDAttrs attrs;
        attrs.path = "/dev/new";
        attrs.type = qrapi::PDT_NVME_PCI;
        attrs.nr_sects = REQUIRED;
        attrs.discard_zero = true;
        attrs.write_uncor = true;
        c.set(dg, attrs);
        std::string reason;
        EXPECT_EQ(dg.pre_replace_check(member, attrs, reason), c.rc);
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(DGMembersTest, CallbackReplacementRebuildsTheNewDriveInTheOldPlace) {
    auto pds = make_members({ON, ON, ON});
    for (const auto& pd : pds) {
        pd->dg_id = 0;
        pd->flags |= qrapi::PDF_WRITE_UNCOR;
    }
    auto& dg = build_from(record(qrapi::DGM_RAID5), pds);
    ASSERT_TRUE(dg.pd_support_wu);
    PD old = pds[1];
    ASSERT_TRUE(alloc_header_present(*old));
    dg.need_revalidate = false;
    dg.ctlr->update_pending = false;

    std::vector<std::string> order;
    PD fresh;
    const int rc = dg.replace_physical_drive(
        old,
        [&]() -> std::shared_ptr<QorinPhysicalDrive> {
            order.push_back("create");
            fresh = spare();
            return fresh;
        },
        [&] {
            order.push_back("remove");
            EXPECT_EQ(dg.members[1], nullptr) << "the old drive has left its place";
        });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(order, (std::vector<std::string>{"remove", "create"}));

    EXPECT_EQ(old->dg_id, -1);
    EXPECT_FALSE(old->flags & qrapi::PDF_USED);
    EXPECT_FALSE(alloc_header_present(*old));

    ASSERT_EQ(dg.members[1], fresh);
    EXPECT_EQ(fresh->dg_id, 0);
    EXPECT_EQ(fresh->state, qrapi::PDS_REBUILD);
    EXPECT_EQ(fresh->rebuild_pos, 0u);
    EXPECT_EQ(fresh->transient_flags & RESET_MARKS, RESET_MARKS);
    EXPECT_TRUE(fresh->state_dirty);
    EXPECT_FALSE(dg.pd_support_wu) << "capabilities recomputed over the new member";
    EXPECT_EQ(stored().physical_drives_map().at(1), fresh->guid);
    EXPECT_TRUE(dg.need_revalidate);
    EXPECT_TRUE(dg.ctlr->update_pending);
}

// A copyback from the member being replaced ends with it: left running it would name a source that
// is no member any more, and the next record for the core would end the process.
TEST_F(DGMembersTest, ReplacingACopybackSourceAbortsTheCopyback) {
    for (bool callbacks : {true, false}) {
        SCOPED_TRACE(callbacks ? "request replacement" : "drive replacement");
        auto& dg = build_joined(qrapi::DGM_RAID5, {ON, MS, ON});
        const PD dst = spare();
        const auto src = dg.members[1];
        const auto other = dg.members[2];
        ASSERT_EQ(dg.set_copyback(dst, src, false), 0);
        settle();
        const PD fresh = spare();
        if (callbacks) {
            ASSERT_EQ(dg.replace_physical_drive(src, [&] { return fresh; }, [] {}), 0);
        } else {
            ASSERT_EQ(dg.replace_physical_drive(src, fresh, true), 0);
        }
        EXPECT_FALSE(dg.copyback.running);
        EXPECT_FALSE(stored().copyback_config().running());
        EXPECT_EQ(dst->dg_id, -1);
        EXPECT_EQ(dst->flags & qrapi::PDF_COPY_DST, 0u);
        EXPECT_EQ(dg.members[1], fresh);
        EXPECT_EQ(dg_events(), (std::vector<std::pair<uint64_t, Keys>>{
                                {TQ_RAID_DG_COPYBACK_ABORTED,
                                 {{"dg_id", "0"}, {"src_pd", src->pdid_str}, {"dst_pd", dst->pdid_str}}}}));
        dg.build_update_info();
        EXPECT_EQ(dg.update_info->pds_info_size(), 3);

        // A copyback from another member goes on.
        const PD dst2 = spare();
        ASSERT_EQ(dg.set_copyback(dst2, other, false), 0);
        ASSERT_EQ(dg.replace_physical_drive(fresh, spare(), true), 0);
        EXPECT_TRUE(dg.copyback.running);
        EXPECT_EQ(dg.get_idx_of_copyback_src_pd(), 2u);
    }
}

TEST_F(DGMembersTest, DriveAndDriveReplacementAndReplacementAtAnIndex) {
    auto& dg = build_joined(qrapi::DGM_RAID1, {ON, ON});
    PD old = drives[0];
    PD copy_dst = spare();
    EXPECT_EQ(dg.replace_physical_drive(old, copy_dst, false), 0);
    EXPECT_EQ(dg.members[0], copy_dst);
    EXPECT_EQ(old->dg_id, -1);
    EXPECT_FALSE(alloc_header_present(*old));
    EXPECT_EQ(copy_dst->state, qrapi::PDS_ONLINE) << "without rebuild the new drive holds the data already";
    EXPECT_EQ(copy_dst->transient_flags & RESET_MARKS, RESET_MARKS);
    EXPECT_EQ(stored().physical_drives_map().at(0), copy_dst->guid);

    PD previous = drives[1];
    PD next = spare();
    EXPECT_EQ(dg._replace_physical_drive(next, 1, true), 0);
    EXPECT_EQ(dg.members[1], next);
    EXPECT_EQ(next->state, qrapi::PDS_REBUILD);
    EXPECT_EQ(previous->dg_id, 0) << "the previous drive is not told to leave";
    EXPECT_TRUE(alloc_header_present(*previous));
    EXPECT_EQ(stored().physical_drives_map().at(1), next->guid);
}

TEST_F(DGMembersTest, ResetPdsResetsMarkedDrivesAndSetsTheCacheOfTheOthers) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, MS});
    PD dst = spare(qrapi::PDS_REBUILD);
    copy_onto(dst);
    dg.pd_vwc_on = true;
    for (const auto& pd : {drives[0], drives[1], drives[2], dst}) pd->flags |= qrapi::PDF_VWC_SUPPORTED;
    drives[0]->transient_flags |= qrapi::PDTF_NEED_RESET;
    dst->transient_flags |= qrapi::PDTF_NEED_RESET;
    drives[1]->fail_rc[MemoryDrive::OP_SET_VWC] = -95;  // no switch after all: tolerated
    log.clear();

    EXPECT_EQ(dg.reset_pds(), 0);
    for (const auto& pd : {drives[0], dst}) {
        EXPECT_EQ(pd->calls[MemoryDrive::OP_RESET], 1);
        EXPECT_EQ(pd->vwc, qrapi::ES_ENABLED) << "reset with the group's setting";
        EXPECT_TRUE(pd->transient_clear_mask & qrapi::PDTF_NEED_RESET);
        EXPECT_TRUE(has_line(spdlog::level::debug, "DG0: reset PD" + pd->pdid_str + " VWC true"));
    }
    EXPECT_EQ(drives[1]->calls[MemoryDrive::OP_RESET], 0);
    EXPECT_EQ(drives[1]->calls[MemoryDrive::OP_SET_VWC], 1);
    EXPECT_TRUE(has_line(spdlog::level::debug, "DG0: set PD" + drives[1]->pdid_str + " VWC true"));
    EXPECT_EQ(drives[2]->calls[MemoryDrive::OP_RESET] + drives[2]->calls[MemoryDrive::OP_SET_VWC], 0)
        << "inactive drives are skipped";
    EXPECT_EQ(recorded(*drives[1], "hot_removed 1"), 0);
}

TEST_F(DGMembersTest, ResetPdsFailures) {
    struct Case {
        const char* name;
        bool marked;
        MemoryDrive::Op failing;
        spdlog::level::level_enum level;
        std::string line;  // after "DG0: PD<id>"
    };
    const Case cases[] = {
        {"reset fails", true, MemoryDrive::OP_RESET, spdlog::level::warn, " reset failed"},
        {"cache switch fails", false, MemoryDrive::OP_SET_VWC, spdlog::level::err, ": failed to set vwc off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& dg = build_joined(qrapi::DGM_RAID1, {ON, ON});
        const PD& pd = drives[1];
        pd->flags |= qrapi::PDF_VWC_SUPPORTED;
        pd->vwc = qrapi::ES_ENABLED;
        if (c.marked) pd->transient_flags |= qrapi::PDTF_NEED_RESET;
        pd->fail_rc[c.failing] = -5;
        log.clear();
        EXPECT_EQ(dg.reset_pds(), -1);
        EXPECT_TRUE(has_line(c.level, "DG0: PD" + pd->pdid_str + c.line));
        // Either way the drive is treated as removed (the reset does it itself).
        EXPECT_EQ(recorded(*pd, "hot_removed 1"), 1);
        EXPECT_EQ(recorded(*drives[0], "hot_removed 1"), 0);
    }
}

TEST_F(DGMembersTest, FlushPdsFlushesActiveDrivesWithTheirCacheOn) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, MS});
    PD dst = spare(qrapi::PDS_REBUILD);
    copy_onto(dst);
    drives[0]->vwc = qrapi::ES_ENABLED;
    drives[1]->vwc = qrapi::ES_DISABLED;
    drives[2]->vwc = qrapi::ES_ENABLED;
    dst->vwc = qrapi::ES_ENABLED;
    log.clear();
    EXPECT_EQ(dg.flush_pds(), 0);
    EXPECT_EQ(drives[0]->calls[MemoryDrive::OP_FLUSH], 1);
    EXPECT_EQ(drives[1]->calls[MemoryDrive::OP_FLUSH], 0);
    EXPECT_EQ(drives[2]->calls[MemoryDrive::OP_FLUSH], 0);
    EXPECT_EQ(dst->calls[MemoryDrive::OP_FLUSH], 1);
    EXPECT_TRUE(has_line(spdlog::level::debug, "DG0: flush vwc-on PD" + drives[0]->pdid_str));
    EXPECT_TRUE(has_line(spdlog::level::debug, "DG0: PD" + drives[1]->pdid_str + " vwc not enabled; skip flush"));
    EXPECT_EQ(count_lines(drives[2]->pdid_str), 0u);

    dst->fail_rc[MemoryDrive::OP_FLUSH] = -5;
    EXPECT_EQ(dg.flush_pds(), -1);
    EXPECT_EQ(drives[0]->calls[MemoryDrive::OP_FLUSH], 2) << "the other drives are still flushed";
}

TEST_F(DGMembersTest, CapabilitySummaryOverMemberKinds) {
    struct Drive {
        qrapi::PhysicalDriveType type;
        uint32_t flags;
        bool fake;
        bool kmem;
    };
    constexpr uint32_t WU = qrapi::PDF_WRITE_UNCOR;
    constexpr Drive PCI{qrapi::PDT_NVME_PCI, WU, false, false};
    struct Case {
        const char* name;
        Drive second;
        bool wu, pcie, fake, kmem;
    };
    const Case cases[] = {
        {"all PCIe with Write Uncorrectable", PCI, true, true, false, false},
        {"one without Write Uncorrectable", {qrapi::PDT_NVME_PCI, 0, false, false}, false, true, false, false},
        {"one with it disabled", {qrapi::PDT_NVME_PCI, WU | qrapi::PDF_DISABLE_WRUNCOR, false, false}, false, true,
         false, false},
        {"one on kernel memory", {qrapi::PDT_NVME_PCI, WU, false, true}, true, true, false, true},
        {"a fake drive", {qrapi::PDT_FAKE, WU, true, false}, true, false, false, false},
        {"a block device", {qrapi::PDT_GENERIC_BLK, WU, false, false}, true, false, false, true},
    };
    auto& dg = build_joined(qrapi::DGM_RAID1, {ON, ON});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 2; ++i) {
            const Drive& d = i == 0 ? PCI : c.second;
            drives[i]->pd_type = d.type;
            drives[i]->flags = d.flags;
            drives[i]->fake = d.fake;
            drives[i]->transient_flags = d.kmem ? qrapi::PDTF_USE_KMEM : 0;
        }
        for (bool probe : {true, false}) {
            dg.update_pd_caps(probe);
            EXPECT_EQ(dg.pd_support_wu, c.wu);
            EXPECT_EQ(dg.pd_all_pcie, c.pcie);
            EXPECT_EQ(dg.pd_all_fake, c.fake);
            EXPECT_EQ(dg.pd_need_kmem, c.kmem);
        }
    }
    for (auto& pd : drives) pd->fake = true;
    dg.update_pd_caps(false);
    EXPECT_TRUE(dg.pd_all_fake);
}

TEST_F(DGMembersTest, DeallocLimitInBothProbeModes) {
    struct Drive {
        bool active;
        bool zero;
        uint64_t max_bytes;
    };
    constexpr Drive D8M{true, true, 8u << 20};
    constexpr Drive D4M{true, true, 4u << 20};
    constexpr Drive AWAY{false, true, 8u << 20};
    constexpr Drive NO_ZERO{true, false, 8u << 20};
    constexpr Drive TINY{true, true, 4095};
    struct Case {
        const char* name;
        std::string setting;
        uint32_t strip_shift;
        bool needed;
        bool probe;
        Drive third;  // the first two are D8M and D4M
        uint32_t nlb;
        bool needed_after;
        std::string line;  // "%" stands for the third drive's id
    };
    const Case cases[] = {
        {"the smallest limit wins and the group comes to need it", "", 0, false, true, D8M, 1024, true, ""},
        {"setting off", "enable_dsm_dealloc=false\n", 0, true, true, D8M, 0, true, ""},
        {"strip shift", "", 1, true, true, D8M, 0, true, ""},
        {"after a replacement in a group that does not need it", "", 0, false, false, D8M, 0, false, ""},
        {"after a replacement in a group that needs it", "", 0, true, false, D8M, 1024, true, ""},
        {"an inactive drive while probing", "", 0, false, true, AWAY, 0, false, ""},
        {"an inactive drive in a group that needs it", "", 0, true, false, AWAY, 1024, true, ""},
        {"no zero support while probing", "", 0, false, true, NO_ZERO, 0, false, "PD% does not support dealloc zero"},
        {"a limit below one block", "", 0, false, true, TINY, 0, false, "PD% does not support dealloc zero"},
        {"no zero support in a group that needs it", "", 0, true, false, NO_ZERO, 0, true,
         "DG0: deallocate enabled, but PD% does not support deallocate."},
    };
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, ON, ON});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings(c.setting);
        dg.strip_shift = c.strip_shift;
        dg.flags = c.needed ? qrapi::DGF_PD_NEED_DISCARD_ZERO : 0;
        dg.persist();
        const Drive list[] = {D8M, D4M, c.third};
        for (int i = 0; i < 3; ++i) {
            drives[i]->state = list[i].active ? qrapi::PDS_ONLINE : qrapi::PDS_MISSING;
            drives[i]->flags = list[i].zero ? qrapi::PDF_DISCARD_ZERO_SUPPORTED : 0;
            drives[i]->dsm_max_bytes = list[i].max_bytes;
        }
        log.clear();
        dg.update_dealloc_cap(c.probe);
        EXPECT_EQ(dg.dsm_max_nlb, c.nlb);
        EXPECT_EQ((dg.flags & qrapi::DGF_PD_NEED_DISCARD_ZERO) != 0, c.needed_after);
        EXPECT_EQ((stored().flags() & qrapi::DGF_PD_NEED_DISCARD_ZERO) != 0, c.needed_after) << "persisted";
        EXPECT_TRUE(has_line(spdlog::level::debug, "DG0: dealloc-max-nlb=" + std::to_string(c.nlb)));
        if (!c.line.empty()) {
            std::string line = c.line;
            line.replace(line.find('%'), 1, drives[2]->pdid_str);
            EXPECT_TRUE(log.contains(line)) << line;
        }
    }
}

TEST_F(DGMembersTest, WriteCacheAdjustmentsOfTheCapabilityUpdate) {
    auto& dg = build_joined(qrapi::DGM_RAID1, {ON, ON});
    // Probing with the setting on and no member with a cache: kept, with a warning.
    dg.pd_vwc_on = true;
    dg.flags |= qrapi::DGF_PD_VWC_ON;
    log.clear();
    dg.update_pd_caps(true);
    EXPECT_TRUE(has_line(spdlog::level::warn, "DG0: pd_vwc on but no PD supports VWC!!!"));
    EXPECT_TRUE(dg.pd_vwc_on);
    EXPECT_TRUE(dg.flags & qrapi::DGF_PD_VWC_ON);

    // After a replacement the setting is turned off for the next build.
    log.clear();
    dg.update_pd_caps(false);
    EXPECT_TRUE(has_line(spdlog::level::info, "DG0: No PD supports VWC after PD replacement, turn pd_vwc off."));
    EXPECT_FALSE(stored().flags() & qrapi::DGF_PD_VWC_ON);

    // Probing with the setting off and a member whose cache cannot be turned off: forced on.
    dg.pd_vwc_on = false;
    drives[1]->flags |= qrapi::PDF_VWC_SUPPORTED | qrapi::PDF_VWC_ALWAYS_ON;
    log.clear();
    dg.update_pd_caps(true);
    EXPECT_TRUE(has_line(spdlog::level::warn, "DG0: pd_vwc off but some PD cannot disable VWC, turn pd_vwc on."));
    EXPECT_TRUE(dg.pd_vwc_on);
    EXPECT_TRUE(stored().flags() & qrapi::DGF_PD_VWC_ON);
}

TEST_F(DGMembersTest, SetPdVwc) {
    auto& dg = build_joined(qrapi::DGM_RAID1, {ON, ON});
    EXPECT_EQ(dg.set_pd_vwc(false), -114);
    EXPECT_EQ(dg.set_pd_vwc(true), -95) << "no member has a cache";
    drives[0]->flags |= qrapi::PDF_VWC_SUPPORTED;
    dg.update_pd_caps(true);
    EXPECT_EQ(dg.set_pd_vwc(true), 0);
    EXPECT_TRUE(stored().flags() & qrapi::DGF_PD_VWC_ON);
    EXPECT_FALSE(dg.pd_vwc_on) << "applied when the group is built again";
    EXPECT_EQ(dg.set_pd_vwc(true), -114);
    drives[1]->flags |= qrapi::PDF_VWC_SUPPORTED | qrapi::PDF_VWC_ALWAYS_ON;
    dg.pd_vwc_on = true;
    dg.update_pd_caps(false);
    EXPECT_EQ(dg.set_pd_vwc(false), -22);
    EXPECT_TRUE(stored().flags() & qrapi::DGF_PD_VWC_ON);
}

TEST_F(DGMembersTest, CheckMigrate) {
    using S = qrapi::ControllerState;
    constexpr S UP = qrapi::CTS_ONLINE;
    constexpr S DOWN = qrapi::CTS_FAILED;
    constexpr uint32_t AF = qrapi::DGF_AUTO_FAILOVER;
    constexpr uint32_t NM = qrapi::DGTF_NEED_MIGRATE;
    struct Case {
        const char* name;
        std::vector<uint32_t> present;  // controller ids; the group runs on the first
        S cur, other;
        uint32_t flags, transient;
        int32_t prefer;
        bool deleting;
        bool moved;
    };
    const Case cases[] = {
        {"one controller", {0}, DOWN, UP, AF, 0, 0, false, false},
        {"neither auto-failover nor asked", {0, 1}, DOWN, UP, 0, 0, 0, false, false},
        {"online on the preferred controller", {0, 1}, UP, UP, AF, NM, 0, false, false},
        {"failed over to an online controller", {0, 1}, DOWN, UP, AF, 0, 0, false, true},
        {"the other is not online", {0, 1}, DOWN, DOWN, AF, 0, 0, false, false},
        {"the other is not online but this one is deleted", {0, 1}, DOWN, DOWN, AF, 0, 0, true, true},
        {"asked to move off a non-preferred controller", {0, 1}, UP, UP, 0, NM, 1, false, true},
        {"online without a preference", {0, 1}, UP, UP, AF, 0, -1, false, true},
        {"from controller 1 back to 0", {1, 0}, DOWN, UP, AF, 0, 1, false, true},
        {"no controller 1", {0, 2}, DOWN, UP, AF, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerMap ctlrs;
        for (size_t i = 0; i < c.present.size(); ++i)
            ctlrs[c.present[i]] = bare_controller(c.present[i], i == 0 ? c.cur : c.other);
        auto& dg = build_joined(qrapi::DGM_RAID1, {ON, ON}, c.flags);
        PD dst = spare(qrapi::PDS_REBUILD);
        copy_onto(dst);
        auto cur = ctlrs.at(c.present[0]);
        dg.ctlr = cur;
        dg.prefer_controller = c.prefer;
        if (c.deleting) cur->raise_transient(qrapi::CTTF_DEL);
        dg.transient_flags = c.transient | qrapi::DGTF_NS_TABLE_SET;
        dg.transient_clear_mask = qrapi::DGTF_NS_TABLE_SET | qrapi::DGTF_NEED_MIGRATE;
        for (auto& [id, ctlr] : ctlrs) ctlr->update_pending = false;
        dg.need_revalidate = false;
        settle();

        dg.check_migrate(ctlrs);
        if (!c.moved) {
            EXPECT_EQ(dg.ctlr, cur);
            EXPECT_EQ(dg.prev_ctlr, nullptr);
            EXPECT_FALSE(dg.need_revalidate);
            EXPECT_TRUE(event_codes().empty());
            EXPECT_EQ(log.contains("DG0: Failed to find access redundant controller instance"), c.present.size() > 1 && c.present[1] == 2);
            continue;
        }
        const uint32_t dst_id = c.present[0] == 0 ? 1 : 0;
        ASSERT_TRUE(dg.ctlr);
        EXPECT_EQ(dg.ctlr->id, dst_id);
        EXPECT_EQ(dg.prev_ctlr, cur);
        EXPECT_TRUE(log.contains("DG0: Migrate DG from CX" + std::to_string(cur->id) + " to CX" +
                                 std::to_string(dst_id)));
        EXPECT_TRUE(dg.transient_flags & qrapi::DGTF_QP_RESET);
        EXPECT_FALSE(dg.transient_flags & (qrapi::DGTF_NS_TABLE_SET | qrapi::DGTF_NEED_MIGRATE));
        EXPECT_FALSE(dg.transient_clear_mask & (qrapi::DGTF_NS_TABLE_SET | qrapi::DGTF_NEED_MIGRATE));
        for (const auto& pd : {drives[0], drives[1], dst}) {
            EXPECT_EQ(pd->transient_flags & RESET_MARKS, RESET_MARKS);
            EXPECT_TRUE(pd->state_dirty);
        }
        EXPECT_TRUE(dg.need_revalidate);
        EXPECT_TRUE(dg.ctlr->update_pending);
        EXPECT_EQ(cur->update_pending, c.cur == UP);
        const auto logged = events();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].first, TQ_RAID_DG_MIGRATED);
        EXPECT_EQ(logged[0].second, (Keys{{"dg_id", "0"},
                                          {"src_ctlr_id", std::to_string(cur->id)},
                                          {"dst_ctlr_id", std::to_string(dst_id)}}));
    }
}

TEST_F(DGMembersTest, PdEventsGoToTheDriveAtTheirIndex) {
    auto& dg = build_joined(qrapi::DGM_RAID1, {ON, ON});
    PD dst = spare(qrapi::PDS_REBUILD);
    copy_onto(dst);
    settle();
    std::list<qrapi::GdevPDEvent> list;
    for (uint32_t idx : {2u, 3u, 0u}) {
        qrapi::GdevPDEvent e;
        e.set_event_type(qrapi::GEVT_PD_CMD_UNEXPECTED);
        e.set_dg_id(0);
        e.set_pd_idx(idx);
        list.push_back(e);
    }
    dg.handle_pd_events(list);
    const auto logged = events();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].first, TQ_RAID_PD_CMD_UNEXPECTED);
    EXPECT_EQ(logged[0].second.at("pd_id"), dst->pdid_str) << "index n is the copyback destination";
    EXPECT_EQ(logged[1].second.at("pd_id"), drives[0]->pdid_str);
    EXPECT_TRUE(has_line(spdlog::level::err, "Skipped PD event of invalid PD index:3"));
}

TEST_F(DGMembersTest, ActiveChangeOfAMember) {
    auto& dg = build_joined(qrapi::DGM_RAID5, {ON, MS, ON});
    dg.alloc_meta_loaded = true;
    bool changed = false, need_reset = false;
    dg.handle_pd_active_changed(drives[0], changed, need_reset);
    EXPECT_FALSE(changed || need_reset) << "nothing without the change mark";

    drives[1]->transient_flags |= qrapi::PDTF_ACTIVE_CHANGE;
    dg.handle_pd_active_changed(drives[1], changed, need_reset);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(need_reset);
    EXPECT_TRUE(drives[1]->transient_clear_mask & qrapi::PDTF_ACTIVE_CHANGE);
    EXPECT_TRUE(dg.transient_flags & qrapi::DGTF_REALTIME_STATE_CHANGE);

    drives[2]->transient_flags |= qrapi::PDTF_ACTIVE_CHANGE;
    drives[2]->state_dirty = false;
    dg.handle_pd_active_changed(drives[2], changed, need_reset);
    EXPECT_TRUE(need_reset);
    EXPECT_EQ(drives[2]->transient_flags & RESET_MARKS, RESET_MARKS);
    EXPECT_TRUE(drives[2]->state_dirty);
    EXPECT_TRUE(drives[2]->transient_flags & qrapi::PDTF_REWRITE_ALLOC_INFO) << "gets the current record";
    EXPECT_TRUE(log.contains("DG0: PD" + drives[2]->pdid_str + ": found pd state change"));
}

using DGMembersDeathTest = DGMembersTest;

TEST_F(DGMembersDeathTest, ReplacingADriveThatIsNoMemberEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto& dg = build(qrapi::DGM_RAID1, {ON, ON}, 0, true);
    PD stranger = spare();
    // Status 999 as the shell sees it.
    EXPECT_EXIT((end_children_at_exit(), dg.replace_physical_drive(stranger, spare(), true)), testing::ExitedWithCode(999 & 0xff), "BUGCHECK FAILED");
}

}  // namespace
}  // namespace dg_test
