// Kernel resources of the drive-group module on a simulated machine: the kernel-module stand-in runs
// in this process with two NUMA nodes, and controller 0's core daemon has put DG 0's first queue
// and doorbell page into its BAR1 window.
#include "common/kmod/qorin_kmod_requests.h"
#include "tests/spdk/bdev_qorin/bdev_qorin_fixture.h"
#include "tests/support/sim_machine.h"

#include <fstream>

namespace {

class KernResMachineTest : public SimMachineTest {
protected:
    void SetUp() override
    {
        KmodSimConfig config = machine.config;
        config.numa_nodes = 2;
        config.version_text = "";  // the build's own version, as the module carries it
        ASSERT_TRUE(machine.start_sim(config));
        sim = machine.sim.get();
        ModuleLog::get().open();
        ASSERT_EQ(sim_spdk_init(SimSpdkOptions{}), 0);
        ASSERT_EQ(qorin_spdk_set_platform_root(machine.root.c_str()), 0);
    }
    void TearDown() override
    {
        reset_module_state();
        EXPECT_EQ(sim_spdk_fini(), 0);
        ModuleLog::get().close();
    }

    // As the core daemon does: pins two pages of its BAR1 window and publishes DG 0's first SQ and
    // CQ in the first and its doorbell page in the second.
    void set_bar1_of_controller_0()
    {
        QorinHandlePtr core = qorin_os_open_core(0);
        ASSERT_NE(core, nullptr);
        uint64_t pages[2];
        ASSERT_EQ(qorin_os_gpu_pin_bar1(core, 0, 0x7f0000000000, 2, pages), 0);
        bar1 = qorin_mem_addrs{};
        bar1.dg_sqs[0] = pages[0];
        bar1.dg_cqs[0][0] = pages[0] + QORIN_SQ_LEN;
        bar1.dg_dbs[0] = pages[1];
        ASSERT_EQ(qorin_os_dma_set_bar1(core, 0, &bar1), 0);
    }

    // Mappings of the stand-in's arena in this process (the stand-in keeps one of its own).
    static int arena_mappings()
    {
        std::ifstream maps("/proc/self/maps");
        int n = 0;
        for (std::string line; std::getline(maps, line);)
            n += line.find("qorin-kmod-arena") != std::string::npos;
        return n;
    }

    int32_t spdk_pid_word() const
    {
        auto* word = reinterpret_cast<int32_t*>(sim->arena().at(sim->arena().mem_addrs().spdk_ipc + 4, 4));
        return __atomic_load_n(word, __ATOMIC_ACQUIRE);
    }

    KmodSim* sim = nullptr;
    qorin_mem_addrs bar1{};
};

TEST_F(KernResMachineTest, SetUpAddressesAndClearing)
{
    set_bar1_of_controller_0();
    const int before = arena_mappings();
    ASSERT_EQ(setup_kern_res(), 0);
    EXPECT_TRUE(ModuleLog::get().lines(SPDK_LOG_ERROR).empty());
    EXPECT_GT(arena_mappings(), before);
    EXPECT_EQ(spdk_pid_word(), ::getpid());

    const qorin_mem_addrs& host = sim->arena().mem_addrs();
    // BAR1 for controller 0, the host set for controller 1.
    EXPECT_EQ(qorin_vir_get_sq_vaddr(0, 0, 1), qorin_bar1_vaddrs[0].dg_sqs[0]);
    EXPECT_NE(qorin_vir_get_sq_vaddr(0, 0, 1), nullptr);
    EXPECT_EQ(qorin_vir_get_sq_vaddr(1, 0, 1), qorin_vaddrs.dg_sqs[0]);
    EXPECT_EQ(qorin_vir_get_sq_vaddr(0, 0, 2), qorin_vaddrs.dg_sqs[1]);  // only Q1 moved
    EXPECT_EQ(qorin_vir_get_sq_paddr(0, 0, 1), bar1.dg_sqs[0]);
    EXPECT_EQ(qorin_vir_get_sq_paddr(1, 0, 1), host.dg_sqs[0]);
    EXPECT_EQ(qorin_vir_get_dbs_vaddr(0, 0), qorin_bar1_vaddrs[0].dg_dbs[0]);
    EXPECT_EQ(qorin_vir_get_dbs_vaddr(1, 0), qorin_vaddrs.dg_dbs[0]);
    EXPECT_EQ(qorin_vir_get_dbs_vaddr(0, 1), qorin_vaddrs.dg_dbs[1]);
    // Node 0's BAR1 CQ whatever node is asked for; the host set by node otherwise.
    for (uint32_t node : {0u, 1u}) {
        EXPECT_EQ(qorin_vir_get_cq_vaddr(0, node, 0, 1), qorin_bar1_vaddrs[0].dg_cqs[0][0]);
        EXPECT_EQ(qorin_vir_get_cq_paddr(0, node, 0, 1), bar1.dg_cqs[0][0]);
        EXPECT_EQ(qorin_vir_get_cq_vaddr(1, node, 0, 1), qorin_vaddrs.dg_cqs[node][0]);
        EXPECT_EQ(qorin_vir_get_cq_paddr(1, node, 0, 1), host.dg_cqs[node][0]);
    }
    // Controller 2 does not exist.
    ModuleLog::get().clear();
    EXPECT_EQ(qorin_vir_get_sq_vaddr(2, 3, 1), nullptr);
    EXPECT_EQ(qorin_vir_get_cq_vaddr(2, 0, 3, 1), nullptr);
    EXPECT_EQ(qorin_vir_get_dbs_vaddr(2, 3), nullptr);
    EXPECT_EQ(qorin_vir_get_sq_paddr(2, 3, 1), 0u);
    EXPECT_EQ(qorin_vir_get_cq_paddr(2, 0, 3, 1), 0u);
    EXPECT_EQ(ModuleLog::get().lines(),
              std::vector<ModuleLogLine>(5, {SPDK_LOG_ERROR, "[DG3] Invalid controller ID 2\n"}));
    // Indices outside the tables give null, not a neighbour's area.
    EXPECT_EQ(qorin_vir_get_sq_vaddr(1, 0, 0), nullptr);
    EXPECT_EQ(qorin_vir_get_sq_vaddr(1, 8, 1), nullptr);
    EXPECT_EQ(qorin_vir_get_sq_vaddr(1, 0, 129), nullptr);
    EXPECT_EQ(qorin_vir_get_cq_vaddr(1, 8, 0, 1), nullptr);
    EXPECT_EQ(qorin_vir_get_dbs_vaddr(1, 8), nullptr);

    // A byte written through the module's SQ mappings lands at the SQ's physical address.
    static_cast<uint8_t*>(qorin_vir_get_sq_vaddr(1, 2, 7))[63] = 0xa5;
    EXPECT_EQ(*sim->arena().at(host.dg_sqs[2 * 128 + 6] + 63, 1), 0xa5);
    static_cast<uint8_t*>(qorin_vir_get_sq_vaddr(0, 0, 1))[0] = 0x5a;
    EXPECT_EQ(*sim->arena().at(bar1.dg_sqs[0], 1), 0x5a);

    // DMA buffers translate through the node's page-address table.
    const QORIN_DMA_Pool& pool = sim->arena().dma_pool();
    for (int node : {0, 1}) {
        const auto* table =
            reinterpret_cast<const uint64_t*>(sim->arena().at(pool.spdk_paddr_tbl[node], pool.kern_pgnr * 8));
        auto* base = static_cast<uint8_t*>(g_dma_ptr[node].host);
        EXPECT_EQ(qorin_dmapool_vtophys(node, base), table[0]);
        EXPECT_EQ(table[0], pool.spdk_page_base[node]);
        EXPECT_EQ(qorin_dmapool_vtophys(node, base + 3 * 4096), pool.spdk_page_base[node] + 3 * 4096);
        ModuleLog::get().clear();
        EXPECT_EQ(qorin_dmapool_vtophys(node, base + 4095), 0u);
        EXPECT_EQ(qorin_dmapool_vtophys(node, base + pool.kern_pgnr * 4096), 0u);
        EXPECT_EQ(qorin_dmapool_vtophys(node, base - 4096), 0u);
        auto lines = ModuleLog::get().lines();
        ASSERT_EQ(lines.size(), 3u);
        for (const auto& l : lines) {
            EXPECT_EQ(l.level, SPDK_LOG_ERROR);
            EXPECT_NE(l.text.find("is not valid for converting to DMA physical address\n"), std::string::npos);
        }
        // A buffer written by the module is what the engine reads at the physical address.
        base[4096 + 1] = static_cast<uint8_t>(0x10 + node);
        EXPECT_EQ(*sim->arena().at(table[1] + 1, 1), 0x10 + node);
    }

    clear_kern_res();
    EXPECT_EQ(arena_mappings(), before);
    EXPECT_EQ(qorin_fd, 0);
    // The stand-in sees the device closed and clears the application's pid in the SPDK page.
    EXPECT_TRUE(wait_until([this] { return spdk_pid_word() == -1; }));
}

TEST_F(KernResMachineTest, WithoutBar1EveryAddressIsTheHostMapping)
{
    ASSERT_EQ(setup_kern_res(), 0);
    for (uint32_t c : {0u, 1u}) {
        EXPECT_EQ(qorin_vir_get_sq_vaddr(c, 7, 128), qorin_vaddrs.dg_sqs[1023]);
        EXPECT_EQ(qorin_vir_get_cq_vaddr(c, 1, 7, 128), qorin_vaddrs.dg_cqs[1][1023]);
        EXPECT_EQ(qorin_vir_get_dbs_vaddr(c, 7), qorin_vaddrs.dg_dbs[7]);
    }
    for (const auto& record : qorin_bar1_vaddrs)
        for (void* p : record.dg_sqs)
            ASSERT_EQ(p, nullptr);
    EXPECT_TRUE(ModuleLog::get().lines(SPDK_LOG_ERROR).empty());
}

}  // namespace
