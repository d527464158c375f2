/*
 * Checks the streaming error helpers, the QRSC_ codes and BUGCHECK. Text streamed into an
 * ErrorStatus or ErrorResult gathers in the object: the first becomes a grpc::Status by
 * conversion, the second fills in a result record, and the log line follows when the object dies.
 * A LogCapture therefore has to exist before the helper, and the expected lines are read after the
 * helper's scope has closed. The bugcheck tests run in child processes, because BUGCHECK ends the
 * process that reaches it.
 */
#include "common/domain/error_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

using ::testing::ElementsAre;

namespace {

// Stands for a batch reply's result record.
struct ResultRecord {
    int id = 0;
    int code = 0;
    // Starts non-empty, so that a message left unwritten shows up in the comparison.
    std::string error_message = "old";
    void set_error_message(std::string m) { error_message = std::move(m); }
};

TEST(ErrorStatus, ConvertsToStatusAndLogsAtDestruction) {
    struct Case {
        bool is_error;
        std::string log_prefix;
        std::string msg_prefix;
        std::string reply;
        std::vector<CapturedLine> logged;
    };
    // is_error picks the level, err or warn. The message prefix goes into both the reply and the
    // log line, the log prefix into the log line alone, and an empty log prefix silences the log:
    // "CreateVD: " with "DG7: " logs "CreateVD: DG7: ..." but replies "DG7: ...".
    const std::vector<Case> cases = {
        {true, "PhysicalDriveListID: ", "", "Service not activated",
         {{spdlog::level::err, "PhysicalDriveListID: Service not activated"}}},
        {false, "PhysicalDriveListID: ", "", "Service not activated",
         {{spdlog::level::warn, "PhysicalDriveListID: Service not activated"}}},
        {true, "", "", "Service not activated", {}},
        {true, "CreateVD: ", "DG7: ", "DG7: Service not activated",
         {{spdlog::level::err, "CreateVD: DG7: Service not activated"}}},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        // Declared outside the inner block, so the converted status can be checked after the
        // ErrorStatus is gone.
        grpc::Status status;
        {
            ErrorStatus es(QRSC_UNAVAILABLE, c.is_error, c.log_prefix, c.msg_prefix);
            es << "Service not activated";
            status = es;
            EXPECT_TRUE(capture.lines().empty()) << "logs only when it goes out of scope";
        }
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), c.reply);
        EXPECT_EQ(status.error_details(), "");
        EXPECT_EQ(capture.lines(), c.logged) << "prefix '" << c.log_prefix << "'";
    }
}

TEST(ErrorStatus, ReadsTheTextAtConversion) {
    LogCapture capture;
    // With an empty log prefix nothing is logged here, so the test is about the conversion alone.
    ErrorStatus es(grpc::StatusCode::NOT_FOUND, true, "");
    es << "DG" << 3;
    // The conversion copies the text gathered so far and leaves the stream usable: the first
    // status stays "DG3" while later text reaches just the second.
    grpc::Status first = es;
    es << " not found";
    grpc::Status second = es;
    EXPECT_EQ(first.error_message(), "DG3");
    EXPECT_EQ(second.error_message(), "DG3 not found");
    EXPECT_EQ(second.error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(ErrorResult, LogsAndWritesOnlyTheMessageIntoTheRecord) {
    LogCapture capture;
    ResultRecord record;
    record.id = 42;
    // The caller sets the code and id itself; the checks below hold ErrorResult to leaving both as
    // they were.
    record.code = QRSC_NOT_FOUND;
    ResultRecord* result = &record;
    { ErrorResult<ResultRecord*>(result, "DeleteNVMeoFTarget: ", false) << "target " << 42 << " not found"; }
    EXPECT_EQ(record.error_message, "target 42 not found");
    EXPECT_EQ(record.id, 42);
    EXPECT_EQ(record.code, QRSC_NOT_FOUND);
    EXPECT_THAT(capture.lines(),
                ElementsAre(CapturedLine{spdlog::level::warn, "DeleteNVMeoFTarget: target 42 not found"}));

    // Drops the first result's line, since ElementsAre matches the whole capture.
    capture.clear();
    { ErrorResult<ResultRecord*>(result, "", true) << "failed"; }
    EXPECT_THAT(capture.lines(), ElementsAre(CapturedLine{spdlog::level::err, "failed"}))
        << "an ErrorResult logs even without a prefix";
}

// Handlers pass QRSC_ values where a gRPC code is expected, as the first test does with
// QRSC_UNAVAILABLE, so a number that drifted would send clients a different status.
TEST(StatusCodes, MatchGrpcNumbers) {
    EXPECT_EQ(QRSC_OK, grpc::StatusCode::OK);
    EXPECT_EQ(QRSC_UNKNOWN, grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(QRSC_INVALID_ARGUMENT, grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(QRSC_NOT_FOUND, grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(QRSC_ALREADY_EXISTS, grpc::StatusCode::ALREADY_EXISTS);
    EXPECT_EQ(QRSC_RESOURCE_EXHAUSTED, grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(QRSC_FAILED_PRECONDITION, grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(QRSC_INTERNAL, grpc::StatusCode::INTERNAL);
    EXPECT_EQ(QRSC_UNAVAILABLE, grpc::StatusCode::UNAVAILABLE);
}

// The function's name and the number 95 both appear in the message that the death test expects.
// The #line directive numbers the line right after it, so BUGCHECK has to stay directly below: one
// line put between them would make the report say 96. The logger name is registered in the child
// process, so two tests can call this without registering it twice in one process.
void to_PhysicalDriveState() {
    // The death-test child logs to stderr, where the test reads it.
    spdlog::set_default_logger(spdlog::stderr_logger_mt("bugcheck_child"));
#line 95
    BUGCHECK();
}

TEST(BugcheckDeathTest, LogsTheSiteAndExitsWith999) {
    // This style starts the test binary afresh for the child instead of continuing in a forked
    // copy.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string expected = "BUGCHECK FAILED: to_PhysicalDriveState : 95";
    // 999 reaches a parent as 999 & 0xff.
    EXPECT_EXIT(to_PhysicalDriveState(), ::testing::ExitedWithCode(231), expected);
}

// A forked child keeps the memory of the parent's other threads but not the threads, as a bugcheck
// amid a daemon's work leaves what its threads still use: the exit status stays 999 all the same
// (a leak check at that exit would count the memory and change it).
TEST(BugcheckDeathTest, StatusHoldsWhileAnotherThreadHoldsMemory) {
    // This style forks without starting the binary again, which is what gives the child the
    // holder's memory without its thread.
    GTEST_FLAG_SET(death_test_style, "fast");
    std::promise<void> held, release;
    std::thread holder([&] {
        auto block = std::make_unique<std::vector<int>>(1000, 7);
        // Signals after the allocation, so the block surely exists when the main thread forks.
        held.set_value();
        release.get_future().wait();
        EXPECT_EQ(block->back(), 7);
    });
    held.get_future().wait();
    EXPECT_EXIT(to_PhysicalDriveState(), ::testing::ExitedWithCode(231), "BUGCHECK FAILED");
    // Has to come before the join: the holder waits for this signal, and joining first would hang.
    release.set_value();
    holder.join();
}

}  // namespace
