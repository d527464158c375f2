// The core RPC client against a fake core: results and log lines of every method, request fields,
// the reply handling, deadlines, the lock-free handshake, connecting and reconnecting.
#include "server/controller/qorin_core_client.h"

#include "server/config/qorin_server_config.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_core.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_root.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace {

using grpc::StatusCode;

// Each test gets a fake core on a free port and a client with id 1 that is already connected,
// which is why the expected log lines start with "Controller1".
class CoreClientTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.serving());
        ASSERT_TRUE(client.try_connect(10));
    }

    // Returns the one captured line, or nothing when the log is empty, so a silent call compares
    // equal to an empty expectation. A second line fails the test through the size check.
    std::optional<CapturedLine> line_of(const LogCapture& log) {
        auto lines = log.lines();
        if (lines.empty()) return std::nullopt;
        EXPECT_EQ(lines.size(), 1u) << lines.back().text;
        return lines.back();
    }

    // Members are built in this order and destroyed in reverse: the port must exist before the two
    // that use it, and the client goes away before the fake core.
    const int port = free_core_port();
    FakeCore fake{port};
    QorinCoreClient client{1, port};
};

// One row per client method. The call passes fixed arguments, and the expected texts repeat those
// that show up in the log, such as "DG3 NSID4".
struct MethodCase {
    const char* rpc;
    std::function<int(QorinCoreClient&)> call;
    std::optional<CapturedLine> done;  // the success line, if any
    std::string failed;                // the failure line for message "boom" and code 13
    // Most failures are errors; the handshake row overrides this with debug.
    spdlog::level::level_enum failed_level = spdlog::level::err;
};

// The texts have to match the client's output letter for letter, since whole lines are compared. A
// new method needs a row here to have its result and its logging covered.
std::vector<MethodCase> method_cases() {
    using L = spdlog::level::level_enum;
    return {
        {"HandShake", [](QorinCoreClient& c) { int pid = 0; return c.handshake(pid); },
         CapturedLine{L::trace, "Controller1: Handshake OK, Core PID 4242"}, "Controller1: Handshake FAILED: boom (13)",
         L::debug},
        {"GdevCreate",
         [](QorinCoreClient& c) {
             // The call passes controller id 0 to a client whose id is 1, and both expected lines
             // say "Controller0": gdev_create() logs the id from its arguments, not the client's
             // own.
             std::string mig;
             return c.gdev_create(0, 0, "GPU-5153494d-0000-4000-8000-000000000000", "0000:3b:00.0", -1, mig);
         },
         CapturedLine{L::debug, "Controller0: Gdev created"}, "Controller0: Failed to create gdev, boom, status = 13"},
        {"GdevRemove", [](QorinCoreClient& c) { return c.gdev_remove(); },
         CapturedLine{L::debug, "Controller1: Gdev removed"}, "Controller1: Failed to remove gdev, boom, status = 13"},
        {"GdevBreak", [](QorinCoreClient& c) { return c.gdev_break(); },
         CapturedLine{L::debug, "Controller1: Gdev breaked"}, "Controller1: Failed to break gdev, boom, status = 13"},
        {"LauncherPause", [](QorinCoreClient& c) { return c.launcher_pause(); },
         CapturedLine{L::debug, "Controller1: Launcher paused"},
         "Controller1: Failed to pause launcher, boom, status = 13"},
        {"LauncherResume", [](QorinCoreClient& c) { return c.launcher_resume({}); },
         CapturedLine{L::debug, "Controller1: Launcher resumed"},
         "Controller1: Failed to resumed launcher, boom, status = 13"},
        {"LauncherShutdown", [](QorinCoreClient& c) { return c.launcher_shutdown(); },
         CapturedLine{L::debug, "Controller1: Launcher shutdown"},
         "Controller1: Failed to shudown launcher, boom, status = 13"},
        {"GdevFetchStatus",
         [](QorinCoreClient& c) {
             qrcore::GdevFetchStatusRes res;
             return c.fetch_core_status(&res);
         },
         CapturedLine{L::trace, "Controller1: Fetch core status successfully"},
         "Controller1: Failed to fetch core status, boom, status = 13"},
        {"GdevNsTblSetup", [](QorinCoreClient& c) { return c.ns_table_setup(3, 4, 2, 0, 96, {}, 0); },
         CapturedLine{L::debug, "Controller1: Setup NS DG3 NSID4 successfully"},
         "Controller1: Failed to setup NS DG3 NSID4: boom"},
        {"GdevNsTblClear", [](QorinCoreClient& c) { return c.ns_table_clear(3, 4); },
         CapturedLine{L::debug, "Controller1: Clear NS DG3 NSID4 successfully"},
         "Controller1: Failed to clear NS: DG3 NSID4: boom"},
        {"GdevLegacyOffSetup", [](QorinCoreClient& c) { return c.legacy_offset_setup(3, {}); },
         CapturedLine{L::debug, "Controller1: Setup DG3 legacy offset successfully"},
         "Controller1: Failed to setup DG3 legacy offset: boom"},
        {"GdevLegacyOffClear", [](QorinCoreClient& c) { return c.legacy_offset_clear(3); },
         CapturedLine{L::debug, "Controller1: Clear DG3 legacy offset successfully"},
         "Controller1: Failed to clear DG3 legacy offset: boom"},
        {"GdevStatusFetch",
         [](QorinCoreClient& c) {
             // This call is silent on success, and its failure line carries neither message nor
             // code, so the text is the same whichever way the core fails.
             qrapi::GdevStatus st;
             return c.status_fetch(st);
         },
         std::nullopt, "Controller1: Failed to fetch status"},
        {"GdevClockAdjust",
         [](QorinCoreClient& c) {
             // Success is silent here too, but the failure line does name the message and the
             // code.
             uint32_t mhz = 0;
             return c.clock_adjust(mhz);
         },
         std::nullopt, "Controller1: Failed to adjust clock, boom, status = 13"},
        {"GdevLBAAlertSet", [](QorinCoreClient& c) { return c.lba_alert_set(7, 4096, 8); }, std::nullopt,
         "Controller1: Failed to fix lba alert"},
    };
}

// Runs each row three times: one success, then the failures UNAVAILABLE (14) and INTERNAL (13). A
// method returns 0 or the negated gRPC code and writes at most one line.
TEST_F(CoreClientTest, EveryMethodSucceedsAndFailsWithItsLine) {
    for (const MethodCase& m : method_cases()) {
        SCOPED_TRACE(m.rpc);
        {
            fake.answer(m.rpc, StatusCode::OK);
            // A fresh capture for each call, so that line_of() sees the output of that call alone.
            LogCapture log;
            EXPECT_EQ(m.call(client), 0);
            EXPECT_EQ(line_of(log), m.done);
        }
        for (auto [code, msg] : {std::pair{StatusCode::UNAVAILABLE, "gone"}, {StatusCode::INTERNAL, "boom"}}) {
            fake.answer(m.rpc, code, msg);
            LogCapture log;
            EXPECT_EQ(m.call(client), -static_cast<int>(code));
            std::string want = m.failed;
            // The table holds the texts for "boom" and 13. For the other failure both parts are
            // swapped, so "Handshake FAILED: boom (13)" becomes "Handshake FAILED: gone (14)".
            // Rows that lack one of the parts keep their text there.
            if (code == StatusCode::UNAVAILABLE) {
                for (auto [from, to] : {std::pair{"boom", "gone"}, {"13", "14"}})
                    if (auto at = want.find(from); at != std::string::npos) want.replace(at, std::strlen(from), to);
            }
            EXPECT_EQ(line_of(log), (CapturedLine{m.failed_level, want}));
        }
        // One success and two failures make 3. A retry after UNAVAILABLE would raise the count,
        // and for HandShake it also shows that connecting in SetUp() sends none.
        EXPECT_EQ(fake.calls(m.rpc).size(), 3u) << "each call reached the core once";
    }
}

// Unlike its siblings this method hands back the grpc::Status itself instead of a negated code, so
// the caller can pass on the core's message. Logging is left to the caller as well.
TEST_F(CoreClientTest, InjectPdErrorReturnsTheCallsOwnStatusAndLogsNothing) {
    qrapi::InjectPDErrorRequest req;
    req.set_pd_id(5);
    req.set_filter_slba(1234);
    req.set_count(3);
    req.set_sc(0x81);
    LogCapture log;
    EXPECT_TRUE(client.inject_pd_error(req).ok());
    fake.answer("GdevInjectPDError", StatusCode::RESOURCE_EXHAUSTED, "previous injection pending");
    grpc::Status st = client.inject_pd_error(req);
    EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(st.error_message(), "previous injection pending");
    EXPECT_TRUE(log.lines().empty());
    auto calls = fake.calls("GdevInjectPDError");
    ASSERT_EQ(calls.size(), 2u);
    // The second recorded call is the refused one; comparing the serialized bytes covers the whole
    // request at once.
    EXPECT_EQ(calls[1].as<qrapi::InjectPDErrorRequest>().SerializeAsString(), req.SerializeAsString());
}

// Covers three things about device creation: how the pd_timeout_sec setting is turned into the
// value sent, which argument ends up in which request field, and when the caller's MIG UUID is
// replaced.
TEST_F(CoreClientTest, GdevCreateSendsItsFieldsAndTakesTheMigUuid) {
    // Has to exist before the settings are written and loaded, as the configuration file is
    // written through it.
    TempPlatformRoot root;
    // The client reads the setting through this global, so the test installs its own object and
    // drops it again further down.
    g_gsconf = std::make_shared<QorinServerConfig>();
    struct Case {
        int setting;
        uint64_t sent;
    };
    // The cases sit on both sides of the limits: 29 is raised to 30, 30, 45 and 60 pass unchanged,
    // and 61 as well as INT32_MAX come down to 60.
    for (Case c : {Case{1, 30}, {29, 30}, {0, 0}, {30, 30}, {45, 45}, {60, 60}, {61, 60}, {INT32_MAX, 60}, {-5, 30}}) {
        SCOPED_TRACE(c.setting);
        root.write(QORIN_SERVER_CONFIG_PATH, "[global]\npd_timeout_sec=" + std::to_string(c.setting) + "\n");
        // The file is rewritten for each case and takes effect with this reload; no new settings
        // object or client is needed.
        ASSERT_TRUE(g_gsconf->reload());
        // Drops the previous case's call, so that exactly one creation is found below.
        fake.clear_calls();
        std::string mig = "MIG-in";
        LogCapture log;
        ASSERT_EQ(client.gdev_create(1, 1, "GPU-5153494d-0000-4000-8000-000000000001", "0000:3c:00.0", 9, mig), 0);
        auto calls = fake.calls("GdevCreate");
        ASSERT_EQ(calls.size(), 1u);
        const auto req = calls[0].as<qrcore::GdevCreateReq>();
        EXPECT_EQ(req.pd_timeout_sec(), c.sent);
        EXPECT_EQ(req.ctlr_id(), 1);
        EXPECT_EQ(req.uuid(), "GPU-5153494d-0000-4000-8000-000000000001");
        // The core is told the pid of the server process, which in this test is the test itself.
        EXPECT_EQ(req.server_pid(), static_cast<uint32_t>(::getpid()));
        EXPECT_EQ(req.pci_addr(), "0000:3c:00.0");
        EXPECT_EQ(req.numa(), 1);
        EXPECT_EQ(req.mig_uuid(), "MIG-in");
        EXPECT_EQ(req.mig_profile(), 9);
        EXPECT_EQ(mig, "") << "the reply's (empty) MIG UUID replaces the caller's";
        // Comparing contains() with a condition checks both directions: the line must appear when
        // the condition holds and must be absent otherwise. For 45 none of the three lines may
        // appear.
        EXPECT_EQ(log.contains("Controller1: invalid pd_timeout_sec " + std::to_string(c.setting) + ", using 30"),
                  c.setting <= 0);
        EXPECT_EQ(log.contains("Controller1: pd_timeout_sec " + std::to_string(c.setting) + " is below 30, using 30"),
                  c.setting > 0 && c.setting < 30);
        EXPECT_EQ(log.contains("Controller1: pd_timeout_sec " + std::to_string(c.setting) + " is above 60, using 60"),
                  c.setting > 60);
    }
    // From here on there is no settings object, and the creation must still work, falling back to
    // the default of 30.
    g_gsconf.reset();

    qrcore::GdevCreateRes res;
    res.set_core_pid(77);
    res.set_mig_uuid("MIG-5153494d-0000-4000-8000-000000000007");
    fake.reply("GdevCreate", res);
    std::string mig;
    ASSERT_EQ(client.gdev_create(1, 0, "GPU-5153494d-0000-4000-8000-000000000001", "0000:3c:00.0", -1, mig), 0);
    EXPECT_EQ(mig, "MIG-5153494d-0000-4000-8000-000000000007");
    EXPECT_EQ(fake.calls("GdevCreate").back().as<qrcore::GdevCreateReq>().pd_timeout_sec(), 30u)
        << "no settings object: the setting's default";

    fake.answer("GdevCreate", StatusCode::NOT_FOUND, "CreateGDEV: Check UUID failed");
    mig = "MIG-kept";
    // NOT_FOUND is gRPC code 5, returned negated. The output argument is written after a
    // successful call and not before.
    EXPECT_EQ(client.gdev_create(1, 0, "GPU-5153494d-0000-4000-8000-000000000001", "", -1, mig), -5);
    EXPECT_EQ(mig, "MIG-kept") << "a refused creation leaves the caller's MIG UUID";
}

// Sends a different value in nearly each field, so that two swapped arguments would be noticed,
// and then checks that replies reach the caller's output parameters.
TEST_F(CoreClientTest, RequestsAndRepliesCarryTheirFields) {
    qrapi::AllocRanges ranges;
    auto* r = ranges.add_ranges();
    r->set_offset(10);
    r->set_len(4);
    ASSERT_EQ(client.ns_table_setup(3, 4, 2, 0x5, 96, ranges, 48), 0);
    const auto ns = fake.calls("GdevNsTblSetup").at(0).as<qrcore::GdevNsTblSetupReq>();
    EXPECT_EQ(ns.dg_id(), 3);
    EXPECT_EQ(ns.ns_id(), 4);
    EXPECT_EQ(ns.stripe_width(), 2);
    EXPECT_EQ(ns.flags(), 5u);
    EXPECT_EQ(ns.block_num(), 96u);
    // Nested messages are compared by their serialized bytes, which covers their contents without
    // naming each field.
    EXPECT_EQ(ns.alloc_ranges().SerializeAsString(), ranges.SerializeAsString());
    EXPECT_EQ(ns.transformed_pos(), 48u);

    ASSERT_EQ(client.ns_table_clear(3, 4), 0);
    const auto clear = fake.calls("GdevNsTblClear").at(0).as<qrcore::GdevNsTblClearReq>();
    EXPECT_EQ(clear.dg_id(), 3);
    EXPECT_EQ(clear.ns_id(), 4);

    qrapi::DGLegacyOffsetList list;
    list.add_offsets()->set_sg_len(5);
    ASSERT_EQ(client.legacy_offset_setup(6, list), 0);
    const auto lo = fake.calls("GdevLegacyOffSetup").at(0).as<qrcore::GdevLegacyOffSetupReq>();
    EXPECT_EQ(lo.dg_id(), 6);
    EXPECT_EQ(lo.dg_legacy_ol().SerializeAsString(), list.SerializeAsString());
    ASSERT_EQ(client.legacy_offset_clear(6), 0);
    EXPECT_EQ(fake.calls("GdevLegacyOffClear").at(0).as<qrcore::GdevLegacyOffClearReq>().dg_id(), 6);

    // The start block needs more than 32 bits: cut to 32 bits it would arrive as 0x23456789 and
    // fail the check.
    ASSERT_EQ(client.lba_alert_set(7, 0x123456789ull, 8), 0);
    const auto alert = fake.calls("GdevLBAAlertSet").at(0).as<qrcore::GdevLBAAlertSetReq2>();
    EXPECT_EQ(alert.pd_qp_id(), 7u);
    EXPECT_EQ(alert.slba(), 0x123456789ull);
    EXPECT_EQ(alert.nlb(), 8u);

    qrcore::CoreResumeInfo info;
    (*info.mutable_dg_active_map())[2] = true;
    (*info.mutable_dg_update_map())[2].set_sync_pos(99);
    ASSERT_EQ(client.launcher_resume(info), 0);
    // The entry for group 2 arrives with its sync position, so the nested map survives the trip
    // and not merely the outer message.
    EXPECT_EQ(fake.calls("LauncherResume").at(0).as<qrcore::CoreResumeInfo>().dg_update_map().at(2).sync_pos(), 99u);

    qrcore::GdevFetchStatusRes fetched;
    fetched.set_lba_alert_stage(qrapi::LBA_ALERT_INPROG);
    (*fetched.mutable_dropped_events())[4] = 2;
    fake.reply("GdevFetchStatus", fetched);
    qrcore::GdevFetchStatusRes got;
    ASSERT_EQ(client.fetch_core_status(&got), 0);
    // The reply is handed over whole; sorting it into events and counters is the controller's
    // work.
    EXPECT_EQ(got.SerializeAsString(), fetched.SerializeAsString());

    qrcore::GdevClockAdjustRes clock;
    clock.set_locked_clock(1905);
    fake.reply("GdevClockAdjust", clock);
    uint32_t mhz = 0;
    ASSERT_EQ(client.clock_adjust(mhz), 0);
    EXPECT_EQ(mhz, 1905u);

    // No reply was set for the handshake, so the fake answers with its standard pid.
    int pid = 0;
    ASSERT_EQ(client.handshake(pid), 0);
    EXPECT_EQ(pid, static_cast<int>(FAKE_CORE_PID));
}

// The caller's message is merged in two different ways: single values are replaced by the reply's,
// while throttle reasons are added to those already there. A caller that wants just the current
// reasons has to pass a fresh message.
TEST_F(CoreClientTest, StatusFetchOverwritesScalarsAndAppendsThrottleReasons) {
    qrcore::GdevStatusFetchRes res;
    qrapi::GdevStatus* got = res.mutable_gdev_status();
    got->set_temperature(71);
    got->set_fan_speed(40);
    got->set_fan_support(true);
    got->set_temp_support(true);
    got->set_gpu_clock_mhz(2100);
    got->add_throttle_reasons(qrapi::GDEV_THROTTLE_HW_SLOWDOWN);
    got->mutable_temp_threshold()->set_temp_threshold_shutdown(95);
    fake.reply("GdevStatusFetch", res);

    qrapi::GdevStatus status;
    // Old contents that the reply must deal with: the temperature 10 has to become 71, and the two
    // reasons have to stay in front of the new one.
    status.set_temperature(10);
    status.add_throttle_reasons(qrapi::GDEV_THROTTLE_GPU_IDLE);
    status.add_throttle_reasons(qrapi::GDEV_THROTTLE_SW_POWER_CAP);
    ASSERT_EQ(client.status_fetch(status), 0);
    EXPECT_EQ(status.temperature(), 71u);
    EXPECT_EQ(status.fan_speed(), 40u);
    EXPECT_TRUE(status.fan_support());
    EXPECT_TRUE(status.temp_support());
    EXPECT_EQ(status.gpu_clock_mhz(), 2100u);
    EXPECT_EQ(status.temp_threshold().temp_threshold_shutdown(), 95u);
    // Two reasons from before plus one from the reply, in that order.
    ASSERT_EQ(status.throttle_reasons_size(), 3);
    EXPECT_EQ(status.throttle_reasons(0), qrapi::GDEV_THROTTLE_GPU_IDLE);
    EXPECT_EQ(status.throttle_reasons(1), qrapi::GDEV_THROTTLE_SW_POWER_CAP);
    EXPECT_EQ(status.throttle_reasons(2), qrapi::GDEV_THROTTLE_HW_SLOWDOWN);

    // A reply without thresholds leaves empty ones, not the previous values.
    fake.reply("GdevStatusFetch", qrcore::GdevStatusFetchRes{});
    ASSERT_EQ(client.status_fetch(status), 0);
    // The thresholds count as present even though the reply had none, so has_temp_threshold()
    // cannot tell a caller whether the core really sent them.
    EXPECT_TRUE(status.has_temp_threshold());
    EXPECT_EQ(status.temp_threshold().temp_threshold_shutdown(), 0u);
    EXPECT_EQ(status.temperature(), 0u);
    // The second reply brought no reasons: nothing was added, and nothing was cleared either.
    EXPECT_EQ(status.throttle_reasons_size(), 3);
}

// The launcher calls hold the client's mutex for as long as the core takes to answer. The
// handshake has to get past it, or a slow shutdown would make a living core look dead to a
// heartbeat.
TEST_F(CoreClientTest, HandShakeIsAnsweredWhileAShutdownOfTheSameClientIsHeld) {
    fake.hold("LauncherShutdown");
    auto shutdown = std::async(std::launch::async, [&] { return client.launcher_shutdown(); });
    // Waits until the shutdown has arrived at the core; before that the client might not hold its
    // mutex yet and the handshake would prove nothing.
    ASSERT_TRUE(fake.wait_calls("LauncherShutdown", 1));
    int pid = 0;
    EXPECT_EQ(client.handshake(pid), 0) << "no client mutex on the handshake";
    EXPECT_EQ(pid, static_cast<int>(FAKE_CORE_PID));
    // The release comes after the handshake checks, so the handshake cannot have succeeded merely
    // because the shutdown was over.
    fake.release("LauncherShutdown");
    EXPECT_EQ(shutdown.get(), 0);
}

// A core that accepts a call and never answers must not block the server for good: the call
// returns -4, the negated DEADLINE_EXCEEDED.
TEST(CoreClientDeadline, AHeldCallFailsAtItsDeadlineAndFreesTheClient) {
    const int port = free_core_port();
    FakeCore fake(port);
    ASSERT_TRUE(fake.serving());
    // Just the launcher deadline is shortened, to 200 ms; the others keep their defaults, so the
    // gdev_remove() below has its normal time.
    CoreRpcDeadlines shortened;
    shortened.launcher = std::chrono::milliseconds(200);
    QorinCoreClient client(0, port, shortened);
    // gRPC keeps its deadlines on its own clock: an injected wall clock that stands years before
    // now neither fails the calls at once nor stretches the deadline.
    FakeClock clock;
    ASSERT_TRUE(client.try_connect(10));
    fake.hold("LauncherPause");
    LogCapture log;
    EXPECT_EQ(client.launcher_pause(), -4);
    EXPECT_TRUE(log.contains("Controller0: Failed to pause launcher, Deadline Exceeded, status = 4"));
    // A different method is used because LauncherPause is still held. If the failed call had kept
    // the mutex, this one would never get to the core.
    EXPECT_EQ(client.gdev_remove(), 0) << "the mutex was released with the failed call";
}

// The port is free and no fake core is started on it, so the connection attempt has to run into
// its time limit.
TEST(CoreClientConnect, NobodyServingTimesOutWithItsLine) {
    const int port = free_core_port();
    QorinCoreClient client(1, port);
    LogCapture log;
    // The shortest wait: gRPC measures it on its own clock.
    EXPECT_FALSE(client.try_connect(1));
    // The whole log is compared, so the timeout must be reported exactly once, as an error, and
    // with the port.
    EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{
                               {spdlog::level::err,
                                "Controller1: Timeout to connect core with port " + std::to_string(port)}}));
    int pid = 0;
    // The result equals that of a core that has gone away (UNAVAILABLE, 14), so callers need no
    // separate case for a client that was never connected.
    EXPECT_EQ(client.handshake(pid), -14) << "no stubs before a connection";
}

// The same client object must survive a restart of the core on the same port: calls fail with -14
// while it is down and work again after another try_connect().
TEST_F(CoreClientTest, ReconnectsAfterTheCoreRestarted) {
    int pid = 0;
    ASSERT_EQ(client.handshake(pid), 0);
    // The client was connected in SetUp() and keeps its old connection, so the next handshake
    // fails in the call itself and not for want of a connection attempt.
    fake.stop();
    EXPECT_EQ(client.handshake(pid), -14);
    ASSERT_TRUE(fake.start());
    LogCapture log;
    ASSERT_TRUE(client.try_connect(10));
    EXPECT_TRUE(log.contains("Controller1: Core connected"));
    EXPECT_EQ(client.handshake(pid), 0);
    // A second method is tried because the handshake takes a path of its own without the mutex;
    // this shows that the ordinary calls work again too.
    EXPECT_EQ(client.launcher_pause(), 0);
}

}  // namespace
