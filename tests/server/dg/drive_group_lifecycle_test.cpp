// The drive-group factory, its kernel instance and its removal, against the kernel-module stand-in.
#include "tests/server/dg/dg_fixture.h"

#include "server/pd/qorin_physical_drive.h"

#include "common/kmod/qorin_kmod_ioctl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace dg_test;

constexpr uint32_t INIT = qrapi::DGF_INIT;
constexpr uint32_t ZERO = qrapi::DGF_ZERO_INIT;
constexpr uint32_t TABLE = qrapi::DGF_ALLOC_TABLE;

class DGFactory : public DGKmodTest {
protected:
    // Made anew for each refusal case and put into the drive map beside the members, so a record
    // can name a drive that exists yet does not belong to the group.
    std::shared_ptr<MemoryDrive> spare;  // a drive outside the group
};

// One factory case: the members' rotation and deallocation answers, the stored init type, flags
// and sync position, and what the factory must make of them.
struct FactoryCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    // Each value becomes the drive's answer to a deallocation, with 0 meaning it goes through.
    std::vector<int> dealloc_rc;  // per member; its size is the member count
    bool hdd;                     // the last member rotates
    qrapi::DriveGroupInitType init;
    uint32_t flags;
    bool is_new;
    bool skip_dealloc;
    int rc;
    // Bits that must be set afterwards, while want_clear holds those that must be gone. A bit in
    // neither mask, such as DGF_ALLOC_TABLE, is not tested by the masks.
    uint32_t want_set;
    uint32_t want_clear;
    // Not read when rc is nonzero, because the loop moves on before it looks at the group.
    uint64_t want_sync;
    // Counts calls, not successes. The row with -EIO on the second member expects 1 on all three,
    // so the third must still be asked although an earlier one failed.
    int dealloc_calls;  // per member
    // A null pointer means that no log line is checked for the case.
    const char* log;    // a line the factory must have logged
};

// The new groups cover init type against deallocation answers, the stored ones the dirty rule. A
// dirty RAID5 gains RESYNC and its position goes from 1234 to 0; a dirty RAID0 also goes to 0 but
// gets no RESYNC; with INCONSISTENT the 1234 stays. Stored groups expect no deallocation calls at
// all.
TEST_F(DGFactory, InitDeallocationAndDirtyRules) {
    // Nonzero, so that a position reset to 0 can be told from one that was kept.
    const uint64_t stored_sync = 1234;
    const FactoryCase cases[] = {
        {"default init on drives that deallocate", qrapi::DGM_RAID5, {0, 0, 0}, false, qrapi::DGIT_DEFAULT,
         TABLE | INIT | ZERO, true, false, 0, 0, INIT | ZERO, QorinDriveGroup::SYNC_DONE, 1, "DG0: Create DG0 end"},
        {"a member without deallocation keeps INIT", qrapi::DGM_RAID5, {0, -EOPNOTSUPP, 0}, false,
         qrapi::DGIT_DEFAULT, TABLE | INIT, true, false, 0, INIT, ZERO, stored_sync, 1, nullptr},
        {"a rotating member adds ZERO_INIT", qrapi::DGM_RAID5, {0, -EOPNOTSUPP, 0}, true, qrapi::DGIT_DEFAULT,
         TABLE | INIT, true, false, 0, INIT | ZERO, 0, stored_sync, 1, nullptr},
        {"background init with skip-dealloc deallocates nothing", qrapi::DGM_RAID5, {0, 0, 0}, false,
         qrapi::DGIT_BACKGROUND, TABLE | INIT, true, true, 0, INIT, ZERO, stored_sync, 0, nullptr},
        {"foreground init zeroes", qrapi::DGM_RAID5, {0, 0, 0}, false, qrapi::DGIT_FOREGROUND, TABLE | INIT, true,
         false, 0, INIT | ZERO, 0, stored_sync, 1, nullptr},
        {"force-clean deallocates nothing", qrapi::DGM_RAID1, {0, 0}, false, qrapi::DGIT_FORCE_CLEAN, TABLE | INIT,
         true, false, 0, INIT, ZERO, stored_sync, 0, nullptr},
        {"a deallocation error", qrapi::DGM_RAID5, {0, -EIO, -EOPNOTSUPP}, false, qrapi::DGIT_DEFAULT, TABLE | INIT,
         true, false, -EIO, 0, 0, 0, 1, "DG0: PD dealloc failed. rc = -5"},
        {"a stored dirty group resyncs", qrapi::DGM_RAID5, {0, 0, 0}, false, qrapi::DGIT_DEFAULT,
         TABLE | qrapi::DGF_DIRTY, false, false, 0, qrapi::DGF_RESYNC | qrapi::DGF_DIRTY, 0, 0, 0, nullptr},
        {"a dirty RAID0 has nothing to resync", qrapi::DGM_RAID0, {0, 0}, false, qrapi::DGIT_DEFAULT,
         TABLE | qrapi::DGF_DIRTY, false, false, 0, qrapi::DGF_DIRTY, qrapi::DGF_RESYNC, 0, 0, nullptr},
        {"a dirty zero-initialising group is clean", qrapi::DGM_RAID5, {0, 0, 0}, false, qrapi::DGIT_DEFAULT,
         TABLE | qrapi::DGF_DIRTY | INIT | ZERO, false, false, 0, INIT | ZERO, qrapi::DGF_DIRTY | qrapi::DGF_RESYNC,
         0, 0, nullptr},
        {"a dirty inconsistent group keeps its position", qrapi::DGM_RAID5, {0, 0, 0}, false, qrapi::DGIT_DEFAULT,
         TABLE | qrapi::DGF_DIRTY | qrapi::DGF_INCONSISTENT, false, false, 0, qrapi::DGF_DIRTY, qrapi::DGF_RESYNC,
         stored_sync, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Member> list(c.dealloc_rc.size(), ON);
        auto pds = make_members(list);
        for (size_t i = 0; i < pds.size(); ++i) pds[i]->fail_rc[MemoryDrive::OP_DEALLOC] = c.dealloc_rc[i];
        // Only the last member can rotate. In the rotating row that is a different drive from the
        // one that refuses deallocation, so the two conditions need not meet on one member for
        // ZERO_INIT to be added.
        pds.back()->hdd = c.hdd;
        auto cfg = record_over(c.mode, pds, c.flags);
        cfg.set_init_type(c.init);
        cfg.set_sync_pos(stored_sync);
        ASSERT_EQ(create(cfg, c.is_new, c.skip_dealloc), c.rc);
        // Checked before the branch on rc, so the count also holds for the case that fails.
        for (const auto& pd : pds) EXPECT_EQ(pd->calls[MemoryDrive::OP_DEALLOC], c.dealloc_calls);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log));
        }
        if (c.rc != 0) {
            // A failed creation must not have reached the kernel module, and the checks below need
            // a built group.
            EXPECT_TRUE(recorder.ops(0).empty());
            continue;
        }
        EXPECT_EQ(group->flags & c.want_set, c.want_set);
        EXPECT_EQ(group->flags & c.want_clear, 0u);
        EXPECT_EQ(group->sync_pos, c.want_sync);
        // The flags the factory worked out must also be in the stored record, not just in memory.
        EXPECT_EQ(stored().flags(), group->flags);
        EXPECT_EQ(recorder.ops(0), std::vector<std::string>{"create"});
        // The read starts 0x200000 bytes past the end of the member's nr_sects sectors. Sixteen
        // bytes that are not all zero show that something was written there; the content itself is
        // not compared.
        if (c.is_new) {
            // The first allocation record lies on every member.
            for (const auto& pd : pds)
                EXPECT_NE(pd->image_at(pd->nr_sects * 512 + 0x200000, 16), std::string(16, '\0'));
        }
    }
}

// Records that name what is absent or cannot be built are refused before anything is touched.
TEST_F(DGFactory, RefusesRecordsItCannotBuild) {
    struct Case {
        const char* name;
        // Turns a valid two-member RAID1 record into one with a single defect.
        std::function<void(qrapi::DriveGroupConfig&)> edit;
        const char* log;
    };
    const Case cases[] = {
        {"negative preferred controller", [](auto& c) { c.set_prefer_controller(-1); },
         "Build DG0 into prefer ctlr-1 failed, ctlr id should not be negative."},
        {"absent preferred controller", [](auto& c) { c.set_prefer_controller(1); },
         "Build DG0 into prefer ctlr1 failed, ctlr not found."},
        {"absent member", [](auto& c) { (*c.mutable_physical_drives_map())[1] = "nqn.test:absent"; },
         "Device not found: guid = nqn.test:absent"},
        {"member keys 0 and 2",
         [](auto& c) {
             // Copies the second member to key 2 before erasing key 1. Two members remain, so the
             // valid keys are 0 and 1, and key 2 falls outside although the count is right.
             auto& m = *c.mutable_physical_drives_map();
             m[2] = m[1];
             m.erase(1);
         },
         "Build DG0 failed, member index 2 is outside 0 to 1."},
        {"33 members",
         [](auto& c) {
             // Adds keys 2 to 32, which is 31 entries on top of the two already there, 33 in all.
             for (int i = 2; i < 33; ++i) (*c.mutable_physical_drives_map())[i] = "nqn.test:more" + std::to_string(i);
         },
         "Build DG0 failed, 33 members are more than 32."},
        {"absent copyback source",
         [this](auto& c) {
             auto* cb = c.mutable_copyback_config();
             cb->set_running(true);
             cb->set_src_pd_guid("nqn.test:gone");
             cb->set_dst_pd_guid(spare->guid);
         },
         "Copyback DG0 missing srouce PD:nqn.test:gone"},
        {"absent copyback destination",
         [this](auto& c) {
             auto* cb = c.mutable_copyback_config();
             cb->set_running(true);
             cb->set_src_pd_guid(drives[0]->guid);
             cb->set_dst_pd_guid("nqn.test:gone");
         },
         "Copyback DG0 missing destination PD:nqn.test:gone"},
        {"copyback source not a member",
         [this](auto& c) {
             // Both drives are in the map passed to the factory, so looking them up succeeds and
             // the refusal has to come from the source not being a member.
             auto* cb = c.mutable_copyback_config();
             cb->set_running(true);
             cb->set_src_pd_guid(spare->guid);
             cb->set_dst_pd_guid(drives[0]->guid);
         },
         nullptr},
        {"copyback without its drives", [](auto& c) { c.mutable_copyback_config()->set_running(true); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pds = make_members({ON, ON});
        auto cfg = record_over(qrapi::DGM_RAID1, pds);
        cfg.set_init_type(qrapi::DGIT_DEFAULT);
        spare = make_members({ON})[0];
        // The edits run only now because some of them read the guids of spare and drives[0], which
        // belong to this round's drives.
        c.edit(cfg);
        PDMap map = drive_map();
        map[spare->guid] = spare;
        group.reset();
        settle();
        // Only controller 0 is offered, which is what makes a preferred controller 1 absent.
        auto [made, rc] = QorinDriveGroup::create(cfg, map, {{0u, controller()}}, machine.server, true, false);
        EXPECT_EQ(made, nullptr);
        // The code is the same for every refusal, so just the log line tells one cause from
        // another.
        EXPECT_EQ(rc, -ENXIO);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
        // The record has default init and is passed as new without skipping deallocation, for
        // which the table above expects one call per member. Zero calls therefore show that the
        // refusal came first.
        for (const auto& pd : pds) EXPECT_EQ(pd->calls[MemoryDrive::OP_DEALLOC], 0);
        EXPECT_TRUE(recorder.ops(0).empty());
    }
}

TEST_F(DGFactory, CopybackOfAMemberIsResumed) {
    auto pds = make_members({ON, ON});
    auto dst = make_members({ON})[0];
    auto cfg = record_over(qrapi::DGM_RAID1, pds);
    auto* cb = cfg.mutable_copyback_config();
    cb->set_running(true);
    cb->set_src_pd_guid(pds[1]->guid);
    cb->set_dst_pd_guid(dst->guid);
    cb->set_spare(true);
    // The destination joins the fixture's drives but not the record's member map; the group must
    // still end up with 2 members.
    drives.push_back(dst);
    ASSERT_EQ(create(cfg), 0);
    EXPECT_TRUE(group->copyback.running);
    // Compares pointers, so the guid in the record must have been resolved to the very same drive
    // object.
    EXPECT_EQ(group->copyback.src, pds[1]);
    EXPECT_EQ(group->copyback.dst, dst);
    EXPECT_TRUE(group->copyback.spare);
    EXPECT_EQ(group->members.size(), 2u);
}

TEST_F(DGFactory, KernelRefusalDestroysTheHalfBuiltGroup) {
    auto pds = make_members({ON, ON});
    pds[1]->instance = 5;  // a drive the module does not have
    // The caller gets -EIO, while the module's own answer, -19, appears only in the log.
    ASSERT_EQ(create(record_over(qrapi::DGM_RAID1, pds)), -EIO);
    EXPECT_TRUE(log.contains("DG0: Can not create DG in kernel module: -19"));
    EXPECT_TRUE(log.contains("Failed to start DG0"));
    EXPECT_TRUE(log.contains("DG0: Start with PD" + pds[1]->pdid_str + " (qpd5)"));
    EXPECT_TRUE(recorder.ops(0).empty());
}

// ---- The kernel record ----

class DGKernelRecord : public DGKmodTest {
protected:
    // Returns a reference into reqs, which keeps the recorded requests alive for the test. Calling
    // it again replaces them and invalidates the earlier reference.
    const qorin_dg_nvme_dev& created() {
        reqs = recorder.requests();
        EXPECT_EQ(reqs.size(), 1u);
        // EXPECT_EQ does not stop the test, so a blank request keeps the reference valid after the
        // failure has been noted.
        if (reqs.empty()) reqs.emplace_back();
        return reqs[0].create;
    }
    // Takes the length explicitly because these fields are padded with spaces and may fill up
    // without a terminating zero.
    static std::string text(const char* field, size_t n) { return std::string(field, n); }
    std::vector<KmodDGRecorder::Request> reqs;
};

TEST_F(DGKernelRecord, FourMemberRaid6) {
    auto pds = make_members({ON, ON, ON, ON});
    auto cfg = record_over(qrapi::DGM_RAID6, pds, TABLE | qrapi::DGF_VWC_ON);
    cfg.set_model("ABCDEFGH");
    cfg.set_serial("S123");
    cfg.set_strip_shift(3);
    cfg.set_block_num(3ull << 18);
    ASSERT_EQ(create(cfg), 0);
    const qorin_dg_nvme_dev& d = created();
    // Some bytes of the record are checked by their offset from its start.
    const auto* raw = reinterpret_cast<const uint8_t*>(&d);
    EXPECT_EQ(d.ctlr_id, 0);
    EXPECT_EQ(static_cast<uint32_t>(d.socket_idx), 0xFFFFFFFFu);  // the controller has no NUMA node
    EXPECT_EQ(d.dg_id, 0);
    EXPECT_EQ(d.block_num, 3ull << 18);
    EXPECT_EQ(d.state, 2);  // not decided yet
    EXPECT_EQ(d.const_2048, 2048);
    // Not the number of data members, which would be 2 for a RAID6 of four. The mirror with a
    // fabric member expects 0 here.
    EXPECT_EQ(d.data_drives, 1);
    EXPECT_STREQ(d.nqn, "nqn.test:dg0");
    EXPECT_EQ(text(d.model, 40), "ABCDEFGH" + std::string(32, ' '));
    EXPECT_EQ(text(d.serial, 20), "S123" + std::string(16, ' '));
    EXPECT_EQ(text(d.fw_rev, 8), QorinDriveGroup::FW_REV + std::string(8 - QorinDriveGroup::FW_REV.size(), ' '));
    EXPECT_EQ(raw[359], 9);
    EXPECT_EQ(raw[360], 2);
    EXPECT_EQ(raw[361], 1);
    EXPECT_EQ(raw[362], 1);
    EXPECT_EQ(raw[363], 1);
    EXPECT_EQ(d.raid_mode, qrapi::DGM_RAID6);
    EXPECT_EQ(raw[368], 4);
    EXPECT_EQ(raw[369], 3);
    // A member word holds the kernel instance in its upper 16 bits and the drive state in the
    // lower ones. 0xFFFF stands for a drive without an instance.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d.members[i], 0xFFFF0000u | qrapi::PDS_ONLINE) << i;
    // Unused slots are plain zero, which differs from a member that has no instance.
    for (int i = 4; i < QORIN_MAX_DG_MEMBERS; ++i) EXPECT_EQ(d.members[i], 0u) << i;
    EXPECT_EQ(count_lines("DG0: Start without PD"), 4u);
    // 3 << 18 is 786432 blocks, which at 4096 bytes each makes 3221225472 bytes.
    EXPECT_TRUE(log.contains("DG0: Start DG0 end (mode RAID6 size " + std::to_string((3ull << 18) * 4096) + " bytes)"));
}

TEST_F(DGKernelRecord, MirrorWithAFabricMemberLeavesTheGpuPath) {
    auto pds = make_members({ON, MS});
    pds[1]->pd_type = qrapi::PDT_NVME_FABRIC;
    ASSERT_EQ(create(record_over(qrapi::DGM_RAID1, pds)), 0);
    const qorin_dg_nvme_dev& d = created();
    const auto* raw = reinterpret_cast<const uint8_t*>(&d);
    // This byte and the next are 2 and 1 for the RAID6 group above.
    EXPECT_EQ(raw[360], 0);
    EXPECT_EQ(raw[361], 0);
    EXPECT_EQ(d.data_drives, 0);
    // A missing member keeps its slot and reports its state there.
    EXPECT_EQ(d.members[1], 0xFFFF0000u | qrapi::PDS_MISSING);
}

TEST_F(DGKernelRecord, LongTextsAreCutToTheirFields) {
    auto pds = make_members({ON});
    auto cfg = record_over(qrapi::DGM_RAID0, pds);
    cfg.set_nqn(std::string(300, 'n'));
    cfg.set_model(std::string(50, 'm'));
    cfg.set_serial(std::string(30, 's'));
    controller()->numa_node = 0;
    ASSERT_EQ(create(cfg), 0);
    const qorin_dg_nvme_dev& d = created();
    // The conversion stops at the first zero byte, so 222 characters of the 300 survive with a
    // terminator behind them. Model and serial are cut from 50 to 40 and from 30 to 20 and fill
    // their fields completely.
    EXPECT_EQ(std::string(d.nqn), std::string(222, 'n'));
    EXPECT_EQ(text(d.model, 40), std::string(40, 'm'));
    EXPECT_EQ(text(d.serial, 20), std::string(20, 's'));
    EXPECT_EQ(d.socket_idx, 0);  // node 0's socket, as the module answers it
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&d)[361], 1);  // one PCIe-like member of a RAID0
}

TEST_F(DGKernelRecord, MemberWordsCarryTheInstancesTheModuleKnows) {
    // PD instance 3: a block device of the machine that the module wraps.
    std::ofstream(machine.root + "/dev/sdd") << "disk";
    qorin_blk_dev_param blk{};
    blk.minus_1 = -1;
    // Must match the instance given to the first member below; the module refuses a group that
    // names an instance it does not have.
    blk.pd_id = 3;
    blk.queue_nr = 64;
    ASSERT_EQ(qorin_record_set_text(blk.path, sizeof(blk.path), "/dev/sdd", false), 0);
    ASSERT_EQ(qorin_os_create_blk_dev(machine.server, &blk), 0);

    auto pds = make_members({ON, RB, MS});
    pds[0]->instance = 3;
    pds[0]->pd_type = qrapi::PDT_GENERIC_BLK;
    ASSERT_EQ(create(record_over(qrapi::DGM_RAID5, pds)), 0);
    const qorin_dg_nvme_dev& d = created();
    // 3 << 16 is 0x30000, with the online state in the low half.
    EXPECT_EQ(d.members[0], 3u << 16 | qrapi::PDS_ONLINE);
    EXPECT_EQ(d.members[1], 0xFFFF0000u | qrapi::PDS_REBUILD);
    EXPECT_EQ(d.members[2], 0xFFFF0000u | qrapi::PDS_MISSING);
    EXPECT_EQ(d.data_drives, 1);
    EXPECT_TRUE(log.contains("DG0: Start with PD" + pds[0]->pdid_str + " (qpd3)"));
    EXPECT_TRUE(log.contains("DG0: Start without PD" + pds[1]->pdid_str));
}

// ---- Removal ----

TEST_F(DGFactory, DestroyMakesEveryMemberLeave) {
    auto pds = make_members({ON, ON, ON});
    // Gives the members a group to leave, which the checks for dg_id -1 and a cleared PDF_USED
    // rely on.
    for (const auto& pd : pds) pd->join_dg(0, false, 0, 0);
    ASSERT_EQ(create(record_over(qrapi::DGM_RAID5, pds)), 0);
    // The kernel instance is taken down in a step of its own, before the group object is
    // destroyed.
    ASSERT_EQ(group->destroy_module_instance(false), 0);
    // Cleared first, so that finding it set afterwards proves destroy() did it.
    group->need_revalidate = false;
    group->destroy();
    EXPECT_TRUE(group->members.empty());
    EXPECT_TRUE(group->need_revalidate);
    for (const auto& pd : pds) {
        EXPECT_EQ(pd->dg_id, -1);
        EXPECT_FALSE(pd->flags & qrapi::PDF_USED);
    }
    EXPECT_TRUE(log.contains("DG0: Delete DG0 end"));
}

// Deleting a group that holds VDs is refused by the deletion handler first; here it is fatal. A
// group without controller or kernel module keeps the process small for the fork.
class DGDestroyDeath : public DGTest {};

TEST_F(DGDestroyDeath, GroupWithVDs) {
    auto cfg = record(qrapi::DGM_RAID1);
    (*cfg.mutable_virtual_drives_map())[0].set_vd_id(0);
    // The VD comes from the record alone, which is enough for destroy() to find the group
    // occupied.
    auto& dg = build_from(cfg, make_members({ON, ON}), 0, true);
    // The call runs in a child process, whose exit status keeps only the low 8 bits: 999 is 0x3E7,
    // so 0xE7 or 231 arrives.
    EXPECT_EXIT(dg.destroy(), testing::ExitedWithCode(999 & 0xff), "");
}

}  // namespace
