// Wipes of ranges and journals, the discard-zero property, drive-group membership, removal, return
// and reset.
#include "server/config/event_types.h"

#include "tests/server/pd/pd_io_drives.h"

namespace pd_test {
namespace {

// At 512 bytes a sector this is 4 TiB, so journals placed at 4 GiB and 64 GiB lie well inside the
// drive.
constexpr uint64_t BIG = 1ull << 33;  // sectors: room for journals far into the drive

class PDWipeTest : public PDTest {
protected:
    // The part of a recorded request that the wipe tests care about. The defaulted comparison lets
    // whole vectors be compared, so the number and order of requests count as well as their
    // values.
    struct Req {
        int32_t type;
        uint64_t offset, length;
        bool operator==(const Req&) const = default;
    };
    static std::vector<Req> reqs(const IoDrive& pd) {
        std::vector<Req> out;
        for (const auto& r : pd.reqs) out.push_back({r.type, r.offset, r.length});
        return out;
    }
};

TEST_F(PDWipeTest, RangesFallBackToZeroesWhereDeallocationIsNotSupported) {
    // Ranges are in blocks of 4096 bytes and are put in out of order on purpose: the wipe must
    // walk them in ascending order. Block 10 with length 2 becomes byte 40960 with length 8192,
    // and block 100 becomes byte 409600.
    interval_set<unsigned long> ranges;
    ranges.insert(100, 1);
    ranges.insert(10, 2);
    auto pd = kind_drive<IoDrive>(*config, 0, BIG);
    EXPECT_EQ(pd->wipe_ranges(ranges), 0);
    EXPECT_EQ(pd->calls, (std::vector<std::string>{"dealloc 40960 8192", "dealloc 409600 4096"}));
    EXPECT_TRUE(pd->reqs.empty());

    // This one error is not passed on: the same two byte ranges are sent again as write-zeroes
    // requests and the call still returns 0. Another error, such as -EIO below, goes back to the
    // caller.
    pd->dealloc_rc = -EOPNOTSUPP;
    EXPECT_EQ(pd->wipe_ranges(ranges), 0);
    EXPECT_EQ(reqs(*pd), (std::vector<Req>{{QORIN_IIO_WRITE_ZEROES, 40960, 8192}, {QORIN_IIO_WRITE_ZEROES, 409600, 4096}}));

    pd->dealloc_rc = -EIO;  // the walk ends at the first failure
    pd->calls.clear();
    EXPECT_EQ(pd->wipe_ranges(ranges), -EIO);
    EXPECT_EQ(pd->calls.size(), 1u);

    // The configuration metadata starts right after the data sectors and is also counted in
    // 4096-byte blocks: 2^33 * 512 / 4096 = 2^30 is the first block, and 512 blocks make 2 MiB.
    const auto meta = pd->get_meta_config_range();
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta.begin()->first, BIG * 512 / 4096);
    EXPECT_EQ(meta.begin()->second, 512u);
}

TEST_F(PDWipeTest, JournalWipesCoverTheirRegions) {
    const uint64_t J = 1ull << 32, T = 1ull << 36;
    // An offset of 0 means that the drive has no such journal, so no request is expected for it.
    // Where both exist, the transform journal is wiped before the other one, and the order in
    // `want` is checked.
    struct Case {
        const char* name;
        uint64_t journal, transform;
        // Without this the wipe covers just the metadata inside a journal; with it the wipe starts
        // at the journal's first byte. For the journal, 0x20400000 bytes ahead of the metadata
        // plus 0x1020000 of metadata give the length 0x21420000.
        bool whole;
        std::vector<Req> want;
    } cases[] = {
        {"metadata only", J, T, false,
         {{QORIN_IIO_WRITE_ZEROES, T + 0x400000, 0x20000}, {QORIN_IIO_WRITE_ZEROES, J + 0x20400000, 0x1020000}}},
        {"whole", J, T, true, {{QORIN_IIO_WRITE_ZEROES, T, 0x421000}, {QORIN_IIO_WRITE_ZEROES, J, 0x21420000}}},
        {"transform journal only", 0, T, false, {{QORIN_IIO_WRITE_ZEROES, T + 0x400000, 0x20000}}},
        {"none", 0, 0, false, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pd = kind_drive<IoDrive>(*config, qrapi::PDF_WIPE_JOURNAL, BIG, "nqn.test:j" + std::to_string(n++));
        pd->journal_offset = c.journal;
        pd->transform_journal_offset = c.transform;
        pd->wipe_whole_journal = c.whole;
        EXPECT_EQ(pd->wipe_journal(), 0);
        EXPECT_EQ(reqs(*pd), c.want);
        // A finished wipe drops the flag in memory and in the saved record, or a later start would
        // wipe again. This holds for the case without journals too, where nothing is sent.
        EXPECT_FALSE(pd->flags & qrapi::PDF_WIPE_JOURNAL);
        EXPECT_FALSE(record_of(*pd).flags() & qrapi::PDF_WIPE_JOURNAL);
        EXPECT_FALSE(pd->wipe_whole_journal);
    }
    // The log gives start and end blocks relative to each journal. 0x20400000 / 4096 = 132096, and
    // 0x1020000 / 4096 = 4128 blocks more end at 136224; for the transform journal 0x400000 / 4096
    // = 1024, plus 32 gives 1056.
    EXPECT_GE(line_of("Journal meta range : 132096~136224 and Transform Journal meta range : 1024~1056 wiped."), 0);

    // A failed wipe keeps the flag for the next try.
    auto pd = kind_drive<IoDrive>(*config, qrapi::PDF_WIPE_JOURNAL, BIG, "nqn.test:jfail");
    pd->journal_offset = J;
    pd->results = {-ENOMEM};
    EXPECT_EQ(pd->wipe_journal(), -ENOMEM);
    EXPECT_TRUE(pd->flags & qrapi::PDF_WIPE_JOURNAL);
}

// A drive not yet marked gains the flag if it reports both a nonzero maximum and zeroes after a
// discard. A drive already marked must still have both: otherwise the check returns -1 and the
// flag stays in the record.
TEST_F(PDWipeTest, DiscardZeroProperty) {
    struct Case {
        uint32_t flags;
        uint64_t max;
        bool zero;
        int rc;
        bool flag_after;
    } cases[] = {
        {0, 1 << 20, true, 0, true},
        {0, 0, true, 0, false},
        {0, 1 << 20, false, 0, false},
        {qrapi::PDF_DISCARD_ZERO_SUPPORTED, 0, true, -1, true},
        {qrapi::PDF_DISCARD_ZERO_SUPPORTED, 1 << 20, false, -1, true},
        {qrapi::PDF_DISCARD_ZERO_SUPPORTED, 1 << 20, true, 0, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        auto pd = kind_drive<IoDrive>(*config, c.flags, BIG, "nqn.test:dsm" + std::to_string(n++));
        EXPECT_EQ(pd->check_dsm_property(c.max, c.zero), c.rc);
        EXPECT_EQ((record_of(*pd).flags() & qrapi::PDF_DISCARD_ZERO_SUPPORTED) != 0, c.flag_after);
    }
}

// Derives from the wipe fixture to reuse Req and reqs().
class PDMembershipTest : public PDWipeTest {};

TEST_F(PDMembershipTest, JoinAndLeave) {
    auto pd = kind_drive<IoDrive>(*config, 0, 1000);
    settle(*pd);
    pd->join_dg(2, false, 0, 4096);
    EXPECT_EQ(pd->dg_id, 2);
    // The last argument of join_dg counts from the end of the data sectors: 1000 * 512 = 512000,
    // plus 4096 gives 516096.
    EXPECT_EQ(pd->transform_journal_offset, 4096u + 512000u);
    EXPECT_EQ(pd->state, qrapi::PDS_ONLINE);
    EXPECT_EQ(record_of(*pd).flags(), uint32_t(qrapi::PDF_USED | qrapi::PDF_WIPE_JOURNAL));
    EXPECT_EQ(record_of(*pd).transform_journal_offset(), 516096u);

    pd->leave_dg(2, true);
    EXPECT_EQ(pd->dg_id, -1);
    // Leaving clears the journal offset but keeps that of the transform journal, so the two must
    // not be treated alike.
    EXPECT_EQ(pd->journal_offset, 0u);
    EXPECT_EQ(pd->transform_journal_offset, 516096u);
    EXPECT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(pd->flags, 0u);
    // Both allocation slots are zeroed.
    EXPECT_EQ(reqs(*pd), (std::vector<Req>{{QORIN_IIO_WRITE, 512000 + (2 << 20), 4096},
                                           {QORIN_IIO_WRITE, 512000 + (2 << 20) + 4096, 4096}}));

    auto rb = kind_drive<IoDrive>(*config, 0, 1000, "nqn.test:rebuild");
    // A stale position from earlier use. Joining for a rebuild has to start again from 0, or the
    // sectors before 77 would count as rebuilt.
    rb->rebuild_pos = 77;
    rb->join_dg(3, true, 1 << 20, 0);
    EXPECT_EQ(rb->state, qrapi::PDS_REBUILD);
    EXPECT_EQ(rb->rebuild_pos, 0u);
    rb->update_rebuild_pos(500);
    EXPECT_EQ(record_of(*rb).rebuild_pos(), 500u);
    rb->finish_rebuild();
    EXPECT_EQ(rb->state, qrapi::PDS_ONLINE);
    // The highest value stands for a position past every sector, so nothing is left to rebuild.
    EXPECT_EQ(record_of(*rb).rebuild_pos(), ~0ull);

    // Without DEGRADED the position changes in memory only.
    auto on = kind_drive<IoDrive>(*config, qrapi::PDF_USED | qrapi::PDF_DEGRADED, 1000, "nqn.test:online");
    on->update_rebuild_pos(5);
    on->flags &= ~uint32_t(qrapi::PDF_DEGRADED);  // cleared in memory, not yet saved
    // The position still becomes ~0 in memory, but the record keeps the 5 saved by the update
    // above.
    on->finish_rebuild();
    EXPECT_EQ(on->rebuild_pos, ~0ull);
    EXPECT_EQ(record_of(*on).rebuild_pos(), 5u);

    // A group start rebuilds members that are not active and leaves active ones alone.
    auto gone = kind_drive<IoDrive>(*config, qrapi::PDF_USED | qrapi::PDF_DISABLED, 1000, "nqn.test:started");
    gone->transform_journal_offset = 4096;
    // The disabled member keeps its DISABLED flag and gains DEGRADED and WIPE_JOURNAL, while `rb`,
    // online by now, keeps its state.
    gone->dg_started();
    rb->dg_started();
    EXPECT_EQ(rb->state, qrapi::PDS_ONLINE);
    EXPECT_EQ(record_of(*gone).flags(),
              uint32_t(qrapi::PDF_USED | qrapi::PDF_DISABLED | qrapi::PDF_DEGRADED | qrapi::PDF_WIPE_JOURNAL));
}

TEST_F(PDMembershipTest, InvariantsAreBugchecks) {
    auto pd = kind_drive<IoDrive>(*config, qrapi::PDF_USED, 1000);
    pd->dg_id = 1;
    // EXPECT_EXIT runs its statement in a child process, so the exit does not end the test and
    // `pd` stays in group 1 for the next check.
    EXPECT_EXIT(pd->join_dg(2, false, 0, 0), testing::ExitedWithCode(231), "");
    EXPECT_EXIT(pd->leave_dg(2, false), testing::ExitedWithCode(231), "");
    // The drive has no DEGRADED flag, unlike the one in JoinAndLeave whose position could be
    // moved, so there is no rebuild to advance.
    EXPECT_EXIT(pd->update_rebuild_pos(1), testing::ExitedWithCode(231), "");
    qrapi::GdevPDEvent ev;
    ev.set_event_type(static_cast<qrapi::GdevEventType>(3));
    EXPECT_EXIT(pd->handle_event(ev), testing::ExitedWithCode(231), "");
    // Done outside EXPECT_EXIT so that the child process starts with a missing drive. A second
    // removal of such a drive is a broken invariant and not a repeat to be ignored.
    pd->set_missing();
    EXPECT_EXIT(pd->hot_removed(QorinPhysicalDrive::PDRM_REMOVED), testing::ExitedWithCode(231), "");
}

TEST_F(PDMembershipTest, CopybackDestination) {
    auto pd = kind_drive<IoDrive>(*config, 0, 1000);
    pd->set_copyback_dst(4);
    EXPECT_EQ(pd->state, qrapi::PDS_REBUILD);
    EXPECT_EQ(pd->dg_id, 4);
    // Set to the end of the data sectors, 1000 * 512, with nothing added.
    EXPECT_EQ(pd->transform_journal_offset, 512000u);
    EXPECT_EQ(record_of(*pd).flags(),
              uint32_t(qrapi::PDF_USED | qrapi::PDF_DEGRADED | qrapi::PDF_WIPE_JOURNAL | qrapi::PDF_COPY_DST));
    pd->set_copyback_dst(5);  // already one: nothing
    EXPECT_EQ(pd->dg_id, 4);

    pd->unset_copyback_dst();
    EXPECT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(pd->dg_id, -1);
    EXPECT_EQ(record_of(*pd).flags(), 0u);
    EXPECT_EQ(pd->reqs.size(), 2u);  // the allocation slots
    // The drive is no longer a destination, so the call must not write the allocation slots a
    // second time: the count stays at 2.
    pd->unset_copyback_dst();
    EXPECT_EQ(pd->reqs.size(), 2u);
}

TEST_F(PDMembershipTest, RemovalAndReturn) {
    auto pd = kind_drive<IoDrive>(*config, qrapi::PDF_USED, 1000);
    pd->instance = 7;
    settle(*pd);
    const uint64_t life = pd->current_life();
    pd->hot_plugged();  // present: only logged
    EXPECT_TRUE(pd->calls.empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(pd->current_life(), life);

    pd->hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
    EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
    EXPECT_EQ(pd->current_life(), life + 1) << "a loss ends the drive's life";
    // The old instance is moved here before the log line is written, which is why that line shows
    // Inst:-1.
    EXPECT_EQ(pd->prev_instance, 7);
    // The state change is reported before the removal itself, and the return below keeps the same
    // order.
    EXPECT_EQ(event_codes(), (std::vector<uint64_t>{TQ_RAID_PD_STATE_MISSING, TQ_RAID_PD_HOT_REMOVED}));
    EXPECT_GE(line_of("(Inst:-1): hot-removed"), 0);

    settle(*pd);
    // The instance number the next start gives the drive. It differs from 7 to show that the old
    // number is not reused.
    pd->init_instance = 8;
    pd->hot_plugged();
    EXPECT_EQ(pd->state, qrapi::PDS_ONLINE);
    EXPECT_EQ(pd->instance, 8);
    EXPECT_EQ(pd->current_life(), life + 2) << "a start begins another";
    EXPECT_EQ(pd->calls.front(), "do_init");
    EXPECT_EQ(event_codes(), (std::vector<uint64_t>{TQ_RAID_PD_STATE_ONLINE, TQ_RAID_PD_HOT_PLUGGED}));

    // A failure keeps the drive present, to be rebuilt.
    settle(*pd);
    pd->transform_journal_offset = 4096;
    pd->hot_removed(QorinPhysicalDrive::PDRM_FAILED);
    EXPECT_EQ(pd->state, qrapi::PDS_FAILED);
    EXPECT_EQ(pd->current_life(), life + 3) << "so does a failure";
    EXPECT_EQ(pd->flags, uint32_t(qrapi::PDF_USED | qrapi::PDF_ERROR | qrapi::PDF_DEGRADED | qrapi::PDF_WIPE_JOURNAL));
    EXPECT_EQ(event_codes(), (std::vector<uint64_t>{TQ_RAID_PD_STATE_FAILED}));  // not hot removed
}

TEST_F(PDMembershipTest, ForeignAndImport) {
    auto pd = kind_drive<IoDrive>(*config, qrapi::PDF_USED, 1000);
    pd->dg_id = 1;
    pd->transform_journal_offset = 5;
    uint64_t life = pd->current_life();
    pd->make_foreign();
    EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN);
    EXPECT_TRUE(record_of(*pd).flags() & qrapi::PDF_FOREIGN);
    // Greater, not exactly one more: what matters is that work tied to the old life can tell that
    // it is over.
    EXPECT_GT(pd->current_life(), life) << "handed over: its life ends";
    life = pd->current_life();
    pd->unset_foreign();
    EXPECT_EQ(pd->state, qrapi::PDS_ONLINE);
    EXPECT_FALSE(record_of(*pd).flags() & qrapi::PDF_FOREIGN);
    EXPECT_GT(pd->current_life(), life) << "taken back: another life";

    // The stored record of the other system, without its group and its foreign mark.
    pd->make_foreign();
    life = pd->current_life();
    qrapi::PhysicalDriveConfig rec;
    // USED and FOREIGN are dropped by the import while ERROR and LOCATING are kept. ERROR without
    // USED makes the drive unconfigured bad.
    rec.set_flags(qrapi::PDF_FOREIGN | qrapi::PDF_USED | qrapi::PDF_ERROR | qrapi::PDF_LOCATING);
    rec.set_rebuild_pos(9);
    rec.set_journal_offset(7);
    rec.set_transform_journal_offset(11);
    rec.set_uuid(42);
    pd->import_foreign_conf(rec);
    EXPECT_EQ(pd->dg_id, -1);
    EXPECT_EQ(pd->flags, uint32_t(qrapi::PDF_ERROR | qrapi::PDF_LOCATING));
    EXPECT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_BAD);
    EXPECT_EQ(pd->uuid, 42u);
    EXPECT_EQ(record_of(*pd).journal_offset(), 7u);
    // The journal offset comes from the imported record, but this one stays at the drive's own 5
    // and does not become 11.
    EXPECT_EQ(record_of(*pd).transform_journal_offset(), 5u);
    // The drive still carries the other system's header, so the next metadata write has to put
    // this system's header there first.
    EXPECT_TRUE(pd->transient_flags & qrapi::PDTF_REWRITE_HDR);
    EXPECT_GT(pd->current_life(), life) << "an import begins another life";
}

TEST_F(PDMembershipTest, ResetRetriesABusyDriveTwice) {
    auto pd = kind_drive<IoDrive>(*config, qrapi::PDF_USED | qrapi::PDF_WIPE_JOURNAL, BIG);
    pd->transform_journal_offset = 1ull << 36;
    // One result for each try: the first reset and two retries, hence three do_reset calls.
    pd->reset_results = {-EBUSY, -EBUSY, 0};
    EXPECT_EQ(pd->reset(3, true), 0);
    EXPECT_EQ(pd->reset_ctlr_id, 3);
    EXPECT_EQ(std::count(pd->calls.begin(), pd->calls.end(), "do_reset"), 3);
    EXPECT_EQ(pd->reqs.size(), 1u);  // the journal wipe went first
    EXPECT_FALSE(pd->flags & qrapi::PDF_WIPE_JOURNAL);
    EXPECT_EQ(pd->state, qrapi::PDS_ONLINE);

    // The trailing 0 would let a fourth try succeed. Getting -EBUSY shows that the third try is
    // the last, after which the drive is given up as missing.
    pd->reset_results = {-EBUSY, -EBUSY, -EBUSY, 0};
    EXPECT_EQ(pd->reset(3, true), -EBUSY);
    EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
    pd->calls.clear();
    EXPECT_EQ(pd->reset(3, true), 0);  // missing: not reset
    EXPECT_TRUE(pd->calls.empty());

    // A failed journal wipe stops the reset and leaves the drive as it is.
    auto wj = kind_drive<IoDrive>(*config, qrapi::PDF_USED | qrapi::PDF_WIPE_JOURNAL, BIG, "nqn.test:wj");
    wj->transform_journal_offset = 1ull << 36;
    wj->results = {-ENOMEM};
    EXPECT_EQ(wj->reset(3, true), -ENOMEM);
    // The wipe comes before the reset, so its error returns before do_reset is called.
    EXPECT_TRUE(wj->calls.empty());
    EXPECT_EQ(wj->state, qrapi::PDS_ONLINE);
}

}  // namespace
}  // namespace pd_test
