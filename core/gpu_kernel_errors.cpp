// How the daemon decides that the GPU kernels have failed: the error level raised by CUDA errors
// and by freezes, and the launch mark that starts a fresh rebuild-status cache.
#include "core/gpu_device.h"
#include "core/ipc_access.h"
#include "gpu/gpu_runtime.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <thread>

bool GPUDevice::check_kernel_error(unsigned rc) {
    if (rc == 0) return false;
    const char* text = cudaGetErrorString(static_cast<cudaError_t>(rc));
    const bool break_requested =
        priv_ipc != nullptr && ipc_load(priv_ipc->break_req) != 0;
    if (break_requested || rc == cudaErrorECCUncorrectable) {
        if (gpu_error_level < 2) {
            spdlog::error("GPUDevice: {}, rc = {}, Fatal error occurred", text, rc);
            gpu_error_level = 2;
        }
        return true;
    }
    int expected = 0;
    if (gpu_error_level.compare_exchange_strong(expected, 1))
        spdlog::error("GPUDevice: {}, rc = {}, Non-Fatal error occurred", text, rc);
    return true;
}

void GPUDevice::mark_freezed() {
    freezed = true;
    // The assert checker writes the report and then sets assert_done, whatever became of the report.
    while (priv_ipc == nullptr || ipc_load(priv_ipc->assert_done) == 0)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    int expected = 0;
    gpu_error_level.compare_exchange_strong(expected, 1);  // a fatal level stays
}

void GPUDevice::kernel_launched() {
    launched = true;
    std::lock_guard<std::mutex> g(event_mutex);
    rebuild_pos = ~0ull;
    rebuild_info.reset();
    rebuild_pd_insts.clear();
}
