// Links the nvcc-built probe kernels with host code compiled by the host compiler against the real
// CUDA runtime. Nothing here can run it; building it proves the CUDA backend compiles and links.
#include "gpu/gpu_runtime.h"
#include "gpu/probe/probe_kernels_host.h"
#include "gpu/nvml_api.h"

#include <cstdio>

int main() {
    if (nvmlInit_v2() != NVML_SUCCESS) std::puts("NVML not available");
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0) {
        std::puts("no CUDA device");
        return 1;
    }
    ProbeIndex* out = nullptr;
    if (cudaMalloc(reinterpret_cast<void**>(&out), 64 * sizeof(ProbeIndex)) != cudaSuccess) return 1;
    cudaError_t e = probe_launch_record_indices(out, dim3(2), dim3(32), nullptr);
    if (e == cudaSuccess) e = cudaDeviceSynchronize();
    std::printf("probe launch: %s\n", cudaGetErrorString(e));
    cudaFree(out);
    return e == cudaSuccess ? 0 : 1;
}
