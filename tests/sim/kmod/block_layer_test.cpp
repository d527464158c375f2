// The block layer over the pass-through engine and an emulated drive per group: splitting, queue
// controls, retries, read-only and discard rules, time-outs, and the Kern pool under pressure.
#include "common/kmod/qorin_kmod_requests.h"
#include "sim/kmod/vd_fuse_export.h"
#include "tests/support/passthrough_engine.h"
#include "tests/support/sim_machine.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/falloc.h>
#include <sys/syscall.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t VD_BLOCKS = 4096;  // 16 MiB
constexpr uint32_t VD0 = qorin_vd_dev_id(0, 0);

class BlockLayerTest : public SimMachineTest {
protected:
    void SetUp() override {
        machine.config.dg_queues = 4;
        machine.config.kern_pgnr = kern_pages;
        machine.config.gpu_pgnr = 1024;
        machine.block_config.clock = [this] { return now.load(); };
        if (with_fuse && !std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no FUSE on this host (/dev/fuse)";
        ASSERT_TRUE(machine.start(groups, true, with_fuse));
        // Group g is RAID 0 of drive g (PD g), served by its own engine on controller g % 2 (PRP
        // lists in its own half of that controller's GPU pool).
        for (int dg = 0; dg < groups; ++dg) {
            ASSERT_EQ(machine.hand_over(static_cast<size_t>(dg), dg), dg);
            ASSERT_EQ(machine.bring_up_dg(dg, dg, VD_BLOCKS, dg % 2, 0), 0);
            resume(QORIN_DG_FLAG_DEALLOC, dg);
            std::vector<qorin_vd_range> ranges{{0, VD_BLOCKS}};
            qorin_vd_ns_dev vd{};
            vd.block_num = VD_BLOCKS;
            vd.dg_id = dg;
            vd.range_nr = 1;
            vd.ranges = reinterpret_cast<uintptr_t>(ranges.data());
            ASSERT_EQ(qorin_os_create_vd(machine.server, &vd), 0);
            PassthroughEngineConfig ec;
            ec.dg = dg;
            ec.ctlr = dg % 2;
            ec.gpu_first = 8 + 500 * static_cast<uint32_t>(dg / 2);
            ec.gpu_pages = 500;
            ec.pd = dg;
            ec.queues = 4;
            ec.pd_doorbells = machine.bar0_doorbells(static_cast<size_t>(dg));
            engines.push_back(std::make_unique<PassthroughEngine>(machine.arena(), ec));
            engines.back()->start();
        }
        engine = engines[0].get();
    }
    void TearDown() override { engines.clear(); }

    void resume(uint32_t flags, int dg = 0) {
        qorin_dg_resume_req r{dg, 1, flags, {}};
        r.members[0] = qorin_dg_member_entry(dg, qrapi::PDS_ONLINE);
        ASSERT_EQ(qorin_os_resume_dg(machine.server, &r), 0);
    }
    int io(BlockOp op, uint64_t off, uint64_t len, void* buf) { return machine.block->io(VD0, op, off, len, buf); }
    std::vector<uint8_t> backing(uint64_t off, size_t len, size_t drive = 0) {
        std::vector<uint8_t> b(len);
        int fd = ::open(machine.drives->drive(drive).config().backing_path.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, b.data(), len, static_cast<off_t>(off)), static_cast<ssize_t>(len));
        ::close(fd);
        return b;
    }
    static std::vector<uint8_t> pattern(size_t len, uint32_t seed) {
        std::vector<uint8_t> v(len);
        for (size_t i = 0; i < len; i += 4) {
            const uint32_t x = static_cast<uint32_t>(i) * 2654435761u ^ seed;
            std::memcpy(&v[i], &x, 4);
        }
        return v;
    }

    bool with_fuse = false;
    int groups = 1;
    uint32_t kern_pages = 2048;
    std::atomic<uint64_t> now{1'000'000'000};
    std::vector<std::unique_ptr<PassthroughEngine>> engines;
    PassthroughEngine* engine = nullptr;  // group 0's
};

// Counts the completions of async submissions; each must come exactly once.
struct Tally {
    std::vector<std::atomic<int>> calls;
    std::vector<std::atomic<int>> results;
    explicit Tally(size_t n) : calls(n), results(n) {}
    struct Ctx {
        Tally* t;
        size_t i;
    };
    std::vector<Ctx> ctx;
    static void done(void* c, int r) {
        auto* x = static_cast<Ctx*>(c);
        x->t->results[x->i] = r;
        x->t->calls[x->i].fetch_add(1);
    }
    int completed() const {
        int n = 0;
        for (const auto& c : calls) n += c.load() > 0;
        return n;
    }
};

TEST_F(BlockLayerTest, DataRoundTripsAndLargeRequestsSplit) {
    // 768 blocks: one command of 512 and one of 256.
    auto data = pattern(768 * 4096, 1);
    const uint64_t before = engine->served();
    ASSERT_EQ(io(BlockOp::write, 4096, data.size(), data.data()), 0);
    EXPECT_EQ(engine->served() - before, 2u);
    EXPECT_EQ(backing(4096, data.size()), data);
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(io(BlockOp::read, 4096, back.size(), back.data()), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(io(BlockOp::flush, 0, 0, nullptr), 0);

    ASSERT_EQ(io(BlockOp::discard, 8192, 8192, nullptr), 0);
    EXPECT_EQ(backing(8192, 8192), std::vector<uint8_t>(8192, 0));

    struct Bad {
        const char* what;
        uint64_t off, len;
        int rc;
    } bad[] = {{"misaligned offset", 512, 4096, -EINVAL},
               {"misaligned length", 0, 1000, -EINVAL},
               {"past the end", VD_BLOCKS * 4096, 4096, -EINVAL},
               {"empty", 0, 0, -EINVAL}};
    for (const auto& b : bad) EXPECT_EQ(io(BlockOp::read, b.off, b.len, back.data()), b.rc) << b.what;
    EXPECT_EQ(machine.block->io(qorin_vd_dev_id(0, 9), BlockOp::read, 0, 4096, back.data()), -ENODEV);
}

TEST_F(BlockLayerTest, ReadOnlyAndDeallocationFollowTheGroupFlags) {
    std::vector<uint8_t> buf(4096, 1);
    resume(0);
    EXPECT_EQ(io(BlockOp::discard, 0, 4096, nullptr), -EOPNOTSUPP) << "the group does not deallocate";
    resume(QORIN_DG_FLAG_READONLY | QORIN_DG_FLAG_DEALLOC);
    EXPECT_EQ(io(BlockOp::write, 0, 4096, buf.data()), -EROFS);
    EXPECT_EQ(io(BlockOp::discard, 0, 4096, nullptr), -EROFS);
    EXPECT_EQ(io(BlockOp::read, 0, 4096, buf.data()), 0);
    EXPECT_EQ(io(BlockOp::flush, 0, 0, nullptr), 0);
}

TEST_F(BlockLayerTest, PauseRequeueResetResumeLosesAndRepeatsNothing) {
    // The engine is stopped first, so the first writes sit submitted and uncompleted in the queues.
    engine->pause();
    constexpr size_t N = 64;
    Tally tally(2 * N);
    tally.ctx.resize(2 * N);
    std::vector<std::vector<uint8_t>> data(2 * N);
    for (size_t i = 0; i < 2 * N; ++i) {
        data[i] = pattern(8192, static_cast<uint32_t>(i));
        tally.ctx[i] = {&tally, i};
    }
    for (size_t i = 0; i < N; ++i)
        ASSERT_EQ(machine.block->submit(VD0, BlockOp::write, i * 8192, 8192, data[i].data(), Tally::done,
                                        &tally.ctx[i]), 0);
    EXPECT_EQ(machine.block->in_flight(0), N);
    const int resets = machine.block->group_resets(0);
    ASSERT_EQ(qorin_os_pause_dg(machine.server, 0), 0);
    // New I/O waits while paused; what is in flight stays.
    for (size_t i = N; i < 2 * N; ++i)
        ASSERT_EQ(machine.block->submit(VD0, BlockOp::write, i * 8192, 8192, data[i].data(), Tally::done,
                                        &tally.ctx[i]), 0);
    EXPECT_EQ(machine.block->in_flight(0), N);
    ASSERT_EQ(qorin_os_requeue_dg(machine.server, 0), 0);
    EXPECT_EQ(machine.block->in_flight(0), 0u);
    qorin_dg_reset_req reset{0, 0, 0};
    ASSERT_EQ(qorin_os_reset_dg(machine.server, &reset), 0);
    ASSERT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, 0), 0);
    engine->reset_queues();
    engine->resume();
    EXPECT_EQ(tally.completed(), 0);
    resume(QORIN_DG_FLAG_DEALLOC);
    ASSERT_TRUE(wait_until([&] { return tally.completed() == static_cast<int>(2 * N); }));
    for (size_t i = 0; i < 2 * N; ++i) {
        EXPECT_EQ(tally.calls[i].load(), 1) << i;
        EXPECT_EQ(tally.results[i].load(), 0) << i;
    }
    for (size_t i = 0; i < 2 * N; i += 9) EXPECT_EQ(backing(i * 8192, 8192), data[i]) << i;
    EXPECT_EQ(machine.block->group_resets(0), resets + 1);
}

TEST_F(BlockLayerTest, OfflineFailsQueuedAndNewIoAndDestroyFailsTheRest) {
    std::vector<uint8_t> buf(4096, 7);
    Tally tally(2);
    tally.ctx = {{&tally, 0}, {&tally, 1}};
    ASSERT_EQ(qorin_os_pause_dg(machine.server, 0), 0);
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::write, 0, 4096, buf.data(), Tally::done, &tally.ctx[0]), 0);
    ASSERT_EQ(qorin_os_offline_dg(machine.server, 0, 0), 0);
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 1; }));
    EXPECT_EQ(tally.results[0].load(), -EIO);
    EXPECT_EQ(io(BlockOp::read, 0, 4096, buf.data()), -EIO);

    // Destroy: what is still in the queues fails with ENODEV.
    resume(0);
    engine->pause();
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::write, 0, 4096, buf.data(), Tally::done, &tally.ctx[1]), 0);
    EXPECT_EQ(qorin_os_check_vd(machine.server, static_cast<int>(VD0)), -EBUSY) << "I/O in flight";
    ASSERT_EQ(qorin_os_destroy_vd(machine.server, static_cast<int>(VD0)), -EBUSY);
    machine.block->destroy_dg(0);
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 2; }));
    EXPECT_EQ(tally.results[1].load(), -ENODEV);
}

TEST_F(BlockLayerTest, RequestsAnEngineNeverAnswersTimeOutAndForcedDestroyEndsTheRest) {
    // The engine stops answering: one request sits in the queues, one waits in a paused group.
    engine->pause();
    std::vector<uint8_t> buf(8192, 5);
    Tally tally(3);
    tally.ctx = {{&tally, 0}, {&tally, 1}, {&tally, 2}};
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::write, 0, 8192, buf.data(), Tally::done, &tally.ctx[0]), 0);
    ASSERT_EQ(qorin_os_pause_dg(machine.server, 0), 0);
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, 0, 4096, buf.data(), Tally::done, &tally.ctx[1]), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tally.completed(), 0) << "nothing fails before its time-out";
    // 90 s by default: beyond the longest drive time-out the management daemon sets (60 s).
    now += 89'000'000'000;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tally.completed(), 0);
    now += 1'000'000'000;
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 2; }));
    EXPECT_EQ(tally.results[0].load(), -EIO);
    EXPECT_EQ(tally.results[1].load(), -EIO);
    EXPECT_EQ(machine.block->in_flight(0), 1u) << "the engine still holds the write: its slot and pages stay";
    EXPECT_EQ(machine.block->pages_held(0), 2u);

    // The engine answers the timed-out command late: it is reaped, its identifier and pages are free
    // again, nothing completes twice, and new I/O goes through.
    resume(QORIN_DG_FLAG_DEALLOC);
    engine->resume();
    ASSERT_TRUE(wait_until([&] { return machine.block->in_flight(0) == 0 && machine.block->pages_held(0) == 0; }));
    ASSERT_EQ(io(BlockOp::write, 4096, 4096, buf.data()), 0);
    EXPECT_EQ(tally.calls[0].load(), 1);

    // An open drive with a command the engine holds: a forced destroy of its group still succeeds.
    engine->pause();
    ASSERT_EQ(machine.block->open_vd(VD0), 0);
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::write, 0, 4096, buf.data(), Tally::done, &tally.ctx[2]), 0);
    EXPECT_EQ(qorin_os_destroy_dg(machine.server, 0, 0), -EBUSY) << "a normal destroy leaves it alone";
    ASSERT_EQ(qorin_os_destroy_dg(machine.server, 0, 1), 0);
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 3; }));
    EXPECT_EQ(tally.results[2].load(), -ENODEV);
    EXPECT_EQ(machine.block->vd_bytes(VD0), 0u);
    EXPECT_EQ(io(BlockOp::read, 0, 4096, buf.data()), -ENODEV);
    machine.block->close_vd(VD0);
}

// A command that timed out (or whose group went offline) keeps its pages until the engine's late
// answer: the engine writes a read's data into them, which must not land in another request's.
TEST_F(BlockLayerTest, ALateAnswerLandsInItsOwnPagesNotInAnotherRequests) {
    const auto old_block = pattern(4096, 1), written = pattern(4096, 2);
    ASSERT_EQ(io(BlockOp::write, 0, 4096, const_cast<uint8_t*>(old_block.data())), 0);
    engine->pause();
    std::vector<uint8_t> read_buf(4096, 0xee), write_buf = written;
    Tally tally(3);
    tally.ctx = {{&tally, 0}, {&tally, 1}, {&tally, 2}};
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, 0, 4096, read_buf.data(), Tally::done, &tally.ctx[0]), 0);
    now += 90'000'000'000;
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 1; }));
    EXPECT_EQ(tally.results[0].load(), -EIO);
    EXPECT_EQ(machine.block->pages_held(0), 1u);
    // A write takes pages while the engine still holds the read; then the engine answers both.
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::write, 1 << 20, 4096, write_buf.data(), Tally::done, &tally.ctx[1]), 0);
    engine->resume();
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 2; }));
    EXPECT_EQ(tally.results[1].load(), 0);
    EXPECT_EQ(backing(1 << 20, 4096), written) << "the late read's data landed in the write's pages";
    EXPECT_EQ(read_buf, std::vector<uint8_t>(4096, 0xee)) << "a failed read's buffer is left alone";
    ASSERT_TRUE(wait_until([&] { return machine.block->in_flight(0) == 0 && machine.block->pages_held(0) == 0; }));

    // Offline: the posted read fails at once, its pages stay until the engine's late answer.
    engine->pause();
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, 0, 4096, read_buf.data(), Tally::done, &tally.ctx[2]), 0);
    ASSERT_EQ(qorin_os_offline_dg(machine.server, 0, 0), 0);
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 3; }));
    EXPECT_EQ(tally.results[2].load(), -EIO);
    EXPECT_EQ(machine.block->pages_held(0), 1u);
    engine->resume();
    EXPECT_TRUE(wait_until([&] { return machine.block->in_flight(0) == 0 && machine.block->pages_held(0) == 0; }));
    EXPECT_EQ(tally.calls[0].load() + tally.calls[1].load() + tally.calls[2].load(), 3) << "each completes once";
}

// The tests above pause the engine and then submit what it must not answer: pause() returns only
// once the engine has parked, with what it took answered, also on its first pause after start.
TEST_F(BlockLayerTest, EnginePauseWaitsForWhatItTookAndTakesNothingAfter) {
    DriveFaults& drive = machine.drives->drive(0).faults();
    struct Release {
        DriveFaults& d;
        ~Release() { d.hold_completions(false); }
    } release{drive};
    drive.hold_completions(true);
    const auto data = pattern(4096, 3);
    std::vector<uint8_t> read_buf(4096, 0xee);
    Tally tally(2);
    tally.ctx = {{&tally, 0}, {&tally, 1}};
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::write, 0, 4096, const_cast<uint8_t*>(data.data()), Tally::done,
                                    &tally.ctx[0]), 0);
    // On the medium: the engine took the write, the drive ran it and holds its answer.
    ASSERT_TRUE(wait_until([&] { return backing(0, 4096) == data; }));
    const uint64_t served = engine->served();
    std::thread answer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        drive.hold_completions(false);
    });
    engine->pause();
    EXPECT_EQ(engine->served(), served + 1) << "pause() returned with the engine's command unanswered";
    answer.join();
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, 0, 4096, read_buf.data(), Tally::done, &tally.ctx[1]), 0);
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 1; }));
    EXPECT_EQ(tally.results[0].load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(tally.calls[1].load(), 0) << "a paused engine answered";
    engine->resume();
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 2; }));
    EXPECT_EQ(tally.results[1].load(), 0);
    EXPECT_EQ(read_buf, data);
}

// A queue whose every slot timed out still reaps the late answers and takes the next request.
TEST_F(BlockLayerTest, AQueueFullOfTimedOutCommandsTakesOneMore) {
    constexpr size_t SLOTS = 511;  // this thread's queue, one entry always free
    engine->pause();
    std::vector<uint8_t> buf((SLOTS + 1) * 4096);
    Tally tally(SLOTS + 1);
    for (size_t i = 0; i <= SLOTS; ++i) tally.ctx.push_back({&tally, i});
    for (size_t i = 0; i < SLOTS; ++i)
        ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, i * 4096, 4096, &buf[i * 4096], Tally::done, &tally.ctx[i]), 0);
    now += 90'000'000'000;
    ASSERT_TRUE(wait_until([&] { return tally.completed() == static_cast<int>(SLOTS); }));
    EXPECT_EQ(machine.block->in_flight(0), SLOTS);
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, 0, 4096, &buf[SLOTS * 4096], Tally::done, &tally.ctx[SLOTS]), 0);
    EXPECT_EQ(machine.block->held_back(0), 1u) << "no slot is free";
    engine->resume();
    ASSERT_TRUE(wait_until([&] { return tally.completed() == static_cast<int>(SLOTS + 1); }));
    EXPECT_EQ(tally.results[SLOTS].load(), 0);
    EXPECT_TRUE(wait_until([&] { return machine.block->in_flight(0) == 0 && machine.block->pages_held(0) == 0; }));
}

// More large reads than the Kern pool holds pages for (2048): those beyond it wait and run as pages
// come back, with nobody blocked on the way.
TEST_F(BlockLayerTest, ManyLargeReadsOnASmallPoolAllComplete) {
    constexpr size_t N = 8, MIB = 1 << 20;  // 257 pages each: the eighth finds 249 left
    const auto data = pattern(N * MIB, 4);
    ASSERT_EQ(io(BlockOp::write, 0, data.size(), const_cast<uint8_t*>(data.data())), 0);
    engine->pause();
    std::vector<uint8_t> back(N * MIB);
    Tally tally(N);
    for (size_t i = 0; i < N; ++i) tally.ctx.push_back({&tally, i});
    for (size_t i = 0; i < N; ++i)
        ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, i * MIB, MIB, &back[i * MIB], Tally::done, &tally.ctx[i]), 0);
    EXPECT_EQ(machine.block->in_flight(0), N - 1);
    EXPECT_EQ(machine.block->held_back(0), 1u);
    engine->resume();
    ASSERT_TRUE(wait_until([&] { return tally.completed() == static_cast<int>(N); }));
    for (size_t i = 0; i < N; ++i) EXPECT_EQ(tally.results[i].load(), 0) << i;
    EXPECT_EQ(back, data);
    EXPECT_TRUE(wait_until([&] { return machine.block->pages_held(0) == 0; }));
}

// A queue move (pause, requeue, reset, resume) on an exhausted pool: seven 1-MiB reads taken back
// hold 1,799 of the 2,048 pages, an eighth waits for 257 of the 249 left, and the last round left
// it in front of them. The taken-back reads go out first, in order, and then the eighth.
TEST_F(BlockLayerTest, APieceShortOfPagesHoldsUpNoneThatHoldTheirsAcrossAQueueMove) {
    constexpr size_t N = 8, MIB = 1 << 20;
    const auto data = pattern(N * MIB, 7);
    ASSERT_EQ(io(BlockOp::write, 0, data.size(), const_cast<uint8_t*>(data.data())), 0);
    engine->pause();
    std::vector<uint8_t> back(N * MIB);
    Tally tally(N);
    for (size_t i = 0; i < N; ++i) tally.ctx.push_back({&tally, i});
    auto read = [&](size_t i) {
        ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, i * MIB, MIB, &back[i * MIB], Tally::done, &tally.ctx[i]), 0);
    };
    auto move_queues = [&] {
        ASSERT_EQ(qorin_os_pause_dg(machine.server, 0), 0);
        ASSERT_EQ(qorin_os_requeue_dg(machine.server, 0), 0);
        qorin_dg_reset_req reset{0, 0, 0};
        ASSERT_EQ(qorin_os_reset_dg(machine.server, &reset), 0);
        ASSERT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, 0), 0);
        engine->reset_queues();
    };
    for (size_t i = 0; i + 1 < N; ++i) read(i);
    ASSERT_EQ(machine.block->in_flight(0), N - 1);
    // The eighth arrives during a move; resumed, the seven go out again and it stays behind.
    ASSERT_NO_FATAL_FAILURE(move_queues());
    read(N - 1);
    resume(QORIN_DG_FLAG_DEALLOC);
    // The round posts the seven one by one and counts what it held back once it is done.
    ASSERT_TRUE(wait_until([&] { return machine.block->in_flight(0) == N - 1 && machine.block->held_back(0) == 1; }))
        << "in flight " << machine.block->in_flight(0) << ", held back " << machine.block->held_back(0);
    EXPECT_EQ(machine.block->pages_held(0), (N - 1) * 257);
    // The second move: nothing is in flight and the pool is short for the eighth only.
    ASSERT_NO_FATAL_FAILURE(move_queues());
    EXPECT_EQ(machine.block->in_flight(0), 0u);
    EXPECT_EQ(machine.block->held_back(0), N);
    const uint64_t served = engine->served();
    engine->resume();
    resume(QORIN_DG_FLAG_DEALLOC);
    ASSERT_TRUE(wait_until([&] { return tally.completed() == static_cast<int>(N); }))
        << "in flight " << machine.block->in_flight(0) << ", held back " << machine.block->held_back(0);
    for (size_t i = 0; i < N; ++i) EXPECT_EQ(tally.results[i].load(), 0) << i;
    EXPECT_EQ(back, data);
    EXPECT_EQ(engine->served() - served, N) << "each read went out once more";
    EXPECT_TRUE(wait_until([&] { return machine.block->pages_held(0) == 0; }));
}

// A burst of retries on an exhausted pool: seven 1-MiB writes failed with a retry delay and hold
// 1,799 pages, an eighth waits for 257 of the 249 left. Due, the retries go out ahead of it.
TEST_F(BlockLayerTest, RetriesThatHoldTheirPagesGoAheadOfAPieceShortOfPages) {
    constexpr size_t N = 8, MIB = 1 << 20;
    const auto data = pattern(N * MIB, 9);
    DriveFaults& f = machine.drives->drive(0).faults();
    f.fail_next(0x01, 1000, 0x0806);  // retried after CRD 1
    Tally tally(N);
    for (size_t i = 0; i < N; ++i) tally.ctx.push_back({&tally, i});
    for (size_t i = 0; i < N; ++i)
        ASSERT_EQ(machine.block->submit(VD0, BlockOp::write, i * MIB, MIB, const_cast<uint8_t*>(&data[i * MIB]),
                                        Tally::done, &tally.ctx[i]),
                  0);
    ASSERT_TRUE(wait_until([&] { return machine.block->in_flight(0) == 0; }));
    EXPECT_EQ(machine.block->pages_held(0), (N - 1) * 257) << "the failed writes keep their pages";
    EXPECT_EQ(machine.block->held_back(0), 1u);
    f.clear();
    now += 1'000'000'000;
    ASSERT_TRUE(wait_until([&] { return tally.completed() == static_cast<int>(N); }))
        << "in flight " << machine.block->in_flight(0) << ", held back " << machine.block->held_back(0);
    for (size_t i = 0; i < N; ++i) EXPECT_EQ(tally.results[i].load(), 0) << i;
    EXPECT_EQ(backing(0, data.size()), data);
}

// The test engine's pause() returns only once the engine has parked, even when it comes in the
// middle of a pass: a request submitted after it waits for resume(). (A pause that returned while the
// engine still served let a group meant to be stuck answer some of its requests.)
TEST_F(BlockLayerTest, ThePausedTestEngineTakesNothingUntilResumed) {
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(io(BlockOp::read, 0, buf.size(), buf.data()), 0);
    Gate pass;
    engine->hold_next_pass(&pass);
    pass.wait_arrived();
    std::atomic<int> result{1};
    std::thread pauser([&] {
        engine->pause();
        EXPECT_EQ(machine.block->submit(
                      VD0, BlockOp::read, 0, buf.size(), buf.data(),
                      [](void* c, int rc) { static_cast<std::atomic<int>*>(c)->store(rc); }, &result),
                  0);
    });
    // Time for a pause() that does not wait for the held pass to return and the read to go in.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pass.open();
    pauser.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), 1) << "the paused engine served a request";
    engine->resume();
    EXPECT_TRUE(wait_until([&] { return result.load() == 0; }));
}

// Groups on a pool of 1,024 pages whose engines stopped answering while holding all they may: the
// shares add up to no more than the pool, and the last group still reads 2 MiB (commands cut to
// its share) and 4 KiB.
class SmallPoolTest : public BlockLayerTest, public testing::WithParamInterface<int> {
protected:
    SmallPoolTest() {
        groups = GetParam();
        kern_pages = 1024;
    }
};

TEST_P(SmallPoolTest, StuckGroupsLeaveTheLastGroupItsShare) {
    constexpr size_t MIB = 1 << 20, SMALL = 600;  // 4-KiB reads per stuck group: more than its share
    const int healthy = groups - 1;
    const uint32_t share = kern_pages / static_cast<uint32_t>(groups);
    const uint32_t vd = qorin_vd_dev_id(healthy, 0);
    const auto data = pattern(2 * MIB, 8);
    ASSERT_EQ(machine.block->io(vd, BlockOp::write, 0, data.size(), const_cast<uint8_t*>(data.data())), 0);

    const size_t stuck = static_cast<size_t>(healthy);
    std::vector<uint8_t> small(stuck * SMALL * 4096);
    Tally tally(stuck * SMALL + 2);
    for (size_t i = 0; i < tally.calls.size(); ++i) tally.ctx.push_back({&tally, i});
    for (int dg = 0; dg < healthy; ++dg) {
        engines[static_cast<size_t>(dg)]->pause();
        for (size_t k = 0; k < SMALL; ++k) {
            const size_t i = static_cast<size_t>(dg) * SMALL + k;
            ASSERT_EQ(machine.block->submit(qorin_vd_dev_id(dg, 0), BlockOp::read, k * 4096, 4096, &small[i * 4096],
                                            Tally::done, &tally.ctx[i]),
                      0);
        }
        ASSERT_TRUE(wait_until([&] { return machine.block->pages_held(dg) == share; }))
            << "DG" << dg << " holds " << machine.block->pages_held(dg);
    }
    std::vector<uint8_t> big(2 * MIB), one(4096);
    ASSERT_EQ(machine.block->submit(vd, BlockOp::read, 0, big.size(), big.data(), Tally::done, &tally.ctx[stuck * SMALL]), 0);
    ASSERT_EQ(machine.block->submit(vd, BlockOp::read, MIB, 4096, one.data(), Tally::done, &tally.ctx[stuck * SMALL + 1]), 0);
    EXPECT_TRUE(wait_until([&] { return tally.completed() == 2; })) << "the last group's reads wait";
    EXPECT_EQ(tally.results[stuck * SMALL].load(), 0);
    EXPECT_EQ(tally.results[stuck * SMALL + 1].load(), 0);
    EXPECT_EQ(big, data);
    EXPECT_EQ(std::memcmp(one.data(), &data[MIB], 4096), 0);

    for (int dg = 0; dg < healthy; ++dg) engines[static_cast<size_t>(dg)]->resume();
    ASSERT_TRUE(wait_until([&] { return tally.completed() == static_cast<int>(tally.calls.size()); }));
    for (size_t i = 0; i < tally.calls.size(); ++i) ASSERT_EQ(tally.results[i].load(), 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Groups, SmallPoolTest, testing::Values(2, 3));

// A group whose engine never answers takes at most its share of the 4,096 request records (half,
// with two groups): the other group still gets its own.
class TwoGroupTest : public BlockLayerTest {
protected:
    TwoGroupTest() { groups = 2; }
};

TEST_F(TwoGroupTest, AStuckGroupTakesOnlyItsShareOfTheRequestRecords) {
    constexpr size_t SHARE = 2048;
    engine->pause();
    std::vector<uint8_t> buf(4096), other(4096);
    Tally tally(SHARE + 1);
    for (size_t i = 0; i <= SHARE; ++i) tally.ctx.push_back({&tally, i});
    size_t taken = 0;
    for (; taken <= SHARE; ++taken)
        if (machine.block->submit(VD0, BlockOp::read, 0, 4096, buf.data(), Tally::done, &tally.ctx[taken], false) != 0) break;
    EXPECT_EQ(taken, SHARE);
    std::atomic<int> result{1};
    ASSERT_EQ(machine.block->submit(
                  qorin_vd_dev_id(1, 0), BlockOp::read, 0, 4096, other.data(),
                  [](void* c, int rc) { static_cast<std::atomic<int>*>(c)->store(rc); }, &result, false),
              0);
    EXPECT_TRUE(wait_until([&] { return result.load() == 0; }));
    engine->resume();
    ASSERT_TRUE(wait_until([&] { return tally.completed() == static_cast<int>(taken); }));
}

// A core daemon killed while a member holds a read it fetched (a stall): the group goes offline and
// is taken back to be served again, and the read's page stays out of the pool until the member's
// queues are created again. Meanwhile the other group's write takes what the pool hands out (its
// most recently freed page first), and the late read, run before that write, lands in none of it.
TEST_F(TwoGroupTest, ACoreKilledWhileAMemberHoldsAReadLeavesItsPageOutOfThePool) {
    const auto old_block = pattern(4096, 21), written = pattern(4096, 22);
    ASSERT_EQ(io(BlockOp::write, 0, 4096, const_cast<uint8_t*>(old_block.data())), 0);
    NvmeQueueController& q0 = *machine.drives->queues(0);
    NvmeQueueController& q1 = *machine.drives->queues(1);
    struct Unstall {
        SimMachine& m;
        ~Unstall() {
            for (size_t d : {0, 1}) m.drives->drive(d).faults().stall(false);
        }
    } unstall{machine};
    machine.drives->drive(0).faults().stall(true);
    std::vector<uint8_t> read_buf(4096, 0xee), write_buf = written;
    Tally tally(2);
    tally.ctx = {{&tally, 0}, {&tally, 1}};
    const uint64_t held0 = q0.paused();
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, 0, 4096, read_buf.data(), Tally::done, &tally.ctx[0]), 0);
    ASSERT_TRUE(wait_until([&] { return q0.paused() > held0; })) << "the read is held in drive 0";
    engine->kill();

    ASSERT_EQ(qorin_os_offline_dg(machine.server, 0, 0), 0);
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 1; }));
    EXPECT_EQ(tally.results[0].load(), -EIO);
    ASSERT_EQ(qorin_os_pause_dg(machine.server, 0), 0);
    ASSERT_EQ(qorin_os_requeue_dg(machine.server, 0), 0);
    EXPECT_EQ(machine.block->pages_kept_for_strays(), 1u) << "the read's page";

    machine.drives->drive(1).faults().stall(true);
    const uint64_t held1 = q1.paused(), ran0 = q0.executed();
    ASSERT_EQ(machine.block->submit(qorin_vd_dev_id(1, 0), BlockOp::write, 0, 4096, write_buf.data(), Tally::done,
                                    &tally.ctx[1]), 0);
    ASSERT_TRUE(wait_until([&] { return q1.paused() > held1; })) << "the write's data waits in its page";
    machine.drives->drive(0).faults().stall(false);
    ASSERT_TRUE(wait_until([&] { return q0.executed() > ran0; })) << "the late read ran";
    machine.drives->drive(1).faults().stall(false);
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 2; }));
    EXPECT_EQ(tally.results[1].load(), 0);
    EXPECT_EQ(backing(0, 4096, 1), written) << "the late read landed in the write's page";
    EXPECT_EQ(read_buf, std::vector<uint8_t>(4096, 0xee));

    ASSERT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, 0), 0);
    EXPECT_TRUE(wait_until([&] { return machine.block->pages_kept_for_strays() == 0; }))
        << "the page comes back once the member's queues are created again";
}

// A core daemon killed before its engine took a read from the queue: the read reached no member, so
// once its request ended and the group's commands are taken back its page is back in the pool at
// once, though the member still runs and nothing may stop it (with the daemon gone, nothing would):
// taken back by a requeue, or by the group made again (as a daemon started again makes it).
TEST_F(BlockLayerTest, APageOfAReadTheEngineNeverTookIsBackAtOnce) {
    engine->pause();
    engine->kill();
    for (const bool made_again : {false, true}) {
        SCOPED_TRACE(made_again);
        std::vector<uint8_t> read_buf(4096);
        Tally tally(1);
        tally.ctx = {{&tally, 0}};
        ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, 0, 4096, read_buf.data(), Tally::done, &tally.ctx[0]), 0);
        ASSERT_EQ(qorin_os_offline_dg(machine.server, 0, 0), 0);
        ASSERT_TRUE(wait_until([&] { return tally.completed() == 1; }));
        ASSERT_EQ(machine.block->in_flight(0), 1u) << "posted, and the engine may hold it";
        if (made_again) {
            ASSERT_EQ(qorin_os_destroy_dg(machine.server, 0, 1), 0);
            qorin_dg_nvme_dev rec{};
            rec.dg_id = 0;
            rec.block_num = VD_BLOCKS;
            rec.state = 1;
            rec.const_2048 = 2048;
            std::snprintf(rec.nqn, sizeof(rec.nqn), "nqn.2024-01.io.qorin:dg0");
            rec.raid_mode = qrapi::DGM_RAID0;
            rec.members_shift = 1 | 7 << 8;
            rec.members[0] = qorin_dg_member_entry(0, qrapi::PDS_ONLINE);
            ASSERT_EQ(qorin_os_create_dg(machine.server, &rec), 0);
        } else {
            ASSERT_EQ(qorin_os_pause_dg(machine.server, 0), 0);
            ASSERT_EQ(qorin_os_requeue_dg(machine.server, 0), 0);
            resume(QORIN_DG_FLAG_DEALLOC);
        }
        EXPECT_EQ(machine.block->in_flight(0), 0u);
        EXPECT_EQ(machine.arena().pd_queue_epoch(0) & 1, 1u) << "the member runs";
        EXPECT_EQ(machine.block->pages_kept_for_strays(), 0u);
    }
}

// The same with the member that holds the read being the group's copyback destination, named by the
// entry after the last member's: it receives the source's writes, so the read's page waits for it.
TEST_F(BlockLayerTest, AReadHeldByACopybackDestinationKeepsItsPage) {
    qorin_dg_resume_req r{0, 1, QORIN_DG_FLAG_DEALLOC, {}};
    r.members[0] = qorin_dg_member_entry(5, qrapi::PDS_FAILED);
    r.members[1] = qorin_dg_member_entry(0, qrapi::PDS_REBUILD);
    ASSERT_EQ(qorin_os_resume_dg(machine.server, &r), 0);
    NvmeQueueController& q0 = *machine.drives->queues(0);
    struct Unstall {
        SimMachine& m;
        ~Unstall() { m.drives->drive(0).faults().stall(false); }
    } unstall{machine};
    machine.drives->drive(0).faults().stall(true);
    std::vector<uint8_t> read_buf(4096);
    Tally tally(1);
    tally.ctx = {{&tally, 0}};
    const uint64_t held = q0.paused();
    ASSERT_EQ(machine.block->submit(VD0, BlockOp::read, 0, 4096, read_buf.data(), Tally::done, &tally.ctx[0]), 0);
    ASSERT_TRUE(wait_until([&] { return q0.paused() > held; })) << "the read is held in drive 0";
    engine->kill();
    ASSERT_EQ(qorin_os_offline_dg(machine.server, 0, 0), 0);
    ASSERT_TRUE(wait_until([&] { return tally.completed() == 1; }));
    ASSERT_EQ(qorin_os_pause_dg(machine.server, 0), 0);
    ASSERT_EQ(qorin_os_requeue_dg(machine.server, 0), 0);
    EXPECT_EQ(machine.block->pages_kept_for_strays(), 1u) << "the read's page";
    machine.drives->drive(0).faults().stall(false);
    ASSERT_EQ(qorin_os_reset_pci_nvme(machine.server, 0, 0), 0);
    EXPECT_TRUE(wait_until([&] { return machine.block->pages_kept_for_strays() == 0; }));
}

// A pool smaller than one largest command is refused at the start, naming the least it takes.
TEST(BlockLayerPoolTest, APoolSmallerThanOneLargestCommandIsRefused) {
    KmodSimConfig c;
    std::string why;
    c.kern_pgnr = 512;
    EXPECT_EQ(kmod_block_layer_check_config(c, &why), -EINVAL);
    EXPECT_NE(why.find("at least 513"), std::string::npos) << why;
    c.kern_pgnr = 513;
    EXPECT_EQ(kmod_block_layer_check_config(c, &why), 0);
    SimMachine machine;
    machine.config.kern_pgnr = 512;
    EXPECT_FALSE(machine.start(1, true));
    // Its drives were already serving queues in the arena that goes with the stand-in.
    EXPECT_EQ(machine.drives->queues(0), nullptr) << "a drive's queue thread outlives the refused start";
}

// Every failed start stops the drives' queue threads it started, before the arena they read goes.
TEST(KmodSimStartTest, AFailedStartStopsWhatItStarted) {
    struct Row {
        const char* what;
        const char* root;   // the stand-in's, below the machine's
        const char* taken;  // a plain file where the start needs a directory or a socket
    } rows[] = {
        {"its device folder cannot be made", "/plain", "/plain"},
        {"a control device path taken", "", "/dev/qorin0"},
        {"the host-memory folder cannot be made", "", "/run"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        SimMachine machine;
        machine.drives_config.drives = 1;
        machine.drives = std::make_unique<EmulatedNvmeDrives>(machine.drives_config);
        ASSERT_EQ(machine.drives->start(), 0);
        KmodBlockLayerConfig bc;
        bc.root = machine.root;
        KmodQueueBlockLayer block(bc);
        std::filesystem::create_directories(std::filesystem::path(machine.root + r.taken).parent_path());
        std::ofstream(machine.root + r.taken) << "not ours";
        KmodSimConfig c = machine.config;
        c.root = machine.root + r.root;
        c.kern_pgnr = 1024;
        KmodSim sim(c, machine.drives.get(), &block);
        EXPECT_NE(sim.start(), 0);
        EXPECT_EQ(machine.drives->queues(0), nullptr) << "a drive's queue thread outlives the failed start";
        EXPECT_FALSE(std::filesystem::exists(c.root + "/dev/qorin")) << "a control device still served";
    }
}

TEST_F(BlockLayerTest, ErrorsRetryAfterTheirDelayUnlessTheDriveSaysNot) {
    DriveFaults& f = machine.drives->drive(0).faults();
    std::vector<uint8_t> buf(4096, 3);
    struct Row {
        const char* what;
        uint16_t status;  // passthrough encoding: sc | sct << 8 | crd << 11 | dnr 0x4000
        uint32_t count;
        bool advance;     // the retry waits for the clock
        int rc;
    } rows[] = {
        {"retried at once without a delay", 0x0006, 5, false, 0},
        {"five retries used", 0x0006, 6, false, -EIO},
        {"do not retry", 0x4006, 1, false, -EIO},
        {"aborted: never retried", 0x0007, 1, false, -EIO},
        {"write protected", 0x4020, 1, false, -EROFS},
        {"retried after CRD 1", 0x0806, 1, true, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        f.fail_next(0x01, r.count, r.status);
        std::atomic<int> result{1};
        ASSERT_EQ(machine.block->submit(
                      VD0, BlockOp::write, 0, 4096, buf.data(),
                      [](void* c, int rc) { static_cast<std::atomic<int>*>(c)->store(rc); }, &result),
                  0);
        if (r.advance) {
            ASSERT_TRUE(wait_until([&] { return machine.block->in_flight(0) == 0; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(result.load(), 1) << "waits for the delay";
            now += 1'000'000'000;
        }
        ASSERT_TRUE(wait_until([&] { return result.load() != 1; }));
        EXPECT_EQ(result.load(), r.rc);
        f.clear();
    }
}

// An answer with a retry delay is what the engine gives a command that only its next launch can
// serve: it is retried past five tries, for as long as the request's time-out (90 s) allows, since
// the restart may take longer than five delays.
TEST_F(BlockLayerTest, ARetryWithADelayGoesOnUntilTheRequestTimesOut) {
    DriveFaults& f = machine.drives->drive(0).faults();
    std::vector<uint8_t> buf(4096, 5);
    struct Row {
        const char* what;
        uint32_t count;  // answers of internal error with CRD 3
        int rc;
    } rows[] = {{"ten delays, half a minute", 10, 0}, {"never served", 0, -EIO}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.count != 0)
            f.fail_next(0x01, r.count, 0x1806);
        else
            f.fail_always(0x01, 0x1806);
        std::atomic<int> result{1};
        const uint64_t start = now.load();
        ASSERT_EQ(machine.block->submit(
                      VD0, BlockOp::write, 0, 4096, buf.data(),
                      [](void* c, int rc) { static_cast<std::atomic<int>*>(c)->store(rc); }, &result),
                  0);
        // Three seconds at a time: each retry comes due, waits again for its delay, and so on.
        while (result.load() == 1 && now.load() - start < 100'000'000'000ull) {
            ASSERT_TRUE(wait_until([&] { return machine.block->in_flight(0) == 0 || result.load() != 1; }));
            now += 3'000'000'000;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(wait_until([&] { return result.load() != 1; }));
        EXPECT_EQ(result.load(), r.rc);
        if (r.rc != 0) {
            EXPECT_GE(now.load() - start, 90'000'000'000ull) << "ended by the request's time-out";
        }
        f.clear();
    }
}

// The virtual drive as a file of the FUSE export and as a loop device.
class VdFileTest : public BlockLayerTest {
protected:
    VdFileTest() { with_fuse = true; }
    std::string file() { return machine.root + "/run/qorin/vd/qv0n0"; }
    // Every read and write of `fd` (a file of a deleted drive), aligned or not, inside the drive or
    // past it, is an I/O error, as are fsync and punching a hole; none reads as the end of the file
    // or a full disk.
    static void expect_io_errors(int fd) {
        std::vector<uint8_t> buf(4096, 7);
        for (const off_t off : {off_t{0}, off_t{100}, static_cast<off_t>(VD_BLOCKS * 4096)}) {
            errno = 0;
            EXPECT_EQ(::pread(fd, buf.data(), buf.size(), off), -1) << off;
            EXPECT_EQ(errno, EIO) << off;
            errno = 0;
            EXPECT_EQ(::pwrite(fd, buf.data(), buf.size(), off), -1) << off;
            EXPECT_EQ(errno, EIO) << off;
        }
        errno = 0;
        EXPECT_EQ(::fsync(fd), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_NE(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), 0);
    }
    static bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }
};

TEST_F(VdFileTest, FileReadsAndWritesTheVirtualDrive) {
    struct stat st{};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), VD_BLOCKS * 4096);
    EXPECT_EQ(std::filesystem::read_symlink(machine.root + "/dev/qv0n0"), file());

    int fd = ::open(file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    auto data = pattern(1 << 20, 9);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 1 << 20), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(backing(1 << 20, data.size()), data);
    // Unaligned pieces are read and written through whole blocks.
    const char text[] = "unaligned";
    ASSERT_EQ(::pwrite(fd, text, sizeof(text), (1 << 20) + 100), static_cast<ssize_t>(sizeof(text)));
    std::memcpy(&data[100], text, sizeof(text));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 1 << 20), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, data);
    EXPECT_EQ(::fsync(fd), 0);
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 1 << 20, 8192), 0);
    EXPECT_EQ(backing(1 << 20, 8192), std::vector<uint8_t>(8192, 0));

    // Stopping the drive waits until nobody has it open.
    EXPECT_EQ(qorin_os_check_vd(machine.server, static_cast<int>(VD0)), -EBUSY);
    EXPECT_EQ(qorin_os_destroy_vd(machine.server, static_cast<int>(VD0)), -EBUSY);
    ::close(fd);
    ASSERT_TRUE(wait_until([&] { return qorin_os_check_vd(machine.server, static_cast<int>(VD0)) == 0; }));
    ASSERT_EQ(qorin_os_destroy_vd(machine.server, static_cast<int>(VD0)), 0);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(std::filesystem::is_symlink(machine.root + "/dev/qv0n0"));
}

// A file read that an engine will never answer: stopping the stand-in fails it and unmounts, so the
// reader gets its error and the stop does not wait for the request time-out.
TEST_F(VdFileTest, StoppingFailsAFileRequestNoEngineAnswers) {
    engine->pause();
    std::atomic<int> result{1};
    std::thread reader([&] {
        const int fd = ::open(file().c_str(), O_RDONLY);
        std::vector<uint8_t> buf(4096);
        const ssize_t n = fd < 0 ? -1 : ::pread(fd, buf.data(), buf.size(), 0);
        result = n == static_cast<ssize_t>(buf.size()) ? 0 : errno;
        if (fd >= 0) ::close(fd);
    });
    ASSERT_TRUE(wait_until([&] { return machine.block->in_flight(0) == 1; }));
    machine.block->detach_arena();
    reader.join();
    EXPECT_NE(result.load(), 0);
    EXPECT_NE(result.load(), 1);
}

// A file left open on a drive that a forced stop of its group deleted answers with errors only.
TEST_F(VdFileTest, AFileOfARemovedDriveAnswersEveryReadAndWriteWithAnError) {
    const int fd = ::open(file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(qorin_os_destroy_dg(machine.server, 0, 1), 0);
    expect_io_errors(fd);
    ::close(fd);
}

// A descriptor left open on a drive that a forced stop of its group deleted stays on that drive when a
// new drive takes its number: its I/O fails (as on a deleted disk) without touching the new drive,
// and its close leaves the new drive's opens alone.
TEST_F(VdFileTest, AnOpenFileKeepsTheDriveItOpenedWhenAnotherTakesItsNumber) {
    const int old_fd = ::open(file().c_str(), O_RDWR);
    ASSERT_GE(old_fd, 0);
    ASSERT_EQ(qorin_os_destroy_dg(machine.server, 0, 1), 0);
    engine->pause();
    ASSERT_EQ(machine.bring_up_dg(0, 0, VD_BLOCKS, 0, 0), 0);
    engine->reset_queues();
    engine->resume();
    resume(QORIN_DG_FLAG_DEALLOC);
    std::vector<qorin_vd_range> ranges{{0, VD_BLOCKS}};
    qorin_vd_ns_dev vd{};
    vd.block_num = VD_BLOCKS;
    vd.range_nr = 1;
    vd.ranges = reinterpret_cast<uintptr_t>(ranges.data());
    ASSERT_EQ(qorin_os_create_vd(machine.server, &vd), 0);
    const int fd = ::open(file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const auto data = pattern(8192, 5);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));

    expect_io_errors(old_fd);
    EXPECT_EQ(backing(0, data.size()), data) << "the old descriptor wrote to the new drive";

    ::close(old_fd);
    // The release goes out before this read, and one worker at a time takes requests in order.
    std::vector<uint8_t> buf(4096);
    ASSERT_EQ(::pread(fd, buf.data(), buf.size(), 0), 4096);
    EXPECT_EQ(qorin_os_check_vd(machine.server, static_cast<int>(VD0)), -EBUSY) << "the old close took the new open";
    ::close(fd);
    EXPECT_TRUE(wait_until([&] { return qorin_os_check_vd(machine.server, static_cast<int>(VD0)) == 0; }));
}

// Asynchronous direct I/O on a file, as fio's libaio engine does it (the system calls themselves).
class Aio {
public:
    explicit Aio(unsigned depth) { ok_ = ::syscall(SYS_io_setup, depth, &ctx_) == 0; }
    ~Aio() {
        // Requests still out are waited for first: the process could not end with them.
        if (!iocbs_.empty()) reap();
        if (ok_) ::syscall(SYS_io_destroy, ctx_);
    }
    bool ok() const { return ok_; }
    bool submit(int fd, bool write, void* buf, size_t len, off_t off) {
        iocbs_.push_back(std::make_unique<iocb>());
        iocb* cb = iocbs_.back().get();
        cb->aio_fildes = static_cast<uint32_t>(fd);
        cb->aio_lio_opcode = write ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
        cb->aio_buf = reinterpret_cast<uintptr_t>(buf);
        cb->aio_nbytes = len;
        cb->aio_offset = off;
        iocb* list[] = {cb};
        return ::syscall(SYS_io_submit, ctx_, 1, list) == 1;
    }
    // Waits for every submitted request; each result in submission order.
    std::vector<int64_t> reap() {
        std::vector<io_event> ev(iocbs_.size());
        size_t got = 0;
        while (got < ev.size()) {
            const long n = ::syscall(SYS_io_getevents, ctx_, 1, ev.size() - got, ev.data() + got, nullptr);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        std::vector<int64_t> res(iocbs_.size(), -1);
        for (size_t i = 0; i < got; ++i)
            for (size_t k = 0; k < iocbs_.size(); ++k)
                if (ev[i].obj == reinterpret_cast<uintptr_t>(iocbs_[k].get())) res[k] = ev[i].res;
        iocbs_.clear();
        return res;
    }

private:
    aio_context_t ctx_ = 0;
    bool ok_ = false;
    std::vector<std::unique_ptr<iocb>> iocbs_;
};

// Ends a drive's held completions on any way out of a test, before its requests are waited for.
struct HoldReleaser {
    DriveFaults& f;
    ~HoldReleaser() { f.hold_completions(false); }
};

struct AlignedBuf {
    explicit AlignedBuf(size_t n) : p(static_cast<uint8_t*>(std::aligned_alloc(4096, n))) {}
    ~AlignedBuf() { std::free(p); }
    uint8_t* p;
};

TEST_F(VdFileTest, TheBlockLayerSeesTheApplicationsDepth) {
    constexpr unsigned DEPTH = 48;  // well beyond libfuse's default workers and the kernel's default background limit
    auto data = pattern(DEPTH * 8192, 3);
    int fd = ::open(file().c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    AlignedBuf buf(DEPTH * 4096);
    DriveFaults& faults = machine.drives->drive(0).faults();
    // Declared after the buffer and before the hold: on any way out the hold ends, then the requests.
    Aio aio(DEPTH);
    ASSERT_TRUE(aio.ok());
    HoldReleaser release{faults};
    // The drive keeps every completion: requests pile up wherever the path stops taking them. The
    // submissions run on their own thread: where the kernel stops taking them, they block.
    faults.hold_completions(true);
    std::atomic<unsigned> submitted{0};
    std::thread submitter([&] {
        for (unsigned i = 0; i < DEPTH; ++i)
            if (aio.submit(fd, false, buf.p + i * 4096, 4096, i * 8192)) submitted.fetch_add(1);
    });
    EXPECT_TRUE(wait_until([&] { return machine.block->in_flight(0) == DEPTH; })) << machine.block->in_flight(0);
    faults.hold_completions(false);
    submitter.join();
    ASSERT_EQ(submitted.load(), DEPTH);
    const auto res = aio.reap();
    for (unsigned i = 0; i < DEPTH; ++i) {
        EXPECT_EQ(res[i], 4096) << i;
        EXPECT_EQ(std::memcmp(buf.p + i * 4096, &data[i * 8192], 4096), 0) << i;
    }
    ::close(fd);
}

TEST_F(VdFileTest, AnAlignedWriteIsNotLostToAnUnalignedOneOnItsBlock) {
    constexpr off_t B = 1 << 20;
    const auto old_data = pattern(4096, 1), aligned = pattern(4096, 2);
    int fd = ::open(file().c_str(), O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0);
    AlignedBuf buf(4096);
    std::memcpy(buf.p, old_data.data(), 4096);
    ASSERT_EQ(::pwrite(fd, buf.p, 4096, B), 4096);
    std::memcpy(buf.p, aligned.data(), 4096);

    // Both asynchronous: a synchronous write holds the file in the kernel until it is answered.
    // The unaligned write's read of the block has happened and waits for its completion ...
    NvmeQueueController& q = *machine.drives->queues(0);
    DriveFaults& faults = machine.drives->drive(0).faults();
    char patch[] = "unaligned";
    Aio aio(3);
    ASSERT_TRUE(aio.ok());
    HoldReleaser release{faults};
    faults.hold_completions(true);
    const uint64_t executed = q.executed();
    ASSERT_TRUE(aio.submit(fd, true, patch, sizeof(patch), B + 100));
    ASSERT_TRUE(wait_until([&] { return q.executed() == executed + 1; }));
    // ... when an aligned write of the whole block arrives: it must wait for the unaligned one, or
    // that one writes the old block back over it.
    ASSERT_TRUE(aio.submit(fd, true, buf.p, 4096, B));
    ASSERT_TRUE(wait_until([&] { return machine.block->fuse()->gate_waits() > 0 || q.executed() > executed + 1; }));
    // Neither waiting write holds up the file system: a read elsewhere still reaches the drive.
    AlignedBuf other(4096);
    ASSERT_TRUE(aio.submit(fd, false, other.p, 4096, 2 * B));
    EXPECT_TRUE(wait_until([&] { return q.executed() == executed + 2; }));
    faults.hold_completions(false);
    EXPECT_EQ(aio.reap(), (std::vector<int64_t>{static_cast<int64_t>(sizeof(patch)), 4096, 4096}));
    EXPECT_EQ(backing(B, 4096), aligned);  // the unaligned write came first, the whole block after it
    ::close(fd);
}

// Two groups' files: group 0's engine stops answering while its reads take all of its share of
// the Kern pool (1024 of 2048 pages) and more wait; group 1's file is still answered.
class TwoGroupFileTest : public VdFileTest {
protected:
    TwoGroupFileTest() { groups = 2; }
};

TEST_F(TwoGroupFileTest, AStuckGroupHoldsUpOnlyItsOwnFiles) {
    constexpr size_t N = 8, MIB = 1 << 20;  // 257 pages each: three fit in group 0's share
    const auto data = pattern(N * MIB, 5), other = pattern(MIB, 6);
    ASSERT_EQ(io(BlockOp::write, 0, data.size(), const_cast<uint8_t*>(data.data())), 0);
    ASSERT_EQ(machine.block->io(qorin_vd_dev_id(1, 0), BlockOp::write, 0, MIB, const_cast<uint8_t*>(other.data())), 0);
    int fd = ::open(file().c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    AlignedBuf buf(N * MIB);
    Aio aio(N);
    ASSERT_TRUE(aio.ok());
    engine->pause();
    for (size_t i = 0; i < N; ++i) ASSERT_TRUE(aio.submit(fd, false, buf.p + i * MIB, MIB, static_cast<off_t>(i * MIB)));
    ASSERT_TRUE(wait_until([&] { return machine.block->held_back(0) > 0; })) << "reads wait for pages";
    EXPECT_LE(machine.block->pages_held(0), 1024u);

    // Group 1's file: its size and its data, on a thread of its own so a hang fails here.
    std::atomic<int> step{0};
    std::vector<uint8_t> got(MIB);
    std::thread other_group([&] {
        struct stat st{};
        if (::stat((machine.root + "/run/qorin/vd/qv1n0").c_str(), &st) != 0 || st.st_size != static_cast<off_t>(VD_BLOCKS * 4096)) return;
        step = 1;
        const int fd1 = ::open((machine.root + "/run/qorin/vd/qv1n0").c_str(), O_RDONLY);
        if (fd1 >= 0 && ::pread(fd1, got.data(), MIB, 0) == static_cast<ssize_t>(MIB)) step = 2;
        if (fd1 >= 0) ::close(fd1);
    });
    EXPECT_TRUE(wait_until([&] { return step.load() == 2; })) << "step " << step.load();
    engine->resume();
    other_group.join();
    EXPECT_EQ(got, other);
    const auto res = aio.reap();
    for (size_t i = 0; i < N; ++i) EXPECT_EQ(res[i], static_cast<int64_t>(MIB)) << i;
    EXPECT_EQ(std::memcmp(buf.p, data.data(), data.size()), 0);
    ::close(fd);
}

TEST_F(VdFileTest, FioVerifiesOnTheLoopDeviceOrTheFile) {
    if (!have("fio")) GTEST_SKIP() << "fio is not installed";
    std::string target;
    const bool loop = machine.block->fuse()->attach_loop(VD0, &target) == 0;
    if (!loop) target = file();
    SCOPED_TRACE(target);
    if (loop) {
        EXPECT_EQ(std::filesystem::read_symlink(machine.root + "/dev/qv0n0"), target);
    }
    const std::string cmd = "fio --name=verify --filename=" + target +
                            " --rw=randwrite --bs=4k --size=8M --ioengine=psync --direct=1 --numjobs=1"
                            " --verify=crc32c --do_verify=1 --verify_state_save=0 --output=/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;

    if (!loop) GTEST_SKIP() << "no loop device here: fio ran on the FUSE file; mkfs and mount skipped";
    if (!have("mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 is not installed";
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F " + target + " >/dev/null 2>&1").c_str()), 0);
    const std::string mnt = machine.root + "/mnt";
    std::filesystem::create_directories(mnt);
    if (::mount(target.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) GTEST_SKIP() << "mount not allowed here";
    std::ofstream(mnt + "/hello") << "through the RAID engine";
    ASSERT_EQ(::umount(mnt.c_str()), 0);
    ASSERT_EQ(::mount(target.c_str(), mnt.c_str(), "ext4", MS_RDONLY, nullptr), 0);
    std::string text;
    std::getline(std::ifstream(mnt + "/hello"), text);
    EXPECT_EQ(text, "through the RAID engine");
    ASSERT_EQ(::umount(mnt.c_str()), 0);
    EXPECT_EQ(machine.block->fuse()->detach_loop(VD0), 0);
}

}  // namespace
