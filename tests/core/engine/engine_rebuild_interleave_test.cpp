// Host writes to the rows a rebuild unit works on, placed at each step of that unit, the rebuilt
// member a slow spare. RAID 6 of five: member 4's drive was lost and drive 5, a spare whose
// completions come 100 ms late, took its place; the rebuild starts at the unit before the one the
// writes aim at (units of 32 stripes: the large GPU pool gives a RAID 6 rebuild units of
// TASK_MAX_BLOCKS). Each step holds the engine at one point with the drives' debug pause or held
// completions, puts the writes there (with a read of the unit's rows that rebuilds the spare's
// blocks from the others) and lets go. Afterwards the spare holds byte for byte what the layout
// says of the data acknowledged (so does every member), every VD block reads back, and still does
// once two other members failed with their media spoilt, when every stripe is rebuilt from the
// spare. With and without the rebuild journal.
#include "tests/core/engine/engine_task_fixture.h"
#include "tests/core/engine_status_vars.h"
#include "tests/support/test_disk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace engine_task;

constexpr size_t SPARE = 5;      // the drive that took the lost member's place
constexpr size_t TARGET = 4;     // its member position
constexpr uint64_t UNIT = 32;    // stripes of a unit
constexpr uint64_t PREV = 224;   // the unit before, where the rebuild starts
constexpr uint64_t AIM = 256;    // the unit the writes aim at
constexpr uint64_t NEXT = AIM + UNIT;
constexpr uint64_t READ_FROM = AIM + 6, READ_TO = AIM + 16;  // stripes of that unit no write touches
constexpr uint64_t PROBE = 280;  // another one
constexpr uint32_t SLOW_MS = 100;
constexpr uint8_t OP_WRITE = 0x01, OP_READ = 0x02;

enum class Step {
    before_lock,               // the writes done before the unit is dispatched (the one before it held)
    unit_queues_behind,        // a write holds the rows (one of its member writes held) when the unit comes
    unit_reading,              // the unit holds the rows, its read of a source member held
    between_read_and_write,    // read and computed: its write to the spare held unrun (journaled: its logged data)
    spare_written_unanswered,  // the unit's blocks on the spare's medium, their completion held
    done_position_behind,      // the unit let go of the rows, the position held below it by the one before
    position_passed,           // the reported position past the unit
};

const char* step_name(Step s) {
    switch (s) {
    case Step::before_lock: return "before_lock";
    case Step::unit_queues_behind: return "unit_queues_behind";
    case Step::unit_reading: return "unit_reading";
    case Step::between_read_and_write: return "between_read_and_write";
    case Step::spare_written_unanswered: return "spare_written_unanswered";
    case Step::done_position_behind: return "done_position_behind";
    case Step::position_passed: return "position_passed";
    }
    return "?";
}

void PrintTo(Step s, std::ostream* os) { *os << step_name(s); }

using InterleaveCase = std::tuple<Step, bool, bool>;  // step, journaled, two members failed afterwards

struct HostWrite {
    bool read = false;  // a read of rows no write touches
    uint64_t gb = 0;    // group (= VD) block
    uint64_t n = 0;
    std::vector<uint8_t> bytes;
    std::atomic<bool> done{false};
    int rc = -1;
};

class RebuildInterleaveTest : public TaskFixture, public testing::WithParamInterface<InterleaveCase> {
protected:
    // Writes to the rows of the unit aimed at, on stripes of their own: the spare's data block
    // alone; another data block of a stripe whose data the spare holds; a stripe whose Q the spare
    // holds and one whose P it holds; two whole stripes; and the unit's last stripe with the next
    // unit's first.
    void aim_writes() {
        const RaidGeom g = geom();
        auto role = [&](uint64_t s) { return raid_member_role(g, raid_rotation(g, s >> g.k, nullptr, 0), TARGET); };
        uint64_t s = AIM;
        auto next_with = [&](const std::function<bool(int)>& want) {
            while (!want(role(s))) ++s;
            return s++;
        };
        std::vector<std::pair<uint64_t, uint64_t>> w;
        const uint64_t a = next_with([](int r) { return r >= 0; });
        w.emplace_back(raid_group_block(g, a, static_cast<unsigned>(role(a))), 1);
        const uint64_t b = next_with([](int r) { return r >= 0; });
        w.emplace_back(raid_group_block(g, b, static_cast<unsigned>(role(b) + 1) % g.D), 1);
        const uint64_t q = next_with([](int r) { return r == ROLE_Q; });
        w.emplace_back(raid_group_block(g, q, 0), 1);
        const uint64_t p = next_with([](int r) { return r == ROLE_P; });
        w.emplace_back(raid_group_block(g, p, 1), 2);
        w.emplace_back(raid_group_block(g, AIM + UNIT / 2, 0), 2 * g.D);
        w.emplace_back(raid_group_block(g, NEXT - 1, g.D - 1), 2);
        ASSERT_LE(s, READ_FROM);
        for (size_t i = 0; i < w.size(); ++i) {
            auto h = std::make_unique<HostWrite>();
            h->gb = w[i].first;
            h->n = w[i].second;
            h->bytes = pattern(h->n * BLOCK, 900 + i);
            writes.push_back(std::move(h));
        }
        // Beside them a read of rows of the unit no write touches, which reconstructs the spare's
        // blocks there under the rows' lock.
        reader.read = true;
        reader.gb = READ_FROM * g.D;
        reader.n = (READ_TO - READ_FROM) * g.D;
        reader.bytes.resize(reader.n * BLOCK);
    }
    // Each write and the read in a thread of its own, all at once.
    void issue() {
        auto go = [this](HostWrite* w) {
            threads.emplace_back([this, w] {
                w->rc = machine.io(0, 0, w->read ? BlockOp::read : BlockOp::write, w->gb * BLOCK, w->bytes.size(),
                                   w->bytes.data());
                w->done.store(true);
            });
        };
        go(&reader);
        for (auto& h : writes) go(h.get());
    }
    size_t writes_done() const {
        size_t n = 0;
        for (const auto& h : writes) n += h->done.load() ? 1 : 0;
        return n;
    }
    // Waits for the writes and the read; the acknowledged writes go into the VD's data.
    void finish_writes() {
        for (auto& t : threads) t.join();
        threads.clear();
        EXPECT_EQ(reader.rc, 0) << "the read";
        EXPECT_EQ(std::memcmp(reader.bytes.data(), &data[reader.gb * BLOCK], reader.bytes.size()), 0)
            << "the rows read beside the writes";
        for (const auto& h : writes) {
            EXPECT_EQ(h->rc, 0) << "write at " << h->gb;
            if (h->rc == 0) std::memcpy(&data[h->gb * BLOCK], h->bytes.data(), h->bytes.size());
        }
    }
    // The position the core reported last.
    uint64_t position() {
        qrcore::GdevRebuildStatus st;
        if (SimEngineMachine::rebuild_status_of(machine.fetch_status(), 0, &st)) {
            pos = st.rebuild_pos();
            end = st.end_pos();
        }
        return pos;
    }
    // The reported position is `p`, or becomes it.
    bool at(uint64_t p) {
        return wait_for([&] { return position() == p; });
    }
    static bool wait_for(const std::function<bool()>& cond) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    uint64_t held(size_t drive) {
        const NvmeQueueController* q = machine.drives->queues(drive);
        return q != nullptr ? q->paused() : 0;
    }
    void let_go(size_t drive) {
        DriveFaults& f = machine.drives->drive(drive).faults();
        f.resume_io();
        f.hold_completions(false);
        if (NvmeQueueController* q = machine.drives->queues(drive)) q->poke();
    }
    bool spare_holds(uint64_t first, uint64_t n) {
        return drive_blocks(machine, SPARE, first, n) == member_image(TARGET, data, first, n);
    }
    bool probe_untouched() { return drive_blocks(machine, SPARE, PROBE, 1) == fresh_probe; }
    // Every write and the read taken by the engine and none done: they wait for the unit's rows.
    void expect_writes_wait() {
        EXPECT_TRUE(wait_for([&] { return std::atomic_ref<uint32_t>(rcmd_pool_used).load() >= writes.size() + 1; }))
            << "the writes taken";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(writes_done(), 0u) << "a write passed the unit holding its rows";
        EXPECT_FALSE(reader.done.load()) << "a read reconstructed the spare's blocks of the rows the unit holds";
    }

    // A test that stopped midway lets its writes end before the machine goes.
    void TearDown() override {
        for (size_t d : {SPARE, size_t{0}})
            if (machine.drives != nullptr && d < machine.drives->size()) {
                machine.drives->drive(d).faults().clear();
                if (NvmeQueueController* q = machine.drives->queues(d)) q->poke();
            }
        for (auto& t : threads) t.join();
    }

    std::vector<std::unique_ptr<HostWrite>> writes;
    HostWrite reader;
    std::vector<std::thread> threads;
    std::vector<uint8_t> fresh_probe;
    uint64_t pos = 0, end = 0;
};
QORIN_TEST_DISK("*/RebuildInterleaveTest.*journaled*", 6 * (1ull << 30));

TEST_P(RebuildInterleaveTest, TheSpareHoldsWhatWasAcknowledged) {
    const Step step = std::get<0>(GetParam());
    const bool journaled = std::get<1>(GetParam()), two_fail = std::get<2>(GetParam());
    // One unit in flight, so the next waits for it; four where an older unit holds the position.
    const bool wide = step == Step::done_position_behind;
    ASSERT_NO_FATAL_FAILURE(start(qrapi::DGM_RAID6, 5, 0, wide ? qrapi::RBS_NORMAL : qrapi::RBS_LOW, journaled, true));
    const RaidGeom rg = geom();
    ASSERT_EQ(rg.B, STRIPES);
    SimGroupLayout& layout = machine.groups.at(0);
    ASSERT_NO_FATAL_FAILURE(aim_writes());

    // The spare holds anything from where the rebuild starts; below, what the lost member held.
    auto img = pattern(rg.B * BLOCK, 55);
    const auto done = member_blocks(TARGET, 0, PREV);
    std::memcpy(img.data(), done.data(), done.size());
    put_drive_blocks(machine, SPARE, 0, img);
    fresh_probe.assign(img.begin() + PROBE * BLOCK, img.begin() + (PROBE + 1) * BLOCK);
    ASSERT_FALSE(spare_holds(PROBE, 1)) << "the spare's fresh contents are no rebuilt ones";
    layout.drives[TARGET] = SPARE;
    layout.pd_state[TARGET] = qrapi::PDS_REBUILD;
    layout.rebuild_pos[TARGET] = PREV * 8;
    layout.state = qrapi::DGS_RECOVERY;
    DriveFaults& spare = machine.drives->drive(SPARE).faults();
    const size_t src_drive = layout.drives[0];
    DriveFaults& src = machine.drives->drive(src_drive).faults();
    spare.delay_completions(SLOW_MS);
    const uint64_t spare_held = held(SPARE), src_held = held(src_drive);

    switch (step) {
    case Step::before_lock:
        spare.pause_io(IoPause{OP_WRITE, PREV * BLOCK, UNIT * BLOCK});
        ASSERT_EQ(machine.resume_group(0), 0);
        ASSERT_TRUE(wait_for([&] { return held(SPARE) > spare_held; })) << "the unit before held";
        issue();
        ASSERT_TRUE(wait_for([&] { return writes_done() == writes.size(); })) << "the writes done";
        EXPECT_TRUE(at(PREV * 8)) << "the unit aimed at not dispatched";
        EXPECT_TRUE(probe_untouched());
        let_go(SPARE);
        break;
    case Step::unit_queues_behind:
        spare.pause_io(IoPause{OP_WRITE, PREV * BLOCK, UNIT * BLOCK});
        src.pause_io(IoPause{OP_WRITE, AIM * BLOCK, (UNIT + 1) * BLOCK});
        ASSERT_EQ(machine.resume_group(0), 0);
        ASSERT_TRUE(wait_for([&] { return held(SPARE) > spare_held; })) << "the unit before held";
        issue();
        ASSERT_TRUE(wait_for([&] { return held(src_drive) > src_held; })) << "a write holding the rows";
        let_go(SPARE);
        ASSERT_TRUE(wait_for([&] { return position() >= AIM * 8; })) << "the unit aimed at dispatched";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(position(), AIM * 8);
        EXPECT_TRUE(probe_untouched()) << "the unit waits behind the write";
        EXPECT_LT(writes_done(), writes.size());
        let_go(src_drive);
        break;
    case Step::unit_reading:
        src.pause_io(IoPause{OP_READ, AIM * BLOCK, UNIT * BLOCK});
        ASSERT_EQ(machine.resume_group(0), 0);
        ASSERT_TRUE(wait_for([&] { return held(src_drive) > src_held; })) << "the unit's read held";
        EXPECT_TRUE(at(AIM * 8));
        issue();
        expect_writes_wait();
        EXPECT_TRUE(probe_untouched());
        let_go(src_drive);
        break;
    case Step::between_read_and_write:
        if (!journaled) {
            spare.pause_io(IoPause{OP_WRITE, AIM * BLOCK, UNIT * BLOCK});
            ASSERT_EQ(machine.resume_group(0), 0);
            ASSERT_TRUE(wait_for([&] { return held(SPARE) > spare_held; })) << "the unit's write held";
        } else {
            // Every unit logs in the same slot one after another: the logged data is held only once
            // the unit aimed at read (the one before done).
            src.pause_io(IoPause{OP_READ, AIM * BLOCK, UNIT * BLOCK});
            ASSERT_EQ(machine.resume_group(0), 0);
            ASSERT_TRUE(wait_for([&] { return held(src_drive) > src_held; })) << "the unit's read held";
            spare.pause_io(IoPause{OP_WRITE, journal_area(TARGET) * BLOCK, JRNL_REBUILD_META * BLOCK});
            let_go(src_drive);
            ASSERT_TRUE(wait_for([&] { return held(SPARE) > spare_held; })) << "the unit's logged data held";
        }
        EXPECT_TRUE(at(AIM * 8));
        EXPECT_TRUE(probe_untouched());
        issue();
        expect_writes_wait();
        let_go(SPARE);
        break;
    case Step::spare_written_unanswered:
        spare.pause_io(IoPause{OP_WRITE, AIM * BLOCK, UNIT * BLOCK});
        ASSERT_EQ(machine.resume_group(0), 0);
        ASSERT_TRUE(wait_for([&] { return held(SPARE) > spare_held; })) << "the unit's write held";
        spare.hold_completions(true);
        spare.resume_io();
        machine.drives->queues(SPARE)->poke();
        ASSERT_TRUE(wait_for([&] { return spare_holds(AIM, UNIT); })) << "the unit's blocks on the spare";
        EXPECT_TRUE(at(AIM * 8));
        issue();
        expect_writes_wait();
        let_go(SPARE);
        break;
    case Step::done_position_behind:
        // The unit before holds its write to the spare, the two after the one aimed at their reads:
        // the unit after those is dispatched only once the one aimed at let go.
        spare.pause_io(IoPause{OP_WRITE, PREV * BLOCK, UNIT * BLOCK});
        src.pause_io(IoPause{OP_READ, NEXT * BLOCK, 2 * UNIT * BLOCK});
        ASSERT_EQ(machine.resume_group(0), 0);
        ASSERT_TRUE(wait_for([&] { return spare_holds(NEXT + 2 * UNIT, UNIT); })) << "the unit aimed at done";
        EXPECT_TRUE(at(PREV * 8));
        issue();
        // The last write also takes the first row of the next unit, which is still reading.
        ASSERT_TRUE(wait_for([&] { return writes_done() == writes.size() - 1; })) << "the writes in the unit done";
        EXPECT_EQ(position(), PREV * 8) << "the position still below the unit";
        let_go(src_drive);
        let_go(SPARE);
        break;
    case Step::position_passed:
        ASSERT_EQ(machine.resume_group(0), 0);
        ASSERT_TRUE(wait_for([&] { return position() >= NEXT * 8; })) << "the position past the unit";
        issue();
        break;
    }
    finish_writes();

    ASSERT_TRUE(wait_for([&] { return position() == rg.B * 8; })) << "the rebuild's end";
    EXPECT_EQ(end, rg.B * 8);
    ASSERT_NO_FATAL_FAILURE(expect_vd(data));  // the spare read everywhere below its position
    ASSERT_EQ(machine.pause_group(0), 0);
    if (journaled) expect_journal_retired();
    // The spare byte for byte, and every member, as the layout says of the data acknowledged.
    for (size_t m = 0; m < rg.n; ++m) {
        const auto have = member_blocks(m, 0, rg.B), want = member_image(m, data, 0, rg.B);
        for (uint64_t b = 0; b < rg.B; ++b)
            if (std::memcmp(&have[b * BLOCK], &want[b * BLOCK], BLOCK) != 0) {
                ADD_FAILURE() << "member " << m << (m == TARGET ? " (the spare)" : "") << " stripe " << b;
                break;
            }
    }

    // The daemon takes the rebuild's end: the spare is in sync. Then, or with two others failed
    // and their media spoilt, every block acknowledged reads back.
    layout.pd_state.clear();
    layout.rebuild_pos.clear();
    layout.state = qrapi::DGS_UNKNOWN;
    if (two_fail)
        for (size_t m : {size_t{0}, size_t{1}}) {
            layout.pd_state[m] = qrapi::PDS_FAILED;
            put_member_blocks(m, 0, pattern(rg.B * BLOCK, 70 + m));
        }
    ASSERT_EQ(machine.resume_group(0), 0);
    expect_vd(data);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RebuildInterleaveTest,
    testing::Combine(testing::Values(Step::before_lock, Step::unit_queues_behind, Step::unit_reading,
                                     Step::between_read_and_write, Step::spare_written_unanswered,
                                     Step::done_position_behind, Step::position_passed),
                     testing::Bool(), testing::Bool()),
    [](const testing::TestParamInfo<InterleaveCase>& i) {
        return std::string(step_name(std::get<0>(i.param))) + (std::get<1>(i.param) ? "_journaled" : "") +
               (std::get<2>(i.param) ? "_two_failed" : "");
    });

}  // namespace
