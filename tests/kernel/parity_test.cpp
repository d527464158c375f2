// Parity library: every variant against the portable routines, known vectors, refusals, the
// routine choice by CPU feature, and an independent GF(2^8) check by table-based recovery.
#include "kernel/raid_parity.h"
#include "kernel/raid_parity_routines.h"
#include "sim/kernel/kernel_sim.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t PAGE = QORIN_PARITY_PAGE_SIZE;
// One more than the largest count the AVX2 routines accept, so the same array serves both the
// accepted counts and the refusal at 32.
constexpr int MAX_SOURCES = 32;

// Pages come from std::aligned_alloc, so they must go back through std::free; the default delete
// would be undefined behaviour.
struct PageFree {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Page = std::unique_ptr<uint8_t, PageFree>;

Page new_page(uint8_t fill)
{
    // Page alignment satisfies aligned SIMD loads and stores, and the size equals the alignment
    // because aligned_alloc wants a multiple of it.
    Page p(static_cast<uint8_t*>(std::aligned_alloc(PAGE, PAGE)));
    std::memset(p.get(), fill, PAGE);
    return p;
}

// One implementation pair under test. The avx2 flag decides both whether the machine can run the
// row and how many FPU sections it should open.
struct Variant {
    const char* name;
    qorin_xor_fn* xor_fn;
    qorin_pq_fn* pq_fn;
    bool avx2;
};

const Variant VARIANTS[] = {
    {"portable", qorin_xor_simple_compat, qorin_xor_syndrome_compat, false},
    {"sse2", qorin_xor_simple_sse, qorin_xor_syndrome_sse, false},
    {"avx2", qorin_xor_blocks_avx, qorin_r6_blocks_avx, true},
};

bool skip_variant(const Variant& v)
{
    return v.avx2 && !kernel_sim_machine_has_avx2();
}

class ParityTest : public ::testing::Test {
protected:
    // The fixed seed gives the same source bytes on each run, and the pages differ from one
    // another, so a skipped or swapped source shows up in the result. The reset also lets a test
    // compare the section count with 0 directly.
    void SetUp() override
    {
        kernel_sim_reset();
        std::mt19937_64 rng(13);
        for (int i = 0; i < MAX_SOURCES; i++) {
            pages.push_back(new_page(0));
            auto* words = reinterpret_cast<uint64_t*>(pages.back().get());
            for (size_t w = 0; w < PAGE / 8; w++)
                words[w] = rng();
            srcs[i] = pages.back().get();
        }
    }
    // Runs after each test in the fixture, so FPU misuse fails a test even when its bytes came out
    // right.
    void TearDown() override { EXPECT_FALSE(kernel_sim_fpu_misused()); }

    // Replaces the random data with constant pages, so a whole result page can be checked against
    // one byte. bytes needs at least count entries; sources past count keep their old contents.
    void fill_sources(int count, const std::vector<uint8_t>& bytes)
    {
        for (int i = 0; i < count; i++)
            std::memset(srcs[i], bytes[i], PAGE);
    }

    std::vector<Page> pages;
    // Borrowed pointers into pages, in the form the routines take. Growth of the vector moves the
    // owners but not the pages, so these stay valid.
    std::array<void*, MAX_SOURCES> srcs{};
};

bool all_bytes(const uint8_t* page, uint8_t value)
{
    for (size_t b = 0; b < PAGE; b++)
        if (page[b] != value)
            return false;
    return true;
}

// FPU sections one call opens: one per AVX2 chunk, one per SSE2 call, none for a plain copy.
uint64_t expected_sections(const Variant& v, int count, bool pq)
{
    if (v.xor_fn == qorin_xor_simple_compat)
        return 0;
    // XOR of one source is just a copy, while P and Q for one source still go through the vector
    // code and open a section.
    if (count == 1 && !pq)
        return 0;
    if (!v.avx2)
        return 1;
    // A chunk holds at most 11 sources: 11 need one section, 12 need two, 23 to 31 need three.
    return count <= 11 ? 1 : count <= 22 ? 2 : 3;
}

TEST_F(ParityTest, EveryVariantGivesThePortableBytesForEveryCountAndShift)
{
    auto want_x = new_page(0), want_p = new_page(0), want_q = new_page(0);
    auto x = new_page(0), p = new_page(0), q = new_page(0);
    for (const Variant& v : VARIANTS) {
        if (skip_variant(v)) {
            std::cout << "[  SKIPPED ] " << v.name << ": this machine has no AVX2\n";
            continue;
        }
        for (int count = 1; count <= QORIN_AVX_COUNT_MAX; count++) {
            SCOPED_TRACE(std::string(v.name) + " count " + std::to_string(count));
            qorin_xor_simple_compat(srcs.data(), want_x.get(), count);
            std::memset(x.get(), 0x5a, PAGE);  // a destination is overwritten, never accumulated
            // The counter runs on across calls, so the difference around one call is what gets
            // compared.
            uint64_t before = kernel_sim_fpu_sections();
            v.xor_fn(srcs.data(), x.get(), count);
            EXPECT_EQ(kernel_sim_fpu_sections() - before, expected_sections(v, count, false));
            ASSERT_EQ(0, std::memcmp(want_x.get(), x.get(), PAGE));
            // -3 checks that a negative shift acts as 0; 1 and 7 move the starting power of two in
            // Q, which leaves P unchanged.
            for (int shift : {-3, 0, 1, 7}) {
                SCOPED_TRACE("shift " + std::to_string(shift));
                qorin_xor_syndrome_compat(srcs.data(), want_p.get(), want_q.get(), count, shift);
                std::memset(p.get(), 0x5a, PAGE);
                std::memset(q.get(), 0xa5, PAGE);
                before = kernel_sim_fpu_sections();
                v.pq_fn(srcs.data(), p.get(), q.get(), count, shift);
                EXPECT_EQ(kernel_sim_fpu_sections() - before, expected_sections(v, count, true));
                ASSERT_EQ(0, std::memcmp(want_p.get(), p.get(), PAGE));
                ASSERT_EQ(0, std::memcmp(want_q.get(), q.get(), PAGE));
            }
        }
    }
    // Accepted counts must not log anything, whichever variant ran.
    EXPECT_TRUE(kernel_sim_log().empty());
}

TEST_F(ParityTest, KnownVectors)
{
    struct Case {
        std::vector<uint8_t> sources;
        int shift;
        uint8_t p, q;
    };
    // P is the XOR of the sources and Q weights source i by 2^(shift + i). For {0x01, 0x01} with
    // shift 1, P is 1 ^ 1 = 0 and Q is 2 ^ 4 = 6.
    const Case cases[] = {
        {{0x00, 0x80}, 0, 0x80, 0x1d},  // 2 * 0x80 wraps to the polynomial
        {{0x80}, 1, 0x80, 0x1d},
        {{0x01, 0x01}, 0, 0x00, 0x03},
        {{0x01, 0x01}, 1, 0x00, 0x06},
        {{0x37}, 0, 0x37, 0x37},
        {{0x40}, 1, 0x40, 0x80},
        {{0x01, 0x01}, -3, 0x00, 0x03},  // a negative shift is shift 0
    };
    auto p = new_page(0), q = new_page(0), x = new_page(0);
    for (const Variant& v : VARIANTS) {
        if (skip_variant(v))
            continue;
        for (const Case& c : cases) {
            int count = static_cast<int>(c.sources.size());
            SCOPED_TRACE(std::string(v.name) + " count " + std::to_string(count) + " shift " +
                         std::to_string(c.shift) + " first byte " + std::to_string(c.sources[0]));
            fill_sources(count, c.sources);
            v.pq_fn(srcs.data(), p.get(), q.get(), count, c.shift);
            EXPECT_TRUE(all_bytes(p.get(), c.p));
            EXPECT_TRUE(all_bytes(q.get(), c.q));
            // Plain XOR is the same sum as P, so the P column serves as its expected value as
            // well.
            v.xor_fn(srcs.data(), x.get(), count);
            EXPECT_TRUE(all_bytes(x.get(), c.p));
        }
    }
}

TEST_F(ParityTest, RefusedCountsLogAndWriteNothing)
{
    if (!kernel_sim_machine_has_avx2())
        GTEST_SKIP() << "this machine has no AVX2: the AVX2 refusals are checked where it has";
    // Three different fills, none of them zero, so a page that was cleared or written with
    // another's data would be noticed.
    auto x = new_page(0x11), p = new_page(0x22), q = new_page(0x33);
    // These lie just outside the accepted range of 1 to 31 at both ends, plus a negative count.
    for (int count : {0, 32, -1}) {
        qorin_xor_blocks_avx(srcs.data(), x.get(), count);
        qorin_r6_blocks_avx(srcs.data(), p.get(), q.get(), count, 0);
    }
    EXPECT_TRUE(all_bytes(x.get(), 0x11));
    EXPECT_TRUE(all_bytes(p.get(), 0x22));
    EXPECT_TRUE(all_bytes(q.get(), 0x33));
    // A refusal has to happen before the FPU section is opened.
    EXPECT_EQ(kernel_sim_fpu_sections(), 0u);
    std::vector<KernelSimLogLine> want;
    // Built in the order of the calls above, since the log is compared as a sequence: for each
    // count, the XOR line and then the P/Q line.
    for (int count : {0, 32, -1}) {
        want.push_back({'E', "XORAVX: Invalid source count: " + std::to_string(count) + "\n"});
        want.push_back({'E', "R6AVX: Invalid source count: " + std::to_string(count) + "\n"});
    }
    EXPECT_EQ(kernel_sim_log(), want);
}

TEST_F(ParityTest, Sse2XorRefusesOnlyZeroSources)
{
    auto x = new_page(0x11), want = new_page(0);
    qorin_xor_simple_sse(srcs.data(), x.get(), 0);
    EXPECT_TRUE(all_bytes(x.get(), 0x11));
    EXPECT_EQ(kernel_sim_log(), (std::vector<KernelSimLogLine>{{'E', "Invalid source page number\n"}}));

    // 32 sources, which the AVX2 routine turns away, are valid here.
    // ArchInitChoosesByVendorAndFeatures relies on this difference.
    qorin_xor_simple_sse(srcs.data(), x.get(), MAX_SOURCES);
    qorin_xor_simple_compat(srcs.data(), want.get(), MAX_SOURCES);
    EXPECT_EQ(0, std::memcmp(want.get(), x.get(), PAGE));
}

// Which routines qorin_cpu_arch_init installs, told apart by what the entry points do with 32
// sources: the AVX2 routine refuses them, the SSE2 routine XORs them. Nothing here runs AVX2 code.
TEST_F(ParityTest, ArchInitChoosesByVendorAndFeatures)
{
    struct Case {
        const char* name;
        KernelSimCpu cpu;
        std::vector<std::string> queries;
        bool avx2;
    };
    // The query lists pin the order of the checks and where they stop. An Intel CPU ends the
    // search at the vendor question, and otherwise the first missing feature ends it. AVX2 is
    // chosen only for a non-Intel CPU with avx, avx2 and osxsave.
    const Case cases[] = {
        {"intel with everything", {true, true, true, true, true}, {"popcnt", "intel"}, false},
        {"no osxsave", {true, true, true, false, false}, {"popcnt", "intel", "avx", "avx2", "osxsave"}, false},
        {"no avx", {false, false, true, true, false}, {"popcnt", "intel", "avx"}, false},
        {"no avx2", {true, true, false, true, false}, {"popcnt", "intel", "avx", "avx2"}, false},
        {"non-intel with everything", {true, true, true, true, false},
         {"popcnt", "intel", "avx", "avx2", "osxsave"}, true},
    };
    auto x = new_page(0x11), p = new_page(0x22), q = new_page(0x33), want = new_page(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: reset drops the previous case's log and queries, the forced CPU must
        // be in place before init asks about it, and the entry points use what init installed.
        kernel_sim_reset();
        kernel_sim_force_cpu(c.cpu);
        qorin_cpu_arch_init();
        EXPECT_EQ(kernel_sim_cpu_queries(), c.queries);
        // An earlier case may have XORed into x, and the refusal check needs the known fill back.
        std::memset(x.get(), 0x11, PAGE);
        qorin_xor(srcs.data(), x.get(), MAX_SOURCES);
        qorin_pq(srcs.data(), p.get(), q.get(), MAX_SOURCES, 0);
        if (c.avx2) {
            EXPECT_TRUE(all_bytes(x.get(), 0x11));
            // One refusal from qorin_xor and one from qorin_pq.
            EXPECT_EQ(kernel_sim_log().size(), 2u);
        } else {
            qorin_xor_simple_compat(srcs.data(), want.get(), MAX_SOURCES);
            EXPECT_EQ(0, std::memcmp(want.get(), x.get(), PAGE));
            EXPECT_TRUE(kernel_sim_log().empty());
        }
    }
}

TEST_F(ParityTest, PopulationCountWhicheverVariant)
{
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < 1000; i++) {
        uint32_t v = rng();
        ASSERT_EQ(qorin_popc_builtin(v), __builtin_popcount(v)) << v;
    }
    // The answer false can be forced on any machine, but true may lead to the real popcnt
    // instruction, so it is tried only where the host CPU has it.
    std::vector<bool> popcnt_answers{false};
    if (__builtin_cpu_supports("popcnt"))
        popcnt_answers.push_back(true);
    for (bool popcnt : popcnt_answers) {
        kernel_sim_force_cpu({popcnt, false, false, false, true});
        qorin_cpu_arch_init();
        EXPECT_EQ(qorin_popc(0), 0);
        EXPECT_EQ(qorin_popc(0xffffffffu), 32);
        EXPECT_EQ(qorin_popc(0x80000001u), 2);
    }
}

// GF(2^8) mod 0x11d by log and antilog tables, written apart from the library's bit tricks.
class GfTables {
public:
    // Walks x through the powers of 2, which visit all 255 nonzero bytes once. After 2^7 = 0x80
    // the shift gives 0x100, and reducing by 0x11d leaves 2^8 = 0x1d. log_[0] stays 0 and has no
    // meaning.
    GfTables()
    {
        unsigned x = 1;
        for (int i = 0; i < 255; i++) {
            exp_[i] = static_cast<uint8_t>(x);
            log_[x] = static_cast<uint8_t>(i);
            x <<= 1;
            if (x & 0x100)
                x ^= 0x11d;
        }
    }
    uint8_t mul(uint8_t a, uint8_t b) const
    {
        // Multiplying adds logarithms modulo 255: 0x80 * 2 is exp_[7 + 1] = 0x1d. Zero has no
        // logarithm, so it is handled apart.
        return a == 0 || b == 0 ? 0 : exp_[(log_[a] + log_[b]) % 255];
    }
    // Adding 255 keeps the difference from going negative. b must not be zero, as log_[0] is not a
    // real logarithm.
    uint8_t div(uint8_t a, uint8_t b) const { return a == 0 ? 0 : exp_[(log_[a] + 255 - log_[b]) % 255]; }
    // Accepts negative exponents, which give inverses: k = -1 becomes index 254.
    uint8_t pow2(int k) const { return exp_[((k % 255) + 255) % 255]; }

private:
    std::array<uint8_t, 256> exp_{};
    std::array<uint8_t, 256> log_{};
};

TEST_F(ParityTest, TwoLostDataPagesComeBackFromPAndQ)
{
    const GfTables gf;
    auto p = new_page(0), q = new_page(0), dx = new_page(0), dy = new_page(0);
    for (const Variant& v : VARIANTS) {
        if (skip_variant(v))
            continue;
        // With 2 sources no data page survives and recovery rests on P and Q alone; 12 and 31 make
        // the AVX2 variant use two and three chunks.
        for (int count : {2, 5, 12, 31}) {
            for (int shift : {-3, 0, 3}) {
                SCOPED_TRACE(std::string(v.name) + " count " + std::to_string(count) + " shift " +
                             std::to_string(shift));
                v.pq_fn(srcs.data(), p.get(), q.get(), count, shift);
                // Mirrors the routines' treatment of a negative shift as 0, so the weights below
                // match theirs.
                const int s = shift > 0 ? shift : 0;
                // Q by its definition first: the sum of 2^(s+i) * source i.
                for (size_t b = 0; b < PAGE; b += 97) {
                    // The odd step of 97 lands on varying offsets within a vector, so a mix-up
                    // between lanes can show without computing the whole page this way.
                    uint8_t want = 0;
                    for (int i = 0; i < count; i++)
                        want ^= gf.mul(gf.pow2(s + i), static_cast<uint8_t*>(srcs[i])[b]);
                    ASSERT_EQ(q.get()[b], want) << "byte " << b;
                }
                // Lose sources x and y; solve Dx = A*Pxy + B*Qxy, Dy = Pxy + Dx.
                const int x = count / 3, y = count - 1;
                const uint8_t gyx = gf.pow2(y - x);
                // With x = 0, y = 1 and s = 0, Pxy = Dx + Dy and Qxy = Dx + 2*Dy. Then 2*Pxy + Qxy
                // = 3*Dx, so A is 2/3 and B is 1/3.
                const uint8_t a = gf.div(gyx, gyx ^ 1);
                // The negative power cancels the weight 2^(x+s) that source x carries in Q.
                const uint8_t bcoef = gf.div(gf.pow2(-(x + s)), gyx ^ 1);
                for (size_t b = 0; b < PAGE; b++) {
                    // Taking the surviving sources back out of P and Q leaves only what the two
                    // lost pages contributed.
                    uint8_t pxy = p.get()[b], qxy = q.get()[b];
                    for (int i = 0; i < count; i++) {
                        if (i == x || i == y)
                            continue;
                        uint8_t d = static_cast<uint8_t*>(srcs[i])[b];
                        pxy ^= d;
                        qxy ^= gf.mul(gf.pow2(s + i), d);
                    }
                    dx.get()[b] = gf.mul(a, pxy) ^ gf.mul(bcoef, qxy);
                    dy.get()[b] = pxy ^ dx.get()[b];
                }
                ASSERT_EQ(0, std::memcmp(dx.get(), srcs[x], PAGE));
                ASSERT_EQ(0, std::memcmp(dy.get(), srcs[y], PAGE));
            }
        }
    }
}

}  // namespace
