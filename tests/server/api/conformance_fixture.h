// The management API in each of the three states a client can meet it in, behind the daemon's
// server, with the independent client: not initialised; initialised with no online controller (no
// controller records); initialised with one online controller, the built qorin_core on the GPU
// stand-in. Shared by the conformance table and the generated pass.
#pragma once

#include "tests/server/api/conformance_client.h"
#include "tests/support/api_server_fixture.h"

#include <google/protobuf/message.h>

#include <memory>
#include <string>

enum class ServiceState { NotInitialised, NoOnlineController, OneOnlineController };

std::string state_name(ServiceState state);

// Whether the daemon's front ends serve `rpc` ("ControllerList") through its handler.
bool served(const std::string& rpc);

class ConformanceTest : public ApiServerTest {
protected:
    explicit ConformanceTest(ServiceState state);
    void SetUp() override;
    void TearDown() override;

    // Call `rpc` ("PhysicalDriveDelete") with `request`; the reply parsed into `reply` when given.
    grpc::Status call_rpc(const std::string& rpc, const google::protobuf::Message& request,
                          google::protobuf::Message* reply = nullptr);
    // What a client can see of the daemon's health after any request: Ping answers with its key,
    // the managed-resources snapshot builds, the stored configuration file parses. Empty, or what
    // failed.
    std::string still_serving();
    // The stored configuration's epoch; -1 when the file does not parse.
    long long config_epoch();
    // Events in the event log.
    size_t event_count();
    // Resources a client sees after a request: drives, groups, targets and remote targets listed,
    // one count each ("pd=0 dg=0 tgt=0 rt=0"). Only meaningful once initialised.
    std::string resources();

    const ServiceState state;
    std::unique_ptr<ConformanceClient> client;
};
