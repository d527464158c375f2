// Target ports over the API bed: creation's refusals in their order, the duplicate rule, the limit,
// id and port reuse, deletion's per-id answers, and listing against description; each checked in
// configfs and in the stored configuration.
#include "tests/server/api/nvmeof_fixture.h"

#include "server/vd/exported_target.h"

namespace {

// Runs creation, deletion, listing and description of target ports against a service whose tests
// start with no ports, and checks the reply, configfs, the service's own map and the stored
// configuration against each other. The refusal test moves the service step by step from
// uninitialised to online so that each check is met in turn; the others bring it online at once.
// Most expectations rest on ids and port numbers being taken from the lowest free value, starting
// at 0.
class NvmeofTargetTest : public NvmeofApiTest {};

TEST_F(NvmeofTargetTest, CreateRefusalsInTheirOrderTouchNothing) {
    // A refused creation must leave no trace in configfs, in memory or in the file; `what` tells
    // which step left one.
    const auto nothing_made = [&](const std::string& what) {
        EXPECT_TRUE(ports().empty()) << what;
        EXPECT_TRUE(service->exported_targets.empty()) << what;
        EXPECT_EQ(stored().exported_map_size(), 0) << what;
    };
    expect_status(create_tcp(4420), grpc::UNAVAILABLE, "Service not activated");
    nothing_made("not initialised");
    // Set by hand so that the first check passes and the controller check after it is reached.
    service->initialized = true;  // no controller loaded: none online
    expect_status(create_tcp(4420), grpc::UNAVAILABLE, "There is no available online controller");
    nothing_made("no controller");
    bring_online();

    struct Row {
        qrapi::NVMeoFTargetCreateRequest req;
        std::string message;
    };
    // Apart from the empty request, each row has one wrong field, so the message shows which check
    // refused it. Service ids 0 and 70000 lie outside the port range 1 to 65535, and "abc" is not
    // a number.
    const Row rows[] = {
        {qrapi::NVMeoFTargetCreateRequest{}, "Invalid transport type: "},
        {target("xyz", "ipv4", "10.0.0.1", "4420"), "Invalid transport type: xyz"},
        {target("tcp", "fc", "10.0.0.1", "4420"), "Invalid address family: fc"},
        {target("tcp", "ipv4", "999.1.1.1", "4420"), "Invalid address: 999.1.1.1"},
        {target("tcp", "ipv4", "10.0.0.1", "0"), "Invalid service id: 0"},
        {target("tcp", "ipv4", "10.0.0.1", "70000"), "Invalid service id: 70000"},
        {target("tcp", "ipv4", "10.0.0.1", "abc"), "Invalid service id: abc"},
        {target("tcp", "ipv6", "fe80::1", "4420", "eth0/x"), "Invalid interface: eth0/x"},
    };
    for (const Row& row : rows) {
        expect_status(create(row.req), grpc::INVALID_ARGUMENT, row.message);
        nothing_made(row.message);
    }
    EXPECT_TRUE(logged(spdlog::level::err, "CreateNVMeoFTarget: Invalid address: 999.1.1.1"));
}

TEST_F(NvmeofTargetTest, DuplicatesTheLimitAndARefusedPort) {
    bring_online();
    qrapi::NVMeoFTargetCreateReply first;
    ASSERT_TRUE(create_tcp(4420, &first).ok());
    EXPECT_EQ(first.id(), 0);
    EXPECT_NE(first.uuid(), 0u);
    // The address does not tell two ports apart.
    expect_status(create(target("tcp", "ipv4", "10.0.0.2", "4420")), grpc::ALREADY_EXISTS, "Already had same target");
    // Fifteen more, which with target 0 makes the limit of 16.
    for (int n = 1; n < 16; ++n) ASSERT_TRUE(create_tcp(4420 + n).ok()) << n;
    // Service id 5000 is not in use, so the limit and not the duplicate rule refuses it.
    expect_status(create_tcp(5000), grpc::RESOURCE_EXHAUSTED, "Exceeds the maximum number of targets");
    EXPECT_EQ(ports().size(), 16u);
    const qrapi::QorinConfig full = stored();
    EXPECT_EQ(full.exported_map_size(), 16);
    EXPECT_EQ(full.exported_map().at(0).uuid(), first.uuid());
    EXPECT_EQ(full.exported_map().at(0).srvc_id(), "4420");

    // Target 5 sat on port 5, now the lowest free one: configfs refuses its address.
    ASSERT_EQ(remove({5}).failed_ids_size(), 0);
    // Makes one write fail partway through creation, when the port directory may already exist.
    machine.nvmet->fail_next_write("nvmet/ports/5/addr_traddr", EINVAL);
    expect_status(create_tcp(5000), grpc::INTERNAL, "Create target failed");
    // The port directory must be removed again and id 5 left unused, both in memory and in the
    // file.
    EXPECT_FALSE(exists("ports/5"));
    EXPECT_EQ(service->exported_targets.count(5), 0u);
    EXPECT_EQ(stored().exported_map().count(5), 0u);
    EXPECT_TRUE(logged(spdlog::level::err, "CreateNVMeoFTarget: Create target failed"));
}

TEST_F(NvmeofTargetTest, LowestFreeIdAndPortAndTheAttributes) {
    bring_online();
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(create_tcp(4420 + n).ok());
    // Frees id 0 and port 0 while 1 and 2 stay in use, so the next target has to fill the gap and
    // not become 3.
    ASSERT_EQ(remove({0}).failed_ids_size(), 0);
    EXPECT_FALSE(exists("ports/0"));

    qrapi::NVMeoFTargetCreateReply rep;
    ASSERT_TRUE(create(target("tcp", "ipv6", "fe80::1", "4420", "eth1"), &rep).ok());
    EXPECT_EQ(rep.id(), 0);
    EXPECT_EQ(service->exported_targets.at(0)->port_id, 0);
    EXPECT_EQ(read("ports/0/addr_trtype"), "tcp");
    EXPECT_EQ(read("ports/0/addr_adrfam"), "ipv6");
    // For this IPv6 address the interface is appended after "%" as its scope, while the stored
    // record keeps address and interface apart.
    EXPECT_EQ(read("ports/0/addr_traddr"), "fe80::1%eth1");
    EXPECT_EQ(read("ports/0/addr_trsvcid"), "4420");
    const qrapi::ExportedTargetConfig rec = stored().exported_map().at(0);
    EXPECT_EQ(rec.iface_ip().ip(), "fe80::1");
    EXPECT_EQ(rec.iface_ip().interface(), "eth1");
    EXPECT_EQ(rec.uuid(), rep.uuid());

    ASSERT_TRUE(create(target("rdma", "ipv4", "192.168.1.9", "4421")).ok());
    // Ports 0, 1 and 2 are taken again by now, so this target lands on port 3.
    EXPECT_EQ(read("ports/3/addr_traddr"), "192.168.1.9");
}

TEST_F(NvmeofTargetTest, DeleteAnswersOnlyFailuresAndListAgreesWithDescribe) {
    bring_online();
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(create_tcp(4420 + n).ok());

    // An empty list deletes nothing and is not an error.
    const qrapi::NVMeoFTargetDeleteReply none = remove({});
    EXPECT_EQ(none.failed_ids_size(), 0);
    EXPECT_EQ(ports().size(), 4u);

    // The first 3 deletes the target and the second finds it gone. Successes are not reported, so
    // the reply has one entry.
    const qrapi::NVMeoFTargetDeleteReply twice = remove({3, 3});
    ASSERT_EQ(twice.failed_ids_size(), 1);
    EXPECT_EQ(twice.failed_ids(0).id(), 3u);
    EXPECT_EQ(twice.failed_ids(0).code(), static_cast<uint32_t>(grpc::NOT_FOUND));
    EXPECT_EQ(twice.failed_ids(0).error_message(), "Port ID: 3 not found");
    EXPECT_FALSE(exists("ports/3"));
    EXPECT_EQ(stored().exported_map_size(), 3);
    EXPECT_TRUE(logged(spdlog::level::warn, "DeleteNVMeoFTarget: Port ID: 3 not found"));

    const qrapi::NVMeoFTargetListReply all = list();
    ASSERT_EQ(all.targets_size(), 3);
    for (const qrapi::ExportedTargetInfo& listed : all.targets()) {
        qrapi::NVMeoFTargetDescribeRequest req;
        req.set_id(listed.id());
        qrapi::NVMeoFTargetDescribeReply rep;
        ASSERT_TRUE(call(&Public::NVMeoFTargetDescribe, req, &rep).ok());
        ASSERT_EQ(rep.targets_size(), 1);
        // These targets export nothing, so there are no map entries whose order could make the
        // bytes differ.
        EXPECT_EQ(rep.targets(0).SerializeAsString(), listed.SerializeAsString());
        // Holds because ids and ports were both handed out from 0 without gaps; target 2, for
        // example, has port 2 and service id "4422".
        EXPECT_EQ(listed.port_id(), listed.id());
        EXPECT_EQ(listed.srvc_id(), std::to_string(4420 + listed.id()));
        EXPECT_EQ(listed.iface_ip().ip(), "10.0.0.1");
        EXPECT_EQ(listed.uuid(), stored().exported_map().at(listed.id()).uuid());
    }

    qrapi::NVMeoFTargetDescribeRequest unknown;
    unknown.set_id(9);
    qrapi::NVMeoFTargetDescribeReply rep;
    // An unknown id fails the whole describe call, whereas delete answers OK and reports the id in
    // an entry.
    expect_status(call(&Public::NVMeoFTargetDescribe, unknown, &rep), grpc::NOT_FOUND, "Port ID: 9 not found");
    EXPECT_TRUE(logged(spdlog::level::warn, "NVMeoFTargetDescribe: Port ID: 9 not found"));
}

}  // namespace
