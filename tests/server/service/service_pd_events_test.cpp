// Device events on the service fixture: what each queued report makes of the drives, in order, and
// when the commit drains them.
#include "tests/support/service_fixture.h"

#include "server/pd/qorin_physical_drive.h"

#include <atomic>
#include <thread>

namespace {

// Feeds device reports to the service through its event handlers and checks what they make of the
// one drive the fixture adds. A report usually becomes an entry in `pd_events`. A test then calls
// `drain()`, or lets a commit do it, and reads the result from the drive's recorded hot-plug
// calls, its flags, the log and what is left in the queue. The outcome depends on the drive's
// state and on `initialized`, so the tests set both by hand before the report or the drain.
class PDEventsTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        pd = add_drives(1).at(0);
        service->initialized = true;
    }
    void drain() {
        // The plain mutex is taken because releasing it starts no commit. Releasing the state lock
        // itself would commit, and a commit with unsaved changes drains the queue too.
        std::lock_guard<std::mutex> hold(service->state_lock.plain());
        service->process_pd_change_event();
    }
    std::shared_ptr<MemoryDrive> pd;
};

TEST_F(PDEventsTest, EventsAreHandledInOrderByTheirKind) {
    // One report, or a short sequence, against a drive put in `state`. `calls` is the exact list
    // of hot-plug calls expected, so an empty list means the drive must not be touched.
    struct Case {
        const char* what;
        qrapi::PhysicalDriveState state;
        std::function<void(QorinService&, const std::string& guid)> report;
        std::vector<std::string> calls;
        std::string line;  // logged, when not empty
    };
    const Case cases[] = {
        {"a remove then an add plugs the drive in again", qrapi::PDS_MISSING,
         [](QorinService& s, const std::string& g) {
             // Code 1 reports a removal and code 0 an add. The drive is already missing, so the
             // removal makes no call on it and only the add shows in the list.
             s.handle_qorin_event(1, g);
             s.handle_qorin_event(0, g);
         },
         {"hot_plugged"}, ""},
        {"a kernel-module add of a present drive is ignored; trailing blanks trimmed",
         qrapi::PDS_UNCONFIGURED_GOOD, [](QorinService& s, const std::string& g) { s.handle_qorin_event(0, g + "  "); },
         {}, "ignore hotplug event in state"},
        {"a udev add of a present drive removes and plugs it", qrapi::PDS_UNCONFIGURED_GOOD,
         [](QorinService& s, const std::string& g) { s.queue_pd_added(g, false); },
         {"hot_removed 1", "hot_plugged"}, "hotplugged while not removed previously; remove it first"},
        {"a removal of a present drive", qrapi::PDS_UNCONFIGURED_GOOD,
         [](QorinService& s, const std::string& g) { s.handle_qorin_event(1, g + " "); }, {"hot_removed 1"}, ""},
        {"a removal of a missing drive", qrapi::PDS_MISSING,
         [](QorinService& s, const std::string& g) { s.queue_pd_removed(g); }, {},
         "already missing in handling pd removed"},
        {"an unknown partition uuid", qrapi::PDS_UNCONFIGURED_GOOD,
         [](QorinService& s, const std::string&) { s.handle_part_added("no-such-uuid"); }, {},
         "handle_pd_added: no-such-uuid path not found"},
        {"an unknown disk path on removal", qrapi::PDS_UNCONFIGURED_GOOD,
         [](QorinService& s, const std::string&) { s.handle_disk_removed("/dev/nope"); }, {},
         "handle_pd_removed: /dev/nope path not found"},
        {"an unknown GUID", qrapi::PDS_MISSING,
         [](QorinService& s, const std::string&) { s.queue_pd_added("nqn.none", true); }, {},
         "handle_pd_added: nqn.none does not exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one drive, so its state is set anew each time. It decides the outcome:
        // code 0 plugs in a missing drive but is ignored for one that is present.
        pd->state = c.state;
        // The qualified name is needed because `MemoryDrive` has a `calls` of its own, counted by
        // operation, which hides this list of names.
        pd->TestDrive::calls.clear();
        log.clear();
        c.report(*service, pd->guid);
        drain();
        EXPECT_EQ(pd->TestDrive::calls, c.calls);
        if (!std::string(c.line).empty()) {
            EXPECT_EQ(count_lines(c.line), 1u);
        }
        // A report that matches no drive must leave the queue as well, not wait there for a later
        // drain.
        EXPECT_TRUE(service->pd_events.empty());
    }
}

TEST_F(PDEventsTest, ResetAndErrorQueueNothingAndLbaAlertsMarkOnlyKnownDrivesOnceInitialised) {
    // Codes 2, 3 and 7 must leave the queue empty even though the GUID is known and the service is
    // initialised.
    service->handle_qorin_event(2, pd->guid);
    service->handle_qorin_event(3, pd->guid);
    service->handle_qorin_event(7, pd->guid);
    EXPECT_TRUE(service->pd_events.empty());

    service->initialized = false;
    service->handle_qorin_event(4, pd->guid);
    drain();
    EXPECT_FALSE(pd->lba_alert_pending);

    service->initialized = true;
    // Unlike an add for an unknown GUID, an LBA alert for one is dropped without a log line.
    service->handle_qorin_event(4, "nqn.unknown");
    // The trailing blank must be trimmed before the lookup, or the alert would miss the drive.
    service->handle_qorin_event(4, pd->guid + " ");
    drain();
    EXPECT_TRUE(pd->lba_alert_pending);
    EXPECT_FALSE(log.contains("nqn.unknown"));
}

TEST_F(PDEventsTest, EventsQueuedBeforeInitialisationWaitForTheFirstDrainAfterIt) {
    service->initialized = false;
    pd->state = qrapi::PDS_MISSING;
    service->handle_qorin_event(0, pd->guid);
    service->handle_disk_added("sdz", {"disk/by-id/x"});
    // One entry comes from code 0 and two from the disk report, which carries a name and one link:
    // 1 + 2 = 3.
    EXPECT_EQ(service->pd_events.size(), 3u);
    service->initialized = true;
    drain();
    EXPECT_EQ(pd->TestDrive::calls, std::vector<std::string>{"hot_plugged"});
    EXPECT_EQ(count_lines("handle_pd_added: qorin.blk:disk/by-id/x does not exists"), 1u);
    EXPECT_TRUE(service->pd_events.empty());
}

TEST_F(PDEventsTest, NvmeofCallbackQueuesOnlyKnownDrives) {
    // The unknown wwid is logged and skipped, and the callback still returns true. No drain
    // follows, so the queued entry itself can be inspected.
    EXPECT_TRUE(service->nvmeof_event_callback({{pd->guid, false}, {"wwid.unknown", true}}));
    EXPECT_EQ(count_lines("wwid wwid.unknown not a PD"), 1u);
    ASSERT_EQ(service->pd_events.size(), 1u);
    EXPECT_EQ(service->pd_events.front().action, 2);
    EXPECT_EQ(service->pd_events.front().name, pd->guid);
}

TEST_F(PDEventsTest, NvmeSubsystemOfAPresentDriveIsNotUnlockedOrRebound) {
    pd->pd_type = qrapi::PDT_NVME_PCI;
    // The GUID arrives with a trailing newline, and the expected log line holds it without one, so
    // it has to be trimmed before the lookup.
    service->handle_nvme_subsys_add_event(pd->guid + "\n");
    drain();
    EXPECT_EQ(count_lines("handle_nvme_subsys_added: PD " + pd->guid + " is not missing. state="), 1u);
    EXPECT_FALSE(log.contains("Retry"));
}

TEST_F(PDEventsTest, TargetUpkeepWithoutTargetsDoesNothing) {
    for (uint64_t pass : {0u, 7u, 8u}) {
        // The pass count is set by hand so that both upkeep steps run at each value without a
        // worker pass.
        service->pass_count = pass;
        service->refresh_nvmeof_targets();
        service->retry_nvmet_exports();
    }
    EXPECT_TRUE(service->pd_events.empty());
}

// The commit drains only when it has unsaved changes anyway; a producer queueing during a drain is
// handled by the next one.
TEST_F(PDEventsTest, CommitDrainsOnlyWithUnsavedChanges) {
    pd->state = qrapi::PDS_MISSING;
    service->queue_pd_added(pd->guid, true);
    // Cleared after the event is queued, so the commit finds nothing to save and the entry stays.
    // Setting it again below lets the next commit drain.
    config->changed = false;
    commit();
    EXPECT_EQ(service->pd_events.size(), 1u);
    config->changed = true;
    commit();
    EXPECT_TRUE(service->pd_events.empty());
    EXPECT_EQ(pd->TestDrive::calls, std::vector<std::string>{"hot_plugged"});

    std::atomic<bool> queued{false};
    std::thread producer;
    {
        std::lock_guard<std::mutex> hold(service->state_lock.plain());
        // Holding the queue's mutex stands in for a drain in progress: the producer can't add its
        // entry, so `queued` stays false until this block ends.
        std::lock_guard<std::mutex> drain_hold(service->pd_events_mutex);
        producer = std::thread([&] {
            service->queue_pd_removed(pd->guid);
            queued = true;
        });
        EXPECT_FALSE(queued.load());
    }
    // The join has to come after the block. Joining while the queue's mutex is held would
    // deadlock, as the producer waits for that mutex.
    producer.join();
    EXPECT_EQ(service->pd_events.size(), 1u);
    drain();
    EXPECT_TRUE(service->pd_events.empty());
}

// A replacement drive that cannot be created is answered with nothing, not a process end, and
// leaves neither a record nor an entry behind.
TEST_F(PDEventsTest, TheMdReplacementFactoryAnswersAFailedCreationWithNothing) {
    // A copy of a real drive's record, moved to an id that no drive here has, so the lookup by id
    // below can only find something the failed creation left behind.
    qrapi::PhysicalDriveConfig tmpl = config->get_pd_conf(pd->pd_id);
    tmpl.set_pd_id(pd->pd_id + 100);
    tmpl.set_pd_type(qrapi::PDT_UNKNOWN);  // no drive kind builds it
    for (bool md_member : {true, false}) {
        SCOPED_TRACE(md_member);
        EXPECT_EQ(service->create_md_replacement_pd("nqn.test:gone", tmpl, 1000, md_member), nullptr);
        std::string guid;
        // Both places are checked: the configuration's record by id here, and the service's drive
        // map by GUID next.
        EXPECT_EQ(config->pd_get_guid_by_id(tmpl.pd_id(), guid), -ENOENT);
        EXPECT_EQ(service->pds.count("nqn.test:gone"), 0u);
    }
}

}  // namespace
