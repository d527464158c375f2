// The host side of the engine's one-time set-up: the device variables filled from the DMA pools,
// the queue-pair table and the BAR1 window, the device tables they point to, and their release.
#include "core/engine/engine_api.h"
#include "core/gpu_device.h"
#include "gpu/gpu_runtime.h"

#include <spdlog/spdlog.h>

namespace {

// Fills the engine's device variables for one controller and builds the device tables that some of
// them point to. The entry point copies the pool descriptor, address offsets and queue pairs, then
// the GPU page-address table and the BAR1 values, and last runs a set-up kernel and waits for it.
// The table addresses sit in one file-wide record, so each set-up is to be matched by the cleanup
// call before the next one. A failure once tables may exist frees them before returning.
constexpr size_t BAR1_TABLE_BYTES_PER_PAGE = 128;

// Device tables the engine reads through the variables above; their addresses are kept here so
// that the teardown frees exactly these.
struct DeviceTables {
    void* gpu_paddrs = nullptr;
    // One 64-bit address per BAR1 page. It stays null without a window, and that null is what the
    // engine's variable then receives.
    void* bar1_paddrs = nullptr;
    // This table and the rebuild one are allocated but not filled by the host; each stays null
    // when the window's flags leave its block out.
    void* bar1_parity = nullptr;
    void* bar1_rebuild = nullptr;
};
DeviceTables s_tables;

// Serves the failure paths and the normal teardown alike: each pointer is nulled after its free,
// so a second call does nothing.
void free_tables() {
    for (void** p : {&s_tables.gpu_paddrs, &s_tables.bar1_paddrs, &s_tables.bar1_parity, &s_tables.bar1_rebuild}) {
        if (*p != nullptr) cudaFree(*p);
        *p = nullptr;
    }
}

// The caller must keep `bytes` within the size of the device variable. `what` is the complete log
// text, and callers turn false into -5.
bool copy_var(EngineVar var, const void* src, size_t bytes, const char* what) {
    if (cudaMemcpyToSymbol(engine_symbol(var).symbol, src, bytes, 0, cudaMemcpyHostToDevice) == cudaSuccess)
        return true;
    spdlog::error("{}", what);
    return false;
}

// Always sends 8 bytes, so the variable behind `var` has to be 64 bits wide; pages counts and
// addresses both travel this way.
bool copy_word(EngineVar var, uint64_t value, const char* what) {
    return copy_var(var, &value, sizeof(value), what);
}

// Allocates `bytes` of device memory into `out`; copies `src` there when given.
int device_table(void** out, const void* src, size_t bytes) {
    // A failed allocation leaves null behind, so free_tables skips the slot.
    if (cudaMalloc(out, bytes) != cudaSuccess) {
        *out = nullptr;
        return -12;
    }
    // When this copy fails the memory stays recorded in `out`; the caller's free_tables releases
    // it. Without `src` the contents are left undefined.
    if (src != nullptr && cudaMemcpy(*out, src, bytes, cudaMemcpyHostToDevice) != cudaSuccess) return -5;
    return 0;
}

// A null window is a normal case: sizes, counts and base addresses are then written as 0, so the
// engine's variables are defined either way.
int init_bar1(const std::shared_ptr<GPUBAR1Res>& bar1, uint64_t bar1_paddr) {
    const uint64_t page_nr = bar1 ? bar1->page_nr : 0;
    if (!copy_word(EV_BAR1_PADDR_BASE, bar1_paddr, "Unable to copy bar1_paddr to device memory") ||
        !copy_word(EV_BAR1_GADDR_BASE, bar1 ? bar1->gpu_va : 0, "Unable to copy bar1_base_devp to device memory") ||
        !copy_word(EV_BAR1_TOTAL_SIZE, bar1 ? bar1->bar1_size : 0, "Unable to copy bar1_total_sz to device memory") ||
        !copy_word(EV_BAR1_PAGE_NR, page_nr, "Unable to copy bar1_pgnr to device memory"))
        return -5;
    if (page_nr != 0) {
        if (int rc = device_table(&s_tables.bar1_paddrs, bar1->page_paddrs.get(), page_nr * sizeof(uint64_t)))
            return rc;
        struct Block {
            BAR1EntID id;
            void** table;
            EngineVar page_nr_var;
            EngineVar page_off_var;
            const char* no_offset;
            const char* nr_text;
            const char* off_text;
        };
        const Block blocks[] = {
            {BAR1_PARITY, &s_tables.bar1_parity, EV_BAR1_PARITY_PAGE_NR, EV_BAR1_PARITY_PAGE_OFF,
             "Unable to get bar1 parity page offset", "Unable to copy bar1_parity_page_nr to device memory",
             "Unable to copy bar1_parity_page_off to device memory"},
            {BAR1_REBUILD, &s_tables.bar1_rebuild, EV_BAR1_REBUILD_PAGE_NR, EV_BAR1_REBUILD_PAGE_OFF,
             "Unable to get bar1 rebuild page offset", "Unable to copy bar1_rebuild_page_nr to device memory",
             "Unable to copy bar1_rebuild_page_off to device memory"},
        };
        for (const Block& b : blocks) {
            // A block whose flag is off gets no table, and its page count and offset variables are
            // not written.
            if ((bar1->flags & BAR1EntTbl[b.id].flag) == 0) continue;
            uint64_t offset = 0;
            if (!bar1->get_entry_page_offset(offset, b.id)) {
                spdlog::error("{}", b.no_offset);
                return -5;
            }
            const uint64_t pages = BAR1EntTbl[b.id].pages;
            if (!copy_word(b.page_nr_var, pages, b.nr_text) || !copy_word(b.page_off_var, offset, b.off_text))
                return -5;
            // The size follows from the page count: a block of 2 pages would get 2 * 128 = 256
            // bytes.
            if (int rc = device_table(b.table, nullptr, pages * BAR1_TABLE_BYTES_PER_PAGE)) return rc;
        }
    }
    // Written outside the page check on purpose of order: by now the tables exist or are null, so
    // the variables receive the final addresses in both cases.
    if (!copy_word(EV_BAR1_PADDR_TBL, reinterpret_cast<uint64_t>(s_tables.bar1_paddrs),
                   "Unable to copy bar1_paddr_tbl to device memory") ||
        !copy_word(EV_BAR1_PARITY_PADDR_TBL, reinterpret_cast<uint64_t>(s_tables.bar1_parity),
                   "Unable to copy bar1_parity_paddr_tbl to device memory") ||
        !copy_word(EV_BAR1_REBUILD_PADDR_TBL, reinterpret_cast<uint64_t>(s_tables.bar1_rebuild),
                   "Unable to copy bar1_rebuild_paddr_tbl to device memory") ||
        !copy_word(EV_BAR1_GADDR_PDPRP, bar1 ? bar1->pd_prp_base : 0,
                   "Unable to copy bar1_pdprp_devp to device memory") ||
        !copy_word(EV_BAR1_GADDR_PDP2P, bar1 ? bar1->pd_p2p_base : 0,
                   "Unable to copy bar1_pdp2p_devp to device memory"))
        return -5;
    // Skipped without a window, since there is no array to copy from.
    if (bar1 && !copy_var(EV_BAR1_COUNTER_PAGES, bar1->counter_pages, sizeof(bar1->counter_pages),
                          "Unable to copy counter_pages to device memory"))
        return -5;
    if (!copy_word(EV_BAR1_GADDR_PARITY, bar1 ? bar1->parity_base : 0,
                   "Unable to copy bar1_parity_devp to device memory") ||
        !copy_word(EV_BAR1_GADDR_REBUILD, bar1 ? bar1->rebuild_base : 0,
                   "Unable to copy bar1_rebuild_devp to device memory"))
        return -5;
    return 0;
}

int init_tables(int ctlr_id, const QORIN_DMA_Pool* pool, const QORIN_Addr_Offsets* offs,
                const std::shared_ptr<GPUBAR1Res>& bar1, uint64_t bar1_paddr) {
    // The GPU pool's page-address table, read through the pool's host mapping; the module's counts
    // must keep it inside the mapped pool.
    const uint64_t base = pool->gpu_page_base[ctlr_id];
    const uint64_t pool_len = uint64_t{pool->gpu_alloc_pgnr} * QORIN_PAGE_LEN;
    const uint64_t table = pool->gpu_paddr_tbl[ctlr_id];
    // The table takes the pages allocated beyond gpu_pgnr: with 1030 allocated and gpu_pgnr 1024
    // that is 6 pages. The comparison comes first because the unsigned subtraction would otherwise
    // wrap to a huge size.
    const uint64_t bytes =
        pool->gpu_alloc_pgnr > pool->gpu_pgnr ? uint64_t{pool->gpu_alloc_pgnr - pool->gpu_pgnr} * QORIN_PAGE_LEN : 0;
    // The tests are ordered so that no subtraction wraps. With a pool of 100 bytes, a table at
    // offset 90 and 20 bytes to copy, 20 exceeds the remaining 10 and the set-up fails.
    if (bytes == 0 || table < base || table - base > pool_len || bytes > pool_len - (table - base)) {
        spdlog::error("Unable to copy gpu_apddr_tbls to device memory");
        return -5;
    }
    // The table's address belongs to the pool's own address range; adding the gpu_host offset
    // gives the address the CPU can read.
    const void* host = reinterpret_cast<const void*>(table + static_cast<uint64_t>(offs->gpu_host));
    if (int rc = device_table(&s_tables.gpu_paddrs, host, bytes)) return rc;
    if (!copy_word(EV_GPU_PADDR_TBL, reinterpret_cast<uint64_t>(s_tables.gpu_paddrs),
                   "Unable to copy gpu_apddr_tbls to device memory"))
        return -5;
    if (int rc = init_bar1(bar1, bar1_paddr)) return rc;

    void* buf = nullptr;
    if (cudaGetSymbolAddress(&buf, engine_symbol(EV_RAID_CMD_POOL_BUF).symbol) != cudaSuccess) {
        spdlog::error("Unable to copy raid_cmd_pool_devp to device memory");
        return -5;
    }
    // Rounds the buffer address up, which needs a power-of-two alignment: with 256, address 1000
    // becomes 1255 and is masked to 1024. Up to alignment - 1 bytes at the front are skipped, so
    // the buffer must have that much room to spare.
    const uint64_t aligned =
        (reinterpret_cast<uint64_t>(buf) + ENGINE_RAID_CMD_POOL_ALIGN - 1) & ~uint64_t{ENGINE_RAID_CMD_POOL_ALIGN - 1};
    if (!copy_word(EV_RAID_CMD_POOL, aligned, "Unable to copy raid_cmd_pool_devp to device memory")) return -5;
    return 0;
}

}  // namespace

// Returns 0, -5 for a bad argument or a failed CUDA step, or -12 when a table cannot be allocated.
// `qps` must hold QORIN_NVME_QP_NR entries, as that many are copied.
int gpu_init_device_resources(int ctlr_id, NVMeQP* qps, const QORIN_DMA_Pool* pool, const QORIN_Addr_Offsets* offs,
                              uint64_t bar1_paddr, std::shared_ptr<GPUBAR1Res> bar1) {
    if (pool == nullptr || offs == nullptr || ctlr_id < 0 || ctlr_id >= QORIN_MAX_CTLR) return -5;
    engine_symbols_register();
    // These are copies by value, so later host-side changes to the structures don't reach the
    // device. A failure here needs no release because no table has been allocated yet.
    if (!copy_var(EV_DMA_POOL, pool, sizeof(QORIN_DMA_Pool), "Unable to copy QORIN_DMA_Pool to device memory") ||
        !copy_var(EV_ADDR_OFFS, offs, sizeof(QORIN_Addr_Offsets), "Unable to copy dmapool_paddr to device memory") ||
        !copy_var(EV_NVME_QPS, qps, sizeof(NVMeQP) * QORIN_NVME_QP_NR, "Unable to copy nvme_qps to device memory"))
        return -5;
    if (int rc = init_tables(ctlr_id, pool, offs, bar1, bar1_paddr)) {
        free_tables();
        return rc;
    }
    // The launch is asynchronous, so its success says nothing about the run itself. The
    // synchronisation waits for the kernel and also brings back an error raised while it ran.
    cudaError_t e = engine_launch_f81(ctlr_id, nullptr);
    if (e == cudaSuccess) e = cudaDeviceSynchronize();
    if (e != cudaSuccess) {
        // The set-up is not done when its last step failed: no device state is left half-made.
        spdlog::error("Controller{}: Failed to run device set-up kernel, {}", ctlr_id, cudaGetErrorString(e));
        free_tables();
        return -5;
    }
    return 0;
}

// The device variables keep the old table addresses after this, so no grid that reads them may run
// any more.
void gpu_cleanup_device_resources() { free_tables(); }
