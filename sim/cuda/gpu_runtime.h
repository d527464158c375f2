// The core daemon's one include for the CUDA runtime and driver APIs. The CUDA backend
// (QORIN_GPU_BACKEND_CUDA) takes the toolkit's headers; the CPU backend takes our declarations,
// implemented on the CPU by qorin_sim_cuda. NVML is sim/nvml/nvml_api.h in both backends.
#pragma once

#if defined(QORIN_GPU_BACKEND_CUDA)
#include <cuda.h>
#include <cuda_runtime.h>
#else
#include "sim/cuda/cuda_driver_sim.h"
#include "sim/cuda/cuda_runtime_sim.h"
#endif
