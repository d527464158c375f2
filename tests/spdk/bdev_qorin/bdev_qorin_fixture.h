// The drive-group module's tests: a kernel device of the test's own (the module's table of four
// operations) that answers the records, fails the n-th mapping and counts live mappings; the SPDK
// stand-in with cores on two NUMA nodes; the module's log records; and module state reset between
// tests, so that each test starts from a module that was just loaded.
#pragma once

#include "common/base/qorin_build_version.h"
#include "sim/spdk/sim_spdk.h"
#include "spdk/bdev_qorin/bdev_qorin_ipc.h"
#include "spdk/bdev_qorin/bdev_qorin_kdev.h"
#include "spdk/bdev_qorin/bdev_qorin_kern_res.h"
#include "spdk/bdev_qorin/bdev_qorin_nvmeq.h"
#include "spdk/bdev_qorin/bdev_qorin_poll.h"
#include "spdk/bdev_qorin/bdev_qorin_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct ModuleLogLine {
    int level;
    std::string text;  // without the "(T<id>) " prefix
    bool operator==(const ModuleLogLine&) const = default;
};

// Every record of SPDK's log while a test runs.
class ModuleLog {
public:
    static ModuleLog& get()
    {
        static ModuleLog log;
        return log;
    }
    void open()
    {
        clear();
        spdk_log_open(capture);
    }
    void close() { spdk_log_close(); }
    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    std::vector<ModuleLogLine> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<ModuleLogLine> lines(int level)
    {
        std::vector<ModuleLogLine> out;
        for (auto& l : lines())
            if (l.level == level)
                out.push_back(l);
        return out;
    }
    bool contains(int level, const std::string& text)
    {
        for (auto& l : lines())
            if (l.level == level && l.text == text)
                return true;
        return false;
    }

private:
    static void capture(int level, const char*, const int, const char*, const char* format, va_list args)
    {
        char buf[1024];
        vsnprintf(buf, sizeof buf, format, args);
        std::string text = buf;
        // The module's thread prefix carries a thread id that differs between runs.
        if (text.rfind("(T", 0) == 0 && text.find(") ") != std::string::npos)
            text = text.substr(text.find(") ") + 2);
        std::lock_guard lock(get().mutex_);
        get().lines_.push_back({level, text});
    }
    std::mutex mutex_;
    std::vector<ModuleLogLine> lines_;
};

// The kernel device as a test plays it. Areas get distinct physical addresses from 0x100000 on;
// mappings are anonymous memory, and a mapping of a node's SPDK DMA page area has its page-address
// table filled as the kernel module fills it.
class FakeKernelDevice {
public:
    static FakeKernelDevice*& current()
    {
        static FakeKernelDevice* device = nullptr;
        return device;
    }

    FakeKernelDevice()
    {
        version = qorin_version_str();
        uint64_t next = 0x100000;
        auto area = [&next](size_t len) {
            uint64_t a = next;
            next += (len + 0xfff) & ~uint64_t{0xfff};
            return a;
        };
        addrs.spdk_ipc = area(QORIN_SPDK_IPC_LEN);
        for (auto& sq : addrs.dg_sqs)
            sq = area(QORIN_SQ_LEN);
        for (int n = 0; n < QORIN_MAX_NUMA_SLOTS; ++n)
            for (auto& cq : addrs.dg_cqs[n])
                cq = area(QORIN_CQ_LEN);
        for (auto& db : addrs.dg_dbs)
            db = area(QORIN_DOORBELL_PAGE_LEN);
        pool.kern_pgnr = 64;        // 8 for each DG slot
        pool.kern_alloc_pgnr = 65;  // the page-address table in the last page
        for (int n = 0; n < 32; ++n) {
            pool.spdk_page_base[n] = area(pool.kern_alloc_pgnr * QORIN_PAGE_LEN);
            pool.spdk_paddr_tbl[n] = pool.spdk_page_base[n] + pool.kern_pgnr * QORIN_PAGE_LEN;
        }
        set_nodes(2);
        pool.cq_node_nr = 2;
        pool.cq_node_flags[0] = pool.cq_node_flags[1] = 1;
        next_phys = next;
    }
    ~FakeKernelDevice() { EXPECT_EQ(live.size(), 0u) << "mappings left"; }

    // NUMA entries 0..n-1 with node ids 0..n-1.
    void set_nodes(uint32_t n)
    {
        pool.numa_nr = n;
        for (uint32_t i = 0; i < n && i < sizeof(pool.node_ids); ++i)
            pool.node_ids[i] = static_cast<uint8_t>(i);
    }
    // A fresh physical address for a BAR1 area.
    uint64_t bar1_area(size_t len)
    {
        uint64_t a = next_phys;
        next_phys += (len + 0xfff) & ~uint64_t{0xfff};
        return a;
    }

    static const qorin_kdev_ops* ops()
    {
        static const qorin_kdev_ops table = {open_op, request_op, map_op, unmap_op};
        return &table;
    }

    std::string version;
    int version_errno = 0;  // non-zero: the version request fails with it
    qorin_mem_addrs addrs{};
    qorin_mem_addrs bar1[QORIN_MAX_CTLR]{};
    QORIN_DMA_Pool pool{};
    int fail_map_at = -1;  // the n-th mapping (from 0) fails
    int maps = 0;          // mappings asked for
    int unmaps = 0;
    std::map<void*, size_t> live;

private:
    static int open_op(const char*) { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

    static int request_op(int, unsigned long code, void* arg)
    {
        FakeKernelDevice& d = *current();
        switch (code) {
        case QORIN_IOC_CHECK_KMOD_VER:
            if (d.version_errno != 0) {
                errno = d.version_errno;
                return -1;
            }
            std::memset(arg, 0, QORIN_KMOD_VERSION_LEN);
            std::memcpy(arg, d.version.data(), std::min(d.version.size(), QORIN_KMOD_VERSION_LEN - 1));
            return 0;
        case QORIN_IOC_DMA_GET_PREALLOC:
            std::memcpy(arg, &d.addrs, sizeof(d.addrs));
            return 0;
        case QORIN_IOC_GET_BAR1_PREALLOC: {
            auto* t = static_cast<qorin_mem_addrs*>(arg);
            if (t->shared_ipc >= QORIN_MAX_CTLR) {
                errno = EINVAL;
                return -1;
            }
            std::memcpy(t, &d.bar1[t->shared_ipc], sizeof(*t));
            return 0;
        }
        case QORIN_IOC_GET_DMA_POOL:
            std::memcpy(arg, &d.pool, sizeof(d.pool));
            return 0;
        default:
            errno = ENOTTY;
            return -1;
        }
    }

    static void* map_op(int, uint64_t offset, size_t len)
    {
        FakeKernelDevice& d = *current();
        if (d.maps++ == d.fail_map_at)
            return nullptr;
        void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        d.live[p] = len;
        for (int n = 0; n < 32; ++n) {
            uint64_t base = d.pool.spdk_page_base[n], tbl = d.pool.spdk_paddr_tbl[n];
            if (offset != base || base == 0 || tbl < base || tbl - base + d.pool.kern_pgnr * 8 > len)
                continue;
            auto* table = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(p) + (tbl - base));
            for (uint32_t k = 0; k < d.pool.kern_pgnr; ++k)
                table[k] = base + k * QORIN_PAGE_LEN;
        }
        return p;
    }

    static int unmap_op(void* addr, size_t len)
    {
        FakeKernelDevice& d = *current();
        d.unmaps++;
        auto it = d.live.find(addr);
        if (it == d.live.end() || it->second != len) {
            errno = EINVAL;
            return -1;
        }
        d.live.erase(it);
        return ::munmap(addr, len);
    }

    uint64_t next_phys = 0;
};

// Puts the module back into its state at load.
inline void reset_module_state()
{
    clear_kern_res();
    std::memset(&qorin_phys_addrs, 0, sizeof(qorin_phys_addrs));
    std::memset(qorin_bar1_paddrs, 0, sizeof(qorin_bar1_paddrs));
    std::memset(&g_dma_pool, 0, sizeof(g_dma_pool));
    for (auto& dg : g_dg_cfgs)
        std::memset(&dg, 0, sizeof(dg));
    g_max_node = -1;
    g_num_lcores = 0;
    g_init_thread = nullptr;
    g_qorinserver_pid = 0;
    std::memset(g_gone_core_epochs, 0, sizeof(g_gone_core_epochs));
    qorin_server_unwatch();
    std::memset(g_log_limits, 0, sizeof(g_log_limits));
    g_use_reactors = false;
    qorin_kdev_set_ops(nullptr);
    qorin_spdk_set_platform_root("");
}

// The SPDK stand-in (deterministic, the given cores), the module's log and a fake kernel device
// installed; at the end the module's state is cleared and nothing may be left alive.
class BdevQorinTest : public testing::Test {
protected:
    void SetUp() override
    {
        ModuleLog::get().open();
        ASSERT_EQ(sim_spdk_init(options), 0);
        FakeKernelDevice::current() = &device;
        qorin_kdev_set_ops(FakeKernelDevice::ops());
    }
    void TearDown() override
    {
        sim_spdk_set_thread(nullptr);
        for (spdk_thread* t : threads)
            EXPECT_EQ(sim_spdk_thread_exit(t), 0);
        threads.clear();
        sim_spdk_fail_allocs_after(-1);
        reset_module_state();
        EXPECT_EQ(sim_spdk_counts().dma_allocations, 0);
        EXPECT_EQ(sim_spdk_fini(), 0);
        ModuleLog::get().close();
        FakeKernelDevice::current() = nullptr;
    }

    // A thread on `core`, current on the test's OS thread from now on.
    spdk_thread* run_on_core(uint32_t core)
    {
        spdk_thread* t = sim_spdk_thread_create(("t" + std::to_string(core)).c_str(), core);
        threads.push_back(t);
        sim_spdk_set_thread(t);
        return t;
    }

    std::vector<ModuleLogLine> errors() { return ModuleLog::get().lines(SPDK_LOG_ERROR); }

    SimSpdkOptions options{SimSpdkMode::deterministic, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}};
    FakeKernelDevice device;
    std::vector<spdk_thread*> threads;
};
