// Stand-in bodies of the GPUDevice operations the launcher calls that device set-up, mappings and
// kernel-error handling provide. They are weak: the real definitions replace them wherever those
// are built into the daemon. Each answers "nothing mapped / no error", never a fake success.
#include "core/gpu_device.h"

#include <spdlog/spdlog.h>

#define QORIN_WEAK __attribute__((weak))

QORIN_WEAK Ptr GPUDevice::get_dg_sq(int, int) const { return Ptr{}; }
QORIN_WEAK Ptr GPUDevice::get_dg_cq(int, int) const { return Ptr{}; }
QORIN_WEAK Ptr GPUDevice::get_dg_dbls(int) const { return Ptr{}; }
QORIN_WEAK Ptr GPUDevice::get_pd_sq(int, int, bool) const { return Ptr{}; }
QORIN_WEAK Ptr GPUDevice::get_pd_cq(int, int, bool) const { return Ptr{}; }
QORIN_WEAK Ptr GPUDevice::get_fake_dbls(int) const { return Ptr{}; }
QORIN_WEAK Ptr GPUDevice::map_address(uintptr_t, uint64_t, bool) { return Ptr{}; }
QORIN_WEAK void GPUDevice::unmap_address(uintptr_t, uint64_t) {}
QORIN_WEAK void GPUDevice::do_unmap_addrs() {}
QORIN_WEAK int GPUDevice::update_legacy_offset() { return 0; }
QORIN_WEAK int GPUDevice::poll_gpu_update() { return 0; }

QORIN_WEAK CUstream_st*& GPUDevice::get_stream_1() const { return std::get<0>(gpu_streams[cuda_device]); }
QORIN_WEAK CUstream_st*& GPUDevice::get_stream_2() const { return std::get<1>(gpu_streams[cuda_device]); }

QORIN_WEAK bool GPUDevice::check_kernel_error(unsigned rc) {
    if (rc == 0) return false;
    spdlog::error("Controller{}: GPU kernel error {}", ctlr_id, rc);
    int none = 0;
    gpu_error_level.compare_exchange_strong(none, rc == 214 ? 2 : 1);
    return true;
}

QORIN_WEAK void GPUDevice::mark_freezed() {
    freezed = true;
    int none = 0;
    gpu_error_level.compare_exchange_strong(none, 1);
}

QORIN_WEAK bool GPUBAR1Res::get_entry_page_offset(uint64_t&, BAR1EntID) const { return false; }
