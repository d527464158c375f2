// Listing and describing physical drives: the selection of PhysicalDriveList, the fields of the
// info and detail records, rebuild progress, texts, the SMART page, and the boot-drive mirror's
// members beside the managed drives.
#include "server/api/physical_drive_info.h"
#include "server/api/qorin_front_ends.h"

#include "server/config/resource_id_ranges.h"
#include "server/md/qorin_md_drive.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "tests/support/service_fixture.h"

#include <grpcpp/grpcpp.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

namespace {

// Calls the service's list and describe handlers directly on records the fixture builds by hand,
// and compares the replies with the same maps and drive objects the handlers read. The fixture
// marks the service initialised itself, since the handlers refuse with UNAVAILABLE until then.
// Tests change a drive, the group or the mirror's records and ask again, so a reply reflects the
// state at the time of the call. Later tests take the same answers from an MD array's sysfs
// attributes and through a gRPC server on a started service. The last ones check the text,
// estimate and SMART page conversions alone, with no service behind them.
std::vector<int32_t> ids_of(const qrapi::PhysicalDriveListReply& rep) {
    std::vector<int32_t> ids;
    for (const auto& pd : rep.physical_drives()) ids.push_back(pd.pd_id());
    return ids;
}

// Four managed drives, the first two in a RAID 1 group (id 0); the boot mirror's group 8 with
// members 32 (in the group record, found in /sys/block) and 33 (not in the group, so absent from
// the live status).
class PDListTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        load_controllers();
        drives = add_drives(4);
        group = create_group(qrapi::DGM_RAID1, {drives[0], drives[1]}, 0);
        ASSERT_TRUE(group);
        // No start-up runs here, so the flag is set by hand; while it is false the three handlers
        // answer "Service not activated".
        service->initialized = true;
        service->md_drive = std::make_shared<QorinMDDrive>();
        qrapi::MDDriveGroup& dg = service->md_drive->dg_map[QORIN_MD_DG_START];
        dg.set_id(QORIN_MD_DG_START);
        // Both members name the group, but only 32 is also entered in the group's own pds map
        // below. That one difference gives 32 a live state and a device path and leaves 33 without
        // them.
        for (uint32_t id : {32u, 33u}) {
            qrapi::MDPhysicalDrive& m = service->md_drive->pd_map[id];
            m.set_id(static_cast<int32_t>(id));
            m.set_dg_id(QORIN_MD_DG_START);
            // The trailing blanks are deliberate input: the list returns this GUID as stored,
            // while the description returns "nqn.boot:32" for member 32. The model loses its
            // blanks already in the list.
            m.set_guid("nqn.boot:" + std::to_string(id) + "  ");
            m.set_model("BootModel  ");
            m.set_capacity(1 << 20);
            m.set_uuid(0x1000 + id);
        }
        (*dg.mutable_pds())[32] = "nqn.boot:32";
        write_file("/sys/block/nvme9n1/device/subsysnqn", "nqn.boot:32\n");
    }
    // The path is appended as text because joining an absolute path with the filesystem operator
    // would discard the root. The temporary stream closes at the end of its statement, so the
    // content is on disk before a handler reads it.
    void write_file(const std::string& path, const std::string& text) {
        const std::filesystem::path p = machine.root + path;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    // The server context is null, so this direct call works only as long as the handler does not
    // use its context. The same holds for describe.
    grpc::Status list(bool all, bool free, int32_t dg_id, qrapi::PhysicalDriveListReply& rep) {
        qrapi::PhysicalDriveListRequest req;
        req.set_all(all);
        req.set_free(free);
        req.set_dg_id(dg_id);
        return service->PhysicalDriveList(nullptr, &req, &rep);
    }
    grpc::Status describe(int32_t pd_id, qrapi::PhysicalDriveDescribeReply& rep) {
        qrapi::PhysicalDriveDescribeRequest req;
        req.set_pd_id(pd_id);
        return service->PhysicalDriveDescribe(nullptr, &req, &rep);
    }
    // The managed drives' ids in GUID order, those of `keep` only.
    std::vector<int32_t> managed(const std::function<bool(const QorinPhysicalDrive&)>& keep) {
        // The expected ids come from walking the service's own map, so the order is the map's and
        // does not depend on the order in which the drives were added.
        std::vector<int32_t> ids;
        for (const auto& [guid, pd] : service->pds)
            if (keep(*pd)) ids.push_back(pd->pd_id);
        return ids;
    }
    // The whole line must match at warning level; a line that merely contains the text, or has it
    // at another level, does not count.
    bool warned(const std::string& text) const {
        for (const auto& line : log.lines())
            if (line.level == spdlog::level::warn && line.text == text) return true;
        return false;
    }
    std::vector<std::shared_ptr<MemoryDrive>> drives;
    std::shared_ptr<QorinDriveGroup> group;
};

// Expected ids are computed by predicates over the current drives rather than written out, so the
// cases hold whatever ids the fixture's drives receive. Only the mirror's members 32 and 33 are
// fixed numbers.
TEST_F(PDListTest, SelectionByAllFreeAndGroup) {
    auto any = [](const QorinPhysicalDrive&) { return true; };
    auto unassigned = [](const QorinPhysicalDrive& pd) { return pd.dg_id < 0; };
    auto in_dg0 = [](const QorinPhysicalDrive& pd) { return pd.dg_id == 0; };
    auto free_or_dg0 = [](const QorinPhysicalDrive& pd) { return pd.dg_id < 0 || pd.dg_id == 0; };
    auto none = [](const QorinPhysicalDrive&) { return false; };
    // Takes the ids by value, so the caller's list stays as it was, and puts the members after the
    // managed drives, which is where the reply must have them.
    auto plus_boot = [](std::vector<int32_t> ids) {
        ids.insert(ids.end(), {32, 33});
        return ids;
    };
    struct Case {
        const char* what;
        bool all, free;
        int32_t dg_id;
        std::vector<int32_t> ids;
    };
    // Group id 7 names nothing, so those rows show that an unknown id is no error once all or free
    // is set. Free with group 0 is a union: drives 2 and 3 for being unassigned plus 0 and 1 for
    // their group, which gives the four managed drives but not the mirror's members.
    const Case cases[] = {
        {"all: every drive in GUID order, then the members", true, false, 7, plus_boot(managed(any))},
        {"all and free", true, true, 7, plus_boot(managed(any))},
        {"free with a group id that names nothing", false, true, 7, managed(unassigned)},
        {"free with group 0 also lists group 0", false, true, 0, managed(free_or_dg0)},
        {"group 0", false, false, 0, managed(in_dg0)},
        {"the boot group", false, false, QORIN_MD_DG_START, plus_boot(managed(none))},
        {"free never lists the members", false, true, QORIN_MD_DG_START, managed(unassigned)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qrapi::PhysicalDriveListReply rep;
        ASSERT_TRUE(list(c.all, c.free, c.dg_id, rep).ok());
        EXPECT_EQ(ids_of(rep), c.ids);
    }

    // With neither all nor free, the group id is the only selector, so the id 7 that passed above
    // is now refused and nothing is put into the reply.
    qrapi::PhysicalDriveListReply rep;
    grpc::Status st = list(false, false, 7, rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "DG7 not found");
    EXPECT_EQ(rep.physical_drives_size(), 0);

    // Members 32 and 33 stay in pd_map and still name group 8. The refusal shows that the group's
    // record decides whether the group exists, not members that point to it.
    service->md_drive->dg_map.clear();
    st = list(false, false, QORIN_MD_DG_START, rep);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "DG8 not found");
}

TEST_F(PDListTest, ListIDsAndRefusalsBeforeInitialisation) {
    qrapi::PhysicalDriveListIDReply ids;
    ASSERT_TRUE(service->PhysicalDriveListID(nullptr, nullptr, &ids).ok());
    // The mirror's members exist at this point but are not expected: this call lists the managed
    // drives alone, unlike a list with all set.
    const auto expected = managed([](const QorinPhysicalDrive&) { return true; });
    EXPECT_EQ(std::vector<int32_t>(ids.pd_ids().begin(), ids.pd_ids().end()), expected);

    // The fixture's records stay in place, so the refusals below depend on this flag alone and not
    // on missing drives.
    service->initialized = false;
    qrapi::PhysicalDriveListReply list_rep;
    qrapi::PhysicalDriveDescribeReply desc_rep;
    qrapi::PhysicalDriveListIDReply ids_rep;
    // Elements of a braced list are evaluated in order, so the three requests have all run before
    // the first check. The replies are separate so that the two checked at the end show what their
    // own call left in them.
    const std::pair<const char*, grpc::Status> results[] = {
        {"PhysicalDriveList", list(true, false, 0, list_rep)},
        {"PhysicalDriveListID", service->PhysicalDriveListID(nullptr, nullptr, &ids_rep)},
        {"PhysicalDriveDescribe", describe(drives[0]->pd_id, desc_rep)},
    };
    for (const auto& [rpc, st] : results) {
        SCOPED_TRACE(rpc);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(st.error_message(), "Service not activated");
        // The log is searched as a whole because it holds the lines of all three calls; the RPC's
        // name at the start of the text tells them apart.
        bool logged = false;
        for (const auto& line : log.lines())
            logged |= line.level == spdlog::level::err && line.text == std::string(rpc) + ": Service not activated";
        EXPECT_TRUE(logged);
    }
    EXPECT_EQ(list_rep.physical_drives_size(), 0);
    EXPECT_FALSE(desc_rep.has_physical_drive_detail());
}

// Uses a drive outside the group, so the group fields must show their empty values (-1 and
// DGS_UNKNOWN) while the drive's own fields carry what is set here.
TEST_F(PDListTest, ManagedDriveFields) {
    MemoryDrive& pd = *drives[2];
    // The explicit length 10 covers "Model", the NUL and "junk"; without it the string would end
    // at the NUL and the cut would not be tested.
    pd.model = std::string("Model\0junk", 10);
    pd.serial = "S123";
    pd.numa_node = 1;
    pd.sed_state = 0;
    pd.vwc = qrapi::ES_ENABLED;
    pd.flags |= qrapi::PDF_LOCATING | qrapi::PDF_VWC_ALWAYS_ON | qrapi::PDF_DISCARD_ZERO_SUPPORTED |
                qrapi::PDF_WRITE_UNCOR | qrapi::PDF_UNSAFE_ACTION_TAKEN;
    // Byte 0 of the page is the critical warning and byte 5 the percentage used, so the info
    // record must show 4 and a wearout of 42.
    pd.smart_log.bytes[0] = 0x04;
    pd.smart_log.bytes[5] = 42;
    // The temperature is given beside the page, not in it; the description's SMART log must report
    // this 35.
    pd.smart_extra.temperature = 35;
    // In a hotspare set -1 stands for global and the other numbers are group ids, which gives the
    // text "global, 2, 5".
    service->hotspare_mgr->set_hotspare(drives[2], {-1, 2, 5});

    qrapi::PhysicalDriveListReply rep;
    ASSERT_TRUE(list(false, true, 7, rep).ok());
    // Points into the reply, so it is valid only while that reply lives unchanged; the second
    // request further down therefore fills a reply of its own.
    const qrapi::PhysicalDriveInfo* info = nullptr;
    for (const auto& i : rep.physical_drives())
        if (i.pd_id() == pd.pd_id) info = &i;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->model(), "Model");
    EXPECT_EQ(info->serial(), "S123");
    EXPECT_EQ(info->guid(), pd.guid);
    EXPECT_EQ(info->dg_id(), -1);
    EXPECT_EQ(info->dg_state(), qrapi::DGS_UNKNOWN);
    EXPECT_EQ(info->numa_node(), 1);
    EXPECT_EQ(info->sed_state(), "Unknown");
    EXPECT_EQ(info->hotspare(), "global, 2, 5");
    EXPECT_EQ(info->wearout(), 42);
    EXPECT_EQ(info->critical_warning(), 4);
    EXPECT_TRUE(info->is_locating());
    EXPECT_TRUE(info->vwc_always_on());
    EXPECT_TRUE(info->support_discard_zero());
    EXPECT_TRUE(info->support_write_uncor());
    EXPECT_TRUE(info->assumed_clean());
    // Outside a rebuild the end position is the largest 64-bit value rather than 0, and the two
    // related ids are -1.
    EXPECT_EQ(info->rebuild_end_pos(), ~0ull);
    EXPECT_EQ(info->rebuilding_dg_id(), -1);
    EXPECT_EQ(info->copy_src_pdid(), -1);

    // The supporting flag PDF_WRITE_UNCOR stays set, so this shows that the disabling flag
    // overrides it in the reported value.
    pd.flags |= qrapi::PDF_DISABLE_WRUNCOR;
    qrapi::PhysicalDriveListReply again;
    ASSERT_TRUE(list(false, true, 7, again).ok());
    for (const auto& i : again.physical_drives()) {
        if (i.pd_id() == pd.pd_id) {
            EXPECT_FALSE(i.support_write_uncor());
        }
    }

    // The description is a different message from the list's info record: discard support is an
    // enable state here instead of a bool, and the SMART page appears split into fields.
    qrapi::PhysicalDriveDescribeReply desc;
    ASSERT_TRUE(describe(pd.pd_id, desc).ok());
    const auto& d = desc.physical_drive_detail();
    EXPECT_EQ(d.model(), "Model");
    EXPECT_EQ(d.hotspare(), "global, 2, 5");
    EXPECT_EQ(d.support_discard_zero(), qrapi::ES_ENABLED);
    EXPECT_EQ(d.smart_log().percent_used(), 42u);
    EXPECT_EQ(d.smart_log().temperature(), 35u);
    EXPECT_EQ(d.slot_id(), pd.slot_id);
    EXPECT_EQ(d.uuid(), pd.uuid);

    // The group's members report the group's state, and the hotspare set on the unassigned drive
    // must not show up on them.
    qrapi::PhysicalDriveListReply member_rep;
    ASSERT_TRUE(list(false, false, 0, member_rep).ok());
    for (const auto& i : member_rep.physical_drives()) {
        EXPECT_EQ(i.dg_state(), group->state);
        EXPECT_EQ(i.hotspare(), "");
    }
}

// The two records differ on purpose for the same member: the list shows 32 as slot id and the
// stored uuid 0x1020, while the description gives slot id -1 and uuid 0.
TEST_F(PDListTest, BootMembersInListAndDescription) {
    qrapi::PhysicalDriveListReply rep;
    ASSERT_TRUE(list(false, false, QORIN_MD_DG_START, rep).ok());
    ASSERT_EQ(rep.physical_drives_size(), 2);
    const auto& m32 = rep.physical_drives(0);
    EXPECT_EQ(m32.slot_id(), 32);
    EXPECT_EQ(m32.uuid(), 0x1000u + 32);
    EXPECT_EQ(m32.guid(), "nqn.boot:32  ");  // as stored
    EXPECT_EQ(m32.model(), "BootModel");
    // The capacity is kept in bytes and reported in 512-byte sectors: 1048576 >> 9 is 2048.
    EXPECT_EQ(m32.sector_num(), (1u << 20) >> 9);
    EXPECT_EQ(m32.devpath(), "/dev/nvme9n1");
    EXPECT_NE(m32.state(), qrapi::PDS_UNKNOWN);
    EXPECT_EQ(m32.wearout(), -1);
    EXPECT_EQ(m32.copy_src_pdid(), -1);
    // Member 33 is still listed from its stored record; only the values taken from the live status
    // fall back to unknown, empty or -1, and a warning is logged.
    const auto& m33 = rep.physical_drives(1);
    EXPECT_EQ(m33.state(), qrapi::PDS_UNKNOWN);
    EXPECT_EQ(m33.devpath(), "");
    EXPECT_EQ(m33.numa_node(), -1);
    EXPECT_TRUE(warned("Not found pd33 in MD boot drive status"));

    qrapi::PhysicalDriveDescribeReply desc;
    ASSERT_TRUE(describe(32, desc).ok());
    const auto& d = desc.physical_drive_detail();
    EXPECT_EQ(d.pd_id(), 32);
    EXPECT_EQ(d.slot_id(), -1);
    EXPECT_EQ(d.vwc(), qrapi::ES_UNKNOWN);
    EXPECT_EQ(d.uuid(), 0u);
    EXPECT_FALSE(d.has_smart_log());
    EXPECT_EQ(d.guid(), "nqn.boot:32");
    EXPECT_EQ(d.devpath(), "/dev/nvme9n1");
    EXPECT_EQ(d.dg_state(), service->md_drive->get_status().state);
    EXPECT_EQ(d.wearout(), -1);
    EXPECT_EQ(d.hotspare(), "");
    EXPECT_EQ(d.sed_state(), "");

    // The reply still holds member 32's record, so the unknown state also shows that nothing of
    // the earlier answer is kept for a member absent from the live status.
    ASSERT_TRUE(describe(33, desc).ok());
    EXPECT_EQ(desc.physical_drive_detail().state(), qrapi::PDS_UNKNOWN);
}

TEST_F(PDListTest, DescribeRefusals) {
    qrapi::PhysicalDriveDescribeReply rep;
    // A stored record whose drive object is gone, no member of that id.
    const int32_t gone = drives[3]->pd_id;
    // Only the service's map entry goes; the fixture's own pointer keeps the drive object alive,
    // and with it the GUID passed here as the key.
    service->pds.erase(drives[3]->guid);
    struct Case {
        const char* what;
        int32_t pd_id;
    };
    // Indexing creates member 34. Its group 9 has no entry in dg_map, which holds group 8 alone,
    // so a member record by itself is not enough to be described.
    service->md_drive->pd_map[34].set_dg_id(9);  // a member whose group record is missing
    for (const Case& c : {Case{"record without drive", gone}, Case{"no record, no member", 20},
                          Case{"member of an unrecorded group", 34}, Case{"negative id", -1}}) {
        SCOPED_TRACE(c.what);
        const grpc::Status st = describe(c.pd_id, rep);
        EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
        EXPECT_EQ(st.error_message(), "PD" + std::to_string(c.pd_id) + " not found");
        EXPECT_FALSE(rep.has_physical_drive_detail());
    }
}

// Calls the progress function directly on one group member. The rows show that an end position
// needs the drive in PDS_REBUILD together with either a recovering or resyncing group or a
// copyback onto this drive.
TEST_F(PDListTest, RebuildProgress) {
    MemoryDrive& dst = *drives[1];
    dst.rebuild_pos = 4096;
    // The last four fields are expectations. Where has_end is false the end must be the largest
    // 64-bit value, and where estimate is false the time must be 0.
    struct Case {
        const char* what;
        qrapi::PhysicalDriveState pd_state;
        qrapi::DriveGroupState dg_state;
        bool copyback;
        uint64_t rate_end;
        bool has_end;
        int32_t rebuilding_dg;
        int32_t copy_src;
        bool estimate;
    };
    // The group is named as rebuilding only in the resync row, and a source drive only in the
    // copyback row. The last row has a recovering group, a copyback and a rate end all at once and
    // still reports none of them, because the drive's own state is checked too.
    const Case cases[] = {
        {"optimal group, no copyback", qrapi::PDS_REBUILD, qrapi::DGS_OPTIMAL, false, 0, false, -1, -1, false},
        {"recovery without a rate end", qrapi::PDS_REBUILD, qrapi::DGS_RECOVERY, false, 0, true, -1, -1, false},
        {"resync with a rate", qrapi::PDS_REBUILD, qrapi::DGS_RESYNC, false, 1 << 20, true, 0, -1, true},
        {"copyback destination", qrapi::PDS_REBUILD, qrapi::DGS_OPTIMAL, true, 0, true, -1, drives[0]->pd_id,
         false},
        {"not in rebuild", qrapi::PDS_ONLINE, qrapi::DGS_RECOVERY, true, 1 << 20, false, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dst.state = c.pd_state;
        group->state = c.dg_state;
        // The rows share one group, so copyback and rate are cleared on each pass; otherwise the
        // copyback row would leak its source into later ones.
        group->copyback = {};
        // The drive named first is the source and the second the destination, so drives[1] must
        // report the id of drives[0].
        if (c.copyback) group->copyback = CopybackTask{true, drives[0], drives[1], false};
        group->rebuild_rate = {};
        // An end of 0 means there is no rate to estimate from: the recovery row then has an end
        // position but an estimate of 0.
        group->rebuild_rate.end = c.rate_end;
        group->rebuild_rate.last_pos = 0;
        group->rebuild_rate.rate = 100.0f;
        group->rebuild_rate.samples = 1;
        group->rebuild_rate.last_time = 1;

        const PDRebuildProgress p = pd_rebuild_progress(*service, dst);
        // The current position is passed on in each row, even when the drive is not in rebuild; it
        // means progress only together with an end position.
        EXPECT_EQ(p.cur_pos, 4096u);
        EXPECT_EQ(p.end_pos, c.has_end ? group->get_sync_end_pos() : ~0ull);
        EXPECT_EQ(p.rebuilding_dg_id, c.rebuilding_dg);
        EXPECT_EQ(p.copy_src_pdid, c.copy_src);
        if (c.estimate) {
            // The expected value uses the same conversion as the code under test, so the check for
            // more than 0 is what rules out both sides being zero.
            EXPECT_EQ(p.estimate_time, estimate_seconds(group->rebuild_rate.estimate_time()));
            EXPECT_GT(p.estimate_time, 0u);
        } else {
            EXPECT_EQ(p.estimate_time, 0u);
        }
        // The copyback's source reports no source of its own.
        EXPECT_EQ(pd_rebuild_progress(*service, *drives[0]).copy_src_pdid, -1);
    }
}

// An MD-backed member in rebuild reports its MD group's sync progress; the member in sync its own.
// The group's id selects its members.
TEST_F(PDListTest, MDBackedRebuildTakesTheArraysSyncProgress) {
    auto md = add_md_group(2);
    ASSERT_TRUE(md);
    const std::string array = md_arrays.at(md->dg_id);
    QorinPhysicalDrive& rebuilding = *md->pds[1];
    // Dropping five characters turns "/dev/name" into the bare device name used in the array's
    // sysfs tree.
    md_sysfs.set_group_member(array, rebuilding.dev_path.substr(5), "spare", "1024");
    md_sysfs.set_attr(array, "degraded", "1");
    // The pair reads as position and end: the rebuilding member must report 2048 and 8192, while
    // the member in sync keeps 0 and the largest 64-bit value.
    md_sysfs.set_attr(array, "sync_completed", "2048 / 8192");
    // The steps go from source to derived state: the attributes written above are taken into the
    // group, then the drive's state is evaluated, then the group's. The two asserts stop the test
    // if this did not lead to a rebuild, as the positions below are expected only in that state.
    md->update_md_info(true);
    rebuilding.state_dirty = true;
    rebuilding.revalidate_state(false);
    md->revalidate_state();
    ASSERT_EQ(rebuilding.state, qrapi::PDS_REBUILD);
    ASSERT_EQ(md->state, qrapi::DGS_RECOVERY);

    qrapi::PhysicalDriveListReply rep;
    ASSERT_TRUE(list(false, false, md->dg_id, rep).ok());
    ASSERT_EQ(rep.physical_drives_size(), 2);
    for (const auto& info : rep.physical_drives()) {
        SCOPED_TRACE(info.pd_id());
        EXPECT_EQ(info.dg_id(), md->dg_id);
        const bool in_rebuild = info.pd_id() == rebuilding.pd_id;
        EXPECT_EQ(info.rebuild_cur_pos(), in_rebuild ? 2048u : 0u);
        EXPECT_EQ(info.rebuild_end_pos(), in_rebuild ? 8192u : ~0ull);
        // The group is recovering, not resyncing, so no group id is reported although the member
        // is in rebuild.
        EXPECT_EQ(info.rebuilding_dg_id(), -1);
    }
    qrapi::PhysicalDriveDescribeReply desc;
    ASSERT_TRUE(describe(rebuilding.pd_id, desc).ok());
    EXPECT_EQ(desc.physical_drive_detail().state(), qrapi::PDS_REBUILD);
    EXPECT_EQ(desc.physical_drive_detail().rebuild_cur_pos(), 2048u);
    EXPECT_EQ(desc.physical_drive_detail().rebuild_end_pos(), 8192u);
}

// A gRPC client of the public front end lists and describes the drives of a started service on two
// emulated PCIe NVMe drives.
using PDListOverGrpcTest = ServiceDrivesTest<2>;

// The drive records are stored before the service starts, so the drives come from a real start-up
// and not from hand-made objects as in the tests above.
TEST_F(PDListOverGrpcTest, ListAndDescribeTheMachinesDrives) {
    store_drives(2);
    ASSERT_EQ(initialize(), 0);
    // The builder keeps only a pointer to the front end, so it must outlive the server; being
    // declared first, it is destroyed last.
    QorinPublicService front(service);
    grpc::ServerBuilder builder;
    builder.RegisterService(&front);
    // No listening port is added: the stub reaches the server through the in-process channel
    // alone, so the test cannot clash over a port.
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    auto stub = qrapi::QorinAPIPublic::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

    qrapi::PhysicalDriveListRequest req;
    req.set_all(true);
    qrapi::PhysicalDriveListReply rep;
    // A client context serves a single call, which is why the list, each description and the
    // refused request have their own.
    grpc::ClientContext list_ctx;
    ASSERT_TRUE(stub->PhysicalDriveList(&list_ctx, req, &rep).ok());
    // Collecting the GUIDs in a set makes the comparison with the two emulated drives independent
    // of the reply's order.
    std::set<std::string> guids;
    for (const auto& info : rep.physical_drives()) {
        guids.insert(info.guid());
        EXPECT_EQ(info.type(), qrapi::PDT_NVME_PCI);
        EXPECT_EQ(info.state(), qrapi::PDS_UNCONFIGURED_GOOD);
        EXPECT_EQ(info.dg_id(), -1);
    }
    EXPECT_EQ(guids, (std::set<std::string>{machine.drives->drive(0).nqn(), machine.drives->drive(1).nqn()}));

    // Each listed drive is described by its id, and fields present in both messages must agree, so
    // the two handlers cannot drift apart unnoticed.
    for (const auto& info : rep.physical_drives()) {
        SCOPED_TRACE(info.pd_id());
        qrapi::PhysicalDriveDescribeRequest dreq;
        dreq.set_pd_id(info.pd_id());
        qrapi::PhysicalDriveDescribeReply drep;
        grpc::ClientContext ctx;
        ASSERT_TRUE(stub->PhysicalDriveDescribe(&ctx, dreq, &drep).ok());
        const auto& d = drep.physical_drive_detail();
        EXPECT_EQ(d.guid(), info.guid());
        EXPECT_EQ(d.model(), info.model());
        EXPECT_FALSE(d.model().empty());
        EXPECT_EQ(d.sector_num(), info.sector_num());
        EXPECT_GT(d.sector_num(), 0u);
        EXPECT_EQ(d.uuid(), info.uuid());
        EXPECT_TRUE(d.has_smart_log());
    }

    // Id 20 belongs to no drive; the handler's status code and text must reach the client
    // unchanged.
    qrapi::PhysicalDriveDescribeRequest missing;
    missing.set_pd_id(20);
    qrapi::PhysicalDriveDescribeReply none;
    grpc::ClientContext missing_ctx;
    const grpc::Status st = stub->PhysicalDriveDescribe(&missing_ctx, missing, &none);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(st.error_message(), "PD20 not found");
    server->Shutdown();
}

TEST(PDInfoTexts, EstimateHotspareSedAndModelTexts) {
    const float inf = std::numeric_limits<float>::infinity();
    // Fractions are cut, not rounded: 1.9 gives 1 and 3600.5 gives 3600. NaN and negative values
    // give 0. A value beyond 64 bits, such as 1e30, gives the maximum, because converting such a
    // float directly is undefined in C++.
    const std::pair<float, uint64_t> estimates[] = {
        {std::nanf(""), 0}, {-5.0f, 0}, {-inf, 0}, {0.0f, 0}, {1.9f, 1}, {3600.5f, 3600}, {1e30f, UINT64_MAX},
        {inf, UINT64_MAX},
    };
    for (const auto& [in, out] : estimates) EXPECT_EQ(estimate_seconds(in), out) << in;

    // Group ids come out in ascending order whatever order they were given in, so {5, 2} reads "2,
    // 5", and an empty set gives an empty text.
    EXPECT_EQ(hotspare_text({-1, 2, 5}), "global, 2, 5");
    EXPECT_EQ(hotspare_text({5, 2}), "2, 5");
    EXPECT_EQ(hotspare_text({-1}), "global");
    EXPECT_EQ(hotspare_text({}), "");

    // A state outside the known values, here 7, gets the same text as 0.
    const std::pair<uint32_t, const char*> sed[] = {
        {0, "Unknown"}, {1, "Not Supported"}, {2, "Unlocked"}, {3, "Locked"}, {7, "Unknown"}};
    for (const auto& [state, text] : sed) EXPECT_EQ(pd_sed_text(state), text);

    EXPECT_EQ(text_before_nul(std::string("ab\0cd", 5)), "ab");
    // Only blanks at the end are removed; the one inside "m 1" stays, and a text of blanks alone
    // becomes empty.
    EXPECT_EQ(text_without_trailing_blanks("m 1  "), "m 1");
    EXPECT_EQ(text_without_trailing_blanks("   "), "");
}

// A crafted page: each field's bytes hold a value of their own; the 16-byte counters exceed 2^64.
TEST(PDInfoTexts, SmartPageSplitsIntoFields) {
    // Value initialisation zeroes the page, so bytes not written below stay 0.
    qorin_nvme_smart_log page{};
    // Writes the n low bytes of v with the least significant first: put(1, 300, 2) stores 0x2c at
    // byte 1 and 0x01 at byte 2.
    auto put = [&](size_t off, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) page.bytes[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, 0x1f, 1);
    // The page's own temperature is set to 300 so that it differs from the 27 passed to
    // fill_smart_log; the result must be the passed value.
    put(1, 300, 2);
    put(3, 90, 1);
    put(4, 10, 1);
    put(5, 7, 1);
    put(6, 3, 1);
    // Ten 16-byte counters follow one another from byte 32, low half first. For k = 9 the halves
    // start at 176 and 184, so the last one ends at 191, just before the field at 192. The high
    // half k + 1 is never 0, so a dropped or swapped half is noticed.
    for (size_t k = 0; k < 10; ++k) {
        put(32 + 16 * k, 0x0102030405060700ull + k, 8);
        put(40 + 16 * k, k + 1, 8);
    }
    put(192, 0x11223344, 4);
    put(196, 0x55667788, 4);
    put(216, 1001, 4);
    put(220, 1002, 4);
    put(224, 1003, 4);
    put(228, 1004, 4);
    qrapi::NVMeSMARTLog log;
    fill_smart_log(page, 27, &log);

    EXPECT_EQ(log.critical_warning(), 0x1fu);
    EXPECT_EQ(log.temperature(), 27u);
    EXPECT_EQ(log.available_spare(), 90u);
    EXPECT_EQ(log.spare_thresh(), 10u);
    EXPECT_EQ(log.percent_used(), 7u);
    EXPECT_EQ(log.endurance_group_critical_warning_summary(), 3u);
    // The order must be that of the counters in the page, since index k is compared with the
    // values written at offset 32 + 16 * k.
    const std::pair<uint64_t, uint64_t> counters[] = {
        {log.data_units_read_low(), log.data_units_read_high()},
        {log.data_units_written_low(), log.data_units_written_high()},
        {log.host_reads_low(), log.host_reads_high()},
        {log.host_writes_low(), log.host_writes_high()},
        {log.controller_busy_time_low(), log.controller_busy_time_high()},
        {log.power_cycles_low(), log.power_cycles_high()},
        {log.power_on_hours_low(), log.power_on_hours_high()},
        {log.unsafe_shutdown_low(), log.unsafe_shutdown_high()},
        {log.media_errors_low(), log.media_errors_high()},
        {log.number_of_error_log_entries_low(), log.number_of_error_log_entries_high()},
    };
    for (size_t k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(counters[k].first, 0x0102030405060700ull + k);
        EXPECT_EQ(counters[k].second, k + 1);
    }
    EXPECT_EQ(log.warning_composite_temperature_time(), 0x11223344u);
    EXPECT_EQ(log.critical_composite_temperature_time(), 0x55667788u);
    EXPECT_EQ(log.thermal_temperature_1_transition_count(), 1001u);
    EXPECT_EQ(log.thermal_temperature_2_transition_count(), 1002u);
    EXPECT_EQ(log.thermal_temperature_1_total_time(), 1003u);
    EXPECT_EQ(log.thermal_temperature_2_total_time(), 1004u);

    // The log's temperature is unsigned, so -5 must be held at 0 instead of turning into a huge
    // number.
    fill_smart_log(page, -5, &log);  // below freezing: no wrapped count
    EXPECT_EQ(log.temperature(), 0u);
}

}  // namespace
