// The managed-resources snapshot: a whole system against a golden text (uuids named by their order of
// appearance), the rows a golden cannot show, an empty service, and the asynchronous API's answer.
#include "server/api/virtual_drive_info.h"
#include "server/config/resource_id_ranges.h"
#include "server/dg/cc_manager.h"
#include "server/dg/qorin_drive_group.h"
#include "server/md/qorin_md_drive.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/exported_target.h"
#include "server/vd/gpu_nvme_dev.h"
#include "server/vd/nvme_fabric_target.h"
#include "server/vd/nvmf_host_stack.h"

#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/api_server_fixture.h"
#include "tests/support/fake_nvmf_host_stack.h"

#include "qorinapi_async_service.grpc.pb.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Public = qrapi::QorinAPIPublic::Stub;

// The directory is a compile-time macro and the same path is used for reading and for
// regenerating, so an update run needs write access to it.
const std::string GOLDEN = std::string(QORIN_API_GOLDEN_DIR) + "/managed_resources.txt";
const std::string BOOT_MD_UUID = "11111111:22222222:33333333:44444444";
const std::string REMOTE_NQN = "nqn.2024-01.io.remote:vol";

// The text form with every uuid-valued field's non-zero value replaced by "<uuid-N>", N counting the
// distinct values in order of appearance.
std::string normalised_text(const google::protobuf::Message& message) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(message, &text);
    // Text format prints one field per line and a repeated number as one line per value, so
    // matching whole lines is enough. Group 1 keeps the indentation, field name and colon, group 2
    // the digits. A uuid field that is drawn at random and not named here would reach the golden
    // as a raw number and differ from run to run.
    static const std::regex uuid_line(
        R"(^(\s*(?:uuid|dg_uuid|rebuilding_dg_uuid|hotspares|pd_uuids|prefer_cx|running_cx|cache_uuid|)"
        R"(backend_uuid|et_uuids|subsystem_uuids|excluded_dg_uuids|ctlr_uuid): )([0-9]+)$)");
    std::map<std::string, int> names;
    std::istringstream in(text);
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // A zero stays as printed, so the golden can tell "no such object" from a reference to
        // one.
        if (std::regex_match(line, m, uuid_line) && m[2] != "0") {
            // The size is read before the insertion, so the first value gets 1, and a value seen
            // before keeps its number: 70, 90, 70 become uuid-1, uuid-2, uuid-1. A reference
            // therefore shows the same name as the object it points to, and a wrong link still
            // changes the text.
            auto [it, fresh] = names.try_emplace(m[2], static_cast<int>(names.size()) + 1);
            line = m[1].str() + "<uuid-" + std::to_string(it->second) + ">";
        }
        out << line << '\n';
    }
    return out.str();
}

// One RAID 1 group over drives 0 and 1 on controller 0 with two VDs, the first exported through
// target port 0; drive 2 a global hotspare, drive 3 dedicated to the group; one remote target with
// two namespaces; controller 1 disabled; the boot mirror's group 8 over members 32 (in its array) and
// 33 (blank model, not present); CC settings with a manual task running on controller 0.
class ManagedResourcesTest : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        // An ASSERT in the base SetUp or in bring_online only returns from that function, so a
        // failure has to be checked here before going on.
        if (HasFatalFailure()) return;
        bring_online();
        if (HasFatalFailure()) return;
        drives = add_drives(4);
        dg = create_group(qrapi::DGM_RAID1, {drives[0], drives[1]}, 0);
        ASSERT_TRUE(dg);
        commit();
        for (int i = 0; i < 2; ++i) {
            qrapi::VirtualDriveCreateRequest req;
            req.set_dg_id(dg->dg_id);
            req.set_size(64ull << 20);
            qrapi::VirtualDriveCreateReply rep;
            ASSERT_TRUE(call(&Public::VirtualDriveCreate, req, &rep).ok());
        }
        set_cc();
        // From here on the service's state is edited directly, under its mutex, until SetUp
        // returns. The RPCs stay above this line: a handler that needs the mutex on a server
        // thread would wait for this thread, which would be waiting for its reply.
        std::lock_guard lock(service->state_lock.plain());
        add_exported_target();
        // The list {-1} makes a global hotspare and a list of group ids a dedicated one. The
        // snapshot shows the first as a flag with an empty list, the second as the groups' uuids.
        service->hotspare_mgr->set_hotspare(pd(2), {-1});
        service->hotspare_mgr->set_hotspare(pd(3), {dg->dg_id});
        add_remote_target();
        add_boot_mirror();
        QorinController& disabled = *service->ctlrs.at(1);
        disabled.flags |= qrapi::CTF_DISABLED;
        disabled.state = qrapi::CTS_OFFLINE;
    }
    // Undoes the hand-made links before the base class takes the service down. The VDs hold shared
    // pointers to the target and the target holds plain pointers to the VDs, so both sides are
    // dropped under the mutex. Remote targets go while the fake host stack is still installed, and
    // the process-wide stack is reset afterwards. The service can be null here if SetUp failed
    // early.
    void TearDown() override {
        if (service) {
            std::lock_guard lock(service->state_lock.plain());
            if (dg)
                for (auto& [id, vd] : dg->vds) vd.exported_targets.clear();
            service->exported_targets.clear();
            service->remote_targets.clear();
        }
        qorin_set_nvmf_host_stack(nullptr);
        ApiServerTest::TearDown();
    }

    // Goes from the emulated drive's index to the service's own object by guid, and throws if the
    // service doesn't know the drive. It reads the service's map, so callers that run beside the
    // server hold the mutex.
    std::shared_ptr<QorinPhysicalDrive> pd(int i) { return service->pds.at(drives[static_cast<size_t>(i)]->guid); }

    void set_cc() {
        qrapi::Void v;
        qrapi::CCSetScheduleModeRequest mode;
        mode.set_mode(qrapi::CCS_WEEKLY);
        mode.set_base_epoch(1900000000);  // ahead of the fixture's clock: the next start is the base
        ASSERT_TRUE(call(&Public::CCSetScheduleMode, mode, &v).ok());
        // The one group is both excluded and given a manual task, so the snapshot has an excluded
        // uuid and a running task to show. The exclusion doesn't make the manual start fail.
        qrapi::CCSetExcludedDGsRequest excluded;
        excluded.add_dg_ids(static_cast<uint32_t>(dg->dg_id));
        ASSERT_TRUE(call(&Public::CCSetExcludedDGs, excluded, &v).ok());
        qrapi::CCStartManualTaskRequest start;
        start.add_dg_ids(static_cast<uint32_t>(dg->dg_id));
        start.set_policy(qrapi::CCP_AUTO_FIX);
        ASSERT_TRUE(call(&Public::CCStartManualTask, start, &v).ok());
    }
    // Port 0 as the export leaves it, without configfs: the target lists VD 0, VD 0 the target.
    void add_exported_target() {
        auto et = std::make_shared<ExportedTarget>();
        et->id = 0;
        et->port_id = 1;
        et->uuid = 0x7e7e0001;
        et->trans_type = "tcp";
        et->addr_fam = "ipv4";
        et->srvc_id = "4420";
        et->ip = "192.0.2.1";
        GPUNVMeDev& vd = dg->vds.at(0);
        // The address of the VD inside the group's container is stored, not a copy, so the VD must
        // outlive this entry.
        et->exported.insert(&vd);
        vd.exported_targets[0] = et;
        service->exported_targets[0] = et;
    }
    void add_remote_target() {
        fabrics = std::make_shared<FakeNvmfHostStack>(tree);
        // The namespaces' uuids run against their ids (1 has vol-b, 2 has vol-a), so an order by
        // id and an order by uuid give different texts.
        fabrics->served = {{REMOTE_NQN, {{1, "uuid.vol-b"}, {2, "uuid.vol-a"}}}};
        fabrics->log_entries = {{2, REMOTE_NQN}};
        // The fake has to be installed before the target is refreshed below, so that the refresh
        // finds the fake's log entry and namespaces and not a real fabric.
        qorin_set_nvmf_host_stack(fabrics);
        qrapi::NVMeoFTarget record;
        record.set_trans_type("tcp");
        record.set_trans_addr(fabrics->traddr);
        record.set_addr_fam("ipv4");
        record.set_srvc_id("4420");
        record.set_uuid(0x7e7e0002);
        auto target = std::make_shared<NVMeFabricTarget>(record, "00000000-0000-0000-0000-000000000001");
        target->refresh_ctrls();
        target->refresh_subs();
        service->remote_targets[3] = target;
    }
    void add_boot_mirror() {
        service->md_drive = std::make_shared<QorinMDDrive>();
        QorinMDDrive& md = *service->md_drive;
        md.member_count = 2;
        for (uint32_t id : {32u, 33u}) {
            qrapi::MDPhysicalDrive& m = md.pd_map[id];
            m.set_id(static_cast<int32_t>(id));
            m.set_dg_id(QORIN_MD_DG_START);
            // The guid and model are padded with blanks, while the group's own map and sysfs hold
            // the bare NQN. The model is expected back trimmed: "BootModel  " as "BootModel", and
            // the four blanks as an empty string.
            m.set_guid("nqn.boot:" + std::to_string(id) + "  ");
            m.set_model(id == 32 ? "BootModel  " : "    ");
            m.set_capacity(1ull << 30);
            // Gives 0xb0070020 and 0xb0070021, apart from the group's and the VD's uuids below.
            // Equal values would share one name in the normalised text.
            m.set_uuid(0xb0070000 + id);
        }
        qrapi::MDDriveGroup& group = md.dg_map[QORIN_MD_DG_START];
        group.set_id(QORIN_MD_DG_START);
        group.set_capacity(1ull << 30);
        group.set_mode_v2(qrapi::DGM_RAID1);
        group.set_uuid(0xb0070008);
        (*group.mutable_pds())[32] = "nqn.boot:32";
        (*group.mutable_pds())[33] = "nqn.boot:33";
        qrapi::MDVirtualDrive& vd = (*group.mutable_vds())[0];
        vd.set_id(0);
        vd.set_dg_id(QORIN_MD_DG_START);
        vd.set_md_uuid(BOOT_MD_UUID);
        vd.set_capacity(1ull << 30);
        vd.set_uuid(0xb0078000);
        md_sysfs.add_array("md100", BOOT_MD_UUID);
        // Member 32 is found through the chain from md100's slot 0 to nvme9n1 to the NQN in its
        // subsysnqn file. Member 33 has no such entry, which is what makes it not present.
        md_sysfs.add_member("md100", 0, "nvme9n1", "in_sync");
        tree.write("/sys/block/nvme9n1/device/subsysnqn", "nqn.boot:32\n");
    }

    qrapi::ManagedResourcesInfo snapshot() {
        qrapi::ManagedResourcesInfo info;
        // EXPECT is used because ASSERT can't return from a function with a result. The tests call
        // this with the mutex released.
        EXPECT_EQ(service->get_managed_resources(&info), 0);
        return info;
    }
    bool warned(const std::string& text) const {
        for (const auto& line : log.lines())
            if (line.level == spdlog::level::warn && line.text == text) return true;
        return false;
    }

    std::vector<std::shared_ptr<MemoryDrive>> drives;
    std::shared_ptr<QorinDriveGroup> dg;
    PlatformTree tree{machine.root};
    std::shared_ptr<FakeNvmfHostStack> fabrics;
};

TEST_F(ManagedResourcesTest, SnapshotMatchesTheGolden) {
    std::string text = normalised_text(snapshot());
    // The group's and the VDs' serials are drawn at random when they are made.
    std::vector<std::pair<std::string, std::string>> serials{{dg->serial, "<dg-serial>"}};
    for (const auto& [id, vd] : dg->vds) serials.emplace_back(vd.serial, "<vd" + std::to_string(id) + "-serial>");
    for (const auto& [serial, name] : serials) {
        // An empty serial would be found at every position and the loop below would insert names
        // without end.
        ASSERT_FALSE(serial.empty());
        // The search resumes behind the inserted name, so the replacement itself is never scanned
        // again.
        for (size_t at = text.find(serial); at != std::string::npos; at = text.find(serial, at + name.size()))
            text.replace(at, serial.size(), name);
    }
    // The temporary stream is closed at the end of this statement, so the read below sees the new
    // file. An update run therefore compares the text with itself and passes.
    if (std::getenv("QORIN_UPDATE_GOLDEN") != nullptr) std::ofstream(GOLDEN) << text;
    std::ifstream in(GOLDEN);
    ASSERT_TRUE(in) << GOLDEN;
    const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, golden);
}

TEST_F(ManagedResourcesTest, AsynchronousApiAnswersTheSameSnapshot) {
    auto stub = qrapi::QorinAsyncAPI::NewStub(channel);
    auto context = guarded_context();
    qrapi::ManagedResourcesInfo remote;
    ASSERT_TRUE(stub->ManagedResources(context.get(), qrapi::Void(), &remote).ok());
    // The reply is compared with a second snapshot taken inside the process, so nothing in it may
    // change between the two calls.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(remote, snapshot()))
        << remote.DebugString() << "\n---\n" << snapshot().DebugString();
}

TEST_F(ManagedResourcesTest, RowsBesideTheGolden) {
    {
        // The braces end the lock before the snapshot is taken.
        std::lock_guard lock(service->state_lock.plain());
        pd(0)->state = qrapi::PDS_REBUILD;  // while the group stays OPTIMAL
        service->hotspare_mgr->set_hotspare(pd(3), {dg->dg_id, 77});  // group 77 is gone
        dg->prefer_controller = 5;                                   // so is controller 5
        qrapi::CCTask orphan;
        orphan.set_ctlr_id(5);
        orphan.set_running(true);
        service->cc_mgr->tasks[5] = orphan;
        service->md_drive->dg_map.at(QORIN_MD_DG_START).mutable_pds()->erase(33);  // no longer in the status
    }
    // Drops what SetUp logged, so the warning checked below must come from this snapshot.
    log.clear();
    const qrapi::ManagedResourcesInfo info = snapshot();

    // The map points into info, which must stay alive and unchanged while the rows are checked.
    std::map<int32_t, const qrapi::PhysicalDrive*> pds;
    for (const auto& p : info.pds()) pds[p.pd_id()] = &p;
    const qrapi::PhysicalDrive& rebuilding = *pds.at(pd(0)->pd_id);
    EXPECT_EQ(rebuilding.state(), qrapi::PDS_REBUILD);
    // Only the drive says it is rebuilding and no group does, so the end position is the all-ones
    // value and the group id and uuid are the "none" values -1 and 0.
    EXPECT_EQ(rebuilding.rebuild_end_pos(), ~0ull);
    EXPECT_EQ(rebuilding.rebuilding_dg_id(), -1);
    EXPECT_EQ(rebuilding.rebuilding_dg_uuid(), 0u);

    const qrapi::PhysicalDrive& global = *pds.at(pd(2)->pd_id);
    EXPECT_TRUE(global.is_global_hotspare());
    EXPECT_EQ(global.hotspares_size(), 0);
    const qrapi::PhysicalDrive& dedicated = *pds.at(pd(3)->pd_id);
    EXPECT_FALSE(dedicated.is_global_hotspare());
    // The list held the live group and 77; the one without a group is left out instead of being
    // shown as a zero.
    EXPECT_EQ(std::vector<uint64_t>(dedicated.hotspares().begin(), dedicated.hotspares().end()),
              std::vector<uint64_t>{dg->uuid});

    // The drive still has its own entry, so its row is kept; only the state, which comes from the
    // group's status, falls back to unknown with a warning.
    const qrapi::PhysicalDrive& absent = *pds.at(33);
    EXPECT_EQ(absent.state(), qrapi::PDS_UNKNOWN);
    EXPECT_TRUE(warned("Not found pd33 in MD boot drive status"));
    EXPECT_EQ(absent.model(), "");
    EXPECT_EQ(pds.at(32)->model(), "BootModel");

    ASSERT_EQ(info.dgs_size(), 2);
    // A preference for a controller that doesn't exist is shown as 0, while the running controller
    // is still reported.
    EXPECT_EQ(info.dgs(0).prefer_cx(), 0u);
    EXPECT_EQ(info.dgs(0).running_cx(), service->ctlrs.at(0)->uuid);
    const qrapi::DriveGroup& boot = info.dgs(1);
    EXPECT_EQ(boot.model(), "QORIN-MD");
    // Built from the group's id, so unlike the RAID group's random serial it needs no placeholder
    // in the golden.
    EXPECT_EQ(boot.serial(), "DG" + std::to_string(QORIN_MD_DG_START));
    EXPECT_EQ(boot.free_block_num(), 0u);
    EXPECT_TRUE(boot.cur_vwc() && boot.saved_vwc());

    for (const auto& vd : info.vds()) {
        EXPECT_EQ(vd.sync_status(), 0.0f);
        EXPECT_EQ(vd.transforming_vd_id(), 0);
    }

    // The task of controller 5 is left out because there is no controller to take a uuid from; the
    // real task on controller 0 is unaffected.
    EXPECT_EQ(info.cc_info().cur_tasks().count(5), 0u);
    ASSERT_EQ(info.cc_info().cur_tasks().count(0), 1u);
    EXPECT_EQ(info.cc_info().cur_tasks().at(0).ctlr_uuid(), service->ctlrs.at(0)->uuid);
}

// The percentage's divisor is the VD's size over the group's data drives, which can be 0.
TEST(TransformProgress, ZeroDivisorReportsZero) {
    struct Case {
        uint64_t pos, blocks;
        uint32_t data_pds;
        float percent;
    };
    // First row: 200 blocks over 2 data drives are 100 per drive, so position 50 is 50 percent.
    // The others reach a zero divisor in different ways: no data drives, 1 / 2 rounding down to 0
    // in whole numbers, and a VD of no blocks.
    const Case cases[] = {{50, 200, 2, 50.0f}, {5, 100, 0, 0.0f}, {5, 1, 2, 0.0f}, {0, 0, 1, 0.0f}};
    for (const Case& c : cases)
        EXPECT_EQ(transform_progress(c.pos, c.blocks, c.data_pds), c.percent) << c.pos << " " << c.blocks;
}

class EmptyManagedResourcesTest : public ApiServerTest {};

TEST_F(EmptyManagedResourcesTest, EveryListIsEmptyAndTheCCSettingIsThere) {
    qrapi::ManagedResourcesInfo info;
    ASSERT_EQ(service->get_managed_resources(&info), 0);
    // No size can be negative, so a sum of 0 means that each list is empty.
    EXPECT_EQ(info.pds_size() + info.cxs_size() + info.dgs_size() + info.vds_size() + info.ets_size() + info.rts_size(),
              0);
    ASSERT_TRUE(info.has_cc_info());
    EXPECT_TRUE(info.cc_info().has_setting());
    EXPECT_TRUE(info.cc_info().cur_tasks().empty());
}

}  // namespace
