// Stops, pauses and failures under load: the drain finishes every consumed command (member
// commands complete or time out), pauses and resets of the group lose and repeat nothing, and a
// member's failure or late answer reaches the host as its state word and as events.
#include "core/wire/nvme_qp.h"
#include "sim/cuda/sim_cuda_control.h"
#include "tests/core/engine_status_vars.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_engine_machine.h"

#include <gtest/gtest.h>

// The engine's quarantine of GPU pool pages that a failed member may still write into (a host
// global on the CPU backend).
extern __device__ uint8_t eng_quarantine[1u << 20];

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 4096;

// Asynchronous writes of distinct places, each of which must complete exactly once.
struct Writes {
    struct Ctx {
        Writes* w;
        size_t i;
    };
    std::vector<std::vector<uint8_t>> data;
    std::vector<Ctx> ctx;
    std::unique_ptr<std::atomic<int>[]> calls, results;
    size_t n;
    uint64_t blocks;
    int dg;

    Writes(size_t count, uint64_t blocks_each, uint64_t seed, int group = 0) : n(count), blocks(blocks_each), dg(group) {
        calls = std::make_unique<std::atomic<int>[]>(n);
        results = std::make_unique<std::atomic<int>[]>(n);
        std::mt19937_64 rng(seed);
        for (size_t i = 0; i < n; ++i) {
            data.emplace_back(blocks * BLOCK);
            for (size_t k = 0; k < data.back().size(); k += 8) {
                const uint64_t x = rng();
                std::memcpy(&data.back()[k], &x, 8);
            }
            ctx.push_back({this, i});
        }
    }
    static void done(void* c, int r) {
        auto* x = static_cast<Ctx*>(c);
        x->w->results[x->i] = r;
        x->w->calls[x->i].fetch_add(1);
    }
    int submit(SimEngineMachine& m, size_t i) {
        return m.block->submit(qorin_vd_dev_id(dg, 0), BlockOp::write, i * blocks * BLOCK, blocks * BLOCK,
                               data[i].data(), done, &ctx[i]);
    }
    size_t completed() const {
        size_t c = 0;
        for (size_t i = 0; i < n; ++i) c += calls[i].load() > 0;
        return c;
    }
    void expect_once_and_ok() const {
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(calls[i].load(), 1) << i;
            EXPECT_EQ(results[i].load(), 0) << i;
        }
    }
    void expect_on_disk(SimEngineMachine& m) {
        std::vector<uint8_t> back(blocks * BLOCK);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(m.io(dg, 0, BlockOp::read, i * blocks * BLOCK, back.size(), back.data()), 0);
            EXPECT_EQ(back, data[i]) << i;
        }
    }
};

// Lets a stalled drive run again when it goes, whatever failed meanwhile.
struct Unstall {
    DriveFaults& f;
    ~Unstall() { f.stall(false); }
};

uint32_t rcmds_in_use() { return std::atomic_ref<uint32_t>(rcmd_pool_used).load(); }

constexpr uint32_t QUARANTINE_MARK = 0x51414e54;

size_t quarantined_pages() {
    size_t n = 0;
    for (uint8_t q : eng_quarantine) n += q != 0;
    return n;
}

// Whether a descriptor of PD instance `inst` carries the engine's mark of abandoned commands.
bool queue_marked(int inst) {
    for (int q = 1; q <= 64; ++q)
        if (host_nvme_qps[qorin_pd_qp_index(inst, q)].cq_index[1] == QUARANTINE_MARK) return true;
    return false;
}

class EngineDrainTest : public SimEngineTest {
protected:
    void raid5(int members, uint64_t pd_timeout = 30) {
        ASSERT_TRUE(machine.start_engine(members, 5, 3, pd_timeout));
        ASSERT_NO_FATAL_FAILURE(add_raid5(0, 0, members));
    }
    // Group `dg`: RAID 5 over drives first .. first + members - 1.
    void add_raid5(int dg, size_t first, int members) {
        SimGroupLayout g;
        g.dg = dg;
        g.mode = qrapi::DGM_RAID5;
        for (int i = 0; i < members; ++i) g.drives.push_back(first + static_cast<size_t>(i));
        g.stripes = 1024;
        ASSERT_EQ(machine.bring_up(g), 0);
    }
};

TEST_F(EngineDrainTest, AStopWaitsForSlowMembersAndCompletesWhatItConsumed) {
    raid5(3);
    for (size_t d = 0; d < 3; ++d) machine.drives->drive(d).faults().delay_completions(150);
    Writes w(48, 8, 1);
    for (size_t i = 0; i < w.n; ++i) ASSERT_EQ(w.submit(machine, i), 0);
    ASSERT_TRUE(wait_until([] { return rcmds_in_use() > 0; }));
    // The launcher stops while the group still takes new commands.
    ASSERT_TRUE(machine.launcher_pause().ok());
    EXPECT_EQ(rcmds_in_use(), 0u) << "every consumed command completed before the kernels left";
    for (size_t d = 0; d < 3; ++d) EXPECT_EQ(machine.pd_state(d), 0);
    for (size_t d = 0; d < 3; ++d) machine.drives->drive(d).faults().delay_completions(0);
    ASSERT_TRUE(machine.launcher_resume(machine.resume_info({}, false)).ok());
    ASSERT_TRUE(wait_until([&] { return w.completed() == w.n; }));
    w.expect_once_and_ok();
    w.expect_on_disk(machine);
}

TEST_F(EngineDrainTest, AStopGivesUpOnAMemberThatNeverAnswers) {
    raid5(4, 1);
    machine.drives->drive(2).faults().hold_completions(true);
    Writes w(24, 3, 2);
    for (size_t i = 0; i < w.n; ++i) ASSERT_EQ(w.submit(machine, i), 0);
    ASSERT_TRUE(wait_until([] { return rcmds_in_use() > 0; }));
    ASSERT_TRUE(machine.launcher_pause().ok());
    EXPECT_EQ(rcmds_in_use(), 0u);
    EXPECT_EQ(machine.pd_state(2), 3) << "failed after the PD time-out";
    const size_t held = quarantined_pages();
    EXPECT_GT(held, 0u) << "parity buffers and PRP lists of the abandoned writes";
    EXPECT_TRUE(queue_marked(machine.instance(2)));
    // The management daemon takes the member out and resumes.
    std::atomic_ref<int32_t>(machine.shared_ipc().pd_state[machine.instance(2)]).store(0);
    ASSERT_EQ(qorin_os_pause_dg(machine.server, 0), 0);
    ASSERT_EQ(qorin_os_requeue_dg(machine.server, 0), 0);
    qorin_dg_reset_req reset{0, 0, 0};
    ASSERT_EQ(qorin_os_reset_dg(machine.server, &reset), 0);
    machine.groups.at(0).pd_state = {{2, qrapi::PDS_FAILED}};
    ASSERT_EQ(machine.resume_group(0), 0);
    ASSERT_TRUE(wait_until([&] { return w.completed() == w.n; }));
    w.expect_once_and_ok();
    w.expect_on_disk(machine);
    EXPECT_EQ(quarantined_pages(), held) << "kept while the member's queues were not re-initialised";
    // The member comes back: its queues start afresh and the pages return.
    machine.drives->drive(2).faults().hold_completions(false);
    ASSERT_EQ(machine.pause_group(0), 0);
    machine.groups.at(0).pd_state = {};
    ASSERT_EQ(machine.resume_group(0), 0);
    EXPECT_FALSE(queue_marked(machine.instance(2)));
    EXPECT_EQ(quarantined_pages(), 0u);
}

TEST_F(EngineDrainTest, GroupPausesRequeuesAndResetsUnderLoadLoseAndRepeatNothing) {
    raid5(3);
    for (size_t d = 0; d < 3; ++d) machine.drives->drive(d).faults().delay_completions(3);  // commands stay in flight
    Writes w(240, 5, 3);
    std::atomic<size_t> next{0};
    std::thread submitter([&] {
        for (size_t i = next; i < w.n; i = ++next) {
            EXPECT_EQ(w.submit(machine, i), 0);
            if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (int cycle = 0; cycle < 4; ++cycle) {
        const size_t before = w.completed();
        ASSERT_TRUE(wait_until([&] { return w.completed() > before || next >= w.n; }));
        if (cycle % 2 == 0) {
            ASSERT_EQ(machine.pause_group(0), 0);
        } else {  // the launcher may stop before the group's queues pause
            ASSERT_TRUE(machine.launcher_pause().ok());
            ASSERT_EQ(qorin_os_pause_dg(machine.server, 0), 0);
            ASSERT_EQ(qorin_os_requeue_dg(machine.server, 0), 0);
            qorin_dg_reset_req reset{0, 0, 0};
            ASSERT_EQ(qorin_os_reset_dg(machine.server, &reset), 0);
        }
        EXPECT_EQ(rcmds_in_use(), 0u);
        ASSERT_EQ(machine.resume_group(0), 0);
    }
    submitter.join();
    ASSERT_TRUE(wait_until([&] { return w.completed() == w.n; }));
    w.expect_once_and_ok();
    w.expect_on_disk(machine);
    EXPECT_EQ(machine.block->group_resets(0), 5) << "one at creation, one per pause";
}

TEST_F(EngineDrainTest, AFailingWriteFailsItsMemberAndReportsEachCompletion) {
    raid5(3);
    // Internal errors without do-not-retry: every try and retry fails.
    machine.drives->drive(1).faults().fail_always(0x01, 0x0006);
    Writes w(12, 6, 4);
    for (size_t i = 0; i < w.n; ++i) ASSERT_EQ(w.submit(machine, i), 0);
    ASSERT_TRUE(wait_until([&] { return w.completed() == w.n; }));
    w.expect_once_and_ok();
    EXPECT_EQ(machine.pd_state(1), 3);
    machine.drives->drive(1).faults().fail_always(0x01, 0);
    w.expect_on_disk(machine);
    // Completions of commands in flight when the member failed are unexpected from then on.
    std::vector<qrapi::GdevPDEvent> errors;
    ASSERT_TRUE(wait_until([&] {
        const qrcore::GdevFetchStatusRes st = machine.fetch_status();
        for (const auto& e : st.pd_events()) {
            EXPECT_EQ(e.pd_idx(), 1u);
            EXPECT_EQ(e.status_field(), 0x0006u);
            if (e.event_type() == 9) errors.push_back(e);
        }
        return errors.size() >= 6;
    }));
    const unsigned lshift = 12 - machine.drives->drive(1).storage().lba_shift();
    for (const auto& e : errors) {
        EXPECT_EQ(e.dg_id(), 0u);
        EXPECT_EQ(e.op(), 1u);
        EXPECT_EQ((e.nlb() + 1) % (1u << lshift), 0u) << "whole blocks, in the member's LBAs, zero-based";
        EXPECT_EQ(e.slba() % (1u << lshift), 0u);
        EXPECT_LT(e.slba() >> lshift, 1024u);
    }
}

// Two groups on the same serving warps: the writes of group 0, waiting on a member that holds its
// completions (no PD time-out, so for as long as the hold lasts), are more than the parity batches
// the pool allows at once; group 1's writes still find their share and complete.
TEST_F(EngineDrainTest, AHeldMemberHoldsUpOnlyItsOwnGroup) {
    ASSERT_TRUE(machine.start_engine(6, 5, 3, 30));
    ASSERT_EQ(machine.core->gdev->update_pd_timeout(0), 0);  // the engine's own "none while running"
    ASSERT_NO_FATAL_FAILURE(add_raid5(0, 0, 3));
    ASSERT_NO_FATAL_FAILURE(add_raid5(1, 3, 3));
    machine.drives->drive(0).faults().hold_completions(true);
    const uint32_t batches = reinterpret_cast<const uint32_t*>(pjob_pool)[0];
    Writes a(4 * batches, 3, 6, 0);
    for (size_t i = 0; i < a.n; ++i) ASSERT_EQ(a.submit(machine, i), 0);
    ASSERT_TRUE(wait_until([&] { return rcmds_in_use() + a.completed() >= a.n; })) << "every write of group 0 taken";
    Writes b(3 * batches, 3, 7, 1);
    for (size_t i = 0; i < b.n; ++i) ASSERT_EQ(b.submit(machine, i), 0);
    ASSERT_TRUE(wait_until([&] { return b.completed() == b.n; }));
    b.expect_once_and_ok();
    b.expect_on_disk(machine);
    EXPECT_LT(a.completed(), a.n) << "group 0 still waits for its member";
    EXPECT_EQ(machine.pd_state(0), 0);

    machine.drives->drive(0).faults().hold_completions(false);
    ASSERT_TRUE(wait_until([&] { return a.completed() == a.n; }));
    a.expect_once_and_ok();
    a.expect_on_disk(machine);
}

// A job's tables keep what its earlier commands left (here: all ones, page numbers past any pool).
// A parity write counts its member commands before it takes its pages, and that count must not
// look up pages it has not taken yet.
TEST_F(EngineDrainTest, AJobsLeftoversAreNeverReadBeforeTheyAreWritten) {
    raid5(3);
    constexpr size_t HEAD = 24, JOB = 65536;  // the pool's header, then one job per command
    // Through the copy engine on a stream of its own, as the host changes what running grids read.
    const std::vector<uint8_t> ones(JOB, 0xFF);
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
    for (size_t at = HEAD; at + JOB <= sizeof(pjob_pool); at += JOB)
        ASSERT_EQ(cudaMemcpyAsync(pjob_pool + at, ones.data(), JOB, cudaMemcpyHostToDevice, s), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    Writes w(8, 2, 9);
    for (size_t i = 0; i < w.n; ++i) ASSERT_EQ(w.submit(machine, i), 0);
    ASSERT_TRUE(wait_until([&] { return w.completed() == w.n; }));
    w.expect_once_and_ok();
    w.expect_on_disk(machine);
}

TEST_F(EngineDrainTest, ALateCompletionOfAFailedMemberIsUnexpected) {
    raid5(3, 1);
    machine.drives->drive(0).faults().hold_completions(true);
    Writes w(6, 2, 5);
    for (size_t i = 0; i < w.n; ++i) ASSERT_EQ(w.submit(machine, i), 0);
    ASSERT_TRUE(wait_until([&] { return w.completed() == w.n; })) << "finished from redundancy after the time-out";
    w.expect_once_and_ok();
    EXPECT_EQ(machine.pd_state(0), 3);
    machine.drives->drive(0).faults().hold_completions(false);
    std::vector<qrapi::GdevPDEvent> late;
    ASSERT_TRUE(wait_until([&] {
        const qrcore::GdevFetchStatusRes st = machine.fetch_status();
        for (const auto& e : st.pd_events())
            if (e.event_type() == 10) late.push_back(e);
        return !late.empty();
    }));
    EXPECT_EQ(late[0].dg_id(), 0u);
    EXPECT_EQ(late[0].pd_idx(), 0u);
    EXPECT_EQ(late[0].slba(), ~0ull);
    EXPECT_EQ(late[0].nlb(), 0xFFFFu);
    w.expect_on_disk(machine);
}

// Members that stop answering together past the PD time-out (1 s here). More of a group than it
// can do without, or every drive the engine serves, is a lost path: those members are reported gone
// (6), none failed, and the writes that needed them fail. Fewer, while the rest answer, are failed
// drives (3), and the group writes on from its redundancy.
struct SilentCase {
    const char* name;
    std::vector<SimGroupLayout> groups;
    std::vector<size_t> held;
    std::vector<int32_t> pd_states;  // per drive
    bool writes_ok;
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.name; }

SimGroupLayout layout(int dg, qrapi::DriveGroupMode mode, std::vector<size_t> drives) {
    SimGroupLayout g;
    g.dg = dg;
    g.mode = mode;
    g.drives = std::move(drives);
    g.stripes = 1024;
    return g;
}

// Holds the completions of the given drives while in scope, so a failed assertion still lets them go.
struct HeldDrives {
    SimEngineMachine& m;
    const std::vector<size_t>& ids;
    HeldDrives(SimEngineMachine& machine, const std::vector<size_t>& held) : m(machine), ids(held) {
        for (size_t d : ids) m.drives->drive(d).faults().hold_completions(true);
    }
    ~HeldDrives() {
        for (size_t d : ids) m.drives->drive(d).faults().hold_completions(false);
    }
};

// A member the drain of a stop failed (past the PD time-out) stays failed in the next launch while
// the host has not taken its state word: a group the host does not renew, as one riding through
// another group's restart unpaused, still lists it as it was, and the drain's writes went on without
// it. Its blocks are spoilt behind the engine's back: reads must come from redundancy.
TEST_F(EngineDrainTest, AMemberTheDrainFailedStaysFailedInTheNextLaunch) {
    raid5(3, 1);
    const std::vector<uint8_t> data = random_pattern(BLOCK, 30);
    // Group block 3 lies on member 0 alone, in its block 1.
    ASSERT_EQ(machine.io(0, 0, BlockOp::write, 3 * BLOCK, BLOCK, const_cast<uint8_t*>(data.data())), 0);
    Writes w(1, 1, 31);  // group block 0: data on member 1, parity on member 0
    {
        const std::vector<size_t> ids{0};
        const HeldDrives held{machine, ids};
        ASSERT_EQ(w.submit(machine, 0), 0);
        ASSERT_TRUE(wait_until([] { return rcmds_in_use() > 0; }));
        ASSERT_TRUE(machine.launcher_pause().ok());
    }
    EXPECT_EQ(machine.pd_state(0), 3) << "failed by the drain";
    ASSERT_TRUE(machine.rot_drive_blocks(0, 1, 1));
    const uint64_t sent = machine.drives->queues(0)->executed();
    ASSERT_TRUE(machine.launcher_resume(machine.resume_info({}, false)).ok());
    w.expect_once_and_ok();
    w.expect_on_disk(machine);
    std::vector<uint8_t> back(BLOCK);
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, 3 * BLOCK, BLOCK, back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(machine.drives->queues(0)->executed(), sent) << "nothing goes to the failed member";
    EXPECT_EQ(machine.pd_state(0), 3);
}

class SilentMembersTest : public EngineDrainTest, public testing::WithParamInterface<SilentCase> {};

TEST_P(SilentMembersTest, ALostPathReportsItsMembersGoneAndFailedDrivesFailed) {
    const SilentCase& c = GetParam();
    ASSERT_TRUE(machine.start_engine(static_cast<int>(c.pd_states.size()), 5, 3, 1));
    for (const SimGroupLayout& g : c.groups) ASSERT_EQ(machine.bring_up(g), 0);
    const HeldDrives held{machine, c.held};
    std::vector<std::unique_ptr<Writes>> writes;
    for (const SimGroupLayout& g : c.groups) {
        writes.push_back(std::make_unique<Writes>(12, 2, 11, g.dg));
        for (size_t i = 0; i < writes.back()->n; ++i) ASSERT_EQ(writes.back()->submit(machine, i), 0);
    }
    for (auto& w : writes) ASSERT_TRUE(wait_until([&] { return w->completed() == w->n; }));
    for (size_t d = 0; d < c.pd_states.size(); ++d) EXPECT_EQ(machine.pd_state(d), c.pd_states[d]) << "drive " << d;
    for (auto& w : writes)
        for (size_t i = 0; i < w->n; ++i) {
            EXPECT_EQ(w->calls[i].load(), 1);
            EXPECT_EQ(w->results[i].load() == 0, c.writes_ok) << "DG" << w->dg << " write " << i;
        }
}

// A read that only a held member serves, in a group otherwise idle: the others have not answered
// anything lately, so they are asked for a flush. When they answer, the member alone is failed; one
// that leaves its flush unanswered too, within the group's redundancy, is failed with it. Either
// way the read is served from redundancy.
struct IdleCase {
    const char* name;
    qrapi::DriveGroupMode mode;
    std::vector<size_t> held;
    std::vector<int32_t> pd_states;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleGroupTest : public EngineDrainTest, public testing::WithParamInterface<IdleCase> {};

TEST_P(IdleGroupTest, ASilentMemberIsFailedOnceTheOthersWereAsked) {
    const IdleCase& c = GetParam();
    const size_t n = c.pd_states.size();
    ASSERT_TRUE(machine.start_engine(static_cast<int>(n), 5, 3, 1));
    std::vector<size_t> drives;
    for (size_t d = 0; d < n; ++d) drives.push_back(d);
    ASSERT_EQ(machine.bring_up(layout(0, c.mode, drives)), 0);
    const std::vector<uint8_t> data = random_pattern(BLOCK, 12);
    // Group block 3 (row 1, rotation 1, data position 1) is on member 0 alone, in both modes.
    ASSERT_EQ(machine.io(0, 0, BlockOp::write, 3 * BLOCK, BLOCK, const_cast<uint8_t*>(data.data())), 0);
    const HeldDrives held{machine, c.held};
    std::vector<uint8_t> back(BLOCK);
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, 3 * BLOCK, BLOCK, back.data()), 0);
    EXPECT_EQ(back, data);
    for (size_t d = 0; d < n; ++d) EXPECT_EQ(machine.pd_state(d), c.pd_states[d]) << "drive " << d;
}

// The same judgement at the production time-out (30 s), where a flush can be answered late: the
// engine's timer jumps instead of the test waiting. Group block 3 lies on member 0 alone (as above);
// a read of it waits while drive 0 holds its completions, then times out, and the members that have
// not answered lately are asked for a flush. One that answers 6 s later is alive, however slow; one
// that leaves it unanswered for the whole time-out is silent.
class LateAnswerTest : public EngineDrainTest {
protected:
    static constexpr uint64_t SEC = 1000000000ull;

    void SetUp() override {
        ASSERT_TRUE(machine.start_engine(4, 5, 3, 30));
        const std::vector<size_t> drives = group0_mode == qrapi::DGM_RAID1 ? std::vector<size_t>{0, 1}
                                                                             : std::vector<size_t>{0, 1, 2};
        ASSERT_EQ(machine.bring_up(layout(0, group0_mode, drives)), 0);
    }
    uint64_t executed(size_t d) { return machine.drives->queues(d)->executed(); }
    void hold(size_t d, bool on) { machine.drives->drive(d).faults().hold_completions(on); }
    // Writes group block 3 of `dg` with a fresh pattern, kept in `data`.
    void write_block(int dg) {
        data = random_pattern(BLOCK, 20 + static_cast<uint64_t>(dg));
        ASSERT_EQ(machine.io(dg, 0, BlockOp::write, 3 * BLOCK, BLOCK, data.data()), 0);
    }
    // Reads group block 3 of group 0 on a thread while drive 0 holds it, then lets the PD time-out
    // pass; returns once the drives in `asked` have the flush.
    void read_and_time_out(const std::set<size_t>& asked) {
        std::map<size_t, uint64_t> before;
        for (size_t d = 0; d < 4; ++d) before[d] = executed(d);
        reader = std::thread([this] { read_rc = machine.io(0, 0, BlockOp::read, 3 * BLOCK, BLOCK, back.data()); });
        ASSERT_TRUE(wait_until([&] { return executed(0) > before[0]; })) << "the read waits on drive 0";
        for (size_t d = 0; d < 4; ++d) before[d] = executed(d);
        qorin_sim_cuda_advance_timer(31 * SEC);
        for (size_t d : asked) ASSERT_TRUE(wait_until([&] { return executed(d) > before[d]; })) << "drive " << d;
    }
    // The drives answer 6 s after they were asked. The pause lets the warps scan at 5.5 s first
    // (they do at their next pass), where a grace shorter than the time-out counts them silent.
    void answer_late(const std::set<size_t>& late) {
        qorin_sim_cuda_advance_timer(5 * SEC + SEC / 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        qorin_sim_cuda_advance_timer(SEC / 2);
        for (size_t d : late) hold(d, false);
    }
    int finish_read() {
        reader.join();
        return read_rc;
    }
    void TearDown() override {
        for (size_t d = 0; d < 4; ++d) hold(d, false);
        if (reader.joinable()) reader.join();
    }

    qrapi::DriveGroupMode group0_mode = qrapi::DGM_RAID5;
    std::vector<uint8_t> data, back = std::vector<uint8_t>(BLOCK);
    std::thread reader;
    int read_rc = -1;
};

TEST_F(LateAnswerTest, AMemberThatAnswersWithinTheTimeOutIsAliveAndTheHeldOneFailsAlone) {
    ASSERT_NO_FATAL_FAILURE(write_block(0));
    hold(0, true);
    hold(1, true);
    ASSERT_NO_FATAL_FAILURE(read_and_time_out({1, 2}));
    answer_late({1});
    EXPECT_EQ(finish_read(), 0) << "served from drives 1 and 2";
    EXPECT_EQ(back, data);
    EXPECT_EQ(machine.pd_state(0), 3);
    EXPECT_EQ(machine.pd_state(1), 0);
    EXPECT_EQ(machine.pd_state(2), 0);
}

TEST_F(LateAnswerTest, AFlushUnansweredForTheWholeTimeOutStillMakesALostPath) {
    ASSERT_NO_FATAL_FAILURE(write_block(0));
    hold(0, true);
    hold(1, true);
    ASSERT_NO_FATAL_FAILURE(read_and_time_out({1, 2}));
    qorin_sim_cuda_advance_timer(31 * SEC);
    EXPECT_NE(finish_read(), 0);
    EXPECT_EQ(machine.pd_state(0), 6);
    EXPECT_EQ(machine.pd_state(1), 6);
    EXPECT_EQ(machine.pd_state(2), 0);
}

// A member read held in the drive (a stall, the command fetched and not run) past the PD time-out:
// the member fails alone and the read is answered from redundancy, while the block layer keeps its
// page. Run late, the held read writes into that page and no other command's: the next read, which
// the pool hands its most recently freed page, has its data landed (its completion held) before the
// late read runs, and still returns its own data. The page comes back once the member's queues go.
TEST_F(LateAnswerTest, AReadRunAfterItsAbandonmentWritesIntoNoOtherCommandsPages) {
    ASSERT_NO_FATAL_FAILURE(write_block(0));
    const std::vector<uint8_t> other = random_pattern(BLOCK, 77);
    ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, BLOCK, const_cast<uint8_t*>(other.data())), 0);  // block 0: member 1
    Unstall unstall{machine.drives->drive(0).faults()};
    unstall.f.stall(true);
    NvmeQueueController& q0 = *machine.drives->queues(0);
    const uint64_t held = q0.paused();
    reader = std::thread([this] { read_rc = machine.io(0, 0, BlockOp::read, 3 * BLOCK, BLOCK, back.data()); });
    ASSERT_TRUE(wait_until([&] { return q0.paused() > held; })) << "the read is held in drive 0";
    qorin_sim_cuda_advance_timer(31 * SEC);
    EXPECT_EQ(finish_read(), 0) << "served from drives 1 and 2";
    EXPECT_EQ(back, data);
    EXPECT_EQ(machine.pd_state(0), 3);
    EXPECT_EQ(machine.block->pages_kept_for_strays(), 1u) << "the abandoned read's page";

    std::vector<uint8_t> back0(BLOCK);
    hold(1, true);
    const uint64_t ran1 = executed(1), ran0 = executed(0);
    int rc0 = -1;
    std::thread next([&] { rc0 = machine.io(0, 0, BlockOp::read, 0, BLOCK, back0.data()); });
    EXPECT_TRUE(wait_until([&] { return executed(1) > ran1; })) << "the next read's data landed";
    unstall.f.stall(false);
    EXPECT_TRUE(wait_until([&] { return executed(0) > ran0; })) << "the held read ran";
    hold(1, false);
    next.join();
    EXPECT_EQ(rc0, 0);
    EXPECT_EQ(back0, other) << "the late read landed in another command's page";

    machine.drives->remove_drive(0);
    EXPECT_TRUE(wait_until([&] { return machine.block->pages_kept_for_strays() == 0; }))
        << "the page comes back once the member's queues are gone";
}

// A request's PD time-out of 0, which the engine itself reads as none while running, is taken as
// the default (30 s), with a warning: a member of a RAID 1 that hangs (it fetches commands and runs
// none) is failed once the default has passed, and the write and the read it held complete from
// the mirror.
TEST_F(EngineDrainTest, ARequestedTimeOutOfZeroIsTheDefaultAndAStalledMirrorMemberFailsAtIt) {
    {
        LogCapture log;
        ASSERT_TRUE(machine.start_engine(2, 5, 3, 0));
        EXPECT_TRUE(log.contains("Controller0: pd_timeout_sec 0 cannot be used, using 30"));
    }
    ASSERT_EQ(machine.bring_up(layout(0, qrapi::DGM_RAID1, {0, 1})), 0);
    const std::vector<uint8_t> before = random_pattern(8 * BLOCK, 31), fresh = random_pattern(BLOCK, 32);
    ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, before.size(), const_cast<uint8_t*>(before.data())), 0);

    // Declared first, ended last: the I/O is joined after the drive runs again, whatever failed.
    std::atomic<int> write_rc{-1}, read_rc{-1};
    std::vector<uint8_t> back(4 * BLOCK);
    struct Joined {
        std::vector<std::thread> t;
        ~Joined() {
            for (auto& x : t) x.join();
        }
    } io;
    Unstall unstall{machine.drives->drive(0).faults()};
    unstall.f.stall(true);
    NvmeQueueController& q0 = *machine.drives->queues(0);
    const uint64_t held = q0.paused();
    io.t.emplace_back([&] {
        write_rc = machine.io(0, 0, BlockOp::write, 3 * BLOCK, BLOCK, const_cast<uint8_t*>(fresh.data()));
    });
    ASSERT_TRUE(wait_until([&] { return q0.paused() > held; })) << "the write is held in drive 0";
    io.t.emplace_back([&] { read_rc = machine.io(0, 0, BlockOp::read, 4 * BLOCK, back.size(), back.data()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(write_rc.load(), -1) << "the write waits for the hung member";

    qorin_sim_cuda_advance_timer(31 * 1000000000ull);
    ASSERT_TRUE(wait_until([&] { return write_rc.load() != -1 && read_rc.load() != -1; }))
        << "the I/O still waits past the default time-out";
    EXPECT_EQ(write_rc.load(), 0);
    EXPECT_EQ(read_rc.load(), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), before.begin() + 4 * BLOCK));
    EXPECT_EQ(machine.pd_state(0), 3);
    EXPECT_EQ(machine.pd_state(1), 0);
    std::vector<uint8_t> all(8 * BLOCK), want = before;
    std::copy(fresh.begin(), fresh.end(), want.begin() + 3 * BLOCK);
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, 0, all.size(), all.data()), 0);
    EXPECT_EQ(all, want);
}

class LateNeighbourTest : public LateAnswerTest {
protected:
    void SetUp() override {
        group0_mode = qrapi::DGM_RAID1;
        LateAnswerTest::SetUp();
        ASSERT_EQ(machine.bring_up(layout(1, qrapi::DGM_RAID1, {2, 3})), 0);
    }
};

// Both members of a RAID 1 silent, while the drives of the other group on the controller answer
// their flush late: a lost path of the first group only.
TEST_F(LateNeighbourTest, ANeighboursSlowDrivesAreNoPartOfALostPath) {
    ASSERT_NO_FATAL_FAILURE(write_block(1));
    ASSERT_NO_FATAL_FAILURE(write_block(0));
    for (size_t d = 0; d < 4; ++d) hold(d, true);
    ASSERT_NO_FATAL_FAILURE(read_and_time_out({1, 2, 3}));
    answer_late({2, 3});
    // They answered since: whatever comes of their flushes, they are alive.
    std::vector<uint8_t> other(BLOCK);
    ASSERT_EQ(machine.io(1, 0, BlockOp::write, 0, BLOCK, other.data()), 0);
    qorin_sim_cuda_advance_timer(31 * SEC);
    EXPECT_NE(finish_read(), 0);
    EXPECT_EQ(machine.pd_state(0), 6);
    EXPECT_EQ(machine.pd_state(1), 6);
    EXPECT_EQ(machine.pd_state(2), 0);
    EXPECT_EQ(machine.pd_state(3), 0);
    ASSERT_EQ(machine.io(1, 0, BlockOp::read, 3 * BLOCK, BLOCK, back.data()), 0);
    EXPECT_EQ(back, random_pattern(BLOCK, 21));
}

class MirrorLateAnswerTest : public LateAnswerTest {
protected:
    void SetUp() override {
        group0_mode = qrapi::DGM_RAID1;
        LateAnswerTest::SetUp();
    }
};

// A mirror whose member 0 holds a read while member 1, slow, has one out too, and the engine does
// not look for 36 s (a stalled GPU, a host too loaded to run it); member 1 answers as soon as the
// engine looks again. The stretch the engine did not look is no silence of member 1: it is alive,
// member 0 alone is failed, and both reads end with their data. Judged at once, the two would make
// a lost path together.
TEST_F(MirrorLateAnswerTest, AMemberThatAnswersOnceTheEngineLooksAgainIsAliveAfterAStretchItDidNotLook) {
    // Mirrored reads go by 32-block runs: group block 3 from member 0, block 32 from member 1.
    ASSERT_NO_FATAL_FAILURE(write_block(0));
    const std::vector<uint8_t> on1 = random_pattern(BLOCK, 78);
    ASSERT_EQ(machine.io(0, 0, BlockOp::write, 32 * BLOCK, BLOCK, const_cast<uint8_t*>(on1.data())), 0);
    hold(0, true);
    hold(1, true);
    const uint64_t sent0 = executed(0), sent1 = executed(1);
    std::vector<uint8_t> back1(BLOCK);
    int rc1 = -1;
    reader = std::thread([this] { read_rc = machine.io(0, 0, BlockOp::read, 3 * BLOCK, BLOCK, back.data()); });
    std::thread other([&] { rc1 = machine.io(0, 0, BlockOp::read, 32 * BLOCK, BLOCK, back1.data()); });
    ASSERT_TRUE(wait_until([&] { return executed(0) > sent0 && executed(1) > sent1; })) << "both reads are out";
    qorin_sim_cuda_advance_timer(36 * SEC);
    hold(1, false);
    other.join();
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(back1, on1);
    EXPECT_EQ(finish_read(), 0) << "served from member 1";
    EXPECT_EQ(back, data);
    EXPECT_EQ(machine.pd_state(0), 3);
    EXPECT_EQ(machine.pd_state(1), 0);
}

// Asynchronous one-block reads of group 0, submitted from the calling thread (so all of them go
// through the same group queue and serving warp), each ending exactly once.
struct Reads {
    struct Ctx {
        Reads* r;
        size_t i;
    };
    std::vector<uint64_t> blocks;
    std::vector<std::vector<uint8_t>> back;
    std::vector<Ctx> ctx;
    std::unique_ptr<std::atomic<int>[]> calls, results;

    explicit Reads(std::vector<uint64_t> group_blocks) : blocks(std::move(group_blocks)) {
        calls = std::make_unique<std::atomic<int>[]>(blocks.size());
        results = std::make_unique<std::atomic<int>[]>(blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            back.emplace_back(BLOCK);
            ctx.push_back({this, i});
        }
    }
    static void done(void* c, int rc) {
        auto* x = static_cast<Ctx*>(c);
        x->r->results[x->i] = rc;
        x->r->calls[x->i].fetch_add(1);
    }
    int submit(SimEngineMachine& m) {
        for (size_t i = 0; i < blocks.size(); ++i)
            if (int rc = m.block->submit(qorin_vd_dev_id(0, 0), BlockOp::read, blocks[i] * BLOCK, BLOCK, back[i].data(),
                                         done, &ctx[i]))
                return rc;
        return 0;
    }
    size_t completed() const {
        size_t n = 0;
        for (size_t i = 0; i < blocks.size(); ++i) n += calls[i].load() > 0;
        return n;
    }
};

// Unexpected-command events (type 10) among the core's events fetched now.
size_t unexpected_events(SimEngineMachine& m) {
    const qrcore::GdevFetchStatusRes st = m.fetch_status();
    size_t n = 0;
    for (const auto& e : st.pd_events()) n += e.event_type() == 10;
    return n;
}

// A failed member's queues created again while the launch still reaps them (as the module does
// when the member is stopped), past a wrap of its queue, where the launch expects phase 0, the phase
// of a zeroed entry: the zeroed entries are no completions, and each completion the drive does post
// there (one it held from before the reset) is one unexpected command.
TEST_F(LateAnswerTest, AFailedMembersQueueCreatedAgainReportsOnlyWhatTheDrivePosts) {
    ASSERT_NO_FATAL_FAILURE(write_block(0));
    // Past one wrap of the member queue this thread's commands go through (512 entries).
    for (int i = 0; i < 520; ++i) ASSERT_EQ(machine.io(0, 0, BlockOp::read, 3 * BLOCK, BLOCK, back.data()), 0);
    const int inst = machine.instance(0);
    bool phase0 = false;
    for (int q = 1; q <= 64; ++q) phase0 |= std::atomic_ref<uint8_t>(nvme_qps[qorin_pd_qp_index(inst, q)].phase).load() == 0;
    ASSERT_TRUE(phase0);
    DriveFaults& drive0 = machine.drives->drive(0).faults();
    drive0.late_completion(true);
    hold(0, true);
    Reads held({3});
    std::map<size_t, uint64_t> before;
    for (size_t d = 0; d < 3; ++d) before[d] = executed(d);
    ASSERT_EQ(held.submit(machine), 0);
    ASSERT_TRUE(wait_until([&] { return executed(0) > before[0]; })) << "the read waits on drive 0";
    qorin_sim_cuda_advance_timer(31 * SEC);
    ASSERT_TRUE(wait_until([&] { return held.completed() == 1; })) << "served from drives 1 and 2";
    EXPECT_EQ(held.results[0].load(), 0);
    EXPECT_EQ(held.back[0], data);
    ASSERT_EQ(machine.pd_state(0), 3);

    ASSERT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, inst), 0);
    size_t seen = 0;
    ASSERT_TRUE(wait_until([&] { return (seen += unexpected_events(machine)) != 0; }));
    ASSERT_TRUE(machine.launcher_pause().ok());  // whatever the warps would still take, they took
    seen += unexpected_events(machine);
    EXPECT_EQ(seen, 1u) << "the held read's completion alone";
    drive0.late_completion(false);
}

// The drives stop answering together while only drive 0 has a command (a read of group block 3);
// drives 1 and 2 are idle and answered only just before. They are asked for a flush soon after the
// read is late, so at its time-out (30 s) their questions have almost had theirs: the lost path is
// reported within 1.5 time-outs of the moment the answers stopped, every member gone, none failed.
TEST_F(LateAnswerTest, ALostPathOfMembersIdleWhenItsAnswersStoppedIsReportedWithinOneAndAHalfTimeOuts) {
    ASSERT_NO_FATAL_FAILURE(write_block(0));  // every member answers just before
    for (size_t d = 0; d < 3; ++d) hold(d, true);
    std::map<size_t, uint64_t> before;
    for (size_t d = 0; d < 4; ++d) before[d] = executed(d);
    reader = std::thread([this] { read_rc = machine.io(0, 0, BlockOp::read, 3 * BLOCK, BLOCK, back.data()); });
    ASSERT_TRUE(wait_until([&] { return executed(0) > before[0]; })) << "the read waits on drive 0";
    for (size_t d = 0; d < 4; ++d) before[d] = executed(d);
    qorin_sim_cuda_advance_timer(4 * SEC);  // late, far from its time-out
    for (size_t d : {1, 2}) ASSERT_TRUE(wait_until([&] { return executed(d) > before[d]; })) << "drive " << d;
    qorin_sim_cuda_advance_timer(27 * SEC);  // the read times out; the flushes are 27 s out
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (size_t d = 0; d < 3; ++d) EXPECT_EQ(machine.pd_state(d), 0) << "drive " << d << ": not judged yet";
    qorin_sim_cuda_advance_timer(4 * SEC);  // 35 s after the answers stopped
    EXPECT_NE(finish_read(), 0);
    for (size_t d = 0; d < 3; ++d) EXPECT_EQ(machine.pd_state(d), 6) << "drive " << d;
}

// A member whose earlier flush is still out (a drive that answers its reads but not that flush)
// cannot be asked again on that queue: its flush still out is its question, from the time it would
// have been asked. Drive 1 holds its flushes; a late read of drive 0 has it asked, then it answers
// a read of its own. When the path is lost, it is silent with the others within 1.5 time-outs.
TEST_F(LateAnswerTest, AMemberWhoseEarlierFlushIsStillOutIsJudgedByItAsIfAskedAgain) {
    ASSERT_LT(machine.instance(1), machine.instance(2)) << "asked in this order, so drive 2's flush shows both";
    ASSERT_NO_FATAL_FAILURE(write_block(0));
    DriveFaults& drive1 = machine.drives->drive(1).faults();
    drive1.pause_io(IoPause{0x00, 0, 0});  // its flushes wait unexecuted
    hold(0, true);
    Reads first({3});
    uint64_t sent = executed(0);
    ASSERT_EQ(first.submit(machine), 0);
    ASSERT_TRUE(wait_until([&] { return executed(0) > sent; }));
    const uint64_t asked2 = executed(2), paused1 = machine.drives->queues(1)->paused();
    qorin_sim_cuda_advance_timer(4 * SEC);
    ASSERT_TRUE(wait_until([&] { return executed(2) > asked2 && machine.drives->queues(1)->paused() > paused1; }));
    hold(0, false);
    ASSERT_TRUE(wait_until([&] { return first.completed() == 1; }));
    EXPECT_EQ(first.results[0].load(), 0);
    EXPECT_EQ(first.back[0], data);
    // Group block 0 lies on drive 1: it answers that, not its flush.
    ASSERT_EQ(machine.io(0, 0, BlockOp::read, 0, BLOCK, back.data()), 0);
    const uint64_t flushes1 = machine.drives->queues(1)->paused();

    for (size_t d = 0; d < 3; ++d) hold(d, true);
    Reads second({3});
    sent = executed(0);
    ASSERT_EQ(second.submit(machine), 0);
    ASSERT_TRUE(wait_until([&] { return executed(0) > sent; }));
    const uint64_t asked2_again = executed(2);
    qorin_sim_cuda_advance_timer(4 * SEC);
    ASSERT_TRUE(wait_until([&] { return executed(2) > asked2_again; }));
    qorin_sim_cuda_advance_timer(27 * SEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    qorin_sim_cuda_advance_timer(4 * SEC);
    ASSERT_TRUE(wait_until([&] { return second.completed() == 1; }));
    EXPECT_NE(second.results[0].load(), 0);
    for (size_t d = 0; d < 3; ++d) EXPECT_EQ(machine.pd_state(d), 6) << "drive " << d;
    EXPECT_EQ(machine.drives->queues(1)->paused(), flushes1) << "drive 1 was asked on the queue its flush holds";
    drive1.resume_io();
}

// The host's request time-out and the drives' delays on one clock with the engine's timer, moved
// a second at a time: at the longest member time-out the daemon sends (60 s), a dead member beside
// one that answers 20 s late. The engine decides at the time-out, not a slow question later, so
// every read that drives 1 and 2 can serve ends with its data before the host's time-out (90 s).
class SharedClockTest : public EngineDrainTest {
protected:
    void SetUp() override { machine.block_config.clock = SimEngineMachine::shared_clock_now; }
};

TEST_F(SharedClockTest, AtASixtySecondTimeOutEveryReadTheOthersCanServeEndsWithItsData) {
    ASSERT_TRUE(machine.start_engine(3, 5, 3, 60));
    ASSERT_NO_FATAL_FAILURE(add_raid5(0, 0, 3));
    for (size_t d = 0; d < 3; ++d) machine.drives->drive(d).faults().set_clock(SimEngineMachine::shared_clock_now);
    constexpr uint64_t N = 12;  // rows 0-5: each member holds four of these blocks
    const std::vector<uint8_t> data = random_pattern(N * BLOCK, 40);
    ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, N * BLOCK, const_cast<uint8_t*>(data.data())), 0);
    machine.drives->drive(0).faults().hold_completions(true);
    machine.drives->drive(1).faults().delay_completions(20000);
    std::vector<uint64_t> blocks;
    for (uint64_t b = 0; b < N; ++b) blocks.push_back(b);
    Reads reads(blocks);
    ASSERT_EQ(reads.submit(machine), 0);
    int seconds = 0;
    for (; reads.completed() < N && seconds < 100; ++seconds) EXPECT_TRUE(machine.tick_second()) << "second " << seconds;
    for (uint64_t b = 0; b < N; ++b) {
        EXPECT_EQ(reads.calls[b].load(), 1) << "block " << b;
        EXPECT_EQ(reads.results[b].load(), 0) << "block " << b;
        EXPECT_TRUE(std::equal(reads.back[b].begin(), reads.back[b].end(), data.begin() + static_cast<ptrdiff_t>(b * BLOCK)))
            << "block " << b;
    }
    std::printf("[ MEASURE  ] the last read ended %d s after the hold\n", seconds);
    EXPECT_EQ(machine.pd_state(0), 3);
    EXPECT_EQ(machine.pd_state(1), 0);
    EXPECT_EQ(machine.pd_state(2), 0);
    machine.drives->drive(0).faults().hold_completions(false);
    machine.drives->drive(1).faults().delay_completions(0);
}

INSTANTIATE_TEST_SUITE_P(Engine, IdleGroupTest,
                         testing::Values(IdleCase{"TheOthersAnswer", qrapi::DGM_RAID5, {0}, {3, 0, 0}},
                                         IdleCase{"OneOtherDoesNot", qrapi::DGM_RAID6, {0, 1}, {3, 3, 0, 0}}),
                         [](const testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Engine, SilentMembersTest,
    testing::Values(SilentCase{"TwoOfARaid5", {layout(0, qrapi::DGM_RAID5, {0, 1, 2})}, {0, 1}, {6, 6, 0}, false},
                    SilentCase{"TwoOfARaid6WhileTheOthersAnswer",
                               {layout(0, qrapi::DGM_RAID6, {0, 1, 2, 3})}, {1, 2}, {0, 3, 3, 0}, true},
                    SilentCase{"EveryDriveOfTheController",
                               {layout(0, qrapi::DGM_RAID0, {0}), layout(1, qrapi::DGM_RAID0, {1})},
                               {0, 1}, {6, 6}, false}),
    [](const testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

}  // namespace
