// The GPU device on the kernel-module stand-in and the CPU GPU stand-in: creation and removal end
// to end with nothing left behind, the mapping cache, the kernel resource table, the P2G table and
// the BAR1 window.
#include "common/base/platform_root.h"
#include "common/base/qorin_build_version.h"
#include "common/kmod/qorin_kmod_ioctl.h"
#include "common/base/scope_cleaner.h"
#include "core/gpu_device.h"
#include "core/gpu_device_setup.h"
#include "tests/core/engine_device_vars.h"
#include "core/qorin_core.h"
#include "sim/cuda/sim_cuda_control.h"
#include "sim/gpu/sim_gpu_machine.h"
#include "gpu/nvml_api.h"
#include "tests/core/core_test_support.h"
#include "tests/support/log_capture.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// True when a captured line holds `part`.
bool logged(const LogCapture& log, const std::string& part) {
    // One matching line is enough, and the text may sit anywhere in it, so callers can pass just
    // the fixed part of a message whose end varies.
    for (const auto& line : log.lines())
        if (line.text.find(part) != std::string::npos) return true;
    return false;
}

struct Holdings {
    SimCudaHoldings cuda;
    int arena_maps;
    KmodDriver::Bar1Holdings bar1;
};

// Fixture for tests that need a running machine. start() brings the machine up and records the
// baseline, create_device() builds a device on it, and expect_nothing_held() compares the state
// after the device is gone with that baseline.
class GpuDeviceTest : public testing::Test {
protected:
    void SetUp() override { start({}); }

    // Tears down any earlier machine before starting the next one, so a derived fixture calls this
    // with its own config in place of the base SetUp().
    void start(KmodSimConfig config) {
        machine.sim.reset();
        config.kern_pgnr = 16;
        config.gpu_pgnr = 8;
        // A page count of 256 is treated as "not chosen" and cut to 4, while other values such as
        // 4096 pass unchanged. A test that asks for exactly 256 pages therefore gets 4.
        if (config.bar1_pages == 256) config.bar1_pages = 4;
        ASSERT_TRUE(machine.start_sim(config));
        ::unsetenv("CUDA_VISIBLE_DEVICES");
        qorin_sim_cuda_reset();
        // NVML stays initialised after a device (as in the daemon); each machine starts it afresh.
        while (nvmlShutdown() == NVML_SUCCESS) {
        }
        gpu = sim_gpu_default(0);
        // Taken last, after the resets above, so that it counts what the started machine holds by
        // itself and nothing from a previous test.
        baseline = holdings();
    }

    Holdings holdings() {
        return {qorin_sim_cuda_holdings(), arena_mappings(), machine.sim->requests().bar1_holdings(0)};
    }

    // Call this after the device has been released. Device allocations and arena mappings are
    // compared with the baseline because the machine may hold some of its own; the other counts
    // must be back at zero.
    void expect_nothing_held() {
        Holdings now = holdings();
        EXPECT_EQ(now.cuda.host_registrations, 0u);
        EXPECT_EQ(now.cuda.device_allocations, baseline.cuda.device_allocations);
        EXPECT_EQ(now.cuda.streams, 0u);
        EXPECT_EQ(now.cuda.primary_ctx_refs, 0);
        EXPECT_EQ(now.arena_maps, baseline.arena_maps);
        EXPECT_EQ(now.bar1.pins, 0u);
        EXPECT_FALSE(now.bar1.range_set);
        EXPECT_FALSE(now.bar1.table_set);
        EXPECT_TRUE(gpu_streams.empty());
    }

    // Keeps the core handle in the fixture and passes ownership of the raw pointer from create()
    // to the shared pointer. If the handle cannot be opened or creation fails, the result tests
    // false, so callers assert on it first.
    std::shared_ptr<GPUDevice> create_device(int socket_idx = 0) {
        handle = qorin_os_open_core(0);
        if (!handle) return nullptr;
        return std::shared_ptr<GPUDevice>(
            GPUDevice::create(handle, gpu.uuid, sim_gpu_pci_address(gpu), "", 0, socket_idx));
    }

    // Members are destroyed in reverse order, so the handle goes before the machine it was opened
    // on. Keep the machine declared first.
    SimMachine machine;
    SimGpu gpu;
    Holdings baseline{};
    std::shared_ptr<QorinHandle> handle;
};

// Drives the whole life of a device through the service calls: create, inspect the engine
// variables and resource tables, shut the launcher down, remove, then check for leftovers.
TEST_F(GpuDeviceTest, CreateAndRemoveThroughTheServiceLeaveNothingBehind) {
    CpuAffinityGuard restore;
    ASSERT_TRUE(restore.ok);
    QorinCore core(0);
    qrcore::GdevCreateReq req = gdev_create_request(gpu);
    qrcore::GdevCreateRes res;
    grpc::Status st = core.GdevCreate(nullptr, &req, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(res.core_pid(), static_cast<uint32_t>(::getpid()));

    // This reference points into core.gdev, which GdevRemove empties below, so it must not be used
    // after that call.
    GPUDevice& dev = *core.gdev;
    EXPECT_EQ(std::string(std::getenv("CUDA_VISIBLE_DEVICES")), gpu.uuid);
    EXPECT_EQ(dev.supported_clocks.count(2100), 1u);
    EXPECT_EQ(core.shared_ipc, dev.kern_res[0].host);
    // The queue number counts from 1: the BAR1 window test finds queue (0, 1) at entry 0.
    EXPECT_NE(dev.get_dg_sq(7, 128).dev, 0u);
    EXPECT_NE(dev.get_fake_dbls(31).dev, 0u);
    EXPECT_EQ(core.priv_ipc->rebuild_info.dg_id, -1);
    EXPECT_EQ(PD_Die_Timeout_sec, 30u);
    // The engine's own copy of the pool description must agree with the one the machine's arena
    // publishes, or the engine would address the wrong pages.
    EXPECT_EQ(dma_pool.gpu_page_base[0], machine.sim->arena().dma_pool().gpu_page_base[0]);
    EXPECT_EQ(raid_cmd_pool % QORIN_RAID_CMD_POOL_ALIGN, 0u);
    EXPECT_NE(gpu_paddr_tbl, 0u);

    // Counted while the device is alive, to show that the zeros expected after removal are the
    // result of a release and not of resources that were never taken.
    Holdings live = holdings();
    // The kernel resource table, one Kern and one SPDK pool, and the GPU pool.
    EXPECT_EQ(live.cuda.host_registrations, static_cast<size_t>(QORIN_KERN_RES_NR) + 3);
    EXPECT_EQ(live.cuda.streams, 3u);
    EXPECT_EQ(live.cuda.primary_ctx_refs, 1);

    qrcore::CoreVoid v;
    ASSERT_TRUE(core.LauncherShutdown(nullptr, &v, &v).ok());
    st = core.GdevRemove(nullptr, &v, &v);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(core.gdev);
    EXPECT_TRUE(core.dying);
    expect_nothing_held();
}

// Gives create() one wrong identifier at a time, then calls check_uuid() directly for a GPU
// without MIG and for a UUID that NVML does not know.
TEST_F(GpuDeviceTest, CreationRefusesAnotherGpuAndUndoesItsSteps) {
    handle = qorin_os_open_core(0);
    ASSERT_TRUE(handle);
    struct Case {
        const char* what;
        std::string uuid;
        std::string pci;
        std::string log;
    };
    // Each case keeps the other identifier correct, so the expected message shows which of the two
    // checks refused. The PCI text stops at "Got:", while the UUID text includes the UUID found.
    const Case cases[] = {
        {"PCI address", gpu.uuid, "0000:99:00.0", "Controller0: Incorrect PCI device Got:"},
        {"UUID", "GPU-5153494d-0000-4000-8000-0000000000ff", sim_gpu_pci_address(gpu),
         "Controller0: Incorrect GPU UUID Got:" + gpu.uuid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(GPUDevice::create(handle, c.uuid, c.pci, "", 0, 0), nullptr);
        EXPECT_TRUE(logged(log, c.log));
        // Checked inside the loop so that a context reference left by one refused creation is
        // reported under its own case.
        EXPECT_EQ(qorin_sim_cuda_holdings().primary_ctx_refs, 0);
    }
    std::string mig;
    // Starts as true so that the false expected below proves check_uuid() wrote the flag.
    bool is_mig = true;
    EXPECT_EQ(GPUDevice::check_uuid(gpu.uuid, -1, mig, is_mig), 0) << "MIG off: the profile does not matter";
    EXPECT_FALSE(is_mig);
    LogCapture log;
    EXPECT_EQ(GPUDevice::check_uuid("GPU-5153494d-0000-4000-8000-0000000000ff", 0, mig, is_mig), -1);
    EXPECT_TRUE(logged(log, "Failed to get NVML Device, "));
}

// Follows the MIG name through check_uuid(): an empty name on the first run receives the created
// instance's UUID, and a filled one is compared with the instance found. The device is then
// created with that name.
TEST_F(GpuDeviceTest, MigInstanceIsCreatedOnTheFirstRunAndCheckedLater) {
    SimGpu mig_gpu = sim_gpu_default(0);
    mig_gpu.uuid = "GPU-5153494d-0000-4000-8000-0000000000a1";
    mig_gpu.mig_enabled = true;
    SimGpu taken = sim_gpu_default(1);
    taken.uuid = "GPU-5153494d-0000-4000-8000-0000000000a2";
    taken.mig_enabled = true;
    taken.mig_instances = {"MIG-5153494d-0000-4000-8000-0000000000b2"};
    // The fixture's gpu member still describes the earlier GPU, so this test passes mig_gpu to
    // create() itself and does not use create_device().
    ASSERT_EQ(sim_gpu_store_machine({mig_gpu, taken}), 0);

    std::string mig;
    bool is_mig = false;
    {
        LogCapture log;
        // With MIG on, a profile of -1 is refused because there is no instance yet and nothing
        // says which kind to make. The flag is still set to true on this failing path.
        EXPECT_EQ(GPUDevice::check_uuid(mig_gpu.uuid, -1, mig, is_mig), -1);
        EXPECT_TRUE(is_mig);
        EXPECT_TRUE(log.contains("MIG: Can not determined MIG profile"));
    }
    {
        LogCapture log;
        ASSERT_EQ(GPUDevice::check_uuid(mig_gpu.uuid, 9, mig, is_mig), 0);
        EXPECT_EQ(mig.rfind("MIG-", 0), 0u) << mig;
        EXPECT_TRUE(log.contains("NVML-MIG: Created MIG device " + mig));
    }
    // A copy is kept because check_uuid() takes the name by reference and can write to it, and
    // later steps need the original name.
    const std::string created = mig;
    EXPECT_EQ(GPUDevice::check_uuid(mig_gpu.uuid, 9, mig, is_mig), 0) << "a later start finds its instance";
    std::string empty;
    {
        LogCapture log;
        // Same GPU and profile as before, but the expected name is empty while an instance exists.
        // That is refused, so an instance whose name was not kept is not taken over silently.
        EXPECT_EQ(GPUDevice::check_uuid(mig_gpu.uuid, 9, empty, is_mig), -1);
        EXPECT_TRUE(log.contains("MIG configuration must be empty for the first time running on MIG"));
    }
    std::string other = "MIG-5153494d-0000-4000-8000-0000000000ff";
    {
        LogCapture log;
        EXPECT_EQ(GPUDevice::check_uuid(mig_gpu.uuid, 9, other, is_mig), -1);
        EXPECT_TRUE(log.contains("NVML-MIG: UUID mismatch expect:" + other + ", got:" + created));
    }
    // Neither compute mode nor clocks are touched for a MIG instance; creation still checks the GPU.
    handle = qorin_os_open_core(0);
    ::setenv("CUDA_VISIBLE_DEVICES", mig_gpu.uuid.c_str(), 1);
    // The variable is set before this reset because CUDA reads CUDA_VISIBLE_DEVICES when it
    // initialises.
    qorin_sim_cuda_reset();
    std::unique_ptr<GPUDevice> dev(GPUDevice::create(handle, mig_gpu.uuid, sim_gpu_pci_address(mig_gpu), created, 0, -3));
    ASSERT_TRUE(dev);
    EXPECT_TRUE(dev->is_mig);
    EXPECT_EQ(dev->socket_idx, 0) << "a negative socket index is stored as 0";
    // Starts at a mode other than the expected one, so the check below passes only if NVML filled
    // it in. The persistence state further down starts as disabled for the same reason.
    nvmlComputeMode_t mode = NVML_COMPUTEMODE_EXCLUSIVE_PROCESS;
    ASSERT_EQ(nvmlDeviceGetComputeMode(dev->nvml_device, &mode), NVML_SUCCESS);
    EXPECT_EQ(mode, NVML_COMPUTEMODE_DEFAULT);
    unsigned clock = 0;
    ASSERT_EQ(nvmlDeviceGetClockInfo(dev->nvml_device, NVML_CLOCK_GRAPHICS, &clock), NVML_SUCCESS);
    EXPECT_EQ(clock, mig_gpu.max_graphics_clock_mhz) << "clocks stay unlocked";
    nvmlEnableState_t persistence = NVML_FEATURE_DISABLED;
    ASSERT_EQ(nvmlDeviceGetPersistenceMode(dev->nvml_device, &persistence), NVML_SUCCESS);
    EXPECT_EQ(persistence, NVML_FEATURE_ENABLED);
    dev.reset();

    // A GPU with MIG devices but none at index 0 of ours: an expected UUID that differs fails.
    std::string first_run;
    // This GPU already lists an instance and first_run is empty, so it meets the same refusal as
    // the empty name above, this time for an instance the test did not create.
    LogCapture log;
    EXPECT_EQ(GPUDevice::check_uuid(taken.uuid, 9, first_run, is_mig), -1);
    EXPECT_TRUE(log.contains("MIG configuration must be empty for the first time running on MIG"));
    ::unsetenv("CUDA_VISIBLE_DEVICES");
}

// Uses the device without the service and calls setup_kern_res() and clear_kern_res() by hand, so
// that the pool offsets, the P2G table and the private IPC area can be examined in between.
TEST_F(GpuDeviceTest, DeviceOnItsOwnSetsUpAndTearsDownKernelResources) {
    auto dev = create_device();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->socket_idx, 0);
    ASSERT_EQ(dev->setup_kern_res(), 0);
    const QORIN_DMA_Pool& pool = machine.sim->arena().dma_pool();
    const QORIN_Addr_Offsets& offs = *dev->addr_offsets;
    // The first listed node id, used as the index into the per-node offset and address tables. An
    // offset of -1 in those tables means the node's pool is not mapped.
    const unsigned n = pool.node_ids[0];
    EXPECT_NE(offs.kern_dev[n], -1);
    EXPECT_NE(offs.spdk_host[n], -1);
    EXPECT_EQ(offs.kern_dev[n + 1], -1) << "nodes that are not listed stay unmapped";
    // Every Kern pool page translates to its GPU address through its bucket.
    const uint64_t first = machine.sim->arena().at(pool.kern_paddr_tbl[n], 8) != nullptr
                               ? *reinterpret_cast<uint64_t*>(machine.sim->arena().at(pool.kern_paddr_tbl[n], 8))
                               : 0;
    // The bucket is the page number within the low 32 bits of the address. For example 0x100001000
    // keeps 0x1000, and shifting right by 12 gives bucket 1.
    const P2GSlot& slot = dev->p2g_table->slots[(first & 0xFFFFFFFF) >> 12];
    EXPECT_EQ(slot.page_link_lo & ~0xFFFull, first);
    // kern_dev holds a distance and not an address: adding a page's physical address gives its GPU
    // address. The low 12 bits are masked off because they carry chain links.
    EXPECT_EQ(slot.gpu_link_hi & ~0xFFFull, static_cast<uint64_t>(offs.kern_dev[n]) + first);
    EXPECT_EQ(std::memcmp(&P2GTable, dev->p2g_table.get(), sizeof(P2GStruct)), 0) << "the device copy is current";
    // After the pools are mapped, the private IPC area is zero but for the rebuild group id.
    const auto* ipc = reinterpret_cast<const uint8_t*>(dev->priv_ipc);
    // Two bytes of 0xFF read as -1 in a 16-bit field, which is the value the service test above
    // expects in rebuild_info.dg_id. A change to the layout before that field moves these two
    // indexes.
    for (size_t i = 0; i < sizeof(PrivateIPC); ++i)
        ASSERT_EQ(ipc[i], i == 6778 || i == 6779 ? 0xFF : 0) << i;

    // The device object is still alive here, so the checks below show what clear_kern_res()
    // releases by itself, before the destructor runs.
    dev->clear_kern_res();
    EXPECT_EQ(dev->kern_res, nullptr);
    EXPECT_EQ(qorin_sim_cuda_holdings().host_registrations, 0u);
    EXPECT_EQ(arena_mappings(), baseline.arena_maps);
    dev.reset();
    expect_nothing_held();
}

// Checks which word of the address table each resource reads for socket 1. No machine call is
// involved: the device is built directly and handed a made-up table.
TEST_F(GpuDeviceTest, KernelResourcesOfAnotherSocketTakeItsWords) {
    auto table = std::make_unique<qorin_mem_addrs>();
    auto* words = reinterpret_cast<uint64_t*>(table.get());
    // Each word gets a distinct page address, so a result tells which word was read: word 2049
    // holds 2050 * 4096.
    for (size_t i = 0; i < sizeof(qorin_mem_addrs) / 8; ++i) words[i] = (i + 1) * 4096;
    GPUDevice dev(0, 0, 0, 0, 0, nullptr, 0, 0, false, 1, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, {}, "GPU-x", false);
    dev.kern_res = new Ptr[QORIN_KERN_RES_NR]();
    // The table is handed over here, so the words pointer must not be used after this call.
    dev.kern_prealloc_set_phy(std::move(table));
    // Entry 1025 reads word 2049, which is 1,024 further on, the step to the second socket's
    // block. Entry 2049 reads word 9217, a shift of 7 * 1,024, which fits eight per-socket blocks
    // lying ahead of it in the table while the device uses one.
    EXPECT_EQ(dev.kern_res[1025].phys, (2049 + 1) * 4096u);
    EXPECT_EQ(dev.kern_res[6153].phys, (13353 + 1) * 4096u);
    EXPECT_EQ(dev.kern_res[2049].phys, (9217 + 1) * 4096u);
    EXPECT_EQ(dev.get_pd_sq(3, 2, true).phys, dev.kern_res[2250].phys);
}

TEST_F(GpuDeviceTest, AZeroWordFailsTheSetUpAndUndoesEverything) {
    // Socket 1 does not exist on a one-node machine: its completion queues and fake doorbells are 0.
    auto dev = create_device(1);
    ASSERT_TRUE(dev);
    LogCapture log;
    // No clear_kern_res() follows: the checks below require the failed set-up to have undone its
    // own steps. Releasing the device afterwards must then cope with the null members.
    EXPECT_EQ(dev->setup_kern_res(), -1);
    EXPECT_TRUE(log.contains("Failed to map kernel resource to host memory"));
    EXPECT_EQ(dev->kern_res, nullptr);
    EXPECT_EQ(dev->addr_offsets, nullptr);
    EXPECT_EQ(dev->dma_pool_desc, nullptr);
    EXPECT_TRUE(dev->mapped_addrs.empty());
    EXPECT_EQ(qorin_sim_cuda_holdings().host_registrations, 0u);
    EXPECT_EQ(arena_mappings(), baseline.arena_maps);
    dev.reset();
    expect_nothing_held();
}

// Walks one address through the cache: mapping, a repeated request, a wrong length, a release that
// is taken back, and a release that is carried out.
TEST_F(GpuDeviceTest, MapCacheKeepsOneMappingPerAddress) {
    auto dev = create_device();
    ASSERT_TRUE(dev);
    const uint64_t phys = machine.sim->arena().mem_addrs().spdk_ipc;
    Ptr a = dev->map_address(phys, 4096, true);
    ASSERT_NE(a.host, nullptr);
    EXPECT_EQ(a.dev, reinterpret_cast<uint64_t>(a.host)) << "the CPU GPU sees mapped memory at its host address";
    {
        LogCapture log;
        Ptr b = dev->map_address(phys, 4096, false);
        EXPECT_EQ(b.host, a.host);
        EXPECT_EQ(b.dev, a.dev);
        // The cache is keyed by address, so another length for a cached address is refused with an
        // empty result (phys 0) and the first mapping stays as it was.
        Ptr c = dev->map_address(phys, 8192, true);
        EXPECT_EQ(c.phys, 0u);
        EXPECT_TRUE(logged(log, "already mapped with different len 4096"));
        // Releasing an address that was never mapped is logged and changes nothing else.
        dev->unmap_address(phys + 4096, 4096);
        EXPECT_TRUE(log.contains("Controller0: Physical address not mapped"));
    }
    // Released and taken back before the deferred unmap: it stays.
    dev->unmap_address(phys, 4096);
    Ptr again = dev->map_address(phys, 4096, true);
    EXPECT_EQ(again.host, a.host);
    dev->do_unmap_addrs();
    EXPECT_EQ(dev->mapped_addrs.size(), 1u);
    EXPECT_EQ(qorin_sim_cuda_holdings().host_registrations, 1u);
    // Released and not taken back: the deferred unmap removes it.
    dev->unmap_address(phys, 4096);
    // Releases are not counted against requests: the address was asked for three times and
    // released twice, yet it goes now. One release marks it, and only a later map_address() call
    // takes the mark back.
    dev->do_unmap_addrs();
    EXPECT_TRUE(dev->mapped_addrs.empty());
    EXPECT_EQ(qorin_sim_cuda_holdings().host_registrations, 0u);
    dev.reset();
    expect_nothing_held();
}

TEST_F(GpuDeviceTest, CopiesGoBothWays) {
    auto dev = create_device();
    ASSERT_TRUE(dev);
    // The eight bytes differ, so a short or misplaced copy would show in the value read back.
    uint64_t value = 0x1122334455667788;
    ASSERT_EQ(dev->store_dev_symbol(&bar1_gaddr_pdprp, &value), 0);
    uint64_t back = 0;
    ASSERT_EQ(dev->memcpy_dev2host(&back, &bar1_gaddr_pdprp, sizeof(back)), 0);
    EXPECT_EQ(back, value);
    int err = 0;
    LogCapture log;
    // 0x10 is not a mapped device address. The call returns -5 and leaves the CUDA error in err,
    // so a caller can tell its own code from the library's.
    EXPECT_EQ(dev->load_dev(&back, 0x10, sizeof(back), &err), -5);
    EXPECT_NE(err, 0);
    EXPECT_TRUE(logged(log, "Controller0: Failed to load device memory, "));
}

// Needs no machine: the device is built directly with an empty table, and the tests work on the
// host copy of the P2G table.
class P2GTableTest : public testing::Test {
protected:
    GPUDevice dev{0, 0, 0, 0, 0, nullptr, 0, 0, false, 0, nullptr, 0, 0, 0, 0, 0, nullptr,
                  std::make_unique<P2GStruct>(), {}, "GPU-x", false};
    const P2GSlot* slots() const { return dev.p2g_table->slots; }
};

// The first three addresses share the low 32 bits 0x1000 and so fall into bucket 1, while 0x2000
// has bucket 2 to itself. Page i of the list gets the GPU base plus i * 4096.
TEST_F(P2GTableTest, PagesOfOneBucketChainThroughOverflow) {
    const uint64_t pages[] = {0x1000, 0x100001000ull, 0x200001000ull, 0x2000};
    LogCapture log;
    ASSERT_EQ(dev.fill_p2g_table(0x7000000000ull, pages, 4), 0);
    EXPECT_TRUE(log.contains("Filled P2G Table, max depth is 2"));
    // Counts overflow slots, not pages: of the four pages two sit in their buckets and two spill
    // over.
    EXPECT_EQ(dev.p2g_used, 2u);
    const P2GSlot& bucket = slots()[1];
    // A link is an overflow slot number split over the low 12 bits of both words, and 0xFFF in
    // both ends the chain. Zero is thus a valid link, to the slot at P2G_BUCKETS + 0.
    EXPECT_EQ(bucket.page_link_lo, 0x1000u) << "low link bits 0: overflow slot 0";
    EXPECT_EQ(bucket.gpu_link_hi, 0x7000000000ull);
    const P2GSlot& first = slots()[P2G_BUCKETS];
    EXPECT_EQ(first.page_link_lo, 0x100001000ull | 1) << "links on to overflow slot 1";
    EXPECT_EQ(first.gpu_link_hi, 0x7000001000ull);
    const P2GSlot& second = slots()[P2G_BUCKETS + 1];
    EXPECT_EQ(second.page_link_lo, 0x200001000ull | 0xFFF) << "end of chain";
    EXPECT_EQ(second.gpu_link_hi, 0x7000002000ull | 0xFFF);
    EXPECT_EQ(slots()[2].page_link_lo, 0x2000u | 0xFFF);
}

// Three inputs are refused with -22: a page given twice, a page address that is not page aligned,
// and a GPU base that is not. The repeated page is one that already sits in an overflow slot, so
// the search has to follow the chain.
TEST_F(P2GTableTest, DuplicateOrMisalignedPagesAreRefused) {
    const uint64_t dup[] = {0x1000, 0x100001000ull, 0x100001000ull};
    EXPECT_EQ(dev.fill_p2g_table(0, dup, 3), -22);
    const uint64_t odd[] = {0x3008};
    EXPECT_EQ(dev.fill_p2g_table(0, odd, 1), -22);
    const uint64_t fine[] = {0x5000};
    EXPECT_EQ(dev.fill_p2g_table(0x800, fine, 1), -22) << "the GPU address must be page aligned";
    dev.clear_p2g_table();
    EXPECT_EQ(dev.p2g_used, 0u);
    EXPECT_EQ(slots()[1].page_link_lo, 0u);
}

TEST(GpuClockTarget, LocksAtOrBelowTheTarget) {
    struct Case {
        std::set<unsigned> clocks;
        unsigned target;
    };
    // The wanted clock is 2100. The second set lacks it, so the highest clock below it, 2000, is
    // chosen; where no clock is at or below it, or the set is empty, 2100 itself is returned.
    const Case cases[] = {
        {{2100, 2200}, 2100}, {{1800, 2000, 2200}, 2000}, {{2200, 2400}, 2100}, {{}, 2100},
    };
    for (const Case& c : cases) EXPECT_EQ(gpu_clock_target(c.clocks), c.target);
}

// Checks the flags and page count chosen for a CPU type, an NPS value and the free space. The
// smallest window takes 901 pages but needs 1,413 free, so 512 pages must remain over.
TEST(Bar1Sizing, FlagsAndPagesFollowTheCpuAndTheFreeSpace) {
    struct Case {
        const char* what;
        Bar1Cpu cpu;
        int nps;
        uint64_t free_pages;
        bool ok;
        uint32_t flags;
        uint64_t pages;
    };
    const Bar1Cpu other{false, false, false};
    const Bar1Cpu amd{true, false, false};
    const Bar1Cpu amd_old{true, false, true};
    const Bar1Cpu intel{false, true, false};
    // The sizes add up by flag: 0x1B7 takes 2,697 pages, 0x40 adds 768 (3,465), and 0x400 adds
    // 40,960 instead (43,657). Bit 0x800 adds 2,048 more (45,705), which does not fit in 45,000
    // free pages, so that case stops at 0x5B7.
    const Case cases[] = {
        {"other CPU", other, 1, 1413, true, 0x194, 901},
        {"other CPU, one page short", other, 1, 1412, false, 0, 0},
        {"Intel", intel, 1, 5000, true, 0x196, 1157},
        {"AMD, small window", amd, 1, 4000, true, 0x1F7, 3465},
        {"AMD, parity replaces P2P", amd, 1, 45000, true, 0x5B7, 43657},
        {"AMD, parity and rebuild", amd, 1, 100000, true, 0xDB7, 45705},
        {"AMD before Rome, NPS 4", amd_old, 4, 100000, true, 0x1B7, 2697},
        {"AMD before Rome, NPS 2", amd_old, 2, 4000, true, 0x1F7, 3465},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t flags = 0;
        uint64_t pages = 0;
        LogCapture log;
        ASSERT_EQ(GPUBAR1Res::determine_flags_and_pgnr(flags, pages, c.free_pages * BAR1_PAGE_SIZE, c.nps, c.cpu), c.ok);
        if (!c.ok) {
            // The numbers of the one refused case are written out here, so a second refused case
            // needs its own expected text.
            EXPECT_TRUE(log.contains("Insufficient BAR1 window: Free 1412, Need 1413"));
            continue;
        }
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(pages, c.pages);
    }
}

TEST(Bar1Window, PagesAreCarvedInKindOrder) {
    const uint32_t flags = 0x5B7;
    std::list<Ptr> pages;
    // Consecutive device and bus addresses make each address reveal its page index. The count
    // equals the size expected for flags 0x5B7 in the sizing test.
    for (uint64_t i = 0; i < 43657; ++i) pages.push_back({nullptr, 0x10000000000ull + i * BAR1_PAGE_SIZE, 0x900000000ull + i * BAR1_PAGE_SIZE});
    std::unique_ptr<GPUBAR1Res> res(GPUBAR1Res::create(nullptr, 0x10000000000ull, 1ull << 32, pages, flags));
    ASSERT_TRUE(res);
    uint64_t offset = 1;
    EXPECT_TRUE(res->get_entry_page_offset(offset, BAR1_PARITY));
    EXPECT_EQ(offset, 2697u);
    EXPECT_FALSE(res->get_entry_page_offset(offset, BAR1_REBUILD));
    // The offset held 2,697 from the previous call, so this shows that a refused kind overwrites
    // it with 0.
    EXPECT_EQ(offset, 0u);
    const uint64_t page_bus = 0x900000000ull;
    // PD SQs: two per page from page 0; PD CQs from page 1,024; DG SQs from page 1,280.
    EXPECT_EQ(res->bar1_ptrs[2048 + 3].phys, page_bus + 1 * BAR1_PAGE_SIZE + 32768);
    EXPECT_EQ(res->bar1_ptrs[4096 + 9].phys, page_bus + 1025 * BAR1_PAGE_SIZE + 8192);
    EXPECT_EQ(reinterpret_cast<uint64_t>(res->bar1_ptrs[4096 + 9].host), 8192u);
    EXPECT_EQ(res->bar1_ptrs[0].phys, page_bus + 1280 * BAR1_PAGE_SIZE);
    EXPECT_EQ(res->bar1_ptrs[1024].phys, 0u) << "drive-group completion queues never move";
    EXPECT_EQ(res->bar1_ptrs[6144 + 7].phys, page_bus + 1792 * BAR1_PAGE_SIZE + 7 * 4096);
    EXPECT_EQ(res->pd_prp_base, 0x10000000000ull + 1793 * BAR1_PAGE_SIZE);
    EXPECT_EQ(res->pd_p2p_base, 0u);
    EXPECT_EQ(res->bar1_ptrs[6152].phys, page_bus + 2309 * BAR1_PAGE_SIZE);
    EXPECT_EQ(res->counter_pages[3], 0x10000000000ull + 2696 * BAR1_PAGE_SIZE);
    // Parity begins right after the last counter page, at 2,697, which is the whole window size
    // without parity. The remaining 40,960 pages belong to it.
    EXPECT_EQ(res->parity_base, 0x10000000000ull + 2697 * BAR1_PAGE_SIZE);
    auto table = std::make_unique<qorin_mem_addrs>();
    // Entries for resources that do not move into the window stay 0, as the last two checks on
    // this table show, so a zero word means "not in BAR1".
    res->get_phys_addrs(table.get());
    EXPECT_EQ(table->dg_sqs[0], res->bar1_ptrs[0].phys);
    EXPECT_EQ(table->pd_cqs[9], res->bar1_ptrs[4096 + 9].phys);
    EXPECT_EQ(table->iostat_pages[3], res->bar1_ptrs[6539].phys);
    EXPECT_EQ(table->shared_ipc, 0u);
    EXPECT_EQ(table->dg_cqs[0][0], 0u);

    std::list<Ptr> short_list(10);
    // Ten pages cannot hold the 43,657 these flags ask for, so create() returns null and builds no
    // partial window.
    EXPECT_EQ(GPUBAR1Res::create(nullptr, 0, 0, short_list, flags), nullptr);
}

// Prepares a device whose kernel resources are set up and whose BAR1 range is filled in by hand,
// ready for setup_bar1_dma(). It calls start() with its own config and skips the base SetUp().
class Bar1DeviceTest : public GpuDeviceTest {
protected:
    void SetUp() override {
        KmodSimConfig config;
        config.bar1_pages = 4096;  // room for the largest window this host's CPU may ask for
        start(config);
        dev = create_device();
        ASSERT_TRUE(dev);
        ASSERT_EQ(dev->setup_kern_res(), 0);
        // The CPU GPU has no peer-to-peer tokens; the window's own steps still run on the stand-ins.
        dev->bar1_supported = true;
        dev->bar1_paddr = machine.sim->arena().bar1_base(0);
        // The size must match the bar1_pages given to the machine above, because the tests check
        // window pages against this range.
        dev->bar1_size = uint64_t{4096} * BAR1_PAGE_SIZE;
    }

    std::shared_ptr<GPUDevice> dev;
};

TEST_F(Bar1DeviceTest, WindowIsPublishedUsedAndWithdrawn) {
    {
        LogCapture log;
        dev->setup_bar1_dma(1);
        ASSERT_TRUE(dev->bar1_res) << "no window";
        EXPECT_TRUE(log.contains("Successfully setup BAR1 support"));
    }
    Holdings live = holdings();
    EXPECT_EQ(live.bar1.pins, 1u);
    EXPECT_TRUE(live.bar1.range_set);
    EXPECT_TRUE(live.bar1.table_set);
    const GPUBAR1Res& w = *dev->bar1_res;
    // With a window in place the getters mix sources: submission queues and doorbells come from
    // the window, while drive-group completion queues still come from kernel memory.
    EXPECT_EQ(dev->get_dg_sq(0, 1).phys, w.bar1_ptrs[0].phys);
    EXPECT_EQ(dev->get_dg_cq(0, 1).phys, dev->kern_res[1025].phys);
    EXPECT_EQ(dev->get_dg_dbls(2).phys, w.bar1_ptrs[6146].phys);
    EXPECT_EQ(dev->get_pd_sq(3, 2, true).phys, dev->kern_res[2250].phys) << "kernel-memory drives keep host queues";
    for (const Ptr& p : w.pages) {
        ASSERT_GE(p.phys, dev->bar1_paddr);
        // Compares the end of the page, so a page that starts inside the range but runs past it is
        // caught too.
        ASSERT_LE(p.phys + BAR1_PAGE_SIZE, dev->bar1_paddr + dev->bar1_size);
    }
    // Runs once the window exists, because it copies the window's page count and base address into
    // the engine's variables. cleanup_dev_res() is its counterpart and comes before the device is
    // released.
    ASSERT_EQ(dev->init_dev_res(), 0);
    EXPECT_EQ(bar1_page_nr, w.page_nr);
    EXPECT_EQ(bar1_gaddr_base, w.gpu_va);
    dev->cleanup_dev_res();
    dev.reset();
    expect_nothing_held();
}

TEST_F(Bar1DeviceTest, FailuresLeaveNoWindow) {
    {
        LogCapture log;
        // Makes the request that sets the BAR1 range fail, so the pin already taken must be given
        // back; the zero pin count below checks that.
        machine.sim->requests().fail_next(QORIN_IOC_DMA_SET_BAR1, -EINVAL);
        dev->setup_bar1_dma(1);
        EXPECT_FALSE(dev->bar1_res);
        EXPECT_TRUE(log.contains("Failed to setup BAR1 support"));
    }
    Holdings now = holdings();
    EXPECT_EQ(now.bar1.pins, 0u);
    EXPECT_FALSE(now.bar1.range_set);

    // A page outside the GPU's BAR1 range fails the allocation and undoes its steps.
    dev->bar1_paddr += BAR1_PAGE_SIZE;
    uint64_t va = 0;
    std::list<Ptr> pages;
    // Compared with a count taken just now and not with the baseline, because the live device
    // holds allocations of its own.
    const size_t allocations = qorin_sim_cuda_holdings().device_allocations;
    {
        LogCapture log;
        EXPECT_EQ(dev->bar1_dma_alloc(va, pages, 32 * BAR1_PAGE_SIZE), -34);
        EXPECT_TRUE(logged(log, "Controller0: Invalid BAR1 range: "));
    }
    EXPECT_TRUE(pages.empty());
    EXPECT_EQ(qorin_sim_cuda_holdings().device_allocations, allocations);
    now = holdings();
    EXPECT_EQ(now.bar1.pins, 0u);
    EXPECT_FALSE(now.bar1.range_set);
    // One byte over a page is not a whole number of pages, which gives -22. Without BAR1 support
    // the same call returns -12 even for a valid size.
    EXPECT_EQ(dev->bar1_dma_alloc(va, pages, BAR1_PAGE_SIZE + 1), -22);
    dev->bar1_supported = false;
    EXPECT_EQ(dev->bar1_dma_alloc(va, pages, BAR1_PAGE_SIZE), -12);
    dev.reset();
    expect_nothing_held();
}

}  // namespace

namespace {
int s_busy_sleeps = 0;
// Takes the place of the pause between attempts, so the test counts the pauses without waiting for
// them.
void count_busy_sleep() { ++s_busy_sleeps; }
}  // namespace

// While another process holds the GPU, selection answers 46: five such answers are waited out, a
// sixth fails the creation.
TEST_F(GpuDeviceTest, BusyGpuIsRetriedFiveTimes) {
    auto real_sleep = g_gpu_busy_sleep;
    g_gpu_busy_sleep = count_busy_sleep;
    struct Case {
        int busy;
        bool created;
    };
    // With five busy answers, five pauses follow and the sixth attempt succeeds. With six, the
    // sixth attempt fails and no pause comes after it, so both cases count five.
    for (const Case c : {Case{5, true}, Case{6, false}}) {
        s_busy_sleeps = 0;
        LogCapture log;
        qorin_sim_cuda_fail_set_device(c.busy, cudaErrorDevicesUnavailable);
        auto dev = create_device();
        // Clears the injected error straight after creation, so that answers left over cannot
        // reach the next case or another test.
        qorin_sim_cuda_fail_set_device(0, cudaSuccess);
        EXPECT_EQ(dev != nullptr, c.created) << c.busy << " busy answers";
        EXPECT_EQ(s_busy_sleeps, 5) << "a pause after each busy answer but the last attempt";
        EXPECT_EQ(logged(log, "GPUDevice: Failed to set current CUDA device, "), !c.created);
    }
    // The hook is global to the process, so it is put back for the tests that run afterwards.
    g_gpu_busy_sleep = real_sleep;
}
