// The derived state of a drive and the chain a change runs: state event, active-change flag,
// LED, PD announcement and the saved record.
#include "tests/server/pd/pd_fixture.h"

#include "server/config/event_types.h"

#include "common/domain/enum_conversions.h"

namespace pd_test {
namespace {

using qrapi::PDF_COPY_DST;
using qrapi::PDF_DEGRADED;
using qrapi::PDF_DISABLED;
using qrapi::PDF_ERROR;
using qrapi::PDF_FOREIGN;
using qrapi::PDF_USED;

// One row of the derivation table. `code` is the event the first derivation must record, and a
// single wrong step in the order of precedence shows up as a mismatch in both `state` and `code`.
struct DerivationCase {
    uint32_t flags;
    qrapi::PhysicalDriveState state;
    uint64_t code;
};

// The rows pile up flags to prove precedence. FOREIGN beats DISABLED, DISABLED beats ERROR, and
// ERROR beats DEGRADED on a used drive. Without USED the same ERROR gives unconfigured bad instead
// of failed, and DEGRADED alone still counts as unconfigured good.
TEST_F(PDTest, FlagsDeriveTheStateAndItsEventFirstMatchWins) {
    const DerivationCase cases[] = {
        {PDF_FOREIGN | PDF_USED | PDF_DISABLED | PDF_ERROR, qrapi::PDS_FOREIGN, TQ_RAID_PD_STATE_FOREIGN},
        {PDF_DISABLED | PDF_ERROR, qrapi::PDS_OFFLINE, TQ_RAID_PD_STATE_OFFLINE},
        {PDF_USED | PDF_ERROR | PDF_DEGRADED, qrapi::PDS_FAILED, TQ_RAID_PD_STATE_FAILED},
        {PDF_USED | PDF_DEGRADED, qrapi::PDS_REBUILD, TQ_RAID_PD_STATE_REBUILD},
        {PDF_USED, qrapi::PDS_ONLINE, TQ_RAID_PD_STATE_ONLINE},
        {PDF_ERROR | PDF_DEGRADED, qrapi::PDS_UNCONFIGURED_BAD, TQ_RAID_PD_STATE_UNCONFIGURED_BAD},
        {PDF_DEGRADED, qrapi::PDS_UNCONFIGURED_GOOD, TQ_RAID_PD_STATE_UNCONFIGURED_GOOD},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // Each row builds its own drive with its own NQN, nqn.test:d0 onwards, so no row meets the
        // identity of an earlier one.
        auto pd = make_drive(c.flags, qrapi::PDT_NVME_PCI, "nqn.test:d" + std::to_string(n++));
        settle(*pd);
        // The mark is set by hand because revalidation skips a drive that is not dirty, and then
        // no state would be derived and no event recorded.
        pd->state_dirty = true;
        pd->revalidate_state(false);
        EXPECT_EQ(pd->state, c.state);
        EXPECT_FALSE(pd->state_dirty);
        // The event and announcement counts are per row, so whatever earlier rows recorded must be
        // gone by now. The assertion also guards the two `events()[0]` reads below.
        ASSERT_EQ(events().size(), 1u);
        EXPECT_EQ(events()[0].first, c.code);
        // The old state is "unknown" because a constructed drive stays in PDS_UNKNOWN until its
        // first revalidation.
        EXPECT_EQ(events()[0].second, (Keys{{"pd_id", pd->pdid_str}, {"st_old", "unknown"}}));
        // Coming from UNKNOWN, only the active states are an active change.
        const bool active = c.state == qrapi::PDS_ONLINE || c.state == qrapi::PDS_REBUILD;
        EXPECT_EQ((pd->transient_flags & qrapi::PDTF_ACTIVE_CHANGE) != 0, active);
        EXPECT_EQ(pd_announcements(), 1);
    }
}

// One flag change on a settled drive. A row with `set` of 0 takes the unmark_degrade path instead
// of set_flag.
struct ChangeCase {
    const char* name;
    uint32_t from;
    uint32_t set;    // bits set with set_flag
    uint32_t clear;  // bits cleared (through unmark_degrade's path: the same set-and-persist)
    qrapi::PhysicalDriveState to;
    uint64_t code;
    std::string st_old;
    bool active_change;
};

// The rows fit one rule: the change is active when the drive enters or leaves the group online,
// rebuild and copyback. Online to failed leaves it and sets the flag. Online to rebuild and
// copyback to online stay inside, and good to bad stays outside, so those leave it clear.
TEST_F(PDTest, EachChangeRecordsItsEventWithTheOldStateAndFlagsActiveChangesOnly) {
    const ChangeCase cases[] = {
        {"online to rebuild", PDF_USED, PDF_DEGRADED, 0, qrapi::PDS_REBUILD, TQ_RAID_PD_STATE_REBUILD, "online", false},
        {"online to failed", PDF_USED, PDF_ERROR, 0, qrapi::PDS_FAILED, TQ_RAID_PD_STATE_FAILED, "online", true},
        {"online to offline", PDF_USED, PDF_DISABLED, 0, qrapi::PDS_OFFLINE, TQ_RAID_PD_STATE_OFFLINE, "online", true},
        {"good to online", 0, PDF_USED, 0, qrapi::PDS_ONLINE, TQ_RAID_PD_STATE_ONLINE, "unconfigured good", true},
        {"good to bad", 0, PDF_ERROR, 0, qrapi::PDS_UNCONFIGURED_BAD, TQ_RAID_PD_STATE_UNCONFIGURED_BAD,
         "unconfigured good", false},
        {"copyback destination done", PDF_USED | PDF_DEGRADED | PDF_COPY_DST, 0, PDF_DEGRADED, qrapi::PDS_ONLINE,
         TQ_RAID_PD_STATE_ONLINE, "copyback", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pd = ready_drive(c.from, "nqn.test:c" + std::to_string(n++));
        if (c.set != 0) pd->set_flag(c.set);
        else pd->unmark_degrade(qrapi::PDM_ONLINE, false);
        EXPECT_EQ(pd->state, c.to);
        // Guards the `[0]` reads. Only the first event is compared, so a change that records
        // further events still passes.
        ASSERT_FALSE(events().empty());
        EXPECT_EQ(events()[0].first, c.code);
        EXPECT_EQ(events()[0].second.at("st_old"), c.st_old);
        EXPECT_EQ((pd->transient_flags & qrapi::PDTF_ACTIVE_CHANGE) != 0, c.active_change);
        // The record follows the flags.
        EXPECT_EQ(record_of(*pd).flags(), pd->flags);
    }
}

TEST_F(PDTest, RevalidationOfACleanDriveHasNoEffectAtAll) {
    auto pd = ready_drive(PDF_USED);
    // Reset so that a save made by either call below would show up as `changed` turning true
    // again.
    config->changed = false;
    pd->revalidate_state(false);
    pd->set_flag(PDF_USED);  // already set: nothing to do
    EXPECT_EQ(pd->state, qrapi::PDS_ONLINE);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(pd_announcements(), 0);
    EXPECT_EQ(pd->transient_flags, 0u);
    EXPECT_FALSE(config->changed);
    // line_of answers a position in the log, so 0 or more means the line was written. The early
    // return is therefore proved by its message as well as by the lack of effects.
    EXPECT_GE(line_of("no need to ravalidate state"), 0);
}

TEST_F(PDTest, AMissingDriveStaysMissingButEveryRevalidationIsAnnounced) {
    auto pd = ready_drive(PDF_USED);
    // A valid instance is needed first, so the test can see set_missing move it to `prev_instance`
    // and leave -1 behind.
    pd->instance = 3;
    pd->set_missing();
    EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
    EXPECT_EQ(pd->instance, -1);
    EXPECT_EQ(pd->prev_instance, 3);
    EXPECT_EQ(event_codes(), std::vector<uint64_t>{TQ_RAID_PD_STATE_MISSING});
    EXPECT_TRUE(pd->transient_flags & qrapi::PDTF_ACTIVE_CHANGE);
    EXPECT_EQ(pd_announcements(), 1);

    // A flag change re-derives nothing for a missing drive, but still announces it.
    settle(*pd);
    pd->set_flag(PDF_ERROR);
    EXPECT_EQ(pd->state, qrapi::PDS_MISSING);
    // The dirty mark is cleared even though the state was not derived again, so the drive does not
    // stay dirty for as long as it is missing.
    EXPECT_FALSE(pd->state_dirty);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(pd_announcements(), 1);
    // USED with ERROR would derive failed on a present drive. Here the bits are only saved, and
    // the state stays missing.
    EXPECT_EQ(record_of(*pd).flags(), PDF_USED | PDF_ERROR);
}

TEST_F(PDTest, IntoForeignTheSlotGoesBackToNormalAndThenTheLedIsLeftAlone) {
    auto pd = ready_drive(PDF_USED);
    pd->led_supported = true;
    pd->dev_path = "/dev/test0";
    // The pattern is kept per device path, so `dev_path` has to be set before this call for the
    // path to be found below.
    pd->led_state_changed();
    EXPECT_EQ(path_pattern("/dev/test0"), qrapi::LP_NORMAL);
    // Drops the lines of the first LED change, so the "to pattern" line found later can only come
    // from the move to foreign.
    log.clear();

    pd->set_flag(PDF_FOREIGN);
    EXPECT_EQ(pd->state, qrapi::PDS_FOREIGN);
    EXPECT_EQ(path_pattern("/dev/test0"), qrapi::LP_NONE);  // deleted: the manager forgot the path
    const int normal = line_of("(/dev/test0) to pattern");
    const int skip = line_of("PD" + std::to_string(pd->pd_id) + ": skip setting LED in foreign state");
    ASSERT_GE(normal, 0);
    ASSERT_GE(skip, 0);
    // The order matters: once the drive is foreign its LED is skipped, so the return to normal has
    // to come before that.
    EXPECT_LT(normal, skip);
    EXPECT_EQ(event_codes(), std::vector<uint64_t>{TQ_RAID_PD_STATE_FOREIGN});
}

TEST_F(PDTest, ConstructorDropsDoorbellForwardingOfNonPCIeDrivesAndSavesIt) {
    auto pci = make_drive(qrapi::PDF_DBLFWD, qrapi::PDT_NVME_PCI, "nqn.test:pci");
    EXPECT_TRUE(pci->flags & qrapi::PDF_DBLFWD);
    EXPECT_FALSE(pci->state_dirty);

    // Cleared after the PCIe drive is built, so that a true value below comes from the second
    // constructor.
    config->changed = false;
    auto blk = make_drive(qrapi::PDF_DBLFWD | PDF_USED, qrapi::PDT_GENERIC_BLK, "qorin.blk:/dev/disk/by-partuuid/x");
    EXPECT_EQ(blk->flags, uint32_t{PDF_USED});
    // Dropping the bit leaves the drive dirty, so a later revalidation will derive its state from
    // the reduced flags.
    EXPECT_TRUE(blk->state_dirty);
    EXPECT_EQ(record_of(*blk).flags(), uint32_t{PDF_USED});
    EXPECT_TRUE(config->changed);
    EXPECT_EQ(blk->state, qrapi::PDS_UNKNOWN);  // the constructor derives nothing
    EXPECT_EQ(blk->pdid_str, std::to_string(blk->pd_id) + "(qorin.blk:/dev/disk/by-partuuid/x)");
}

TEST_F(PDTest, SavingADriveWhoseRecordIsGoneIsABugcheck) {
    auto pd = ready_drive(PDF_USED);
    // set_flag saves the flags into the drive's record. With the record removed there is nowhere
    // to save them, and the process must end with code 231 rather than go on with an unsaved
    // change.
    config->remove_pd_conf(pd->pd_id);
    // The statement runs in a child process, so the exit ends the child and not the test program.
    EXPECT_EXIT(pd->set_flag(qrapi::PDF_LOCATING), testing::ExitedWithCode(231), "");
}

}  // namespace
}  // namespace pd_test
