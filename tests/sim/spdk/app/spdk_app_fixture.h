// The stand-in application for one test, deterministic on four virtual cores: started on thread 0
// with its JSON-RPC server in a temporary machine root, called through a client while the test
// polls, and stopped in order at the end.
#pragma once

#include "sim/spdk/app/rpc_client.h"
#include "sim/spdk/app/sim_spdk_app.h"
#include "tests/sim/spdk/sim_spdk_fixture.h"
#include "tests/support/temp_root.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <string>

class SpdkAppTest : public SimSpdkTest {
protected:
    using json = nlohmann::json;

    void SetUp() override
    {
        SimSpdkTest::SetUp();
        socket = machine.path("/var/tmp/spdk.sock");
    }

    void TearDown() override
    {
        if (app_running)
            stop_app();
        SimSpdkTest::TearDown();
    }

    int start_app(SimSpdkAppOptions o = {})
    {
        o.rpc_socket = socket;
        o.rpc_poll_period_us = 0;
        int rc = 0;
        init_rc = INT_MIN;
        on(threads[0], [&] { rc = sim_spdk_app_start(o, [this](int r) { init_rc = r; }); });
        if (rc != 0)
            return rc;
        app_running = true;
        poll();
        EXPECT_EQ(client.connect(socket), 0);
        return 0;
    }

    void stop_app()
    {
        bool done = false;
        on(threads[0], [&] { sim_spdk_app_stop([&done] { done = true; }); });
        poll();
        EXPECT_TRUE(done);
        app_running = false;
    }

    // The whole answer of a call made through the socket.
    json call(const std::string& method, const std::string& params = "")
    {
        EXPECT_EQ(client.send(method, params, ++id), 0);
        poll();
        std::string text;
        EXPECT_EQ(client.receive(&text, 0), 0) << method;
        return json::parse(text, nullptr, false);
    }

    json result(const std::string& method, const std::string& params = "")
    {
        json answer = call(method, params);
        EXPECT_FALSE(answer.contains("error")) << method << ": " << answer.dump();
        return answer.contains("result") ? answer["result"] : json();
    }

    static json error(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

    TempPlatformRoot machine;
    std::string socket;
    SimSpdkRpcClient client;
    int id = 0;
    int init_rc = INT_MIN;
    bool app_running = false;
};
