/*
 * Checks how an md drive group swaps one member drive for another: the check of a candidate,
 * replacement by a newly created drive, and replacement by a hotspare that trades identity with
 * the old member. The group does the work and calls back into the test to create and remove
 * drives, so the lambdas play the service's part and record what they were given. Each result is
 * then compared in several places that can differ after a failure: the mdadm commands issued, the
 * group's in-memory slots, the written member lists and the stored configuration.
 */
#include "tests/server/md/md_fixture.h"

#include <chrono>

namespace md_test {
namespace {

constexpr auto error = spdlog::level::err;

// The first case has ample sectors, so only its type can cause the refusal. The other two sit on
// either side of the size limit: 999999 sectors fail against 1000000, while exactly 1000000 pass.
// The codes are negative errno values, -22 for EINVAL and -28 for ENOSPC.
TEST_F(MDTest, ReplacementCandidateCheck) {
    auto group = make_group();
    const auto& old_pd = members[0];
    struct Case {
        qrapi::PhysicalDriveType type;
        uint64_t nr_sects;
        int rc;
        std::string err;
    };
    const std::vector<Case> cases = {
        {qrapi::PDT_NVME_FABRIC, 2000000, -22, "New device /dev/nvme5n1 type NVME_FABRIC is not supported yet"},
        {qrapi::PDT_NVME_PCI, 999999, -28, "/dev/nvme5n1 is too small (999999 < 1000000 sectors)"},
        {qrapi::PDT_NVME_PCI, 1000000, 0, ""},
    };
    for (const Case& c : cases) {
        QorinPhysicalDrive::PDAttrs attrs;
        attrs.path = "/dev/nvme5n1";
        attrs.type = c.type;
        attrs.nr_sects = c.nr_sects;
        // A fresh string for each case means the empty text expected on success shows that the
        // check wrote no message.
        std::string err;
        EXPECT_EQ(group->pre_replace_check(old_pd, attrs, err), c.rc);
        EXPECT_EQ(err, c.err);
    }
}

// The candidate has the type that the previous test accepts, so the exit is tied to the old drive
// passed in. A process exit status keeps only its low 8 bits, so 999 is seen as 999 - 3 * 256 =
// 231. EXPECT_EXIT runs the call in a child process, which lets the test program survive it.
TEST_F(MDTest, ReplacementCheckOfAMemberOfAnotherKindEndsTheProcess) {
    auto group = make_group();
    auto stranger = make_member("nqn.test:pci", "/dev/nvme7n1", qrapi::PDT_NVME_PCI);
    QorinPhysicalDrive::PDAttrs attrs;
    attrs.type = qrapi::PDT_NVME_PCI;
    std::string err;
    EXPECT_EXIT(group->pre_replace_check(stranger, attrs, err), testing::ExitedWithCode(999 & 0xff), "");
}

// Starts each test with a two-member group whose written list already names m0 and m1, so a later
// change to that list can be told from its starting value.
class MDReplaceTest : public MDTest {
protected:
    void SetUp() override {
        MDTest::SetUp();
        group = make_group();
        store_md_dgs({{MD_UUID, {"nqn.test:m0", "nqn.test:m1"}}});
        settle();
    }
    // The replacement drive as the service creates it: a record under `id` (new when -1) for `guid`;
    // it is no member of md127 yet.
    std::shared_ptr<MDNVMePCIDrive> new_drive(const std::string& guid, const std::string& dev, int id = -1,
                                         uint64_t uuid = 0) {
        // A negative id mints a new record. Otherwise the record with this id and uuid is written
        // again for another GUID, which is how the hotspare test moves an identity from one drive
        // to the other.
        if (id < 0) {
            id = config->create_md_pd_conf(guid, qrapi::PDT_MD_NVME_PCI);
        } else {
            config->create_md_pd_conf(id, uuid, guid, qrapi::PDT_MD_NVME_PCI);
        }
        auto pd = std::make_shared<MDNVMePCIDrive>(nullptr, config->get_pd_conf(id));
        // No bring-up runs here, so the path is filled in by hand before the state is worked out;
        // the mdadm commands checked later name the drive by this path.
        pd->dev_path = dev;
        pd->state_dirty = true;
        pd->revalidate_state(false);
        return pd;
    }
    // Lists the stored GUIDs by slot. A protobuf map has no fixed iteration order, so the vector
    // grows to fit each index and never shrinks: if index 1 comes first the size becomes 2, and
    // index 0 then fills its place. A slot without an entry shows up as an empty string.
    std::vector<std::string> stored_members() {
        std::vector<std::string> out;
        for (const auto& [index, guid] : config->stored().dg_map().at(group->dg_id).physical_drives_map())
            out.resize(std::max<size_t>(out.size(), static_cast<size_t>(index) + 1)), out[index] = guid;
        return out;
    }

    // The waits of whole seconds asked so far; shorter ones belong to record-id minting.
    std::vector<std::chrono::nanoseconds> second_sleeps() const {
        std::vector<std::chrono::nanoseconds> out;
        for (auto d : clock.sleeps())
            if (d >= std::chrono::seconds(1)) out.push_back(d);
        return out;
    }

    std::shared_ptr<QorinMDDriveGroup> group;
};

// On success the old drive leaves the array before its superblock is cleared, since mdadm cannot
// clear a device that is still in use, and the new drive is added last. The removal callback must
// run exactly once.
TEST_F(MDReplaceTest, MemberReplacedByANewDrive) {
    auto old_pd = members[1];
    int removed = 0;
    std::shared_ptr<MDNVMePCIDrive> created;
    const int rc = group->replace_physical_drive(
        old_pd,
        [&] {
            created = new_drive("nqn.test:new", "/dev/nvme5n1");
            return created;
        },
        [&] { ++removed; });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(mdadm_calls(), (Calls{{"--remove", "/dev/md127", "/dev/nvme1n1"},
                                    {"--zero-superblock", "/dev/nvme1n1"},
                                    {"--add", "/dev/md127", "/dev/nvme5n1"}}));
    EXPECT_EQ(old_pd->dg_id, -1);
    EXPECT_EQ(group->pds[1], created);
    EXPECT_EQ(created->dg_id, group->dg_id);
    // Masking both flags and comparing with PDF_USED alone tests two things at once: the drive is
    // marked used, and it is no longer foreign.
    EXPECT_EQ(created->flags & (qrapi::PDF_FOREIGN | qrapi::PDF_USED), qrapi::PDF_USED) << "joined and taken back";
    EXPECT_EQ(written_md_dgs(), (json{{MD_UUID, {"nqn.test:m0", "nqn.test:new"}}}));
    EXPECT_EQ(stored_members(), (std::vector<std::string>{"nqn.test:m0", "nqn.test:new"}));
    EXPECT_TRUE(group->md_info_updated);
}

// Covers two points of failure, creating the new drive and adding it to the array. Both return -5
// (EIO) and write no member list, but they leave different drives in the slot.
TEST_F(MDReplaceTest, MemberReplacementFailures) {
    const std::string dg = "DG" + std::to_string(group->dg_id);
    auto old_pd = members[1];
    EXPECT_EQ(group->replace_physical_drive(old_pd, [] { return nullptr; }, [] {}), -5);
    EXPECT_TRUE(logged(error, dg + ": replace failed when creating MD PD"));
    EXPECT_EQ(group->pds[1], old_pd) << "the slot keeps the old drive";
    // The two calls are the removal and the clearing of the superblock, which come before the
    // creation callback. A failed creation therefore leaves the array without this member even
    // though the slot still points at it.
    EXPECT_EQ(mdadm_calls().size(), 2u) << "removed from the array, nothing added";
    EXPECT_EQ(pcs_writes(), 0);

    // The old drive has left; the next attempt replaces it again and fails at the addition.
    old_pd->join_dg(group->dg_id, false, 0, 0);
    settle();
    // The exit code 1 given here appears in the log as 256, which is 1 << 8, the form of a wait
    // status.
    mdadm.answer("--add", "", 1);
    mdadm.answer("--remove", "", 1);
    std::shared_ptr<MDNVMePCIDrive> created;
    // A failed removal is logged but does not stop the replacement: the new drive is still created
    // and its addition still tried.
    EXPECT_EQ(group->replace_physical_drive(
                  old_pd, [&] { return created = new_drive("nqn.test:new", "/dev/nvme5n1"); }, [] {}),
              -5);
    EXPECT_TRUE(logged(error, dg + ": failed to remove slave PD to MD DG, rc: 256"));
    EXPECT_TRUE(logged(error, dg + ": failed to add slave PD to MD DG, rc: 256"));
    // Memory and storage differ after this failure: slot 1 holds the new drive, while the stored
    // list still names m1.
    EXPECT_EQ(group->pds[1], created);
    EXPECT_EQ(pcs_writes(), 0);
    EXPECT_EQ(stored_members(), (std::vector<std::string>{"nqn.test:m0", "nqn.test:m1"}));
}

// The service's side of a hotspare replacement, as the group calls it.
struct HotspareCalls {
    struct Create {
        std::string guid;
        int32_t record_id;
        // The GUID inside the record that was handed over. It differs from guid above, because the
        // record still names the drive that is giving it up.
        std::string record_guid;
        uint32_t timeout_ms;
        bool is_new;
        // The number of whole-second waits made before this creation, which places the wait in the
        // order of steps.
        size_t sleeps_before;
    };
    std::vector<std::pair<std::string, size_t>> removed;  // GUID, mdadm calls made before
    std::vector<Create> created;
};

// Follows the whole exchange. The old member is removed first, the hotspare is removed after two
// mdadm calls, one wait of ten seconds follows, and then the hotspare is created under the old
// member's record. The old member comes back under the hotspare's record with is_new false.
TEST_F(MDReplaceTest, HotspareTakesTheOldMembersIdentityAndTheReverse) {
    auto hotspare = make_member("nqn.test:hs", "/dev/nvme9n1");
    auto old_pd = members[0];
    // Both records are copied before the exchange, because the callbacks rewrite the configuration
    // under these same ids.
    const qrapi::PhysicalDriveConfig hs_rec = config->get_pd_conf(hotspare->pd_id);
    const qrapi::PhysicalDriveConfig old_rec = config->get_pd_conf(old_pd->pd_id);
    // The call names both drives by GUID, so the map passed along has to hold the hotspare as well
    // as the members.
    auto pds = map_of(members);
    pds[hotspare->guid] = hotspare;
    settle();

    HotspareCalls seen;
    std::shared_ptr<MDNVMePCIDrive> new_member, comeback;
    const int rc = group->replace_physical_drive(
        hotspare->guid, old_pd->guid, pds,
        [&](std::shared_ptr<QorinPhysicalDrive> pd) { seen.removed.emplace_back(pd->guid, mdadm_calls().size()); },
        [&](const std::string& guid, const qrapi::PhysicalDriveConfig& rec, uint32_t timeout_ms, bool is_new) {
            seen.created.push_back({guid, rec.pd_id(), rec.guid(), timeout_ms, is_new, second_sleeps().size()});
            auto pd = new_drive(guid, is_new ? "/dev/nvme9n1" : "/dev/nvme0n1", rec.pd_id(), rec.uuid());
            (is_new ? new_member : comeback) = pd;
            return pd;
        });
    ASSERT_EQ(rc, 0);

    EXPECT_EQ(seen.removed, (std::vector<std::pair<std::string, size_t>>{{"nqn.test:m0", 0}, {"nqn.test:hs", 2}}));
    ASSERT_EQ(seen.created.size(), 2u);
    const auto& a = seen.created[0];
    // The hotspare gets the old member's record but keeps its own timeout, and one wait has
    // already passed.
    EXPECT_EQ(std::tie(a.guid, a.record_id, a.record_guid, a.timeout_ms, a.is_new, a.sleeps_before),
              std::make_tuple(std::string("nqn.test:hs"), old_rec.pd_id(), old_rec.guid(), hotspare->timeout_ms, true,
                              size_t{1}));
    const auto& b = seen.created[1];
    EXPECT_EQ(std::tie(b.guid, b.record_id, b.record_guid, b.timeout_ms, b.is_new),
              std::make_tuple(std::string("nqn.test:m0"), hs_rec.pd_id(), hs_rec.guid(), old_pd->timeout_ms, false));
    EXPECT_EQ(second_sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(10)}));

    EXPECT_EQ(mdadm_calls(), (Calls{{"--remove", "/dev/md127", "/dev/nvme0n1"},
                                    {"--zero-superblock", "/dev/nvme0n1"},
                                    {"--add", "/dev/md127", "/dev/nvme9n1"}}));
    EXPECT_EQ(group->pds[0], new_member);
    EXPECT_EQ(new_member->pd_id, old_rec.pd_id()) << "the hotspare carries the old member's record";
    EXPECT_EQ(comeback->pd_id, hs_rec.pd_id());
    EXPECT_EQ(config->get_pd_conf(old_rec.pd_id()).guid(), "nqn.test:hs");
    EXPECT_EQ(config->get_pd_conf(hs_rec.pd_id()).guid(), "nqn.test:m0");
    EXPECT_EQ(written_md_dgs(), (json{{MD_UUID, {"nqn.test:hs", "nqn.test:m1"}}}));
    EXPECT_EQ(stored_members(), (std::vector<std::string>{"nqn.test:hs", "nqn.test:m1"}));
}

// Here a failed creation leaves a null slot, whereas replacement by a new drive keeps the old one
// in place. Code that goes through the group's drives must therefore expect null entries.
TEST_F(MDReplaceTest, HotspareThatCannotBeCreatedLeavesAnEmptySlotThatEveryWalkSkips) {
    auto hotspare = make_member("nqn.test:hs", "/dev/nvme9n1");
    auto pds = map_of(members);
    pds[hotspare->guid] = hotspare;
    auto survivor = members[1];
    settle();

    EXPECT_EQ(group->replace_physical_drive(
                  hotspare->guid, members[0]->guid, pds, [](std::shared_ptr<QorinPhysicalDrive>) {},
                  [](const std::string&, const qrapi::PhysicalDriveConfig&, uint32_t, bool) { return nullptr; }),
              -5);
    EXPECT_TRUE(logged(error, "DG" + std::to_string(group->dg_id) + ": replace failed when creating MD PD"));
    // The slot is emptied, not erased, so the surviving member keeps index 1.
    ASSERT_EQ(group->pds.size(), 2u);
    EXPECT_EQ(group->pds[0], nullptr);
    EXPECT_EQ(pcs_writes(), 0);

    // Every operation that walks the members passes the empty slot.
    set_array({"clean", "1", "none"});
    group->update_md_info(true);
    group->revalidate_state();
    EXPECT_EQ(group->state, qrapi::DGS_DEGRADED);
    EXPECT_EQ(group->get_inactive_pd(), nullptr);
    // The empty slot is left out of the list entirely, so one GUID remains and no blank stands in
    // for the other.
    EXPECT_EQ(group->conf_view().member_guids, std::vector<std::string>{"nqn.test:m1"});
    EXPECT_EQ(group->update_md_slaves(), 0);
    EXPECT_EQ(written_md_dgs(), (json{{MD_UUID, {"nqn.test:m1"}}}));
    group->check_status(false);
    group->make_foreign();
    EXPECT_EQ(survivor->state, qrapi::PDS_FOREIGN);
    group->unset_foreign();
    EXPECT_EQ(survivor->state, qrapi::PDS_ONLINE);
    group->destroy();
    EXPECT_TRUE(group->pds.empty());
}

}  // namespace
}  // namespace md_test
