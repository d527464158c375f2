// Error texts of the CUDA driver API for log lines.
#pragma once

#include "gpu/gpu_runtime.h"

// The driver's text for `rc`, or "unknown error" when it has none.
inline const char* cu_error_text(CUresult rc) {
    const char* text = nullptr;
    if (cuGetErrorString(rc, &text) != CUDA_SUCCESS || text == nullptr) return "unknown error";
    return text;
}
