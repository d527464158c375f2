// The engine end to end on the CPU backend: the block layer's commands through drive groups of
// every mode onto emulated drives, healthy, degraded and rebuilding.
#include "core/engine/journal_meta.h"
#include "core/engine/raid_layout.h"
#include "sim/cuda/sim_cuda_control.h"
#include "tests/support/sim_engine_machine.h"
#include "tests/support/test_disk.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 4096;
constexpr uint64_t JOURNAL = 1 << 16;  // member block of the main journal, when there is one

std::vector<uint8_t> pattern(size_t len, uint64_t seed) { return random_pattern(len, seed); }

// A VD and what it should hold.
struct Model {
    int dg = 0, vd = 0;
    std::vector<uint8_t> data;
};

class EngineIoTest : public SimEngineTest {
protected:
    // Writes `n` extents of random places and sizes (single blocks, strip-crossing pieces, more than
    // 512 blocks) and keeps the model in step.
    void random_writes(Model& m, int n, uint64_t seed) {
        std::mt19937_64 rng(seed);
        const uint64_t blocks = m.data.size() / BLOCK;
        const uint64_t sizes[] = {1, 2, 3, 7, 17, 33, 100, 513, 700};
        for (int i = 0; i < n; ++i) {
            const uint64_t len = std::min<uint64_t>(sizes[rng() % std::size(sizes)], blocks);
            const uint64_t off = rng() % (blocks - len + 1);
            auto d = pattern(len * BLOCK, rng());
            ASSERT_EQ(machine.io(m.dg, m.vd, BlockOp::write, off * BLOCK, d.size(), d.data()), 0)
                << "write " << off << "+" << len;
            std::memcpy(&m.data[off * BLOCK], d.data(), d.size());
        }
    }
    // Reads the whole VD back in pieces and compares.
    void expect_model(const Model& m) {
        const uint64_t chunk = 256 * BLOCK;
        std::vector<uint8_t> back(chunk);
        for (uint64_t off = 0; off < m.data.size(); off += chunk) {
            const uint64_t len = std::min<uint64_t>(chunk, m.data.size() - off);
            ASSERT_EQ(machine.io(m.dg, m.vd, BlockOp::read, off, len, back.data()), 0) << "read at " << off;
            ASSERT_EQ(std::memcmp(back.data(), &m.data[off], len), 0) << "data at " << off;
        }
    }
    // The management daemon's relaunch of group `dg` with its members' new states.
    // Callers wrap it in ASSERT_NO_FATAL_FAILURE: a group left paused would hold every later read.
    void relaunch_with(int dg, std::map<size_t, qrapi::PhysicalDriveState> states,
                       std::map<size_t, uint64_t> rebuild = {}) {
        ASSERT_EQ(machine.pause_group(dg), 0);
        SimGroupLayout& g = machine.groups.at(dg);
        g.pd_state = std::move(states);
        g.rebuild_pos = std::move(rebuild);
        ASSERT_EQ(machine.resume_group(dg), 0);
    }
    // Writes the whole model to its VD.
    void write_all(const Model& m) {
        for (uint64_t off = 0; off < m.data.size(); off += 256 * BLOCK)
            ASSERT_EQ(machine.io(m.dg, m.vd, BlockOp::write, off, 256 * BLOCK, const_cast<uint8_t*>(&m.data[off])), 0);
    }
    // A group of the first `members` drives.
    static SimGroupLayout group_of(qrapi::DriveGroupMode mode, int members, uint64_t stripes) {
        SimGroupLayout g;
        g.mode = mode;
        for (int i = 0; i < members; ++i) g.drives.push_back(static_cast<size_t>(i));
        g.stripes = stripes;
        return g;
    }
    Model model(int dg, int vd) {
        Model m{dg, vd, {}};
        m.data.assign(machine.vd_bytes(dg, vd), 0);
        return m;
    }
};

struct ModeCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    unsigned strip_shift;
    bool flat;        // a VD of nine ranges: the namespace's flat table
    bool forwarding;  // members rung through fake doorbells
    uint32_t io_queues = 0;  // 1: every serving warp shares the members' one queue
};

class EngineModeTest : public EngineIoTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(EngineModeTest, WritesOfEverySizeReadBack) {
    const ModeCase& c = GetParam();
    ASSERT_TRUE(machine.start_engine(c.members));
    SimGroupLayout g = group_of(c.mode, c.members, 2560);
    g.strip_shift = c.strip_shift;
    g.forwarding = c.forwarding;
    g.io_queues = c.io_queues;
    if (c.flat) {
        SimVdSpec vd{0, {}};
        for (uint64_t k = 0; k < 9; ++k) vd.ranges.push_back({(9 - k) * 256, 256});  // backwards through the group
        g.vds = {vd};
    } else {
        g.vds = {SimVdSpec{0, {{512, 256}, {0, 256}, {1024, 256}}}};
    }
    ASSERT_EQ(machine.bring_up(g), 0);
    Model m = model(0, 0);
    random_writes(m, 24, 7);
    expect_model(m);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineModeTest,
    testing::Values(ModeCase{"raid0", qrapi::DGM_RAID0, 3, 2, false, false},
                    ModeCase{"raid1", qrapi::DGM_RAID1, 2, 0, false, false},
                    ModeCase{"raid1_forwarded", qrapi::DGM_RAID1, 3, 0, false, true},
                    ModeCase{"raid10", qrapi::DGM_RAID10, 4, 0, false, false},
                    ModeCase{"raid5_flat", qrapi::DGM_RAID5, 3, 4, true, false},
                    ModeCase{"raid5", qrapi::DGM_RAID5, 4, 0, false, false},
                    ModeCase{"raid5_shared_member_queue", qrapi::DGM_RAID5, 4, 1, false, false, 1},
                    ModeCase{"raid6", qrapi::DGM_RAID6, 5, 2, false, false},
                    ModeCase{"raid6_flat", qrapi::DGM_RAID6, 4, 0, true, true}),
    [](const testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

struct LossCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    std::vector<size_t> removed;
};

class EngineLossTest : public EngineIoTest, public testing::WithParamInterface<LossCase> {};

// Members are removed while the group runs: the engine sees them gone and reports them missing
// (state word written once), commands finish from redundancy, and the next launch runs the group
// without them.
TEST_P(EngineLossTest, RemovedMembersCostNoData) {
    const LossCase& c = GetParam();
    ASSERT_TRUE(machine.start_engine(c.members, 5, 3, 1));
    SimGroupLayout g = group_of(c.mode, c.members, 512);
    g.strip_shift = 1;
    ASSERT_EQ(machine.bring_up(g), 0);
    Model m = model(0, 0);
    random_writes(m, 12, 3);
    for (size_t d : c.removed) machine.drives->remove_drive(d);
    random_writes(m, 12, 4);
    expect_model(m);
    for (size_t d : c.removed) {
        EXPECT_EQ(machine.pd_state(d), qrapi::PDS_MISSING) << "drive " << d;
        std::atomic_ref<int32_t>(machine.shared_ipc().pd_state[machine.instance(d)]).store(0);  // the host took it
    }
    random_writes(m, 4, 5);
    for (size_t d : c.removed) EXPECT_EQ(machine.pd_state(d), 0) << "written once per launch";

    std::map<size_t, qrapi::PhysicalDriveState> missing;
    for (size_t d : c.removed) missing[d] = qrapi::PDS_MISSING;
    ASSERT_NO_FATAL_FAILURE(relaunch_with(0, missing));
    expect_model(m);
    random_writes(m, 12, 6);
    expect_model(m);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineLossTest,
    testing::Values(LossCase{"raid1", qrapi::DGM_RAID1, 2, {0}}, LossCase{"raid10", qrapi::DGM_RAID10, 4, {1, 3}},
                    LossCase{"raid5", qrapi::DGM_RAID5, 4, {2}}, LossCase{"raid6", qrapi::DGM_RAID6, 5, {0, 3}}),
    [](const testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// A write acknowledged without a failed member waits until the host confirmed that member's failure
// durable, naming the report's number: a confirmation of an earlier report covers nothing. Reads
// and writes that fail are answered meanwhile. With no confirmation the held write ends in an error
// within its bound, never acknowledged.
TEST_F(EngineIoTest, DegradedWritesWaitForTheFailureToBeDurable) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(machine.start_engine(5, 5, 3, 1));
    ASSERT_EQ(machine.bring_up(group_of(qrapi::DGM_RAID6, 5, 512)), 0);
    Model m = model(0, 0);
    random_writes(m, 8, 11);
    machine.confirm_failures = false;
    const int32_t seq = qorin_ipc_pd_fail_seq(&machine.shared_ipc(), machine.instance(2));
    // An earlier report's confirmation still stands in the word: it must not release this one.
    machine.confirm_failure(2);
    machine.drives->remove_drive(2);
    // Guards a hang only: the engine's scan for removals runs every 100 ms.
    for (int i = 0; i < 3000 && machine.pd_state(2) != qrapi::PDS_MISSING; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(machine.pd_state(2), qrapi::PDS_MISSING);
    EXPECT_EQ(qorin_ipc_pd_fail_seq(&machine.shared_ipc(), machine.instance(2)), seq + 1) << "a new report number";

    auto d = pattern(3 * BLOCK, 12);
    auto held = std::async(std::launch::async, [&] { return machine.io(0, 0, BlockOp::write, 5 * BLOCK, d.size(), d.data()); });
    std::vector<uint8_t> back(BLOCK);
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, 40 * BLOCK, BLOCK, back.data()), 0) << "reads are served at once";
    EXPECT_EQ(std::memcmp(back.data(), &m.data[40 * BLOCK], BLOCK), 0);
    // Not a deadline: a write that did not wait would have been answered long before.
    EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout) << "acknowledged before the failure was durable";
    machine.confirm_failure(2);
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(held.get(), 0);
    std::memcpy(&m.data[5 * BLOCK], d.data(), d.size());
    random_writes(m, 4, 13);
    expect_model(m);

    // A second member fails and no confirmation comes (the first one's covers nothing of it): past
    // the bound the write ends in an error.
    machine.drives->remove_drive(1);
    for (int i = 0; i < 3000 && machine.pd_state(1) != qrapi::PDS_MISSING; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(machine.pd_state(1), qrapi::PDS_MISSING);
    auto lost = std::async(std::launch::async, [&] { return machine.io(0, 0, BlockOp::write, 9 * BLOCK, d.size(), d.data()); });
    EXPECT_EQ(lost.wait_for(300ms), std::future_status::timeout);
    qorin_sim_cuda_advance_timer(21ull * 1000000000ull);
    ASSERT_EQ(lost.wait_for(60s), std::future_status::ready);
    EXPECT_NE(lost.get(), 0) << "a write held without a confirmation is never acknowledged";
}

// A member lost while another member of its group rebuilds: a rebuilding member is no copy to come
// back to, so where the ONLINE members left cannot keep every block the group takes no write: each
// ends in an error at once, confirmed or not, and the lost member returns as in sync. Where they
// can, a write waits for the confirmation and is acknowledged. Reads below the rebuild position
// are served either way.
struct RebuildLossCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    size_t rebuilding, removed;
    bool takes_writes;
};

class EngineRebuildLossTest : public EngineIoTest, public testing::WithParamInterface<RebuildLossCase> {};

TEST_P(EngineRebuildLossTest, AWriteStandsOnlyWhereTheOnlineMembersLeftKeepEveryBlock) {
    using namespace std::chrono_literals;
    const RebuildLossCase& c = GetParam();
    ASSERT_TRUE(machine.start_engine(c.members, 5, 3, 1));
    SimGroupLayout g = group_of(c.mode, c.members, 512);
    ASSERT_EQ(machine.bring_up(g), 0);
    Model m = model(0, 0);
    write_all(m);
    random_writes(m, 8, 31);
    // The rebuilding member holds the group's data below block 200, as a rebuild leaves it.
    ASSERT_NO_FATAL_FAILURE(relaunch_with(0, {{c.rebuilding, qrapi::PDS_REBUILD}}, {{c.rebuilding, 200 * 8}}));
    machine.confirm_failures = false;
    machine.drives->remove_drive(c.removed);
    // Guards a hang only: the engine's scan for removals runs every 100 ms.
    for (int i = 0; i < 3000 && machine.pd_state(c.removed) != qrapi::PDS_MISSING; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(machine.pd_state(c.removed), qrapi::PDS_MISSING);

    std::vector<uint8_t> back(BLOCK);
    if (c.mode != qrapi::DGM_RAID10) {  // a RAID 10 partner keeps its copy in its upper half
        ASSERT_EQ(machine.io(0, 0, BlockOp::read, 20 * BLOCK, BLOCK, back.data()), 0) << "below the rebuild position";
        EXPECT_EQ(std::memcmp(back.data(), &m.data[20 * BLOCK], BLOCK), 0);
    }
    const uint64_t places[] = {30, 300};
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::future<int>> writes;
    for (const uint64_t at : places) {
        data.push_back(pattern(BLOCK, at));
        writes.push_back(std::async(std::launch::async, [&, at, d = data.back().data()] {
            return machine.io(0, 0, BlockOp::write, at * BLOCK, BLOCK, d);
        }));
    }
    if (!c.takes_writes) {
        for (size_t i = 0; i < writes.size(); ++i) {
            // Guards a hang only: the engine's bound for a held write is 20 s of its timer, not moved here.
            ASSERT_EQ(writes[i].wait_for(60s), std::future_status::ready) << "block " << places[i];
            EXPECT_NE(writes[i].get(), 0) << "block " << places[i] << ": acknowledged without the last in-sync copy";
        }
        // A confirmation makes no write stand either.
        machine.confirm_failure(c.removed);
        EXPECT_NE(machine.io(0, 0, BlockOp::write, 40 * BLOCK, BLOCK, data[0].data()), 0);
        return;
    }
    // Not a deadline: a write that did not wait would have been answered long before.
    for (size_t i = 0; i < writes.size(); ++i)
        EXPECT_EQ(writes[i].wait_for(300ms), std::future_status::timeout) << "block " << places[i];
    machine.confirm_failure(c.removed);
    for (size_t i = 0; i < writes.size(); ++i) {
        ASSERT_EQ(writes[i].wait_for(60s), std::future_status::ready) << "block " << places[i];
        EXPECT_EQ(writes[i].get(), 0) << "block " << places[i];
        std::memcpy(&m.data[places[i] * BLOCK], data[i].data(), BLOCK);
    }
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, 30 * BLOCK, BLOCK, back.data()), 0);
    EXPECT_EQ(std::memcmp(back.data(), &m.data[30 * BLOCK], BLOCK), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EngineRebuildLossTest,
    testing::Values(RebuildLossCase{"raid1_source", qrapi::DGM_RAID1, 2, 1, 0, false},
                    RebuildLossCase{"raid10_partner", qrapi::DGM_RAID10, 4, 3, 0, false},
                    RebuildLossCase{"raid5_other", qrapi::DGM_RAID5, 4, 3, 0, false},
                    RebuildLossCase{"raid10_other_pair", qrapi::DGM_RAID10, 4, 3, 1, true},
                    RebuildLossCase{"raid6_other", qrapi::DGM_RAID6, 5, 4, 0, true}),
    [](const testing::TestParamInfo<RebuildLossCase>& i) { return std::string(i.param.name); });

// The host pauses the engine while a write waits for a confirmation: the host, waiting for the
// drain, cannot confirm before it is over, so the write is answered "retry" (never acknowledged) and
// the pause completes, well before the engine would be taken as frozen. Sent again once the engine
// runs and the failure is confirmed, it is acknowledged and reads back.
TEST_F(EngineIoTest, AWriteHeldWhenTheHostPausesIsSentAgainAndAcknowledgedOnceConfirmed) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(machine.start_engine(5, 5, 3, 1));
    ASSERT_EQ(machine.bring_up(group_of(qrapi::DGM_RAID5, 4, 512)), 0);
    Model m = model(0, 0);
    machine.confirm_failures = false;
    machine.drives->remove_drive(3);
    // Guards a hang only: the engine's scan for removals runs every 100 ms.
    for (int i = 0; i < 3000 && machine.pd_state(3) != qrapi::PDS_MISSING; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(machine.pd_state(3), qrapi::PDS_MISSING);
    auto d = pattern(2 * BLOCK, 21);
    auto held = std::async(std::launch::async, [&] { return machine.io(0, 0, BlockOp::write, 7 * BLOCK, d.size(), d.data()); });
    // Not a deadline: a write that did not wait would have been answered long before.
    EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);
    auto paused = std::async(std::launch::async, [&] { return machine.launcher_pause().ok(); });
    // Guards a hang only.
    ASSERT_EQ(paused.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(paused.get());
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "a write held at the pause is never answered done";
    machine.confirm_failure(3);
    ASSERT_TRUE(machine.launcher_resume(machine.resume_info({}, false)).ok());
    ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(held.get(), 0) << "sent again, the write is acknowledged";
    std::memcpy(&m.data[7 * BLOCK], d.data(), d.size());
    expect_model(m);
}

// A doorbell read is the device's own business: a live member whose doorbell page reads all ones
// keeps serving, while a member removed from another group (forwarded or not: its BAR, or the
// module's doorbell page, reads all ones) is still failed as missing.
class EngineDoorbellTest : public EngineIoTest, public testing::WithParamInterface<bool> {};

TEST_P(EngineDoorbellTest, AnAllOnesDoorbellFailsNoLiveMember) {
    ASSERT_TRUE(machine.start_engine(5));
    SimGroupLayout r1 = group_of(qrapi::DGM_RAID1, 2, 512);
    SimGroupLayout r5;
    r5.dg = 1;
    r5.mode = qrapi::DGM_RAID5;
    r5.drives = {2, 3, 4};
    r5.stripes = 512;
    r5.forwarding = GetParam();
    ASSERT_EQ(machine.bring_up(r1), 0);
    ASSERT_EQ(machine.bring_up(r5), 0);
    machine.drives->set_doorbell_ones(1, true);
    Model a = model(0, 0), b = model(1, 0);
    random_writes(a, 12, 3);
    random_writes(b, 12, 4);
    machine.drives->remove_drive(3);
    // The group's writes finish from redundancy only once the engine failed the removed member;
    // its scan for removals looks at every member of every group in one pass.
    random_writes(b, 12, 5);
    EXPECT_EQ(machine.pd_state(3), qrapi::PDS_MISSING);
    random_writes(a, 12, 6);
    EXPECT_EQ(machine.pd_state(1), 0) << "the live member reading all ones is not failed";
    EXPECT_EQ(machine.pd_state(0), 0);
    expect_model(a);
    expect_model(b);
}

INSTANTIATE_TEST_SUITE_P(Removal, EngineDoorbellTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "forwarded" : "direct"; });

// A REBUILD member is read only below its rebuild position and always written.
TEST_F(EngineIoTest, RebuildMemberIsReadBelowItsPositionAndAlwaysWritten) {
    ASSERT_TRUE(machine.start_engine(4));
    ASSERT_EQ(machine.bring_up(group_of(qrapi::DGM_RAID5, 4, 512)), 0);
    Model m = model(0, 0);
    random_writes(m, 16, 8);
    // Member 1 was replaced: beyond block 200 it holds garbage.
    ASSERT_EQ(machine.pause_group(0), 0);
    DriveStorage& st = machine.drives->drive(1).storage();
    auto junk = pattern(512 * BLOCK, 99);
    const unsigned lshift = 12 - st.lba_shift();
    iovec iov{junk.data() + 200 * BLOCK, 312 * BLOCK};
    ASSERT_EQ(st.write(uint64_t{200} << lshift, uint64_t{312} << lshift, &iov, 1, false), 0);
    machine.groups.at(0).pd_state = {{1, qrapi::PDS_REBUILD}};
    machine.groups.at(0).rebuild_pos = {{1, 200 * 8}};
    ASSERT_EQ(machine.resume_group(0), 0);
    expect_model(m);
    // Rewrites reach it; then it stands in for another member.
    random_writes(m, 6, 9);
    write_all(m);
    ASSERT_NO_FATAL_FAILURE(relaunch_with(0, {{2, qrapi::PDS_MISSING}}));
    expect_model(m);
}

// A member that cannot read some blocks (unrecoverable) fails only those reads: the data comes
// from parity or the mirror, and each failed member command is an event.
TEST_F(EngineIoTest, UnreadableBlocksComeFromRedundancy) {
    ASSERT_TRUE(machine.start_engine(5));
    SimGroupLayout r5;
    r5.mode = qrapi::DGM_RAID5;
    r5.drives = {0, 1, 2};
    r5.stripes = 256;
    ASSERT_EQ(machine.bring_up(r5), 0);
    SimGroupLayout r1;
    r1.dg = 1;
    r1.mode = qrapi::DGM_RAID1;
    r1.drives = {3, 4};
    r1.stripes = 256;
    ASSERT_EQ(machine.bring_up(r1), 0);
    Model a = model(0, 0), b = model(1, 0);
    random_writes(a, 10, 10);
    random_writes(b, 10, 11);
    for (size_t d : {1, 3}) {
        DriveStorage& st = machine.drives->drive(d).storage();
        st.mark(uint64_t{20} << (12 - st.lba_shift()), uint64_t{40} << (12 - st.lba_shift()));
    }
    // Data transfer errors are retried, and counted for the host.
    machine.drives->drive(4).faults().fail_next(0x02, 2, 0x0004);
    expect_model(a);
    expect_model(b);
    EXPECT_EQ(std::atomic_ref<uint32_t>(machine.priv_ipc().pd_dma_errors[machine.instance(4)]).load(), 2u);
    EXPECT_EQ(machine.pd_state(1), 0) << "a read error does not fail the member";
    EXPECT_EQ(machine.pd_state(3), 0);
    // The host takes events as its status collector does, until both groups reported theirs.
    bool seen[2] = {false, false};
    ASSERT_TRUE(wait_until([&] {
        const qrcore::GdevFetchStatusRes st = machine.fetch_status();
        for (const auto& e : st.pd_events()) {
            EXPECT_EQ(e.event_type(), 9);
            EXPECT_EQ(e.op(), 2u);
            EXPECT_LT(e.nlb(), 256u);
            if (e.status_field() == 0x004u) {  // the data transfer errors
                EXPECT_EQ(e.dg_id(), 1u);
                EXPECT_EQ(e.pd_idx(), 1u);
                continue;
            }
            EXPECT_EQ(e.status_field(), 0x281u) << "unrecovered read";
            EXPECT_EQ(e.pd_idx(), e.dg_id() == 0 ? 1u : 0u);
            if (e.dg_id() < 2) seen[e.dg_id()] = true;
        }
        return seen[0] && seen[1];
    }));
}

struct DsmCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    int members;
    int notsupp;  // a member whose deallocation does not read back zeros, or -1
    bool journal = false;
    unsigned strip_shift = 0;
};

class EngineDsmTest : public EngineIoTest, public testing::WithParamInterface<DsmCase> {};
QORIN_TEST_DISK("*/EngineDsmTest.*journaled*", 5 * (1ull << 30));

// Deallocation splits at dsm_max_nlb and skips members without zeroing deallocation; parity stays
// consistent (a member lost afterwards reads back the same). Journaled, it deallocates whole strips
// only and retires every slot it signed.
TEST_P(EngineDsmTest, DeallocatedBlocksReadZeroAndParityStaysRight) {
    const DsmCase& c = GetParam();
    if (c.journal) machine.drives_config.drive_bytes = 1ull << 30;  // room for the journal
    ASSERT_TRUE(machine.start_engine(c.members));
    SimGroupLayout g = group_of(c.mode, c.members, 1024);
    g.dsm_max_nlb = 16;
    g.strip_shift = c.strip_shift;
    if (c.journal) g.journal_lba_off = JOURNAL;
    if (c.notsupp >= 0) g.notsupp_dealloc[static_cast<size_t>(c.notsupp)] = true;
    ASSERT_EQ(machine.bring_up(g), 0);
    Model m = model(0, 0);
    m.data = pattern(m.data.size(), 12);
    write_all(m);
    RaidGeom geom;
    const uint8_t raid = static_cast<uint8_t>(c.mode);
    ASSERT_TRUE(raid_geom_make(raid, static_cast<unsigned>(c.members), c.strip_shift, m.data.size() / BLOCK, &geom));
    const uint64_t S = uint64_t{1} << c.strip_shift;
    const std::pair<uint64_t, uint64_t> ranges[] = {{0, 1}, {5, 2}, {10, 100}, {200, 9}, {1000, 512}, {1600, 1500}};
    for (auto [off, len] : ranges) {
        if (off >= m.data.size() / BLOCK) continue;
        len = std::min<uint64_t>(len, m.data.size() / BLOCK - off);
        ASSERT_EQ(machine.io(0, 0, BlockOp::discard, off * BLOCK, len * BLOCK, nullptr), 0) << off;
        for (uint64_t b = off; b < off + len; ++b) {
            const BlockLoc l = raid_locate(geom, b);
            const unsigned member = geom.parity() ? raid_data_member(geom, raid_rotation(geom, l.r, nullptr, 0), l.j) : l.j;
            if (!geom.mirrored() && static_cast<int>(member) == c.notsupp) continue;  // left as it was
            if (c.journal && (b / S * S < off || b / S * S + S > off + len)) continue;  // part of a strip
            std::memset(&m.data[b * BLOCK], 0, BLOCK);
        }
    }
    expect_model(m);
    for (int d = 0; c.journal && d < c.members; ++d) {
        std::vector<uint8_t> meta(JRNL_MAIN_SLOTS * BLOCK);
        const int fd = machine.drives->drive(static_cast<size_t>(d)).storage().fd();
        ASSERT_EQ(::pread(fd, meta.data(), meta.size(), static_cast<off_t>((JOURNAL + JRNL_MAIN_META) * BLOCK)),
                  static_cast<ssize_t>(meta.size()));
        for (uint32_t slot = 0; slot < JRNL_MAIN_SLOTS; ++slot)
            ASSERT_FALSE(jrnl_signed(&meta[slot * BLOCK])) << "member " << d << " slot " << slot;
    }
    ASSERT_NO_FATAL_FAILURE(relaunch_with(0, {{c.notsupp == 0 ? 1u : 0u, qrapi::PDS_MISSING}}));
    if (c.mode != qrapi::DGM_RAID0) expect_model(m);
}

INSTANTIATE_TEST_SUITE_P(Modes, EngineDsmTest,
                         testing::Values(DsmCase{"raid0", qrapi::DGM_RAID0, 2, -1},
                                         DsmCase{"raid1", qrapi::DGM_RAID1, 2, -1},
                                         DsmCase{"raid10", qrapi::DGM_RAID10, 4, -1},
                                         DsmCase{"raid5", qrapi::DGM_RAID5, 4, -1},
                                         DsmCase{"raid5_one_member_keeps_data", qrapi::DGM_RAID5, 3, 1},
                                         DsmCase{"raid6", qrapi::DGM_RAID6, 5, -1},
                                         DsmCase{"raid5_journaled_one_member_keeps_data", qrapi::DGM_RAID5, 3, 1, true},
                                         DsmCase{"raid6_journaled_strips_of_4", qrapi::DGM_RAID6, 5, -1, true, 2}),
                         [](const testing::TestParamInfo<DsmCase>& i) { return std::string(i.param.name); });

// A flush reaches the members whose volatile write cache is on.
TEST_F(EngineIoTest, FlushReachesTheMembersWithAWriteCache) {
    ASSERT_TRUE(machine.start_engine(2));
    SimGroupLayout g;
    g.mode = qrapi::DGM_RAID1;
    g.drives = {0, 1};
    g.stripes = 256;
    g.vwc_on = {{0, true}};
    ASSERT_EQ(machine.bring_up(g), 0);
    for (size_t d : {0, 1}) machine.drives->drive(d).storage().model_cache(true);
    auto data = pattern(8 * BLOCK, 13);
    ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, data.size(), data.data()), 0);
    EXPECT_GT(machine.drives->drive(0).storage().cached_blocks(), 0u);
    ASSERT_EQ(machine.io(0, 0, BlockOp::flush, 0, 0, nullptr), 0);
    EXPECT_EQ(machine.drives->drive(0).storage().cached_blocks(), 0u);
    EXPECT_GT(machine.drives->drive(1).storage().cached_blocks(), 0u) << "no write cache announced: no flush";
}

}  // namespace
