// What a drive group tells the core daemon at a resume: the update record and its member records,
// namespace tables and legacy offsets (against the fake core's request log), the speeds and sync
// end, the pre-resume order, and one commit of a new group driven through the commit order.
#include "tests/server/dg/dg_fixture.h"

#include "server/pd/qorin_physical_drive.h"

#include "tests/support/commit_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace dg_test {
namespace {

using Speed = qrapi::RebuildSpeed;

// These cases change the public fields of a group and its drives after the group is built, then
// compare the record with them, so a value fixed when the group was built would show up as a
// mismatch.
class UpdateInfoTest : public DGTest {
protected:
    // Builds the record anew on each call and returns a reference to the one the group holds. The
    // tests read what they need from it before they build again.
    const qrcore::CoreDGInfo& record_of(QorinDriveGroup& dg) {
        dg.build_update_info();
        return *dg.update_info;
    }
    // The member records of a group of `mode` over drives of these types and transient flags.
    std::vector<qrcore::CorePDInfo> pd_infos(qrapi::DriveGroupMode mode,
                                             const std::vector<std::pair<qrapi::PhysicalDriveType, uint32_t>>& list) {
        auto& dg = build(mode, std::vector<Member>(list.size(), ON));
        // The group is built over plain members first and the drive kinds are set afterwards; they
        // count because the record is only built below.
        for (size_t i = 0; i < list.size(); ++i) {
            drives[i]->pd_type = list[i].first;
            drives[i]->transient_flags = list[i].second;
        }
        const auto& info = record_of(dg);
        // The member records are copied out, so a result stays usable when the next call builds
        // another group.
        return {info.pds_info().begin(), info.pds_info().end()};
    }
};

// The speed rule: each case stores HIGH in the speed it must pick and LOW in every other one.
TEST_F(UpdateInfoTest, SpeedAndTaskFieldsFollowStateAndFlags) {
    // A case names the stored speed that must win by pointer to member, so one loop can both fill
    // the fields and know which one to expect.
    struct Case {
        const char* name;
        qrapi::DriveGroupState state;
        uint32_t flags;
        Speed QorinDriveGroup::*picked;  // null: RBS_EXTREME whatever is stored
        qrcore::TransformType transform;
    };
    const std::vector<Case> cases = {
        {"degraded", qrapi::DGS_DEGRADED, 0, &QorinDriveGroup::rebuild_speed, qrcore::TT_NONE},
        {"recovery", qrapi::DGS_RECOVERY, 0, &QorinDriveGroup::rebuild_speed, qrcore::TT_NONE},
        {"zero init", qrapi::DGS_INIT, qrapi::DGF_ZERO_INIT, nullptr, qrcore::TT_NONE},
        {"init", qrapi::DGS_INIT, 0, &QorinDriveGroup::init_speed, qrcore::TT_NONE},
        {"resync", qrapi::DGS_RESYNC, 0, &QorinDriveGroup::resync_speed, qrcore::TT_NONE},
        {"transforming", qrapi::DGS_OPTIMAL, qrapi::DGF_TRANSFORMING, &QorinDriveGroup::transform_speed,
         qrcore::TT_LEGACY_VD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same members serve every case and the state is set by hand right after, so only the
        // state and the flags can make the difference between cases.
        auto& dg = build(qrapi::DGM_RAID5, {ON, ON, MS});
        dg.state = c.state;
        // The flags are added to those the group was built with, not put in their place.
        dg.flags |= c.flags;
        dg.sync_pos = 4096;
        // With a null `picked` no field matches, so all six speeds are LOW and the RBS_EXTREME
        // expected below cannot have come from a stored value. The copyback and consistency check
        // speeds are not picked by any case; they are filled so that a wrong choice of either
        // would read LOW.
        for (auto field : {&QorinDriveGroup::rebuild_speed, &QorinDriveGroup::init_speed,
                           &QorinDriveGroup::resync_speed, &QorinDriveGroup::transform_speed,
                           &QorinDriveGroup::copyback_speed, &QorinDriveGroup::cc_speed})
            dg.*field = field == c.picked ? qrapi::RBS_HIGH : qrapi::RBS_LOW;
        const auto& info = record_of(dg);
        EXPECT_EQ(info.rebuild_speed(), c.picked ? qrapi::RBS_HIGH : qrapi::RBS_EXTREME);
        // The speed in the record and the group's own answer must agree. Zero init is handed in as
        // an argument here, while the record takes it from the group's flags.
        EXPECT_EQ(dg.get_speed_by_state((c.flags & qrapi::DGF_ZERO_INIT) != 0), info.rebuild_speed());
        EXPECT_EQ(info.transform_type(), c.transform);
        EXPECT_EQ(info.zero_init(), (c.flags & qrapi::DGF_ZERO_INIT) != 0);
        // With no copyback running the source index holds a marker value, because 0 would name the
        // first member.
        EXPECT_EQ(info.copyback_src_dg_pdidx(), QorinDriveGroup::NO_COPYBACK_SRC);
        EXPECT_EQ(info.cc_type(), qrapi::CCP_NONE);
        EXPECT_EQ(info.sync_pos(), 4096u);
        EXPECT_EQ(info.state(), c.state);
    }
}

TEST_F(UpdateInfoTest, GroupFieldsJournalAndUreRepair) {
    // The setting goes in before the first build, because the record takes it from there and not
    // from the group.
    settings("enable_ure_repair=true\n");
    auto& dg = build(qrapi::DGM_RAID6, {ON, ON, ON, MS}, qrapi::DGF_READONLY);
    dg.state = qrapi::DGS_PARTIALLY_DEGRADED;
    dg.dsm_max_nlb = 77;
    dg.pd_all_pcie = false;
    dg.pd_support_wu = true;
    dg.transforming_vd_id = 3;
    // The offset is stored in bytes and sent in blocks of 4096, so 5 * 4096 becomes 5 once it is
    // sent at all.
    dg.journal_offset = 5 * 4096;
    // This mask alone turns the rebuild journal on in the record. The other mask,
    // active_journal_pdmask, decides whether the journal offset is sent, and it is still empty
    // here.
    dg.active_rebuild_journal_pdmask = 0x2;

    const auto& info = record_of(dg);
    EXPECT_EQ(info.dg_id(), 0u);
    EXPECT_EQ(info.raid_type(), qrapi::DGM_RAID6);
    EXPECT_EQ(info.nr_blks(), 1u << 20);
    EXPECT_EQ(info.backend_nr(), 4u);
    EXPECT_FALSE(info.pd_all_pcie());
    EXPECT_TRUE(info.pd_support_wu());
    EXPECT_EQ(info.dsm_max_nlb(), 77u);
    EXPECT_TRUE(info.readonly_mode());
    EXPECT_EQ(info.transforming_vd_id(), 3);
    EXPECT_EQ(info.journal_lba_off(), 0u);  // no member journalled: the stored offset stays unsent
    EXPECT_TRUE(info.rebuild_journal_enabled());
    EXPECT_TRUE(info.ure_repair_enabled());
    ASSERT_EQ(info.pds_info_size(), 4);
    // Member records follow the order of the members, and a missing member keeps its place: the
    // last of the four is sent with its id and the state PDS_MISSING. An index into the list is
    // therefore also a member index.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info.pds_info(i).pd_id(), static_cast<uint32_t>(drives[i]->pd_id));
    EXPECT_EQ(info.pds_info(3).state(), qrapi::PDS_MISSING);

    // Once members are journalled the offset is sent: 5 * 4096 bytes over 4096 gives block 5.
    dg.active_journal_pdmask = 0x7;
    EXPECT_EQ(record_of(dg).journal_lba_off(), 5u);
    settings("enable_ure_repair=false\n");  // read at every build
    EXPECT_FALSE(record_of(dg).ure_repair_enabled());
    settings("enable_ure_repair=true\n");
    // The setting was switched back on just above, so only the strip shift can be what turns the
    // repair off in the next record.
    dg.strip_shift = 3;
    EXPECT_FALSE(record_of(dg).ure_repair_enabled());
    EXPECT_EQ(record_of(dg).strip_shift(), 3u);
}

// A queue-pair reset of the group or of a drive is reported by the first record after it only.
TEST_F(UpdateInfoTest, ResetNoticesAreReportedOnce) {
    auto& dg = build(qrapi::DGM_RAID1, {ON, ON});
    // The two notices travel apart: the group's flag sets qp_reset in the group record, the
    // drive's flag sets it in that drive's member record alone, which is why member 0 must stay
    // false.
    dg.transient_flags |= qrapi::DGTF_QP_RESET;
    drives[1]->transient_flags |= qrapi::PDTF_NEED_NOTIFY_RESET;
    const auto& first = record_of(dg);
    EXPECT_TRUE(first.qp_reset());
    EXPECT_FALSE(first.pds_info(0).qp_reset());
    EXPECT_TRUE(first.pds_info(1).qp_reset());
    EXPECT_TRUE(record_of(dg).qp_reset());  // a second build in the same commit still sees it
    // Building a record does not use up the notices; they fall at the end of the commit. If the
    // build dropped them, a commit that builds twice would send a record without the reset.
    end_commit();
    const auto& second = record_of(dg);
    EXPECT_FALSE(second.qp_reset());
    EXPECT_FALSE(second.pds_info(1).qp_reset());
    // The flags themselves must be gone, not just left out of the record, or a later build would
    // report the same reset again.
    EXPECT_EQ(dg.transient_flags & qrapi::DGTF_QP_RESET, 0u);
    EXPECT_EQ(drives[1]->transient_flags & qrapi::PDTF_NEED_NOTIFY_RESET, 0u);
}

// Member 1 gets a different value in nearly every field, so two fields swapped on the way into the
// record would be noticed. Member 0 stays as built and serves as the counter-example at the end.
TEST_F(UpdateInfoTest, MemberRecordFields) {
    auto& dg = build(qrapi::DGM_RAID1, {ON, RB});
    auto& pd = *drives[1];
    pd.instance = 7;
    pd.lba_shift = 12;
    // The stored length is already a shift: 10 goes into qlen_shift unchanged, with no logarithm
    // taken.
    pd.qlen = 10;
    pd.nrq = 5;
    pd.dbl_base = 0xfee00000;
    pd.dbl_stride = 2;
    pd.rebuild_pos = 1234;
    // Bytes here, blocks of 4096 in the record: 3 * 4096 is sent as 3.
    pd.transform_journal_offset = 3 * 4096;
    pd.hdd = true;
    pd.vwc = qrapi::ES_ENABLED;
    pd.flags |= qrapi::PDF_DISCARD_ZERO_SUPPORTED;
    const auto& info = record_of(dg).pds_info(1);
    EXPECT_EQ(info.instance_id(), 7u);
    EXPECT_EQ(info.state(), qrapi::PDS_REBUILD);
    EXPECT_EQ(info.lba_shift(), 12u);
    EXPECT_EQ(info.qlen_shift(), 10u);
    EXPECT_EQ(info.active_nsid(), 1u);
    EXPECT_EQ(info.nr_io_queues(), 5u);
    EXPECT_EQ(info.dbl_phys_addr(), 0xfee00000u);
    EXPECT_EQ(info.dbl_stride(), 2u);
    EXPECT_EQ(info.rebuild_pos(), 1234u);
    EXPECT_EQ(info.transform_journal_lba_off(), 3u);
    EXPECT_TRUE(info.is_hdd());
    EXPECT_TRUE(info.vwc_on());
    // The record carries the opposite of the drive's flag: a drive marked
    // PDF_DISCARD_ZERO_SUPPORTED reports false here, and member 0, without the mark, reports true
    // below.
    EXPECT_FALSE(info.notsupp_dealloc());
    EXPECT_TRUE(record_of(dg).pds_info(0).notsupp_dealloc());
}

TEST_F(UpdateInfoTest, DoorbellAndPeerToPeerByDriveKind) {
    // One drive kind with the three answers its member record must give. The kind is made of the
    // drive type and the transient flags together, since either can change an answer.
    struct Row {
        const char* name;
        qrapi::PhysicalDriveType type;
        uint32_t tflags;
        bool fake_dbl, use_kmem, can_p2p;
    };
    // In these rows the doorbell is fake for fake drives, fabric drives and forwarding, while
    // kernel memory comes from a fabric type or its own flag. Peer-to-peer holds exactly where
    // kernel memory is not used, so the forwarding row keeps it and the last row, with both flags,
    // loses it.
    const std::vector<Row> rows = {
        {"local PCIe", qrapi::PDT_NVME_PCI, 0, false, false, true},
        {"fake", qrapi::PDT_FAKE, 0, true, false, true},
        {"NVMe-oF", qrapi::PDT_NVME_FABRIC, 0, true, true, false},
        {"NVMe-oF asking nothing", qrapi::PDT_NVME_FABRIC_NS, qrapi::PDTF_DBL_FWD, true, true, false},
        {"doorbell forwarding", qrapi::PDT_NVME_PCI, qrapi::PDTF_DBL_FWD, true, false, true},
        {"kernel memory", qrapi::PDT_NVME_PCI, qrapi::PDTF_USE_KMEM, false, true, false},
        {"forwarding in kernel memory", qrapi::PDT_NVME_PCI, qrapi::PDTF_DBL_FWD | qrapi::PDTF_USE_KMEM, true, true,
         false},
    };
    std::vector<std::pair<qrapi::PhysicalDriveType, uint32_t>> kinds;
    for (const Row& r : rows) kinds.emplace_back(r.type, r.tflags);
    // All the kinds sit in one RAID5 group, where each drive answers for itself. In RAID10 the
    // mirror partners would change each other's peer-to-peer answer.
    auto& dg = build(qrapi::DGM_RAID5, std::vector<Member>(rows.size(), ON));
    for (size_t i = 0; i < rows.size(); ++i) {
        drives[i]->pd_type = rows[i].type;
        drives[i]->transient_flags = rows[i].tflags;
        drives[i]->fake = rows[i].type == qrapi::PDT_FAKE;
    }
    const auto& info = record_of(dg);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(info.pds_info(static_cast<int>(i)).fake_dbl(), rows[i].fake_dbl);
        EXPECT_EQ(info.pds_info(static_cast<int>(i)).use_kmem(), rows[i].use_kmem);
        EXPECT_EQ(info.pds_info(static_cast<int>(i)).can_p2p(), rows[i].can_p2p);
    }
}

// In RAID10 member w mirrors member n - 1 - w: the pair uses peer-to-peer only when both can, and
// around a copyback the destination joins the source's pair.
TEST_F(UpdateInfoTest, Raid10PeerToPeerByMirrorPair) {
    using Kinds = std::vector<std::pair<qrapi::PhysicalDriveType, uint32_t>>;
    constexpr auto PCI = qrapi::PDT_NVME_PCI;
    constexpr auto KMEM = qrapi::PDTF_USE_KMEM;
    // Reduces member records to their peer-to-peer answers in member order, with a copyback
    // destination last when there is one.
    auto p2p = [](const std::vector<qrcore::CorePDInfo>& infos) {
        std::vector<bool> out;
        for (const auto& i : infos) out.push_back(i.can_p2p());
        return out;
    };
    // The same drives in RAID5 each answer for themselves.
    EXPECT_EQ(p2p(pd_infos(qrapi::DGM_RAID5, Kinds{{PCI, 0}, {PCI, 0}, {PCI, KMEM}, {PCI, 0}})),
              (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(p2p(pd_infos(qrapi::DGM_RAID10, Kinds{{PCI, 0}, {PCI, 0}, {PCI, 0}, {PCI, 0}})),
              (std::vector<bool>{true, true, true, true}));
    // Member 2 uses kernel memory and its mirror is 4 - 1 - 2 = 1, so both lose peer-to-peer while
    // the pair of 0 and 3 keeps it.
    EXPECT_EQ(p2p(pd_infos(qrapi::DGM_RAID10, Kinds{{PCI, 0}, {PCI, 0}, {PCI, KMEM}, {PCI, 0}})),
              (std::vector<bool>{true, false, false, true}));
    // A fabric drive at member 3 pulls down its mirror, 4 - 1 - 3 = 0, in the same way.
    EXPECT_EQ(p2p(pd_infos(qrapi::DGM_RAID10, Kinds{{PCI, 0}, {PCI, 0}, {PCI, 0}, {qrapi::PDT_NVME_FABRIC, 0}})),
              (std::vector<bool>{false, true, true, false}));

    // A copyback from member 1 of the last group to a drive in kernel memory: the destination, the source and the
    // source's mirror lose peer-to-peer; the other pair keeps it.
    auto& dg = *group;
    // The last group still has a fabric drive at member 3. Without this reset the pair of 0 and 3
    // would be false for that reason and the copyback case would prove nothing about it.
    for (const auto& pd : drives) {
        pd->pd_type = PCI;
        pd->transient_flags = 0;
    }
    // The destination is not among the group's members; the record takes it from the copyback task
    // and adds it after the four members.
    auto dst = make_members({ON})[0];
    dst->pd_type = PCI;
    dst->transient_flags = KMEM;
    dg.copyback = CopybackTask{true, drives[1], dst, false};
    const auto& info = record_of(dg);
    // The source is given as a member index, here 1, and the destination is found at index 4, one
    // past the last member.
    EXPECT_EQ(info.copyback_src_dg_pdidx(), 1u);
    ASSERT_EQ(info.pds_info_size(), 5);
    EXPECT_EQ(info.pds_info(4).pd_id(), static_cast<uint32_t>(dst->pd_id));
    // The destination in kernel memory fails by itself and takes along the source, member 1, and
    // the source's mirror, 4 - 1 - 1 = 2. Members 0 and 3 form the untouched pair.
    EXPECT_EQ(p2p({info.pds_info().begin(), info.pds_info().end()}),
              (std::vector<bool>{true, false, false, true, false}));
    EXPECT_EQ(dg.get_current_task(), static_cast<uint32_t>(qrapi::RBT_COPYBACK));
    // The copyback task is still set, so this shows that a pending transform comes before it when
    // the current task is chosen.
    dg.flags |= qrapi::DGF_NEED_TRANSFORM;
    EXPECT_EQ(dg.get_current_task(), static_cast<uint32_t>(qrapi::RBT_TRANSFORM));
}

TEST_F(UpdateInfoTest, SyncEndByMode) {
    struct Case {
        const char* name;
        qrapi::DriveGroupMode mode;
        size_t members;
        qrapi::DriveGroupState state;
        uint32_t flags;
        uint64_t end;
    };
    // With three members 1000003 / 3 * 8 is 333334 * 8 = 2666672, while multiplying first would
    // give 8000024 / 3 = 2666674. The remainder is what tells the two orders apart.
    constexpr uint64_t B = 1000003;  // not a multiple of any member count: divide first
    // The group's blocks are divided by the number of data members: all of them in RAID0, one less
    // in RAID5, two less in RAID6. RAID10 over four gives 2000006 / 4 * 8 = 4000008, and a resync
    // or a plain init ends at half of that, 2000004, while a zero init runs to the full end.
    const std::vector<Case> cases = {
        {"RAID0", qrapi::DGM_RAID0, 3, qrapi::DGS_OPTIMAL, 0, B / 3 * 8},
        {"RAID1", qrapi::DGM_RAID1, 2, qrapi::DGS_RESYNC, 0, B * 8},
        {"RAID10", qrapi::DGM_RAID10, 4, qrapi::DGS_OPTIMAL, 0, 2 * B / 4 * 8},
        {"RAID10 resync", qrapi::DGM_RAID10, 4, qrapi::DGS_RESYNC, 0, 2 * B / 4 * 8 / 2},
        {"RAID10 init", qrapi::DGM_RAID10, 4, qrapi::DGS_INIT, 0, 2 * B / 4 * 8 / 2},
        {"RAID10 zero init", qrapi::DGM_RAID10, 4, qrapi::DGS_INIT, qrapi::DGF_ZERO_INIT, 2 * B / 4 * 8},
        {"RAID5", qrapi::DGM_RAID5, 3, qrapi::DGS_OPTIMAL, 0, B / 2 * 8},
        {"RAID6", qrapi::DGM_RAID6, 5, qrapi::DGS_OPTIMAL, 0, B / 3 * 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size goes in through the group's record, and the state is set afterwards because the
        // end position is worked out from the state at the time of the call.
        auto& dg = build_from(record(c.mode, B), make_members(std::vector<Member>(c.members, ON)), c.flags);
        dg.state = c.state;
        EXPECT_EQ(dg.get_sync_end_pos(), c.end);
    }
}

// A changed speed is always stored, but it asks for a revalidation only if it is the speed in use;
// an unchanged one does neither. Each speed is tried through its own setter and through set_speed
// with its key, which must behave alike.
TEST_F(UpdateInfoTest, SpeedSettersPersistChangesAndRevalidateOnlyTheSpeedInUse) {
    struct Case {
        const char* key;
        Speed QorinDriveGroup::*field;
        void (QorinDriveGroup::*setter)(Speed);
        Speed (qrapi::DriveGroupConfig::*stored)() const;
        std::function<void(QorinDriveGroup&)> in_use;  // null: never in use (no check runs)
    };
    // The state is captured by value, since the returned function runs long after this call has
    // ended.
    auto with_state = [](qrapi::DriveGroupState s) { return [s](QorinDriveGroup& dg) { dg.state = s; }; };
    const std::vector<Case> cases = {
        {"rebuild_speed", &QorinDriveGroup::rebuild_speed, &QorinDriveGroup::set_rebuild_speed,
         &qrapi::DriveGroupConfig::rebuild_speed, with_state(qrapi::DGS_RECOVERY)},
        {"init_speed", &QorinDriveGroup::init_speed, &QorinDriveGroup::set_init_speed,
         &qrapi::DriveGroupConfig::init_speed, with_state(qrapi::DGS_INIT)},
        {"resync_speed", &QorinDriveGroup::resync_speed, &QorinDriveGroup::set_resync_speed,
         &qrapi::DriveGroupConfig::resync_speed, with_state(qrapi::DGS_RESYNC)},
        {"cc_speed", &QorinDriveGroup::cc_speed, &QorinDriveGroup::set_cc_speed, &qrapi::DriveGroupConfig::cc_speed,
         nullptr},
        {"copyback_speed", &QorinDriveGroup::copyback_speed, &QorinDriveGroup::set_copyback_speed,
         &qrapi::DriveGroupConfig::copyback_speed,
         [](QorinDriveGroup& dg) {
             // Copyback speed needs both parts: an optimal state, so that no state-bound speed is
             // picked, and a running task.
             dg.state = qrapi::DGS_OPTIMAL;
             dg.copyback = CopybackTask{true, dg.members[0], dg.members[1], false};
         }},
        {"transform_speed", &QorinDriveGroup::transform_speed, &QorinDriveGroup::set_transform_speed,
         &qrapi::DriveGroupConfig::transform_speed, [](QorinDriveGroup& dg) { dg.flags |= qrapi::DGF_TRANSFORMING; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The group is built again for each way in, so the stored record starts from the
        // placeholder both times.
        for (bool through_key : {false, true}) {
            auto& dg = build(qrapi::DGM_RAID1, {ON, ON});
            dg.state = qrapi::DGS_OPTIMAL;
            auto set = [&](Speed s) {
                // Both marks are dropped before every call, so a true value afterwards can only
                // come from that call.
                dg.need_revalidate = dg.ctlr->update_pending = false;
                through_key ? dg.set_speed(c.key, s) : (dg.*c.setter)(s);
            };
            // Writing the field directly leaves the stored record behind. Setting the same value
            // then shows that the setter compares with the field and returns without storing: the
            // record keeps its placeholder.
            dg.*c.field = qrapi::RBS_LOW;  // the record still holds the placeholder
            set(qrapi::RBS_LOW);
            EXPECT_EQ((stored().*c.stored)(), qrapi::RBS_PLACE_HOLDER);
            EXPECT_FALSE(dg.need_revalidate || dg.ctlr->update_pending);

            set(qrapi::RBS_HIGH);  // not the speed the core runs now
            EXPECT_EQ(dg.*c.field, qrapi::RBS_HIGH);
            EXPECT_EQ((stored().*c.stored)(), qrapi::RBS_HIGH);
            // The group is optimal with no task, so none of the speeds is in use yet: the value is
            // stored, but the core needs no new record.
            EXPECT_FALSE(dg.need_revalidate || dg.ctlr->update_pending);

            if (!c.in_use) continue;
            // Now the same speed becomes the one in use, and the next change must mark the group
            // and its controller as well as being stored.
            c.in_use(dg);
            set(qrapi::RBS_NORMAL);
            EXPECT_EQ((stored().*c.stored)(), qrapi::RBS_NORMAL);
            EXPECT_TRUE(dg.need_revalidate && dg.ctlr->update_pending);
        }
    }
}

class UpdateInfoDeath : public DGTest {};

TEST_F(UpdateInfoDeath, RecordOfAGroupNotActiveOnTheController) {
    auto& dg = build(qrapi::DGM_RAID1, {ON, ON});
    dg.build_update_info();
    // The call runs in a child process, so this group lives on. A record has been built, yet
    // asking for it ends the process while the group is not in an active state. An exit status
    // keeps only the low eight bits: 999 & 0xff is 231.
    EXPECT_EXIT(dg.get_update_info(0), testing::ExitedWithCode(999 & 0xff), "");
    dg.state = qrapi::DGS_OPTIMAL;
    // The group is active now, so it is the argument that ends the process: the record is there
    // for 0 and not for 1.
    EXPECT_EXIT(dg.get_update_info(1), testing::ExitedWithCode(999 & 0xff), "");
    EXPECT_EQ(dg.get_update_info(0).dg_id(), 0u);
}

// Namespace tables, legacy offsets and the pre-resume against the kernel-module stand-in and the
// fake core's request log.
class CoreTablesTest : public DGKmodTest {
protected:
    // An active group of `mode` over ONLINE members with VDs 0 .. vd_count - 1, each of one stripe
    // group; nothing sent to the core yet.
    QorinDriveGroup& active(qrapi::DriveGroupMode mode, size_t members, int vd_count, uint32_t flags = 0) {
        auto cfg = record_over(mode, make_members(std::vector<Member>(members, ON)), qrapi::DGF_ALLOC_TABLE | flags);
        add_vds(cfg, vd_count, 512, 512);
        EXPECT_EQ(create(cfg, true), 0);
        group->state = qrapi::DGS_OPTIMAL;
        take_record_as_loaded();
        // 256 stripes make one stripe group, so each VD gets the smallest whole piece.
        for (int i = 0; i < vd_count; ++i) EXPECT_EQ(group->allocator->alloc_vd_ranges(i, 256), 0);
        // Calls logged while the group was being created are dropped, so the tests count only what
        // they cause themselves.
        fake().clear_calls();
        settle();
        return *group;
    }
    FakeCore& fake() { return online->fake; }
    // A failed core call kicks the core out, which joins the heartbeat: let it end first.
    void let_core_fail() {
        // The flag falls before the clock lets its waiters go, so a heartbeat that wakes up finds
        // it already false.
        online->ctlr->heartbeat_running = false;
        online->clock.release_all();
    }
    // Gives the namespace table and legacy offset calls since the last look, in order, as short
    // strings, and empties the log. Other calls are left out but dropped as well, so a test that
    // needs a request's contents must read them before calling this.
    std::vector<std::string> rpcs() {
        std::vector<std::string> out;
        for (const auto& call : fake().calls()) {
            if (call.rpc == "GdevNsTblSetup")
                out.push_back("set " + std::to_string(call.as<qrcore::GdevNsTblSetupReq>().ns_id()));
            else if (call.rpc == "GdevNsTblClear")
                out.push_back("clear " + std::to_string(call.as<qrcore::GdevNsTblClearReq>().ns_id()));
            else if (call.rpc.rfind("GdevLegacyOff", 0) == 0)
                out.push_back(call.rpc);
        }
        fake().clear_calls();
        return out;
    }
    using Rpcs = std::vector<std::string>;
};

TEST_F(CoreTablesTest, FullSetUpOnceThenOnlyChangedVDs) {
    auto& dg = active(qrapi::DGM_RAID5, 3, 2);
    dg.vds.at(1).flags = 0x10;
    dg.vds.at(1).transformed_pos = 99;
    dg.setup_ns_table();
    // The requests are taken here because rpcs() further down empties the log.
    const auto sets = fake().calls("GdevNsTblSetup");
    ASSERT_EQ(sets.size(), 2u);
    const auto req = sets[1].as<qrcore::GdevNsTblSetupReq>();
    EXPECT_EQ(req.dg_id(), 0);
    // Namespace ids start at 1 and VD ids at 0, so VD 1 is sent as namespace 2.
    EXPECT_EQ(req.ns_id(), 2);
    // Only data members count: three RAID5 members give a width of 2.
    EXPECT_EQ(req.stripe_width(), 2);
    EXPECT_EQ(req.block_num(), 1024u);
    EXPECT_EQ(req.flags(), 0x10u);
    EXPECT_EQ(req.transformed_pos(), 99u);
    EXPECT_EQ(req.alloc_ranges().SerializeAsString(), dg.get_vd_ranges(1).SerializeAsString());
    EXPECT_EQ(req.alloc_ranges().ranges_size(), 1);
    EXPECT_EQ(rpcs(), (Rpcs{"set 1", "set 2"}));
    EXPECT_TRUE(dg.transient_flags & qrapi::DGTF_NS_TABLE_SET);

    dg.setup_ns_table();
    EXPECT_EQ(rpcs(), Rpcs{});

    // VD 1 changed and VD 5 is gone: cleared then set, and only cleared.
    dg.changed_vds = {{5, true}, {1, true}};
    dg.transient_flags |= qrapi::DGTF_HAS_VD_CHANGE;
    dg.transient_clear_mask |= qrapi::DGTF_HAS_VD_CHANGE;
    dg.setup_ns_table();
    EXPECT_EQ(rpcs(), (Rpcs{"clear 2", "set 2", "clear 6"}));
    EXPECT_TRUE(dg.changed_vds.empty());
    // The mark must leave both the flags and the clear mask once the changes have been sent.
    EXPECT_EQ((dg.transient_flags | dg.transient_clear_mask) & qrapi::DGTF_HAS_VD_CHANGE, 0u);
}

TEST_F(CoreTablesTest, FailedTableMarksTheVDUntilASuccess) {
    auto& dg = active(qrapi::DGM_RAID1, 2, 2);
    let_core_fail();
    fake().answer("GdevNsTblSetup", grpc::StatusCode::INTERNAL, "no room");
    dg.setup_ns_table();
    // Both messages are expected, because a failure on the first VD must not keep the walk from
    // trying the second.
    EXPECT_TRUE(log.contains("DG0: Failed to setup namespace table: ns=1"));
    EXPECT_TRUE(log.contains("DG0: Failed to setup namespace table: ns=2"));
    for (auto& [id, vd] : dg.vds) {
        EXPECT_TRUE(vd.ns_table_failed);
        EXPECT_TRUE(vd.transient_flags & qrapi::VDTF_NEED_UPDATE);
        // Cleared here so that the mark seen after the successful try is one that try has set.
        vd.transient_flags = 0;
    }
    EXPECT_TRUE(dg.transient_flags & qrapi::DGTF_NS_TABLE_SET);  // the walk went through

    fake().answer("GdevNsTblSetup", grpc::StatusCode::OK);
    // With the mark still set the next call would take the tables as sent and look only at changed
    // VDs, of which there are none, so the failed ones would not be tried again.
    dg.transient_flags &= ~static_cast<uint32_t>(qrapi::DGTF_NS_TABLE_SET);  // as after the core came back
    dg.setup_ns_table();
    for (auto& [id, vd] : dg.vds) {
        EXPECT_FALSE(vd.ns_table_failed);
        EXPECT_TRUE(vd.transient_flags & qrapi::VDTF_NEED_UPDATE);  // the device learns the table is back
    }
}

// Three members, VD 0 in its old layout over stripes [256, 512), [1024, 1536) and [2048, 2304):
// the first range lies where rotation 0 meets rotation 1 (offset 2), the second lines up, the third
// differs by 1.
TEST_F(CoreTablesTest, LegacyOffsetsOfVDsStillToTransform) {
    // The group starts with no VDs, because the allocation below must have exact positions and the
    // old layout mark, which the ordinary allocation in active() does not give.
    auto& dg = active(qrapi::DGM_RAID5, 3, 0, qrapi::DGF_NEED_TRANSFORM);
    VDRange range;
    // The arguments are a start and a length, so this is [256, 512).
    range.ranges.insert(256, 256);
    range.ranges.insert(1024, 512);
    range.ranges.insert(2048, 256);
    range.need_transform = true;
    ASSERT_EQ(dg.allocator->add_vd_ranges(0, range), 0);
    qrapi::VirtualDriveConfig vcfg;
    vcfg.set_vd_id(0);
    GPUNVMeDev* vd = dg.init_vd(vcfg);
    ASSERT_NE(vd, nullptr);
    vd->flags = qrapi::VDF_NEED_TRANSFORM;
    // Halfway through the first range, which is 256 stripes long.
    vd->transformed_pos = 128;

    dg.setup_legacy_offset();
    auto sent = fake().calls("GdevLegacyOffSetup");
    ASSERT_EQ(sent.size(), 1u);
    const auto list = sent[0].as<qrcore::GdevLegacyOffSetupReq>().dg_legacy_ol();
    // Three ranges give two entries, because the one at 1024 lines up and needs no offset.
    ASSERT_EQ(list.offsets_size(), 2);
    // Positions are sent in stripe groups of 256: 256 / 256 = 1 here and 2048 / 256 = 8 for the
    // other entry.
    EXPECT_EQ(list.offsets(0).sg_idx(), 1u);
    EXPECT_EQ(list.offsets(0).sg_len(), 1u);
    // The offsets fit the VD's own stripe group index minus the drive group's, modulo three
    // members: 0 - 1 gives 2, 1 - 4 gives 0 and so no entry, and 3 - 8 gives 1.
    EXPECT_EQ(list.offsets(0).pq_off(), 2u);
    // The progress is sent as a position in the drive group: start 256 plus 128 done is 384. The
    // last range has not been reached, so its value is 0.
    EXPECT_EQ(list.offsets(0).tf_off(), 256u + 128u);
    EXPECT_EQ(list.offsets(1).sg_idx(), 8u);
    EXPECT_EQ(list.offsets(1).sg_len(), 1u);
    EXPECT_EQ(list.offsets(1).pq_off(), 1u);
    EXPECT_EQ(list.offsets(1).tf_off(), 0u);
    EXPECT_TRUE(dg.legacy_offsets_sent);
    fake().clear_calls();

    // The first range wholly transformed gives no entry.
    vd->transformed_pos = 256;
    dg.setup_legacy_offset();
    sent = fake().calls("GdevLegacyOffSetup");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].as<qrcore::GdevLegacyOffSetupReq>().dg_legacy_ol().offsets_size(), 1);
    fake().clear_calls();

    // A failed set-up asks for another try at the next commit.
    let_core_fail();
    fake().answer("GdevLegacyOffSetup", grpc::StatusCode::INTERNAL);
    // Cleared first, so that the mark below can only come from the failed call.
    dg.need_revalidate = false;
    dg.setup_legacy_offset();
    EXPECT_TRUE(log.contains("DG0: Failed to setup legacy offset list"));
    EXPECT_TRUE(dg.need_revalidate);
    fake().clear_calls();

    // Nothing left in the old layout: the group's mark goes (persisted) and the list is withdrawn.
    vd->flags = 0;
    dg.setup_legacy_offset();
    // A list was accepted earlier, so it has to be withdrawn and not just left unsent.
    EXPECT_EQ(rpcs(), Rpcs{"GdevLegacyOffClear"});
    EXPECT_FALSE(dg.flags & qrapi::DGF_NEED_TRANSFORM);
    EXPECT_FALSE(stored().flags() & qrapi::DGF_NEED_TRANSFORM);
    EXPECT_FALSE(dg.legacy_offsets_sent);
    dg.setup_legacy_offset();  // the mark is gone: nothing more
    EXPECT_EQ(rpcs(), Rpcs{});
}

TEST_F(CoreTablesTest, PreResumeStopsAtAFailedMemberReset) {
    auto& dg = active(qrapi::DGM_RAID1, 2, 1);
    drives[0]->transient_flags |= qrapi::PDTF_NEED_RESET;
    drives[0]->fail_rc[MemoryDrive::OP_RESET] = -EIO;
    // The caller gets -EBUSY and not the drive's own -EIO.
    EXPECT_EQ(dg.pre_resume(), -EBUSY);
    // The reset comes before everything else: after its failure there is no record, no dirty mark
    // and no table call, so the pre-resume can simply be run again.
    EXPECT_FALSE(dg.have_update_info());
    EXPECT_FALSE(dg.flags & qrapi::DGF_DIRTY);
    EXPECT_EQ(rpcs(), Rpcs{});

    drives[0]->fail_rc[MemoryDrive::OP_RESET] = 0;
    EXPECT_EQ(dg.pre_resume(), 0);
    EXPECT_TRUE(dg.flags & qrapi::DGF_DIRTY);
    // The tables are sent during the pre-resume itself, while the record is only made ready for
    // the resume to pick up.
    EXPECT_EQ(rpcs(), Rpcs{"set 1"});
    ASSERT_TRUE(dg.have_update_info());
    EXPECT_EQ(dg.get_update_info(0).dg_id(), 0u);
    dg.clear_update_info();
    EXPECT_FALSE(dg.have_update_info());
}

// The commit order on the fake core: a new group reaches the core with its record once.
TEST_F(CoreTablesTest, CommitOfANewGroup) {
    auto cfg = record_over(qrapi::DGM_RAID5, make_members({ON, ON, ON, ON}));
    ASSERT_EQ(create(cfg, true), 0);
    group->request_revalidate();  // as the creation request does
    mark_members_used();
    CommitDriver driver;
    driver.ctlrs = {{0u, controller()}};
    // The driver's map takes the group over and the fixture's pointer is empty from here on, so
    // the rest of the test goes through `dg`.
    driver.dgs = {{0, std::shared_ptr<QorinDriveGroup>(std::move(group))}};
    QorinDriveGroup& dg = *driver.dgs.at(0);
    fake().clear_calls();

    driver.commit();
    EXPECT_EQ(fake().calls("LauncherPause").size(), 1u);
    const auto resumes = fake().calls("LauncherResume");
    ASSERT_EQ(resumes.size(), 1u);
    const auto info = resumes[0].as<qrcore::CoreResumeInfo>();
    ASSERT_EQ(info.dg_active_map().size(), 1u);
    // The resume carries two maps: which groups are active, and the records of those with
    // something new to say. A new group must be in both.
    EXPECT_TRUE(info.dg_active_map().at(0));
    ASSERT_EQ(info.dg_update_map().count(0), 1u);
    const auto& rec = info.dg_update_map().at(0);
    EXPECT_EQ(rec.state(), qrapi::DGS_OPTIMAL);
    EXPECT_EQ(rec.backend_nr(), 4u);
    EXPECT_EQ(rec.pds_info_size(), 4);
    // A new group and its drives report a queue-pair reset without the test asking for one.
    EXPECT_TRUE(rec.qp_reset());
    EXPECT_TRUE(rec.pds_info(0).qp_reset());
    EXPECT_EQ(dg.state, qrapi::DGS_OPTIMAL);
    EXPECT_FALSE(dg.paused);
    // The record is dropped once the resume has used it, so a later commit cannot send it a second
    // time.
    EXPECT_FALSE(dg.have_update_info());
    EXPECT_FALSE(controller()->update_pending);
    EXPECT_EQ(recorder.ops(0).back(), "resume");
    // The notices went with that record.
    EXPECT_EQ(dg.transient_flags & qrapi::DGTF_QP_RESET, 0u);
    for (const auto& pd : drives) EXPECT_EQ(pd->transient_flags & qrapi::PDTF_NEED_NOTIFY_RESET, 0u);

    fake().clear_calls();
    // With nothing pending the commit must not disturb the core at all, not even with a pause and
    // an empty resume.
    driver.commit();
    EXPECT_TRUE(fake().calls("LauncherPause").empty());
    EXPECT_TRUE(fake().calls("LauncherResume").empty());
    driver.worker_pass();
    EXPECT_TRUE(controller()->state == qrapi::CTS_ONLINE);
    // The map has held the group since it was moved in, so `dg` must not be used after this.
    driver.dgs.clear();
}

}  // namespace
}  // namespace dg_test
