// SMART monitoring of PCIe NVMe drives on the simulated machine: the worker's fetches on the
// clock seam, the removal of a drive whose fetch fails or hangs, the health events and their
// latches, and the test-event file.
#include "server/pd/nvme_pci_drive.h"
#include "server/pd/pd_smart_info.h"

#include "tests/server/pd/pd_fixture.h"
#include "tests/support/fake_clock.h"

#include "server/config/test_event_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace pd_test {
namespace {

using namespace std::chrono_literals;

class SmartTest : public PDSimMachineTest {
protected:
    void SetUp() override {
        PDSimMachineTest::SetUp();
        machine.drives_config.drive_bytes = 128ull << 20;
        ASSERT_TRUE(machine.start(4));
    }

    EmulatedNvmeDrive& drive(size_t i) { return machine.drives->drive(i); }
    // Machine drive `i`, handed over and brought up; the worker is then waiting for its next tick.
    std::shared_ptr<NVMePCIDrive> bring_up(size_t i, uint32_t flags = 0) {
        const int id = config->create_pd_conf(drive(i).nqn(), qrapi::PDT_NVME_PCI, flags, 0, 20000);
        auto pd = std::make_shared<NVMePCIDrive>(machine.server, config->get_pd_conf(id));
        machine.drives->settle();
        pd->init_drive(QorinPhysicalDrive::PDCM_NEW_REWRITE);
        EXPECT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD);
        // Blocks until the worker sleeps on the fake clock. Advancing before that could let a tick
        // pass without the worker noticing, and the fetch counts would vary from run to run.
        clock.wait_sleeps(waits + 1);
        // Takes the real number of sleeps, which may be higher than the one waited for, as the
        // base for the next tick.
        waits = clock.sleeps().size();
        settle_events();
        return pd;
    }
    // One second passes and the worker is waiting again.
    void tick(int n = 1) {
        for (int k = 0; k < n; ++k) {
            // The clock moves one second at a time and waits for the worker in between. The worker
            // counts its wake-ups, so a single jump of 32 seconds would not amount to 32 ticks.
            clock.advance(1s);
            clock.wait_sleeps(++waits);
        }
    }
    void settle_events() {
        // Reading the announcements also uses them up, and moving events_from hides the events so
        // far. Later checks then see only what follows.
        pd_announcements();
        events_from += events().size();
    }
    void set_smart(size_t i, uint8_t warning, uint8_t spare, uint8_t thresh, uint8_t used) {
        drive(i).smart().set_values({warning, spare, thresh, used});
    }

    FakeClock clock;
    size_t waits = 0;
};

TEST_F(SmartTest, BringUpReadsCapabilitiesThresholdsAndAFirstPage) {
    auto pd = bring_up(0);
    const uint32_t caps = qrapi::PDF_VWC_SUPPORTED | qrapi::PDF_WRITE_UNCOR;
    // The always-on bit is part of the mask but not of the expected value, so the comparison also
    // proves that it is clear.
    EXPECT_EQ(pd->flags & (caps | qrapi::PDF_VWC_ALWAYS_ON), caps) << "the cache could be turned off";
    EXPECT_EQ(record_of(*pd).flags() & caps, caps) << "persisted at once";
    EXPECT_EQ(pd->get_wctemp(), 70);
    EXPECT_EQ(pd->get_cctemp(), 85);
    EXPECT_TRUE(pd->smart_extra.valid);
    EXPECT_EQ(pd->smart_extra.temperature, 37);

    // A page that cannot be read fails the bring-up.
    drive(1).smart().set_fetch(DriveSmart::Fetch::fail);
    const int id = config->create_pd_conf(drive(1).nqn(), qrapi::PDT_NVME_PCI, 0, 0, 20000);
    auto failed = std::make_shared<NVMePCIDrive>(machine.server, config->get_pd_conf(id));
    machine.drives->settle();
    // Calls do_init() directly because bring_up() expects a good state and waits for a worker that
    // sleeps, which a failed start does not provide.
    EXPECT_LT(failed->do_init(), 0);
    EXPECT_EQ(failed->state, qrapi::PDS_MISSING);
    EXPECT_GE(line_of("Failed to get S.M.A.R.T information"), 0);
    EXPECT_TRUE(failed->smart_paused());
}

TEST_F(SmartTest, WorkerFetchesEveryThirtySecondTickAndAnnouncesOnlyChangedPages) {
    auto pd = bring_up(0);
    const int first = drive(0).smart().fetches();
    EXPECT_EQ(first, 1) << "bring-up reads the page once itself";

    // The worker was created paused at tick 0: its first fetch is at tick 32.
    tick(31);
    EXPECT_EQ(drive(0).smart().fetches(), first);
    tick();
    EXPECT_EQ(drive(0).smart().fetches(), first + 1);
    EXPECT_EQ(pd_announcements(), 1) << "the worker's first page differs from its empty snapshot";

    tick(32);
    EXPECT_EQ(drive(0).smart().fetches(), first + 2);
    EXPECT_EQ(pd_announcements(), 0) << "an unchanged page announces nothing";

    set_smart(0, 0, 100, 10, 42);
    tick(32);
    EXPECT_EQ(drive(0).smart().fetches(), first + 3);
    EXPECT_EQ(pd_announcements(), 1);
    // The worker keeps the page it fetched to itself, and check_smart_status() copies it into the
    // drive. Code that reads smart_log between the two sees the older page.
    EXPECT_EQ(pd->smart_log.bytes[SMART_PERCENT_USED], 0) << "the drive's snapshot moves only at a check";
    EXPECT_EQ(pd->check_smart_status(), 0);
    EXPECT_EQ(pd->smart_log.bytes[SMART_PERCENT_USED], 42);

    // Paused, the tick keeps counting: after a resume the next fetch is at the next multiple of 32.
    pd->pause_smart_thread();
    tick(40);
    EXPECT_EQ(drive(0).smart().fetches(), first + 3);
    pd->resume_smart_thread();
    // By now 96 ticks had passed before the pause and 40 during it, 136 in all. These 23 lead to
    // 159, still without a fetch, and the next one reaches 160 = 5 * 32.
    tick(23);
    EXPECT_EQ(drive(0).smart().fetches(), first + 3);
    tick();
    EXPECT_EQ(drive(0).smart().fetches(), first + 4);
}

TEST_F(SmartTest, AFetchThatFailsOrHangsRemovesTheDriveAfterSixtySeconds) {
    for (const auto how : {DriveSmart::Fetch::fail, DriveSmart::Fetch::hang}) {
        const bool hang = how == DriveSmart::Fetch::hang;
        SCOPED_TRACE(hang ? "hang" : "fail");
        // Each round needs a drive of its own, because the first one ends with its drive removed.
        const size_t i = hang ? 1 : 0;
        auto pd = bring_up(i);
        drive(i).smart().set_fetch(how);
        const int before = drive(i).smart().fetches();
        if (hang) {
            // tick() cannot be used for the 32nd second: it waits for the worker to sleep again,
            // which a hung fetch prevents. The number of started fetches is awaited instead.
            tick(31);
            clock.advance(1s);  // the worker wakes into the fetch and stays there
            drive(i).smart().wait_fetches(before + 1);
        } else {
            tick(32);
            EXPECT_TRUE(pd->smart_paused()) << "a failed fetch stops further fetches";
            EXPECT_GE(line_of("PD" + pd->pdid_str + ": Get SMART info error: "), 0);
        }
        clock.advance(60s);
        // The limit is exclusive: exactly 60 seconds after the fetch the drive stays, and at 61 it
        // is removed.
        EXPECT_EQ(pd->check_smart_status(), 0) << "60 s are still within the time-out";
        EXPECT_NE(pd->state, qrapi::PDS_MISSING);
        clock.advance(1s);
        // The result 1 reports the removal. This call must not wait for the worker, which in the
        // hang round is still stuck in its fetch.
        EXPECT_EQ(pd->check_smart_status(), 1);
        EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
        EXPECT_GE(line_of("Failed to update S.M.A.R.T. (timedout)"), 0);
        EXPECT_EQ(pd->check_smart_status(), 0) << "a missing drive is not checked";

        // The hung fetch returns once the drive answers again; only then can the worker be joined.
        drive(i).smart().set_fetch(DriveSmart::Fetch::answer);
        pd.reset();
        // The clock was advanced here without counting sleeps, so the count is read afresh before
        // the next bring-up waits on it.
        waits = clock.sleeps().size();
        log.clear();
    }
}

TEST_F(SmartTest, TemperatureEventsLatchWithTwoDegreesOfHysteresis) {
    auto pd = bring_up(2);
    ASSERT_EQ(pd->get_wctemp(), 70);
    ASSERT_EQ(pd->get_cctemp(), 85);
    // The drive's own over-temperature threshold out of the way: the steps set its warning bit.
    nvme_passthru_cmd raise{};
    raise.opcode = nvme_admin_set_features;
    raise.cdw10 = NVME_FEAT_FID_TEMP_THRESH;
    // The threshold is in kelvin: 400 is about 127 degrees Celsius, above the highest step.
    raise.cdw11 = 400;
    ASSERT_EQ(drive(2).command(true, raise, nullptr, 0, nullptr, 0), 0);
    struct Step {
        int celsius;
        bool temperature_bit;
        uint64_t event;  // 0: none
    };
    // The order is part of the test, since each step starts from the latches the previous one
    // left. The warning at 70 re-arms below 68, hence at 67, and the critical event at 85 re-arms
    // below 83, hence at 82. At 71 the warning fires again because the critical event had replaced
    // it.
    const Step steps[] = {
        {90, false, 0},      // without the drive's temperature warning nothing is judged
        {70, true, 10011},   // warning
        {75, true, 0},
        {68, true, 0},       // not yet two degrees below
        {67, true, 0},       // re-armed without an event
        {70, true, 10011},
        {85, true, 10012},   // critical takes over the warning
        {83, true, 0},
        {82, true, 0},       // critical re-armed without an event
        {71, true, 10011},
        {86, true, 10012},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.celsius);
        // The drive reports kelvin, so a step of 70 is set as 343 and must come back as 70 in the
        // event.
        drive(2).set_temperature(static_cast<uint16_t>(s.celsius + 273));
        set_smart(2, s.temperature_bit ? 0x02 : 0, 100, 10, 0);
        // Fetches the page directly, so the clock stands still and the worker's own fetches cannot
        // interfere.
        ASSERT_EQ(pd->get_nvme_smart_info(), 0);
        ASSERT_EQ(pd->check_smart_status(), 0);
        // The events are copied before settle_events(), which moves the starting point past them.
        const auto got = events();
        settle_events();
        if (s.event == 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, s.event);
        EXPECT_EQ(got[0].second.at("curr_temp"), std::to_string(s.celsius));
        EXPECT_EQ(got[0].second.at("threshold_temp"), s.event == 10011 ? "70" : "85");
        EXPECT_EQ(got[0].second.at("error_code"), "2");
    }
}

TEST_F(SmartTest, WarningBitsAndWearAreRecordedOncePerDriveRecord) {
    auto pd = bring_up(3);
    drive(3).set_temperature(300);
    auto check = [&](uint8_t warning, uint8_t used) {
        // The spare value of 5 is below its threshold of 10 in each call, yet without warning bit
        // 0 this gives no event: the drive's bit decides, not the numbers.
        set_smart(3, warning, 5, 10, used);
        EXPECT_EQ(pd->get_nvme_smart_info(), 0);
        EXPECT_EQ(pd->check_smart_status(), 0);
        auto got = events();
        settle_events();
        return got;
    };

    // 0x05 sets bits 0 and 2, which give events 10013 and 10014. A wear of 94 is one short of the
    // first wear limit and adds nothing.
    auto got = check(0x05, 94);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 10013u);
    EXPECT_EQ(got[0].second.at("error_code"), "1");
    EXPECT_EQ(got[0].second.at("avail_spare"), "5");
    EXPECT_EQ(got[0].second.at("spare_thresh"), "10");
    EXPECT_EQ(got[1].first, 10014u);
    EXPECT_EQ(got[1].second.at("error_code"), "4");
    // Event 10000 + n is kept as bit n, so 10013 and 10014 set bits 13 and 14. A bit already set
    // in the record suppresses the event.
    EXPECT_EQ(record_of(*pd).occurred_event(), (1u << 13) | (1u << 14)) << "persisted with the record";
    EXPECT_TRUE(check(0x05, 94).empty());
    EXPECT_GE(line_of("event 10013 is already in config"), 0);

    // The warning bits are clear again, but the recorded events stay, as the final comparison
    // shows.
    got = check(0, 95);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 10018u);
    EXPECT_EQ(got[0].second.at("wearout"), "95");
    EXPECT_EQ(got[0].second.at("threshold_wearout"), "95");
    EXPECT_TRUE(check(0, 97).empty());
    // Bit 3 gives 10015, and 98 reaches the second wear limit, which has its own event 10019. It
    // therefore fires although 10018 was already recorded.
    got = check(0x08, 98);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 10015u);
    EXPECT_EQ(got[1].first, 10019u);
    EXPECT_EQ(got[1].second.at("threshold_wearout"), "98");
    EXPECT_TRUE(check(0x08, 100).empty());
    EXPECT_EQ(record_of(*pd).occurred_event(), (1u << 13) | (1u << 14) | (1u << 15) | (1u << 18) | (1u << 19));
}

TEST_F(PDTest, TestEventFileOverridesOnlyItsDriveAndProblemsOnlyWarn) {
    qorin_nvme_smart_log page{};
    // The temperature is a little-endian 16-bit number in kelvin: 310 is 0x136, stored as 0x36 and
    // then 0x01.
    page.bytes[SMART_TEMPERATURE] = 310 & 0xff;  // 37 degrees
    page.bytes[SMART_TEMPERATURE + 1] = 310 >> 8;
    page.bytes[SMART_AVAIL_SPARE] = 100;
    page.bytes[SMART_SPARE_THRESH] = 10;
    struct Case {
        const char* file;  // nullptr: no file
        int pd_id;
        int temperature;
        uint8_t warning, spare, thresh, used;
        bool warns;
    };
    // The row without a file has to stay first, because each later row overwrites the file and
    // none removes it. In the row with a threshold of 300, which does not fit a byte, the spare
    // value before it is applied, while the threshold and the wear after it keep the page's
    // values.
    const Case cases[] = {
        {nullptr, 3, 37, 0, 100, 10, 0, false},
        {R"([{"pd_id":3,"curr_temp":80,"critical_warning":4,"avail_spare":7,"spare_thresh":8,"percent_used":50}])", 3, 80,
         4, 7, 8, 50, false},
        {R"([{"pd_id":3,"curr_temp":80}])", 4, 37, 0, 100, 10, 0, false},
        {R"({"a":{"pd_id":4},"b":{"pd_id":3,"percent_used":9}})", 3, 37, 0, 100, 10, 9, false},
        {"[{\"pd_id\":3,", 3, 37, 0, 100, 10, 0, true},
        {R"([1])", 3, 37, 0, 100, 10, 0, true},
        {R"([{"pd_id":"3","curr_temp":80}])", 3, 37, 0, 100, 10, 0, true},
        {R"([{"pd_id":3,"avail_spare":7,"spare_thresh":300,"percent_used":50}])", 3, 37, 0, 7, 10, 0, true},
        {R"([{"pd_id":3,"curr_temp":40000}])", 3, 37, 0, 100, 10, 0, true},
        {R"([{"pd_id":3,"critical_warning":true}])", 3, 37, 0, 100, 10, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        log.clear();
        if (c.file) root.write(QORIN_TEST_EVENT_JSON_PATH, c.file);
        // A new object for each row, so no value from an earlier override can remain.
        PDSMARTInfo info;
        info.update(page, c.pd_id);
        EXPECT_TRUE(info.valid);
        EXPECT_EQ(info.temperature, c.temperature);
        EXPECT_EQ(info.log.bytes[SMART_CRITICAL_WARNING], c.warning);
        EXPECT_EQ(info.log.bytes[SMART_AVAIL_SPARE], c.spare);
        EXPECT_EQ(info.log.bytes[SMART_SPARE_THRESH], c.thresh);
        EXPECT_EQ(info.log.bytes[SMART_PERCENT_USED], c.used);
        // Compares both ways: a faulty file must be logged, and a good or absent one must not be.
        EXPECT_EQ(line_of("json file failed: ") >= 0, c.warns);
    }
}

}  // namespace
}  // namespace pd_test
