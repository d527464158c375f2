// The host-side parts of GPUDevice that need no GPU runtime, and stand-in bodies for what the
// engine, the status and the diagnostic parts of the daemon provide: each stand-in answers a
// failure or does the least its callers rely on, never a pretended success.
#include "core/gpu_device.h"

#include "core/gpu_device_vars.h"
#include "sim/cuda/gpu_runtime.h"

#include <spdlog/spdlog.h>

// The engine's device variables and its set-up kernel, until the engine provides them.
__device__ NSRangeList L2PTable[8][QORIN_NS_PER_DG];
__device__ uint64_t L2PFlat[8][QORIN_NS_PER_DG];
__device__ LegacyOffset LOTable[8];
__device__ LBAEventDesc lba_event_desc;
__device__ uint8_t lba_event_queue[QORIN_LBA_EVENT_QUEUE_BYTES];
__device__ P2GStruct P2GTable;
__device__ uint64_t PD_Die_Timeout_sec;
__device__ QORIN_DMA_Pool dma_pool;
__device__ QORIN_Addr_Offsets addr_offs;
__device__ NVMeQP nvme_qps[QORIN_NVME_QP_NR];
__device__ uint64_t gpu_paddr_tbl;
__device__ uint64_t bar1_paddr_base;
__device__ uint64_t bar1_gaddr_base;
__device__ uint64_t bar1_total_size;
__device__ uint64_t bar1_page_nr;
__device__ uint64_t bar1_paddr_tbl;
__device__ uint64_t bar1_parity_page_nr;
__device__ uint64_t bar1_parity_page_off;
__device__ uint64_t bar1_parity_paddr_tbl;
__device__ uint64_t bar1_rebuild_page_nr;
__device__ uint64_t bar1_rebuild_page_off;
__device__ uint64_t bar1_rebuild_paddr_tbl;
__device__ uint64_t bar1_gaddr_pdprp;
__device__ uint64_t bar1_gaddr_pdp2p;
__device__ uint64_t bar1_gaddr_parity;
__device__ uint64_t bar1_gaddr_rebuild;
__device__ uint64_t bar1_counter_pages[4];
__device__ uint64_t raid_cmd_pool;
__device__ uint8_t raid_cmd_pool_buf[QORIN_RAID_CMD_POOL_BYTES + QORIN_RAID_CMD_POOL_ALIGN];

__global__ void f81(int) {}

void gpu_device_vars_register() {
    size_t n = 0;
    cudaGetSymbolSize(&n, L2PTable);
    cudaGetSymbolSize(&n, L2PFlat);
    cudaGetSymbolSize(&n, LOTable);
    cudaGetSymbolSize(&n, lba_event_desc);
    cudaGetSymbolSize(&n, lba_event_queue);
    cudaGetSymbolSize(&n, P2GTable);
    cudaGetSymbolSize(&n, PD_Die_Timeout_sec);
    cudaGetSymbolSize(&n, dma_pool);
    cudaGetSymbolSize(&n, addr_offs);
    cudaGetSymbolSize(&n, nvme_qps);
    for (const uint64_t* word : {&gpu_paddr_tbl, &bar1_paddr_base, &bar1_gaddr_base, &bar1_total_size, &bar1_page_nr,
                                 &bar1_paddr_tbl, &bar1_parity_page_nr, &bar1_parity_page_off, &bar1_parity_paddr_tbl,
                                 &bar1_rebuild_page_nr, &bar1_rebuild_page_off, &bar1_rebuild_paddr_tbl,
                                 &bar1_gaddr_pdprp, &bar1_gaddr_pdp2p, &bar1_gaddr_parity, &bar1_gaddr_rebuild,
                                 &raid_cmd_pool})
        cudaGetSymbolSize(&n, *word);
    cudaGetSymbolSize(&n, bar1_counter_pages);
    cudaGetSymbolSize(&n, raid_cmd_pool_buf);
}

namespace {

// Device printf buffers by controller id.
std::map<int, void*> s_printf_buffers;
std::mutex s_printf_mutex;

}  // namespace

int cudaPrintfInit(int index, size_t bytes) {
    std::lock_guard<std::mutex> g(s_printf_mutex);
    if (s_printf_buffers.count(index) != 0) return -1;
    void* buf = nullptr;
    if (cudaMalloc(&buf, bytes) != cudaSuccess) return -1;
    s_printf_buffers[index] = buf;
    return 0;
}

void cudaPrintfEnd(int index) {
    std::lock_guard<std::mutex> g(s_printf_mutex);
    auto found = s_printf_buffers.find(index);
    if (found == s_printf_buffers.end()) return;
    cudaFree(found->second);
    s_printf_buffers.erase(found);
}

void GPUDevice::check_assert() {}

int GPUDevice::update_legacy_offset() { return QORIN_GPU_NOT_BUILT; }

int GPUDevice::update_pd_timeout(uint64_t seconds) {
    int rc = store_dev_symbol(&PD_Die_Timeout_sec, &seconds);
    if (rc != 0) spdlog::error("Controller{}: Failed to update PD_Die_Timeout", ctlr_id);
    return rc;
}

GPUDevice::GPUDevice(int pci_domain, int pci_bus, int pci_device, int cuda_device, int ctlr_id,
                     nvmlDevice_t nvml_device, uint64_t bar1_paddr, uint64_t bar1_size, bool bar1_supported,
                     int socket_idx, std::shared_ptr<QorinHandle> handle, uint64_t l2p_table, uint64_t l2p_flat,
                     uint64_t lo_table, uint64_t lba_event_desc, uint64_t lba_event_queue,
                     std::unique_ptr<int[]> copy_window, std::unique_ptr<P2GStruct> p2g_table,
                     std::set<unsigned> supported_clocks, std::string gpu_uuid, bool is_mig)
    : pci_domain(pci_domain),
      pci_bus(pci_bus),
      pci_device(pci_device),
      cuda_device(cuda_device),
      ctlr_id(ctlr_id),
      nvml_device(nvml_device),
      bar1_paddr(bar1_paddr),
      bar1_size(bar1_size),
      bar1_supported(bar1_supported),
      socket_idx(socket_idx < 0 ? 0 : socket_idx),
      handle(std::move(handle)),
      l2p_table(l2p_table),
      l2p_flat(l2p_flat),
      lo_table(lo_table),
      lba_event_desc(lba_event_desc),
      lba_event_queue(lba_event_queue),
      assert_running(true),
      copy_window(std::move(copy_window)),
      p2g_table(std::move(p2g_table)),
      gpu_uuid(std::move(gpu_uuid)),
      is_mig(is_mig),
      supported_clocks(std::move(supported_clocks)) {}

int GPUDevice::set_lba_alert(uint32_t, uint64_t, uint32_t) { return QORIN_GPU_NOT_BUILT; }
uint32_t GPUDevice::get_clock_mhz() { return 0; }  // "cannot be read"
void GPUDevice::set_clock_mhz(uint32_t) {}
int GPUDevice::get_controller_status(qrapi::GdevStatus*) { return -1; }
int GPUDevice::setup_ns_table(uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, const qrapi::AllocRanges&, uint64_t) {
    return QORIN_GPU_NOT_BUILT;
}
int GPUDevice::clear_ns_table(uint32_t, uint32_t) { return QORIN_GPU_NOT_BUILT; }

uint32_t GPUDevice::get_lower_clock_mhz(uint32_t mhz, bool strictly_lower) const {
    return get_lower_clock_mhz(mhz, strictly_lower, supported_clocks);
}

uint32_t GPUDevice::get_lower_clock_mhz(uint32_t mhz, bool strictly_lower, const std::set<unsigned>& clocks) {
    if (!strictly_lower && clocks.count(mhz) != 0) return mhz;
    auto it = clocks.lower_bound(mhz);
    if (it == clocks.begin()) return mhz;
    return *std::prev(it);
}

void GPUDevice::setup_legacy_offset(unsigned dg, const qrapi::DGLegacyOffsetList& list) {
    const int n = list.offsets_size();
    auto* entries = new LegacyOffsetEntry[n];
    clear_legacy_offset(dg);
    spdlog::debug("{}: DG{} offset_list_size={}", "setup_legacy_offset", dg, n);
    for (int i = 0; i < n; ++i) {
        const auto& o = list.offsets(i);
        entries[i].sg_idx = o.sg_idx();
        entries[i].sg_end = o.sg_idx() + o.sg_len();
        entries[i].pq_off = o.pq_off();
        entries[i].tf_off = o.tf_off();
        spdlog::debug("{}: DG{} offset_list[{}]: sg_idx={}, sg_end={}, pq_off={}, tf_off={}", "setup_legacy_offset",
                      dg, i, entries[i].sg_idx, entries[i].sg_end, entries[i].pq_off, entries[i].tf_off);
    }
    legacy_offsets[dg] = {static_cast<uint32_t>(n), entries};
}

void GPUDevice::clear_legacy_offset(unsigned dg) {
    delete[] legacy_offsets[dg].entries;
    legacy_offsets[dg] = {};
}

void GPUDevice::kernel_launched() {
    launched = true;
    std::lock_guard<std::mutex> g(event_mutex);
    rebuild_pos = ~0ull;
    rebuild_info.reset();
    rebuild_pd_insts.clear();
}

std::shared_ptr<RebuildInfo> GPUDevice::fetch_rebuild_status(uint64_t& pos) {
    std::lock_guard<std::mutex> g(event_mutex);
    if (!rebuild_info || rebuild_pos == ~0ull) return {};
    pos = rebuild_pos;
    rebuild_pos = ~0ull;
    return rebuild_info;
}

std::unique_ptr<GPUDevice::GPUEventList> GPUDevice::fetch_gpu_event_list() {
    std::lock_guard<std::mutex> g(event_mutex);
    if (event_list.empty() && dropped_total == 0) return nullptr;
    auto list = std::make_unique<GPUEventList>();
    list->events = std::move(event_list);
    event_list.clear();
    std::copy(std::begin(dropped_events), std::end(dropped_events), std::begin(list->dropped));
    list->dropped_total = dropped_total;
    std::fill(std::begin(dropped_events), std::end(dropped_events), 0u);
    dropped_total = 0;
    return list;
}
