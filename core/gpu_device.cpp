// The host-side parts of GPUDevice that need no GPU runtime, and stand-ins for what the engine
// provides (its device variables and set-up kernel) until the engine is built in.
#include "core/gpu_device.h"

#include "core/gpu_device_vars.h"
#include "sim/cuda/gpu_runtime.h"

#include <spdlog/spdlog.h>

// The engine's device variables and its set-up kernel, until the engine provides them.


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

