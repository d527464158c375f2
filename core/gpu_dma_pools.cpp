// The kernel module's DMA page pools made visible to the GPU, the per-pool address offsets, the
// physical-to-GPU page table (P2G), and the kernel-resource set-up and undo as one step of device
// creation.
#include "common/kmod/qorin_kmod_requests.h"
#include "core/engine/engine_api.h"
#include "core/gpu_device.h"
#include "core/ipc_access.h"
#include "gpu/gpu_runtime.h"

#include <spdlog/spdlog.h>

#include <cstring>

namespace {

// Maps the kernel module's page pools for host and GPU use and keeps, for each mapping, the
// offsets that turn a physical address into a device or host one. setup_kern_res drives the work:
// it fetches the pool description, maps the pools, enters the pages of the per-node pools in a
// host-side hash table, copies that table to the device, then maps and registers the preallocated
// memory. The offsets double as the record of what is mapped, so clear_kern_res can undo a set-up
// that stopped half way. init_dev_res later hands the description and offsets to the engine.
constexpr int64_t NOT_MAPPED = -1;
constexpr uint64_t PAGE_MASK = QORIN_PAGE_LEN - 1;
constexpr uint64_t LINK_MASK = 0xFFF;
// Links count from 0 within the overflow area, so the last usable one is the slot count less one.
constexpr uint32_t P2G_MAX_LINK = P2G_OVERFLOW - 1;

// Page address 0 marks a free slot, which is why zeroing the table is enough to empty it.
bool slot_empty(const P2GSlot& s) { return (s.page_link_lo & ~LINK_MASK) == 0; }
uint64_t slot_page(const P2GSlot& s) { return s.page_link_lo & ~LINK_MASK; }
// A link has 24 bits, split over the low 12 bits of the two words: low half 0x345 and high half
// 0x012 give 0x012345.
uint32_t slot_link(const P2GSlot& s) {
    return static_cast<uint32_t>((s.page_link_lo & LINK_MASK) | (s.gpu_link_hi & LINK_MASK) << 12);
}
void set_link(P2GSlot& s, uint32_t link) {
    s.page_link_lo = (s.page_link_lo & ~LINK_MASK) | (link & LINK_MASK);
    s.gpu_link_hi = (s.gpu_link_hi & ~LINK_MASK) | (link >> 12 & LINK_MASK);
}
// Both addresses need their low 12 bits clear, as the link shares those words. The link starts as
// 0xFFFFFF, which has to equal P2G_LINK_END for fill_p2g_table to see the end of a chain.
void fill_slot(P2GSlot& s, uint64_t page, uint64_t gaddr) {
    s.page_link_lo = page | LINK_MASK;
    s.gpu_link_hi = gaddr | LINK_MASK;
}

// The page-address table of a pool read through the pool's host mapping; null when the module's
// description puts it outside the mapped pool.
const uint64_t* page_table(uint64_t pool_base, uint64_t pool_len, int64_t host_offset, uint64_t table,
                           uint32_t pages) {
    const uint64_t bytes = uint64_t{pages} * sizeof(uint64_t);
    // Compared by subtraction so that no sum can wrap. With a pool of 0x10000 bytes and a table at
    // offset 0xF000, 0x1000 bytes remain: 512 entries fit, 513 give null.
    if (table < pool_base || table - pool_base > pool_len || bytes > pool_len - (table - pool_base)) return nullptr;
    return reinterpret_cast<const uint64_t*>(table + static_cast<uint64_t>(host_offset));
}

}  // namespace

// Returns 0 or a negative code. Only the containers of an earlier run are deleted here, not the
// mappings they describe, so clear_kern_res has to come before a repeated call.
int GPUDevice::setup_kern_res() {
    delete dma_pool_desc;
    delete addr_offsets;
    delete[] kern_res;
    dma_pool_desc = new (std::nothrow) QORIN_DMA_Pool();
    addr_offsets = new (std::nothrow) QORIN_Addr_Offsets();
    kern_res = new (std::nothrow) Ptr[QORIN_KERN_RES_NR]();
    std::unique_ptr<qorin_mem_addrs> table(new (std::nothrow) qorin_mem_addrs());
    if (dma_pool_desc == nullptr || addr_offsets == nullptr || kern_res == nullptr || !table) {
        spdlog::error("Failed to allocate kernel memory container");
        return -12;
    }
    // A zero offset would count as mapped in dma_pool_unmap, so the marks must stand before the
    // first early return; a later clear_kern_res reads them.
    std::fill_n(reinterpret_cast<int64_t*>(addr_offsets), sizeof(*addr_offsets) / sizeof(int64_t), NOT_MAPPED);
    if (select_device() != 0) return -1;
    if (qorin_os_get_dma_pool(handle, dma_pool_desc) != 0) {
        spdlog::error("Failed to get DMA page pool from kernel");
        return -5;
    }
    // dma_pool_map enters pages into this table, and a page left from an earlier run would be
    // refused as a duplicate.
    clear_p2g_table();

    // Entries never mapped or registered are skipped by the clean-up, so one undo serves every step.
    auto undo = [this](int rc) {
        clear_kern_res();
        return rc;
    };
    if (int rc = dma_pool_map(); rc != 0) {
        spdlog::error("Failed to map DMA page pool");
        return undo(rc);
    }
    // Must follow dma_pool_map, which fills the host copy that is sent to the device here.
    if (int rc = setup_p2g_table(); rc != 0) return undo(rc);
    if (int rc = qorin_os_dma_get_prealloc(handle, table.get()); rc != 0) {
        spdlog::error("Failed to get preallocated memory from kernel");
        return undo(rc);
    }
    kern_prealloc_set_phy(std::move(table));
    // This step and the two after it fail only on negative values. The order matters: registration
    // and the device address look-up both work from the host mapping made here.
    if (int rc = kern_prealloc_map(); rc < 0) {
        spdlog::error("Failed to map kernel resource to host memory");
        return undo(rc);
    }
    if (int rc = kern_prealloc_reg(); rc < 0) {
        spdlog::error("Failed to register kernel resource to device by host memory");
        return undo(rc);
    }
    if (int rc = kern_prealloc_get_dev_addrs(); rc < 0) {
        spdlog::error("Failed to get device memory of kernel resource by host memory");
        return undo(rc);
    }
    return 0;
}

// Needs a successful setup_kern_res first, since the description and offsets it allocates are
// passed on to the engine.
int GPUDevice::init_dev_res() {
    if (cudaError_t e = cudaSetDevice(cuda_device); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to set current CUDA device: {}", ctlr_id, cudaGetErrorString(e));
        return -1;
    }
    int rc = gpu_init_device_resources(ctlr_id, host_nvme_qps, dma_pool_desc, addr_offsets, bar1_paddr, bar1_res);
    if (rc != 0) spdlog::error("Controller{}: Failed to init resources of dev {}", ctlr_id, cuda_device);
    return rc;
}

// On failure, mappings already made stay in place with their offsets recorded; the caller undoes
// them through clear_kern_res.
int GPUDevice::dma_pool_map() {
    const QORIN_DMA_Pool& pool = *dma_pool_desc;
    QORIN_Addr_Offsets& offs = *addr_offsets;
    std::fill_n(reinterpret_cast<int64_t*>(&offs), sizeof(offs) / sizeof(int64_t), NOT_MAPPED);

    const uint64_t pool_len = uint64_t{pool.kern_alloc_pgnr} * QORIN_PAGE_LEN;
    // The description comes from the kernel module: node ids and page counts that would take the
    // look-ups outside the arrays or outside the mapped pools are refused.
    if (pool.numa_nr > sizeof(pool.node_ids) || pool.kern_pgnr > pool.kern_alloc_pgnr) {
        spdlog::error("Controller{}: invalid DMA page pool description (nodes {}, pages {} of {})", ctlr_id,
                      pool.numa_nr, pool.kern_pgnr, pool.kern_alloc_pgnr);
        return -1;
    }
    for (uint32_t j = 0; j < pool.numa_nr; ++j) {
        const unsigned n = pool.node_ids[j];
        if (n >= QORIN_DMA_MAX_NODE_IDS) {
            spdlog::error("Controller{}: invalid NUMA node id {} in DMA page pool", ctlr_id, n);
            return -1;
        }
        Ptr kern = map_address(pool.kern_page_base[n], pool_len, true);
        if (kern.phys == 0) {
            spdlog::error("Failed to map Kern DMA page pool from kernel to GPU");
            return -1;
        }
        // Adding the offset to a physical address gives the device address: with phys 0x10000000
        // and dev 0x70000000 it is 0x60000000, so 0x10002000 becomes 0x70002000. A device address
        // below the physical one gives a negative offset, which works the same way. Both offsets
        // are stored before the page table is read, because page_table needs the host one and the
        // undo must find this mapping if filling fails.
        offs.kern_dev[n] = static_cast<int64_t>(kern.dev - kern.phys);
        offs.kern_host[n] = static_cast<int64_t>(reinterpret_cast<uint64_t>(kern.host) - kern.phys);
        const uint64_t* pages = page_table(kern.phys, pool_len, offs.kern_host[n], pool.kern_paddr_tbl[n], pool.kern_pgnr);
        if (pages == nullptr || fill_p2g_table(kern.dev, pages, pool.kern_pgnr) != 0) return -1;

        // A zero base means the node has no such pool; its offsets stay at NOT_MAPPED and the
        // unmap passes over it.
        if (pool.spdk_page_base[n] == 0) continue;
        Ptr spdk = map_address(pool.spdk_page_base[n], pool_len, true);
        if (spdk.phys == 0) {
            spdlog::error("Failed to map SPDK DMA page pool from kernel to GPU");
            return -1;
        }
        offs.spdk_dev[n] = static_cast<int64_t>(spdk.dev - spdk.phys);
        offs.spdk_host[n] = static_cast<int64_t>(reinterpret_cast<uint64_t>(spdk.host) - spdk.phys);
        pages = page_table(spdk.phys, pool_len, offs.spdk_host[n], pool.spdk_paddr_tbl[n], pool.kern_pgnr);
        if (pages == nullptr || fill_p2g_table(spdk.dev, pages, pool.kern_pgnr) != 0) return -1;
    }

    // A controller id outside the array yields 0 and is handled like a missing pool.
    const uint64_t gpu_base = ctlr_id >= 0 && ctlr_id < QORIN_MAX_CTLR ? pool.gpu_page_base[ctlr_id] : 0;
    if (gpu_base == 0) {
        spdlog::error("Failed to get system buffer for GPU");
        return -1;
    }
    const uint64_t gpu_len = uint64_t{pool.gpu_alloc_pgnr} * QORIN_PAGE_LEN;
    if (gpu_len < sizeof(PrivateIPC)) {
        spdlog::error("Controller{}: GPU DMA page pool of {} bytes cannot hold the private IPC area", ctlr_id,
                      gpu_len);
        return -1;
    }
    Ptr gpu = map_address(gpu_base, gpu_len, true);
    if (gpu.phys == 0) {
        spdlog::error("Failed to map GPU DMA page pool from kernel to GPU");
        return -1;
    }
    // Unlike the node pools, this one gets offsets but no entries in the P2G table.
    offs.gpu_dev = static_cast<int64_t>(gpu.dev - gpu.phys);
    offs.gpu_host = static_cast<int64_t>(reinterpret_cast<uint64_t>(gpu.host) - gpu.phys);
    // Cleared before it is published: the assert checker polls it from its own thread.
    auto* ipc = static_cast<PrivateIPC*>(gpu.host);
    std::memset(static_cast<void*>(ipc), 0, sizeof(PrivateIPC));
    ipc->rebuild_info.dg_id = -1;
    ipc_store(priv_ipc, ipc);
    return 0;
}

// Can be repeated: each offset is reset once its pool is unmapped. The base and length must match
// those used for mapping, so the description has to outlive this call.
void GPUDevice::dma_pool_unmap() {
    if (dma_pool_desc == nullptr || addr_offsets == nullptr) return;
    const QORIN_DMA_Pool& pool = *dma_pool_desc;
    QORIN_Addr_Offsets& offs = *addr_offsets;
    const uint64_t pool_len = uint64_t{pool.kern_alloc_pgnr} * QORIN_PAGE_LEN;
    // The bounds are tested again because the undo also runs after dma_pool_map has refused a
    // description.
    for (uint32_t j = 0; j < pool.numa_nr && j < sizeof(pool.node_ids); ++j) {
        const unsigned n = pool.node_ids[j];
        if (n >= QORIN_DMA_MAX_NODE_IDS) continue;
        if (offs.kern_dev[n] != NOT_MAPPED) {
            unmap_address_sync(pool.kern_page_base[n], pool_len);
            offs.kern_dev[n] = offs.kern_host[n] = NOT_MAPPED;
        }
        if (offs.spdk_dev[n] != NOT_MAPPED) {
            unmap_address_sync(pool.spdk_page_base[n], pool_len);
            offs.spdk_dev[n] = offs.spdk_host[n] = NOT_MAPPED;
        }
    }
    // The GPU pool goes too when no node is listed: it was mapped all the same.
    if (offs.gpu_dev != NOT_MAPPED) {
        // The index needs no range test here, since gpu_dev is set only after dma_pool_map has
        // checked ctlr_id.
        unmap_address_sync(pool.gpu_page_base[ctlr_id], uint64_t{pool.gpu_alloc_pgnr} * QORIN_PAGE_LEN);
        offs.gpu_dev = offs.gpu_host = NOT_MAPPED;
        ipc_store(priv_ipc, static_cast<PrivateIPC*>(nullptr));
    }
}

// Enters count pages, the i-th at gaddr plus i page lengths, chaining collisions through the
// overflow area. Returns -22 for an unaligned address, a duplicate page or a full overflow area;
// entries made before the failure remain until clear_p2g_table.
int GPUDevice::fill_p2g_table(uint64_t gaddr, const uint64_t* pages, uint32_t count) {
    if ((gaddr & PAGE_MASK) != 0) return -22;
    P2GSlot* slots = p2g_table->slots;
    uint32_t max_depth = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t p = pages[i];
        const uint64_t g = gaddr + uint64_t{i} * QORIN_PAGE_LEN;
        if ((p & PAGE_MASK) != 0) return -22;
        // The bucket comes from the low 32 address bits, so 0x100000000 and 0x200000000 both land
        // in bucket 0. In an empty table the first fills the bucket and the second takes overflow
        // slot 0 at depth 1; 0x300000000 would then follow at depth 2.
        P2GSlot* cur = &slots[(p & 0xFFFFFFFFull) / QORIN_PAGE_LEN];
        if (slot_empty(*cur)) {
            fill_slot(*cur, p, g);
            continue;
        }
        for (uint32_t depth = 1;; ++depth) {
            if (slot_page(*cur) == p) return -22;  // a page is entered once
            uint32_t link = slot_link(*cur);
            if (link == P2G_LINK_END) {
                if (p2g_used > P2G_MAX_LINK) return -22;  // the overflow area is full
                link = p2g_used++;
            }
            if (link > P2G_MAX_LINK) return -22;
            P2GSlot& next = slots[P2G_BUCKETS + link];
            if (slot_empty(next)) {
                fill_slot(next, p, g);
                set_link(*cur, link);
                max_depth = std::max(max_depth, depth);
                break;
            }
            // The next round compares this slot's page before following or extending the chain, so
            // the last entry is checked for a duplicate too.
            cur = &next;
        }
    }
    spdlog::debug("Filled P2G Table, max depth is {}", max_depth);
    return 0;
}

// The device is made current first because the symbol address is looked up for the current device.
// The whole struct is sent, so stale device entries are overwritten as well.
int GPUDevice::setup_p2g_table() {
    if (cudaError_t e = cudaSetDevice(cuda_device); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to set current CUDA device: {}", ctlr_id, cudaGetErrorString(e));
        return -1;
    }
    // One transfer of the whole table on stream 3, as every host-to-device store.
    void* table = nullptr;
    if (cudaError_t e = cudaGetSymbolAddress(&table, engine_symbol(EV_P2G_TABLE).symbol); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to store device memory, {}", ctlr_id, cudaGetErrorString(e));
        return -5;
    }
    return store_dev(reinterpret_cast<uint64_t>(table), p2g_table.get(), sizeof(P2GStruct));
}

// Slots and overflow counter are reset together, as new links are handed out from p2g_used and
// expect free slots there. The device copy is not touched.
void GPUDevice::clear_p2g_table() {
    if (p2g_table) std::memset(static_cast<void*>(p2g_table.get()), 0, sizeof(P2GStruct));
    p2g_used = 0;
}

// Registrations go before the host mappings they rest on, and the pools are unmapped before the
// description and offsets that unmapping reads are deleted. The pointers end up null, so a second
// call finds nothing to undo.
void GPUDevice::clear_kern_res() {
    if (kern_res != nullptr) {
        kern_prealloc_unreg();
        kern_prealloc_unmap();
    }
    if (dma_pool_desc != nullptr) dma_pool_unmap();
    clear_p2g_table();
    delete[] kern_res;
    delete addr_offsets;
    delete dma_pool_desc;
    kern_res = nullptr;
    addr_offsets = nullptr;
    dma_pool_desc = nullptr;
}

// When grids are running it returns without a message and the engine's device resources stay
// allocated.
void GPUDevice::cleanup_dev_res() {
    // Freeing waits for the device: with grids still running (after a freeze) it would never end.
    if (!grids_running()) gpu_cleanup_device_resources();
}
