// What the request handlers share: the lock manner of each (a state-locked handler commits on
// success and on every refusal), the common preconditions in their order with their log lines,
// the online-controller test and the errno mapping.
#include "server/api/request_conventions.h"

#include "tests/support/service_fixture.h"

#include <algorithm>
#include <functional>

namespace {

constexpr const char* COMMIT_LINE = "Commit flow start";

class ConventionsTest : public ServiceTest {
protected:
    struct Handler {
        const char* rpc;
        bool needs_controller;
        std::function<grpc::Status(QorinService&)> call;
    };
    // The handlers built so far; every one of them takes the state lock.
    std::vector<Handler> handlers() {
        return {
            {"PhysicalDriveCreate", true,
             [](QorinService& s) {
                 qrapi::PhysicalDriveCreateRequest req;
                 qrapi::PhysicalDriveCreateReply rep;
                 return s.PhysicalDriveCreate(nullptr, &req, &rep);
             }},
            {"PhysicalDriveDelete", false,
             [](QorinService& s) {
                 qrapi::PhysicalDriveDeleteRequest req;
                 req.add_pd_ids(7);  // no such drive: a per-item failure, the request is OK
                 qrapi::PhysicalDriveDeleteReply rep;
                 return s.PhysicalDriveDelete(nullptr, &req, &rep);
             }},
        };
    }
};

TEST_F(ConventionsTest, PreconditionsInOrderLoggedWithTheRpcNameAndCommittedOnRelease) {
    // Controllers loaded but not yet brought online by a commit: none is ONLINE.
    load_controllers();
    for (const Handler& h : handlers()) {
        SCOPED_TRACE(h.rpc);
        const struct {
            bool initialized;
            bool online;
            grpc::StatusCode code;
            std::string message;
        } cases[] = {
            {false, false, grpc::StatusCode::UNAVAILABLE, "Service not activated"},  // initialised is tested first
            {false, true, grpc::StatusCode::UNAVAILABLE, "Service not activated"},
            {true, false, h.needs_controller ? grpc::StatusCode::UNAVAILABLE : grpc::StatusCode::OK,
             h.needs_controller ? "There is no available online controller" : ""},
            {true, true, grpc::StatusCode::OK, ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "initialized " << c.initialized << " online " << c.online);
            service->initialized = c.initialized;
            for (auto& [id, ctlr] : service->ctlrs) ctlr->state = c.online && id == 1 ? qrapi::CTS_ONLINE : qrapi::CTS_OFFLINE;
            service->update_controller_online();  // as the end of a commit leaves it
            log.clear();
            const grpc::Status s = h.call(*service);
            EXPECT_EQ(s.error_code(), c.code);
            EXPECT_EQ(s.error_message(), c.message);
            EXPECT_EQ(count_lines(COMMIT_LINE), 1u) << "a state-locked handler commits on every release";
            if (!c.message.empty()) {
                const auto lines = log.lines();
                EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                     CapturedLine{spdlog::level::err, std::string(h.rpc) + ": " + c.message}),
                          1)
                    << testing::PrintToString(lines);
            }
        }
    }
}

TEST_F(ConventionsTest, ControllersAvailableOnlyWithAnOnlineOne) {
    EXPECT_FALSE(service->is_controllers_available()) << "an empty map";
    load_controllers();
    for (auto& [id, ctlr] : service->ctlrs) ctlr->state = qrapi::CTS_OFFLINE;
    EXPECT_FALSE(service->is_controllers_available());
    for (auto state : {qrapi::CTS_INIT, qrapi::CTS_MISSING, qrapi::CTS_FAILED}) {
        service->ctlrs.at(1)->state = state;
        EXPECT_FALSE(service->is_controllers_available()) << state;
    }
    service->ctlrs.at(1)->state = qrapi::CTS_ONLINE;
    EXPECT_TRUE(service->is_controllers_available());
}

// The preconditions read flags, not the maps: a commit's end publishes whether a controller is
// online, and the preconditions answer while another request holds the service mutex.
TEST_F(ConventionsTest, PreconditionFlagsFollowTheCommitAndNeedNoMutex) {
    load_controllers();
    EXPECT_FALSE(service->controller_online);
    commit();  // the controllers' first binding brings them online
    EXPECT_TRUE(service->controller_online);
    service->initialized = true;

    std::lock_guard<std::mutex> held(service->state_lock.plain());
    EXPECT_TRUE(check_common_preconditions(*service, "PhysicalDriveReplace", true).ok());
    for (auto& [id, ctlr] : service->ctlrs) ctlr->state = qrapi::CTS_OFFLINE;
    service->update_controller_online();
    EXPECT_EQ(check_common_preconditions(*service, "PhysicalDriveReplace", true).error_message(),
              "There is no available online controller");
    service->initialized = false;
    EXPECT_EQ(check_common_preconditions(*service, "PhysicalDriveReplace", false).error_message(),
              "Service not activated");
}

TEST(ErrnoToStatusCode, EveryRowOfTheMapping) {
    const std::pair<int, grpc::StatusCode> rows[] = {
        {-1, grpc::StatusCode::PERMISSION_DENIED},    {-13, grpc::StatusCode::PERMISSION_DENIED},
        {-2, grpc::StatusCode::NOT_FOUND},            {-12, grpc::StatusCode::RESOURCE_EXHAUSTED},
        {-16, grpc::StatusCode::RESOURCE_EXHAUSTED},  {-17, grpc::StatusCode::ALREADY_EXISTS},
        {-114, grpc::StatusCode::ALREADY_EXISTS},     {-22, grpc::StatusCode::FAILED_PRECONDITION},
        {-34, grpc::StatusCode::OUT_OF_RANGE},        {-62, grpc::StatusCode::DEADLINE_EXCEEDED},
        {-110, grpc::StatusCode::DEADLINE_EXCEEDED},  {-95, grpc::StatusCode::UNIMPLEMENTED},
        {-5, grpc::StatusCode::INTERNAL},             {-28, grpc::StatusCode::INTERNAL},
        {0, grpc::StatusCode::INTERNAL},
    };
    for (const auto& [rc, code] : rows) EXPECT_EQ(ErrnoToStatusCode(rc), code) << rc;
}

}  // namespace
