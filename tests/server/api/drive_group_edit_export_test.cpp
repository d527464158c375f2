// Drive-group edit, export and copyback on the service fixture: a RAID 5 group over three drives on
// controller 0, the fixture's MD RAID 1 group over two MD-backed drives, and spare drives made on
// demand.
#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/logged_events.h"

#include "server/config/event_types.h"
#include "server/controller/qorin_controller.h"
#include "server/md/qorin_md_drive_group.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/gpu_nvme_dev.h"

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Calls the service's edit, export and copyback handlers as plain methods and judges them by the
// returned status, the live group and drive objects, the stored configuration, the event log and
// the recorded tool and core calls. SetUp commits one optimal RAID 5 group; the tests then push it
// into awkward conditions by writing flags, states and drive fields straight into memory. Such
// writes reach the stored record only when a handler persists the group, which is how the tests
// tell a saved change from one in memory. Refusal tests vary one condition at a time and restore
// it, so that each message has a single cause. Thin wrappers fill the requests and drop the
// replies.
class DriveGroupEditExportTest : public ApiHandlerTest {
protected:
    void SetUp() override {
        ApiHandlerTest::SetUp();
        members = add_drives(3);
        dg = create_group(qrapi::DGM_RAID5, members, 0);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use dg
        // without checking it again.
        ASSERT_TRUE(dg);
        commit();
        ASSERT_EQ(dg->state, qrapi::DGS_OPTIMAL);
        g = "DG" + std::to_string(dg->dg_id);
    }
    // Counts over the whole recorded history, so a caller takes the count before an action and
    // compares afterwards. The empty() test must come first, since call[0] on an empty argument
    // list is undefined.
    size_t mdadm_stops() {
        size_t n = 0;
        for (const auto& call : md_tools().mdadm.calls()) n += !call.empty() && call[0] == "--stop";
        return n;
    }
    // The fixture's MD RAID 1 group over two MD-backed drives; its id.
    int32_t add_md() {
        // ASSERT macros need a function that returns void, so a failure here is recorded by EXPECT
        // and signalled with -1 before md is dereferenced.
        md = add_md_group(2);
        EXPECT_TRUE(md);
        if (!md) return -1;
        md_members = md->pds;
        return md->dg_id;
    }

    grpc::Status edit(int32_t id, const std::string& attr, const std::string& val) {
        qrapi::DriveGroupEditRequest req;
        req.set_dg_id(id);
        req.set_attr(attr);
        req.set_val(val);
        qrapi::DriveGroupEditReply rep;
        // There is no server or channel behind the call, hence the null context.
        return service->DriveGroupEdit(nullptr, &req, &rep);
    }
    grpc::Status edit(const std::string& attr, const std::string& val) { return edit(dg->dg_id, attr, val); }
    // The id is sent even when by_uuid is set, so a test can pass a wrong id and prove that the
    // uuid decides.
    grpc::Status export_group(int32_t id, bool by_uuid = false, uint64_t uuid = 0) {
        qrapi::DriveGroupExportRequest req;
        req.set_dg_id(id);
        req.set_is_uuid(by_uuid);
        req.set_dg_uuid(uuid);
        qrapi::DriveGroupExportReply rep;
        return service->DriveGroupExport(nullptr, &req, &rep);
    }
    // `spare` asks for the fallback-to-spare mode, in which the destination has to be a hotspare
    // that serves the source's group.
    grpc::Status start_copyback(int32_t src, int32_t dst, bool spare) {
        qrapi::DGCopybackRequest req;
        req.set_src_pdid(src);
        req.set_dst_pdid(dst);
        req.set_spare(spare);
        qrapi::DGCopybackReply rep;
        return service->DGStartCopyback(nullptr, &req, &rep);
    }
    // A copyback is stopped by its source drive alone; the destination and spare fields stay at
    // their defaults.
    grpc::Status stop_copyback(int32_t src) {
        qrapi::DGCopybackRequest req;
        req.set_src_pdid(src);
        qrapi::DGCopybackReply rep;
        return service->DGStopCopyback(nullptr, &req, &rep);
    }
    // Tests call this again after each edit instead of keeping a copy, so that they compare
    // against what has been persisted by then.
    const qrapi::DriveGroupConfig& stored() { return config->stored().dg_map().at(dg->dg_id); }
    // A drive registered as a global hotspare yields {-1}; a dedicated one yields the ids of its
    // groups.
    std::set<int> targets(const std::shared_ptr<MemoryDrive>& pd) {
        std::set<int> out;
        service->hotspare_mgr->get_target_dgs(pd->guid, out);
        return out;
    }
    // The group events logged from `from` on; the drives' own are left out.
    static std::vector<uint64_t> group_event_codes(size_t from) {
        std::vector<uint64_t> out;
        // The range is half open: 20000 is kept, 30000 is not.
        for (uint64_t code : logged_event_codes(from))
            if (code >= 20000 && code < 30000) out.push_back(code);
        return out;
    }
    std::vector<LoggedEvent> exported_events(size_t from) {
        std::vector<LoggedEvent> out;
        // The whole pair of code and parameters is kept, so that a test can also compare the dg_id
        // that the event names.
        for (auto& e : logged_events(from))
            if (e.first == TQ_RAID_DG_EXPORTED) out.push_back(std::move(e));
        return out;
    }

    // Creation order matters here: tests harm drives by index, and journal mask bit k is read as
    // member k.
    std::vector<std::shared_ptr<MemoryDrive>> members;
    // Empty, like md is null, until a test calls add_md().
    std::vector<std::shared_ptr<QorinPhysicalDrive>> md_members;
    std::shared_ptr<QorinDriveGroup> dg;
    std::shared_ptr<QorinMDDriveGroup> md;
    // The group's name as the messages spell it, "DG" and the id, used to build expected texts.
    std::string g;
};

// ---- Edit ----

TEST_F(DriveGroupEditExportTest, EditRefusalsChangeNothing) {
    // Switched off so that the "disable" row below finds nothing to change. This touches memory
    // alone, so flags and the stored record are each compared with their own snapshot.
    dg->flags &= ~static_cast<uint32_t>(qrapi::DGF_AUTO_FAILOVER);
    dg->state = qrapi::DGS_RESYNC;  // the journal's space is judged first
    const uint32_t flags = dg->flags;
    const qrapi::RebuildSpeed speed = dg->rebuild_speed;
    // Comparing the serialized record catches a change in any stored field, not just in those the
    // rows name.
    const std::string record = stored().SerializeAsString();
    struct Case {
        std::string attr, val;
        grpc::StatusCode code;
        std::string message;
    };
    // Names and values are case sensitive: "Normal" and "Rebuild_speed" are unknown. A controller
    // number is read from the front of the text, so " +7x" means 7 and fails because no such
    // controller exists, while "abc" has no digits and 99999999999 exceeds the 32-bit maximum of
    // 2147483647, and both are invalid values. INVALID_ARGUMENT answers a name or value that is
    // not understood; FAILED_PRECONDITION answers a readable one that present conditions rule out.
    const Case cases[] = {
        {"rebuild_speed", "Normal", grpc::INVALID_ARGUMENT, "DriveGroupEdit: invalid speed value: Normal"},
        {"Rebuild_speed", "normal", grpc::INVALID_ARGUMENT, "Unknown attribute: Rebuild_speed"},
        {"locating", "on", grpc::INVALID_ARGUMENT, "locating: Invalid value: on"},
        {"rescue_mode", "off", grpc::INVALID_ARGUMENT, "rescue_mode: Invalid value: off"},
        {"rescue_mode", "on", grpc::FAILED_PRECONDITION, g + " is not in failed state"},
        {"controller", "abc", grpc::INVALID_ARGUMENT, "controller: Invalid value: abc"},
        {"controller", "99999999999", grpc::INVALID_ARGUMENT, "controller: Invalid value: 99999999999"},
        {"controller", " +7x", grpc::FAILED_PRECONDITION, "Controller7 does not exist"},
        {"controller", "-1", grpc::FAILED_PRECONDITION, "Controller-1 does not exist"},
        {"controller", "0", grpc::FAILED_PRECONDITION, "Controller0 is already the preferred controller of " + g},
        {"auto_failover", "disable", grpc::FAILED_PRECONDITION, g + " is already disable auto failover."},
        {"auto_failover", "on", grpc::INVALID_ARGUMENT, "auto_failover: Invalid value: on"},
        {"marker", "forced_online", grpc::FAILED_PRECONDITION, g + " is not in failed state"},
        {"marker", "online", grpc::FAILED_PRECONDITION,
         g + " Journal did not enabled or not in OFFLINE state."},
        {"vwc", "yes", grpc::INVALID_ARGUMENT, "Unknown value: yes"},
        {"pd_vwc", "", grpc::INVALID_ARGUMENT, "Unknown value: "},
        {"pd_vwc", "off", grpc::FAILED_PRECONDITION, "PD volatile write cache setting already set."},
        {"spdk_bdev", "on", grpc::INVALID_ARGUMENT, "Unknown value: on"},
        {"spdk_bdev", "disable", grpc::FAILED_PRECONDITION, g + " is already disabled for SPDK."},
        {"journal", "ALWAYS_ON", grpc::INVALID_ARGUMENT, "Unknown value: ALWAYS_ON"},
        {"journal", "always_on", grpc::FAILED_PRECONDITION, g + " is not capable to enable journal."},
    };
    // The rows share one group with no reset between them, so a refusal that altered something
    // would also spoil the rows after it; checking inside the loop pins the change to its row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attr + "=" + c.val);
        expect_status(edit(c.attr, c.val), c.code, c.message);
        EXPECT_EQ(dg->flags, flags);
        EXPECT_EQ(stored().SerializeAsString(), record);
    }
    EXPECT_EQ(dg->prefer_controller, 0);
    EXPECT_EQ(dg->rebuild_speed, speed);
    // The speed text carries the operation's name itself, so its log line shows it twice.
    EXPECT_EQ(count_lines("DriveGroupEdit: DriveGroupEdit: invalid speed value: Normal"), 1u);
    // Attribute and value are valid here, which leaves the missing group as the sole reason to
    // refuse.
    expect_status(edit(42, "locating", "start"), grpc::NOT_FOUND, "DG42 not found");
}

TEST_F(DriveGroupEditExportTest, SpeedsAreSetAndLogged) {
    // Pairing each attribute name with a pointer to its field lets one loop prove that the edit
    // lands in the matching speed and not in a neighbouring one.
    const std::pair<std::string, qrapi::RebuildSpeed QorinDriveGroup::*> speeds[] = {
        {"rebuild_speed", &QorinDriveGroup::rebuild_speed},   {"init_speed", &QorinDriveGroup::init_speed},
        {"cc_speed", &QorinDriveGroup::cc_speed},             {"resync_speed", &QorinDriveGroup::resync_speed},
        {"copyback_speed", &QorinDriveGroup::copyback_speed}, {"transform_speed", &QorinDriveGroup::transform_speed},
    };
    for (const auto& [attr, field] : speeds) {
        SCOPED_TRACE(attr);
        // Two different values are set in turn, so at least one of the edits must really change
        // the field, whatever speed the group started with.
        ASSERT_TRUE(edit(attr, "extreme").ok());
        EXPECT_EQ((*dg).*field, qrapi::RBS_EXTREME);
        ASSERT_TRUE(edit(attr, "normal").ok());
        EXPECT_EQ((*dg).*field, qrapi::RBS_NORMAL);
        EXPECT_EQ(count_lines(g + ": " + attr + " changed to normal"), 1u);
    }
}

TEST_F(DriveGroupEditExportTest, LocatingLightsTheMembersOfEitherKind) {
    const int32_t md_id = add_md();
    ASSERT_GE(md_id, 0);
    ASSERT_TRUE(edit(md_id, "locating", "start").ok());
    for (const auto& pd : md_members) EXPECT_NE(pd->flags & qrapi::PDF_LOCATING, 0u);
    // The RAID 5 drives stay dark, which shows that the request reached the members of the named
    // group alone.
    for (const auto& pd : members) EXPECT_EQ(pd->flags & qrapi::PDF_LOCATING, 0u);
    EXPECT_EQ(count_lines("DG" + std::to_string(md_id) + ": Start locating"), 1u);
    // Every other attribute, known or not, is refused for an MD group.
    for (const char* attr : {"rescue_mode", "rebuild_speed", "bogus"})
        expect_status(edit(md_id, attr, "on"), grpc::FAILED_PRECONDITION,
                      "Action is not supported for MD DG" + std::to_string(md_id));

    ASSERT_TRUE(edit("locating", "start").ok());
    for (const auto& pd : members) EXPECT_NE(pd->flags & qrapi::PDF_LOCATING, 0u);
    ASSERT_TRUE(edit("locating", "stop").ok());
    for (const auto& pd : members) EXPECT_EQ(pd->flags & qrapi::PDF_LOCATING, 0u);
    EXPECT_EQ(count_lines(g + ": Stop locating"), 1u);
}

TEST_F(DriveGroupEditExportTest, RescueNeedsAFailedGroupWithASoundAllocationTable) {
    // DGF_INCONSISTENT is what makes the group count as failed; without it the answer would be "is
    // not in failed state", and the allocation table would never be the reason given.
    dg->flags |= qrapi::DGF_INCONSISTENT | qrapi::DGF_ALLOC_TABLE_CORRUPTED;
    expect_status(edit("rescue_mode", "on"), grpc::FAILED_PRECONDITION, g + "'s allocation table is corrupted");
    dg->flags &= ~static_cast<uint32_t>(qrapi::DGF_ALLOC_TABLE_CORRUPTED);
    ASSERT_TRUE(edit("rescue_mode", "on").ok());
    EXPECT_NE(dg->flags & qrapi::DGF_RESCUE, 0u);
    // Set again, whatever the successful edit did to it, so that the next refusal can come from
    // the rescue flag and not from the failed-state check.
    dg->flags |= qrapi::DGF_INCONSISTENT;
    expect_status(edit("rescue_mode", "on"), grpc::FAILED_PRECONDITION, g + " is already in rescue mode");
}

TEST_F(DriveGroupEditExportTest, ControllerPreferenceMigratesTheGroupOnCommit) {
    dg->flags &= ~static_cast<uint32_t>(qrapi::DGF_AUTO_FAILOVER);
    auto& c0 = *service->ctlrs.at(0);
    auto& c1 = *service->ctlrs.at(1);
    // The preferred controller is refused as such even while it is offline.
    c0.state = qrapi::CTS_OFFLINE;
    expect_status(edit("controller", "0"), grpc::FAILED_PRECONDITION,
                  "Controller0 is already the preferred controller of " + g);
    c0.state = qrapi::CTS_ONLINE;
    c1.state = qrapi::CTS_OFFLINE;
    expect_status(edit("controller", "1"), grpc::FAILED_PRECONDITION, "Controller1 is unavailable");
    c1.state = qrapi::CTS_ONLINE;
    // Neither the refused edits nor the spells offline have moved the group, so the move seen
    // below belongs to the successful edit.
    EXPECT_EQ(dg->ctlr->id, 0u);

    // Drops the core calls recorded so far; a resume found below must then come from this edit.
    clear_calls();
    ASSERT_TRUE(edit("controller", "1").ok());
    EXPECT_EQ(dg->prefer_controller, 1);
    EXPECT_EQ(stored().prefer_controller(), 1);
    // The release's commit moved the group, and controller 1 resumed running it.
    EXPECT_EQ(dg->ctlr->id, 1u);
    const auto resumes = core(1).calls("LauncherResume");
    // Fatal on purpose: back() on an empty list is undefined.
    ASSERT_FALSE(resumes.empty());
    // The last resume is the one that counts, and its map has to mark this group as active on
    // controller 1.
    EXPECT_TRUE(resumes.back().as<qrcore::CoreResumeInfo>().dg_active_map().at(dg->dg_id));
}

TEST_F(DriveGroupEditExportTest, AutoFailoverFlipsAndPersists) {
    // A known starting point, so that "enable" is a real change and not refused as already set.
    dg->flags &= ~static_cast<uint32_t>(qrapi::DGF_AUTO_FAILOVER);
    ASSERT_TRUE(edit("auto_failover", "enable").ok());
    // Reads the stored record and not dg->flags, because a flag changed in memory alone would be
    // lost.
    EXPECT_NE(stored().flags() & qrapi::DGF_AUTO_FAILOVER, 0u);
    expect_status(edit("auto_failover", "enable"), grpc::FAILED_PRECONDITION, g + " is already enable auto failover.");
    ASSERT_TRUE(edit("auto_failover", "disable").ok());
    EXPECT_EQ(stored().flags() & qrapi::DGF_AUTO_FAILOVER, 0u);
}

TEST_F(DriveGroupEditExportTest, ForcedAndManualOnline) {
    // Forced: only "forced_online" takes this path, and only with enough healthy members.
    dg->flags |= qrapi::DGF_INCONSISTENT;
    // RAID 5 over three drives survives the loss of one, so it needs 3 - 1 = 2 healthy members;
    // failing two leaves a single one.
    members[0]->state = qrapi::PDS_FAILED;
    members[1]->state = qrapi::PDS_FAILED;
    expect_status(edit("marker", "forced_online"), grpc::FAILED_PRECONDITION,
                  g + " does not have enough healthy PDs to go online.");
    EXPECT_NE(dg->flags & qrapi::DGF_INCONSISTENT, 0u);
    members[0]->state = qrapi::PDS_ONLINE;
    members[1]->state = qrapi::PDS_ONLINE;
    ASSERT_TRUE(edit("marker", "forced_online").ok());
    EXPECT_EQ(dg->flags & qrapi::DGF_INCONSISTENT, 0u);
    // Forcing the group online leaves this mark behind, besides clearing the inconsistent flag.
    EXPECT_NE(dg->flags & qrapi::DGF_UNSAFE_ACTION_TAKEN, 0u);

    // Manual: any other value; an offline journalled group needs all but its parity members.
    auto offline_with = [&](qrapi::PhysicalDriveState second) {
        // Everything the manual path looks at is set anew on each call, so the second scenario
        // does not depend on what the first attempt left behind. Member 0 is online and member 2
        // failed in both; `second` decides the outcome.
        dg->flags |= qrapi::DGF_HAS_JOURNAL_SPACE;
        // One bit per member: 0x7 is binary 111, all three drives journalled.
        dg->saved_journal_pdmask = 0x7;
        dg->state = qrapi::DGS_OFFLINE;
        members[0]->state = qrapi::PDS_ONLINE;
        members[1]->state = second;
        members[2]->state = qrapi::PDS_FAILED;
    };
    // One member online where two are needed, so the group stays offline and the mask stays 0x7.
    offline_with(qrapi::PDS_FAILED);
    expect_status(edit("marker", "online"), grpc::FAILED_PRECONDITION, g + " Insufficient available PD to go online.");
    EXPECT_EQ(dg->saved_journal_pdmask, 0x7u);
    // Two members online are enough. Bit 2 of the failed drive is then dropped from the mask: 111
    // becomes 011, which is 0x3.
    offline_with(qrapi::PDS_ONLINE);
    expect_status(edit("marker", "anything"), grpc::OK, "");
    EXPECT_EQ(dg->saved_journal_pdmask, 0x3u);  // the failed member is no longer journalled
}

TEST_F(DriveGroupEditExportTest, WriteCacheFlagsPersistOnlyOnChange) {
    // An unpersisted preference shows whether the record was written.
    dg->prefer_controller = 1;
    ASSERT_EQ(dg->flags & qrapi::DGF_VWC_ON, 0u);
    // The cache is already off, so the edit succeeds without a write and the stored preference
    // remains 0.
    ASSERT_TRUE(edit("vwc", "off").ok());
    EXPECT_EQ(stored().prefer_controller(), 0);
    // A real change writes the group's record as a whole, and the preference of 1 set in memory is
    // carried along with it.
    ASSERT_TRUE(edit("vwc", "on").ok());
    EXPECT_NE(stored().flags() & qrapi::DGF_VWC_ON, 0u);
    EXPECT_EQ(stored().prefer_controller(), 1);
    // Takes the probe value back, so that the writes below do not store it.
    dg->prefer_controller = 0;

    // The members' cache: each result of the group maps to its own text.
    dg->pd_vwc_supported = false;
    expect_status(edit("pd_vwc", "on"), grpc::FAILED_PRECONDITION, "Member PD does not support volatile write cache.");
    dg->pd_vwc_supported = true;
    ASSERT_TRUE(edit("pd_vwc", "on").ok());
    EXPECT_NE(stored().flags() & qrapi::DGF_PD_VWC_ON, 0u);
    // The cache was switched on just above, so "off" asks for a real change and the always-on mark
    // is what refuses it.
    dg->pd_vwc_always_on = true;
    expect_status(edit("pd_vwc", "off"), grpc::FAILED_PRECONDITION,
                  "Member PD does not support toggling volatile write cache.");
}

TEST_F(DriveGroupEditExportTest, SpdkBdevResultsMapToTheirTexts) {
    // Without the SPDK page the group cannot be handed over.
    expect_status(edit("spdk_bdev", "enable"), grpc::FAILED_PRECONDITION,
                  "Cannot enable 'spdk_bdev' for " + g + ". Does kernel param 'allow_spdk_bdev' enabled?");
    // Set by hand, since the enable path cannot succeed in this setup; the remaining results need
    // a group that is already handed over.
    dg->flags |= qrapi::DGF_SPDK_EXTERNAL;
    expect_status(edit("spdk_bdev", "enable"), grpc::FAILED_PRECONDITION, g + " is already enabled for SPDK.");
    // While an SPDK application holds the group, disabling has to be refused; once it is released
    // below, the same request goes through.
    dg->spdk_took_over = true;
    expect_status(edit("spdk_bdev", "disable"), grpc::FAILED_PRECONDITION, g + " is in use by some SPDK app.");
    dg->spdk_took_over = false;
    ASSERT_TRUE(edit("spdk_bdev", "disable").ok());
    EXPECT_EQ(dg->flags & qrapi::DGF_SPDK_EXTERNAL, 0u);
}

TEST_F(DriveGroupEditExportTest, JournalModeNeedsJournalSpaceAndNoResync) {
    // With journal space present, the resync becomes the reason for refusal. Without it the answer
    // is "is not capable to enable journal", even during a resync.
    dg->flags |= qrapi::DGF_HAS_JOURNAL_SPACE;
    dg->state = qrapi::DGS_RESYNC;
    expect_status(edit("journal", "always_on"), grpc::FAILED_PRECONDITION,
                  g + "  Cannot edit journal mode when RESYNC.");
    EXPECT_EQ(dg->journal_mode, qrapi::DGJ_ALWAYS_OFF);
    dg->state = qrapi::DGS_OPTIMAL;
    ASSERT_TRUE(edit("journal", "degrade_only").ok());
    EXPECT_EQ(dg->journal_mode, qrapi::DGJ_DEGRADE_ONLY);
}

// ---- Export ----

TEST_F(DriveGroupEditExportTest, ExportOfAnMDGroupByIdOrUuid) {
    const int32_t md_id = add_md();
    ASSERT_GE(md_id, 0);
    // Zero is the default of the request's uuid field, so a group with uuid 0 would prove nothing
    // about the lookup by uuid.
    ASSERT_TRUE(md->uuid != 0);
    for (const bool by_uuid : {false, true}) {
        SCOPED_TRACE(by_uuid);
        // The first round leaves the members foreign; clearing the flag makes the second round
        // prove its own effect.
        for (const auto& pd : md_members) pd->flags &= ~static_cast<uint32_t>(qrapi::PDF_FOREIGN);
        // The present length of the event log serves as the starting index for reading just the
        // events that follow.
        const size_t from = logged_events(0).size();
        const size_t stops_before = mdadm_stops();
        // By uuid the id field is not read: the event names the group found.
        ASSERT_TRUE((by_uuid ? export_group(7, true, md->uuid) : export_group(md_id)).ok());
        for (const auto& pd : md_members) EXPECT_NE(pd->flags & qrapi::PDF_FOREIGN, 0u);
        // An MD group is exported by stopping its array, and that must happen exactly once.
        EXPECT_EQ(mdadm_stops(), stops_before + 1);
        EXPECT_EQ(exported_events(from),
                  (std::vector<LoggedEvent>{{TQ_RAID_DG_EXPORTED, {{"dg_id", std::to_string(md_id)}}}}));
    }
}

TEST_F(DriveGroupEditExportTest, ExportOfARaidGroupNeedsAnActiveGroupWithoutExportedVDs) {
    expect_status(export_group(42), grpc::NOT_FOUND, "DG42 not found");
    expect_status(export_group(0, true, 12345), grpc::NOT_FOUND, "DG UUID12345 not found");

    qrapi::VirtualDriveCreateRequest vd;
    vd.set_dg_id(dg->dg_id);
    vd.set_size(64ull << 20);
    qrapi::VirtualDriveCreateReply made;
    ASSERT_TRUE(service->VirtualDriveCreate(nullptr, &vd, &made).ok());
    // The group has no other virtual drive, so the first entry is the one just created.
    GPUNVMeDev& dev = dg->vds.begin()->second;
    // The null target is enough: the export is refused because the map has an entry, whatever the
    // entry points to.
    dev.exported_targets[3] = nullptr;
    const size_t from = logged_events(0).size();
    expect_status(export_group(dg->dg_id), grpc::FAILED_PRECONDITION, g + " has some VD exported to NVMe-oF targets");
    // This flag is the mark for turning the group foreign, so a refused export must not leave it
    // set.
    EXPECT_EQ(dg->transient_flags & qrapi::DGTF_MAKE_FOREIGN, 0u);
    EXPECT_TRUE(exported_events(from).empty());
    // Removed so that the next refusal can come from the group's state alone.
    dev.exported_targets.clear();

    dg->state = qrapi::DGS_OFFLINE;
    expect_status(export_group(dg->dg_id), grpc::FAILED_PRECONDITION, g + ": is in inactive state");
    EXPECT_EQ(dg->transient_flags & qrapi::DGTF_MAKE_FOREIGN, 0u);

    // A degraded group is still active; found by its uuid, the event names its id.
    dg->state = qrapi::DGS_DEGRADED;
    // `from` still dates from before the refusals, so finding exactly one event also shows that
    // none of them logged an export. The id 99 is deliberately wrong.
    ASSERT_TRUE(export_group(99, true, dg->uuid).ok());
    EXPECT_EQ(exported_events(from),
              (std::vector<LoggedEvent>{{TQ_RAID_DG_EXPORTED, {{"dg_id", std::to_string(dg->dg_id)}}}}));
    for (const auto& pd : members) EXPECT_NE(pd->flags & qrapi::PDF_FOREIGN, 0u);
}

// The export answers for its import: a member that the import would refuse once the group is
// foreign refuses the export with the import's own lines (one per member), before anything changes.
struct UnfitMembersCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the list and made
    // of letters, digits and underscores.
    const char* name;
    // At most two entries fit, because member 0 stays healthy and the group has three drives;
    // `lines` needs one text for each.
    std::vector<std::function<void(QorinPhysicalDrive&)>> harms;  // harms[k] befalls member k + 1
    std::vector<std::string> lines;                               // each after "PD" and the member's id
};

// SetUp runs afresh for every case, so the harm done to the drives in one never reaches the next.
class DriveGroupExportUnfitTest : public DriveGroupEditExportTest,
                                  public testing::WithParamInterface<UnfitMembersCase> {};

TEST_P(DriveGroupExportUnfitTest, IsRefusedWithTheImportsReasonsAndChangesNothing) {
    const UnfitMembersCase& c = GetParam();
    std::ostringstream lines;
    // Newlines separate the lines with none at the end, so two harmed members give "PD<a> does not
    // exists/work properly.", a line break, then "PD<b> is marked degraded in foregin config.", in
    // member order.
    for (size_t k = 0; k < c.harms.size(); ++k) {
        c.harms[k](*members[k + 1]);
        lines << (k ? "\n" : "") << "PD" << members[k + 1]->pd_id << c.lines[k];
    }
    const std::string message = lines.str();
    const size_t from = logged_events(0).size();
    expect_status(export_group(dg->dg_id), grpc::FAILED_PRECONDITION, message);
    EXPECT_TRUE(log.contains("DriveGroupExport: " + message));
    EXPECT_EQ(dg->transient_flags & qrapi::DGTF_MAKE_FOREIGN, 0u);
    // Covers the harmed drives as well as the healthy one: a refusal must not turn part of the
    // group foreign.
    for (const auto& pd : members) EXPECT_EQ(pd->flags & qrapi::PDF_FOREIGN, 0u);
    EXPECT_TRUE(exported_events(from).empty());
}

// The texts are compared whole, spelling included, so a change in the import's wording has to be
// repeated here. The last case shows that the check goes on past the first unfit member and
// reports both.
INSTANTIATE_TEST_SUITE_P(
    Members, DriveGroupExportUnfitTest,
    testing::Values(
        UnfitMembersCase{"gone", {[](QorinPhysicalDrive& pd) { pd.set_missing(); }}, {" does not exists/work properly."}},
        // Failed here, the drive is foreign but marked bad once exported: the import's words.
        UnfitMembersCase{"failed",
                         {[](QorinPhysicalDrive& pd) { pd.set_failed(QorinPhysicalDrive::PDFM_DEGRADE); }},
                         {" is marked bad in foregin config."}},
        UnfitMembersCase{"offline",
                         {[](QorinPhysicalDrive& pd) { pd.mark(qrapi::PDM_OFFLINE, false, false); }},
                         {" is marked offline in foregin config."}},
        UnfitMembersCase{"not_rebuilt",
                         {[](QorinPhysicalDrive& pd) { pd.mark_degrade(); }},
                         {" is marked degraded in foregin config."}},
        UnfitMembersCase{"two_members",
                         {[](QorinPhysicalDrive& pd) { pd.set_missing(); }, [](QorinPhysicalDrive& pd) { pd.mark_degrade(); }},
                         {" does not exists/work properly.", " is marked degraded in foregin config."}}),
    [](const testing::TestParamInfo<UnfitMembersCase>& i) { return std::string(i.param.name); });

// ---- Copyback ----

TEST_F(DriveGroupEditExportTest, CopybackRefusalsInTheirOrder) {
    // Each drive plays one part: 0 is a plain free drive, 1 a hotspare dedicated to the other
    // group, 2 a global hotspare, and 3 a member of the other group.
    auto spares = add_drives(4);
    const auto other = create_group(qrapi::DGM_RAID0, {spares[3]}, 1);
    ASSERT_TRUE(other);
    commit();
    const int32_t src = members[0]->pd_id, dst = spares[0]->pd_id;
    const std::string s = "Src PD" + std::to_string(src), d = "Dst PD" + std::to_string(dst);
    service->hotspare_mgr->set_hotspare(spares[1], {other->dg_id});
    service->hotspare_mgr->set_hotspare(spares[2], {-1});
    struct Case {
        int32_t src, dst;
        bool spare;
        grpc::StatusCode code;
        std::string message;
    };
    const std::string d1 = "Dst PD" + std::to_string(spares[1]->pd_id);
    // Ids 77 and 78 belong to no drive. The third row swaps the two drives, so the source is one
    // that sits in no group. The last row asks for spare mode, yet its drive serves the other
    // group only.
    const Case cases[] = {
        {77, dst, false, grpc::NOT_FOUND, "Src PD77 does not exist"},
        {src, 78, false, grpc::NOT_FOUND, "Dst PD78 does not exist"},
        {dst, src, false, grpc::NOT_FOUND, "Src PD" + std::to_string(dst) + " not reside in any DG"},
        {src, spares[3]->pd_id, false, grpc::FAILED_PRECONDITION,
         "Dst PD" + std::to_string(spares[3]->pd_id) + " already reside in DG" + std::to_string(other->dg_id)},
        {src, spares[2]->pd_id, false, grpc::FAILED_PRECONDITION,
         "Dst PD" + std::to_string(spares[2]->pd_id) +
             " is a hotspare. Only fallback-to-spare mode (-f) can overwrite it."},
        {src, spares[1]->pd_id, true, grpc::FAILED_PRECONDITION, d1 + " is not a hotspare for " + g + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_status(start_copyback(c.src, c.dst, c.spare), c.code, c.message);
    }
    // A refused start must leave the hotspare registrations as they were.
    EXPECT_EQ(targets(spares[1]), std::set<int>{other->dg_id});
    EXPECT_EQ(targets(spares[2]), std::set<int>{-1});

    // The drives' own states.
    spares[0]->state = qrapi::PDS_FOREIGN;
    expect_status(start_copyback(src, dst, false), grpc::FAILED_PRECONDITION, d + " not in UNCONFIGURED_GOOD state");
    // Each condition is put back before the next is set; otherwise an earlier check would answer
    // in place of the one under test.
    spares[0]->state = qrapi::PDS_UNCONFIGURED_GOOD;
    members[0]->state = qrapi::PDS_REBUILD;
    expect_status(start_copyback(src, dst, false), grpc::FAILED_PRECONDITION, s + " not in ONLINE state");
    members[0]->state = qrapi::PDS_ONLINE;
    members[0]->pd_type = qrapi::PDT_FAKE;
    expect_status(start_copyback(src, dst, false), grpc::FAILED_PRECONDITION, s + " cannot be FAKE");
    // The original type was not saved; the spare was made by the same helper as the member, so its
    // type is taken instead.
    members[0]->pd_type = spares[0]->pd_type;
    // A member of a group that is no RAID group, and a drive that the service no longer holds.
    const int32_t md_id = add_md();
    const int32_t md_pd = md_members[0]->pd_id;
    expect_status(start_copyback(md_pd, dst, false), grpc::NOT_FOUND,
                  "Src PD" + std::to_string(md_pd) + " residing DG" + std::to_string(md_id) + " not found");
    expect_status(stop_copyback(md_pd), grpc::NOT_FOUND,
                  "PD" + std::to_string(md_pd) + " residing DG" + std::to_string(md_id) + " not found");
    expect_status(stop_copyback(dst), grpc::NOT_FOUND, "PD" + std::to_string(dst) + " not reside in any DG");
    expect_status(stop_copyback(77), grpc::NOT_FOUND, "PD77 does not exist");
    // The drive is still found by its id, so the message differs from "does not exist"; what fails
    // is the lookup by guid. The test's own pointer keeps the object alive until it is put back.
    service->pds.erase(spares[0]->guid);
    expect_status(start_copyback(src, dst, false), grpc::NOT_FOUND, d + " not in physical_drives");
    service->pds[spares[0]->guid] = spares[0];
    // Zero means no task, so none of the refused starts left a copyback behind.
    EXPECT_EQ(dg->get_current_task(), 0u);
}

TEST_F(DriveGroupEditExportTest, CopybackOntoAGlobalHotspare) {
    auto spare = add_drives(1).at(0);
    service->hotspare_mgr->set_hotspare(spare, {-1});
    const int32_t src = members[1]->pd_id, dst = spare->pd_id;

    // Refused after the hotspare left: it is registered again with its targets.
    dg->state = qrapi::DGS_DEGRADED;
    expect_status(start_copyback(src, dst, true), grpc::FAILED_PRECONDITION, g + " is not in OPTIMAL state");
    EXPECT_EQ(targets(spare), std::set<int>{-1});
    dg->state = qrapi::DGS_OPTIMAL;
    // Commits the restored optimal state, so that the accepted start below begins from a settled
    // group.
    commit();

    const size_t from = logged_events(0).size();
    ASSERT_TRUE(start_copyback(src, dst, true).ok());
    // An accepted copyback uses the hotspare up: its registration is gone, unlike after the
    // refusal above.
    EXPECT_FALSE(service->hotspare_mgr->is_hotspare(spare->guid));
    EXPECT_EQ(dg->get_current_task(), static_cast<uint32_t>(qrapi::RBT_COPYBACK));
    EXPECT_EQ(group_event_codes(from), std::vector<uint64_t>{TQ_RAID_DG_COPYBACK_STARTED});

    ASSERT_TRUE(stop_copyback(src).ok());
    EXPECT_EQ(dg->get_current_task(), 0u);
    // The task was cleared by the first stop, so a repeated stop is an error and not a silent
    // success.
    expect_status(stop_copyback(src), grpc::FAILED_PRECONDITION, "no running task.");
}

TEST_F(DriveGroupEditExportTest, CopybackChecksOfTheGroupAndTheDrives) {
    auto spares = add_drives(3);
    const int32_t src = members[0]->pd_id;
    const std::string d0 = "Dst PD" + std::to_string(spares[0]->pd_id);

    // A pending transform alone is enough to hold back a copyback, even with the group optimal and
    // both drives fit.
    dg->flags |= qrapi::DGF_NEED_TRANSFORM;
    expect_status(start_copyback(src, spares[0]->pd_id, false), grpc::FAILED_PRECONDITION,
                  "Must wait for the " + g + " transform to complete.");
    dg->flags &= ~static_cast<uint32_t>(qrapi::DGF_NEED_TRANSFORM);

    // Far too few sectors to take over a member's data.
    spares[0]->nr_sects = 8;
    std::string reason;
    // Asks the group itself for its reason, so the test proves that the handler passes that text
    // on unchanged, without fixing the wording here. A negative result means refusal and
    // guarantees that the handler has something to refuse.
    ASSERT_LT(dg->pre_replace_check(members[0], spares[0]->attrs(), reason), 0);
    expect_status(start_copyback(src, spares[0]->pd_id, false), grpc::FAILED_PRECONDITION, reason);

    // Picks whichever format the member does not have: a shift of 9 means 512-byte blocks and 12
    // means 4096, so a member at 9 gets a spare at 12.
    spares[1]->lba_shift = members[0]->lba_shift == 12 ? 9 : 12;
    expect_status(start_copyback(src, spares[1]->pd_id, false), grpc::FAILED_PRECONDITION,
                  "Two PDs are not in same LBA format (512B/4KB)");

    // A second copyback in the same group.
    ASSERT_TRUE(start_copyback(src, spares[2]->pd_id, false).ok());
    commit();
    auto more = add_drives(1).at(0);
    // Source and destination both differ from the running pair, so the refusal rests on the group
    // being busy and not on either drive.
    expect_status(start_copyback(members[1]->pd_id, more->pd_id, false), grpc::FAILED_PRECONDITION,
                  g + " already executing copy PD");
}

}  // namespace
