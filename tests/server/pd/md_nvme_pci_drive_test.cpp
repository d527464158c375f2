// MD-backed NVMe drives on the simulated machine: an emulated drive bound to the operating system's
// "nvme" driver is member nvme0n1 of array md127, whose member state the block-device fixture
// writes. The drive's state follows that member state; its health comes from the SMART worker.
#include "server/pd/md_nvme_pci_drive.h"

#include "server/pd/reservation_commands.h"

#include "common/nvme/nvme_admin.h"
#include "common/nvme/nvme_le_fields.h"

#include "tests/server/pd/pd_fixture.h"
#include "tests/support/block_device_tree.h"
#include "tests/support/fake_clock.h"

#include <nvme/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pd_test {
namespace {

// Runs an MD-backed drive between two sources: a block-device tree that supplies the member state,
// and an emulated NVMe drive that supplies identify data, reservations and SMART pages. The drive
// takes up a new member state only when it is revalidated while marked dirty, so tests write the
// tree, mark the drive and then revalidate. Tests that count announcements or log lines stop the
// SMART worker first, since it adds its own. The LED manager is shared, and its pattern map is
// read and cleared under its mutex.
const std::string MD = "127";
const std::string MEMBER = "nvme0n1";

class MDTest : public PDSimMachineTest {
protected:
    void SetUp() override {
        PDSimMachineTest::SetUp();
        ASSERT_TRUE(machine.start(1));
        tree = std::make_unique<BlockDeviceTree>(machine.root);
        ASSERT_TRUE(tree->set_md_member(MD, MEMBER, "in_sync", "none"));
    }
    // The tree is built on the machine's root, so it goes before the machine does.
    void TearDown() override {
        tree.reset();
        PDSimMachineTest::TearDown();
    }

    EmulatedNvmeDrive& drive() { return machine.drives->drive(0); }
    // Builds the drive without bringing it up; the test calls do_init itself and can set faults
    // before that.
    std::shared_ptr<MDNVMePCIDrive> make(uint32_t flags = 0) {
        const int id = config->create_pd_conf(drive().nqn(), qrapi::PDT_MD_NVME_PCI, flags, 0, 20000);
        return std::make_shared<MDNVMePCIDrive>(machine.server, config->get_pd_conf(id));
    }
    // Who is registered on the drive and whether that registrant holds the reservation (standard
    // report, through the namespace node).
    std::vector<std::pair<uint64_t, bool>> registrants() {
        std::vector<uint8_t> buf(RESV_REPORT_BYTES);
        EXPECT_EQ(qorin_os_nvme_resv_report("/dev/" + MEMBER, 1, buf.data(), RESV_REPORT_BYTES, false), 0);
        std::vector<std::pair<uint64_t, bool>> out;
        // Bytes 5 and 6 of the report hold the number of registrants, little-endian. The loop is
        // capped as well, whatever number the drive reports.
        const uint16_t n = nvme_le16_at(&buf[5]);
        for (uint16_t i = 0; i < n && i < RESV_STD_ENTRIES_MAX; ++i) {
            const uint8_t* e = &buf[RESV_STD_HEADER + i * RESV_STD_ENTRY];
            // Bit 0 of byte 2 of an entry marks the holder of the reservation. The key is at byte
            // 16, behind the host id at byte 8.
            out.emplace_back(nvme_le64_at(e + 16), (e[2] & 1) != 0);
        }
        return out;
    }

    std::unique_ptr<BlockDeviceTree> tree;
};

TEST_F(MDTest, StateFollowsTheMemberState) {
    auto pd = make();
    ASSERT_EQ(pd->do_init(), 0);
    EXPECT_EQ(pd->dev_path, "/dev/" + MEMBER);
    EXPECT_EQ(pd->instance, -1) << "Linux MD does the RAID work: no kernel instance";
    // Its SMART worker announces pages of its own; it has no part here.
    pd->smart.destroy();
    // Takes up any announcements made while the drive came up, so that the zero expected in each
    // row concerns that row alone.
    pd_announcements();
    pd->led_supported = true;
    auto mgr = QorinLedManager::get_instance();
    struct Case {
        // Member state and recovery start. A recovery start other than "none" makes even an
        // in_sync member a rebuild, as in the row with "1024".
        std::optional<std::pair<std::string, std::string>> member;  // none: the array no longer lists it
        qrapi::PhysicalDriveState state;
    };
    // Each row must lead to another state than the row before it, because exactly one event is
    // expected every time.
    const Case cases[] = {
        {std::pair{"in_sync", "none"}, qrapi::PDS_ONLINE},   {std::pair{"faulty", "none"}, qrapi::PDS_FAILED},
        {std::pair{"rebuild", "none"}, qrapi::PDS_REBUILD},  {std::pair{"blocked", "none"}, qrapi::PDS_FAILED},
        {std::pair{"in_sync", "1024"}, qrapi::PDS_REBUILD},  {std::pair{"removed", "none"}, qrapi::PDS_MISSING},
        {std::pair{"in_sync", "none"}, qrapi::PDS_ONLINE},   {std::nullopt, qrapi::PDS_OFFLINE},
    };
    for (const Case& c : cases) {
        const std::string what = c.member ? c.member->first + "/" + c.member->second : "not listed";
        if (c.member)
            ASSERT_TRUE(tree->set_md_member(MD, MEMBER, c.member->first, c.member->second));
        else
            tree->remove_md_member(MD, MEMBER);
        const size_t events_before = events().size();
        {
            std::lock_guard<std::mutex> g(mgr->mutex);
            // Emptied so that an entry found after the revalidation can only have been put there
            // by it.
            mgr->bdf_patterns.clear();
        }
        // Without this mark revalidate_state would return with nothing but a trace line.
        pd->state_dirty = true;
        pd->revalidate_state(false);
        EXPECT_EQ(pd->state, c.state) << what;
        {
            std::lock_guard<std::mutex> g(mgr->mutex);
            EXPECT_EQ(mgr->bdf_patterns.count(pd->slot_bdf.value()), 1u) << what << ": the slot LED follows";
        }
        EXPECT_FALSE(pd->state_dirty) << what;
        ASSERT_EQ(events().size(), events_before + 1) << what;
        EXPECT_EQ(events().back().first, PDStateToEventType(c.state)) << what;
        EXPECT_EQ(pd_announcements(), 0) << what << ": no change announcement";
    }
    std::string name;
    qorin_os_md_slave_info slave;
    // The last row took the member out of the array, so the lookup finds none until it is written
    // again below.
    EXPECT_EQ(get_md_pd_info("/dev/" + MEMBER, name, slave), -2);
    ASSERT_TRUE(tree->set_md_member(MD, MEMBER, "in_sync", "none"));
    EXPECT_EQ(get_md_pd_info("/dev/" + MEMBER, name, slave), 0);
    EXPECT_EQ(name, MD);
    EXPECT_EQ(slave.recovery_start, "none");
}

TEST_F(MDTest, CleanRevalidationOnlyTraces) {
    auto pd = make();
    ASSERT_EQ(pd->do_init(), 0);
    pd->smart.destroy();  // its lines are not the revalidation's
    // Bringing the drive up leaves it dirty, so this first call does read the member state, and it
    // leaves the drive clean for the second.
    pd->revalidate_state(false);
    ASSERT_EQ(pd->state, qrapi::PDS_ONLINE);
    ASSERT_TRUE(tree->set_md_member(MD, MEMBER, "faulty", "none"));
    // Cleared after the first revalidation, so that the one line expected belongs to the second.
    log.clear();
    pd->revalidate_state(false);
    EXPECT_EQ(pd->state, qrapi::PDS_ONLINE) << "nothing is read while the drive is clean";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], (CapturedLine{spdlog::level::trace,
                                            "PD" + std::to_string(pd->pd_id) + ": no need to ravalidate state"}));
}

TEST_F(MDTest, FailedInitLightsFailureUnlessForeign) {
    for (uint32_t flags : {uint32_t{qrapi::PDF_USED}, uint32_t{qrapi::PDF_USED | qrapi::PDF_FOREIGN}}) {
        auto pd = make(flags);
        auto mgr = QorinLedManager::get_instance();
        {
            std::lock_guard<std::mutex> g(mgr->mutex);
            // Both rounds use the same slot. A failure pattern left by the first would make the
            // foreign round fail.
            mgr->bdf_patterns.clear();
        }
        // Makes the identify command fail, and do_init with it.
        drive().fail_command(true, nvme_admin_identify, NVME_SC_INTERNAL);
        EXPECT_LT(pd->do_init(), 0);
        drive().clear_faults();
        EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
        // Held to the end of the round because the iterator into the shared map is used below.
        std::lock_guard<std::mutex> g(mgr->mutex);
        auto it = mgr->bdf_patterns.find(pd->slot_bdf.value());
        if (flags & qrapi::PDF_FOREIGN) {
            // A foreign drive may have a pattern or none, as long as it is not the failure
            // pattern.
            EXPECT_TRUE(it == mgr->bdf_patterns.end() || it->second != qrapi::LP_FAILURE);
        } else {
            ASSERT_TRUE(it != mgr->bdf_patterns.end());
            EXPECT_EQ(it->second, qrapi::LP_FAILURE);
        }
    }
}

TEST_F(MDTest, DestroyReleasesTheReservationButKeepsTheRegistration) {
    const int id = config->create_pd_conf(drive().nqn(), qrapi::PDT_MD_NVME_PCI, 0, 0, 20000);
    // Goes through the whole creation and not just do_init, and the drive comes out of it holding
    // the reservation.
    auto pd = QorinPhysicalDrive::create(machine.server, config->get_pd_conf(id), QorinPhysicalDrive::PDCM_LOAD);
    ASSERT_TRUE(pd);
    ASSERT_EQ(pd->state, qrapi::PDS_ONLINE);
    const uint64_t key = config->uuid().second;
    EXPECT_EQ(registrants(), (std::vector<std::pair<uint64_t, bool>>{{key, true}})) << "held since bring-up";
    pd.reset();
    // The key is still listed but no longer as holder. A fabric drive, in contrast, takes its key
    // away when it is destroyed.
    EXPECT_EQ(registrants(), (std::vector<std::pair<uint64_t, bool>>{{key, false}}));
}

TEST_F(MDTest, HungSmartFetchRemovesTheDriveWithoutSmartEvents) {
    FakeClock clock;
    DriveSmart::Values alarming;
    // Values meant to alarm, so that an unchanged event count shows that they were passed over and
    // not that there was nothing to report.
    alarming.critical_warning = 0x04;
    alarming.percent_used = 99;
    drive().smart().set_values(alarming);
    auto pd = make();
    ASSERT_EQ(pd->do_init(), 0);
    pd->revalidate_state(false);
    ASSERT_EQ(pd->state, qrapi::PDS_ONLINE);
    // Counted after the change to ONLINE, which records an event of its own.
    const size_t events_before = events().size();
    // One worker tick per step, until `fetches` page requests have arrived.
    auto step_until_fetches = [&](int fetches) {
        // At most 70 fake seconds, one at a time. Each step waits until the worker sleeps again or
        // the fetch has arrived; otherwise several seconds could pass within a single tick. A
        // failed ASSERT in here leaves the lambda and not the test.
        for (int i = 0; i < 70 && drive().smart().fetches() < fetches; ++i) {
            const size_t waits = clock.sleeps().size();
            clock.advance(std::chrono::seconds(1));
            ASSERT_TRUE(wait_until([&] { return clock.sleeps().size() > waits || drive().smart().fetches() >= fetches; }));
        }
        ASSERT_GE(drive().smart().fetches(), fetches);
    };
    step_until_fetches(1);
    // The page arrives on the worker's side, so the status check is repeated until it has taken
    // the page over.
    ASSERT_TRUE(wait_until([&] {
        pd->check_smart_status();
        return pd->smart_extra.valid;
    }));
    // Byte 5 of the SMART page is the percentage used, set to 99 above.
    EXPECT_EQ(pd->smart_log.bytes[5], 99);
    EXPECT_EQ(events().size(), events_before) << "an MD-backed drive records no SMART events";

    drive().smart().set_fetch(DriveSmart::Fetch::hang);
    step_until_fetches(2);
    EXPECT_EQ(pd->check_smart_status(), 0) << "a fetch in progress for 60 s or less is waited for";
    // Takes the hanging fetch past the 60 s allowed: the check now returns 1 and the drive is
    // missing.
    clock.advance(std::chrono::seconds(61));
    EXPECT_EQ(pd->check_smart_status(), 1);
    EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
    // Lets the hanging fetch end before the drive and the clock are destroyed.
    drive().smart().release();
}

}  // namespace
}  // namespace pd_test
