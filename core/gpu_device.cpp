// The host-side parts of GPUDevice. Everything that drives the GPU through the CUDA runtime or NVML
// lives with the GPU set-up; until that is built into the daemon, `check_uuid` answers
// QORIN_GPU_NOT_BUILT, device creation stops there, and no GPUDevice is ever made by the daemon.
// The GPU operations below therefore cannot be reached from a running daemon; each still answers a
// failure, never a success.
#include "core/gpu_device.h"

#include <spdlog/spdlog.h>

std::map<int, std::tuple<CUstream_st*, CUstream_st*, CUstream_st*>> gpu_streams;
int GPUSMCnt = 0;
int GPUCCMajor = 0;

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

GPUDevice::~GPUDevice() {
    for (unsigned dg = 0; dg < QORIN_IPC_DGS; ++dg) clear_legacy_offset(dg);
    assert_running = false;
    if (assert_thread.joinable()) assert_thread.join();
    gpu_streams.erase(cuda_device);
    bar1_res.reset();
    delete[] kern_res;
    delete addr_offsets;
    delete dma_pool_desc;
    kern_res = nullptr;
    addr_offsets = nullptr;
    dma_pool_desc = nullptr;
}

int GPUDevice::check_uuid(const std::string&, int, std::string&, bool& is_mig) {
    is_mig = false;
    return QORIN_GPU_NOT_BUILT;
}

GPUDevice* GPUDevice::create(std::shared_ptr<QorinHandle>&, const std::string&, const std::string&,
                             const std::string&, int, int) {
    return nullptr;
}

int GPUDevice::setup_kern_res() { return QORIN_GPU_NOT_BUILT; }
int GPUDevice::init_dev_res() { return QORIN_GPU_NOT_BUILT; }
int GPUDevice::dma_pool_map() { return -1; }
void GPUDevice::dma_pool_unmap() {}
void GPUDevice::cleanup_dev_res() {}
void GPUDevice::setup_bar1_dma(int) {}
