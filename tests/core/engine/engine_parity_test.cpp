// The engine's parity against the kernel routines, byte for byte: P and Q for 1 to 30 data pages,
// partial stripes, read-modify-write, and every reconstruction of one and of two lost pages; then
// each implementation on its own (the GPU's words, the host's SSE2 and AVX2 vectors) over every
// source count, runs of zero pages, unaligned pages and every position, and each lane type's
// product by every constant.
#include "core/engine/gf_parity.h"
#include "kernel/raid_parity.h"
#include "sim/kernel/kernel_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <type_traits>
#include <utility>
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

// Each implementation against the kernel routines, whichever one the CPU and the build pick.
template <class Path>
class ParityPathTest : public EngineParityTest {
protected:
    void SetUp() override {
        if (std::is_same_v<Path, GfAvx2> && !__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
        EngineParityTest::SetUp();
        // Every page once more at an 8-byte offset, where no vector load is aligned.
        odd.reset(static_cast<uint64_t*>(std::aligned_alloc(PAGE, (pages.size() + 3) * PAGE + PAGE)));
        for (size_t i = 0; i < pages.size(); ++i) std::memcpy(odd_page(static_cast<int>(i)), page(static_cast<int>(i)), PAGE);
    }
    uint64_t* odd_page(int i) { return odd.get() + 1 + static_cast<size_t>(i) * (PAGE / 8); }
    // Kernel P and Q of a source list where null stands for a zero page.
    void kernel_pq(const std::vector<const uint64_t*>& data, uint64_t* p, uint64_t* q) {
        std::vector<void*> srcs;
        for (const uint64_t* d : data) srcs.push_back(const_cast<uint64_t*>(d != nullptr ? d : zero.get()));
        qorin_pq(srcs.data(), p, q, static_cast<int32_t>(srcs.size()), 0);
    }

    Page odd, zero = new_page();
};

using Paths = testing::Types<GfWords, GfSse2, GfAvx2, GfHost>;
TYPED_TEST_SUITE(ParityPathTest, Paths);

TYPED_TEST(ParityPathTest, PAndQOfEverySourceCountAndZeroRun) {
    constexpr int MAX_COUNT = 31;  // 32 members, one of them P
    Page kp = new_page(), kq = new_page(), p = new_page(), q = new_page();
    // Which positions are zero pages: none, the bottom ones (a partial stripe's shift), the top
    // ones (Horner starts on zeros), every other one, all.
    const std::function<bool(int, int)> zero_runs[] = {
        [](int, int) { return false; },
        [](int j, int d) { return j < d / 2; },
        [](int j, int d) { return j >= d - d / 2; },
        [](int j, int) { return j % 2 == 1; },
        [](int, int) { return true; },
    };
    for (bool unaligned : {false, true}) {
        for (int d = 1; d <= MAX_COUNT; ++d) {
            for (size_t z = 0; z < std::size(zero_runs); ++z) {
                SCOPED_TRACE(testing::Message() << "count " << d << " zero run " << z << " unaligned " << unaligned);
                std::vector<const uint64_t*> data(d), ref(d);
                for (int j = 0; j < d; ++j) {
                    ref[j] = zero_runs[z](j, d) ? nullptr : this->page(j);
                    data[j] = ref[j] == nullptr ? nullptr : unaligned ? this->odd_page(j) : this->page(j);
                }
                this->kernel_pq(ref, kp.get(), kq.get());
                uint64_t* out_p = unaligned ? this->odd_page(MAX_D + 1) : p.get();
                uint64_t* out_q = unaligned ? this->odd_page(MAX_D + 2) : q.get();
                TypeParam::pq(out_p, out_q, data.data(), d);
                EXPECT_TRUE(this->same(out_p, kp.get()));
                EXPECT_TRUE(this->same(out_q, kq.get()));
                std::memset(out_p, 0xa5, PAGE);
                TypeParam::pq(out_p, nullptr, data.data(), d);  // RAID 5
                EXPECT_TRUE(this->same(out_p, kp.get()));
                std::memset(out_q, 0xa5, PAGE);
                TypeParam::pq(nullptr, out_q, data.data(), d);  // Q alone, as a fix of Q rewrites it
                EXPECT_TRUE(this->same(out_q, kq.get()));
            }
        }
    }
}

TYPED_TEST(ParityPathTest, UpdateAtEveryPosition) {
    constexpr int D = 31;
    Page p = new_page(), q = new_page(), kp = new_page(), kq = new_page();
    std::vector<const uint64_t*> data(D);
    for (int j = 0; j < D; ++j) data[j] = this->page(j);
    this->kernel_pq(data, p.get(), q.get());
    // Every position (2^j past the doublings that fit a byte), with written, deallocated and
    // first-written (old zeros) pages in turn.
    for (int j = 0; j < D; ++j) {
        SCOPED_TRACE(j);
        const uint64_t* next = j % 3 == 0 ? nullptr : this->page(MAX_D + 1 + j % 5);
        TypeParam::update(p.get(), q.get(), data[j], next, static_cast<unsigned>(j));
        data[j] = next;
        this->kernel_pq(data, kp.get(), kq.get());
        EXPECT_TRUE(this->same(p.get(), kp.get()));
        EXPECT_TRUE(this->same(q.get(), kq.get()));
    }
    // One parity alone.
    TypeParam::update(p.get(), nullptr, data[9], this->page(0), 9);
    TypeParam::update(nullptr, q.get(), data[9], this->page(0), 9);
    data[9] = this->page(0);
    this->kernel_pq(data, kp.get(), kq.get());
    EXPECT_TRUE(this->same(p.get(), kp.get()));
    EXPECT_TRUE(this->same(q.get(), kq.get()));
}

TYPED_TEST(ParityPathTest, EveryLossIsRebuilt) {
    Page p = new_page(), q = new_page(), ox = new_page(), oy = new_page();
    for (int d : {1, 2, 3, 9, 31}) {
        SCOPED_TRACE(d);
        std::vector<const uint64_t*> data(d), ref(d);
        for (int j = 0; j < d; ++j) {
            ref[j] = j % 4 == 2 ? nullptr : this->page(j);  // zero pages among them
            data[j] = ref[j] == nullptr ? nullptr : this->odd_page(j);
        }
        this->kernel_pq(ref, p.get(), q.get());
        for (int x = 0; x < d; ++x) {
            std::vector<const uint64_t*> lost(data);
            lost[x] = this->page(MAX_D + 1);  // whatever a lost position holds is not read
            const uint64_t* want_x = data[x] != nullptr ? data[x] : this->zero.get();
            TypeParam::recon_p(ox.get(), lost.data(), d, x, p.get());
            EXPECT_TRUE(this->same(ox.get(), want_x)) << "from P, lost " << x;
            TypeParam::recon_q(ox.get(), lost.data(), d, x, q.get());
            EXPECT_TRUE(this->same(ox.get(), want_x)) << "from Q, lost " << x;
            for (int y = x + 1; y < d; ++y) {
                lost[y] = this->page(MAX_D + 2);
                const uint64_t* want_y = data[y] != nullptr ? data[y] : this->zero.get();
                TypeParam::recon_pq(ox.get(), oy.get(), lost.data(), d, x, y, p.get(), q.get());
                EXPECT_TRUE(this->same(ox.get(), want_x) && this->same(oy.get(), want_y))
                    << "lost " << x << " and " << y;
                lost[y] = data[y];
            }
        }
    }
}

// Every lane type's product by every constant against a multiplication written out bit by bit.
template <class W>
inline __attribute__((always_inline)) void scale_page(uint64_t* page, uint8_t c) {
    const typename GfLane<W>::Scale by(c);
    for (unsigned w = 0; w < GF_PAGE_WORDS; w += GfLane<W>::WORDS) {
        W v[1];
        GfLane<W>::load(v[0], page, w);
        by(v);
        GfLane<W>::store(page, w, v[0]);
    }
}
__attribute__((target("avx2"))) void scale_page_avx2(uint64_t* page, uint8_t c) { scale_page<gf_v32>(page, c); }

uint8_t product(uint8_t a, uint8_t b) {
    unsigned r = 0, x = a;
    for (; b != 0; b >>= 1, x <<= 1) {
        if (b & 1) r ^= x;
    }
    for (int bit = 14; bit >= 8; --bit)
        if (r & (1u << bit)) r ^= 0x11du << (bit - 8);
    return static_cast<uint8_t>(r);
}

TEST(GfScaleTest, EveryLaneTypeMultipliesByEveryConstant) {
    const std::pair<const char*, void (*)(uint64_t*, uint8_t)> lanes[] = {
        {"words", scale_page<uint64_t>},
        {"16-byte vectors", scale_page<gf_v16>},
        {"32-byte vectors", __builtin_cpu_supports("avx2") ? scale_page_avx2 : nullptr},
    };
    Page page = new_page();
    auto* bytes = reinterpret_cast<uint8_t*>(page.get());
    for (const auto& [name, scale] : lanes) {
        if (scale == nullptr) continue;
        for (unsigned c = 0; c < 256; ++c) {
            for (size_t i = 0; i < PAGE; ++i) bytes[i] = static_cast<uint8_t>(i * 7);  // every byte, in every position
            scale(page.get(), static_cast<uint8_t>(c));
            size_t wrong = 0;
            for (size_t i = 0; i < PAGE; ++i)
                wrong += bytes[i] != product(static_cast<uint8_t>(i * 7), static_cast<uint8_t>(c));
            EXPECT_EQ(wrong, 0u) << name << " times " << c;
        }
    }
}

}  // namespace
