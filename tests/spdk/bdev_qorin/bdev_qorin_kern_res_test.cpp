// Kernel resources of the drive-group module against a kernel device of the test's own: version
// check, the checks of the pool description, mapping failures and their undoing, DMA pools.
#include "tests/spdk/bdev_qorin/bdev_qorin_fixture.h"

#include <fcntl.h>

namespace {

using L = ModuleLogLine;

class KernResTest : public BdevQorinTest {};

TEST(KmodVersionMatch, Table)
{
    const char* builtin = "1.7.2-37.g0123abcd.x64";
    const char* commit = "0123abcd";
    struct Case {
        const char* kmod;
        qorin_ver_match match;
    } cases[] = {
        {"1.7.2-37.g0123abcd.x64", QORIN_VER_EQUAL},
        {"1.8.0-2.g0123abcd.x64", QORIN_VER_SAME_COMMIT},
        {"g0123abcd.x64", QORIN_VER_SAME_COMMIT},   // exactly 12 characters after the commit's start
        {"1.7.2-37.g0123abce.x64", QORIN_VER_MISMATCH},
        {"1.7.2-37.g0123abcd", QORIN_VER_MISMATCH},  // the commit id must stand before a 4-character suffix
        {"0123abcd.x6", QORIN_VER_MISMATCH},        // shorter than 12 characters
        {"", QORIN_VER_MISMATCH},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qorin_kmod_ver_match(c.kmod, builtin, commit), c.match) << c.kmod;
}

// The largest command a DG's share of pages holds: a power of two of blocks whose bounce pages and
// PRP list (beyond two blocks) fit.
TEST(DmaShareCommandBlocks, Table)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 1}, {1, 1}, {2, 2}, {4, 2}, {5, 4}, {8, 4}, {9, 8}, {128, 64}, {129, 128},
        {512, 256}, {513, 512}, {100000, 512},
    };
    for (const auto& [share, blocks] : cases)
        EXPECT_EQ(qorin_dma_share_command_blocks(share), blocks) << share;
}

TEST_F(KernResTest, VersionCheck)
{
    const std::string builtin = qorin_version_str();
    const std::string commit = qorin_commit_str();
    const std::vector<L> warn = {
        {SPDK_LOG_WARN, "========== WARN ==========\n"},
        {SPDK_LOG_WARN, "Mismatched version, but git hash is matched\n"},
        {SPDK_LOG_WARN, "SPDK bdev_qorin version: " + builtin + "\n"},
        {SPDK_LOG_WARN, "Kernel module version\t: 9.9.9-1.g" + commit + ".x64\n"},
        {SPDK_LOG_WARN, "========== WARN ==========\n"},
    };
    auto mismatch = [&](const std::string& kmod) {
        return std::vector<L>{{SPDK_LOG_ERROR, "Mismatched version\n"},
                              {SPDK_LOG_ERROR, "SPDK bdev_qorin version\t: " + builtin + "\n"},
                              {SPDK_LOG_ERROR, "Kernel module version\t: " + kmod + "\n"}};
    };
    struct Case {
        std::string kmod;
        int rc;
        std::vector<L> lines;
    } cases[] = {
        {builtin, 0, {}},
        {"9.9.9-1.g" + commit + ".x64", 0, warn},
        {"9.9.9-1.gffffffff.x64", -22, mismatch("9.9.9-1.gffffffff.x64")},
        {"g" + commit, -22, mismatch("g" + commit)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kmod);
        device.version = c.kmod;
        ModuleLog::get().clear();
        EXPECT_EQ(setup_kern_res(), c.rc);
        std::vector<L> lines;
        for (const auto& l : ModuleLog::get().lines())
            if (l.level <= SPDK_LOG_WARN)
                lines.push_back(l);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(device.live.empty(), c.rc != 0);
        clear_kern_res();
        EXPECT_TRUE(device.live.empty());
    }

    device.version_errno = EIO;
    ModuleLog::get().clear();
    EXPECT_EQ(setup_kern_res(), -1);
    EXPECT_EQ(errors(), (std::vector<L>{{SPDK_LOG_ERROR, "failed to get kmod version, rc=-1\n"}}));
    EXPECT_EQ(device.maps, 2 * 3083);  // only the two good set-ups mapped
}

TEST_F(KernResTest, DeviceThatCannotBeOpened)
{
    qorin_kdev_set_ops(nullptr);  // the real device path under an empty root
    char root[] = "/tmp/qorin-spdk-XXXXXX";
    ASSERT_NE(::mkdtemp(root), nullptr);
    ASSERT_EQ(qorin_spdk_set_platform_root(root), 0);
    EXPECT_EQ(setup_kern_res(), -22);
    EXPECT_EQ(errors(), (std::vector<L>{{SPDK_LOG_ERROR, "Failed to open qorin_spdk device for ioctl, rc=-1\n"}}));
    EXPECT_EQ(qorin_fd, -1);
    clear_kern_res();
    EXPECT_EQ(qorin_fd, 0);
    ::rmdir(root);
    EXPECT_EQ(qorin_spdk_set_platform_root(std::string(5000, 'a').c_str()), -36);
}

// Counts of NUMA entries and the values the module would use as indices or lengths: refused before
// anything is mapped.
TEST_F(KernResTest, PoolDescriptionChecks)
{
    struct Case {
        const char* name;
        std::function<void(QORIN_DMA_Pool&)> change;
        int rc;
        std::string message;
    } cases[] = {
        {"numa_nr 0", [](auto& p) { p.numa_nr = 0; }, -22, "Invalid numa_nr: 0\n"},
        {"numa_nr 33", [](auto& p) { p.numa_nr = 33; }, -22, "Invalid numa_nr: 33\n"},
        {"node id 32", [](auto& p) { p.node_ids[1] = 32; }, -22, "Invalid node_ids[1]: 32\n"},
        {"cq_node_nr 9", [](auto& p) { p.cq_node_nr = 9; }, -22, "Invalid cq_node_nr: 9\n"},
        {"kern_alloc_pgnr below kern_pgnr", [](auto& p) { p.kern_alloc_pgnr = 63; }, -22,
         "Invalid kern_alloc_pgnr: 63 (kern_pgnr=64)\n"},
        {"table before the area", [](auto& p) { p.spdk_paddr_tbl[1] = p.spdk_page_base[1] - 8; }, -22, ""},
        {"table without room for kern_pgnr entries",
         [](auto& p) { p.spdk_paddr_tbl[1] = p.spdk_page_base[1] + 65 * QORIN_PAGE_LEN - 63 * 8; }, -22, ""},
        {"table at the very end", [](auto& p) { p.spdk_paddr_tbl[1] = p.spdk_page_base[1] + 65 * QORIN_PAGE_LEN - 64 * 8; },
         0, ""},
        {"numa_nr 1", [](auto& p) { p.numa_nr = 1; }, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKernelDevice fresh;
        FakeKernelDevice::current() = &fresh;
        c.change(fresh.pool);
        ModuleLog::get().clear();
        EXPECT_EQ(setup_kern_res(), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(fresh.maps, 0);
            ASSERT_EQ(errors().size(), 1u);
            if (!c.message.empty())
                EXPECT_EQ(errors()[0].text, c.message);
            else
                EXPECT_EQ(errors()[0].text.rfind("[node 1] Invalid spdk_paddr_tbl", 0), 0u) << errors()[0].text;
        } else {
            EXPECT_EQ(g_dma_mempools[0][0]->ent_nr, 8u);
        }
        clear_kern_res();
        EXPECT_TRUE(fresh.live.empty());
    }
    FakeKernelDevice::current() = &device;
}

TEST_F(KernResTest, ThirtyTwoNumaEntries)
{
    device.set_nodes(32);
    ASSERT_EQ(setup_kern_res(), 0);
    for (int n = 0; n < 32; ++n) {
        ASSERT_NE(g_dma_mempools[n][QORIN_DMA_POOL_DGS - 1], nullptr) << n;
        EXPECT_EQ(g_dma_ptr[n].phy, device.pool.spdk_page_base[n]);
        EXPECT_EQ(qorin_dmapool_vtophys(n, g_dma_ptr[n].host), device.pool.spdk_page_base[n]);
    }
}

// A mapping that fails undoes every mapping made before it, BAR1 ones included.
TEST_F(KernResTest, FailedMappingUndoesEverything)
{
    // Controller 0 has its DG 3 queues in BAR1; the failure lies after all of them.
    for (int i = 3 * 128; i < 4 * 128; ++i) {
        device.bar1[0].dg_sqs[i] = device.bar1_area(QORIN_SQ_LEN);
        device.bar1[0].dg_cqs[0][i] = device.bar1_area(QORIN_CQ_LEN);
    }
    device.bar1[1].dg_dbs[5] = device.bar1_area(QORIN_DOORBELL_PAGE_LEN);
    struct Case {
        int fail_at;
        std::string message;
    } cases[] = {
        // spdk_ipc, then per queue index its SQ and the CQs of the two flagged node slots.
        {1 + 700 * 3 + 2, "failed to map dg_cqs[1][700]\n"},
        {1 + 700 * 3, "failed to map dg_sqs[700]\n"},
        {0, "failed to map spdk_ipc\n"},
        // After the host set (3,081 mappings) and controller 0's 256 BAR1 areas.
        {3081 + 256, "failed to map qorin_bar1_paddrs[1].dg_dbs[5]\n"},
        // After controller 1 as well: the first node's DMA area, then the second.
        {3081 + 257 + 1, "failed to map spdk_page_base[1]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        device.maps = 0;
        device.fail_map_at = c.fail_at;
        ModuleLog::get().clear();
        EXPECT_EQ(setup_kern_res(), -14);
        EXPECT_EQ(errors(), (std::vector<L>{{SPDK_LOG_ERROR, c.message}}));
        EXPECT_TRUE(device.live.empty()) << device.live.size() << " mappings left";
        EXPECT_EQ(qorin_vaddrs.spdk_ipc, nullptr);
        EXPECT_EQ(g_dma_mempools[0][0], nullptr);
        clear_kern_res();
    }
}

TEST_F(KernResTest, DgCqOfThirdNodeSlot)
{
    device.pool.cq_node_nr = 4;
    device.pool.cq_node_flags[2] = 0;  // slot 2 has no CQ set
    device.pool.cq_node_flags[3] = 1;
    device.bar1[0].dg_sqs[0] = device.bar1_area(QORIN_SQ_LEN);
    // Per queue index: SQ, slot 0, slot 1, slot 3.
    device.fail_map_at = 1 + 700 * 4 + 3;
    EXPECT_EQ(setup_kern_res(), -14);
    EXPECT_EQ(errors(), (std::vector<L>{{SPDK_LOG_ERROR, "failed to map dg_cqs[3][700]\n"}}));
    EXPECT_TRUE(device.live.empty());
}

TEST_F(KernResTest, NodeAreaFailures)
{
    struct Case {
        const char* name;
        std::function<void(FakeKernelDevice&)> change;
        int rc;
        std::vector<L> lines;
    } cases[] = {
        {"second node without area", [](auto& d) { d.pool.spdk_page_base[1] = 0; }, -14,
         {{SPDK_LOG_ERROR, "spdk_page_base[1] from kernel is invalid\n"}}},
        {"no buffers", [](auto& d) { d.pool.kern_pgnr = 0; }, -22,
         {{SPDK_LOG_ERROR, "[node 0] 0 DMA buffers are fewer than one for each of 8 DGs\n"},
          {SPDK_LOG_ERROR, "[node 0] failed to init qorin dma mempool: rc=-22"}}},
        {"fewer buffers than DGs", [](auto& d) { d.pool.kern_pgnr = 7; }, -22,
         {{SPDK_LOG_ERROR, "[node 0] 7 DMA buffers are fewer than one for each of 8 DGs\n"},
          {SPDK_LOG_ERROR, "[node 0] failed to init qorin dma mempool: rc=-22"}}},
        // Each DG's pool takes two allocations (pool and ring): the first node's eight go through,
        // the second node's fourth fails.
        {"second node's pool", [](auto&) { sim_spdk_fail_allocs_after(2 * 8 + 2 * 3); }, -12,
         {{SPDK_LOG_ERROR, "[node 1] failed to init qorin dma mempool: rc=-12"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKernelDevice fresh;
        FakeKernelDevice::current() = &fresh;
        c.change(fresh);
        ModuleLog::get().clear();
        EXPECT_EQ(setup_kern_res(), c.rc);
        sim_spdk_fail_allocs_after(-1);
        EXPECT_EQ(errors(), c.lines);
        EXPECT_TRUE(fresh.live.empty());
        for (int n = 0; n < 2; ++n) {
            for (int d = 0; d < QORIN_DMA_POOL_DGS; ++d)
                EXPECT_EQ(g_dma_mempools[n][d], nullptr);
            EXPECT_EQ(g_dma_ptr[n].host, nullptr);
        }
        EXPECT_EQ(sim_spdk_counts().dma_allocations, 0);
        clear_kern_res();
    }
    FakeKernelDevice::current() = &device;
}

TEST_F(KernResTest, UnmapOfEmptyTablesDoesNothing)
{
    kern_dma_unmap();
    clear_kern_res();
    EXPECT_EQ(device.unmaps, 0);
    EXPECT_TRUE(ModuleLog::get().lines().empty());
}

TEST_F(KernResTest, UnmapFailuresAreLoggedAndTheWalkGoesOn)
{
    ASSERT_EQ(setup_kern_res(), 0);
    // Two mappings the device no longer knows: their unmapping fails.
    void* sq = qorin_vaddrs.dg_sqs[5];
    void* cq = qorin_vaddrs.dg_cqs[1][6];
    size_t sq_len = device.live.at(sq), cq_len = device.live.at(cq);
    device.live.erase(sq);
    device.live.erase(cq);
    ModuleLog::get().clear();
    clear_kern_res();
    auto e = errors();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].text.rfind("munmap failed, addr=", 0), 0u);
    EXPECT_EQ(e[1].text, "Failed to unmap dg_sqs[5]\n");
    EXPECT_EQ(e[3].text, "Failed to unmap dg_cqs[1][6]\n");
    EXPECT_TRUE(device.live.empty());
    EXPECT_EQ(qorin_os_unmap_address(nullptr, 4096), -22);
    ::munmap(sq, sq_len);
    ::munmap(cq, cq_len);
}

TEST_F(KernResTest, MapAddressZeroIsNoArea)
{
    EXPECT_EQ(qorin_os_map_address(0, 0, 4096), nullptr);
    EXPECT_EQ(device.maps, 0);
}

// Each DG slot's pool holds its own eighth of the node's area, in slot order: applications serving
// different DGs never hand out the same page, and one DG's use leaves the others' pools whole.
TEST_F(KernResTest, DmaBuffers)
{
    ASSERT_EQ(setup_kern_res(), 0);
    for (uint32_t dg = 0; dg < QORIN_DMA_POOL_DGS; ++dg) {
        SCOPED_TRACE(dg);
        uint64_t bufs[8];
        ASSERT_EQ(qorin_dma_acquire_bulk(1, dg, 8, bufs), 0);
        for (uint32_t k = 0; k < 8; ++k) {
            const uint64_t page = dg * 8 + k;
            EXPECT_EQ(bufs[k], reinterpret_cast<uint64_t>(g_dma_ptr[1].host) + page * QORIN_PAGE_LEN);
            EXPECT_EQ(qorin_dmapool_vtophys(1, reinterpret_cast<void*>(bufs[k])),
                      device.pool.spdk_page_base[1] + page * 4096);
        }
        uint64_t more;
        EXPECT_EQ(qorin_dma_acquire_bulk(1, dg, 1, &more), -12);
        if (dg + 1 < QORIN_DMA_POOL_DGS) {
            EXPECT_EQ(g_dma_mempools[1][dg + 1]->free, 8);
        }
        qorin_dma_release_bulk(1, dg, 8, bufs);
        EXPECT_EQ(g_dma_mempools[1][dg]->free, 8);
    }
    uint64_t more;
    EXPECT_EQ(qorin_dma_acquire_bulk(2, 0, 1, &more), -12);   // no pool on node 2
    EXPECT_EQ(qorin_dma_acquire_bulk(-1, 0, 1, &more), -12);
    EXPECT_EQ(qorin_dma_acquire_bulk(0, QORIN_DMA_POOL_DGS, 1, &more), -12);
    // 8 pages a DG: commands of 4 blocks (4 bounce pages and a PRP list).
    EXPECT_EQ(qorin_dma_command_blocks, 4u);

    ModuleLog::get().clear();
    EXPECT_EQ(qorin_dmapool_vtophys(-1, g_dma_ptr[0].host), 0u);
    EXPECT_EQ(qorin_dmapool_vtophys(2, g_dma_ptr[0].host), 0u);
    EXPECT_EQ(errors(), (std::vector<L>{{SPDK_LOG_ERROR, "[-1] getting paddr_tbl failed\n"},
                                        {SPDK_LOG_ERROR, "[2] getting paddr_tbl failed\n"}}));
}

}  // namespace
