// Drive-group listing and description over the three kinds of group side by side: the list's
// order and id checks, the field tables per kind, the lookups by id and uuid behind the
// description, and its refusals.
#include "tests/server/api/group_listing_fixture.h"

#include "server/config/drive_group_basics.h"

#include <filesystem>

namespace {

// Copies the field into a vector, which can be compared with a braced list of expected ids and is
// printed by gtest on a mismatch.
std::vector<int32_t> ids(const google::protobuf::RepeatedField<int32_t>& field) { return {field.begin(), field.end()}; }

class DriveGroupListTest : public GroupListingTest {
protected:
    grpc::Status list(bool all, const std::vector<int32_t>& ids, qrapi::DriveGroupListReply& rep) {
        qrapi::DriveGroupListRequest req;
        req.set_all(all);
        for (int32_t id : ids) req.add_dg_ids(id);
        return service->DriveGroupList(nullptr, &req, &rep);
    }
    // Fetches one group out of the complete list, so each lookup also requires the full listing to
    // succeed. A missing id is recorded as a failure and yields an empty message, which lets the
    // calling test go on.
    qrapi::DriveGroupAbstract listed(int32_t id) {
        qrapi::DriveGroupListReply rep;
        EXPECT_TRUE(list(true, {}, rep).ok());
        for (const auto& dg : rep.drive_groups())
            if (dg.dg_id() == id) return dg;
        ADD_FAILURE() << "DG" << id << " not listed";
        return {};
    }
    // With `by_uuid` set, RAID groups are matched by the numeric uuid and MD groups by the text
    // one. The defaults leave both empty for a lookup by id.
    grpc::Status describe(int32_t dg_id, qrapi::DriveGroupInfo& info, bool by_uuid = false, uint64_t uuid = 0,
                          const std::string& md_uuid = {}) {
        qrapi::DriveGroupDescribeRequest req;
        req.set_dg_id(dg_id);
        req.set_is_uuid(by_uuid);
        req.set_dg_uuid(uuid);
        req.set_md_uuid(md_uuid);
        qrapi::DriveGroupDescribeReply rep;
        grpc::Status st = service->DriveGroupDescribe(nullptr, &req, &rep);
        // Overwrites `info` on every call, also after a refusal, when the getter returns a default
        // message. Results of an earlier call therefore cannot leak into later checks.
        info = rep.drive_group();
        EXPECT_EQ(rep.has_drive_group(), st.ok());
        return st;
    }
};

TEST_F(DriveGroupListTest, ListOrderAndIdChecks) {
    const int32_t A = a->dg_id, B = b->dg_id, BOOT = QORIN_MD_DG_START;
    // The cases use 2 and 7 as ids without a group and the id listing expects 0 and 1, so the
    // numbering is pinned before the table is built.
    ASSERT_EQ(A, 0);
    ASSERT_EQ(B, 1);
    struct Case {
        bool all;
        std::vector<int32_t> ids;
        std::vector<int32_t> listed;  // empty with an error
        std::string error;
    };
    // The answer follows the order of RAID groups, boot record, MD groups, whatever the order of
    // the request: asking for the boot record and then B returns B first.
    const std::vector<Case> cases = {
        {true, {}, {A, B, BOOT, md->dg_id}, ""},
        {true, {2, 7}, {A, B, BOOT, md->dg_id}, ""},  // `all` looks nothing up
        {false, {}, {md->dg_id}, ""},                 // MD groups come whatever is asked
        {false, {A}, {A, md->dg_id}, ""},
        {false, {BOOT, B}, {B, BOOT, md->dg_id}, ""},
        {false, {B, 2}, {}, "DG2 not found"},
        {false, {md->dg_id}, {}, "DG" + std::to_string(md->dg_id) + " not found"},  // an MD group cannot be named
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ids) + (c.all ? " all" : ""));
        qrapi::DriveGroupListReply rep;
        const grpc::Status st = list(c.all, c.ids, rep);
        std::vector<int32_t> got;
        for (const auto& dg : rep.drive_groups()) got.push_back(dg.dg_id());
        if (c.error.empty()) {
            EXPECT_TRUE(st.ok()) << st.error_message();
        } else {
            expect_status(st, grpc::NOT_FOUND, c.error);
        }
        // Compared on refusals too: for B and 2 the reply must be empty even though B exists, so a
        // single unknown id discards the whole list.
        EXPECT_EQ(got, c.listed);
    }
    EXPECT_TRUE(logged(spdlog::level::warn, "ListDG: DG2 not found"));

    qrapi::DriveGroupListIDReply ids;
    // The id listing takes no input, so a null request is fine. Its result has the RAID and MD
    // groups but not the boot record, which the full list does include.
    ASSERT_TRUE(service->DriveGroupListID(nullptr, nullptr, &ids).ok());
    EXPECT_EQ(std::vector<uint32_t>(ids.dg_ids().begin(), ids.dg_ids().end()),
              (std::vector<uint32_t>{0, 1, static_cast<uint32_t>(md->dg_id)}));
}

TEST_F(DriveGroupListTest, ListFieldsPerKind) {
    // The remaining time is (1000 - 400) / 7, and the fraction is dropped, so the listing must
    // show 85 and not 86.
    b->rebuild_rate.end = 1000;
    b->rebuild_rate.last_pos = 400;
    b->rebuild_rate.rate = 7;  // 600 / 7 = 85.7 seconds
    b->prefer_controller = 1;
    // This flag is what the listing reports as `assumed_clean`; group B does not get it and serves
    // as the counterexample.
    a->flags |= qrapi::DGF_UNSAFE_ACTION_TAKEN;

    const qrapi::DriveGroupAbstract ra = listed(a->dg_id);
    EXPECT_EQ(ids(ra.pd_ids()), (std::vector<int32_t>{drives[0]->pd_id, drives[1]->pd_id, drives[2]->pd_id,
                                                       drives[3]->pd_id}));
    EXPECT_EQ(ra.vd_num(), 3);
    EXPECT_EQ(ra.block_num(), a->block_num);
    // Three VDs of 64 MiB rounded up to 3 data drives times 1 MiB.
    EXPECT_EQ(ra.used_block_num(), 3 * (66ull << 20) / 4096);
    // The used amount checked above is 3 times 66 MiB in 4096-byte blocks, which is 50688. Each VD
    // grew from 64 to 66 MiB because 64 is not a multiple of 3.
    EXPECT_EQ(ra.free_block_num(), a->get_free_block_num());
    // The +1 makes this a "not greater than" test: used and free blocks may fall short of the
    // total but must not exceed it.
    EXPECT_LT(ra.free_block_num() + ra.used_block_num(), a->block_num + 1);
    EXPECT_EQ(ra.rebuilding_dg_id(), -1);
    EXPECT_EQ(ra.estimate_time(), 0u);
    EXPECT_EQ(ra.running_controller(), 0);
    EXPECT_EQ(ra.transforming_vd_id(), -1);
    EXPECT_TRUE(ra.assumed_clean());
    EXPECT_FALSE(ra.copyback_running());
    EXPECT_EQ(ra.uuid(), a->uuid);

    const qrapi::DriveGroupAbstract rb = listed(b->dg_id);
    // The field repeats the group's own id while it rebuilds and is -1 otherwise, as for group A.
    EXPECT_EQ(rb.rebuilding_dg_id(), b->dg_id);
    EXPECT_EQ(rb.estimate_time(), 85u);
    EXPECT_TRUE(rb.copyback_running());
    EXPECT_EQ(rb.prefer_controller(), 1);
    EXPECT_EQ(rb.running_controller(), 1);
    EXPECT_FALSE(rb.assumed_clean());

    const qrapi::DriveGroupAbstract m = listed(md->dg_id);
    EXPECT_EQ(m.uuid(), md->uuid);
    EXPECT_EQ(ids(m.pd_ids()), (std::vector<int32_t>{md->pds[0]->pd_id, md->pds[1]->pd_id}));
    EXPECT_EQ(m.mode(), qrapi::DGM_RAID1);
    EXPECT_GT(m.block_num(), 0u);
    EXPECT_EQ(m.block_num(), md->block_num);
    // An MD group counts as fully used: the used blocks equal the whole size and nothing is free.
    EXPECT_EQ(m.used_block_num(), md->block_num);
    EXPECT_EQ(m.free_block_num(), 0u);
    EXPECT_EQ(m.vd_num(), 2);
    EXPECT_EQ(m.state(), qrapi::DGS_OPTIMAL);
    // An MD group has no controller, rebuild or transformation to name, and -1 marks that because
    // 0 would be a valid id.
    for (int32_t v : {m.rebuilding_dg_id(), m.prefer_controller(), m.running_controller(), m.transforming_vd_id()})
        EXPECT_EQ(v, -1);

    const qrapi::DriveGroupAbstract boot = listed(QORIN_MD_DG_START);
    // The block counts are the capacity divided by 4096, while `sync_end_pos` remains in bytes.
    EXPECT_EQ(boot.block_num(), BOOT_CAPACITY / 4096);
    EXPECT_EQ(boot.used_block_num(), BOOT_CAPACITY / 4096);
    EXPECT_EQ(boot.sync_end_pos(), BOOT_CAPACITY);
    EXPECT_EQ(ids(boot.pd_ids()), (std::vector<int32_t>{32, 33}));
    EXPECT_EQ(boot.vd_num(), 1);
    EXPECT_EQ(boot.uuid(), 0x8888u);
    EXPECT_EQ(boot.mode(), qrapi::DGM_RAID1);
    EXPECT_EQ(boot.rebuilding_dg_id(), -1);

    // An array whose partitions cannot be read still lists its group, with no VDs.
    std::filesystem::remove_all(machine.root + md_test::MDSysfsTree::md_dir(md_array));
    // Empties the captured log so that the error found below must come from the listing made after
    // the directory was removed.
    log.clear();
    EXPECT_EQ(listed(md->dg_id).vd_num(), 0);
    EXPECT_TRUE(logged(spdlog::level::err, "Failed to get information of MD partitions"));
}

TEST_F(DriveGroupListTest, DescribeChoosesByIdUuidOrBootRecord) {
    qrapi::DriveGroupInfo info;
    // By uuid, with no id in the request: the group's own id.
    ASSERT_TRUE(describe(0, info, true, b->uuid).ok());
    // The id sent was 0, which is group A's id, so getting B back shows that the uuid decides when
    // `is_uuid` is set.
    EXPECT_EQ(info.dg_id(), b->dg_id);
    EXPECT_EQ(info.nqn(), b->nqn);
    EXPECT_EQ(info.serial(), b->serial);
    // The copy runs from the group's first member to `drives[6]`, which is not yet among the
    // members' ids at that position.
    EXPECT_EQ(info.copyback_src_pd_id(), b->members[0]->pd_id);
    EXPECT_EQ(info.copyback_dst_pd_id(), drives[6]->pd_id);
    EXPECT_TRUE(info.copyback_spare());

    // Describing accepts an MD group's id, whereas the list refuses the same id when it is named
    // in a request.
    ASSERT_TRUE(describe(md->dg_id, info).ok());
    EXPECT_EQ(info.md_uuid(), md->md_uuid);
    ASSERT_TRUE(describe(-1, info, true, 0, md->md_uuid).ok());
    EXPECT_EQ(info.dg_id(), md->dg_id);
    EXPECT_EQ(info.vd_num(), 2);
    // MD groups leave the copyback ids at 0. A RAID group without a copyback reports -1 instead,
    // so 0 must not be read here as a drive id.
    EXPECT_EQ(info.copyback_src_pd_id(), 0);
    EXPECT_EQ(info.copyback_dst_pd_id(), 0);
    EXPECT_EQ(info.rebuilding_dg_id(), -1);
    EXPECT_TRUE(info.attrs().empty());

    // No group has the uuid, but the id names the boot record.
    ASSERT_TRUE(describe(QORIN_MD_DG_START, info, true, 0xdead).ok());
    // The uuid matched nothing, and the lookup then fell back to the id. This works for the boot
    // record; the refusal for id 3 below shows what happens when the id does not help either.
    EXPECT_EQ(info.dg_id(), QORIN_MD_DG_START);
    EXPECT_EQ(info.model(), "QORIN-MD");
    EXPECT_EQ(info.serial(), "DG8");
    EXPECT_EQ(info.nqn(), std::string(QORIN_DG_NQN_PREFIX) + "QORIN-MD-DG8");
    EXPECT_EQ(info.block_num(), BOOT_CAPACITY / 4096);
    EXPECT_EQ(info.sync_end_pos(), BOOT_CAPACITY);
    EXPECT_TRUE(info.cur_vwc() && info.saved_vwc());
    EXPECT_EQ(info.prefer_controller(), -1);
    EXPECT_EQ(info.running_controller(), -1);
    EXPECT_EQ(info.fw_rev(), "");

    expect_status(describe(6, info), grpc::NOT_FOUND, "DG6 not found");
    // For a uuid lookup the message names the uuid and not the id that was sent with it.
    expect_status(describe(3, info, true, 123), grpc::NOT_FOUND, "DG UUID123 not found");
    EXPECT_TRUE(logged(spdlog::level::warn, "DriveGroupDescribe: DG6 not found"));
}

TEST_F(DriveGroupListTest, DescribeRaidAttributes) {
    // Four speeds get four different values, so an attribute filled from the wrong field would
    // show up in the comparison.
    a->rebuild_speed = qrapi::RBS_LOW;
    a->init_speed = qrapi::RBS_NORMAL;
    a->cc_speed = qrapi::RBS_HIGH;
    a->resync_speed = qrapi::RBS_EXTREME;
    // This value and the placeholder after it have no display name, and both must come out as
    // "(null)" instead of failing the call.
    a->copyback_speed = static_cast<qrapi::RebuildSpeed>(2);
    a->transform_speed = qrapi::RBS_PLACE_HOLDER;
    a->flags |= qrapi::DGF_AUTO_FAILOVER | qrapi::DGF_SPDK_INTERNAL | qrapi::DGF_VWC_ON | qrapi::DGF_READONLY;
    a->flags &= ~static_cast<uint32_t>(qrapi::DGF_RESCUE);
    qrapi::DriveGroupInfo info;
    ASSERT_TRUE(describe(a->dg_id, info).ok());
    // Protobuf maps iterate in no fixed order, so the attributes are copied into a sorted map.
    // Comparing the maps whole also catches any extra attribute.
    const std::map<std::string, std::string> attrs(info.attrs().begin(), info.attrs().end());
    EXPECT_EQ(attrs, (std::map<std::string, std::string>{{"rebuild_speed", "low"},
                                                         {"init_speed", "normal"},
                                                         {"cc_speed", "high"},
                                                         {"resync_speed", "extreme"},
                                                         {"copyback_speed", "(null)"},
                                                         {"transform_speed", "(null)"},
                                                         {"auto_failover", "ENABLE"},
                                                         {"spdk_bdev", "ENABLE"}}));
    // The write-cache, read-only and rescue flags are reported in fields of their own and do not
    // appear among the attributes.
    EXPECT_TRUE(info.saved_vwc());
    EXPECT_TRUE(info.is_readonly_mode_enabled());
    EXPECT_FALSE(info.is_rescue_mode_enabled());
    EXPECT_FALSE(info.copyback_running());
    EXPECT_EQ(info.copyback_src_pd_id(), -1);
    EXPECT_EQ(info.copyback_dst_pd_id(), -1);
    EXPECT_EQ(info.vd_num(), 3);
    EXPECT_TRUE(info.md_uuid().empty());

    // A cleared flag has to appear as "DISABLE"; the key stays in the map, which the `at` calls
    // below depend on.
    a->flags &= ~static_cast<uint32_t>(qrapi::DGF_AUTO_FAILOVER | qrapi::DGF_SPDK_INTERNAL);
    ASSERT_TRUE(describe(a->dg_id, info).ok());
    EXPECT_EQ(info.attrs().at("auto_failover"), "DISABLE");
    EXPECT_EQ(info.attrs().at("spdk_bdev"), "DISABLE");
}

TEST_F(DriveGroupListTest, EveryListingWaitsForInitialisation) {
    service->initialized = false;
    qrapi::DriveGroupListReply dl;
    qrapi::DriveGroupListIDReply dli;
    qrapi::DriveGroupDescribeReply dd;
    qrapi::VirtualDriveListReply vl;
    qrapi::VirtualDriveListIDReply vli;
    qrapi::VirtualDriveDescribeReply vdd;
    // The calls are all made while this list is built, before the first check, so each log search
    // below looks through the messages of all six and relies on the RPC name to tell them apart.
    const std::vector<std::pair<std::string, grpc::Status>> results = {
        {"DriveGroupList", service->DriveGroupList(nullptr, &qrapi::DriveGroupListRequest::default_instance(), &dl)},
        {"DriveGroupListID", service->DriveGroupListID(nullptr, nullptr, &dli)},
        {"DriveGroupDescribe",
         service->DriveGroupDescribe(nullptr, &qrapi::DriveGroupDescribeRequest::default_instance(), &dd)},
        {"VirtualDriveList",
         service->VirtualDriveList(nullptr, &qrapi::VirtualDriveListRequest::default_instance(), &vl)},
        {"VirtualDriveListID",
         service->VirtualDriveListID(nullptr, &qrapi::VirtualDriveListIDRequest::default_instance(), &vli)},
        {"VirtualDriveDescribe",
         service->VirtualDriveDescribe(nullptr, &qrapi::VirtualDriveDescribeRequest::default_instance(), &vdd)},
    };
    for (const auto& [rpc, st] : results) {
        SCOPED_TRACE(rpc);
        expect_status(st, grpc::UNAVAILABLE, "Service not activated");
        EXPECT_TRUE(logged(spdlog::level::err, rpc + ": Service not activated"));
    }
    // Sizes cannot be negative, so a sum of 0 means that both replies stayed empty.
    EXPECT_EQ(dl.drive_groups_size() + vl.virtual_drives_size(), 0);
}

}  // namespace
