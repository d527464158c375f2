// Physical-drive edit and hotspare export on the service fixture: the refusals in their order, the
// hotspare targets, the marker with assume_clean, locating, SED keys on emulated self-encrypting
// drives, and the export of a global hotspare.
#include "tests/server/api/api_handler_fixture.h"
#include "tests/support/logged_events.h"

#include "server/config/event_types.h"
#include "server/pd/qorin_hotspare_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/enum_conversions.h"
#include "common/base/platform_root.h"
#include "common/opal/sed_ops.h"

#include <set>
#include <string>

namespace {

// Calls the edit, export and list handlers directly and checks both the returned status and what
// is left in the drive, its group, the hotspare manager, the config and the log. Here a refusal is
// the status of the call itself, not an entry in a reply. Each step inside a test starts from the
// state left by the one before, so the order of the edits matters, and some states are set by hand
// to reach a particular refusal. Before a step whose events count, events_from is set to the
// current length of the log so that older events stay out. The SED tests point test drives at
// emulated NVMe nodes and compare the key on the drive with the one in the store.
class PDEditTest : public ApiHandlerTest {
protected:
    grpc::Status edit(int32_t pd_id, const std::string& attr, const std::string& val, bool assume_clean = false) {
        qrapi::PhysicalDriveEditRequest req;
        req.set_pd_id(pd_id);
        req.set_attr(attr);
        req.set_val(val);
        req.set_assume_clean(assume_clean);
        qrapi::PhysicalDriveEditReply rep;
        return service->PhysicalDriveEdit(nullptr, &req, &rep);
    }
    // Keys travel in their own sub-message instead of val, so this edit sets no value.
    grpc::Status edit_key(int32_t pd_id, const std::string& orig, const std::string& fresh) {
        qrapi::PhysicalDriveEditRequest req;
        req.set_pd_id(pd_id);
        req.set_attr("sed_key");
        req.mutable_sed_key()->set_orig_key(orig);
        req.mutable_sed_key()->set_new_key(fresh);
        qrapi::PhysicalDriveEditReply rep;
        return service->PhysicalDriveEdit(nullptr, &req, &rep);
    }
    grpc::Status export_hotspare(int32_t pd_id) {
        qrapi::HotspareExportRequest req;
        req.set_pd_id(pd_id);
        qrapi::HotspareExportReply rep;
        return service->HotspareExport(nullptr, &req, &rep);
    }
    // An empty set means the drive is no hotspare, -1 stands for a global one, and other numbers
    // are group ids.
    std::set<int> targets(const QorinPhysicalDrive& pd) {
        std::set<int> out;
        service->hotspare_mgr->get_target_dgs(pd.guid, out);
        return out;
    }
    // Expected refusals take the state from the drive at that moment, so they follow it when a
    // test changes it.
    static std::string state_text(const QorinPhysicalDrive& pd) { return PDStateToString(pd.state, false); }
};

TEST_F(PDEditTest, RefusalsBeforeTheAttribute) {
    auto pd = add_drives(1).at(0);
    const std::string id = std::to_string(pd->pd_id);
    // The drive is looked up first; the attribute and value here are valid and play no part.
    expect_status(edit(20, "locating", "start"), grpc::NOT_FOUND, "PD20 not found");
    expect_status(edit(pd->pd_id, "colour", "red"), grpc::INVALID_ARGUMENT, "Unknown attribute: colour");
    expect_status(edit(pd->pd_id, "marker", "purple"), grpc::INVALID_ARGUMENT, "Unknown marker");
    // Values are compared exactly.
    expect_status(edit(pd->pd_id, "locating", "Start"), grpc::INVALID_ARGUMENT, "Unknown value: Start");
    ASSERT_TRUE(edit(pd->pd_id, "locating", "start").ok());
    EXPECT_NE(pd->flags & qrapi::PDF_LOCATING, 0u);
    ASSERT_TRUE(edit(pd->pd_id, "locating", "stop").ok());
    EXPECT_EQ(pd->flags & qrapi::PDF_LOCATING, 0u);
    // A marker the drive's flags forbid.
    expect_status(edit(pd->pd_id, "marker", "online"), grpc::FAILED_PRECONDITION,
                  "PD" + pd->pdid_str + " not in valid state: " + state_text(*pd));

    // A foreign drive is refused before its attribute is looked at.
    pd->flags |= qrapi::PDF_FOREIGN;
    pd->state = qrapi::PDS_FOREIGN;
    // The unknown attribute earlier gave INVALID_ARGUMENT. Getting the foreign refusal for it now
    // shows that the state is checked first.
    for (const char* attr : {"colour", "hotspare", "locating", "marker", "sed_key"}) {
        SCOPED_TRACE(attr);
        // This message names the drive by its bare id, while the marker refusal above uses the
        // full label.
        expect_status(edit(pd->pd_id, attr, "start"), grpc::FAILED_PRECONDITION,
                      "PD" + id + " not in valid state: foreign");
    }
    // "start" is a valid value for locating, so this shows that the refused edit changed nothing.
    EXPECT_EQ(pd->flags & qrapi::PDF_LOCATING, 0u);
    EXPECT_EQ(count_lines("not in valid state: foreign"), 0u) << "the drive's refusals are not logged";
}

TEST_F(PDEditTest, HotspareTargets) {
    auto drives = add_drives(5);
    // Three groups of one drive each take ids 0, 1 and 2, which the cases below name. Drives 3 and
    // 4 stay free to become hotspares.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_group(qrapi::DGM_RAID0, {drives[static_cast<size_t>(i)]}, 0));
    auto md = add_md_group(2);
    ASSERT_TRUE(md);
    auto& spare = drives[3];
    const std::string md_id = std::to_string(md->dg_id);
    struct Case {
        std::string val;
        std::set<int> want;
        std::string bad_piece;  // refused with E11 naming it, the targets left as they were
    };
    // Commas and blanks both separate, empty pieces are skipped, and the prefix picks the base:
    // 0x1 is 1 and 010 is 8. One bad piece refuses the whole value, so "1, 7" does not set group 1
    // either.
    const Case cases[] = {
        {"1, 2", {1, 2}, ""},  {"0x1", {1}, ""},      {"1,,2 ", {1, 2}, ""}, {"global", {-1}, ""},
        {"2 " + md_id, {2, md->dg_id}, ""}, {"abc", {}, "abc"},   {"1x", {}, "1x"},      {"1, 7", {}, "7"},
        {"010", {}, "010"},  // octal 8: no such group
        {"none", {}, ""},     {"0", {0}, ""},
    };
    // The targets of the last accepted value. After the value with the MD group, four refused ones
    // follow, and each must leave that set in place until "none" empties it.
    std::set<int> held;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.val);
        const grpc::Status st = edit(spare->pd_id, "hotspare", c.val);
        if (c.bad_piece.empty()) {
            ASSERT_TRUE(st.ok()) << st.error_message();
            held = c.want;
        } else {
            expect_status(st, grpc::FAILED_PRECONDITION, "Invalid DG ID for hotspare: " + c.bad_piece);
        }
        EXPECT_EQ(targets(*spare), held);
    }

    // A drive that is neither a hotspare nor unconfigured good, whatever the value.
    auto& member = drives[0];
    // Even "none" is refused for a group member, so the state is checked whatever the value says.
    for (const char* val : {"none", "global", "1"})
        expect_status(edit(member->pd_id, "hotspare", val), grpc::FAILED_PRECONDITION,
                      "PD" + member->pdid_str + " not in valid state: " + state_text(*member));

    // An UNCONFIGURED_BAD hotspare may only stop being one.
    auto& bad = drives[4];
    // Made a hotspare while still good, since the bad state set next would refuse it.
    ASSERT_TRUE(edit(bad->pd_id, "hotspare", "global").ok());
    bad->state = qrapi::PDS_UNCONFIGURED_BAD;
    for (const char* val : {"global", "1"})
        expect_status(edit(bad->pd_id, "hotspare", val), grpc::FAILED_PRECONDITION,
                      "PD" + bad->pdid_str + " not in valid state: " + state_text(*bad));
    // Leaving is the one change still open to a bad hotspare, and the manager must then forget the
    // drive.
    EXPECT_TRUE(edit(bad->pd_id, "hotspare", "none").ok());
    EXPECT_FALSE(service->hotspare_mgr->is_hotspare(bad->guid));
}

// assume_clean: only for a degraded member of an inactive group that cannot be forced online; the
// group's inconsistent flag is cleared with the drive named as the unsafe action.
TEST_F(PDEditTest, MarkerWithAssumeClean) {
    // Three drives form the RAID5 group; the fourth stays outside for the refusal that needs a
    // drive without a group.
    auto drives = add_drives(4);
    auto dg = create_group(qrapi::DGM_RAID5, {drives[0], drives[1], drives[2]}, 0);
    ASSERT_TRUE(dg);
    commit();
    ASSERT_EQ(dg->state, qrapi::DGS_OPTIMAL);
    auto& first = drives[0];
    const std::string label = "PD" + first->pdid_str;

    // The drive is not degraded yet, so there is nothing for the flag to override.
    expect_status(edit(first->pd_id, "marker", "good", true), grpc::FAILED_PRECONDITION,
                  label + " does not need assume clean flag.");
    // Set by hand because the check for a degraded drive comes before the one for its group. It is
    // cleared again afterwards.
    drives[3]->flags |= qrapi::PDF_DEGRADED;
    expect_status(edit(drives[3]->pd_id, "marker", "good", true), grpc::FAILED_PRECONDITION,
                  "PD" + drives[3]->pdid_str + " does not belongs to any DG.");
    drives[3]->flags &= ~static_cast<uint32_t>(qrapi::PDF_DEGRADED);

    // Marking a member of the running group bad sets the degraded flag that the following cases
    // need.
    ASSERT_TRUE(edit(first->pd_id, "marker", "bad").ok());
    ASSERT_NE(first->flags & qrapi::PDF_DEGRADED, 0u);
    const std::string g = " belonging DG" + std::to_string(dg->dg_id);
    // RAID5 runs on with one member missing, so the group is still active and the flag is refused.
    expect_status(edit(first->pd_id, "marker", "good", true), grpc::FAILED_PRECONDITION,
                  label + g + " is already active.");
    // The state is overwritten to get past the check for an active group. Two of three members are
    // still good, enough for RAID5.
    dg->state = qrapi::DGS_OFFLINE;  // one member out: it could still be forced online
    expect_status(edit(first->pd_id, "marker", "good", true), grpc::FAILED_PRECONDITION,
                  label + g + " can force online.");

    // With two of three members out, RAID5 cannot be forced online, and assume_clean is then
    // accepted.
    ASSERT_TRUE(edit(drives[1]->pd_id, "marker", "bad").ok());
    ASSERT_FALSE(dg->can_force_online());
    // Set by hand so that its clearing by the edit can be seen.
    dg->flags |= qrapi::DGF_INCONSISTENT;
    events_from = logged_event_codes(0).size();
    ASSERT_TRUE(edit(first->pd_id, "marker", "good", true).ok());
    EXPECT_EQ(first->flags & (qrapi::PDF_DEGRADED | qrapi::PDF_ERROR), 0u);
    // The forced return is recorded on the drive as well as on its group, so both flags are
    // checked.
    EXPECT_NE(first->flags & qrapi::PDF_UNSAFE_ACTION_TAKEN, 0u);
    EXPECT_EQ(dg->flags & qrapi::DGF_INCONSISTENT, 0u);
    EXPECT_NE(dg->flags & qrapi::DGF_UNSAFE_ACTION_TAKEN, 0u);
    bool named = false;
    // One matching event is enough. The code is compared first, so at("action"), which throws on a
    // missing parameter, is not reached for other events.
    for (const auto& [code, params] : logged_events(events_from))
        named |= code == TQ_RAID_DG_UNSAFE_ACTION && params.at("action") == "on PD" + std::to_string(first->pd_id);
    EXPECT_TRUE(named);
}

// A member failed when its group could not run without it kept its records: it is clean, so good
// with assume_clean is the plain good, and nothing unsafe is recorded of it or its group.
TEST_F(PDEditTest, AssumeCleanOfAFailedMemberThatKeptItsRecordsIsThePlainGood) {
    auto drives = add_drives(2);
    auto dg = create_group(qrapi::DGM_RAID1, {drives[0], drives[1]}, 0);
    ASSERT_TRUE(dg);
    commit();
    // The rebuild's source failed beside its destination.
    drives[1]->mark_degrade();
    auto& kept = drives[0];
    // The other member is already degraded, so the mirror cannot run without this one. It gets the
    // error flag but not the degraded one; reversing the two steps would change which drive is
    // clean.
    kept->set_failed(QorinPhysicalDrive::PDFM_FAILED);
    commit();
    // Comparing the masked pair with the error flag alone proves two things at once: error is set
    // and degraded is not.
    ASSERT_EQ(kept->flags & (qrapi::PDF_ERROR | qrapi::PDF_DEGRADED), qrapi::PDF_ERROR);
    ASSERT_EQ(dg->state, qrapi::DGS_OFFLINE);
    events_from = logged_event_codes(0).size();
    // A healthy member is refused with this flag in the test above. Here the drive has an error to
    // clear, so the edit is accepted, yet it takes nothing on trust.
    ASSERT_TRUE(edit(kept->pd_id, "marker", "good", true).ok());
    EXPECT_EQ(kept->flags & (qrapi::PDF_ERROR | qrapi::PDF_DEGRADED | qrapi::PDF_UNSAFE_ACTION_TAKEN), 0u);
    EXPECT_EQ(dg->flags & qrapi::DGF_UNSAFE_ACTION_TAKEN, 0u);
    // Every event since the edit is checked, for the drive's code as well as the group's.
    for (uint64_t code : logged_event_codes(events_from)) {
        EXPECT_NE(code, TQ_RAID_PD_UNSAFE_ACTION);
        EXPECT_NE(code, TQ_RAID_DG_UNSAFE_ACTION);
    }
}

TEST_F(PDEditTest, HotspareExport) {
    auto drives = add_drives(3);
    auto dg = create_group(qrapi::DGM_RAID0, {drives[0]}, 0);
    ASSERT_TRUE(dg);
    auto& global = drives[1];
    auto& dedicated = drives[2];
    // One hotspare of each kind: the target -1 is global, a group id is dedicated.
    service->hotspare_mgr->set_hotspare(global, {-1});
    service->hotspare_mgr->set_hotspare(dedicated, {dg->dg_id});
    const std::string gid = std::to_string(global->pd_id);

    expect_status(export_hotspare(20), grpc::NOT_FOUND, "PD20 not found");
    // A hotspare bound to a group is answered as if it were not found, because only global ones
    // can be exported.
    expect_status(export_hotspare(dedicated->pd_id), grpc::NOT_FOUND,
                  "PD" + std::to_string(dedicated->pd_id) + " is not global hotspare");
    // The state is changed by hand and put back below, so that the later export fails or succeeds
    // on its state alone.
    global->state = qrapi::PDS_UNCONFIGURED_BAD;
    expect_status(export_hotspare(global->pd_id), grpc::FAILED_PRECONDITION, "PD" + gid + " is not in valid state");
    global->state = qrapi::PDS_UNCONFIGURED_GOOD;

    events_from = logged_event_codes(0).size();
    ASSERT_TRUE(export_hotspare(global->pd_id).ok());
    EXPECT_EQ(global->state, qrapi::PDS_FOREIGN);
    // The export changes the state but leaves the drive registered as a hotspare. That is why a
    // second export is refused for its state and not as "not global hotspare".
    EXPECT_TRUE(service->hotspare_mgr->is_hotspare(global->guid));
    std::vector<LoggedEvent> exported;
    for (auto& e : logged_events(events_from))
        if (e.first == TQ_RAID_PD_HOTSPARE_EXPORTED) exported.push_back(e);
    // Comparing the whole vector requires exactly one such event, with the bare id as its only
    // parameter.
    EXPECT_EQ(exported, (std::vector<LoggedEvent>{{TQ_RAID_PD_HOTSPARE_EXPORTED, {{"pd_id", gid}}}}));
    expect_status(export_hotspare(global->pd_id), grpc::FAILED_PRECONDITION, "PD" + gid + " is not in valid state");

    qrapi::PhysicalDriveListRequest req;
    req.set_all(true);
    qrapi::PhysicalDriveListReply rep;
    ASSERT_TRUE(service->PhysicalDriveList(nullptr, &req, &rep).ok());
    // Without this flag the loop would pass even if the exported drive were missing from the list.
    bool listed = false;
    for (const auto& info : rep.physical_drives()) {
        if (info.pd_id() != global->pd_id) continue;
        listed = true;
        EXPECT_EQ(info.state(), qrapi::PDS_FOREIGN);
    }
    EXPECT_TRUE(listed);
}

// Three emulated NVMe drives, the first two self-encrypting (TPer stand-in); test drives whose
// device is one of them.
class PDEditSedTest : public PDEditTest {
protected:
    // The three keys are different texts, so finding one in the log or on the drive tells which
    // one it is.
    static constexpr const char* KEY = "owner-key-0123";
    static constexpr const char* NEW = "fresh-key-4567";
    static constexpr const char* THIRD = "third-key-8901";

    // Set in the constructor because it runs before SetUp.
    PDEditSedTest() {
        machine_drives = 3;
        machine.drives_config.sed_drives = 2;
    }
    // Returns an ordinary test drive whose device path is redirected. Nodes 0 and 1 are
    // self-encrypting, 2 is a plain drive and anything from 3 up has no device behind it.
    std::shared_ptr<MemoryDrive> drive_on(int i) {
        auto pd = add_drives(1).at(0);
        pd->dev_path = "/dev/nvme" + std::to_string(i) + "n1";
        return pd;
    }
    static std::string node(int i) { return qorin_platform_path("/dev/nvme" + std::to_string(i) + "n1"); }
};
// The factor 3 goes with machine_drives above; change them together.
QORIN_TEST_DISK("PDEditSedTest.*", 3 * SERVICE_DRIVE_BYTES);

TEST_F(PDEditSedTest, KeysChangeOnTheDriveAndInTheStoreOnlyWhenItHeldOne) {
    // Ownership is taken directly on the node, so the drive has a key that the store does not
    // know.
    ASSERT_EQ(qorin_os_sed_take_ownership(node(0), "", "", KEY), 0);
    auto pd = drive_on(0);
    const std::string label = "PD" + pd->pdid_str;

    expect_status(edit_key(pd->pd_id, "wrong-key-0000", NEW), grpc::INVALID_ARGUMENT, label + " SED authorization failed");
    // After the refused change the old key must still open the drive.
    EXPECT_EQ(qorin_os_sed_verify_key(node(0), KEY), 0);

    // Not stored: the drive's key changes, the store stays without one.
    ASSERT_TRUE(edit_key(pd->pd_id, KEY, NEW).ok());
    EXPECT_EQ(qorin_os_sed_verify_key(node(0), NEW), 0);
    EXPECT_FALSE(config->has_sed_key(pd->guid, 0));

    // The store now gets the key the drive already has, so the next change must update both.
    config->set_sed_key(pd->guid, 0, NEW);
    ASSERT_TRUE(edit_key(pd->pd_id, NEW, THIRD).ok());
    EXPECT_EQ(qorin_os_sed_verify_key(node(0), THIRD), 0);
    EXPECT_EQ(config->get_sed_key(pd->guid, 0), THIRD);
    // The drive's config record has to carry the new key too, not just the key lookup.
    EXPECT_EQ(config->get_pd_conf(pd->pd_id).sed_key(), THIRD);

    auto plain = drive_on(2);  // no security commands
    expect_status(edit_key(plain->pd_id, KEY, NEW), grpc::FAILED_PRECONDITION,
                  "PD" + plain->pdid_str + " does not support SED operstions");
    auto gone = drive_on(7);  // no device at all
    const grpc::Status st = edit_key(gone->pd_id, KEY, NEW);
    // A missing device gives INTERNAL, unlike a present one without security commands, which gives
    // FAILED_PRECONDITION.
    EXPECT_EQ(st.error_code(), grpc::INTERNAL);
    // rfind with position 0 tests for a prefix. The message has to end in a negative code, but its
    // number is left open.
    EXPECT_EQ(st.error_message().rfind("PD" + gone->pdid_str + " failed to set SED password: rc = -", 0), 0u)
        << st.error_message();

    // KEY and NEW were also sent in the two failed edits just above, so the error paths are
    // covered by this search as well.
    for (const char* key : {KEY, NEW, THIRD}) EXPECT_EQ(count_lines(key), 0u) << "a key reached the log";
}

}  // namespace
