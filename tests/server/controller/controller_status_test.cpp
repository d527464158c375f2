// The GPU status check of a controller against a fake core with scripted GdevStatusFetch and
// GdevClockAdjust answers: temperature events under hysteresis, clock throttling, the fan, the
// test-event file, and the LBA range fix record. Events are read back from the event log.
#include "tests/server/controller/controller_fixture.h"

#include "server/config/qorin_event_db.h"
#include "server/config/test_event_path.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

namespace {

using namespace controller_test;

constexpr uint32_t NONE = 0xffffffffu;  // a threshold the GPU does not support

// The defaults describe a GPU that raises nothing: 40 degrees, no thresholds, no throttling, no
// fan. Tests name just the fields they are about, and designated initializers must follow the
// order of declaration.
struct Gpu {
    uint32_t temperature = 40;
    uint32_t gpu_max = NONE;
    uint32_t mem_max = NONE;
    uint32_t slowdown = NONE;
    uint32_t shutdown = NONE;
    std::vector<int> reasons = {};
    bool fan_support = false;
    // Zero means a stopped fan, but counts only if fan_support is set.
    uint32_t fan_speed = 0;
};

// Scripts what the fake core answers, runs one status pass and reads the resulting events back
// from the event log. The log keeps growing during a test, so new events are told from old ones by
// their position.
class ControllerStatusTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        root.mkdir("/var/log/qorin");
    }

    void report(const Gpu& gpu) {
        qrcore::GdevStatusFetchRes res;
        auto* status = res.mutable_gdev_status();
        status->set_temperature(gpu.temperature);
        status->set_fan_support(gpu.fan_support);
        status->set_fan_speed(gpu.fan_speed);
        // Cast without a check on purpose, so that a test can send a reason outside the
        // enumeration, such as 12.
        for (const int r : gpu.reasons) status->add_throttle_reasons(static_cast<qrapi::ThrottleReason>(r));
        auto* thresholds = status->mutable_temp_threshold();
        thresholds->set_temp_threshold_gpu_max(gpu.gpu_max);
        thresholds->set_temp_threshold_mem_max(gpu.mem_max);
        thresholds->set_temp_threshold_slowdown(gpu.slowdown);
        thresholds->set_temp_threshold_shutdown(gpu.shutdown);
        fake.reply("GdevStatusFetch", res);
    }
    // Sets the clock the core claims to have locked, which the controller compares with its
    // baseline to choose the event.
    void lock_clock(uint32_t mhz) {
        qrcore::GdevClockAdjustRes res;
        res.set_locked_clock(mhz);
        fake.reply("GdevClockAdjust", res);
    }
    // The controller events logged so far.
    std::vector<QorinEvent> events() {
        std::vector<QorinEvent> all;
        auto db = QorinEventDB::get_instance();
        EXPECT_NE(db, nullptr);
        // EXPECT_NE does not end the function, so a null database has to be skipped here.
        if (db) db->list_events(0, std::numeric_limits<int64_t>::max(), qrapi::EVS_ALL, {}, all);
        // Keeps the codes 40001 to 40015, so that other events in the same log do not disturb the
        // counts.
        std::vector<QorinEvent> out;
        for (auto& e : all)
            if (e.event_type >= 40001 && e.event_type <= 40015) out.push_back(e);
        return out;
    }
    // `from` skips the events that were there before; pass() gives it the count taken ahead of the
    // run.
    static std::vector<uint64_t> codes(const std::vector<QorinEvent>& events, size_t from = 0) {
        std::vector<uint64_t> out;
        for (size_t i = from; i < events.size(); ++i) out.push_back(events[i].event_type);
        return out;
    }
    // One pass at `gpu`; the codes it raised.
    std::vector<uint64_t> pass(QorinController& ctl, const Gpu& gpu) {
        // Counted before the pass because the log also holds the events of earlier passes.
        const size_t before = events().size();
        report(gpu);
        ctl.handle_controller_status();
        return codes(events(), before);
    }
    std::string test_file() const { return root.path(QORIN_TEST_EVENT_JSON_PATH); }
};

using Codes = std::vector<uint64_t>;

TEST_F(ControllerStatusTest, TemperatureEventIsRaisedOnceUntilTheTemperatureFallsThreeBelow) {
    CoreChild child;
    auto ctl = bound(child);
    Gpu gpu{.temperature = 85, .gpu_max = 83};
    EXPECT_EQ(pass(*ctl, gpu), Codes{40001});
    auto first = events().back();
    EXPECT_EQ(first.event_keys, (std::map<std::string, std::string>{
                                    {"ctlr_id", "0"}, {"curr_temp", "85"}, {"threshold_temp", "83"}}));
    // After the event at 85 the threshold of 83 stays triggered at 85, 83, 82 and 81. At 80, three
    // below it, the event is armed again, which by itself raises nothing.
    for (uint32_t t : {85u, 83u, 82u, 81u, 80u}) {
        gpu.temperature = t;
        EXPECT_EQ(pass(*ctl, gpu), Codes{}) << t;
    }
    gpu.temperature = 83;  // 80 re-armed the event
    EXPECT_EQ(pass(*ctl, gpu), Codes{40001});

    // A new threshold while triggered re-arms; the unchanged one would not have.
    gpu = Gpu{.temperature = 84, .gpu_max = 84};
    // The event was still triggered from the pass at 83. Moving the threshold from 83 to 84 arms
    // it again, and reaching the threshold exactly is enough to fire.
    EXPECT_EQ(pass(*ctl, gpu), Codes{40001});
    EXPECT_EQ(events().back().event_keys.at("threshold_temp"), "84");
    EXPECT_EQ(pass(*ctl, gpu), Codes{});

    // Unsupported thresholds never fire, whatever the temperature.
    EXPECT_EQ(pass(*ctl, Gpu{.temperature = NONE - 1}), Codes{});
    // None of the passes reported a throttle reason, so the clock was never touched.
    EXPECT_TRUE(fake.calls("GdevClockAdjust").empty());
}

TEST_F(ControllerStatusTest, AllFourTemperatureEventsInCodeOrderAndLowThresholdsNeverRearm) {
    CoreChild child;
    auto ctl = bound(child);
    // A threshold of 0 can never be re-armed: the bound below it must not wrap around.
    const Gpu gpu{.temperature = 90, .gpu_max = 80, .mem_max = 85, .slowdown = 1, .shutdown = 0};
    // At 90 degrees all four thresholds are reached: 80, 85, 1 and 0.
    EXPECT_EQ(pass(*ctl, gpu), (Codes{40001, 40002, 40003, 40004}));
    const auto all = events();
    EXPECT_EQ(all[0].event_keys.at("threshold_temp"), "80");
    EXPECT_EQ(all[1].event_keys.at("threshold_temp"), "85");
    EXPECT_EQ(all[3].event_keys.at("curr_temp"), "90");
    // A temperature of 0 is more than three below 80 and 85 and arms those two again. For 1 and 0
    // the bound would be negative; as an unsigned number it would wrap to a huge value and arm
    // them at any temperature.
    EXPECT_EQ(pass(*ctl, Gpu{.temperature = 0, .gpu_max = 80, .mem_max = 85, .slowdown = 1, .shutdown = 0}),
              Codes{});
    // Just the two events armed again are raised; the other two are still triggered from the first
    // pass.
    EXPECT_EQ(pass(*ctl, gpu), (Codes{40001, 40002}));
}

TEST_F(ControllerStatusTest, ThrottleReasonsLockTheClockAndReportOnce) {
    // The baseline lies at 1650. A clock locked at 1700 gives one event 40014 naming both reasons,
    // while 1500 gives an event for each reason, 40008 for 5 and 40009 for 6. Reason 3 has no
    // handler: the clock is already adjusted to 1900 when the pass stops, so the fan is not
    // checked either. Reason 12 is dropped and the pass goes on with 5.
    const struct {
        const char* what;
        std::vector<int> reasons = {};
        bool adjust_fails;
        // The core's answer; it has no effect where no adjustment is asked for, as in the row
        // without reasons.
        uint32_t locked;
        Codes raised;  // the fan is supported and stopped: 40013 shows the fan check ran
        // The error_code keys of the new events in order, without the fan event.
        std::vector<std::string> error_codes;
        // The controller's own clock after the pass. It stays at the initial 2100 if no adjustment
        // was made or the adjustment failed.
        uint32_t target;
        size_t adjusts;
        std::vector<std::string> lines;
    } cases[] = {
        {"at or above the baseline", {5, 6}, false, 1700, {40014, 40013}, {"5, 6"}, 1700, 1, {}},
        {"below the baseline", {5, 6}, false, 1500, {40008, 40009, 40013}, {"5", "6"}, 1500, 1, {}},
        {"a reason without handler",
         {3, 5},
         false,
         1900,
         {},
         {},
         1900,
         1,
         {"Controller0: Cannot find throttle handler for ThrottleReason GDEV_THROTTLE_GPU_IDLE.",
          "Handle controller 0 throttle GDEV_THROTTLE_GPU_IDLE failed"}},
        {"no reasons", {}, false, 1000, {40013}, {}, 2100, 0, {}},
        {"clock adjustment fails", {5}, true, 0, {}, {}, 2100, 1, {"Controller0: Failed to adjust clock."}},
        {"a reason outside the enumeration",
         {12, 5},
         false,
         1700,
         {40014, 40013},
         {"5"},
         1700,
         1,
         {"Controller0: unknown throttle reason 12 ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreChild child;
        // A new controller for each row: events already reported are remembered by the controller
        // and would be missing from the next row.
        auto ctl = bound(child);
        if (c.adjust_fails)
            fake.answer("GdevClockAdjust", StatusCode::INTERNAL, "no clock");
        else {
            // The fake serves all rows, so the status is set to OK explicitly and does not depend
            // on whether the failing row ran before.
            fake.answer("GdevClockAdjust", StatusCode::OK);
            lock_clock(c.locked);
        }
        // Events of earlier rows remain in the log; the loop below starts behind them.
        const size_t before = events().size();
        EXPECT_EQ(pass(*ctl, Gpu{.reasons = c.reasons, .fan_support = true, .fan_speed = 0}), c.raised);
        EXPECT_EQ(fake.calls("GdevClockAdjust").size(), c.adjusts);
        EXPECT_EQ(ctl->gpu_clock_mhz, c.target);
        std::vector<std::string> error_codes;
        const auto all = events();
        for (size_t i = before; i < all.size(); ++i) {
            const auto& keys = all[i].event_keys;
            EXPECT_EQ(keys.at("ctlr_id"), "0");
            // The fan event of the same pass carries the throttle keys too.
            if (all[i].event_type != 40013 && keys.count("error_code")) error_codes.push_back(keys.at("error_code"));
            if (all[i].event_type == 40014) {
                // The event gives the clock before the pass and the one the core locked, for
                // example from 2100 to 1700.
                EXPECT_EQ(keys.at("from_mhz"), "2100");
                EXPECT_EQ(keys.at("to_mhz"), std::to_string(c.locked));
            }
        }
        EXPECT_EQ(error_codes, c.error_codes);
        for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
        // Neither a failed clock adjustment nor a missing handler takes the controller offline.
        EXPECT_EQ(ctl->state, qrapi::CTS_ONLINE);
        config->mutable_stored()->mutable_controller_map()->clear();
    }
}

TEST_F(ControllerStatusTest, StoppedFanIsReportedOnceUntilItRunsAgain) {
    CoreChild child;
    auto ctl = bound(child);
    std::vector<Codes> raised;
    // The first 0 is reported and the second is not, as the fan is known to be stopped. Speed 2
    // arms the event again, so the last 0 is reported once more.
    for (uint32_t speed : {0u, 0u, 2u, 4u, 0u}) raised.push_back(pass(*ctl, Gpu{.fan_support = true, .fan_speed = speed}));
    EXPECT_EQ(raised, (std::vector<Codes>{{40013}, {}, {}, {}, {40013}}));
    EXPECT_EQ(events().back().event_keys,
              (std::map<std::string, std::string>{{"ctlr_id", "0"}, {"curr_temp", "40"}}));

    // Without fan support neither a running nor a stopped fan changes anything.
    EXPECT_EQ(pass(*ctl, Gpu{.fan_support = false, .fan_speed = 5}), Codes{});
    // Still set by the last pass above: speed 5 does not count as a running fan without fan
    // support.
    EXPECT_TRUE(ctl->fan_shutdown_reported);
    // Cleared by hand to test the other direction, that a speed of 0 without fan support does not
    // set it.
    ctl->fan_shutdown_reported = false;
    EXPECT_EQ(pass(*ctl, Gpu{.fan_support = false, .fan_speed = 0}), Codes{});
    EXPECT_FALSE(ctl->fan_shutdown_reported);
}

TEST_F(ControllerStatusTest, TestDataReplacesTheGpuValuesOfItsControllerOnly) {
    // Must be set before bound(), which uses it for both the record and the controller.
    ctlr_id = 1;
    CoreChild child;
    auto ctl = bound(child);
    // The first element is controller 0's: its values must not reach controller 1.
    root.write(QORIN_TEST_EVENT_JSON_PATH,
               R"([{"ctlr_id": 0, "curr_temp": 99, "throttle_reasons": [5]},
                   {"ctlr_id": 1, "gpu_arch": 1017, "adjusted_gpu_clock_mhz": 1100, "curr_gpu_clock_mhz": 1300,
                    "throttle_reasons": [7, 42]}])");
    // The core answers 1250, but the adjusted clock of 1100 in the file takes its place.
    lock_clock(1250);
    // 1100 lies below the baseline of 1200 used for gpu_arch 1017, so reason 7 gets its own event,
    // 40010; the core's 1250 would have given 40014. Controller 0's 99 degrees would have added
    // 40001.
    EXPECT_EQ(pass(*ctl, Gpu{.temperature = 40, .gpu_max = 90}), Codes{40010});
    EXPECT_EQ(ctl->gpu_clock_mhz, 1100u);
    // The core is still asked to adjust its clock, even though the file overrides the result.
    EXPECT_EQ(fake.calls("GdevClockAdjust").size(), 1u);
    EXPECT_EQ(events().back().event_keys,
              (std::map<std::string, std::string>{{"ctlr_id", "1"}, {"curr_temp", "40"}, {"error_code", "7"}}));
    EXPECT_TRUE(log.contains("Controller1: unknown throttle reason 42 ignored"));
    EXPECT_TRUE(log.contains("Using test event data for ctlr1, curr_temp=40, curr_fan_speed=0, throttle size=1, "
                             "gpu_clock_mhz=1300, adjusted_gpu_clock_mhz=1100, gpu_arch=1017 clock_baseline=1200"));
    EXPECT_TRUE(log.contains(
        "Controller1: adjust clock from 1300 to 1100, baseline 1200, throttle reason GDEV_THROTTLE_SW_POWER_CAP"));
    // Holds the reasons left after 42 was dropped.
    EXPECT_EQ(ctl->curr_throttle_reasons, (std::set<qrapi::ThrottleReason>{qrapi::GDEV_THROTTLE_SW_POWER_CAP}));

    // The file is read again at every pass: gone, the fetched values count again.
    std::filesystem::remove(test_file());
    // The fetched 91 degrees now reach the threshold of 90, and the throttle reasons of the file
    // no longer apply.
    EXPECT_EQ(pass(*ctl, Gpu{.temperature = 91, .gpu_max = 90}), Codes{40001});
    EXPECT_TRUE(log.contains("No " + test_file() + " file found, skip the test event data"));
}

TEST_F(ControllerStatusTest, TestDataFileFaultsKeepWhatWasApplied) {
    add_record(qrapi::CTF_DISABLED);  // the data is applied whatever the state; no core needed
    auto ctl = make();
    const std::string parse_failed = "Parsing " + test_file() + " json file failed: ";
    // Values are applied as they are read, so an error keeps what came before it. With a wrong
    // type for fan_support the temperature of 77 stays, while the fan speed of 9 is not taken
    // over. A file that is malformed as a whole changes nothing, and the element 3 stops the run
    // before controller 0's entry. An adjusted clock of 1500 above the current 1300 is lowered to
    // 1300.
    const struct {
        const char* what;
        const char* file;  // nullptr: no file; "" a folder in its place
        // What the data holds afterwards. 40, 1 and 2100 are the values put in below; NONE means
        // that no adjusted clock was given.
        uint32_t temperature, fan_speed, curr_clock, adjusted, baseline;
        // The start of a logged line; the text the JSON parser adds behind it is not compared.
        std::string line;
    } cases[] = {
        {"no file", nullptr, 40, 1, 2100, NONE, 1650, "No " + test_file() + " file found, skip the test event data"},
        {"unreadable", "", 40, 1, 2100, NONE, 1650, "Failed to open file " + test_file() + ": Is a directory"},
        {"malformed", R"([{"ctlr_id": 0, "curr_temp": 77)", 40, 1, 2100, NONE, 1650, parse_failed},
        {"wrong type after a good key", R"({"a": {"ctlr_id": 0, "curr_temp": 77, "fan_support": "yes",
          "curr_fan_speed": 9}})", 77, 1, 2100, NONE, 1650, parse_failed},
        {"a text id", R"([{"ctlr_id": "0", "curr_temp": 77}])", 40, 1, 2100, NONE, 1650, parse_failed},
        {"an element that is no object", R"([3, {"ctlr_id": 0, "curr_temp": 77}])", 40, 1, 2100, NONE, 1650,
         parse_failed},
        {"a boolean id is passed over", R"([{"ctlr_id": false, "curr_temp": 55}, {"ctlr_id": 0, "curr_temp": 77}])",
         77, 1, 2100, NONE, 1650, "Using test event data for ctlr0"},
        {"adjusted above current", R"([{"ctlr_id": 0, "curr_gpu_clock_mhz": 1300, "adjusted_gpu_clock_mhz": 1500,
          "gpu_arch": 1001}])", 40, 1, 1300, 1300, 1065,
         "Test data of Controller0: Adjusted GPU clock frequency is higher than current GPU clock frequency."},
        {"other arch keeps the baseline", R"([{"ctlr_id": 0, "gpu_arch": 5, "curr_fan_speed": 0}])", 40, 0, 2100,
         NONE, 1650, "Using test event data for ctlr0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears away either a file or the folder left by the row before.
        std::filesystem::remove_all(test_file());
        if (c.file != nullptr && *c.file == '\0')
            root.mkdir(QORIN_TEST_EVENT_JSON_PATH);
        else if (c.file != nullptr)
            root.write(QORIN_TEST_EVENT_JSON_PATH, c.file);
        log.clear();
        // Filled by hand and passed in directly, so no status is fetched from the core.
        GdevStatusData data;
        data.status.set_temperature(40);
        data.status.set_fan_speed(1);
        data.curr_gpu_clock_mhz = 2100;
        ctl->mock_controller_status_data(data);
        EXPECT_EQ(data.status.temperature(), c.temperature);
        EXPECT_EQ(data.status.fan_speed(), c.fan_speed);
        EXPECT_EQ(data.curr_gpu_clock_mhz, c.curr_clock);
        EXPECT_EQ(data.adjusted_gpu_clock_mhz, c.adjusted);
        EXPECT_EQ(data.clock_baseline_mhz, c.baseline);
        const auto texts = log.texts();
        // rfind with position 0 matches at the start of the line only.
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(c.line, 0) == 0; }))
            << c.line;
    }
}

TEST_F(ControllerStatusTest, OnlyAnOnlineControllerIsChecked) {
    add_record(qrapi::CTF_DISABLED);
    auto offline = make();
    qrapi::GdevStatus status;
    // An offline controller refuses by itself; the empty call list below shows that the core was
    // not contacted.
    EXPECT_EQ(offline->fetch_status(status), -1);
    offline->handle_controller_status();
    EXPECT_TRUE(log.contains("Controller0: Cannot handle_controller_status in state " +
                             CtlrStateToString(qrapi::CTS_OFFLINE)));
    EXPECT_TRUE(fake.calls().empty());

    CoreChild child;
    auto ctl = bound(child);
    // The controller is online now, but the core fails the fetch. The pass ends there, before any
    // clock adjustment, and the controller stays online.
    fake.answer("GdevStatusFetch", StatusCode::INTERNAL);
    EXPECT_EQ(ctl->fetch_status(status), -1);
    ctl->handle_controller_status();
    EXPECT_TRUE(log.contains("Controller0: Failed to fetch status."));
    EXPECT_TRUE(fake.calls("GdevClockAdjust").empty());
    EXPECT_EQ(ctl->state, qrapi::CTS_ONLINE);
}

TEST_F(ControllerStatusTest, LbaAlertFixIsRecordedUntilTheServiceEndsIt) {
    CoreChild child;
    auto ctl = bound(child);
    // The controller only keeps the drive alive; a stand-in owner shows that it holds it.
    auto owner = std::make_shared<int>(0);
    // Built with the aliasing constructor: it shares the count of `owner` but points to no drive,
    // so the use count reveals who holds it while nothing may dereference it.
    std::shared_ptr<QorinPhysicalDrive> drive(owner, nullptr);
    EXPECT_EQ(ctl->set_lba_alert(drive, 7, 4096, 32), 0);
    drive.reset();
    // One reference is the test's own and the other the controller's, as the local pointer has
    // been reset.
    EXPECT_EQ(owner.use_count(), 2);
    EXPECT_EQ(ctl->lba_alert_stage, qrapi::LBA_ALERT_START);
    EXPECT_EQ(ctl->lba_alert_slba, 4096u);
    EXPECT_EQ(ctl->lba_alert_nlb, 32u);
    auto sent = fake.calls("GdevLBAAlertSet");
    ASSERT_EQ(sent.size(), 1u);
    const auto req = sent[0].as<qrcore::GdevLBAAlertSetReq2>();
    EXPECT_EQ(req.pd_qp_id(), 7u);
    EXPECT_EQ(req.slba(), 4096u);
    EXPECT_EQ(req.nlb(), 32u);

    qrcore::GdevFetchStatusRes res;
    res.set_lba_alert_stage(qrapi::LBA_ALERT_FAILED);
    fake.reply("GdevFetchStatus", res);
    // Takes the stage over from the core. Even a failed fix does not release the drive; that is
    // left to unset_lba_alert.
    EXPECT_EQ(ctl->update_core_status(), 0);
    EXPECT_EQ(ctl->lba_alert_stage, qrapi::LBA_ALERT_FAILED);
    EXPECT_EQ(owner.use_count(), 2);
    ctl->unset_lba_alert();
    EXPECT_EQ(owner.use_count(), 1);
    EXPECT_EQ(ctl->lba_alert_stage, qrapi::LBA_ALERT_IDLE);

    fake.answer("GdevLBAAlertSet", StatusCode::INTERNAL);
    // The result is the negated gRPC status code, INTERNAL being 13.
    EXPECT_EQ(ctl->set_lba_alert(std::shared_ptr<QorinPhysicalDrive>(owner, nullptr), 7, 0, 8), -13);
    EXPECT_TRUE(log.contains("Controller0 (ONLINE): Failed to set_lba_alert"));
    // The temporary pointer is gone by now, so a count of 1 shows that the controller did not keep
    // the drive of a failed request.
    EXPECT_EQ(owner.use_count(), 1);
    EXPECT_EQ(ctl->lba_alert_stage, qrapi::LBA_ALERT_IDLE);
    // Unlike a failed status fetch, a failed request here costs the core process its life, and the
    // controller forgets its pid.
    EXPECT_TRUE(child.killed_by_sigkill());
    EXPECT_EQ(ctl->core_pid, 0);
}

TEST_F(ControllerStatusTest, InjectionAnswersTheCoresStatusAndRebuildEndMarksAnUpdate) {
    CoreChild child;
    auto ctl = bound(child);
    fake.answer("GdevInjectPDError", StatusCode::FAILED_PRECONDITION, "no such drive");
    qrapi::InjectPDErrorRequest req;
    // The core's code and message come back unchanged, after a single call and with the controller
    // still online.
    const grpc::Status st = ctl->inject_pd_error(req);
    EXPECT_EQ(st.error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "no such drive");
    EXPECT_EQ(fake.calls("GdevInjectPDError").size(), 1u);
    EXPECT_EQ(ctl->state, qrapi::CTS_ONLINE);

    // Cleared first, so that the check below can be met only by finish_rebuild.
    ctl->update_pending = false;
    ctl->finish_rebuild();
    EXPECT_TRUE(ctl->update_pending);
}

}  // namespace
