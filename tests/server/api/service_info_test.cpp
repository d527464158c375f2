// Version, Ping, ServiceStatus and LogLevelSet over the daemon's server: their answers, and that they
// answer while another request holds the service mutex.
#include "server/api/ping_key.h"

#include "server/config/metadata_headers.h"
#include "server/config/qorin_config.h"

#include "common/base/logging.h"
#include "common/base/qorin_build_version.h"

#include "tests/support/api_server_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <mutex>
#include <sstream>
#include <string>

namespace {

using Public = qrapi::QorinAPIPublic::Stub;
using Private = qrapi::QorinAPIPrivate::Stub;

// The fixture adds nothing to ApiServerTest. Requests go through call() with a pointer to a stub
// method, so what the tests see is the answer of the served RPC and not of a handler called
// directly.
class ServiceInfoTest : public ApiServerTest {};

// The set-up runs before the lock is taken, and the lock then stays with the test's own thread to
// the end of the body. A handler that waited for this mutex could not answer while the test waits
// for its reply, so each OK status shows that the handler does without it.
TEST_F(ServiceInfoTest, AllFourAnswerWhileAnotherRequestHoldsTheServiceMutex) {
    bring_online();
    std::lock_guard held(service->state_lock.plain());

    qrapi::VersionReply version;
    EXPECT_TRUE(call(&Public::Version, qrapi::VersionRequest{}, &version).ok());
    qrapi::PingReply ping;
    EXPECT_TRUE(call(&Public::Ping, qrapi::PingRequest{}, &ping).ok());
    qrapi::ServiceStatusReply status;
    EXPECT_TRUE(call(&Public::ServiceStatus, qrapi::ServiceStatusRequest{}, &status).ok());
    EXPECT_TRUE(status.service_ready());
    // Target 3 selects no sink, as the table of LogLevelSetTest shows, so the call is answered
    // without moving the log levels of the running test.
    qrapi::LogLevelSetRequest no_target;
    no_target.set_target(3);
    qrapi::Void none;
    EXPECT_TRUE(call(&Private::LogLevelSet, no_target, &none).ok());
}

// XOR with the same key twice gives back the input, so the reply can be checked without a second
// copy of the formula. Seed 1 flips only the lowest bit of the key, 0xffffffff flips all 32.
TEST_F(ServiceInfoTest, PingAnswersTheSeedXorTheKey) {
    for (uint32_t seed : {0u, 1u, 0xffffffffu}) {
        qrapi::PingRequest request;
        request.set_seed(seed);
        qrapi::PingReply reply;
        ASSERT_TRUE(call(&Public::Ping, request, &reply).ok()) << seed;
        // x ^ 0 is x, so the zero seed must return the key itself.
        if (seed == 0) {
            EXPECT_EQ(reply.seed(), QORIN_PING_KEY);
        }
        EXPECT_EQ(reply.seed() ^ QORIN_PING_KEY, seed);
    }
}

// The identifiers are compared with the file on disk, read here without the service's own
// configuration code, so a reply built from some other copy with different values would fail.
TEST_F(ServiceInfoTest, VersionNamesTheBuildTheProductLineAndTheStoredConfiguration) {
    // The configuration file on the machine's root, read on its own: header, then the message.
    std::ifstream file(machine.root + QORIN_CONFIG_PATH, std::ios::binary);
    // The extra parentheses round the first iterator are needed: without them the line would
    // declare a function named content. The default-constructed iterator marks the end of the
    // stream.
    const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The size must be strictly greater than the header's. A shorter file would make substr throw,
    // and one of equal size would leave an empty string, which parses as a message with no fields
    // set.
    ASSERT_GT(content.size(), sizeof(qorin_meta_config_hdr));
    qrapi::QorinConfig stored;
    ASSERT_TRUE(stored.ParseFromString(content.substr(sizeof(qorin_meta_config_hdr))));
    // Zero is what an unset number field reads as. With a stored zero the comparison below would
    // also pass for a reply that never filled in uuid_low.
    ASSERT_NE(stored.uuid_low(), 0u);

    qrapi::VersionReply reply;
    ASSERT_TRUE(call(&Public::Version, qrapi::VersionRequest{}, &reply).ok());
    EXPECT_EQ(reply.server_version(), qorin_version_str());
    EXPECT_EQ(reply.product_line(), "Tanquor");
    EXPECT_EQ(reply.gpu_type(), 20);
    EXPECT_EQ(reply.uuid_low(), stored.uuid_low());
    EXPECT_EQ(reply.uuid_high(), stored.uuid_high());
}

// Controllers are loaded and committed but initialize() is not called, so readiness has to come
// from initialisation and not from the presence of controllers.
TEST_F(ServiceInfoTest, ServiceStatusBeforeInitializeIsNotReady) {
    load_controllers();
    commit();
    qrapi::ServiceStatusReply reply;
    ASSERT_TRUE(call(&Public::ServiceStatus, qrapi::ServiceStatusRequest{}, &reply).ok());
    EXPECT_FALSE(reply.service_ready());
    EXPECT_FALSE(reply.need_reboot());
}

// ServiceStatus of an initialised service by the controllers its configuration holds.
struct ControllerSetUp {
    // Also used as the suffix of the test's name, where GoogleTest accepts only letters, digits
    // and underscores.
    const char* name;
    // disabled0 needs record0: the test sets the flag through records[0], and the map's operator[]
    // would create the erased record again.
    bool record0, disabled0;  // controller 0: stored, disabled in its record
    bool record1;             // controller 1: stored, on the real qorin_core
    bool available;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name; without
// it a failure would show the struct as raw bytes.
void PrintTo(const ControllerSetUp& c, std::ostream* os) { *os << c.name; }

class ServiceStatusTest : public ApiServerTest, public testing::WithParamInterface<ControllerSetUp> {
protected:
    // The constructor runs before SetUp, and GetParam() is already valid in it, so the choice of
    // controller is in place before any set-up code reads it.
    ServiceStatusTest() {
        if (GetParam().record1) real_core_ctlr = 1;
    }
};

// The stored records are edited before initialize(), which builds the service from them. The
// service is ready in each row, even with no controller at all; only controller_available depends
// on the row. Both records with controller 0 disabled give true, because one online controller is
// enough.
TEST_P(ServiceStatusTest, ControllerAvailableOnlyWithAnOnlineController) {
    const ControllerSetUp& c = GetParam();
    auto& records = *config->mutable_stored()->mutable_controller_map();
    if (!c.record0) records.erase(0);
    // The OR keeps whatever other flags the record already has.
    if (c.disabled0) records[0].set_flags(records[0].flags() | qrapi::CTF_DISABLED);
    if (!c.record1) records.erase(1);
    // real_core is null in the rows that do not run controller 1, hence the test before its output
    // is added to the failure text.
    ASSERT_EQ(initialize(), 0) << (real_core ? real_core->output() : "");

    qrapi::ServiceStatusReply reply;
    ASSERT_TRUE(call(&Public::ServiceStatus, qrapi::ServiceStatusRequest{}, &reply).ok());
    EXPECT_TRUE(reply.service_ready());
    EXPECT_EQ(reply.controller_available(), c.available);
    EXPECT_FALSE(reply.need_reboot());
}

INSTANTIATE_TEST_SUITE_P(Controllers, ServiceStatusTest,
                         testing::Values(ControllerSetUp{"None", false, false, false, false},
                                         ControllerSetUp{"OnlyOneDisabled", true, true, false, false},
                                         ControllerSetUp{"OneOnlineBesideAnOfflineOne", true, true, true, true}),
                         [](const testing::TestParamInfo<ControllerSetUp>& info) { return info.param.name; });

// LogLevelSet on the daemon's own logging set-up, console sink then file sink, with a log file on the
// machine's root.
class LogLevelSetTest : public ApiServerTest {
protected:
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // tested here. The current logger is kept because daemon_logging() puts another in its place.
    void SetUp() override {
        ApiServerTest::SetUp();
        if (HasFatalFailure()) return;
        capture = spdlog::default_logger();
    }
    // The logger goes back before the base class tears down, and the level returns to trace, since
    // the tests raise it.
    void TearDown() override {
        spdlog::set_default_logger(capture);
        spdlog::set_level(spdlog::level::trace);
        ApiServerTest::TearDown();
    }

    // The daemon's logging with the file at `file_path`, every level at `console`/`file` and the
    // logger at the lower of both.
    QorinLogSinks daemon_logging(const std::string& file_path, int console, int file) {
        // The levels are spdlog's own numbers, 0 for trace up to 6 for off. Without a file sink 6
        // stands in for its level, so the minimum is the console's: console 4 and no file gives
        // min(4, 6) = 4.
        QorinLogSinks sinks = qorin_logging_setup("qorin_server", file_path);
        sinks.console->set_level(static_cast<spdlog::level::level_enum>(console));
        if (sinks.file) sinks.file->set_level(static_cast<spdlog::level::level_enum>(file));
        spdlog::set_level(static_cast<spdlog::level::level_enum>(std::min(console, sinks.file ? file : 6)));
        return sinks;
    }
    std::string log_path() const { return machine.root + "/var/log/qorin/qorin_server.log"; }

    // Target and level are plain integers so that the tests can also send values outside the
    // normal range, such as target -1 or level 7.
    grpc::Status set_level(int target, int level) {
        qrapi::LogLevelSetRequest request;
        request.set_target(target);
        request.set_level(level);
        qrapi::Void reply;
        return call(&Private::LogLevelSet, request, &reply);
    }

    std::shared_ptr<spdlog::logger> capture;
};

// Target 1 moves the file sink, 2 the console and 0 both. The logger filters before its sinks do,
// so it must sit at the lower of the two or the more talkative sink would lose lines. In the first
// row the console stays at 2, the file goes to 0 and the logger follows to min(2, 0) = 0.
TEST_F(LogLevelSetTest, SetsTheSinksAndKeepsTheLoggerAtTheLowerLevel) {
    bring_online();
    struct Case {
        const char* name;
        bool with_file;
        int console, file;  // before
        int target, level;
        int want_console, want_file, want_logger;
    };
    // In the last row 7 lies above spdlog's off and is stored as it is; the logger then takes
    // min(7, 2) = 2 from the file. In the row without a file, want_file is not compared.
    const Case cases[] = {
        {"file to trace below an info console", true, 2, 2, 1, 0, 2, 0, 0},
        {"console to error above an info file", true, 2, 2, 2, 4, 4, 2, 2},
        {"both to warn", true, 0, 1, 0, 3, 3, 3, 3},
        {"target 3 changes nothing", true, 2, 1, 3, 0, 2, 1, 1},
        {"target -1 changes nothing", true, 2, 1, -1, 5, 2, 1, 1},
        {"a missing file counts as off", false, 2, 6, 2, 4, 4, 6, 4},
        {"the level passes unchanged", true, 2, 2, 2, 7, 7, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory where the file should be: the file sink cannot open it and is left out.
        const std::string path = c.with_file ? log_path() : machine.root + "/var/log";
        // Logging is set up afresh for each row, so no level carries over from the row before.
        QorinLogSinks sinks = daemon_logging(path, c.console, c.file);
        ASSERT_EQ(sinks.file != nullptr, c.with_file);

        ASSERT_TRUE(set_level(c.target, c.level).ok());
        EXPECT_EQ(sinks.console->level(), c.want_console);
        if (sinks.file) {
            EXPECT_EQ(sinks.file->level(), c.want_file);
        }
        EXPECT_EQ(spdlog::default_logger()->level(), c.want_logger);
    }
}

// Target 0 with level 5 would move both sinks and the logger, so three unchanged levels show that
// the refusal came before any change.
TEST_F(LogLevelSetTest, BeforeInitialisationIsRefusedAndChangesNothing) {
    QorinLogSinks sinks = daemon_logging(log_path(), 2, 1);

    const grpc::Status status = set_level(0, 5);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Service not activated");
    EXPECT_EQ(sinks.console->level(), 2);
    EXPECT_EQ(sinks.file->level(), 1);
    EXPECT_EQ(spdlog::default_logger()->level(), 1);

    // The file sink buffers its output; without the flush the line might not yet be in the file
    // when it is read back.
    spdlog::default_logger()->flush();
    std::ifstream file(log_path());
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("[error] LogLevelSet: Service not activated"), std::string::npos) << log;
}

}  // namespace
