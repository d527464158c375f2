// LBA alerts on the service fixture: what each reported range becomes (a controller fix in pieces,
// a wipe of a drive in no group, a consistency check) and how the controllers' fixes end.
#include "tests/support/service_fixture.h"

#include "server/dg/cc_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/state_predicates.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Fix = std::tuple<uint32_t, uint64_t, uint32_t>;  // GPU instance, start, count - 1

class LbaAlertTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        settings("auto_fix_lba_alert = true\nenable_ure_repair = true\n");
        load_controllers();
        commit();
        members = add_drives(3);
        dg = create_group(qrapi::DGM_RAID5, members, 0);
        ASSERT_TRUE(dg);
        commit();
        ASSERT_TRUE(ActiveDGState(dg->state));
        for (size_t i = 0; i < members.size(); ++i) {
            // As the commit's reset for the group's controller leaves them.
            members[i]->reset_ctlr_id = 0;
            members[i]->instance = static_cast<int32_t>(10 + i);
        }
        spare = add_drives(1).at(0);
        clear_calls();
    }

    // The drive reports `ranges` (start, count in 4 KiB blocks) in its next LBA status.
    static void alert(MemoryDrive& pd, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
        pd.lba_status.clear();
        for (auto [start, count] : ranges) pd.lba_status.insert(start, count);
        pd.lba_alert_pending = true;
    }
    void pass() {
        std::lock_guard<std::mutex> hold(service->state_lock.plain());
        service->handle_pds_lba_alert();
    }
    // Controller `id`'s core reports `stage` at its next status fetch, which is made now.
    void report_stage(int id, qrapi::LBAAlertStage stage) {
        qrcore::GdevFetchStatusRes res;
        res.set_lba_alert_stage(stage);
        core(id).reply_once("GdevFetchStatus", res);
        ASSERT_EQ(service->ctlrs.at(static_cast<uint32_t>(id))->update_core_status(), 0);
    }
    // The fixes core `id` was asked to start since the last call.
    std::vector<Fix> fixes(int id) {
        std::vector<Fix> out;
        for (const auto& call : core(id).calls("GdevLBAAlertSet")) {
            auto req = call.as<qrcore::GdevLBAAlertSetReq2>();
            out.emplace_back(req.pd_qp_id(), req.slba(), req.nlb());
        }
        core(id).clear_calls();
        return out;
    }
    static std::vector<std::pair<uint64_t, uint64_t>> ranges(const QorinPhysicalDrive& pd) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (auto [start, count] : pd.lba_alert_ranges) out.emplace_back(start, count);
        return out;
    }
    bool cc_running() const {
        for (const auto& [id, task] : service->cc_mgr->tasks)
            if (task.running()) return true;
        return false;
    }

    std::vector<std::shared_ptr<MemoryDrive>> members;
    std::shared_ptr<QorinDriveGroup> dg;
    std::shared_ptr<MemoryDrive> spare;
};

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Either setting off: the alert is read and reported, and nothing is recorded, so nothing is fixed,
// wiped or checked.
TEST_F(LbaAlertTest, WithAutoFixOffAlertsAreOnlyRead) {
    for (const char* lines : {"auto_fix_lba_alert = false\nenable_ure_repair = true\n",
                              "auto_fix_lba_alert = true\nenable_ure_repair = false\n"}) {
        SCOPED_TRACE(lines);
        settings(lines);
        alert(*members[0], {{0x100, 4}});
        alert(*spare, {{0x100, 4}});
        const int reads = spare->lba_status_reads;
        pass();
        EXPECT_EQ(spare->lba_status_reads, reads + 1);
        for (auto* pd : {members[0].get(), spare.get()}) {
            EXPECT_FALSE(pd->lba_alert_pending);
            EXPECT_TRUE(pd->lba_alert_ranges.empty());
        }
        EXPECT_TRUE(fixes(0).empty());
        EXPECT_TRUE(spare->dealloc_ranges.empty());
        EXPECT_FALSE(cc_running());
    }
}

// 100 blocks are fixed 32 at a time, one fix per controller at a time: the next piece goes only
// after the core has reported the previous one ended. A failed piece is dropped all the same.
TEST_F(LbaAlertTest, ARangeIsFixedInPiecesOfAtMost32Blocks) {
    alert(*members[1], {{0x200, 100}});
    pass();
    EXPECT_EQ(fixes(0), (std::vector<Fix>{{11, 0x200, 31}}));
    EXPECT_EQ(ranges(*members[1]), (Ranges{{0x200, 100}}));

    for (auto stage : {qrapi::LBA_ALERT_START, qrapi::LBA_ALERT_INPROG, qrapi::LBA_ALERT_DONE}) {
        report_stage(0, stage);
        pass();
        EXPECT_TRUE(fixes(0).empty()) << stage;
    }

    report_stage(0, qrapi::LBA_ALERT_IDLE);
    pass();
    EXPECT_EQ(count_lines("Controller0: Fixed PD" + members[1]->pdid_str + " LBA alert 4K ranges 0x200~0x220(0x20)"),
              1u);
    EXPECT_EQ(fixes(0), (std::vector<Fix>{{11, 0x220, 31}}));
    EXPECT_EQ(ranges(*members[1]), (Ranges{{0x220, 68}}));

    report_stage(0, qrapi::LBA_ALERT_FAILED);
    pass();
    EXPECT_EQ(count_lines("Controller0: Failed to fix PD" + members[1]->pdid_str +
                          " LBA alert 4K ranges 0x220~0x240(0x20)"),
              1u);
    report_stage(0, qrapi::LBA_ALERT_IDLE);
    pass();
    EXPECT_EQ(fixes(0), (std::vector<Fix>{{11, 0x240, 31}, {11, 0x260, 3}}));
    EXPECT_EQ(count_lines("Controller0: Going to fix PD" + members[1]->pdid_str +
                          " LBA alert 4K ranges 0x260~0x264(0x4)"),
              1u);
    report_stage(0, qrapi::LBA_ALERT_IDLE);
    pass();
    EXPECT_TRUE(members[1]->lba_alert_ranges.empty());
    EXPECT_TRUE(fixes(0).empty());
    EXPECT_TRUE(service->ctlrs.at(0)->lba_alert_pd == nullptr);
}

// Both drives of one controller have alerts: the first in GUID order gets the controller.
TEST_F(LbaAlertTest, OneFreeControllerServesOnlyTheFirstDriveInAPass) {
    alert(*members[2], {{0x10, 2}});
    alert(*members[0], {{0x40, 1}});
    pass();
    EXPECT_EQ(fixes(0), (std::vector<Fix>{{10, 0x40, 0}}));
    EXPECT_EQ(ranges(*members[2]), (Ranges{{0x10, 2}}));
    report_stage(0, qrapi::LBA_ALERT_IDLE);
    pass();
    EXPECT_EQ(fixes(0), (std::vector<Fix>{{12, 0x10, 1}}));
}

// A drive in no group: the blocks are wiped; where they meet the metadata, the next commit writes
// the header and the configuration copy again. A failed wipe drops every recorded range.
TEST_F(LbaAlertTest, ADriveInNoGroupIsWipedAndItsMetadataRewritten) {
    const uint64_t meta = spare->get_meta_config_range().first()->first;
    alert(*spare, {{0x30, 2}, {meta + 8, 4}});
    pass();
    EXPECT_EQ(spare->dealloc_ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{0x30 * 4096, 2 * 4096}}));
    EXPECT_EQ(ranges(*spare), (Ranges{{meta + 8, 4}}));
    EXPECT_EQ(spare->transient_flags & qrapi::PDTF_REWRITE_HDR, 0u);

    pass();
    EXPECT_TRUE(spare->lba_alert_ranges.empty());
    EXPECT_NE(spare->transient_flags & qrapi::PDTF_REWRITE_HDR, 0u);
    EXPECT_TRUE(config->meta_rewrite_needed);
    const int writes = spare->calls[MemoryDrive::OP_WRITE];
    commit();
    EXPECT_GE(spare->calls[MemoryDrive::OP_WRITE], writes + 2);  // the header, then the copy
    EXPECT_EQ(spare->transient_flags & qrapi::PDTF_REWRITE_HDR, 0u);
    EXPECT_FALSE(config->meta_rewrite_needed);

    spare->fail_rc[MemoryDrive::OP_DEALLOC] = -EIO;
    alert(*spare, {{0x50, 1}, {0x60, 1}});
    pass();
    EXPECT_EQ(count_lines("PD" + spare->pdid_str + ": Failed to wipe lba alert ranges, " + std::strerror(EIO) +
                          ", rc=-5"),
              1u);
    EXPECT_TRUE(spare->lba_alert_ranges.empty());
}

// A drive of another system is never written, whatever its flags claim and whether or not fixing
// is on: its alerts are read, and its blocks, header and configuration copy stay byte for byte.
TEST_F(LbaAlertTest, AForeignDriveIsNeverWritten) {
    const uint64_t meta = spare->get_meta_config_range().first()->first;
    const std::string marker(4096 * 4, 'F');
    for (const char* lines : {"auto_fix_lba_alert = true\nenable_ure_repair = true\n",
                              "auto_fix_lba_alert = true\nenable_ure_repair = false\n"}) {
        for (bool in_group : {false, true}) {
            SCOPED_TRACE(std::string(lines) + (in_group ? " in a group of the same id" : " in no group"));
            settings(lines);
            auto pd = add_drives(1).at(0);
            pd->write_image(0x30 * 4096, marker);
            pd->write_image(meta * 4096, marker);
            pd->make_foreign();
            if (in_group) {
                pd->dg_id = dg->dg_id;
                pd->set_flag(qrapi::PDF_USED);
            }
            ASSERT_EQ(pd->state, qrapi::PDS_FOREIGN);
            // As ranges recorded while the drive was ours, or read when it was found.
            pd->lba_alert_ranges.insert(meta, 4);
            alert(*pd, {{0x30, 4}});
            const auto calls = pd->calls;
            pass();
            pass();
            commit();
            EXPECT_EQ(pd->lba_status_reads, 1);
            EXPECT_FALSE(pd->lba_alert_pending);
            for (auto op : {MemoryDrive::OP_WRITE, MemoryDrive::OP_WRITE_ZEROES, MemoryDrive::OP_WRITE_UNCOR,
                            MemoryDrive::OP_DEALLOC})
                EXPECT_EQ(pd->calls[op], calls[op]) << op;
            EXPECT_EQ(pd->image_at(0x30 * 4096, marker.size()), marker);
            EXPECT_EQ(pd->image_at(meta * 4096, marker.size()), marker);
            EXPECT_EQ(pd->transient_flags & qrapi::PDTF_REWRITE_HDR, 0u);
            EXPECT_TRUE(fixes(0).empty());
            EXPECT_FALSE(cc_running());
        }
    }
}

// A range of a tenth of the drive starts one auto-fixing check of the group and leaves the set,
// so the passes after it start no other; while a check runs, the range waits, silently.
TEST_F(LbaAlertTest, ATooLargeRangeStartsOneConsistencyCheck) {
    const uint64_t tenth = members[0]->nr_sects / 10;
    ASSERT_EQ(service->cc_mgr->start_manual_task({}, qrapi::CCP_NONE, service->dgs), 0);
    alert(*members[0], {{0, tenth}});
    pass();
    EXPECT_EQ(count_lines("reports too many LBA alert"), 0u);
    EXPECT_EQ(ranges(*members[0]), (Ranges{{0, tenth}}));
    service->cc_mgr->tasks.clear();

    pass();
    EXPECT_EQ(count_lines("DG" + std::to_string(dg->dg_id) + ": Trigger CC since PD" + members[0]->pdid_str +
                          " reports too many LBA alert"),
              1u);
    ASSERT_TRUE(cc_running());
    EXPECT_EQ(service->cc_mgr->tasks.at(0).policy(), qrapi::CCP_AUTO_FIX);
    EXPECT_TRUE(members[0]->lba_alert_ranges.empty());
    EXPECT_TRUE(fixes(0).empty());

    service->cc_mgr->tasks.clear();
    pass();
    EXPECT_FALSE(cc_running());
    EXPECT_EQ(count_lines("reports too many LBA alert"), 1u);
}

// A controller that is not ONLINE gets no fix, but the fix it had still ends on idle or failed.
TEST_F(LbaAlertTest, AControllerNotOnlineOnlyEndsItsFix) {
    alert(*members[0], {{0x80, 8}});
    pass();
    ASSERT_EQ(fixes(0).size(), 1u);
    auto& ctlr = *service->ctlrs.at(0);
    report_stage(0, qrapi::LBA_ALERT_INPROG);
    ctlr.state = qrapi::CTS_OFFLINE;
    std::set<int> free;
    service->check_lba_alert_stage(free);
    EXPECT_EQ(free, (std::set<int>{1}));
    EXPECT_TRUE(ctlr.lba_alert_pd != nullptr);

    ctlr.lba_alert_stage = qrapi::LBA_ALERT_IDLE;
    alert(*members[0], {{0x90, 1}});
    pass();
    EXPECT_TRUE(ctlr.lba_alert_pd == nullptr);
    EXPECT_TRUE(fixes(0).empty());
    EXPECT_EQ(ranges(*members[0]), (Ranges{{0x90, 1}}));
    ctlr.state = qrapi::CTS_ONLINE;
}

// A failed read of the LBA status keeps the alert pending for the next pass.
TEST_F(LbaAlertTest, AFailedReadIsRetriedOnTheNextPass) {
    alert(*members[0], {{0x20, 1}});
    members[0]->lba_status_rc = -EIO;
    pass();
    EXPECT_TRUE(members[0]->lba_alert_pending);
    EXPECT_TRUE(members[0]->lba_alert_ranges.empty());
    members[0]->lba_status_rc = 0;
    pass();
    EXPECT_FALSE(members[0]->lba_alert_pending);
    EXPECT_EQ(fixes(0), (std::vector<Fix>{{10, 0x20, 0}}));
    EXPECT_EQ(members[0]->lba_status_reads, 2);
}

// The worker's pass runs the step: an alert raised before it is read and its fix started.
TEST_F(LbaAlertTest, TheWorkerPassStartsTheFix) {
    alert(*members[1], {{0x300, 2}});
    service->pass_count = 1;
    EXPECT_EQ(service->worker_pass(), QorinService::WorkerPassEnd::DONE);
    EXPECT_FALSE(members[1]->lba_alert_pending);
    EXPECT_EQ(fixes(0), (std::vector<Fix>{{11, 0x300, 1}}));
}

}  // namespace
