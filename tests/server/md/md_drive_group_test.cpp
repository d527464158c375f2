/*
 * Drives QorinMDDriveGroup through creation, foreign handling, state evaluation, the shared member
 * list and deletion, and checks the commands it runs, the log lines it writes and the events it
 * raises. Most tests build a group on test drives, shape the array's attributes or the stored
 * "md_dgs" value, call settle(), and then look only at what the next operation caused. State tests
 * work in two steps: update_md_info() queries the array and leaves a result or a failure flag, and
 * revalidate_state() consumes it, changes the state and raises the event. A new group starts
 * OFFLINE, which matters throughout because unforced queries and checks skip an OFFLINE group.
 */
#include "tests/server/md/md_fixture.h"

#include "server/config/event_types.h"

#include "common/domain/enum_conversions.h"

namespace md_test {
namespace {

// spdlog calls this level err, so it needs an alias, while the other levels can be imported under
// their own names.
constexpr auto error = spdlog::level::err;
using spdlog::level::info;
using spdlog::level::trace;
using spdlog::level::warn;

// The arguments of the two mdadm runs that take the array down. Creation, destroy() and a failed
// unset_foreign() must each produce exactly this list, in this order.
const Calls STOP = {{"--stop", "/dev/md127"}, {"--remove", "/dev/md127"}};

// Creation must resolve each GUID of the record before it acts: one unknown drive yields a null
// group, and the empty mdadm list proves that the array was not stopped on the way.
TEST_F(MDTest, RecordNamingAnUnknownDriveGivesNoGroup) {
    auto known = make_members(1);
    qrapi::DriveGroupConfig rec = store_record(known);
    (*rec.mutable_physical_drives_map())[1] = "nqn.test:gone";
    settle();

    EXPECT_FALSE(QorinMDDriveGroup::create(rec, nullptr, map_of(known)));
    int errors = 0;
    // Counting the error lines, and not just searching for the message, makes sure that one bad
    // record is reported once and not again by a caller further up.
    for (const auto& line : log.lines()) errors += line.level == error;
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(logged(error, "Device not found: guid = nqn.test:gone"));
    EXPECT_EQ(mdadm_calls(), Calls{});
}

// A record with n members must use the indices 0 to n-1. The sets cover a gap ({0, 2}), a missing
// zero ({1, 2}), a negative index ({-1, 0}) and a single index that is too high ({5}).
TEST_F(MDTest, MemberIndicesOutsideZeroToNMinusOneGiveNoGroup) {
    auto known = make_members(2);
    const qrapi::DriveGroupConfig stored = store_record(known);
    for (const auto& indices : std::vector<std::vector<int>>{{0, 2}, {1, 2}, {-1, 0}, {5}}) {
        qrapi::DriveGroupConfig rec = stored;
        rec.clear_physical_drives_map();
        // The GUIDs all belong to known drives, reused in turn if needed, so the index is the only
        // thing that can make creation fail.
        for (size_t i = 0; i < indices.size(); ++i)
            (*rec.mutable_physical_drives_map())[indices[i]] = known[i % known.size()]->guid;
        settle();
        EXPECT_FALSE(QorinMDDriveGroup::create(rec, nullptr, map_of(known))) << indices.size();
        // Works out which index the message must name. For {0, 2} the last index 2 is not below
        // the size 2, so it is 2; for {-1, 0} the last index 0 is in range, so the first one, -1,
        // is at fault.
        const int bad = indices.back() >= static_cast<int>(indices.size()) ? indices.back() : indices.front();
        EXPECT_TRUE(logged(error, "DG" + std::to_string(rec.dg_id()) + ": invalid member index " + std::to_string(bad) +
                                      " in drive group record"))
            << testing::PrintToString(log.texts());
    }
}

TEST_F(MDTest, ConstructionStopsTheArrayAndMakesEveryMemberForeignFirst) {
    auto drives = make_members(2);
    // Clears the foreign state beforehand, so that the PDS_FOREIGN checked below is the work of
    // create().
    for (const auto& pd : drives) pd->unset_foreign_acquire_first();
    const qrapi::DriveGroupConfig rec = store_record(drives, qrapi::DGM_RAID5);
    settle();

    auto group = QorinMDDriveGroup::create(rec, nullptr, map_of(drives));
    ASSERT_TRUE(group);
    EXPECT_EQ(mdadm_calls(), STOP);
    for (const auto& pd : drives) EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN) << pd->guid;
    // Creation must not touch the shared store: the number of pcs calls is still the one noted by
    // settle().
    EXPECT_EQ(pcs.calls().size(), pcs_from) << "nothing but the stop before the first operation";
    EXPECT_TRUE(logged(info, "DG" + std::to_string(rec.dg_id()) + " make foreign start"));
    EXPECT_EQ(group->state, qrapi::DGS_OFFLINE);
    EXPECT_EQ(group->mode, qrapi::DGM_RAID5);
    EXPECT_EQ(group->md_uuid, MD_UUID);
    EXPECT_EQ(group->block_num, 1024u * 1024u);

    settle();
    log.clear();
    // No query has run since creation, so there is nothing to evaluate: the group stays OFFLINE,
    // raises no event and writes a single trace line. The log is cleared first because all of its
    // lines are compared.
    group->revalidate_state();
    EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{
                               {trace, "DG" + std::to_string(rec.dg_id()) + ": no need to revalidate state"}}));
    EXPECT_EQ(group->state, qrapi::DGS_OFFLINE);
    EXPECT_TRUE(events().empty());
}

// The group is built with its members foreign. Taking them back has to end with the array
// assembled by UUID and already queried, which is why md_info holds the device name without a
// separate update_md_info().
TEST_F(MDTest, UnsetForeignTakesMembersBackAndAssembles) {
    auto group = make_group(2, qrapi::DGM_RAID1, true);
    group->unset_foreign();
    EXPECT_EQ(mdadm_calls(), (Calls{{"--assemble", "--scan", "--uuid=" + MD_UUID}}));
    for (const auto& pd : members) EXPECT_EQ(pd->state, qrapi::PDS_ONLINE) << pd->guid;
    EXPECT_TRUE(group->md_info_updated);
    EXPECT_EQ(group->md_info.devname, "127");
    EXPECT_TRUE(logged(info, "DG" + std::to_string(group->dg_id) + " unset foreign done"));
}

// A member whose reservation cannot be taken: the group gives back what it took and stays stopped.
struct UnheldDrive : TestDrive {
    using TestDrive::TestDrive;
    // Claims reservation support so that the group does go through the check below, which then
    // fails with -5.
    bool support_resv() override { return true; }
    int do_resv_check(resv_check_t, uint64_t&) override { return -5; }
};

TEST_F(MDTest, UnsetForeignThatCannotHoldAMemberMakesTheGroupForeignAgain) {
    // An ordinary member sits beside the failing one, so the final state check also covers a drive
    // that could have been taken and must be given back.
    members = {make_member("nqn.test:m0", "/dev/nvme0n1"), make_member<UnheldDrive>("nqn.test:m1", "/dev/nvme1n1")};
    auto group = QorinMDDriveGroup::create(store_record(members), nullptr, map_of(members));
    ASSERT_TRUE(group);
    settle();

    group->unset_foreign();
    const std::string dg = "DG" + std::to_string(group->dg_id);
    EXPECT_TRUE(logged(info, dg + " unset foreign failed"));
    EXPECT_FALSE(logged(info, dg + " unset foreign done"));
    // The whole list is compared, so an --assemble run before the rollback would fail the test as
    // well.
    EXPECT_EQ(mdadm_calls(), STOP) << "stopped again, never assembled";
    for (const auto& pd : members) EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN) << pd->guid;
}

// The rules overlap, so their order decides. An inactive array is OFFLINE even if degraded, and a
// running or delayed resync gives RECOVERY before the degraded count is considered. All members
// being foreign makes the RAID1 group OFFLINE but leaves the RAID5 group OPTIMAL.
TEST_F(MDTest, StateFollowsTheArrayAttributesByTheFirstRuleThatApplies) {
    struct Case {
        const char* name;
        qrapi::DriveGroupMode mode;
        bool members_foreign;
        ArrayAttrs attrs;
        qrapi::DriveGroupState expected;
    };
    // The attributes are, in order, the array state, the number of missing members and the resync
    // progress; {} stands for a healthy array. For example {"clean", "1", "100 / 2000"} is
    // degraded and syncing, and must come out as RECOVERY.
    const std::vector<Case> cases = {
        {"healthy", qrapi::DGM_RAID1, false, {}, qrapi::DGS_OPTIMAL},
        {"inactive and degraded", qrapi::DGM_RAID1, false, {"inactive", "1", "none"}, qrapi::DGS_OFFLINE},
        {"syncing and degraded", qrapi::DGM_RAID1, false, {"clean", "1", "100 / 2000"}, qrapi::DGS_RECOVERY},
        {"resync delayed", qrapi::DGM_RAID5, false, {"clean", "0", "delayed"}, qrapi::DGS_RECOVERY},
        {"broken, not degraded", qrapi::DGM_RAID1, false, {"broken", "0", "none"}, qrapi::DGS_DEGRADED},
        {"degraded", qrapi::DGM_RAID5, false, {"active", "1", "none"}, qrapi::DGS_DEGRADED},
        {"raid1, all members foreign", qrapi::DGM_RAID1, true, {}, qrapi::DGS_OFFLINE},
        {"raid5, all members foreign", qrapi::DGM_RAID5, true, {}, qrapi::DGS_OPTIMAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh configuration. The instance pointer has to be fetched
        // again after the restart, and the event baseline goes back to 0, or the new instance's
        // first events would be skipped.
        cleaner.restart();
        config = QorinConfig::get_instance();
        events_from = 0;
        set_array(c.attrs);
        auto group = make_group(2, c.mode, c.members_foreign);
        // Forced, because the new group is still OFFLINE and an unforced query would skip it.
        group->update_md_info(true);
        group->revalidate_state();
        EXPECT_EQ(group->state, c.expected);
        // revalidate_state() uses up the query result; a second call without a new query would
        // have nothing to evaluate.
        EXPECT_FALSE(group->md_info_updated);
        // OFFLINE is also the starting state, so this outcome is no change and must raise no
        // event. Any other outcome raises one event with OFFLINE as the old state.
        if (c.expected == qrapi::DGS_OFFLINE) {
            EXPECT_TRUE(events().empty());
        } else {
            EXPECT_EQ(events(), (std::vector<LoggedEvent>{{DGStateToEventType(c.expected),
                                                           {{"dg_id", std::to_string(group->dg_id)},
                                                            {"st_old", DGStateToString(qrapi::DGS_OFFLINE)}}}}));
        }
    }
}

// Walks one group through OFFLINE, OPTIMAL, OFFLINE and DEGRADED. Each change must raise exactly
// one event carrying the old state, and an unchanged state none.
TEST_F(MDTest, FailedQueryIsOfflineOnceAndTheNextGoodQueryRecovers) {
    auto group = make_group();
    const Keys dg = {{"dg_id", std::to_string(group->dg_id)}};
    auto expect_one_event = [&](qrapi::DriveGroupState now, qrapi::DriveGroupState old) {
        Keys keys = dg;
        keys["st_old"] = DGStateToString(old);
        EXPECT_EQ(events(), (std::vector<LoggedEvent>{{DGStateToEventType(now), keys}}));
        EXPECT_EQ(group->state, now);
        settle();
    };

    group->revalidate_state();
    expect_one_event(qrapi::DGS_OPTIMAL, qrapi::DGS_OFFLINE);

    // Cleared by hand so that the flag shows whether revalidation touched the members: it must
    // stay false without a change and turn true after one.
    for (const auto& pd : members) pd->state_dirty = false;
    group->update_md_info(false);
    group->revalidate_state();
    EXPECT_TRUE(events().empty()) << "no change, no event";
    for (const auto& pd : members) EXPECT_FALSE(pd->state_dirty);

    remove_array();
    group->update_md_info(false);
    EXPECT_TRUE(logged(error, "DG" + std::to_string(group->dg_id) +
                                  " update_md_info: failed to get info of MD drive, rc: -2"));
    // A failed query does not change the state itself. It leaves this flag, which the next
    // revalidate_state() turns into OFFLINE and clears.
    EXPECT_EQ(group->md_flags, MDDG_INFO_FAILED);
    group->revalidate_state();
    EXPECT_EQ(group->md_flags, 0u);
    for (const auto& pd : members) EXPECT_TRUE(pd->state_dirty) << "members are revalidated after a change";
    expect_one_event(qrapi::DGS_OFFLINE, qrapi::DGS_OPTIMAL);

    set_array({"clean", "1", "none"});
    group->update_md_info(false);
    EXPECT_FALSE(group->md_info_updated) << "an OFFLINE group is queried only when forced";
    group->update_md_info(true);
    group->revalidate_state();
    expect_one_event(qrapi::DGS_DEGRADED, qrapi::DGS_OFFLINE);
}

// The checks go through the fixture's own member list, since destroy() empties the group's.
TEST_F(MDTest, DestroyStopsTheArrayAndDropsTheMembers) {
    auto group = make_group();
    group->destroy();
    EXPECT_TRUE(group->pds.empty());
    EXPECT_EQ(mdadm_calls(), STOP);
    for (const auto& pd : members) EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN);
    const std::string dg = std::to_string(group->dg_id);
    EXPECT_TRUE(logged(info, "DG" + dg + ": Delete DG" + dg + " start"));
    EXPECT_TRUE(logged(info, "DG" + dg + ": Delete DG" + dg + " end"));
}

// "md_dgs" maps an array's UUID to the GUIDs of its members and is shared by several arrays, so an
// update must replace its own entry and write the others back unchanged. A value that is not an
// object is dropped and a new map is started.
TEST_F(MDTest, UpdateMdSlavesReplacesOnlyThisArraysListAndWritesOnlyStrings) {
    struct Case {
        const char* name;
        std::optional<json> stored;  // none: the store has no "md_dgs"
        bool readable;
        json written_others;
    };
    const json other = {{"ffffffff:00000000:11111111:22222222", {"nqn.other:a", "nqn.other:b"}}};
    const std::vector<Case> cases = {
        {"absent", std::nullopt, true, json::object()},
        {"unreadable", std::nullopt, false, json::object()},
        {"other arrays", other, true, other},
        {"stale own list", json{{MD_UUID, {"nqn.test:old", 7}}}, true, json::object()},
        {"not an object", json::array({"x", 1}), true, json::object()},
        {"null", json(nullptr), true, json::object()},
    };
    auto group = make_group();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.readable)
            pcs.answer("resource", "not json");
        else if (c.stored)
            store_md_dgs(*c.stored);
        else
            store_without_md_dgs();
        settle();
        EXPECT_EQ(group->update_md_slaves(), 0);
        json expected = c.written_others;
        expected[MD_UUID] = {"nqn.test:m0", "nqn.test:m1"};
        EXPECT_EQ(written_md_dgs(), expected);
        // The warning is for a map that could not be obtained. A null or an array was read
        // successfully and is replaced without it.
        EXPECT_EQ(logged(warn, "DG" + std::to_string(group->dg_id) + " could not get md map, assume it's empty"),
                  !c.readable || !c.stored);
        EXPECT_TRUE(logged(info, "DG" + std::to_string(group->dg_id) + " updating MD PD guid nqn.test:m1 to pcs config"));
    }
    // The command's exit code 3 comes back as a raw wait status, 3 << 8 = 768, not as 3 or a
    // negative error.
    pcs.answer("resource", "", 3);
    EXPECT_EQ(group->update_md_slaves(), 3 << 8) << "the store's write result";
}

// get_md_slaves() wants a list under this array's UUID and otherwise returns -2.
// get_all_md_slaves() is more lenient: it collects strings that are values themselves or stand one
// level down in a list, so ["a", ["b", 1]] gives a and b. It accepts null as empty, but rejects a
// number with -22.
TEST_F(MDTest, ReadingMemberListsFromTheSharedStore) {
    struct Case {
        const char* name;
        std::optional<json> stored;
        int rc;
        std::set<std::string> slaves;
        int all_rc;
        std::set<std::string> all;
    };
    const std::string other = "ffffffff:00000000:11111111:22222222";
    const std::vector<Case> cases = {
        {"absent", std::nullopt, -2, {}, -2, {}},
        {"other array only", json{{other, {"a"}}}, -2, {}, 0, {"a"}},
        {"non-strings skipped", json{{MD_UUID, {"g0", 5, nullptr, {"x"}, "g1"}}, {other, {"a"}}}, 0, {"g0", "g1"}, 0,
         {"g0", "g1", "a"}},
        {"own value not a list", json{{MD_UUID, "g0"}}, -2, {}, 0, {"g0"}},
        {"null", json(nullptr), -2, {}, 0, {}},
        {"top-level array", json::array({"a", json::array({"b", 1})}), -2, {}, 0, {"a", "b"}},
        {"number", json(7), -2, {}, -22, {}},
    };
    auto group = make_group();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.stored ? store_md_dgs(*c.stored) : store_without_md_dgs();
        std::set<std::string> slaves, all;
        EXPECT_EQ(group->get_md_slaves(slaves), c.rc);
        EXPECT_EQ(slaves, c.slaves);
        EXPECT_EQ(QorinMDDriveGroup::get_all_md_slaves(all), c.all_rc);
        EXPECT_EQ(all, c.all);
    }
}

// The stored list is the authority: m1 is in the array but not on the list, so it is removed and
// its superblock zeroed, while m0 and m2 are left alone.
TEST_F(MDTest, CheckStatusTakesOnlyUnexpectedMembersOutOfTheArray) {
    auto group = make_group(3);
    // Brings the group out of OFFLINE; otherwise the unforced check below would do nothing.
    group->revalidate_state();
    store_md_dgs({{MD_UUID, {"nqn.test:m0", "nqn.test:m2"}}});
    settle();

    group->check_status(false);
    EXPECT_EQ(mdadm_calls(), (Calls{{"--remove", "/dev/md127", "/dev/nvme1n1"}, {"--zero-superblock", "/dev/nvme1n1"}}));
    EXPECT_TRUE(logged(info, "DG" + std::to_string(group->dg_id) +
                                 ": found MD PD" + std::to_string(members[1]->pd_id) +
                                 " is not expected in array, just cleanup its metadata"));
    EXPECT_EQ(group->pds, members) << "the drive stays a member of the group object";
    EXPECT_TRUE(group->md_info_updated) << "the array was read again";

    mdadm.answer("--remove", "", 1);
    settle();
    group->check_status(false);
    EXPECT_TRUE(logged(error, "DG" + std::to_string(group->dg_id) + " failed to remove slave /dev/nvme1n1 from MD"));

    // A missing list must not be taken for an empty one, or each member would count as unexpected
    // and be removed from a working array.
    store_without_md_dgs();
    settle();
    group->check_status(false);
    EXPECT_EQ(mdadm_calls(), Calls{}) << "no list: nothing is removed";
    EXPECT_TRUE(logged(warn, "Failed to get MD slaves from pcs config"));
}

TEST_F(MDTest, CheckStatusOfAnOfflineGroupRunsOnlyWhenForced) {
    auto group = make_group(2, qrapi::DGM_RAID1, true);
    store_md_dgs({{MD_UUID, {"nqn.test:m0"}}});
    settle();
    group->check_status(false);
    EXPECT_EQ(pcs.calls().size(), pcs_from);
    EXPECT_EQ(mdadm_calls(), Calls{});

    // Set by hand because no query has filled it in; the removal command takes its /dev/md127 from
    // here.
    group->md_info.devname = "127";
    group->check_status(true);
    EXPECT_FALSE(group->md_info_updated) << "forced on an OFFLINE group: the list only, no query";
    EXPECT_EQ(mdadm_calls(), (Calls{{"--remove", "/dev/md127", "/dev/nvme1n1"}, {"--zero-superblock", "/dev/nvme1n1"}}));
}

// Level names must match exactly: "RAID1" in capitals is unknown, as are a level with no mode here
// and an empty string.
TEST_F(MDTest, SmallQueries) {
    for (const auto& [level, mode] : std::vector<std::pair<std::string, qrapi::DriveGroupMode>>{
             {"raid0", qrapi::DGM_RAID0}, {"raid1", qrapi::DGM_RAID1}, {"raid10", qrapi::DGM_RAID10},
             {"raid5", qrapi::DGM_RAID5}, {"raid6", qrapi::DGM_RAID6}, {"RAID1", qrapi::DGM_UNKNOWN},
             {"linear", qrapi::DGM_UNKNOWN}, {"", qrapi::DGM_UNKNOWN}})
        EXPECT_EQ(QorinMDDriveGroup::get_md_dg_mode(level), mode) << level;

    auto group = make_group(3);
    EXPECT_EQ(group->get_inactive_pd(), nullptr);
    // Gives the three members different fates: the first stays in the array, the second is missing
    // from it and becomes OFFLINE, and the third is faulty and becomes FAILED.
    tree.remove_md_member("127", "nvme1n1");
    set_md_member("/dev/nvme2n1", "faulty");
    for (const auto& pd : members) {
        pd->state_dirty = true;
        pd->revalidate_state(false);
    }
    EXPECT_EQ(members[1]->state, qrapi::PDS_OFFLINE);
    EXPECT_EQ(members[2]->state, qrapi::PDS_FAILED);
    EXPECT_EQ(group->get_inactive_pd(), members[2]) << "OFFLINE is not inactive; FAILED is";

    // In sysfs a block device's subdirectory is a partition if it has a "partition" file, which
    // holds the partition's number.
    root.write(MD_DIR + "/md127p1/partition", "1\n");
    root.write(MD_DIR + "/md127p1/size", "2048\n");
    std::vector<qorin_os_md_partition_info> parts;
    EXPECT_EQ(group->get_md_partitions(parts), 0);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].partition, "1");

    settle();
    // This drive was never a member. Both commands still run and the result is mdadm's, so the
    // caller has to decide which drives may be removed and wiped.
    EXPECT_EQ(group->os_remove_md_slave("/dev/nvme9n1"), 0);
    EXPECT_EQ(mdadm_calls(), (Calls{{"--remove", "/dev/md127", "/dev/nvme9n1"}, {"--zero-superblock", "/dev/nvme9n1"}}));
}

}  // namespace
}  // namespace md_test
