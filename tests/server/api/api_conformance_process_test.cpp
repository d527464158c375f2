// The conformance of the daemon as a process: the real qorin_server on the simulated machine with
// its two core daemons, met by the independent client. Every path reaches a handler, health and
// reflection answer as operators' tools expect, and SIGTERM ends the daemon cleanly. In process:
// the front ends' list holds every RPC the services declare, in their order.
#include "server/api/qorin_rpc_list.h"

#include "tests/server/api/conformance_client.h"
#include "tests/server/api/conformance_fixture.h"
#include "tests/support/grpc_probe.h"
#include "tests/support/server_machine.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

std::vector<std::string> listed() {
    std::vector<std::string> names;
#define QORIN_LISTED(service, rpc, request, reply) names.push_back(#rpc);
    QORIN_RPC_LIST(QORIN_LISTED)
#undef QORIN_LISTED
    return names;
}

TEST(ConformanceListTest, FrontEndsListEveryDeclaredRpcInDeclarationOrder) {
    const auto methods = ConformanceClient::methods();
    ASSERT_EQ(methods.size(), 66u);
    const std::vector<std::string> names = listed();
    const std::set<std::string> on_list(names.begin(), names.end());
    std::vector<std::string> declared_and_listed;
    for (const auto* method : methods) {
        if (on_list.count(method->name()) != 0) {
            declared_and_listed.push_back(method->name());
        } else {
            ADD_FAILURE() << method->name() << " reaches the base body";
        }
    }
    EXPECT_EQ(names, declared_and_listed) << "the list follows the declarations";
}

// Requests that reach a handler and name nothing the daemon has, so that no probe changes the
// system: the controller requests name a controller that does not exist.
std::map<std::string, std::string> probe_requests() {
    std::map<std::string, std::string> probes;
    qrapi::ControllerEnableRequest enable;
    enable.set_id(-1);
    probes["ControllerEnable"] = enable.SerializeAsString();
    qrapi::ControllerDisableRequest disable;
    disable.set_id(-1);
    probes["ControllerDisable"] = disable.SerializeAsString();
    qrapi::ControllerReplaceRequest replace;
    replace.set_id(-1);
    probes["ControllerReplace"] = replace.SerializeAsString();
    qrapi::ControllerDeleteRequest remove;
    remove.set_id(-1);
    probes["ControllerDelete"] = remove.SerializeAsString();
    qrapi::ControllerDescribeRequest describe;
    describe.set_ctlr_id(-1);
    probes["ControllerDescribe"] = describe.SerializeAsString();
    qrapi::CCStartManualTaskRequest cc;
    cc.add_dg_ids(4294967295u);
    probes["CCStartManualTask"] = cc.SerializeAsString();
    qrapi::ForeignDGImportRequest dg_import;
    dg_import.set_dg_uuid(UINT64_MAX);
    probes["ForeignDGImport"] = dg_import.SerializeAsString();
    qrapi::ForeignHSImportRequest hs_import;
    hs_import.set_guid("nqn.2014-08.org.nvmexpress:none");
    probes["ForeignHSImport"] = hs_import.SerializeAsString();
    qrapi::MDDriveImportV2Request md_import;
    md_import.set_md_uuid("00000000:00000000:00000000:00000000");
    probes["MDDriveImportV2"] = md_import.SerializeAsString();
    qrapi::MDDriveImportRequest md_old;
    md_old.set_dev_path1("/dev/nvme99n1");
    md_old.set_dev_path2("/dev/nvme98n1");
    probes["MDDriveImport"] = md_old.SerializeAsString();
    return probes;
}

QORIN_TEST_DISK("ConformanceProcessTest.*", 6 * SERVER_MACHINE_DRIVE_BYTES);

TEST(ConformanceProcessTest, EveryPathReachesAHandlerHealthAndReflectionAnswerAndSigtermEndsCleanly) {
    ServerMachine sys;
    const std::string why = sys.start_machine();
    if (why == "no FUSE") GTEST_SKIP() << "no FUSE on this host (/dev/fuse): no block devices for VDs";
    ASSERT_EQ(why, "");
    ASSERT_EQ(sys.start_server(), "");

    ConformanceClient client(sys.port);
    const auto probes = probe_requests();
    for (const auto* method : ConformanceClient::methods()) {
        const auto probe = probes.find(method->name());
        const grpc::Status status =
            client.call_bytes(ConformanceClient::path(method), probe == probes.end() ? "" : probe->second, nullptr);
        SCOPED_TRACE(ConformanceClient::path(method) + ": " + std::to_string(status.error_code()) + " " +
                     status.error_message());
        // INTERNAL stays possible here: the host's own tools (mdadm) may be missing, which the MD
        // import documents as INTERNAL.
        EXPECT_NE(status.error_code(), grpc::StatusCode::UNKNOWN);
        if (served(method->name())) {
            EXPECT_NE(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
        }
    }

    bool serving = false;
    ASSERT_TRUE(grpc_health_check(client.channel, &serving).ok());
    EXPECT_TRUE(serving);
    std::set<std::string> services;
    ASSERT_TRUE(grpc_reflected_services(client.channel, &services).ok());
    for (const char* name : {"qrapi.QorinAPIPublic", "qrapi.QorinAPIPrivate", "qrapi.QorinAsyncAPI"})
        EXPECT_EQ(services.count(name), 1u) << name;

    EXPECT_EQ(sys.stop_server(SIGTERM), 0) << sys.log();
}

}  // namespace
