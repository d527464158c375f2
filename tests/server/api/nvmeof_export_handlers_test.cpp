// Exporting and unexporting a VD over the API bed: the common head's refusals before any target is
// looked at, the per-target entries, the subsystem and links left in configfs, deletion of a target
// that still exports, and the stored VD records.
#include "tests/server/api/nvmeof_fixture.h"

#include "server/dg/qorin_drive_group.h"
#include "server/vd/gpu_nvme_dev.h"

#include <google/protobuf/util/message_differencer.h>

#include <mutex>
#include <tuple>

namespace {

// Builds one RAID5 group over three drives with two started VDs and three tcp ports, then sends
// export, unexport and delete calls through the public API and compares the reply entries with the
// configfs tree, the log and the stored configuration. Where a refusal depends on group or VD
// state, the test sets that state directly on the shared group object under state_lock and puts it
// back before it ends. A second fixture stops and restarts the service and compares the trees from
// before and after, with port numbers taken out.
class NvmeofExportTest : public NvmeofApiTest {
protected:
    void SetUp() override {
        NvmeofApiTest::SetUp();
        // A fatal failure or skip in the base SetUp only returns from that function, so it has to
        // be checked here; otherwise the group would be built without the nvmet tree.
        if (HasFatalFailure() || IsSkipped()) return;
        bring_online();
        auto drives = add_drives(3);
        dg = create_group(qrapi::DGM_RAID5, drives, 0);
        ASSERT_TRUE(dg);
        commit();
        ASSERT_EQ(dg->state, qrapi::DGS_OPTIMAL);
        // The tests use 0 and 1 as literal VD ids, so the ids handed out are asserted. The size,
        // 64ull << 20, is 67,108,864.
        for (int v = 0; v < 2; ++v) {
            qrapi::VirtualDriveCreateRequest req;
            req.set_dg_id(dg->dg_id);
            req.set_size(64ull << 20);
            qrapi::VirtualDriveCreateReply rep;
            ASSERT_TRUE(call(&Public::VirtualDriveCreate, req, &rep).ok());
            ASSERT_EQ(rep.vd_id(), v);
            ASSERT_TRUE(dg->get_vd(v)->started);
        }
        // Service ids 4420, 4421 and 4422 become targets 0, 1 and 2, on ports with the same
        // numbers.
        for (int n = 0; n < 3; ++n) ASSERT_TRUE(create_tcp(4420 + n).ok());
    }

    // Works for both the export and the unexport request because the two messages have the same
    // setters.
    template <class Request>
    static Request request(int32_t dg_id, int32_t vd_id, const std::vector<int32_t>& ids, bool all = false) {
        Request req;
        req.set_dg_id(dg_id);
        req.set_vd_id(vd_id);
        for (int32_t id : ids) req.add_ids(id);
        req.set_all(all);
        return req;
    }
    // The status covers the call as a whole. A target that fails on its own is reported in `rep`
    // while the status stays OK, so callers have to check both.
    grpc::Status export_vd(int32_t vd_id, const std::vector<int32_t>& ids, qrapi::NVMeoFTargetExportReply* rep,
                           bool all = false) {
        return call(&Public::NVMeoFTargetExport,
                    request<qrapi::NVMeoFTargetExportRequest>(dg->dg_id, vd_id, ids, all), rep);
    }
    // Leaves `all` false, so only the listed ids are unexported.
    grpc::Status unexport_vd(int32_t vd_id, const std::vector<int32_t>& ids, qrapi::NVMeoFTargetUnexportReply* rep) {
        return call(&Public::NVMeoFTargetUnexport, request<qrapi::NVMeoFTargetUnexportRequest>(dg->dg_id, vd_id, ids),
                    rep);
    }
    // (id, code, message) of each entry.
    template <class Reply>
    static std::vector<std::tuple<uint32_t, uint32_t, std::string>> entries(const Reply& rep) {
        std::vector<std::tuple<uint32_t, uint32_t, std::string>> out;
        // Reply order is kept, so comparing with a literal list also checks that the entries come
        // in the expected order.
        for (const auto& e : rep.ids()) out.emplace_back(e.id(), e.code(), e.error_message());
        return out;
    }
    // The group's stored NQN plus a suffix: group 0 and VD 1 give the NQN followed by ":dg0vd1".
    // The group must already have a stored record, since at() does not accept a missing key.
    std::string subsys(int32_t vd_id) const {
        return config->stored().dg_map().at(dg->dg_id).nqn() + ":dg" + std::to_string(dg->dg_id) + "vd" +
               std::to_string(vd_id);
    }
    // The symlink through which a port offers the VD's subsystem. It takes a port number, but the
    // tests pass target ids, which works because both were handed out from 0 without gaps.
    std::string link(int port, int32_t vd_id) const {
        return "ports/" + std::to_string(port) + "/subsystems/" + subsys(vd_id);
    }
    std::vector<uint32_t> stored_targets(int32_t vd_id) const {
        // Parsed from the file again on each call, so it shows what was committed and not what the
        // service holds in memory. `rec` refers into `conf`, which therefore has to stay a named
        // local.
        const qrapi::QorinConfig conf = stored();
        const auto& rec = conf.dg_map().at(dg->dg_id).virtual_drives_map().at(vd_id);
        return {rec.exported_targets().begin(), rec.exported_targets().end()};
    }
    std::string vd_name(int32_t vd_id) const {
        return "DG" + std::to_string(dg->dg_id) + "/VD" + std::to_string(vd_id);
    }

    // The same object the handlers work on: a change to its flags or state alters their next
    // answer, so tests write to it under state_lock.
    std::shared_ptr<QorinDriveGroup> dg;
};

using Entries = std::vector<std::tuple<uint32_t, uint32_t, std::string>>;
constexpr uint32_t ENTRY_OK = 0;
// Entry codes are plain uint32 fields in the reply, so the gRPC enum is converted before
// comparing.
constexpr auto code = [](grpc::StatusCode c) { return static_cast<uint32_t>(c); };

TEST_F(NvmeofExportTest, ExportToAnExistingAndAMissingTargetThenAgain) {
    qrapi::NVMeoFTargetExportReply rep;
    // Target 5 was never created. It gets its own NOT_FOUND entry, while the call succeeds and the
    // export to target 0 still takes effect.
    ASSERT_TRUE(export_vd(0, {0, 5}, &rep).ok());
    EXPECT_EQ(entries(rep), (Entries{{0, ENTRY_OK, ""}, {5, code(grpc::NOT_FOUND), "Target ID: 5 not found"}}));
    const std::string ns = "subsystems/" + subsys(0) + "/namespaces/1/";
    EXPECT_EQ(read(ns + "device_path"), dg->get_vd(0)->dev_path);
    EXPECT_FALSE(read(ns + "device_nguid").empty());
    EXPECT_EQ(read(ns + "enable"), "1");
    // Only the last path component is compared, so the test does not depend on how the leading
    // part of the link target is written.
    EXPECT_EQ(std::filesystem::read_symlink(cfs(link(0, 0))).filename(), subsys(0));
    EXPECT_EQ(stored_targets(0), std::vector<uint32_t>{0});
    EXPECT_TRUE(logged(spdlog::level::info, "Target 0: " + vd_name(0) + " exported successfully"));
    EXPECT_TRUE(logged(spdlog::level::warn, "ExportNVMeoFTarget: Target ID: 5 not found"));

    // The repeated export must be refused in its entry and leave configfs exactly as the first one
    // made it.
    const auto before = tree();
    qrapi::NVMeoFTargetExportReply again;
    ASSERT_TRUE(export_vd(0, {0}, &again).ok());
    EXPECT_EQ(entries(again), (Entries{{0, code(grpc::ALREADY_EXISTS),
                                        vd_name(0) + " target already exists in nvmeof target port 0"}}));
    EXPECT_EQ(tree(), before);

    // List and Describe name the exporting VD alike.
    const qrapi::NVMeoFTargetListReply listed = list();
    ASSERT_EQ(listed.targets_size(), 3);
    const auto& subsystems = listed.targets(0).subsystems();
    ASSERT_EQ(subsystems.size(), 1u);
    const qrapi::ExportedTargetSubsystem& s = subsystems.at(subsys(0));
    EXPECT_EQ(s.name(), subsys(0));
    EXPECT_EQ(s.dg_id(), dg->dg_id);
    EXPECT_EQ(s.vd_id(), 0);
    EXPECT_EQ(s.dev_path(), dg->get_vd(0)->dev_path);
    qrapi::NVMeoFTargetDescribeRequest req;
    req.set_id(0);
    qrapi::NVMeoFTargetDescribeReply described;
    ASSERT_TRUE(call(&Public::NVMeoFTargetDescribe, req, &described).ok());
    // Comparing bytes works here because the target has a single subsystem; with more, protobuf
    // could write the map entries in a different order.
    EXPECT_EQ(described.targets(0).SerializeAsString(), listed.targets(0).SerializeAsString());
    EXPECT_TRUE(listed.targets(1).subsystems().empty());
}

TEST_F(NvmeofExportTest, AllTakesEveryTargetAndIgnoresTheIds) {
    // Removing target 1 leaves a gap, so `all` has to go by the targets that exist, 0 and 2, and
    // not by a plain count.
    ASSERT_EQ(remove({1}).failed_ids_size(), 0);
    qrapi::NVMeoFTargetExportReply rep;
    // Id 7 does not exist; if the ids were looked at, the reply would hold a NOT_FOUND entry for
    // it.
    ASSERT_TRUE(export_vd(1, {7}, &rep, true).ok());
    EXPECT_EQ(entries(rep), (Entries{{0, ENTRY_OK, ""}, {2, ENTRY_OK, ""}}));
    EXPECT_TRUE(exists(link(0, 1)) && exists(link(2, 1)));
    EXPECT_EQ(stored_targets(1), (std::vector<uint32_t>{0, 2}));
}

TEST_F(NvmeofExportTest, TheCommonHeadRefusesBeforeAnyTarget) {
    const int32_t d = dg->dg_id;
    const std::string g = "DG" + std::to_string(d);
    struct Row {
        int32_t dg_id;
        int32_t vd_id;
        std::vector<int32_t> ids;
        // Whether DGF_SPDK_INTERNAL is set on the group while this row runs.
        bool spdk;
        grpc::StatusCode code;
        std::string message;
    };
    // The rows also fix the order of the checks. The first has both an empty id list and an
    // unknown group, and the empty list decides the answer. The last names the missing target 5,
    // yet the reply has no entry for it, because the call is refused before targets are looked up.
    const std::vector<Row> rows = {
        {99, 0, {}, false, grpc::NOT_FOUND, "Not found any NVMeoF ports."},
        {99, 0, {0}, false, grpc::NOT_FOUND, "DG99 not found"},
        {d, 9, {0}, false, grpc::NOT_FOUND, g + "/VD9 not found"},
        {d, 0, {0, 5}, true, grpc::FAILED_PRECONDITION, g + "/VD0 is exclusively used by SPDK bdev_qorin module"},
    };
    const uint32_t flags = dg->flags;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        {
            std::lock_guard held(service->state_lock.plain());
            // Computed from the saved flags each time, so the SPDK bit of one row does not carry
            // over to another.
            dg->flags = row.spdk ? (flags | qrapi::DGF_SPDK_INTERNAL) : flags;
        }
        const auto before = tree();
        qrapi::NVMeoFTargetExportReply exp;
        expect_status(call(&Public::NVMeoFTargetExport,
                           request<qrapi::NVMeoFTargetExportRequest>(row.dg_id, row.vd_id, row.ids), &exp),
                      row.code, row.message);
        EXPECT_EQ(exp.ids_size(), 0);
        // Unexport gets the same row and must give the same code and message as export.
        qrapi::NVMeoFTargetUnexportReply unexp;
        expect_status(call(&Public::NVMeoFTargetUnexport,
                           request<qrapi::NVMeoFTargetUnexportRequest>(row.dg_id, row.vd_id, row.ids), &unexp),
                      row.code, row.message);
        EXPECT_EQ(unexp.ids_size(), 0);
        EXPECT_EQ(tree(), before);
        EXPECT_TRUE(logged(spdlog::level::warn, "UnexportNVMeoFTarget: " + row.message));
    }
    // Restores the group's flags before the fixture is torn down.
    std::lock_guard held(service->state_lock.plain());
    dg->flags = flags;
}

TEST_F(NvmeofExportTest, InactiveGroupsAndStripeCacheLinksRefuseExportOnly) {
    qrapi::NVMeoFTargetExportReply rep;
    // Exported while the group is still optimal, so that there is something to unexport once the
    // group has failed.
    ASSERT_TRUE(export_vd(0, {0}, &rep).ok());
    for (qrapi::DriveGroupState state : {qrapi::DGS_OFFLINE, qrapi::DGS_FAILED}) {
        {
            std::lock_guard held(service->state_lock.plain());
            dg->state = state;
        }
        // Aimed at target 1, which does not export VD 0 yet, so the refusal can only come from the
        // group state and not from an existing export.
        expect_status(export_vd(0, {1}, &rep), grpc::FAILED_PRECONDITION, vd_name(0) + " is not in active state");
        EXPECT_FALSE(exists(link(1, 0)));
    }
    qrapi::NVMeoFTargetUnexportReply un;
    // The group is still DGS_FAILED from the last pass of the loop, which shows that unexport does
    // not need an active group.
    ASSERT_TRUE(unexport_vd(0, {0}, &un).ok());
    EXPECT_EQ(entries(un), (Entries{{0, ENTRY_OK, ""}}));
    EXPECT_FALSE(exists(link(0, 0)));
    // Target 0 was the VD's only one, so the subsystem goes together with its link.
    EXPECT_FALSE(exists("subsystems/" + subsys(0)));
    EXPECT_TRUE(stored_targets(0).empty());
    EXPECT_TRUE(logged(spdlog::level::info, "Target 0: " + vd_name(0) + " unexported successfully"));

    GPUNVMeDev& vd0 = *dg->get_vd(0);
    GPUNVMeDev& vd1 = *dg->get_vd(1);
    {
        std::lock_guard held(service->state_lock.plain());
        // Back to optimal first, or the state check would refuse the exports below before the
        // stripe-cache checks are reached.
        dg->state = qrapi::DGS_OPTIMAL;
        vd0.backend_vd = &vd1;  // VD0 caches VD1
        vd1.cache_vd = &vd0;
    }
    // Both sides of the pair are refused, each with its own message: VD0 as the cache and VD1 as
    // the VD behind it.
    expect_status(export_vd(0, {0}, &rep), grpc::FAILED_PRECONDITION,
                  vd_name(0) + " can not be exported due to being a stripe-cache cache VD");
    expect_status(export_vd(1, {0}, &rep), grpc::FAILED_PRECONDITION,
                  vd_name(1) + " can not be exported due to behind stripe-cache");
    EXPECT_TRUE(tree().count("ports/0/subsystems/" + subsys(1)) == 0);
    // The pair was linked by hand and not through the API, so it is also taken apart by hand, on
    // both sides.
    std::lock_guard held(service->state_lock.plain());
    vd0.backend_vd = nullptr;
    vd1.cache_vd = nullptr;
}

TEST_F(NvmeofExportTest, UnexportFromATargetNotExportingAndARefusedLink) {
    qrapi::NVMeoFTargetUnexportReply un;
    // Target 1 exists but does not export VD 0. The code is NOT_FOUND, as for a missing target,
    // but the message names the VD.
    ASSERT_TRUE(unexport_vd(0, {1}, &un).ok());
    EXPECT_EQ(entries(un), (Entries{{1, code(grpc::NOT_FOUND), vd_name(0) + " is not exported in target 1"}}));

    // Makes one symlink fail, the one for VD 1 under port 0. The path given here starts with
    // "nvmet/", unlike the paths passed to exists and read.
    machine.nvmet->fail_next_link("nvmet/" + link(0, 1), ENOMEM);
    qrapi::NVMeoFTargetExportReply rep;
    ASSERT_TRUE(export_vd(1, {0, 1}, &rep).ok());
    // The failure on target 0 does not stop the loop over targets: target 1 is still exported, and
    // only it is stored.
    EXPECT_EQ(entries(rep), (Entries{{0, code(grpc::INTERNAL), vd_name(1) + " exports failed"}, {1, ENTRY_OK, ""}}));
    EXPECT_FALSE(exists(link(0, 1)));
    EXPECT_TRUE(exists(link(1, 1)));
    EXPECT_EQ(stored_targets(1), std::vector<uint32_t>{1});

    // Alone, the refused link leaves no subsystem behind.
    machine.nvmet->fail_next_link("nvmet/" + link(0, 0), ENOMEM);
    ASSERT_TRUE(export_vd(0, {0}, &rep).ok());
    EXPECT_EQ(rep.ids(0).code(), code(grpc::INTERNAL));
    EXPECT_FALSE(exists("subsystems/" + subsys(0)));
    // The VD's list in memory must stay empty too, or it would name a target that has no link.
    EXPECT_TRUE(dg->get_vd(0)->exported_targets.empty());
}

TEST_F(NvmeofExportTest, DeletingAnExportingTargetNeedsForce) {
    qrapi::NVMeoFTargetExportReply rep;
    // Target 0 now carries both VDs and target 1 only VD 0. That gives the 2 in the refusal
    // message and lets the forced delete show both outcomes for a subsystem.
    ASSERT_TRUE(export_vd(0, {0, 1}, &rep).ok());
    ASSERT_TRUE(export_vd(1, {0}, &rep).ok());
    const auto before = tree();

    const qrapi::NVMeoFTargetDeleteReply refused = remove({0});
    ASSERT_EQ(refused.failed_ids_size(), 1);
    EXPECT_EQ(refused.failed_ids(0).code(), code(grpc::UNAVAILABLE));
    EXPECT_EQ(refused.failed_ids(0).error_message(),
              "There are already 2 subsystems using nvmeof target 0, please use --force | -f to force delete.");
    EXPECT_EQ(tree(), before);
    // All three targets keep their records after the refusal.
    EXPECT_EQ(stored().exported_map_size(), 3);

    EXPECT_EQ(remove({0}, true).failed_ids_size(), 0);
    EXPECT_FALSE(exists("ports/0"));
    EXPECT_FALSE(exists("subsystems/" + subsys(1)));  // its only target
    EXPECT_TRUE(exists("subsystems/" + subsys(0)));   // still through target 1
    EXPECT_TRUE(exists(link(1, 0)));
    // VD 0 was stored with targets 0 and 1; the forced delete takes out only the 0.
    EXPECT_EQ(stored_targets(0), std::vector<uint32_t>{1});
    EXPECT_TRUE(stored_targets(1).empty());
    EXPECT_EQ(stored().exported_map().count(0), 0u);
}

// A VD that is exported cannot be deleted; once unexported and deleted, no target names it.
TEST_F(NvmeofExportTest, DeletingAnExportedVdLeavesNoDanglingSubsystem) {
    qrapi::NVMeoFTargetExportReply rep;
    ASSERT_TRUE(export_vd(0, {0}, &rep).ok());
    qrapi::VirtualDriveDeleteRequest del;
    del.set_dg_id(static_cast<uint32_t>(dg->dg_id));
    del.add_vd_ids(0);
    qrapi::VirtualDriveDeleteReply refused;
    // The call itself succeeds; the refusal shows up as an entry in failed_vds.
    ASSERT_TRUE(call(&Public::VirtualDriveDelete, del, &refused).ok());
    ASSERT_EQ(refused.failed_vds_size(), 1);
    EXPECT_EQ(list().targets(0).subsystems().size(), 1u);

    qrapi::NVMeoFTargetUnexportReply un;
    ASSERT_TRUE(unexport_vd(0, {0}, &un).ok());
    qrapi::VirtualDriveDeleteReply deleted;
    // The same request as before. Only the export is gone in between, so that alone accounts for
    // the different answer.
    ASSERT_TRUE(call(&Public::VirtualDriveDelete, del, &deleted).ok());
    EXPECT_EQ(deleted.failed_vds_size(), 0);
    const qrapi::NVMeoFTargetListReply after = list();
    for (const qrapi::ExportedTargetInfo& t : after.targets()) EXPECT_TRUE(t.subsystems().empty()) << t.id();
    EXPECT_FALSE(exists("subsystems/" + subsys(0)));
}

}  // namespace

namespace {

// A daemon restarted on the same root builds its ports and exports again from the configuration.
class NvmeofRestartTest : public NvmeofApiTest {
protected:
    // Set in the constructor because gtest runs it before SetUp, where the base fixture can then
    // use the values.
    NvmeofRestartTest() {
        machine_drives = 3;
        async_api = false;
    }

    // The tree with each port named by its address instead of its number: the numbers are not
    // stored, and the stored records come back in no particular order.
    std::map<std::string, std::string> tree_by_address() const {
        std::map<std::string, std::string> out;
        for (const auto& [path, value] : tree()) {
            // Matches only at position 0, so other paths, and the "ports" directory itself, are
            // copied unchanged.
            if (path.rfind("ports/", 0) != 0) {
                out[path] = value;
                continue;
            }
            // Position 6 is just past "ports/", so this finds the slash after the port number. For
            // "ports/3/addr_trsvcid" it cuts out "ports/3" and keeps "/addr_trsvcid" as the rest;
            // for "ports/3" there is no slash and the whole path is the port.
            const size_t end = path.find('/', 6);
            const std::string port = path.substr(0, end);
            const std::string name = "ports/" + read(port + "/addr_trtype") + ":" + read(port + "/addr_traddr") +
                                     ":" + read(port + "/addr_trsvcid");
            // Two ports with the same type, address and service id would overwrite each other
            // here; the test avoids that by using different service ids.
            out[end == std::string::npos ? name : name + path.substr(end)] = value;
        }
        return out;
    }
};
// Sized for the same three drives that the constructor asks for.
QORIN_TEST_DISK("NvmeofRestartTest.*", 3 * SERVICE_DRIVE_BYTES);

TEST_F(NvmeofRestartTest, PortsAndExportsComeBackFromTheConfiguration) {
    const int dg_id = store_group(qrapi::DGM_RAID5, 3, 2);
    ASSERT_GE(dg_id, 0);
    ASSERT_EQ(initialize(), 0);
    serve_restarted();
    for (int n = 0; n < 2; ++n) ASSERT_TRUE(create_tcp(4420 + n).ok());
    // VD 0 goes to both targets and VD 1 only to target 1, so the restart has to restore a
    // subsystem with two links and a port with two subsystems.
    for (const auto& [vd_id, ids] : std::vector<std::pair<int32_t, std::vector<int32_t>>>{{0, {0, 1}}, {1, {1}}}) {
        qrapi::NVMeoFTargetExportRequest req;
        req.set_dg_id(dg_id);
        req.set_vd_id(vd_id);
        for (int32_t id : ids) req.add_ids(id);
        qrapi::NVMeoFTargetExportReply rep;
        ASSERT_TRUE(call(&Public::NVMeoFTargetExport, req, &rep).ok());
        for (const auto& e : rep.ids()) ASSERT_EQ(e.code(), 0u) << e.error_message();
    }
    const auto before = tree_by_address();
    qrapi::NVMeoFTargetListReply listed = list();
    ASSERT_EQ(listed.targets_size(), 2);

    // The snapshots above have to be taken before this point, while the first run is still
    // serving.
    stop_serving();
    shutdown();
    restart_service();
    ASSERT_EQ(initialize(), 0);
    serve_restarted();
    EXPECT_EQ(tree_by_address(), before);
    qrapi::NVMeoFTargetListReply again = list();
    ASSERT_EQ(again.targets_size(), 2);
    // Port numbers may differ after the restart, so they are cleared on both sides before
    // comparing.
    for (int i = 0; i < 2; ++i) {
        again.mutable_targets(i)->clear_port_id();
        listed.mutable_targets(i)->clear_port_id();
    }
    // Targets are paired by position in the two lists. The differencer compares map fields by key,
    // which matters for target 1 with its two subsystems, whose serialized order could differ.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(again.targets(i), listed.targets(i)))
            << again.targets(i).DebugString() << listed.targets(i).DebugString();
}

}  // namespace
