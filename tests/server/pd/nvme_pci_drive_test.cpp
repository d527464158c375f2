// The PCIe NVMe kind on the simulated machine: hand-over to the kernel module, bring-up against the
// module's record, its refusals, doorbell-forwarding choice, reset, offline and hand-back.
#include "server/pd/nvme_pci_drive.h"

#include "tests/server/pd/pd_fixture.h"
#include "tests/support/settling_clock.h"

#include "server/config/qorin_server_config.h"

#include "common/base/qorin_clock.h"
#include "common/nvme/nvme_binding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace pd_test {
namespace {

using Mode = QorinPhysicalDrive::PDCreateMode;

// Each test runs on four emulated drives, usually registering a record with add_record and then
// either taking the drive through the factory (create) or stopping after the hand-over (construct)
// to change fields before do_init. Binding changes finish in the background, so a test calls
// settle before it asks which driver holds a drive.
class NVMePCIDriveTest : public PDSimMachineTest {
protected:
    void SetUp() override {
        PDSimMachineTest::SetUp();
        machine.drives_config.drive_bytes = 128ull << 20;  // room for the metadata area
        machine.drives_config.lba_shift = 0;               // 512-byte and 4096-byte drives in turn
        ASSERT_TRUE(machine.start(4));
        clock = std::make_unique<SettlingClock>(machine.drives.get());
    }
    void TearDown() override {
        // The clock was built with a raw pointer to the machine's drives, so it goes before the
        // base class's teardown runs.
        clock.reset();
        // The settings live in a global, so they are dropped here to keep one test's configuration
        // out of the next.
        g_gsconf.reset();
        PDSimMachineTest::TearDown();
    }

    EmulatedNvmeDrive& drive(size_t i) { return machine.drives->drive(i); }
    // Registers the drive's NQN and returns the record's id. The check is an EXPECT because a
    // gtest ASSERT cannot be used in a function that returns a value.
    int add_record(size_t i, uint32_t flags = 0) {
        const int id = config->create_pd_conf(drive(i).nqn(), qrapi::PDT_NVME_PCI, flags, 0, 20000);
        EXPECT_GE(id, 0);
        return id;
    }
    // The drive of machine drive `i` through the factory (constructed and brought up).
    std::shared_ptr<NVMePCIDrive> create(size_t i, uint32_t flags = 0) {
        // The cast gives null when the factory returns nothing or another kind of drive, so
        // callers check the pointer before using it.
        auto pd = QorinPhysicalDrive::create(machine.server, config->get_pd_conf(add_record(i, flags)), Mode::PDCM_NEW);
        return std::dynamic_pointer_cast<NVMePCIDrive>(pd);
    }
    // Constructed and handed over, not yet brought up.
    std::shared_ptr<NVMePCIDrive> construct(size_t i, uint32_t flags = 0) {
        auto pd = std::make_shared<NVMePCIDrive>(machine.server, config->get_pd_conf(add_record(i, flags)));
        // Lets the hand-over begun by the constructor finish, so that a following do_init finds
        // the drive bound to the module.
        machine.drives->settle();
        return pd;
    }
    bool logged(const std::string& text) { return line_of(text) >= 0; }
    bool with_module(size_t i) { return nvme_address_binded(drive(i).address(), "qorin-nvme"); }
    bool with_os(size_t i) { return nvme_address_binded(drive(i).address(), "nvme"); }
    // Replaces the whole configuration file and the global built from it. The stream is a
    // temporary that closes at the end of its statement, so the text is on disk before
    // QorinServerConfig is constructed. Call this before the code that reads the setting.
    void settings(const std::string& text) {
        std::filesystem::create_directories(machine.root + "/etc/qorin");
        std::ofstream(machine.root + "/etc/qorin/qorinserver.conf") << "[global]\n" << text;
        g_gsconf = std::make_shared<QorinServerConfig>();
    }
    // Changes the record the module reports for drive `i`. The knobs start from their defaults on
    // each call, and the edit has to be installed before the bring-up that queries the record.
    void edit(size_t i, std::function<void(qorin_pci_nvme_dev&)> f) {
        EmulatedQueryKnobs k;
        k.edit = std::move(f);
        machine.drives->set_query_knobs(i, k);
    }

    std::unique_ptr<SettlingClock> clock;
};

TEST_F(NVMePCIDriveTest, BringUpTakesOverTheModulesRecordForBothFormats) {
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        auto pd = create(i);
        ASSERT_TRUE(pd);
        machine.drives->settle();
        EXPECT_TRUE(with_module(i));
        EXPECT_NE(pd->state, qrapi::PDS_MISSING);
        EXPECT_EQ(pd->instance, pd->pd_id);
        EXPECT_EQ(pd->dev_path, "/dev/qpd" + std::to_string(pd->pd_id));
        // Even drives are formatted with 512-byte blocks and odd ones with 4096-byte blocks.
        const unsigned shift = i % 2 == 0 ? 9 : 12;
        EXPECT_EQ(pd->lba_shift, shift);
        // The module reports the capacity without the metadata area, in logical blocks.
        const uint64_t usable_bytes = drive(i).config().blocks * (1ull << shift) - (64ull << 20);
        // nr_sects counts 512-byte sectors whatever the format. With blocks covering the full 128
        // MiB, 64 MiB is left after the metadata area, which is 131072 sectors for both shifts.
        EXPECT_EQ(pd->nr_sects, usable_bytes / 512);
        EXPECT_EQ(pd->qlen, 9u);
        EXPECT_EQ(pd->nrq, EMULATED_IO_QUEUES);
        EXPECT_EQ(pd->active_nsid, 1);
        // The model keeps its full 40-character field width, so only its start is compared with
        // the configured name; the serial is compared whole because its padding is stripped.
        EXPECT_EQ(pd->model.size(), 40u);
        EXPECT_EQ(pd->model.substr(0, drive(i).config().model.size()), drive(i).config().model);
        EXPECT_EQ(pd->serial, drive(i).config().serial);
        EXPECT_FALSE(pd->smart_paused());
        EXPECT_EQ(pd->smart_events.count(10011), 1u);
        // Dropping the last reference destroys the object, which starts the hand-back; the binding
        // is checked only after it has settled.
        pd.reset();
        machine.drives->settle();
        EXPECT_TRUE(with_os(i)) << "the drive goes back to the operating system";
    }
}

TEST_F(NVMePCIDriveTest, TakeOverConvertsTextSizeAndQueueFields) {
    struct Case {
        const char* serial;
        const char* want_serial;
        uint64_t restricted;
        uint16_t qlen_shift;
        uint32_t want_qlen;
    };
    // The rows cover trailing blanks and a newline being stripped, an all-blank serial becoming
    // empty, and an unprintable byte becoming '?'. A queue shift of 16 is capped at 15, while 9
    // and 8 pass unchanged.
    const Case cases[] = {
        {"S123  \n", "S123", 0, 16, 15},
        {"     ", "", 0, 9, 9},
        {"AB\xff", "AB?", 0x10007, 8, 8},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const size_t i = n++;
        edit(i, [&](qorin_pci_nvme_dev& d) {
            // The serial is a fixed-width field padded with spaces and without a terminator, so it
            // is blanked first and only the characters of the case are copied in.
            std::memset(d.serial, ' ', sizeof(d.serial));
            std::memcpy(d.serial, c.serial, std::strlen(c.serial));
            d.model[0] = '\x80';
            d.qlen_shift = c.qlen_shift;
        });
        auto pd = construct(i);
        // do_init applies the restriction while it computes the size, so the field has to be set
        // between construction and bring-up.
        pd->restricted_nr_sects = c.restricted;
        ASSERT_EQ(pd->do_init(), 0);
        EXPECT_EQ(pd->serial, c.want_serial);
        EXPECT_EQ(pd->model[0], '?') << "only printable text reaches the configuration";
        EXPECT_EQ(pd->qlen, c.want_qlen);
        if (c.restricted != 0) {
            // 0x10007 sectors is 65543; rounding down to a multiple of 8 sectors (4 KiB) gives
            // 65536, or 0x10000.
            EXPECT_EQ(pd->nr_sects, 0x10000u) << "restricted, then whole 4 KiB";
        }
    }
}

TEST_F(NVMePCIDriveTest, RefusedRecordsLeaveTheDriveMissing) {
    struct Case {
        const char* message;
        std::function<void(qorin_pci_nvme_dev&)> edit;
        // True when the refusal itself gives the drive up. Only the instance mismatch does so;
        // after the other refusals the drive stays bound to the module until the object is
        // destroyed.
        bool unbinds;
    };
    // Each row spoils one property of an otherwise good record. The size row is one block short of
    // the 64 MiB metadata area: 131072 - 1 = 131071 blocks of 512 bytes, which is the 67108352 in
    // the message.
    const Case cases[] = {
        {"does not match with pd_id", [](qorin_pci_nvme_dev& d) { d.instance += 1; }, true},
        {"init failed", [](qorin_pci_nvme_dev& d) { d.ready = 2; }, false},
        {"has too small MDTS: 31 pages", [](qorin_pci_nvme_dev& d) { d.mdts_pages = 31; }, false},
        {"MPSMIN is not zero", [](qorin_pci_nvme_dev& d) { d.mpsmin = 1; }, false},
        {"has too small queue len: 7", [](qorin_pci_nvme_dev& d) { d.qlen_shift = 7; }, false},
        {"supports too few I/O queues: 3", [](qorin_pci_nvme_dev& d) { d.io_queue_nr = 3; }, false},
        {"LBA shift not supported: 10", [](qorin_pci_nvme_dev& d) { d.lba_shift = 10; }, false},
        {"BAR0 too small: 4096", [](qorin_pci_nvme_dev& d) { d.bar0_size = 4096; }, false},
        {"size too small: 67108352", [](qorin_pci_nvme_dev& d) { d.capacity = (64ull << 20) / 512 - 1; d.lba_shift = 9; },
         false},
        {"has no usable device name", [](qorin_pci_nvme_dev& d) { std::strcpy(d.kname, "../qpd0"); }, false},
        {"has no usable device name", [](qorin_pci_nvme_dev& d) { d.kname[0] = 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Two rows expect the same message, so the log is emptied to keep an earlier row from
        // satisfying a later one.
        log.clear();
        edit(0, c.edit);
        auto pd = construct(0);
        // The return value is not looked at here; a refusal is judged by the state, the instance,
        // the log and the wiped record.
        pd->do_init();
        EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
        EXPECT_EQ(pd->instance, -1);
        EXPECT_TRUE(logged(c.message));
        qorin_pci_nvme_dev zero{};
        // The whole record is zeroed on refusal, so no field of a rejected record can be picked up
        // later through the object.
        EXPECT_EQ(std::memcmp(&pd->nvme_dev, &zero, sizeof(zero)), 0);
        machine.drives->settle();
        EXPECT_EQ(with_module(0), !c.unbinds);
        pd.reset();
        machine.drives->settle();
        // The next row hands over the same drive, so the loop stops here if this one did not
        // return to the operating system.
        ASSERT_TRUE(with_os(0));
    }
}

TEST_F(NVMePCIDriveTest, RecordIsQueriedUntilReadyWithAttemptsFromTheTimeout) {
    {
        EmulatedQueryKnobs k;
        k.not_ready_queries = 3;
        machine.drives->set_query_knobs(0, k);
        auto pd = construct(0);
        ASSERT_EQ(pd->do_init(), 0);
        // Three queries answer not ready and the fourth succeeds; the polling stops at the first
        // ready record.
        EXPECT_EQ(machine.drives->query_count(0), 4);
        EXPECT_NE(pd->state, qrapi::PDS_MISSING);
    }
    // The attempts are the timeout in whole seconds, rounded up, and at least 20. So 19000 ms
    // still gives 20, 20001 ms gives 21 and 25001 ms gives 26.
    const std::pair<uint32_t, int> cases[] = {{0, 20},      {19000, 20}, {20000, 20},
                                              {20001, 21},  {25000, 25}, {25001, 26}};
    for (const auto& [timeout, attempts] : cases) {
        SCOPED_TRACE(timeout);
        EmulatedQueryKnobs k;
        // Far more than the largest attempt count in the table, so the drive never becomes ready
        // and the loop runs to its limit.
        k.not_ready_queries = 1000;
        machine.drives->set_query_knobs(1, k);
        auto pd = construct(1);
        // Queries on drive 1 add up over the rows, so each row measures the difference from its
        // own starting count.
        const int before = machine.drives->query_count(1);
        pd->timeout_ms = timeout;
        pd->do_init();
        EXPECT_EQ(machine.drives->query_count(1) - before, attempts);
        EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
        EXPECT_TRUE(logged("init failed"));
        pd.reset();
        machine.drives->settle();  // back with the operating system before the next hand-over
    }
}

TEST_F(NVMePCIDriveTest, ForcedForwardingComesFromTheRecord) {
    // Neither the drive's flags nor a setting asks for forwarding in this test, so the two
    // transient flags can only come from the module's record.
    edit(2, [](qorin_pci_nvme_dev& d) { d.forced_dbl_fwd = 1; });
    auto pd = construct(2);
    ASSERT_EQ(pd->do_init(), 0);
    EXPECT_EQ(pd->transient_flags & (qrapi::PDTF_DBL_FWD | qrapi::PDTF_USE_KMEM),
              uint32_t(qrapi::PDTF_DBL_FWD | qrapi::PDTF_USE_KMEM));
    EXPECT_TRUE(logged("Forced doorbell forwarding by driver"));
}

TEST_F(NVMePCIDriveTest, DrivesThatCannotBeHandedOverStayMissingWithoutBringUp) {
    // Not present on the machine.
    const int absent = config->create_pd_conf("nqn.2014-08.org.example:absent", qrapi::PDT_NVME_PCI, 0, 0, 20000);
    // The factory still returns an object for a drive it cannot find; the failure shows as the
    // missing state, not as a null pointer.
    auto gone = QorinPhysicalDrive::create(machine.server, config->get_pd_conf(absent), Mode::PDCM_LOAD);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->state, qrapi::PDS_MISSING);
    EXPECT_TRUE(logged("Failed to get bdf: nqn nqn.2014-08.org.example:absent"));

    // The module refuses the device.
    machine.drives->refuse_module_bind(1, true);
    auto refused = create(1);
    machine.drives->settle();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, qrapi::PDS_MISSING);
    // A query count of zero proves that the failed binding ended the work before the module was
    // asked for a record.
    EXPECT_EQ(machine.drives->query_count(1), 0) << "no bring-up";

    // A GUID the module's records cannot hold is never cut.
    const int id = config->create_pd_conf(std::string(223, 'n'), qrapi::PDT_NVME_PCI, 0, 0, 20000);
    auto long_guid = QorinPhysicalDrive::create(machine.server, config->get_pd_conf(id), Mode::PDCM_LOAD);
    ASSERT_TRUE(long_guid);
    EXPECT_EQ(long_guid->state, qrapi::PDS_MISSING);
    EXPECT_TRUE(logged("does not fit the kernel module's records"));
    // A missing drive reports -1, meaning that no node is known.
    EXPECT_EQ(long_guid->get_numa_node(), -1);
}

TEST_F(NVMePCIDriveTest, ForwardingChoice) {
    struct Case {
        uint32_t flags;
        const char* settings;
        bool server_cpu;
        uint32_t want;
    };
    const uint32_t both = qrapi::PDTF_DBL_FWD | qrapi::PDTF_USE_KMEM;
    // The drive's own flag wins with both settings off, and it is the only source here that also
    // sets PDTF_USE_KMEM. The all_auto setting applies whatever the CPU is, while the server_auto
    // setting needs the CPU predicate to be true as well.
    const Case cases[] = {
        {qrapi::PDF_DBLFWD, "all_auto_dblfwd = false\nserver_auto_dblfwd = false\n", false, both},
        {0, "all_auto_dblfwd = true\n", false, qrapi::PDTF_DBL_FWD},
        {0, "server_auto_dblfwd = true\n", true, qrapi::PDTF_DBL_FWD},
        {0, "server_auto_dblfwd = false\n", true, 0},
        {0, "server_auto_dblfwd = true\n", false, 0},
    };
    auto pd = construct(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        settings(c.settings);
        pd->flags = c.flags;
        // Cleared for each row so that bits chosen for the previous row cannot satisfy this one.
        pd->transient_flags = 0;
        // The CPU question is passed in as a callable, so the row decides the answer and the
        // result does not depend on the host running the test.
        pd->choose_dblfwd([&] { return c.server_cpu; });
        EXPECT_EQ(pd->transient_flags, c.want);
    }
}

TEST_F(NVMePCIDriveTest, ResetRestartsForwardingWithTheGroupsController) {
    auto pd = create(0, qrapi::PDF_DBLFWD);
    ASSERT_TRUE(pd);
    ASSERT_NE(pd->state, qrapi::PDS_MISSING);
    // The drive was not placed in a group by this test, so the group and the controller used for
    // the reset are filled in by hand before do_reset.
    pd->dg_id = 0;
    pd->reset_ctlr_id = 0;
    // Nothing was set up yet: the teardown's -2 is no failure.
    EXPECT_EQ(pd->clear_dblfwd(), 0);
    ASSERT_EQ(pd->do_reset(), 0);
    EXPECT_FALSE(pd->smart_paused());
    // Forwarding is now set up, so a second reset tears it down and builds it again.
    ASSERT_EQ(pd->do_reset(), 0);

    pd->do_offline();
    EXPECT_TRUE(pd->smart_paused());

    // A drive that left the bus took its forwarding along: its going offline is no error.
    ASSERT_EQ(pd->do_reset(), 0);
    machine.drives->remove_drive(0);
    // The absence check below must cover only this last do_offline, so earlier log lines are
    // removed first.
    log.clear();
    pd->do_offline();
    EXPECT_TRUE(logged("no door bell forward to clear: the drive has left (-19)"));
    EXPECT_FALSE(logged("Failed to clear door bell forward"));
}

// Taken offline (a failed or removed member), with forwarding or without, the drive is withdrawn:
// the module deletes its I/O queues, so nothing it fetched runs any more, and the queue epoch of its
// instance says so. Put back, a reset creates them again.
TEST_F(NVMePCIDriveTest, OfflineStopsTheDrivesQueuesWhateverTheForwardingAndAResetCreatesThem) {
    for (const uint32_t flags : {0u, static_cast<uint32_t>(qrapi::PDF_DBLFWD)}) {
        SCOPED_TRACE(flags);
        // Each flag value gets its own drive, so the second pass does not start from the queues or
        // forwarding left by the first.
        const size_t i = flags == 0 ? 0 : 1;
        auto pd = create(i, flags);
        ASSERT_TRUE(pd);
        pd->dg_id = 0;
        pd->reset_ctlr_id = 0;
        ASSERT_EQ(pd->do_reset(), 0);
        NvmeQueueController& queues = *machine.drives->queues(i);
        EXPECT_GT(queues.queue_nr(), 0);
        // The lowest bit of the epoch is the running marker: it is 1 while the instance has its
        // queues and 0 once they are deleted. The test checks the bit and not the full value.
        EXPECT_EQ(machine.arena().pd_queue_epoch(pd->instance) & 1, 1u);
        pd->do_offline();
        EXPECT_EQ(queues.queue_nr(), 0);
        EXPECT_EQ(machine.arena().pd_queue_epoch(pd->instance) & 1, 0u);
        ASSERT_EQ(pd->do_reset(), 0);
        EXPECT_GT(queues.queue_nr(), 0);
    }
}

// The daemon's start hands every drive back to the host's driver: the module's remove disables each
// drive it drove, so a member that hung with fetched commands runs none of them afterwards.
TEST_F(NVMePCIDriveTest, HandingEveryDriveBackToTheHostStopsTheirQueues) {
    auto pd = create(0);
    ASSERT_TRUE(pd);
    pd->dg_id = 0;
    pd->reset_ctlr_id = 0;
    ASSERT_EQ(pd->do_reset(), 0);
    // Kept in a local so that the epoch can still be looked up by the same instance after the
    // hand-back.
    const int instance = pd->instance;
    NvmeQueueController& queues = *machine.drives->queues(0);
    ASSERT_GT(queues.queue_nr(), 0);
    // The drive object is still alive at this point, so the queues are stopped by the unbinding
    // and not by the object's destructor.
    ASSERT_EQ(qorin_os_nvme_unbind_all(), 0);
    machine.drives->settle();
    EXPECT_FALSE(with_module(0));
    EXPECT_EQ(queues.queue_nr(), 0);
    EXPECT_EQ(machine.arena().pd_queue_epoch(instance) & 1, 0u);
}

TEST_F(NVMePCIDriveTest, MissingDriveOfflineOnlyTurnsOffItsLed) {
    auto pd = create(0);
    ASSERT_TRUE(pd);
    // Marks the drive missing while it is still bound to the module, which lets the last check
    // show that do_offline did not unbind it.
    pd->set_missing();
    ASSERT_EQ(pd->state, qrapi::PDS_MISSING);
    EXPECT_EQ(pd->get_numa_node(), -1);
    pd->do_offline();
    machine.drives->settle();
    EXPECT_TRUE(with_module(0)) << "a missing drive's module state is left alone";
}

TEST(NVMePCICapCheck, RefusesWhatTheDataPathCannotServe) {
    struct Case {
        qorin_nvme_cap_info cap;
        int rc;
        const char* reason;
    };
    // MDTS is a power of two in pages: 3 means 8 pages and is refused, 5 means 32 and passes, and
    // 0 means no limit in NVMe. The block size is a shift too, so 10 is reported as 1024 bytes.
    // The last row carries several values refused elsewhere, yet passes because its capabilities
    // are marked QORIN_NVME_CAP_UNREAD.
    const Case cases[] = {
        {{63, 0, 9, 0, 1024, 0}, 0, ""},
        {{63, 5, 12, 0, 1024, 0}, 0, ""},
        {{63, 3, 9, 0, 1024, 0}, -22, "MDTS is too small: 8 pages"},
        {{63, 1, 9, 0, 1024, 0}, -22, "MDTS is too small: 2 pages"},
        {{63, 0, 9, 1, 1024, 0}, -22, "MPSMIN is not supported: 1"},
        {{63, 0, 9, 0, 255, 0}, -22, "queue len is too small: 255"},
        {{63, 0, 10, 0, 1024, 0}, -22, "LBA size is not supported: 1024"},
        {{0, 2, 10, 3, QORIN_NVME_CAP_UNREAD, 0}, 0, ""},
    };
    for (const Case& c : cases) {
        // Starts empty for every row, so an accepted drive must leave it empty.
        std::string reason;
        EXPECT_EQ(NVMePCIDrive::check_nvme_cap("/dev/nvme0n1", c.cap, reason), c.rc) << c.reason;
        EXPECT_EQ(reason, c.reason);
    }
}

TEST_F(NVMePCIDriveTest, TrackedRangesConvertToWholeUnits) {
    auto pd = construct(0);
    auto set = [](std::initializer_list<std::pair<unsigned long, unsigned long>> r) {
        interval_set<unsigned long> s;
        for (auto [a, l] : r) s.union_insert(a, l);
        return s;
    };
    // The drive was not brought up, so the shift that selects the conversion is set directly.
    pd->lba_shift = 9;
    // With 512-byte blocks a unit is 8 blocks, and a unit that is only touched counts whole.
    // Blocks 7 to 9 touch units 0 and 1, hence start 0 and length 2.
    EXPECT_EQ(pd->convert_to_4k_lba_range(set({{7, 3}})), set({{0, 2}}));
    EXPECT_EQ(pd->convert_to_4k_lba_range(set({{8, 8}})), set({{1, 1}}));
    // Blocks 8 and 12 to 13 all lie in unit 1, so two separate ranges merge into one unit.
    EXPECT_EQ(pd->convert_to_4k_lba_range(set({{8, 1}, {12, 2}})), set({{1, 1}}));
    pd->lba_shift = 12;
    EXPECT_EQ(pd->convert_to_4k_lba_range(set({{8, 1}})), set({{8, 1}}));
    pd->lba_shift = 10;
    // A shift of 10 is neither of the supported formats, so the result is empty and the reason is
    // logged.
    EXPECT_TRUE(pd->convert_to_4k_lba_range(set({{8, 1}})).empty());
    EXPECT_TRUE(logged("Does not support 1024 bytes formated LBA range"));
}

}  // namespace
}  // namespace pd_test

namespace pd_test {
namespace {

TEST_F(NVMePCIDriveTest, LbaAlertReportsAndRecordsWholeUnits) {
    auto pd = create(0);  // 512-byte blocks
    ASSERT_TRUE(pd);
    ASSERT_NE(pd->state, qrapi::PDS_MISSING);
    // Blocks 128..191 are units 16..23; block 320 is unit 40.
    drive(0).set_unrecoverable({{128, 64}, {320, 1}});
    // Moves the mark past the events already raised by bring-up, so that the list below holds only
    // what the alert adds.
    events_from += events().size();

    ASSERT_EQ(pd->handle_lba_alert(false), 0);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].first, 10020u);
    // Ranges are written as start~end(count) with the end excluded: 16~24 is the 8 units from 16
    // to 23.
    EXPECT_EQ(events()[0].second.at("lba_ranges"), "[16~24(8),40~41(1)]");
    EXPECT_TRUE(pd->lba_alert_ranges.empty()) << "only reported";

    ASSERT_EQ(pd->handle_lba_alert(true), 0);
    // Passing true also records the units: 8 from the first range and 1 from the second.
    EXPECT_EQ(pd->lba_alert_ranges.total(), 9u);
    ASSERT_EQ(pd->handle_lba_alert(true), 0);
    EXPECT_EQ(pd->lba_alert_ranges.total(), 9u) << "a repeated alert counts each unit once";
}

TEST_F(NVMePCIDriveTest, BringUpLoadsTheTrackedRangesWhenAutoFixIsOn) {
    // Bring-up itself loads the ranges, so the setting has to be in place before create.
    settings("auto_fix_lba_alert = true\n");
    drive(1).set_unrecoverable({{5, 2}});  // 4096-byte blocks: units as they are
    auto pd = create(1);
    ASSERT_TRUE(pd);
    ASSERT_NE(pd->state, qrapi::PDS_MISSING);
    interval_set<unsigned long> want;
    want.insert(5, 2);
    EXPECT_EQ(pd->lba_alert_ranges, want);
}

interval_set<unsigned long> units(std::initializer_list<std::pair<unsigned long, unsigned long>> r) {
    interval_set<unsigned long> s;
    for (auto [a, l] : r) s.union_insert(a, l);
    return s;
}

TEST_F(PDTest, LbaAlertSetIsWorkedOffOneRangeAtATime) {
    auto pd = make_drive();
    uint64_t start = 0;
    uint32_t nlb = 0;
    // An empty set is answered with -2, which ends the caller's work on the ranges.
    EXPECT_EQ(pd->get_first_lba_alert_range(start, nlb), -2);
    EXPECT_EQ(pd->handle_lba_alert(true), 0) << "the test kind";

    pd->lba_alert_ranges = units({{16, 8}, {40, 1}});
    ASSERT_EQ(pd->get_first_lba_alert_range(start, nlb), 0);
    EXPECT_EQ(start, 16u);
    // The length is zero-based, as in NVMe commands: 8 units are returned as 7. The range also
    // stays in the set until it is erased.
    EXPECT_EQ(nlb, 7u);
    // The length is zero-based here too, so 21 means 22 units. No single tracked range contains
    // all of them, and the set is left unchanged.
    pd->erase_lba_alert_range(20, 21);  // 20..41 straddles both
    EXPECT_EQ(pd->lba_alert_ranges, units({{16, 8}, {40, 1}}));
    // Start 18 with length 1 removes units 18 and 19, splitting the first range into 16 to 17 and
    // 20 to 23.
    pd->erase_lba_alert_range(18, 1);
    EXPECT_EQ(pd->lba_alert_ranges, units({{16, 2}, {20, 4}, {40, 1}}));

    // A drive without journal offsets: the overlap leaves the set, no journal flag.
    pd->check_journal_lba_alert(units({{22, 20}}));
    // Units 22 to 41 were passed in, which removes 22, 23 and 40 from the set.
    EXPECT_EQ(pd->lba_alert_ranges, units({{16, 2}, {20, 2}}));
    EXPECT_TRUE(pd->wipe_whole_journal);
    EXPECT_FALSE(pd->flags & qrapi::PDF_WIPE_JOURNAL);

    // With a journal offset set, the same kind of overlap now also raises PDF_WIPE_JOURNAL.
    pd->journal_offset = 1 << 20;
    pd->check_journal_lba_alert(units({{16, 1}}));
    EXPECT_TRUE(pd->flags & qrapi::PDF_WIPE_JOURNAL);
}

}  // namespace
}  // namespace pd_test

namespace pd_test {
namespace {

TEST_F(NVMePCIDriveTest, FailedBringUpLightsFailureOnlyForAGroupMemberThatIsNotForeign) {
    struct Case {
        uint32_t flags;
        bool failure_led;
    };
    // The failure light needs PDF_USED without PDF_FOREIGN. An unused drive, or a used one that is
    // foreign, goes missing without it.
    const Case cases[] = {
        {0, false},
        {qrapi::PDF_USED, true},
        {qrapi::PDF_USED | qrapi::PDF_FOREIGN, false},
    };
    size_t i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        log.clear();
        edit(i, [](qorin_pci_nvme_dev& d) { d.ready = 2; });
        auto pd = construct(i, c.flags);
        pd->do_init();
        ASSERT_EQ(pd->state, qrapi::PDS_MISSING);
        EXPECT_EQ(logged("is missing during init, set LED missing"), c.failure_led);
        auto mgr = QorinLedManager::get_instance();
        // The pattern map is shared, so it is read under the manager's mutex. The guard is
        // declared after `pd` and is therefore released before the drive's destructor runs.
        std::lock_guard<std::mutex> g(mgr->mutex);
        const auto it = mgr->bdf_patterns.find(pd->slot_bdf.value());
        EXPECT_EQ(it != mgr->bdf_patterns.end() && it->second == qrapi::LP_FAILURE, c.failure_led);
        ++i;
    }
}

TEST_F(NVMePCIDriveTest, DestroyingTheObjectReleasesTheReservationAndItsKey) {
    // Registrants and whether one holds the reservation, from the drive's own report.
    auto report = [&](size_t i) {
        std::vector<uint8_t> buf(4096);
        nvme_passthru_cmd c{};
        c.opcode = nvme_cmd_resv_report;
        c.nsid = 1;
        // The command takes the buffer size as a zero-based count of 4-byte words: 4096 / 4 - 1 =
        // 1023.
        c.cdw10 = buf.size() / 4 - 1;
        EXPECT_EQ(drive(i).command(false, c, nullptr, 0, buf.data(), buf.size()), 0);
        // The registrant count is a little-endian 16-bit value in bytes 5 and 6 of the report.
        const uint16_t registrants = static_cast<uint16_t>(buf[5] | buf[6] << 8);
        return std::make_pair(registrants, buf[4] != 0);  // RTYPE: 0 when nobody holds it
    };
    auto pd = construct(0);
    pd->init_drive(Mode::PDCM_NEW_REWRITE);
    ASSERT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD);
    ASSERT_TRUE(pd->support_resv());
    ASSERT_EQ(pd->acquire_excl_write(), 0);
    ASSERT_EQ(report(0), std::make_pair(uint16_t{1}, true));
    pd.reset();
    // Both parts matter: the reservation is gone and no key is left registered on the drive.
    EXPECT_EQ(report(0), std::make_pair(uint16_t{0}, false));
    EXPECT_TRUE(logged("excl-write released"));
}

// A blank drive is accepted where the creation mode accepts a blank header, and taken offline
// where it must already carry ours (loading from the configuration).
TEST_F(NVMePCIDriveTest, BlankHeaderIsAcceptedOnlyByCreationModesThatCheckIt) {
    const struct {
        Mode mode;
        bool disabled;
        bool rewrite;
    } rows[] = {
        {Mode::PDCM_NEW, false, true},
        {Mode::PDCM_REPLACE, false, true},
        {Mode::PDCM_LOAD, true, false},
    };
    size_t i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        // Every row moves on to another drive, so each mode meets a header that no earlier row
        // could have written.
        auto pd = QorinPhysicalDrive::create(machine.server, config->get_pd_conf(add_record(i++)), row.mode);
        ASSERT_TRUE(pd);
        EXPECT_EQ((pd->flags & qrapi::PDF_DISABLED) != 0, row.disabled);
        EXPECT_EQ(pd->state == qrapi::PDS_OFFLINE, row.disabled);
        // An accepted blank header is marked for rewriting, while the refused one is left without
        // that mark.
        EXPECT_EQ((pd->transient_flags & qrapi::PDTF_REWRITE_HDR) != 0, row.rewrite);
    }
}

}  // namespace
}  // namespace pd_test
