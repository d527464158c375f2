// The engine's parity against the kernel routines, byte for byte: P and Q for 1 to 30 data pages,
// partial stripes, read-modify-write, and every reconstruction of one and of two lost pages.
#include "core/engine/gf_parity.h"
#include "kernel/raid_parity.h"
#include "sim/kernel/kernel_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr size_t PAGE = 4096;
constexpr int MAX_D = 30;

struct PageFree {
    void operator()(uint64_t* p) const { std::free(p); }
};
using Page = std::unique_ptr<uint64_t, PageFree>;

Page new_page() {
    Page p(static_cast<uint64_t*>(std::aligned_alloc(PAGE, PAGE)));
    std::memset(p.get(), 0, PAGE);
    return p;
}

class EngineParityTest : public testing::Test {
protected:
    void SetUp() override {
        kernel_sim_reset();
        qorin_cpu_arch_init();
        std::mt19937_64 rng(20);
        for (int i = 0; i < MAX_D + 6; ++i) {
            pages.push_back(new_page());
            for (size_t w = 0; w < PAGE / 8; ++w) pages.back().get()[w] = rng();
        }
    }
    uint64_t* page(int i) { return pages[static_cast<size_t>(i)].get(); }
    static bool same(const uint64_t* a, const uint64_t* b) { return std::memcmp(a, b, PAGE) == 0; }

    std::vector<Page> pages;
};

TEST_F(EngineParityTest, PAndQMatchTheKernelRoutines) {
    Page p = new_page(), q = new_page(), kp = new_page(), kq = new_page(), kx = new_page();
    for (int d = 1; d <= MAX_D; ++d) {
        SCOPED_TRACE(d);
        std::vector<const uint64_t*> data(pages.size());
        std::vector<void*> srcs(pages.size());
        for (int j = 0; j < d; ++j) {
            data[j] = page(j);
            srcs[j] = page(j);
        }
        gf_pq(p.get(), q.get(), data.data(), d);
        qorin_pq(srcs.data(), kp.get(), kq.get(), d, 0);
        qorin_xor(srcs.data(), kx.get(), d);
        EXPECT_TRUE(same(p.get(), kp.get()));
        EXPECT_TRUE(same(p.get(), kx.get()));
        EXPECT_TRUE(same(q.get(), kq.get()));
        gf_pq(p.get(), nullptr, data.data(), d);  // RAID 5: P alone
        EXPECT_TRUE(same(p.get(), kx.get()));
        // The kernel's shift s: a partial stripe whose first s positions are zero.
        const int s = d / 2;
        gf_pq(p.get(), q.get(), data.data(), d);
        std::vector<const uint64_t*> partial(data);
        for (int j = 0; j < s; ++j) partial[j] = nullptr;
        gf_pq(p.get(), q.get(), partial.data(), d);
        qorin_pq(srcs.data() + s, kp.get(), kq.get(), d - s, s);
        EXPECT_TRUE(same(p.get(), kp.get()));
        EXPECT_TRUE(same(q.get(), kq.get()));
    }
}

TEST_F(EngineParityTest, ReadModifyWriteGivesTheSameParity) {
    Page p = new_page(), q = new_page(), fp = new_page(), fq = new_page();
    const int d = 12;
    std::vector<const uint64_t*> data(d);
    for (int j = 0; j < d; ++j) data[j] = page(j);
    gf_pq(p.get(), q.get(), data.data(), d);
    for (int j : {0, 3, 7, 8, 11}) {
        gf_update(p.get(), q.get(), data[j], page(MAX_D + j % 5), static_cast<unsigned>(j));
        data[j] = page(MAX_D + j % 5);
    }
    gf_pq(fp.get(), fq.get(), data.data(), d);
    EXPECT_TRUE(same(p.get(), fp.get()));
    EXPECT_TRUE(same(q.get(), fq.get()));
    gf_update(p.get(), nullptr, data[5], page(MAX_D + 4), 5);  // RAID 5: P alone
    data[5] = page(MAX_D + 4);
    gf_pq(fp.get(), nullptr, data.data(), d);
    EXPECT_TRUE(same(p.get(), fp.get()));
    gf_update(p.get(), nullptr, data[2], nullptr, 2);  // deallocated: the new data is zeros
    data[2] = nullptr;
    gf_pq(fp.get(), nullptr, data.data(), d);
    EXPECT_TRUE(same(p.get(), fp.get()));
}

TEST_F(EngineParityTest, EveryOneAndTwoPageLossIsRebuilt) {
    Page p = new_page(), q = new_page(), ox = new_page(), oy = new_page();
    for (int d = 1; d <= MAX_D; ++d) {
        SCOPED_TRACE(d);
        std::vector<void*> srcs(d);
        std::vector<const uint64_t*> data(d);
        for (int j = 0; j < d; ++j) {
            srcs[j] = page(j);
            data[j] = page(j);
        }
        qorin_pq(srcs.data(), p.get(), q.get(), d, 0);
        for (int x = 0; x < d; ++x) {
            std::vector<const uint64_t*> lost(data);
            lost[x] = page(MAX_D + 1);  // whatever a lost position holds is not read
            gf_recon_p(ox.get(), lost.data(), d, x, p.get());
            EXPECT_TRUE(same(ox.get(), page(x))) << "from P, lost " << x;
            gf_recon_q(ox.get(), lost.data(), d, x, q.get());
            EXPECT_TRUE(same(ox.get(), page(x))) << "from Q, lost " << x;
            for (int y = x + 1; y < d; ++y) {
                lost[y] = page(MAX_D + 2);
                gf_recon_pq(ox.get(), oy.get(), lost.data(), d, x, y, p.get(), q.get());
                EXPECT_TRUE(same(ox.get(), page(x)) && same(oy.get(), page(y))) << "lost " << x << " and " << y;
                lost[y] = data[y];
            }
        }
    }
}

}  // namespace
