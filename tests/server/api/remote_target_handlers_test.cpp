// Remote targets over the API bed against the kernel-module stand-in's remote targets: connect with
// its refusals in order (nothing stored, nothing connected), ids and uuids, listing with sorted
// WWIDs, a target that answers only later, disconnect's per-id answers, and the port of this host
// that would connect it to itself.
#include "tests/server/api/nvmeof_fixture.h"

#include "server/pd/fake_drive.h"
#include "server/vd/nvme_fabric_target.h"
#include "server/vd/nvmf_host_stack.h"
#include "sim/kmod/remote_targets.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// These must match the nqn strings in DESCRIPTION letter for letter: the tests use them as keys
// into the listed nqn_ns_wwids map and to name a subsystem of the simulated target.
const std::string VOL = "nqn.2024-01.io.remote:vol", LOG = "nqn.2024-01.io.remote:log";

// 192.0.2.10 serves two subsystems (VOL's WWIDs listed out of byte order); 192.0.2.30 is down
// until a test brings it up.
const char* DESCRIPTION = R"({"targets": [
  {"transport": "tcp", "traddr": "192.0.2.10",
   "subsystems": [{"nqn": "nqn.2024-01.io.remote:vol",
                   "namespaces": [{"nsid": 1, "size": 1048576, "wwid": "uuid.vol-b"},
                                  {"nsid": 2, "size": 1048576, "wwid": "uuid.vol-a"}]},
                  {"nqn": "nqn.2024-01.io.remote:log", "namespaces": [{"nsid": 1, "size": 1048576, "wwid": "uuid.log"}]}]},
  {"transport": "tcp", "traddr": "192.0.2.10", "trsvcid": "4421",
   "subsystems": [{"nqn": "nqn.2024-01.io.remote:other", "namespaces": [{"nsid": 1, "size": 1048576, "wwid": "uuid.other"}]}]},
  {"transport": "tcp", "traddr": "192.0.2.30",
   "subsystems": [{"nqn": "nqn.2024-01.io.remote:late", "namespaces": [{"nsid": 1, "size": 1048576, "wwid": "uuid.late"}]}]}]})";

constexpr size_t LATE_TARGET = 2;

// Gives each test three views of a remote target: the public API through connect, disconnect and
// remote_list, the simulated far side through `remote`, and the service's own maps, which the
// helpers touch under state_lock. The worker's upkeep is run by calling refresh, so a test decides
// when a change on the far side is picked up.
class RemoteTargetTest : public NvmeofApiTest {
protected:
    void SetUp() override {
        NvmeofApiTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so without
        // this check the code below would go on with a fixture that is not fully set up.
        if (IsSkipped() || HasFatalFailure()) return;
        std::vector<RemoteTargetConfig> targets;
        std::string why;
        ASSERT_EQ(remote_targets_parse(DESCRIPTION, targets, &why), 0) << why;
        ASSERT_EQ(machine.start_remote_targets(targets), 0);
        remote = machine.remote.get();
        // Done before the test body, so a first connect to this target already finds it down.
        ASSERT_EQ(remote->set_reachable(LATE_TARGET, false), 0);
        // The machine's stack, as for a daemon started with a root.
        qorin_set_nvmf_host_stack(nullptr);
    }
    void TearDown() override {
        // The service can be gone already, as the lifetime test at the end resets it itself.
        // Otherwise the targets are dropped before the base class tears down the rest of the
        // fixture.
        if (service) {
            std::lock_guard g(service->state_lock.plain());
            service->remote_targets.clear();
        }
        NvmeofApiTest::TearDown();
        qorin_set_nvmf_host_stack(nullptr);
    }

    // The defaults describe an ordinary TCP target, so a call names only the field under test.
    // Port 4420 reaches the first entry of DESCRIPTION, which gives no trsvcid; "4421" reaches the
    // second entry on the same address.
    static qrapi::RemoteTargetConnectRequest request(const std::string& addr, const std::string& srvc = "4420",
                                                     const std::string& trans = "tcp",
                                                     const std::string& fam = "ipv4") {
        qrapi::RemoteTargetConnectRequest req;
        req.set_trans_type(trans);
        req.set_trans_addr(addr);
        req.set_addr_fam(fam);
        req.set_srvc_id(srvc);
        return req;
    }
    grpc::Status connect(const qrapi::RemoteTargetConnectRequest& req, qrapi::RemoteTargetConnectReply* rep = nullptr) {
        // Stands in for the reply when the caller wants only the status.
        qrapi::RemoteTargetConnectReply own;
        return call(&Public::RemoteTargetConnect, req, rep ? rep : &own);
    }
    // An OK status does not mean that every id was disconnected: ids that could not be are
    // reported one by one in rep's failed_target_ids, so callers check both.
    grpc::Status disconnect(const std::vector<uint32_t>& ids, qrapi::RemoteTargetDisconnectReply* rep) {
        qrapi::RemoteTargetDisconnectRequest req;
        for (uint32_t id : ids) req.add_target_ids(id);
        return call(&Public::RemoteTargetDisconnect, req, rep);
    }
    qrapi::RemoteTargetListReply remote_list() {
        qrapi::RemoteTargetListReply rep;
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning
        // void. After a failure the reply comes back as the call left it.
        EXPECT_TRUE(call(&Public::RemoteTargetList, qrapi::RemoteTargetListRequest{}, &rep).ok());
        return rep;
    }
    // One upkeep pass of the worker over the remote targets, its controller deletions applied.
    void refresh() {
        {
            // The inner block ends the lock before settle runs. pass_count is set back to 0 so
            // that each refresh starts from the same count, however many came before it.
            std::lock_guard g(service->state_lock.plain());
            service->pass_count = 0;
            service->refresh_nvmeof_targets();
        }
        remote->settle();
    }
    // A fabric drive on the namespace `wwid`, as drive creation leaves it in the service's map.
    void add_fabric_drive(const std::string& wwid) {
        // The WWID serves both as the drive's guid and as its key in pds. The pd_id is the same
        // for every drive added here, so a test has to tell drives apart by WWID.
        qrapi::PhysicalDriveConfig cfg;
        cfg.set_pd_type(qrapi::PDT_NVME_FABRIC);
        cfg.set_guid(wwid);
        cfg.set_pd_id(7);
        std::lock_guard g(service->state_lock.plain());
        service->pds[wwid] = std::make_shared<FakeDrive>(nullptr, cfg);
    }
    void remove_fabric_drive(const std::string& wwid) {
        std::lock_guard g(service->state_lock.plain());
        service->pds.erase(wwid);
    }

    // Borrowed from machine, which owns it; set in SetUp once the remote targets have been
    // started.
    RemoteTargets* remote = nullptr;
};

TEST_F(RemoteTargetTest, ConnectListsSortedWwidsAndStoresTheRecord) {
    bring_online();
    qrapi::RemoteTargetConnectReply rep;
    ASSERT_TRUE(connect(request("192.0.2.10"), &rep).ok());
    EXPECT_EQ(rep.target_id(), 0);
    EXPECT_NE(rep.target_uuid(), 0u);
    // The discovery controller and one per subsystem.
    EXPECT_EQ(remote->controllers().size(), 3u);

    // The stored map is keyed by the target id from the reply, here 0 as the first id given out.
    const qrapi::NVMeoFTarget record = stored().target_map().at(0);
    EXPECT_EQ(record.uuid(), rep.target_uuid());
    EXPECT_EQ(record.trans_addr(), "192.0.2.10");
    EXPECT_EQ(record.srvc_id(), "4420");

    refresh();
    const qrapi::RemoteTargetListReply listed = remote_list();
    ASSERT_EQ(listed.targets_size(), 1);
    const qrapi::NVMeoFTargetInfo& info = listed.targets(0);
    EXPECT_EQ(info.target_id(), 0);
    EXPECT_EQ(info.uuid(), rep.target_uuid());
    EXPECT_EQ(info.trans_type(), "tcp");
    EXPECT_EQ(info.addr_fam(), "ipv4");
    ASSERT_EQ(info.nqn_ns_wwids_size(), 2);
    const auto& vol = info.nqn_ns_wwids().at(VOL).wwids();
    // The vectors compare in order. DESCRIPTION has uuid.vol-b on nsid 1 and uuid.vol-a on nsid 2,
    // so a list in nsid order would fail here.
    EXPECT_EQ(std::vector<std::string>(vol.begin(), vol.end()), (std::vector<std::string>{"uuid.vol-a", "uuid.vol-b"}));
    EXPECT_EQ(info.nqn_ns_wwids().at(LOG).wwids_size(), 1);
}

TEST_F(RemoteTargetTest, ATargetThatIsDownConnectsOnALaterRefresh) {
    bring_online();
    qrapi::RemoteTargetConnectReply rep;
    // An unreachable target is still accepted and takes an id. It is listed without any subsystem
    // after the first refresh, and the refresh after it comes up fills in its one namespace with
    // no second connect request.
    ASSERT_TRUE(connect(request("192.0.2.30"), &rep).ok());
    EXPECT_EQ(rep.target_id(), 0);
    refresh();
    ASSERT_EQ(remote_list().targets_size(), 1);
    EXPECT_EQ(remote_list().targets(0).nqn_ns_wwids_size(), 0);

    ASSERT_EQ(remote->set_reachable(LATE_TARGET, true), 0);
    refresh();
    const qrapi::RemoteTargetListReply listed = remote_list();
    ASSERT_EQ(listed.targets_size(), 1);
    ASSERT_EQ(listed.targets(0).nqn_ns_wwids_size(), 1);
    EXPECT_EQ(listed.targets(0).nqn_ns_wwids().at("nqn.2024-01.io.remote:late").wwids(0), "uuid.late");
}

TEST_F(RemoteTargetTest, ConnectRefusalsInTheirOrderStoreAndConnectNothing) {
    // Checks the three places a refused connect could leave a trace: the simulator's connects, the
    // service's map and the stored configuration. `what` tells in the failure output which refusal
    // left it.
    const auto nothing_done = [&](const std::string& what) {
        EXPECT_TRUE(remote->connects().empty()) << what;
        EXPECT_TRUE(service->remote_targets.empty()) << what;
        EXPECT_EQ(stored().target_map_size(), 0) << what;
    };
    // The preconditions are met one at a time, so each call meets the next refusal in line: first
    // not activated, then no online controller, and after bring_online the checks on the request's
    // fields.
    expect_status(connect(request("192.0.2.10")), grpc::UNAVAILABLE, "Service not activated");
    service->initialized = true;  // no controller loaded: none online
    expect_status(connect(request("192.0.2.10")), grpc::UNAVAILABLE, "There is no available online controller");
    qrapi::RemoteTargetDisconnectReply drep;
    expect_status(disconnect({0}, &drep), grpc::UNAVAILABLE, "There is no available online controller");
    EXPECT_EQ(remote_list().targets_size(), 0) << "listing needs no controller";
    nothing_done("preconditions");
    bring_online();

    struct Row {
        qrapi::RemoteTargetConnectRequest req;
        std::string message;
    };
    const Row rows[] = {
        {qrapi::RemoteTargetConnectRequest{}, "Invalid transport type: "},
        {request("192.0.2.10", "4420", "foo"), "Invalid transport type: foo"},
        {request("10.0.0.1,hostnqn=x"), "Invalid address: 10.0.0.1,hostnqn=x"},
        {request("192.0.2.10", "4420,x"), "Invalid service id: 4420,x"},
        // Families without an IP address still go into the option string.
        {request("lid=1,x", "4420", "rdma", "ib"), "Invalid address: lid=1,x"},
        {request("nn-0x1 pn-0x2", "none", "fc", "fc"), "Invalid address: nn-0x1 pn-0x2"},
    };
    for (const Row& row : rows) {
        expect_status(connect(row.req), grpc::INVALID_ARGUMENT, row.message);
        nothing_done(row.message);
    }
    EXPECT_TRUE(logged(spdlog::level::err, "ConnectRemoteTarget: Invalid service id: 4420,x"));

    // A port of this host on the address: the connect would reach itself.
    ASSERT_TRUE(create(target("tcp", "ipv4", "192.0.2.10", "4420")).ok());
    // The host's port is on 4420 and the connect asks for 4421, so the refusal goes by the address
    // and not by the service id.
    expect_status(connect(request("192.0.2.10", "4421")), grpc::UNAVAILABLE,
                  "Unable to connect to own target. (192.0.2.10)");
    // The host's own port does not disturb the count, as created targets are kept in exported_map
    // and not in target_map.
    nothing_done("own target");
}

TEST_F(RemoteTargetTest, DuplicatesIdsAndTheReverseSelfConnect) {
    bring_online();
    ASSERT_TRUE(connect(request("192.0.2.10")).ok());
    expect_status(connect(request("192.0.2.10")), grpc::ALREADY_EXISTS, "Remote target already exists: Target ID 0");
    EXPECT_TRUE(logged(spdlog::level::err, "ConnectRemoteTarget: Remote target already exists: Target ID 0"));
    qrapi::RemoteTargetConnectReply second;
    // The same address with another service id is no duplicate: it gets the next id, 1.
    ASSERT_TRUE(connect(request("192.0.2.10", "4421"), &second).ok());
    EXPECT_EQ(second.target_id(), 1);

    // A port of this host on that address, refused before the duplicate rule would answer.
    ASSERT_TRUE(create(target("tcp", "ipv4", "192.0.2.20", "4420")).ok());
    expect_status(create(target("tcp", "ipv4", "192.0.2.10", "4420")), grpc::UNAVAILABLE,
                  "Unable to create NVMeoF target which connected to itself. (192.0.2.10)");
    EXPECT_EQ(stored().exported_map_size(), 1);

    qrapi::RemoteTargetDisconnectReply rep;
    // Id 1 stays in use, so the connect below tells reuse of the gap, which gives 0, from counting
    // on, which would give 2.
    ASSERT_TRUE(disconnect({0}, &rep).ok());
    EXPECT_EQ(rep.failed_target_ids_size(), 0);
    qrapi::RemoteTargetConnectReply again;
    ASSERT_TRUE(connect(request("192.0.2.10"), &again).ok());
    EXPECT_EQ(again.target_id(), 0) << "the lowest free id";
}

TEST_F(RemoteTargetTest, DisconnectAnswersPerIdAndABusyTargetStays) {
    bring_online();
    ASSERT_TRUE(connect(request("192.0.2.10")).ok());
    ASSERT_TRUE(connect(request("192.0.2.10", "4421")).ok());
    refresh();
    const size_t both = remote->controllers().size();
    // Target 0 has a discovery controller and two for its subsystems, target 1 a discovery
    // controller and one: 3 + 2 = 5.
    ASSERT_EQ(both, 5u);

    // A drive on a WWID of no target blocks nothing; one on target 0's namespace keeps it.
    add_fabric_drive("uuid.elsewhere");
    add_fabric_drive("uuid.vol-a");
    qrapi::RemoteTargetDisconnectReply rep;
    // One call covers the three outcomes: 0 is busy, 1 is disconnected and 9 is unknown. A failing
    // id does not stop those after it, and the failures come back in the order of the request, so
    // 0 is entry 0 and 9 is entry 1.
    ASSERT_TRUE(disconnect({0, 1, 9}, &rep).ok());
    ASSERT_EQ(rep.failed_target_ids_size(), 2);
    EXPECT_EQ(rep.failed_target_ids(0).id(), 0u);
    EXPECT_EQ(rep.failed_target_ids(0).code(), static_cast<uint32_t>(grpc::FAILED_PRECONDITION));
    EXPECT_EQ(rep.failed_target_ids(0).error_message(), "Target 0 is busy: Some PDs still connected");
    EXPECT_EQ(rep.failed_target_ids(1).id(), 9u);
    EXPECT_EQ(rep.failed_target_ids(1).code(), static_cast<uint32_t>(grpc::NOT_FOUND));
    EXPECT_EQ(rep.failed_target_ids(1).error_message(), "Target 9 not found");
    EXPECT_TRUE(logged(spdlog::level::warn, "DisconnectRemoteTarget: Target 9 not found"));

    remote->settle();
    EXPECT_EQ(remote->controllers().size(), 3u) << "target 1's controllers are deleted, target 0's stay";
    const qrapi::QorinConfig conf = stored();
    EXPECT_EQ(conf.target_map_size(), 1);
    EXPECT_EQ(conf.target_map().count(0), 1u);
    ASSERT_EQ(remote_list().targets_size(), 1);

    remove_fabric_drive("uuid.vol-a");
    remove_fabric_drive("uuid.elsewhere");
    // With the drive gone from pds, the target that was refused as busy can be disconnected.
    ASSERT_TRUE(disconnect({0}, &rep).ok());
    EXPECT_EQ(rep.failed_target_ids_size(), 0);
    remote->settle();
    EXPECT_TRUE(remote->controllers().empty());
    EXPECT_EQ(stored().target_map_size(), 0);
}

TEST_F(RemoteTargetTest, NamespaceEventsReachTheServiceThroughTheBoundCallback) {
    bring_online();
    ASSERT_TRUE(connect(request("192.0.2.10")).ok());
    refresh();
    add_fabric_drive("uuid.vol-a");
    // Takes the queued events out as pairs of action and name and empties the queue, so each check
    // sees only what came since the one before. state_lock is taken before pd_events_mutex.
    const auto queued = [&] {
        std::vector<std::pair<int, std::string>> out;
        std::lock_guard g(service->state_lock.plain());
        std::lock_guard q(service->pd_events_mutex);
        for (const PDChangeEvent& ev : service->pd_events) out.emplace_back(ev.action, ev.name);
        service->pd_events.clear();
        return out;
    };
    ASSERT_TRUE(queued().empty());

    // Only the namespace a drive stands on is queued: 2 removed, then 1 added.
    ASSERT_EQ(remote->set_namespace_present(0, VOL, 2, false), 0);
    // This namespace goes away as well but carries no drive, so it must be missing from the events
    // below.
    ASSERT_EQ(remote->set_namespace_present(0, LOG, 1, false), 0);
    refresh();
    // The 2 in the pair is the action for a removal; that uuid.vol-a also has nsid 2 is a
    // coincidence.
    EXPECT_EQ(queued(), (std::vector<std::pair<int, std::string>>{{2, "uuid.vol-a"}}));
    ASSERT_EQ(remote->set_namespace_present(0, VOL, 2, true), 0);
    refresh();
    EXPECT_EQ(queued(), (std::vector<std::pair<int, std::string>>{{1, "uuid.vol-a"}}));
    remove_fabric_drive("uuid.vol-a");
}

class RemoteTargetNoCycleTest : public RemoteTargetTest {
protected:
    // Set in the constructor because gtest runs it before SetUp, where the fixture is built.
    RemoteTargetNoCycleTest() { async_api = false; }  // that service holds the service strongly
};

TEST_F(RemoteTargetNoCycleTest, AConnectedTargetDoesNotKeepTheServiceAlive) {
    bring_online();
    ASSERT_TRUE(connect(request("192.0.2.10")).ok());
    ASSERT_EQ(service->remote_targets.size(), 1u);

    // Watches the service without owning it. If a connected target, or the callback bound to it,
    // held a strong reference, the reset below would not destroy the service and expired() would
    // be false.
    const std::weak_ptr<QorinService> weak = service;
    // The service is dropped directly here, without a shutdown call, so its running state is
    // cleared by hand first.
    for (auto& [id, c] : service->ctlrs) c->heartbeat_running = false;
    service->initialized = false;
    service.reset();
    EXPECT_TRUE(weak.expired());
    qrapi::RemoteTargetListReply rep;
    // The API object outlives the service and must answer with a status once the service is gone.
    expect_status(call(&Public::RemoteTargetList, qrapi::RemoteTargetListRequest{}, &rep), grpc::UNAVAILABLE,
                  "server is closing");
    remote->settle();
    EXPECT_TRUE(remote->controllers().empty()) << "the target went with the service and disconnected";
}

}  // namespace
