// PD error injection through PrivateIPC: filters on opcode, SLBA and NLB, the count down to the
// cleared armed bit, and injected completions handled as real ones (another copy, retries,
// events).
#include "core/wire/qorin_ipc.h"
#include "tests/support/sim_engine_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 4096;
constexpr uint16_t READ_ERROR_DNR = 0x4281;  // an event's status field: SC | SCT << 8 | DNR << 14

struct Injection {
    unsigned count = 1;
    uint16_t sc = 0x81, sct = 2;
    bool dnr = true;
    int op = -1;         // filters: -1 off
    int64_t slba = -1;
    int64_t nlb0 = -1;
};

class EngineInjectTest : public SimEngineTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.start_engine(2));
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID1;
        g.drives = {0, 1};
        g.stripes = 256;
        ASSERT_EQ(machine.bring_up(g), 0);
        data.resize(64 * BLOCK);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / BLOCK);
        ASSERT_EQ(machine.io(0, 0, BlockOp::write, 0, data.size(), data.data()), 0);
    }
    // The host's arming: both words, a fence, then the armed bit.
    void arm(size_t drive, const Injection& in) {
        PrivateIPC& p = machine.priv_ipc();
        const uint64_t status = in.sc | uint64_t{in.sct} << 8 | uint64_t{in.dnr ? 1u : 0u} << 14;
        uint64_t w0 = static_cast<uint64_t>(machine.instance(drive)) | uint64_t{in.count} << 8 |
                      status << INJECT_ERROR_STATUS_SHIFT;
        if (in.op >= 0) w0 |= 1ull << 32 | static_cast<uint64_t>(in.op) << INJECT_ERROR_OP_SHIFT;
        if (in.slba >= 0) w0 |= 1ull << 33;
        if (in.nlb0 >= 0) w0 |= 1ull << 34 | static_cast<uint64_t>(in.nlb0) << INJECT_ERROR_NLB_SHIFT;
        std::atomic_ref<uint64_t>(p.inject_error[1]).store(in.slba >= 0 ? static_cast<uint64_t>(in.slba) : 0);
        std::atomic_ref<uint64_t>(p.inject_error[0]).store(w0);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        std::atomic_ref<uint64_t>(p.inject_error[0]).fetch_or(INJECT_ERROR_PENDING);
    }
    bool armed() { return (std::atomic_ref<uint64_t>(machine.priv_ipc().inject_error[0]).load() & INJECT_ERROR_PENDING) != 0; }
    // Reads VD blocks [first, first + n) and compares them with what was written.
    void read_back(uint64_t first, uint64_t n) {
        std::vector<uint8_t> back(n * BLOCK);
        ASSERT_EQ(machine.io(0, 0, BlockOp::read, first * BLOCK, back.size(), back.data()), 0);
        EXPECT_EQ(std::memcmp(back.data(), &data[first * BLOCK], back.size()), 0);
    }
    // Member LBAs of a 4-KiB block on drive i.
    unsigned per_block(size_t i) { return 1u << (12 - machine.drives->drive(i).storage().lba_shift()); }
    // Events 9 of drive position `pos` with `status` seen so far (fetched as the status collector does).
    size_t errors(unsigned pos, uint16_t status_field) {
        const qrcore::GdevFetchStatusRes st = machine.fetch_status();
        for (const auto& e : st.pd_events()) events.push_back(e);
        size_t n = 0;
        for (const auto& e : events) n += e.event_type() == 9 && e.pd_idx() == pos && e.status_field() == status_field;
        return n;
    }

    std::vector<uint8_t> data;
    std::vector<qrapi::GdevPDEvent> events;
};

// RAID 1 reads go to member (block / 32) mod 2: blocks 0..31 to member 0, 32..63 to member 1.
TEST_F(EngineInjectTest, FiltersPickTheCommandsAndTheCountClearsTheArmedBit) {
    struct Case {
        const char* name;
        Injection in;
        uint64_t miss_first, miss_n;  // a read the filters let through (n 0: none)
        uint64_t hit_first, hit_n;    // a read they take
    };
    const unsigned k0 = per_block(0);
    const Case cases[] = {
        {"opcode", {.op = 0x02}, 0, 0, 3, 2},
        {"slba", {.slba = 9 * k0}, 4, 1, 9, 1},
        {"nlb", {.nlb0 = 2 * k0 - 1}, 4, 1, 10, 2},
        {"all three", {.op = 0x02, .slba = 20 * k0, .nlb0 = k0 - 1}, 20, 2, 20, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = errors(0, READ_ERROR_DNR);
        arm(0, c.in);
        if (c.miss_n != 0) {
            read_back(c.miss_first, c.miss_n);
            EXPECT_TRUE(armed()) << "the filters let that read through";
        }
        read_back(c.hit_first, c.hit_n);  // the other copy answers
        EXPECT_FALSE(armed());
        EXPECT_TRUE(wait_until([&] { return errors(0, READ_ERROR_DNR) == before + 1; }));
    }
}

TEST_F(EngineInjectTest, RetriedErrorsCountDownAndTheWriteLands) {
    // Three failures without DNR: the write is sent again until the count is spent.
    const size_t before = errors(1, 0x006);
    arm(1, {.count = 3, .sc = 0x06, .sct = 0, .dnr = false, .op = 0x01});
    for (size_t i = 0; i < BLOCK; ++i) data[5 * BLOCK + i] = static_cast<uint8_t>(0x5a ^ i);
    ASSERT_EQ(machine.io(0, 0, BlockOp::write, 5 * BLOCK, BLOCK, &data[5 * BLOCK]), 0);
    EXPECT_FALSE(armed());
    EXPECT_EQ(machine.pd_state(1), 0) << "the member stays in the group";
    EXPECT_TRUE(wait_until([&] { return errors(1, 0x006) == before + 3; }));
    read_back(0, 64);
    // Both copies hold the new block.
    std::vector<uint8_t> blk(BLOCK);
    for (size_t d : {size_t{0}, size_t{1}}) {
        DriveStorage& s = machine.drives->drive(d).storage();
        iovec v{blk.data(), BLOCK};
        ASSERT_EQ(s.read(5 * per_block(d), per_block(d), &v, 1), 0);
        EXPECT_EQ(std::memcmp(blk.data(), &data[5 * BLOCK], BLOCK), 0) << "drive " << d;
    }
}

// The engine's printf buffer as the core reads it (set up with the device), while the engine runs:
// the lines printed so far.
struct PrintfLines {
    PrintfLines() {  // only what the test prints from here on
        cudaPrintfGetString(0, seen, 0);
        seen.clear();
    }
    std::vector<std::string> lines() {
        EXPECT_EQ(cudaPrintfGetString(0, seen, 0), 0);
        return seen;
    }
    std::vector<std::string> seen;
};

// The printed lines of a read that every copy fails: the injection (matched, what remains, done),
// the other copy's error completion, each member command that stays failed with its entry, and
// the command that ends in an error; each line ends with a line feed.
TEST_F(EngineInjectTest, DiagnosticLinesNameWhatFailed) {
    PrintfLines ring;
    Injection in;
    in.op = 0x02;
    arm(0, in);
    machine.drives->drive(1).faults().fail_next(0x02, 1, READ_ERROR_DNR);
    std::vector<uint8_t> back(BLOCK);
    EXPECT_NE(machine.io(0, 0, BlockOp::read, 0, BLOCK, back.data()), 0);
    std::vector<std::string> lines;
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (const std::string& l : lines) n += l.find(text) != std::string::npos;
        return n;
    };
    ASSERT_TRUE(wait_until([&] {
        lines = ring.lines();
        return count("Have error") != 0;
    }));
    const std::string pd0 = "PD" + std::to_string(machine.instance(0)) + "(DG0:DSK0) ";
    const std::string pd1 = "PD" + std::to_string(machine.instance(1)) + "(DG0:DSK1) ";
    EXPECT_EQ(count(pd0 + "Inject error matched: "), 1u);
    EXPECT_EQ(count(pd0 + "Inject error remain(0): Status Code=NVME_SC_READ_ERROR(CRD=0)(DNR), rcmdidx="), 1u);
    EXPECT_EQ(count(pd0 + "Inject error done"), 1u);
    EXPECT_EQ(count(pd1 + "returned error: Status Code=NVME_SC_READ_ERROR(CRD=0)(DNR) rcmdidx="), 1u);
    EXPECT_EQ(count(pd0 + "Failed SQE: OP=0x02, SQE0=0x"), 1u);
    EXPECT_EQ(count(pd1 + "Failed SQE: OP=0x02, SQE0=0x"), 1u);
    EXPECT_EQ(count(", err=NVME_SC_READ_ERROR\n"), 1u);
    for (const std::string& l : lines) EXPECT_EQ(l.back(), '\n') << l;
}

TEST_F(EngineInjectTest, CountZeroDisarmsAtOnce) {
    arm(0, {.count = 0});
    EXPECT_TRUE(wait_until([&] { return !armed(); }));
    const size_t before = errors(0, READ_ERROR_DNR);
    read_back(0, 8);
    EXPECT_EQ(errors(0, READ_ERROR_DNR), before);
}

}  // namespace
