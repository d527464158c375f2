// The engine's one translation unit (nvcc with the CUDA backend, the host compiler otherwise):
// the device code and the host-side handles of its symbols and kernels.
#include "core/engine/engine_api.h"
#include "core/engine/gpu_queue.h"

namespace {

// Taking the variable by reference keeps its full type, so for an array `sizeof(T)` is the size of
// the whole array, not of a pointer. `v` is only named here; its contents are not read.
template <typename T>
EngineSymbol sym(const T& v, const char* name) {
#if !defined(QORIN_GPU_BACKEND_CUDA)
    qorin_cuda_sim::symbol_address(v);  // the CPU runtime learns the size from the typed name
#endif
    return EngineSymbol{static_cast<const void*>(&v), sizeof(T), name};
}

// A macro because only the preprocessor can turn the variable's spelling into the name:
// `ENGINE_SYM(dma_pool)` becomes `sym(dma_pool, "dma_pool")`.
#define ENGINE_SYM(v) sym(v, #v)

}  // namespace

EngineSymbol engine_symbol(EngineVar v) {
    switch (v) {
    case EV_DMA_POOL: return ENGINE_SYM(dma_pool);
    case EV_ADDR_OFFS: return ENGINE_SYM(addr_offs);
    case EV_NVME_QPS: return ENGINE_SYM(nvme_qps);
    case EV_GPU_PADDR_TBL: return ENGINE_SYM(gpu_paddr_tbl);
    case EV_BAR1_PADDR_BASE: return ENGINE_SYM(bar1_paddr_base);
    case EV_BAR1_GADDR_BASE: return ENGINE_SYM(bar1_gaddr_base);
    case EV_BAR1_TOTAL_SIZE: return ENGINE_SYM(bar1_total_size);
    case EV_BAR1_PAGE_NR: return ENGINE_SYM(bar1_page_nr);
    case EV_BAR1_PADDR_TBL: return ENGINE_SYM(bar1_paddr_tbl);
    case EV_BAR1_PARITY_PAGE_NR: return ENGINE_SYM(bar1_parity_page_nr);
    case EV_BAR1_PARITY_PAGE_OFF: return ENGINE_SYM(bar1_parity_page_off);
    case EV_BAR1_PARITY_PADDR_TBL: return ENGINE_SYM(bar1_parity_paddr_tbl);
    case EV_BAR1_REBUILD_PAGE_NR: return ENGINE_SYM(bar1_rebuild_page_nr);
    case EV_BAR1_REBUILD_PAGE_OFF: return ENGINE_SYM(bar1_rebuild_page_off);
    case EV_BAR1_REBUILD_PADDR_TBL: return ENGINE_SYM(bar1_rebuild_paddr_tbl);
    case EV_BAR1_GADDR_PDPRP: return ENGINE_SYM(bar1_gaddr_pdprp);
    case EV_BAR1_GADDR_PDP2P: return ENGINE_SYM(bar1_gaddr_pdp2p);
    case EV_BAR1_GADDR_PARITY: return ENGINE_SYM(bar1_gaddr_parity);
    case EV_BAR1_GADDR_REBUILD: return ENGINE_SYM(bar1_gaddr_rebuild);
    case EV_BAR1_COUNTER_PAGES: return ENGINE_SYM(bar1_counter_pages);
    case EV_RAID_CMD_POOL: return ENGINE_SYM(raid_cmd_pool);
    case EV_RAID_CMD_POOL_BUF: return ENGINE_SYM(raid_cmd_pool_buf);
    case EV_RCMD_POOL_USED: return ENGINE_SYM(rcmd_pool_used);
    case EV_PJOB_POOL: return ENGINE_SYM(pjob_pool);
    case EV_LBA_ALERT_PD_QP_ID: return ENGINE_SYM(lba_alert_pd_qp_id);
    case EV_LBA_ALERT_SLBA: return ENGINE_SYM(lba_alert_slba);
    case EV_LBA_ALERT_NLB: return ENGINE_SYM(lba_alert_nlb);
    case EV_PD_DIE_TIMEOUT_SEC: return ENGINE_SYM(PD_Die_Timeout_sec);
    case EV_L2P_TABLE: return ENGINE_SYM(L2PTable);
    case EV_L2P_FLAT: return ENGINE_SYM(L2PFlat);
    case EV_LO_TABLE: return ENGINE_SYM(LOTable);
    case EV_P2G_TABLE: return ENGINE_SYM(P2GTable);
    case EV_GLOBAL_PRINTF_BUFFER: return ENGINE_SYM(globalPrintfBuffer);
    case EV_PRINTF_BUFFER_PTR: return ENGINE_SYM(printfBufferPtr);
    case EV_PRINTF_BUFFER_LENGTH: return ENGINE_SYM(printfBufferLength);
    case EV_LBA_EVENT_DESC: return ENGINE_SYM(lba_event_desc);
    case EV_LBA_EVENT_QUEUE: return ENGINE_SYM(lba_event_queue);
    // Listed, with no default case, so that a compiler warning on unhandled enumerators can point
    // out a variable added without its case.
    case EV_COUNT: break;
    }
    // `EV_COUNT` or a value outside the enum ends here: a null address and size 0 mark that there
    // is no symbol.
    return EngineSymbol{nullptr, 0, ""};
}

// Must run before the per-launch kernels, since f79 finds PrivateIPC from the controller id stored
// here. Threads stride through the sub-page tables, so the grid size changes only the speed: entry
// 35 is page 35 / 16 = 2 at offset 3 * 4096 = 12288.
cudaError_t engine_launch_f81(int ctlr_id, cudaStream_t stream) {
    return gpu_launch(f81, dim3(ENGINE_INIT_GRID), dim3(ENGINE_INIT_BLOCK), 0, stream, ctlr_id);
}

// The device keeps this pointer and dereferences it in later kernels, so it must be an address the
// device can reach for the whole run. The heartbeats also count from the start time taken here.
cudaError_t engine_launch_f78(SharedIPC* shared_ipc, cudaStream_t stream) {
    return gpu_launch(f78, dim3(ENGINE_INIT_GRID), dim3(ENGINE_INIT_BLOCK), 0, stream, shared_ipc);
}

// One thread is enough for a few scalar stores. It must finish before f80, which reads the queue
// count and PrivateIPC pointer from it; a count of 0 leaves every member queue not ready.
cudaError_t engine_launch_f79(int pd_queue_nr, int main_blocks, cudaStream_t stream) {
    return gpu_launch(f79, dim3(1), dim3(1), 0, stream, pd_queue_nr, main_blocks);
}

// The grid needs at least one thread per member queue, as a queue without a thread would keep its
// old bookkeeping. Both persistent grids must wait for this to end.
cudaError_t engine_launch_f80(cudaStream_t stream) {
    return gpu_launch(f80, dim3(ENGINE_INIT_GRID), dim3(ENGINE_INIT_BLOCK), 0, stream);
}

// The kernel ignores `pd_queue_nr`; the warps use the count given to f79. Block 0 is needed in any
// grid, as it holds both the event publisher and the background task.
cudaError_t engine_launch_gpu_nvme_main(unsigned blocks, int pd_queue_nr, cudaStream_t stream) {
    return gpu_launch(gpu_nvme_main, dim3(blocks), dim3(ENGINE_MAIN_BLOCK), ENGINE_MAIN_SMEM, stream, pd_queue_nr);
}

// The grid stays full size whatever `adgq_nr` is: with 32 warps per block, 40 queues keep block 0
// and eight warps of block 1. The others leave at once but still count as started and stopped,
// which the primary grid checks before it ends.
cudaError_t engine_launch_gpu_k2(int adgq_nr, cudaStream_t stream) {
    return gpu_launch(gpu_k2, dim3(ENGINE_K2_GRID), dim3(ENGINE_K2_BLOCK), ENGINE_K2_SMEM, stream, adgq_nr);
}

// Peer-to-peer diagnostics of the host (BAR1 and IOMMU checks).
__global__ void set_dbl(uint32_t* dbl, uint32_t value) { gpu_store_volatile(dbl, value); }
__global__ void read_ptr(uint32_t* src, uint32_t* dst) { *dst = gpu_load_volatile(src); }

cudaError_t engine_launch_set_dbl(uint32_t* dbl, uint32_t value, cudaStream_t stream) {
    return gpu_launch(set_dbl, dim3(1), dim3(1), 0, stream, dbl, value);
}

// `*dst` holds the value only once the kernel has completed on the stream.
cudaError_t engine_launch_read_ptr(uint32_t* src, uint32_t* dst, cudaStream_t stream) {
    return gpu_launch(read_ptr, dim3(1), dim3(1), 0, stream, src, dst);
}

// 1 selects the primary grid, any other value the secondary. Set it before the launch, to no less
// than that grid's launch requests, or the launch fails when the request exceeds the limit in
// force.
cudaError_t engine_set_max_dynamic_smem(int which, int bytes) {
    if (which == 1) return cudaFuncSetAttribute(gpu_nvme_main, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
    return cudaFuncSetAttribute(gpu_k2, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes);
}

cudaError_t engine_get_attributes(int which, cudaFuncAttributes* attr) {
    if (which == 1) return cudaFuncGetAttributes(attr, gpu_nvme_main);
    return cudaFuncGetAttributes(attr, gpu_k2);
}
