// The record operations of the stored configuration: geometry of new drive groups, the id rules
// of every map, what each operation copies and when it marks the configuration changed.
#include "server/config/drive_group_basics.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"
#include "server/config/resource_id_ranges.h"
#include "server/config/resource_uuid.h"

#include "tests/server/config/config_fixture.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <filesystem>
#include <regex>

namespace config_test {
namespace {

using L = spdlog::level::level_enum;

// As a position (sync_pos, rebuild_pos) this value stands past any real block, so it reads as
// nothing left to do. The tests expect it on groups that need no initialisation and on new drive
// records.
constexpr uint64_t ALL_ONES = ~0ull;
constexpr uint32_t VWC = qrapi::PDF_VWC_SUPPORTED;
constexpr uint32_t DZ = qrapi::PDF_DISCARD_ZERO_SUPPORTED;
// The flags expected on each group create_dg_conf makes here, whatever its mode. Imported and MD
// groups don't go through that path and aren't checked against them.
constexpr uint32_t BASE_FLAGS = qrapi::DGF_ALLOC_TABLE | qrapi::DGF_HAS_TRANSFORM_JOURNAL_SPACE;

// The guid depends on the id alone, so a later member(id, 0) gives the same guid and can serve as
// the expected value in a comparison. Sizes are in 512-byte sectors.
PDConfView member(int id, uint64_t nr_sects, uint32_t flags = 0, bool hdd = false) {
    PDConfView pd;
    pd.pd_id = id;
    pd.guid = fmt::format("nqn.2014-08.org.example:drive{}", id);
    pd.nr_sects = nr_sects;
    pd.flags = flags;
    pd.is_hdd = hdd;
    return pd;
}

// Ids run from 0 to n-1 and all drives are alike. Cases that need an odd one out change a single
// element afterwards.
std::vector<PDConfView> members(int n, uint64_t nr_sects, uint32_t flags = 0) {
    std::vector<PDConfView> out;
    for (int i = 0; i < n; ++i) out.push_back(member(i, nr_sects, flags));
    return out;
}

// Runs `fn` with the log on stderr, where a death test reads the child's last words.
template <typename F>
void on_stderr(F fn) {
    // EXPECT_EXIT runs its statement in a child process, so replacing the default logger here
    // leaves the parent's logger alone. The expected text is matched against the child's stderr,
    // which is why the log must go there.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("stderr", std::make_shared<spdlog::sinks::stderr_sink_st>()));
    fn();
}

// A configuration object of its own; the fake clock makes back-to-back uuids cost no real wait.
class RecordsTest : public testing::Test {
protected:
    // Must stay declared before config: members are built in order and destroyed in reverse, so
    // the configuration lives entirely under the fake clock.
    FakeClock clock;
    QorinConfig config;
    // A live view, not a snapshot: records read through it show later operations too. Tests that
    // need a state no operation produces write through mutable_stored() instead.
    const qrapi::QorinConfig& c() const { return config.stored(); }
};

// ---------------------------------------------------------------------------------------------
// Drive-group geometry

TEST_F(RecordsTest, GeometryOfNewDriveGroups) {
    // Each row gives the inputs of create_dg_conf and the record expected from them. The figures
    // are written out rather than computed, so a change in the rounding rules shows up as a failed
    // row.
    struct Case {
        const char* name;
        qrapi::DriveGroupMode mode;
        bool journal;
        std::vector<PDConfView> members;
        // A is the bytes of one allocation table, U the usable bytes of the smallest member and B
        // the same in 4 KiB blocks. With p, the data drives per stripe, they are the values the
        // geometry log line prints, so a row checks the intermediate steps as well as the result.
        uint64_t A, U, B;
        int p;
        uint64_t block_num;
        uint32_t flags;
        uint64_t sync_pos;
        qrapi::RebuildSpeed speed;
    };
    // 7501476528 sectors are 3840755982336 bytes, which is not a whole number of MiB, so this size
    // exercises both the rounding up of the table and the rounding down of the usable space.
    const uint64_t EXAMPLE = 7501476528;  // sectors
    // 1 << 21 sectors of 512 bytes make 1 GiB.
    const uint64_t GIB = 1ull << 21;
    // Two members are 4096 sectors larger than the third. Were the first or the largest member
    // used, A and U would come out differently from the row below.
    std::vector<PDConfView> mixed = members(3, EXAMPLE + 4096);
    mixed[1].nr_sects = EXAMPLE;  // the smallest member decides
    std::vector<PDConfView> rotating = members(2, GIB);
    rotating[1].is_hdd = true;
    // Discard-zero is on both members but the write cache only on the first. The row shows that
    // one cached member is enough for DGF_PD_VWC_ON, while the discard-zero flag needs all
    // members.
    std::vector<PDConfView> vwc_one = members(2, GIB, DZ);
    vwc_one[0].flags |= VWC;
    std::vector<PDConfView> dz_not_all = members(2, GIB, DZ);
    dz_not_all[1].flags = 0;
    // The redundant modes start with DGF_INIT and sync_pos 0, as their members must first be made
    // consistent. RAID0 has no redundancy to build, so its rows use BASE_FLAGS alone with sync_pos
    // at ALL_ONES.
    const uint32_t INIT = BASE_FLAGS | qrapi::DGF_INIT;
    // The table takes a byte per 256 sectors, rounded up to 4096: 7501476528 / 256 is about
    // 29302643, giving A = 29302784. Two tables come off the drive's 3840755982336 bytes, leaving
    // 3840697376768, and rounding down to 1 MiB gives U = 3840696909824. Divided by 4096 that is B
    // = 937670144, and two data drives make 1875340288 blocks. A journal is subtracted before the
    // rounding, and where it doesn't fit U is 0 instead of wrapping.
    const std::vector<Case> cases = {
        {"example RAID5", qrapi::DGM_RAID5, false, mixed, 29302784, 3840696909824, 937670144, 2, 1875340288, INIT, 0,
         qrapi::RBS_HIGH},
        {"example RAID5 with journal", qrapi::DGM_RAID5, true, members(3, EXAMPLE), 29302784, 3840139067392, 937533952,
         2, 1875067904, INIT | qrapi::DGF_HAS_JOURNAL_SPACE, 0, qrapi::RBS_HIGH},
        {"RAID0 on two 1 GiB drives", qrapi::DGM_RAID0, false, members(2, GIB), 8192, 1072693248, 261888, 2, 523776,
         BASE_FLAGS, ALL_ONES, qrapi::RBS_HIGH},
        {"RAID1", qrapi::DGM_RAID1, false, members(2, GIB), 8192, 1072693248, 261888, 1, 261888, INIT, 0,
         qrapi::RBS_HIGH},
        {"RAID5 of four", qrapi::DGM_RAID5, false, members(4, GIB), 8192, 1072693248, 261888, 3, 785664, INIT, 0,
         qrapi::RBS_HIGH},
        {"RAID6 of four", qrapi::DGM_RAID6, false, members(4, GIB), 8192, 1072693248, 261888, 2, 523776, INIT, 0,
         qrapi::RBS_HIGH},
        // 1026 MiB: 1025 whole MiB below the tables, but only 1024 in whole 2 MiB.
        {"RAID10 rounds to 2 MiB and halves", qrapi::DGM_RAID10, false, members(4, 1026 * 2048), 12288, 1073741824,
         262144, 4, 524288, INIT, 0, qrapi::RBS_HIGH},
        {"RAID0 of the same drives rounds to 1 MiB", qrapi::DGM_RAID0, false, members(4, 1026 * 2048), 12288,
         1074790400, 262400, 4, 1049600, BASE_FLAGS, ALL_ONES, qrapi::RBS_HIGH},
        {"journal larger than what is left", qrapi::DGM_RAID1, true, members(2, 1ull << 20), 4096, 0, 0, 1, 0,
         INIT | qrapi::DGF_HAS_JOURNAL_SPACE, 0, qrapi::RBS_HIGH},
        {"a rotating member slows every task", qrapi::DGM_RAID1, false, rotating, 8192, 1072693248, 261888, 1, 261888,
         INIT, 0, qrapi::RBS_LOW},
        {"write cache on one member, discard-zero on all", qrapi::DGM_RAID0, false, vwc_one, 8192, 1072693248, 261888,
         2, 523776, BASE_FLAGS | qrapi::DGF_PD_VWC_ON | qrapi::DGF_PD_NEED_DISCARD_ZERO, ALL_ONES, qrapi::RBS_HIGH},
        {"discard-zero not on every member", qrapi::DGM_RAID0, false, dz_not_all, 8192, 1072693248, 261888, 2, 523776,
         BASE_FLAGS, ALL_ONES, qrapi::RBS_HIGH},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new configuration for each row, so the group always gets id 0, which the log line
        // checked below names. It must also outlive dg, which refers to a record inside it.
        QorinConfig fresh;
        LogCapture logs;
        const qrapi::DriveGroupConfig& dg =
            fresh.create_dg_conf(tc.mode, qrapi::DGIT_DEFAULT, 3, tc.journal, tc.members, 1);
        EXPECT_TRUE(fresh.changed);
        EXPECT_EQ(dg.block_num(), tc.block_num);
        // The first table lies directly before the second: with A = 8192 the offsets are -16384
        // and -8192. A is unsigned, so it is cast before the negation; otherwise the value would
        // wrap.
        EXPECT_EQ(dg.alloc_tbl_off1(), -2 * static_cast<int64_t>(tc.A));
        EXPECT_EQ(dg.alloc_tbl_off2(), -static_cast<int64_t>(tc.A));
        EXPECT_EQ(dg.alloc_tbl_aval1(), tc.A);
        EXPECT_EQ(dg.alloc_tbl_aval2(), tc.A);
        // The journal starts where the usable space ends, so its offset is U itself. In the row
        // where the journal doesn't fit, U is 0 and so is the offset, yet the size and the flag
        // are still set.
        EXPECT_EQ(dg.journal_offset(), tc.journal ? tc.U : 0);
        EXPECT_EQ(dg.journal_size(), tc.journal ? 0x21420000u : 0u);
        EXPECT_EQ(dg.journal_mode(), tc.journal ? qrapi::DGJ_DEGRADE_ONLY : qrapi::DGJ_ALWAYS_OFF);
        // The transform journal has a fixed place, independent of drive size and mode. 0x3BDF000 +
        // 0x421000 is 0x4000000, so it ends exactly at 64 MiB.
        EXPECT_EQ(dg.transform_journal_offset(), 0x3BDF000);
        EXPECT_EQ(dg.transform_journal_size(), 0x421000u);
        EXPECT_EQ(dg.flags(), tc.flags);
        EXPECT_EQ(dg.sync_pos(), tc.sync_pos);
        // One speed is chosen for all six background tasks: low as soon as one member rotates,
        // high otherwise.
        for (auto speed : {dg.rebuild_speed(), dg.cc_speed(), dg.init_speed(), dg.resync_speed(), dg.copyback_speed(),
                           dg.transform_speed()}) {
            EXPECT_EQ(speed, tc.speed);
        }
        EXPECT_TRUE(logs.contains(fmt::format("DG0: alloc_table_size={}, usable_min_pd_size={}, min_pd_block_num={}, "
                                              "data_pd_num={}, dg_block_num={}",
                                              tc.A, tc.U, tc.B, tc.p, tc.block_num)));
    }
}

// Checks what does not depend on size: id, uuid type, member map, and the model, serial and NQN by
// which the group is known.
TEST_F(RecordsTest, ANewDriveGroupsIdentityAndMembers) {
    // Takes id 0, so the group under test gets 1 and an id left at its default would be noticed.
    config.create_dg_conf(qrapi::DGM_RAID1, qrapi::DGIT_DEFAULT, 1, false, members(2, 1ull << 21), 0);
    const qrapi::DriveGroupConfig& dg =
        config.create_dg_conf(qrapi::DGM_RAID5, qrapi::DGIT_BACKGROUND, 5, false, members(3, 1ull << 21), 1);
    EXPECT_EQ(dg.dg_id(), 1);
    // The returned reference is the stored record itself and not a copy, so later operations on
    // the group are visible through it.
    EXPECT_EQ(&c().dg_map().at(1), &dg);
    EXPECT_EQ(dg.mode(), qrapi::DGM_RAID5);
    EXPECT_EQ(dg.init_type(), qrapi::DGIT_BACKGROUND);
    EXPECT_EQ(dg.strip_shift(), 5u);
    EXPECT_EQ(dg.prefer_controller(), 1);
    EXPECT_EQ(dg.type(), qrapi::DGT_QORIN);
    EXPECT_EQ(dg.transforming_vd_id(), -1);
    EXPECT_EQ(get_resource_type(dg.uuid()), RES_DG);
    EXPECT_EQ(dg.active_journal_pdmask(), 0u);
    EXPECT_EQ(dg.active_rebuild_journal_pdmask(), 0u);
    ASSERT_EQ(dg.physical_drives_map().size(), 3u);
    // Members are keyed by their position in the list, from 0. The size passed to member() here
    // plays no part; only the guid is compared.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dg.physical_drives_map().at(i), member(i, 0).guid);
    EXPECT_EQ(dg.model(), "QORIN-TQ");
    // Sixteen upper-case hex digits, which is a 64-bit number with its leading zeros kept.
    // regex_match must cover the whole string, so a shorter or lower-case serial fails.
    EXPECT_TRUE(std::regex_match(dg.serial(), std::regex("[0-9A-F]{16}")));
    EXPECT_EQ(dg.nqn(), std::string(QORIN_DG_NQN_PREFIX) + "QORIN-TQ" + dg.serial());
    // Checks the prefix constant on its own: nqn, a year and month, a reversed domain and a
    // closing colon, as in nqn.2014-08.org.example: for instance. Without the colon the model
    // would run into the domain.
    EXPECT_TRUE(std::regex_match(QORIN_DG_NQN_PREFIX, std::regex(R"(nqn\.\d{4}-\d{2}\.[a-z0-9.-]+:)")));
    EXPECT_EQ(dg.fw_rev(), "0.01");
    EXPECT_TRUE(dg.vendor().empty() && dg.name().empty() && dg.description().empty());
}

// RAID10 counts all four members here, because create_dg_conf halves the block count afterwards;
// halving in both places would lose half the capacity. RAID5 takes off one drive and RAID6 two, so
// five members give 4 and 3.
TEST(DriveGroupBasics, DataDrivesPerStripe) {
    EXPECT_EQ(get_data_pd_num(qrapi::DGM_RAID0, 3), 3);
    EXPECT_EQ(get_data_pd_num(qrapi::DGM_RAID10, 4), 4);
    EXPECT_EQ(get_data_pd_num(qrapi::DGM_RAID1, 2), 1);
    EXPECT_EQ(get_data_pd_num(qrapi::DGM_RAID5, 5), 4);
    EXPECT_EQ(get_data_pd_num(qrapi::DGM_RAID6, 5), 3);
}

// Both are errors of the caller, not of the user's input, so the process ends with code 231
// instead of returning an error.
TEST(DriveGroupBasicsDeathTest, AnUnknownModeOrNoMembersIsABugcheck) {
    EXPECT_EXIT(on_stderr([] { get_data_pd_num(qrapi::DGM_UNKNOWN, 2); }), testing::ExitedWithCode(231),
                "Unknown mode: 0");
    QorinConfig config;
    // With no members there is no smallest drive to derive a geometry from. The call runs in the
    // child, so config in this process stays as it was.
    EXPECT_EXIT(on_stderr([&] { config.create_dg_conf(qrapi::DGM_RAID0, qrapi::DGIT_DEFAULT, 0, false, {}, 0); }),
                testing::ExitedWithCode(231), "BUGCHECK FAILED: create_dg_conf");
}

// A forced-clean group skips its initialisation: marked unsafe, nothing to synchronise, and the
// unsafe action recorded in the event log.
TEST_F(ConfigTest, ForceCleanMarksTheGroupUnsafeAndRecordsTheEvent) {
    FakeClock clock;
    std::filesystem::create_directories(root.path() + "/var/log/qorin");
    auto config = QorinConfig::get_instance();
    ASSERT_TRUE(config);
    // The counterpart: a group with default initialisation must record no event. It also takes id
    // 0, so the event's dg_id of 1 can only come from the forced group.
    config->create_dg_conf(qrapi::DGM_RAID1, qrapi::DGIT_DEFAULT, 0, false, members(2, 1ull << 21), 0);
    const qrapi::DriveGroupConfig& dg =
        config->create_dg_conf(qrapi::DGM_RAID5, qrapi::DGIT_FORCE_CLEAN, 0, true, members(3, 1ull << 22, VWC), 0);
    // DGF_INIT is missing although RAID5 normally starts with it. The flags for write cache and
    // journal still follow from the members and the arguments, so forcing changes only the
    // initialisation part.
    EXPECT_EQ(dg.flags(), qrapi::DGF_UNSAFE_ACTION_TAKEN | BASE_FLAGS | qrapi::DGF_PD_VWC_ON |
                              qrapi::DGF_HAS_JOURNAL_SPACE);
    EXPECT_EQ(dg.sync_pos(), ALL_ONES);

    auto events = QorinEventDB::get_instance();
    ASSERT_TRUE(events);
    std::vector<QorinEvent> out;
    // The widest time range, every severity and no further filter, so the size check below would
    // also catch an unwanted event from the first group.
    ASSERT_EQ(events->list_events(0, UINT64_MAX, qrapi::EVS_ALL, {}, out), 0);
    ASSERT_EQ(out.size(), 1u) << "only the forced group records an event";
    EXPECT_EQ(out[0].event_type, TQ_RAID_DG_UNSAFE_ACTION);
    EXPECT_EQ(out[0].event_keys, (std::map<std::string, std::string>{{"dg_id", "1"}, {"action", "skipped dg init"}}));
}

// Runs update_dg_conf twice on one group: first with no record and no copyback running, then on
// the existing record with copyback running.
TEST_F(RecordsTest, UpdateDriveGroupCopiesTheLiveState) {
    DGConfView g;
    g.dg_id = 4;
    g.mode = qrapi::DGM_RAID5;
    g.member_guids = {"a", "b", "c"};
    g.rebuild_speed = qrapi::RBS_LOW;
    g.cc_speed = qrapi::RBS_NORMAL;
    g.init_speed = qrapi::RBS_HIGH;
    g.resync_speed = qrapi::RBS_EXTREME;
    g.copyback_speed = qrapi::RBS_NORMAL;
    g.transform_speed = qrapi::RBS_LOW;
    g.sync_pos = 77;
    g.flags = qrapi::DGF_AUTO_FAILOVER | qrapi::DGF_ALLOC_TABLE;
    g.strip_shift = 4;
    g.prefer_controller = 1;
    g.running_controller = 0;
    g.alloc_tbl_off1 = -8192;
    g.alloc_tbl_off2 = -4096;
    g.alloc_tbl_aval1 = 4096;
    // One less than aval1, so that swapping the two tables' counters would be noticed.
    g.alloc_tbl_aval2 = 4095;
    g.journal_mode = qrapi::DGJ_ALWAYS_ON;
    g.transform_journal_offset = 0x3BDF000;
    g.transform_journal_size = 0x421000;
    g.active_journal_pdmask = 5;
    g.active_rebuild_journal_pdmask = 2;
    g.transforming_vd_id = 3;
    // Not running, yet both GUIDs and the spare mark are set, to show which of them reach the
    // record in that state.
    g.copyback = {false, "a", "d", true};
    LogCapture logs;
    config.update_dg_conf(g);
    EXPECT_TRUE(config.changed);
    // Stays valid across the second update below, which changes this record in place. Replacing
    // the record through an erase would leave the reference dangling.
    const qrapi::DriveGroupConfig& dg = c().dg_map().at(4);
    EXPECT_EQ(dg.dg_id(), 4) << "a missing record is created under the group's id";
    EXPECT_EQ(dg.rebuild_speed(), qrapi::RBS_LOW);
    EXPECT_EQ(dg.cc_speed(), qrapi::RBS_NORMAL);
    EXPECT_EQ(dg.init_speed(), qrapi::RBS_HIGH);
    EXPECT_EQ(dg.resync_speed(), qrapi::RBS_EXTREME);
    EXPECT_EQ(dg.copyback_speed(), qrapi::RBS_NORMAL);
    EXPECT_EQ(dg.transform_speed(), qrapi::RBS_LOW);
    EXPECT_EQ(dg.sync_pos(), 77u);
    EXPECT_EQ(dg.flags(), g.flags);
    EXPECT_EQ(dg.strip_shift(), 4u);
    EXPECT_EQ(dg.prefer_controller(), 1);
    EXPECT_EQ(dg.alloc_tbl_off1(), -8192);
    EXPECT_EQ(dg.alloc_tbl_off2(), -4096);
    EXPECT_EQ(dg.alloc_tbl_aval1(), 4096u);
    EXPECT_EQ(dg.alloc_tbl_aval2(), 4095u);
    EXPECT_EQ(dg.journal_mode(), qrapi::DGJ_ALWAYS_ON);
    EXPECT_EQ(dg.transform_journal_offset(), 0x3BDF000);
    EXPECT_EQ(dg.transform_journal_size(), 0x421000u);
    EXPECT_EQ(dg.active_journal_pdmask(), 5u);
    EXPECT_EQ(dg.active_rebuild_journal_pdmask(), 2u);
    EXPECT_EQ(dg.transforming_vd_id(), 3);
    EXPECT_EQ(dg.physical_drives_map().at(0), "a");
    EXPECT_EQ(dg.physical_drives_map().at(2), "c");
    EXPECT_FALSE(dg.copyback_config().running());
    EXPECT_EQ(dg.copyback_config().src_pd_guid(), "") << "no GUIDs while no copyback runs";
    EXPECT_EQ(dg.copyback_config().dst_pd_guid(), "");
    EXPECT_TRUE(dg.copyback_config().spare());
    // Compares the full list, so a second line would fail the test as well. The flags are printed
    // in hex without a prefix: c0 is automatic failover (80) together with the allocation table
    // (40).
    EXPECT_EQ(logs.lines(), (std::vector<CapturedLine>{
                                {L::debug, "DG4: update config with prefer 1, running 0 af ENABLE flags c0"}}));

    // With copyback running the same two GUIDs are now stored. Dropping the failover flag turns
    // the logged word to DISABLE and the flags to 40.
    g.copyback.running = true;
    g.flags = qrapi::DGF_ALLOC_TABLE;
    logs.clear();
    config.update_dg_conf(g);
    EXPECT_EQ(dg.copyback_config().src_pd_guid(), "a");
    EXPECT_EQ(dg.copyback_config().dst_pd_guid(), "d");
    EXPECT_TRUE(logs.contains("DG4: update config with prefer 1, running 0 af DISABLE flags 40"));
}

// Groups that were not created here: a record taken over from another configuration, and Linux MD
// arrays, which have an id range of their own.
TEST_F(RecordsTest, ImportAndLinuxMDGroups) {
    qrapi::DriveGroupConfig foreign;
    foreign.set_dg_id(12);
    foreign.set_uuid(0xABC);
    foreign.set_mode(qrapi::DGM_RAID6);
    config.create_dg_conf(qrapi::DGM_RAID0, qrapi::DGIT_DEFAULT, 0, false, members(1, 1ull << 21), 0);
    // Id 0 is taken by the group above, so -1 resolves to 1. The id 12 inside the foreign record
    // is overwritten, while its uuid and mode are kept.
    const qrapi::DriveGroupConfig& imported = config.import_dg_conf(-1, foreign);
    EXPECT_EQ(imported.dg_id(), 1) << "a negative id takes the first free one";
    EXPECT_EQ(imported.uuid(), 0xABCu);
    EXPECT_EQ(imported.mode(), qrapi::DGM_RAID6);
    // Nothing protects the existing group 0: its record is replaced by the foreign one. The same
    // uuid now stands in two records, as the import does not compare uuids; choosing the id is up
    // to the caller.
    EXPECT_EQ(config.import_dg_conf(0, foreign).dg_id(), 0) << "a given id replaces its record";
    EXPECT_EQ(c().dg_map().at(0).uuid(), 0xABCu);

    // MD groups keep clear of the boot mirror's group 8, free or not.
    const qrapi::DriveGroupConfig& md =
        config.create_md_dg_conf("0a1b:2c3d", {member(34, 0), member(35, 0)}, qrapi::DGM_RAID1, 1000);
    // The range starts at 8, so the first ordinary MD group gets 9 even though 8 has no record in
    // this configuration.
    EXPECT_EQ(md.dg_id(), QORIN_MD_DG_START + 1);
    EXPECT_EQ(md.type(), qrapi::DGT_LINUX_MD);
    EXPECT_EQ(md.md_uuid(), "0a1b:2c3d");
    EXPECT_EQ(md.mode(), qrapi::DGM_RAID1);
    EXPECT_EQ(md.block_num(), 250u) << "KiB to 4 KiB blocks";
    EXPECT_EQ(get_resource_type(md.uuid()), RES_DG);
    // The key is again the position in the member list, so drive 35 is found under 1.
    EXPECT_EQ(md.physical_drives_map().at(1), member(35, 0).guid);
    // An empty member list is accepted here, unlike in create_dg_conf, because the size is passed
    // in and not derived from the drives.
    EXPECT_EQ(config.create_md_dg_conf("x", {}, qrapi::DGM_RAID0, 4).dg_id(), 10);

    // Refreshing an MD group's members alone leaves the next commit nothing to write.
    config.changed = false;
    config.update_md_dg_conf({9, {"p", "q"}});
    EXPECT_FALSE(config.changed);
    EXPECT_EQ(c().dg_map().at(9).physical_drives_map().at(0), "p");

    // Removed twice on purpose: the first call drops the record, the second finds none and must
    // neither fail nor skip the mark.
    config.remove_dg_conf(9);
    EXPECT_FALSE(c().dg_map().contains(9));
    config.changed = false;
    config.remove_dg_conf(9);
    EXPECT_TRUE(config.changed) << "removing an absent record still marks the configuration";
}

// ---------------------------------------------------------------------------------------------
// Ids

TEST_F(RecordsTest, DriveIdsRunOutAt32AndAreReused) {
    // Fills the ordinary ids 0 to 31 in order. The returned id is asserted at each step, since the
    // rest of the test relies on a full range without gaps.
    for (int i = 0; i <= QORIN_MAX_PD_ID; ++i) {
        ASSERT_EQ(config.create_pd_conf(fmt::format("g{}", i), qrapi::PDT_NVME_PCI, 0, 0, 1000), i);
    }
    config.changed = false;
    // The whole message is compared later, so a record left half made by the failed creation would
    // show up even with changed still false.
    const std::string before = c().SerializeAsString();
    // -28 is -ENOSPC. The id is looked for before anything is stored, so a failure leaves neither
    // a record nor a mark for the next commit.
    EXPECT_EQ(config.create_pd_conf("g32", qrapi::PDT_NVME_PCI, 0, 0, 1000), -28);
    EXPECT_EQ(config.pd_get_free_id(), -28);
    EXPECT_FALSE(config.changed);
    EXPECT_EQ(c().SerializeAsString(), before);

    config.remove_pd_conf(5);
    EXPECT_TRUE(config.changed);
    // The gap left by drive 5 is the only free id, and a different guid may take it: an id belongs
    // to a drive only as long as its record exists.
    EXPECT_EQ(config.create_pd_conf("g5b", qrapi::PDT_NVME_PCI, 0, 0, 1000), 5);
    EXPECT_EQ(config.get_free_md_pd_id(), 34) << "ordinary drives never use the MD range";
}

TEST_F(RecordsTest, MDDriveIdsStartPastTheBootMirrorsDrives) {
    // Ids 34 to 62 make 29 drives. 32 and 33 are left out because the boot mirror's two drives use
    // them.
    for (int id = 34; id <= 62; ++id) {
        ASSERT_EQ(config.create_md_pd_conf(fmt::format("md{}", id), qrapi::PDT_MD_NVME_PCI), id);
    }
    EXPECT_EQ(c().pd_map_v3().size(), 29u);
    config.changed = false;
    // Fails although 32 and 33 are free. Handing those out would make an ordinary MD drive collide
    // with the boot mirror.
    EXPECT_EQ(config.create_md_pd_conf("one more", qrapi::PDT_MD_NVME_PCI), -28);
    EXPECT_FALSE(config.changed);
    EXPECT_FALSE(c().pd_map_v3().contains(32) || c().pd_map_v3().contains(33));

    const qrapi::PhysicalDriveConfig& md = c().pd_map_v3().at(34);
    EXPECT_EQ(md.pd_id(), 34);
    EXPECT_EQ(md.dg_id(), -1);
    EXPECT_EQ(md.guid(), "md34");
    EXPECT_EQ(md.pd_type(), qrapi::PDT_MD_NVME_PCI);
    // MD drives are recorded as foreign from the start, while an ordinary drive gets just the
    // flags its caller passes.
    EXPECT_EQ(md.flags(), static_cast<uint32_t>(qrapi::PDF_FOREIGN));
    EXPECT_EQ(get_resource_type(md.uuid()), RES_PD);
}

TEST_F(RecordsTest, VirtualDriveAndTargetIdsAreTheFirstFreeFromZero) {
    DGConfView g;
    g.dg_id = 2;
    g.mode = qrapi::DGM_RAID0;
    g.member_guids = {"a"};
    // Ids count from 0 within the group. After 1 is removed, the next creation fills that gap and
    // the one after it continues with 3, so an id can come back for a different virtual drive.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(config.create_vd_conf(g, 100, std::nullopt).vd_id(), i);
    config.remove_vd_conf(2, 1);
    EXPECT_EQ(config.create_vd_conf(g, 100, std::nullopt).vd_id(), 1);
    EXPECT_EQ(config.create_vd_conf(g, 100, std::nullopt).vd_id(), 3);

    // Empty requests are enough, as the ids depend only on the records already stored. Remote and
    // exported targets are counted separately, so both run from 0 to 2.
    qrapi::RemoteTargetConnectRequest remote;
    qrapi::ExportedTargetInfo exported;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(config.create_remote_target(remote).target_id(), i);
        EXPECT_EQ(config.create_exported_target(exported).id(), i);
    }
    config.remove_remote_target(0);
    config.remove_exported_target(2);
    EXPECT_EQ(config.create_remote_target(remote).target_id(), 0);
    EXPECT_EQ(config.create_exported_target(exported).id(), 2);
    // Clearing empties the map, and with it the numbering starts at 0 again; no counter is kept
    // beside the records.
    config.clear_exported_targets();
    EXPECT_TRUE(c().exported_map().empty());
    EXPECT_EQ(config.create_exported_target(exported).id(), 0);
}

// ---------------------------------------------------------------------------------------------
// Drive records

TEST_F(RecordsTest, CreatingDriveRecords) {
    // The keys are stored by guid before any record for the drive exists. Creating the record then
    // looks up its guid and copies the key of range 0; the second range is set only to show that
    // it isn't the one picked.
    config.set_sed_key("sed-drive", 0, "range0");
    config.set_sed_key("sed-drive", 1, "range1");
    const int id = config.create_pd_conf("sed-drive", qrapi::PDT_NVME_PCI, qrapi::PDF_VWC_SUPPORTED, 4096, 30000);
    ASSERT_EQ(id, 0);
    const qrapi::PhysicalDriveConfig& pd = c().pd_map_v3().at(0);
    EXPECT_EQ(pd.pd_id(), 0);
    EXPECT_EQ(pd.dg_id(), -1);
    EXPECT_EQ(pd.guid(), "sed-drive");
    EXPECT_EQ(pd.pd_type(), qrapi::PDT_NVME_PCI);
    EXPECT_EQ(pd.flags(), static_cast<uint32_t>(qrapi::PDF_VWC_SUPPORTED));
    EXPECT_EQ(pd.rebuild_pos(), ALL_ONES);
    EXPECT_EQ(pd.restricted_nr_sects(), 4096u);
    EXPECT_EQ(pd.timeout_ms(), 30000u);
    EXPECT_EQ(get_resource_type(pd.uuid()), RES_PD);
    EXPECT_EQ(pd.sed_key(), "range0") << "the plain key of range 0";
    EXPECT_EQ(config.create_pd_conf("plain-drive", qrapi::PDT_SCSI, 0, 0, 1), 1);
    EXPECT_EQ(c().pd_map_v3().at(1).sed_key(), "");

    // By id: the record is made anew with the given uuid, whatever it held.
    (*config.mutable_stored()->mutable_pd_map_v3())[1].set_journal_offset(99);
    (*config.mutable_stored()->mutable_pd_map_v3())[1].set_dg_id(3);
    (*config.mutable_stored()->mutable_pd_map_v3())[1].set_model("old");
    config.changed = false;
    // Record 1 was filled with values this call does not pass. The journal offset, model and group
    // must be gone afterwards, which shows that the record is cleared and not merely updated.
    config.create_pd_conf(1, 0x1234, "sed-drive", qrapi::PDT_NVME_FABRIC, 0, 8, 500);
    EXPECT_TRUE(config.changed);
    const qrapi::PhysicalDriveConfig& again = c().pd_map_v3().at(1);
    EXPECT_EQ(again.uuid(), 0x1234u);
    EXPECT_EQ(again.guid(), "sed-drive");
    EXPECT_EQ(again.pd_type(), qrapi::PDT_NVME_FABRIC);
    EXPECT_EQ(again.dg_id(), -1);
    EXPECT_EQ(again.journal_offset(), 0u);
    EXPECT_EQ(again.model(), "");
    EXPECT_EQ(again.rebuild_pos(), ALL_ONES);
    EXPECT_EQ(again.restricted_nr_sects(), 8u);
    EXPECT_EQ(again.timeout_ms(), 500u);
    // Record 1 had no key under its former guid, so the key is looked up again by the new one.
    // Record 0 carries the same guid here, and the creation does not object.
    EXPECT_EQ(again.sed_key(), "range0");
}

TEST_F(RecordsTest, AnMDDriveRecordUnderAGivenIdKeepsItsUuidAndOtherFields) {
    // Creates record 40 directly with its pd_id field still 0, so the check of pd_id below proves
    // that the call sets it.
    auto& stored = (*config.mutable_stored()->mutable_pd_map_v3())[40];
    stored.set_flags(qrapi::PDF_FOREIGN | qrapi::PDF_USED);
    stored.set_model("kept");
    // Unlike create_pd_conf with an id, this one writes into the existing record: identity, type
    // and group are set, and what it doesn't receive, such as flags and model, stays.
    config.create_md_pd_conf(40, 0xFEED, "new-guid", qrapi::PDT_MD_NVME_PCI);
    EXPECT_TRUE(config.changed);
    const qrapi::PhysicalDriveConfig& pd = c().pd_map_v3().at(40);
    EXPECT_EQ(pd.uuid(), 0xFEEDu);
    EXPECT_EQ(pd.pd_id(), 40);
    EXPECT_EQ(pd.dg_id(), -1);
    EXPECT_EQ(pd.guid(), "new-guid");
    EXPECT_EQ(pd.pd_type(), qrapi::PDT_MD_NVME_PCI);
    EXPECT_EQ(pd.flags(), static_cast<uint32_t>(qrapi::PDF_FOREIGN | qrapi::PDF_USED));
    EXPECT_EQ(pd.model(), "kept");
}

TEST_F(RecordsTest, UpdatingADriveRecordAndItsSlot) {
    ASSERT_EQ(config.create_pd_conf("drive", qrapi::PDT_NVME_PCI, 0, 0, 1), 0);
    PDConfView pd = member(0, 7501476528, qrapi::PDF_USED | qrapi::PDF_DEGRADED);
    // The guid must equal the one stored under id 0, and member() would give a different one. A
    // mismatch ends the process.
    pd.guid = "drive";
    pd.dg_id = 2;
    pd.rebuild_pos = 12345;
    pd.timeout_ms = 8000;
    pd.journal_offset = 1 << 20;
    pd.occurred_event = qrapi::PDOE_SMART_DEGRADED;
    pd.transform_journal_offset = 0x3BDF000;
    pd.model = "MODEL X";
    config.changed = false;
    // The live view overwrites the state fields of the record. Its size goes along too, which the
    // creation call does not receive.
    config.update_pd_conf(pd);
    EXPECT_TRUE(config.changed);
    const qrapi::PhysicalDriveConfig& r = c().pd_map_v3().at(0);
    EXPECT_EQ(r.dg_id(), 2);
    EXPECT_EQ(r.flags(), pd.flags);
    EXPECT_EQ(r.rebuild_pos(), 12345u);
    EXPECT_EQ(r.timeout_ms(), 8000u);
    EXPECT_EQ(r.journal_offset(), 1u << 20);
    EXPECT_EQ(r.occurred_event(), static_cast<uint64_t>(qrapi::PDOE_SMART_DEGRADED));
    EXPECT_EQ(r.transform_journal_offset(), 0x3BDF000u);
    EXPECT_EQ(r.model(), "MODEL X");
    EXPECT_EQ(r.nr_sects(), 7501476528u);

    // Slot 0001:3b:02.5: domain apart, bus/device/function in the low 24 bits.
    pci_bdf_t slot{};
    // Each part gets a byte of its own, so 3b, 02 and 05 become 0x3b0205. This isn't the packed
    // PCI form, which puts device and function together into one byte.
    slot.domain = 1;
    slot.bus = 0x3b;
    slot.device = 0x02;
    slot.function = 0x05;
    pd.slot_bdf = slot;
    config.changed = false;
    config.backup_pd_slot_bdf(pd);
    EXPECT_TRUE(config.changed);
    EXPECT_EQ(r.backup_slot_domain(), 1u);
    EXPECT_EQ(r.backup_slot_bdf(), 0x3b0205u);
    config.changed = false;
    // The stored slot is compared first. Without that, backing up an unchanged slot would make the
    // next commit write the configuration for nothing.
    config.backup_pd_slot_bdf(pd);
    EXPECT_FALSE(config.changed) << "the same slot again changes nothing";
    // Only the domain differs now. A comparison of the 24-bit part alone would take this for the
    // same slot.
    slot.domain = 2;
    pd.slot_bdf = slot;
    config.backup_pd_slot_bdf(pd);
    EXPECT_TRUE(config.changed) << "a domain of its own is a difference";
    EXPECT_EQ(r.backup_slot_domain(), 2u);

    std::string guid;
    EXPECT_EQ(config.pd_get_guid_by_id(0, guid), 0);
    EXPECT_EQ(guid, "drive");
    config.changed = false;
    // -2 is -ENOENT. The output string keeps its former value on failure, so callers must check
    // the result and not the string.
    EXPECT_EQ(config.pd_get_guid_by_id(7, guid), -2);
    EXPECT_EQ(guid, "drive");
    // Returns the stored record itself. Neither lookup marks the configuration as changed.
    EXPECT_EQ(&config.get_pd_conf(0), &r);
    EXPECT_FALSE(config.changed);
}

// The daemon's own bookkeeping: a drive record that is missing or names another drive ends the
// process under the operation's name.
using RecordsDeathTest = RecordsTest;

TEST_F(RecordsDeathTest, DriveBookkeepingViolationsAreBugchecks) {
    ASSERT_EQ(config.create_pd_conf("drive", qrapi::PDT_NVME_PCI, 0, 0, 1), 0);
    // Three ways to break the match between view and record: the right id with another guid, an id
    // without a record, and a record whose own pd_id field disagrees with its key. The last has a
    // matching guid, so only the id check can catch it.
    PDConfView other = member(0, 0);
    other.guid = "another drive";
    PDConfView missing = member(3, 0);
    (*config.mutable_stored()->mutable_pd_map_v3())[5].set_guid("five");  // its pd_id field says 0
    PDConfView five = member(5, 0);
    five.guid = "five";
    for (const PDConfView* pd : {&other, &missing, &five}) {
        SCOPED_TRACE(pd->guid);
        // Each death check runs in its own child, so the configuration here is untouched and the
        // next view meets the same records. The expected text names the operation, which tells the
        // two calls apart.
        EXPECT_EXIT(on_stderr([&] { config.update_pd_conf(*pd); }), testing::ExitedWithCode(231),
                    "BUGCHECK FAILED: update_pd_conf : [0-9]+");
        EXPECT_EXIT(on_stderr([&] { config.backup_pd_slot_bdf(*pd); }), testing::ExitedWithCode(231),
                    "BUGCHECK FAILED: backup_pd_slot_bdf : [0-9]+");
    }
    // For a plain lookup and for a removal a missing record is fatal too. pd_get_guid_by_id is the
    // call that returns an error instead.
    EXPECT_EXIT(on_stderr([&] { config.get_pd_conf(3); }), testing::ExitedWithCode(231),
                "BUGCHECK FAILED: get_pd_conf : [0-9]+");
    EXPECT_EXIT(on_stderr([&] { config.remove_pd_conf(3); }), testing::ExitedWithCode(231),
                "BUGCHECK FAILED: remove_pd_conf : [0-9]+");
}

// ---------------------------------------------------------------------------------------------
// Virtual drives, controllers and the rest

TEST_F(RecordsTest, VirtualDriveRecords) {
    DGConfView g;
    g.dg_id = 1;
    g.mode = qrapi::DGM_RAID5;
    g.member_guids = {"a", "b", "c"};
    // A serial given by the user is taken as it is; with nullopt, as below, one is generated in
    // the same form as a group's serial. No record for group 1 exists before this call.
    const qrapi::VirtualDriveConfig& given = config.create_vd_conf(g, 1000, std::string("USER-SERIAL"));
    EXPECT_EQ(given.serial(), "USER-SERIAL");
    const qrapi::VirtualDriveConfig& vd = config.create_vd_conf(g, 2000, std::nullopt);
    EXPECT_TRUE(std::regex_match(vd.serial(), std::regex("[0-9A-F]{16}")));
    EXPECT_EQ(vd.dg_id(), 1);
    EXPECT_EQ(vd.vd_id(), 1);
    EXPECT_EQ(vd.block_num(), 2000u);
    EXPECT_EQ(get_resource_type(vd.uuid()), RES_VD);
    EXPECT_EQ(vd.cache_dg_vd_id(), -1);
    EXPECT_EQ(vd.flags(), 0u);
    EXPECT_FALSE(vd.nvmet_enable());
    EXPECT_FALSE(vd.spdk_vhost());
    EXPECT_EQ(vd.transformed_pos(), 0u);
    EXPECT_EQ(c().dg_map().at(1).dg_id(), 1) << "the group's record is made when missing";

    VDConfView live;
    live.dg_id = 1;
    live.vd_id = 1;
    live.block_num = 3000;
    live.flags = qrapi::VDF_SPDK_512E;
    live.transformed_pos = 17;
    // Group and virtual drive are packed into one number, the group in the upper 16 bits: 3 and 2
    // give 196610. With no link the field holds -1, which can't be confused with drive 0 of group
    // 0, stored as 0.
    live.cache_vd = VDConfView::Link{3, 2};
    // Given out of order on purpose; the record holds them ascending as 0, 3, 7.
    live.exported_targets = {7, 0, 3};
    config.changed = false;
    config.update_vd_conf(live);
    EXPECT_TRUE(config.changed);
    EXPECT_EQ(vd.cache_dg_vd_id(), (3 << 16) | 2);
    EXPECT_EQ(vd.block_num(), 3000u);
    EXPECT_EQ(vd.flags(), static_cast<uint32_t>(qrapi::VDF_SPDK_512E));
    EXPECT_EQ(vd.transformed_pos(), 17u);
    EXPECT_EQ(std::vector<uint32_t>(vd.exported_targets().begin(), vd.exported_targets().end()),
              (std::vector<uint32_t>{0, 3, 7}));
    EXPECT_EQ(vd.serial(), c().dg_map().at(1).virtual_drives_map().at(1).serial()) << "other fields kept";

    live.cache_vd.reset();
    // One target instead of three: the stored list must be replaced, as appending would leave
    // four.
    live.exported_targets = {5};
    config.update_vd_conf(live);
    EXPECT_EQ(vd.cache_dg_vd_id(), -1);
    EXPECT_EQ(vd.exported_targets_size(), 1);

    // Drops both virtual drives at once but keeps the group's record. The references given and vd
    // point at erased records from here on and must not be used.
    config.force_clear_vd_conf(1, DebugProtector());
    EXPECT_TRUE(c().dg_map().at(1).virtual_drives_map().empty());
    config.changed = false;
    // Group 6 has no record at all. As with groups, removing something absent is no error and
    // still marks the configuration.
    config.remove_vd_conf(6, 0);
    EXPECT_TRUE(config.changed);
}

TEST_F(RecordsTest, TargetRecordsTakeTheRequestsAddress) {
    qrapi::RemoteTargetConnectRequest remote;
    remote.set_trans_type("tcp");
    remote.set_trans_addr("192.0.2.7");
    remote.set_addr_fam("ipv4");
    remote.set_srvc_id("4420");
    const qrapi::NVMeoFTarget& r = config.create_remote_target(remote);
    EXPECT_EQ(r.trans_type(), "tcp");
    EXPECT_EQ(r.trans_addr(), "192.0.2.7");
    EXPECT_EQ(r.addr_fam(), "ipv4");
    EXPECT_EQ(r.srvc_id(), "4420");
    EXPECT_EQ(get_resource_type(r.uuid()), RES_REMOTE_TARGET);

    qrapi::ExportedTargetInfo info;
    info.mutable_iface_ip()->set_interface("eth1");
    info.mutable_iface_ip()->set_ip("198.51.100.2");
    info.set_trans_type("rdma");
    info.set_addr_fam("ipv4");
    info.set_srvc_id("4421");
    // The ports, the SPDK mark and the subsystem are set in the request only to prove that they
    // don't reach the record. Just the address part is copied.
    info.set_port_id(9);
    info.set_real_port_id(9);
    info.set_spdk(true);
    (*info.mutable_subsystems())["s"].set_dg_id(1);
    const qrapi::ExportedTargetConfig& e = config.create_exported_target(info);
    EXPECT_EQ(e.iface_ip().interface(), "eth1");
    EXPECT_EQ(e.iface_ip().ip(), "198.51.100.2");
    EXPECT_EQ(e.trans_type(), "rdma");
    EXPECT_EQ(e.addr_fam(), "ipv4");
    EXPECT_EQ(e.srvc_id(), "4421");
    EXPECT_EQ(get_resource_type(e.uuid()), RES_EXPORTED_TARGET);
    EXPECT_EQ(e.port_id(), 0) << "left for the NVMe-oF layer";
    EXPECT_EQ(e.real_port_id(), 0);
    EXPECT_TRUE(e.subsystems().empty());
    EXPECT_FALSE(e.spdk());
}

// Covers the operations that replace a whole section, where leftovers from before must vanish,
// next to update_controller, which keeps fields the live view doesn't know.
TEST_F(RecordsTest, ControllersHotsparesAndSettings) {
    (*config.mutable_stored()->mutable_controller_map())[1].set_uuid_legacy("legacy");
    ControllerConfView ctl;
    ctl.id = 1;
    ctl.flags = qrapi::CTF_DISABLED;
    ctl.fullname = "NVIDIA A100";
    ctl.sn = "1320";
    ctl.mig_uuid = "MIG-1";
    // Bytes from 0xF0 to 0xFF with a zero at index 3. Copied as a C string the value would end
    // after three bytes, and the high bytes would not pass as UTF-8 text.
    for (int i = 0; i < 16; ++i) ctl.gpu_uuid[i] = static_cast<uint8_t>(i == 3 ? 0 : 0xF0 + i);
    ctl.uuid = 0x77;
    config.update_controller(ctl);
    const qrapi::ControllerConfig& r = c().controller_map().at(1);
    EXPECT_EQ(r.id(), 1u);
    EXPECT_EQ(r.flags(), static_cast<uint32_t>(qrapi::CTF_DISABLED));
    EXPECT_EQ(r.fullname(), "NVIDIA A100");
    EXPECT_EQ(r.sn(), "1320");
    EXPECT_EQ(r.mig_uuid(), "MIG-1");
    EXPECT_EQ(r.gpu_uuid(), std::string(reinterpret_cast<const char*>(ctl.gpu_uuid.data()), 16))
        << "16 raw bytes, a zero byte included";
    EXPECT_EQ(r.uuid(), 0x77u);
    // The live view has no such field, so the value set at the start must survive the update.
    // Rebuilding the record from the view would lose it.
    EXPECT_EQ(r.uuid_legacy(), "legacy");
    config.remove_controller(1);
    EXPECT_TRUE(c().controller_map().empty());

    (*config.mutable_stored()->mutable_hotspares())[5].add_pd_guids("stale");
    config.changed = false;
    // The new map replaces the old one, so the stale entry under 5 disappears and two remain. The
    // GUIDs of each entry are stored in ascending order, whatever order they were given in.
    config.update_hotspares({{-1, {"z", "a"}}, {2, {"m"}}});
    EXPECT_TRUE(config.changed);
    ASSERT_EQ(c().hotspares().size(), 2u);
    EXPECT_EQ(std::vector<std::string>(c().hotspares().at(-1).pd_guids().begin(),
                                       c().hotspares().at(-1).pd_guids().end()),
              (std::vector<std::string>{"a", "z"}));
    EXPECT_EQ(c().hotspares().at(2).pd_guids_size(), 1);

    qrapi::LedConfig led;
    led.set_vendor("vendor");
    config.update_led_conf(led);
    EXPECT_EQ(c().led_conf().vendor(), "vendor");
    qrapi::CCConfig cc;
    cc.set_base_epoch(42);
    config.update_cc_conf(cc);
    EXPECT_EQ(c().cc_conf().base_epoch(), 42u);

    // A version and a drive that the update below does not contain. Both must be gone afterwards,
    // which a merge into the old section would not achieve.
    config.mutable_stored()->mutable_mdconfig()->set_config_ver(3);
    (*config.mutable_stored()->mutable_mdconfig()->mutable_pd_map())[40].set_guid("gone");
    std::map<uint32_t, qrapi::MDPhysicalDrive> md_pds;
    md_pds[32].set_guid("boot0");
    md_pds[33].set_guid("boot1");
    std::map<uint32_t, qrapi::MDDriveGroup> md_dgs;
    md_dgs[QORIN_MD_DG_START].set_id(QORIN_MD_DG_START);
    config.changed = false;
    // The section is built anew from the two maps. The version therefore falls back to 0, and only
    // drives 32 and 33 and the boot mirror's group remain.
    config.update_mdconfig({md_pds, md_dgs});
    EXPECT_TRUE(config.changed);
    const qrapi::MDConfig& md = c().mdconfig();
    EXPECT_EQ(md.config_ver(), 0u);
    EXPECT_EQ(md.pd_map().size(), 2u);
    EXPECT_EQ(md.pd_map().at(33).guid(), "boot1");
    // Written as 8 and not through the constant, so a change of QORIN_MD_DG_START, which would
    // move stored groups, is noticed here.
    EXPECT_EQ(md.dg_map().at(8).id(), 8);
}

}  // namespace
}  // namespace config_test
