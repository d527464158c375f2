// The probe kernels built by nvcc for the CUDA backend, with a host entry that launches one.
#include "gpu/probe/probe_kernels.h"

cudaError_t probe_launch_record_indices(ProbeIndex* out, dim3 grid, dim3 block, cudaStream_t stream) {
    return gpu_launch(probe_record_indices, grid, block, 0, stream, out);
}
