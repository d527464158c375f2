// Two members of a RAID 6 fail on a write fault while a slow hotspare rebuilds in place of a third:
// the group can do without the first, not without both, and goes OFFLINE. Once the faults are
// lifted and the operator marks both good, in either order, the group comes back whole by itself
// (its journal replayed where it keeps one, its journal's replay waiting for the member it kept),
// the hotspare's rebuild ends, and every write acknowledged before the faults, those acknowledged
// while the rebuild ran among them, reads back: no parity or rebuilt block was made from a stripe
// that a write cut short at the faults had left written on some members only. Without a journal
// nothing can make such a stripe whole: the group says so, and only the blocks of a stripe that a
// write cut short at the faults tore may hold an older write or a piece reconstructed wrong.
#include "tests/support/system_e2e_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace system_e2e;

struct DoubleFaultCase {
    const char* name;
    bool journal;      // with journal space: the journal's replay, else the write hole reported
    bool one_by_one;   // the second fault once the first member is shown FAILED, else both at once
    bool kept_first;   // the member the group could not do without is marked good first
};

void PrintTo(const DoubleFaultCase& c, std::ostream* out) { *out << c.name; }

class DoubleFaultE2E : public SystemE2E, public testing::WithParamInterface<DoubleFaultCase> {
protected:
    // Journal space takes 533 MiB a member.
    DoubleFaultE2E() : SystemE2E(6) { sys.machine.drives_config.drive_bytes = GetParam().journal ? 1ull << 30 : 256ull << 20; }

    // What the daemon's log says of the journal's replays: the members each waited for or went
    // without, and the counts of those that ran.
    std::string replays() const {
        static const std::regex line("Journal participated PD\\d+(\\([^)]*\\))? (is not active|has failed|is to be rebuilt)|"
                                     "Journal Replay complete\\. Entry replayed \\d+, skipped \\d+|"
                                     "journal corrupted");
        static const std::regex drive_name("\\([^)]*\\)");
        const std::string log = sys.log();
        std::string out;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
            out += (out.empty() ? "" : "; ") + std::regex_replace(it->str(), drive_name, "");
        return out.empty() ? "none" : out;
    }
    bool failed(uint32_t pd_id) { return drive(static_cast<int>(pd_id)).state() == qrapi::PDS_FAILED; }
};
QORIN_TEST_DISK("*/DoubleFaultE2E.*", 6 * (256ull << 20));
QORIN_TEST_DISK("*/DoubleFaultE2E.*/raid6_journal*", 6 * (1ull << 30));

// RAID 6 of five: three data members, one strip each per stripe.
constexpr uint64_t DATA_MEMBERS = 3;

TEST_P(DoubleFaultE2E, EveryAcknowledgedWriteReadsBackAfterTheMarks) {
    const DoubleFaultCase& c = GetParam();
    log_level(1);  // a failure's log says which member, which stripe, in which order
    const auto members = claim(0, 5);
    const auto spare = claim(5, 1);
    ASSERT_EQ(members.size(), 5u);
    ASSERT_EQ(spare.size(), 1u);
    int dg = -1, vd = -1;
    const std::string dev = optimal_vd(qrapi::DGM_RAID6, members, 64 * MiB, &dg, &vd, c.journal);
    ASSERT_FALSE(dev.empty());
    make_global_hotspare(spare[0]);

    // Over the whole VD, so that writes land both behind and ahead of the rebuild's position; each
    // writer stops at its first failed write, the one the faults cut short.
    StampedWriters writers(dev, 8, 64 * MiB / StampedWriters::PIECE, true);
    EXPECT_TRUE(eventually([&] { return writers.acks() >= 1000; }));
    const auto lost = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(rebuild_slowly(writers, 4, 5, spare[0]));
    std::this_thread::sleep_until(lost + std::chrono::seconds(2));

    ASSERT_EQ(sys.fault(std::string("fail 0") + WRITE_FAULT), "");
    if (c.one_by_one) {
        // The group does without it: it serves on, and the member is to be rebuilt.
        ASSERT_TRUE(eventually([&] { return failed(members[0]); })) << sys.log();
        EXPECT_TRUE(SERVING.count(group(dg).state())) << sys.log();
    }
    ASSERT_EQ(sys.fault(std::string("fail 1") + WRITE_FAULT), "");
    EXPECT_TRUE(eventually([&] { return failed(members[0]) && failed(members[1]); })) << sys.log();
    EXPECT_TRUE(group_reaches(dg, qrapi::DGS_OFFLINE)) << sys.log();
    writers.stop();
    const std::vector<uint64_t> cut_short = writers.cut_short();
    std::string blocks;
    for (uint64_t b : cut_short) blocks += " " + std::to_string(b);
    std::printf("[ counts   ] %llu writes acknowledged, %zu cut short (blocks%s)\n",
                static_cast<unsigned long long>(writers.acks()), cut_short.size(), blocks.c_str());

    ASSERT_EQ(sys.fault(std::string("fail 0") + FAULT_LIFTED), "");
    ASSERT_EQ(sys.fault(std::string("fail 1") + FAULT_LIFTED), "");
    ASSERT_EQ(sys.fault("delay 5 0"), "");
    for (size_t m : c.kept_first ? std::vector<size_t>{1, 0} : std::vector<size_t>{0, 1}) {
        const grpc::Status marked = mark_good(members[m]);
        ASSERT_TRUE(marked.ok()) << "PD" << members[m] << ": " << marked.error_code() << " " << marked.error_message();
    }

    // Both marked members are back, the hotspare holds the lost member's place, and the group is
    // whole.
    EXPECT_TRUE(group_reaches(dg, qrapi::DGS_OPTIMAL)) << "DG" << dg << " stays " << group(dg).state() << "\n"
                                                       << sys.log();
    const auto g = group(dg);
    std::printf("[ replays  ] %s\n", replays().c_str());
    const std::set<uint32_t> now(g.pd_ids().begin(), g.pd_ids().end());
    EXPECT_EQ(now, (std::set<uint32_t>{members[0], members[1], members[2], members[3], spare[0]})) << sys.log();
    for (uint32_t id : now) EXPECT_EQ(drive(static_cast<int>(id)).state(), qrapi::PDS_ONLINE) << "PD" << id;
    if (c.journal) {
        EXPECT_NE(sys.log().find("Journal Replay complete."), std::string::npos) << sys.log();
        // Marked good first, the member to be rebuilt brings the group back before the member it
        // kept: the replay waits for that one.
        const std::regex waited("Journal participated PD" + std::to_string(members[1]) +
                                "\\([^)]*\\) is not active\\. Waiting in OFFLINE\\.");
        if (c.one_by_one && !c.kept_first) {
            EXPECT_TRUE(std::regex_search(sys.log(), waited)) << sys.log();
        }
        EXPECT_FALSE(g.assumed_clean()) << "the journal made the stripes written at the faults whole";
    } else {
        EXPECT_TRUE(g.assumed_clean()) << "the write hole is not reported";
    }

    // Without a journal, a block may differ only in a stripe that a write cut short at the faults
    // tore: the blocks at that write's offset in every strip of its row, which the write's parity
    // covers (the VD's ranges start on whole rows of the group, so its rows are the group's). The
    // write may have reached some of the stripe's members only; a block of that stripe on a member
    // the group rebuilt (the hotspare's part still to rebuild, the marked member it did without) is
    // then reconstructed from parity out of step with the data: it may hold an older write, or a
    // damaged piece, such as the cut-short write's own data where only its parity was written.
    const uint64_t strip = uint64_t{1} << g.strip_shift(), row = DATA_MEMBERS * strip;
    const auto torn = [&](uint64_t block) {
        for (uint64_t b : cut_short)
            if (b / row == block / row && b % strip == block % strip) return true;
        return false;
    };
    ASSERT_NO_FATAL_FAILURE(expect_writes_kept(writers, dg, vd, c.journal ? std::function<bool(uint64_t)>() : torn));
}

INSTANTIATE_TEST_SUITE_P(Groups, DoubleFaultE2E,
                         testing::Values(DoubleFaultCase{"raid6_journal_at_once", true, false, false},
                                         DoubleFaultCase{"raid6_journal_waits_for_the_kept_member", true, true, false},
                                         DoubleFaultCase{"raid6_journal_kept_member_marked_first", true, true, true},
                                         DoubleFaultCase{"raid6_at_once", false, false, false}),
                         [](const testing::TestParamInfo<DoubleFaultCase>& i) { return std::string(i.param.name); });

}  // namespace
