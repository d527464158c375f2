// The drive-group queue protocol against a scripted host: completions in ring order with the
// phase flipping at the wrap, the exact SQ head, a completion queue the host keeps full, the
// descriptors' re-initialisation, and the commands the engine refuses.
#include "core/engine/raid_layout.h"
#include "tests/core/engine_device_vars.h"
#include "tests/support/sim_engine_machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t VD_BLOCKS = 1024;

NvmeSqe flush(uint16_t cid, uint32_t nsid = 1) {
    NvmeSqe e;
    e.b[0] = 0x00;
    e.put<uint16_t>(2, cid);
    e.put<uint32_t>(4, nsid);
    return e;
}

// A host that fills the group queues itself.
class ScriptedHostTest : public SimEngineTest {
protected:
    // Takes `n` completions (without writing the head doorbell unless `ack`); false on time-out.
    bool take(NvmeHostQueue& q, int n, std::vector<NvmeCqe>& out, bool ack = true) {
        int got = 0;
        return wait_until([&] {
            got += q.reap([&](const NvmeCqe& c) { out.push_back(c); }, n - got, ack);
            return got == n;
        });
    }
    // One command's completion.
    NvmeCqe one(NvmeHostQueue& q, const NvmeSqe& e) {
        EXPECT_TRUE(q.submit(e));
        std::vector<NvmeCqe> c;
        EXPECT_TRUE(take(q, 1, c));
        return c.empty() ? NvmeCqe{} : c[0];
    }
};

class EngineQueueTest : public ScriptedHostTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.start_engine(3, 5, 2, 30, false));
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID1;
        g.drives = {0, 1};
        g.stripes = VD_BLOCKS;
        ASSERT_EQ(machine.bring_up(g), 0);
        SimGroupLayout ro;
        ro.dg = 1;
        ro.mode = qrapi::DGM_RAID0;
        ro.drives = {2};
        ro.stripes = 256;
        ro.readonly = true;
        ro.dsm_max_nlb = 64;
        ASSERT_EQ(machine.bring_up(ro), 0);
    }
};

TEST_F(EngineQueueTest, CompletionsWrapWithThePhaseAndCarryTheExactSqHead) {
    NvmeHostQueue q = machine.host_queue(0, 1);
    uint16_t cid = 0;
    for (int round = 0; round < 7; ++round) {  // 700 commands: the completion queue wraps once
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.submit(flush(cid++), false));
        q.ring();
        std::vector<NvmeCqe> c;
        ASSERT_TRUE(take(q, 100, c)) << "round " << round;
        std::set<uint16_t> cids;
        for (const NvmeCqe& e : c) {
            EXPECT_EQ(e.sqhd, q.tail()) << "every entry rung was consumed before any completion";
            EXPECT_EQ(e.sqid, 1);
            EXPECT_EQ(e.code(), 0);
            EXPECT_FALSE(e.dnr());
            cids.insert(e.cid);
        }
        EXPECT_EQ(cids.size(), 100u);
        EXPECT_EQ(*cids.begin(), round * 100);
    }
    EXPECT_EQ(q.phase(), 0) << "the host's expected phase flipped at the wrap";
    EXPECT_EQ(q.head(), 700u - 512u);
}

TEST_F(EngineQueueTest, AFullCompletionQueueIsNeverOverrun) {
    NvmeHostQueue q = machine.host_queue(0, 2);
    uint16_t cid = 0;
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(q.submit(flush(cid++), false));
    q.ring();
    std::vector<NvmeCqe> c;
    ASSERT_TRUE(take(q, 300, c, false));  // the head doorbell stays at 0
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(q.submit(flush(cid++), false));
    q.ring();
    ASSERT_TRUE(take(q, 211, c, false)) << "511 entries fill the queue";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(q.reap([](const NvmeCqe&) {}, 1000, false), 0) << "nothing past a full queue";
    EXPECT_EQ(q.peek(0).cid, 0) << "the oldest entry was not overwritten";
    EXPECT_EQ(q.peek(0).status & 1, 1);
    q.ack_head();
    ASSERT_TRUE(take(q, 89, c));
    std::set<uint16_t> cids;
    for (const NvmeCqe& e : c) cids.insert(e.cid);
    EXPECT_EQ(cids.size(), 600u) << "each command completed once";
}

TEST_F(EngineQueueTest, QueuesKeepTheirPlaceAcrossLaunchesUntilReset) {
    NvmeHostQueue q = machine.host_queue(0, 1);
    std::vector<NvmeCqe> c;
    for (uint16_t i = 0; i < 10; ++i) ASSERT_TRUE(q.submit(flush(i)));
    ASSERT_TRUE(take(q, 10, c));
    // A launch without a reset goes on where the last one stopped.
    ASSERT_TRUE(machine.launcher_pause().ok());
    ASSERT_TRUE(machine.launcher_resume(machine.resume_info({}, false)).ok());
    for (uint16_t i = 10; i < 15; ++i) ASSERT_TRUE(q.submit(flush(i)));
    c.clear();
    ASSERT_TRUE(take(q, 5, c));
    EXPECT_EQ(c.back().sqhd, 15);
    // A reset: the host's tail and the completion queue start at 0, and so does the engine.
    ASSERT_TRUE(machine.launcher_pause().ok());
    const int i = qorin_dg_queue_index(0, 1);
    std::memset(machine.arena().at(machine.arena().mem_addrs().dg_cqs[0][i], QORIN_CQ_LEN), 0, QORIN_CQ_LEN);
    auto* dbs = reinterpret_cast<uint32_t*>(machine.arena().at(machine.arena().mem_addrs().dg_dbs[0], 4096));
    dbs[2] = dbs[3] = 0;
    ASSERT_TRUE(machine.launcher_resume(machine.resume_info({0}, true)).ok());
    NvmeHostQueue fresh = machine.host_queue(0, 1);
    for (uint16_t k = 0; k < 3; ++k) ASSERT_TRUE(fresh.submit(flush(100 + k)));
    c.clear();
    ASSERT_TRUE(take(fresh, 3, c));
    EXPECT_EQ(c[0].cid, 100);
    EXPECT_EQ(c.back().sqhd, 3);
}

TEST_F(EngineQueueTest, DataOfAScriptedHostRoundTrips) {
    NvmeHostQueue q = machine.host_queue(0, 2);
    ArenaPages pages = machine.kern_pages();
    qorin_addr_t data[3], list = pages.take(), back[3], back_list = pages.take();
    for (int k = 0; k < 3; ++k) {
        data[k] = pages.take();
        back[k] = pages.take();
        std::memset(pages.host(data[k]), 0x30 + k, 4096);
    }
    reinterpret_cast<uint64_t*>(pages.host(list))[0] = data[1];
    reinterpret_cast<uint64_t*>(pages.host(list))[1] = data[2];
    reinterpret_cast<uint64_t*>(pages.host(back_list))[0] = back[1];
    reinterpret_cast<uint64_t*>(pages.host(back_list))[1] = back[2];
    EXPECT_EQ(one(q, NvmeSqe::io(0x01, 1, 1, 700, 3, data[0], list)).code(), 0);
    EXPECT_EQ(one(q, NvmeSqe::io(0x02, 2, 1, 700, 3, back[0], back_list)).code(), 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(std::memcmp(pages.host(back[k]), pages.host(data[k]), 4096), 0) << k;
}

TEST_F(EngineQueueTest, CommandsTheEngineRefuses) {
    NvmeHostQueue q0 = machine.host_queue(0, 1), q1 = machine.host_queue(1, 1);
    ArenaPages pages = machine.kern_pages();
    const qorin_addr_t page = pages.take(), list = pages.take();
    auto* entries = reinterpret_cast<uint64_t*>(pages.host(list));
    for (int k = 0; k < 512; ++k) entries[k] = pages.take();
    NvmeSqe bad_opcode = NvmeSqe::io(0x05, 1, 1, 0, 1, page, 0);
    NvmeSqe sgl = NvmeSqe::io(0x02, 2, 1, 0, 1, page, 0);
    sgl.b[1] = 0x40;
    NvmeSqe dsm;
    dsm.b[0] = 0x09;
    dsm.put<uint32_t>(4, 1);
    dsm.put<uint64_t>(24, page);
    dsm.put<uint32_t>(44, 1u << 2);
    struct Case {
        const char* what;
        NvmeHostQueue* q;
        NvmeSqe e;
        uint16_t code;  // sc | sct << 8
    } cases[] = {
        {"unknown opcode", &q0, bad_opcode, 0x01},
        {"absent namespace", &q0, NvmeSqe::io(0x02, 3, 2, 0, 1, page, 0), 0x0B},
        {"namespace 0", &q0, NvmeSqe::io(0x02, 4, 0, 0, 1, page, 0), 0x0B},
        {"past the VD", &q0, NvmeSqe::io(0x02, 5, 1, VD_BLOCKS - 1, 2, page, page), 0x80},
        {"offset in PRP1", &q0, NvmeSqe::io(0x02, 6, 1, 0, 1, page + 512, 0), 0x13},
        {"514 pages", &q0, NvmeSqe::io(0x02, 7, 1, 0, 514, page, list), 0x02},
        {"a list that would chain", &q0, NvmeSqe::io(0x02, 8, 1, 0, 5, page, list + 4072), 0x02},
        {"SGL", &q0, sgl, 0x02},
        {"write to a read-only group", &q1, NvmeSqe::io(0x01, 9, 1, 0, 1, page, 0), 0x20},
        {"deallocate on a read-only group", &q1, dsm, 0x20},
    };
    for (Case& c : cases) {
        const NvmeCqe r = one(*c.q, c.e);
        EXPECT_EQ(r.code(), c.code) << c.what;
        EXPECT_TRUE(r.dnr()) << c.what;
    }
    EXPECT_EQ(one(q1, NvmeSqe::io(0x02, 10, 1, 0, 1, page, 0)).code(), 0) << "reads of a read-only group";
}

// A degraded RAID 5 group (member 2 missing) for commands whose pages are outside the P2G table.
class EnginePoolPageTest : public ScriptedHostTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.start_engine(3, 5, 2, 30, false));
        SimGroupLayout g;
        g.mode = qrapi::DGM_RAID5;
        g.drives = {0, 1, 2};
        g.stripes = 256;
        g.pd_state = {{2, qrapi::PDS_MISSING}};
        ASSERT_EQ(machine.bring_up(g), 0);
    }
};

// Hides a host page from the engine's P2G look-up while it lives, as a page of no pool.
class HiddenFromP2G {
public:
    explicit HiddenFromP2G(uint64_t page) {
        uint32_t slot = static_cast<uint32_t>((page >> 12) & (P2G_BUCKETS - 1));
        while ((P2GTable.slots[slot].page_link_lo & ~uint64_t{0xFFF}) != page) {
            const P2GSlot& e = P2GTable.slots[slot];
            slot = P2G_BUCKETS + static_cast<uint32_t>((e.page_link_lo & 0xFFF) | (e.gpu_link_hi & 0xFFF) << 12);
        }
        word_ = &P2GTable.slots[slot].page_link_lo;
        saved_ = *word_;
        store((saved_ & 0xFFF) | uint64_t{1} << 62);  // a page no pool holds
    }
    ~HiddenFromP2G() { store(saved_); }

private:
    // Through the copy engine on a stream of its own, as the host changes what running grids read.
    void store(uint64_t value) {
        cudaStream_t s = nullptr;
        EXPECT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
        EXPECT_EQ(cudaMemcpyAsync(word_, &value, sizeof(value), cudaMemcpyHostToDevice, s), cudaSuccess);
        EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
        EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    }

    uint64_t* word_;
    uint64_t saved_;
};

// Pages outside P2G may only be handed to members: a healthy block reads straight into one, a
// block that must be reconstructed into one asks the host to retry with pool pages (no DNR), and a
// parity write whose data the engine cannot reach is refused as a translation fault of its member.
TEST_F(EnginePoolPageTest, PagesOutsideP2GOnlyGoToMembers) {
    RaidGeom g;
    ASSERT_TRUE(raid_geom_make(DGM_RAID5, 3, 0, 512, &g));
    auto member_of = [&](uint64_t b) {
        const BlockLoc l = raid_locate(g, b);
        return raid_data_member(g, raid_rotation(g, l.r, nullptr, 0), l.j);
    };
    const uint64_t lost = member_of(0) == 2 ? 0 : 1, kept = 1 - lost;
    ASSERT_EQ(member_of(lost), 2u);
    const int kept_inst = machine.instance(member_of(kept));

    NvmeHostQueue q = machine.host_queue(0, 1);
    ArenaPages pages = machine.kern_pages();
    const qorin_addr_t data[2] = {pages.take(), pages.take()}, back = pages.take();
    std::memset(pages.host(data[0]), 0x11, 4096);
    std::memset(pages.host(data[1]), 0x22, 4096);
    ASSERT_EQ(one(q, NvmeSqe::io(0x01, 1, 1, 0, 2, data[0], data[1])).code(), 0);
    auto dma_errors = [&] { return std::atomic_ref<uint32_t>(machine.priv_ipc().pd_dma_errors[kept_inst]).load(); };
    const uint32_t errors = dma_errors();
    {
        HiddenFromP2G hidden(back);
        NvmeCqe c = one(q, NvmeSqe::io(0x02, 2, 1, kept, 1, back, 0));
        EXPECT_EQ(c.code(), 0) << "read by the member alone";
        EXPECT_EQ(std::memcmp(pages.host(back), pages.host(data[kept]), 4096), 0);
        c = one(q, NvmeSqe::io(0x02, 3, 1, lost, 1, back, 0));
        EXPECT_EQ(c.code(), 0x82);
        EXPECT_EQ(c.crd(), 1u);
        EXPECT_FALSE(c.dnr()) << "the host retries with pool pages";
        std::memset(pages.host(back), 0x33, 4096);
        c = one(q, NvmeSqe::io(0x01, 4, 1, kept, 1, back, 0));
        EXPECT_EQ(c.code(), 0x04);
        EXPECT_TRUE(c.dnr());
    }
    EXPECT_EQ(dma_errors(), errors + 1);
    for (const uint64_t b : {kept, lost}) {
        ASSERT_EQ(one(q, NvmeSqe::io(0x02, static_cast<uint16_t>(5 + b), 1, b, 1, back, 0)).code(), 0);
        EXPECT_EQ(std::memcmp(pages.host(back), pages.host(data[b]), 4096), 0) << "the refused write changed nothing";
    }
}

}  // namespace
