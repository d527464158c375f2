// The BAR1 window: capability test, sizing by CPU and free BAR1 space, allocation and pinning of
// GPU memory through the kernel module, its carving into queues and page blocks, the address
// table handed to the module, the release, and the diagnostic peer-to-peer checks.
#include "common/base/cpu_identity.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "core/engine/engine_api.h"
#include "core/gpu_device.h"
#include "core/gpu_errors.h"
#include "gpu/nvml_api.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>

// Sizes a block of GPU memory by CPU type and free BAR1 space, pins it page by page through the
// kernel module and cuts it into consecutive runs of entries. setup_bar1_dma drives this: sizing
// yields flags and a page count, bar1_dma_alloc one Ptr per page, create checks the two against
// each other, the constructor deals the pages out, and get_phys_addrs exports the addresses.
// Sizing, carving and offset lookup all index this table by BAR1EntID, so its rows must keep the
// enum's order and the constructor must carve in that order. clear_bar1_dma undoes the setup.
const BAR1Ent BAR1EntTbl[13] = {
    {"BAR1_PD_SQ", 0x1, 1024},     {"BAR1_PD_CQ", 0x2, 256},      {"BAR1_DG_SQ", 0x4, 512},
    {"BAR1_DG_CQ", 0x8, 128},      {"BAR1_DG_DB", 0x10, 1},       {"BAR1_PD_PRP", 0x20, 516},
    {"BAR1_PD_P2P", 0x40, 768},    {"BAR1_KPOOL", 0x80, 384},     {"BAR1_IOSTAT", 0x100, 4},
    {"BAR1_ESSENTIAL", 0x200, 0},  {"BAR1_PARITY", 0x400, 40960}, {"BAR1_REBUILD", 0x800, 2048},
    {"BAR1_OPTIONAL", 0x1000, 0},
};

namespace {

// cudaDriverGetVersion encodes 1000 * major + 10 * minor, so this is CUDA 11.4.
constexpr int BAR1_MIN_DRIVER_VERSION = 11040;
constexpr uint64_t BAR1_RESERVED_PAGES = 512;  // 32 MiB of BAR1 always stay free
// Two fit in a 64 KiB page, so 2048 PD_SQ entries take 1024 pages and 1024 DG_SQ entries take 512,
// as in BAR1EntTbl. An entry size and its page count must change together, or the carving falls
// out of step with the page list.
constexpr uint32_t SQ_ENTRY_BYTES = 32768;
constexpr uint32_t CQ_ENTRY_BYTES = 8192;
constexpr uint32_t DB_ENTRY_BYTES = 4096;

// Where each kind's entries sit in `bar1_ptrs`.
constexpr int PTR_DG_SQ = 0;
constexpr int PTR_DG_CQ = 1024;
constexpr int PTR_PD_SQ = 2048;
constexpr int PTR_PD_CQ = 4096;
constexpr int PTR_DG_DB = 6144;
constexpr int PTR_KPOOL = 6152;
// 6152 + 384 KPOOL slots. The four IOSTAT slots end at 6540, so `bar1_ptrs` needs at least that
// many elements.
constexpr int PTR_IOSTAT = 6536;

bool enabled(uint32_t flags, BAR1EntID id) { return (flags & BAR1EntTbl[id].flag) != 0; }

// The volatile access forces a real load each time: the GPU changes the word behind the compiler's
// back, so an earlier value must not be reused.
uint32_t load_word(const uint32_t* p) { return *static_cast<const volatile uint32_t*>(p); }
void store_word(uint32_t* p, uint32_t v) { *static_cast<volatile uint32_t*>(p) = v; }

}  // namespace

// Probes the CPU and leaves the decision to the overload below, which depends on its arguments
// alone.
bool GPUBAR1Res::determine_flags_and_pgnr(uint32_t& flags, uint64_t& pgnr, uint64_t free_bytes, int nps) {
    const Bar1Cpu cpu{qorinutils::amd_fast_p2p_dma(), qorinutils::intel_fast_p2p_dma(), qorinutils::amd_before_rome()};
    return determine_flags_and_pgnr(flags, pgnr, free_bytes, nps, cpu);
}

bool GPUBAR1Res::determine_flags_and_pgnr(uint32_t& flags, uint64_t& pgnr, uint64_t free_bytes, int nps,
                                          const Bar1Cpu& cpu) {
    // CPUs before Rome qualify only up to nps 3; at nps 4 they still get PD_SQ and PD_PRP, but
    // neither PD_P2P nor the parity and rebuild blocks.
    const bool dma = cpu.amd_fast_p2p && (!cpu.amd_before_rome || nps <= 3);
    flags = BAR1EntTbl[BAR1_DG_DB].flag | BAR1EntTbl[BAR1_DG_SQ].flag | BAR1EntTbl[BAR1_KPOOL].flag |
            BAR1EntTbl[BAR1_IOSTAT].flag;
    if (cpu.amd_fast_p2p || cpu.intel_fast_p2p) flags |= BAR1EntTbl[BAR1_PD_CQ].flag;
    if (cpu.amd_fast_p2p) {
        flags |= BAR1EntTbl[BAR1_PD_SQ].flag | BAR1EntTbl[BAR1_PD_PRP].flag;
        if (dma) flags |= BAR1EntTbl[BAR1_PD_P2P].flag;
    }
    pgnr = 0;
    // Parity and rebuild are not in this sum; they are added below if room remains. With fast AMD
    // P2P and `dma` set it is 1024 + 256 + 512 + 1 + 516 + 768 + 384 + 4 = 3465 pages.
    for (int id = BAR1_PD_SQ; id <= BAR1_IOSTAT; ++id)
        if (enabled(flags, static_cast<BAR1EntID>(id))) pgnr += BAR1EntTbl[id].pages;
    const uint64_t free = free_bytes / BAR1_PAGE_SIZE;
    // On refusal `flags` and `pgnr` still describe the set that did not fit, so a caller must
    // ignore them when this returns false.
    if (free < pgnr + BAR1_RESERVED_PAGES) {
        spdlog::warn("Insufficient BAR1 window: Free {}, Need {}", free, pgnr + BAR1_RESERVED_PAGES);
        return false;
    }
    if (dma) {
        uint64_t rest = free - pgnr;
        // Example: 50000 free pages and 3465 needed give rest = 46535 + 768 = 47303. Parity leaves
        // 6343, enough for rebuild too, and pgnr ends at 3465 - 768 + 40960 + 2048 = 45705.
        if (enabled(flags, BAR1_PD_P2P)) rest += BAR1EntTbl[BAR1_PD_P2P].pages;  // the parity block replaces it
        if (rest >= BAR1EntTbl[BAR1_PARITY].pages) {
            spdlog::debug("Allocate BAR1 paritiy page number: {}", BAR1EntTbl[BAR1_PARITY].pages);
            if (enabled(flags, BAR1_PD_P2P)) {
                flags &= ~BAR1EntTbl[BAR1_PD_P2P].flag;
                pgnr -= BAR1EntTbl[BAR1_PD_P2P].pages;
            }
            flags |= BAR1EntTbl[BAR1_PARITY].flag;
            pgnr += BAR1EntTbl[BAR1_PARITY].pages;
            rest -= BAR1EntTbl[BAR1_PARITY].pages;
            // Rebuild is considered only once parity has been granted, never on its own.
            if (rest >= BAR1EntTbl[BAR1_REBUILD].pages) {
                spdlog::debug("Allocate BAR1 rebuild page number: {}", BAR1EntTbl[BAR1_REBUILD].pages);
                flags |= BAR1EntTbl[BAR1_REBUILD].flag;
                pgnr += BAR1EntTbl[BAR1_REBUILD].pages;
            }
        }
    }
    spdlog::info("Enabling BAR1 support with flags 0x{:X}", flags);
    return true;
}

// Returns null on a page count mismatch or a failed allocation. `pages` is emptied only on
// success; the caller still owns the GPU memory at `gpu_va` either way.
GPUBAR1Res* GPUBAR1Res::create(const std::shared_ptr<QorinHandle>& handle, uint64_t gpu_va, uint64_t bar1_size,
                               std::list<Ptr>& pages, uint32_t flags) {
    // The carving walks the list kind by kind: it must hold exactly the enabled kinds' pages.
    uint64_t needed = 0;
    for (int id = BAR1_PD_SQ; id <= BAR1_OPTIONAL; ++id)
        if (enabled(flags, static_cast<BAR1EntID>(id))) needed += BAR1EntTbl[id].pages;
    if (pages.size() != needed) {
        spdlog::error("BAR1 window of {} pages does not match flags 0x{:X} ({} pages)", pages.size(), flags, needed);
        return nullptr;
    }
    std::unique_ptr<uint64_t[]> paddrs(new (std::nothrow) uint64_t[pages.size()]);
    if (!paddrs) return nullptr;
    size_t i = 0;
    for (const Ptr& p : pages) paddrs[i++] = p.phys;
    return new (std::nothrow) GPUBAR1Res(handle, gpu_va, bar1_size, flags, std::move(pages), std::move(paddrs));
}

// The initialisers read `this->pages` because the parameter of the same name has been moved from;
// `pages` must therefore be declared before `page_nr` in the class.
GPUBAR1Res::GPUBAR1Res(const std::shared_ptr<QorinHandle>& handle, uint64_t gpu_va, uint64_t bar1_size, uint32_t flags,
                       std::list<Ptr>&& pages, std::unique_ptr<uint64_t[]>&& page_paddrs)
    : bar1_ptrs{},
      counter_pages{},
      handle(handle),
      gpu_va(gpu_va),
      bar1_size(bar1_size),
      flags(flags),
      pages(std::move(pages)),
      page_nr(this->pages.size()),
      page_paddrs(std::move(page_paddrs)),
      pd_prp_base(0),
      pd_p2p_base(0),
      parity_base(0),
      rebuild_base(0) {
    auto page = this->pages.begin();
    // The first page's device address is enough, since the block is one cuMemAlloc range and
    // contiguous in device addresses. A disabled kind keeps base 0 and consumes no pages.
    auto block_base = [&](BAR1EntID id, uint64_t& base) {
        if (!enabled(flags, id)) return;
        base = page->dev;
        std::advance(page, BAR1EntTbl[id].pages);
    };
    auto one_per_page = [&](BAR1EntID id, int first) {
        if (!enabled(flags, id)) return;
        for (uint64_t k = 0; k < BAR1EntTbl[id].pages; ++k, ++page) bar1_ptrs[first + k] = {nullptr, page->dev, page->phys};
    };
    // Each step leaves `page` at the first page of the next enabled kind, so these calls cannot be
    // reordered without also changing get_entry_page_offset.
    if (enabled(flags, BAR1_PD_SQ)) _setup_queue_address(page, bar1_ptrs + PTR_PD_SQ, 2048, SQ_ENTRY_BYTES);
    if (enabled(flags, BAR1_PD_CQ)) _setup_queue_address(page, bar1_ptrs + PTR_PD_CQ, 2048, CQ_ENTRY_BYTES);
    if (enabled(flags, BAR1_DG_SQ)) _setup_queue_address(page, bar1_ptrs + PTR_DG_SQ, 1024, SQ_ENTRY_BYTES);
    if (enabled(flags, BAR1_DG_CQ)) _setup_queue_address(page, bar1_ptrs + PTR_DG_CQ, 1024, CQ_ENTRY_BYTES);
    if (enabled(flags, BAR1_DG_DB)) _setup_queue_address(page, bar1_ptrs + PTR_DG_DB, 8, DB_ENTRY_BYTES);
    block_base(BAR1_PD_PRP, pd_prp_base);
    block_base(BAR1_PD_P2P, pd_p2p_base);
    one_per_page(BAR1_KPOOL, PTR_KPOOL);
    one_per_page(BAR1_IOSTAT, PTR_IOSTAT);
    if (enabled(flags, BAR1_IOSTAT))
        for (int k = 0; k < 4; ++k) counter_pages[k] = bar1_ptrs[PTR_IOSTAT + k].dev;
    block_base(BAR1_PARITY, parity_base);
    block_base(BAR1_REBUILD, rebuild_base);
}

// Frees host bookkeeping only. The GPU memory stays pinned and allocated until bar1_dma_free gets
// `gpu_va`.
GPUBAR1Res::~GPUBAR1Res() = default;

// Packs `count` entries into pages without letting one straddle a boundary, because bus addresses
// are known per page and need not continue into the next. `entry_size` must not exceed a page.
void GPUBAR1Res::_setup_queue_address(std::list<Ptr>::iterator& page, Ptr* entries, int count, uint32_t entry_size) {
    uint64_t offset = 0;
    for (int i = 0; i < count; ++i) {
        if (offset + entry_size > BAR1_PAGE_SIZE) {
            ++page;
            offset = 0;
        }
        // The host field holds the offset within the page, not a CPU address, and must not be
        // dereferenced.
        entries[i] = {reinterpret_cast<void*>(offset), page->dev + offset, page->phys + offset};
        offset += entry_size;
    }
    // The kind's last page is used up: the next kind starts on a page of its own.
    ++page;
}

// Disabled kinds come out as 0, since their `bar1_ptrs` slots were zeroed at construction and
// never filled.
void GPUBAR1Res::get_phys_addrs(qorin_mem_addrs* table) const {
    std::memset(static_cast<void*>(table), 0, sizeof(*table));
    for (int i = 0; i < 1024; ++i) {
        table->dg_sqs[i] = bar1_ptrs[PTR_DG_SQ + i].phys;
        // Only row 0 is filled; other rows keep the zeros from the memset.
        table->dg_cqs[0][i] = bar1_ptrs[PTR_DG_CQ + i].phys;
    }
    for (int i = 0; i < QORIN_MAX_DG; ++i) table->dg_dbs[i] = bar1_ptrs[PTR_DG_DB + i].phys;
    for (int i = 0; i < 2048; ++i) {
        table->pd_sqs[i] = bar1_ptrs[PTR_PD_SQ + i].phys;
        table->pd_cqs[i] = bar1_ptrs[PTR_PD_CQ + i].phys;
    }
    for (int i = 0; i < 384; ++i) table->kpool_pages[i] = bar1_ptrs[PTR_KPOOL + i].phys;
    for (int i = 0; i < 4; ++i) table->iostat_pages[i] = bar1_ptrs[PTR_IOSTAT + i].phys;
}

// The offset counts pages, not bytes, from the start of the window. With PD_SQ, PD_CQ, DG_SQ,
// DG_DB and PD_PRP enabled before it, BAR1_KPOOL starts at 1024 + 256 + 512 + 1 + 516 = 2309. A
// disabled kind gives false and offset 0.
bool GPUBAR1Res::get_entry_page_offset(uint64_t& offset, BAR1EntID id) const {
    offset = 0;
    if (id < BAR1_PD_SQ || id > BAR1_OPTIONAL || !enabled(flags, id)) return false;
    for (int k = BAR1_PD_SQ; k < id; ++k)
        if (enabled(flags, static_cast<BAR1EntID>(k))) offset += BAR1EntTbl[k].pages;
    return true;
}

bool GPUDevice::check_bar1_support() {
    int version = 0;
    if (cudaError_t e = cudaDriverGetVersion(&version); e != cudaSuccess) {
        spdlog::error("GPUDevice: Failed to get driver version, {}", cudaGetErrorString(e));
        return false;
    }
    if (version < BAR1_MIN_DRIVER_VERSION) {
        spdlog::info("GPUDevice: Driver have page release bug: {}", version);
        return false;
    }
    CUdeviceptr probe = 0;
    if (CUresult rc = cuMemAlloc(&probe, 1024); rc != CUDA_SUCCESS) {
        spdlog::error("GPUDevice: Failed to allocate device memory, {}", cu_error_text(rc));
        return false;
    }
    // Laid out as CUDA fills it for the P2P token attribute. The values are discarded; only
    // whether the query succeeds matters.
    struct {
        unsigned long long p2p_token;
        unsigned int va_space_token;
    } tokens{};
    const CUresult rc = cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, probe);
    cuMemFree(probe);
    return rc == CUDA_SUCCESS;
}

// Failure is not reported to the caller beyond the log: `bar1_res` is simply left empty, which is
// what clear_bar1_dma tests.
void GPUDevice::setup_bar1_dma(int nps) {
    if (!bar1_supported) return;
    nvmlBAR1Memory_t info{};
    if (nvmlReturn_t rc = nvmlDeviceGetBAR1MemoryInfo(nvml_device, &info); rc != NVML_SUCCESS) {
        spdlog::error("Failed to get BAR1 memory info, {}", nvmlErrorString(rc));
        return;
    }
    uint32_t flags = 0;
    uint64_t pgnr = 0;
    if (!GPUBAR1Res::determine_flags_and_pgnr(flags, pgnr, info.bar1Free, nps)) return;
    uint64_t gpu_va = 0;
    std::list<Ptr> pages;
    if (bar1_dma_alloc(gpu_va, pages, pgnr * BAR1_PAGE_SIZE) != 0) return;
    // A null result falls through to the same cleanup as a rejected address table, so the pinned
    // memory is released in both cases.
    bar1_res.reset(GPUBAR1Res::create(handle, gpu_va, info.bar1Total, pages, flags));
    if (bar1_res) {
        std::unique_ptr<qorin_mem_addrs> table(new (std::nothrow) qorin_mem_addrs());
        if (table) {
            bar1_res->get_phys_addrs(table.get());
            if (qorin_os_dma_set_bar1(handle, ctlr_id, table.get()) == 0) {
                spdlog::info("Successfully setup BAR1 support");
                return;
            }
        }
    }
    spdlog::warn("Failed to setup BAR1 support");
    bar1_res.reset();
    bar1_dma_free(gpu_va);
}

// Returns 0 or a negative error code. `gpu_va` and `pages` are written only at the very end, so on
// failure they are unchanged and the caller has nothing to free.
int GPUDevice::bar1_dma_alloc(uint64_t& gpu_va, std::list<Ptr>& pages, uint64_t len) {
    const uint64_t count = len / BAR1_PAGE_SIZE;
    std::unique_ptr<uint64_t[]> paddrs(new (std::nothrow) uint64_t[count]());
    if (count != 0 && !paddrs) return -12;
    if (cudaError_t e = cudaSetDevice(cuda_device); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to set current CUDA device: {}", ctlr_id, cudaGetErrorString(e));
        return -1;
    }
    if (!bar1_supported) return -12;
    if (len < BAR1_PAGE_SIZE) {
        spdlog::error("Controller{}: Allocation length is too small: {}", ctlr_id, len);
        return -22;
    }
    if (len % BAR1_PAGE_SIZE != 0) {
        spdlog::error("Controller{}: Allocation length is not aligned: {}", ctlr_id, len);
        return -22;
    }
    CUdeviceptr dev = 0;
    if (CUresult rc = cuMemAlloc(&dev, len); rc != CUDA_SUCCESS) {
        spdlog::error("Controller{}: Failed to allocate device memory: {}", ctlr_id, static_cast<int>(rc));
        return -12;
    }
    if (dev % BAR1_PAGE_SIZE != 0) {
        spdlog::error("Controller{}: Allocated pointer is not aligned: {:x}", ctlr_id, dev);
        cuMemFree(dev);
        return -14;
    }
    // Makes CUDA's synchronous memory operations on this block always finish before returning,
    // which matters once other devices access the same memory.
    const int one = 1;
    if (CUresult rc = cuPointerSetAttribute(&one, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, dev); rc != CUDA_SUCCESS) {
        spdlog::error("Controller{}: Failed to set pointer attribute: {}", ctlr_id, static_cast<int>(rc));
        cuMemFree(dev);
        return -14;
    }
    // From here on each failure must undo the earlier steps: unpin if pinned, clear the range,
    // then free the memory.
    if (int rc = qorin_os_set_bar1_range(handle, ctlr_id, bar1_paddr, bar1_size); rc != 0) {
        spdlog::error("Controller{}: Failed to set BAR1 range", ctlr_id);
        cuMemFree(dev);
        return rc;
    }
    auto clear_range = [this] {
        if (qorin_os_clear_bar1_range(handle, ctlr_id) != 0)
            spdlog::error("Controller{}: Failed to clear GPU BAR1 range", ctlr_id);
    };
    if (int rc = qorin_os_gpu_pin_bar1(handle, ctlr_id, dev, static_cast<uint32_t>(count), paddrs.get()); rc != 0) {
        spdlog::error("Controller{}: Failed to pin BAR1", ctlr_id);
        clear_range();
        cuMemFree(dev);
        return rc;
    }
    std::list<Ptr> pinned;
    for (uint64_t j = 0; j < count; ++j) {
        const uint64_t p = paddrs[j];
        // The whole page has to lie inside the BAR1 aperture, not just its first byte.
        if (p < bar1_paddr || p + BAR1_PAGE_SIZE > bar1_paddr + bar1_size) {
            spdlog::error("Controller{}: Invalid BAR1 range: {:x}+{} not in {:x}+{}", ctlr_id, p, BAR1_PAGE_SIZE,
                          bar1_paddr, bar1_size);
            if (qorin_os_gpu_unpin_bar1(handle, ctlr_id, dev) != 0)
                spdlog::error("Controller{}: Failed to un-PIN GPU pages", ctlr_id);
            clear_range();
            cuMemFree(dev);
            return -34;
        }
        pinned.push_back({nullptr, dev + j * BAR1_PAGE_SIZE, p});
    }
    // Appended only after every address has passed the check.
    pages.splice(pages.end(), pinned);
    gpu_va = dev;
    return 0;
}

void GPUDevice::bar1_dma_free(uint64_t gpu_va) {
    if (cudaError_t e = cudaSetDevice(cuda_device); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to set current CUDA device: {}", ctlr_id, cudaGetErrorString(e));
        spdlog::error("Controller{}: Failed to select device", ctlr_id);
        return;
    }
    // If the unpin fails the memory stays allocated, as freeing it could release pages the module
    // still holds pinned.
    if (qorin_os_gpu_unpin_bar1(handle, ctlr_id, gpu_va) != 0) {
        spdlog::error("Controller{}: Failed to un-PIN GPU pages", ctlr_id);
        return;
    }
    if (qorin_os_clear_bar1_range(handle, ctlr_id) != 0)
        spdlog::error("Controller{}: Failed to clear GPU BAR1 range", ctlr_id);
    cuMemFree(gpu_va);
}

void GPUDevice::clear_bar1_dma() {
    if (!bar1_res) return;
    // The module drops its address table before the pages behind it are unpinned and freed.
    qorin_os_dma_reset_bar1(handle, ctlr_id);
    // Saved first, because the reset destroys the object that holds it.
    const uint64_t gpu_va = bar1_res->gpu_va;
    bar1_res.reset();
    bar1_dma_free(gpu_va);
}

// The CPU stores a value and a GPU kernel reads it back. `area` needs a real CPU mapping in
// `host`, which `bar1_ptrs` entries lack, and its word keeps the new value afterwards.
bool GPUDevice::check_p2p_read(const Ptr& area) const {
    auto* word = static_cast<uint32_t*>(area.host);
    const uint32_t old = load_word(word);
    // Steps bits 12 to 19 by one and clears the rest, so the result always differs from `old` and
    // a stale read cannot pass: 0 gives 0x1000, 0xFF000 wraps to 0.
    const uint32_t expected = (old + 4096) & 0xFF000;
    store_word(word, expected);
    // Orders the store ahead of the kernel launch that reads it.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    CUdeviceptr buf = 0;
    if (cuMemAlloc(&buf, sizeof(uint32_t)) != CUDA_SUCCESS) {
        spdlog::error("Controller{}: Can not allocate device buffer", ctlr_id);
        return false;
    }
    auto* src = reinterpret_cast<uint32_t*>(area.dev);
    auto* dst = reinterpret_cast<uint32_t*>(buf);
    engine_launch_read_ptr(src, dst, nullptr);
    cudaDeviceSynchronize();
    uint32_t read = 0;
    if (cuMemcpyDtoH(&read, buf, sizeof(read)) != CUDA_SUCCESS) {
        spdlog::error("Controller{}: Failed to copy back device buffer", ctlr_id);
        cuMemFree(buf);
        return false;
    }
    cuMemFree(buf);
    if (read == expected) {
        spdlog::debug("Controller{}: Succeed reading value: Expected-Value: {:x}, Original-Value={:x}, Read-Value={:x}",
                      ctlr_id, expected, old, read);
        return true;
    }
    spdlog::error("Controller{}: Failed to read value: Expected-Value: {:x}, Original-Value={:x}, Read-Value={:x}",
                  ctlr_id, expected, old, read);
    return false;
}

// The opposite direction: a GPU kernel stores the value and the CPU checks that it arrived. The
// word is not restored here either.
bool GPUDevice::check_p2p_write(const Ptr& area) const {
    auto* word = static_cast<uint32_t*>(area.host);
    const uint32_t old = load_word(word);
    uint32_t value = (old + 4096) & 0xFF000;
    auto* dbl = reinterpret_cast<uint32_t*>(area.dev);
    engine_launch_set_dbl(dbl, value, nullptr);
    // Kernel launches are asynchronous; without this wait the CPU could load the word before the
    // GPU has written it.
    cudaDeviceSynchronize();
    const uint32_t now = load_word(word);
    if (now == value) {
        spdlog::debug("Controller{}: Succeed writing new value {:x}: Original-Value={:x}, Current-Value={:x}", ctlr_id,
                      value, old, now);
        return true;
    }
    spdlog::error("Controller{}: Failed to write new value {:x}: Original-Value={:x}, Current-Value={:x}", ctlr_id,
                  value, old, now);
    return false;
}

// Passes exactly when the GPU write arrives, and changes the word in the same way.
bool GPUDevice::check_gpu_iommu(const Ptr& area) const { return check_p2p_write(area); }
