// The drive-group module's control path: a DG taken over and served as in the data-path tests, with
// JSON-RPC requests made through the SPDK stand-in's server in-process.
#pragma once

#include "tests/spdk/bdev_qorin/bdev_qorin_io_fixture.h"

#include <nlohmann/json.hpp>
#include <spdk/string.h>

#include <cstring>

// A JSON-RPC request's answer: the whole response object once it came.
struct RpcAnswer {
    std::atomic<bool> done{false};
    nlohmann::json response;
    std::function<void()> on_answer;  // runs when the answer comes
    int error_code() const { return response.contains("error") ? response["error"]["code"].get<int>() : 0; }
    std::string error_message() const
    {
        return response.contains("error") ? response["error"]["message"].get<std::string>() : "";
    }
};

class ControlTest : public DataPathTest {
protected:
    void SetUp() override { start(SimSpdkMode::deterministic); }

    // Calls `method` on the init thread as the JSON-RPC server would.
    std::shared_ptr<RpcAnswer> rpc(const std::string& method, const std::string& params,
                                   std::function<void()> on_answer = nullptr)
    {
        auto a = std::make_shared<RpcAnswer>();
        a->on_answer = std::move(on_answer);
        on(init, [&] {
            sim_spdk_rpc_call_local(method, params, [a](const std::string& r) {
                a->response = nlohmann::json::parse(r);
                if (a->on_answer)
                    a->on_answer();
                a->done = true;
            });
        });
        return a;
    }

    // Both mailboxes of every DG.
    std::vector<uint8_t> mailboxes()
    {
        const auto* p = reinterpret_cast<const uint8_t*>(daemon->page());
        return std::vector<uint8_t>(p + offsetof(spdk_ipc_page, to_server), p + offsetof(spdk_ipc_page, dg_info));
    }

    static std::string text_of(int err) { return spdk_strerror(err); }
};
