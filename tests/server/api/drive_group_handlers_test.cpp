// Drive-group creation and deletion on the service fixture: the member, controller and space rules,
// the new group with its undo, the controller choice, and the per-id deletion answers.
#include "server/api/dg_space_rule.h"
#include "server/api/qorin_front_ends.h"

#include "tests/support/logged_events.h"
#include "tests/server/api/api_handler_fixture.h"

#include "server/config/event_types.h"
#include "server/md/qorin_md_drive.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/kmod/qorin_kmod_ioctl.h"

#include <grpcpp/grpcpp.h>

#include <cerrno>

namespace {

// The group events among those logged from `from` on (drive state changes are left out).
std::vector<LoggedEvent> group_events(size_t from) {
    std::vector<LoggedEvent> out;
    // Events are kept in logging order, so a comparison with the returned vector checks their
    // order and number as well as their content.
    for (auto& e : logged_events(from))
        if (e.first == TQ_RAID_DG_CREATED || e.first == TQ_RAID_DG_DELETED || e.first == TQ_RAID_PD_DELETED)
            out.push_back(std::move(e));
    return out;
}

TEST(DGCreateRulesTest, MemberCountPerMode) {
    struct Case {
        qrapi::DriveGroupMode mode;
        int refused;   // the largest refused count below the first valid one
        int accepted;  // the smallest valid count
    };
    // Each row brackets the smallest valid count with its neighbour: RAID5 must refuse 2 drives
    // and take 3, RAID6 must refuse 3 and take 4.
    for (const Case& c : {Case{qrapi::DGM_RAID0, 0, 1}, Case{qrapi::DGM_RAID1, 1, 2}, Case{qrapi::DGM_RAID10, 1, 2},
                          Case{qrapi::DGM_RAID5, 2, 3}, Case{qrapi::DGM_RAID6, 3, 4}}) {
        SCOPED_TRACE(c.mode);
        EXPECT_FALSE(QorinService::_dg_valid_pd_count(c.mode, c.refused));
        EXPECT_TRUE(QorinService::_dg_valid_pd_count(c.mode, c.accepted));
    }
    // A minimum alone does not describe RAID10: 2 and 4 drives pass while 3, which is above the
    // minimum, is refused.
    EXPECT_FALSE(QorinService::_dg_valid_pd_count(qrapi::DGM_RAID10, 3));
    EXPECT_TRUE(QorinService::_dg_valid_pd_count(qrapi::DGM_RAID10, 4));
    // Four drives satisfy RAID10 and RAID6 in the checks above, so these refusals come from the
    // mode itself, including a value that the enum does not name.
    EXPECT_FALSE(QorinService::_dg_valid_pd_count(qrapi::DGM_UNKNOWN, 4));
    EXPECT_FALSE(QorinService::_dg_valid_pd_count(static_cast<qrapi::DriveGroupMode>(77), 4));
}

TEST(DGCreateRulesTest, SpaceBoundaries) {
    // 32 MiB left after one 8 KiB reserve; a member past 512 MiB pays two reserves.
    const uint64_t exact = DG_MIN_DATA_BYTES + 8192;
    // The journal adds its own size and a second 8 KiB reserve, so this limit is not simply
    // `exact` plus the journal.
    const uint64_t exact_journal = DG_MIN_DATA_BYTES + DG_JOURNAL_BYTES + 2 * 8192;
    struct Case {
        uint64_t bytes;
        bool journal;
        DGSpaceCheck want;
    };
    // Each limit is tried at its exact size and one byte below. The sizes 0 and 4096 are smaller
    // than a single 8 KiB reserve; an unsigned subtraction without a prior check would wrap there
    // to a huge number and report a fit.
    for (const Case& c : {Case{exact, false, DGSpaceCheck::FITS}, Case{exact - 1, false, DGSpaceCheck::NO_SPACE},
                          Case{exact, true, DGSpaceCheck::NO_SPACE_FOR_JOURNAL},
                          Case{exact_journal, true, DGSpaceCheck::FITS},
                          Case{exact_journal - 1, true, DGSpaceCheck::NO_SPACE_FOR_JOURNAL},
                          Case{0, false, DGSpaceCheck::NO_SPACE}, Case{4096, true, DGSpaceCheck::NO_SPACE_FOR_JOURNAL}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(dg_check_space(c.bytes, c.journal), c.want);
    }
}

// The helpers call the service methods directly with a null server context, so the tests see the
// handler's own status. Only the last test goes through a gRPC server.
class DriveGroupHandlersTest : public ApiHandlerTest {
protected:
    // Ids come out in the order of the drives, so `ids(drives)[i]` belongs to `drives[i]`; the
    // refusal messages rely on this.
    static std::vector<uint32_t> ids(const std::vector<std::shared_ptr<MemoryDrive>>& drives) {
        std::vector<uint32_t> out;
        for (const auto& pd : drives) out.push_back(static_cast<uint32_t>(pd->pd_id));
        return out;
    }
    // The default controller id of -1 names no controller and leaves the choice to the service,
    // while 0 and above ask for that controller.
    grpc::Status create(qrapi::DriveGroupMode mode, const std::vector<uint32_t>& pd_ids, int ctlr = -1,
                        bool journal = false, qrapi::DriveGroupCreateReply* reply = nullptr) {
        qrapi::DriveGroupCreateRequest req;
        req.set_mode(mode);
        for (uint32_t id : pd_ids) req.add_pd_ids(id);
        req.set_controller_id(ctlr);
        req.set_create_journal(journal);
        req.set_skip_pd_dealloc(true);
        // Stands in when the caller passes no reply, so the handler has an object to write to in
        // every case.
        qrapi::DriveGroupCreateReply own;
        return service->DriveGroupCreate(nullptr, &req, reply ? reply : &own);
    }
    // The call as a whole is expected to succeed even when some ids cannot be deleted, because
    // those are reported one by one in `failed_dgs`. The check is an EXPECT since gtest's ASSERT
    // macros return without a value and cannot be used in a function that returns one.
    qrapi::DriveGroupDeleteReply remove(const std::vector<uint32_t>& dg_ids) {
        qrapi::DriveGroupDeleteRequest req;
        for (uint32_t id : dg_ids) req.add_dg_ids(id);
        qrapi::DriveGroupDeleteReply reply;
        EXPECT_TRUE(service->DriveGroupDelete(nullptr, &req, &reply).ok());
        return reply;
    }
};

TEST_F(DriveGroupHandlersTest, RefusalsChangeNothing) {
    auto drives = add_drives(4);
    const auto all = ids(drives);
    const std::string guid1 = drives[1]->guid;
    // Only the RAID5 case names this drive. The other cases leave it out, so its state cannot hide
    // the refusal they are after.
    drives[1]->state = qrapi::PDS_ONLINE;
    struct Case {
        qrapi::DriveGroupMode mode;
        std::vector<uint32_t> pd_ids;
        int ctlr;
        bool journal;
        grpc::StatusCode code;
        std::string message;
    };
    // Each row is built to pass the checks that come before the one it targets. The repeated
    // drive, for example, is given as two ids, which meets RAID1's minimum of 2, so the duplicate
    // is what gets reported and not the count.
    const Case cases[] = {
        {qrapi::DGM_RAID10, {all[0], all[2], all[3]}, -1, false, grpc::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID10: 3"},
        {qrapi::DGM_RAID6, {all[0], all[2], all[3]}, -1, false, grpc::FAILED_PRECONDITION,
         "Invalid number of PDs for RAID6: 3"},
        {qrapi::DGM_RAID0, {}, -1, false, grpc::FAILED_PRECONDITION, "Invalid number of PDs for RAID0: 0"},
        {qrapi::DGM_RAID5, {all[0], all[1], all[2]}, -1, false, grpc::FAILED_PRECONDITION,
         "PD" + std::to_string(all[1]) + " guid " + guid1 + " not in valid state: online"},
        {qrapi::DGM_RAID1, {all[0], all[0]}, -1, false, grpc::INVALID_ARGUMENT,
         "PD" + std::to_string(all[0]) + " is given more than once"},
        {qrapi::DGM_RAID1, {all[0], 31}, -1, false, grpc::NOT_FOUND, "PD31 does not exist"},
        // The journal is judged after the controller.
        {qrapi::DGM_RAID1, {all[0], all[2]}, 7, true, grpc::NOT_FOUND, "Not found controller 7"},
        {qrapi::DGM_RAID1, {all[0], all[2]}, 0, true, grpc::FAILED_PRECONDITION,
         "Journal can only created with RAID5 RAID6"},
    };
    // The cases share one service and the same drives, so a refusal that left a drive claimed
    // would also disturb the rows after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_status(create(c.mode, c.pd_ids, c.ctlr, c.journal), c.code, c.message);
    }
    // The three places a group leaves traces are checked separately: the live groups, the stored
    // configuration, and the drives' own `dg_id`, where -1 means no group.
    EXPECT_TRUE(service->dgs.empty());
    EXPECT_TRUE(config->stored().dg_map().empty());
    for (const auto& pd : drives) EXPECT_EQ(pd->dg_id, -1);

    // A drive that is not in the service's drives, and a registered hotspare.
    service->pds.erase(drives[3]->guid);
    // The erase touched only `service->pds`, so the id is still known and the message differs from
    // the "does not exist" given for PD31.
    expect_status(create(qrapi::DGM_RAID1, {all[0], all[3]}), grpc::NOT_FOUND,
                  "PD" + std::to_string(all[3]) + " not in physical_drives");
    // The registration alone must bar the drive: `drives[2]` was acceptable in the earlier cases,
    // which were refused for other reasons.
    service->hotspare_mgr->set_hotspare(drives[2], {-1});
    expect_status(create(qrapi::DGM_RAID1, {all[0], all[2]}), grpc::FAILED_PRECONDITION,
                  "PD" + std::to_string(all[2]) + " guid " + drives[2]->guid + " is hotspare");
}

TEST_F(DriveGroupHandlersTest, PreconditionsAndTheGroupLimit) {
    // MD groups are not counted: with two of them the eighth RAID group is still accepted.
    ASSERT_TRUE(add_md_group(2));
    ASSERT_TRUE(add_md_group(2));
    auto drives = add_drives(9);
    // Seven groups take one drive each through the fixture, the eighth goes through the handler,
    // and `drives[8]` stays free so that the later refusals cannot be blamed on the drive.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(create_group(qrapi::DGM_RAID0, {drives[static_cast<size_t>(i)]}, 0));
    ASSERT_TRUE(create(qrapi::DGM_RAID0, {static_cast<uint32_t>(drives[7]->pd_id)}).ok());
    // At this point 8 RAID groups and 2 MD groups exist. The limit compares only the 8 in `dgs`.
    expect_status(create(qrapi::DGM_RAID0, {static_cast<uint32_t>(drives[8]->pd_id)}), grpc::RESOURCE_EXHAUSTED,
                  "Only support 8 DGs currently");
    EXPECT_EQ(service->dgs.size(), 8u);
    EXPECT_EQ(service->md_dgs.size(), 2u);

    // The service still holds eight groups from here on, so the changed message also shows that
    // the controllers are checked before the group limit. `update_controller_online` has to follow
    // the state change for the service to take note of it.
    for (auto& [id, c] : service->ctlrs) c->state = qrapi::CTS_OFFLINE;
    service->update_controller_online();
    expect_status(create(qrapi::DGM_RAID0, {static_cast<uint32_t>(drives[8]->pd_id)}), grpc::UNAVAILABLE,
                  "There is no available online controller");
    // The controllers are still offline, so getting this answer shows that activation is checked
    // before them.
    service->initialized = false;
    expect_status(create(qrapi::DGM_RAID0, {static_cast<uint32_t>(drives[8]->pd_id)}), grpc::UNAVAILABLE,
                  "Service not activated");
    qrapi::DriveGroupDeleteRequest req;
    qrapi::DriveGroupDeleteReply reply;
    expect_status(service->DriveGroupDelete(nullptr, &req, &reply), grpc::UNAVAILABLE, "Service not activated");
    service->initialized = true;
}

// The space rule through the handler: the smallest member decides, and the journal needs its own room.
TEST_F(DriveGroupHandlersTest, SpaceRefusals) {
    auto drives = add_drives(4);
    // Drive sizes are in 512-byte sectors. With 32 MiB of data and the 8 KiB reserve this gives
    // 65536 + 16 = 65552 sectors.
    const uint64_t fits = (DG_MIN_DATA_BYTES + 8192) / 512;
    for (auto& pd : drives) pd->nr_sects = fits;
    // One member short by a single sector is enough to refuse the group, although the other three
    // fit exactly.
    drives[2]->nr_sects = fits - 1;
    expect_status(create(qrapi::DGM_RAID5, ids(drives)), grpc::FAILED_PRECONDITION, "No Space for creating DG");
    drives[2]->nr_sects = fits;
    // The sizes are back at the exact fit without a journal, so the journal request alone causes
    // this refusal.
    expect_status(create(qrapi::DGM_RAID5, ids(drives), -1, true), grpc::FAILED_PRECONDITION,
                  "No Space for creating DG with Journal");
    EXPECT_TRUE(service->dgs.empty());
    EXPECT_TRUE(config->stored().dg_map().empty());
    for (const auto& pd : drives) EXPECT_EQ(pd->dg_id, -1);
}

TEST_F(DriveGroupHandlersTest, CreatesTheGroupAndTheCommitBringsItUp) {
    auto drives = add_drives(4);
    // Remembers how many events exist already, so that those logged while the drives were added do
    // not count in the comparison below.
    events_from = logged_event_codes(0).size();
    qrapi::DriveGroupCreateReply reply;
    // Asks for controller 1 explicitly, since the automatic choice could settle on controller 0
    // when loads are equal.
    ASSERT_TRUE(create(qrapi::DGM_RAID5, ids(drives), 1, false, &reply).ok());

    const auto& record = config->stored().dg_map().at(reply.dg_id());
    EXPECT_EQ(reply.dg_uuid(), record.uuid());
    // The request never mentions failover, so the flag is a default of creation. It must be set
    // both in the stored record and in the live group, or the two would disagree.
    EXPECT_NE(record.flags() & qrapi::DGF_AUTO_FAILOVER, 0u);
    auto dg = service->dgs.at(reply.dg_id());
    EXPECT_NE(dg->flags & qrapi::DGF_AUTO_FAILOVER, 0u);
    EXPECT_EQ(dg->ctlr->id, 1u);
    for (const auto& pd : drives) EXPECT_EQ(pd->dg_id, reply.dg_id());
    EXPECT_EQ(group_events(events_from),
              (std::vector<LoggedEvent>{{TQ_RAID_DG_CREATED, {{"dg_id", std::to_string(reply.dg_id())}}}}));

    // The handler's release committed: controller 1 resumed with the group active on it.
    const auto resumes = core(1).calls("LauncherResume");
    // Guards the `back()` below, which is undefined on an empty vector. The last resume is the one
    // that matters, as earlier ones may predate the new group.
    ASSERT_FALSE(resumes.empty());
    EXPECT_TRUE(resumes.back().as<qrcore::CoreResumeInfo>().dg_active_map().at(reply.dg_id()));
}

TEST_F(DriveGroupHandlersTest, AKernelRefusalUndoesRecordAndMembership) {
    auto drives = add_drives(3);
    // Only the next create request fails. The second attempt at the end of the test therefore
    // reaches a kernel simulation that accepts it.
    machine.sim->requests().fail_next(QORIN_IOC_CREATE_DG, -EIO);
    expect_status(create(qrapi::DGM_RAID5, ids(drives), 0), grpc::UNAVAILABLE, "Failed to create DG0 in kernel module");
    // The kernel step comes after the group has its id, as the message shows, so a failure there
    // has to take back the record and the membership of each drive.
    EXPECT_TRUE(service->dgs.empty());
    EXPECT_TRUE(config->stored().dg_map().empty());
    for (const auto& pd : drives) EXPECT_EQ(pd->dg_id, -1);
    // The drives are free for the next try.
    EXPECT_TRUE(create(qrapi::DGM_RAID5, ids(drives), 0).ok());
}

TEST_F(DriveGroupHandlersTest, ControllerChoice) {
    auto drives = add_drives(7);
    // These are references to the service's own controllers, so the node and state changes below
    // are seen by `find_available_ctlr`.
    auto& c0 = *service->ctlrs.at(0);
    auto& c1 = *service->ctlrs.at(1);
    // The candidate members are drives 4, 5 and 6. The drives before them serve only to put load
    // on the controllers.
    const std::vector<std::shared_ptr<QorinPhysicalDrive>> members(drives.begin() + 4, drives.end());

    ASSERT_TRUE(create_group(qrapi::DGM_RAID0, {drives[0]}, 0));
    ASSERT_TRUE(create_group(qrapi::DGM_RAID0, {drives[1]}, 1));
    // Each controller now runs one group, which makes the loads equal for the node comparison.
    EXPECT_EQ(service->get_running_dgs(1).size(), 1u);
    // Equal loads: the drives' node decides, else the lowest id.
    c0.numa_node = 0;
    c1.numa_node = 1;
    drives[4]->numa_node = 1;
    drives[5]->numa_node = 1;
    // Two of the three members sit on node 1, which is controller 1's node, so it wins although 0
    // is the lower id.
    EXPECT_EQ(service->find_available_ctlr(members), 1);
    // Now drive 4 is on node 1 and drive 5 on node 0, so node 1 has lost its majority and the
    // choice falls to controller 0.
    drives[5]->numa_node = 0;
    EXPECT_EQ(service->find_available_ctlr(members), 0);
    // The lighter load wins over the node.
    ASSERT_TRUE(create_group(qrapi::DGM_RAID0, {drives[2]}, 1));
    EXPECT_EQ(service->find_available_ctlr(members), 0);
    // Two more groups turn the load from 1 against 2 into 3 against 2.
    ASSERT_TRUE(create_group(qrapi::DGM_RAID0, {drives[3]}, 0));
    ASSERT_TRUE(create_group(qrapi::DGM_RAID0, {drives[6]}, 0));
    EXPECT_EQ(service->get_running_dgs(0).size(), 3u);
    // The members' nodes have not changed since the equal-load query that chose controller 0, so
    // the different answer here comes from the load.
    EXPECT_EQ(service->find_available_ctlr(members), 1);
    // Controller 1 still has the lighter load, but a failed controller is not a candidate. Once
    // controller 0 is offline too, the result is -1.
    c1.state = qrapi::CTS_FAILED;
    EXPECT_EQ(service->find_available_ctlr(members), 0);
    c0.state = qrapi::CTS_OFFLINE;
    EXPECT_EQ(service->find_available_ctlr(members), -1);
}

TEST_F(DriveGroupHandlersTest, DeleteAnswersPerId) {
    auto drives = add_drives(4);
    auto busy = create_group(qrapi::DGM_RAID1, {drives[0], drives[1]}, 0);
    auto idle = create_group(qrapi::DGM_RAID1, {drives[2], drives[3]}, 1);
    ASSERT_TRUE(busy && idle);
    commit();
    qrapi::VirtualDriveConfig vd = config->create_vd_conf(busy->conf_view(), 256, std::nullopt);
    // One virtual drive is what makes this group undeletable; the refusal message below quotes the
    // count.
    ASSERT_EQ(busy->create_vd(vd, {}, false), 0);
    // The drive is registered for both groups, so deleting one must remove just that target and
    // keep the registration for the other.
    service->hotspare_mgr->set_hotspare(drives[3], {busy->dg_id, idle->dg_id});
    events_from = logged_event_codes(0).size();

    const uint32_t b = static_cast<uint32_t>(busy->dg_id), i = static_cast<uint32_t>(idle->dg_id);
    // The list mixes a refused id, a deletable one, an unknown one and a repeat. A failure must
    // not stop the ids after it, and the repeat must not come back as "not found", hence two
    // failures for four ids.
    const auto reply = remove({b, i, 42, i});
    ASSERT_EQ(reply.failed_dgs_size(), 2);
    EXPECT_EQ(reply.failed_dgs(0).id(), b);
    EXPECT_EQ(reply.failed_dgs(0).code(), static_cast<uint32_t>(grpc::FAILED_PRECONDITION));
    EXPECT_EQ(reply.failed_dgs(0).error_message(), "DG" + std::to_string(b) + " still has 1VD(s)");
    EXPECT_EQ(reply.failed_dgs(1).id(), 42u);
    EXPECT_EQ(reply.failed_dgs(1).code(), static_cast<uint32_t>(grpc::NOT_FOUND));
    EXPECT_EQ(reply.failed_dgs(1).error_message(), "DG42 not found");

    EXPECT_EQ(service->dgs.count(idle->dg_id), 0u);
    EXPECT_EQ(config->stored().dg_map().count(idle->dg_id), 0u);
    EXPECT_EQ(drives[2]->dg_id, -1);
    std::set<int> targets;
    service->hotspare_mgr->get_target_dgs(drives[3]->guid, targets);
    EXPECT_EQ(targets, std::set<int>{busy->dg_id});
    // The repeated id went once.
    EXPECT_EQ(group_events(events_from),
              (std::vector<LoggedEvent>{{TQ_RAID_DG_DELETED, {{"dg_id", std::to_string(i)}}}}));
    EXPECT_EQ(service->dgs.count(busy->dg_id), 1u);
}

TEST_F(DriveGroupHandlersTest, DeletingTheBootMirrorsGroupEmptiesItsRecord) {
    // The record is filled by hand and no group 8 is added to `dgs` or `md_dgs`, so the handler
    // can find the id only in `md_drive`.
    service->md_drive = std::make_shared<QorinMDDrive>();
    service->md_drive->dg_map[8].set_id(8);
    service->md_drive->pd_map[32].set_id(32);
    service->md_drive->member_count = 2;
    events_from = logged_event_codes(0).size();

    EXPECT_EQ(remove({8}).failed_dgs_size(), 0);
    EXPECT_TRUE(service->md_drive->dg_map.empty());
    EXPECT_TRUE(service->md_drive->pd_map.empty());
    EXPECT_EQ(service->md_drive->member_count, 0);
    // Exactly one event is expected: unlike an MD group's members, the record's drive 32 gets no
    // deletion event.
    EXPECT_EQ(group_events(events_from), (std::vector<LoggedEvent>{{TQ_RAID_DG_DELETED, {{"dg_id", "8"}}}}));
}

// An MD group goes with its member drives: records, service drives and hotspare registrations, one
// 10008 per member with its label after the group's 20010; the array is stopped. Other groups stay.
TEST_F(DriveGroupHandlersTest, DeletingAnMDGroupRemovesItsMemberDrives) {
    auto md = add_md_group(2);
    auto kept = add_md_group(2);
    ASSERT_TRUE(md && kept);
    ASSERT_EQ(md->state, qrapi::DGS_OPTIMAL);
    // This copy keeps the member drives alive and reachable for the checks after the group and its
    // records are gone.
    const auto members = md->pds;
    for (const auto& pd : members) ASSERT_EQ(pd->state, qrapi::PDS_ONLINE);
    auto spare = add_drives(1).at(0);
    // The deleted group is this spare's only target, so the registration has to disappear entirely
    // and not just shrink.
    service->hotspare_mgr->set_hotspare(spare, {md->dg_id});
    // Taken before the deletion, so that `calls[mdadm_from]` is the first mdadm command the
    // deletion issues.
    const size_t mdadm_from = md_tools().mdadm.calls().size();
    events_from = logged_event_codes(0).size();

    const int id = md->dg_id;
    EXPECT_EQ(remove({static_cast<uint32_t>(id)}).failed_dgs_size(), 0);

    EXPECT_EQ(service->md_dgs.count(id), 0u);
    EXPECT_EQ(config->stored().dg_map().count(id), 0u);
    // The expected order is part of the check: the group's event first, then one per member in the
    // order of `pds`.
    std::vector<LoggedEvent> want = {{TQ_RAID_DG_DELETED, {{"dg_id", std::to_string(id)}}}};
    for (const auto& pd : members) {
        EXPECT_EQ(service->pds.count(pd->guid), 0u);
        std::string guid;
        // The lookup reports -2 for an id without a record, which shows that the drive has left
        // the configuration as well as the service.
        EXPECT_EQ(config->pd_get_guid_by_id(pd->pd_id, guid), -2);
        want.push_back({TQ_RAID_PD_DELETED, {{"pd_id", pd->pdid_str}}});
    }
    EXPECT_EQ(group_events(events_from), want);
    EXPECT_FALSE(service->hotspare_mgr->is_hotspare(spare->guid));
    const auto calls = md_tools().mdadm.calls();
    ASSERT_GT(calls.size(), mdadm_from);
    EXPECT_EQ(calls[mdadm_from], (std::vector<std::string>{"--stop", machine.root + "/dev/" + md_arrays.at(id)}));

    // The second MD group shows that the removal is limited to the members of the named group.
    EXPECT_EQ(service->md_dgs.count(kept->dg_id), 1u);
    for (const auto& pd : kept->pds) EXPECT_EQ(service->pds.count(pd->guid), 1u);
}

// One round trip through the public front end: the RPC is on the list and reaches the handler.
TEST_F(DriveGroupHandlersTest, CreateAndDeleteOverGrpc) {
    auto drives = add_drives(2);
    QorinPublicService front(service);
    grpc::ServerBuilder builder;
    builder.RegisterService(&front);
    // No listening port is added to the builder; the client reaches the server through the
    // in-process channel, so the test needs no free port.
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    auto stub = qrapi::QorinAPIPublic::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

    qrapi::DriveGroupCreateRequest req;
    req.set_mode(qrapi::DGM_RAID1);
    for (uint32_t id : ids(drives)) req.add_pd_ids(id);
    req.set_controller_id(-1);
    req.set_skip_pd_dealloc(true);
    qrapi::DriveGroupCreateReply created;
    grpc::ClientContext create_ctx;
    ASSERT_TRUE(stub->DriveGroupCreate(&create_ctx, req, &created).ok());
    EXPECT_EQ(service->dgs.count(created.dg_id()), 1u);

    qrapi::DriveGroupDeleteRequest del;
    del.add_dg_ids(static_cast<uint32_t>(created.dg_id()));
    qrapi::DriveGroupDeleteReply deleted;
    // A gRPC client context serves a single call and must not be reused, so the deletion gets its
    // own.
    grpc::ClientContext delete_ctx;
    ASSERT_TRUE(stub->DriveGroupDelete(&delete_ctx, del, &deleted).ok());
    EXPECT_EQ(deleted.failed_dgs_size(), 0);
    EXPECT_TRUE(service->dgs.empty());
    server->Shutdown();
}

}  // namespace
