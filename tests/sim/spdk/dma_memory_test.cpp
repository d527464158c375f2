// SPDK stand-in: DMA memory, privately and from the simulated machine's kernel-module stand-in.
#include "common/base/platform_root.h"
#include "sim/spdk/sim_spdk.h"
#include "sim/kmod/kmod_host_memory.h"
#include "spdk/env.h"
#include "spdk/log.h"
#include "tests/sim/kmod/kmod_sim_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

struct SpdkDmaTest : testing::Test {
    void TearDown() override
    {
        sim_spdk_fail_allocs_after(-1);
        EXPECT_EQ(sim_spdk_live_allocs(), 0);
        EXPECT_EQ(sim_spdk_fini(), 0);
    }
};

TEST_F(SpdkDmaTest, AllocationsAreAlignedZeroedAndTranslated)
{
    ASSERT_EQ(sim_spdk_init(SimSpdkOptions{}), 0);
    struct Case {
        size_t size, align;
    };
    const Case cases[] = {{1, 0}, {100, 8}, {4096, 4096}, {3 * 4096 + 5, 4096}, {1 << 20, 2 << 20}};
    std::vector<void*> held;
    for (const Case& c : cases) {
        uint64_t phys = 0;
        auto* p = static_cast<uint8_t*>(spdk_zmalloc(c.size, c.align, &phys, SPDK_ENV_SOCKET_ID_ANY, SPDK_MALLOC_DMA));
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (c.align ? c.align : 64), 0u) << c.size;
        EXPECT_EQ(phys, spdk_vtophys(p, nullptr)) << c.size;
        EXPECT_NE(phys, SPDK_VTOPHYS_ERROR);
        uint64_t len = c.size;
        EXPECT_EQ(spdk_vtophys(p + c.size - 1, &len), phys + c.size - 1) << c.size;
        EXPECT_EQ(len, c.size) << "the region is physically contiguous";
        bool zero = true;
        for (size_t i = 0; i < c.size; ++i)
            zero = zero && p[i] == 0;
        EXPECT_TRUE(zero) << c.size;
        std::memset(p, 0xff, c.size);  // the next user of these bytes still gets zeroes
        held.push_back(p);
    }
    EXPECT_EQ(sim_spdk_live_allocs(), 5);
    for (void* p : held)
        spdk_free(p);
    void* again = spdk_dma_zmalloc(1 << 20, 4096, nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(again)[(1 << 20) - 1], 0);
    spdk_dma_free(again);

    int on_stack = 0;
    void* on_heap = std::malloc(64);
    EXPECT_EQ(spdk_vtophys(&on_stack, nullptr), SPDK_VTOPHYS_ERROR);
    EXPECT_EQ(spdk_vtophys(on_heap, nullptr), SPDK_VTOPHYS_ERROR);
    std::free(on_heap);
    EXPECT_EQ(spdk_dma_malloc(64, 3, nullptr), nullptr);  // not a power of two
    sim_spdk_fail_allocs_after(1);
    void* one = spdk_dma_malloc(64, 0, nullptr);
    EXPECT_NE(one, nullptr);
    EXPECT_EQ(spdk_dma_malloc(64, 0, nullptr), nullptr);
    spdk_dma_free(one);
}

// A size or alignment beyond the region is refused before any rounding: a size near SIZE_MAX must
// not wrap to a small block, nor one whose end wraps into the blocks after it.
TEST_F(SpdkDmaTest, ASizeBeyondTheRegionIsRefusedWhateverItsRounding)
{
    ASSERT_EQ(sim_spdk_init(SimSpdkOptions{}), 0);
    void* live = spdk_dma_malloc(4096, 4096, nullptr);
    ASSERT_NE(live, nullptr);
    const size_t region = SimSpdkOptions{}.private_memory_bytes;
    struct Case {
        size_t size, align;
    };
    const Case cases[] = {{SIZE_MAX, 0},     {SIZE_MAX - 62, 64},       {SIZE_MAX - 127, 64},
                          {SIZE_MAX - 4095, 4096}, {region + 1, 0},   {64, size_t{1} << 63},
                          {64, region * 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " aligned " << c.align);
        EXPECT_EQ(spdk_dma_malloc(c.size, c.align, nullptr), nullptr);
        EXPECT_EQ(spdk_malloc(c.size, c.align, nullptr, SPDK_ENV_NUMA_ID_ANY, SPDK_MALLOC_DMA), nullptr);
        EXPECT_EQ(spdk_realloc(nullptr, c.size, c.align), nullptr);
        EXPECT_EQ(spdk_dma_realloc(live, c.size, c.align, nullptr), nullptr) << "and the block is kept";
    }
    EXPECT_EQ(sim_spdk_live_allocs(), 1);
    // Nothing was handed out: the next blocks lie apart from the live one and from each other.
    auto* a = static_cast<uint8_t*>(spdk_dma_malloc(4096, 64, nullptr));
    auto* b = static_cast<uint8_t*>(spdk_dma_malloc(4096, 64, nullptr));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (uint8_t* p : {a, b})
        EXPECT_TRUE(p + 4096 <= static_cast<uint8_t*>(live) || p >= static_cast<uint8_t*>(live) + 4096);
    EXPECT_TRUE(a + 4096 <= b || b + 4096 <= a);
    void* whole = spdk_dma_realloc(live, region, 0, nullptr);
    EXPECT_EQ(whole, nullptr) << "the region holds other blocks";
    for (void* p : {live, static_cast<void*>(a), static_cast<void*>(b)})
        spdk_dma_free(p);
}

// Resizing keeps the contents up to the smaller size, in the runtime as in the preload library; size
// 0 gives the block back.
TEST_F(SpdkDmaTest, ResizingKeepsTheContents)
{
    ASSERT_EQ(sim_spdk_init(SimSpdkOptions{}), 0);
    auto* p = static_cast<uint8_t*>(spdk_realloc(nullptr, 100, 0));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
        p[i] = static_cast<uint8_t>(i + 1);
    uint64_t phys = 0;
    auto* grown = static_cast<uint8_t*>(spdk_dma_realloc(p, 3 * 4096, 4096, &phys));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % 4096, 0u);
    EXPECT_EQ(phys, spdk_vtophys(grown, nullptr));
    auto* shrunk = static_cast<uint8_t*>(spdk_realloc(grown, 10, 0));
    ASSERT_NE(shrunk, nullptr);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(shrunk[i], i + 1);
    EXPECT_EQ(sim_spdk_live_allocs(), 1);
    EXPECT_EQ(spdk_realloc(shrunk, 0, 0), nullptr);
    EXPECT_EQ(sim_spdk_live_allocs(), 0);
    EXPECT_EQ(spdk_realloc(nullptr, 0, 0), nullptr);
}

// The stand-in's DMA memory on a simulated machine is the kernel-module stand-in's host memory.
class SpdkMachineDmaTest : public KmodSimTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(sim_spdk_live_allocs(), 0);
        EXPECT_EQ(sim_spdk_fini(), 0);
        qorin_set_platform_root(root);
        KmodSimTest::TearDown();
    }
    // From here on this process sees the machine as a container whose run/qorin is its own does:
    // only the host-memory endpoint there is the machine's.
    void see_from_an_own_run()
    {
        const std::string own = root + "/container";
        ASSERT_EQ(::system(("mkdir -p " + own + "/run/qorin").c_str()), 0);
        ASSERT_EQ(::symlink((root + KMOD_HOST_MEMORY_PATH).c_str(), (own + KMOD_HOST_MEMORY_PATH).c_str()), 0);
        qorin_set_platform_root(own);
    }
};

TEST_F(SpdkMachineDmaTest, BuffersAreTheArenaAtTheirPhysicalAddress)
{
    config.spdk_host_mem_mib = 64;
    start();
    SimSpdkOptions options;
    options.machine_memory = true;
    ASSERT_EQ(sim_spdk_init(options), 0);
    KmodHostMemoryRegion region = sim->arena().spdk_host_memory();
    EXPECT_EQ(region.size, 64u << 20);

    uint64_t phys = 0;
    auto* buf = static_cast<uint8_t*>(spdk_dma_zmalloc(8192, 4096, &phys));
    ASSERT_NE(buf, nullptr);
    EXPECT_GE(phys, region.phys);
    EXPECT_LE(phys + 8192, region.phys + region.size);
    buf[5] = 0x5a;
    uint8_t* seen = sim->arena().at(phys, 8192);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen[5], 0x5a);
    seen[8191] = 0xa5;  // as a drive writing by DMA
    EXPECT_EQ(buf[8191], 0xa5);
    spdk_dma_free(buf);
}

// Applications that run at once each take a part of the host memory of their own.
TEST_F(SpdkMachineDmaTest, APartOfTheHostMemoryIsThatPartOnly)
{
    config.spdk_host_mem_mib = 64;
    start();
    const KmodHostMemoryRegion region = sim->arena().spdk_host_memory();
    SimSpdkOptions options;
    options.machine_memory = true;
    options.memory_part = 1;
    options.memory_parts = 3;
    ASSERT_EQ(sim_spdk_init(options), 0);
    // 64 MiB in three parts of whole 2 MiB units: 20 MiB each, the last one 24 MiB.
    uint64_t phys = 0;
    void* first = spdk_dma_malloc(4096, 4096, &phys);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(phys, region.phys + (20u << 20));
    EXPECT_EQ(spdk_dma_malloc(20u << 20, 4096, nullptr), nullptr) << "beyond the part";
    spdk_dma_free(first);
    EXPECT_EQ(sim_spdk_fini(), 0);
    options.memory_part = 3;
    EXPECT_EQ(sim_spdk_init(options), -EINVAL);
}

// Another application's claim on a part, as its process holds it: a lock of its own open file on
// the part's range of the claims file, and its "I/N" at the range's start.
class OtherApplicationsPart {
public:
    // `running` false: the claim as the stand-in keeps it for an application that has ended.
    OtherApplicationsPart(const std::string& root, uint64_t phys, uint64_t size, const char* name, bool running = true)
    {
        fd_ = ::open((root + KMOD_HOST_MEMORY_PATH + std::string(".parts")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0600);
        struct flock l{};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = static_cast<off_t>(phys);
        l.l_len = static_cast<off_t>(size);
        char text[32] = {};
        std::strncpy(text, name, sizeof(text) - 1);
        held = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &l) == 0 &&
               ::pwrite(fd_, text, sizeof(text), static_cast<off_t>(phys)) == static_cast<ssize_t>(sizeof(text));
        l.l_start += static_cast<off_t>(KMOD_HOST_MEMORY_LIVE_SHIFT);
        held = held && (!running || ::fcntl(fd_, F_OFD_SETLK, &l) == 0);
    }
    ~OtherApplicationsPart()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool held = false;

private:
    int fd_ = -1;
};

std::string g_errors;

void keep_errors(int level, const char*, const int, const char*, const char* format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    if (level == SPDK_LOG_ERROR)
        g_errors += text;
}

// Parts of applications that run at once never overlap: a part that overlaps one in use (the whole
// memory too, when no part is given) is refused at start, naming both parts; one beside it starts.
// The same holds for an application whose run/qorin is its own, as a container's may be, where the
// parts file beside the endpoint is another: the stand-in hands the machine's over with the memory.
TEST_F(SpdkMachineDmaTest, APartOverlappingOneInUseIsRefused)
{
    config.spdk_host_mem_mib = 64;
    start();
    const KmodHostMemoryRegion region = sim->arena().spdk_host_memory();
    // The other application runs on part 0 of 2: the first 32 MiB.
    OtherApplicationsPart other(root, region.phys, 32u << 20, "0/2");
    ASSERT_TRUE(other.held);
    const uint64_t base = region.phys >> 20;
    struct Case {
        uint32_t part, parts;
        int rc;
        std::string mine;
    } cases[] = {
        {1, 3, -EBUSY, "1/3 (" + std::to_string(base + 20) + ".." + std::to_string(base + 40) + " MiB)"},
        {0, 1, -EBUSY, "0/1 (" + std::to_string(base) + ".." + std::to_string(base + 64) + " MiB)"},
        {1, 2, 0, ""},
        {2, 3, 0, ""},
    };
    spdk_log_open(keep_errors);
    for (const bool own_run : {false, true}) {
        if (own_run) {
            ASSERT_NO_FATAL_FAILURE(see_from_an_own_run());
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.part << "/" << c.parts << (own_run ? " from an own run/qorin" : ""));
            g_errors.clear();
            SimSpdkOptions options;
            options.machine_memory = true;
            options.memory_part = c.part;
            options.memory_parts = c.parts;
            EXPECT_EQ(sim_spdk_init(options), c.rc);
            if (c.rc != 0) {
                EXPECT_NE(g_errors.find("host memory part " + c.mine + " overlaps part 0/2 (" + std::to_string(base) +
                                        ".." + std::to_string(base + 32) + " MiB) of another application running"),
                          std::string::npos)
                    << g_errors;
                continue;
            }
            // Its own part is claimed in turn: the same part again, from another open file, is refused.
            OtherApplicationsPart again(root, region.phys + (40u << 20), 1u << 20, "x");
            EXPECT_FALSE(again.held);
            EXPECT_EQ(sim_spdk_fini(), 0);
        }
    }
    spdk_log_close();
}

// A stand-in that hands over no parts file (here it cannot open it): the part cannot be checked and is
// refused at start, naming why and what to do, unless the user accepts an unchecked part, which then
// starts (claimed in the file its own run/qorin holds).
TEST_F(SpdkMachineDmaTest, APartThatCannotBeCheckedIsRefusedUnlessAccepted)
{
    config.spdk_host_mem_mib = 64;
    start();
    const uint64_t base = sim->arena().spdk_host_memory().phys >> 20;
    ASSERT_EQ(::mkdir((root + KMOD_HOST_MEMORY_PARTS_PATH).c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(see_from_an_own_run());
    spdk_log_open(keep_errors);
    for (const char* accepted : {static_cast<const char*>(nullptr), "0", "1"}) {
        SCOPED_TRACE(accepted != nullptr ? accepted : "unset");
        if (accepted != nullptr)
            ::setenv("QORIN_SIM_MEM_PART_UNCHECKED", accepted, 1);
        g_errors.clear();
        SimSpdkOptions options;
        options.machine_memory = true;
        if (accepted != nullptr && std::string(accepted) == "1") {
            EXPECT_EQ(sim_spdk_init(options), 0) << g_errors;
            EXPECT_EQ(sim_spdk_fini(), 0);
            continue;
        }
        EXPECT_EQ(sim_spdk_init(options), -ENOLCK);
        EXPECT_NE(g_errors.find("host memory part 0/1 (" + std::to_string(base) + ".." + std::to_string(base + 64) +
                                " MiB) cannot be checked against the parts that other applications use: the "
                                "kernel-module stand-in handed over no parts file with the memory; refused (share "
                                "the host's run/qorin with this application, or set QORIN_SIM_MEM_PART_UNCHECKED=1 "
                                "to use the part unchecked)"),
                  std::string::npos)
            << g_errors;
    }
    ::unsetenv("QORIN_SIM_MEM_PART_UNCHECKED");
    spdk_log_close();
}

// A part kept for an application that ended while drives may still write into it is waited for,
// saying why, and taken once the stand-in lets it go.
TEST_F(SpdkMachineDmaTest, APartKeptForAnEndedApplicationIsWaitedFor)
{
    config.spdk_host_mem_mib = 64;
    start();
    const KmodHostMemoryRegion region = sim->arena().spdk_host_memory();
    auto kept = std::make_unique<OtherApplicationsPart>(root, region.phys, 32u << 20, "0/2", false);
    ASSERT_TRUE(kept->held);
    spdk_log_open([](int level, const char*, const int, const char*, const char* format, va_list args) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        if (level <= SPDK_LOG_WARN)
            g_errors += text;
    });
    g_errors.clear();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kept.reset();
    });
    SimSpdkOptions options;
    options.machine_memory = true;
    options.memory_part = 0;
    options.memory_parts = 2;
    EXPECT_EQ(sim_spdk_init(options), 0);
    release.join();
    EXPECT_NE(g_errors.find("overlaps part 0/2 (" + std::to_string(region.phys >> 20) + ".." +
                            std::to_string((region.phys >> 20) + 32) +
                            " MiB) of an application that ended while drives may still write into it; waiting"),
              std::string::npos)
        << g_errors;
    EXPECT_EQ(sim_spdk_fini(), 0);
    spdk_log_close();
}

TEST_F(SpdkMachineDmaTest, NoMachineNoMemory)
{
    SimSpdkOptions options;
    options.machine_memory = true;
    EXPECT_EQ(sim_spdk_init(options), -ENOENT);
}

}  // namespace
