// Virtual-drive listing and description over the three kinds of VD side by side: which VDs a list
// request selects, the fields per kind, the transform's progress, and the description's paths,
// cache links, exporting targets and refusals.
#include "tests/server/api/group_listing_fixture.h"

#include "server/vd/exported_target.h"
#include "server/vd/gpu_nvme_dev.h"

#include <utility>

namespace {

using VDKey = std::pair<int32_t, int32_t>;  // (group, VD)

// Checks what the service's VirtualDriveList, VirtualDriveListID and VirtualDriveDescribe calls
// report for RAID group drives, partitions of an md array and the boot array's drive. The tests
// change the live drive objects, or the files of the simulated machine, and then ask again, so a
// reply must reflect the state at the time of the call. The helpers send the requests and reduce
// the replies to keys, to one listed entry or to one description. Group ids decide the kind: a's
// group is 0, while the md and boot groups have ids of their own.
class VirtualDriveListTest : public GroupListingTest {
protected:
    // Expects an OK status whatever the filters contain, since ids that match nothing are not an
    // error for a list.
    qrapi::VirtualDriveListReply list(const std::vector<int32_t>& dg_ids, const std::vector<int32_t>& vd_ids,
                                      bool all = false) {
        qrapi::VirtualDriveListRequest req;
        for (int32_t id : dg_ids) req.add_dg_ids(id);
        for (int32_t id : vd_ids) req.add_vd_ids(id);
        req.set_all(all);
        qrapi::VirtualDriveListReply rep;
        EXPECT_TRUE(service->VirtualDriveList(nullptr, &req, &rep).ok());
        return rep;
    }
    // Keeps the order and any duplicates of the reply, so comparing keys also checks the sequence
    // in which drives are listed.
    static std::vector<VDKey> keys(const qrapi::VirtualDriveListReply& rep) {
        std::vector<VDKey> out;
        for (const auto& vd : rep.virtual_drives()) out.emplace_back(vd.dg_id(), vd.vd_id());
        return out;
    }
    // Fetches the complete list anew on each call, then picks one drive. A missing drive is
    // recorded as a failure and an empty entry is returned, so the test carries on.
    qrapi::VirtualDriveAbstract listed(int32_t dg_id, int32_t vd_id) {
        const qrapi::VirtualDriveListReply rep = list({}, {});
        for (const auto& vd : rep.virtual_drives())
            if (vd.dg_id() == dg_id && vd.vd_id() == vd_id) return vd;
        ADD_FAILURE() << "DG" << dg_id << "/VD" << vd_id << " not listed";
        return {};
    }
    // Also checks that a drive is present in the reply exactly when the status is OK. The caller's
    // info is overwritten even on a refusal, then with default values.
    grpc::Status describe(int32_t dg_id, int32_t vd_id, qrapi::VirtualDriveInfo& info) {
        qrapi::VirtualDriveDescribeRequest req;
        req.set_dg_id(dg_id);
        req.set_vd_id(vd_id);
        qrapi::VirtualDriveDescribeReply rep;
        grpc::Status st = service->VirtualDriveDescribe(nullptr, &req, &rep);
        EXPECT_EQ(rep.has_virtual_drive(), st.ok());
        info = rep.virtual_drive();
        return st;
    }
    static constexpr int32_t BOOT = QORIN_MD_DG_START;
};

TEST_F(VirtualDriveListTest, ListSelection) {
    // The table below writes this group's id as a literal 0, so the test stops at once if the
    // fixture numbers it otherwise.
    ASSERT_EQ(a->dg_id, 0);
    const VDKey p1{md->dg_id, 1}, p2{md->dg_id, 2}, boot{BOOT, 0};
    struct Case {
        std::vector<int32_t> dg_ids;
        std::vector<int32_t> vd_ids;
        bool all;
        std::vector<VDKey> listed;
    };
    // Both partitions appear in every row, as neither filter applies to them. For the other kinds
    // an empty filter selects everything, both filters must match, and the all flag overrides
    // them. For example, group 0 with VDs 1 and 77 gives VD 1 and the partitions: 77 matches
    // nothing and the boot group was not asked for. Asking the boot group for VD 1 drops its only
    // drive, VD 0.
    const std::vector<Case> cases = {
        {{}, {}, false, {{0, 0}, {0, 1}, {0, 2}, p1, p2, boot}},
        {{3}, {1}, true, {{0, 0}, {0, 1}, {0, 2}, p1, p2, boot}},
        {{}, {0}, false, {{0, 0}, p1, p2, boot}},  // VD 0 of every group, every partition
        {{3}, {}, false, {p1, p2}},                // no group 3: still the partitions
        {{0}, {1, 77}, false, {{0, 1}, p1, p2}},
        {{BOOT}, {}, false, {p1, p2, boot}},
        {{BOOT}, {1}, false, {p1, p2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.dg_ids) + testing::PrintToString(c.vd_ids) + (c.all ? " all" : ""));
        const qrapi::VirtualDriveListReply rep = list(c.dg_ids, c.vd_ids, c.all);
        EXPECT_EQ(keys(rep), c.listed);
        // Ids that match nothing, such as VD 77 or group 3, are skipped without being reported as
        // failed.
        EXPECT_EQ(rep.failed_vd_ids_size(), 0);
    }

    qrapi::VirtualDriveListIDRequest req;
    qrapi::VirtualDriveListIDReply rep;
    // Here just the RAID group yields ids. The md group, the boot group and unknown groups give an
    // empty list with an OK status, and so does 0x80000000, which is too large for a signed 32-bit
    // id.
    for (const auto& [dg_id, want] : std::vector<std::pair<uint32_t, std::vector<uint32_t>>>{
             {0, {0, 1, 2}}, {1, {}}, {3, {}}, {static_cast<uint32_t>(md->dg_id), {}}, {BOOT, {}}, {0x80000000u, {}}}) {
        req.set_dg_id(dg_id);
        // The reply object is reused, so it is emptied to keep one group's ids from showing up in
        // the next comparison.
        rep.Clear();
        ASSERT_TRUE(service->VirtualDriveListID(nullptr, &req, &rep).ok());
        EXPECT_EQ(std::vector<uint32_t>(rep.vd_ids().begin(), rep.vd_ids().end()), want) << dg_id;
    }
}

TEST_F(VirtualDriveListTest, FieldsPerKind) {
    GPUNVMeDev& vd = *a->get_vd(1);
    // A null target still makes the drive count as exported in the list, although the description
    // leaves such targets out.
    vd.exported_targets[4] = nullptr;
    const qrapi::VirtualDriveAbstract r = listed(0, 1);
    EXPECT_EQ(r.block_num(), vd.block_num);
    EXPECT_EQ(r.dev_path(), vd.dev_path);
    EXPECT_FALSE(r.dev_path().empty());
    EXPECT_EQ(r.uuid(), vd.uuid);
    EXPECT_EQ(r.state(), qrapi::DGS_OPTIMAL);
    EXPECT_EQ(r.sc_state(), qrapi::SCS_NOCACHE);
    EXPECT_TRUE(r.exported());
    EXPECT_FALSE(listed(0, 0).exported());
    EXPECT_FALSE(r.transform_running());
    // For a RAID group -1 means that no drive is being transformed, as 0 is a valid VD id. The
    // partition below has 0 in this field instead, so the value has to be read according to the
    // kind of drive.
    EXPECT_EQ(r.transforming_vd_id(), -1);

    const qrapi::VirtualDriveAbstract p = listed(md->dg_id, 2);
    // The partition's size is 16384 sectors of 512 bytes; eight sectors make a 4 KiB block, which
    // gives 2048 blocks.
    EXPECT_EQ(p.block_num(), 16384u / 8);
    EXPECT_EQ(p.dev_path(), "/dev/" + md_array + "p2");
    EXPECT_EQ(p.state(), qrapi::DGS_OPTIMAL);
    EXPECT_EQ(p.uuid(), 0u);
    EXPECT_EQ(p.transforming_vd_id(), 0);

    md_sysfs.set_attr(BOOT_ARRAY, "degraded", "1");  // recovering, a quarter done
    // 250 of 1000 done is the 25 percent expected below, and the degraded mark together with a
    // running sync makes the state recovery.
    md_sysfs.set_attr(BOOT_ARRAY, "sync_completed", "250 / 1000");
    const qrapi::VirtualDriveAbstract b0 = listed(BOOT, 0);
    EXPECT_EQ(b0.block_num(), BOOT_CAPACITY / 4096);
    EXPECT_EQ(b0.dev_path(), "/dev/" + BOOT_ARRAY);
    EXPECT_EQ(b0.state(), qrapi::DGS_RECOVERY);
    EXPECT_FLOAT_EQ(b0.sync_status(), 25.0f);
    EXPECT_EQ(b0.uuid(), 0x8000u);
    EXPECT_EQ(b0.transforming_vd_id(), -1);

    // Without its array the boot VD is still listed, in an unknown state.
    std::filesystem::remove(machine.root + "/dev/disk/by-id/md-uuid-" + BOOT_MD_UUID);
    const qrapi::VirtualDriveAbstract gone = listed(BOOT, 0);
    EXPECT_EQ(gone.state(), qrapi::DGS_UNKNOWN);
    EXPECT_EQ(gone.dev_path(), "");
    EXPECT_EQ(gone.sync_status(), 0.0f);

    // A group whose partitions cannot be read contributes nothing, and the list goes on.
    std::filesystem::remove_all(machine.root + md_test::MDSysfsTree::md_dir(md_array));
    log.clear();
    EXPECT_EQ(keys(list({}, {})), (std::vector<VDKey>{{0, 0}, {0, 1}, {0, 2}, {BOOT, 0}}));
    EXPECT_TRUE(logged(spdlog::level::err, "Failed to get information of MD partitions"));
}

TEST_F(VirtualDriveListTest, TransformProgress) {
    // Four RAID 5 members: three data drives, so 3000 blocks are 1000 per drive.
    GPUNVMeDev& vd = *a->get_vd(1);
    vd.flags |= qrapi::VDF_NEED_TRANSFORM;
    vd.transforming = true;
    // The position counts blocks per drive: 250 of the 1000 on each data drive is 25 percent.
    vd.transformed_pos = 250;
    vd.block_num = 3000;
    a->transforming_vd_id = 1;
    a->flags |= qrapi::DGF_TRANSFORMING;
    a->rebuild_rate.end = 1000;
    a->rebuild_rate.rate = 4;  // 1000 / 4 seconds

    const qrapi::VirtualDriveAbstract t = listed(0, 1);
    EXPECT_FLOAT_EQ(t.sync_status(), 25.0f);
    EXPECT_TRUE(t.transform_running());
    EXPECT_EQ(t.transforming_vd_id(), 1);
    EXPECT_EQ(t.estimate_time(), 250u);
    // The running flag and the transforming id belong to the group, so its other drives report
    // them too. Progress and remaining time are given just for the drive being transformed.
    for (int32_t other : {0, 2}) {
        const qrapi::VirtualDriveAbstract o = listed(0, other);
        EXPECT_EQ(o.sync_status(), 0.0f);
        EXPECT_TRUE(o.transform_running());
        EXPECT_EQ(o.transforming_vd_id(), 1);
        EXPECT_EQ(o.estimate_time(), 0u);
    }
    qrapi::VirtualDriveInfo info;
    ASSERT_TRUE(describe(0, 1, info).ok());
    EXPECT_FLOAT_EQ(info.sync_status(), 25.0f);
    EXPECT_EQ(info.estimate_time(), 250u);

    // Fewer blocks than data drives: no progress, not an infinity; an estimate past the range is
    // the largest count.
    vd.block_num = 2;
    // 1000 divided by this rate is about 1e33 seconds, far above the 64-bit limit of about 1.8e19,
    // so the estimate is held at the largest value.
    a->rebuild_rate.rate = 1e-30f;
    const qrapi::VirtualDriveAbstract tiny = listed(0, 1);
    EXPECT_EQ(tiny.sync_status(), 0.0f);
    EXPECT_EQ(tiny.estimate_time(), std::numeric_limits<uint64_t>::max());
}

TEST_F(VirtualDriveListTest, DescribeEachKind) {
    GPUNVMeDev& cache = *a->get_vd(0);
    GPUNVMeDev& backend = *a->get_vd(1);
    // Linked in both directions, because each side's description reports the uuid of the other:
    // the cache fills backend_uuid and the backend fills cache_uuid, with the opposite field left
    // at 0.
    cache.backend_vd = &backend;
    backend.cache_vd = &cache;
    // A description is shown in parentheses after the device path. The backend has none, so its
    // path is expected bare.
    cache.description = "cache of DG0VD1";
    auto target = std::make_shared<ExportedTarget>();
    target->id = 2;
    target->uuid = 0x22;
    target->trans_type = "tcp";
    target->addr_fam = "ipv4";
    target->srvc_id = "4420";
    target->interface = "eth0";
    target->ip = "127.0.0.1";
    backend.exported_targets[2] = target;
    backend.exported_targets[1] = nullptr;  // not bound: not reported

    qrapi::VirtualDriveInfo info;
    ASSERT_TRUE(describe(0, 0, info).ok());
    EXPECT_EQ(info.dev_path(), cache.dev_path + " (cache of DG0VD1)");
    EXPECT_EQ(info.backend_uuid(), backend.uuid);
    EXPECT_EQ(info.cache_uuid(), 0u);
    EXPECT_EQ(info.serial(), cache.serial);
    EXPECT_EQ(info.exported_targets_size(), 0);

    ASSERT_TRUE(describe(0, 1, info).ok());
    EXPECT_EQ(info.dev_path(), backend.dev_path);
    EXPECT_EQ(info.cache_uuid(), cache.uuid);
    EXPECT_EQ(info.backend_uuid(), 0u);
    EXPECT_NE(info.sc_state(), qrapi::SCS_NOCACHE);  // asked of the cache through the backend
    // Of the two entries just the bound one is reported. The check stops the test on a mismatch,
    // as the next line indexes the first element.
    ASSERT_EQ(info.exported_targets_size(), 1);
    // This refers into info, so it must not be used once a later describe call has overwritten
    // info.
    const qrapi::ExportedTargetInfo& t = info.exported_targets(0);
    EXPECT_EQ(std::tuple(t.id(), t.uuid(), t.trans_type(), t.addr_fam(), t.srvc_id(), t.iface_ip().interface(),
                         t.iface_ip().ip()),
              std::tuple(2, 0x22ul, "tcp", "ipv4", "4420", "eth0", "127.0.0.1"));
    backend.exported_targets.clear();
    cache.backend_vd = nullptr;
    backend.cache_vd = nullptr;

    ASSERT_TRUE(describe(md->dg_id, 2, info).ok());
    EXPECT_EQ(info.dev_path(), "/dev/" + md_array + "p2");
    // A partition has no serial of its own and reports the uuid of its md array; the boot drive
    // below does the same with its array's uuid.
    EXPECT_EQ(info.serial(), md->md_uuid);
    EXPECT_EQ(info.block_num(), 16384u / 8);
    EXPECT_EQ(std::pair(info.dg_id(), info.vd_id()), std::pair(md->dg_id, 2));

    ASSERT_TRUE(describe(BOOT, 0, info).ok());
    EXPECT_EQ(info.dev_path(), "/dev/" + BOOT_ARRAY);
    EXPECT_EQ(info.serial(), BOOT_MD_UUID);
    EXPECT_EQ(info.state(), qrapi::DGS_OPTIMAL);
    // The description gives 0 here, while the list gives -1 for the same boot drive when nothing
    // is being transformed.
    EXPECT_EQ(info.transforming_vd_id(), 0);

    // The first three rows name an existing group without that VD, one for each kind, and the
    // message gives both ids. In the last row the group itself is unknown, so the message names
    // just the group.
    const std::vector<std::tuple<int32_t, int32_t, std::string>> missing = {
        {0, 5, "DG0/VD5 not found"},
        {md->dg_id, 7, "DG" + std::to_string(md->dg_id) + "/VD7 not found"},
        {BOOT, 3, "DG8/VD3 not found"},
        {6, 0, "DG6 not found"},
    };
    for (const auto& [dg_id, vd_id, message] : missing) {
        expect_status(describe(dg_id, vd_id, info), grpc::NOT_FOUND, message);
        // The refusal is also logged as a warning, with the same text behind the call's name.
        EXPECT_TRUE(logged(spdlog::level::warn, "VirtualDriveDescribe: " + message));
    }
}

}  // namespace
