/*
 * Brings the service into one of three states and then observes it. SetUp() edits the stored
 * controller records before initialize(), because the records that remain decide which state
 * results. call_rpc(), still_serving() and resources() go through the client over the wire,
 * whereas config_epoch() reads the file from disk and event_count() asks the event log directly.
 */
#include "tests/server/api/conformance_fixture.h"

#include "server/api/ping_key.h"
#include "server/api/qorin_rpc_list.h"
#include "server/config/metadata_headers.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"

#include "common/base/platform_root.h"

#include "qorinapi_async.pb.h"

#include <google/protobuf/descriptor.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

std::string state_name(ServiceState state) {
    switch (state) {
    case ServiceState::NotInitialised: return "NotInitialised";
    case ServiceState::NoOnlineController: return "NoOnlineController";
    case ServiceState::OneOnlineController: return "OneOnlineController";
    }
    return "?";
}

bool served(const std::string& rpc) {
    // Built once, on the first call, and then reused.
    static const std::set<std::string> listed = [] {
        std::set<std::string> names;
// Expands each entry of the RPC list into an insert of its name; the other three arguments are not
// used.
#define QORIN_LISTED(service, name, request, reply) names.insert(#name);
        QORIN_RPC_LIST(QORIN_LISTED)
#undef QORIN_LISTED
        return names;
    }();
    return listed.count(rpc) != 0;
}

ConformanceTest::ConformanceTest(ServiceState s) : state(s) {
    if (state == ServiceState::OneOnlineController) real_core_ctlr = 1;
}

void ConformanceTest::SetUp() {
    ApiServerTest::SetUp();
    // A fatal failure in the base SetUp() returns only from that function, so it has to be checked
    // here before its results are used.
    if (HasFatalFailure()) return;
    client = std::make_unique<ConformanceClient>(server_port);
    // A host with the NVMe driver loaded and no drive: its scans find nothing rather than fail.
    for (const char* dir : {"/sys/block", "/sys/class/nvme-subsystem"})
        std::filesystem::create_directories(machine.root + dir);
    md_tools();  // and mdadm, which finds no array
    if (state == ServiceState::NotInitialised) return;
    auto& records = *config->mutable_stored()->mutable_controller_map();
    // Record 0 goes in both initialised states. Record 1 stays only for OneOnlineController, where
    // the constructor put the real core behind controller 1.
    records.erase(0);
    if (state == ServiceState::NoOnlineController) records.erase(1);
    ASSERT_EQ(initialize(), 0) << (real_core ? real_core->output() : "");
    // Confirms that the state asked for was really reached, so a test cannot run in the wrong one.
    ASSERT_EQ(service->is_controllers_available(), state == ServiceState::OneOnlineController);
}

void ConformanceTest::TearDown() {
    // The client's channel is dropped before the base takes the server down.
    client.reset();
    ApiServerTest::TearDown();
}

grpc::Status ConformanceTest::call_rpc(const std::string& rpc, const google::protobuf::Message& request,
                                       google::protobuf::Message* reply) {
    const auto* method = ConformanceClient::method(rpc);
    if (method == nullptr) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no method " + rpc);
    return client->call(method, request, reply);
}

std::string ConformanceTest::still_serving() {
    qrapi::PingRequest ping;
    ping.set_seed(0x1234u);
    qrapi::PingReply pong;
    const grpc::Status status = call_rpc("Ping", ping, &pong);
    if (!status.ok()) return "Ping answered " + std::to_string(status.error_code()) + " " + status.error_message();
    // The answer is the seed XORed with the key, so applying the key again has to give 0x1234
    // back.
    if ((pong.seed() ^ QORIN_PING_KEY) != 0x1234u) return "Ping answered a wrong key";
    if (config_epoch() < 0) return "the configuration file does not parse";
    std::string snapshot;
    // This service is not among the two that ConformanceClient lists, so the path is written out.
    // Empty bytes are a valid empty request.
    const grpc::Status built = client->call_bytes("/qrapi.QorinAsyncAPI/ManagedResources", "", &snapshot);
    if (!built.ok())
        return "ManagedResources answered " + std::to_string(built.error_code()) + " " + built.error_message();
    if (qrapi::ManagedResourcesInfo info; !info.ParseFromString(snapshot)) return "the ManagedResources snapshot does not parse";
    return "";
}

long long ConformanceTest::config_epoch() {
    std::ifstream in(qorin_platform_path(QORIN_CONFIG_PATH), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string file = bytes.str();
    // Also covers a file that cannot be opened, since nothing is read from it then.
    if (file.size() < sizeof(qorin_meta_config_hdr)) return -1;
    qrapi::QorinConfig stored;
    // The message starts right after the fixed-size header, which is skipped unchecked. A file
    // with only the header parses as an empty configuration and gives epoch 0.
    if (!stored.ParseFromString(file.substr(sizeof(qorin_meta_config_hdr)))) return -1;
    return static_cast<long long>(stored.config_epoch());
}

size_t ConformanceTest::event_count() {
    std::lock_guard lock(service->state_lock.plain());  // the event log is used under the service mutex
    return static_cast<size_t>(QorinEventDB::get_instance()->num_events());
}

std::string ConformanceTest::resources() {
    std::string counts;
    for (const auto& [rpc, label] : {std::pair<const char*, const char*>{"PhysicalDriveListID", "pd"},
                                     {"DriveGroupListID", "dg"},
                                     {"NVMeoFTargetList", "tgt"},
                                     {"RemoteTargetList", "rt"}}) {
        const auto* method = ConformanceClient::method(rpc);
        auto request = ConformanceClient::new_request(method);
        auto reply = ConformanceClient::new_reply(method);
        const grpc::Status status = client->call(method, *request, reply.get());
        // Stays -1 when the call fails, so a failure shows as "pd=-1" and differs from an empty
        // list, "pd=0".
        int n = -1;
        if (status.ok()) {
            const auto* type = reply->GetDescriptor();
            // Finds the list by its being repeated, so no field name is needed. With several
            // repeated fields the last one would count.
            for (int i = 0; i < type->field_count(); ++i)
                if (type->field(i)->is_repeated()) n = reply->GetReflection()->FieldSize(*reply, type->field(i));
        }
        counts += std::string(counts.empty() ? "" : " ") + label + "=" + std::to_string(n);
    }
    return counts;
}
