// What changes a drive's flags from outside: markers, failure and degrade, the GPU engine's
// verdict in the SharedIPC page, and the LED requests.
#include "tests/server/pd/pd_fixture.h"

#include "server/config/event_types.h"

namespace pd_test {
namespace {

using qrapi::PDF_DEGRADED;
using qrapi::PDF_DISABLED;
using qrapi::PDF_ERROR;
using qrapi::PDF_UNSAFE_ACTION_TAKEN;
using qrapi::PDF_USED;
using qrapi::PDF_WIPE_JOURNAL;

// The rebuild position of a drive with nothing left to rebuild; 0 is the other end, a rebuild that
// starts over.
constexpr uint64_t DONE = ~0ull;

// One marker applied to a drive with the flags `from`. Each drive starts with a rebuild position
// of 7, so 7 in the table means untouched, 0 means the rebuild starts over and DONE means it is
// skipped.
struct MarkCase {
    const char* name;
    uint32_t from;
    qrapi::PhysicalDriveMarker marker;
    bool unsafe;
    int rc;
    uint32_t flags;  // after
    qrapi::PhysicalDriveState state;
    uint64_t rebuild_pos;
    bool post_init;  // post_init(false, true) ran
};

// A refusal leaves flags, state, record and rebuild position as they were. The code tells why: -22
// (-EINVAL) when the drive's flags forbid the marker, -95 (-EOPNOTSUPP) when the marker itself is
// not known.
TEST_F(PDTest, MarkersRefuseWhatTheFlagsForbidAndOtherwiseChangeFlagsStateAndRecord) {
    // Lets the table hold marker numbers that have no name.
    const auto M = [](int v) { return static_cast<qrapi::PhysicalDriveMarker>(v); };
    const MarkCase cases[] = {
        {"offline of a failed drive", PDF_USED | PDF_ERROR, qrapi::PDM_OFFLINE, false, -22, PDF_USED | PDF_ERROR,
         qrapi::PDS_FAILED, 7, false},
        {"offline of an offline drive", PDF_USED | PDF_DISABLED, qrapi::PDM_OFFLINE, false, -22, PDF_USED | PDF_DISABLED,
         qrapi::PDS_OFFLINE, 7, false},
        {"online of a drive not offline", PDF_USED, qrapi::PDM_ONLINE, false, -22, PDF_USED, qrapi::PDS_ONLINE, 7, false},
        {"bad of an offline drive", PDF_DISABLED, qrapi::PDM_BAD, false, -22, PDF_DISABLED, qrapi::PDS_OFFLINE, 7, false},
        {"good of a good drive", 0, qrapi::PDM_GOOD, false, -22, 0, qrapi::PDS_UNCONFIGURED_GOOD, 7, false},
        {"unknown marker", PDF_USED, M(0), false, -95, PDF_USED, qrapi::PDS_ONLINE, 7, false},
        {"marker past the table", PDF_ERROR, M(5), false, -95, PDF_ERROR, qrapi::PDS_UNCONFIGURED_BAD, 7, false},
        {"offline of a member", PDF_USED, qrapi::PDM_OFFLINE, false, 0, PDF_USED | PDF_DISABLED, qrapi::PDS_OFFLINE, 0,
         false},
        {"online of an offline member", PDF_USED | PDF_DISABLED | PDF_DEGRADED, qrapi::PDM_ONLINE, false, 0,
         PDF_USED | PDF_DEGRADED, qrapi::PDS_REBUILD, 7, true},
        {"bad of a good drive", 0, qrapi::PDM_BAD, false, 0, PDF_ERROR, qrapi::PDS_UNCONFIGURED_BAD, 0, false},
        {"bad of an online member", PDF_USED, qrapi::PDM_BAD, false, 0, PDF_USED | PDF_ERROR | PDF_DEGRADED | PDF_WIPE_JOURNAL,
         qrapi::PDS_FAILED, 0, false},
        {"good of a bad drive", PDF_ERROR, qrapi::PDM_GOOD, false, 0, 0, qrapi::PDS_UNCONFIGURED_GOOD, 7, true},
        {"unsafe good of a failed member", PDF_USED | PDF_ERROR | PDF_DEGRADED, qrapi::PDM_GOOD, true, 0,
         PDF_USED | PDF_UNSAFE_ACTION_TAKEN, qrapi::PDS_ONLINE, DONE, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A GUID of its own per case gives each drive a fresh record, so flags stored by one case
        // cannot show up in the next.
        auto pd = ready_drive(c.from, "nqn.test:m" + std::to_string(n++));
        // Without a journal offset the wipe flag would not be set: "bad of an online member" goes
        // from PDF_USED to used, error, degraded and wipe only because of this line. The same
        // marker on an unused drive adds nothing but PDF_ERROR.
        pd->journal_offset = 4096;  // a journal to wipe
        pd->rebuild_pos = 7;
        EXPECT_EQ(pd->mark(c.marker, c.unsafe, false), c.rc);
        EXPECT_EQ(pd->flags, c.flags);
        EXPECT_EQ(pd->state, c.state);
        EXPECT_EQ(pd->rebuild_pos, c.rebuild_pos);
        EXPECT_EQ(record_of(*pd).flags(), c.flags);
        // Bringing a drive back into service writes its header again without checking the device
        // first, which is why the first argument shows as "-".
        const std::vector<std::string> post{"post_init - rewrite"};
        EXPECT_EQ(pd->calls, c.post_init ? post : std::vector<std::string>{});
        // ready_drive() has zeroed the transient flags, so a rewrite pending here was asked for by
        // the marker, and that happens just in the cases that run post_init.
        EXPECT_EQ((pd->transient_flags & qrapi::PDTF_REWRITE_HDR) != 0, c.post_init);
    }
}

TEST_F(PDTest, UnsafeOnlineSkipsTheRebuildAndTheJournalWipeAndRecordsTheAction) {
    auto pd = ready_drive(PDF_USED | PDF_DISABLED | PDF_DEGRADED | PDF_WIPE_JOURNAL);
    // Set to the start of a rebuild, so that DONE afterwards can only come from the marker.
    pd->rebuild_pos = 0;
    config->changed = false;
    // The last argument is clear_journal_wipe. Of the four flags the drive starts with, only
    // PDF_USED survives, and PDF_UNSAFE_ACTION_TAKEN is added; with neither a rebuild nor an
    // offline flag left, the state goes straight to ONLINE.
    ASSERT_EQ(pd->mark(qrapi::PDM_ONLINE, true, true), 0);
    EXPECT_EQ(pd->flags, PDF_USED | PDF_UNSAFE_ACTION_TAKEN);
    EXPECT_EQ(pd->state, qrapi::PDS_ONLINE);
    EXPECT_EQ(pd->rebuild_pos, DONE);
    EXPECT_EQ(record_of(*pd).rebuild_pos(), DONE);
    EXPECT_EQ(record_of(*pd).flags(), pd->flags);
    EXPECT_TRUE(config->changed);
    // The action is recorded before the drive goes back online.
    EXPECT_EQ(event_codes(), (std::vector<uint64_t>{TQ_RAID_PD_UNSAFE_ACTION, TQ_RAID_PD_STATE_ONLINE}));
    EXPECT_EQ(events()[0].second, (Keys{{"pd_id", pd->pdid_str}, {"action", "mark online"}}));

    // Without clear_journal_wipe the journal is still wiped.
    auto kept = ready_drive(PDF_ERROR | PDF_WIPE_JOURNAL, "nqn.test:kept");
    // ready_drive() has moved the start of the event list forward, so the first event read below
    // belongs to this drive and not to the one above.
    ASSERT_EQ(kept->mark(qrapi::PDM_GOOD, true, false), 0);
    EXPECT_EQ(kept->flags, PDF_WIPE_JOURNAL | PDF_UNSAFE_ACTION_TAKEN);
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events()[0].second, (Keys{{"pd_id", kept->pdid_str}, {"action", "mark good"}}));
}

// One failure mode applied to a drive with the flags `from`, and the flags it must have
// afterwards.
struct FailCase {
    const char* name;
    uint32_t from;
    QorinPhysicalDrive::PDFailMode mode;
    uint32_t flags;
};

// PDFM_DEGRADE_IF_ONLINE looks at the state before the failure: an online member becomes degraded
// and gets a journal wipe, while a rebuilding one only gains PDF_ERROR. PDFM_DEGRADE does both for
// a drive in no group as well, and PDFM_FAILED does neither.
TEST_F(PDTest, SetFailedDegradesByModeAndState) {
    const uint32_t wiped = PDF_ERROR | PDF_DEGRADED | PDF_WIPE_JOURNAL;
    const FailCase cases[] = {
        {"mode 2 on an online member", PDF_USED, QorinPhysicalDrive::PDFM_DEGRADE_IF_ONLINE, PDF_USED | wiped},
        {"mode 2 on a rebuilding member", PDF_USED | PDF_DEGRADED, QorinPhysicalDrive::PDFM_DEGRADE_IF_ONLINE,
         PDF_USED | PDF_DEGRADED | PDF_ERROR},
        {"mode 3 on a good drive", 0, QorinPhysicalDrive::PDFM_DEGRADE, wiped},
        {"plain failure of an online member", PDF_USED, QorinPhysicalDrive::PDFM_FAILED, PDF_USED | PDF_ERROR},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pd = ready_drive(c.from, "nqn.test:f" + std::to_string(n++));
        // Only the transform journal is set here, which shows that it is enough by itself to have
        // a wipe requested.
        pd->transform_journal_offset = 8192;
        pd->rebuild_pos = 9;
        pd->set_failed(c.mode);
        EXPECT_EQ(pd->flags, c.flags);
        // The position goes back to 0 in all four cases, even for the plain failure that does not
        // mark the drive degraded.
        EXPECT_EQ(pd->rebuild_pos, 0u);
        EXPECT_EQ(record_of(*pd).flags(), c.flags);
    }
}

// A drive with no journal offset has nothing to wipe, so degrading it sets PDF_DEGRADED alone.
// Used and degraded together give the REBUILD state, starting at position 0.
TEST_F(PDTest, JournalWipeIsRequestedOnlyForADriveWithAJournal) {
    auto plain = ready_drive(PDF_USED, "nqn.test:plain");
    plain->mark_degrade();
    EXPECT_EQ(plain->flags, PDF_USED | PDF_DEGRADED);
    EXPECT_EQ(plain->state, qrapi::PDS_REBUILD);
    EXPECT_EQ(plain->rebuild_pos, 0u);

    auto journal = ready_drive(PDF_USED | PDF_DEGRADED, "nqn.test:journal");
    journal->journal_offset = 4096;
    journal->mark_degrade();  // already degraded: the wipe is requested all the same
    EXPECT_EQ(journal->flags, PDF_USED | PDF_DEGRADED | PDF_WIPE_JOURNAL);
    EXPECT_GE(line_of("PD" + journal->pdid_str + " set need to wipe journal."), 0);
}

TEST_F(PDTest, GpuVerdictIsReportedOnceUntilTheLatchIsCleared) {
    auto pd = ready_drive(PDF_USED);
    pd->instance = 2;
    // Being in a group decides how a failure is handled: this drive gets do_offline, while the one
    // without a group further down gets hot_removed.
    pd->dg_id = 1;

    page.pd_state[2] = 7;  // any other word reports nothing
    EXPECT_FALSE(pd->check_realtime_state());
    // A member failed is taken offline and out of service, stored so; whether it must be rebuilt
    // is left to its group.
    page.pd_state[2] = qrapi::PDS_FAILED;
    EXPECT_TRUE(pd->check_realtime_state());
    // The word in the page still says FAILED; it is the latch `gpu_state_reported`, set by the
    // call above, that keeps the verdict from being handled twice.
    EXPECT_FALSE(pd->check_realtime_state());
    EXPECT_EQ(pd->calls, std::vector<std::string>{"do_offline"});
    EXPECT_EQ(pd->flags, PDF_USED | PDF_ERROR);
    EXPECT_EQ(record_of(*pd).flags(), PDF_USED | PDF_ERROR);
    EXPECT_EQ(pd->state, qrapi::PDS_FAILED);
    EXPECT_EQ(pd->loss_reported, qrapi::PDS_FAILED);
    EXPECT_GE(line_of("DG1/PD" + pd->pdid_str + "(Inst:2) failed reported by GPU"), 0);

    pd->calls.clear();
    pd->flags = PDF_USED;
    // Flags and latch are put back by hand, so the next word is judged as if for a working member.
    // In real use of this check, too, a new verdict is seen only after the latch has been cleared.
    pd->gpu_state_reported = false;
    page.pd_state[2] = qrapi::PDS_MISSING;
    EXPECT_TRUE(pd->check_realtime_state());
    EXPECT_EQ(pd->calls, std::vector<std::string>{"hot_removed 1"});
    EXPECT_EQ(pd->loss_reported, qrapi::PDS_MISSING);

    // A drive of no group is failed and marked to be rebuilt at once, as the removal's failed mode
    // does.
    auto loose = ready_drive(0, "nqn.test:loose");
    loose->instance = 3;
    page.pd_state[3] = qrapi::PDS_FAILED;
    EXPECT_TRUE(loose->check_realtime_state());
    EXPECT_EQ(loose->calls, std::vector<std::string>{"hot_removed 2"});
    // The loss is noted for the group to act on; with no group it stays 0.
    EXPECT_EQ(loose->loss_reported, 0);

    // Already failed (marked bad, or by a write of the daemon's own): not taken offline again, but
    // the engine gave up its commands, so it is withdrawn all the same; the engine may have taken
    // writes without it since the group last judged it, so the group judges it again. Already
    // missing: reported, nothing more to do.
    pd->calls.clear();
    pd->gpu_state_reported = false;
    pd->loss_reported = 0;
    pd->flags |= PDF_ERROR;
    page.pd_state[2] = qrapi::PDS_FAILED;
    EXPECT_TRUE(pd->check_realtime_state());
    // The list holds "withdraw" alone: a do_offline here would mean that a drive already failed
    // was taken offline a second time.
    EXPECT_EQ(pd->calls, std::vector<std::string>{"withdraw"});
    EXPECT_EQ(pd->loss_reported, qrapi::PDS_FAILED);
    pd->calls.clear();
    pd->gpu_state_reported = false;
    // The test kind only records hot_removed and does not change the state, so MISSING has to be
    // set here.
    pd->state = qrapi::PDS_MISSING;
    page.pd_state[2] = qrapi::PDS_MISSING;
    EXPECT_TRUE(pd->check_realtime_state());
    EXPECT_TRUE(pd->calls.empty());
}

TEST_F(PDTest, GpuVerdictNeedsAnInstanceWithinThePDWords) {
    auto pd = ready_drive(PDF_USED);
    // With a failure in every valid word, an instance that was wrongly mapped into the range would
    // be reported as well.
    for (int w = 0; w < QORIN_IPC_PD_INSTANCES; ++w) page.pd_state[w] = qrapi::PDS_FAILED;
    page.gpu_clock_mhz[0] = qrapi::PDS_FAILED;  // the word after the PD words has another writer
    page.kern_error[1] = qrapi::PDS_MISSING;     // and so has the one before them
    // -1 and QORIN_IPC_PD_INSTANCES are the first values outside either end. Unchecked, they would
    // land on the two neighbouring words set above, which hold verdicts that look real.
    for (int instance : {-1, QORIN_IPC_PD_INSTANCES, -2, 1000}) {
        pd->instance = instance;
        EXPECT_FALSE(pd->check_realtime_state()) << instance;
    }
    g_shared_ipc = nullptr;  // no page mapped
    // Instance 0 is within the range, so only the missing page can make the check return false.
    pd->instance = 0;
    EXPECT_FALSE(pd->check_realtime_state());
    EXPECT_TRUE(pd->calls.empty());
}

TEST_F(PDTest, InitialisationZeroesTheDrivesWordAndOnlyThat) {
    auto pd = make_drive(PDF_USED);
    // The word holds a verdict from before the drive was initialised. Left in place, it would make
    // the first check_realtime_state() fail a drive that has just come up; word 4 belongs to
    // another instance and must keep its value.
    pd->init_instance = 5;
    page.pd_state[5] = qrapi::PDS_FAILED;
    page.pd_state[4] = qrapi::PDS_MISSING;
    pd->init_drive(QorinPhysicalDrive::PDCM_LOAD);
    EXPECT_EQ(page.pd_state[5], 0);
    EXPECT_EQ(page.pd_state[4], qrapi::PDS_MISSING);
    EXPECT_FALSE(pd->check_realtime_state());

    auto outside = make_drive(0, qrapi::PDT_NVME_PCI, "nqn.test:outside");
    // The first index past the array: zeroing it without a range check would overwrite the clock
    // reading that follows the PD words.
    outside->init_instance = QORIN_IPC_PD_INSTANCES;
    page.gpu_clock_mhz[0] = 1500;
    outside->init_drive(QorinPhysicalDrive::PDCM_LOAD);
    EXPECT_EQ(page.gpu_clock_mhz[0], 1500);
}

TEST_F(PDTest, LedRecordNamesTheSlotOrThePathAndCarriesTheMarks) {
    auto pd = ready_drive(PDF_USED);
    pd->dev_path = "/dev/nvme3n1";
    pd->instance = 7;
    // Without a slot the record carries the drive's own path, even though an instance is already
    // set.
    pd_info_for_led info = pd->get_info_for_led();
    EXPECT_EQ(info.slot_bdf.value(), LED_NO_SLOT);
    EXPECT_EQ(info.dev_path, "/dev/nvme3n1");
    EXPECT_EQ(info.state, qrapi::PDS_ONLINE);
    EXPECT_FALSE(info.is_hotspare);
    EXPECT_FALSE(info.is_locating);

    pd->slot_bdf = pci_bdf_t::from_value(0x0000'0000'0001'0200);
    pd->flags |= qrapi::PDF_LOCATING;
    // Whether a drive is a hot spare is looked up in the manager by GUID, while the locating mark
    // comes from the drive's flags, so the two are set in different places here.
    QorinHotspareManager::get_instance()->hotspares[pd->guid] = {-1};
    info = pd->get_info_for_led();
    EXPECT_EQ(info.slot_bdf.value(), 0x10200u);
    // With a slot the path is built from the instance, 7 giving qpd7n1, and no longer taken from
    // `dev_path`.
    EXPECT_EQ(info.dev_path, "/sys/block/qpd7n1");
    EXPECT_TRUE(info.is_hotspare);
    EXPECT_TRUE(info.is_locating);
}

TEST_F(PDTest, LocatingIsPersistedAndShownOnlyWhereTheLedCanBeDriven) {
    auto pd = ready_drive(PDF_USED);
    pd->dev_path = "/dev/test0";
    pd->set_locating();
    EXPECT_TRUE(pd->flags & qrapi::PDF_LOCATING);
    EXPECT_TRUE(record_of(*pd).flags() & qrapi::PDF_LOCATING);
    EXPECT_EQ(path_pattern("/dev/test0"), qrapi::LP_NONE);  // no LED support: nothing lit
    EXPECT_TRUE(events().empty());                          // not a state flag

    pd->led_supported = true;
    // The flag is already set by the first call, yet the LED is still driven: a repeated request
    // is not cut short.
    pd->set_locating();
    EXPECT_EQ(path_pattern("/dev/test0"), qrapi::LP_LOCATE);
    pd->unset_locating();
    EXPECT_FALSE(record_of(*pd).flags() & qrapi::PDF_LOCATING);
    // The path keeps its entry and goes to the normal pattern; LP_NONE would mean that the entry
    // was gone.
    EXPECT_EQ(path_pattern("/dev/test0"), qrapi::LP_NORMAL);
}

}  // namespace
}  // namespace pd_test
