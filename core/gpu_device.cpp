// The host-side parts of GPUDevice that need no GPU runtime.
#include "core/gpu_device.h"

// Assembles a GPUDevice from values that were obtained beforehand. Numbers and device addresses
// are copied, while the handle, copy window, P2G table, clock set and UUID are moved in, so the
// object holds them from here on. A negative socket index is stored as 0, for example -1 becomes
// 0. assert_running is already true when the constructor ends, so the checker thread started
// afterwards finds it set.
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

