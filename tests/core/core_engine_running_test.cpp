// Every core request the management daemon may send while the engine runs answers while I/O is in
// flight, and the I/O goes on: nothing the core does then may wait behind the engine's grids (on a
// GPU such a wait never ends; the CPU backend orders its calls the same way).
#include "core/diag_report.h"
#include "core/qorin_core.h"
#include "gpu/nvml_api.h"
#include "tests/support/sim_engine_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 4096;
// A hang guard, never a timing assertion.
constexpr auto GUARD = std::chrono::seconds(60);

class CoreEngineRunningTest : public SimEngineTest {
protected:
    // A RAID 5 group of three drives; the traffic runs on its VD 0.
    virtual SimGroupLayout layout() {
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID5;
        g.drives = {0, 1, 2};
        g.stripes = 256;
        return g;
    }
    void SetUp() override {
        ASSERT_TRUE(machine.start_engine(3));
        ASSERT_EQ(machine.bring_up(layout()), 0);
        data = random_pattern(64 * BLOCK, 11);
        ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, data.size(), data.data()), 0);
        good = machine.drive_blocks_now(1, 0, 16);
        io = std::thread([this] { traffic(); });
    }
    void TearDown() override {
        stop = true;
        if (io.joinable()) io.join();
        EXPECT_EQ(io_errors.load(), 0u);
    }

    // Writes and reads back a range of its own, far from the blocks the test works on, until stopped.
    void traffic() {
        const uint64_t off = machine.vd_bytes(0, 0) / 2;
        std::vector<uint8_t> out(16 * BLOCK), in(out.size());
        for (uint64_t round = 0; !stop; ++round) {
            for (size_t i = 0; i < out.size(); i += 8) std::memcpy(&out[i], &round, sizeof(round));
            if (machine.io(0, 0, BlockOp::write, off, out.size(), out.data()) != 0 ||
                machine.io(0, 0, BlockOp::read, off, in.size(), in.data()) != 0 || in != out)
                io_errors.fetch_add(1);
            rounds.fetch_add(1);
        }
    }

    // `what` answers within the guard; a call that hangs ends the test program, since nothing
    // could end that call.
    template <typename F>
    auto answers(const char* what, F call) {
        auto task = std::make_shared<std::packaged_task<decltype(call())()>>(std::move(call));
        auto answer = task->get_future();
        std::thread([task] { (*task)(); }).detach();
        if (answer.wait_for(GUARD) != std::future_status::ready) {
            std::fprintf(stderr, "%s did not answer while the engine runs\n", what);
            std::fflush(stderr);
            std::_Exit(1);
        }
        return answer.get();
    }

    // Whole rounds of the traffic complete after the call.
    void io_goes_on() {
        const uint64_t from = rounds.load();
        EXPECT_TRUE(wait_until([&] { return rounds.load() >= from + 2; }, 60)) << "I/O stopped";
    }

    qrcore::GdevFetchStatusRes fetch_status() {
        return answers("GdevFetchStatus", [this] {
            qrcore::GdevFetchStatusRes res;
            EXPECT_TRUE(machine.core->GdevFetchStatus(nullptr, nullptr, &res).ok());
            return res;
        });
    }
    // One namespace-table request for namespace `ns` of group 0 with `ranges` ({offset, len} in
    // stripes); more than eight ranges make a flat table.
    grpc::Status ns_setup(int ns, const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
        qrcore::GdevNsTblSetupReq req;
        req.set_dg_id(0);
        req.set_ns_id(ns);
        req.set_stripe_width(2);
        uint64_t stripes = 0;
        for (const auto& [off, len] : ranges) {
            qrapi::AllocRange* r = req.mutable_alloc_ranges()->add_ranges();
            r->set_offset(off);
            r->set_len(len);
            stripes += len;
        }
        req.set_block_num(stripes * 2);
        return answers("GdevNsTblSetup", [&] {
            qrcore::CoreVoid none;
            return machine.core->GdevNsTblSetup(nullptr, &req, &none);
        });
    }
    grpc::Status ns_clear(int ns) {
        qrcore::GdevNsTblClearReq req;
        req.set_dg_id(0);
        req.set_ns_id(ns);
        return answers("GdevNsTblClear", [&] {
            qrcore::CoreVoid none;
            return machine.core->GdevNsTblClear(nullptr, &req, &none);
        });
    }

    std::vector<uint8_t> data, good;
    std::thread io;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rounds{0}, io_errors{0};
};

TEST_F(CoreEngineRunningTest, StatusEventsAndClocksAnswer) {
    fetch_status();
    io_goes_on();
    answers("GdevStatusFetch", [this] {
        qrcore::GdevStatusFetchRes res;
        EXPECT_TRUE(machine.core->GdevStatusFetch(nullptr, nullptr, &res).ok());
    });
    answers("GdevClockAdjust", [this] {
        qrcore::GdevClockAdjustRes res;
        EXPECT_TRUE(machine.core->GdevClockAdjust(nullptr, nullptr, &res).ok());
    });
    io_goes_on();
}

TEST_F(CoreEngineRunningTest, LbaAlertIsFixedThroughTheRequest) {
    ASSERT_TRUE(machine.rot_drive_blocks(1, 4, 6));
    answers("GdevLBAAlertSet", [this] {
        qrcore::GdevLBAAlertSetReq2 req;
        req.set_pd_qp_id(static_cast<uint32_t>(machine.instance(1)));
        req.set_slba(4);
        req.set_nlb(5);  // zero-based
        qrcore::CoreVoid none;
        EXPECT_TRUE(machine.core->GdevLBAAlertSet(nullptr, &req, &none).ok());
    });
    io_goes_on();
    qrapi::LBAAlertStage stage = qrapi::LBA_ALERT_START;
    EXPECT_TRUE(wait_until([&] {
        stage = fetch_status().lba_alert_stage();
        return stage == qrapi::LBA_ALERT_IDLE || stage == qrapi::LBA_ALERT_FAILED;
    }, 60));
    EXPECT_EQ(stage, qrapi::LBA_ALERT_IDLE) << "fixed";
    EXPECT_EQ(machine.drive_blocks_now(1, 0, 16), good);
    io_goes_on();
}

TEST_F(CoreEngineRunningTest, NamespaceTablesAndLegacyOffsetsComeAndGo) {
    std::vector<std::pair<uint64_t, uint64_t>> flat;
    for (uint64_t i = 0; i < 9; ++i) flat.emplace_back(i * 512, 256);
    EXPECT_TRUE(ns_setup(5, flat).ok());
    EXPECT_TRUE(ns_clear(5).ok());
    io_goes_on();

    // Refused after the flat table was allocated: it is released again, and the core serves on.
    flat[3].first += 1;
    EXPECT_FALSE(ns_setup(6, flat).ok()) << "misaligned range";
    fetch_status();
    EXPECT_TRUE(ns_setup(6, {{0, 128}}).ok()) << "nothing of the refused table is left";
    EXPECT_TRUE(ns_clear(6).ok());
    io_goes_on();

    answers("GdevLegacyOffSetup", [this] {
        qrcore::GdevLegacyOffSetupReq req;
        req.set_dg_id(0);
        qrapi::DGLegacyOffset* o = req.mutable_dg_legacy_ol()->add_offsets();
        o->set_sg_idx(0);
        o->set_sg_len(1);
        o->set_pq_off(1);
        qrcore::CoreVoid none;
        EXPECT_TRUE(machine.core->GdevLegacyOffSetup(nullptr, &req, &none).ok());
    });
    answers("GdevLegacyOffClear", [this] {
        qrcore::GdevLegacyOffClearReq req;
        req.set_dg_id(0);
        qrcore::CoreVoid none;
        EXPECT_TRUE(machine.core->GdevLegacyOffClear(nullptr, &req, &none).ok());
    });
    io_goes_on();
    // The launch path that uploads them, with the engine stopped in between.
    EXPECT_EQ(answers("group pause", [this] { return machine.pause_group(0); }), 0);
    EXPECT_EQ(answers("group resume", [this] { return machine.resume_group(0); }), 0);
    io_goes_on();
}

// A second VD of nine ranges (a flat table) beside the traffic's VD 0.
class FlatTableRunningTest : public CoreEngineRunningTest {
protected:
    SimGroupLayout layout() override {
        SimGroupLayout g = CoreEngineRunningTest::layout();
        g.stripes = 256 * 10;
        SimVdSpec flat{1, {}};
        for (uint64_t k = 0; k < 9; ++k) flat.ranges.push_back({(9 - k) * 256, 256});
        g.vds = {SimVdSpec{0, {{0, 256}}}, flat};
        return g;
    }
    unsigned long long gpu_memory_used() {
        nvmlMemory_t mem{};
        EXPECT_EQ(nvmlDeviceGetMemoryInfo(machine.core->gdev->nvml_device, &mem), NVML_SUCCESS);
        return mem.used;
    }
};

// The flat table of VD 1 is replaced and then removed while VD 1 is read and VD 0's traffic is
// verified: readers that took the table's address before it was unpublished may still follow it,
// so it is freed only once the grids ended (here at the group's pause), never under them.
TEST_F(FlatTableRunningTest, AFlatTableIsFreedOnlyAfterTheGridsLetGoOfIt) {
    std::atomic<bool> reading{true};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        std::vector<uint8_t> buf(64 * BLOCK);
        const uint64_t blocks = machine.vd_bytes(0, 1) / BLOCK;
        for (uint64_t i = 0; reading; ++i) {
            // Refused while the table is away: only the reads' touch of the table matters.
            machine.io(0, 1, BlockOp::read, (i * 997 % (blocks - 64)) * BLOCK, buf.size(), buf.data());
            reads.fetch_add(1);
        }
    });
    auto reads_go_on = [&] {
        const uint64_t from = reads.load();
        EXPECT_TRUE(wait_until([&] { return reads.load() >= from + 3; }, 60)) << "reads stopped";
    };
    reads_go_on();
    const unsigned long long before = gpu_memory_used();
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(answers("table replacement", [this] { return machine.send_vd_tables(0, 1); }), 0);
        reads_go_on();
    }
    EXPECT_TRUE(ns_clear(2).ok());
    reads_go_on();
    EXPECT_GT(gpu_memory_used(), before) << "the replaced tables wait for the grids' end";
    io_goes_on();
    reading = false;
    reader.join();

    EXPECT_EQ(answers("group pause", [this] { return machine.pause_group(0); }), 0);
    EXPECT_EQ(answers("group resume", [this] { return machine.resume_group(0); }), 0);
    io_goes_on();
    // Every table went with the grids: VD 1's own (the last one) and the twenty it replaced.
    EXPECT_LT(gpu_memory_used(), before);
}

TEST_F(CoreEngineRunningTest, ErrorInjectionPrintfBufferAndDiagnosticReport) {
    std::vector<std::string> lines;
    answers("cudaPrintfGetString", [&] { return cudaPrintfGetString(0, lines, 0); });
    lines.clear();
    answers("GdevInjectPDError", [this] {
        qrapi::InjectPDErrorRequest req;
        req.set_pd_qp_id(static_cast<uint32_t>(machine.instance(0)));
        req.set_filter_enabled(qrapi::PDEIF_OP);
        req.set_filter_op(0x02);
        req.set_count(1);
        req.set_sct(2);
        req.set_sc(0x81);
        qrapi::Void none;
        EXPECT_TRUE(machine.core->GdevInjectPDError(nullptr, &req, &none).ok());
    });
    // The engine's lines about it reach the printf buffer, read while the engine runs.
    EXPECT_TRUE(wait_until([&] {
        EXPECT_EQ(answers("cudaPrintfGetString", [&] { return cudaPrintfGetString(0, lines, 0); }), 0);
        for (const std::string& l : lines)
            if (l.find("Inject error matched") != std::string::npos) return true;
        return false;
    }, 60));
    io_goes_on();

    auto report = std::make_unique<DiagReport>();
    EXPECT_EQ(answers("get_diag_report", [&] { return machine.core->gdev->get_diag_report(report.get()); }), 0);
    io_goes_on();
}

}  // namespace
