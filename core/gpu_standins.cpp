// Stand-ins until the device set-up (copies between host and GPU, device selection) and the GPU
// engine (its device variables) are merged into the daemon: the least the status, table and
// diagnostic code needs to run on the CPU backend. Each piece goes when its owner's version lands.
#include "core/gpu_device.h"
#include "core/gpu_status_vars.h"
#include "sim/cuda/gpu_runtime.h"

#include <spdlog/spdlog.h>

__device__ uint32_t lba_alert_pd_qp_id;
__device__ uint64_t lba_alert_slba;
__device__ uint32_t lba_alert_nlb;
__device__ uint64_t PD_Die_Timeout_sec;
__device__ uint32_t rcmd_pool_used;
__device__ uint64_t raid_cmd_pool;
__device__ uint8_t pjob_pool[QORIN_PJOB_POOL_BYTES];
__device__ char* globalPrintfBuffer;
__device__ char* printfBufferPtr;
__device__ int printfBufferLength;

int GPUDevice::select_device() const {
    cudaError_t rc = cudaSetDevice(cuda_device);
    if (rc == cudaSuccess) return 0;
    spdlog::error("Controller{}: Failed to set current CUDA device: {}", ctlr_id, cudaGetErrorString(rc));
    return -1;
}

int GPUDevice::load_dev(void* dst, uint64_t src, uint32_t size, int* cuda_error) {
    cudaError_t rc = cudaMemcpy(dst, reinterpret_cast<const void*>(src), size, cudaMemcpyDeviceToHost);
    if (cuda_error != nullptr) *cuda_error = rc;
    if (rc == cudaSuccess) return 0;
    spdlog::error("Controller{}: Failed to load device memory, {}", ctlr_id, cudaGetErrorString(rc));
    return -5;
}

int GPUDevice::store_dev(uint64_t dst, const void* src, uint32_t size) {
    cudaError_t rc = cudaMemcpy(reinterpret_cast<void*>(dst), src, size, cudaMemcpyHostToDevice);
    if (rc == cudaSuccess) return 0;
    spdlog::error("Controller{}: Failed to store device memory, {}", ctlr_id, cudaGetErrorString(rc));
    return -5;
}

int GPUDevice::free_dev(uint64_t ptr) {
    cudaError_t rc = cudaFree(reinterpret_cast<void*>(ptr));
    if (rc == cudaSuccess) return 0;
    spdlog::error("Controller{}: Failed to free memory, {}", ctlr_id, cudaGetErrorString(rc));
    return -5;
}

int GPUDevice::memcpy_dev2host(void* dst, const void* src, size_t len) {
    return load_dev(dst, reinterpret_cast<uint64_t>(src), static_cast<uint32_t>(len));
}

int GPUDevice::memcpy_host2dev(void* dst, const void* src, size_t len) {
    return store_dev(reinterpret_cast<uint64_t>(dst), src, static_cast<uint32_t>(len));
}
