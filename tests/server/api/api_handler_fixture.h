// The service fixture as request handlers meet it: both controllers online and the service marked
// initialised, without the lifecycle of Initialize (there is no worker to stop).
#pragma once

#include "tests/support/service_fixture.h"

#include <grpcpp/support/status.h>

#include <string>

class ApiHandlerTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        load_controllers();
        commit();  // the controllers' first binding brings them online
        for (const auto& [id, c] : service->ctlrs) ASSERT_EQ(c->state, qrapi::CTS_ONLINE);
        service->initialized = true;
    }
    void TearDown() override {
        service->initialized = false;
        ServiceTest::TearDown();
    }
};

inline void expect_status(const grpc::Status& st, grpc::StatusCode code, const std::string& message) {
    EXPECT_EQ(st.error_code(), code) << st.error_message();
    EXPECT_EQ(st.error_message(), message);
}
